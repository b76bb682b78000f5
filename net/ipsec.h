// IPsec in transport mode: the kernel does the packet work, this module turns
// the IPsec settings into the security policy file "/var/setkey.conf", which
// the outside loader "/flash/setkey" loads at every start and flushes at
// shut-down, and into the IKE configuration "/var/racoon.conf" with its
// pre-shared keys "/etc/psk.txt".  No IKE daemon is started, so policies with
// action "ipsec" get no keys and their traffic does not pass.
//
// Every value a setting puts into these files is checked first: a rule with a
// value that could add or break a statement is left out with one line, and
// the rest is written.  The loader runs as a child process that the calling
// task waits for in 1-tick steps, never longer than LOADER_BOUND_TICKS.
//
// Anywhere: ipsec_start (the network start), the writers and the checks.
// Task only: task "ipsecd", start_setkey, start_racoon, stop_racoon,
// stop_setkey, call_setkey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/timer.h"

constexpr int IPSECD_STACK = 512;
// The longest a loader may run before it is killed, and the step of the wait.
constexpr Tick LOADER_BOUND_TICKS = 3000;
// The loader's bound in the stop sequence (stop_setkey), which must end
// within the stop's bound in all; during a stop no loader runs past that.
constexpr Tick LOADER_STOP_BOUND_TICKS = 200;
constexpr int LOADER_READ_STEP = 128;

// --- Tables (data/ipsec_tables.cpp) ----------------------------------------------------------
// Where a service's port comes from: the row's own, the TCP port of every
// logical printer (lp1_tcp_port .. lp8_tcp_port), or tp_port.
enum IpsecPortFrom : uint8_t { IPSEC_PORT_FIXED, IPSEC_PORT_PRINTERS, IPSEC_PORT_THINPRINT };
struct IpsecService {
    const char* name;  // as the service templates list it
    int protocol;      // IP protocol, 0 any
    int port;          // 0 none
    IpsecPortFrom port_from;
};
constexpr int IPSEC_SERVICES = 9;
extern const IpsecService g_ipsec_services[IPSEC_SERVICES];
// The multicast groups of the discovery bypasses.
constexpr int IPSEC_GROUPS = 8;
extern const char* const g_ipsec_groups[IPSEC_GROUPS];
// Names of the DH groups 1..8 (index 0 is group 1), the phase-1 ciphers
// (0 des, 1 3des, 2 aes) and hashes (0 md5, 1 sha1).
constexpr int IPSEC_DH_GROUPS = 8;
extern const char* const g_ipsec_dh_groups[IPSEC_DH_GROUPS];
constexpr int IPSEC_PH1_CIPHERS = 3;
extern const char* const g_ipsec_ph1_ciphers[IPSEC_PH1_CIPHERS];
constexpr int IPSEC_PH1_HASHES = 2;
extern const char* const g_ipsec_ph1_hashes[IPSEC_PH1_HASHES];

// --- Value checks (anywhere) -------------------------------------------------------------------
// An IPv4 address with an optional "/0".."/32", or an IPv6 address with an
// optional "/0".."/128"; an empty text is refused.
int ipsec_ipv4_ok(const char* text);
int ipsec_ipv6_ok(const char* text);
// Exchange modes and phase-2 algorithm lists: letters, digits, "_", "-", ","
// and blanks, at least one letter or digit.
int ipsec_word_list_ok(const char* text);
// Lifetimes: digits only (empty: none).
int ipsec_lifetime_ok(const char* text);
// Pre-shared keys: no control characters.
int ipsec_psk_ok(const char* text);
// 1 when the comma-separated list (services, algorithms, modes) names
// word; blanks around a list's word do not count.
int ipsec_list_has(const char* list, const char* word);

// --- Writers (anywhere) ------------------------------------------------------------------------
// The policy file for the settings and the own address (ip_addr) as the
// start writes it to "/var/setkey.conf"; path is named in its first line.
// An enabled rule that is not valid is stored as off.  0, or -1 when a write
// failed.
int ipsec_write_policy(FILE* f, const char* path);
// The IKE configuration and its pre-shared keys for the enabled rules with
// action "ipsec".  0, or -1 when a write failed.
int ipsec_write_ike(FILE* conf, FILE* psk, const char* path);
// 1 when an enabled rule has action "ipsec" (the generated files need the
// IKE configuration then).
int ipsec_rules_need_ike();

// --- The network start and task "ipsecd" -----------------------------------------------------
// Nothing when ipsec is off.  On a cold start with ipsec_testmode on it
// stores ipsec off and starts nothing, so that a test configuration is gone
// after the next power cycle; otherwise it creates task "ipsecd".
void ipsec_start();
// Task "ipsecd": with DHCP or BOOTP it first waits, in 100-tick steps, until
// the device has an address that is not link-local; then start_setkey, then
// start_racoon when the files ask for IKE.  Then it ends.
void ipsecd(intptr_t, intptr_t);

// --- Task only -------------------------------------------------------------------------------
// Writes (or links, with uploaded files) "/var/setkey.conf" and has the
// loader load it.  0 when the loader loaded it, -1 otherwise.
int start_setkey();
// Writes (or links) "/var/racoon.conf" and "/etc/psk.txt" (mode 0600 from
// its creation) and prints the IKE daemon's command line; no daemon is
// started.  0, or -1 when a file could not be written.
int start_racoon();
// Shut-down: stops the IKE daemon (none runs), then stop_setkey, whose
// loader runs at most LOADER_STOP_BOUND_TICKS.
void stop_racoon();
// The loader with "-F" and "-FP": flushes the kernel's associations and
// policies.  0 when it succeeded.
int stop_setkey();
// The loader with one argument; its output goes into buffer (at most
// size - 1 bytes and a terminator; the rest is read and dropped with one
// line).  The length kept, or -1 (and "") when the loader could not be
// started.
int call_setkey(char* buffer, size_t size, const char* argument);
