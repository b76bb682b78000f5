// The print data pumps.
#include "services/print_pump.h"

#include <cstdio>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

namespace {

Tick read_timeout() {
    return static_cast<Tick>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
}

int relay_on(int port) {
    return (port_job_flags(port) & JOB_RELAY) ? 1 : 0;
}

// One pass over the received chunks: each goes to the client when relaying,
// then is consumed.  Returns 0 when a client write failed, 1 when the port
// has nothing left.
int back_channel(ConnStream* s, int port) {
    BufDesc chunk;
    while (port_rx_get(port, &chunk)) {
        int ok = 1;
        if (relay_on(port) && chunk.length > 0)
            ok = stream_write(s, chunk.data, chunk.length) == chunk.length;
        port_rx_done(port, &chunk);
        if (!ok) return 0;
    }
    return 1;
}

// The abort event reached a pump: posted by the port when its printer went
// away (the job is canceled) or failed (aborted); a cancel has already ended
// the job, and a final state stays.
void end_on_abort_event(PrintJob* job, int port) {
    if (port_can_write(port) < 0)
        job_cancel(job);
    else
        job_abort(job);
}

// The back-channel hold ring of the counted pump: received chunks stay taken
// until the next pass, so the port's receive space is given back only after
// the client write was queued.
constexpr int HOLD_SLOTS = 8;
struct HoldRing {
    BufDesc held[HOLD_SLOTS];
    int read = 0;
    int write = 0;
    int count = 0;
};

void hold_release(HoldRing* h, int port) {
    while (h->count > 0) {
        port_rx_done(port, &h->held[h->read]);
        h->read = (h->read + 1) % HOLD_SLOTS;
        --h->count;
    }
}

// One pass of the counted pump: the chunks held since the last pass are
// consumed, then new ones are sent (when relaying) and held.  Returns 1 when
// the port has nothing left.  A failed client write drops the chunk.
int back_channel_held(ConnStream* s, int port, HoldRing* h) {
    hold_release(h, port);
    BufDesc chunk;
    while (h->count < HOLD_SLOTS) {
        if (!port_rx_get(port, &chunk)) return 1;
        if (relay_on(port) && chunk.length > 0) stream_write(s, chunk.data, chunk.length);
        h->held[h->write] = chunk;
        h->write = (h->write + 1) % HOLD_SLOTS;
        ++h->count;
    }
    return 0;
}

// The loop shared by both stream pumps.  remaining < 0: to the stream's end.
void pump_stream(ConnStream* s, PrintJob* job, int64_t remaining, int* after, bool limited) {
    int port = pump_port(job);
    s->watched = EV_ABORT | PUMP_EV_DATA;
    s->timeout = read_timeout();
    bool cut_short = false;
    if (after) *after = -1;
    bool first = limited;
    HoldRing hold;
    while (job->state <= JOB_CANCELED && remaining != 0) {
        int room = port_can_write(port);
        if (room < 0) {  // the printer went away
            job_cancel(job);
            break;
        }
        if (room == 0) {
            // A canceled job ends here as well: its abort event is seen only
            // by a read, and a port that takes nothing never lets one come.
            if (job->state == JOB_CANCELED) break;
            int pw = port | PUMP_WAIT_PORT, nw = port | PUMP_WAIT_PORT;
            if (pump_wait(&pw, &nw, JOB_STALL_TICKS) == 0) {
                if (!limited && (job->state == JOB_ABORTED || job->state == JOB_COMPLETED)) break;
                job_stall(job);
            }
        } else {
            BufDesc chunk;
            int got = first ? stream_peek(s, &chunk, 1) : stream_take(s, &chunk, 1);
            first = false;
            if (got) {
                if (remaining > 0) {
                    if (chunk.length > remaining) {
                        if (after) *after = chunk.data[remaining];
                        chunk.length = static_cast<int32_t>(remaining);
                    }
                    remaining -= chunk.length;
                }
                s->buffer.length = 0;
                if (!job_write(job, &chunk)) break;
                continue;
            }
            if (s->last_events & EV_ABORT) {
                end_on_abort_event(job, port);
                break;
            }
            if (s->last_events & PUMP_EV_DATA) {
                cut_short = true;
            } else if (s->end) {
                break;
            }
        }
        if (limited) {
            if (back_channel_held(s, port, &hold)) {
                s->timeout = read_timeout();
                cut_short = false;
            }
            if (cut_short && relay_on(port)) {
                task_post(task_self(), PUMP_EV_DATA);
                task_wait(0, 1);
            }
            continue;
        }
        if (!back_channel(s, port)) {
            if (cut_short) {
                task_post(task_self(), PUMP_EV_DATA);
                task_wait(0, 1);
            }
            continue;
        }
        s->timeout = read_timeout();
        cut_short = false;
    }
    // A job cut short by a broken connection (a reset, not a close) did not
    // get all its data: it must not show as completed.
    if (s->end && s->end_result == IO_ERROR) job_abort(job);
    hold_release(&hold, port);
    back_channel(s, port);
}

}  // namespace

int pump_port(const PrintJob* job) {
    return job->direct ? job->lp : g_job_lp_ops->port_of(job->lp);
}

int pump_wait(int* port_word, int* net_word, Tick timeout) {
    uint32_t mask = 0;
    if (*port_word >= 0) mask |= PUMP_EV_DATA;
    if (*net_word >= 0) mask |= PUMP_EV_SPACE;
    uint32_t ev = task_events_take(mask);
    if (ev == 0 && timeout > 0) ev = task_wait(mask, timeout) & mask;
    int ready = 0;
    if (*port_word >= 0 && (ev & PUMP_EV_DATA)) {
        *port_word |= PUMP_READY;
        ++ready;
    }
    if (*net_word >= 0 && (ev & PUMP_EV_SPACE)) {
        *net_word |= PUMP_READY;
        ++ready;
    }
    return ready;
}

int pump_to_job(ConnStream* s, PrintJob* job) {
    pump_stream(s, job, -1, nullptr, false);
    return 1;
}

int pump_to_job_limited(ConnStream* s, PrintJob* job, int64_t count, int* after) {
    pump_stream(s, job, count, after, true);
    return 1;
}

int pump_direct(Connection* client, Connection* device, PrintJob* job, int relay) {
    int port = pump_port(job);
    connmgr_unlink(&g_connmgr, device);
    device->task = task_self();
    device->cb_function = conn_wake_owner;
    device->cb_data = device;
    connmgr_link(&g_connmgr, device);
    if (relay)
        set_readfds(&g_connmgr, device->sockfd);
    else
        clr_readfds(&g_connmgr, device->sockfd);
    clr_writefds(&g_connmgr, device->sockfd);
    // The idle time-out counts from here: the connection may have waited
    // long for its port before any byte could move.
    client->last_activity = ticks_now();
    for (;;) {
        // Socket to device through a read and write loop (conn_sendfile): the
        // kernel's sendfile cannot take a socket as its source.
        uint32_t watch = EV_ABORT | PUMP_EV_DATA;
        int n = conn_sendfile(client, device->sockfd, read_timeout(), &watch);
        if (n < 0) {
            if (n == IO_ERROR) job_add_bytes(job, 0, 0);
            break;
        }
        if (n > 0) job_add_bytes(job, n, 1);
        if (watch & EV_ABORT) {
            end_on_abort_event(job, port);
            break;
        }
        if (relay) {
            // A data event that ended the transfer call was taken by its
            // wait: it counts as pending here, or its chunk would wait for
            // the printer's next answer.
            bool data = (watch & PUMP_EV_DATA) != 0;
            if (!data) task_yield();
            bool stop = false;
            while (data || task_events_take(PUMP_EV_DATA)) {
                data = false;
                BufDesc chunk;
                if (!port_rx_get(port, &chunk)) break;
                int w = conn_write(client, chunk.data, chunk.length, 0, read_timeout());
                port_rx_done(port, &chunk);
                if (w < 0) {
                    stop = true;
                    break;
                }
                client->last_activity = ticks_now();
            }
            if (stop) break;
        }
        if (port_can_write(port) < 0) break;  // the print channel closed
    }
    // Unwatched again: a descriptor left in the read set with no connection
    // behind it would end every select of the main loop at once.
    clr_readfds(&g_connmgr, device->sockfd);
    connmgr_unlink(&g_connmgr, device);
    return 0;
}
