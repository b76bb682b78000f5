// The mail transport: the device's POP3 client (task "EMail", which polls one
// mailbox and hands each message on) and its one SMTP sender, send_mail, for
// status, alert, accounting and reply mails.  Both speak plain TCP or TLS and
// keep their states, last errors and counters in the one mail record g_mail,
// which the "Mail" status block shows.
//
// Task only: mail_connect, mail_command, mail_send_raw, mail_recv,
// mail_read_line, mail_quit, pop3_list_parse, mail_session, email_task and
// send_mail (they wait on the network).  Anywhere (they never wait):
// mail_start, apop_digest, mail_state_text,
// mail_status_block, mail_session_end, mail_address_valid, the line split
// and the message builder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/host_address.h"
#include "core/timer.h"
#include "services/mail/mime.h"

struct Connection;
struct ssl_st;

// One server connection.  pending holds bytes received and not yet read as
// a reply or a line; they belong to the next read.
struct MailLink {
    Connection* conn = nullptr;  // none while closed
    uint8_t is_smtp = 0;
    ssl_st* tls = nullptr;  // none while plain
    HostAddress server{};
    int32_t owner = -1;    // the task that holds the link open
    Tick reply_ticks = 0;  // how long a reply may take
    BufDesc pending{};
};

// Mail states and last errors, shown as UI texts by mail_state_text.
enum MailCode : int32_t {
    MAIL_OK = 0,
    MAIL_INIT = 1,
    MAIL_DNS_DONE = 2,
    MAIL_CONNECTED = 3,
    MAIL_CONTACTED = 4,
    MAIL_LOGGED_IN = 5,
    MAIL_WORKING = 6,
    MAIL_CLOSED = 7,
    MAIL_ERR_APOP_LOGIN = 8,
    MAIL_ERR_APOP_DIGEST = 9,
    MAIL_ERR_CONNECT = 10,
    MAIL_ERR_DATA = 11,
    MAIL_ERR_DELE = 12,
    MAIL_ERR_DNS = 13,
    MAIL_ERR_LIST = 14,
    MAIL_ERR_LOGIN = 15,
    MAIL_ERR_MEMORY = 16,
    MAIL_ERR_FROM = 17,
    MAIL_ERR_AUTH = 18,
    MAIL_ERR_POP = 19,
    MAIL_ERR_PASS = 20,
    MAIL_ERR_RCPT = 21,
    MAIL_ERR_RETR = 22,
    MAIL_ERR_SCAN = 23,
    MAIL_ERR_SEND = 24,
    MAIL_ERR_STAT = 25,
    MAIL_ERR_SCAN_STAT = 26,
    MAIL_ERR_USER = 27,
};

// One message of the LIST answer; state is the message's own (its command
// code once it was processed).
struct Pop3Entry {
    int32_t number = 0;
    int32_t size = 0;
    int32_t state = 0;
};
constexpr int POP3_LIST_MAX = 64;
// The LIST ring: the first 64 messages of the mailbox, oldest first.
struct Pop3List {
    Pop3Entry entries[POP3_LIST_MAX];
    int32_t read = 0;
    int32_t write = 0;
    int32_t total_size = 0;
    int32_t count = 0;
};

constexpr int MAIL_LINE_SIZE = 256;  // a line of at most 255 bytes with its CR LF, and a NUL
constexpr int MAIL_TEXT_SIZE = 128;
constexpr int MAIL_TLS_TEXT_SIZE = 128;

// The one mail record; it starts with both links closed, states 1, errors
// and counters 0.
struct MailSession {
    MailLink pop3;
    MailLink smtp{nullptr, 1};
    char line[MAIL_LINE_SIZE] = {};  // the last line read by mail_read_line
    int32_t stat_count = 0;          // from STAT
    int32_t stat_size = 0;
    Pop3List* list = nullptr;  // allocated by mail_start
    int32_t writer = -1;       // the firmware writer handle of a mail command
    int32_t pop3_state = MAIL_INIT;
    int32_t smtp_state = MAIL_INIT;
    int32_t pop3_error = MAIL_OK;
    int32_t smtp_error = MAIL_OK;
    int32_t fetched = 0;                     // messages processed, or skipped by the clean command
    int32_t sent = 0;                        // mails delivered
    int64_t next_poll = 0;                   // seconds since start
    uint8_t clean_queue = 0;                 // the next session deletes every message
    uint8_t restart = 0;                     // a mail command asked for a restart
    char pop3_tls[MAIL_TLS_TEXT_SIZE] = {};  // "cipher version", empty while plain
    char smtp_tls[MAIL_TLS_TEXT_SIZE] = {};
    // The message being processed (filled by the mail command processing).
    char date[MAIL_TEXT_SIZE] = {};
    char from[MAIL_TEXT_SIZE] = {};
    char subject[MAIL_TEXT_SIZE] = {};
    char attachment[MAIL_TEXT_SIZE] = {};
    uint8_t automatic = 0;          // Auto-Submitted says the mail was sent by a program
    PrintJob* job = nullptr;        // the job of a print command
    Connection* channel = nullptr;  // the stream channel of a stream command
    MimeStack mime;
    MailBase64 base64;
    MailFilter filter;
};
extern MailSession g_mail;

// --- Anywhere -------------------------------------------------------------------------
// The network start, when nf_pop3 is on, nf_pop3_srv is set and
// access_control is off: the LIST ring and task "EMail"; the task id or -1.
int mail_start();
// Asks task "EMail" to poll the mail box now (nothing when it does not run).
void mail_poll_now();
// The APOP digest for a greeting: 32 lower-case hex digits and CR LF into
// out (35 bytes with the NUL); 0 when the greeting holds no timestamp "<...>"
// longer than 7 characters.
int apop_digest(const char* greeting, const char* password, char* out);
// The message count and total size of a STAT answer "+OK <count> <size>";
// 0 when they are not two numbers within INT_MAX.
int pop3_stat_parse(const char* line, int32_t* count, int32_t* size);
// mode 0 for HTML, 1 for plain text.
const char* mail_state_text(int code, int mode);
// The "Mail" status block: type 2 HTML, 1 nothing, else plain text.
int mail_status_block(char* buf, size_t size, int type);
// Frees the LIST ring; both states become at least 7.
void mail_session_end(MailSession* m);
void host_address_copy(HostAddress* destination, const HostAddress* source);
// 1 when text is a plain mail address that fits a field of size bytes
// whole: printable ASCII without blanks, "<" or ">", with an "@".
int mail_address_valid(const char* text, size_t size);
// A name as an address's local part into out (cut to fit): every character
// that may not stand there unquoted (a blank, "@", a control character)
// becomes "_", so the name can neither end a command line early nor change
// the address.
void mail_local_part(char* out, size_t size, const char* name);

// Moves the bytes of src through its first LF to line + *n, as many as fit
// below MAIL_LINE_SIZE - 1 (*n grows by them); the rest of a longer line is
// dropped with drop set, else it stays in src.  1 when the LF was reached,
// 0 when src holds no more of the line or the line is full.
int mail_line_take(BufDesc* src, char* line, int* n, int drop);
// The length of a line of n bytes without its LF or CR LF.
int mail_line_length(const char* line, int n);

// A growing text for a message; failed once memory ran out.
struct MailText {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    int failed = 0;
};
void mail_text_free(MailText* t);
void mail_text_put(MailText* t, const char* text, size_t length);
void mail_text_puts(MailText* t, const char* text);
void mail_text_printf(MailText* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends text for a header line or a command: control characters become
// blanks, so that no peer text adds a line.
void mail_text_put_field(MailText* t, const char* text, size_t length);
// The DATA bytes of a message: every line ends in CR LF, a line that begins
// with "." gets a second one, and ".\r\n" ends it.  1, or 0 without memory.
int mail_data_encode(MailText* out, const char* message, size_t length);
// The message of send_mail before encoding: headers, body or attachment,
// signature.  The sender is local@domain.
void mail_build_message(MailText* out, const char* recipient, const char* local, size_t local_len,
                        const char* domain, const char* subject, size_t subject_len,
                        const char* body, size_t body_len, const char* attachment);

// --- Task only ------------------------------------------------------------------------
// Connects the link to its server (SMTP: greeting, EHLO with ehlo set,
// STARTTLS with nf_smtp_ssl; POP3: TLS at once with nf_pop3_secure 2).
// 1 connected, 0 failed (the connection is gone).
int mail_connect(MailLink* link, int port, int ehlo);
// Sends command (none: only reads).  With expect (POP3): 0 when the status
// line begins with it, -2 when not, -1 when none came.  Without (SMTP): the
// reply code, -1 when none came.  -3 when the command could not be sent.
int mail_command(MailLink* link, const char* command, const char* expect);
int mail_send_raw(MailLink* link, const void* bytes, int length);
// One chunk into a new heap buffer (TLS aware); 1 when one arrived.
int mail_recv(MailLink* link, BufDesc* out, Tick timeout);
// The link's pending data when there is any (the link keeps none), else the
// next chunk received with the link's reply time-out; 0 when none came.
int mail_next_chunk(MailLink* link, BufDesc* out);
// One line into g_mail.line: at most 255 bytes with its line end (the rest
// of a longer line stays for the next call).  Its length without CR LF, -1
// when the data ended.  With a budget, every received chunk's length is
// taken from it and no read is made once it is used up.
int mail_read_line(MailLink* link, int32_t* budget);
void mail_quit(MailLink* link);
// Reads the LIST answer through its "." line: the first 64 entries into the
// ring.  With the clean flag set, each listed message is then deleted.  1
// when the answer was read to its end.
int pop3_list_parse(MailSession* m, MailLink* link);
// One POP3 session (one poll).
void mail_session(MailSession* m);
// Task "EMail".
void email_task(intptr_t arg1, intptr_t arg2);
// Sends one mail; 1 delivered, 0 failed (m->smtp_error says why).  The
// subject is released in every case; the body stays the caller's.
int send_mail(MailSession* m, const char* recipient, BufDesc subject, BufDesc body,
              const char* attachment);
