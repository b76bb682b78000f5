// Task messages and locks between real tasks, driven from a fake tick clock:
// the keyed queue, the value word, the inbox and TaskSem.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/task.h"
#include "core/task_sem.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using kernel_fixture::g_now;

// EV_GO is a wake bit owned by these tests; tasks wait on it to be released at a point the test
// chooses.
constexpr uint32_t EV_GO = 0x10;  // a test's own "go on" bit

// g_msg_trace records the order in which tasks reach their result, across all tasks.
std::vector<std::string> g_msg_trace;

class TaskMsg : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        g_msg_trace.clear();
    }
};

struct Pair {
    int32_t key;
    int32_t value;
    bool operator==(const Pair& o) const { return key == o.key && value == o.value; }
};

// PrintTo lets gtest print a Pair when an expectation fails.
void PrintTo(const Pair& p, std::ostream* os) {
    *os << "{" << p.key << "," << p.value << "}";
}

// queued_pairs reads the queue ring straight from the task's control block. It starts at
// queue_take and takes queue_count entries, wrapping modulo TASK_QUEUE_SLOTS + 1. With 16 slots
// the ring has 17 entries, so a take of 15 with 4 entries visits 15, 16, 0 and 1.
std::vector<Pair> queued_pairs(int id) {
    const Task* t = task_tcb(id);
    std::vector<Pair> out;
    for (int i = 0; i < t->queue_count; ++i) {
        const KeyedPair& p = t->queue[(t->queue_take + i) % (TASK_QUEUE_SLOTS + 1)];
        out.push_back({p.key, p.value});
    }
    return out;
}

// --- Keyed queue -------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    // rotate advances the ring's take position before the case's pairs are queued, so those pairs
    // straddle the wrap.
    int rotate;  // pairs passed through the queue first, so that the ring wraps
    std::vector<Pair> queued;
    int32_t key;
    Tick timeout;
    int32_t expected;
    std::vector<Pair> left;
};

constexpr int32_t A = 0xa, B = 0xb, C = 0xc;
// NOT_DONE marks a result that no task has written yet.
const int32_t NOT_DONE = 0x7eadbeef;
int32_t g_msg_result;
std::vector<Pair> g_left;

// receive_task queues the case's pairs on itself and then receives by key. It copies what is left
// in the queue before it exits.
void receive_task(intptr_t arg, intptr_t) {
    const auto* c = reinterpret_cast<const ReceiveCase*>(arg);
    int self = task_self();
    for (int i = 0; i < c->rotate; ++i) {
        task_queue_post(self, 1, i);
        // A key-1 pair was just posted, so this receive returns at once even though timeout 0 sets
        // no time limit.
        task_queue_receive(1, 0);
    }
    for (const Pair& p : c->queued) task_queue_post(self, p.key, p.value);
    int32_t r = task_queue_receive(c->key, c->timeout);
    g_left = queued_pairs(self);
    g_msg_result = r;
    task_exit();
}

TEST_F(TaskMsg, KeyedReceiveScenarios) {
    // clang-format off
    static const ReceiveCase cases[] = {
        {"key 7 from the middle keeps the others in order",
         0, {{5, A}, {7, B}, {5, C}}, 7, 0, B, {{5, A}, {5, C}}},
        {"key 0 takes the oldest of any key",
         0, {{5, A}, {7, B}, {5, C}}, 0, 0, A, {{7, B}, {5, C}}},
        {"of two pairs with one key the older comes first",
         0, {{5, A}, {7, B}, {5, C}}, 5, 0, A, {{7, B}, {5, C}}},
        {"the newest pair",
         0, {{5, A}, {7, B}, {9, C}}, 9, 0, C, {{5, A}, {7, B}}},
        {"a match behind the ring's wrap",
         15, {{5, 1}, {6, 2}, {7, 3}, {8, 4}}, 7, 0, 3, {{5, 1}, {6, 2}, {8, 4}}},
        {"a match before the ring's wrap",
         15, {{5, 1}, {6, 2}, {7, 3}, {8, 4}}, 5, 0, 1, {{6, 2}, {7, 3}, {8, 4}}},
        {"-1 is a value like any other",
         0, {{5, -1}}, 5, 0, -1, {}},
        {"no match times out and leaves the queue as it was",
         0, {{5, A}, {7, B}, {5, C}}, 9, 10, -1, {{5, A}, {7, B}, {5, C}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_msg_result = NOT_DONE;
        g_left.clear();
        int id = task_create(receive_task, 512, reinterpret_cast<intptr_t>(&c), 0, "receiver");
        ASSERT_GE(id, 0);
        // run_ready runs the task until it finishes or blocks. run_ticks then lets the no-match
        // case reach its 10-tick time-out; the other cases use 0 ticks and have already finished.
        run_ready();
        run_ticks(c.timeout);
        EXPECT_EQ(g_msg_result, c.expected);
        EXPECT_EQ(g_left, c.left);
        // This ends a task still waiting in a keyed receive. task_find then confirms no "receiver"
        // is left to disturb the next case.
        task_post(id, EV_ABORT);  // the one still waiting ends here
        run_ready();
        EXPECT_EQ(task_find("receiver"), -1);
    }
}

// The timeout arrives as the entry's first argument, and 0 means no time limit.
void receive_7_within(intptr_t timeout, intptr_t) {
    g_msg_result = task_queue_receive(7, timeout);
    g_left = queued_pairs(task_self());
    task_exit();
}

// Each non-matching post wakes the receiver, but it goes back to waiting against its original
// deadline. After 50 + 40 + 9 = 99 ticks it still waits; at 100 it returns -1 with all three pairs
// kept.
TEST_F(TaskMsg, OtherKeysDoNotExtendTheTimeOut) {
    g_msg_result = NOT_DONE;
    int id = task_create(receive_7_within, 512, 100, 0, "receiver");
    run_ready();
    run_ticks(50);
    task_queue_post(id, 5, 1);
    run_ticks(40);
    task_queue_post(id, 5, 2);
    run_ticks(9);
    task_queue_post(id, 5, 3);
    run_ready();
    EXPECT_EQ(g_msg_result, NOT_DONE);  // 99 ticks: still waiting
    run_ticks(1);
    EXPECT_EQ(g_msg_result, -1);
    EXPECT_EQ(g_left, (std::vector<Pair>{{5, 1}, {5, 2}, {5, 3}}));
}

// Key 7 arrives after 60 of 100 ticks and ends the wait with 42, while the key-5 pair stays
// queued.
TEST_F(TaskMsg, MatchAfterOtherKeysWithinTheTimeOut) {
    g_msg_result = NOT_DONE;
    int id = task_create(receive_7_within, 512, 100, 0, "receiver");
    run_ready();
    task_queue_post(id, 5, 1);
    run_ticks(60);
    task_queue_post(id, 7, 42);
    run_ready();
    EXPECT_EQ(g_msg_result, 42);
    EXPECT_EQ(g_left, (std::vector<Pair>{{5, 1}}));
}

// With no time limit, 1000 ticks pass without a result. An abort ends the wait with -1 and clears
// the abort bit from pending.
TEST_F(TaskMsg, AbortEndsAKeyedWait) {
    g_msg_result = NOT_DONE;
    int id = task_create(receive_7_within, 512, 0, 0, "receiver");
    run_ready();
    run_ticks(1000);
    EXPECT_EQ(g_msg_result, NOT_DONE);
    task_post(id, EV_ABORT);
    run_ready();
    EXPECT_EQ(g_msg_result, -1);
    EXPECT_EQ(task_tcb(id)->pending & EV_ABORT, 0u);
}

// The queue holds TASK_QUEUE_SLOTS pairs. The pair posted beyond that is dropped, yet the receiver
// is still made ready, finds no key 7 and waits again.
TEST_F(TaskMsg, FullQueueDropsThePairButWakesTheReceiver) {
    g_msg_result = NOT_DONE;
    int id = task_create(receive_7_within, 512, 0, 0, "receiver");
    run_ready();
    std::vector<Pair> want;
    for (int i = 0; i < TASK_QUEUE_SLOTS; ++i) {
        task_queue_post(id, 5, i);
        want.push_back({5, i});
    }
    run_ready();
    task_queue_post(id, 7, 99);  // the 17th: dropped
    EXPECT_EQ(task_tcb(id)->state, TASK_READY);
    run_ready();
    EXPECT_EQ(g_msg_result, NOT_DONE);
    EXPECT_EQ(queued_pairs(id), want);
}

// Outside any task, a receive returns -1 at once. Posts to id -1 or to an unused slot change
// nothing.
TEST_F(TaskMsg, ReceiveAndPostsOutsideATask) {
    EXPECT_EQ(task_queue_receive(0, 10), -1);
    task_queue_post(-1, 1, 1);  // no task: nothing happens
    task_post_value(-1, 1);
    task_queue_post(5, 1, 1);  // a free slot: nothing either
    EXPECT_EQ(task_tcb(5)->queue_count, 0);
}

// --- Value word ----------------------------------------------------------------

void value_task(intptr_t, intptr_t) {
    uint32_t got = task_wait(EV_KEYED, 0);
    // The result is read only when the wait returned exactly EV_KEYED; anything else records
    // NOT_DONE.
    g_msg_result = got == EV_KEYED ? task_tcb(task_self())->value : NOT_DONE;
    task_exit();
}

// Both values are posted before the task runs, so the task reads only the later one.
TEST_F(TaskMsg, LaterValueOverwritesAnUnreadOne) {
    g_msg_result = NOT_DONE;
    int id = task_create(value_task, 512, 0, 0, "valued");
    run_ready();
    task_post_value(id, 3);
    task_post_value(id, 4);
    run_ready();
    EXPECT_EQ(g_msg_result, 4);
}

// A service's on-demand task: a live task of the service's name is woken,
// whoever started it; once it has ended, a new one of the service's entry
// is started, and the task that took the old slot is left alone.
TEST_F(TaskMsg, AServiceTaskIsWokenByItsNameOrStartedAnew) {
    g_msg_result = NOT_DONE;
    static int starts;
    starts = 0;
    const TaskEntry service = [](intptr_t, intptr_t) {
        ++starts;
        task_exit();
    };
    // A task named "served" is started with a different entry before any start_or_wake call.
    int id = task_create(value_task, 512, 0, 0, "served");  // started elsewhere
    run_ready();
    int kept = id;
    // kept names a live task called "served", so that task is woken with value 0 and the service
    // entry does not run.
    task_start_or_wake(&kept, service, 512, 0, "served");
    EXPECT_EQ(kept, id);
    run_ready();
    EXPECT_EQ(g_msg_result, 0);  // woken with the value 0
    EXPECT_EQ(starts, 0);
    g_msg_result = NOT_DONE;
    // "other" reuses the slot of the ended task, so kept now names a task with a different name.
    const int other = task_create(value_task, 512, 0, 0, "other");
    ASSERT_EQ(other, id);  // the ended task's slot
    run_ready();
    // Because the name no longer matches, a new service task is started and its id replaces kept,
    // while "other" is not woken.
    task_start_or_wake(&kept, service, 512, 0, "served");
    EXPECT_NE(kept, other);
    run_ready();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(g_msg_result, NOT_DONE);  // "other" still waits
    // A task started anew finds the wake pending: an entry that waits for
    // it first does not sleep through the first request.
    task_post(other, 0xffffffffu);
    run_ready();
    int fresh = -1;
    g_msg_result = NOT_DONE;
    // fresh is -1, so a new value_task is started. It must find the wake already pending when it
    // first waits.
    task_start_or_wake(&fresh, value_task, 512, 0, "fresh");
    ASSERT_GE(fresh, 0);
    run_ready();
    EXPECT_EQ(g_msg_result, 0);
}

// --- Inbox -----------------------------------------------------------------------

std::vector<int32_t> g_lengths;

// Reads its inbox until told to stop.
void inbox_reader(intptr_t, intptr_t) {
    for (;;) {
        // EV_GO ends the loop; EV_INBOX triggers a drain.
        uint32_t got = task_wait(EV_INBOX | EV_GO, 0);
        if (got & EV_GO) break;
        BufDesc d;
        // Each wake drains every descriptor queued so far, not just one.
        while (task_inbox_get(&d)) {
            g_lengths.push_back(d.length);
            buf_release(&d);
        }
    }
    task_exit();  // what is still in the inbox is released by the kernel
}

// post_heap_buffer returns 1 when the inbox takes the buffer, 0 when it is refused (the sender
// then releases it), and -1 when the allocation fails.
int post_heap_buffer(int id, int32_t length) {
    BufDesc d;
    if (!buf_alloc(&d, 64)) return -1;
    d.length = length;
    if (task_inbox_post(id, &d)) return 1;
    buf_release(&d);  // refused: the sender keeps it
    return 0;
}

TEST_F(TaskMsg, InboxTakesSixteenDescriptorsInOrder) {
    g_lengths.clear();
    int id = task_create(inbox_reader, 512, 0, 0, "reader");
    run_ready();
    // A zero-length buffer is refused.
    EXPECT_EQ(post_heap_buffer(id, 0), 0);  // nothing to read
    int32_t total = 0;
    std::vector<int32_t> want;
    for (int i = 1; i <= TASK_INBOX_SLOTS; ++i) {
        EXPECT_EQ(post_heap_buffer(id, i), 1);
        total += i;
        want.push_back(i);
    }
    // The inbox is full at TASK_INBOX_SLOTS, so this post is refused.
    EXPECT_EQ(post_heap_buffer(id, 17), 0);  // the 17th
    EXPECT_EQ(task_tcb(id)->inbox_count, TASK_INBOX_SLOTS);
    // inbox_bytes is the sum of the queued lengths, here 1 + 2 + … + 16 = 136.
    EXPECT_EQ(task_tcb(id)->inbox_bytes, total);
    run_ready();
    EXPECT_EQ(g_lengths, want);
    EXPECT_EQ(task_tcb(id)->inbox_bytes, 0);

    // Two more are queued when the task ends: its exit releases them.
    EXPECT_EQ(post_heap_buffer(id, 10), 1);
    EXPECT_EQ(post_heap_buffer(id, 10), 1);
    task_post(id, EV_GO);
    run_ready();
    EXPECT_EQ(task_find("reader"), -1);
    EXPECT_EQ(g_lengths.size(), want.size());
    // After the task has exited, its id takes no more posts.
    EXPECT_EQ(post_heap_buffer(id, 10), 0);  // nobody there any more
}

TEST_F(TaskMsg, InboxGetOutsideATaskFindsNothing) {
    BufDesc d;
    EXPECT_EQ(task_inbox_get(&d), 0);
}

// --- TaskSem ---------------------------------------------------------------------

TaskSem g_sem;
// Results are indexed by task id, so each user's outcome survives after it exits.
struct SemResult {
    int got = -1;
    std::vector<Pair> queue_when_got;
};
SemResult g_sem_results[TASK_MAX];

// Takes the lock within timeout, notes it, holds it until told to go on, and
// gives it back.
void sem_user(intptr_t timeout, intptr_t hold) {
    int self = task_self();
    // task_sem_take returns nonzero when the lock was taken and 0 when the task gave up.
    int got = task_sem_take(&g_sem, timeout);
    g_sem_results[self].got = got;
    g_sem_results[self].queue_when_got = queued_pairs(self);
    g_msg_trace.push_back(std::string(task_name(self)) + (got ? " got" : " gave up"));
    if (got) {
        // With hold set, the lock is kept until the test posts EV_GO.
        if (hold) task_wait(EV_GO, 0);
        task_sem_release(&g_sem);
    }
    task_exit();
}

class Sem : public TaskMsg {
  protected:
    void SetUp() override {
        TaskMsg::SetUp();
        g_sem = TaskSem{};
        for (auto& r : g_sem_results) r = SemResult{};
    }
    // user runs each new task until it blocks or ends, so waiters line up in creation order.
    static int user(const char* name, Tick timeout, bool hold) {
        int id = task_create(sem_user, 512, timeout, hold ? 1 : 0, name);
        run_ready();
        return id;
    }
};

// count covers the holder plus every waiter, 4 here. w2 times out after 5 ticks, leaving 3. The
// release then passes the lock to w1 and w3, skipping w2.
TEST_F(Sem, WaitersGetTheLockInOrderAndOneThatTimedOutIsSkipped) {
    int holder = user("holder", 0, true);
    user("w1", 0, false);
    user("w2", 5, false);
    user("w3", 0, false);
    EXPECT_EQ(g_sem.count, 4);
    EXPECT_EQ(g_sem.waiting, 3);
    run_ticks(5);
    EXPECT_EQ(g_sem.count, 3);
    EXPECT_EQ(g_sem.waiting, 2);
    task_post(holder, EV_GO);
    run_ready();
    EXPECT_EQ(g_msg_trace,
              (std::vector<std::string>{"holder got", "w2 gave up", "w1 got", "w3 got"}));
    EXPECT_EQ(g_sem.count, 0);
    EXPECT_EQ(g_sem.waiting, 0);
}

// Outside a task the take does not wait: a held lock returns 0 at once despite the 100-tick
// timeout, while a free lock is taken.
TEST_F(Sem, KernelContextTakesOnlyAFreeLock) {
    int holder = user("holder", 0, true);
    EXPECT_EQ(task_sem_take(&g_sem, 100), 0);
    EXPECT_EQ(g_sem.count, 1);
    task_post(holder, EV_GO);
    run_ready();
    EXPECT_EQ(g_sem.count, 0);
    EXPECT_EQ(task_sem_take(&g_sem, 0), 1);
    EXPECT_EQ(g_sem.count, 1);
    task_sem_release(&g_sem);
    EXPECT_EQ(g_sem.count, 0);
}

TEST_F(Sem, ReleasingAFreeLockChangesNothing) {
    task_sem_release(&g_sem);
    EXPECT_EQ(g_sem.count, 0);
    user("later", 0, false);
    EXPECT_EQ(g_msg_trace, (std::vector<std::string>{"later got"}));
    EXPECT_EQ(g_sem.count, 0);
}

// The waiter's queue is filled with ordinary pairs and the extra one is dropped. The hand-over
// still reaches the waiter and leaves the queue unchanged, so it does not use a queue slot.
TEST_F(Sem, HandOverArrivesWhenTheWaitersQueueIsFull) {
    int holder = user("holder", 0, true);
    int waiter = user("waiter", 0, true);
    std::vector<Pair> mine;
    for (int i = 0; i < TASK_QUEUE_SLOTS; ++i) {
        task_queue_post(waiter, 9, i);  // each wakes the waiter, which looks and waits again
        mine.push_back({9, i});
        run_ready();
    }
    task_queue_post(waiter, 9, 99);  // ordinary pairs: the queue is full
    run_ready();
    EXPECT_EQ(queued_pairs(waiter), mine);
    task_post(holder, EV_GO);
    run_ready();
    EXPECT_EQ(g_sem_results[waiter].got, 1);
    EXPECT_EQ(g_sem_results[waiter].queue_when_got, mine);  // the hand-over took its own place
    EXPECT_EQ(g_sem.count, 1);
    task_post(waiter, EV_GO);
    run_ready();
    EXPECT_EQ(g_sem.count, 0);
}

TEST_F(Sem, HandOverInTheTurnOfTheTimeOutStillCounts) {
    int holder = user("holder", 0, true);
    int waiter = user("waiter", 5, true);
    // Moving g_now by 5 directly puts the holder's release and the waiter's time-out into the same
    // run_ready turn.
    task_post(holder, EV_GO);  // the holder runs first in the turn where the time-out fires
    g_now += 5;
    run_ready();
    EXPECT_EQ(g_msg_trace, (std::vector<std::string>{"holder got", "waiter got"}));
    EXPECT_EQ(g_sem.count, 1);
    task_post(waiter, EV_GO);
    run_ready();
    EXPECT_EQ(g_sem.count, 0);
}

// TASK_SEM_WAITERS waiters fill the ring. The ninth gives up at once without changing count, and
// the eight waiters then take the lock in creation order.
TEST_F(Sem, NinthWaiterIsRefusedAtOnce) {
    int holder = user("holder", 0, true);
    static const char* const names[] = {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"};
    for (const char* n : names) user(n, 0, false);
    EXPECT_EQ(g_sem.count, 1 + TASK_SEM_WAITERS);
    user("ninth", 0, false);
    EXPECT_EQ(g_msg_trace.back(), "ninth gave up");
    EXPECT_EQ(g_sem.count, 1 + TASK_SEM_WAITERS);
    task_post(holder, EV_GO);
    run_ready();
    std::vector<std::string> want = {"holder got", "ninth gave up"};
    for (const char* n : names) want.push_back(std::string(n) + " got");
    EXPECT_EQ(g_msg_trace, want);
    EXPECT_EQ(g_sem.count, 0);
}

TEST_F(Sem, AbortedWaiterLeavesTheRing) {
    int holder = user("holder", 0, true);
    int w1 = user("w1", 0, false);
    user("w2", 0, false);
    // The aborted waiter gives up and leaves the ring, so count drops to 2 and waiting to 1 before
    // the release.
    task_post(w1, EV_ABORT);
    run_ready();
    EXPECT_EQ(g_sem.count, 2);
    EXPECT_EQ(g_sem.waiting, 1);
    task_post(holder, EV_GO);
    run_ready();
    EXPECT_EQ(g_msg_trace, (std::vector<std::string>{"holder got", "w1 gave up", "w2 got"}));
    EXPECT_EQ(g_sem.count, 0);
}

}  // namespace
