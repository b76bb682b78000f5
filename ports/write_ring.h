// The queue of print buffers that a port writes to its device descriptor in
// order (the parallel, serial, Epson interface and kernel IEEE 1284.4
// ports): a fixed ring of buffers, the write step that moves them out as far
// as the device takes them now, and the wait for the ring to empty.  Each
// buffer goes back to where it came from (port_buf_release) once written or
// dropped.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"
#include "ports/peripheral_io.h"

constexpr int WRITE_RING_SLOTS = 8;

struct WriteRing {
    BufDesc slot[WRITE_RING_SLOTS];
    int put = 0, take = 0, count = 0;
    long pending_bytes = 0;  // bytes queued and not yet written
    // Queued data was dropped (an abort, a stop, a line gone) since the last
    // write open: the job that owned it did not reach the printer whole.
    bool dropped = false;
};

// Queues a buffer, which the ring then owns: 1, or 0 when the ring is full
// (the caller keeps its buffer).
int write_ring_put(WriteRing* r, const BufDesc* buf);
// Gives back every queued buffer of port position index; true when there
// was any.  Nobody is told: for a port that goes away.
bool write_ring_release_all(WriteRing* r, int index);
// write_ring_release_all; when there was any, the ring keeps `dropped` set
// until the next write open, and with tell the job's task and the port's
// owner learn that their data will not go out (abort), and every writer
// that waits for room is woken.
void write_ring_drop_all(WriteRing* r, int index, int owner, bool tell);
// write_ring_drop_all with tell; with `always` the job's task and the port's
// owner get the abort event even when nothing was queued (the printer is
// gone, so the job ends).
void write_ring_abort(WriteRing* r, int index, int owner, bool always);
// A port's open as it answered (mode): a job's write open (writing, not
// without the lock) starts with no drop on record.
void write_ring_job_opened(WriteRing* r, int mode);
// A port's close of mode: false when it ends a job's write whose data was
// dropped before it went out (the job is not whole).
bool write_ring_job_whole(const WriteRing* r, int mode);
// Writes from the head of the ring to fd until the device takes nothing
// more now.  Each buffer written whole goes back, and the port's job task
// and its owner are told (written and write space).  1: the ring is empty;
// 0: the device takes nothing now (no byte, EAGAIN, EBUSY or EINTR); -1: a
// write failed, errno says why (the ring keeps the rest).
int write_ring_write_out(WriteRing* r, int index, int owner, int fd);
// Waits (task only) until the ring is empty, timeout ticks at the most
// (0: no bound).  false when the abort event ended the wait.
bool write_ring_wait_empty(const WriteRing* r, Tick timeout);
// A port's drain: waits (task only) for the ring to empty, timeout ticks at
// the most (0: no bound).  1 when the ring is empty; 0 on a time-out, and 0
// when the abort event ended the wait: then what is still queued is dropped
// (write_ring_abort), and the job's task, whose event the wait took, is
// told again.  Outside a task nothing waits.
int write_ring_drain(WriteRing* r, int index, int owner, Tick timeout);
// Posts events to the task of the position's job and to the port's owner
// (once when they are the same task).
void port_tell_job_and_owner(int index, int owner, uint32_t events);
