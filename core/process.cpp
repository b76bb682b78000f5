// The process frame's shared values, the board services and the main loop's
// waits.
#include "core/process.h"

#include <sys/select.h>

#include "board/board.h"
#include "core/param_store.h"
#include "core/poll.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "core/utils.h"

int g_gpio_fd = -1;
uint8_t g_has_button = 0;
int32_t g_button_presses = 0;
pthread_t g_main_thread;
Tick g_last_timer_tick = 0;
FILE* g_log = stdout;
const char* g_eth_ifname = "eth0";
const char* g_wlan_ifname = "wlan0";
int g_http_port = 1080;
int g_https_port = 443;

namespace {

constexpr unsigned long GPIO_ACTIVITY_LED = 0x40040ac8;

int (*g_loop_sleeper)(int fd, long usec) = nullptr;

bool no_port_job() {
    return false;
}
bool (*g_port_job)() = no_port_job;

}  // namespace

// --- Main loop waits -----------------------------------------------------------------

bool loop_sleep_allowed(bool port_job, int storage_open, int free_buffers, Tick since_last_frame) {
    return !port_job && storage_open == 0 && free_buffers == LOOP_RAW_RX_BUFFERS &&
           since_last_frame >= 2;
}

void loop_set_port_job_check(bool (*port_job)()) {
    g_port_job = port_job ? port_job : no_port_job;
}

int loop_may_sleep() {
    return loop_sleep_allowed(g_port_job(), storage_open_count(), raw_rx_free_count(),
                              ticks_now() - raw_last_frame_tick())
               ? 1
               : 0;
}

long loop_wait_usec(long usec) {
    int64_t next = task_wake_due();
    return next >= 0 && next < usec ? static_cast<long>(next) : usec;
}

int loop_idle_wait(int fd) {
    if (g_loop_sleeper) return g_loop_sleeper(fd, LOOP_SLEEP_USEC);
    if (ticks_faked()) return 0;  // a test clock does not move while we sleep
    // The packet socket sees only the frames the raw layer takes: no frame
    // keeps the loop awake while connections are served, so a ready task
    // ends the sleep before it begins, the next timer bounds it, and the
    // connections (and the devices of the poll manager) end it too.
    if (task_ready_count() > 0) return 0;
    long usec = loop_wait_usec(LOOP_SLEEP_USEC);
    if (!g_timer_list.empty()) {
        Tick left = reinterpret_cast<const Timer*>(g_timer_list.next)->expiry - ticks_now();
        long until = left > 0 ? static_cast<long>(left) * (1000000 / TICKS_PER_SECOND) : 0;
        if (until < usec) usec = until;
    }
    if (g_connmgr.count > 0 || fd_watchable(fd)) return connmgr_sleep(&g_connmgr, fd, usec);
    struct timeval tv = {0, usec};
    return select(0, nullptr, nullptr, nullptr, &tv);
}

int loop_tick_wait(int fd) {
    long usec = loop_wait_usec(LOOP_TICK_USEC);
    if (task_ready_count() > 0) return 0;
    if (g_loop_sleeper) return g_loop_sleeper(fd, LOOP_TICK_USEC);
    return connmgr_sleep(&g_connmgr, fd, usec);
}

void loop_set_sleeper(int (*sleeper)(int fd, long usec)) {
    g_loop_sleeper = sleeper;
}

// --- Board services ------------------------------------------------------------

void gpio_request(unsigned long request, void* data) {
    if (g_gpio_fd < 0) return;
    dev_ioctl(g_gpio_fd, request, data);
}

void led_request(int32_t lines, int32_t pattern, int32_t repeat) {
    GpioLedRequest r = {lines, pattern, repeat, 0, 0};
    gpio_request(GPIO_SET_LED, &r);
}

void led_set(int32_t lines, int32_t pattern) {
    led_request(lines, pattern, 1);
}

void port_led_set(int port, int32_t lines) {
    if (!board_has_port_leds() || port < 0 || port > 2) return;
    int shift = 8 * (port + 1);
    led_request(static_cast<int32_t>(3u << shift), 0, 1);
    if (lines != 0) led_request(static_cast<int32_t>(static_cast<uint32_t>(lines) << shift), 1, 1);
}

// The driver counts time in 10 ms ticks: a second activity request within
// one tick tells it nothing more, and a busy server would send one for every
// read and write (a system call each on the board).
constexpr int64_t ACTIVITY_LED_INTERVAL_US = 1000000 / TICKS_PER_SECOND;

void net_activity_led() {
    if (g_gpio_fd < 0) return;
    static int64_t last_us = 0;
    static bool sent = false;
    int64_t now = monotonic_us();
    if (sent && now >= last_us && now - last_us < ACTIVITY_LED_INTERVAL_US) return;
    sent = true;
    last_us = now;
    uint32_t hw = g_product.hw_project;
    int32_t lines = (hw == 297 || hw == 302 || hw == 303 || hw == 304) ? 7 : 1;
    dev_ioctl(g_gpio_fd, GPIO_ACTIVITY_LED, &lines);
}

int is_warm_start() {
    int warm = file_exists("/var/warmstart");
    printf("is%sStart\n", warm ? "warm" : "cold");
    return warm;
}
