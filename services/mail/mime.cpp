// Reading one POP3 message: message data, headers, boundaries and decoders.
#include "services/mail/mime.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/utils.h"
#include "services/job_table.h"
#include "services/mail/commands.h"
#include "services/mail/mail.h"

namespace {

// What the body filter may hold back and give out at once: a line end, "--"
// and a boundary, an escape; and the form feed it may add.
constexpr int FILTER_HELD_MAX = 2 + 2 + MIME_BOUNDARY_SIZE + 4 + 1;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* mime_skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// A parameter of a header value: the text after "name=" where name starts
// the value or follows ";" or white space; nullptr when there is none.
const char* find_parameter(const char* value, const char* name) {
    size_t n = strlen(name);
    for (const char* p = value; (p = strcasestr(p, name)) != nullptr; p += n) {
        char before = p == value ? ';' : p[-1];
        if (before == ';' || before == ' ' || before == '\t' || before == '\n' || before == '\r')
            return p + n;
    }
    return nullptr;
}

// Copies at most size - 1 characters of a header value up to its line end.
void copy_field(char* out, size_t size, const char* value) {
    size_t n = 0;
    while (value[n] && value[n] != '\r' && value[n] != '\n' && n + 1 < size) ++n;
    memcpy(out, value, n);
    out[n] = '\0';
}

// The address of a From value: between the last ">" and the "<" before it,
// else the whole value.
void copy_address(char* out, size_t size, const char* value) {
    const char* close = strrchr(value, '>');
    const char* open = nullptr;
    if (close)
        for (const char* p = close; p > value;)
            if (*--p == '<') {
                open = p;
                break;
            }
    if (!open) {
        copy_field(out, size, value);
        // No trailing blanks or line breaks of a folded value.
        size_t n = strlen(out);
        while (n > 0 && (is_blank(out[n - 1]))) out[--n] = '\0';
        return;
    }
    size_t n = std::min(static_cast<size_t>(close - open - 1), size - 1);
    memcpy(out, open + 1, n);
    out[n] = '\0';
}

bool boundary_char(char c) {
    return c == '!' || (c >= '#' && c <= '~');
}

// Room of a chunk's own for at most capacity bytes of a decoder's output,
// and a bounded writer into it.
bool output_buffer(BufDesc* buffer, int capacity, HtmlOut* out) {
    *buffer = BufDesc{};
    if (!buf_alloc(buffer, capacity + 1)) return false;  // and the writer's NUL
    out_init(out, reinterpret_cast<char*>(buffer->data), static_cast<size_t>(capacity) + 1);
    return true;
}

// One byte of decoded data: stored at once while there is room (this runs
// for every byte of a mailed job or image), else as any text is.
void mime_put(HtmlOut* out, uint8_t c) {
    if (out->len + 1 < out->size) {
        out->buf[out->len++] = static_cast<char>(c);
        out->buf[out->len] = '\0';
        return;
    }
    out_put(out, reinterpret_cast<const char*>(&c), 1);
}

void mime_put(HtmlOut* out, const void* bytes, int n) {
    out_put(out, static_cast<const char*>(bytes), static_cast<size_t>(n));
}

// Replaces chunk with what was written to buffer.
void replace_chunk(BufDesc* chunk, BufDesc* buffer, const HtmlOut* out) {
    buf_release(chunk);
    buffer->length = static_cast<int32_t>(out->len);
    *chunk = *buffer;
}

// The last bytes of 2 or 3 pending sextets.
void base64_flush(MailBase64* b, HtmlOut* out) {
    if (b->count >= 2) mime_put(out, static_cast<uint8_t>(b->values[0] << 2 | b->values[1] >> 4));
    if (b->count == 3) mime_put(out, static_cast<uint8_t>(b->values[1] << 4 | b->values[2] >> 2));
    b->count = 0;
}

bool keeps_crlf(int command) {
    return command == MAIL_CMD_PRINT || command == MAIL_CMD_STREAM;
}

}  // namespace

// --- Message ---------------------------------------------------------------------------

void mail_message_init(MailMessage* message, MailSession* session, int32_t number, int32_t size) {
    *message = MailMessage{};
    message->number = number;
    message->size = size;
    message->session = session;
    message->password_ok = !g_params.passwd || !g_params.passwd[0] ? 1 : 0;
}

void mail_message_reset(MailSession* session) {
    session->date[0] = session->from[0] = session->subject[0] = session->attachment[0] = '\0';
    session->automatic = 0;
    session->job = nullptr;
    session->channel = nullptr;
    session->mime = MimeStack{};
    session->base64 = MailBase64{};
    session->filter = MailFilter{};
}

// --- Message data ------------------------------------------------------------------------

int mail_unstuff(MailUnstuff* u, const uint8_t* in, int n, uint8_t* out, int* used) {
    int w = 0;
    int i = 0;
    for (; i < n && u->state != UNSTUFF_END; ++i) {
        uint8_t c = in[i];
        switch (u->state) {
            case UNSTUFF_START:
                if (c == '.') {
                    u->state = UNSTUFF_DOT;
                    continue;
                }
                break;
            case UNSTUFF_DOT:
                // A lone "." ends the message (CR LF, or a bare LF from a
                // lenient server); any other line loses its first dot.
                if (c == '\r') {
                    u->state = UNSTUFF_DOT_CR;
                    continue;
                }
                if (c == '\n') {
                    u->state = UNSTUFF_END;
                    continue;
                }
                break;
            case UNSTUFF_DOT_CR:
                if (c == '\n') {
                    u->state = UNSTUFF_END;
                    continue;
                }
                out[w++] = '\r';
                break;
            default:
                break;
        }
        out[w++] = c;
        u->state = c == '\n' ? UNSTUFF_START : UNSTUFF_TEXT;
    }
    *used = i;
    return w;
}

namespace {

// The next chunk of message data, read and unstuffed; 0 at the end line or
// when the data stopped (failed set).
int mail_reader_next(MailReader* r, BufDesc* out) {
    *out = BufDesc{};
    if (r->unstuff.state == UNSTUFF_END || r->failed || !r->link) return 0;
    MailLink* link = r->link;
    BufDesc raw;
    if (!mail_next_chunk(link, &raw)) {
        r->failed = 1;
        return 0;
    }
    if (r->unstuff.state == UNSTUFF_DOT_CR && raw.data[0] != '\n') {
        // The "." and CR at the end of the last chunk began no end line:
        // the CR is text.  It goes out on its own, so that the chunk
        // after it is no longer than it came.
        static uint8_t held_cr = '\r';
        r->unstuff.state = UNSTUFF_TEXT;
        link->pending = raw;
        out->data = &held_cr;  // owns nothing
        out->length = 1;
        out->capacity = 1;
        return 1;
    }
    // Unstuffing writes no further than it has read (a CR held from the
    // last chunk is out already), so the chunk is unstuffed where it is.
    int used = 0;
    int n = mail_unstuff(&r->unstuff, raw.data, raw.length, raw.data, &used);
    if (used < raw.length) {
        // The bytes after the end line are the next reply's: a block of
        // their own.
        BufDesc rest;
        if (!buf_alloc(&rest, raw.length - used)) {
            buf_release(&raw);
            r->failed = 1;
            return 0;
        }
        memcpy(rest.data, raw.data + used, static_cast<size_t>(raw.length - used));
        rest.length = raw.length - used;
        link->pending = rest;
    }
    raw.length = n;
    *out = raw;
    return 1;
}

// Reads the next chunk when nothing is waiting; 0 at the end of the message.
int mail_reader_fill(MailReader* r) {
    while (r->data.length <= 0) {
        buf_release(&r->data);
        r->data = BufDesc{};
        if (!mail_reader_next(r, &r->data)) return 0;
    }
    return 1;
}

// Whether the next line, looked at without taking it, is a line of "--" and
// the current boundary.  A line that runs past the waiting chunk is joined
// with the chunks after it in a block of its own, as far as a line is kept.
bool mail_reader_boundary_next(MailReader* r, const MimeStack* stack) {
    if (stack->level < 0 || !mail_reader_fill(r)) return false;
    while (r->data.length < MAIL_LINE_SIZE - 1 &&
           !memchr(r->data.data, '\n', static_cast<size_t>(r->data.length))) {
        BufDesc more;
        if (!mail_reader_next(r, &more)) break;
        BufDesc joined;
        if (!buf_alloc(&joined, r->data.length + more.length)) {
            buf_release(&more);
            r->failed = 1;
            break;
        }
        memcpy(joined.data, r->data.data, static_cast<size_t>(r->data.length));
        memcpy(joined.data + r->data.length, more.data, static_cast<size_t>(more.length));
        joined.length = r->data.length + more.length;
        buf_release(&r->data);
        buf_release(&more);
        r->data = joined;
    }
    const char* line = reinterpret_cast<const char*>(r->data.data);
    size_t n =
        std::min(static_cast<size_t>(r->data.length), static_cast<size_t>(MAIL_LINE_SIZE - 1));
    if (const void* nl = memchr(line, '\n', n))
        n = static_cast<size_t>(static_cast<const char*>(nl) - line);
    int closing = 0;
    return mime_boundary_line(stack, line, n, &closing) != 0;
}

// The next byte without taking it; -1 at the end of the message.
int mail_reader_peek(MailReader* r) {
    return mail_reader_fill(r) ? r->data.data[0] : -1;
}

}  // namespace

int mail_reader_take(MailReader* r, BufDesc* out) {
    *out = BufDesc{};
    if (!mail_reader_fill(r)) return 0;
    *out = r->data;
    r->data = BufDesc{};
    return 1;
}

int mail_reader_line(MailReader* r, MailSession* session) {
    int n = 0;
    bool any = false;
    while (mail_reader_fill(r)) {
        any = true;
        if (mail_line_take(&r->data, session->line, &n, 1)) break;
    }
    if (!any) return -1;
    // The line end is not kept; a cut line's rest was dropped with it.
    r->cut = n == MAIL_LINE_SIZE - 1 && session->line[n - 1] != '\n' ? 1 : 0;
    n = mail_line_length(session->line, n);
    session->line[n] = '\0';
    text_nul_stand_in(session->line, static_cast<size_t>(n));  // refused, never cut
    return n;
}

int mail_text_line(MailMessage* message) {
    MailReader* r = message->reader;
    MailSession* s = message->session;
    int n = mail_reader_line(r, s);
    if (n >= 0) ++message->text_lines;
    if (n < 0 || message->encoding != MAIL_ENC_QP) return n;
    // A line that ends in "=" (a soft line break) goes on in the next one,
    // unless that is the part's boundary line.  An "=" where a long line
    // was cut is no soft line break.
    char text[MAIL_LINE_SIZE];
    int length = 0;
    bool cut = false;
    for (;;) {
        bool soft = n > 0 && s->line[n - 1] == '=' && !r->cut;
        cut = cut || r->cut;
        int want = soft ? n - 1 : n;
        int keep = std::min(want, MAIL_LINE_SIZE - 1 - length);
        cut = cut || keep < want;
        memcpy(text + length, s->line, static_cast<size_t>(keep));
        length += keep;
        if (!soft || mail_reader_boundary_next(r, &s->mime) || (n = mail_reader_line(r, s)) < 0)
            break;
    }
    r->cut = cut ? 1 : 0;
    mail_qp_hex(text, &length);
    text_nul_stand_in(text, static_cast<size_t>(length));  // "=00"
    memcpy(s->line, text, static_cast<size_t>(length));
    s->line[length] = '\0';
    return length;
}

int mail_reader_drain(MailReader* r) {
    BufDesc chunk;
    while (mail_reader_take(r, &chunk)) buf_release(&chunk);
    return r->failed ? 0 : 1;
}

// --- Headers -------------------------------------------------------------------------------

namespace {

// 1 when text begins with word (any case) followed by the end or a word end.
int mail_keyword_match(const char* text, const char* word) {
    size_t n = strlen(word);
    if (strncasecmp(text, word, n) != 0) return 0;
    return text[n] == '\0' || mail_word_end(text[n]) ? 1 : 0;
}

}  // namespace

bool mail_word_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/';
}

int32_t mail_keyword_find(const MailKeyword* table, size_t rows, const char* text, int32_t none) {
    for (size_t i = 0; i < rows; ++i)
        if (mail_keyword_match(text, table[i].word)) return table[i].code;
    return none;
}

namespace {

const MailKeyword CONTENT_TYPES[] = {{"text", MAIL_TYPE_TEXT},
                                     {"application", MAIL_TYPE_APPLICATION},
                                     {"multipart", MAIL_TYPE_MULTIPART},
                                     {"image", MAIL_TYPE_IMAGE}};
const MailKeyword ENCODINGS[] = {{"7bit", MAIL_ENC_7BIT},
                                 {"8bit", MAIL_ENC_8BIT},
                                 {"base64", MAIL_ENC_BASE64},
                                 {"quoted-printable", MAIL_ENC_QP}};

template <size_t N>
int32_t table_match(const MailKeyword (&table)[N], const char* value, int32_t none) {
    return mail_keyword_find(table, N, mime_skip_blanks(value), none);
}

// The attachment name: in double quotes or not, to a closing quote, a line
// end, a ";" or 126 characters.
void parse_name(MailSession* s, const char* value) {
    const char* p = find_parameter(value, "name=");
    if (!p) return;
    bool quoted = *p == '"';
    if (quoted) ++p;
    size_t n = 0;
    while (p[n] && p[n] != '\r' && p[n] != '\n' && n < MAIL_TEXT_SIZE - 2) {
        if (quoted ? p[n] == '"' : (p[n] == ';' || is_blank(p[n]))) break;
        ++n;
    }
    memcpy(s->attachment, p, n);
    s->attachment[n] = '\0';
    if (s->job && s->job != &g_job_dummy) job_set_name(s->job, s->attachment);
}

int mail_parse_content_type(MailMessage* message, const char* value) {
    int32_t type = table_match(CONTENT_TYPES, value, MAIL_TYPE_NONE);
    MailSession* s = message->session;
    if (type == MAIL_TYPE_APPLICATION || type == MAIL_TYPE_IMAGE) parse_name(s, value);
    if (type == MAIL_TYPE_MULTIPART && !mime_push_boundary(&s->mime, value)) type = MAIL_TYPE_NONE;
    message->content_type = type;
    return type;
}

void mail_parse_transfer_encoding(MailMessage* message, const char* value) {
    message->encoding = table_match(ENCODINGS, value, message->encoding);
}

}  // namespace

int mail_parse_header(MailMessage* message, const char* header) {
    const char* p = mime_skip_blanks(header);
    if (!*p) return 0;
    const char* colon = strchr(p, ':');
    if (!colon) return 1;
    size_t n = static_cast<size_t>(colon - p);
    // A name ends at the colon, maybe after blanks ("Subject :").
    while (n > 0 && is_blank(p[n - 1])) --n;
    const char* value = mime_skip_blanks(colon + 1);
    auto is = [p, n](const char* name) {
        return n == strlen(name) && strncasecmp(p, name, n) == 0;
    };
    MailSession* s = message->session;
    if (message->header_mode) {
        if (is("From")) {
            copy_address(s->from, sizeof s->from, value);
            return 1;
        }
        if (is("Date")) {
            copy_field(s->date, sizeof s->date, value);
            return 1;
        }
        if (is("Subject")) {
            copy_field(s->subject, sizeof s->subject, value);
            return 1;
        }
        if (is("Auto-Submitted")) {
            // RFC 3834: any value but "no" marks a mail sent by a program.
            char v[16];
            copy_field(v, sizeof v, value);
            s->automatic = mail_keyword_match(v, "no") ? 0 : 1;
            return 1;
        }
    }
    if (is("Content-Transfer-Encoding"))
        mail_parse_transfer_encoding(message, value);
    else if (is("Content-Type"))
        mail_parse_content_type(message, value);
    return 1;
}

namespace {

// The device password check of the first non-empty body line.
void mail_password_check(MailMessage* message, const char* line) {
    message->password_checked = 1;
    const char* p = mime_skip_blanks(line);
    if (strncasecmp(p, "password:", 9) != 0) return;
    p = mime_skip_blanks(p + 9);
    size_t n = strlen(p);
    while (n > 0 && is_blank(p[n - 1])) --n;
    const char* password = g_params.passwd ? g_params.passwd : "";
    if (n == strlen(password) && memcmp(p, password, n) == 0) message->password_ok = 1;
}

// Reads one header with its continuation lines into out; its length, -1 at
// the end of the data.
int read_header(MailMessage* message, char* out, size_t size) {
    MailReader* r = message->reader;
    MailSession* s = message->session;
    int n = mail_reader_line(r, s);
    if (n < 0) return -1;
    size_t length = std::min(static_cast<size_t>(n), size - 1);
    memcpy(out, s->line, length);
    out[length] = '\0';
    if (n == 0) return 0;
    // Folded lines (RFC 5322) begin with a blank or a tab.
    for (int c = mail_reader_peek(r); c == ' ' || c == '\t'; c = mail_reader_peek(r)) {
        n = mail_reader_line(r, s);
        if (n < 0) break;
        // Unfolding drops the line break and keeps the blanks.
        size_t add = std::min(static_cast<size_t>(n), size - 1 - length);
        memcpy(out + length, s->line, add);
        length += add;
        out[length] = '\0';
    }
    return static_cast<int>(length);
}

// The first non-empty body line of a text, decoded when quoted-printable.
void check_first_line(MailMessage* message) {
    MailSession* s = message->session;
    for (;;) {
        if (mail_text_line(message) < 0) return;
        if (*mime_skip_blanks(s->line)) break;
    }
    mail_password_check(message, s->line);
}

}  // namespace

int mail_parse_headers(MailMessage* message) {
    MailSession* s = message->session;
    // A part's headers describe that part only; without a Content-Type it
    // is plain text (RFC 2045).
    message->content_type = MAIL_TYPE_TEXT;
    message->encoding = MAIL_ENC_NONE;
    message->text_lines = 0;
    s->base64 = MailBase64{};
    s->filter = MailFilter{};
    char header[MAIL_HEADER_SIZE];
    for (;;) {
        int n = read_header(message, header, sizeof header);
        if (n < 0) return 0;
        if (!mail_parse_header(message, header)) break;
    }
    if (message->header_mode) {
        message->command = static_cast<uint8_t>(
            mail_command_parse(message, s->subject, static_cast<int>(strlen(s->subject))));
        message->header_mode = 0;
    }
    if (!message->password_ok && !message->password_checked &&
        message->content_type == MAIL_TYPE_TEXT && mail_command_needs_password(message->command))
        check_first_line(message);
    return 1;
}

// --- Boundaries ---------------------------------------------------------------------------

int mime_push_boundary(MimeStack* stack, const char* value) {
    if (stack->level >= MIME_LEVELS - 1) return 0;
    const char* p = find_parameter(value, "boundary=");
    if (!p) return 0;
    bool quoted = *p == '"';
    if (quoted) ++p;
    size_t n = 0;
    while (boundary_char(p[n]) && !(quoted && p[n] == '"')) ++n;
    if (n < 2 || n >= MIME_BOUNDARY_SIZE) return 0;
    int level = ++stack->level;
    memcpy(stack->boundary[level], p, n);
    stack->boundary[level][n] = '\0';
    stack->length[level] = static_cast<uint32_t>(n);
    return 1;
}

int mime_boundary_line(const MimeStack* stack, const char* line, size_t length, int* closing) {
    *closing = 0;
    if (stack->level < 0) return 0;
    const char* end = line + length;
    while (line < end && is_blank(*line)) ++line;
    size_t n = stack->length[stack->level];
    if (static_cast<size_t>(end - line) < n + 2 || line[0] != '-' || line[1] != '-' ||
        memcmp(line + 2, stack->boundary[stack->level], n) != 0)
        return 0;
    const char* rest = line + 2 + n;
    *closing = end - rest >= 2 && rest[0] == '-' && rest[1] == '-' ? 1 : 0;
    return 1;
}

namespace {

// Whether c is character position (counted from 1) of "--" and the current
// boundary.
int mime_boundary_tail_is(const MimeStack* stack, int position, char c) {
    if (stack->level < 0 || position < 1) return 0;
    if (position <= 2) return c == '-' ? 1 : 0;
    uint32_t i = static_cast<uint32_t>(position - 3);
    return i < stack->length[stack->level] && stack->boundary[stack->level][i] == c ? 1 : 0;
}

// Writes the first n characters of "--" and the current boundary to out.
void mime_boundary_copy(const MimeStack* stack, uint8_t* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = i < 2 ? '-' : static_cast<uint8_t>(stack->boundary[stack->level][i - 2]);
}

}  // namespace

int mime_skip_to_boundary(MailMessage* message) {
    MailSession* s = message->session;
    while (s->mime.level >= 0) {
        int n = mail_reader_line(message->reader, s);
        if (n < 0) return 0;
        int closing = 0;
        if (!mime_boundary_line(&s->mime, s->line, static_cast<size_t>(n), &closing)) continue;
        if (!closing) return 1;
        // The level is closed: on with the outer one.
        --s->mime.level;
    }
    return 0;
}

// --- Decoders ------------------------------------------------------------------------------

int mail_base64_decode(MailSession* session, BufDesc* chunk) {
    MailBase64* b = &session->base64;
    BufDesc buffer;
    HtmlOut out;
    if (!output_buffer(&buffer, chunk->length + 3, &out)) {
        chunk->length = 0;
        return 1;
    }
    for (int i = 0; i < chunk->length && !b->done; ++i) {
        uint8_t c = chunk->data[i];
        if (c == '-') {
            base64_flush(b, &out);
            b->done = 1;
            break;
        }
        int v = base64_value(c);
        if (v < 0) continue;
        if (b->count < 3) {
            b->values[b->count++] = static_cast<uint8_t>(v);
            continue;
        }
        mime_put(&out, static_cast<uint8_t>(b->values[0] << 2 | b->values[1] >> 4));
        mime_put(&out, static_cast<uint8_t>(b->values[1] << 4 | b->values[2] >> 2));
        mime_put(&out, static_cast<uint8_t>(b->values[2] << 6 | v));
        b->count = 0;
    }
    replace_chunk(chunk, &buffer, &out);
    return b->done;
}

int mail_qp_hex(char* text, int* length) {
    int ok = 1;
    int w = 0;
    const int n = *length;
    for (int i = 0; i < n; ++i) {
        if (text[i] == '=') {
            int high = i + 1 < n ? hex_value(text[i + 1]) : -1;
            int low = i + 2 < n ? hex_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                text[w++] = static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
            ok = 0;
        }
        text[w++] = text[i];
    }
    *length = w;
    return ok;
}

namespace {

// The filter's handling of a byte within a line.
void filter_line_byte(MailFilter* f, HtmlOut* out, uint8_t c, int encoding) {
    if (c == '\r') {
        f->state = FILTER_CR;
        return;
    }
    if (c == '=' && encoding == MAIL_ENC_QP) {
        f->state = FILTER_ESCAPE;
        f->pending_length = 1;
        return;
    }
    mime_put(out, c);
    f->state = FILTER_LINE;
}

// A line end: held until the next line shows whether it ends the part.
void filter_line_end(MailFilter* f, bool with_cr) {
    f->line_end_length = 0;
    if (with_cr) f->line_end[f->line_end_length++] = '\r';
    f->line_end[f->line_end_length++] = '\n';
    f->state = FILTER_START;
}

void filter_release_line_end(MailFilter* f, HtmlOut* out) {
    mime_put(out, f->line_end, f->line_end_length);
    f->line_end_length = 0;
}

// Gives back what looked like the start of a boundary line but is not: the
// held line end and the characters matched so far.
void filter_give_back(MailFilter* f, HtmlOut* out, const MimeStack* stack) {
    filter_release_line_end(f, out);
    uint8_t given[MIME_BOUNDARY_SIZE + 2];
    mime_boundary_copy(stack, given, f->matched);
    mime_put(out, given, f->matched);
    f->matched = 0;
}

}  // namespace

int mail_body_filter(MailSession* session, BufDesc* chunk, const MailMessage* message) {
    MailFilter* f = &session->filter;
    const MimeStack* stack = &session->mime;
    BufDesc buffer;
    HtmlOut out;
    if (!output_buffer(&buffer, chunk->length + FILTER_HELD_MAX, &out)) {
        chunk->length = 0;
        return 1;
    }
    const bool crlf = keeps_crlf(message->command);
    const int boundary_length =
        stack->level >= 0 ? 2 + static_cast<int>(stack->length[stack->level]) : 0;
    for (int i = 0; i < chunk->length && !f->done; ++i) {
        uint8_t c = chunk->data[i];
        switch (f->state) {
            case FILTER_START:
                if (c == '-' && boundary_length > 0) {
                    f->state = FILTER_BOUNDARY;
                    f->matched = 1;
                    continue;
                }
                filter_release_line_end(f, &out);
                break;
            case FILTER_CR:
                if (c == '\n') {
                    filter_line_end(f, crlf);
                    continue;
                }
                mime_put(&out, '\r');
                break;
            case FILTER_ESCAPE: {
                f->pending[f->pending_length++] = static_cast<char>(c);
                bool soft =
                    f->pending[1] == '\n' ||
                    (f->pending_length == 3 && f->pending[1] == '\r' && f->pending[2] == '\n');
                if (soft) {
                    // A soft line break joins the lines; the next one still
                    // begins a line, where a boundary may stand.
                    f->pending_length = 0;
                    f->line_end_length = 0;
                    f->state = FILTER_START;
                    continue;
                }
                int high = hex_value(f->pending[1]);
                int low = hex_value(static_cast<char>(c));
                if (f->pending_length == 2 && (c == '\r' || low >= 0)) continue;
                if (f->pending_length == 3 && high >= 0 && low >= 0) {
                    mime_put(&out, static_cast<uint8_t>(high << 4 | low));
                    f->pending_length = 0;
                    f->state = FILTER_LINE;
                    continue;
                }
                // Not an escape: the characters go out as they came, the last
                // one is read again.
                mime_put(&out, f->pending, f->pending_length - 1);
                f->pending_length = 0;
                f->state = FILTER_LINE;
                break;
            }
            case FILTER_BOUNDARY:
                if (mime_boundary_tail_is(stack, f->matched + 1, static_cast<char>(c))) {
                    if (++f->matched == boundary_length) {
                        // The line end before the boundary belongs to it.
                        f->line_end_length = 0;
                        if (message->command == MAIL_CMD_PRINT) mime_put(&out, '\f');
                        f->done = 1;
                    }
                    continue;
                }
                filter_give_back(f, &out, stack);
                break;
            default:
                break;
        }
        if (c == '\n') {
            filter_line_end(f, false);
            continue;
        }
        filter_line_byte(f, &out, c, message->encoding);
    }
    replace_chunk(chunk, &buffer, &out);
    return f->done;
}

void mail_body_end(MailSession* session, BufDesc* chunk, const MailMessage* message) {
    *chunk = BufDesc{};
    BufDesc buffer;
    HtmlOut out;
    if (!output_buffer(&buffer, FILTER_HELD_MAX, &out)) return;
    if (message->encoding == MAIL_ENC_BASE64) {
        if (!session->base64.done) base64_flush(&session->base64, &out);
        session->base64.done = 1;
    } else if (!session->filter.done) {
        MailFilter* f = &session->filter;
        switch (f->state) {
            case FILTER_START:
                // A printed or streamed text loses the line end before the
                // end line; other parts keep it.
                if (!keeps_crlf(message->command)) filter_release_line_end(f, &out);
                break;
            case FILTER_CR:
                mime_put(&out, '\r');
                break;
            case FILTER_ESCAPE:
                mime_put(&out, f->pending, f->pending_length);
                break;
            case FILTER_BOUNDARY:
                filter_give_back(f, &out, &session->mime);
                break;
            default:
                break;
        }
        if (message->command == MAIL_CMD_PRINT) mime_put(&out, '\f');
        f->line_end_length = f->pending_length = f->matched = 0;
        f->done = 1;
    }
    replace_chunk(chunk, &buffer, &out);
}
