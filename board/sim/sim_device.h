// Simulated devices of the host board.  A simulated device is served behind a
// real descriptor (an eventfd, a pipe, a FIFO or a socketpair) so that select()
// sees it as the kernel's node would be seen; reads, writes and ioctls on that
// descriptor are routed here by the device seam.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string_view>

struct SimDevice {
    virtual ~SimDevice() = default;
    virtual ssize_t read(int fd, void* buf, size_t n);
    virtual ssize_t write(int fd, const void* buf, size_t n);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    // Ends the device and closes fd, the descriptor it is given: the one its
    // open answered, or a copy of it when that number is kept for its holder.
    virtual int close(int fd);
    // Line settings (terminal devices): the base passes them to the descriptor.
    virtual int tcgetattr(int fd, struct termios* settings);
    virtual int tcsetattr(int fd, int when, const struct termios* settings);
};

// A driver of simulated nodes: claims board paths and opens them.
struct SimDriver {
    const char* prefix;  // board path or path prefix it serves ("/dev/gpio")
    // Returns a descriptor and sets *dev, or -1 with errno set.
    int (*open)(std::string_view path, int flags, SimDevice** dev);
    // When set, decides in place of the prefix whether the driver serves a path.
    bool (*claims)(std::string_view path) = nullptr;
};

// A device that only answers ioctls (gpio, the PHY): reads and writes fail
// with EINVAL.
struct ControlSimDevice : SimDevice {
    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
};

// Opens a control-only device behind an eventfd when path is exactly the
// node it serves; takes ownership of dev either way.
int sim_open_control(std::string_view path, std::string_view node, SimDevice* dev, SimDevice** out);

// Registers a driver (called from the sim files' registration functions).
void sim_register(const SimDriver* driver);
// Registers all simulated drivers of the host board; called by dev_open once.
void sim_register_all();
