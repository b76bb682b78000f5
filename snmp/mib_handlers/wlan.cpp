// The WLAN rows: the keys, the signal level and the current network from
// the supplicant's status, the adapter's maker and the state code.
#include <cstdio>
#include <cstring>

#include "core/task.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// The supplicant's STATUS reply that the WLAN rows read, kept for 30 s so
// that a walk asks once.
constexpr Tick WLAN_STATUS_TICKS = 3000;

struct WlanStatusCache {
    char text[1024] = {};
    int length = 0;
    Tick read_at = 0;
    bool known = false;
};

WlanStatusCache g_wlan_status;

const WlanStatusCache& wlan_status_cached() {
    WlanStatusCache& c = g_wlan_status;
    if (task_self() >= 0 && (!c.known || ticks_now() - c.read_at > WLAN_STATUS_TICKS)) {
        BufDesc reply;
        wlan_status_query(&reply);
        int n = reply.data ? reply.length : 0;
        if (n > static_cast<int>(sizeof c.text) - 1) n = static_cast<int>(sizeof c.text) - 1;
        if (n > 0) memcpy(c.text, reply.data, static_cast<size_t>(n));
        c.text[n] = 0;
        c.length = n;
        c.read_at = ticks_now();
        c.known = true;
        buf_release(&reply);
    }
    return c;
}

// The WLAN state code of wvlan_status, from what the supplicant's events
// last lit: 3 an ad-hoc network, 4 associated (or WPS running), 6 a group
// of its own (with or without stations), 1 otherwise.
int wlan_state_code() {
    switch (g_wlan.led_type) {
        case WLAN_LED_ADHOC:
            return 3;
        case WLAN_LED_CONNECTED:
        case WLAN_LED_WPS:
            return 4;
        case WLAN_LED_GROUP_OWNER:
        case WLAN_LED_STATION_JOINED:
            return 6;
        default:
            return 1;
    }
}

}  // namespace

// WLAN rows: the keys as "*****" when set, the signal level and current
// network name from the supplicant's status, the adapter's maker, the state
// code.
int h_wlan(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    static const char* const secrets[] = {"wifi_wepkey1", "wifi_wepkey2", "wifi_wepkey3",
                                          "wifi_wepkey4", "wifi_psk",     "eap_auth_pwd"};
    for (const char* s : secrets)
        if (named(row, s)) {
            if (is_set)
                return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
            return put_text(buffer, length, is_set_text(stored_text(row)) ? MIB_SECRET_TEXT : "");
        }
    if (is_set) return SNMP_READ_ONLY;
    char text[64];
    if (named(row, "wvlan_status")) {
        snprintf(text, sizeof text, "%d", wlan_state_code());
        return put_text(buffer, length, text);
    }
    if (wlan_state() == WLAN_NONE) return put_text(buffer, length, "");
    if (named(row, "wvlan_manufacturer")) {
        int n = wlan_hw_ids_text(text, sizeof text);
        return put_text(buffer, length, text, static_cast<size_t>(n));
    }
    if (named(row, "wvlan_level")) {
        int level = 0, snr = 0, noise = 0;
        wvlan_get_level(wlan_status_cached().text, &level, &snr, &noise);
        snprintf(text, sizeof text, "%d", level);
        return put_text(buffer, length, text);
    }
    if (named(row, "wvlan_current_name")) {
        const WlanStatusCache& status = wlan_status_cached();
        const char* ssid = nullptr;
        int n = wlan_status_ssid(status.text, status.length, &ssid);
        size_t got = wlan_ssid_decode(ssid, static_cast<size_t>(n), text, sizeof text);
        return put_text(buffer, length, text, got);
    }
    return put_text(buffer, length, "");
}

}  // namespace mib_handlers
