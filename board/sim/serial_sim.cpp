// Simulated serial lines of the host board: "/dev/ttyS<n>" opens what the
// board file <root>/dev/ttyS<n> links to, but only when that is a
// pseudo-terminal slave under /dev/pts, whose far end a test or socat holds.
// The host board never drives the machine's own serial ports: any other
// target is refused with ENODEV.  Nor does it open again a link whose line it
// has closed (the far end hung up): the pseudo-terminal's number is free
// then, and the next one the machine hands out under it belongs to someone
// else; a far end that comes back makes the link anew.  Every applied line setting is recorded as
// one line in <root>/sim/serial/ttyS<n>.log, with the size and parity asked
// (the pseudo-terminal itself keeps 8 bits without parity).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "board/board.h"
#include "board/sim/sim_device.h"

namespace {

int speed_number(speed_t s) {
    static const struct {
        speed_t speed;
        int rate;
    } rates[] = {{B50, 50},         {B75, 75},        {B110, 110},     {B134, 134},
                 {B150, 150},       {B200, 200},      {B300, 300},     {B600, 600},
                 {B1200, 1200},     {B1800, 1800},    {B2400, 2400},   {B4800, 4800},
                 {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}};
    for (const auto& r : rates)
        if (r.speed == s) return r.rate;
    return -1;
}

int size_bits(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

// A board link as lstat sees it: a link made anew is another one.
struct LinkIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec changed = {};
    bool operator==(const LinkIdentity& o) const {
        return dev == o.dev && ino == o.ino && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool link_identity(const std::string& link, LinkIdentity* out) {
    struct stat st;
    if (lstat(link.c_str(), &st) != 0) return false;
    *out = {st.st_dev, st.st_ino, st.st_ctim};
    return true;
}

// The links whose lines were closed, by board path of the link.
std::map<std::string, LinkIdentity>& closed_links() {
    static auto& links = *new std::map<std::string, LinkIdentity>;
    return links;
}

struct TtyNode : SimDevice {
    std::string name;  // "ttyS1"
    std::string link;  // its board file
    LinkIdentity opened;

    int close(int fd) override {
        closed_links()[link] = opened;
        return ::close(fd);
    }

    int tcsetattr(int fd, int when, const struct termios* t) override {
        // A pseudo-terminal carries bytes, not characters on a wire: it
        // keeps CS8 without parity whatever is asked, and the C library
        // then reports the request as refused.  The line is given what it
        // can keep; the log records what was asked.
        struct termios kept = *t;
        kept.c_cflag = (kept.c_cflag & ~(CSIZE | PARENB | PARODD)) | CS8;
        int r = ::tcsetattr(fd, when, &kept);
        int saved = errno;
        mkdir(board_path("/sim/serial").c_str(), 0755);
        if (FILE* f = fopen(board_path("/sim/serial/" + name + ".log").c_str(), "a")) {
            const char* parity = !(t->c_cflag & PARENB)  ? "none"
                                 : (t->c_cflag & PARODD) ? "odd"
                                                         : "even";
            fprintf(f,
                    "speed %d size %d parity %s stopbits %d ixon %d ixoff %d ixany %d inpck %d "
                    "istrip %d -> %d%s%s\n",
                    speed_number(cfgetospeed(t)), size_bits(t->c_cflag), parity,
                    (t->c_cflag & CSTOPB) ? 2 : 1, (t->c_iflag & IXON) ? 1 : 0,
                    (t->c_iflag & IXOFF) ? 1 : 0, (t->c_iflag & IXANY) ? 1 : 0,
                    (t->c_iflag & INPCK) ? 1 : 0, (t->c_iflag & ISTRIP) ? 1 : 0, r,
                    r < 0 ? " " : "", r < 0 ? strerror(saved) : "");
            fclose(f);
        }
        errno = saved;
        return r;
    }
};

bool tty_claims(std::string_view path) {
    return path.starts_with("/dev/ttyS");
}

int tty_open(std::string_view path, int flags, SimDevice** dev) {
    std::string node(path);
    std::string link = board_path(node);
    char real[PATH_MAX];
    if (!realpath(link.c_str(), real)) return -1;  // ENOENT while nothing is linked
    struct stat st;
    // Each refused target is said once, until the node opens again.
    static std::map<std::string, std::string>& refused = *new std::map<std::string, std::string>;
    // A slave is /dev/pts/<number>; /dev/pts/ptmx would make a new master.
    bool slave = strncmp(real, "/dev/pts/", 9) == 0 && real[9] &&
                 strspn(real + 9, "0123456789") == strlen(real + 9);
    if (!slave || stat(real, &st) != 0 || !S_ISCHR(st.st_mode)) {
        if (refused[link] != real)
            fprintf(stderr, "serial sim: %s leads to %s, not a pseudo-terminal: refused\n",
                    node.c_str(), real);
        refused[link] = real;
        errno = ENODEV;
        return -1;
    }
    LinkIdentity id;
    auto closed = closed_links().find(link);
    if (!link_identity(link, &id) || (closed != closed_links().end() && closed->second == id)) {
        if (refused[link] != "closed")
            fprintf(stderr, "serial sim: %s still leads to the line that was closed: refused\n",
                    node.c_str());
        refused[link] = "closed";
        errno = ENODEV;
        return -1;
    }
    int fd = ::open(real, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    refused.erase(link);
    closed_links().erase(link);
    auto* tty = new TtyNode;
    tty->link = link;
    tty->opened = id;
    tty->name = node.substr(strlen("/dev/"));
    *dev = tty;
    return fd;
}

const SimDriver tty_driver = {"/dev/ttyS", tty_open, tty_claims};

}  // namespace

void serial_sim_register() {
    sim_register(&tty_driver);
}
