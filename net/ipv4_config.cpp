// IPv4 configuration, the network start in its fixed order, and IPv6.
#include "net/ipv4_config.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/access_list.h"
#include "net/arp.h"
#include "net/bonjour.h"
#include "net/dhcp.h"
#include "net/netif.h"

int g_bonjour_task = -1;
int g_accounting_task = -1;

namespace {

constexpr uint32_t IPV4_ALL_ONES = 0xffffffffu;

void (*g_launcher)() = nullptr;

struct IpSetByRow {
    const char* name;
    UiText ui_id;
};

const IpSetByRow IP_SET_BY_ROWS[] = {
    {"", TXT_NONE},  // kind 0 is never looked up
    {"via SNMP", TXT_ASSIGNED_VIA_SNMP},
    {"via BOOTP", TXT_ASSIGNED_VIA_BOOTP},
    {"via DHCP", TXT_ASSIGNED_VIA_DHCP},
    {"via ARP/PING", TXT_ASSIGNED_VIA_ARP_PING},
    {"printer panel", TXT_ASSIGNED_VIA_PRINTER_PANEL},
    {"via ZeroConf", TXT_ASSIGNED_VIA_ZEROCONF},
    {"param file", TXT_ASSIGNED_VIA_PARAMETERS_FILE},
    {"via RARP", TXT_ASSIGNED_VIA_RARP},
    {"via SLP", TXT_ASSIGNED_VIA_SLP},
    {"EPSON ENPC", TXT_ASSIGNED_VIA_EPSON_ENPC},
    {"via _ADM prt", TXT_ASSIGNED_VIA_VIRTUAL_ADM_PRINTER},
    {"via HTTP", TXT_ASSIGNED_VIA_HTTP},
    {"via Zebra", TXT_ASSIGNED_VIA_ZEBRA},
};
constexpr int IP_SET_BY_LAST = 13;

// The IPv6 values last applied, removed again at the network stop.
char g_ipv6_addr[48];
int g_ipv6_plen = 0;
char g_ipv6_gate[48];

struct in6_ifreq_ {
    in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
};

uint32_t host(uint32_t address) {
    return ntohl(address);
}

bool ipv6_text_empty(const char* text) {
    return !text || !*text || strcmp(text, "::") == 0;
}

// Sets one IPv4 value of the active interface with request (SIOCSIFADDR or
// SIOCSIFNETMASK); a new address is read back with SIOCGIFADDR.
void interface_inet_apply(unsigned long request, const char* request_name, uint32_t value) {
    // The address and the netmask take the same place in the request.
    static_assert(offsetof(ifreq, ifr_addr) == offsetof(ifreq, ifr_netmask));
    if (!net_config_allowed()) return;
    int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_IP);
    if (s < 0) {
        perror("socket(PF_INET,SOCK_DGRAM,IPPROTO_IP)");
        return;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", net_active_ifname());
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = value;
    memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (ioctl(s, request, &ifr) < 0) perror(request_name);
    if (request == SIOCSIFADDR && ioctl(s, SIOCGIFADDR, &ifr) < 0) perror("ioctl(SIOCGIFADDR)");
    close(s);
}

void broadcast_update() {
    uint32_t mask = g_params.ip_mask;
    g_ip_broadcast = ~mask | (mask & g_params.ip_addr);
}

void store_address(const char* key, uint32_t address) {
    params_set(key, ip_text(address, 0), 1);
}

// Generations of the address (with its kind), the mask and the gateway: each
// setter moves its value's generation, and a store task carries the
// generation it was made for.  A task that finds it moved stores nothing, so
// that a store made for a value since replaced cannot overwrite what the
// later setter left (a lease, for one, stores neither its address nor its
// mask, and stores its kind itself).  The argument of a store task holds the
// kind in its low byte and the low 24 bits of the generation above it, so
// that it fits the 32-bit argument of every build.
uint32_t g_ipno_generation[3];  // by IpnoJob: IPNO_ADDR, IPNO_MASK, IPNO_GATE
constexpr int KIND_BITS = 8;
constexpr uint32_t KIND_MASK = 0xffu;
constexpr uint32_t GENERATION_MASK = 0xffffffu;

void value_changed(int job) {
    ++g_ipno_generation[job];
}

int store_kind(intptr_t argument) {
    return static_cast<int>(static_cast<uint32_t>(argument) & KIND_MASK);
}

bool store_current(int job, intptr_t argument) {
    uint32_t made_for = static_cast<uint32_t>(argument) >> KIND_BITS;
    return made_for == (g_ipno_generation[job] & GENERATION_MASK);
}

}  // namespace

void ipv4_static_init() {
    g_ip_broadcast = 0;
    g_bonjour_task = -1;
    g_accounting_task = -1;
}

// --- Address, mask, gateway ---------------------------------------------------------

int ip_setaddr(uint32_t address, int store, int kind) {
    printf("ip_setaddr(%s) by:%s store:%d\n", ip_text(address, 1), ip_set_by_text(kind, 0), store);
    g_params.ip_addr = address;
    params_own_address_changed();
    value_changed(IPNO_ADDR);
    if (store) ipno_store(IPNO_ADDR, kind);
    link_led_update(phy_link_up(0), net_address_usable());
    interface_inet_apply(SIOCSIFADDR, "ioctl(SIOCSIFADDR)", address);
    uint32_t mask = g_params.ip_mask;
    if (mask == 0 || g_params.ip_set_by == IP_SET_BY_ZEROCONF) mask = ip_class_mask(address);
    return ip_setmask(mask, store);
}

int ip_setmask(uint32_t mask, int store) {
    // A netmask is a run of ones from the top bit.  Anything else (an odd
    // last octet, 255.255.255.255, a hole) would leave the live mask and the
    // broadcast address different from what the kernel accepts.
    uint32_t m = host(mask);
    if ((m & 1) || (~m & (~m + 1)) != 0) {
        printf("ip_setmask(%s): not a netmask; refused\n", ip_text(mask, 0));
        return 0;
    }
    if (mask != g_params.ip_mask) value_changed(IPNO_MASK);
    g_params.ip_mask = mask;
    broadcast_update();
    if (store) ipno_store(IPNO_MASK, 0);
    interface_inet_apply(SIOCSIFNETMASK, "ioctl(SIOCSIFNETMASK)", mask);
    return 1;
}

void ip_setgate(uint32_t gateway, int store) {
    if (gateway != g_params.ip_gate) value_changed(IPNO_GATE);
    g_params.ip_gate = gateway;
    if (store) ipno_store(IPNO_GATE, 0);
    if (!net_config_allowed()) return;
    route_del_default(net_active_ifname(), 0);
    route_add(net_active_ifname(), 0, gateway, 0);
}

int ipno_store(int job, int kind) {
    static const char* const NAMES[] = {"ipno", "mask", "gate"};
    if (job < IPNO_ADDR || job > IPNO_GATE) return -1;
    uint32_t argument = (g_ipno_generation[job] & GENERATION_MASK) << KIND_BITS |
                        (static_cast<uint32_t>(kind) & KIND_MASK);
    return task_create(ipno, IPNO_STACK, job, static_cast<intptr_t>(argument), NAMES[job]);
}

void ip_address_superseded() {
    value_changed(IPNO_ADDR);
}

int ip_unicast(uint32_t address) {
    uint32_t first = host(address) >> 24;
    return first != 0 && first != 127 && first < 224 ? 1 : 0;
}

int ip_config_acceptable(uint32_t address, uint32_t mask, uint32_t gateway) {
    uint32_t a = host(address), m = host(mask), g = host(gateway);
    if (!ip_unicast(address)) return 0;
    // A run of ones from the top bit: its complement plus one is a power of two.
    if ((~m & (~m + 1)) != 0 || m < 0xff000000u || m > 0xfffffffcu) return 0;
    auto host_of_subnet = [&](uint32_t x) {
        return (x & m) == (a & m) && (x & ~m) != 0 && (x & ~m) != ~m;
    };
    if (!host_of_subnet(a)) return 0;
    return g == 0 || (g != a && host_of_subnet(g)) ? 1 : 0;
}

uint32_t ip_class_mask(uint32_t address) {
    uint32_t first = host(address) >> 24;
    if (first < 128) return htonl(0xff000000u);
    if (first < 192) return htonl(0xffff0000u);
    if (first < 224) return htonl(0xffffff00u);
    return 0;
}

const char* ip_set_by_text(int kind, int utf8) {
    if (kind < 1 || kind > IP_SET_BY_LAST) return "";
    return ui_text(IP_SET_BY_ROWS[kind].ui_id, utf8 ? UI_UTF8 : UI_LATIN1, 0);
}

const char* ip_set_by_name(int kind) {
    if (kind < 1 || kind > IP_SET_BY_LAST) return "";
    return IP_SET_BY_ROWS[kind].name;
}

void ipno(intptr_t job, intptr_t argument) {
    switch (job) {
        case IPNO_ADDR: {
            int by = store_kind(argument);
            if (!store_current(IPNO_ADDR, argument)) {
                printf("ipno: the address was set again since; kind %d not stored\n", by);
                break;
            }
            char kind[16];
            snprintf(kind, sizeof kind, "%d", by);
            // A kind is stored also when the setter has made it live
            // already, unless the store holds it.
            params_set("ip_set_by", kind, by != 0 ? 1 : 0);
            store_address("ip_addr", g_params.ip_addr);
            break;
        }
        case IPNO_MASK:
            if (store_current(IPNO_MASK, argument)) store_address("ip_mask", g_params.ip_mask);
            break;
        case IPNO_GATE:
            if (store_current(IPNO_GATE, argument)) store_address("ip_gate", g_params.ip_gate);
            break;
        case IPNO_RESOLVE:
            access_entry_resolve(static_cast<int>(argument));
            break;
        default:
            break;
    }
    task_exit();
}

// --- Network start ------------------------------------------------------------------

void net_start() {
    ParamRecord& p = g_params;
    if (p.ip_addr == 0) {
        uint32_t candidate = 0;
        zconf_pick_address(&candidate);
        if (candidate != 0) {
            p.ip_addr = candidate;
            p.ip_set_by = IP_SET_BY_ZEROCONF;
        }
    }
    if (p.ip_zconf && if_is_link_local(p.ip_addr)) {
        zconf_start();
    } else if (p.bonjour && g_bonjour_task < 0) {
        g_bonjour_task = bonjour_start();
    }
    if (p.ip_addr != 0) {
        ip_setaddr(p.ip_addr, 1, p.ip_set_by);
        if (p.ip_mask == 0) p.ip_mask = ip_class_mask(p.ip_addr);
        broadcast_update();
    } else {
        p.ip_mask = 0;
        g_ip_broadcast = IPV4_ALL_ONES;
    }
    if (p.ip_addr != 0 && if_is_link_local(p.ip_addr)) {
        if (net_config_allowed()) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0) {
                perror("ZeroConf socket");
            } else {
                SetLinkLocal(s, net_active_ifname());
                close(s);
            }
        }
        p.ip_gate = 0;
        ip_setgate(0, 1);
    } else if (p.ip_gate != 0) {
        ip_setgate(p.ip_gate, 1);
    }
    printf("net_start: %s address %s mask %s gateway %s\n", net_active_ifname(),
           ip_text(p.ip_addr, 0), ip_text(p.ip_mask, 0), ip_text(p.ip_gate, 0));
    arp_start();
    if (g_launcher) g_launcher();
}

void net_set_launcher(void (*launch)()) {
    g_launcher = launch;
}

// --- IPv6 -----------------------------------------------------------------------------

void ipv6_start() {
    ipv6_set_autoconf(g_params.ipv6_auto);
    text_copy(g_ipv6_addr, sizeof g_ipv6_addr, g_params.ipv6_addr);
    g_ipv6_plen = g_params.ipv6_plen;
    ipv6_set_address(1);
    text_copy(g_ipv6_gate, sizeof g_ipv6_gate, g_params.ipv6_gate);
    ipv6_set_gateway(1);
}

int ipv6_set_autoconf(int on) {
    if (!net_config_allowed()) return 0;
    // The controls of "eth0" in this namespace's own /proc/sys/net.
    for (const char* path :
         {"/proc/sys/net/ipv6/conf/eth0/autoconf", "/proc/sys/net/ipv6/conf/eth0/accept_ra"}) {
        FILE* f = fopen(path, "w");
        if (!f) return 0;
        fputc(on ? '1' : '0', f);
        fclose(f);
    }
    return 1;
}

// An IPv6 socket for the address and route requests, and the index of the
// active interface; -1 (with the reason printed) when either fails.
static int ipv6_socket_on_active(int* ifindex) {
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("socket(AF_INET6)");
        return -1;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", net_active_ifname());
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        perror("ioctl(SIOCGIFINDEX)");
        close(s);
        return -1;
    }
    *ifindex = ifr.ifr_ifindex;
    return s;
}

void ipv6_set_address(int add) {
    if (ipv6_text_empty(g_ipv6_addr) || !net_config_allowed()) return;
    in6_ifreq_ req{};
    if (inet_pton(AF_INET6, g_ipv6_addr, &req.addr) != 1) {
        printf("ipv6_set_address: %s is not an IPv6 address\n", log_text(g_ipv6_addr));
        return;
    }
    int ifindex = 0;
    int s = ipv6_socket_on_active(&ifindex);
    if (s < 0) return;
    req.ifindex = ifindex;
    req.prefixlen = static_cast<uint32_t>(g_ipv6_plen);
    if (ioctl(s, add ? SIOCSIFADDR : SIOCDIFADDR, &req) < 0)
        perror(add ? "ioctl(SIOCSIFADDR)" : "ioctl(SIOCDIFADDR)");
    close(s);
}

void ipv6_set_gateway(int add) {
    if (ipv6_text_empty(g_ipv6_gate) || !net_config_allowed()) return;
    // A literal only: a name would be looked up while the whole kernel waits.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(g_ipv6_gate, nullptr, &hints, &found) != 0 || !found) {
        printf("ipv6_set_gateway: %s is not an IPv6 address\n", log_text(g_ipv6_gate));
        return;
    }
    in6_rtmsg rt{};
    memcpy(&rt.rtmsg_dst, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr,
           sizeof rt.rtmsg_dst);
    freeaddrinfo(found);
    rt.rtmsg_dst_len = static_cast<uint16_t>(g_ipv6_plen);
    rt.rtmsg_metric = 1;
    rt.rtmsg_flags = RTF_UP | (g_ipv6_plen == 128 ? RTF_HOST : 0);
    int ifindex = 0;
    int s = ipv6_socket_on_active(&ifindex);
    if (s < 0) return;
    rt.rtmsg_ifindex = ifindex;
    if (ioctl(s, add ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        perror(add ? "ioctl(SIOCADDRT)" : "ioctl(SIOCDELRT)");
    close(s);
}

// --- Address lists and the IPv6 route page ---------------------------------------------

void net_collect_addresses(Node* list, const char* ifname) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        sockaddr_storage a{};
        if (if_get_addr(s, ifname, reinterpret_cast<sockaddr*>(&a)) == 0 &&
            a.ss_family == AF_INET) {
            if (auto* e = new (std::nothrow) NetAddrEntry) {
                e->family = AF_INET;
                memset(e->addr, 0, sizeof e->addr);
                memcpy(e->addr, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, 4);
                Node::append(list, &e->link);
            }
        }
        close(s);
    }
    FILE* f = fopen("/proc/net/if_inet6", "r");
    if (!f) return;
    char hex[33], dev[IFNAMSIZ + 1];
    unsigned index, plen, scope, flags;
    while (fscanf(f, "%32s %x %x %x %x %16s", hex, &index, &plen, &scope, &flags, dev) == 6) {
        if (strcmp(dev, ifname) != 0 || strlen(hex) != 32) continue;
        auto* e = new (std::nothrow) NetAddrEntry;
        if (!e) break;
        e->family = AF_INET6;
        for (int i = 0; i < 16; ++i) {
            unsigned byte = 0;
            sscanf(hex + 2 * i, "%2x", &byte);
            e->addr[i] = static_cast<uint8_t>(byte);
        }
        Node::append(list, &e->link);
    }
    fclose(f);
}

void net_free_addresses(Node* list) {
    while (!list->empty()) {
        Node* n = list->next;
        n->unlink();
        delete reinterpret_cast<NetAddrEntry*>(n);  // the link is the entry's first member
    }
}

namespace {

// 32 hexadecimal digits to the canonical IPv6 text; false when malformed.
bool ipv6_hex_text(const char* hex, char* out, size_t size) {
    if (strlen(hex) != 32) return false;
    char grouped[40];
    int n = 0;
    for (int i = 0; i < 32; ++i) {
        if (i > 0 && i % 4 == 0) grouped[n++] = ':';
        grouped[n++] = hex[i];
    }
    grouped[n] = '\0';
    in6_addr a;
    if (inet_pton(AF_INET6, grouped, &a) != 1) return false;
    return inet_ntop(AF_INET6, &a, out, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace

int ipv6_route_page(char* buf, size_t size, int type) {
    if (type != 2 || !buf || size == 0) return 0;
    FILE* f = fopen("/proc/net/ipv6_route", "r");
    if (!f) return 0;
    size_t len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len >= size) return;
        int n = snprintf(buf + len, size - len, fmt, args...);
        if (n > 0) len = std::min(size - 1, len + static_cast<size_t>(n));
    };
    put("\n<TR><TD>%s<TD>", ui_text(TXT_IPV6_ROUTING_TABLE, UI_UTF8, 0));
    char line[256];
    bool bad = false;
    while (fgets(line, sizeof line, f)) {
        char dst[33], next[33], dev[IFNAMSIZ + 1];
        unsigned dst_len, src_len, metric, refs, use, flags;
        if (sscanf(line, "%32s%x%*s%x%32s%x%x%x%x%16s", dst, &dst_len, &src_len, next, &metric,
                   &refs, &use, &flags, dev) != 9) {
            bad = true;
            break;
        }
        if (!(flags & RTF_UP) || strcmp(dev, "lo") == 0) continue;
        char dst_text[INET6_ADDRSTRLEN], next_text[INET6_ADDRSTRLEN], joined[64];
        if (!ipv6_hex_text(dst, dst_text, sizeof dst_text) ||
            !ipv6_hex_text(next, next_text, sizeof next_text)) {
            bad = true;
            break;
        }
        snprintf(joined, sizeof joined, "%s/%u", dst_text, dst_len);
        put("%-43s %-39s<br>\n", joined, next_text);
    }
    if (ferror(f)) bad = true;
    fclose(f);
    if (bad) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<int>(len);
}

int ip_reply_allowed(uint32_t source, uint16_t port, Tick* last_foreign) {
    if (port == 0 || !ip_unicast(source)) return 0;
    if (source == g_ip_broadcast) return 0;
    uint32_t mask = g_params.ip_mask;
    if (mask != 0 && (source & mask) == (g_params.ip_addr & mask)) return 1;
    Tick now = ticks_now();
    if (*last_foreign != 0 && now - *last_foreign < TICKS_PER_SECOND) return 0;
    *last_foreign = now;
    return 1;
}
