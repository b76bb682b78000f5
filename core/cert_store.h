// The certificate store: the server's key, certificate and certificate
// request, and the CA certificates, all PEM files in CERT_DIR.
//
// `CertInfo` is the one record through which the certificate pages, the key
// and certificate generator and the WLAN set-up read a certificate's or
// request's fields, enter the fields of a certificate to be made, install
// uploaded certificates and import PKCS#12 files.  Every file is written to
// a temporary file in CERT_DIR, synced and renamed into place, so a key and
// its certificate are never left torn.  The key file holds the writer's
// PKCS#8 form ("PRIVATE KEY"); the traditional "RSA PRIVATE KEY" form reads
// as well.
//
// Nothing here waits: every function may run in a task or in the kernel
// context.  The record and the generation state need no lock because tasks
// are not preempted.
#pragma once

#include <cstdint>

#include "core/tls.h"
#include "core/ui_text.h"

struct BufDesc;

constexpr int CERT_TEXT_SIZE = 4096;  // the text buffer (a terminator follows)
constexpr int CERT_POOL_SIZE = 2362;  // value texts of one record
constexpr int CERT_SLOTS = 31;
constexpr int CERT_FIELD_ROWS = 22;
constexpr int CERT_NAME_TEXT = 1024;  // one-line subject or issuer name
constexpr int CERT_KEY_BITS_DEFAULT = 2048;

// Slots of a record; the subject slots double as the fields of a
// certificate to be made.  Issuer slots follow at CERT_ISSUER_OFFSET.
enum CertSlot : int {
    CERT_CN = 0,
    CERT_ON = 1,
    CERT_OU = 2,
    CERT_LN = 3,
    CERT_SN = 4,
    CERT_CTRY = 5,
    CERT_DC = 6,
    CERT_SAN = 7,
    CERT_SER = 8,
    CERT_KID = 9,
    CERT_MAIL = 10,
    CERT_SYEAR = 11,
    CERT_SMON = 12,
    CERT_SDAY = 13,
    CERT_EYEAR = 14,
    CERT_EMON = 15,
    CERT_EDAY = 16,
    CERT_START = 17,
    CERT_END = 18,
    CERT_CT = 19,
    CERT_SHA1 = 20,
    CERT_SHA2 = 21,
    CERT_I_CN = 22,
    CERT_I_KID = 29,
    CERT_I_MAIL = 30,
};
constexpr int CERT_ISSUER_OFFSET = CERT_I_CN - CERT_CN;

// Files, by their index in every interface here.
enum CertFileIndex : int {
    CERT_FILE_KEY = 0,
    CERT_FILE_REQUEST = 1,
    CERT_FILE_SERVER = 2,
    CERT_FILE_ROOT = 3,  // a link to the self-signed CA certificate installed last
};
#define CERT_REQ_FILE CERT_DIR "/cert_req.pem"
#define CERT_ROOT_FILE CERT_DIR "/cert_root.pem"

// Generation states.
enum CertGen : int {
    CERT_GEN_NONE = 0,
    CERT_GEN_WAITING = 2,  // accepted, waiting to run
    CERT_GEN_RUNNING = 3,
    CERT_GEN_DONE = 4,
};

// Field table limits: bits 0-7 the longest input (0 none), 0x100 required.
constexpr uint32_t CERT_LIMIT_LENGTH = 0xff;
constexpr uint32_t CERT_LIMIT_REQUIRED = 0x100;

struct CertInfo {
    char* text;           // CERT_TEXT_SIZE + 1 bytes: a PEM text, always terminated
    int32_t key_bits;     // 2048 when made
    int32_t text_length;  // bytes in text
    int64_t gen_start;    // seconds (tick / 100) when a generation was accepted
    char pool[CERT_POOL_SIZE];
    char* cursor;                    // next free byte of the pool
    const char* values[CERT_SLOTS];  // into the pool; null reads as ""
    int32_t request_mode;            // the accepted generation makes a request
};

extern int CertGenState;
extern int cert_deleting;
// The subject and issuer name hashes of the certificate read last.
extern uint32_t g_cert_subject_hash;
extern uint32_t g_cert_issuer_hash;

// --- Record and fields ---------------------------------------------------------------
// A new current record, or none when one exists already (a generation may
// be in hand).
CertInfo* cert_info_create();
// Frees the current record unless a generation waits or runs (state 2, 3).
void cert_info_release();
CertInfo* cert_info_current();
const char* cert_info_value(const CertInfo* record, int slot);
const char* cert_current_value(int slot);  // null without a record
char* cert_info_text();                    // null without a record
int cert_key_bits();                       // 0 without a record
const char* cert_field_label(int row);
// The UI text of the label of a row, TXT_NONE for a row without one.
UiText cert_field_text(int row);
const char* cert_field_key(int row);
uint32_t cert_field_limit(int row);
void cert_fields_init();  // labels in the current UI language
// Stores text (length < 0: its own length) for slot + offset, after prefix
// when one is given; append continues the value stored last, joined by "/"
// (slot 6) or ",".  1 when stored; 0 for a bad slot, no record, or a full pool.
int cert_info_set(CertInfo* record, int slot, const char* text, int length, int offset,
                  const char* prefix, int append);
// count bytes as "xx:xx:..." (lower case), in byte order or reversed.
int cert_info_set_hex(CertInfo* record, int slot, int reversed, const uint8_t* bytes, int count,
                      int offset);
// 1 for a date from the year 2000 to 9999 that exists.
int cert_date_valid(int year, int month, int day);
// Checks the fields for a generation (certificate, or a request when
// request_mode is set); on success the state becomes 2 and the result is 1.
int cert_request_check(CertInfo* record, int request_mode);
// 0 unless a generation is accepted and waiting or running (state 2 or 3);
// then if_request for a request, else if_certificate.
int cert_gen_busy(int if_certificate, int if_request);
int64_t cert_gen_progress(int step);

// --- Files ----------------------------------------------------------------------------
const char* cert_file_path(int index);  // the board path of a file index
int cert_file_read(int index, BufDesc* out);
int cert_file_check(int index, int value);
int cert_load_request();
char* cert_text_clear(CertInfo* record);
int cert_file_delete(int index, const char* path);
// 1 when signed by another, 0 self-signed, -1 when it cannot be read.
int cert_check_issuer(int index, const char* path);
// The offset just past the end line "-----END CERTIFICATE-----" in the
// first length bytes of text, or -1 when it is not there.
int cert_text_end(const char* text, int length);
int cert_install(CertInfo* record, int index);
// 1 when the PEM certificate in the first length bytes of text belongs to
// the stored key and the two load as a server pair (tls_key_pair_usable);
// 0 for any other certificate, an unreadable text or no stored key.
int cert_text_matches_key(const char* text, int length);
// Imports the key and certificate of a PKCS#12 file as the server's pair;
// refused, both files stay as they were.
enum CertPkcs12Result : int {
    CERT_P12_IMPORTED = 1,
    CERT_P12_FAILED = 0,           // the file could not be read, or the pair not written
    CERT_P12_WRONG_PASSWORD = -1,  // the password does not open the file
    CERT_P12_NOT_PKCS12 = -2,      // the file is no PKCS#12 file this device reads
    CERT_P12_NO_PAIR = -3,         // no key with its certificate, or a pair a server cannot use
};
int cert_import_pkcs12(const char* path, const char* password);
// Fills the current record from the request file, the given board path, the
// root or the server certificate (PEM, or DER); the key bits, or -1.
int cert_read_info(int request, int root, const char* path);

// Writes data to a new temporary file in CERT_DIR (mode 0600), synced;
// its board path goes to tmp_path (at least 64 bytes).  1 on success.
int cert_temp_write(const void* data, int length, char* tmp_path);
// Renames a temporary file into place and syncs the directory; 1 on success.
int cert_temp_commit(const char* tmp_path, const char* path);
