// The certificate pages.
#include "web/cert_pages.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "board/board.h"
#include "core/cert_gen.h"
#include "core/cert_store.h"
#include "core/process.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/netif.h"
#include "web/action_pages.h"
#include "web/form_apply.h"
#include "web/menu_home.h"
#include "web/page_table.h"
#include "web/request_checks.h"

namespace {

constexpr const char* CERT_MULTIPART_FORM = "multipart/form-data";
constexpr const char* CERT_FOREIGN_ORIGIN = "Requests from other sites are not accepted";
constexpr const char* BEGIN_LINE = "-----BEGIN CERTIFICATE-----";
constexpr const char* CERT_END_LINE = "-----END CERTIFICATE-----";
constexpr const char* CA_PATTERN = CERT_DIR "/????????.0";
constexpr int NAME_SIZE = 64;
constexpr int VALUE_SIZE = 512;
constexpr int SAN_DEFAULT_SIZE = 80;

// clang-format off
constexpr int k_cert_modes[16] = {5, 4, 2, 0, 1, 0, 1, 1, 3, 3, 0, 3, 0, 0, 0, 0};
constexpr unsigned k_sections[6][2] = {
    {0x002, 0x402}, {0x04D, 0x40D}, {0x18D, 0x18D},
    {0x045, 0x405}, {0x135, 0x935}, {0x38D, 0x38D},
};
// clang-format on
constexpr UiText k_messages[6] = {TXT_NONE,
                                  TXT_SELF_SIGNED_CREATION_IN_PROGRESS,
                                  TXT_SELF_SIGNED_INSTALLED,
                                  TXT_REQUEST_CREATION_IN_PROGRESS,
                                  TXT_REQUEST_CREATED,
                                  TXT_CERTIFICATE_INSTALLED};
constexpr UiText k_errors[6] = {
    TXT_PARAMETER_INVALID,           TXT_SELF_SIGNED_ALREADY_IN_PROGRESS, TXT_NONE,
    TXT_REQUEST_ALREADY_IN_PROGRESS, TXT_CERTIFICATE_REQUEST_MISMATCH,    TXT_NONE};

// The creation form's text fields and the "Issued to" rows, by slot.
constexpr int k_form_slots[] = {CERT_CN, CERT_MAIL, CERT_ON,   CERT_OU,
                                CERT_LN, CERT_SN,   CERT_CTRY, CERT_SAN};
constexpr int k_issued_to[] = {CERT_CN, CERT_MAIL, CERT_ON,  CERT_OU,  CERT_LN,
                               CERT_SN, CERT_CTRY, CERT_SAN, CERT_SER, CERT_KID};
// "Issued by": the issuer slots with the labels of the subject's.
constexpr int k_issued_by[][2] = {{22, CERT_CN}, {30, CERT_MAIL}, {23, CERT_ON},  {24, CERT_OU},
                                  {25, CERT_LN}, {26, CERT_SN},   {27, CERT_CTRY}};

// The label of a field row in the request's language, read at the time of
// use so that another request's language never shows.
const char* row_label(int row) {
    UiText id = cert_field_text(row);
    return id == TXT_NONE ? "" : ui_text(id, 0, 0);
}

// What a page shows of a certificate or request, copied out of the shared
// record before anything is written.
struct CertView {
    std::string values[CERT_SLOTS];
    std::string text;  // the request's PEM text
    int key_bits = 0;
    int64_t progress = 0;  // seconds of a generation in hand, in steps of 5
};

void view_from_record(CertView* v) {
    CertInfo* r = cert_info_current();
    if (!r) return;
    for (int i = 0; i < CERT_SLOTS; ++i) v->values[i] = cert_info_value(r, i);
    v->key_bits = r->key_bits;
    v->progress = cert_gen_progress(5);
}

// The record for this request: a new one, or one whose finished generation
// nobody holds any longer (taken over, to be released here).  None while a
// generation is accepted or running.
CertInfo* take_record(bool* owned) {
    // A new record is tried first. Only when none can be made and the generation is done is the
    // current record taken over. The caller hands owned to release_owned, except when
    // request_generation keeps the record for an accepted generation.
    CertInfo* r = cert_info_create();
    if (!r && CertGenState == CERT_GEN_DONE) r = cert_info_current();
    if (r) *owned = true;
    return r;
}

void release_owned(bool owned) {
    if (owned) cert_info_release();
}

// A UI text with one "%d" replaced by number (the translations keep it).
void out_ui_number(HtmlOut* out, const char* text, long number) {
    // Only the first "%d" is replaced, and a text without one is written unchanged. For "... %d s"
    // and 15 the page shows "... 15 s".
    const char* at = strstr(text, "%d");
    if (!at) {
        out_puts(out, text);
        return;
    }
    out_put(out, text, static_cast<size_t>(at - text));
    out_printf(out, "%ld", number);
    out_puts(out, at + 2);
}

// --- Rows ----------------------------------------------------------------------------------

void cert_fields_rows(HtmlOut* out, const CertView& v, bool issuer) {
    // A header row comes first, then one row per slot. Values are escaped because they come from a
    // certificate or from the typed form.
    out_printf(out, "<tr>\n<th align=\"left\" width=\"30%%\"><br>%s</th>\n</tr>\n",
               ui_text(issuer ? TXT_ISSUED_BY : TXT_ISSUED_TO, 0, 0));
    auto row = [&](int slot, int label) {
        out_printf(out, "<tr>\n<td>%s</td>\n<td>", row_label(label));
        html_escape(out, v.values[slot].c_str());
        out_puts(out, "</td>\n</tr>\n");
    };
    // Each issuer row shows an issuer slot (first member) under the matching subject slot's label
    // (second member), so both tables use the same labels.
    if (issuer) {
        for (const auto& s : k_issued_by) row(s[0], s[1]);
    } else {
        for (int slot : k_issued_to) row(slot, slot);
    }
}

void cert_validity_rows(HtmlOut* out, const CertView& v) {
    out_printf(out, "<tr>\n<th align=left><br>%s</th>\n</tr>\n", ui_text(TXT_VALIDITY, 0, 0));
    // Two rows are written, start then end. Each joins three consecutive slots from CERT_SYEAR or
    // CERT_EYEAR with "-", so the year, month and day slots must stay adjacent and in that order.
    for (int i = 0; i < 2; ++i) {
        int slot = i == 0 ? CERT_SYEAR : CERT_EYEAR;
        out_printf(out, "<tr>\n<td>%s</td>\n<td>", row_label(i == 0 ? CERT_START : CERT_END));
        html_escape(out, v.values[slot].c_str());
        out_puts(out, "-");
        html_escape(out, v.values[slot + 1].c_str());
        out_puts(out, "-");
        html_escape(out, v.values[slot + 2].c_str());
        out_puts(out, "</td>\n</tr>\n");
    }
}

void cert_keysize_row(HtmlOut* out, int bits) {
    out_printf(out, "<tr><td> </td></tr>\n<tr><td>%s</td><td>%d &nbsp; bit</td>\n</tr>\n",
               ui_text(TXT_RSA_KEY_LENGTH, 0, 0), bits);
}

void cert_fingerprint_rows(HtmlOut* out, const CertView& v) {
    out_printf(out, "<tr>\n<th align=left><br>%s</th>\n</tr>\n", ui_text(TXT_FINGERPRINTS, 0, 0));
    // The SHA-2 value comes first, then SHA-1, in a smaller font.
    for (int slot : {CERT_SHA2, CERT_SHA1}) {
        out_printf(out, "<tr>\n<td>%s</td>\n<td style=\"font-size:smaller;\">", row_label(slot));
        html_escape(out, v.values[slot].c_str());
        out_puts(out, "</td>\n</tr>\n");
    }
}

// --- Forms ---------------------------------------------------------------------------------

void form_start_get(WebConnection* wc, int page) {
    // This form only shows, so its fields arrive in the query of a GET.
    out_puts(&wc->out, "<FORM ACTION=\"");
    page_url(&wc->out, page, wc->language);
    out_puts(&wc->out, "\" METHOD=GET>\n");
}

// A form whose buttons act (create, delete, choose the root): posted.
void form_start_acting(WebConnection* wc, int page) {
    out_puts(&wc->out, "<FORM ACTION=\"");
    page_url(&wc->out, page, wc->language);
    out_puts(&wc->out, "\" METHOD=POST>\n");
}

// The upload form is multipart, so that read_request hands its body to cert_multipart_read.
void form_start_post(WebConnection* wc, int page) {
    out_puts(&wc->out, "<FORM ACTION=\"");
    page_url(&wc->out, page, wc->language);
    out_printf(&wc->out, "\" ENCTYPE=\"%s\" METHOD=POST>\n", CERT_MULTIPART_FORM);
}

// The values the creation form shows: what the request typed, or the
// offered dates, 2048 bits and the default alternative names.
struct CreateForm {
    // Indexed by slot up to CERT_EDAY, the last date slot; cert_query_read fills the same range.
    std::string fields[CERT_EDAY + 1];
    int key_bits = CERT_KEY_BITS_DEFAULT;
};

void date_inputs(HtmlOut* out, const CreateForm& f, int first) {
    // These are the year, month and day box widths. The three field names come from slots first,
    // first+1 and first+2.
    static const int sizes[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        if (i) out_puts(out, "-");
        out_printf(out, "<input name=\"%s\" value=\"", cert_field_key(first + i));
        html_escape(out, f.fields[first + i].c_str());
        out_printf(out, "\" size=\"%d\">", sizes[i]);
    }
    out_printf(out, " %s", ui_text(TXT_YYYY_MM_DD, 0, 0));
}

void create_form(WebConnection* wc, const CreateForm& f) {
    HtmlOut* out = &wc->out;
    // The form posts to the protect page, because its buttons start a generation or open the
    // import.
    form_start_acting(wc, PAGE_CERT_PROTECT);
    out_puts(out, TABLE_START_PLAIN);
    // Each field's size and maxlength come from its limit. A length of 2 or less gives a
    // two-character box, a zero length gives maxlength 256, and CERT_LIMIT_REQUIRED adds an
    // asterisk.
    for (int slot : k_form_slots) {
        uint32_t limit = cert_field_limit(slot);
        uint32_t length = limit & CERT_LIMIT_LENGTH;
        out_printf(out, "      <tr>\n        <td>%s</td>\n        <td><input name=\"%s\" value=\"",
                   row_label(slot), cert_field_key(slot));
        html_escape(out, f.fields[slot].c_str());
        out_printf(out, "\" size=\"%d\" maxlength=\"%u\">%s</td>\n      </tr>\n",
                   length > 2 ? 38 : 2, length ? length : 256u,
                   (limit & CERT_LIMIT_REQUIRED) ? "&nbsp;*" : "");
    }
    out_printf(out, "<tr>\n<th align=left><br>%s</th>\n</tr>\n", ui_text(TXT_VALIDITY, 0, 0));
    out_printf(out, "<tr>\n<td>%s</td>\n<td>", row_label(CERT_START));
    date_inputs(out, f, CERT_SYEAR);
    out_printf(out, "</td>\n</tr>\n<tr>\n<td>%s</td>\n<td>", row_label(CERT_END));
    date_inputs(out, f, CERT_EYEAR);
    out_puts(out, "</td>\n</tr>\n");
    out_printf(out, "<tr>\n<td>%s</td>\n<td><select name=\"rsaKeyLen\">\n",
               ui_text(TXT_RSA_KEY_LENGTH, 0, 0));
    static const struct {
        int bits;
        UiText speed;
    } lengths[] = {{2048, TXT_DEFAULT}, {4096, TXT_SLOW}};
    // The option equal to the form's key_bits is preselected. cert_key_bits_choice accepts exactly
    // these two values back.
    for (const auto& l : lengths)
        out_printf(out, "<option value=\"%d\"%s>%d (%s)</option>\n", l.bits,
                   f.key_bits == l.bits ? " SELECTED" : "", l.bits, ui_text(l.speed, 0, 0));
    out_puts(out, "</select></td>\n</tr>\n");
    out_puts(out, TABLE_END);
    // The three submit names are the ones cert_query_read turns into actions 7, 11 and 12.
    out_printf(out,
               "<input type=submit name=\"sub_cert\" value=\"%s\">\n"
               "<input type=submit name=\"sub_req\" value=\"%s\">\n"
               "<input type=submit name=\"pkcs12_req\" value=\"%s\">\n"
               "<input type=reset value=\"%s\">\n</FORM>\n",
               ui_text(TXT_CREATE_SELF_SIGNED_CERTIFICATE, 0, 0),
               ui_text(TXT_CREATE_CERTIFICATE_REQUEST, 0, 0),
               ui_text(TXT_LOAD_CERTIFICATE_PKCS12_FORMAT, 0, 0), ui_text(TXT_CANCEL, 0, 0));
}

// The form's values when nothing was typed: the offered dates from today.
void create_form_defaults(CreateForm* f) {
    // The device's local date is used. struct tm counts months from 0 and years from 1900, hence
    // the shifts.
    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    int start[3], expiry[3];
    cert_offered_dates(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, start, expiry);
    for (int i = 0; i < 3; ++i) {
        f->fields[CERT_SYEAR + i] = std::to_string(start[i]);
        f->fields[CERT_EYEAR + i] = std::to_string(expiry[i]);
    }
}

// A link that opens page over HTTPS with a query, in the same frame.
void https_link(WebConnection* wc, int page, const char* query, const char* label) {
    HtmlOut* out = &wc->out;
    char origin[160], host[128];
    // The host comes from the Referer's origin when referer_origin can read it, else from the
    // device's own address. The port is always g_https_port.
    if (!referer_origin(wc->referer, wc->host, wc->tls, origin, sizeof origin, host, sizeof host))
        text_copy(host, sizeof host, wc->own_address);
    out_puts(out, "<a href=\"https://");
    html_escape(out, host);
    out_printf(out, ":%d", g_https_port);
    page_url(out, page, wc->language);
    out_printf(out, "?%s\">%s</a><BR>\n", query, label);
}

// --- The server certificate page ----------------------------------------------------------

// What the query of the server certificate page asks.
struct CertQuery {
    int action = 0;  // 7 a certificate, 11 a request, 12 the PKCS#12 form
    bool remove = false;
    bool overview = false;
    bool bad_field = false;  // a control character, or a key length not offered
    bool fields_given = false;
    CreateForm form;
};

// Pairs are read in turn, and a later pair of the same name overwrites an earlier one. Any other
// name is matched against every field key. cert_field_clean trims the value in place before it is
// stored; a value it refuses is still stored but marks bad_field.
void cert_query_read(const char* query, CertQuery* q) {
    char name[NAME_SIZE], value[VALUE_SIZE];
    for (const char* p = query; *p;) {
        p += form_pair_read(p, name, sizeof name, value, sizeof value);
        if (!name[0]) continue;
        if (strcmp(name, "rsaKeyLen") == 0) {
            // A missing or unoffered key length reads as 0, which marks the query bad.
            q->form.key_bits = cert_key_bits_choice(value);
            if (!q->form.key_bits) q->bad_field = true;
        } else if (strcmp(name, "sub_cert") == 0) {
            q->action = 7;
        } else if (strcmp(name, "sub_req") == 0) {
            q->action = 11;
        } else if (strcmp(name, "pkcs12_req") == 0) {
            q->action = 12;
        } else if (strcmp(name, "delete_cert") == 0) {
            q->remove = true;
        } else if (strcmp(name, "get_config_certs") == 0) {
            q->overview = true;
        } else {
            for (int row = 0; row <= CERT_EDAY; ++row) {
                if (strcmp(name, cert_field_key(row)) != 0) continue;
                if (!cert_field_clean(value)) q->bad_field = true;
                q->form.fields[row] = value;
                q->fields_given = true;
            }
        }
    }
}

// Fills a new record with the typed fields and asks for the generation;
// 1 when it is accepted (the record then stays for the generation).
int request_generation(const CertQuery& q) {
    // A bad field refuses before any record is taken, so nothing is held.
    if (q.bad_field) return 0;
    bool owned = false;
    CertInfo* r = take_record(&owned);
    if (!r) return 0;
    bool stored = true;
    // Only typed fields are set. After the first refused set, stored stays false and the short
    // circuit skips the remaining sets.
    for (int row = 0; row <= CERT_EDAY; ++row)
        if (!q.form.fields[row].empty())
            stored = stored && cert_info_set(r, row, q.form.fields[row].c_str(), -1, 0, nullptr, 0);
    r->key_bits = q.form.key_bits;
    // On acceptance the record is kept for the generation and not released. cert_request_check is
    // told whether a request (action 11) or a self-signed certificate is wanted.
    if (stored && cert_request_check(r, q.action == 11 ? 1 : 0)) return 1;
    // Any refusal here, including a failed set, releases the record taken above.
    cert_info_release();
    return 0;
}

// Installs an uploaded certificate as the server's when it belongs to the
// stored key; else every file stays.  1 installed, 0 a mismatch, -1 not
// done (no text, or a generation in hand).
int install_server_certificate(const CertUpload& u) {
    if (!u.pem_found) return -1;
    // The key match is checked before a record is taken, so a mismatch holds nothing and changes
    // no file.
    if (!cert_text_matches_key(u.pem.data(), static_cast<int>(u.pem.size()))) return 0;
    bool owned = false;
    CertInfo* r = take_record(&owned);
    if (!r) return -1;
    char* text = cert_text_clear(r);
    // cert_pem_extract bounded pem to CERT_TEXT_SIZE bytes, CR LF endings included.
    memcpy(text, u.pem.data(), u.pem.size());
    r->text_length = static_cast<int32_t>(u.pem.size());
    int ok = cert_install(r, CERT_FILE_SERVER);
    release_owned(owned);
    return ok ? 1 : -1;
}

// Why an upload that did not arrive as a whole file was not taken.
const char* upload_not_whole(const CertUpload& u) {
    // The static buffer keeps the returned text valid after the function returns; it is formatted
    // anew on each call.
    static char too_large[96];
    snprintf(too_large, sizeof too_large,
             "The file is larger than %zu KB, more than the device takes: nothing was installed.",
             CERT_BODY_MAX / 1024);
    return u.too_large ? too_large : "The upload did not arrive whole: nothing was installed.";
}

// Imports a PKCS#12 upload through a temporary file of its own, removed on
// every path: true when imported, else false with *refusal saying why.
bool import_pkcs12(const CertUpload& u, const char** refusal) {
    static char long_password[96];
    // The checks run in order: whole upload, a file present, no NUL in the password, the password
    // within CERT_PASSWORD_MAX units, and no generation running. The first failure names the
    // refusal, and nothing is written before that point.
    if (!u.complete) {
        *refusal = upload_not_whole(u);
        return false;
    }
    if (u.pkcs12.empty()) {
        *refusal = "The file is empty: nothing was imported.";
        return false;
    }
    // The password is taken from the body as raw bytes and may hold a NUL, which c_str() below
    // would cut short.
    if (u.password.find('\0') != std::string::npos) {
        *refusal = "The password holds a NUL character: nothing was imported.";
        return false;
    }
    if (u.password_bad) {
        snprintf(long_password, sizeof long_password,
                 "The password is longer than %zu characters: nothing was imported.",
                 CERT_PASSWORD_MAX);
        *refusal = long_password;
        return false;
    }
    if (cert_gen_busy(1, 1)) {
        *refusal = "A certificate is being made: nothing was imported.";
        return false;
    }
    char tmp[64];
    int result = CERT_P12_FAILED;
    // When the temporary file cannot be written, result stays CERT_P12_FAILED and the default
    // message is given.
    if (cert_temp_write(u.pkcs12.data(), static_cast<int>(u.pkcs12.size()), tmp)) {
        result = cert_import_pkcs12(tmp, u.password.c_str());
        unlink(board_path(tmp).c_str());
    }
    // Only success or failure is logged; the reason goes to the page through refusal.
    printf("httpd: PKCS#12 import %s\n", result == CERT_P12_IMPORTED ? "done" : "failed");
    switch (result) {
        case CERT_P12_IMPORTED:
            return true;
        case CERT_P12_WRONG_PASSWORD:
            *refusal = "The password does not open the PKCS#12 file: nothing was imported.";
            break;
        case CERT_P12_NOT_PKCS12:
            *refusal = "The file is not a PKCS#12 file: nothing was imported.";
            break;
        case CERT_P12_NO_PAIR:
            *refusal =
                "The PKCS#12 file holds no private key with its certificate that the server can "
                "use (an RSA key of at least 2048 bits): nothing was imported.";
            break;
        default:
            *refusal = "The key and certificate could not be stored: nothing was imported.";
            break;
    }
    return false;
}

// Set when a certificate was installed (uploaded, imported, or its making
// begun): the next view of the installed certificate says so, once.
bool g_installed_note = false;

int page_state() {
    // A nonzero check means the file is absent, and the issuer is asked only when a certificate
    // exists. Example: certificate present and CA-issued, no request, idle gives 0 + 2 + 0 = 2,
    // which cert_page_state maps to 0.
    int no_cert = cert_file_check(CERT_FILE_SERVER, 1);
    int no_req = cert_file_check(CERT_FILE_REQUEST, 1);
    int issued = no_cert ? 0 : cert_check_issuer(CERT_FILE_SERVER, nullptr) == 1;
    return cert_page_state(cert_deleting, no_cert, no_req, cert_gen_busy(4, 8), issued);
}

// The page of the server certificate.  refusal (may be null) says why an
// upload was not taken; no_certificate: there is no HTTPS, so the PKCS#12
// import is offered over plain HTTP, as the creation is.
void server_page(WebConnection* wc, int mode, unsigned sections, UiText error, int action,
                 const CertView& v, const CreateForm& form, const char* refusal,
                 bool no_certificate) {
    HtmlOut* out = &wc->out;
    bool running = sections & CERT_SEC_RUNNING;
    // A running generation passes the page's own target to page_head; every other state passes
    // PAGE_NONE.
    page_head(wc, running ? wc->target : PAGE_NONE, nullptr, 0, ui_text(TXT_CERTIFICATES, 0, 0));
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(TXT_CERTIFICATES, 0, 0),
                     web_local_address(wc), nullptr);
    // A refusal is shown first and in addition to any error below.
    if (refusal) {
        out_puts(out, "<font color=red>");
        html_escape(out, refusal);
        out_puts(out, "</font><BR>\n");
    }
    // At most one of error, progress or message is shown. The error wins when its section bit is
    // set, and the mode's message is shown only when it has a text.
    if ((sections & CERT_SEC_ERROR) && error != TXT_NONE) {
        out_printf(out, "<font color=red>%s</font><BR>\n", ui_text(error, 0, 0));
    } else if (running) {
        out_puts(out, "<B>");
        // The progress text carries the elapsed seconds through its "%d".
        out_ui_number(out, ui_text(k_messages[mode], 0, 0), static_cast<long>(v.progress));
        out_puts(out, "</B><BR>\n");
    } else if ((sections & CERT_SEC_MESSAGE) && k_messages[mode] != TXT_NONE) {
        out_printf(out, "<B>%s</B><BR>\n", ui_text(k_messages[mode], 0, 0));
        if (mode == 4) out_printf(out, "%s<BR>\n", ui_text(TXT_COPY_AND_PASTE_REQUEST, 0, 0));
    }
    if (sections & CERT_SEC_REQUEST) {
        out_puts(out, "<pre style=\"background-color: #ade1f9;\">");
        html_escape(out, v.text.c_str());
        out_puts(out, "</pre>\n");
    }
    if (sections & CERT_SEC_CREATE) create_form(wc, form);
    if (sections & CERT_SEC_ISSUED_TO) {
        out_puts(out, TABLE_START_PLAIN);
        cert_fields_rows(out, v, false);
        if (sections & CERT_SEC_ISSUED_BY) cert_fields_rows(out, v, true);
        if (sections & CERT_SEC_VALIDITY) cert_validity_rows(out, v);
        if (sections & CERT_SEC_KEY) cert_keysize_row(out, v.key_bits);
        if (sections & CERT_SEC_FINGERPRINT) cert_fingerprint_rows(out, v);
        out_puts(out, TABLE_END);
    }
    // The delete and back buttons post to the protect page. cert_query_read reads their names as
    // remove and overview.
    if (sections & CERT_SEC_KEY) {
        form_start_acting(wc, PAGE_CERT_PROTECT);
        out_printf(out,
                   "<input type=submit name=\"delete_cert\" value=\"%s\">\n"
                   "<input type=submit name=\"get_config_certs\" value=\"%s\">\n</FORM>\n",
                   ui_text(TXT_DELETE_CERTIFICATE, 0, 0), ui_text(TXT_BACK, 0, 0));
    }
    if (sections & CERT_SEC_UPLOAD) {
        out_puts(out, "<hr>\n");
        // get_config_cert sets CERT_SEC_UPLOAD_ERROR to put a key mismatch next to the upload
        // form.
        if ((sections & CERT_SEC_UPLOAD_ERROR) && error != TXT_NONE)
            out_printf(out, "<font color=red>%s</font><BR>\n", ui_text(error, 0, 0));
        cert_upload_form(wc, PAGE_CERT_PROTECT, row_label(CERT_CT), "cert_file", "sub_load",
                         ui_text(TXT_LOAD_CERTIFICATE, 0, 0));
    }
    // The PKCS#12 import: asked for, or beside the current certificate,
    // which it replaces (over plain HTTP a link to the form over HTTPS).
    if (action == 12 || (sections & CERT_SEC_KEY)) {
        out_puts(out, "<hr>\n");
        // Over TLS, or with no certificate at all, the import form is written here. Otherwise a
        // link opens it over HTTPS with pkcs12_req=1, which cert_query_read reads as action 12.
        if (wc->tls || no_certificate)
            pkcs12_upload_form(wc, PAGE_CERT_PROTECT,
                               ui_text(TXT_LOAD_CERTIFICATE_PKCS12_FORMAT, 0, 0), "pkcs12_req",
                               "pkcs12_req", ui_text(TXT_LOAD_PKCS12, 0, 0));
        else
            https_link(wc, PAGE_CERT_PROTECT, "pkcs12_req=1",
                       ui_text(TXT_LOAD_CERTIFICATE_PKCS12_FORMAT, 0, 0));
    }
    page_end(wc);
}

// --- The CA certificate page ---------------------------------------------------------------

struct CaRow {
    std::string name;  // base name, "%08x.0"
    std::string cn;
    uint32_t subject_hash = 0;
    uint32_t issuer_hash = 0;
    bool readable = false;
    bool self_signed = false;
    bool root = false;  // cert_root.pem links to it
};

// The listed CA certificates, read through the record (taken for the list
// and released again; a generation in hand leaves the names unread).
std::vector<CaRow> ca_rows() {
    std::vector<CaRow> rows;
    std::string pattern = board_path(CA_PATTERN);
    glob_t g{};
    // A glob failure other than no match is logged. In both cases rc is nonzero and the loop lists
    // nothing.
    int rc = glob(pattern.c_str(), 0, glob_err, &g);
    if (rc != 0 && rc != GLOB_NOMATCH)
        fprintf(stderr, "% 4d %s() glob(%s) %m\n", __LINE__, "show_ca_certificate_list",
                CA_PATTERN);
    bool owned = false;
    // The record is needed only to read each file. Without it the rows carry names and the root
    // mark but no common name or hashes.
    bool have = take_record(&owned) != nullptr;
    std::string root = board_path(CERT_ROOT_FILE);
    for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) {
        const char* base = strrchr(g.gl_pathv[i], '/');
        base = base ? base + 1 : g.gl_pathv[i];
        if (!ca_cert_name_ok(base)) continue;
        CaRow row;
        row.name = base;
        // The root mark comes from the link itself, so it shows even for a file that cannot be
        // read.
        row.root = is_symlink_to(root.c_str(), g.gl_pathv[i]);
        std::string path = std::string(CERT_DIR "/") + base;
        // cert_read_info leaves the common name in the current record and the hashes in
        // g_cert_subject_hash and g_cert_issuer_hash. They are copied out before the next file
        // overwrites them.
        if (have && cert_read_info(0, 0, path.c_str()) >= 0) {
            row.readable = true;
            row.cn = cert_current_value(CERT_CN);
            row.subject_hash = g_cert_subject_hash;
            row.issuer_hash = g_cert_issuer_hash;
            // Equal subject and issuer hashes count as self-signed. Only these rows are offered as
            // the root.
            row.self_signed = row.subject_hash == row.issuer_hash;
        } else if (have) {
            printf("Can't read certificate %s\n", path.c_str());
        }
        rows.push_back(row);
    }
    // globfree runs on every path here, including a failed glob.
    globfree(&g);
    release_owned(owned);
    return rows;
}

const CaRow* ca_row_named(const std::vector<CaRow>& rows, const char* name) {
    // A value that fails ca_cert_name_ok never matches, so query values of other shapes are
    // ignored. The returned pointer points into rows and is invalid once rows is rebuilt.
    if (!ca_cert_name_ok(name)) return nullptr;
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

// Over plain HTTP the CA page only shows: the root choice is shown but not
// offered, and what changes the CA certificates goes over HTTPS (see
// ca_https_link).
void show_ca_certificate_list(WebConnection* wc, const std::vector<CaRow>& rows) {
    HtmlOut* out = &wc->out;
    // All buttons and the root radios share this one posted form.
    form_start_acting(wc, PAGE_ROOT_CERT_PROTECT);
    out_puts(out, "<TABLE BORDER=\"1\" CELLPADDING=\"2\"><tbody>\n");
    out_printf(out,
               "<tr><th></th><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</th>"
               "<th></th></tr>\n",
               ui_text(TXT_CA_COMMON_NAME, 0, 0), ui_text(TXT_HASH, 0, 0),
               ui_text(TXT_EAP_AUTHENTICATION, 0, 0), ui_text(TXT_OWNER, 0, 0),
               ui_text(TXT_ISSUER, 0, 0));
    int n = 0;
    for (const auto& r : rows) {
        out_printf(out, "<tr><td>%d</td>", ++n);
        if (!r.cn.empty()) {
            out_puts(out, "<td title=\"");
            html_escape(out, r.cn.c_str());
            out_puts(out, "\">");
            html_escape(out, r.cn.c_str());
            out_puts(out, "</td>");
        } else {
            out_puts(out, "<td></td>");
        }
        out_printf(out, "<td>%s</td><td>", r.name.c_str());
        // Only self-signed rows get a radio. It is checked for the current root and disabled
        // without TLS.
        if (r.self_signed)
            out_printf(out, "<input type=radio name=\"EAP\" value=\"%s\"%s%s>", r.name.c_str(),
                       r.root ? " checked" : "", wc->tls ? "" : " disabled");
        out_puts(out, "</td>");
        if (r.readable)
            out_printf(out, "<td>%08lx</td><td>%08lx</td>",
                       static_cast<unsigned long>(r.subject_hash),
                       static_cast<unsigned long>(r.issuer_hash));
        else
            out_puts(out, "<td></td><td></td>");
        out_printf(out,
                   "<td><button type=submit name=\"show\" value=\"%s\">%s</button></td></tr>\n",
                   r.name.c_str(), ui_text(TXT_SHOW, 0, 0));
    }
    while (n < CA_CERT_MAX) out_printf(out, "<tr><td>%d</td><td colspan=6></td></tr>\n", ++n);
    out_puts(out, TABLE_END);
    // The save button appears only over TLS, so over plain HTTP the form can still post Show.
    if (wc->tls)
        out_printf(out, "<input type=submit name=\"submit_wpa_ca_cert\" value=\"%s\">\n",
                   ui_text(TXT_SAVE_AUTHENTICATION_SETTINGS, 0, 0));
    out_puts(out, "</FORM>\n");
}

// Over plain HTTP, in place of a form that changes the CA certificates: a
// link that opens the page over HTTPS as the whole window, as the menu's
// HTTPS pages open.
void ca_https_link(WebConnection* wc, int page, UiText label) {
    menu_https_link(wc, page, ui_text(label, 0, 0), 0, wc->language);
}

void ca_cert_details(WebConnection* wc, const CertView& v) {
    HtmlOut* out = &wc->out;
    out_puts(out, TABLE_START_PLAIN);
    cert_fields_rows(out, v, false);
    cert_validity_rows(out, v);
    cert_fingerprint_rows(out, v);
    cert_keysize_row(out, v.key_bits);
    out_puts(out, TABLE_END);
    out_puts(out, "<hr/>\n");
}

// Whether a CA page query deletes or picks the root ("show" only shows).
bool ca_query_acts(const char* query) {
    // Every pair is read. The first "delete" or "EAP" name makes the query acting, whatever its
    // value.
    char name[NAME_SIZE], value[VALUE_SIZE];
    for (const char* p = query; *p;) {
        p += form_pair_read(p, name, sizeof name, value, sizeof value);
        if (strcmp(name, "delete") == 0 || strcmp(name, "EAP") == 0) return true;
    }
    return false;
}

// The root link names the hash file by its base name, as the store makes it;
// true when it changed.
bool link_root(const char* name) {
    std::string link = board_path(CERT_ROOT_FILE);
    std::string target = board_path(std::string(CERT_DIR "/") + name);
    // An unchanged root returns false without touching the link.
    if (is_symlink_to(link.c_str(), target.c_str())) return false;
    // The old link is removed first because symlink does not replace an existing path. A failed
    // symlink is only logged and still counts as a change.
    unlink(link.c_str());
    // The target is the bare base name, resolved relative to the link's own directory.
    if (symlink(name, link.c_str()) != 0)
        printf("symlink(%s,%s): %s\n", name, CERT_ROOT_FILE, strerror(errno));
    return true;
}

void remove_ca(const CaRow& row) {
    std::string path = std::string(CERT_DIR "/") + row.name;
    // For the root row, the root link is deleted before the file, so cert_root.pem is not left
    // pointing at the deleted file.
    if (row.root) cert_file_delete(CERT_FILE_ROOT, nullptr);
    if (cert_file_delete(CERT_FILE_ROOT, path.c_str()) != 0)
        fprintf(stderr, "% 4d %s() unlink(%s): %m\n", __LINE__, "get_config_root_cert",
                path.c_str());
}

// Installs an uploaded CA certificate; false when it is not one.
bool install_ca(const CertUpload& u) {
    if (!u.pem_found) return false;
    bool owned = false;
    CertInfo* r = take_record(&owned);
    if (!r) return false;
    char* text = cert_text_clear(r);
    memcpy(text, u.pem.data(), u.pem.size());
    r->text_length = static_cast<int32_t>(u.pem.size());
    // cert_install's result with CERT_FILE_ROOT decides the return; a nonzero result counts as
    // installed.
    int ok = cert_install(r, CERT_FILE_ROOT);
    release_owned(owned);
    return ok;
}

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

int cert_page_state(int deleting, int no_certificate, int no_request, int busy, int issued_by_ca) {
    // Deleting wins and gives state 3. Otherwise the state adds 1 for no certificate, 2 for no
    // request, and busy. A certificate with no request and a CA issuer (t = 2) becomes 0, as when
    // both files exist.
    if (deleting) return 3;
    int t = (no_certificate ? 1 : 0) + (no_request ? 2 : 0) + busy;
    return t == 2 && issued_by_ca ? 0 : t;
}

int cert_page_mode(int state) {
    // States outside 0 to 15 fall back to mode 0. Example: both files absent and idle give state
    // 3, and k_cert_modes[3] is 0.
    return state >= 0 && state < 16 ? k_cert_modes[state] : 0;
}

unsigned cert_page_sections(int mode, int failed) {
    // Modes outside 0 to 5 show no section at all.
    if (mode < 0 || mode > 5) return 0;
    return k_sections[mode][failed ? 1 : 0];
}

void cert_offered_dates(int year, int month, int day, int start[3], int expiry[3]) {
    start[0] = year;
    start[1] = month;
    start[2] = day;
    // The expiry is the same day two years on. Only a 29 February start whose expiry
    // cert_date_valid refuses moves to the 28th.
    expiry[0] = year + 2;
    expiry[1] = month;
    expiry[2] = day;
    if (!cert_date_valid(expiry[0], expiry[1], expiry[2]) && month == 2 && day == 29)
        expiry[2] = 28;
}

int cert_field_clean(char* value) {
    // Any byte below 0x20, or 0x7f, refuses the value and leaves it unchanged. Bytes from 0x80 up
    // pass.
    size_t n = strlen(value);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) return 0;
    }
    // Leading and trailing blanks are cut in place: "  ab " becomes "ab". An all-blank value
    // becomes empty, because n stops at start.
    size_t start = strspn(value, " ");
    while (n > start && value[n - 1] == ' ') --n;
    memmove(value, value + start, n - start);
    value[n - start] = '\0';
    return 1;
}

int cert_key_bits_choice(const char* value) {
    // Null or empty reads as 0. Anything else must parse to exactly 2048 or 4096.
    uint64_t bits = value && *value ? parse_u64(value) : 0;
    return bits == 2048 || bits == 4096 ? static_cast<int>(bits) : 0;
}

int ca_cert_name_ok(const char* name) {
    // The name must be exactly ten characters, eight lowercase hex digits and ".0", such as
    // "1a2b3c4d.0". Upper-case digits are refused.
    if (!name || strlen(name) != 10 || strcmp(name + 8, ".0") != 0) return 0;
    for (int i = 0; i < 8; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
    return 1;
}

size_t form_text_units(const char* text, size_t length) {
    // Counts the UTF-16 code units a form's maxlength counts: a four-byte UTF-8 sequence counts 2,
    // any other sequence 1. Example: C3 A9 counts 1, F0 9F 98 80 counts 2.
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        auto c = static_cast<unsigned char>(text[i]);
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, fall to the one-byte case.
        size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                   : c >= 0xE0 && c < 0xF0 ? 3
                   : c >= 0xC2 && c < 0xE0 ? 2
                                           : 1;
        size_t k = 1;
        // The scan stops at length, so a sequence cut short by the end is counted byte by byte, as
        // a broken one is.
        while (k < n && i + k < length && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80)
            ++k;
        if (k < n) n = 1;  // not a whole sequence: the byte alone
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

// Returns 1 with the text from BEGIN through the first line holding END, each line ended by CR LF.
// Returns 0 when no BEGIN comes within CERT_BEGIN_LINES lines, and -1 when a begun text is too
// long or has no END. pem is empty on 0 and -1.
int cert_pem_extract(const char* data, size_t length, std::string* pem) {
    pem->clear();
    size_t at = 0;
    int line_no = 0;
    bool begun = false;
    while (at < length) {
        const char* lf = static_cast<const char*>(memchr(data + at, '\n', length - at));
        size_t end = lf ? static_cast<size_t>(lf - data) : length;
        size_t n = end - at;
        // LF and CR LF endings both give the bare line. A lone CR stays inside the line, so such a
        // line would not equal BEGIN_LINE.
        if (n > 0 && data[at + n - 1] == '\r') --n;
        std::string_view line(data + at, n);
        at = lf ? end + 1 : length;
        ++line_no;
        if (!begun) {
            if (line == BEGIN_LINE) {
                begun = true;
                // From BEGIN on, line_no counts the certificate's own lines, the BEGIN line being
                // 1.
                line_no = 1;
            } else if (line_no >= CERT_BEGIN_LINES) {
                return 0;
            } else {
                continue;
            }
        }
        // The + 2 counts the CR LF appended below, so the whole text, endings included, stays
        // within CERT_TEXT_SIZE. Past CERT_PEM_LINES lines the text is dropped as well.
        if (line_no > CERT_PEM_LINES || pem->size() + line.size() + 2 > CERT_TEXT_SIZE) {
            pem->clear();
            return -1;
        }
        pem->append(line);
        pem->append("\r\n");
        // A line that merely contains the END marker ends the text.
        if (line.find(CERT_END_LINE) != std::string_view::npos) return 1;
    }
    pem->clear();
    return begun ? -1 : 0;
}

// --- Task only -----------------------------------------------------------------------------

void cert_upload_form(WebConnection* wc, int page, const char* label, const char* field,
                      const char* submit, const char* submit_text) {
    HtmlOut* out = &wc->out;
    form_start_post(wc, page);
    out_printf(out, "%s <input type=file name=\"%s\" size=\"40\">\n", label, field);
    out_printf(out, "<input type=submit name=\"%s\" value=\"%s\">\n</FORM>\n", submit, submit_text);
}

void pkcs12_upload_form(WebConnection* wc, int page, const char* label, const char* field,
                        const char* submit, const char* submit_text) {
    HtmlOut* out = &wc->out;
    form_start_post(wc, page);
    out_printf(out, "%s <input type=file name=\"%s\" size=\"40\"><BR>\n", label, field);
    // The maxlength is CERT_PASSWORD_MAX, the same limit cert_multipart_read checks in UTF-16
    // units.
    out_printf(out,
               "%s <input type=password name=\"PrivateKeyPWD\" maxlength=\"%d\" "
               "autocomplete=\"off\"><BR>\n",
               ui_text(TXT_PASSWORD, 0, 0), static_cast<int>(CERT_PASSWORD_MAX));
    out_printf(out, "<input type=submit name=\"%s\" value=\"%s\">\n</FORM>\n", submit, submit_text);
}

void cert_multipart_read(WebConnection* wc, CertUpload* u) {
    // total counts the bytes of all parts together. Once it passes CERT_BODY_MAX nothing more is
    // kept, but the current part is still consumed to its delimiter before the loop stops.
    size_t total = 0;
    bool whole = true, over = false;
    HttpPart part;
    while (http_part_next(wc, &part)) {
        std::string* into = nullptr;
        std::string dropped;
        // The certificate part goes into a local string, so only its extracted certificate text is
        // kept in u->pem.
        if (strcmp(part.name, "cert_file") == 0) {
            u->pem_given = 1;
            into = &dropped;  // the part, then its certificate text
        } else if (strcmp(part.name, "pkcs12_req") == 0 && part.has_filename) {
            u->pkcs12_given = 1;
            into = &u->pkcs12;
        } else if (strcmp(part.name, "PrivateKeyPWD") == 0) {
            into = &u->password;
        }
        BufDesc v;
        while (http_body_peek(wc, &v)) {
            size_t n = static_cast<size_t>(v.length);
            total += n;
            if (total > CERT_BODY_MAX) over = true;
            // Parts with no target, such as buttons or unknown fields, are read and dropped.
            if (!over && into) into->append(reinterpret_cast<const char*>(v.data), n);
            http_body_consume(wc, v.length);
        }
        // A part that ended without its delimiter makes the whole upload incomplete.
        if (!http_part_whole(wc)) whole = false;
        if (strcmp(part.name, "cert_file") == 0 && !over)
            u->pem_found = cert_pem_extract(dropped.data(), dropped.size(), &u->pem) == 1;
        if (!whole || over) break;
    }
    // Checked once after the loop, on whatever password was kept.
    u->password_bad = form_text_units(u->password.data(), u->password.size()) > CERT_PASSWORD_MAX;
    u->complete = whole && !over;
    u->too_large = over;
    // An incomplete or oversized upload keeps nothing to act on. The given flags stay set so the
    // caller can still say why.
    if (!u->complete) {
        u->pem_found = 0;
        u->pem.clear();
        u->pkcs12.clear();
    }
    // Whatever body remains after a break or after the last part is read and dropped, so the
    // answer reaches the browser.
    http_body_drain(wc, web_drain_timeout());
}

void get_config_certs(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    static const int widths[] = {200, 0};
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_CERTIFICATES, 0, 0));
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(TXT_CERTIFICATES, 0, 0),
                     web_local_address(wc), nullptr);
    form_start_get(wc, PAGE_CERTS);
    out_puts(out, TABLE_START_PLAIN);
    out_width_row(out, widths);
    out_puts(out, "<TR><TD>");
    menu_entry(wc, PAGE_CERT, ui_text(TXT_PRINT_SERVER_CERTIFICATE, 0, 0), 0, wc->language);
    out_puts(out, "</TD></TR>\n<TR><TD>");
    menu_entry(wc, PAGE_ROOT_CERT, ui_text(TXT_CA_CERTIFICATES, 0, 0), 0, wc->language);
    out_puts(out, "</TD></TR>\n");
    out_puts(out, "</tbody></TABLE>\n</FORM>\n<hr>");
    page_end(wc);
}

namespace {

// Refuses a request that would act on a protect page and came from another
// site, then reads an upload posted to a protect page; a body posted to a
// shown page is dropped unread, and a posted form was read as the query.
// An upload over plain HTTP is refused, unless https_optional (the device
// has no certificate, so there is no HTTPS to use).  False when the answer
// has been sent.
bool read_request(WebConnection* wc, bool protect, bool acts, bool https_optional,
                  CertUpload* upload) {
    // The origin is checked before anything is read, and a refused request still has its body
    // drained first.
    if (protect && acts && !request_same_origin(wc)) {
        http_body_drain(wc, web_drain_timeout());
        page_403(wc, CERT_FOREIGN_ORIGIN);
        return false;
    }
    // Only a multipart POST has a body left to read here; a posted form was already read as the
    // query.
    if (wc->method != HTTP_POST || wc->content_type != TOK_MULTIPART) return true;
    if (!protect) {
        http_body_drain(wc, web_drain_timeout());
        return true;
    }
    if (!https_optional && page_https_refused(wc)) return false;
    // Both callers count any POST to a protect page as acting, so its origin was checked above and
    // upload_begin need not check it again.
    if (!upload_begin(wc, false)) return false;
    cert_multipart_read(wc, upload);
    return true;
}

}  // namespace

void get_config_cert(WebConnection* wc) {
    // PAGE_CERT_PROTECT is the target that may act; the other target only shows.
    bool protect = wc->target == PAGE_CERT_PROTECT;
    bool post = wc->method == HTTP_POST;
    // Everything the request brings is read before the record is taken.
    CertQuery q;
    cert_query_read(wc->query, &q);
    // Showing a form is no action: the PKCS#12 form may be opened from the
    // page over plain HTTP.
    bool acts = post || q.remove || q.action == 7 || q.action == 11;
    CertUpload upload;
    // Without a certificate there is no HTTPS: its import and creation go over HTTP.
    bool no_certificate = cert_file_check(CERT_FILE_SERVER, 1) != 0;
    // no_certificate is taken before the actions below change the files. It lets a device with no
    // certificate accept uploads over plain HTTP.
    if (!read_request(wc, protect, acts, no_certificate, &upload)) return;
    // The back button leads to the overview, but only after the body has been read.
    if (q.overview) {
        get_config_certs(wc);
        return;
    }
    // Page 96 only shows, and so does a GET or HEAD of page 97, apart from
    // opening the PKCS#12 form.
    if (!protect || !request_may_act(wc)) {
        // A request that may not act keeps only the opening of the PKCS#12 form on the protect
        // page. Every typed field, button and removal is dropped.
        int shown = protect && q.action == 12 ? 12 : 0;
        q = CertQuery{};
        q.action = shown;
    }

    // No wait from here to the end of the copy below.
    cert_fields_init();
    bool failed = false;
    UiText error_text = TXT_NONE;  // an error of its own, shown in any mode
    const char* refusal = nullptr;
    if (q.remove) {
        // The certificate, request and key are deleted together, before the state is read, so the
        // page that follows already reflects the removal.
        cert_file_delete(CERT_FILE_SERVER, nullptr);
        cert_file_delete(CERT_FILE_REQUEST, nullptr);
        cert_file_delete(CERT_FILE_KEY, nullptr);
    }
    // Only one upload kind is acted on: a found certificate, else a PKCS#12 file, else a refusal
    // for an upload that brought nothing usable.
    if (upload.pem_found) {
        int installed = install_server_certificate(upload);
        // A mismatch keeps every file and sets only an error of its own; a -1 result sets no
        // error.
        if (installed == 0) {
            printf("httpd: the uploaded certificate does not belong to the key\n");
            error_text = TXT_CERTIFICATE_REQUEST_MISMATCH;
        }
        // Once set, the note stays until a view of an installed certificate consumes it.
        g_installed_note = g_installed_note || installed == 1;
    } else if (upload.pkcs12_given) {
        g_installed_note = import_pkcs12(upload, &refusal) || g_installed_note;
    } else if (upload.pem_given ||
               (post && protect && wc->content_type == TOK_MULTIPART && !upload.complete)) {
        printf("httpd: no certificate in the upload\n");
        refusal = upload.complete ? "The file holds no certificate: nothing was installed."
                                  : upload_not_whole(upload);
    }
    // The state is read after the removal and the uploads, so it reflects them.
    int t = page_state();
    if (q.action == 7 || q.action == 11) {
        // A generation starts only from state 3, given when both files are absent and nothing
        // runs, or while deleting. t then becomes the action itself (7 or 11), whose mode (1 or 3)
        // shows creation in progress.
        if (t == 3 && request_generation(q)) {
            t = q.action;
            g_installed_note = g_installed_note || q.action == 7;
        } else {
            // Any other state, or a refused generation, marks the request failed. That selects
            // k_sections' second column and the mode's k_errors text.
            failed = true;
        }
    }
    int mode = cert_page_mode(t);
    unsigned sections = cert_page_sections(mode, failed);
    // "Installed successfully" follows an installation once, not every visit.
    if (mode == 2 || mode == 5) {
        if (!g_installed_note) sections &= ~CERT_SEC_MESSAGE;
        if (wc->method != HTTP_HEAD) g_installed_note = false;
    }
    UiText error = failed ? k_errors[mode] : TXT_NONE;
    // The request's own error shows unless a failed creation already fills an error section. A
    // mismatch goes beside the upload form when that form is shown, otherwise at the top.
    if (error_text != TXT_NONE &&
        !(failed && (sections & (CERT_SEC_ERROR | CERT_SEC_UPLOAD_ERROR)))) {
        error = error_text;
        sections |= (sections & CERT_SEC_UPLOAD) && error == TXT_CERTIFICATE_REQUEST_MISMATCH
                        ? CERT_SEC_UPLOAD_ERROR
                        : CERT_SEC_ERROR;
    }

    CertView view;
    // While a generation runs, the view is copied from its record, which take_record would not
    // hand out.
    if (cert_gen_busy(1, 1)) {
        view_from_record(&view);
    } else if (t == 0 || t == 1 || t == 2) {
        bool owned = false;
        if (take_record(&owned)) {
            if (cert_read_info(t == 1 ? 1 : 0, 0, nullptr) >= 0) {
                if (t == 1) cert_load_request();
                view_from_record(&view);
                if (t == 1) view.text = cert_info_text();
            }
            release_owned(owned);
        }
    }
    // Typed fields are shown again as typed; with none typed, the dates offered from today are
    // shown. An empty SAN, typed or not, gets the default names.
    CreateForm form = q.form;
    if (!q.fields_given) create_form_defaults(&form);
    if (form.fields[CERT_SAN].empty()) {
        char san[SAN_DEFAULT_SIZE];
        cert_default_san(san, sizeof san);
        form.fields[CERT_SAN] = san;
    }
    // The action is passed only on the protect page. The certificate is checked again here, since
    // the actions above may have created, installed or removed it.
    server_page(wc, mode, sections, error, protect ? q.action : 0, view, form, refusal,
                cert_file_check(CERT_FILE_SERVER, 1) != 0);
}

void get_config_root_cert(WebConnection* wc, int page) {
    HtmlOut* out = &wc->out;
    bool protect = page == PAGE_ROOT_CERT_PROTECT;
    bool post = wc->method == HTTP_POST;
    CertUpload upload;
    // acts is read from the query before the body, so the origin of a delete or root choice is
    // checked even when it comes as a GET.
    bool acts = ca_query_acts(wc->query);
    if (!read_request(wc, protect, post || acts, false, &upload)) return;
    // Deleting a CA certificate or picking the root changes what the device
    // trusts, as an upload does: refused over plain HTTP as uploads are.
    if (protect && post && acts && page_https_refused(wc)) return;
    // No wait from here until the rows and details are copied.
    std::vector<CaRow> rows = ca_rows();
    const char* refusal = nullptr;  // why an upload was not taken
    if (upload.pem_found) {
        // The count is taken before installing, so a full store refuses a new file. rows is read
        // again afterwards either way.
        if (static_cast<int>(rows.size()) >= CA_CERT_MAX) {
            printf("httpd: CA certificate refused: %d installed\n", CA_CERT_MAX);
            refusal = "Eight CA certificates are installed: delete one first.";
        } else if (!install_ca(upload)) {
            printf("httpd: the upload holds no CA certificate\n");
            refusal = "The certificate could not be installed as a CA certificate.";
        }
        rows = ca_rows();
    } else if (upload.pem_given || (protect && post && wc->content_type == TOK_MULTIPART)) {
        printf("httpd: no certificate in the upload\n");
        refusal = upload.complete ? "The file holds no certificate: nothing was installed."
                                  : upload_not_whole(upload);
    }
    // The buttons and the root choice share one form: a Show click also
    // sends the checked radio.  The file shown is looked up again after the
    // actions, so it shows unless it was deleted.
    std::string shown_name;
    // Actions need the protect page and a request that may act. Each pair's value must name a
    // listed file, so other buttons such as back are skipped.
    if (protect && request_may_act(wc)) {
        char name[NAME_SIZE], value[VALUE_SIZE];
        bool changed = false;
        for (const char* p = wc->query; *p;) {
            p += form_pair_read(p, name, sizeof name, value, sizeof value);
            const CaRow* row = ca_row_named(rows, value);
            if (!row) continue;
            if (strcmp(name, "show") == 0) {
                shown_name = row->name;
            } else if (strcmp(name, "delete") == 0) {
                remove_ca(*row);
                changed = true;
            } else if (strcmp(name, "EAP") == 0) {
                // The call comes before the "||", so an earlier change never keeps a later root
                // choice from being made.
                changed = link_root(row->name.c_str()) || changed;
            }
        }
        // rows is rebuilt only after the loop, so the row pointers used inside it stay valid.
        if (changed) rows = ca_rows();
    }
    // The name is looked up in the rebuilt rows, so a file deleted in the same request is not
    // shown.
    const CaRow* shown = shown_name.empty() ? nullptr : ca_row_named(rows, shown_name.c_str());
    CertView view;
    if (shown) {
        bool owned = false;
        // Without the record, while a generation is in hand, the details stay empty but the page
        // still shows.
        if (take_record(&owned)) {
            std::string path = std::string(CERT_DIR "/") + shown_name;
            if (cert_read_info(0, 0, path.c_str()) >= 0) view_from_record(&view);
            release_owned(owned);
        }
    }

    const char* heading =
        ui_text(wlan_state() == WLAN_ACTIVE ? TXT_WIRELESS : TXT_CERTIFICATES, 0, 0);
    page_head(wc, PAGE_NONE, nullptr, 0, heading);
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), heading, web_local_address(wc),
                     nullptr);
    out_printf(out, "<B>%s</B><BR>\n", ui_text(TXT_CA_CERTIFICATES, 0, 0));
    if (refusal) {
        out_puts(out, "<font color=red>");
        html_escape(out, refusal);
        out_puts(out, "</font><BR>\n");
    }
    if (shown) {
        out_printf(out, "%s %s<br/>\n", ui_text(TXT_CA_CERTIFICATE, 0, 0), shown_name.c_str());
        ca_cert_details(wc, view);
        form_start_acting(wc, PAGE_ROOT_CERT_PROTECT);
        // Delete is offered only over TLS; over plain HTTP a link to the HTTPS page follows the
        // form.
        if (wc->tls)
            out_printf(out, "<button type=submit name=\"delete\" value=\"%s\">%s</button>\n",
                       shown_name.c_str(), ui_text(TXT_DELETE, 0, 0));
        out_printf(out, "<input type=submit name=\"back\" value=\"%s\">\n</FORM>\n",
                   ui_text(TXT_BACK, 0, 0));
        if (!wc->tls) ca_https_link(wc, page, TXT_CA_CERTIFICATES);
        page_end(wc);
        return;
    }
    show_ca_certificate_list(wc, rows);
    // At CA_CERT_MAX files no upload form is offered, only the notice.
    if (static_cast<int>(rows.size()) >= CA_CERT_MAX) {
        out_printf(out, "<hr/>%s\n", ui_text(TXT_MAX_CA_CERTIFICATES_INSTALLED, 0, 0));
        if (!wc->tls) ca_https_link(wc, page, TXT_CA_CERTIFICATES);
    } else {
        out_puts(out, "<hr/>\n");
        if (wc->tls)
            cert_upload_form(wc, PAGE_ROOT_CERT_PROTECT,
                             ui_text(TXT_CA_CERTIFICATE_FILE_BASE64, 0, 0), "cert_file",
                             "submit_cert_load", ui_text(TXT_LOAD_CA_CERTIFICATE, 0, 0));
        else
            ca_https_link(wc, page, TXT_LOAD_CA_CERTIFICATE);
    }
    page_end(wc);
}

// --- Start-up ----------------------------------------------------------------------------

namespace {

// A link whose target names cert_root.pem, relative or by the device's path.
bool links_to_root_name(const char* path) {
    char target[256];
    // One byte is kept for the terminator, and a longer target is compared as cut. An error or an
    // empty target gives false.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = strrchr(target, '/');
    // Only the last component is compared, so both "cert_root.pem" and any path ending
    // "/cert_root.pem" match.
    return strcmp(base ? base + 1 : target, "cert_root.pem") == 0;
}

}  // namespace

void relink_root_certificate() {
    std::string root = board_path(CERT_ROOT_FILE);
    struct stat st;
    // There is nothing to do when cert_root.pem is missing or already a link; only a plain file is
    // moved.
    if (lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    std::string pattern = board_path(CA_PATTERN);
    glob_t g{};
    int rc = glob(pattern.c_str(), 0, glob_err, &g);
    // No CA file at all (GLOB_NOMATCH) returns quietly; any other glob failure is logged first.
    if (rc != 0) {
        if (rc != GLOB_NOMATCH)
            fprintf(stderr, "% 4d %s() glob(%s) %m\n", __LINE__, "relink_root_certificate",
                    CA_PATTERN);
        globfree(&g);
        return;
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const char* path = g.gl_pathv[i];
        // The chosen CA file is a link to cert_root.pem, recognised by resolved path or by its
        // target's base name.
        if (!is_symlink_to(path, root.c_str()) && !links_to_root_name(path)) continue;
        // The glob pattern holds a "/", so every matched path has one and base points past it.
        const char* base = strrchr(path, '/') + 1;
        // The link is removed, the real file renamed into its place, and cert_root.pem recreated
        // as a relative link to it, the direction link_root also makes. A failed rename stops with
        // the link gone and cert_root.pem still a plain file.
        unlink(path);
        if (rename(root.c_str(), path) != 0) {
            perror(CERT_ROOT_FILE);
            break;
        }
        if (symlink(base, root.c_str()) != 0)
            printf("symlink(%s,%s): %s\n", base, CERT_ROOT_FILE, strerror(errno));
        printf("httpd: %s now links to %s\n", CERT_ROOT_FILE, base);
        // Only the first matching link is handled.
        break;
    }
    globfree(&g);
}
