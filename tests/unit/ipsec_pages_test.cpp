// The IPsec pages' own pieces: the loader dumps with their keys hidden and
// escaped, the cut of a long dump, the template option lists and the
// template number of a numbered page.
#include "web/ipsec_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the text through ipsec_dump_write into an area big enough never to fill, and returns
// exactly out.len bytes from out.buf.
std::string dump(const std::string& text) {
    // The widest replacement in these cases, &#65533; for a NUL, is eight bytes for one input
    // byte, so eight times the input plus 256 spare keeps out.cut false.
    std::vector<char> area(8 * text.size() + 256);
    HtmlOut out;
    out_init(&out, area.data(), area.size());
    ipsec_dump_write(&out, text.data(), text.size());
    EXPECT_FALSE(out.cut);
    return std::string(out.buf, out.len);
}

}  // namespace

TEST(IpsecDump, KeysAreHiddenWithTheirContinuationLinesAndTheRestEscaped) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"an ESP SA with a wrapped encryption key",
         "203.0.113.7 198.51.100.2\n"
         "\tesp mode=transport spi=4660(0x00001234) reqid=0(0x00000000)\n"
         "\tE: aes-cbc  c18f3f9a 43d9ba10 0cd3e3c1 5a1a06ef 0cd3e3c1 5a1a06ef 0cd3e3c1 5a1a06ef\n"
         "\t0cd3e3c1 5a1a06ef\n"
         "\tA: hmac-sha1  f4a1b2c3 d4e5f607 18293a4b 5c6d7e8f 90a1b2c3\n"
         "\tseq=0x00000000 replay=4 flags=0x00000000 state=mature \n",
         "203.0.113.7 198.51.100.2\n"
         "\tesp mode=transport spi=4660(0x00001234) reqid=0(0x00000000)\n"
         "\tE: aes-cbc (hidden)\n"
         "\tA: hmac-sha1 (hidden)\n"
         "\tseq=0x00000000 replay=4 flags=0x00000000 state=mature \n"},
        {"CR LF line ends and several continuation lines",
         "\tA: hmac-md5  0011\r\n\t2233 4455\r\n  6677\r\n\tsadb_seq=1\r\n",
         "\tA: hmac-md5 (hidden)\r\n\tsadb_seq=1\r\n"},
        {"a key without an algorithm, and one written with 0x",
         "\tE: deadbeef cafe\n\tA: 0xdeadbeef\n", "\tE: (hidden)\n\tA: (hidden)\n"},
        {"a key line cut off at the end", "\tE: 3des-cbc  0011", "\tE: 3des-cbc (hidden)"},
        {"hex lines not after a key stay", "deadbeef\n\tE: null\nbeef\n12 34\nab\n",
         "deadbeef\n\tE: null (hidden)\n"},
        {"a non-hex line ends the continuation", "E: des-cbc 00\nx 00\n00\n",
         "E: des-cbc (hidden)\nx 00\n00\n"},
        {"the algorithm and the policy texts escaped",
         "\tE: <b>alg  00\n0.0.0.0/0[any] <b>\"x\"&'y'\n",
         "\tE: &lt;b&gt;alg (hidden)\n0.0.0.0/0[any] &lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;\n"},
        {"not key lines", "AE: x 00\nE x 00\nseqE: 00\n", "AE: x 00\nE x 00\nseqE: 00\n"},
        {"a NUL byte", std::string("a\0b\n", 4), "a&#65533;b\n"},
        {"a NUL before a key counts as a blank", std::string("\0E: x 00\n", 9),
         "&#65533;E: x (hidden)\n"},
    };
    // The case's name is printed on a failure, so a broken case can be told apart from the others.
    for (const auto& c : cases) EXPECT_EQ(dump(c.in), c.out) << c.name;
}

// Each case gives the byte count kept from a text for a byte limit.
TEST(IpsecDump, ALongDumpIsCutAtTheLastLineEndWithinTheLimit) {
    const struct {
        std::string text;
        size_t limit;
        size_t keep;
    } cases[] = {
        {"ab\ncd\n", 6, 6},    // fits
        {"ab\ncd\nef", 7, 6},  // up to the line end
        {"ab\r\ncdef", 5, 4},  // CR LF
        {"abcdefgh", 5, 5},    // no line end: the limit
        {"\nabcdefgh", 5, 1},  // only the first line end
        {"", 0, 0},
    };
    // For "ab\ncd\nef" with limit 7, the cut falls just after the second '\n' and keeps 6 bytes.
    // Without any '\n', as in "abcdefgh", the whole limit of 5 is kept.
    for (const auto& c : cases)
        EXPECT_EQ(ipsec_dump_keep(c.text.data(), c.text.size(), c.limit), c.keep) << c.text;
}

// Checks what happens when the area is far smaller than the escaped dump.
TEST(IpsecDump, ABoundedAreaIsNeverOverrun) {
    std::string text;
    // 200 copies of a key line and its continuation line, about 7000 bytes, go into a 64-byte
    // area.
    for (int i = 0; i < 200; ++i) text += "\tE: aes-cbc 00112233 <x>\n\t44556677\n";
    char area[64];
    HtmlOut out;
    out_init(&out, area, sizeof area);
    ipsec_dump_write(&out, text.data(), text.size());
    // The writer must report the cut, stop below the area's size and end its text with a NUL
    // there. Even a part of the key's hex must not get into the page.
    EXPECT_TRUE(out.cut);
    EXPECT_LT(out.len, sizeof area);
    EXPECT_EQ(area[out.len], '\0');
    EXPECT_EQ(std::string(area).find("0011"), std::string::npos);
}

TEST(IpsecOptions, TemplateListsOfferNamedTemplatesOnly) {
    // Entry i is offered as value i+1, with "---" as value 0. The empty name (value 2) and the
    // null one (value 4) are left out, and "<b>&lab" is escaped.
    const char* names[] = {"Office", "", "<b>&lab", nullptr};
    const struct {
        int selected;
        const char* out;
    } cases[] = {
        {0,
         "<option value=\"0\" selected>---\n<option value=\"1\">Office\n"
         "<option value=\"3\">&lt;b&gt;&amp;lab\n"},
        {3,
         "<option value=\"0\">---\n<option value=\"1\">Office\n"
         "<option value=\"3\" selected>&lt;b&gt;&amp;lab\n"},
        // A rule that points at a template without a name marks nothing.
        {2,
         "<option value=\"0\">---\n<option value=\"1\">Office\n"
         "<option value=\"3\">&lt;b&gt;&amp;lab\n"},
    };
    for (const auto& c : cases) {
        char area[512];
        HtmlOut out;
        out_init(&out, area, sizeof area);
        // The last argument is the text written after each option, here "\n", as the expected
        // strings show.
        ipsec_template_options(&out, names, 4, c.selected, "\n");
        EXPECT_STREQ(area, c.out) << c.selected;
    }
}

// The stored text is a comma list whose words are trimmed of spaces. Each word is matched whole
// against the values, not the labels, so "des_iv64" marks the fourth option and "aesx" or "3de"
// mark none.
TEST(IpsecOptions, MultipleSelectsMarkEveryStoredWord) {
    const char* labels[] = {"3des", "des", "aes", "des64"};
    const char* values[] = {"3des", "des", "aes", "des_iv64"};
    const struct {
        const char* stored;
        const char* marked;  // one letter per option: s selected, - not
    } cases[] = {
        {"aes,3des", "s-s-"}, {"3des, des ,aes", "sss-"}, {"", "----"},
        {"des_iv64", "---s"}, {"aesx,3de", "----"},       {nullptr, "----"},
    };
    for (const auto& c : cases) {
        char area[512];
        HtmlOut out;
        out_init(&out, area, sizeof area);
        ipsec_word_options(&out, c.stored, labels, values, 4);
        std::string got, text(area);
        // The text "<option value=\"" is 15 bytes long, so the search from at+15 finds the closing
        // quote of the value. The option is counted as selected when " selected" follows that
        // quote.
        for (size_t at = 0; (at = text.find("<option", at)) != std::string::npos; ++at)
            got += text.compare(text.find('"', at + 15) + 1, 9, " selected") == 0 ? 's' : '-';
        EXPECT_EQ(got, c.marked) << (c.stored ? c.stored : "(none)");
    }
    char area[128];
    HtmlOut out;
    out_init(&out, area, sizeof area);
    // A list with a single option shows the whole form that one option takes, with its closing tag
    // and newline.
    ipsec_word_options(&out, "aes", labels + 2, values + 2, 1);
    EXPECT_STREQ(area, "<option value=\"aes\" selected>aes</option>\n");
}

// A page's template number is the page minus the first page, where a difference of 0 counts as 1.
// So 45 and 46 both give 1, 47 gives 2, and 50 and 55 begin new groups.
TEST(IpsecOptions, NumberedPagesShowTheirTemplateAndTheUnnumberedOneTheFirst) {
    const struct {
        int page, first, n;
    } cases[] = {{45, 45, 1}, {46, 45, 1}, {47, 45, 2}, {49, 45, 4},
                 {50, 50, 1}, {54, 50, 4}, {55, 55, 1}, {59, 55, 4}};
    for (const auto& c : cases) EXPECT_EQ(ipsec_template_number(c.page, c.first), c.n) << c.page;
}
