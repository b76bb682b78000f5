// The task kernel driven from a fake tick clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfenv>
#include <limits>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/task.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using kernel_fixture::g_now;

std::vector<std::string> g_trace;

class Kernel : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        g_trace.clear();
    }
};

struct WaitScenario {
    const char* name;
    uint32_t pre_post;  // posted before the task waits
    uint32_t mask;
    Tick timeout;
    uint32_t post_after;  // posted while it waits (0 = nothing)
    Tick ticks;           // ticks to run after the post
    uint32_t expected;
};

uint32_t g_result;
const WaitScenario* g_scn;

void waiter(intptr_t, intptr_t) {
    g_result = task_wait(g_scn->mask, g_scn->timeout);
    g_trace.push_back("woke");
    task_exit();
}

TEST_F(Kernel, WaitScenarios) {
    static const WaitScenario cases[] = {
        {"pending bit returns at once", 0x10, 0x10, 50, 0, 0, 0x10},
        {"post wakes the waiter", 0, 0x30, 0, 0x20, 0, 0x20},
        {"post of an unawaited bit stays pending", 0, 0x10, 5, 0x40, 10, 0x1},
        {"time-out returns exactly 0x1", 0, 0x10, 5, 0, 10, 0x1},
        {"sleep returns 0x1", 0, 0, 3, 0, 5, 0x1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_scn = &c;
        g_result = 0xdead;
        int id = task_create(waiter, 512, 0, 0, "waiter");
        ASSERT_GE(id, 0);
        if (c.pre_post) task_post(id, c.pre_post);
        run_ready();
        if (c.post_after) task_post(id, c.post_after);
        run_ready();
        run_ticks(c.ticks);
        EXPECT_EQ(g_result, c.expected);
        EXPECT_EQ(task_find("waiter"), -1);
    }
}

TEST_F(Kernel, TimeOutFiresAtFirstTimerRunAfterExpiry) {
    static const WaitScenario c = {"", 0, 0x10, 5, 0, 0, 0};
    g_scn = &c;
    g_result = 0;
    task_create(waiter, 512, 0, 0, "waiter");
    run_ready();
    run_ticks(4);
    EXPECT_TRUE(g_trace.empty());
    run_ticks(1);
    EXPECT_EQ(g_result, 0x1u);
}

TEST_F(Kernel, EventAndTimeOutInSameTurnBothReturn) {
    static const WaitScenario c = {"", 0, 0x10, 5, 0, 0, 0};
    g_scn = &c;
    int id = task_create(waiter, 512, 0, 0, "waiter");
    run_ready();
    g_now += 5;
    task_post(id, 0x10);
    main_loop_turn();  // the timer fires, then the task runs
    run_ready();
    EXPECT_EQ(g_result, 0x11u);
}

TEST_F(Kernel, BroadcastReachesOnlyTasksWaitingForTheBits) {
    static const WaitScenario c = {"", 0, 0x40000000, 20, 0, 0, 0};
    g_scn = &c;
    int id = task_create(waiter, 512, 0, 0, "waiter");
    task_broadcast(0x40000000);  // not yet waiting: lost
    run_ready();
    EXPECT_TRUE(g_trace.empty());
    EXPECT_EQ(task_tcb(id)->pending & 0x40000000u, 0u);
    task_broadcast(0x40000000);
    run_ready();
    EXPECT_EQ(g_result, 0x40000000u);
}

TEST_F(Kernel, WaitInKernelContextReturnsZeroAtOnce) {
    EXPECT_EQ(task_self(), -1);
    EXPECT_STREQ(task_name(-1), "_Kernel_");
    EXPECT_EQ(task_wait(0x10, 100), 0u);
    EXPECT_FALSE(g_timer_list.next != &g_timer_list);
}

void sleeper(intptr_t, intptr_t) {
    task_wait(0x8, 0);
    task_exit();
}

TEST_F(Kernel, FortyNinthTaskIsRefusedAndLowestSlotIsReused) {
    for (int i = 0; i < TASK_MAX; ++i) ASSERT_EQ(task_create(sleeper, 256, 0, 0, "s"), i);
    EXPECT_EQ(task_create(sleeper, 256, 0, 0, "s"), -1);
    run_ready();
    task_post(7, 0x8);
    task_post(3, 0x8);
    run_ready();
    EXPECT_EQ(task_create(sleeper, 256, 0, 0, "again"), 3);
    EXPECT_EQ(task_create(sleeper, 256, 0, 0, "again"), 7);
}

void child(intptr_t, intptr_t) {
    g_trace.push_back("child");
    task_exit();
}

void creator(intptr_t, intptr_t) {
    task_create(child, 256, 0, 0, "child");
    g_trace.push_back("creator before yield");
    task_yield();
    g_trace.push_back("creator after yield");
    task_exit();
}

TEST_F(Kernel, NewTaskRunsOnlyAfterCreatorGivesUpProcessor) {
    task_create(creator, 256, 0, 0, "creator");
    run_ready();
    std::vector<std::string> want = {"creator before yield", "child", "creator after yield"};
    EXPECT_EQ(g_trace, want);
}

void args_task(intptr_t a, intptr_t b) {
    g_trace.push_back(std::to_string(a) + "," + *reinterpret_cast<std::string*>(b));
    task_exit();
}

TEST_F(Kernel, TaskGetsPointerWideArguments) {
    // The lowest value uses every bit of the word, the sign bit included.
    const intptr_t wide = std::numeric_limits<intptr_t>::min() + 123;
    std::string s = "text";
    task_create(args_task, 256, wide, reinterpret_cast<intptr_t>(&s), "args");
    run_ready();
    ASSERT_EQ(g_trace.size(), 1u);
    EXPECT_EQ(g_trace[0], std::to_string(wide) + ",text");
}

// Each task keeps its own floating-point rounding mode and its values across
// switches: the switch saves the control words and the callee-saved
// registers of the side it leaves.
void rounding_task(intptr_t mode, intptr_t) {
    fesetround(static_cast<int>(mode));
    volatile double one = 1.0, three = 3.0;
    double third = one / three;
    for (int i = 0; i < 3; ++i) {
        task_yield();
        bool kept = fegetround() == mode && third == one / three;
        g_trace.push_back(std::to_string(mode) + (kept ? " kept" : " lost"));
    }
    task_exit();
}

TEST_F(Kernel, EachTaskKeepsItsRoundingModeAcrossSwitches) {
    const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int mode : modes) task_create(rounding_task, 256, mode, 0, "rounding");
    run_ready();
    EXPECT_EQ(fegetround(), FE_TONEAREST) << "the kernel's own mode came back";
    ASSERT_EQ(g_trace.size(), 9u);
    for (const std::string& line : g_trace) EXPECT_NE(line.find(" kept"), std::string::npos) << line;
}

TEST_F(Kernel, StatPageListsLiveTasks) {
    task_create(sleeper, 256, 0, 0, "statme");
    run_ready();
    char buf[4096];
    int n = task_stat_page(buf, sizeof buf, 2);
    std::string page(buf, n);
    EXPECT_NE(page.find("<HR><H3>Task Statistic</H3>"), std::string::npos);
    EXPECT_NE(page.find("<TD>statme<TD>sleeping<TD>00000008"), std::string::npos);
    n = task_stat_page(buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n), std::string(63, '-') + "\nTask Statistic\n\n");
}

struct TimerCase {
    int id;
};
std::vector<int> g_fired;
void record_fire(int32_t user, uint32_t) {
    g_fired.push_back(user);
}

TEST_F(Kernel, TimersOfEqualExpiryFireInArmingOrderOncePerTick) {
    Timer a, b, c, past;
    g_fired.clear();
    timer_start(&a, 3, record_fire, 1, 0);
    timer_start(&b, 3, record_fire, 2, 0);
    timer_start(&past, -4, record_fire, 0, 0);
    timer_start(&c, 3, record_fire, 3, 0);
    run_ticks(1);
    EXPECT_EQ(g_fired, std::vector<int>({0}));
    run_ticks(2);
    EXPECT_EQ(g_fired, std::vector<int>({0, 1, 2, 3}));
}

// A timer whose function arms it again (time-out 0) waits for the next run,
// even when another such timer follows it in the same run.
Timer g_rearm[2];
void rearm_fire(int32_t user, uint32_t) {
    g_fired.push_back(user);
    timer_arm(&g_rearm[user], 0);
}

TEST_F(Kernel, TimerReArmedByItsFunctionFiresOncePerRun) {
    g_fired.clear();
    timer_start(&g_rearm[0], 0, rearm_fire, 0, 0);
    timer_start(&g_rearm[1], 0, rearm_fire, 1, 0);
    timers_run(g_now);
    EXPECT_EQ(g_fired, std::vector<int>({0, 1}));
    // The main loop turning many times within one tick runs the list once.
    ++g_now;
    for (int i = 0; i < 10; ++i) main_loop_turn();
    EXPECT_EQ(g_fired, std::vector<int>({0, 1, 0, 1}));
    timer_cancel(&g_rearm[0]);
    timer_cancel(&g_rearm[1]);
}

Timer g_victim;
void cancel_victim(int32_t, uint32_t) {
    timer_cancel(&g_victim);
}

TEST_F(Kernel, TimerCancelledByAnEarlierTimerOfTheSameRunDoesNotFire) {
    Timer canceller;
    g_fired.clear();
    timer_start(&canceller, 1, cancel_victim, 0, 0);
    timer_start(&g_victim, 1, record_fire, 9, 0);
    run_ticks(2);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_FALSE(g_victim.link.is_linked());
}

TEST_F(Kernel, LinkingALinkedNodeIsReportedAndLeavesTheOldListWhole) {
    Node a, b, n, other;
    Node::append(&a, &n);
    Node::append(&a, &other);
    testing::internal::CaptureStderr();
    Node::append(&b, &n);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("already linked (_Kernel_)"), std::string::npos) << report;
    EXPECT_EQ(report.rfind("Node::link()", 0), 0u) << report;
    // The old list holds only the other node; the new one only n.
    EXPECT_EQ(a.next, &other);
    EXPECT_EQ(a.prev, &other);
    EXPECT_EQ(other.next, &a);
    EXPECT_EQ(b.next, &n);
    EXPECT_EQ(n.next, &b);
    EXPECT_EQ(n.prev, &b);
}

void deep(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth > 0) deep(depth - 1);
    frame[1] = frame[0];
}

void overflow_task(intptr_t, intptr_t) {
    deep(1 << 20);
    task_exit();
}

// Goes arg1 KiB deep, then waits, so that its high-water mark can be read.
void deep_then_wait(intptr_t kib, intptr_t) {
    deep(static_cast<int>(kib / 4));
    task_wait(0x10, 0);
    task_exit();
}

TEST_F(Kernel, TaskStackOverflowFaultsAtOnceOnAFreshOrAReusedStack) {
    // The child is a fork of this process, not a new start of the test
    // program: under qemu-arm without binfmt a new start cannot be executed.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The stack before is fresh, kept from a task that barely used it, or
    // kept from one that went 64 KiB deep, whose words are cleared on reuse.
    for (intptr_t before : {-1, 0, 64}) {
        SCOPED_TRACE(before);
        if (before >= 0) {
            int id = task_create(deep_then_wait, 256, before, 0, "before");
            ASSERT_GE(id, 0);
            run_ready();
            task_post(id, 0x10);
            run_ready();
            ASSERT_EQ(task_stacks_kept(), 1);
        }
        EXPECT_DEATH(
            {
                task_create(overflow_task, 256, 0, 0, "deep");
                run_ready();
            },
            "");
    }
}

TEST_F(Kernel, AReusedStackHoldsTheCheckPatternBelowWhatItsTaskUsed) {
    int first = task_create(deep_then_wait, 256, 0, 0, "fresh");
    ASSERT_GE(first, 0);
    size_t fresh_used = task_stack_used(first);  // the start frame alone
    task_post(first, 0x10);
    run_ready();
    // Each size keeps its ended tasks' stacks; one of another size is not
    // handed out for it.
    ASSERT_EQ(task_stacks_kept(), 1);
    int other = task_create(deep_then_wait, 4096, 4, 0, "other size");
    EXPECT_EQ(task_stacks_kept(), 1);
    run_ready();

    for (int kib : {64, 8, 32}) {
        SCOPED_TRACE(kib);
        int id = task_create(deep_then_wait, 256, kib, 0, "reuse");
        ASSERT_GE(id, 0);
        EXPECT_EQ(task_stacks_kept(), 0);
        // Before it runs, only its start frame is used: what the last task
        // on this stack reached holds the pattern again.  (Under qemu-arm the
        // reused stack counts one word more than the fresh one: within two.)
        EXPECT_LE(task_stack_used(id), fresh_used + 2);
        run_ready();
        size_t used = task_stack_used(id) * sizeof(uintptr_t);
        EXPECT_GE(used, static_cast<size_t>(kib) * 1024);
        EXPECT_LT(used, static_cast<size_t>(kib + 16) * 1024);
        task_post(id, 0x10);
        run_ready();
        EXPECT_EQ(task_stacks_kept(), 1);
    }
    task_post(other, 0x10);
    run_ready();
    EXPECT_EQ(task_stacks_kept(), 2);
}

TEST_F(Kernel, UnlinkOfUnlinkedNodeReturnsNull) {
    Node head, n;
    EXPECT_EQ(n.unlink(), nullptr);
    Node::append(&head, &n);
    EXPECT_EQ(head.next, &n);
    EXPECT_EQ(n.unlink(), &head);
    EXPECT_TRUE(head.empty());
}

// A wait far shorter than a tick, on the real clock: the loop's wait is cut
// to it, and it ends with the time-out bit once its time has passed, not at
// the next tick; an event ends it earlier.
int64_t g_waited_us;
void short_waiter(intptr_t usec, intptr_t) {
    int64_t t0 = monotonic_us();
    g_result = task_wait_us(0x10, usec);
    g_waited_us = monotonic_us() - t0;
    task_exit();
}

TEST_F(Kernel, AWaitOfMicrosecondsEndsOnTimeAndCutsTheLoopsWait) {
    ticks_set_source(nullptr);
    for (bool posted : {false, true}) {
        SCOPED_TRACE(posted ? "event" : "time-out");
        g_result = 0xdead;
        int id = task_create(short_waiter, 512, 3000, 0, "short");
        ASSERT_GE(id, 0);
        sched_step();
        // Cut to what is left of the 3 ms, which is 0 when a loaded machine
        // took that long since the wait began.
        long wait = loop_wait_usec(LOOP_TICK_USEC);
        EXPECT_GE(wait, 0);
        EXPECT_LE(wait, 3000);
        if (posted) task_post(id, 0x10);
        for (int i = 0; i < 1000 && task_find("short") >= 0; ++i) {
            long usec = loop_wait_usec(LOOP_TICK_USEC);
            if (task_ready_count() == 0) usleep(static_cast<useconds_t>(usec));
            task_wake_due();
            sched_step();
        }
        ASSERT_EQ(task_find("short"), -1);
        EXPECT_EQ(g_result, posted ? 0x10u : 0x1u);
        if (!posted) {
            EXPECT_GE(g_waited_us, 3000);
        }
        EXPECT_EQ(task_wake_due(), -1);
    }
    ticks_set_source(kernel_fixture::fake_clock);
}

// The up time that IPP gives as printer-up-time, and the job times measured
// on it, count from 1: a client asking in the board's first second gets 1,
// never 0 (printer-up-time is integer(1:MAX)).
TEST_F(Kernel, UpTimeIsOneThroughTheFirstSecondAndCountsOnFromThere) {
    ticks_start();
    EXPECT_EQ(up_time_seconds(), 1);
    g_now += TICKS_PER_SECOND - 1;
    EXPECT_EQ(up_time_seconds(), 1);
    g_now += 1;
    EXPECT_EQ(up_time_seconds(), 2);
    g_now += 3600 * TICKS_PER_SECOND;
    EXPECT_EQ(up_time_seconds(), 3602);
}

// The clock's count as a 32-bit board reads it: it passes 2^31 (where a long
// of 32 bits turns negative) and wraps at 2^32, and the ticks go on one by
// one.  The count is given as the board's long would hold it.
TEST(Ticks, ClockCountOfThirtyTwoBitsNeverRunsBackwards) {
    const uint32_t counts[] = {0x7ffffffeu, 0x7fffffffu, 0x80000000u, 0x80000001u,
                               0xfffffffeu, 0xffffffffu, 0u,          1u};
    for (uint32_t start : {0u, 2u, 4u}) {  // the first reading at either side of each step
        SCOPED_TRACE(start);
        TickWidener w;
        Tick first = tick_widen(&w, static_cast<long>(static_cast<int32_t>(counts[start])));
        for (uint32_t i = start + 1; i < sizeof counts / sizeof counts[0]; ++i) {
            Tick expected =
                first + static_cast<Tick>(static_cast<uint32_t>(counts[i] - counts[start]));
            EXPECT_EQ(tick_widen(&w, static_cast<long>(static_cast<int32_t>(counts[i]))), expected)
                << "count " << std::hex << counts[i];
        }
    }
    // A 64-bit count is taken as it is.
    TickWidener w64;
    long big = sizeof(long) > 4 ? static_cast<long>(0x123456789LL) : 5;
    EXPECT_EQ(tick_widen(&w64, big), big);
    EXPECT_EQ(tick_widen(&w64, big + 3), big + 3);
}

}  // namespace
