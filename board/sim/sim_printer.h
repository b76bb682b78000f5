// What the simulated printers of the host board share (USB and parallel):
// the placement file that lists them, the control FIFO that a test or user
// writes commands to, and the parsing of those lines, the escapes of the
// bytes they carry, a per-printer log and the clock of timed faults.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A placement line split into words: the name first, then key=value words
// (a value may be quoted); "id=" takes the rest of the line as the device ID.
struct SimPlacement {
    std::vector<std::string> words;
    std::string id;
    bool has_id = false;
};
SimPlacement sim_placement_words(const std::string& line);

// Calls place for every placement line of the open file (blank lines and
// "#" comments skipped, leading blanks and the line end taken off).
void sim_read_placements(FILE* f, const std::function<void(const std::string& line)>& place);

// A control command: "<printer> <command> [<argument>]"; arg1 is the first
// word of the argument and arg2 the rest.
struct SimCommand {
    std::string printer, rest, cmd, arg, arg1, arg2;
};
// false for a line with no word.
bool sim_command_parse(const char* text, SimCommand* out);

// The control FIFO and the thread that reads it line by line and hands each
// line to the handler (who names the simulation in its complaints).  The
// thread object is on the heap and not destroyed at exit: a joinable
// std::thread destroyed at exit() would end the process with std::terminate
// instead of its exit code.
struct SimControlFifo {
    std::thread* thread = nullptr;
    int fifo_fd = -1;
    int stop_fd = -1;
};
void sim_fifo_start(SimControlFifo* f, const std::string& path, int (*handler)(const char* line),
                    const char* who);
void sim_fifo_stop(SimControlFifo* f, const char* who);

// "\r \n \f \t \e \\ \xNN" escapes of control texts.
std::string sim_unescape(const std::string& s);
// Appends one line to the log file at path.
void sim_log_to(const std::string& path, const char* fmt, va_list ap);
long long sim_now_ms();
