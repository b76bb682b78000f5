// The line lexer of the text protocols.
#include "core/http_lexer.h"

#include <cstring>

namespace {

// The buffered bytes of the stream, filled by a waiting read when empty.
bool view(ConnStream* s, const uint8_t** bytes, int* count) {
    BufDesc d;
    if (!stream_peek(s, &d, 0) || d.length <= 0) return false;
    *bytes = d.data;
    *count = d.length;
    return true;
}

bool blank(int c) {
    return c == ' ' || c == '\t';
}

// 1 when the next bytes end the line (the lexer's view of stream_at_line_end).
bool at_line_end(ConnStream* s, int mode) {
    const uint8_t* p;
    int n;
    return view(s, &p, &n) && stream_at_line_end(mode, p, n);
}

// Appends c when there is room for it and the closing NUL.  A NUL in a
// line or a value becomes a blank (RFC 9110, 5.5): kept, it would end the
// text there, and what follows would be lost unseen.
void keep(char* buf, int size, int* n, int c) {
    if (buf && *n < size - 1) buf[(*n)++] = c != 0 ? static_cast<char>(c) : ' ';
}

void lexer_finish(char* buf, int size, int n) {
    if (buf && size > 0) buf[n < size ? n : size - 1] = '\0';
}

// Copies the rest of the line, folded continuations included, and cuts
// trailing blanks: the value mode of the token readers.
void copy_value(ConnStream* s, int mode, char* buf, int size, int* n) {
    for (;;) {
        const uint8_t* p;
        int count;
        if (!view(s, &p, &count) || stream_at_line_end(mode, p, count)) break;
        keep(buf, size, n, p[0]);
        stream_skip(s, 1);
    }
    while (buf && *n > 0 && blank(buf[*n - 1])) --*n;
}

// The shared body of stream_read_uri and stream_read_word.
int read_name(ConnStream* s, int mode, char* buf, int size, int value_mode, bool colon) {
    auto member = [&](int c) { return http_token_char(c) || c == '/' || (colon && c == ':'); };
    int n = 0;
    lexer_finish(buf, size, 0);
    for (;;) {  // to the first character of the name
        int c = stream_peek_char(s);
        if (c < 0 || at_line_end(s, mode) || (mode == LEX_ANY_EOL && c == '\n')) return 0;
        if (member(c)) break;
        stream_skip(s, 1);
    }
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0 || !member(c)) break;
        keep(buf, size, &n, c);
        stream_skip(s, 1);
    }
    if (value_mode) copy_value(s, mode, buf, size, &n);
    lexer_finish(buf, size, n);
    return 1;
}

// At a CR in mode LEX_CRLF: consumes CR LF (1), or leaves a CR that no LF
// follows (0; a CR at the very end of the view is consumed to look further).
int take_cr_lf(ConnStream* s) {
    const uint8_t* p;
    int n;
    if (!view(s, &p, &n) || p[0] != '\r') return 0;
    if (n >= 2) {
        if (p[1] != '\n') return 0;
        stream_skip(s, 2);
        return 1;
    }
    stream_skip(s, 1);
    if (stream_peek_char(s) != '\n') return 0;
    stream_skip(s, 1);
    return 1;
}

}  // namespace

int http_token_char(int c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 1;
    if (c <= 32 || c == 127) return 0;
    return strchr("()<>@,;:\\\"/[]?={}", c) ? 0 : 1;
}

int stream_at_line_end(int mode, const uint8_t* p, int n) {
    if (n <= 0) return 0;
    int end;
    if (p[0] == '\r')
        end = n > 1 && p[1] == '\n' ? 2 : 1;
    else if (p[0] == '\n' && mode == LEX_ANY_EOL)
        end = 1;
    else
        return 0;
    return n == end || !blank(p[end]);
}

int stream_peek_char(ConnStream* s) {
    const uint8_t* p;
    int n;
    return view(s, &p, &n) ? p[0] : -1;
}

int stream_get_char(ConnStream* s) {
    int c = stream_peek_char(s);
    if (c >= 0) stream_skip(s, 1);
    return c;
}

char* stream_read_line(ConnStream* s, int mode, char* buf, int size, int fold) {
    int n = 0;
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0) {
            lexer_finish(buf, size, n);
            return nullptr;
        }
        if (c != '\r' || mode == LEX_ANY_EOL) stream_skip(s, 1);
        if (mode == LEX_ANY_EOL) {
            if (c == '\n') break;
            if (c == '\r') {
                // Only what is already here: a lone CR must not wait for a LF.
                if (s->buffer.length > 0 && s->buffer.data[0] == '\n') stream_skip(s, 1);
                break;
            }
            keep(buf, size, &n, c);
            continue;
        }
        if (c != '\r') {
            keep(buf, size, &n, c);
            continue;
        }
        if (!take_cr_lf(s)) {
            lexer_finish(buf, size, n);
            return nullptr;
        }
        if (!fold || !blank(stream_peek_char(s))) break;
        stream_skip(s, 1);  // the continuation's first blank goes
    }
    lexer_finish(buf, size, n);
    return buf;
}

int stream_skip_line(ConnStream* s, int mode, int fold) {
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0) return 0;
        if (c != '\r' || mode == LEX_ANY_EOL) stream_skip(s, 1);
        if (mode == LEX_ANY_EOL) {
            if (c == '\n') return 1;
            if (c == '\r') {
                if (s->buffer.length > 0 && s->buffer.data[0] == '\n') stream_skip(s, 1);
                return 1;
            }
            continue;
        }
        if (c != '\r') continue;
        if (!take_cr_lf(s)) return 0;
        if (!fold || !blank(stream_peek_char(s))) return 1;
    }
}

int stream_read_token(ConnStream* s, int mode, char* buf, int size, int value_mode) {
    lexer_finish(buf, size, 0);
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0 || c == '\r' || (mode == LEX_ANY_EOL && c == '\n')) return 0;
        if (c >= 33 && !(value_mode && c == ':')) break;
        stream_skip(s, 1);
    }
    if (!buf) return 1;
    int n = 0;
    if (value_mode) {
        copy_value(s, mode, buf, size, &n);
    } else {
        for (int c = stream_peek_char(s); c >= 33; c = stream_peek_char(s)) {
            keep(buf, size, &n, c);
            stream_skip(s, 1);
        }
    }
    lexer_finish(buf, size, n);
    return 1;
}

int stream_read_uri(ConnStream* s, int mode, char* buf, int size, int value_mode) {
    return read_name(s, mode, buf, size, value_mode, true);
}

int stream_read_word(ConnStream* s, int mode, char* buf, int size, int value_mode) {
    return read_name(s, mode, buf, size, value_mode, false);
}

int stream_read_value(ConnStream* s, char* buf, int size) {
    int n = 0, looked = 0;
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0 || c == '\r' || looked + 1 >= size) break;
        ++looked;
        stream_skip(s, 1);
        if (n == 0 && (c == ':' || c == '\\')) continue;
        keep(buf, size, &n, c);
    }
    lexer_finish(buf, size, n);
    return n;
}

int stream_skip_to_char(ConnStream* s, int mode, int target) {
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0 || c == '\r' || (mode == LEX_ANY_EOL && c == '\n')) return 0;
        stream_skip(s, 1);
        if (c == target) return 1;
    }
}

int stream_skip_to_string(ConnStream* s, const char* text) {
    size_t length = strlen(text);
    if (length == 0) return 1;
    // The last bytes consumed, compared with the text after every byte.
    char window[128];
    if (length > sizeof window) return 0;
    size_t have = 0;
    for (;;) {
        int c = stream_peek_char(s);
        if (c < 0 || c == '\r') return 0;
        stream_skip(s, 1);
        if (have == length) {
            memmove(window, window + 1, length - 1);
            --have;
        }
        window[have++] = static_cast<char>(c);
        if (have == length && memcmp(window, text, length) == 0) return 1;
    }
}

int stream_at_eol(ConnStream* s, int mode) {
    int c = stream_peek_char(s);
    return c == '\r' || (mode == LEX_ANY_EOL && c == '\n');
}

int64_t stream_read_hex(ConnStream* s, int64_t value) {
    for (;;) {
        int c = stream_peek_char(s), digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return value;
        stream_skip(s, 1);
        if (value <= LEX_NUMBER_MAX) value = value * 16 + digit;
    }
}

int64_t stream_read_decimal(ConnStream* s) {
    int64_t value = 0;
    for (int c = stream_peek_char(s); c >= '0' && c <= '9'; c = stream_peek_char(s)) {
        stream_skip(s, 1);
        if (value <= LEX_NUMBER_MAX) value = value * 10 + (c - '0');
    }
    return value;
}
