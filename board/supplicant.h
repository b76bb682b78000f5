// The supplicant behind the WLAN control sockets: the board runs it in a
// thread of the program's own, and the network code talks to it only through
// its control sockets "/var/wifi/<interface>" and the credential hand-off.
//
// On the board the supplicant library runs there; the host board has no
// WLAN radio and runs a simulated supplicant for the WLAN driver (board/sim),
// scripted by the tests.  A received WPS credential is handed upward through
// the registered hook as a record of the program's own, field by field with
// lengths, before the "<3>WPS-CRED-RECEIVED" event is sent.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board/board.h"

constexpr int SUPPLICANT_DRIVER_WIRED = 0;  // 802.1X on the Ethernet port
constexpr int SUPPLICANT_DRIVER_WLAN = 1;   // the WLAN adapter

// One WPS credential as the registrar sent it.  The SSID may hold any byte
// (a NUL too); the key is not NUL-terminated: both carry their lengths.
struct WpsCredential {
    uint8_t ssid[32];
    uint8_t ssid_len;  // 0..32
    uint16_t auth_type;
    uint16_t encr_type;
    uint8_t key_idx;
    uint8_t key[64];
    uint8_t key_len;  // 0..64
    uint8_t mac[6];
};

// Runs the supplicant for the driver on the interface until it is told to
// terminate ("TERMINATE" on the control socket) or a byte arrives on stop_fd.
// Called in the supplicant's own thread, whose signals are blocked: it
// installs no signal handler and touches no descriptor but its own.  The
// result of its loop, or -1 when it could not start.
int board_supplicant_run(int driver, const char* ifname, int stop_fd);

// The hook that takes each received WPS credential (called in the
// supplicant's thread).  The record is only valid during the call.
using WpsCredentialHook = void (*)(const WpsCredential* cred);
inline WpsCredentialHook g_wps_cred_hook = nullptr;
inline void board_supplicant_set_cred_hook(WpsCredentialHook hook) {
    g_wps_cred_hook = hook;
}
// Hands a credential to the registered hook; nothing without one.
inline void wpas_wps_save_cred(const WpsCredential* cred) {
    if (g_wps_cred_hook) g_wps_cred_hook(cred);
}

#if PRINTSRV_SUPPLICANT
// The supplicant library's thread form (board/wpa/thread_main.c): runs the
// driver ("wired", "nl80211") on the interface with its control sockets in
// ctrl_dir and its debug output in debug_file, until TERMINATE or a byte on
// stop_fd.  0 after its loop ran, -1 when it could not start.
extern "C" int wpa_supplicant_thread_main(const char* driver, const char* ifname,
                                          const char* ctrl_dir, const char* debug_file,
                                          int stop_fd);

// Runs the library on the interface, its control directory "/var/wifi" and
// its debug file "/dev/klogdrv" through the board's path mapping.
inline int board_supplicant_library_run(const char* driver, const char* ifname, int stop_fd) {
    std::string ctrl = board_path("/var/wifi");
    mkdir(ctrl.c_str(), 0755);
    std::string debug = board_path("/dev/klogdrv");
    printf("supplicant: %s driver on %s\n", driver, ifname);
    return wpa_supplicant_thread_main(driver, ifname, ctrl.c_str(), debug.c_str(), stop_fd);
}
#endif
