// Host board: board files under PRINTSRV_ROOT, simulated devices, a private
// clock offset, and the refusal to run in the machine's own network namespace.
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/sim/sim_device.h"
#include "board/sim/usb_sim.h"

namespace {

constexpr int MAX_SIM_FDS = 4096;
SimDevice* g_sim_fds[MAX_SIM_FDS];
const SimDriver* g_drivers[32];
int g_driver_count;
bool g_sims_registered;
long long g_clock_offset_us;  // what settimeofday() would have moved the clock by

bool is_kernel_network_file(std::string_view path) {
    return path.starts_with("/proc/net/") || path.starts_with("/proc/sys/net/") ||
           path == "/proc/net" || path.starts_with("/sys/class/net");
}

// True when the namespace is one of those made with "ip netns add", which
// the machine's own namespace never is.
bool in_named_network_namespace(const struct stat& ns) {
    DIR* d = opendir("/run/netns");
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = std::string("/run/netns/") + e->d_name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_dev == ns.st_dev && st.st_ino == ns.st_ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

// Read from the environment on every call, so that tests can lay out a fresh
// board root per case; it is assigned only when it changes.
const std::string& board_root() {
    static std::string root;
    const char* r = getenv("PRINTSRV_ROOT");
    std::string_view s = r ? r : "";
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s != root) root = s;
    return root;
}

std::string board_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || is_kernel_network_file(path))
        return std::string(path);
    return board_root() + std::string(path);
}

// 1 when the process runs in a network namespace other than the machine's
// own (that of process 1, or, where that cannot be seen, a named one).
static bool in_own_network_namespace() {
    struct stat self_ns, init_ns;
    if (stat("/proc/self/ns/net", &self_ns) != 0) return false;
    if (stat("/proc/1/ns/net", &init_ns) == 0)
        return self_ns.st_dev != init_ns.st_dev || self_ns.st_ino != init_ns.st_ino;
    return in_named_network_namespace(self_ns);
}

long long board_partition_size(const char* path) {
    struct stat st;
    if (stat(board_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

int board_network_isolated() {
    return !board_root().empty() && in_own_network_namespace() ? 1 : 0;
}

void board_tcp_keepalive(int* idle, int* interval, int* count) {
    const char* knob = getenv("PRINTSRV_KEEPALIVE");
    int i, n, c;
    if (knob && sscanf(knob, "%d,%d,%d", &i, &n, &c) == 3 && i > 0 && n > 0 && c > 0) {
        *idle = i;
        *interval = n;
        *count = c;
    }
}

void board_image_upload_bound(int* seconds) {
    const char* knob = getenv("PRINTSRV_IMAGE_UPLOAD_SECONDS");
    int s;
    if (knob && sscanf(knob, "%d", &s) == 1 && s > 0) *seconds = s;
}

void board_loader_bound(long* ticks) {
    const char* knob = getenv("PRINTSRV_LOADER_TICKS");
    long t;
    if (knob && sscanf(knob, "%ld", &t) == 1 && t > 0) *ticks = t;
}

void board_wait_setting(const char* name, long* value) {
    char var[64];
    snprintf(var, sizeof var, "PRINTSRV_%s", name);
    const char* knob = getenv(var);
    long v;
    char end;
    if (knob && sscanf(knob, "%ld%c", &v, &end) == 1 && v >= 0) *value = v;
}

// The simulated PHY (board/sim/phy_sim.cpp) serves the MII registers.
int dev_mii_open() {
    return dev_open("/dev/mii", O_RDWR);
}

int board_check_isolation() {
    if (board_root().empty()) {
        fprintf(stderr,
                "printsrv: no board root: set PRINTSRV_ROOT to a board root directory "
                "(the runner lays one out); refusing to start\n");
        return -1;
    }
    struct stat root_st;
    if (stat(board_root().c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
        fprintf(stderr, "printsrv: board root %s is not a directory; refusing to start\n",
                board_root().c_str());
        return -1;
    }
    // The machine's own root, also through a link: the board's /etc, /var and
    // /tmp would be the machine's.
    struct stat machine_root;
    if (stat("/", &machine_root) == 0 && root_st.st_dev == machine_root.st_dev &&
        root_st.st_ino == machine_root.st_ino) {
        fprintf(stderr,
                "printsrv: board root %s is the machine's root directory; refusing to start\n",
                board_root().c_str());
        return -1;
    }
    struct stat self_ns, init_ns;
    if (stat("/proc/self/ns/net", &self_ns) != 0) {
        fprintf(stderr, "printsrv: cannot see the own network namespace (%s); refusing to start\n",
                strerror(errno));
        return -1;
    }
    if (stat("/proc/1/ns/net", &init_ns) == 0) {
        if (self_ns.st_dev == init_ns.st_dev && self_ns.st_ino == init_ns.st_ino) {
            fprintf(stderr,
                    "printsrv: running in the machine's own network namespace; refusing to "
                    "start (use the runner, which gives the board a namespace of its own)\n");
            return -1;
        }
        return 0;
    }
    int why = errno;
    // Where the first process's namespace cannot be seen (a container that
    // hides it), only a named namespace made for the board will do.
    if (!in_named_network_namespace(self_ns)) {
        fprintf(stderr,
                "printsrv: cannot compare network namespaces (%s) and not in a named network "
                "namespace; refusing to start (use the runner)\n",
                strerror(why));
        return -1;
    }
    return 0;
}

void sim_register(const SimDriver* driver) {
    if (g_driver_count < static_cast<int>(sizeof g_drivers / sizeof g_drivers[0]))
        g_drivers[g_driver_count++] = driver;
}

int dev_open(const char* path, int flags, mode_t mode) {
    if (!g_sims_registered) {
        g_sims_registered = true;
        sim_register_all();
    }
    std::string_view p(path);
    for (int i = 0; i < g_driver_count; ++i) {
        const SimDriver* drv = g_drivers[i];
        if (drv->claims ? !drv->claims(p) : !p.starts_with(drv->prefix)) continue;
        SimDevice* dev = nullptr;
        int fd = drv->open(p, flags, &dev);
        if (fd < 0) return -1;
        if (fd >= MAX_SIM_FDS) {
            delete dev;
            ::close(fd);
            errno = EMFILE;
            return -1;
        }
        g_sim_fds[fd] = dev;
        return fd;
    }
    return ::open(board_path(p).c_str(), flags, mode);
}

static SimDevice* sim_of(int fd) {
    return (fd >= 0 && fd < MAX_SIM_FDS) ? g_sim_fds[fd] : nullptr;
}

ssize_t dev_read(int fd, void* buf, size_t n) {
    if (SimDevice* d = sim_of(fd)) return d->read(fd, buf, n);
    return ::read(fd, buf, n);
}

ssize_t dev_write(int fd, const void* buf, size_t n) {
    if (SimDevice* d = sim_of(fd)) return d->write(fd, buf, n);
    return ::write(fd, buf, n);
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
    if (SimDevice* d = sim_of(fd)) return d->ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

int dev_close(int fd) {
    if (SimDevice* d = sim_of(fd)) {
        g_sim_fds[fd] = nullptr;
        int rc = d->close(fd);
        delete d;
        return rc;
    }
    return ::close(fd);
}

int dev_close_keep_number(int fd) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return -1;
    SimDevice* d = sim_of(fd);
    // A simulated device closes the descriptor it is given: it gets a copy of
    // the number's, and /dev/null replaces the device on the number itself in
    // one step.
    int copy = d ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (d && copy < 0) {
        ::close(null_fd);
        return -1;
    }
    int r = dup2(null_fd, fd);
    ::close(null_fd);
    if (r < 0) {
        if (copy >= 0) ::close(copy);
        return -1;
    }
    if (d) {
        g_sim_fds[fd] = nullptr;
        d->close(copy);
        delete d;
    }
    return 0;
}

int dev_tcgetattr(int fd, struct termios* settings) {
    if (SimDevice* d = sim_of(fd)) return d->tcgetattr(fd, settings);
    return ::tcgetattr(fd, settings);
}

int dev_tcsetattr(int fd, int when, const struct termios* settings) {
    if (SimDevice* d = sim_of(fd)) return d->tcsetattr(fd, when, settings);
    return ::tcsetattr(fd, when, settings);
}

int SimDevice::tcgetattr(int fd, struct termios* settings) {
    return ::tcgetattr(fd, settings);
}
int SimDevice::tcsetattr(int fd, int when, const struct termios* settings) {
    return ::tcsetattr(fd, when, settings);
}

ssize_t SimDevice::read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
ssize_t SimDevice::write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
int SimDevice::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}
int SimDevice::close(int fd) {
    return ::close(fd);
}

// The host board never mounts: its usbfs is the simulated one, laid out from
// the board root's printer placement.  Without a board root or a placement
// there is no usbfs at all, so that the machine's own USB devices are never
// read.
int board_usbfs_mount() {
    if (board_root().empty()) return -1;
    return usb_sim_start();
}

void board_usbfs_unmount() {}

int board_gettimeofday(struct timeval* tv) {
    if (gettimeofday(tv, nullptr) != 0) return -1;
    long long us = tv->tv_sec * 1000000LL + tv->tv_usec + g_clock_offset_us;
    tv->tv_sec = us / 1000000;
    tv->tv_usec = us % 1000000;
    return 0;
}

// The machine's clock is never set: the board's time is the machine's plus
// the offset, and every set is written to sim/clock.log for the tests.
int board_settimeofday(const struct timeval* tv) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return -1;
    g_clock_offset_us = (tv->tv_sec - now.tv_sec) * 1000000LL + (tv->tv_usec - now.tv_usec);
    if (FILE* f = fopen(board_path("/sim/clock.log").c_str(), "a")) {
        fprintf(f, "set %lld.%06ld\n", static_cast<long long>(tv->tv_sec),
                static_cast<long>(tv->tv_usec));
        fclose(f);
    }
    return 0;
}

ssize_t ControlSimDevice::read(int, void*, size_t) {
    errno = EINVAL;
    return -1;
}
ssize_t ControlSimDevice::write(int, const void*, size_t) {
    errno = EINVAL;
    return -1;
}

int sim_open_control(std::string_view path, std::string_view node, SimDevice* dev,
                     SimDevice** out) {
    if (path != node) {
        delete dev;
        errno = ENOENT;
        return -1;
    }
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        delete dev;
        return -1;
    }
    *out = dev;
    return fd;
}
