// The stop sequence of task "shutdown", which request_shutdown (core/shutdown.h)
// creates: the program's assembly knows what to close, stop and save, and in
// which order.
#pragma once

#include <cstdint>

// Task "shutdown": entry(reason, 0); it never returns.
void shutdown_task(intptr_t reason, intptr_t unused);
