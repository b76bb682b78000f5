/*
 * Implements the bounded text writer and the small text helpers the page generators use. An
 * HtmlOut appends into its caller's buffer and keeps it NUL-terminated. When the buffer is full it
 * either hands the text to its flush function and starts again at the beginning, or drops the rest
 * and sets cut. out_puts, out_printf, html_escape, url_encode and the width rows all end in
 * out_put, so they share that behaviour. The other helpers are plain text functions: Base64 in
 * both directions, URL splitting, bounded copies, a case-insensitive hash and a checked decimal
 * parser.
 */
#include "core/html_text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Indexed by a 6-bit value; base64_value below maps each character back to its index.
const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Returns the index of c in BASE64, so for any index i, base64_value(BASE64[i]) == i.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// --- The bounded writer ------------------------------------------------------------

void out_init(HtmlOut* out, char* buf, size_t size) {
    *out = HtmlOut{};
    out->buf = buf;
    out->size = size;
    // The area holds an empty text from the start, so buf can be shown even before anything is
    // written.
    if (size > 0) buf[0] = '\0';
}

size_t out_room(const HtmlOut* out) {
    // One byte is always kept for the NUL. For example, size 16 and len 15 leave 0; size 16 and
    // len 10 leave 5.
    return out->size > out->len + 1 ? out->size - out->len - 1 : 0;
}

void out_flush(HtmlOut* out) {
    // Only a non-empty area is handed on. len then restarts at 0 so the same area is reused.
    if (out->flush && out->len > 0) out->flush(out->context, out->buf, out->len);
    out->len = 0;
    if (out->size > 0) out->buf[0] = '\0';
}

void out_put(HtmlOut* out, const char* text, size_t length) {
    while (length > 0) {
        // Copies as much as fits now. What remains is copied on the next pass, after a flush has
        // emptied the area.
        size_t n = length < out_room(out) ? length : out_room(out);
        memcpy(out->buf + out->len, text, n);
        out->len += n;
        out->buf[out->len] = '\0';
        text += n;
        length -= n;
        // When the text fits exactly, the full area is left unflushed; a flush happens only when
        // more text has to go in.
        if (length == 0) break;
        // With no flush function there is nowhere to send the full area. A size below 2 has no
        // room even after a flush. In both cases the rest of the text is dropped.
        if (!out->flush || out->size < 2) {
            out->cut = 1;
            return;
        }
        out_flush(out);
    }
}

void out_puts(HtmlOut* out, const char* text) {
    out_put(out, text, strlen(text));
}

void out_printf(HtmlOut* out, const char* format, ...) {
    // A zero-sized area has no room even for the NUL that vsnprintf would write.
    if (out->size == 0) return;
    va_list ap;
    va_start(ap, format);
    // out_room plus one: vsnprintf counts the NUL in its size and returns the full length it
    // wanted to write.
    int n = vsnprintf(out->buf + out->len, out_room(out) + 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) <= out_room(out)) {
        out->len += static_cast<size_t>(n);
        return;
    }
    // It did not fit: drop the cut piece and write it again in full.
    out->buf[out->len] = '\0';
    // The full text is formatted again into a heap buffer of n + 1 bytes, so out_put can split it
    // across flushes.
    auto text = std::make_unique<char[]>(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    vsnprintf(text.get(), static_cast<size_t>(n) + 1, format, ap);
    va_end(ap);
    out_put(out, text.get(), static_cast<size_t>(n));
}

void html_escape(HtmlOut* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '<':
                out_puts(out, "&lt;");
                break;
            case '>':
                out_puts(out, "&gt;");
                break;
            case '&':
                out_puts(out, "&amp;");
                break;
            case '"':
                out_puts(out, "&quot;");
                break;
            case '\'':
                out_puts(out, "&#39;");
                break;
            default:
                out_put(out, p, 1);
        }
    }
}

void url_encode(HtmlOut* out, const char* text) {
    // Each byte is read as unsigned so that isalnum gets a valid argument for bytes above 127. For
    // example, "a b/c" becomes "a%20b%2Fc".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~')
            out_put(out, reinterpret_cast<const char*>(p), 1);
        else
            out_printf(out, "%%%02X", *p);
    }
}

void out_width_row(HtmlOut* out, const int* widths) {
    if (!widths) return;
    out_puts(out, "<TR>");
    // The list ends at its first 0 entry, so no width of 0 can be written.
    for (const int* w = widths; *w; ++w) out_printf(out, "<TH WIDTH=%d>", *w);
    out_puts(out, "</TR>");
}

int html_width_row(char* buf, size_t size, const int* widths) {
    if (!widths || size == 0) return 0;
    // This local writer has no flush function, so a row longer than size - 1 is cut rather than
    // flushed.
    HtmlOut out;
    out_init(&out, buf, size);
    out_width_row(&out, widths);
    return static_cast<int>(out.len);
}

// --- Texts ------------------------------------------------------------------------------

int base64_encode(const char* text, char* out, int capacity) {
    if (capacity <= 0) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    int room = capacity - 1;
    int n = 0, line = 0;
    // Every 3 input bytes give 4 characters. room > 3 makes sure a whole group and the NUL still
    // fit. When room runs out, the output ends at a group boundary.
    while (left > 0 && room > 3) {
        unsigned b0 = in[0], b1 = left > 1 ? in[1] : 0, b2 = left > 2 ? in[2] : 0;
        out[n++] = BASE64[b0 >> 2];
        out[n++] = BASE64[((b0 & 3) << 4) | (b1 >> 4)];
        // For a final group of 1 byte, the last two characters are "="; for 2 bytes, only the last
        // one is.
        out[n++] = left > 1 ? BASE64[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[n++] = left > 2 ? BASE64[b2 & 63] : '=';
        size_t used = left < 3 ? left : 3;
        in += used;
        left -= used;
        line += 4;
        // A line reaches 60 characters after 15 groups. The CR LF is added only if it and the
        // group fit, which costs 6 of the room.
        if (line >= 60 && room > 5) {
            out[n++] = '\r';
            out[n++] = '\n';
            line = 0;
            room -= 6;
        } else {
            room -= 4;
        }
    }
    out[n] = '\0';
    return n;
}

int base64_decode(const char* text, char* out, int capacity) {
    if (capacity <= 0) return -1;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    unsigned group = 0;
    int count = 0;
    // Each character adds 6 bits to group. After 4 characters the group holds 24 bits, which make
    // 3 output bytes.
    for (; base64_value(*in) >= 0; ++in) {
        group = (group << 6) | static_cast<unsigned>(base64_value(*in));
        if (++count < 4) continue;
        if (n + 3 > capacity - 1) return -1;
        out[n++] = static_cast<char>(group >> 16);
        out[n++] = static_cast<char>(group >> 8);
        out[n++] = static_cast<char>(group);
        group = 0;
        count = 0;
    }
    // A single trailing character carries only 6 bits, too few for a byte, so it is dropped.
    if (count >= 2) {
        int extra = count - 1;  // 2 characters: 1 byte, 3: 2
        if (n + extra > capacity - 1) return -1;
        // Shifts the partial group up to 24 bits. Two characters (12 bits) move up by 12, three
        // (18 bits) by 6. The bytes then sit where the full-group code reads them.
        group <<= 6 * (4 - count);
        out[n++] = static_cast<char>(group >> 16);
        if (extra == 2) out[n++] = static_cast<char>(group >> 8);
    }
    out[n] = '\0';
    return n;
}

UrlParts* url_split(UrlParts* parts, const char* text) {
    *parts = UrlParts{};
    parts->text = text;
    if (!text) return parts;
    snprintf(parts->copy, sizeof parts->copy, "%s", text);
    parts->length = static_cast<int>(strlen(parts->copy));
    // work is the copy that gets cut: NULs are written at the first "/" and ":" after the host, so
    // host and path point into it.
    memcpy(parts->work, parts->copy, sizeof parts->work);
    char* host = parts->work;
    char* slashes = strstr(parts->work, "//");
    // A "//" at the very start has no scheme in front of it (a target such as "//host/x"), so the
    // else branch gives it "http:".
    if (slashes && slashes != parts->work) {
        size_t n = static_cast<size_t>(slashes - parts->work);
        if (n >= sizeof parts->scheme) {
            *parts = UrlParts{};  // no scheme is that long
            return parts;
        }
        memcpy(parts->scheme, parts->work, n);
        host = slashes + 2;
    } else {
        snprintf(parts->scheme, sizeof parts->scheme, "http:");
        if (slashes) host = slashes + 2;
    }
    char* slash = strchr(host, '/');
    if (slash) {
        *slash = '\0';
        parts->path = slash + 1;
        const char* last = strrchr(parts->path, '/');
        parts->last = last ? last + 1 : parts->path;
    }
    char* colon = strchr(host, ':');
    if (colon) {
        *colon = '\0';
        uint64_t port = parse_u64(colon + 1);
        // A non-numeric or empty port gives UINT64_MAX or 0 from parse_u64; both end up as port 0.
        parts->port = port <= 65535 ? static_cast<int>(port) : 0;
    } else if (strcmp(parts->scheme, "ftp:") == 0) {
        parts->port = 21;
    } else if (strcmp(parts->scheme, "http:") == 0) {
        parts->port = 80;
    } else {
        *parts = UrlParts{};
        return parts;
    }
    parts->host = host;
    return parts;
}

void text_copy(char* out, size_t size, const char* text) {
    if (size == 0) return;
    // strnlen stops at size - 1, so text is never read past that many bytes.
    size_t n = text ? strnlen(text, size - 1) : 0;
    memcpy(out, text_or_empty(text), n);
    out[n] = '\0';
}

void text_copy(char* out, size_t size, std::string_view text) {
    if (size == 0) return;
    // The view need not end in a NUL, so its size alone limits the copy.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n) memcpy(out, text.data(), n);
    out[n] = '\0';
}

int string_hash(const char* text, int* length) {
    unsigned sum = 0;
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, ++n)
        sum += static_cast<unsigned>(tolower(*p));
    if (length) *length = n;
    // The mask keeps the result non-negative, so callers can take it modulo a bucket count
    // directly.
    return static_cast<int>(sum & 0x7fffffff);
}

uint64_t parse_u64(const char* text) {
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return UINT64_MAX;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Checks that value * 10 + digit stays within 64 bits before computing it. For example,
        // once value exceeds UINT64_MAX / 10, any digit returns UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}
