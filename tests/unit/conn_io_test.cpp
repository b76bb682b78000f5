// Waiting socket I/O through the real kernel, poll manager and loopback sockets.
#include "core/conn_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "tests/unit/conn_test_util.h"

namespace {

using conn_test::ConnFixture;

// What the task and the test share in one case.
struct Io {
    // The connection the task works on; the fixture makes it anew for each case.
    Connection* conn = nullptr;
    // The test's end of the socket pair.
    int peer = -1;
    // 999 is no I/O result, so a result the task never stored shows up in a failure.
    int result = 999;
    bool done = false;
    // The watched event bits given to a call. After a 0 return, the cases below read it as the
    // bits that ended the call.
    uint32_t watch = 0;
    // Filled by conn_read and conn_recvfrom; each case releases it after copying what it needs.
    BufDesc buf;
    std::string data;  // what the task read, or what the peer received
    int waits = 0;     // turns in which the task was waiting on its socket
};
// Global because the task entry and the case lambdas are plain function pointers that cannot
// capture.
Io g_io;

constexpr int KB100 = 100 * 1024;
// An expected value that turns off the result comparison, so the case's check judges the result.
constexpr int ANY = -1000;  // the result is judged by the case's check

// Letters a to w repeat with period 23, which does not divide 4096, so a block lost or repeated at
// a page boundary changes the bytes.
std::string pattern(int n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    return s;
}

// A 4096-byte send buffer, together with the peer's small receive buffer, fills quickly, so large
// writes have to wait.
void small_buffers(Io& io) {
    int small = 4096;
    // The return value is not checked; the kernel may round the size it actually uses.
    setsockopt(io.conn->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// ASSERT in a void helper returns only from this helper, not from the test.
void peer_send(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

// The bytes are copied before the buffer is released, and r is passed through unchanged so the
// case can compare it.
int read_into_data(Io& io, int r) {
    if (r > 0) io.data.assign(reinterpret_cast<char*>(io.buf.data), static_cast<size_t>(r));
    buf_release(&io.buf);
    return r;
}

// One waiting-I/O case: how the pair and the peer are set up, the operation the task runs, and
// what happens while it waits or on each turn.
struct IoCase {
    const char* name;
    bool datagram;         // else a TCP pair whose peer has a small receive buffer
    void (*prepare)(Io&);  // before the task runs
    int (*op)(Io&);        // what the task does
    void (*during)(Io&);   // once the task waits
    void (*each_turn)(Io&);
    // The run loop asserts that the task is still running before each of these ticks. With 100,
    // the result must arrive on tick 100, not on tick 99.
    Tick ticks;  // ticks until the result is due (not one tick earlier)
    int expected;
    void (*check)(Io&);
};

// Case order does not matter; run() builds a fresh pair and fixture state for each case.
const IoCase kCases[] = {
    {"a watched bit already pending returns 0 without touching the socket", false,
     [](Io& io) { peer_send(io.peer, "abc"); },
     [](Io& io) {
         // The task posts EV_ABORT to itself, so the watched bit is pending before conn_read
         // starts. The check then finds all 3 bytes still unread.
         task_post(task_self(), EV_ABORT);
         io.watch = EV_ABORT;
         // A timeout of 0 in these cases means the read waits with no deadline.
         return conn_read(io.conn, &io.buf, 0, &io.watch);
     },
     nullptr, nullptr, 0, 0,
     [](Io& io) {
         EXPECT_EQ(io.watch, EV_ABORT);
         int waiting = 0;
         // FIONREAD reports the bytes still unread on the socket; 3 means the read took nothing.
         ioctl(io.conn->sockfd, FIONREAD, &waiting);
         EXPECT_EQ(waiting, 3);
     }},
    {"a watched event while waiting ends the read with 0", false, nullptr,
     [](Io& io) {
         // No bytes arrive in this case, so only the posted event can end the wait.
         io.watch = EV_ABORT;
         return conn_read(io.conn, &io.buf, 0, &io.watch);
     },
     // While the task waits it owns the connection.
     [](Io& io) { task_post(io.conn->task, EV_ABORT); }, nullptr, 0, 0,
     [](Io& io) { EXPECT_EQ(io.watch, EV_ABORT); }},
    {"data that arrives while waiting is read", false, nullptr,
     [](Io& io) { return read_into_data(io, conn_read(io.conn, &io.buf, 100, nullptr)); },
     [](Io& io) { peer_send(io.peer, "hello"); }, nullptr, 0, 5,
     [](Io& io) { EXPECT_EQ(io.data, "hello"); }},
    {"a stream running full is read in whole chunks, then sized by what waits", false,
     [](Io& io) {
         // 2 * CONN_READ_MAX + 7232 bytes are sent. The expected trace is two full reads filling
         // buffers of CONN_READ_MAX, then 7232 bytes, still in a buffer of CONN_READ_MAX.
         int big = 1 << 20;  // room for two whole chunks and a rest
         setsockopt(io.conn->sockfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
         peer_send(io.peer, pattern(2 * CONN_READ_MAX + 7232));
     },
     [](Io& io) {
         // The three reads are joined and compared with the whole pattern, so a lost or reordered
         // chunk fails the case.
         std::string got;
         for (int i = 0; i < 3; ++i) {
             int r = conn_read(io.conn, &io.buf, 100, nullptr);
             if (r <= 0) return r;
             got.append(reinterpret_cast<char*>(io.buf.data), static_cast<size_t>(r));
             io.data += std::to_string(r) + "/" + std::to_string(io.buf.capacity) + " ";
             buf_release(&io.buf);
         }
         // The case expects 0 here, so read_full must be clear after the short third read.
         return got == pattern(2 * CONN_READ_MAX + 7232) ? static_cast<int>(io.conn->read_full)
                                                         : -1;
     },
     nullptr, nullptr, 0, 0,
     [](Io& io) {
         const std::string whole =
             std::to_string(CONN_READ_MAX) + "/" + std::to_string(CONN_READ_MAX) + " ";
         EXPECT_EQ(io.data, whole + whole + "7232/" + std::to_string(CONN_READ_MAX) + " ");
     }},
    {"what waits is read in one chunk, a short one in a buffer of its size, then the close", false,
     [](Io& io) { peer_send(io.peer, pattern(10000)); },
     [](Io& io) {
         // The first read takes the 10000 bytes in one chunk. Then "abc" and the end of stream are
         // sent: the second read returns 3 in a buffer of capacity 3, and the third returns
         // IO_CLOSED.
         int result = 0;
         for (int i = 0; i < 3 && result >= 0; ++i) {
             // Sent only after the first read, so the first read sees the 10000 bytes alone.
             if (i == 1) {
                 peer_send(io.peer, "abc");
                 shutdown(io.peer, SHUT_WR);
             }
             // A timeout of 0, so each read returns as soon as it has data or an end.
             result = conn_read(io.conn, &io.buf, 0, nullptr);
             if (result > 0) {
                 io.data += std::to_string(result);
                 if (i > 0) io.data += "/" + std::to_string(io.buf.capacity);
                 io.data += " ";
                 // The bytes of the first chunk are compared too; a mismatch adds a marker that
                 // breaks the expected "10000 3/3 ".
                 if (i == 0 &&
                     std::string(reinterpret_cast<char*>(io.buf.data), 10000) != pattern(10000))
                     io.data += "(other bytes) ";
             }
             buf_release(&io.buf);
         }
         return result;
     },
     nullptr, nullptr, 0, IO_CLOSED, [](Io& io) { EXPECT_EQ(io.data, "10000 3/3 "); }},
    {"a reset behind exactly one page is an error, not an end", false,
     [](Io& io) {
         // Exactly 4096 bytes, one page, are waiting when the reset comes. Linger on with a time
         // of 0 makes the close send a reset instead of an end.
         peer_send(io.peer, pattern(4096));
         // l_onoff 1 and l_linger 0.
         linger abort{1, 0};
         setsockopt(io.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         // Its last descriptor goes, so the peer resets; the number stays
         // open (on /dev/null) for the fixture to close.
         int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
         // ASSERT in prepare returns only from prepare; run() goes on.
         ASSERT_GE(spare, 0);
         // dup2 closes the socket's last descriptor, so the reset is sent, while the number stays
         // valid.
         dup2(spare, io.peer);
         close(spare);
     },
     [](Io& io) {
         // The reads stop at the first negative result, which must be IO_ERROR, not IO_CLOSED.
         int result = 0;
         for (int i = 0; i < 3 && result >= 0; ++i) {
             result = conn_read(io.conn, &io.buf, 0, nullptr);
             buf_release(&io.buf);
         }
         return result;
     },
     nullptr, nullptr, 0, IO_ERROR, nullptr},
    {"the peer closes", false, nullptr,
     [](Io& io) { return conn_read(io.conn, &io.buf, 0, nullptr); },
     [](Io& io) { shutdown(io.peer, SHUT_WR); }, nullptr, 0, IO_CLOSED, nullptr},
    {"the peer closes during a read into the caller's buffer", false, nullptr,
     [](Io& io) {
         // Static, so the buffer outlives the call whatever conn_read_into keeps of its address.
         static char into[64];
         return conn_read_into(io.conn, into, sizeof into, 0, nullptr);
     },
     [](Io& io) { shutdown(io.peer, SHUT_WR); }, nullptr, 0, IO_CLOSED, nullptr},
    {"a read into the caller's buffer takes what is there", false,
     [](Io& io) { peer_send(io.peer, "0123456789"); },
     [](Io& io) {
         // Ten bytes wait, but the buffer holds four, so the read returns 4 and "0123".
         static char into[4];
         // A timeout of 0 and no watch: the call returns at once with what is there.
         int r = conn_read_into(io.conn, into, sizeof into, 0, nullptr);
         if (r > 0) io.data.assign(into, static_cast<size_t>(r));
         return r;
     },
     nullptr, nullptr, 0, 4, [](Io& io) { EXPECT_EQ(io.data, "0123"); }},
    {"a read with a 100-tick time-out and no data", false, nullptr,
     [](Io& io) { return conn_read(io.conn, &io.buf, 100, nullptr); }, nullptr, nullptr, 100,
     IO_TIMEOUT, nullptr},
    {"a probe of a live, silent peer says alive after its time-out", false, nullptr,
     [](Io& io) { return conn_probe(io.conn, 10); }, nullptr, nullptr, 10, 1, nullptr},
    {"a probe of a closed peer says closed", false, nullptr,
     [](Io& io) { return conn_probe(io.conn, 10); }, [](Io& io) { shutdown(io.peer, SHUT_WR); },
     nullptr, 0, 0, nullptr},
    {"100 KB written to a slow reader arrive whole", false, small_buffers,
     [](Io& io) {
         // 100 KB against 4 KB buffers: the write must wait on the socket. each_turn drains the
         // peer slowly and counts the turns in which the task waits on EV_FD.
         static const std::string out = pattern(KB100);
         // The fourth argument 0 keeps writing until all the bytes are taken; the last 0 sets no
         // time limit.
         return conn_write(io.conn, out.data(), KB100, 0, 0);
     },
     nullptr,
     [](Io& io) {
         // At most 1000 bytes per turn, so the buffers stay full and the writer keeps having to
         // wait.
         char piece[1000];
         ssize_t n = recv(io.peer, piece, sizeof piece, MSG_DONTWAIT);
         if (n > 0) io.data.append(piece, static_cast<size_t>(n));
         // Counted so the check can prove the write really waited at least once.
         if (task_is_waiting(io.conn->task, EV_FD)) ++io.waits;
     },
     0, KB100,
     [](Io& io) {
         // Drains whatever the slow turns left, then compares everything with the whole pattern.
         char piece[4096];
         ssize_t n;
         while ((n = recv(io.peer, piece, sizeof piece, MSG_DONTWAIT)) > 0)
             io.data.append(piece, static_cast<size_t>(n));
         EXPECT_TRUE(io.data == pattern(KB100)) << io.data.size() << " bytes arrived";
         EXPECT_GT(io.waits, 0);
     }},
    {"a write with once returns what the first attempt took", false, small_buffers,
     [](Io& io) {
         static const std::string out = pattern(KB100);
         // With the fourth argument 1 the write returns after its first attempt, with a partial
         // count between 0 and 100 KB.
         return conn_write(io.conn, out.data(), KB100, 1, 0);
     },
     nullptr, nullptr, 0, ANY,
     [](Io& io) {
         EXPECT_GT(io.result, 0);
         EXPECT_LT(io.result, KB100);
     }},
    {"a peer that stops reading ends the write at its time-out", false, small_buffers,
     [](Io& io) {
         static const std::string out = pattern(1024 * 1024);
         // The peer never reads 1 MiB, so the write times out at tick 50 with IO_TIMEOUT.
         return conn_write(io.conn, out.data(), 1024 * 1024, 0, 50);
     },
     nullptr, nullptr, 50, IO_TIMEOUT, nullptr},
    {"an empty datagram is not taken as a closed socket", true,
     [](Io& io) {
         // A zero-length datagram arrives before "x". The read must skip it and return 1 byte, not
         // report a closed socket.
         ASSERT_EQ(send(io.peer, "", 0, 0), 0);
         ASSERT_EQ(send(io.peer, "x", 1, 0), 1);
     },
     [](Io& io) { return read_into_data(io, conn_recvfrom(io.conn, &io.buf, 10, nullptr)); },
     nullptr, nullptr, 0, 1, [](Io& io) { EXPECT_EQ(io.data, "x"); }},
    {"an empty datagram does not end a read into the caller's buffer", true,
     [](Io& io) {
         // The same two datagrams, read into the caller's buffer.
         ASSERT_EQ(send(io.peer, "", 0, 0), 0);
         ASSERT_EQ(send(io.peer, "x", 1, 0), 1);
     },
     [](Io& io) {
         // Static for the same reason as the other caller buffers.
         static char into[16];
         int r = conn_read_into(io.conn, into, sizeof into, 10, nullptr);
         if (r > 0) io.data.assign(into, static_cast<size_t>(r));
         return r;
     },
     nullptr, nullptr, 0, 1, [](Io& io) { EXPECT_EQ(io.data, "x"); }},
    {"an empty datagram alone leaves the reader waiting", true,
     [](Io& io) { ASSERT_EQ(send(io.peer, "", 0, 0), 0); },
     [](Io& io) { return conn_recvfrom(io.conn, &io.buf, 10, nullptr); }, nullptr, nullptr, 10,
     IO_TIMEOUT, nullptr},
};

// The current case, read by the running case and its lambdas.
const IoCase* g_case;

// The task body: run the case's operation, publish the result, mark done, end the task.
void io_task(intptr_t, intptr_t) {
    g_io.result = g_case->op(g_io);
    g_io.done = true;
    task_exit();
}

// Runs one waiting-I/O case through the poll manager and checks afterwards that the wait left no
// descriptor set, no linked connection and no owning task behind.
class WaitingIo : public ConnFixture {
  protected:
    // The order matters: prepare runs before the task exists, settle_idle lets the task run until
    // it blocks, during acts only once it is waiting, and then ticks count out its time limit.
    void run(const IoCase& c) {
        // Resets every Io field, including result 999, for each case.
        g_io = Io{};
        g_case = &c;
        // tcp_pair is given 4096, the peer's small receive buffer; udp_pair gives a datagram pair.
        g_io.conn = c.datagram ? udp_pair(&g_io.peer) : tcp_pair(&g_io.peer, 4096);
        if (c.prepare) c.prepare(g_io);
        // c refers to an element of kCases, so the captured reference outlives the fixture's
        // callback.
        each_turn = c.each_turn ? [&c] { c.each_turn(g_io); } : std::function<void()>{};
        // The task does not run yet; it runs in the settles that follow.
        int id = task_create(io_task, 0, 0, 0, "io");
        ASSERT_GE(id, 0);
        // Runs the task until it blocks. If it finishes at once, during below would act too late.
        settle_idle();
        // A case with a during step must still be waiting at this point.
        if (c.during) {
            ASSERT_FALSE(g_io.done) << "the task did not wait";
            c.during(g_io);
        }
        // An operation without time to wait out ends now; the others wait.
        if (c.ticks == 0)
            settle([] { return g_io.done; });
        else
            settle_idle();
        // Loop with ticks 100: the task must still be running before each of ticks 1 to 100 and
        // done after the last.
        for (Tick t = 1; t <= c.ticks; ++t) {
            // A result that comes too early, for example at tick 99 of 100, fails here.
            ASSERT_FALSE(g_io.done) << "ended after " << t - 1 << " of " << c.ticks << " ticks";
            tick();
        }
        // Done is required after the ticks, so a result that comes too late fails as well.
        ASSERT_TRUE(g_io.done);
        // ANY leaves the result to the case's check.
        if (c.expected != ANY) {
            EXPECT_EQ(g_io.result, c.expected);
        }
        // check runs only once the task is done.
        if (c.check) c.check(g_io);
        // The task's wait left nothing behind in the sets or the list.
        EXPECT_EQ(g_connmgr.count, 0);
        // The connection must also be gone from the manager's list.
        EXPECT_TRUE(g_connmgr.connections.empty());
        // A task of -1 means no task owns the connection any more.
        EXPECT_EQ(g_io.conn->task, -1);
    }
};

// All cases run in one test; the fixture is torn down and set up again between them.
TEST_F(WaitingIo, Cases) {
    for (const IoCase& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c);
        // The last SetUp is followed by gtest's own TearDown.
        TearDown();
        SetUp();
    }
}

// --- Reply codes -------------------------------------------------------------------

struct ReplyCase {
    // Each reply case is sent in up to two parts to a task reading one reply.
    const char* name;
    // Sent before the task starts.
    const char* first;   // sent before the task reads
    // Sent once the task waits. An empty string means the peer ends its stream; nullptr means
    // nothing is sent.
    const char* second;  // sent once it has read the first and waits
    // -1 when the peer closes before a reply line.
    int expected;
    // What the buffer still holds after the reply, checked only for positive codes.
    const char* left;  // what the buffer keeps for the next reply
};

// In "200 ok 123", the digits in the text are not taken as a code. The line ends at CRLF, and "421
// bye\r\n" is left for the next call.
const ReplyCase kReplies[] = {
    {"a single line", "220 ready\r\n", nullptr, 220, ""},
    {"a bare code", "250\r\n", nullptr, 250, ""},
    {"a bare code whose line end comes later", "250", "\r\n", 250, ""},
    {"continuation lines, then the final line", "220-welcome\r\n220-more\r\n220 ready\r\n", nullptr,
     220, ""},
    {"a continuation line in one chunk, the final line in the next", "250-first\r\n",
     "250 last\r\n", 250, ""},
    {"lines without three digits are skipped", "hello\r\n12 x\r\n331 password\r\n", nullptr, 331,
     ""},
    {"digits later in the reply line are not a second reply", "200 ok 123\r\n421 bye\r\n", nullptr,
     200, "421 bye\r\n"},
    {"a bare line feed also ends a line", "xx\n354 go\n", nullptr, 354, ""},
    {"the peer closes before a reply", "abc\r\n", "", -1, ""},
};

// The current reply case.
const ReplyCase* g_reply;
// Global, so the split test's two calls share the same buffer and its leftover bytes.
BufDesc g_reply_buf;

// Reads one reply with a 100-tick limit, then keeps the buffer's remaining bytes as data before
// releasing the buffer.
void reply_task(intptr_t, intptr_t) {
    // The result is the three-digit code of the final reply line, or -1 per the close case.
    g_io.result = conn_read_reply(g_io.conn, &g_reply_buf, 100, nullptr);
    // length counts only the unread bytes left after the reply.
    g_io.data.assign(reinterpret_cast<char*>(g_reply_buf.data),
                     static_cast<size_t>(g_reply_buf.length));
    // Released only after the copy; the data points into the buffer.
    buf_release(&g_reply_buf);
    g_io.done = true;
    task_exit();
}

// Shares ConnFixture's setup; only its test name differs.
class ReplyScanner : public ConnFixture {};

// Each case gets a fresh connection and a fresh buffer, with the fixture reset between cases.
TEST_F(ReplyScanner, Replies) {
    for (const ReplyCase& c : kReplies) {
        SCOPED_TRACE(c.name);
        g_io = Io{};
        g_reply = &c;
        g_reply_buf = BufDesc{};
        g_io.conn = tcp_pair(&g_io.peer);
        // The first part is sent before the task is created, so it is already waiting when the
        // task first reads.
        peer_send(g_io.peer, c.first);
        task_create(reply_task, 0, 0, 0, "reply");
        settle_idle();
        // Only cases with a second part check that the task waits for more.
        if (c.second) {
            ASSERT_FALSE(g_io.done);
            // An empty second part means a close of the writing side instead of a send.
            if (*c.second)
                peer_send(g_io.peer, c.second);
            else
                shutdown(g_io.peer, SHUT_WR);
        }
        // Settles until the task reports done.
        settle([] { return g_io.done; });
        ASSERT_TRUE(g_io.done);
        EXPECT_EQ(g_io.result, c.expected);
        // Leftover bytes are checked only for real codes; a close leaves nothing defined.
        if (c.expected > 0) {
            EXPECT_EQ(g_io.data, c.left);
        }
        TearDown();
        SetUp();
    }
}

// Two replies in a row, the bytes cut in two at every point: each call reads
// its reply through the line end and leaves the next reply whole, and the
// line that gave the first code is kept whole.
struct SplitCase {
    // The case label shown in the trace.
    const char* name;
    // Two whole replies, one after the other.
    const char* text;
    // The code the first call must return.
    int first;
    // The code the second call must return.
    int second;
    // The line that gave the first code, without its line end: for a multi-line reply, the final
    // line.
    const char* first_line;
};

// In "250-x" then "250", the final line is a bare code, and the next reply's text is read as it
// stands.
const SplitCase kSplits[] = {
    {"a reply line whose text holds digits", "250 2.0.0 Ok: queued as 12345\r\n354 go ahead\r\n",
     250, 354, "250 2.0.0 Ok: queued as 12345"},
    {"a multi-line reply", "250-first\r\n250-second\r\n250 last\r\n221 bye\r\n", 250, 221,
     "250 last"},
    {"a last line without text", "250-x\r\n250\r\n334 VXNlcm5hbWU6\r\n", 250, 334, "250"},
    {"a passive reply", "227 Entering Passive Mode (198,51,100,1,195,80).\r\n226 done\n", 227, 226,
     "227 Entering Passive Mode (198,51,100,1,195,80)."},
};

// The codes from the two calls.
int g_split_codes[2];
// 80 bytes hold the longest first line here.
char g_split_line[80];

// Two calls on the same connection and buffer. The second call must find the next reply whole,
// whatever the first call left in the buffer.
void split_task(intptr_t, intptr_t) {
    // The extra arguments receive the line that gave the code.
    g_split_codes[0] =
        conn_read_reply(g_io.conn, &g_reply_buf, 100, nullptr, g_split_line, sizeof g_split_line);
    // The second call has no line buffer.
    g_split_codes[1] = conn_read_reply(g_io.conn, &g_reply_buf, 100, nullptr);
    buf_release(&g_reply_buf);
    g_io.done = true;
    task_exit();
}

// Every cut point from 1 to size - 1 is tried for each case, each with a fresh connection.
TEST_F(ReplyScanner, RepliesSplitAnywhere) {
    for (const SplitCase& c : kSplits) {
        std::string text = c.text;
        // A cut in the middle of "\r\n" tests that a line end split across reads is still joined.
        for (size_t cut = 1; cut < text.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            g_io = Io{};
            g_reply_buf = BufDesc{};
            g_io.conn = tcp_pair(&g_io.peer);
            // The first part is waiting when the task starts, and the rest comes only once it
            // blocks.
            peer_send(g_io.peer, text.substr(0, cut));
            task_create(split_task, 0, 0, 0, "reply");
            settle_idle();
            // The rest arrives after the task has read the first part and waits.
            peer_send(g_io.peer, text.substr(cut));
            settle([] { return g_io.done; });
            ASSERT_TRUE(g_io.done);
            EXPECT_EQ(g_split_codes[0], c.first);
            EXPECT_EQ(g_split_codes[1], c.second);
            // Checked with an exact string compare, so a trailing CR or LF fails.
            EXPECT_STREQ(g_split_line, c.first_line);
            TearDown();
            SetUp();
        }
    }
}

// --- Descriptors that select() cannot watch ---------------------------------------------

class Unwatchable : public ConnFixture {};

// A plain read on a descriptor the poll sets cannot hold; it must return rather than wait.
void read_high_fd_task(intptr_t, intptr_t) {
    g_io.result = conn_read(g_io.conn, &g_io.buf, 0, nullptr);
    g_io.done = true;
    task_exit();
}

// The soft descriptor limit is raised so that numbers FD_SETSIZE and FD_SETSIZE + 5 can exist. The
// test is skipped when the hard limit does not allow it.
TEST_F(Unwatchable, DescriptorAtOrAboveFdSetSizeIsRefusedNotSet) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The hard limit caps what setrlimit may raise the soft one to.
    if (rl.rlim_max < FD_SETSIZE + 8) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = rl;
    // Enough room for FD_SETSIZE + 5.
    raised.rlim_cur = FD_SETSIZE + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int peer;
    Connection* c = tcp_pair(&peer);
    // Both the first number past the sets and a later one are tried.
    for (int high : {FD_SETSIZE, FD_SETSIZE + 5}) {
        SCOPED_TRACE(high);
        ASSERT_EQ(dup2(c->sockfd, high), high);
        // Both sets refuse the descriptor with -1, and count stays 0.
        EXPECT_EQ(set_readfds(&g_connmgr, high), -1);
        EXPECT_EQ(set_writefds(&g_connmgr, high), -1);
        EXPECT_EQ(g_connmgr.count, 0);
        // Clearing a descriptor that was never set must leave the manager unchanged.
        clr_readfds(&g_connmgr, high);  // never set: nothing to do, nothing touched
        g_io = Io{};
        // Wrapped as a stream connection.
        Connection* h = wrap(high, AF_INET, SOCK_STREAM);
        g_io.conn = h;
        task_create(read_high_fd_task, 0, 0, 0, "high");
        settle([] { return g_io.done; });
        // A read that waited would never be woken, so the settle would time out.
        ASSERT_TRUE(g_io.done) << "the read waited on a descriptor poll can never see";
        EXPECT_EQ(g_io.result, IO_ERROR);
    }
    // Puts the saved descriptor limit back.
    setrlimit(RLIMIT_NOFILE, &rl);
}

// --- Socket to device -------------------------------------------------------------

class SendFile : public ConnFixture {};

// The pump loop. out_fd comes through the task's intptr_t argument, and the watch is set again
// before each call.
void sendfile_task(intptr_t out_fd, intptr_t) {
    for (;;) {
        // Reset before each call, because a call can leave fired bits in it.
        g_io.watch = EV_ABORT;
        int r = conn_sendfile(g_io.conn, static_cast<int>(out_fd), 0, &g_io.watch);
        // Bytes moved: go on.
        if (r > 0) continue;
        // 0 with watched bits set counts as an interruption. The loop goes on, so no byte should
        // be lost across the interrupted wait.
        if (r == 0 && g_io.watch) {
            ++g_io.waits;  // interrupted: go on as a pump would
            continue;
        }
        // 0 with no bits set also goes on.
        if (r == 0) continue;
        // Only a negative result ends the pump; the test expects IO_CLOSED.
        g_io.result = r;
        break;
    }
    g_io.done = true;
    task_exit();
}

// Moves bytes from a socket into a pipe whose reader is slow: nothing is lost
// when a watched event interrupts a wait on the full pipe, and the transfer
// works from a socket (sendfile cannot read one).
TEST_F(SendFile, SocketToSlowDeviceLosesNothingWhenInterrupted) {
    // 200 KB go from the socket into a pipe of 4096 bytes whose reader is slow. The pump is
    // interrupted up to 20 times while it waits for room in the pipe.
    g_io = Io{};
    int peer;
    g_io.conn = tcp_pair(&peer);
    int p[2];
    // Non-blocking, so both the pump and the reader can find the pipe full or empty without
    // blocking.
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    // A small pipe fills at once, so the pump must wait on it.
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    keep_fd(p[0]);
    // The device side: its poll callback tells the pump that it can write.
    Connection* dev = wrap(p[1], 0, 0);
    // When the pipe becomes writable, the callback wakes the task recorded in dev->task, passing
    // dev as its data.
    dev->cb_function = conn_wake_owner;
    dev->cb_data = dev;
    // Linked so the manager polls the pipe's writing end.
    connmgr_link(&g_connmgr, dev);
    // The pipe's writing end is the task's first argument.
    int id = task_create(sendfile_task, 0, p[1], 0, "pump");
    // Set after task_create, because the id is known only then.
    dev->task = id;

    // The whole 200 KB the peer sends.
    const std::string sent = pattern(200 * 1024);
    size_t off = 0;
    std::string got;
    int interrupts = 0;
    // Each turn sends up to 8192 bytes and ends the stream after the last. While the pump waits on
    // the pipe, the first 20 such turns post EV_ABORT and read nothing, so the pipe stays full.
    each_turn = [&] {
        // The shutdown comes in the same turn as the last send.
        if (off < sent.size()) {
            ssize_t n = send(peer, sent.data() + off, std::min<size_t>(8192, sent.size() - off),
                             MSG_DONTWAIT);
            if (n > 0) off += static_cast<size_t>(n);
            // The end of stream is what finally gives IO_CLOSED.
            if (off >= sent.size()) shutdown(peer, SHUT_WR);
        }
        // Interrupt the pump now and then while the pipe is full.
        if (task_is_waiting(id, EV_DEV_WRITABLE) && interrupts < 20) {
            // Counts the interruptions, capped at 20 so the pipe can drain afterwards.
            ++interrupts;
            // Posted while the pump waits on EV_DEV_WRITABLE.
            task_post(id, EV_ABORT);
            // Returns before reading, so the pipe is still full when the pump resumes.
            return;
        }
        // 1500 bytes per turn keeps the reader slower than the pump.
        char piece[1500];
        // The pipe is non-blocking, so an empty pipe gives -1 here and nothing is appended.
        ssize_t n = read(p[0], piece, sizeof piece);
        if (n > 0) got.append(piece, static_cast<size_t>(n));
    };
    // A generous limit, since the transfer takes many turns.
    ASSERT_TRUE(settle([] { return g_io.done; }, std::chrono::seconds(60)));
    char piece[4096];
    // Reads what the pump wrote after the last turn.
    ssize_t n;
    while ((n = read(p[0], piece, sizeof piece)) > 0) got.append(piece, static_cast<size_t>(n));
    // The pump ended at the peer's end of stream, not on an error.
    EXPECT_EQ(g_io.result, IO_CLOSED);
    // At least one interruption reached the pump.
    EXPECT_GT(g_io.waits, 0);
    // The size is checked first, so a short copy shows its length.
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// --- Whether a peer is gone --------------------------------------------------------

// What the peer of a TCP connection does, and whether conn_peer_gone then
// finds it gone: when nothing it sent keeps it (-1), when its close ends its
// data (a byte unread keeps it), and when 4 bytes were still to come.
struct GoneCase {
    // The case label.
    const char* name;
    // nullptr means nothing is sent.
    const char* sent;  // bytes it sends first (left unread)
    // The board cutting the connection itself is conn_cut.
    int end;           // 0 nothing more, 1 its end (FIN), 2 a reset, 3 the board cuts it
    // 0 means no poll wait; the case is judged at once.
    short shows;       // the poll bits that show the end has arrived
    // Expected results of conn_peer_gone with -1, 1 and 4. For "abc" then an end, with 4 due: only
    // 3 of the 4 arrived, so the peer is gone; with "abcd", all 4 came, so it is not.
    int gone, gone_when_a_byte_keeps, gone_when_four_were_due;
};

// A reset counts as gone whatever is unread and whatever was due.
const GoneCase kGone[] = {
    {"open and quiet", nullptr, 0, 0, 0, 0, 0},
    {"open, its bytes unread", "abc", 0, POLLIN, 0, 0, 0},
    {"its end with nothing unread", nullptr, 1, POLLRDHUP, 1, 1, 1},
    {"its end after bytes still unread", "abc", 1, POLLRDHUP, 1, 0, 1},
    {"its end after all it announced", "abcd", 1, POLLRDHUP, 1, 0, 0},
    {"a reset after bytes still unread", "abc", 2, POLLERR, 1, 1, 1},
    {"a reset with nothing unread", nullptr, 2, POLLERR, 1, 1, 1},
    {"cut by the board", "abc", 3, POLLIN, 1, 1, 1},
};

// Uses ConnFixture's pairs.
class PeerGone : public ConnFixture {};

// Each case takes a fresh pair, acts as the peer, waits until poll shows the end, then asks
// conn_peer_gone with -1, 1 and 4.
TEST_F(PeerGone, EndsAndResetsAreSeenWhateverIsUnread) {
    for (const GoneCase& g : kGone) {
        SCOPED_TRACE(g.name);
        int peer = -1;
        Connection* c = tcp_pair(&peer);
        // Sent before any end, so the bytes wait unread ahead of it.
        if (g.sent) {
            ASSERT_EQ(send(peer, g.sent, strlen(g.sent), 0), ssize_t(strlen(g.sent)));
        }
        // A write shutdown sends the peer's end of stream.
        if (g.end == 1) shutdown(peer, SHUT_WR);
        // A reset through a disconnect with AF_UNSPEC.
        if (g.end == 2) {
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            // The return value is not checked.
            connect(peer, &unspec, sizeof unspec);  // a TCP socket's disconnect: a reset
        }
        // The board's own cut, on the connection itself rather than on the peer.
        if (g.end == 3) conn_cut(c);
        // Waits only where the case names bits that show the end has arrived.
        if (g.shows) {
            // Up to 5 s, polling every 50 ms.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // POLLRDHUP is asked for so that the peer's end shows even while data waits.
            pollfd p{c->sockfd, short(POLLIN | POLLRDHUP), 0};
            // The comma operator polls first, then tests whether the bits have shown.
            while ((poll(&p, 1, 50), (p.revents & g.shows) == 0) &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            // Fails if the end never arrived before the deadline.
            ASSERT_NE(p.revents & g.shows, 0);
        }
        // -1: no unread byte keeps the peer.
        EXPECT_EQ(conn_peer_gone(c, -1), g.gone);
        // 1: one unread byte keeps the peer, so an end behind "abc" is not gone.
        EXPECT_EQ(conn_peer_gone(c, 1), g.gone_when_a_byte_keeps);
        // 4: four bytes were due, so an end after only 3 of them still counts as gone.
        EXPECT_EQ(conn_peer_gone(c, 4), g.gone_when_four_were_due);
        // Looking took nothing: the bytes are still there to read.
        if (g.sent && g.end != 3) {
            // A peek leaves the bytes in place, and all of the sent bytes must still be there.
            char buf[8];
            EXPECT_EQ(recv(c->sockfd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT),
                      ssize_t(strlen(g.sent)));
        }
    }
}

// conn_bytes_arrived counts bytes already read plus bytes waiting: 10 both before and after a read
// of 4, with bytes_in then 4.
TEST_F(PeerGone, ArrivedBytesCountThoseReadAndThoseWaiting) {
    int peer = -1;
    Connection* c = tcp_pair(&peer);
    // Nothing has been sent or read yet.
    EXPECT_EQ(conn_bytes_arrived(c), 0u);
    ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until all 10 bytes are seen or 5 s pass.
    while (conn_bytes_arrived(c) < 10 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c->sockfd, POLLIN, 0};
        poll(&p, 1, 50);
    }
    // All 10 are waiting and none are read.
    EXPECT_EQ(conn_bytes_arrived(c), 10u);
    char into[4];
    // A timeout of 0 and a buffer of 4: returns 4.
    EXPECT_EQ(conn_read_into(c, into, sizeof into, 0, nullptr), 4);
    // bytes_in now holds the 4 that were read.
    EXPECT_EQ(c->bytes_in, 4u);
    // 4 read plus 6 still waiting is still 10.
    EXPECT_EQ(conn_bytes_arrived(c), 10u);
}

}  // namespace
