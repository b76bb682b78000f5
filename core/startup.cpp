/*
 * Starts the process in a fixed order, then runs the main loop forever: each turn runs due timers
 * and one scheduler step, and sleeps 10 ms when no task is ready.
 */
#include "core/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "core/buffer.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "ports/port_manager.h"

int g_gpio_fd = -1;
Tick g_last_timer_tick = 0;
FILE* g_log = stdout;

void static_init_all() {
    g_log = stdout;
    pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
}

void main_loop_turn() {
    Tick now = ticks_now();
    // Timers run only once the clock is past the tick timers_run last returned.
    if (now > g_last_timer_tick) g_last_timer_tick = timers_run(now);
    sched_step();
}

int printsrv_main(int, char**) {
    // A refused host board ends the process before any module state is set up.
    if (board_check_isolation() != 0) exit(1);
    static_init_all();
    printf("\n#################### S T A R T ###################\n");
    fflush(stdout);
    ticks_start();
    task_table_init();
    ports_init();
    ui_lang_init();
    for (;;) {
        main_loop_turn();
        // Without a ready task the loop sleeps rather than spinning; otherwise it turns again at
        // once.
        if (task_ready_count() == 0) usleep(10000);
    }
}
