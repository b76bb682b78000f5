// The LPD server's pieces that need no connection: the banner page in its
// three forms, the escaping of peer-supplied texts and the page's bound, the
// count parser, the control-file reader and the "LPR slots" block.
#include "services/lpd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services/job_table.h"

namespace {

using namespace std::string_literals;

// Fills the whole room with a filler byte before the call, so the check at out[n] proves that
// lpd_banner_text wrote its own terminating NUL. Checking n < room shows that the returned length
// always leaves a byte for that NUL. Only the n text bytes are returned, so each test compares the
// page without the filler.
std::string banner(int type, const char* job, uint64_t size, const char* from, const char* date,
                   size_t room = LPD_BANNER_SIZE) {
    std::string out(room, '\xAA');
    size_t n = lpd_banner_text(out.data(), room, type, job, size, from, date);
    EXPECT_LT(n, room);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

// Builds the expected PostScript page. y starts at the header's 800, and each shown line steps the
// next moveto 13 lower. The first "#####" is drawn at 800 and leaves y at 787. After the five
// frame lines y is 735, so the first text line is drawn at 735.
std::string ps_lines(const std::vector<std::string>& texts) {
    std::string page =
        "%!PS-Adobe-2.0 EPSF-1.2\n%%\n/Courier findfont 11 scalefont setfont\n30 800 moveto\n";
    int y = 800;
    auto show = [&](const std::string& t) {
        y -= 13;
        page += "(" + t + ") show\n30 " + std::to_string(y) + " moveto\n";
    };
    for (int i = 0; i < 5; ++i) show("#####");
    for (const auto& t : texts) show(t);
    for (int i = 0; i < 5; ++i) show("#####");
    return page + "showpage\n%%Trailer\n";
}

// Builds the expected page for type 2. It opens with "!R! ", writes each frame and text line as
// TEXT '...',N; and closes with PAGE;EXIT;.
std::string quillon(const std::vector<std::string>& texts) {
    std::string page = "!R! ";
    for (int i = 0; i < 5; ++i) page += "TEXT '#####',N;";
    for (const auto& t : texts) page += "TEXT '" + t + "',N;";
    for (int i = 0; i < 5; ++i) page += "TEXT '#####',N;";
    return page + "PAGE;EXIT;";
}

// Builds the expected plain page: CR LF after every line and a form feed at the end. Both type 0
// and type 5 are compared against it.
std::string plain(const std::vector<std::string>& texts) {
    std::string page;
    for (int i = 0; i < 5; ++i) page += "#####\r\n";
    for (const auto& t : texts) page += t + "\r\n";
    for (int i = 0; i < 5; ++i) page += "#####\r\n";
    return page + "\f";
}

// A size of 0 and a null from or date mean that line is left out. lines holds only the text lines
// expected between the two five-line frames.
struct BannerCase {
    const char* name;
    uint64_t size;
    const char* from;
    const char* date;
    std::vector<std::string> lines;
};

// The optional lines always come in the order From, Job, Size, Date. The 5000000000 size does not
// fit in 32 bits and still prints whole, so the size is formatted from the full uint64_t.
TEST(LpdBanner, EveryFormWithAndWithoutItsOptionalLines) {
    const BannerCase cases[] = {
        {"job only", 0, nullptr, nullptr, {"#####   Job: dfA001"}},
        {"job and size",
         1234,
         nullptr,
         nullptr,
         {"#####   Job: dfA001", "#####  Size: 1234 bytes"}},
        {"all four",
         5000000000ULL,
         "ann@example.org",
         "Mon, 1 Jan 2024",
         {"#####  From: ann@example.org", "#####   Job: dfA001", "#####  Size: 5000000000 bytes",
          "#####  Date: Mon, 1 Jan 2024"}},
        {"from and date without size",
         0,
         "x",
         "y",
         {"#####  From: x", "#####   Job: dfA001", "#####  Date: y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(banner(1, "dfA001", c.size, c.from, c.date), ps_lines(c.lines));
        EXPECT_EQ(banner(2, "dfA001", c.size, c.from, c.date), quillon(c.lines));
        EXPECT_EQ(banner(0, "dfA001", c.size, c.from, c.date), plain(c.lines));
        // Type 5 is no known form and gives the same plain page as type 0.
        EXPECT_EQ(banner(5, "dfA001", c.size, c.from, c.date), plain(c.lines));
    }
}

// Each escape keeps the peer's text inside its string. In PostScript, "(", ")" and backslash get a
// backslash. In type 2 a quote becomes ".", so "';EXIT;" cannot close the TEXT string. Control
// bytes, and bytes from 0x80 up in type 1, become ".".
TEST(LpdBanner, PeerTextsCannotLeaveTheirStrings) {
    struct Case {
        int type;
        const char* text;
        const char* line;
    } cases[] = {
        {1, "a)(b\\c) erasepage (", "(#####   Job: a\\)\\(b\\\\c\\) erasepage \\() show\n"},
        {2, "it's';EXIT;", "TEXT '#####   Job: it.s.;EXIT;',N;"},
        {0, "tab\there\r\nnext\x1b", "#####   Job: tab.here..next.\r\n"},
        {1, "\x80\xff", "(#####   Job: ..) show\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string page = banner(c.type, c.text, 0, nullptr, nullptr);
        // Only the Job line is searched for; on failure the whole page is printed.
        EXPECT_NE(page.find(c.line), std::string::npos) << page;
    }
}

// Escaped, the 1000 "(" would take 2000 bytes, and 3000 date bytes come on top, so the texts must
// be cut for the page to stay within LPD_BANNER_SIZE.
TEST(LpdBanner, LongTextsAreCutSoThatThePageFits) {
    const std::string from(1000, '('), date(3000, 'd');
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        std::string page = banner(type, "dfA001", 42, from.c_str(), date.c_str());
        // One byte of the room is kept for the NUL, so the page text can be at most
        // LPD_BANNER_SIZE - 1 bytes.
        EXPECT_LE(page.size(), LPD_BANNER_SIZE - 1u);
        // The page still ends whole, and the short job text is kept whole.
        EXPECT_NE(page.find("Job: dfA001"), std::string::npos);
        EXPECT_NE(page.find("Size: 42 bytes"), std::string::npos);
        const char* end = type == 1 ? "showpage\n%%Trailer\n" : type == 2 ? "PAGE;EXIT;" : "\f";
        EXPECT_EQ(page.substr(page.size() - strlen(end)), end);
        // An escape pair is never cut: every "(" of the From text keeps its backslash.
        if (type == 1) {
            // Takes the From text between "From: " and its ") show". An even length made only of
            // "\(" pairs shows that the cut fell between pairs, never after a lone backslash.
            size_t at = page.find("From: ");
            size_t stop = page.find(") show", at);
            std::string text = page.substr(at + 6, stop - at - 6);
            EXPECT_EQ(text.size() % 2, 0u);
            for (size_t i = 0; i < text.size(); i += 2) EXPECT_EQ(text.substr(i, 2), "\\(");
        }
    }
    // The heap page has the same bound.
    BufDesc d = lpd_banner_page(1, "dfA001", 42, from.c_str(), date.c_str());
    // lpd_banner_page allocates its page; the test must release it with buf_release.
    ASSERT_NE(d.data, nullptr);
    EXPECT_LT(d.length, LPD_BANNER_SIZE);
    buf_release(&d);
    // A room too small for the frame cuts the frame, and still never overruns.
    std::string small = banner(1, "dfA001", 42, from.c_str(), nullptr, 64);
    EXPECT_EQ(small.size(), 63u);
}

// Only plain decimal digits are accepted: no sign, no space, not empty. The value may go up to
// INT64_MAX. 9223372036854775808, one more, is refused, so overflow is detected and not wrapped.
TEST(LpdCount, DigitsThatFitIn63BitsOnly) {
    struct Case {
        const char* text;
        int ok;
        int64_t value;
    } cases[] = {
        {"0", 1, 0},
        {"1048576", 1, 1048576},
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, 0},
        {"18446744073709551616", 0, 0},
        {"", 0, 0},
        {"12x", 0, 0},
        {"-5", 0, 0},
        {"+5", 0, 0},
        {" 5", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The -7 preset is only compared on success, so nothing is claimed about v after a
        // refusal.
        int64_t v = -7;
        EXPECT_EQ(lpd_parse_count(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// A stream that holds the bytes and then ends.
void hold(ConnStream* s, const std::string& bytes) {
    // One byte more than the data is allocated, but length counts only the data. The null
    // connection gives the stream nothing further to read. The stream now owns the buffer, which
    // each test releases through s.buffer.
    stream_init(s);
    BufDesc d;
    ASSERT_TRUE(buf_alloc(&d, static_cast<int32_t>(bytes.size() + 1)));
    memcpy(d.data, bytes.data(), bytes.size());
    d.length = static_cast<int32_t>(bytes.size());
    stream_attach(s, nullptr, &d);
}

// A line is a count, one space, a name and a line feed. The 42-digit count is refused even though
// its value is 1. The 40-character name comes back as its first 31 characters, so it is cut to fit
// the name buffer, not refused.
TEST(LpdFileLine, CountAndName) {
    struct Case {
        std::string line;
        int ok;
        int64_t count;
        const char* name;
    } cases[] = {
        {"123 dfA001host\n", 1, 123, "dfA001host"},
        {"0 dfA\n", 1, 0, "dfA"},
        {"123\n", 0, 0, ""},
        {"\n", 0, 0, ""},
        {"12a dfA\n", 0, 0, ""},
        {"000000000000000000000000000000000000000001 dfA\n", 0, 0, ""},
        {"5 " + std::string(40, 'n') + "\n", 1, 5, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ConnStream s;
        hold(&s, c.line);
        int64_t count = -1;
        char name[LPD_NAME_SIZE];
        EXPECT_EQ(lpd_read_file_line(&s, &count, name, sizeof name), c.ok);
        if (c.ok) {
            EXPECT_EQ(count, c.count);
            EXPECT_STREQ(name, c.name);
        }
        // hold gave the buffer to the stream, so it is released here once per case.
        buf_release(&s.buffer);
    }
}

// Returns 1 when the file ended, 0 when the stream ended first and -1 when the file is refused.
// The count spans the lines before the zero byte. In the first case "Hhost1\n" 7 + "Pbob\n" 5 +
// "Jtitle\n" 7 + "Ndoc.ps\n" 8 + "ldfA001\n" 8 = 35. A zero found before the count is used up
// refuses the file, and the bytes through that zero are consumed. A tab in a name is kept, a CR or
// BEL refuses, and a Latin-1 byte that is not UTF-8 becomes ".".
TEST(LpdControlFile, NamesUserAndHostUpToTheZeroByte) {
    struct Case {
        const char* name;
        std::string bytes;
        int64_t count;  // the sub-command's count; 0: none to go by
        int ended;
        const char* doc;
        const char* user;
        const char* host;
        std::string rest = "";  // what the stream holds afterwards
    } cases[] = {
        {"the usual lines", "Hhost1\nPbob\nJtitle\nNdoc.ps\nldfA001\n\0\x03"s, 35, 1, "doc.ps",
         "bob", "host1", "\x03"},
        {"the stream ends first", "Pbob\nNdo", 0, 0, "do", "bob", ""},
        {"without a count a zero inside a line ends the file", "Nab\0c"s, 0, 1, "ab", "anonymous",
         "", "c"},
        {"the last line without its line feed", "Ndoc\0"s, 4, 1, "doc", "anonymous", ""},
        {"an operand over 128 characters is cut", "N" + std::string(200, 'x') + "\n\0"s, 202, 1,
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "anonymous", ""},
        // Names are kept as they came, UTF-8 too; a control character in a
        // line the job does not use changes nothing.
        {"a UTF-8 name",
         "N\xC3\x9C"
         "bersicht\nJa\x01"
         "b\n\0"s,
         17, 1,
         "\xC3\x9C"
         "bersicht",
         "anonymous", ""},
        // A NUL before the count's end, or a control character in a name,
        // refuses the file: nothing of it is taken, nothing cut or altered.
        {"a NUL inside a line", "Pbob\nNab\0c\n\0"s, 11, -1, "", "anonymous", "", "c\n\0"s},
        {"a NUL at a line start", "Nab\n\0Pbob\n\0"s, 10, -1, "", "anonymous", "", "Pbob\n\0"s},
        {"a CR LF line end", "Pbob\r\nNa\tb\r\n\0"s, 12, 1, "a\tb", "bob", ""},
        {"a Latin-1 name",
         "N\xDC"
         "bersicht\n\0"s,
         11, 1, ".bersicht", "anonymous", ""},
        {"a CR inside a name", "Pb\rob\n\0"s, 6, -1, "", "anonymous", "", "\0"s},
        {"a BEL in a name", "Nd\x07oc\n\0"s, 6, -1, "", "anonymous", "", "\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintJob job;
        // job_clear sets the defaults the cases expect on refusal: user "anonymous", with empty
        // name and host.
        job_clear(&job);
        ConnStream s;
        hold(&s, c.bytes);
        EXPECT_EQ(lpd_control_lines(&s, &job, c.count), c.ended);
        EXPECT_STREQ(job.name, c.doc);
        EXPECT_STREQ(job.user, c.user);
        EXPECT_STREQ(job.host, c.host);
        // A buffer length of 0 or below is read as an empty rest.
        std::string rest(reinterpret_cast<const char*>(s.buffer.data),
                         s.buffer.length > 0 ? s.buffer.length : 0);
        EXPECT_EQ(rest, c.rest);
        buf_release(&s.buffer);
    }
}

// The queue and data names come from the peer, so they must appear only HTML-escaped in the row
// for slot 3. An empty slot shows "---". With 1 as its third argument the call yields 0, and with
// 2 it yields the block. A 100-byte buffer still ends with a NUL inside it.
TEST(LpdSlots, NamesFromThePeerAreEscapedAndTheBlockIsBounded) {
    LpdSession ls;
    lpd_session_init(&ls);
    ls.state = LPD_RCV_DATAFILE;
    strcpy(ls.queue, "<b>lp1");
    strcpy(ls.data, "df\"&<script>");
    ls.count = 77;
    g_lpd_slots[3] = &ls;
    char buf[4096];
    int n = lpd_slots_block(buf, sizeof buf, 2);
    std::string block(buf, static_cast<size_t>(n));
    EXPECT_EQ(block.find("<b>lp1"), std::string::npos);
    EXPECT_EQ(block.find("<script>"), std::string::npos);
    EXPECT_NE(block.find("<TR><TD>3 <TD>RCV_DATAFILE <TD>&lt;b&gt;lp1 <TD>0 <TD>df&quot;&amp;"
                         "&lt;script&gt; <TD>77\n"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("<TR><TD>0 <TD>---\n"), std::string::npos);
    EXPECT_EQ(block.substr(0, 21), "<HR><H3>LPR slots</H3");
    EXPECT_EQ(block.substr(block.size() - 17), "</tbody></TABLE>\n");
    EXPECT_EQ(lpd_slots_block(buf, sizeof buf, 1), 0);
    char small[100];
    EXPECT_LE(lpd_slots_block(small, sizeof small, 2), 99);
    EXPECT_LT(strlen(small), sizeof small);
    g_lpd_slots[3] = nullptr;
}

}  // namespace
