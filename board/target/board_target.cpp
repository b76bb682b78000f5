// The real board: board paths are the paths themselves and devices are the
// kernel's nodes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/supplicant.h"

const std::string& board_root() {
    static const std::string empty;
    return empty;
}

std::string board_path(std::string_view path) {
    return std::string(path);
}

int board_check_isolation() {
    return 0;
}
long long board_partition_size(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t size = 0;
    int r = ioctl(fd, BLKGETSIZE64, &size);
    close(fd);
    return r == 0 ? static_cast<long long>(size) : -1;
}

int board_network_isolated() {
    return 1;
}
void board_tcp_keepalive(int*, int*, int*) {}
void board_image_upload_bound(int*) {}
void board_loader_bound(long*) {}
void board_wait_setting(const char*, long*) {}
int dev_mii_open() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int dev_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t dev_read(int fd, void* buf, size_t n) {
    return ::read(fd, buf, n);
}
ssize_t dev_write(int fd, const void* buf, size_t n) {
    return ::write(fd, buf, n);
}
int dev_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
int dev_close(int fd) {
    return ::close(fd);
}
int dev_close_keep_number(int fd) {
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return -1;
    // dup2 closes the device and puts /dev/null on the number atomically.
    int r = dup2(null_fd, fd);
    ::close(null_fd);
    return r < 0 ? -1 : 0;
}
int dev_tcgetattr(int fd, struct termios* settings) {
    return ::tcgetattr(fd, settings);
}
int dev_tcsetattr(int fd, int when, const struct termios* settings) {
    return ::tcsetattr(fd, when, settings);
}

namespace {
bool g_dev_mounted;  // board_usbfs_mount mounted /dev itself

bool file_has_line_with(const char* path, const char* word) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = strstr(line, word) != nullptr;
    fclose(f);
    return found;
}
}  // namespace

// usbfs lives under /dev: with devtmpfs mounted it is there already;
// otherwise the first of usbfs, usbdevfs and devtmpfs that the kernel knows is
// mounted on /dev.
int board_usbfs_mount() {
    if (g_dev_mounted || file_has_line_with("/proc/mounts", "devtmpfs")) return 0;
    for (const char* type : {"usbfs", "usbdevfs", "devtmpfs"}) {
        if (!file_has_line_with("/proc/filesystems", type)) continue;
        if (mount("none", "/dev", type, 0, nullptr) != 0) return -1;
        g_dev_mounted = true;
        return 0;
    }
    return 0;
}

// Unmounts /dev only when board_usbfs_mount mounted it.
void board_usbfs_unmount() {
    if (!g_dev_mounted) return;
    if (umount("/dev") == 0) g_dev_mounted = false;
}

int board_gettimeofday(struct timeval* tv) {
    return gettimeofday(tv, nullptr);
}
int board_settimeofday(const struct timeval* tv) {
    return settimeofday(tv, nullptr);
}

#if PRINTSRV_SUPPLICANT
int board_supplicant_run(int driver, const char* ifname, int stop_fd) {
    return board_supplicant_library_run(driver == SUPPLICANT_DRIVER_WLAN ? "nl80211" : "wired",
                                        ifname, stop_fd);
}
#else
// Without the supplicant library no supplicant runs, and the control sockets
// stay absent (every WLAN command is then a no-op).
int board_supplicant_run(int, const char* ifname, int) {
    printf("supplicant: not part of this build, none on %s\n", ifname);
    return -1;
}
#endif
