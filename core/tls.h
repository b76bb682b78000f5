// TLS sessions over a connected, non-blocking `Connection`.
//
// A session is the TLS library's connection object; a `ConnStream` uses it in
// place of the plain socket once upgraded.  Reads and writes follow the
// waiting I/O convention of core/conn_io.h (> 0 bytes, 0 watched event,
// -2 time-out, -3 closed, -4 error).  Everything here is task only.
//
// Until the TLS layer is built, core/absent.cpp holds stubs: no session is
// ever made, so every upgrade fails cleanly.
#pragma once

#include <cstdint>

#include "core/timer.h"

struct BufDesc;
struct Connection;
struct ssl_st;  // the library's session object (SSL)

// Session kinds: 2 limits the client's cipher list, 3 is FTP's kind.
constexpr int TLS_KIND_STREAM = 2;
constexpr int TLS_KIND_FTP = 3;

ssl_st* tls_server_accept(int kind, Connection* conn);
ssl_st* ssl_connect(int kind, Connection* conn, void* unused);
int tls_read(ssl_st* session, BufDesc* out, Tick timeout, uint32_t* watch);
// Writes all bytes (once: one attempt); a wait for the socket that sees no
// progress for timeout ticks (0 = no limit) ends the write with -2.
int tls_write(ssl_st* session, const void* data, int length, int once, Tick timeout);
void tls_close(ssl_st* session);
