// The stub resolver: host texts and names, the query's bytes, the reading of
// hostile replies, the cache on the fake tick clock, its status block, and
// whole exchanges with a server on loopback in a namespace of their own.
#include "net/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/raw_frame.h"
#include "core/utils.h"
#include "tests/unit/conn_test_util.h"
#include "tests/unit/dns_cache_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/netns_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kernel_fixture::g_now;

using ipv4_text::addr;

std::string dns_dotted(uint32_t a) {
    return ip_text(a, 0);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes u16(unsigned v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes u32(uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

// A name in labels: wire("a.bc") is 1 'a' 2 'b' 'c' 0.
Bytes wire(const std::string& dotted_name) {
    Bytes out;
    size_t start = 0;
    while (start < dotted_name.size()) {
        size_t dot = dotted_name.find('.', start);
        if (dot == std::string::npos) dot = dotted_name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted_name.begin() + static_cast<long>(start),
                   dotted_name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

Bytes dns_record(const Bytes& owner, unsigned type, uint32_t ttl, const Bytes& rdata,
                 unsigned cls = 1) {
    return owner + u16(type) + u16(cls) + u32(ttl) + u16(static_cast<unsigned>(rdata.size())) +
           rdata;
}
Bytes a_record(const Bytes& owner, const char* address, uint32_t ttl = 60) {
    uint32_t a = addr(address);
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return dns_record(owner, 1, ttl, Bytes(p, p + 4));
}

// The reply to a query: its header with flags and the answer count, its
// question, then the records.
Bytes reply_to(const Bytes& query, unsigned flags, unsigned answers, const Bytes& records) {
    return Bytes(query.begin(), query.begin() + 2) + u16(flags) + u16(1) + u16(answers) + u16(0) +
           u16(0) + Bytes(query.begin() + DNS_HEADER_SIZE, query.end()) + records;
}

Bytes query_for(const char* name, uint16_t id = 0x1234) {
    Bytes q(DNS_QUERY_MAX);
    int n = dns_build_query(q.data(), q.size(), id, name);
    q.resize(static_cast<size_t>(n > 0 ? n : 0));
    return q;
}

const Bytes QNAME_PTR = {0xC0, 0x0C};  // the question's name

TEST(DnsNames, HostTextKinds) {
    struct Case {
        const char* text;
        int kind;
        const char* address;
    } cases[] = {
        {"10.1.2.3", HOST_IPV4, "10.1.2.3"},
        {"010.001.002.003", HOST_IPV4, "10.1.2.3"},  // the padded stored form
        {"0.0.0.0", HOST_IPV4, "0.0.0.0"},
        {"255.255.255.255", HOST_IPV4, "255.255.255.255"},
        {"10.1.2", HOST_MALFORMED, nullptr},
        {"300.1.1.1", HOST_MALFORMED, nullptr},  // once read modulo 256 as 44.1.1.1
        {"1.2.3.4.5", HOST_MALFORMED, nullptr},
        {"1.2.3.4.", HOST_MALFORMED, nullptr},
        {"1..3.4", HOST_MALFORMED, nullptr},
        {"1234", HOST_MALFORMED, nullptr},
        {"3rdfloor.example", HOST_NAME, nullptr},  // a name may begin with a digit
        {"9th-floor.example", HOST_NAME, nullptr},
        {"1.2.3.4x", HOST_NAME, nullptr},
        {"2001:db8::1", HOST_NAME, nullptr},
        {"", HOST_EMPTY, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(host_text_kind(c.text, &a), c.kind) << c.text;
        if (c.address) {
            EXPECT_EQ(dns_dotted(a), c.address) << c.text;
        }
    }
}

TEST(DnsNames, WhatMayBeAsked) {
    const std::string l63(63, 'a'), l64(64, 'a');
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    ASSERT_EQ(n253.size(), 253u);
    struct Case {
        std::string name;
        std::string asked;  // empty: refused
    } cases[] = {
        {"printer.example", "printer.example"},
        {"printer.example.", "printer.example"},  // the trailing dot dropped
        {l63 + ".example", l63 + ".example"},
        {n253, n253},
        {n253 + ".", n253},
        {n253 + "b", ""},  // 254 characters
        {l64 + ".example", ""},
        {"a..b", ""},
        {".a", ""},
        {".", ""},
        {"a..", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[DNS_NAME_MAX + 1];
        int n = dns_name_check(c.name.c_str(), out, sizeof out);
        if (c.asked.empty()) {
            EXPECT_EQ(n, -1) << c.name;
            continue;
        }
        EXPECT_EQ(n, static_cast<int>(c.asked.size())) << c.name;
        EXPECT_EQ(out, c.asked);
    }
}

TEST(DnsQuery, Bytes) {
    Bytes expected = {0xAB, 0xCD, 0x01, 0x00, 0,   1, 0, 0, 0, 0, 0, 0,  // header: RD, 1 question
                      2,    'a',  'b',  1,    'c', 0,                    // "ab.c"
                      0,    1,    0,    1};                              // A, IN
    EXPECT_EQ(query_for("ab.c", 0xABCD), expected);
    std::string longest = std::string(63, 'x') + "." + std::string(63, 'y') + "." +
                          std::string(63, 'z') + "." + std::string(61, 'w');
    Bytes q = query_for(longest.c_str());
    ASSERT_EQ(q.size(), static_cast<size_t>(DNS_QUERY_MAX));
    EXPECT_EQ(Bytes(q.begin() + 12, q.end() - 4), wire(longest));
    uint8_t small[20];
    EXPECT_EQ(dns_build_query(small, sizeof small, 1, "ab.c"), 0);
}

TEST(DnsReadName, HostileNames) {
    auto chain = [](int pointers) {
        // "x" at 0, then pointers each to the one before.
        Bytes m = {1, 'x', 0, 0xC0, 0x00};
        for (int i = 1; i < pointers; ++i) {
            int at = static_cast<int>(m.size()) - 2;
            m.push_back(static_cast<uint8_t>(0xC0 | at >> 8));
            m.push_back(static_cast<uint8_t>(at));
        }
        return m;
    };
    struct Case {
        const char* name;
        Bytes msg;
        int start;
        const char* text;  // null: refused
        int end;
    } cases[] = {
        {"labels", wire("mail.example"), 0, "mail.example", 14},
        {"the root", {0}, 0, "", 1},
        {"a pointer back", wire("example") + Bytes{4, 'm', 'a', 'i', 'l', 0xC0, 0}, 9,
         "mail.example", 16},
        {"a pointer to itself", {0xC0, 0}, 0, nullptr, 0},
        {"a pointer loop", {1, 'a', 0xC0, 4, 0xC0, 0}, 4, nullptr, 0},
        {"a pointer forward", {0xC0, 2, 1, 'a', 0}, 0, nullptr, 0},
        {"label type 64", {0x40, 'a', 0}, 0, nullptr, 0},
        {"label type 128", {0x80, 'a', 0}, 0, nullptr, 0},
        {"label type 191", {0xBF, 'a', 0}, 0, nullptr, 0},
        {"a label past the end", {5, 'a', 'b'}, 0, nullptr, 0},
        {"no end", {1, 'a'}, 0, nullptr, 0},
        {"a pointer cut in half", {1, 'a', 0xC0}, 0, nullptr, 0},
        {"127 pointers", chain(127), static_cast<int>(chain(127).size()) - 2, "x",
         static_cast<int>(chain(127).size())},
        {"128 pointers", chain(128), static_cast<int>(chain(128).size()) - 2, nullptr, 0},
        {"1000 pointers", chain(1000), static_cast<int>(chain(1000).size()) - 2, nullptr, 0},
    };
    for (const Case& c : cases) {
        char out[DNS_NAME_MAX + 1];
        int pos = c.start;
        int n = dns_read_name(c.msg.data(), static_cast<int>(c.msg.size()), &pos, out, sizeof out);
        if (!c.text) {
            EXPECT_EQ(n, -1) << c.name;
            continue;
        }
        EXPECT_EQ(n, static_cast<int>(strlen(c.text))) << c.name;
        EXPECT_STREQ(out, c.text) << c.name;
        EXPECT_EQ(pos, c.end) << c.name;
    }
    // The text never runs past its area: 253 characters fit 254 bytes, not 253.
    std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(61, 'd');
    Bytes m = wire(longest);
    for (size_t size : {254u, 253u}) {
        std::vector<char> out(size);
        int pos = 0;
        EXPECT_EQ(dns_read_name(m.data(), static_cast<int>(m.size()), &pos, out.data(), size),
                  size == 254 ? 253 : -1);
    }
}

TEST(DnsReply, OnlyTheChainsAddressIsTaken) {
    const Bytes q = query_for("smtp.example");
    const Bytes other = wire("evil.example");
    const Bytes mail = wire("mail.example");
    Bytes good = reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.7"));
    Bytes past_end = good;
    past_end.pop_back();
    struct Case {
        const char* name;
        Bytes reply;
        const char* address;  // null: nothing taken
        uint32_t ttl;
    } cases[] = {
        {"an A record", good, "192.0.2.7", 60},
        {"a CNAME, then its target's A record",
         reply_to(q, 0x8180, 2,
                  dns_record(QNAME_PTR, 5, 60, mail) + a_record(mail, "192.0.2.8", 30)),
         "192.0.2.8", 30},
        {"the owner in another letter case",
         reply_to(q, 0x8180, 1, a_record(wire("SMTP.Example"), "192.0.2.9")), "192.0.2.9", 60},
        {"a TTL with the top bit set counts as 0",
         reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.7", 0x80000000u)), "192.0.2.7", 0},
        {"a wrong id", Bytes{0x43, 0x21} + Bytes(good.begin() + 2, good.end()), nullptr, 0},
        {"QR clear", reply_to(q, 0x0180, 1, a_record(QNAME_PTR, "192.0.2.7")), nullptr, 0},
        {"opcode 2", reply_to(q, 0x9180, 1, a_record(QNAME_PTR, "192.0.2.7")), nullptr, 0},
        {"RCODE 3", reply_to(q, 0x8183, 1, a_record(QNAME_PTR, "192.0.2.7")), nullptr, 0},
        {"no answer", reply_to(q, 0x8180, 0, Bytes{}), nullptr, 0},
        {"another question",
         reply_to(query_for("evil.example"), 0x8180, 1, a_record(QNAME_PTR, "192.0.2.7")), nullptr,
         0},
        {"two questions",
         Bytes(good.begin(), good.begin() + 4) + u16(2) + Bytes(good.begin() + 6, good.end()),
         nullptr, 0},
        {"an A record of RDLENGTH 5",
         reply_to(q, 0x8180, 1, dns_record(QNAME_PTR, 1, 60, {1, 2, 3, 4, 5})), nullptr, 0},
        {"a record past the datagram", past_end, nullptr, 0},
        {"more answers counted than sent",
         reply_to(q, 0x8180, 2, dns_record(QNAME_PTR, 5, 60, mail)), nullptr, 0},
        {"an A record of another name", reply_to(q, 0x8180, 1, a_record(other, "192.0.2.66")),
         nullptr, 0},
        {"a CNAME whose A record belongs to another name",
         reply_to(q, 0x8180, 2, dns_record(QNAME_PTR, 5, 60, mail) + a_record(other, "192.0.2.66")),
         nullptr, 0},
        {"a CNAME as the last answer", reply_to(q, 0x8180, 1, dns_record(QNAME_PTR, 5, 60, mail)),
         nullptr, 0},
        {"a CNAME whose target runs past its data",
         reply_to(q, 0x8180, 2,
                  dns_record(QNAME_PTR, 5, 60, Bytes(mail.begin(), mail.begin() + 3)) +
                      Bytes(mail.begin() + 3, mail.end()) + a_record(mail, "192.0.2.8")),
         nullptr, 0},
        {"class CH", reply_to(q, 0x8180, 1, dns_record(QNAME_PTR, 1, 60, {1, 2, 3, 4}, 3)), nullptr,
         0},
        {"an MX record", reply_to(q, 0x8180, 1, dns_record(QNAME_PTR, 15, 60, u16(1) + mail)),
         nullptr, 0},
        {"an owner in a pointer loop", reply_to(q, 0x8180, 1, a_record({0xC0, 30}, "192.0.2.7")),
         nullptr, 0},
        {"label type 64 in the owner",
         reply_to(q, 0x8180, 1, a_record({0x40, 's', 0}, "192.0.2.7")), nullptr, 0},
        {"shorter than the question", Bytes(good.begin(), good.begin() + 20), nullptr, 0},
        {"loopback", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "127.0.0.1")), nullptr, 0},
        {"loopback's range", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "127.3.2.1")), nullptr, 0},
        {"the limited broadcast", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "255.255.255.255")),
         nullptr, 0},
        {"0.0.0.0", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "0.0.0.0")), nullptr, 0},
        // What DHCP refuses as an address is no answer either.
        {"0/8", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "0.1.2.3")), nullptr, 0},
        {"all hosts", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "224.0.0.1")), nullptr, 0},
        {"a multicast group", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "239.255.255.250")),
         nullptr, 0},
        {"the reserved range", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "240.0.0.1")), nullptr,
         0},
        {"the subnet's broadcast", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.255")),
         nullptr, 0},
        {"the last host below 224", reply_to(q, 0x8180, 1, a_record(QNAME_PTR, "223.255.255.254")),
         "223.255.255.254", 60},
    };
    uint32_t broadcast = g_ip_broadcast;
    inet_pton(AF_INET, "192.0.2.255", &g_ip_broadcast);  // the device's subnet 192.0.2.0/24
    for (const Case& c : cases) {
        DnsAnswer a{};
        int ok = dns_parse_reply(q.data(), static_cast<int>(q.size()), c.reply.data(),
                                 static_cast<int>(c.reply.size()), &a);
        EXPECT_EQ(ok, c.address ? 1 : 0) << c.name;
        if (!c.address) continue;
        EXPECT_EQ(dns_dotted(a.ipv4), c.address) << c.name;
        EXPECT_EQ(a.ttl, c.ttl) << c.name;
    }
    g_ip_broadcast = broadcast;
}

class DnsCache : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        params_defaults_load();
        dns_cache_fixture::cache_only();
    }
    void TearDown() override {
        dns_cache_fixture::clear_cache();
        KernelFixture::TearDown();
    }
    static std::string resolved(const char* name) {
        uint32_t a = 0;
        return dns_resolve(name, &a) ? dns_dotted(a) : "unresolved";
    }
};

// Outside a task nothing is asked: what resolves comes from literals and
// the cache.
TEST_F(DnsCache, NamesAndLiterals) {
    dns_cache_store("3rdfloor.example", addr("192.0.2.3"), 60);
    dns_cache_store("9th-floor.example", addr("192.0.2.9"), 60);
    dns_cache_store("Mail.Example", addr("192.0.2.25"), 60);
    struct Case {
        const char* name;
        const char* result;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},           {"10.1.2", "unresolved"},
        {"300.1.1.1", "unresolved"},        {"3rdfloor.example", "192.0.2.3"},
        {"9th-floor.example", "192.0.2.9"}, {"mail.example", "192.0.2.25"},
        {"MAIL.EXAMPLE.", "192.0.2.25"},    {"mail.example..", "unresolved"},
        {"other.example", "unresolved"},    {"", "unresolved"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved(c.name), c.result) << c.name;

    // With dns off no name is looked up, not even in the cache.
    g_params.dns = 0;
    EXPECT_EQ(resolved("mail.example"), "unresolved");
    EXPECT_EQ(resolved("10.1.2.3"), "10.1.2.3");
    g_params.dns = 1;

    // The records of host settings.
    HostAddress v6{};
    v6.name = "2001:db8::1";
    EXPECT_EQ(resolve_address(&v6), 1);
    EXPECT_EQ(v6.is_ipv6, 1);
    EXPECT_EQ(v6.ipv4, 0u);
    EXPECT_EQ(host_address_valid(&v6), 1);
    HostAddress named{};
    named.name = "MAIL.example";
    EXPECT_EQ(host_address_valid(&named), 1);
    EXPECT_EQ(named.ipv4, 0u);  // the record itself is left as it was
    EXPECT_EQ(host_address_resolve(&named), 1);
    EXPECT_EQ(dns_dotted(named.ipv4), "192.0.2.25");
    for (const char* unusable : {"", "0.0.0.0", "10.1.2", "unknown.example"}) {
        HostAddress h{};
        h.name = unusable;
        EXPECT_EQ(host_address_valid(&h), 0) << unusable;
    }
}

TEST_F(DnsCache, ExpiryAndReplacement) {
    // A TTL of 0 (or one with its top bit set, which counts as 0) is not
    // kept, not even for the tick it came in; an expired entry for the name
    // goes with it.
    for (uint32_t ttl : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ttl);
        dns_cache_fixture::clear_cache();
        dns_cache_store("once.example", addr("192.0.2.7"), 1);
        g_now += TICKS_PER_SECOND + 1;
        dns_cache_store("once.example", addr("192.0.2.1"), ttl);
        EXPECT_EQ(resolved("once.example"), "unresolved");
        for (const DnsCacheEntry& e : g_dns_cache) EXPECT_EQ(e.expiry, 0u) << e.name;
    }

    // A new answer for a name keeps its entry, whatever the letter case.
    dns_cache_store("ONCE.example", addr("192.0.2.2"), 5);
    int holding = 0;
    for (const DnsCacheEntry& e : g_dns_cache) holding += e.expiry != 0;
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(resolved("once.example"), "192.0.2.2");
    g_now += 5 * TICKS_PER_SECOND;
    EXPECT_EQ(resolved("once.example"), "192.0.2.2");  // valid through its last tick
    ++g_now;
    EXPECT_EQ(resolved("once.example"), "unresolved");

    // Eight more names fill the cache; a ninth replaces the one that expires
    // first, which need not be the oldest.
    dns_cache_fixture::clear_cache();
    const uint32_t ttls[DNS_CACHE_ENTRIES] = {70, 40, 80, 20, 60, 50, 30, 90};
    for (int i = 0; i < DNS_CACHE_ENTRIES; ++i) {
        std::string name = "n" + std::to_string(i) + ".example";
        dns_cache_store(name.c_str(), addr("192.0.2.1") + static_cast<uint32_t>(i << 24), ttls[i]);
    }
    dns_cache_store("ninth.example", addr("192.0.2.99"), 10);
    EXPECT_EQ(resolved("ninth.example"), "192.0.2.99");
    EXPECT_EQ(resolved("n3.example"), "unresolved");  // TTL 20
    for (int i : {0, 1, 2, 4, 5, 6, 7})
        EXPECT_NE(resolved(("n" + std::to_string(i) + ".example").c_str()), "unresolved") << i;
}

TEST_F(DnsCache, ReverseAndDisplayNames) {
    dns_cache_store("printer.example", addr("192.0.2.5"), 60);
    HostAddress h{};
    h.ipv4 = addr("192.0.2.5");
    host_address_text(&h);
    EXPECT_STREQ(h.name, "printer.example");
    h = HostAddress{};
    h.ipv4 = addr("192.0.2.6");
    host_address_text(&h);
    EXPECT_STREQ(h.name, "192.000.002.006");
    g_now += 61 * TICKS_PER_SECOND;  // expired entries name nothing
    h = HostAddress{};
    h.ipv4 = addr("192.0.2.5");
    EXPECT_EQ(dns_cache_reverse(h.ipv4, &h), 0);
    HostAddress v6{};
    v6.name = "fe80::1";
    v6.is_ipv6 = 1;
    host_address_text(&v6);
    EXPECT_STREQ(v6.name, "fe80::1");
}

TEST_F(DnsCache, StatusBlock) {
    dns_cache_store("a<b>&c.example", addr("192.0.2.5"), 60);
    dns_cache_store("z.example", addr("10.0.0.1"), 1);
    g_now += 150;  // 58.5 s left, shown rounded up; the second expired: 0 left
    char buf[4096];
    int n = dns_cache_page(buf, sizeof buf, 2);
    std::string html(buf, static_cast<size_t>(n));
    EXPECT_EQ(html.find("<HR><H3>DNS Cache</H3>\n<TABLE BORDER=\"0\" CELLPADDING=\"2\">"), 0u);
    EXPECT_NE(html.find("<TR><TH WIDTH=50><TH WIDTH=100><TH WIDTH=100><TH WIDTH=100></TR>"),
              std::string::npos);
    EXPECT_NE(html.find("<TR ALIGN=LEFT><TH>#<TH>name                            <TH>IP "
                        "address<TH>ttl (secs)\n"),
              std::string::npos);
    EXPECT_NE(html.find("<TR><TD>0<TD>a&lt;b&gt;&amp;c.example" + std::string(18, ' ') +
                        "<TD>192.000.002.005<TD>59\n"),
              std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(
        html.find("<TR><TD>1<TD>z.example" + std::string(23, ' ') + "<TD>010.000.000.001<TD>0\n"),
        std::string::npos);
    EXPECT_NE(html.find("<TR><TD>7<TD>" + std::string(32, ' ') + "<TD>000.000.000.000<TD>0\n"),
              std::string::npos);
    EXPECT_EQ(html.substr(html.size() - 17), "</tbody></TABLE>\n");

    n = dns_cache_page(buf, sizeof buf, 1);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(text.find(std::string(63, '-') + "\nDNS Cache\n\n#   name" + std::string(28, ' ') +
                        "   IP Address        ttl (secs)\n\n0   a<b>&c.example" +
                        std::string(18, ' ') + "   192.000.002.005   59\n"),
              0u);
    // A small area is cut, never overrun.
    EXPECT_EQ(dns_cache_page(buf, 40, 2), 39);
    EXPECT_EQ(strlen(buf), 39u);
}

// --- Exchanges with a server on loopback ------------------------------------------------

// A DNS server socket on address:53 that the test answers by hand.
int server_on(const char* address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(DNS_PORT);
    a.sin_addr.s_addr = addr(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

struct Asked {
    Bytes query;
    sockaddr_in from{};
};

bool take_query(int fd, Asked* out) {
    uint8_t buf[600];
    socklen_t len = sizeof out->from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&out->from), &len);
    if (n <= 0) return false;
    out->query.assign(buf, buf + n);
    return true;
}

// Takes the query that reached fd, waiting for it on the wall clock: on a
// busy machine the kernel may hand a loopback datagram over after its send
// returned.
bool wait_query(int fd, Asked* out) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) > 0 && take_query(fd, out);
}

void answer(int fd, const Asked& a, const Bytes& reply) {
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&a.from),
           sizeof a.from);
}

struct Lookup {
    std::string name;
    int found = -1;  // -1 while the task runs
    uint32_t address = 0;
};
Lookup g_lookup;

void lookup_task(intptr_t, intptr_t) {
    g_lookup.found = dns_resolve(g_lookup.name.c_str(), &g_lookup.address);
    task_exit();
}

class DnsExchange : public conn_test::ConnFixture {
  protected:
    void SetUp() override {
        ConnFixture::SetUp();
        params_defaults_load();
        dns_cache_fixture::cache_only();
    }
    void TearDown() override {
        dns_cache_fixture::clear_cache();
        ConnFixture::TearDown();
    }
    // Starts a look-up in a task and lets it run until it waits.
    void start(const char* name) {
        g_lookup = Lookup{};
        g_lookup.name = name;
        ASSERT_GE(task_create(lookup_task, 1024, 0, 0, "lookup"), 0);
        settle_idle();
    }
    // Turns the loop on a still clock until the look-up ended, its answer
    // having come on the wall clock's time (the test fails at the caller's
    // line when it does not come).
    void wait_done(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        settle([] { return g_lookup.found >= 0; }, conn_test::SETTLE_LIMIT, file, line);
    }
};

TEST_F(DnsExchange, AQueryGoesFromAFreshSocketAndOnlyItsServerAnswers) {
    RUN_IN_OWN_NAMESPACE([this] {
        int server = server_on("127.0.0.1");
        ASSERT_GE(server, 0);
        g_params.dns_primary = addr("127.0.0.1");
        Asked first;
        start("Mail.Example.");
        ASSERT_TRUE(wait_query(server, &first));
        // The name as given, without its trailing dot; the id is random.
        Bytes expected = query_for("Mail.Example");
        EXPECT_EQ(Bytes(first.query.begin() + 2, first.query.end()),
                  Bytes(expected.begin() + 2, expected.end()));
        // A datagram from another port never reaches the connected socket;
        // the server's own answer does.
        int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        Bytes forged = reply_to(first.query, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.66"));
        sendto(stranger, forged.data(), forged.size(), 0,
               reinterpret_cast<const sockaddr*>(&first.from), sizeof first.from);
        close(stranger);
        tick();
        EXPECT_EQ(g_lookup.found, -1);
        // From the server itself, datagrams that answer no query of ours
        // (another id, another question, garbage) are dropped and the wait
        // goes on.
        Bytes wrong_id = reply_to(first.query, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.66"));
        wrong_id[0] ^= 0x55;
        answer(server, first, wrong_id);
        answer(server, first,
               reply_to(query_for("evil.example"), 0x8180, 1, a_record(QNAME_PTR, "192.0.2.66")));
        answer(server, first, Bytes{1, 2, 3});
        tick();
        tick();
        EXPECT_EQ(g_lookup.found, -1);
        answer(server, first,
               reply_to(first.query, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.25", 30)));
        wait_done();
        EXPECT_EQ(g_lookup.found, 1);
        EXPECT_EQ(dns_dotted(g_lookup.address), "192.0.2.25");

        // Cached: the second look-up asks nothing.
        start("mail.example");
        EXPECT_EQ(g_lookup.found, 1);
        Asked none;
        EXPECT_FALSE(take_query(server, &none));

        // Another name: another socket and id.
        Asked second;
        start("other.example");
        ASSERT_TRUE(wait_query(server, &second));
        EXPECT_TRUE(second.from.sin_port != first.from.sin_port ||
                    second.query[0] != first.query[0] || second.query[1] != first.query[1]);
        answer(server, second, reply_to(second.query, 0x8183, 1, Bytes{}));
        wait_done();
        EXPECT_EQ(g_lookup.found, 0);

        // The server's own answer of loopback ends the look-up unresolved.
        Asked third;
        start("loop.example");
        ASSERT_TRUE(wait_query(server, &third));
        answer(server, third, reply_to(third.query, 0x8180, 1, a_record(QNAME_PTR, "127.0.0.1")));
        wait_done();
        EXPECT_EQ(g_lookup.found, 0);
        close(server);
    });
}

// An answer of TTL 0 (or of one with its top bit set) gives the look-up that
// asked its address and is not kept: the next look-up, even in the same
// tick, asks again.
TEST_F(DnsExchange, AnAnswerOfTtlZeroServesItsLookUpAndTheNextAsksAgain) {
    RUN_IN_OWN_NAMESPACE([this] {
        int server = server_on("127.0.0.1");
        ASSERT_GE(server, 0);
        g_params.dns_primary = addr("127.0.0.1");
        for (uint32_t ttl : {0u, 0x80000000u}) {
            SCOPED_TRACE(ttl);
            for (int round = 0; round < 2; ++round) {
                Asked q;
                start("zero.example");
                ASSERT_TRUE(wait_query(server, &q)) << "round " << round;
                answer(server, q,
                       reply_to(q.query, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.9", ttl)));
                wait_done();
                EXPECT_EQ(g_lookup.found, 1);
                EXPECT_EQ(dns_dotted(g_lookup.address), "192.0.2.9");
            }
        }
        close(server);
    });
}

TEST_F(DnsExchange, ServersInTurnAndNamesNeverAsked) {
    RUN_IN_OWN_NAMESPACE([this] {
        int silent = server_on("127.0.0.2");
        int good = server_on("127.0.0.1");
        ASSERT_GE(silent, 0);
        ASSERT_GE(good, 0);
        Asked a;

        // A silent primary is given up after 100 ticks; then the secondary.
        g_params.dns_primary = addr("127.0.0.2");
        g_params.dns_secondary = addr("127.0.0.1");
        start("printer.example");
        EXPECT_TRUE(wait_query(silent, &a));
        // The ticks until the query to the secondary went out; it may reach
        // the socket later on the wall clock's time, but with no further tick.
        int used = 0;
        bool asked = false;
        while (!(asked = take_query(good, &a)) && used <= DNS_REPLY_TICKS) {
            tick();
            ++used;
        }
        EXPECT_TRUE(asked || wait_query(good, &a));
        EXPECT_GE(used, DNS_REPLY_TICKS);
        answer(good, a, reply_to(a.query, 0x8180, 1, a_record(QNAME_PTR, "192.0.2.80")));
        wait_done();
        EXPECT_EQ(dns_dotted(g_lookup.address), "192.0.2.80");

        // Neither set: the gateway.
        g_params.dns_primary = g_params.dns_secondary = 0;
        g_params.ip_gate = addr("127.0.0.1");
        start("gateway.example");
        EXPECT_TRUE(wait_query(good, &a));
        EXPECT_FALSE(take_query(silent, &a));
        end_tasks();

        // Names that cannot be asked, and any name with dns off, send nothing.
        std::string long_label = std::string(64, 'a') + ".example";
        std::string l63(63, 'a');
        std::string too_long = l63 + "." + l63 + "." + l63 + "." + l63;  // 255 characters
        for (const char* name :
             {"a..b.example", ".example", long_label.c_str(), too_long.c_str()}) {
            start(name);
            EXPECT_EQ(g_lookup.found, 0) << name;
        }
        g_params.dns = 0;
        start("printer2.example");
        EXPECT_EQ(g_lookup.found, 0);
        EXPECT_FALSE(take_query(good, &a));
        EXPECT_FALSE(take_query(silent, &a));
        close(silent);
        close(good);
    });
}

}  // namespace
