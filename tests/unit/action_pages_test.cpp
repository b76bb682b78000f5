// The parsers and rules of the upload and action pages: the parameter file's
// lines, the cross-origin answer of print_file and the WLAN scan's fresh time.
#include "web/action_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case runs through param_file_parse, which returns the number of refused lines and appends
// the accepted pairs in file order. Lines that start with '#' after blanks are skipped, and so are
// empty lines. CR, LF and CRLF each end a line. The key is the first token and needs a separate
// "=". After the "=", blanks are dropped, then a ':' if a blank follows it; trailing blanks are
// trimmed too. So "::" and "::/0" stay whole.
TEST(ActionPages, ParameterFileLines) {
    // These are one character over the key limit of 127 and the value limit of 511, so each such
    // line costs exactly one error and the following line still parses.
    const std::string long_key(128, 'k');
    const std::string long_value(512, 'v');
    // name labels the trace, text is the raw file, pairs is the expected output in order, and
    // errors is the expected return value.
    const struct {
        const char* name;
        std::string text;
        Pairs pairs;
        int errors;
    } cases[] = {
        {"an export with comments, blank lines and mixed line ends",
         "# General Parameters\r\n\nsys_name = box\rsys_contact =  : Ann Lee  \r\n\tx\t=y\n",
         {{"sys_name", "box"}, {"sys_contact", "Ann Lee"}, {"x", "y"}},
         0},
        {"comments only", "# a\n  #b = c\n\n", {}, 0},
        {"an IPv6 address keeps its leading \"::\"",
         "ipv6_gate = ::\niaddr_tmpl1_ip6_local = ::/0\nipv6_addr =: ::1\n",
         {{"ipv6_gate", "::"}, {"iaddr_tmpl1_ip6_local", "::/0"}, {"ipv6_addr", "::1"}},
         0},
        {"no \"=\"", "sys_name box\n", {}, 1},
        {"no key before the \"=\"", "\x01 = x\n = y\n", {}, 2},
        {"the key is the first token; \"key=value\" has no \"=\" after it",
         "sys_name=box\n",
         {},
         1},
        {"an empty value", "sys_contact =\n", {{"sys_contact", ""}}, 0},
        {"a byte order mark before the first line",
         "\xEF\xBB\xBF# General Parameters\r\nsys_contact = X\r\n",
         {{"sys_contact", "X"}},
         0},
        {"a last line without its line end", "a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}, 0},
        {"a key over 127 characters is one error, its rest no line of its own",
         long_key + " = x\nb = 2\n",
         {{"b", "2"}},
         1},
        {"a key of 127 characters",
         std::string(127, 'k') + " = x\n",
         {{std::string(127, 'k'), "x"}},
         0},
        {"a value over 511 characters is one error",
         "a = " + long_value + " = y\nb = 2\n",
         {{"b", "2"}},
         1},
        {"a value of 511 characters",
         "a = " + std::string(511, 'v'),
         {{"a", std::string(511, 'v')}},
         0},
        {"NUL bytes stay inside their line",
         std::string("a = x\0y\nb = 2\n", 14),
         {{"a", std::string("x\0y", 3)}, {"b", "2"}},
         0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Pairs pairs;
        // The data and size are passed rather than a C string, so the NUL bytes of the last case
        // reach the parser, which keeps them as ordinary value bytes.
        EXPECT_EQ(param_file_parse(t.text.data(), t.text.size(), &pairs), t.errors);
        EXPECT_EQ(pairs, t.pairs);
    }
}

TEST(ActionPages, ParameterFileLineNumbers) {
    const std::string text = "# head\r\na = 1\rno pair\n\nb = 2\n\x01 = 3\nc = 3\n" +
                             std::string(PARAM_FILE_KEY_MAX + 1, 'k') +
                             " = 1\nd = " + std::string(PARAM_FILE_VALUE_MAX + 1, 'v') + "\n";
    Pairs pairs;
    std::vector<int> lines;
    std::vector<ParamFileLine> errors;
    EXPECT_EQ(param_file_parse(text.data(), text.size(), &pairs, &lines, &errors), 4);
    EXPECT_EQ(lines, (std::vector<int>{2, 5, 7}));
    // Each error says why: a line that is no pair, and one over a limit.
    std::vector<std::string> said;
    for (const ParamFileLine& e : errors)
        said.push_back(params_file_refusal_text({e.line, e.key, e.refused}));
    EXPECT_EQ(
        said,
        (std::vector<std::string>{
            "Line 3: not of the form \"key = value\"", "Line 6: not of the form \"key = value\"",
            "Line 8: has a key longer than 127 characters",
            "Line 9: d has a value longer than the 511 characters a file's line may hold"}));
}

// Arguments are the configured list, the Origin value with its leading blanks, and whether the
// header came. List entries split on commas or blanks. A "*" entry answers "*"; otherwise only an
// exactly equal entry is echoed, so prefixes, longer hosts and an empty setting answer "".
TEST(ActionPages, PrintFileAllowOrigin) {
    const struct {
        const char* allowed;
        const char* origin;  // as the parser keeps it; null: no Origin header
        const char* answer;
    } cases[] = {
        {"", nullptr, ""},
        {"http://shop.example", nullptr, "http://shop.example"},  // no Origin: the setting
        {"*", " http://any.example", "*"},
        {" *, http://a.example", " http://any.example", "*"},
        {"http://a.example, http://shop.example", " http://shop.example", "http://shop.example"},
        {"http://a.example http://shop.example", "  http://a.example", "http://a.example"},
        {"http://a.example", "\t http://a.example", "http://a.example"},  // tabs as blanks
        {"http://shop.example", " http://shop.exampl", ""},
        {"http://shop.example", " http://shop.example.evil", ""},
        {"http://shop.example", " null", ""},
        {"", " http://shop.example", ""},
        {"http://shop.example", "", ""},  // an Origin stored empty matches nothing
        {"*", "", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.allowed) + " | " + (t.origin ? t.origin : "(none)"));
        // A missing header is passed as "" with the flag false, so the flag alone separates it
        // from an Origin stored empty. With the same setting, the first gets the setting back and
        // the second gets "".
        EXPECT_EQ(print_file_allow_origin(t.allowed, t.origin ? t.origin : "", t.origin != nullptr),
                  t.answer);
    }
}

// 0xFFFFFFFF means no scan yet and is due; 0 means a scan is running and is never due. Otherwise
// results more than 1500 ticks old are due: 1000 to 2500 is not, 2501 is. The age is unsigned, so
// 0x600 minus 0xFFFFFF00 wraps to 0x700, which is 1792 ticks and due.
TEST(ActionPages, WlanScanOnlyWhenResultsAreStale) {
    const struct {
        uint32_t results;
        uint32_t now;
        int due;
    } cases[] = {
        {0xFFFFFFFFu, 100, 1},                           // never scanned
        {0, 100000, 0},                                  // a scan is pending
        {1000, 2500, 0},                                 // 15 s old: still fresh
        {1000, 2501, 1},       {0xFFFFFF00u, 0x600, 1},  // across the tick counter's wrap
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.now);
        EXPECT_EQ(wlan_scan_due(t.results, t.now), t.due);
    }
}
