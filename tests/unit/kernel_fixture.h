// A fixture base for tests that run real tasks: an empty task table and a
// fake tick clock that starts at 1000 for every test and moves only when the
// test moves it.  Fixtures derive from KernelFixture and add their own state.
#pragma once

#include <gtest/gtest.h>

#include "core/startup.h"
#include "core/task.h"

namespace kernel_fixture {

inline Tick g_now = 1000;
inline Tick fake_clock() {
    return g_now;
}

class KernelFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ticks_set_source(fake_clock);
        g_now = 1000;
        g_last_timer_tick = g_now;
        task_table_init();
    }
    void TearDown() override {
        end_tasks();
        ticks_set_source(nullptr);
    }
    // Lets every task that is still alive run out: aborts whatever waits,
    // gives the scheduler at most `steps` steps, then empties the task table.
    static void end_tasks(int steps = 200) {
        for (int i = 0; i < TASK_MAX; ++i) task_post(i, 0xffffffffu);
        for (int i = 0; i < steps && task_ready_count() > 0; ++i) sched_step();
        task_table_init();
    }
    // Turns the main loop without moving the clock while a task is ready.
    static void run_ready() {
        while (task_ready_count() > 0) main_loop_turn();
    }
    // Advances the fake clock one tick at a time, turning the main loop.
    static void run_ticks(Tick n) {
        for (Tick i = 0; i < n; ++i) {
            ++g_now;
            main_loop_turn();
            run_ready();
        }
    }
};

}  // namespace kernel_fixture
