// TLS sessions over a connected, non-blocking `Connection`.
//
// A session is the TLS library's connection object; a `ConnStream` uses it in
// place of the plain socket once upgraded.  Server sessions share a library
// context per session kind that holds the parsed key and certificate; it is
// made again from the files once they change, so a newly installed pair is
// used from the next session on.  Client sessions get a context each.  Reads
// and writes follow the waiting I/O convention of core/conn_io.h (> 0 bytes,
// 0 watched event, -2 time-out, -3 closed, -4 error).
//
// Every context runs at security level 2: TLS 1.0 and 1.1 and RSA keys under
// 2048 bits are refused.  Server sessions offer TLS 1.3 and, in TLS 1.2, only
// ECDHE key exchange with AEAD ciphers; client sessions keep the library's
// wider list, as the servers they reach are the administrator's choice.  A peer that closes without
// close_notify reads as closed (-3), not as an error.  The library's error queue is cleared before
// every handshake, read, write and shutdown and emptied after each failure,
// so one task's failure never fails another task's session.
#pragma once

#include <cstdint>

#include "core/timer.h"

struct BufDesc;
struct Connection;
struct ssl_st;  // the library's session object (SSL)
struct evp_pkey_st;
struct x509_st;

// Session kinds: 2 limits the client's cipher list, 3 is FTP's kind.
constexpr int TLS_KIND_STREAM = 2;
constexpr int TLS_KIND_FTP = 3;

// The certificate directory and the server's key and certificate files
// (board paths).  CA certificates lie in the directory under "%08x.0".
#define CERT_DIR "/etc/certs"
#define CERT_KEY_FILE CERT_DIR "/cert_pkey.pem"
#define CERT_SRV_FILE CERT_DIR "/cert_srv.pem"

// A handshake that makes no progress for this long is given up (20 s).
constexpr Tick TLS_HANDSHAKE_TICKS = 2000;
constexpr int TLS_READ_DEFAULT = 2048;  // read size when nothing is decrypted yet

// --- Start (once, before the first session; never waits) -------------------------
// Starts the library, seeds its generator with 8 more bytes and tries to
// make the "devcrypto" engine the default provider (software without it).
void tls_init();
void InitHwEngineServerSSL();

// --- Task only ------------------------------------------------------------------------
// A server session after a complete handshake, or none.  A failed set-up
// prints the library's errors; a failed or silent client (limit ticks, 0 =
// TLS_HANDSHAKE_TICKS) is dropped without a message.  The connection stays
// open for its owner.
ssl_st* tls_server_accept(int kind, Connection* conn, Tick limit = 0);
// A client session after a complete handshake, or none.  host, when given,
// is the server's name (or address literal): it goes out as SNI, and when a
// CA certificate is installed in CERT_DIR the server's chain is verified
// against those CAs and the name.  Without host, or with no CA installed,
// the server is not checked.  The device's key and certificate are offered
// to a server that asks for one; when they do not load the session goes on
// without.  A handshake is given up after TLS_HANDSHAKE_TICKS.
ssl_st* ssl_connect(int kind, Connection* conn, const char* host);
int tls_read(ssl_st* session, BufDesc* out, Tick timeout, uint32_t* watch);
// Writes all bytes (once: one attempt); a wait for the socket that sees no
// progress for timeout ticks (0 = no limit) ends the write with -2.
int tls_write(ssl_st* session, const void* data, int length, int once, Tick timeout);
// Sends the close_notify alone; the session stays for tls_close.  A socket
// that takes it only in parts is waited for as by tls_write (timeout ticks
// without progress, never past a stop's bound; a cut ends it): 1 once the
// whole alert went out, 0 if not.
int tls_end_writes(ssl_st* session, Tick timeout);
void tls_close(ssl_st* session);

// --- Anywhere (never waits) ----------------------------------------------------------
// The certificate store wrote or removed a file of the server's pair: the
// next server session reads the pair again.
void tls_server_pair_changed();
// 1 when the stored key is an RSA key, the key and certificate load in a
// server context and belong together; else the library's errors are printed
// and the result is 0.
int tls_check_key_pair();
// The same check for a key and certificate held in memory (none fails).
int tls_key_pair_usable(evp_pkey_st* key, x509_st* cert);
