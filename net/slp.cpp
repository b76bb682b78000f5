// The SLP responder: version 1 service requests on 224.0.1.22, UDP 427.
#include "net/slp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/ipv4_config.h"
#include "net/netif.h"

// The type a request's predicate must contain and the reply's URL starts with; sizeof minus one is
// its length without the terminator.
const char SLP_SERVICE_TYPE[] = "service:x-vyrps:";

namespace {

constexpr uint8_t SLP_VERSION = 1;
constexpr uint8_t SLP_SRVREQ = 1;
constexpr uint8_t SLP_SRVRPLY = 2;
// SlpD passes on only datagrams at least this long that start with version 1 and a service
// request; slp_read_request checks the length again against header plus two.
constexpr int SLP_MIN_DATAGRAM = 13;

// Null means slp_default_send is used.
SlpSend g_slp_send = nullptr;
// Kept across requests for ip_reply_allowed, which gets its address with each request.
Tick g_slp_last_foreign = 0;

// Four decimal numbers of 0..255 joined by dots and nothing else (blanks
// around allowed); the address in network order.
bool scan_address(const char* text, uint32_t* out) {
    while (*text == ' ') ++text;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
        int n = 0;
        for (int digits = 0; isdigit(static_cast<unsigned char>(*text)); ++digits, ++text) {
            // A fourth digit fails even when the value fits, so "0010" is refused; 256..999 are
            // refused just below.
            if (digits == 3) return false;
            n = n * 10 + (*text - '0');
        }
        if (n > 255) return false;
        value = value << 8 | static_cast<uint32_t>(n);
        // After each of the first three numbers a dot must follow; the post-increment steps over
        // it.
        if (i < 3 && *text++ != '.') return false;
    }
    while (*text == ' ') ++text;
    if (*text) return false;
    *out = htonl(value);
    return true;
}

// The word that starts at p, at most max characters, ended by a blank, '='
// or the end; false when it is longer.
bool slp_read_word(const char* p, char* out, size_t max, const char** end) {
    // out needs max + 1 bytes: a word of exactly max characters fits, one more fails at n == max.
    // A word that starts at a blank or '=' comes back empty with true.
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '=') {
        if (n == max) return false;
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    if (end) *end = p + n;
    return true;
}

// A fresh connection for each reply, bound to port 427 so the reply leaves from the SLP port. Any
// failing step leaves sent at 0, and the connection is always freed.
int slp_default_send(uint32_t address, uint16_t port, const uint8_t* data, int length) {
    Connection* c = conn_new();
    if (!c) return 0;
    int sent = 0;
    if (conn_socket(c, AF_INET, SOCK_DGRAM, 0) && conn_set_nonblock(c) && conn_reuseaddr(c) &&
        conn_bind(c, SLP_PORT, 1, nullptr) && conn_set_remote_ipv4(c, address, port)) {
        sent = conn_sendto(c, data, length, 1, 0) == length;
    }
    conn_free(c);
    return sent;
}

}  // namespace

void slp_set_send(SlpSend send) {
    g_slp_send = send;
}

int slp_read_request(const uint8_t* data, int length, SlpRequest* out) {
    *out = SlpRequest{};
    // The header is followed by two 16-bit lengths at least: the previous responders' list, then
    // the predicate.
    if (length < SLP_HEADER + 2 || data[0] != SLP_VERSION || data[1] != SLP_SRVREQ) return 0;
    // The previous responders' list, passed over, then the predicate.
    WireReader in(data, static_cast<size_t>(length), SLP_HEADER);
    in.skip(in.be16());
    size_t plen = in.be16();
    // A predicate longer than the buffer, or longer than the bytes left, gives no text and the
    // request is dropped.
    const uint8_t* text = plen <= SLP_PREDICATE_MAX ? in.bytes(plen) : nullptr;
    if (!text) return 0;
    // The terminated copy lets the string functions below work and cut it with '\0' without
    // touching the datagram.
    char predicate[SLP_PREDICATE_MAX + 1];
    memcpy(predicate, text, plen);
    predicate[plen] = '\0';

    // "<type>/<scope>/<attribute items>/": the items follow the second '/'
    // after the service type, up to the next '/'.
    char* p = strstr(predicate, SLP_SERVICE_TYPE);
    if (!p) return 0;
    p += sizeof SLP_SERVICE_TYPE - 1;
    for (int slashes = 0; slashes < 2; ++slashes) {
        p = strchr(p, '/');
        if (!p) return 0;
        ++p;
    }
    if (char* end = strchr(p, '/')) *end = '\0';

    bool name_given = false, name_matches = false;
    // Items are separated by commas; each is cut off in place before it is read.
    for (char* item = p; item;) {
        char* next = strchr(item, ',');
        if (next) *next++ = '\0';
        while (*item == ' ') ++item;
        char key[SLP_KEY_MAX + 1];
        const char* eq = strstr(item, "==");
        const char* value = eq ? eq + 2 : nullptr;
        if (value && slp_read_word(item, key, SLP_KEY_MAX, nullptr)) {
            while (*value == ' ') ++value;
            if (strcasecmp(key, "X-VYR-NAME") == 0) {
                char name[SLP_NAME_MAX + 1];
                name_given = true;
                const char* end = nullptr;
                // A longer name, or one followed by more words, names no device.
                bool fits = slp_read_word(value, name, SLP_NAME_MAX, &end);
                while (fits && *end == ' ') ++end;
                // A later X-VYR-NAME item overwrites an earlier result.
                name_matches = fits && !*end && strcasecmp(name, g_product.default_name) == 0;
            } else if (strcasecmp(key, "X-VYR-IP") == 0) {
                // A malformed address clears has_addr, even when an earlier item set it.
                out->has_addr = scan_address(value, &out->addr);
            } else if (strcasecmp(key, "X-VYR-IPMASK") == 0) {
                out->has_mask = scan_address(value, &out->mask);
            } else if (strcasecmp(key, "X-VYR-IPGATE") == 0) {
                out->has_gate = scan_address(value, &out->gate);
            }
        }
        item = next;
    }
    // A request that names another device gets no reply. One without a name is answered, but named
    // stays 0, so it cannot change the address.
    if (name_given && !name_matches) return 0;
    out->named = name_matches;
    return 1;
}

int slp_build_reply(const uint8_t* request, uint32_t address, uint8_t* out, int size) {
    // The reply header takes 20 bytes and the URL starts right after it.
    if (size < SLP_HEADER + 8) return 0;
    const ParamRecord& p = g_params;
    // Host order for the dotted text. The release splits into its top byte, next byte and low 16
    // bits.
    uint32_t a = ntohl(address);
    uint32_t version = software_params.software_release;
    bool wlan = g_net.wlan_ifname && strcmp(net_active_ifname(), g_net.wlan_ifname) == 0;
    char* url = reinterpret_cast<char*>(out + 20);
    int room = size - 20;
    int n = snprintf(url, static_cast<size_t>(room),
                     "%s//%u.%u.%u.%u;x-vyr-name=%s;x-vyr-mode=prot;x-vyr-ver=%u.%u.%u;"
                     "x-vyr-nettype=%s;x-vyr-swid=%d;x-vyr-product=%s;x-vyr-project=%04x:%u.%u%s",
                     SLP_SERVICE_TYPE, a >> 24, a >> 16 & 0xff, a >> 8 & 0xff, a & 0xff,
                     g_product.default_name, version >> 24, version >> 16 & 0xff, version & 0xffff,
                     wlan ? "WLAN" : "ETHER", 1, g_product.product_name, g_product.hw_project,
                     g_product.hw_major, g_product.hw_minor,
                     p.access_control && p.passwd && p.passwd[0] ? ";x-limited-access" : "");
    // A URL that does not fit gives no reply rather than a cut one.
    if (n < 0 || n >= room) return 0;
    // Bytes 5..11 are copied from the request; then error 0, one URL, its lifetime and its length.
    out[0] = SLP_VERSION;
    out[1] = SLP_SRVRPLY;
    put_be16(out + 2, n + 20);
    out[4] = 0;
    memcpy(out + 5, request + 5, 7);
    put_be16(out + 12, 0);
    put_be16(out + 14, 1);
    put_be16(out + 16, SLP_LIFETIME);
    put_be16(out + 18, n);
    return n + 20;
}

int slp_answer_request(Connection* socket, BufDesc* message) {
    SlpRequest r;
    if (!socket || !message || !slp_read_request(message->data, message->length, &r)) return 0;
    // Read as IPv4 only after the family check below.
    const sockaddr_in& from = reinterpret_cast<const sockaddr_in&>(socket->remote);
    if (from.sin_family != AF_INET) return 0;
    if (!ip_reply_allowed(from.sin_addr.s_addr, ntohs(from.sin_port), &g_slp_last_foreign))
        return 0;

    const ParamRecord& p = g_params;
    uint32_t address = p.ip_addr;
    bool change = false;
    // Only a request meant for this device changes its address, and only in
    // the open state without a password.  The values are checked whole
    // before anything changes: the mask is the given one, else the one the
    // address would take; a gateway that is not given is not checked.
    if (r.named && r.has_addr && r.addr != p.ip_addr && !(p.passwd && p.passwd[0])) {
        uint32_t mask = r.has_mask ? r.mask : p.ip_mask;
        // Without a given mask, the class mask of the new address is used when the current mask is
        // zero or was set by zeroconf.
        if (!r.has_mask && (mask == 0 || p.ip_set_by == IP_SET_BY_ZEROCONF))
            mask = ip_class_mask(r.addr);
        // A gateway that is not given is passed as 0.
        if (ip_config_acceptable(r.addr, mask, r.has_gate ? r.gate : 0)) {
            change = true;
            address = r.addr;
        } else {
            printf("SLP: address %s refused\n", ip_text(r.addr, 0));
        }
    }
    uint8_t reply[SLP_REPLY_MAX];
    int n = slp_build_reply(message->data, address, reply, sizeof reply);
    if (n == 0) return 0;
    SlpSend send = g_slp_send ? g_slp_send : slp_default_send;
    // The reply already shows the new address. When sending fails, nothing changes.
    if (!send(from.sin_addr.s_addr, ntohs(from.sin_port), reply, n)) return 0;
    if (change) {
        ip_setaddr(r.addr, 1, IP_SET_BY_SLP);
        // Mask and gateway are set only when the request gave them.
        if (r.has_mask) ip_setmask(r.mask, 1);
        if (r.has_gate) ip_setgate(r.gate, 1);
        // As after a lease: Bonjour says goodbye and announces the new
        // address, and this task binds its group anew.
        task_broadcast(EV_ADDR_LEASED);
    }
    return 1;
}

void SlpD(intptr_t, intptr_t) {
    for (;;) {
        Connection* c = conn_open_mcast(htonl(SLP_GROUP), SLP_PORT);
        if (!c) {
            printf("SlpD: cannot open UDP port %d\n", SLP_PORT);
            task_exit();
        }
        for (;;) {
            // Passed in as the events to watch; after the call it holds the ones that came.
            uint32_t watch = EV_ADDR_LEASED;
            BufDesc d{};
            int n = conn_recvfrom(c, &d, 0, &watch);
            // The lease event wins: a datagram that came with it is dropped, and the membership is
            // made anew on the new address.
            if (watch & EV_ADDR_LEASED) {
                buf_release(&d);
                break;
            }
            if (n >= SLP_MIN_DATAGRAM && d.data[0] == SLP_VERSION && d.data[1] == SLP_SRVREQ)
                slp_answer_request(c, &d);
            buf_release(&d);
            // Only an error or a closed socket ends the task; any other result keeps the task
            // listening.
            if (n == IO_ERROR || n == IO_CLOSED) {
                printf("SlpD: receive failed (%d)\n", n);
                conn_free(c);
                task_exit();
            }
        }
        // A new address: the membership is made again on it.
        conn_free(c);
    }
}

int slpd_start() {
    return task_create(SlpD, SLP_STACK, 0, 0, "SlpD");
}
