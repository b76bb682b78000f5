// Buffered connection streams over loopback sockets, driven through the kernel.
#include "core/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/conn_io.h"
#include "tests/unit/conn_test_util.h"

namespace {

using conn_test::ConnFixture;

// What the stream task and the test share.
struct Shared {
    ConnStream s;
    int peer = -1;
    bool done = false;
    bool waiting_for_test = false;  // the task asks the test to act
    int spool_fd = -1;              // the spool descriptor the stream had
    std::string log;                // what the task observed, in order
};
Shared g;

void note(const char* fmt, int v) {
    char b[64];
    snprintf(b, sizeof b, fmt, v);
    if (!g.log.empty()) g.log += ' ';
    g.log += b;
}

std::string read_to_end(int fd) {
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
    return got;
}

struct StreamCase {
    const char* name;
    const char* first;   // sent before the task runs
    void (*body)();      // the task, on g.s
    uint32_t post;       // events posted to the task once it waits
    const char* second;  // then sent ("" = the peer closes)
    const char* log;     // what the task must have observed
};

std::string text_from(const char* p, int n) {
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : "";
}

const StreamCase kStreamCases[] = {
    {"a read of 10 when the peer sends 4 and closes gives 4, then -1", "abcd",
     [] {
         char b[10];
         note("%d", stream_read(&g.s, b, 10));
         note("%d", stream_read(&g.s, b, 10));
         note("end=%d", g.s.end);
     },
     0, "", "4 -1 end=1"},
    {"a skip across two chunks consumes the right bytes of the second", "abcdef",
     [] {
         char b[4] = {};
         stream_read(&g.s, b, 2);
         stream_skip(&g.s, 6);  // "cdef", then "gh" of the next chunk
         note("%d", stream_read(&g.s, b, 2));
         g.log += ' ' + text_from(b, 2);
         note("skipped=%d", g.s.skipped);
     },
     0, "ghij", "2 ij skipped=6"},
    {"a take after a partial read drops the rest of the chunk", "abcdef",
     [] {
         char b[2];
         stream_read(&g.s, b, 2);
         BufDesc view;
         note("%d", stream_take(&g.s, &view, 0));
         g.log += ' ' + text_from(reinterpret_cast<char*>(view.data), view.length);
         note("skipped=%d", g.s.skipped);
     },
     0, "xyz", "1 xyz skipped=4"},
    {"a peek with ownership hands the buffer over", "hello",
     [] {
         BufDesc view;
         note("%d", stream_peek(&g.s, &view, 1));
         g.log += ' ' + text_from(reinterpret_cast<char*>(view.data), view.length);
         note("owner=%d", view.origin != 0);
         note("stream_owns=%d", g.s.buffer.origin != 0);
         buf_release(&view);
     },
     0, nullptr, "1 hello owner=1 stream_owns=0"},
    {"a watched event ends a pending read without data and without the end", "",
     [] {
         g.s.watched = EV_ABORT;
         char b[8];
         note("%d", stream_read(&g.s, b, 8));
         note("end=%d", g.s.end);
         note("events=%x", static_cast<int>(g.s.last_events));
         g.s.watched = 0;
         int n = stream_read(&g.s, b, 5);
         note("%d", n);
         g.log += ' ' + text_from(b, n);
     },
     EV_ABORT, "later", "0 end=0 events=2000000 5 later"},
    {"a server upgrade without a key fails at its set-up and leaves the plain stream usable",
     "plain",
     [] {
         note("%d", upgrade_ssl23(&g.s, 0));
         note("%d", stream_upgrade_tls(&g.s, 0));
         char b[5];
         note("%d", stream_read(&g.s, b, 5));
     },
     0, nullptr, "0 0 5"},
    // One port for TLS and plain text: only a handshake record's first byte
    // leads to the handshake; anything else is left for the plain reader.
    {"a first byte that comes later and is not a handshake record is left unread", "",
     [] {
         note("%d", stream_accept_tls_first(&g.s));
         char b[3];
         int n = stream_read(&g.s, b, 3);
         note("%d", n);
         g.log += ' ' + text_from(b, n);
     },
     0, "GET", "0 3 GET"},
    {"a peer that closes before its first byte meets the plain reader's end", "",
     [] {
         note("%d", stream_accept_tls_first(&g.s));
         char b[1];
         note("%d", stream_read(&g.s, b, 1));
     },
     0, "", "0 -1"},
    {"a peer silent past the deadline is given up", "",
     [] {
         g.s.deadline = ticks_now();
         note("%d", stream_accept_tls_first(&g.s));
     },
     0, nullptr, "-1"},
    {"a handshake record is taken as TLS: without a key the handshake fails", "\x16\x03\x01",
     [] { note("%d", stream_accept_tls_first(&g.s)); }, 0, nullptr, "-1"},
};

const StreamCase* g_stream_case;

void stream_task(intptr_t conn, intptr_t) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    g.s.timeout = 200;
    g_stream_case->body();
    stream_close(&g.s);
    g.done = true;
    task_exit();
}

class Streams : public ConnFixture {
  protected:
    void start(void (*entry)(intptr_t, intptr_t), intptr_t arg = 0) {
        g = Shared{};
        Connection* c = tcp_pair(&g.peer);
        forget(c);  // the stream owns it
        task_create(entry, 0, reinterpret_cast<intptr_t>(c), arg, "stream");
    }
};

TEST_F(Streams, Reads) {
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.name);
        g_stream_case = &c;
        start(stream_task);
        if (*c.first) send(g.peer, c.first, strlen(c.first), 0);
        settle_idle();
        if (c.second) {
            ASSERT_FALSE(g.done) << g.log;
            if (c.post) {
                task_post(g.s.conn->task, c.post);  // the waiting task owns the connection
                settle_idle();
            }
            if (*c.second)
                send(g.peer, c.second, strlen(c.second), 0);
            else
                shutdown(g.peer, SHUT_WR);
        }
        shutdown(g.peer, SHUT_WR);  // lets the close drain end at once
        ASSERT_TRUE(settle([] { return g.done; })) << g.log;
        EXPECT_EQ(g.log, c.log);
        TearDown();
        SetUp();
    }
}

// --- Spool and close --------------------------------------------------------------------

void spool_task(intptr_t conn, intptr_t destroy) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    stream_spool_printf(&g.s, "body %d\r\n", 42);
    g.spool_fd = g.s.spool_fd;
    stream_printf(&g.s, "head\r\n");
    if (destroy)
        stream_destroy(&g.s);
    else
        stream_close(&g.s);
    g.done = true;
    task_exit();
}

// stream_close sends the spooled body before it shuts the connection down;
// stream_destroy drops it.  Either way the spool descriptor is closed.
TEST_F(Streams, CloseSendsTheSpoolAndClosesItsDescriptor) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        start(spool_task, destroy);
        shutdown(g.peer, SHUT_WR);
        ASSERT_TRUE(settle([] { return g.done; }));
        EXPECT_EQ(read_to_end(g.peer), destroy ? "head\r\n" : "head\r\nbody 42\r\n");
        ASSERT_GE(g.spool_fd, 0);
        errno = 0;
        EXPECT_EQ(fcntl(g.spool_fd, F_GETFD), -1) << "spool descriptor left open";
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(g.s.spool_fd, -1);
        TearDown();
        SetUp();
    }
}

void flush_task(intptr_t conn, intptr_t) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    // A body longer than one piece, sent from an offset and then cut off;
    // what lies before the offset stays and goes out at the close.
    static const std::string body(1000, 'b');
    stream_spool_write(&g.s, "head", 4);
    stream_spool_write(&g.s, body.data(), static_cast<int>(body.size()));
    note("%d", stream_spool_flush(&g.s, 4));
    note("%ld", stream_spool_seek(&g.s, 0, SEEK_END));
    stream_close(&g.s);
    g.done = true;
    task_exit();
}

TEST_F(Streams, SpoolFlushSendsFromTheOffsetAndCutsTheSpoolBack) {
    start(flush_task);
    shutdown(g.peer, SHUT_WR);
    ASSERT_TRUE(settle([] { return g.done; }));
    EXPECT_EQ(g.log, "0 4");
    EXPECT_EQ(read_to_end(g.peer), std::string(1000, 'b') + "head");
}

void reset_flush_task(intptr_t conn, intptr_t) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    // An answer spooled as the IPP server does: body, then its head, and
    // then the head flushed first; the peer has reset the connection.
    static const std::string body(1000, 'b');
    stream_spool_write(&g.s, body.data(), static_cast<int>(body.size()));
    stream_spool_write(&g.s, "head", 4);
    note("%d", stream_spool_flush(&g.s, 1000));
    note("%d", stream_spool_flush(&g.s, 0));
    note("%ld", stream_spool_seek(&g.s, 0, SEEK_END));
    stream_close(&g.s);
    g.done = true;
    task_exit();
}

// A peer gone before its answer: the failed flush is logged once and drops
// the answer, so neither the body flush after a failed head nor the close
// sends a piece of it again (each used to log the line anew).
TEST_F(Streams, FailedFlushIsLoggedOnceAndDropsTheAnswer) {
    g = Shared{};
    Connection* c = tcp_pair(&g.peer);
    forget(c);
    linger reset{1, 0};
    setsockopt(g.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(g.peer);  // a reset: the board's first write fails
    // The fixture closes the peer's number at the end: it now names /dev/null.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null_fd, g.peer);
    close(null_fd);
    testing::internal::CaptureStdout();
    task_create(reset_flush_task, 0, reinterpret_cast<intptr_t>(c), 0, "stream");
    bool done = settle([] { return g.done; });
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(g.log, "-1 -1 0");
    EXPECT_EQ(out, "Write TempFile Response!\n");
}

void close_task(intptr_t conn, intptr_t) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    stream_printf(&g.s, "bye\r\n");
    stream_close(&g.s);
    g.done = true;
    task_exit();
}

// Every stream_close drains what the peer still sends; a peer that keeps its
// side open, silent or sending without end, must not hold the task for long.
TEST_F(Streams, CloseDrainStaysShort) {
    for (bool flooding : {false, true}) {
        SCOPED_TRACE(flooding ? "flooding peer" : "silent peer");
        start(close_task);
        settle_idle();  // the close is under way; a flooding peer starts now
        static const std::string junk(4096, 'j');
        if (flooding) each_turn = [] { send(g.peer, junk.data(), junk.size(), MSG_DONTWAIT); };
        Tick ticks = 0;
        while (!g.done && ticks <= CONN_DRAIN_TICKS + 2) {
            tick();
            ++ticks;
        }
        EXPECT_TRUE(g.done) << "close still draining after " << ticks << " ticks";
        each_turn = nullptr;
        char b[5];
        EXPECT_EQ(recv(g.peer, b, 5, 0), 5);
        TearDown();
        SetUp();
    }
}

void stalled_write_task(intptr_t conn, intptr_t) {
    stream_init(&g.s);
    stream_attach(&g.s, reinterpret_cast<Connection*>(conn), nullptr);
    int small = 4096;
    setsockopt(g.s.conn->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    static const std::string big(1024 * 1024, 'w');
    note("%d", stream_write(&g.s, big.data(), static_cast<int>(big.size())));
    stream_destroy(&g.s);
    g.done = true;
    task_exit();
}

// A peer that stops reading: the write gives up after the stream's idle
// limit even though the stream has no read time-out.
TEST_F(Streams, WriteToAPeerThatStopsReadingEnds) {
    g = Shared{};
    Connection* c = tcp_pair(&g.peer, 4096);
    forget(c);
    task_create(stalled_write_task, 0, reinterpret_cast<intptr_t>(c), 0, "stream");
    settle_idle();
    ASSERT_TRUE(g.log.empty()) << "the write did not have to wait";
    for (Tick t = 0; t < STREAM_WRITE_IDLE_TICKS + CONN_DRAIN_TICKS + 2 && !g.done; ++t) tick();
    ASSERT_TRUE(g.done);
    EXPECT_EQ(g.log, "-2");
}

}  // namespace
