// The HTTP message layer under the web server and the IPP server: the
// `HttpConnection` that holds one request and its response on a
// `ConnStream`, the request parser with its fixed name tables, the readers
// of plain, chunked and multipart bodies and the writers of status and
// header lines.
//
// The server speaks one request per connection; the one exception is the
// switch to TLS on "OPTIONS" with an Upgrade header: "101 Switching
// Protocols", the handshake, then over TLS the OPTIONS request's own answer
// ("200 OK" with the Allow list), after which the next request is read from
// the same connection.  The writers go to the stream's spool, which the
// caller sends.
//
// Everything that reads or writes the stream is task only; the tables,
// http_token_lookup and name_table_lookup are callable from anywhere once
// http_tables_init has run.
#pragma once

#include <cstdint>

#include "core/stream.h"

// --- Name tables -----------------------------------------------------------------------
// A text looked up, ignoring case, through a chained hash table keyed by
// string_hash: one entry per id, twice as many bucket heads as ids.
struct NameHashEntry {
    const char* name = nullptr;
    int length = 0;
    NameHashEntry* next = nullptr;
};
struct NameTable {
    NameHashEntry* entries = nullptr;  // one per id
    NameHashEntry** buckets = nullptr;
    int ids = 0;
    int absent = 0;  // the result for a name not in the table
};
// One row of a table's data: {name, id}, the list ended by a row without a name.
struct NameRow {
    const char* name;
    int id;
};
void name_table_build(NameTable* table, NameHashEntry* entries, NameHashEntry** buckets, int ids,
                      int absent, const NameRow* rows);
int name_table_lookup(const NameTable* table, const char* name);
// The name of an id, "" for an id without one.
const char* name_table_name(const NameTable* table, int id);

// Method and header names (data/http_names.cpp).
constexpr int HTTP_GET = 0;
constexpr int HTTP_POST = 1;
constexpr int HTTP_OPTIONS = 2;
constexpr int HDR_CONNECTION = 4;
constexpr int HDR_PRAGMA = 6;
constexpr int HDR_TRANSFER_ENCODING = 8;
constexpr int HDR_UPGRADE = 9;
constexpr int HDR_AUTHORIZATION = 16;
constexpr int HDR_EXPECT = 17;
constexpr int HDR_HOST = 19;
constexpr int HDR_REFERER = 28;
constexpr int HDR_ORIGIN = 31;
constexpr int HDR_ALLOW = 32;
constexpr int HDR_CONTENT_LENGTH = 36;
constexpr int HDR_CONTENT_TYPE = 40;
constexpr int HDR_VYR_USER = 53;
constexpr int HDR_VYR_JOBNAME = 54;
constexpr int HDR_VYR_MACHINE = 55;
constexpr int HDR_VYR_PRINTER = 56;
constexpr int HDR_VYR_PAGES = 57;
constexpr int HDR_NONE = 58;     // no name: the empty line that ends the head
constexpr int HDR_UNKNOWN = 59;  // a name not in the table
constexpr int HTTP_HEAD = 60;    // answered as GET, without the body
constexpr int HTTP_NAME_IDS = 61;
// Tokens.
constexpr int TOK_CLOSE = 1;
constexpr int TOK_UPGRADE = 2;
constexpr int TOK_MULTIPART = 3;
constexpr int TOK_MULTIPART_FORM = 4;
constexpr int TOK_TEXT_HTML = 5;
constexpr int TOK_APPLICATION_IPP = 6;
constexpr int TOK_NO_CACHE = 7;
constexpr int TOK_CHUNKED = 8;
constexpr int TOK_BASIC = 9;
constexpr int TOK_TLS_1_0 = 11;
constexpr int TOK_TLS_1_1 = 12;
constexpr int TOK_TLS_1_2 = 13;
constexpr int TOK_NONE = 16;
constexpr int HTTP_TOKEN_IDS = 17;
// Status lines.
constexpr int ST_CONTINUE = 0;
constexpr int ST_SWITCHING = 1;
constexpr int ST_OK = 2;
constexpr int ST_BAD_REQUEST = 3;
constexpr int ST_UNAUTHORIZED = 4;
constexpr int ST_FORBIDDEN = 5;
constexpr int ST_NOT_FOUND = 6;
constexpr int ST_NOT_ALLOWED = 7;
constexpr int ST_UNAVAILABLE = 10;
constexpr int HTTP_STATUS_IDS = 13;

extern const NameRow g_http_name_rows[];
extern const NameRow g_http_token_rows[];
extern const char* const g_http_status_lines[HTTP_STATUS_IDS];
extern NameTable g_http_names;
extern NameTable g_http_tokens;

// The Allow lists of the web server and of the IPP server.
constexpr const char* HTTP_ALLOW_WEB = "GET, HEAD, POST, OPTIONS";
constexpr const char* HTTP_ALLOW_IPP = "POST, OPTIONS";

// The longest multipart boundary (RFC 2046).
constexpr int MULTIPART_BOUNDARY_MAX = 70;

// --- The connection ---------------------------------------------------------------------
struct HttpConnection;
// The request line's handler: method index and path; 1 to go on with the
// headers, 0 to stop parsing.
using RequestLineHandler = int (*)(HttpConnection* c, int method, const char* path);

struct HttpConnection {
    RequestLineHandler on_request_line = nullptr;
    ConnStream* stream = nullptr;
    int line_mode = 1;        // LEX_CRLF; the upload readers switch to LEX_ANY_EOL
    int content_length = -1;  // -1: none given
    int header_bytes = 0;     // the stream's skipped count at the end of the head
    int chunk_left = 0;       // bytes left of the current chunk
    int last_chunk_seen = 0;  // a chunked body's closing chunk of size 0 arrived
    int64_t body_bytes_read = 0;
    int content_type = TOK_NONE;  // token id; 3 for both multipart types; -1 unknown
    int transfer_encoding = TOK_NONE;
    char boundary[80] = {};  // "--" and the multipart boundary
    int status_index = ST_OK;
    int authorized = 0;  // 1 when a Basic credential carried the password
    int credential = 0;  // 1 when a Basic credential came, right or wrong
    int method = HDR_NONE;
    char job_name[64] = {};
    char user[64] = {};
    char machine[64] = {};
    int pages = 0;
    char referer[128] = {};
    char origin[128] = {};
    int origin_given = 0;  // an Origin header came, even one whose value was not kept
    char allow_origin[128] = {};
    char host[128] = {};
    int first_chunk = 1;
    int target = 0;
    int bad_request = 0;  // 1 when a header value was malformed (a Content-Length)
    int upgrade = TOK_NONE;
    // The methods the server takes, for the Allow header of an OPTIONS answer.
    const char* allow = HTTP_ALLOW_WEB;
    int expect_continue = 0;  // "Expect: 100-continue": the client waits before its body
    // Multipart: the part's closing delimiter CR LF "--boundary", the bytes of
    // it consumed while deciding, and whether the part has ended.
    char delimiter[84] = {};
    int mp_held = 0;
    int mp_off = 0;  // of the held bytes already delivered as data
    int mp_held_is_data = 0;
    int mp_done = 0;
    int mp_last = 0;  // the part reader found the closing delimiter or the body's end
};

// One part of a multipart body as the part reader found it: the name and
// filename of its Content-Disposition header (each cut to its buffer).
struct HttpPart {
    char name[64];
    char filename[128];
    int has_filename;  // a filename parameter came, possibly empty
};

void http_connection_init(HttpConnection* c, ConnStream* stream);
void http_reset(HttpConnection* c);
// The base request-line handler: accepts every request line.
int http_accept_request_line(HttpConnection* c, int method, const char* path);
// 1 when a Basic credential carries the device's password (passwd); the
// parser calls it for the Authorization header.
int http_basic_auth_ok(const char* credential);

// --- Anywhere ------------------------------------------------------------------------------
void http_tables_init();
int http_token_lookup(const char* text);

// --- Task only -----------------------------------------------------------------------------
int http_read_header_name(HttpConnection* c);
// Parses the request line and the whole head; default_path (or null) stands
// for a missing path.
void http_request_parse(HttpConnection* c, const char* default_path);

// Bodies.  A view points into the stream's buffer (or the connection) and
// stays valid until the next read; http_body_consume takes n of its bytes.
// Each returns 1 with a non-empty view, 0 at the end of the body.
int http_next_chunk(HttpConnection* c);
int http_chunk_peek(HttpConnection* c, BufDesc* view);
int http_multipart_peek(HttpConnection* c, BufDesc* view);

// The part reader.  A multipart body is walked part by part: http_part_next
// moves to the next part (skipping the preamble before the first, the rest
// of the current one otherwise) and reads its headers; its content is then
// read with http_body_peek / http_body_consume / http_body_read, which end at
// the part's delimiter.  1 when a part starts; 0 at the closing delimiter,
// when the body ends first (also inside a part's headers), or when the
// request is no multipart body the reader can walk.
int http_part_next(HttpConnection* c, HttpPart* part);
// 1 when the current part's content ended at its delimiter, 0 when the body
// ended (closed, timed out) before.
int http_part_whole(const HttpConnection* c);
// 1 for a multipart type with a boundary of 1 to 70 characters and a body
// that is not chunked.
int http_multipart_ok(const HttpConnection* c);
// Ends the stream at the end of a body whose Content-Length is known, so
// that no reader waits for bytes past it (nothing for other bodies).
void http_body_bound(HttpConnection* c);
// Reads and drops what the client still sends of its body (up to the end of
// its Content-Length or its closing chunk; a POST without either until the
// client pauses), each read waiting at most timeout ticks: a refusal then
// reaches a client that is still sending instead of a reset.  A request of
// another method that announced no body returns at once.
void http_body_drain(HttpConnection* c, Tick timeout);
// The value of the parameter name (any case) in a header's parameters
// ("; charset=x; boundary=\"a b\""): quoted up to the closing quote (a
// backslash takes the next byte as it is) or bare up to ";" or a blank
// (anywhere).  1 when found, not empty and within size - 1 characters;
// otherwise out is left empty.
int http_header_parameter(const char* params, const char* name, char* out, size_t size);
// Parses a Content-Disposition value ("form-data; name=\"f\"; filename=\"a.txt\"")
// into part (anywhere).  Quoted values end at their closing quote (a
// backslash takes the next byte as it is); bare ones at ";" or a blank.
void http_disposition_parse(const char* value, HttpPart* part);
int http_body_peek(HttpConnection* c, BufDesc* view);
void http_body_consume(HttpConnection* c, int n);
// The next body bytes, consumed (nothing for multipart bodies).
int http_body_view(HttpConnection* c, BufDesc* view);
// Up to n body bytes into buf; the count read (0 at the end of the body).
int http_body_read(HttpConnection* c, void* buf, int n);
// Bytes of body left: Content-Length less what was read, 1000000 for a
// chunked body, the part's estimate for a multipart one (0 once it ended),
// -1 when no length was given.
int64_t http_body_left(HttpConnection* c);
// 1 when the body ended as the request announced it: all Content-Length
// bytes, the closing chunk, or without either the peer's close; 0 when the
// connection closed, failed or timed out before.
int http_body_complete(HttpConnection* c);
int http_read_u8(HttpConnection* c, uint8_t* value);
int http_read_u16(HttpConnection* c, uint16_t* value);
int http_read_u32(HttpConnection* c, uint32_t* value);

// Writers (to the stream's spool).
void http_status_line(HttpConnection* c, int status);
// "%s: %s\r\n" with the header and token names; Content-Length (36) takes a number.
void http_header_line(HttpConnection* c, int header, int token_or_number);
// "Allow: " and the connection's list of methods.
void http_allow_line(HttpConnection* c);
void http_headers_end(HttpConnection* c);
void http_write_u8(HttpConnection* c, uint8_t value);
void http_write_u16(HttpConnection* c, uint16_t value);
void http_write_u32(HttpConnection* c, uint32_t value);
