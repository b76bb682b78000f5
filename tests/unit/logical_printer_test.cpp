// Logical printers: queue names, job open and close with their framing, and
// the status texts.
#include "ports/logical_printer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ui_text.h"
#include "ports/output_filter.h"
#include "tests/unit/lp_recorder.h"

namespace {

using std::string;

// Fixture for the status-text functions: the expected strings are the English ones, so the
// language is fixed first. g_port_state is global, so it is cleared before and after each test to
// keep values such as LinesPerPort's port 1 status out of other tests.
class StatusTexts : public LpRecorderTest {
  protected:
    void SetUp() override {
        LpRecorderTest::SetUp();
        ui_lang_init_with("en");
        for (auto& st : g_port_state) st = PortState{};
    }
    void TearDown() override {
        for (auto& st : g_port_state) st = PortState{};
        LpRecorderTest::TearDown();
    }
};

// port_status_text writes the name of each set bit, lowest first and comma-separated, into size
// bytes, and returns the status unchanged. For 0x0081 "Paper jam,Offline" is 17 characters plus
// the terminator, so 18 fits and 17 drops "Offline". For 0x0083 in 20, "Paper empty" would need 22
// bytes and is skipped, while "Offline" needs only 18.
TEST_F(StatusTexts, BitsLowestFirst) {
    struct {
        uint32_t status;
        size_t size;
        const char* text;
    } cases[] = {
        {0x0000, 64, ""},
        {0x0003, 64, "Paper jam,Paper empty"},
        {0x0200, 64, "No select"},
        {0xc000, 64, "Service call,Miscellaneous error"},
        {0x0c00, 64, "Paper low,unknown"},
        {0x0081, 18, "Paper jam,Offline"},  // exactly fits
        {0x0081, 17, "Paper jam"},          // "Offline" does not fit
        {0x0083, 20, "Paper jam,Offline"},  // a longer text is left out, a later one fits
        {0x0001, 9, ""},                    // not even the first
    };
    for (const auto& c : cases) {
        char buf[64];
        // Filling with 'x' makes STREQ fail if a call leaves the buffer unterminated, as the empty
        // cases would show.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(port_status_text(c.status, buf, c.size), c.status);
        EXPECT_STREQ(buf, c.text) << std::hex << c.status << " in " << std::dec << c.size;
    }
}

// Shown here: a non-zero last argument gives 0. With one port the line has no number, and with two
// each line is numbered from 1. In 30 bytes the first line takes 25, and the second (28 characters
// plus terminator) does not fit, so it is left out whole and n counts only the 25.
TEST_F(StatusTexts, LinesPerPort) {
    char buf[256];
    EXPECT_EQ(port_status_lines(buf, sizeof buf, 1), 0);
    int n = port_status_lines(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Printer Port: No error\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    rec.ports = 2;
    g_port_state[1].last_status = 0x0002;
    port_status_lines(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Printer Port 1: No error\nPrinter Port 2: Paper empty\n");
    n = port_status_lines(buf, 30, 0);  // the second line does not fit
    EXPECT_STREQ(buf, "Printer Port 1: No error\n");
    EXPECT_EQ(n, 25);
}

}  // namespace

#include "core/param_record.h"
#include "core/param_table.h"
#include "tests/unit/port_test_port.h"

namespace {

// pjl() puts this prefix before each command block, and the LpJob tests compare whole byte
// strings, so it must match what the job code writes byte for byte.
const string UEL = "\x1b%-12345X";

// The expected text of one command: the prefix, an "@PJL" line, then the command with its quoted
// NAME, each line ended by CR LF.
string pjl(const char* cmd, const string& name) {
    return UEL + "@PJL\r\n@PJL " + cmd + " NAME=\"" + name + "\"\r\n";
}

// Jobs on logical printers against the recording port, run in tasks.
class LpJob : public PortFixture {
  protected:
    // Routes the logical printer's port calls to the recorder, so every write lands in rec. Every
    // row starts as a copy of row 0 on port 0, so tests only set what differs.
    void SetUp() override {
        PortFixture::SetUp();
        rec = LpRecorder{};
        rec.ports = 4;
        g_lp_port_ops = &kRecorderOps;
        params_defaults_load();
        for (auto& lp : g_params.lp) {
            lp = g_params.lp[0];  // lp1: every conversion off
            lp.prt_port = 0;
        }
    }
    // Puts back the real port API and the default parameters, so later fixtures do not write into
    // the recorder.
    void TearDown() override {
        g_lp_port_ops = &g_lp_port_api;
        params_defaults_load();
        PortFixture::TearDown();
    }
    // The lp job calls run inside a task, because outside one nothing is claimed (see the open
    // test). run_ready returns only when no task is ready, so body has finished or is waiting.
    void task(std::function<void()> body) {
        in_task(std::move(body));
        run_ready();
    }
    // One whole job on row 0: open, the blocks, close.
    string job(std::initializer_list<string> blocks, int job_id = -1) {
        // Capturing by reference is sound only because task() runs the body before job() returns.
        // rec.bytes accumulates across calls, which is why the second job in the setting-change
        // test sees the first job's bytes too.
        task([&] {
            ASSERT_EQ(lp_job_open(0, 0, job_id), 0);
            for (const string& b : blocks)
                EXPECT_EQ(lp_print_buffer(0, b.data(), (int)b.size()), 1);
            EXPECT_EQ(lp_job_close(0, 0), 1);
        });
        EXPECT_EQ(g_port_state[0].owner, -1);
        return rec.bytes;
    }
};

// The expected rows follow the prt_port values set above. With 4 ports, LPT1 gives row 1, the row
// on port 0, and LPT2 gives row 0, the first row on port 1. Names are case-sensitive ("Lp1" is
// refused), and some names resolve only with redirect on.
TEST_F(LpJob, QueueNames) {
    g_params.lp[0].prt_port = 1;
    g_params.lp[1].prt_port = 0;
    g_params.lp[2].prt_port = 2;
    for (int r = 3; r < LP_COUNT; ++r) g_params.lp[r].prt_port = 1;
    struct {
        const char* name;
        int ports;
        int redirect;
        int row;
    } cases[] = {
        {"lp1", 1, 0, 0},   {"lp8", 1, 0, 7},   {"lp9", 1, 0, -1},  {"lp9", 1, 1, 0},
        {"lp0", 1, 0, -1},  {"lp10", 1, 0, -1}, {"Lp1", 1, 0, -1},  {"LPT1", 1, 0, -1},
        {"LPT1", 1, 1, 0},  {"LPT1", 4, 0, 1},  {"LPT2", 4, 0, 0},  {"LPT3", 4, 0, 2},
        {"LPT4", 4, 0, -1}, {"LPT4", 4, 1, 1},  {"COM1", 4, 0, -1}, {"COM1", 4, 1, 0},
        {"COM2", 4, 0, -1}, {"raw", 4, 1, 1},   {"lp3", 4, 0, 2},   {"", 4, 0, -1},
    };
    for (const auto& c : cases) {
        rec.ports = c.ports;
        g_params.lp_redirect = static_cast<uint8_t>(c.redirect);
        EXPECT_EQ(lp_parse_name(c.name), c.row)
            << c.name << " ports " << c.ports << " redirect " << c.redirect;
    }
    // Moving row 1 to port 3 and row 2 off port 2 changes what COM1 resolves to under redirect.
    g_params.lp[2].prt_port = 0;
    g_params.lp[1].prt_port = 3;
    rec.ports = 4;
    g_params.lp_redirect = 1;
    EXPECT_EQ(lp_parse_name("COM1"), 1);  // now a row prints to port 3
    for (auto& lp : g_params.lp) lp.prt_port = 1;
    EXPECT_EQ(lp_parse_name("queue"), 0);  // no row on port 0: row 0
}

// The steps depend on each other: the first task opens row 0 and never closes it, so the second
// task finds that port busy.
TEST_F(LpJob, OpenRefusesCriticalStatusBusyPortsAndMissingPorts) {
    task([&] {
        rec.status = 0x0001;  // paper jam is critical by default (0xc301)
        EXPECT_EQ(lp_job_open(0, 0, -1), -1);
        EXPECT_EQ(lp_job_open(0, LP_OPEN_CHECK, -1), -1);
        rec.status = 0x0002;  // paper empty is not
        EXPECT_EQ(lp_job_open(0, 0, -1), 0);
        EXPECT_EQ(g_port_state[0].owner, task_self());
        EXPECT_EQ(lp_port_free(0), 0);
    });
    task([&] {
        EXPECT_EQ(lp_job_open(0, 0, -1), -1);              // busy
        EXPECT_EQ(lp_job_open(0, LP_OPEN_PROBE, -1), -1);  // busy
        EXPECT_EQ(lp_job_open(0, LP_OPEN_CHECK, -1), 0);   // the check ignores the owner
        EXPECT_EQ(lp_job_open(8, LP_OPEN_CHECK, -1), -1);  // no such row
        g_params.lp[1].prt_port = 4;                       // beyond the board's 4 ports
        EXPECT_EQ(lp_job_open(1, LP_OPEN_CHECK, -1), -1);
        g_params.lp[1].prt_port = 1;
        EXPECT_EQ(lp_job_open(1, LP_OPEN_PROBE, -1), 1);  // free
        EXPECT_EQ(g_port_state[1].owner, -1);             // a probe claims nothing
    });
    EXPECT_EQ(lp_job_open(1, 0, -1), -1);  // outside a task nothing is claimed
    EXPECT_EQ(g_port_state[1].owner, -1);
    // With the recorder's open failing, the open must undo its claim: owner and flags go back, and
    // only one filter start is counted in the whole test.
    rec.open_ok = 0;
    task([&] { EXPECT_EQ(lp_job_open(1, 0x8, -1), -1); });
    EXPECT_EQ(g_port_state[1].owner, -1);
    EXPECT_EQ(g_port_state[1].flags, 0);
    EXPECT_EQ(rec.filter_starts, 1);
}

// A job id of 17 names the JOB and EOJ commands "JoBiD: 17", and each recorder hook runs exactly
// once per job.
TEST_F(LpJob, PjlFramingWithJobId) {
    rec.pjl = 1;
    EXPECT_EQ(job({"page"}, 17), pjl("JOB", "JoBiD: 17") + "page" + pjl("EOJ", "JoBiD: 17"));
    EXPECT_EQ(rec.opens, 1);
    EXPECT_EQ(rec.flushes, 1);
    EXPECT_EQ(rec.filter_starts, 1);
    EXPECT_EQ(rec.filter_ends, 1);
    EXPECT_EQ(rec.closes, 1);
}

// Without a job id the name is "NoJoBiD". Maker 8 adds the prefix and CR LF again after both JOB
// and EOJ.
TEST_F(LpJob, PjlFramingWithoutJobIdAndTheExtraExit) {
    rec.pjl = 1;
    rec.maker = 8;  // Kvex
    EXPECT_EQ(job({"a", "b"}),
              pjl("JOB", "NoJoBiD") + UEL + "\r\nab" + pjl("EOJ", "NoJoBiD") + UEL + "\r\n");
}

// With no data nothing is written, not even the PJL framing.
TEST_F(LpJob, NoDataNoFraming) {
    rec.pjl = 1;
    EXPECT_EQ(job({}), "");
}

// The digits after the backslash are read as decimal: "\\012" becomes byte 12 (form feed), and
// "\\027" below becomes byte 27. job_end still goes out, in a single write, when the job had no
// data.
TEST_F(LpJob, JobEndAloneIsWrittenWithoutData) {
    g_params.lp[0].job_end = "\\012END";
    EXPECT_EQ(job({}),
              "\x0c"
              "END");
    EXPECT_EQ(rec.writes.size(), 1u);
}

TEST_F(LpJob, JobStartAndEndAroundTheData) {
    g_params.lp[0].job_start = "\\027E";
    g_params.lp[0].job_end = "\\027E";
    EXPECT_EQ(job({"text"}),
              "\x1b"
              "Etext\x1b"
              "E");
}

// Each newline ends a show and moves down 13 units (800 to 787). A form feed emits showpage and
// starts again at 800. An empty text gets no showpage, and every job ends with byte 0x04.
TEST_F(LpJob, PostScriptTrailers) {
    g_params.lp[0].ascii_ps = 1;
    string prologue = "%!PS\n/Courier findfont 11 scalefont setfont\n30 800 moveto\n(";
    EXPECT_EQ(job({""}), prologue + ") show\n\x04");  // no text: no page
    rec = LpRecorder{};
    rec.ports = 4;
    EXPECT_EQ(job({"one line"}), prologue + "one line) show\nshowpage\n\x04");
    rec = LpRecorder{};
    rec.ports = 4;
    EXPECT_EQ(job({"a\n"}), prologue + "a) show\n30 787 moveto\n() show\nshowpage\n\x04");
    rec = LpRecorder{};
    rec.ports = 4;
    EXPECT_EQ(job({"a\f"}), prologue + "a) show\nshowpage\n30 800 moveto\n() show\n\x04");
}

// A line holds 16 bytes: the offset, hex in two groups of 8, then the characters. A short last
// line is padded to the same column: 4 hex bytes take 11 characters plus 40 spaces, which is 51,
// the same as 23+2+23+3 on a full line. The close adds "\f\r".
TEST_F(LpJob, HexDumpOf20Bytes) {
    g_params.lp[0].hexdump = 1;
    string out = job({"0123456789abcdefWXYZ"});
    EXPECT_EQ(out,
              "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66   0123456789abcdef\r\n"
              "00000010  57 58 59 5a" +
                  string(40, ' ') + "WXYZ\f\r");
}

// substr(64) and substr(76) skip header bytes that this test does not pin.
TEST_F(LpJob, LabelAndPageTrailers) {
    g_params.lp[0].datamax = 1;
    EXPECT_EQ(job({"L"}), "\x02M1500\r\x02L\rn\rD11\r121100003700010L\rQ0001\rE\r");
    g_params.lp[0].datamax = 0;
    g_params.lp[0].tessane_z = 1;
    rec = LpRecorder{};
    rec.ports = 4;
    string out = job({"Z"});
    EXPECT_EQ(out.substr(64), "Z^PQ1,0,1,Y\r\n^XZ\r\n");
    g_params.lp[0].tessane_z = 0;
    g_params.lp[0].escpage_frame = 1;
    rec = LpRecorder{};
    rec.ports = 4;
    out = job({"E\n"});
    EXPECT_EQ(out.substr(76),
              "\x1d"
              "8eps{IN" +
                  string(3, '\0') + string("\0\x02", 2) + "E\n" +
                  string("\x1d"
                         "2eps{IA\0",
                         9));
}

// Every trailer is enabled at once, with a 256-byte job_end and the largest int job id. The state
// is set as mid-job: 15 pending dump bytes at offset 0x7ffffff0 and an open PostScript page. The
// close must write them all in one write, in this order: dump line, PostScript, label, Z, frame,
// job_end, then EOJ and the extra exit for maker 2.
TEST_F(LpJob, TheLongestTrailerFitsAndIsWrittenOnce) {
    string end(256, 'e');
    LogicalPrinter& lp = g_params.lp[0];
    lp.job_end = end.c_str();
    lp.hexdump = lp.ascii_ps = lp.datamax = lp.tessane_z = lp.escpage_frame = 1;
    rec.pjl = 1;
    rec.maker = 2;
    task([&] {
        ASSERT_EQ(lp_job_open(0, 0, 2147483647), 0);
        PortState& st = g_port_state[0];
        st.header_pending = 0;  // as after a first block
        st.dump_count = 15;
        memcpy(st.dump_line, "fifteen bytes!!", 15);
        st.dump_offset = 0x7ffffff0;
        st.ps_y = 7;
        EXPECT_EQ(lp_job_close(0, 0), 1);
    });
    ASSERT_EQ(rec.writes.size(), 1u);
    string want =
        "7ffffff0  66 69 66 74 65 65 6e 20  62 79 74 65 73 21 21      fifteen bytes!!\f\r"
        ") show\nshowpage\n\x04"
        "\rQ0001\rE\r"
        "^PQ1,0,1,Y\r\n^XZ\r\n" +
        string(
            "\x1d"
            "2eps{IA\0",
            9) +
        end + pjl("EOJ", "JoBiD: 2147483647") + UEL + "\r\n";
    EXPECT_EQ(rec.bytes, want);
    EXPECT_GT(want.size(), 300u);  // more than a 300-byte buffer could hold
}

TEST_F(LpJob, ASettingChangedWhileAWriteWaitsLeavesTheRunningBlockAlone) {
    // params_set replaces (and frees) a setting's text while the job's
    // header write waits at the printer; the block goes on with the texts it
    // started with (AddressSanitizer sees any read of a freed one).
    LogicalPrinter& lp = g_params.lp[0];
    param_string_store(&lp.job_start, "<start>");
    param_string_store(&lp.search, "ab");
    param_string_store(&lp.replace, "XY");
    // The hook runs while the header write waits. The output still replaces "ab" with "XY", so the
    // block keeps the texts it started with.
    rec.during_write = [&] {
        param_string_store(&lp.search, "zz");
        param_string_store(&lp.replace, "--");
    };
    EXPECT_EQ(job({"abcab"}), "<start>XYcXY");
    // The next job takes the new texts.
    EXPECT_EQ(job({"zzab"}), "<start>XYcXY<start>--ab");
}

// With every write refused, the close still returns 1, frees the port and closes once.
TEST_F(LpJob, RefusedTrailerStillFreesThePort) {
    rec.pjl = 1;
    rec.refuse_from = 0;
    task([&] {
        ASSERT_EQ(lp_job_open(0, 0, 5), 0);
        g_port_state[0].header_pending = 0;
        EXPECT_EQ(lp_job_close(0, 0), 1);
    });
    EXPECT_EQ(g_port_state[0].owner, -1);
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(lp_job_close(0, 0), 0);  // no job: the row comes back
}

// A raw open takes port 2 directly and skips all framing and conversion: crlf, job_end and PJL
// produce no bytes.
TEST_F(LpJob, RawOpenHasNoFraming) {
    g_params.lp[2].crlf = 1;
    g_params.lp[2].job_end = "END";
    rec.pjl = 1;
    task([&] {
        ASSERT_EQ(lp_job_open(2, LP_OPEN_RAW, 9), 2);  // port 2, whatever lp3's port is
        EXPECT_EQ(g_port_state[2].owner, task_self());
        EXPECT_EQ(lp_job_close(2, 1), 1);
    });
    EXPECT_EQ(rec.bytes, "");
    EXPECT_EQ(g_port_state[2].owner, -1);
    EXPECT_EQ(rec.closes, 1);
}

// lp_job_open_with uses the caller's copy: port 1 and crlf come from it. After the close the
// port's settings pointer is cleared, and the shared row and lp_job_port report port 0 again.
TEST_F(LpJob, PrivateSettingsLeaveTheSharedRowAlone) {
    LogicalPrinter page = g_params.lp[0];
    page.prt_port = 1;
    page.crlf = 1;
    task([&] {
        ASSERT_EQ(lp_job_open_with(0, &page, 0, -1), 0);
        EXPECT_EQ(g_port_state[1].owner, task_self());
        EXPECT_EQ(g_port_state[0].owner, -1);
        EXPECT_EQ(lp_job_port(0), 1);
        EXPECT_EQ(lp_print_buffer(0, "a\nb", 3), 1);
        EXPECT_EQ(lp_job_close(0, 0), 1);
    });
    EXPECT_EQ(rec.bytes, "a\r\nb");
    EXPECT_EQ(g_port_state[1].owner, -1);
    EXPECT_EQ(g_port_state[1].settings, nullptr);
    EXPECT_EQ(g_params.lp[0].prt_port, 0);
    EXPECT_EQ(g_params.lp[0].crlf, 0);
    EXPECT_EQ(lp_job_port(0), 0);
}

// With crlf on, the block is converted into a copy. A refused write must free that copy exactly
// once, which AddressSanitizer checks.
TEST_F(LpJob, PrintBufferReleasesItsCopyOnFailure) {
    g_params.lp[0].crlf = 1;
    task([&] {
        ASSERT_EQ(lp_job_open(0, 0, -1), 0);
        rec.refuse_from = 0;
        EXPECT_EQ(lp_print_buffer(0, "x\n", 2), 0);  // ASan: freed once, not leaked
        EXPECT_EQ(lp_job_close(0, 0), 1);
    });
}

// The whole road through the port API to a test printer.
class LpOnPort : public PortFixture {
  protected:
    // Unlike LpJob, the port ops stay the real API, so jobs reach a TestPort through portd.
    void SetUp() override {
        PortFixture::SetUp();
        params_defaults_load();
    }
    void TearDown() override {
        params_defaults_load();
        PortFixture::TearDown();
    }
};

// portd_pass, run in a task, places the physical port as g_port_top[0]. Then lp2's CR/LF
// conversion and its "\\012" job_end yield the expected received text.
TEST_F(LpOnPort, JobReachesThePrinterThroughThePortApi) {
    TestPort port(0, 0);
    port.ids = {"MFG:ACME;MDL:Laser 9;CMD:PCL;"};
    g_port_physical[0] = &port;
    g_port_count = 1;
    in_task([] { portd_pass(); }, "pass");
    run_ready();
    ASSERT_EQ(g_port_top[0], &port);
    g_params.lp[1].prt_port = 0;  // lp2: CR/LF by default
    g_params.lp[1].job_end = "\\012";
    in_task([] {
        ASSERT_EQ(lp_job_open(1, 0, 4), 1);
        EXPECT_EQ(lp_print_buffer(1, "line 1\nline 2\n", 14), 1);
        EXPECT_EQ(lp_job_close(1, 0), 1);
    });
    run_ready();
    EXPECT_EQ(port.received, "line 1\r\nline 2\r\n\f");
    EXPECT_EQ(port.owner, -1);  // the job lock went back
    // A printer that takes nothing holds the writer until its job is aborted;
    // the refused block is then the caller's, and the port is freed.
    port.refuse = true;
    int writer = in_task([] {
        ASSERT_EQ(lp_job_open(1, 0, 5), 1);
        EXPECT_EQ(lp_print_buffer(1, "x", 1), 0);
        EXPECT_EQ(lp_job_close(1, 0), 1);
    });
    run_ready();
    EXPECT_EQ(g_port_state[0].owner, writer);
    task_post(writer, EV_ABORT);
    run_ready();
    EXPECT_EQ(g_port_state[0].owner, -1);
    EXPECT_EQ(port.received, "line 1\r\nline 2\r\n\f");
    // port is a local of this test, so the global slots go back to the null ports before it goes
    // out of scope.
    g_port_physical[0] = port_null(0);
    g_port_top[0] = port_null(0);
}

}  // namespace
