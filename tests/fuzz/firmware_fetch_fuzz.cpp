// The firmware fetch's reply parsing: an HTTP reply fed to the head scanner
// in chunks whose size the first input byte gives (1..256), and the same
// bytes read as an FTP passive reply.  The body must begin inside the chunk
// that completes the head, and a port is -1 or 0..65535.
#include <cstdint>
#include <cstring>

#include "services/firmware_fetch.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} + 1;
    const uint8_t* p = data + 1;
    const size_t left = size - 1;

    static FetchHead head;
    head.have = 0;
    for (size_t at = 0; at < left; at += piece) {
        size_t n = piece < left - at ? piece : left - at;
        int body_at = -1;
        int r = fetch_head_scan(&head, p + at, static_cast<int>(n), &body_at);
        FUZZ_CHECK(r >= -1 && r <= 1);
        FUZZ_CHECK(head.have < FETCH_HEAD_MAX && head.text[head.have] == '\0');
        if (r == 1) {
            FUZZ_CHECK(body_at >= 0 && static_cast<size_t>(body_at) <= n);
            if (body_at >= 4) FUZZ_CHECK(memcmp(p + at + body_at - 4, "\r\n\r\n", 4) == 0);
        }
        if (r != 0) break;
    }

    int port = ftp_pasv_port(reinterpret_cast<const char*>(p), left);
    FUZZ_CHECK(port >= -1 && port <= 65535);
    return 0;
}
