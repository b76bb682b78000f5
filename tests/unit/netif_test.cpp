// The Ethernet PHY read-out and its link texts (against the host board's
// simulated MII registers on the loopback interface), the network LEDs, and
// the link watch's handling of netlink messages.
#include "net/netif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/param_record.h"
#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"

namespace {

// Each test gets the host board's root from BoardRoot, with g_product and g_net copied away before
// the PHY is bound to the loopback interface and copied back afterwards. The network_type and
// runtime state a test sets therefore do not reach the next test.
class Phy : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        saved_ = g_product;
        saved_net_ = g_net;
        // The loopback interface exists and is running: the simulated PHY
        // has a link on it.
        phy_init("lo");
    }
    // Restores the product and network records before the board root is torn down, the reverse of
    // SetUp's order.
    void TearDown() override {
        g_product = saved_;
        g_net = saved_net_;
        BoardRoot::TearDown();
    }
    // Sets the product's network_type and returns net_interface's link text for it, with html
    // passed through unchanged. The expectation checks that the returned count equals the text's
    // length, so a count that drifted from the buffer fails here. With the default simulated PHY,
    // status(1) gives "100BaseTX FULL (negotiated)".
    std::string status(uint32_t network_type, int html = 0) {
        g_product.network_type = network_type;
        char buf[256];
        int n = net_interface(buf, sizeof buf, html);
        EXPECT_EQ(n, static_cast<int>(strlen(buf)));
        return buf;
    }
    ProductRecord saved_;
    NetRuntime saved_net_;
};

// Each case writes the simulated PHY's state word to sim/phy and register overrides (one "register
// value" per line) to sim/phy_regs. It then checks both the mode number from phy_link_state and
// the text net_interface builds. The table pairs modes with texts: 0 10 HALF, 1 10 FULL, 2 100
// HALF, 3 100 FULL, 6 and 7 gigabit half and full, 8 Unknown, 9 No Link, 10 Negotiating.
TEST_F(Phy, LinkModesAndTheirStatusLine) {
    struct Case {
        const char* name;
        const char* phy;   // <root>/sim/phy, "" for none
        const char* regs;  // <root>/sim/phy_regs
        uint32_t network_type;
        int mode;
        const char* line;
    };
    // Registers 2 and 3 are the PHY identifier pair of the IEEE 802.3 MII set, so the vendor cases
    // differ by the identity they set and by the vendor registers (16, 17, 28) the mode is then
    // read from. Network type 4 drops the "(negotiated)" suffix, and type 5 shows "TX/FX".
    const Case cases[] = {
        {"negotiated 100 full", "", "", 1, 3, "100BaseTX FULL (negotiated)"},
        {"negotiated 10 half", "10half", "", 2, 0, "10BaseT HALF (negotiated)"},
        {"forced 100 full", "forced-100full", "", 1, 3, "100BaseTX FULL (not negotiated)"},
        {"forced 10 full", "forced-10full", "", 7, 1, "10BaseT FULL (not negotiated)"},
        {"no link", "down", "", 1, 9, "No Link"},
        {"register 0 reads all ones", "", "0 0xffff\n", 1, 9, "No Link"},
        {"still negotiating", "negotiating", "", 1, 10, "Negotiating"},
        {"no PHY answers", "absent", "", 1, 9, "No Link"},
        {"fibre: no suffix", "forced-100full", "", 4, 3, "100BaseFX FULL"},
        {"copper and fibre", "", "", 5, 3, "100BaseTX/FX FULL (negotiated)"},
        {"partner without acknowledge", "", "5 0x0081\n", 1, 2, "100BaseTX HALF (negotiated)"},
        {"partner without abilities", "", "5 0x0001\n", 1, 9, "No Link"},
        {"vendor A gigabit full", "", "2 0x0007\n3 0x0431\n17 0x1000\n28 0x0020\n", 1, 7,
         "1000BaseT/SX FULL (negotiated)"},
        {"vendor A 100 half", "", "2 0x0007\n3 0x0431\n16 0x1000\n", 1, 2,
         "100BaseTX HALF (negotiated)"},
        {"vendor A undecided", "", "2 0x0007\n3 0x0431\n", 1, 8, "Unknown"},
        {"vendor B 100 full", "", "2 0x004d\n3 0xd072\n17 0x6000\n", 1, 3,
         "100BaseTX FULL (negotiated)"},
        {"vendor B 10", "", "2 0x004d\n3 0xd072\n17 0x0000\n", 1, 1, "10BaseT FULL (negotiated)"},
        {"vendor C gigabit", "", "2 0x0020\n3 0x60c1\n28 0x0008\n", 1, 7,
         "1000BaseT/SX FULL (negotiated)"},
        {"vendor C gigabit half", "", "2 0x0020\n3 0x60c1\n28 0x0000\n", 1, 6,
         "1000BaseT/SX half (negotiated)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("/sim/phy", c.phy);
        put("/sim/phy_regs", c.regs);
        g_product.network_type = c.network_type;
        // 0xff is a value no case expects, so the EXPECT_NE below proves phy_link_state wrote its
        // negotiation flag on every path, also for No Link and an absent PHY.
        uint8_t not_negotiated = 0xff;
        EXPECT_EQ(phy_link_state(&not_negotiated), c.mode);
        EXPECT_NE(not_negotiated, 0xff);
        EXPECT_EQ(status(c.network_type), c.line);
    }
    // Vendor C: the mode comes from register 28 after writing 0x7000 to it.
    EXPECT_NE(get("/sim/phy.log").find("write 28 0x7000"), std::string::npos);
}

// With the simulated link at 100 full, types 0, 6 and 9 still read "Unknown" and type 8 gives the
// same text as type 1. html=1 also gives the same text for type 1.
TEST_F(Phy, StatusLineByNetworkType) {
    EXPECT_EQ(status(0), "Unknown");
    EXPECT_EQ(status(6), "Unknown");
    EXPECT_EQ(status(9), "Unknown");
    EXPECT_EQ(status(8), "100BaseTX FULL (negotiated)");
    EXPECT_EQ(status(1, 1), "100BaseTX FULL (negotiated)");  // English UI texts
}

// phy_link_speed returns bits per second from the same read-out. 100 full gives 100000000 and a 10
// Mbit link 10000000, while no link or a negotiation in progress gives 0. Types 3 and 4 give 0
// even though the simulated link is up.
TEST_F(Phy, LinkSpeedByNetworkType) {
    struct Case {
        uint32_t network_type;
        const char* phy;
        const char* regs;
        uint32_t speed;
    };
    const Case cases[] = {
        {1, "", "", 100000000},
        {2, "10full", "", 10000000},
        {7, "down", "", 0},
        {5, "negotiating", "", 0},
        {1, "", "2 0x0007\n3 0x0431\n", 1000000000},  // mode 8 Unknown counts as gigabit
        {3, "", "", 0},
        {4, "", "", 0},
    };
    for (const Case& c : cases) {
        put("/sim/phy", c.phy);
        put("/sim/phy_regs", c.regs);
        g_product.network_type = c.network_type;
        EXPECT_EQ(phy_link_speed(), c.speed) << c.network_type << " " << c.phy;
    }
}

// Register reads and writes go straight to the simulated registers: register 2 reads 0x0050 by
// default and register 20 keeps what was written. An absent PHY reads 0 and refuses a write with
// -2. An interface name that does not exist reads 0 even with the PHY present again; the next
// test's SetUp calls phy_init("lo") afresh.
TEST_F(Phy, SingleRegisterReadsAndWrites) {
    EXPECT_EQ(phy_read(2), 0x0050);
    EXPECT_EQ(phy_read(1) & 0x4, 0x4);  // link status
    EXPECT_EQ(phy_write(20, 0x1234), 0);
    EXPECT_EQ(phy_read(20), 0x1234);
    put("/sim/phy", "absent");
    EXPECT_EQ(phy_read(1), 0);
    EXPECT_EQ(phy_write(20, 1), -2);
    g_phy.ifname = "nosuch0";
    put("/sim/phy", "");
    EXPECT_EQ(phy_read(1), 0);
}

// phy_link_up(1) takes a new read-out, while phy_link_up(0) answers from the last one. So after
// the link comes back, the first call with 0 still reports the earlier down state.
TEST_F(Phy, LinkUpReadsTheLastModeOrRefreshes) {
    put("/sim/phy", "down");
    EXPECT_EQ(phy_link_up(1), 0);
    put("/sim/phy", "");
    EXPECT_EQ(phy_link_up(0), 0);  // no new read-out
    EXPECT_EQ(phy_link_up(1), 1);
    // A fibre link without a negotiation partner.
    g_product.network_type = 5;
    put("/sim/phy", "down");
    // With network type 5, a PHY that reports down and a zero register 5 still count as link up.
    put("/sim/phy_regs", "5 0\n");
    EXPECT_EQ(phy_link_up(1), 1);
}

// The register page prints what the last read-out stored, so the overrides are written before
// phy_link_state (which accepts a null flag pointer) refreshes it. Format 1 is plain text, five
// registers a line, 0 to 6 then 16 to 18. Format 2 is an HTML table that ends with the link status
// text for the current network_type.
TEST_F(Phy, RegisterBlockFromTheLastReadOut) {
    put("/sim/phy_regs", "16 0x0016\n17 0x0017\n18 0x0018\n");
    phy_link_state(nullptr);
    g_product.network_type = 1;
    char buf[1024];
    int n = phy_mii_register_page(buf, sizeof buf, 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "\nMII controller register\n"
              "  [00]:0x1000 [01]:0x782d [02]:0x0050 [03]:0x5311 [04]:0x01e1\n"
              "  [05]:0x41e1 [06]:0x0000 [16]:0x0016 [17]:0x0017 [18]:0x0018\n\n\n");
    n = phy_mii_register_page(buf, sizeof buf, 2);
    std::string html(buf, static_cast<size_t>(n));
    EXPECT_EQ(html.find("<HR><H3>MII controller register</H3>\n<TABLE BORDER=\"0\""), 0u);
    EXPECT_NE(html.find("<TR><TD>Mii[05]:0x41e1<TD>Mii[06]:0x0000<TD>Mii[16]:0x0016"),
              std::string::npos);
    EXPECT_NE(html.find("</tbody></TABLE>\n<p>Link status: 100BaseTX FULL (negotiated)"),
              std::string::npos);
    // A buffer too small is filled, never overrun.
    char small[40];
    // 40 bytes hold only part of the HTML page: the call fills 39 of them, terminates the string
    // and returns 39.
    n = phy_mii_register_page(small, sizeof small, 2);
    EXPECT_EQ(n, static_cast<int>(sizeof small) - 1);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

// --- LEDs ----------------------------------------------------------------------------------

class Leds : public BoardRoot {
  protected:
    // The GPIO log is emptied before the device is opened, and g_gpio_fd holds the open device for
    // link_led_update to write to. ASSERT_GE ends the test at once when /dev/gpio cannot be
    // opened.
    void SetUp() override {
        BoardRoot::SetUp();
        put("/sim/gpio.log", "");
        saved_ = g_product;
        saved_params_ = g_params;
        saved_net_ = g_net;
        g_gpio_fd = dev_open("/dev/gpio", O_WRONLY);
        ASSERT_GE(g_gpio_fd, 0);
    }
    // Closing the device and setting g_gpio_fd to -1 leaves no descriptor for later tests to write
    // through; the three records are then put back.
    void TearDown() override {
        dev_close(g_gpio_fd);
        g_gpio_fd = -1;
        g_product = saved_;
        g_params = saved_params_;
        g_net = saved_net_;
        BoardRoot::TearDown();
    }
    ProductRecord saved_;
    ParamRecord saved_params_;
    NetRuntime saved_net_;
};

// Each update writes two log lines. First it clears the board's LED lines (0x1, 0x7 or 0xf by
// board) with pattern 0, then it sets one line with a repeating pattern: 51 when the address is
// usable, 819 when not. The line chosen follows board and WLAN state: board 302 with a WLAN
// present uses 0x2, 297 with an active WLAN in mode 1 uses 0x4, and 303 in mode 2 falls back to
// 0x1.
TEST_F(Leds, MediumAndAddressByBoard) {
    struct Case {
        uint32_t hw;
        int32_t wlan_state;
        uint16_t wifi_mode;
        int usable;
        const char* clear;
        const char* set;
    };
    const Case cases[] = {
        {300, WLAN_NONE, 0, 1, "0x1", "led lines=0x1 pattern=51"},
        {314, WLAN_NONE, 0, 0, "0x1", "led lines=0x1 pattern=819"},
        {302, WLAN_PRESENT, 0, 1, "0x7", "led lines=0x2 pattern=51"},
        {297, WLAN_ACTIVE, 1, 1, "0x7", "led lines=0x4 pattern=51"},
        {303, WLAN_ACTIVE, 2, 0, "0x7", "led lines=0x1 pattern=819"},
        {304, WLAN_NONE, 0, 1, "0xf", "led lines=0x2 pattern=51"},
    };
    for (const Case& c : cases) {
        // Emptied per case, so each expectation sees only that case's writes.
        put("/sim/gpio.log", "");
        g_product.hw_project = c.hw;
        g_net.wlan_state = c.wlan_state;
        g_params.wifi_mode = c.wifi_mode;
        link_led_update(1, c.usable);
        EXPECT_EQ(get("/sim/gpio.log"), std::string("led lines=") + c.clear +
                                            " pattern=0 repeat=1 mode=0 period=0\n" + c.set +
                                            " repeat=65535 mode=1 period=100\n")
            << c.hw;
    }
}

// Network activity reaches the driver at most once in each of its ticks,
// however many reads and writes there were.
TEST_F(Leds, ActivityIsSentOnceATick) {
    // now is static because ticks_set_source takes a captureless lambda, which cannot reach a
    // local variable. The calls at base+0 (3, then 2 more), base+1 (4) and base+3 (1) fall in
    // three distinct ticks, so three log lines result.
    put("/sim/activity.log", "");
    static Tick now;
    ticks_set_source([] { return now; });
    g_product.hw_project = 303;
    // Far beyond any clock a test or the machine reached before.
    const Tick base = Tick{1} << 40;
    const struct {
        Tick tick;
        int calls;
    } steps[] = {{0, 3}, {0, 2}, {1, 4}, {3, 1}};
    for (const auto& s : steps) {
        now = base + s.tick;
        for (int i = 0; i < s.calls; ++i) net_activity_led();
    }
    // The normal tick source is restored before the check, so a failed expectation does not leave
    // the fake clock in place.
    ticks_set_source(nullptr);
    EXPECT_EQ(get("/sim/activity.log"),
              "activity lines=0x7\nactivity lines=0x7\nactivity lines=0x7\n");
}

TEST_F(Leds, UsableAddressIsSetAndNotLinkLocal) {
    struct Case {
        uint32_t address;  // host order
        int usable;
    };
    for (Case c : {Case{0, 0}, Case{0xa9fe0102, 0}, Case{0xc6336402, 1}, Case{0xa9ff0001, 1}}) {
        g_params.ip_addr = htonl(c.address);
        EXPECT_EQ(net_address_usable(), c.usable) << std::hex << c.address;
    }
}

// --- Link watch -------------------------------------------------------------------------

using kernel_fixture::g_now;

// Written by the watcher task: the event bits its wait returned, 0 until then.
uint32_t g_netif_seen = 0;
// Waits once for EV_NET_CHANGE, records the bits and ends; its slot turning TASK_FREE is how
// change_seen knows it ran.
void watcher(intptr_t, intptr_t) {
    g_netif_seen = task_wait(EV_NET_CHANGE, 0);
    task_exit();
}

// An RTM_NEWLINK message as the link watch receives it: the netlink header followed directly by
// the interface info.
struct LinkMessage {
    nlmsghdr h;
    ifinfomsg info;
};

// nlmsg_len covers the whole struct, and ifi_index is if_nametoindex's answer, 0 for an unknown
// name. seq defaults to 0; the tests show that a message with seq 1 raises the change event
// without touching the LEDs.
LinkMessage link_message(const char* ifname, unsigned flags, uint32_t seq = 0) {
    LinkMessage m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = RTM_NEWLINK;
    m.h.nlmsg_seq = seq;
    m.info.ifi_index = static_cast<int>(if_nametoindex(ifname));
    m.info.ifi_flags = flags;
    return m;
}

// Runs on the kernel fixture over Leds, so the GPIO device is open and tasks can be scheduled.
// Each test starts with loopback named as the WLAN interface and nothing seen.
class LinkWatch : public kernel_fixture::KernelOn<Leds> {
  protected:
    void SetUp() override {
        KernelOn::SetUp();
        g_netif_seen = 0;
        g_net.wlan_ifname = "lo";  // the loopback interface plays the WLAN's part
    }
    // A task waits for EV_NET_CHANGE; handle the message; the bits it got.
    uint32_t change_seen(const LinkMessage& m) {
        // Cleared again on each call, so a result from an earlier call cannot be returned.
        g_netif_seen = 0;
        int id = task_create(watcher, 256, 0, 0, "watcher");
        // One step lets the watcher reach task_wait, so the event the message posts finds it
        // waiting.
        sched_step();  // it waits now
        // g_now moves one tick before the message, so a stamp taken while handling it can be told
        // from older ones.
        ++g_now;
        net_link_message(&m.h);
        // At most three steps let the watcher finish; a message that posts nothing leaves it
        // waiting.
        for (int i = 0; i < 3 && task_tcb(id)->state != TASK_FREE; ++i) sched_step();
        if (task_tcb(id)->state != TASK_FREE) {
            // The watcher is woken by hand and run to its end, so its slot is free for the next
            // call, and 0 is returned as "no change seen".
            task_post(id, EV_NET_CHANGE);
            sched_step();
            return 0;
        }
        return g_netif_seen;
    }
};

TEST_F(LinkWatch, EthernetChangesAreBroadcastAndShownOnTheLeds) {
    g_product.hw_project = 302;
    g_net.wlan_state = WLAN_NONE;
    g_params.ip_addr = htonl(0xc6336402);
    g_net.wlan_ifname = "wlan9";
    EXPECT_EQ(change_seen(link_message("lo", IFF_UP)), EV_NET_CHANGE);
    EXPECT_EQ(g_net.last_change, g_now);
    EXPECT_EQ(get("/sim/gpio.log"),
              "led lines=0x7 pattern=0 repeat=1 mode=0 period=0\n"
              "led lines=0x2 pattern=51 repeat=65535 mode=1 period=100\n");
    // Sequence number 1: the change event alone.
    put("/sim/gpio.log", "");
    EXPECT_EQ(change_seen(link_message("lo", IFF_UP, 1)), EV_NET_CHANGE);
    EXPECT_EQ(get("/sim/gpio.log"), "");
}

// While the WLAN is active, a message about another interface raises no change. Neither does a
// message about the WLAN interface itself that still reports it up.
TEST_F(LinkWatch, WhileTheWlanIsActiveOtherInterfacesAreIgnored) {
    g_net.wlan_state = WLAN_ACTIVE;
    g_net.wlan_ifname = "wlan9";
    EXPECT_EQ(change_seen(link_message("lo", IFF_UP | IFF_RUNNING)), 0u);
    // The active WLAN still up: nothing happens either.
    g_net.wlan_ifname = "lo";
    EXPECT_EQ(change_seen(link_message("lo", IFF_UP)), 0u);
    EXPECT_EQ(get("/sim/gpio.log"), "");
}

// nlmsg_len is set below the header plus interface info, so the message is dropped unread.
TEST_F(LinkWatch, ShortMessagesAreIgnored) {
    LinkMessage m = link_message("lo", IFF_UP);
    m.h.nlmsg_len = sizeof(nlmsghdr) + 4;
    g_net.wlan_state = WLAN_NONE;
    EXPECT_EQ(change_seen(m), 0u);
}

}  // namespace
