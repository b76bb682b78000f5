// Key and certificate generation.
#include "core/cert_gen.h"

#include <fcntl.h>
#include <openssl/err.h>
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
#include <string>

#include "board/board.h"
#include "core/cert_store.h"
#include "core/param_record.h"
#include "core/product.h"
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

// The key and the certificate or request of the record as PEM texts.
void generate_texts(const CertInfo* r, GeneratedTexts* out) {
    tick_entropy();
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(r->key_bits));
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

// The child's answer on its pipe: three 32-bit lengths (key, other, errors)
// in the machine's order, then the three texts.
constexpr size_t ANSWER_HEAD = 3 * sizeof(uint32_t);
constexpr size_t ANSWER_MAX = 64 * 1024;

bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void child_generate(const CertInfo* r, int fd) {
    GeneratedTexts t;
    generate_texts(r, &t);
    uint32_t head[3] = {static_cast<uint32_t>(t.key.size()), static_cast<uint32_t>(t.other.size()),
                        static_cast<uint32_t>(t.errors.size())};
    bool ok = write_all(fd, reinterpret_cast<const char*>(head), sizeof head) &&
              write_all(fd, t.key.data(), t.key.size()) &&
              write_all(fd, t.other.data(), t.other.size()) &&
              write_all(fd, t.errors.data(), t.errors.size());
    _exit(ok ? 0 : 1);
}

// How long the child may take for its whole answer.  A 4096-bit key on the
// board takes well under a minute; a child that has not answered by then is
// stuck (a lock another thread of the program held when it was forked stays
// held in the child for good) and is killed.
int g_child_deadline_ms = 5 * 60 * 1000;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Reads the child's answer into out; false when it is not whole or did not
// come before the deadline.
bool read_answer(int fd, GeneratedTexts* out) {
    std::string answer;
    char chunk[4096];
    const int64_t deadline = monotonic_ms() + g_child_deadline_ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60 * 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (answer.size() + static_cast<size_t>(n) > ANSWER_MAX) return false;
        answer.append(chunk, static_cast<size_t>(n));
    }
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

// Runs generate_texts in a child process and takes its texts over a pipe.
// The key generation and signing touch a large part of the crypto library's
// code and leave heap behind; in a child they do so only for its short life,
// so the program's own resident memory stays as small as a start that found
// its key.  The parent waits for the child, as a generation in the program
// itself would have held the processor.  False when no child could be made
// or it gave no whole answer (killed, crashed): the caller then generates
// in the program itself.
bool generate_in_child(const CertInfo* r, GeneratedTexts* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The child holds every descriptor of the program: it must not
        // outlive it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        child_generate(r, fds[1]);
    }
    close(fds[1]);
    bool whole = pid > 0 && read_answer(fds[0], out);
    close(fds[0]);
    if (pid < 0) return false;
    if (!whole) kill(pid, SIGKILL);  // stuck or babbling: it must not be waited for
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *out = GeneratedTexts{};
        return false;
    }
    return true;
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
    g_child_deadline_ms = ms;
}

void cert_generate(CertInfo* r) {
    r->text_length = 0;
    GeneratedTexts t;
    if (!generate_in_child(r, &t)) generate_texts(r, &t);
    if (t.key.empty()) {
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
