// Reading one POP3 message for the mail commands: the message data through
// its end line with dot-stuffing undone, the message and MIME part headers,
// the stack of multipart boundaries, and the decoders that turn body data
// into the bytes of a part chunk by chunk (Base64, and a body filter for all
// other encodings that finds the end of the part, converts line ends and
// decodes quoted-printable escapes).
//
// Every decoder keeps its state across chunks and writes into room of its
// own, so that a message split anywhere gives the same bytes.  Bytes from the
// server are hostile: every length is checked against its buffer.
//
// Task only: mail_reader_line, mail_text_line, mail_reader_take,
// mail_reader_drain, mail_parse_headers and mime_skip_to_boundary (they wait
// for the server).  Anywhere (they never wait): everything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

struct MailLink;
struct MailSession;
struct PrintJob;
struct Connection;

constexpr int MIME_LEVELS = 3;
constexpr int MIME_BOUNDARY_SIZE = 128;  // a boundary of at most 127 characters
constexpr int MAIL_HEADER_SIZE = 1024;   // a header with its continuation lines

// Content types and transfer encodings of a message or part.
enum MailContentType : int32_t {
    MAIL_TYPE_NONE = 23,
    MAIL_TYPE_TEXT = 27,
    MAIL_TYPE_APPLICATION = 28,
    MAIL_TYPE_MULTIPART = 29,
    MAIL_TYPE_IMAGE = 30,
};
enum MailEncoding : int32_t {
    MAIL_ENC_NONE = 23,
    MAIL_ENC_7BIT = 32,
    MAIL_ENC_8BIT = 33,
    MAIL_ENC_BASE64 = 34,
    MAIL_ENC_QP = 35,
};

// The multipart boundaries of the enclosing levels; level -1 when empty.
struct MimeStack {
    char boundary[MIME_LEVELS][MIME_BOUNDARY_SIZE] = {};
    uint32_t length[MIME_LEVELS] = {};
    int32_t level = -1;
};

// Base64 state: the sextets collected towards the next 3 bytes.
struct MailBase64 {
    int32_t count = 0;
    uint8_t values[3] = {};
    uint8_t done = 0;  // the part ended
};

// Body filter states.
enum MailFilterState : int32_t {
    FILTER_LINE = 0,      // within a line
    FILTER_START = 1,     // at the start of a line; the line end before it is held
    FILTER_CR = 2,        // after a CR, which is held
    FILTER_ESCAPE = 4,    // within "=" and two characters (quoted-printable)
    FILTER_BOUNDARY = 5,  // matching "--" and the boundary at the start of a line
};
// The body filter's state.  What it holds back (a line end, a CR, an escape,
// the characters of a possible boundary) stays here until the next bytes show
// what it is.
struct MailFilter {
    int32_t state = FILTER_START;
    uint8_t line_end[2] = {};  // the held line end
    int32_t line_end_length = 0;
    char pending[4] = {'='};  // the escape so far
    int32_t pending_length = 0;
    int32_t matched = 0;  // characters of "--" and the boundary matched
    uint8_t done = 0;     // the part ended
};

// The POP3 message data: dot-stuffing undone, the end line found.
enum MailUnstuffState : int32_t {
    UNSTUFF_START = 0,   // at the start of a line
    UNSTUFF_TEXT = 1,    // within a line
    UNSTUFF_DOT = 2,     // after a "." at the start of a line
    UNSTUFF_DOT_CR = 3,  // after "." and CR at the start of a line
    UNSTUFF_END = 4,     // the end line was read
};
struct MailUnstuff {
    int32_t state = UNSTUFF_START;
};

// The message being read: message data not yet taken, and how it ended.
struct MailReader {
    MailLink* link = nullptr;
    MailUnstuff unstuff;
    BufDesc data{};      // unstuffed bytes not yet taken
    uint8_t failed = 0;  // the data stopped before the end line
    uint8_t cut = 0;     // the last line read filled its room and lost its rest
};

// The parse state of one message.
struct MailMessage {
    int32_t number = 0;
    int32_t size = 0;  // from the LIST answer
    uint8_t command = 0;
    uint8_t error = 0;  // the command failed or was refused
    int32_t printer = 0;
    int32_t content_type = MAIL_TYPE_NONE;
    uint8_t header_mode = 1;  // 1 for the message's own header block
    int32_t encoding = MAIL_ENC_NONE;
    MailSession* session = nullptr;
    uint8_t password_ok = 0;
    uint8_t password_checked = 0;  // the first text part was looked at
    uint8_t ack = 0;
    // The reply is counted as due to the stop (job_answer_due_begin) from
    // before its job's end until it is out.
    uint8_t answer_due = 0;
    // The id of a job that was cut, logged once the reply saying so is out.
    int32_t cut_job = 0;
    int32_t text_lines = 0;  // the lines of the current part mail_text_line read
    MailReader* reader = nullptr;
};

// --- Anywhere ---------------------------------------------------------------------------
// A fresh message for a LIST entry; the password counts as given when the
// device password is empty.
void mail_message_init(MailMessage* message, MailSession* session, int32_t number, int32_t size);
// Empties the session's per-message fields.
void mail_message_reset(MailSession* session);
// Undoes dot-stuffing over n received bytes: the message bytes go to out
// (room for n + 1), *used gets the bytes taken (those after the end line
// belong to the next reply).  The length written.  out may be in itself
// unless u is in UNSTUFF_DOT_CR (only a CR held from the bytes before makes
// the output longer than the input).
int mail_unstuff(MailUnstuff* u, const uint8_t* in, int n, uint8_t* out, int* used);
// Whether c ends a keyword: a blank, a tab, CR, LF or "/".
bool mail_word_end(char c);
// A row of a keyword table.
struct MailKeyword {
    const char* word;
    int32_t code;
};
// The code of the first of rows whose word text begins with, in any case
// and followed by the end, a blank, a tab, CR, LF or "/"; none when there
// is none.
int32_t mail_keyword_find(const MailKeyword* table, size_t rows, const char* text, int32_t none);
// Takes one whole header (a line and its continuation lines unfolded): 1
// when it was a header, 0 for an empty line.
int mail_parse_header(MailMessage* message, const char* header);
// Pushes the boundary of a Content-Type value; 1 when pushed.
int mime_push_boundary(MimeStack* stack, const char* value);
// 1 when the line (after leading blanks) is "--" and the current boundary;
// *closing gets 1 when "--" follows it.
int mime_boundary_line(const MimeStack* stack, const char* line, size_t length, int* closing);
// Decodes a chunk of a Base64 part; the chunk is replaced by the bytes.  1
// when the part ended in it ("-" begins its boundary line).
int mail_base64_decode(MailSession* session, BufDesc* chunk);
// The body filter over a chunk of any other part; the chunk is replaced by
// the bytes.  1 when the part ended in it.
int mail_body_filter(MailSession* session, BufDesc* chunk, const MailMessage* message);
// At the end of the message data: what the decoder of the part still holds,
// into a new chunk (Base64: the last bytes of pending sextets; the filter:
// the held characters, where commands 9 and 11 take the last line end back
// and 9 adds a form feed).  An empty chunk when there is nothing.
void mail_body_end(MailSession* session, BufDesc* chunk, const MailMessage* message);
// Decodes each "=" and two hexadecimal digits in place; 0 when an "=" was
// not followed by two.
int mail_qp_hex(char* text, int* length);

// --- Task only ----------------------------------------------------------------------------
// One line of the message into session->line (at most 255 characters kept,
// the rest of a longer line dropped and r->cut set, the line end not kept);
// its length, or -1 at the end of the message.  A NUL in the line is read
// as NUL_STAND_IN (core/utils.h): a header, command or setting that holds
// one is refused whole, never taken cut short.
int mail_reader_line(MailReader* r, MailSession* session);
// One line of the current text part into session->line as mail_reader_line
// reads it; quoted-printable lines are decoded, a soft line break joining
// the next line (at most 255 characters kept; the reader's cut flag tells
// that a line lost its rest).  Its length, or -1 at the end of the message;
// each line counts in message->text_lines.
int mail_text_line(MailMessage* message);
// The next chunk of message data (its ownership); 0 at the end.
int mail_reader_take(MailReader* r, BufDesc* out);
// Drops the message data through its end line; 1 when the end line came.
int mail_reader_drain(MailReader* r);
// Reads one header block; 1 at the empty line that ends it, 0 when the data
// ended first.  At the end of the message's own block the Subject is parsed
// as a command; at the end of the first text block of a command that needs
// the device password, the first non-empty body line is checked.
int mail_parse_headers(MailMessage* message);
// Skips to the next part of the current level: 1 at its boundary line, 0
// when the data ended or no level is left.
int mime_skip_to_boundary(MailMessage* message);
