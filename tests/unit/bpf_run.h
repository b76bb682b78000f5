// Runs a classic socket filter through the kernel over test frames: the
// program is attached to one end of a datagram socket pair and each frame is
// sent from the other end, so it arrives exactly when the kernel's filter
// passes it.  The filter sees the sent bytes from their first byte on, as a
// packet socket's filter sees a frame (from the link header on a raw packet
// socket, from the network header on a datagram one); a load past the end
// refuses the frame as it does there.
#pragma once

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace bpf_run {

// What the program keeps of the frame: the bytes received (the frame cut to
// the program's return value), or -1 when the program refused it.  -2 when
// the kernel would not take the program.
inline int run(const sock_fprog* program, const std::vector<uint8_t>& frame) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return -2;
    int result = -2;
    if (setsockopt(fds[1], SOL_SOCKET, SO_ATTACH_FILTER, program, sizeof *program) == 0 &&
        send(fds[0], frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size())) {
        std::vector<uint8_t> in(frame.size() + 1);
        ssize_t n = recv(fds[1], in.data(), in.size(), MSG_DONTWAIT);
        result = n < 0 ? -1 : static_cast<int>(n);
    }
    close(fds[0]);
    close(fds[1]);
    return result;
}

}  // namespace bpf_run
