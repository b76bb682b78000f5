// Task "update": the automatic firmware fetch over HTTP, an HTTP proxy or
// anonymous FTP, and the FTP command exchange it uses.
#include "services/firmware_fetch.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/firmware_image.h"
#include "core/host_address.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/stream.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/dns.h"
#include "services/mail/mail.h"

namespace {

constexpr int UPDATE_STACK = 2048;
constexpr Tick DHCP_SETTLE_TICKS = 500;
constexpr Tick CONNECT_TICKS = 1000;
constexpr int FTP_DEFAULT_PORT = 21;
constexpr int HTTP_DEFAULT_PORT = 80;

// When the socket cannot be made, the fresh connection is freed and null is returned. Otherwise
// the calling task is recorded on the connection.
Connection* tcp_open() {
    Connection* c = conn_new();
    if (c && !conn_socket(c, AF_INET, SOCK_STREAM, 0)) {
        conn_free(c);
        return nullptr;
    }
    if (c) c->task = task_self();
    return c;
}

// Feeds the image on conn (the start of it in first, which the stream takes
// over) into the storage layer; conn is closed.  The feed's result.
int feed_image(Connection* conn, BufDesc* first) {
    // The stream reads with the fetch's reply time-out. The image result is returned, and the
    // status it writes is not looked at here.
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, first);
    s.timeout = FETCH_REPLY_TICKS;
    int status = 0;
    int result = stream_firmware_update(&s, &status, 0, 1);
    stream_close(&s);
    return result;
}

void report(const char* how, int result) {
    if (result == IMAGE_ACCEPTED)
        printf("update: image fetched by %s, writing\n", how);
    else if (result == IMAGE_SAME_VERSION)
        printf("update: the image on the server runs already\n");
    else
        printf("update: image fetched by %s not taken (%d)\n", how, result);
}

// HTTP: the request has gone out on c; reads the head and feeds the body.
void http_fetch(Connection* c) {
    // `have` is reset for each fetch because the head is static.
    static FetchHead head;  // one fetch at a time; too large for the task stack
    head.have = 0;
    for (;;) {
        BufDesc chunk{};
        int r = conn_read(c, &chunk, FETCH_REPLY_TICKS, nullptr);
        // A failed or empty read, including a time-out, ends the fetch, and the connection is
        // freed here.
        if (r <= 0) {
            buf_release(&chunk);
            printf("update: no HTTP reply (%d)\n", r);
            conn_free(c);
            return;
        }
        int body_at = 0;
        int done = fetch_head_scan(&head, chunk.data, chunk.length, &body_at);
        if (done < 0) {
            // The log shows at most 80 characters of the head's first line, cut at the first CR or
            // LF.
            int line = static_cast<int>(strcspn(head.text, "\r\n"));
            printf("update: HTTP reply refused: %s\n",
                   log_text_n(head.text, line < 80 ? line : 80));
            buf_release(&chunk);
            conn_free(c);
            return;
        }
        // body_at is an offset inside this chunk. The chunk is moved past the head so that the
        // image feed sees only body bytes. The connection is closed by feed_image, not freed here.
        if (done == 1) {
            chunk.data += body_at;
            chunk.length -= body_at;
            report("HTTP", feed_image(c, &chunk));
            buf_release(&chunk);
            return;
        }
        buf_release(&chunk);
    }
}

// FTP: anonymous login, binary, passive, RETR; the image comes on the data
// connection, which goes to the control connection's peer.
void ftp_fetch(Connection* c, const char* path) {
    FtpReply reply;
    char line[320];
    Connection* data = nullptr;
    // A null command only reads the server's greeting, which must be 220.
    bool ok = ftp_command(c, nullptr, 0, &reply, 220, 220) == 220;
    // 16 is the length of "USER anonymous\r\n". Reply 230 means logged in already; 331 asks for
    // the password.
    int code = ok ? ftp_command(c, "USER anonymous\r\n", 16, &reply, 230, 331) : -1;
    if (code == 331) {
        int n = ftp_password_command(line, sizeof line, g_params.sys_name);
        code = n > 0 ? ftp_command(c, line, n, &reply, 230, 230) : -1;
    }
    // The lengths 8 and 6 are those of "TYPE I\r\n" and "PASV\r\n". Binary type and passive mode
    // must both be accepted before a data connection is tried.
    ok = code == 230 && ftp_command(c, "TYPE I\r\n", 8, &reply, 200, 200) == 200 &&
         ftp_command(c, "PASV\r\n", 6, &reply, 227, 227) == 227;
    int port = -1;
    if (ok) {
        // Only the port is taken from the 227 line, because the data connection always goes to the
        // control connection's IPv4 peer.
        port = ftp_pasv_port(reply.line, strlen(reply.line));
        if (port <= 0) printf("update: FTP passive reply refused\n");
    }
    uint32_t peer = 0;
    if (port > 0 && conn_peer_ipv4(c, &peer) && (data = tcp_open()) != nullptr &&
        conn_set_remote_ipv4(data, peer, port) && conn_connect(data, CONNECT_TICKS)) {
        // A RETR line that does not fit into `line` (n at or above its size) is not sent, and code
        // becomes -1.
        int n = snprintf(line, sizeof line, "RETR %s\r\n", path ? path : "");
        code = n > 0 && n < static_cast<int>(sizeof line)
                   ? ftp_command(c, line, n, &reply, 125, 150)
                   : -1;
        // 125 and 150 are the preliminary replies. feed_image closes the data connection, so
        // `data` is cleared. The final transfer reply is then read with -2, which accepts any
        // code.
        if (code == 125 || code == 150) {
            report("FTP", feed_image(data, nullptr));
            data = nullptr;
            ftp_command(c, nullptr, 0, &reply, -2, -2);
        } else {
            printf("update: FTP RETR %s refused\n", log_text(path));
        }
    } else if (ok) {
        printf("update: no FTP data connection\n");
    } else {
        printf("update: FTP login refused\n");
    }
    conn_free(data);
    // QUIT is sent whatever happened before, and the control connection is then shut down and
    // freed. Any reply bytes still held in pending are released.
    ftp_command(c, "QUIT\r\n", 6, &reply, 221, 221);
    conn_shutdown(c, 1, 1);
    buf_release(&reply.pending);
    conn_free(c);
}

}  // namespace

// --- Reply parsing ------------------------------------------------------------------------

int fetch_head_scan(FetchHead* head, const uint8_t* data, int length, int* body_at) {
    // The search restarts 3 bytes before the old end so that a blank line split across reads is
    // still found. For example, if the head holds 10 bytes ending in "\r\n\r" and the next chunk
    // starts with "\n", the search starts at 7. One byte is kept for the terminator, and bytes
    // beyond FETCH_HEAD_MAX - 1 are not copied.
    if (length < 0) return -1;
    int from = head->have > 3 ? head->have - 3 : 0;  // the blank line may straddle reads
    int room = FETCH_HEAD_MAX - 1 - head->have;
    int take = length < room ? length : room;
    memcpy(head->text + head->have, data, static_cast<size_t>(take));
    head->have += take;
    head->text[head->have] = '\0';
    // The status line is judged only once 12 bytes are in. Until then a short reply can still
    // become complete.
    if (head->have >= 12 && strncmp(head->text, "HTTP/1.0 200", 12) != 0 &&
        strncmp(head->text, "HTTP/1.1 200", 12) != 0)
        return -1;
    for (int i = from; i + 4 <= head->have; ++i) {
        if (memcmp(head->text + i, "\r\n\r\n", 4) != 0) continue;
        if (i + 4 < 12) return -1;  // a head too short for its status line
        *body_at = i + 4 - (head->have - take);
        return 1;
    }
    // If bytes of this chunk did not fit and no blank line was found, the head is too long (-1).
    // Otherwise more is needed (0).
    return take < length ? -1 : 0;
}

// The scan starts at the first '(' within length. Each number takes 1 to 3 digits; a fourth digit
// stops the count and is refused. The numbers are separated by commas and end with ')'. For
// example, "(10,0,0,5,19,137)" gives 19 * 256 + 137 = 5001.
int ftp_pasv_port(const char* reply, size_t length) {
    if (!reply) return -1;
    const char* open = static_cast<const char*>(memchr(reply, '(', length));
    if (!open) return -1;
    int v[6];
    const char* p = open + 1;
    const char* end = reply + length;
    for (int i = 0; i < 6; ++i) {
        int n = 0, digits = 0;
        while (p < end && *p >= '0' && *p <= '9' && digits < 4) {
            n = n * 10 + (*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255) return -1;
        if (p >= end || *p++ != (i < 5 ? ',' : ')')) return -1;
        v[i] = n;
    }
    return v[4] * 256 + v[5];
}

int ftp_password_command(char* out, size_t size, const char* sys_name) {
    char name[128];
    mail_local_part(name, sizeof name, sys_name);
    int length = snprintf(out, size, "PASS %s@%s\r\n", name, g_ftp_anonymous_domain);
    // A snprintf result at or above size means the command was cut, so -1 is returned rather than
    // a partial command.
    return length > 0 && static_cast<size_t>(length) < size ? length : -1;
}

// --- The task --------------------------------------------------------------------------------

int update_start() {
    return task_create(dyn_update_fetch, UPDATE_STACK, 0, 0, "update");
}

// line is emptied first, so a failed read leaves no old text behind. A null command only reads. A
// write that takes fewer than length bytes fails the whole command.
int ftp_command(Connection* c, const char* command, int length, FtpReply* reply, int a, int b) {
    reply->line[0] = '\0';
    if (command && conn_write_all(c, command, length, 0, FETCH_REPLY_TICKS) != length) return -1;
    int code = conn_read_reply(c, &reply->pending, FETCH_REPLY_TICKS, nullptr, reply->line,
                               sizeof reply->line);
    if (code < 0) return -1;
    // With a = -2, any code that could be read is accepted as -2, and the code itself is not
    // returned.
    if (a == -2) return -2;
    return code == a || code == b ? code : -1;
}

void dyn_update_fetch(intptr_t, intptr_t) {
    // Both parts are reset on each run because they are static.
    static UrlParts url, proxy;  // too large for the task stack
    url = UrlParts{};
    url_split(&url, g_params.dyn_update_url);
    if (!url.scheme[0] || !url.host[0]) {
        printf("update: no usable URL in dyn_update_url\n");
        task_exit();
    }
    // When the address comes from DHCP or BOOTP, the task first waits DHCP_SETTLE_TICKS with no
    // events to wake it.
    if (g_params.ip_dhcp || g_params.ip_bootp) task_wait(0, DHCP_SETTLE_TICKS);
    // Any scheme other than "http:" is fetched by FTP.
    const bool http = strcmp(url.scheme, "http:") == 0;
    const int port = url.port ? url.port : http ? HTTP_DEFAULT_PORT : FTP_DEFAULT_PORT;
    const char* path = url.path ? url.path : "";
    Connection* c = tcp_open();
    if (!c) {
        printf("update: no socket\n");
        task_exit();
    }
    // Through a proxy only the proxy is spoken to: the URL's host is its to
    // find, and a network without outside DNS still fetches.
    HostAddress host{};
    host.name = url.host;
    if (!g_params.dyn_proxy && !host_address_resolve(&host)) {
        printf("update: host %s not resolved\n", log_text(url.host));
        conn_free(c);
        task_exit();
    }
    char request[600];
    int n = -1;
    if (g_params.dyn_proxy) {
        proxy = UrlParts{};
        url_split(&proxy, g_params.dyn_proxy_url);
        HostAddress proxy_host{};
        proxy_host.name = proxy.host;
        // The proxy URL must give an explicit port and resolve to an IPv4 address.
        if (proxy.port <= 0 || !host_address_resolve(&proxy_host) || proxy_host.is_ipv6 ||
            !conn_set_remote_ipv4(c, proxy_host.ipv4, proxy.port) || !conn_connect(c, 0)) {
            printf("update: no connection to the proxy %s\n", log_text(g_params.dyn_proxy_url));
            conn_free(c);
            task_exit();
        }
        n = snprintf(request, sizeof request, "GET %s//%s:%d/%s HTTP/1.0\r\n\r\n", url.scheme,
                     url.host, port, path);
    } else {
        if (!conn_set_remote(c, &host, port) || !conn_connect(c, CONNECT_TICKS)) {
            printf("update: no connection to %s:%d\n", log_text(url.host), port);
            conn_free(c);
            task_exit();
        }
        // FTP is used only without a proxy. ftp_fetch frees the connection itself.
        if (!http) {
            ftp_fetch(c, path);
            task_exit();
        }
        n = snprintf(request, sizeof request, "GET /%s HTTP/1.0\r\n\r\n", path);
    }
    // A request cut by the buffer is never sent.
    if (n <= 0 || n >= static_cast<int>(sizeof request) ||
        conn_write_all(c, request, n, 0, FETCH_REPLY_TICKS) != n) {
        printf("update: request not sent\n");
        conn_free(c);
        task_exit();
    }
    http_fetch(c);
    task_exit();
}
