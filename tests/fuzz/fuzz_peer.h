// Shared by the fuzz targets of network servers and clients: a connection
// whose peer sent the input's bytes and closed, as a task meets one, whole
// or in pieces that arrive one read at a time.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/conn_io.h"
#include "core/connection.h"

// A socket pair of the type with a large send buffer: fds[1] is the peer's.
inline void fuzz_socket_pair(int type, int* fds) {
    if (socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    int sndbuf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

// Closes the peer's end and gives a connection (conn_new) over the other.
inline Connection* fuzz_conn_of_pair(int type, const int* fds) {
    close(fds[1]);
    Connection* conn = conn_new();
    conn->sockfd = fds[0];
    conn->pfamily = AF_UNIX;
    conn->socktype = type;
    return conn;
}

// A connection over one end of a socket pair through which the other end
// sent data[0..size) before it closed.
inline Connection* fuzz_peer_conn(const uint8_t* data, size_t size) {
    int fds[2];
    fuzz_socket_pair(SOCK_STREAM, fds);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return fuzz_conn_of_pair(SOCK_STREAM, fds);
}

// At most this many pieces: the kernel queues no more packets on a local
// socket before the reader takes one.
constexpr int FUZZ_PIECES_MAX = 8;

// The same over a packet socket pair, so that every read takes one piece:
// data[0..size) cut after each of the count lengths, and the rest.  Empty
// pieces are left out; a piece longer than one read (CONN_READ_MAX) is cut
// into reads.  Too many pieces stop the run.
inline Connection* fuzz_peer_conn_pieces(const uint8_t* data, size_t size, const size_t* cuts,
                                         int count) {
    int fds[2];
    fuzz_socket_pair(SOCK_SEQPACKET, fds);
    size_t sent = 0;
    for (int i = 0, pieces = 0; sent < size; ++i) {
        size_t n = std::min(size - sent, static_cast<size_t>(CONN_READ_MAX));
        if (i < count) n = std::min(n, cuts[i]);
        if (n == 0) continue;
        if (++pieces > FUZZ_PIECES_MAX) abort();
        if (send(fds[1], data + sent, n, 0) != static_cast<ssize_t>(n)) abort();
        sent += n;
    }
    return fuzz_conn_of_pair(SOCK_SEQPACKET, fds);
}
