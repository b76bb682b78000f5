// The slow-down of password guessing, by peer address and service.
#include "core/auth_guard.h"

#include <netinet/in.h>
#include <sys/random.h>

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
    Tick last = 0;        // the last failure, or refused attempt
    Tick closed_until = 0;
};

AuthEntry g_entries[AUTH_GUARD_ENTRIES];

// The addresses that last gave the right password, by service, and when.
struct KnownEntry {
    int service = -1;  // -1: free
    uint8_t address[16];
    Tick at = 0;
};
KnownEntry g_known[AUTH_GUARD_KNOWN];

KnownEntry* find_known(int service, const uint8_t* address) {
    for (KnownEntry& k : g_known)
        if (k.service == service && memcmp(k.address, address, 16) == 0) return &k;
    return nullptr;
}

// Remembered in its own place, a free one, or that of the longest unused.
void remember_known(int service, const uint8_t* address, Tick now) {
    KnownEntry* k = find_known(service, address);
    for (KnownEntry& e : g_known) {
        if (k) break;
        if (e.service < 0) k = &e;
    }
    if (!k) {
        k = &g_known[0];
        for (KnownEntry& e : g_known)
            if (e.at < k->at) k = &e;
    }
    k->service = service;
    memcpy(k->address, address, 16);
    k->at = now;
}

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

// The count starts afresh once the address has been quiet for a window and
// is not closed, and when a window has not gone beyond the free failures.
bool over(const AuthEntry& e, int free, Tick now) {
    if (now < e.closed_until) return false;
    if (now - e.last > AUTH_WINDOW_TICKS) return true;
    return e.failures <= free && now - e.first > AUTH_WINDOW_TICKS;
}

// The address has failed and not been quiet for a window since (its refused
// attempts keep it going), or is still closed: a failing source.
bool in_burst(const AuthEntry& e, Tick now) {
    return e.failures > 0 && (now < e.closed_until || now - e.last <= AUTH_WINDOW_TICKS);
}

// Failures of each service from every address together, and from the
// addresses that found no room in the table, in buckets by a keyed hash.
AuthEntry g_all[SERVICES];
AuthEntry g_unplaced[SERVICES][AUTH_GUARD_BUCKETS];

// The hash's key: the kernel's random bytes, drawn at the first use, so that
// no peer can pick addresses that share a bucket with another's.
uint64_t g_key = 0;
bool g_key_drawn = false;

int bucket_of(const uint8_t* address) {
    if (!g_key_drawn) {
        if (getrandom(&g_key, sizeof g_key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g_key))
            g_key ^= static_cast<uint64_t>(ticks_now()) * 0x9e3779b97f4a7c15ull;
        g_key_drawn = true;
    }
    uint64_t h = g_key ^ 0xcbf29ce484222325ull;
    for (int i = 0; i < 16; ++i) {
        h ^= address[i];
        h *= 0x100000001b3ull;
    }
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    return static_cast<int>(h % AUTH_GUARD_BUCKETS);
}

AuthEntry* find(int service, const uint8_t* address) {
    for (AuthEntry& e : g_entries)
        if (e.service == service && memcmp(e.address, address, 16) == 0) return &e;
    return nullptr;
}

bool reusable(const AuthEntry& e, Tick now) {
    return e.service < 0 || !in_burst(e, now);
}

// The address's entry, made in a free place or in that of an entry whose
// burst is over.  While every entry is in a burst the address has none: a
// failing address is never forgotten to make room for another.
AuthEntry* take(int service, const uint8_t* address, Tick now) {
    if (AuthEntry* e = find(service, address)) return e;
    for (AuthEntry& e : g_entries) {
        if (!reusable(e, now)) continue;
        e = AuthEntry{};
        e.service = service;
        memcpy(e.address, address, 16);
        return &e;
    }
    return nullptr;
}

// The entry an address is judged by: its own; without one, its bucket while
// the table has no room (its failures would be counted there); nullptr when
// it would get a place of its own: it has not failed.
// A known address without a failing entry of its own is checked too.
AuthEntry* judge(int service, const uint8_t* address, Tick now) {
    if (AuthEntry* e = find(service, address)) return e;
    if (find_known(service, address)) return nullptr;
    for (const AuthEntry& e : g_entries)
        if (reusable(e, now)) return nullptr;
    return &g_unplaced[service][bucket_of(address)];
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
    // A known address that fails is known no longer: it is counted as any.
    if (KnownEntry* k = find_known(service, address)) *k = KnownEntry{};
    AuthEntry* e = take(service, address, now);
    bool placed = e != nullptr;
    if (!placed) e = &g_unplaced[service][bucket_of(address)];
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
    AuthEntry* e = judge(service, address, now);
    if (!e || !in_burst(*e, now)) return 0;
    if (now >= e->closed_until && now >= g_all[service].closed_until) return 0;
    e->last = now;
    return 1;
}

void auth_success(int service, const sockaddr* peer) {
    uint8_t address[16];
    if (!address_of(peer, address)) return;
    if (AuthEntry* e = find(service, address)) *e = AuthEntry{};
    if (service >= 0 && service < SERVICES) remember_known(service, address, ticks_now());
}

void auth_guard_reset() {
    for (AuthEntry& e : g_entries) e = AuthEntry{};
    for (AuthEntry& e : g_all) e = AuthEntry{};
    for (KnownEntry& k : g_known) k = KnownEntry{};
    for (auto& service : g_unplaced)
        for (AuthEntry& e : service) e = AuthEntry{};
    g_key = 0;
    g_key_drawn = true;
}

int auth_guard_bucket(const sockaddr* peer) {
    uint8_t address[16];
    return address_of(peer, address) ? bucket_of(address) : -1;
}
