// The web server: connections, request handling, HTTP printing and the
// pass-through to a printer's web server.
#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "board/board.h"
#include "core/auth_guard.h"
#include "core/cert_gen.h"
#include "core/conn_io.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/access_list.h"
#include "net/wlan_control.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/print_pump.h"
#include "web/action_pages.h"
#include "web/cert_pages.h"
#include "web/info_pages.h"
#include "web/page_table.h"
#include "web/request_checks.h"

TaskSem g_passthrough_sem;

namespace {

constexpr int FILE_PIECE = 4096;
constexpr Tick POST_ACTION_DELAY = 11;
constexpr Tick PASSTHROUGH_WRITE_TIMEOUT = 2000;
constexpr int PASSTHROUGH_CHANNEL = 3;
constexpr int PASSTHROUGH_SERVICE = 137;
constexpr int PASSTHROUGH_PIECE = 4096;
constexpr const char* ACCESS_DENIED = "Sorry, access denied.";

constexpr char CONNECTION_CLOSE[] = "Connection: close\r\n";
constexpr size_t CLOSE_LENGTH = sizeof CONNECTION_CLOSE - 1;

// The response text goes out through here.  Its head gets "Connection:
// close" before the empty line that ends it: the server answers one request
// per connection, and a client that takes a response without a body (HEAD)
// as the end of the exchange would send its next request into the closed
// connection.  A HEAD request gets the head alone.  The output area keeps
// room for the line behind its end, so the line goes in where it belongs
// and a response that fits the area leaves in one write.
void output_flush(void* context, const char* text, size_t length) {
    static const char HEAD_END[] = "\r\n\r\n";
    auto* wc = static_cast<WebConnection*>(context);
    size_t n = 0;  // bytes of text looked at
    while (n < length && wc->head_end_matched < 4) {
        const char c = text[n];
        if (wc->head_end_matched == 2 && c == '\r') {  // the empty line begins
            char* area = wc->buffer;
            if (text >= area && text + length + CLOSE_LENGTH <= area + WEB_OUTPUT_SIZE) {
                char* at = area + (text - area) + n;
                memmove(at + CLOSE_LENGTH, at, length - n);
                memcpy(at, CONNECTION_CLOSE, CLOSE_LENGTH);
                length += CLOSE_LENGTH;
                n += CLOSE_LENGTH;
            } else {
                if (n > 0) stream_write(wc->stream, text, static_cast<int>(n));
                stream_write(wc->stream, CONNECTION_CLOSE, static_cast<int>(CLOSE_LENGTH));
                text += n;
                length -= n;
                n = 0;
            }
        }
        wc->head_end_matched = c == HEAD_END[wc->head_end_matched] ? wc->head_end_matched + 1
                               : c == '\r'                         ? 1
                                                                   : 0;
        ++n;
    }
    if (wc->method == HTTP_HEAD && wc->head_end_matched == 4) length = n;
    if (length > 0) stream_write(wc->stream, text, static_cast<int>(length));
}

bool printing_page(int page) {
    return page >= PAGE_PRINTER_LP1 && page < PAGE_PRINTER_LP1 + LP_COUNT;
}

bool ipp_page(int page) {
    return page >= PAGE_IPP_LP1 && page < PAGE_IPP_LP1 + LP_COUNT;
}

// OPTIONS on a page of the table, or on the server ("*", no page looked
// up): the methods it takes; any other name is not found.
void http_answer_options(WebConnection* wc) {
    const bool server = wc->target == PAGE_NONE && !wc->requested_name[0];
    if (wc->target == PAGE_NONE && !server) {
        page_404(wc);
        return;
    }
    out_printf(&wc->out, "HTTP/1.1 200 OK\r\nAllow: %s\r\nContent-Length: 0\r\n\r\n",
               printing_page(wc->target) ? "POST, OPTIONS" : wc->allow);
}

void web_request_reset(WebConnection* wc) {
    http_reset(wc);
    snprintf(wc->language, sizeof wc->language, "en");
    wc->requested_name[0] = '\0';
    wc->target = PAGE_NONE;
    wc->post_action = POST_ACTION_NONE;
    wc->response_status = nullptr;
    wc->wep_key_mode = wc->wep_key_size = 0;
    wc->language_flag = 0;
    wc->head_end_matched = 0;
    out_init(&wc->out, wc->buffer, WEB_OUTPUT_SIZE - CLOSE_LENGTH);
    wc->out.flush = output_flush;
    wc->out.context = wc;
    wc->query = wc->buffer + WEB_OUTPUT_SIZE;
    wc->query[0] = '\0';
    wc->query_overflow = 0;
    in_addr own{g_params.ip_addr};
    inet_ntop(AF_INET, &own, wc->own_address, sizeof wc->own_address);
    wc->local_text[0] = '\0';
    wc->local_read = 0;
    wc->passthrough_port = 0;
}

// The realm as a quoted string: '"' and '\' escaped.
void quoted(HtmlOut* out, const char* text) {
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '"' || *p == '\\') out_put(out, "\\", 1);
        out_put(out, p, 1);
    }
}

void answer_401(WebConnection* wc) {
    // The client may still be sending a body: read what it announced, so
    // that it sees the answer.  A request without a body is answered at once.
    http_body_drain(wc, web_drain_timeout());
    const char* title = ui_text(TXT_UNAUTHORIZED, 0, 0);
    HtmlOut* out = &wc->out;
    out_puts(out,
             "HTTP/1.0 401 Unauthorized\r\nContent-type: text/html; charset=UTF-8\r\n"
             "Pragma: no-cache\r\nWWW-Authenticate: Basic realm=\"");
    quoted(out, g_params.sys_name);
    out_printf(out,
               "\"\r\n\r\n<HTML><HEAD><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
               "CHARSET=UTF-8\">\n<TITLE>401 %s</TITLE></HEAD><BODY BGCOLOR=\"%s\">\n<H1>401 "
               "%s</H1>\n</body></html>\r\n\r\n",
               title, "#F1F1F1", title);
}

int access_allowed(const WebConnection* wc) {
    int level = wc->passthrough_port ? PAGE_LEVEL_STATUS : page_level(wc->target);
    const char* pw = g_params.passwd;
    if (level == PAGE_LEVEL_OPEN || !pw || !pw[0] || wc->authorized) return 1;
    return level == PAGE_LEVEL_STATUS && !g_params.access_control;
}

// info/file: the file named by the query, after the text head.
void send_file(WebConnection* wc) {
    ConnStream* s = wc->stream;
    std::string path, shown;
    if (!info_board_path(wc->query, &path, &shown)) path.clear();
    int fd = -1;
    struct stat st;
    if (!path.empty() && !file_access_denied(path.c_str(), nullptr))
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The file must still be what was examined: no FIFO or device in its place.
    if (fd >= 0 && (fstat(fd, &st) != 0 || file_access_denied(path.c_str(), &st))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        stream_write(s, ACCESS_DENIED, static_cast<int>(strlen(ACCESS_DENIED)));
        return;
    }
    char piece[FILE_PIECE];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || stream_write(s, piece, static_cast<int>(n)) != n) break;
    }
    close(fd);
}

// Answers of the print page: a status line and the empty line.
void print_answer(WebConnection* wc, int status) {
    http_status_line(wc, status);
    http_headers_end(wc);
}

}  // namespace

// --- Start-up ----------------------------------------------------------------------------

Tick web_drain_timeout() {
    long ticks = 50;
    board_wait_setting("WEB_DRAIN_TICKS", &ticks);
    return static_cast<Tick>(ticks);
}

void web_init() {
    http_tables_init();
    page_table_init();
    relink_root_certificate();
}

// --- Connections -------------------------------------------------------------------------

void httpd_task(intptr_t connection, intptr_t) {
    http_serve_connection(reinterpret_cast<Connection*>(connection), 0);
    cert_generate_pending();
    task_exit();
}

void httpsd_task(intptr_t connection, intptr_t) {
    http_serve_connection(reinterpret_cast<Connection*>(connection), 1);
    cert_generate_pending();
    task_exit();
}

void http_serve_connection(Connection* conn, int tls) {
    auto* wc = new (std::nothrow) WebConnection;
    char* buffer = new (std::nothrow) char[WEB_BUFFER_SIZE];
    if (!wc || !buffer) {
        delete wc;
        delete[] buffer;
        conn_free(conn);
        return;
    }
    wc->buffer = buffer;
    stream_init(&wc->conn_stream);
    stream_attach(&wc->conn_stream, conn, nullptr);
    http_connection_init(wc, &wc->conn_stream);
    wc->on_request_line = http_page_lookup;
    wc->conn_stream.timeout = WEB_READ_TIMEOUT;
    // The handshake and the whole request head within the head bound.
    wc->conn_stream.deadline = ticks_now() + SERVICE_HEAD_TICKS;
    if (!tls || upgrade_ssl23(&wc->conn_stream, 0)) http_handle_request(wc);
    stream_close(&wc->conn_stream);
    int action = wc->post_action;
    delete[] wc->passthrough_head;
    delete[] wc->buffer;
    delete wc;
    if (action != POST_ACTION_NONE) {
        task_wait(0, POST_ACTION_DELAY);
        request_shutdown(action);
    }
}

int http_handle_request(WebConnection* wc) {
    ConnStream* s = wc->stream;
    web_request_reset(wc);
    BufDesc first;
    if (!stream_peek(s, &first, 0)) return 0;
    http_request_parse(wc, nullptr);
    s->deadline = 0;
    wc->tls = s->tls != nullptr;
    if (s->end && s->buffer.length <= 0) return 0;
    service_request_begins(s->conn);
    if (wc->bad_request) {
        page_400(wc);
        web_flush(wc);
        return 0;
    }
    // The pages answer only to the names and addresses of the device: a name
    // of another site that resolves to the device's address would make the
    // browser take that site's pages for the device's own.  Printing clients
    // (IPP, printer/lpN) name the device as their set-up does and are
    // served by any name.
    if (!ipp_page(wc->target) && !printing_page(wc->target) &&
        !host_names_device(wc->host, web_local_sockaddr(wc))) {
        http_body_drain(wc, web_drain_timeout());
        page_403(wc, "The device does not answer to this host name");
        web_flush(wc);
        return 0;
    }
    // The printer's pages behind the pass-through, the IPP printers and the
    // file printing page (its cross-origin preflight) answer OPTIONS themselves.
    if (wc->method == HTTP_OPTIONS && !wc->passthrough_port && !ipp_page(wc->target) &&
        wc->target != PAGE_CGI_PRINT_FILE) {
        http_answer_options(wc);
        web_flush(wc);
        return 0;
    }
    // The file views show the board's files: only to the administrator, so
    // never while no password is set.
    if ((wc->target == PAGE_INFO_DIR || wc->target == PAGE_INFO_FILE) && !wc->passthrough_port &&
        (!g_params.passwd || !g_params.passwd[0])) {
        http_body_drain(wc, web_drain_timeout());
        page_403(wc, "Set a device password to use the file views");
        web_flush(wc);
        return 0;
    }
    // While the address is closed after failed passwords, a credential counts
    // for nothing; a wrong one that was needed waits before its answer.
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&s->conn->remote);
    bool closed = wc->credential && auth_closed(AUTH_HTTP, peer);
    if (closed) wc->authorized = 0;
    int allowed = access_allowed(wc);
    if (wc->credential && !closed) {
        if (wc->authorized) {
            auth_success(AUTH_HTTP, peer);
        } else if (!allowed) {
            Tick delay = auth_failure(AUTH_HTTP, peer);
            if (delay > 0) task_wait(0, delay);
        }
    }
    if (wc->language_flag) ui_task_lang_select(wc->language);
    if (!allowed) {
        answer_401(wc);
    } else if (wc->passthrough_port) {
        peripheral_passthrough(wc);
    } else {
        if (!printing_page(wc->target) && !ipp_page(wc->target)) form_body_read(wc);
        page_dispatch(wc, wc->target);
    }
    web_flush(wc);
    if (allowed && wc->target == PAGE_INFO_FILE && wc->query[0] && wc->method != HTTP_HEAD)
        send_file(wc);
    ui_task_lang_select(nullptr);
    return 0;
}

void web_flush(WebConnection* wc) {
    out_flush(&wc->out);
}

const sockaddr* web_local_sockaddr(const WebConnection* wc) {
    Connection* conn = wc->conn_stream.conn;
    const sockaddr_storage* local = conn ? conn_local(conn) : nullptr;
    return reinterpret_cast<const sockaddr*>(local);
}

const char* web_local_address(WebConnection* wc) {
    if (!wc->local_read) {
        wc->local_read = 1;
        Connection* conn = wc->conn_stream.conn;
        const sockaddr_storage* local = conn ? conn_local(conn) : nullptr;
        if (local)
            text_copy(wc->local_text, sizeof wc->local_text,
                      sock_ntop(reinterpret_cast<const sockaddr*>(local), 0));
    }
    return wc->local_text;
}

// --- Authentication and files ----------------------------------------------------------------

int file_access_denied(const char* path, const struct stat* st) {
    struct stat own;
    if (!st) {
        if (stat(path, &own) != 0) return 1;
        st = &own;
    }
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISSOCK(st->st_mode) ||
        S_ISFIFO(st->st_mode))
        return 1;
    return (st->st_mode & S_IROTH) ? 0 : 1;
}

int is_symlink_to(const char* path, const char* target) {
    struct stat link, a, b;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return 0;
    if (stat(path, &a) != 0 || stat(target, &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int glob_err(const char* path, int error) {
    errno = error;
    fprintf(stderr, "% 4d %s(%s,%d) %m\n", __LINE__, "glob_err", path, error);
    return 0;
}

// --- HTTP printing ---------------------------------------------------------------------------

// How long a printing POST's status waits for a held or slow printer to take
// the body's last data, so that a job cut meanwhile is answered 503: well
// under the clients' own wait for the answer (browsers, curl and IPP-style
// clients give up after about a minute).
constexpr Tick HTTP_ANSWER_WAIT_TICKS = 20 * TICKS_PER_SECOND;

void http_print_job(WebConnection* wc) {
    ConnStream* s = wc->stream;
    int lp = wc->target - PAGE_PRINTER_LP1;
    if (wc->method != HTTP_POST) {
        print_answer(wc, ST_NOT_ALLOWED);
        return;
    }
    if (!ipaccess_check_peer(s->conn) || wc->transfer_encoding == TOK_CHUNKED) {
        print_answer(wc, ST_FORBIDDEN);
        return;
    }
    PrintJob* job = job_init(job_take(), lp);
    if (job == &g_job_dummy || !job_start(job, JOB_RELAY)) {
        print_answer(wc, ST_UNAVAILABLE);
        job_discard(job);
        job_release(job);
        return;
    }
    job->kind = JOB_KIND_TCP;
    job_set_client(job, s->conn);
    char host[INET6_ADDRSTRLEN];
    text_copy(host, sizeof host, sock_ntop(reinterpret_cast<const sockaddr*>(&s->conn->remote), 0));
    job_set_host(job, host);
    if (wc->job_name[0]) job_set_name(job, wc->job_name);
    if (wc->user[0]) job_set_user(job, wc->user);
    if (wc->machine[0]) job_set_host(job, wc->machine);
    if (wc->pages != 0) job->pages = wc->pages;
    // A client that asked first is told to send its body.
    if (wc->expect_continue) {
        print_answer(wc, ST_CONTINUE);
        stream_spool_flush(s, 0);
    }
    // The status says whether the job was printed whole, so it is held back
    // until the job has ended, or until the printer's first answer goes out
    // in the body (which it must precede).
    print_answer(wc, ST_OK);
    s->spool_held = 1;
    // Exactly the body: browsers and curl wait for the answer without closing.
    int64_t left = pump_to_job_limited(s, job, wc->content_length, nullptr);
    // The rest of a body whose job ended early is read and dropped, so that
    // the answer reaches the client (a close with its data unread would
    // reset the connection under it).
    s->watched = 0;
    while (left > 0) {
        BufDesc view;
        if (!stream_peek(s, &view, 0) || view.length <= 0) break;
        int n = view.length < left ? view.length : static_cast<int>(left);
        stream_skip(s, n);
        left -= n;
    }
    // A body that ended before its length (the client closed its side or
    // sent nothing more within the read bound) was not taken whole: its job
    // is aborted, not finished as if it were complete, and answered 400,
    // the client's own fault.
    const bool short_body = left > 0 && !job_final(job);
    if (short_body) job_abort(job);
    // A job that ended already keeps its state: it is answered before its
    // port is given back, which may wait for a held printer.  So is one
    // whose body is all queued at a live printer that has not taken it
    // within HTTP_ANSWER_WAIT_TICKS: it is accepted then, before the client
    // gives up.
    bool ended = job_final(job) || (left == 0 && !job_wait_printed(job, HTTP_ANSWER_WAIT_TICKS));
    if (!ended) job_finish(job);
    if (s->spool_held && job_cut(job)) {
        // Cut by the stop, a restart or a failure: the client sends it again.
        stream_spool_drop(s, 0);
        print_answer(wc, short_body ? ST_BAD_REQUEST : ST_UNAVAILABLE);
        job_log_cut("httpd", job, short_body ? "answered 400" : "answered 503");
    } else if (job_cut(job)) {
        job_log_cut("httpd", job, "too late for its status: the printer's answers went out");
    }
    stream_spool_flush(s, 0);
    if (ended) job_finish(job);
    printf(
        "httpd: job %d on lp%d ended in state %d: kind %d, name \"%s\", user \"%s\", host "
        "\"%s\", %llu bytes\n",
        job->id, lp + 1, job->state, job->kind, log_text(job->name), log_text(job->user),
        log_text(job->host), static_cast<unsigned long long>(job->bytes));
}

// --- Pass-through ----------------------------------------------------------------------------

namespace {

// 1 when the descriptor has something to read now (or the TLS session holds
// decrypted bytes).
bool readable_now(int fd, ssl_st* tls) {
    if (tls && SSL_pending(tls) > 0) return true;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Watches a connection for the relaying task: registered, owned, readable.
void watch(Connection* c) {
    connmgr_unlink(&g_connmgr, c);
    c->task = task_self();
    c->cb_function = nullptr;
    connmgr_link(&g_connmgr, c);
    set_readfds(&g_connmgr, c->sockfd);
}

void unwatch(Connection* c) {
    clr_readfds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
    c->task = -1;
}

// Where the pass-through's request goes: the socket of a port's channel, or
// the handle of an `Osva` session's HTTP channel, written a buffer at a time.
struct RequestSink {
    Connection* channel;
    PeripheralIO* port;
    int handle;
};

int sink_write(const RequestSink& to, const void* data, int n) {
    if (to.channel) return conn_write(to.channel, data, n, 0, PASSTHROUGH_WRITE_TIMEOUT) == n;
    BufDesc b;
    if (!buf_alloc(&b, n)) return 0;
    memcpy(b.data, data, static_cast<size_t>(n));
    b.length = n;
    if (to.port->write(to.handle, &b, PASSTHROUGH_WRITE_TIMEOUT)) return 1;
    buf_release(&b);
    return 0;
}

// Sends the request as received: the request line up to the path, the
// saved head and what the stream still holds.  0 when the head did not fit
// the saved copy or the printer took nothing.
int send_request(WebConnection* wc, const RequestSink& to) {
    ConnStream* s = wc->stream;
    int head = wc->header_bytes - wc->passthrough_head_start;
    if (!wc->passthrough_head || head < 0 || head > wc->passthrough_head_length) return 0;
    char line[128];
    int n = snprintf(line, sizeof line, "%s /%s", name_table_name(&g_http_names, wc->method),
                     wc->passthrough_path);
    n = n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
    if (!sink_write(to, line, n)) return 0;
    if (head > 0 && !sink_write(to, wc->passthrough_head, head)) return 0;
    if (s->buffer.length > 0) {
        if (!sink_write(to, s->buffer.data, s->buffer.length)) return 0;
        stream_skip(s, s->buffer.length);
    }
    return 1;
}

}  // namespace

void passthrough_relay(WebConnection* wc, Connection* channel) {
    ConnStream* s = wc->stream;
    Connection* client = s->conn;
    watch(client);
    watch(channel);
    uint8_t piece[PASSTHROUGH_PIECE];
    for (;;) {
        bool from_client = s->buffer.length > 0 || readable_now(client->sockfd, s->tls);
        bool from_printer = readable_now(channel->sockfd, nullptr);
        if (!from_client && !from_printer) {
            // Nothing either way for the read time-out: the relay ends.
            if (!(task_wait(EV_FD, WEB_READ_TIMEOUT) & EV_FD)) break;
            continue;
        }
        if (from_client) {
            BufDesc v;
            if (!stream_peek(s, &v, 0)) break;
            int n = v.length;
            if (conn_write(channel, v.data, n, 0, PASSTHROUGH_WRITE_TIMEOUT) != n) break;
            stream_skip(s, n);
        }
        if (from_printer) {
            int n = conn_read_into(channel, piece, sizeof piece, 1, nullptr);
            if (n <= 0 || stream_write(s, piece, n) != n) break;
        }
        watch(client);  // the waiting reads and writes put them back as they were
        watch(channel);
    }
    unwatch(channel);
    unwatch(client);
    s->end = 1;
}

void peripheral_passthrough(WebConnection* wc) {
    ConnStream* s = wc->stream;
    int index = wc->passthrough_port - 1;
    PeripheralIO* port = index < PORT_MAX ? g_port_top[index] : nullptr;
    if (!port || (port->type != PORT_TYPE_SESSION && !port->has_http_tunnel())) {
        page_404(wc);
        return;
    }
    // Kept across the wait for the pass-through and the relay: a session
    // that "portd" detaches meanwhile is stopped, not freed, under us.
    PortHold hold(port);
    if (!task_sem_take(&g_passthrough_sem, WEB_READ_TIMEOUT)) {
        out_puts(&wc->out, "HTTP/1.0 503 Service Unavailable\r\n\r\n");
        return;
    }
    int handle = port->open(PASSTHROUGH_CHANNEL, PASSTHROUGH_SERVICE);
    if (handle < 0) {
        task_sem_release(&g_passthrough_sem);
        page_404(wc);
        return;
    }
    // A session relays through its tunnel; a port whose channels are device
    // nodes is relayed here through the node of the handle its open gave.
    bool session = port->type == PORT_TYPE_SESSION;
    Connection* channel = session ? nullptr : port->channel_node(handle);
    if (session) {
        // The request goes down the session's HTTP channel, then the tunnel
        // relays the rest of the exchange; whichever side ended it, the
        // client's stream is done.
        if (send_request(wc, RequestSink{nullptr, port, handle})) {
            port->request(PORT_REQ_FLUSH, nullptr);
            port_http_tunnel(port, s->conn, s->tls);
            s->end = 1;
        }
    } else if (channel && send_request(wc, RequestSink{channel, nullptr, -1})) {
        port->request(PORT_REQ_FLUSH, &handle);
        passthrough_relay(wc, channel);
    }
    port->close(handle);
    task_sem_release(&g_passthrough_sem);
    if (!s->end) page_404(wc);
}
