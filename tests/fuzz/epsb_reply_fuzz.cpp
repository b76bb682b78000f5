// The Epson interface card's operation node replies fed in pieces of the
// sizes the input picks, and the status-text requests on the reply's data:
// nothing is kept beyond the frame and nothing is read beyond the text.
#include <cstring>

#include "ports/epson_port.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = data[0] % 32 + 1;
    data += 1;
    size -= 1;
    EpsbReply r;
    epsb_reply_reset(&r);
    for (size_t at = 0; at < size && r.state != 6;) {
        size_t n = size - at < piece ? size - at : piece;
        int used = epsb_reply_feed(&r, data + at, static_cast<int>(n));
        FUZZ_CHECK(used >= 0 && used <= static_cast<int>(n));
        FUZZ_CHECK(r.state >= 1 && r.state <= 6);
        FUZZ_CHECK(r.received >= 0);
        if (r.state == 5 || r.state == 6) FUZZ_CHECK(r.received <= EPSB_FRAME_MAX);
        if (used == 0 && r.state != 6) break;
        at += static_cast<size_t>(used);
    }
    // The same bytes as a status text (no NUL at the end).
    const char* text = reinterpret_cast<const char*>(data);
    int length = static_cast<int>(size);
    epsb_state_value(text, length);
    epsb_status_word(text, length);
    FUZZ_CHECK(epsb_state_name(text, length) != nullptr);
    uint32_t counter = 0;
    epsb_counter(text, length, &counter);
    char name[32];
    for (int n = 0; n < 5; ++n) {
        if (epsb_input_name(text, length, n, name, sizeof name))
            FUZZ_CHECK(strlen(name) < sizeof name);
        int32_t capacity = epsb_input_capacity(text, length, n);
        FUZZ_CHECK(capacity == -2 || (capacity >= 0 && capacity <= 255000));
    }
    return 0;
}
