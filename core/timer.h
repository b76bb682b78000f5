// The tick clock, the kernel's sorted timer list and the intrusive list link.
//
// A tick is 10 ms (100 per second); every time-out in the system is a tick
// count and 0 means none.  Timers fire from the main loop, at most once per
// tick, in the kernel context: a timer function must never wait.  `Node` is
// the circular doubly linked list link used by timers, connections, services,
// jobs and subscribers.
#pragma once

#include <cstdint>

using Tick = int64_t;

constexpr Tick TICKS_PER_SECOND = 100;

// --- Tick clock (callable from anywhere, also from other OS threads) -------
Tick ticks_now();
void ticks_start();  // once, by main, right after /dev/gpio is opened
Tick ticks_at_start();
Tick ticks_since_start();
// Whole seconds the board has been up, counted from 1: the first second is
// second 1, so an up time and the times measured on it are never 0 (IPP's
// printer-up-time is integer(1:MAX)).
int32_t up_time_seconds();
// Tests drive the kernel from a clock of their own; nullptr restores the real one.
void ticks_set_source(Tick (*source)());

// The process clock's count (times()) as a Tick that never wraps.  clock_t is
// as wide as long: 32 bits on the board, where the count wraps every 2^32
// ticks and turns negative halfway.  Each reading adds its step from the last
// one, taken modulo 2^32, so readings must come less than 2^31 ticks apart.
struct TickWidener {
    bool started = false;
    uint32_t last = 0;
    Tick total = 0;
};
Tick tick_widen(TickWidener* w, long count);
// True while such a clock is in use: time then does not pass by sleeping.
bool ticks_faked();
// Microseconds on the monotonic clock, for waits shorter than a tick; with a
// test clock, its ticks in microseconds.
int64_t monotonic_us();

// --- Node -------------------------------------------------------------------
struct Node {
    Node* next;
    Node* prev;
    Node* linked;  // the node's own address while it is in a list, else null

    Node() : next(this), prev(this), linked(nullptr) {}
    ~Node() { unlink(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Sets the three fields.  A node that is still linked is reported as a
    // fault and taken out of its old list first, so that list stays whole.
    void link(Node* new_next, Node* new_prev, Node* marker);
    // Links node at the tail of the list whose head is head.
    static void append(Node* head, Node* node);
    // Links node right before pos (pos may be the head: then at the tail).
    // A node that is still linked is reported and moved.
    static void insert_before(Node* pos, Node* node);
    // Takes the node out of its list; returns the former next, or null when
    // the node was not linked.
    Node* unlink();
    bool is_linked() const { return linked != nullptr; }
    bool empty() const { return next == this; }  // for list heads

  private:
    void report_linked(const Node* new_next, const Node* new_prev, const Node* marker) const;
};

// Unlinks every member of the list and then the head itself.
void node_list_destroy(Node* head);

// --- Timers -----------------------------------------------------------------
using TimerFn = void (*)(int32_t user, uint32_t argument);

struct Timer {
    Node link;
    Tick timeout = 0;  // the last time-out armed
    Tick expiry = 0;   // tick at which it fires
    uint32_t argument = 0;
    int32_t user = 0;
    TimerFn function = nullptr;
};

// The kernel's timer list, sorted by expiry; equal expiries keep arming order.
extern Node g_timer_list;

// Start-up (static initialisation sequence): the timer list empty, and its
// teardown registered for process exit.
void timer_static_init();

// Arms a timer in the kernel list: expiry = now + timeout (a time-out of 0 or
// less fires at the next timer run).  Relinks a timer that is still linked.
void timer_arm(Timer* timer, Tick timeout);
// Arms with function, user and argument set in the same call.
void timer_start(Timer* timer, Tick timeout, TimerFn function, int32_t user, uint32_t argument);
// Takes a timer out of the list; nothing when it is not armed.
void timer_cancel(Timer* timer);
// Inserts an already prepared timer at its sorted place (expiry set by caller).
void timer_insert(Node* head, Timer* timer);
// Fires every timer of the list whose expiry is not after now.  A timer that
// its function (or another one of the same run) arms again waits for the next
// run, whatever its new expiry.
void timer_list_fire(Node* head, Tick now);
// Kernel context: fires the kernel list's expired timers; returns now.
Tick timers_run(Tick now);
void timer_list_destroy(Node* head);
