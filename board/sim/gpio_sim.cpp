// Simulated "/dev/gpio": the 10 ms tick counter from the monotonic clock, and
// board-state, LED and serial line-driver requests appended as text lines to
// <root>/sim/gpio.log, where tests read them; network activity requests to
// <root>/sim/activity.log.  The LED lines present come from <root>/sim/leds
// (a hexadecimal mask), 0x0f when that file is missing.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "board/sim/sim_device.h"

namespace {

// Each request code is matched exactly against the request argument. Any other request fails with
// ENOTTY, and nothing is logged for it.
constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;
constexpr unsigned long GPIO_SET_BOARD_STATE = 0x40040ac2;
constexpr unsigned long GPIO_SET_SHUTDOWN_STATE = 0x40040ac3;
constexpr unsigned long GPIO_SET_LED = 0x40140aca;
constexpr unsigned long GPIO_GET_LEDS = 0x80140ac9;
constexpr unsigned long GPIO_LINE_DRIVER_PROBE = 0x80040ab7;
constexpr unsigned long GPIO_LINE_DRIVER_SET = 0x40040abb;
constexpr unsigned long GPIO_ACTIVITY_LED = 0x40040ac8;

// Opens the board file afresh for every line and appends one line to it. If the file cannot be
// opened, the line is dropped silently. Five ints are always passed, and fprintf ignores the ones
// fmt does not use.
void sim_log(const char* file, const char* fmt, int a, int b = 0, int c = 0, int d = 0,
             int e = 0) {
    FILE* f = fopen(board_path(file).c_str(), "a");
    if (!f) return;
    fprintf(f, fmt, a, b, c, d, e);
    fputc('\n', f);
    fclose(f);
}

void gpio_log(const char* fmt, int a, int b = 0, int c = 0, int d = 0, int e = 0) {
    sim_log("/sim/gpio.log", fmt, a, b, c, d, e);
}

// Every request reads or writes arg with memcpy, so arg must point at a buffer of the size that
// request uses: 8 bytes for ticks, 20 for the LED words, and 4 for the rest.
struct GpioSim : ControlSimDevice {
    int ioctl(int, unsigned long request, void* arg) override {
        switch (request) {
            case GPIO_GET_TICKS: {
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                // Whole seconds count 100 ticks each, and the nanoseconds add one tick per 10 ms.
                // For example, 12 s and 345000000 ns give 1200 + 34 = 1234 ticks. The value is
                // 64-bit so it cannot wrap.
                int64_t t = static_cast<int64_t>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
                memcpy(arg, &t, sizeof t);
                return 0;
            }
            case GPIO_SET_BOARD_STATE: {
                int32_t v;
                memcpy(&v, arg, sizeof v);
                gpio_log("state 0x%x", v);
                return 0;
            }
            case GPIO_SET_SHUTDOWN_STATE: {
                int32_t v;
                memcpy(&v, arg, sizeof v);
                gpio_log("shutdown state %d", v);
                return 0;
            }
            case GPIO_SET_LED: {
                // Five 32-bit words in order: lines mask, pattern, repeat, mode and period. They
                // are logged as given and not checked.
                int32_t w[5];
                memcpy(w, arg, sizeof w);
                gpio_log("led lines=0x%x pattern=%d repeat=%d mode=%d period=%d", w[0], w[1], w[2],
                         w[3], w[4]);
                return 0;
            }
            case GPIO_GET_LEDS: {
                // The mask stays 0x0f when the file is missing or does not start with a
                // hexadecimal number. The file replaces only the first word, and the other four
                // are always 0.
                int32_t w[5] = {0x0f, 0, 0, 0, 0};
                if (FILE* f = fopen(board_path("/sim/leds").c_str(), "r")) {
                    unsigned mask;
                    if (fscanf(f, "%x", &mask) == 1) w[0] = static_cast<int32_t>(mask);
                    fclose(f);
                }
                memcpy(arg, w, sizeof w);
                return 0;
            }
            case GPIO_LINE_DRIVER_PROBE: {
                // The probe always answers 0.
                int32_t v = 0;
                memcpy(arg, &v, sizeof v);
                return 0;
            }
            case GPIO_LINE_DRIVER_SET: {
                int32_t v;
                memcpy(&v, arg, sizeof v);
                gpio_log("line driver %d", v);
                return 0;
            }
            case GPIO_ACTIVITY_LED: {
                int32_t v;
                memcpy(&v, arg, sizeof v);
                sim_log("/sim/activity.log", "activity lines=0x%x", v);
                return 0;
            }
            default:
                errno = ENOTTY;
                return -1;
        }
    }
};

int gpio_open(std::string_view path, int, SimDevice** dev) {
    return sim_open_control(path, "/dev/gpio", new GpioSim, dev);
}

const SimDriver gpio_driver = {"/dev/gpio", gpio_open};

}  // namespace

// Until this runs, opening "/dev/gpio" has no driver to reach.
void gpio_sim_register() {
    sim_register(&gpio_driver);
}
