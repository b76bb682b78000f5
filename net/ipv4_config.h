// The device's IPv4 address and the order in which the network side starts.
//
// ip_setaddr is the one entry that changes the interface address: it records
// how the address was set (IpSetBy), applies the address and its mask to the
// active interface and can store both in the parameters.  net_start, called
// once by the interface bring-up (net/netif.h) after the link wait, applies the
// stored address (or a link-local one), the mask and the gateway, sends the
// ARP announcements and then hands over to the launcher that the assembly
// gives (app/network_start.cpp), which starts the services, clients and
// responders in a fixed order.  IPv6 gets its autoconfiguration switch, one configured address and
// one route.  Addresses are 32-bit words in network byte order throughout.
//
// Anywhere (never waits): ip_setaddr, ip_setmask, ip_setgate and the texts;
// they create the storing task "ipno" rather than storing in place.  Task
// only: net_start and ipv6_start (from the bring-up), task "ipno".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/raw_frame.h"
#include "core/timer.h"

// How the address was set, kept in the parameter ip_set_by.
enum IpSetBy : int {
    IP_SET_BY_SNMP = 1,
    IP_SET_BY_BOOTP = 2,
    IP_SET_BY_DHCP = 3,
    IP_SET_BY_ARP_PING = 4,
    IP_SET_BY_PANEL = 5,  // also the -I address at start-up
    IP_SET_BY_ZEROCONF = 6,
    IP_SET_BY_PARAM_FILE = 7,
    IP_SET_BY_RARP = 8,
    IP_SET_BY_SLP = 9,
    IP_SET_BY_ENPC = 10,
    IP_SET_BY_ADM_PRT = 11,
    IP_SET_BY_HTTP = 12,
    IP_SET_BY_ZEBRA = 13,
};

constexpr int IPNO_STACK = 2048;
// Jobs of task "ipno": store the address (with ip_set_by), the mask, the
// gateway; resolve the name of an allowed-sender row.
enum IpnoJob : int { IPNO_ADDR = 0, IPNO_MASK = 1, IPNO_GATE = 2, IPNO_RESOLVE = 3 };

// The subnet broadcast address that the raw IPv4 intake accepts,
// g_ip_broadcast, is the raw frame layer's (core/raw_frame.h); the functions
// here keep it.
// Task ids of "Bonjour" and "Accounting", -1 while none runs.
extern int g_bonjour_task;
extern int g_accounting_task;

// Static initialisation: no broadcast address, no Bonjour or Accounting task.
void ipv4_static_init();

// --- Anywhere ---------------------------------------------------------------------
// Sets the address live and on the active interface; store = 1 keeps it (and
// ip_set_by = kind) through task "ipno".  The mask is the stored ip_mask, or
// the class default when none is stored or the address is a ZeroConf one.
// Returns the result of ip_setmask.
int ip_setaddr(uint32_t address, int store, int kind);
// Creates the task that stores the live address with ip_set_by = kind
// (IPNO_ADDR, task "ipno"), the live mask (IPNO_MASK, "mask") or the live
// gateway (IPNO_GATE, "gate"); the task id, or -1.  A store is made for the
// value live now: when the value is set again before the task runs (any
// ip_setaddr for the address, a changed mask or gateway), the task stores
// nothing and the later setter decides what is stored.
int ipno_store(int job, int kind);
// Makes the address stores created so far store nothing: for a setter that
// gives the live address its kind itself, without ip_setaddr.
void ip_address_superseded();
// 1 when applied (live, on the interface and, with store, through task
// "mask"); 0 when refused: a mask that is not a run of ones from the top bit
// (255.255.255.255 and 255.255.255.1 among them) changes nothing.
int ip_setmask(uint32_t mask, int store);
// Sets the gateway live and as the interface's default route (through the
// device itself when the gateway is 0); store through task "gate".
void ip_setgate(uint32_t gateway, int store);
// 1 when the address (network order) can be one host's: not in 0/8, 127/8
// (loopback) or 224/3 (multicast, the reserved range and the limited
// broadcast).  The one check of the addresses peers hand the device: DHCP,
// BOOTP and the discovery protocols' settings, DNS answers, reply sources.
int ip_unicast(uint32_t address);
// 1 when the three values may be applied by a peer that asks for them over
// the network; 0 when they would cut the device off: an address in 0/8,
// 127/8 or 224/3 or that is its subnet's network or broadcast address; a mask
// that is not a run of ones from the top bit of /8 to /30; a gateway that is
// neither 0 nor another host of the subnet.
int ip_config_acceptable(uint32_t address, uint32_t mask, uint32_t gateway);
// The class default mask: 0..127 255.0.0.0, 128..191 255.255.0.0,
// 192..223 255.255.255.0, 224 and above 0.
uint32_t ip_class_mask(uint32_t address);
// The kind's UI text (UTF-8 when utf8 is set, else Latin-1) or English name;
// "" for kinds outside 1..13.
const char* ip_set_by_text(int kind, int utf8);
const char* ip_set_by_name(int kind);

// --- Task only -------------------------------------------------------------------
void net_start();
// What the network start launches once the address is applied, given by the
// assembly at start-up; without one it launches nothing.
void net_set_launcher(void (*launch)());
// Task "ipno"(job, argument): stores or resolves, then ends.
void ipno(intptr_t job, intptr_t argument);

// --- IPv6 ------------------------------------------------------------------------
// The autoconfiguration switch, then the configured address and route.
void ipv6_start();
// Writes '1' or '0' to the autoconf and accept_ra controls of eth0 in the
// namespace's /proc/sys/net; 1, or 0 when a control file cannot be opened.
int ipv6_set_autoconf(int on);
// add 1: the configured ipv6_addr/ipv6_plen (nothing for "::" or empty);
// add 0: removes what was last applied.  The gateway likewise.
void ipv6_set_address(int add);
void ipv6_set_gateway(int add);

// --- Address lists and the IPv6 route page -------------------------------------------
struct NetAddrEntry {
    Node link;
    int family;        // AF_INET (2) or AF_INET6 (10)
    uint8_t addr[16];  // 4 or 16 bytes, network order
};
// Appends the interface's IPv4 address and its IPv6 addresses from
// "/proc/net/if_inet6" to list (a Node head); net_free_addresses frees them.
void net_collect_addresses(Node* list, const char* ifname);
void net_free_addresses(Node* list);
// Status block: the IPv6 routes; only type 2 (HTML) writes anything.  The
// length written, 0 when the route file is missing or malformed.
int ipv6_route_page(char* buf, size_t size, int type);

// --- Replies of the discovery responders ---------------------------------------------
// Whether a responder may answer a datagram from source (network order) and
// port: the source must be a unicast host (not in 0/8, 127/8 or 224/3, not
// the subnet's broadcast address) with a port other than 0, since a reply
// that dwarfs its request could otherwise be aimed at a third party.  A
// source outside the own subnet is answered at most once a second per
// responder; *last_foreign is that responder's tick of its last such reply
// (updated here when the answer is yes).
int ip_reply_allowed(uint32_t source, uint16_t port, Tick* last_foreign);
