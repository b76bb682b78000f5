// The line lexer as the LPD and FTP servers use it (both line modes), and
// the web's text functions on peer-supplied texts: base64_decode,
// url_split and parse_u64.
#include <cstring>
#include <string>

#include "core/html_text.h"
#include "core/http_lexer.h"
#include "core/stream.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 64 KiB are skipped; each mode's loop below runs up to size + 2 rounds, and
    // every round calls several readers.
    if (size > 65536) return 0;
    // Each line mode gets its own freshly filled stream, so both modes see the same bytes from the
    // start.
    for (int mode : {LEX_ANY_EOL, LEX_CRLF}) {
        ConnStream s;
        fuzz_stream_hold(&s, data, size);
        char line[64];
        // The bound ends the loop even if no reader consumes anything; the check at the end of the
        // round usually ends it earlier.
        for (int guard = 0; guard <= static_cast<int>(size) + 1; ++guard) {
            switch (guard % 4) {
                case 0:
                    // Case 0 runs on guards 0, 4, 8, 12 and so on, so guard & 4 alternates between
                    // 0 and 4 and both settings of the last argument are tried.
                    if (stream_read_line(&s, mode, line, sizeof line, guard & 4))
                        FUZZ_CHECK(strlen(line) < sizeof line);
                    break;
                case 1:
                    stream_read_word(&s, mode, line, sizeof line, 0);
                    FUZZ_CHECK(strlen(line) < sizeof line);
                    stream_read_token(&s, mode, line, sizeof line, 1);
                    FUZZ_CHECK(strlen(line) < sizeof line);
                    stream_skip_line(&s, mode, 1);
                    break;
                case 2:
                    stream_read_value(&s, line, sizeof line);
                    FUZZ_CHECK(strlen(line) < sizeof line);
                    stream_read_hex(&s, 0);
                    stream_skip_to_string(&s, "--x");
                    stream_skip_line(&s, mode, 0);
                    break;
                default:
                    stream_read_uri(&s, mode, line, sizeof line, 1);
                    FUZZ_CHECK(strlen(line) < sizeof line);
                    stream_read_decimal(&s);
                    stream_get_char(&s);
                    break;
            }
            // The loop stops once the stream has ended and no buffered bytes are left, since
            // further reads have nothing to consume.
            if (s.end && s.buffer.length <= 0) break;
        }
        // This frees the buffer that fuzz_stream_hold allocated for this pass.
        buf_release(&s.buffer);
    }

    // The text functions below see the input only up to its first NUL, because they are given
    // text.c_str().
    std::string text(reinterpret_cast<const char*>(data), size);
    char decoded[132];
    int n = base64_decode(text.c_str(), decoded, sizeof decoded);
    // The result may be -1, and any other count stays below the 132-byte buffer, at most 131.
    FUZZ_CHECK(n >= -1 && n < static_cast<int>(sizeof decoded));
    UrlParts u;
    url_split(&u, text.c_str());
    FUZZ_CHECK(u.length < 256 && strlen(u.host) < 256);
    if (u.path) FUZZ_CHECK(u.path >= u.work && u.path < u.work + sizeof u.work);
    uint64_t v = parse_u64(text.c_str());
    // Any result other than UINT64_MAX requires the text up to its first NUL to be all digits; for
    // "12a" the result must be UINT64_MAX.
    if (v != UINT64_MAX)
        for (char ch : std::string(text.c_str())) FUZZ_CHECK(ch >= '0' && ch <= '9');
    return 0;
}
