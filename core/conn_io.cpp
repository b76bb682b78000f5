// Waiting socket I/O: transfers that wait through the connection manager.
#include "core/conn_io.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/task.h"
#include "core/tls.h"

namespace {

bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int socket_type(Connection* c) {
    if (c->socktype == 0 && c->pfamily != 0) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(c->sockfd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) c->socktype = type;
    }
    return c->socktype;
}

// One non-blocking read: a socket with recv, a device through the device seam.
ssize_t read_once(Connection* c, void* buf, size_t n, int flags = 0) {
    if (c->pfamily == 0) return dev_read(c->sockfd, buf, n);
    ssize_t r = recv(c->sockfd, buf, n, flags | MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) r = ::read(c->sockfd, buf, n);
    return r;
}

// One non-blocking write; a peer that has gone never raises SIGPIPE.
ssize_t write_once(Connection* c, const void* data, size_t n) {
    if (c->pfamily == 0) return dev_write(c->sockfd, data, n);
    ssize_t r = send(c->sockfd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) r = ::write(c->sockfd, data, n);
    return r;
}

// Bytes waiting on the descriptor, or -1 when the count cannot be read.
int bytes_waiting(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n < 0 ? 0 : n;
}

// Looks at a socket without taking data: 1 with data waiting, 0 while it is
// open and quiet, IO_CLOSED when the peer closed, IO_ERROR when it failed or
// was reset.
int peer_state(Connection* c) {
    uint8_t peek;
    ssize_t n = recv(c->sockfd, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return 1;
    if (n == 0) return IO_CLOSED;
    return would_block(errno) ? 0 : IO_ERROR;
}

// The task's wait for bytes from the peer is over: its length is added to
// the connection's total.
void conn_io_read_wait_over(Connection* c) {
    if (c->read_wait_since != 0) c->read_waited += ticks_now() - c->read_wait_since;
    c->read_wait_since = 0;
}

// Bytes came from the peer: when, and how many in all.
void note_read(Connection* c, int n) {
    c->last_read = ticks_now();
    c->bytes_in += static_cast<uint64_t>(n);
}

// Step 1 of every waiting read: a watched bit already pending ends the call.
// Returns true when it did (the watch word then holds the bits).
bool watched_pending(uint32_t* watch, uint32_t* watched) {
    *watched = watch ? *watch : 0;
    if (!watch) return false;
    *watch = 0;
    if (!*watched) return false;
    uint32_t p = task_events_take(*watched);
    if (!p) return false;
    *watch = p;
    return true;
}

// The common loop of the waiting reads.  attempt() returns > 0 (data), 0
// (nothing yet: wait), or a negative result.  The wait is for reading, or
// for writing while *write is set.
template <typename Attempt>
int read_loop(Connection* c, Tick timeout, uint32_t* watch, Attempt attempt,
              const int* write = nullptr) {
    uint32_t watched;
    if (watched_pending(watch, &watched)) return 0;
    if (c->sockfd < 0) return IO_ERROR;
    for (;;) {
        if (c->cut) return IO_ERROR;
        int r = attempt();
        if (r > 0) note_read(c, r);
        if (r != 0) return r;
        if (task_self() < 0) return 0;
        bool reading = !(write && *write);
        if (reading) {
            conn_io_read_wait_over(c);  // one left open by conn_sendfile counts up to here
            c->read_wait_since = std::max<Tick>(ticks_now(), 1);
        }
        uint32_t ev = conn_wait(c, write ? *write : 0, watched, timeout);
        conn_io_read_wait_over(c);
        if (ev & watched) {
            *watch = ev & watched;
            return 0;
        }
        if (ev & EV_IO_ERROR) return IO_ERROR;
        if (ev & EV_IO_CLOSED) return IO_CLOSED;
        if (ev & EV_FD) {
            // Ready, perhaps in the same turn as the time-out: take the data
            // that is there before giving up.
            if (!(ev & EV_TIMEOUT)) continue;
            if (c->cut) return IO_ERROR;
            r = attempt();
            if (r > 0) note_read(c, r);
            return r != 0 ? r : IO_TIMEOUT;
        }
        if (ev & EV_TIMEOUT) return IO_TIMEOUT;
        return 0;
    }
}

// The common loop of the waiting writes.  send_once() returns bytes, or -1
// with errno.
template <typename Send>
int write_loop(Connection* c, const void* data, int length, int once, Tick timeout,
               Send send_once) {
    if (c->sockfd < 0) return IO_ERROR;
    if (length <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < length) {
        ssize_t n = send_once(p + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            if (once) return done;
            continue;
        }
        if (n < 0 && !would_block(errno)) return IO_ERROR;
        if (once || task_self() < 0) return done;
        uint32_t ev = conn_wait(c, 1, 0, timeout);
        if (ev & EV_IO_ERROR) return IO_ERROR;
        if (ev & EV_IO_CLOSED) return IO_CLOSED;
        if (ev & EV_FD) continue;
        if (ev & EV_TIMEOUT) return IO_TIMEOUT;
    }
    return done;
}

// The end of a read that took nothing: 0 for "nothing yet", IO_CLOSED or
// IO_ERROR.
int read_nothing(ssize_t n, int err, bool zero_is_close) {
    if (n == 0) return zero_is_close ? IO_CLOSED : 0;
    return would_block(err) ? 0 : IO_ERROR;
}

// A stream socket's chunk without asking the kernel first how many bytes wait
// (a datagram is read whole by the sized read of read_chunk): one
// page is read into a scratch area, and a short read (a request, a command)
// is copied into a buffer of its size.  A full page may be followed by more:
// the rest is read straight after it into a buffer of the largest chunk.
int read_socket_chunk(Connection* c, BufDesc* out, bool zero_is_close) {
    static uint8_t first[4096];
    ssize_t n = read_once(c, first, sizeof first);
    if (n <= 0) return read_nothing(n, errno, zero_is_close);
    int size = n < static_cast<ssize_t>(sizeof first) ? static_cast<int>(n) : CONN_READ_MAX;
    if (!buf_alloc(out, size)) return IO_ERROR;
    memcpy(out->data, first, static_cast<size_t>(n));
    if (size == CONN_READ_MAX) {
        ssize_t more = read_once(c, out->data + n, static_cast<size_t>(size - n));
        if (more > 0) {
            n += more;
        } else if (more < 0 && !would_block(errno)) {
            // The kernel reports a reset once; the next read would only see
            // the end and take the broken connection for one that ended well.
            buf_release(out);
            *out = BufDesc{};
            return IO_ERROR;
        }  // an end is met again by the next read
    }
    c->read_full = n == CONN_READ_MAX;
    out->length = static_cast<int32_t>(n);
    return static_cast<int>(n);
}

// Reads one chunk into a new heap buffer.  zero_is_close: a 0-byte read
// means the peer closed (sockets) rather than "nothing yet" (devices).
int read_chunk(Connection* c, BufDesc* out, bool zero_is_close) {
    if (c->pfamily != 0 && !c->read_full && socket_type(c) == SOCK_STREAM)
        return read_socket_chunk(c, out, zero_is_close);
    int avail = c->read_full ? CONN_READ_MAX : bytes_waiting(c->sockfd);
    if (avail < 0) {
        if (c->pfamily != 0) return IO_ERROR;
        avail = 0;  // devices need not count their bytes
    }
    int size = avail > 0 ? std::min(avail, CONN_READ_MAX) : CONN_READ_DEFAULT;
    if (!buf_alloc(out, size)) return IO_ERROR;
    ssize_t n = read_once(c, out->data, static_cast<size_t>(size));
    c->read_full = n == CONN_READ_MAX;
    if (n > 0) {
        out->length = static_cast<int32_t>(n);
        return static_cast<int>(n);
    }
    int err = errno;
    buf_release(out);
    *out = BufDesc{};
    return read_nothing(n, err, zero_is_close);
}

}  // namespace

void conn_cut(Connection* c) {
    if (!c || c->sockfd < 0 || c->cut) return;
    c->cut = 1;
    shutdown(c->sockfd, SHUT_RDWR);
    if (c->task >= 0) task_post(c->task, EV_ABORT);
}

uint32_t conn_wait(Connection* c, int write, uint32_t extra, Tick timeout) {
    if (task_self() < 0) return 0;
    int fd = c->sockfd;
    if ((write ? set_writefds(&g_connmgr, fd) : set_readfds(&g_connmgr, fd)) != 0)
        return EV_IO_ERROR;
    // poll wakes the owner of a registered connection: for this wait, that
    // is the calling task.
    int saved_owner = c->task;
    bool linked = c->link.is_linked();
    c->task = task_self();
    if (!linked) connmgr_link(&g_connmgr, c);
    uint32_t r = task_wait(extra | EV_SOCKET_WAIT, timeout);
    if (write)
        clr_writefds(&g_connmgr, fd);
    else
        clr_readfds(&g_connmgr, fd);
    if (!linked) connmgr_unlink(&g_connmgr, c);
    c->task = saved_owner;
    return r;
}

void conn_keepalive(Connection* c) {
    int idle = CONN_KEEPALIVE_IDLE, interval = CONN_KEEPALIVE_INTERVAL,
        count = CONN_KEEPALIVE_PROBES;
    board_tcp_keepalive(&idle, &interval, &count);
    int on = 1;
    if (setsockopt(c->sockfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(c->sockfd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(c->sockfd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(c->sockfd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        perror("keepalive");
}

// --- Reads ---------------------------------------------------------------------------

int conn_read(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch) {
    *out = BufDesc{};
    int r = read_loop(c, timeout, watch, [&] { return read_chunk(c, out, true); });
    if (r > 0) net_activity_led();
    return r;
}

int conn_read_wait(Connection* c, Tick timeout, uint32_t* watch, int (*attempt)(void*, int*),
                   void* ctx) {
    int write = 0;
    return read_loop(
        c, timeout, watch, [&] { return attempt(ctx, &write); }, &write);
}

int conn_read_device(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch) {
    *out = BufDesc{};
    return read_loop(c, timeout, watch, [&] { return read_chunk(c, out, false); });
}

int conn_read_into(Connection* c, void* buf, int size, Tick timeout, uint32_t* watch) {
    if (size <= 0) return 0;
    return read_loop(c, timeout, watch, [&]() -> int {
        int avail = bytes_waiting(c->sockfd);
        if (avail < 0 && c->pfamily != 0) return IO_ERROR;
        int n = avail > 0 ? std::min(avail, size) : size;
        ssize_t r = read_once(c, buf, static_cast<size_t>(n));
        if (r > 0) return static_cast<int>(r);
        // A 0-byte read is the peer's close on a stream socket (waiting on
        // it would never end), an empty datagram on a datagram socket and
        // "nothing yet" on a device.
        if (r == 0) return c->pfamily != 0 && socket_type(c) == SOCK_STREAM ? IO_CLOSED : 0;
        if (would_block(errno)) return 0;
        return IO_ERROR;
    });
}

int conn_recvfrom(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch) {
    *out = BufDesc{};
    bool datagram = c->pfamily == 0 || socket_type(c) != SOCK_STREAM;
    int r = read_loop(c, timeout, watch, [&]() -> int {
        for (;;) {
            if (!buf_alloc(out, CONN_DATAGRAM_MAX)) return IO_ERROR;
            ssize_t n;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            if (c->connected || c->pfamily == 0) {
                n = read_once(c, out->data, CONN_DATAGRAM_MAX);
                from_len = 0;
            } else {
                n = recvfrom(c->sockfd, out->data, CONN_DATAGRAM_MAX, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
            }
            int err = errno;
            if (n < 0) {
                buf_release(out);
                *out = BufDesc{};
                return would_block(err) ? 0 : IO_ERROR;
            }
            if (n == 0) {
                buf_release(out);
                *out = BufDesc{};
                if (!datagram) return IO_CLOSED;
                continue;  // an empty datagram: nothing to deliver, the socket stays open
            }
            if (from_len > 0) {
                // Our own broadcasts come back to us: drop them.
                uint32_t own = conn_own_ipv4();
                if (from.ss_family == AF_INET && own != 0 &&
                    reinterpret_cast<sockaddr_in&>(from).sin_addr.s_addr == own) {
                    buf_release(out);
                    *out = BufDesc{};
                    continue;
                }
                memcpy(&c->remote, &from, std::min<size_t>(from_len, sizeof c->remote));
                c->remote_len = from_len;
            }
            out->length = static_cast<int32_t>(n);
            return static_cast<int>(n);
        }
    });
    if (r > 0) net_activity_led();
    return r;
}

int conn_peer_gone(Connection* c, int64_t keep_from) {
    if (c->sockfd < 0 || c->cut) return 1;
    if (c->pfamily == 0 || socket_type(c) != SOCK_STREAM) return 0;
    pollfd p{c->sockfd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    // A reset (or an end both ways): the peer is gone, whatever it sent.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 1;
    if (!(p.revents & POLLRDHUP)) return 0;
    // The peer sent its end.  It still waits for an answer when what it
    // announced has all come before it (or its close ends its data).
    if (keep_from < 0) return 1;
    int unread = bytes_waiting(c->sockfd);
    return unread >= 0 && unread >= keep_from ? 0 : 1;
}

uint64_t conn_bytes_arrived(Connection* c) {
    uint64_t total = c->bytes_in;
    if (c->pfamily != 0 && c->sockfd >= 0) {
        int waiting = bytes_waiting(c->sockfd);
        if (waiting > 0) total += static_cast<uint64_t>(waiting);
    }
    return total;
}

Tick conn_read_waited(const Connection* c) {
    Tick now = ticks_now();
    Tick under_way =
        c->read_wait_since != 0 && now > c->read_wait_since ? now - c->read_wait_since : 0;
    return c->read_waited + under_way;
}

int conn_probe(Connection* c, Tick timeout) {
    if (c->sockfd < 0 || c->cut) return 0;
    bool timed_out = false;
    for (;;) {
        int state = peer_state(c);
        if (state != 0) return state > 0 ? 1 : 0;  // data waiting, or closed or failed
        if (timed_out || task_self() < 0) return 1;
        uint32_t ev = conn_wait(c, 0, 0, timeout);
        if (ev & (EV_IO_ERROR | EV_IO_CLOSED)) return 0;
        if (ev & EV_TIMEOUT) timed_out = true;
        if (!(ev & EV_FD) && timed_out) return 1;
    }
}

// --- Writes ---------------------------------------------------------------------------

int conn_write(Connection* c, const void* data, int length, int once, Tick timeout) {
    int r = write_loop(c, data, length, once, timeout,
                       [&](const void* p, size_t n) { return write_once(c, p, n); });
    if (r > 0) net_activity_led();
    return r;
}

int conn_write_all(Connection* c, const void* data, int length, int once, Tick timeout) {
    return conn_write(c, data, length, once, timeout);
}

int conn_sendto(Connection* c, const void* data, int length, int once, Tick timeout) {
    if (c->connected || c->pfamily == 0 || c->remote.ss_family == AF_UNSPEC)
        return conn_write(c, data, length, once, timeout);
    return write_loop(c, data, length, once, timeout, [&](const void* p, size_t n) {
        return sendto(c->sockfd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&c->remote), c->remote_len);
    });
}

int conn_writev(Connection* c, const iovec* pieces, int count) {
    if (c->sockfd < 0) return IO_ERROR;
    if (c->pfamily == 0) return static_cast<int>(::writev(c->sockfd, pieces, count));
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    m.msg_iovlen = static_cast<size_t>(count);
    return static_cast<int>(sendmsg(c->sockfd, &m, MSG_NOSIGNAL | MSG_DONTWAIT));
}

int conn_packet_write(Connection* c, const void* data, int length, int once, Tick timeout) {
    return write_loop(c, data, length, once, timeout, [&](const void* p, size_t n) {
        return sendto(c->sockfd, p, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&c->remote),
                      20);
    });
}

int conn_packet_read(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch) {
    *out = BufDesc{};
    uint32_t watched;
    if (watched_pending(watch, &watched)) return -1;
    if (c->sockfd < 0 || !buf_alloc(out, CONN_DATAGRAM_MAX)) return -1;
    ssize_t n = recv(c->sockfd, out->data, CONN_DATAGRAM_MAX, MSG_DONTWAIT);
    if (n > 0) {
        out->length = static_cast<int32_t>(n);
        return static_cast<int>(n);
    }
    buf_release(out);
    *out = BufDesc{};
    uint32_t ev = conn_wait(c, 0, watched, timeout);
    if (watch) *watch = ev & watched;
    return -1;
}

// --- Socket to device ----------------------------------------------------------------

int conn_sendfile(Connection* c, int out_fd, Tick idle_timeout, uint32_t* watch) {
    uint32_t watched;
    if (watched_pending(watch, &watched)) return 0;
    if (c->sockfd < 0 || c->cut) return IO_ERROR;
    for (;;) {
        if (c->carry_len == 0) {
            int avail = bytes_waiting(c->sockfd);
            if (avail < 0) return IO_ERROR;
            if (avail == 0) {
                // The task waits for its client from here until bytes come.
                if (c->read_wait_since == 0) c->read_wait_since = std::max<Tick>(ticks_now(), 1);
                // Waits a tick for news; a reset must not pass for a close, so
                // that the caller can tell a cut-short transfer from a whole one.
                int state = peer_state(c);
                if (state == 0 && task_self() >= 0) {
                    uint32_t ev = conn_wait(c, 0, 0, 1);
                    if (ev & EV_IO_ERROR) return IO_ERROR;
                    if (ev & EV_IO_CLOSED) return IO_CLOSED;
                    state = peer_state(c);
                }
                if (state < 0) return state;
                if (idle_timeout == 0) return 0;
                return c->last_activity + idle_timeout < ticks_now() ? IO_TIMEOUT : 0;
            }
            if (!c->carry) {
                c->carry = static_cast<uint8_t*>(malloc(CONN_SENDFILE_MAX));
                if (!c->carry) return IO_ERROR;
            }
            ssize_t n = read_once(c, c->carry, std::min<size_t>(avail, CONN_SENDFILE_MAX));
            if (n == 0) return IO_CLOSED;
            if (n < 0) return would_block(errno) ? 0 : IO_ERROR;
            conn_io_read_wait_over(c);
            note_read(c, static_cast<int>(n));
            c->carry_off = 0;
            c->carry_len = static_cast<int32_t>(n);
        }
        ssize_t w = dev_write(out_fd, c->carry + c->carry_off, static_cast<size_t>(c->carry_len));
        if (w > 0) {
            c->carry_off += static_cast<int32_t>(w);
            c->carry_len -= static_cast<int32_t>(w);
            c->last_activity = ticks_now();
            net_activity_led();
            return static_cast<int>(w);
        }
        if (w < 0 && !would_block(errno)) return IO_ERROR;
        // The device is full: wait until its connection says it is writable.
        if (task_self() < 0) return 0;
        if (set_writefds(&g_connmgr, out_fd) != 0) return IO_ERROR;
        uint32_t ev = task_wait(watched | EV_DEV_WRITABLE, idle_timeout);
        clr_writefds(&g_connmgr, out_fd);
        if (ev & watched) {
            *watch = ev & watched;
            return 0;
        }
        if ((ev & EV_DEV_WRITABLE) && !(ev & EV_TIMEOUT)) continue;
        if (ev & EV_TIMEOUT) return IO_TIMEOUT;
        return 0;
    }
}

// --- Reply codes -----------------------------------------------------------------------

int conn_read_reply(Connection* c, BufDesc* buf, Tick timeout, ssl_st* tls, char* line,
                    size_t line_size) {
    // Scanner state: digits collected at the start of the current line, -1
    // while skipping to the next line, -2 while reading the reply's last
    // line through its end.  Each call begins at the start of a line: the
    // previous call read its reply through the line end.
    int digits = 0;
    int value = 0;
    size_t kept = 0;  // bytes of the current line in line
    if (!line) line_size = 0;
    auto reply = [&](int code) {
        if (line_size) line[kept] = '\0';
        return code;
    };
    for (;;) {
        while (buf->length > 0) {
            uint8_t ch = *buf->data;
            ++buf->data;
            --buf->length;
            if (ch == '\n') {
                // Three digits and no "-" (a bare code, or the rest read
                // through here) end the reply; any other line is passed.
                if (digits == 3 || digits == -2) return reply(value);
                digits = value = 0;
                kept = 0;
                continue;
            }
            if (ch != '\r' && kept + 1 < line_size) line[kept++] = static_cast<char>(ch);
            if (digits < 0) continue;
            if (digits < 3) {
                if (ch >= '0' && ch <= '9') {
                    value = value * 10 + (ch - '0');
                    ++digits;
                } else {
                    digits = -1;
                    value = 0;
                }
                continue;
            }
            // Three digits, then anything but "-" makes this the reply's last
            // line: read it through its end.
            digits = ch == '-' ? -1 : -2;
        }
        buf_release(buf);
        *buf = BufDesc{};
        int r = tls ? tls_read(tls, buf, timeout, nullptr) : conn_read(c, buf, timeout, nullptr);
        if (r <= 0) {
            buf_release(buf);
            *buf = BufDesc{};
            return reply(-1);
        }
    }
}
