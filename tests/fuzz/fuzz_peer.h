// Shared by the fuzz targets of network servers: a connection whose peer
// sent the input's bytes and closed, as a server task meets one.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/connection.h"

// A connection (conn_new) over one end of a socket pair through which the
// other end sent data[0..size) before it closed.
inline Connection* fuzz_peer_conn(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
    int sndbuf = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[1], data + sent, size - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(fds[1]);
    Connection* conn = conn_new();
    conn->sockfd = fds[0];
    conn->pfamily = AF_UNIX;
    conn->socktype = SOCK_STREAM;
    return conn;
}
