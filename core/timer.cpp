// The tick clock, the list link and the kernel's sorted timer list.
#include "core/timer.h"

#include <sys/times.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "core/process.h"
#include "core/task.h"

namespace {

Tick g_start_tick;
Tick (*g_tick_source)() = nullptr;

Tick ticks_from_times() {
    // times() counts in clock ticks of the process clock, 100 per second on
    // the board and on every ordinary Linux machine.  Read under the lock, so
    // that readings of different threads are widened in the order they were
    // taken.
    static std::mutex lock;
    static TickWidener widener;
    std::lock_guard<std::mutex> hold(lock);
    struct tms t;
    return tick_widen(&widener, static_cast<long>(times(&t)));
}

}  // namespace

Node g_timer_list;

Tick tick_widen(TickWidener* w, long count) {
    auto low = static_cast<uint32_t>(static_cast<unsigned long>(count));
    if (!w->started) {
        // The first reading as an unsigned count: on the board the count
        // starts negative shortly after boot, a Tick never does.
        w->started = true;
        w->total = static_cast<Tick>(static_cast<unsigned long>(count));
    } else {
        w->total += static_cast<uint32_t>(low - w->last);
    }
    w->last = low;
    return w->total;
}

Tick ticks_now() {
    if (g_tick_source) return g_tick_source();
    if (g_gpio_fd >= 0) {
        Tick t;
        if (dev_ioctl(g_gpio_fd, GPIO_GET_TICKS, &t) == 0) return t;
    }
    return ticks_from_times();
}

void ticks_set_source(Tick (*source)()) {
    g_tick_source = source;
}
bool ticks_faked() {
    return g_tick_source != nullptr;
}

int64_t monotonic_us() {
    if (ticks_faked()) return ticks_now() * (1000000 / TICKS_PER_SECOND);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void ticks_start() {
    g_start_tick = ticks_now();
    g_last_timer_tick = g_start_tick;
}

Tick ticks_at_start() {
    return g_start_tick;
}
Tick ticks_since_start() {
    return ticks_now() - g_start_tick;
}

int32_t up_time_seconds() {
    return static_cast<int32_t>(ticks_since_start() / TICKS_PER_SECOND) + 1;
}

void Node::report_linked(const Node* new_next, const Node* new_prev, const Node* marker) const {
    fprintf(stderr, "Node::%s()%p: %p,%p,%p (%p,%p,%p) already linked (%s)\n", "link",
            static_cast<const void*>(this), static_cast<const void*>(next),
            static_cast<const void*>(prev), static_cast<const void*>(linked),
            static_cast<const void*>(new_next), static_cast<const void*>(marker),
            static_cast<const void*>(new_prev), task_name(task_self()));
}

// Linking a node that is still in a list is a caller's fault.  Overwriting its
// fields would leave the old list pointing at it (a later walk of that list
// would run into the new one), so it leaves the old list first.
void Node::link(Node* new_next, Node* new_prev, Node* marker) {
    if (linked) {
        report_linked(new_next, new_prev, marker);
        unlink();
    }
    next = new_next;
    prev = new_prev;
    linked = marker;
}

void Node::append(Node* head, Node* node) {
    insert_before(head, node);
}

void Node::insert_before(Node* pos, Node* node) {
    if (node->linked) {
        // Reported here, before the neighbours are read: the node may be one of them.
        node->report_linked(pos, pos->prev, node);
        node->unlink();
    }
    Node* before = pos->prev;
    node->link(pos, before, node);
    before->next = node;
    pos->prev = node;
}

Node* Node::unlink() {
    if (!linked) return nullptr;
    Node* former_next = next;
    prev->next = next;
    next->prev = prev;
    linked = nullptr;
    return former_next;
}

void node_list_destroy(Node* head) {
    while (head->next != head) {
        if (!head->next->unlink()) break;  // a corrupt list: stop rather than loop
    }
    head->unlink();
}

void timer_insert(Node* head, Timer* timer) {
    if (timer->link.linked) timer->link.unlink();
    Node* pos = head->next;
    while (pos != head && reinterpret_cast<Timer*>(pos)->expiry <= timer->expiry) pos = pos->next;
    Node::insert_before(pos, &timer->link);
}

void timer_arm(Timer* timer, Tick timeout) {
    timer->timeout = timeout;
    timer->expiry = ticks_now() + timeout;
    timer_insert(&g_timer_list, timer);
}

void timer_start(Timer* timer, Tick timeout, TimerFn function, int32_t user, uint32_t argument) {
    timer->function = function;
    timer->user = user;
    timer->argument = argument;
    timer_arm(timer, timeout);
}

void timer_cancel(Timer* timer) {
    timer->link.unlink();
}

void timer_list_fire(Node* head, Tick now) {
    // The expired timers move to a list of this run first.  A function that
    // arms a timer again (also with a time-out of 0) puts it back into the
    // kernel list, so it fires at the next run at the earliest; walking on in
    // the kernel list instead would meet it again, and two timers re-arming
    // each other would never let the run end.  A timer cancelled by an
    // earlier function of the run leaves this list and does not fire.
    Node due;
    while (head->next != head) {
        Timer* t = reinterpret_cast<Timer*>(head->next);
        if (now < t->expiry) break;
        t->link.unlink();
        Node::append(&due, &t->link);
    }
    while (!due.empty()) {
        Timer* t = reinterpret_cast<Timer*>(due.next);
        t->link.unlink();
        if (t->function) t->function(t->user, t->argument);
    }
}

Tick timers_run(Tick now) {
    timer_list_fire(&g_timer_list, now);
    return now;
}

void timer_list_destroy(Node* head) {
    node_list_destroy(head);
}

namespace {
void timer_list_teardown() {
    timer_list_destroy(&g_timer_list);
}
}  // namespace

void timer_static_init() {
    static bool registered = false;
    timer_list_destroy(&g_timer_list);
    if (!registered) {
        registered = true;
        atexit(timer_list_teardown);
    }
}
