// The DHCP and BOOTP client: messages, sockets, replies, options and the
// state machine of task "bootp".
#include "net/dhcp.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/utils.h"
#include "net/arp.h"
#include "net/ipv4_config.h"
#include "net/netif.h"

namespace {

constexpr uint8_t COOKIE[4] = {99, 130, 83, 99};
constexpr int HOST_NAME_MAX_LEN = 63;
constexpr int DOMAIN_MAX_LEN = 253;
constexpr uint32_t LINK_LOCAL_MASK = 0xffff0000u;  // host order
constexpr uint16_t BROADCAST_FLAG = 0x8000;

// Options 1, 3, 12 and 44 are asked for in a DISCOVER, more in a REQUEST.
constexpr uint8_t DISCOVER_ASKS[] = {1, 3, 12, 44};
constexpr uint8_t REQUEST_ASKS[] = {1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2};

Connection* open_packet_socket();
Connection* open_udp_socket();

const DhcpIo SOCKET_IO = {open_packet_socket, open_udp_socket, [](uint32_t* out) {
                              return conn_interface_ipv4(net_active_ifname(), out);
                          }};
const DhcpIo* g_io = &SOCKET_IO;

// An address as it lies in a message (network order).
uint32_t dhcp_address_at(const uint8_t* p) {
    uint32_t a;
    memcpy(&a, p, 4);
    return a;
}

// --- Writing messages -------------------------------------------------------------------

// Options behind the cookie; a piece that does not fit leaves the writer
// failed, and the list always keeps room for its end byte.
struct OptionWriter {
    uint8_t* msg;
    int at = DHCP_OPTIONS_AT;
    bool failed = false;

    void put(uint8_t code, const void* data, int length) {
        if (length < 0 || length > 255 || at + 2 + length > DHCP_MESSAGE_SIZE - 1) {
            failed = true;
            return;
        }
        msg[at] = code;
        msg[at + 1] = static_cast<uint8_t>(length);
        if (length) memcpy(msg + at + 2, data, static_cast<size_t>(length));
        at += 2 + length;
    }
    void put_byte(uint8_t code, uint8_t value) { put(code, &value, 1); }
    void put_address(uint8_t code, uint32_t address) { put(code, &address, 4); }
    // The device name with its terminating NUL; nothing while it is empty.
    void put_host_name() {
        const char* name = g_params.sys_name;
        if (!name || !*name) return;
        put(12, name, static_cast<int>(std::min<size_t>(strlen(name) + 1, 255)));
    }
    void put_client_id() {
        uint8_t id[7] = {1};
        memcpy(id + 1, own_mac(), 6);
        put(61, id, sizeof id);
    }
    int end() {
        msg[at++] = 255;
        return failed ? -1 : at - DHCP_OPTIONS_AT;
    }
};

// A transaction id no one on the link can guess: the kernel's random bytes
// (the tick mixed in should they ever be short).
uint32_t random_xid() {
    uint32_t xid = 0;
    if (getrandom(&xid, sizeof xid, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof xid))
        xid ^= static_cast<uint32_t>(ticks_now()) * 2654435761u;
    return xid;
}

// A new message in c->msg: a new random xid (or, for one that goes on with
// the exchange, the xid it had), ciaddr, the addresses of the last message
// cleared, no options.
OptionWriter new_message(DhcpClient* c, uint32_t ciaddr, bool same_exchange = false) {
    if (!same_exchange) c->xid = random_xid();
    put_be32(c->msg + 4, c->xid);
    memcpy(c->msg + 12, &ciaddr, 4);
    memset(c->msg + 16, 0, 12);  // yiaddr, siaddr, giaddr
    memset(c->msg + DHCP_OPTIONS_AT, 0, DHCP_MESSAGE_SIZE - DHCP_OPTIONS_AT);
    return OptionWriter{c->msg};
}

void set_secs_and_flags(DhcpClient* c, uint16_t flags) {
    Tick secs = (ticks_now() - c->start_tick) / TICKS_PER_SECOND;
    put_be16(c->msg + 8, static_cast<uint16_t>(std::clamp<Tick>(secs, 0, 0xffff)));
    put_be16(c->msg + 10, flags);
}

// --- Sockets --------------------------------------------------------------------------------

// Only IPv4 UDP to port 68 reaches the packet socket: unfragmented (a
// fragment is never taken as a reply), whatever the header length.  It sees
// the packet from the IPv4 header on (a datagram socket).  Every jump that
// refuses lands on the last instruction; a load past the end refuses too.
const sock_filter PORT_68_FILTER[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),               // protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 6),       // UDP
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),               // flags and fragment offset
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, 4, 0),  // a fragment
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),              // header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),               // destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DHCP_CLIENT_PORT, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

const sock_fprog PORT_68_PROGRAM{
    static_cast<unsigned short>(sizeof PORT_68_FILTER / sizeof PORT_68_FILTER[0]),
    const_cast<sock_filter*>(PORT_68_FILTER)};

Connection* open_packet_socket() {
    Connection* c = conn_new();
    if (!c) return nullptr;
    // Protocol 0 takes no packet until the filter is on and the socket is
    // bound to IPv4 of the interface.
    int ifindex = static_cast<int>(if_nametoindex(net_active_ifname()));
    sock_fprog program = PORT_68_PROGRAM;
    if (!conn_socket(c, AF_PACKET, SOCK_DGRAM, 0) || !conn_set_nonblock(c) ||
        setsockopt(c->sockfd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ifindex <= 0 || !conn_packet_bind(c, ifindex, MAC_BROADCAST)) {
        perror("dhcp: packet socket");
        conn_free(c);
        return nullptr;
    }
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, MAC_BROADCAST, 6);
    memcpy(&c->remote, &to, sizeof to);
    c->remote_len = sizeof to;
    c->task = task_self();
    return c;
}

Connection* open_udp_socket() {
    Connection* c = conn_new();
    if (!c) return nullptr;
    if (!conn_socket(c, AF_INET, SOCK_DGRAM, 0) || !conn_set_nonblock(c) || !conn_broadcast(c) ||
        !conn_bind(c, DHCP_CLIENT_PORT, 1, nullptr)) {
        perror("dhcp: UDP socket");
        conn_free(c);
        return nullptr;
    }
    c->port = DHCP_CLIENT_PORT;
    c->task = task_self();
    return c;
}

void close_packet(DhcpClient* c) {
    conn_free(c->packet);
    c->packet = nullptr;
}

// The UDP socket, opened anew when the interface's address is 0 or not the
// one it was opened for; whatever waited in the old one is lost, so a send
// whose replies come through it calls this before the message goes out.
void ensure_udp(DhcpClient* c) {
    uint32_t address = 0;
    if (g_io->interface_address(&address) != 0) address = 0;
    if (c->udp && address != 0 && address == c->if_addr) return;
    conn_free(c->udp);
    c->udp = g_io->open_udp();
    c->if_addr = address;
}

// --- Reading replies ----------------------------------------------------------------------------

// Calls visit(code, value, length) for each whole option within the reply's
// n bytes, up to the end option; pad bytes are skipped.
template <class Visit>
void walk_options(const uint8_t* reply, int n, Visit visit) {
    int i = DHCP_OPTIONS_AT;
    while (i < n) {
        uint8_t code = reply[i];
        if (code == 0) {
            ++i;
            continue;
        }
        if (code == 255 || i + 1 >= n) return;
        int length = reply[i + 1];
        if (i + 2 + length > n) return;
        visit(code, reply + i + 2, length);
        i += 2 + length;
    }
}

bool address_list(int length) {
    return length >= 4 && length % 4 == 0;
}

// A text option up to its first NUL.
void option_text(const uint8_t* value, int length, char* out, size_t size) {
    size_t n = 0;
    while (n < static_cast<size_t>(length) && n + 1 < size && value[n] != 0) {
        out[n] = static_cast<char>(value[n]);
        ++n;
    }
    out[n] = '\0';
}

// Letters, digits, "-" and "." only, at most max characters.
bool host_name_text(const char* text, size_t max) {
    size_t n = strlen(text);
    if (n == 0 || n > max) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (!isalnum(ch) && ch != '-' && ch != '.') return false;
    }
    return true;
}

bool text_empty(const char* text) {
    return !text || !*text;
}

// Settings learned from a server are stored at most once a minute each: a
// server that hands out another name or address in every short lease would
// otherwise rewrite the flash with each reply.  A value that comes within
// the minute waits in RAM and is stored when its minute ends (by a timer, or
// by a reply that comes first): a long lease must not keep it unused.
struct Learned {
    const char* key;
    bool stored = false;  // once since the client started
    Tick at = 0;          // of the last store
    bool waiting = false;
    char text[256] = {};
};
Learned g_learned[] = {Learned{"sntp_tzone"}, Learned{"dns_primary"}, Learned{"dns_secondary"},
                       Learned{"sys_name"},   Learned{"dns_domain"},  Learned{"sntp_server"},
                       Learned{"nf_smtp_srv"}};

Timer g_learn_timer;
void learned_due(int32_t, uint32_t);

void learn(const char* key, const char* text) {
    for (Learned& l : g_learned) {
        if (strcmp(l.key, key) != 0) continue;
        Tick now = ticks_now();
        if (l.stored && now - l.at < DHCP_LEARN_TICKS) {
            text_copy(l.text, sizeof l.text, text);
            l.waiting = true;
            Tick due = l.at + DHCP_LEARN_TICKS;
            if (!g_learn_timer.link.is_linked() || due < g_learn_timer.expiry)
                timer_start(&g_learn_timer, due - now, learned_due, 0, 0);
            return;
        }
        l.waiting = false;
        if (params_set(key, text, 0) == PARAMS_STORED) {
            l.stored = true;
            l.at = now;
        }
        return;
    }
    params_set(key, text, 0);
}

// Stores what waited for its minute to pass.
void learned_flush() {
    for (Learned& l : g_learned)
        if (l.waiting) learn(l.key, l.text);
}

void learned_due(int32_t, uint32_t) {
    learned_flush();
}

void set_address(const char* key, uint32_t address) {
    learn(key, ip_text(address, 0));
}

void set_name(const char* key, int option, const uint8_t* value, int length, size_t max) {
    char text[256];
    option_text(value, length, text, sizeof text);
    if (!host_name_text(text, max)) {
        printf("dhcp: option %d is no host name; %s kept\n", option, key);
        return;
    }
    learn(key, text);
}

}  // namespace

void dhcp_set_io(const DhcpIo* io) {
    g_io = io ? io : &SOCKET_IO;
}

const sock_fprog* dhcp_packet_filter() {
    return &PORT_68_PROGRAM;
}

// --- The record and its messages ------------------------------------------------------------

int bootp_start() {
    return task_create(bootp_task, BOOTP_STACK, 0, 0, "bootp");
}

void dhcp_init(DhcpClient* c) {
    *c = DhcpClient{};
    for (Learned& l : g_learned) l = Learned{l.key};
    timer_cancel(&g_learn_timer);
    Tick now = ticks_now();
    c->state = DHCP_INIT;
    c->deadline = now + DHCP_RUN_TICKS;
    c->start_tick = now;
    c->backoff = DHCP_BACKOFF_FIRST;
    c->msg[0] = 1;  // BOOTREQUEST
    c->msg[1] = 1;  // Ethernet
    c->msg[2] = 6;
    put_be16(c->msg + 10, BROADCAST_FLAG);
    memcpy(c->msg + 28, own_mac(), 6);
    memcpy(c->msg + DHCP_COOKIE_AT, COOKIE, 4);
}

int dhcp_build_discover(DhcpClient* c) {
    OptionWriter w = new_message(c, 0);
    uint32_t remembered = g_params.ip_bootp_addr;
    w.put_byte(53, DHCP_DISCOVER);
    uint8_t asks[1 + sizeof DISCOVER_ASKS] = {50};
    memcpy(asks + 1, DISCOVER_ASKS, sizeof DISCOVER_ASKS);
    if (remembered)
        w.put(55, asks, sizeof asks);
    else
        w.put(55, DISCOVER_ASKS, sizeof DISCOVER_ASKS);
    w.put_host_name();
    if (remembered) w.put_address(50, remembered);
    w.put_client_id();
    return w.end();
}

int dhcp_build_request(DhcpClient* c, int rule) {
    // The REQUEST that answers an OFFER carries the xid of the DISCOVER and
    // the OFFER (RFC 2131, section 4.4.1); the others start an exchange.
    OptionWriter w =
        new_message(c, rule == DHCP_ASK_HELD ? c->offered : 0, rule == DHCP_ASK_OFFERED);
    w.put_byte(53, DHCP_REQUEST);
    w.put(55, REQUEST_ASKS, sizeof REQUEST_ASKS);
    if (rule == DHCP_ASK_OFFERED) {
        if (c->server) w.put_address(54, c->server);
        w.put_address(50, c->offered);
    } else if (rule == DHCP_ASK_REMEMBERED) {
        w.put_address(50, g_params.ip_bootp_addr);
    }
    w.put_host_name();
    w.put_client_id();
    return w.end();
}

int dhcp_build_decline(DhcpClient* c) {
    OptionWriter w = new_message(c, 0);
    w.put_byte(53, DHCP_DECLINE);
    w.put_address(50, c->offered);
    if (c->server) w.put_address(54, c->server);
    w.put_client_id();
    return w.end();
}

int bootp_build_request(DhcpClient* c) {
    return new_message(c, 0).end();
}

void dhcp_build_packet(const DhcpClient* c, uint8_t out[DHCP_PACKET_SIZE]) {
    constexpr int UDP_LENGTH = DHCP_PACKET_SIZE - 20;
    memset(out, 0, 28);
    uint8_t* ip = out;
    uint8_t* udp = out + 20;
    ip[0] = 0x45;
    put_be16(ip + 2, DHCP_PACKET_SIZE);
    ip[8] = 64;  // TTL
    ip[9] = 17;
    put_be32(ip + 16, 0xffffffffu);  // from 0.0.0.0
    put_be16(udp, DHCP_CLIENT_PORT);
    put_be16(udp + 2, DHCP_SERVER_PORT);
    put_be16(udp + 4, UDP_LENGTH);
    memcpy(udp + 8, c->msg, DHCP_MESSAGE_SIZE);
    uint32_t sum = inet_sum(ip + 12, 8, 0) + 17 + UDP_LENGTH;
    uint16_t check = static_cast<uint16_t>(~inet_sum(udp, UDP_LENGTH, sum));
    put_be16(udp + 6, check ? check : 0xffff);
    put_be16(ip + 10, static_cast<uint16_t>(~inet_sum(ip, 20, 0)));
}

// --- Replies ------------------------------------------------------------------------------------

int dhcp_unwrap_ip(const uint8_t* ip, int n, int* offset) {
    if (!ip || n < 20 || ip[0] >> 4 != 4) return -1;
    int header = (ip[0] & 0x0f) * 4;
    if (header < 20 || header + 8 > n) return -1;
    int total = get_be16(ip + 2);
    if (total < header + 8 || total > n) return -1;
    if (get_be16(ip + 6) & 0x3fff) return -1;  // a fragment
    if (ip[9] != 17 || inet_sum(ip, header, 0) != 0xffff) return -1;
    const uint8_t* udp = ip + header;
    if (get_be16(udp) != DHCP_SERVER_PORT || get_be16(udp + 2) != DHCP_CLIENT_PORT) return -1;
    int udp_length = get_be16(udp + 4);
    if (udp_length < 8 || udp_length > total - header) return -1;
    *offset = header + 8;
    return udp_length - 8;
}

bool dhcp_reply_matches(const DhcpClient* c, const uint8_t* reply, int n) {
    return reply && n >= DHCP_OPTIONS_AT && reply[0] == 2 &&
           memcmp(reply + DHCP_COOKIE_AT, COOKIE, 4) == 0 &&
           memcmp(reply + 28, own_mac(), 6) == 0 && get_be32(reply + 4) == c->xid;
}

uint32_t dhcp_server_id(const uint8_t* reply, int n) {
    if (!reply || n < DHCP_OPTIONS_AT) return 0;
    uint32_t id = 0;
    walk_options(reply, n, [&](uint8_t code, const uint8_t* value, int length) {
        if (code == 54 && length == 4) id = dhcp_address_at(value);
    });
    return id;
}

bool dhcp_reply_acceptable(const uint8_t* reply, int n) {
    if (!reply || n < DHCP_OPTIONS_AT) return false;
    uint32_t address = dhcp_address_at(reply + 16), mask = 0;
    walk_options(reply, n, [&](uint8_t code, const uint8_t* value, int length) {
        if (code == 1 && length == 4) mask = dhcp_address_at(value);
    });
    if (ip_config_acceptable(address, mask ? mask : ip_class_mask(address), 0)) return true;
    printf("dhcp: %s/%s refused\n", ip_text(address, 0), ip_text(mask, 0));
    return false;
}

int dhcp_message_type(const uint8_t* reply, int n) {
    int type = 0;
    walk_options(reply, n, [&](uint8_t code, const uint8_t* value, int length) {
        if (code == 53 && length == 1) type = value[0];
    });
    return type;
}

void dhcp_parse_options(DhcpClient* c, const uint8_t* reply, int n) {
    if (!reply || n < DHCP_OPTIONS_AT) return;
    c->mask = c->router = 0;
    c->t1 = c->t2 = 0;
    if (uint32_t a = dhcp_address_at(reply + 16)) c->offered = a;
    if (uint32_t a = dhcp_address_at(reply + 24)) c->relay = a;
    if (uint32_t a = dhcp_address_at(reply + 20)) c->server = a;
    walk_options(reply, n, [&](uint8_t code, const uint8_t* v, int length) {
        bool word = length == 4;
        switch (code) {
            case 1:
                if (word) c->mask = dhcp_address_at(v);
                break;
            case 2:
                if (word && g_params.sntp_tzone == 0) {
                    char text[16];
                    snprintf(text, sizeof text, "%d", static_cast<int32_t>(get_be32(v)) / 3600);
                    learn("sntp_tzone", text);
                }
                break;
            case 3:
                if (address_list(length)) c->router = dhcp_address_at(v);
                break;
            case 6:
                if (!address_list(length)) break;
                set_address("dns_primary", dhcp_address_at(v));
                if (length >= 8) set_address("dns_secondary", dhcp_address_at(v + 4));
                break;
            case 12:
                set_name("sys_name", code, v, length, HOST_NAME_MAX_LEN);
                break;
            case 15:
                set_name("dns_domain", code, v, length, DOMAIN_MAX_LEN);
                break;
            case 42:
                if (address_list(length) && text_empty(g_params.sntp_server.name))
                    set_address("sntp_server", dhcp_address_at(v));
                break;
            case 51:
                if (!word) break;
                c->infinite = get_be32(v) == 0xffffffffu;
                c->lease = c->infinite ? 0 : std::clamp(get_be32(v), 1u, DHCP_LEASE_MAX);
                break;
            case 53:
                if (length == 1) c->last_type = v[0];
                break;
            case 54:
                if (word) c->server = dhcp_address_at(v);
                break;
            case 58:
                if (word) c->t1 = std::min(get_be32(v), DHCP_TIMER_MAX);
                break;
            case 59:
                if (word) c->t2 = std::min(get_be32(v), DHCP_TIMER_MAX);
                break;
            case 69:
                if (address_list(length) && text_empty(g_params.nf_smtp_srv.name))
                    set_address("nf_smtp_srv", dhcp_address_at(v));
                break;
            default:
                break;
        }
    });
    learned_flush();
    // A router outside the subnet (or the address itself) is not taken.
    uint32_t mask = c->mask ? c->mask : ip_class_mask(c->offered);
    if (c->router && !ip_config_acceptable(c->offered, mask, c->router)) {
        printf("dhcp: router %s refused\n", ip_text(c->router, 0));
        c->router = 0;
    }
    dhcp_lease_times(c);
}

void dhcp_lease_times(DhcpClient* c) {
    c->renew = !c->infinite && c->lease > 0;
    if (!c->renew) {
        c->t1 = c->t2 = 0;
        return;
    }
    // A lease shorter than the least is held that long: renewing every few
    // ticks helps no one and floods the link.
    uint32_t lease = c->lease = std::max(c->lease, DHCP_LEASE_MIN);
    if (c->t1 < DHCP_T1_MIN || c->t1 >= lease) c->t1 = lease / 2;
    auto seven_eighths = static_cast<uint32_t>(uint64_t{lease} * 7 / 8);
    if (c->t2 <= c->t1 || c->t2 >= lease) c->t2 = seven_eighths;
    if (c->t2 <= c->t1) {
        c->t1 = lease / 2;
        c->t2 = seven_eighths;
    }
}

// --- Applying ------------------------------------------------------------------------------------

void dhcp_apply_lease(DhcpClient* c, int kind) {
    if (c->offered != 0 && c->offered != g_params.ip_addr) {
        ip_setaddr(c->offered, 0, kind);
        params_set("ip_bootp_addr", ip_text(c->offered, 0), 0);
        task_broadcast(EV_ADDR_LEASED);
        // Others learn the new owner of the address (RFC 2131, section 4.4.1).
        arp_announce_start();
    }
    if (c->mask) ip_setmask(c->mask, 0);
    if (c->router) ip_setgate(c->router, 0);
    if (kind != g_params.ip_set_by) {
        // Live at once: the store may hold this kind already (a link-local
        // address in between whose store waited), and then keeps it.
        g_params.ip_set_by = static_cast<uint16_t>(kind);
        // An address store made before (with another kind) would take it back.
        ip_address_superseded();
        char text[8];
        snprintf(text, sizeof text, "%d", kind);
        params_set("ip_set_by", text, 1);
    }
    close_packet(c);
}

void dhcp_fallback_link_local(DhcpClient* c, int kind) {
    if (g_params.ip_set_by != kind) return;
    c->router = 0;
    c->mask = htonl(LINK_LOCAL_MASK);
    uint32_t candidate = 0;
    zconf_pick_address(&candidate);
    zconf_take_address(candidate);
    ip_setmask(c->mask, 0);
    ip_setgate(0, 0);  // the default route through the device
    if (!c->packet) c->packet = g_io->open_packet();
    c->deadline = ticks_now() + DHCP_RUN_TICKS;
    // The candidate is probed and announced, and Bonjour follows it.
    zconf_start();
}

// --- Sending
// --------------------------------------------------------------------------------------

void dhcp_send_raw(DhcpClient* c, int) {
    set_secs_and_flags(c, BROADCAST_FLAG);
    bool opened = false;
    if (!c->packet) {
        // The replies come through the UDP socket: it is made current before
        // the message goes out, not after a quick reply may already wait in
        // the socket it replaces (once bound to a new address, say).
        ensure_udp(c);
        c->packet = g_io->open_packet();
        opened = c->packet != nullptr;
    }
    if (!c->packet) return;
    uint8_t packet[DHCP_PACKET_SIZE];
    dhcp_build_packet(c, packet);
    conn_sendto(c->packet, packet, DHCP_PACKET_SIZE, 1, 0);
    if (opened) close_packet(c);
}

void dhcp_send_udp(DhcpClient* c, int delivery) {
    set_secs_and_flags(c, delivery == DHCP_BROADCAST ? BROADCAST_FLAG : 0);
    ensure_udp(c);
    if (!c->udp) return;
    conn_set_remote_ipv4(c->udp, c->server ? c->server : htonl(INADDR_BROADCAST), DHCP_SERVER_PORT);
    conn_sendto(c->udp, c->msg, DHCP_MESSAGE_SIZE, 1, 0);
}

void dhcp_send_discover(DhcpClient* c) {
    dhcp_build_discover(c);
    dhcp_send_raw(c, DHCP_BROADCAST);
}

void dhcp_send_request(DhcpClient* c, int delivery, int rule) {
    dhcp_build_request(c, rule);
    if (delivery == DHCP_UNICAST)
        dhcp_send_udp(c, delivery);
    else
        dhcp_send_raw(c, delivery);
}

void dhcp_send_decline(DhcpClient* c) {
    dhcp_build_decline(c);
    dhcp_send_raw(c, DHCP_BROADCAST);
}

void bootp_send_request(DhcpClient* c) {
    bootp_build_request(c);
    dhcp_send_raw(c, DHCP_BROADCAST);
}

// --- Receiving
// ------------------------------------------------------------------------------------

namespace {

// Once an offer is taken, only its server's replies count; while rebinding
// another server may give an ACK (RFC 2131, section 4.4.5).  A NAK ends a
// lease or a try, so it counts only from a server by both its id and its
// address (or that of the relay agent the server's replies came through),
// and once an offer is taken from the lease's server alone: no other host
// can end the lease with the server's id.
bool from_lease_server(const DhcpClient* c, const uint8_t* reply, int n, uint32_t source) {
    uint32_t id = dhcp_server_id(reply, n);
    int type = dhcp_message_type(reply, n);
    if (type == DHCP_NAK) {
        if (id == 0 || (c->lease_server != 0 && id != c->lease_server)) return false;
        return source == id || (c->relay != 0 && source == c->relay);
    }
    if (c->lease_server == 0 || id == c->lease_server) return true;
    return c->state == DHCP_REBINDING && type == DHCP_ACK;
}

// The IPv4 source of what the UDP socket read last (network order); 0 when
// unknown.
uint32_t udp_source(const Connection* udp) {
    if (udp->remote.ss_family != AF_INET) return 0;
    sockaddr_in from;
    memcpy(&from, &udp->remote, sizeof from);
    return from.sin_addr.s_addr;
}

}  // namespace

int dhcp_receive(DhcpClient* c, BufDesc* out, Tick timeout) {
    *out = BufDesc{};
    Tick end = ticks_now() + timeout;
    for (;;) {
        Tick left = end - ticks_now();
        if (left <= 0) return -1;
        uint32_t watch = EV_NET_CHANGE;
        BufDesc d{};
        bool raw = c->packet != nullptr;
        int n;
        if (raw) {
            n = conn_packet_read(c->packet, &d, left, &watch);
        } else {
            ensure_udp(c);
            if (!c->udp) {
                uint32_t ev = task_wait(EV_NET_CHANGE | EV_INBOX, left);
                return ev & EV_NET_CHANGE ? DHCP_NET_CHANGED : -1;
            }
            n = conn_recvfrom(c->udp, &d, left, &watch);
        }
        if (watch & EV_NET_CHANGE) {
            buf_release(&d);
            return DHCP_NET_CHANGED;
        }
        if (n <= 0) {
            buf_release(&d);
            if (n == IO_ERROR || n == IO_CLOSED) {
                // Opened anew for the next read; a tick between the tries.
                if (!raw) {
                    conn_free(c->udp);
                    c->udp = nullptr;
                }
                task_wait(EV_NET_CHANGE, 1);
            }
            continue;
        }
        const uint8_t* reply = d.data;
        int length = n;
        uint32_t source = 0;
        if (raw) {
            int offset = 0;
            length = dhcp_unwrap_ip(d.data, n, &offset);
            reply += offset;
            if (length >= 0) source = dhcp_address_at(d.data + 12);
        } else {
            source = udp_source(c->udp);
        }
        if (length < 0 || !dhcp_reply_matches(c, reply, length) ||
            !from_lease_server(c, reply, length, source)) {
            buf_release(&d);
            continue;
        }
        d.data = const_cast<uint8_t*>(reply);
        d.length = length;
        *out = d;
        return length;
    }
}

// --- The state machine
// ------------------------------------------------------------------------------

namespace {

// Drops what waits in the task's inbox.
void inbox_drain() {
    BufDesc d{};
    while (task_inbox_get(&d)) buf_release(&d);
}

// Task only: one ARP request for the offered address and 200 ticks of
// listening; true when a host answers from that address.  Every other ARP
// packet is dropped and the wait goes on, so a busy link hides nothing.
bool offered_in_use(DhcpClient* c) {
    inbox_drain();
    task_set_waitkey(ARP_WAIT_KIND, ARP_WAIT_KEY);
    arp_send_request(c->offered, 0);
    Tick end = ticks_now() + DHCP_CHECK_TICKS;
    bool taken = false;
    for (Tick left = DHCP_CHECK_TICKS; !taken && left > 0; left = end - ticks_now()) {
        task_wait(EV_INBOX, left);
        BufDesc d{};
        while (task_inbox_get(&d)) {
            if (d.length >= ARP_PACKET_LEN && memcmp(d.data + 14, &c->offered, 4) == 0)
                taken = true;
            buf_release(&d);
        }
    }
    task_set_waitkey(0, 0);
    inbox_drain();
    return taken;
}

// One reply within the wait: its type (0 for one without option 53), -1 for
// none, DHCP_NET_CHANGED on a network change.
struct DhcpReply {
    BufDesc buf{};
    int length = -1;
    int type = -1;

    ~DhcpReply() { buf_release(&buf); }
};

void receive(DhcpClient* c, DhcpReply* r, Tick timeout) {
    r->length = dhcp_receive(c, &r->buf, timeout);
    if (r->length == DHCP_NET_CHANGED)
        r->type = DHCP_NET_CHANGED;
    else
        r->type = r->length > 0 ? dhcp_message_type(r->buf.data, r->length) : -1;
}

void parse(DhcpClient* c, const DhcpReply& r) {
    dhcp_parse_options(c, r.buf.data, r.length);
}

bool lease_wanted() {
    return g_params.ip_dhcp || g_params.ip_bootp;
}

// After a NAK or a DECLINE: the next DISCOVER waits, longer each time, so
// that a server that refuses every REQUEST is not asked again at once.
void hold_off(DhcpClient* c) {
    c->hold_until = ticks_now() + c->backoff;
    printf("dhcp: next DISCOVER in %lld s\n",
           static_cast<long long>(c->backoff / TICKS_PER_SECOND));
    c->backoff = std::min(c->backoff * 2, DHCP_BACKOFF_MAX);
}

void lost(DhcpClient* c) {
    dhcp_fallback_link_local(c, IP_SET_BY_DHCP);
    c->state = DHCP_INIT;
}

void bound(DhcpClient* c) {
    c->state = DHCP_BOUND;
    c->backoff = DHCP_BACKOFF_FIRST;
}

// A reply that offers or acknowledges an address the device cannot use.
bool refused(const DhcpReply& r) {
    return (r.type == DHCP_OFFER || r.type == DHCP_ACK) &&
           !dhcp_reply_acceptable(r.buf.data, r.length);
}

Tick seconds(uint32_t s) {
    return static_cast<Tick>(s) * TICKS_PER_SECOND;
}

// A BOOTP request and its reply: true when a BOOTP reply gave the address.
bool bootp_round(DhcpClient* c) {
    task_set_waitkey(BOOTP_WAIT_KIND, DHCP_WAIT_KEY);
    bootp_send_request(c);
    DhcpReply r;
    receive(c, &r, DHCP_REPLY_TICKS);
    if (r.type == 0) {
        parse(c, r);
        dhcp_apply_lease(c, IP_SET_BY_BOOTP);
        return true;
    }
    dhcp_fallback_link_local(c, IP_SET_BY_BOOTP);
    return false;
}

}  // namespace

void dhcp_step(DhcpClient* c) {
    task_set_waitkey(DHCP_WAIT_KIND, DHCP_WAIT_KEY);
    DhcpReply r;
    switch (c->state) {
        case DHCP_INIT_REBOOT:
            c->lease_server = 0;
            dhcp_send_request(c, DHCP_BROADCAST, DHCP_ASK_REMEMBERED);
            c->state = DHCP_REBOOTING;
            break;
        case DHCP_REBOOTING:
            receive(c, &r, DHCP_REPLY_TICKS);
            if (r.type == DHCP_NET_CHANGED) {
                c->state = DHCP_INIT;
            } else if (r.type < 0) {
                lost(c);
            } else if (r.type == DHCP_NAK || refused(r)) {
                lost(c);
                hold_off(c);
            } else if (r.type == DHCP_ACK) {
                parse(c, r);
                c->lease_server = c->server;
                if (lease_wanted()) dhcp_apply_lease(c, IP_SET_BY_DHCP);
                bound(c);
            }
            break;
        case DHCP_INIT: {
            c->lease_server = 0;
            // A network change ends a hold: the new link may have other servers.
            for (Tick left = c->hold_until - ticks_now(); left > 0;
                 left = c->hold_until - ticks_now()) {
                if (task_wait(EV_NET_CHANGE, left) & EV_NET_CHANGE) break;
            }
            c->hold_until = 0;
            dhcp_send_discover(c);
            c->state = DHCP_SELECTING;
            break;
        }
        case DHCP_SELECTING:
            receive(c, &r, DHCP_REPLY_TICKS);
            if (r.type == DHCP_NET_CHANGED) {
                c->state = DHCP_INIT;
            } else if (r.type < 0) {
                c->state = DHCP_IDLE;
            } else if (r.type == DHCP_OFFER && !refused(r)) {
                parse(c, r);
                c->lease_server = c->server;
                dhcp_send_request(c, DHCP_BROADCAST, DHCP_ASK_OFFERED);
                c->state = DHCP_REQUESTING;
            }
            break;
        case DHCP_REQUESTING:
            receive(c, &r, DHCP_REPLY_TICKS);
            if (r.type == DHCP_NET_CHANGED || r.type < 0) {
                c->state = DHCP_INIT;
            } else if (r.type == DHCP_NAK || refused(r)) {
                c->state = DHCP_INIT;
                hold_off(c);
            } else if (r.type == DHCP_ACK) {
                parse(c, r);
                if (offered_in_use(c)) {
                    printf("dhcp: %s is in use; declined\n", ip_text(c->offered, 0));
                    dhcp_send_decline(c);
                    c->state = DHCP_INIT;
                    hold_off(c);
                } else {
                    if (lease_wanted()) dhcp_apply_lease(c, IP_SET_BY_DHCP);
                    bound(c);
                }
            }
            break;
        case DHCP_BOUND: {
            Tick wait = c->renew ? std::max<Tick>(seconds(c->t1), 1) : 0;
            uint32_t ev = task_wait(EV_NET_CHANGE, wait);
            c->deadline = ticks_now() + DHCP_RUN_TICKS;
            if (ev & EV_NET_CHANGE) {
                c->state = DHCP_INIT;
            } else {
                c->start_tick = ticks_now();
                dhcp_send_request(c, DHCP_UNICAST, DHCP_ASK_HELD);
                c->state = DHCP_RENEWING;
            }
            break;
        }
        case DHCP_RENEWING:
        case DHCP_REBINDING: {
            bool renewing = c->state == DHCP_RENEWING;
            receive(c, &r, seconds(renewing ? c->t2 - c->t1 : c->lease - c->t2));
            if (r.type == DHCP_NET_CHANGED) {
                c->state = DHCP_INIT;
            } else if (r.type < 0) {
                if (renewing) {
                    dhcp_send_request(c, DHCP_BROADCAST, DHCP_ASK_HELD);
                    c->state = DHCP_REBINDING;
                } else {
                    lost(c);
                }
            } else if (g_params.ip_addr != c->offered) {
                c->state = DHCP_IDLE;  // the address was set another way meanwhile
            } else if (r.type == DHCP_NAK || refused(r)) {
                lost(c);
                hold_off(c);
            } else if (r.type == DHCP_ACK) {
                parse(c, r);
                c->lease_server = c->server;
                dhcp_apply_lease(c, IP_SET_BY_DHCP);
                bound(c);
            } else if (!renewing) {
                dhcp_fallback_link_local(c, IP_SET_BY_DHCP);
                c->state = DHCP_IDLE;
            }
            break;
        }
        default:
            break;
    }
}

void dhcp_client_run(DhcpClient* c) {
    if (g_params.ip_bootp_addr) c->state = DHCP_INIT_REBOOT;
    c->packet = g_io->open_packet();
    if (g_params.ip_addr != 0) {
        c->if_addr = g_params.ip_addr;
        c->udp = g_io->open_udp();
        if (!c->udp) return;
    }
    while (ticks_now() < c->deadline) {
        if (g_params.ip_dhcp) {
            while (c->state != DHCP_IDLE) dhcp_step(c);
            c->state = DHCP_INIT;
        } else if (!g_params.ip_bootp) {
            return;
        }
        if (g_params.ip_bootp && bootp_round(c)) return;
    }
}

void dhcp_close(DhcpClient* c) {
    close_packet(c);
    conn_free(c->udp);
    c->udp = nullptr;
}

// Also while the program ends with the task still waiting, the record and
// its sockets stay reachable from here, not from the task's stack alone.
DhcpClient* g_dhcp_client = nullptr;

void bootp_task(intptr_t, intptr_t) {
    auto* c = new (std::nothrow) DhcpClient;
    if (!c) task_exit();
    g_dhcp_client = c;
    dhcp_init(c);
    dhcp_client_run(c);
    dhcp_close(c);
    g_dhcp_client = nullptr;
    delete c;
    printf("bootp: done\n");
    task_exit();
}
