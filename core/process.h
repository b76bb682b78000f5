// The process frame's shared values, the board services and the main loop's
// waits.  Start-up (app/startup.cpp) fills the values from the command line
// and opens the GPIO board driver; every floor reads them and lights the
// LEDs through the board services; the network step of the raw frame layer
// takes the loop's waits.
//
// Everything here runs in the kernel context or a task and never waits,
// except the loop's waits, which only the main loop takes.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "core/timer.h"

// Requests of the GPIO board driver "/dev/gpio".
constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;        // reads the 64-bit tick counter
constexpr unsigned long GPIO_SET_BOARD_STATE = 0x40040ac2;  // writes the board state at start
constexpr unsigned long GPIO_SET_LED = 0x40140aca;          // writes a GpioLedRequest
constexpr unsigned long GPIO_GET_LEDS = 0x80140ac9;         // reads the mask of LED lines present

// The record passed to the GPIO driver for LEDs.
struct GpioLedRequest {
    int32_t lines;    // bit mask of LED lines; -1 = all
    int32_t pattern;  // 1 on, 0 off
    int32_t repeat;
    int32_t mode;
    int32_t period;
};

// Process-wide values owned by the frame.
extern int g_gpio_fd;              // "/dev/gpio", -1 until opened
extern uint8_t g_has_button;       // "/dev/button0" could be opened at start
extern int32_t g_button_presses;   // the button's presses (short and long) since start
extern pthread_t g_main_thread;    // the thread that runs the kernel
extern Tick g_last_timer_tick;     // the main loop's last timer run
extern FILE* g_log;                // the log stream (-o); nothing is written to it
extern const char* g_eth_ifname;   // -i, "eth0"
extern const char* g_wlan_ifname;  // -w, "wlan0"
extern int g_http_port;            // -p, shown in the usage text only
extern int g_https_port;           // -P, the HTTPS port of the service table

// --- Main loop waits ------------------------------------------------------------
// The four conditions of the loop's only sleep: no printer port has a job,
// the storage layer is closed, all raw receive buffers are free, and the last
// frame for this host is at least 2 ticks old.  Ready tasks do not matter.
int loop_may_sleep();
bool loop_sleep_allowed(bool port_job, int storage_open, int free_buffers, Tick since_last_frame);
constexpr int LOOP_RAW_RX_BUFFERS = 48;
constexpr long LOOP_SLEEP_USEC = 30000;
// Whether a printer port has a job: the port manager's answer, which the
// assembly gives at start-up.  Until then no port has one.
void loop_set_port_job_check(bool (*port_job)());
// The sleep: select() of at most 30 ms, and not past the next timer, on fd
// (the packet socket; none when negative) and the poll manager's sets; the
// select result.  0 at once while a task is ready.  With a test clock
// (ticks_faked) it returns at once.
int loop_idle_wait(int fd);
// The wait while the loop may not sleep: at once when a task is ready, else
// select() of at most one tick (LOOP_TICK_USEC) on fd (the packet socket;
// none when negative) and the poll manager's sets, which hold the
// connections and the port devices; the select result.  A port job thus
// costs no processor time while nothing moves, and a ready descriptor ends
// the wait at once.  With a test clock it returns at once.
constexpr long LOOP_TICK_USEC = 10000;
int loop_tick_wait(int fd);
// usec, or less when a task_wait_us ends sooner (0 when one has just ended:
// its task is ready to run).
long loop_wait_usec(long usec);
// Tests count the sleeps and tick waits (usec tells which) instead of
// waiting; nullptr restores select().
void loop_set_sleeper(int (*sleeper)(int fd, long usec));

// --- Board services (callable from anywhere; they never wait) --------------
// Sends {lines, pattern, 1, 0, 0}; nothing when "/dev/gpio" is not open.
void led_set(int32_t lines, int32_t pattern);
// Sends {lines, pattern, repeat, 0, 0}; nothing when "/dev/gpio" is not open.
void led_request(int32_t lines, int32_t pattern, int32_t repeat);
// Any request of the GPIO driver; nothing when "/dev/gpio" is not open.
void gpio_request(unsigned long request, void* data);
// The LED pair of a printer port (boards 303 and 304 only): both off, then
// lines on when not 0.
void port_led_set(int port, int32_t lines);
// Flashes the network activity LED (every transfer of a connection; the
// lines depend on the board); nothing when "/dev/gpio" is not open.
void net_activity_led();
// 1 when "/var/warmstart" exists (a restart by the system itself); prints
// "iswarmStart" or "iscoldStart".
int is_warm_start();
