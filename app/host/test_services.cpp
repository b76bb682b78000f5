// Test services of the host board.
//
// System tests exercise the service table before any real server exists, and
// beside them: the board file "/etc/host_test_services" lists extra services,
// one per line, "<kind> <port> <max connections>".  They open after the
// standard table, like any other service.  Kinds:
//   echo  greets "ready <task id>\r\n", then answers each line with
//         "echo: <line>\r\n" until the peer closes or sends "quit"; after
//         "flood" it writes 32 MB, each write bounded by 3 s, and logs
//         "<task name>: flood ended on <result>";
//   http  answers one HTTP request with a plain-text page, built in the
//         spool and sent when the stream closes;
//   tlsecho  upgrades the connection to TLS as server, then echoes like
//         echo; it logs "test_tlsecho: no TLS session" or, at the end,
//         "test_tlsecho: ended on <read result>";
//   tlsclient  reads one line "<host> <port> <name>" ("-" for no name),
//         connects there, starts a TLS client session naming the server and
//         answers "session" (after sending "hello\n" through the
//         session) or "no session" ("no connection" when the connect
//         fails), then closes;
//   sendmail  reads three lines, the recipient, the subject and the body
//         (in which the two characters "\n" stand for a line feed), sends
//         them as one mail with send_mail and answers "sent" or "failed
//         <the SMTP last error>", then closes;
//   resolve  reads one host name and answers the address resolve_address
//         finds in its task ("<dotted address>", an IPv6 literal as text) or
//         "unresolved", then closes;
//   netcounters  writes the raw frame layer's interface counters, one
//         "<name> <value>" line each, and the datagrams that reached the
//         ENPC intake ("enpc <count> <bytes>"), then closes.  While it is
//         open the intake's datagrams are counted here.
//   usbsrv  the network USB device server, "usbsrv <port> <max sessions>
//         <ports>": <ports> lists the USB ports it serves, counted from 1
//         and separated by commas ("1,2"); the others are neither listed
//         nor opened.
// The real board never has this file (see app/target/test_services.cpp).
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/service_table.h"
#include "board/board.h"
#include "core/poll.h"
#include "core/raw_frame.h"
#include "core/stream.h"
#include "core/task.h"
#include "net/dns.h"
#include "ports/usb/srv.h"
#include "services/mail/mail.h"

namespace {

constexpr int TEST_LINE_MAX = 256;
constexpr Tick TEST_READ_TIMEOUT = 3000;
constexpr Tick FLOOD_TIMEOUT = 300;
constexpr int FLOOD_BYTES = 32 * 1024 * 1024;

// Reads one line without its end; the length, or -1 when the stream ended
// before anything was read.  Longer lines are cut.
int read_line(ConnStream* s, char* line, int size) {
    int n = 0;
    for (;;) {
        char ch;
        int r = stream_read(s, &ch, 1);
        if (r <= 0) {
            line[n] = '\0';
            return n > 0 ? n : -1;
        }
        if (ch == '\n') break;
        if (ch != '\r' && n < size - 1) line[n++] = ch;
    }
    line[n] = '\0';
    return n;
}

// A service task's stream over its accepted connection.
void stream_open(ConnStream* s, intptr_t arg) {
    stream_init(s);
    stream_attach(s, reinterpret_cast<Connection*>(arg), nullptr);
    s->timeout = TEST_READ_TIMEOUT;
}

// Writes FLOOD_BYTES, each write bounded by FLOOD_TIMEOUT: the bytes
// written, or the result of the write that failed.
int flood(ConnStream* s) {
    static const std::string chunk(65536, 'x');
    s->timeout = FLOOD_TIMEOUT;
    int total = 0;
    while (total < FLOOD_BYTES) {
        int r = stream_write(s, chunk.data(), static_cast<int>(chunk.size()));
        if (r < 0) return r;
        total += r;
    }
    return total;
}

// Echoes lines over an open stream until the peer closes or says "quit";
// "flood" sends far more than a peer that stops reading takes.
void echo_lines(ConnStream* s) {
    char line[TEST_LINE_MAX];
    while (read_line(s, line, sizeof line) >= 0) {
        if (strcmp(line, "quit") == 0) break;
        if (strcmp(line, "flood") == 0) {
            printf("%s: flood ended on %d\n", task_name(task_self()), flood(s));
            break;
        }
        if (stream_printf(s, "echo: %s\r\n", line) < 0) break;
    }
}

void echo_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    stream_printf(&s, "ready %d\r\n", task_self());
    echo_lines(&s);
    stream_close(&s);
    task_exit();
}

void tlsecho_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    if (!stream_upgrade_tls(&s, 0)) {
        printf("test_tlsecho: no TLS session\n");
    } else {
        stream_printf(&s, "ready %d\r\n", task_self());
        echo_lines(&s);
        printf("test_tlsecho: ended on %d\n", s.end ? s.end_result : 0);
    }
    stream_close(&s);
    task_exit();
}

// The outcome of one TLS client session to "<host> <port> <name>".
const char* tls_client_outcome(const char* request) {
    char host[64], name[128];
    int port;
    in_addr address{};
    if (sscanf(request, "%63s %d %127s", host, &port, name) != 3 ||
        inet_pton(AF_INET, host, &address) != 1)
        return "bad request";
    Connection* conn = conn_new();
    if (!conn) return "no memory";
    if (!conn_socket(conn, AF_INET, SOCK_STREAM, 0) ||
        !conn_set_remote_ipv4(conn, address.s_addr, port) || !conn_connect(conn, 500)) {
        conn_free(conn);
        return "no connection";
    }
    ConnStream c;
    stream_init(&c);
    stream_attach(&c, conn, nullptr);
    const char* outcome = "no session";
    if (stream_upgrade_tls_host(&c, strcmp(name, "-") == 0 ? nullptr : name)) {
        stream_printf(&c, "hello\n");
        outcome = "session";
    }
    stream_close(&c);
    return outcome;
}

void tlsclient_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    char request[TEST_LINE_MAX];
    if (read_line(&s, request, sizeof request) > 0)
        stream_printf(&s, "%s\r\n", tls_client_outcome(request));
    stream_close(&s);
    task_exit();
}

void http_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    char request[TEST_LINE_MAX];
    char line[TEST_LINE_MAX];
    if (read_line(&s, request, sizeof request) > 0) {
        while (read_line(&s, line, sizeof line) > 0) {
        }
        stream_printf(&s, "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n");
        stream_spool_printf(&s, "request: %s\r\n", request);
        stream_spool_printf(&s, "served by task %d\r\n", task_self());
    }
    stream_close(&s);  // sends the spooled body
    task_exit();
}

// A line's text as a heap buffer, "\n" pairs turned into line feeds.
BufDesc unescaped(const char* line) {
    BufDesc d;
    if (!buf_alloc(&d, static_cast<int32_t>(strlen(line)) + 1)) return BufDesc{};
    int n = 0;
    for (const char* p = line; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            d.data[n++] = '\n';
            ++p;
        } else {
            d.data[n++] = static_cast<uint8_t>(*p);
        }
    }
    d.length = n;
    return d;
}

void sendmail_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    char recipient[TEST_LINE_MAX], subject[TEST_LINE_MAX * 8], body[TEST_LINE_MAX * 8];
    if (read_line(&s, recipient, sizeof recipient) >= 0 &&
        read_line(&s, subject, sizeof subject) >= 0 && read_line(&s, body, sizeof body) >= 0) {
        BufDesc text = unescaped(body);
        if (send_mail(&g_mail, recipient, unescaped(subject), text, nullptr))
            stream_printf(&s, "sent\r\n");
        else
            stream_printf(&s, "failed %d\r\n", static_cast<int>(g_mail.smtp_error));
        buf_release(&text);
    }
    stream_close(&s);
    task_exit();
}

void resolve_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    char name[TEST_LINE_MAX];
    if (read_line(&s, name, sizeof name) >= 0) {
        HostAddress host{};
        host.name = name;
        char text[INET6_ADDRSTRLEN] = "unresolved";
        if (resolve_address(&host) && host.is_ipv6)
            inet_ntop(AF_INET6, &host.ipv6.sin6_addr, text, sizeof text);
        else if (host.ipv4 != 0)
            inet_ntop(AF_INET, &host.ipv4, text, sizeof text);
        stream_printf(&s, "%s\r\n", text);
    }
    stream_close(&s);
    task_exit();
}

int g_enpc_datagrams = 0;
int g_enpc_bytes = 0;

int count_enpc(uint8_t*, int length) {
    ++g_enpc_datagrams;
    g_enpc_bytes += length;
    return 1;
}

void netcounters_task(intptr_t arg, intptr_t) {
    ConnStream s;
    stream_open(&s, arg);
    const NetCounters* c = net_counters();
    const struct {
        const char* name;
        uint32_t value;
    } rows[] = {
        {"rx_octets", c->rx_octets},       {"rx_frames", c->rx_frames},
        {"rx_broadcast", c->rx_broadcast}, {"rx_multicast", c->rx_multicast},
        {"rx_oversize", c->rx_oversize},   {"rx_no_buffer", c->rx_no_buffer},
        {"rx_errors", c->rx_errors},       {"rx_unknown_type", c->rx_unknown_type},
        {"tx_frames", c->tx_frames},       {"rx_free", static_cast<uint32_t>(raw_rx_free_count())},
    };
    for (const auto& r : rows) stream_printf(&s, "%s %u\r\n", r.name, r.value);
    stream_printf(&s, "enpc %d %d\r\n", g_enpc_datagrams, g_enpc_bytes);
    stream_close(&s);
    task_exit();
}

}  // namespace

void board_test_services(ConnectionManager* m) {
    FILE* f = fopen(board_path("/etc/host_test_services").c_str(), "r");
    if (!f) return;
    char line[TEST_LINE_MAX];
    while (fgets(line, sizeof line, f)) {
        char kind[16], extra[64] = "";
        int port, max;
        if (sscanf(line, "%15s %d %d %63s", kind, &port, &max, extra) < 3) continue;
        if (strcmp(kind, "usbsrv") == 0) {
            char ports[sizeof extra];
            memcpy(ports, extra, sizeof ports);
            for (char* p = strtok(ports, ","); p; p = strtok(nullptr, ","))
                usb_srv_set_exported(atoi(p) - 1, 1);
            if (usb_srv_start(m, port, max))
                printf("host test service usbsrv on port %d, at most %d sessions, ports %s\n", port,
                       max, extra);
            continue;
        }
        TaskEntry entry = nullptr;
        const char* name = nullptr;
        if (strcmp(kind, "echo") == 0) {
            entry = echo_task;
            name = "test_echo";
        } else if (strcmp(kind, "http") == 0) {
            entry = http_task;
            name = "test_http";
        } else if (strcmp(kind, "tlsecho") == 0) {
            entry = tlsecho_task;
            name = "test_tlsecho";
        } else if (strcmp(kind, "tlsclient") == 0) {
            entry = tlsclient_task;
            name = "test_tlsclient";
        } else if (strcmp(kind, "sendmail") == 0) {
            entry = sendmail_task;
            name = "test_sendmail";
        } else if (strcmp(kind, "resolve") == 0) {
            entry = resolve_task;
            name = "test_resolve";
        } else if (strcmp(kind, "netcounters") == 0) {
            entry = netcounters_task;
            name = "test_netcounters";
            raw_set_enpc_consumer(count_enpc);
        } else {
            printf("host test service %s: unknown kind\n", kind);
            continue;
        }
        if (service_add(m, port, AF_INET, SOCK_STREAM, max, entry, 0, 1024, name, 0))
            printf("host test service %s on port %d, at most %d at once\n", name, port, max);
    }
    fclose(f);
}
