// The line lexer of the text protocols: HTTP request heads, and the command
// lines of the FTP and LPD servers.  Every function reads a `ConnStream`
// through stream_peek and consumes with stream_skip exactly what it has dealt
// with, so a caller can go on with the stream where the lexer stopped.
//
// The line mode is the caller's: LEX_CRLF (1) ends a line only at CR LF (a
// bare LF is text), LEX_ANY_EOL (0) ends it at a bare LF, a CR LF or a lone
// CR.  A function that finds the stream ended (closed, time-out, error)
// returns its failure value.  Texts are always cut to the buffer and
// NUL-terminated; a NUL that came inside a line or a value is read as a
// blank (RFC 9110, 5.5), so the text is never taken cut short at it.
//
// Everything here is task only (reads wait for the peer), except
// http_token_char and stream_at_line_end.
#pragma once

#include <cstdint>

#include "core/stream.h"

constexpr int LEX_ANY_EOL = 0;
constexpr int LEX_CRLF = 1;

// 1 for an HTTP token character.
int http_token_char(int byte);
// 1 when the bytes begin a line end that no blank or tab continues; a view
// that ends right after the line end counts as a line end.
int stream_at_line_end(int mode, const uint8_t* bytes, int count);

// The next byte (-1 at the end), without and with consuming it.
int stream_peek_char(ConnStream* s);
int stream_get_char(ConnStream* s);
// One line into buf (at most size - 1 bytes, the rest dropped); fold joins
// continuation lines in mode LEX_CRLF.  buf, or null at the end of the
// stream or (mode LEX_CRLF) a CR without LF.
char* stream_read_line(ConnStream* s, int mode, char* buf, int size, int fold);
// Consumes through the line end (and with fold the continuation lines);
// 0 when the stream ended or, in mode LEX_CRLF, a CR has no LF.
int stream_skip_line(ConnStream* s, int mode, int fold);
// Skips blanks (and in value mode colons), then copies a token (up to a
// byte below 33) or, in value mode, the rest of the line with its folded
// continuations, trailing blanks cut.  1 when something was read, 0 when the
// line or the stream ended first.  buf may be null: blanks are skipped only.
int stream_read_token(ConnStream* s, int mode, char* buf, int size, int value_mode);
// Skips to the first token character, "/" or ":" and copies those; in value
// mode the rest of the line follows as in stream_read_token.
int stream_read_uri(ConnStream* s, int mode, char* buf, int size, int value_mode);
// As stream_read_uri without ":" (header names, single-word values).
int stream_read_word(ConnStream* s, int mode, char* buf, int size, int value_mode);
// Copies up to a CR, skipping colons and backslashes until something
// is stored; every byte looked at counts against size.  The length stored.
int stream_read_value(ConnStream* s, char* buf, int size);
// 1 after consuming through the first c (or text) of the current line; 0
// when the line or the stream ends first.
int stream_skip_to_char(ConnStream* s, int mode, int c);
int stream_skip_to_string(ConnStream* s, const char* text);
// 1 when the next byte ends the line.
int stream_at_eol(ConnStream* s, int mode);
// start extended by the hexadecimal (or the value of the decimal) digits that
// follow, each consumed; the value stops growing above LEX_NUMBER_MAX.
constexpr int64_t LEX_NUMBER_MAX = 0xFFFFFFFFFFLL;
int64_t stream_read_hex(ConnStream* s, int64_t start);
int64_t stream_read_decimal(ConnStream* s);
