// Simulated "/dev/button0": a FIFO at <root>/sim/button0.  A test writes '0'
// (short press) or '1' (long press) into it.  No FIFO, no button.  The driver
// configuration record (five 32-bit words) is kept here; writes of it are
// logged to <root>/sim/button.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/sim/sim_device.h"

namespace {

constexpr unsigned long BUTTON_GET_CONFIG = 0x80145c00;
constexpr unsigned long BUTTON_SET_CONFIG = 0x40145c01;

int32_t g_config[5] = {0, 0, 3000, 3050, 0};

struct ButtonSim : SimDevice {
    int ioctl(int, unsigned long request, void* arg) override {
        if (request == BUTTON_GET_CONFIG) {
            memcpy(arg, g_config, sizeof g_config);
            return 0;
        }
        if (request == BUTTON_SET_CONFIG) {
            memcpy(g_config, arg, sizeof g_config);
            if (FILE* f = fopen(board_path("/sim/button.log").c_str(), "a")) {
                fprintf(f, "config %d %d %d %d %d\n", g_config[0], g_config[1], g_config[2],
                        g_config[3], g_config[4]);
                fclose(f);
            }
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }
};

int button_open(std::string_view path, int flags, SimDevice** dev) {
    if (path != "/dev/button0") {
        errno = ENOENT;
        return -1;
    }
    std::string fifo = board_path("/sim/button0");
    struct stat st;
    if (stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    // Opened read-write so that the FIFO never reads as ended between presses.
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC | (flags & O_NONBLOCK));
    if (fd < 0) return -1;
    *dev = new ButtonSim;
    return fd;
}

const SimDriver button_driver = {"/dev/button0", button_open};

}  // namespace

void button_sim_register() {
    sim_register(&button_driver);
}
