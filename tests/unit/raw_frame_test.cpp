// The raw frame layer: the IPv4/UDP intake against hostile lengths and
// checksums, the dispatcher, send contexts, and (in a network namespace of
// the test's own, with a veth pair) the receive ring, oversize frames,
// bursts, the loop's sleep and the gather send.
#include "core/raw_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/buffer.h"
#include "core/param_record.h"
#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "tests/unit/bpf_run.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/netns_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using ipv4_text::addr;

// This is the one's complement of the folded sum from inet_sum. The optional starting sum lets
// build() fold the UDP pseudo-header in before the segment itself.
uint16_t checksum(const uint8_t* p, int n, uint32_t sum = 0) {
    return static_cast<uint16_t>(~inet_sum(p, n, sum));
}

// An IPv4/UDP datagram with correct header and UDP checksums.
struct Datagram {
    // The defaults form a valid datagram from a peer to the address Intake gives the device. It
    // goes to ENPC_UDP_PORT, so it reaches the ENPC consumer unless a test changes it.
    const char* src = "198.51.100.1";
    const char* dst = "198.51.100.2";
    uint16_t sport = 40000;
    uint16_t dport = ENPC_UDP_PORT;
    std::string payload = "hello enpc";

    // The default 10-byte payload gives a UDP length of 18 and a total length of 38. The header
    // checksum is computed while its field is still zero from the vector's fill. The UDP checksum
    // covers a pseudo-header of both addresses, protocol 17 and the UDP length, and a computed
    // zero is written as 0xffff because zero in that field means no checksum.
    Bytes build() const {
        int udp_len = 8 + static_cast<int>(payload.size());
        Bytes b(20 + udp_len);
        uint8_t* ip = b.data();
        // Version 4 with IHL 5, a 20-byte header with no options.
        ip[0] = 0x45;
        put_be16(ip + 2, static_cast<uint16_t>(b.size()));
        ip[8] = 64;
        ip[9] = 17;
        uint32_t s = addr(src), d = addr(dst);
        memcpy(ip + 12, &s, 4);
        memcpy(ip + 16, &d, 4);
        put_be16(ip + 10, checksum(ip, 20));
        uint8_t* udp = ip + 20;
        put_be16(udp, sport);
        put_be16(udp + 2, dport);
        put_be16(udp + 4, static_cast<uint16_t>(udp_len));
        memcpy(udp + 8, payload.data(), payload.size());
        uint32_t pseudo = inet_sum(ip + 12, 8, 0) + 17 + static_cast<uint32_t>(udp_len);
        uint16_t c = checksum(udp, udp_len, pseudo);
        put_be16(udp + 6, c == 0 ? 0xffff : c);
        return b;
    }
};

void fix_header_checksum(Bytes& b) {
    put_be16(b.data() + 10, 0);
    // The header length comes from the IHL nibble but is clamped to the buffer, so an IHL of 15 on
    // a 38-byte datagram sums only the bytes that exist.
    int header = std::min<int>((b[0] & 0x0f) * 4, static_cast<int>(b.size()));
    put_be16(b.data() + 10, checksum(b.data(), header));
}

std::vector<int> g_consumed;  // lengths the ENPC consumer saw
// Returns 1 for every datagram and records the length it was given, which is the UDP payload
// length.
int counting_consumer(uint8_t*, int length) {
    g_consumed.push_back(length);
    return 1;
}

class Intake : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_params_ = g_params;
        saved_product_ = g_product;
        g_params.ip_addr = addr("198.51.100.2");
        g_params.ip_mask = addr("255.255.255.0");
        g_ip_broadcast = addr("198.51.100.255");
        g_consumed.clear();
        raw_set_enpc_consumer(counting_consumer);
        g_net.ip_hook = ip_rx_hook;
        static const uint8_t mac[6] = {0x02, 0x50, 0x53, 0, 0, 1};
        memcpy(g_product.ethaddr0, mac, 6);
    }
    void TearDown() override {
        raw_set_enpc_consumer(nullptr);
        g_net.ip_hook = nullptr;
        g_ip_broadcast = 0;
        g_params = saved_params_;
        g_product = saved_product_;
    }
    // The datagram in a heap block of exactly its length, so that a read
    // past the received bytes is caught.
    static int feed(const Bytes& b, int received = -1) {
        size_t n = received < 0 ? b.size() : static_cast<size_t>(received);
        // A received count below the datagram's size cuts it. A count of zero still allocates one
        // byte so the pointer handed over is valid.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n > 0 ? n : 1]);
        memcpy(exact.get(), b.data(), std::min(n, b.size()));
        return ip_rx_hook(exact.get(), static_cast<int>(n));
    }
    ParamRecord saved_params_;
    ProductRecord saved_product_;
};

// The hook returns 1 in every case, valid or not. Only whether the consumer saw the datagram tells
// acceptance from rejection.
TEST_F(Intake, HostileLengthsAndChecksums) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        int received;  // bytes handed over; -1 for the datagram's length
        bool reaches_enpc;
    };
    // Finds the UDP header from the IHL, so it follows any options a case inserted.
    auto udp = [](Bytes& b) { return b.data() + (b[0] & 0x0f) * 4; };
    const Case cases[] = {
        {"valid datagram", [](Bytes&) {}, -1, true},
        {"zero UDP checksum is not tested", [&](Bytes& b) { put_be16(udp(b) + 6, 0); }, -1, true},
        {"wrong UDP checksum", [&](Bytes& b) { udp(b)[6] ^= 0x10; }, -1, false},
        {"IHL below 5",
         [](Bytes& b) {
             // IHL 4 claims a 16-byte header, below the 20-byte minimum. The header checksum is
             // made valid again so only the length decides.
             b[0] = 0x44;
             fix_header_checksum(b);
         },
         -1, false},
        {"IHL 0", [](Bytes& b) { b[0] = 0x40; }, -1, false},
        {"IHL 15 on a short datagram",
         [](Bytes& b) {
             // IHL 15 claims a 60-byte header, but only 30 bytes are handed over.
             b[0] = 0x4f;
             fix_header_checksum(b);
         },
         30, false},
        {"header options",
         [](Bytes& b) {
             // Four zero bytes of options go in after the fixed header, and IHL 6 covers them. The
             // total length and header checksum are made to match and the UDP checksum stays
             // valid, yet the datagram is refused.
             b.insert(b.begin() + 20, 4, 0);
             b[0] = 0x46;
             put_be16(b.data() + 2, static_cast<uint16_t>(b.size()));
             fix_header_checksum(b);
         },
         -1, false},
        {"total length beyond the bytes received",
         [](Bytes& b) {
             // The length claims 200 bytes more than are handed over.
             put_be16(b.data() + 2, static_cast<uint16_t>(b.size() + 200));
             fix_header_checksum(b);
         },
         -1, false},
        {"total length shorter than the header",
         [](Bytes& b) {
             // A total length of 12 is less than the 20-byte header.
             put_be16(b.data() + 2, 12);
             fix_header_checksum(b);
         },
         -1, false},
        {"UDP length beyond the datagram", [&](Bytes& b) { put_be16(udp(b) + 4, 400); }, -1, false},
        {"UDP length below its header", [&](Bytes& b) { put_be16(udp(b) + 4, 4); }, -1, false},
        {"cut inside the IPv4 header", [](Bytes&) {}, 12, false},
        {"cut inside the UDP header",
         [](Bytes& b) {
             // Exactly the 20-byte header and half a UDP header, with a total length that agrees.
             b.resize(24);
             put_be16(b.data() + 2, 24);
             fix_header_checksum(b);
         },
         -1, false},
        {"more fragments",
         [](Bytes& b) {
             // 0x20 in the flags byte is More Fragments.
             b[6] = 0x20;
             fix_header_checksum(b);
         },
         -1, false},
        {"fragment offset",
         [](Bytes& b) {
             // 0x08 in the low byte is a fragment offset of eight 8-byte units, 64 bytes in.
             b[7] = 0x08;
             fix_header_checksum(b);
         },
         -1, false},
        {"don't fragment is fine",
         [](Bytes& b) {
             // 0x40 is Don't Fragment, which alone does not make a fragment.
             b[6] = 0x40;
             fix_header_checksum(b);
         },
         -1, true},
        {"TTL 0",
         [](Bytes& b) {
             b[8] = 0;
             fix_header_checksum(b);
         },
         -1, false},
        {"bad header checksum", [](Bytes& b) { b[10] ^= 1; }, -1, false},
        {"IPv6 version nibble",
         [](Bytes& b) {
             // Version 6 with IHL 5 and a valid header checksum, so only the version nibble
             // rejects it.
             b[0] = 0x65;
             fix_header_checksum(b);
         },
         -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh valid datagram, and the consumer log is cleared so one
        // case cannot count for the next.
        Bytes b = Datagram{}.build();
        c.change(b);
        g_consumed.clear();
        EXPECT_EQ(feed(b, c.received), 1);
        EXPECT_EQ(g_consumed.size(), c.reaches_enpc ? 1u : 0u);
    }
}

// The payload "ab" gives a 30-byte datagram, and 16 zero bytes pad it to 46, the smallest Ethernet
// payload. The consumer still gets 2 bytes, a length taken from the headers rather than from the
// bytes received.
TEST_F(Intake, PaddingBehindTheDatagramIsNotPartOfIt) {
    Datagram d;
    d.payload = "ab";  // a short datagram, padded to the Ethernet minimum
    Bytes b = d.build();
    b.resize(46, 0);
    EXPECT_EQ(feed(b), 1);
    EXPECT_EQ(g_consumed, std::vector<int>({2}));
    // A UDP length shorter than the IPv4 payload: the checksum covers the
    // UDP length only.
    Bytes inner = d.build();
    // The IPv4 total length grows by 6 to 36 while the UDP length stays 10. The checksum from
    // build() still holds because it covers those 10 bytes only.
    Bytes longer = inner;
    longer.resize(inner.size() + 6, 0);
    put_be16(longer.data() + 2, static_cast<uint16_t>(longer.size()));
    fix_header_checksum(longer);
    g_consumed.clear();
    EXPECT_EQ(feed(longer), 1);
    EXPECT_EQ(g_consumed, std::vector<int>({2}));
}

TEST_F(Intake, DestinationsByAddressState) {
    struct Case {
        const char* name;
        const char* own;
        const char* dst;
        bool reaches_enpc;
    };
    const Case cases[] = {
        {"own address", "198.51.100.2", "198.51.100.2", true},
        {"another host", "198.51.100.2", "198.51.100.7", false},
        {"limited broadcast", "198.51.100.2", "255.255.255.255", true},
        {"subnet broadcast", "198.51.100.2", "198.51.100.255", true},
        {"mDNS group", "198.51.100.2", "224.0.0.251", true},
        {"other multicast", "198.51.100.2", "224.0.1.22", false},
        {"broadcast before an address", "0.0.0.0", "255.255.255.255", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_params.ip_addr = addr(c.own);
        Datagram d;
        d.dst = c.dst;
        g_consumed.clear();
        feed(d.build());
        EXPECT_EQ(g_consumed.size(), c.reaches_enpc ? 1u : 0u);
    }
}

TEST(UdpPorts, AllowedBeforeAnAddress) {
    struct Case {
        uint16_t sport, dport;
        bool allowed;
    };
    // Only a datagram from port 67 to 68, or one from source port 138, is allowed. 138 as a
    // destination, 67 to another port and 40000 to 3289 are not.
    const Case cases[] = {{67, 68, true}, {68, 67, false}, {67, 69, false},
                          {138, 9, true}, {9, 138, false}, {40000, 3289, false}};
    for (const Case& c : cases) {
        uint8_t udp[8] = {};
        put_be16(udp, c.sport);
        put_be16(udp + 2, c.dport);
        EXPECT_EQ(udp_port_allowed(udp), c.allowed) << c.sport << "->" << c.dport;
    }
}

TEST(InetSum, FoldsAndHandlesOddLengths) {
    // The example of RFC 1071: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2.
    const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(inet_sum(data, 8, 0), 0xddf2u);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    // A trailing odd byte counts as the high half of a 16-bit word, so 0x56 adds 0x5600.
    EXPECT_EQ(inet_sum(odd, 3, 0), 0x1234u + 0x5600u);
    // Zero bytes with a starting sum of 0x1ffff: 0xffff plus 0x1 gives 0x10000, and folding that
    // once more gives 1.
    EXPECT_EQ(inet_sum(data + 1, 0, 0x1ffff), 1u);  // folded twice
}

// Same setup as Intake, so IPv4 frames reach the counting consumer.
class Dispatch : public Intake {};

TEST_F(Dispatch, ByEtherType) {
    const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 9};
    // Builds a frame to the device's MAC from src with the given EtherType, followed by the
    // payload.
    auto frame = [&](uint16_t type, const Bytes& payload, const uint8_t* src) {
        Bytes f(14);
        memcpy(f.data(), g_product.ethaddr0, 6);
        memcpy(f.data() + 6, src, 6);
        put_be16(f.data() + 12, type);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    };
    // The counters are process-wide, so only the change from this baseline is checked.
    uint32_t unknown = net_counters()->rx_unknown_type;
    Bytes ip = Datagram{}.build();
    // raw_dispatch returns 1 for every frame below, whether the frame is taken or dropped.
    EXPECT_EQ(raw_dispatch(frame(0x0800, ip, peer).data(), static_cast<int>(ip.size() + 14)), 1);
    EXPECT_EQ(g_consumed.size(), 1u);
    // Our own frame seen again is not taken.
    Bytes own = frame(0x0800, ip, g_product.ethaddr0);
    EXPECT_EQ(raw_dispatch(own.data(), static_cast<int>(own.size())), 1);
    EXPECT_EQ(g_consumed.size(), 1u);
    // An 802.3 length field: dropped and not counted as unknown.
    Bytes llc = frame(0x0040, Bytes(64, 0xaa), peer);
    EXPECT_EQ(raw_dispatch(llc.data(), static_cast<int>(llc.size())), 1);
    EXPECT_EQ(net_counters()->rx_unknown_type, unknown);
    // 0x88b5 lies above the 802.3 length range and is not handled here, so it is counted as an
    // unknown type.
    Bytes other = frame(0x88b5, Bytes(46, 0), peer);
    EXPECT_EQ(raw_dispatch(other.data(), static_cast<int>(other.size())), 1);
    EXPECT_EQ(net_counters()->rx_unknown_type, unknown + 1);
    // Shorter than an Ethernet header.
    EXPECT_EQ(raw_dispatch(other.data(), 13), 1);
}

// The packet socket's filter, run by the kernel: the frames the layer takes
// (broadcast and multicast, ARP and other kinds, its UDP ports) pass whole;
// unicast TCP of the print and web servers, other UDP and fragments, which
// the host's own stack handles, never reach it.
TEST(FrameFilter, PassesOnlyTheFramesTheLayerTakes) {
    // Builds an Ethernet frame with IPv4 fields and ports but no checksums. Unused bytes are
    // filled with 0x5a, and any cut is applied after all fields are written.
    struct Frame {
        const char* to = "02:00:00:00:00:01";  // this host
        uint16_t type = ETH_TYPE_IPV4;
        int ihl = 5;
        uint8_t protocol = 17;
        uint16_t fragment = 0x4000;  // Don't Fragment
        uint16_t sport = 40000;
        uint16_t dport = ENPC_UDP_PORT;
        size_t payload = 18;
        size_t cut = 0;  // the frame cut to this many bytes, when set

        Bytes build() const {
            // With IHL 7 the ports move 8 bytes further in, behind 28 bytes of header.
            Bytes f(14 + static_cast<size_t>(ihl) * 4 + 8 + payload, 0x5a);
            unsigned m[6];
            sscanf(to, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
            for (int i = 0; i < 6; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(m[i]);
            const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 9};
            memcpy(f.data() + 6, peer, 6);
            put_be16(f.data() + 12, type);
            uint8_t* ip = f.data() + 14;
            ip[0] = static_cast<uint8_t>(0x40 | ihl);
            put_be16(ip + 2, static_cast<uint16_t>(f.size() - 14));
            put_be16(ip + 6, fragment);
            ip[8] = 64;
            ip[9] = protocol;
            uint8_t* udp = ip + ihl * 4;
            put_be16(udp, sport);
            put_be16(udp + 2, dport);
            if (cut) f.resize(cut);
            return f;
        }
    };
    struct Case {
        const char* name;
        Frame frame;
        bool passes;
    };
    // A fragment field of 0x2000 is More Fragments and 0x0010 a non-zero offset, and both are
    // refused. A cut to 35 bytes ends one byte past the IPv4 header, short of the ports, and is
    // refused, while a 6-byte broadcast frame passes whole.
    const Case cases[] = {
        {"ENPC to this host", {}, true},
        {"ENPC with IP options", {.ihl = 7}, true},
        {"ENPC, large", {.payload = 2100}, true},
        {"DHCP answer", {.sport = 67, .dport = 68}, true},
        {"NetBIOS datagram", {.sport = 138, .dport = 138}, true},
        {"broadcast UDP to port 9", {.to = "ff:ff:ff:ff:ff:ff", .dport = 9}, true},
        {"multicast DNS", {.to = "01:00:5e:00:00:fb", .sport = 5353, .dport = 5353}, true},
        {"multicast TCP-looking", {.to = "01:00:5e:00:00:01", .protocol = 6, .dport = 80}, true},
        {"ARP", {.type = 0x0806}, true},
        {"another kind", {.type = 0x88b5}, true},
        {"TCP to 80", {.protocol = 6, .dport = 80}, false},
        {"TCP to 9100", {.protocol = 6, .dport = 9100}, false},
        {"TCP to 515", {.protocol = 6, .dport = 515}, false},
        {"TCP to the ENPC port", {.protocol = 6}, false},
        {"ICMP", {.protocol = 1}, false},
        {"UDP to 161", {.dport = 161}, false},
        {"UDP from 67 to 67", {.sport = 67, .dport = 67}, false},
        {"UDP from 68 to 67", {.sport = 68, .dport = 67}, false},
        {"ENPC, first fragment", {.fragment = 0x2000}, false},
        {"ENPC, later fragment", {.fragment = 0x0010}, false},
        {"ENPC cut before its ports", {.cut = 14 + 20 + 1}, false},
        {"IPv4 cut before the protocol", {.cut = 20}, false},
        {"shorter than a link header", {.to = "ff:ff:ff:ff:ff:ff", .cut = 6}, true},
    };
    for (const Case& c : cases) {
        Bytes f = c.frame.build();
        // Any run result other than -2 is taken as a verdict. A non-negative one is the number of
        // bytes kept, and a passing frame must be kept whole.
        int kept = bpf_run::run(raw_frame_filter(), f);
        ASSERT_NE(kept, -2) << c.name;
        EXPECT_EQ(kept >= 0, c.passes) << c.name;
        if (kept >= 0) {
            EXPECT_EQ(kept, static_cast<int>(f.size())) << c.name;
        }
    }
}

// RAW_PIECES_MAX pieces fit. A piece of zero or negative length is refused without marking the
// frame, while one past the limit is refused and marks it; raw_send then sends nothing until a
// reset clears the mark.
TEST(SendContext, AFrameHoldsFourteenPiecesAndNoMore) {
    RawFrame* rf = rawframe_alloc();
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rawframe_reset(rf), 1);
    uint8_t piece[4] = {1, 2, 3, 4};
    EXPECT_EQ(frame_add_segment(rf, piece, 0), 0);  // nothing for an empty piece
    EXPECT_EQ(frame_add_segment(rf, piece, -5), 0);
    EXPECT_EQ(rf->overflow, 0);
    for (int i = 0; i < RAW_PIECES_MAX; ++i) EXPECT_EQ(frame_add_segment(rf, piece, 4), 1);
    EXPECT_EQ(rf->count, RAW_PIECES_MAX);
    EXPECT_EQ(rf->payload_length, 4 * RAW_PIECES_MAX);
    EXPECT_EQ(frame_add_segment(rf, piece, 4), 0);
    EXPECT_EQ(rf->count, RAW_PIECES_MAX);
    // A frame with a piece missing is never sent.
    uint32_t sent = net_counters()->tx_frames;
    // sending stays 0 and tx_frames is unchanged, so the frame never entered the send path.
    EXPECT_EQ(raw_send(rf, MAC_BROADCAST, 0x88b5), 0);
    EXPECT_EQ(rf->sending, 0);
    EXPECT_EQ(net_counters()->tx_frames, sent);
    // A reset makes it usable again.
    EXPECT_EQ(rawframe_reset(rf), 1);
    EXPECT_EQ(rf->overflow, 0);
    EXPECT_EQ(rf->count, 0);
    EXPECT_EQ(raw_send(rf, MAC_BROADCAST, 0x88b5), 0);  // no piece: nothing to send
    rawframe_free(rf);
}

TEST(ReceiveBuffers, StrayAndSecondFreesAreRefused) {
    // After init every one of the RAW_RX_BUFFERS buffers is free.
    ASSERT_EQ(raw_rx_init(), 0);
    EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
    uint8_t elsewhere[16];
    // A pointer outside the pool is ignored, and the free count stays the same.
    raw_frame_free(elsewhere);
    EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
    // Nothing has been handed out: a free buffer cannot be freed again.
    EXPECT_EQ(raw_rx_next(), nullptr);
    EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
}

// --- In a network namespace of the test's own -----------------------------------------

using kernel_fixture::g_now;

// Holds every descriptor the loop passes to its sleeper, in order; empty means the loop never
// slept.
std::vector<int> g_sleep_fds;
// Records the sleep and answers at once whether the socket is readable.
int frame_count_sleep(int fd, long) {
    g_sleep_fds.push_back(fd);
    // With no socket it reports nothing ready, and the zero poll timeout keeps the test from ever
    // blocking.
    if (fd < 0) return 0;
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0);
}

std::vector<int> g_frames_delivered;  // frame lengths the frame hook saw
uint8_t* g_kept = nullptr;            // a frame the hook keeps (keep_next)
bool g_keep_next = false;
// Returning 0 leaves the frame's buffer with the consumer, which must give it back later;
// returning 1 hands it straight back to the ring.
int recording_hook(uint8_t* frame, int length) {
    g_frames_delivered.push_back(length);
    if (g_keep_next) {
        g_keep_next = false;
        g_kept = frame;
        return 0;
    }
    return 1;
}

// Opens an ETH_P_ALL packet socket bound to one interface, or returns -1 when creating or binding
// it fails.
int packet_socket(const char* ifname) {
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return -1;
    return s;
}

// Reads an interface's MAC through SIOCGIFHWADDR.
void hwaddr(const char* ifname, uint8_t* out) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    ioctl(s, SIOCGIFHWADDR, &ifr);
    memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
    close(s);
}

// The device's side (the raw frame layer on "rxa") and a peer on "rxb".
struct Wire {
    int peer = -1;
    int observer = -1;  // a second socket on rxa: sees what the layer's socket sees
    uint8_t own[6], peer_mac[6];

    // The kernel fixture starts first, then the sleeper, raw area, receive ring and send state,
    // and last g_net with ready set. The device MAC goes into g_product.ethaddr0 so frames sourced
    // from it are recognised as its own.
    Wire() {
        kernel_fixture::kernel_start();
        loop_set_sleeper(frame_count_sleep);
        raw_area_init();
        EXPECT_EQ(raw_rx_init(), 0);
        raw_tx_reset();
        g_net.ifname = "rxa";
        g_net.packet_socket = packet_socket("rxa");
        g_net.ifindex = static_cast<int>(if_nametoindex("rxa"));
        g_net.frame_hook = recording_hook;
        g_net.ready = 1;
        hwaddr("rxa", own);
        hwaddr("rxb", peer_mac);
        memcpy(g_product.ethaddr0, own, 6);
        peer = packet_socket("rxb");
        // The observer gets its own copy of every frame on rxa, so settle() can wait without
        // taking frames from the layer's socket.
        observer = packet_socket("rxa");
        EXPECT_GE(g_net.packet_socket, 0);
        EXPECT_GE(peer, 0);
    }

    Bytes frame(int length, const uint8_t* dst, const uint8_t* src, uint8_t fill = 0x5a) const {
        Bytes f(static_cast<size_t>(length), fill);
        memcpy(f.data(), dst, 6);
        memcpy(f.data() + 6, src, 6);
        // EtherType 0x88b5 is the one the dispatch test counts as unknown.
        put_be16(f.data() + 12, 0x88b5);
        return f;
    }
    void send(const Bytes& f) const { EXPECT_EQ(send_raw(f), static_cast<ssize_t>(f.size())); }
    ssize_t send_raw(const Bytes& f) const { return ::send(peer, f.data(), f.size(), 0); }
    // Sends a marker frame and waits until rxa has seen it: everything the
    // peer sent before it is then in the layer's socket too.
    void settle() const {
        // The marker is filled with 0xee, where the peer's other frames use 0x5a.
        Bytes marker = frame(60, own, peer_mac, 0xee);
        send(marker);
        uint8_t buf[4096];
        for (;;) {
            pollfd p = {observer, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                ADD_FAILURE() << "the marker frame did not arrive";
                return;
            }
            // MSG_TRUNC returns the frame's real length, so only a 60-byte frame with 0xee at byte
            // 20 is taken as the marker.
            ssize_t n = recv(observer, buf, sizeof buf, MSG_TRUNC);
            if (n == 60 && buf[20] == 0xee) return;
        }
    }
};

TEST(RawReceive, ABurstFillsTheRingAndOneStepTakesAtMost64) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        for (int i = 0; i < 100; ++i) w.send(w.frame(60, w.own, w.peer_mac));
        w.settle();  // 101 frames wait
        // One step reads at most 64 frames. The first 48 fill every ring buffer, the next 16 are
        // counted in rx_no_buffer and not in rx_frames, and the remaining 37 stay in the socket.
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        const NetCounters* c = net_counters();
        EXPECT_EQ(c->rx_frames, 48u);
        EXPECT_EQ(c->rx_no_buffer, 16u);  // frames 49 to 64 of this step
        EXPECT_EQ(raw_rx_free_count(), 0);
        // While frames are held in the ring, the loop must not sleep.
        EXPECT_EQ(loop_may_sleep(), 0);
        raw_rx_deliver();
        EXPECT_EQ(g_frames_delivered.size(), 48u);
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
        // The rest waited in the socket for the next step.
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        // The second step reads the 37 left, so 48 + 37 = 85 frames, all unicast to the device;
        // the 16 dropped ones never come back.
        EXPECT_EQ(net_counters()->rx_frames, 48u + 37u);
        EXPECT_EQ(net_counters()->rx_unicast, 85u);
        EXPECT_EQ(net_counters()->rx_non_unicast, 0u);
    });
}

TEST(RawReceive, OversizeFramesAreCountedAndNeverDelivered) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        // 1518 bytes is the largest frame accepted, and 1519 and 3000 are oversize.
        w.send(w.frame(1518, w.own, w.peer_mac));
        w.send(w.frame(1519, w.own, w.peer_mac));
        w.send(w.frame(3000, MAC_BROADCAST, w.peer_mac));
        w.settle();
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        raw_rx_deliver();
        const NetCounters* c = net_counters();
        // There are four frames with the marker. The two oversize ones count as errors but still
        // add to rx_frames and rx_octets, and the broadcast one to rx_broadcast.
        EXPECT_EQ(c->rx_frames, 4u);
        EXPECT_EQ(c->rx_oversize, 2u);
        EXPECT_EQ(c->rx_errors, 2u);
        EXPECT_EQ(c->rx_broadcast, 1u);
        // Each frame adds its length plus 4, the Ethernet frame check sequence the socket does not
        // hand over.
        EXPECT_EQ(c->rx_octets, (1518u + 4) + (1519u + 4) + (3000u + 4) + (60u + 4));
        EXPECT_EQ(g_frames_delivered, std::vector<int>({1518, 60}));
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
    });
}

TEST(RawReceive, OwnSourceAndOtherClassesOfDestination) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
        w.send(w.frame(60, MAC_BROADCAST, w.own));  // claims to be from us: ignored
        w.send(w.frame(60, group, w.peer_mac));
        w.send(w.frame(60, MAC_BROADCAST, w.peer_mac));
        w.settle();
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        const NetCounters* c = net_counters();
        // The three frames are the multicast, the broadcast and the marker. The frame from the
        // device's own MAC is dropped before it is counted.
        EXPECT_EQ(c->rx_frames, 3u);
        EXPECT_EQ(c->rx_multicast, 1u);
        EXPECT_EQ(c->rx_broadcast, 1u);
        EXPECT_EQ(c->rx_unicast, 1u);  // the marker
        // While the network is not up, frames wait in the ring undelivered.
        g_net.ready = 0;
        // With ready 0, net_poll_step leaves the three frames in ring buffers; with ready 1 it
        // hands all three to the frame hook.
        net_poll_step();
        EXPECT_TRUE(g_frames_delivered.empty());
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS - 3);
        g_net.ready = 1;
        net_poll_step();
        EXPECT_EQ(g_frames_delivered.size(), 3u);
    });
}

TEST(RawReceive, TheLoopSleepsOnTheSocketOnlyWhenNothingIsPending) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        // The hook keeps the next frame, the marker, so one buffer stays out of the ring.
        g_keep_next = true;
        w.settle();
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);  // takes the marker
        EXPECT_TRUE(g_sleep_fds.empty());                 // a frame came this very tick
        raw_rx_deliver();
        ASSERT_NE(g_kept, nullptr);
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS - 1);
        // Advancing five ticks alone does not let the loop sleep while that buffer is out.
        g_now += 5;
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        EXPECT_TRUE(g_sleep_fds.empty());  // a consumer holds a buffer
        // The consumer gives it back through its buffer descriptor.
        BufDesc d;
        // A descriptor whose base and data point at the frame, with origin BUF_RAW_FRAME, makes
        // buf_release return the buffer to the ring.
        d.base = d.data = g_kept;
        d.origin = BUF_RAW_FRAME;
        buf_release(&d);
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
        raw_frame_free(g_kept);  // a second free is refused
        EXPECT_EQ(raw_rx_free_count(), RAW_RX_BUFFERS);
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        // With no buffer out and no recent frame, the loop sleeps on the packet socket.
        EXPECT_EQ(g_sleep_fds, std::vector<int>({g_net.packet_socket}));
        // Only 1 tick after a frame: no sleep.
        w.settle();
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        raw_rx_deliver();
        g_now += 1;
        // Cleared after the settle round, so only the poll one tick after the frame is judged.
        g_sleep_fds.clear();
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        EXPECT_TRUE(g_sleep_fds.empty());
    });
}

// The third piece lives in a heap vector, while the first two are static arrays.
Bytes g_sent_piece_c = {'C'};

// Runs as a scheduled task. It adds pieces of 3, 2 and 1 bytes to its own send context, sends
// them, waits up to 10 for EV_FRAME_SENT and stores the events it got through arg. It then waits
// for the context to be free and sends a 3-byte frame with type 0x0010.
void sender_task(intptr_t arg, intptr_t) {
    auto* result = reinterpret_cast<uint32_t*>(arg);
    RawFrame* rf = rawframe_own();
    static const uint8_t a[] = {'A', 'A', 'A'}, b[] = {'B', 'B'};
    rawframe_reset(rf);
    frame_add_segment(rf, a, 3);
    frame_add_segment(rf, b, 2);
    frame_add_segment(rf, g_sent_piece_c.data(), 1);
    uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x42};
    raw_send(rf, dst, 0x88b5);
    *result = task_wait(EV_FRAME_SENT, 10);
    rawframe_wait_sent(rf, 0);
    // An 802.3 frame: the type field carries the length.
    rawframe_reset(rf);
    frame_add_segment(rf, a, 3);
    // Given 0x0010 as the type, the frame goes out with bytes 12 and 13 holding the payload length
    // 3.
    raw_send(rf, dst, 0x0010);
    task_exit();
}

TEST(RawSend, PiecesGoOutBehindTheHeaderInReverseOrder) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        uint32_t bits = 0;
        ASSERT_GE(task_create(sender_task, 1024, reinterpret_cast<intptr_t>(&bits), 0, "sender"),
                  0);
        // Ten scheduler steps are enough here for both sends to finish and the task to exit.
        for (int i = 0; i < 10; ++i) sched_step();
        EXPECT_EQ(bits, EV_FRAME_SENT);
        const NetCounters* c = net_counters();
        EXPECT_EQ(c->tx_frames, 2u);
        // 20 is a 14-byte header plus 6 payload bytes, and 17 is 14 + 3; short frames are not
        // padded to 60.
        EXPECT_EQ(c->tx_octets, 20u + 17u);
        uint8_t buf[2048];
        ssize_t n = recv(w.peer, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_EQ(n, 20);
        const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0x42};
        EXPECT_EQ(memcmp(buf, dst, 6), 0);
        EXPECT_EQ(memcmp(buf + 6, w.own, 6), 0);
        // The last piece added goes out first: C, BB, then AAA behind the 0x88b5 type.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 12), 8), std::string("\x88\xb5"
                                                                                 "CBBAAA",
                                                                                 8));
        n = recv(w.peer, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_EQ(n, 17);
        EXPECT_EQ(buf[12], 0);
        EXPECT_EQ(buf[13], 3);
        // The layer's own socket does not take its frames back.
        raw_rx_poll(g_net.packet_socket, g_net.ifindex);
        EXPECT_EQ(net_counters()->rx_frames, 0u);
    });
}

TEST(RawSend, AFrameLongerThan1514BytesIsDropped) {
    RUN_IN_OWN_NAMESPACE([] {
        Wire w;
        RawFrame* rf = rawframe_alloc();
        rawframe_reset(rf);
        static uint8_t big[1501];
        // 1500 payload bytes make a 1514-byte frame, the largest one sent.
        frame_add_segment(rf, big, 1500);
        EXPECT_EQ(raw_send(rf, MAC_BROADCAST, 0x88b5), 1);
        EXPECT_EQ(net_counters()->tx_frames, 1u);
        EXPECT_EQ(net_counters()->tx_octets, 1514u);
        rawframe_reset(rf);
        frame_add_segment(rf, big, 1501);
        // raw_send accepts 1501 bytes, but the 1515-byte frame is dropped. tx_frames stays 1, the
        // context is not left sending and nothing waits.
        EXPECT_EQ(raw_send(rf, MAC_BROADCAST, 0x88b5), 1);  // queued, then dropped silently
        EXPECT_EQ(net_counters()->tx_frames, 1u);
        EXPECT_EQ(rf->sending, 0);
        EXPECT_EQ(net_counters()->tx_waiting, 0u);
        rawframe_free(rf);
    });
}

}  // namespace
