// The per-object MIB handlers over the real catalogue and a port whose value
// requests answer from a table: Host Resources and subunit statuses and the
// alert rows over status words, the job table, the text rows read twice, the
// link media code, addresses, the service path and the Sets that are refused.
#include "snmp/mib_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "net/netif.h"
#include "ports/logical_printer.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/notify.h"
#include "snmp/agent.h"
#include "snmp/mib.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/snmp_test_values.h"

namespace {

using snmp_values::octets;
using snmp_values::oid_from_dotted;

// A port that answers its value requests from two tables.
class ValuePort : public PeripheralIO {
  public:
    ValuePort() : PeripheralIO(0, 0, "values") {
        type = PORT_TYPE_USB;
        connected = 1;
    }
    std::map<int, int32_t> numbers;
    std::map<int, std::string> texts;
    uint32_t word = 0;
    int request(int code, void* value) override {
        if (code == PORT_REQ_STATUS) {
            *static_cast<uint32_t*>(value) = word;
            return 0;
        }
        auto* v = static_cast<PortValue*>(value);
        if (auto n = numbers.find(code); n != numbers.end()) {
            v->number = n->second;
            return 0;
        }
        if (auto t = texts.find(code); t != texts.end() && v->text && v->size > 0) {
            size_t k = std::min(t->second.size(), static_cast<size_t>(v->size - 1));
            memcpy(v->text, t->second.data(), k);
            v->text[k] = 0;
            v->length = static_cast<int>(k);
            return 0;
        }
        return -1;
    }
};

class MibHandlers : public ProductRoot {
  protected:
    void SetUp() override {
        ProductRoot::SetUp();
        load_product("printer_ports=2\ndevice_types=UU\nusb_ports_phy=2\n");
        param_visibility_reset();
        params_defaults_load();
        params_init();
        ports_reset();
        notify_reset();
        g_port_count = 2;
        snprintf(port.mdl, sizeof port.mdl, "Laser 9");
        snprintf(port.mfg, sizeof port.mfg, "Acme");
        snprintf(port.cmd, sizeof port.cmd, "PJL,PCL,FOO");
        g_port_top[0] = g_port_physical[0] = &port;
        job_table_load();
        mib_alerts_reset();
        mib_alerts_subscribe();
        mib_forget();
        mib_init();
    }
    void TearDown() override {
        mib_forget();
        notify_reset();
        ports_reset();
        job_table_reset();
        ProductRoot::TearDown();
    }
    int get(const std::string& text, SnmpValue* v, int printer = 0) {
        SnmpOid o = oid_from_dotted(text);
        return mib_get(&o, v, printer);
    }
    int32_t number(const std::string& text) {
        SnmpValue v;
        EXPECT_EQ(get(text, &v), SNMP_NO_ERROR) << text;
        return v.integer;
    }
    std::string text(const std::string& text) {
        SnmpValue v;
        EXPECT_EQ(get(text, &v), SNMP_NO_ERROR) << text;
        return octets(v);
    }
    int set_integer(const std::string& text, int32_t value) {
        SnmpOid o = oid_from_dotted(text);
        SnmpValue v;
        v.type = SNMP_INTEGER;
        v.length = 4;
        v.integer = value;
        return mib_set(&o, &v, 0);
    }
    int set_octets(const std::string& text, const std::string& bytes, uint8_t type = SNMP_OCTETS) {
        SnmpOid o = oid_from_dotted(text);
        SnmpValue v;
        v.type = type;
        v.length = static_cast<int16_t>(bytes.size());
        memcpy(v.octets, bytes.data(), bytes.size());
        return mib_set(&o, &v, 0);
    }
    // The status word as the port reports it and as the hub saw it.
    void status(uint32_t word) {
        port.word = word;
        notify_subscribers(&g_notify_subscribers, PrtEvent{0, word, 0});
        g_port_state[0].last_status = static_cast<uint16_t>(word);
    }

    ValuePort port;
};

const std::string HR = "1.3.6.1.2.1.25.";
const std::string PRT = "1.3.6.1.2.1.43.";

TEST_F(MibHandlers, HostResourcesAndSubunitsFollowTheStatusWord) {
    struct Case {
        uint32_t word;
        int busy;
        int32_t device, printer;
        uint8_t errors;
        int32_t input, marker, path;
    } cases[] = {
        {0x0000, 0, 2, 3, 0x00, 0, 0, 0},
        {0x0000, 1, 2, 4, 0x00, 4, 4, 4},     // a job owns the port
        {0x0082, 0, 5, 1, 0x42, 48, 32, 32},  // off-line with paper out
        {0x1002, 0, 5, 1, 0x40, 16, 0, 0},    // paper out (with manual feed)
        {0x0080, 0, 5, 1, 0x02, 32, 32, 32},  // only off-line
        {0x00C0, 0, 5, 5, 0x02, 32, 32, 32},  // off-line while warming up
        {0x0040, 0, 2, 5, 0x00, 0, 0, 0},     // warming up
        {0x0004, 0, 3, 3, 0x20, 0, 8, 0},     // toner low: a warning
        {0x0010, 0, 5, 1, 0x10, 0, 16, 0},    // no toner
        {0x4088, 0, 5, 1, 0x0B, 32, 32, 32},  // cover open, service, off-line
        {0x0001, 1, 5, 1, 0x04, 4, 4, 20},    // jam during a job
        {0x0400, 0, 3, 3, 0x80, 8, 0, 0},     // paper low
        {0x0200, 0, 5, 1, 0x02, 32, 32, 32},  // nothing connected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        MibHrStatus hr = mib_hr_status(c.word, c.busy);
        EXPECT_EQ(hr.device_status, c.device);
        EXPECT_EQ(hr.printer_status, c.printer);
        EXPECT_EQ(hr.error_state, c.errors);
        EXPECT_EQ(mib_subunit_status(MIB_SUBUNIT_INPUT, c.word, c.busy), c.input);
        EXPECT_EQ(mib_subunit_status(MIB_SUBUNIT_MARKER, c.word, c.busy), c.marker);
        EXPECT_EQ(mib_subunit_status(MIB_SUBUNIT_MEDIA_PATH, c.word, c.busy), c.path);
    }
    // The same through the objects of device 1.
    status(0x0082);
    EXPECT_EQ(number(HR + "3.2.1.5.1"), 5);
    EXPECT_EQ(number(HR + "3.5.1.1.1"), 1);
    EXPECT_EQ(text(HR + "3.5.1.2.1"), std::string("\x42\x00", 2));
    EXPECT_EQ(text(HR + "3.2.1.3.1"), "Acme Laser 9");
    EXPECT_EQ(number(PRT + "8.2.1.11.1.1"), 48);
}

TEST_F(MibHandlers, AlertRowsComeWithTheirBits) {
    struct Case {
        uint32_t word;
        std::vector<int> codes;
    } cases[] = {
        {0x0000, {}},
        {0x0082, {808}},
        {0x4088, {3, 30}},
        {0x1280, {}},  // off-line, not selected and manual feed give no row
        {0xC57F, {8, 808, 801, 807, 1104, 1101, 3, 24, 2, 30, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const MibAlert* rows[MIB_ALERT_ROWS];
        int n = mib_alerts_of(c.word, rows);
        std::vector<int> codes;
        for (int i = 0; i < n; ++i) codes.push_back(rows[i]->code);
        EXPECT_EQ(codes, c.codes);
    }
    // Rows of the table: index, severity, training, group, group index,
    // location, code, description; the events count each row added.
    status(0x0004);
    std::string row = PRT + "18.1.1.";
    EXPECT_EQ(number(row + "1.1.1"), 1);
    EXPECT_EQ(number(row + "2.1.1"), 4);  // warning
    EXPECT_EQ(number(row + "3.1.1"), 3);  // untrained
    EXPECT_EQ(number(row + "4.1.1"), 11);
    EXPECT_EQ(number(row + "5.1.1"), 1);
    EXPECT_EQ(number(row + "6.1.1"), -2);
    EXPECT_EQ(number(row + "7.1.1"), 1104);
    EXPECT_FALSE(text(row + "8.1.1").empty());
    SnmpValue v;
    EXPECT_EQ(get(row + "7.1.2", &v), SNMP_NO_SUCH_NAME);
    status(0x0006);  // paper out comes: a critical row before the toner's
    EXPECT_EQ(number(row + "7.1.1"), 808);
    EXPECT_EQ(number(row + "7.1.2"), 1104);
    EXPECT_EQ(number(row + "2.1.1"), 3);
    EXPECT_EQ(number(PRT + "5.1.1.19.1"), 2);  // prtAlertAllEvents
    EXPECT_EQ(number(PRT + "5.1.1.18.1"), 1);  // prtAlertCriticalEvents
    status(0x0004);
    status(0x0006);
    EXPECT_EQ(number(PRT + "5.1.1.19.1"), 3);
    EXPECT_EQ(number(PRT + "5.1.1.18.1"), 2);
    status(0);
    EXPECT_EQ(get(row + "1.1.1", &v), SNMP_NO_SUCH_NAME);
    // The console light follows: on while ready, off with the cover open.
    EXPECT_EQ(number(PRT + "17.6.1.2.1.1"), 1);
    status(0x4088);
    EXPECT_EQ(number(PRT + "17.6.1.2.1.1"), 0);
    EXPECT_EQ(number(PRT + "17.6.1.3.1.1"), 0);
    EXPECT_EQ(number(PRT + "6.1.1.3.1.1"), 3);  // coverOpen
}

TEST_F(MibHandlers, JobTable) {
    const std::string jobs = "1.3.6.1.4.1.4871.2.22.";
    SnmpValue v;
    EXPECT_EQ(number(jobs + "1.0"), 0);
    EXPECT_EQ(get(jobs + "2.1.1.1", &v), SNMP_BAD_VALUE);
    PrintJob* job = job_init(job_take(), 0);
    job->id = 7;
    job->state = JOB_COMPLETED;
    job->bytes = 3000000000ull;
    job->pages = 4;
    job_set_name(job, "report");
    job_release(job);
    EXPECT_EQ(number(jobs + "1.0"), 1);
    EXPECT_EQ(number(jobs + "2.1.1.1"), 7);
    EXPECT_EQ(number(jobs + "2.1.6.1"), 2929687);
    EXPECT_EQ(number(jobs + "2.1.11.1"), 1);
    EXPECT_EQ(number(jobs + "2.1.10.1"), 4);
    EXPECT_EQ(text(jobs + "2.1.4.1"), "report");
    EXPECT_EQ(get(jobs + "2.1.1.2", &v), SNMP_BAD_VALUE);
}

TEST_F(MibHandlers, TextRowsAnswerTheirWholeTextEachTime) {
    port.numbers[PORT_REQ_DISPLAY_LINES] = 2;
    port.texts[PORT_REQ_DISPLAY_LINE] = "READY";
    const std::string line = PRT + "16.5.1.2.1.1";
    EXPECT_EQ(text(line), "READY");
    port.texts[PORT_REQ_DISPLAY_LINE] = "LOAD PAPER";
    EXPECT_EQ(text(line), "LOAD PAPER");
    // A printer text longer than the row is cut to it (63 characters).
    port.texts[PORT_REQ_DISPLAY_LINE] = std::string(200, 'x');
    EXPECT_EQ(text(line), std::string(63, 'x'));
    // A display line the printer does not have is no object.
    SnmpValue v;
    EXPECT_EQ(get(PRT + "16.5.1.2.1.2", &v), SNMP_NO_SUCH_NAME);
}

TEST_F(MibHandlers, TraysAndSuppliesFromThePort) {
    port.texts[PORT_REQ_INPUT_DESCRIPTION] = "Bulk feeder";
    port.texts[PORT_REQ_INPUT_DESCRIPTION + 1] = "Cassette 1";
    port.texts[PORT_REQ_INPUT_NAME] = "TRAY1";
    port.numbers[PORT_REQ_INPUT_CAPACITY] = 250;
    port.numbers[PORT_REQ_INPUT_STATE] = -3;
    port.numbers[PORT_REQ_INPUT_STATE + 1] = 0;
    port.numbers[PORT_REQ_MEMORY] = 65536;
    port.numbers[PORT_REQ_TONER_LEVEL] = 37;
    port.numbers[PORT_REQ_WASTE_TONER] = 0;
    EXPECT_EQ(text(PRT + "8.2.1.13.1.1"), "Bulk feeder");
    EXPECT_EQ(text(PRT + "8.2.1.18.1.1"), "TRAY1");
    EXPECT_EQ(number(PRT + "8.2.1.9.1.1"), 250);
    EXPECT_EQ(number(PRT + "8.2.1.9.1.2"), -2);  // capacity not reported
    EXPECT_EQ(number(PRT + "8.2.1.10.1.1"), -3);
    EXPECT_EQ(number(PRT + "8.2.1.10.1.2"), 0);
    EXPECT_EQ(number(PRT + "8.2.1.8.1.1"), 8);  // sheets
    SnmpValue v;
    for (int column : {2, 8, 10, 13, 25}) {  // tray 3 does not exist
        EXPECT_EQ(get(PRT + "8.2.1." + std::to_string(column) + ".1.3", &v), SNMP_NO_SUCH_NAME);
    }
    EXPECT_EQ(number(HR + "2.3.1.5.1"), 65536);
    EXPECT_EQ(number(HR + "2.3.1.6.1"), 0);
    EXPECT_EQ(number(PRT + "11.1.1.9.1.1"), 37);
    EXPECT_EQ(number(PRT + "11.1.1.9.1.2"), -3);  // waste toner: room left
    port.numbers[PORT_REQ_WASTE_TONER] = 1;
    EXPECT_EQ(number(PRT + "11.1.1.9.1.2"), 0);
    port.numbers[PORT_REQ_TONER_LEVEL] = -1;
    EXPECT_EQ(number(PRT + "11.1.1.9.1.1"), -2);
    status(0x0010);
    EXPECT_EQ(number(PRT + "11.1.1.9.1.1"), 0);
    port.numbers.erase(PORT_REQ_TONER_LEVEL);  // no monitor: no supplies
    EXPECT_EQ(get(PRT + "11.1.1.9.1.1", &v), SNMP_NO_SUCH_NAME);
    // Interpreters from the command set; the channel names PJL and a page language.
    EXPECT_EQ(number(PRT + "15.1.1.2.1.1"), 5);
    EXPECT_EQ(text(PRT + "15.1.1.3.1.2"), "PCL");
    EXPECT_EQ(number(PRT + "15.1.1.2.1.3"), 1);  // not in the language table
    EXPECT_EQ(get(PRT + "15.1.1.2.1.4", &v), SNMP_NO_SUCH_NAME);
    EXPECT_EQ(number(PRT + "14.1.1.4.1.1"), 1);
    EXPECT_EQ(number(PRT + "14.1.1.5.1.1"), 2);
}

TEST_F(MibHandlers, DeviceOneFollowsTheCurrentPrinter) {
    ValuePort second;
    snprintf(second.mdl, sizeof second.mdl, "Laser 10");
    g_port_top[1] = g_port_physical[1] = &second;
    SnmpValue v;
    ASSERT_EQ(get(PRT + "5.1.1.16.1", &v, 0), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "Laser 9");
    ASSERT_EQ(get(PRT + "5.1.1.16.1", &v, 1), SNMP_NO_ERROR);  // a community's suffix _2
    EXPECT_EQ(octets(v), "Laser 10");
    ASSERT_EQ(get(PRT + "5.1.1.16.2", &v, 0), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "Laser 10");
    EXPECT_EQ(get(PRT + "5.1.1.16.3", &v, 0), SNMP_NO_SUCH_NAME);  // two printers
    g_port_top[1] = g_port_physical[1] = port_null(1);
}

TEST_F(MibHandlers, LinkMediaAddressesAndTheServicePath) {
    struct Case {
        int network_type, link;
        int32_t code;
    } cases[] = {
        {1, LINK_10_HALF, 11},  {2, LINK_10_FULL, 12},   {5, LINK_100_HALF, 16},
        {7, LINK_100_FULL, 17}, {7, LINK_1000_HALF, 30}, {1, LINK_1000_FULL, 31},
        {4, LINK_10_HALF, 13},  {4, LINK_100_FULL, 19},  {4, LINK_1000_FULL, 1},
        {8, LINK_100_FULL, 1},  {1, LINK_UNKNOWN, 1},    {1, LINK_100_T4, 1},
    };
    MibVar* row = nullptr;
    MibSubtree& hp = g_mib_registry[MIB_HP_IF];
    for (int i = 0; i < hp.count; ++i)
        if (hp.table[i].handler == MIB_H_LINK_MEDIA) row = &hp.table[i];
    ASSERT_NE(row, nullptr);
    int saved_type = g_product.network_type, saved_link = g_phy.link_mode;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network_type * 100 + c.link);
        g_product.network_type = static_cast<uint32_t>(c.network_type);
        g_phy.link_mode = c.link;
        SnmpValue v;
        ASSERT_EQ(mib_var_read(row, &v), SNMP_NO_ERROR);
        EXPECT_EQ(v.integer, c.code);
    }
    g_product.network_type = static_cast<uint32_t>(saved_type);
    g_phy.link_mode = saved_link;

    // nf_trap_ip1: four bytes stored as a dotted quad; other lengths refused.
    const std::string trap_ip = "1.3.6.1.4.1.4871.2.7.1.0";
    EXPECT_EQ(set_octets(trap_ip, std::string("\xC6\x33\x64\x07", 4), SNMP_IPADDRESS),
              SNMP_NO_ERROR);
    EXPECT_EQ(text(trap_ip), std::string("\xC6\x33\x64\x07", 4));
    EXPECT_EQ(set_octets(trap_ip, std::string("\x0A\x00\x00", 3), SNMP_IPADDRESS), SNMP_BAD_VALUE);
    EXPECT_EQ(set_integer(trap_ip, 5), SNMP_BAD_VALUE);
    EXPECT_EQ(text(trap_ip), std::string("\xC6\x33\x64\x07", 4));

    char expected[96];
    version_path(expected, sizeof expected);
    EXPECT_EQ(text("1.3.6.1.4.1.4871.2.1.37.0"), expected);
}

TEST_F(MibHandlers, RefusedSetsSaySoAndChangeNothing) {
    const std::string priv = "1.3.6.1.4.1.4871.2.";
    uint8_t mode = g_params.lp[0].mode;
    for (int32_t code : {3, 4, 8, -1}) {  // modes that no edition offers
        EXPECT_EQ(set_integer(priv + "3.2.1.10.1", code), SNMP_BAD_VALUE) << code;
    }
    EXPECT_EQ(g_params.lp[0].mode, mode);
    EXPECT_EQ(set_integer(priv + "3.2.1.10.1", 1), SNMP_NO_ERROR);
    EXPECT_EQ(g_params.lp[0].mode, 1);
    for (int32_t port_number : {0, 3, -1}) {
        EXPECT_EQ(set_integer(priv + "3.2.1.4.1", port_number), SNMP_BAD_VALUE) << port_number;
    }
    EXPECT_EQ(number(priv + "3.2.1.4.1"), 1);
    EXPECT_EQ(set_integer(priv + "3.2.1.4.1", 2), SNMP_NO_ERROR);
    EXPECT_EQ(g_params.lp[0].prt_port, 1);
    EXPECT_EQ(set_octets(priv + "1.18.0", std::string(17, 'p')), SNMP_BAD_VALUE);
    EXPECT_EQ(text(priv + "1.18.0"), "");
    // The password is never shown, nor through the Port Monitor MIB.
    EXPECT_EQ(text("1.3.6.1.4.1.2699.1.2.1.2.1.1.7.1"), "wombat");
    EXPECT_EQ(set_octets(priv + "1.18.0", "secret"), SNMP_NO_ERROR);
    EXPECT_EQ(text(priv + "1.18.0"), "*****");
    EXPECT_EQ(text("1.3.6.1.4.1.2699.1.2.1.2.1.1.7.1"), "*****");
}

// An on/off object takes 1 or 0 and nothing else: 7 is not read as off.
// Every writable switch of the tables is tried, and the enumerated objects
// beside them.
TEST_F(MibHandlers, NumbersOutsideAnObjectsRangeAreBadValues) {
    const std::string access_control = "1.3.6.1.4.1.4871.2.1.19.0";
    EXPECT_EQ(g_params.access_control, 0);
    for (int32_t v : {7, 2, -1}) EXPECT_EQ(set_integer(access_control, v), SNMP_BAD_VALUE) << v;
    EXPECT_EQ(set_integer(access_control, 1), SNMP_NO_ERROR);
    EXPECT_EQ(g_params.access_control, 1);
    EXPECT_EQ(set_integer(access_control, 7), SNMP_BAD_VALUE);
    EXPECT_EQ(g_params.access_control, 1);
    EXPECT_EQ(set_integer(access_control, 0), SNMP_NO_ERROR);
    EXPECT_EQ(g_params.access_control, 0);

    int switches = 0;
    for (MibSubtree* t = g_mib_registry; t->prefix_length; ++t) {
        for (int i = 0; i < t->count; ++i) {
            MibVar* row = &t->table[i];
            const bool on_off = row->handler == MIB_H_SWITCH && row->access == MIB_READ_WRITE;
            // The emulated server's address method: permanent (1) or DHCP (2).
            const bool method = row->handler == MIB_H_683_IDENTITY && row->access == MIB_READ_WRITE;
            if (!on_off && !method) continue;
            SCOPED_TRACE(row->name ? row->name : "?");
            ++switches;
            SnmpValue before;
            ASSERT_EQ(mib_var_read(row, &before), SNMP_NO_ERROR);
            for (int32_t n : {7, -1, on_off ? 2 : 0, 3}) {
                SnmpValue v;
                v.type = SNMP_INTEGER;
                v.length = 4;
                v.integer = n;
                EXPECT_EQ(mib_var_write(row, &v), SNMP_BAD_VALUE) << n;
                SnmpValue after;
                ASSERT_EQ(mib_var_read(row, &after), SNMP_NO_ERROR);
                EXPECT_EQ(after.integer, before.integer) << n;
            }
        }
    }
    EXPECT_GT(switches, 50);

    // An IPsec template's key exchange is the number of a key exchange, 0 to
    // 4, not a switch.
    const std::string key_exchange = "1.3.6.1.4.1.4871.2.42.11.1.6.1";
    EXPECT_EQ(set_integer(key_exchange, 3), SNMP_NO_ERROR);
    EXPECT_EQ(number(key_exchange), 3);
    EXPECT_EQ(set_integer(key_exchange, 5), SNMP_BAD_VALUE);
    EXPECT_EQ(number(key_exchange), 3);
}

// The handlers that no row of the catalogue uses, on rows of their own.
TEST_F(MibHandlers, HandlersThatNoRowUses) {
    auto row = [](const void* value, uint8_t type, uint16_t size, MibHandlerId handler) {
        MibVar r{};
        r.value = value;
        r.type = type;
        r.access = MIB_READ_WRITE;
        r.size = size;
        r.handler = handler;
        r.suffix_length = 1;
        r.suffix[0] = 1;
        return r;
    };
    auto read = [](MibVar r) {
        SnmpValue v;
        EXPECT_EQ(mib_var_read(&r, &v), SNMP_NO_ERROR);
        return v;
    };
    auto write = [](MibVar r, int32_t n) {
        SnmpValue v;
        v.type = SNMP_INTEGER;
        v.length = 4;
        v.integer = n;
        return mib_var_write(&r, &v);
    };
    EXPECT_EQ(octets(read(row(nullptr, SNMP_ROW_TEXT, 16, MIB_H_TBD))), "__TBD__");
    EXPECT_EQ(octets(read(row(nullptr, SNMP_ROW_TEXT, 4, MIB_H_TBD))), "__T");  // cut to the row
    const uint8_t word[] = {0x12, 0x34};
    EXPECT_EQ(read(row(word, SNMP_INTEGER, 2, MIB_H_WORD_BE)).integer, 0x1234);
    Tick young = ticks_now(), old = ticks_now() - 100001;
    EXPECT_EQ(read(row(&young, SNMP_INTEGER, 4, MIB_H_ARP_TYPE)).integer, 3);
    EXPECT_EQ(read(row(&old, SNMP_INTEGER, 4, MIB_H_ARP_TYPE)).integer, 2);
    uint8_t byte = 4;
    EXPECT_EQ(read(row(&byte, SNMP_INTEGER, 1, MIB_H_PROTOCOL)).integer, 4);
    EXPECT_EQ(write(row(&byte, SNMP_INTEGER, 1, MIB_H_PROTOCOL), 3), SNMP_BAD_VALUE);
    EXPECT_EQ(read(row(&byte, SNMP_INTEGER, 1, MIB_H_BYTE_PLUS_ONE)).integer, 5);
    EXPECT_EQ(read(row(&byte, SNMP_INTEGER, 1, MIB_H_BYTE_PLUS_ONE_SET)).integer, 5);
    for (int32_t n : {0, 9, -1})
        EXPECT_EQ(write(row(&byte, SNMP_INTEGER, 1, MIB_H_BYTE_PLUS_ONE_SET), n), SNMP_BAD_VALUE);
    EXPECT_EQ(write(row(&byte, SNMP_INTEGER, 1, MIB_H_BYTE_PLUS_ONE), 2), SNMP_READ_ONLY);
    const uint16_t wide[] = {'W', 'i', 0x141, 'e', 0};
    EXPECT_EQ(octets(read(row(wide, SNMP_ROW_TEXT, 71, MIB_H_WIDE_TEXT))),
              "WiAe");  // each unit cut to its low byte

    // 16-bit strings: written back, read with their byte length + 2; the
    // second kind holds the units beyond the first 256.
    uint16_t units[300] = {'a', 'b', 0};
    MibVar counted = row(units, SNMP_OCTETS, sizeof units, MIB_H_WIDE_STRING);
    EXPECT_EQ(read(counted).length, 6);
    SnmpValue v;
    v.type = SNMP_OCTETS;
    v.length = 6;
    const uint16_t xyz[] = {'x', 'y', 'z'};
    memcpy(v.octets, xyz, sizeof xyz);
    EXPECT_EQ(mib_var_write(&counted, &v), SNMP_NO_ERROR);
    EXPECT_EQ(units[2], 'z');
    EXPECT_EQ(units[3], 0);
    counted.handler = MIB_H_WIDE_TAIL;
    EXPECT_EQ(mib_var_write(&counted, &v), SNMP_NO_ERROR);
    EXPECT_EQ(units[256], 'x');
    EXPECT_EQ(read(counted).length, 6);

    // The HP status block: 78 bytes, the model at byte 18, off-line codes.
    status(0x0080);
    SnmpValue block = read(row(nullptr, SNMP_OCTETS, 78, MIB_H_HP_STATUS_BLOCK));
    ASSERT_EQ(block.length, 78);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.octets) + 18, 7), "Laser 9");
    EXPECT_EQ(block.octets[1], 0x80);
}

TEST_F(MibHandlers, ValuesTheAgentKeeps) {
    // The Epson objects 1248.1.1.3.1.2.7-9: a Set writes, a Get reads back.
    MibSubtree& epson = g_mib_registry[MIB_EPSON_1];
    MibVar* kept = nullptr;
    for (int i = 0; i < epson.count; ++i)
        if (epson.table[i].suffix_length == 4 && epson.table[i].suffix[3] == 8)
            kept = &epson.table[i];
    ASSERT_NE(kept, nullptr);
    SnmpValue v;
    v.type = SNMP_INTEGER;
    v.length = 4;
    v.integer = 77;
    EXPECT_EQ(mib_var_write(kept, &v), SNMP_NO_ERROR);
    ASSERT_EQ(mib_var_read(kept, &v), SNMP_NO_ERROR);
    EXPECT_EQ(v.integer, 77);
    v.type = SNMP_OCTETS;
    EXPECT_EQ(mib_var_write(kept, &v), SNMP_BAD_VALUE);  // not an integer
    // sysUpTime counts ticks since the start.
    EXPECT_GE(number("1.3.6.1.2.1.1.3.0"), 0);
}

}  // namespace
