// The IP access list: what each sender row means, when the list is in
// force, and the servers' check of a connection's peer over IPv4 and IPv6.
#include "net/access_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/task.h"
#include "net/dns.h"
#include "tests/unit/dns_cache_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using ipv4_text::addr;

class AccessList : public ::testing::Test {
  protected:
    void SetUp() override { params_defaults_load(); }
    void TearDown() override { params_defaults_load(); }

    // The rows' texts (the rest empty), parsed as the network start does.
    void rows(const std::vector<const char*>& texts) {
        for (int i = 0; i < PARAM_ALLOWED_SENDERS; ++i)
            g_params.ip[i].sender = i < static_cast<int>(texts.size()) ? texts[i] : "";
        access_list_parse();
    }
};

TEST(AccessRow, Patterns) {
    struct Case {
        const char* text;
        AccessRowKind kind;
        const char* address;
        const char* mask;
    };
    const Case cases[] = {
        {"192.168.7.12", ACCESS_MATCH, "192.168.7.12", "255.255.255.255"},
        {"192.168.7.*", ACCESS_MATCH, "192.168.7.0", "255.255.255.0"},
        {"10.1.*", ACCESS_MATCH, "10.1.0.0", "255.255.0.0"},
        {"10.*", ACCESS_MATCH, "10.0.0.0", "255.0.0.0"},
        {"0.0.0.0", ACCESS_MATCH, "0.0.0.0", "255.255.255.255"},
        {"*", ACCESS_EVERY, "0.0.0.0", "0.0.0.0"},
        {"*x", ACCESS_EVERY, "0.0.0.0", "0.0.0.0"},
        {"", ACCESS_UNUSED, "0.0.0.0", "0.0.0.0"},
        // Numbers out of range or without their "*" match no sender.
        {"300.1.1.1", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"-1.2.3.4", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"1.2.256.*", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"1.2.3", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"10", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"10.", ACCESS_NONE, "0.0.0.0", "0.0.0.0"},
        {"printer.example", ACCESS_NAME, "0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        uint32_t a = 1, m = 1;
        EXPECT_EQ(access_row_parse(c.text, &a, &m), c.kind) << c.text;
        EXPECT_EQ(a, addr(c.address)) << c.text;
        EXPECT_EQ(m, addr(c.mask)) << c.text;
    }
}

TEST_F(AccessList, InForceOnlyWithRowsAndNoStar) {
    struct Case {
        std::vector<const char*> rows;
        int in_force;
    };
    const Case cases[] = {
        {{"*"}, 0},  // the factory's list
        {{}, 0},     // every row empty
        {{"10.*"}, 1},
        {{"10.*", "", "*"}, 0},  // a "*" in any row means every sender
        {{"", "", "", "", "", "", "", "*any"}, 0},
        {{"300.1.1.1"}, 1},  // in force, and matches no one
        {{"printer.example"}, 1},
    };
    for (const Case& c : cases) {
        rows(c.rows);
        EXPECT_EQ(access_list_in_force(), c.in_force) << (c.rows.empty() ? "" : c.rows[0]);
    }
}

void peer_v4(Connection& c, const char* dotted) {
    auto& sin = reinterpret_cast<sockaddr_in&>(c.remote);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
}

void peer_v6(Connection& c, const char* text) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(c.remote);
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
}

TEST_F(AccessList, PeerCheck) {
    struct Case {
        std::vector<const char*> rows;
        const char* peer;  // with ':' an IPv6 peer
        int allowed;
    };
    const Case cases[] = {
        {{"192.168.7.*"}, "192.168.7.1", 1},
        {{"192.168.7.*"}, "192.168.8.1", 0},
        {{"", "10.0.0.5"}, "10.0.0.5", 1},
        {{"10.0.0.5"}, "::ffff:10.0.0.5", 1},
        {{"10.0.0.5"}, "::10.0.0.5", 1},
        {{"10.0.0.5"}, "::ffff:10.0.0.6", 0},
        {{"0.0.0.1"}, "::1", 0},  // the loopback, not ::0.0.0.1
        {{"0.0.0.0"}, "::", 0},   // the unspecified address
        {{"10.*"}, "2001:db8::10:0:0:5", 0},
        {{"10.*"}, "fe80::1", 0},
        {{"10.*", "", "*"}, "fe80::1", 1},  // "*" in row 3
        {{"10.*", "", "*"}, "192.0.2.1", 1},
        {{"*"}, "2001:db8::1", 1},
        {{}, "192.0.2.1", 1},  // no rows: every peer
        // Rows that match no sender never admit everyone.
        {{"300.1.1.1"}, "192.0.2.1", 0},
        {{"1.2.3"}, "1.2.3.0", 0},
        {{"printer.example"}, "0.0.0.0", 0},
        {{"printer.example"}, "192.0.2.1", 0},
    };
    for (const Case& c : cases) {
        rows(c.rows);
        Connection conn{};
        if (strchr(c.peer, ':'))
            peer_v6(conn, c.peer);
        else
            peer_v4(conn, c.peer);
        EXPECT_EQ(ipaccess_check_peer(&conn), c.allowed)
            << (c.rows.empty() ? "" : c.rows[0]) << " / " << c.peer;
        if (!strchr(c.peer, ':')) {
            EXPECT_EQ(ipaccess_check_address(addr(c.peer)), c.allowed) << c.peer;
        }
    }
}

// A named row's task, on the test clock with no DNS server to ask: only the
// resolver's cache answers.
class AccessNames : public kernel_fixture::KernelOn<AccessList> {
  protected:
    void SetUp() override {
        KernelOn::SetUp();
        dns_cache_fixture::cache_only();
    }
    void TearDown() override {
        KernelOn::TearDown();
        dns_cache_fixture::clear_cache();
    }
    static int name_tasks() {
        int n = 0;
        for (int id = 0; id < TASK_MAX; ++id) {
            const Task* t = task_tcb(id);
            n += t->state != TASK_FREE && t->name && strcmp(t->name, "ipno") == 0;
        }
        return n;
    }
};

// The row takes the cached answer, keeps it while no server answers, follows
// a new answer once the old one's TTL ran out, and its task ends when the
// list is read anew (the new reading's task takes over) or emptied at the
// stop, so no task outlives its list or writes into a newer one.
TEST_F(AccessNames, ARowFollowsItsNameForAsLongAsItsListStands) {
    dns_cache_store("friend.example", addr("198.51.100.4"), 20);
    rows({"198.51.100.1", "friend.example"});
    run_ready();
    ASSERT_EQ(name_tasks(), 1);
    EXPECT_EQ(g_params.ip[1].addr, addr("198.51.100.4"));
    EXPECT_EQ(g_params.ip[1].mask, addr("255.255.255.255"));

    // The cache is asked again only when the first answer's TTL runs out.
    dns_cache_store("friend.example", addr("198.51.100.5"), 3600);
    run_ticks(20 * TICKS_PER_SECOND - 2 * ACCESS_WATCH_TICKS);
    EXPECT_EQ(g_params.ip[1].addr, addr("198.51.100.4"));
    run_ticks(3 * ACCESS_WATCH_TICKS);
    EXPECT_EQ(g_params.ip[1].addr, addr("198.51.100.5"));

    // No answer at all: the address stays.
    dns_cache_fixture::clear_cache();
    run_ticks(ACCESS_RECHECK_MAX + ACCESS_WATCH_TICKS);
    EXPECT_EQ(g_params.ip[1].addr, addr("198.51.100.5"));
    EXPECT_EQ(name_tasks(), 1);

    // A new reading: the old task ends at its next look, the new one lives on
    // and, with nothing to answer, leaves the row matching no sender.
    rows({"198.51.100.1", "friend.example"});
    EXPECT_EQ(name_tasks(), 2);
    run_ticks(ACCESS_WATCH_TICKS);
    EXPECT_EQ(name_tasks(), 1);
    EXPECT_EQ(g_params.ip[1].addr, 0u);
    // The stop's flush ends it too.
    ipaccess_flush();
    run_ticks(ACCESS_WATCH_TICKS);
    EXPECT_EQ(name_tasks(), 0);
}

}  // namespace
