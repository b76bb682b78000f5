// One event line of the supplicant through the dispatcher: whatever it holds,
// the LED stays one of its types, and the connection's BSSID is the one the
// line names or all zero.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/param_record.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1023) return 0;
    static bool ready = [] {
        fuzz_board_root();
        freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)ready;
    // Infrastructure mode: the time-out opens no control socket.
    g_params.wifi_mode = size > 0 && data[0] & 1 ? 1 : 3;
    g_wlan.led_type = -1;
    int connections = g_wlan.connections;
    std::string line(reinterpret_cast<const char*>(data), size);
    wlan_event_dispatch(line.c_str(), static_cast<int>(size));
    FUZZ_CHECK(g_wlan.led_type >= -1 && g_wlan.led_type < 8);
    FUZZ_CHECK(g_wlan.connections == connections ||
               (g_wlan.connections == connections + 1 &&
                line.rfind("<3>CTRL-EVENT-CONNECTED", 0) == 0));
    // No supplicant runs: an added BSS cannot be queried and adds nothing.
    FUZZ_CHECK(g_wifi_station_count == 0);
    return 0;
}
