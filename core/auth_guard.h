// The slow-down of password guessing.  Each service that checks the device
// password (FTP logins, HTTP Basic, SNMP communities) reports its failed
// checks here by the peer's address.  After AUTH_FREE_FAILURES failures
// within AUTH_WINDOW_TICKS, every further failure from that address closes it
// for a time that grows by AUTH_DELAY_STEP to AUTH_DELAY_MAX: FTP and HTTP
// answer that failure only when the time has passed, and attempts from the
// address meanwhile are refused without being checked (SNMP drops them).
// One log line tells of each burst.
//
// Only sources that have failed are refused.  An address that has not failed
// within its burst is always checked, so that the right password or
// community gets in while others guess; a burst lasts while its address keeps
// trying (refused attempts count) and ends after a quiet window.
//
// Guessing from many addresses meets two more limits.  The failures of a
// service from all addresses together are counted the same way with
// AUTH_GLOBAL_FREE_FAILURES free ones: beyond them every failure waits, and
// the service is closed for every address in a burst, whatever its own count.
// The table holds AUTH_GUARD_ENTRIES addresses; a new one takes only a free
// place or that of an address whose burst is over, so no failing address is
// forgotten.  While none is left, an address without a place is counted in
// one of AUTH_GUARD_BUCKETS shared entries of its service, picked by a keyed
// hash of the address that no peer can steer, and is judged by that entry:
// an address that never failed meets another's failures only when the table
// is full and its bucket is in a burst.  So that enough guessing addresses
// (a few hundred, or forged UDP sources) cannot shut out every manager and
// administrator that way, the last AUTH_GUARD_KNOWN addresses that gave the
// right password to a service are remembered: without a failing entry of
// their own they are checked, however full the table; a failure from one
// forgets it, so it is counted and slowed like any other.
//
// Nothing here waits: every function may run in a task or in the kernel
// context.
#pragma once

#include <sys/socket.h>

#include "core/timer.h"

constexpr int AUTH_FTP = 0;
constexpr int AUTH_HTTP = 1;
constexpr int AUTH_SNMP = 2;

constexpr int AUTH_FREE_FAILURES = 5;
constexpr Tick AUTH_WINDOW_TICKS = 60 * TICKS_PER_SECOND;
constexpr Tick AUTH_DELAY_STEP = TICKS_PER_SECOND / 2;
constexpr Tick AUTH_DELAY_MAX = 4 * TICKS_PER_SECOND;
constexpr int AUTH_GUARD_ENTRIES = 128;
constexpr int AUTH_GUARD_BUCKETS = 32;
constexpr int AUTH_GUARD_KNOWN = 32;
constexpr int AUTH_GLOBAL_FREE_FAILURES = 30;

// A failed check from peer for the service: the ticks the answer must wait
// (0 while the address has failed no more than AUTH_FREE_FAILURES times in
// the window, and the service's failures from all addresses no more than
// AUTH_GLOBAL_FREE_FAILURES); the address (or the service, for every address
// in a burst) is closed for that long.  The first failure of a burst that is
// slowed prints one line naming the service and the address.
Tick auth_failure(int service, const sockaddr* peer);
// 1 while the address is in a burst of failures and closed for the service,
// by its own count or by the service's: the attempt is refused (or dropped)
// without a check, and keeps the burst going.  0 for an address that has
// not failed within its burst: the attempt is checked.
int auth_closed(int service, const sockaddr* peer);
// A right password from peer: its failures are forgotten, and the address
// is remembered as a known one of the service.
void auth_success(int service, const sockaddr* peer);

// --- Tests ------------------------------------------------------------------------------
// Forgets everything; the bucket key becomes a fixed one, so that tests know
// which addresses share a bucket (auth_guard_bucket).
void auth_guard_reset();
int auth_guard_bucket(const sockaddr* peer);
