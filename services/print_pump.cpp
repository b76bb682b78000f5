// The print data pumps.
#include "services/print_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "ports/kernel_dot4_port.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

namespace {

Tick pump_read_timeout() {
    return static_cast<Tick>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
}

int relay_on(int port) {
    return (port_job_flags(port) & JOB_RELAY) ? 1 : 0;
}

// The back channel of a job goes to that job's client or nowhere.  Answers
// go out without waiting, so that a client that does not read never holds
// the print data: each chunk goes as far as the client takes it now, and a
// chunk it has not taken whole stays with the port (whose receive ring then
// holds the printer back) and is tried again.  A chunk the client takes
// nothing of for ANSWER_WRITE_TICKS ends the relaying for the job: its
// answers are read and dropped from then on.
constexpr Tick ANSWER_WRITE_TICKS = STREAM_WRITE_IDLE_TICKS;
// After the data, the printer's answers to what it took last still reach the
// client (which may have half-closed and still read) until TAIL_RELAY_TICKS
// after the printer took the job's last write; then what it sends is
// dropped.  The tail ends once the printer has been quiet for TAIL_QUIET_US
// since it took that write and since its last answer, or after
// TAIL_DISCARD_TICKS in all: the next job's client gets none of it.  The
// quiet is measured and waited for in microseconds: whole ticks would hold
// every job's end for 10 to 20 ms.
//
// A job that asked the printer PJL questions is owed one answer block for
// each: while answers are owed, they still go to the job's client after
// TAIL_RELAY_TICKS, and the tail waits up to TAIL_ANSWER_QUIET_US of quiet
// instead of TAIL_QUIET_US, so that a printer (or a busy machine) pausing
// between answers does not hand the rest to the next job's client.  A
// printer that never answers a question costs that wait once, at the end.
//
// In the tail the job waits for its client only while the client takes
// answers: one that has taken nothing for TAIL_CLIENT_STALL_US (it never
// reads, and its socket stays full) gets no more of them, and the rest of
// the printer's answers are read and dropped at the printer's pace.  The
// whole data may have gone already, so waiting on such a client would hold
// the job (and the printer) to TAIL_DISCARD_TICKS for nothing.
constexpr Tick TAIL_RELAY_TICKS = 200;
constexpr int64_t TAIL_QUIET_US = 10000;
constexpr int64_t TAIL_ANSWER_QUIET_US = 2000000;
constexpr int64_t TAIL_CLIENT_STALL_US = 2000000;
constexpr Tick TAIL_DISCARD_TICKS = 3000;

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

// The state of one job's back channel.
struct Relay {
    PrintJob* job = nullptr;
    int port = -1;
    HoldRing* hold = nullptr;  // the counted pump's ring, or none
    bool dropping = false;     // the client took nothing for the bound: answers are dropped
    bool reset = false;        // a write saw the connection reset or fail
    BufDesc chunk{};           // taken and not yet sent whole
    int32_t sent = 0;          // bytes of it the client took
    int64_t taken = 0;         // answer bytes the client took in all
    Tick blocked_since = -1;
    PjlQuestions asked;     // in the job's data
    PjlQuestions answered;  // in the back channel

    bool owed() const { return answered.count < asked.count; }
    bool relaying() const { return relay_on(port) && !dropping && !reset; }
    bool blocked() const { return chunk.data && relaying(); }
};

// Passes the received chunks on: to the client while relaying, else only
// consumed.  Returns true when it took any; it stops at a chunk the client
// does not take whole now.
bool relay_answers(ConnStream* s, Relay* r) {
    bool took = false;
    if (r->hold) hold_release(r->hold, r->port);
    for (;;) {
        if (!r->chunk.data) {
            if (r->hold && r->hold->count == HOLD_SLOTS) return took;
            if (!port_rx_get(r->port, &r->chunk)) return took;
            r->answered.feed(r->chunk.data, r->chunk.length);
            r->sent = 0;
            took = true;
        }
        if (r->relaying() && r->sent < r->chunk.length) {
            int n = stream_write_some(s, r->chunk.data + r->sent, r->chunk.length - r->sent);
            if (n < 0) {
                r->reset = true;  // the connection failed: nothing more goes to it
            } else {
                r->sent += n;
                r->taken += n;
                if (r->sent < r->chunk.length) {
                    Tick now = ticks_now();
                    if (n > 0 || r->blocked_since < 0) r->blocked_since = now;
                    if (now - r->blocked_since < ANSWER_WRITE_TICKS) return took;
                    printf(
                        "job %d: the client took no printer answers for %lld ticks: "
                        "they are dropped\n",
                        r->job->id, static_cast<long long>(ANSWER_WRITE_TICKS));
                    r->dropping = true;
                }
            }
        }
        r->blocked_since = -1;
        if (r->hold) {
            r->hold->held[r->hold->write] = r->chunk;
            r->hold->write = (r->hold->write + 1) % HOLD_SLOTS;
            ++r->hold->count;
        } else {
            port_rx_done(r->port, &r->chunk);
        }
        r->chunk = BufDesc{};
    }
}

// The end of a job's back channel: see TAIL_RELAY_TICKS.
void relay_tail(ConnStream* s, Relay* r) {
    const Tick start = ticks_now();
    Tick written = -1;
    int64_t heard_us = monotonic_us();
    int64_t client_us = heard_us;  // the client last took answers (or the tail began)
    for (;;) {
        Tick now = ticks_now();
        int64_t now_us = monotonic_us();
        bool writing = port_writes_pending(r->port);
        if (!writing && written < 0) {
            written = now;
            heard_us = now_us;
        }
        if (written >= 0 && now - written >= TAIL_RELAY_TICKS && !r->owed()) r->dropping = true;
        const int64_t taken = r->taken;
        bool took = relay_answers(s, r);
        if (!r->blocked() || r->taken != taken) {
            client_us = now_us;
        } else if (now_us - client_us >= TAIL_CLIENT_STALL_US) {
            printf("job %d: the client took no printer answers for %lld ms: the rest are dropped\n",
                   r->job->id, static_cast<long long>(TAIL_CLIENT_STALL_US / 1000));
            r->dropping = true;
            took = relay_answers(s, r) || took;
        }
        if (took || r->blocked()) heard_us = now_us;
        if (now - start >= TAIL_DISCARD_TICKS || port_can_write(r->port) < 0) break;
        const int64_t quiet_us = r->owed() ? TAIL_ANSWER_QUIET_US : TAIL_QUIET_US;
        if (!writing && now_us - heard_us >= quiet_us) break;
        int64_t wait_us = writing ? TAIL_QUIET_US : quiet_us - (now_us - heard_us);
        if (r->blocked()) wait_us = std::min(wait_us, TAIL_CLIENT_STALL_US - (now_us - client_us));
        task_wait_us(PUMP_EV_DATA | EV_WRITE_SPACE, wait_us);
    }
    if (r->owed())
        printf("job %d: the printer left %lld of its %lld PJL answers unsent\n", r->job->id,
               static_cast<long long>(r->asked.count - r->answered.count),
               static_cast<long long>(r->asked.count));
    if (r->chunk.data) port_rx_done(r->port, &r->chunk);
    r->chunk = BufDesc{};
    if (r->hold) hold_release(r->hold, r->port);
}

// The abort event reached a pump, or the port is gone: its printer went away
// (the job is canceled) or failed (aborted; portd may have taken the failed
// port away already, to start it again); a cancel has already ended the job,
// and a final state stays.
void end_on_abort_event(PrintJob* job, int port) {
    if (port_can_write(port) < 0 && !port_write_failed(port))
        job_cancel(job);
    else
        job_abort(job);
}

// The loop shared by both stream pumps.  remaining < 0: to the stream's end.
int64_t pump_stream(ConnStream* s, PrintJob* job, int64_t remaining, int* after, bool limited) {
    int port = pump_port(job);
    s->timeout = pump_read_timeout();
    bool cut_short = false;
    if (after) *after = -1;
    bool first = limited;
    HoldRing hold;
    Relay relay{};
    relay.job = job;
    relay.port = port;
    relay.hold = limited ? &hold : nullptr;
    while (job->state <= JOB_CANCELED && remaining != 0) {
        // Port data ends a read only while its answers can go out.
        s->watched = relay.blocked() ? EV_ABORT : EV_ABORT | PUMP_EV_DATA;
        int room = port_can_write(port);
        if (room < 0) {  // the printer went away or failed
            end_on_abort_event(job, port);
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
                // What follows the count and its end byte is the client's
                // next command: it stays in the stream.
                BufDesc rest{};
                if (remaining > 0) {
                    if (chunk.length > remaining) {
                        if (after) *after = chunk.data[remaining];
                        int32_t extra = chunk.length - static_cast<int32_t>(remaining) - 1;
                        if (extra > 0 && buf_alloc(&rest, extra)) {
                            memcpy(rest.data, chunk.data + remaining + 1, extra);
                            rest.length = extra;
                        }
                        chunk.length = static_cast<int32_t>(remaining);
                    }
                    remaining -= chunk.length;
                }
                s->buffer.length = 0;
                if (rest.data) buf_move(&s->buffer, &rest);
                relay.asked.feed(chunk.data, chunk.length);
                if (!job_write(job, &chunk)) break;
                if (relay.blocked()) relay_answers(s, &relay);  // one more try, no wait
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
        relay_answers(s, &relay);
        if (relay.chunk.data || (limited && hold.count == HOLD_SLOTS)) {
            // Answers are still waiting: a data event cut short by them is
            // kept for the next pass.
            if (cut_short && relay.relaying() && !relay.blocked()) {
                task_post(task_self(), PUMP_EV_DATA);
                task_wait(0, 1);
            }
            continue;
        }
        s->timeout = pump_read_timeout();
        cut_short = false;
    }
    // A job cut short by a broken connection (a reset seen by a read or by an
    // answer's write, not a close) did not get all its data: it must not
    // show as completed.
    if ((s->end && s->end_result == IO_ERROR) || relay.reset) job_abort(job);
    relay_tail(s, &relay);
    return remaining > 0 ? remaining : 0;
}

}  // namespace

void PjlQuestions::step(uint8_t c) {
    static const char PREFIX[] = "@PJL";
    static const char* const ANSWERED[] = {"INFO", "INQUIRE", "DINQUIRE", "ECHO"};
    bool blank = c == ' ' || c == '\t';
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (state < 4) {
        if (c == static_cast<uint8_t>(PREFIX[state]))
            ++state;
        else
            restart(c);
    } else if (state == 4 || state == 5) {
        if (blank) {
            state = 5;
        } else if (state == 5 && letter) {
            word[0] = static_cast<char>(c & ~0x20);
            word_length = 1;
            state = 6;
        } else {
            restart(c);
        }
    } else if (letter && word_length < 8) {
        word[word_length++] = static_cast<char>(c & ~0x20);
    } else {
        word[word_length] = '\0';
        if (!letter)
            for (const char* w : ANSWERED)
                if (strcmp(word, w) == 0) ++count;
        restart(c);
    }
}

void pump_drop_data(DroppedAnswers* d, const BufDesc* chunk) {
    d->asked.feed(chunk->data, chunk->length);
}

void pump_drop_answers(DroppedAnswers* d, int port) {
    BufDesc chunk;
    while (port_rx_get(port, &chunk)) {
        d->answered.feed(chunk.data, chunk.length);
        port_rx_done(port, &chunk);
    }
}

void pump_drop_end(DroppedAnswers* d, PrintJob* job) {
    if (d->answered.count >= d->asked.count) return;
    Relay relay{};
    relay.job = job;
    relay.port = pump_port(job);
    relay.dropping = true;  // no client: relay_tail never writes to a stream
    relay.asked = d->asked;
    relay.answered = d->answered;
    relay_tail(nullptr, &relay);
}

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

int64_t pump_to_job_limited(ConnStream* s, PrintJob* job, int64_t count, int* after) {
    return pump_stream(s, job, count, after, true);
}

int pump_direct(Connection* client, Connection* device, PrintJob* job, int relay) {
    int port = pump_port(job);
    // Bytes still queued for the port (a binary protocol's frames) go out
    // first: the socket's data must not overtake them.
    while (port_writes_pending(port) && device->sockfd >= 0) {
        uint32_t ev = task_wait(EV_WRITE_SPACE | EV_ABORT, 10);
        if (ev & EV_ABORT) {
            end_on_abort_event(job, port);
            return 0;
        }
    }
    HostChannelStatus* row = host_channel_of(device);
    if (row) {
        uint32_t v4 = 0;
        conn_peer_ipv4(client, &v4);
        row->peer_addr = v4;
        row->peer_port =
            client->remote.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6&>(client->remote).sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in&>(client->remote).sin_port);
        row->last_activity = static_cast<uint32_t>(ticks_now());
    }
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
    // What the device has not taken yet is still on its way to the printer.
    job->sink_fd = device->sockfd;
    for (;;) {
        // Socket to device through a read and write loop (conn_sendfile): the
        // kernel's sendfile cannot take a socket as its source.
        uint32_t watch = EV_ABORT | PUMP_EV_DATA;
        int n = conn_sendfile(client, device->sockfd, pump_read_timeout(), &watch);
        if (n < 0) {
            if (n == IO_ERROR) job_add_bytes(job, 0, 0);
            break;
        }
        if (n > 0) {
            job_add_bytes(job, n, 1);
            if (row) row->last_activity = static_cast<uint32_t>(ticks_now());
        }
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
                // A client that stops reading gives up after the bound of a
                // stream write, as every stream write does.
                Tick bound =
                    pump_read_timeout() != 0 ? pump_read_timeout() : STREAM_WRITE_IDLE_TICKS;
                int w = conn_write(client, chunk.data, chunk.length, 0, bound);
                port_rx_done(port, &chunk);
                if (w < 0) {
                    stop = true;
                    break;
                }
                client->last_activity = ticks_now();
                if (row) row->last_activity = static_cast<uint32_t>(ticks_now());
            }
            if (stop) break;
        }
        if (port_can_write(port) < 0 || (row && !row->open)) break;  // the print channel closed
    }
    // Unwatched again: a descriptor left in the read set with no connection
    // behind it would end every select of the main loop at once.
    clr_readfds(&g_connmgr, device->sockfd);
    connmgr_unlink(&g_connmgr, device);
    job->sink_fd = -1;
    return 0;
}
