// ARP: the request template, the cache, the received packets, the
// announcements and task "ZConf" for link-local addresses.
#include "net/arp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/buffer.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/bonjour.h"
#include "net/ipv4_config.h"
#include "net/netif.h"

ArpCacheEntry g_arp_cache[ARP_CACHE_SIZE];
ZconfState g_zconf;

namespace {

constexpr uint16_t ARP_HTYPE_ETHERNET = 1;
constexpr uint16_t ARP_OP_REQUEST = 1;
constexpr uint16_t ARP_OP_REPLY = 2;
constexpr Tick BONJOUR_END_WAIT_TICKS = 25;  // while an ending Bonjour task goes
constexpr int BONJOUR_END_WAITS = 10;

// The packet that goes out: it stays untouched while the send context holds
// it in the transmit ring.
uint8_t g_template[ARP_PACKET_LEN];
RawFrame* g_frame = nullptr;
ArpOutput g_output = nullptr;

uint32_t address_at(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

bool mac_refused(const uint8_t* mac) {
    static const uint8_t zero[6] = {};
    return (mac[0] & 1) != 0 || mac_equal(mac, zero) || mac_equal(mac, own_mac());
}

bool link_local(uint32_t address) {
    return if_is_link_local(address) != 0;
}

// Link-local addresses are neighbours of each other while ZeroConf is on.
bool zeroconf_neighbour(uint32_t address) {
    return g_params.ip_zconf && (link_local(g_params.ip_addr) || link_local(address));
}

bool on_subnet(uint32_t address) {
    uint32_t mask = g_params.ip_mask;
    return (address & mask) == (g_params.ip_addr & mask);
}

const ArpCacheEntry* arp_cache_find(uint32_t address) {
    Tick now = ticks_now();
    for (const ArpCacheEntry& e : g_arp_cache) {
        if (e.tick != 0 && e.address == address && now - e.tick < ARP_ENTRY_LIFETIME) return &e;
    }
    return nullptr;
}

int raw_output(const uint8_t* packet, int length) {
    if (!g_frame || g_frame->sending) return 0;
    if (packet != g_template) memcpy(g_template, packet, static_cast<size_t>(length));
    if (!rawframe_reset(g_frame) || !frame_add_segment(g_frame, g_template, length)) return 0;
    return raw_send(g_frame, MAC_BROADCAST, ETH_TYPE_ARP);
}

// The copy for the task that checks an address (the DHCP client).
void post_copy(const uint8_t* packet) {
    int task = task_find_waiting(ARP_WAIT_KIND, ARP_WAIT_KEY);
    if (task < 0) return;
    BufDesc d{};
    if (!buf_alloc(&d, ARP_PACKET_LEN)) return;
    memcpy(d.data, packet, ARP_PACKET_LEN);
    d.length = ARP_PACKET_LEN;
    if (!task_inbox_post(task, &d)) buf_release(&d);
}

// The hash of one step: x and y of 169.254.x.y from the MAC and the previous
// candidate, in 32-bit two's-complement arithmetic with signed MAC bytes.
uint32_t link_local_hash(const uint8_t mac[6], uint32_t last) {
    uint32_t h = ntohl(last);
    uint32_t p0 = h & 0xff, p1 = (h >> 8) & 0xff;
    uint32_t a = ~p1 ^ p0, b = p1;
    for (int k = 1; k <= 5; ++k) {
        auto m = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mac[k])));
        auto n = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mac[6 - k])));
        a = m ^ ((a + m) << 1);
        b = n ^ ((b + n) << 1);
    }
    // The signed remainder: a negative value gives an octet of the upper half.
    uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(a) % 253 + 1) & 0xff;
    uint32_t y = static_cast<uint32_t>(static_cast<int32_t>(b) % 253 + 1) & 0xff;
    return htonl(0xa9fe0000u | x << 8 | y);
}

bool reserved_candidate(uint32_t candidate) {
    uint32_t x = (ntohl(candidate) >> 8) & 0xff;
    return x == 0 || x == 255;
}

bool bonjour_running() {
    int id = g_bonjour_task;
    if (id < 0) return false;
    Task* t = task_tcb(id);
    return t && t->state != TASK_FREE && t->name && strcmp(t->name, "Bonjour") == 0;
}

// Task only: Bonjour once a task that is ending has gone, unless one runs.
void bonjour_restart() {
    if (!g_params.bonjour) return;
    for (int i = 0; i < BONJOUR_END_WAITS && bonjour_running(); ++i)
        task_wait(0, BONJOUR_END_WAIT_TICKS);
    if (!bonjour_running()) g_bonjour_task = bonjour_start();
}

void store_now(uint32_t address) {
    g_zconf.stored = address;
    g_zconf.last_store = ticks_now();
}

bool store_due(Tick now) {
    return g_zconf.last_store == 0 || now - g_zconf.last_store >= ZCONF_STORE_GAP;
}

bool store_pending() {
    uint32_t a = g_params.ip_addr;
    return a != 0 && a != g_zconf.stored && link_local(a) &&
           g_params.ip_set_by == IP_SET_BY_ZEROCONF;
}

// Task only: stores a link-local address that take_address left live only,
// once the store gap has passed, unless the address has changed again to
// one that is not ours or another "ZConf" task works (it stores then).
void store_when_due() {
    while (store_pending() && !g_zconf.running) {
        Tick now = ticks_now();
        if (store_due(now)) {
            store_now(g_params.ip_addr);
            ipno_store(IPNO_ADDR, IP_SET_BY_ZEROCONF);
            ipno_store(IPNO_MASK, 0);
            return;
        }
        task_wait(0, g_zconf.last_store + ZCONF_STORE_GAP - now);
    }
}

void link_local_route() {
    if (!net_config_allowed()) return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("ZeroConf socket");
        return;
    }
    SetLinkLocal(s, net_active_ifname());
    close(s);
}

enum Outcome { ANNOUNCED, NEXT_ATTEMPT, LEAVE, LINK_CHANGED };

// Why a tested candidate may not be announced now: another host claims it,
// the address was set by someone else, or the link changed since change.
Outcome candidate_state(uint32_t candidate, Tick change) {
    if (g_zconf.state == ZCONF_CONFLICT) return NEXT_ATTEMPT;
    if (g_params.ip_addr != candidate) return LEAVE;
    if (g_net.last_change != change) return LINK_CHANGED;
    return ANNOUNCED;
}

// Task only: two announcements 33 ticks apart (the second one early on a
// network change), each while the candidate is still ours.
Outcome announce(uint32_t candidate, Tick change) {
    for (int i = 0; i < 2; ++i) {
        Outcome o = candidate_state(candidate, change);
        if (o != ANNOUNCED) return o;
        arp_send_request(candidate, 0);
        if (i == 0) task_wait(EV_NET_CHANGE, ARP_ATTEMPT_TICKS);
    }
    return candidate_state(candidate, change);
}

// What one "ZConf" task has done so far.
struct ZconfRun {
    bool marked = false;        // ip_addr holds a new candidate, not yet applied
    bool applied = false;       // this task applied an address to the interface
    uint32_t on_interface = 0;  // the address the interface has
};

// Task only: a candidate into ip_addr when there is none, then up to 255
// attempts of probing, taking the next candidate on a conflict, applying and
// announcing the free one.  LINK_CHANGED when the link changed before the
// announcements were out.
Outcome attempts(Tick change, ZconfRun* run) {
    if (g_params.ip_addr == 0) {
        uint32_t candidate = 0;
        zconf_pick_address(&candidate);
        g_params.ip_set_by = IP_SET_BY_ZEROCONF;
        ip_setaddr(candidate, 0, IP_SET_BY_ZEROCONF);
        run->on_interface = candidate;
        run->marked = true;
    }
    int attempt = 0;
    for (int n = 0; n < ZCONF_ATTEMPTS; ++n, ++attempt) {
        if (g_zconf.state == ZCONF_CONFLICT) {
            zconf_pick_address(&g_params.ip_addr);
            run->marked = true;
            attempt = 0;
        } else if (g_zconf.state == ZCONF_IDLE) {
            g_zconf.state = ZCONF_TESTING;
        }
        uint32_t candidate = g_params.ip_addr;
        uint32_t probed = candidate;
        if (arp_resolve(&probed, ZCONF_PROBE_TICKS, 1)) {
            if (g_params.ip_addr != candidate) return LEAVE;
            zconf_pick_address(&g_params.ip_addr);
            run->marked = true;
            if (attempt >= 9) task_wait(0, ZCONF_PAUSE_TICKS);
            continue;
        }
        Outcome o = candidate_state(candidate, change);
        if (o == NEXT_ATTEMPT) continue;
        if (o != ANNOUNCED) return o;
        if (run->marked) {
            zconf_take_address(candidate);
            run->on_interface = candidate;
            run->applied = true;
            run->marked = false;
        }
        o = announce(candidate, change);
        if (o != NEXT_ATTEMPT) return o;
    }
    // Every attempt met a conflict: the live address goes back to the one
    // the interface has, rather than a candidate nobody applied.
    if (run->marked) {
        g_params.ip_addr = run->on_interface;
        run->marked = false;
    }
    return LEAVE;
}

}  // namespace

void arp_static_init() {
    for (ArpCacheEntry& e : g_arp_cache) {
        memset(e.mac, 0xff, sizeof e.mac);
        e.address = 0;
        e.tick = 0;
    }
    g_zconf = ZconfState{};
    g_output = nullptr;
}

void arp_set_output(ArpOutput output) {
    g_output = output;
}

// --- Sending ------------------------------------------------------------------------------

void arp_start() {
    if (!g_frame) g_frame = rawframe_alloc();
    arp_announce_start();
}

int arp_announce_start() {
    return task_create(arp_init, ARP_INIT_STACK, 0, 0, "arp_init");
}

int arp_send_request(uint32_t address, int probe) {
    if (!g_output && (!g_frame || g_frame->sending)) return 0;
    uint8_t p[ARP_PACKET_LEN];
    put_be16(p, ARP_HTYPE_ETHERNET);
    put_be16(p + 2, ETH_TYPE_IPV4);
    p[4] = 6;
    p[5] = 4;
    put_be16(p + 6, ARP_OP_REQUEST);
    memcpy(p + 8, own_mac(), 6);
    uint32_t sender = probe ? 0 : g_params.ip_addr;
    memcpy(p + 14, &sender, 4);
    memset(p + 18, 0, 6);
    memcpy(p + 24, &address, 4);
    return g_output ? g_output(p, ARP_PACKET_LEN) : raw_output(p, ARP_PACKET_LEN);
}

void arp_init(intptr_t, intptr_t) {
    static const Tick GAPS[] = {0, 200, 300};
    for (Tick gap : GAPS) {
        if (gap) task_wait(0, gap);
        uint32_t own = g_params.ip_addr;
        if (own == 0 || (g_params.ip_zconf && link_local(own))) break;
        arp_send_request(own, 0);
    }
    task_exit();
}

// --- The cache ---------------------------------------------------------------------------------

void arp_cache_update(uint32_t address, const uint8_t mac[6]) {
    if (address == 0 || mac_refused(mac)) return;
    if (!on_subnet(address) && !zeroconf_neighbour(address)) return;
    ArpCacheEntry* slot = nullptr;
    for (ArpCacheEntry& e : g_arp_cache) {
        if (e.tick != 0 && e.address == address) {
            slot = &e;
            break;
        }
    }
    if (!slot) {
        slot = &g_arp_cache[0];
        for (ArpCacheEntry& e : g_arp_cache)
            if (e.tick <= slot->tick) slot = &e;
    }
    memcpy(slot->mac, mac, 6);
    slot->address = address;
    slot->tick = ticks_now();
}

const ArpCacheEntry* arp_resolve(uint32_t* address, Tick timeout, int probe) {
    if (*address == 0) return nullptr;
    if (!probe && !zeroconf_neighbour(*address) && !on_subnet(*address)) {
        if (g_params.ip_gate == 0) return nullptr;
        *address = g_params.ip_gate;
    }
    if (const ArpCacheEntry* e = arp_cache_find(*address)) return e;
    if (!probe && g_params.ip_addr == 0) return nullptr;
    if (task_self() < 0) {
        arp_send_request(*address, probe);
        return nullptr;
    }
    Tick attempts = timeout / ARP_ATTEMPT_TICKS;
    if (attempts < 1) attempts = 1;
    Tick each = timeout < ARP_ATTEMPT_TICKS ? timeout : ARP_ATTEMPT_TICKS;
    if (each < 1) each = 1;
    for (Tick i = 0; i < attempts; ++i) {
        arp_send_request(*address, probe);
        if (const ArpCacheEntry* e = arp_cache_find(*address)) return e;
        Tick end = ticks_now() + each;
        for (Tick left = each; left > 0; left = end - ticks_now()) {
            if (!(task_wait(EV_ARP_ANSWER, left) & EV_ARP_ANSWER)) break;
            if (const ArpCacheEntry* e = arp_cache_find(*address)) return e;
        }
    }
    return nullptr;
}

// --- Received packets -------------------------------------------------------------------------

int arp_input(uint8_t* packet, int length) {
    if (!packet || length < ARP_PACKET_LEN) return 1;
    if (get_be16(packet) != ARP_HTYPE_ETHERNET || get_be16(packet + 2) != ETH_TYPE_IPV4 ||
        packet[4] != 6 || packet[5] != 4)
        return 1;
    uint16_t op = get_be16(packet + 6);
    if (op != ARP_OP_REQUEST && op != ARP_OP_REPLY) return 1;
    const uint8_t* sender_mac = packet + 8;
    uint32_t sender = address_at(packet + 14);
    uint32_t target = address_at(packet + 24);
    uint32_t own = g_params.ip_addr;

    bool conflict = false;
    if (g_params.ip_zconf && link_local(own)) {
        // Another host with our address is a conflict; another host probing
        // for it only while our own claim is still being tested (RFC 3927,
        // section 2.5: once the address is in use, the kernel answers such
        // probes and keeps it).
        conflict = sender == own || (g_zconf.state == ZCONF_TESTING && op == ARP_OP_REQUEST &&
                                     sender == 0 && target == own);
    }
    if (conflict && g_zconf.state == ZCONF_IDLE) {
        Tick now = ticks_now();
        if (g_zconf.last_conflict == 0 || now - g_zconf.last_conflict > ZCONF_CONFLICT_WINDOW) {
            g_zconf.last_conflict = now;
        } else {
            // The next address starts a count of its own.
            g_zconf.last_conflict = 0;
            g_zconf.state = ZCONF_CONFLICT;
            if (zconf_start() < 0) g_zconf.state = ZCONF_IDLE;
        }
    } else if (conflict) {
        uint32_t where = sender == 0 && g_zconf.state == ZCONF_TESTING ? own : sender;
        arp_cache_update(where, sender_mac);
        task_broadcast(EV_ARP_ANSWER);
    } else if (op == ARP_OP_REPLY && own != 0 && target == own) {
        task_broadcast(EV_ARP_ANSWER);
    }
    post_copy(packet);
    return 1;
}

// --- Link-local addresses ------------------------------------------------------------------------

uint32_t link_local_next(const uint8_t mac[6], uint32_t last) {
    uint32_t candidate = last;
    // Each reserved candidate leads to the next; a chain that stays in the
    // reserved rows (512 possible candidates) is cut with a fixed row.
    for (int i = 0; i <= 512; ++i) {
        candidate = link_local_hash(mac, candidate);
        if (!reserved_candidate(candidate)) return candidate;
    }
    uint32_t h = ntohl(candidate);
    return htonl((h & 0xffff00ffu) | 1u << 8);
}

void link_local_pick(const uint8_t mac[6], uint32_t* out) {
    g_zconf.last_candidate = link_local_next(mac, g_zconf.last_candidate);
    *out = g_zconf.last_candidate;
}

void zconf_pick_address(uint32_t* address) {
    link_local_pick(own_mac(), address);
    g_zconf.state = ZCONF_TESTING;
}

void zconf_take_address(uint32_t address) {
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;
    bool store = store_due(ticks_now());
    ip_setaddr(address, store ? 1 : 0, IP_SET_BY_ZEROCONF);
    if (store) store_now(address);
    task_broadcast(EV_ADDR_LEASED);
}

int zconf_start() {
    return task_create(ZConf, ZCONF_STACK, 0, 0, "ZConf");
}

void ZConf(intptr_t, intptr_t) {
    bool working = false;  // this task set g_zconf.running
    ZconfRun run;
    for (;;) {
        // 1. and 2. The change tick, then the link.
        Tick change = g_net.last_change;
        task_events_take(EV_NET_CHANGE);
        while (g_net.wlan_state != WLAN_ACTIVE && !phy_link_up(1)) task_wait(0, 1);
        if (!working) {
            // 3. and 4. One task works at a time; an address that is not
            // ZeroConf's to choose only needs Bonjour again.
            if (g_zconf.running) task_exit();
            uint32_t own = g_params.ip_addr;
            if (!g_params.ip_zconf || (own != 0 && !link_local(own))) {
                bonjour_restart();
                store_when_due();
                task_exit();
            }
            g_zconf.running = 1;
            working = true;
            run.on_interface = own;
        }
        // 5. and 6.  A link change begins again with the link wait and a new
        // change tick: the address may be taken on the new link.
        if (attempts(change, &run) != LINK_CHANGED) break;
    }
    // 7.
    g_zconf.running = 0;
    g_zconf.state = ZCONF_IDLE;
    if (run.applied) link_local_route();
    bonjour_restart();
    store_when_due();
    task_exit();
}
