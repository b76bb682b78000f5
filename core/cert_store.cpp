// The certificate store: its files and the `CertInfo` record.
#include "core/cert_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "board/board.h"
#include "core/buffer.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "core/utils.h"

// Shared generation state: cert_request_check sets it to CERT_GEN_WAITING, and while it is
// CERT_GEN_WAITING or CERT_GEN_RUNNING the record is neither read into nor released;
// cert_info_release sets it back to CERT_GEN_NONE.
int CertGenState = CERT_GEN_NONE;
// Set to 1 only for the duration of the unlink in cert_file_delete.
int cert_deleting = 0;
// Name hashes of the last certificate that cert_read_info parsed; they are set as soon as it
// parses, even when the record then turns out to be busy.
uint32_t g_cert_subject_hash = 0;
uint32_t g_cert_issuer_hash = 0;

namespace {

// cert_text_end cuts a certificate text just after the first occurrence of this line.
constexpr const char* END_LINE = "-----END CERTIFICATE-----";
// Size of the one-line subject buffer for a request.
constexpr int REQUEST_NAME_TEXT = 2048;
// Year range that cert_date_valid accepts.
constexpr int DATE_YEAR_MIN = 2000;
constexpr int DATE_YEAR_MAX = 9999;

// The single record: cert_info_create makes it and cert_info_release frees it, so at most one
// exists at a time.
CertInfo* g_cert = nullptr;

// One form row per slot, in slot order: cert_request_check reads row n from slot n. In limit, the
// CERT_LIMIT_LENGTH bits give the longest value and CERT_LIMIT_REQUIRED marks a value that may not
// be empty. For example, 64 | CERT_LIMIT_REQUIRED means required and at most 64 characters, and 0
// means the row is not checked.
struct CertField {
    UiText label;  // TXT_NONE for the empty text
    const char* key;
    uint32_t limit;
    // Stays "" until cert_fields_init runs.
    const char* text;  // the label in the current language
};

// clang-format off
CertField g_fields[CERT_FIELD_ROWS] = {
    {TXT_COMMON_NAME,         "cert_cn",          64 | CERT_LIMIT_REQUIRED, ""},
    {TXT_ORGANIZATION_NAME,   "cert_o",           64 | CERT_LIMIT_REQUIRED, ""},
    {TXT_ORGANIZATIONAL_UNIT, "cert_ou",          64,                       ""},
    {TXT_LOCALITY_NAME,       "cert_l",           64 | CERT_LIMIT_REQUIRED, ""},
    {TXT_STATE_NAME,          "cert_st",          64,                       ""},
    {TXT_COUNTRY_NAME,        "cert_c",           2 | CERT_LIMIT_REQUIRED,  ""},
    {TXT_DOMAIN_COMPONENTS,   "cert_dom",         64,                       ""},
    {TXT_SAN_MULTI_DOMAIN,    "cert_v3s",         64,                       ""},
    {TXT_SERIAL,              "cert_serial",      64,                       ""},
    {TXT_SUBJECT_KEY_ID,      "cert_kid",         64,                       ""},
    {TXT_EMAIL_ADDRESS,       "cert_email",       40,                       ""},
    {TXT_NONE,                "cert_val_start_y", 0,                        ""},
    {TXT_NONE,                "cert_val_start_m", 0,                        ""},
    {TXT_NONE,                "cert_val_start_d", 0,                        ""},
    {TXT_NONE,                "cert_val_end_y",   0,                        ""},
    {TXT_NONE,                "cert_val_end_m",   0,                        ""},
    {TXT_NONE,                "cert_val_end_d",   0,                        ""},
    {TXT_ISSUED_ON,           "cert_val_start",   0,                        ""},
    {TXT_EXPIRES_ON,          "cert_val_end",     0,                        ""},
    {TXT_CERTIFICATE_FILE,    "cert_file",        0,                        ""},
    {TXT_SHA1_FINGERPRINT,    "sha1",             0,                        ""},
    {TXT_SHA2_FINGERPRINT,    "sha2",             0,                        ""},
};
// clang-format on

const char* const g_file_paths[] = {CERT_KEY_FILE, CERT_REQ_FILE, CERT_SRV_FILE, CERT_ROOT_FILE};

// Rewinds the value pool and clears every slot pointer; the PEM text buffer and key_bits keep
// their contents.
void record_reset(CertInfo* r) {
    r->cursor = r->pool;
    for (auto& v : r->values) v = nullptr;
}

// Drains the library's error queue to stderr.
void print_errors() {
    ERR_print_errors_fp(stderr);
}

// Paths are relative to the board's root and are mapped through board_path.
FILE* open_board(const char* path, const char* mode) {
    return fopen(board_path(path).c_str(), mode);
}

// The value of key in a one-line name ("/C=DE/CN=x"): the first component
// that is exactly the key, optional blanks and "=".  Its length, or -1.
int dn_find_field(const char* dn, const char* key, const char** value) {
    // The key must be followed directly by blanks or '=', so "C" does not match a "/CN=x"
    // component. For "/C=DE/CN=x" with key "CN", the first component fails the compare and the
    // second yields "x" with length 1.
    size_t key_len = strlen(key);
    // Components are split at every '/', so a value never reaches past the next '/'.
    for (const char* p = strchr(dn, '/'); p; p = strchr(p + 1, '/')) {
        const char* c = p + 1;
        if (strncmp(c, key, key_len) != 0) continue;
        c += key_len;
        while (*c == ' ') ++c;
        if (*c != '=') continue;
        ++c;
        const char* end = strchr(c, '/');
        *value = c;
        // The last component runs to the terminator.
        return static_cast<int>(end ? end - c : static_cast<long>(strlen(c)));
    }
    return -1;
}

// The name fields of one side (subject offset 0, issuer CERT_ISSUER_OFFSET).
void store_name_fields(CertInfo* r, const char* dn, int offset) {
    // Name keys as X509_NAME_oneline prints them, mapped to the subject-side slots.
    static const struct {
        int slot;
        const char* key;
    } rows[] = {{CERT_CN, "CN"}, {CERT_ON, "O"},   {CERT_OU, "OU"}, {CERT_LN, "L"},
                {CERT_SN, "ST"}, {CERT_CTRY, "C"}, {CERT_DC, "DC"}, {CERT_MAIL, "emailAddress"}};
    for (const auto& row : rows) {
        // The issuer's e-mail address has slot 30, after the key identifier.
        int slot_offset = offset && row.slot == CERT_MAIL ? CERT_I_MAIL - CERT_MAIL : offset;
        const char* value = "";
        int n = dn_find_field(dn, row.key, &value);
        // A missing component is stored as an empty value, so every slot of the side is rewritten.
        cert_info_set(r, row.slot, value, n < 0 ? 0 : n, slot_offset, nullptr, 0);
    }
}

// The alternative names as "DNS:a, IP:1.2.3.4"; other name types, DNS names
// with a NUL and addresses of other lengths than 4 or 16 are left out.
void store_alt_names(CertInfo* r, const GENERAL_NAMES* names) {
    // The slot starts empty so that it holds a value even when there are no names. Later pieces
    // are appended to the value stored last, so nothing else may be stored between them.
    cert_info_set(r, CERT_SAN, "", 0, 0, nullptr, 0);
    bool first = true;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        char text[INET6_ADDRSTRLEN];
        const char* value = nullptr;
        int length = 0;
        const char* prefix = nullptr;
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            value = reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
            length = ASN1_STRING_length(s);
            // A DNS name with an embedded NUL would be cut short when printed, so it is skipped.
            if (memchr(value, '\0', static_cast<size_t>(length))) continue;
            prefix = first ? "DNS:" : " DNS:";
        } else if (n->type == GEN_IPADD) {
            const ASN1_STRING* s = n->d.iPAddress;
            // A 4-byte address is IPv4 and a 16-byte one is IPv6; any other length is skipped.
            int family = ASN1_STRING_length(s) == 4    ? AF_INET
                         : ASN1_STRING_length(s) == 16 ? AF_INET6
                                                       : 0;
            if (!family || !inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text))
                continue;
            value = text;
            length = static_cast<int>(strlen(text));
            prefix = first ? "IP:" : " IP:";
        } else {
            continue;
        }
        // The first stored name replaces the empty value (no append). Only after a store succeeds
        // do the following names switch to appending.
        if (cert_info_set(r, CERT_SAN, value, length, 0, prefix, first ? 0 : 1)) first = false;
    }
}

// The year, month and day of a validity time into three slots: a
// GeneralizedTime "YYYYMMDDHHMMSSZ", or a UTCTime "YYMMDDHHMMSSZ" read as 20YY.
// Other lengths or non-digits leave the slots empty.
void store_time(CertInfo* r, const ASN1_TIME* t, int slot) {
    if (!t) return;
    const char* s = reinterpret_cast<const char*>(ASN1_STRING_get0_data(t));
    int length = ASN1_STRING_length(t);
    // The type decides whether the year has four digits or two.
    int year_digits = ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME ? 4 : 2;
    // The string must be 15 characters (GeneralizedTime) or 13 (UTCTime) and end in 'Z'.
    if (length != year_digits + 11 || s[length - 1] != 'Z') return;
    for (int i = 0; i < length - 1; ++i)
        if (s[i] < '0' || s[i] > '9') return;
    // The buffer is zero-filled past "20". A two-digit year is copied after the "20" and a
    // four-digit one overwrites all four characters, so "250131120000Z" stores 2025, 01 and 31.
    char year[5] = "20";
    memcpy(year + 4 - year_digits, s, static_cast<size_t>(year_digits));
    cert_info_set(r, slot, year, 4, 0, nullptr, 0);
    cert_info_set(r, slot + 1, s + year_digits, 2, 0, nullptr, 0);
    // Year, month and day go into three consecutive slots.
    cert_info_set(r, slot + 2, s + year_digits + 2, 2, 0, nullptr, 0);
}

// A digest as "AB:CD:..." (hex_byte_colon).
void store_fingerprint(CertInfo* r, int slot, const X509* cert, const EVP_MD* md) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, digest, &n) != 1 || n == 0) return;
    char text[EVP_MAX_MD_SIZE * 3];
    // Each byte writes "XX:" plus a terminator; the next byte overwrites that terminator.
    for (unsigned int i = 0; i < n; ++i) snprintf(text + 3 * i, 4, "%02X:", digest[i]);
    // Turns the last ':' into the end of the string; SHA-1 gives 59 characters.
    text[3 * n - 1] = '\0';
    cert_info_set(r, slot, text, -1, 0, nullptr, 0);
}

// Stored as lowercase hex pairs joined by ':', in the byte order given; without the extension the
// slot stays empty after the reset.
void store_hex(CertInfo* r, int slot, const ASN1_STRING* s) {
    if (s) cert_info_set_hex(r, slot, 0, ASN1_STRING_get0_data(s), ASN1_STRING_length(s), 0);
}

// The current record, emptied of its values (created when there is none).
// None while a generation waits or runs: its fields must stay.
CertInfo* record_for_reading() {
    // Reading would overwrite the fields that an accepted generation is about to use.
    if (CertGenState == CERT_GEN_WAITING || CertGenState == CERT_GEN_RUNNING) {
        printf("cert_read_info(): a key generation is in hand\n");
        return nullptr;
    }
    if (g_cert) {
        // An existing record is reused, with its text buffer and key_bits kept.
        record_reset(g_cert);
        return g_cert;
    }
    // Becomes the current record (g_cert).
    return cert_info_create();
}

// A PEM (or else DER) certificate from the board file; none when it cannot
// be read (the library's errors stay queued for the caller).
X509* read_certificate(FILE* f) {
    // PEM is tried first; on failure the file is read again from its start as DER.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (!cert) {
        rewind(f);
        cert = d2i_X509_fp(f, nullptr);
    }
    // Closes the file in every case, so callers must not close it again.
    fclose(f);
    return cert;
}

// Without a public key the record shows 8 bits.
int key_bits(EVP_PKEY* key) {
    return key ? EVP_PKEY_get_bits(key) : 8;
}

// What certificates and requests share: the record made current, with the
// key bits and the subject, issuer and alternative names.  The bits, or -1
// when the record is not free for reading.
int fill_names(const char* subject, const char* issuer, EVP_PKEY* key, GENERAL_NAMES* names) {
    // The record is either the current one emptied or a newly made one that becomes current.
    CertInfo* r = record_for_reading();
    if (r) {
        r->key_bits = key_bits(key);
        store_name_fields(r, subject, 0);
        store_name_fields(r, issuer, CERT_ISSUER_OFFSET);
        store_alt_names(r, names);
    }
    // The name list is freed whether or not the record was free, so the caller always hands over
    // ownership.
    GENERAL_NAMES_free(names);
    return r ? r->key_bits : -1;
}

// A request has no issuer: the issuer slots are filled from an empty name and so stay empty.
// Returns the key bits, or -1 when the file is missing, unreadable or the record is busy.
int read_request_info() {
    FILE* f = open_board(CERT_REQ_FILE, "r");
    if (!f) return -1;
    X509_REQ* req = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    fclose(f);
    // The queue is cleared whatever the outcome, so a failed read leaves no errors behind for
    // later calls.
    ERR_clear_error();
    if (!req) return -1;
    char subject[REQUEST_NAME_TEXT];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    int bits = fill_names(subject, "", X509_REQ_get0_pubkey(req), names);
    // The extension stack is owned here; only the name list passes to fill_names.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
    ERR_clear_error();
    return bits;
}

// Reads a decimal number from a date field, saturating so that no value
// overflows; -1 when it does not start with a digit.
int date_number(const char* s) {
    // "2024-" gives 2024 and "x" gives -1.
    if (*s < '0' || *s > '9') return -1;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // Capping at 1000000 keeps long inputs within int; such values then fail the year range
        // check.
        if (v > 1000000) v = 1000000;
    }
    return static_cast<int>(v);
}

// month must be 1 to 12, which cert_date_valid checks before calling this.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 and 2024 are leap years, 2100 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The date of three slots, or false when it is not a valid date.
bool slot_date(const CertInfo* r, int slot, long* ordinal) {
    // Year, month and day are read from three consecutive slots.
    int y = date_number(cert_info_value(r, slot));
    int m = date_number(cert_info_value(r, slot + 1));
    int d = date_number(cert_info_value(r, slot + 2));
    if (!cert_date_valid(y, m, d)) return false;
    *ordinal = (static_cast<long>(y) * 12 + m) * 31 + d;
    return true;
}

}  // namespace

// --- Record and fields ---------------------------------------------------------------

CertInfo* cert_info_create() {
    // Returns nullptr when a record already exists; callers reach that one through
    // cert_info_current.
    if (g_cert) return nullptr;
    auto* r = new (std::nothrow) CertInfo{};
    if (!r) return nullptr;
    // The extra zeroed byte keeps a text of CERT_TEXT_SIZE bytes terminated.
    r->text = static_cast<char*>(calloc(CERT_TEXT_SIZE + 1, 1));
    if (!r->text) {
        delete r;
        return nullptr;
    }
    r->key_bits = CERT_KEY_BITS_DEFAULT;
    record_reset(r);
    g_cert = r;
    return r;
}

void cert_info_release() {
    // A record whose generation waits or runs is kept, and the state is left as it is.
    if (!g_cert || CertGenState == CERT_GEN_WAITING || CertGenState == CERT_GEN_RUNNING) return;
    free(g_cert->text);
    delete g_cert;
    g_cert = nullptr;
    CertGenState = CERT_GEN_NONE;
}

CertInfo* cert_info_current() {
    return g_cert;
}

const char* cert_info_value(const CertInfo* r, int slot) {
    // Out-of-range or unset slots read as "", never as null.
    if (!r || slot < 0 || slot >= CERT_SLOTS || !r->values[slot]) return "";
    return r->values[slot];
}

const char* cert_current_value(int slot) {
    // Unlike cert_info_value, this returns nullptr when there is no record.
    return g_cert ? cert_info_value(g_cert, slot) : nullptr;
}

char* cert_info_text() {
    return g_cert ? g_cert->text : nullptr;
}

int cert_key_bits() {
    return g_cert ? g_cert->key_bits : 0;
}

// Rows outside the table give "", TXT_NONE, or a limit of 0 in the accessors that follow.
const char* cert_field_label(int row) {
    return row >= 0 && row < CERT_FIELD_ROWS ? g_fields[row].text : "";
}

UiText cert_field_text(int row) {
    return row >= 0 && row < CERT_FIELD_ROWS ? g_fields[row].label : TXT_NONE;
}

const char* cert_field_key(int row) {
    return row >= 0 && row < CERT_FIELD_ROWS ? g_fields[row].key : "";
}

uint32_t cert_field_limit(int row) {
    return row >= 0 && row < CERT_FIELD_ROWS ? g_fields[row].limit : 0;
}

void cert_fields_init() {
    // Labels are taken in the language current when this runs; rows without a label keep "".
    for (auto& f : g_fields) f.text = f.label == TXT_NONE ? "" : ui_text(f.label, UI_UTF8, 0);
}

int cert_info_set(CertInfo* r, int slot, const char* text, int length, int offset,
                  const char* prefix, int append) {
    // The base slot plus the issuer offset, if any, must fall inside the slot table.
    int index = slot + offset;
    if (index < 0 || index >= CERT_SLOTS) {
        printf("ERROR: illegal idx:%d\n", index);
        return 0;
    }
    // Only the current record accepts values.
    if (!r || r != g_cert) return 0;
    // A negative length means the text is NUL-terminated.
    if (length < 0) length = static_cast<int>(strlen(text));
    size_t prefix_len = prefix ? strlen(prefix) : 0;
    char* end = r->pool + CERT_POOL_SIZE;
    // Room is needed for the prefix, the text and a terminator; without it nothing changes and the
    // call returns 0.
    if (r->cursor + prefix_len + static_cast<size_t>(length) + 1 > end) return 0;
    char* start = r->cursor;
    // Appending overwrites the terminator of the value stored last and puts '/' (domain
    // components) or ',' in its place. It therefore extends whatever value was stored last, which
    // must belong to the same slot.
    if (append && r->cursor > r->pool) {
        start = r->cursor - 1;  // over the terminator of the value stored last
        *start = index == CERT_DC ? '/' : ',';
        ++start;
    }
    memcpy(start, prefix ? prefix : "", prefix_len);
    memcpy(start + prefix_len, text, static_cast<size_t>(length));
    start[prefix_len + static_cast<size_t>(length)] = '\0';
    r->cursor = start + prefix_len + static_cast<size_t>(length) + 1;
    // An appended piece leaves the slot pointing at the start of the earlier value, which now runs
    // on through the new piece.
    if (!append) r->values[index] = start;
    return 1;
}

int cert_info_set_hex(CertInfo* r, int slot, int reversed, const uint8_t* bytes, int count,
                      int offset) {
    int index = slot + offset;
    if (index < 0 || index >= CERT_SLOTS) {
        printf("ERROR: illegal idx:%d\n", index);
        return 0;
    }
    // Each byte takes three characters, so more than a third of the pool could never fit.
    if (!r || r != g_cert || count <= 0 || count > CERT_POOL_SIZE / 3) return 0;
    std::string text;
    for (int i = 0; i < count; ++i) {
        char pair[4];
        // reversed reads the bytes from the last to the first.
        snprintf(pair, sizeof pair, "%02x:", bytes[reversed ? count - 1 - i : i]);
        text += pair;
    }
    // Drops the trailing ':'; count is at least 1, so the string is never empty here.
    text.pop_back();
    // Slot and offset are passed separately; cert_info_set adds them again.
    return cert_info_set(r, slot, text.c_str(), static_cast<int>(text.size()), offset, nullptr, 0);
}

int cert_date_valid(int year, int month, int day) {
    // 2023-02-29 fails and 2024-02-29 passes; year 1999 fails.
    if (year < DATE_YEAR_MIN || year > DATE_YEAR_MAX || month < 1 || month > 12) return 0;
    return day >= 1 && day <= days_in_month(year, month);
}

int cert_request_check(CertInfo* r, int request_mode) {
    if (!r) return 0;
    // request_mode is stored even when the check fails.
    r->request_mode = request_mode;
    for (int row = 0; row < CERT_FIELD_ROWS; ++row) {
        uint32_t limit = g_fields[row].limit;
        size_t length = strlen(cert_info_value(r, row));
        // Row n is checked against slot n.
        if ((limit & CERT_LIMIT_REQUIRED) && length == 0) return 0;
        // The library silently leaves out longer values.
        if ((limit & CERT_LIMIT_LENGTH) && length > (limit & CERT_LIMIT_LENGTH)) return 0;
    }
    // The country must be exactly two characters, even though its row limit only caps the length.
    if (strlen(cert_info_value(r, CERT_CTRY)) != 2) return 0;
    if (r->key_bits != 2048 && r->key_bits != 4096) return 0;
    // Only a certificate needs dates; a request carries none.
    if (!request_mode) {
        long start, expiry;
        if (!slot_date(r, CERT_SYEAR, &start) || !slot_date(r, CERT_EYEAR, &expiry)) return 0;
        // Start and expiry may fall on the same day.
        if (expiry < start) return 0;
    }
    // Accepting hands the record to the generator, which picks up CERT_GEN_WAITING; from now on
    // record_for_reading and cert_info_release leave the record alone.
    CertGenState = CERT_GEN_WAITING;
    // Start time in whole seconds, used by cert_gen_progress.
    r->gen_start = ticks_now() / TICKS_PER_SECOND;
    return 1;
}

int cert_gen_busy(int if_certificate, int if_request) {
    // An accepted generation that waits for its task is as much in hand as
    // a running one: its record's fields must not be read or replaced.
    if (CertGenState != CERT_GEN_WAITING && CertGenState != CERT_GEN_RUNNING) return 0;
    // Without a record, the generation counts as a certificate.
    return g_cert && g_cert->request_mode ? if_request : if_certificate;
}

int64_t cert_gen_progress(int step) {
    if (!g_cert) return 0;
    // Seconds since the generation was accepted.
    int64_t seconds = ticks_now() / TICKS_PER_SECOND - g_cert->gen_start;
    // Rounds down to a multiple of step: with step 5, 13 seconds shows 10.
    return step > 0 ? seconds / step * step : seconds;
}

// --- Files ----------------------------------------------------------------------------

const char* cert_file_path(int index) {
    // Indexes 0 to CERT_FILE_ROOT map to the key, request, server and root files, in that order.
    return index >= 0 && index <= CERT_FILE_ROOT ? g_file_paths[index] : nullptr;
}

int cert_file_read(int index, BufDesc* out) {
    const char* path = cert_file_path(index);
    FILE* f = path ? open_board(path, "r") : nullptr;
    if (!f) return 0;
    // Reads at most capacity bytes; a longer file is cut without notice, and the data is not
    // terminated.
    size_t n = fread(out->data, 1, static_cast<size_t>(out->capacity > 0 ? out->capacity : 0), f);
    out->length = static_cast<int32_t>(n);
    fclose(f);
    // Returns 1 even for an empty file; 0 only when the file cannot be opened.
    return 1;
}

int cert_file_check(int index, int value) {
    const char* path = cert_file_path(index);
    FILE* f = path ? open_board(path, "r") : nullptr;
    // Returns value when the file cannot be opened, and 0 when it exists.
    if (!f) return value;
    fclose(f);
    return 0;
}

int cert_load_request() {
    if (!g_cert) return 0;
    FILE* f = open_board(CERT_REQ_FILE, "r");
    if (!f) return 0;
    // Clearing first leaves the text terminated right after the bytes read.
    cert_text_clear(g_cert);
    g_cert->text_length = static_cast<int32_t>(fread(g_cert->text, 1, CERT_TEXT_SIZE, f));
    fclose(f);
    return 1;
}

char* cert_text_clear(CertInfo* r) {
    memset(r->text, 0, CERT_TEXT_SIZE + 1);
    r->text_length = 0;
    return r->text;
}

// An explicit path takes the place of the indexed file; returns unlink's result, or -1 for an
// unknown index.
int cert_file_delete(int index, const char* path) {
    if (!path) path = cert_file_path(index);
    if (!path) return -1;
    cert_deleting = 1;
    int r = unlink(board_path(path).c_str());
    cert_deleting = 0;
    // The TLS server is told even when the unlink failed.
    tls_server_pair_changed();
    return r;
}

// Returns 1 when the issuer name hash differs from the subject's, 0 for a self-issued certificate,
// and -1 when the file cannot be read.
int cert_check_issuer(int index, const char* path) {
    if (!path) path = cert_file_path(index);
    if (!path) return -1;
    FILE* f = open_board(path, "r");
    if (!f) return -1;
    X509* cert = read_certificate(f);
    if (!cert) {
        printf("Can't read certificate %s\n", path);
        print_errors();
        return -1;
    }
    int signed_by_other = X509_issuer_name_hash(cert) != X509_subject_name_hash(cert);
    X509_free(cert);
    return signed_by_other;
}

// Returns the offset just past the first END line; anything after it is dropped. A line found at
// offset 100 gives 125.
int cert_text_end(const char* text, int length) {
    if (!text || length <= 0) return -1;
    size_t n = strlen(END_LINE);
    const void* at = memmem(text, static_cast<size_t>(length), END_LINE, n);
    if (!at) return -1;
    return static_cast<int>(static_cast<const char*>(at) - text + static_cast<long>(n));
}

int cert_temp_write(const void* data, int length, char* tmp_path) {
    std::string host = board_path(CERT_DIR "/XXXXXX");
    // mkostemp replaces the X's with a unique name inside the certificate directory, so the later
    // rename stays within one directory.
    int fd = mkostemp(host.data(), O_CLOEXEC);  // mode 0600 from the start
    if (fd < 0) {
        perror("mkstemp " CERT_DIR);
        return 0;
    }
    // tmp_path receives the board-relative name; the caller's buffer must hold 64 bytes.
    snprintf(tmp_path, 64, "%s/%s", CERT_DIR, strrchr(host.c_str(), '/') + 1);
    const auto* p = static_cast<const char*>(data);
    int done = 0;
    while (done < length) {
        ssize_t w = write(fd, p + done, static_cast<size_t>(length - done));
        // Interrupted writes are retried; a zero or failed write ends the loop short.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<int>(w);
    }
    // The data is flushed before any rename, so a committed file is complete.
    bool ok = done == length && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        perror(tmp_path);
        // On failure the temporary file is removed and nothing is left behind.
        unlink(host.c_str());
    }
    return ok;
}

int cert_temp_commit(const char* tmp_path, const char* path) {
    // The rename replaces the target in one step, so readers see either the old file or the new
    // one.
    if (rename(board_path(tmp_path).c_str(), board_path(path).c_str()) != 0) {
        perror(path);
        unlink(board_path(tmp_path).c_str());
        return 0;
    }
    // Syncing the directory makes the rename itself durable.
    sync_directory(board_path(path).c_str());
    tls_server_pair_changed();
    return 1;
}

int cert_install(CertInfo* r, int index) {
    if (!r || !cert_file_path(index)) return 0;
    // text_length is used when set; otherwise the text is taken as NUL-terminated.
    int length = r->text_length > 0 ? r->text_length : static_cast<int>(strlen(r->text));
    if (length > CERT_TEXT_SIZE) length = CERT_TEXT_SIZE;
    // A text without an END line is refused before anything is written.
    int end = cert_text_end(r->text, length);
    if (end < 0) return 0;
    char tmp[64];
    if (!cert_temp_write(r->text, end, tmp)) return 0;
    if (index != CERT_FILE_ROOT) return cert_temp_commit(tmp, cert_file_path(index));

    // A root certificate is parsed again from the temporary file to learn its subject hash.
    FILE* f = open_board(tmp, "r");
    X509* cert = f ? read_certificate(f) : nullptr;
    if (!cert) {
        printf("Can't read certificate %s\n", tmp);
        print_errors();
        unlink(board_path(tmp).c_str());
        return 0;
    }
    uint32_t subject = X509_subject_name_hash(cert);
    bool self_signed = X509_issuer_name_hash(cert) == subject;
    X509_free(cert);
    char name[16], path[64];
    // Subject-hash name "%08x.0", the form OpenSSL's hashed-directory lookup expects.
    snprintf(name, sizeof name, "%08x.0", subject);
    snprintf(path, sizeof path, "%s/%s", CERT_DIR, name);
    if (!cert_temp_commit(tmp, path)) return 0;
    // A certificate signed by another issuer is stored under its hash name only; only a
    // self-signed one becomes CERT_ROOT_FILE.
    if (!self_signed) return 1;
    // The link names the hash file by its base name, so it resolves inside
    // the certificate directory wherever that lies.
    std::string link = board_path(CERT_ROOT_FILE);
    // symlink fails on an existing name, so the old link is removed first. A failure here leaves
    // the hash file already committed.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        printf("symlink(%s,%s): %s\n", name, CERT_ROOT_FILE, strerror(errno));
        return 0;
    }
    return 1;
}

namespace {

// Reads a PKCS#12 file with the password into PEM texts of its key and
// certificate: a CertPkcs12Result (CERT_P12_IMPORTED when read).  Files from older tools use RC2 or
// 3DES, which only the legacy provider has: the file is read in a library context of its own, made
// the thread's default only here (nothing yields meanwhile), so no TLS session ever sees the legacy
// algorithms.
int pkcs12_read_pem(const char* path, const char* password, std::string* key_pem,
                    std::string* cert_pem) {
    FILE* f = open_board(path, "rb");
    if (!f) {
        printf("Error opening file %s\n", path);
        return CERT_P12_FAILED;
    }
    OSSL_LIB_CTX* legacy = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* p_legacy = legacy ? OSSL_PROVIDER_load(legacy, "legacy") : nullptr;
    OSSL_PROVIDER* p_default = legacy ? OSSL_PROVIDER_load(legacy, "default") : nullptr;
    // Keeps the previous default so that it is restored before the context is freed.
    OSSL_LIB_CTX* previous = legacy ? OSSL_LIB_CTX_set0_default(legacy) : nullptr;
    ERR_clear_error();
    // The outcome stays CERT_P12_NOT_PKCS12 when the file cannot be decoded or parsed.
    int ok = CERT_P12_NOT_PKCS12;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    const char* pw = password ? password : "";
    // With no password, the empty string is tried; an empty password may also be encoded as none,
    // which the next branch tries as well.
    if (!p12) {
        printf("Error reading PKCS#12 file\n");
        print_errors();
    } else if (PKCS12_mac_present(p12) && !PKCS12_verify_mac(p12, pw, -1) &&
               !(!pw[0] && PKCS12_verify_mac(p12, nullptr, 0))) {
        // The file's integrity check fails with this password: the password
        // is wrong (or the file was altered), which the user is told apart.
        printf("PKCS#12 file %s: wrong password\n", path);
        ok = CERT_P12_WRONG_PASSWORD;
    } else if (!PKCS12_parse(p12, password ? password : "", &key, &cert, nullptr)) {
        printf("Error parsing PKCS#12 file\n");
        print_errors();
    } else if (!key || !cert) {
        printf("PKCS#12 file %s: %s\n", path, !key ? "no private key" : "no certificate");
        ok = CERT_P12_NO_PAIR;
    } else {
        BIO* kb = BIO_new(BIO_s_mem());
        BIO* cb = BIO_new(BIO_s_mem());
        // The key is written as unencrypted PEM.
        if (kb && cb && PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) &&
            PEM_write_bio_X509(cb, cert)) {
            char* data;
            // BIO_get_mem_data gives a pointer into the BIO, so the text is copied into the string
            // before the BIO is freed.
            long n = BIO_get_mem_data(kb, &data);
            key_pem->assign(data, static_cast<size_t>(n));
            n = BIO_get_mem_data(cb, &data);
            cert_pem->assign(data, static_cast<size_t>(n));
            ok = CERT_P12_IMPORTED;
        } else {
            print_errors();
            ok = CERT_P12_FAILED;
        }
        BIO_free(kb);
        BIO_free(cb);
    }
    // The key, certificate and file are released on every branch.
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
    fclose(f);
    if (legacy) {
        // The previous default is restored before the legacy providers and context go away.
        OSSL_LIB_CTX_set0_default(previous);
        if (p_legacy) OSSL_PROVIDER_unload(p_legacy);
        if (p_default) OSSL_PROVIDER_unload(p_default);
        OSSL_LIB_CTX_free(legacy);
    }
    ERR_clear_error();
    return ok;
}

// 1 when the PEM texts hold a key and certificate that belong together and
// load in a server context.
int pem_pair_usable(const std::string& key_pem, const std::string& cert_pem) {
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    // Both texts are parsed back from PEM, so this checks the very texts that will be written.
    int ok = tls_key_pair_usable(key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(kb);
    BIO_free(cb);
    return ok;
}

}  // namespace

// Returns 1 when the given PEM certificate text and the stored key file form a usable pair.
int cert_text_matches_key(const char* text, int length) {
    if (!text || length <= 0) return 0;
    FILE* f = open_board(CERT_KEY_FILE, "r");
    if (!f) return 0;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    BIO* cb = BIO_new_mem_buf(text, length);
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    int ok = key && cert && tls_key_pair_usable(key, cert);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(cb);
    ERR_clear_error();
    return ok;
}

// Returns a CertPkcs12Result.
int cert_import_pkcs12(const char* path, const char* password) {
    std::string key_pem, cert_pem;
    int read = pkcs12_read_pem(path, password, &key_pem, &cert_pem);
    if (read != CERT_P12_IMPORTED) return read;
    // The pair is checked before any file is touched.
    if (!pem_pair_usable(key_pem, cert_pem)) {
        printf("PKCS#12 file %s: the key and certificate are not a usable pair\n", path);
        return CERT_P12_NO_PAIR;
    }
    char key_tmp[64], cert_tmp[64];
    // Both texts are written to temporary files before either is renamed, and a failure removes
    // the key's temporary file.
    if (!cert_temp_write(key_pem.data(), static_cast<int>(key_pem.size()), key_tmp))
        return CERT_P12_FAILED;
    if (!cert_temp_write(cert_pem.data(), static_cast<int>(cert_pem.size()), cert_tmp)) {
        unlink(board_path(key_tmp).c_str());
        return CERT_P12_FAILED;
    }
    // The certificate goes into place first and the key last.
    if (!cert_temp_commit(cert_tmp, CERT_SRV_FILE)) {
        unlink(board_path(key_tmp).c_str());
        return CERT_P12_FAILED;
    }
    return cert_temp_commit(key_tmp, CERT_KEY_FILE) ? CERT_P12_IMPORTED : CERT_P12_FAILED;
}

int cert_read_info(int request, int root, const char* path) {
    if (request) return read_request_info();
    // Without an explicit path, the root or the server certificate is read.
    if (!path) path = root ? CERT_ROOT_FILE : CERT_SRV_FILE;
    FILE* f = open_board(path, "r");
    X509* cert = f ? read_certificate(f) : nullptr;
    ERR_clear_error();
    if (!cert) return -1;
    char subject[CERT_NAME_TEXT], issuer[CERT_NAME_TEXT];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    g_cert_subject_hash = static_cast<uint32_t>(X509_subject_name_hash(cert));
    g_cert_issuer_hash = static_cast<uint32_t>(X509_issuer_name_hash(cert));
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // fill_names takes ownership of the name list and, when it succeeds, makes g_cert the filled
    // record.
    if (fill_names(subject, issuer, X509_get0_pubkey(cert), names) < 0) {
        X509_free(cert);
        return -1;
    }
    CertInfo* r = g_cert;
    // The serial, dates, key identifiers and fingerprints follow the names; any that are missing
    // stay empty.
    store_hex(r, CERT_SER, X509_get0_serialNumber(cert));
    store_time(r, X509_get0_notBefore(cert), CERT_SYEAR);
    store_time(r, X509_get0_notAfter(cert), CERT_EYEAR);
    store_hex(r, CERT_KID, X509_get0_subject_key_id(cert));
    store_hex(r, CERT_I_KID, X509_get0_authority_key_id(cert));
    store_fingerprint(r, CERT_SHA1, cert, EVP_sha1());
    store_fingerprint(r, CERT_SHA2, cert, EVP_sha256());
    X509_free(cert);
    ERR_clear_error();
    // Returns the key bits, or -1 when the file is unreadable or a generation holds the record.
    return r->key_bits;
}
