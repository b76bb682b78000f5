// The host board's supplicant: the WLAN driver has no radio here, so a
// simulated supplicant owns the control socket "/var/wifi/<interface>" and
// speaks its datagrams: a reply to the sender of each command, "<3>" event
// lines to the attached sockets, and "TERMINATE" ends it.
//
// Each command is appended as one line to <root>/sim/wpa.log (a line break
// within it written as "\n").  "STATUS" answers with <root>/sim/wpa_status,
// "BSS <bssid>" with <root>/sim/wpa_bss/<bssid> (empty when missing),
// "ADD_NETWORK" with the next network id, "PING" with "PONG", anything else
// with "OK".  The FIFO <root>/sim/wpa_script takes lines that script it:
//   event <text>              sends "<3><text>" to the attached sockets;
//                             refused while none is attached (it would
//                             reach no one)
//   answer <prefix>\t<text>   commands beginning with prefix get text
//                             ("\n" in it is a line break); "FAIL" and
//                             "FAIL-BUSY" answers are made this way
//   clear                     forgets every answer rule
//   drop                      forgets the attached sockets (a lost monitor)
//   cred <ssid hex> <auth> <encr> <index> <key hex>
//                             a WPS credential: handed to the credential
//                             hook, then "<3>WPS-CRED-RECEIVED" is sent
// A line "@<id> <line>" is answered in <root>/sim/wpa_script.answers, as the
// simulated printers answer their control lines (board/sim/sim_printer.h).
// The 802.1X driver on the wire is the real library's; this host build has
// it not, and says so.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/sim_printer.h"
#include "board/supplicant.h"

namespace {

struct Peer {
    sockaddr_un addr;
    socklen_t len;
};

struct AnswerRule {
    std::string prefix;
    std::string text;
};

struct SimSupplicant {
    int sock = -1;
    int script = -1;
    std::vector<Peer> attached;
    std::vector<AnswerRule> rules;
    std::string script_buf;
    std::string answers;  // where answers to script lines with an id go
    int next_network = 0;
    bool done = false;
};

std::string read_board_file(const std::string& board_file, bool* found) {
    std::string out;
    *found = false;
    FILE* f = fopen(board_path(board_file).c_str(), "rb");
    if (!f) return out;
    *found = true;
    char piece[1024];
    for (size_t n; (n = fread(piece, 1, sizeof piece, f)) > 0;) out.append(piece, n);
    fclose(f);
    return out;
}

void record(const char* cmd, size_t len) {
    FILE* f = fopen(board_path("/sim/wpa.log").c_str(), "a");
    if (!f) return;
    for (size_t i = 0; i < len; ++i) {
        if (cmd[i] == '\n')
            fputs("\\n", f);
        else
            fputc(cmd[i], f);
    }
    fputc('\n', f);
    fclose(f);
}

std::string unescape_lines(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

void send_event(SimSupplicant* s, const std::string& text) {
    std::string line = "<3>" + text;
    for (const Peer& p : s->attached)
        sendto(s->sock, line.data(), line.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&p.addr), p.len);
}

bool same_peer(const Peer& a, const Peer& b) {
    return a.len == b.len && memcmp(&a.addr, &b.addr, a.len) == 0;
}

std::string supplicant_answer(SimSupplicant* s, const std::string& cmd, const Peer& from) {
    for (const AnswerRule& r : s->rules)
        if (cmd.compare(0, r.prefix.size(), r.prefix) == 0) return r.text;
    if (cmd == "ATTACH") {
        for (const Peer& p : s->attached)
            if (same_peer(p, from)) return "OK\n";
        s->attached.push_back(from);
        return "OK\n";
    }
    if (cmd == "DETACH") {
        for (size_t i = 0; i < s->attached.size(); ++i)
            if (same_peer(s->attached[i], from)) {
                s->attached.erase(s->attached.begin() + static_cast<long>(i));
                return "OK\n";
            }
        return "FAIL\n";
    }
    if (cmd == "PING") return "PONG\n";
    if (cmd == "ADD_NETWORK") return std::to_string(s->next_network++) + "\n";
    if (cmd == "TERMINATE") {
        s->done = true;
        return "OK\n";
    }
    bool found = false;
    if (cmd == "STATUS") {
        std::string status = read_board_file("/sim/wpa_status", &found);
        return found ? status : "wpa_state=DISCONNECTED\n";
    }
    if (cmd.compare(0, 4, "BSS ") == 0) {
        std::string id = cmd.substr(4);
        if (id.empty() || id.find('/') != std::string::npos || id[0] == '.') return "";
        return read_board_file("/sim/wpa_bss/" + id, &found);
    }
    return "OK\n";
}

void serve_command(SimSupplicant* s) {
    char buf[4096];
    Peer from = {};
    from.len = sizeof from.addr;
    ssize_t n = recvfrom(s->sock, buf, sizeof buf, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n <= 0) return;
    std::string cmd(buf, static_cast<size_t>(n));
    record(cmd.data(), cmd.size());
    std::string reply = supplicant_answer(s, cmd, from);
    sendto(s->sock, reply.data(), reply.size(), MSG_DONTWAIT,
           reinterpret_cast<sockaddr*>(&from.addr), from.len);
}

int hex_bytes(const char* text, uint8_t* out, int max) {
    int n = 0;
    size_t len = strlen(text);
    if (len % 2 != 0) return -1;
    for (size_t i = 0; i < len; i += 2) {
        if (n >= max) return -1;
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        out[n++] = static_cast<uint8_t>(strtoul(pair, &end, 16));
        if (*end) return -1;
    }
    return n;
}

int script_credential(SimSupplicant* s, const std::string& args) {
    char ssid_hex[80] = {}, key_hex[140] = {};
    unsigned auth = 0, encr = 0, index = 0;
    // "-" stands for an empty field.
    if (sscanf(args.c_str(), "%79s %x %x %u %139s", ssid_hex, &auth, &encr, &index, key_hex) != 5)
        return -1;
    WpsCredential cred = {};
    int ssid_len = strcmp(ssid_hex, "-") == 0 ? 0 : hex_bytes(ssid_hex, cred.ssid, 32);
    int key_len = strcmp(key_hex, "-") == 0 ? 0 : hex_bytes(key_hex, cred.key, 64);
    if (ssid_len < 0 || key_len < 0) return -1;
    cred.ssid_len = static_cast<uint8_t>(ssid_len);
    cred.key_len = static_cast<uint8_t>(key_len);
    cred.auth_type = static_cast<uint16_t>(auth);
    cred.encr_type = static_cast<uint16_t>(encr);
    cred.key_idx = static_cast<uint8_t>(index);
    wpas_wps_save_cred(&cred);
    send_event(s, "WPS-CRED-RECEIVED ");
    return 0;
}

// 0, or -1 for a line that is no script command.
int script_line(SimSupplicant* s, const std::string& line) {
    if (line.compare(0, 6, "event ") == 0) {
        // With no monitor attached (not yet, or dropped) the event would
        // reach no one: its sender must not wait for what it would cause.
        if (s->attached.empty()) return -1;
        send_event(s, line.substr(6));
    } else if (line.compare(0, 7, "answer ") == 0) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) return -1;
        s->rules.push_back({line.substr(7, tab - 7), unescape_lines(line.substr(tab + 1))});
    } else if (line == "clear") {
        s->rules.clear();
    } else if (line == "drop") {
        s->attached.clear();
    } else if (line.compare(0, 5, "cred ") == 0) {
        return script_credential(s, line.substr(5));
    } else if (!line.empty()) {
        return -1;
    }
    return 0;
}

void serve_script(SimSupplicant* s) {
    char buf[1024];
    ssize_t n = read(s->script, buf, sizeof buf);
    if (n <= 0) return;
    s->script_buf.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = s->script_buf.find('\n')) != std::string::npos;) {
        std::string line = s->script_buf.substr(0, nl);
        s->script_buf.erase(0, nl + 1);
        sim_control_line(
            line, [s](const char* text) { return script_line(s, text); }, s->answers,
            "supplicant script");
    }
}

int open_control(const char* ifname) {
    mkdir(board_path("/var/wifi").c_str(), 0755);
    std::string path = board_path(std::string("/var/wifi/") + ifname);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        printf("supplicant: control path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("supplicant: bind");
        close(fd);
        return -1;
    }
    return fd;
}

// The supplicant's driver brings its interface up when it starts, as the
// board's library does: the program's own stop takes the active interface
// down, and its next start sets only the broadcast and multicast flags on a
// WLAN interface, so without this a WLAN board stays off the air after its
// first restart.  Whether the link (the association) follows is the far
// end's matter.
void sim_supplicant_iface_up(const char* ifname) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) perror("supplicant: SIOCSIFFLAGS");
    }
    close(sock);
}

int run_simulated(const char* ifname, int stop_fd) {
    SimSupplicant s;
    sim_supplicant_iface_up(ifname);
    std::string fifo = board_path("/sim/wpa_script");
    s.answers = sim_answer_file(fifo);
    // A FIFO made anew has no line waiting: answers left from an earlier run
    // of this root are stale.
    if (mkfifo(fifo.c_str(), 0600) == 0)
        unlink(s.answers.c_str());
    else if (errno != EEXIST)
        perror("supplicant: mkfifo");
    // Read and write, so that a writer closing never leaves it at end of file.
    s.script = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    s.sock = open_control(ifname);
    if (s.sock < 0) {
        if (s.script >= 0) close(s.script);
        return -1;
    }
    printf("supplicant: simulated WLAN supplicant on %s\n", ifname);
    int rc = 0;
    while (!s.done) {
        pollfd fds[3] = {{s.sock, POLLIN, 0}, {stop_fd, POLLIN, 0}, {s.script, POLLIN, 0}};
        int n = poll(fds, s.script >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        if (fds[1].revents) break;
        // The script first: rules written before a command apply to it.
        if (s.script >= 0 && (fds[2].revents & POLLIN)) serve_script(&s);
        if (fds[0].revents & POLLIN) serve_command(&s);
    }
    close(s.sock);
    unlink(board_path(std::string("/var/wifi/") + ifname).c_str());
    if (s.script >= 0) close(s.script);
    return rc;
}

}  // namespace

int board_supplicant_run(int driver, const char* ifname, int stop_fd) {
    if (driver == SUPPLICANT_DRIVER_WLAN) return run_simulated(ifname, stop_fd);
#if PRINTSRV_SUPPLICANT
    // 802.1X on the wire runs the real library.
    return board_supplicant_library_run("wired", ifname, stop_fd);
#else
    printf("supplicant: the 802.1X supplicant is not part of this build\n");
    return -1;
#endif
}
