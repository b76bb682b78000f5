// The USB vendor set-ups run in a task against the simulated printers: HP's
// switch into IEEE 1284.4 mode, Epson's packet-mode request with the 60 s
// limit and its answer collector, and the Prolific bridge's one reset.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/product.h"
#include "core/task.h"
#include "ports/usb/printer_port.h"
#include "ports/usb/vendor.h"
#include "tests/unit/byte_text.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

using byte_text::bytes;
using kernel_fixture::g_now;

// Shared between the test and setup_task. result starts at -2, a value no set-up case in this file
// returns, so a task that never ran is visible. run_setup keeps ticking until done is set.
struct SetupRun {
    UsbPrinterPort* port = nullptr;
    int no_session = 0;
    int result = -2;
    bool done = false;
};

// Task entry point: the first argument carries the SetupRun pointer and the second is unused.
// vendor_setup runs inside a task so it can wait across ticks, which only advance while run_setup
// drives run_ticks. done is set before task_exit, so the driving loop sees the result.
void setup_task(intptr_t arg, intptr_t) {
    auto* run = reinterpret_cast<SetupRun*>(arg);
    run->result = run->port->vendor_setup(run->no_session);
    run->done = true;
    task_exit();
}

// Kernel fixture over the simulated USB board. It owns every port it creates, so TearDown can stop
// and delete them. It also puts back hw_project and g_prolific_first, which tests change, so one
// test does not leak into the next.
class UsbVendor : public kernel_fixture::KernelOn<UsbBoardRoot> {
  protected:
    std::vector<UsbPrinterPort*> ports;
    uint32_t saved_project = 0;

    // The kernel comes up before the URB pool is initialised. hw_project is saved only after that,
    // and TearDown restores it.
    void SetUp() override {
        KernelOn::SetUp();
        usb_urb_pool_init();
        saved_project = g_product.hw_project;
    }

    // Ports are stopped while the kernel is still up. g_prolific_first goes back to true so the
    // next test's first Prolific set-up resets the bridge again.
    void TearDown() override {
        stop_ports();
        g_product.hw_project = saved_project;
        g_prolific_first = true;
        KernelOn::TearDown();
    }

    // Each port is stopped before it is deleted. end_tasks runs afterwards to finish any tasks the
    // ports or set-ups left behind.
    void stop_ports() {
        for (UsbPrinterPort* p : ports) {
            p->stop();
            delete p;
        }
        ports.clear();
        end_tasks();
    }

    // Stops the ports and the simulation: the next case starts afresh.
    void end_printers() {
        stop_ports();
        usb_tree_free_all();
        usb_sim_stop();
        // Removes the simulator's .out and .log files so the next case's received() and log()
        // start empty. The ASSERT ends the case if the shell command fails.
        std::string rm = "rm -f '" + root + "/sim/usb/'*.out '" + root + "/sim/usb/'*.log";
        ASSERT_EQ(system(rm.c_str()), 0);
    }

    // Uses unit for both constructor arguments. The port is recorded in ports so stop_ports frees
    // it even if an assertion returns early.
    UsbPrinterPort* started(int unit = 0) {
        auto* p = new UsbPrinterPort(unit, unit);
        ports.push_back(p);
        p->start(nullptr);
        return p;
    }

    // Runs the set-up in a task, with the port polled every tick as the main
    // loop does; returns its result and the ticks it took.
    int run_setup(UsbPrinterPort* p, int no_session, Tick* took = nullptr) {
        SetupRun run;
        run.port = p;
        run.no_session = no_session;
        // begin is taken before the task exists, so took covers the whole set-up, including the
        // task's first scheduling.
        Tick begin = g_now;
        EXPECT_GE(task_create(setup_task, 2048, reinterpret_cast<intptr_t>(&run), 0, "setup"), 0);
        // Each iteration advances one tick and polls the port, as the main loop would. 20000 ticks
        // bounds a stuck set-up; the silent Epson case needs about 2 × 6000 = 12000 and fits.
        for (int i = 0; i < 20000 && !run.done; ++i) {
            run_ticks(1);
            p->poll();
        }
        EXPECT_TRUE(run.done);
        if (took) *took = g_now - begin;
        return run.result;
    }

    // Returns the whole simulator log for the named printer. A file that does not exist yields an
    // empty string.
    std::string log(const char* name = "p1") {
        std::ifstream in(root + "/sim/usb/" + name + ".log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The search restarts one character after each hit, so overlapping matches count: "aa" is
    // found twice in "aaa".
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(UsbVendor, TableSetUpsOverVendorProductProtocolsAndSession) {
    // The HP switch the 0x0a17 product is expected to log. There are six vendor requests, each
    // logged as acknowledged, before 1284.4 mode comes on.
    const char* hp_transfers[] = {
        "vendor request 0x40 4 value 0x0758 index 0 -> ok",
        "vendor request 0x40 4 value 0x0a1d index 0 -> ok",
        "vendor request 0x40 4 value 0x0759 index 0 -> ok",
        "vendor request 0x40 4 value 0x0817 index 0 -> ok",
        "vendor request 0x40 4 value 0x05ce index 0 -> ok",
        "vendor request 0x40 4 value 0x05cd index 0 -> ok",
        "hp 1284.4 mode on",
    };
    // The shorter HP path: two vendor requests with a zero byte between them, then 1284.4 mode.
    const char* hp_handshake[] = {
        "vendor request 0xc1 0 value 0x004e index 0 -> ok",
        "hp zero byte",
        "vendor request 0xc1 0 value 0x004d index 0 -> ok",
        "hp 1284.4 mode on",
    };
    // vendor_requests is checked against the simulator's counter. entry_requests is counted from
    // log lines, so a retried Epson entry shows as 2.
    struct Case {
        const char* placement;
        const char* control;  // before the set-up, or ""
        int no_session;
        int result;
        bool halted;
        int vendor_requests;
        int entry_requests;               // Epson's packet-mode requests seen
        std::vector<const char*> in_log;  // in this order
    } cases[] = {
        {"vid=0x03f0 pid=0x0a17 protocols=2,3", "", 0, 1, false, 6, 0,
         std::vector<const char*>(std::begin(hp_transfers), std::end(hp_transfers))},
        {"vid=0x03f0 pid=0x0717 protocols=3", "", 0, 1, false, 6, 0, {"hp 1284.4 mode on"}},
        {"vid=0x03f0 pid=0x1234 protocols=2,3", "", 0, 1, false, 2, 0,
         std::vector<const char*>(std::begin(hp_handshake), std::end(hp_handshake))},
        {"vid=0x03f0 pid=0x0211", "", 0, 1, false, 0, 0, {"claim 0"}},
        {"vid=0x03f0 pid=0x1234", "", 1, 1, false, 0, 0, {}},
        // Only a 1284.4 interface and no session: the port cannot print.
        {"vid=0x03f0 pid=0x1234 protocols=1,3", "", 1, -1, true, 0, 0, {}},
        {"vid=0x03f0 pid=0x1234", "vendor fail 0", 0, -1, true, 1, 0, {"stall (as told)"}},
        {"vid=0x03f0 pid=0x0a17", "vendor fail 4", 0, -1, true, 1, 0, {"stall (as told)"}},
        {"vid=0x04b8 dot4=epson", "", 0, 0, false, 0, 1, {"epson entry request -> normal"}},
        {"vid=0x04b8 dot4=epson", "", 1, 0, false, 0, 0, {}},
        {"vid=0x04b8 dot4=epson", "epson entry report 40", 0, 0, false, 0, 1, {"report 40"}},
        {"vid=0x04b8 dot4=epson", "epson entry length 300", 0, -1, true, 0, 2, {}},
        {"vid=0x04b8 dot4=epson", "epson entry length 65535", 0, -1, true, 0, 2, {}},
        {"vid=0x04b8 dot4=epson", "epson entry length 7", 0, -1, true, 0, 2, {}},
        {"vid=0x04b8 dot4=epson", "epson entry length 20", 0, 0, false, 0, 1, {}},
        {"vid=0x04b8 dot4=epson", "epson entry bad", 0, -1, true, 0, 2, {}},
        {"vid=0x04b8 protocols=1,3", "", 1, -1, true, 0, 0, {}},
        {"vid=0x1209 pid=0x5050", "", 0, 0, false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.placement) + " / " + c.control + " / no_session " +
                     std::to_string(c.no_session));
        // Each case places a fresh tree with PJL off, so only the set-up's own traffic reaches the
        // log.
        start_tree(std::string("p1 pjl=off ") + c.placement + "\n");
        // The control line is sent before the port starts, so the simulated printer misbehaves
        // from its very first request.
        if (*c.control) control(std::string("p1 ") + c.control);
        UsbPrinterPort* p = started();
        ASSERT_TRUE(p->connected);
        Tick took = 0;
        EXPECT_EQ(run_setup(p, c.no_session, &took), c.result);
        EXPECT_EQ(p->halted != 0, c.halted);
        EXPECT_TRUE(p->connected);
        EXPECT_LT(took, 1500);  // nothing here waits for the 60 s limit
        std::string text = log();
        EXPECT_EQ(stats("p1").vendor_requests, c.vendor_requests) << text;
        EXPECT_EQ(count(text, "epson entry request"), c.entry_requests) << text;
        // at moves to each match, so the expected lines must appear in the listed order. A missing
        // line leaves at unchanged, and the later lines are still checked.
        size_t at = 0;
        for (const char* line : c.in_log) {
            size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            if (found != std::string::npos) at = found;
        }
        EXPECT_EQ(received("p1"), "");  // nothing of a set-up is printed
        // Tears down ports, tree and simulator so the next case's placement starts from nothing.
        end_printers();
    }
}

TEST_F(UsbVendor, SilentEpsonPrinterFailsEachTryAfterSixtySeconds) {
    start_tree("p1 pjl=off vid=0x04b8 dot4=epson\n");
    control("p1 epson entry silent");
    UsbPrinterPort* p = started();
    Tick took = 0;
    EXPECT_EQ(run_setup(p, 0, &took), -1);
    EXPECT_TRUE(p->halted);
    // A silent printer costs the full 6000-tick limit on each of two tries: at least 12000 ticks,
    // and less than 1500 beyond that.
    EXPECT_GE(took, 2 * 6000);
    EXPECT_LT(took, 2 * 6000 + 1500);
}

TEST_F(UsbVendor, HaltedPortRefusesDataUntilStartedAgain) {
    start_tree("p1 pjl=off vid=0x04b8 dot4=epson\n");
    control("p1 epson entry bad");
    UsbPrinterPort* p = started();
    ASSERT_EQ(run_setup(p, 0), -1);
    BufDesc b;
    ASSERT_EQ(buf_alloc(&b, 10), 1);
    b.length = 10;
    // A halted port refuses the buffer: enqueue returns 0. The buffer is released here because the
    // port did not take it.
    EXPECT_EQ(p->enqueue(&b), 0);
    buf_release(&b);
    control("p1 epson entry normal");
    // Stopping and starting again clears the halt. With the simulator now answering normally, the
    // set-up then succeeds.
    p->stop();
    p->start(nullptr);
    EXPECT_EQ(run_setup(p, 0), 0);
    EXPECT_FALSE(p->halted);
}

TEST_F(UsbVendor, ProlificBridgeIsResetOnlyAtTheFirstSetUpOfTheRun) {
    g_product.hw_project = HW_TESSANE_B;
    g_params.pp[0].ecp = 0;
    start_tree("p1 pjl=off vid=0x067b pid=0x0901\n");
    UsbPrinterPort* p = started();
    ASSERT_TRUE(p->connected);
    int resets_at_start = stats("p1").resets;
    EXPECT_EQ(run_setup(p, 1), 0);
    EXPECT_FALSE(p->halted);
    EXPECT_EQ(stats("p1").resets, resets_at_start + 1);
    // One mode-3 line comes from start and one from the set-up. The set-up's reset happens only
    // because g_prolific_first was still true.
    EXPECT_EQ(count(log(), "prolific mode 3"), 2);  // the start's and the set-up's
    EXPECT_FALSE(g_prolific_first);

    // The same bridge plugged again: its start resets it, the set-up does not.
    p->stop();
    control("p1 unplug");
    // The rescan after the unplug may report nothing new. The plug must then add exactly the
    // returning device.
    ASSERT_GE(usb_tree_rescan(), 0);
    control("p1 plug");
    ASSERT_EQ(usb_tree_rescan(), 1);
    p->start(nullptr);
    ASSERT_TRUE(p->connected);
    resets_at_start = stats("p1").resets;
    EXPECT_EQ(run_setup(p, 1), 0);
    EXPECT_EQ(stats("p1").resets, resets_at_start);
    EXPECT_FALSE(p->halted);
}

TEST_F(UsbVendor, ProlificNibbleModeFollowsTheEcpSettingOfThePortsPosition) {
    // The bridge is the first USB unit but stands at position 2 (pp2_ecp),
    // after a port of another kind at position 1 (pp1_ecp).
    g_product.hw_project = HW_TESSANE_B;
    struct Case {
        uint8_t pp1_ecp, pp2_ecp;
        int nibble;  // "prolific mode 3": the start's and the set-up's
    } cases[] = {{1, 0, 2}, {0, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pp1_ecp " << int(c.pp1_ecp));
        g_params.pp[0].ecp = c.pp1_ecp;
        g_params.pp[1].ecp = c.pp2_ecp;
        // Reset for each case so both cases see a first set-up of the run.
        g_prolific_first = true;
        start_tree("p1 pjl=off vid=0x067b pid=0x0901\n");
        // Built directly rather than through started(), which would pass the same number for both
        // arguments.
        auto* p = new UsbPrinterPort(0, 1);
        ports.push_back(p);
        p->start(nullptr);
        ASSERT_TRUE(p->connected);
        EXPECT_EQ(run_setup(p, 1), 0);
        EXPECT_EQ(count(log(), "prolific mode 3"), c.nibble);
        end_printers();
    }
}

TEST_F(UsbVendor, ProlificClaimRefusedAfterTheResetDetachesTheDevice) {
    g_product.hw_project = HW_NUV;
    start_tree("p1 pjl=off vid=0x067b pid=0x0901\n");
    UsbPrinterPort* p = started();
    ASSERT_TRUE(p->connected);
    ASSERT_TRUE(p->watched);
    UsbDevice* d = p->device;
    control("p1 claim fail");
    // The claim refused after the set-up's reset makes the set-up fail, and the port lets go of
    // the device.
    EXPECT_EQ(run_setup(p, 1), -1);
    EXPECT_EQ(p->device, nullptr);
    EXPECT_FALSE(p->connected);
    EXPECT_FALSE(p->watched);  // out of the poll manager before its file closed
    EXPECT_EQ(stats("p1").open_files, 0);
    // d is the device the port held before the failure. Its held flag is cleared, so a later start
    // can take it.
    EXPECT_EQ(d->flags & USB_DEV_HELD, 0u);
    // The next start takes the printer again, without a second reset.
    int resets = stats("p1").resets;
    p->start(nullptr);
    ASSERT_TRUE(p->connected);
    EXPECT_EQ(run_setup(p, 1), 0);
    // Only the start's reset counts here. The set-up adds none, because g_prolific_first is
    // already false from the first set-up.
    EXPECT_EQ(stats("p1").resets, resets + 1);  // the start's own
    EXPECT_FALSE(p->halted);
}

// The answer collector fed byte by byte and in one piece must agree.
TEST(EpsonEntryReply, CollectsSkipsAndBoundsTheAnswer) {
    // An 8-byte answer whose big-endian length field in bytes 2–3 is 8, with code 0xc5 at byte 6.
    const std::string ok = bytes({0, 0, 0, 8, 1, 0, 0xc5, 0});
    // A status report: a text header, then a little-endian length (3), then that many bytes. The
    // collector must skip it before the answer.
    std::string report = "@BDC ST2\r\n" + bytes({3, 0}) + "abc";
    // A report whose declared length is longer than any buffer it could
    // overrun: 255 + 12 bytes, most of them zero, skipped as they come.
    std::string long_report = "@BDC ST2\r\n" + bytes({255, 0}) + std::string(255, '\0');
    struct Case {
        const char* what;
        std::string input;
        int result;
    } cases[] = {
        {"plain", ok, EPSON_ENTRY_OK},
        {"report first", report + ok, EPSON_ENTRY_OK},
        {"long report first", long_report + ok, EPSON_ENTRY_OK},
        {"noise first", "xyz" + ok, EPSON_ENTRY_OK},
        {"wrong code", bytes({0, 0, 0, 8, 1, 0, 0xc4, 0}), EPSON_ENTRY_BAD},
        {"length 300", bytes({0, 0, 1, 0x2c, 1, 0, 0xc5, 0}), EPSON_ENTRY_BAD},
        {"length 65535", bytes({0, 0, 0xff, 0xff}), EPSON_ENTRY_BAD},
        {"length 7", bytes({0, 0, 0, 7}), EPSON_ENTRY_BAD},
        {"length 256 whole", bytes({0, 0, 1, 0, 1, 0, 0xc5, 0}) + std::string(248, 'z'),
         EPSON_ENTRY_OK},
        {"length 256 short", bytes({0, 0, 1, 0, 1, 0, 0xc5, 0}) + std::string(247, 'z'),
         EPSON_ENTRY_MORE},
        {"half a report", report.substr(0, 9), EPSON_ENTRY_MORE},
        {"report only", long_report, EPSON_ENTRY_MORE},
    };
    // Every input is fed once in one piece and once a byte at a time. The byte loop stops at the
    // first verdict other than MORE, so bytes after a verdict are never fed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EpsonEntryReply whole;
        EXPECT_EQ(epson_entry_feed(&whole, reinterpret_cast<const uint8_t*>(c.input.data()),
                                   c.input.size()),
                  c.result);
        EpsonEntryReply bytewise;
        int r = EPSON_ENTRY_MORE;
        for (size_t i = 0; i < c.input.size() && r == EPSON_ENTRY_MORE; ++i)
            r = epson_entry_feed(&bytewise, reinterpret_cast<const uint8_t*>(&c.input[i]), 1);
        EXPECT_EQ(r, c.result);
    }
}

}  // namespace
