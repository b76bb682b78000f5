// Pool buffers as the print paths queue them on a port, and a job's last
// steps on a port with a write ring, run in a task of its own: open for
// writing, queue one pool buffer, drain the ring, then close.  The test
// moves the port on (writes, faults, aborts) while the task waits and reads
// what each step answered.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/task.h"
#include "ports/peripheral_io.h"
#include "ports/write_ring.h"

// A buffer of the pool (size bytes) that holds text.
inline BufDesc pool_buffer(const std::string& text, int size = 1024) {
    BufDesc b;
    EXPECT_EQ(buf_alloc(&b, size), 1);
    b.origin |= BUF_POOL;
    memcpy(b.data, text.data(), text.size());
    b.length = static_cast<int32_t>(text.size());
    return b;
}

struct PortDrainJob {
    PeripheralIO* port = nullptr;
    WriteRing* ring = nullptr;
    Tick timeout = 0;        // of the drain
    std::string text = "x";  // the queued bytes
    int pool_size = 1024;    // the size of the pool's buffers
    int opened = -1, queued = -1, drained = -1, closed = -2;
    uint32_t told = 0;  // the abort event, found again after the drain
    bool done = false;

    static void run(intptr_t arg, intptr_t) {
        auto* j = reinterpret_cast<PortDrainJob*>(arg);
        j->opened = j->port->open(PORT_MODE_WRITE, 0);
        BufDesc b;
        if (buf_alloc(&b, j->pool_size)) {
            b.origin |= BUF_POOL;
            memcpy(b.data, j->text.data(), j->text.size());
            b.length = static_cast<int32_t>(j->text.size());
            j->queued = j->port->enqueue(&b);
            if (!j->queued) buf_release(&b);
        }
        j->drained = write_ring_drain(j->ring, j->port->index, j->port->owner, j->timeout);
        j->told = task_events_take(EV_ABORT);
        j->closed = j->port->close(j->opened);
        j->done = true;
    }
    int start() { return task_create(run, 8192, reinterpret_cast<intptr_t>(this), 0, "job"); }
};
