// Shutdown and restart.
//
// The program never restarts in place: it stops in an orderly way and exits,
// and the outside start script starts it again.  request_shutdown() is the one
// entry for every restart, factory reset and post-update stop; it creates task
// "shutdown", which runs the stop sequence that the assembly gives at start-up
// (app/shutdown.cpp): it closes the services, stops the WLAN supplicant and
// the ports, saves the job table, holds the parameter store, says goodbye on
// Bonjour, closes all connections and the network, erases the settings for a
// factory reset, leaves the restart markers and exits with the code that tells
// the start script what happened (1 after an orderly stop, 2 after a firmware
// image was written).
#pragma once

#include <cstdint>

#include "core/task.h"

enum ShutdownReason : int {
    SHUTDOWN_FLASHED = 0,  // a firmware image was written: exit code 2
    SHUTDOWN_RESTART = 2,  // exit code 1
    SHUTDOWN_FACTORY = 3,  // erase the store and the boot counters, then as restart
    SHUTDOWN_NONE = 4,     // no action
};

constexpr int EXIT_ORDERLY = 1;
constexpr int EXIT_FLASHED = 2;

constexpr int SHUTDOWN_REQUESTER_NONE = -1;
constexpr int SHUTDOWN_REQUESTER_KERNEL = 1000;  // the request came from the kernel context

constexpr int SHUTDOWN_STACK = 4096;
// The tries to open a busy parameter store are this many ticks apart.
constexpr int SHUTDOWN_STORE_RETRY_TICKS = 150;
// Every wait of the stop sequence ends within this many ticks of the stop
// request in all: the board's start script ends a program that has not
// exited 10 s after it asked it to stop.  Each wait of the sequence takes
// at most what is left (shutdown_wait_bound); what a wait cut short gave
// up is logged by its step.
constexpr Tick SHUTDOWN_BOUND_TICKS = 850;
// A failed creation of task "shutdown" is tried again after this many ticks.
constexpr int SHUTDOWN_CREATE_RETRY_TICKS = 10;

// --- Callable from a task or the kernel context ---------------------------------
// Reason 4 does nothing.  The first request records the requester and creates
// task "shutdown"; later requests of any reason create nothing.  When the
// creation fails (no free slot, no memory) it is tried again from a timer
// until it succeeds.  In a task the call never returns: the calling task ends
// (also on later requests).  In the kernel context the call returns.
void request_shutdown(int reason);
// Stores some settings by flag bits, then requests a stop: flags -1 requests
// factory defaults.  Otherwise, in this order: 0x8000 stores lp1_tcp_port =
// value, 0x10000 stores ip_bootp and 0x400 ip_dhcp with their current values,
// 0x2000 the default name as nw_name; then 0x100 requests a restart.
void save_and_restart(int32_t flags, uint32_t value);

// The id of the first requester (1000 for the kernel context), -1 before any
// request.  The reason being carried out, or -1.
int shutdown_requester();
int shutdown_reason();
// The id of task "shutdown", -1 while it is not created.
int shutdown_task_id();
// The bound of a wait: own while no stop was requested; during a stop, own
// or what is left of SHUTDOWN_BOUND_TICKS when that is less (0 once it
// has passed).
Tick shutdown_wait_bound(Tick own);
// As shutdown_wait_bound, but at least one tick: for the waits whose 0 means
// no limit (task_sem_take, port_lock_take, task_queue_receive).
Tick shutdown_wait_limit(Tick own);
// True once a stop was requested (shutdown_requester() is set).
bool shutdown_under_way();

// The entry of task "shutdown", entry(reason, 0), which never returns: the
// assembly's stop sequence.  Until it is given, no task "shutdown" can be
// created and the request waits for it, trying again from its timer.
void shutdown_set_stop_sequence(TaskEntry entry);

// --- Task only ----------------------------------------------------------------------
// The stop sequence's end: prints "shutdown: exit <code>" and exits with code
// (or hands the code to the tests' hook and ends the task).
[[noreturn]] void shutdown_exit(int code);

// --- Tests ------------------------------------------------------------------------------
// Forgets the request (the tests carry out more than one per process).
void shutdown_reset_for_test();
// Replaces the process exit of the shutdown task.  When the hook returns, the
// task ends instead of the process.  nullptr restores exit().
void shutdown_set_exit_hook(void (*hook)(int code));
