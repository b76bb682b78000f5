// The cooperative task kernel.
//
// All of the system's own logic runs as stackful tasks on one OS thread.  A
// task keeps the processor until it waits, yields or exits; nothing preempts
// it, so records shared between tasks need no locks.  The main loop calls
// sched_step() once per turn, which runs exactly one ready task until it gives
// the processor back.
//
// Code on the kernel's own stack (main, the main loop, poll callbacks, timer
// functions) is the kernel context: task_self() is -1 there and task_wait()
// returns 0 at once.  Functions marked "task only" must not be called there.
// Other OS threads never call the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"

// The task table's slots: 48 for the system's own tasks and every
// service's connection slots, and one for each place of the line of
// Print-Jobs that wait for a job slot of the IPP port (ServiceEntry's
// job_line), so that a full line never takes a task that another client
// or the stop needs.
constexpr int TASK_JOB_LINE_MAX = 24;
constexpr int TASK_MAX = 48 + TASK_JOB_LINE_MAX;

// Event bits shared across the system.
constexpr uint32_t EV_TIMEOUT = 0x1;
constexpr uint32_t EV_INBOX = 0x2;
constexpr uint32_t EV_POOL = 0x4;
constexpr uint32_t EV_FD = 0x100;
constexpr uint32_t EV_SOCKET_WAIT = 0x700;
constexpr uint32_t EV_PORT_STOP = 0x400000;
constexpr uint32_t EV_KEYED = 0x800000;
constexpr uint32_t EV_ADDR_LEASED = 0x1000000;  // DHCP, BOOTP, ZeroConf, SLP, ENPC: a new address
constexpr uint32_t EV_ABORT = 0x2000000;
constexpr uint32_t EV_ARP_ANSWER = 0x10000000;  // an ARP answer for the own or a tested address
constexpr uint32_t EV_NET_CHANGE = 0x40000000;

enum TaskState : int32_t { TASK_FREE = 0, TASK_WAITING = 1, TASK_READY = 2, TASK_RUNNING = 3 };

// Task arguments are pointer-wide: a pointer or an integer.
using TaskEntry = void (*)(intptr_t arg1, intptr_t arg2);

struct RawFrame;
struct ServiceEntry;
struct TaskStack;

constexpr int TASK_INBOX_SLOTS = 16;
constexpr int TASK_QUEUE_SLOTS = 16;

struct KeyedPair {
    int32_t key;
    int32_t value;
};

struct Task {
    Node link;
    int32_t state = TASK_FREE;
    const char* name = nullptr;  // referenced, never copied
    uint32_t pending = 0;
    uint32_t wait4 = 0;
    uint32_t ptype = 0;    // wait-key kinds
    uint16_t psocket = 0;  // wait key
    // inbox: ring of received buffer descriptors (event 0x2)
    BufDesc inbox[TASK_INBOX_SLOTS];
    int32_t inbox_take = 0, inbox_put = 0, inbox_count = 0, inbox_bytes = 0;
    // keyed queue (event 0x800000)
    int32_t queue_put = 0, queue_take = 0, queue_count = 0;
    KeyedPair queue[TASK_QUEUE_SLOTS + 1] = {};
    RawFrame* raw_frame = nullptr;
    int32_t value = 0;       // the value word (task_post_value)
    int32_t ui_column = -1;  // the task's own UI language (ui_text.h), -1: the device's
    int32_t id = 0;
    ServiceEntry* service = nullptr;
    uint8_t service_job = 0;  // 1 while it holds one of its service's job slots
    TaskStack* stack = nullptr;
    Timer timer;
    int64_t wake_us = 0;  // end of a task_wait_us, 0 when none
    Tick tmax = 0;
    // what the task runs
    TaskEntry entry = nullptr;
    intptr_t arg1 = 0, arg2 = 0;
};

// --- Kernel context (main and start-up) ------------------------------------
// Static initialisation sequence: every slot's inbox, queue, link and timer
// empty, the ready ring empty, and task_table_destroy registered for exit.
void task_static_init();
// At process exit: unlinks every slot's timer and link, last slot first.
void task_table_destroy();
void task_table_init();
Tick sched_step();  // runs one ready task; returns the length of its run
// Ends every task_wait_us whose time has come; returns 0 when one ended
// (its task is ready), else the microseconds until the next one ends, -1
// when none waits.
int64_t task_wake_due();

// --- Callable from anywhere -------------------------------------------------
// Returns 0..47, or -1 when no slot is free or memory is short.  The new task
// runs later, once the creator gives up the processor.
int task_create(TaskEntry entry, int stack_size, intptr_t arg1, intptr_t arg2, const char* name);
void task_post(int id, uint32_t bits);
void task_broadcast(uint32_t bits);
int task_self();
const char* task_name(int id);
Task* task_tcb(int id);
int task_find(const char* name);
int task_is_waiting(int id, uint32_t bits);
int task_find_waiting(uint32_t kind_bits, uint16_t key);
void task_resume(int id);
// The "Task Statistic" page: mode 2 HTML, anything else a plain heading.
int task_stat_page(char* buf, size_t size, int mode);
// Number of tasks ready to run (the main loop's sleep test and the tests).
int task_ready_count();
// The count of task runs so far (one per sched_step that ran a task): a task
// that sees the same number again has not given up the processor since.
uint64_t task_turn();
// The stack words a live task has used so far (its high-water mark, found
// by the check pattern), as the "Task Statistic" page shows them; 0 for a
// free slot.
size_t task_stack_used(int id);
// Stacks of ended tasks kept for the next tasks of their sizes.
int task_stacks_kept();

// --- Task only --------------------------------------------------------------
// Waits for any bit of mask (plus the time-out bit 0x1 when timeout != 0);
// returns the bits that ended the wait and clears them.  0 outside a task.
uint32_t task_wait(uint32_t mask, Tick timeout);
// As task_wait, with a time-out of usec microseconds (at least 1) on the
// monotonic clock: the main loop's wait is cut short for it, so a wait far
// shorter than a tick ends on time.  With a test clock, whole ticks.
uint32_t task_wait_us(uint32_t mask, int64_t usec);
void task_yield();
[[noreturn]] void task_exit();
uint32_t task_events_take(uint32_t bits);
void task_set_waitkey(uint32_t kinds, uint16_t key);
void task_suspend();

// --- Task messages (inbox, keyed queue, value word) ------------------------
int task_inbox_post(int id, const BufDesc* d);             // anywhere; 1 when queued
int task_inbox_get(BufDesc* out);                          // task only; never waits
void task_post_value(int id, int32_t value);               // anywhere
void task_queue_post(int id, int32_t key, int32_t value);  // anywhere
int32_t task_queue_receive(int32_t key, Tick timeout);     // task only; -1 on time-out
// Anywhere: the on-demand task of a service whose id is kept in *id (-1
// while none runs).  When *id names a live task of that name it is woken
// with task_post_value(0) (event 0x800000); otherwise (none yet, or it ended
// and its slot may hold another task by now) a task of entry is created with
// (arg1, 0) and its id kept, -1 when creating failed; it finds the same
// wake pending when it starts.
void task_start_or_wake(int* id, TaskEntry entry, int stack_size, intptr_t arg1, const char* name);

// Hooks the kernel calls on other modules (each module defines its own).
// Poll manager: a service slot ends, and with it the job slot the task held
// (held_job 1).
void service_task_released(ServiceEntry* service, int held_job);
