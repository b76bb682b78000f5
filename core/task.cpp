// The task kernel: a table of TASK_MAX slots, a FIFO ring of ready tasks,
// stackful tasks and the event-bit wait that every other kind of waiting is
// built on.
//
// A task switch on x86_64 and on ARMv7 (hard-float) is a few instructions of
// our own that save the callee-saved registers on the stack being left and
// take them from the stack being entered: no system call.  ucontext's
// swapcontext also saves and restores the signal mask, two system calls per
// switch; it remains the switch on any other processor.
//
// Each task stack is its own mapping with an inaccessible guard page below it,
// so an overflow faults at once.  A stack's unused words hold zero, which a
// fresh mapping gives without touching a page: pages no task reached stay
// out of memory, and the deepest word that is not zero is the high-water
// mark.  The stack of an ended task is kept for the next task of its size (a
// few of each size), so that a connection's task maps and unmaps nothing; on
// reuse only the words the last task reached are cleared again, found from
// the lowest page in memory up, never by a walk over the untouched part.  The
// switches are announced to AddressSanitizer and the stacks registered with
// valgrind, so both can follow the tasks.
#include "core/task.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/html_text.h"
#include "core/raw_frame.h"

#if defined(__SANITIZE_ADDRESS__)
#define PRINTSRV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRINTSRV_ASAN 1
#endif
#endif

#ifdef PRINTSRV_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define PRINTSRV_VALGRIND 1
#endif

#if defined(__x86_64__) || \
    (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7 && defined(__ARM_PCS_VFP))
#define PRINTSRV_OWN_SWITCH 1
#endif

namespace {

#ifdef PRINTSRV_OWN_SWITCH
// A switched-out context is its stack pointer; the registers lie on the stack.
struct TaskContext {
    void* sp = nullptr;
};
#else
struct TaskContext {
    ucontext_t uc;
};
#endif

}  // namespace

struct TaskStack {
    size_t words = 0;           // W: stack words (machine words)
    uintptr_t* area = nullptr;  // lowest usable word
    void* mapping = nullptr;    // guard page + area
    size_t map_len = 0;
    uintptr_t saved_sp = 0;  // where the task stood when it last gave up the processor
    TaskContext ctx;
    void* fake_stack = nullptr;  // AddressSanitizer's record of the task's frames
    unsigned valgrind_id = 0;
};

namespace {

constexpr int READY_RING = TASK_MAX + 3;
// Stacks kept for reuse: at most STACK_POOL_PER_SIZE of one size, and
// STACK_POOL_MAX in all.
constexpr int STACK_POOL_PER_SIZE = 8;
constexpr int STACK_POOL_MAX = 24;

Task g_tasks[TASK_MAX];
Task* g_current = nullptr;
int g_high_water = 1;
uint32_t g_awaited = 0;
int g_us_waits = 0;  // tasks in task_wait_us, counted again by task_wake_due
Task* g_ready[READY_RING];
int g_ready_put = 0, g_ready_take = 0, g_ready_count = 0;
uint64_t g_turn = 0;  // task runs so far
TaskStack* g_stack_to_free = nullptr;
TaskStack* g_stack_pool[STACK_POOL_MAX];
int g_stack_pool_count = 0;
TaskContext g_kernel_ctx;

#ifdef PRINTSRV_ASAN
void* g_kernel_fake_stack = nullptr;
const void* g_kernel_stack_bottom = nullptr;
size_t g_kernel_stack_size = 0;
#endif

// A stack word is a machine word.  The sizes the callers give are for the
// 32-bit board; tasks that run TLS or formatted output need far more here.
size_t stack_bytes_for(int stack_size) {
    size_t bytes = static_cast<size_t>(stack_size > 0 ? stack_size : 0) * 16 * sizeof(void*);
    size_t min_bytes = 128 * 1024;
#ifdef PRINTSRV_ASAN
    bytes *= 2;
    min_bytes *= 2;
#endif
    if (bytes < min_bytes) bytes = min_bytes;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

int ready_push(Task* t) {
    if (g_ready_count >= READY_RING - 1) return 0;
    g_ready[g_ready_put] = t;
    g_ready_put = (g_ready_put + 1) % READY_RING;
    ++g_ready_count;
    return 1;
}

Task* ready_pop() {
    if (g_ready_count == 0) return nullptr;
    Task* t = g_ready[g_ready_take];
    g_ready_take = (g_ready_take + 1) % READY_RING;
    --g_ready_count;
    return t;
}

void make_ready(Task* t) {
    t->state = TASK_READY;
    ready_push(t);
}

void task_trampoline(intptr_t id);

#ifdef PRINTSRV_OWN_SWITCH

// task_context_switch(save, load): pushes the callee-saved registers, stores
// the stack pointer in *save, takes the stack pointer load, pops that stack's
// registers and returns on it.  task_context_start is where a new task's
// first switch returns to: it calls the entry in a callee-saved register with
// the argument in another, and never returns.
extern "C" void task_context_switch(void** save, void* load);
extern "C" void task_context_start();

#if defined(__x86_64__)
// Saved: rbp rbx r12-r15, and the SSE and x87 control words (their rounding
// modes and exception masks belong to the thread, not to one task).
asm(R"(
    .pushsection .text
    .p2align 4
    .globl task_context_switch
    .hidden task_context_switch
    .type task_context_switch, @function
task_context_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size task_context_switch, .-task_context_switch

    .p2align 4
    .globl task_context_start
    .hidden task_context_start
    .type task_context_start, @function
task_context_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size task_context_start, .-task_context_start
    .popsection
)");

// The first frame, from the stack pointer up: the control words, r15, r14,
// r13 (entry), r12 (argument), rbx, rbp, the return address.  The return
// leaves the stack pointer 16-byte aligned, as a call expects it.  The task
// starts with its creator's control words, as makecontext gives them.
void* context_first_frame(uintptr_t* top, void (*entry)(intptr_t), intptr_t arg) {
    uintptr_t* sp = top - 2 - 8;
    uint32_t mxcsr = 0;
    uint16_t x87 = 0;
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(x87));
    sp[0] = mxcsr | (uintptr_t{x87} << 32);
    sp[1] = sp[2] = 0;
    sp[3] = reinterpret_cast<uintptr_t>(entry);
    sp[4] = static_cast<uintptr_t>(arg);
    sp[5] = sp[6] = 0;
    sp[7] = reinterpret_cast<uintptr_t>(task_context_start);
    return sp;
}

#else  // ARMv7-A, Thumb-2, VFP

// Saved: r4-r11, lr (the return address), d8-d15 and the FPSCR (its
// rounding mode and exception bits belong to the thread, not to one task).
asm(R"(
    .pushsection .text
    .syntax unified
    .p2align 2
    .globl task_context_switch
    .hidden task_context_switch
    .type task_context_switch, %function
    .thumb
    .thumb_func
task_context_switch:
    push {r4-r11, lr}
    vpush {d8-d15}
    vmrs r2, fpscr
    sub sp, sp, #8
    str r2, [sp]
    mov r2, sp
    str r2, [r0]
    mov sp, r1
    ldr r2, [sp]
    add sp, sp, #8
    vmsr fpscr, r2
    vpop {d8-d15}
    pop {r4-r11, pc}
    .size task_context_switch, .-task_context_switch

    .p2align 2
    .globl task_context_start
    .hidden task_context_start
    .type task_context_start, %function
    .thumb
    .thumb_func
task_context_start:
    mov r0, r4
    blx r5
    udf #0
    .size task_context_start, .-task_context_start
    .popsection
)"
#ifdef __thumb__
    ".thumb\n"  // the compiler's own code that follows is Thumb too
#else
    ".arm\n"
#endif
);

// The first frame, from the stack pointer up: the FPSCR and a spare word,
// d8-d15 (16 words), r4 (argument), r5 (entry), r6-r11, the return address.
// The return leaves the stack pointer 8-byte aligned, as a call expects it.
// The task starts with its creator's FPSCR, as makecontext gives it.
void* context_first_frame(uintptr_t* top, void (*entry)(intptr_t), intptr_t arg) {
    uintptr_t* sp = top - 2 - 27;
    for (int i = 0; i < 27; ++i) sp[i] = 0;
    uint32_t fpscr = 0;
    asm volatile("vmrs %0, fpscr" : "=r"(fpscr));
    sp[0] = fpscr;
    sp[18] = static_cast<uintptr_t>(arg);
    sp[19] = reinterpret_cast<uintptr_t>(entry);
    sp[26] = reinterpret_cast<uintptr_t>(task_context_start);
    return sp;
}

#endif

void context_switch(TaskContext* save, TaskContext* load) {
    task_context_switch(&save->sp, load->sp);
}

// The first switch into the context starts task_trampoline(id) on the stack.
void context_prepare(TaskContext* c, uintptr_t* area, size_t words, int id) {
    c->sp = context_first_frame(area + words, task_trampoline, id);
}

#else  // ucontext

void context_switch(TaskContext* save, TaskContext* load) {
    swapcontext(&save->uc, &load->uc);
}

void context_entry(int id) {
    task_trampoline(id);
}

// Kept out of line: getcontext returns twice.
__attribute__((noinline)) void context_prepare(TaskContext* c, uintptr_t* area, size_t words,
                                               int id) {
    getcontext(&c->uc);
    c->uc.uc_stack.ss_sp = area;
    c->uc.uc_stack.ss_size = words * sizeof(uintptr_t);
    c->uc.uc_link = nullptr;
    makecontext(&c->uc, reinterpret_cast<void (*)()>(context_entry), 1, id);
}

#endif

void stack_unmap(TaskStack* s) {
#ifdef PRINTSRV_VALGRIND
    VALGRIND_STACK_DEREGISTER(s->valgrind_id);
#endif
    munmap(s->mapping, s->map_len);
    delete s;
}

// The first word of the lowest page of the stack that is in memory: every
// page below it was never touched and holds zero.  0 when that cannot be told.
size_t stack_lowest_resident(const TaskStack* s) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = s->words * sizeof(uintptr_t);
    size_t pages = bytes / page;
    unsigned char resident[256];
    size_t words_per_page = page / sizeof(uintptr_t);
    size_t first = 0;
    while (first < pages) {
        size_t n = std::min(pages - first, sizeof resident);
        if (mincore(reinterpret_cast<char*>(s->area) + first * page, n * page, resident) != 0)
            return 0;
        for (size_t i = 0; i < n; ++i)
            if (resident[i] & 1) return (first + i) * words_per_page;
        first += n;
    }
    return s->words;
}

// The number of unused words at the bottom of a stack: the words below the
// deepest point any task on it reached still hold zero.  Frames of a live
// task may be poisoned for AddressSanitizer; the walk only reads words.
__attribute__((no_sanitize_address)) size_t stack_unused(const TaskStack* s) {
    size_t unused = stack_lowest_resident(s);
    while (unused + 1 < s->words && s->area[unused] == 0) ++unused;
    return unused;
}

// An ended task's stack goes to the pool while its size has room there.
void stack_free(TaskStack* s) {
    if (!s) return;
    int same = 0;
    for (int i = 0; i < g_stack_pool_count; ++i)
        if (g_stack_pool[i]->words == s->words) ++same;
    if (same >= STACK_POOL_PER_SIZE || g_stack_pool_count >= STACK_POOL_MAX) {
        stack_unmap(s);
        return;
    }
    s->saved_sp = 0;
    s->fake_stack = nullptr;
    g_stack_pool[g_stack_pool_count++] = s;
}

// The kept stack of the size freed last (its pages are the likeliest still
// cached), with the words its last task reached cleared again; none when the
// pool holds none of the size.
TaskStack* stack_reuse(size_t bytes) {
    size_t words = bytes / sizeof(uintptr_t);
    for (int i = g_stack_pool_count - 1; i >= 0; --i) {
        TaskStack* s = g_stack_pool[i];
        if (s->words != words) continue;
        for (int k = i; k + 1 < g_stack_pool_count; ++k) g_stack_pool[k] = g_stack_pool[k + 1];
        --g_stack_pool_count;
#ifdef PRINTSRV_ASAN
        // The task switched away for good and left its frames poisoned; only
        // pages in memory can hold them.
        size_t low = stack_lowest_resident(s);
        ASAN_UNPOISON_MEMORY_REGION(s->area + low, (s->words - low) * sizeof(uintptr_t));
#endif
        size_t used_from = stack_unused(s);
        memset(s->area + used_from, 0, (s->words - used_from) * sizeof(uintptr_t));
        return s;
    }
    return nullptr;
}

void stack_pool_clear() {
    while (g_stack_pool_count > 0) stack_unmap(g_stack_pool[--g_stack_pool_count]);
}

TaskStack* stack_alloc(int stack_size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = stack_bytes_for(stack_size);
    if (TaskStack* kept = stack_reuse(bytes)) return kept;
    void* m =
        mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (mprotect(m, page, PROT_NONE) != 0) {
        munmap(m, bytes + page);
        return nullptr;
    }
    auto* s = new (std::nothrow) TaskStack;
    if (!s) {
        munmap(m, bytes + page);
        return nullptr;
    }
    s->mapping = m;
    s->map_len = bytes + page;
    s->area = reinterpret_cast<uintptr_t*>(static_cast<char*>(m) + page);
    s->words = bytes / sizeof(uintptr_t);
#ifdef PRINTSRV_ASAN
    // The mapping may reuse addresses of an earlier task's stack, whose frames
    // were left poisoned when that task switched away for good.
    ASAN_UNPOISON_MEMORY_REGION(s->area, bytes);
#endif
#ifdef PRINTSRV_VALGRIND
    s->valgrind_id = VALGRIND_STACK_REGISTER(s->area, s->area + s->words);
#endif
    return s;
}

// Switches from the running task back to the kernel.  exiting: the task
// never comes back, so its frames need not be kept.
void switch_to_kernel(Task* t, bool exiting) {
    volatile char here = 0;
    t->stack->saved_sp = reinterpret_cast<uintptr_t>(&here);
#ifdef PRINTSRV_ASAN
    __sanitizer_start_switch_fiber(exiting ? nullptr : &t->stack->fake_stack, g_kernel_stack_bottom,
                                   g_kernel_stack_size);
#else
    (void)exiting;
#endif
    context_switch(&t->stack->ctx, &g_kernel_ctx);
#ifdef PRINTSRV_ASAN
    __sanitizer_finish_switch_fiber(t->stack->fake_stack, nullptr, nullptr);
#endif
}

void task_trampoline(intptr_t id) {
    Task* t = &g_tasks[id];
#ifdef PRINTSRV_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &g_kernel_stack_bottom, &g_kernel_stack_size);
#endif
    t->entry(t->arg1, t->arg2);
    task_exit();  // an entry that returns ends its task all the same
}

void task_timer_fire(int32_t user, uint32_t argument) {
    task_post(user, argument);
}

void slot_reset(Task* t, int id) {
    t->link.unlink();
    t->timer.link.unlink();
    t->state = TASK_FREE;
    t->name = nullptr;
    t->pending = t->wait4 = t->ptype = 0;
    t->psocket = 0;
    t->inbox_take = t->inbox_put = t->inbox_count = t->inbox_bytes = 0;
    t->queue_put = t->queue_take = t->queue_count = 0;
    t->raw_frame = nullptr;
    t->value = 0;
    t->id = id;
    t->service = nullptr;
    t->service_job = 0;
    t->stack = nullptr;
    t->timer.timeout = 0;
    t->timer.function = nullptr;
    t->wake_us = 0;
    t->tmax = 0;
    t->entry = nullptr;
    t->arg1 = t->arg2 = 0;
}

bool live(const Task& t) {
    return t.state != TASK_FREE;
}

}  // namespace

void task_static_init() {
    static bool registered = false;
    for (int i = 0; i < TASK_MAX; ++i) slot_reset(&g_tasks[i], i);
    g_ready_put = g_ready_take = g_ready_count = 0;
    if (!registered) {
        registered = true;
        atexit(task_table_destroy);
    }
}

void task_table_destroy() {
    for (int i = TASK_MAX - 1; i >= 0; --i) {
        g_tasks[i].timer.link.unlink();
        g_tasks[i].link.unlink();
    }
}

void task_table_init() {
    for (int i = 0; i < TASK_MAX; ++i) {
        if (g_tasks[i].stack) stack_free(g_tasks[i].stack);
        if (g_tasks[i].raw_frame) rawframe_free(g_tasks[i].raw_frame);
        slot_reset(&g_tasks[i], i);
    }
    stack_free(g_stack_to_free);
    g_stack_to_free = nullptr;
    stack_pool_clear();
    g_current = nullptr;
    g_high_water = 1;
    g_awaited = 0;
    g_us_waits = 0;
    g_ready_put = g_ready_take = g_ready_count = 0;
}

int task_create(TaskEntry entry, int stack_size, intptr_t arg1, intptr_t arg2, const char* name) {
    int id = -1;
    for (int i = 0; i < TASK_MAX; ++i) {
        if (g_tasks[i].state == TASK_FREE) {
            id = i;
            break;
        }
    }
    if (id < 0) return -1;
    TaskStack* s = stack_alloc(stack_size);
    if (!s) return -1;
    RawFrame* rf = rawframe_alloc();
    if (!rf) {
        stack_free(s);
        return -1;
    }
    Task* t = &g_tasks[id];
    slot_reset(t, id);
    t->raw_frame = rf;
    t->stack = s;
    t->name = name;
    t->entry = entry;
    t->arg1 = arg1;
    t->arg2 = arg2;
    t->ui_column = -1;
    t->timer.argument = EV_TIMEOUT;
    t->timer.user = id;
    t->timer.function = task_timer_fire;
    if (id + 1 > g_high_water) g_high_water = id + 1;

    context_prepare(&s->ctx, s->area, s->words, id);

    make_ready(t);
    return id;
}

Tick sched_step() {
    Task* t = ready_pop();
    if (!t) return 0;
    ++g_turn;
    Tick started = ticks_now();
    g_current = t;
    t->state = TASK_RUNNING;
#ifdef PRINTSRV_ASAN
    __sanitizer_start_switch_fiber(&g_kernel_fake_stack, t->stack->area,
                                   t->stack->words * sizeof(uintptr_t));
#endif
    context_switch(&g_kernel_ctx, &t->stack->ctx);
#ifdef PRINTSRV_ASAN
    __sanitizer_finish_switch_fiber(g_kernel_fake_stack, nullptr, nullptr);
#endif
    TaskStack* s = g_stack_to_free ? g_stack_to_free : t->stack;
    uintptr_t lo = reinterpret_cast<uintptr_t>(s->area);
    uintptr_t hi = lo + s->words * sizeof(uintptr_t);
    if (s->saved_sp <= lo || s->saved_sp >= hi) {
        unsigned long need = s->saved_sp < hi ? (hi - s->saved_sp) / sizeof(uintptr_t) : 0;
        printf("ERROR: stack overflow in task %s (need %lu, have %lu words)\n",
               t->name ? t->name : "?", need, static_cast<unsigned long>(s->words));
    }
    if (g_stack_to_free) {
        stack_free(g_stack_to_free);
        g_stack_to_free = nullptr;
    }
    g_current = nullptr;
    Tick elapsed = ticks_now() - started;
    if (elapsed > t->tmax) t->tmax = elapsed;
    return elapsed;
}

namespace {

// The wait of the current task for any bit of mask: a time-out of ticks
// (a timer) or at wake_us on the monotonic clock (task_wake_due) adds the
// time-out bit; 0 for neither.
uint32_t wait_current(uint32_t mask, Tick ticks, int64_t wake_us) {
    Task* t = g_current;
    if (!t) return 0;
    uint32_t m = mask | (ticks != 0 || wake_us != 0 ? EV_TIMEOUT : 0);
    if (t->pending & m) {
        uint32_t r = t->pending & m;
        t->pending &= ~r;
        return r;
    }
    if (mask & EV_KEYED) t->value = 0;
    t->wait4 = m;
    g_awaited |= m;
    if (ticks != 0) {
        t->timer.timeout = ticks;
        t->timer.expiry = ticks_now() + ticks;
        timer_insert(&g_timer_list, &t->timer);
    }
    if (wake_us != 0) {
        t->wake_us = wake_us;
        ++g_us_waits;
    }
    t->state = TASK_WAITING;
    switch_to_kernel(t, false);
    if (ticks != 0) t->timer.link.unlink();
    t->wake_us = 0;
    uint32_t r = t->pending & m;
    t->pending &= ~r;
    t->wait4 = 0;
    return r;
}

}  // namespace

uint32_t task_wait(uint32_t mask, Tick timeout) {
    return wait_current(mask, timeout, 0);
}

uint32_t task_wait_us(uint32_t mask, int64_t usec) {
    if (usec < 1) usec = 1;
    if (ticks_faked()) {
        constexpr int64_t TICK_US = 1000000 / TICKS_PER_SECOND;
        return task_wait(mask, static_cast<Tick>((usec + TICK_US - 1) / TICK_US));
    }
    return wait_current(mask, 0, monotonic_us() + usec);
}

int64_t task_wake_due() {
    if (g_us_waits <= 0) return -1;
    int64_t now = monotonic_us();
    int64_t next = -1;
    int waiting = 0;
    bool ended = false;
    for (int i = 0; i < g_high_water; ++i) {
        Task* t = &g_tasks[i];
        if (t->wake_us == 0 || t->state != TASK_WAITING) continue;
        if (now >= t->wake_us) {
            t->wake_us = 0;
            task_post(i, EV_TIMEOUT);
            ended = true;
            continue;
        }
        ++waiting;
        if (next < 0 || t->wake_us - now < next) next = t->wake_us - now;
    }
    // A slot freed or woken by an event during its wait is counted again here.
    g_us_waits = waiting;
    return ended ? 0 : next;
}

void task_yield() {
    Task* t = g_current;
    if (!t) return;
    make_ready(t);
    switch_to_kernel(t, false);
}

void task_suspend() {
    Task* t = g_current;
    if (!t) return;
    t->state = TASK_WAITING;
    switch_to_kernel(t, false);
}

void task_resume(int id) {
    Task* t = task_tcb(id);
    if (t && t->state == TASK_WAITING) make_ready(t);
}

void task_exit() {
    Task* t = g_current;
    if (!t) {
        fprintf(stderr, "task_exit() called outside a task\n");
        abort();
    }
    t->link.unlink();
    if (t->service) {
        service_task_released(t->service, t->service_job);
        t->service = nullptr;
        t->service_job = 0;
    }
    t->timer.link.unlink();
    rawframe_free(t->raw_frame);
    t->raw_frame = nullptr;
    t->state = TASK_FREE;
    while (t->inbox_count > 0) {
        BufDesc* d = &t->inbox[t->inbox_take];
        t->inbox_take = (t->inbox_take + 1) % TASK_INBOX_SLOTS;
        --t->inbox_count;
        buf_release(d);
    }
    t->inbox_bytes = 0;
    t->queue_count = t->queue_put = t->queue_take = 0;
    g_stack_to_free = t->stack;
    t->stack = nullptr;
    for (;;) {  // nothing ever switches back to an exited task
        volatile char here = 0;
        g_stack_to_free->saved_sp = reinterpret_cast<uintptr_t>(&here);
#ifdef PRINTSRV_ASAN
        __sanitizer_start_switch_fiber(nullptr, g_kernel_stack_bottom, g_kernel_stack_size);
#endif
        TaskContext dead;
        context_switch(&dead, &g_kernel_ctx);
    }
}

void task_post(int id, uint32_t bits) {
    Task* t = task_tcb(id);
    if (!t || !live(*t)) return;
    t->pending |= bits;
    if (t->state == TASK_WAITING && (bits & t->wait4)) make_ready(t);
}

void task_broadcast(uint32_t bits) {
    if (!(bits & g_awaited)) return;
    for (int i = 0; i < g_high_water; ++i) {
        Task* t = &g_tasks[i];
        if (!live(*t) || !(t->wait4 & bits)) continue;
        t->pending |= bits;
        if (t->state == TASK_WAITING) make_ready(t);
    }
    g_awaited &= ~bits;
}

uint32_t task_events_take(uint32_t bits) {
    Task* t = g_current;
    if (!t) return 0;
    uint32_t r = t->pending & bits;
    t->pending &= ~r;
    return r;
}

int task_self() {
    return g_current ? g_current->id : -1;
}

const char* task_name(int id) {
    if (id == -1) return "_Kernel_";
    Task* t = task_tcb(id);
    return (t && t->name) ? t->name : "";
}

Task* task_tcb(int id) {
    return (id >= 0 && id < TASK_MAX) ? &g_tasks[id] : nullptr;
}

int task_find(const char* name) {
    for (int i = 0; i < g_high_water; ++i) {
        const Task& t = g_tasks[i];
        if (live(t) && t.name && strcmp(t.name, name) == 0) return i;
    }
    return -1;
}

int task_is_waiting(int id, uint32_t bits) {
    Task* t = task_tcb(id);
    return (t && live(*t) && (t->wait4 & bits)) ? 1 : 0;
}

void task_set_waitkey(uint32_t kinds, uint16_t key) {
    if (!g_current) return;
    g_current->ptype = kinds;
    g_current->psocket = key;
}

int task_find_waiting(uint32_t kind_bits, uint16_t key) {
    for (int i = 0; i < g_high_water; ++i) {
        const Task& t = g_tasks[i];
        if (live(t) && (t.ptype & kind_bits) && t.psocket == key) return i;
    }
    return -1;
}

int task_ready_count() {
    return g_ready_count;
}

uint64_t task_turn() {
    return g_turn;
}

size_t task_stack_used(int id) {
    const Task* t = task_tcb(id);
    if (!t || !live(*t) || !t->stack) return 0;
    return t->stack->words - stack_unused(t->stack);
}

int task_stacks_kept() {
    return g_stack_pool_count;
}

int task_stat_page(char* buf, size_t size, int mode) {
    size_t n = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (n >= size) return;
        int w = snprintf(buf + n, size - n, fmt, args...);
        if (w > 0) n += static_cast<size_t>(w);
        if (n >= size) n = size - 1;
    };
    if (size == 0) return 0;
    buf[0] = '\0';
    if (mode != 2) {
        put("%s\n", "---------------------------------------------------------------");
        put("%s", "Task Statistic\n\n");
        return static_cast<int>(n);
    }
    put("%s", "<HR><H3>Task Statistic</H3>\n");
    put("%s", "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    static const int widths[] = {50, 100, 100, 100, 100, 200, 50, 0};
    n += static_cast<size_t>(html_width_row(buf + n, size - n, widths));
    put("%s",
        "<TR ALIGN=LEFT><TH>Id<TH>Name<TH>State<TH>Wait4<TH>Stack(words)<TH>PType/PSocket"
        "<TH>tmax\n");
    static const char* const states[] = {"free", "sleeping", "ready", "running"};
    for (int i = 0; i < TASK_MAX; ++i) {
        const Task& t = g_tasks[i];
        if (!live(t)) continue;
        size_t w = t.stack ? t.stack->words : 0;
        size_t unused = t.stack ? stack_unused(t.stack) : 0;
        put("<TR><TD>%d<TD>%s<TD>%s<TD>%08x<TD>%d/%d<TD>%08x/%08x<TD>%d\n", t.id,
            t.name ? t.name : "", states[t.state & 3], t.wait4, static_cast<int>(w - unused),
            static_cast<int>(w), t.ptype, static_cast<unsigned>(t.psocket),
            static_cast<int>(t.tmax & 0xffffffff));
    }
    put("%s", "</tbody></TABLE>\n");
    return static_cast<int>(n);
}

#undef PRINTSRV_ASAN
#undef PRINTSRV_VALGRIND
#undef PRINTSRV_OWN_SWITCH
