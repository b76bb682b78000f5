// WLAN control: the supplicant's thread, its control commands, the one
// network's configuration, the event monitor, WPS and the WLAN LED.
#include "net/wlan_control.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/process.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/wlan_stations.h"

WlanControl g_wlan;

namespace {

constexpr int MONITOR_STACK = 8192;
constexpr int EVENT_SIZE = 1024;
constexpr int QUERY_SIZE = 4096;
constexpr int WIFI_MODE_INFRA = 1;
constexpr int WIFI_MODE_ADHOC = 3;
constexpr int WIFI_MODE_GROUP_OWNER = 4;
constexpr const char* ROOT_CERT = "/etc/certs/cert_root.pem";
constexpr const char* SERVER_CERT = "/etc/certs/cert_srv.pem";
constexpr const char* SERVER_KEY = "/etc/certs/cert_pkey.pem";
constexpr const char* PAC_FILE = "/var/cert_pac";

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;

// The supplicant's thread: its start argument, its stop pipe.
struct SupplicantStart {
    int driver;
    char ifname[64];
};
SupplicantStart s_start;
pthread_t s_thread;
bool s_thread_running = false;  // created and not yet joined
// Cleared by the thread itself as it ends.
std::atomic<bool> s_thread_alive{false};
int s_stop_pipe[2] = {-1, -1};
char s_monitor_ifname[64];

// The credential handed over by the supplicant's thread, under the lock.
WpsCredential s_cred;
bool s_cred_valid = false;

// The process signals that the main loop owns (and SIGHUP and SIGALRM, which
// the library would take for itself): the supplicant's thread is created with
// them blocked, so that the kernel never hands one of them to it, not even
// before its first instruction.  Faults (SIGSEGV and the like) stay open: they
// belong to the thread that caused them.
constexpr int PROGRAM_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

void* supplicant_main(void* arg) {
    const SupplicantStart* start = static_cast<const SupplicantStart*>(arg);
    printf("************ start wpa supplicant *******************\n");
    int rc = board_supplicant_run(start->driver, start->ifname, s_stop_pipe[0]);
    printf("supplicant: thread ended (%d)\n", rc);
    s_thread_alive = false;
    return nullptr;
}

// --- LED ----------------------------------------------------------------------------------

struct LedRow {
    int32_t pattern;
    int32_t repeat;
    int32_t mode;
};
constexpr LedRow LED_ROWS[8] = {
    {0x33333333, -1, 1},
    {0, 1, 0},
    {0xCC, 255, 1},
    {1, 1, 0},
    {0xAA, 255, 1},
    {0, 1, 0},
    {static_cast<int32_t>(0x80808080u), -1, 1},
    {0x7F7F7F7F, -1, 1},
};

int led_lines() {
    switch (g_product.hw_project) {
        case 297:
        case 298:
        case 302:
        case 314:
            return 8;
        case 304:
            return 4;
        default:
            return 0;
    }
}

// --- Command helpers -------------------------------------------------------------------------

bool reply_ok(const char* reply) {
    return strcmp(reply, "OK\n") == 0;
}

// The first word of a field text, for the line that names a field not sent.
void field_name(const char* text, char* out, size_t size) {
    size_t n = 0;
    while (text[n] && text[n] != ' ' && n + 1 < size) {
        out[n] = text[n];
        ++n;
    }
    out[n] = '\0';
}

bool wlan_has_control(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

bool board_file_exists(const char* path) {
    return access(board_path(path).c_str(), R_OK) == 0;
}

// The common name of the device's own certificate, for the TLS identity.
bool server_cert_subject(char* out, size_t size) {
    FILE* f = fopen(board_path(SERVER_CERT).c_str(), "r");
    if (!f) return false;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert) return false;
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, out,
                                      static_cast<int>(size));
    X509_free(cert);
    return n > 0;
}

// The extra network field: one "name value" without control characters, and
// no field that names a file the supplicant would read or write.
bool addon_allowed(const char* text, char* name, size_t size) {
    field_name(text, name, size);
    if (wlan_has_control(text) || !strchr(text, ' ') || !name[0]) return false;
    static const char* const file_fields[] = {
        "ca_cert",  "ca_path",  "client_cert",  "private_key",  "pac_file", "dh_file",
        "ca_cert2", "ca_path2", "client_cert2", "private_key2", "dh_file2"};
    for (const char* f : file_fields)
        if (strcmp(name, f) == 0) return false;
    return true;
}

// --- Event handlers ----------------------------------------------------------------------------

using EventHandler = void (*)(int index, int remaining, const char* text);

void on_scan_results(int, int, const char*) {
    g_wlan.last_scan = static_cast<uint64_t>(ticks_now());
}

void on_connected(int, int remaining, const char* text) {
    ++g_wlan.connections;
    unsigned b[6] = {};
    const char* lead = " - Connection to ";
    memset(g_wlan.bssid, 0, sizeof g_wlan.bssid);
    if (remaining > 17 && strncmp(text, lead, 17) == 0 &&
        sscanf(text + 17, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4],
               &b[5]) == 6)
        for (int i = 0; i < 6; ++i) g_wlan.bssid[i] = static_cast<uint8_t>(b[i]);
    task_broadcast(EV_NET_CHANGE);
    bool wps = g_wlan.wps_running;
    if (!wps && g_params.wifi_mode == WIFI_MODE_GROUP_OWNER) wlan_led(WLAN_LED_GROUP_OWNER);
    wlan_led(!wps && g_params.wifi_mode == WIFI_MODE_ADHOC ? WLAN_LED_ADHOC : WLAN_LED_CONNECTED);
    g_wlan.wps_running = 0;
}

// After a push-button run that timed out, the group owner comes back: the
// run removed it.
void on_wps_timeout(int, int, const char*) {
    g_wlan.wps_running = 0;
    if (g_params.wifi_mode != WIFI_MODE_GROUP_OWNER) {
        wlan_led(WLAN_LED_OFF);
        return;
    }
    Connection* c = wlan_ctrl_open(s_monitor_ifname);
    int rc = c ? wlan_ctrl_command(c, "P2P_GROUP_ADD") : -1;
    conn_free(c);
    wlan_led(rc == 0 ? WLAN_LED_GROUP_OWNER : WLAN_LED_OFF);
}

void on_disconnected(int, int, const char*) {
    if (!g_wlan.wps_running) wlan_led(WLAN_LED_OFF);
}

void on_credential(int, int, const char*) {
    WpsCredential cred;
    if (!wlan_lock("wps_cred", 1)) return;
    bool valid = s_cred_valid;
    cred = s_cred;
    s_cred_valid = false;
    wlan_unlock("wps_cred");
    if (valid) wps_credential_store(&cred);
}

void on_station_joined(int, int, const char*) {
    wlan_led(WLAN_LED_STATION_JOINED);
}
void on_group_started(int, int, const char*) {
    wlan_led(WLAN_LED_GROUP_OWNER);
}
void on_overlap(int, int, const char*) {
    wlan_led(WLAN_LED_OVERLAP);
}

struct EventRow {
    const char* prefix;
    EventHandler handler;
};
const EventRow EVENTS[] = {
    {"<3>CTRL-EVENT-BSS-REMOVED", wlan_on_bss_removed},
    {"<3>CTRL-EVENT-BSS-ADDED", wlan_on_bss_added},
    {"<3>CTRL-EVENT-SCAN-RESULTS", on_scan_results},
    {"<3>CTRL-EVENT-CONNECTED", on_connected},
    {"<3>WPS-TIMEOUT", on_wps_timeout},
    {"<3>CTRL-EVENT-DISCONNECTED", on_disconnected},
    {"<3>WPS-CRED-RECEIVED", on_credential},
    {"<3>AP-STA-CONNECTED", on_station_joined},
    {"<3>P2P-GROUP-STARTED", on_group_started},
    {"<3>WPS-OVERLAP-DETECTED PBC session overlap", on_overlap},
};

// One request on a connection; event lines that come before the reply go
// to the dispatcher when dispatch is set, else they are dropped.
int request(Connection* c, const char* command, char* buf, int size, bool dispatch,
            Tick timeout = WLAN_REPLY_TICKS) {
    if (!c || size <= 0) return -1;
    buf[0] = '\0';
    int len = static_cast<int>(strlen(command));
    if (conn_write(c, command, len, 1, timeout) != len) return -1;
    Tick until = ticks_now() + timeout;
    for (;;) {
        Tick left = until - ticks_now();
        if (left <= 0) return 0;
        int n = conn_read_into(c, buf, size - 1, left, nullptr);
        if (n < 0) {
            buf[0] = '\0';
            return 0;
        }
        buf[n] = '\0';
        if (n > 0 && buf[0] == '<') {
            if (dispatch) wlan_event_dispatch(buf, n);
            buf[0] = '\0';
            continue;
        }
        return n;
    }
}

// --- The monitor's connection ----------------------------------------------------------------

Connection* monitor_attach(const char* ifname) {
    Connection* c = wlan_ctrl_open(ifname);
    if (!c) return nullptr;
    char reply[32];
    request(c, "ATTACH", reply, sizeof reply, false);
    if (!reply_ok(reply)) {
        conn_free(c);
        return nullptr;
    }
    return c;
}

}  // namespace

// --- Start and stop ----------------------------------------------------------------------------

void wlan_start(const char* ifname, int mode) {
    if (mode == 0 && g_params.eap_auth_type < 3) return;  // no 802.1X on the wire
    if (s_thread_running) return;
    if (mode == 1)
        wlan_led(g_params.wifi_mode == WIFI_MODE_INFRA ? WLAN_LED_STARTING : WLAN_LED_GROUP_OWNER);
    s_start.driver = mode == 0 ? SUPPLICANT_DRIVER_WIRED : SUPPLICANT_DRIVER_WLAN;
    snprintf(s_start.ifname, sizeof s_start.ifname, "%s", ifname);
    snprintf(g_wlan.ifname, sizeof g_wlan.ifname, "%s", ifname);
    snprintf(s_monitor_ifname, sizeof s_monitor_ifname, "%s", ifname);
    g_wlan.driver = s_start.driver;
    board_supplicant_set_cred_hook(wlan_save_credential);
    board_supplicant_set_p2p_hooks(p2p_build_ssid, wlan_ap_passphrase);
    if (s_stop_pipe[0] < 0 && pipe2(s_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("wlan: pipe");
        exit(-1);
    }
    // A stop request left from an earlier run is not this run's.
    for (char drain[16]; read(s_stop_pipe[0], drain, sizeof drain) > 0;) {
    }
    // The new thread inherits the mask in force here.
    sigset_t block, before;
    sigemptyset(&block);
    for (int sig : PROGRAM_SIGNALS) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    s_thread_alive = true;
    int created = pthread_create(&s_thread, nullptr, supplicant_main, &s_start);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created != 0) {
        printf("wlan: the supplicant's thread cannot be created\n");
        exit(-1);
    }
    pthread_setname_np(s_thread, "supplicant");
    s_thread_running = true;
    g_wlan.monitor_task = task_create(wlan_monitor_task, MONITOR_STACK, mode,
                                      reinterpret_cast<intptr_t>(s_monitor_ifname), "WPS-monitor");
}

int wlan_supplicant_running() {
    return s_thread_running ? 1 : 0;
}

int wlan_terminate() {
    if (!s_thread_running) return 0;
    Connection* c = wlan_ctrl_open(g_wlan.ifname);
    int rc = 0;
    if (c) {
        char reply[32];
        // Part of the stop: it waits only what is left of the stop's bound.
        Tick bound = shutdown_wait_bound(WLAN_REPLY_TICKS);
        request(c, "TERMINATE", reply, sizeof reply, false, bound > 0 ? bound : 1);
        rc = reply_ok(reply) ? 0 : 1;
        conn_free(c);
    }
    printf("wlan: TERMINATE sent to the supplicant on %s\n", g_wlan.ifname);
    wlan_led(WLAN_LED_OFF);
    return rc;
}

int wlan_supplicant_stop() {
    if (!s_thread_running) return 0;
    char byte = 1;
    if (write(s_stop_pipe[1], &byte, 1) != 1) perror("wlan: stop pipe");
    const Tick join_ticks = shutdown_wait_bound(WLAN_JOIN_TICKS);
    for (Tick waited = 0; waited <= join_ticks; ++waited) {
        if (pthread_tryjoin_np(s_thread, nullptr) == 0) {
            s_thread_running = false;
            printf("wlan: supplicant ended\n");
            return 0;
        }
        if (task_self() < 0) {
            usleep(10000);
        } else {
            task_wait(0, 1);
        }
    }
    printf("wlan: the supplicant's thread did not end\n");
    return -1;
}

// --- Control commands
// -----------------------------------------------------------------------------

int wlan_ctrl_request(Connection* c, const char* command, char* buf, int size) {
    return request(c, command, buf, size, false);
}

int wlan_ctrl_command(Connection* c, const char* command) {
    char reply[32];
    request(c, command, reply, sizeof reply, false);
    if (reply_ok(reply)) return 0;
    if (g_wlan.led_type == WLAN_LED_STARTING) wlan_led(WLAN_LED_OFF);
    return -1;
}

void wlan_ctrl_query(const char* command, BufDesc* out) {
    *out = BufDesc{};
    if (!buf_alloc(out, QUERY_SIZE)) return;
    char* text = reinterpret_cast<char*>(out->data);
    text[0] = '\0';
    if (!s_thread_running) return;
    Connection* c = wlan_ctrl_open(g_wlan.ifname);
    if (!c) return;
    int n = request(c, command, text, QUERY_SIZE, false);
    conn_free(c);
    out->length = n > 0 ? n : 0;
}

void wlan_status_query(BufDesc* out) {
    wlan_ctrl_query("STATUS", out);
}

void wlan_scan() {
    if (!s_thread_running) return;
    Connection* c = wlan_ctrl_open(g_wlan.ifname);
    if (!c) return;
    char reply[32];
    request(c, "SCAN", reply, sizeof reply, false);
    conn_free(c);
    if (reply_ok(reply)) g_wlan.last_scan = 0;
}

uint64_t wlan_scan_results_time() {
    return g_wlan.last_scan;
}

int wlan_set_network(Connection* c, const char* id, const char* format, ...) {
    char field[WLAN_COMMAND_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(field, sizeof field, format, ap);
    va_end(ap);
    char command[WLAN_COMMAND_SIZE];
    int m = n < 0 ? -1 : snprintf(command, sizeof command, "SET_NETWORK %s %s", id, field);
    if (n < 0 || static_cast<size_t>(n) >= sizeof field || m < 0 ||
        static_cast<size_t>(m) >= sizeof command) {
        char name[40];
        field_name(field, name, sizeof name);
        printf("wlan: network field %s too long, not sent\n", name);
        return -1;
    }
    return wlan_ctrl_command(c, command);
}

namespace {

// A file field: the library opens the file itself, so it is given the
// board's own mapping of the path.
void set_file_field(Connection* c, const char* id, const char* field, const char* path) {
    wlan_set_network(c, id, "%s \"%s\"", field, board_path(path).c_str());
}

// Asks the library for a new network; its number goes to id.  Anything but
// a number ("FAIL") leaves nothing to configure.
bool add_network(Connection* c, char* id, size_t size) {
    char reply[64];
    request(c, "ADD_NETWORK", reply, sizeof reply, false);
    char* nl = strchr(reply, '\n');
    if (!nl || nl == reply || strspn(reply, "0123456789") != static_cast<size_t>(nl - reply)) {
        int shown = static_cast<int>(nl ? nl - reply : static_cast<long>(strlen(reply)));
        printf("wlan: no network added (%.*s)\n", shown < 20 ? shown : 20, reply);
        return false;
    }
    *nl = '\0';
    text_copy(id, size, reply);
    return true;
}

// The key management the EAP authentication and the encryption ask for.
void set_key_mgmt(Connection* c, const char* id, int eap, bool wpa, bool wep) {
    if (eap == 1 || eap == 2) {
        wlan_set_network(c, id, "key_mgmt %s", wpa ? "WPA-PSK" : "NONE");
    } else if (eap >= 3 && eap <= 7) {
        if (wpa) {
            wlan_set_network(c, id, "key_mgmt WPA-EAP");
        } else {
            wlan_set_network(c, id, "key_mgmt IEEE8021X");
            wlan_set_network(c, id, "eapol_flags %d", wep ? 3 : 0);
        }
    }
}

// The network's name and mode: ad hoc, infrastructure, or else a
// peer-to-peer group that the device starts.
void set_ssid_and_mode(Connection* c, const char* id, const ParamRecord& p) {
    wlan_set_network(c, id, "ssid \"%s\"", p.wifi_name ? p.wifi_name : "");
    wlan_set_network(c, id, "scan_ssid 1");
    if (p.wifi_mode == WIFI_MODE_ADHOC) {
        wlan_set_network(c, id, "mode 1");
    } else if (p.wifi_mode == WIFI_MODE_INFRA) {
        wlan_set_network(c, id, "mode 0");
    } else {
        char command[WLAN_COMMAND_SIZE];
        snprintf(command, sizeof command, "SET device_name %s", g_product.default_name);
        wlan_ctrl_command(c, command);
        wlan_ctrl_command(c, "SET device_type 1-0050F204-1");
        wlan_ctrl_command(c, "P2P_GROUP_ADD");
        wlan_ctrl_command(c, "SCAN");
    }
}

// The four WEP keys ("0x" before hex digits, else a text) and the one sent.
void set_wep_keys(Connection* c, const char* id, const ParamRecord& p) {
    const char* keys[4] = {p.wifi_wepkey1, p.wifi_wepkey2, p.wifi_wepkey3, p.wifi_wepkey4};
    for (int i = 0; i < 4; ++i) {
        const char* k = keys[i];
        if (!k || !k[0]) continue;
        if (k[0] == '0' && (k[1] == 'x' || k[1] == 'X'))
            wlan_set_network(c, id, "wep_key%d %s", i, k + 2);
        else
            wlan_set_network(c, id, "wep_key%d \"%s\"", i, k);
    }
    wlan_set_network(c, id, "wep_tx_keyidx %d", p.wifi_keyid - 1);
    wlan_set_network(c, id, "priority 5");
}

// The ciphers and protocols of the encryption setting (1..2 WEP, 3..9 WPA).
void set_ciphers(Connection* c, const char* id, int enc) {
    const char* cipher = nullptr;
    if (enc >= 7 && enc <= 9) cipher = "CCMP TKIP";
    if (enc == 3 || enc == 5) cipher = "TKIP";
    if (enc == 4 || enc == 6) cipher = "CCMP";
    if (cipher) {
        wlan_set_network(c, id, "group %s", cipher);
        wlan_set_network(c, id, "pairwise %s", cipher);
    }
    if (enc == 1) wlan_set_network(c, id, "group WEP104 WEP40");
    if (enc == 2) wlan_set_network(c, id, "auth_alg SHARED");
    const char* proto = nullptr;
    if (enc == 9) proto = "RSN WPA";
    if (enc == 3 || enc == 4 || enc == 7) proto = "WPA";
    if (enc == 5 || enc == 6 || enc == 8) proto = "RSN";
    if (proto) wlan_set_network(c, id, "proto %s", proto);
}

// The pre-shared key: 64 characters are the key in hex, a shorter one the
// passphrase.
void set_psk(Connection* c, const char* id, const char* psk) {
    if (!psk || !psk[0]) return;
    if (strlen(psk) == 64)
        wlan_set_network(c, id, "psk %s", psk);
    else
        wlan_set_network(c, id, "psk \"%s\"", psk);
}

// The EAP method (3 MD5, 4 TLS, 5 TTLS, 6 PEAP, 7 FAST) and, for MD5, the
// identity and password.
void set_eap_method(Connection* c, const char* id, int eap, int mode, const char* name,
                    const char* pwd) {
    switch (eap) {
        case 3:
            wlan_set_network(c, id, "eap %s", mode != 0 ? "MD5 LEAP" : "MD5");
            wlan_set_network(c, id, "identity \"%s\"", name);
            wlan_set_network(c, id, "password \"%s\"", pwd);
            break;
        case 4:
            wlan_set_network(c, id, "eap TLS");
            break;
        case 5:
            wlan_set_network(c, id, "eap TTLS");
            break;
        case 6:
            wlan_set_network(c, id, "eap PEAP");
            break;
        case 7:
            wlan_set_network(c, id, "eap FAST");
            set_file_field(c, id, "pac_file", PAC_FILE);
            break;
        default:
            break;
    }
}

// The identity and certificates of the methods with TLS (4..7): TLS names
// the device by its certificate's subject and shows it with its key.
void set_eap_tls_fields(Connection* c, const char* id, const ParamRecord& p, const char* name,
                        const char* pwd) {
    int eap = p.eap_auth_type;
    // As long as a command: a longer subject makes a field that is not sent.
    char subject[WLAN_COMMAND_SIZE];
    if (eap == 4 && server_cert_subject(subject, sizeof subject))
        wlan_set_network(c, id, "identity \"%s\"", subject);
    else
        wlan_set_network(c, id, "identity \"%s\"", name);
    if (pwd[0]) wlan_set_network(c, id, "password \"%s\"", pwd);
    bool root = board_file_exists(ROOT_CERT);
    if (eap != 7 && root) set_file_field(c, id, "ca_cert", ROOT_CERT);
    if (eap == 4) {
        set_file_field(c, id, "client_cert", SERVER_CERT);
        set_file_field(c, id, "private_key", SERVER_KEY);
    }
    if (p.eap_auth_opt == 5) {
        if (root) set_file_field(c, id, "ca_cert2", ROOT_CERT);
        set_file_field(c, id, "client_cert2", SERVER_CERT);
        set_file_field(c, id, "private_key2", SERVER_KEY);
    }
}

// The inner authentication's phases, the anonymous identity and the extra
// field an administrator may add (when the library allows its name).
void set_eap_phases(Connection* c, const char* id, const ParamRecord& p) {
    static const char* const phase1[] = {nullptr,     "peaplabel=0", "peaplabel=1",
                                         "peapver=0", "peapver=1",   "fast_provisioning=2"};
    if (p.eap_auth_inner >= 1 && p.eap_auth_inner <= 5)
        wlan_set_network(c, id, "phase1 \"%s\"", phase1[p.eap_auth_inner]);
    static const char* const phase2[] = {nullptr,    "auth=MSCHAP", "auth=MSCHAPV2",
                                         "auth=PAP", "autheap=MD5", "autheap=TLS"};
    if (p.eap_auth_opt >= 1 && p.eap_auth_opt <= 5)
        wlan_set_network(c, id, "phase2 \"%s\"", phase2[p.eap_auth_opt]);
    if (p.eap_auth_anonymous_name && p.eap_auth_anonymous_name[0])
        wlan_set_network(c, id, "anonymous_identity \"%s\"", p.eap_auth_anonymous_name);
    if (p.eap_auth_wpa_addon && p.eap_auth_wpa_addon[0]) {
        char addon_name[40];
        if (addon_allowed(p.eap_auth_wpa_addon, addon_name, sizeof addon_name))
            wlan_set_network(c, id, "%s", p.eap_auth_wpa_addon);
        else
            printf("wlan: extra network field \"%s\" refused\n", addon_name);
    }
}

}  // namespace

void wlan_configure(int mode, const char*) {
    Connection* c = wlan_ctrl_open(s_monitor_ifname[0] ? s_monitor_ifname : g_wlan.ifname);
    if (!c) return;
    char id[16];
    if (!add_network(c, id, sizeof id)) {
        conn_free(c);
        return;
    }
    const ParamRecord& p = g_params;
    int eap = p.eap_auth_type;
    int enc = p.wifi_encrypt;
    bool wpa = enc >= 3 && enc <= 9;
    bool wep = enc == 1 || enc == 2;
    wlan_set_network(c, id, "priority 10");
    if (mode == 1) {
        set_key_mgmt(c, id, eap, wpa, wep);
        set_ssid_and_mode(c, id, p);
        if (wep) set_wep_keys(c, id, p);
        set_ciphers(c, id, enc);
        if (wpa) set_psk(c, id, p.wifi_psk);
    } else if (mode == 0) {
        wlan_set_network(c, id, "key_mgmt IEEE8021X");
    }
    const char* name = p.eap_auth_name ? p.eap_auth_name : "";
    const char* pwd = p.eap_auth_pwd ? p.eap_auth_pwd : "";
    set_eap_method(c, id, eap, mode, name, pwd);
    if (eap >= 4 && eap <= 7) set_eap_tls_fields(c, id, p, name, pwd);
    set_eap_phases(c, id, p);
    if (p.wifi_roaming)
        wlan_set_network(c, id, "bgscan \"simple:%d:-%d:%d\"", p.wifi_roamivalshort,
                         p.wifi_roamthold, p.wifi_roamivallong);
    char command[64];
    snprintf(command, sizeof command, "ENABLE_NETWORK %s", id);
    wlan_ctrl_command(c, command);
    wlan_ctrl_command(c, mode != 0 ? "AP_SCAN 1" : "AP_SCAN 0");
    conn_free(c);
}

// --- Lock and LED
// -------------------------------------------------------------------------------------

int wlan_lock(const char*, int wait) {
    for (;;) {
        if (pthread_mutex_trylock(&s_lock) == 0) return 1;
        if (!wait || task_self() < 0) return 0;
        task_wait(0, 25);
    }
}

void wlan_unlock(const char*) {
    pthread_mutex_unlock(&s_lock);
}

void wlan_led(int type) {
    if (type < 0 || type >= 8) return;
    g_wlan.led_type = type;
    int lines = led_lines();
    if (!lines || g_gpio_fd < 0) return;
    const LedRow& r = LED_ROWS[type];
    GpioLedRequest req = {lines, r.pattern, r.repeat, r.mode, 200};
    dev_ioctl(g_gpio_fd, GPIO_SET_LED, &req);
}

// --- Events and the monitor
// ---------------------------------------------------------------------------------

void wlan_event_dispatch(const char* text, int length) {
    for (size_t i = 0; i < sizeof EVENTS / sizeof EVENTS[0]; ++i) {
        int n = static_cast<int>(strlen(EVENTS[i].prefix));
        if (length >= n && strncmp(text, EVENTS[i].prefix, static_cast<size_t>(n)) == 0) {
            EVENTS[i].handler(static_cast<int>(i), length - n, text + n);
            return;
        }
    }
}

void wlan_monitor_task(intptr_t mode, intptr_t ifname_arg) {
    const char* ifname = reinterpret_cast<const char*>(ifname_arg);
    Connection* c = monitor_attach(ifname);
    if (!c) task_exit();
    wlan_configure(static_cast<int>(mode), ifname);
    char event[EVENT_SIZE];
    Tick last = ticks_now();
    for (;;) {
        int n = conn_read_into(c, event, EVENT_SIZE - 1, WLAN_REPLY_TICKS, nullptr);
        if (n > 0) {
            event[n] = '\0';
            last = ticks_now();
            wlan_event_dispatch(event, n);
            continue;
        }
        if (n != IO_TIMEOUT && n != 0) {
            conn_free(c);
            c = nullptr;
        } else if (ticks_now() - last < WLAN_REATTACH_TICKS) {
            continue;
        }
        // A quiet minute: the attachment is renewed, and a monitor that the
        // supplicant dropped attaches again on a connection of its own.
        last = ticks_now();
        char reply[32] = "";
        if (c) request(c, "ATTACH", reply, sizeof reply, true);
        if (reply_ok(reply)) continue;
        conn_free(c);
        // While the supplicant's thread runs, the monitor keeps trying: a
        // supplicant that is slow to answer does not leave it without events
        // for good.
        while (!(c = monitor_attach(ifname))) {
            if (!s_thread_alive) task_exit();
            task_wait(0, WLAN_REPLY_TICKS);
        }
        last = ticks_now();
    }
}

// --- WPS
// ---------------------------------------------------------------------------------------------------------

void wps_task(intptr_t ifname_arg, intptr_t) {
    const char* ifname = reinterpret_cast<const char*>(ifname_arg);
    if (g_wlan.wps_busy || g_wlan.wps_running) task_exit();
    g_wlan.wps_busy = 1;
    Connection* c = wlan_ctrl_open(ifname);
    if (!c) {
        g_wlan.wps_busy = 0;
        task_exit();
    }
    wlan_ctrl_command(c, "AP_SCAN 1");
    if (g_params.wifi_mode == WIFI_MODE_GROUP_OWNER) {
        char command[96];
        snprintf(command, sizeof command, "P2P_GROUP_REMOVE %s", ifname);
        wlan_ctrl_command(c, command);
    }
    if (wlan_ctrl_command(c, "WPS_PBC") == 0) {
        wlan_led(WLAN_LED_WPS);
        g_wlan.wps_running = 1;
    }
    conn_free(c);
    g_wlan.wps_busy = 0;
    task_exit();
}

void wlan_save_credential(const WpsCredential* cred) {
    // The supplicant's thread: it may block here, the tasks never do.
    pthread_mutex_lock(&s_lock);
    s_cred = *cred;
    s_cred_valid = true;
    pthread_mutex_unlock(&s_lock);
}

namespace {

bool all_hex(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (!isxdigit(p[i])) return false;
    return true;
}

bool all_printable(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e) return false;
    return true;
}

constexpr uint16_t AUTH_OPEN = 0x01, AUTH_WPAPSK = 0x02, AUTH_SHARED = 0x04, AUTH_WPA = 0x08,
                   AUTH_WPA2 = 0x10, AUTH_WPA2PSK = 0x20;
constexpr uint16_t ENCR_NONE = 0x01, ENCR_WEP = 0x02, ENCR_TKIP = 0x04, ENCR_AES = 0x08;

int credential_encrypt(const WpsCredential* c) {
    int enc = 0;
    if (c->encr_type == ENCR_NONE) enc = 0;
    if ((c->auth_type & AUTH_OPEN) && (c->encr_type & ENCR_WEP)) enc = 1;
    if ((c->auth_type & AUTH_SHARED) && (c->encr_type & ENCR_WEP)) enc = 2;
    bool tkip_aes = c->encr_type & (ENCR_TKIP | ENCR_AES);
    if ((c->auth_type & (AUTH_WPAPSK | AUTH_WPA)) && tkip_aes) enc = 7;
    if ((c->auth_type & (AUTH_WPA2 | AUTH_WPA2PSK)) && tkip_aes) enc = 8;
    return enc;
}

}  // namespace

int wps_credential_check(const WpsCredential* c, const char** why) {
    *why = nullptr;
    if (c->ssid_len < 1 || c->ssid_len > 32) {
        *why = "SSID length";
    } else {
        for (int i = 0; i < c->ssid_len; ++i)
            if (c->ssid[i] < 0x20 || c->ssid[i] == 0x7f) *why = "control byte in the SSID";
    }
    if (*why) return -1;
    // The key is checked in the form that the network it is stored for
    // takes: a WEP key for WEP, a passphrase for WPA.
    int klen = c->key_len > 64 ? 64 : c->key_len;
    int enc = credential_encrypt(c);
    if (enc == 1 || enc == 2) {
        bool ok = ((klen == 5 || klen == 13) && all_printable(c->key, klen)) ||
                  ((klen == 10 || klen == 26) && all_hex(c->key, klen));
        if (!ok) *why = "WEP key";
    } else if (enc == 7 || enc == 8) {
        bool ok = (c->auth_type & (AUTH_WPAPSK | AUTH_WPA2PSK)) &&
                  ((klen >= 8 && klen <= 63 && all_printable(c->key, klen)) ||
                   (klen == 64 && all_hex(c->key, klen)));
        if (!ok) *why = "passphrase";
    } else if (c->encr_type != ENCR_NONE) {
        // No setting matches: stored as an open network, it could not be joined.
        *why = "authentication and encryption";
    }
    return *why ? -1 : 0;
}

int wps_credential_store(const WpsCredential* c) {
    const char* why = nullptr;
    if (wps_credential_check(c, &why) != 0) {
        printf("WPS: credential refused (%s), nothing stored\n", why);
        return -1;
    }
    char ssid[33];
    memcpy(ssid, c->ssid, c->ssid_len);
    ssid[c->ssid_len] = '\0';
    char key[70];
    int klen = c->key_len > 64 ? 64 : c->key_len;
    params_set("wifi_mode", "1", 0);
    params_set("wifi_name", ssid, 0);
    char number[16];
    int enc = credential_encrypt(c);
    snprintf(number, sizeof number, "%d", enc);
    params_set("wifi_encrypt", number, 0);
    if (enc == 1 || enc == 2) {
        int index = c->key_idx >= 1 && c->key_idx <= 4 ? c->key_idx : 1;
        snprintf(number, sizeof number, "%d", index);
        params_set("wifi_keyid", number, 0);
        // Hex keys go in with "0x", so that they are sent bare.
        bool hex = klen == 10 || klen == 26;
        snprintf(key, sizeof key, "%s%.*s", hex ? "0x" : "", klen,
                 reinterpret_cast<const char*>(c->key));
        char name[16];
        snprintf(name, sizeof name, "wifi_wepkey%d", index);
        params_set(name, key, 0);
    }
    if (enc == 7 || enc == 8) {
        snprintf(key, sizeof key, "%.*s", klen, reinterpret_cast<const char*>(c->key));
        params_set("wifi_psk", key, 0);
    }
    printf("WPS: credential for \"%s\" stored, restarting\n", ssid);
    request_shutdown(SHUTDOWN_RESTART);
    return 0;
}

// --- The group owner -------------------------------------------------------------------------

namespace {

// The characters the supplicant makes group passphrases of (no 0/O, 1/l/I).
constexpr char PASS_CHARS[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int PASS_LEN = 8;

bool pass_valid(const char* text, size_t n) {
    if (n != PASS_LEN) return false;
    for (size_t i = 0; i < n; ++i)
        if (!strchr(PASS_CHARS, text[i]) || !text[i]) return false;
    return true;
}

}  // namespace

int wlan_ap_passphrase(char* out) {
    std::string path = board_path(WLAN_AP_PASS_FILE);
    char kept[16] = {};
    if (FILE* f = fopen(path.c_str(), "r")) {
        size_t n = fread(kept, 1, sizeof kept - 1, f);
        fclose(f);
        if (pass_valid(kept, n)) {
            memcpy(out, kept, PASS_LEN + 1);
            return 0;
        }
    }
    uint8_t random[PASS_LEN];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    // 57 characters: the small bias of the modulo does not matter for 8 of them.
    for (int i = 0; i < PASS_LEN; ++i) out[i] = PASS_CHARS[random[i] % (sizeof PASS_CHARS - 1)];
    out[PASS_LEN] = '\0';
    std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;  // used for this run; made anew at the next
    bool ok = write(fd, out, PASS_LEN) == PASS_LEN && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        printf("wlan: the group owner's passphrase could not be kept\n");
    }
    return 0;
}

int p2p_build_ssid(uint8_t* ssid, const char* device_name, const char* postfix) {
    size_t post = strnlen(postfix ? postfix : "", 25);
    size_t name = strnlen(device_name ? device_name : "", 25 - post);
    memcpy(ssid, "DIRECT-", 7);
    if (name) memcpy(ssid + 7, device_name, name);
    if (post) memcpy(ssid + 7 + name, postfix, post);
    return static_cast<int>(7 + name + post);
}
