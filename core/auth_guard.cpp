// The slow-down of password guessing, by peer address and service.
#include "core/auth_guard.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/utils.h"

namespace {

constexpr const char* SERVICE_NAMES[] = {"ftpd", "httpd", "snmpd"};
constexpr int SERVICES = sizeof SERVICE_NAMES / sizeof SERVICE_NAMES[0];

struct AuthEntry {
    int service = -1;     // -1: free
    uint8_t address[16];  // IPv6, or IPv4 as ::ffff:a.b.c.d
    int failures = 0;     // since first
    Tick first = 0;       // the window's start
    Tick last = 0;        // the last failure
    Tick closed_until = 0;
};

AuthEntry g_entries[AUTH_GUARD_ENTRIES];

// The address as 16 bytes; false for other families (nothing is guarded).
bool address_of(const sockaddr* peer, uint8_t out[16]) {
    if (!peer) return false;
    if (peer->sa_family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, peer, sizeof in);
        memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        memcpy(out + 12, &in.sin_addr, 4);
        return true;
    }
    if (peer->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, peer, sizeof in6);
        memcpy(out, &in6.sin6_addr, 16);
        return true;
    }
    return false;
}

// A burst is over once the address has been quiet for a window and is not
// closed, and a window that has not gone beyond the free failures ends
// with the window.
bool over(const AuthEntry& e, int free, Tick now) {
    if (now < e.closed_until) return false;
    if (now - e.last > AUTH_WINDOW_TICKS) return true;
    return e.failures <= free && now - e.first > AUTH_WINDOW_TICKS;
}

// Failures of each service from every address together, and from the
// addresses that found no room in the table, each counted as one source.
AuthEntry g_all[SERVICES];
AuthEntry g_unplaced[SERVICES];

AuthEntry* find(int service, const uint8_t* address) {
    for (AuthEntry& e : g_entries)
        if (e.service == service && memcmp(e.address, address, 16) == 0) return &e;
    return nullptr;
}

// The address's entry, made in a free place or in that of an entry whose
// burst is over.  While every entry is in a burst the address has none: a
// failing address is never forgotten to make room for another.
AuthEntry* take(int service, const uint8_t* address, Tick now) {
    if (AuthEntry* e = find(service, address)) return e;
    for (AuthEntry& e : g_entries) {
        if (e.service >= 0 && !over(e, AUTH_FREE_FAILURES, now)) continue;
        e = AuthEntry{};
        e.service = service;
        memcpy(e.address, address, 16);
        return &e;
    }
    return nullptr;
}

// One more failure in e's count: the ticks it closes for (0 within free).
// *first_slowed tells whether this is the first failure of a slowed burst.
Tick count_failure(AuthEntry* e, int free, Tick now, bool* first_slowed) {
    if (e->failures == 0 || over(*e, free, now)) {
        e->failures = 0;
        e->first = now;
    }
    ++e->failures;
    e->last = now;
    int beyond = e->failures - free;
    *first_slowed = beyond == 1;
    if (beyond <= 0) return 0;
    Tick delay =
        beyond * AUTH_DELAY_STEP < AUTH_DELAY_MAX ? beyond * AUTH_DELAY_STEP : AUTH_DELAY_MAX;
    e->closed_until = now + delay;
    return delay;
}

}  // namespace

Tick auth_failure(int service, const sockaddr* peer) {
    uint8_t address[16];
    if (service < 0 || service >= SERVICES || !address_of(peer, address)) return 0;
    Tick now = ticks_now();
    AuthEntry* e = take(service, address, now);
    bool placed = e != nullptr;
    if (!placed) e = &g_unplaced[service];
    bool first = false, all_first = false;
    Tick delay = count_failure(e, AUTH_FREE_FAILURES, now, &first);
    Tick all_delay = count_failure(&g_all[service], AUTH_GLOBAL_FREE_FAILURES, now, &all_first);
    if (first)
        printf(
            "%s: %d failed password checks from %s%s within a minute: its further failures are "
            "answered slowly\n",
            SERVICE_NAMES[service], AUTH_FREE_FAILURES, placed ? "" : "addresses beyond ",
            placed ? sock_ntop(peer, 0) : "the guard's table");
    if (all_first)
        printf(
            "%s: %d failed password checks within a minute: every further failure is answered "
            "slowly\n",
            SERVICE_NAMES[service], AUTH_GLOBAL_FREE_FAILURES);
    return delay > all_delay ? delay : all_delay;
}

int auth_closed(int service, const sockaddr* peer) {
    uint8_t address[16];
    if (service < 0 || service >= SERVICES || !address_of(peer, address)) return 0;
    Tick now = ticks_now();
    if (now < g_all[service].closed_until) return 1;
    const AuthEntry* e = find(service, address);
    if (!e) e = &g_unplaced[service];
    return now < e->closed_until ? 1 : 0;
}

void auth_success(int service, const sockaddr* peer) {
    uint8_t address[16];
    if (!address_of(peer, address)) return;
    if (AuthEntry* e = find(service, address)) *e = AuthEntry{};
}

void auth_guard_reset() {
    for (AuthEntry& e : g_entries) e = AuthEntry{};
    for (AuthEntry& e : g_all) e = AuthEntry{};
    for (AuthEntry& e : g_unplaced) e = AuthEntry{};
}
