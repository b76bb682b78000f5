// WLAN control against the host board's simulated supplicant (its control
// socket under the board root, in its own thread, as the program runs it):
// the exact command lists of the network configuration, the events and the
// LED, WPS, the credential checks; and the station list: BSS parser, channel
// table, element walk, RSN text and the statistics block.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/hooks.h"
#include "board/board.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/process.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/netns_fixture.h"

using kernel_fixture::KernelOn;

namespace {

// Runs the program's kernel on a board root, with the product set as hardware project 297 named
// PS-0815 and WLAN active. The GPIO device is open, so LED changes land in /sim/gpio.log. The
// product, parameter and network records are copied in SetUp and put back in TearDown, so a test's
// changes stay within that test.
class Wlan : public KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        saved_product_ = g_product;
        saved_params_ = g_params;
        saved_net_ = g_net;
        g_product.hw_project = 297;
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-0815");
        g_net.wlan_state = WLAN_ACTIVE;
        put("/sim/gpio.log", "");
        g_gpio_fd = dev_open("/dev/gpio", O_WRONLY);
        // g_wlan starts value-initialised, so counts such as connections start at 0 for each test.
        g_wlan = WlanControl{};
    }
    void TearDown() override {
        // The supplicant is stopped first, while the kernel and the GPIO descriptor still exist,
        // because stopping runs a task and turns the kernel.
        stop();
        // A prescript FIFO end may still be held open by a test that did not close it.
        if (held_ >= 0) close(held_);
        wlan_stations_clear();
        dev_close(g_gpio_fd);
        g_gpio_fd = -1;
        g_product = saved_product_;
        g_params = saved_params_;
        g_net = saved_net_;
        g_wlan = WlanControl{};
        KernelOn<BoardRoot>::TearDown();
    }

    // Turns the kernel until pred holds, moving the clock a tick every 20
    // turns.  The supplicant is a thread: the wait is bounded by wall time,
    // and the clock runs at most 20 times as fast as the wall clock, so that
    // the program's waits for a reply (WLAN_REPLY_TICKS) leave the thread a
    // fair share of real time on a loaded machine.
    bool run_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = kernel_fixture::IO_WAIT_LIMIT) {
        using Clock = std::chrono::steady_clock;
        // The tick is gated by wall time as well as by turns: it is checked only on every 20th
        // turn and given only if 500 µs have passed since the last one.
        constexpr auto TICK_AT_MOST_EVERY = std::chrono::microseconds(500);
        auto last_tick = Clock::now();
        int turn = 0;
        return kernel_fixture::wait_turns_until(
            pred,
            [&] {
                // turn++ tests the value before counting up, so the very first turn may tick.
                if (turn++ % 20 == 0 && Clock::now() - last_tick >= TICK_AT_MOST_EVERY) {
                    ++kernel_fixture::g_now;
                    last_tick = Clock::now();
                }
                main_loop_turn();
                // Every 200 turns the loop sleeps 100 µs, letting the supplicant's thread run on a
                // busy machine.
                if (turn % 200 == 0) usleep(100);
            },
            limit);
    }
    // The supplicant (its thread and the monitor, which configures the network).
    void start(int mode = 1) {
        // The start is complete once AP_SCAN shows in the supplicant's log: every command list in
        // ConfigurationCommandLists ends with it.
        wlan_start("wlan0", mode);
        ASSERT_TRUE(run_until([&] { return log().find("AP_SCAN") != std::string::npos; }));
    }
    // Returns at once when no supplicant runs, so TearDown can call it after a test's own stop.
    // wlan_terminate runs from a task, and the wait lasts until that task is free again. Only then
    // are the thread stopped and the remaining tasks ended.
    void stop() {
        if (!wlan_supplicant_running()) return;
        int task = task_create(
            [](intptr_t, intptr_t) {
                wlan_terminate();
                task_exit();
            },
            0, 0, 0, "stopper");
        run_until([&] { return task_tcb(task)->state == TASK_FREE; });
        wlan_supplicant_stop();
        end_tasks();
    }
    std::string log() { return get("/sim/wpa.log"); }
    // Splits on newlines; a last line with no newline after it is dropped.
    std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        size_t p = 0;
        for (size_t nl; (nl = text.find('\n', p)) != std::string::npos; p = nl + 1)
            out.push_back(text.substr(p, nl - p));
        return out;
    }
    // The network's fields as sent, without the common "SET_NETWORK <id> ".
    std::vector<std::string> configured() {
        std::vector<std::string> out;
        for (const std::string& l : lines(log())) {
            if (l == "ATTACH" || l == "ADD_NETWORK") continue;
            // rfind at position 0 is a prefix test. For a SET_NETWORK line, the field starts after
            // the space that follows the network id, searched from offset 12, the length of
            // "SET_NETWORK ". ATTACH and ADD_NETWORK are skipped, and other commands are kept
            // whole.
            size_t field = l.rfind("SET_NETWORK ", 0) == 0 ? l.find(' ', 12) : std::string::npos;
            out.push_back(field == std::string::npos ? l : l.substr(field + 1));
        }
        return out;
    }
    // Script lines that the supplicant reads before its first command: the
    // test holds the FIFO open until the supplicant has it.
    void prescript(const std::string& line) {
        // Opened read-write and non-blocking, the FIFO opens with no reader yet. Holding this
        // writer end also keeps the supplicant from seeing end of file when it opens it. The line
        // waits in the pipe until then.
        mkfifo(host("/sim/wpa_script").c_str(), 0600);
        held_ = open(host("/sim/wpa_script").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(held_, 0);
        std::string l = line + "\n";
        ASSERT_EQ(write(held_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    int held_ = -1;
    // A script line for the running supplicant; returns once the supplicant
    // has answered it, as what the test does next depends on it: "ok <id>"
    // (applied) or, when refused is set, "refused <id>".
    void script(const std::string& line, bool refused = false) {
        const std::string id = std::to_string(++script_lines_);
        // A non-blocking write-only open of a FIFO fails when nothing has it open for reading, so
        // the assertion also checks that the supplicant is listening.
        int fd = open(host("/sim/wpa_script").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // Each line carries a fresh number, "@<id>", so its answer can be picked out of a file
        // that also holds earlier answers.
        std::string l = "@" + id + " " + line + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        close(fd);
        std::string answers;
        auto answered = [&] {
            // The leading newline lets the file's first line match. Newlines on both sides of the
            // pattern keep id 1 from matching id 11.
            answers = "\n" + get("/sim/wpa_script.answers");
            return answers.find("\nok " + id + "\n") != std::string::npos ||
                   answers.find("\nrefused " + id + "\n") != std::string::npos;
        };
        // This wait sleeps 1 ms per round and turns no kernel: the answer comes from the
        // supplicant's thread, not from a task.
        ASSERT_TRUE(kernel_fixture::wait_turns_until(answered, [] { usleep(1000); }))
            << "the supplicant did not take: " << line;
        // Either answer ends the wait; here the expected one is asserted, and the message says
        // what happened instead.
        ASSERT_NE(answers.find((refused ? "\nrefused " : "\nok ") + id + "\n"), std::string::npos)
            << (refused ? "taken: " : "refused: ") << line;
    }
    int script_lines_ = 0;
    // Runs body as a task to its end.
    void in_task(void (*body)(intptr_t, intptr_t), intptr_t arg = 0) {
        int id = task_create(body, 0, arg, 0, "body");
        ASSERT_GE(id, 0);
        ASSERT_TRUE(run_until([&] { return task_tcb(id)->state == TASK_FREE; }));
    }

    ProductRecord saved_product_;
    ParamRecord saved_params_;
    NetRuntime saved_net_;
};

// --- Configuration ---------------------------------------------------------------------

struct ConfigCase {
    const char* what;
    // 0 marks a wired case: after the usual start, the network is configured again with
    // wlan_configure(0, ...) on a cleared log.
    int mode;
    // set changes the restored parameters for the case. want is the command list in order, as
    // configured() shows it.
    std::function<void(ParamRecord&)> set;
    std::vector<std::string> want;
};

// Each case starts from the saved parameters, sets its fields, and compares the whole list the
// monitor sends. The lists show the mapping. A 64-character key goes unquoted and a passphrase
// quoted. WEP keys with a 0x or 0X prefix go unquoted without it, and an empty WEP key sends no
// line. Parameter key slots count from 1 while wep_key and wep_tx_keyidx count from 0.
TEST_F(Wlan, ConfigurationCommandLists) {
    auto infra = [](ParamRecord& p) {
        p.wifi_mode = 1;
        p.wifi_name = "home";
        p.eap_auth_type = 1;
    };
    // 64 characters go as a raw key, unquoted, while the 8-character passphrase of the next case
    // is quoted.
    const std::string psk64(64, 'a');
    const ConfigCase cases[] = {
        {"WPA mixed with a 64-digit key",
         1,
         [&](ParamRecord& p) {
             infra(p);
             p.wifi_encrypt = 9;
             p.wifi_psk = psk64.c_str();
         },
         {"priority 10", "key_mgmt WPA-PSK", "ssid \"home\"", "scan_ssid 1", "mode 0",
          "group CCMP TKIP", "pairwise CCMP TKIP", "proto RSN WPA", "psk " + psk64,
          "ENABLE_NETWORK 0", "AP_SCAN 1"}},
        {"WPA2 with a passphrase",
         1,
         [](ParamRecord& p) {
             p.wifi_mode = 1;
             p.wifi_name = "home";
             p.eap_auth_type = 2;
             p.wifi_encrypt = 6;
             p.wifi_psk = "secret99";
         },
         {"priority 10", "key_mgmt WPA-PSK", "ssid \"home\"", "scan_ssid 1", "mode 0", "group CCMP",
          "pairwise CCMP", "proto RSN", "psk \"secret99\"", "ENABLE_NETWORK 0", "AP_SCAN 1"}},
        {"WEP keys with and without 0x, ad hoc",
         1,
         [&](ParamRecord& p) {
             infra(p);
             p.wifi_mode = 3;
             p.wifi_encrypt = 1;
             p.wifi_wepkey1 = "0x0102030405";
             p.wifi_wepkey2 = "";
             p.wifi_wepkey3 = "abcde";
             p.wifi_wepkey4 = "0XA1B2C3D4E5";
             // keyid 3 gives wep_tx_keyidx 2, because the index is sent counting from 0.
             p.wifi_keyid = 3;
         },
         {"priority 10", "key_mgmt NONE", "ssid \"home\"", "scan_ssid 1", "mode 1",
          "wep_key0 0102030405", "wep_key2 \"abcde\"", "wep_key3 A1B2C3D4E5", "wep_tx_keyidx 2",
          "priority 5", "group WEP104 WEP40", "ENABLE_NETWORK 0", "AP_SCAN 1"}},
        {"shared WEP with 802.1X",
         1,
         [&](ParamRecord& p) {
             infra(p);
             p.eap_auth_type = 3;
             p.wifi_encrypt = 2;
             p.wifi_wepkey1 = "abcde";
             p.wifi_keyid = 1;
             p.eap_auth_name = "me";
             p.eap_auth_pwd = "pw";
         },
         {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 3", "ssid \"home\"", "scan_ssid 1",
          "mode 0", "wep_key0 \"abcde\"", "wep_tx_keyidx 0", "priority 5", "auth_alg SHARED",
          "eap MD5 LEAP", "identity \"me\"", "password \"pw\"", "ENABLE_NETWORK 0", "AP_SCAN 1"}},
        {"group owner",
         1,
         [&](ParamRecord& p) {
             infra(p);
             p.wifi_mode = 4;
             // An empty name gives an empty quoted SSID. Group-owner mode adds the product's
             // default name as device name, the device type, P2P_GROUP_ADD and SCAN.
             p.wifi_name = "";
         },
         {"priority 10", "key_mgmt NONE", "ssid \"\"", "scan_ssid 1", "SET device_name PS-0815",
          "SET device_type 1-0050F204-1", "P2P_GROUP_ADD", "SCAN", "ENABLE_NETWORK 0",
          "AP_SCAN 1"}},
        {"PEAP with roaming, extra field and anonymous name",
         1,
         [&](ParamRecord& p) {
             infra(p);
             p.eap_auth_type = 6;
             p.wifi_encrypt = 8;
             p.eap_auth_name = "user";
             p.eap_auth_pwd = "";
             p.eap_auth_inner = 4;
             p.eap_auth_opt = 2;
             p.eap_auth_anonymous_name = "anon";
             p.eap_auth_wpa_addon = "fragment_size 1200";
             p.wifi_roaming = 1;
             p.wifi_roamivalshort = 30;
             p.wifi_roamthold = 70;
             p.wifi_roamivallong = 600;
         },
         {"priority 10", "key_mgmt WPA-EAP", "ssid \"home\"", "scan_ssid 1", "mode 0",
          "group CCMP TKIP", "pairwise CCMP TKIP", "proto RSN", "eap PEAP", "identity \"user\"",
          "phase1 \"peapver=1\"", "phase2 \"auth=MSCHAPV2\"", "anonymous_identity \"anon\"",
          "fragment_size 1200", "bgscan \"simple:30:-70:600\"", "ENABLE_NETWORK 0", "AP_SCAN 1"}},
        {"wired MD5; a file field as extra field is refused",
         0,
         [](ParamRecord& p) {
             p.eap_auth_type = 3;
             p.eap_auth_name = "me";
             p.eap_auth_pwd = "pw";
             // An extra field naming a file is not passed on: the list below has no line for it.
             p.eap_auth_wpa_addon = "pac_file \"/etc/x\"";
         },
         {"priority 10", "key_mgmt IEEE8021X", "eap MD5", "identity \"me\"", "password \"pw\"",
          "ENABLE_NETWORK 1", "AP_SCAN 0"}},
        {"wired FAST with TLS inside",
         0,
         [](ParamRecord& p) {
             p.eap_auth_type = 7;
             p.eap_auth_name = "me";
             p.eap_auth_pwd = "pw";
             p.eap_auth_inner = 5;
             p.eap_auth_opt = 5;
             // An extra field containing a tab sends nothing either.
             p.eap_auth_wpa_addon = "a\tb c";
         },
         // The file fields name the files as the board maps them: the
         // library opens them itself.
         {"priority 10", "key_mgmt IEEE8021X", "eap FAST",
          "pac_file \"" + board_path("/var/cert_pac") + "\"", "identity \"me\"", "password \"pw\"",
          "client_cert2 \"" + board_path("/etc/certs/cert_srv.pem") + "\"",
          "private_key2 \"" + board_path("/etc/certs/cert_pkey.pem") + "\"",
          "phase1 \"fast_provisioning=2\"", "phase2 \"autheap=TLS\"", "ENABLE_NETWORK 1",
          "AP_SCAN 0"}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Parameters restart from the saved copy each round, so one case's fields do not carry
        // into the next.
        g_params = saved_params_;
        c.set(g_params);
        put("/sim/wpa.log", "");
        start();
        if (c.mode == 0) {
            // The host board's 802.1X supplicant is the real library: the
            // list for the wire goes to the simulated one here.
            put("/sim/wpa.log", "");
            // The log is cleared first, so only the list of this wired configuration is compared;
            // wlan_configure runs as a task on the kernel.
            in_task([](intptr_t, intptr_t) { wlan_configure(0, "wlan0"); });
        }
        EXPECT_EQ(configured(), c.want);
        // Each case stops the supplicant, so the next start begins with a fresh monitor and
        // thread.
        stop();
    }
}

// The 1100-character identity is left out of the list, while the 240-character phase1 extra field
// is sent. The refused scan_ssid is still logged, and the commands after it still follow.
TEST_F(Wlan, RefusedFieldDoesNotStopTheSequenceAndLongFieldsAreNotSent) {
    g_params.wifi_mode = 1;
    g_params.eap_auth_type = 6;
    g_params.wifi_encrypt = 0;
    g_params.wifi_name = "x";
    const std::string longname(1100, 'n');
    g_params.eap_auth_name = longname.c_str();
    const std::string addon = "phase1 \"" + std::string(240, 'p') + "\"";
    g_params.eap_auth_wpa_addon = addon.c_str();
    // The supplicant refuses "scan_ssid".
    prescript("answer SET_NETWORK 0 scan_ssid\tFAIL\\n");
    start();
    // The held end is closed; later script() calls open the FIFO afresh.
    close(held_);
    held_ = -1;
    auto got = configured();
    const std::vector<std::string> want = {
        "priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "ssid \"x\"",       "scan_ssid 1",
        "mode 0",      "eap PEAP",           addon,           "ENABLE_NETWORK 0", "AP_SCAN 1"};
    EXPECT_EQ(got, want);
    // The refusal took the LED from "starting" to "off".
    EXPECT_EQ(g_wlan.led_type, WLAN_LED_OFF);
    // A network that could not be added gets no fields.
    script("answer ADD_NETWORK\tFAIL\\n");
    put("/sim/wpa.log", "");
    in_task([](intptr_t, intptr_t) { wlan_configure(1, "wlan0"); });
    EXPECT_EQ(log(), "ADD_NETWORK\n");
}

// --- Events, LED, WPS ----------------------------------------------------------------------

TEST_F(Wlan, EventsDriveTheLed) {
    struct Case {
        const char* event;
        int wifi_mode;
        uint8_t wps_running;
        int led;  // -1: unchanged
    };
    // led is both an index into rows and the value led_type takes; -1 means neither the GPIO log
    // nor led_type changes. Connecting in mode 1 gives 3, and in mode 3 gives 2 unless WPS runs. A
    // disconnect during WPS changes nothing.
    const Case cases[] = {
        {"<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed", 1, 0, 3},
        {"<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed", 3, 0, 2},
        {"<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed", 3, 1, 3},
        {"<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55", 1, 0, 1},
        {"<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55", 1, 1, -1},
        {"<3>WPS-TIMEOUT", 1, 1, 1},
        {"<3>AP-STA-CONNECTED 02:00:00:00:00:01", 4, 0, 7},
        {"<3>P2P-GROUP-STARTED wlan0 GO", 4, 0, 6},
        {"<3>WPS-OVERLAP-DETECTED PBC session overlap", 1, 0, 5},
        {"<3>CTRL-EVENT-BSS-ADDED 0 00:11", 1, 0, -1},  // too short: ignored
        {"<3>CTRL-EVENT-SOMETHING-ELSE", 1, 0, -1},
    };
    static const char* const rows[] = {
        "pattern=858993459 repeat=-1 mode=1",   "pattern=0 repeat=1 mode=0",
        "pattern=204 repeat=255 mode=1",        "pattern=1 repeat=1 mode=0",
        "pattern=170 repeat=255 mode=1",        "pattern=0 repeat=1 mode=0",
        "pattern=-2139062144 repeat=-1 mode=1", "pattern=2139062143 repeat=-1 mode=1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        put("/sim/gpio.log", "");
        g_params.wifi_mode = c.wifi_mode;
        g_wlan.wps_running = c.wps_running;
        // 99 is no LED type, so an event that leaves the LED alone shows as led_type still 99.
        g_wlan.led_type = 99;
        wlan_event_dispatch(c.event, static_cast<int>(strlen(c.event)));
        std::string want =
            c.led < 0 ? "" : std::string("led lines=0x8 ") + rows[c.led] + " period=200\n";
        EXPECT_EQ(get("/sim/gpio.log"), want);
        EXPECT_EQ(g_wlan.led_type, c.led < 0 ? 99 : c.led);
    }
    // After all cases, no station was added. The BSSID of the connected events is kept, and
    // connections counts the three CONNECTED events.
    EXPECT_EQ(g_wifi_station_count, 0);
    const uint8_t bssid[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(g_wlan.bssid, bssid, 6), 0);
    EXPECT_EQ(g_wlan.connections, 3);
}

// In group-owner mode a press removes the group before WPS_PBC and sets the WPS LED pattern, and a
// second press during the run sends nothing. WPS-TIMEOUT then adds the group again with LED type
// 6. When that P2P_GROUP_ADD is refused, the LED becomes type 1.
TEST_F(Wlan, PushButtonInGroupOwnerModeAndItsTimeout) {
    g_params.wifi_mode = 4;
    g_params.eap_auth_type = 1;
    start();
    put("/sim/wpa.log", "");
    put("/sim/gpio.log", "");
    // The name is static, so it outlives the task that receives its address.
    static char ifname[] = "wlan0";
    in_task(wps_task, reinterpret_cast<intptr_t>(ifname));
    EXPECT_EQ(log(), "AP_SCAN 1\nP2P_GROUP_REMOVE wlan0\nWPS_PBC\n");
    EXPECT_EQ(get("/sim/gpio.log"), "led lines=0x8 pattern=170 repeat=255 mode=1 period=200\n");
    EXPECT_EQ(g_wlan.wps_running, 1);
    // A second press while the run is active starts nothing.
    put("/sim/wpa.log", "");
    in_task(wps_task, reinterpret_cast<intptr_t>(ifname));
    EXPECT_EQ(log(), "");
    // The time-out brings the group back.
    put("/sim/gpio.log", "");
    script("event WPS-TIMEOUT ");
    ASSERT_TRUE(run_until([&] { return log() == "P2P_GROUP_ADD\n" && g_wlan.led_type == 6; }));
    EXPECT_EQ(g_wlan.wps_running, 0);
    // A refused group start leaves the LED off.
    script("answer P2P_GROUP_ADD\tFAIL\\n");
    put("/sim/wpa.log", "");
    script("event WPS-TIMEOUT ");
    ASSERT_TRUE(run_until([&] { return log() == "P2P_GROUP_ADD\n" && g_wlan.led_type == 1; }));
}

TEST_F(Wlan, MonitorAttachesAgainAfterItWasDropped) {
    g_params.wifi_mode = 1;
    g_params.eap_auth_type = 1;
    start();
    // drop detaches the monitor from the simulated supplicant.
    script("drop");
    // An event with no monitor attached would reach no one: refused.
    script("event P2P-GROUP-STARTED wlan0 GO", true);
    put("/sim/wpa.log", "");
    // The monitor finds out at its quiet minute's renewal: the clock is
    // moved past it, not run there turn by turn (which a loaded machine may
    // not do within the wait).  The minute counts from the end of the
    // monitor's configuration, which may still wait for its last reply: the
    // clock moves a minute again each second until the monitor attaches.
    auto next_minute = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] {
        if (log().find("ATTACH") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= next_minute) {
            kernel_fixture::g_now += WLAN_REATTACH_TICKS;
            next_minute += std::chrono::seconds(1);
        }
        return false;
    }));
    // Once the monitor has attached again, an event reaches it and sets the group-owner LED.
    script("event P2P-GROUP-STARTED wlan0 GO");
    ASSERT_TRUE(run_until([&] { return g_wlan.led_type == WLAN_LED_GROUP_OWNER; }));
}

TEST_F(Wlan, ScanIsPendingOnlyWhenAccepted) {
    g_params.wifi_mode = 1;
    start();
    // A null entry stands for an accepted scan: "clear" removes the scripted answer, so SCAN is
    // answered normally.
    static const char* const answers[] = {"FAIL-BUSY\\n", nullptr};
    for (const char* a : answers) {
        // last_scan is reset each round, so the result reflects only this round's scan.
        g_wlan.last_scan = WLAN_SCAN_NEVER;
        if (a)
            script(std::string("answer SCAN\t") + a);
        else
            script("clear");
        in_task([](intptr_t, intptr_t) { wlan_scan(); });
        // A SCAN refused with FAIL-BUSY leaves the results time at WLAN_SCAN_NEVER; an accepted
        // one gives 0 here.
        EXPECT_EQ(wlan_scan_results_time(), a ? WLAN_SCAN_NEVER : 0u);
    }
    // The statistics wait for the results at most the bound, and write nothing
    // but for HTML.
    g_wlan.last_scan = 0;
    // Static, because the task body is a lambda without captures.
    static char buf[256];
    static int written = -1;
    Tick t0 = ticks_now();
    in_task([](intptr_t, intptr_t) { written = wlan_stats_section(buf, sizeof buf, 0); });
    EXPECT_EQ(written, 0);
    // With last_scan 0 and no results, the section call takes at least WLAN_SCAN_WAIT_TICKS of
    // kernel time and, with 0 as its last argument, writes 0 bytes.
    EXPECT_GE(ticks_now() - t0, WLAN_SCAN_WAIT_TICKS);
}

// --- The supplicant's thread ----------------------------------------------------------------

// The signals blocked in the process's thread named name (its SigBlk mask),
// 0 when there is no such thread.
uint64_t blocked_in_thread(const std::string& name) {
    // Looks through every thread of the process. For the thread whose comm is name, it parses the
    // SigBlk line, a hexadecimal mask in which bit n-1 stands for signal n. If several threads
    // share the name, the last one read wins.
    uint64_t mask = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string got;
        // A thread whose comm cannot be read, or whose name differs, is skipped.
        if (!std::getline(comm, got) || got != name) continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
    closedir(d);
    return mask;
}

TEST_F(Wlan, SupplicantThreadTakesNoneOfTheProgramsSignals) {
    g_params.wifi_mode = 1;
    start();
    // Process signals go to a thread that does not block them: blocked in
    // the supplicant's thread from its start, they reach the main loop only.
    uint64_t mask = blocked_in_thread("supplicant");
    // Bit sig-1 of the mask is signal sig.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM})
        EXPECT_TRUE(mask >> (sig - 1) & 1) << strsignal(sig);
    // Faults stay the thread's own.
    EXPECT_FALSE(mask >> (SIGSEGV - 1) & 1);
    // The creating thread keeps its mask.
    sigset_t now;
    // With a null set, SIG_BLOCK only reads the calling thread's current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGINT));
}

// The library itself (802.1X on the wire) runs again in the same process
// after a stop: once ended by TERMINATE, once by the stop pipe.
TEST_F(Wlan, WiredSupplicantRunsAgainAfterItsStop) {
    RUN_IN_OWN_NAMESPACE([this] {
        g_params.eap_auth_type = 3;
        g_params.eap_auth_name = "me";
        g_params.eap_auth_pwd = "pw";
        // Waits up to 10 seconds for the interface's entry /var/wifi/rxa, then sends PING from a
        // task and expects "PONG\n" back.
        auto answers_ping = [&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!exists("/var/wifi/rxa") && std::chrono::steady_clock::now() < until)
                usleep(10000);
            // Static, as the task body has no captures; it is cleared before each query.
            static std::string reply;
            reply.clear();
            in_task([](intptr_t, intptr_t) {
                BufDesc b;
                wlan_ctrl_query("PING", &b);
                reply.assign(reinterpret_cast<const char*>(b.data), b.length);
                // The query's buffer belongs to the caller and is released after the copy.
                buf_release(&b);
            });
            return reply == "PONG\n";
        };
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            wlan_start("rxa", 0);
            ASSERT_EQ(wlan_supplicant_running(), 1);
            EXPECT_TRUE(answers_ping());
            // The first run is ended by wlan_terminate, which returns 0 here, before the stop; the
            // second only by wlan_supplicant_stop.
            if (run == 0) {
                static int terminated;
                in_task([](intptr_t, intptr_t) { terminated = wlan_terminate(); });
                EXPECT_EQ(terminated, 0);
            }
            EXPECT_EQ(wlan_supplicant_stop(), 0);
            EXPECT_EQ(wlan_supplicant_running(), 0);
            // The stop removes the interface's entry, so the next run's wait sees only the new
            // one.
            EXPECT_FALSE(exists("/var/wifi/rxa"));
            end_tasks();
        }
    });
}

// --- Credentials --------------------------------------------------------------------------------

WpsCredential cred(const std::string& ssid, uint16_t auth, uint16_t encr, int index,
                   const std::string& key) {
    // Lengths are capped at the record's fields, 32 bytes of SSID and 64 of key; a longer text is
    // cut.
    WpsCredential c = {};
    memcpy(c.ssid, ssid.data(), std::min<size_t>(ssid.size(), 32));
    c.ssid_len = static_cast<uint8_t>(std::min<size_t>(ssid.size(), 32));
    c.auth_type = auth;
    c.encr_type = encr;
    c.key_idx = static_cast<uint8_t>(index);
    memcpy(c.key, key.data(), std::min<size_t>(key.size(), 64));
    c.key_len = static_cast<uint8_t>(std::min<size_t>(key.size(), 64));
    return c;
}

// wps_credential_check returns 0 and leaves why null only for a credential it accepts; every
// refusal sets why. A passphrase must have 8 to 63 printable characters or be 64 hex digits. The
// SSID must be non-empty and free of NUL. A WEP key has 5 or 13 characters or 10 hex digits, and a
// 6-character key is refused.
TEST(WpsCredentialCheck, RefusesWhatTheDeviceCouldNotJoin) {
    struct Case {
        WpsCredential c;
        bool ok;
    };
    const std::string hex64(64, 'f');
    const Case cases[] = {
        {cred("net", 0x20, 0x08, 1, "12345678"), true},
        {cred("net", 0x20, 0x08, 1, "1234567"), false},
        {cred("net", 0x20, 0x08, 1, std::string(63, 'x')), true},
        {cred("net", 0x20, 0x08, 1, hex64), true},
        {cred("net", 0x20, 0x08, 1, std::string(63, 'x') + "g"), false},
        {cred("net", 0x20, 0x08, 1,
              "abc\x01"
              "defgh"),
         false},
        {cred("", 0x20, 0x08, 1, "12345678"), false},
        {cred(std::string("a\0b", 3), 0x01, 0x01, 0, ""), false},
        {cred("open", 0x01, 0x01, 0, ""), true},
        {cred("wep", 0x01, 0x02, 2, "abcde"), true},
        {cred("wep", 0x01, 0x02, 2, "0102030405"), true},
        {cred("wep", 0x01, 0x02, 2, "01020304zz"), false},
        {cred("wep", 0x04, 0x02, 0, "abcdefghijklm"), true},
        {cred("wep", 0x01, 0x02, 1, "abcdef"), false},
        // The key takes the form of the network it is stored for.
        {cred("net", 0x20, 0x0a, 1, "abcde"), false},     // WPA2 wins over WEP
        {cred("net", 0x20, 0x0a, 1, "12345678"), true},   //
        {cred("net", 0x10, 0x08, 1, "12345678"), false},  // WPA2 without a pre-shared key
        {cred("net", 0x02, 0x02, 1, "abcde"), false},     // WPA-PSK with WEP: no setting
        {cred("net", 0x01, 0x08, 1, ""), false},          // open with AES: no setting
    };
    for (const Case& c : cases) {
        const char* why = nullptr;
        // On a failure the message shows the case's SSID and key.
        EXPECT_EQ(wps_credential_check(&c.c, &why) == 0, c.ok)
            << std::string(reinterpret_cast<const char*>(c.c.ssid), c.c.ssid_len) << " "
            << std::string(reinterpret_cast<const char*>(c.c.key), c.c.key_len);
        EXPECT_EQ(why == nullptr, c.ok);
    }
}

// A restart request ends only the requesting task here.
class WlanCredentials : public Wlan {
  protected:
    // The stop sequence is replaced by one that only ends the calling task, so the monitor's
    // restart request does not end the test. Group-owner mode with type 1 is the start for every
    // case.
    void SetUp() override {
        Wlan::SetUp();
        shutdown_reset_for_test();
        shutdown_set_stop_sequence([](intptr_t, intptr_t) { task_exit(); });
        params_wlan_visibility(WLAN_ACTIVE);
        g_params.wifi_mode = 4;
        g_params.eap_auth_type = 1;
    }
    void TearDown() override {
        // Tasks are ended first, so none still runs while hooks, shutdown state and parameter
        // visibility are put back.
        end_tasks();
        assembly_hooks_install();
        shutdown_reset_for_test();
        param_visibility_reset();
        Wlan::TearDown();
    }
    // The pairs in the parameter store, "key=value " each.
    std::string stored() {
        std::string f = get("/etc/params.dat"), out;
        size_t p = 0;
        // The store holds key NUL value NUL pairs one after another. A NUL or 0xff where a key
        // would start ends the walk, and so does a pair missing either terminator.
        while (p < f.size() && f[p] != '\0' && f[p] != '\xff') {
            size_t k = f.find('\0', p);
            if (k == std::string::npos) break;
            size_t v = f.find('\0', k + 1);
            if (v == std::string::npos) break;
            out += f.substr(p, k - p) + "=" + f.substr(k + 1, v - k - 1) + " ";
            p = v + 1;
        }
        return out;
    }
};

// An accepted credential is stored as wifi_mode=1, the name and its key fields, and a restart is
// requested. A refused one stores nothing, and the monitor keeps running. In the script, "-"
// stands for an empty SSID or key. A WEP index of 7 is stored as key slot 1, and a 10-hex-digit
// WEP key is stored with a 0x prefix.
TEST_F(WlanCredentials, StoredThroughTheSupplicantsHandOff) {
    struct Case {
        const char* script;  // ssid hex, auth, encr, index, key hex
        std::string stored;  // the pairs stored, "" for a refusal
    };
    const std::string head = "wifi_mode=1 wifi_name=net ";
    const Case cases[] = {
        {"6e6574 20 08 1 3132333435363738", head + "wifi_encrypt=8 wifi_psk=12345678 "},
        {"6e6574 22 0c 1 3132333435363738", head + "wifi_encrypt=8 wifi_psk=12345678 "},
        {"6e6574 02 04 1 3132333435363738", head + "wifi_encrypt=7 wifi_psk=12345678 "},
        {"6e6574 01 01 1 -", head},  // open: wifi_encrypt stays 0
        {"6e6574 01 02 2 30313032303330343035",
         head + "wifi_encrypt=1 wifi_keyid=2 wifi_wepkey2=0x0102030405 "},
        {"6e6574 01 02 7 6162636465", head + "wifi_encrypt=1 wifi_keyid=1 wifi_wepkey1=abcde "},
        {"6e6574 20 08 1 31323334353637", ""},  // a 7-character passphrase
        {"- 20 08 1 3132333435363738", ""},     // no SSID
        {"6e6574 01 02 0 6162", ""},            // a WEP key of 2 characters
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        shutdown_reset_for_test();
        // Each case starts from an erased store, so stored() shows only this case's pairs.
        ASSERT_EQ(params_store_erase(), 0);
        g_params = saved_params_;
        g_params.wifi_mode = 4;
        g_params.eap_auth_type = 1;
        // keyid 3 is set beforehand, so the cases that store a keyid show that it was replaced.
        g_params.wifi_keyid = 3;
        script(std::string("cred ") + c.script);
        if (!c.stored.empty()) {
            // shutdown_requester becomes non-negative once a restart has been asked for; it stays
            // -1 for a refusal.
            ASSERT_TRUE(run_until([] { return shutdown_requester() >= 0; }));
            EXPECT_EQ(stored(), c.stored);
            // The monitor ended with the restart request: a new one takes over.
            end_tasks();
            put("/sim/wpa.log", "");
            // The next case must not start before the new monitor reaches AP_SCAN, the end of its
            // configuration.
            task_create(wlan_monitor_task, 8192, 1, reinterpret_cast<intptr_t>("wlan0"),
                        "WPS-monitor");
            ASSERT_TRUE(run_until([&] { return log().find("AP_SCAN") != std::string::npos; }));
        } else {
            put("/sim/wpa.log", "");
            script("event P2P-GROUP-STARTED");
            // script() turns no kernel, so the event is handled only in the wait that follows,
            // after led_type has been set to 99.
            g_wlan.led_type = 99;
            ASSERT_TRUE(run_until([] { return g_wlan.led_type == WLAN_LED_GROUP_OWNER; }));
            EXPECT_EQ(shutdown_requester(), -1);
            EXPECT_EQ(stored(), "");
        }
    }
}

// --- The group owner ---------------------------------------------------------------------------

class WlanPassphrase : public BoardRoot {};

// wlan_anp_passphrase is not used here; wlan_ap_passphrase makes 8 alphanumeric characters, stores
// them with mode 0600, and returns the same text on the next call. A stored text that is not a
// passphrase, such as "short", is replaced by a new one.
TEST_F(WlanPassphrase, MadeOnceKeptPrivateAndDifferentPerBoard) {
    // Nine bytes: eight characters and the NUL.
    char first[9], again[9];
    ASSERT_EQ(wlan_ap_passphrase(first), 0);
    EXPECT_EQ(strlen(first), 8u);
    for (char c : std::string(first)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << first;
    struct stat st;
    ASSERT_EQ(stat(host(WLAN_AP_PASS_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(get(WLAN_AP_PASS_FILE), first);
    // A restart reads it back.
    ASSERT_EQ(wlan_ap_passphrase(again), 0);
    EXPECT_STREQ(again, first);
    // Another board (a kept file that is not a passphrase counts as none).
    put(WLAN_AP_PASS_FILE, "short");
    ASSERT_EQ(wlan_ap_passphrase(again), 0);
    EXPECT_EQ(strlen(again), 8u);
    EXPECT_STRNE(again, first);
    EXPECT_EQ(get(WLAN_AP_PASS_FILE), again);
}

// The SSID is "DIRECT-", then the name, then the postfix, with no NUL and at most 32 bytes. The
// name is cut to leave room for the postfix: a 30-character name with "-xy" keeps 22 characters,
// since 7 + 22 + 3 = 32. A postfix longer than the 25 bytes after "DIRECT-" is itself cut to them,
// and the name is dropped.
TEST(WlanGroupSsid, NameCutForThePostfix) {
    struct Case {
        const char* name;
        const char* postfix;
        std::string want;
    };
    const Case cases[] = {
        {"PS-0815", "", "DIRECT-PS-0815"},
        {"PS-0815", "-Office", "DIRECT-PS-0815-Office"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "", "DIRECT-ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "-xy", "DIRECT-ABCDEFGHIJKLMNOPQRSTUV-xy"},
        {"", "", "DIRECT-"},
        {"name", "0123456789012345678901234567", "DIRECT-0123456789012345678901234"},
    };
    for (const Case& c : cases) {
        uint8_t ssid[32];
        int n = p2p_build_ssid(ssid, c.name, c.postfix);
        ASSERT_LE(n, 32);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), static_cast<size_t>(n)), c.want);
    }
}

// The library's credential fields become the program's record bounded by
// its own sizes, whatever lengths the library gives; the SSID keeps a NUL.
TEST(WlanLibraryHooks, CredentialFieldsAreCopiedWithinTheRecord) {
    // Static, so the capture-less hook can store into them.
    static WpsCredential got;
    static int calls;
    calls = 0;
    board_supplicant_set_cred_hook([](const WpsCredential* c) {
        got = *c;
        ++calls;
    });
    uint8_t ssid[40];
    uint8_t key[80];
    for (size_t i = 0; i < sizeof ssid; ++i) ssid[i] = static_cast<uint8_t>('a' + i % 26);
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>('0' + i % 10);
    // This NUL lies inside the first 5 bytes and is copied as a byte; it does not end the SSID.
    ssid[3] = 0;
    const uint8_t mac[6] = {2, 0, 0x5e, 1, 2, 3};
    wps_cred_from_fields(ssid, 5, 0x20, 0x08, 2, key, 64, mac);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got.ssid_len, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.ssid), 5), std::string("abc\0e", 5));
    EXPECT_EQ(got.auth_type, 0x20);
    EXPECT_EQ(got.encr_type, 0x08);
    EXPECT_EQ(got.key_idx, 2);
    EXPECT_EQ(got.key_len, 64);
    EXPECT_EQ(memcmp(got.key, key, 64), 0);
    EXPECT_EQ(memcmp(got.mac, mac, 6), 0);
    // Lengths past the fields are cut to them.
    wps_cred_from_fields(ssid, sizeof ssid, 1, 1, 1, key, sizeof key, mac);
    EXPECT_EQ(got.ssid_len, 32);
    EXPECT_EQ(got.key_len, 64);
    // With no hook, nothing is called, so calls stays 2 after the third conversion.
    board_supplicant_set_cred_hook(nullptr);
    wps_cred_from_fields(ssid, 5, 0x20, 0x08, 2, key, 8, mac);
    EXPECT_EQ(calls, 2);
}

// The group's SSID and passphrase reach the library from the network code's
// hooks; without them, or with a buffer too small, the library keeps its own.
TEST(WlanLibraryHooks, GroupSsidAndPassphrase) {
    board_supplicant_set_p2p_hooks(nullptr, nullptr);
    uint8_t ssid[32];
    char pass[64];
    EXPECT_EQ(p2p_ssid_from_hook(ssid, "PS-0815", ""), -1);
    EXPECT_EQ(p2p_passphrase_from_hook(pass, sizeof pass), -1);
    board_supplicant_set_p2p_hooks(p2p_build_ssid, [](char* out) {
        memcpy(out, "AbCdEfGh", 9);
        return 0;
    });
    int n = p2p_ssid_from_hook(ssid, "PS-0815", "-x");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid), static_cast<size_t>(n)),
              "DIRECT-PS-0815-x");
    memset(pass, 'z', sizeof pass);
    ASSERT_EQ(p2p_passphrase_from_hook(pass, sizeof pass), 0);
    EXPECT_STREQ(pass, "AbCdEfGh");
    // A buffer of 8 cannot hold the 8 characters and the NUL, so the hook's value is refused with
    // -1.
    EXPECT_EQ(p2p_passphrase_from_hook(pass, 8), -1);
    board_supplicant_set_p2p_hooks(nullptr, nullptr);
}

// --- Station list and statistics
// ------------------------------------------------------------------

TEST(WlanChannel, Frequencies) {
    // In 2.4 GHz the channel is (f - 2407) / 5, e.g. 2472 gives 13, and 2484 is 14. 4915 and 4920
    // give (f - 4000) / 5, and 5 GHz gives (f - 5000) / 5, e.g. 5180 gives 36. A frequency off the
    // 5 MHz grid (2413) gives 0, as do 4930, 5330, 5490 and 5650, and 0 and negatives.
    const int cases[][2] = {{2412, 1},   {2472, 13},  {2484, 14}, {2417, 2},  {2413, 0},
                            {4920, 184}, {4915, 183}, {4930, 0},  {5035, 7},  {5650, 0},
                            {5660, 132}, {5490, 0},   {5330, 0},  {5320, 64}, {5865, 173},
                            {5180, 36},  {0, 0},      {-5, 0}};
    for (const auto& c : cases) EXPECT_EQ(wlan_channel(c[0]), c[1]) << c[0];
}

TEST(WlanStatus, NamedValuesComeFromTheirOwnLineOnly) {
    // "ssid=" must not match "bssid=", and the last line has no newline.
    const std::string reply =
        "bssid=02:00:00:00:01:00\nfreq=2412\nssid=Office\nwpa_state=COMPLETED\n"
        "p2p_device_address=02:00:00:00:02:00\nuuid=12345678-9abc";
    struct Case {
        WlanStatusField field;
        const char* value;
    } cases[] = {
        {wlan_status_ssid, "Office"},
        {wlan_status_state, "COMPLETED"},
        {wlan_status_p2p_address, "02:00:00:00:02:00"},
        {wlan_status_uuid, "12345678-9abc"},
    };
    for (const Case& c : cases) {
        const char* v = nullptr;
        // Each field function returns the value's length and points v at its start inside the
        // reply.
        int n = c.field(reply.data(), static_cast<int>(reply.size()), &v);
        EXPECT_EQ(std::string(v, static_cast<size_t>(n)), c.value);
    }
    // Cut before the SSID's line: nothing, as an empty text.
    const char* v = nullptr;
    // 30 bytes end inside the freq line, before any "ssid=" line.
    EXPECT_EQ(wlan_status_ssid(reply.data(), 30, &v), 0);
    EXPECT_STREQ(v, "");
}

TEST(WlanBss, ParsesTheReplyAndDecodesTheSsid) {
    WifiStation st;
    const std::string reply =
        "id=7\nbssid=00:11:22:33:44:55\nfreq=2484\nbeacon_int=100\ncapabilities=0x0411\n"
        "qual=0\nnoise=-92\nlevel=-51\nsnr=41\ntsf=0\nage=3\n"
        "ie=0003616263010882848b96\nflags=[WPA2-PSK-CCMP][ESS]\n"
        "ssid=a\\\"b\\\\c\\x00d\\xc3\\xa4\\xff\\e\nbssid=ff:ff:ff:ff:ff:ff\nno equals sign\n";
    wlan_bss_parse(&st, reply.data(), reply.size());
    EXPECT_EQ(st.id, 7);
    EXPECT_STREQ(st.bssid, "00:11:22:33:44:55");
    EXPECT_EQ(st.freq, 2484);
    EXPECT_EQ(st.channel, 14);
    EXPECT_EQ(st.capabilities, 0x411);
    EXPECT_EQ(st.noise, -92);
    EXPECT_EQ(st.level, -51);
    EXPECT_EQ(st.snr, 41);
    EXPECT_STREQ(st.flags, "[WPA2-PSK-CCMP][ESS]");
    // The "ssid=" line wins over the element; NUL, 0xff and ESC become ".".
    EXPECT_STREQ(st.ssid, "a\"b\\c.d\xc3\xa4..");
    ASSERT_EQ(st.ie_len, 11);
    EXPECT_EQ(st.ie[11], 0);
    EXPECT_EQ(st.ie[12], 0);

    WifiStation odd;
    // An odd number of hex digits leaves ie null. With no ssid line and no elements, ssid stays
    // null too.
    const std::string reply2 = "ie=00036162630\nbssid=x\n";
    wlan_bss_parse(&odd, reply2.data(), reply2.size());
    EXPECT_EQ(odd.ie, nullptr);
    EXPECT_EQ(odd.ssid, nullptr);

    WifiStation named;
    // With no ssid line, the name comes from the SSID element of ie.
    const std::string reply3 = "ie=0003613c62\n";
    wlan_bss_parse(&named, reply3.data(), reply3.size());
    EXPECT_STREQ(named.ssid, "a<b");
    // The parser's strings and element buffer belong to the caller and are freed with free.
    for (WifiStation* s : {&st, &odd, &named}) {
        free(s->bssid);
        free(s->flags);
        free(s->ssid);
        free(s->ie);
    }
}

// Renders the element list as HTML into a 4096-byte buffer and returns what was written.
std::string ie_text(const std::vector<uint8_t>& ie) {
    char buf[4096];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    wlan_ie_text(&out, ie.data(), static_cast<int>(ie.size()));
    return std::string(buf, out.len);
}

// Each element shows as IE:[id|len] followed by HTML-escaped text for the SSID element and hex
// otherwise. A single byte with no length shows nothing. An element whose length runs past the end
// stops the walk with nothing shown for it. RSN elements are decoded only as far as their bytes
// reach, so a suite count larger than what remains ends the decode after the count.
TEST(WlanElements, WalkStopsAtAnElementThatDoesNotFitAndReadsOnlyWhatExists) {
    struct Case {
        std::vector<uint8_t> ie;
        std::string want;
    };
    const std::string pad = "\n            ";
    const Case cases[] = {
        {{}, ""},
        {{0x00}, ""},
        {{0x00, 0x05, 'a'}, ""},  // cut
        {{0x00, 0x00}, "\nIE:[00|  0] "},
        {{0x00, 0x02, '<', 'x', 0x03, 0x01, 0x06},
         "\nIE:[00|  2] &lt;x   (Service Set Identity (SSID))\nIE:[03|  1] 06 "},
        // A two-byte RSN element: only the version.
        {{0x30, 0x02, 0x01, 0x00, 0xdd, 0x00},
         "\nIE:[30|  2] 01 00    ((802.11i)Robust Security Network)" + pad +
             "RSN Ver.1.0\nIE:[DD|  0] "},
        // A whole RSN element: one pairwise, one AKM, capabilities 0xa8.
        {{0x30, 0x14, 1, 0, 0, 0x0f, 0xac, 4, 1,    0, 0,    0x0f,
          0xac, 4,    1, 0, 0, 0x0f, 0xac, 2, 0xa8, 0, 0x07, 0x00},
         "\nIE:[30| 20] 01 00 00 0F AC 04 01 00 00 0F AC 04 01 00 00 0F AC 02 A8 00    "
         "((802.11i)Robust Security Network)" +
             pad +
             "RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:1: 4(CCMP) AuthSuits:1: 2 (Pre-shared "
             "key )" +
             pad + "Capabilities:a8(PreAuth:1 NoPair:0 PTKCnt:2 GTKtCnt:2)\nIE:[07|  0] "},
        // The counts claim more suites than the element holds.
        {{0x30, 0x0a, 1, 0, 0, 0x0f, 0xac, 2, 9, 0, 0, 0x0f, 0x32, 0x00},
         "\nIE:[30| 10] 01 00 00 0F AC 02 09 00 00 0F    ((802.11i)Robust Security Network)" + pad +
             "RSN Ver.1.0 GrpCiphers:2(TKIP) PairCiphers:9:\nIE:[32|  0] "},
    };
    for (const Case& c : cases) EXPECT_EQ(ie_text(c.ie), c.want);
    // 40 bytes of data: the hex dump breaks the line, with the padding, after the 32nd byte, 1F.
    std::vector<uint8_t> long_ie = {0x01, 40};
    for (int i = 0; i < 40; ++i) long_ie.push_back(static_cast<uint8_t>(i));
    std::string t = ie_text(long_ie);
    EXPECT_NE(t.find("1F " + pad + "20 "), std::string::npos) << t;
}

// 300 stations with markup in their SSID and flags are put on the list by hand, and the section is
// written from a task into 16384 bytes. Every text comes out HTML-escaped and the count shows all
// 300. Only as many station blocks as fit are written, then a line counting the rest. The closing
// tags still end the output, which is not cut.
TEST_F(Wlan, StatisticsEscapeAndStayWithinTheBlock) {
    g_wlan.last_scan = static_cast<uint64_t>(ticks_now());
    put("/sim/wpa_status", "wpa_state=COMPLETED\nssid=<b>\n");
    for (int i = 0; i < 300; ++i) {
        WifiStation* st = new WifiStation;
        char bssid[32];
        snprintf(bssid, sizeof bssid, "00:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        st->bssid = strdup(bssid);
        st->ssid = strdup("<script>x</script>");
        st->flags = strdup("[ESS]&");
        st->freq = 2412;
        st->channel = 1;
        // Each station goes on the head of the global list and is counted by hand; TearDown's
        // wlan_stations_clear empties the list again.
        st->next = g_wifi_stations;
        g_wifi_stations = st;
        ++g_wifi_station_count;
    }
    static std::vector<char> buf(16384);
    static size_t written = 0;
    static int cut = 0;
    in_task([](intptr_t, intptr_t) {
        HtmlOut out;
        out_init(&out, buf.data(), buf.size());
        wvlan_html_stats(&out, 2);
        written = out.len;
        cut = out.cut;
    });
    std::string text(buf.data(), written);
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_NE(text.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(text.find("[ESS]&amp;"), std::string::npos);
    EXPECT_NE(text.find("cnt:300"), std::string::npos);
    size_t shown = 0;
    for (size_t p = 0; (p = text.find("-- No.:", p)) != std::string::npos; ++p) ++shown;
    EXPECT_GT(shown, 10u);
    EXPECT_LT(shown, 300u);
    // The left-out line counts exactly the stations that got no block.
    EXPECT_NE(text.find("... " + std::to_string(300 - shown) + " stations left out\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 24), "</PRE>\n</tbody></TABLE>\n");
}

// A BSS-ADDED event makes the monitor send "BSS <bssid>", answered from the file of that name
// under /sim/wpa_bss. With no such file there is no reply and no station. For the listed station,
// level -60 shows as [80%] in the link status, and BSS-REMOVED takes it off the list again.
TEST_F(Wlan, StationListFollowsTheEvents) {
    g_params.wifi_mode = 1;
    g_params.eap_auth_type = 1;
    mkdir(host("/sim/wpa_bss").c_str(), 0755);
    put("/sim/wpa_bss/00:11:22:33:44:55", "id=3\nbssid=00:11:22:33:44:55\nlevel=-60\nssid=home\n");
    start();
    script("event CTRL-EVENT-BSS-ADDED 3 00:11:22:33:44:55");
    script("event CTRL-EVENT-BSS-ADDED 4 00:11:22:33:44:66");  // no reply: not added
    ASSERT_TRUE(run_until([] { return g_wifi_station_count == 1; }));
    // This waits until the query about the unknown BSS is logged, so the count check comes after
    // that event was handled.
    run_until([&] { return log().find("BSS 00:11:22:33:44:66") != std::string::npos; });
    EXPECT_EQ(g_wifi_station_count, 1);
    int level, snr, noise;
    // wvlan_get_level finds the station by the bssid in the given status text and takes its level
    // from the list.
    wvlan_get_level("bssid=00:11:22:33:44:55\nssid=home\n", &level, &snr, &noise);
    EXPECT_EQ(level, -60);
    char line[256];
    g_params.wifi_name = "home";
    int n = wlan_link_status(line, sizeof line, 0);
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)), "[80%] Infra:home [0/0]");
    script("event CTRL-EVENT-BSS-REMOVED 3 00:11:22:33:44:55");
    ASSERT_TRUE(run_until([] { return g_wifi_station_count == 0; }));
}

}  // namespace
