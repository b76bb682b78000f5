// Signals and the crash dump.
//
// Fatal signals produce a crash dump on standard output (the signal, the
// registers of the machine the program runs on, the stack words and the
// memory map) and end the process with exit code 0; the start script then
// starts it again, and the marker "/tmp/alive" left in place makes the next
// start count a crash.  SIGINT asks for a restart, which the main loop takes
// on its next turn; SIGPIPE is counted; SIGTERM, SIGUSR1 and SIGUSR2 are
// caught and ignored.
//
// The signal handlers are asynchronous: they only write(2), count or set a
// flag, and never call the task kernel or stdio.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// --- Start-up (kernel context, once, from main) --------------------------------
// Installs crash_dump (SA_SIGINFO | SA_RESTART, on an alternate signal stack so
// that a task stack overflow still gets its dump) for SIGSEGV, SIGILL, SIGABRT,
// SIGFPE, SIGBUS, SIGSYS, SIGXCPU, SIGIOT and SIGXFSZ, then on_sigterm for
// SIGTERM.  The first failure prints "<SIGNAME> fail to install" with the
// system error and installs none of the rest.
void signals_install();

// --- Asynchronous handlers -------------------------------------------------------
// SIGINT: "###### SIGINT ########" on standard error and a pending restart
// request; SIGPIPE: the counter grows; SIGUSR1, SIGUSR2: nothing.
void on_signal(int signal);
// The SIGTERM handler: acts on SIGINT and SIGPIPE as on_signal does, and so
// ignores SIGTERM.
void on_sigterm(int signal, siginfo_t* info, void* context);
// Writes the crash dump to standard output and ends the process with _exit(0).
[[noreturn]] void crash_dump(int signal, siginfo_t* info, void* context);

// --- Kernel context ----------------------------------------------------------------
// 1 when SIGINT left a restart request since the last call (which clears it).
// The main loop calls it once per turn and then requests the restart.
int signal_restart_take();
// SIGPIPE signals since start (the information pages show it).
int32_t sigpipe_count();

// --- Crash dump helpers (async-signal-safe; the tests call them) -------------------
// Formats value as hexadecimal, zero-padded to digits, into out (at least
// digits + 1 bytes, or 17); returns the length.  No terminator is written.
size_t dump_hex(char* out, uint64_t value, int digits);
// Copies the machine word at address into *out without faulting: 1 when it
// could be read, 0 when the address is not readable.
int dump_read_word(uintptr_t address, uintptr_t* out);
// Writes the dump of signal/info/context to descriptor fd (crash_dump uses 1).
void crash_dump_write(int fd, int signal, const siginfo_t* info, const void* context);
