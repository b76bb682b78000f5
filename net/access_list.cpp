// The IP access list: the rows, the servers' check and the kernel's chains.
#include "net/access_list.h"

#include <arpa/inet.h>
#include <libiptc/libiptc.h>
// libip6tc's header declares its functions without C linkage.
extern "C" {
#include <libiptc/libip6tc.h>
}
#include <linux/netfilter/xt_tcpudp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/connection.h"
#include "core/param_record.h"
#include "core/task.h"
#include "net/dns.h"
#include "net/ipv4_config.h"
#include "net/netif.h"

namespace {

constexpr uint32_t ALL_ONES = 0xffffffffu;
constexpr const char* CHAIN = "INPUT";
constexpr uint8_t TCP_FLAGS_NEW = 0x02;                             // SYN
constexpr uint8_t TCP_FLAGS_LOOKED_AT = 0x01 | 0x02 | 0x04 | 0x10;  // FIN SYN RST ACK
constexpr int SNMP_UDP_PORT = 161;
constexpr int SLP_UDP_PORT = 427;

// The name each row was resolved for, with its address: a name row
// matches only while its text is still that name.
char g_resolved[PARAM_ALLOWED_SENDERS][256];
// Counts the readings of the list: a name's task ends once the list it was
// started for was read anew.
uint32_t g_list_generation = 0;

// A row's name resolved to address: the row matches it, and the chains are
// rebuilt when that is news.
void take_address(int index, const char* name, uint32_t address) {
    AccessEntry& row = g_params.ip[index];
    if (strcmp(g_resolved[index], name) == 0 && row.addr == address && row.mask == ALL_ONES) return;
    row.addr = address;
    row.mask = ALL_ONES;
    snprintf(g_resolved[index], sizeof g_resolved[index], "%s", name);
    char text[16];
    inet_ntop(AF_INET, &address, text, sizeof text);
    printf("access list: ip%d_sender %s is %s\n", index + 1, name, text);
    ipaccess_apply();
}

// --- Rows ------------------------------------------------------------------------------------

bool numbers_and_dots(const char* text) {
    for (const char* c = text; *c; ++c)
        if (!strchr("0123456789.+- ", *c)) return false;
    return true;
}

// The row's kind with its name resolved: a name row whose name resolved
// matches the address it resolved to.
AccessRowKind row_now(int i, uint32_t* address, uint32_t* mask) {
    const char* text = g_params.ip[i].sender;
    AccessRowKind kind = access_row_parse(text, address, mask);
    if (kind == ACCESS_NAME && g_resolved[i][0] && strcmp(g_resolved[i], text) == 0 &&
        g_params.ip[i].addr != 0) {
        *address = g_params.ip[i].addr;
        *mask = ALL_ONES;
        return ACCESS_MATCH;
    }
    return kind;
}

// --- Rule entries ----------------------------------------------------------------------------

// Rule parts are aligned as the kernel's x_tables align them.
constexpr size_t xt_align(size_t n) {
    return (n + alignof(_xt_align) - 1) & ~(alignof(_xt_align) - 1);
}
constexpr size_t TCP_MATCH_SIZE = xt_align(sizeof(xt_entry_match) + sizeof(xt_tcp));
constexpr size_t UDP_MATCH_SIZE = xt_align(sizeof(xt_entry_match) + sizeof(xt_udp));
constexpr size_t TARGET_SIZE = xt_align(sizeof(xt_standard_target));
constexpr size_t ENTRY_MAX = sizeof(ip6t_entry) +
                             (TCP_MATCH_SIZE > UDP_MATCH_SIZE ? TCP_MATCH_SIZE : UDP_MATCH_SIZE) +
                             TARGET_SIZE;

// One rule: from the loopback, from a source, or new TCP connections or
// UDP to a port from anywhere; its target ACCEPT or DROP.
struct RuleSpec {
    bool loopback = false;
    uint32_t source = 0, source_mask = 0;  // IPv4 only, network order
    int protocol = 0;                      // 0, IPPROTO_TCP (new connections) or IPPROTO_UDP
    uint16_t udp_port = 0;
    const char* target = "ACCEPT";
};

// Fills the match and the target behind an entry of entry_size bytes;
// returns the offsets of the target and of the next entry.
void fill_tail(uint8_t* entry, size_t entry_size, const RuleSpec& r, uint16_t* target_offset,
               uint16_t* next_offset) {
    size_t at = entry_size;
    if (r.protocol == IPPROTO_TCP) {
        auto* m = reinterpret_cast<xt_entry_match*>(entry + at);
        m->u.user.match_size = TCP_MATCH_SIZE;
        snprintf(m->u.user.name, sizeof m->u.user.name, "tcp");
        auto* tcp = reinterpret_cast<xt_tcp*>(m->data);
        tcp->spts[1] = tcp->dpts[1] = 0xffff;
        tcp->flg_mask = TCP_FLAGS_LOOKED_AT;
        tcp->flg_cmp = TCP_FLAGS_NEW;
        at += TCP_MATCH_SIZE;
    } else if (r.protocol == IPPROTO_UDP) {
        auto* m = reinterpret_cast<xt_entry_match*>(entry + at);
        m->u.user.match_size = UDP_MATCH_SIZE;
        snprintf(m->u.user.name, sizeof m->u.user.name, "udp");
        auto* udp = reinterpret_cast<xt_udp*>(m->data);
        udp->spts[1] = 0xffff;
        udp->dpts[0] = udp->dpts[1] = r.udp_port;
        at += UDP_MATCH_SIZE;
    }
    auto* t = reinterpret_cast<xt_standard_target*>(entry + at);
    t->target.u.user.target_size = TARGET_SIZE;
    snprintf(t->target.u.user.name, sizeof t->target.u.user.name, "%s", r.target);
    *target_offset = static_cast<uint16_t>(at);
    *next_offset = static_cast<uint16_t>(at + TARGET_SIZE);
}

void loopback_interface(char* name, unsigned char* mask) {
    snprintf(name, IFNAMSIZ, "lo");
    memset(mask, 0xff, strlen("lo") + 1);
}

bool append4(xtc_handle* h, const RuleSpec& r) {
    alignas(8) uint8_t buf[ENTRY_MAX] = {};
    auto* e = reinterpret_cast<ipt_entry*>(buf);
    if (r.loopback) loopback_interface(e->ip.iniface, e->ip.iniface_mask);
    e->ip.src.s_addr = r.source;
    e->ip.smsk.s_addr = r.source_mask;
    e->ip.proto = static_cast<uint16_t>(r.protocol);
    fill_tail(buf, sizeof(ipt_entry), r, &e->target_offset, &e->next_offset);
    if (iptc_append_entry(CHAIN, e, h)) return true;
    printf("ipaccess: appending a rule to %s: %s\n", CHAIN, iptc_strerror(errno));
    return false;
}

bool append6(xtc_handle* h, const RuleSpec& r) {
    alignas(8) uint8_t buf[ENTRY_MAX] = {};
    auto* e = reinterpret_cast<ip6t_entry*>(buf);
    if (r.loopback) loopback_interface(e->ipv6.iniface, e->ipv6.iniface_mask);
    if (r.protocol != 0) {
        e->ipv6.proto = static_cast<uint16_t>(r.protocol);
        e->ipv6.flags |= IP6T_F_PROTO;
    }
    fill_tail(buf, sizeof(ip6t_entry), r, &e->target_offset, &e->next_offset);
    if (ip6tc_append_entry(CHAIN, e, h)) return true;
    printf("ipaccess: appending an IPv6 rule to %s: %s\n", CHAIN, ip6tc_strerror(errno));
    return false;
}

bool append(xtc_handle* h, int v6, const RuleSpec& r) {
    return v6 ? append6(h, r) : append4(h, r);
}

// Empties one family's INPUT and, with build, adds the list's rules; one
// commit.  True when committed.
bool rebuild(int v6, bool build) {
    const char* family = v6 ? "IPv6" : "IPv4";
    xtc_handle* h = v6 ? ip6tc_init("filter") : iptc_init("filter");
    if (!h) {
        printf("ipaccess: the %s filter table cannot be opened: %s\n", family,
               v6 ? ip6tc_strerror(errno) : iptc_strerror(errno));
        return false;
    }
    bool ok = v6 ? ip6tc_flush_entries(CHAIN, h) : iptc_flush_entries(CHAIN, h);
    if (ok && build) {
        RuleSpec lo;
        lo.loopback = true;
        ok = append(h, v6, lo);
        for (int i = 0; ok && !v6 && i < PARAM_ALLOWED_SENDERS; ++i) {
            RuleSpec row;
            if (row_now(i, &row.source, &row.source_mask) != ACCESS_MATCH) continue;
            ok = append(h, v6, row);
        }
        ok = ok && ipaccess_append_drop(h, v6);
    }
    if (ok) ok = v6 ? ip6tc_commit(h) : iptc_commit(h);
    if (!ok)
        printf("ipaccess: the %s INPUT chain is left as it was: %s\n", family,
               v6 ? ip6tc_strerror(errno) : iptc_strerror(errno));
    if (v6)
        ip6tc_free(h);
    else
        iptc_free(h);
    return ok;
}

bool ipv4_allowed(uint32_t a) {
    for (int i = 0; i < PARAM_ALLOWED_SENDERS; ++i) {
        uint32_t address, mask;
        if (row_now(i, &address, &mask) == ACCESS_MATCH && (a & mask) == address) return true;
    }
    return false;
}

}  // namespace

// --- Rows ------------------------------------------------------------------------------------

AccessRowKind access_row_parse(const char* text, uint32_t* address, uint32_t* mask) {
    *address = *mask = 0;
    if (!text || !*text) return ACCESS_UNUSED;
    if (text[0] == '*') return ACCESS_EVERY;
    int v[4] = {};
    int count = 0;
    int end = -1;
    if (sscanf(text, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) == 4) {
        count = 4;
    } else if (sscanf(text, "%d.%d.%d.%n", &v[0], &v[1], &v[2], &end) == 3 && end > 0 &&
               text[end] == '*') {
        count = 3;
    } else if (end = -1,
               sscanf(text, "%d.%d.%n", &v[0], &v[1], &end) == 2 && end > 0 && text[end] == '*') {
        count = 2;
    } else if (end = -1, sscanf(text, "%d.%n", &v[0], &end) == 1 && end > 0 && text[end] == '*') {
        count = 1;
    } else {
        // Numbers without their "*" are no address and no name.
        return numbers_and_dots(text) ? ACCESS_NONE : ACCESS_NAME;
    }
    uint32_t a = 0;
    for (int i = 0; i < count; ++i) {
        if (v[i] < 0 || v[i] > 255) return ACCESS_NONE;
        a |= static_cast<uint32_t>(v[i]) << (24 - 8 * i);
    }
    *mask = htonl(ALL_ONES << (32 - 8 * count));
    *address = htonl(a);
    return ACCESS_MATCH;
}

void access_list_parse() {
    ++g_list_generation;
    for (int i = 0; i < PARAM_ALLOWED_SENDERS; ++i) {
        AccessEntry& row = g_params.ip[i];
        AccessRowKind kind = access_row_parse(row.sender, &row.addr, &row.mask);
        g_resolved[i][0] = '\0';
        if (kind == ACCESS_NONE)
            printf("access list: ip%d_sender \"%s\" matches no sender\n", i + 1, row.sender);
        if (kind == ACCESS_NAME && task_create(ipno, IPNO_STACK, IPNO_RESOLVE, i, "ipno") < 0)
            printf("access list: ip%d_sender: no task to resolve it\n", i + 1);
    }
}

int access_list_in_force() {
    bool used = false;
    for (const AccessEntry& row : g_params.ip) {
        uint32_t address, mask;
        AccessRowKind kind = access_row_parse(row.sender, &address, &mask);
        if (kind == ACCESS_EVERY) return 0;
        if (kind != ACCESS_UNUSED) used = true;
    }
    return used ? 1 : 0;
}

int ipaccess_check_address(uint32_t ipv4) {
    return !access_list_in_force() || ipv4_allowed(ipv4) ? 1 : 0;
}

int ipaccess_check_peer(const Connection* c) {
    if (!access_list_in_force()) return 1;
    uint32_t a;
    return conn_peer_ipv4(c, &a) && ipv4_allowed(a) ? 1 : 0;
}

// --- Chains ----------------------------------------------------------------------------------

int ipaccess_flush() {
    // The names' tasks end without rebuilding the chains: the shut-down may
    // still wait (for the supplicant) after this while a look-up answers.
    ++g_list_generation;
    if (!net_config_allowed()) return 0;
    bool v4 = rebuild(0, false);
    bool v6 = rebuild(1, false);
    return v4 && v6 ? 1 : 0;
}

int ipaccess_apply() {
    if (!net_config_allowed()) return 0;
    bool build = access_list_in_force();
    bool v4 = rebuild(0, build);
    bool v6 = rebuild(1, build);
    return v4 && v6 ? 1 : 0;
}

int ipaccess_append_drop(xtc_handle* handle, int v6) {
    RuleSpec syn;
    syn.protocol = IPPROTO_TCP;
    syn.target = "DROP";
    if (!append(handle, v6, syn)) return 0;
    for (int port : {SNMP_UDP_PORT, SLP_UDP_PORT, static_cast<int>(g_params.zebra_port)}) {
        RuleSpec udp;
        udp.protocol = IPPROTO_UDP;
        udp.udp_port = static_cast<uint16_t>(port);
        udp.target = "DROP";
        if (!append(handle, v6, udp)) return 0;
    }
    return 1;
}

// --- Names -----------------------------------------------------------------------------------

void access_entry_resolve(int index) {
    if (index < 0 || index >= PARAM_ALLOWED_SENDERS) return;
    const uint32_t generation = g_list_generation;
    // The text may change while the resolver waits: ask for a copy.
    char name[sizeof g_resolved[0]];
    snprintf(name, sizeof name, "%s", g_params.ip[index].sender ? g_params.ip[index].sender : "");
    Tick retry = ACCESS_RETRY_FIRST;
    bool fresh = false;  // past the cache: the DNS servers changed
    bool told = false;   // the first failure was logged
    for (;;) {
        const uint32_t servers[2] = {g_params.dns_primary, g_params.dns_secondary};
        uint32_t address = 0;
        char asked[DNS_NAME_MAX + 1];
        bool found = fresh && g_params.dns && dns_name_check(name, asked, sizeof asked) >= 0
                         ? dns_query(asked, &address)
                         : dns_resolve(name, &address);
        found = found && address != 0;
        fresh = false;
        if (generation != g_list_generation) return;  // the list was read anew meanwhile
        Tick wait;
        if (found) {
            take_address(index, name, address);
            // Asked again once the answer's TTL runs out, within bounds.
            Tick expiry = dns_cache_expiry(name);
            wait = std::clamp<Tick>(expiry - ticks_now(), ACCESS_RECHECK_MIN, ACCESS_RECHECK_MAX);
            retry = ACCESS_RETRY_FIRST;
        } else {
            // A name that has resolved keeps its address while the servers
            // do not answer; one that never did matches no sender.
            if (!told)
                printf("access list: ip%d_sender \"%s\" not resolved; no sender yet\n", index + 1,
                       name);
            told = true;
            wait = retry;
            retry = std::min<Tick>(retry * 2, ACCESS_RECHECK_MAX);
        }
        // New DNS servers (a lease brings them) are asked at once.
        for (Tick due = ticks_now() + wait; !fresh && ticks_now() < due;) {
            task_wait(EV_ADDR_LEASED, std::min<Tick>(ACCESS_WATCH_TICKS, due - ticks_now()));
            if (generation != g_list_generation) return;
            fresh = g_params.dns_primary != servers[0] || g_params.dns_secondary != servers[1];
        }
    }
}
