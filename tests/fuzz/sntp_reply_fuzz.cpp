// Bytes given to the SNTP client as the reply to a known request: only a
// server's answer to that request may set the board's clock, within what the
// board's 32-bit clock holds, and the local time text then follows from it.
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/timer.h"
#include "net/sntp.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

Tick g_tick = 1000;
Tick fuzz_ticks() {
    return g_tick;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100) return 0;
    static bool ready = [] {
        fuzz_board_root();
        freopen("/dev/null", "w", stdout);  // the refusal's log line
        mkdir((fuzz_board_root() + "/sim").c_str(), 0755);
        ticks_set_source(fuzz_ticks);
        return true;
    }();
    (void)ready;
    static const uint8_t SENT[8] = {0xE9, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    sntp_init(&g_sntp);
    memcpy(g_sntp.packet + 40, SENT, sizeof SENT);
    std::vector<uint8_t> reply(data, data + size);
    ++g_tick;
    int accepted = sntp_accept_reply(&g_sntp, reply.data(), static_cast<int>(size));
    if (!accepted) {
        FUZZ_CHECK(g_sntp.ref_tick == 0);
        return 0;
    }
    FUZZ_CHECK(size >= SNTP_PACKET_SIZE);
    FUZZ_CHECK((data[0] & 7) == 4 && (data[0] >> 6) != 3 && data[1] >= 1 && data[1] <= 15);
    FUZZ_CHECK(memcmp(data + 24, SENT, sizeof SENT) == 0);
    FUZZ_CHECK(g_sntp.ref_tick == g_tick && g_sntp.ref_seconds >= sntp_earliest_time());
    FUZZ_CHECK(sizeof(time_t) >= 8 || g_sntp.ref_seconds <= INT32_MAX);
    remove((fuzz_board_root() + "/sim/clock.log").c_str());  // one line per set
    char text[64];
    int n = format_tick_time(text, sizeof text, g_tick + 12345, "%FT%T%z %Z");
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) == strlen(text));
    return 0;
}
