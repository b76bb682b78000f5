// The HTTP message layer: the line lexer, the request parser, the body
// readers and the page lookup, on streams that hold the bytes a peer sent.
#include "core/http_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/html_text.h"
#include "core/http_lexer.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/ui_text.h"
#include "tests/unit/conn_test_util.h"
#include "web/page_table.h"
#include "web/web_server.h"

namespace {

// A stream that holds bytes and then ends, as a peer that sent them and closed.
struct EndedStream {
    ConnStream s;
    // Copies the bytes into a buffer sized to fit and attaches it with no connection behind it, so
    // the stream serves exactly these bytes and then reports its end.
    explicit EndedStream(const std::string& bytes) {
        stream_init(&s);
        BufDesc d;
        buf_alloc(&d, static_cast<int32_t>(bytes.size()));
        memcpy(d.data, bytes.data(), bytes.size());
        d.length = static_cast<int32_t>(bytes.size());
        stream_attach(&s, nullptr, &d);
    }
    // Releases the buffer that stream_attach took into the stream, so each case's bytes are freed
    // when the case's scope ends.
    ~EndedStream() { buf_release(&s.buffer); }
    // Drains what the code under test left unread; stream_get_char gives a negative value at the
    // end. The cases compare this with their "rest" or "after" column to show how far each call
    // consumed.
    std::string rest() {
        std::string r;
        for (int c = stream_get_char(&s); c >= 0; c = stream_get_char(&s))
            r += static_cast<char>(c);
        return r;
    }
};

// Reads the body through http_body_read until it returns 0 or less. For example, a 13-byte content
// arrives as 7 then 6, so any reader that loses its place between calls shows up as a wrong
// string.
std::string body(HttpConnection* c) {
    std::string out;
    char piece[7];  // small pieces: the readers must keep their place between reads
    for (int n; (n = http_body_read(c, piece, sizeof piece)) > 0;) out.append(piece, n);
    return out;
}

// Each test on this fixture starts from default parameters, fresh HTTP and page tables and English
// text. A test that changes g_params still resets what it set, because g_params is global.
class Http : public ::testing::Test {
  protected:
    void SetUp() override {
        params_defaults_load();
        http_tables_init();
        page_table_init();
        ui_lang_init_with("en");
    }
};

}  // namespace

// --- Lexer -----------------------------------------------------------------------------

TEST(HttpLexer, ReadsLinesInBothModes) {
    // mode LEX_CRLF (called mode 1 in the case names) ends a line only at CR LF. LEX_ANY_EOL (mode
    // 0) ends it at LF, CR LF or a lone CR. fold joins a following line that starts with blanks
    // into one line with a single blank, so "a\r\n  b" gives "a b".
    const struct {
        const char* name;
        int mode;
        int fold;
        const char* in;
        const char* line;  // null: none
        const char* rest;
    } cases[] = {
        {"CR LF", LEX_CRLF, 0, "one\r\ntwo", "one", "two"},
        {"a bare LF is text in mode 1", LEX_CRLF, 0, "a\nb\r\nc", "a\nb", "c"},
        {"a lone CR ends nothing in mode 1", LEX_CRLF, 0, "a\rb\r\n", nullptr, "\rb\r\n"},
        {"folding joins the continuation", LEX_CRLF, 1, "a\r\n  b\r\nc", "a b", "c"},
        {"without fold the continuation is a line", LEX_CRLF, 0, "a\r\n b\r\n", "a", " b\r\n"},
        {"bare LF in mode 0", LEX_ANY_EOL, 0, "a\nb", "a", "b"},
        {"CR LF in mode 0", LEX_ANY_EOL, 0, "a\r\nb", "a", "b"},
        {"lone CR in mode 0", LEX_ANY_EOL, 0, "a\rb", "a", "b"},
        {"mode 0 ignores fold", LEX_ANY_EOL, 1, "a\n b", "a", " b"},
        {"the stream ends in the line", LEX_CRLF, 0, "abc", nullptr, ""},
        {"an over-long line is cut and consumed", LEX_CRLF, 0, "0123456789abcdef\r\nx", "0123456",
         "x"},
    };
    // The line buffer holds 8 bytes, so at most 7 characters plus the NUL. "0123456789abcdef"
    // therefore yields "0123456", and the rest of that line is still consumed up to its CR LF,
    // leaving "x".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndedStream b(c.in);
        char line[8];
        // Returns the buffer on success and null when no line end is found. At the end of the
        // stream the partial bytes are consumed (rest ""). A lone CR in CR LF mode also gives
        // null, but the stream stays at the CR.
        char* r = stream_read_line(&b.s, c.mode, line, sizeof line, c.fold);
        if (c.line) {
            ASSERT_EQ(r, line);
            EXPECT_STREQ(line, c.line);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        // The leftover shows how far the call went; without fold, the continuation " b\r\n" is
        // left untouched, leading blank included.
        EXPECT_EQ(b.rest(), c.rest);
    }
}

TEST(HttpLexer, ReadsWordsTokensValuesAndNumbers) {
    // 16 bytes, so a word or token is cut to 15 characters, as "multipart/form-data" becomes
    // "multipart/form-".
    char buf[16];
    {
        EndedStream b("Content-Type: multipart/form-data; boundary=abc\r\n");
        // A word stops before the colon. The next word skips ": " and is cut to the buffer, and
        // skip_to_char then passes over the cut word's remainder and "; boundary" to the '='.
        ASSERT_EQ(stream_read_word(&b.s, LEX_CRLF, buf, sizeof buf, 0), 1);
        EXPECT_STREQ(buf, "Content-Type");
        ASSERT_EQ(stream_read_word(&b.s, LEX_CRLF, buf, sizeof buf, 0), 1);
        EXPECT_STREQ(buf, "multipart/form-");  // cut to the buffer
        EXPECT_EQ(stream_skip_to_char(&b.s, LEX_CRLF, '='), 1);
        ASSERT_EQ(stream_read_token(&b.s, LEX_CRLF, buf, sizeof buf, 0), 1);
        EXPECT_STREQ(buf, "abc");
        // Once the token has reached the CR LF, no further word is read and the stream sits at the
        // line end.
        EXPECT_EQ(stream_read_word(&b.s, LEX_CRLF, buf, sizeof buf, 0), 0);  // the line ended
        EXPECT_EQ(stream_at_eol(&b.s, LEX_CRLF), 1);
    }
    {
        // With fold set, the token drops the blanks after the colon and before the final CR LF.
        // The folded CR LF and tab stay inside, giving "two words \r\n\tmore".
        EndedStream b("Name:  two words \r\n\tmore  \r\nnext");
        stream_read_word(&b.s, LEX_CRLF, buf, sizeof buf, 0);
        char value[32];
        ASSERT_EQ(stream_read_token(&b.s, LEX_CRLF, value, sizeof value, 1), 1);
        EXPECT_STREQ(value, "two words \r\n\tmore");
    }
    {
        EndedStream b("::\\ a:b\\c\r\n");
        // The two leading colons are skipped. The backslash before the blank is dropped, the one
        // before 'c' is kept, and the count of stored characters, 6, is returned.
        EXPECT_EQ(stream_read_value(&b.s, buf, sizeof buf), 6);
        EXPECT_STREQ(buf, " a:b\\c");
    }
    {
        EndedStream b("1f;ext\r\n123456789012345678901234x");
        // The hex digits "1f" stop at ';', giving 31. skip_line then takes ";ext\r\n", so the
        // decimal reader starts at the 24 digits.
        EXPECT_EQ(stream_read_hex(&b.s, 0), 0x1f);
        EXPECT_EQ(stream_skip_line(&b.s, LEX_CRLF, 0), 1);
        // All 24 digits are consumed even though the value stops growing, which is why the next
        // character read is the 'x'.
        EXPECT_GT(stream_read_decimal(&b.s), LEX_NUMBER_MAX);  // stops growing, never wraps
        EXPECT_EQ(stream_get_char(&b.s), 'x');
    }
    {
        EndedStream b("xx--abc--abd\r\n");
        // The search passes the near miss "-abc", which shares "-ab" with the pattern, and still
        // finds "-abd" right after it, so matching restarts after a partial match.
        EXPECT_EQ(stream_skip_to_string(&b.s, "-abd"), 1);
        EXPECT_EQ(stream_skip_to_string(&b.s, "zz"), 0);  // a CR comes first
    }
}

// --- Request parsing -----------------------------------------------------------------------

namespace {

// Records each call of on_request_line. It lives in a global so the plain callback can reach it,
// and it is reset before each case.
struct HttpSeen {
    std::vector<std::string> lines;
};
HttpSeen g_http_seen;

// Logs "method path". The cases expect "0 " for GET /, so the path reaches the callback without
// its leading slash, and "1 u" for POST /u.
int record_line(HttpConnection*, int method, const char* path) {
    g_http_seen.lines.push_back(std::to_string(method) + " " + path);
    return 1;
}

}  // namespace

TEST_F(Http, ParsesRequestLinesAndHeaders) {
    // The Authorization cases check against this password; it is cleared at the end of the test.
    g_params.passwd = "pw";
    // line is "" when on_request_line was never called. That happens for OPTIONS *, a missing or
    // unknown method, and a header name in the method's place.
    const struct {
        const char* name;
        std::string request;
        std::function<void(const HttpConnection&)> check;
        const char* line;  // what on_request_line saw, "" for nothing
    } cases[] = {
        {"a single slash is an empty path", "GET / HTTP/1.1\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.method, HTTP_GET); }, "0 "},
        {"lower-case method and names", "get /x HTTP/1.1\r\ncontent-length: 12\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.content_length, 12); }, "0 x"},
        {"HEAD is read as GET is", "HEAD /h HTTP/1.1\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.method, HTTP_HEAD); }, "60 h"},
        {"OPTIONS * passes without a path", "OPTIONS * HTTP/1.1\r\nHost: a:80 \r\n\r\n",
         [](const HttpConnection& c) { EXPECT_STREQ(c.host, "a:80"); }, ""},
        {"no word", "\r\n\r\n", [](const HttpConnection& c) { EXPECT_EQ(c.method, HDR_NONE); }, ""},
        {"unknown method", "BREW /pot\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.method, HDR_UNKNOWN); }, ""},
        {"a header name as method", "Host: x\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.method, HDR_HOST); }, ""},
        {"multipart boundary, enclosing quotes dropped",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"abc\"\r\n\r\n",
         [](const HttpConnection& c) {
             EXPECT_EQ(c.content_type, TOK_MULTIPART);
             // The boundary is stored with "--" in front and the enclosing quotes removed, as it
             // appears at the start of each part.
             EXPECT_STREQ(c.boundary, "--abc");
             EXPECT_TRUE(http_multipart_ok(&c));
         },
         "1 u"},
        {"a quoted boundary keeps its blanks, and may follow another parameter",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; charset=\"a;b\"; "
         "BOUNDARY=\"q b=c\"\r\n\r\n",
         [](const HttpConnection& c) {
             // Inside quotes the blank, the '=' and the earlier parameter's quoted ';' do not end
             // the boundary. The parameter name matches regardless of case.
             EXPECT_STREQ(c.boundary, "--q b=c");
             // The delimiter is CR LF followed by the boundary. It is what ends a part's content,
             // so CR LF just before a boundary belongs to the delimiter and not to the content.
             EXPECT_STREQ(c.delimiter, "\r\n--q b=c");
         },
         "1 u"},
        {"a bare boundary ends at \";\"",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data;boundary=abc;x=y\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_STREQ(c.boundary, "--abc"); }, "1 u"},
        {"a quoted boundary without its closing quote is none",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"abc\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"a quoted boundary of 71 characters is none",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"" +
             std::string(71, 'b') + "\"\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"an empty boundary is none",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"\"\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"a boundary of 71 characters is none",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + std::string(71, 'b') +
             "\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"a boundary of 70 characters",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + std::string(70, 'b') +
             "\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_TRUE(http_multipart_ok(&c)); }, "1 u"},
        {"no boundary", "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"a chunked multipart body",
         "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=a\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_FALSE(http_multipart_ok(&c)); }, "1 u"},
        {"Referer with and without a blank after the colon",
         "GET /r HTTP/1.1\r\nReferer: http://a/b\r\nOrigin:http://c\r\n\r\n",
         [](const HttpConnection& c) {
             // The Referer value is stored raw, keeping the blank that followed the colon.
             EXPECT_STREQ(c.referer, " http://a/b");
             EXPECT_STREQ(c.origin, "");
         },
         "0 r"},
        {"job headers",
         "POST /p HTTP/1.1\r\nVyr-Jobname: report\r\nVyr-User:ann\r\n"
         "Vyr-Machine: pc\r\nVyr-Pages: 7\r\n\r\n",
         [](const HttpConnection& c) {
             // The job headers keep their values raw, including a leading blank where one was
             // sent. Vyr-Pages is read as a number.
             EXPECT_STREQ(c.job_name, " report");
             EXPECT_STREQ(c.user, "ann");
             EXPECT_STREQ(c.machine, " pc");
             EXPECT_EQ(c.pages, 7);
         },
         "1 p"},
        // A NUL in a header is read as a blank (RFC 9110, 5.5), never as the
        // value's end: an Origin cut there would name the device.
        {"a NUL in a header value",
         std::string("POST /p HTTP/1.1\r\nVyr-Jobname: rep") + '\0' +
             "ort\r\nOrigin: http://198.51.100.2" + '\0' + ".evil\r\n\r\n",
         [](const HttpConnection& c) {
             EXPECT_STREQ(c.job_name, " rep ort");
             EXPECT_STREQ(c.origin, " http://198.51.100.2 .evil");
         },
         "1 p"},
        {"a long job name keeps 63 characters",
         "POST /p HTTP/1.1\r\nVyr-Jobname:" + std::string(200, 'n') + "\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(strlen(c.job_name), 63u); }, "1 p"},
        {"the right password with any user",
         "GET /a HTTP/1.1\r\nAuthorization: Basic "
         "YW55b25lOnB3\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.authorized, 1); }, "0 a"},
        {"a token without a colon is the password",
         "GET /a HTTP/1.1\r\nAuthorization: Basic "
         "cHc=\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.authorized, 1); }, "0 a"},
        {"a wrong password", "GET /a HTTP/1.1\r\nAuthorization: Basic YW55b25lOnB4\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.authorized, 0); }, "0 a"},
        {"a 1 KB credential",
         "GET /a HTTP/1.1\r\nAuthorization: Basic " + std::string(1024, 'A') + "\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.authorized, 0); }, "0 a"},
        {"Content-Length -5", "POST /a HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.bad_request, 1); }, "1 a"},
        {"Content-Length with 11 digits", "POST /a HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
         [](const HttpConnection& c) {
             // An 11-digit length marks the request bad and leaves content_length at -1 rather
             // than a cut or wrapped value.
             EXPECT_EQ(c.bad_request, 1);
             EXPECT_EQ(c.content_length, -1);
         },
         "1 a"},
        {"Content-Length 12a", "POST /a HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.bad_request, 1); }, "1 a"},
        {"a 20-digit page count is ignored",
         "POST /a HTTP/1.1\r\nVyr-Pages: 18446744073709551617\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.pages, 0); }, "1 a"},
        {"folded and unknown headers are skipped",
         "GET /f HTTP/1.1\r\nX-Thing: a\r\n b\r\nContent-Length: 3\r\n\r\nabc",
         [](const HttpConnection& c) {
             EXPECT_EQ(c.content_length, 3);
             // header_bytes counts every byte of the head, including the skipped folded line and
             // the closing empty line, but not the body "abc".
             EXPECT_EQ(c.header_bytes,
                       static_cast<int>(strlen("GET /f HTTP/1.1\r\nX-Thing: a\r\n b\r\n"
                                               "Content-Length: 3\r\n\r\n")));
         },
         "0 f"},
        {"a CR without LF ends the head", "GET /c HTTP/1.1\r\nHost: a\rb: c\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_STREQ(c.host, "a"); }, "0 c"},
        {"Upgrade TLS/1.0 counts as TLS/1.2", "OPTIONS * HTTP/1.1\r\nUpgrade: TLS/1.0\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.upgrade, TOK_TLS_1_2); }, ""},
        {"Upgrade SSL/3.0", "OPTIONS * HTTP/1.1\r\nUpgrade: SSL/3.0\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.upgrade, 14); }, ""},
        {"Expect 100-continue", "POST /e HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
         [](const HttpConnection& c) { EXPECT_EQ(c.expect_continue, 1); }, "1 e"},
    };
    // Each case gets a fresh stream and connection. http_request_parse reads the whole head, calls
    // on_request_line once the request line is known, and then the case's check runs on the filled
    // connection.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        g_http_seen = HttpSeen{};
        EndedStream b(t.request);
        HttpConnection c;
        http_connection_init(&c, &b.s);
        c.on_request_line = record_line;
        http_request_parse(&c, nullptr);
        t.check(c);
        // Only the first recorded call is compared.
        EXPECT_EQ(g_http_seen.lines.empty() ? std::string() : g_http_seen.lines[0], t.line);
    }
    g_params.passwd = "";
}

// Status and header lines go to the stream's spool file, not to a peer. The cases show that
// indices outside the tables write empty text: status 12 and 99 each give "HTTP/1.1 \r\n", and
// header name 58 and HTTP_NAME_IDS each give ": \r\n" without their values.
TEST_F(Http, WritesStatusAndHeaderLinesForEveryIndex) {
    EndedStream b("");
    HttpConnection c;
    http_connection_init(&c, &b.s);
    http_status_line(&c, ST_SWITCHING);
    http_header_line(&c, HDR_CONNECTION, TOK_UPGRADE);
    http_header_line(&c, HDR_UPGRADE, TOK_TLS_1_2);
    http_header_line(&c, HDR_CONTENT_LENGTH, 42);
    http_status_line(&c, 12);  // the table has no text there
    http_status_line(&c, 99);
    http_header_line(&c, 58, 17);
    http_header_line(&c, HTTP_NAME_IDS, -1);
    http_headers_end(&c);
    std::string spool(256, '\0');
    // Writing left the spool's offset at its end, so it is rewound before reading. The string is
    // then cut to the number of bytes read.
    lseek(b.s.spool_fd, 0, SEEK_SET);
    spool.resize(static_cast<size_t>(read(b.s.spool_fd, spool.data(), spool.size())));
    EXPECT_EQ(spool,
              "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: TLS/1.2\r\n"
              "Content-Length: 42\r\nHTTP/1.1 \r\nHTTP/1.1 \r\n: \r\n: \r\n\r\n");
    // The test closes the spool file itself once it has checked it.
    close(b.s.spool_fd);
}

// --- Bodies ------------------------------------------------------------------------------------

TEST_F(Http, ReadsPlainAndChunkedBodies) {
    const struct {
        const char* name;
        const char* request;
        const char* body;
        const char* after;  // what the stream still holds
    } cases[] = {
        {"plain: exactly Content-Length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloNEXT",
         "hello", "NEXT"},
        {"plain: the peer sent less", "POST /a HTTP/1.1\r\nContent-Length: 50\r\n\r\nshort",
         "short", ""},
        // The empty line ends the head even when the body begins with a
        // blank or a tab: that is no continuation of it.
        {"plain: the body begins with a blank",
         "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\n  indent\n", "  indent\n", ""},
        {"plain: no headers and a body that begins with a tab",
         "POST /a HTTP/1.1\r\n\r\n\tx: y\r\n", "\tx: y\r\n", ""},
        {"chunked: one chunk and the end",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello",
         ""},
        {"chunked: extensions and trailers",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n"
         "0\r\nT: v\r\n\r\n",
         "abcde", ""},
        {"chunked: a missing CR LF ends the body",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY2\r\nde\r\n0\r\n\r\n",
         "abc", ""},
        {"chunked: a 9-digit size is a format fault",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc\r\n0\r\n\r\n", "",
         ""},
        {"chunked: a size that would wrap",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF1\r\nabc\r\n", "",
         ""},
    };
    // The head is parsed first. The body readers then take over from where the head ended, plain
    // or chunked by Transfer-Encoding.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        EndedStream b(t.request);
        HttpConnection c;
        http_connection_init(&c, &b.s);
        http_request_parse(&c, nullptr);
        if (c.transfer_encoding == TOK_CHUNKED) {
            // Before any read, a chunked body reports the fixed figure 1000000 left, not a count
            // taken from its chunks.
            EXPECT_EQ(http_body_left(&c), 1000000);
        }
        EXPECT_EQ(body(&c), t.body);
        // body_bytes_read counts only delivered content. Chunk sizes, extensions and trailers are
        // not counted, so "abcde" counts 5.
        EXPECT_EQ(c.body_bytes_read, static_cast<int64_t>(strlen(t.body)));
        // A plain body stops exactly at Content-Length, leaving "NEXT". A chunked body is consumed
        // through its trailers and final empty line.
        EXPECT_EQ(b.rest(), t.after);
    }
}

// A refusal drains what the request announced and nothing more: a request
// without a body is not waited on (a browser keeps its side open), a POST
// without a length runs to the client's close.
TEST_F(Http, DrainTakesTheAnnouncedBodyOnly) {
    const struct {
        const char* name;
        const char* request;
        const char* after;  // what the stream still holds
    } cases[] = {
        {"GET without a body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nNEXT", "NEXT"},
        {"OPTIONS without a body", "OPTIONS /a HTTP/1.1\r\n\r\nNEXT", "NEXT"},
        {"GET with a length", "GET /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcNEXT", "NEXT"},
        {"POST with a length", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloNEXT", "NEXT"},
        {"POST chunked",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n"
         "0\r\nT: v\r\n\r\n",
         ""},
        {"POST without a length", "POST /a HTTP/1.1\r\n\r\nbody to the close", ""},
    };
    // Each request is parsed and then drained. What remains shows how much the drain took after
    // the head.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        EndedStream b(t.request);
        HttpConnection c;
        http_connection_init(&c, &b.s);
        http_request_parse(&c, nullptr);
        http_body_drain(&c, 50);
        EXPECT_EQ(b.rest(), t.after);
    }
}

// The file part is followed by its delimiter in every case, so the content read back must be
// exactly the file.
TEST_F(Http, MultipartContentEndsAtItsBoundary) {
    // Each near miss shares a prefix with "\r\n--abc". The reader must give these bytes back as
    // content instead of ending the part on them.
    const std::string file = "line 1\r\n--abx\r\n-\r\n--ab";  // near-misses of the delimiter
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"the file is the last part",
         "--abc\r\nContent-Disposition: form-data; name=\"f\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
             file + "\r\n--abc--\r\n"},
        {"another part follows the file",
         "--abc\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + file +
             "\r\n--abc\r\nContent-Disposition: form-data; "
             "name=\"g\"\r\n\r\nsecond\r\n--abc--\r\n"},
        {"the body ends inside a delimiter", "--abc\r\n\r\n" + file + "\r\n--a"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Content-Length is the exact body size, so the end of the stream and the end of the
        // announced body coincide.
        std::string request =
            "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=abc"
            "\r\nContent-Length: " +
            std::to_string(t.body.size()) + "\r\n\r\n" + t.body;
        EndedStream b(request);
        HttpConnection c;
        http_connection_init(&c, &b.s);
        http_request_parse(&c, nullptr);
        std::string expect = file;
        // When the body ends inside a delimiter, the partial "\r\n--a" could not be confirmed as
        // one. It is delivered as content.
        if (t.body.back() == 'a') expect += "\r\n--a";
        EXPECT_EQ(body(&c), expect);
        // Once the content has been read to its delimiter, nothing is left to read.
        EXPECT_EQ(http_body_left(&c), 0);
    }
}

TEST(HttpDisposition, ReadsNameAndFilename) {
    // The cases show that name and filename come in either order, quoted or bare. A backslash
    // escapes a quote inside quotes, a quoted ';' does not end the value, and "xname" is not taken
    // for name. Blanks around '=' are allowed, and an unterminated quote takes the rest of the
    // value. has_filename is set even for an empty filename.
    const struct {
        const char* value;
        const char* name;
        const char* filename;
        int has_filename;
    } cases[] = {
        {" form-data; name=\"f\"; filename=\"my report.pdf\"", "f", "my report.pdf", 1},
        {" form-data; filename=\"a.txt\"; name=\"g\"", "g", "a.txt", 1},
        {" form-data; name=plain; filename=x.bin", "plain", "x.bin", 1},
        {" form-data; name=\"q\"; filename=\"say \\\"hi\\\"; ok.txt\"", "q", "say \"hi\"; ok.txt",
         1},
        {" form-data; name=\"n\"", "n", "", 0},
        {" form-data; name=\"n\"; filename=\"\"", "n", "", 1},
        {" form-data; xname=\"wrong\"; name = \"right\"", "right", "", 0},
        {" form-data; name=\"unterminated", "unterminated", "", 0},
        {" attachment", "", "", 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.value);
        HttpPart part;
        http_disposition_parse(t.value, &part);
        EXPECT_STREQ(part.name, t.name);
        EXPECT_STREQ(part.filename, t.filename);
        EXPECT_EQ(part.has_filename, t.has_filename);
    }
    HttpPart part;
    std::string long_name = " form-data; name=\"f\"; filename=\"" + std::string(200, 'x') + "\"";
    http_disposition_parse(long_name.c_str(), &part);
    // A 200-character filename is cut to 127 characters.
    EXPECT_EQ(std::string(part.filename), std::string(127, 'x'));
}

TEST_F(Http, PartReaderWalksTheParts) {
    struct Part {
        std::string name, filename, content;
        bool whole;
    };
    // The cases show the preamble, including "--abc-not", is skipped, and blanks after a delimiter
    // are allowed. A part cut off by the body's end is not whole. A part with no empty line after
    // its headers, a closing delimiter first, or no delimiter at all yields no part.
    const struct {
        const char* title;
        std::string body;
        std::vector<Part> parts;
    } cases[] = {
        {"preamble, two parts, epilogue",
         "preamble line\r\n--abc-not\r\n--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n"
         "Content-Type: text/plain\r\n\r\none\r\n--abc\r\n"
         "Content-Disposition: form-data; name=\"b\"; filename=\"x y.txt\"\r\n\r\n"
         "two\r\n--ab\r\n--abc--\r\nepilogue",
         {{"a", "", "one", true}, {"b", "x y.txt", "two\r\n--ab", true}}},
        {"no final line end",
         "--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--abc--",
         {{"a", "", "1", true}}},
        {"an empty part and padding after the delimiter",
         "--abc  \r\n\r\n\r\n--abc \r\nContent-Disposition: form-data; "
         "name=\"z\"\r\n\r\nz\r\n--abc--",
         {{"", "", "", true}, {"z", "", "z", true}}},
        {"cut inside the content",
         "--abc\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhal",
         {{"a", "", "hal", false}}},
        {"no empty line after the headers",
         "--abc\r\nContent-Disposition: form-data; name=\"a\"\r\nfile data\r\n--abc--\r\n",
         {}},
        {"a closing delimiter first", "--abc--\r\n", {}},
        // A NUL in a header is read as a blank, never as the header's end.
        {"a NUL in a file name",
         std::string("--abc\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a") + '\0' +
             "b.txt\"\r\n\r\nx\r\n--abc--",
         {{"f", "a b.txt", "x", true}}},
        {"no delimiter at all", "just text\r\n", {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.title);
        std::string request =
            "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"abc\"\r\n"
            "Content-Length: " +
            std::to_string(t.body.size()) + "\r\n\r\n" + t.body;
        EndedStream b(request);
        HttpConnection c;
        http_connection_init(&c, &b.s);
        http_request_parse(&c, nullptr);
        HttpPart part;
        // For each expected part, http_part_next reads its headers into part and returns 1. body()
        // then reads that part's content through http_body_read, and http_part_whole tells whether
        // the content ended at a delimiter rather than at the end of the body.
        for (const auto& want : t.parts) {
            ASSERT_EQ(http_part_next(&c, &part), 1);
            EXPECT_EQ(part.name, want.name);
            EXPECT_EQ(part.filename, want.filename);
            EXPECT_EQ(body(&c), want.content);
            EXPECT_EQ(http_part_whole(&c), want.whole ? 1 : 0);
        }
        // After the last part, the reader returns 0, and it keeps returning 0 on later calls.
        EXPECT_EQ(http_part_next(&c, &part), 0);
        EXPECT_EQ(http_part_next(&c, &part), 0);  // and stays at the end
    }
}

// The delimiter split over two reads of the peer's data.
class HttpChunks : public conn_test::ConnFixture {};

TEST_F(HttpChunks, MultipartDelimiterSplitAcrossReads) {
    params_defaults_load();
    http_tables_init();
    struct Shared {
        std::string got;
        bool done = false;
    };
    // Static, so the captureless lambda passed to task_create can reach it; it is reset for each
    // run.
    static Shared g;
    g = Shared{};
    int peer = -1;
    // tcp_pair gives the server side as a Connection and the client side as the socket peer.
    Connection* conn = tcp_pair(&peer);
    forget(conn);
    // The task gets the connection in its first argument. It attaches a stream to it, parses the
    // head and reads the body, then closes the stream and sets done.
    task_create(
        [](intptr_t a, intptr_t) {
            ConnStream s;
            stream_init(&s);
            stream_attach(&s, reinterpret_cast<Connection*>(a), nullptr);
            s.timeout = 100;
            HttpConnection c;
            http_connection_init(&c, &s);
            http_request_parse(&c, nullptr);
            g.got = body(&c);
            stream_close(&s);
            g.done = true;
            task_exit();
        },
        0, reinterpret_cast<intptr_t>(conn), 0, "mp");
    std::string head =
        "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=abc\r\n\r\n"
        "--abc\r\n\r\ndata\r\n--a";
    // The first send ends with "\r\n--a", the start of the delimiter. settle_idle lets the task
    // read it before the rest arrives, so the reader has to hold those bytes back across two reads
    // from the socket.
    send(peer, head.data(), head.size(), 0);
    settle_idle();
    std::string tail = "bc\r\nnext part\r\n--abc--\r\n";
    send(peer, tail.data(), tail.size(), 0);
    // Shutting down the write side makes the task's stream end after the tail.
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(settle([] { return g.done; }));
    // Only "data" comes out. The held-back bytes completed the delimiter, and the second part is
    // not part of this content.
    EXPECT_EQ(g.got, "data");
}

// --- Page lookup -------------------------------------------------------------------------------

TEST_F(Http, LooksUpPagesWithLanguageAndQuery) {
    // The cases show a "_xx" before the extension setting language and language_flag. The name is
    // rebuilt with ".html", so "config/tcp_de.htm" becomes "config/tcp.html". The text after '?'
    // is copied to query, and names match regardless of case. A path holding a particular segment
    // maps to PAGE_INDEX with an empty name, and an unknown name gives PAGE_NONE but keeps its
    // language.
    const struct {
        const char* request;
        int page;
        const char* language;
        int flag;
        const char* query;
        const char* name;
    } cases[] = {
        {"GET / HTTP/1.1", PAGE_INDEX, "en", 0, "", ""},
        {"GET /index.html HTTP/1.1", PAGE_INDEX, "en", 0, "", "index.html"},
        {"GET /index_de.html HTTP/1.1", PAGE_INDEX, "de", 1, "", "index.html"},
        {"GET /index_en.html?mf=24 HTTP/1.1", PAGE_INDEX, "en", 1, "mf=24", "index.html"},
        {"GET /STATUS/GENERAL.HTML HTTP/1.1", 24, "en", 0, "", "STATUS/GENERAL.HTML"},
        {"GET /config/tcp_de.htm HTTP/1.1", 39, "de", 1, "", "config/tcp.html"},
        {"GET /cgibin/configure_fr?a=1&b=2 HTTP/1.1", 112, "fr", 1, "a=1&b=2", "cgibin/configure"},
        {"GET /config/root_cert_protect.html HTTP/1.1", 28, "en", 0, "",
         "config/root_cert_protect.html"},
        {"GET /x/hp/jetdirect/y HTTP/1.1", PAGE_INDEX, "en", 0, "", ""},
        {"GET /nosuch_jp.html HTTP/1.1", PAGE_NONE, "jp", 1, "", "nosuch.html"},
        {"GET /x_de. HTTP/1.1", PAGE_NONE, "de", 1, "", "x.html"},
        {"GET /info/file?/etc/passwd HTTP/1.1", 139, "en", 0, "/etc/passwd", "info/file"},
        {"POST /printer/lp3 HTTP/1.1", 142, "en", 0, "", "printer/lp3"},
    };
    // One buffer is shared by all cases. The query is written inside it at offset WEB_OUTPUT_SIZE,
    // and it is reset to empty before each parse.
    std::vector<char> buffer(WEB_BUFFER_SIZE);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.request);
        EndedStream b(std::string(t.request) + "\r\n\r\n");
        WebConnection wc;
        http_connection_init(&wc, &b.s);
        // http_page_lookup runs as the request-line callback, so target, language, query and
        // requested_name are set during parsing.
        wc.on_request_line = http_page_lookup;
        wc.buffer = buffer.data();
        wc.query = wc.buffer + WEB_OUTPUT_SIZE;
        wc.query[0] = '\0';
        wc.target = PAGE_NONE;
        http_request_parse(&wc, nullptr);
        EXPECT_EQ(wc.target, t.page);
        EXPECT_STREQ(wc.language, t.language);
        EXPECT_EQ(wc.language_flag, t.flag);
        EXPECT_STREQ(wc.query, t.query);
        EXPECT_STREQ(wc.requested_name, t.name);
    }
}

TEST_F(Http, PageTableRowsAndLevels) {
    int named = 0;
    // Every row's index equals its position, and every named row is found again by its own name,
    // which catches duplicate names.
    for (int i = 0; i < PAGE_COUNT; ++i) {
        EXPECT_EQ(g_page_rows[i].index, i);
        if (g_page_rows[i].name) {
            ++named;
            EXPECT_EQ(page_lookup_name(g_page_rows[i].name), i) << g_page_rows[i].name;
        }
    }
    // The count of named rows; adding or removing a page changes it.
    EXPECT_EQ(named, 144);
    EXPECT_EQ(page_level(page_lookup_name("cgibin/clrhistory")), PAGE_LEVEL_STATUS);
    EXPECT_EQ(page_level(page_lookup_name("cgibin/pop3now")), PAGE_LEVEL_OPEN);
    EXPECT_EQ(page_level(page_lookup_name("info/file")), PAGE_LEVEL_ADMIN);
    // The lower-case spelling of the page looked up as "STATUS/GENERAL.HTML" above resolves as
    // well, at status level.
    EXPECT_EQ(page_level(page_lookup_name("status/general.html")), PAGE_LEVEL_STATUS);
    EXPECT_EQ(page_lookup_name("status/nothing.html"), PAGE_NONE);
}

// --- Languages per request task ----------------------------------------------------------

class TaskLanguages : public kernel_fixture::KernelFixture {};

TEST_F(TaskLanguages, EachTaskKeepsItsOwnLanguageWhileOthersWait) {
    ui_lang_init_with("en");
    static std::string log;
    log.clear();
    // Each task selects its own language and logs the code and a text. It then waits while the
    // other task runs, logs again and drops its selection before exiting.
    auto body = [](intptr_t code, intptr_t) {
        ui_task_lang_select(reinterpret_cast<const char*>(code));
        log += std::string(ui_lang_code()) + ":" + ui_text(TXT_NOT_FOUND, 0, 0) + " ";
        task_wait(0, 5);  // the other request runs meanwhile
        log += std::string(ui_lang_code()) + ":" + ui_text(TXT_NOT_FOUND, 0, 0) + " ";
        ui_task_lang_select(nullptr);
        task_exit();
    };
    task_create(body, 0, reinterpret_cast<intptr_t>("de"), 0, "A");
    task_create(body, 0, reinterpret_cast<intptr_t>("fr"), 0, "B");
    // 20 ticks give both tasks time to pass their waits of 5.
    run_ticks(20);
    // The expected texts are the table entries at language indices 1 and 2. The log shows A and B
    // alternating, each still seeing its own language after the other ran.
    std::string de = std::string("de:") + ui_text_entry(TXT_NOT_FOUND, 1, 0) + " ";
    std::string fr = std::string("fr:") + ui_text_entry(TXT_NOT_FOUND, 2, 0) + " ";
    EXPECT_EQ(log, de + fr + de + fr);
    EXPECT_STREQ(ui_lang_code(), "en");  // the device's language never changed
}

// --- File checks of the information and certificate pages --------------------------------

TEST(WebFiles, AccessAndSymlinkChecks) {
    char tmpl[] = "/tmp/printsrv-webfiles-XXXXXX";
    // mkdtemp creates a new, uniquely named directory, so runs do not share files.
    std::string d = mkdtemp(tmpl);
    std::string open_file = d + "/open", closed = d + "/closed", fifo = d + "/fifo",
                link = d + "/link", other = d + "/other";
    for (const std::string* f : {&open_file, &closed, &other}) close(creat(f->c_str(), 0644));
    // chmod sets exactly 0640 on "closed", unlike creat, whose mode the process umask can narrow.
    chmod(closed.c_str(), 0640);
    mkfifo(fifo.c_str(), 0644);
    ASSERT_EQ(symlink(open_file.c_str(), link.c_str()), 0);
    // Only the regular file created with 0644 is allowed. The 0640 file, the FIFO, a device node
    // and a missing path are denied.
    EXPECT_EQ(file_access_denied(open_file.c_str(), nullptr), 0);
    EXPECT_EQ(file_access_denied(closed.c_str(), nullptr), 1);
    EXPECT_EQ(file_access_denied(fifo.c_str(), nullptr), 1);
    EXPECT_EQ(file_access_denied("/dev/null", nullptr), 1);
    EXPECT_EQ(file_access_denied((d + "/none").c_str(), nullptr), 1);
    // Only a symbolic link that points at the given path gives 1. A link to another file, a
    // regular file and a missing path give 0.
    EXPECT_EQ(is_symlink_to(link.c_str(), open_file.c_str()), 1);
    EXPECT_EQ(is_symlink_to(link.c_str(), other.c_str()), 0);
    EXPECT_EQ(is_symlink_to(open_file.c_str(), open_file.c_str()), 0);  // not a link
    EXPECT_EQ(is_symlink_to((d + "/none").c_str(), open_file.c_str()), 0);
    // Removes the directory and everything the test made in it.
    std::filesystem::remove_all(d);
}
