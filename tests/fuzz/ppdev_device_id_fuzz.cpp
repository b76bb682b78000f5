// The parallel port's device-ID reply: arbitrary bytes, cut into several
// reads as nibble mode gives them, through ppdev_read_device_id and then
// scan_device_id.  The first input byte is the harness's own: the size of
// each read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ports/device_id.h"
#include "ports/parallel_port.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    fuzz_board_root();  // no printers placed: the port's own device never opens
    static Ieee1284_Ppdev* port = new Ieee1284_Ppdev(0, 0);
    const size_t piece = data[0] ? data[0] : 1;
    data += 1;
    size -= 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    for (size_t at = 0; at < size; at += piece) {
        size_t k = size - at < piece ? size - at : piece;
        if (write(sv[1], data + at, k) != static_cast<ssize_t>(k)) break;
    }
    port->device_id[0] = 0;
    port->conn.sockfd = sv[0];
    int length = ppdev_read_device_id(port);
    port->conn.sockfd = -1;
    close(sv[0]);
    close(sv[1]);
    size_t id = strnlen(port->device_id, sizeof port->device_id);
    FUZZ_CHECK(id < sizeof port->device_id);
    FUZZ_CHECK(id <= static_cast<size_t>(PPDEV_DEVICE_ID_MAX));
    FUZZ_CHECK(length == 0 || (length >= 3 && length - 2 <= PPDEV_DEVICE_ID_MAX));
    FUZZ_CHECK(port->rx.count == 0);
    scan_device_id(port);
    return 0;
}
