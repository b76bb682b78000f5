// The web server: tasks "httpd" (plain HTTP on http_port) and "httpsd"
// (HTTPS), one per accepted connection, each serving exactly one request
// (apart from the switch to TLS): parse, access decision with HTTP Basic
// authentication, the page, the response, and the action a page asks for
// afterwards (restart, factory defaults).  HEAD gets GET's response without
// its body; OPTIONS names the methods a page takes.  Also printing by a POST
// to printer/lp1..lp8 and the pass-through to a printer's own web server.
//
// A request's texts come out in its own language: the request task chooses
// it with ui_task_lang_select, so neither another request nor the device's
// language ever sees it.
//
// Task only, except web_init (start-up), file_access_denied, is_symlink_to,
// and glob_err.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>

#include "core/html_text.h"
#include "core/http_message.h"
#include "core/stream.h"
#include "core/task_sem.h"

constexpr int WEB_OUTPUT_SIZE = 49152;
// The query area holds the longest form of the configuration pages (eight
// allowed senders or four logical printer strings, each character encoded
// as three); a longer query or form body is refused whole.
constexpr int WEB_QUERY_SIZE = 8192;
constexpr int WEB_BUFFER_SIZE = WEB_OUTPUT_SIZE + WEB_QUERY_SIZE;
// A silent client is let go after this long (a page that reads long bodies
// sets its own time-out).
constexpr Tick WEB_READ_TIMEOUT = 3000;
// How long a body that the answer does not need is read before the answer
// goes out anyway: half a second on the board; the host board's tests may
// set it (PRINTSRV_WEB_DRAIN_TICKS), so that a wait for a body that does not
// come shows plainly on a loaded machine.
Tick web_drain_timeout();
constexpr int POST_ACTION_NONE = 4;
constexpr int PASSTHROUGH_HEAD_MAX = 16384;

struct WebConnection : HttpConnection {
    ConnStream conn_stream;
    HtmlOut out;             // the write cursor over the output area
    char* buffer = nullptr;  // output area, then query area
    char* query = nullptr;   // the text after "?" of the request target
    int query_overflow = 0;  // 1 when the query did not fit the query area
    char language[8] = {};   // the request's two-letter URL language code
    char own_address[32] = {};
    // The address the client reached (web_local_address reads it once).
    char local_text[46] = {};
    int local_read = 0;
    int language_flag = 0;     // 1 when the path carried a language suffix
    int tls = 0;               // served over TLS
    int head_end_matched = 0;  // bytes of the head's closing CR LF CR LF sent so far
    int post_action = POST_ACTION_NONE;
    // The status line's code and phrase page_head sends; "200 OK" when null
    // (a page that says a job failed must not read as success to a script).
    const char* response_status = nullptr;
    // The form apply's WEP key mode and size (wvlan_keymod, wvlan_keysize).
    int wep_key_mode = 0;
    int wep_key_size = 0;
    char requested_name[64] = {};
    // The pass-through: the printer port (1..8, 0 = none), the path as
    // received and the request head as received from the path on.
    int passthrough_port = 0;
    char passthrough_path[128] = {};
    char* passthrough_head = nullptr;
    int passthrough_head_length = 0;
    int32_t passthrough_head_start = 0;  // the stream's skipped count at the copy
};

// Task entries of "httpd" and "httpsd": arg1 is the accepted Connection*.
void httpd_task(intptr_t connection, intptr_t unused);
void httpsd_task(intptr_t connection, intptr_t unused);
void http_serve_connection(Connection* conn, int tls);
int http_handle_request(WebConnection* wc);

// Start-up (kernel context): the name and page tables.
void web_init();

// Sends the output area up to the write cursor and starts it again.
void web_flush(WebConnection* wc);
// The board's address on this connection as text ("" when it cannot be told),
// asked of the kernel only by the pages that show it.
const char* web_local_address(WebConnection* wc);
// The address the client reached; nullptr when it cannot be told.
const sockaddr* web_local_sockaddr(const WebConnection* wc);

// 1 when the file must not be served: no status, a device, socket or FIFO,
// or not readable by others.  st may be null: the path is examined.
int file_access_denied(const char* path, const struct stat* st);
// 1 when path is a symbolic link naming the same file as target.
int is_symlink_to(const char* path, const char* target);
// glob()'s error callback: reports the path and goes on (0).
int glob_err(const char* path, int error);

// Printing by POST to printer/lp1..lp8 (pages 140..147).
void http_print_job(WebConnection* wc);
// The pass-through: the request goes on to the printer's web server once
// access has been decided, and the relay moves bytes both ways (the
// client's through its TLS session) until one side ends or neither sends
// anything for the read time-out.
void peripheral_passthrough(WebConnection* wc);
void passthrough_relay(WebConnection* wc, Connection* channel);
// The pass-through's lock, for the tests.
extern TaskSem g_passthrough_sem;
