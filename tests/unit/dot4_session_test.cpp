// IEEE 1284.4 sessions over a test lower port on the fake clock: the start
// of each variant against the simulated printer's peer, the transaction
// layer's edge cases, and the faults of the printer's lengths, sizes and
// credit, the write results, the service scan and the packet pool.
#include <functional>
#include <sstream>
#include <string>

#include "app/hooks.h"
#include "board/wire.h"
#include "core/shutdown.h"
#include "port_test_port.h"
#include "ports/pjl_monitor.h"
#include "tests/unit/dot4_test_port.h"

namespace {

using kernel_fixture::g_now;

BufDesc job_data(const std::string& bytes) {
    BufDesc b;
    EXPECT_EQ(buf_alloc(&b, static_cast<int>(bytes.size())), 1);
    memcpy(b.data, bytes.data(), bytes.size());
    b.length = static_cast<int>(bytes.size());
    return b;
}

std::string dot4_pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// Lines of a log that contain needle (and, when given, end with tail).
int count(const std::string& text, const std::string& needle, const std::string& tail = "") {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(needle) != std::string::npos &&
             (tail.empty() || (line.size() >= tail.size() &&
                               line.compare(line.size() - tail.size(), tail.size(), tail) == 0));
    return n;
}

// A reply of the printer on the transaction channel.
std::string reply(int code, int result, const std::string& rest = "") {
    std::string b{static_cast<char>(code | 0x80), static_cast<char>(result)};
    return dot4_packet(0, 0, b + rest);
}

class Dot4 : public PortFixture {
  protected:
    Dot4TestPort* lower = nullptr;
    Dot4Session* s = nullptr;

    void make(const std::string& variant, int port_type = PORT_TYPE_USB) {
        lower = new Dot4TestPort(variant, port_type);
        int kind = port_transport_kind(lower);
        s = static_cast<Dot4Session*>(dot4_session_create(kind, lower));
        ASSERT_NE(s, nullptr);
        g_port_physical[0] = lower;
        g_port_top[0] = s;
    }
    // Stops and deletes the session and its lower port.
    void drop() {
        if (s) {
            run([this] { s->stop(); });
            port_delete(s);
            s = nullptr;
        }
        g_port_top[0] = port_null(0);
        g_port_physical[0] = port_null(0);
        delete lower;
        lower = nullptr;
    }
    void TearDown() override {
        drop();
        PortFixture::TearDown();
        EXPECT_EQ(dot4_packet_free_count(), DOT4_PACKET_POOL);  // every pool buffer came back
    }
    // Runs body in a task and the kernel until it has ended.
    void run(std::function<void()> body, Tick limit = 5000) {
        auto done = std::make_shared<bool>(false);
        in_task([body, done] {
            body();
            *done = true;
        });
        for (Tick t = 0; t < limit && !*done; ++t) run_ticks(1);
        ASSERT_TRUE(*done) << "still running after " << limit << " ticks";
    }
    // Starts a task and lets it run until it waits.
    void begin(std::function<void()> body) {
        in_task(std::move(body));
        run_ticks(2);
    }
    bool start() {
        run([this] { s->start(lower); });
        return s->connected;
    }
    // A session that the test speaks to as the printer: Init done, no services.
    void manual() {
        make("MFG:Hewlett-Packard;MDL:X;CMD:PJL;1284.4DL:4d,4e;");
        run([this] {
            s->lower_handle = lower->open(PORT_MODE_READ | PORT_MODE_WRITE, 0);
            lower->rx_suspended = 1;
            s->transaction_channel = s->channel_alloc(0);
            s->transaction_channel->owner = -1;
            s->connected = 1;
        });
    }
    // Opens a service in a task of its own and answers the OpenChannel.
    int open_answered(int service, int h2p = 1506, int p2h = 1506, int credit = 4) {
        auto h = std::make_shared<int>(-100);
        begin([this, service, h] { *h = s->open(PORT_MODE_WRITE, service); });
        std::string last = lower->packets().back();
        EXPECT_EQ(last[6], 0x01);
        lower->inject(
            reply(0x01, 0,
                  std::string{last[7], last[8]} + be16(h2p) + be16(p2h) + be16(0) + be16(credit)));
        run_ticks(3);
        return *h;
    }
    void peer(const std::string& command) {
        ASSERT_EQ(dot4_sim_control(lower->peer.get(), command), 0);
        run_ticks(3);
    }
    // The printer's CloseChannel of the channel c.
    void printer_closes(const Dot4Channel* c) {
        lower->inject(dot4_packet(
            0, 0,
            std::string("\x02", 1) + static_cast<char>(c->psid) + static_cast<char>(c->ssid)));
    }
    // The first packet the session wrote whose body starts with code.
    std::string written_with_code(int code, size_t from = 0) {
        std::vector<std::string> p = lower->packets();
        for (size_t i = from; i < p.size(); ++i)
            if (p[i].size() > 6 && static_cast<uint8_t>(p[i][0]) == 0 &&
                static_cast<uint8_t>(p[i][6]) == code)
                return p[i];
        return "";
    }
};

// --- Each variant against the simulated printer ----------------------------------------------

struct VariantCase {
    const char* variant;
    int print_socket;
    int management_socket;
    const char* init;
    const char* form;
};

class Dot4Variant : public Dot4, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(Dot4Variant, StartsAndPrintsByteExactOnAPrintChannelOfItsOwn) {
    const VariantCase& v = GetParam();
    make(v.variant);
    ASSERT_TRUE(start()) << lower->peer_log;
    EXPECT_EQ(s->print_socket, v.print_socket);
    EXPECT_EQ(s->management_socket, v.management_socket);
    EXPECT_NE(s->management_channel, nullptr);
    EXPECT_EQ(s->print_channel, nullptr);  // USB: each job opens its own
    EXPECT_EQ(count(lower->peer_log, v.init), 1);
    EXPECT_GE(count(lower->peer_log, v.form), 2);
    // The printer is told packet sizes that the lower port's ring holds whole.
    EXPECT_EQ(count(lower->peer_log, "sizes 16390/4096"), 1);
    std::string data = dot4_pattern(100000);
    run([&] {
        int h = s->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
        ASSERT_GE(h, 0);
        BufDesc b = job_data(data);
        EXPECT_EQ(s->write(h, &b, 0), 1);
        s->close(h);
    });
    EXPECT_EQ(lower->printed, data);
    EXPECT_EQ(dot4_sim_violations(lower->peer.get()), 0);
    EXPECT_EQ(count(lower->peer_log, "< close ", "/" + std::to_string(v.print_socket)), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, Dot4Variant,
    ::testing::Values(VariantCase{"hp", 2, 1, "< init rev 0x20", "standard form"},
                      VariantCase{"epson", 0x40, 3, "< init rev 0x10", "epson form"},
                      VariantCase{"osva", 0x10, 0x12, "< init rev 0x20", "standard form"}),
    [](const auto& info) { return std::string(info.param.variant); });

// --- Edge cases of the transaction layer ------------------------------------------------------

TEST_F(Dot4, TwoTasksCommandsAtOnceGetTheirOwnReplies) {
    make("epson");
    ASSERT_TRUE(start());
    PortSocketName a{2, {}}, b{0x40, {}};
    int ra = -5, rb = -5;
    in_task([&] { ra = s->request(PORT_REQ_SERVICE_NAME, &a); });
    in_task([&] { rb = s->request(PORT_REQ_SERVICE_NAME, &b); });
    run_ticks(20);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    EXPECT_STREQ(a.name, "EPSON-CTRL");
    EXPECT_STREQ(b.name, "EPSON-DATA");
}

TEST_F(Dot4, PrinterThatNeverAnswersFailsTheKeepAliveAfterTenSeconds) {
    make("hp");
    ASSERT_TRUE(start());
    peer("silent on");
    Tick begin_at = g_now;
    int up = -1;
    run([&] { up = s->is_connected(); });
    EXPECT_EQ(up, 0);
    EXPECT_GE(g_now - begin_at, DOT4_TIMEOUT);
    EXPECT_FALSE(s->connected);
}

// A stop whose own sequence does nothing: the stop's bound runs from its request.
class Dot4Stop : public Dot4 {
  protected:
    void SetUp() override {
        Dot4::SetUp();
        shutdown_reset_for_test();
        shutdown_set_stop_sequence([](intptr_t, intptr_t) { task_exit(); });
    }
    void TearDown() override {
        shutdown_reset_for_test();
        assembly_hooks_install();
        Dot4::TearDown();
    }
};

// Against a printer that takes every packet and never answers, the stop's
// CloseChannel and Exit each wait DOT4_TIMEOUT for the transaction lock and
// for their reply; during a stop all of it ends within what the stop has
// left, and each wait cut short says what it gave up.
TEST_F(Dot4Stop, SessionStopOfASilentPrinterEndsWithinTheStopsBound) {
    for (bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "in a stop" : "outside a stop");
        shutdown_reset_for_test();
        make("hp");
        ASSERT_TRUE(start());
        peer("silent on");
        if (stopping) request_shutdown(SHUTDOWN_RESTART);
        testing::internal::CaptureStdout();
        const Tick began = g_now;
        run([this] { s->stop(); });
        std::string out = testing::internal::GetCapturedStdout();
        if (stopping) {
            EXPECT_LE(g_now - began, SHUTDOWN_BOUND_TICKS + 5);
            EXPECT_GE(count(out, "shutdown: dot4: port 0: "), 1) << out;
        } else {
            EXPECT_GE(g_now - began, 2 * DOT4_TIMEOUT);
            EXPECT_EQ(count(out, "shutdown:"), 0) << out;
        }
        EXPECT_FALSE(s->connected);
        drop();
    }
}

// Each wait of a command during a stop, one at a time: the reply of a
// session's Init (its start) and of its Exit, also once the stop's time is
// up (a tick then, never a wait without limit), and the transaction lock
// that another task holds.
TEST_F(Dot4Stop, EachCommandWaitTakesOnlyWhatTheStopHasLeft) {
    struct Case {
        const char* name;
        Tick stop_age;  // ticks from the stop's request to the command
        bool lock_held;
        bool start;  // the session's start (Init); else its stop (Exit)
        Tick waited;
        const char* said;  // the line's start after "port 0: ", and its end
        const char* said_end;
    } cases[] = {
        {"Init unanswered", 0, false, true, SHUTDOWN_BOUND_TICKS, "no reply within the stop's ",
         " ticks: command 0x00 given up"},
        {"Exit unanswered", 0, false, false, SHUTDOWN_BOUND_TICKS, "no reply within the stop's ",
         " ticks: command 0x08 given up"},
        {"Exit unanswered after the stop's time", SHUTDOWN_BOUND_TICKS, false, false, 2,
         "no reply within the stop's 1 ticks", ": command 0x08 given up"},
        {"lock held", 0, true, false, SHUTDOWN_BOUND_TICKS,
         "the transaction lock was not free within the stop's ", " ticks: command 0x08 given up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shutdown_reset_for_test();
        if (c.start) {
            make("hp");
            peer("silent on");
        } else {
            manual();
        }
        bool release = false;
        if (c.lock_held) {
            begin([&] {
                ASSERT_EQ(task_sem_take(&s->transaction_lock, 0), 1);
                while (!release) task_wait(0, 1);
                task_sem_release(&s->transaction_lock);
            });
        }
        size_t seen = lower->packets().size();
        request_shutdown(SHUTDOWN_RESTART);
        run_ticks(c.stop_age);
        testing::internal::CaptureStdout();
        const Tick began = g_now;
        if (c.start) {
            EXPECT_FALSE(start());
        } else {
            run([this] { s->stop(); });
        }
        std::string out = testing::internal::GetCapturedStdout();
        release = true;
        run_ticks(2);
        EXPECT_LE(g_now - began - 2, c.waited);
        EXPECT_GE(g_now - began - 2, c.waited - 2);
        EXPECT_EQ(count(out, std::string("shutdown: dot4: port 0: ") + c.said, c.said_end), 1)
            << out;
        EXPECT_EQ(count(out, "shutdown:"), 1) << out;
        // The command went out unless the lock was not got.
        EXPECT_EQ(written_with_code(c.start ? DOT4_INIT : DOT4_EXIT, seen) != "", !c.lock_held);
        drop();
    }
}

TEST_F(Dot4, GetSocketIdSendsAtMostFortyCharacters) {
    manual();
    std::string name(50, 'N');
    begin([&] { s->cmd_get_socket_id(s->transaction_channel, name.c_str()); });
    std::string p = written_with_code(0x09);
    ASSERT_EQ(p.size(), 47u);
    EXPECT_EQ(p.substr(7), std::string(40, 'N'));
    lower->inject(reply(0x09, 0, "\x05"));
    run_ticks(3);
}

TEST_F(Dot4, LongServiceNameReplyIsCutToWhatThePoolBufferHolds) {
    manual();
    char name[64] = {};
    int got = -5;
    begin([&] { got = s->cmd_get_service_name(s->transaction_channel, 5, name, sizeof name); });
    lower->inject(reply(0x0A, 0, "\x05" + std::string(55, 'L')));
    run_ticks(3);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(std::string(name), std::string(45, 'L'));
}

TEST_F(Dot4, ErrorFromThePrinterEndsTheSessionOnThatPoll) {
    make("hp");
    ASSERT_TRUE(start());
    peer("error 5");
    EXPECT_EQ(s->error, 5);
    EXPECT_FALSE(s->connected);
}

TEST_F(Dot4, PrinterCommandsInitGetSocketIdAndCodeSix) {
    make("hp");
    ASSERT_TRUE(start());
    size_t seen = lower->packets().size();
    peer("init");
    std::string init_reply = written_with_code(0x80, seen);
    ASSERT_EQ(init_reply.size(), 9u);
    EXPECT_EQ(init_reply[7], 1);
    seen = lower->packets().size();
    peer("getsocketid");
    EXPECT_EQ(lower->packets().size(), seen);  // logged, not answered
    EXPECT_TRUE(s->connected);
    peer("code6");
    std::string error = written_with_code(0x7F, seen);
    ASSERT_EQ(error.size(), 10u);
    EXPECT_EQ(error[4], 0);  // the Error packet carries no credit
    // PSID and SSID of the packet in error (the transaction channel), and the code.
    EXPECT_EQ(error.substr(7), std::string("\0\0\x84", 3));
    EXPECT_EQ(s->error, DOT4_ERR_NO_CHANNEL);
    EXPECT_FALSE(s->connected);
}

TEST_F(Dot4, WriteWithoutCreditGivesUpAfterItsTimeOut) {
    make("hp");
    ASSERT_TRUE(start());
    peer("credit hold");
    int result = -5;
    Tick began = 0, ended = 0;
    run([&] {
        int h = s->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
        ASSERT_GE(h, 0);
        BufDesc b = job_data("no credit");
        began = g_now;
        result = s->write(h, &b, 300);
        ended = g_now;
        if (!result) buf_release(&b);
        s->close(h);
    });
    EXPECT_EQ(result, 0);
    EXPECT_GE(ended - began, 300);
    EXPECT_EQ(lower->printed, "");
}

TEST_F(Dot4, HpOnAParallelPortUsesItsEcpAddressesAndKeepsThePrintChannel) {
    g_params.pp[0].ecp = 1;
    lower = nullptr;
    make("hp", PORT_TYPE_PARALLEL);
    snprintf(lower->device_id, sizeof lower->device_id, "%s",
             "MFG:Hewlett-Packard;MDL:X;CMD:PJL;1284.4DL:10,11;");
    port_transport_kind(lower);
    port_delete(s);
    s = static_cast<Dot4Session*>(dot4_session_create(TRANSPORT_HP_DOT4, lower));
    g_port_top[0] = s;
    ASSERT_TRUE(start());
    EXPECT_EQ(lower->ecp_channels, (std::vector<int>{0x10, 0x11, 0x10}));
    EXPECT_EQ(lower->written.substr(0, 8), std::string("\0\0\0\0\x08\x01\0\0", 8))
        << "one byte 0 on the second address before Init";
    for (int job = 0; job < 2; ++job) {
        run([&] {
            int h = s->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
            ASSERT_GE(h, 0);
            BufDesc b = job_data("job");
            EXPECT_EQ(s->write(h, &b, 0), 1);
            s->close(h);
        });
    }
    EXPECT_EQ(lower->printed, "jobjob");
    EXPECT_EQ(count(lower->peer_log, "PRINT standard form"), 1);  // one print channel for both
    ASSERT_NE(s->print_channel, nullptr);
    // Print-channel data while no job owns it reaches the port's monitor.
    struct Seen : PortFilter {
        std::string* into;
        explicit Seen(std::string* t) : into(t) {}
        void convert(BufDesc* d) override {
            into->append(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
        }
    };
    std::string monitor;
    port_filter_link(s, new Seen(&monitor));
    dot4_sim_back(lower->peer.get(), "@PJL USTATUS DEVICE\r\nCODE=10001\r\n\f");
    run_ticks(20);
    EXPECT_EQ(monitor, "@PJL USTATUS DEVICE\r\nCODE=10001\r\n\f");
}

// --- Faults of the printer's lengths and sizes ---------------------------------------------------

TEST_F(Dot4, BadLengthsFromThePrinterEndTheSessionAtOnce) {
    struct Case {
        const char* name;
        std::function<std::string(Dot4Session*)> bytes;
    };
    const Case cases[] = {
        {"header length below 6", [](Dot4Session*) { return std::string("\0\0\0\x03\0\0", 6); }},
        {"data beyond the channel's receive size, body not yet there",
         [](Dot4Session* s) {
             Dot4Channel* m = s->management_channel;
             return dot4_packet(m->psid, m->ssid, "").substr(0, 2) + be16(m->receive_size + 7) +
                    std::string("\0\0", 2);
         }},
        {"Credit shorter than its fixed length",
         [](Dot4Session*) { return dot4_packet(0, 0, std::string("\x03\x01", 2)); }},
        {"transaction body beyond 64 bytes",
         [](Dot4Session*) { return dot4_packet(0, 0, std::string(70, '\x83')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make("hp");
        ASSERT_TRUE(start());
        lower->inject(c.bytes(s));
        run_ticks(2);
        EXPECT_EQ(s->error, DOT4_ERR_BAD_PACKET);
        EXPECT_FALSE(s->connected);
        run([this] { s->stop(); });
        port_delete(s);
        s = nullptr;
        delete lower;
        lower = nullptr;
    }
}

TEST_F(Dot4, PrinterSizesOnlyLowerTheChannelsAndTooSmallOnesFailTheOpen) {
    manual();
    s->management_socket = 1;
    int h = open_answered(PORT_SERVICE_MANAGEMENT, 0xffff, 0xffff);
    Dot4Channel* c = s->channel_of(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->receive_size, DOT4_DEFAULT_SIZE);
    EXPECT_EQ(c->send_size, DOT4_DEFAULT_SIZE);
    // A packet the receive buffer cannot hold is refused, not copied past its end.
    lower->inject(dot4_packet(c->psid, c->ssid, std::string(3000, 'x')));
    run_ticks(2);
    EXPECT_EQ(s->error, DOT4_ERR_BAD_PACKET);

    rx_ring_reset(&lower->rx);  // the refused packet's body
    s->error = 0;
    s->connected = 1;
    s->management_channel = nullptr;
    EXPECT_EQ(open_answered(PORT_SERVICE_MANAGEMENT, 1506, 6), -1);
    EXPECT_EQ(open_answered(PORT_SERVICE_MANAGEMENT, 5, 1506), -1);
}

TEST_F(Dot4, PrinterOpenedChannelTakesOnlySmallerSizesAndRefusesTooSmallOnes) {
    manual();
    Dot4Channel* accepted = nullptr;
    begin([&] { accepted = static_cast<Dot4Channel*>(s->accept_channel(9, 0, 0)); });
    std::string open9 = std::string("\x01\x09\x21", 3) + be16(0xffff) + be16(700) + be16(0xffff);
    lower->inject(dot4_packet(0, 0, open9));
    run_ticks(3);
    std::string r = written_with_code(0x81);
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r[7], 0);                         // accepted
    lower->inject(reply(0x03, 0, "\x09\x21"));  // the CreditReply to its grant
    run_ticks(3);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->send_size, DOT4_DEFAULT_SIZE);
    EXPECT_EQ(accepted->receive_size, 694);

    size_t seen = lower->packets().size();
    begin([&] { s->accept_channel(10, 200, 0); });
    lower->inject(
        dot4_packet(0, 0, std::string("\x01\x0a\x22", 3) + be16(6) + be16(700) + be16(0)));
    run_ticks(3);
    r = written_with_code(0x81, seen);
    ASSERT_EQ(r.size(), 18u);
    EXPECT_EQ(r[7], 9);
    run_ticks(250);  // the waiting accept gives up
}

// --- Faults of writes, the scan, the back channel and the pool
// -------------------------------------

TEST_F(Dot4, WriteThatSendsNothingFails) {
    make("hp");
    ASSERT_TRUE(start());
    int h = -1, other = -5, after_close = -5;
    run([&] { h = s->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT); });
    ASSERT_GE(h, 0);
    s->channel_of(h)->owner = TASK_MAX - 1;  // held by another task
    run([&] {
        BufDesc b = job_data("not mine");
        other = s->write(h, &b, 0);
        if (!other) buf_release(&b);
    });
    EXPECT_EQ(other, 0);  // the channel is not the caller's
    // The session drops while a writer waits for credit in the middle of a buffer.
    peer("credit hold");
    int dropped = -5;
    in_task([&] {
        int mine = s->open(PORT_MODE_WRITE, DOT4_SERVICE_ECHO);
        BufDesc b = job_data(dot4_pattern(20000));
        dropped = s->write(mine, &b, 0);
        buf_release(&b);
        after_close = -1;
    });
    run_ticks(300);
    s->connected = 0;
    run_ticks(300);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(after_close, -1);
    s->connected = 1;
    run([&] {
        BufDesc b = job_data("closed");
        after_close = s->write(s->handle_of(&s->channels[7]), &b, 0);
        if (!after_close) buf_release(&b);
    });
    EXPECT_EQ(after_close, 0);  // no such channel
}

// A writer that waits for the transaction lock (another task's command is
// outstanding) builds its header only once it holds the lock: a credit that
// the receive step granted meanwhile is not granted twice, and a writer
// aborted in the wait neither writes nor gives back the other task's lock.
TEST_F(Dot4, WriterWaitingForTheLockGrantsNoCreditTwiceAndLeavesAnothersLock) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "aborted in the wait" : "credit asked in the wait");
        manual();
        s->print_socket = 2;
        int h = open_answered(PORT_SERVICE_PRINT, 1506, 1506, 4);
        ASSERT_GE(h, 0);
        Dot4Channel* c = s->channel_of(h);
        ASSERT_EQ(c->pending_credit, 1);  // its one receive buffer, not yet granted
        bool release = false;
        begin([&] {
            ASSERT_EQ(task_sem_take(&s->transaction_lock, 0), 1);
            while (!release) task_wait(0, 1);
            task_sem_release(&s->transaction_lock);
        });
        int result = -5;
        int writer = in_task([&] {
            c->owner = task_self();
            BufDesc b = job_data("data");
            result = s->write(h, &b, 0);
            if (!result) buf_release(&b);
        });
        run_ticks(2);
        size_t seen = lower->packets().size();
        if (abort) {
            task_post(writer, EV_ABORT);
            run_ticks(2);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(s->transaction_lock.count, 1) << "still the other task's";
        } else {
            lower->inject(dot4_packet(0, 0,
                                      std::string("\x04", 1) + static_cast<char>(c->psid) +
                                          static_cast<char>(c->ssid) + be16(1)));
            run_ticks(2);
        }
        release = true;
        run_ticks(3);
        EXPECT_EQ(s->transaction_lock.count, 0);
        int granted = 0;
        std::vector<std::string> p = lower->packets();
        for (size_t i = seen; i < p.size(); ++i) {
            if (p[i][0] == 0 && static_cast<uint8_t>(p[i][6]) == 0x84)
                granted += get_be16(reinterpret_cast<const uint8_t*>(p[i].data()) + 10);
            else if (p[i][0] != 0)
                granted += static_cast<uint8_t>(p[i][4]);
        }
        if (abort) {
            EXPECT_EQ(p.size(), seen) << "nothing written";
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(p.back().substr(6), "data");
            EXPECT_EQ(granted, 1) << "one receive buffer, one credit";
        }
        c->owner = -1;
        s->connected = 0;  // no printer to answer the closing commands
        run([this] { s->stop(); });
        port_delete(s);
        s = nullptr;
        delete lower;
        lower = nullptr;
    }
}

TEST_F(Dot4, HpServiceScanAsksEachSocketOnceAndEndsAtTheFirstTimeOut) {
    make("hp");
    ASSERT_TRUE(start());
    EXPECT_EQ(count(lower->peer_log, "get_service_name"), 4);  // sockets 1..4, once each

    run([this] { s->stop(); });
    port_delete(s);
    delete lower;
    make("MFG:Hewlett-Packard;MDL:X;CMD:PJL;1284.4DL:4d,4e;");  // answered by the test
    Tick began = g_now;
    bool done = false;
    in_task([&] {
        s->start(lower);
        done = true;
    });
    run_ticks(3);
    lower->inject(reply(0x00, 0, "\x20"));  // Init answered; GetServiceName never is
    for (int i = 0; i < 1500 && !done; ++i) run_ticks(1);
    ASSERT_TRUE(done);
    EXPECT_FALSE(s->connected);
    EXPECT_LT(g_now - began, 2 * DOT4_TIMEOUT);
    int asked = 0;
    for (const std::string& p : lower->packets()) asked += p[0] == 0 && p[6] == 0x0A;
    EXPECT_EQ(asked, 1);
}

TEST_F(Dot4, BackChannelDataWaitsWithItsCreditUntilTheRingHasRoom) {
    manual();
    s->print_socket = 2;
    int h = open_answered(PORT_SERVICE_PRINT, 16390, 4096);
    ASSERT_GE(h, 0);
    Dot4Channel* c = s->channel_of(h);
    c->owner = 1000;  // owned by a job that reads nothing for now
    std::string sent;
    int pending = 0;
    for (char fill : {'a', 'b', 'c'}) {
        pending = c->pending_credit;
        std::string body(4000, fill);
        sent += body;
        lower->inject(dot4_packet(c->psid, c->ssid, body, 0));
        run_ticks(2);
    }
    EXPECT_EQ(s->error, 0);
    EXPECT_EQ(rx_ring_readable(&s->rx), 8000);
    EXPECT_EQ(c->received_count, 1);  // the third waits, its credit with it
    EXPECT_EQ(c->pending_credit, pending);
    std::string got = drain_chunks(s);
    run_ticks(2);
    got += drain_chunks(s);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(c->pending_credit, pending + 1);
    c->owner = -1;
}

// A printer that keeps granting credit, by command and in packet headers,
// leaves the channel at the most that 16 bits can carry, never beyond.
TEST_F(Dot4, CreditFromThePrinterIsHeldAtSixteenBits) {
    manual();
    int h = open_answered(DOT4_SERVICE_FIXED_112, 1506, 1506, 0xffff);
    ASSERT_GE(h, 0);
    Dot4Channel* c = s->channel_of(h);
    c->owner = 1000;
    EXPECT_EQ(c->send_credit, DOT4_MAX_CREDIT);
    for (int i = 0; i < 3; ++i) {
        lower->inject(dot4_packet(0, 0,
                                  std::string("\x03", 1) + static_cast<char>(c->psid) +
                                      static_cast<char>(c->ssid) + be16(0xffff)));
        lower->inject(dot4_packet(c->psid, c->ssid, "", 0xff));
        run_ticks(3);
    }
    EXPECT_EQ(s->error, 0);
    EXPECT_EQ(c->send_credit, DOT4_MAX_CREDIT);
    c->owner = -1;
}

// The printer closes a channel whose data the owner has not read yet: the
// close waits, the owner reads every byte, and only then the session answers
// the close and frees the channel.
TEST_F(Dot4, PrinterCloseWaitsUntilTheOwnerHasReadItsData) {
    manual();
    int h = open_answered(DOT4_SERVICE_FIXED_112);
    ASSERT_GE(h, 0);
    Dot4Channel* c = s->channel_of(h);
    bool go = false;
    std::string got;
    int last = -5;
    in_task([&] {
        c->owner = task_self();
        while (!go) task_wait(0, 1);
        uint8_t piece[64];
        int n;
        while ((n = s->read_channel(h, piece, sizeof piece, 10)) > 0)
            got.append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
        last = n;
    });
    run_ticks(2);
    lower->inject(dot4_packet(c->psid, c->ssid, "queued before the close", 0));
    run_ticks(2);
    size_t seen = lower->packets().size();
    printer_closes(c);
    run_ticks(3);
    EXPECT_TRUE(c->close_pending);
    EXPECT_EQ(written_with_code(0x82, seen), "") << "no answer while data waits";
    go = true;
    run_ticks(20);
    EXPECT_EQ(got, "queued before the close");
    EXPECT_EQ(last, -1);  // the channel is gone once read
    std::string answer = written_with_code(0x82, seen);
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(answer[7], 0);  // closed, result 0
    EXPECT_FALSE(c->in_use);
}

// The owner has read everything and is sending it back (an echo) when the
// printer closes the channel.  While another command holds the link the
// close waits, so the data goes out before the answer; a write that stays
// stuck (the link held, or no credit and no answer to the CreditRequest)
// holds the close for a command's time-out, then fails.
TEST_F(Dot4, PrinterCloseWaitsForTheOwnersWriteOfWhatItRead) {
    struct Case {
        const char* name;
        bool link_held;
        int credit;
        bool link_freed;  // the command holding the link ends in time
    };
    for (const Case& k : {Case{"link freed", true, 4, true}, Case{"link held", true, 4, false},
                          Case{"no credit", false, 0, false}}) {
        SCOPED_TRACE(k.name);
        manual();
        s->transaction_timeout = 50;
        int h = open_answered(DOT4_SERVICE_FIXED_112, 1506, 1506, k.credit);
        ASSERT_GE(h, 0);
        Dot4Channel* c = s->channel_of(h);
        bool release = false;
        if (k.link_held)
            begin([&] {
                ASSERT_EQ(task_sem_take(&s->transaction_lock, 0), 1);
                while (!release) task_wait(0, 1);
                task_sem_release(&s->transaction_lock);
            });
        int wrote = -5;
        in_task([&] {
            c->owner = task_self();
            uint8_t piece[64];
            int n = s->read_channel(h, piece, sizeof piece, 0);
            if (n <= 0) return;
            BufDesc b =
                job_data(std::string(reinterpret_cast<char*>(piece), static_cast<size_t>(n)));
            wrote = s->write(h, &b, 0);
            if (!wrote) buf_release(&b);
        });
        run_ticks(2);
        size_t seen = lower->packets().size();
        lower->inject(dot4_packet(c->psid, c->ssid, "echo me", 0));
        run_ticks(2);
        EXPECT_EQ(c->received_count, 0) << "read, and waiting to write";
        printer_closes(c);
        run_ticks(20);
        EXPECT_EQ(written_with_code(0x82, seen), "") << "no answer while the owner writes";
        if (k.link_freed) release = true;
        run_ticks(300);
        EXPECT_EQ(wrote, k.link_freed ? 1 : 0);
        std::vector<std::string> p = lower->packets();
        size_t data_at = p.size(), reply_at = p.size();
        for (size_t i = seen; i < p.size(); ++i) {
            if (p[i][0] != 0 && p[i].substr(6) == "echo me" && data_at == p.size()) data_at = i;
            if (p[i][0] == 0 && p[i].size() > 7 && static_cast<uint8_t>(p[i][6]) == 0x82) {
                reply_at = i;
                EXPECT_EQ(p[i][7], 0);  // closed, result 0
            }
        }
        ASSERT_LT(reply_at, p.size()) << "the close was answered";
        EXPECT_EQ(data_at < p.size(), k.link_freed) << "the echo went out";
        if (k.link_freed) {
            EXPECT_LT(data_at, reply_at);
        }
        EXPECT_FALSE(c->in_use);
        release = true;
        run_ticks(3);
        drop();
    }
}

// The owner closes a channel that the printer has asked to close (its data
// was still queued): the printer's close is answered, and no CloseChannel
// of the host crosses it.
TEST_F(Dot4, OwnersCloseOfAChannelThePrinterClosesAnswersThePrinter) {
    manual();
    int h = open_answered(DOT4_SERVICE_FIXED_112);
    ASSERT_GE(h, 0);
    Dot4Channel* c = s->channel_of(h);
    bool go = false;
    in_task([&] {
        c->owner = task_self();
        while (!go) task_wait(0, 1);
        s->close(h);
    });
    run_ticks(2);
    lower->inject(dot4_packet(c->psid, c->ssid, "never read", 0));
    run_ticks(2);
    size_t seen = lower->packets().size();
    printer_closes(c);
    run_ticks(3);
    ASSERT_TRUE(c->close_pending);
    go = true;
    run_ticks(10);
    EXPECT_EQ(written_with_code(0x02, seen), "") << "no CloseChannel of the host";
    std::string answer = written_with_code(0x82, seen);
    ASSERT_GE(answer.size(), 8u) << "the printer's close was answered";
    EXPECT_EQ(answer[7], 0);
    EXPECT_FALSE(c->in_use);
}

// A received frame's room in front of the data takes the header of a
// buffer that goes out in one packet.  A buffer cut into several packets
// must not get it: the lower port may still hold the pieces before it
// unsent, and the header would overwrite their bytes.
TEST_F(Dot4, HeaderInFrontOfTheDataNeverOverwritesAPieceStillQueued) {
    manual();
    s->print_socket = 2;
    int h = open_answered(PORT_SERVICE_PRINT, 106, 1506, 8);  // 100-byte pieces
    ASSERT_GE(h, 0);
    Dot4Channel* c = s->channel_of(h);
    for (int size : {60, 250}) {
        SCOPED_TRACE(size);
        std::string data = dot4_pattern(static_cast<size_t>(size));
        BufDesc b;
        ASSERT_EQ(buf_alloc(&b, size + 64), 1);
        b.data = b.base + 64;  // room in front, as a received frame has
        memcpy(b.data, data.data(), data.size());
        b.length = size;
        b.origin |= BUF_RAW_FRAME;
        lower->hold = true;
        size_t from = lower->written.size();
        int result = 0;
        run([&] {
            c->owner = task_self();
            result = s->write(h, &b, 0);
        });
        ASSERT_EQ(result, 1);
        lower->send_held();
        lower->hold = false;
        std::string payload;
        std::string out = lower->written.substr(from);
        while (out.size() >= 6) {
            size_t len = get_be16(reinterpret_cast<const uint8_t*>(out.data()) + 2);
            ASSERT_GE(len, 6u);
            ASSERT_LE(len, out.size());
            payload += out.substr(6, len - 6);
            out.erase(0, len);
        }
        EXPECT_EQ(payload, data);
    }
    c->owner = -1;
}

TEST_F(Dot4, ClosingAChannelKeepsThePjlMonitorAttached) {
    make("hp");
    ASSERT_TRUE(start());
    struct Monitor : PortFilter {
        void convert(BufDesc*) override {}
    };
    auto* monitor = new Monitor;
    ASSERT_EQ(port_filter_link(s, monitor), 1);
    s->pjl = reinterpret_cast<PJL_Parser*>(monitor);
    for (int job = 0; job < 2; ++job) {
        run([&] {
            int h = s->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
            ASSERT_GE(h, 0);
            s->close(h);
        });
    }
    EXPECT_EQ(s->pjl, reinterpret_cast<PJL_Parser*>(monitor));
    EXPECT_EQ(s->filter_count, 1);
}

TEST_F(Dot4, ThePjlMonitorOnThePrintChannelAnswersTheSessionsValueRequests) {
    make("hp");
    ASSERT_TRUE(start());
    uint32_t before = 0;
    ASSERT_EQ(s->request(PORT_REQ_STATUS, &before), 0);
    PJL_Parser* m = pjl_parser_create(s, 0);
    ASSERT_NE(m, nullptr);
    std::string reply = "@PJL INFO STATUS\r\nCODE=40021\r\nONLINE=FALSE\r\n\f";
    BufDesc chunk{reinterpret_cast<uint8_t*>(reply.data()), static_cast<int32_t>(reply.size()),
                  static_cast<int32_t>(reply.size()), reinterpret_cast<uint8_t*>(reply.data()), 0};
    m->convert(&chunk);
    uint32_t word = 0;
    EXPECT_EQ(s->request(PORT_REQ_STATUS, &word), 0);
    EXPECT_EQ(word, before) << "the status word stays the lower port's";
    char text[16];
    PortValue v{0, text, sizeof text, 0};
    ASSERT_EQ(s->request(PORT_REQ_STATUS_CODE, &v), 0);
    EXPECT_STREQ(text, "40021");
}

TEST_F(Dot4, RefusedPacketsGoBackToThePool) {
    make("hp");
    ASSERT_TRUE(start());
    lower->refuse = true;
    for (int i = 0; i < DOT4_PACKET_POOL + 4; ++i) peer("init");
    EXPECT_GT(lower->refused, DOT4_PACKET_POOL);
    EXPECT_EQ(dot4_packet_free_count(), DOT4_PACKET_POOL);
    lower->refuse = false;
    size_t seen = lower->packets().size();
    peer("init");
    EXPECT_NE(written_with_code(0x80, seen), "");  // a reply can still be sent
}

}  // namespace
