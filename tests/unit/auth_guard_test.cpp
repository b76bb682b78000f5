// The slow-down of password guessing: free failures, the growing delay, the
// closed time, other addresses and services, forgetting, the table's room
// and the budget of many addresses together.
#include "core/auth_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <vector>

namespace {

Tick g_guard_now;
Tick clock_now() {
    return g_guard_now;
}

sockaddr_storage storage_v4(const char* text) {
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return s;
}

sockaddr_storage storage_v6(const char* text) {
    sockaddr_storage s{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return s;
}

const sockaddr* sa(const sockaddr_storage& s) {
    return reinterpret_cast<const sockaddr*>(&s);
}

class AuthGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        g_guard_now = 100000;
        ticks_set_source(clock_now);
        auth_guard_reset();
    }
    void TearDown() override {
        ticks_set_source(nullptr);
        auth_guard_reset();
    }
    // n failures a second apart, each after the address opened again; the delays.
    std::vector<Tick> fail(int service, const sockaddr* peer, int n) {
        std::vector<Tick> delays;
        for (int i = 0; i < n; ++i) {
            while (auth_closed(service, peer)) ++g_guard_now;
            delays.push_back(auth_failure(service, peer));
            g_guard_now += TICKS_PER_SECOND;
        }
        return delays;
    }
};

TEST_F(AuthGuard, AfterFiveFailuresEachFurtherOneWaitsLongerUpToTheMost) {
    auto a = storage_v4("198.51.100.1");
    std::vector<Tick> want = {0, 0, 0, 0, 0, 50, 100, 150, 200, 250, 300, 350, 400, 400, 400};
    EXPECT_EQ(fail(AUTH_FTP, sa(a), 15), want);
    // The address is closed for the last delay, then open again; a right
    // password forgets the failures.
    EXPECT_EQ(auth_failure(AUTH_FTP, sa(a)), AUTH_DELAY_MAX);
    EXPECT_TRUE(auth_closed(AUTH_FTP, sa(a)));
    g_guard_now += AUTH_DELAY_MAX - 1;
    EXPECT_TRUE(auth_closed(AUTH_FTP, sa(a)));
    g_guard_now += 1;
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(a)));
    auth_success(AUTH_FTP, sa(a));
    EXPECT_EQ(fail(AUTH_FTP, sa(a), 5), std::vector<Tick>(5, 0));
}

TEST_F(AuthGuard, OtherAddressesAndServicesAreServedAsBefore) {
    auto a = storage_v4("198.51.100.1"), b = storage_v4("198.51.100.9"),
         mapped = storage_v6("::ffff:198.51.100.1"), six = storage_v6("2001:db8::1");
    fail(AUTH_HTTP, sa(a), 8);
    EXPECT_GT(auth_failure(AUTH_HTTP, sa(a)), 0);
    EXPECT_TRUE(auth_closed(AUTH_HTTP, sa(mapped)));  // the same address over IPv6
    for (const sockaddr_storage* other : {&b, &six}) {
        EXPECT_FALSE(auth_closed(AUTH_HTTP, sa(*other)));
        EXPECT_EQ(auth_failure(AUTH_HTTP, sa(*other)), 0);
    }
    EXPECT_FALSE(auth_closed(AUTH_SNMP, sa(a)));
    EXPECT_EQ(auth_failure(AUTH_SNMP, sa(a)), 0);
    EXPECT_FALSE(auth_closed(AUTH_HTTP, nullptr));
    EXPECT_EQ(auth_failure(AUTH_HTTP, nullptr), 0);
}

TEST_F(AuthGuard, FailuresSpreadBeyondTheWindowAndAQuietMinuteStartAfresh) {
    auto a = storage_v4("198.51.100.1");
    // Five failures, then the sixth after the window: it is free.
    EXPECT_EQ(fail(AUTH_FTP, sa(a), 5), std::vector<Tick>(5, 0));
    g_guard_now += AUTH_WINDOW_TICKS;
    EXPECT_EQ(auth_failure(AUTH_FTP, sa(a)), 0);
    // A slowed burst lasts while failures keep coming, and ends with a quiet window.
    fail(AUTH_FTP, sa(a), 10);
    g_guard_now += AUTH_WINDOW_TICKS / 2;
    EXPECT_GT(auth_failure(AUTH_FTP, sa(a)), 0);
    g_guard_now += AUTH_WINDOW_TICKS + 1;
    EXPECT_EQ(auth_failure(AUTH_FTP, sa(a)), 0);
}

sockaddr_storage numbered_peer(int i) {
    char text[32];
    snprintf(text, sizeof text, "10.0.%d.%d", i / 250, i % 250 + 1);
    return storage_v4(text);
}

// Guessing from many addresses: past the service's free failures every
// failure waits, growing as one address's would, and closes the service for
// every address in a burst; an address that has not failed is still checked,
// and other services are not touched.
TEST_F(AuthGuard, ManyAddressesShareOneBudget) {
    std::vector<Tick> delays;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) {
            auto a = numbered_peer(i);
            while (auth_closed(AUTH_HTTP, sa(a))) ++g_guard_now;
            delays.push_back(auth_failure(AUTH_HTTP, sa(a)));
            g_guard_now += TICKS_PER_SECOND / 10;
        }
    }
    std::vector<Tick> want(AUTH_GLOBAL_FREE_FAILURES, 0);
    for (Tick d : {50, 100, 150, 200, 250, 300, 350, 400, 400, 400}) want.push_back(d);
    EXPECT_EQ(delays, want);
    g_guard_now -= TICKS_PER_SECOND / 10;
    auto stranger = storage_v4("203.0.113.7");
    EXPECT_TRUE(auth_closed(AUTH_HTTP, sa(numbered_peer(3))));
    EXPECT_FALSE(auth_closed(AUTH_HTTP, sa(stranger)));
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(numbered_peer(3))));
    // The stranger's own failure waits as every failure does now, and
    // closes it with the others.
    EXPECT_EQ(auth_failure(AUTH_HTTP, sa(stranger)), AUTH_DELAY_MAX);
    EXPECT_TRUE(auth_closed(AUTH_HTTP, sa(stranger)));
    // A quiet minute ends it.
    g_guard_now += AUTH_DELAY_MAX + AUTH_WINDOW_TICKS + 1;
    EXPECT_FALSE(auth_closed(AUTH_HTTP, sa(numbered_peer(3))));
    EXPECT_EQ(auth_failure(AUTH_HTTP, sa(stranger)), 0);
}

// Thirty addresses guess in turn over four connections, each sending again
// as soon as it is answered, for five minutes, while the administrator gives
// the right password every second from an address of its own: the
// administrator is never refused, and the guessers, refused unchecked while
// the service is closed (which their attempts keep going), get few checks:
// about one per AUTH_DELAY_MAX.
TEST_F(AuthGuard, RotatingGuessersLeaveTheRightPasswordIn) {
    for (int service : {AUTH_FTP, AUTH_HTTP, AUTH_SNMP}) {
        SCOPED_TRACE(service);
        auth_guard_reset();
        auto admin = storage_v4("198.51.100.200");
        int checked = 0, refused = 0, admitted = 0, turn = 0;
        Tick end = g_guard_now + 5 * AUTH_WINDOW_TICKS, next_admin = g_guard_now;
        Tick answered_at[4] = {};  // a slowed answer holds its connection
        for (; g_guard_now < end; ++g_guard_now) {
            if (g_guard_now >= next_admin) {
                EXPECT_FALSE(auth_closed(service, sa(admin)));
                auth_success(service, sa(admin));
                ++admitted;
                next_admin += TICKS_PER_SECOND;
            }
            for (Tick& at : answered_at) {
                if (g_guard_now < at) continue;
                auto a = numbered_peer(turn++ % 30);
                if (auth_closed(service, sa(a))) {
                    ++refused;
                    continue;
                }
                ++checked;
                at = g_guard_now + auth_failure(service, sa(a));
            }
        }
        EXPECT_EQ(admitted, 300);
        EXPECT_GT(refused, 50000);
        // The free failures of the service, and one check per closed time.
        EXPECT_LE(checked,
                  AUTH_GLOBAL_FREE_FAILURES + 300 * TICKS_PER_SECOND / AUTH_DELAY_MAX + 10);
    }
}

// The table keeps its failing addresses: a newcomer takes no place from one
// in a burst.  Newcomers without a place are counted in buckets by a keyed
// hash: one that fails is closed with the others in a burst, and so are the
// addresses of its bucket, but an address of another bucket, which has not
// failed, is checked; once the bursts are over the places are free again.
TEST_F(AuthGuard, AFullTableForgetsNoFailingAddress) {
    for (int i = 0; i < AUTH_GUARD_ENTRIES; ++i) auth_failure(AUTH_FTP, sa(numbered_peer(i)));
    g_guard_now += AUTH_DELAY_MAX;
    auto newcomer = numbered_peer(500);
    int bucket = auth_guard_bucket(sa(newcomer));
    std::vector<sockaddr_storage> same, other;
    for (int i = 501; same.empty() || other.empty(); ++i)
        (auth_guard_bucket(sa(numbered_peer(i))) == bucket ? same : other)
            .push_back(numbered_peer(i));
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(newcomer)));
    EXPECT_EQ(auth_failure(AUTH_FTP, sa(newcomer)), AUTH_DELAY_MAX);
    EXPECT_TRUE(auth_closed(AUTH_FTP, sa(newcomer)));
    EXPECT_TRUE(auth_closed(AUTH_FTP, sa(same[0])));
    EXPECT_TRUE(auth_closed(AUTH_FTP, sa(numbered_peer(0))));  // still known
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(other[0])));
    EXPECT_FALSE(auth_closed(AUTH_HTTP, sa(newcomer)));  // another service
    // A window later the quiet ones are over; a newcomer gets a place of its
    // own and its own five free failures, and its bucket no longer counts.
    g_guard_now += AUTH_WINDOW_TICKS + 1;
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(same[0])));
    auto late = numbered_peer(300);
    EXPECT_EQ(fail(AUTH_FTP, sa(late), 5), std::vector<Tick>(5, 0));
    EXPECT_FALSE(auth_closed(AUTH_FTP, sa(numbered_peer(301))));
}

// The bucket key is drawn at random at the first use, so that no peer can
// choose addresses that share its victim's bucket; addresses spread over
// the buckets.
TEST_F(AuthGuard, AddressesSpreadOverTheBuckets) {
    std::vector<int> counts(AUTH_GUARD_BUCKETS);
    for (int i = 0; i < 64 * AUTH_GUARD_BUCKETS; ++i)
        ++counts[auth_guard_bucket(sa(numbered_peer(i)))];
    for (int n : counts) EXPECT_GT(n, 32);
    EXPECT_EQ(auth_guard_bucket(nullptr), -1);
}

// Enough failing addresses fill the table and every bucket (two hundred
// datagrams with forged sources do for SNMP): an address that gave the
// right password before is still checked, one failure of it makes it one of
// the counted ones, and an address never seen meets its bucket's burst.
TEST_F(AuthGuard, AKnownAddressIsCheckedWhenTheTableAndBucketsAreFull) {
    for (int service : {AUTH_FTP, AUTH_HTTP, AUTH_SNMP}) {
        SCOPED_TRACE(service);
        auth_guard_reset();
        auto manager = storage_v6("2001:db8:1::200");
        auto stranger = storage_v6("2001:db8:1::201");
        auth_success(service, sa(manager));
        for (int i = 0; i < 400; ++i) {
            char text[64];
            snprintf(text, sizeof text, "2001:db8:2::%x", i + 1);
            auth_failure(service, sa(storage_v6(text)));
            g_guard_now += TICKS_PER_SECOND / 10;
        }
        int stranger_refused = 0;
        for (int k = 0; k < 20; ++k) {
            EXPECT_FALSE(auth_closed(service, sa(manager)));
            auth_success(service, sa(manager));
            stranger_refused += auth_closed(service, sa(stranger));
            g_guard_now += TICKS_PER_SECOND / 10;
        }
        EXPECT_GT(stranger_refused, 0);
        // Once it fails it is counted like the others: its bucket, in a
        // burst, closes it.
        auth_failure(service, sa(manager));
        EXPECT_TRUE(auth_closed(service, sa(manager)));
    }
}

}  // namespace
