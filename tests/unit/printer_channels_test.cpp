// Printer-side SNMP channels: bare PDUs read from a channel in every
// chunking, the synchronisation walks against a scripted printer (an endless
// column, rows outside the caches, the counter baseline), and the answers to
// a printer's own requests.
#include "snmp/printer_channels.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/kernel_dot4_port.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "services/notify.h"
#include "snmp/agent.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "snmp/port_mib.h"
#include "snmp/printer_traps.h"
#include "tests/unit/ber_bytes.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/snmp_test_values.h"
#include "web/page_table.h"
#include "web/status_pages.h"

namespace {

using ber_bytes::Bytes;
using ber_bytes::cat;
using ber_bytes::tlv;
using snmp_values::integer;
using snmp_values::octets;
using snmp_values::oid;

// Returns the OID's content bytes as a string, so the std::map below orders objects by those bytes
// and upper_bound finds the next object for a walk.
std::string key(const SnmpOid& o) {
    return std::string(reinterpret_cast<const char*>(o.content), o.length);
}

// An `Osva` printer: its objects, what it was asked to set, and the bytes
// its channel gives, one read per entry ("" ends with an error).
class FakeOsva : public PeripheralIO {
  public:
    // Marks the fake as a connected session port, so the channel and walk code treats it as a live
    // printer.
    FakeOsva() : PeripheralIO(0, 0, "osva") {
        type = PORT_TYPE_SESSION;
        connected = 1;
    }
    int has_mib_access(int, int) override { return 1; }
    int is_connected() override { return connected; }
    // Exact lookup only: an object that was never put answers SNMP_NO_SUCH_NAME, like a printer
    // without it.
    int mib_get(SnmpOid* o, SnmpValue* v) override {
        auto it = objects.find(key(*o));
        if (it == objects.end()) return SNMP_NO_SUCH_NAME;
        *v = it->second;
        return SNMP_NO_ERROR;
    }
    // In endless mode the asked name is ignored and each call returns the next row of column 1 (1,
    // 2, 3, …), so a walk never leaves the column on its own.
    int mib_get_next(SnmpOid* o, SnmpValue* v) override {
        if (endless) {
            // Column 1 without an end: every answer is the next row.
            *o = oid("6.1.4.1.4871.4.1.1.1." + std::to_string(++endless_row));
            *v = integer(endless_row);
            return SNMP_NO_ERROR;
        }
        // upper_bound gives the first stored name strictly after the asked one; its bytes are
        // written back into `o` so the caller's next call continues from there.
        auto it = objects.upper_bound(key(*o));
        if (it == objects.end()) return SNMP_NO_SUCH_NAME;
        o->length = static_cast<uint8_t>(it->first.size());
        memcpy(o->content, it->first.data(), it->first.size());
        *v = it->second;
        return SNMP_NO_ERROR;
    }
    // Each set is logged in order with its integer and also stored, so a later get returns the new
    // value and set_of can find it.
    int mib_set(SnmpOid* o, SnmpValue* v) override {
        sets.emplace_back(key(*o), v->integer);
        objects[key(*o)] = *v;
        return SNMP_NO_ERROR;
    }
    // Serves at most the front entry per call: an empty deque returns 0 (nothing arrived), an
    // empty entry returns -1 without being removed, so the error repeats.
    int read_channel(int, uint8_t* dst, int size, Tick) override {
        ++reads;
        if (chunks.empty()) return 0;
        std::string& c = chunks.front();
        if (c.empty()) return -1;
        // A reader asking for fewer bytes than the entry holds gets only those; the remainder
        // stays at the front for the next read.
        int n = std::min(size, static_cast<int>(c.size()));
        memcpy(dst, c.data(), static_cast<size_t>(n));
        c.erase(0, static_cast<size_t>(n));
        if (c.empty()) chunks.pop_front();
        return n;
    }

    void put(const std::string& rest, const SnmpValue& v) { objects[key(oid(rest))] = v; }
    // A row of a table (alerts 1, counters 2) with its number in column 1.
    void row(int table, int index, int number, int col2, const std::string& col4,
             const std::string& col6 = "") {
        // Column 3 is left at 0 for the walk to set; column 5 gives alerts the integer 3 and
        // counters the unit "pages", and column 6 is the alert's mail subject.
        std::string base = "6.1.4.1.4871.4." + std::to_string(table) + ".1.";
        std::string r = "." + std::to_string(index);
        put(base + "1" + r, integer(number));
        put(base + "2" + r, integer(col2));
        put(base + "3" + r, integer(0));
        put(base + "4" + r, octets(col4));
        put(base + "5" + r, table == 1 ? integer(3) : octets("pages"));
        put(base + "6" + r, octets(col6));
    }
    // Scans the log from the newest entry, so a row set twice reports its last value; -1 means its
    // column 3 was never set.
    int set_of(int table, int index) {
        std::string k =
            key(oid("6.1.4.1.4871.4." + std::to_string(table) + ".1.3." + std::to_string(index)));
        for (auto it = sets.rbegin(); it != sets.rend(); ++it)
            if (it->first == k) return it->second;
        return -1;
    }

    // Keyed by OID content bytes, as produced by key().
    std::map<std::string, SnmpValue> objects;
    std::vector<std::pair<std::string, int>> sets;
    bool endless = false;
    int endless_row = 0;
    std::deque<std::string> chunks;
    int reads = 0;
};

struct ChannelMail {
    std::string to, subject;
};
// Mails caught by record_channel_mail; SetUp clears it so each test sees only its own.
std::vector<ChannelMail> g_channel_mails;

// Stands in for the mailer: keeps the recipient and a copy of the subject, releases the subject
// buffer and ignores the body.
int record_channel_mail(MailSession*, const char* to, BufDesc subject, BufDesc, const char*) {
    g_channel_mails.push_back(
        {to, std::string(reinterpret_cast<char*>(subject.data), subject.length)});
    buf_release(&subject);
    return 1;
}

class PrinterChannels : public kernel_fixture::KernelFixture {
  protected:
    // Resets parameters, ports, trap state and channel state before pointing port 0's physical and
    // top entries at the fake, so every lookup of port 0 reaches `port`.
    void SetUp() override {
        KernelFixture::SetUp();
        params_defaults_load();
        ports_reset();
        printer_traps_reset();
        printer_channels_reset();
        mib_enable_family(10, 1);
        g_port_count = 1;
        g_port_physical[0] = g_port_top[0] = &port;
        notify_use_mailer(record_channel_mail);
        g_channel_mails.clear();
        // A first mail address is needed so page-count mails have a recipient to record.
        g_params.nf_mail_addr1 = "one@example.org";
    }
    // Puts the real mailer back and clears ports before the fixture's own teardown, so no later
    // test reaches this fixture's `port`.
    void TearDown() override {
        notify_use_mailer(nullptr);
        mib_enable_family(10, 0);
        ports_reset();
        printer_traps_reset();
        KernelFixture::TearDown();
    }
    // A member so it outlives every call of a test; the status page test swaps it out and back.
    FakeOsva port;
};

// --- Task start ---------------------------------------------------------------------------

int live_tasks(const char* name) {
    // Counts every non-free task whose name matches across all TASK_MAX ids; tasks without a name
    // are skipped before strcmp.
    int n = 0;
    for (int id = 0; id < TASK_MAX; ++id) {
        Task* t = task_tcb(id);
        if (t && t->state != TASK_FREE && t->name && strcmp(t->name, name) == 0) ++n;
    }
    return n;
}

// With ieee1284_4 off no task is made; once on, two starts still leave exactly one of each.
TEST_F(PrinterChannels, TheNetworkStartMakesTheTasksOfAPortOnce) {
    snmp_start_port_tasks();  // pp1_1284_4 off: none
    EXPECT_EQ(live_tasks("osva_trapd") + live_tasks("OSVA SNMPD"), 0);
    g_params.pp[0].ieee1284_4 = 1;
    snmp_start_port_tasks();
    snmp_start_port_tasks();  // a second start leaves them alone
    EXPECT_EQ(live_tasks("osva_trapd"), 1);
    EXPECT_EQ(live_tasks("OSVA SNMPD"), 1);
    EXPECT_GE(g_osva_trapd_task[0], 0);
    EXPECT_GE(g_osva_snmpd_task[0], 0);
}

// --- Reading bare PDUs ------------------------------------------------------------------

std::string string_of(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A GetRequest whose varbind list is padded to `content` bytes of PDU.
std::string pdu_of(size_t content) {
    // Three one-byte INTEGERs take 9 bytes, so `content` must be at least 9; zero padding fills
    // the rest. With the tag and length, 30 gives 32 bytes, 200 gives 203, 1000 gives 1004 and
    // 2044 gives 2048.
    Bytes head = cat({tlv(2, {1}), tlv(2, {0}), tlv(2, {0})});
    Bytes pdu = head;
    pdu.resize(content, 0x00);
    return string_of(tlv(0xA0, pdu));
}

TEST_F(PrinterChannels, ReadsOnePduInEveryChunking) {
    std::string small = pdu_of(30), mid = pdu_of(200), large = pdu_of(1000);
    std::string whole = pdu_of(2044);  // 2048 bytes with its four of tag and length
    // These checks pin the length forms the cases rely on: one length byte after 0x81 for mid, two
    // after 0x82 for large.
    ASSERT_EQ(mid[1], '\x81');
    ASSERT_EQ(large[1], '\x82');
    ASSERT_EQ(whole.size(), 2048u);
    // One entry per character, so each read returns a single byte.
    auto bytes_of = [](const std::string& s) {
        std::deque<std::string> one;
        for (char c : s) one.emplace_back(1, c);
        return one;
    };
    struct Case {
        const char* name;
        std::deque<std::string> chunks;
        // One expected return per call; pdus lists the bytes expected for each positive result in
        // the same order.
        std::vector<int> results;  // of the calls in turn
        std::vector<std::string> pdus;
    } cases[] = {
        {"byte by byte", bytes_of(small), {32}, {small}},
        {"two PDUs in one read", {small + mid}, {32, 203}, {small, mid}},
        {"a PDU and the head of the next",
         {small + mid.substr(0, 5), mid.substr(5)},
         {32, 203},
         {small, mid}},
        {"length 0x81 in pieces",
         {mid.substr(0, 1), mid.substr(1, 2), mid.substr(3)},
         {203},
         {mid}},
        {"length 0x82", {large.substr(0, 3), large.substr(3)}, {1004}, {large}},
        {"2048 bytes", {whole}, {2048}, {whole}},
        {"a time-out in the middle", {small.substr(0, 10)}, {0}, {}},
        {"indefinite length 0x80", {std::string("\xA0\x80\x02\x01\x01\x00\x00", 7)}, {-1}, {}},
        {"length of three bytes 0x83", {std::string("\xA0\x83\x00\x00\x10", 5) + "abc"}, {-1}, {}},
        {"2049 bytes", {"\xA0\x82\x08\x01" + std::string(2045, 'x')}, {-1}, {}},
        {"a read error", {small.substr(0, 4), ""}, {-1}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.chunks = c.chunks;
        // A fresh reader per case, so no partial PDU carries over from the previous case.
        uint8_t buffer[PRINTER_PDU_MAX];
        PrinterPduReader reader{buffer};
        for (size_t i = 0; i < c.results.size(); ++i) {
            // A positive result is the PDU's length in `buffer`, 0 a time-out with the bytes so
            // far kept, -1 a framing or read error.
            int n = port_channel_read_ber(&port, 1, &reader, 10);
            ASSERT_EQ(n, c.results[i]) << "call " << i;
            if (n > 0) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), c.pdus[i]);
            }
        }
    }
    // What a time-out left is completed by the next call.
    port.chunks = {small.substr(0, 10)};
    uint8_t buffer[PRINTER_PDU_MAX];
    PrinterPduReader reader{buffer};
    EXPECT_EQ(port_channel_read_ber(&port, 1, &reader, 10), 0);
    port.chunks = {small.substr(10)};
    EXPECT_EQ(port_channel_read_ber(&port, 1, &reader, 10), 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 32), small);
}

// --- Synchronisation walks -----------------------------------------------------------------

TEST_F(PrinterChannels, AlertWalkTellsThePrinterItsListedRowsAndCachesThem) {
    // Alert numbers 2 and 3 are listed for port 0 (one by mail, one by trap), so the walk should
    // set column 3 to 1 for rows 2 and 3 and to 0 for row 1.
    g_params.nf[0].mail_list1 = "2";
    g_params.nf[0].trap_list2 = "3";
    port.row(1, 1, 1, 1, "Cover open");
    port.row(1, 2, 2, 0, "Toner low", "Order toner");
    port.row(1, 3, 3, 1, "Paper out");
    // The walk returns the number of rows it visited.
    EXPECT_EQ(osva_sync_alert_table(0), 3);
    EXPECT_EQ(port.set_of(1, 1), 0);
    EXPECT_EQ(port.set_of(1, 2), 1);
    EXPECT_EQ(port.set_of(1, 3), 1);
    EXPECT_TRUE(printer_alert_cache_filled());
    // The cache is indexed by the number in column 1; active comes from column 2, description from
    // column 4, value from column 5 and subject from column 6.
    const PrinterAlertRow* a = printer_alert_row(2);
    EXPECT_EQ(a->number, 2);
    EXPECT_EQ(a->subscribed, 1);
    EXPECT_EQ(a->active, 0);
    EXPECT_STREQ(a->description, "Toner low");
    EXPECT_STREQ(a->subject, "Order toner");
    EXPECT_EQ(a->value, 3);
    EXPECT_EQ(printer_alert_row(1)->active, 1);
    EXPECT_EQ(printer_alert_row(1)->subscribed, 0);
}

TEST_F(PrinterChannels, WalksEndAndKeepOnlyTheCachesRows) {
    // A column that never ends is walked for 256 rows, no more.
    port.endless = true;
    // Each visited row is still told, so the log holds exactly one set per row walked.
    EXPECT_EQ(osva_sync_alert_table(0), PRINTER_SYNC_ROWS_MAX);
    EXPECT_EQ(port.sets.size(), static_cast<size_t>(PRINTER_SYNC_ROWS_MAX));
    port.endless = false;
    port.sets.clear();
    // Clears the caches so the second half starts empty.
    printer_traps_reset();

    // Rows whose numbers lie outside the caches are told, not kept.
    port.row(1, 1, -1, 1, "before the cache");
    port.row(1, 2, 64, 1, "past the cache");
    port.row(1, 3, 0, 1, "row zero");
    port.row(2, 1, 4, 10, "past the counters");
    port.row(2, 2, -1, 10, "before the counters");
    EXPECT_EQ(osva_sync_alert_table(0), 3);
    EXPECT_EQ(osva_sync_event_table(0), 2);
    EXPECT_EQ(port.sets.size(), 5u);
    for (int r = 0; r < PRINTER_ALERT_ROWS; ++r)
        EXPECT_EQ(printer_alert_row(r)->description, nullptr) << r;
    // Counter entries are checked from 1, since entry 0 holds the synchronisation count rather
    // than a printer row.
    for (int r = 1; r < PRINTER_COUNTER_ROWS; ++r)
        EXPECT_EQ(printer_counter_row(r)->name, nullptr) << r;
    EXPECT_FALSE(printer_alert_cache_filled());
}

TEST_F(PrinterChannels, CounterWalkSetsTheBaselineOfPageCountMails) {
    // Page-count mail is switched on for counter row 1 with mAccPCntCnt1 at 1000; the walk should
    // both tell that row and take its 5000 as the baseline.
    g_params.nf_mail_pr1 = 1;
    PortNotify& nf = g_params.nf[0];
    nf.mAccPCnt1 = 1;
    nf.mAccPCntIdx1 = 1;
    nf.mAccPCntCnt1 = 1000;
    port.row(2, 1, 1, 5000, "Pages");
    port.row(2, 2, 2, 70, "Colour pages");
    EXPECT_EQ(osva_sync_event_table(0), 2);
    // Only row 1 is named in the mail settings, so only it is told 1.
    EXPECT_EQ(port.set_of(2, 1), 1);
    EXPECT_EQ(port.set_of(2, 2), 0);
    PrinterCounterRow* c = printer_counter_row(1);
    EXPECT_EQ(c->value, 5000);
    // mailed_value starts at the walked value, so pages counted before the synchronisation never
    // trigger a mail.
    EXPECT_EQ(c->mailed_value, 5000);
    EXPECT_STREQ(c->unit, "pages");
    // Each counter walk adds one to entry 0.
    EXPECT_EQ(printer_counter_row(0)->value, 1);  // one synchronisation
    osva_sync_event_table(0);
    EXPECT_EQ(printer_counter_row(0)->value, 2);

    // The pages before the synchronisation are not mailed again.
    auto counter_trap = [](int32_t value) {
        // The value always takes four big-endian content bytes, e.g. 5500 becomes 00 00 15 7C.
        Bytes v = {0x02,
                   0x04,
                   static_cast<uint8_t>(value >> 24),
                   static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value)};
        Bytes o1 = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, 2, 1, 1, 1};
        Bytes o2 = o1, o4 = o1;
        o2[10] = 2;
        o4[10] = 4;
        Bytes list =
            cat({tlv(0x30, cat({tlv(6, o1), {0x02, 0x01, 0x01}})), tlv(0x30, cat({tlv(6, o2), v})),
                 tlv(0x30, cat({tlv(6, o4), tlv(4, {'P', 'a', 'g', 'e', 's'})}))});
        // Generic 6 and specific 4 in the header, with NULLs where the agent address and time
        // stamp would be.
        return tlv(0xA4, cat({tlv(6, {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4}),
                              {0x05, 0x00},
                              {0x02, 0x01, 0x06},
                              {0x02, 0x01, 0x04},
                              {0x05, 0x00},
                              tlv(0x30, list)}));
    };
    Bytes t = counter_trap(5500);
    // The trap is accepted both times; whether a mail goes out depends on the distance from the
    // baseline: 5500 is 500 past 5000, 6000 is 1000 past.
    EXPECT_EQ(printer_trap_to_mail(0, t.data(), static_cast<int>(t.size())), 1);
    EXPECT_TRUE(g_channel_mails.empty());
    t = counter_trap(6000);
    EXPECT_EQ(printer_trap_to_mail(0, t.data(), static_cast<int>(t.size())), 1);
    ASSERT_EQ(g_channel_mails.size(), 1u);
    // The subject carries column 4's name and the new value.
    EXPECT_NE(g_channel_mails[0].subject.find("Pages: 6000"), std::string::npos)
        << g_channel_mails[0].subject;
}

// A trap of table 1 (alerts, specific 3) or 2 (counters, specific 4) whose
// objects name `row`: column 1, column 2 = value, column 4 a text.
Bytes table_trap(int table, uint8_t row, uint8_t value) {
    // Values are single INTEGER bytes, so row and value stay below 128 to read as positive.
    Bytes o1 = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, static_cast<uint8_t>(table), 1, 1, row};
    Bytes o2 = o1, o4 = o1;
    o2[10] = 2;
    o4[10] = 4;
    Bytes list = cat({tlv(0x30, cat({tlv(6, o1), {0x02, 0x01, row}})),
                      tlv(0x30, cat({tlv(6, o2), {0x02, 0x01, value}})),
                      tlv(0x30, cat({tlv(6, o4), tlv(4, {'Z', 'e', 'r', 'o'})}))});
    return tlv(0xA4, cat({tlv(6, {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4}),
                          {0x05, 0x00},
                          {0x02, 0x01, 0x06},
                          {0x02, 0x01, static_cast<uint8_t>(table == 1 ? 3 : 4)},
                          {0x05, 0x00},
                          tlv(0x30, list)}));
}

TEST_F(PrinterChannels, CounterTrapsOfRowZeroLeaveTheSynchronisationCountAlone) {
    g_params.nf_mail_pr1 = 1;
    PortNotify& nf = g_params.nf[0];
    nf.mAccPCnt1 = 1;
    // The mail is configured on row 0 with a step of 1, so any value stored there would be mailed;
    // none must be.
    nf.mAccPCntIdx1 = 0;
    nf.mAccPCntCnt1 = 1;
    osva_sync_event_table(0);
    ASSERT_EQ(printer_counter_row(0)->value, 1);  // one synchronisation

    // Entry 0 counts the synchronisations: a printer's row 0 neither
    // overwrites it nor mails it.
    Bytes t = table_trap(2, 0, 99);
    EXPECT_EQ(printer_trap_to_mail(0, t.data(), static_cast<int>(t.size())), 1);
    EXPECT_EQ(printer_counter_row(0)->value, 1);
    EXPECT_EQ(printer_counter_row(0)->name, nullptr);
    EXPECT_TRUE(g_channel_mails.empty());
    // The count still goes from 1 to 2, showing the trap left it untouched.
    osva_sync_event_table(0);
    EXPECT_EQ(printer_counter_row(0)->value, 2);

    // Row 1 is kept as before.
    t = table_trap(2, 1, 7);
    EXPECT_EQ(printer_trap_to_mail(0, t.data(), static_cast<int>(t.size())), 1);
    EXPECT_EQ(printer_counter_row(1)->value, 7);
    EXPECT_STREQ(printer_counter_row(1)->name, "Zero");
}

// --- The connection tables of the printer's view ---------------------------------------------

TEST_F(PrinterChannels, ConnectionTablesShowTheChannelRows) {
    // The print channel open since 5 s, idle for 2 s, after a direct job
    // from 198.51.100.1:40000; stream channel 3 closed.
    g_host_channels[0] = {1, htonl(0xC6336401), 40000, 500, 800};
    // Channel 3 is closed, so its objects under table 22 read 0.
    g_host_channels[3] = {0, 0, 0, 100, 100};
    // Each case is an object below 4871.3 and the integer it must read.
    struct Case {
        const char* object;
        int32_t integer;  // or, for the address, -1
    } cases[] = {
        {"21.1.2.1", -1}, {"21.1.3.1", 40000}, {"21.1.4.1", 1}, {"21.1.5.1", 5},
        {"21.1.6.1", 2},  {"22.1.4.3", 0},     {"22.1.5.3", 0}, {"22.1.6.3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        SnmpOid o = oid(std::string("6.1.4.1.4871.3.") + c.object);
        SnmpValue v;
        ASSERT_EQ(mib_get(&o, &v, 0), SNMP_NO_ERROR);
        if (c.integer < 0) {
            ASSERT_EQ(v.type, SNMP_IPADDRESS);
            ASSERT_EQ(v.length, 4);
            EXPECT_EQ(std::vector<uint8_t>(v.octets, v.octets + 4),
                      (std::vector<uint8_t>{198, 51, 100, 1}));
        } else {
            EXPECT_EQ(v.integer, c.integer);
        }
    }
    // Clears every host channel row, since the table is global and would leak into later tests.
    for (HostChannelStatus& row : g_host_channels) row = HostChannelStatus{};
}

// --- The printer's requests -----------------------------------------------------------------

std::string answer_to(const Bytes& request) {
    // The shutdown action is discarded; a zero or negative length gives "", which the tests read
    // as no answer.
    uint8_t out[PRINTER_PDU_MAX];
    int action = SHUTDOWN_NONE;
    int n = osva_answer_pdu(0, request.data(), static_cast<int>(request.size()), out, &action);
    return std::string(reinterpret_cast<char*>(out), n > 0 ? n : 0);
}

// Request id 7, status and index 0, and one varbind whose value defaults to NULL.
Bytes request(uint8_t tag, const SnmpOid& o, const Bytes& value = {0x05, 0x00}) {
    Bytes name(o.content, o.content + o.length);
    return tlv(tag, cat({{0x02, 0x01, 0x07},
                         {0x02, 0x01, 0x00},
                         {0x02, 0x01, 0x00},
                         tlv(0x30, tlv(0x30, cat({tlv(6, name), value})))}));
}

// The error status of an answer and its value's bytes.
std::pair<int, std::string> status_and_value(const std::string& a) {
    // A2 len, id (3 bytes), status (3 bytes), index (3), 30 len 30 len 06 len oid value
    if (a.size() < 11 || static_cast<uint8_t>(a[0]) != 0xA2) return {-1, ""};
    // Skips the tag and length, plus any long-form length bytes; status sits five bytes on, after
    // the three id bytes and its own tag and length.
    size_t at = 2 + (static_cast<uint8_t>(a[1]) & 0x80 ? (a[1] & 0x7F) : 0);
    int status = static_cast<uint8_t>(a[at + 5]);
    // Past the three INTEGERs and the two sequence headers, `at` rests on the object's tag; the
    // offsets assume short-form inner lengths.
    at += 9 + 2 + 2;
    if (at + 1 >= a.size()) return {status, ""};
    // Skips the object's tag, length and content, leaving the value's bytes.
    at += 2 + static_cast<uint8_t>(a[at + 1]);  // the object
    return {status, a.substr(at)};
}

// With the panel off even a name below 4871.3 is refused; with it on only that subtree answers,
// and the password row answers with MIB_SECRET_TEXT instead of the stored password.
TEST_F(PrinterChannels, ThePrintersRequestsStayWithinItsViewAndItsPanelSetting) {
    const SnmpOid mac = oid("6.1.4.1.4871.3.1.3.0");
    const SnmpOid passwd = oid("6.1.4.1.4871.3.1.18.0");
    g_params.passwd = "s3cret";
    struct Case {
        const char* name;
        bool panel;
        Bytes pdu;
        int status;
    } cases[] = {
        {"a Get with the panel off", false, request(0xA0, mac), SNMP_NO_SUCH_NAME},
        {"a Get with the panel on", true, request(0xA0, mac), SNMP_NO_ERROR},
        {"a Get under 4871.2", true, request(0xA0, oid("6.1.4.1.4871.2.2.1.2.1")),
         SNMP_NO_SUCH_NAME},
        {"a GetNext past 4871.3", true, request(0xA1, oid("6.1.4.1.4871.3.99")), SNMP_NO_SUCH_NAME},
        {"the password row", true, request(0xA0, passwd), SNMP_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_params.pp[0].panel = c.panel;
        auto [status, value] = status_and_value(answer_to(c.pdu));
        EXPECT_EQ(status, c.status);
        // Matches the request bytes to pick out the password case.
        if (c.pdu == request(0xA0, passwd)) {
            EXPECT_EQ(value.find("s3cret"), std::string::npos);
            EXPECT_NE(value.find(MIB_SECRET_TEXT), std::string::npos);
        }
    }
    // Bytes that are no request get no answer.
    EXPECT_EQ(answer_to({0xA4, 0x00}), "");
    EXPECT_EQ(answer_to({0xA0, 0x03, 0x02, 0x01}), "");
}

// --- The status page's cell of an Osva printer ------------------------------------------------

// A printer that has stopped answering: every read costs its whole time-out.
// asked counts the reads of the alert rows' active column.
class SilentOsva : public FakeOsva {
  public:
    // Reports itself as this printer type so the status page queries it directly.
    int is_osva() override { return 1; }
    int mib_get(SnmpOid* o, SnmpValue*) override {
        const uint8_t active[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, 1, 1, 2};
        // Only names strictly longer than the prefix count, i.e. cells of that column, not the
        // prefix itself.
        if (o->length > sizeof active && memcmp(o->content, active, sizeof active) == 0) ++asked;
        // Every get moves the fake clock by a full time-out, so the page's time limit is reached
        // after a few reads.
        kernel_fixture::g_now += PORT_MIB_TIMEOUT;
        return SNMP_NO_SUCH_NAME;
    }
    int asked = 0;
};

TEST_F(PrinterChannels, TheStatusPageAsksASilentPrinterForABoundedTime) {
    SilentOsva silent;
    g_port_physical[0] = g_port_top[0] = &silent;
    // Fills every alert row from 1 as active with its own text, so the page has a cached
    // description to fall back on for each.
    for (int r = 1; r < PRINTER_ALERT_ROWS; ++r) {
        PrinterAlertRow* a = printer_alert_row(r);
        a->number = r;
        a->active = 1;
        SnmpValue t = octets("alert " + std::to_string(r));
        // The returned copy replaces the old pointer, which is passed in for reuse.
        a->description = printer_text_copy(a->description, t);
    }
    page_table_init();
    std::vector<char> buffer(WEB_BUFFER_SIZE);
    WebConnection wc;
    // The output takes the first WEB_OUTPUT_SIZE bytes of the buffer and the empty query string
    // sits right after.
    wc.buffer = buffer.data();
    wc.query = wc.buffer + WEB_OUTPUT_SIZE;
    wc.query[0] = 0;
    snprintf(wc.language, sizeof wc.language, "en");
    snprintf(wc.local_text, sizeof wc.local_text, "198.51.100.2");
    wc.local_read = 1;
    out_init(&wc.out, wc.buffer, WEB_OUTPUT_SIZE);
    get_status_pport(&wc);
    std::string page(wc.out.buf, wc.out.len);
    // Restores the fake before any check, so no pointer to the local `silent` remains once the
    // test returns.
    g_port_physical[0] = g_port_top[0] = &port;

    // Not one time-out per row: the rest show what the cache holds.
    EXPECT_GT(silent.asked, 0);
    EXPECT_LE(silent.asked, 4);
    // First, a middle and the last row all show their cached text.
    for (int r : {1, 40, 63})
        EXPECT_NE(page.find("alert " + std::to_string(r) + "<br>"), std::string::npos) << r;
}

}  // namespace
