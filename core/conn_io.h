// Waiting socket I/O.
//
// Every descriptor is non-blocking, yet task code reads and writes as if it
// could block: these operations try the transfer and, when the descriptor is
// not ready, put it into the connection manager's read or write set, wait for
// the event that connmgr_poll posts, and try again.  During such a wait the
// calling task is the connection's owner and the connection is registered
// with the manager; both are put back as they were afterwards.
//
// Results (all operations):
//    > 0  bytes transferred
//      0  a watched event arrived (the watch word says which), or the wait
//         ended with none of the bits below
//     -2  time-out
//     -3  closed: the peer closed, or bit 0x400 was posted
//     -4  error: a transfer error, bit 0x200 was posted, no descriptor, or a
//         descriptor that cannot be watched
//
// Watch word: optional in-out.  On entry the events that should end the
// operation early (an abort 0x2000000, a port event); on return those of them
// that ended it, 0 when none did.  A watched bit already pending ends the
// call at once, without touching the descriptor.
//
// Time-outs are in ticks, 0 = none, and count from the last progress: a wait
// that sees nothing for that long ends the call with -2.
//
// Everything here is task only.  Outside a task nothing waits: reads return 0
// when no data is there, writes return what one attempt took.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"

struct ssl_st;

constexpr int IO_TIMEOUT = -2;
constexpr int IO_CLOSED = -3;
constexpr int IO_ERROR = -4;

// Wake-up bits posted to a waiting task.
constexpr uint32_t EV_IO_ERROR = 0x200;
constexpr uint32_t EV_IO_CLOSED = 0x400;

constexpr int CONN_READ_DEFAULT = 2048;  // when no byte count is known
// A stream running full is read in chunks of this size: a print job's data
// then goes to its printer in 64 KB writes, and a read costs its system
// call once per 64 KB instead of once per 16 KB.
constexpr int CONN_READ_MAX = 65536;
constexpr int CONN_DATAGRAM_MAX = 2048;
constexpr int CONN_SENDFILE_MAX = 32768;

// One chunk from a stream socket into a new heap buffer (the caller releases
// it); a read of 0 bytes means the peer closed: -3.
int conn_read(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch);
// The same for a device file: a read of 0 bytes is waited on like "not yet".
int conn_read_device(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch);
// At most size bytes into the caller's buffer; a 0-byte read is the peer's
// close on a socket (-3) and is waited on for a device.
int conn_read_into(Connection* c, void* buf, int size, Tick timeout, uint32_t* watch);
// One datagram of at most 2048 bytes into a new heap buffer.  Unconnected
// sockets record the sender as the connection's remote address.  Datagrams
// from the device's own address are dropped, and so are empty datagrams: any
// host can send one, and it does not close a datagram socket.
int conn_recvfrom(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch);
// 1 when the peer is alive (data waiting, or the time-out passed without
// news), 0 when it has closed or failed.
int conn_probe(Connection* c, Tick timeout);
// Never waits: 1 when the peer of a stream socket is gone (it reset the
// connection, or sent its end: a FIN, seen however many of its bytes are
// still unread), 0 while it may still be there.  A peer that sent its end
// after at least keep_from bytes still unread counts as there (keep_from
// -1: never): a client that closes its sending side once all it announced
// is sent, or whose close ends its data, still waits for its job.  A cut
// connection is gone; a device or datagram socket never is.
int conn_peer_gone(Connection* c, int64_t keep_from);
// The bytes that have come from the peer so far: those read (counted by
// every waiting read) and those waiting on the socket.
uint64_t conn_bytes_arrived(Connection* c);
// How long its task has waited for bytes from the peer in all, the wait
// under way included: a client that sends a byte now and then has kept its
// task waiting for the sum of the gaps, however it spreads them.
Tick conn_read_waited(const Connection* c);

// Writes all bytes, waiting for the socket as long as it makes progress
// within timeout; once != 0 makes one attempt and returns what it took.
int conn_write(Connection* c, const void* data, int length, int once, Tick timeout);
int conn_write_all(Connection* c, const void* data, int length, int once, Tick timeout);
// As conn_write, to the remote address when the socket is not connected.
int conn_sendto(Connection* c, const void* data, int length, int once, Tick timeout);
// One writev, no waiting.
int conn_writev(Connection* c, const iovec* pieces, int count);

// The waiting read of a reader of its own (a TLS session): attempt(ctx,
// &write) returns > 0 (data), 0 (nothing yet: wait for the descriptor, for
// writing when it set write) or a negative result; watch and time-out as for
// every read here.
int conn_read_wait(Connection* c, Tick timeout, uint32_t* watch, int (*attempt)(void*, int*),
                   void* ctx);

// Moves the bytes waiting on the socket (at most 32768 per call) to out_fd,
// a device written through the device seam.  Bytes taken from the socket and
// not yet written are kept with the connection and go first on the next call,
// so nothing is lost when a wait ends early.  With nothing waiting: -3 when
// the peer closed, -4 when it reset the connection or it failed, -2 when
// idle_timeout ticks passed since the last transfer, else 0.  While out_fd is full it waits for
// 0x200000 (the device connection's writable callback, conn_wake_owner).
int conn_sendfile(Connection* c, int out_fd, Tick idle_timeout, uint32_t* watch);

// Reads a three-digit reply code (mail and FTP servers): continuation lines
// ("220-...") are skipped, the first line whose three digits are followed by
// anything but "-" gives the code, also a bare "250\r\n".  That line is read
// through its line end, reading on within the time-out, so that the next
// call begins at the next reply.  buf starts empty ({}) and keeps what came
// after the reply, for the next call; the caller releases it.  -1 when a
// read fails before the reply's line end.  With line, the text of the line
// that gave the code (without its line end, cut to line_size - 1 bytes) is
// kept there, however the reads split it.
int conn_read_reply(Connection* c, BufDesc* buf, Tick timeout, ssl_st* tls, char* line = nullptr,
                    size_t line_size = 0);

// Packet sockets: one read of at most 2048 bytes; when it fails, one wait
// and -1 (the caller retries).  Writes go to the link-layer remote address.
int conn_packet_read(Connection* c, BufDesc* out, Tick timeout, uint32_t* watch);
int conn_packet_write(Connection* c, const void* data, int length, int once, Tick timeout);

// Turns on TCP keepalive on a connection of a print service: a peer that is
// gone without closing (cable pulled, laptop asleep) is found after 60 s of
// silence and 5 probes 10 s apart, and its reads then fail.
constexpr int CONN_KEEPALIVE_IDLE = 60;
constexpr int CONN_KEEPALIVE_INTERVAL = 10;
constexpr int CONN_KEEPALIVE_PROBES = 5;
void conn_keepalive(Connection* c);

// Cuts a connection whose client stalled while others wait for what it
// holds: it is shut down both ways, and every read of it fails (-4) from
// then on, so that the task serving it ends and a job it fed ends aborted,
// not completed; a task waiting for the lock of a print slot is woken with
// the abort bit.  Anywhere; nothing waits.
void conn_cut(Connection* c);

// Waits once for the connection's descriptor: read (write = 0) or write set,
// for extra | 0x700 and the time-out; returns the bits that ended the wait,
// or 0x200 at once when the descriptor cannot be watched.
uint32_t conn_wait(Connection* c, int write, uint32_t extra, Tick timeout);
