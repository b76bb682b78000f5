// The ThinPrint server's readers of client bytes: the command header, the
// job-info record, and a sequence of block headers and zlib blocks inflated
// into a block buffer as the block loop does; the input also goes through
// utf8_to_utf16 and back.
#include <cstring>
#include <string>
#include <vector>

#include "board/wire.h"
#include "services/thinprint.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * 65536) return 0;
    if (size >= TP_HEADER_SIZE) {
        int lp = tp_header_printer(data);
        FUZZ_CHECK(lp >= -1 && lp < 8);
        tp_header_command(data);
    }

    // The input as a job-info record.
    TpJobInfo info;
    int record = size < 65536 ? static_cast<int>(size) : 65535;
    if (tp_job_info_parse(data, record, &info)) {
        for (const char* t : {info.user, info.document, info.host}) {
            auto* p = reinterpret_cast<const uint8_t*>(t);
            FUZZ_CHECK(p >= data && p < data + record);
            FUZZ_CHECK(memchr(p, 0, static_cast<size_t>(data + record - p)) != nullptr);
        }
    }

    // The input as blocks: a header, then its data, as long as they last.
    static std::vector<uint8_t> out(TP_BLOCK_SIZE);
    size_t at = 0;
    while (size - at >= TP_BLOCK_HEADER_SIZE) {
        uint32_t n = tp_block_length(data + at);
        at += TP_BLOCK_HEADER_SIZE;
        if (n > static_cast<uint32_t>(TP_BLOCK_SIZE) || n > size - at) break;
        int got = tp_inflate(data + at, static_cast<int>(n), out.data(), TP_BLOCK_SIZE);
        FUZZ_CHECK(got >= -1 && got <= TP_BLOCK_SIZE);
        at += n;
        if (got <= 0) break;
    }

    // Texts: UTF-8 in, 16-bit characters, and back in a small buffer.
    std::string text(reinterpret_cast<const char*>(data), size < 400 ? size : 400);
    uint8_t wide[2 * 65];
    int w = utf8_to_utf16(text.c_str(), wide, 64);
    FUZZ_CHECK(w >= 2 && w <= static_cast<int>(sizeof wide) && w % 2 == 0);
    uint16_t chars[65];
    for (int i = 0; i < w / 2; ++i) chars[i] = get_le16(wide + 2 * i);
    FUZZ_CHECK(chars[w / 2 - 1] == 0);
    for (int room : {1, 4, 17, 300}) {
        char back[300];
        int n = utf16_to_utf8_short(chars, back, room);
        FUZZ_CHECK(n >= 0 && n < room && back[n] == '\0');
    }
    return 0;
}
