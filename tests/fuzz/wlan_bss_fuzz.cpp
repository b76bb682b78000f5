// Bytes given as the supplicant's reply to "BSS <bssid>": the parsed station
// goes into the list and the statistics block is written from it.  The block
// stays within its buffer, and nothing from the reply reaches the station
// part of the page unescaped.
#include <cstring>
#include <string>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/raw_frame.h"
#include "core/timer.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    static bool ready = [] {
        fuzz_board_root();
        return true;
    }();
    (void)ready;
    WifiStation* st = new WifiStation;
    wlan_bss_parse(st, reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(st->ie_len >= 0 && (st->ie_len == 0 || st->ie));
    if (st->ie) FUZZ_CHECK(st->ie[st->ie_len] == 0 && st->ie[st->ie_len + 1] == 0);
    g_wifi_stations = st;
    g_wifi_station_count = 1;
    // Scan results are fresh: the block neither scans nor waits.
    g_wlan.last_scan = static_cast<uint64_t>(ticks_now());
    static char buf[8192];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    wvlan_html_stats(&out, 2);
    FUZZ_CHECK(out.len < sizeof buf && strlen(buf) == out.len);
    std::string page(buf, out.len);
    size_t from = page.rfind("<TR><TD><PRE>");
    size_t to = page.rfind("</PRE>");
    FUZZ_CHECK(from != std::string::npos && to != std::string::npos && to >= from + 13);
    FUZZ_CHECK(page.substr(from + 13, to - from - 13).find('<') == std::string::npos);
    wlan_stations_clear();
    FUZZ_CHECK(g_wifi_stations == nullptr && g_wifi_station_count == 0);
    return 0;
}
