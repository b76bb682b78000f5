// The mail transport: POP3 client (task "EMail") and the SMTP sender.
#include "services/mail/mail.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/host_address.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/tls.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/dns.h"
#include "net/sntp.h"
#include "services/mail/commands.h"

// The one session that the task and the SMTP senders share: mail_read_line fills its line,
// send_mail uses its smtp link, and mail_status_block reports its states and counters.
MailSession g_mail;

// --- Message text -------------------------------------------------------------------

void mail_text_free(MailText* t) {
    // Frees the buffer and resets every field, the failed flag included, so the same text can be
    // filled again from empty.
    free(t->data);
    *t = MailText{};
}

namespace {

// Room for n more bytes and a NUL.
bool text_reserve(MailText* t, size_t n) {
    // Once a text has failed, every later append is refused, so a text that lost a piece is never
    // completed.
    if (t->failed) return false;
    if (n > SIZE_MAX / 2 - t->length) {  // no text this size: refuse before the sums wrap
        t->failed = 1;
        return false;
    }
    // Length plus n plus the NUL still fits: nothing to grow.
    if (t->length + n + 1 <= t->capacity) return true;
    // Doubling with a floor of 256: capacity 256, length 250, n 20 needs 271 and gets 512; an
    // empty text asking for 5 bytes gets 256.
    size_t want = std::max(t->capacity * 2, t->length + n + 1);
    want = std::max<size_t>(want, 256);
    char* grown = static_cast<char*>(realloc(t->data, want));
    // On a failed realloc the old block stays in t->data and is still freed by mail_text_free.
    if (!grown) {
        t->failed = 1;
        return false;
    }
    t->data = grown;
    t->capacity = want;
    return true;
}

void mail_text_vprintf(MailText* t, const char* format, va_list ap) {
    // The measuring vsnprintf uses up ap; the copy serves the second call, which writes.
    va_list again;
    va_copy(again, ap);
    // A null buffer of size 0 only counts the bytes the text needs, without its NUL.
    int n = vsnprintf(nullptr, 0, format, ap);
    if (n >= 0 && text_reserve(t, static_cast<size_t>(n))) {
        // Writes n bytes and the NUL, the room text_reserve made sure of.
        vsnprintf(t->data + t->length, static_cast<size_t>(n) + 1, format, again);
        t->length += static_cast<size_t>(n);
    } else if (n < 0) {
        t->failed = 1;
    }
    va_end(again);
}

}  // namespace

// Even a length of 0 reserves, so an empty text gets its block, and data is a NUL-terminated
// string after any successful append.
void mail_text_put(MailText* t, const char* text, size_t length) {
    if (!text_reserve(t, length)) return;
    if (length) memcpy(t->data + t->length, text, length);
    t->length += length;
    t->data[t->length] = '\0';
}

void mail_text_puts(MailText* t, const char* text) {
    mail_text_put(t, text, strlen(text));
}

void mail_text_printf(MailText* t, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    mail_text_vprintf(t, format, ap);
    va_end(ap);
}

// Control characters and DEL become spaces, so a field or command line cannot gain a line break:
// "a\r\nb" goes in as "a  b". Bytes from 0x80 up stay as they are.
void mail_text_put_field(MailText* t, const char* text, size_t length) {
    if (!text_reserve(t, length)) return;
    for (size_t i = 0; i < length; ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        t->data[t->length++] = ch < 0x20 || ch == 0x7f ? ' ' : static_cast<char>(ch);
    }
    t->data[t->length] = '\0';
}

namespace {

// Limit for conn_connect in mail_connect.
constexpr Tick MAIL_CONNECT_TICKS = 2000;
// Default reply_ticks of the POP3 link, set by mail_connect when the link has none.
constexpr Tick POP3_REPLY_TICKS = 6000;
constexpr Tick SMTP_REPLY_TICKS = 3000;
// The quiet time after EHLO: extra data is read until none comes within it.
constexpr Tick EHLO_QUIET_TICKS = 50;
constexpr Tick EMAIL_FIRST_POLL_TICKS = 2000;
// Event bit mail_poll_now posts; it ends the task's wait between polls early.
constexpr uint32_t EV_POLL_NOW = 0x20000000;
constexpr int EMAIL_STACK = 1024;
// The multipart boundary: the header names it bare, each part starts with "--" and it, and the
// closing line adds "--" behind it.
constexpr const char* BOUNDARY = "------------000706060801030302000901";

// UI text ids of the codes 0..27.
constexpr UiText k_code_texts[] = {
    TXT_NO_ERROR,
    TXT_INIT,
    TXT_DNS_DONE,
    TXT_TCP_CONNECT_DONE,
    TXT_SERVER_CONTACTED,
    TXT_LOGIN_DONE,
    TXT_WORKING,
    TXT_TCP_CONNECTION_CLOSED,
    TXT_APOP_LOGIN_FAILED,
    TXT_APOP_BUILD_MD5_FAILED,
    TXT_TCP_CONNECT_FAILED,
    TXT_SEND_DATA_COMMAND_FAILED,
    TXT_DEL_COMMAND_FAILED,
    TXT_DNS_REQUEST_FAILED,
    TXT_LIST_COMMAND_FAILED,
    TXT_LOGIN_FAILED,
    TXT_MEMORY_FAULT,
    TXT_SEND_FROM_FAILED,
    TXT_SMTP_AUTHENTICATION_FAILED,
    TXT_POP_EMAILS_FAILED,
    TXT_PASSWORD_FAILED,
    TXT_RCPT_COMMAND_FAILED,
    TXT_RETR_COMMAND_FAILED,
    TXT_SCAN_EMAIL_FAILED,
    TXT_SEND_EMAIL_FAILED,
    TXT_GET_STAT_FAILED,
    TXT_SCAN_STAT_FAILED,
    TXT_USER_COMMAND_FAILED,
};

// Room for the Base64 form of n bytes with its line breaks and a NUL.
size_t base64_size(size_t n) {
    // Whole groups of four for every started three bytes, two bytes for each started block of 45
    // input bytes, and 8 to spare: 100 bytes give 136 + 6 + 8 = 150.
    return (n + 2) / 3 * 4 + (n / 45 + 1) * 2 + 8;
}

// Never lowers a state; pop3_session sets MAIL_INIT directly so each session starts again from the
// bottom.
void raise_state(int32_t* state, int32_t at_least) {
    if (*state < at_least) *state = at_least;
}

const char* own_ipv4_text() {
    // The device's own address as text, for EHLO and as the last choice of a sender domain.
    return ip_text(g_params.ip_addr, 0);
}

// Reads a decimal number after blanks, refusing one past INT_MAX.
bool read_number(const char** cursor, int32_t* out) {
    // "  12 345" gives 12 and leaves the cursor before " 345" for the next call; on failure
    // neither out nor the cursor changes, and "2147483648" fails at its tenth digit.
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return false;
    }
    *out = static_cast<int32_t>(value);
    *cursor = p;
    return true;
}

void link_drop_pending(MailLink* link) {
    // Reset after the release so pending no longer points into the freed block.
    buf_release(&link->pending);
    link->pending = BufDesc{};
}

// Ends TLS, closes and frees the connection; the link is free again.
void link_close(MailLink* link) {
    if (link->tls) tls_close(link->tls);
    link->tls = nullptr;
    if (link->conn) {
        conn_shutdown_both(link->conn);
        conn_free(link->conn);
    }
    link->conn = nullptr;
    link_drop_pending(link);
    // An owner of -1 lets wait_for_link in other senders go on.
    link->owner = -1;
}

// The next chunk as the pending data, once mail_read_line has moved all
// that was pending into its line; false when none came or the budget is
// used up.
bool read_more(MailLink* link, int32_t* budget) {
    // A null budget means no limit; else a chunk is taken while budget is above 0: with 100 left,
    // a chunk of 150 is still used, leaving -50, and the next read is refused.
    if (budget && *budget <= 0) return false;
    BufDesc chunk;
    if (!mail_next_chunk(link, &chunk)) return false;
    if (budget) *budget -= chunk.length;
    link->pending = chunk;
    return true;
}

// Formats a command line, blanks its control characters, adds CR LF and
// sends it; the reply as mail_command gives it.
int command_line(MailLink* link, const char* expect, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The formatted text goes through mail_text_put_field, so a user name or recipient with CR LF in
// it cannot add a second command; -3 when a text failed, the code mail_command gives for a failed
// send.
int command_line(MailLink* link, const char* expect, const char* format, ...) {
    MailText raw, line;
    va_list ap;
    va_start(ap, format);
    mail_text_vprintf(&raw, format, ap);
    va_end(ap);
    mail_text_put_field(&line, raw.data, raw.length);
    mail_text_put(&line, "\r\n", 2);
    int r = -3;
    if (!raw.failed && !line.failed) {
        line.data[line.length] = '\0';
        r = mail_command(link, line.data, expect);
    }
    mail_text_free(&raw);
    mail_text_free(&line);
    return r;
}

}  // namespace

// A '.' at a line's start is doubled so the server cannot take it for the end: "a\n.b" becomes
// "a\r\n..b\r\n.\r\n".
int mail_data_encode(MailText* out, const char* message, size_t length) {
    bool line_start = true;
    for (size_t i = 0; i < length; ++i) {
        char ch = message[i];
        if (line_start && ch == '.') mail_text_puts(out, ".");
        line_start = false;
        if (ch == '\r' || ch == '\n') {
            // CR LF, a bare LF and a bare CR all end a line as CR LF.
            if (ch == '\r' && i + 1 < length && message[i + 1] == '\n') ++i;
            mail_text_puts(out, "\r\n");
            line_start = true;
            continue;
        }
        mail_text_put(out, &ch, 1);
    }
    // A last line without a break gets one, so the ending ".\r\n" stands on a line of its own.
    if (!line_start) mail_text_puts(out, "\r\n");
    mail_text_puts(out, ".\r\n");
    // 0 when any append to out failed.
    return out->failed ? 0 : 1;
}

// 1 for a non-empty text that ends within size, has no blank, control, non-ASCII or angle bracket
// byte, and holds an '@' somewhere; "a@" and "@" both pass. The brackets matter since the address
// goes inside "RCPT TO: <...>".
int mail_address_valid(const char* text, size_t size) {
    if (!text || !*text) return 0;
    size_t n = strnlen(text, size);
    if (n >= size) return 0;
    bool at = false;
    for (size_t i = 0; i < n; ++i) {
        auto ch = static_cast<unsigned char>(text[i]);
        if (ch <= 0x20 || ch >= 0x7f || ch == '<' || ch == '>') return 0;
        if (ch == '@') at = true;
    }
    return at ? 1 : 0;
}

// Null counts as empty; each byte that is neither alphanumeric nor one of the listed signs or '.'
// becomes '_': "J Doe" gives "J_Doe".
void mail_local_part(char* out, size_t size, const char* name) {
    text_copy(out, size, name ? name : "");
    for (char* c = out; *c; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("!#$%&'*+-/=?^_`{|}~.", *c))
            *c = '_';
}

// Headers go out as To, From, Subject, Date and MIME-Version, each field blanked by
// mail_text_put_field; local and subject come with lengths, as they need not end in a NUL.
void mail_build_message(MailText* out, const char* recipient, const char* local, size_t local_len,
                        const char* domain, const char* subject, size_t subject_len,
                        const char* body, size_t body_len, const char* attachment) {
    auto field_line = [out](const char* name, const char* text, size_t n) {
        mail_text_put(out, name, strlen(name));
        mail_text_put_field(out, text, n);
        mail_text_puts(out, "\r\n");
    };
    field_line("To: ", recipient, strlen(recipient));
    mail_text_puts(out, "From: ");
    // The local part serves as the display name and as the address's left side.
    mail_text_put_field(out, local, local_len);
    mail_text_puts(out, " <");
    mail_text_put_field(out, local, local_len);
    mail_text_puts(out, "@");
    mail_text_put_field(out, domain, strlen(domain));
    mail_text_puts(out, ">\r\n");
    field_line("Subject: ", subject, subject_len);
    char date[128];
    // The Date line is left out when format_tick_time gives nothing.
    int n = format_tick_time(date, sizeof date, ticks_now(), "Date: %a, %d %b %Y %X %z (%Z)\r\n");
    if (n > 0) mail_text_put(out, date, strnlen(date, sizeof date));
    mail_text_puts(out, "MIME-Version: 1.0\r\n");
    // With an attachment the text part holds only the signature, and the body goes Base64-coded
    // into a second part named by attachment.
    if (attachment) {
        mail_text_printf(out,
                         "Content-Type: multipart/mixed;\r\n boundary=\"%s\"\r\n\r\n"
                         "This is a multi-part message in MIME format.\r\n\r\n--%s\r\n",
                         BOUNDARY, BOUNDARY);
    }
    mail_text_puts(out, "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\n");
    if (!attachment) {
        mail_text_put(out, body, body_len);
        // The signature's "--" begins a line of its own.
        if (body_len > 0 && body[body_len - 1] != '\n') mail_text_puts(out, "\r\n");
    }
    const char* signature = mail_signature();
    // A signature that is empty or a single space is not added.
    if (signature && *signature && strcmp(signature, " ") != 0)
        mail_text_printf(out, "--\r\n%s\r\n", signature);
    if (attachment) {
        mail_text_printf(out, "--%s\r\nContent-Type: text/plain;\r\n name=", BOUNDARY);
        mail_text_put_field(out, attachment, strlen(attachment));
        mail_text_puts(out,
                       "\r\n charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: inline;\r\n filename=\"");
        mail_text_put_field(out, attachment, strlen(attachment));
        mail_text_puts(out, "\"\r\n\r\n");
        // base64_encode reads a NUL-terminated text: a copy of the body.
        char* text = static_cast<char*>(malloc(body_len + 1));
        size_t capacity = base64_size(body_len);
        char* coded = static_cast<char*>(malloc(capacity));
        if (text && coded) {
            memcpy(text, body, body_len);
            text[body_len] = '\0';
            // A negative result marks the text failed; else the coded length goes in.
            int m = base64_encode(text, coded, static_cast<int>(capacity));
            if (m < 0)
                out->failed = 1;
            else
                mail_text_put(out, coded, static_cast<size_t>(m));
        } else {
            out->failed = 1;
        }
        free(text);
        free(coded);
        // The closing boundary is added even after a failure; the failed flag keeps the whole text
        // from going out anyway.
        mail_text_printf(out, "\r\n--%s--\r\n", BOUNDARY);
    }
    mail_text_puts(out, "\r\n\r\n");
}

// --- Links ------------------------------------------------------------------------------

void host_address_copy(HostAddress* destination, const HostAddress* source) {
    *destination = *source;
}

// 1 only when the whole length was written; a part-written command counts as failed. reply_ticks
// limits the write.
int mail_send_raw(MailLink* link, const void* bytes, int length) {
    if (!link->conn) return 0;
    int n = link->tls ? tls_write(link->tls, bytes, length, 0, link->reply_ticks)
                      : conn_write(link->conn, bytes, length, 0, link->reply_ticks);
    return n == length ? 1 : 0;
}

// Pending bytes first, so data read behind a taken line is not lost; only then a new read.
int mail_next_chunk(MailLink* link, BufDesc* out) {
    if (link->pending.length > 0) {
        *out = link->pending;
        link->pending = BufDesc{};
        return 1;
    }
    link_drop_pending(link);  // an empty rest may still own its block
    return mail_recv(link, out, link->reply_ticks);
}

// 1 only with at least one byte; on 0 whatever block came is released and out is empty, so the
// caller never owns a block then.
int mail_recv(MailLink* link, BufDesc* out, Tick timeout) {
    *out = BufDesc{};
    if (!link->conn) return 0;
    int r = link->tls ? tls_read(link->tls, out, timeout, nullptr)
                      : conn_read(link->conn, out, timeout, nullptr);
    if (r > 0 && out->length > 0) return 1;
    buf_release(out);
    *out = BufDesc{};
    return 0;
}

// "AB\nCD" with an empty line: through 3, keep 3, the line gets "AB\n", src keeps "CD", result 1.
// keep stops one byte short of the buffer for the NUL; with drop 0 the uncopied rest stays in src,
// with drop 1 the rest of the line is thrown away.
int mail_line_take(BufDesc* src, char* line, int* n, int drop) {
    int length = src->length;
    if (length <= 0) return 0;
    const void* nl = memchr(src->data, '\n', static_cast<size_t>(length));
    int through = nl ? static_cast<int>(static_cast<const uint8_t*>(nl) - src->data) + 1 : length;
    int keep = std::min(through, MAIL_LINE_SIZE - 1 - *n);
    memcpy(line + *n, src->data, static_cast<size_t>(keep));
    *n += keep;
    int take = drop ? through : keep;
    src->data += take;
    src->length -= take;
    // 1 only when the newline itself went into the line.
    return nl && take == through ? 1 : 0;
}

// Strips one LF, then one CR: "OK\r\n" and "OK\r" both give 2.
int mail_line_length(const char* line, int n) {
    if (n > 0 && line[n - 1] == '\n') --n;
    if (n > 0 && line[n - 1] == '\r') --n;
    return n;
}

// Always fills g_mail.line, line end kept and NUL added; the result leaves the line end out. -1
// only when no byte came; a line cut by the end of data or by MAIL_LINE_SIZE returns what was
// read, and a cut line's rest comes as the next line.
int mail_read_line(MailLink* link, int32_t* budget) {
    int n = 0;
    while (!mail_line_take(&link->pending, g_mail.line, &n, 0) && n < MAIL_LINE_SIZE - 1) {
        if (!read_more(link, budget)) {
            if (n == 0) return -1;
            break;  // the data ended within the line
        }
    }
    g_mail.line[n] = '\0';
    return mail_line_length(g_mail.line, n);
}

// A null command only reads (a greeting). With expect: 0 for a line starting with it, -2 for
// another line, -1 for none; without: conn_read_reply's result, which callers compare with SMTP
// codes such as 250. -3 when sending failed.
int mail_command(MailLink* link, const char* command, const char* expect) {
    if (command && !mail_send_raw(link, command, static_cast<int>(strlen(command)))) return -3;
    if (expect) {
        if (mail_read_line(link, nullptr) < 0) return -1;
        return strncmp(g_mail.line, expect, strlen(expect)) == 0 ? 0 : -2;
    }
    if (!link->conn) return -1;
    return conn_read_reply(link->conn, &link->pending, link->reply_ticks, link->tls);
}

namespace {

// Senders take turns on the shared SMTP link: until its holder quits.
void wait_for_link(const MailLink* link) {
    while (link->owner >= 0 && link->owner != task_self()) task_wait(0, 1);
}

// EHLO with dns_domain, or the device's address when it is empty or too
// long; the extra lines some servers send after the reply are dropped.
bool smtp_ehlo(MailLink* link) {
    const char* domain = text_or_empty(g_params.dns_domain);
    // A domain over 119 characters falls back to the device's address as well.
    if (!*domain || strlen(domain) > 119) domain = own_ipv4_text();
    if (command_line(link, nullptr, "EHLO %s", domain) != 250) return false;
    // What came with the reply and the extra lines within the quiet time are dropped, so they
    // cannot pass for the reply to the next command.
    link_drop_pending(link);
    BufDesc extra;
    while (mail_recv(link, &extra, EHLO_QUIET_TICKS)) buf_release(&extra);
    return true;
}

bool link_start_tls(MailLink* link, char* text) {
    link->tls = ssl_connect(TLS_KIND_STREAM, link->conn, link->server.name);
    if (!link->tls) return false;
    // The cipher and protocol names go to the status page's TLS rows.
    snprintf(text, MAIL_TLS_TEXT_SIZE, "%s %s", SSL_get_cipher_name(link->tls),
             SSL_get_version(link->tls));
    return true;
}

}  // namespace

// For the shared SMTP link, waits for it and takes it; reply_ticks gets its default only when
// zero. On any failure the connection is freed and owner is -1 again, so the link never stays held
// after a 0.
int mail_connect(MailLink* link, int port, int ehlo) {
    if (link == &g_mail.smtp) wait_for_link(link);
    link->owner = task_self();
    link_drop_pending(link);
    if (link->reply_ticks == 0)
        link->reply_ticks = link->is_smtp ? SMTP_REPLY_TICKS : POP3_REPLY_TICKS;
    Connection* c = conn_new();
    int family = link->server.is_ipv6 ? AF_INET6 : AF_INET;
    if (!c || !conn_socket(c, family, SOCK_STREAM, 0) || !conn_set_remote(c, &link->server, port) ||
        !conn_connect(c, MAIL_CONNECT_TICKS)) {
        conn_free(c);
        link->owner = -1;
        return 0;
    }
    link->conn = c;
    bool ok = true;
    if (link->is_smtp) {
        // STARTTLS only on the shared SMTP link and when nf_smtp_ssl is set.
        bool starttls = link == &g_mail.smtp && g_params.nf_smtp_ssl;
        // The greeting must be 220 before EHLO, which is sent only when ehlo is nonzero.
        ok = mail_command(link, nullptr, nullptr) == 220 && (!ehlo || smtp_ehlo(link));
        if (ok && starttls) {
            ok = mail_command(link, "STARTTLS\r\n", nullptr) == 220;
            // What the server sent in clear behind its answer could have been
            // put there by anyone on the way; it must not pass for an answer
            // inside the session.
            if (link->pending.length > 0)
                printf("send_mail: %d bytes sent in clear behind the STARTTLS answer dropped\n",
                       static_cast<int>(link->pending.length));
            link_drop_pending(link);
            // EHLO once more inside TLS, as the server's answers from before no longer count.
            ok = ok && link_start_tls(link, g_mail.smtp_tls) && (!ehlo || smtp_ehlo(link));
        }
    } else if (g_params.nf_pop3_secure == 2) {
        ok = link_start_tls(link, g_mail.pop3_tls);
    }
    if (!ok) link_close(link);
    return ok ? 1 : 0;
}

// POP3 waits for a "+OK" line, SMTP for a reply code; either result is ignored, and the link is
// closed and freed in both cases.
void mail_quit(MailLink* link) {
    if (link->conn) mail_command(link, "QUIT\r\n", link->is_smtp ? nullptr : "+OK");
    link_close(link);
}

// --- POP3 -------------------------------------------------------------------------------

int apop_digest(const char* greeting, const char* password, char* out) {
    // The stamp runs from the last '>' back to the nearest '<', brackets included; "+OK ready
    // <1.2@h>" gives 7 characters and is refused. On success out holds 32 lower-case hex digits,
    // CR LF and a NUL: 35 bytes.
    out[0] = '\0';
    const char* close = strrchr(greeting, '>');
    if (!close) return 0;
    const char* open = close;
    while (open > greeting && *open != '<') --open;
    if (*open != '<') return 0;
    size_t stamp = static_cast<size_t>(close - open) + 1;
    if (stamp <= 7) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, open, stamp) == 1 &&
              EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
              EVP_DigestFinal_ex(ctx, md, &md_len) == 1 && md_len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) return 0;
    // Each snprintf writes two digits and a NUL, which the next pair overwrites.
    for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
    memcpy(out + 32, "\r\n", 3);
    return 1;
}

// Skips the first four characters, then reads two numbers: "+OK 3 1200" gives 3 messages and 1200
// bytes.
int pop3_stat_parse(const char* line, int32_t* count, int32_t* size) {
    if (strnlen(line, 4) < 4) return 0;
    const char* p = line + 4;
    return read_number(&p, count) && read_number(&p, size) ? 1 : 0;
}

// Reads the whole answer up to its "." line even once taking stops, so the link stays in step;
// entries go into the ring at write, state 0.
int pop3_list_parse(MailSession* m, MailLink* link) {
    Pop3List* l = m->list;
    *l = Pop3List{};
    bool taking = true;
    for (;;) {
        int n = mail_read_line(link, nullptr);
        if (n < 0) return 0;
        if (n == 1 && m->line[0] == '.') break;
        if (!taking) continue;
        const char* p = m->line;
        int32_t number = 0, size = 0;
        // A line that is not two numbers, a size of 0 or a full ring ends
        // the list; the rest of the answer is still read.
        if (!read_number(&p, &number) || !read_number(&p, &size) || size == 0 ||
            l->count >= POP3_LIST_MAX) {
            taking = false;
            continue;
        }
        Pop3Entry& e = l->entries[l->write];
        e = Pop3Entry{number, size, 0};
        l->write = (l->write + 1) % POP3_LIST_MAX;
        ++l->count;
        // Sizes come from the server: their sum stops at the int range.
        l->total_size = size > INT32_MAX - l->total_size ? INT32_MAX : l->total_size + size;
    }
    // Cleaning: each listed message is deleted without fetching and counted as fetched; a failed
    // DELE stops it, and the list is emptied either way.
    if (m->clean_queue) {
        while (l->count > 0) {
            Pop3Entry e = l->entries[l->read];
            l->read = (l->read + 1) % POP3_LIST_MAX;
            --l->count;
            if (command_line(link, "+OK", "DELE %d", static_cast<int>(e.number)) != 0) {
                m->pop3_error = MAIL_ERR_DELE;
                break;
            }
            ++m->fetched;
        }
        *l = Pop3List{};
    }
    return 1;
}

namespace {

// The login by nf_pop3_secure; 1 when logged in.
bool pop3_login(MailSession* m, MailLink* link) {
    // APOP takes the greeting that pop3_session left in the session's line; the digest's CR LF is
    // cut as command_line adds its own.
    const char* user = text_or_empty(g_params.nf_pop3_user);
    const char* password = text_or_empty(g_params.nf_pop3_passwd);
    if (g_params.nf_pop3_secure == 1) {
        char digest[35];
        if (!apop_digest(m->line, password, digest)) {
            m->pop3_error = MAIL_ERR_APOP_DIGEST;
            return false;
        }
        digest[32] = '\0';
        if (command_line(link, "+OK", "APOP %s %s", user, digest) != 0) {
            m->pop3_error = MAIL_ERR_APOP_LOGIN;
            return false;
        }
        return true;
    }
    if (command_line(link, "+OK", "USER %s", user) != 0) {
        m->pop3_error = MAIL_ERR_USER;
        return false;
    }
    if (command_line(link, "+OK", "PASS %s", password) != 0) {
        m->pop3_error = MAIL_ERR_PASS;
        return false;
    }
    return true;
}

bool pop3_list(MailSession* m, MailLink* link) {
    if (mail_command(link, "LIST\r\n", "+OK") != 0 || !pop3_list_parse(m, link)) {
        m->pop3_error = MAIL_ERR_LIST;
        return false;
    }
    return true;
}

// Takes the listed messages oldest first; none more once a stop is under
// way (the stop would cut its job, and it would be fetched and answered as
// failed for nothing: it stays in the mailbox for the next poll).
void pop3_take_messages(MailSession* m, MailLink* link) {
    // e refers to its ring slot, which nothing writes during this loop.
    Pop3List* l = m->list;
    while (l->count > 0 && !m->restart && !shutdown_under_way()) {
        Pop3Entry& e = l->entries[l->read];
        l->read = (l->read + 1) % POP3_LIST_MAX;
        --l->count;
        bool ok = true;
        if (m->clean_queue) {
            ++m->fetched;
        } else {
            int r = pop3_retrieve(m, &e);
            if (r < 0) return;  // out of step: nothing more but QUIT
            ok = r == 1;
            if (ok) ++m->fetched;
        }
        // States 17 and 18, the set parameters and update commands, delete their message even when
        // processing failed; others only when fetched and nf_pop3_mdel is set.
        bool remove =
            m->clean_queue || e.state == 17 || e.state == 18 || (ok && g_params.nf_pop3_mdel);
        // A failed DELE ends taking, with its error recorded.
        if (remove && command_line(link, "+OK", "DELE %d", static_cast<int>(e.number)) != 0) {
            m->pop3_error = MAIL_ERR_DELE;
            return;
        }
    }
}

}  // namespace

namespace {

void pop3_session(MailSession* m);

}  // namespace

// Logs only when pop3_error changed, so an error repeated poll after poll is logged once.
void mail_session(MailSession* m) {
    const int32_t error = m->pop3_error;
    pop3_session(m);
    if (m->pop3_error != error)
        printf("EMail: POP3 session with %s: %s\n", log_text(g_params.nf_pop3_srv.name),
               mail_state_text(m->pop3_error, 1));
}

namespace {

void pop3_session(MailSession* m) {
    MailLink* link = &m->pop3;
    m->pop3_state = MAIL_INIT;
    // The setting is copied so the look-up works on the link's own record.
    host_address_copy(&link->server, &g_params.nf_pop3_srv);
    if (!host_address_resolve(&link->server)) {
        m->pop3_error = MAIL_ERR_DNS;
        return;
    }
    raise_state(&m->pop3_state, MAIL_DNS_DONE);
    if (!mail_connect(link, g_params.nf_pop3_port, 0)) {
        m->pop3_error = MAIL_ERR_CONNECT;
        return;
    }
    raise_state(&m->pop3_state, MAIL_CONNECTED);
    // A failed greeting quits without an error code; the greeting stays in g_mail.line for an APOP
    // login.
    if (mail_command(link, nullptr, "+OK") != 0) {
        mail_quit(link);
        return;
    }
    raise_state(&m->pop3_state, MAIL_CONTACTED);
    if (!pop3_login(m, link)) {
        mail_quit(link);
        return;
    }
    raise_state(&m->pop3_state, MAIL_LOGGED_IN);
    if (mail_command(link, "STAT\r\n", "+OK") != 0) {
        m->pop3_error = MAIL_ERR_STAT;
    } else if (!pop3_stat_parse(m->line, &m->stat_count, &m->stat_size)) {
        m->pop3_error = MAIL_ERR_SCAN_STAT;
    } else if (pop3_list(m, link)) {
        pop3_take_messages(m, link);
        raise_state(&m->pop3_state, MAIL_WORKING);
        // After cleaning, a second LIST deletes what the mailbox still lists, then cleaning ends.
        if (m->clean_queue) {
            pop3_list(m, link);
            m->clean_queue = 0;
        }
    }
    // QUIT after any outcome past the greeting, which closes the link.
    mail_quit(link);
}

}  // namespace

// Frees the list; mail_start makes a new one when it is gone.
void mail_session_end(MailSession* m) {
    delete m->list;
    m->list = nullptr;
    raise_state(&m->pop3_state, MAIL_CLOSED);
    raise_state(&m->smtp_state, MAIL_CLOSED);
}

// A poll setting of 0 or less counts as 1: with 5, next_poll is 300 seconds from now and the wait
// lasts 30000 ticks unless EV_POLL_NOW comes first.
void email_task(intptr_t, intptr_t) {
    task_wait(0, EMAIL_FIRST_POLL_TICKS);
    for (;;) {
        // No session once a stop is under way (a "Check mail now" that came
        // during the last one wakes the task at once): the stop would cut its
        // mails, and each would be fetched and answered as failed for nothing.
        if (shutdown_under_way()) task_exit();
        mail_session(&g_mail);
        // A restart ends the session and asks for stop 2; the task exits instead of polling again.
        if (g_mail.restart) {
            mail_session_end(&g_mail);
            request_shutdown(2);
            task_exit();
        }
        Tick poll = std::max<Tick>(g_params.nf_pop3_poll, 1);
        g_mail.next_poll = ticks_since_start() / TICKS_PER_SECOND + poll * 60;
        task_wait(EV_POLL_NOW, poll * 6000);
    }
}

// Does nothing when no "EMail" task runs.
void mail_poll_now() {
    int id = task_find("EMail");
    if (id >= 0) task_post(id, EV_POLL_NOW);
}

// The list is made once; -1 with MAIL_ERR_MEMORY when that fails, else task_create's result.
int mail_start() {
    if (!g_mail.list) g_mail.list = new (std::nothrow) Pop3List;
    if (!g_mail.list) {
        g_mail.pop3_error = MAIL_ERR_MEMORY;
        return -1;
    }
    return task_create(email_task, EMAIL_STACK, 0, 0, "EMail");
}

// --- SMTP -------------------------------------------------------------------------------

namespace {

// The host name of a server setting when it has one.
const char* host_name(const HostAddress& host) {
    return host.name && *host.name ? host.name : nullptr;
}

// AUTH LOGIN; any 334 reply is the prompt, whatever its text.  The
// mechanism goes out as servers list it: some take only the upper case.
bool smtp_auth_login(MailLink* link, const char* user, const char* password) {
    // User name, then password, each Base64-coded on a line of its own; the name must get 334, the
    // password 235.
    int code = mail_command(link, "AUTH LOGIN\r\n", nullptr);
    if (code != 334) {
        printf("send_mail: AUTH LOGIN answered %d\n", code);
        return false;
    }
    for (const char* secret : {user, password}) {
        size_t n = strlen(secret);
        size_t capacity = base64_size(n);
        char* coded = static_cast<char*>(malloc(capacity));
        if (!coded) return false;
        int len = base64_encode(secret, coded, static_cast<int>(capacity));
        // One line: the encoder's own line breaks go.
        MailText line;
        for (int i = 0; i < len; ++i)
            if (coded[i] != '\r' && coded[i] != '\n') mail_text_put(&line, coded + i, 1);
        mail_text_put(&line, "\r\n", 2);
        free(coded);
        code = line.failed ? -3 : mail_command(link, line.data, nullptr);
        mail_text_free(&line);
        if (code != (secret == user ? 334 : 235)) {
            printf("send_mail: the %s was answered %d\n", secret == user ? "user name" : "password",
                   code);
            return false;
        }
    }
    return true;
}

// Logs why a mail was not sent.
void smtp_refused(const MailSession* m, const char* step, int code) {
    printf("send_mail: %s answered %d: %s\n", step, code, mail_state_text(m->smtp_error, 1));
}

// MAIL FROM, RCPT TO and DATA; false with the error recorded.
bool smtp_envelope(MailSession* m, MailLink* link, const char* local, size_t local_len,
                   const char* domain, const char* recipient) {
    int code = command_line(link, nullptr, "MAIL FROM: <%.*s@%s>", static_cast<int>(local_len),
                            local, domain);
    if (code != 250) {
        m->smtp_error = MAIL_ERR_FROM;
        smtp_refused(m, "MAIL FROM", code);
        return false;
    }
    code = command_line(link, nullptr, "RCPT TO: <%s>", recipient);
    if (code != 250) {
        m->smtp_error = MAIL_ERR_RCPT;
        smtp_refused(m, "RCPT TO", code);
        return false;
    }
    code = mail_command(link, "DATA\r\n", nullptr);
    if (code != 354) {
        m->smtp_error = MAIL_ERR_DATA;
        smtp_refused(m, "DATA", code);
        return false;
    }
    return true;
}

}  // namespace

// subject is released on every path, body never; 1 only when the server took the message with 250.
int send_mail(MailSession* m, const char* recipient, BufDesc subject, BufDesc body,
              const char* attachment) {
    MailLink* link = &m->smtp;
    int result = 0;
    if (!recipient || !mail_address_valid(recipient, MAIL_TEXT_SIZE)) {
        m->smtp_error = MAIL_ERR_RCPT;
        buf_release(&subject);
        return 0;
    }
    // The SMTP server, else the POP3 server, each looked up once.  A look-up
    // may wait, so it goes into a record of this sender's own.
    const HostAddress* server = &g_params.nf_smtp_srv;
    HostAddress target;
    host_address_copy(&target, server);
    if (!host_address_resolve(&target)) {
        server = &g_params.nf_pop3_srv;
        host_address_copy(&target, server);
        if (!host_address_resolve(&target)) {
            // A look-up failure counts as an error only after 3000 ticks since start, a connect
            // failure only after 400; earlier ones leave smtp_error unchanged.
            if (ticks_since_start() > 3000) m->smtp_error = MAIL_ERR_DNS;
            buf_release(&subject);
            return 0;
        }
    }
    // The link's server address is its holder's until it quits.
    wait_for_link(link);
    host_address_copy(&link->server, &target);
    raise_state(&m->smtp_state, MAIL_DNS_DONE);
    if (!mail_connect(link, g_params.nf_smtp_port, 1)) {
        printf("send_mail: no SMTP session with %s port %d\n", log_text(server->name),
               static_cast<int>(g_params.nf_smtp_port));
        if (ticks_since_start() > 400) m->smtp_error = MAIL_ERR_CONNECT;
        buf_release(&subject);
        return 0;
    }
    raise_state(&m->smtp_state, MAIL_CONNECTED);
    const char* user =
        text_or_empty(g_params.nf_smtp_asp3 ? g_params.nf_pop3_user : g_params.nf_smtp_user);
    const char* password =
        text_or_empty(g_params.nf_smtp_asp3 ? g_params.nf_pop3_passwd : g_params.nf_smtp_pwd);
    // A refused login is recorded but sending goes on; a later refusal overwrites the error.
    // nf_smtp_asp3 takes the POP3 user and password.
    if (*user && *password && !smtp_auth_login(link, user, password)) m->smtp_error = MAIL_ERR_AUTH;

    // The sender: local part and domain from nf_smtp_sndr, else made up.
    const char* sender = text_or_empty(g_params.nf_smtp_sndr);
    const char* at = strchr(sender, '@');
    const char* local = sender;
    size_t local_len = at ? static_cast<size_t>(at - sender) : strlen(sender);
    // Without a sender the local part is the POP3 user, else sys_name; a sender without '@' is all
    // local part, and the domain then comes from a server name or the device's address.
    if (!*sender) {
        local = text_or_empty(g_params.nf_pop3_user);
        if (!*local) local = text_or_empty(g_params.sys_name);
        local_len = strlen(local);
    }
    const char* domain = at ? at + 1 : nullptr;
    if (!domain) domain = host_name(g_params.nf_smtp_srv);
    if (!domain) domain = host_name(g_params.nf_pop3_srv);
    if (!domain) domain = own_ipv4_text();

    MailText raw, data;
    if (smtp_envelope(m, link, local, local_len, domain, recipient)) {
        mail_build_message(&raw, recipient, local, local_len, domain,
                           reinterpret_cast<const char*>(subject.data),
                           static_cast<size_t>(std::max(subject.length, 0)),
                           reinterpret_cast<const char*>(body.data),
                           static_cast<size_t>(std::max(body.length, 0)), attachment);
        int code = 0;
        // Both the built text and its DATA form must be whole, or nothing is sent.
        if (raw.failed || !mail_data_encode(&data, raw.data, raw.length)) {
            m->smtp_error = MAIL_ERR_MEMORY;
        } else if (mail_send_raw(link, data.data, static_cast<int>(data.length)) &&
                   (code = mail_command(link, nullptr, nullptr)) == 250) {
            ++m->sent;
            raise_state(&m->smtp_state, MAIL_WORKING);
            result = 1;
        } else {
            m->smtp_error = MAIL_ERR_SEND;
        }
        // code stays 0 when no reply was read.
        if (!result) smtp_refused(m, "the message", code);
    }
    mail_text_free(&raw);
    mail_text_free(&data);
    // QUIT after success or failure frees the link for other senders.
    mail_quit(link);
    buf_release(&subject);
    return result;
}

// --- Status -----------------------------------------------------------------------------

const char* mail_state_text(int code, int) {
    // Codes 0 to 27 index the table; any other gives the unknown text. The second argument is not
    // used.
    constexpr int count = static_cast<int>(sizeof k_code_texts / sizeof k_code_texts[0]);
    return ui_text(code >= 0 && code < count ? k_code_texts[code] : TXT_UNKNOWN, UI_UTF8, 0);
}

// Type 1 gives an empty text, type 2 an HTML table, any other plain text; the result is the length
// written.
int mail_status_block(char* buf, size_t size, int type) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (type == 1) return 0;
    HtmlOut out;
    out_init(&out, buf, size);
    // Seconds left to the next poll, never below 0.
    int64_t next = std::max<int64_t>(g_mail.next_poll - ticks_since_start() / TICKS_PER_SECOND, 0);
    const MailSession& m = g_mail;
    if (type == 2) {
        auto row = [&out](UiText label, const char* value) {
            out_printf(&out, "<TR><TD>%s<TD>%s</TR>\n", ui_text(label, UI_UTF8, 0), value);
        };
        auto number = [&out](UiText label, int value) {
            out_printf(&out, "<TR><TD>%s<TD>%d</TR>\n", ui_text(label, UI_UTF8, 0), value);
        };
        out_puts(&out, "<BR>\n<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
        static const int WIDTHS[] = {160, 0};
        out_width_row(&out, WIDTHS);
        if (g_params.nf_pop3) {
            row(TXT_POP3_STATUS, mail_state_text(m.pop3_state, 0));
            number(TXT_MAILS_FETCHED, m.fetched);
            row(TXT_LAST_POP3_ERROR, mail_state_text(m.pop3_error, 0));
            if (m.pop3_tls[0]) row(TXT_POP3_SSL_TLS_INFORMATION, m.pop3_tls);
            out_printf(&out, "<TR><TD>%s<TD>%d (%s)</TR>\n",
                       ui_text(TXT_NEXT_CHECK_FOR_MAILS_IN, UI_UTF8, 0), static_cast<int>(next),
                       ui_text(TXT_SECONDS, UI_UTF8, 0));
            out_puts(&out, "<TR><TD><TD></TR>\n");
        } else {
            row(TXT_POP3_STATUS, ui_text(TXT_NOT_ACTIVE_LOWER, UI_UTF8, 0));
        }
        row(TXT_SMTP_STATUS, mail_state_text(m.smtp_state, 0));
        number(TXT_MAILS_SENT, m.sent);
        row(TXT_LAST_SMTP_ERROR, mail_state_text(m.smtp_error, 0));
        if (m.smtp_tls[0]) row(TXT_SMTP_SSL_TLS_INFORMATION, m.smtp_tls);
        out_puts(&out, "</tbody></TABLE>\n<HR>");
        return static_cast<int>(out.len);
    }
    out_puts(&out, "Mail\n");
    if (g_params.nf_pop3) {
        // Each %*c pads one space to the given width: "MAIL state" (10) plus 15 and "Emails
        // popped" (13) plus 12 both put the colon 25 columns in.
        out_printf(&out, "  MAIL state%*c:%*c%s\n", 15, ' ', 5, ' ',
                   mail_state_text(m.pop3_state, 1));
        out_printf(&out, "  Emails popped%*c:%*c%d\n", 12, ' ', 5, ' ', m.fetched);
        out_printf(&out, "  MAIL last error%*c:%*c%s\n", 10, ' ', 5, ' ',
                   mail_state_text(m.pop3_error, 1));
        out_printf(&out, "  Next pop in%*c:%*c%d second(s)\n\n", 14, ' ', 5, ' ',
                   static_cast<int>(next));
        // In the plain text the SMTP lines show only when POP3 is active; the HTML table always
        // shows them.
        out_printf(&out, "  SMTP state%*c:%*c%s\n", 15, ' ', 5, ' ',
                   mail_state_text(m.smtp_state, 1));
        out_printf(&out, "  Replies sent%*c:%*c%d\n", 13, ' ', 5, ' ', m.sent);
        out_printf(&out, "  SMTP last error%*c:%*c%s\n", 10, ' ', 5, ' ',
                   mail_state_text(m.smtp_error, 1));
    } else {
        out_puts(&out, "  not active\n");
    }
    out_puts(&out, "\n");
    return static_cast<int>(out.len);
}
