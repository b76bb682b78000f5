// The stop sequence of task "shutdown": what the program closes, stops, saves
// and leaves behind, in its order, before it exits with the code that tells
// the start script what happened.
#include "app/shutdown.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "board/board.h"
#include "core/cert_gen.h"
#include "core/firmware_image.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/timer.h"
#include "net/access_list.h"
#include "net/bonjour.h"
#include "net/ipsec.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "snmp/printer_channels.h"

namespace {

// The board state written at shut-down.
constexpr unsigned long GPIO_SET_SHUTDOWN_STATE = 0x40040ac3;
constexpr int32_t BOARD_STATE_STOPPING = -1;
constexpr int32_t BOARD_STATE_STOPPED = 2;

void gpio_shutdown_state(int32_t state) {
    if (g_gpio_fd < 0) return;
    dev_ioctl(g_gpio_fd, GPIO_SET_SHUTDOWN_STATE, &state);
}

// Boards whose board-state request at the start of the stop is not sent
// (the status LED boards).
bool board_skips_stopping_state(uint32_t hw) {
    return hw == HW_TESSANE_B || hw == HW_NUV;
}

bool board_takes_stopped_state(uint32_t hw) {
    switch (hw) {
        case 283:
        case 284:
        case HW_TESSANE_A:
        case HW_TESSANE_B:
        case HW_TESSANE_C:
        case HW_PORT_LEDS_B:
        case 306:
        case HW_NUV:
            return true;
        default:
            return false;
    }
}

// Holds the parameter store until the exit, so that no setting changes any
// more.  While the storage layer is busy the task sleeps between tries, so
// the other tasks run and the layer's user can finish.  An image still being
// received was cut at the stop's start (its sender could keep the layer for
// as long as an upload may take) and its feeder refuses it; an image being written is
// waited for, but never past the stop's bound: the writer puts the status
// word that makes it the image last, so a write cut by the exit never boots.
constexpr Tick STORE_HOLD_TICKS = 300;
constexpr Tick STORE_CUT_RETRY_TICKS = 5;  // the cut feeder lets go at once

void store_hold(int reason, bool cut) {
    const Tick began = ticks_now();
    long retry = SHUTDOWN_STORE_RETRY_TICKS;
    board_wait_setting("STOP_STORE_PAUSE_TICKS", &retry);  // the host board's tests
    for (;;) {
        bool held = params_store_hold() == 0;
        Tick left = shutdown_wait_bound(STORE_HOLD_TICKS - (ticks_now() - began));
        if (!held && left <= 0) {
            printf(
                "shutdown: the storage layer is still in use (firmware state %d) after %lld "
                "ticks: the stop goes on without holding the parameter store\n",
                g_flash_state.load(), static_cast<long long>(ticks_now() - began));
            return;
        }
        if (reason != SHUTDOWN_FLASHED || !held) {
            Tick pause = cut && !held ? STORE_CUT_RETRY_TICKS : static_cast<Tick>(retry);
            if (pause < 1) pause = 1;  // the layer's user must get its turn
            if (pause > left) pause = left;
            if (pause > 0) task_wait(0, pause);
        }
        if (held) return;
    }
}

void remove_board_file(const char* path) {
    if (unlink(board_path(path).c_str()) != 0 && errno != ENOENT) perror(path);
}

void warmstart_mark() {
    std::string path = board_path("/var/warmstart");
    if (access(path.c_str(), F_OK) == 0) return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("/var/warmstart");
        return;
    }
    close(fd);
}

}  // namespace

void shutdown_task(intptr_t reason_arg, intptr_t) {
    int reason = static_cast<int>(reason_arg);
    uint32_t hw = g_product.hw_project;
    printf("shutdown: reason %d, %d SIGPIPE signals\n", reason, static_cast<int>(sigpipe_count()));

    connmgr_close_listeners(&g_connmgr);  // a new client is refused at once
    // An image still being received is cut before the ports' stops take their
    // time: one that came whole during them would be answered as taken and
    // then be cut while it is written.
    const bool image_cut = flash_feed_stop() != 0;
    cert_generate_stop();  // a key being made is given up
    // The supplicant runs for the WLAN or for 802.1X on the wire.
    if (wlan_supplicant_running()) wlan_terminate();
    const bool live_ports = !ports_shutdown();
    // The stopped ports cut the jobs in flight: each way in tells its client
    // that its job failed before the connections close.
    job_wait_none_holding(shutdown_wait_bound(JOB_STOP_END_TICKS), live_ports);
    // The printers' cached alert and counter texts go with them.
    osva_alert_cache_release();
    osva_event_cache_release();
    job_table_close();  // saves "/var/JobList.1"
    if (g_gpio_fd >= 0 && !board_skips_stopping_state(hw)) {
        gpio_shutdown_state(BOARD_STATE_STOPPING);
        task_wait(0, 1);
    }
    store_hold(reason, image_cut);
    if (g_params.bonjour && g_bonjour) bonjour_goodbye(g_bonjour);
    stop_racoon();
    connmgr_close_all(&g_connmgr);
    ipaccess_flush();
    wlan_supplicant_stop();
    net_stop();
    if (board_takes_stopped_state(hw)) gpio_shutdown_state(BOARD_STATE_STOPPED);

    if (reason == SHUTDOWN_FLASHED) shutdown_exit(EXIT_FLASHED);  // "/tmp/alive" stays
    if (reason == SHUTDOWN_FACTORY) {
        if (params_store_erase() != 0) printf("shutdown: erasing the parameter store failed\n");
        remove_board_file("/etc/life");
        remove_board_file("/etc/crash");
        remove_board_file(WLAN_AP_PASS_FILE);
    }
    raw_send_stop();
    params_store_release();
    if (g_gpio_fd >= 0) {
        dev_close(g_gpio_fd);
        g_gpio_fd = -1;
    }
    warmstart_mark();                 // the next start is a warm start
    remove_board_file("/tmp/alive");  // and counts no crash
    shutdown_exit(EXIT_ORDERLY);
}
