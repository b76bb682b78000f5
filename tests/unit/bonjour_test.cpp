// The Bonjour responder and its mDNS codec: the records it writes and how
// they are split and compressed, the questions and known answers it reads,
// hostile datagrams, names and renames, conflicts, and the status block.
#include "net/bonjour.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/product.h"
#include "port_test_port.h"

namespace {

const uint32_t OWN = inet_addr("198.51.100.2");
const uint32_t PEER = inet_addr("198.51.100.1");

// A DNS message put together by hand.
struct Msg {
    std::vector<uint8_t> b = std::vector<uint8_t>(12, 0);
    explicit Msg(uint16_t flags = 0) { put_be16(b.data() + 2, flags); }
    void u16(uint16_t v) { append_be16(b, v); }
    void count(int section) {
        uint8_t* at = b.data() + 4 + 2 * section;
        put_be16(at, static_cast<uint16_t>(get_be16(at) + 1));
    }
    void name(const std::vector<std::string>& labels) {
        for (const auto& l : labels) {
            b.push_back(static_cast<uint8_t>(l.size()));
            b.insert(b.end(), l.begin(), l.end());
        }
        b.push_back(0);
    }
    void question(const std::vector<std::string>& labels, uint16_t type) {
        name(labels);
        u16(type);
        u16(1);
        count(MDNS_QUESTION);
    }
    void record(int section, const std::vector<std::string>& labels, uint16_t type, uint32_t ttl,
                const std::vector<uint8_t>& rdata) {
        name(labels);
        u16(type);
        u16(1);
        append_be32(b, ttl);
        u16(static_cast<uint16_t>(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
        count(section);
    }
};

std::vector<uint8_t> wire_name(const std::vector<std::string>& labels) {
    Msg m;
    m.b.clear();
    m.name(labels);
    return m.b;
}

std::vector<uint8_t> srv_data(uint16_t port, const std::vector<std::string>& target) {
    std::vector<uint8_t> d = {
        0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    auto n = wire_name(target);
    d.insert(d.end(), n.begin(), n.end());
    return d;
}

// One record of a built message, read back.
struct ReadRecord {
    std::string name;  // dotted
    int type;
    int cls;
    uint32_t ttl;
    std::vector<uint8_t> rdata;
    int rdata_at;
};

std::string dotted(const uint8_t* n) {
    std::string s;
    while (*n) {
        if (!s.empty()) s += '.';
        s.append(reinterpret_cast<const char*>(n + 1), *n);
        n += 1 + *n;
    }
    return s;
}

class Bonjour : public PortFixture {
  protected:
    std::vector<std::unique_ptr<TestPort>> printers;
    BonjourResponder r{};
    ProductRecord saved_product{};

    void SetUp() override {
        PortFixture::SetUp();
        saved_product = g_product;
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-HOST");
        g_product.printer_ports = 1;
        g_params.ip_addr = OWN;
        g_params.ip_mask = inet_addr("255.255.255.0");
        g_params.sys_descr = "";
        g_params.bonjour = 1;
        for (auto& pp : g_params.pp) pp.rdzv_name = "";
        bonjour_services_init();
        bonjour_reset(&r, 1);
    }
    void TearDown() override {
        conn_free(r.socket);
        g_bonjour = nullptr;
        g_product = saved_product;
        bonjour_services_init();
        PortFixture::TearDown();
    }
    // A printer on port k (ports counts the board's printer ports).
    TestPort* attach(int k, const char* model, const char* cmd = "PJL,PCL",
                     int type = PORT_TYPE_USB) {
        printers.push_back(std::make_unique<TestPort>(k, k, type));
        TestPort* p = printers.back().get();
        snprintf(p->mfg, sizeof p->mfg, "%s", "Acme");
        snprintf(p->mdl, sizeof p->mdl, "%s", model);
        snprintf(p->cmd, sizeof p->cmd, "%s", cmd);
        g_port_physical[k] = g_port_top[k] = p;
        return p;
    }
    void names() { bonjour_make_names(&r, MDNS_ALL_PORTS); }
    int input(const Msg& m, uint32_t source = PEER, uint16_t port = MDNS_PORT) {
        return bonjour_input(&r, m.b.data(), static_cast<int>(m.b.size()), source, port);
    }
    int legacy_answer(const Msg& m) {
        return bonjour_build_legacy(&r, m.b.data(), static_cast<int>(m.b.size()));
    }
    // Every record of message i, read back; fails the test unless the
    // records end exactly at the message's end and match its counts.
    std::vector<ReadRecord> read_back(int i) {
        const MdnsMessage& m = r.msgs[i];
        std::vector<uint8_t> full(12, 0);
        full.insert(full.end(), g_mdns_body + m.start, g_mdns_body + m.start + m.length);
        int len = static_cast<int>(full.size()), pos = 12;
        std::vector<ReadRecord> out;
        for (int section = 0; section < 4; ++section) {
            for (int n = 0; n < m.count[section]; ++n) {
                uint8_t name[256];
                EXPECT_TRUE(mdns_read_name(full.data(), len, &pos, name)) << "message " << i;
                ReadRecord rec{dotted(name), 0, 0, 0, {}, 0};
                if (pos + 4 > len) {
                    ADD_FAILURE() << "record past the end";
                    return out;
                }
                rec.type = get_be16(full.data() + pos);
                rec.cls = get_be16(full.data() + pos + 2);
                pos += 4;
                if (section > 0) {
                    rec.ttl = get_be32(full.data() + pos);
                    int rdlength = get_be16(full.data() + pos + 4);
                    pos += 6;
                    rec.rdata_at = pos;
                    rec.rdata.assign(full.begin() + pos, full.begin() + pos + rdlength);
                    pos += rdlength;
                }
                out.push_back(rec);
            }
        }
        EXPECT_EQ(pos, len) << "message " << i;
        return out;
    }
    std::vector<ReadRecord> read_all() {
        std::vector<ReadRecord> all;
        for (int i = 0; i < r.msg_count; ++i) {
            auto part = read_back(i);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    void mark_all(uint8_t bits) {
        for (int s = 0; s < MDNS_SERVICES; ++s)
            for (int p = 0; p < PORT_MAX; ++p)
                if (bonjour_service_active(s, p)) bonjour_service_mark(s, bits, p, 1);
    }
};

// --- Hostile names ------------------------------------------------------------------

struct NameCase {
    const char* what;
    std::vector<uint8_t> bytes;  // the message after its header; the name starts at 12 + start
    int start;
    bool ok;
    const char* name;
};

TEST(MdnsReadName, FollowsOnlyBackwardPointersAndNeverPassesTheEnd) {
    const NameCase cases[] = {
        {"plain name", {3, 'f', 'o', 'o', 5, 'l', 'o', 'c', 'a', 'l', 0}, 0, true, "foo.local"},
        {"pointer back", {5, 'l', 'o', 'c', 'a', 'l', 0, 1, 'a', 0xC0, 12}, 7, true, "a.local"},
        {"pointer to itself", {0xC0, 12}, 0, false, nullptr},
        {"pointer loop", {1, 'a', 0xC0, 12}, 0, false, nullptr},
        {"two-step loop", {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}, 4, false, nullptr},
        {"forward pointer", {0xC0, 14, 1, 'a', 0}, 0, false, nullptr},
        {"pointer past the end", {0xC0, 200}, 0, false, nullptr},
        {"half a pointer", {1, 'a', 0xC0}, 0, false, nullptr},
        {"label past the end", {9, 'a', 'b'}, 0, false, nullptr},
        {"no terminator", {1, 'a'}, 0, false, nullptr},
        {"length byte 0x40", {0x40, 'a', 0}, 0, false, nullptr},
        {"length byte 0x80", {0x80, 'a', 0}, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> m(12, 0);
        m.insert(m.end(), c.bytes.begin(), c.bytes.end());
        int pos = 12 + c.start;
        uint8_t out[256];
        EXPECT_EQ(mdns_read_name(m.data(), static_cast<int>(m.size()), &pos, out), c.ok ? 1 : 0)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(dotted(out), c.name) << c.what;
        }
    }
    // A name of more than 255 bytes.
    std::vector<uint8_t> m(12, 0);
    for (int i = 0; i < 5; ++i) {
        m.push_back(63);
        m.insert(m.end(), 63, 'x');
    }
    m.push_back(0);
    int pos = 12;
    uint8_t out[256];
    EXPECT_EQ(mdns_read_name(m.data(), static_cast<int>(m.size()), &pos, out), 0);
}

TEST_F(Bonjour, MalformedDatagramsChangeNothing) {
    attach(0, "Laser 9");
    names();
    Msg loop;
    loop.question({"_ipp", "_tcp", "local"}, MDNS_TYPE_PTR);
    loop.b.insert(loop.b.end(), {0xC0, 33, 0, 33, 0, 1});  // the second question points at itself
    loop.count(MDNS_QUESTION);
    Msg truncated;
    truncated.record(MDNS_ANSWER, {"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_SRV, 60,
                     srv_data(9999, {"other", "local"}));
    truncated.b.resize(truncated.b.size() - 5);
    Msg rdlength;
    rdlength.record(MDNS_ANSWER, {"PS-HOST", "local"}, MDNS_TYPE_A, 60, {1, 2, 3, 4});
    rdlength.b[rdlength.b.size() - 5] = 200;  // rdlength far beyond the datagram
    Msg overlong;  // the SRV target runs past its record into the next bytes
    auto srv = srv_data(9999, {"other", "local"});
    overlong.record(MDNS_ANSWER, {"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_SRV, 60,
                    std::vector<uint8_t>(srv.begin(), srv.begin() + 8));
    overlong.b.insert(overlong.b.end(), srv.begin() + 8, srv.end());
    Msg many;
    for (int i = 0; i < 101; ++i) many.question({"PS-HOST", "local"}, MDNS_TYPE_A);
    Msg short_header;
    short_header.b.resize(11);
    for (const Msg* m : {&truncated, &rdlength, &overlong}) {
        input(*m);
        EXPECT_EQ(r.state, 0);  // no conflict was taken from the broken record
        EXPECT_STREQ(r.host, "PS-HOST");
    }
    EXPECT_EQ(input(many), 0);
    Msg status(0x1000);  // opcode 2, STATUS: not multicast DNS, ignored
    status.question({"PS-HOST", "local"}, MDNS_TYPE_A);
    EXPECT_EQ(input(status, PEER, 40000), 0);
    EXPECT_EQ(input(short_header), 0);
    EXPECT_EQ(g_bonjour_services[4].pending[0], 0);
    // The loop stops reading at the second question; the first one counts.
    input(loop);
    EXPECT_EQ(g_bonjour_services[2].pending[0], MDNS_PTR | MDNS_BROWSE);
}

// --- Questions and answers ------------------------------------------------------------

TEST_F(Bonjour, BrowseQuestionsMarkEveryPortWithRotatingDelays) {
    g_product.printer_ports = 2;
    attach(0, "Laser 9");
    attach(1, "Laser 10");
    names();
    std::vector<Tick> delays;
    for (int i = 0; i < 6; ++i) {
        r.response_time = 0;
        Msg q;
        q.question({"_ipp", "_tcp", "local"}, MDNS_TYPE_PTR);
        EXPECT_NE(input(q) & BONJOUR_IN_ANSWER, 0);
        delays.push_back(r.response_time - kernel_fixture::g_now);
        EXPECT_EQ(g_bonjour_services[2].pending[0], MDNS_PTR | MDNS_BROWSE);
        EXPECT_EQ(g_bonjour_services[2].pending[1], MDNS_PTR | MDNS_BROWSE);
    }
    for (size_t i = 0; i < delays.size(); ++i) {
        EXPECT_TRUE(delays[i] == 3 || delays[i] == 6 || delays[i] == 9 || delays[i] == 12);
        if (i > 0) {
            EXPECT_EQ(delays[i], delays[i - 1] % 12 + 3);
        }
    }
    // The PTR answers wait for their time; then one delayed answer holds both.
    EXPECT_EQ(bonjour_due_kind(&r, kernel_fixture::g_now), 0);
    EXPECT_EQ(bonjour_due_kind(&r, r.response_time), MDNS_KIND_DELAYED);
    ASSERT_GT(bonjour_build_message(&r, MDNS_KIND_DELAYED), 0);
    int ptrs = 0, srvs = 0, as = 0;
    for (const auto& rec : read_all()) {
        ptrs += rec.type == MDNS_TYPE_PTR;
        srvs += rec.type == MDNS_TYPE_SRV;
        as += rec.type == MDNS_TYPE_A;
    }
    EXPECT_EQ(ptrs, 2);
    EXPECT_EQ(srvs, 2);  // as additional records
    EXPECT_EQ(as, 1);
    EXPECT_EQ(g_bonjour_services[2].pending[0], 0);
}

TEST_F(Bonjour, KnownAnswersWithMoreThanHalfTheirLifetimeSuppress) {
    attach(0, "Laser 9");
    names();
    struct {
        uint32_t ttl;
        bool suppressed;
    } cases[] = {{3601, true}, {7200, true}, {3600, false}, {0, false}};
    for (const auto& c : cases) {
        Msg q;
        q.question({"_printer", "_tcp", "local"}, MDNS_TYPE_PTR);
        q.record(MDNS_ANSWER, {"_printer", "_tcp", "local"}, MDNS_TYPE_PTR, c.ttl,
                 wire_name({"Laser 9@PS-HOST", "_printer", "_tcp", "local"}));
        bonjour_services_init();
        input(q);
        EXPECT_EQ((g_bonjour_services[0].pending[0] & MDNS_PTR) == 0, c.suppressed) << c.ttl;
    }
}

TEST_F(Bonjour, TheTypeEnumerationNamesEachAnnouncedTypeOnceAndHonoursKnownTypes) {
    g_product.printer_ports = 2;
    attach(1, "Laser 9");  // port 0 has no printer: "_http" there, the rest on port 1
    names();
    const std::vector<std::string> types = {"_services", "_dns-sd", "_udp", "local"};
    for (uint16_t qtype : {MDNS_TYPE_PTR, MDNS_TYPE_ANY}) {
        SCOPED_TRACE(qtype);
        bonjour_services_init();
        r.response_time = 0;
        Msg q;
        q.question({"_Services", "_DNS-SD", "_udp", "local"}, qtype);  // any case
        // A known answer the querier holds long enough leaves its type out.
        q.record(MDNS_ANSWER, types, MDNS_TYPE_PTR, 4000, wire_name({"_printer", "_tcp", "local"}));
        q.record(MDNS_ANSWER, types, MDNS_TYPE_PTR, 3000, wire_name({"_ipp", "_tcp", "local"}));
        input(q);
        // A shared answer: it waits as browse answers do.
        EXPECT_EQ(bonjour_due_kind(&r, kernel_fixture::g_now), 0);
        ASSERT_EQ(bonjour_due_kind(&r, r.response_time), MDNS_KIND_DELAYED);
        ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_DELAYED), 1);
        std::vector<std::string> named;
        for (const auto& rec : read_all()) {
            EXPECT_EQ(rec.name, "_services._dns-sd._udp.local");
            EXPECT_EQ(rec.type, MDNS_TYPE_PTR);
            EXPECT_EQ(rec.cls, 1);  // shared: no cache-flush bit
            EXPECT_EQ(rec.ttl, MDNS_TTL_PTR);
            std::vector<uint8_t> msg(12, 0);
            msg.insert(msg.end(), g_mdns_body, g_mdns_body + r.msgs[0].length);
            int at = rec.rdata_at;
            uint8_t name[256];
            ASSERT_TRUE(mdns_read_name(msg.data(), static_cast<int>(msg.size()), &at, name));
            named.push_back(dotted(name));
        }
        EXPECT_EQ(named, std::vector<std::string>({"_pdl-datastream._tcp.local", "_ipp._tcp.local",
                                                   "_ipps._tcp.local", "_http._tcp.local"}));
        EXPECT_EQ(bonjour_due_kind(&r, r.response_time), 0);  // all went out
    }
    // Other questions under the name, and other names, ask for nothing.
    bonjour_services_init();
    Msg other;
    other.question(types, MDNS_TYPE_TXT);
    other.question({"_services", "_dns-sd", "_tcp", "local"}, MDNS_TYPE_PTR);
    input(other);
    EXPECT_EQ(bonjour_due_kind(&r, kernel_fixture::g_now + 100), 0);
}

TEST_F(Bonjour, LegacyAnswersCarryTtlsOfTenSecondsAtMost) {
    attach(0, "Laser 9");
    names();
    Msg q;
    q.question({"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_ANY);
    q.question({"_services", "_dns-sd", "_udp", "local"}, MDNS_TYPE_PTR);
    ASSERT_NE(input(q, PEER, 40000) & BONJOUR_IN_LEGACY, 0);
    ASSERT_EQ(legacy_answer(q), 1);
    auto recs = read_all();
    const int questions = r.msgs[0].count[MDNS_QUESTION];
    EXPECT_EQ(questions, 2);  // the query's own
    // The instance's SRV, TXT and A, and each of the five types once.
    EXPECT_EQ(recs.size() - static_cast<size_t>(questions), 3u + 5u);
    for (size_t i = static_cast<size_t>(questions); i < recs.size(); ++i)
        EXPECT_EQ(recs[i].ttl, MDNS_TTL_LEGACY) << recs[i].name << " " << recs[i].type;
    // The multicast answer that the query also causes keeps the full TTLs.
    ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_DELAYED), 1);
    for (const auto& rec : read_all())
        EXPECT_EQ(rec.ttl, rec.type == MDNS_TYPE_PTR ? MDNS_TTL_PTR : MDNS_TTL_OTHER) << rec.name;
}

// A plain DNS client asks twice at once while a multicast query's browse
// answer waits: each unicast answer repeats exactly its own query's question
// section and answers only that, and building it leaves the marks of the
// multicast answers as they were.
TEST_F(Bonjour, LegacyAnswersHoldOnlyTheirOwnQueryAndLeaveMulticastAnswersWaiting) {
    attach(0, "Laser 9");
    names();
    Msg multicast;
    multicast.question({"_printer", "_tcp", "local"}, MDNS_TYPE_PTR);
    input(multicast);
    ASSERT_NE(r.response_time, 0);
    for (const char* service : {"_ipps", "_ipp"}) {
        SCOPED_TRACE(service);
        Msg q(0x0100);  // recursion desired, as dig asks
        q.question({service, "_tcp", "LOCAL"}, MDNS_TYPE_PTR);
        EXPECT_EQ(input(q, PEER, 40000) & BONJOUR_IN_LEGACY, BONJOUR_IN_LEGACY);
        MdnsMarks before;
        bonjour_marks_save(&r, &before);
        ASSERT_EQ(legacy_answer(q), 1);
        const MdnsMessage& m = r.msgs[0];
        ASSERT_EQ(m.count[MDNS_QUESTION], 1);
        // The question section as it was asked, byte for byte.
        std::vector<uint8_t> asked(q.b.begin() + 12, q.b.end());
        std::vector<uint8_t> echoed(g_mdns_body + m.start, g_mdns_body + m.start + asked.size());
        EXPECT_EQ(echoed, asked);
        auto recs = read_all();
        ASSERT_GE(recs.size(), 2u);
        for (size_t i = 1; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].name.find("_printer"), std::string::npos) << recs[i].name;
            if (recs[i].type == MDNS_TYPE_PTR) {
                EXPECT_EQ(recs[i].name, std::string(service) + "._tcp.local");
            }
        }
        EXPECT_EQ(recs[1].type, MDNS_TYPE_PTR);
        MdnsMarks after;
        bonjour_marks_save(&r, &after);
        EXPECT_EQ(after.response_time, before.response_time);
        for (int s = 0; s < MDNS_SERVICES; ++s) {
            EXPECT_EQ(memcmp(after.rows[s].pending, before.rows[s].pending, PORT_MAX), 0) << s;
            EXPECT_EQ(memcmp(after.rows[s].additional, before.rows[s].additional, PORT_MAX), 0);
            EXPECT_EQ(after.rows[s].type_pending, before.rows[s].type_pending) << s;
        }
    }
    // A query for nothing of the device's gets no answer.
    Msg other;
    other.question({"_scanner", "_tcp", "local"}, MDNS_TYPE_PTR);
    EXPECT_EQ(legacy_answer(other), 0);
    // The multicast answer that waited goes out as it would have.
    ASSERT_EQ(bonjour_due_kind(&r, r.response_time), MDNS_KIND_DELAYED);
    ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_DELAYED), 1);
    bool printer = false;
    for (const auto& rec : read_all()) printer = printer || rec.name == "_printer._tcp.local";
    EXPECT_TRUE(printer);
}

TEST_F(Bonjour, HostQuestionsOfAnyTypeGetTheARecord) {
    attach(0, "Laser 9");
    names();
    for (uint16_t type : {MDNS_TYPE_AAAA, MDNS_TYPE_A, MDNS_TYPE_ANY}) {
        bonjour_services_init();
        Msg q;
        q.question({"ps-host", "LOCAL"}, type);
        input(q);
        ASSERT_EQ(bonjour_due_kind(&r, kernel_fixture::g_now), MDNS_KIND_DELAYED) << type;
        ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_DELAYED), 1);
        auto recs = read_all();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, "PS-HOST.local");
        EXPECT_EQ(recs[0].type, MDNS_TYPE_A);
        EXPECT_EQ(recs[0].cls, 0x8001);
        EXPECT_EQ(recs[0].rdata, std::vector<uint8_t>({198, 51, 100, 2}));
    }
}

TEST_F(Bonjour, TruncatedQueriesDeferAndLegacyQueriesGetTheirOwnAnswer) {
    attach(0, "Laser 9");
    names();
    Msg tc(0x0200);
    tc.question({"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_SRV);
    EXPECT_EQ(input(tc), BONJOUR_IN_READ);
    Msg legacy;
    legacy.question({"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_SRV);
    EXPECT_EQ(input(legacy, PEER, 40000), BONJOUR_IN_READ | BONJOUR_IN_LEGACY | BONJOUR_IN_ANSWER);
    ASSERT_EQ(legacy_answer(legacy), 1);
    auto recs = read_all();
    EXPECT_EQ(r.msgs[0].count[MDNS_QUESTION], 1);
    EXPECT_EQ(recs[0].name, "Laser 9@PS-HOST._ipp._tcp.local");
    EXPECT_EQ(recs[1].type, MDNS_TYPE_SRV);
    EXPECT_EQ(recs[1].cls, 1);  // no cache-flush bit towards a legacy querier
    // The truncated multicast query's answer still waits for the rest.
    EXPECT_EQ(g_bonjour_services[2].pending[0], MDNS_SRV);
}

// Binds the UDP socket fd to 127.0.0.1 and a port the kernel chose; that
// port, or -1.
int legacy_bind_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// The next datagram on fd within two seconds (empty when none came) and the
// port it came from.
std::vector<uint8_t> legacy_receive(int fd, int* from_port) {
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> buf(9000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = poll(&p, 1, 2000) == 1 ? recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                                  reinterpret_cast<sockaddr*>(&from), &len)
                                       : -1;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    *from_port = ntohs(from.sin_port);
    return buf;
}

TEST_F(Bonjour, LegacyAnswersGoOutThroughTheRespondersOwnSocket) {
    // The kernel hands a unicast datagram for port 5353 to the socket bound
    // there last: a socket of its own for each answer would take the queries
    // that arrive while it is open, and drop them when it closes.  Here the
    // responder's socket is on a loopback port of its own; two legacy
    // queriers ask at once, and each answer must come from that socket while
    // the other query waits in it.
    attach(0, "Laser 9");
    names();
    r.socket = conn_new();
    ASSERT_TRUE(r.socket && conn_socket(r.socket, AF_INET, SOCK_DGRAM, 0));
    const int own_fd = r.socket->sockfd;
    const int own_port = legacy_bind_loopback(own_fd);
    ASSERT_GT(own_port, 0);
    // The second querier sets every header bit a DNS client may set (RD,
    // AD, CD, RA, Z, an RCODE): only RD may come back.
    struct Querier {
        const char* service;
        uint16_t id;
        uint16_t flags;
        int fd = -1;
        int port = 0;
        Msg query{flags};
        ~Querier() {
            if (fd >= 0) close(fd);
        }
    } queriers[] = {{"_ipps", 0x1111, 0x0100}, {"_ipp", 0x2222, 0x01F5}};
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    own.sin_port = htons(static_cast<uint16_t>(own_port));
    for (Querier& q : queriers) {
        q.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        q.port = legacy_bind_loopback(q.fd);
        ASSERT_GT(q.port, 0);
        put_be16(q.query.b.data(), q.id);
        q.query.question({q.service, "_tcp", "local"}, MDNS_TYPE_PTR);
        ASSERT_EQ(sendto(q.fd, q.query.b.data(), q.query.b.size(), 0,
                         reinterpret_cast<sockaddr*>(&own), sizeof own),
                  static_cast<ssize_t>(q.query.b.size()));
    }
    for (Querier& q : queriers) {
        SCOPED_TRACE(q.service);
        int from = 0;
        std::vector<uint8_t> asked = legacy_receive(own_fd, &from);
        ASSERT_EQ(asked, q.query.b);
        ASSERT_EQ(from, q.port);
        BonjourQuery bq{q.id,
                        q.flags,
                        htonl(INADDR_LOOPBACK),
                        static_cast<uint16_t>(q.port),
                        asked.data(),
                        static_cast<int>(asked.size())};
        ASSERT_EQ(bonjour_send(&r, MDNS_KIND_LEGACY, &bq), 1);
        std::vector<uint8_t> answer = legacy_receive(q.fd, &from);
        ASSERT_GE(answer.size(), q.query.b.size());
        EXPECT_EQ(from, own_port);
        EXPECT_EQ(get_be16(answer.data()), q.id);
        // Response, authoritative, RD kept; AD, CD, RA, Z and RCODE zero.
        EXPECT_EQ(get_be16(answer.data() + 2), 0x8500);
        // The question as it was asked, then the answers.
        EXPECT_TRUE(std::equal(q.query.b.begin() + 12, q.query.b.end(), answer.begin() + 12));
        EXPECT_GE(get_be16(answer.data() + 6), 1);
    }
}

TEST_F(Bonjour, OffLinkSendersAreDroppedUnread) {
    attach(0, "Laser 9");
    names();
    Msg q;
    q.question({"PS-HOST", "local"}, MDNS_TYPE_A);
    EXPECT_EQ(input(q, inet_addr("203.0.113.7"), 40000), 0);
    EXPECT_EQ(g_bonjour_services[4].pending[0], 0);
    EXPECT_NE(input(q, inet_addr("169.254.3.4")), 0);
    EXPECT_NE(input(q, inet_addr("198.51.100.77")), 0);
}

// --- Records ------------------------------------------------------------------------------

TEST_F(Bonjour, PdlStringsFollowTheCommandSet) {
    struct {
        const char* cmd;
        const char* pdl;
    } cases[] = {
        {"PJL,PCL", "pdl=raw"},
        {"PJL,PostScript,PDF",
         "pdl=application/postscript,application/vnd.hp-PCL,"
         "application/vnd.hp-PCLXL,application/pdf"},
        {"PostScript",
         "pdl=application/postscript,application/vnd.hp-PCL,application/vnd.hp-PCLXL"},
        {"PCL,PDF", "pdl=application/pdf"},
    };
    TestPort* p = attach(0, "Laser 9");
    names();
    for (const auto& c : cases) {
        snprintf(p->cmd, sizeof p->cmd, "%s", c.cmd);
        uint8_t txt[1024];
        int n = bonjour_txt_record(txt, sizeof txt, 2, 0, &r);
        ASSERT_GT(n, 0);
        std::vector<std::string> strings;
        for (int i = 0; i < n; i += 1 + txt[i])
            strings.emplace_back(reinterpret_cast<char*>(txt + i + 1), txt[i]);
        EXPECT_EQ(strings[2], c.pdl);
        EXPECT_EQ(strings[3], "rp=ipp/lp1");
        EXPECT_EQ(strings.back(), "Binary=T");
    }
    uint8_t txt[8];
    EXPECT_EQ(bonjour_txt_record(txt, sizeof txt, 4, 0, &r), 1);  // "_http": empty TXT
    EXPECT_EQ(txt[0], 0);
}

TEST_F(Bonjour, TxtStringsAndRecordsStayWithinTheirBounds) {
    std::string model(63, 'M');
    attach(0, model.c_str());
    std::string descr(128, 'd');
    g_params.sys_descr = descr.c_str();
    snprintf(g_product.default_name, sizeof g_product.default_name, "%s",
             std::string(127, 'h').c_str());
    bonjour_reset(&r, 1);
    names();
    uint8_t txt[1024];
    int n = bonjour_txt_record(txt, sizeof txt, 0, 0, &r);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i += 1 + txt[i]) ASSERT_LE(i + 1 + txt[i], n);
    // A buffer too small for the whole TXT data is refused, not overrun.
    EXPECT_EQ(bonjour_txt_record(txt, 40, 0, 0, &r), -1);
}

TEST_F(Bonjour, EightPortsSplitIntoBoundedMessagesWithEachNamePartOnce) {
    g_product.printer_ports = 8;
    std::string model(63, 'M');
    std::string descr(128, 'd');
    g_params.sys_descr = descr.c_str();
    for (int k = 0; k < 8; ++k) attach(k, model.c_str(), "PostScript,PDF");
    names();
    mark_all(MDNS_SRV | MDNS_PTR | MDNS_TXT | MDNS_A);
    int count = bonjour_build_message(&r, MDNS_KIND_ANNOUNCE);
    ASSERT_GT(count, 1);
    EXPECT_LE(count, MDNS_MESSAGES);
    const MdnsMessage& last = r.msgs[count - 1];
    EXPECT_LE(last.start + last.length, MDNS_BODY_MAX);
    int records = 0;
    for (int i = 0; i < count; ++i) {
        const MdnsMessage& m = r.msgs[i];
        if (i + 1 < count) {
            EXPECT_GT(m.length, MDNS_SPLIT);
        }
        records += static_cast<int>(read_back(i).size());
        // Each name part is written once per message and pointed to afterwards.
        std::string body(reinterpret_cast<char*>(g_mdns_body + m.start),
                         static_cast<size_t>(m.length));
        for (std::string part : {std::string("\x05local", 6), std::string("\x04_tcp", 5),
                                 std::string("\x07PS-HOST", 8), std::string("\x05_ipps", 6)}) {
            size_t first = body.find(part);
            if (first != std::string::npos) {
                EXPECT_EQ(body.find(part, first + 1), std::string::npos) << i;
            }
        }
    }
    EXPECT_GT(records, 20);
}

TEST_F(Bonjour, ProbesAskForEveryInstanceAndCarryOurRecords) {
    g_product.printer_ports = 2;
    attach(0, "Laser 9");
    names();
    ASSERT_EQ(bonjour_build_service_probe(&r), 1);
    auto recs = read_all();
    // Port 0: five services; port 1 (no printer): none.
    EXPECT_EQ(r.msgs[0].count[MDNS_QUESTION], 5);
    EXPECT_EQ(r.msgs[0].count[MDNS_AUTHORITY], 5);
    EXPECT_EQ(recs[0].type, MDNS_TYPE_ANY);
    EXPECT_EQ(recs[0].name, "Laser 9@PS-HOST_USB1._printer._tcp.local");
    EXPECT_EQ(recs[5].type, MDNS_TYPE_SRV);
    ASSERT_EQ(bonjour_build_host_probe(&r), 1);
    recs = read_all();
    EXPECT_EQ(recs[0].name, "PS-HOST.local");
    EXPECT_EQ(recs[1].type, MDNS_TYPE_A);
}

TEST_F(Bonjour, GoodbyeTakesBackWhatWentOutEvenAfterThePrinterLeft) {
    TestPort* p = attach(0, "Laser 9");
    names();
    ASSERT_EQ(bonjour_build_service_probe(&r), 1);
    EXPECT_EQ(bonjour_build_message(&r, MDNS_KIND_GOODBYE), 0);  // probes hold nothing to take back
    mark_all(MDNS_SRV | MDNS_PTR | MDNS_TXT | MDNS_A);
    ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_ANNOUNCE), 1);
    // The shut-down stops the ports before the goodbye: the printer is gone
    // and the port's name has followed it.
    p->mdl[0] = '\0';
    names();
    EXPECT_STREQ(r.names[0], "PS-HOST");
    ASSERT_EQ(bonjour_build_message(&r, MDNS_KIND_GOODBYE), 1);
    auto recs = read_all();
    ASSERT_EQ(recs.size(), 5u);
    for (const auto& rec : recs) {
        EXPECT_EQ(rec.type, MDNS_TYPE_PTR);
        EXPECT_EQ(rec.ttl, 0u);
        EXPECT_EQ(rec.rdata[0], 15);  // the instance label "Laser 9@PS-HOST"
    }
    EXPECT_STREQ(r.names[0], "PS-HOST");
}

// --- Names -----------------------------------------------------------------------------------

TEST_F(Bonjour, NamesFollowConfigurationPrinterAndPortWithinOneLabel) {
    g_product.printer_ports = 2;
    attach(0, "Laser 9");
    attach(1, "Laser 10", "PCL", PORT_TYPE_EPSON);
    names();
    EXPECT_STREQ(r.names[0], "Laser 9@PS-HOST_USB1");
    EXPECT_STREQ(r.names[1], "Laser 10@PS-HOST_Epson Typ-B");
    // Two ports with the same configured name: "_" and the port name, within 63 bytes.
    std::string office(60, 'o');
    g_params.pp[0].rdzv_name = office.c_str();
    g_params.pp[1].rdzv_name = office.c_str();
    names();
    EXPECT_EQ(std::string(r.names[0]), std::string(55, 'o') + "_USB1");
    EXPECT_EQ(std::string(r.names[1]), std::string(51, 'o') + "_Epson Typ-B");
    // A name that begins with the device name is no configured name.
    g_params.pp[0].rdzv_name = "PS-HOST office";
    names();
    EXPECT_STREQ(r.names[0], "Laser 9@PS-HOST_USB1");
    // Cut on a character boundary: 40 two-byte characters.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
    TestPort* p = attach(0, wide.c_str());
    g_params.pp[0].rdzv_name = "";
    names();
    EXPECT_LE(strlen(r.names[0]), 63u);
    std::string n = r.names[0];
    EXPECT_EQ(n.substr(n.size() - 13), "@PS-HOST_USB1");
    EXPECT_EQ(n.size() % 2, 1u);  // 25 whole characters and the 13-byte suffix
    (void)p;
    // A long device name: the host label and the names stay single labels.
    snprintf(g_product.default_name, sizeof g_product.default_name, "%s",
             std::string(127, 'h').c_str());
    g_params.pp[1].rdzv_name = "";
    bonjour_reset(&r, 1);
    names();
    EXPECT_EQ(strlen(r.host), 63u);
    EXPECT_EQ(strlen(r.names[1]), 63u);
}

struct RenameCase {
    int rename;
    const char* configured;
    const char* after;
};

TEST_F(Bonjour, ConfiguredNamesAreRenamedOnLostConflicts) {
    attach(0, "Laser 9");
    const RenameCase cases[] = {
        {0, "Office", "Office (2)"},
        {2, "Office (2)", "Office (3)"},
        {99, "Office (99)", "Office (2)"},
        {0, nullptr, nullptr},
    };
    std::string long_name(63, 'x');
    for (const auto& c : cases) {
        g_params.pp[0].rdzv_name = c.after ? c.configured : long_name.c_str();
        bonjour_reset(&r, 1);
        bonjour_max_name_suffix(&r);
        EXPECT_EQ(r.rename, c.rename);
        names();
        mark_all(MDNS_PTR);
        ASSERT_GT(bonjour_build_message(&r, MDNS_KIND_DELAYED), 0);
        r.state = 1;
        MdnsConflict lost{0, 0};
        EXPECT_EQ(bonjour_conflict(&r, &lost, MDNS_ANSWER), 1);
        EXPECT_EQ(r.state, 0);
        // The lost name belongs to the winner now: no goodbye for it.
        EXPECT_EQ(bonjour_build_message(&r, MDNS_KIND_GOODBYE), 0);
        if (c.after) {
            EXPECT_STREQ(r.names[0], c.after);
        } else {
            EXPECT_EQ(std::string(r.names[0]), std::string(59, 'x') + " (2)");
        }
    }
}

TEST_F(Bonjour, DefaultNamesStayAndOnlyProbeAgainNowAndThen) {
    attach(0, "Laser 9");
    names();
    r.state = 4;
    MdnsConflict c{0, 1};
    EXPECT_EQ(bonjour_conflict(&r, &c, MDNS_ANSWER), 1);
    EXPECT_STREQ(r.names[0], "Laser 9@PS-HOST");
    EXPECT_EQ(r.rename, 0);
    EXPECT_EQ(r.state, -1);
    r.state = 4;
    kernel_fixture::g_now += 49;
    EXPECT_EQ(bonjour_conflict(&r, &c, MDNS_ANSWER), 0);
    EXPECT_EQ(r.state, 4);
    kernel_fixture::g_now += 1;
    EXPECT_EQ(bonjour_conflict(&r, &c, MDNS_ANSWER), 1);
}

TEST_F(Bonjour, LostHostConflictsTakeNumberedHostNames) {
    attach(0, "Laser 9");
    names();
    r.state = 4;
    // Another host answers for our host name with a higher address: it wins.
    Msg m(0x8400);
    m.record(MDNS_ANSWER, {"PS-HOST", "local"}, MDNS_TYPE_A, 120, {198, 51, 100, 200});
    input(m);
    EXPECT_STREQ(r.host, "PS-HOST-2");
    EXPECT_EQ(r.state, 0);
    r.state = 4;
    m = Msg(0x8400);
    m.record(MDNS_ANSWER, {"PS-HOST-2", "local"}, MDNS_TYPE_A, 120, {198, 51, 100, 201});
    input(m);
    EXPECT_STREQ(r.host, "PS-HOST-3");
    // A lower address loses the tie-break: the name stays.
    r.state = 4;
    m = Msg(0x8400);
    m.record(MDNS_ANSWER, {"PS-HOST-3", "local"}, MDNS_TYPE_A, 120, {198, 51, 100, 1});
    input(m);
    EXPECT_STREQ(r.host, "PS-HOST-3");
    // The SRV targets and adminurl follow the host label; the instance names do not.
    EXPECT_STREQ(r.names[0], "Laser 9@PS-HOST");
    mark_all(MDNS_SRV | MDNS_TXT);
    ASSERT_GT(bonjour_build_message(&r, MDNS_KIND_ANNOUNCE), 0);
    std::string all(reinterpret_cast<char*>(g_mdns_body), static_cast<size_t>(r.msgs[0].length));
    EXPECT_NE(all.find("\x09PS-HOST-3"), std::string::npos);
    EXPECT_NE(all.find("adminurl=http://PS-HOST-3.local."), std::string::npos);
    // A full reset returns to the device name.
    bonjour_reset(&r, 1);
    EXPECT_STREQ(r.host, "PS-HOST");
}

TEST_F(Bonjour, ServiceRecordConflictsFollowTheTieBreak) {
    attach(0, "Laser 9");
    names();
    struct {
        const char* what;
        std::vector<uint8_t> srv;
        int expect;
    } cases[] = {
        {"our own record", srv_data(631, {"PS-HOST", "local"}), 0},
        {"our own record, other case", srv_data(631, {"ps-host", "local"}), 0},
        {"higher port", srv_data(632, {"PS-HOST", "local"}), 1},
        {"lower port", srv_data(630, {"PS-HOST", "local"}), -1},
        {"longer target", srv_data(631, {"PS-HOST-LONG", "local"}), 1},
        {"shorter target", srv_data(631, {"PS", "local"}), -1},
        {"same length, greater", srv_data(631, {"ZS-HOST", "local"}), 1},
        {"same length, smaller", srv_data(631, {"AS-HOST", "local"}), -1},
    };
    for (const auto& c : cases) {
        Msg m(0x8400);
        m.record(MDNS_ANSWER, {"Laser 9@PS-HOST", "_ipp", "_tcp", "local"}, MDNS_TYPE_SRV, 60,
                 c.srv);
        int pos = 12;
        MdnsConflict conflict{-1, -1};
        int rc = bonjour_parse_record(&r, m.b.data(), static_cast<int>(m.b.size()), &pos,
                                      MDNS_ANSWER, &conflict);
        EXPECT_EQ(pos, static_cast<int>(m.b.size())) << c.what;
        EXPECT_EQ(rc, c.expect != 0 ? 1 : 0) << c.what;
        if (c.expect != 0) {
            EXPECT_EQ(conflict.they_win, c.expect > 0) << c.what;
        }
    }
}

TEST_F(Bonjour, ManyConflictsSlowTheProbesDown) {
    attach(0, "Laser 9");
    names();
    MdnsConflict c{1, 1};
    for (int i = 0; i < 14; ++i) bonjour_conflict(&r, &c, MDNS_ANSWER);
    EXPECT_EQ(bonjour_step_gap(&r, kernel_fixture::g_now), BONJOUR_STEP_TICKS);
    bonjour_conflict(&r, &c, MDNS_ANSWER);
    EXPECT_EQ(bonjour_step_gap(&r, kernel_fixture::g_now), BONJOUR_SLOW_STEP_TICKS);
    // Conflicts that go on keep every further round slow, also past the end
    // of the first 10 seconds.
    for (int i = 0; i < 4; ++i) {
        kernel_fixture::g_now += BONJOUR_SLOW_STEP_TICKS;
        bonjour_conflict(&r, &c, MDNS_ANSWER);
        EXPECT_EQ(bonjour_step_gap(&r, kernel_fixture::g_now), BONJOUR_SLOW_STEP_TICKS) << i;
    }
    // 10 s without a conflict: back to the normal pace, and a single conflict
    // then does not slow it down again.
    kernel_fixture::g_now += 1000;
    EXPECT_EQ(bonjour_step_gap(&r, kernel_fixture::g_now), BONJOUR_STEP_TICKS);
    bonjour_conflict(&r, &c, MDNS_ANSWER);
    EXPECT_EQ(bonjour_step_gap(&r, kernel_fixture::g_now), BONJOUR_STEP_TICKS);
}

// --- Status block -------------------------------------------------------------------------

TEST_F(Bonjour, StatusBlockEscapesTheNames) {
    attach(0, "<b>Laser</b> & \"9\"");
    names();
    g_bonjour = &r;
    char buf[2048];
    int n = bonjour_status_block(buf, sizeof buf, 2);
    std::string html(buf, static_cast<size_t>(n));
    EXPECT_NE(html.find("<TR><TD>Bonjour name <TD> \"&lt;b&gt;Laser&lt;/b&gt; &amp; &quot;9&quot;"
                        "@PS-HOST\"\n"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    n = bonjour_status_block(buf, sizeof buf, 3);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "Bonjour\n  Bonjour name             :     <b>Laser</b> & \"9\"@PS-HOST\n\n\n");
    EXPECT_EQ(bonjour_status_block(buf, sizeof buf, 1), 0);
    g_bonjour = nullptr;
    n = bonjour_status_block(buf, sizeof buf, 2);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "<BR>\n<HR> Not active<HR>");
    // A small buffer is never overrun.
    g_bonjour = &r;
    EXPECT_LT(bonjour_status_block(buf, 40, 2), 40);
    g_bonjour = nullptr;
}

}  // namespace
