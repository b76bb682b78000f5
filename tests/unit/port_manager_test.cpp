// The port manager: "portd" attaching and detaching printers on the test
// port, the board layout, the PortLock and the port API by index.
#include <cstring>
#include <map>
#include <string>

#include "app/hooks.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "port_test_port.h"

namespace {

class PortManager : public PortFixture {
  protected:
    // Runs one "portd" pass in a task of its own.
    void pass() {
        in_task([] { portd_pass(); }, "pass");
        run_ready();
    }
    void place(int j, PeripheralIO* p) {
        g_port_physical[j] = p;
        if (g_port_count < j + 1) g_port_count = j + 1;
    }
};

TEST_F(PortManager, PrinterFoundIsAttachedAndReachedByIndex) {
    TestPort port(0, 0);
    port.ids = {"MFG:ACME;MDL:Laser 9;CMD:PCL;"};
    port.status_word = 0x0010;
    place(0, &port);
    pass();
    EXPECT_EQ(g_port_top[0], &port);
    EXPECT_EQ(g_portd[0].connected, 1);
    EXPECT_STREQ(port_device_id(0), "MFG:ACME;MDL:Laser 9;CMD:PCL;");
    EXPECT_STREQ(port_maker(0), "ACME");
    EXPECT_EQ(port_status(0), 0x0010u);
    EXPECT_EQ(port_can_write(0), 1);
    pass();
    pass();
    EXPECT_EQ(port.starts, 1);
}

TEST_F(PortManager, PrinterWithoutAnswerIsTriedOnEveryThirdPass) {
    TestPort port(0, 0);
    port.printer = false;
    place(0, &port);
    for (int i = 0; i < 7; ++i) pass();
    EXPECT_EQ(port.starts, 3);  // passes 1, 4 and 7
    EXPECT_EQ(port.stops, 3);
    EXPECT_TRUE(port_is_null(g_port_top[0]));
}

TEST_F(PortManager, PrinterThatGetsItsDeviceIdLaterIsRestartedOnce) {
    TestPort port(0, 0);
    port.ids = {"", "MFG:ACME;CMD:PJL;"};
    port.late_id = "MFG:ACME;CMD:PJL;";
    place(0, &port);
    pass();  // attached without an identity; the check then sees one: detached
    EXPECT_TRUE(port_is_null(g_port_top[0]));
    EXPECT_EQ(port.stops, 1);
    pass();  // started again at once, now with its identity
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(port.starts, 2);
    EXPECT_EQ(port.stops, 1);
    EXPECT_EQ(g_port_top[0], &port);
    EXPECT_STREQ(port_maker(0), "ACME");
}

TEST_F(PortManager, UnplugLeavesTheNullPortWithStatusNotSelected) {
    TestPort port(0, 0);
    port.ids = {"MFG:ACME;"};
    port.status_word = 0x0002;
    place(0, &port);
    pass();
    ASSERT_EQ(port_status(0), 0x0002u);
    port.printer = false;  // unplugged
    pass();
    EXPECT_TRUE(port_is_null(g_port_top[0]));
    EXPECT_EQ(port_status(0), 0x0200u);
    EXPECT_STREQ(port_device_id(0), "");
    EXPECT_EQ(port_can_write(0), -1);
    EXPECT_EQ(g_portd[0].connected, 0);
    port.printer = true;  // plugged in again: found on the next pass
    pass();
    EXPECT_EQ(g_port_top[0], &port);
}

TEST_F(PortManager, PortdRunsOnceAndPassesEveryTwoSeconds) {
    TestPort port(0, 0);
    port.printer = false;
    place(0, &port);
    portd_start();
    portd_start();
    run_ready();
    EXPECT_EQ(port.starts, 1);
    EXPECT_GE(task_find("portd"), 0);
    run_ticks(199);
    EXPECT_EQ(port.starts, 1);
    run_ticks(1 + 2 * 200);  // three passes: the countdown tries again on the third
    EXPECT_EQ(port.starts, 2);
    // Only one "portd" exists.
    int n = 0;
    for (int i = 0; i < TASK_MAX; ++i)
        if (task_tcb(i)->state != TASK_FREE && task_tcb(i)->name &&
            !strcmp(task_tcb(i)->name, "portd"))
            ++n;
    EXPECT_EQ(n, 1);
}

TEST_F(PortManager, ShutdownStopsAttachedPortsUnderTheLock) {
    TestPort a(0, 0), b(1, 1);
    a.ids = {"MFG:A;"};
    b.printer = false;
    place(0, &a);
    place(1, &b);
    pass();
    int stops_b = b.stops;
    in_task([] { ports_shutdown(); }, "shutdown");
    run_ready();
    EXPECT_EQ(a.stops, 1);
    EXPECT_EQ(b.stops, stops_b);  // its position holds the null port
    EXPECT_EQ(g_port_lock.sem.count, 0);
    // "portd" leaves the stopped ports as they are: no check, no new start.
    for (int i = 0; i < 4; ++i) pass();
    EXPECT_EQ(a.starts, 1);
    EXPECT_EQ(a.stops, 1);
    EXPECT_EQ(b.stops, stops_b);
}

// A printer whose vendor set-up takes its time (a session's start against a
// printer that answers slowly): "portd" holds the PortLock all along.
class SlowSetupPort : public TestPort {
  public:
    using TestPort::TestPort;
    Tick setup_ticks = 0;
    bool setup_done = false;
    int vendor_setup(int) override {
        task_wait(0, setup_ticks);
        setup_done = true;
        return 0;
    }
};

bool g_ports_stop_done = false;

struct StopCase {
    const char* name;
    Tick setup_ticks;
    bool stopped;
};

// A stop whose sequence is only the ports' stop, requested while "portd"
// attaches the slow printer of position 2 (position 1 is attached).
class PortsStop : public PortManager, public ::testing::WithParamInterface<StopCase> {
  protected:
    TestPort attached{0, 0};
    SlowSetupPort slow{1, 1};
    void SetUp() override {
        PortManager::SetUp();
        shutdown_reset_for_test();
        shutdown_set_stop_sequence([](intptr_t, intptr_t) {
            ports_shutdown();
            g_ports_stop_done = true;
            task_exit();
        });
        g_ports_stop_done = false;
    }
    void TearDown() override {
        end_tasks(400);  // before the ports go
        shutdown_reset_for_test();
        assembly_hooks_install();
        PortManager::TearDown();
    }
};

// The stop waits for an attach only within its own bound: an attach that
// ends in time is waited for and its port stopped with the others; one that
// goes on leaves every port to the exit (stopping them under "portd" would
// free what it still uses), and the stop says so and goes on.
TEST_P(PortsStop, WaitsForAnAttachOnlyWithinItsBound) {
    const StopCase& c = GetParam();
    attached.ids = {"MFG:A;"};
    place(0, &attached);
    pass();
    ASSERT_EQ(g_port_top[0], &attached);
    slow.ids = {"MFG:B;"};
    slow.setup_ticks = c.setup_ticks;
    place(1, &slow);
    in_task([] { portd_pass(); }, "portd");
    run_ticks(1);
    ASSERT_EQ(g_port_lock.sem.count, 1) << "portd attaches position 2";

    testing::internal::CaptureStdout();
    const Tick began = ticks_now();
    request_shutdown(SHUTDOWN_RESTART);
    for (Tick t = 0; t < SHUTDOWN_BOUND_TICKS && !g_ports_stop_done; ++t) run_ticks(1);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(g_ports_stop_done) << "the stop still waits for the PortLock";
    EXPECT_LE(ticks_now() - began, PORTS_STOP_LOCK_TICKS + 1);  // its task starts a tick later
    EXPECT_EQ(attached.stops, c.stopped ? 1 : 0);
    EXPECT_EQ(slow.stops, c.stopped ? 1 : 0);
    EXPECT_EQ(out.find("shutdown: portd still attaches a printer after 3.00 s: the ports are "
                       "left to the exit") != std::string::npos,
              !c.stopped)
        << out;
    if (!c.stopped) {
        // The attach ends as it would have; its port stays portd's.
        EXPECT_FALSE(slow.setup_done);
        run_ticks(c.setup_ticks);
        EXPECT_TRUE(slow.setup_done);
        EXPECT_EQ(g_port_top[1], &slow);
        EXPECT_EQ(slow.stops, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Attaches, PortsStop,
                         ::testing::Values(StopCase{"EndsInTime", PORTS_STOP_LOCK_TICKS / 2, true},
                                           StopCase{"GoesOn", 20 * TICKS_PER_SECOND, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- IEEE 1284.4 sessions -------------------------------------------------------------

bool g_session_answers = false;
int g_sessions_made = 0;
TestPort* g_last_session = nullptr;
PeripheralIO* make_session(int kind, PeripheralIO* lower) {
    EXPECT_EQ(kind, 1);  // the HP transport of the device ID below
    ++g_sessions_made;
    g_last_session = port_new<TestPort>(lower->unit, lower->index, PORT_TYPE_SESSION);
    g_last_session->printer = g_session_answers;
    return g_last_session;
}

class PortSessions : public PortManager {
  protected:
    TestPort port{0, 0};
    void SetUp() override {
        PortManager::SetUp();
        g_port_session_factory = make_session;
        g_sessions_made = 0;
        g_params.pp[0].ieee1284_4 = 1;
        port.ids = {"MFG:Hewlett-Packard;CMD:PJL,PCL;1284.4DL:4d,4e;"};
        place(0, &port);
    }
    void TearDown() override {
        g_port_session_factory = dot4_session_create;
        PortManager::TearDown();
    }
};

TEST_F(PortSessions, SessionThatFailsFallsBackToPlainPrinting) {
    g_session_answers = false;
    pass();
    EXPECT_EQ(g_sessions_made, 1);
    EXPECT_EQ(g_port_top[0], &port);  // the session is gone, the port prints directly
    EXPECT_EQ(port.starts, 2);        // restarted after the failed session
    EXPECT_EQ(port.stops, 1);
    EXPECT_EQ(port.maker, 1);
    in_task([] {
        ASSERT_EQ(port_job_open(0), 1);
        BufDesc d;
        buf_alloc(&d, 2);
        memcpy(d.data, "hi", 2);
        d.length = 2;
        EXPECT_NE(port_write(0, &d), 0);
        port_job_close(0);
    });
    run_ready();
    EXPECT_EQ(port.received, "hi");
}

TEST_F(PortSessions, SessionThatConnectsBecomesThePortUntilItIsLost) {
    g_session_answers = true;
    pass();
    ASSERT_EQ(g_sessions_made, 1);
    TestPort* session = g_last_session;
    EXPECT_EQ(g_port_top[0], session);
    EXPECT_EQ(g_port_physical[0], &port);
    in_task([] {
        EXPECT_EQ(port_job_open(0), 1);
        port_job_close(0);
    });
    run_ready();
    EXPECT_EQ(session->opens.back(), PORT_SERVICE_PRINT);
    session->printer = false;  // the printer leaves the session
    pass();
    EXPECT_TRUE(port_is_null(g_port_top[0]));
    pass();  // the physical port is tried again at once
    EXPECT_EQ(g_sessions_made, 2);
}

TEST_F(PortSessions, NoSessionOnAPortWhoseDriverRunsIeee1284Dot4Itself) {
    // The setting is on and the printer speaks IEEE 1284.4, yet the kernel
    // port's and the Epson card's drivers carry the channels themselves.
    for (int type : {PORT_TYPE_KERNEL_DOT4, PORT_TYPE_EPSON}) {
        SCOPED_TRACE(type);
        ports_reset();
        g_sessions_made = 0;
        TestPort card{0, 0, type};
        card.ids = {"MFG:Hewlett-Packard;CMD:PJL,PCL;1284.4DL:4d,4e;"};
        place(0, &card);
        pass();
        EXPECT_EQ(g_sessions_made, 0);
        EXPECT_EQ(g_port_top[0], &card);
        EXPECT_EQ(card.starts, 1);
        EXPECT_EQ(card.stops, 0);
        ports_reset();
    }
}

TEST_F(PortSessions, NoSessionWhenTheSettingIsOff) {
    g_params.pp[0].ieee1284_4 = 0;
    pass();
    EXPECT_EQ(g_sessions_made, 0);
    EXPECT_EQ(g_port_top[0], &port);
}

// --- Board layouts ------------------------------------------------------------------

std::map<int, int> g_made;  // type -> count
PeripheralIO* make_test_port(int type, int unit, int index) {
    ++g_made[type];
    auto* p = port_new<TestPort>(unit, index, type);
    p->printer = false;
    return p;
}

struct LayoutCase {
    const char* name;
    std::vector<int> kinds;
    std::vector<std::string> names;
    bool usb_task;
    int mib_count;
};

TEST_F(PortManager, BoardLayouts) {
    const LayoutCase cases[] = {
        {"one parallel port", {2}, {"LPT1"}, false, 1},
        {"USB then parallel", {1, 2}, {"USB1", "LPT2"}, true, 2},
        {"two USB and a serial", {1, 1, 3}, {"USB1", "USB2", "COM1"}, true, 3},
        {"Epson interface", {8}, {"Epson Typ-B"}, true, 1},
        {"kernel 1284.4 port", {9}, {"TULM"}, false, 1},
        {"unknown letter leaves the position empty", {0, 3}, {"", "COM1"}, false, 2},
    };
    g_port_factory = make_test_port;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_made.clear();
        g_port_count = static_cast<int>(c.kinds.size());
        for (size_t j = 0; j < c.kinds.size(); ++j) g_port_kinds[j] = c.kinds[j];
        ports_build();
        for (size_t j = 0; j < c.names.size(); ++j)
            EXPECT_EQ(port_name(static_cast<int>(j)), c.names[j]);
        EXPECT_EQ(task_find("usb_printer_portd") >= 0, c.usb_task);
        EXPECT_GE(task_find("portd"), 0);
        EXPECT_EQ(g_port_mib_count, c.mib_count);
        for (int j = 0; j < PORT_MAX; ++j) {
            if (!port_is_null(g_port_physical[j])) port_delete(g_port_physical[j]);
        }
        task_table_init();
        ports_reset();
    }
    g_port_factory = port_create_by_type;
}

TEST_F(PortManager, BoardLayoutIsTheParameterPortKindsUpToThePortCount) {
    const ProductRecord saved_product = g_product;
    uint8_t saved_kinds[PORT_MAX];
    memcpy(saved_kinds, g_port_kind, sizeof saved_kinds);
    const uint8_t kinds[PORT_MAX] = {PORT_KIND_USB,      PORT_KIND_SERIAL, PORT_KIND_DOT4,
                                     PORT_KIND_PARALLEL, PORT_KIND_EPSON,  PORT_KIND_NONE,
                                     PORT_KIND_USB,      PORT_KIND_USB};
    memcpy(g_port_kind, kinds, sizeof kinds);
    const struct {
        uint32_t printer_ports;
        int count;
    } cases[] = {{3, 3}, {0, 0}, {8, 8}, {12, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printer_ports);
        g_product.printer_ports = c.printer_ports;
        int layout[PORT_MAX];
        memset(layout, 0x7f, sizeof layout);
        EXPECT_EQ(ports_board_layout(layout), c.count);
        for (int i = 0; i < PORT_MAX; ++i) EXPECT_EQ(layout[i], i < c.count ? kinds[i] : 0) << i;
    }
    memcpy(g_port_kind, saved_kinds, sizeof saved_kinds);
    g_product = saved_product;
}

// --- PortLock -----------------------------------------------------------------------------

TEST_F(PortManager, PortLockQueuesFourWaitersAndRefusesMore) {
    std::vector<int> order;
    int got[6] = {};
    in_task([&] {
        got[0] = port_lock_take(&g_port_lock, 0);
        task_wait(0, 5);
        order.push_back(0);
        port_lock_release(&g_port_lock);
    });
    for (int i = 1; i <= 5; ++i) {
        in_task([&, i] {
            got[i] = port_lock_take(&g_port_lock, 0);
            order.push_back(i);
            if (got[i]) port_lock_release(&g_port_lock);
        });
    }
    run_ready();
    EXPECT_EQ(got[5], 0);                           // the fifth waiter goes on without the lock
    EXPECT_EQ(port_lock_take(&g_port_lock, 0), 0);  // kernel context, held: no wait
    run_ticks(6);
    EXPECT_EQ(order, (std::vector<int>{5, 0, 1, 2, 3, 4}));
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(got[i], 1);
    EXPECT_EQ(g_port_lock.sem.count, 0);
}

TEST_F(PortManager, PortLockWaitEndsAtItsTimeOut) {
    int got = -1;
    in_task([&] {
        port_lock_take(&g_port_lock, 0);
        task_wait(0x10, 0);
    });
    in_task([&] { got = port_lock_take(&g_port_lock, 20); });
    run_ticks(21);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(g_port_lock.sem.count, 1);
    EXPECT_EQ(g_port_lock.sem.waiting, 0);
}

// --- Port API by index ---------------------------------------------------------------------

TEST_F(PortManager, IndexOutsideTheTableGetsTheInertAnswers) {
    for (int i : {-1, 8, 1000}) {
        SCOPED_TRACE(i);
        BufDesc d{};
        EXPECT_EQ(port_write(i, &d), 0);
        EXPECT_EQ(port_can_write(i), -1);
        EXPECT_EQ(port_status(i), 0x0200u);
        EXPECT_STREQ(port_device_id(i), "");
        EXPECT_STREQ(port_model(i), "");
        EXPECT_STREQ(port_maker(i), "");
        EXPECT_STREQ(port_cmd(i), "");
        EXPECT_STREQ(port_pjl_status(i), "");
        EXPECT_STREQ(port_name(i), "");
        EXPECT_EQ(port_type_code(i), -1);
        EXPECT_EQ(port_rx_get(i, &d), 0);
        EXPECT_EQ(port_rx_event(i, ~0u), 0u);
        EXPECT_EQ(port_node(i), nullptr);
    }
    EXPECT_EQ(port_status(5), 0x0200u);  // an empty position
}

TEST_F(PortManager, JobOnAPortWritesAndRelaysTheBackChannel) {
    TestPort port(0, 0);
    port.ids = {"MFG:EPSON;"};
    place(0, &port);
    pass();
    EXPECT_EQ(port_find_epson(), 0);
    EXPECT_EQ(port_type_code(0), 7);
    std::string relayed;
    in_task([&] {
        port.replay("stale");  // before the job: flushed at open
        ASSERT_EQ(port_job_open(0), 1);
        EXPECT_EQ(g_port_job_mode[0], PORT_MODE_WRITE);
        BufDesc d;
        buf_alloc(&d, 5);
        memcpy(d.data, "hello", 5);
        d.length = 5;
        EXPECT_NE(port_write(0, &d), 0);
        port.replay("@PJL USTATUS");
        EXPECT_EQ(port_rx_event(0, EV_PORT_RX), EV_PORT_RX);
        BufDesc c;
        while (port_rx_get(0, &c)) {
            relayed.append(reinterpret_cast<char*>(c.data), c.length);
            port_rx_done(0, &c);
        }
        port_job_close(0);
    });
    run_ready();
    EXPECT_EQ(port.received, "hello");
    EXPECT_EQ(relayed, "@PJL USTATUS");
    EXPECT_EQ(g_port_job_mode[0], -1);
    EXPECT_EQ(port.job_lock.count, 0);
    EXPECT_EQ(port.drains, 1);
}

TEST_F(PortManager, TextSearchIgnoresCaseOfLetters) {
    EXPECT_EQ(text_find_nocase("Hewlett-PACKARD", "packard"), 8);
    EXPECT_EQ(text_find_nocase("abc", "abcd"), -1);
    EXPECT_EQ(text_find_nocase("x[y", "[Y"), 1);
    const uint16_t wide[] = {'a', 'b', 0};
    EXPECT_EQ(text_wide_bytes(wide), 4);
}

}  // namespace
