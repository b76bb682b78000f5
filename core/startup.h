// The process frame: start-up, the main loop and the board services (LEDs,
// board state, button).  Everything here runs in the kernel context unless
// marked otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/timer.h"

extern int g_gpio_fd;          // "/dev/gpio", -1 until opened
extern Tick g_last_timer_tick; // the main loop's last timer run
extern FILE* g_log;            // the log stream (-o), standard output by default

// The program: never returns.
[[noreturn]] int printsrv_main(int argc, char** argv);

// The explicit sequence of static initialisers, run first in main.
void static_init_all();

// One turn of the main loop (the tests turn it by hand).
void main_loop_turn();
