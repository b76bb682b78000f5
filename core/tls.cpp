// TLS sessions: the layer between the connection layer and the TLS library.
#include "core/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/process.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"

namespace {

constexpr const char* ENGINE_ID = "devcrypto";
constexpr int SECURITY_LEVEL = 2;  // no TLS 1.0/1.1, no RSA key under 2048 bits
constexpr const char* CLIENT_CIPHERS = "DEFAULT:!3DES:!DES";
// What the servers offer in TLS 1.2: ECDHE key exchange (forward secrecy)
// with AEAD ciphers only.  TLS 1.3 keeps the library's suites, all of them
// AEAD with ephemeral keys.
constexpr const char* SERVER_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr int SSL_CONNECT_ERROR_CODE = 337;

// Prints what the library queued (and so empties the queue).
void print_tls_errors() {
    ERR_print_errors_fp(stderr);
}

// Settings of every context: security level 2, and a peer that closes
// without close_notify ends the session as closed rather than failed.
SSL_CTX* context_new(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_security_level(ctx, SECURITY_LEVEL);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// Loads the server's key, then its certificate, from their files; 1 when
// both load and belong together.  The library quietly drops a key that does
// not belong to the certificate, and every handshake would then fail
// without a word: that is said here.
int load_key_and_certificate(SSL_CTX* ctx) {
    if (SSL_CTX_use_PrivateKey_file(ctx, board_path(CERT_KEY_FILE).c_str(), SSL_FILETYPE_PEM) != 1)
        return 0;
    if (SSL_CTX_use_certificate_file(ctx, board_path(CERT_SRV_FILE).c_str(), SSL_FILETYPE_PEM) != 1)
        return 0;
    if (SSL_CTX_check_private_key(ctx) != 1) {
        printf("%s does not belong to %s\n", CERT_KEY_FILE, CERT_SRV_FILE);
        return 0;
    }
    return 1;
}

// A session over the connection's socket; the connection is kept with the
// session for the waits.  None when the library refuses.
SSL* session_new(SSL_CTX* ctx, Connection* conn) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_app_data(ssl, conn);
    if (!conn_set_nonblock(conn) || SSL_set_fd(ssl, conn->sockfd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void tls_session_free(SSL* ssl, SSL_CTX* ctx) {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
}

Connection* session_conn(SSL* ssl) {
    return static_cast<Connection*>(SSL_get_app_data(ssl));
}

bool wants_io(int err) {
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// Drives one handshake step function (SSL_accept or SSL_connect) until it
// completes, fails, or is not done within limit ticks (0 =
// TLS_HANDSHAKE_TICKS); between steps it waits for the socket in the
// direction the library asks for.  Returns 1 when complete, 0 after the
// time-out, or the failure's SSL_get_error code negated.
int handshake(SSL* ssl, int (*step)(SSL*), Tick limit) {
    Tick end = ticks_now() + (limit > 0 ? limit : TLS_HANDSHAKE_TICKS);
    for (;;) {
        ERR_clear_error();
        int r = step(ssl);
        if (r == 1) return 1;
        int err = SSL_get_error(ssl, r);
        if (!wants_io(err)) return err == SSL_ERROR_NONE ? -SSL_ERROR_SSL : -err;
        Tick left = end - ticks_now();
        if (left <= 0) return 0;
        if (task_self() < 0) continue;
        uint32_t ev = conn_wait(session_conn(ssl), err == SSL_ERROR_WANT_WRITE, 0, left);
        if (ev & EV_IO_ERROR) task_wait(0, 1);  // an unwatchable descriptor: poll by ticks
    }
}

// --- Server contexts --------------------------------------------------------------------
//
// A server context holds the parsed key and certificate.  One is kept for
// each session kind and made again once either file has changed (another
// file in its place, its size or its times) or the certificate store has
// written one, so a replaced pair serves from the next session on without
// every handshake reading and parsing the files.

struct ServerContext {
    SSL_CTX* ctx = nullptr;
    struct stat key = {};
    struct stat cert = {};
    unsigned generation = 0;
};

ServerContext g_server_contexts[2];  // TLS_KIND_STREAM, TLS_KIND_FTP
unsigned g_pair_generation = 1;

void EnableHwEngineClientSSL(SSL_CTX* ctx);  // below, with the other engine calls

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A new server context with the pair loaded from the files;
// none (after printing the library's errors) when they do not load.
SSL_CTX* server_context_new() {
    SSL_CTX* ctx = context_new(TLS_server_method());
    if (!ctx) {
        print_tls_errors();
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // With TLS 1.2 as the floor, a client of 1.0 or 1.1 hears protocol_version
    // rather than internal_error.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, SERVER_CIPHERS) != 1) {
        print_tls_errors();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // No session of any kind is resumed, so no session ticket is sent (TLS
    // 1.3's after the handshake, TLS 1.2's within it).  A ticket that
    // arrives after the handshake makes GnuTLS-based clients that read with
    // a time-out give the read up (an IPP client then sends its request
    // again and again) or end an FTP upload early.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (!load_key_and_certificate(ctx)) {
        print_tls_errors();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    EnableHwEngineClientSSL(ctx);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// The server context of the kind, with a reference of its own for the
// caller's session (SSL_CTX_free gives it back); none when the pair does not
// load.  The files are looked at before they are read, so a change during
// the read is seen by the next session.
SSL_CTX* server_context(int kind) {
    ServerContext& sc = g_server_contexts[kind == TLS_KIND_FTP ? 1 : 0];
    struct stat key = {}, cert = {};
    bool known = stat(board_path(CERT_KEY_FILE).c_str(), &key) == 0 &&
                 stat(board_path(CERT_SRV_FILE).c_str(), &cert) == 0;
    if (sc.ctx && known && sc.generation == g_pair_generation && same_file(key, sc.key) &&
        same_file(cert, sc.cert)) {
        SSL_CTX_up_ref(sc.ctx);
        return sc.ctx;
    }
    if (sc.ctx) SSL_CTX_free(sc.ctx);  // sessions that use it keep their references
    sc.ctx = nullptr;
    SSL_CTX* ctx = server_context_new();
    if (!ctx || !known) return ctx;
    sc.ctx = ctx;
    sc.key = key;
    sc.cert = cert;
    sc.generation = g_pair_generation;
    SSL_CTX_up_ref(ctx);
    return ctx;
}

// 1 when the CA store of CERT_DIR holds a certificate ("%08x.0" files).
int ca_store_filled() {
    DIR* d = opendir(board_path(CERT_DIR).c_str());
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strlen(n) == 10 && strspn(n, "0123456789abcdef") == 8 && strcmp(n + 8, ".0") == 0) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

bool is_address_literal(const char* host) {
    uint8_t a[16];
    return inet_pton(AF_INET, host, a) == 1 || inet_pton(AF_INET6, host, a) == 1;
}

// SNI for a name, and with a filled CA store the check of the server's
// chain and of its name or address.  0 when the library refuses a setting.
int client_server_check(SSL_CTX* ctx, SSL* ssl, const char* host) {
    bool literal = is_address_literal(host);
    if (!literal && SSL_set_tlsext_host_name(ssl, host) != 1) return 0;
    if (!ca_store_filled()) return 1;
    if (SSL_CTX_load_verify_dir(ctx, board_path(CERT_DIR).c_str()) != 1) return 0;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    return SSL_set1_host(ssl, host) == 1;
}

// One SSL_read into a new heap buffer of the size the library holds
// decrypted (2048 when none): > 0 bytes, IO_CLOSED, IO_ERROR, or 0 with the
// direction the library waits for in *want_write.
struct ReadAttempt {
    SSL* ssl;
    BufDesc* out;
};

int read_attempt(void* ctx, int* want_write) {
    SSL* ssl = static_cast<ReadAttempt*>(ctx)->ssl;
    BufDesc* out = static_cast<ReadAttempt*>(ctx)->out;
    int size = SSL_pending(ssl);
    if (size <= 0) size = TLS_READ_DEFAULT;
    if (!buf_alloc(out, size)) return IO_ERROR;
    ERR_clear_error();
    int n = SSL_read(ssl, out->data, size);
    if (n > 0) {
        net_activity_led();
        out->length = n;
        return n;
    }
    buf_release(out);
    *out = BufDesc{};
    int err = SSL_get_error(ssl, n);
    if (n == 0 || err == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error();
        return IO_CLOSED;
    }
    if (!wants_io(err)) {
        print_tls_errors();
        return IO_ERROR;
    }
    *want_write = err == SSL_ERROR_WANT_WRITE;
    return 0;
}

// The engine calls are deprecated since the library's version 3; they stay
// as the way to reach a crypto device where the board has one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Called for every new context; each of its two lines is printed once per
// run, as the engine's absence does not change between sessions and the log
// would otherwise carry one per session.
void EnableHwEngineClientSSL(SSL_CTX* ctx) {
    static bool told_missing = false;
    static bool told_inactive = false;
    ENGINE* e = ENGINE_by_id(ENGINE_ID);
    if (!e) {
        if (!told_missing) {
            printf("%s() can not find engine Id: %s\n", "EnableHwEngineClientSSL", ENGINE_ID);
            told_missing = true;
        }
        ERR_clear_error();
        return;
    }
    if (SSL_CTX_set_client_cert_engine(ctx, e) != 1) {
        if (!told_inactive) {
            printf("%s() can not activate engine: %s\n", "EnableHwEngineClientSSL", ENGINE_ID);
            told_inactive = true;
        }
        ERR_clear_error();
    }
    ENGINE_free(e);
}

}  // namespace

void InitHwEngineServerSSL() {
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CRYPTODEV, nullptr);
    ENGINE* e = ENGINE_by_id(ENGINE_ID);
    if (!e) {
        printf("%s() can not find engine Id: %s\n", "InitHwEngineServerSSL", ENGINE_ID);
        ERR_clear_error();  // the failed look-up must not fail the first session
        return;
    }
    ENGINE_init(e);
    ENGINE_register_complete(e);
    if (ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) {
        printf("%s() can not activate engine: %s\n", "InitHwEngineServerSSL", ENGINE_ID);
        ERR_clear_error();
    }
    ENGINE_finish(e);
    ENGINE_free(e);
}

#pragma GCC diagnostic pop

void tls_init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    RAND_poll();
    uint8_t seed[8];
    if (getrandom(seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        RAND_seed(seed, sizeof seed);
    InitHwEngineServerSSL();
    ERR_clear_error();
}

ssl_st* tls_server_accept(int kind, Connection* conn, Tick limit) {
    SSL_CTX* ctx = server_context(kind);
    if (!ctx) return nullptr;
    // Records go out as they are written: a small answer would otherwise
    // wait for the client's delayed acknowledgement of the one before.
    int on = 1;
    setsockopt(conn->sockfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = session_new(ctx, conn);
    if (!ssl) {
        print_tls_errors();
        tls_session_free(ssl, ctx);
        return nullptr;
    }
    if (handshake(ssl, SSL_accept, limit) != 1) {
        ERR_clear_error();  // a client that gives up or says nothing is no news
        tls_session_free(ssl, ctx);
        return nullptr;
    }
    // In TLS 1.3 the client speaks last: its Finished, then at once its
    // request.  A client that holds a small write while an earlier one is
    // unacknowledged (Nagle) sends the request only once the Finished is
    // acknowledged, and with nothing to send back (no session tickets) the
    // kernel would delay that acknowledgement by some 40 ms.
    // It goes out now.
    setsockopt(conn->sockfd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return ssl;
}

ssl_st* ssl_connect(int kind, Connection* conn, const char* host) {
    SSL_CTX* ctx = context_new(TLS_client_method());
    if (ctx && kind == TLS_KIND_STREAM && SSL_CTX_set_cipher_list(ctx, CLIENT_CIPHERS) != 1) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    if (!ctx) {
        print_tls_errors();
        return nullptr;
    }
    EnableHwEngineClientSSL(ctx);
    // The device's own pair only answers a server that asks for a client
    // certificate: without it the session goes on unauthenticated.
    if (!load_key_and_certificate(ctx)) {
        printf(
            "ssl_connect(): no client certificate: the device's key or certificate does not "
            "load\n");
        print_tls_errors();
    }
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL* ssl = session_new(ctx, conn);
    if (!ssl || (host && *host && !client_server_check(ctx, ssl, host))) {
        print_tls_errors();
        tls_session_free(ssl, ctx);
        return nullptr;
    }
    int r = handshake(ssl, SSL_connect, 0);
    if (r == 1) return ssl;
    long verify =
        SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (r == 0) {
        printf("ssl_connect(): no handshake with %s within %d s\n",
               host && *host ? log_text(host) : "the server",
               static_cast<int>(TLS_HANDSHAKE_TICKS / TICKS_PER_SECOND));
        ERR_clear_error();
    } else if (verify != X509_V_OK) {
        printf("ssl_connect(): the certificate of %s is not accepted: %s\n", log_text(host),
               X509_verify_cert_error_string(verify));
        ERR_clear_error();
    } else if (r == -SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        printf("%03d %s() %s\n", SSL_CONNECT_ERROR_CODE, "ssl_connect",
               errno ? strerror(errno) : "connection closed by the server");
    } else {
        print_tls_errors();
    }
    tls_session_free(ssl, ctx);
    return nullptr;
}

int tls_read(ssl_st* ssl, BufDesc* out, Tick timeout, uint32_t* watch) {
    *out = BufDesc{};
    if (!ssl) {
        if (watch) *watch = 0;
        return 0;
    }
    ReadAttempt a{ssl, out};
    return conn_read_wait(session_conn(ssl), timeout, watch, read_attempt, &a);
}

int tls_write(ssl_st* ssl, const void* data, int length, int once, Tick timeout) {
    if (length <= 0) return 0;
    if (!ssl) return IO_ERROR;
    Connection* conn = session_conn(ssl);
    const auto* p = static_cast<const uint8_t*>(data);
    int done = 0;
    while (done < length) {
        ERR_clear_error();
        int n = SSL_write(ssl, p + done, length - done);
        if (n > 0) {
            done += n;
            if (once) return done;
            continue;
        }
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return IO_CLOSED;
        }
        if (!wants_io(err)) {
            print_tls_errors();
            return IO_ERROR;
        }
        if (once || task_self() < 0) return done;
        uint32_t ev = conn_wait(conn, err == SSL_ERROR_WANT_WRITE, 0, timeout);
        if (ev & EV_IO_ERROR) return IO_ERROR;
        if (ev & EV_IO_CLOSED) return IO_CLOSED;
        if (ev & EV_FD) continue;
        if (ev & EV_TIMEOUT) return IO_TIMEOUT;
    }
    return done;
}

int tls_end_writes(ssl_st* ssl, Tick timeout) {
    if (!ssl) return 0;
    Connection* conn = session_conn(ssl);
    for (;;) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        if (r >= 0) {
            // 0: the close_notify went out, the peer's is not awaited.
            ERR_clear_error();
            return 1;
        }
        int err = SSL_get_error(ssl, r);
        ERR_clear_error();
        // The non-blocking socket took only a part of the alert: the rest
        // still waits in the session, and shutting the socket's write side
        // now would lose it.  A cut connection or a stop ends the wait.
        if (!wants_io(err) || task_self() < 0 || conn->cut) return 0;
        Tick bound = shutdown_wait_bound(timeout);
        if (bound <= 0) return 0;
        uint32_t ev = conn_wait(conn, err == SSL_ERROR_WANT_WRITE, EV_ABORT, bound);
        if (!(ev & EV_FD) || (ev & (EV_ABORT | EV_IO_ERROR | EV_IO_CLOSED))) return 0;
    }
}

void tls_close(ssl_st* ssl) {
    if (!ssl) return;
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    ERR_clear_error();
    SSL_shutdown(ssl);  // one close_notify; the peer's answer is not awaited
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

void tls_server_pair_changed() {
    ++g_pair_generation;
}

int tls_key_pair_usable(EVP_PKEY* key, X509* cert) {
    int ok = 0;
    SSL_CTX* ctx = key && cert ? context_new(TLS_server_method()) : nullptr;
    if (ctx) {
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
            printf("tls_check_key_pair(): the key is not an RSA key\n");
        } else {
            ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                 SSL_CTX_check_private_key(ctx) == 1;
        }
        SSL_CTX_free(ctx);
    }
    if (!ok) print_tls_errors();
    return ok;
}

int tls_check_key_pair() {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (FILE* f = fopen(board_path(CERT_KEY_FILE).c_str(), "r")) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    if (FILE* f = fopen(board_path(CERT_SRV_FILE).c_str(), "r")) {
        cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    int ok = tls_key_pair_usable(key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}
