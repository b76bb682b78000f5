// The DHCP and BOOTP client on the fake-tick kernel: the exact messages, the
// options of replies (hostile lengths, lease times, names), which packets
// count as replies, and the state machine driven over socket pairs that
// stand in for its packet and UDP sockets, with the test as the server.
#include "net/dhcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "net/arp.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "tests/unit/bpf_run.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/net_board_fixture.h"

namespace {

using kernel_fixture::g_now;
using Bytes = std::vector<uint8_t>;
using namespace net_board;

// The fake server's address and server id, and the address it offers in yiaddr unless a reply says
// otherwise.
const char* const SERVER = "198.51.100.1";
const char* const OFFERED = "198.51.100.50";

// Four bytes, most significant first: 120 gives 00 00 00 78.
Bytes be32(uint32_t v) {
    Bytes b;
    append_be32(b, v);
    return b;
}

// Copies addr()'s value byte for byte as it sits in memory. That is the layout the fake server
// writes into header fields and that text() reads back from the client's messages.
Bytes address_bytes(const char* a) {
    uint32_t v = addr(a);
    Bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

Bytes str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Two lower-case hex digits per byte, so {0x35, 1, 1} becomes "350101". `two` leaves room for the
// terminator snprintf writes.
std::string dhcp_hex(const uint8_t* p, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// A reply from the server: a BOOTREPLY to the own MAC with options, each as
// written (code, then the bytes after the length byte).
struct DhcpReply {
    // op 2 is a reply. end and cookie can be turned off to build replies with no end option or no
    // magic cookie.
    uint8_t op = 2;
    uint32_t xid = 0;
    const char* yiaddr = OFFERED;
    const char* siaddr = "0.0.0.0";
    const char* giaddr = "0.0.0.0";
    const uint8_t* chaddr = OWN_MAC;
    std::vector<std::pair<uint8_t, Bytes>> options;
    bool end = true;
    bool cookie = true;

    // Lays out the fixed header up to DHCP_OPTIONS_AT: xid at 4, yiaddr at 16, siaddr at 20,
    // giaddr at 24, chaddr at 28. The options follow as code, length, value. The length byte is
    // the value size cast to 8 bits, so values must stay under 256 bytes.
    Bytes bytes() const {
        Bytes m(DHCP_OPTIONS_AT);
        m[0] = op;
        m[1] = 1;
        m[2] = 6;
        Bytes x = be32(xid);
        memcpy(&m[4], x.data(), 4);
        uint32_t y = addr(yiaddr), s = addr(siaddr), g = addr(giaddr);
        memcpy(&m[16], &y, 4);
        memcpy(&m[20], &s, 4);
        memcpy(&m[24], &g, 4);
        memcpy(&m[28], chaddr, 6);
        // The four bytes every DHCP message carries in front of its options. Without them
        // dhcp_reply_matches refuses the reply.
        if (cookie) memcpy(&m[DHCP_COOKIE_AT], "\x63\x82\x53\x63", 4);
        for (const auto& [code, value] : options) {
            m.push_back(code);
            m.push_back(static_cast<uint8_t>(value.size()));
            m.insert(m.end(), value.begin(), value.end());
        }
        if (end) m.push_back(255);
        return m;
    }
};

// Puts option 53 (the message type) first and option 54 (the server id) second. Tests that change
// or drop the server id reach it as options[1].
DhcpReply typed(int type, std::vector<std::pair<uint8_t, Bytes>> more = {}) {
    DhcpReply r;
    r.options = {{53, {static_cast<uint8_t>(type)}}, {54, address_bytes(SERVER)}};
    r.options.insert(r.options.end(), more.begin(), more.end());
    return r;
}

// An IPv4/UDP packet around a payload, from the server's port 67 to 68.
struct Wrap {
    // ihl counts 32-bit words, so 5 means a plain 20-byte header and 6 adds 4 zero option bytes.
    // total_extra and udp_extra skew the two length fields away from the real sizes. fragment is
    // the raw flags-and-offset field: 0x2000 sets more-fragments and low bits give an offset.
    // bad_sum flips the lowest checksum bit.
    int ihl = 5;
    uint16_t sport = 67, dport = 68;
    uint16_t fragment = 0;
    int total_extra = 0;
    int udp_extra = 0;
    bool bad_sum = false;
    const char* source = SERVER;

    // Builds the IPv4 header with TTL 64 and protocol 17 (UDP), sent to 255.255.255.255. The
    // header checksum is the complement of inet_sum over the header, taken while its checksum
    // bytes are still zero. The UDP checksum stays 0, which marks it as unused.
    Bytes around(const Bytes& payload) const {
        int header = ihl * 4;
        Bytes p(static_cast<size_t>(header + 8) + payload.size());
        p[0] = static_cast<uint8_t>(0x40 | ihl);
        int total = static_cast<int>(p.size()) + total_extra;
        p[2] = static_cast<uint8_t>(total >> 8);
        p[3] = static_cast<uint8_t>(total);
        p[6] = static_cast<uint8_t>(fragment >> 8);
        p[7] = static_cast<uint8_t>(fragment);
        p[8] = 64;
        p[9] = 17;
        uint32_t s = addr(source), d = 0xffffffffu;
        memcpy(&p[12], &s, 4);
        memcpy(&p[16], &d, 4);
        uint16_t sum = static_cast<uint16_t>(~inet_sum(p.data(), header, 0) ^ (bad_sum ? 1 : 0));
        p[10] = static_cast<uint8_t>(sum >> 8);
        p[11] = static_cast<uint8_t>(sum);
        uint8_t* udp = &p[static_cast<size_t>(header)];
        int udp_length = 8 + static_cast<int>(payload.size()) + udp_extra;
        udp[0] = static_cast<uint8_t>(sport >> 8);
        udp[1] = static_cast<uint8_t>(sport);
        udp[2] = static_cast<uint8_t>(dport >> 8);
        udp[3] = static_cast<uint8_t>(dport);
        udp[4] = static_cast<uint8_t>(udp_length >> 8);
        udp[5] = static_cast<uint8_t>(udp_length);
        memcpy(udp + 8, payload.data(), payload.size());
        return p;
    }
};

// A message the client sent, as the server read it.
struct DhcpSent {
    // raw is set when the message came through the packet socket. packet then holds the whole IPv4
    // datagram and m the DHCP part after it.
    bool raw = false;  // on the packet socket, in a whole IPv4 packet
    Bytes packet;
    Bytes m;  // the DHCP message

    int type() const { return dhcp_message_type(m.data(), static_cast<int>(m.size())); }
    uint32_t xid() const { return get_be32(&m[4]); }
    std::string ciaddr() const {
        uint32_t a;
        memcpy(&a, &m[12], 4);
        return text(a);
    }
    // Bit 0x8000 is the broadcast flag the client sets in messages it sends before it has an
    // address.
    uint16_t flags() const { return get_be16(&m[10]); }
    // Walks the client's options from DHCP_OPTIONS_AT. It skips pad bytes (0) and stops at the end
    // option (255) or when fewer than two bytes remain. If a code repeats, the later value
    // replaces the earlier one.
    std::map<int, Bytes> options() const {
        std::map<int, Bytes> out;
        for (size_t i = DHCP_OPTIONS_AT; i + 1 < m.size() && m[i] != 255;) {
            if (m[i] == 0) {
                ++i;
                continue;
            }
            out[m[i]] = Bytes(m.begin() + static_cast<long>(i) + 2,
                              m.begin() + static_cast<long>(i) + 2 + m[i + 1]);
            i += 2 + m[i + 1];
        }
        return out;
    }
    // Returns "" when the option is missing or is not exactly 4 bytes long, so a test can compare
    // against an address or against "".
    std::string option_address(int code) const {
        auto o = options();
        if (!o.count(code) || o[code].size() != 4) return "";
        uint32_t a;
        memcpy(&a, o[code].data(), 4);
        return text(a);
    }
};

// The test's ends of the socket pairs the client was given, in order.
std::vector<int> g_packet_ends, g_udp_ends;

// Each socket the client opens is one end of a datagram socket pair, wrapped as a connected,
// non-blocking Connection owned by the calling task. The test keeps the other end, and back() is
// always the newest. A failed socketpair returns null, so the client sees a failed open.
Connection* pair_end(std::vector<int>* server_ends) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    Connection* c = conn_new();
    c->sockfd = sv[0];
    c->pfamily = AF_UNIX;
    c->socktype = SOCK_DGRAM;
    c->connected = 1;
    conn_set_nonblock(c);
    c->task = task_self();
    server_ends->push_back(sv[1]);
    return c;
}

// The client's three hooks: the packet socket, the UDP socket, and the current address, which is
// read from g_params.ip_addr and always reported as a success.
const DhcpIo PAIR_IO = {
    [] { return pair_end(&g_packet_ends); },
    [] { return pair_end(&g_udp_ends); },
    [](uint32_t* out) {
        *out = g_params.ip_addr;
        return 0;
    },
};

// ARP requests the client sent, and the addresses another host answers for.
std::vector<uint32_t> g_arp_targets;
// Addresses that another host (OTHER_MAC) claims when the client sends an ARP request for them.
std::vector<uint32_t> g_dhcp_taken;

// Reads the ARP sender address at offset 14 and the target address at 24, and records the target.
// If the target is in g_dhcp_taken, it feeds arp_input a reply (opcode 2) from OTHER_MAC for that
// address, sent back to the asker's MAC and address, just as another host would answer. It always
// reports the packet as sent.
int capture_arp(const uint8_t* p, int) {
    uint32_t sender, target;
    memcpy(&sender, p + 14, 4);
    memcpy(&target, p + 24, 4);
    g_arp_targets.push_back(target);
    for (uint32_t a : g_dhcp_taken) {
        if (a != target) continue;
        uint8_t answer[ARP_PACKET_LEN] = {0, 1, 8, 0, 6, 4, 0, 2};
        memcpy(answer + 8, OTHER_MAC, 6);
        memcpy(answer + 14, &a, 4);
        memcpy(answer + 18, p + 8, 6);
        memcpy(answer + 24, &sender, 4);
        arp_input(answer, ARP_PACKET_LEN);
    }
    return 1;
}

bool g_client_done = false;
// Runs the client until dhcp_client_run returns, closes its sockets and sets g_client_done, so a
// test can see that the client gave up or finished.
void client_task(intptr_t record, intptr_t) {
    auto* c = reinterpret_cast<DhcpClient*>(record);
    dhcp_client_run(c);
    dhcp_close(c);
    g_client_done = true;
    task_exit();
}

class Dhcp : public net_board::NetBoard {
  protected:
    void SetUp() override {
        NetBoard::SetUp();
        ParamRecord& p = g_params;
        p.ip_dhcp = 1;
        p.ip_bootp = 0;
        p.ip_addr = addr("169.254.188.49");  // as the network start leaves it
        p.ip_mask = addr("255.255.0.0");
        p.ip_set_by = IP_SET_BY_ZEROCONF;
        p.ip_bootp_addr = 0;
        p.sys_name = "";
        p.dns_domain = "";
        p.dns_primary = p.dns_secondary = 0;
        p.sntp_server.name = "";
        p.nf_smtp_srv.name = "";
        p.sntp_tzone = 0;
        arp_static_init();
        arp_set_output(capture_arp);
        dhcp_set_io(&PAIR_IO);
        g_client_done = false;
        dhcp_init(&c_);
    }
    // The test ends of the socket pairs are closed and the lists cleared only after the client
    // record is closed, so the next test starts with no sockets left over.
    void TearDown() override {
        NetBoard::TearDown();
        dhcp_close(&c_);
        dhcp_set_io(nullptr);
        for (int fd : g_packet_ends) close(fd);
        for (int fd : g_udp_ends) close(fd);
        g_packet_ends.clear();
        g_udp_ends.clear();
        g_arp_targets.clear();
        g_dhcp_taken.clear();
    }

    // A new client record, with the sockets of an earlier one closed.
    void reset_client() {
        // The old client task is ended first, so it cannot run against the record that dhcp_init
        // resets just after.
        end_tasks();
        dhcp_close(&c_);
        dhcp_init(&c_);
        arp_static_init();
        for (int fd : g_packet_ends) close(fd);
        for (int fd : g_udp_ends) close(fd);
        g_packet_ends.clear();
        g_udp_ends.clear();
    }
    // The task gets a pointer to c_. run_ready lets it run until it first waits, usually after it
    // sends its first message.
    void start_client() {
        ASSERT_GE(
            task_create(client_task, BOOTP_STACK, reinterpret_cast<intptr_t>(&c_), 0, "bootp"), 0);
        run_ready();
    }
    // The next message the client sent, within at most ticks ticks.
    bool next_sent(DhcpSent* out, Tick ticks = 600) {
        for (Tick t = 0; t <= ticks; ++t) {
            for (int raw = 1; raw >= 0; --raw) {
                for (int fd : raw ? g_packet_ends : g_udp_ends) {
                    uint8_t buf[2048];
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n <= 0) continue;
                    out->raw = raw;
                    out->packet.assign(buf, buf + n);
                    out->m = raw && n > 28 ? Bytes(buf + 28, buf + n) : out->packet;
                    return true;
                }
            }
            if (t < ticks) run_ticks(1);
        }
        return false;
    }
    // A missing message or a wrong type only records a failure, so the caller goes on with
    // whatever next_sent left in s.
    DhcpSent expect_sent(int type, bool raw, Tick ticks = 600) {
        DhcpSent s;
        EXPECT_TRUE(next_sent(&s, ticks)) << "nothing sent; wanted type " << type;
        EXPECT_EQ(s.type(), type);
        EXPECT_EQ(s.raw, raw) << "type " << type;
        return s;
    }
    // Sends a reply to the message the way the client reads now.
    void answer(const DhcpSent& to, DhcpReply r, const Wrap& wrap = Wrap{},
                uint32_t xid_change = 0) {
        r.xid = to.xid() ^ xid_change;
        Bytes m = r.bytes();
        if (c_.packet) {
            Bytes p = wrap.around(m);
            ASSERT_EQ(send(g_packet_ends.back(), p.data(), p.size(), 0),
                      static_cast<ssize_t>(p.size()));
        } else {
            ASSERT_EQ(send(g_udp_ends.back(), m.data(), m.size(), 0),
                      static_cast<ssize_t>(m.size()));
        }
        run_ticks(1);
    }
    // DISCOVER, OFFER, REQUEST, ACK and the address check: bound.
    void lease(std::vector<std::pair<uint8_t, Bytes>> options) {
        DhcpSent d = expect_sent(DHCP_DISCOVER, true);
        answer(d, typed(DHCP_OFFER, options));
        DhcpSent r = expect_sent(DHCP_REQUEST, true);
        answer(r, typed(DHCP_ACK, options));
        run_ticks(DHCP_CHECK_TICKS + 1);
        ASSERT_EQ(c_.state, DHCP_BOUND);
    }

    // The record shared by the test and the client task. The task works on it through the pointer
    // start_client passes.
    DhcpClient c_;
};

// A /24 mask, SERVER as router and a 120-second lease. With no T1 or T2 given, these give T1 60 s
// and T2 105 s (7/8 of 120), the times the renewal tests wait for.
const std::vector<std::pair<uint8_t, Bytes>> LEASE_120 = {
    {1, address_bytes("255.255.255.0")}, {3, address_bytes(SERVER)}, {51, be32(120)}};

// --- Messages ---------------------------------------------------------------------------

TEST_F(Dhcp, EveryMessageByteForByte) {
    // Option 61 with 7 bytes: hardware type 1 and then the same six bytes the chaddr check
    // expects. REQUEST_ASKS is option 55 with 14 requested codes.
    const std::string CLIENT_ID = "3d0701025053000001";
    const std::string REQUEST_ASKS = "370e0103060f072c33363a3b0c452a02";
    struct Case {
        const char* name;
        std::function<int(DhcpClient*)> build;
        const char* sys_name;
        const char* remembered;
        std::string options;  // through the end option
        const char* ciaddr;
    };
    const Case cases[] = {
        {"DISCOVER", dhcp_build_discover, "", "0.0.0.0",
         "350101"
         "3704"
         "01030c2c" +
             CLIENT_ID + "ff",
         "0.0.0.0"},
        {"DISCOVER with name and remembered lease", dhcp_build_discover, "lab-7", "198.51.100.55",
         "350101"
         "3705"
         "3201030c2c"
         "0c06" +
             dhcp_hex(reinterpret_cast<const uint8_t*>("lab-7"), 6) + "3204c6336437" + CLIENT_ID +
             "ff",
         "0.0.0.0"},
        {"REQUEST for an offer",
         [](DhcpClient* c) { return dhcp_build_request(c, DHCP_ASK_OFFERED); }, "", "0.0.0.0",
         "350103" + REQUEST_ASKS +
             "3604c6336401"
             "3204c6336432" +
             CLIENT_ID + "ff",
         "0.0.0.0"},
        {"REQUEST at a restart",
         [](DhcpClient* c) { return dhcp_build_request(c, DHCP_ASK_REMEMBERED); }, "",
         "198.51.100.55", "350103" + REQUEST_ASKS + "3204c6336437" + CLIENT_ID + "ff", "0.0.0.0"},
        {"REQUEST renewing or rebinding",
         [](DhcpClient* c) { return dhcp_build_request(c, DHCP_ASK_HELD); }, "", "198.51.100.55",
         "350103" + REQUEST_ASKS + CLIENT_ID + "ff", "198.51.100.50"},
        {"DECLINE", dhcp_build_decline, "lab-7", "0.0.0.0",
         "350104"
         "3204c6336432"
         "3604c6336401" +
             CLIENT_ID + "ff",
         "0.0.0.0"},
        {"BOOTP request", bootp_build_request, "lab-7", "198.51.100.55", "ff", "0.0.0.0"},
    };
    // Each case starts from a fresh record with a fixed tick, server and offer. The size of the
    // options is checked through the end option. The fixed header must hold op 1, htype 1 and hlen
    // 6, secs 0, the broadcast flag, zeroed yiaddr, siaddr and giaddr, and the MAC padded to 16
    // bytes. The sname and file areas and everything after the end option must be zero.
    for (const Case& k : cases) {
        dhcp_init(&c_);
        g_params.sys_name = k.sys_name;
        g_params.ip_bootp_addr = addr(k.remembered);
        c_.server = addr(SERVER);
        c_.offered = addr(OFFERED);
        g_now = 0x12345678;
        int n = k.build(&c_);
        const uint8_t* m = c_.msg;
        // build returns the number of option bytes, end option included. Two hex digits make one
        // byte, hence the halving.
        EXPECT_EQ(n, static_cast<int>(k.options.size() / 2)) << k.name;
        EXPECT_EQ(dhcp_hex(m + DHCP_OPTIONS_AT, k.options.size() / 2), k.options) << k.name;
        EXPECT_EQ(dhcp_hex(m, 4), "01010600") << k.name;
        EXPECT_EQ(get_be32(m + 4), c_.xid) << k.name;
        EXPECT_EQ(dhcp_hex(m + 8, 4), "00008000") << k.name;  // secs 0, flags
        uint32_t ciaddr;
        memcpy(&ciaddr, m + 12, 4);
        EXPECT_EQ(text(ciaddr), k.ciaddr) << k.name;
        EXPECT_EQ(dhcp_hex(m + 16, 12), std::string(24, '0')) << k.name;
        EXPECT_EQ(dhcp_hex(m + 28, 16), "025053000001" + std::string(20, '0')) << k.name;
        EXPECT_EQ(dhcp_hex(m + DHCP_COOKIE_AT, 4), "63825363") << k.name;
        for (int i = 44; i < DHCP_COOKIE_AT; ++i) ASSERT_EQ(m[i], 0) << k.name << " " << i;
        for (size_t i = DHCP_OPTIONS_AT + k.options.size() / 2; i < DHCP_MESSAGE_SIZE; ++i)
            ASSERT_EQ(m[i], 0) << k.name << " " << i;
    }
    // The packet socket's packet: 576 bytes from 0.0.0.0:68 to the broadcast
    // address, port 67, with sound checksums.
    uint8_t p[DHCP_PACKET_SIZE];
    // 0x0240 is a total length of 576. TTL 0x40 and protocol 0x11 (UDP) follow, then ports 0x44
    // (68) to 0x43 (67). The UDP length is 576 - 20 = 556. A header whose checksum is right sums
    // to 0xffff. The UDP check adds a pseudo header of both addresses, protocol 17 and length 556.
    dhcp_build_packet(&c_, p);
    EXPECT_EQ(dhcp_hex(p, 10), "45000240000000004011");
    EXPECT_EQ(dhcp_hex(p + 12, 12), "00000000ffffffff00440043");
    EXPECT_EQ(dhcp_hex(p + 24, 2), "022c");  // UDP length 556
    EXPECT_EQ(inet_sum(p, 20, 0), 0xffffu);
    uint32_t pseudo = inet_sum(p + 12, 8, 0) + 17 + 556;
    EXPECT_EQ(inet_sum(p + 20, 556, pseudo), 0xffffu);
    EXPECT_EQ(memcmp(p + 28, c_.msg, DHCP_MESSAGE_SIZE), 0);
}

// --- Replies ----------------------------------------------------------------------------

TEST_F(Dhcp, OnlyWholeDatagramsFromPort67ToThisClientCount) {
    // Each wrap of one matching OFFER must be taken or refused by dhcp_unwrap_ip. A taken one must
    // yield the offset of the DHCP message (header plus 8) and its exact length. In the case "UDP
    // length under 8", the UDP length works out to 8 + size - size - 4 = 4.
    c_.xid = 0x01020304;
    DhcpReply good;
    good.xid = c_.xid;
    good.options = {{53, {DHCP_OFFER}}};
    const Bytes m = good.bytes();
    struct Case {
        const char* name;
        Wrap wrap;
        bool taken;
    };
    const Case cases[] = {
        {"plain", {}, true},
        {"IP options", {.ihl = 6}, true},
        {"header length under 20", {.ihl = 4}, false},
        {"total length past the packet", {.total_extra = 1}, false},
        {"UDP length past the IPv4 length", {.udp_extra = 1}, false},
        {"UDP length under 8", {.udp_extra = -static_cast<int>(m.size()) - 4}, false},
        {"from another port", {.sport = 1067}, false},
        {"to another port", {.dport = 69}, false},
        {"a fragment", {.fragment = 0x2000}, false},
        {"a bad header checksum", {.bad_sum = true}, false},
    };
    for (const Case& k : cases) {
        Bytes p = k.wrap.around(m);
        int offset = -1;
        int n = dhcp_unwrap_ip(p.data(), static_cast<int>(p.size()), &offset);
        EXPECT_EQ(n >= 0, k.taken) << k.name;
        if (n < 0) continue;
        EXPECT_EQ(offset, k.wrap.ihl * 4 + 8) << k.name;
        EXPECT_EQ(n, static_cast<int>(m.size())) << k.name;
        EXPECT_TRUE(dhcp_reply_matches(&c_, p.data() + offset, n)) << k.name;
    }
    // Anything shorter than the 28 bytes of a plain IPv4 and UDP header is refused at every
    // length.
    Bytes cut = Wrap{}.around(m);
    for (size_t n = 0; n < 28; ++n) {
        int offset;
        EXPECT_EQ(dhcp_unwrap_ip(cut.data(), static_cast<int>(n), &offset), -1) << n;
    }
    static const uint8_t ANOTHER_MAC[6] = {0x02, 0x50, 0x53, 0, 0, 2};
    struct Mismatch {
        const char* name;
        std::function<void(DhcpReply*)> change;
    };
    const Mismatch mismatches[] = {
        {"another xid", [](DhcpReply* r) { r->xid ^= 1; }},
        {"another client's MAC", [](DhcpReply* r) { r->chaddr = ANOTHER_MAC; }},
        {"a request", [](DhcpReply* r) { r->op = 1; }},
        {"no magic cookie", [](DhcpReply* r) { r->cookie = false; }},
    };
    // Each change on its own must make an otherwise matching reply fail: another xid, another
    // chaddr, a request op, or no magic cookie. So must a reply that ends before DHCP_OPTIONS_AT.
    for (const Mismatch& k : mismatches) {
        DhcpReply r = good;
        k.change(&r);
        Bytes b = r.bytes();
        EXPECT_FALSE(dhcp_reply_matches(&c_, b.data(), static_cast<int>(b.size()))) << k.name;
    }
    EXPECT_FALSE(dhcp_reply_matches(&c_, m.data(), DHCP_OPTIONS_AT - 1));
}

// The packet socket's filter, run by the kernel: only an unfragmented IPv4
// UDP datagram to port 68 reaches the client; the printing ports' TCP
// segments and the rest of the traffic never do.
TEST(DhcpPacketFilter, OnlyUdpToPort68Passes) {
    // The frames start at the IPv4 header. A passing frame is kept whole, its full size, and any
    // other gives -1. The filter does not check the source port, so a UDP datagram from 1067 to 68
    // passes it and is refused later by dhcp_unwrap_ip. Fragments are dropped by the
    // more-fragments bit or by any offset. An ihl of 15 makes a 60-byte header, so a frame cut at
    // 60 ends before the ports.
    const Bytes payload = typed(DHCP_OFFER).bytes();
    auto with_protocol = [&](uint8_t protocol, uint16_t dport) {
        Wrap w;
        w.dport = dport;
        Bytes p = w.around(payload);
        p[9] = protocol;
        return p;
    };
    auto cut = [](Bytes frame, size_t n) {
        frame.resize(n);
        return frame;
    };
    const Bytes whole = Wrap{}.around(payload);
    struct Case {
        const char* name;
        Bytes frame;
        bool passes;
    };
    const Case cases[] = {
        {"UDP to 68", whole, true},
        {"UDP to 68 with IP options", Wrap{.ihl = 6}.around(payload), true},
        {"UDP to 68 from another port", Wrap{.sport = 1067}.around(payload), true},
        {"UDP to 67", Wrap{.sport = 68, .dport = 67}.around(payload), false},
        {"UDP to 161", Wrap{.dport = 161}.around(payload), false},
        {"TCP to 9100", with_protocol(6, 9100), false},
        {"TCP to 515", with_protocol(6, 515), false},
        {"TCP to 80", with_protocol(6, 80), false},
        {"TCP to 68", with_protocol(6, 68), false},
        {"ICMP", with_protocol(1, 68), false},
        {"a first fragment", Wrap{.fragment = 0x2000}.around(payload), false},
        {"a later fragment", Wrap{.fragment = 0x0010}.around(payload), false},
        {"the last fragment", Wrap{.fragment = 0x0001}.around(payload), false},
        {"empty", {}, false},
        {"cut before the protocol", cut(whole, 9), false},
        {"cut before the port", cut(whole, 22), false},
        {"options cut before the port", cut(Wrap{.ihl = 15}.around(payload), 60), false},
    };
    // The harness result -2 is ruled out for every frame, so each case must end with a plain keep
    // or drop.
    for (const Case& k : cases) {
        int kept = bpf_run::run(dhcp_packet_filter(), k.frame);
        ASSERT_NE(kept, -2) << k.name;
        EXPECT_EQ(kept, k.passes ? static_cast<int>(k.frame.size()) : -1) << k.name;
    }
}

// With a 120-second lease, the default T1 is 60 and T2 is 105. A T1 of 0, under DHCP_T1_MIN, or of
// 119 (past the default T2) falls back to 60. A T2 beyond the lease, or under a given T1 of 100,
// falls back to 105. A lease of 0x3000000 is cut to 0x2000000, with T1 at half (0x1000000) and T2
// at 7/8 (0x1c00000).
TEST_F(Dhcp, OptionsAreReadWithinTheReplyAndByTheLengthOfTheirKind) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, Bytes>> options;
        std::function<void(const DhcpClient&)> check;
        bool end = true;
        int cut = 0;  // bytes taken off the end
    };
    const Case cases[] = {
        {"an infinite lease is never renewed",
         {{51, be32(0xffffffff)}, {58, be32(100)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.lease, 0u);
             EXPECT_EQ(c.t1, 0u);
             EXPECT_EQ(c.renew, 0);
         }},
        {"a long lease is cut, T1 and T2 follow it",
         {{51, be32(0x3000000)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.lease, 0x2000000u);
             EXPECT_EQ(c.t1, 0x1000000u);
             EXPECT_EQ(c.t2, 0x1c00000u);
         }},
        {"T1 is cut too",
         {{51, be32(0x2000000)}, {58, be32(0x1000001)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 0x1000000u);
             EXPECT_EQ(c.t2, 0x1c00000u);
         }},
        {"given T1 and T2 stay",
         {{58, be32(50)}, {59, be32(90)}, {51, be32(120)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 50u);
             EXPECT_EQ(c.t2, 90u);
         }},
        {"a one-second lease is held for the least and renewed no sooner than T1's least",
         {{51, be32(1)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.renew, 1);
             EXPECT_EQ(c.lease, DHCP_LEASE_MIN);
             EXPECT_EQ(c.t1, DHCP_LEASE_MIN / 2);
             EXPECT_EQ(c.t2, DHCP_LEASE_MIN * 7 / 8);
         }},
        {"a T1 under its least",
         {{51, be32(120)}, {58, be32(DHCP_T1_MIN - 1)}, {59, be32(100)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 60u);
             EXPECT_EQ(c.t2, 100u);
         }},
        {"T1 after T2",
         {{51, be32(120)}, {58, be32(100)}, {59, be32(50)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 100u);
             EXPECT_EQ(c.t2, 105u);
         }},
        {"T1 of 0",
         {{51, be32(120)}, {58, be32(0)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 60u);
             EXPECT_EQ(c.t2, 105u);
         }},
        {"T2 beyond the lease",
         {{51, be32(120)}, {59, be32(121)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 60u);
             EXPECT_EQ(c.t2, 105u);
         }},
        {"T1 just under the lease",
         {{51, be32(120)}, {58, be32(119)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.t1, 60u);
             EXPECT_EQ(c.t2, 105u);
         }},
        {"addresses, type and server",
         {{1, address_bytes("255.255.255.0")},
          {3, Bytes{198, 51, 100, 254, 198, 51, 100, 253}},
          {53, {DHCP_ACK}},
          {54, address_bytes("198.51.100.9")},
          {6, Bytes{192, 0, 2, 53, 192, 0, 2, 54}}},
         [](const DhcpClient& c) {
             EXPECT_EQ(text(c.mask), "255.255.255.0");
             EXPECT_EQ(text(c.router), "198.51.100.254");
             EXPECT_EQ(c.last_type, DHCP_ACK);
             EXPECT_EQ(text(c.server), "198.51.100.9");
             EXPECT_EQ(text(c.offered), OFFERED);
             EXPECT_EQ(text(g_params.dns_primary), "192.0.2.53");
             EXPECT_EQ(text(g_params.dns_secondary), "192.0.2.54");
         }},
        {"lengths that do not fit their kind",
         {{1, Bytes{255, 255, 255}},
          {6, Bytes{192, 0, 2, 53, 1}},
          {3, Bytes{1, 2, 3}},
          {51, Bytes{0, 0, 1}},
          {53, Bytes{5, 5}},
          {54, Bytes{1, 2, 3, 4, 5}}},
         [](const DhcpClient& c) {
             EXPECT_EQ(c.mask, 0u);
             EXPECT_EQ(c.router, 0u);
             EXPECT_EQ(g_params.dns_primary, 0u);
             EXPECT_EQ(c.lease, 0u);
             EXPECT_EQ(c.last_type, 0);
             EXPECT_EQ(c.server, 0u);
         }},
        {"an option cut by the end of the reply",
         {{3, address_bytes(SERVER)}, {1, Bytes(4)}},
         [](const DhcpClient& c) {
             EXPECT_EQ(text(c.router), SERVER);
             EXPECT_EQ(c.mask, 0u);
         },
         false,
         2},
        {"no end option",
         {{53, {DHCP_OFFER}}, {0, {}}},
         [](const DhcpClient& c) { EXPECT_EQ(c.last_type, DHCP_OFFER); },
         false},
        {"names that are host names",
         {{12, str("lab-7.print")}, {15, str(std::string("example.com") + '\0')}},
         [](const DhcpClient&) {
             EXPECT_STREQ(g_params.sys_name, "lab-7.print");
             EXPECT_STREQ(g_params.dns_domain, "example.com");
         }},
        {"names that are not",
         {{12, str("<b>x")}, {15, str("a b")}},
         [](const DhcpClient&) {
             EXPECT_STREQ(g_params.sys_name, "");
             EXPECT_STREQ(g_params.dns_domain, "");
         }},
        {"a host name longer than 63",
         {{12, str(std::string(64, 'a'))}},
         [](const DhcpClient&) { EXPECT_STREQ(g_params.sys_name, ""); }},
        {"time offset, NTP and SMTP servers while unset",
         {{2, be32(static_cast<uint32_t>(-3600))},
          {42, address_bytes("192.0.2.123")},
          {69, address_bytes("192.0.2.25")}},
         [](const DhcpClient&) {
             EXPECT_EQ(g_params.sntp_tzone, -1);
             EXPECT_STREQ(g_params.sntp_server.name, "192.0.2.123");
             EXPECT_STREQ(g_params.nf_smtp_srv.name, "192.0.2.25");
         }},
    };
    // Each case gets a fresh record and cleared DNS and names. The time offset and the NTP and
    // SMTP names are not cleared, so the later check sees the SMTP name set by the case before it.
    // cut takes bytes off the end after the end option, so the last option is left incomplete.
    for (const Case& k : cases) {
        dhcp_init(&c_);
        g_params.dns_primary = g_params.dns_secondary = 0;
        g_params.sys_name = "";
        g_params.dns_domain = "";
        DhcpReply r;
        r.options = k.options;
        r.end = k.end;
        Bytes b = r.bytes();
        b.resize(b.size() - static_cast<size_t>(k.cut));
        dhcp_parse_options(&c_, b.data(), static_cast<int>(b.size()));
        SCOPED_TRACE(k.name);
        k.check(c_);
    }
    // Set servers and a time zone are kept.
    g_params.sntp_tzone = 2;
    g_params.sntp_server.name = "pool.ntp.org";
    DhcpReply r;
    r.options = {
        {2, be32(3600)}, {42, address_bytes("192.0.2.1")}, {69, address_bytes("192.0.2.2")}};
    Bytes b = r.bytes();
    dhcp_parse_options(&c_, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(g_params.sntp_tzone, 2);
    EXPECT_STREQ(g_params.sntp_server.name, "pool.ntp.org");
    EXPECT_STREQ(g_params.nf_smtp_srv.name, "192.0.2.25");
}

// --- The state machine -------------------------------------------------------------------

TEST_F(Dhcp, ALeaseIsCheckedAppliedRenewedAndRebound) {
    // An earlier lease stored kind 3; the link-local address since then is
    // live only (its store waits for the gap).
    params_set("ip_set_by", "3", 1);
    // The live setter is ZeroConf, while the store already holds "3". The checks at the end show a
    // lease that leaves that stored value as it is.
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;
    start_client();
    DhcpSent d = expect_sent(DHCP_DISCOVER, true);
    // Before it holds an address, the client asks for broadcast replies.
    EXPECT_EQ(d.flags(), 0x8000);
    answer(d, typed(DHCP_OFFER, LEASE_120));
    DhcpSent r = expect_sent(DHCP_REQUEST, true);
    EXPECT_EQ(r.option_address(50), OFFERED);
    EXPECT_EQ(r.option_address(54), SERVER);
    // The REQUEST for an offer keeps the xid of the DISCOVER the OFFER answered.
    EXPECT_EQ(r.xid(), d.xid());  // the exchange the OFFER answered
    answer(r, typed(DHCP_ACK, LEASE_120));
    // The check asks for the address and listens its whole 200 ticks, past
    // ARP packets of other hosts.
    ASSERT_EQ(g_arp_targets.size(), 1u);
    // The ACK starts one ARP request for the offered address, and another host's unrelated ARP
    // request does not end the check early. The client stays REQUESTING until all DHCP_CHECK_TICKS
    // have passed.
    EXPECT_EQ(text(g_arp_targets[0]), OFFERED);
    uint8_t other[ARP_PACKET_LEN] = {0, 1, 8, 0, 6, 4, 0, 1};
    memcpy(other + 14, address_bytes("198.51.100.7").data(), 4);
    arp_input(other, ARP_PACKET_LEN);
    run_ticks(DHCP_CHECK_TICKS - 2);
    EXPECT_EQ(c_.state, DHCP_REQUESTING);
    run_ticks(2);
    EXPECT_EQ(c_.state, DHCP_BOUND);
    EXPECT_EQ(text(g_params.ip_addr), OFFERED);
    EXPECT_EQ(text(g_params.ip_mask), "255.255.255.0");
    EXPECT_EQ(text(g_params.ip_gate), SERVER);
    EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_DHCP);
    EXPECT_EQ(stored("ip_bootp_addr"), OFFERED);
    EXPECT_EQ(stored("ip_set_by"), "3");
    // Once bound, the packet socket is closed, so renewals and their replies go over UDP.
    EXPECT_EQ(c_.packet, nullptr);
    run_ticks(50);  // the new address is announced
    ASSERT_EQ(g_arp_targets.size(), 2u);
    EXPECT_EQ(text(g_arp_targets[1]), OFFERED);
    // T1 (60 s): a REQUEST to the server, with the address in ciaddr only.
    DhcpSent renew;
    // Assumes 100 ticks a second: nothing is sent until 60 s after the lease, and then a unicast
    // REQUEST follows within 20 ticks.
    EXPECT_FALSE(next_sent(&renew, 60 * 100 - 60));
    renew = expect_sent(DHCP_REQUEST, false, 20);
    EXPECT_NE(renew.xid(), r.xid());  // a new exchange
    EXPECT_EQ(renew.ciaddr(), OFFERED);
    EXPECT_EQ(renew.flags(), 0);
    EXPECT_EQ(renew.options().count(50) + renew.options().count(54), 0u);
    // No answer until T2 (105 s): the same REQUEST to everyone.
    DhcpSent rebind;
    EXPECT_FALSE(next_sent(&rebind, 45 * 100 - 10));
    // At T2 the REQUEST goes out broadcast through the packet socket again, still with ciaddr
    // only.
    rebind = expect_sent(DHCP_REQUEST, true, 20);
    EXPECT_EQ(rebind.ciaddr(), OFFERED);
    EXPECT_EQ(rebind.options().count(50) + rebind.options().count(54), 0u);
    // Its ACK is read: the new lease of 300 s renews after 150 s.
    answer(rebind, typed(DHCP_ACK, {{51, be32(300)}}));
    EXPECT_EQ(c_.state, DHCP_BOUND);
    EXPECT_EQ(c_.t1, 150u);
    EXPECT_FALSE(next_sent(&renew, 150 * 100 - 10));
    expect_sent(DHCP_REQUEST, false, 20);
}

// Each case leaves store tasks waiting before dhcp_apply_lease runs. The first is ip_setaddr from
// the network start, the second ZeroConf's own "ipno" and "mask" tasks, the third another setter
// of the same address with the lease's mask. The store file is emptied each round, so stored()
// shows only what the run wrote.
TEST_F(Dhcp, AnAddressStoreMadeBeforeALeaseRunsAfterItAndStoresNothing) {
    // Store tasks made for the link-local address (or another setter's) are
    // still waiting to run when the lease is applied: the lease decides, so
    // its kind stays live and stored, and its address is not stored.  A mask
    // store stays valid only when made for the mask the lease sets.
    struct Case {
        const char* made_by;
        std::function<void()> make_stores;
        const char* mask_stored;
    };
    const Case cases[] = {
        {"the network start", [] { ip_setaddr(addr("169.254.188.49"), 1, IP_SET_BY_ZEROCONF); },
         ""},
        {"ZeroConf after its announcements",
         [] {
             ASSERT_GE(zconf_start(), 0);
             // One task step per turn: stop once ZConf has made its stores.
             for (int i = 0; i < 5000 && task_find("ipno") < 0; ++i) {
                 if (task_ready_count() == 0) ++g_now;
                 main_loop_turn();
             }
             ASSERT_GE(task_find("ipno"), 0);
             ASSERT_GE(task_find("mask"), 0);
         },
         ""},
        {"another setter of the address the lease gives",
         [] { ip_setaddr(addr(OFFERED), 1, IP_SET_BY_SLP); }, "255.255.255.0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.made_by);
        reset_client();
        put("/etc/params.dat", "");
        g_params.ip_addr = addr("169.254.188.49");
        g_params.ip_mask = addr("255.255.0.0");
        g_params.ip_set_by = IP_SET_BY_ZEROCONF;
        k.make_stores();
        c_.offered = addr(OFFERED);
        c_.mask = addr("255.255.255.0");
        c_.router = addr(SERVER);
        dhcp_apply_lease(&c_, IP_SET_BY_DHCP);
        run_ready();
        EXPECT_LT(task_find("ipno"), 0);
        EXPECT_EQ(text(g_params.ip_addr), OFFERED);
        EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_DHCP);
        EXPECT_EQ(stored("ip_set_by"), "3");
        EXPECT_EQ(stored("ip_addr"), "");
        EXPECT_EQ(stored("ip_mask"), k.mask_stored);
    }
}

// capture_arp answers the check for the offered address, so the client sends a DECLINE within 5
// ticks. The DECLINE has ciaddr 0 and carries the address in option 50 and the server in option
// 54. It then waits DHCP_BACKOFF_FIRST before a new DISCOVER and keeps its link-local address.
TEST_F(Dhcp, AnOfferedAddressInUseIsDeclinedAsRfc2131Asks) {
    g_dhcp_taken.push_back(addr(OFFERED));
    start_client();
    DhcpSent d = expect_sent(DHCP_DISCOVER, true);
    answer(d, typed(DHCP_OFFER, LEASE_120));
    DhcpSent r = expect_sent(DHCP_REQUEST, true);
    answer(r, typed(DHCP_ACK, LEASE_120));
    DhcpSent decline = expect_sent(DHCP_DECLINE, true, 5);
    EXPECT_EQ(decline.ciaddr(), "0.0.0.0");
    EXPECT_EQ(decline.option_address(50), OFFERED);
    EXPECT_EQ(decline.option_address(54), SERVER);
    // RFC 2131 (section 3.1.5): at least ten seconds before it starts again.
    DhcpSent none;
    EXPECT_FALSE(next_sent(&none, DHCP_BACKOFF_FIRST - 2));
    expect_sent(DHCP_DISCOVER, true, 5);
    EXPECT_EQ(text(g_params.ip_addr), "169.254.188.49");
}

// A remembered lease makes the first message a REQUEST with option 50 only, no server id and
// ciaddr 0. On a NAK, the address is dropped only if DHCP set it: the client goes back to the
// link-local /16 address set by ZeroConf and starts the ZConf task. In both cases a DISCOVER
// follows after DHCP_BACKOFF_FIRST.
TEST_F(Dhcp, ANakAfterARestartFallsBackOnlyForAnAddressFromDhcp) {
    struct Case {
        int set_by;
        const char* after;
    };
    const Case cases[] = {{IP_SET_BY_DHCP, "169.254.188.49"},
                          {IP_SET_BY_PARAM_FILE, "198.51.100.99"}};
    for (const Case& k : cases) {
        reset_client();
        g_params.ip_bootp_addr = addr("198.51.100.99");
        g_params.ip_addr = addr("198.51.100.99");
        g_params.ip_mask = addr("255.255.255.0");
        g_params.ip_set_by = static_cast<uint16_t>(k.set_by);
        start_client();
        DhcpSent r = expect_sent(DHCP_REQUEST, true);
        EXPECT_EQ(r.option_address(50), "198.51.100.99");
        EXPECT_EQ(r.options().count(54), 0u);
        EXPECT_EQ(r.ciaddr(), "0.0.0.0");
        answer(r, typed(DHCP_NAK));
        EXPECT_EQ(text(g_params.ip_addr), k.after) << k.set_by;
        bool fallback = k.set_by == IP_SET_BY_DHCP;
        EXPECT_EQ(task_find("ZConf") >= 0, fallback) << k.set_by;
        if (fallback) {
            EXPECT_EQ(text(g_params.ip_mask), "255.255.0.0");
            EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_ZEROCONF);
        }
        DhcpSent none;
        EXPECT_FALSE(next_sent(&none, DHCP_BACKOFF_FIRST - 2));
        expect_sent(DHCP_DISCOVER, true, 5);
    }
}

// ip_bootp_addr is cleared each round, so every round starts with a DISCOVER. After the lease,
// ip_set_by is changed as if the address had been set statically. A NAK to the T1 renewal then
// leaves an address that DHCP did not set.
TEST_F(Dhcp, ANakWhileRenewingFallsBackOnlyForAnAddressFromDhcp) {
    for (int set_by : {IP_SET_BY_DHCP, IP_SET_BY_PARAM_FILE}) {
        reset_client();
        g_params.ip_addr = addr("169.254.188.49");
        g_params.ip_set_by = IP_SET_BY_ZEROCONF;
        g_params.ip_bootp_addr = 0;  // the first round remembered its lease
        start_client();
        lease(LEASE_120);
        g_params.ip_set_by = static_cast<uint16_t>(set_by);  // set statically meanwhile
        DhcpSent renew = expect_sent(DHCP_REQUEST, false, 6001);
        answer(renew, typed(DHCP_NAK));
        bool fallback = set_by == IP_SET_BY_DHCP;
        EXPECT_EQ(text(g_params.ip_addr), fallback ? "169.254.188.49" : OFFERED) << set_by;
        expect_sent(DHCP_DISCOVER, true, DHCP_BACKOFF_FIRST + 5);
    }
}

// A server that offers and then refuses every REQUEST: each DISCOVER after a
// NAK waits longer (10, 20, 40 s ...) up to the most; a bound lease starts
// the waits afresh.
TEST_F(Dhcp, NaksAndDeclinesBackOffLongerEachTime) {
    // Each DISCOVER that follows a NAK waits twice as long as the one before: 10, 20, 40, 80 and
    // 160 s, then the most, 300 s. deadline is pushed forward each round, or DHCP_RUN_TICKS would
    // end the client during the waits. A bound lease resets backoff to DHCP_BACKOFF_FIRST.
    start_client();
    std::vector<Tick> gaps;
    Tick nak_at = 0;
    for (int round = 0; round < 7; ++round) {
        DhcpSent d = expect_sent(DHCP_DISCOVER, true, DHCP_BACKOFF_MAX + 10);
        if (round) gaps.push_back((g_now - nak_at) / TICKS_PER_SECOND);
        answer(d, typed(DHCP_OFFER, LEASE_120));
        DhcpSent r = expect_sent(DHCP_REQUEST, true, 5);
        answer(r, typed(DHCP_NAK));
        nak_at = g_now;
        c_.deadline = g_now + DHCP_RUN_TICKS;  // the client would give up meanwhile
    }
    EXPECT_EQ(gaps, (std::vector<Tick>{10, 20, 40, 80, 160, 300}));
    DhcpSent d = expect_sent(DHCP_DISCOVER, true, DHCP_BACKOFF_MAX + 10);
    answer(d, typed(DHCP_OFFER, LEASE_120));
    answer(expect_sent(DHCP_REQUEST, true, 5), typed(DHCP_ACK, LEASE_120));
    run_ticks(DHCP_CHECK_TICKS + 1);
    ASSERT_EQ(c_.state, DHCP_BOUND);
    EXPECT_EQ(c_.backoff, DHCP_BACKOFF_FIRST);
}

// Once an offer is taken only its server's replies count: another host's
// NAK (by its server id, or without one) while requesting or renewing is
// dropped; while rebinding another server's ACK is taken, its NAK is not.
TEST_F(Dhcp, OnlyTheLeasesServerEndsIt) {
    const char* const STRANGER = "198.51.100.66";
    // Builds a reply with the given server id in options[1], or with no server id at all when
    // server is null.
    auto from = [](int type, const char* server, std::vector<std::pair<uint8_t, Bytes>> more = {}) {
        DhcpReply r = typed(type, more);
        if (server)
            r.options[1].second = address_bytes(server);
        else
            r.options.erase(r.options.begin() + 1);
        return r;
    };
    start_client();
    DhcpSent d = expect_sent(DHCP_DISCOVER, true);
    answer(d, typed(DHCP_OFFER, LEASE_120));
    DhcpSent r = expect_sent(DHCP_REQUEST, true);
    // Neither a stranger's NAK nor one without a server id ends the try, so the REQUEST is still
    // waiting.
    answer(r, from(DHCP_NAK, STRANGER));
    answer(r, from(DHCP_NAK, nullptr));
    EXPECT_EQ(c_.state, DHCP_REQUESTING);
    answer(r, typed(DHCP_ACK, LEASE_120));
    run_ticks(DHCP_CHECK_TICKS + 1);
    ASSERT_EQ(c_.state, DHCP_BOUND);
    DhcpSent renew = expect_sent(DHCP_REQUEST, false, 6001);
    answer(renew, from(DHCP_NAK, STRANGER));
    // While renewing, the stranger's ACK is dropped too, so the address and the RENEWING state
    // stay.
    answer(renew, from(DHCP_ACK, STRANGER, {{51, be32(600)}}));
    EXPECT_EQ(c_.state, DHCP_RENEWING);
    EXPECT_EQ(text(g_params.ip_addr), OFFERED);
    // T2 comes 45 s after T1, within 4600 ticks. While rebinding, the stranger's ACK makes it the
    // lease's server: T1 becomes 300, half of 600.
    DhcpSent rebind = expect_sent(DHCP_REQUEST, true, 4600);
    answer(rebind, from(DHCP_NAK, STRANGER));
    EXPECT_EQ(c_.state, DHCP_REBINDING);
    answer(rebind, from(DHCP_ACK, STRANGER, {{51, be32(600)}}));
    EXPECT_EQ(c_.state, DHCP_BOUND);
    EXPECT_EQ(c_.t1, 300u);
    // The new server's NAK now counts.
    renew = expect_sent(DHCP_REQUEST, false, 30001);
    answer(renew, from(DHCP_NAK, STRANGER));
    EXPECT_EQ(text(g_params.ip_addr), "169.254.188.49");
}

// A NAK ends a try or a lease only when it comes from the server's address
// (or the relay agent's that the server's replies came through) with the
// server's id: another host that sends the server's id from its own address
// ends nothing, also at a restart, before any server is known.
TEST_F(Dhcp, ANakCountsOnlyFromTheServersAddressAndId) {
    const char* const STRANGER = "198.51.100.66";
    const char* const RELAY = "198.51.100.254";
    auto nak_from = [](const char* id) {
        DhcpReply r = typed(DHCP_NAK);
        r.options[1].second = address_bytes(id);
        return r;
    };
    struct Case {
        const char* name;
        bool restart;       // a REQUEST for the remembered lease, else an offer's
        const char* relay;  // the giaddr of the OFFER, or nullptr
        const char* id;
        const char* source;
        bool taken;
    };
    const Case cases[] = {
        {"the server", false, nullptr, SERVER, SERVER, true},
        {"the server's id from another address", false, nullptr, SERVER, STRANGER, false},
        {"another server's id from its own address", false, nullptr, STRANGER, STRANGER, false},
        {"the server through its relay agent", false, RELAY, SERVER, RELAY, true},
        {"the server's id from another than its relay", false, RELAY, SERVER, STRANGER, false},
        {"a restart: a server", true, nullptr, STRANGER, STRANGER, true},
        {"a restart: the id from another address", true, nullptr, SERVER, STRANGER, false},
        {"a restart: no id", true, nullptr, nullptr, SERVER, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_client();
        g_params.ip_bootp_addr = k.restart ? addr(OFFERED) : 0;
        start_client();
        DhcpSent r;
        if (k.restart) {
            r = expect_sent(DHCP_REQUEST, true);
        } else {
            DhcpSent d = expect_sent(DHCP_DISCOVER, true);
            DhcpReply offer = typed(DHCP_OFFER, LEASE_120);
            if (k.relay) offer.giaddr = k.relay;
            answer(d, offer);
            r = expect_sent(DHCP_REQUEST, true);
        }
        int before = c_.state;
        DhcpReply nak = k.id ? nak_from(k.id) : typed(DHCP_NAK);
        if (!k.id) nak.options.erase(nak.options.begin() + 1);
        answer(r, nak, Wrap{.source = k.source});
        EXPECT_EQ(c_.state != before, k.taken);
    }
}

// Addresses the device cannot use are neither asked for nor applied; a
// router outside the subnet is dropped and the lease kept.
TEST_F(Dhcp, AddressesTheDeviceCannotUseAreRefused) {
    struct Case {
        const char* yiaddr;
        const char* mask;  // nullptr: no option 1
        bool taken;
    };
    const Case cases[] = {
        {OFFERED, "255.255.255.0", true},
        {"10.1.2.3", nullptr, true},  // the class mask
        {"127.0.0.1", "255.0.0.0", false},
        {"255.255.255.255", nullptr, false},
        {"0.0.0.5", "255.255.255.0", false},
        {"224.0.0.1", nullptr, false},
        {"198.51.100.0", "255.255.255.0", false},    // the subnet itself
        {"198.51.100.255", "255.255.255.0", false},  // its broadcast address
        {OFFERED, "255.0.255.0", false},             // no mask
        {OFFERED, "255.255.255.255", false},
    };
    for (const Case& k : cases) {
        DhcpReply r = typed(DHCP_ACK);
        r.yiaddr = k.yiaddr;
        if (k.mask) r.options.push_back({1, address_bytes(k.mask)});
        Bytes b = r.bytes();
        EXPECT_EQ(dhcp_reply_acceptable(b.data(), static_cast<int>(b.size())), k.taken)
            << k.yiaddr << " " << (k.mask ? k.mask : "-");
    }
    // An offer of loopback is not asked for; an ACK of it in answer to a
    // REQUEST ends that try like a NAK.
    start_client();
    DhcpSent d = expect_sent(DHCP_DISCOVER, true);
    DhcpReply loop = typed(DHCP_OFFER, LEASE_120);
    loop.yiaddr = "127.0.0.1";
    answer(d, loop);
    DhcpSent none;
    // The loopback OFFER draws no REQUEST, so the good OFFER that follows answers the same
    // DISCOVER's xid.
    EXPECT_FALSE(next_sent(&none, 10));
    answer(d, typed(DHCP_OFFER, LEASE_120));
    DhcpSent r = expect_sent(DHCP_REQUEST, true, 5);
    DhcpReply bogus = typed(DHCP_ACK, LEASE_120);
    bogus.yiaddr = "224.0.0.1";
    answer(r, bogus);
    // An ACK of a multicast address ends the try like a NAK: the client goes back to INIT, keeps
    // its link-local address and waits DHCP_BACKOFF_FIRST.
    EXPECT_EQ(c_.state, DHCP_INIT);
    EXPECT_EQ(text(g_params.ip_addr), "169.254.188.49");
    // A router outside the subnet is dropped, the lease taken.
    d = expect_sent(DHCP_DISCOVER, true, DHCP_BACKOFF_FIRST + 5);
    auto far_router = LEASE_120;
    // options[1] of LEASE_120 is the router (option 3). Here it lies outside the /24, so the lease
    // is taken with no router.
    far_router[1].second = address_bytes("192.0.2.1");
    answer(d, typed(DHCP_OFFER, far_router));
    r = expect_sent(DHCP_REQUEST, true, 5);
    answer(r, typed(DHCP_ACK, far_router));
    run_ticks(DHCP_CHECK_TICKS + 1);
    EXPECT_EQ(c_.state, DHCP_BOUND);
    EXPECT_EQ(text(g_params.ip_addr), OFFERED);
    EXPECT_EQ(c_.router, 0u);
}

// Settings from replies reach the store at most once a minute each: a new
// name in every reply is written once, and the last one waits in RAM until
// a reply after the minute stores it.
TEST_F(Dhcp, LearnedSettingsAreStoredAtMostOnceAMinute) {
    // Counts entries of the key in the store image, each starting at the image's start or after a
    // NUL and ending in a NUL. The test reads that count as the number of writes of that key.
    auto writes = [this](const std::string& key) {
        std::string image = get("/etc/params.dat");
        int n = 0;
        for (size_t p = 0; (p = image.find(key + '\0', p)) != std::string::npos; p += key.size())
            if (p == 0 || image[p - 1] == '\0') ++n;
        return n;
    };
    auto reply_with = [this](const std::string& name, const char* dns) {
        DhcpReply r = typed(DHCP_ACK, {{12, str(name)}, {6, address_bytes(dns)}});
        Bytes b = r.bytes();
        dhcp_parse_options(&c_, b.data(), static_cast<int>(b.size()));
    };
    // Six replies 10 s apart, from 0 to 50 s, each with a new name. Only the first name and DNS
    // server are written. The later ones wait in RAM until a minute has passed since that write.
    for (int i = 0; i < 6; ++i) {
        reply_with("host-" + std::to_string(i), i % 2 ? "192.0.2.53" : "192.0.2.54");
        g_now += 10 * TICKS_PER_SECOND;
    }
    EXPECT_EQ(writes("sys_name"), 1);
    EXPECT_EQ(writes("dns_primary"), 1);
    EXPECT_EQ(stored("sys_name"), "host-0");
    // A minute after the store: the reply's own name is stored at once.
    reply_with("host-6", "192.0.2.53");
    EXPECT_EQ(writes("sys_name"), 2);
    EXPECT_EQ(stored("sys_name"), "host-6");
    EXPECT_EQ(stored("dns_primary"), "192.0.2.53");
    // A value that waited is stored by the first reply after its minute,
    // also one without that option.
    g_now += TICKS_PER_SECOND;
    reply_with("host-7", "192.0.2.53");
    EXPECT_EQ(stored("sys_name"), "host-6");
    g_now += DHCP_LEARN_TICKS;
    DhcpReply plain = typed(DHCP_ACK);
    Bytes b = plain.bytes();
    dhcp_parse_options(&c_, b.data(), static_cast<int>(b.size()));
    EXPECT_EQ(stored("sys_name"), "host-7");
    EXPECT_EQ(writes("sys_name"), 3);
    // With no reply after it (a long lease), a waiting value is stored when
    // its minute ends, not left unused until the next renewal.
    g_now += TICKS_PER_SECOND;
    reply_with("host-8", "192.0.2.54");
    EXPECT_EQ(stored("sys_name"), "host-7");
    // No reply comes after host-8. The waiting value is stored when its minute ends: not after 58
    // s, but after 59 s, one second after it was learned.
    run_ticks(DHCP_LEARN_TICKS - 2 * TICKS_PER_SECOND);
    EXPECT_EQ(stored("sys_name"), "host-7");
    run_ticks(TICKS_PER_SECOND);
    EXPECT_EQ(stored("sys_name"), "host-8");
    EXPECT_EQ(stored("dns_primary"), "192.0.2.54");
    EXPECT_EQ(writes("sys_name"), 4);
}

// Transaction ids are random, not the tick.
TEST_F(Dhcp, TransactionIdsAreRandom) {
    // The tick is fixed, so ids taken from the clock would all be 0x12345678. Eight distinct ids,
    // none of them that value, rule this out.
    g_now = 0x12345678;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        dhcp_build_discover(&c_);
        ids.push_back(c_.xid);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x12345678u), 0);
}

TEST_F(Dhcp, RepliesForOthersAreIgnoredAndALinkChangeStartsAgain) {
    start_client();
    DhcpSent d = expect_sent(DHCP_DISCOVER, true);
    // Three replies that are not for this exchange: another xid, source port 1067, another
    // client's MAC. None draws a REQUEST.
    answer(d, typed(DHCP_OFFER), Wrap{}, 1);            // another xid
    answer(d, typed(DHCP_OFFER), Wrap{.sport = 1067});  // not from a server's port
    DhcpReply other = typed(DHCP_OFFER);
    other.chaddr = OTHER_MAC;
    answer(d, other);
    DhcpSent none;
    EXPECT_FALSE(next_sent(&none, 10));
    // A link change while waiting for an offer: a new DISCOVER at once.
    task_broadcast(EV_NET_CHANGE);
    DhcpSent again = expect_sent(DHCP_DISCOVER, true, 2);
    // Seven header words bring 8 bytes of IP options, and the OFFER is still read.
    answer(again, typed(DHCP_OFFER, LEASE_120), Wrap{.ihl = 7});
    DhcpSent r = expect_sent(DHCP_REQUEST, true, 2);
    answer(r, typed(DHCP_ACK, LEASE_120));
    run_ticks(DHCP_CHECK_TICKS + 1);
    ASSERT_EQ(c_.state, DHCP_BOUND);
    // A link change while bound.
    task_broadcast(EV_NET_CHANGE);
    expect_sent(DHCP_DISCOVER, true, 2);
}

// A server that answers before the client reads: as the packet socket for
// the client's next message is opened (once bound, one for each message),
// an OFFER for that message's xid is queued into the UDP socket, once.
DhcpClient* g_quick_client = nullptr;

// When a packet socket opens while armed, an OFFER for the client's current xid is queued on the
// newest UDP end, and the hook disarms itself. This depends on the client choosing the message's
// xid before it opens the socket. The REQUEST's xid check in the next test confirms it does.
const DhcpIo QUICK_IO = {
    [] {
        Connection* c = pair_end(&g_packet_ends);
        if (g_quick_client && !g_udp_ends.empty()) {
            DhcpReply r = typed(DHCP_OFFER, LEASE_120);
            r.xid = g_quick_client->xid;
            Bytes m = r.bytes();
            EXPECT_EQ(send(g_udp_ends.back(), m.data(), m.size(), 0),
                      static_cast<ssize_t>(m.size()));
            g_quick_client = nullptr;
        }
        return c;
    },
    [] { return pair_end(&g_udp_ends); },
    [](uint32_t* out) {
        *out = g_params.ip_addr;
        return 0;
    },
};

// The REQUEST must follow within 2 ticks with the DISCOVER's xid. That happens only if the client
// reads the OFFER that was already waiting in its UDP socket when it started to listen.
TEST_F(Dhcp, AnOfferThatComesBeforeTheClientReadsIsTaken) {
    // Bound, the client's UDP socket is still the one opened for the
    // address before the lease; a link change starts an exchange whose
    // OFFER waits in the UDP socket by the time the client reads.
    start_client();
    lease(LEASE_120);
    dhcp_set_io(&QUICK_IO);
    g_quick_client = &c_;
    task_broadcast(EV_NET_CHANGE);
    DhcpSent d = expect_sent(DHCP_DISCOVER, true, 2);
    EXPECT_EQ(g_quick_client, nullptr);
    DhcpSent r;
    g_quick_client = nullptr;
    ASSERT_TRUE(next_sent(&r, 2)) << "the OFFER that waited was lost";
    EXPECT_EQ(r.type(), DHCP_REQUEST);
    EXPECT_EQ(r.xid(), d.xid());
}

// With BOOTP also on, DISCOVER and BOOTP requests alternate on the packet socket, 30 of each. The
// client ends between DHCP_RUN_TICKS and two reply periods after that. The loop stops when the
// client is done or 1000 ticks pass in silence.
TEST_F(Dhcp, WithoutAServerTheClientAsksEvery500TicksAndGivesUpAfter30000) {
    g_params.ip_bootp = 1;
    Tick start = g_now;
    start_client();
    int discovers = 0, bootp = 0;
    DhcpSent s;
    while (next_sent(&s, 1000)) {
        ASSERT_TRUE(s.raw);
        s.type() == DHCP_DISCOVER ? ++discovers : ++bootp;
        if (g_client_done) break;
    }
    EXPECT_TRUE(g_client_done);
    EXPECT_GE(g_now - start, DHCP_RUN_TICKS);
    EXPECT_LT(g_now - start, DHCP_RUN_TICKS + 2 * DHCP_REPLY_TICKS);
    EXPECT_EQ(discovers, 30);
    EXPECT_EQ(bootp, 30);
    EXPECT_EQ(text(g_params.ip_addr), "169.254.188.49");  // not the client's to replace
}

// With DHCP off, the client sends a BOOTP request: type 0 and no options but the end option. A
// reply without option 53 is read as a BOOTP answer. It sets the address, the mask and the
// gateway, marks them as set by BOOTP and ends the client.
TEST_F(Dhcp, ABootpReplyGivesTheAddressAndEndsTheClient) {
    g_params.ip_dhcp = 0;
    g_params.ip_bootp = 1;
    start_client();
    DhcpSent s;
    ASSERT_TRUE(next_sent(&s));
    EXPECT_TRUE(s.raw);
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.options().size(), 0u);
    DhcpReply r;
    r.options = {{1, address_bytes("255.255.255.0")}, {3, address_bytes(SERVER)}};
    answer(s, r);
    run_ready();
    EXPECT_TRUE(g_client_done);
    EXPECT_EQ(text(g_params.ip_addr), OFFERED);
    EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_BOOTP);
    EXPECT_EQ(text(g_params.ip_gate), SERVER);
}

}  // namespace
