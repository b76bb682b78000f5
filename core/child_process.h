// Starting a program as a child of the running program.
//
// The program's threads hold locks that a fork's copy would keep held for
// ever, so children are started with posix_spawn, which execs at once.
// Nothing here waits: the caller reads the child's output and reaps it in
// its own steps.
#pragma once

#include <sys/types.h>

// Starts program with argv (argv[0] first, null-terminated).  The child gets
// descriptors 0 and 2 as the program has them, 1 from out_fd when it is not
// negative, and no other; no signal blocked, the signals the program catches
// or ignores at their defaults; a process group of its own, so that a signal
// meant for the program's group (a terminal's Ctrl-C) does not reach it, nor
// one meant for the child's group the program.  0 with *pid set, or the
// error number.
int child_spawn(const char* program, char* const argv[], int out_fd, pid_t* pid);
