// ARP and IPv4 link-local addresses.
//
// The device speaks ARP itself over the raw frame layer: it announces its
// address after the network start and after a lease changed it, probes
// candidate addresses, keeps a ten-entry cache of the hosts that answered, and
// watches for other hosts that use its link-local address.  Task "ZConf" gives
// the device an address in 169.254/16 derived from its MAC address (in the
// manner of RFC 3927): it probes the candidate, takes the next one on a
// conflict, applies and announces the one that is free, and starts Bonjour.
//
// Anywhere (never waits): arp_input (the frame dispatcher's entry),
// arp_send_request, arp_cache_update, link_local_pick, zconf_pick_address,
// arp_start, arp_announce_start, zconf_start.  arp_resolve waits only in a
// task (outside one it sends one request and returns none).  Task only: the
// tasks "arp_init" and "ZConf".
#pragma once

#include <cstdint>

#include "core/timer.h"

constexpr int ARP_PACKET_LEN = 28;  // Ethernet/IPv4 ARP
constexpr int ARP_CACHE_SIZE = 10;
// An entry answers for less than this many ticks after its last answer.
constexpr Tick ARP_ENTRY_LIFETIME = 100000;
constexpr Tick ARP_ATTEMPT_TICKS = 33;  // one request and its wait in arp_resolve
constexpr int ARP_INIT_STACK = 512;
constexpr int ZCONF_STACK = 1280;
// The wait key of a task that takes a copy of every ARP packet in its inbox
// (the DHCP client's address check): task_set_waitkey(ARP_WAIT_KIND, ARP_WAIT_KEY).
constexpr uint32_t ARP_WAIT_KIND = 0x40000;
constexpr uint16_t ARP_WAIT_KEY = 1;

// Task "ZConf": four probes 33 ticks apart, a pause before each attempt from
// the tenth on, two conflicts within this many ticks move an address in use,
// and a new address is stored at most once per store gap.
constexpr Tick ZCONF_PROBE_TICKS = 148;
constexpr Tick ZCONF_PAUSE_TICKS = 110;
constexpr int ZCONF_ATTEMPTS = 255;
constexpr Tick ZCONF_CONFLICT_WINDOW = 2000;
constexpr Tick ZCONF_STORE_GAP = 6000;

struct ArpCacheEntry {
    uint8_t mac[6];    // ff:ff:ff:ff:ff:ff while never filled
    uint32_t address;  // network order
    Tick tick;         // of the last answer; 0 while never filled
};
extern ArpCacheEntry g_arp_cache[ARP_CACHE_SIZE];

// The link-local state that arp_input and task "ZConf" share.
enum ZconfStateValue : int32_t { ZCONF_IDLE = 0, ZCONF_TESTING = -1, ZCONF_CONFLICT = 1 };
struct ZconfState {
    int32_t state;            // ZconfStateValue
    uint8_t running;          // a "ZConf" task is working
    Tick last_conflict;       // the last conflict seen while none worked; 0 none
    uint32_t last_candidate;  // the previous candidate (network order), 0 at start
    uint32_t stored;          // the link-local address last stored by this module
    Tick last_store;          // when; 0 never
};
extern ZconfState g_zconf;

// Static initialisation: an empty cache, ZeroConf idle, no candidate yet,
// frames go out through the raw frame layer.
void arp_static_init();

// --- Anywhere -------------------------------------------------------------------
// The network start: the send context and task "arp_init".
void arp_start();
// Task "arp_init" (stack 512): three gratuitous requests for ip_addr, 200 and
// then 300 ticks apart, unless ip_addr is 0 or a link-local one under
// ZeroConf.  The task id, or -1.
int arp_announce_start();
// One broadcast request for address (network order): sender 0.0.0.0 with
// probe, else ip_addr; target MAC zero.  1 when queued, 0 while the send
// context is busy or absent.
int arp_send_request(uint32_t address, int probe);
// Caches address → mac, unless mac is one of the device's own, a broadcast,
// multicast or zero MAC, or address is 0 or off the own subnet (link-local
// addresses count as on it while ip_zconf is on).  The entry of that address,
// else the oldest (the later one of equals) takes it.
void arp_cache_update(uint32_t address, const uint8_t mac[6]);
// The valid cache entry for *address, or null.  Without probe an address off
// the own subnet becomes ip_gate in *address (none without a gateway).  In a
// task, when none is cached: timeout / 33 requests (at least one), each
// followed by a wait of at most 33 ticks for an answer.
const ArpCacheEntry* arp_resolve(uint32_t* address, Tick timeout, int probe);
// One received ARP packet (the frame after the Ethernet header): conflicts
// with a link-local address under ZeroConf, answers for a tested candidate,
// EV_ARP_ANSWER, and a heap copy for the task waiting with ARP_WAIT_KIND.
// Only Ethernet/IPv4 requests and replies of at least 28 bytes count.
// Always 1: the buffer is never kept.
int arp_input(uint8_t* packet, int length);

// The candidate that follows last (network order; 0 for the first) for the
// MAC: a hash over MAC bytes 1..5 and last's third and fourth octets.  A
// candidate in 169.254.0.0/24 or 169.254.255.0/24 (reserved) is skipped: the
// next is derived from it.
uint32_t link_local_next(const uint8_t mac[6], uint32_t last);
// The next candidate for the MAC into *out; it becomes the last candidate.
void link_local_pick(const uint8_t mac[6], uint32_t* out);
// The next candidate for the own MAC into *address; ZeroConf is testing.
void zconf_pick_address(uint32_t* address);
// Applies a link-local address (kind 6) live at once and stores it at most
// once per store gap, so that conflicts every few seconds do not write the
// flash each time (a store that waits is made by task "ZConf" before it
// ends); broadcasts EV_ADDR_LEASED.
void zconf_take_address(uint32_t address);
// Creates task "ZConf" (stack 1280); its id, or -1.
int zconf_start();

// Tests see the ARP packets the module sends; nullptr restores the raw frame
// layer.  The result is arp_send_request's.
using ArpOutput = int (*)(const uint8_t* packet, int length);
void arp_set_output(ArpOutput output);

// --- Task only --------------------------------------------------------------------
void arp_init(intptr_t, intptr_t);
void ZConf(intptr_t, intptr_t);
