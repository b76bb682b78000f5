// Buffered connection streams.
//
// `ConnStream` is the buffered reader and writer that the protocol servers
// put over their `Connection`: it reads in chunks (plain, or through a TLS
// session once upgraded), lets protocol code peek, skip, read exact byte
// counts or take whole chunks, writes through the same session, and can
// collect a response in an anonymous spool file before sending it.
//
// The stream holds at most one chunk: every operation that needs more data
// calls stream_fill, which drops what is left of the current chunk.  Protocol
// code consumes a chunk completely before it takes the next one.
//
// A service task serves its connection like this:
//     ConnStream s;
//     stream_init(&s);
//     stream_attach(&s, conn, nullptr);   // the stream now owns conn
//     s.timeout = 3000;                   // read time-out in ticks
//     char line[80];
//     int n = stream_read(&s, line, 4);   // 4, fewer at the end, -1 when ended
//     stream_printf(&s, "%s\r\n", "hello");
//     stream_close(&s);                   // sends the spool, shuts down, frees conn
//
// Everything here is task only (reads and writes wait), except stream_init,
// buf_move, buf_copy and spool_create.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"

struct ssl_st;

// Writes through a stream whose time-out is 0 give up after this many ticks
// without progress, so that a peer that stops reading cannot hold a task.
constexpr Tick STREAM_WRITE_IDLE_TICKS = 6000;
constexpr int STREAM_SCRATCH = 512;
constexpr int SPOOL_PIECE = 256;

struct ConnStream {
    BufDesc buffer;              // the unread rest of the last chunk
    int32_t skipped = 0;         // bytes passed over, including dropped chunk rests
    int32_t written = 0;         // bytes written through the stream
    Connection* conn = nullptr;  // owned once attached
    int32_t timeout = 0;         // read time-out in ticks, 0 = none; also bounds writes
    // When set, the tick by which reads and a server handshake must be done:
    // a read still waiting then ends the stream as a time-out (-2).
    Tick deadline = 0;
    // When above 0, the count of bytes the stream delivers in all (skipped
    // included): the end of a request body whose length is known, so that a
    // reader looking for a delimiter never waits for bytes the peer will not
    // send.  Bytes beyond it are dropped; the stream then ends as closed.
    int32_t read_limit = 0;
    uint8_t end = 0;           // 1 once a read failed or the peer closed
    int32_t end_result = 0;    // the read result that ended it (-2, -3, -4)
    uint32_t last_events = 0;  // the watched events that ended the last read
    uint32_t watched = 0;      // events that end a read early
    // The result of the write that failed (-2, -3, -4), 0 while writes work:
    // once one failed, nothing more is written, so that no later piece of an
    // answer reaches the peer without the one before it.
    int32_t write_result = 0;
    ssl_st* tls = nullptr;  // TLS session, or none
    int spool_fd = -1;      // anonymous spool file, -1 when none
    // 1 while the spool holds an answer's head that is held back until the
    // answer's end tells what it is: the first bytes written past the spool
    // (stream_write, stream_write_some) send it first; stream_spool_flush
    // sends it and stream_spool_drop drops it at any time.
    uint8_t spool_held = 0;
};

void stream_init(ConnStream* s);
// Takes the connection; an initial buffer is taken over with buf_move.
void stream_attach(ConnStream* s, Connection* conn, BufDesc* initial);
// Releases dst's buffer and takes src's descriptor; src keeps its view but no
// longer owns anything and its length becomes 0.
void buf_move(BufDesc* dst, BufDesc* src);
// 1 when both describe the same base: copies the view, keeping dst's origin
// flags when it has any.
int buf_copy(BufDesc* dst, const BufDesc* src);

// --- Reads (task only) ---------------------------------------------------------
// Reads the next chunk; 1 while the stream has not ended.  A read ended by a
// watched event leaves last_events set and the buffer empty.
int stream_fill(ConnStream* s);
// 1 and a view of the current data; 0 at the end or when a watched event
// came first.  take_ownership moves the buffer's ownership to out.
int stream_peek(ConnStream* s, BufDesc* out, int take_ownership);
// As stream_peek, after dropping the rest of the current chunk.
int stream_take(ConnStream* s, BufDesc* out, int take_ownership);
// Copies n bytes; fewer at the end or on a watched event; -1 at the end when
// nothing was copied.
int stream_read(ConnStream* s, void* dst, int n);
void stream_skip(ConnStream* s, int n);

// --- Writes (task only) ------------------------------------------------------------
// Bytes written, 0 for length 0, -1 without connection, or the negative
// result of the write (-2 time-out, -3 closed, also once stream_end_writes
// shut the write side, -4 error).
int stream_write(ConnStream* s, const void* data, int length);
// One attempt that never waits: the bytes the connection took now (0 when it
// takes none now), or the negative result of the write.
int stream_write_some(ConnStream* s, const void* data, int length);
int stream_printf(ConnStream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// TLS: 1 when a session now runs over the connection.  client 0 is the
// server side.  upgrade_ssl23 is FTP's kind, stream_upgrade_tls the others'.
// Whatever the stream still holds from before the switch came in clear and is
// dropped (with a log line), never read as if it came through the session.
int upgrade_ssl23(ConnStream* s, int client);
int stream_upgrade_tls(ConnStream* s, int client);
// Server side, before anything was read: waits (within the stream's
// time-out and deadline) for the peer's first byte and, when it begins a TLS
// handshake record, takes the handshake, so one port serves TLS and plain
// text alike.  1 when TLS now runs; 0 when the first byte is something else
// (left unread) or the peer closed; -1 when nothing came in time or the
// handshake failed.
constexpr uint8_t TLS_HANDSHAKE_RECORD = 0x16;
int stream_accept_tls_first(ConnStream* s);
// A client upgrade that names the server (see ssl_connect): it goes out as
// SNI and is checked against the installed CA certificates.
int stream_upgrade_tls_host(ConnStream* s, const char* host);

// --- Spool --------------------------------------------------------------------------
int spool_create();  // an unlinked temporary file, or -1
int stream_spool_write(ConnStream* s, const void* data, int length);
int stream_spool_printf(ConnStream* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
long stream_spool_seek(ConnStream* s, long offset, int whence);
// Sends the spool from offset on (task only), then cuts it back to offset.
// When the write fails (the peer closed, or stopped reading past the write
// bound) the unsent rest is dropped all the same and -1 returned: the line
// that says so is logged once for the stream, and nothing spooled after it
// is sent.
int stream_spool_flush(ConnStream* s, long offset);
// Drops the spool from offset on: nothing of it is sent.
int stream_spool_drop(ConnStream* s, long offset);

// --- End (task only) -------------------------------------------------------------------
// Sends the spool, closes the TLS session, shuts the connection down both
// ways (with a short drain), frees it, and closes the spool.
// Ends what this side sends (TLS's close_notify, then the write side's
// FIN), so that a peer reading up to the end has its whole answer while the
// connection's task still has work to do; the stream reads on.  1 once
// the end went out; 0 when it did not (the close_notify not sent whole in
// the stream's time-out, a cut or a stop): the write side then stays open,
// every later write fails, and stream_close ends the connection.
int stream_end_writes(ConnStream* s);
void stream_close(ConnStream* s);
// As stream_close, with the spooled response dropped.
void stream_destroy(ConnStream* s);
