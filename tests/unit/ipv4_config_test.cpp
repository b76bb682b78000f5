// IPv4 settings applied live: masks refused or taken, the class default, the
// broadcast address, the storing tasks, and how an address was set.  (On the
// machine that runs the unit tests no interface is touched; the system tests
// check what reaches the board's interface.)
#include "net/ipv4_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/param_record.h"
#include "core/process.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "net/netif.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/net_board_fixture.h"
#include "tests/unit/netns_fixture.h"

namespace {

using net_board::addr;
using net_board::text;

class Ipv4 : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        saved_ = g_params;
        task_table_init();
        g_params.ip_addr = g_params.ip_mask = g_params.ip_gate = 0;
        g_params.ip_set_by = 0;
        g_ip_broadcast = 0;
    }
    void TearDown() override {
        task_table_init();
        g_params = saved_;
        g_ip_broadcast = 0;
        BoardRoot::TearDown();
    }
    static int tasks_named(const char* name) {
        int n = 0;
        for (int i = 0; i < TASK_MAX; ++i) {
            Task* t = task_tcb(i);
            if (t->state != TASK_FREE && t->name && strcmp(t->name, name) == 0) ++n;
        }
        return n;
    }
    ParamRecord saved_;
};

TEST_F(Ipv4, MasksThatAreRefused) {
    g_params.ip_addr = addr("198.51.100.2");
    ASSERT_EQ(ip_setmask(addr("255.255.255.0"), 0), 1);
    for (const char* bad :
         {"255.255.255.255", "255.255.255.1", "255.0.255.0", "0.255.255.0", "255.255.254.128"}) {
        EXPECT_EQ(ip_setmask(addr(bad), 0), 0) << bad;
        EXPECT_EQ(text(g_params.ip_mask), "255.255.255.0") << bad;
        EXPECT_EQ(text(g_ip_broadcast), "198.51.100.255") << bad;
    }
    EXPECT_EQ(ip_setmask(addr("255.255.255.252"), 0), 1);
    EXPECT_EQ(text(g_ip_broadcast), "198.51.100.3");
    EXPECT_EQ(tasks_named("mask"), 0);
    EXPECT_EQ(ip_setmask(addr("255.255.0.0"), 1), 1);
    EXPECT_EQ(tasks_named("mask"), 1);
}

TEST_F(Ipv4, ClassDefaultMask) {
    struct Case {
        const char* address;
        const char* mask;
    };
    const Case cases[] = {{"10.1.2.3", "255.0.0.0"},      {"127.0.0.1", "255.0.0.0"},
                          {"128.0.0.1", "255.255.0.0"},   {"191.255.1.1", "255.255.0.0"},
                          {"192.0.2.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
                          {"224.0.0.251", "0.0.0.0"},     {"255.255.255.255", "0.0.0.0"}};
    for (const Case& c : cases)
        EXPECT_EQ(text(ip_class_mask(addr(c.address))), c.mask) << c.address;
}

TEST(Ipv4Values, WhatAPeerMaySet) {
    struct Case {
        const char *address, *mask, *gateway;
        int acceptable;
    };
    const Case cases[] = {
        {"198.51.100.2", "255.255.255.0", "198.51.100.1", 1},
        {"198.51.100.2", "255.255.255.128", "0.0.0.0", 1},
        {"10.0.0.1", "255.0.0.0", "10.255.255.254", 1},
        {"198.51.100.1", "255.255.255.252", "198.51.100.2", 1},
        // Addresses that cut the device off.
        {"0.0.0.0", "255.255.255.0", "0.0.0.0", 0},
        {"0.1.2.3", "255.0.0.0", "0.0.0.0", 0},
        {"127.0.0.1", "255.0.0.0", "0.0.0.0", 0},
        {"224.0.0.251", "255.255.255.0", "0.0.0.0", 0},
        {"240.0.0.1", "255.255.255.0", "0.0.0.0", 0},
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", 0},
        {"198.51.100.0", "255.255.255.0", "0.0.0.0", 0},      // the network
        {"198.51.100.127", "255.255.255.128", "0.0.0.0", 0},  // the broadcast
        // Masks: not a run of ones, or wider than /8 or narrower than /30.
        {"198.51.100.2", "255.0.255.0", "0.0.0.0", 0},
        {"198.51.100.2", "255.255.255.1", "0.0.0.0", 0},
        {"198.51.100.2", "0.0.0.0", "0.0.0.0", 0},
        {"198.51.100.2", "255.254.0.0", "0.0.0.0", 1},
        {"10.0.0.1", "254.0.0.0", "0.0.0.0", 0},
        {"198.51.100.1", "255.255.255.254", "0.0.0.0", 0},
        {"198.51.100.1", "255.255.255.255", "0.0.0.0", 0},
        // Gateways: another subnet, the address itself, the broadcast.
        {"198.51.100.2", "255.255.255.128", "198.51.100.130", 0},
        {"198.51.100.2", "255.255.255.0", "198.51.100.2", 0},
        {"198.51.100.2", "255.255.255.0", "198.51.100.255", 0},
        {"198.51.100.2", "255.255.255.0", "198.51.100.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ip_config_acceptable(addr(c.address), addr(c.mask), addr(c.gateway)),
                  c.acceptable)
            << c.address << " " << c.mask << " " << c.gateway;
}

TEST_F(Ipv4, AnAddressWithoutStoredMaskGetsTheClassDefault) {
    EXPECT_EQ(ip_setaddr(addr("10.1.2.3"), 0, IP_SET_BY_PANEL), 1);
    EXPECT_EQ(text(g_params.ip_addr), "10.1.2.3");
    EXPECT_EQ(text(g_params.ip_mask), "255.0.0.0");
    EXPECT_EQ(text(g_ip_broadcast), "10.255.255.255");
    EXPECT_EQ(tasks_named("ipno") + tasks_named("mask"), 0);  // nothing to store
    // A stored mask is kept, unless the address is a ZeroConf one.
    g_params.ip_mask = addr("255.255.255.0");
    ip_setaddr(addr("192.0.2.9"), 1, IP_SET_BY_HTTP);
    EXPECT_EQ(text(g_params.ip_mask), "255.255.255.0");
    EXPECT_EQ(tasks_named("ipno"), 1);
    EXPECT_EQ(tasks_named("mask"), 1);
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;  // as the store of the ZeroConf task leaves it
    ip_setaddr(addr("169.254.7.8"), 0, IP_SET_BY_ZEROCONF);
    EXPECT_EQ(text(g_params.ip_mask), "255.255.0.0");
    EXPECT_EQ(text(g_ip_broadcast), "169.254.255.255");
}

TEST_F(Ipv4, GatewayIsSetLiveAndStoredThroughItsTask) {
    ip_setgate(addr("192.0.2.1"), 0);
    EXPECT_EQ(text(g_params.ip_gate), "192.0.2.1");
    EXPECT_EQ(tasks_named("gate"), 0);
    ip_setgate(0, 1);
    EXPECT_EQ(g_params.ip_gate, 0u);
    EXPECT_EQ(tasks_named("gate"), 1);
}

TEST_F(Ipv4, HowTheAddressWasSet) {
    EXPECT_STREQ(ip_set_by_name(IP_SET_BY_SNMP), "via SNMP");
    EXPECT_STREQ(ip_set_by_name(IP_SET_BY_PANEL), "printer panel");
    EXPECT_STREQ(ip_set_by_name(IP_SET_BY_ENPC), "EPSON ENPC");
    EXPECT_STREQ(ip_set_by_name(IP_SET_BY_ZEBRA), "via Zebra");
    EXPECT_STREQ(ip_set_by_name(0), "");
    EXPECT_STREQ(ip_set_by_name(14), "");
    EXPECT_STREQ(ip_set_by_text(IP_SET_BY_ZEROCONF, 1), "assigned via ZeroConf");
    EXPECT_STREQ(ip_set_by_text(IP_SET_BY_DHCP, 0), "assigned via DHCP");
    EXPECT_STREQ(ip_set_by_text(-1, 1), "");
}

TEST_F(Ipv4, NothingTouchesTheInterfacesOfTheMachineThatRunsTheTests) {
    EXPECT_EQ(net_config_allowed(), 0);
    EXPECT_EQ(if_set_flags(-1, "lo", 0), -1);
    EXPECT_EQ(route_add_default("lo", 0), -1);
    EXPECT_EQ(ipv6_set_autoconf(1), 0);
}

TEST(LinkLocal, Range) {
    EXPECT_EQ(if_is_link_local(addr("169.254.0.1")), 1);
    EXPECT_EQ(if_is_link_local(addr("169.254.255.255")), 1);
    EXPECT_EQ(if_is_link_local(addr("169.253.1.1")), 0);
    EXPECT_EQ(if_is_link_local(addr("169.255.1.1")), 0);
    EXPECT_EQ(if_is_link_local(0), 0);
}

// --- On interfaces of the test's own ---------------------------------------------------

std::string run(const char* cmd) {
    std::string out;
    FILE* p = popen(cmd, "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

std::string file(const char* path) {
    std::string out;
    if (FILE* f = fopen(path, "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, f)) out += buf;
        fclose(f);
    }
    return out;
}

using kernel_fixture::g_now;

// The fixture lays out a board root before the child is forked and removes
// it afterwards: the child ends with _exit and cleans up nothing itself.
class NetApplied : public BoardRoot {};
using Ipv4Applied = NetApplied;
using Ipv6Applied = NetApplied;

// In the child: with the board root the network code may change interfaces
// in this namespace of its own; "eth0" is the active interface.
void own_board() {
    ASSERT_EQ(net_config_allowed(), 1);
    g_net.ifname = "eth0";
    kernel_fixture::kernel_start();
}

TEST_F(Ipv4Applied, AddressMaskGatewayAndTheLinkLocalRoute) {
    RUN_IN_OWN_NAMESPACE(
        [] {
            own_board();
            g_params.ip_mask = 0;
            g_params.ip_set_by = 0;
            EXPECT_EQ(ip_setaddr(addr("10.1.2.3"), 0, IP_SET_BY_PANEL), 1);
            EXPECT_NE(run("ip -4 addr show eth0").find("inet 10.1.2.3/8 brd 10.255.255.255"),
                      std::string::npos);
            EXPECT_EQ(ip_setmask(addr("255.255.255.0"), 0), 1);
            EXPECT_NE(run("ip -4 addr show eth0").find("inet 10.1.2.3/24 brd 10.1.2.255"),
                      std::string::npos);
            ip_setgate(addr("10.1.2.1"), 0);
            EXPECT_NE(run("ip -4 route").find("default via 10.1.2.1 dev eth0"), std::string::npos);
            ip_setgate(addr("10.1.2.254"), 0);  // the old default route goes
            std::string routes = run("ip -4 route");
            EXPECT_EQ(routes.find("10.1.2.1 "), std::string::npos) << routes;
            EXPECT_NE(routes.find("default via 10.1.2.254 dev eth0"), std::string::npos);
            // A link-local address: a default route through the device.
            g_params.ip_mask = 0;
            ip_setaddr(addr("169.254.3.4"), 0, IP_SET_BY_ZEROCONF);
            ip_setgate(0, 0);
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            EXPECT_EQ(SetLinkLocal(s, "eth0"), -1);  // the route exists already: the ioctl fails
            close(s);
            routes = run("ip -4 route");
            EXPECT_NE(routes.find("default dev eth0 scope link"), std::string::npos) << routes;
            // Not link-local: nothing to add.
            ip_setaddr(addr("10.1.2.3"), 0, IP_SET_BY_PANEL);
            s = socket(AF_INET, SOCK_DGRAM, 0);
            EXPECT_EQ(SetLinkLocal(s, "eth0"), 1);
            EXPECT_EQ(SetLinkLocal(s, "nosuch0"), -1);
            close(s);
        },
        "eth0", "peer0");
}

TEST_F(Ipv6Applied, AutoconfAddressAndRouteAndTheirRemoval) {
    RUN_IN_OWN_NAMESPACE(
        [] {
            own_board();
            g_params.ipv6_auto = 0;
            g_params.ipv6_addr = "2001:db8::2";
            g_params.ipv6_plen = 64;
            g_params.ipv6_gate = "2001:db8:0:1::1";
            ipv6_start();
            EXPECT_EQ(file("/proc/sys/net/ipv6/conf/eth0/autoconf"), "0\n");
            EXPECT_EQ(file("/proc/sys/net/ipv6/conf/eth0/accept_ra"), "0\n");
            EXPECT_NE(run("ip -6 addr show eth0").find("inet6 2001:db8::2/64"), std::string::npos);
            std::string routes = run("ip -6 route");
            EXPECT_NE(routes.find("2001:db8:0:1::/64 dev eth0 metric 1"), std::string::npos)
                << routes;
            // The route page lists it, without the routes of "lo".
            char page[4096];
            int n = ipv6_route_page(page, sizeof page, 2);
            std::string text(page, static_cast<size_t>(n));
            EXPECT_EQ(text.find("\n<TR><TD>IPv6 routing table<TD>"), 0u);
            char row[128];
            snprintf(row, sizeof row, "%-43s %-39s<br>\n", "2001:db8:0:1::/64", "::");
            EXPECT_NE(text.find(row), std::string::npos) << text;
            EXPECT_EQ(text.find(" lo"), std::string::npos);
            EXPECT_EQ(ipv6_route_page(page, sizeof page, 1), 0);
            char tiny[24];
            EXPECT_EQ(ipv6_route_page(tiny, sizeof tiny, 2), 23);
            // The addresses of the interface, for the status pages.
            Node list;
            net_collect_addresses(&list, "eth0");
            int v6 = 0;
            for (Node* p = list.next; p != &list; p = p->next) {
                auto* e = reinterpret_cast<NetAddrEntry*>(p);
                const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 0, 2};
                if (e->family == AF_INET6 && memcmp(e->addr, want, 16) == 0) ++v6;
            }
            EXPECT_EQ(v6, 1);
            net_free_addresses(&list);
            // Removal takes what was applied, whatever the settings say now.
            g_params.ipv6_addr = "::";
            ipv6_set_address(0);
            ipv6_set_gateway(0);
            EXPECT_EQ(run("ip -6 addr show eth0").find("2001:db8::2"), std::string::npos);
            EXPECT_EQ(run("ip -6 route").find("2001:db8:0:1::"), std::string::npos);
        },
        "eth0", "peer0", true);
}

TEST_F(NetApplied, TheFlagWaitIsBoundedAndTheStopTakesTheInterfaceDown) {
    RUN_IN_OWN_NAMESPACE([] {
        own_board();
        g_net.ifname = "rxa";
        ASSERT_EQ(system("ip link set rxb down"), 0);  // rxa has no carrier now
        // The kernel takes RUNNING off rxa's flags a moment later (its link
        // watch), on the wall clock's time.
        ASSERT_TRUE(kernel_fixture::wait_turns_until(
            [] {
                int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                short flags = IFF_RUNNING;
                if_get_flags(s, "rxa", &flags);
                close(s);
                return (flags & IFF_RUNNING) == 0;
            },
            [] { usleep(1000); }));
        static int result = -2;
        task_create(
            [](intptr_t, intptr_t) {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                result = net_wait_flags(s, "rxa", IFF_RUNNING, ticks_now(), NET_LINK_WAIT_TICKS);
                close(s);
                task_exit();
            },
            1024, 0, 0, "waiter");
        Tick start = g_now;
        while (result == -2 && g_now - start < 5000) {
            g_now += 10;
            main_loop_turn();
        }
        EXPECT_EQ(result, 0);
        EXPECT_GT(g_now - start, NET_LINK_WAIT_TICKS);
        EXPECT_LE(g_now - start, NET_LINK_WAIT_TICKS + 200);
        // With the carrier there at once, the wait ends at once.
        ASSERT_EQ(system("ip link set rxb up"), 0);
        result = -2;
        task_create(
            [](intptr_t, intptr_t) {
                int s = socket(AF_INET, SOCK_DGRAM, 0);
                result = net_wait_flags(s, "rxa", IFF_UP, ticks_now(), NET_UP_WAIT_TICKS);
                close(s);
                task_exit();
            },
            1024, 0, 0, "waiter");
        // The waiter runs within a few turns (the kernel's answer on the
        // wall clock's time).
        kernel_fixture::wait_turns_until([] { return result != -2; });
        EXPECT_EQ(result, 1);
        // The stop at shutdown.
        g_net.packet_socket = socket(AF_INET, SOCK_DGRAM, 0);
        g_net.ready = 1;
        net_stop();
        EXPECT_EQ(g_net.packet_socket, -1);
        EXPECT_EQ(net_is_up(), 0);
        EXPECT_EQ(run("ip link show rxa").find(",UP"), std::string::npos);
    });
}

}  // namespace
