// A multipart upload as a peer sends it, over a socket pair: the request
// head, the body bounded by its length, the part reader walking every part,
// and a part named "parameters" through the parameter file's line reader.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/connection.h"
#include "core/http_message.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"
#include "web/action_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdir's result is ignored, so a var/tmp directory left by an earlier run does no harm.
    mkdir((fuzz_board_root() + "/var/tmp").c_str(), 0755);
    params_defaults_load();
    http_tables_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // The input is the whole request as the peer sends it: head, then body.
    Connection* conn = fuzz_peer_conn(data, size);
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    HttpConnection c;
    http_connection_init(&c, &s);
    http_request_parse(&c, nullptr);
    if (http_multipart_ok(&c)) {
        // From here on the body is read only as far as its length allows.
        http_body_bound(&c);
        FUZZ_CHECK(strlen(c.boundary) <= 2 + MULTIPART_BOUNDARY_MAX);
        HttpPart part;
        int parts = 0;
        while (http_part_next(&c, &part)) {
            FUZZ_CHECK(strlen(part.name) < sizeof part.name);
            FUZZ_CHECK(strlen(part.filename) < sizeof part.filename);
            std::string content;
            // The 61-byte piece makes any part longer than 61 bytes arrive over several reads.
            char piece[61];
            for (int n; (n = http_body_read(&c, piece, sizeof piece)) > 0;)
                content.append(piece, n);
            FUZZ_CHECK(content.size() <= size);
            // With a known length, the stream never skips past the head plus that many body bytes.
            if (c.content_length >= 0) FUZZ_CHECK(s.skipped <= c.header_bytes + c.content_length);
            if (strcmp(part.name, "parameters") == 0) {
                std::vector<std::pair<std::string, std::string>> pairs;
                int errors = param_file_parse(content.data(), content.size(), &pairs);
                FUZZ_CHECK(errors >= 0);
                for (const auto& [key, value] : pairs) {
                    // Each pair from the line reader has a non-empty, bounded key that is not a
                    // comment line, and a value that stays on one line.
                    FUZZ_CHECK(!key.empty() && key.size() <= PARAM_FILE_KEY_MAX && key[0] != '#');
                    FUZZ_CHECK(value.size() <= PARAM_FILE_VALUE_MAX);
                    FUZZ_CHECK(value.find('\n') == std::string::npos);
                }
            }
            ++parts;
            // A part that was not read whole ends the walk.
            if (!http_part_whole(&c)) break;
        }
        FUZZ_CHECK(parts <= static_cast<int>(size));
        // Once the walk has ended, asking for another part still yields none.
        FUZZ_CHECK(http_part_next(&c, &part) == 0);
    }
    stream_destroy(&s);
    return 0;
}
