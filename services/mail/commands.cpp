// Mail commands and mail printing.
#include "services/mail/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/firmware_image.h"
#include "core/html_text.h"
#include "core/param_file.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "services/ftp.h"
#include "services/job_history.h"
#include "services/job_table.h"
#include "services/lpd.h"
#include "services/mail/mail.h"
#include "services/mail/mime.h"
#include "services/printer_counters.h"
#include "services/status_blocks.h"

namespace {

// Subject keyword values.
enum Keyword {
    KW_CMD = 0,
    KW_RE = 1,
    KW_ACK = 2,
    KW_GET = 3,
    KW_SET = 4,
    KW_PRINT = 5,
    KW_PRINTA = 6,
    KW_STATUSPAGE = 7,
    KW_SERVICEPAGE = 8,
    KW_ATTACHMENT = 9,
    KW_PARAMETERS = 10,
    KW_HIDDEN = 11,
    KW_MAILQUEUE = 12,
    KW_CLEAN = 13,
    KW_JOBHISTORY = 14,
    KW_PAGECOUNTER = 15,
    // Printer keywords lp1 to lp4 take 16 to 19 and lp5 takes 20. The parse turns each into a
    // printer index by subtracting KW_LP1, so "lp3" gives 2 and "lp5" gives 4.
    KW_LP1 = 16,
    KW_LP5 = 20,
    KW_UPDATE = 21,
    KW_PS = 22,
    KW_NO_KEYWORD = 23,
    KW_OSVA = 24,
    KW_STREAM = 25,
    KW_STREAMA = 26,
};

// In the order they are searched.
const MailKeyword KEYWORDS[] = {
    {"cmd:", KW_CMD},
    {"re:", KW_RE},
    {"ack", KW_ACK},
    {"get", KW_GET},
    {"set", KW_SET},
    {"print", KW_PRINT},
    {"printa", KW_PRINTA},
    {"statuspage", KW_STATUSPAGE},
    {"servicepage", KW_SERVICEPAGE},
    {"attachment", KW_ATTACHMENT},
    {"parameters", KW_PARAMETERS},
    {"hidden", KW_HIDDEN},
    {"clean", KW_CLEAN},
    {"mailqueue", KW_MAILQUEUE},
    {"pagecounter", KW_PAGECOUNTER},
    {"jobhistory", KW_JOBHISTORY},
    {"lp1", KW_LP1},
    {"lp2", KW_LP1 + 1},
    {"lp3", KW_LP1 + 2},
    {"lp4", KW_LP1 + 3},
    {"lp5", KW_LP5},
    {"ps", KW_PS},
    {"update", KW_UPDATE},
    {"osva", KW_OSVA},
    {"stream", KW_STREAM},
    {"streama", KW_STREAMA},
};

// The ticks that stream_sink lets each chunk's write to the stream channel wait.
constexpr Tick STREAM_WRITE_TICKS = 6000;
constexpr int STREAM_CHANNEL = 140;

}  // namespace

// --- Subject ----------------------------------------------------------------------------------

int mail_keyword(const char** cursor, const char* end) {
    // Moves *cursor past the word it reads, even when that word is too long or unknown, so
    // repeated calls walk the subject word by word. At the end of the subject the cursor stays at
    // end, and every later call returns KW_NO_KEYWORD.
    const char* p = *cursor;
    while (p < end && mail_word_end(*p)) ++p;
    if (p >= end) {
        *cursor = p;
        return KW_NO_KEYWORD;
    }
    // The word, cut at the end of the subject.
    const char* w = p;
    while (p < end && !mail_word_end(*p)) ++p;
    char word[32];
    size_t n = static_cast<size_t>(p - w);
    *cursor = p;
    // A word of 32 or more characters is answered as no keyword. The cursor has already passed it,
    // so the word is skipped whole rather than matched in part.
    if (n >= sizeof word) return KW_NO_KEYWORD;
    memcpy(word, w, n);
    word[n] = '\0';
    return mail_keyword_find(KEYWORDS, std::size(KEYWORDS), word, KW_NO_KEYWORD);
}

// Reads the subject's keywords in order. "cmd:" must come first ("re:" marks a reply), then a
// command word and its object; "ack" and "lpN" may stand anywhere. Example: "cmd: lp2 get
// statuspage ack" sets printer 1, moves START to GET, takes statuspage as MAIL_CMD_STATUSPAGE and
// moves to FINAL, then sets ack. It returns that code when the end of the subject brings
// KW_NO_KEYWORD.
int mail_command_parse(MailMessage* message, const char* subject, int length) {
    const char* p = subject;
    // A negative length reads as an empty subject, which gives KW_NO_KEYWORD and so MAIL_CMD_NONE.
    const char* end = subject + std::max(length, 0);
    int first = mail_keyword(&p, end);
    if (first == KW_RE) return MAIL_CMD_REPLY;
    if (first != KW_CMD) return MAIL_CMD_NONE;
    // A command with a control character (a NUL is read as one) is not
    // understood, rather than taken in part: the sender gets the help text.
    for (const char* q = p; q < end; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return MAIL_CMD_NONE;
    }
    // Every state answers the end of the subject (KW_NO_KEYWORD), so the loop ends.
    enum { START, GET, SET, PRINT, CLEAN, UPDATE, OSVA, FINAL } state = START;
    int code = MAIL_CMD_NONE;
    for (;;) {
        int w = mail_keyword(&p, end);
        // "ack" and the printer keywords are taken in every state, before, between or after the
        // command words, and leave the state as it is. A later printer keyword replaces an earlier
        // one.
        if (w == KW_ACK) {
            message->ack = 1;
            continue;
        }
        if (w >= KW_LP1 && w <= KW_LP5) {
            message->printer = w - KW_LP1;
            continue;
        }
        // A second "cmd:" anywhere makes the whole subject no command.
        if (w == KW_CMD) return MAIL_CMD_NONE;
        switch (state) {
            case FINAL:
                // Comment words may follow the command.
                return code;
            case START:
                switch (w) {
                    case KW_GET:
                        state = GET;
                        break;
                    case KW_SET:
                        state = SET;
                        break;
                    case KW_PRINT:
                        state = PRINT;
                        break;
                    case KW_PRINTA:
                        // "printa" is a complete command on its own, the same as "print
                        // attachment".
                        code = MAIL_CMD_PRINT_ATTACHMENT, state = FINAL;
                        break;
                    case KW_CLEAN:
                        state = CLEAN;
                        break;
                    case KW_UPDATE:
                        state = UPDATE;
                        break;
                    case KW_OSVA:
                        state = OSVA;
                        break;
                    default:
                        return MAIL_CMD_NONE;
                }
                break;
            case GET:
                switch (w) {
                    case KW_STATUSPAGE:
                        code = MAIL_CMD_STATUSPAGE;
                        break;
                    case KW_SERVICEPAGE:
                        code = MAIL_CMD_SERVICEPAGE;
                        break;
                    case KW_PARAMETERS:
                        code = MAIL_CMD_PARAMETERS;
                        break;
                    case KW_HIDDEN:
                        code = MAIL_CMD_HIDDEN;
                        break;
                    case KW_JOBHISTORY:
                        code = MAIL_CMD_JOBHISTORY;
                        break;
                    case KW_PAGECOUNTER:
                        code = MAIL_CMD_PAGECOUNTER;
                        break;
                    default:
                        return MAIL_CMD_NONE;
                }
                state = FINAL;
                break;
            case SET:
                if (w != KW_PARAMETERS) return MAIL_CMD_NONE;
                code = MAIL_CMD_SET_PARAMETERS, state = FINAL;
                break;
            case CLEAN:
                if (w != KW_MAILQUEUE) return MAIL_CMD_NONE;
                code = MAIL_CMD_CLEAN, state = FINAL;
                break;
            case UPDATE:
                if (w != KW_PS) return MAIL_CMD_NONE;
                code = MAIL_CMD_UPDATE, state = FINAL;
                break;
            case OSVA:
                if (w == KW_STREAM)
                    code = MAIL_CMD_STREAM;
                else if (w == KW_STREAMA)
                    code = MAIL_CMD_STREAM_ATTACHMENT;
                else
                    return MAIL_CMD_NONE;
                state = FINAL;
                break;
            case PRINT:
                // "print" alone or before a word that is no keyword prints
                // the text; "print attachment" the attachment.
                if (w == KW_ATTACHMENT) {
                    code = MAIL_CMD_PRINT_ATTACHMENT, state = FINAL;
                    break;
                }
                // Example: "cmd: print" and "cmd: print my letter" both give MAIL_CMD_PRINT, since
                // the end of the subject or a word that is no keyword follows. "cmd: print
                // statuspage" gives MAIL_CMD_NONE, because a known keyword other than attachment
                // follows.
                return w == KW_NO_KEYWORD ? MAIL_CMD_PRINT : MAIL_CMD_NONE;
        }
    }
}

namespace {

// The commands that need the device password.  Those that take a part of
// the body (settings, firmware) look for it in that part; the others run
// only once the first text part has shown it.
struct PasswordCommand {
    uint8_t command;
    bool takes_part;
};
// takes_part true means the password is looked for in the part that carries the payload, so the
// command is not held back. False means mail_process_message defers the command until the password
// check has taken place.
constexpr PasswordCommand PASSWORD_COMMANDS[] = {
    {MAIL_CMD_SET_PARAMETERS, true}, {MAIL_CMD_UPDATE, true}, {MAIL_CMD_PARAMETERS, false},
    {MAIL_CMD_HIDDEN, false},        {MAIL_CMD_CLEAN, false},
};

// A linear search of the table; nullptr for any command that needs no password.
const PasswordCommand* password_command(int command) {
    for (const PasswordCommand& row : PASSWORD_COMMANDS)
        if (row.command == command) return &row;
    return nullptr;
}

}  // namespace

// 1 for the five codes in PASSWORD_COMMANDS and 0 for every other code.
int mail_command_needs_password(int command) {
    return password_command(command) ? 1 : 0;
}

// --- Jobs -------------------------------------------------------------------------------------

void mail_job_init(PrintJob* job, int lp) {
    // job_init runs on the dummy record as well. Only a real record gets the e-mail kind and the
    // banner setting of printer lp.
    job_init(job, lp);
    if (job == &g_job_dummy) return;
    job->kind = JOB_KIND_EMAIL;
    job->banner = g_params.lp[lp].banner;
}

// The user is cut to fit job->user and the host to fit job->host, each keeping one byte for the
// terminator. Example: for "Name <u@h>", "Name " is gathered as the user and then cleared by "<".
// Then "u" goes to the user, "@" switches to the host, "h" goes to the host and ">" stops. A
// second "@" is kept as part of the host.
void mail_job_set_names(PrintJob* job, const MailSession* session) {
    // "user@host"; a "<" starts the user name again, a ">" ends the text.
    char user[sizeof job->user] = {};
    char host[sizeof job->host] = {};
    size_t nu = 0, nh = 0;
    bool in_host = false;
    for (const char* p = session->from; *p && *p != '>'; ++p) {
        if (*p == '<') {
            nu = nh = 0;
            in_host = false;
        } else if (*p == '@' && !in_host) {
            in_host = true;
        } else if (in_host) {
            if (nh + 1 < sizeof host) host[nh++] = *p;
        } else if (nu + 1 < sizeof user) {
            user[nu++] = *p;
        }
    }
    user[nu] = host[nh] = '\0';
    job_set_user(job, user);
    job_set_host(job, host);
    // The subject becomes the job name as it is.
    job_set_name(job, session->subject);
}

// --- Replies ----------------------------------------------------------------------------------

int mail_reply(MailSession* session, BufDesc body, const char* attachment) {
    // An automatic mail and a sender that is no valid address both return 1 with nothing sent, so
    // the caller does not count the missing reply as a failure.
    if (session->automatic) {
        printf("EMail: no reply to the automatic mail from %s\n", log_text(session->from));
        return 1;
    }
    if (!mail_address_valid(session->from, sizeof session->from)) {
        printf("EMail: no reply: the sender \"%s\" is no address\n", log_text(session->from));
        return 1;
    }
    BufDesc subject;
    int n = static_cast<int>(strlen(session->subject));
    // Room for "Re: " (4 characters) plus the terminator. A 10-character subject needs 15 bytes,
    // and snprintf returns 14 as the length.
    if (!buf_alloc(&subject, n + 5)) return 0;
    subject.length = snprintf(reinterpret_cast<char*>(subject.data), static_cast<size_t>(n + 5),
                              "Re: %s", session->subject);
    // Returns send_mail's result; the function also returns 0 when the subject buffer could not be
    // had.
    int sent = send_mail(session, session->from, subject, body, attachment);
    if (!sent) printf("EMail: the reply to %s was not sent\n", log_text(session->from));
    return sent;
}

namespace {

// A descriptor over the caller's text, with no copy made. data points into text and capacity
// equals length.
BufDesc text_view(const char* text, int length) {
    BufDesc d;
    d.data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    d.length = length;
    d.capacity = length;
    return d;
}

int reply_text(MailSession* session, const char* text, int length,
               const char* attachment = nullptr) {
    return mail_reply(session, text_view(text, length), attachment);
}

// For the status providers, which stop one byte short of a full buffer.
int provider_length(int n, size_t size) {
    // Turns a provider's return into the length actually in the buffer. A negative value becomes
    // 0, and a value at or beyond size becomes size - 1: a return of 150 for a 100-byte buffer
    // gives 99.
    return std::clamp(n, 0, static_cast<int>(size) - 1);
}

int status_page_text(char* buffer, size_t size) {
    // The status text goes right after the header, into what is left of the buffer. The two
    // clamped lengths add up to the whole text.
    int n = provider_length(page_header(buffer, size, PAGE_LANG_TEXT, 0, 1), size);
    return n +
           provider_length(page_status(buffer + n, size - static_cast<size_t>(n), PAGE_LANG_TEXT),
                           size - static_cast<size_t>(n));
}

int service_page_text(char* buffer, size_t size) {
    int n = 0;
    // Asks for blocks 0 to 18 in turn, each appended after the one before. The loop stops early
    // once only the terminator's byte is left, and each length is clamped to the room it was
    // given, so n stays below size.
    for (int block = 0; block <= 18 && static_cast<size_t>(n) + 1 < size; ++block)
        n += provider_length(page_select(buffer + n, size - static_cast<size_t>(n), block),
                             size - static_cast<size_t>(n));
    return n;
}

// The reply of a command that answers with a page or a list; 1 when sent.
int answer_command(MailMessage* message) {
    MailSession* s = message->session;
    // The reply body is allocated on the heap; the function returns 0 (not sent) when that
    // allocation fails.
    std::unique_ptr<char[]> body(new (std::nothrow) char[MAIL_REPLY_SIZE]);
    if (!body) return 0;
    body[0] = '\0';
    int n = 0;
    char attachment[MAIL_TEXT_SIZE + 64];
    const char* name = nullptr;
    switch (message->command) {
        case MAIL_CMD_STATUSPAGE:
            n = status_page_text(body.get(), MAIL_REPLY_SIZE);
            break;
        case MAIL_CMD_SERVICEPAGE:
            n = service_page_text(body.get(), MAIL_REPLY_SIZE);
            break;
        case MAIL_CMD_HIDDEN:
        case MAIL_CMD_PARAMETERS: {
            int list = message->command == MAIL_CMD_HIDDEN ? 1 : 0;
            n = param_format(body.get(), MAIL_REPLY_SIZE, list);
            // param_format's return is taken as the length the whole list needs. When that fills
            // the default buffer, the list is formatted again into n + 1 bytes. std::min keeps n
            // within that buffer in case the second pass reports more.
            if (n >= MAIL_REPLY_SIZE) {
                // A long list gets a buffer of its own length: never cut.
                body.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
                if (!body) return 0;
                n = std::min(n, param_format(body.get(), static_cast<size_t>(n) + 1, list));
            }
            break;
        }
        case MAIL_CMD_JOBHISTORY: {
            int last_id = 0;
            n = provider_length(job_history_page(body.get(), MAIL_REPLY_SIZE, 0, &last_id, -1),
                                MAIL_REPLY_SIZE);
            // The attachment name carries the product's default name and the last job id that the
            // history page reported. This is the only command that sends an attachment.
            snprintf(attachment, sizeof attachment, "jobhistory_%s_lastId_%d.txt",
                     g_product.default_name, last_id);
            name = attachment;
            break;
        }
        case MAIL_CMD_PAGECOUNTER:
            n = mail_pagecounter_text(body.get(), MAIL_REPLY_SIZE,
                                      g_job_lp_ops->port_of(message->printer));
            break;
        default:
            return 0;
    }
    // Returns mail_reply's result. A negative provider length sends an empty body.
    return reply_text(s, body.get(), std::max(n, 0), name);
}

bool size_exceeded(const MailMessage* message) {
    // nf_pop3_limit counts KiB, and 0 means no limit. With 200, a message larger than 204800 bytes
    // is too large.
    int64_t limit = static_cast<int64_t>(g_params.nf_pop3_limit) * 1024;
    return limit > 0 && message->size > limit;
}

// Channel 140 of printer port 0 and its connection; none when the port
// offers no such channel.
Connection* stream_channel_open(int* handle) {
    // Only printer port 0 is used. A missing top, the null port or a port whose is_osva is false
    // each give nullptr, with *handle left at -1.
    PeripheralIO* top = g_port_top[0];
    *handle = -1;
    if (!top || port_is_null(top) || !top->is_osva()) return nullptr;
    *handle = top->open(PORT_MODE_WRITE, STREAM_CHANNEL);
    if (*handle < 0) return nullptr;
    Connection* c = top->channel_node(*handle);
    // A handle that has no connection node is closed again, so a failure never leaves the channel
    // open.
    if (!c) {
        top->close(*handle);
        *handle = -1;
    }
    return c;
}

// The one stream channel handle of this file, set by stream_channel_open and used by stream_sink;
// -1 while none is open. Because there is a single handle, only one stream can be open at a time.
int g_stream_handle = -1;

// Closes the handle and forgets it. A second call does nothing, since the handle is then -1.
void stream_channel_close() {
    PeripheralIO* top = g_port_top[0];
    if (top && g_stream_handle >= 0) top->close(g_stream_handle);
    g_stream_handle = -1;
}

}  // namespace

// Returns 1 when the message needs no part of its body (it is done, refused or failed). Returns 0
// when mail_process_message should go on to the parts, which is the case for printing, streaming,
// settings and firmware update.
int mail_execute_command(MailMessage* message) {
    MailSession* s = message->session;
    switch (message->command) {
        case MAIL_CMD_PRINT:
        case MAIL_CMD_PRINT_ATTACHMENT: {
            // An oversized message is not printed. ack is forced on so that pop3_retrieve sends
            // the size reply.
            if (size_exceeded(message)) {
                message->ack = 1;  // for the size reply
                return 1;
            }
            PrintJob* job = job_take();
            mail_job_init(job, message->printer);
            // g_job_dummy stands for "no free job record". A real record that cannot start is
            // discarded and released so it is not held, and the message is flagged with an error.
            if (job == &g_job_dummy || !job_start(job, 0)) {
                printf("EMail: lp%d is busy or has no free job record: message %d stays\n",
                       message->printer + 1, message->number);
                message->error = 1;
                if (job != &g_job_dummy) {
                    job_discard(job);
                    job_release(job);
                }
                return 1;
            }
            // The session holds the job until finish_outputs ends it. The job's names come from
            // the sender and the subject.
            s->job = job;
            mail_job_set_names(job, s);
            return 0;
        }
        case MAIL_CMD_STREAM:
        case MAIL_CMD_STREAM_ATTACHMENT:
            if (size_exceeded(message)) {
                message->ack = 1;
                return 1;
            }
            s->channel = stream_channel_open(&g_stream_handle);
            if (!s->channel) {
                printf("EMail: printer port 1 has no stream channel\n");
                message->error = 1;
                return 1;
            }
            return 0;
        case MAIL_CMD_SET_PARAMETERS:
            return 0;
        case MAIL_CMD_UPDATE:
            // ack is set so that pop3_retrieve still replies with the no-file result when no
            // firmware part turns up. A firmware part replies through mail_update_result, which
            // clears ack.
            message->ack = 1;
            return 0;
        case MAIL_CMD_REPLY:
            // A reply mail gets neither processing nor an answer.
            message->ack = 0;
            return 1;
        case MAIL_CMD_CLEAN:
            // This only sets the session's clean_queue flag; nothing here removes mail.
            s->clean_queue = 1;
            return 1;
        case MAIL_CMD_STATUSPAGE:
        case MAIL_CMD_SERVICEPAGE:
        case MAIL_CMD_HIDDEN:
        case MAIL_CMD_PARAMETERS:
        case MAIL_CMD_JOBHISTORY:
        case MAIL_CMD_PAGECOUNTER:
            if (!answer_command(message)) message->error = 1;
            return 1;
        default:
            if (!reply_text(s, g_mail_help_text, g_mail_help_length)) message->error = 1;
            // ack is cleared because the help text already answers the mail.
            message->ack = 0;
            return 1;
    }
}

// --- Bodies -----------------------------------------------------------------------------------

namespace {

// Where the decoded bytes of a part go; 1 to go on.  The chunk is taken.
using BodySink = int (*)(MailMessage* message, BufDesc* chunk);

// Writes the banner page once, before the job's first data. The flag is cleared first, so later
// chunks skip the banner. The page type follows the printer's mode, and the page names the
// attachment, sender and date, with no size line.
int print_sink(MailMessage* message, BufDesc* chunk) {
    MailSession* s = message->session;
    PrintJob* job = s->job;
    if (job->banner) {
        job->banner = 0;
        BufDesc page =
            lpd_banner_page(g_params.lp[job->lp].mode, s->attachment, 0, s->from, s->date);
        if (page.length > 0 && !job_write(job, &page)) {
            buf_release(chunk);
            return 0;
        }
        // A page of no length is released here, as it was never handed to job_write.
        if (page.length <= 0) buf_release(&page);
    }
    // An empty chunk, such as the last one from run_part, is released and keeps the part going.
    if (chunk->length <= 0) {
        buf_release(chunk);
        return 1;
    }
    return job_write(job, chunk);
}

// Writes each non-empty chunk to the open stream channel and releases every chunk. A failed write
// flags the message and stops the part.
int stream_sink(MailMessage* message, BufDesc* chunk) {
    PeripheralIO* top = g_port_top[0];
    int ok = 1;
    if (chunk->length > 0) {
        ok = top && top->write(g_stream_handle, chunk, STREAM_WRITE_TICKS) ? 1 : 0;
        if (!ok) message->error = 1;
    }
    buf_release(chunk);
    return ok;
}

// The firmware writer (the session's handle): opened by the first chunk.
int firmware_sink(MailMessage* message, BufDesc* chunk) {
    MailSession* s = message->session;
    // The writer is opened by the first chunk. If the open fails, the failure is answered at once
    // through mail_update_result with MAIL_FW_OPEN_FAILED, which also clears ack.
    if (s->writer < 0) {
        int fd = firmware_feed_begin(nullptr, 0);
        if (fd < 0) {
            buf_release(chunk);
            mail_update_result(message, nullptr, MAIL_FW_OPEN_FAILED);
            return 0;
        }
        s->writer = fd;
        firmware_feed_set_source(fd, s->pop3.conn);  // a stop cuts the mail's reading
    }
    int ok = 1;
    // A refused write stops the part. handle_part then calls firmware_finish, which ends the feed
    // and reports the result.
    if (chunk->length > 0 &&
        flash_write(s->writer, chunk->data, static_cast<size_t>(chunk->length), 1) < 0)
        ok = 0;  // the writer refused the image or it is complete
    buf_release(chunk);
    return ok;
}

// Ends an open firmware feed with its reply.
void firmware_finish(MailMessage* message) {
    MailSession* s = message->session;
    // The header is asked for before firmware_feed_end is handed the writer. When no header can be
    // had, mail_update_code turns a feed result of 0 into MAIL_FW_INCOMPATIBLE.
    if (s->writer < 0) return;
    uint8_t header[IMAGE_HEADER_SIZE] = {};
    bool have = flash_control(s->writer, 2, header) == 0;
    int code = firmware_feed_end(s->writer);
    // Clearing the handle makes a second call return at once.
    s->writer = -1;
    printf("EMail: firmware from %s: result %d\n", log_text(s->from), code);
    mail_update_result(message, have ? header : nullptr, code);
}

// Decodes the part chunk by chunk into a sink until it ends; 0 when the sink
// stopped.
int run_part(MailMessage* message, BodySink sink) {
    // Each chunk is base64-decoded or filtered before the sink sees it. When the reader has
    // nothing more, mail_body_end supplies the last chunk and the part ends there. The sink
    // receives that last chunk too.
    MailSession* s = message->session;
    for (;;) {
        BufDesc chunk;
        int ended = 1;
        if (mail_reader_take(message->reader, &chunk))
            ended = message->encoding == MAIL_ENC_BASE64 ? mail_base64_decode(s, &chunk)
                                                         : mail_body_filter(s, &chunk, message);
        else
            mail_body_end(s, &chunk, message);
        if (!sink(message, &chunk)) return 0;
        if (ended) return 1;
    }
}

// Settings from the text lines: "name = value" each, as in the parameter
// file of the FTP server.  A line that begins with "." or "-" (a boundary)
// ends them; short lines, lines without "=", comments and empty values are
// passed over, as the mail's other text.  The settings are taken whole: a
// line that cannot be taken (a key the device does not know, a value a
// form would refuse, a line longer than the reader keeps) stores nothing of
// them.  The reply lists each refused line, or what was stored and what was
// in force already; it goes with "ack", and without it too when anything
// was refused or the store failed, so that the sender learns of it.
void set_parameters(MailMessage* message) {
    MailSession* s = message->session;
    std::vector<ParamFileLine> lines;
    size_t bytes = 0;
    for (;;) {
        int n = mail_text_line(message);
        // Lines are read until the reader stops or a line begins with "." or "-".
        if (n < 0 || s->line[0] == '.' || s->line[0] == '-') break;
        int number = message->text_lines;
        // Each line counts its length plus 2 for its line end. Once the total passes
        // PARAMS_FILE_MAX, a refusal is recorded with the line's number and reading stops, so the
        // whole set is refused.
        bytes += static_cast<size_t>(n) + 2;
        if (bytes > PARAMS_FILE_MAX) {
            lines.push_back({number, "", "", params_file_over_reason()});
            break;
        }
        bool cut = message->reader->cut != 0;
        const char *name, *value;
        // "a = b" is the shortest line taken (5 characters). A cut line is recorded even when its
        // value is empty, so its refusal reaches the report.
        if (n < 5 || ftp_param_line(s->line, &name, &value) != 1 || (!*value && !cut)) continue;
        if (cut)
            lines.push_back({number, name, "", "is on a line too long to be read whole"});
        else
            lines.push_back({number, name, value, ""});
    }
    // Stored, unchanged and refused keys are each logged. Storing any key flags the session for a
    // restart.
    ParamFileResult result = params_file_store(lines, nullptr);
    for (const std::string& key : result.stored)
        printf("EMail: %s set by mail from %s\n", log_text(key.c_str()), log_text(s->from));
    for (const std::string& key : result.unchanged)
        printf("EMail: the setting %s is unchanged\n", log_text(key.c_str()));
    for (const ParamFileRefusal& r : result.refused)
        printf("EMail: settings by mail from %s: %s\n", log_text(s->from),
               log_text(params_file_refusal_text(r).c_str()));
    if (!result.stored.empty()) s->restart = 1;
    const bool failed = result.failed || !result.refused.empty();
    if (failed) {
        printf("EMail: %s\n", result.full
                                  ? "the settings do not fit in the store: nothing was stored"
                              : result.failed ? "the settings could not be stored"
                                              : "nothing of the settings was stored");
        message->error = 1;
    }
    // With neither ack nor a failure, no reply is sent. After a reply, ack is cleared so that
    // pop3_retrieve does not send a second one.
    if (!message->ack && !failed) return;
    std::string body = failed ? g_mail_failed_reply : g_mail_processed_reply;
    body += "\r\n";
    for (const std::string& line : params_file_report(result, 76)) body += line + "\r\n";
    if (!reply_text(s, body.data(), static_cast<int>(body.size()))) message->error = 1;
    message->ack = 0;  // answered here
}

enum PartHandler { PART_SKIP, PART_PRINT, PART_STREAM, PART_SETTINGS, PART_FIRMWARE };

// Text parts feed printing, streaming and settings. Application and image parts feed attachment
// printing and attachment streaming. Firmware takes application parts only. Settings and firmware
// also need password_ok to be set already.
PartHandler part_handler(const MailMessage* m) {
    bool text = m->content_type == MAIL_TYPE_TEXT;
    bool application = m->content_type == MAIL_TYPE_APPLICATION;
    bool file = application || m->content_type == MAIL_TYPE_IMAGE;
    switch (m->command) {
        case MAIL_CMD_PRINT:
            return text ? PART_PRINT : PART_SKIP;
        case MAIL_CMD_PRINT_ATTACHMENT:
            return file ? PART_PRINT : PART_SKIP;
        case MAIL_CMD_STREAM:
            return text ? PART_STREAM : PART_SKIP;
        case MAIL_CMD_STREAM_ATTACHMENT:
            return file ? PART_STREAM : PART_SKIP;
        case MAIL_CMD_SET_PARAMETERS:
            return text && m->password_ok ? PART_SETTINGS : PART_SKIP;
        case MAIL_CMD_UPDATE:
            return application && m->password_ok ? PART_FIRMWARE : PART_SKIP;
        default:
            return PART_SKIP;
    }
}

// Only printing flags an error here. Streaming and firmware report through their sinks and their
// replies.
void handle_part(MailMessage* message, PartHandler handler) {
    switch (handler) {
        case PART_PRINT:
            if (!run_part(message, print_sink)) message->error = 1;
            break;
        case PART_STREAM:
            run_part(message, stream_sink);
            break;
        case PART_SETTINGS:
            set_parameters(message);
            break;
        case PART_FIRMWARE:
            run_part(message, firmware_sink);
            firmware_finish(message);
            break;
        default:
            break;
    }
}

// The held characters of a job's or channel's part are out; the job ends.
void finish_outputs(MailMessage* message, bool complete) {
    MailSession* s = message->session;
    if (s->job) {
        PrintJob* job = s->job;
        // An incomplete message aborts its job unless job_final says the job has already reached
        // its end.
        if (!complete && !job_final(job)) job_abort(job);
        // The reply tells whether the job was printed whole, once it has
        // ended (its port's close may still find data lost).  Only a mail
        // with "ack" is replied to: the stop waits for that reply too, as
        // the job no longer holds its printer after job_finish.
        if (message->ack && !message->answer_due) {
            // job_answer_due_begin pairs with job_answer_due_end in pop3_retrieve, which runs
            // after the reply. answer_due keeps this to one begin per message.
            job_answer_due_begin();
            message->answer_due = 1;
        }
        job_finish(job);
        if (job->state == JOB_ABORTED || job->state == JOB_CANCELED) message->error = 1;
        // A mail whose print failed is never deleted: it prints at the next
        // poll.  With a reply, the cut is logged once the reply is out.
        if (message->ack && job_cut(job) && message->cut_job == 0)
            message->cut_job = job->id;
        else
            job_log_cut("EMail", job, "the mail is kept for the next poll");
        job_log_end("EMail", job);
        s->job = nullptr;
    }
    if (s->channel) {
        // The channel closes with the message, so the next message opens its own.
        stream_channel_close();
        s->channel = nullptr;
    }
}

}  // namespace

// Parses the first headers, runs the command, then walks the parts. part_handler decides from each
// part's headers whether it is handled. The first handled part ends the walk; otherwise
// mime_skip_to_boundary and mail_parse_headers move to the next part. A deferred password command
// skips every part until password_checked is set, and then runs only if password_ok. Whatever
// happens, the reader is drained to the end line and the outputs are finished. Returns 1 only when
// the end line came.
int mail_process_message(MailMessage* message) {
    MailSession* s = message->session;
    bool complete = false;
    if (mail_parse_headers(message)) {
        // The commands that show settings or empty the mailbox run once the
        // first text part has shown the password.
        const PasswordCommand* row = password_command(message->command);
        // Example: "cmd: get parameters" before any password check is deferred.
        // mail_execute_command is not called until the check has happened, and it is called only
        // if the check passed.
        bool deferred = !message->password_ok && row && !row->takes_part;
        bool stop = !deferred && mail_execute_command(message);
        while (!stop) {
            if (deferred && message->password_checked) {
                if (message->password_ok) mail_execute_command(message);
                break;
            }
            PartHandler handler = deferred ? PART_SKIP : part_handler(message);
            if (handler != PART_SKIP) {
                handle_part(message, handler);
                break;
            }
            stop = !mime_skip_to_boundary(message) || !mail_parse_headers(message);
        }
    }
    // The rest of the message up to its end line, never beyond.
    complete = mail_reader_drain(message->reader) == 1;
    if (!complete) {
        printf("EMail: message %d ended before its end line\n", message->number);
        message->error = 1;
    }
    finish_outputs(message, complete);
    // Raises pop3_state to at least MAIL_WORKING and never lowers it.
    if (s->pop3_state < MAIL_WORKING) s->pop3_state = MAIL_WORKING;
    return complete ? 1 : 0;
}

// --- Firmware reply ---------------------------------------------------------------------------

int mail_update_code(const uint8_t* header, int code) {
    // A nonzero feed code passes through unchanged. A zero code counts as success only when the
    // header has the image magic and its big-endian word at offset 4 equals IMAGE_TYPE.
    if (code != 0) return code;
    // An accepted image carries the image magic and type in its header.
    bool image = header && image_magic_ok(header) && get_be32(header + 4) == IMAGE_TYPE;
    return image ? 0 : MAIL_FW_INCOMPATIBLE;
}

int mail_update_text(char* buffer, size_t size, int code) {
    if (!buffer || size == 0) return 0;
    const char* message = nullptr;
    // MAIL_FW_INCOMPATIBLE is shown with IMAGE_REFUSED's code and its own message. Any other
    // nonzero code without a message of its own gets the generic download message.
    if (code == MAIL_FW_INCOMPATIBLE) {
        code = IMAGE_REFUSED;
        message = "firmware update failed, the firmware was incompatible?!";
    } else if (code == IMAGE_SAME_VERSION) {
        message = "save download failed";
    } else if (code == MAIL_FW_OPEN_FAILED) {
        message = "opening flash memory failed";
    } else if (code == MAIL_FW_NO_FILE) {
        message = "no firmware file found within your mail. Probably wrong MIME type.";
    } else if (code == IMAGE_REFUSED) {
        message = "incompatible/wrong firmware id";
    } else if (code != 0) {
        message = "download failed, please update again without restarting the printserver!";
    }
    int edition = ui_edition();
    // An edition outside the table falls back to UI_EDITION_VYR, which keeps the support address
    // index in range.
    if (edition < 0 || edition >= UI_EDITION_COUNT) edition = UI_EDITION_VYR;
    int n = code == 0
                ? snprintf(buffer, size, "\r\n  Your firmware update is successfully done.\r\n")
                : snprintf(buffer, size,
                           "\r\n  Your firmware update failed.\r\n"
                           "  Error code   :0x%04x\r\n"
                           "  Error message:\"%s\"\r\n"
                           "\r\n   Please verify that you have attached the correct "
                           "firmware file.\r\n",
                           code, message);
    // Clamping keeps the closing's start inside the buffer. If the first text overflows a
    // 1024-byte buffer, n is 1023, and the closing's snprintf gets 1 byte, writes only the
    // terminator and leaves the total at 1023.
    n = std::clamp(n, 0, static_cast<int>(size) - 1);
    if (code != 0) {
        // The closing line with the support address is added only to a failure.
        int m = snprintf(buffer + n, size - static_cast<size_t>(n), g_mail_firmware_closing,
                         g_ftp_support_address[edition]);
        n = std::clamp(n + std::max(m, 0), 0, static_cast<int>(size) - 1);
    }
    return n;
}

// Turns the feed result into the final code and replies with its text. ack is cleared so that no
// second reply follows. Returns 1 only on success; a failed update or a failed reply flags the
// message.
int mail_update_result(MailMessage* message, const uint8_t* header, int code) {
    code = mail_update_code(header, code);
    char body[1024];
    int n = mail_update_text(body, sizeof body, code);
    bool success = code == 0;
    if (!success) message->error = 1;
    if (!reply_text(message->session, body, n)) message->error = 1;
    message->ack = 0;
    return success ? 1 : 0;
}

// --- Page counter -------------------------------------------------------------------------------

int mail_pagecounter_text(char* buffer, size_t size, int port) {
    // An empty buffer gives 0. Both pieces are clamped, so the result is at most size - 1.
    if (!buffer || size == 0) return 0;
    int n = snprintf(buffer, size,
                     "\r\nPrintserver: %s\r\nPort       : %s\r\nPrinter    : %s\r\n"
                     "Model      : %s\r\n",
                     text_or_empty(g_params.sys_name), text_or_empty(port_name(port)),
                     text_or_empty(port_maker(port)), text_or_empty(port_model(port)));
    n = std::clamp(n, 0, static_cast<int>(size) - 1);
    int32_t pages = 0;
    // A zero return from printer_page_counter means the port has no counter to show.
    int m = printer_page_counter(port, &pages)
                ? snprintf(buffer + n, size - static_cast<size_t>(n), "Pagecounter: %d\r\n",
                           static_cast<int>(pages))
                : snprintf(buffer + n, size - static_cast<size_t>(n),
                           "Pagecounter is not available.\r\n");
    return std::clamp(n + std::max(m, 0), 0, static_cast<int>(size) - 1);
}

// --- Retrieval ----------------------------------------------------------------------------------

int pop3_retrieve(MailSession* session, Pop3Entry* entry) {
    // Returns 1 when the message was processed whole without error. Returns 0 when the message
    // failed but the link is still in step with the server. Returns -1 when the session must end:
    // after a RETR failure other than "-ERR", or after a message cut short.
    MailLink* link = &session->pop3;
    char command[32];
    snprintf(command, sizeof command, "RETR %d\r\n", static_cast<int>(entry->number));
    int r = mail_command(link, command, "+OK");
    if (r != 0) {
        session->pop3_error = MAIL_ERR_RETR;
        // Only a "-ERR" leaves the link in step with the server.
        return r == -2 ? 0 : -1;
    }
    MailReader reader;
    reader.link = link;
    MailMessage message;
    // The session's message state is reset before the message is set up. The reader's data buffer
    // is released after processing, whatever its outcome.
    mail_message_reset(session);
    mail_message_init(&message, session, entry->number, entry->size);
    message.reader = &reader;
    int complete = mail_process_message(&message);
    buf_release(&reader.data);
    // A message cut short is never taken as its command: nothing deletes it.
    entry->state = complete ? message.command : 0;
    int result = complete && !message.error ? 1 : 0;

    const char* body = nullptr;
    char size_text[160];
    // Reply order: commands that need a password and lack it get the password reply first.
    // Otherwise a reply goes out only with ack: the no-file reply for an update, the size reply
    // for an oversized message from MAIL_CMD_PRINT to MAIL_CMD_STREAM_ATTACHMENT, or else
    // processed or failed.
    if (!message.password_ok && mail_command_needs_password(message.command)) {
        body = g_mail_password_reply;
    } else if (message.ack) {
        if (message.command == MAIL_CMD_UPDATE) {
            // ack still set after an update means no firmware part answered. The reply says no
            // file was found, and the result becomes 0.
            mail_update_result(&message, nullptr, MAIL_FW_NO_FILE);
            result = 0;
        } else if (message.command >= MAIL_CMD_PRINT &&
                   message.command <= MAIL_CMD_STREAM_ATTACHMENT && size_exceeded(&message)) {
            // The limit is shown in bytes, nf_pop3_limit times 1024.
            snprintf(size_text, sizeof size_text, g_mail_size_reply, static_cast<int>(message.size),
                     static_cast<int>(g_params.nf_pop3_limit * 1024));
            body = size_text;
        } else {
            body = result ? g_mail_processed_reply : g_mail_failed_reply;
        }
    }
    const int replied = body && reply_text(session, body, static_cast<int>(strlen(body)));
    // A reply that was due but could not be sent turns the result into 0.
    if (body && !replied) result = 0;
    if (message.cut_job)
        printf("EMail: job %d cut: not printed whole, the mail is kept for the next poll, %s\n",
               static_cast<int>(message.cut_job),
               replied ? "the reply says it failed" : "its reply could not be sent");
    // Ends the answer-due state begun in finish_outputs, now that the reply has gone out.
    if (message.answer_due) job_answer_due_end();
    if (!complete) {
        // The rest of the message may still come: it would be read as the
        // replies to the next commands, so the session ends here.
        session->pop3_error = MAIL_ERR_SCAN;
        return -1;
    }
    return result;
}
