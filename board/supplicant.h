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
#include <cstring>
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

// A received credential as the library holds it, made into the program's
// record: each field bounded by its own size, whatever length the library
// gives, then handed to the hook.
inline void wps_cred_from_fields(const uint8_t* ssid, size_t ssid_len, uint16_t auth_type,
                                 uint16_t encr_type, uint8_t key_idx, const uint8_t* key,
                                 size_t key_len, const uint8_t* mac) {
    WpsCredential c = {};
    c.ssid_len = static_cast<uint8_t>(ssid_len < sizeof c.ssid ? ssid_len : sizeof c.ssid);
    if (ssid) memcpy(c.ssid, ssid, c.ssid_len);
    c.auth_type = auth_type;
    c.encr_type = encr_type;
    c.key_idx = key_idx;
    c.key_len = static_cast<uint8_t>(key_len < sizeof c.key ? key_len : sizeof c.key);
    if (key) memcpy(c.key, key, c.key_len);
    if (mac) memcpy(c.mac, mac, sizeof c.mac);
    wpas_wps_save_cred(&c);
}

// The group owner's SSID (device name, postfix; its length) and passphrase
// (8 characters and a NUL into out; 0 when given), which the network code
// registers: the library asks them when it starts a group.
using P2pSsidHook = int (*)(uint8_t* ssid, const char* device_name, const char* postfix);
using P2pPassphraseHook = int (*)(char* out);
inline P2pSsidHook g_p2p_ssid_hook = nullptr;
inline P2pPassphraseHook g_p2p_passphrase_hook = nullptr;
inline void board_supplicant_set_p2p_hooks(P2pSsidHook ssid, P2pPassphraseHook passphrase) {
    g_p2p_ssid_hook = ssid;
    g_p2p_passphrase_hook = passphrase;
}
inline int p2p_ssid_from_hook(uint8_t* ssid, const char* device_name, const char* postfix) {
    return g_p2p_ssid_hook ? g_p2p_ssid_hook(ssid, device_name, postfix) : -1;
}
inline int p2p_passphrase_from_hook(char* out, size_t size) {
    char pass[9] = {};
    if (!g_p2p_passphrase_hook || size < sizeof pass || g_p2p_passphrase_hook(pass) != 0) return -1;
    memcpy(out, pass, sizeof pass);
    out[8] = '\0';
    return 0;
}

#if PRINTSRV_SUPPLICANT
// The supplicant library's thread form (board/wpa/thread_main.c): runs the
// driver ("wired", "nl80211") on the interface with its global control
// socket ctrl_global, its interface's in ctrl_dir and its debug output in
// debug_file, until TERMINATE or a byte on stop_fd.  0 after its loop ran,
// -1 when it could not start.
extern "C" int wpa_supplicant_thread_main(const char* driver, const char* ifname,
                                          const char* ctrl_global, const char* ctrl_dir,
                                          const char* debug_file, int stop_fd);
extern "C" void wpa_supplicant_thread_set_hooks(void (*cred)(const uint8_t*, size_t, uint16_t,
                                                             uint16_t, uint8_t, const uint8_t*,
                                                             size_t, const uint8_t*),
                                                int (*ssid)(uint8_t*, const char*, const char*),
                                                int (*passphrase)(char*, size_t));

// Runs the library on the interface, its control sockets "/var/wpactrl" and
// "/var/wifi" and its debug file "/dev/klogdrv" through the board's path
// mapping, the program's hooks given to it.
inline int board_supplicant_library_run(const char* driver, const char* ifname, int stop_fd) {
    std::string global = board_path("/var/wpactrl");
    std::string ctrl = board_path("/var/wifi");
    mkdir(ctrl.c_str(), 0755);
    std::string debug = board_path("/dev/klogdrv");
    wpa_supplicant_thread_set_hooks(wps_cred_from_fields, p2p_ssid_from_hook,
                                    p2p_passphrase_from_hook);
    printf("supplicant: %s driver on %s\n", driver, ifname);
    return wpa_supplicant_thread_main(driver, ifname, global.c_str(), ctrl.c_str(), debug.c_str(),
                                      stop_fd);
}
#endif
