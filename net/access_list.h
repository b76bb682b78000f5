// The IP access list: up to eight allowed senders (ip1_sender .. ip8_sender)
// limit who may use the device.  The list is enforced twice: by rules in the
// kernel's INPUT chains (IPv4 through libip4tc, IPv6 through libip6tc), which
// keep unlisted senders from the device's TCP services and its UDP 161, 427
// and zebra_port, and by the print and upload servers, which check each
// connection's peer with ipaccess_check_peer.
//
// The list is in force when some row is not empty and none begins with "*".
// A row that parses to no sender (a number out of range, numbers without a
// "*", a name not yet resolved) adds no rule and matches no peer.
//
// Anywhere: the parsing, the checks and the chain updates (which never
// wait).  Task only: access_entry_resolve (task "ipno").
#pragma once

#include <cstdint>

#include "core/timer.h"

struct Connection;
struct xtc_handle;  // an open filter table of libip4tc or libip6tc

// What a row's text means.
enum AccessRowKind : uint8_t {
    ACCESS_UNUSED = 0,  // empty: used by nothing
    ACCESS_MATCH = 1,   // the senders of address and mask
    ACCESS_EVERY = 2,   // a text beginning with "*": every sender
    ACCESS_NONE = 3,    // matches no sender
    ACCESS_NAME = 4,    // a host name, not resolved yet: matches no sender
};

// Reads one row's text: "a.b.c.d" (mask /32), "a.b.c.*" (/24), "a.b.*"
// (/16), "a.*" (/8), "*..." (every sender); other numbers and dots match no
// sender, and any other text is a host name.  A number outside 0..255
// matches no sender.  *address and *mask (network order) are set for
// ACCESS_MATCH and 0 otherwise.
AccessRowKind access_row_parse(const char* text, uint32_t* address, uint32_t* mask);

// The network start: parses the eight rows into the parameter record's
// address and mask; a row that names a host starts task "ipno" (job 3) for
// its index.  A row that matches no sender is named in one line.
void access_list_parse();
// 1 when some row is not empty and none begins with "*".
int access_list_in_force();

// 1 when the IPv4 address (network order) may use the device: the list is
// not in force, or a row matches it.
int ipaccess_check_address(uint32_t ipv4);
// The same for a connection's peer: an IPv4 peer, or the IPv4 address in an
// IPv4-mapped or IPv4-compatible IPv6 peer (not ::1 or ::).  A peer with no
// IPv4 form is allowed only while the list is not in force.
int ipaccess_check_peer(const Connection* c);

// The kernel's INPUT chains, IPv4 and IPv6.  Each family is changed in one
// commit, so that a chain is never left half-built.  Nothing is changed where
// the program may not change the network (a host board outside its own
// namespace).
// Empties both chains, and ends the tasks that keep names resolved so that
// none builds them again; 1 when both were committed.
int ipaccess_flush();
// Rebuilds both chains for the list: while it is in force, IPv4's INPUT
// accepts the loopback, then each row's senders, then drops what
// ipaccess_append_drop adds; IPv6's INPUT accepts the loopback and drops
// the same for every source.  Otherwise both are emptied.  1 when both were
// committed; when a table cannot be opened or committed the kernel keeps
// its rules and one line says so.
int ipaccess_apply();
// Appends the drops to an open IPv4 (v6 0) or IPv6 (v6 1) handle of the
// filter table: new TCP connections (a SYN without ACK, RST or FIN), so the
// device's own connections to unlisted hosts still get their answers, and
// UDP to 161 (SNMP), 427 (SLP) and zebra_port.  1 when all were appended.
int ipaccess_append_drop(xtc_handle* handle, int v6);

// Task "ipno", job 3: keeps the name of row index (0..7) resolved for as
// long as the list it was read for stands.  Once it resolves the row
// matches that address; it is asked again when the answer's TTL runs out
// (ACCESS_RECHECK_MIN to _MAX), when the DNS servers change (at once, past
// the cache) and, while it has not resolved, after 5 s, then twice as long
// each time.  The chains are rebuilt whenever the address changes; a name
// that resolved once keeps its address while no server answers.
constexpr Tick ACCESS_RETRY_FIRST = 5 * TICKS_PER_SECOND;
constexpr Tick ACCESS_RECHECK_MIN = 10 * TICKS_PER_SECOND;
constexpr Tick ACCESS_RECHECK_MAX = 3600 * TICKS_PER_SECOND;
constexpr Tick ACCESS_WATCH_TICKS = TICKS_PER_SECOND;  // how often the servers are looked at
void access_entry_resolve(int index);
