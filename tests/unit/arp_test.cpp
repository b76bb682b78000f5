// ARP and link-local addresses on the fake-tick kernel: the candidate chain,
// the cache, what received ARP packets do, and task "ZConf" probing,
// announcing, moving on conflicts and storing.  The packets the module sends
// are captured instead of going to the raw frame layer.
#include "net/arp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/task.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/net_board_fixture.h"

namespace {

using kernel_fixture::g_now;
using Bytes = std::vector<uint8_t>;
using namespace net_board;

const uint8_t SAME_MAKER[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x02};  // another board of the family

// An ARP packet; the fields a test leaves alone make a well-formed request.
struct Packet {
    // 1 is a request and 2 a reply; only the low byte goes into the packet.
    uint16_t op = 1;
    const uint8_t* sender_mac = OTHER_MAC;
    // Both are copied byte for byte, so they carry addresses in network order, as addr() and
    // link_local_next return them.
    uint32_t sender = 0;
    uint32_t target = 0;
    uint16_t htype = 1, ptype = 0x0800;
    uint8_t hlen = 6;
    // A shorter length cuts the built packet; a longer one pads it with zero bytes.
    int length = ARP_PACKET_LEN;

    // The buffer is first made at least ARP_PACKET_LEN long so every fixed offset can be written;
    // the target MAC at bytes 18 to 23 stays zero.
    Bytes bytes() const {
        Bytes b(static_cast<size_t>(length > ARP_PACKET_LEN ? length : ARP_PACKET_LEN));
        b[0] = static_cast<uint8_t>(htype >> 8);
        b[1] = static_cast<uint8_t>(htype);
        b[2] = static_cast<uint8_t>(ptype >> 8);
        b[3] = static_cast<uint8_t>(ptype);
        b[4] = hlen;
        b[5] = 4;
        b[7] = static_cast<uint8_t>(op);
        memcpy(&b[8], sender_mac, 6);
        memcpy(&b[14], &sender, 4);
        memcpy(&b[24], &target, 4);
        // A short length drops the tail, starting with the target address at byte 24.
        b.resize(static_cast<size_t>(length));
        return b;
    }
};

// Every case in this file expects 1 back, even for packets that arp_input drops.
int feed(const Packet& p) {
    Bytes b = p.bytes();
    return arp_input(b.data(), static_cast<int>(b.size()));
}

// What the module sent.
struct Sent {
    Tick at;
    uint32_t sender, target;
};
std::vector<Sent> g_sent;
// Addresses another host holds: it answers a request for any of them.
std::vector<uint32_t> g_taken;

// This replaces the raw frame output, so every packet the module sends lands here. It must be an
// Ethernet/IPv4 request from OWN_MAC, so announcements also go out as requests whose sender equals
// their target. If the target is in g_taken, a reply is fed back before this returns, so arp_input
// runs inside the module's own send.
int capture(const uint8_t* p, int length) {
    EXPECT_EQ(length, ARP_PACKET_LEN);
    EXPECT_EQ(memcmp(p, "\x00\x01\x08\x00\x06\x04\x00\x01", 8), 0);
    EXPECT_EQ(memcmp(p + 8, OWN_MAC, 6), 0);
    uint32_t sender, target;
    memcpy(&sender, p + 14, 4);
    memcpy(&target, p + 24, 4);
    g_sent.push_back({g_now, sender, target});
    for (uint32_t a : g_taken) {
        // The reply claims address a from SAME_MAKER and is aimed at the requester, which is 0 for
        // a probe.
        if (a == target) feed({.op = 2, .sender_mac = SAME_MAKER, .sender = a, .target = sender});
    }
    return 1;
}

// Counts what reaches a task: EV_ARP_ANSWER, and copies in its inbox while it
// waits with the ARP key.
int g_answers = 0;
int g_copies = 0;
// The listener exits on EV_ABORT, counts answer events, and releases each inbox copy so its buffer
// returns to the pool.
void listener(intptr_t, intptr_t) {
    task_set_waitkey(ARP_WAIT_KIND, ARP_WAIT_KEY);
    for (;;) {
        uint32_t ev = task_wait(EV_ARP_ANSWER | EV_INBOX | EV_ABORT, 0);
        if (ev & EV_ABORT) task_exit();
        if (ev & EV_ARP_ANSWER) ++g_answers;
        BufDesc d{};
        while (task_inbox_get(&d)) {
            EXPECT_EQ(d.length, ARP_PACKET_LEN);
            ++g_copies;
            buf_release(&d);
        }
    }
}

class Arp : public net_board::NetBoard {
  protected:
    void SetUp() override {
        NetBoard::SetUp();
        g_params.ip_addr = addr("198.51.100.2");
        g_params.ip_mask = addr("255.255.255.0");
        g_params.ip_set_by = 0;
        g_net.last_change = 0;
        fresh();
    }
    void TearDown() override {
        // The hook is removed first so that teardown and later tests never write into this file's
        // recorders.
        arp_set_output(nullptr);
        NetBoard::TearDown();
        g_bonjour_task = -1;
    }
    // Each table case calls this so no cache entry, conflict or recorded packet carries over. The
    // capture hook is installed after arp_static_init has reset the module's state.
    void fresh() {
        end_tasks();
        arp_static_init();
        arp_set_output(capture);
        g_sent.clear();
        g_taken.clear();
        g_answers = g_copies = 0;
    }
    // run_ready lets the listener set its wait key and block before any packet is fed; a packet
    // fed earlier would give no copy.
    void start_listener() {
        ASSERT_GE(task_create(listener, 256, 0, 0, "listener"), 0);
        run_ready();
    }
    // A probe carries sender 0. A request from an address in use to another host, such as the
    // gateway, counts neither as a probe nor as an announcement.
    std::vector<Sent> probes() const {
        std::vector<Sent> out;
        for (const Sent& s : g_sent)
            if (s.sender == 0) out.push_back(s);
        return out;
    }
    std::vector<Sent> announcements() const {
        std::vector<Sent> out;
        for (const Sent& s : g_sent)
            if (s.sender != 0 && s.sender == s.target) out.push_back(s);
        return out;
    }
};

// --- Candidates ------------------------------------------------------------------------

TEST(LinkLocalPick, ChainsFollowTheMacAndNeverReachTheReservedRows) {
    // Starting from 0, link_local_next gives the first candidate of a MAC; passing the last
    // candidate gives the next one.
    struct Case {
        uint8_t mac[6];
        std::vector<const char*> chain;
    };
    // The hash's own values; the second and third MACs' first hashes fall
    // into 169.254.255.138 and 169.254.0.235, which are skipped.
    const Case cases[] = {
        {{0x02, 0x50, 0x53, 0x00, 0x00, 0x01},
         {"169.254.188.49", "169.254.236.243", "169.254.202.8"}},
        {{0x77, 0xcb, 0x84, 0xa4, 0xf4, 0x67}, {"169.254.53.199"}},
        {{0x63, 0x12, 0x50, 0x70, 0x27, 0xbf}, {"169.254.18.235"}},
    };
    for (const Case& c : cases) {
        uint32_t last = 0;
        for (const char* expected : c.chain) {
            last = link_local_next(c.mac, last);
            EXPECT_EQ(text(last), expected);
        }
    }
    // The fixed seed makes the 10000 random MACs the same on every run. Each chain is walked 20
    // steps and must stay in 169.254.x.y with x from 1 to 254.
    std::mt19937 random(20240101);
    for (int i = 0; i < 10000; ++i) {
        uint8_t mac[6];
        for (uint8_t& b : mac) b = static_cast<uint8_t>(random());
        uint32_t first = link_local_next(mac, 0);
        EXPECT_EQ(link_local_next(mac, 0), first);  // the MAC alone decides
        uint32_t candidate = 0;
        for (int k = 0; k < 20; ++k) {
            candidate = link_local_next(mac, candidate);
            uint32_t h = ntohl(candidate);
            ASSERT_EQ(h >> 16, 0xa9feu) << text(candidate);
            uint32_t x = (h >> 8) & 0xff;
            ASSERT_TRUE(x != 0 && x != 255) << text(candidate);
        }
    }
}

// zconf_pick_address walks the chain kept by the module and leaves the state at ZCONF_TESTING.
// arp_static_init resets that chain.
TEST_F(Arp, EveryRunStartsTheChainAtTheSameCandidate) {
    uint32_t first = 0, second = 0;
    zconf_pick_address(&first);
    EXPECT_EQ(g_zconf.state, ZCONF_TESTING);
    zconf_pick_address(&second);
    EXPECT_EQ(text(first), "169.254.188.49");
    EXPECT_EQ(text(second), "169.254.236.243");
    arp_static_init();  // a new start
    zconf_pick_address(&second);
    EXPECT_EQ(second, first);
}

// --- The cache -------------------------------------------------------------------------

TEST_F(Arp, CacheTakesNeighboursOnlyAndAnswersForLessThan100000Ticks) {
    // A case gives the device's own address, whether ZeroConf is on, and the neighbour's address
    // and MAC. cached says whether the neighbour's address resolves afterwards.
    struct Case {
        const char* name;
        const char* own;
        uint8_t zconf;
        const char* address;
        const uint8_t* mac;
        bool cached;
    };
    static const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t MULTICAST[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    static const uint8_t ZERO[6] = {};
    // Unicast, nonzero MACs other than the device's own are taken, and only for neighbours. With
    // ZeroConf on, link-local and routable addresses count as neighbours of each other; without
    // it, a link-local address is off a routable subnet.
    const Case cases[] = {
        {"on the subnet", "198.51.100.2", 1, "198.51.100.9", OTHER_MAC, true},
        {"a board of the same family", "198.51.100.2", 1, "198.51.100.9", SAME_MAKER, true},
        {"the device's own MAC", "198.51.100.2", 1, "198.51.100.9", OWN_MAC, false},
        {"a broadcast MAC", "198.51.100.2", 1, "198.51.100.9", BROADCAST, false},
        {"a multicast MAC", "198.51.100.2", 1, "198.51.100.9", MULTICAST, false},
        {"a zero MAC", "198.51.100.2", 1, "198.51.100.9", ZERO, false},
        {"off the subnet", "198.51.100.2", 1, "192.0.2.9", OTHER_MAC, false},
        {"link-local from a routable address", "198.51.100.2", 1, "169.254.3.4", OTHER_MAC, true},
        {"routable from a link-local address", "169.254.1.2", 1, "192.0.2.9", OTHER_MAC, true},
        {"link-local without ZeroConf", "198.51.100.2", 0, "169.254.3.4", OTHER_MAC, false},
    };
    for (const Case& c : cases) {
        fresh();
        g_params.ip_addr = addr(c.own);
        g_params.ip_zconf = c.zconf;
        arp_cache_update(addr(c.address), c.mac);
        uint32_t a = addr(c.address);
        const ArpCacheEntry* e = arp_resolve(&a, 100, 1);
        EXPECT_EQ(e != nullptr, c.cached) << c.name;
        if (e) {
            EXPECT_EQ(memcmp(e->mac, c.mac, 6), 0) << c.name;
        }
    }
    // An entry answers while it is younger than ARP_ENTRY_LIFETIME ticks and stops at exactly that
    // age.
    fresh();
    g_params.ip_addr = addr("198.51.100.2");
    g_params.ip_zconf = 1;
    uint32_t a = addr("198.51.100.9");
    arp_cache_update(a, OTHER_MAC);
    g_now += ARP_ENTRY_LIFETIME - 1;
    EXPECT_NE(arp_resolve(&a, 100, 1), nullptr);
    g_now += 1;
    EXPECT_EQ(arp_resolve(&a, 100, 1), nullptr);
}

TEST_F(Arp, TheOldestEntryMakesRoomAndAKnownAddressKeepsItsEntry) {
    auto host = [](int i) { return addr(("198.51.100." + std::to_string(i)).c_str()); };
    // A slot with tick 0 is free, so only used slots with the address count.
    auto entries = [](uint32_t a) {
        int n = 0;
        for (const ArpCacheEntry& e : g_arp_cache) n += e.tick != 0 && e.address == a;
        return n;
    };
    // Ten hosts .10 to .19; .10 and .11 answered at the same tick, the rest later.
    for (int i = 0; i < ARP_CACHE_SIZE; ++i) {
        g_now = 1001 + (i < 2 ? 0 : i - 1);
        arp_cache_update(host(10 + i), OTHER_MAC);
    }
    for (int i = 0; i < ARP_CACHE_SIZE; ++i) EXPECT_EQ(entries(host(10 + i)), 1) << i;
    // Entries fill from the end of the table, so of the two oldest .10 is
    // the later one and goes first.
    g_now = 2000;
    arp_cache_update(host(50), OTHER_MAC);
    EXPECT_EQ(entries(host(50)), 1);
    EXPECT_EQ(entries(host(10)), 0);
    EXPECT_EQ(entries(host(11)), 1);
    // A known address keeps its one entry, with the new MAC and tick.
    arp_cache_update(host(15), SAME_MAKER);
    EXPECT_EQ(entries(host(15)), 1);
    uint32_t a = host(15);
    const ArpCacheEntry* e = arp_resolve(&a, 1, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e->mac, SAME_MAKER, 6), 0);
    EXPECT_EQ(e->tick, 2000);
    // .11, from tick 1001, is now the oldest; .12, from tick 1002, stays.
    arp_cache_update(host(51), OTHER_MAC);
    EXPECT_EQ(entries(host(11)), 0);
    EXPECT_EQ(entries(host(12)), 1);
}

// An address off the subnet is rewritten through the pointer to the gateway, and the request goes
// to the gateway from the device's own address. With no gateway, the address is left alone and
// nothing is sent.
TEST_F(Arp, AnAddressOffTheSubnetIsAskedForThroughTheGateway) {
    uint32_t a = addr("192.0.2.7");
    EXPECT_EQ(arp_resolve(&a, 33, 0), nullptr);  // no gateway: none
    EXPECT_EQ(text(a), "192.0.2.7");
    EXPECT_TRUE(g_sent.empty());
    g_params.ip_gate = addr("198.51.100.1");
    EXPECT_EQ(arp_resolve(&a, 33, 0), nullptr);  // outside a task: one request
    EXPECT_EQ(text(a), "198.51.100.1");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(text(g_sent[0].target), "198.51.100.1");
    EXPECT_EQ(text(g_sent[0].sender), "198.51.100.2");
    arp_cache_update(addr("198.51.100.1"), OTHER_MAC);
    a = addr("192.0.2.7");
    const ArpCacheEntry* e = arp_resolve(&a, 33, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(text(e->address), "198.51.100.1");
    // Address 0 never resolves, even with a gateway set.
    a = 0;
    EXPECT_EQ(arp_resolve(&a, 33, 0), nullptr);
}

// --- Received packets -----------------------------------------------------------------

TEST_F(Arp, ReceivedPacketsByZeroConfStateAndKind) {
    // The /16 mask puts both link-local addresses on the subnet. Each result is judged on the own
    // address: a noted conflict, an entry in the cache under it, or only an EV_ARP_ANSWER to the
    // listener.
    const uint32_t own = addr("169.254.188.49");
    const uint32_t other = addr("169.254.7.7");
    enum Result { NOTHING, CONFLICT_NOTED, CACHED_UNDER_OWN, ANSWER_ONLY };
    struct Case {
        const char* name;
        int state;
        Packet packet;
        Result result;
        bool copied;
    };
    // Well-formed packets always reach the listener as a copy; malformed ones are dropped unseen.
    // While idle, a packet sent from the own address is a conflict, but a probe for it is not.
    // While testing, any sign of another holder of the candidate is cached under it.
    const Case cases[] = {
        {"idle: another host announces our address",
         ZCONF_IDLE,
         {.sender = own, .target = own},
         CONFLICT_NOTED,
         true},
        {"idle: a reply from our address",
         ZCONF_IDLE,
         {.op = 2, .sender = own, .target = other},
         CONFLICT_NOTED,
         true},
        {"idle: another host probes our address in use",
         ZCONF_IDLE,
         {.sender = 0, .target = own},
         NOTHING,
         true},
        {"idle: a reply to us",
         ZCONF_IDLE,
         {.op = 2, .sender = other, .target = own},
         ANSWER_ONLY,
         true},
        {"testing: another host probes our candidate",
         ZCONF_TESTING,
         {.sender = 0, .target = own},
         CACHED_UNDER_OWN,
         true},
        {"testing: another host announces it",
         ZCONF_TESTING,
         {.sender_mac = SAME_MAKER, .sender = own, .target = own},
         CACHED_UNDER_OWN,
         true},
        {"testing: a reply from it",
         ZCONF_TESTING,
         {.op = 2, .sender = own, .target = 0},
         CACHED_UNDER_OWN,
         true},
        {"testing: a request for another address",
         ZCONF_TESTING,
         {.sender = other, .target = addr("169.254.9.9")},
         NOTHING,
         true},
        {"a short packet",
         ZCONF_TESTING,
         {.sender = own, .target = own, .length = ARP_PACKET_LEN - 1},
         NOTHING,
         false},
        {"another protocol type",
         ZCONF_TESTING,
         {.sender = own, .target = own, .ptype = 0x86dd},
         NOTHING,
         false},
        {"another hardware length",
         ZCONF_TESTING,
         {.sender = own, .target = own, .hlen = 8},
         NOTHING,
         false},
        {"another operation",
         ZCONF_TESTING,
         {.op = 3, .sender = own, .target = own},
         NOTHING,
         false},
    };
    // Each case forces the state directly and starts a fresh listener before feeding its one
    // packet.
    for (const Case& c : cases) {
        fresh();
        g_params.ip_addr = own;
        g_params.ip_mask = addr("255.255.0.0");
        g_zconf.state = c.state;
        start_listener();
        EXPECT_EQ(feed(c.packet), 1) << c.name;
        run_ready();
        EXPECT_EQ(g_zconf.last_conflict != 0, c.result == CONFLICT_NOTED) << c.name;
        // A single packet never changes the state and never starts the ZConf task.
        EXPECT_EQ(g_zconf.state, c.state) << c.name;
        EXPECT_LT(task_find("ZConf"), 0) << c.name;
        uint32_t a = own;
        EXPECT_EQ(arp_resolve(&a, 1, 1) != nullptr, c.result == CACHED_UNDER_OWN) << c.name;
        EXPECT_EQ(g_answers, c.result == CACHED_UNDER_OWN || c.result == ANSWER_ONLY ? 1 : 0)
            << c.name;
        EXPECT_EQ(g_copies, c.copied ? 1 : 0) << c.name;
    }
}

// The second feed comes one tick past the window after the first, so it does not count. The third
// comes exactly ZCONF_CONFLICT_WINDOW after the second and does count, so the window is inclusive.
TEST_F(Arp, ASecondConflictWithin2000TicksStartsZeroConf) {
    const uint32_t own = addr("169.254.188.49");
    g_params.ip_addr = own;
    g_params.ip_mask = addr("255.255.0.0");
    const Packet announcement{.sender = own, .target = own};
    feed(announcement);
    g_now += ZCONF_CONFLICT_WINDOW + 1;
    feed(announcement);  // too late to count with the first
    EXPECT_EQ(g_zconf.state, ZCONF_IDLE);
    EXPECT_LT(task_find("ZConf"), 0);
    g_now += ZCONF_CONFLICT_WINDOW;
    feed(announcement);
    EXPECT_EQ(g_zconf.state, ZCONF_CONFLICT);
    EXPECT_GE(task_find("ZConf"), 0);
    // Without ZeroConf the address is not defended.
    fresh();
    g_params.ip_zconf = 0;
    feed(announcement);
    feed(announcement);
    EXPECT_EQ(g_zconf.state, ZCONF_IDLE);
    EXPECT_EQ(g_zconf.last_conflict, 0);
}

// --- Task "ZConf" ---------------------------------------------------------------------

TEST_F(Arp, ZeroConfProbesFourTimesThenAppliesStoresAndAnnounces) {
    // Starting with no address, the first candidate gets four probes ARP_ATTEMPT_TICKS apart. The
    // first announcement follows four attempts after the first probe and the second one attempt
    // later. Then the address is applied and stored with ip_set_by stored as "6", and the task
    // ends.
    g_params.ip_addr = 0;
    ASSERT_GE(zconf_start(), 0);
    run_ready();  // the first probe goes out now
    Tick start = g_now;
    run_ticks(400);
    std::vector<Sent> p = probes(), a = announcements();
    ASSERT_EQ(p.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i].at - start, i * ARP_ATTEMPT_TICKS) << i;
        EXPECT_EQ(text(p[i].target), "169.254.188.49");
    }
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].at - start, 4 * ARP_ATTEMPT_TICKS);
    EXPECT_EQ(a[1].at - a[0].at, ARP_ATTEMPT_TICKS);
    EXPECT_EQ(text(g_params.ip_addr), "169.254.188.49");
    EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_ZEROCONF);
    EXPECT_EQ(stored("ip_addr"), "169.254.188.49");
    EXPECT_EQ(stored("ip_set_by"), "6");
    EXPECT_EQ(g_zconf.state, ZCONF_IDLE);
    EXPECT_EQ(g_zconf.running, 0);
    EXPECT_LT(task_find("ZConf"), 0);
}

TEST_F(Arp, TakenCandidatesLeadToTheNextAndFromTheTenthAPauseComesFirst) {
    // Another host answers for the first eleven candidates of the chain.
    uint32_t candidate = 0;
    // The chain is rebuilt with link_local_next on OWN_MAC, so it must be the same order the ZConf
    // task follows.
    for (int i = 0; i < 11; ++i) g_taken.push_back(candidate = link_local_next(OWN_MAC, candidate));
    const uint32_t free_one = link_local_next(OWN_MAC, candidate);
    g_params.ip_addr = 0;
    ASSERT_GE(zconf_start(), 0);
    run_ready();  // the first probe goes out now
    Tick start = g_now;
    run_ticks(600);
    std::vector<Sent> p = probes();
    // Each taken candidate is dropped after its single probe, because the capture hook answers it
    // at once. The free one gets the full four probes.
    ASSERT_EQ(p.size(), 11u + 4u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(p[i].target, g_taken[i]) << i;
        // Ten attempts at once; then each waits 110 ticks first.
        EXPECT_EQ(p[i].at - start, i < 10 ? 0 : (i - 9) * ZCONF_PAUSE_TICKS) << i;
    }
    EXPECT_EQ(p[11].target, free_one);
    EXPECT_EQ(g_params.ip_addr, free_one);
    EXPECT_EQ(announcements().size(), 2u);
    EXPECT_EQ(stored("ip_addr"), text(free_one));
}

TEST_F(Arp, ALinkChangeWhileProbingBeginsAgainAndStillAnnounces) {
    uint32_t candidate = 0;
    // zconf_pick_address leaves the state at ZCONF_TESTING, which the task then takes over.
    zconf_pick_address(&candidate);
    g_params.ip_addr = candidate;  // as the network start leaves it
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;
    ASSERT_GE(zconf_start(), 0);
    run_ticks(40);  // two probes out
    g_net.last_change = g_now;
    task_broadcast(EV_NET_CHANGE);
    run_ticks(400);
    // The first round ends, a new one follows on the new link, and the
    // address is announced then.
    EXPECT_EQ(probes().size(), 8u);
    ASSERT_EQ(announcements().size(), 2u);
    // The announcements wait for the last probe of the second round.
    EXPECT_GT(announcements()[0].at, probes()[7].at);
    EXPECT_EQ(g_params.ip_addr, candidate);
    EXPECT_EQ(g_zconf.running, 0);
}

TEST_F(Arp, AnAddressInUseMovesOnConflictsAndIsStoredAtMostOncePerGap) {
    uint32_t first = 0;
    zconf_pick_address(&first);
    g_params.ip_addr = first;
    g_params.ip_mask = addr("255.255.0.0");
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;
    // The state is set back by hand, because zconf_pick_address left it at ZCONF_TESTING and only
    // an idle address counts a conflict.
    g_zconf.state = ZCONF_IDLE;
    auto two_conflicts = [&] {
        // The packet is built from the current address, so each call conflicts with the address
        // the last move chose.
        const Packet announcement{.sender = g_params.ip_addr, .target = g_params.ip_addr};
        feed(announcement);
        g_now += 100;
        feed(announcement);
        run_ticks(400);
    };
    two_conflicts();
    const uint32_t second = link_local_next(OWN_MAC, first);
    EXPECT_EQ(g_params.ip_addr, second);
    EXPECT_EQ(stored("ip_addr"), text(second));
    // Moved again within the gap: live at once, stored once the gap is over.
    two_conflicts();
    const uint32_t third = link_local_next(OWN_MAC, second);
    EXPECT_EQ(g_params.ip_addr, third);
    EXPECT_EQ(stored("ip_addr"), text(second));
    run_ticks(ZCONF_STORE_GAP);
    EXPECT_EQ(stored("ip_addr"), text(third));
    EXPECT_LT(task_find("ZConf"), 0);
}

}  // namespace
