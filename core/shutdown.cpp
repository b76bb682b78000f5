// Shutdown and restart: request_shutdown() and the creation of task "shutdown".
#include "core/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/task.h"
#include "core/timer.h"

namespace {

// Only the first request sets the requester, reason and tick; later requests keep them and only
// retry the task creation.
int g_requester = SHUTDOWN_REQUESTER_NONE;
int g_reason = -1;
int g_task_id = -1;
Tick g_requested_at = 0;  // the tick of the first request
// Limits the creation-failure message to one per shutdown, however many retries follow.
bool g_create_failure_said = false;
Timer g_create_retry;
void (*g_exit_hook)(int code) = nullptr;
// Until an entry is installed, creation fails every time and the retry timer keeps re-arming.
TaskEntry g_stop_sequence = nullptr;

void shutdown_task_create();

void create_retry_fire(int32_t, uint32_t) {
    shutdown_task_create();
}

// Creates task "shutdown" for the recorded request.  A failure is not final:
// a timer tries again until a slot and memory are free, so a restart or a
// factory reset is never lost.
void shutdown_task_create() {
    // Once the task exists, further requests and late timer firings do nothing.
    if (g_task_id >= 0) return;
    int id = g_stop_sequence ? task_create(g_stop_sequence, SHUTDOWN_STACK, g_reason, 0, "shutdown")
                             : -1;
    if (id >= 0) {
        g_task_id = id;
        timer_cancel(&g_create_retry);
        return;
    }
    if (!g_create_failure_said) {
        g_create_failure_said = true;
        printf("request_shutdown: task \"shutdown\" not created; trying again\n");
    }
    // The timer is re-armed after each failure, so attempts repeat every
    // SHUTDOWN_CREATE_RETRY_TICKS.
    timer_start(&g_create_retry, SHUTDOWN_CREATE_RETRY_TICKS, create_retry_fire, 0, 0);
}

}  // namespace

void shutdown_exit(int code) {
    printf("shutdown: exit %d\n", code);
    fflush(nullptr);
    // With a hook installed, the hook gets the code and task_exit is called before exit is
    // reached.
    if (g_exit_hook) {
        g_exit_hook(code);
        task_exit();
    }
    exit(code);
}

void request_shutdown(int reason) {
    if (reason == SHUTDOWN_NONE) return;
    int self = task_self();
    if (g_requester == SHUTDOWN_REQUESTER_NONE) {
        // A request made outside any task (task_self negative) is recorded as the kernel's.
        g_requester = self >= 0 ? self : SHUTDOWN_REQUESTER_KERNEL;
        g_reason = reason;
        g_requested_at = ticks_now();
        printf("request_shutdown(%d) by %s\n", reason, task_name(self));
    }
    shutdown_task_create();
    // The stop's own steps may reach code that asks for a stop: it goes on.
    if (self >= 0 && self != g_task_id) task_exit();
}

void save_and_restart(int32_t flags, uint32_t value) {
    // Flags of -1 mean a factory reset: nothing is saved first.
    if (flags == -1) {
        request_shutdown(SHUTDOWN_FACTORY);
        return;
    }
    char text[16];
    // For example, flags 0x8100 with value 9100 store lp1_tcp_port "9100", then request a restart.
    if (flags & 0x8000) {
        snprintf(text, sizeof text, "%u", value);
        params_set("lp1_tcp_port", text, 0);
    }
    if (flags & 0x10000) params_set("ip_bootp", g_params.ip_bootp ? "on" : "off", 1);
    if (flags & 0x400) params_set("ip_dhcp", g_params.ip_dhcp ? "on" : "off", 1);
    if (flags & 0x2000) params_set("nw_name", g_product.default_name, 0);
    if (flags & 0x100) request_shutdown(SHUTDOWN_RESTART);
}

int shutdown_requester() {
    return g_requester;
}
int shutdown_reason() {
    return g_reason;
}
int shutdown_task_id() {
    return g_task_id;
}

Tick shutdown_wait_bound(Tick own) {
    if (g_requester == SHUTDOWN_REQUESTER_NONE) return own;
    // If SHUTDOWN_BOUND_TICKS were 50 and the request came at tick 100, then at tick 140 left is
    // 10, so an own wait of 30 becomes 10.
    Tick left = g_requested_at + SHUTDOWN_BOUND_TICKS - ticks_now();
    if (left < 0) left = 0;
    return own < left ? own : left;
}

Tick shutdown_wait_limit(Tick own) {
    Tick bound = shutdown_wait_bound(own);
    // Past the bound this still gives 1 rather than 0.
    return bound > 0 ? bound : 1;
}

bool shutdown_under_way() {
    return g_requester != SHUTDOWN_REQUESTER_NONE;
}

void shutdown_reset_for_test() {
    timer_cancel(&g_create_retry);
    // g_requested_at is left as is; the next first request overwrites it.
    g_requester = SHUTDOWN_REQUESTER_NONE;
    g_reason = -1;
    g_task_id = -1;
    g_create_failure_said = false;
}

void shutdown_set_stop_sequence(TaskEntry entry) {
    g_stop_sequence = entry;
}

void shutdown_set_exit_hook(void (*hook)(int code)) {
    g_exit_hook = hook;
}
