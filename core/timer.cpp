#include "core/timer.h"

#include <sys/times.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/startup.h"
#include "core/task.h"

namespace {

constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;

Tick g_start_tick;
Tick (*g_tick_source)() = nullptr;

Tick ticks_from_times() {
    struct tms t;
    // times() counts in clock ticks of the process clock, 100 per second on
    // the board and on every ordinary Linux machine.
    return static_cast<Tick>(static_cast<long>(times(&t)));
}

}  // namespace

Node g_timer_list;

Tick ticks_now() {
    if (g_tick_source) return g_tick_source();
    if (g_gpio_fd >= 0) {
        Tick t;
        if (dev_ioctl(g_gpio_fd, GPIO_GET_TICKS, &t) == 0) return t;
    }
    return ticks_from_times();
}

void ticks_set_source(Tick (*source)()) { g_tick_source = source; }

void ticks_start() {
    g_start_tick = ticks_now();
    g_last_timer_tick = g_start_tick;
}

Tick ticks_at_start() { return g_start_tick; }
Tick ticks_since_start() { return ticks_now() - g_start_tick; }

void Node::link(Node* new_next, Node* new_prev, Node* marker) {
    if (linked) {
        fprintf(stderr, "Node::%s()%p: %p,%p,%p (%p,%p,%p) already linked (%s)\n", "link",
                static_cast<void*>(this), static_cast<void*>(next), static_cast<void*>(prev),
                static_cast<void*>(linked), static_cast<void*>(new_next),
                static_cast<void*>(marker), static_cast<void*>(new_prev),
                task_name(task_self()));
    }
    next = new_next;
    prev = new_prev;
    linked = marker;
}

void Node::append(Node* head, Node* node) { insert_before(head, node); }

void Node::insert_before(Node* pos, Node* node) {
    if (node->linked) node->unlink();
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
    while (pos != head && reinterpret_cast<Timer*>(pos)->expiry <= timer->expiry)
        pos = pos->next;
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

void timer_cancel(Timer* timer) { timer->link.unlink(); }

void timer_list_fire(Node* head, Tick now) {
    Node* n = head->next;
    while (n != head) {
        Timer* t = reinterpret_cast<Timer*>(n);
        if (now < t->expiry) break;
        Node* after = n->next;
        n->unlink();
        if (t->function) t->function(t->user, t->argument);
        // The function may have re-armed or cancelled other timers; start
        // again from the head when the remembered element left the list.
        n = (after == head || after->linked) ? after : head->next;
    }
}

Tick timers_run(Tick now) {
    timer_list_fire(&g_timer_list, now);
    return now;
}

void timer_list_destroy(Node* head) { node_list_destroy(head); }
