// The FTP server and its virtual files.
#include "services/ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "board/board.h"
#include "core/auth_guard.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/firmware_image.h"
#include "core/html_text.h"
#include "core/http_lexer.h"
#include "core/param_file.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/access_list.h"
#include "net/wlan_stations.h"
#include "ports/logical_printer.h"
#include "services/job_table.h"
#include "services/print_pump.h"
#include "services/status_blocks.h"
#include "services/tcp_print.h"

namespace {

// GEN_BUFFER is also the piece size in which scripts are sent.
constexpr int GEN_BUFFER = 16384;  // first size of a generated file's buffer; pieces of scripts
// Starting at 16384 and doubling, a generated file gets nine tries, the last in a 4 MiB buffer.
constexpr int GEN_BUFFER_MAX = 4 << 20;
constexpr Tick FTP_CONNECT_TICKS = 3000;  // an active data connection's connect
constexpr Tick PASSIVE_SLICE = 50;        // the control connection is checked this often
constexpr int SERVICE_BLOCKS = 19;        // the service page: blocks 0 to 18
// Replies longer than REPLY_SIZE - 1 bytes are cut by ftp_format_reply.
constexpr size_t REPLY_SIZE = 1024;
constexpr const char* FILE_DATE = "Jul  3  1998";

// Replies 9 and 27 with the edition's support line.
char g_help_reply[2][512];
// Filled on first use by ftp_init_replies; a null first entry means the table is not filled yet.
const char* g_replies[FTP_REPLIES];

// --- Virtual files ---------------------------------------------------------------------

// Writes a generated file (or one of its parts) into buf; the full length,
// size or more when it did not fit.
using Generator = int (*)(char* buf, size_t size, int part);

// For the status providers, which stop one byte short of a full buffer: a
// text that fills it may have been cut, and is made again in a larger one.
int cut_check(int n, size_t size) {
    // For example, with size 16384 a result of 16383 returns 16384, so generate tries a buffer
    // twice as large. A result of 16382 is kept as it is.
    return static_cast<size_t>(n) + 1 >= size ? static_cast<int>(size) : n;
}

int gen_parameters(char* buf, size_t size, int) {
    return param_format(buf, size, 0);
}
int gen_hidden(char* buf, size_t size, int) {
    return param_format(buf, size, 1);
}
int gen_status(char* buf, size_t size, int) {
    int n = page_header(buf, size, PAGE_LANG_TEXT, 0, 1);
    // The status text is written behind the header into the room that is left, and the two lengths
    // are judged together.
    int m = page_status(buf + n, size - static_cast<size_t>(n), PAGE_LANG_TEXT);
    return cut_check(n + m, size);
}
int gen_printerport(char* buf, size_t size, int) {
    return cut_check(port_status_lines(buf, size, 0), size);
}
int gen_netstat(char* buf, size_t size, int) {
    return cut_check(wlan_stats_section(buf, size, 0), size);
}
int gen_service_block(char* buf, size_t size, int block) {
    return cut_check(page_select(buf, size, block), size);
}

enum FileKind { FILE_SCRIPT, FILE_PRINTERS, FILE_GENERATED, FILE_EMPTY, FILE_SERVICE };

// Hidden files are left out of listings, but file_index finds them by name, so they can still be
// fetched. permissions is used only in the long listing.
struct VirtualFile {
    const char* name;
    uint8_t hidden;
    const char* permissions;
    FileKind kind;
    Generator generate;  // FILE_GENERATED
};

// The printer entry exists only to be listed: ftp_vfile_exists refuses it. FILE_EMPTY files exist
// for RETR but send nothing.
const VirtualFile FILES[] = {
    {"aix.sh", 0, "r--r--r--", FILE_SCRIPT, nullptr},
    {"bsd.sh", 0, "r--r--r--", FILE_SCRIPT, nullptr},
    {"sys5.sh", 0, "r--r--r--", FILE_SCRIPT, nullptr},
    {"lpn (n=1,..,8)", 0, "-w--w--w-", FILE_PRINTERS, nullptr},
    {"parameters", 0, "rw-rw-rw-", FILE_GENERATED, gen_parameters},
    {"hidden", 1, "", FILE_GENERATED, gen_hidden},
    {"binfile", 0, "rw-rw-rw-", FILE_EMPTY, nullptr},
    {"imgfile", 1, "", FILE_EMPTY, nullptr},
    {"statuspage", 0, "r--r--r--", FILE_GENERATED, gen_status},
    {"servicepage", 0, "r--r--r--", FILE_SERVICE, nullptr},
    {"printerport", 0, "r--r--r--", FILE_GENERATED, gen_printerport},
    {"printerports", 1, "", FILE_GENERATED, gen_printerport},
    {"netstat", 1, "", FILE_GENERATED, gen_netstat},
};
constexpr int FILE_COUNT = static_cast<int>(sizeof FILES / sizeof FILES[0]);

// The stored size of each file: a script's length, a generated file's last
// generated length (0 before the first retrieval).
int32_t g_file_size[FILE_COUNT];

const FtpScript* script_of(const char* name) {
    for (const FtpScript& s : g_ftp_scripts)
        if (strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

int file_index(const char* name) {
    for (int i = 0; i < FILE_COUNT; ++i)
        if (strcmp(FILES[i].name, name) == 0) return i;
    return -1;
}

// Scripts report the length of their stored text. Other files report g_file_size, which
// ftp_vfile_get sets.
int32_t stored_size(int index) {
    if (FILES[index].kind == FILE_SCRIPT) {
        const FtpScript* s = script_of(FILES[index].name);
        return s ? s->size : 0;
    }
    return g_file_size[index];
}

// Generates into a heap buffer that grows until the content fits; the length
// (0 without memory).
int generate(Generator gen, int part, std::unique_ptr<char[]>* out) {
    for (size_t size = GEN_BUFFER; size <= GEN_BUFFER_MAX; size *= 2) {
        out->reset(new (std::nothrow) char[size]);
        if (!*out) return 0;
        int n = gen(out->get(), size, part);
        if (n >= 0 && static_cast<size_t>(n) < size) return n;
    }
    printf("ftpd: generated file larger than %d bytes, cut\n", GEN_BUFFER_MAX);
    return GEN_BUFFER_MAX - 1;
}

int send_all(ConnStream* s, const void* data, int length) {
    // A zero or negative length writes nothing and counts as success.
    return length > 0 ? stream_write(s, data, length) : 0;
}

// --- Helpers ------------------------------------------------------------------------------

const char* arg(const FtpSession* fs, int n) {
    // Null when the command line had fewer words.
    return fs->words > n ? fs->word[n] : nullptr;
}

// The caller just returns on false, because reply 14 has already been sent here. The reply names
// PATH only when a password is set.
bool logged_in(FtpSession* fs) {
    if (fs->login == FTP_LOGGED_IN) return true;
    const char* pw = g_params.passwd;
    ftp_reply(fs, 14, {pw && pw[0] ? " and PATH" : ""});
    return false;
}

bool ftp_equal_nocase(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

void peer_text(const sockaddr_storage* a, char* out, size_t size) {
    // The address is wrapped in a temporary Connection so that tcpd_peer_text can format it.
    Connection tmp;
    tmp.remote = *a;
    tcpd_peer_text(&tmp, out, size);
}

int ftp_port_of(const sockaddr_storage* a) {
    if (a->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
}

// passive is cleared too, so a later transfer needs a new PORT, EPRT, PASV or EPSV.
void drop_data(FtpSession* fs) {
    conn_free(fs->data);
    fs->data = nullptr;
    fs->passive = 0;
}

const Connection* control_conn(const FtpSession* fs) {
    return fs->control.conn;
}

// 1 while the control connection has not been closed by the peer.
bool control_alive(FtpSession* fs) {
    const Connection* c = control_conn(fs);
    if (!c || fs->control.end) return false;
    char b;
    // One byte is peeked without being taken and without blocking. Waiting data or nothing yet
    // (EAGAIN or EWOULDBLOCK) both mean the peer is still there. 0 means it closed, and any other
    // error counts as closed.
    ssize_t n = recv(c->sockfd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// --- Data connections ----------------------------------------------------------------------

// PASV and EPSV: a listener on an ephemeral port of the control connection's
// local address, the reply, then the client's connection.  Connections from
// any other host are closed and the wait goes on, up to 60 s or until the
// control connection closes.
void passive(FtpSession* fs, int family, bool extended) {
    // Any earlier data connection is dropped before a new listener is made.
    drop_data(fs);
    const Connection* ctl = control_conn(fs);
    if (!ctl) {
        ftp_reply(fs, 22);
        return;
    }
    Connection* listener = conn_new();
    bool ok =
        listener && conn_socket(listener, family, SOCK_STREAM, 0) && conn_set_nonblock(listener);
    if (ok) {
        sockaddr_storage local{};
        socklen_t len;
        // The IPv4 listener binds to the address the client reached: the control connection's own
        // IPv4 address, or the IPv4 part of a v4-mapped IPv6 address. Only if neither applies is
        // conn_own_ipv4 used. Port 0 lets the system pick an ephemeral port.
        if (family == AF_INET) {
            auto& s4 = reinterpret_cast<sockaddr_in&>(local);
            s4.sin_family = AF_INET;
            uint32_t own = conn_own_ipv4();
            if (ctl->local.ss_family == AF_INET) {
                own = reinterpret_cast<const sockaddr_in&>(ctl->local).sin_addr.s_addr;
            } else if (ctl->local.ss_family == AF_INET6) {
                const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ctl->local).sin6_addr;
                if (IN6_IS_ADDR_V4MAPPED(&a6)) memcpy(&own, a6.s6_addr + 12, 4);
            }
            s4.sin_addr.s_addr = own;
            len = sizeof s4;
        } else {
            auto& s6 = reinterpret_cast<sockaddr_in6&>(local);
            s6.sin6_family = AF_INET6;
            // The listener takes the control connection's own IPv6 address when there is one.
            // Otherwise the address stays zero. The port is cleared either way.
            if (ctl->local.ss_family == AF_INET6)
                s6 = reinterpret_cast<const sockaddr_in6&>(ctl->local);
            s6.sin6_port = 0;
            len = sizeof s6;
        }
        ok = bind(listener->sockfd, reinterpret_cast<sockaddr*>(&local), len) == 0 &&
             conn_listen(listener, 1);
        // getsockname gives the port the system picked, which the reply announces.
        listener->local_len = sizeof listener->local;
        ok = ok && getsockname(listener->sockfd, reinterpret_cast<sockaddr*>(&listener->local),
                               &listener->local_len) == 0;
    }
    if (!ok) {
        perror("ftpd: passive listener");
        conn_free(listener);
        ftp_reply(fs, 22);
        return;
    }
    int port = ftp_port_of(&listener->local);
    if (extended) {
        ftp_reply(fs, 47, {}, {port});
    } else {
        const auto* b = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<sockaddr_in&>(listener->local).sin_addr);
        // The address bytes are in network order, followed by the port's high and low byte. Port
        // 5001, for example, gives 19 and 137.
        ftp_reply(fs, 45, {}, {b[0], b[1], b[2], b[3], port >> 8, port & 0xFF});
    }
    long wait = FTP_PASSIVE_WAIT;
    // The board setting may replace the FTP_PASSIVE_WAIT default.
    board_wait_setting("FTP_PASSIVE_WAIT_TICKS", &wait);
    Tick start = ticks_now();
    while (ticks_now() - start < wait && control_alive(fs)) {
        uint32_t ev = conn_wait(listener, 0, 0, PASSIVE_SLICE);
        if (ev & (EV_IO_ERROR | EV_IO_CLOSED)) break;
        Connection* c = conn_new();
        if (!c) break;
        // The listener does not block, so a slice in which nothing came fails the accept and the
        // wait goes on.
        if (!conn_accept(c, listener->sockfd)) {
            conn_free(c);
            continue;
        }
        // Only the addresses are compared, not the ports.
        if (ftp_same_host(&c->remote, &ctl->remote)) {
            fs->data = c;
            fs->passive = 1;
            break;
        }
        char who[INET6_ADDRSTRLEN];
        tcpd_peer_text(c, who, sizeof who);
        printf("ftpd: data connection from %s refused: not the client's address\n", who);
        conn_free(c);
    }
    if (!fs->data) printf("ftpd: no passive data connection came\n");
    conn_free(listener);
}

// PORT and EPRT: an active connection to the client's own address, made
// when a transfer starts.
void prepare_active(FtpSession* fs, const sockaddr_storage* to, const char* text) {
    drop_data(fs);
    const Connection* ctl = control_conn(fs);
    // Reply 35 repeats the client's argument text.
    if (!ctl || !ftp_same_host(to, &ctl->remote)) {
        char who[INET6_ADDRSTRLEN] = "";
        peer_text(to, who, sizeof who);
        printf("ftpd: active data connection to %s refused: not the client's address\n", who);
        ftp_reply(fs, 35, {text});
        return;
    }
    // Success is answered before anything connects. The connect is put off until a transfer starts
    // (connect_active). If conn_new fails, fs->data stays null and the transfer gets reply 22.
    ftp_reply(fs, 3, {fs->word[0]});
    Connection* c = conn_new();
    if (!c) return;
    conn_set_remote_addr(c, reinterpret_cast<const sockaddr*>(to),
                         to->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in),
                         ftp_port_of(to));
    fs->data = c;
}

// Connects a prepared active connection from the local data port.
bool connect_active(FtpSession* fs) {
    Connection* c = fs->data;
    int family = c->remote.ss_family;
    if (!conn_socket(c, family, SOCK_STREAM, 0)) return false;
    // Address reuse lets the fixed data port be bound again for each transfer.
    conn_reuseaddr(c);
    sockaddr_storage local{};
    const Connection* ctl = control_conn(fs);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The source address is the control connection's own address when the families match. The port
    // is the session's data_port, which is FTPS_DATA_PORT with implicit TLS.
    if (ctl && ctl->local.ss_family == family) local = ctl->local;
    local.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(local).sin6_port =
            htons(static_cast<uint16_t>(fs->data_port));
    else
        reinterpret_cast<sockaddr_in&>(local).sin_port =
            htons(static_cast<uint16_t>(fs->data_port));
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&local), len) != 0)
        perror("ftpd: data port");  // the connection goes out from another port
    // Only a conn_connect result of exactly 1 counts as connected.
    return conn_connect(c, FTP_CONNECT_TICKS) == 1;
}

// Opens the data connection of a transfer: connected, reply 7, wrapped in
// ds and with TLS when asked for.  On failure the reply is sent and the
// connection is gone.
bool open_data(FtpSession* fs, ConnStream* ds, const char* name, const char* caller) {
    stream_init(ds);
    // A missing connection and a failed active connect are both answered with reply 22.
    if (!fs->data || (!fs->passive && !connect_active(fs))) {
        drop_data(fs);
        ftp_reply(fs, 22);
        return false;
    }
    char who[INET6_ADDRSTRLEN];
    tcpd_peer_text(fs->data, who, sizeof who);
    ftp_reply(fs, 7, {fs->type == FTP_TYPE_BINARY ? "Binary" : "ASCII", name, who},
              {ftp_port_of(&fs->data->remote)});
    // The stream now owns the data connection, and the session forgets it. Reads and writes on it
    // use the session's idle time-out.
    stream_attach(ds, fs->data, nullptr);
    fs->data = nullptr;
    fs->passive = 0;
    ds->timeout = fs->idle;
    // With FTP_TLS_DATA set, the handshake must succeed. Otherwise the stream is destroyed and
    // reply 28 goes out.
    if ((fs->flags & FTP_TLS_DATA) && !upgrade_ssl23(ds, 0)) {
        fprintf(stderr, "%s(): upgrade_ssl23() failed\n", caller);
        stream_destroy(ds);
        ftp_reply(fs, 28);
        return false;
    }
    return true;
}

// --- Commands -------------------------------------------------------------------------------

void cmd_user(FtpSession* fs) {
    const char* name = arg(fs, 1);
    if (!name) {
        ftp_reply(fs, 17);
        return;
    }
    // Each USER replaces the name and restarts the login. With no password set, the user is logged
    // in at once.
    text_copy(fs->user, sizeof fs->user, name);
    const char* pw = g_params.passwd;
    if (pw && pw[0]) {
        fs->login = FTP_WAIT_PASS;
        ftp_reply(fs, 1, {fs->user});
    } else {
        fs->login = FTP_LOGGED_IN;
        ftp_reply(fs, 2, {fs->user});
    }
}

// PASS takes the rest of its line: a password may hold blanks.
void cmd_pass(FtpSession* fs) {
    char given[FTP_WORD_SIZE];
    given[0] = '\0';
    // The rest of the line is read even when no password is awaited, so that it is never parsed as
    // a command. line_taken stops ftp_command_line from skipping one more line. Only one leading
    // blank is dropped.
    if (!fs->line_taken) {
        char line[FTP_WORD_SIZE + 1];
        if (stream_read_line(&fs->control, fs->line_mode, line, sizeof line, 0))
            text_copy(given, sizeof given, line[0] == ' ' ? line + 1 : line);
        fs->line_taken = 1;
    }
    if (fs->login != FTP_WAIT_PASS) {
        ftp_reply(fs, 15);
        return;
    }
    // Without a stored password, cmd_user logs in at once, so the login never waits here.
    const char* pw = g_params.passwd ? g_params.passwd : "";
    const Connection* c = control_conn(fs);
    const sockaddr* peer = c ? reinterpret_cast<const sockaddr*>(&c->remote) : nullptr;
    // While the address is closed after its failures, nothing is checked.
    bool closed = auth_closed(AUTH_FTP, peer);
    if (!closed && strcmp(given, pw) == 0) {
        auth_success(AUTH_FTP, peer);
        fs->login = FTP_LOGGED_IN;
        ftp_reply(fs, 2, {fs->user});
        return;
    }
    // A refusal that auth_failure delays is held back for that many ticks before the reply. An
    // address that is closed counts no new failure and gets no log line. The login then goes back
    // to FTP_WAIT_USER, so a new USER is needed.
    Tick delay = closed ? 0 : auth_failure(AUTH_FTP, peer);
    if (delay > 0) {
        task_wait(0, delay);
    } else if (!closed) {
        char who[INET6_ADDRSTRLEN] = "";
        if (c) tcpd_peer_text(c, who, sizeof who);
        printf("ftpd: login of \"%s\" from %s refused: wrong password\n", log_text(fs->user), who);
    }
    fs->login = FTP_WAIT_USER;
    ftp_reply(fs, 37);
}

void cmd_auth(FtpSession* fs) {
    const char* a = arg(fs, 1);
    uint32_t flags = 0;
    // The names are compared case-sensitively. TLS and TLS-C protect only the control connection;
    // SSL and TLS-P also protect data.
    if (a && (strcmp(a, "TLS") == 0 || strcmp(a, "TLS-C") == 0)) flags = FTP_TLS_CONTROL;
    if (a && (strcmp(a, "SSL") == 0 || strcmp(a, "TLS-P") == 0))
        flags = FTP_TLS_CONTROL | FTP_TLS_DATA;
    if (!flags) {
        ftp_reply(fs, 11, {a ? a : ""});
        return;
    }
    if (fs->flags & FTP_TLS_CONTROL) {  // a session inside a session is no protection
        ftp_reply(fs, 15);
        return;
    }
    // Bytes that came in clear behind the AUTH line are dropped by the switch.
    fs->line_taken = 1;
    // The rest of the AUTH line is read in clear before the reply. If that read fails, nothing is
    // answered. Reply 49 goes out in clear, and the handshake follows. A failed handshake ends the
    // session through control.end.
    if (!stream_skip_line(&fs->control, fs->line_mode, 0)) return;
    ftp_reply(fs, 49, {fs->word[0]});
    if (!upgrade_ssl23(&fs->control, 0)) {
        fprintf(stderr, "%s(): upgrade_ssl23() failed\n", "process_command");
        fs->control.end = 1;
        return;
    }
    fs->flags |= flags;
}

void cmd_pbsz(FtpSession* fs) {
    if (!(fs->flags & FTP_TLS_CONTROL)) {
        ftp_reply(fs, 52, {fs->word[0]});
        return;
    }
    const char* a = arg(fs, 1);
    // Any argument, or none, records that PBSZ was given. Reply 50 is sent only for "0"; anything
    // else gets 51.
    ftp_reply(fs, a && strcmp(a, "0") == 0 ? 50 : 51);
    fs->flags |= FTP_PBSZ_GIVEN;
}

void cmd_prot(FtpSession* fs) {
    if (!(fs->flags & FTP_TLS_CONTROL)) {
        ftp_reply(fs, 52, {fs->word[0]});
        return;
    }
    if (!(fs->flags & FTP_PBSZ_GIVEN)) {
        ftp_reply(fs, 53);
        return;
    }
    const char* a = arg(fs, 1) ? arg(fs, 1) : "";
    if (strcmp(a, "C") == 0) {
        fs->flags &= ~FTP_TLS_DATA;
        ftp_reply(fs, 3, {fs->word[0]});
    } else if (strcmp(a, "P") == 0) {
        fs->flags |= FTP_TLS_DATA;
        ftp_reply(fs, 3, {fs->word[0]});
    } else if (strcmp(a, "S") == 0 || strcmp(a, "E") == 0) {
        // S and E are known levels that are refused with reply 55. Any other level gets reply 54.
        ftp_reply(fs, 55, {a});
    } else {
        ftp_reply(fs, 54, {a});
    }
}

// PORT, or EPRT when extended.
void cmd_active(FtpSession* fs, bool extended) {
    const char* a = arg(fs, 1);
    if (!a) {
        ftp_reply(fs, 17);
        return;
    }
    if (!logged_in(fs)) return;
    sockaddr_storage to{};
    // ftp_parse_eprt returns a reply index (0 for success). ftp_parse_port returns 1 or 0, which
    // is mapped to 0 or reply 35.
    int r = extended ? ftp_parse_eprt(a, &to) : ftp_parse_port(a, &to) ? 0 : 35;
    if (r != 0) {
        ftp_reply(fs, r, {a});
        return;
    }
    prepare_active(fs, &to, a);
}

void cmd_epsv(FtpSession* fs) {
    if (!logged_in(fs)) return;
    const char* a = arg(fs, 1);
    // Without an argument, the family follows the control connection's own address. "1" picks IPv4
    // and "2" IPv6; any other argument gets reply 46.
    int family =
        control_conn(fs) && control_conn(fs)->local.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    if (a && strcmp(a, "1") == 0) {
        family = AF_INET;
    } else if (a && strcmp(a, "2") == 0) {
        family = AF_INET6;
    } else if (a) {
        ftp_reply(fs, 46);
        return;
    }
    passive(fs, family, true);
}

void cmd_list(FtpSession* fs, bool long_form) {
    if (!logged_in(fs)) return;
    ConnStream ds;
    // The argument only names the listing in reply 7. The root is always what is listed, and an
    // empty listing is answered with reply 23.
    if (!open_data(fs, &ds, arg(fs, 1) ? arg(fs, 1) : "/", "process_command")) return;
    int listed = ftp_vfile_list(&ds, long_form);
    stream_close(&ds);
    ftp_reply(fs, listed ? 4 : 23);
}

void cmd_retr(FtpSession* fs) {
    if (!logged_in(fs)) return;
    const char* a = arg(fs, 1);
    if (!a) {
        ftp_reply(fs, 17);
        return;
    }
    const char* name = a[0] == '/' ? a + 1 : a;
    // A name that does not exist is refused before the data connection is opened. The prepared
    // connection is kept for a later command.
    if (!ftp_vfile_exists(name)) {
        ftp_reply(fs, 8, {a});
        return;
    }
    ConnStream ds;
    if (!open_data(fs, &ds, a, "process_command")) return;
    ftp_vfile_get(&ds, name);
    stream_close(&ds);
    ftp_reply(fs, 4);
}

void cmd_site(FtpSession* fs) {
    if (!logged_in(fs)) return;
    const char* a = arg(fs, 1);
    const char* b = arg(fs, 2);
    if (!a) {
        ftp_reply(fs, 10, {fs->word[0]});
        return;
    }
    if (strcmp(a, "HELP") == 0) {
        if (b && strcmp(b, "IDLE") == 0)
            ftp_reply(fs, 44, {"SITE", "IDLE", "maximum-idle-time"});
        else
            ftp_reply(fs, 27);
    } else if (strcmp(a, "RESET") == 0) {
        ftp_reply(fs, 31);
        // The factory reset is only recorded here. ftp_session_end requests it once the session is
        // over.
        fs->pending = SHUTDOWN_FACTORY;
    } else if (strcmp(a, "IDLE") == 0) {
        if (!b) {
            ftp_reply(fs, 24, {}, {static_cast<int>(fs->idle / TICKS_PER_SECOND), FTP_IDLE_MAX});
            return;
        }
        int value = 0;
        // At most five digits are accepted, so atoi cannot overflow.
        bool digits = b[0] != '\0' && strlen(b) <= 5;
        for (const char* p = b; digits && *p; ++p) digits = isdigit(static_cast<uint8_t>(*p));
        if (digits) value = atoi(b);
        // More than one value is refused like a value out of range, never
        // left unanswered.
        if (!digits || fs->extra_words || value < FTP_IDLE_MIN || value > FTP_IDLE_MAX) {
            ftp_reply(fs, 26, {}, {FTP_IDLE_MIN, FTP_IDLE_MAX});
            return;
        }
        // For example, "SITE IDLE 300" sets 300 * TICKS_PER_SECOND. The control stream's time-out
        // changes with it, so the next command read already uses the new value.
        fs->idle = static_cast<Tick>(value) * TICKS_PER_SECOND;
        fs->control.timeout = static_cast<int32_t>(fs->idle);
        ftp_reply(fs, 25, {b});
    } else if (strncmp(a, "STP", 3) == 0) {
        // "1".."8" name lp1..lp8, "9" lp1, "0" the first connected printer.
        int row = 0;
        char d = a[3];
        // Every other character after "STP", including none at all, leaves row 0.
        if (d >= '1' && d <= '8') row = d - '1';
        if (d == '0') row = -1;
        if (task_create(statuspage_task, 2048, row, 0, "SPg5") < 0)
            ftp_reply(fs, 20);
        else
            ftp_reply(fs, 3, {fs->word[0]});
    } else {
        ftp_reply(fs, 10, {a});
    }
}

void finish_print(FtpSession* fs) {
    // The job is ended and logged. The session then forgets it and its printer, so a later ABOR or
    // the session's end does not finish it again.
    job_finish(fs->job);
    job_log_end("ftpd", fs->job);
    fs->job = nullptr;
    fs->lp = -1;
}

void stor_printer(FtpSession* fs, const char* name) {
    int lp = lp_parse_name(name);
    // A printer name needs a data connection prepared first. A name that is not a printer gets
    // reply 20 and loses its data connection.
    if (lp >= 0 && !fs->data) {  // no PORT, EPRT, PASV or EPSV came first
        ftp_reply(fs, 22);
        return;
    }
    if (lp < 0 || !ipaccess_check_peer(fs->data)) {
        if (lp >= 0) printf("ftpd: sender refused by the access list\n");
        drop_data(fs);
        ftp_reply(fs, 20);
        return;
    }
    PrintJob* job = job_init(job_take(), lp);
    // g_job_dummy stands for "no slot". Both it and a job that would not start are discarded and
    // released before reply 20.
    if (job == &g_job_dummy || !job_start(job, 0)) {
        printf("ftpd: no print slot for %s\n", log_text(name));
        job_discard(job);
        job_release(job);
        drop_data(fs);
        ftp_reply(fs, 20);
        return;
    }
    job->kind = JOB_KIND_FTP;
    job_set_user(job, fs->user);
    job_set_name(job, name);
    fs->job = job;
    fs->lp = lp;
    ConnStream ds;
    // open_data has already replied when it fails. The job is then aborted and ended.
    if (!open_data(fs, &ds, name, "process_command")) {
        job_abort(job);
        finish_print(fs);
        return;
    }
    char host[INET6_ADDRSTRLEN];
    tcpd_peer_text(ds.conn, host, sizeof host);
    job_set_host(job, host);
    // A client gone without a close must not hold its printer.
    conn_keepalive(ds.conn);
    job_set_client(job, ds.conn);
    pump_to_job(&ds, job);  // it sets the read time-out job_rcvtmout
    // The reply says whether the job was printed whole, once it has ended:
    // a job cut by the stop, a restart or a failure, or canceled, gets 426.
    finish_print(fs);
    // The job's state is read only after finish_print, because the reply must tell whether the job
    // ended whole.
    bool failed = job->state == JOB_ABORTED || job->state == JOB_CANCELED;
    job_log_cut("ftpd", job, "answered 426");
    stream_close(&ds);
    ftp_reply(fs, failed ? 28 : 4);
}

void stor_params(FtpSession* fs) {
    ConnStream ds;
    if (!open_data(fs, &ds, "parameters", "read_params")) return;
    ParamFileResult result;
    int whole = ftp_read_params(fs, &ds, &result);
    stream_close(&ds);
    if (!whole) {
        ftp_reply(fs, 28);
        return;
    }
    // The reply has several lines, so it is written straight to the control stream rather than
    // through ftp_reply, whose buffer would cut it.
    std::string reply = ftp_params_reply(result);
    stream_write(&fs->control, reply.data(), static_cast<int>(reply.size()));
}

void stor_firmware(FtpSession* fs) {
    // An ASCII transfer is refused before its data connection opens, and the prepared connection
    // is dropped.
    if (fs->type != FTP_TYPE_BINARY) {
        drop_data(fs);
        ftp_reply(fs, 36);
        return;
    }
    ConnStream ds;
    if (!open_data(fs, &ds, "binfile", "process_command")) return;
    // The update may set fs->pending. Reply 40 is chosen when it asks for a restart, reply 38
    // otherwise.
    int r = stream_firmware_update(&ds, &fs->pending, 0, 0);
    stream_close(&ds);
    // A refused image is a permanent failure (550); busy and an update under
    // way are passing ones (451), like a writer that could not be started.
    // So is an image the stop cut (or refused) whatever it held: the sender
    // may send it again once the board is back.
    const bool stopping = shutdown_under_way();
    if (r == IMAGE_ACCEPTED)
        ftp_reply(fs, fs->pending == SHUTDOWN_RESTART ? 40 : 38);
    else if (r == IMAGE_LAYER_BUSY || (stopping && r == IMAGE_REFUSED))
        ftp_reply(fs, 39);
    else if (r == IMAGE_REFUSED || r == IMAGE_SAME_VERSION)
        ftp_reply(fs, 41);
    else
        ftp_reply(fs, 42, {}, {r});
}

void cmd_stor(FtpSession* fs) {
    const char* a = arg(fs, 1);
    // The argument is checked before the login, so a bare STOR gets reply 17 even before logging
    // in.
    if (!a) {
        ftp_reply(fs, 17);
        return;
    }
    if (!logged_in(fs)) return;
    const char* name = a[0] == '/' ? a + 1 : a;
    // Only "parameters" and "binfile" are special names. Every other name, including the other
    // virtual files, is tried as a printer.
    if (strcmp(name, "parameters") == 0)
        stor_params(fs);
    else if (strcmp(name, "binfile") == 0)
        stor_firmware(fs);
    else
        stor_printer(fs, name);
}

void cmd_help(FtpSession* fs) {
    const char* a = arg(fs, 1);
    if (!a)
        ftp_reply(fs, 9);
    else if (strcmp(a, "SITE") != 0)
        ftp_reply(fs, 11, {a});
    else if (arg(fs, 2) && strcmp(arg(fs, 2), "IDLE") == 0)
        ftp_reply(fs, 44, {"SITE", "IDLE", "maximum-idle-time"});
    else
        ftp_reply(fs, 27);
}

void cmd_type(FtpSession* fs) {
    const char* a = arg(fs, 1);
    if (!a) {
        ftp_reply(fs, 17);
    } else if (ftp_equal_nocase(a, "A")) {
        fs->type = FTP_TYPE_ASCII;
        ftp_reply(fs, 12, {a});
    } else if (strcmp(a, "I") == 0) {
        fs->type = FTP_TYPE_BINARY;
        ftp_reply(fs, 12, {a});
    } else {
        ftp_reply(fs, 11, {a});
    }
}

void cmd_abor(FtpSession* fs) {
    if (fs->job) finish_print(fs);
    if (fs->data) {
        // Reply 29 is sent when a data connection was prepared or open, reply 30 otherwise. A
        // running print job is ended first in either case.
        drop_data(fs);
        ftp_reply(fs, 29);
    } else {
        ftp_reply(fs, 30, {fs->word[0]});
    }
}

void cmd_quit(FtpSession* fs) {
    ftp_reply(fs, 6);
    fs->control.end = 1;  // the session's end closes TLS and shuts the connection down
}

}  // namespace

// --- Replies ------------------------------------------------------------------------------

void ftp_init_replies() {
    int edition = ui_edition();
    // An edition outside the table falls back to UI_EDITION_VYR.
    if (edition < 0 || edition >= UI_EDITION_COUNT) edition = UI_EDITION_VYR;
    for (int i = 0; i < FTP_REPLIES; ++i) g_replies[i] = g_ftp_reply_texts[i];
    const int help[2] = {9, 27};
    // Help replies 9 and 27 get a closing 214 line with the edition's support text appended. The
    // result is cut at 512 bytes and replaces the plain text in g_replies.
    for (int h = 0; h < 2; ++h) {
        snprintf(g_help_reply[h], sizeof g_help_reply[h],
                 "%s214 Direct comments and bugs to %s.\r\n", g_ftp_reply_texts[help[h]],
                 g_ftp_support_address[edition]);
        g_replies[help[h]] = g_help_reply[h];
    }
}

const char* ftp_reply_format(int index) {
    if (index < 0 || index >= FTP_REPLIES) return nullptr;
    // The table is filled on first use, checked by its first entry.
    if (!g_replies[0]) ftp_init_replies();
    return g_replies[index];
}

// Only %s and %d are replaced; any other character, including a lone %, is copied as it is. A
// missing or null text gives an empty string, a missing number gives 0, and extra values are
// ignored. put keeps one byte for the terminator and copies nothing once the output is full. The
// length returned excludes the terminator.
size_t ftp_format_reply(char* out, size_t size, int index, std::initializer_list<const char*> texts,
                        std::initializer_list<int> numbers) {
    if (size == 0) return 0;
    const char* f = ftp_reply_format(index);
    size_t n = 0;
    auto put = [&](const char* p, size_t len) {
        size_t room = size - 1 - n;
        if (len > room) len = room;
        memcpy(out + n, p, len);
        n += len;
    };
    auto next_text = texts.begin();
    auto next_number = numbers.begin();
    for (const char* p = f ? f : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            const char* t = next_text != texts.end() && *next_text ? *next_text : "";
            if (next_text != texts.end()) ++next_text;
            put(t, strlen(t));
            ++p;
        } else if (p[0] == '%' && p[1] == 'd') {
            char num[16];
            int v = next_number != numbers.end() ? *next_number++ : 0;
            put(num, static_cast<size_t>(snprintf(num, sizeof num, "%d", v)));
            ++p;
        } else {
            put(p, 1);
        }
    }
    out[n] = '\0';
    return n;
}

void ftp_reply(FtpSession* fs, int index, std::initializer_list<const char*> texts,
               std::initializer_list<int> numbers) {
    char text[REPLY_SIZE];
    size_t n = ftp_format_reply(text, sizeof text, index, texts, numbers);
    // The reply is cut at REPLY_SIZE - 1 bytes.
    stream_write(&fs->control, text, static_cast<int>(n));
}

// --- Parsers --------------------------------------------------------------------------------

int ftp_parse_port(const char* text, sockaddr_storage* out) {
    int v[6];
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ',' && *p != ' ') return 0;
            ++p;
        }
        if (!isdigit(static_cast<uint8_t>(*p))) return 0;
        int n = 0;
        for (int digits = 0; isdigit(static_cast<uint8_t>(*p)); ++p, ++digits) {
            if (digits >= 3) return 0;
            n = n * 10 + (*p - '0');
        }
        if (n > 255) return 0;
        v[i] = n;
    }
    if (*p != '\0') return 0;
    *out = {};
    auto& s4 = reinterpret_cast<sockaddr_in&>(*out);
    s4.sin_family = AF_INET;
    auto* b = reinterpret_cast<uint8_t*>(&s4.sin_addr);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[i]);
    s4.sin_port = htons(static_cast<uint16_t>(v[4] << 8 | v[5]));
    return 1;
}

int ftp_parse_eprt(const char* text, sockaddr_storage* out) {
    char d = text[0];
    // The delimiter may be any printable ASCII character except the blank (33 to 126). The form is
    // d proto d address d port d.
    if (d == '\0' || d < 33 || d > 126) return 35;
    // The three fields between four delimiters.
    const char* field[3];
    size_t len[3];
    const char* p = text + 1;
    for (int i = 0; i < 3; ++i) {
        const char* end = strchr(p, d);
        if (!end) return i == 0 ? 35 : (len[0] = 0, 35);
        field[i] = p;
        len[i] = static_cast<size_t>(end - p);
        p = end + 1;
        if (i == 0) {
            // The protocol decides before the other fields are looked at.
            int proto = 0;
            // An empty protocol field is reply 35. A field that is too long, holds a non-digit, or
            // names a protocol other than 1 or 2 is reply 46.
            if (len[0] == 0 || len[0] > 3) return len[0] == 0 ? 35 : 46;
            for (size_t k = 0; k < len[0]; ++k) {
                if (!isdigit(static_cast<uint8_t>(field[0][k]))) return 46;
                proto = proto * 10 + (field[0][k] - '0');
            }
            if (proto != 1 && proto != 2) return 46;
        }
    }
    // Nothing may follow the fourth delimiter.
    if (*p != '\0') return 35;
    // The family is chosen from the first character of the protocol field.
    int family = field[0][0] == '1' ? AF_INET : AF_INET6;
    char addr[INET6_ADDRSTRLEN + 1];
    if (len[1] == 0 || len[1] >= sizeof addr) return 35;
    memcpy(addr, field[1], len[1]);
    addr[len[1]] = '\0';
    if (family == AF_INET6) {
        // An IPv6 zone, starting at '%', is cut off before the address is parsed.
        char* zone = strchr(addr, '%');
        if (zone) *zone = '\0';
    }
    // The port has 1 to 5 digits and must not exceed 65535. For example, "|2|::1|5001|" gives IPv6
    // ::1 and port 5001.
    if (len[2] == 0 || len[2] > 5) return 35;
    int port = 0;
    for (size_t k = 0; k < len[2]; ++k) {
        if (!isdigit(static_cast<uint8_t>(field[2][k]))) return 35;
        port = port * 10 + (field[2][k] - '0');
    }
    if (port > 65535) return 35;
    *out = {};
    if (family == AF_INET) {
        auto& s4 = reinterpret_cast<sockaddr_in&>(*out);
        if (inet_pton(AF_INET, addr, &s4.sin_addr) != 1) return 35;
        s4.sin_family = AF_INET;
        s4.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(*out);
        if (inet_pton(AF_INET6, addr, &s6.sin6_addr) != 1) return 35;
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return 0;
}

// Both addresses are turned into 16 bytes, with IPv4 in the ::ffff:a.b.c.d form. An IPv4 peer then
// matches the same peer seen on a v4-mapped IPv6 socket. Any other family never matches.
int ftp_same_host(const sockaddr_storage* a, const sockaddr_storage* b) {
    // Both as 16 bytes, IPv4 addresses in their mapped form.
    auto norm = [](const sockaddr_storage* s, uint8_t out[16]) {
        memset(out, 0, 16);
        if (s->ss_family == AF_INET) {
            out[10] = out[11] = 0xFF;
            memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, 4);
            return true;
        }
        if (s->ss_family == AF_INET6) {
            memcpy(out, &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, 16);
            return true;
        }
        return false;
    };
    uint8_t x[16], y[16];
    return norm(a, x) && norm(b, y) && memcmp(x, y, 16) == 0 ? 1 : 0;
}

int ftp_param_line(char* line, const char** name, const char** value) {
    const char* first = line;
    while (*first == ' ' || *first == '\t' || *first == '\r') ++first;
    // The blank-line and comment test ignores leading blanks, tabs and CRs.
    if (*first == '\0' || *first == '#') return 0;  // a blank line or a comment
    // The line is split at the first '=', so the value may itself hold '='. For example, "  name =
    // a=b \r" gives key "name" and value "a=b". An empty key is refused.
    char* eq = strchr(line, '=');
    if (!eq) return -1;
    *eq = '\0';
    auto trim = [](char* s) {
        while (*s == ' ' || *s == '\t') ++s;
        size_t n = strlen(s);
        while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) s[--n] = '\0';
        return s;
    };
    char* k = trim(line);
    char* v = trim(eq + 1);
    if (k[0] == '\0') return -1;
    *name = k;
    *value = v;
    return 1;
}

std::vector<ParamFileLine> ftp_param_lines(const char* text, size_t length) {
    std::vector<ParamFileLine> lines;
    int number = 0;
    // A text editor may begin the file with the UTF-8 byte order mark: it is
    // not part of the first line.
    const size_t first = length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    for (size_t i = first; i < length;) {
        ++number;
        size_t end = i;
        while (end < length && text[end] != '\n' && text[end] != '\r') ++end;
        std::string line(text + i, end - i);
        i = end;
        if (i < length) i += text[i] == '\r' && i + 1 < length && text[i + 1] == '\n' ? 2 : 1;
        if (line.find('\0') != std::string::npos) {
            lines.push_back({number, "", "", "holds a NUL character"});
            continue;
        }
        const char *name, *value;
        int r = ftp_param_line(line.data(), &name, &value);
        if (r < 0) lines.push_back({number, "", "", "not of the form \"key = value\""});
        if (r > 0) lines.push_back({number, name, value, ""});
    }
    return lines;
}

std::string ftp_params_reply(const ParamFileResult& result) {
    // The report's lines go first as continuation lines; the last line says
    // in a few words what happened, as a client shows it.
    const char* code = "226";
    const char* last = "Parameter file written, please quit.";
    if (result.full) {
        code = "452";
        last = "Parameter file too large for the store, nothing stored.";
    } else if (result.failed) {
        code = "451";
        last = result.stored.empty() ? "Parameter file not stored."
                                     : "Parameter file stored in part, please quit.";
    } else if (!result.refused.empty()) {
        code = "550";
        last = result.stored.empty() ? "Parameter file refused, nothing stored."
                                     : "Parameter file stored in part, please quit.";
    } else if (result.stored.empty()) {
        last = "Nothing to be changed.";
    }
    std::string reply;
    for (const std::string& line : params_file_report(result, 72))
        reply += std::string(code) + "-" + line + "\r\n";
    return reply + code + " " + last + "\r\n";
}

// --- Virtual files ----------------------------------------------------------------------------

int ftp_vfile_exists(const char* name) {
    int i = file_index(name);
    // The printer entry is listed but does not exist for RETR.
    return i >= 0 && FILES[i].kind != FILE_PRINTERS ? 1 : 0;
}

int ftp_list_line(char* out, size_t size, const char* permissions, int32_t stored,
                  const char* name) {
    return snprintf(out, size, "-%s   1 root     root     %8d %s %s\r\n", permissions, stored,
                    FILE_DATE, name);
}

int ftp_vfile_list(ConnStream* s, int long_form) {
    int listed = 0;
    // Only visible files are counted. The count is both the "total" of the long form and the
    // return value.
    for (const VirtualFile& f : FILES) listed += f.hidden ? 0 : 1;
    if (listed == 0) return 0;
    if (long_form) stream_printf(s, "total %d\r\n", listed);
    for (int i = 0; i < FILE_COUNT; ++i) {
        if (FILES[i].hidden) continue;
        char line[160];
        // The sizes of generated files come from their last retrieval, so they are 0 until a file
        // is first fetched.
        int n = long_form ? ftp_list_line(line, sizeof line, FILES[i].permissions, stored_size(i),
                                          FILES[i].name)
                          : snprintf(line, sizeof line, "%s\r\n", FILES[i].name);
        send_all(s, line, n);
    }
    return listed;
}

void ftp_vfile_get(ConnStream* s, const char* name) {
    int i = file_index(name);
    if (i < 0) return;
    const VirtualFile& f = FILES[i];
    if (f.kind == FILE_SCRIPT) {
        const FtpScript* sc = script_of(name);
        // A script is sent in GEN_BUFFER pieces and stops at the first failed write.
        for (int32_t at = 0; sc && at < sc->size; at += GEN_BUFFER) {
            int n = sc->size - at < GEN_BUFFER ? sc->size - at : GEN_BUFFER;
            if (send_all(s, sc->data + at, n) < 0) return;
        }
    } else if (f.kind == FILE_GENERATED) {
        std::unique_ptr<char[]> text;
        int n = generate(f.generate, 0, &text);
        // The size is recorded before sending, so a broken transfer still updates it.
        g_file_size[i] = n;
        send_all(s, text.get(), n);
    } else if (f.kind == FILE_SERVICE) {
        int32_t total = 0;
        // Each of the 19 blocks is generated and sent on its own. The stored size is the sum of
        // the blocks generated before a write failed or the last block was sent.
        for (int block = 0; block < SERVICE_BLOCKS; ++block) {
            std::unique_ptr<char[]> text;
            int n = generate(gen_service_block, block, &text);
            total += n;
            if (send_all(s, text.get(), n) < 0) break;
        }
        g_file_size[i] = total;
    }
}

int ftp_read_params(FtpSession* fs, ConnStream* s, ParamFileResult* result) {
    // The whole file first: nothing of it is stored before all of it is
    // checked.  Bytes beyond the bound are not read.
    std::string text;
    char chunk[4096];
    bool over = false;
    for (;;) {
        // Reading stops when stream_read returns nothing more or when the text passes
        // PARAMS_FILE_MAX.
        int n = stream_read(s, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        if (text.size() > PARAMS_FILE_MAX) {
            over = true;
            break;
        }
    }
    if (!over && (s->end_result == IO_TIMEOUT || s->end_result == IO_ERROR)) {
        // The client stopped sending or the connection broke: a file that
        // did not arrive whole is not taken.
        printf("ftpd: parameter file cut off after %zu bytes: nothing stored\n", text.size());
        return 0;
    }
    // An oversized file is parsed only up to PARAMS_FILE_MAX bytes.
    size_t length = over ? PARAMS_FILE_MAX : text.size();
    std::vector<ParamFileLine> lines = ftp_param_lines(text.data(), length);
    if (over) {
        // The line the bound cuts is refused, not read in part.
        int line = 1;
        // This finds the number of the line the bound cuts. An LF, or a CR not followed by LF,
        // starts a new line. text is longer than length here, so text[i + 1] is always in range.
        for (size_t i = 0; i < length; ++i)
            if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) ++line;
        while (!lines.empty() && lines.back().line >= line) lines.pop_back();
        lines.push_back({line, "", "", params_file_over_reason()});
    }
    *result = params_file_store(lines, "7");
    // Stored lines make the session request a restart at its end. Refused lines still return 1;
    // only a file cut off in transfer returns 0.
    if (!result->stored.empty()) fs->pending = SHUTDOWN_RESTART;
    printf("ftpd: parameter file: %zu stored, %zu unchanged, %zu refused lines%s\n",
           result->stored.size(), result->unchanged.size(), result->refused.size(),
           result->failed ? ", the store refused" : "");
    return 1;
}

// --- Session ----------------------------------------------------------------------------------

void ftp_session_init(FtpSession* fs) {
    *fs = FtpSession{};
    stream_init(&fs->control);
}

int ftp_read_command(FtpSession* fs) {
    ConnStream* s = &fs->control;
    for (auto& w : fs->word) w[0] = '\0';
    fs->words = 0;
    fs->extra_words = 0;
    fs->line_taken = 0;
    // A failed first read returns -1 when the stream has ended, so the session stops. Otherwise it
    // returns 0, and the line is just skipped.
    if (!stream_read_token(s, fs->line_mode, fs->word[0], FTP_WORD_SIZE, 0)) return s->end ? -1 : 0;
    fs->words = 1;
    // PASS reads the rest of its line itself.
    if (strcmp(fs->word[0], "PASS") == 0) return 1;
    // Up to three words are kept. A fourth token only sets extra_words, and ftp_command_line skips
    // the rest of the line.
    while (fs->words < 3 &&
           stream_read_token(s, fs->line_mode, fs->word[fs->words], FTP_WORD_SIZE, 0))
        ++fs->words;
    if (fs->words == 3) fs->extra_words = stream_read_token(s, fs->line_mode, nullptr, 0, 0);
    return 1;
}

void ftp_process_command(FtpSession* fs) {
    const char* w = fs->word[0];
    struct Row {
        const char* word;
        void (*run)(FtpSession*);
    };
    static const Row rows[] = {
        {"ABOR", cmd_abor},
        {"AUTH", cmd_auth},
        {"PBSZ", cmd_pbsz},
        {"PROT", cmd_prot},
        {"CWD",
         [](FtpSession* fs) {
             const char* a = arg(fs, 1);
             if (!a || strcmp(a, "/") == 0)
                 ftp_reply(fs, 32, {fs->word[0]});
             else
                 ftp_reply(fs, 8, {a});
         }},
        {"EPRT", [](FtpSession* fs) { cmd_active(fs, true); }},
        {"EPSV", cmd_epsv},
        {"FEAT", [](FtpSession* fs) { ftp_reply(fs, arg(fs, 1) ? 35 : 48, {arg(fs, 1)}); }},
        {"HELP", cmd_help},
        {"LIST", [](FtpSession* fs) { cmd_list(fs, true); }},
        {"NLST", [](FtpSession* fs) { cmd_list(fs, false); }},
        {"MODE",
         [](FtpSession* fs) {
             const char* a = arg(fs, 1);
             if (!a)
                 ftp_reply(fs, 17);
             else
                 ftp_reply(fs, ftp_equal_nocase(a, "S") ? 13 : 11, {a});
         }},
        {"NOOP", [](FtpSession* fs) { ftp_reply(fs, 3, {fs->word[0]}); }},
        {"PASS", cmd_pass},
        {"PWD", [](FtpSession* fs) { ftp_reply(fs, 33); }},
        {"PASV",
         [](FtpSession* fs) {
             if (logged_in(fs)) passive(fs, AF_INET, false);
         }},
        {"PORT", [](FtpSession* fs) { cmd_active(fs, false); }},
        {"QUIT", cmd_quit},
        {"RETR", cmd_retr},
        {"SITE", cmd_site},
        {"STOR", cmd_stor},
        {"STRU",
         [](FtpSession* fs) {
             const char* a = arg(fs, 1);
             if (!a)
                 ftp_reply(fs, 17);
             else
                 ftp_reply(fs, strcmp(a, "F") == 0 ? 21 : 11, {a});
         }},
        {"SYST", [](FtpSession* fs) { ftp_reply(fs, 56); }},
        {"TYPE", cmd_type},
        {"USER", cmd_user},
    };
    // The command word must match exactly, case included. Unknown words get reply 10.
    for (const Row& r : rows) {
        if (strcmp(r.word, w) == 0) {
            r.run(fs);
            return;
        }
    }
    ftp_reply(fs, 10, {w});
}

int ftp_command_line(FtpSession* fs) {
    ConnStream* s = &fs->control;
    if (s->end) return 0;
    int r = ftp_read_command(fs);
    if (r < 0) return 0;
    if (r > 0) ftp_process_command(fs);
    // The rest of the line is skipped unless the command read it itself, as PASS and AUTH do.
    if (!fs->line_taken && !s->end) stream_skip_line(s, fs->line_mode, 0);
    return s->end ? 0 : 1;
}

void ftp_process(FtpSession* fs, int implicit_tls) {
    ConnStream* s = &fs->control;
    // With implicit TLS, the handshake comes before the greeting and both connections are
    // protected. The data port becomes FTPS_DATA_PORT. A failed handshake returns without a
    // greeting.
    if (implicit_tls) {
        fs->data_port = FTPS_DATA_PORT;
        if (!upgrade_ssl23(s, 0)) {
            fprintf(stderr, "%s(): upgrade_ssl23() failed\n", "process");
            return;
        }
        fs->flags |= FTP_TLS_CONTROL | FTP_TLS_DATA;
    }
    ftp_reply(fs, 0, {g_params.sys_name ? g_params.sys_name : ""});
    s->timeout = static_cast<int32_t>(fs->idle);
    while (ftp_command_line(fs)) {
        // Until the login its slot may go to a new client; FTP keeps its
        // idle time-out, so that a person typing at a prompt is not cut off.
        if (fs->login == FTP_LOGGED_IN) service_request_begins(s->conn);
    }
    // Only an idle time-out is told to the client, with the idle time in seconds.
    if (s->end_result == IO_TIMEOUT)
        ftp_reply(fs, 16, {}, {static_cast<int>(fs->idle / TICKS_PER_SECOND)});
}

void ftp_session_end(FtpSession* fs) {
    // The job and the data connection are ended before the control stream closes. A restart or
    // reset recorded during the session is requested only after that.
    if (fs->job) finish_print(fs);
    drop_data(fs);
    stream_close(&fs->control);
    if (fs->pending != SHUTDOWN_NONE) request_shutdown(fs->pending);
}

void ftpd_task(intptr_t connection, intptr_t implicit_tls) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    FtpSession fs;
    ftp_session_init(&fs);
    stream_attach(&fs.control, conn, nullptr);
    // The control connection's own address is recorded here because passive, connect_active and
    // cmd_epsv read it.
    conn_local(conn);  // the passive and active data connections use its address
    ftp_process(&fs, implicit_tls > 0);
    ftp_session_end(&fs);
    task_exit();
}
