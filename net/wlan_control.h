// WLAN control: starts the supplicant in a thread of its own (for the WLAN
// adapter, or for 802.1X on the Ethernet port), configures its one network
// from the parameters, watches its events, runs WPS push-button sessions and
// drives the WLAN LED.  Everything is said to the supplicant as text commands
// on its control sockets "/var/wifi/<interface>".
//
// The WLAN lock is a process mutex shared with the supplicant's thread; tasks
// take it with try-lock and tick waits, never blocking the kernel thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/supplicant.h"
#include "core/buffer.h"
#include "core/timer.h"

struct Connection;

constexpr int WLAN_LED_STARTING = 0;
constexpr int WLAN_LED_OFF = 1;
constexpr int WLAN_LED_ADHOC = 2;
constexpr int WLAN_LED_CONNECTED = 3;
constexpr int WLAN_LED_WPS = 4;
constexpr int WLAN_LED_OVERLAP = 5;
constexpr int WLAN_LED_GROUP_OWNER = 6;
constexpr int WLAN_LED_STATION_JOINED = 7;

// The reply of a control command is awaited this long.
constexpr Tick WLAN_REPLY_TICKS = 400;
// The statistics wait at most this long for pending scan results (the host
// board lets a test shorten the wait through PRINTSRV_WLAN_SCAN_WAIT_TICKS).
constexpr Tick WLAN_SCAN_WAIT_TICKS = 1500;
// The monitor renews its attachment after this long without an event.
constexpr Tick WLAN_REATTACH_TICKS = 6000;
// Shut-down waits at most this long for the supplicant's thread.
constexpr Tick WLAN_JOIN_TICKS = 500;
// The longest command: "SET_NETWORK <id> " and the longest field text that
// the parameters allow (a 255-character extra field, a certificate subject).
constexpr int WLAN_COMMAND_SIZE = 1024;

// No scan requested yet.
constexpr uint64_t WLAN_SCAN_NEVER = ~0ull;

struct WlanControl {
    int led_type = -1;
    uint8_t wps_running = 0;
    uint8_t wps_busy = 0;
    uint8_t bssid[6] = {};
    int connections = 0;
    // The tick of the last scan results; WLAN_SCAN_NEVER before the first
    // request, 0 while a requested scan is pending.
    uint64_t last_scan = WLAN_SCAN_NEVER;
    char ifname[64] = {};  // the supplicant's interface while it runs
    int driver = -1;
    int monitor_task = -1;
};
extern WlanControl g_wlan;

// --- Start and stop (task only unless marked) ----------------------------------
// Starts the supplicant thread for wlan_state 0 (802.1X on the wire; only
// when eap_auth_type asks for 802.1X) or any WLAN state, then task
// "WPS-monitor".  Ends the process when the thread cannot be created.
void wlan_start(const char* ifname, int mode);
// Sends "TERMINATE" to the supplicant on the interface it runs on; the LED
// goes to type 1.  0 when the reply was "OK\n" or no socket could be opened.
int wlan_terminate();
// Tells the supplicant's thread to end (a byte on its stop pipe) and waits
// for it in tick steps, at most WLAN_JOIN_TICKS; 0 when it ended.
int wlan_supplicant_stop();
// 1 while the supplicant's thread runs.
int wlan_supplicant_running();

// --- Control commands (task only) --------------------------------------------------
// Sends "SCAN"; the scan counts as pending only once it was accepted.
void wlan_scan();
uint64_t wlan_scan_results_time();
// The reply of a command on a connection of its own, NUL-terminated in a heap
// buffer of 4096 bytes (empty when the socket cannot be opened).  The caller
// releases it.
void wlan_ctrl_query(const char* command, BufDesc* out);
void wlan_status_query(BufDesc* out);
// The reply's length (at most size - 1 and a NUL), or -1 when the command
// could not be written; events that come in between are not replies.
int wlan_ctrl_request(Connection* c, const char* command, char* buf, int size);
// 0 when the reply is exactly "OK\n", else -1 (and the LED leaves type 0).
int wlan_ctrl_command(Connection* c, const char* command);
// "SET_NETWORK <id> " and the formatted field; a field that does not fit
// the command is not sent (one line names it): -1.
int wlan_set_network(Connection* c, const char* id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Configures the one network (mode: 0 wired, else a WLAN state).
void wlan_configure(int mode, const char* ifname);

// --- Lock and LED --------------------------------------------------------------------
// 1 when taken; busy: 0 when wait is 0 or outside a task, else retries in
// 25-tick waits.  The owner only names the caller.
int wlan_lock(const char* owner, int wait);
void wlan_unlock(const char* owner);
void wlan_led(int type);

// --- Events and WPS ------------------------------------------------------------------
// One event line of the supplicant through the event table.
void wlan_event_dispatch(const char* text, int length);
// Task "WPS-monitor"(mode, interface name).
void wlan_monitor_task(intptr_t mode, intptr_t ifname);
// Task "WPS"(interface name): one push-button session.
void wps_task(intptr_t ifname, intptr_t);

// Checks a received credential before anything is stored.  0 when it can
// be stored; else -1 and why names the refusal.
int wps_credential_check(const WpsCredential* cred, const char** why);
// Stores a checked credential and asks for the restart; -1 (one line, nothing
// stored) when the check refuses it.
int wps_credential_store(const WpsCredential* cred);
// The hook the supplicant's thread hands each credential to.
void wlan_save_credential(const WpsCredential* cred);

// --- The group owner ---------------------------------------------------------------
// The board file that keeps the group owner's passphrase.
constexpr const char* WLAN_AP_PASS_FILE = "/etc/wifi_ap_pass";
// The group owner's passphrase: 8 characters made once from getrandom (not
// from the device's address, which every beacon carries) and kept in
// WLAN_AP_PASS_FILE, mode 0600, so that clients that joined by WPS still
// join after a restart.  0 with the text in out (9 bytes), -1 when none
// could be made.  Never logged.
int wlan_ap_passphrase(char* out);
// The group owner's SSID: "DIRECT-", the device name cut to 25 less the
// postfix's length, then the postfix (cut to 25).  The length (32 at most).
int p2p_build_ssid(uint8_t* ssid, const char* device_name, const char* postfix);
