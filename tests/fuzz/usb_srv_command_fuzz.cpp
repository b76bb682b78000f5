// A client's request stream to the network USB device server, against the
// simulated usbfs with two devices on exported ports: every request is read
// whole or ends the session, every reply and notification is framed with a
// length within its bounds, and once the session ends every device is given
// back (no file left open, no claim kept).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board/sim/usb_sim.h"
#include "board/wire.h"
#include "core/connection.h"
#include "ports/usb/srv.h"
#include "ports/usb/treeparse.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t INPUT_MAX = 1 << 16;  // fits the socket's buffer whole
constexpr int REQUESTS_MAX = 64;
const char* const NAMES[] = {"p1", "d2"};

void drain(int fd, std::vector<uint8_t>* out) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        out->insert(out->end(), buf, buf + n);
    }
}

// The server's stream: replies (24 bytes and their data) and notifications
// (16 bytes and 2), nothing else.
void check_stream(const std::vector<uint8_t>& s) {
    size_t at = 0;
    while (at < s.size()) {
        FUZZ_CHECK(s.size() - at >= 16);
        uint32_t word1 = get_be32(&s[at + 4]);
        if (word1 > 0x1000 && word1 <= 0x1000 + 26) {
            FUZZ_CHECK(s.size() - at >= 24);
            uint32_t length = get_be32(&s[at + 12]);
            FUZZ_CHECK(length <= USBSRV_MAX_BULK);
            uint32_t status = get_be32(&s[at + 16]);
            FUZZ_CHECK(status == 0 || status == 2 || status == 3 || status == 5);
            FUZZ_CHECK(s.size() - at - 24 >= length);
            at += 24 + length;
        } else {
            FUZZ_CHECK(get_be32(&s[at]) == 1 && (word1 == 17 || word1 == 19));
            FUZZ_CHECK(get_be32(&s[at + 8]) == 0 && get_be32(&s[at + 12]) == 2);
            FUZZ_CHECK(s.size() - at >= 18);
            at += 18;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    mkdir((root + "/sim").c_str(), 0755);
    mkdir((root + "/sim/usb").c_str(), 0755);
    const char placement[] = "p1 bus=3 port=1 pjl=off\nd2 bus=3 port=2 pjl=off intr=on\n";
    fuzz_put_file("/sim/usb/printers", reinterpret_cast<const uint8_t*>(placement),
                  sizeof placement - 1);
    usb_tree_set_board(usb_port_map_for_board(303, 1), 303);
    if (usb_tree_init() != 0 || usb_tree_rescan() < 0) abort();
    usb_srv_set_exported(0, 1);
    usb_srv_set_exported(1, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INPUT_MAX) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    int buffer = 4 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, 0);
        if (n <= 0) abort();
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);  // the client has said everything
    Connection* conn = conn_new();
    conn->sockfd = fds[0];
    conn->pfamily = AF_UNIX;
    conn->socktype = SOCK_STREAM;
    UsbSrvSession* s = usb_srv_session_new(conn);
    FUZZ_CHECK(s != nullptr);
    std::vector<uint8_t> out;
    for (int i = 0; i < REQUESTS_MAX; ++i) {
        int r = usb_srv_dispatch(s);
        drain(fds[1], &out);
        // What the kernel finished, as the pollers would report it.
        for (Node* n = s->devices.next; n != &s->devices; n = n->next)
            reinterpret_cast<UsbSrvDevice*>(reinterpret_cast<char*>(n) -
                                            offsetof(UsbSrvDevice, link))
                ->ready = 1;
        int served = usb_srv_serve_devices(s);
        drain(fds[1], &out);
        if (r < 0 || served < 0) break;
    }
    usb_srv_session_end(s);
    drain(fds[1], &out);
    check_stream(out);
    FUZZ_CHECK(usb_srv_session_count() == 0);
    for (const char* name : NAMES) {
        UsbSimStats st;
        FUZZ_CHECK(usb_sim_stats(name, &st) == 0);
        FUZZ_CHECK(st.open_files == 0);
        FUZZ_CHECK(st.stale_records == 0);
    }
    for (int port = 0; port < 2; ++port) FUZZ_CHECK(!usb_device_claim(usb_port_device(port), 0));
    conn_free(conn);
    close(fds[1]);
    return 0;
}
