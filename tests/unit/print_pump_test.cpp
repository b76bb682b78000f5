// The print data pumps against real peers: a loopback TCP client, the job
// table, the logical printer and a test printer on port 0 (or a socketpair
// as the device of the direct path).  The kernel runs on a fake clock; the
// test feeds the client and reads what reaches it between ticks.
#include "services/print_pump.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "tests/unit/conn_test_util.h"
#include "tests/unit/port_test_port.h"

namespace {

using namespace std::string_literals;

// DROPPED: the data (held) goes out as one chunk from a job whose client
// gets no answers, as the IPP server sends it.
enum PumpKind { TO_END, LIMITED, DIRECT, DROPPED };

// One job run in a task of its own, as a print server runs it.
struct JobRun {
    PumpKind kind = TO_END;
    int flags = JOB_RELAY;
    int64_t count = -1;
    std::string held;  // bytes the stream already holds (what followed a command line)
    Connection* client = nullptr;
    Connection* device = nullptr;
    int after = -2;
    int64_t left = -2;  // what the counted pump returned
    std::string rest;   // what the stream still held after the counted pump
    int rx_left = -1;   // bytes in the port's receive ring when the pump returned
    PrintJob* job = nullptr;
    bool done = false;
};

void pump_task(intptr_t arg, intptr_t) {
    auto* r = reinterpret_cast<JobRun*>(arg);
    r->job = job_init(job_take(), 0);
    if (job_start(r->job, r->flags) != 1) {
        ADD_FAILURE() << "the port was not claimed";
        conn_free(r->client);
        r->done = true;
        task_exit();
    }
    if (r->kind == DROPPED) {
        DroppedAnswers answers;
        BufDesc chunk{};
        buf_alloc(&chunk, static_cast<int32_t>(r->held.size()));
        memcpy(chunk.data, r->held.data(), r->held.size());
        chunk.length = static_cast<int32_t>(r->held.size());
        pump_drop_data(&answers, &chunk);
        job_write(r->job, &chunk);
        pump_drop_answers(&answers, pump_port(r->job));
        pump_drop_end(&answers, r->job);
        r->rx_left = g_port_top[0]->rx.count;
        job_finish(r->job);
        conn_free(r->client);
    } else if (r->kind == DIRECT) {
        pump_direct(r->client, r->device, r->job, r->flags & JOB_RELAY);
        r->rx_left = g_port_top[0]->rx.count;
        job_finish(r->job);
        conn_shutdown_both(r->client);
        conn_free(r->client);
    } else {
        ConnStream s;
        stream_init(&s);
        BufDesc held{};
        if (!r->held.empty()) {
            buf_alloc(&held, static_cast<int32_t>(r->held.size()));
            memcpy(held.data, r->held.data(), r->held.size());
            held.length = static_cast<int32_t>(r->held.size());
        }
        stream_attach(&s, r->client, r->held.empty() ? nullptr : &held);
        if (r->kind == LIMITED) {
            r->left = pump_to_job_limited(&s, r->job, r->count, &r->after);
            r->rest.assign(reinterpret_cast<const char*>(s.buffer.data),
                           static_cast<size_t>(s.buffer.length > 0 ? s.buffer.length : 0));
        } else
            pump_to_job(&s, r->job);
        r->rx_left = g_port_top[0]->rx.count;
        job_finish(r->job);
        stream_close(&s);
    }
    r->done = true;
    task_exit();
}

// The far end of a socket: what it still has to send, and what it got.
struct Peer {
    int fd = -1;
    std::string out;
    size_t sent = 0;
    bool close_after = false;  // shut the sending side once out is sent
    bool reads = true;         // takes what arrives
    std::string got;

    void send_now(const std::string& bytes) { out += bytes; }
    void turn() {
        while (sent < out.size()) {
            ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (close_after && sent == out.size()) {
            shutdown(fd, SHUT_WR);
            close_after = false;
        }
        char b[65536];
        ssize_t n;
        while (reads && (n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0)
            got.append(b, static_cast<size_t>(n));
    }
};

std::string pump_pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class Pump : public PortFixture {
  protected:
    void SetUp() override {
        PortFixture::SetUp();
        char tmpl[] = "/tmp/printsrv-pump-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/var");
        setenv("PRINTSRV_ROOT", root_.c_str(), 1);
        connmgr_init(&g_connmgr);
        job_table_load();
        port_.ids = {"MFG:ACME;MDL:Laser 9;CMD:PCL;"};
        g_port_physical[0] = &port_;
        g_port_count = 1;
        in_task([] { portd_pass(); }, "pass");
        run_ready();
        ASSERT_EQ(g_port_top[0], &port_);
    }
    void TearDown() override {
        PortFixture::TearDown();
        job_table_reset();
        connmgr_init(&g_connmgr);
        for (Connection* c : devices_) conn_free(c);
        for (int fd : fds_) close(fd);
        unsetenv("PRINTSRV_ROOT");
        std::filesystem::remove_all(root_);
    }

    // A loopback TCP connection: the server side for the pump, the client
    // side (non-blocking) in client_.
    Connection* tcp_client() {
        int port = 0;
        int l = conn_test::loopback_listener(&port);
        EXPECT_GE(l, 0);
        client_ = Peer{};
        client_.fd = conn_test::loopback_connect(port);
        fcntl(client_.fd, F_SETFL, O_NONBLOCK);
        fds_.push_back(client_.fd);
        int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(l);
        Connection* c = conn_new();
        c->sockfd = s;
        c->pfamily = AF_INET;
        c->socktype = SOCK_STREAM;
        c->connected = 1;
        return c;
    }
    // A socketpair as a port's device: the Connection and the reading end.
    Connection* device_pair(Peer* reader) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        reader->fd = sv[1];
        fds_.push_back(sv[1]);
        Connection* c = conn_new();
        c->sockfd = sv[0];
        c->pfamily = AF_UNIX;
        c->socktype = SOCK_STREAM;
        c->connected = 1;
        devices_.push_back(c);
        return c;
    }
    // A run the fixture keeps: a task still running after a failed check
    // must not write into a finished test's frame.
    JobRun& new_run() {
        runs_.push_back(std::make_unique<JobRun>());
        return *runs_.back();
    }
    void start(JobRun* r) {
        pump_ = task_create(pump_task, 2048, reinterpret_cast<intptr_t>(r), 0, "pump");
        ASSERT_GE(pump_, 0);
        turn();
    }
    // One tick: the peers send and read, then the kernel runs.
    void turn() {
        client_.turn();
        if (device_.fd >= 0) device_.turn();
        if (each_turn) each_turn();
        run_ticks(1);
        client_.turn();
        if (device_.fd >= 0) device_.turn();
    }
    bool run_until(const std::function<bool()>& pred, int ticks = 5000) {
        for (int i = 0; i < ticks && !pred(); ++i) turn();
        return pred();
    }
    // Turns until pred holds, bounded by wall time: for states that the
    // loopback peers' I/O brings, which a loaded machine may schedule late.
    bool turn_until(const std::function<bool()>& pred) {
        return kernel_fixture::wait_turns_until(pred, [this] { turn(); });
    }
    // The client stops reading, with small socket buffers on both sides, so
    // that answers to it soon wait.
    void client_stops_reading(JobRun& r) {
        int small = 4096;
        setsockopt(client_.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(r.client->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        client_.reads = false;
    }
    // Fills the way to a client that does not read until the kernel takes
    // nothing more, before the test clock runs: looked at again after a
    // pause, as a loaded machine may still move what it took.
    static void fill_until_stalled(int fd) {
        char junk[4096] = {};
        for (int quiet = 0; quiet < 2;) {
            bool took = false;
            while (send(fd, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
            quiet = took ? 0 : quiet + 1;
            usleep(20000);
        }
    }
    // The client resets its connection (RST instead of FIN).
    void reset_client() {
        linger l{1, 0};
        setsockopt(client_.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(client_.fd);
        std::erase(fds_, client_.fd);
        client_.fd = -1;
    }

    TestPort port_{0, 0};
    Peer client_;
    Peer device_;
    int pump_ = -1;
    std::function<void()> each_turn;

  private:
    std::string root_;
    std::vector<int> fds_;
    std::vector<Connection*> devices_;
    std::vector<std::unique_ptr<JobRun>> runs_;
};

// --- The counted pump -----------------------------------------------------------------

struct CountCase {
    const char* name;
    std::string held;  // the chunk the stream holds at the start
    std::string sent;  // then sent by the client
    bool client_closes;
    int64_t count;
    std::string printed;
    int after;
    int64_t left = 0;
    std::string rest = "";  // kept in the stream for the next command
    int32_t state = JOB_COMPLETED;
};

TEST_F(Pump, CountedPumpPrintsExactlyTheCountAndHandsOverTheByteAfterIt) {
    const std::string big = pump_pattern(40000);
    const CountCase cases[] = {
        {"count ends inside the held chunk", "abcdef\0xyz"s, "", false, 6, "abcdef", 0, 0, "xyz"},
        {"count runs from the held chunk into the socket", "abc", "defgh\0tail"s, false, 8,
         "abcdefgh", 0, 0, "tail"},
        {"count ends with the held chunk: nothing after it is read", "abc", "\0more"s, false, 3,
         "abc", -1},
        {"a file over several socket reads", "", big + "\0junk"s, false, 40000, big, 0, 0, "junk"},
        {"a file without a held chunk, the zero byte right behind it", "", "0123456789\0"s, false,
         10, "0123456789", 0},
        {"negative count runs to the stream's end", "ab", "c\0d"s, true, -1, "abc\0d"s, -1},
        {"the stream ends before the count: the bytes missing are told", "ab", "cd", true, 10,
         "abcd", -1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.received.clear();
        JobRun& r = new_run();
        r.kind = LIMITED;
        r.count = c.count;
        r.held = c.held;
        r.client = tcp_client();
        // Everything is on the wire before the pump reads, so the chunk
        // bounds are the socket's, not the feeder's.
        client_.send_now(c.sent);
        client_.turn();
        ASSERT_EQ(client_.sent, c.sent.size());
        client_.close_after = c.client_closes;
        start(&r);
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(port_.received, c.printed);
        EXPECT_EQ(r.job->bytes, c.printed.size());
        EXPECT_EQ(r.after, c.after);
        EXPECT_EQ(r.left, c.left);
        EXPECT_EQ(r.rest, c.rest);
        EXPECT_EQ(r.job->state, c.state);
    }
}

// --- The back channel ------------------------------------------------------------------

struct RelayCase {
    const char* name;
    PumpKind kind;
    int flags;
};

TEST_F(Pump, PrinterAnswersReachTheClientInOrderOnlyWhenRelayed) {
    const RelayCase cases[] = {
        {"stream pump, relay on", TO_END, JOB_RELAY},
        {"stream pump, relay off", TO_END, 0},
        {"counted pump, relay on", LIMITED, JOB_RELAY},
        {"counted pump, relay off", LIMITED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.received.clear();
        JobRun& r = new_run();
        r.kind = c.kind;
        r.flags = c.flags;
        r.client = tcp_client();
        start(&r);
        port_.replay("@PJL USTATUS 1;");  // while the pump waits for data
        turn();
        client_.send_now("page 1");
        turn();
        port_.replay("@PJL USTATUS 2;");
        port_.replay("@PJL USTATUS 3;");  // before the pump ran: one chunk
        turn();
        client_.send_now("page 2");
        turn();
        port_.replay("@PJL USTATUS 4;");
        client_.close_after = true;
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(port_.received, "page 1page 2");
        EXPECT_EQ(client_.got, c.flags & JOB_RELAY
                                   ? "@PJL USTATUS 1;@PJL USTATUS 2;@PJL USTATUS 3;@PJL USTATUS 4;"
                                   : "");
        EXPECT_EQ(r.rx_left, 0);  // consumed either way
        EXPECT_EQ(r.job->state, JOB_COMPLETED);
    }
}

TEST_F(Pump, AnAnswerRightAfterASlowPrinterTookTheLastDataStillReachesTheClient) {
    // The printer takes the job's last write only many ticks after the data
    // ended and answers right then: the tail's quiet counts from that moment,
    // not from the tail's start.
    JobRun& r = new_run();
    r.client = tcp_client();
    port_.pending_writes = 1;
    start(&r);
    client_.send_now("last page");
    client_.close_after = true;
    for (int i = 0; i < 50; ++i) turn();
    ASSERT_FALSE(r.done);  // the tail waits for the write
    port_.pending_writes = 0;
    run_ticks(1);  // the tail sees the write done
    port_.replay("@PJL USTATUS JOB END;");
    run_ready();
    ASSERT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(port_.received, "last page");
    EXPECT_EQ(client_.got, "@PJL USTATUS JOB END;");
    EXPECT_EQ(r.job->state, JOB_COMPLETED);
}

// What the printer sends after it took a job's data, tick by tick: the job's
// client gets the answers its PJL questions are owed however long the printer
// pauses between them (up to the tail's bound), and the pump waits for them
// before the port goes to the next job.  A job whose client gets no answers
// (DROPPED) waits for them as well and drops them.
struct OwedCase {
    const char* name;
    PumpKind kind;
    std::string data;
    std::vector<std::pair<int, std::string>> answers;  // ticks after the data, bytes
    int done_from, done_by;                            // the pump ends within these ticks
};

TEST_F(Pump, AJobsOwnPjlAnswersAreWaitedForBeforeThePortGoesToTheNextJob) {
    const std::string id = "@PJL INFO ID\r\n\"Laser 9\"\r\n\f";
    const std::string status = "@PJL USTATUS DEVICE\r\nCODE=10001\r\n\f";
    const OwedCase cases[] = {
        {"no question: the tail ends at once", TO_END, "page\f", {}, 0, 3},
        {"an answer after a pause of a second", TO_END, "@PJL INFO ID\r\n", {{100, id}}, 100, 103},
        {"answers split across chunks, a lower-case command",
         TO_END,
         "@PJL INQUIRE COPIES\r\n@PJL  echo x\r\n",
         {{50, "@PJL INQ"}, {120, "UIRE COPIES\r\n1\r\n\f@PJL ECHO x\r\n\f"}},
         120,
         123},
        {"unsolicited status is no answer",
         TO_END,
         "@PJL INFO ID\r\n",
         {{5, status}, {150, id}},
         150,
         153},
        {"a question never answered: two seconds of quiet at most",
         TO_END,
         "@PJL INFO STATUS\r\n@PJL INFO ID\r\n",
         {{10, id}},
         205,
         215},
        {"no client for answers, no question: it ends at once", DROPPED, "page\f", {}, 0, 3},
        {"no client for answers, an answer after a second",
         DROPPED,
         "@PJL INFO ID\r\n",
         {{100, id}},
         100,
         103},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.received.clear();
        JobRun& r = new_run();
        r.kind = c.kind;
        r.client = tcp_client();
        if (c.kind == DROPPED) {
            r.flags = 0;
            r.held = c.data;
        }
        start(&r);
        if (c.kind != DROPPED) {
            client_.send_now(c.data);
            client_.close_after = true;
        }
        ASSERT_TRUE(run_until([&] { return port_.received == c.data; }));
        std::string sent;
        int done = -1;
        for (int t = 0; t <= 300 && done < 0; ++t) {
            for (const auto& [at, bytes] : c.answers)
                if (at == t) {
                    port_.replay(bytes);
                    sent += bytes;
                }
            turn();
            if (r.done) done = t;
        }
        EXPECT_GE(done, c.done_from);
        EXPECT_LE(done, c.done_by);
        EXPECT_EQ(client_.got, c.kind == DROPPED ? "" : sent);
        EXPECT_EQ(r.rx_left, 0);  // taken, not left to the next job
        EXPECT_EQ(r.job->state, JOB_COMPLETED);
    }
}

TEST_F(Pump, CountedPumpRelaysMoreChunksThanItsHoldRingInOrder) {
    JobRun& r = new_run();
    r.kind = LIMITED;
    r.client = tcp_client();
    start(&r);
    // Sixteen chunks queued at once (every entry of the port's chunk queue)
    // and bytes behind them that wait for an entry: twice the hold ring and more.
    RxRing& ring = port_.rx;
    ASSERT_EQ(ring.count, 0);
    std::string expected;
    for (int i = 0; i < RX_CHUNK_SLOTS; ++i) {
        char piece[8];
        snprintf(piece, sizeof piece, "<%02d>", i);
        memcpy(ring.data + expected.size(), piece, 4);
        ring.chunks[i] = RxChunk{static_cast<int32_t>(expected.size()), 4};
        expected += piece;
    }
    const int chunked = static_cast<int>(expected.size());
    memcpy(ring.data + chunked, "tail", 4);
    expected += "tail";
    ring.read = ring.chunk_put = ring.chunk_take = 0;
    ring.chunk_count = RX_CHUNK_SLOTS;
    ring.chunk_end = chunked;
    ring.write = ring.dispatch = ring.count = static_cast<int32_t>(expected.size());
    task_post(pump_, EV_PORT_RX);
    ASSERT_TRUE(run_until([&] { return client_.got.size() >= expected.size(); }, 100));
    EXPECT_EQ(client_.got, expected);
    EXPECT_TRUE(run_until([&] { return ring.count == 0; }, 100));  // while the job still runs
    EXPECT_FALSE(r.done);
    client_.send_now("data");
    client_.close_after = true;
    ASSERT_TRUE(run_until([&] { return r.done; }));
    EXPECT_EQ(port_.received, "data");
    EXPECT_EQ(r.job->state, JOB_COMPLETED);
}

TEST_F(Pump, AClientThatNeverReadsItsAnswersStillGetsItsJobPrinted) {
    for (PumpKind kind : {TO_END, LIMITED}) {
        SCOPED_TRACE(kind == TO_END ? "stream pump" : "counted pump");
        port_.received.clear();
        JobRun& r = new_run();
        r.kind = kind;
        r.client = tcp_client();
        client_stops_reading(r);
        // The printer answers all the time the data comes in.
        const std::string data = pump_pattern(400000);
        const std::string answer(1024, 'a');
        each_turn = [&] {
            if (port_.received.size() < data.size() && rx_ring_free(&port_.rx) >= 1024)
                port_.replay(answer);
        };
        client_.send_now(data);
        client_.close_after = true;
        start(&r);
        ASSERT_TRUE(run_until([&] { return r.done; }, 5000));
        each_turn = nullptr;
        EXPECT_TRUE(port_.received == data) << port_.received.size() << " of " << data.size();
        EXPECT_EQ(r.job->state, JOB_COMPLETED);
        EXPECT_EQ(r.rx_left, 0);  // what the client did not take is dropped
    }
}

// --- The client's end -----------------------------------------------------------------

struct EndCase {
    const char* name;
    PumpKind kind;
    bool reset;
    int32_t state;
};

TEST_F(Pump, ClientResetAbortsTheJobAndAClosedConnectionCompletesIt) {
    const EndCase cases[] = {
        {"stream pump, close", TO_END, false, JOB_COMPLETED},
        {"stream pump, reset", TO_END, true, JOB_ABORTED},
        {"counted pump to the end, close", LIMITED, false, JOB_COMPLETED},
        {"counted pump to the end, reset", LIMITED, true, JOB_ABORTED},
        {"direct pump, close", DIRECT, false, JOB_COMPLETED},
        {"direct pump, reset", DIRECT, true, JOB_ABORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_.received.clear();
        device_ = Peer{};
        JobRun& r = new_run();
        r.kind = c.kind;
        r.client = tcp_client();
        if (c.kind == DIRECT) r.device = device_pair(&device_);
        const std::string& out = c.kind == DIRECT ? device_.got : port_.received;
        start(&r);
        client_.send_now("partial data");
        ASSERT_TRUE(run_until([&] { return out == "partial data"; }, 200));
        if (c.reset) {
            reset_client();
        } else {
            shutdown(client_.fd, SHUT_WR);
        }
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(r.job->state, c.state);
        EXPECT_EQ(r.job->bytes, 12u);
        EXPECT_EQ(out, "partial data");
    }
}

TEST_F(Pump, AResetSeenByAnAnswersWriteAbortsTheJob) {
    // The answer's write takes the socket's error, and the next read then
    // sees only a close: the job must not end completed.
    for (PumpKind kind : {TO_END, LIMITED}) {
        SCOPED_TRACE(kind == TO_END ? "stream pump" : "counted pump");
        port_.received.clear();
        JobRun& r = new_run();
        r.kind = kind;
        r.client = tcp_client();
        start(&r);
        client_.send_now("partial data");
        ASSERT_TRUE(run_until([&] { return port_.received == "partial data"; }, 200));
        reset_client();
        port_.replay("@PJL USTATUS 1;");
        ASSERT_TRUE(run_until([&] { return r.done; }));
        EXPECT_EQ(r.job->state, JOB_ABORTED);
    }
}

TEST_F(Pump, APortTakenAwayAfterItsWriteFailedAbortsTheJobAndAPrinterGoneCancelsIt) {
    // portd may take the port away before the pump sees the port's abort
    // event: the job still ends as the port said, aborted after a failed
    // write, canceled when the printer went away.
    struct Case {
        const char* name;
        bool write_failed;
        JobState state;
    };
    const Case cases[] = {
        {"a printer that failed", true, JOB_ABORTED},
        {"a printer that went away", false, JOB_CANCELED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_.received.clear();
        port_.printer = true;
        ASSERT_TRUE(run_until([&] {
            if (g_port_top[0] != &port_) in_task([] { portd_pass(); }, "pass");
            return g_port_top[0] == &port_;
        }));
        JobRun& r = new_run();
        r.client = tcp_client();
        start(&r);
        client_.send_now("part of a job");
        ASSERT_TRUE(turn_until([&] { return port_.received == "part of a job"; }));
        if (c.write_failed) port_note_write_failure(0);
        port_.printer = false;
        in_task([] { portd_pass(); }, "pass");
        ASSERT_TRUE(turn_until([&] { return g_port_top[0] != &port_; }));
        task_post(pump_, EV_ABORT);
        ASSERT_TRUE(turn_until([&] { return r.done; }));
        EXPECT_EQ(r.job->state, c.state);
    }
}

TEST_F(Pump, CancelEndsAJobWhosePortTakesNothing) {
    for (PumpKind kind : {TO_END, LIMITED}) {
        SCOPED_TRACE(kind == TO_END ? "stream pump" : "counted pump");
        port_.received.clear();
        port_.refuse = false;
        JobRun& r = new_run();
        r.kind = kind;
        r.client = tcp_client();
        start(&r);
        client_.send_now("page 1");
        ASSERT_TRUE(run_until([&] { return port_.received == "page 1"; }, 200));
        port_.refuse = true;                 // the printer stops taking data
        port_.replay("@PJL USTATUS busy;");  // a pass finds the port full
        for (int i = 0; i < 10; ++i) turn();
        client_.send_now("page 2");
        job_cancel(r.job);
        bool done = run_until([&] { return r.done; }, 2000);
        port_.refuse = false;  // lets a pump that missed the cancel end
        ASSERT_TRUE(done);
        EXPECT_EQ(r.job->state, JOB_CANCELED);
        EXPECT_EQ(port_.received, "page 1");
        ASSERT_TRUE(run_until([&] { return r.done; }));
    }
}

// --- The direct path --------------------------------------------------------------------

TEST_F(Pump, DirectPumpMovesSocketDataToTheDeviceByteExactAndCountsIt) {
    // More than the device socket buffers hold, so the pump waits for the
    // device to become writable again on the way.
    const std::string data = pump_pattern(1500000);
    JobRun& r = new_run();
    r.kind = DIRECT;
    r.client = tcp_client();
    r.device = device_pair(&device_);
    bool answered = false;
    each_turn = [&] {
        if (!answered && device_.got.size() > data.size() / 2) {
            port_.replay("@PJL USTATUS ready;");
            answered = true;
        }
    };
    client_.send_now(data);
    client_.close_after = true;
    start(&r);
    ASSERT_TRUE(run_until([&] { return r.done; }, 20000));
    EXPECT_TRUE(device_.got == data) << device_.got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(r.job->bytes, data.size());
    EXPECT_EQ(r.job->state, JOB_COMPLETED);
    EXPECT_EQ(client_.got, "@PJL USTATUS ready;");
    EXPECT_TRUE(port_.received.empty());                           // nothing took the buffered road
    EXPECT_FALSE(r.device->link.is_linked());                      // back out of the manager's list
    EXPECT_FALSE(FD_ISSET(r.device->sockfd, &g_connmgr.readfds));  // and no longer watched
}

TEST_F(Pump, DirectPumpEndsAbortedWhenThePortFails) {
    // The port posts the abort event when its printer fails mid-job.
    JobRun& r = new_run();
    r.kind = DIRECT;
    r.client = tcp_client();
    r.device = device_pair(&device_);
    start(&r);
    client_.send_now("part of a job");
    ASSERT_TRUE(run_until([&] { return device_.got == "part of a job"; }, 200));
    task_post(pump_, EV_ABORT);
    ASSERT_TRUE(run_until([&] { return r.done; }, 200));
    EXPECT_EQ(r.job->state, JOB_ABORTED);
    EXPECT_EQ(r.job->bytes, 13u);
}

TEST_F(Pump, DirectPumpGivesUpOnAClientThatStopsReadingItsAnswers) {
    // No read time-out (job_rcvtmout 0), yet an answer that the client does
    // not take ends the transfer after the bound of every stream write.
    JobRun& r = new_run();
    r.kind = DIRECT;
    r.client = tcp_client();
    client_stops_reading(r);
    r.device = device_pair(&device_);
    fill_until_stalled(r.client->sockfd);
    const std::string answer(1024, 'a');
    each_turn = [&] {
        if (rx_ring_free(&port_.rx) >= 1024) port_.replay(answer);
    };
    start(&r);
    const Tick begin = ticks_now();
    ASSERT_TRUE(run_until([&] { return r.done; }, 2 * STREAM_WRITE_IDLE_TICKS));
    EXPECT_GE(ticks_now() - begin, STREAM_WRITE_IDLE_TICKS);
    EXPECT_TRUE(job_final(r.job));
}

TEST_F(Pump, DirectPumpIdleTimeOutCountsFromTheStartOfTheTransfer) {
    // The connection is older than the idle time-out (it waited for its
    // port), yet the client's data comes within it once the job runs.
    const uint16_t saved = g_params.job_rcvtmout;
    g_params.job_rcvtmout = 5;
    JobRun& r = new_run();
    r.kind = DIRECT;
    r.client = tcp_client();
    r.device = device_pair(&device_);
    start(&r);
    for (int i = 0; i < 5; ++i) turn();
    client_.send_now("late but in time");
    client_.close_after = true;
    bool done = run_until([&] { return r.done; });
    g_params.job_rcvtmout = saved;
    ASSERT_TRUE(done);
    EXPECT_EQ(device_.got, "late but in time");
    EXPECT_EQ(r.job->bytes, 16u);
    EXPECT_EQ(r.job->state, JOB_COMPLETED);
}

// The count of answered PJL commands in data, whole and cut into two chunks
// at every position: the scan passes over an "@" that starts nothing
// without losing a command behind it or one that spans the chunks.
TEST(PjlQuestionCount, CountsAnsweredCommandsHoweverTheDataIsCut) {
    const struct {
        std::string data;
        int64_t count;
    } cases[] = {
        {"@PJL INFO ID\r\n", 1},
        {"@@PJL INQUIRE COPIES\r\n@x@PJL  dinquire A\n", 2},
        {"\x1b%-12345X@PJL ECHO 1\r\n@PJL INFO STATUS\r\n\x1b%-12345X", 2},
        {"@P@PJL ECHO x\n@PJ@PJL INFO ID\n", 2},
        {"@PJL SET COPIES=2\r\n@PJL INFOX\r\n@PJLINFO ID\r\n@", 0},
        {"data@\x00@@\xff@PJ\x00L INFO ID\n@PJL ECHO\n"s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
        const auto size = static_cast<int32_t>(c.data.size());
        for (int32_t cut = 0; cut <= size; ++cut) {
            PjlQuestions q;
            q.feed(bytes, cut);
            q.feed(bytes + cut, size - cut);
            EXPECT_EQ(q.count, c.count) << "cut at " << cut;
        }
    }
}

}  // namespace
