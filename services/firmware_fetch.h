// The automatic firmware fetch: task "update" fetches the image named by
// dyn_update_url over plain HTTP (directly or through the HTTP proxy of
// dyn_proxy_url) or by anonymous FTP, and feeds it into the storage layer
// (core/firmware_image.h), which checks it for the board and its CRC.  The
// image that runs already is never written again.  The fetch uses no TLS and
// the image carries no signature: the administrator's URL is trusted as set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"

struct Connection;

constexpr Tick FETCH_REPLY_TICKS = 1000;
constexpr int FETCH_HEAD_MAX = 8192;

// The mail domain of the anonymous FTP password "<sys_name>@<domain>"
// (data/fetch_texts.cpp).
extern const char* const g_ftp_anonymous_domain;

// --- Reply parsing (anywhere; pure) -----------------------------------------------
// The HTTP reply head, collected across reads until the blank line that ends
// it.  fetch_head_scan takes the next chunk: 1 when the head is complete and
// the body begins at data + *body_at, 0 when more is needed, -1 when the
// status is not 200 or the head is longer than FETCH_HEAD_MAX.
struct FetchHead {
    char text[FETCH_HEAD_MAX];
    int have = 0;
};
int fetch_head_scan(FetchHead* head, const uint8_t* data, int length, int* body_at);
// The port of a 227 reply's "(h1,h2,h3,h4,p1,p2)": p1 * 256 + p2, or -1 when
// the six numbers are missing or one is not 0..255.  The address numbers are
// checked but not used: data goes to the control connection's peer.
int ftp_pasv_port(const char* reply, size_t length);

// The anonymous login's "PASS <name>@<domain>\r\n" into out: the system
// name as an address's local part (mail_local_part), so that no setting can
// end the command early.  Its length, or -1 when out is too small.
int ftp_password_command(char* out, size_t size, const char* sys_name);

// --- Network start (anywhere) -------------------------------------------------------
// Creates task "update" (stack 2048); its id, or -1.
int update_start();

// --- Task only --------------------------------------------------------------------------
// An FTP reply: the line that gave the last code, however the reads split
// it, and what came after it, for the next reply (released by the caller).
constexpr size_t FTP_REPLY_LINE = 256;
struct FtpReply {
    BufDesc pending{};
    char line[FTP_REPLY_LINE] = {};
};
// Writes command (length bytes) once and reads the reply with
// conn_read_reply (time-out 1000 ticks) into reply.  The code when it is a
// or b, -2 when a is -2 (any code), else -1.
int ftp_command(Connection* c, const char* command, int length, FtpReply* reply, int a, int b);
// Task "update".
void dyn_update_fetch(intptr_t, intptr_t);
