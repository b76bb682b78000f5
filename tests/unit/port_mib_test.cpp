// Management over printer channels: the HP management channel codec, SNMP
// PDUs over a channel (against the simulated printer's own encoder), and the
// status word that the alert table gives an `Osva` session.
#include "snmp/port_mib.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board/sim/sim_mib_agent.h"
#include "core/param_table.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "tests/unit/dot4_test_port.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_test_port.h"
#include "tests/unit/snmp_test_values.h"

bool operator==(const SnmpOid& a, const SnmpOid& b) {
    return a.length == b.length && memcmp(a.content, b.content, a.length) == 0;
}

namespace {

using snmp_values::octets;
using snmp_values::oid_content;

std::string byte_string(const uint8_t* p, int n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

TEST(HpCodec, ObjectsGoBothWays) {
    struct Case {
        const char* channel;
        std::string wire;
    } cases[] = {
        {"2.5.1.1.17.1", std::string("\x02\x05\x01\x01\x11\x01", 6)},
        {"2.8.2.1.9.1.300", std::string("\x02\x08\x02\x01\x09\x01\x82\x01\x2c", 9)},
        {"3.2.2", std::string("\x03\x02\x02", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        SnmpOid o = oid_content(c.channel);
        uint8_t out[64];
        int n = hp_object_encode(&o, out, sizeof out);
        EXPECT_EQ(byte_string(out, n), c.wire);
        SnmpOid back;
        ASSERT_TRUE(hp_object_decode(out, n, &back));
        EXPECT_EQ(byte_string(back.content, back.length), byte_string(o.content, o.length));
    }
    // A k-byte sub-identifier, and sub-identifiers that do not fit.
    const uint8_t four[] = {2, 0x84, 0, 0, 0x01, 0x00};
    SnmpOid o;
    ASSERT_TRUE(hp_object_decode(four, sizeof four, &o));
    EXPECT_EQ(o, oid_content("2.256")) << "";
    const uint8_t cut[] = {2, 0x83, 1};
    EXPECT_FALSE(hp_object_decode(cut, sizeof cut, &o));
    std::vector<uint8_t> long_one(200, 0x7f);
    EXPECT_FALSE(hp_object_decode(long_one.data(), 200, &o));  // 200 sub-identifiers
    std::vector<uint8_t> too_many;
    for (int i = 0; i < 40; ++i) too_many.insert(too_many.end(), {0x84, 0x0f, 0xff, 0xff, 0xff});
    EXPECT_FALSE(hp_object_decode(too_many.data(), static_cast<int>(too_many.size()), &o));
}

TEST(HpCodec, ValueFields) {
    struct Case {
        const char* name;
        std::string field;
        int used;
        uint8_t type;
        int32_t integer;
        std::string octets;
    } cases[] = {
        {"unsigned", std::string("\x04\x02\xff\x00", 4), 4, SNMP_INTEGER, 0xff00, ""},
        {"signed", std::string("\x08\x01\xff", 3), 3, SNMP_INTEGER, -1, ""},
        {"signed without bytes", std::string("\x08\x00", 2), 2, SNMP_INTEGER, 0, ""},
        {"octets",
         std::string("\x0c\x03"
                     "abc",
                     5),
         5, SNMP_OCTETS, 0, "abc"},
        {"null", std::string("\x18\x00", 2), 2, SNMP_NULL, 0, ""},
        {"object", std::string("\x00\x04\x01\x03\x06\x01", 6), 6, SNMP_OID, 0,
         std::string("\x2b\x06\x01", 3)},
        {"length beyond the reply",
         std::string("\x0c\x09"
                     "abc",
                     5),
         -1, 0, 0, ""},
        {"integer of five bytes", std::string("\x08\x05\x01\x02\x03\x04\x05", 7), -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnmpValue v;
        int used = hp_value_decode(reinterpret_cast<const uint8_t*>(c.field.data()),
                                   static_cast<int>(c.field.size()), &v);
        EXPECT_EQ(used, c.used);
        if (used < 0) continue;
        EXPECT_EQ(v.type, c.type);
        if (c.type == SNMP_INTEGER) {
            EXPECT_EQ(v.integer, c.integer);
        }
        if (!c.octets.empty()) {
            EXPECT_EQ(byte_string(v.octets, v.length), c.octets);
        }
    }
    // A text longer than a value holds is refused, never copied.
    std::string big = std::string("\x0f\xff", 2) + std::string(1023, 'x');
    SnmpValue v;
    EXPECT_EQ(hp_value_decode(reinterpret_cast<const uint8_t*>(big.data()),
                              static_cast<int>(big.size()), &v),
              -1);
}

TEST(HpCodec, SetIntegersGoBigEndianWithoutLeadingZeros) {
    struct Case {
        int type;
        int32_t value;
        std::string field;
    } cases[] = {
        {8, 5, std::string("\x08\x01\x05", 3)},
        {8, 256, std::string("\x08\x02\x01\x00", 4)},
        {32, 65536, std::string("\x20\x03\x01\x00\x00", 5)},
        {16, 256, std::string("\x10\x04\x00\x00\x01\x00", 6)},
        {12, 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SnmpValue v;
        v.type = SNMP_INTEGER;
        v.length = 4;
        v.integer = c.value;
        uint8_t out[16];
        int n = hp_value_encode(c.type, &v, out, sizeof out);
        EXPECT_EQ(byte_string(out, n), c.field);
    }
}

TEST(HpCodec, Replies) {
    SnmpOid asked = oid_content("2.8.2.1.9");
    const uint8_t request_object[] = {2, 8, 2, 1, 9};
    struct Case {
        const char* name;
        uint8_t command;
        std::string reply;
        int result;
    } cases[] = {
        {"get", 0x00, std::string("\x80\x00\x00\x02\x02\x05\x08\x01\x07", 9), 0},
        {"get of an unknown object", 0x00, std::string("\x80\x83", 2), 2},
        {"get answered as another command", 0x00, std::string("\x81\x00", 2), 5},
        {"walk ended", 0x01, std::string("\x81\x86", 2), 2},
        {"step on", 0x01, std::string("\x81\x84", 2), 3},
        {"next beyond the request's reach", 0x01,
         std::string("\x81\x00\x00\x01\x09\x08\x01\x07", 8), 2},
        {"next object longer than the reply", 0x01, std::string("\x81\x00\x00\x20\x02", 5), 5},
        {"set type refused", 0x04, std::string("\x84\x85", 2), 4},
        {"set type refused (0x88)", 0x04, std::string("\x84\x88", 2), 4},
        {"set of an unknown object", 0x04, std::string("\x84\x83", 2), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnmpOid o = asked;
        SnmpValue v;
        EXPECT_EQ(hp_reply_decode(c.command, reinterpret_cast<const uint8_t*>(c.reply.data()),
                                  static_cast<int>(c.reply.size()), request_object,
                                  sizeof request_object, &o, &v),
                  c.result);
        EXPECT_EQ(byte_string(o.content, o.length), byte_string(asked.content, asked.length));
    }
    SnmpOid o = asked;
    SnmpValue v;
    const std::string next("\x81\x00\x00\x07\x02\x08\x02\x01\x09\x01\x01\x08\x01\xfa", 14);
    ASSERT_EQ(hp_reply_decode(0x01, reinterpret_cast<const uint8_t*>(next.data()),
                              static_cast<int>(next.size()), request_object, sizeof request_object,
                              &o, &v),
              0);
    EXPECT_EQ(byte_string(o.content, o.length),
              byte_string(oid_content("2.8.2.1.9.1.1").content, 7));
    EXPECT_EQ(v.integer, -6);
}

// --- SNMP over a channel, against the simulated printer's own encoder -------------------------

TEST(ChannelSnmp, RequestsAndRepliesOfThePrinter) {
    SimMibAgent printer;
    printer.log = [](const std::string&) {};
    uint8_t pdu[512];
    SnmpOid o = snmp_values::oid("6.1.2.1.43.5.1.1.17.1");
    SnmpValue v;
    int n = chan_snmp_encode(pdu, sizeof pdu, 0xA0, 5, &o, &v);
    ASSERT_GT(n, 0);
    std::string reply = printer.snmp_answer(byte_string(pdu, n));
    ASSERT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()), 0xA0, 5, &o, &v),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.octets), static_cast<size_t>(v.length)),
              "SIM-SERIAL-0001");

    // GetNext moves the object; Set of the writable integer.
    SnmpOid column = snmp_values::oid("6.1.2.1.43.8.2.1.9");
    n = chan_snmp_encode(pdu, sizeof pdu, 0xA1, 6, &column, &v);
    reply = printer.snmp_answer(byte_string(pdu, n));
    ASSERT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()), 0xA1, 6, &column, &v),
              0);
    EXPECT_EQ(column, snmp_values::oid("6.1.2.1.43.8.2.1.9.1.1"));
    EXPECT_EQ(v.integer, 250);
    SnmpValue set;
    set.type = SNMP_INTEGER;
    set.length = 4;
    set.integer = 256;
    n = chan_snmp_encode(pdu, sizeof pdu, 0xA3, 7, &column, &set);
    reply = printer.snmp_answer(byte_string(pdu, n));
    ASSERT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()), 0xA3, 7, &column, &v),
              0);
    const std::vector<unsigned> capacity = {1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 9, 1, 1};
    EXPECT_EQ(printer.objects[capacity].number, 256);

    // An older reply first: thrown away, the next one answers; also where
    // the 7-bit ids start again at 0 (the reply before 0 carries 127).
    for (int id : {9, 0, 1, 127}) {
        SCOPED_TRACE(id);
        printer.old_id = true;
        n = chan_snmp_encode(pdu, sizeof pdu, 0xA0, id, &o, &v);
        EXPECT_EQ(pdu[2], 0x02);  // the id is a one-byte INTEGER
        EXPECT_EQ(pdu[3], 0x01);
        reply = printer.snmp_answer(byte_string(pdu, n));
        const auto* r = reinterpret_cast<const uint8_t*>(reply.data());
        int first = 2 + r[1];
        EXPECT_EQ(chan_snmp_decode(r, first, 0xA0, id, &o, &v), -1);
        EXPECT_EQ(
            chan_snmp_decode(r + first, static_cast<int>(reply.size()) - first, 0xA0, id, &o, &v),
            0);
    }
    // Replies to ids not sent shortly before answer 2: a newer id across
    // the wrap (1 after 126), and one outside the ids sent whose low bits
    // match.
    for (auto [sent, answered] : {std::pair{126, 1}, std::pair{5, 133}}) {
        SCOPED_TRACE(answered);
        n = chan_snmp_encode(pdu, sizeof pdu, 0xA0, answered, &o, &v);
        reply = printer.snmp_answer(byte_string(pdu, n));
        EXPECT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                                   static_cast<int>(reply.size()), 0xA0, sent, &o, &v),
                  2);
    }
    // The printer's error status comes through; a newer id or a cut reply is 2.
    SnmpOid unknown = snmp_values::oid("6.1.2.1.43.99.1");
    n = chan_snmp_encode(pdu, sizeof pdu, 0xA0, 10, &unknown, &v);
    reply = printer.snmp_answer(byte_string(pdu, n));
    EXPECT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()), 0xA0, 10, &unknown, &v),
              2);
    n = chan_snmp_encode(pdu, sizeof pdu, 0xA0, 11, &o, &v);
    reply = printer.snmp_answer(byte_string(pdu, n));
    EXPECT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()), 0xA0, 3, &o, &v),
              2);
    EXPECT_EQ(chan_snmp_decode(reinterpret_cast<const uint8_t*>(reply.data()),
                               static_cast<int>(reply.size()) - 3, 0xA0, 11, &o, &v),
              2);
}

// --- Over a session with the simulated printer -----------------------------------------------

class PrinterSession : public PortFixture {
  protected:
    void make(const char* variant) {
        lower = std::make_unique<Dot4TestPort>(variant);
        s = dot4_session_create(port_transport_kind(lower.get()), lower.get());
        ASSERT_NE(s, nullptr);
        g_port_physical[0] = lower.get();
        g_port_top[0] = s;
        run([this] { s->start(lower.get()); });
        ASSERT_TRUE(s->connected) << lower->peer_log;
    }
    void TearDown() override {
        if (s) {
            run([this] { s->stop(); });
            port_delete(s);
        }
        g_port_top[0] = g_port_physical[0] = port_null(0);
        lower.reset();
        PortFixture::TearDown();
    }
    // Runs body in a task and the kernel until it has ended.
    void run(std::function<void()> body) {
        auto done = std::make_shared<bool>(false);
        in_task([body, done] {
            body();
            *done = true;
        });
        for (int t = 0; t < 5000 && !*done; ++t) run_ticks(1);
        ASSERT_TRUE(*done);
    }
    void control(const std::string& command) {
        ASSERT_EQ(dot4_sim_control(lower->peer.get(), command), 0) << command;
    }
    std::unique_ptr<Dot4TestPort> lower;
    PeripheralIO* s = nullptr;
};

TEST_F(PrinterSession, AnOlderReplyIsThrownAwayAndTheNextOneAnswers) {
    make("osva");
    // Both replies come in one packet; the short one ends before the
    // length of a long header.
    for (const char* older : {"mib oldid", "mib oldid short"}) {
        SCOPED_TRACE(older);
        control(older);
        SnmpOid o = snmp_values::oid("6.1.2.1.43.5.1.1.17.1");
        SnmpValue v;
        int r = -1;
        run([&] { r = s->mib_get(&o, &v); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(octets(v), "SIM-SERIAL-0001");
    }
}

TEST_F(PrinterSession, ASetThatCannotBeSentLetsTheManagementLockGo) {
    make("hp");
    SnmpOid capacity = oid_content("2.8.2.1.9.1.1");  // the management channel's form
    auto set = [&](int32_t n) {
        SnmpValue v;
        v.type = SNMP_INTEGER;
        v.length = 4;
        v.integer = n;
        int r = -1;
        Tick begun = ticks_now();
        run([&] { r = port_mib_set(&capacity, &v, 0); });
        EXPECT_LT(ticks_now() - begun, 4 * PORT_MIB_TIMEOUT);
        return r;
    };
    ASSERT_EQ(s->maker, MAKER_HP) << s->device_id;
    control("credit hold");  // the printer's credit runs out and is not renewed
    int r = 0;
    for (int i = 0; i < 8 && r == 0; ++i) r = set(300 + i);
    EXPECT_EQ(r, 5);
    control("credit give");
    EXPECT_EQ(set(256), 0);
    EXPECT_NE(lower->peer_log.find("= 256"), std::string::npos) << lower->peer_log;
}

TEST_F(PrinterSession, ARequestThatWaitedForTheLockAsksTheSessionOfItsPositionAsItIsNow) {
    make("hp");
    SnmpOid name = oid_content("2.5.1.1.16.1");
    int first = -1, second = -1;
    // The first request holds the lock while it waits for its reply; the
    // second one waits for the lock.
    in_task([&] {
        SnmpValue v;
        first = port_mib_get(&name, &v, 0);
    });
    kernel_fixture::run_ready();
    in_task([&] {
        SnmpValue v;
        second = port_mib_get(&name, &v, 0);
    });
    kernel_fixture::run_ready();
    // The printer goes away meanwhile: its position has no session any more
    // ("portd" stops and deletes the old one; here it is kept running for
    // the first request).
    g_port_top[0] = port_null(0);
    for (int t = 0; t < 4 * PORT_MIB_TIMEOUT && (first < 0 || second < 0); ++t) {
        s->poll();
        run_ticks(1);
    }
    EXPECT_EQ(first, 0) << lower->peer_log;
    EXPECT_EQ(second, 2);  // no session to ask, rather than the old one
    g_port_top[0] = s;
}

// A session whose printer takes a request and answers nothing for 3 s.
class SilentSession : public PeripheralIO {
  public:
    SilentSession() : PeripheralIO(1, 1, "silent") { type = PORT_TYPE_SESSION; }
    int open(int, int) override { return 1; }
    int write(int, BufDesc* buf, Tick) override {
        buf_release(buf);
        return 1;
    }
    int read_channel(int, uint8_t*, int, Tick) override {
        task_wait(0, 300);
        return 0;
    }
    int close(int) override { return 0; }
};

TEST_F(PrinterSession, APrinterThatGoesAwayDuringTheStatusWalkIsFreedOnlyAfterIt) {
    make("osva");
    mib_enable_family(10, 1);
    SilentSession silent;
    g_port_top[1] = &silent;
    // The printer on position 1 keeps the management lock; the status walk
    // of position 0 waits for it.
    int walked = 0, asked = -1;
    in_task([&] {
        SnmpOid o = snmp_values::oid("6.1.2.1.43.5.1.1.17.1");
        SnmpValue v;
        asked = dot4_osva_mib(&silent, 0xA0, &o, &v);
    });
    kernel_fixture::run_ready();
    s->status = 0x0008;
    in_task([&] {
        dot4_osva_alerts(s);
        walked = 1;
    });
    kernel_fixture::run_ready();
    // Meanwhile the printer on position 0 goes away and "portd" detaches it.
    g_port_count = 1;
    g_portd[0].connected = 1;
    lower->connected = 0;
    PeripheralIO* session = s;
    s = nullptr;  // the port manager's now
    in_task([] { portd_pass(); });
    for (int t = 0; t < 5 * PORT_MIB_TIMEOUT && (!walked || asked < 0); ++t) {
        g_port_top[0]->poll();
        run_ticks(1);
    }
    EXPECT_TRUE(port_is_null(g_port_top[0]));
    EXPECT_EQ(g_portd[0].connected, 0);
    // The walk ended on the stopped session, which it still held: it found
    // no printer to ask and wrote its word into valid memory.
    ASSERT_EQ(walked, 1);
    EXPECT_EQ(session->status, 0u);
    EXPECT_EQ(session->holders, 0);
    EXPECT_EQ(asked, 2);
    // The next pass frees it (under the sanitizer, any later use would
    // show); the position stays empty.
    g_port_physical[0] = port_null(0);
    in_task([] { portd_pass(); });
    kernel_fixture::run_ready();
    mib_enable_family(10, 0);
}

// --- Alert table ----------------------------------------------------------------------------

TEST(AlertBits, CodesByGroup) {
    struct Case {
        int code, group;
        uint16_t bits;
    } cases[] = {
        {3, 8, 0x0008},
        {8, 10, 0x0001},
        {22, 8, 0x0080},
        {801, 8, 0x0002},
        {1101, 11, 0x0010},
        {1104, 11, 0x0004},
        {9, 8, 0x0002},
        {9, 9, 0},
        {9, 11, 0x0020},
        {12, 8, 0x0400},
        {807, 10, 0x0004},
        {13, 10, 0x0010},
        {808, 8, 0x0002},
        {5, 8, 0},
        // Codes of their own fault count in any group; the others only in 8..12.
        {3, 6, 0x0008},
        {8, 13, 0x0001},
        {22, 5, 0x0080},
        {9, 6, 0},
        {13, 13, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(prt_alert_status_bits(c.code, c.group), c.bits) << c.code;
}

// A session whose printer answers from a table of alert rows.
class AlertPort : public PeripheralIO {
  public:
    AlertPort() : PeripheralIO(0, 0, "alerts") { type = PORT_TYPE_SESSION; }
    int has_mib_access(int, int) override { return 1; }
    int mib_get_next(SnmpOid* oid, SnmpValue* value) override {
        std::string asked = byte_string(oid->content, oid->length);
        // A stuck printer answers a row with the same row again.
        auto it = stuck && rows.count(asked) ? rows.find(asked) : rows.upper_bound(asked);
        if (it == rows.end()) return 2;
        oid->length = static_cast<uint8_t>(it->first.size());
        memcpy(oid->content, it->first.data(), it->first.size());
        *value = SnmpValue{};
        value->type = SNMP_INTEGER;
        value->length = 4;
        value->integer = it->second;
        return 0;
    }
    void alert(int row, int group, int code) {
        std::string r = std::to_string(row);
        SnmpOid g = snmp_values::oid(("6.1.2.1.43.18.1.1.4.1." + r).c_str());
        SnmpOid c = snmp_values::oid(("6.1.2.1.43.18.1.1.7.1." + r).c_str());
        rows[byte_string(g.content, g.length)] = group;
        rows[byte_string(c.content, c.length)] = code;
    }
    std::map<std::string, int> rows;
    bool stuck = false;
};

class OsvaAlerts : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        params_defaults_load();
        ports_reset();
        mib_enable_family(10, 1);
        g_port_top[0] = &port;
    }
    void TearDown() override {
        mib_enable_family(10, 0);
        ports_reset();
        KernelFixture::TearDown();
    }
    AlertPort port;
};

TEST_F(OsvaAlerts, StatusWordFromTheRows) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> rows;  // group, code
        uint32_t status;
    } cases[] = {
        {"none", {}, 0},
        {"cover open and toner almost empty", {{8, 3}, {11, 1104}}, 0x000C},
        {"marker empty hides toner low", {{10, 13}, {11, 1104}}, 0x0010},
        {"paper empty hides paper low", {{8, 808}, {8, 807}}, 0x0002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.rows.clear();
        int row = 1;
        for (auto [group, code] : c.rows) port.alert(row++, group, code);
        dot4_osva_alerts(&port);
        EXPECT_EQ(port.status, c.status);
        if (!c.rows.empty()) {
            EXPECT_EQ(port.raw_status, static_cast<uint32_t>(c.rows.back().second));
        }
    }
    EXPECT_EQ(dot4_osva_probe(&port), 1);
}

TEST_F(OsvaAlerts, APrinterThatDoesNotMoveOnEndsTheWalk) {
    port.alert(1, 8, 3);
    port.alert(2, 11, 1104);
    port.stuck = true;  // row 1 is answered again and again
    dot4_osva_alerts(&port);
    EXPECT_EQ(port.status, 0x0008u);
}

}  // namespace
