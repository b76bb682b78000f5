// IPsec: the policy and IKE files, task "ipsecd" and the policy loader.
#include "net/ipsec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "board/board.h"
#include "core/child_process.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/process.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"

extern char** environ;

namespace {

constexpr const char* LOADER = "/flash/setkey";
constexpr const char* POLICY_FILE = "/var/setkey.conf";
constexpr const char* IKE_FILE = "/var/racoon.conf";
constexpr const char* PSK_FILE = "/etc/psk.txt";
constexpr const char* IKE_LOG = "/var/tmp/racoon.log";
// The links to uploaded files are relative: from /var they name /etc/ipsec,
// on the board and under a host board's root alike.
constexpr const char* UPLOADED_POLICY = "../etc/ipsec/setkey.conf";
constexpr const char* UPLOADED_IKE = "../etc/ipsec/racoon.conf";
constexpr const char* UPLOADED_IKE_BOARD = "/etc/ipsec/racoon.conf";
constexpr Tick ADDRESS_WAIT_STEP = 100;
constexpr int ACTION_PASS = 0;
constexpr int ACTION_DISCARD = 1;
constexpr int ACTION_IPSEC = 2;
constexpr int LIFETIME_WRITTEN_FROM = 600;  // seconds; shorter lifetimes are left to the daemon

// --- Output ----------------------------------------------------------------------------------

// A file being written: the first failed write marks it failed.
struct IpsecOut {
    FILE* f;
    bool failed = false;

    [[gnu::format(printf, 2, 3)]] void put(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        if (vfprintf(f, fmt, ap) < 0) failed = true;
        va_end(ap);
    }
    int result() {
        if (fflush(f) != 0 || ferror(f)) failed = true;
        return failed ? -1 : 0;
    }
};

// --- Checks ----------------------------------------------------------------------------------

bool ipsec_empty(const char* text) {
    return !text || !*text;
}

// The prefix length after "/", -1 when there is none, -2 when it is no
// number of 0..max.
int prefix_of(const char* text, int max) {
    const char* slash = strchr(text, '/');
    if (!slash) return -1;
    const char* digits = slash + 1;
    if (!*digits || strlen(digits) > 3) return -2;
    int n = 0;
    for (const char* d = digits; *d; ++d) {
        if (!isdigit(static_cast<unsigned char>(*d))) return -2;
        n = n * 10 + (*d - '0');
    }
    return n <= max ? n : -2;
}

// The address part (before any "/") into out; false when it does not fit.
bool address_part(const char* text, char* out, size_t size) {
    size_t n = strcspn(text, "/");
    if (n >= size) return false;
    memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

bool address_ok(const char* text, int family) {
    if (ipsec_empty(text)) return false;
    int max = family == AF_INET ? 32 : 128;
    if (prefix_of(text, max) == -2) return false;
    char address[INET6_ADDRSTRLEN];
    unsigned char bytes[16];
    return address_part(text, address, sizeof address) && inet_pton(family, address, bytes) == 1;
}

// A remote is a network when it carries a prefix below 32 (IPv4) or 64 (IPv6).
bool ipsec_is_network(const char* text, bool v6) {
    int n = prefix_of(text, v6 ? 128 : 32);
    return n >= 0 && n < (v6 ? 64 : 32);
}

// The lifetime's seconds, saturated; the text is digits only.
unsigned long lifetime_seconds(const char* text) {
    unsigned long s = 0;
    for (const char* d = text; d && *d; ++d) {
        s = s * 10 + static_cast<unsigned long>(*d - '0');
        if (s > 1000000000ul) return 1000000000ul;
    }
    return s;
}

// 1 when the comma-separated service list names the service; blanks around
// a name do not count.
bool list_has(const char* list, const char* name) {
    if (ipsec_empty(list)) return false;
    size_t len = strlen(name);
    for (const char* p = list; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* end = p + strcspn(p, ",");
        const char* last = end;
        while (last > p && (last[-1] == ' ' || last[-1] == '\t')) --last;
        if (static_cast<size_t>(last - p) == len && strncmp(p, name, len) == 0) return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// --- Rules -----------------------------------------------------------------------------------

struct Rule {
    int number;  // 1..4
    const IpsecRule* rule;
    const IpsecAddrTemplate* addr;
    const IpsecServiceTemplate* serv;
    const IpsecTemplate* tmpl;  // action "ipsec" only
    const IkeTemplate* ike;     // the IPsec template's IKE template, when it names one
    char refused[48];           // the first refused field's key, "" when none
};

bool rule_valid(const IpsecRule& r) {
    return r.iaddr_tmpl >= 1 && r.iaddr_tmpl <= PARAM_IADDR_TEMPLATES && r.iserv_tmpl >= 1 &&
           r.iserv_tmpl <= PARAM_ISERV_TEMPLATES &&
           (r.action != ACTION_IPSEC ||
            (r.ipsec_tmpl >= 1 && r.ipsec_tmpl <= PARAM_IPSEC_TEMPLATES));
}

Rule rule_view(int number) {
    const ParamRecord& p = g_params;
    Rule v{};
    v.number = number;
    v.rule = &p.ipsec_rule[number - 1];
    v.addr = &p.iaddr_tmpl[v.rule->iaddr_tmpl - 1];
    v.serv = &p.iserv_tmpl[v.rule->iserv_tmpl - 1];
    if (v.rule->action == ACTION_IPSEC) {
        v.tmpl = &p.ipsec_tmpl[v.rule->ipsec_tmpl - 1];
        int k = v.tmpl->key_exchange;
        if (k >= 1 && k <= PARAM_IKE_TEMPLATES) v.ike = &p.ipsec_key_exchange[k - 1];
    }
    return v;
}

void ipsec_refuse(Rule* v, const char* family, int index, const char* field) {
    if (!v->refused[0]) snprintf(v->refused, sizeof v->refused, "%s%d%s", family, index, field);
}

// The values the policy file takes from the rule: the addresses.
void check_policy_values(Rule* v) {
    const IpsecAddrTemplate& a = *v->addr;
    int n = v->rule->iaddr_tmpl;
    if (!ipsec_empty(a.ip_remote) && !ipsec_ipv4_ok(a.ip_remote))
        ipsec_refuse(v, "iaddr_tmpl", n, "_ip_remote");
    if (!ipsec_empty(a.ip6_remote)) {
        if (!ipsec_ipv6_ok(a.ip6_remote)) ipsec_refuse(v, "iaddr_tmpl", n, "_ip6_remote");
        if (!ipsec_ipv6_ok(a.ip6_local)) ipsec_refuse(v, "iaddr_tmpl", n, "_ip6_local");
    }
}

// The values the IKE files take as well: the IKE template's texts and
// choices, and a pre-shared key.
void check_ike_values(Rule* v) {
    check_policy_values(v);
    int t = v->rule->ipsec_tmpl;
    if (!v->ike) {
        ipsec_refuse(v, "ipsec_tmpl", t, "_key_exchange");
        return;
    }
    const IkeTemplate& k = *v->ike;
    int n = v->tmpl->key_exchange;
    if (!ipsec_word_list_ok(k.modes)) ipsec_refuse(v, "ipsec_key_exchange", n, "_modes");
    if (k.dh_group < 1 || k.dh_group > IPSEC_DH_GROUPS)
        ipsec_refuse(v, "ipsec_key_exchange", n, "_dh_group");
    if (k.encryption_algo_ph1 >= IPSEC_PH1_CIPHERS)
        ipsec_refuse(v, "ipsec_key_exchange", n, "_encryption_algo_ph1");
    if (k.hash_algo_ph1 >= IPSEC_PH1_HASHES)
        ipsec_refuse(v, "ipsec_key_exchange", n, "_hash_algo_ph1");
    if (!ipsec_lifetime_ok(k.lifetime_ph1))
        ipsec_refuse(v, "ipsec_key_exchange", n, "_lifetime_ph1");
    if (k.pfs_group > IPSEC_DH_GROUPS) ipsec_refuse(v, "ipsec_key_exchange", n, "_pfs_group");
    if (!ipsec_word_list_ok(k.encryption_algo_ph2))
        ipsec_refuse(v, "ipsec_key_exchange", n, "_encryption_algo_ph2");
    if (!ipsec_word_list_ok(k.auth_algo_ph2))
        ipsec_refuse(v, "ipsec_key_exchange", n, "_auth_algo_ph2");
    if (!ipsec_lifetime_ok(k.lifetime_ph2))
        ipsec_refuse(v, "ipsec_key_exchange", n, "_lifetime_ph2");
    if (v->tmpl->certificate == 0 && !ipsec_psk_ok(v->tmpl->psk))
        ipsec_refuse(v, "ipsec_tmpl", t, "_psk");
}

bool left_out(const Rule& v, const char* file) {
    if (!v.refused[0]) return false;
    printf("ipsec: rule %d left out of %s: %s refused\n", v.number, file, v.refused);
    return true;
}

// The port of a service row, 0 for none.
int service_port(const IpsecService& s) {
    return s.port_from == IPSEC_PORT_THINPRINT ? g_params.tp_port : s.port;
}

// ThinPrint's row stands for its server: with tp_port 0 there is none, and
// the row would otherwise cover every TCP port.
bool service_applies(const IpsecService& s) {
    return s.port_from != IPSEC_PORT_THINPRINT || g_params.tp_port != 0;
}

// --- The policy file -------------------------------------------------------------------------

const char* policy_word(int action) {
    switch (action) {
        case ACTION_PASS:
            return "none";
        case ACTION_DISCARD:
            return "discard";
        default:
            return "ipsec";
    }
}

// One rule's policies for one family.
void write_rule_policies(IpsecOut& o, const Rule& v, const char* remote, const char* local) {
    const ParamRecord& p = g_params;
    const char* word = policy_word(v.rule->action);
    char adds[64] = "";
    if (v.rule->action == ACTION_IPSEC)
        snprintf(adds, sizeof adds, " esp/transport//require%s",
                 v.ike && v.ike->with_ah ? " ah/transport//require" : "");
    for (const IpsecService& s : g_ipsec_services) {
        if (!list_has(v.serv->services, s.name) || !service_applies(s)) continue;
        if (s.port_from == IPSEC_PORT_PRINTERS) {
            for (const LogicalPrinter& lp : p.lp) {
                if (lp.tcp_port == 0) continue;
                o.put("spdadd %s %s[%d] 6 -P in %s%s;\n", remote, local, lp.tcp_port, word, adds);
                o.put("spdadd %s[%d] %s 6 -P out %s%s;\n", local, lp.tcp_port, remote, word, adds);
            }
            continue;
        }
        char port[16] = "", proto[16] = " any";
        if (service_port(s) != 0) snprintf(port, sizeof port, "[%d]", service_port(s));
        if (s.protocol != 0) snprintf(proto, sizeof proto, " %d", s.protocol);
        o.put("spdadd %s %s%s%s -P in %s%s;\n", remote, local, port, proto, word, adds);
        o.put("spdadd %s%s %s%s -P out %s%s;\n", local, port, remote, proto, word, adds);
    }
    if (p.ipsec_def_action != ACTION_DISCARD || list_has(v.serv->services, "ALL")) return;
    if (p.ipsec_ftp && v.rule->action != ACTION_DISCARD) {
        // The remote host may reach the device freely, so that FTP's data
        // connections pass.
        o.put("spdadd %s %s any -P in none;\n", remote, local);
        o.put("spdadd %s %s any -P out none;\n", local, remote);
    } else {
        // HTTPS to the device stays open.
        o.put("spdadd %s %s[443] 6 -P in none;\n", remote, local);
        o.put("spdadd %s[443] %s 6 -P out none;\n", local, remote);
    }
}

// --- The IKE files ---------------------------------------------------------------------------

void phase2_body(IpsecOut& o, const IkeTemplate& k) {
    if (k.pfs_group != 0) o.put("        pfs_group %s;\n", g_ipsec_dh_groups[k.pfs_group - 1]);
    if (lifetime_seconds(k.lifetime_ph2) >= LIFETIME_WRITTEN_FROM)
        o.put("        lifetime time %s sec;\n", k.lifetime_ph2);
    o.put("        encryption_algorithm %s;\n", k.encryption_algo_ph2);
    o.put("        authentication_algorithm %s;\n", k.auth_algo_ph2);
    o.put("        compression_algorithm deflate;\n");
    o.put("}\n\n");
}

// A remote section; name null: the "anonymous" one.
void remote_section(IpsecOut& o, const Rule& v, const char* name, const char* local) {
    const IpsecTemplate& t = *v.tmpl;
    const IkeTemplate& k = *v.ike;
    bool anonymous = name == nullptr;
    bool cert = t.certificate != 0;
    if (cert)
        o.put("path certificate \"%s\";\n\n", "/flash");
    else
        o.put("path pre_shared_key \"%s\";\n\n", PSK_FILE);
    o.put("remote %s {\n", anonymous ? "anonymous" : name);
    o.put("        exchange_mode %s;\n", k.modes);
    if (anonymous) {
        o.put("        generate_policy on;\n");
        o.put("        passive on;\n");
    }
    if (lifetime_seconds(k.lifetime_ph1) >= LIFETIME_WRITTEN_FROM)
        o.put("        lifetime time %s sec;\n", k.lifetime_ph1);
    if (cert) {
        o.put("        certificate_type x509 \"cert_srv.pem\" \"cert_pkey.pem\";\n");
        o.put("        verify_cert %s;\n", t.verify ? "on" : "off");
        o.put("        my_identifier asn1dn;\n");
        o.put("        peers_identifier asn1dn;\n");
    }
    o.put("        proposal {\n");
    o.put("                encryption_algorithm %s;\n", g_ipsec_ph1_ciphers[k.encryption_algo_ph1]);
    o.put("                hash_algorithm %s;\n", g_ipsec_ph1_hashes[k.hash_algo_ph1]);
    o.put("                authentication_method %s;\n", cert ? "rsasig" : "pre_shared_key");
    o.put("                dh_group %s;\n", g_ipsec_dh_groups[k.dh_group - 1]);
    o.put("        }\n");
    o.put("}\n\n");
    if (anonymous) {
        o.put("sainfo anonymous {\n");
        phase2_body(o, k);
        return;
    }
    for (const IpsecService& s : g_ipsec_services) {
        if (!list_has(v.serv->services, s.name) || !service_applies(s)) continue;
        if (s.port_from == IPSEC_PORT_PRINTERS) {
            for (const LogicalPrinter& lp : g_params.lp) {
                if (lp.tcp_port == 0) continue;
                o.put("sainfo address %s [%d] 6 address %s 6 {\n", local, lp.tcp_port, name);
                phase2_body(o, k);
            }
            continue;
        }
        o.put("sainfo address %s", local);
        if (service_port(s) != 0) o.put("[%d]", service_port(s));
        if (s.protocol != 0)
            o.put(" %d address %s %d {\n", s.protocol, name, s.protocol);
        else
            o.put(" any address %s any {\n", name);
        phase2_body(o, k);
    }
}

bool all_zero_address(const char* text, int family) {
    unsigned char bytes[16] = {};
    static const unsigned char zero[16] = {};
    return inet_pton(family, text, bytes) == 1 &&
           memcmp(bytes, zero, family == AF_INET ? 4 : 16) == 0;
}

// --- Children --------------------------------------------------------------------------------

// The loader's bound in ticks (a host board's test may shorten it).
Tick loader_bound() {
    long ticks = LOADER_BOUND_TICKS;
    board_loader_bound(&ticks);
    return ticks;
}

// One step of the wait: a tick in a task; outside one, the same time asleep.
void wait_a_tick() {
    if (task_self() >= 0)
        task_wait(0, 1);
    else
        usleep(1000000 / TICKS_PER_SECOND);
}

// Runs the loader with the arguments (null-terminated, without the program)
// and waits for it in 1-tick steps, at most the bound; a loader still
// running then is killed and reaped.  With out, its standard output is read
// into out (at most size - 1 bytes and a terminator; the rest is read and
// dropped) and *length gets what was kept.  0 when the loader ran and exited
// with 0, NOT_STARTED when it could not be started, -1 when it failed;
// each failure with its line.  The child gets descriptors 0 to 2 (1 is the
// pipe, with out) and no other.
constexpr int NOT_STARTED = -2;
int run_loader(const char* who, const char* const* args, char* out, size_t size, int* length,
               Tick cap = 0) {
    if (out && size > 0) out[0] = '\0';
    if (length) *length = 0;
    std::string program = board_path(LOADER);
    const char* argv[8] = {program.c_str()};
    int argc = 1;
    for (; args[argc - 1] && argc < 7; ++argc) argv[argc] = args[argc - 1];
    argv[argc] = nullptr;

    // posix_spawn reports a program that cannot be run only where the child
    // shares the parent's memory until its exec; where the child is a plain
    // fork (an emulator's, some C libraries'), it just exits with 127 and
    // the call would look started.  So a loader that is missing or not
    // executable is found here first.
    if (access(program.c_str(), X_OK) != 0) {
        printf("%s() vfork(): %s\n", who, strerror(errno));
        return NOT_STARTED;
    }

    int pipe_fds[2] = {-1, -1};
    if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        printf("%s() pipe(): %s\n", who, strerror(errno));
        return NOT_STARTED;
    }
    pid_t pid = -1;
    int rc =
        child_spawn(program.c_str(), const_cast<char* const*>(argv), out ? pipe_fds[1] : -1, &pid);
    if (rc != 0) printf("%s() vfork(): %s\n", who, strerror(rc));
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (rc != 0) {
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        return NOT_STARTED;
    }

    int reader = pipe_fds[0];
    if (reader >= 0) fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    size_t kept = 0;
    unsigned long dropped = 0;
    bool reaped = false, killed = false, wait_failed = false;
    int status = 0;
    Tick start = ticks_now();
    // A stop allows the loader only what is left of the stop's bound.
    Tick bound = loader_bound();
    if (cap > 0 && cap < bound) bound = cap;
    bound = shutdown_wait_bound(bound);
    for (;;) {
        // What the loader wrote so far, in steps of LOADER_READ_STEP bytes.
        while (reader >= 0) {
            char step[LOADER_READ_STEP];
            ssize_t n = read(reader, step, sizeof step);
            if (n > 0) {
                size_t room = size > kept + 1 ? size - kept - 1 : 0;
                size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
                memcpy(out + kept, step, take);
                kept += take;
                dropped += static_cast<unsigned long>(n) - take;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) {
                close(reader);
                reader = -1;
            }
            break;
        }
        if (!reaped) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
            } else if (w < 0 && errno != EINTR) {
                printf("%s() waitpid(%d): %s\n", who, static_cast<int>(pid), strerror(errno));
                wait_failed = true;
                break;
            }
        }
        // Once the loader has ended, what it left in the pipe has been
        // read: a process it left behind may hold the pipe open for ever.
        if (reaped) break;
        if (ticks_now() - start >= bound) {
            // The loader runs in a process group of its own: whatever it
            // started ends with it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            killed = true;
            printf("%s(): %s still running after %lld ticks; killed (pid %d)\n", who, LOADER,
                   static_cast<long long>(bound), static_cast<int>(pid));
            break;
        }
        wait_a_tick();
    }
    if (reader >= 0) close(reader);
    if (out && size > 0) out[kept] = '\0';
    if (length) *length = static_cast<int>(kept);
    if (dropped)
        printf("%s(): %lu bytes of the loader's output dropped (room for %zu)\n", who, dropped,
               size > 0 ? size - 1 : 0);
    if (killed || wait_failed) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFEXITED(status))
        printf("%s(): %s exited with %d\n", who, LOADER, WEXITSTATUS(status));
    else
        printf("%s(): %s ended by signal %d\n", who, LOADER, WTERMSIG(status));
    return -1;
}

// Removes a board file; a missing one is no failure.
void remove_board(const char* path) {
    std::string p = board_path(path);
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
        printf("ipsec: removing %s: %s\n", path, strerror(errno));
}

bool link_uploaded(const char* who, const char* target, const char* link) {
    if (symlink(target, board_path(link).c_str()) == 0) return true;
    printf("%s() symlink(\"%s\",\"%s\"): %s\n", who, target, link, strerror(errno));
    return false;
}

bool cold_test_start() {
    return g_params.ipsec_testmode && !is_warm_start();
}

}  // namespace

// --- Value checks ----------------------------------------------------------------------------

int ipsec_ipv4_ok(const char* text) {
    return address_ok(text, AF_INET) ? 1 : 0;
}

int ipsec_ipv6_ok(const char* text) {
    return address_ok(text, AF_INET6) ? 1 : 0;
}

int ipsec_word_list_ok(const char* text) {
    if (ipsec_empty(text)) return 0;
    bool word = false;
    for (const char* c = text; *c; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (isalnum(ch)) {
            word = true;
        } else if (ch != '_' && ch != '-' && ch != ',' && ch != ' ') {
            return 0;
        }
    }
    return word ? 1 : 0;
}

int ipsec_lifetime_ok(const char* text) {
    for (const char* c = text; c && *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c))) return 0;
    return 1;
}

int ipsec_list_has(const char* list, const char* word) {
    return list_has(list, word) ? 1 : 0;
}

int ipsec_psk_ok(const char* text) {
    for (const char* c = text; c && *c; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch == 0x7f) return 0;
    }
    return 1;
}

// --- Writers ---------------------------------------------------------------------------------

int ipsec_write_policy(FILE* f, const char* path) {
    const ParamRecord& p = g_params;
    IpsecOut o{f};
    char own[16];
    ip_format(p.ip_addr, own, 0);
    o.put("# setkey configuration file %s\n\n", path);
    o.put("# Flush the SAD and SPD\n");
    o.put("flush;\n");
    o.put("spdflush;\n\n");

    // Bypasses.  A client's DHCP messages go from port 68 to 67, to and
    // from any address; broadcast and multicast datagrams carry the
    // broadcast address or the group as their destination.
    if (p.ipsec_dhcp) {
        o.put("spdadd 0.0.0.0/0[67] 0.0.0.0/0[68] 17 -P in none;\n");
        o.put("spdadd 0.0.0.0/0[68] 0.0.0.0/0[67] 17 -P out none;\n");
    }
    if (p.ipsec_netbios) {
        o.put("spdadd 0.0.0.0/0 255.255.255.255[137] 17 -P in none;\n");
        o.put("spdadd %s[137] 255.255.255.255 17 -P out none;\n", own);
    }
    for (int port : {p.ipsec_bonjour ? 5353 : 0, p.ipsec_slp ? 427 : 0}) {
        if (port == 0) continue;
        for (const char* group : g_ipsec_groups) {
            o.put("spdadd 0.0.0.0/0 %s[%d] 17 -P in none;\n", group, port);
            o.put("spdadd %s[%d] %s 17 -P out none;\n", own, port, group);
        }
    }

    // The rules to write: enabled, valid, with every value they write
    // accepted.  An enabled rule that is not valid is stored as off.
    Rule rules[PARAM_IPSEC_RULES];
    bool usable[PARAM_IPSEC_RULES] = {};
    for (int n = 1; n <= PARAM_IPSEC_RULES; ++n) {
        const IpsecRule& r = p.ipsec_rule[n - 1];
        if (!r.enabled) continue;
        if (!rule_valid(r)) {
            char key[32];
            snprintf(key, sizeof key, "%s%d%s", "ipsec_rule", n, "_enabled");
            params_set(key, "off", 0);
            continue;
        }
        rules[n - 1] = rule_view(n);
        check_policy_values(&rules[n - 1]);
        usable[n - 1] = !left_out(rules[n - 1], POLICY_FILE);
    }

    // Host rules first.  A rule whose IPv4 remote is a network waits for
    // the network pass as a whole.
    for (int i = 0; i < PARAM_IPSEC_RULES; ++i) {
        if (!usable[i]) continue;
        const IpsecAddrTemplate& a = *rules[i].addr;
        if (!ipsec_empty(a.ip_remote)) {
            if (ipsec_is_network(a.ip_remote, false)) continue;
            write_rule_policies(o, rules[i], a.ip_remote, own);
        }
        if (!ipsec_empty(a.ip6_remote) && !ipsec_is_network(a.ip6_remote, true))
            write_rule_policies(o, rules[i], a.ip6_remote, a.ip6_local);
    }
    // Network rules; an IPv6 host of a rule whose IPv4 remote is a network
    // is written here, after that network.
    bool default4 = true, default6 = true;
    for (int i = 0; i < PARAM_IPSEC_RULES; ++i) {
        if (!usable[i]) continue;
        const IpsecAddrTemplate& a = *rules[i].addr;
        bool net4 = !ipsec_empty(a.ip_remote) && ipsec_is_network(a.ip_remote, false);
        if (net4) write_rule_policies(o, rules[i], a.ip_remote, own);
        if (!ipsec_empty(a.ip6_remote) && (net4 || ipsec_is_network(a.ip6_remote, true)))
            write_rule_policies(o, rules[i], a.ip6_remote, a.ip6_local);
        if (rules[i].rule->action == ACTION_DISCARD) {
            if (!ipsec_empty(a.ip_remote) && strcmp(a.ip_remote, "0.0.0.0/0") == 0)
                default4 = false;
            if (!ipsec_empty(a.ip6_remote) && strcmp(a.ip6_remote, "::/0") == 0) default6 = false;
        }
    }

    const char* word = p.ipsec_def_action == ACTION_DISCARD ? "discard" : "none";
    if (default4) {
        o.put("spdadd 0.0.0.0/0 0.0.0.0/0 any -P in %s;\n", word);
        o.put("spdadd 0.0.0.0/0 0.0.0.0/0 any -P out %s;\n", word);
    }
    if (default6) {
        o.put("spdadd ::/0 ::/0 any -P in %s;\n", word);
        o.put("spdadd ::/0 ::/0 any -P out %s;\n", word);
    }
    return o.result();
}

int ipsec_rules_need_ike() {
    for (const IpsecRule& r : g_params.ipsec_rule)
        if (r.enabled && r.action == ACTION_IPSEC && rule_valid(r)) return 1;
    return 0;
}

int ipsec_write_ike(FILE* conf, FILE* psk, const char* path) {
    const ParamRecord& p = g_params;
    IpsecOut o{conf};
    IpsecOut keys{psk};
    char own[16];
    ip_format(p.ip_addr, own, 0);
    o.put("# racoon configuration file %s\n\n", path);
    bool anonymous = false;
    for (int n = 1; n <= PARAM_IPSEC_RULES; ++n) {
        const IpsecRule& r = p.ipsec_rule[n - 1];
        if (!r.enabled || r.action != ACTION_IPSEC || !rule_valid(r)) continue;
        Rule v = rule_view(n);
        check_ike_values(&v);
        if (left_out(v, path)) continue;
        for (bool v6 : {false, true}) {
            const char* remote = v6 ? v.addr->ip6_remote : v.addr->ip_remote;
            if (ipsec_empty(remote)) continue;
            char address[INET6_ADDRSTRLEN];
            address_part(remote, address, sizeof address);
            if (ipsec_is_network(remote, v6) && !anonymous) {
                remote_section(o, v, nullptr, nullptr);
                anonymous = true;
            }
            if (all_zero_address(address, v6 ? AF_INET6 : AF_INET)) {
                if (!anonymous) remote_section(o, v, nullptr, nullptr);
                anonymous = true;
                continue;
            }
            remote_section(o, v, address, v6 ? v.addr->ip6_local : own);
            if (v.tmpl->certificate == 0) keys.put("%s    %s\n", address, v.tmpl->psk);
        }
    }
    int a = o.result();
    int b = keys.result();
    return a == 0 && b == 0 ? 0 : -1;
}

// --- Start and task "ipsecd" -----------------------------------------------------------------

void ipsec_start() {
    if (!g_params.ipsec) return;
    if (cold_test_start()) {
        // A test configuration lasts until the next power cycle.
        printf("ipsec_start: test mode after a power-on: ipsec is switched off\n");
        params_set("ipsec", "off", 0);
        return;
    }
    if (task_create(ipsecd, IPSECD_STACK, 0, 0, "ipsecd") < 0)
        printf("ipsec_start: task \"ipsecd\" not created\n");
}

void ipsecd(intptr_t, intptr_t) {
    const ParamRecord& p = g_params;
    if (p.ip_dhcp || p.ip_bootp) {
        // Policies name the own address: wait for one that a server or the
        // settings gave, however late it comes.
        bool said = false;
        while (p.ip_addr == 0 || ip_is_linklocal(p.ip_addr)) {
            if (!said) printf("ipsecd: waiting for the device's address\n");
            said = true;
            task_wait(0, ADDRESS_WAIT_STEP);
        }
    }
    start_setkey();
    bool ike = p.ipsec_config == 1 ? file_exists(UPLOADED_IKE_BOARD) : ipsec_rules_need_ike();
    if (ike) start_racoon();
    task_exit();
}

// --- Task only -------------------------------------------------------------------------------

int start_setkey() {
    std::string path = board_path(POLICY_FILE);
    remove_board(POLICY_FILE);
    if (g_params.ipsec_config == 1) {
        if (!link_uploaded("start_setkey", UPLOADED_POLICY, POLICY_FILE)) return -1;
    } else {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) {
            printf("%s() fopen(\"%s\"): %s\n", "start_setkey", POLICY_FILE, strerror(errno));
            return -1;
        }
        int written = ipsec_write_policy(f, POLICY_FILE);
        int saved = errno;
        if (fclose(f) != 0 && written == 0) {
            written = -1;
            saved = errno;
        }
        if (written != 0) {
            // A policy file cut short would load only its first rules.
            printf("start_setkey(): writing \"%s\" failed: %s; nothing is loaded\n", POLICY_FILE,
                   strerror(saved));
            return -1;
        }
    }
    const char* args[] = {"-f", path.c_str(), nullptr};
    return run_loader("start_setkey", args, nullptr, 0, nullptr) == 0 ? 0 : -1;
}

int start_racoon() {
    remove_board(IKE_FILE);
    remove_board(PSK_FILE);
    if (g_params.ipsec_config == 1) {
        if (!link_uploaded("start_racoon", UPLOADED_IKE, IKE_FILE)) return -1;
    } else {
        FILE* conf = fopen(board_path(IKE_FILE).c_str(), "w");
        if (!conf) {
            printf("%s() fopen(\"%s\"): %s\n", "start_racoon", IKE_FILE, strerror(errno));
            return -1;
        }
        // The keys are never readable by others, not even while written.
        int fd = open(board_path(PSK_FILE).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE* psk = fd >= 0 && fchmod(fd, 0600) == 0 ? fdopen(fd, "w") : nullptr;
        if (!psk) {
            printf("%s() fopen(\"%s\"): %s\n", "start_racoon", PSK_FILE, strerror(errno));
            if (fd >= 0) close(fd);
            fclose(conf);
            return -1;
        }
        int written = ipsec_write_ike(conf, psk, IKE_FILE);
        if (fclose(psk) != 0) written = -1;
        if (fclose(conf) != 0) written = -1;
        if (written != 0) {
            printf("start_racoon(): writing \"%s\" or \"%s\" failed\n", IKE_FILE, PSK_FILE);
            return -1;
        }
    }
    remove_board(IKE_LOG);
    char command[128];
    snprintf(command, sizeof command, "racoon -F -f %s -l %s", IKE_FILE, IKE_LOG);
    printf("racoon command line: <%s>\n", command);
    return 0;
}

void stop_racoon() {
    // No IKE daemon is ever started, so none is stopped.
    stop_setkey();
}

int stop_setkey() {
    const char* args[] = {"-F", "-FP", nullptr};
    return run_loader("stop_setkey", args, nullptr, 0, nullptr, LOADER_STOP_BOUND_TICKS) == 0 ? 0
                                                                                              : -1;
}

int call_setkey(char* buffer, size_t size, const char* argument) {
    const char* args[] = {argument, nullptr};
    int length = 0;
    if (run_loader("call_setkey", args, buffer, size, &length) == NOT_STARTED) return -1;
    return length;
}
