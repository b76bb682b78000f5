// Task messages: the inbox of buffer descriptors (event 0x2), the keyed queue
// of {key, value} pairs and the value word (event 0x800000), and the `TaskSem`
// lock built on the keyed queue.
//
// The keyed queue is a ring of 17 places.  Ordinary pairs may fill 16 of
// them; the 17th is kept for the lock hand-over {2, 0}.  A task waits in at
// most one lock at a time and takes its hand-over before it leaves
// task_sem_acquire, so one kept place is always enough.
#include <cstdio>
#include <cstring>

#include "core/task.h"
#include "core/task_sem.h"

static_assert(sizeof(KeyedPair::key) == 4 && sizeof(KeyedPair::value) == 4,
              "keys and values of the keyed queue are 32-bit numbers, never pointers");

namespace {

constexpr int QUEUE_RING = TASK_QUEUE_SLOTS + 1;
constexpr int SEM_RING = TASK_SEM_WAITERS + 1;

Task* live_task(int id) {
    Task* t = task_tcb(id);
    return (t && t->state != TASK_FREE) ? t : nullptr;
}

// Removes element index (counted from take) from a ring of size places; the
// elements after it move up one place each, so the rest keep their order.
template <typename T>
void ring_remove(T* ring, int size, int32_t take, int32_t* put, int32_t* count, int index) {
    for (int j = index; j + 1 < *count; ++j) {
        int to = (take + j) % size;
        ring[to] = ring[(to + 1) % size];
    }
    *put = (*put + size - 1) % size;
    --*count;
}

// Appends {key, value} when fewer than limit pairs are queued.
bool queue_append(Task* t, int32_t key, int32_t value, int limit) {
    if (t->queue_count >= limit) return false;
    t->queue[t->queue_put] = KeyedPair{key, value};
    t->queue_put = (t->queue_put + 1) % QUEUE_RING;
    ++t->queue_count;
    return true;
}

// Takes the oldest pair with this key (any pair for key 0) out of the queue.
bool queue_take(Task* t, int32_t key, int32_t* value) {
    for (int i = 0; i < t->queue_count; ++i) {
        const KeyedPair& p = t->queue[(t->queue_take + i) % QUEUE_RING];
        if (key != 0 && p.key != key) continue;
        *value = p.value;
        ring_remove(t->queue, QUEUE_RING, t->queue_take, &t->queue_put, &t->queue_count, i);
        return true;
    }
    return false;
}

// Takes id out of the lock's waiting ring; false when it is not there.
bool sem_ring_remove(TaskSem* sem, int id) {
    for (int i = 0; i < sem->waiting; ++i) {
        if (sem->ids[(sem->take + i) % SEM_RING] != id) continue;
        ring_remove(sem->ids, SEM_RING, sem->take, &sem->put, &sem->waiting, i);
        return true;
    }
    return false;
}

}  // namespace

// --- Inbox --------------------------------------------------------------------

int task_inbox_post(int id, const BufDesc* d) {
    Task* t = live_task(id);
    if (!t || !d || d->length <= 0 || t->inbox_count >= TASK_INBOX_SLOTS) return 0;
    t->inbox[t->inbox_put] = *d;
    t->inbox_put = (t->inbox_put + 1) % TASK_INBOX_SLOTS;
    ++t->inbox_count;
    t->inbox_bytes += d->length;
    task_post(id, EV_INBOX);
    return 1;
}

int task_inbox_get(BufDesc* out) {
    Task* t = task_tcb(task_self());
    if (!t || t->inbox_count == 0) return 0;
    *out = t->inbox[t->inbox_take];
    t->inbox[t->inbox_take] = BufDesc{};
    t->inbox_take = (t->inbox_take + 1) % TASK_INBOX_SLOTS;
    --t->inbox_count;
    t->inbox_bytes -= out->length;
    return 1;
}

// --- Value word and keyed queue -------------------------------------------------

void task_post_value(int id, int32_t value) {
    Task* t = live_task(id);
    if (!t) return;
    t->value = value;
    task_post(id, EV_KEYED);
}

void task_start_or_wake(int* id, TaskEntry entry, int stack_size, intptr_t arg1, const char* name) {
    // By name, not entry: a service may be served by a task that another
    // part of the system started (the SNMP agent's trap subscriber).
    Task* t = live_task(*id);
    if (t && t->name && strcmp(t->name, name) == 0) {
        task_post_value(*id, 0);
        return;
    }
    // The new task gets the wake as well, so an entry that waits for it
    // before it takes what is queued does not miss the first request.
    *id = task_create(entry, stack_size, arg1, 0, name);
    if (*id >= 0) task_post_value(*id, 0);
}

void task_queue_post(int id, int32_t key, int32_t value) {
    Task* t = live_task(id);
    if (!t) return;
    queue_append(t, key, value, TASK_QUEUE_SLOTS);  // a full queue drops the pair
    task_post(id, EV_KEYED);                        // the receiver looks again all the same
}

int32_t task_queue_receive(int32_t key, Tick timeout) {
    Task* t = task_tcb(task_self());
    if (!t) return -1;
    // One deadline for the whole call: pairs for other keys wake the task but
    // do not give it more time.
    const Tick deadline = ticks_now() + timeout;
    for (;;) {
        int32_t value;
        if (queue_take(t, key, &value)) return value;
        Tick left = 0;
        if (timeout != 0) {
            left = deadline - ticks_now();
            if (left <= 0) return -1;
        }
        uint32_t got = task_wait(EV_KEYED | EV_ABORT, left);
        if ((got & EV_KEYED) && queue_take(t, key, &value)) return value;
        if (got & (EV_ABORT | EV_TIMEOUT)) return -1;
    }
}

// --- TaskSem --------------------------------------------------------------------

void task_sem_hand_over(int id) {
    Task* t = live_task(id);
    if (!t) return;
    if (!queue_append(t, TASK_SEM_HANDOVER_KEY, 0, QUEUE_RING)) {
        // Cannot happen while every lock keeps to one hand-over per waiting task.
        fprintf(stderr, "task_sem_hand_over: keyed queue of task %s is full\n", task_name(id));
    }
    task_post(id, EV_KEYED);
}

int task_sem_take(TaskSem* sem, int64_t timeout) {
    if (++sem->count == 1) return 1;
    return task_sem_acquire(sem, timeout);
}

int task_sem_acquire(TaskSem* sem, int64_t timeout) {
    int self = task_self();
    if (self < 0 || sem->waiting >= TASK_SEM_WAITERS) {
        --sem->count;
        return 0;
    }
    sem->ids[sem->put] = self;
    sem->put = (sem->put + 1) % SEM_RING;
    ++sem->waiting;
    if (task_queue_receive(TASK_SEM_HANDOVER_KEY, timeout) != -1) return 1;
    if (!sem_ring_remove(sem, self)) {
        // The holder took this task off the ring: the lock is ours, and its
        // hand-over is still queued.  Take it and keep the lock.
        int32_t unused;
        queue_take(task_tcb(self), TASK_SEM_HANDOVER_KEY, &unused);
        return 1;
    }
    --sem->count;
    return 0;
}

void task_sem_release(TaskSem* sem) {
    if (sem->count <= 0) {
        fprintf(stderr, "task_sem_release: lock %p is not held (%s)\n", static_cast<void*>(sem),
                task_name(task_self()));
        return;
    }
    --sem->count;
    while (sem->count > 0 && sem->waiting > 0) {
        int id = sem->ids[sem->take];
        sem->take = (sem->take + 1) % SEM_RING;
        --sem->waiting;
        if (live_task(id)) {
            task_sem_hand_over(id);
            return;
        }
        --sem->count;  // a waiter that no longer exists gives up its share
    }
}
