// The web's text functions and the bounded page writer.
#include "core/html_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// base64_encode returns the output length without the terminator. 45 bytes make 15 groups, or 60
// characters, then CRLF, for 62. A 9-byte buffer takes two whole groups and the NUL.
TEST(Base64, EncodesTheRfcVectorsAndBreaksLinesAfterSixtyCharacters) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char out[64];
        EXPECT_EQ(base64_encode(c.in, out, sizeof out), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    std::string in(45, 'a');
    char out[128];
    int n = base64_encode(in.c_str(), out, sizeof out);
    ASSERT_EQ(n, 62);
    EXPECT_EQ(std::string(out + 60), "\r\n");
    // A small output is never overrun.
    char small[9];
    EXPECT_EQ(base64_encode("foobarfoobar", small, sizeof small), 8);
    EXPECT_STREQ(small, "Zm9vYmFy");
}

// Decoding stops at the first byte outside the alphabet, so "=" padding or a CR ends it. Unpadded
// input still decodes its trailing partial group, as "dXNlcjpwdw" gives 7 bytes.
TEST(Base64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"Zg==", "f"},
                 {"Zm8=", "fo"},
                 {"Zm9v", "foo"},
                 {"Zm9vYmFy", "foobar"},
                 {"Zm9vYg==Zm9v", "foob"},
                 {"Zm9v\r\nYmFy", "foo"},
                 {"dXNlcjpwdw", "user:pw"},
                 {"", ""}};
    for (const auto& c : cases) {
        char out[32];
        EXPECT_EQ(base64_decode(c.in, out, sizeof out), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(out, c.out);
    }
    // The output's capacity bounds the decode: what does not fit is refused.
    char out[4];
    EXPECT_EQ(base64_decode("Zm9v", out, sizeof out), 3);
    EXPECT_EQ(base64_decode("Zm9vYg==", out, sizeof out), -1);
    EXPECT_EQ(base64_decode("Zm9vYmFy", out, sizeof out), -1);
}

// A missing scheme becomes "http:" with port 80, and "ftp:" defaults to 21. An unknown scheme is
// taken only with an explicit port; without one, scheme and path stay empty and the port is 0.
TEST(UrlSplit, SplitsSchemeHostPortAndPath) {
    const struct {
        const char* text;
        const char* scheme;
        const char* host;
        int port;
        const char* path;  // null: none
        const char* last;
    } cases[] = {
        {"http://10.0.0.1:8080/fw/image.bin", "http:", "10.0.0.1", 8080, "fw/image.bin",
         "image.bin"},
        {"ftp://host/dir/file", "ftp:", "host", 21, "dir/file", "file"},
        {"//host/a", "http:", "host", 80, "a", "a"},
        {"/status/general_en.html", "http:", "", 80, "status/general_en.html", "general_en.html"},
        {"/", "http:", "", 80, "", ""},
        {"*", "http:", "*", 80, nullptr, nullptr},
        {"gopher://host/x", "", "", 0, nullptr, nullptr},
        {"gopher://host:70/x", "gopher:", "host", 70, "x", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UrlParts u;
        url_split(&u, c.text);
        EXPECT_STREQ(u.scheme, c.scheme);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        if (c.path) {
            ASSERT_NE(u.path, nullptr);
            EXPECT_STREQ(u.path, c.path);
            EXPECT_STREQ(u.last, c.last);
        } else {
            EXPECT_EQ(u.path, nullptr);
        }
    }
    // A long text is cut to the copy, never past it.
    std::string longer = "http://h/" + std::string(400, 'x');
    UrlParts u;
    url_split(&u, longer.c_str());
    EXPECT_EQ(u.length, 255);
    EXPECT_EQ(strlen(u.path), 255u - 9u);
}

// UINT64_MAX stands for refused text, and is also what the largest value parses to. The empty text
// gives 0.
TEST(ParseU64, TakesPlainDecimalsOnly) {
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {{"123", 123},
                 {"", 0},
                 {"12a", UINT64_MAX},
                 {"-5", UINT64_MAX},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551614", UINT64_MAX - 1},
                 {"18446744073709551616", UINT64_MAX},
                 {"99999999999999999999999", UINT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
}

// The one copy into a fixed field that every floor uses: cut to the field,
// a null text as the empty one, and a span of a received line read no
// further than its end (the heap span has no NUL after it).
TEST(TextCopy, CutsToTheFieldAndReadsNoFurtherThanTheText) {
    const struct {
        const char* text;
        size_t size;
        const char* copied;
    } cases[] = {
        {"abc", 4, "abc"}, {"abcdef", 4, "abc"}, {"", 4, ""}, {nullptr, 4, ""}, {"abc", 1, ""}};
    // The 'x' fill shows that nothing is written at or past out[size]; size 1 leaves only the
    // terminator.
    for (const auto& c : cases) {
        char out[8];
        memset(out, 'x', sizeof out);
        text_copy(out, c.size, c.text);
        EXPECT_STREQ(out, c.copied) << (c.text ? c.text : "(null)") << " " << c.size;
        EXPECT_EQ(out[c.size], 'x');
    }
    char untouched[2] = {'x', 'x'};
    // A size of 0 writes nothing, not even a terminator, in either overload.
    text_copy(untouched, 0, "abc");
    text_copy(untouched, 0, std::string_view("abc"));
    EXPECT_EQ(untouched[0], 'x');

    // A heap span with no NUL after it: the string_view overload reads only its three bytes, and
    // cuts to "xy" at size 3.
    std::unique_ptr<char[]> span(new char[3]{'x', 'y', 'z'});
    char out[8];
    text_copy(out, sizeof out, std::string_view(span.get(), 3));
    EXPECT_STREQ(out, "xyz");
    text_copy(out, 3, std::string_view(span.get(), 3));
    EXPECT_STREQ(out, "xy");
}

TEST(StringHash, SumsLowerCasedBytes) {
    // The second argument receives the text's length; null is allowed where it is not needed.
    int n = 0;
    EXPECT_EQ(string_hash("Ab", &n), 'a' + 'b');
    EXPECT_EQ(n, 2);
    EXPECT_EQ(string_hash("GET", nullptr), string_hash("get", nullptr));
}

TEST(HtmlOut, EscapesAndEncodesPeerValues) {
    char buf[256];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    html_escape(&out, "<a href=\"x\">O'Neil & co</a>");
    EXPECT_STREQ(buf, "&lt;a href=&quot;x&quot;&gt;O&#39;Neil &amp; co&lt;/a&gt;");
    out_init(&out, buf, sizeof buf);
    // Unreserved characters such as "~" pass through, and "é" is encoded as its two UTF-8 bytes.
    url_encode(&out, "a b&c=d/é~");
    EXPECT_STREQ(buf, "a%20b%26c%3Dd%2F%C3%A9~");
    out_init(&out, buf, sizeof buf);
    // The zero ends the width list.
    const int widths[] = {100, 200, 0};
    out_width_row(&out, widths);
    EXPECT_STREQ(buf, "<TR><TH WIDTH=100><TH WIDTH=200></TR>");
    EXPECT_EQ(html_width_row(buf, sizeof buf, nullptr), 0);
}

TEST(HtmlOut, NeverWritesPastItsAreaAndFlushesWhenFull) {
    // Without a flush function the text is cut at the area.
    char area[16];
    memset(area, 'Z', sizeof area);
    HtmlOut out;
    // The writer gets only 10 of the 16 bytes, leaving at most 9 characters plus the NUL. The cut
    // flag records the loss, and area[10] stays untouched.
    out_init(&out, area, 10);
    out_printf(&out, "%s-%d", "abcdefgh", 12345);
    EXPECT_STREQ(area, "abcdefgh-");
    EXPECT_EQ(out.cut, 1);
    EXPECT_EQ(area[10], 'Z');
    // With one, every byte comes out in order, in pieces that fit.
    std::string sent;
    out_init(&out, area, 10);
    out.context = &sent;
    // With a flush function, each piece is at most the area less its terminator, and nothing is
    // lost, so cut stays 0.
    out.flush = [](void* c, const char* text, size_t n) {
        EXPECT_LE(n, 9u);
        static_cast<std::string*>(c)->append(text, n);
    };
    std::string expect;
    for (int i = 0; i < 50; ++i) {
        out_printf(&out, "<%d>", i);
        expect += "<" + std::to_string(i) + ">";
    }
    html_escape(&out, "&&&");
    expect += "&amp;&amp;&amp;";
    // Sends whatever is still buffered; without it the tail of the text would be missing.
    out_flush(&out);
    EXPECT_EQ(sent, expect);
    EXPECT_EQ(out.cut, 0);
    EXPECT_EQ(area[10], 'Z');
}
