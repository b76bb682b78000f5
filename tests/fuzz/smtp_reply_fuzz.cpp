// The reply-code reader of the mail and FTP clients, over input that arrives
// in pieces: the first byte gives the number of cuts and the next bytes
// their places.  Every code it returns must be the one that a line-by-line
// reading of the whole input finds, so each begins a line and no reply
// begins with the rest of the one before; the line kept with it is that
// line's text, cut to the room given.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/conn_io.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t LINE_ROOM = 24;

struct Reply {
    int code;
    std::string line;  // without carriage returns, cut to LINE_ROOM - 1 (and a NUL)
};

// The replies of the whole text, line by line: the code of each line whose
// three digits are followed by anything but "-", until the last whole line.
std::vector<Reply> expected_codes(const std::string& text) {
    std::vector<Reply> codes;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
            !isdigit(static_cast<unsigned char>(line[1])) ||
            !isdigit(static_cast<unsigned char>(line[2])))
            continue;
        if (line.size() > 3 && line[3] == '-') continue;
        std::erase(line, '\r');
        line = line.substr(0, LINE_ROOM - 1);
        codes.push_back({std::stoi(line.substr(0, 3)), line.substr(0, line.find('\0'))});
    }
    return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    size_t cuts = data[0] % 8;
    if (size < 1 + cuts) return 0;
    std::vector<size_t> places;
    for (size_t i = 0; i < cuts; ++i) places.push_back(data[1 + i]);
    std::string text(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);

    // A packet socket pair keeps the pieces apart: each read takes one.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    int sndbuf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t from = 0;
    for (size_t i = 0; i <= cuts && from < text.size(); ++i) {
        size_t to = i < cuts ? std::min(text.size(), from + places[i] + 1) : text.size();
        if (send(fds[1], text.data() + from, to - from, 0) < 0) abort();
        from = to;
    }
    close(fds[1]);
    Connection* conn = conn_new();
    conn->sockfd = fds[0];
    conn->pfamily = AF_UNIX;
    conn->socktype = SOCK_STREAM;

    std::vector<Reply> expected = expected_codes(text);
    BufDesc buf{};
    for (size_t i = 0;; ++i) {
        char line[LINE_ROOM];
        int code = i % 2 ? conn_read_reply(conn, &buf, 0, nullptr)
                         : conn_read_reply(conn, &buf, 0, nullptr, line, sizeof line);
        if (code < 0) {
            FUZZ_CHECK(i == expected.size());
            break;
        }
        FUZZ_CHECK(i < expected.size() && code == expected[i].code);
        if (i % 2 == 0) FUZZ_CHECK(line == expected[i].line);
    }
    buf_release(&buf);
    conn_free(conn);
    return 0;
}
