// What the simulated printers of the host board share (USB and parallel):
// the placement file that lists them, the control FIFO that a test or user
// writes commands to, and the parsing of those lines, the escapes of the
// bytes they carry, a per-printer log and the clock of timed faults.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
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

// The number that text is (blanks around it aside) in the base (0: C
// notation), when it lies within [min, max]; false for no number, a word
// with more after the digits or one out of range.  A control line whose
// number fails is refused rather than applied as 0.
bool sim_number(const std::string& text, long long min, long long max, long long* out,
                int base = 10);

// A control line that begins with "@<id> " asks for an answer: the rest is
// handed to apply, and "ok <id>" (apply returned 0: the command is in
// effect) or "refused <id>" is appended to the answer file.  A line without
// an id is applied all the same, unanswered (one echoed into the FIFO by
// hand).  A refused line is also reported on stderr (who names the
// simulation).  Returns what apply returned.
int sim_control_line(const std::string& line, const std::function<int(const char* line)>& apply,
                     const std::string& answers, const char* who);
// The answer file of a control FIFO: its path with ".answers" added.
std::string sim_answer_file(const std::string& fifo);

// The control FIFO and the thread that reads it line by line and hands each
// line to the handler through sim_control_line (who names the simulation in
// its complaints; the answers go to sim_answer_file of the FIFO).  The
// thread object is on the heap and not destroyed at exit: a joinable
// std::thread destroyed at exit() would end the process with std::terminate
// instead of its exit code.
struct SimControlFifo {
    std::thread* thread = nullptr;
    int fifo_fd = -1;
    int stop_fd = -1;
    std::string path;
};
void sim_fifo_start(SimControlFifo* f, const std::string& path, int (*handler)(const char* line),
                    const char* who);
void sim_fifo_stop(SimControlFifo* f, const char* who);

// The run of a simulated driver: started for a board root when one of its
// nodes is first opened, and started anew when the root changes.  Its files
// lie in dir below the root: the placement file (placements) and the
// control FIFO ("control"), whose lines go to control.
struct SimRun {
    constexpr SimRun(const char* dir_, const char* placements_, const char* who_,
                     int (*control_)(const char* line), std::mutex& (*lock_)())
        : dir(dir_), placements(placements_), who(who_), control(control_), lock(lock_) {}
    const char* dir;         // "/sim/epsb"
    const char* placements;  // "printer"
    const char* who;         // names the simulation in its complaints
    int (*control)(const char* line);
    std::mutex& (*lock)();  // the simulation's lock
    std::string root;       // the board root it runs for; empty when stopped
    SimControlFifo fifo;
};
// 0 at once when the run is for the board's root already, -1 when the board
// has no placement file.  Else stops the run (stop), gives each placement
// line to place under the lock and opens the control FIFO.
int sim_run_start(SimRun* run, void (*stop)(),
                  const std::function<void(const std::string&)>& place);
// Closes the control FIFO, then under the lock lets release drop the
// printers and forgets the root.
void sim_run_stop(SimRun* run, const std::function<void()>& release);
// Releases a simulation's one printer: its node files are marked dead and
// made ready (a select that waits on one wakes to find the node gone), its
// print output is closed and the printer deleted.
template <class Printer, class File>
void sim_release_printer(Printer** printer, void (*update_ready)(File*)) {
    Printer* p = *printer;
    if (!p) return;
    for (File* f : p->files) {
        f->dead = true;
        update_ready(f);
    }
    if (p->out_fd >= 0) ::close(p->out_fd);
    delete p;
    *printer = nullptr;
}
// The path of the run's file name in the board root it runs for.
std::string sim_run_file(const SimRun* run, const std::string& name);
// Writes all n bytes to fd (none when fd is -1), as far as it takes them.
void sim_write_all(int fd, const void* data, size_t n);

// "\r \n \f \t \e \\ \xNN" escapes of control texts.
std::string sim_unescape(const std::string& s);
// The bytes of a control text written in hexadecimal: pairs of digits, with
// or without blanks or colons between them ("0a0b", "0a 0b", "0a:0b").
// false, and out empty, for any other character or a digit without its pair.
bool sim_unhex(const std::string& text, std::string* out);
// Appends one line to the log file at path.
void sim_log_to(const std::string& path, const char* fmt, va_list ap);
long long sim_now_ms();
