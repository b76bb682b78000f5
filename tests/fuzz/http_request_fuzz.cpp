// One connection's request as a peer sends it, over a socket pair: the
// request parser with its header handling, then one of the body readers
// (plain, chunked, multipart), chosen by the first byte.
#include <sys/stat.h>

#include <cstring>

#include "core/connection.h"
#include "core/http_message.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"

namespace {

int g_lines = 0;

// Installed as the request-line callback: it checks that the path is shorter than 127 characters,
// counts the call and returns 1.
int count_line(HttpConnection*, int, const char* path) {
    FUZZ_CHECK(strlen(path) < 127);
    ++g_lines;
    return 1;
}

}  // namespace

// This runs once per process: it creates the spool directory under the board root and loads the
// default parameters and HTTP tables that the parser relies on.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mkdir((fuzz_board_root() + "/var/tmp").c_str(), 0755);  // the response spool
    params_defaults_load();
    http_tables_init();
    return 0;
}

// The peer sends every byte after the first; the first byte only chooses the body reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    Connection* conn = fuzz_peer_conn(data + 1, size - 1);
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    HttpConnection c;
    http_connection_init(&c, &s);
    c.on_request_line = count_line;
    // After the parse, each header text must end within its array and each count must stay in
    // range, whatever headers came.
    http_request_parse(&c, nullptr);
    FUZZ_CHECK(strnlen(c.boundary, sizeof c.boundary) < sizeof c.boundary);
    FUZZ_CHECK(strnlen(c.referer, sizeof c.referer) < sizeof c.referer);
    FUZZ_CHECK(strnlen(c.origin, sizeof c.origin) < sizeof c.origin);
    FUZZ_CHECK(strnlen(c.host, sizeof c.host) < sizeof c.host);
    FUZZ_CHECK(strlen(c.job_name) < 64 && strlen(c.user) < 64 && strlen(c.machine) < 64);
    FUZZ_CHECK(c.content_length >= -1 && c.pages >= 0);

    // This replaces the parser's body choice; for example, data[0] = 5 gives 5 % 3 = 2, which
    // selects the multipart reader.
    switch (data[0] % 3) {
        case 0:
            c.transfer_encoding = TOK_NONE;
            c.content_type = TOK_NONE;
            break;
        case 1:
            c.transfer_encoding = TOK_CHUNKED;
            c.content_type = TOK_NONE;
            break;
        default:
            c.content_type = TOK_MULTIPART;
            // With no boundary from the headers, "--b" and its delimiter are installed, and the
            // copy lengths 4 and 6 include the terminating NUL.
            if (!c.boundary[0]) {
                memcpy(c.boundary, "--b", 4);
                memcpy(c.delimiter, "\r\n--b", 6);
            }
            break;
    }
    char piece[97];
    int64_t total = 0;
    // Reading stops at the first result that is zero or negative.
    for (int n; (n = http_body_read(&c, piece, sizeof piece)) > 0;) {
        FUZZ_CHECK(n <= static_cast<int>(sizeof piece));
        total += n;
    }
    // The reader's own byte counter must agree with the sum of the pieces it returned.
    FUZZ_CHECK(total == c.body_bytes_read);
    // A plain body with a known length never yields more than that length.
    if (data[0] % 3 == 0 && c.content_length >= 0) FUZZ_CHECK(total <= c.content_length);
    FUZZ_CHECK(total <= static_cast<int64_t>(size));
    // Whatever is left of the body is consumed before the stream is torn down.
    http_body_left(&c);
    stream_destroy(&s);
    return 0;
}
