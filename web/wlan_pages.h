// The WLAN and 802.1X pages: status/wavelan.html (the connection and the
// site survey), config/wavlan.html (the WLAN settings, prefilled from a
// network of the survey on request) and config/authenticate.html (802.1X on
// the wired port), with the EAP rows that the last two share and their page
// scripts.
//
// The two configuration pages take keys and passwords: they answer only
// over TLS, and a stored secret shows as "*****".  Texts from the air and
// from the supplicant are decoded and cleaned (control bytes and bytes that
// are not UTF-8 become ".") and escaped.  The station list is copied under
// the WLAN lock, which is released before anything is written, so no page
// holds it while its output waits on the client.
//
// Task only, except the functions under "Anywhere".
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/config_pages.h"  // PAGE_CONFIG_AUTHENTICATE
#include "web/web_server.h"

struct WifiStation;

constexpr int PAGE_CONFIG_WAVELAN = 37;
// The survey lists at most this many stations.
constexpr int SURVEY_ROWS_MAX = 100;
// Page 26 reloads itself at most this long after its scan request.
constexpr uint64_t SURVEY_REFRESH_TICKS = 1500;
// Scan results older than this are renewed.
constexpr uint64_t SURVEY_FRESH_TICKS = 1500;

// What is copied of a station under the WLAN lock.
struct SurveyRow {
    char ssid[33];   // decoded, empty when none
    int ssid_exact;  // the SSID is the station's own bytes
    char flags[128];
    int level, snr, noise, channel, freq;
};

// What page 26 does about the scan.
struct SurveyStep {
    int request;  // ask the supplicant for a scan now
    int refresh;  // reload the page in a second
    int results;  // show the station list
};

// --- Anywhere ------------------------------------------------------------------------------
// The survey number of a "preset=" in the query: 1..count, else 0.
int wavelan_preset(const char* query, int count);
// Page 26's step for the last scan time (WLAN_SCAN_NEVER, 0 while pending,
// else the tick of the results) at tick now; *requested is the tick of the
// page's last scan request (0: none) and is updated when it asks for one.
SurveyStep wavelan_scan_step(uint64_t last, uint64_t now, uint64_t* requested);
// The "Enter keys as" mode that fits a stored WEP key: 2 or 4 for "0x" and
// 10 or 26 hex digits, 1 or 3 for 5 or 13 characters, 0 for any other.
int wep_key_mode_of(const char* key);
// Copies a station into a row.
void survey_row_copy(SurveyRow* row, const WifiStation* st);
// One survey row numbered `number`: a button for networks one can join,
// the escaped SSID (UI text 105 when none) and flags.
void survey_row_write(HtmlOut* out, const SurveyRow* row, int number);

// --- Task only -----------------------------------------------------------------------------
void get_status_wavelan(WebConnection* wc);       // page 26
void get_config_wavelan(WebConnection* wc);       // page 37
void get_config_authenticate(WebConnection* wc);  // page 83
// The EAP rows; preset: the page is prefilled from the survey.
void eap_fields(WebConnection* wc, int preset);
