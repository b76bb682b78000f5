// Binary protocol modes: quoting of job data, the back-channel decoder, and
// jobs run through the port API with a binary mode.
#include <cstring>
#include <string>

#include "port_test_port.h"
#include "ports/binary_protocol.h"
#include "tests/unit/byte_text.h"

namespace {

void set_job_row(int index, int owner, int flags) {
    g_port_state[index].owner = owner;
    g_port_state[index].flags = flags;
}

using byte_text::bytes;

BufDesc heap_copy(const std::string& s) {
    BufDesc d;
    buf_alloc(&d, static_cast<int32_t>(s.size()));
    memcpy(d.data, s.data(), s.size());
    d.length = static_cast<int32_t>(s.size());
    return d;
}

struct QuoteCase {
    const char* name;
    int tagged;
    std::string in;
    std::string out;
};

// Each quoted byte becomes 0x01 followed by the byte plus 0x40: in the first case 0x04 becomes
// 0x01 0x44 and 0x1B becomes 0x01 0x5B. With tagged set to 0 only 0x1C is quoted (as 0x01 0x5C),
// and 0x04 and 0x1B pass unchanged.
TEST(PortBinary, Quote) {
    const QuoteCase cases[] = {
        {"tagged quotes its control set", 1, bytes({0x41, 0x04, 0x1B, 0x42}),
         bytes({0x41, 0x01, 0x44, 0x01, 0x5B, 0x42})},
        {"tagged, every quoted byte", 1, bytes({0x01, 0x03, 0x05, 0x11, 0x13, 0x14, 0x1C}),
         bytes({1, 0x41, 1, 0x43, 1, 0x45, 1, 0x51, 1, 0x53, 1, 0x54, 1, 0x5C})},
        {"level 1 quotes only 0x1C", 0, bytes({0x1C, 0x04, 0x1B}), bytes({0x01, 0x5C, 0x04, 0x1B})},
        {"all quoted doubles the length", 0, std::string(100, '\x1C'),
         [] {
             // 100 bytes of 0x1C quote to 200 bytes, exactly twice the input, which is the
             // capacity bound checked below.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\x01\x5C";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufDesc in = heap_copy(c.in);
        BufDesc out = bp_quote(&in, c.tagged);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), c.out);
        // At most two output bytes per input byte, so the output buffer is sized no larger than
        // that worst case.
        EXPECT_LE(out.capacity, 2 * in.length);
        EXPECT_EQ(out.origin, BUF_HEAP);
        buf_release(&in);
        buf_release(&out);
    }
}

// The pieces go to separate bp_decode calls, so the decoder state must carry a partial escape
// sequence from one call to the next. job_end says whether the row's owner task gets EV_JOB_END.
struct DecodeCase {
    const char* name;
    int state;  // decoder state before
    std::vector<std::string> pieces;
    std::string out;
    int state_after;
    bool job_end;
};

class PortBinaryJob : public PortFixture {};

TEST_F(PortBinaryJob, DecodeBackChannel) {
    const std::string uel = "\033%-12345X";
    // In the first case, 0x01 0x44 decodes to a data byte 0x04, while the trailing unquoted 0x04
    // produces no output and ends the job. Both exit cases remove the exit sequence and the M and
    // leave state 2. A broken exit, or a 0x01 in state 1 followed by a byte other than M, is
    // passed on unchanged and leaves state 0.
    const DecodeCase cases[] = {
        {"quoted byte and end of job",
         0,
         {bytes({0x41, 0x42, 0x01, 0x44, 0x04})},
         bytes({0x41, 0x42, 0x04}),
         0,
         true},
        {"universal exit and M switch to tagged", 0, {uel + "\x01Mx"}, "x", 2, false},
        {"ESC that starts no exit", 0, {"\033A"}, "\033A", 0, false},
        {"exit split over two spans", 0, {"ab\033%-12", "345XMz"}, "abz", 2, false},
        {"broken exit is passed on", 0, {"\033%-12Q"}, "\033%-12Q", 0, false},
        {"a quote before another byte than M", 1, {"\x01q"}, "\x01q", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seen = 0;
        // The task id returned by in_task becomes the owner of row 2, so an end of job is posted
        // to this waiting task.
        int owner = in_task([&] { seen = task_wait(EV_JOB_END, 10); });
        // Lets the task reach its wait before any bytes are decoded, so a posted event is not
        // missed.
        run_ready();
        set_job_row(2, owner, BP_TAGGED);
        // Resets the decoder so a state left by the previous case does not leak into this one.
        g_bp_decoder[2] = BpDecoder{};
        g_bp_decoder[2].state = c.state;
        std::string out;
        for (const auto& p : c.pieces) {
            uint8_t buf[64];
            int n = bp_decode(2, reinterpret_cast<const uint8_t*>(p.data()),
                              static_cast<int>(p.size()), buf);
            out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(g_bp_decoder[2].state, c.state_after);
        // Eleven ticks pass the task's 10-tick wait, so a task that was never posted EV_JOB_END
        // sees EV_TIMEOUT instead.
        run_ticks(11);
        EXPECT_EQ(seen, c.job_end ? EV_JOB_END : EV_TIMEOUT);
    }
}

// With owner -1 the unquoted 0x04 still yields no output bytes. No task gets EV_JOB_END, which the
// pending bits of an unrelated waiting task confirm.
TEST_F(PortBinaryJob, EndOfJobWithoutOwnerPostsNothing) {
    int bystander = in_task([] { task_wait(0x10, 0); });
    run_ready();
    set_job_row(1, -1, BP_TAGGED);
    uint8_t in = 0x04, out[16];
    EXPECT_EQ(bp_decode(1, &in, 1, out), 0);
    EXPECT_EQ(task_tcb(bystander)->pending & EV_JOB_END, 0u);
}

// A binary job on position 0 of the test port: start text, quoted data, end text.
class PortBinaryRun : public PortFixture {
  protected:
    TestPort port{0, 0};
    // Installing the test port as both physical and top port of slot 0 makes every port API call
    // on index 0 reach it.
    void SetUp() override {
        PortFixture::SetUp();
        g_port_physical[0] = g_port_top[0] = &port;
        port.start(nullptr);
    }
    // The whole job runs inside one task, so the row's owner is that task and port_job_open takes
    // the lock for it. The steps run in this order: open, start the filter, write, feed the back
    // channel, drain, end the filter, close. Resetting the row afterwards lets a second job start
    // from a clean row.
    void run_job(int flags, const std::string& data, const std::string& back_channel,
                 std::string* decoded) {
        in_task([&, flags] {
            set_job_row(0, task_self(), flags);
            ASSERT_EQ(port_job_open(0), 1);
            port_filter_start(0);
            BufDesc d = heap_copy(data);
            EXPECT_NE(port_write(0, &d), 0);
            port.replay(back_channel);
            *decoded = drain_chunks(&port);
            port_filter_end(0);
            port_job_close(0);
            set_job_row(0, -1, 0);
        });
        run_ready();
    }
};

// The data goes out framed by the exit sequence plus 0x01 M in front and the exit sequence behind.
// The back channel 0x41 0x01 0x44 decodes to 0x41 0x04. A filter count of zero shows that
// port_filter_end unlinked the decoder.
TEST_F(PortBinaryRun, TaggedJobIsFramedQuotedAndDecoded) {
    std::string decoded;
    run_job(0x10 | BP_TAGGED, bytes({0x41, 0x04, 0x1B, 0x42}), bytes({0x41, 0x01, 0x44}), &decoded);
    EXPECT_EQ(port.received, std::string("\033%-12345X\x01M") +
                                 bytes({0x41, 0x01, 0x44, 0x01, 0x5B, 0x42}) + "\033%-12345X");
    EXPECT_EQ(decoded, bytes({0x41, 0x04}));
    EXPECT_EQ(port.filter_count, 0);
}

// With level 1, level 2 and tagged all set, the level 1 texts are sent. Every line ends with a
// carriage return, the data 0x1C goes out quoted as 0x01 0x5C right after the setup text, and no
// NUL byte reaches the port.
TEST_F(PortBinaryRun, LevelOneWinsAndItsTextsEndEveryLineWithCr) {
    std::string decoded;
    run_job(BP_LEVEL1 | BP_LEVEL2 | BP_TAGGED, "\x1C", "", &decoded);
    const std::string& r = port.received;
    ASSERT_EQ(
        r.rfind("%!PS-Adobe-3.0 ExitServer\r%%Title: (Set up Binary Protocol - Level 1)\r", 0), 0u);
    EXPECT_NE(r.find("/setsoftwareiomode known {100 setsoftwareiomode}\rend\r%EOF\r\x01\x5C%!PS"),
              std::string::npos);
    EXPECT_NE(r.find("(Return to Standard Protocol - Level 1)\r"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 5), "%EOF\r");
    EXPECT_EQ(r.find('\0'), std::string::npos);
}

// The level 2 setup switches the device to binary with setdevparams, and the closing text switches
// it back to normal PostScript.
TEST_F(PortBinaryRun, LevelTwoTexts) {
    std::string decoded;
    run_job(BP_LEVEL2, "", "", &decoded);
    const std::string& r = port.received;
    EXPECT_EQ(r.rfind("%!PS-Adobe-3.0\r%%Title: (Set up Binary Protocol - Level 2)\r", 0), 0u);
    EXPECT_NE(r.find("<</Protocol /Binary>> setdevparams\r}{\rpop pop\r} ifelse\r%EOF\r"),
              std::string::npos);
    EXPECT_NE(r.find("(Set up Standard Protocol - Level 2)\r"), std::string::npos);
    EXPECT_NE(r.find("<</Protocol /Normal /Interpreter /PostScript>> setdevparams\r"),
              std::string::npos);
}

TEST_F(PortBinaryRun, TwoJobsInARowDecodeTheBackChannelOnce) {
    std::string first, second;
    run_job(BP_TAGGED, "a", bytes({0x41, 0x01, 0x44, 0x42}), &first);
    run_job(BP_TAGGED, "b", bytes({0x41, 0x01, 0x44, 0x42}), &second);
    // Decoded twice, the unquoted 0x04 would be taken as the end of the job.
    EXPECT_EQ(first, bytes({0x41, 0x04, 0x42}));
    EXPECT_EQ(second, bytes({0x41, 0x04, 0x42}));
    EXPECT_EQ(port.filter_count, 0);
}

// With flags 0 nothing frames or quotes the data, and the back channel reaches the reader
// undecoded.
TEST_F(PortBinaryRun, PlainJobIsNotQuoted) {
    std::string decoded;
    run_job(0, bytes({0x1C, 0x04}), bytes({0x01, 0x44}), &decoded);
    EXPECT_EQ(port.received, bytes({0x1C, 0x04}));
    EXPECT_EQ(decoded, bytes({0x01, 0x44}));
}

}  // namespace
