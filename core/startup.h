// The process frame: start-up in its fixed order, the main loop that drives
// the task kernel, and the board services (GPIO board state and LEDs, the
// button's task "buttond").
//
// Everything here runs in the kernel context (main, the main loop) unless it
// is marked "task only".  The static initialisers of all modules run as one
// explicit sequence, static_init_all(), first in main.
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
// Requests of the button driver "/dev/button0": its five-word configuration.
constexpr unsigned long BUTTON_GET_CONFIG = 0x80145c00;
constexpr unsigned long BUTTON_SET_CONFIG = 0x40145c01;

// Exit status when the host board refuses to start (no board root, or the
// machine's own network namespace).  The start script does not restart it.
constexpr int EXIT_REFUSED = 3;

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
extern pthread_t g_main_thread;    // the thread that runs the kernel
extern Tick g_last_timer_tick;     // the main loop's last timer run
extern FILE* g_log;                // the log stream (-o); nothing is written to it
extern const char* g_eth_ifname;   // -i, "eth0"
extern const char* g_wlan_ifname;  // -w, "wlan0"
extern int g_http_port;            // -p, shown in the usage text only
extern int g_https_port;           // -P, the HTTPS port of the service table

// The explicit sequence of static initialisers, run first in main (after the
// host board's isolation check), in the order that module state depends on.
void static_init_all();

// The program after the static initialisers: start-up, then the main loop.
[[noreturn]] void printsrv_main(int argc, char** argv);

// --- Start-up steps (in the order printsrv_main calls them) -----------------
// Counters: "/etc/life" + 1; "/etc/crash" + 1 when "/tmp/alive" survived the
// last run; "/tmp/alive" = its old value + 1.
void boot_counters_update();
// Reads the options; returns -1 when they are done.  -h and unknown options
// print the usage text and exit with -1.  *ip_option gets the -I text.
int parse_options(int argc, char** argv, const char** ip_option);
// The -I text as four decimal numbers "%d.%d.%d.%d" (each 0..255); 1 and the
// address in network order, or 0 for any other text.
int parse_ip_option(const char* text, uint32_t* address);
// Opens the button and checks its configuration; creates task "buttond".
// Returns its id, or -1 (no button, or the driver refused the configuration).
int buttond_start();

// --- Main loop ----------------------------------------------------------------
// One turn: a SIGINT restart request, timers (at most once per tick), the
// network step, the printer status check, one ready task.
void main_loop_turn();
// The four conditions of the loop's only sleep: no printer port has a job,
// the storage layer is closed, all raw receive buffers are free, and the last
// frame for this host is at least 2 ticks old.  Ready tasks do not matter.
int loop_may_sleep();
bool loop_sleep_allowed(bool port_job, int storage_open, int free_buffers, Tick since_last_frame);
constexpr int LOOP_RAW_RX_BUFFERS = 48;
constexpr long LOOP_SLEEP_USEC = 30000;
// The sleep: select() of at most 30 ms on fd (on no descriptor when fd < 0);
// the select result.  With a test clock (ticks_faked) it returns at once.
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
// The LED pair of a printer port (boards 303 and 304 only): both off, then
// lines on when not 0.
void port_led_set(int port, int32_t lines);
// 1 when "/var/warmstart" exists (a restart by the system itself); prints
// "iswarmStart" or "iscoldStart".
int is_warm_start();

// Task "buttond" (task only): the lamp test, the port LEDs, then it waits for
// the stop request 0x400000.  arg2 is the button's descriptor.
void buttond_task(intptr_t arg1, intptr_t arg2);
