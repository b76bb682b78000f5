// Text output for every floor: the one bounded writer that every page, status
// block and table generator writes through, and the small HTML and URL text
// functions (escaping, encoding, table rows) that go with it.
//
// `HtmlOut` writes into a caller's area and never past it: with a flush
// function a full area is handed on and the writer starts again at its
// beginning (the web server's output area flushes to the connection), without
// one the text is cut.  Stored and peer-supplied values go into pages through
// html_escape (text and attribute values) and url_encode (values in URLs);
// the program's own UI texts and markup go in as they stand.
//
// Nothing here waits, except a writer's flush function (the web server's
// waits in its task).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// --- The bounded writer ------------------------------------------------------------
struct HtmlOut {
    char* buf = nullptr;
    size_t size = 0;  // the area; at most size - 1 characters and a NUL
    size_t len = 0;
    // Called with the area's text when it is full; null: text is cut instead.
    void (*flush)(void* context, const char* text, size_t length) = nullptr;
    void* context = nullptr;
    int cut = 0;  // 1 once text was dropped
};

void out_init(HtmlOut* out, char* buf, size_t size);
// The room left before the area is full.
size_t out_room(const HtmlOut* out);
void out_put(HtmlOut* out, const char* text, size_t length);
void out_puts(HtmlOut* out, const char* text);
void out_printf(HtmlOut* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hands the text written so far to the flush function and starts again.
void out_flush(HtmlOut* out);
// Text with "<", ">", "&", double and single quotes as character references,
// safe in element text and in quoted attribute values.
void html_escape(HtmlOut* out, const char* text);
// Every byte but letters, digits and "-._~" as %XX.
void url_encode(HtmlOut* out, const char* text);
// "<TR>", a "<TH WIDTH=%d>" per entry of the zero-terminated list and "</TR>".
void out_width_row(HtmlOut* out, const int* widths);

// Writes "<TR>", a "<TH WIDTH=%d>" per entry of the zero-terminated list and
// "</TR>"; returns the length written (0 with no list).  Never writes more
// than size - 1 characters.
int html_width_row(char* out, size_t size, const int* widths);

// --- Texts ------------------------------------------------------------------------------
// RFC 4648 Base64 of a NUL-terminated text, with a CR LF after every 60
// output characters; the output (capacity bytes with the NUL) is
// NUL-terminated.  The length written.
int base64_encode(const char* text, char* out, int capacity);
// Decodes up to the first character outside the alphabet ("=", a line
// break, the end); a trailing group of two or three characters gives one or
// two bytes.  At most capacity - 1 bytes and a NUL; -1 when the decoded text
// does not fit (out then holds nothing usable).
int base64_decode(const char* text, char* out, int capacity);
// The value of a Base64 character, -1 for any other.
int base64_value(unsigned char c);

struct UrlParts {
    const char* text = nullptr;  // as passed in
    char copy[256] = {};         // at most 255 characters of it
    int length = 0;              // of the copy
    char scheme[16] = {};        // "http:", "ftp:", ...
    const char* host = "";       // in work
    int port = 0;
    const char* path = nullptr;  // text after the "/" that ends the host; none without it
    const char* last = nullptr;  // text after the last "/"
    char work[256] = {};         // the copy, cut into host and path
};
// Splits "scheme://host:port/path"; a scheme other than http and ftp
// without a port clears every field.  Returns parts.
UrlParts* url_split(UrlParts* parts, const char* text);

// Copies at most size - 1 characters of text and the NUL; a null text copies
// as the empty one, and a size of 0 writes nothing.
void text_copy(char* out, size_t size, const char* text);
// The same for a text that need not end in a NUL (a span of a received line):
// at most size - 1 of its characters.
void text_copy(char* out, size_t size, std::string_view text);

// The text, or "" for a setting never given (a null pointer).
inline const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// Sum of the lower-cased bytes; the text's length through *length (may be null).
int string_hash(const char* text, int* length);

// The value of a text of decimal digits; UINT64_MAX for any other
// character or a value beyond 64 bits; 0 for an empty text.
uint64_t parse_u64(const char* text);
