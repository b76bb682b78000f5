// The board's button: task "buttond" with its lamp test, the button's
// connection in the poll manager, and the actions of a press.
#include "app/button.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/wlan_control.h"
#include "net/netif.h"
#include "ports/port_manager.h"
#include "services/status_blocks.h"

namespace {

// Runs the board's button: buttond_start opens the button device, rewrites two words of its
// configuration and hands the descriptor to task buttond. The task registers the device with the
// poll manager as the one connection held in g_button, runs the lamp test, lights the LEDs of
// connected ports, then sleeps until the port stop event, unregisters and closes the device.
// Presses arrive through button_event, which passes the first character read to button_action.
constexpr int BUTTOND_STACK = 512;
constexpr Tick LAMP_TEST_TICKS = 100;
constexpr size_t BUTTON_READ_MAX = 32;

constexpr int WPS_STACK = 2048;
constexpr int STATUS_PAGE_STACK = 2048;
constexpr int WIFI_MODE_WPS = 4;

Connection* g_button = nullptr;

// The extra lines that some boards light together with a lamp-test line.
int32_t lamp_test_lines(int line) {
    uint32_t lines = 1u << line;
    uint32_t hw = g_product.hw_project;
    if (hw == HW_PORT_LEDS_A || hw == HW_PORT_LEDS_B) {
        if (line == 0) lines |= 0x100;
        if (line == 1) lines |= 0x10000;
    } else if (hw == HW_TESSANE_C || hw == HW_TESSANE_A) {
        if (line == 1) lines |= 8;
    }
    return static_cast<int32_t>(lines);
}

void lamp_test() {
    GpioLedRequest present = {};
    gpio_request(GPIO_GET_LEDS, &present);
    led_request(-1, 1, 0);
    uint32_t mask = static_cast<uint32_t>(present.lines);
    // Each line present in the mask is lit alone for LAMP_TEST_TICKS and then turned off, so the
    // test takes 100 ticks per present line.
    for (int line = 0; line < 32; ++line) {
        if (!(mask & (1u << line))) continue;
        int32_t lines = lamp_test_lines(line);
        led_request(lines, 1, 1);
        task_wait(0, LAMP_TEST_TICKS);
        led_request(lines, 0, 1);
    }
}

// The status page printer and the WPS session, started by the button.
void start_status_page_print() {
    task_create(statuspage_task, STATUS_PAGE_STACK, -1, 0, "SPg3");
}

}  // namespace

int buttond_start() {
    if (!g_has_button) return -1;
    int fd = dev_open("/dev/button0", O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    int32_t config[5] = {};
    // The task is only created if the driver accepts both the read and the rewrite of the
    // configuration.
    if (dev_ioctl(fd, BUTTON_GET_CONFIG, config) == 0) {
        config[2] = 5000;
        config[3] = 5050;
        if (dev_ioctl(fd, BUTTON_SET_CONFIG, config) == 0) {
            int id = task_create(buttond_task, BUTTOND_STACK, 0, fd, "buttond");
            if (id >= 0) return id;
        }
    }
    // Every failure after the open ends here, including a failed task_create, so the descriptor is
    // closed on each path.
    dev_close(fd);
    return -1;
}

void buttond_task(intptr_t, intptr_t arg2) {
    int fd = static_cast<int>(arg2);
    // A button that cannot be watched does not stop the task: it still runs the lamp test and
    // waits, and only the removal is skipped.
    bool watched = button_poll_add(fd) == 0;
    lamp_test();
    for (int port = 0; port < static_cast<int>(g_product.usb_ports_phy); ++port) {
        // The PORT_MAX check keeps the g_port_physical index in range when usb_ports_phy is
        // larger.
        if (port < PORT_MAX && g_port_physical[port] && g_port_physical[port]->is_connected())
            port_led_set(port, 1);
    }
    uint32_t hw = g_product.hw_project;
    if (hw == HW_TESSANE_B || hw == HW_NUV) {
        led_set(2, 1);
        led_set(8, 0);
    } else if (hw == HW_PORT_LEDS_A || hw == HW_PORT_LEDS_B) {
        led_set(8, 0);
    }
    task_wait(EV_PORT_STOP, 0);
    if (watched) button_poll_remove(fd);
    dev_close(fd);
    task_exit();
}

int button_poll_add(int fd) {
    // Only one button connection can exist: while g_button is set, a second add returns -1.
    if (g_button || !fd_watchable(fd)) return -1;
    Connection* c = conn_new();
    if (!c) return -1;
    c->sockfd = fd;
    c->connected = 1;
    c->task = task_self();
    c->cb_function = button_event;
    c->cb_data = c;
    if (set_readfds(&g_connmgr, fd) != 0) {
        // The descriptor is detached before conn_free for the same reason as in
        // button_poll_remove: the device stays open for its caller.
        c->sockfd = -1;
        conn_free(c);
        return -1;
    }
    connmgr_link(&g_connmgr, c);
    g_button = c;
    return 0;
}

void button_poll_remove(int fd) {
    // A descriptor other than the watched one is ignored and g_button stays set.
    if (!g_button || g_button->sockfd != fd) return;
    clr_readfds(&g_connmgr, fd);
    g_button->sockfd = -1;  // the device stays open for its owner
    conn_free(g_button);
    g_button = nullptr;
}

void button_action(char c) {
    switch (c) {
        case '0':
            if (wlan_state() == WLAN_ACTIVE && g_params.wifi_mode == WIFI_MODE_WPS)
                task_create(wps_task, WPS_STACK, reinterpret_cast<intptr_t>(g_wlan_ifname), 0,
                            "WPS");
            start_status_page_print();
            break;
        case '1':
            led_set(-1, 1);  // all lines on; nothing when "/dev/gpio" is not open
            request_shutdown(SHUTDOWN_FACTORY);
            break;
        default:
            break;
    }
}

void button_event(int fd, int, void*) {
    char buf[BUTTON_READ_MAX];
    ssize_t n = dev_read(fd, buf, sizeof buf);
    if (n <= 0) return;
    // A press is counted as it is acted on: by the first character read.
    if (buf[0] == '0' || buf[0] == '1') ++g_button_presses;
    // Any further characters from the same read are dropped.
    button_action(buf[0]);
}
