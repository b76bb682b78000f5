// The WLAN station list (the site survey) and the statistics block: the
// access points and stations that the supplicant reports as added and
// removed, each read with "BSS <bssid>", and the texts made of them and of
// the "STATUS" reply for the status pages, the link line and the MIB.
//
// Texts from the air (SSIDs, flags, element bytes) reach pages only escaped;
// the one SSID decoder turns the supplicant's escapes back into bytes.  The
// list is read and changed only under the WLAN lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct HtmlOut;

// The longest SSID: 32 bytes.
constexpr size_t WLAN_SSID_MAX = 32;

struct WifiStation {
    WifiStation* next = nullptr;
    int id = 0;
    char* bssid = nullptr;
    int freq = 0;
    int channel = 0;
    int capabilities = 0;
    int noise = 0;
    int level = 0;
    int snr = 0;
    char* flags = nullptr;
    char* ssid = nullptr;    // decoded, at most 32 bytes: control and non-UTF-8 bytes are "."
    uint8_t ssid_exact = 0;  // the SSID is the station's own bytes (nothing became ".")
    int ie_len = 0;
    uint8_t* ie = nullptr;  // ie_len bytes and two zero bytes
};

extern WifiStation* g_wifi_stations;
extern int g_wifi_station_count;

// The channel of a frequency in MHz, 0 when it is none of the known ones.
int wlan_channel(int freq);
// Fills a station from a "BSS" reply (key=value lines).
void wlan_bss_parse(WifiStation* st, const char* reply, size_t length);
void wlan_station_free(WifiStation* st);
// Empties the list (under the lock).
void wlan_stations_clear();

// Task only.  Queries "BSS <bssid>" and appends the station; always 1.
int addWifiStation(const char* bssid, int length);
// 1 when a station with exactly that BSSID text was removed.
int rmWifiStation(const char* bssid, int length);
// Event handlers for "<3>CTRL-EVENT-BSS-ADDED" and "...-REMOVED": the text
// after the prefix is "<id> <bssid>", at least 20 characters.
void wlan_on_bss_added(int index, int remaining, const char* text);
void wlan_on_bss_removed(int index, int remaining, const char* text);

// The SSID decoder: the supplicant's escapes (\" \\ \e \n \r \t \xNN) back
// into bytes; control bytes and bytes that are not UTF-8 become ".", valid
// UTF-8 stays.  At most size - 1 bytes and a NUL; the length written.
size_t wlan_ssid_decode(const char* text, size_t length, char* out, size_t size);
// The same; *exact (may be null) is 1 when every byte was kept as it came.
size_t wlan_ssid_decode_exact(const char* text, size_t length, char* out, size_t size, int* exact);
// Raw supplicant text (flags, STATUS values) with control bytes and bytes
// that are not UTF-8 as "."; at most size - 1 bytes and a NUL.  The length.
size_t wlan_text_clean(const char* text, size_t length, char* out, size_t size);

// The value of the first line of reply that begins with key: its length,
// *value pointing into reply (0 and "" when no line matches).
int wlan_reply_value(const char* key, const char* reply, int length, const char** value);
// The named values of a STATUS reply, each through wlan_reply_value: the
// network's SSID, the Wi-Fi Direct device address, the WPS UUID and the
// supplicant's state.
using WlanStatusField = int (*)(const char* reply, int length, const char** value);
int wlan_status_ssid(const char* reply, int length, const char** value);
int wlan_status_p2p_address(const char* reply, int length, const char** value);
int wlan_status_uuid(const char* reply, int length, const char** value);
int wlan_status_state(const char* reply, int length, const char** value);
// The station of the reply's "bssid=": its level, SNR and noise (all 0 when
// none matches).
void wvlan_get_level(const char* status, int* level, int* snr, int* noise);
// "<vendor> / <product>" of the WLAN adapter's USB ids.
int wlan_hw_ids_text(char* buf, size_t size);

// Names of information elements, ciphers and key managements.
const char* wlan_ie_name(int id);
const char* wlan_cipher_name(int type);
const char* wlan_akm_name(int type);
// The RSN element (with its id and length bytes) as text; only fields that
// the element holds are read.
void wlan_rsn_ie_text(HtmlOut* out, const uint8_t* element, int length);
// The elements of a station: each "IE:[id|len] bytes" with the names, as
// far as whole elements go.
void wlan_ie_text(HtmlOut* out, const uint8_t* ie, int length);

// Task only: the "Wireless Network Statistic" block.  It refreshes the scan
// (waiting at most WLAN_SCAN_WAIT_TICKS for results), and writes the block
// for type 2 (HTML) only; the list is cut after a whole station with a line
// that says how many were left out.
void wvlan_html_stats(HtmlOut* out, int type);
// The status block form: 0 without a WLAN adapter, else the length written.
int wlan_stats_section(char* buf, size_t size, int type);
// The WLAN part of the link status line; the length written.
int wlan_link_status(char* buf, size_t size, int html);
// The signal level in dBm as a percentage step (0, 20, 40, 60, 80, 100).
int wlan_signal_percent(int dbm);
