// A fixture base for tests that run real tasks: an empty task table and a
// fake tick clock that starts at 1000 for every test and moves only when the
// test moves it.  Fixtures derive from KernelFixture, or from KernelOn<Base>
// when they need another fixture base (a board root) underneath, and add
// their own state.  The free functions serve tests outside a fixture, such
// as the body of a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/startup.h"
#include "core/process.h"
#include "core/task.h"

namespace kernel_fixture {

inline Tick g_now = 1000;
inline Tick fake_clock() {
    return g_now;
}

// Puts the kernel on the fake clock, set to 1000, with an empty task table.
inline void kernel_start() {
    ticks_set_source(fake_clock);
    g_now = 1000;
    g_last_timer_tick = g_now;
    task_table_init();
}

// Lets every task that is still alive run out: aborts whatever waits,
// gives the scheduler at most `steps` steps, then empties the task table.
inline void end_tasks(int steps = 200) {
    for (int i = 0; i < TASK_MAX; ++i) task_post(i, 0xffffffffu);
    for (int i = 0; i < steps && task_ready_count() > 0; ++i) sched_step();
    task_table_init();
}

// Turns the main loop without moving the clock while a task is ready (a
// task that never stops being ready ends the turns after 10000 of them).
inline void run_ready() {
    for (int i = 0; i < 10000 && task_ready_count() > 0; ++i) main_loop_turn();
}

// Advances the fake clock one tick at a time, turning the main loop.
inline void run_ticks(Tick n) {
    for (Tick i = 0; i < n; ++i) {
        ++g_now;
        main_loop_turn();
        run_ready();
    }
}

// How long a wait for a state that real I/O brings may take before the test
// fails: a peer on a socket, a pipe or a pseudo-terminal, a thread, a child
// process, the kernel.  They answer when the machine lets them, so such a
// wait is bounded by wall time; a count of loop turns runs out early on a
// loaded machine, before the peer was scheduled.
constexpr std::chrono::milliseconds IO_WAIT_LIMIT{10000};

// Calls step (by default one turn of the main loop, which leaves the clock
// where it is) until pred holds or limit has passed on the wall clock;
// pred's last value.
inline bool wait_turns_until(const std::function<bool()>& pred,
                             const std::function<void()>& step = main_loop_turn,
                             std::chrono::milliseconds limit = IO_WAIT_LIMIT) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        step();
    }
    return true;
}

template <class Base>
class KernelOn : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        kernel_start();
    }
    void TearDown() override {
        kernel_fixture::end_tasks();
        ticks_set_source(nullptr);
        Base::TearDown();
    }
    static void end_tasks(int steps = 200) { kernel_fixture::end_tasks(steps); }
    static void run_ready() { kernel_fixture::run_ready(); }
    static void run_ticks(Tick n) { kernel_fixture::run_ticks(n); }
};

class KernelFixture : public KernelOn<::testing::Test> {};

}  // namespace kernel_fixture
