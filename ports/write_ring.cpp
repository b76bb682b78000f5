// The write ring of the descriptor ports.
#include "ports/write_ring.h"

#include <cerrno>

#include "board/board.h"
#include "core/task.h"
#include "ports/port_manager.h"

// A full ring refuses the buffer and leaves it with the caller. Only positive lengths are added to
// pending_bytes, so a zero-length buffer still takes a slot but adds nothing. write_ring_write_out
// later gives such a buffer back without writing it. The put index wraps, so slot 7 is followed by
// slot 0.
int write_ring_put(WriteRing* r, const BufDesc* buf) {
    if (r->count >= WRITE_RING_SLOTS) return 0;
    r->slot[r->put] = *buf;
    r->put = (r->put + 1) % WRITE_RING_SLOTS;
    ++r->count;
    r->pending_bytes += buf->length > 0 ? buf->length : 0;
    return 1;
}

// Buffers are given back oldest first, starting at take. Each slot is cleared after its release so
// that no stale descriptor stays in the array. Once the ring is empty, put and take go back to 0.
bool write_ring_release_all(WriteRing* r, int index) {
    bool had = r->count > 0;
    while (r->count > 0) {
        port_buf_release(index, &r->slot[r->take]);
        r->slot[r->take] = BufDesc();
        r->take = (r->take + 1) % WRITE_RING_SLOTS;
        --r->count;
    }
    r->put = r->take = 0;
    r->pending_bytes = 0;
    return had;
}

// `dropped` is set only when buffers were actually given back. An empty ring changes nothing and
// tells nobody.
void write_ring_drop_all(WriteRing* r, int index, int owner, bool tell) {
    if (!write_ring_release_all(r, index)) return;
    r->dropped = true;
    if (!tell) return;
    port_tell_job_and_owner(index, owner, EV_ABORT);
    task_broadcast(EV_WRITE_SPACE);
}

// `had` is read before the drop because the drop empties the ring. When data was queued,
// write_ring_drop_all has already posted the abort, so the abort here covers only an empty ring
// with `always` set, and the event is never posted twice.
void write_ring_abort(WriteRing* r, int index, int owner, bool always) {
    bool had = r->count > 0;
    write_ring_drop_all(r, index, owner, true);
    if (!had && always) port_tell_job_and_owner(index, owner, EV_ABORT);
}

namespace {

// A mode of zero or below never counts as a job's write. Neither does a mode that carries
// PORT_MODE_NOLOCK.
bool is_job_write_mode(int mode) {
    return mode > 0 && (mode & PORT_MODE_WRITE) && !(mode & PORT_MODE_NOLOCK);
}

}  // namespace

void write_ring_job_opened(WriteRing* r, int mode) {
    if (is_job_write_mode(mode)) r->dropped = false;
}

bool write_ring_job_whole(const WriteRing* r, int mode) {
    return !(is_job_write_mode(mode) && r->dropped);
}

// A partial write advances the head buffer and returns 0, and the next call goes on from there.
// For example, a 100-byte buffer that the device takes 60 bytes of is left with 40 bytes, and
// pending_bytes drops by 60. A return above the requested length is clamped so that length never
// goes negative. Zero-length buffers skip the write and are released at once.
int write_ring_write_out(WriteRing* r, int index, int owner, int fd) {
    while (r->count > 0) {
        BufDesc* b = &r->slot[r->take];
        if (b->length > 0) {
            ssize_t n = dev_write(fd, b->data, static_cast<size_t>(b->length));
            if (n == 0) return 0;
            if (n < 0) return errno == EAGAIN || errno == EBUSY || errno == EINTR ? 0 : -1;
            if (n > b->length) n = b->length;
            b->data += n;
            b->length -= static_cast<int32_t>(n);
            r->pending_bytes -= n;
            if (b->length > 0) return 0;
        }
        // Finished: the buffer goes back to where it came from.
        port_buf_release(index, b);
        *b = BufDesc();
        r->take = (r->take + 1) % WRITE_RING_SLOTS;
        --r->count;
        port_tell_job_and_owner(index, owner, EV_BUF_WRITTEN | EV_WRITE_SPACE);
    }
    return 1;
}

// With timeout 0 the task waits in 50-tick slices and checks the count after each wake, with no
// end. With a bound, a time-out also returns true, so the caller must check the count itself.
bool write_ring_wait_empty(const WriteRing* r, Tick timeout) {
    Tick end = ticks_now() + timeout;
    while (r->count > 0) {
        Tick left = timeout ? end - ticks_now() : 50;
        if (timeout && left <= 0) return true;
        if (task_wait(EV_ABORT | EV_WRITE_SPACE, left) & EV_ABORT) return false;
    }
    return true;
}

// Outside a task (task_self() below 0) nothing waits, and the result is just whether the ring is
// already empty. A time-out falls through to the count check and gives 0 without dropping
// anything.
int write_ring_drain(WriteRing* r, int index, int owner, Tick timeout) {
    if (r->count > 0 && task_self() >= 0 && !write_ring_wait_empty(r, timeout)) {
        write_ring_abort(r, index, owner, true);
        return 0;
    }
    return r->count == 0 ? 1 : 0;
}

// A negative job owner means the position has no job, so only the owner is told.
void port_tell_job_and_owner(int index, int owner, uint32_t events) {
    int job = port_job_owner(index);
    if (job >= 0) task_post(job, events);
    if (owner >= 0 && owner != job) task_post(owner, events);
}
