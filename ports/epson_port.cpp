// The Epson interface port over the card driver's nodes.
#include "ports/epson_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/poll.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/port_manager.h"

namespace {

// Hooks supplied through epson_port_set_link; every caller here checks a hook for null before its
// first use, and falls back when it is unset: no DOT4 status text, a MIB answer of 5, no error
// word, a failed print channel, or epsb_announced called directly.
EpsonCardLink g_link;

// Posted with task_post by the node callbacks, answer_request, epsb_print_opened and stop; taken
// with task_wait(EV_EPSB, ...) by the task that registered itself as the matching waiter.
constexpr uint32_t EV_EPSB = 0x10000;  // a node the task waits on is ready
// Bounds each of the two waits in mn_exchange separately, so one maintenance exchange may spend up
// to twice this before its command 21 exchange.
constexpr Tick EXCHANGE_WAIT = 3000;   // a maintenance exchange's steps, each
// status_fetch reuses the cached text while ticks_now() - status_tick is at most this, so repeated
// requests within that window do not ask the printer again.
constexpr int STATUS_CACHE_TICKS = 100;
// The close waits this long for the card to report its channels closed,
// looking every EPSB_CLOSE_POLL_TICKS.
constexpr Tick EPSB_CLOSE_WAIT_TICKS = 1000;
// stop shortens its last step so the total never passes the bound: with a bound of 250 it waits
// 100, 100 and then 50.
constexpr Tick EPSB_CLOSE_POLL_TICKS = 100;

// Indexed by the EPSB_ node constants, so the order here must match them. In DOT4 mode the
// EPSB_DATA connection is opened on PRINT_PATH instead of this slot's path.
const char* const NODE_PATHS[EPSB_NODES] = {"/dev/epsb/mncmd",    "/dev/epsb/opcmd",
                                            "/dev/epsb/data",     "/dev/dot4/epsb/control",
                                            "/dev/dot4/epsb/mib", "/dev/dot4/epsb/trap"};
// Opened into nodes[EPSB_DATA] by epson_open_print once the printer has opened its print channel.
constexpr const char* PRINT_PATH = "/dev/dot4/epsb/print";

// The interface's request 2: the card's capabilities.
constexpr char CARD_CAPABILITIES[] =
    "VURORUDOD-9,IDORU-0(ZEDO-0,DEDOD-0,UZE-0,LANM-0),D4,GDI,RP300ma";
// answer_request's case 2 writes 63 as the length, copies 63 bytes to out+3 and puts its last byte
// at out[66], so this assertion stops the build if the text's length changes.
static_assert(sizeof CARD_CAPABILITIES - 1 == 63);

// Indexed by the first two hex digits of an "IG:" field. There are 15 entries (0..14), which is
// the range epsb_input_name accepts; some neighbouring indexes map to the same name.
const char* const INPUT_NAMES[] = {"Unknown",
                                   "Auto sheet feeder",
                                   "Sheet feeder bin 1",
                                   "Sheet feeder bin 1",
                                   "Sheet feeder bin 2",
                                   "Sheet feeder bin 2",
                                   "Sheet feeder bin 3",
                                   "Sheet feeder bin 3",
                                   "Manual feed front",
                                   "Manual feed rear",
                                   "Manual",
                                   "Tractor front",
                                   "Tractor rear",
                                   "Tractor",
                                   "Roll"};

// Eleven entries for ST: values 0..10; epsb_state_name answers "unexpected" for anything above 10.
const char* const STATE_NAMES[] = {
    "error",   "self printing", "busy",     "waiting",          "idle",
    "pause",   "reserved",      "cleaning", "factory defaults", "motor excitation",
    "shutdown"};

// Connections are told apart only by their descriptor, so every node test in this file goes
// through this check.
bool is_open(const Connection& c) {
    return c.sockfd >= 0;
}

// -1 for any character that is not a hex digit, so callers can reject a field without checking the
// character themselves.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key's position in the text (within length), or null.
const char* find_key(const char* text, int length, const char* key) {
    // Plain substring search bounded by length rather than by a terminator. With text "ST:05",
    // length 5 and key "ST:", the match is at i = 0; a key longer than length never matches and
    // gives null.
    int k = static_cast<int>(strlen(key));
    for (int i = 0; i + k <= length; ++i)
        if (memcmp(text + i, key, static_cast<size_t>(k)) == 0) return text + i;
    return nullptr;
}

// Field n (from 0) of the comma-separated list after key, ended by ";" or
// the text's end: its start and length, or null.
const char* list_field(const char* text, int length, const char* key, int n, int* field_length) {
    // Only the first occurrence of key is used.
    const char* p = find_key(text, length, key);
    if (!p) return nullptr;
    const char* end = text + length;
    p += strlen(key);
    // With "IG:0A05,0203;" and n = 1: field 0 is "0A05", ended by ','; p moves past the comma;
    // field 1 "0203" is returned with length 4. With n = 2 the ';' after field 1 ends the search
    // with null.
    for (int i = 0; p < end; ++i) {
        const char* q = p;
        while (q < end && *q != ',' && *q != ';') ++q;
        if (i == n) {
            *field_length = static_cast<int>(q - p);
            return p;
        }
        // The list ended, at ';' or at the text's end, before reaching field n.
        if (q >= end || *q == ';') return nullptr;
        p = q + 1;
    }
    return nullptr;
}

// Two hex digits read as one byte: "1A" gives 1*16 + 10 = 26. The result is -1 when fewer than two
// characters remain before end or either one is not a hex digit.
int hex2_at(const char* p, const char* end) {
    if (end - p < 2) return -1;
    int a = hexval(p[0]), b = hexval(p[1]);
    return a < 0 || b < 0 ? -1 : a * 16 + b;
}

// Filled by the constructor for an in-range index; the destructor clears a slot only while it
// still points at that port.
EpsonInterfacePort* g_ports[PORT_MAX];

// Asks the driver through the mncmd node and keeps the low byte; 0 when that node is closed or the
// ioctl fails. Callers test bit 0 (epson_init, stop) or call this only for its effect on the
// driver (cmd_exchange, drain, close).
uint32_t status_of(EpsonInterfacePort* p) {
    if (!is_open(p->nodes[EPSB_MNCMD])) return 0;
    uint32_t v = 0;
    if (dev_ioctl(p->nodes[EPSB_MNCMD].sockfd, EPSB_IOC_STATUS, &v) != 0) return 0;
    return v & 0xff;
}

// Result of the ioctl is ignored, and nothing is done when mncmd is closed; value is passed by
// address, so requests that need no value send 0.
void ioc(EpsonInterfacePort* p, unsigned long request, uint32_t value = 0) {
    if (!is_open(p->nodes[EPSB_MNCMD])) return;
    dev_ioctl(p->nodes[EPSB_MNCMD].sockfd, request, &value);
}

// Declared ahead because node_watch and epson_init install it before its definition.
void node_callback(int fd, int readable, void* data);

// Used for the mncmd, control and data nodes. The opcmd, MIB and trap nodes are linked without
// read interest; their readers arm reading only while they wait for an answer.
void node_watch(EpsonInterfacePort* p, int k) {
    Connection* c = &p->nodes[k];
    c->cb_function = node_callback;
    c->cb_data = p;
    connmgr_link(&g_connmgr, c);
    set_readfds(&g_connmgr, c->sockfd);
}

// Interest is cleared while the descriptor is still valid, before conn_close. The ready flag is
// reset so a later waiter does not take stale readiness.
void node_close(EpsonInterfacePort* p, int k) {
    Connection* c = &p->nodes[k];
    // Clearing the pause here stops poll() from re-arming reading on a closed data node.
    if (k == EPSB_DATA) p->read_paused = 0;
    if (c->sockfd >= 0) {
        clr_readfds(&g_connmgr, c->sockfd);
        clr_writefds(&g_connmgr, c->sockfd);
    }
    connmgr_unlink(&g_connmgr, c);
    conn_close(c, 0, 0);
    c->link.unlink();
    c->cb_function = nullptr;
    c->cb_data = nullptr;
    p->ready[k] = 0;
}

// Opens a node, trying again 100 ticks later while the driver answers "try
// again" (or, for the IEEE 1284.4 nodes, any failure) up to attempts times.
bool node_open(EpsonInterfacePort* p, int k, const char* path, int flags, int attempts,
               bool any_error) {
    // mncmd is opened with 120 attempts and any_error false: it is tried up to 120 times, with 100
    // ticks between tries, but only while errno is EAGAIN. With 1 attempt a node is tried once and
    // never waits.
    for (int i = 0;; ++i) {
        if (conn_open_file(&p->nodes[k], path, flags)) return true;
        if (i + 1 >= attempts || (!any_error && errno != EAGAIN)) return false;
        task_wait(0, 100);
    }
}

// Takes a process-wide word from 0 to 1, trying again every 20 ticks.
void take_word(int* word) {
    while (*word) task_wait(0, 20);
    *word = 1;
}

// --- The queue --------------------------------------------------------------

void queue_release_all(EpsonInterfacePort* p, bool tell) {
    // Write interest goes first so the connection manager stops asking for output that no longer
    // exists. tell is passed on: stop and the failure paths pass true, the destructor and the
    // owner's close pass false.
    if (is_open(p->nodes[EPSB_DATA])) clr_writefds(&g_connmgr, p->nodes[EPSB_DATA].sockfd);
    write_ring_drop_all(&p->queue, p->index, p->owner, tell);
}

// Writes the queue out as far as the node takes it (never waits).
void write_out(EpsonInterfacePort* p) {
    Connection* c = &p->nodes[EPSB_DATA];
    if (!is_open(*c)) {
        // A queue left over after the data node closed cannot be written, so its buffers are
        // released with notice.
        if (p->queue.count > 0) queue_release_all(p, true);
        return;
    }
    // A negative result is treated as a failed node: the whole job's queue is dropped rather than
    // retried.
    if (write_ring_write_out(&p->queue, p->index, p->owner, c->sockfd) < 0) {
        printf("EpsonInterfacePort: write to %s failed: %s; the job's data dropped\n",
               p->mode == EPSB_MODE_DOT4 ? PRINT_PATH : NODE_PATHS[EPSB_DATA], strerror(errno));
        queue_release_all(p, true);
        return;
    }
    // Write interest stays set only while buffers remain, so the callback's write branch calls
    // write_out again each time the node can take more.
    if (p->queue.count > 0)
        set_writefds(&g_connmgr, c->sockfd);
    else
        clr_writefds(&g_connmgr, c->sockfd);
}

// Back-channel bytes into the receive ring; a full ring is left unread.
void read_in(EpsonInterfacePort* p) {
    Connection* c = &p->nodes[EPSB_DATA];
    int room = rx_ring_free(&p->rx);
    if (room <= 0) {
        // Left unread while the ring is full; poll watches the node again
        // once there is room, so that a full ring does not keep the loop awake.
        clr_readfds(&g_connmgr, c->sockfd);
        p->read_paused = 1;
        return;
    }
    uint8_t buf[1024];
    // The read never exceeds the ring's free space: with 300 bytes free, want is 300; with 5000
    // free, it is the 1024-byte buffer.
    int want = room < static_cast<int>(sizeof buf) ? room : static_cast<int>(sizeof buf);
    ssize_t n = dev_read(c->sockfd, buf, static_cast<size_t>(want));
    if (n > 0) {
        rx_ring_put(&p->rx, buf, static_cast<int>(n));
        // Back-channel data goes to the task that owns the current job when there is one, and
        // otherwise to the port's owner.
        int job = port_job_owner(p->index);
        port_rx_dispatch(p, job >= 0 ? job : p->owner);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Only a hard error stops reading. read_paused stays 0, so poll() does not re-arm it; a
        // zero-length read, EAGAIN or EINTR leaves the interest unchanged.
        printf("EpsonInterfacePort::read: %s\n", strerror(errno));
        clr_readfds(&g_connmgr, c->sockfd);
    }
}

// --- Node callbacks (kernel context) -----------------------------------------

void answer_request(EpsonInterfacePort* p, uint8_t r) {
    // Each request byte read from mncmd gets one answer written back at once on the same node.
    int fd = p->nodes[EPSB_MNCMD].sockfd;
    // Sized for the longest answer: 4 bytes plus the capabilities text with its terminator; case 2
    // uses 67 of them.
    uint8_t out[4 + sizeof CARD_CAPABILITIES];
    int n = 0;
    int waiter = -1;
    switch (r) {
        case 1:
            memcpy(out, "\x91\x00\x00\x31", 4);
            n = 4;
            break;
        case 2:
            // A frame with a two-byte length (low byte first, 63 then 0), the 63 text bytes and a
            // closing byte: the same layout as the frame mn_exchange builds.
            out[0] = 0x82;
            out[1] = 63;
            out[2] = 0;
            memcpy(out + 3, CARD_CAPABILITIES, 63);
            out[66] = 0x22;
            n = 67;
            break;
        case 20:
            memcpy(out, "\x94\x00\x00\x34", 4);
            n = 4;
            // Request 20 sets state 3 unconditionally; mn_exchange needs state 3 before it sends
            // its closing command 21.
            p->command_state = 3;
            waiter = p->command_waiter;
            break;
        case 21:
            memcpy(out, p->command_frame, static_cast<size_t>(p->command_length));
            n = p->command_length;
            // The prepared frame is sent for every request 21, but the state moves only from 1 to
            // 2, so a late request after mn_exchange reset the state changes nothing.
            if (p->command_state == 1) p->command_state = 2;
            waiter = p->command_waiter;
            break;
        default:
            // Any other request is echoed with its top two bits set: request 5 is answered with
            // the single byte 0xC5.
            out[0] = static_cast<uint8_t>(r | 0xC0);
            n = 1;
            break;
    }
    if (n > 0 && dev_write(fd, out, static_cast<size_t>(n)) != n)
        printf("EpsonInterfacePort: answer to request %d not written\n", r);
    // The post comes after the answer is written and the state updated, so the woken mn_exchange
    // sees both.
    if (waiter >= 0) task_post(waiter, EV_EPSB);
}

void reply_arrived(EpsonInterfacePort* p) {
    // Called once epsb_reply_feed reaches state 6.
    EpsbReply& r = p->reply;
    // Reading stops until the next cmd_exchange drains the node and arms it again, so bytes of a
    // later reply stay in the driver.
    clr_readfds(&g_connmgr, p->nodes[EPSB_OPCMD].sockfd);
    // A framed status text also refreshes the cache.
    if (!r.cut && r.received >= 17 && r.received <= EPSB_FRAME_MAX &&
        memcmp(r.data + 3, "@BDC ST", 7) == 0) {
        // The first three data bytes are skipped: a reply with received = 40 puts 37 characters in
        // the cache, starting at "@BDC ST".
        int n = r.received - 3;
        memcpy(p->status_text, r.data + 3, static_cast<size_t>(n));
        p->status_text[n] = 0;
        p->status_length = n;
        p->status_tick = ticks_now();
        p->status_known = true;
    }
    // Wakes the task blocked in cmd_exchange, if any; its loop then reads the finished reply from
    // p->reply.
    if (p->reply_waiter >= 0) task_post(p->reply_waiter, EV_EPSB);
}

void node_callback(int fd, int readable, void* data) {
    // The connection manager passes the descriptor and whether it was readable; the node is found
    // by a scan over nodes, and an unknown descriptor is ignored.
    auto* p = static_cast<EpsonInterfacePort*>(data);
    int k = -1;
    for (int i = 0; i < EPSB_NODES; ++i)
        if (p->nodes[i].sockfd == fd) k = i;
    if (k < 0) return;
    if (k == EPSB_DATA) {
        if (readable)
            read_in(p);
        else
            write_out(p);
        return;
    }
    if (k == EPSB_MNCMD) {
        // All pending request bytes are drained and answered one by one, in the order they
        // arrived.
        uint8_t r;
        while (dev_read(fd, &r, 1) == 1) answer_request(p, r);
        return;
    }
    if (k == EPSB_OPCMD) {
        uint8_t buf[256];
        ssize_t n;
        // epsb_reply_feed may consume only part of a buffer, so it is fed the rest until the
        // buffer is used up or the reply is complete; reading stops at a complete reply.
        while (p->reply.state != 6 && (n = dev_read(fd, buf, sizeof buf)) > 0) {
            int used = 0;
            while (used < n && p->reply.state != 6)
                used += epsb_reply_feed(&p->reply, buf + used, static_cast<int>(n) - used);
        }
        if (p->reply.state == 6) reply_arrived(p);
        return;
    }
    if (k == EPSB_CONTROL) {
        uint8_t event;
        ssize_t n = dev_read(fd, &event, 1);
        // Only ENOLINK and ENODEV count as the interface gone; an event byte, EAGAIN or any other
        // error is ignored here.
        if (n < 0 && (errno == ENOLINK || errno == ENODEV)) {
            printf("EpsonInterfacePort: the interface is gone (%s); restarting\n", strerror(errno));
            clr_readfds(&g_connmgr, fd);
            request_shutdown(2);
        }
        return;
    }
    // The MIB and trap nodes: marked ready for the task that waits on them.
    clr_readfds(&g_connmgr, fd);
    // Read interest was dropped first, so the node does not keep waking the loop before its task
    // reads it; the flag is what epsb_mib_exchange and epsb_trap_read check.
    p->ready[k] = 1;
    int task = k == EPSB_MIB ? p->mib_user : p->trap_task;
    if (task >= 0) task_post(task, EV_EPSB);
}

// --- Exchanges (task only) ---------------------------------------------------

// One operation command and its reply: the data length (data copied for the
// statuses 0x20 and 0x40), -1 when no whole reply came.
int cmd_exchange(EpsonInterfacePort* p, uint8_t command, uint8_t* out, int capacity, int* status) {
    Connection* c = &p->nodes[EPSB_OPCMD];
    if (!is_open(*c)) return -1;
    // op_lock serialises use of the opcmd node and of the single p->reply record; it is released
    // by storing 0 at the end.
    take_word(&p->op_lock);
    p->reply_waiter = task_self();
    epsb_reply_reset(&p->reply);
    int result = -1;
    *status = 0;
    // What an exchange that gave up left behind is no answer to this command.
    uint8_t late[64];
    while (dev_read(c->sockfd, late, sizeof late) > 0) continue;
    // Reading is armed before the command is written, so the callback can feed a reply that
    // arrives at once.
    set_readfds(&g_connmgr, c->sockfd);
    if (dev_write(c->sockfd, &command, 1) == 1) {
        p->command_sent = ticks_now();
        // Up to 50 rounds, each waiting at most 100 ticks for EV_EPSB.
        for (int round = 0; round < 50; ++round) {
            // No wait once the reply is already complete, for example when the callback finished
            // it before this round.
            if (p->reply.state != 6) task_wait(EV_EPSB, 100);
            if (p->reply.state == 6) {
                EpsbReply& r = p->reply;
                *status = r.status;
                // A reply whose declared length exceeded EPSB_FRAME_MAX sets the status but
                // returns -1.
                if (r.cut) {
                    printf(
                        "EpsonInterfacePort: reply to command %d declares %d bytes, more than "
                        "%d; dropped\n",
                        command, r.length, EPSB_FRAME_MAX);
                    break;
                }
                // received is already capped at EPSB_FRAME_MAX by epsb_reply_feed.
                int n = r.received;
                if ((r.status == 0x20 || r.status == 0x40) && n > 0 && out) {
                    if (n > capacity) n = capacity;
                    memcpy(out, r.data, static_cast<size_t>(n));
                }
                // The full received length is returned even when the copy was cut to capacity: an
                // 80-byte reply with capacity 64 copies 64 bytes and returns 80.
                result = r.received;
                break;
            }
            // State 5 means the data is in and only the status byte is missing; that byte is given
            // up on 200 ticks after the command was sent.
            if (p->reply.state == 5 && ticks_now() - p->command_sent > 200) break;
            status_of(p);
        }
    }
    // A success has already cleared read interest in reply_arrived; a failure clears it here.
    if (result < 0 && is_open(*c)) clr_readfds(&g_connmgr, c->sockfd);
    // Reset so the next exchange starts from the start byte; whatever the node still holds is
    // drained by that exchange before it writes.
    epsb_reply_reset(&p->reply);
    p->reply_waiter = -1;
    p->op_lock = 0;
    return result;
}

// One maintenance exchange of three command bytes: the reply's length (at
// most capacity bytes copied), -1 on failure.
int mn_exchange(EpsonInterfacePort* p, const uint8_t command[3], uint8_t* out, int capacity) {
    // Maintenance exchanges exist only in the EMULATE and PLAIN modes, and only after epson_init
    // set connected.
    if ((p->mode != EPSB_MODE_EMULATE && p->mode != EPSB_MODE_PLAIN) || !p->connected) return -1;
    // mn_lock is taken before the op_lock that each cmd_exchange call takes, so the two locks are
    // always taken in that order.
    take_word(&p->mn_lock);
    p->command_waiter = task_self();
    p->command_state = 1;
    // Start byte, two-byte length 3 (low byte first), the three command bytes, closing byte; it is
    // handed to the card by answer_request's case 21.
    uint8_t frame[] = {0x95, 3, 0, command[0], command[1], command[2], 0x35};
    memcpy(p->command_frame, frame, sizeof frame);
    p->command_length = sizeof frame;
    int status = -1, result = -1;
    // Command 20 is sent up to 6 times, 100 ticks apart, while its reply status is 0x60; a failed
    // exchange sets status to -1 so the exchange is abandoned.
    for (int i = 0; i < 6; ++i) {
        if (cmd_exchange(p, 20, nullptr, 0, &status) < 0) {
            status = -1;
            break;
        }
        if (status != 0x60) break;
        task_wait(0, 100);
    }
    // Only a status of 0x20 continues; any other status, or 0x60 after six tries, gives -1.
    if (status == 0x20) {
        Tick begin = ticks_now();
        // Two bounded waits: for state to leave 1 (request 21 answered), then to leave 2 (request
        // 20 answered); only state 3 lets the closing command run.
        while (p->command_state == 1 && ticks_now() - begin < EXCHANGE_WAIT)
            task_wait(EV_EPSB, 100);
        begin = ticks_now();
        while (p->command_state == 2 && ticks_now() - begin < EXCHANGE_WAIT)
            task_wait(EV_EPSB, 100);
        // Command 21 brings back the result, copied into out up to capacity.
        if (p->command_state == 3) result = cmd_exchange(p, 21, out, capacity, &status);
    }
    // Clearing the waiter stops answer_request from posting to this task, and state -1 keeps a
    // late request 21 from moving the state.
    p->command_waiter = -1;
    p->command_state = -1;
    p->mn_lock = 0;
    return result;
}

// The printer's status text, fetched when the cache is older than a second
// (one task at a time; others wait and take its result).
void status_fetch(EpsonInterfacePort* p) {
    // Only a task can wait for the printer; other callers use whatever is cached.
    if (task_self() < 0) return;
    // Another task is fetching: wait up to 100 steps of 33 ticks for it to finish, then use the
    // cache whether or not its fetch succeeded.
    if (p->status_fetcher >= 0) {
        for (int i = 0; i < 100 && p->status_fetcher >= 0; ++i) task_wait(0, 33);
        return;
    }
    // A fetch happens only when the cache is empty or older than STATUS_CACHE_TICKS.
    if (p->status_known && ticks_now() - p->status_tick <= STATUS_CACHE_TICKS) return;
    p->status_fetcher = task_self();
    // DOT4 takes the text from the link's hook; a missing hook or a negative result leaves the old
    // cache in place.
    if (p->mode == EPSB_MODE_DOT4) {
        char text[EPSB_STATUS_SIZE];
        int n = g_link.status_text ? g_link.status_text(p, text, sizeof text) : -1;
        if (n >= 0) {
            memcpy(p->status_text, text, static_cast<size_t>(n));
            p->status_text[n] = 0;
            p->status_length = n;
            p->status_tick = ticks_now();
            p->status_known = true;
        }
    } else {
        static const uint8_t ask[3] = {1, 0, 0};
        uint8_t reply[EPSB_FRAME_MAX];
        int n = mn_exchange(p, ask, reply, sizeof reply);
        // The maintenance reply's first three bytes are skipped and the rest clamped to leave room
        // for the terminator: n = 50 stores 47 characters.
        if (n > 3) {
            n -= 3;
            if (n > EPSB_STATUS_SIZE - 1) n = EPSB_STATUS_SIZE - 1;
            memcpy(p->status_text, reply + 3, static_cast<size_t>(n));
            p->status_text[n] = 0;
            p->status_length = n;
            p->status_tick = ticks_now();
            p->status_known = true;
        }
    }
    p->status_fetcher = -1;
}

// --- Tasks -------------------------------------------------------------------

void epson_init(intptr_t arg, intptr_t) {
    // Run as the task created by start; every return path sets init_task to -1, which ends start's
    // wait.
    auto* p = reinterpret_cast<EpsonInterfacePort*>(arg);
    task_wait(0, 100);
    // mncmd is tried up to 120 times, but only while the driver answers EAGAIN.
    if (!node_open(p, EPSB_MNCMD, NODE_PATHS[EPSB_MNCMD], O_RDWR | O_NONBLOCK, 120, false)) {
        printf("EpsonInterfacePort: %s cannot be opened: %s\n", NODE_PATHS[EPSB_MNCMD],
               strerror(errno));
        p->init_task = -1;
        return;
    }
    // The control byte is read before anything changes it; its 0x80 bit is set below if clear, and
    // stop clears it again.
    uint32_t control = 0;
    dev_ioctl(p->nodes[EPSB_MNCMD].sockfd, EPSB_IOC_READ_CONTROL, &control);
    ioc(p, EPSB_IOC_CLOSE_E);
    node_watch(p, EPSB_MNCMD);
    if (!node_open(p, EPSB_OPCMD, NODE_PATHS[EPSB_OPCMD], O_RDWR | O_NONBLOCK, 1, false)) {
        printf("EpsonInterfacePort: %s cannot be opened: %s\n", NODE_PATHS[EPSB_OPCMD],
               strerror(errno));
        p->init_task = -1;
        return;
    }
    // opcmd is linked without read interest: each cmd_exchange arms reading for its own reply.
    Connection* op = &p->nodes[EPSB_OPCMD];
    op->cb_function = node_callback;
    op->cb_data = p;
    connmgr_link(&g_connmgr, op);
    // Whether the bit was already set decides the extra 500-tick wait in the DOT4 branch.
    bool was_on = control & 0x80;
    if (!was_on) {
        uint32_t on = (control | 0x80) & 0xff;
        dev_ioctl(p->nodes[EPSB_MNCMD].sockfd, EPSB_IOC_WRITE_CONTROL, &on);
    }
    p->control_byte = static_cast<uint8_t>(control | 0x80);

    uint8_t id[EPSB_FRAME_MAX];
    int status = 0;
    // The reply to command 3 decides the mode: its status alone selects EMULATE, otherwise its
    // data is the identity text.
    int n = cmd_exchange(p, 3, id, sizeof id, &status);
    if (n < 0) {
        printf("EpsonInterfacePort: the interface does not answer\n");
        p->init_task = -1;
        return;
    }
    task_wait(0, 50);
    // Any status from 0xE0 up selects EMULATE; the identity stays empty and no device ID is read.
    if (status >= 0xE0) {
        p->mode = EPSB_MODE_EMULATE;
        p->connected = 1;
        cmd_exchange(p, 6, nullptr, 0, &status);
        printf("EpsonInterfacePort: mode %d\n", p->mode);
        p->init_task = -1;
        return;
    }
    // Clamped to leave room for the terminator; NUL bytes inside the reply become spaces so the
    // strstr tests below see the whole text.
    if (n > EPSB_IDENTITY_SIZE - 1) n = EPSB_IDENTITY_SIZE - 1;
    memcpy(p->identity, id, static_cast<size_t>(n));
    p->identity[n] = 0;
    for (int i = 0; i < n; ++i)
        if (p->identity[i] == 0) p->identity[i] = ' ';
    // Any "D4" or "d4" anywhere selects DOT4; epsb_has_d4, which answers PORT_REQ_EPSON_D4, is
    // stricter.
    if (strstr(p->identity, "D4") || strstr(p->identity, "d4")) {
        p->mode = EPSB_MODE_DOT4;
        if (was_on) task_wait(0, 500);
        // While status bit 0 is set, a reset is sent, at most 60 times, 100 ticks apart.
        for (int i = 0; i < 60 && (status_of(p) & 1); ++i) {
            ioc(p, EPSB_IOC_RESET_B);
            task_wait(0, 100);
        }
        // Each later open runs only if the earlier ones succeeded, so the errno printed on failure
        // is the one from the open that failed. The control node is watched at once; the MIB node
        // is linked but read only on demand.
        bool ok =
            node_open(p, EPSB_CONTROL, NODE_PATHS[EPSB_CONTROL], O_RDWR | O_NONBLOCK, 1, true);
        if (ok) node_watch(p, EPSB_CONTROL);
        ok = ok && node_open(p, EPSB_MIB, NODE_PATHS[EPSB_MIB], O_RDWR | O_NONBLOCK, 10, true);
        if (ok) {
            Connection* c = &p->nodes[EPSB_MIB];
            c->cb_function = node_callback;
            c->cb_data = p;
            connmgr_link(&g_connmgr, c);
        }
        ok = ok && node_open(p, EPSB_TRAP, NODE_PATHS[EPSB_TRAP], O_RDWR | O_NONBLOCK, 10, true);
        if (!ok) {
            printf("EpsonInterfacePort: the IEEE 1284.4 nodes cannot be opened: %s\n",
                   strerror(errno));
            p->init_task = -1;
            return;
        }
        // The same two-byte acknowledgement that epsb_trap_ack sends; failing to write it is only
        // reported.
        static const uint8_t ack[2] = {0xC2, 0x00};
        if (dev_write(p->nodes[EPSB_TRAP].sockfd, ack, 2) != 2)
            printf("EpsonInterfacePort: the trap node takes no acknowledgement\n");
        Connection* t = &p->nodes[EPSB_TRAP];
        t->cb_function = node_callback;
        t->cb_data = p;
        connmgr_link(&g_connmgr, t);
        printf("EpsonInterfacePort: mode %d\n", p->mode);
        // Traps are started before the announcement. Without an announce hook the port is marked
        // announced and connected here; with one, connected stays 0 until the hook's side calls
        // epsb_announced.
        if (g_link.start_traps) g_link.start_traps(p);
        if (g_link.announce)
            g_link.announce(p);
        else
            epsb_announced(p);
        p->init_task = -1;
        return;
    }
    // connected is set before the maintenance exchanges below because mn_exchange refuses to run
    // when it is 0.
    p->mode = EPSB_MODE_PLAIN;
    p->connected = 1;
    printf("EpsonInterfacePort: mode %d\n", p->mode);
    // A failed command only adds a 100-tick pause; it is not retried.
    for (uint8_t command : {17, 11, 7})
        if (cmd_exchange(p, command, nullptr, 0, &status) < 0) task_wait(0, 100);
    static const uint8_t ask_id[3] = {0, 0, 0};
    uint8_t reply[EPSB_FRAME_MAX];
    n = mn_exchange(p, ask_id, reply, sizeof reply);
    // The device ID starts 5 bytes into the maintenance reply and is clamped: a 40-byte reply
    // gives 35 bytes.
    if (n > 5) {
        int k = n - 5 < PORT_DEVICE_ID_SIZE - 1 ? n - 5 : PORT_DEVICE_ID_SIZE - 1;
        memcpy(p->device_id, reply + 5, static_cast<size_t>(k));
        p->device_id[k] = 0;
        scan_device_id(p);
    }
    // Fills the status cache before the port is in use.
    status_fetch(p);
    for (uint8_t command : {7, 6, 12}) cmd_exchange(p, command, nullptr, 0, &status);
    // An identity without "SPD0fast" gets the slow setting.
    if (!strstr(p->identity, "SPD0fast")) ioc(p, EPSB_IOC_SLOW);
    p->init_task = -1;
}

// The print channel in IEEE 1284.4 mode: asked for over the MIB node until
// the printer's trap says it is open, for at most EPSB_PRINT_OPEN_TICKS.
void epson_open_print(intptr_t arg, intptr_t) {
    auto* p = reinterpret_cast<EpsonInterfacePort*>(arg);
    // drain and close wait while the state is OPENING, and can_write returns 0 until it is READY.
    p->data_state = EPSB_DATA_OPENING;
    Tick begin = ticks_now();
    bool opened = false;
    // Each round asks for the channel, waits up to 100 ticks for epsb_print_opened, and otherwise
    // switches it off, pauses 100 ticks and asks again, until EPSB_PRINT_OPEN_TICKS have passed.
    while (ticks_now() - begin < EPSB_PRINT_OPEN_TICKS) {
        // Cleared before the waiter is set, so only a notice for this round counts.
        p->print_opened = 0;
        p->print_waiter = task_self();
        if (!g_link.print_switch || g_link.print_switch(p, 1) != 0) break;
        Tick asked = ticks_now();
        // Each wait is only what remains of the 100 ticks, so a wake-up by another event does not
        // stretch the round.
        while (!p->print_opened && ticks_now() - asked < 100)
            task_wait(EV_EPSB, 100 - (ticks_now() - asked));
        p->print_waiter = -1;
        if (p->print_opened) {
            opened = true;
            break;
        }
        // A switch-off failure ends the attempts early.
        if (g_link.print_switch(p, 0) != 0) break;
        task_wait(0, 100);
    }
    p->print_waiter = -1;
    Connection* c = &p->nodes[EPSB_DATA];
    if (opened && conn_open_file(c, PRINT_PATH, O_RDWR | O_NONBLOCK)) {
        uint32_t on = 1, off = 0;
        // Preamble mode is on only around the two-byte write and its fsync, and is switched off
        // whether or not they worked.
        dev_ioctl(c->sockfd, EPSB_IOC_PREAMBLE, &on);
        // The second byte depends only on bit 0x10 of the job's flags: 0x03 when set, 0x01
        // otherwise.
        uint8_t preamble[2] = {0x05,
                               static_cast<uint8_t>(port_job_flags(p->index) & 0x10 ? 0x03 : 0x01)};
        bool written = dev_write(c->sockfd, preamble, 2) == 2;
        // EINVAL from fsync counts as flushed, as it does in close.
        if (fsync(c->sockfd) != 0 && errno != EINVAL) written = false;
        dev_ioctl(c->sockfd, EPSB_IOC_PREAMBLE, &off);
        if (written) {
            node_watch(p, EPSB_DATA);
            p->data_state = EPSB_DATA_READY;
            // Writers waiting for space recheck can_write, which now accepts data.
            task_broadcast(EV_WRITE_SPACE);
            p->open_task = -1;
            return;
        }
        // A failed preamble closes the node again and falls through to the failure path below.
        node_close(p, EPSB_DATA);
    }
    printf(
        "EpsonInterfacePort: the printer did not open its print channel within %ld ticks; "
        "job aborted\n",
        static_cast<long>(EPSB_PRINT_OPEN_TICKS));
    p->data_state = EPSB_DATA_CLOSED;
    // can_write returns -1 while this is set, ending the job's writes.
    p->print_failed = 1;
    int job = port_job_owner(p->index);
    // The job owner and the port owner are both aborted, the owner only when it is a different
    // task, so no task gets two posts.
    if (job >= 0) task_post(job, EV_ABORT);
    if (p->owner >= 0 && p->owner != job) task_post(p->owner, EV_ABORT);
    task_broadcast(EV_WRITE_SPACE);
    p->open_task = -1;
}

// -1 only for a null value; otherwise the number is stored and 0 returned.
int answer_number(void* value, int32_t n) {
    if (!value) return -1;
    static_cast<PortValue*>(value)->number = n;
    return 0;
}

// At most size - 1 bytes are copied, then terminated: with size 8 and length 20, 7 characters are
// stored and length becomes 7.
int answer_text(void* value, const char* text, int length) {
    auto* v = static_cast<PortValue*>(value);
    if (!v || !v->text || v->size <= 0) return -1;
    int n = length < v->size - 1 ? length : v->size - 1;
    memcpy(v->text, text, static_cast<size_t>(n));
    v->text[n] = 0;
    v->length = n;
    return 0;
}

}  // namespace

// --- The reply state machine -------------------------------------------------

void epsb_reply_reset(EpsbReply* r) {
    // States: 1 waits for a start byte, 2 and 3 read the length, 4 reads the data, 5 waits for the
    // status byte, 6 is complete.
    r->state = 1;
    r->start = 0;
    r->length = 0;
    r->received = 0;
    r->status = 0;
    r->cut = false;
}

// Returns how many bytes were consumed; it stops at state 6 and leaves the rest of p unconsumed.
int epsb_reply_feed(EpsbReply* r, const uint8_t* p, int n) {
    int i = 0;
    while (i < n && r->state != 6) {
        uint8_t b = p[i];
        switch (r->state) {
            case 1:
                ++i;
                // Bytes below 0x80 are skipped while waiting for a start.
                if (b < 0x80) break;
                // 0x80..0x9F start a framed reply; 0xA0 and above is a status alone, with no data,
                // kept as a whole byte.
                if (b <= 0x9F) {
                    r->start = b;
                    r->state = 2;
                } else {
                    r->status = b;
                    r->state = 6;
                }
                break;
            case 2:
                ++i;
                r->length = b;
                r->state = 3;
                break;
            case 3:
                ++i;
                // The length is two bytes, low byte first: 0x10 then 0x01 gives 272. Any length
                // over EPSB_FRAME_MAX sets cut; a zero length goes straight to the status byte.
                r->length |= b << 8;
                r->received = 0;
                r->cut = r->length > EPSB_FRAME_MAX;
                r->state = r->length == 0 ? 5 : 4;
                break;
            case 4: {
                // What does not fit the frame is dropped as it comes.
                int take = n - i;
                int left = r->length - r->received;
                if (take > left) take = left;
                int room = EPSB_FRAME_MAX - r->received;
                if (room > 0)
                    memcpy(r->data + r->received, p + i,
                           static_cast<size_t>(take < room ? take : room));
                // received counts every data byte, stored or dropped, so the frame ends at its
                // declared length; it is then capped, leaving received equal to the bytes actually
                // stored.
                r->received += take;
                i += take;
                if (r->received >= r->length) {
                    if (r->received > EPSB_FRAME_MAX) r->received = EPSB_FRAME_MAX;
                    r->state = 5;
                }
                break;
            }
            case 5:
                ++i;
                // Only the top three bits are kept: 0x25 becomes 0x20, which is the value
                // cmd_exchange and mn_exchange test.
                r->status = b & 0xE0;
                r->state = 6;
                break;
            // Not reached in the loop, since it stops at state 6.
            default:
                return i;
        }
    }
    return i;
}

// --- Status texts --------------------------------------------------------------

int epsb_text_hex2(const char* text, int length, const char* key) {
    // The two hex digits right after key: "ST:04" gives 4; -1 when key is absent or the digits are
    // not hex.
    const char* p = find_key(text, length, key);
    if (!p) return -1;
    return hex2_at(p + strlen(key), text + length);
}

// ST goes in the low byte, ER next, the second WR field above that and the first WR field in the
// top byte; any missing or unreadable value becomes 255.
uint32_t epsb_state_value(const char* text, int length) {
    int st = epsb_text_hex2(text, length, "ST:");
    int er = epsb_text_hex2(text, length, "ER:");
    int n = 0;
    const char* w1 = list_field(text, length, "WR:", 0, &n);
    int first = w1 && n >= 2 ? hex2_at(w1, text + length) : -1;
    const char* w2 = list_field(text, length, "WR:", 1, &n);
    int second = w2 && n >= 2 ? hex2_at(w2, text + length) : -1;
    // With "ST:04;ER:00;WR:0A,01;" the result is 0x04 | 0x00<<8 | 0x01<<16 | 0x0A<<24 =
    // 0x0A010004. A WR field shorter than two characters counts as missing.
    auto v = [](int x) { return static_cast<uint32_t>(x < 0 ? 255 : x); };
    return v(st) | v(er) << 8 | v(second) << 16 | v(first) << 24;
}

uint32_t epsb_status_word(const char* text, int length) {
    int st = epsb_text_hex2(text, length, "ST:");
    int er = epsb_text_hex2(text, length, "ER:");
    uint32_t w = 0;
    // Bit 0x80 is set for ST 5, or for ST 0 unless ER is 1; a text with ST:00 and no ER gives
    // 0x80. Only one of the three ER values below can add a bit.
    if (st == 5 || (st == 0 && er != 1)) w |= 0x0080;
    if (er == 4)
        w |= 0x0001;
    else if (er == 2)
        w |= 0x0008;
    else if (er == 6)
        w |= 0x0002;
    uint32_t v = epsb_state_value(text, length);
    // 0x0400 when the first WR field is 0 and the second is 1.
    if (((v >> 24) & 0xff) == 0 && ((v >> 16) & 0xff) == 1) w |= 0x0400;
    return w;
}

const char* epsb_state_name(const char* text, int length) {
    int st = epsb_text_hex2(text, length, "ST:");
    // A text without "ST:" is "unknown"; one whose ST: digits are not hex, or above 10, is
    // "unexpected".
    if (st < 0) return find_key(text, length, "ST:") ? "unexpected" : "unknown";
    return st <= 10 ? STATE_NAMES[st] : "unexpected";
}

int epsb_counter(const char* text, int length, uint32_t* value) {
    const char* p = find_key(text, length, "CD:");
    const char* end = text + length;
    // Needs 19 characters from the start of "CD:": '0' then '1' or '2' right after the key, and
    // eight hex digits at offsets 11..18.
    if (!p || end - p < 19 || p[3] != '0' || (p[4] != '1' && p[4] != '2')) return 0;
    uint32_t v = 0;
    // Digits are read most significant first: "0000012C" gives 300. value is written only on
    // success.
    for (int i = 11; i < 19; ++i) {
        int d = hexval(p[i]);
        if (d < 0) return 0;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return 1;
}

// The first two hex digits of field n of the "IG:" list index INPUT_NAMES; 0 is returned for a
// missing field, a bad index or no room, 1 otherwise.
int epsb_input_name(const char* text, int length, int n, char* out, int size) {
    int k = 0;
    const char* f = list_field(text, length, "IG:", n, &k);
    if (!f || k < 2 || size <= 0) return 0;
    int index = hex2_at(f, f + k);
    // Matches the 15 entries of INPUT_NAMES.
    if (index < 0 || index > 14) return 0;
    snprintf(out, static_cast<size_t>(size), "%s", INPUT_NAMES[index]);
    return 1;
}

// The third and fourth characters of field n, read as hex, times 1000: field "0A05" gives 5000. -2
// when the field is missing, shorter than 4, or not hex.
int32_t epsb_input_capacity(const char* text, int length, int n) {
    int k = 0;
    const char* f = list_field(text, length, "IG:", n, &k);
    if (!f || k < 4) return -2;
    int v = hex2_at(f + 2, f + k);
    return v < 0 ? -2 : v * 1000;
}

// The text between "PRG(" and the next ')', clamped to size - 1 and terminated; returns its
// length, or -1 when either mark is missing or size is not positive.
int epsb_firmware(const char* identity, char* out, int size) {
    const char* p = strstr(identity, "PRG(");
    if (!p) return -1;
    p += 4;
    const char* q = strchr(p, ')');
    if (!q || size <= 0) return -1;
    int n = static_cast<int>(q - p);
    int k = n < size - 1 ? n : size - 1;
    memcpy(out, p, static_cast<size_t>(k));
    out[k] = 0;
    return k;
}

// Only a "D4" followed by a comma or the end counts: "X,D4,Y" gives 1 and "AD4X" gives 0.
int epsb_has_d4(const char* identity) {
    for (const char* p = strstr(identity, "D4"); p; p = strstr(p + 1, "D4"))
        if (p[2] == ',' || p[2] == 0) return 1;
    return 0;
}

// --- The port ------------------------------------------------------------------

void epson_port_set_link(const EpsonCardLink& link) {
    // Stored as a copy; later hook lookups in this file see only that copy.
    g_link = link;
}

// Null for a null port or any other port type, so the public entry points below accept any
// PeripheralIO.
EpsonInterfacePort* epsb_port(PeripheralIO* port) {
    return port && port->type == PORT_TYPE_EPSON ? static_cast<EpsonInterfacePort*>(port) : nullptr;
}

int epsb_mode(PeripheralIO* port) {
    EpsonInterfacePort* p = epsb_port(port);
    return p ? p->mode : EPSB_MODE_NONE;
}

// Every node starts closed through conn_init, so is_open is false until a node is opened.
EpsonInterfacePort::EpsonInterfacePort(int unit_, int index_)
    : PeripheralIO(unit_, index_, "epson") {
    type = PORT_TYPE_EPSON;
    for (Connection& c : nodes) conn_init(&c);
    if (index_ >= 0 && index_ < PORT_MAX) g_ports[index_] = this;
}

EpsonInterfacePort::~EpsonInterfacePort() {
    // Every node is closed, then the queue is dropped without notice.
    for (int k = 0; k < EPSB_NODES; ++k) node_close(this, k);
    queue_release_all(this, false);
    if (index >= 0 && index < PORT_MAX && g_ports[index] == this) g_ports[index] = nullptr;
}

PeripheralIO* epson_port_create(int unit, int index) {
    return port_new<EpsonInterfacePort>(unit, index);
}

// The base start runs first on every call.
int EpsonInterfacePort::start(PeripheralIO*) {
    PeripheralIO::start(nullptr);
    // Bring-up runs only when none is under way and the port is neither started nor connected;
    // stop clears started, so the next start brings the card up again.
    if (!started && !connected && init_task < 0) {
        started = 1;
        // If task_create fails, init_task stays negative and the wait below is skipped.
        init_task =
            task_create(epson_init, 2048, reinterpret_cast<intptr_t>(this), 0, "epson_init");
        // The port manager takes a port that is not connected once start
        // returns for one without a printer: the bring-up is waited for.
        Tick begin = ticks_now();
        while (init_task >= 0 && task_self() >= 0 && ticks_now() - begin < 6000) task_wait(0, 10);
    }
    return 0;
}

void EpsonInterfacePort::stop() {
    // The card itself is shut down only when connected; in every case the queue is dropped and the
    // data node closed.
    if (connected) {
        connected = 0;
        // The trap reader is let go: it finds its node closed and ends.
        int reader = trap_task;
        // trap_task is cleared before the node closes, so a trap reader waking in epsb_trap_read
        // sees that it is no longer the reader and returns EPSB_TRAP_CLOSED.
        trap_task = -1;
        node_close(this, EPSB_TRAP);
        if (reader >= 0) task_post(reader, EV_EPSB);
        node_close(this, EPSB_MIB);
        node_close(this, EPSB_CONTROL);
        if (is_open(nodes[EPSB_MNCMD])) {
            uint32_t control = 0;
            dev_ioctl(nodes[EPSB_MNCMD].sockfd, EPSB_IOC_READ_CONTROL, &control);
            // Clears the 0x80 bit that epson_init set.
            control &= 0x7F;
            dev_ioctl(nodes[EPSB_MNCMD].sockfd, EPSB_IOC_WRITE_CONTROL, &control);
            // Within what a stop has left.
            const Tick bound = shutdown_wait_bound(EPSB_CLOSE_WAIT_TICKS);
            // Polls until status bit 0 is set or the bound is spent; outside a task nothing waits,
            // so the loop only polls the status up to bound / EPSB_CLOSE_POLL_TICKS times.
            for (Tick waited = 0; waited < bound && !(status_of(this) & 1);
                 waited += EPSB_CLOSE_POLL_TICKS)
                if (task_self() >= 0)
                    task_wait(0, bound - waited < EPSB_CLOSE_POLL_TICKS ? bound - waited
                                                                        : EPSB_CLOSE_POLL_TICKS);
            // The three close requests and a final status read come after the wait, whether or not
            // bit 0 appeared.
            ioc(this, EPSB_IOC_CLOSE_D);
            ioc(this, EPSB_IOC_CLOSE_E);
            ioc(this, EPSB_IOC_CLOSE_F);
            status_of(this);
        }
        node_close(this, EPSB_MNCMD);
        node_close(this, EPSB_OPCMD);
        announced = 0;
        // The card is closed: the next start brings it up again from the
        // beginning, and it may find another mode.
        started = 0;
        mode = EPSB_MODE_NONE;
        status_known = false;
        identity[0] = 0;
    }
    // Owners are told that their buffers were dropped.
    queue_release_all(this, true);
    node_close(this, EPSB_DATA);
    data_state = EPSB_DATA_CLOSED;
    PeripheralIO::stop();
}

int EpsonInterfacePort::open(int m, int channel) {
    // No job can open before bring-up finished with a mode and connected set; in DOT4, connected
    // waits for epsb_announced.
    if (mode == EPSB_MODE_NONE || !connected) return -1;
    int r = PeripheralIO::open(m, channel);
    // Opens that take no lock, or come from outside a task, get the base result without a data
    // node.
    if (r < 0 || (r & PORT_MODE_NOLOCK) || task_self() < 0) return r;
    print_failed = 0;
    // Clears any failure left by an earlier job before this one begins.
    if (mode == EPSB_MODE_DOT4) {
        data_state = EPSB_DATA_OPENING;
        // In DOT4 the print channel opens in its own task; open returns at once and can_write
        // reports no space until that task makes the node ready.
        open_task = task_create(epson_open_print, 2048, reinterpret_cast<intptr_t>(this), 0,
                                "epson_open_print");
        if (open_task < 0) data_state = EPSB_DATA_CLOSED;
        return r;
    }
    // In the other modes the data node is opened directly; failure undoes the base open.
    if (!conn_open_file(&nodes[EPSB_DATA], NODE_PATHS[EPSB_DATA], O_RDWR | O_NONBLOCK)) {
        printf("EpsonInterfacePort: %s cannot be opened: %s\n", NODE_PATHS[EPSB_DATA],
               strerror(errno));
        PeripheralIO::close(m);
        return -1;
    }
    node_watch(this, EPSB_DATA);
    data_state = EPSB_DATA_READY;
    return r;
}

void EpsonInterfacePort::drain(Tick timeout) {
    if (task_self() < 0) return;
    // A channel still opening is waited out first, reading the status every 100 ticks.
    while (data_state == EPSB_DATA_OPENING) {
        status_of(this);
        task_wait(0, 100);
    }
    if (data_state != EPSB_DATA_READY) return;
    // Waits for space or an abort; an abort drops the queue without notice.
    while (queue.count > 0) {
        uint32_t ev = task_wait(EV_WRITE_SPACE | EV_ABORT, timeout > 0 ? timeout : 100);
        if (ev & EV_ABORT) {
            queue_release_all(this, false);
            return;
        }
        // With a positive timeout, one wait without an event ends the drain; with 0 it waits in
        // 100-tick steps until the queue is empty.
        if (!ev && timeout > 0) return;
    }
}

int EpsonInterfacePort::close(int m) {
    // Only the owner task closing a locked mode finishes the job on the data node; every other
    // close goes to the base class.
    if (m <= 0 || (m & PORT_MODE_NOLOCK) || task_self() < 0 || owner != task_self())
        return PeripheralIO::close(m);
    while (data_state == EPSB_DATA_OPENING) task_wait(0, 10);
    drain(write_timeout);
    // Whatever the drain left is dropped without notice.
    if (queue.count > 0) queue_release_all(this, false);
    Connection* c = &nodes[EPSB_DATA];
    if (is_open(*c) && mode != EPSB_MODE_DOT4) {
        bool synced = false;
        // Up to EPSB_FSYNC_TRIES flushes, 100 ticks apart, each failed try also reading the
        // status; EINVAL counts as flushed. DOT4 skips this.
        for (int i = 0; i < EPSB_FSYNC_TRIES && !synced; ++i) {
            synced = fsync(c->sockfd) == 0 || errno == EINVAL;
            if (!synced) {
                status_of(this);
                task_wait(0, 100);
            }
        }
        if (!synced) printf("EpsonInterfacePort: the data node does not flush; job aborted\n");
        int status = 0;
        // Only PLAIN sends command 8 once the job has been flushed.
        if (mode == EPSB_MODE_PLAIN) cmd_exchange(this, 8, nullptr, 0, &status);
    }
    node_close(this, EPSB_DATA);
    data_state = EPSB_DATA_CLOSED;
    // The next job starts without the failure mark.
    print_failed = 0;
    return PeripheralIO::close(m);
}

int EpsonInterfacePort::can_write(int m, int) {
    // Bit 2 of m must be set; otherwise 0.
    if (!(m & 2)) return 0;
    // The print channel did not open for this job: it ends as if the
    // printer went away.
    if (print_failed) return -1;
    // 1 only while the data node is ready and the ring has a free slot.
    return data_state == EPSB_DATA_READY && queue.count < WRITE_RING_SLOTS ? 1 : 0;
}

int EpsonInterfacePort::enqueue(BufDesc* buf) {
    // Returns 0, keeping nothing, when the node is not ready or the ring is full.
    if (data_state != EPSB_DATA_READY) return 0;
    bool was_empty = queue.count == 0;
    if (!write_ring_put(&queue, buf)) return 0;
    // Only the first buffer starts a write; write interest then stays set while the queue is
    // non-empty, and the callback writes the rest.
    if (was_empty) write_out(this);
    return 1;
}

void EpsonInterfacePort::poll() {
    int job = port_job_owner(index);
    // Back-channel data goes to the job owner, as in read_in, on every poll.
    port_rx_dispatch(this, job >= 0 ? job : owner);
    // Resumes reading paused by read_in once the ring has room again.
    if (read_paused && is_open(nodes[EPSB_DATA]) && rx_ring_free(&rx) > 0) {
        read_paused = 0;
        set_readfds(&g_connmgr, nodes[EPSB_DATA].sockfd);
    }
}

// True when the identity's third character is 'P'; it selects 8 rather than 4 for
// PORT_REQ_EPSON_INPUT_KIND.
int EpsonInterfacePort::is_type_p() {
    return strlen(identity) >= 3 && identity[2] == 'P';
}

// 5 when not in DOT4 or when the hook is missing; getx takes 0 for get and 1 for get-next.
int EpsonInterfacePort::mib_get(SnmpOid* object, SnmpValue* value) {
    if (mode != EPSB_MODE_DOT4 || !g_link.getx) return 5;
    return g_link.getx(this, 0, object, value);
}

int EpsonInterfacePort::mib_get_next(SnmpOid* object, SnmpValue* value) {
    if (mode != EPSB_MODE_DOT4 || !g_link.getx) return 5;
    return g_link.getx(this, 1, object, value);
}

int EpsonInterfacePort::mib_set(SnmpOid* object, SnmpValue* value) {
    if (mode != EPSB_MODE_DOT4 || !g_link.set) return 5;
    return g_link.set(this, object, value);
}

int EpsonInterfacePort::request(int code, void* value) {
    // t points at the cache itself, and the lambda reads status_length at the time of the call, so
    // values updated by status_fetch are the ones seen.
    const char* t = status_text;
    auto length = [this]() { return status_length; };
    switch (code) {
        case PORT_REQ_STATUS: {
            if (!value) return -1;
            // Callers outside a task get 0 with value left untouched.
            if (task_self() < 0) return 0;
            uint32_t w = 0;
            if (mode == EPSB_MODE_DOT4) {
                int e = g_link.error_state ? g_link.error_state(this) : -1;
                // The error bits are mapped onto the same word bits that epsb_status_word
                // produces: e = 0x06 gives 0x0080 | 0x0001 = 0x0081. A value of 0 or less leaves
                // the word 0.
                if (e > 0) {
                    if (e & 0x02) w |= 0x0080;
                    if (e & 0x04) w |= 0x0001;
                    if (e & 0x08) w |= 0x0008;
                    if (e & 0x40) w |= 0x0002;
                    if (e & 0x80) w |= 0x0400;
                }
            } else {
                status_fetch(this);
                w = epsb_status_word(t, length());
            }
            *static_cast<uint32_t*>(value) = w;
            return 0;
        }
        case PORT_REQ_EPSON_STATE:
            status_fetch(this);
            return answer_number(value, static_cast<int32_t>(epsb_state_value(t, length())));
        case PORT_REQ_STATUS_TEXT: {
            auto* out = static_cast<PortText*>(value);
            if (!out || !out->text || out->size == 0) return -1;
            // DOT4 always answers this text without asking the printer.
            const char* name = "level 3 ok";
            if (mode != EPSB_MODE_DOT4) {
                status_fetch(this);
                name = epsb_state_name(t, length());
            }
            snprintf(out->text, out->size, "%s", name);
            return 0;
        }
        case PORT_REQ_EPSON_STATUS: {
            auto* d = static_cast<BufDesc*>(value);
            if (!d || !d->data) return -1;
            status_fetch(this);
            // At most capacity bytes are copied, with no terminator; length records how many.
            int n = status_length < d->capacity ? status_length : d->capacity;
            memcpy(d->data, status_text, static_cast<size_t>(n));
            d->length = n;
            return 0;
        }
        case PORT_REQ_EPSON_HELPER:
            // The interface answers the status itself: no status record.
            return 0;
        case PORT_REQ_SYSTEM_INFO: {
            auto* out = static_cast<PortText*>(value);
            // -1 while no identity has been read, as in EMULATE mode.
            if (!out || !out->text || out->size == 0 || !identity[0]) return -1;
            snprintf(out->text, out->size, "%s", identity);
            return 0;
        }
        case PORT_REQ_PAGE_COUNT:
        case PORT_REQ_PAGE_COUNTER: {
            status_fetch(this);
            uint32_t counter = 0;
            // Both page codes give the same answer: the number, plus eight hex digits when a text
            // buffer is given; -1 without a readable "CD:" counter.
            if (!epsb_counter(t, length(), &counter)) return -1;
            auto* v = static_cast<PortValue*>(value);
            if (!v) return -1;
            v->number = static_cast<int32_t>(counter);
            if (v->text && v->size > 0) {
                snprintf(v->text, static_cast<size_t>(v->size), "%08x", counter);
                v->length = static_cast<int>(strlen(v->text));
            }
            return 0;
        }
        case PORT_REQ_DISPLAY_LINES:
        case PORT_REQ_DISPLAY_CHARS:
            return answer_number(value, 0);
        case PORT_REQ_EPSON_D4:
            return answer_number(value, epsb_has_d4(identity));
        case PORT_REQ_FIRMWARE: {
            char firmware[EPSB_IDENTITY_SIZE];
            int n = epsb_firmware(identity, firmware, sizeof firmware);
            if (n < 0) return -1;
            return answer_text(value, firmware, n);
        }
        case PORT_REQ_EPSON_INPUT_KIND:
            return answer_number(value, is_type_p() ? 8 : 4);
        case PORT_REQ_EPSON_LANGUAGE: {
            int k = 0;
            // Counts the commas in cmd before "BDC": "A,B,BDC" gives 2 + 2 = 4; without "BDC" the
            // answer is 2.
            const char* bdc = strstr(cmd, "BDC");
            if (bdc)
                for (const char* c = cmd; c < bdc; ++c) k += *c == ',';
            return answer_number(value, 2 + k);
        }
        case PORT_REQ_EPSON_MODE:
            return answer_number(value, mode);
        default:
            break;
    }
    // Inputs 0..4 of the status text's "IG:" list.
    constexpr int INPUTS = 5;
    if (code >= PORT_REQ_INPUT_DESCRIPTION && code < PORT_REQ_INPUT_DESCRIPTION + INPUTS) {
        status_fetch(this);
        char name[64];
        if (!epsb_input_name(t, length(), code - PORT_REQ_INPUT_DESCRIPTION, name, sizeof name))
            return -1;
        return answer_text(value, name, static_cast<int>(strlen(name)));
    }
    if (code >= PORT_REQ_INPUT_CAPACITY && code < PORT_REQ_INPUT_CAPACITY + INPUTS) {
        status_fetch(this);
        return answer_number(value,
                             epsb_input_capacity(t, length(), code - PORT_REQ_INPUT_CAPACITY));
    }
    // Input states are always answered -2.
    if (code >= PORT_REQ_INPUT_STATE && code < PORT_REQ_INPUT_STATE + INPUTS)
        return answer_number(value, -2);
    return PeripheralIO::request(code, value);
}

// --- The SNMP floor's side -------------------------------------------------------

int epsb_mib_exchange(PeripheralIO* port, const uint8_t* request, int length, uint8_t* reply,
                      int capacity) {
    EpsonInterfacePort* p = epsb_port(port);
    // Every failure returns 0, as does a call from outside a task or for another port type.
    if (!p || task_self() < 0) return 0;
    // Waits up to EPSB_MIB_TICKS, in 25-tick steps, for another task's exchange to finish.
    Tick begin = ticks_now();
    while (p->mib_user >= 0 && ticks_now() - begin < EPSB_MIB_TICKS) task_wait(0, 25);
    if (p->mib_user >= 0) {
        printf("EpsonInterfacePort: the MIB node stays busy; request dropped\n");
        return 0;
    }
    Connection* c = &p->nodes[EPSB_MIB];
    if (!is_open(*c)) return 0;
    // Every request has the id 1: a reply that came too late is dropped now.
    uint8_t late[1024];
    while (dev_read(c->sockfd, late, sizeof late) > 0) continue;
    // Cleared before the write, so readiness from earlier is not taken for this reply.
    p->ready[EPSB_MIB] = 0;
    if (dev_write(c->sockfd, request, static_cast<size_t>(length)) != length) return 0;
    // Set after the write so node_callback posts this task when the node turns readable.
    p->mib_user = task_self();
    set_readfds(&g_connmgr, c->sockfd);
    // The reply is waited for up to EPSB_MIB_TICKS, in 100-tick steps.
    begin = ticks_now();
    while (!p->ready[EPSB_MIB] && ticks_now() - begin < EPSB_MIB_TICKS) task_wait(EV_EPSB, 100);
    if (is_open(*c)) clr_readfds(&g_connmgr, c->sockfd);
    bool ready = p->ready[EPSB_MIB];
    p->ready[EPSB_MIB] = 0;
    p->mib_user = -1;
    // A timeout, or a node closed during the wait, gives 0.
    if (!ready || !is_open(*c)) return 0;
    ssize_t n = dev_read(c->sockfd, reply, static_cast<size_t>(capacity));
    return n > 0 ? static_cast<int>(n) : 0;
}

// Waits once, up to timeout, for the trap node to become readable; 0 means nothing came,
// EPSB_TRAP_CLOSED a closed node, -1 another port type or a read error.
int epsb_trap_read(PeripheralIO* port, uint8_t* buffer, int capacity, Tick timeout) {
    EpsonInterfacePort* p = epsb_port(port);
    if (!p) return -1;
    Connection* c = &p->nodes[EPSB_TRAP];
    if (!is_open(*c)) return EPSB_TRAP_CLOSED;
    // Registers this task as the one node_callback posts for the trap node.
    p->trap_task = task_self();
    p->ready[EPSB_TRAP] = 0;
    set_readfds(&g_connmgr, c->sockfd);
    task_wait(EV_EPSB, timeout);
    // The port's stop closed the node (and let this reader go) meanwhile.
    if (!is_open(*c) || p->trap_task != task_self()) return EPSB_TRAP_CLOSED;
    // Woken by a timeout or another event with no trap ready.
    if (!p->ready[EPSB_TRAP]) return 0;
    p->ready[EPSB_TRAP] = 0;
    ssize_t n = dev_read(c->sockfd, buffer, static_cast<size_t>(capacity));
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) {
        printf("EpsonInterfacePort: the trap node failed: %s; restarting\n", strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

// Nothing is sent while the trap node is closed; a failed write is only reported.
void epsb_trap_ack(PeripheralIO* port) {
    EpsonInterfacePort* p = epsb_port(port);
    if (!p || !is_open(p->nodes[EPSB_TRAP])) return;
    static const uint8_t ack[2] = {0xC2, 0x00};
    if (dev_write(p->nodes[EPSB_TRAP].sockfd, ack, 2) != 2)
        printf("EpsonInterfacePort: trap acknowledgement not written\n");
}

// A notice while epson_open_print is not waiting is ignored.
void epsb_print_opened(PeripheralIO* port) {
    EpsonInterfacePort* p = epsb_port(port);
    if (!p || p->print_waiter < 0) return;
    p->print_opened = 1;
    task_post(p->print_waiter, EV_EPSB);
}

// Sets connected as well, which is what lets open accept jobs in DOT4 mode.
void epsb_announced(PeripheralIO* port) {
    EpsonInterfacePort* p = epsb_port(port);
    if (!p) return;
    p->announced = 1;
    p->connected = 1;
}
