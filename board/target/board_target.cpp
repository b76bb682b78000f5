// The real board: board paths are the paths themselves and devices are the
// kernel's nodes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board/board.h"

const std::string& board_root() {
    static const std::string empty;
    return empty;
}

std::string board_path(std::string_view path) { return std::string(path); }

int board_check_isolation() { return 0; }

int dev_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t dev_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t dev_write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int dev_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int dev_close(int fd) { return ::close(fd); }

int board_gettimeofday(struct timeval* tv) { return gettimeofday(tv, nullptr); }
int board_settimeofday(const struct timeval* tv) { return settimeofday(tv, nullptr); }
