// Key and certificate generation.
#include "core/cert_gen.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "board/board.h"
#include "core/cert_store.h"
#include "core/child_process.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"

namespace {

constexpr int ENTROPY_BYTES = 20;
constexpr int CERTGENERATOR_STACK = 4096;

// 20 bytes of the tick counter's four low bytes, repeated, mixed into the
// generator.  The library takes them as additional input and still seeds
// from the system, so they are never the key's only randomness.
void tick_entropy() {
    uint32_t t = static_cast<uint32_t>(ticks_now());
    uint8_t bytes[ENTROPY_BYTES];
    for (int i = 0; i < ENTROPY_BYTES; ++i) bytes[i] = static_cast<uint8_t>(t >> (8 * (i % 4)));
    RAND_add(bytes, sizeof bytes, ENTROPY_BYTES);
}

void add_entry(X509_NAME* name, const char* field, const char* value) {
    // An entry that the library refuses is left out.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
}

// The subject from the record's slots, in the certificate's order.
void cert_subject_build(X509_NAME* name, const CertInfo* r) {
    add_entry(name, "C", cert_info_value(r, CERT_CTRY));
    add_entry(name, "ST", cert_info_value(r, CERT_SN));
    add_entry(name, "L", cert_info_value(r, CERT_LN));
    add_entry(name, "O", cert_info_value(r, CERT_ON));
    add_entry(name, "OU", cert_info_value(r, CERT_OU));
    add_entry(name, "CN", cert_info_value(r, CERT_CN));
    std::string dc = cert_info_value(r, CERT_DC);
    for (size_t at = 0; !dc.empty() && at <= dc.size();) {
        size_t slash = dc.find('/', at);
        if (slash == std::string::npos) slash = dc.size();
        add_entry(name, "DC", dc.substr(at, slash - at).c_str());
        at = slash + 1;
    }
    add_entry(name, "emailAddress", cert_info_value(r, CERT_MAIL));
}

// One extension made in the context given; none when the library refuses.
X509_EXTENSION* extension(X509V3_CTX* ctx, int nid, const char* value) {
    return X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
}

// The request extensions, when the record names alternative names.
void request_extensions(X509_REQ* req, const CertInfo* r) {
    const char* san = cert_info_value(r, CERT_SAN);
    if (!*san) return;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, 0);
    const struct {
        int nid;
        const char* value;
    } rows[] = {
        {NID_subject_alt_name, san},
        {NID_basic_constraints, "CA:FALSE"},
        {NID_ext_key_usage, "serverAuth,clientAuth"},
        {NID_key_usage, "digitalSignature, nonRepudiation, keyEncipherment"},
    };
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    if (!exts) return;
    for (const auto& row : rows)
        if (X509_EXTENSION* e = extension(&ctx, row.nid, row.value))
            sk_X509_EXTENSION_push(exts, e);
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

// "YYYYMMDD000000Z" from three slots.
std::string validity_text(const CertInfo* r, int slot) {
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%s%s%sZ", atoi(cert_info_value(r, slot)),
             atoi(cert_info_value(r, slot + 1)), atoi(cert_info_value(r, slot + 2)), "00", "00",
             "00");
    return text;
}

// The self-signed certificate for the request; none when a step fails.
X509* certificate_for(X509_REQ* req, EVP_PKEY* key, const CertInfo* r) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    bool ok =
        X509_set_version(cert, X509_VERSION_3) == 1 &&
        X509_set_issuer_name(cert, X509_REQ_get_subject_name(req)) == 1 &&
        X509_set_subject_name(cert, X509_REQ_get_subject_name(req)) == 1 &&
        ASN1_TIME_set_string(X509_getm_notBefore(cert), validity_text(r, CERT_SYEAR).c_str()) ==
            1 &&
        ASN1_TIME_set_string(X509_getm_notAfter(cert), validity_text(r, CERT_EYEAR).c_str()) == 1;
    STACK_OF(X509_EXTENSION)* exts = ok ? X509_REQ_get_extensions(req) : nullptr;
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i)
        X509_add_ext(cert, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (ok) {
        const ProductRecord& p = g_product;
        ok =
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert),
                                    cert_serial(p.hw_project, p.year, p.month, p.serial_no)) == 1 &&
            X509_set_pubkey(cert, X509_REQ_get0_pubkey(req)) == 1;
    }
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_key_identifier, "hash"},
                                  std::pair{NID_authority_key_identifier, "keyid:always"}}) {
            X509_EXTENSION* e = extension(&ctx, nid, value);
            if (e) X509_add_ext(cert, e, -1);
            X509_EXTENSION_free(e);
        }
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// A PEM text written by one of the library's writers into a string.
template <typename Write>
std::string pem_text(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    std::string text;
    if (b && write(b)) {
        char* data;
        long n = BIO_get_mem_data(b, &data);
        text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return text;
}

// The key and its certificate or request: both written beside the old
// files, then put in place, the key last.
bool install_new_files(const std::string& key_pem, const std::string& other_pem,
                       const char* other_path) {
    char key_tmp[64], other_tmp[64];
    if (key_pem.empty() || other_pem.empty()) return false;
    if (!cert_temp_write(key_pem.data(), static_cast<int>(key_pem.size()), key_tmp)) return false;
    if (!cert_temp_write(other_pem.data(), static_cast<int>(other_pem.size()), other_tmp)) {
        unlink(board_path(key_tmp).c_str());
        return false;
    }
    if (!cert_temp_commit(other_tmp, other_path)) {
        unlink(board_path(key_tmp).c_str());
        return false;
    }
    return cert_temp_commit(key_tmp, CERT_KEY_FILE);
}

// What one generation made: the key's PEM text (empty: no key), the
// certificate's or request's (empty: none), and the library's error lines
// when there was no key.
struct GeneratedTexts {
    std::string key;
    std::string other;
    std::string errors;
};

int append_error_line(const char* text, size_t length, void* out) {
    static_cast<std::string*>(out)->append(text, length);
    return 1;
}

// Stop requests seen by a generation: the program is stopping (a signal's
// restart request, a restart from a page or a button).  A generation that
// sees one ends at once and leaves the old key and certificate in place.
bool stop_requested() {
    return shutdown_under_way();
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// How long a key generation in the program holds the processor before the
// other tasks get a turn.
constexpr int64_t KEYGEN_SLICE_MS = 20;
int64_t g_keygen_slice_start = 0;

// The key generation's progress callback, called at each prime candidate and
// test round.  In a task it gives the other tasks (and the main loop, which
// takes the signals) a turn every slice, and ends the generation when the
// program is stopping.  The library holds none of its locks while it calls
// it.
int keygen_progress(EVP_PKEY_CTX*) {
    if (task_self() < 0) return 1;
    if (stop_requested()) return 0;
    if (monotonic_ms() - g_keygen_slice_start >= KEYGEN_SLICE_MS) {
        task_yield();
        g_keygen_slice_start = monotonic_ms();
    }
    return stop_requested() ? 0 : 1;
}

// A new RSA key of bits; none when the library refuses or the generation
// was ended.  With yielding, the generation gives the other tasks their turns.
EVP_PKEY* rsa_key_new(int bits, bool yielding) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0) {
        if (yielding) {
            g_keygen_slice_start = monotonic_ms();
            EVP_PKEY_CTX_set_cb(ctx, keygen_progress);
        }
        if (EVP_PKEY_generate(ctx, &key) <= 0) key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// The key and the certificate or request of the record as PEM texts.
void generate_texts(const CertInfo* r, GeneratedTexts* out, bool yielding) {
    tick_entropy();
    EVP_PKEY* key = rsa_key_new(r->key_bits, yielding);
    if (!key) {
        ERR_print_errors_cb(append_error_line, &out->errors);
        return;
    }
    X509_REQ* req = X509_REQ_new();
    X509* cert = nullptr;
    if (req) {
        cert_subject_build(X509_REQ_get_subject_name(req), r);
        request_extensions(req, r);
        X509_REQ_set_pubkey(req, key);
        X509_REQ_set_version(req, X509_REQ_VERSION_1);
        if (r->request_mode) {
            if (X509_REQ_sign(req, key, EVP_sha256()) > 0)
                out->other = pem_text([req](BIO* b) { return PEM_write_bio_X509_REQ(b, req); });
        } else if ((cert = certificate_for(req, key, r))) {
            out->other = pem_text([cert](BIO* b) { return PEM_write_bio_X509(b, cert); });
        }
    }
    out->key = pem_text([key](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    // The library's silent refusals (an entry, an extension) must not fail
    // the next TLS session.
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_REQ_free(req);
    X509_free(cert);
}

// --- The generating child ---------------------------------------------------------------
//
// The key is made by the program's own binary started anew (posix_spawn, so
// the child is a fresh process that holds none of the program's locks) in
// its generating mode.  Its command line carries the order; its answer comes
// on its standard output: three 32-bit lengths (key, other, errors) in the
// machine's order, then the three texts.  Making the key in a child keeps
// the library's heap of the generation out of the program's own resident
// memory.

// The record's slots that the generation reads, in the command line's order.
constexpr int ORDER_SLOTS[] = {CERT_CN,   CERT_ON,   CERT_OU,    CERT_LN,   CERT_SN,
                               CERT_CTRY, CERT_DC,   CERT_SAN,   CERT_MAIL, CERT_SYEAR,
                               CERT_SMON, CERT_SDAY, CERT_EYEAR, CERT_EMON, CERT_EDAY};
// The command line before the slots: program, mode, the parent's pid, key
// bits, request mode, and the product's hw_project, year, month, serial_no.
enum ChildArg : int {
    ARG_MODE = 1,
    ARG_PARENT,
    ARG_BITS,
    ARG_REQUEST,
    ARG_HW,
    ARG_YEAR,
    ARG_MONTH,
    ARG_SERIAL,
    ARG_SLOTS,
};
constexpr int CHILD_ARGS = ARG_SLOTS + static_cast<int>(std::size(ORDER_SLOTS));

constexpr size_t ANSWER_HEAD = 3 * sizeof(uint32_t);
constexpr size_t ANSWER_MAX = 64 * 1024;

bool cert_write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The child's answer taken apart; false when it is not whole.
bool answer_parse(const std::string& answer, GeneratedTexts* out) {
    if (answer.size() < ANSWER_HEAD) return false;
    uint32_t head[3];
    memcpy(head, answer.data(), sizeof head);
    size_t body = answer.size() - ANSWER_HEAD;
    if (head[0] > body || head[1] > body - head[0] || head[2] != body - head[0] - head[1])
        return false;
    const char* at = answer.data() + ANSWER_HEAD;
    out->key.assign(at, head[0]);
    out->other.assign(at + head[0], head[1]);
    out->errors.assign(at + head[0] + head[1], head[2]);
    return true;
}

// The program that generates in a child (none: every key is made in the
// program), the bound of its whole answer in milliseconds (negative: by
// the key size), and the child now running (-1: none).
std::string g_child_program;
int g_child_bound_ms = -1;
pid_t g_child_pid = -1;

// How long a child may take for a key of bits: a 2048-bit key takes a few
// seconds on the board, so one minute means the child is stuck; the time
// grows with the cube of the size.  The host board lets a test set it
// (CERT_CHILD_SECONDS).
int64_t child_bound_ms(int bits) {
    if (g_child_bound_ms >= 0) return g_child_bound_ms;
    double scale = std::max(1.0, bits / 2048.0);
    long seconds = static_cast<long>(60 * scale * scale * scale);
    board_wait_setting("CERT_CHILD_SECONDS", &seconds);
    return int64_t{seconds} * 1000;
}

// Kills the child by its pid and reaps it (a killed process, also a stopped
// one, ends at once).
void child_end(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (g_child_pid == pid) g_child_pid = -1;
}

// Starts the child for the record; its pid, or -1 (*fd: the read end of its
// answer, non-blocking).
pid_t child_start(const CertInfo* r, int* fd) {
    if (g_child_program.empty()) return -1;
    // posix_spawn reports a program that cannot be run only where the child
    // shares the parent's memory until its exec; where it is a plain fork (an
    // emulator's), the child just exits with 127.  So it is looked at first.
    if (access(g_child_program.c_str(), X_OK) != 0) {
        printf("cert_generate(): no key child: %s\n", strerror(errno));
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const ProductRecord& p = g_product;
    std::string args[CHILD_ARGS] = {
        g_child_program,
        CERT_CHILD_MODE,
        std::to_string(getpid()),
        std::to_string(r->key_bits),
        std::to_string(r->request_mode),
        std::to_string(p.hw_project),
        std::to_string(p.year),
        std::to_string(p.month),
        std::to_string(p.serial_no),
    };
    for (size_t i = 0; i < std::size(ORDER_SLOTS); ++i)
        args[ARG_SLOTS + i] = cert_info_value(r, ORDER_SLOTS[i]);
    char* argv[CHILD_ARGS + 1];
    for (int i = 0; i < CHILD_ARGS; ++i) argv[i] = args[i].data();
    argv[CHILD_ARGS] = nullptr;

    pid_t pid = -1;
    int rc = child_spawn(argv[0], argv, fds[1], &pid);
    close(fds[1]);
    if (rc != 0) {
        printf("cert_generate(): no key child: %s\n", strerror(rc));
        close(fds[0]);
        return -1;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    *fd = fds[0];
    g_child_pid = pid;
    return pid;
}

// One step of a wait: a tick in a task, where the other tasks and the main
// loop run; outside one (the tests' kernel context), up to a tick in poll on
// fd (none when negative).
void wait_step(int fd) {
    if (task_self() >= 0) {
        task_wait(0, 1);
        return;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000 / TICKS_PER_SECOND);
}

enum ChildEnd : int { CHILD_ANSWERED, CHILD_FAILED, CHILD_OVERDUE, CHILD_STOPPED };

// Waits for the child's whole answer and its end.  A child that is not done
// within the bound, or whose answer runs over ANSWER_MAX, is killed; one the
// program's stop comes before is killed too.
ChildEnd child_await(pid_t pid, int fd, int64_t bound_ms, GeneratedTexts* out) {
    std::string answer;
    bool eof = false, reaped = false, overlong = false;
    int status = 0;
    const int64_t deadline = monotonic_ms() + bound_ms;
    for (;;) {
        while (!eof) {
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0 && answer.size() + static_cast<size_t>(n) <= ANSWER_MAX) {
                answer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            overlong = n > 0;
            eof = true;  // the end, a read error or an answer too long
        }
        if (overlong) {
            child_end(pid);
            return CHILD_FAILED;
        }
        if (!reaped) {
            if (g_child_pid != pid) return CHILD_STOPPED;  // ended by the program's stop
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                g_child_pid = -1;
            } else if (w < 0 && errno != EINTR) {
                g_child_pid = -1;
                return CHILD_FAILED;
            }
        }
        // What the child wrote before its end is read first.
        if (reaped && eof)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer_parse(answer, out)
                       ? CHILD_ANSWERED
                       : CHILD_FAILED;
        if (!reaped && stop_requested()) {
            child_end(pid);
            return CHILD_STOPPED;
        }
        if (monotonic_ms() >= deadline) {
            if (!reaped) child_end(pid);
            return CHILD_OVERDUE;
        }
        wait_step(eof ? -1 : fd);
    }
}

// Runs generate_texts in a child and takes its texts.  The end tells
// whether the program should make the key itself (failed, overdue) or
// leave it (answered, stopped).
ChildEnd generate_in_child(const CertInfo* r, GeneratedTexts* out) {
    int fd = -1;
    pid_t pid = child_start(r, &fd);
    if (pid < 0) return CHILD_FAILED;
    int64_t bound = child_bound_ms(r->key_bits);
    ChildEnd end = child_await(pid, fd, bound, out);
    close(fd);
    if (end == CHILD_OVERDUE)
        printf(
            "cert_generate(): the key child (pid %d) gave no answer within %lld ms; killed, "
            "the key is made in the program\n",
            static_cast<int>(pid), static_cast<long long>(bound));
    else if (end == CHILD_FAILED)
        printf(
            "cert_generate(): the key child (pid %d) gave no whole answer; the key is made "
            "in the program\n",
            static_cast<int>(pid));
    if (end != CHILD_ANSWERED) *out = GeneratedTexts{};
    return end;
}

}  // namespace

uint64_t cert_serial(uint32_t hw_project, uint32_t year, uint32_t month, uint32_t serial_no) {
    uint64_t v = 0;
    // Four digits from nibble top down; the first is masked to 8 bits and
    // ORed in, so values of 10000 and more spill into the nibbles before it.
    auto four = [&v](uint32_t value, int top) {
        v |= static_cast<uint64_t>((value / 1000) & 0xff) << (4 * top);
        v |= static_cast<uint64_t>((value % 1000) / 100) << (4 * (top - 1));
        v |= static_cast<uint64_t>((value % 100) / 10) << (4 * (top - 2));
        v |= static_cast<uint64_t>(value % 10) << (4 * (top - 3));
    };
    four(hw_project, 13);
    four(year, 9);
    v |= static_cast<uint64_t>((month / 10) & 0xff) << 20;
    v |= static_cast<uint64_t>(month % 10) << 16;
    four(serial_no, 3);
    return v;
}

void cert_generate_child_deadline(int ms) {
    g_child_bound_ms = ms;
}

void cert_generate_set_child_program(const char* path) {
    g_child_program = path ? path : "";
}

void cert_generate(CertInfo* r) {
    r->text_length = 0;
    GeneratedTexts t;
    ChildEnd end = generate_in_child(r, &t);
    if (end == CHILD_STOPPED || (end != CHILD_ANSWERED && stop_requested())) {
        printf("cert_generate(): the program stops; the key and certificate stay as they were\n");
        return;
    }
    if (end != CHILD_ANSWERED) generate_texts(r, &t, true);
    if (t.key.empty()) {
        if (stop_requested()) {
            printf(
                "cert_generate(): the program stops; the key and certificate stay as they "
                "were\n");
            return;
        }
        printf("cert_generate(): no %d-bit RSA key; the key and certificate stay as they were\n",
               r->key_bits);
        fputs(t.errors.c_str(), stderr);
        return;
    }
    const char* path = r->request_mode ? CERT_REQ_FILE : CERT_SRV_FILE;
    if (!install_new_files(t.key, t.other, path))
        printf("cert_generate(): no new %s; the key and certificate stay as they were\n",
               r->request_mode ? "request" : "certificate");
}

void cert_generate_stop() {
    if (g_child_pid > 0) child_end(g_child_pid);
}

void cert_child_main(int argc, char** argv) {
    // The child must not outlive the program that waits for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != CHILD_ARGS || getppid() != atoi(argv[ARG_PARENT])) _exit(1);
    CertInfo* r = cert_info_create();
    if (!r) _exit(1);
    r->key_bits = atoi(argv[ARG_BITS]);
    r->request_mode = atoi(argv[ARG_REQUEST]);
    ProductRecord& p = g_product;
    p.hw_project = static_cast<uint32_t>(strtoul(argv[ARG_HW], nullptr, 10));
    p.year = static_cast<uint32_t>(strtoul(argv[ARG_YEAR], nullptr, 10));
    p.month = static_cast<uint32_t>(strtoul(argv[ARG_MONTH], nullptr, 10));
    p.serial_no = static_cast<uint32_t>(strtoul(argv[ARG_SERIAL], nullptr, 10));
    for (size_t i = 0; i < std::size(ORDER_SLOTS); ++i)
        cert_info_set(r, ORDER_SLOTS[i], argv[ARG_SLOTS + i], -1, 0, nullptr, 0);
    // The host board can hold the child before it starts (a test that must
    // catch it alive, so short a life being a race otherwise); a signal
    // ends it meanwhile as at any other moment.
    long hold = 0;
    board_wait_setting("CERT_CHILD_HOLD_SECONDS", &hold);
    if (hold > 0) {
        timespec left{static_cast<time_t>(hold), 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    GeneratedTexts t;
    generate_texts(r, &t, false);
    cert_info_release();
    uint32_t head[3] = {static_cast<uint32_t>(t.key.size()), static_cast<uint32_t>(t.other.size()),
                        static_cast<uint32_t>(t.errors.size())};
    bool ok = cert_write_all(1, reinterpret_cast<const char*>(head), sizeof head) &&
              cert_write_all(1, t.key.data(), t.key.size()) &&
              cert_write_all(1, t.other.data(), t.other.size()) &&
              cert_write_all(1, t.errors.data(), t.errors.size());
    // No exit handlers: the child leaves at once with its answer given.
    _exit(ok ? 0 : 1);
}

void cert_generate_pending() {
    CertInfo* r = cert_info_current();
    if (CertGenState != CERT_GEN_WAITING || !r) return;
    CertGenState = CERT_GEN_RUNNING;
    cert_generate(r);
    CertGenState = CERT_GEN_DONE;
}

void cert_default_san(char* out, size_t size) {
    // The certificate names only the device: its own address in both entries.
    const char* own = ip_text(g_params.ip_addr, 0);
    snprintf(out, size, "DNS:%s,IP:%s", own, own);
}

void cert_defaults_fill(CertInfo* r) {
    const CertDefaults& d = g_cert_defaults;
    cert_info_set(r, CERT_CTRY, d.country, -1, 0, nullptr, 0);
    cert_info_set(r, CERT_SN, d.state, -1, 0, nullptr, 0);
    cert_info_set(r, CERT_LN, d.locality, -1, 0, nullptr, 0);
    cert_info_set(r, CERT_ON, d.organisation, -1, 0, nullptr, 0);
    cert_info_set(r, CERT_MAIL, d.mail, -1, 0, nullptr, 0);
    cert_info_set(r, CERT_CN, g_product.default_name, -1, 0, nullptr, 0);
    char san[CERT_SAN_TEXT];
    cert_default_san(san, sizeof san);
    cert_info_set(r, CERT_SAN, san, -1, 0, nullptr, 0);
    int year = g_product.year > 2019 ? static_cast<int>(g_product.year) : 2021;
    int month =
        g_product.month >= 1 && g_product.month <= 12 ? static_cast<int>(g_product.month) : 1;
    const int dates[] = {year, month, 1, year + CERT_FIRST_VALIDITY_YEARS, month, 1};
    for (int i = 0; i < 6; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%d", dates[i]);
        cert_info_set(r, CERT_SYEAR + i, text, -1, 0, nullptr, 0);
    }
}

void certgenerator(intptr_t, intptr_t) {
    CertInfo* r = cert_info_create();
    if (r) {
        cert_defaults_fill(r);
        if (cert_request_check(r, 0)) cert_generate_pending();
        cert_info_release();
    }
    task_exit();
}

int certgenerator_start() {
    return task_create(certgenerator, CERTGENERATOR_STACK, 0, 0, "certgenerator");
}
