// `TaskSem`: a first-come first-served lock between tasks, built on the keyed
// queue.  Embedded in the record it protects; starts all zero.
#pragma once

#include <cstdint>

constexpr int TASK_SEM_WAITERS = 8;

struct TaskSem {
    int32_t count = 0;    // 1 for the holder plus 1 per waiting task; 0 when free
    int32_t put = 0;
    int32_t take = 0;
    int32_t waiting = 0;  // 0..8
    int32_t ids[TASK_SEM_WAITERS + 1] = {};
};

// Task only (in the kernel context they fail at once with 0).
int task_sem_take(TaskSem* sem, int64_t timeout);     // 1 when the task holds it
int task_sem_acquire(TaskSem* sem, int64_t timeout);  // with the count already raised
// Callable from a task; hands the lock to the oldest waiter.
void task_sem_release(TaskSem* sem);
