// The poll manager and the service table.
#pragma once

#include <cstdint>

#include "core/task.h"

// One listening service.
struct ServiceEntry {
    uint16_t port = 0;
    int32_t family = 0;
    int32_t type = 0;
    int32_t max_connections = 8;  // 1 for a raw print port
    TaskEntry entry = nullptr;
    intptr_t argument = 0;
    int32_t stack = 0;
    const char* task_name = nullptr;
    int32_t active = 0;  // tasks currently serving a connection of this service
    int32_t backlog = 8;
};
