// Buffered connection streams.
#include "core/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/task.h"
#include "core/tls.h"

namespace {

// Makes sure the buffer holds data; 0 at the end of the stream or when a
// watched event ended the read.
int ensure_data(ConnStream* s) {
    while (s->buffer.length <= 0) {
        if (!stream_fill(s)) return 0;
        if (s->last_events) return 0;
        if (s->buffer.length <= 0 && task_self() < 0) return 0;  // nothing can wait here
    }
    return 1;
}

// Cuts *timeout (0 = none) to what is left before the stream's deadline;
// false once the deadline has passed.
bool deadline_left(const ConnStream* s, Tick* timeout) {
    if (s->deadline == 0) return true;
    Tick left = s->deadline - ticks_now();
    if (left <= 0) return false;
    if (*timeout == 0 || left < *timeout) *timeout = left;
    return true;
}

int upgrade(ConnStream* s, int client, int kind, const char* host) {
    if (!s->conn) return 0;
    if (s->tls) return 1;
    // Bytes that came in clear before the switch (behind the request or the
    // command that asked for it) could have been put there by anyone on the
    // way; read after the handshake they would pass for the peer's own words
    // inside the session.  They are dropped.
    if (s->buffer.length > 0) {
        printf("%s: %d bytes sent in clear before the switch to TLS dropped\n",
               task_name(task_self()), static_cast<int>(s->buffer.length));
        stream_skip(s, static_cast<int>(s->buffer.length));
    }
    Tick limit = 0;
    if (!client && !deadline_left(s, &limit)) return 0;
    ssl_st* session =
        client ? ssl_connect(kind, s->conn, host) : tls_server_accept(kind, s->conn, limit);
    if (!session) return 0;
    s->tls = session;
    return 1;
}

int spool_write_all(int fd, const char* p, int length) {
    int done = 0;
    while (done < length) {
        ssize_t w = write(fd, p + done, static_cast<size_t>(length - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<int>(w);
    }
    return done;
}

// Formats into a scratch buffer and hands the text (cut to the buffer) to
// put: stream_write or stream_spool_write.
__attribute__((format(printf, 3, 0))) int scratch_printf(ConnStream* s,
                                                         int (*put)(ConnStream*, const void*, int),
                                                         const char* format, va_list ap) {
    char scratch[STREAM_SCRATCH];
    int n = vsnprintf(scratch, sizeof scratch, format, ap);
    if (n < 0) return -1;
    return put(s, scratch, std::min(n, STREAM_SCRATCH - 1));
}

}  // namespace

void stream_init(ConnStream* s) {
    s->buffer = BufDesc{};
    s->skipped = s->written = 0;
    s->conn = nullptr;
    s->timeout = 0;
    s->deadline = 0;
    s->read_limit = 0;
    s->end = 0;
    s->write_result = 0;
    s->last_events = s->watched = 0;
    s->tls = nullptr;
    s->spool_fd = -1;
    s->spool_held = 0;
}

void stream_attach(ConnStream* s, Connection* conn, BufDesc* initial) {
    s->conn = conn;
    if (initial) buf_move(&s->buffer, initial);
    s->end = 0;
    s->skipped = 0;
    s->written = 0;
    s->write_result = 0;
    s->timeout = 0;
    s->deadline = 0;
}

void buf_move(BufDesc* dst, BufDesc* src) {
    buf_release(dst);
    *dst = *src;
    src->origin = 0;
    src->length = 0;
}

int buf_copy(BufDesc* dst, const BufDesc* src) {
    if (dst->base != src->base) return 0;
    uint32_t origin = dst->origin ? dst->origin : src->origin;
    dst->data = src->data;
    dst->length = src->length;
    dst->capacity = src->capacity;
    dst->base = src->base;
    dst->origin = origin;
    return 1;
}

// --- Reads -------------------------------------------------------------------------

int stream_fill(ConnStream* s) {
    if (s->end) return 0;
    if (s->buffer.length > 0) s->skipped += s->buffer.length;
    buf_release(&s->buffer);
    s->buffer = BufDesc{};
    s->last_events = 0;
    if (!s->conn || (s->read_limit > 0 && s->skipped >= s->read_limit)) {
        s->end = 1;
        if (s->conn) s->end_result = IO_CLOSED;
        return 0;
    }
    uint32_t events = s->watched;
    uint32_t* watch = s->watched ? &events : nullptr;
    Tick timeout = s->timeout;
    int r = IO_TIMEOUT;
    if (deadline_left(s, &timeout))
        r = s->tls ? tls_read(s->tls, &s->buffer, timeout, watch)
                   : conn_read(s->conn, &s->buffer, timeout, watch);
    s->last_events = watch ? events : 0;
    if (r < 0) {
        buf_release(&s->buffer);
        s->buffer = BufDesc{};
        s->end = 1;
        s->end_result = r;
        return 0;
    }
    if (s->read_limit > 0 && s->buffer.length > s->read_limit - s->skipped)
        s->buffer.length = s->read_limit - s->skipped;
    return 1;
}

int stream_peek(ConnStream* s, BufDesc* out, int take_ownership) {
    *out = BufDesc{};
    if (!ensure_data(s)) return 0;
    *out = s->buffer;
    if (take_ownership) {
        s->buffer.origin = 0;
    } else {
        out->origin = 0;
    }
    return 1;
}

int stream_take(ConnStream* s, BufDesc* out, int take_ownership) {
    *out = BufDesc{};
    if (!stream_fill(s)) return 0;
    if (s->last_events) return 0;  // a watched event ended the read: no new fill
    return stream_peek(s, out, take_ownership);
}

int stream_read(ConnStream* s, void* dst, int n) {
    auto* p = static_cast<uint8_t*>(dst);
    int copied = 0;
    while (copied < n) {
        if (!ensure_data(s)) break;
        int k = std::min(n - copied, static_cast<int>(s->buffer.length));
        memcpy(p + copied, s->buffer.data, static_cast<size_t>(k));
        s->buffer.data += k;
        s->buffer.length -= k;
        copied += k;
    }
    if (copied == 0 && n > 0 && s->end) return -1;
    return copied;
}

void stream_skip(ConnStream* s, int n) {
    while (n > 0) {
        if (!ensure_data(s)) return;
        int k = std::min(n, static_cast<int>(s->buffer.length));
        s->buffer.data += k;
        s->buffer.length -= k;
        s->skipped += k;
        n -= k;
    }
}

// --- Writes ----------------------------------------------------------------------------

int stream_write(ConnStream* s, const void* data, int length) {
    if (length == 0) return 0;
    if (!s->conn) return -1;
    if (s->conn->shut & CONN_SHUT_WRITE) return IO_CLOSED;  // its end went out already
    if (s->spool_held && stream_spool_flush(s, 0) < 0 && s->write_result == 0) return -1;
    if (s->write_result < 0) return s->write_result;
    Tick timeout = s->timeout != 0 ? s->timeout : STREAM_WRITE_IDLE_TICKS;
    int r = s->tls ? tls_write(s->tls, data, length, 0, timeout)
                   : conn_write(s->conn, data, length, 0, timeout);
    if (r > 0) s->written += r;
    if (r < 0) s->write_result = r;
    return r;
}

int stream_write_some(ConnStream* s, const void* data, int length) {
    if (length == 0) return 0;
    if (!s->conn) return -1;
    if (s->conn->shut & CONN_SHUT_WRITE) return IO_CLOSED;  // its end went out already
    if (s->spool_held && stream_spool_flush(s, 0) < 0 && s->write_result == 0) return -1;
    if (s->write_result < 0) return s->write_result;
    int r =
        s->tls ? tls_write(s->tls, data, length, 1, 0) : conn_write(s->conn, data, length, 1, 0);
    if (r > 0) s->written += r;
    if (r < 0) s->write_result = r;
    return r;
}

int stream_printf(ConnStream* s, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = scratch_printf(s, stream_write, format, ap);
    va_end(ap);
    return r;
}

int upgrade_ssl23(ConnStream* s, int client) {
    return upgrade(s, client, TLS_KIND_FTP, nullptr);
}
int stream_upgrade_tls(ConnStream* s, int client) {
    return upgrade(s, client, TLS_KIND_STREAM, nullptr);
}
int stream_accept_tls_first(ConnStream* s) {
    if (s->tls) return 1;
    if (!s->conn || s->buffer.length > 0) return 0;
    for (;;) {
        uint8_t first;
        ssize_t n = recv(s->conn->sockfd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) {
            if (first != TLS_HANDSHAKE_RECORD) return 0;
            return upgrade(s, 0, TLS_KIND_STREAM, nullptr) ? 1 : -1;
        }
        // The end or a failure: the plain reader meets it as it would.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
        Tick limit = s->timeout;
        if (!deadline_left(s, &limit)) return -1;
        if (conn_wait(s->conn, 0, 0, limit) == 0) return -1;  // nothing came in time
    }
}

int stream_upgrade_tls_host(ConnStream* s, const char* host) {
    return upgrade(s, 1, TLS_KIND_STREAM, host);
}

// --- Spool ------------------------------------------------------------------------------

int spool_create() {
    std::string path = board_path("/var/tmp/httpd-temp.XXXXXX");
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        perror("mkstemp");
        return -1;
    }
    unlink(path.c_str());  // the file goes with its descriptor
    return fd;
}

int stream_spool_write(ConnStream* s, const void* data, int length) {
    if (s->spool_fd < 0) s->spool_fd = spool_create();
    if (s->spool_fd < 0) return -1;
    return spool_write_all(s->spool_fd, static_cast<const char*>(data), length);
}

int stream_spool_printf(ConnStream* s, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = scratch_printf(s, stream_spool_write, format, ap);
    va_end(ap);
    return r;
}

long stream_spool_seek(ConnStream* s, long offset, int whence) {
    if (s->spool_fd < 0) return -1;
    return static_cast<long>(lseek(s->spool_fd, offset, whence));
}

namespace {

// Cuts the spool back to offset: what lay beyond it was sent or given up.
int stream_spool_cut(ConnStream* s, long offset) {
    if (ftruncate(s->spool_fd, offset) != 0) return -1;
    lseek(s->spool_fd, offset, SEEK_SET);
    return 0;
}

}  // namespace

int stream_spool_drop(ConnStream* s, long offset) {
    s->spool_held = 0;
    if (s->spool_fd < 0) return -1;
    return stream_spool_cut(s, offset);
}

int stream_spool_flush(ConnStream* s, long offset) {
    s->spool_held = 0;
    if (s->spool_fd < 0) return -1;
    if (lseek(s->spool_fd, offset, SEEK_SET) < 0) return -1;
    // A stream whose write failed before sends nothing more (that failure
    // was logged): the rest of an answer whose start never went out would
    // only be a fragment to the peer.
    if (s->write_result < 0) {
        stream_spool_cut(s, offset);
        return -1;
    }
    char piece[SPOOL_PIECE];
    for (;;) {
        ssize_t n = read(s->spool_fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("Reading TempFile");
            // What went out of it so far is only a part: nothing more goes.
            if (s->write_result == 0) s->write_result = IO_ERROR;
            stream_spool_cut(s, offset);
            return -1;
        }
        if (n == 0) break;
        if (stream_write(s, piece, static_cast<int>(n)) != n) {
            printf("Write TempFile Response!\n");
            // Dropped, not kept for stream_close to send again: the peer
            // would get the answer's start a second time after a part of it.
            if (s->write_result == 0) s->write_result = IO_ERROR;
            stream_spool_cut(s, offset);
            return -1;
        }
    }
    return stream_spool_cut(s, offset);
}

// --- End ---------------------------------------------------------------------------------

int stream_end_writes(ConnStream* s) {
    if (!s->conn || (s->conn->shut & CONN_SHUT_WRITE)) return 0;
    if (s->spool_fd >= 0) stream_spool_flush(s, 0);
    if (s->tls) {
        Tick timeout = s->timeout != 0 ? s->timeout : STREAM_WRITE_IDLE_TICKS;
        // The write side is shut only behind a whole close_notify: shut
        // before it, the alert's rest would never go out and the session's
        // end in stream_close would write on a shut socket.
        if (!tls_end_writes(s->tls, timeout)) {
            if (s->write_result == 0) s->write_result = IO_ERROR;
            return 0;
        }
    }
    conn_shutdown(s->conn, 1, 0);
    return 1;
}

void stream_close(ConnStream* s) {
    if (s->conn) {
        if (s->spool_fd >= 0) stream_spool_flush(s, 0);
        if (s->tls) {
            tls_close(s->tls);
            s->tls = nullptr;
        }
        conn_shutdown_both(s->conn);
        conn_free(s->conn);
        s->conn = nullptr;
    }
    if (s->spool_fd >= 0) {
        close(s->spool_fd);
        s->spool_fd = -1;
    }
    buf_release(&s->buffer);
    s->buffer = BufDesc{};
}

void stream_destroy(ConnStream* s) {
    if (s->spool_fd >= 0) {
        close(s->spool_fd);
        s->spool_fd = -1;
    }
    stream_close(s);
}
