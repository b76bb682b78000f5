// The printer port page's cells of printer-supplied values: display lines
// whatever length and width the printer reports, command-set items and the
// PJL monitor's tray and media texts.
#include "web/status_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "snmp/ber.h"

namespace {

// line_of builds an octet-string value whose declared length is set apart from the bytes it
// copies, so rows can claim a short or negative length. It renders the value with
// pport_display_line into a 1024-byte buffer, checks the fixed cell prefix and suffix, and returns
// only the text between them.
std::string line_of(const std::string& octets, int16_t length, int skip, int width) {
    SnmpValue v;
    v.type = SNMP_OCTETS;
    v.length = length;
    memcpy(v.octets, octets.data(), octets.size());
    char buf[1024];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    pport_display_line(&out, &v, skip, width);
    std::string text = buf;
    const std::string start = "<TR><TD BGCOLOR=\"#D0D0D0\" NOWRAP><FONT COLOR=\"#000000\"><tt><b>";
    const std::string end = "</tt></b></FONT></TD></TR>\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // For "READY" at width 8 this returns "READY" followed by three "&nbsp;", one for each
    // unfilled column.
    return text.substr(start.size(), text.size() - start.size() - end.size());
}

// nbsp(n) gives the padding of n empty columns, one "&nbsp;" entity per column.
std::string nbsp(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "&nbsp;";
    return s;
}

}  // namespace

// Each row gives the octets, the declared length, the bytes skipped in front, the width and the
// expected inner text. Width 500 yields "W" plus 63 entities, so a line is at most 64 columns. A
// negative width or negative length yields no text or only padding, and a NUL ends the text early.
TEST(PportCells, DisplayLinesKeepToTheirWidthWhateverThePrinterSays) {
    const struct {
        const char* what;
        std::string octets;
        int16_t length;
        int skip, width;
        std::string shown;
    } cases[] = {
        {"padded to the width", "READY", 5, 0, 8, "READY" + nbsp(3)},
        {"blanks as nbsp", "A B", 3, 0, 3, "A&nbsp;B"},
        {"cut to the width", "TOO LONG", 8, 0, 3, "TOO"},
        {"markup as text", "<b>", 3, 0, 3, "&lt;b&gt;"},
        {"HP: two bytes skipped", "\x01\x02OK", 4, 2, 2, "OK"},
        {"HP: shorter than the skip", "\x01", 1, 2, 2, nbsp(2)},
        {"negative length", "XYZ", -5, 0, 2, nbsp(2)},
        {"width over 64", "W", 1, 0, 500, "W" + nbsp(63)},
        {"negative width", "W", 1, 0, -3, ""},
        {"NUL ends the text", std::string("AB\0CD", 5), 5, 0, 4, "AB" + nbsp(2)},
    };
    // The row's description is streamed into the failure message so a failing row can be told
    // apart.
    for (const auto& c : cases)
        EXPECT_EQ(line_of(c.octets, c.length, c.skip, c.width), c.shown) << c.what;
}

// Each comma-separated item is escaped and followed by " <BR>". A semicolon ends the list, so
// "PJL;MDL:x" shows only PJL, and an empty string or a lone ";" writes nothing.
TEST(PportCells, CommandSetItemsUpToTheFirstSemicolon) {
    const struct {
        const char* cmd;
        const char* shown;
    } cases[] = {
        {"PJL,PCL,POSTSCRIPT", "PJL <BR>PCL <BR>POSTSCRIPT <BR>"},
        {"PJL;MDL:x", "PJL <BR>"},
        {"<i>,\"q\"", "&lt;i&gt; <BR>&quot;q&quot; <BR>"},
        {"", ""},
        {";", ""},
    };
    for (const auto& c : cases) {
        char buf[256];
        HtmlOut out;
        out_init(&out, buf, sizeof buf);
        pport_emulation_cell(&out, c.cmd);
        EXPECT_STREQ(buf, c.shown) << c.cmd;
    }
}

// Each text is escaped as a whole and followed by `after`. A newline or a "<BR>" inside a text
// stays in that row as an escaped character, and an empty list writes nothing even when `after` is
// set.
TEST(PportCells, MonitorTextsAreEscapedWholeWhateverTheyHold) {
    const struct {
        const char* what;
        std::vector<std::string> texts;
        const char* after;
        const char* shown;
    } cases[] = {
        {"tray rows", {"1 TRAY1 A4", "2 TRAY2 LETTER"}, "<BR>", "1 TRAY1 A4<BR>2 TRAY2 LETTER<BR>"},
        {"a line break inside a row is no row of its own",
         {"1 TRAY\n<BR>1", "2"},
         "<BR>",
         "1 TRAY\n&lt;BR&gt;1<BR>2<BR>"},
        {"one text", {"A4, \"LETTER\"\r\n"}, "", "A4, &quot;LETTER&quot;\r\n"},
        {"no rows", {}, "<BR>", ""},
    };
    for (const auto& c : cases) {
        char buf[256];
        HtmlOut out;
        out_init(&out, buf, sizeof buf);
        pport_texts_cell(&out, c.texts, c.after);
        EXPECT_STREQ(buf, c.shown) << c.what;
    }
}
