// The parts the simulated printers share.
#include "board/sim/sim_printer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "board/board.h"

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values, which
// it does not accept.
bool blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The first word of s at or after i, and where it ends.
std::string word_at(const std::string& s, size_t i, size_t* end) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // e is npos when the word runs to the end of s, and callers read an npos end as the end of the
    // line.
    size_t e = s.find_first_of(" \t", i);
    *end = e;
    // Empty when only blanks follow i; spaces and tabs are skipped here, but other whitespace
    // counts as part of the word.
    return i >= s.size() ? "" : s.substr(i, e == std::string::npos ? std::string::npos : e - i);
}

// s from the first character that is no blank at or after i, "" when none.
std::string from_word(const std::string& s, size_t i) {
    if (i >= s.size()) return "";
    size_t w = s.find_first_not_of(" \t", i);
    return w == std::string::npos ? "" : s.substr(w);
}

// Runs on the thread that sim_fifo_start makes and blocks in poll on both the FIFO and the stop
// eventfd; a stop signal ends the loop even when FIFO data is waiting.
void control_loop(SimControlFifo* f, int (*handler)(const char*), const char* who) {
    const std::string answers = sim_answer_file(f->path);
    std::string pending;
    char buf[4096];
    for (;;) {
        struct pollfd fds[2] = {{f->fifo_fd, POLLIN, 0}, {f->stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // The FIFO is non-blocking, so a read can fail or return nothing; such a read is dropped
        // and poll is entered again.
        ssize_t n = ::read(f->fifo_fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Only complete lines are applied: after reading "a\nb", "a" goes to the handler and "b"
        // waits in pending for its newline.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            sim_control_line(line, handler, answers, who);
        }
    }
}

}  // namespace

std::string sim_answer_file(const std::string& fifo) {
    return fifo + ".answers";
}

int sim_control_line(const std::string& text, const std::function<int(const char* line)>& apply,
                     const std::string& answers, const char* who) {
    std::string id, line = text;
    // "@7 fault cover on" gives id "7" and line "fault cover on"; a bare "@7" gives id "7" and an
    // empty line, which is still applied and answered.
    if (!line.empty() && line[0] == '@') {
        size_t end = line.find_first_of(" \t");
        id = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        line = end == std::string::npos ? "" : line.substr(end + 1);
    }
    int r = apply(line.c_str());
    if (r != 0) fprintf(stderr, "%s: refused control line: %s\n", who, line.c_str());
    if (id.empty()) return r;
    // One write of one line: answers of lines read one after the other never mix.
    std::string answer = (r == 0 ? "ok " : "refused ") + id + "\n";
    // The answer file is opened anew for each answer and created when absent, so answers reach it
    // even after it is deleted while the FIFO runs.
    int fd = ::open(answers.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(who);
        return r;
    }
    sim_write_all(fd, answer.data(), answer.size());
    ::close(fd);
    return r;
}

SimPlacement sim_placement_words(const std::string& line) {
    SimPlacement p;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        // "id=" counts only at the start of a word after the name, and takes the rest of the line
        // with trailing blanks removed.
        if (!p.words.empty() && line.compare(i, 3, "id=") == 0) {
            p.id = line.substr(i + 3);
            while (!p.id.empty() && blank(p.id.back())) p.id.pop_back();
            p.has_id = true;
            break;
        }
        std::string w;
        while (i < line.size() && !blank(line[i])) {
            // Quotes can sit inside a word and are removed: name="A B"c gives the word name=A Bc,
            // and a quote with no closing quote takes the rest of the line.
            if (line[i] == '"') {
                size_t end = line.find('"', i + 1);
                if (end == std::string::npos) end = line.size();
                w += line.substr(i + 1, end - i - 1);
                i = end + 1;
            } else {
                w += line[i++];
            }
        }
        p.words.push_back(w);
    }
    return p;
}

void sim_read_placements(FILE* f, const std::function<void(const std::string& line)>& place) {
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t first = s.find_first_not_of(" \t");
        if (first == std::string::npos || s[first] == '#') continue;
        place(s.substr(first));
    }
}

// "p1 fault cover on" gives printer "p1", rest "fault cover on", cmd "fault", arg "cover on", arg1
// "cover" and arg2 "on".
bool sim_command_parse(const char* text, SimCommand* out) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t end;
    out->printer = word_at(line, 0, &end);
    if (out->printer.empty()) return false;
    out->rest = from_word(line, end == std::string::npos ? line.size() : end);
    out->cmd = word_at(out->rest, 0, &end);
    out->arg = from_word(out->rest, end == std::string::npos ? out->rest.size() : end);
    out->arg1 = word_at(out->arg, 0, &end);
    out->arg2 = from_word(out->arg, end == std::string::npos ? out->arg.size() : end);
    return true;
}

bool sim_number(const std::string& text, long long min, long long max, long long* out, int base) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    // Only blanks at the ends are trimmed, so "1 2" fails because strtoll stops at the inner
    // space.
    std::string word = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    errno = 0;
    char* end = nullptr;
    // An overflow sets errno to ERANGE and is refused; with base 0, "0x10" gives 16.
    long long v = strtoll(word.c_str(), &end, base);
    if (errno != 0 || end != word.c_str() + word.size() || v < min || v > max) return false;
    *out = v;
    return true;
}

void sim_fifo_start(SimControlFifo* f, const std::string& path, int (*handler)(const char* line),
                    const char* who) {
    struct stat st;
    // A FIFO made anew has no line waiting: answers left from an earlier run
    // of this root are stale.
    if (stat(path.c_str(), &st) != 0 && mkfifo(path.c_str(), 0666) == 0)
        ::unlink(sim_answer_file(path).c_str());
    f->path = path;
    // Opening for reading and writing means open does not wait for a writer, and reads never see
    // end of file when writers close.
    f->fifo_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    f->stop_fd = eventfd(0, EFD_CLOEXEC);
    // If either open fails, no thread starts; sim_fifo_stop still closes whichever descriptor did
    // open.
    if (f->fifo_fd >= 0 && f->stop_fd >= 0)
        f->thread = new std::thread(control_loop, f, handler, who);
}

void sim_fifo_stop(SimControlFifo* f, const char* who) {
    if (f->thread) {
        uint64_t one = 1;
        // The eventfd write wakes the thread's poll, and the join comes before the descriptors are
        // closed so the thread never polls closed descriptors.
        if (::write(f->stop_fd, &one, sizeof one) < 0) perror(who);
        f->thread->join();
        delete f->thread;
        f->thread = nullptr;
    }
    if (f->fifo_fd >= 0) ::close(f->fifo_fd);
    if (f->stop_fd >= 0) ::close(f->stop_fd);
    f->fifo_fd = f->stop_fd = -1;
}

int sim_run_start(SimRun* run, void (*stop)(),
                  const std::function<void(const std::string&)>& place) {
    std::string root = board_root();
    if (!run->root.empty() && run->root == root) return 0;
    std::string dir = run->dir;
    // The placement file is opened before stop runs, so a root without one leaves the current run
    // as it is and returns -1.
    FILE* f = fopen(board_path(dir + "/" + run->placements).c_str(), "r");
    if (!f) return -1;
    stop();
    {
        std::lock_guard<std::mutex> lock(run->lock());
        run->root = root;
        sim_read_placements(f, place);
    }
    fclose(f);
    // The FIFO starts only after the placements are in and the lock is released, so control lines
    // do not arrive before the printers exist.
    sim_fifo_start(&run->fifo, board_path(dir + "/control"), run->control, run->who);
    return 0;
}

void sim_run_stop(SimRun* run, const std::function<void()>& release) {
    // The FIFO thread is joined before the printers are released, so no control line can run
    // against a printer being deleted.
    sim_fifo_stop(&run->fifo, run->who);
    std::lock_guard<std::mutex> lock(run->lock());
    release();
    run->root.clear();
}

std::string sim_run_file(const SimRun* run, const std::string& name) {
    // The root and dir are joined directly, which relies on dir starting with "/".
    return run->root + run->dir + "/" + name;
}

void sim_write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; fd >= 0 && done < n;) {
        ssize_t w = ::write(fd, p + done, n - done);
        // An interrupted write is retried; any other error or a zero-byte write stops the loop,
        // and the remaining bytes are dropped.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

std::string sim_unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            r += s[i];
            continue;
        }
        char e = s[++i];
        if (e == 'r')
            r += '\r';
        else if (e == 'n')
            r += '\n';
        else if (e == 'f')
            r += '\f';
        else if (e == 't')
            r += '\t';
        else if (e == 'e')
            r += '\033';
        else if (e == 'x' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            r += static_cast<char>(strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            // Any other escaped character stands for itself, so "\\" gives one backslash and "\q"
            // gives "q".
            r += e;
        }
    }
    return r;
}

bool sim_unhex(const std::string& text, std::string* out) {
    auto hex_digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == ':') {
            ++i;
            continue;
        }
        // A digit with no character after it gets high -1, so "0a0" fails as a whole; tabs are not
        // skipped between digit pairs.
        int high = i + 1 < text.size() ? hex_digit(text[i]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 1]) : -1;
        if (low < 0) {
            out->clear();
            return false;
        }
        *out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

void sim_log_to(const std::string& path, const char* fmt, va_list ap) {
    // The log file is opened and closed for each line; if it cannot be opened, the line is lost
    // without notice.
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fclose(f);
}

long long sim_now_ms() {
    struct timespec ts;
    // The monotonic clock ignores wall-clock changes: tv_sec 5 and tv_nsec 250000000 give 5250.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
