// The HTTP message layer: name tables, request parsing, bodies and writers.
#include "core/http_message.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/html_text.h"
#include "core/http_lexer.h"
#include "core/param_record.h"

// The header-name table. Method names are looked up through http_read_header_name as well, so
// their ids (HTTP_GET and the others) live in it too.
NameTable g_http_names;
// The table of header-value tokens. Unknown words look up as -1.
NameTable g_http_tokens;

namespace {

NameHashEntry g_name_entries[HTTP_NAME_IDS];
// Twice as many buckets as ids, matching the modulo 2 * ids in name_table_build and
// name_table_lookup.
NameHashEntry* g_name_buckets[2 * HTTP_NAME_IDS];
NameHashEntry g_token_entries[HTTP_TOKEN_IDS];
NameHashEntry* g_token_buckets[2 * HTTP_TOKEN_IDS];

// A chunk size above this ends the body, so chunk_left always fits an int.
constexpr int64_t CHUNK_SIZE_MAX = 0x7FFFFFFF;
// The fixed figure http_body_left reports for a chunked body, whose total is not known ahead.
constexpr int64_t CHUNKED_BODY_LEFT = 1000000;

// Ends the stream for every later read: what is left of the buffer is dropped.
void mark_ended(ConnStream* s) {
    // The dropped bytes are added to skipped as if consumed, so offsets computed from skipped
    // still count the whole stream.
    if (s->buffer.length > 0) s->skipped += s->buffer.length;
    buf_release(&s->buffer);
    s->buffer = BufDesc{};
    s->end = 1;
}

void set_view(BufDesc* view, const void* data, int length) {
    *view = BufDesc{};
    // A view over memory that no buffer owns; http_multipart_peek uses it to serve held delimiter
    // bytes out of c->delimiter.
    view->data = static_cast<uint8_t*>(const_cast<void*>(data));
    view->length = length;
    view->capacity = length;
}

// A header value that must be a plain decimal up to INT32_MAX; -1 otherwise.
int64_t header_number(HttpConnection* c) {
    char word[128];
    if (!stream_read_word(c->stream, c->line_mode, word, sizeof word, 0)) return -1;
    uint64_t v = parse_u64(word);
    // The word[0] test turns an empty word, which parse_u64 reads as 0, into -1. "12x" gives
    // UINT64_MAX and so -1 as well.
    return v <= INT32_MAX && word[0] ? static_cast<int64_t>(v) : -1;
}

int header_token(HttpConnection* c) {
    char word[128];
    if (!stream_read_word(c->stream, c->line_mode, word, sizeof word, 0)) return TOK_NONE;
    // Unknown words return the token table's absent value, -1.
    return http_token_lookup(word);
}

// One header line after its name; 0 when the head has ended.
int parse_header(HttpConnection* c, int header) {
    ConnStream* s = c->stream;
    char value[128];
    switch (header) {
        // The empty line that ends the head. header_bytes records the stream offset where the body
        // begins; http_body_bound, http_body_drain and http_body_left measure from it.
        case HDR_NONE:
            stream_skip_line(s, c->line_mode, 0);
            c->header_bytes = s->skipped;
            return 0;
        case HDR_TRANSFER_ENCODING:
            c->transfer_encoding = header_token(c);
            break;
        case HDR_UPGRADE: {
            int t = header_token(c);
            // Upgrade requests for TLS 1.0 or 1.1 are treated as requests for 1.2, the only one
            // switch_to_tls offers.
            c->upgrade = t == TOK_TLS_1_0 || t == TOK_TLS_1_1 ? TOK_TLS_1_2 : t;
            break;
        }
        case HDR_AUTHORIZATION: {
            // A longer token than this decodes past the credential's room anyway.
            char credential[256];
            if (header_token(c) == TOK_BASIC &&
                stream_read_token(s, c->line_mode, credential, sizeof credential, 0)) {
                c->credential = 1;
                // Only the password part is checked; see http_basic_auth_ok.
                c->authorized = http_basic_auth_ok(credential);
            }
            break;
        }
        case HDR_EXPECT:
            if (stream_read_word(s, c->line_mode, value, sizeof value, 0))
                c->expect_continue = strcasecmp(value, "100-continue") == 0;
            break;
        case HDR_HOST:
            // Value mode keeps the whole rest of the line, folded continuations included, with
            // trailing blanks cut.
            stream_read_token(s, c->line_mode, c->host, sizeof c->host, 1);
            break;
        case HDR_REFERER:
        case HDR_ORIGIN: {
            // The first blank-delimited token (the colon), then the value as
            // it stands, its leading blank included.
            stream_read_token(s, c->line_mode, value, sizeof value, 0);
            char* field = header == HDR_REFERER ? c->referer : c->origin;
            if (header == HDR_ORIGIN) c->origin_given = 1;
            stream_read_value(s, field, 128);
            break;
        }
        case HDR_CONTENT_LENGTH: {
            int64_t n = header_number(c);
            // A malformed length sets bad_request and leaves content_length as it was, -1 when no
            // earlier header set it.
            if (n < 0)
                c->bad_request = 1;
            else
                c->content_length = static_cast<int>(n);
            break;
        }
        case HDR_CONTENT_TYPE: {
            int t = header_token(c);
            // multipart/form-data is kept as TOK_MULTIPART, so every later multipart test compares
            // against one value.
            c->content_type = t == TOK_MULTIPART_FORM ? TOK_MULTIPART : t;
            if (c->content_type != TOK_MULTIPART) break;
            // boundary starts as "--" and the parameter value goes after it. With no boundary
            // parameter it stays "--", which http_multipart_ok turns down because it needs more
            // than 2 characters.
            memcpy(c->boundary, "--", 3);
            // The type's parameters, of which "boundary" is one: 1 to 70
            // characters, possibly quoted (RFC 2046).  A longer one leaves
            // no boundary.
            char params[320];
            stream_read_token(s, c->line_mode, params, sizeof params, 1);
            http_header_parameter(params, "boundary", c->boundary + 2, MULTIPART_BOUNDARY_MAX + 1);
            // The delimiter is CR LF plus "--" plus the boundary, the text http_multipart_peek
            // looks for in the body.
            snprintf(c->delimiter, sizeof c->delimiter, "\r\n%s", c->boundary);
            break;
        }
        case HDR_VYR_USER:
        case HDR_VYR_JOBNAME:
        case HDR_VYR_MACHINE:
            if (stream_read_value(s, value, sizeof value) > 0) {
                char* field = header == HDR_VYR_USER      ? c->user
                              : header == HDR_VYR_JOBNAME ? c->job_name
                                                          : c->machine;
                // Only a non-empty value replaces the field, and it is cut to 64 bytes with the
                // NUL.
                text_copy(field, 64, value);
            }
            break;
        case HDR_VYR_PAGES: {
            int64_t n = header_number(c);
            // A malformed page count leaves pages as it was.
            if (n >= 0) c->pages = static_cast<int>(n);
            break;
        }
        default:
            break;
    }
    // Every case leaves the rest of its line, with folded continuation lines, to this skip.
    // Whatever a case did not read is consumed here.
    stream_skip_line(s, c->line_mode, 1);
    // Returns 0 once the stream has ended with nothing buffered, which stops the header loop in
    // http_request_parse.
    return !(s->end && s->buffer.length <= 0);
}

// The 101 answer and the TLS handshake, then the answer to the OPTIONS
// request that asked for the switch, now over TLS: the client waits for it
// before it sends its next request.  1 when TLS now runs.
int switch_to_tls(HttpConnection* c) {
    http_status_line(c, ST_SWITCHING);
    http_header_line(c, HDR_CONNECTION, TOK_UPGRADE);
    http_header_line(c, HDR_UPGRADE, TOK_TLS_1_2);
    http_headers_end(c);
    // The 101 answer must reach the client in plain text before the handshake starts; after it,
    // every byte goes through TLS.
    stream_spool_flush(c->stream, 0);
    if (!stream_upgrade_tls(c->stream, 0)) {
        mark_ended(c->stream);  // nothing more is said over a failed handshake
        return 0;
    }
    http_status_line(c, ST_OK);
    http_allow_line(c);
    // The OPTIONS answer has no body, so its length is 0.
    http_header_line(c, HDR_CONTENT_LENGTH, 0);
    http_headers_end(c);
    stream_spool_flush(c->stream, 0);
    return 1;
}

int plain_peek(HttpConnection* c, BufDesc* view) {
    // With no Content-Length the body runs to the end of the stream.
    int64_t left = INT64_MAX;
    if (c->content_length >= 0) {
        left = c->content_length - c->body_bytes_read;
        if (left <= 0) return 0;
    }
    if (!stream_peek(c->stream, view, 0)) return 0;
    // For example, content_length 10 with 7 bytes already read cuts a 50-byte view to 3.
    if (view->length > left) view->length = static_cast<int32_t>(left);
    return view->length > 0;
}

// Skips the opening boundary line and the part's header lines.
void multipart_start(HttpConnection* c) {
    ConnStream* s = c->stream;
    // first_chunk doubles as "the multipart body has not started" here; clearing it stops a second
    // call from skipping to the boundary again.
    c->first_chunk = 0;
    if (!stream_skip_to_string(s, c->boundary)) {
        c->mp_done = 1;
        return;
    }
    stream_skip_line(s, c->line_mode, 0);
    for (;;) {
        // The empty line after the part's headers; the data starts after it.
        if (stream_at_eol(s, c->line_mode)) {
            stream_skip_line(s, c->line_mode, 0);
            return;
        }
        if (!stream_skip_line(s, c->line_mode, 0)) {
            c->mp_done = 1;
            return;
        }
    }
}

}  // namespace

// --- Name tables -------------------------------------------------------------------------

void name_table_build(NameTable* t, NameHashEntry* entries, NameHashEntry** buckets, int ids,
                      int absent, const NameRow* rows) {
    t->entries = entries;
    t->buckets = buckets;
    t->ids = ids;
    t->absent = absent;
    for (int i = 0; i < ids; ++i) entries[i] = NameHashEntry{};
    for (int i = 0; i < 2 * ids; ++i) buckets[i] = nullptr;
    for (const NameRow* r = rows; r->name; ++r) {
        // Rows with an out-of-range id or an empty name are skipped. A row with a null name ends
        // the list.
        if (r->id < 0 || r->id >= ids || !r->name[0]) continue;
        // Entries are indexed by id, so a lookup gets the id back as the entry's offset in the
        // array.
        NameHashEntry* e = &entries[r->id];
        int length = 0;
        int bucket = string_hash(r->name, &length) % (2 * ids);
        e->name = r->name;
        e->length = length;
        // Each row is pushed onto the front of its bucket's chain.
        e->next = buckets[bucket];
        buckets[bucket] = e;
    }
}

int name_table_lookup(const NameTable* t, const char* name) {
    // A table that was never built answers every lookup with its absent value.
    if (!t->buckets) return t->absent;
    int length = 0;
    int bucket = string_hash(name, &length) % (2 * t->ids);
    for (const NameHashEntry* e = t->buckets[bucket]; e; e = e->next)
        if (e->length == length && strcasecmp(e->name, name) == 0)
            return static_cast<int>(e - t->entries);
    return t->absent;
}

const char* name_table_name(const NameTable* t, int id) {
    // Unused or out-of-range ids give "", so the writers print an empty name rather than reading a
    // null pointer.
    if (!t->entries || id < 0 || id >= t->ids || !t->entries[id].name) return "";
    return t->entries[id].name;
}

// Must run before any lookup or writer call; until then lookups give the absent values and names
// are "".
void http_tables_init() {
    name_table_build(&g_http_names, g_name_entries, g_name_buckets, HTTP_NAME_IDS, HDR_UNKNOWN,
                     g_http_name_rows);
    name_table_build(&g_http_tokens, g_token_entries, g_token_buckets, HTTP_TOKEN_IDS, -1,
                     g_http_token_rows);
}

int http_token_lookup(const char* text) {
    return name_table_lookup(&g_http_tokens, text);
}

// --- The connection ----------------------------------------------------------------------

int http_basic_auth_ok(const char* credential) {
    // 131 decoded bytes and a NUL. A longer credential makes base64_decode return -1 and is
    // refused.
    char text[132];
    int n = base64_decode(credential, text, sizeof text);
    if (n < 0) return 0;  // longer than any credential this device takes
    const char* colon = static_cast<const char*>(memchr(text, ':', static_cast<size_t>(n)));
    // Only the text after the first colon is the password, so the user name plays no part. Without
    // a colon the whole text is compared. For example, a decoded "user:pw" has n 7 and the colon
    // at 4, so the 2 bytes "pw" are compared.
    const char* pw = colon ? colon + 1 : text;
    size_t length = static_cast<size_t>(n - (pw - text));
    const char* stored = g_params.passwd ? g_params.passwd : "";
    // Length first, so an empty stored password matches only an empty given one.
    return length == strlen(stored) && memcmp(pw, stored, length) == 0;
}

void http_connection_init(HttpConnection* c, ConnStream* stream) {
    c->stream = stream;
    // CR LF line ends by default. The default request-line callback accepts every path.
    c->line_mode = LEX_CRLF;
    c->on_request_line = http_accept_request_line;
    c->allow = HTTP_ALLOW_WEB;
    http_reset(c);
}

void http_reset(HttpConnection* c) {
    c->content_type = TOK_NONE;
    c->transfer_encoding = TOK_NONE;
    // -1 means no Content-Length was given; the body readers then read to the end of the stream.
    c->content_length = -1;
    // Tells the body readers they are at the body's start: the first chunk has no CR LF before it,
    // and a multipart body still has its preamble.
    c->first_chunk = 1;
    c->header_bytes = 0;
    c->chunk_left = 0;
    c->last_chunk_seen = 0;
    c->body_bytes_read = 0;
    c->status_index = ST_OK;
    c->authorized = 0;
    c->credential = 0;
    c->job_name[0] = c->user[0] = c->machine[0] = '\0';
    c->pages = 0;
    c->host[0] = '\0';
    c->boundary[0] = c->delimiter[0] = '\0';
    c->bad_request = 0;
    c->upgrade = TOK_NONE;
    c->expect_continue = 0;
    c->mp_held = c->mp_off = c->mp_held_is_data = c->mp_done = c->mp_last = 0;
}

// Accepts every method and path; a server that checks paths installs its own on_request_line.
int http_accept_request_line(HttpConnection*, int, const char*) {
    return 1;
}

int http_read_header_name(HttpConnection* c) {
    // A line that is empty ends the head, whatever follows it: a body that
    // begins with a blank or a tab is no continuation of the empty line.
    int first = stream_peek_char(c->stream);
    // Checks the first byte before reading any word, since stream_read_word would skip past a
    // blank line to the next one.
    if (first == '\r' || (c->line_mode == LEX_ANY_EOL && first == '\n')) return HDR_NONE;
    char word[64];
    if (!stream_read_word(c->stream, c->line_mode, word, sizeof word, 0)) return HDR_NONE;
    // Unknown words give HDR_UNKNOWN, the names table's absent value.
    return name_table_lookup(&g_http_names, word);
}

void http_request_parse(HttpConnection* c, const char* default_path) {
    ConnStream* s = c->stream;
    // The loop goes round only after a switch to TLS, when the client sends its request again over
    // the new channel.
    for (;;) {
        c->method = http_read_header_name(c);
        if (c->method == HDR_NONE || c->method == HDR_UNKNOWN) return;
        // These fields are not touched by http_reset, so each request line clears them here.
        c->referer[0] = c->origin[0] = c->allow_origin[0] = '\0';
        c->origin_given = 0;
        // 126 characters and the NUL; a longer target is cut.
        char target[127];
        stream_read_uri(s, c->line_mode, target, sizeof target, 0);
        UrlParts url;
        url_split(&url, target);
        const char* path = url.path;
        // A target of "/" leaves an empty path, which default_path replaces when one is given.
        if ((!path || !*path) && default_path) path = default_path;
        if (c->method == HTTP_GET || c->method == HTTP_HEAD || c->method == HTTP_POST) {
            // GET, HEAD and POST need a path, and the callback can refuse it. A target with no
            // slash, such as "*", has no path and ends the parse.
            if (!path || !c->on_request_line(c, c->method, path)) return;
        } else if (c->method == HTTP_OPTIONS) {
            if (path && *path) {
                if (!c->on_request_line(c, c->method, path)) return;
            } else if (target[0] != '*') {
                return;
            }
        } else {
            return;
        }
        // Skips the rest of the request line, the protocol version, before the headers.
        stream_skip_line(s, c->line_mode, 0);
        while (parse_header(c, http_read_header_name(c))) {
        }
        // A stream that runs TLS already ignores Upgrade.
        if (c->method != HTTP_OPTIONS || c->upgrade != TOK_TLS_1_2 || s->tls) return;
        if (!switch_to_tls(c)) return;
        // The request over TLS is a new one, so its state starts fresh. default_path no longer
        // applies to it.
        http_reset(c);
        default_path = nullptr;
    }
}

// --- Bodies ------------------------------------------------------------------------------

int http_next_chunk(HttpConnection* c) {
    ConnStream* s = c->stream;
    if (s->end && s->buffer.length <= 0) return 0;
    if (!c->first_chunk) {
        // Each chunk after the first ends in CR LF. Anything else there ends the body.
        int cr = stream_get_char(s), lf = stream_get_char(s);
        if (cr != '\r' || lf != '\n') {
            mark_ended(s);
            return 0;
        }
    }
    c->first_chunk = 0;
    // A size line without digits, cut short or out of range ends the body
    // without its closing chunk.
    if (!isxdigit(stream_peek_char(s))) {
        mark_ended(s);
        return 0;
    }
    // stream_read_hex stops growing above LEX_NUMBER_MAX, so a huge size stays above
    // CHUNK_SIZE_MAX and is rejected. For example, "1A;ext\r\n" gives 26, and the skip drops
    // ";ext".
    int64_t size = stream_read_hex(s, 0);
    if (!stream_skip_line(s, c->line_mode, 0) || size > CHUNK_SIZE_MAX) {
        mark_ended(s);
        return 0;
    }
    // A size of 0 is the last chunk. Its trailer lines are skipped, and the stream is then ended
    // so no later read goes past this body.
    if (size > 0) {
        c->chunk_left = static_cast<int>(size);
        return 1;
    }
    c->last_chunk_seen = 1;
    for (;;) {  // trailer lines up to the empty line
        if (stream_at_eol(s, c->line_mode)) {
            stream_skip_line(s, c->line_mode, 0);
            break;
        }
        if (!stream_skip_line(s, c->line_mode, 0)) break;
    }
    mark_ended(s);
    return 0;
}

int http_chunk_peek(HttpConnection* c, BufDesc* view) {
    *view = BufDesc{};
    if (c->chunk_left == 0 && !http_next_chunk(c)) return 0;
    if (!stream_peek(c->stream, view, 0)) return 0;
    // The view never reaches past the current chunk. The caller lowers chunk_left by what it uses,
    // as http_body_consume does.
    if (view->length > c->chunk_left) view->length = c->chunk_left;
    return view->length > 0;
}

int http_multipart_peek(HttpConnection* c, BufDesc* view) {
    *view = BufDesc{};
    // A body read without http_part_next first skips the preamble and the first part's headers
    // here.
    if (c->first_chunk) multipart_start(c);
    const char* delim = c->delimiter;
    const int dlen = static_cast<int>(strlen(delim));
    for (;;) {
        if (c->mp_done) return 0;
        // Delimiter bytes held from the stream that did not complete the delimiter are served as
        // data straight out of c->delimiter; mp_off counts what has already been given out.
        if (c->mp_held_is_data) {
            set_view(view, delim + c->mp_off, c->mp_held - c->mp_off);
            return 1;
        }
        BufDesc v;
        if (!stream_peek(c->stream, &v, 0) || v.length <= 0) {
            // The body ended inside what looked like the delimiter: it was data.
            if (c->mp_held == 0) return 0;
            c->mp_held_is_data = 1;
            continue;
        }
        // Some of the delimiter was already matched and consumed, so the next bytes are compared
        // with its rest. For example, with delimiter "\r\n--xyz", a view "\r\n--" held 4 bytes;
        // "xyz" then completes it, while "abc" makes the 4 held bytes data.
        if (c->mp_held > 0) {
            int k = std::min(dlen - c->mp_held, static_cast<int>(v.length));
            if (memcmp(v.data, delim + c->mp_held, static_cast<size_t>(k)) != 0) {
                c->mp_held_is_data = 1;
                continue;
            }
            stream_skip(c->stream, k);
            c->mp_held += k;
            if (c->mp_held == dlen) c->mp_done = 1;
            continue;
        }
        const uint8_t* cr = static_cast<const uint8_t*>(memchr(v.data, '\r', v.length));
        // Data up to the next CR, or the whole view when it has none, goes out in one piece. Only
        // a CR can start the delimiter.
        if (cr != v.data) {
            set_view(view, v.data, cr ? static_cast<int>(cr - v.data) : v.length);
            return 1;
        }
        // Only as much of the delimiter as the view holds can be compared. A match that runs to
        // the end of the view is consumed and held until the next view decides it.
        int k = std::min(dlen, static_cast<int>(v.length));
        if (memcmp(v.data, delim, static_cast<size_t>(k)) != 0) {
            // Not the delimiter: data up to the next CR.
            const void* next = memchr(v.data + 1, '\r', v.length - 1);
            set_view(
                view, v.data,
                next ? static_cast<int>(static_cast<const uint8_t*>(next) - v.data) : v.length);
            return 1;
        }
        stream_skip(c->stream, k);
        c->mp_held = k;
        if (k == dlen) c->mp_done = 1;
    }
}

// --- The part reader ---------------------------------------------------------------------

namespace {

// A parameter's value at p (after "="): quoted up to the closing quote, or
// bare up to ";" or a blank; cut to size.  Returns where the value ends.
const char* disposition_value(const char* p, char* out, size_t size) {
    size_t n = 0;
    auto keep = [&](char ch) {
        // Characters beyond size - 1 are dropped, but the scan still goes on to the value's end so
        // the caller lands after it.
        if (n + 1 < size) out[n++] = ch;
    };
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
            // A backslash keeps the character after it, so an escaped quote does not end the
            // value.
            if (*p == '\\' && p[1]) ++p;
            keep(*p);
        }
        if (*p == '"') ++p;
    } else {
        for (; *p && *p != ';' && *p != ' ' && *p != '\t'; ++p) keep(*p);
    }
    if (size > 0) out[n] = '\0';
    return p;
}

// 1 when line (a whole line, cut to its buffer) is the opening delimiter:
// the boundary and nothing but blanks after it.
bool opening_delimiter(const char* line, const char* boundary) {
    size_t n = strlen(boundary);
    if (strncmp(line, boundary, n) != 0) return false;
    // Blanks after the boundary are allowed; any other character makes the line something else,
    // such as the closing delimiter.
    for (const char* p = line + n; *p; ++p)
        if (*p != ' ' && *p != '\t') return false;
    return true;
}

}  // namespace

int http_header_parameter(const char* params, const char* name, char* out, size_t size) {
    // out is "" on every failure, so a caller can use it without checking the result.
    if (size > 0) out[0] = '\0';
    const char* p = params;
    size_t want = strlen(name);
    for (;;) {
        // To the ";" that starts the next parameter, over quoted values.
        while (*p && *p != ';') {
            if (*p++ != '"') continue;
            for (; *p && *p != '"'; ++p)
                if (*p == '\\' && p[1]) ++p;
            if (*p) ++p;
        }
        if (!*p) return 0;
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        size_t key = strcspn(p, "=; \t");
        const char* v = p + key;
        while (*v == ' ' || *v == '\t') ++v;
        // A parameter without "=" is passed over.
        if (*v != '=') {
            p = v;
            continue;
        }
        ++v;
        while (*v == ' ' || *v == '\t') ++v;
        // The length check stops "boundaryx" from matching "boundary". The name compare ignores
        // case.
        bool wanted = key == want && strncasecmp(p, name, want) == 0;
        size_t n = 0;
        bool fits = true;
        auto keep = [&](char ch) {
            if (n + 1 < size)
                out[n++] = ch;
            else
                fits = false;
        };
        if (*v == '"') {
            for (++v; *v && *v != '"'; ++v) {
                if (*v == '\\' && v[1]) ++v;
                if (wanted) keep(*v);
            }
            // A quoted value with no closing quote is refused.
            if (wanted && *v != '"') fits = false;  // no closing quote
            p = *v ? v + 1 : v;
        } else {
            for (; *v && *v != ';' && *v != ' ' && *v != '\t'; ++v)
                if (wanted) keep(*v);
            p = v;
        }
        if (!wanted) continue;
        // The first parameter with the wanted name decides: a value that did not fit, or an empty
        // one, gives "" and 0. For example, `multipart/form-data; boundary="a b"` gives "a b" and
        // 1.
        if (size > 0) out[fits ? n : 0] = '\0';
        return fits && n > 0 ? 1 : 0;
    }
}

void http_disposition_parse(const char* value, HttpPart* part) {
    *part = HttpPart{};
    const char* p = value;
    // The disposition type, then "; name=value" parameters.
    p += strcspn(p, ";");
    while (*p == ';') {
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        size_t key = strcspn(p, "=; \t");
        const char* after = p + key;
        while (*after == ' ' || *after == '\t') ++after;
        if (*after != '=') {
            p += strcspn(p, ";");
            continue;
        }
        ++after;
        while (*after == ' ' || *after == '\t') ++after;
        if (key == 4 && strncasecmp(p, "name", 4) == 0) {
            p = disposition_value(after, part->name, sizeof part->name);
        } else if (key == 8 && strncasecmp(p, "filename", 8) == 0) {
            p = disposition_value(after, part->filename, sizeof part->filename);
            // Set even for an empty filename, so a file field sent with no file still shows as
            // one.
            part->has_filename = 1;
        } else {
            char skip[2];
            // Any other parameter is read into a 2-byte buffer just to step over its value, quotes
            // included.
            p = disposition_value(after, skip, sizeof skip);
        }
        p += strcspn(p, ";");
    }
}

int http_multipart_ok(const HttpConnection* c) {
    size_t n = strlen(c->boundary);
    // The boundary must be "--" plus 1 to MULTIPART_BOUNDARY_MAX characters. A chunked body is not
    // read as multipart.
    return c->content_type == TOK_MULTIPART && n > 2 && n <= 2 + MULTIPART_BOUNDARY_MAX &&
           c->transfer_encoding != TOK_CHUNKED;
}

void http_body_bound(HttpConnection* c) {
    ConnStream* s = c->stream;
    if (c->content_length < 0 || c->transfer_encoding == TOK_CHUNKED) return;
    // The stream offset where the body ends. For example, header_bytes 300 and content_length 50
    // give 350.
    int64_t end = static_cast<int64_t>(c->header_bytes) + c->content_length;
    if (end > INT32_MAX) return;
    s->read_limit = static_cast<int32_t>(end);
    int64_t here = static_cast<int64_t>(s->skipped);
    // Buffered bytes past the body's end are cut from the view. For example, skipped 300 with 80
    // buffered leaves 50.
    if (s->buffer.length > end - here)
        s->buffer.length = static_cast<int32_t>(std::max<int64_t>(end - here, 0));
}

int http_part_next(HttpConnection* c, HttpPart* part) {
    *part = HttpPart{};
    ConnStream* s = c->stream;
    if (!http_multipart_ok(c) || c->mp_last) return 0;
    // The first call reads the preamble line by line. Clearing first_chunk keeps
    // http_multipart_peek from looking for the boundary again.
    if (c->first_chunk) {
        // The preamble: lines up to the opening delimiter.
        c->first_chunk = 0;
        // Room for the boundary and a little padding; a longer line is cut to this buffer.
        char line[MULTIPART_BOUNDARY_MAX + 16];
        for (;;) {
            if (!stream_read_line(s, LEX_CRLF, line, sizeof line, 0)) {
                c->mp_last = 1;
                return 0;
            }
            if (opening_delimiter(line, c->boundary)) break;
            if (strncmp(line, c->boundary, strlen(c->boundary)) == 0 &&
                strncmp(line + strlen(c->boundary), "--", 2) == 0) {
                c->mp_last = 1;  // a closing delimiter first: no parts
                return 0;
            }
        }
    } else {
        BufDesc v;
        while (http_multipart_peek(c, &v)) http_body_consume(c, v.length);
        // The body ended before a delimiter, so there is no next part.
        if (!c->mp_done) {
            c->mp_last = 1;
            return 0;
        }
        // After the delimiter: "--" closes the body, else padding and the line end.
        if (stream_peek_char(s) == '-') {
            stream_skip(s, 1);
            if (stream_peek_char(s) == '-') {
                stream_skip(s, 1);
                c->mp_last = 1;
                return 0;
            }
        }
        if (!stream_skip_line(s, LEX_CRLF, 0)) {
            c->mp_last = 1;
            return 0;
        }
    }
    // The part's headers up to the empty line.
    for (;;) {
        if (stream_at_eol(s, LEX_CRLF)) {
            if (!stream_skip_line(s, LEX_CRLF, 0)) break;
            // The part's data starts here, so the delimiter state starts fresh for
            // http_multipart_peek.
            c->mp_held = c->mp_off = c->mp_held_is_data = c->mp_done = 0;
            return 1;
        }
        char line[512];
        // Folded header lines are joined. A line longer than 511 bytes is cut.
        if (!stream_read_line(s, LEX_CRLF, line, sizeof line, 1)) break;
        constexpr const char* NAME = "Content-Disposition:";
        if (strncasecmp(line, NAME, strlen(NAME)) == 0) {
            int had = part->name[0] != '\0';
            HttpPart found;
            http_disposition_parse(line + strlen(NAME), &found);
            // Only the first Content-Disposition is kept; later ones are parsed but dropped.
            if (!had) *part = found;
        }
    }
    // The body ended inside the part's headers, so no part is returned.
    c->mp_last = 1;
    *part = HttpPart{};
    return 0;
}

int http_part_whole(const HttpConnection* c) {
    // 1 once the delimiter after the current part's data matched, that is, the part was read to
    // its end rather than the body stopping early.
    return c->mp_done;
}

void http_body_drain(HttpConnection* c, Tick timeout) {
    ConnStream* s = c->stream;
    // The time-out set here stays on the stream after the drain.
    s->timeout = static_cast<int32_t>(timeout);
    if (c->transfer_encoding == TOK_CHUNKED) {
        // Chunk by chunk up to the closing one (a malformed size line ends
        // the stream, and with it the drain).
        BufDesc v;
        while (http_chunk_peek(c, &v)) {
            stream_skip(s, v.length);
            c->chunk_left -= v.length;
        }
        return;
    }
    // Without a length a request other than POST has no body: waiting for
    // one would only hold the answer up (a browser keeps its side open).  A
    // POST body without a length runs to the client's close, as the form
    // readers take it, so that one is read until the client pauses.
    if (c->content_length < 0 && c->method != HTTP_POST) return;
    int64_t left = -1;
    if (c->content_length >= 0 && c->transfer_encoding != TOK_CHUNKED)
        left = static_cast<int64_t>(c->header_bytes) + c->content_length - s->skipped;
    char piece[1024];
    while (left != 0) {
        int want = left < 0 || left > static_cast<int64_t>(sizeof piece)
                       ? static_cast<int>(sizeof piece)
                       : static_cast<int>(left);
        int n = stream_read(s, piece, want);
        // Stops at the end, at a time-out or at an error, whichever comes first.
        if (n <= 0) break;
        if (left > 0) left -= n;
    }
}

int http_body_peek(HttpConnection* c, BufDesc* view) {
    *view = BufDesc{};
    // A multipart body is read through the delimiter search even when chunked is also set.
    if (c->content_type == TOK_MULTIPART) return http_multipart_peek(c, view);
    if (c->transfer_encoding == TOK_CHUNKED) return http_chunk_peek(c, view);
    return plain_peek(c, view);
}

void http_body_consume(HttpConnection* c, int n) {
    if (n <= 0) return;
    c->body_bytes_read += n;
    // Held delimiter bytes are not in the stream buffer, so consuming them only advances mp_off.
    // Once all are given out, the hold is cleared.
    if (c->content_type == TOK_MULTIPART && c->mp_held_is_data) {
        // Held delimiter bytes that turned out to be data.
        c->mp_off += std::min(n, c->mp_held - c->mp_off);
        if (c->mp_off == c->mp_held) c->mp_held = c->mp_off = c->mp_held_is_data = 0;
        return;
    }
    stream_skip(c->stream, n);
    if (c->transfer_encoding == TOK_CHUNKED && c->content_type != TOK_MULTIPART)
        c->chunk_left -= std::min(n, c->chunk_left);
}

int http_body_view(HttpConnection* c, BufDesc* view) {
    *view = BufDesc{};
    // Multipart bodies are read through http_body_peek and http_body_consume or the part reader,
    // not through this function.
    if (c->content_type == TOK_MULTIPART) return 0;
    if (!http_body_peek(c, view)) return 0;
    http_body_consume(c, view->length);
    return 1;
}

int http_body_read(HttpConnection* c, void* buf, int n) {
    auto* out = static_cast<uint8_t*>(buf);
    int got = 0;
    BufDesc v;
    // Copies across as many views as it takes. Fewer than n bytes come back when the body ends
    // first.
    while (got < n && http_body_peek(c, &v)) {
        int k = std::min(n - got, static_cast<int>(v.length));
        memcpy(out + got, v.data, static_cast<size_t>(k));
        http_body_consume(c, k);
        got += k;
    }
    return got;
}

int64_t http_body_left(HttpConnection* c) {
    if (c->content_type == TOK_MULTIPART) {
        if (c->mp_done) return 0;
        if (c->content_length < 0) return -1;
        // An estimate: the bytes left in the stream less the closing delimiter, the boundary plus
        // 6 bytes for CR LF, "--" and CR LF. For example, length 1000, header_bytes 200, skipped
        // 600 and boundary "--abc" give 589.
        int64_t left = static_cast<int64_t>(c->content_length) + c->header_bytes -
                       c->stream->skipped - static_cast<int64_t>(strlen(c->boundary)) - 6;
        return std::max<int64_t>(left, 0);
    }
    if (c->transfer_encoding == TOK_CHUNKED) return CHUNKED_BODY_LEFT;
    if (c->content_length < 0) return -1;
    return c->content_length - c->body_bytes_read;
}

int http_body_complete(HttpConnection* c) {
    if (c->transfer_encoding == TOK_CHUNKED && c->content_type != TOK_MULTIPART)
        return c->last_chunk_seen;
    // -1 lengths never match body_bytes_read, so the last case covers bodies without a length.
    if (c->content_length >= 0) return c->body_bytes_read == c->content_length;
    // Without a length, the body is complete only when the peer closed the stream, not when it
    // ended by a time-out or an error.
    return c->stream->end && c->stream->end_result == IO_CLOSED;
}

int http_read_u8(HttpConnection* c, uint8_t* value) {
    return http_body_read(c, value, 1) == 1;
}

int http_read_u16(HttpConnection* c, uint16_t* value) {
    uint8_t b[2];
    // Big-endian. A short body returns 0 after consuming what was there.
    if (http_body_read(c, b, 2) != 2) return 0;
    *value = get_be16(b);
    return 1;
}

int http_read_u32(HttpConnection* c, uint32_t* value) {
    uint8_t b[4];
    if (http_body_read(c, b, 4) != 4) return 0;
    *value = get_be32(b);
    return 1;
}

// --- Writers -----------------------------------------------------------------------------

void http_status_line(HttpConnection* c, int status) {
    // An out-of-range status prints an empty status text.
    const char* text = status >= 0 && status < HTTP_STATUS_IDS ? g_http_status_lines[status] : "";
    stream_spool_printf(c->stream, "HTTP/1.1 %s\r\n", text);
}

void http_header_line(HttpConnection* c, int header, int value) {
    const char* name = name_table_name(&g_http_names, header);
    // Content-Length takes value as a number. Every other header takes it as a token id printed by
    // its name.
    if (header == HDR_CONTENT_LENGTH)
        stream_spool_printf(c->stream, "%s: %d\r\n", name, value);
    else
        stream_spool_printf(c->stream, "%s: %s\r\n", name, name_table_name(&g_http_tokens, value));
}

void http_allow_line(HttpConnection* c) {
    stream_spool_printf(c->stream, "%s: %s\r\n", name_table_name(&g_http_names, HDR_ALLOW),
                        c->allow ? c->allow : "");
}

void http_headers_end(HttpConnection* c) {
    // The empty line that ends the head; body bytes follow it.
    stream_spool_write(c->stream, "\r\n", 2);
}

void http_write_u8(HttpConnection* c, uint8_t value) {
    stream_spool_write(c->stream, &value, 1);
}

void http_write_u16(HttpConnection* c, uint16_t value) {
    uint8_t b[2];
    // Network byte order, as the read functions above expect.
    put_be16(b, value);
    stream_spool_write(c->stream, b, 2);
}

void http_write_u32(HttpConnection* c, uint32_t value) {
    uint8_t b[4];
    put_be32(b, value);
    stream_spool_write(c->stream, b, 4);
}
