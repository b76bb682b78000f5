// `TaskSem`: a first-come first-served lock between tasks, built on the keyed
// queue.  Embedded in the record it protects; starts all zero.  The holder
// hands the lock to the oldest waiter with the keyed message {2, 0}, which has
// a place of its own in every keyed queue, so a full queue never loses it.
#pragma once

#include <cstdint>

constexpr int TASK_SEM_WAITERS = 8;
constexpr int32_t TASK_SEM_HANDOVER_KEY = 2;  // the key of the hand-over message

struct TaskSem {
    int32_t count = 0;  // 1 for the holder plus 1 per waiting task; 0 when free
    int32_t put = 0;
    int32_t take = 0;
    int32_t waiting = 0;  // 0..8
    int32_t ids[TASK_SEM_WAITERS + 1] = {};
};

// --- Callable from anywhere (they never wait) -------------------------------
// Takes a free lock (1).  On a held lock a task waits in task_sem_acquire; in
// the kernel context the result is 0 at once, with the count unchanged.
int task_sem_take(TaskSem* sem, int64_t timeout);
// Gives the lock up; when tasks wait, the oldest one becomes the holder.
// Releasing a lock that nobody holds is reported and changes nothing.
void task_sem_release(TaskSem* sem);
// Posts the hand-over {2, 0} to task id into the place kept for it in the
// keyed queue, and wakes the task.  For locks of other modules that hand over
// the same way; a task has at most one hand-over on its way at a time.
void task_sem_hand_over(int id);

// --- Task only (in the kernel context: 0 at once, the count lowered again) --
// Waits up to timeout ticks (0: no limit) with the count already raised by
// the caller; 1 when the task now holds the lock, 0 on time-out, on the abort
// bit 0x2000000, or when 8 tasks already wait.
int task_sem_acquire(TaskSem* sem, int64_t timeout);
