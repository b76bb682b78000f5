// The HTTP layer's fixed names: methods and header names, tokens, and the
// status lines, by index.  Indices 58 (no name) and 59 (unknown name) have
// no row; HEAD, the last method to come, is 60.  The status lines 12 and
// above have no text.
#include "core/http_message.h"

// clang-format off
const NameRow g_http_name_rows[] = {
    {"GET", 0},                   {"POST", 1},                 {"OPTIONS", 2},
    {"Cache-Control", 3},         {"Connection", 4},           {"Date", 5},
    {"Pragma", 6},                {"Trailer", 7},              {"Transfer-Encoding", 8},
    {"Upgrade", 9},               {"Via", 10},                 {"Warning", 11},
    {"Accept", 12},               {"Accept-Charset", 13},      {"Accept-Encoding", 14},
    {"Accept-Language", 15},      {"Authorization", 16},       {"Expect", 17},
    {"From", 18},                 {"Host", 19},                {"If-Match", 20},
    {"If-Modified-Since", 21},    {"If-None-Match", 22},       {"If-Range", 23},
    {"If-Unmodified-Since", 24},  {"Max-Forwards", 25},        {"Proxy-Authorization", 26},
    {"Range", 27},                {"Referer", 28},             {"TE", 29},
    {"User-Agent", 30},           {"Origin", 31},              {"Allow", 32},
    {"Access-Control-Allow-Origin", 33},                       {"Content-Encoding", 34},
    {"Content-Language", 35},     {"Content-Length", 36},      {"Content-Location", 37},
    {"Content-MD5", 38},          {"Content-Range", 39},       {"Content-Type", 40},
    {"Content-Disposition", 41},  {"Expires", 42},             {"Last-Modified", 43},
    {"Accept-Ranges", 44},        {"Age", 45},                 {"ETag", 46},
    {"Location", 47},             {"Proxy-Authenticate", 48},  {"Retry-After", 49},
    {"Server", 50},               {"Vary", 51},                {"WWW-Authenticate", 52},
    {"Vyr-User", 53},             {"Vyr-Jobname", 54},         {"Vyr-Machine", 55},
    {"Vyr-Printer", 56},          {"Vyr-Pages", 57},           {"HEAD", 60},
    {nullptr, 0},
};

// Tokens that header values may carry, with their indices 0 to 15 in row order. As with the name
// rows, the table ends at the row whose text is null, so a new token goes before that row with the
// next free index. "multipart" and "multipart/form-data" are separate rows with indices of their
// own.
const NameRow g_http_token_rows[] = {
    {"keep-alive", 0},       {"close", 1},             {"upgrade", 2},
    {"multipart", 3},        {"multipart/form-data", 4},
    {"text/html", 5},        {"application/ipp", 6},   {"no-cache", 7},
    {"chunked", 8},          {"Basic", 9},             {"Digest", 10},
    {"TLS/1.0", 11},         {"TLS/1.1", 12},          {"TLS/1.2", 13},
    {"SSL/3.0", 14},         {"SSL/2.0", 15},
    {nullptr, 0},
};

// Indexed by status id, from 0 for "100 Continue" up to 11 for "505 HTTP Version Not Supported".
// Each entry holds the code and the reason phrase, without the protocol version or a line end.
// Index 12 is the empty string; should HTTP_STATUS_IDS exceed 13, the elements after it are null
// pointers, not "".
const char* const g_http_status_lines[HTTP_STATUS_IDS] = {
    "100 Continue",
    "101 Switching Protocols",
    "200 OK",
    "400 Bad Request",
    "401 Unauthorized",
    "403 Forbidden",
    "404 Not Found",
    "405 Method Not Allowed",
    "500 Internal Server Error",
    "501 Not Implemented",
    "503 Service Unavailable",
    "505 HTTP Version Not Supported",
    "",
};
// clang-format on
