// The output filter, byte-exact, against a recording port.
#include "ports/output_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ports/logical_printer.h"
#include "tests/unit/lp_recorder.h"

namespace {

using std::string;

// Fixture that starts every test as a fresh job on a port that needs filtering and still owes its
// header. Each test switches on one conversion in conv and compares what the recorder was handed,
// byte for byte.
class OutputFilter : public LpRecorderTest {
  protected:
    LpConversions conv;
    PortState st;

    void SetUp() override {
        LpRecorderTest::SetUp();
        // Resetting first makes PortState{}'s defaults for ps_y, dmx_row and the dump counters the
        // baseline that the expected byte strings assume.
        st = PortState{};
        st.owner = 1;
        st.filter_needed = 1;
        st.header_pending = 1;
    }
    // One block through the filter; the block comes from the heap like a
    // stream read, and is released by the test when the filter refuses it.
    int send(const string& data) {
        BufDesc d = heap_block(data);
        // The filter returns 1 when it took the block, and the recorder counts that release in
        // input_releases. It returns 0 when it left the block with the caller, so only the 0 path
        // releases it here.
        int r = lp_filter_block(conv, st, 0, &d);
        if (!r) buf_release(&d);
        return r;
    }
    // Each block must be accepted, in order. The result is everything recorded since the last
    // rec.bytes.clear(), not only this call's output, so tests clear it between runs.
    string run(std::initializer_list<string> blocks) {
        for (const string& b : blocks) EXPECT_EQ(send(b), 1);
        return rec.bytes;
    }
};

const string FILTER_UEL = "\x1b%-12345X";

TEST_F(OutputFilter, NoConversionHandsTheCallersBufferOver) {
    st.filter_needed = 0;
    BufDesc d = heap_block("plain");
    // The pointer is kept to prove the recorder received this very buffer rather than a copy of
    // it.
    uint8_t* data = d.data;
    ASSERT_EQ(lp_filter_block(conv, st, 0, &d), 1);
    ASSERT_EQ(rec.writes.size(), 1u);
    EXPECT_EQ(rec.writes[0].data, data);  // no copy
    EXPECT_EQ(rec.bytes, "plain");
    EXPECT_EQ(st.header_pending, 1);  // no framing at all
}

TEST_F(OutputFilter, PjlHeaderWithJobId) {
    // With rec.pjl set and a job id of 0 or more, the header names the job "JoBiD: <id>". It goes
    // out in its own write before the block and clears header_pending, so the second run emits
    // only the data.
    rec.pjl = 1;
    st.job_id = 17;
    EXPECT_EQ(run({"data"}), FILTER_UEL + "@PJL\r\n@PJL JOB NAME=\"JoBiD: 17\"\r\ndata");
    EXPECT_EQ(rec.writes.size(), 2u);  // the header once, then the block
    EXPECT_EQ(st.header_pending, 0);
    rec.bytes.clear();
    EXPECT_EQ(run({"more"}), "more");
}

TEST_F(OutputFilter, PjlHeaderWithoutJobIdAndHalvaniExit) {
    rec.pjl = 1;
    // A job id of -1 gives the NoJoBiD name. With maker 2 the header also closes with a second UEL
    // and CRLF before the data.
    rec.maker = 2;
    st.job_id = -1;
    EXPECT_EQ(run({"x"}),
              FILTER_UEL + "@PJL\r\n@PJL JOB NAME=\"NoJoBiD\"\r\n" + FILTER_UEL + "\r\nx");
}

TEST_F(OutputFilter, JobStartIsUnescapedAfterThePjlLine) {
    rec.pjl = 1;
    rec.maker = 8;
    st.job_id = 3;
    // A backslash plus three decimal digits in job_start becomes that byte, so \027 becomes 0x1b.
    // The job start is written after the PJL lines and before the block.
    conv.job_start = "\\027E\\027&l1O";
    EXPECT_EQ(run({"t"}), FILTER_UEL + "@PJL\r\n@PJL JOB NAME=\"JoBiD: 3\"\r\n" + FILTER_UEL +
                              "\r\n\x1b"
                              "E\x1b&l1Ot");
}

TEST_F(OutputFilter, HeaderWriteRefusedKeepsHeaderPendingAndTheBlock) {
    conv.job_start = "S";
    // Refusing from the first write refuses the header itself. The call returns 0, header_pending
    // stays set and the block is not released, so the retry still sends "S" before the block.
    rec.refuse_from = 0;
    EXPECT_EQ(send("abc"), 0);
    EXPECT_EQ(st.header_pending, 1);
    EXPECT_EQ(rec.input_releases, 0);
    rec.refuse_from = -1;
    EXPECT_EQ(run({"abc"}), "Sabc");
}

TEST_F(OutputFilter, PostScriptPrologueAndText) {
    // Text goes into PostScript show strings. '(', ')' and '\' get a backslash, 0x01 becomes '.',
    // and \r is dropped. Each \n moves down 13 points from y 800 (800 → 787), \f ends the page
    // with showpage and restarts at 800, and the last string stays open for the next block.
    conv.ascii_ps = true;
    EXPECT_EQ(run({"a(b)\\c\r\n\x01z\fq"}),
              "%!PS\n/Courier findfont 11 scalefont setfont\n30 800 moveto\n("
              "a\\(b\\)\\\\c) show\n30 787 moveto\n(.z) show\nshowpage\n30 800 moveto\n(q");
}

TEST_F(OutputFilter, PostScriptPageBreakAtThe61stLine) {
    conv.ascii_ps = true;
    // Worked number: 60 newlines take y from 800 to 800 − 60×13 = 20, still on the page. The 61st
    // newline is the one that emits showpage and resets ps_y to 800.
    string out = run({string(60, '\n')});
    EXPECT_EQ(out.find("showpage"), string::npos);
    EXPECT_NE(out.find(") show\n30 20 moveto\n("), string::npos);
    rec.bytes.clear();
    EXPECT_EQ(run({"\n"}), ") show\nshowpage\n30 800 moveto\n(");
    EXPECT_EQ(st.ps_y, 800);
}

TEST_F(OutputFilter, DatamaxHeaderAndLabelBreakAtThe38thLine) {
    conv.datamax = true;
    // The tab becomes '.', and rows count down by 10 from 370 (370 → 360 after the first newline).
    // So 37 newlines reach dmx_row 0 without ending the label, while the next one emits the
    // Q0001/E ending and a new label header and sets dmx_row back to 370.
    string out = run({"AB\t" + string(37, '\n')});
    string head = "\x02M1500\r\x02L\rn\rD11\r121100003700010";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(head.size(), 19), "AB.\r121100003600010");
    EXPECT_EQ(out.find("Q0001"), string::npos);
    EXPECT_EQ(st.dmx_row, 0);
    rec.bytes.clear();
    EXPECT_EQ(run({"\nC"}), "\rQ0001\rE\r\x02M1500\r\x02L\rn\nD11\r121100003700010C");
    EXPECT_EQ(st.dmx_row, 370);
}

TEST_F(OutputFilter, TessaneZHeaderAndLines) {
    conv.tessane_z = true;
    // Line y starts from ps_y and grows by 21 per newline (61 → 82 → 103). Each line closes with
    // ^FS and opens a new ^FT position, and the form feed in this input adds no bytes of its own.
    st.ps_y = 61;
    string head =
        "^XA\r\n^JMA\r\n^JZY\r\n^LH0,0\r\n^XZ\r\n^XA\r\n^FT15,40\r\n^CI0\r\n^ADN,18,10^FD";
    ASSERT_EQ(head.size(), 64u);
    EXPECT_EQ(run({"ab\n\fc\n"}), head +
                                      "ab^FS\r\n^FT15,61\r\n^ADN,18,10^FDc^FS\r\n^FT15,82\r\n"
                                      "^ADN,18,10^FD");
    EXPECT_EQ(st.ps_y, 103);
}

// Builds the frame expected before each piece: 0x1d, the decimal length of the piece plus 6, a
// fixed tag, three zero bytes, then the piece length as two big-endian bytes.
string escpage_block(const string& piece) {
    string h = "\x1d" + std::to_string(piece.size() + 6) + "eps{IN" + string(3, '\0');
    h += static_cast<char>(piece.size() >> 8);
    h += static_cast<char>(piece.size() & 0xff);
    return h + piece;
}

TEST_F(OutputFilter, EscPageHeaderAndBlocksOf60Lines) {
    conv.escpage_frame = true;
    string lines;
    for (int i = 0; i < 130; ++i) lines += "line " + std::to_string(i) + "\n";
    // 130 lines come out as the 76-byte job header followed by framed pieces of 60, 60 and 10
    // lines. Here a and b are the offsets just past the 60th and the 120th newline.
    string out = run({lines});
    string head =
        "\x1d"
        "68eps{I@" +
        string(3, '\0') + "NetworkStatusSheet" + string(46, ' ');
    ASSERT_EQ(head.size(), 76u);
    size_t a = 0;
    for (int i = 0; i < 60; ++i) a = lines.find('\n', a) + 1;
    size_t b = a;
    for (int i = 0; i < 60; ++i) b = lines.find('\n', b) + 1;
    EXPECT_EQ(out, head + escpage_block(lines.substr(0, a)) +
                       escpage_block(lines.substr(a, b - a)) + escpage_block(lines.substr(b)));
}

TEST_F(OutputFilter, EscPageHeaderGoesOutForAnEmptyBlock) {
    conv.escpage_frame = true;
    // Even an empty first block gets the 76-byte header, and the empty block still counts as
    // consumed.
    EXPECT_EQ(run({""}).size(), 76u);
    EXPECT_EQ(rec.input_releases, 1);
}

// Reference formatter for one dump line: an 8-digit hex offset, then 16 columns of "xx ", each
// missing byte padded with three spaces. An extra space follows the eighth column, then two spaces
// and the bytes 32..126 as text, with every other byte shown as '.'.
string hex_line(unsigned offset, const string& bytes) {
    char buf[128];
    string s;
    snprintf(buf, sizeof buf, "%08x  ", offset);
    s = buf;
    for (size_t i = 0; i < 16; ++i) {
        if (i < bytes.size()) {
            snprintf(buf, sizeof buf, "%.2x ", static_cast<uint8_t>(bytes[i]));
            s += buf;
        } else {
            s += "   ";
        }
        if (i == 7) s += " ";
    }
    s += "  ";
    for (char c : bytes) s += (c >= 32 && c <= 126) ? c : '.';
    return s;
}

TEST_F(OutputFilter, HexDumpLines) {
    conv.hexdump = true;
    string data("Hello, printer!\n\0\x7f\xffZ", 20);
    // Of 20 bytes only the first complete 16-byte line is written. The other 4 wait in the port
    // state, with dump_offset at 16, until lp_hexdump_tail flushes them.
    EXPECT_EQ(run({data}),
              "00000000  48 65 6c 6c 6f 2c 20 70  72 69 6e 74 65 72 21 0a   Hello, printer!.\r\n");
    EXPECT_EQ(st.dump_count, 4);
    EXPECT_EQ(st.dump_offset, 16);
    uint8_t tail[128];
    ByteOut o{tail, 0, sizeof tail};
    // Worked number: after "5a " come 36 spaces for the 12 missing columns, 1 for the
    // eighth-column gap and 2 separators, hence 40. The dump then ends with a form feed and CR,
    // and dump_count drops to 0.
    lp_hexdump_tail(o, st);
    EXPECT_EQ(string(reinterpret_cast<char*>(tail), o.len),
              "00000010  00 7f ff 5a" + string(40, ' ') + "...Z\f\r");
    EXPECT_EQ(string(reinterpret_cast<char*>(tail), o.len), hex_line(16, data.substr(16)) + "\f\r");
    EXPECT_EQ(st.dump_count, 0);
}

TEST_F(OutputFilter, HexDumpOfFiveBytesWritesNothingYet) {
    conv.hexdump = true;
    // Fewer than 16 bytes produce no output yet, but the block is still consumed and its bytes are
    // counted.
    EXPECT_EQ(run({"12345"}), "");
    EXPECT_EQ(rec.input_releases, 1);
    EXPECT_EQ(st.dump_count, 5);
}

TEST_F(OutputFilter, HexDumpOfA16384ByteBlock) {
    conv.hexdump = true;
    string data(16384, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    string out = run({data});
    string want;
    for (size_t off = 0; off < data.size(); off += 16)
        want += hex_line(static_cast<unsigned>(off), data.substr(off, 16)) + "\r\n";
    // Worked number: each line is 10 + 48 + 1 + 2 + 16 = 77 characters plus CRLF, so 79, and 16384
    // / 16 gives 1024 lines.
    EXPECT_EQ(out.size(), 1024u * 79u);
    EXPECT_EQ(out, want);
    for (const auto& w : rec.writes) EXPECT_LE(w.length, LP_OUT_SIZE);
    EXPECT_GT(rec.writes.size(), 70u);  // more buffers than the first list holds
}

TEST_F(OutputFilter, CrLf) {
    conv.crlf = true;
    // Every \n gets a \r before it, even one already preceded by \r, and this holds across block
    // boundaries.
    EXPECT_EQ(run({"x\r\ny\n", "\n"}), "x\r\r\ny\r\n\r\n");
}

struct ReplaceCase {
    const char* name;
    const char* search;
    const char* replace;
    const char* in;
    const char* out;
};

// Search and replace hold ";;"-separated lists applied as pairs in order, each on the previous
// pair's output ("ab" → "bb" → "c"). A search with no replacement left uses the last one, an empty
// piece is skipped, and \NNN escapes work on both sides.
const ReplaceCase kReplace[] = {
    {"no_restart_inside_a_match", "ab", "X", "aab", "aab"},
    {"repeated", "ab", "X", "abab", "XX"},
    {"last_replacement_serves_the_rest", "a;;b", "1", "cab", "c11"},
    {"pairs", "a;;b", "1;;2", "ab", "12"},
    {"empty_replacement", "ab", "", "xaby", "xy"},
    {"escapes_on_both_sides", "\\027E", "<\\059>",
     "\x1b"
     "E!",
     "<;>!"},
    {"empty_piece_is_skipped", "a;;;;b", "1;;2;;3", "ab", "13"},
    {"pairs_run_in_order", "a;;bb", "b;;c", "ab", "c"},
    {"cut_escape_kept", "\\09", "x", "\\09", "x"},
};

class SearchReplace : public OutputFilter, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(SearchReplace, Bytes) {
    const ReplaceCase& c = GetParam();
    conv.search = c.search;
    conv.replace = c.replace;
    EXPECT_EQ(run({c.in}), c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchReplace, ::testing::ValuesIn(kReplace),
                         [](const auto& info) { return string(info.param.name); });

// Matching starts over with each block, so an "a" ending one block and a "b" starting the next
// stay as they are.
TEST_F(OutputFilter, SearchIsNotCarriedAcrossBlocks) {
    conv.search = "ab";
    conv.replace = "X";
    EXPECT_EQ(run({"xa", "by", "ab"}), "xabyX");
}

TEST_F(OutputFilter, LongReplacementsStayWithinTheirBuffers) {
    // Worked number: 50 one-byte matches grow to 50×256 = 12800 bytes, and every write must still
    // fit LP_OUT_SIZE.
    string longer(256, 'R');
    conv.search = "a";
    conv.replace = longer.c_str();
    string in(50, 'a');
    string want;
    for (int i = 0; i < 50; ++i) want += longer;
    EXPECT_EQ(run({in}), want);
    for (const auto& w : rec.writes) EXPECT_LE(w.length, LP_OUT_SIZE);
}

TEST_F(OutputFilter, EmptiedBlockIsNoFailure) {
    // When the replacement removes every byte, the call still returns 1 and releases the input.
    // The second block leaves only the newline, which still moves the PostScript line down (800 →
    // 787).
    conv.search = "gone";
    conv.replace = "";
    conv.crlf = true;
    conv.ascii_ps = true;
    EXPECT_EQ(send("gone"), 1);
    EXPECT_EQ(rec.input_releases, 1);
    EXPECT_EQ(send("gone\n"), 1);
    EXPECT_EQ(rec.bytes.substr(rec.bytes.size() - 22), ") show\n30 787 moveto\n(");
}

TEST_F(OutputFilter, RefusedWriteLeavesTheBlockWithTheCaller) {
    conv.crlf = true;
    rec.refuse_from = 1;  // the header is not involved; the second piece is refused
    string big(3000, 'z');
    BufDesc d = heap_block(big);
    // The 3000-byte block needs more than one output buffer. The first write is accepted and the
    // second refused, so the filter returns 0 and must not have released the input.
    EXPECT_EQ(lp_filter_block(conv, st, 0, &d), 0);
    EXPECT_EQ(rec.input_releases, 0);
    EXPECT_EQ(rec.writes.size(), 1u);
    buf_release(&d);  // the caller's release: the only one (ASan checks)
}

TEST_F(OutputFilter, RefusedUnconvertedBlockStaysWithTheCaller) {
    conv.job_start = "J";
    // The job-start header is accepted and the unconverted block's own write is refused, so the
    // descriptor is left for the caller's release.
    rec.refuse_from = 1;
    BufDesc d = heap_block("data");
    EXPECT_EQ(lp_filter_block(conv, st, 0, &d), 0);
    EXPECT_EQ(rec.input_releases, 0);
    EXPECT_NE(d.origin, 0u);
    buf_release(&d);
}

TEST_F(OutputFilter, OutputBuffersFollowTheFullMark) {
    conv.crlf = true;
    // 2000 bytes without newlines fill output buffers up to LP_OUT_FULL before each write. That
    // gives two full writes and a remainder of 2000 − 2×LP_OUT_FULL.
    EXPECT_EQ(run({string(2000, 'y')}), string(2000, 'y'));
    ASSERT_EQ(rec.writes.size(), 3u);
    EXPECT_EQ(rec.writes[0].length, LP_OUT_FULL);
    EXPECT_EQ(rec.writes[1].length, LP_OUT_FULL);
    EXPECT_EQ(rec.writes[2].length, 2000 - 2 * LP_OUT_FULL);
}

// Only a backslash followed by exactly three decimal digits with a value up to 255 becomes a byte;
// anything else keeps the backslash literally. A backslash before a non-digit, as in "\\\\065", is
// itself literal, so the \065 after it still decodes.
TEST(LpUnescape, Escapes) {
    struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"A\\027B", {0x41, 0x1b, 0x42}},
        {"\\000\\255", {0x00, 0xff}},
        {"\\999", {'\\', '9', '9', '9'}},
        {"\\256", {'\\', '2', '5', '6'}},
        {"\\0a7x", {'\\', '0', 'a', '7', 'x'}},
        {"end\\12", {'e', 'n', 'd', '\\', '1', '2'}},
        {"\\", {'\\'}},
        {"\\\\065", {'\\', 'A'}},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        int n = lp_unescape(out, c.text, static_cast<int>(strlen(c.text)));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
    uint8_t out[8];
    // Only the given length is read, so the second escape is never reached.
    EXPECT_EQ(lp_unescape(out, "\\065\\066", 4), 1);  // reads only `length` characters
    EXPECT_EQ(out[0], 'A');
}

}  // namespace
