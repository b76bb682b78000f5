// The SNMP agent's message and PDU processing against a small test MIB in
// place of the engine: error answers with the request's varbinds, tooBig,
// Sets applied in order, the printer index of the community's suffix, the
// snmp group counters, and printer traps masked per destination.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "ports/logical_printer.h"
#include "snmp/agent.h"
#include "snmp/mib.h"
#include "tests/unit/ber_bytes.h"
#include "tests/unit/netns_fixture.h"

namespace {

using Bytes = ber_bytes::Bytes;

using ber_bytes::cat;
using ber_bytes::tlv;

// 1.3.6.1.4.1.9999.<n> and 1.3.6.1.4.1.4871.3.<n>
Bytes test_oid(uint8_t n) {
    return {0x2B, 6, 1, 4, 1, 0xCE, 0x0F, n};
}
Bytes printer_side_oid(uint8_t n) {
    return {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 3, n};
}

struct Varbind {
    Bytes oid;
    Bytes value;  // an encoded value
};

Bytes message(uint8_t pdu, const std::string& community, const std::vector<Varbind>& vbs,
              int version = 0) {
    Bytes list;
    for (const auto& vb : vbs) list = cat({list, tlv(0x30, cat({tlv(6, vb.oid), vb.value}))});
    Bytes body = cat({{0x02, 0x01, 0x2A, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, tlv(0x30, list)});
    return tlv(0x30, cat({{0x02, 0x01, static_cast<uint8_t>(version)},
                          tlv(4, Bytes(community.begin(), community.end())),
                          tlv(pdu, body)}));
}

const Bytes NUL = {0x05, 0x00};

// --- The test MIB ------------------------------------------------------------------------

struct TestObject {
    Bytes oid;
    SnmpValue value;
    bool read_only;
    int action;  // a pending action its Set asks for, 4 for none
    // Passes the Set's check but fails when stored (as a printer's object
    // that the printer refuses): genErr.
    bool fails_when_stored = false;
};
std::vector<TestObject> g_objects;  // sorted by oid
std::vector<int> g_indexes;         // the printer index of every call

TestObject* find(const SnmpOid* o) {
    for (auto& t : g_objects)
        if (t.oid == Bytes(o->content, o->content + o->length)) return &t;
    return nullptr;
}

int test_get(SnmpOid* o, SnmpValue* v, int index) {
    g_indexes.push_back(index);
    TestObject* t = find(o);
    if (!t) return SNMP_NO_SUCH_NAME;
    *v = t->value;
    return SNMP_NO_ERROR;
}

int test_getnext(SnmpOid* o, SnmpValue* v, int index) {
    g_indexes.push_back(index);
    Bytes key(o->content, o->content + o->length);
    for (auto& t : g_objects) {
        if (t.oid > key) {
            memcpy(o->content, t.oid.data(), t.oid.size());
            o->length = static_cast<uint8_t>(t.oid.size());
            *v = t.value;
            return SNMP_NO_ERROR;
        }
    }
    return SNMP_NO_SUCH_NAME;
}

int test_set(SnmpOid* o, SnmpValue* v, int index) {
    g_indexes.push_back(index);
    TestObject* t = find(o);
    if (!t) return SNMP_NO_SUCH_NAME;
    if (t->read_only) return SNMP_READ_ONLY;
    if (v->type != t->value.type) return SNMP_BAD_VALUE;
    if (mib_set_checking()) return SNMP_NO_ERROR;
    if (t->fails_when_stored) return SNMP_GEN_ERR;
    t->value = *v;
    if (t->action != 4) snmp_set_pending_action(t->action);
    return SNMP_NO_ERROR;
}

constexpr SnmpMib TEST_MIB = {test_get, test_getnext, test_set};

SnmpValue int_value(int32_t n) {
    SnmpValue v;
    v.type = SNMP_INTEGER;
    v.length = 4;
    v.integer = n;
    return v;
}

SnmpValue raw_value(size_t n) {
    SnmpValue v;
    v.type = SNMP_RAW;
    v.length = static_cast<int16_t>(n);
    memset(v.octets, 'r', n);
    return v;
}

// --- A decoded GetResponse -----------------------------------------------------------------

struct Response {
    std::string community;
    int32_t request_id = -1, status = -1, index = -1;
    std::vector<Varbind> varbinds;
};

bool decode_response(const uint8_t* p, int length, Response* r) {
    const uint8_t* end = p + length;
    uint32_t len;
    int n;
    if (!(n = ber_decode_header(p, end, 0x30, &len)) || p + n + len != end) return false;
    p += n;
    int32_t version;
    if (!(n = ber_decode_integer(p, end, &version, nullptr)) || version != 0) return false;
    p += n;
    uint8_t text[SNMP_COMMUNITY_MAX + 1];
    int size = sizeof text;
    if (!(n = ber_decode_octets(p, end, text, &size))) return false;
    r->community.assign(reinterpret_cast<char*>(text), static_cast<size_t>(size));
    p += n;
    if (!(n = ber_decode_header(p, end, SNMP_PDU_RESPONSE, &len))) return false;
    p += n;
    for (int32_t* w : {&r->request_id, &r->status, &r->index}) {
        if (!(n = ber_decode_integer(p, end, w, nullptr))) return false;
        p += n;
    }
    if (!(n = ber_decode_header(p, end, 0x30, &len)) || p + n + len != end) return false;
    p += n;
    while (p < end) {
        if (!(n = ber_decode_header(p, end, 0x30, &len))) return false;
        const uint8_t* vb_end = p + n + len;
        p += n;
        if (!(n = ber_decode_header(p, vb_end, 6, &len))) return false;
        Varbind vb{Bytes(p + n, p + n + len), {}};
        p += n + len;
        vb.value.assign(p, vb_end);
        p = vb_end;
        r->varbinds.push_back(vb);
    }
    return true;
}

class SnmpAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = g_params;
        g_snmp_counters = SnmpCounters{};
        snmp_use_mib(&TEST_MIB);
        g_objects = {
            {test_oid(1), int_value(7), false, 4},
            {test_oid(3), int_value(9), false, 4},
            {test_oid(4), int_value(1), true, 4},
            {test_oid(5), int_value(0), false, 2},  // a restart object
        };
        g_indexes.clear();
        g_params.passwd = "";
        g_params.access_control = 0;
        g_params.nf_trap_aut1 = g_params.nf_trap_aut2 = 0;
    }
    void TearDown() override {
        snmp_use_mib(nullptr);
        g_params = saved_;
    }

    // snmp_parse_message on a datagram, without a socket: the answer is
    // built but not sent.  The answer, or false when dropped.
    bool exchange(const Bytes& datagram, Response* r, SnmpRequest* req = nullptr) {
        SnmpRequest local;
        SnmpRequest* q = req ? req : &local;
        datagram_ = datagram;  // exactly its size: a read past it is caught
        q->datagram.data = datagram_.data();
        q->datagram.length = static_cast<int32_t>(datagram_.size());
        snmp_parse_message(q);
        if (q->message_length == 0) return false;
        EXPECT_LE(q->message_length, SNMP_RESPONSE_MAX);
        EXPECT_TRUE(decode_response(q->message, q->message_length, r));
        return true;
    }

    ParamRecord saved_;
    Bytes datagram_;
};

TEST_F(SnmpAgent, AnErrorAnswerCarriesTheRequestsListUnchanged) {
    std::vector<Varbind> asked = {{test_oid(1), NUL}, {test_oid(2), NUL}, {test_oid(3), NUL}};
    Response r;
    ASSERT_TRUE(exchange(message(SNMP_PDU_GET, "wombat", asked), &r));
    EXPECT_EQ(r.request_id, 42);
    EXPECT_EQ(r.community, "wombat");
    EXPECT_EQ(r.status, SNMP_NO_SUCH_NAME);
    EXPECT_EQ(r.index, 2);
    ASSERT_EQ(r.varbinds.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.varbinds[i].oid, asked[i].oid) << i;
        EXPECT_EQ(r.varbinds[i].value, NUL) << i;  // as asked, not the value read
    }
    EXPECT_EQ(g_indexes.size(), 2u);  // the third was never asked for
    const SnmpCounters& k = g_snmp_counters;
    EXPECT_EQ(k.in_pkts, 1u);
    EXPECT_EQ(k.in_get_requests, 1u);
    EXPECT_EQ(k.in_total_req_vars, 1u);
    EXPECT_EQ(k.out_no_such_names, 1u);
    EXPECT_EQ(k.out_get_responses, 1u);

    // A GetNext keeps the objects asked for, not the next ones found; a
    // refused Set keeps the value sent.
    const struct {
        uint8_t pdu;
        std::vector<Varbind> asked;
        int status;
    } cases[] = {
        {SNMP_PDU_GETNEXT,
         {{test_oid(0), NUL}, {test_oid(5), NUL}, {test_oid(1), NUL}},
         SNMP_NO_SUCH_NAME},
        {SNMP_PDU_SET,
         {{test_oid(3), {0x02, 0x01, 0x02}}, {test_oid(1), {0x04, 0x01, 'x'}}, {test_oid(3), NUL}},
         SNMP_BAD_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pdu));
        Response e;
        ASSERT_TRUE(exchange(message(c.pdu, "wombat", c.asked), &e));
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.index, 2);
        ASSERT_EQ(e.varbinds.size(), c.asked.size());
        for (size_t i = 0; i < c.asked.size(); ++i) {
            EXPECT_EQ(e.varbinds[i].oid, c.asked[i].oid) << i;
            EXPECT_EQ(e.varbinds[i].value, c.asked[i].value) << i;
        }
    }
}

TEST_F(SnmpAgent, OneByteObjectsAreAnsweredLikeAnyOther) {
    // 1.3 is 0x2B, 1.4 0x2C and 2.5 0x55: each a whole identifier in one byte.
    const struct {
        uint8_t pdu;
        uint8_t object;
        int status;
        Bytes answered;
    } cases[] = {
        {SNMP_PDU_GET, 0x2B, SNMP_NO_SUCH_NAME, {0x2B}},
        {SNMP_PDU_GETNEXT, 0x2B, SNMP_NO_ERROR, test_oid(1)},
        {SNMP_PDU_GETNEXT, 0x2C, SNMP_NO_SUCH_NAME, {0x2C}},  // past the last object
        {SNMP_PDU_GETNEXT, 0x55, SNMP_NO_SUCH_NAME, {0x55}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        Response r;
        ASSERT_TRUE(exchange(message(c.pdu, "wombat", {{{c.object}, NUL}}), &r));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.index, c.status ? 1 : 0);
        ASSERT_EQ(r.varbinds.size(), 1u);
        EXPECT_EQ(r.varbinds[0].oid, c.answered);
    }
}

TEST_F(SnmpAgent, TooBigAnswersTheRequestsListAndNamesNoVarbind) {
    g_objects = {{test_oid(1), raw_value(500), false, 4},
                 {test_oid(2), raw_value(500), false, 4},
                 {test_oid(3), raw_value(500), false, 4},
                 {test_oid(4), raw_value(500), false, 4}};
    Response r;
    SnmpRequest req;
    ASSERT_TRUE(exchange(message(SNMP_PDU_GETNEXT, "wombat",
                                 {{test_oid(0), NUL}, {test_oid(1), NUL}, {test_oid(2), NUL}}),
                         &r, &req));
    EXPECT_EQ(r.status, SNMP_TOO_BIG);
    EXPECT_EQ(r.index, 0);
    ASSERT_EQ(r.varbinds.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.varbinds[i].oid, test_oid(i));  // the objects asked for
        EXPECT_EQ(r.varbinds[i].value, NUL);
    }
    EXPECT_LE(req.message_length, SNMP_RESPONSE_MAX);
    EXPECT_EQ(g_snmp_counters.out_too_bigs, 1u);
    EXPECT_EQ(g_snmp_counters.in_total_req_vars, 2u);

    // Counted as encoded: values just under the limit's content count, whose
    // tags and lengths would push the answer past it, make it too big too.
    g_objects = {{test_oid(1), raw_value(511), false, 4},
                 {test_oid(2), raw_value(511), false, 4},
                 {test_oid(3), raw_value(250), false, 4}};
    Response r2;
    SnmpRequest req2;
    ASSERT_TRUE(exchange(message(SNMP_PDU_GET, "wombat",
                                 {{test_oid(1), NUL}, {test_oid(2), NUL}, {test_oid(3), NUL}}),
                         &r2, &req2));
    EXPECT_EQ(r2.status, SNMP_TOO_BIG);
    EXPECT_EQ(r2.index, 0);
    EXPECT_EQ(r2.varbinds.size(), 3u);
    EXPECT_LE(req2.message_length, SNMP_RESPONSE_MAX);

    // A request whose own list is longer than an answer may be gets none:
    // twelve unknown objects of 120 bytes each.
    Bytes long_oid = test_oid(9);
    long_oid.resize(120, 0x01);
    Response r3;
    EXPECT_FALSE(
        exchange(message(SNMP_PDU_GET, "wombat", std::vector<Varbind>(12, {long_oid, NUL})), &r3));
}

// A Set is all or nothing: every object is checked before any is stored,
// and a refusal (or a list that does not decode) leaves every object as it
// was, a restart object among them included.
TEST_F(SnmpAgent, ASetStoresAllOfItsObjectsOrNone) {
    const Bytes restart = {0x02, 0x01, 0x01};
    const struct {
        const char* name;
        std::vector<Varbind> asked;
        int status, index;  // -1: dropped
    } refused[] = {
        {"a read-only object second",
         {{test_oid(1), {0x02, 0x01, 0x05}},
          {test_oid(4), {0x02, 0x01, 0x06}},
          {test_oid(3), {0x02, 0x01, 0x08}}},
         SNMP_READ_ONLY,
         2},
        {"a value of the wrong type after a restart",
         {{test_oid(5), restart},
          {test_oid(1), {0x02, 0x01, 0x05}},
          {test_oid(3), {0x04, 0x01, 'x'}}},
         SNMP_BAD_VALUE,
         3},
        {"an unknown object last",
         {{test_oid(1), {0x02, 0x01, 0x05}}, {test_oid(2), NUL}},
         SNMP_NO_SUCH_NAME,
         2},
        {"a varbind that does not decode last",
         {{test_oid(1), {0x02, 0x01, 0x05}}, {test_oid(3), {0x05}}},
         -1,
         -1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        g_snmp_counters = SnmpCounters{};
        Response r;
        SnmpRequest req;
        bool answered = exchange(message(SNMP_PDU_SET, "wombat", c.asked), &r, &req);
        EXPECT_EQ(answered, c.status >= 0);
        EXPECT_EQ(req.pending_action, 4);
        EXPECT_EQ(g_objects[0].value.integer, 7);
        EXPECT_EQ(g_objects[1].value.integer, 9);
        EXPECT_EQ(g_snmp_counters.in_total_set_vars, 0u);
        if (!answered) continue;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.index, c.index);
        ASSERT_EQ(r.varbinds.size(), c.asked.size());  // the request's list, values as sent
        for (size_t i = 0; i < c.asked.size(); ++i)
            EXPECT_EQ(r.varbinds[i].value, c.asked[i].value) << i;
    }

    // All pass: all are stored, answered with their values, with the restart
    // (run as snmp_parse_message runs it, without carrying the restart out).
    Bytes all = message(SNMP_PDU_SET, "wombat",
                        {{test_oid(1), {0x02, 0x01, 0x05}},
                         {test_oid(5), restart},
                         {test_oid(3), {0x02, 0x01, 0x08}}});
    SnmpRequest req;
    req.datagram.data = all.data() + 13;  // past the version and the community
    req.datagram.length = static_cast<int32_t>(all.size() - 13);
    ASSERT_EQ(snmp_process_pdu(&req), 1);
    req.pdu_type = SNMP_PDU_RESPONSE;
    ASSERT_EQ(snmp_build_message(&req), 1);
    Response r;
    ASSERT_TRUE(decode_response(req.message, req.message_length, &r));
    EXPECT_EQ(r.status, SNMP_NO_ERROR);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(g_objects[0].value.integer, 5);
    EXPECT_EQ(g_objects[1].value.integer, 8);
    ASSERT_EQ(r.varbinds.size(), 3u);
    EXPECT_EQ(r.varbinds[2].value, (Bytes{0x02, 0x01, 0x08}));
    EXPECT_EQ(req.pending_action, 2);
    EXPECT_EQ(g_snmp_counters.in_total_set_vars, 3u);

    // What only storing shows is answered as such, its object named, and
    // the restart asked before it is dropped.
    g_objects[1].fails_when_stored = true;
    Response f;
    SnmpRequest failing;
    ASSERT_TRUE(exchange(message(SNMP_PDU_SET, "wombat",
                                 {{test_oid(5), restart}, {test_oid(3), {0x02, 0x01, 0x01}}}),
                         &f, &failing));
    EXPECT_EQ(f.status, SNMP_GEN_ERR);
    EXPECT_EQ(f.index, 2);
    EXPECT_EQ(failing.pending_action, 4);
}

TEST_F(SnmpAgent, TheCommunitySuffixAddressesAPrinterInEveryCall) {
    struct Case {
        const char* community;
        int index;
    } cases[] = {{"wombat", 0}, {"wombat2", 1}, {"tarnvisk.8", 7}, {"wombat._5", 4}};
    for (const auto& c : cases) {
        g_indexes.clear();
        Response r;
        ASSERT_TRUE(exchange(
            message(SNMP_PDU_GET, c.community, {{test_oid(1), NUL}, {test_oid(3), NUL}}), &r));
        ASSERT_TRUE(exchange(message(SNMP_PDU_SET, c.community, {{test_oid(3), {2, 1, 1}}}), &r));
        EXPECT_EQ(r.community, c.community);
        // The Set's object is asked twice: checked, then stored.
        EXPECT_EQ(g_indexes, std::vector<int>(4, c.index)) << c.community;
    }
}

TEST_F(SnmpAgent, DroppedMessagesCountWhereTheyFailed) {
    struct Case {
        const char* name;
        Bytes datagram;
        uint32_t SnmpCounters::*counter;
    } cases[] = {
        {"version 1", message(SNMP_PDU_GET, "wombat", {{test_oid(1), NUL}}, 1),
         &SnmpCounters::in_bad_versions},
        {"unknown community", message(SNMP_PDU_GET, "public", {{test_oid(1), NUL}}),
         &SnmpCounters::in_bad_community_names},
        {"community of 17 characters",
         message(SNMP_PDU_GET, "wombatwombatwomba", {{test_oid(1), NUL}}),
         &SnmpCounters::in_asn_parse_errs},
        {"not a sequence", {0x02, 0x01, 0x00}, &SnmpCounters::in_asn_parse_errs},
        {"GetResponse as a request", message(SNMP_PDU_RESPONSE, "wombat", {{test_oid(1), NUL}}),
         &SnmpCounters::in_asn_parse_errs},
        {"a varbind past a failing one that does not decode",
         message(SNMP_PDU_GET, "wombat", {{test_oid(2), NUL}, {test_oid(1), {0x05}}}),
         &SnmpCounters::in_asn_parse_errs},
        {"outer length one short",
         [] {
             Bytes m = message(SNMP_PDU_GET, "wombat", {{test_oid(1), NUL}});
             m.push_back(0);
             return m;
         }(),
         &SnmpCounters::in_asn_parse_errs},
    };
    for (const auto& c : cases) {
        g_snmp_counters = SnmpCounters{};
        Response r;
        EXPECT_FALSE(exchange(c.datagram, &r)) << c.name;
        EXPECT_EQ(g_snmp_counters.*c.counter, 1u) << c.name;
        EXPECT_EQ(g_snmp_counters.in_pkts, 1u) << c.name;
        uint32_t total = 0;
        for (auto m : {&SnmpCounters::in_bad_versions, &SnmpCounters::in_bad_community_names,
                       &SnmpCounters::in_asn_parse_errs})
            total += g_snmp_counters.*m;
        EXPECT_EQ(total, 1u) << c.name;
    }
}

TEST_F(SnmpAgent, PendingActionStaysWithTheExchangeThatSetIt) {
    SnmpRequest first, second;
    Bytes a = message(SNMP_PDU_SET, "wombat", {{test_oid(5), {0x02, 0x01, 0x01}}});
    Bytes b = message(SNMP_PDU_GET, "wombat", {{test_oid(1), NUL}});
    for (auto [req, bytes] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
        // Past the version and the community, as snmp_parse_message leaves it.
        req->datagram.data = bytes->data() + 13;
        req->datagram.length = static_cast<int32_t>(bytes->size() - 13);
        ASSERT_EQ(snmp_process_pdu(req), 1);
    }
    EXPECT_EQ(first.pending_action, 2);
    EXPECT_EQ(second.pending_action, 4);
}

TEST_F(SnmpAgent, PrinterChannelReachesOnlyThePrinterSideWithPanelAccess) {
    g_objects.push_back({printer_side_oid(1), int_value(3), false, 4});
    Bytes outside = message(SNMP_PDU_GET, "wombat", {{test_oid(1), NUL}});
    Bytes inside = message(SNMP_PDU_GET, "wombat", {{printer_side_oid(1), NUL}});
    struct Case {
        Bytes* datagram;
        uint8_t panel;
        int status;
        size_t asked;
    } cases[] = {{&outside, 1, SNMP_NO_SUCH_NAME, 0},
                 {&inside, 0, SNMP_NO_SUCH_NAME, 0},
                 {&inside, 1, SNMP_NO_ERROR, 1}};
    for (const auto& c : cases) {
        g_indexes.clear();
        g_params.pp[0].panel = c.panel;
        SnmpRequest req;
        req.origin = SNMP_ORIGIN_PRINTER;
        req.datagram.data = c.datagram->data() + 13;
        req.datagram.length = static_cast<int32_t>(c.datagram->size() - 13);
        ASSERT_EQ(snmp_process_pdu(&req), 1);
        EXPECT_EQ(req.error_status, c.status);
        EXPECT_EQ(g_indexes.size(), c.asked);
    }
    EXPECT_EQ(g_snmp_counters.in_get_requests, 0u);  // a printer's requests are not counted
}

// --- Printer traps ------------------------------------------------------------------------

int g_status_word = 0;
int trap_get(SnmpOid* o, SnmpValue* v, int) {
    // 1.3.6.1.4.1.4871.2.2.2.1.2.<port + 1>: port 1 answers, the others fail.
    if (o->length != 13 || o->content[12] != 1) return SNMP_GEN_ERR;
    *v = int_value(g_status_word);
    return SNMP_NO_ERROR;
}
constexpr SnmpMib TRAP_MIB = {trap_get, test_getnext, test_set};

// The communities of the traps that reached port 162 within a short wait,
// with the status each carried.
std::vector<std::pair<std::string, int32_t>> received(int fd) {
    std::vector<std::pair<std::string, int32_t>> out;
    uint8_t buf[1500];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const uint8_t* p = buf;
        const uint8_t* end = buf + n;
        uint32_t len;
        int h = ber_decode_header(p, end, 0x30, &len);
        p += h + 3;  // version
        uint8_t text[17];
        int size = sizeof text;
        p += ber_decode_octets(p, end, text, &size);
        std::string community(reinterpret_cast<char*>(text), static_cast<size_t>(size));
        // the status is the last integer of the message
        int32_t status = -1;
        if (n >= 3 && buf[n - 3] == 0x02 && buf[n - 2] == 1) status = buf[n - 1];
        if (n >= 4 && buf[n - 4] == 0x02 && buf[n - 3] == 2) status = get_be16(buf + n - 2);
        out.emplace_back(community, status);
    }
    return out;
}

TEST(SnmpTraps, PrinterTrapIsMaskedPerDestinationAndMovesOnlyItsPortsWord) {
    RUN_IN_OWN_NAMESPACE([] {
        int rx = netns_test::udp_receiver(SNMP_TRAP_PORT);
        ASSERT_GE(rx, 0);

        Connection agent;
        ASSERT_TRUE(conn_socket(&agent, AF_INET, SOCK_DGRAM, 0));
        SnmpRequest req;
        req.conn = &agent;
        snmp_use_mib(&TRAP_MIB);
        g_params.nf_trap_ip1.name = "127.0.0.1";
        g_params.nf_trap_ip2.name = "127.0.0.2";
        g_params.nf_trap_com1 = "one";
        g_params.nf_trap_com2 = "two";
        g_params.nf_trap_pr1 = g_params.nf_trap_pr2 = 1;
        g_params.nf_trap_aut1 = 1;
        g_params.nf[0].trap_mask1 = 0x0010;
        g_params.nf[0].trap_mask2 = 0x0002;
        g_snmp_last_trapped[0] = 0x0002;
        g_port_state[0].last_status = 0x0012;
        g_status_word = 0x0012;

        // Changed bits 0x0010: destination 1 gets its masked status,
        // destination 2 (mask 0x0002, unchanged) nothing.
        snmp_send_trap(&req, (0 << 8) | SNMP_TRAP_PRINTER);
        auto got = received(rx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (std::pair<std::string, int32_t>{"one", 0x0010}));
        EXPECT_EQ(g_snmp_last_trapped[0], 0x0012);

        // A status that cannot be read stops both destinations.
        g_params.nf[1].trap_mask1 = g_params.nf[1].trap_mask2 = 0xFFFF;
        g_snmp_last_trapped[1] = 0x0001;
        g_port_state[1].last_status = 0x0100;
        snmp_send_trap(&req, (1 << 8) | SNMP_TRAP_PRINTER);
        EXPECT_TRUE(received(rx).empty());
        EXPECT_EQ(g_snmp_last_trapped[1], 0x0001);

        // Generic traps go out but leave every port's word alone, and an
        // agent without a socket moves nothing.
        g_port_state[0].last_status = 0x0040;
        snmp_send_trap(&req, SNMP_TRAP_AUTH_FAILURE);
        EXPECT_EQ(received(rx).size(), 1u);  // nf_trap_aut2 is off
        EXPECT_EQ(g_snmp_last_trapped[0], 0x0012);
        SnmpRequest no_socket;
        g_status_word = 0x0000;
        snmp_send_trap(&no_socket, (0 << 8) | SNMP_TRAP_PRINTER);
        EXPECT_TRUE(received(rx).empty());
        EXPECT_EQ(g_snmp_last_trapped[0], 0x0012);
        conn_destroy(&agent);
        close(rx);
    });
}

}  // namespace
