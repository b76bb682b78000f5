// The program's start: the static initialisers of all modules as one explicit
// sequence, start-up in its fixed order, and the main loop that drives the
// task kernel.  The values the frame shares with every floor, the board
// services and the loop's waits are in core/process.h; the button in
// app/button.h.
//
// Everything here runs in the kernel context (main, the main loop).  The
// static initialisers run as one explicit sequence, static_init_all(), first
// in main.
#pragma once

#include <cstdint>

// Exit status when the host board refuses to start (no board root, or the
// machine's own network namespace).  The start script does not restart it.
constexpr int EXIT_REFUSED = 3;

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

// --- Main loop ----------------------------------------------------------------
// One turn: a SIGINT restart request, timers (at most once per tick), the
// network step, the printer status check, one ready task.
void main_loop_turn();
