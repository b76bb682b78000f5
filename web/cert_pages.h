// The certificate pages of the web interface: the overview, the server
// certificate page (see the key and certificate or the waiting request,
// create a self-signed certificate or a request, install the signed
// certificate, import a PKCS#12 file, delete) and the CA certificate page
// (up to CA_CERT_MAX CA certificates, one of them the root for EAP).
//
// Pages config/cert.html and config/root_cert.html only show; their forms go
// to the protected pages config/cert_protect.html and
// config/root_cert_protect.html, which alone act, and only on requests from
// the device's own pages.  A page reads its whole query or body into its
// own buffers first; it takes the shared certificate record only then, uses
// it without waiting and copies what it shows out of it before it writes,
// so no other request can reset or free the record under it.  A record the
// page made is released at its end unless it holds an accepted generation,
// which the connection's task runs after the page has been sent.
//
// Task only, except the functions under "Anywhere".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/web_server.h"

constexpr int PAGE_ROOT_CERT = 27;
constexpr int PAGE_ROOT_CERT_PROTECT = 28;
constexpr int PAGE_CERTS = 94;
constexpr int PAGE_CERT = 96;
constexpr int PAGE_CERT_PROTECT = 97;

// The CA certificates the page keeps at most.
constexpr int CA_CERT_MAX = 8;
// A certificate page's multipart body is at most this long.
constexpr size_t CERT_BODY_MAX = 65536;
// A certificate part: the begin line within its first lines, the whole
// text within a number of lines.
constexpr int CERT_BEGIN_LINES = 11;
constexpr int CERT_PEM_LINES = 100;
// The PKCS#12 password: as many characters as its field takes.
constexpr size_t CERT_PASSWORD_MAX = 64;

// Sections of the server certificate page.
enum CertSection : unsigned {
    CERT_SEC_MESSAGE = 0x001,
    CERT_SEC_CREATE = 0x002,
    CERT_SEC_ISSUED_TO = 0x004,
    CERT_SEC_VALIDITY = 0x008,
    CERT_SEC_REQUEST = 0x010,
    CERT_SEC_UPLOAD = 0x020,
    CERT_SEC_RUNNING = 0x040,
    CERT_SEC_FINGERPRINT = 0x080,  // an installed certificate's fingerprints
    CERT_SEC_KEY = 0x100,
    CERT_SEC_ISSUED_BY = 0x200,
    CERT_SEC_ERROR = 0x400,
    CERT_SEC_UPLOAD_ERROR = 0x800,
};

// What a certificate page's multipart body carried, read to its end.
struct CertUpload {
    int pem_given = 0;  // a "cert_file" part came
    int pem_found = 0;  // with a certificate text that fits (pem)
    std::string pem;
    int pkcs12_given = 0;  // a "pkcs12_req" file part came
    std::string pkcs12;
    std::string password;  // "PrivateKeyPWD"
    int password_bad = 0;  // longer than CERT_PASSWORD_MAX characters
    int complete = 0;      // every part ended at its delimiter, within CERT_BODY_MAX
    int too_large = 0;     // the body went past CERT_BODY_MAX
};

// --- Anywhere ------------------------------------------------------------------------------
// The page state t: 3 while a file is removed, else 1 without the server
// certificate, 2 without a request, 4 or 8 for a certificate or request
// generation in hand; a sum of exactly 2 becomes 0 for a certificate
// issued by a CA.
int cert_page_state(int deleting, int no_certificate, int no_request, int busy, int issued_by_ca);
// The page mode m of a state t (0 to 15); 0 for any other.
int cert_page_mode(int state);
// The sections of a mode, normally or after a failed action.
unsigned cert_page_sections(int mode, int failed);
// The dates the creation form offers for a day: that day and the same day
// two years later, the 28th for a 29 February that the later year lacks.
void cert_offered_dates(int year, int month, int day, int start[3], int expiry[3]);
// Trims blanks from both ends of a field value in place; 0 when the value
// holds a control character (tab, CR, LF, DEL...: the field is refused).
int cert_field_clean(char* value);
// The key length of a "rsaKeyLen" value: 2048 or 4096, else 0.
int cert_key_bits_choice(const char* value);
// 1 for the base name of a CA certificate file: 8 lower-case hex digits
// and ".0".
int ca_cert_name_ok(const char* name);
// The length of a form value (UTF-8) as a browser's maxlength counts it:
// UTF-16 units, two for a character beyond the 16-bit range, one for each
// byte that does not begin a whole UTF-8 sequence.
size_t form_text_units(const char* text, size_t length);
// The certificate text of an uploaded part: a "-----BEGIN CERTIFICATE-----"
// line within the first CERT_BEGIN_LINES lines, then every line up to the
// one holding "-----END CERTIFICATE-----", each ended by CR LF, at most
// CERT_PEM_LINES lines and CERT_TEXT_SIZE bytes.  1 with the text in pem;
// 0 without a begin line; -1 when the text does not end or does not fit.
int cert_pem_extract(const char* data, size_t length, std::string* pem);

// --- Task only -----------------------------------------------------------------------------
void get_config_certs(WebConnection* wc);                // 94
void get_config_cert(WebConnection* wc);                 // 96, 97 (wc->target)
void get_config_root_cert(WebConnection* wc, int page);  // 27, 28
// Reads a multipart body to its end: the certificate part "cert_file", the
// PKCS#12 file part "pkcs12_req" and its password "PrivateKeyPWD"; other
// parts are read and dropped.  Never touches the certificate record.
void cert_multipart_read(WebConnection* wc, CertUpload* upload);
// The upload forms (multipart POSTs to the protected page given).
void cert_upload_form(WebConnection* wc, int page, const char* label, const char* field,
                      const char* submit, const char* submit_text);
void pkcs12_upload_form(WebConnection* wc, int page, const char* label, const char* field,
                        const char* submit, const char* submit_text);

// --- Start-up ----------------------------------------------------------------------------
// When cert_root.pem is a plain file, every hash-named CA file that is a
// link to it takes its place: the link goes, cert_root.pem is renamed to the
// hash name and becomes a relative link to it.
void relink_root_certificate();
