// Zebra discovery on zebra_port and 224.0.1.55, and the printed configuration.
#include "net/zebra.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/buffer.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "ports/port_manager.h"

// The text is matched without its terminating NUL, anywhere in the print data, by
// zebra_config_requested.
const char ZEBRA_CONFIG_REQUEST[] = "GET_VYR_CONFIG_INFO_ZPL";
ZebraHoldOff g_zebra_holdoff = {};

namespace {

// The first three bytes of every request; a datagram with other bytes there is ignored before its
// command byte at offset 3 is read.
constexpr uint8_t MARKER[3] = {0x2E, 0x2C, 0x3A};
constexpr int DISCOVER_MIN = 6;
constexpr int SET_ADDRESS_LENGTH = 11;
constexpr int RESTART_LENGTH = 7;
// The community that the reply names while no password is set.
constexpr char COMMUNITY[] = "wombat";

// Kept between discovery requests for ip_reply_allowed, which decides from it whether a reply goes
// out.
Tick g_zebra_last_foreign = 0;

// A password counts as set only when the pointer is non-null and the text is non-empty.
bool zebra_password_set() {
    return g_params.passwd && g_params.passwd[0];
}

// Compares three bytes at p with the last three bytes of the device's first MAC address; callers
// check that the three bytes lie inside the datagram.
bool own_tail(const uint8_t* p) {
    return memcmp(p, g_product.ethaddr0 + 3, 3) == 0;
}

// A text field cut to its width (the rest of the field stays 0).
void put_field(uint8_t* field, size_t width, const char* text) {
    // No NUL is written, so the field must already be zeroed; a text as long as the field fills it
    // with no terminator.
    memcpy(field, text, std::min(width, strlen(text)));
}

}  // namespace

void zebra_scramble(uint8_t* field, uint8_t key) {
    // before holds the previous byte after scrambling. With key 0x10, bytes 0x01 0x02 become 0x11,
    // then 0x02^0x10^0x11 = 0x03. The zero bytes after the text are scrambled too.
    uint8_t before = 0;
    for (int i = 0; i < ZEBRA_FIELD; ++i) {
        field[i] = static_cast<uint8_t>(field[i] ^ key ^ before);
        before = field[i];
    }
}

int zebra_request(const uint8_t* data, int length, uint32_t source, uint16_t port,
                  uint32_t* address) {
    if (length < DISCOVER_MIN || memcmp(data, MARKER, 3) != 0) return ZEBRA_IGNORE;
    switch (data[3]) {
        case 1: {
            ZebraHoldOff& h = g_zebra_holdoff;
            Tick now = ticks_now();
            // An expired hold-off is cleared whole; one still running blocks only its own address
            // and port, and other tools are still answered.
            if (h.until != 0) {
                if (now >= h.until)
                    h = ZebraHoldOff{};
                else if (h.address == source && h.port == port)
                    return ZEBRA_IGNORE;
            }
            // The listed count is little-endian at offset 4 and capped at ZEBRA_LISTED_MAX. Each
            // entry is 3 bytes from offset 6, and the loop also stops at the datagram's end: a
            // 12-byte datagram yields two entries, whatever count it states.
            int count = std::min<int>(get_le16(data + 4), ZEBRA_LISTED_MAX);
            for (int i = 0; i < count && 6 + 3 * i + 3 <= length; ++i) {
                if (own_tail(data + 6 + 3 * i)) {
                    // Being listed means the tool already has this device: the hold-off is
                    // replaced with this source and port, and this request gets no reply.
                    h = ZebraHoldOff{source, port, now + ZEBRA_HOLDOFF_TICKS};
                    return ZEBRA_IGNORE;
                }
            }
            return ip_reply_allowed(source, port, &g_zebra_last_foreign) ? ZEBRA_REPLY
                                                                         : ZEBRA_IGNORE;
        }
        case 2: {
            // The layout is command at 3, MAC tail at 4..6, and the address in network order at
            // 7..10, which makes 11 bytes.
            if (length < SET_ADDRESS_LENGTH || !own_tail(data + 4) || zebra_password_set())
                return ZEBRA_IGNORE;
            uint32_t a;
            memcpy(&a, data + 7, 4);
            // Asking for the current address does nothing, so no restart follows.
            if (a == g_params.ip_addr) return ZEBRA_IGNORE;
            // The address takes the mask ip_setaddr gives it: the stored
            // one, or its class's without one or after a link-local
            // address.  The gateway is not the command's to change.
            uint32_t mask = g_params.ip_mask;
            if (mask == 0 || g_params.ip_set_by == IP_SET_BY_ZEROCONF) mask = ip_class_mask(a);
            // Gateway 0 is passed because the command leaves the gateway as it is.
            if (!ip_config_acceptable(a, mask, 0)) {
                printf("zebra: address %s refused\n", ip_text(a, 0));
                return ZEBRA_IGNORE;
            }
            *address = a;
            return ZEBRA_SET_ADDRESS;
        }
        case 3:
            // A restart needs only the command and the MAC tail, 7 bytes.
            if (length < RESTART_LENGTH || !own_tail(data + 4) || zebra_password_set())
                return ZEBRA_IGNORE;
            return ZEBRA_RESTART;
        default:
            return ZEBRA_IGNORE;
    }
}

int ZebraReply(uint8_t* out) {
    const ParamRecord& p = g_params;
    const ProductRecord& d = g_product;
    // The port count is clamped to 0..ZEBRA_PORTS_MAX; with two ports the reply is 358 + 36 = 394
    // bytes.
    int ports = std::min(params_printer_ports(), ZEBRA_PORTS_MAX);
    if (ports < 0) ports = 0;
    int length = ZEBRA_REPLY_BASE + ZEBRA_PORT_ENTRY * ports;
    // Every field is zeroed first, which put_field relies on; gaps such as bytes 53, 69 and 71
    // stay 0.
    memset(out, 0, static_cast<size_t>(length));
    const uint8_t head[4] = {0x3A, 0x2C, 0x2E, 0x03};
    memcpy(out, head, 4);
    char text[512];
    snprintf(text, sizeof text, "%u", d.hw_project);
    put_field(out + 4, 8, text);
    put_field(out + 12, 20, d.product_name);
    // Year digit, month times 30 right-aligned in three places, then 'A': year 17 and month 4 give
    // "7120A".
    snprintf(text, sizeof text, "%u%3u%c", d.year % 10, d.month * 30, 'A');
    put_field(out + 32, 7, text);
    uint32_t v = software_params.software_release;
    // The release has the top byte, the next byte and the low 16 bits: 0x0102000A gives "1.2.10"
    // plus the suffix and "B", cut to 10 bytes.
    snprintf(text, sizeof text, "%u.%u.%u%sB", v >> 24, v >> 16 & 0xff, v & 0xffff,
             g_version_suffix ? g_version_suffix : "");
    put_field(out + 39, 10, text);
    put_field(out + 49, 4, "ZBR");
    memcpy(out + 54, d.ethaddr0, 6);
    // A three-digit project and five-digit serial, zero-padded, fit the 9-byte field.
    snprintf(text, sizeof text, "%03u%05u", d.hw_project, d.serial_no);
    put_field(out + 60, 9, text);
    out[70] = p.ip_dhcp;
    // Address, mask and gateway are copied in their stored network order.
    memcpy(out + 72, &p.ip_addr, 4);
    memcpy(out + 76, &p.ip_mask, 4);
    memcpy(out + 80, &p.ip_gate, 4);
    char iface[128];
    net_interface(iface, sizeof iface, 0);
    snprintf(text, sizeof text, "%s@%s", d.default_name, iface);
    put_field(out + 84, 128, text);
    // Both fields name the community, never the password; once a password is
    // set they are left empty (the community is then not told either).
    const char* community = zebra_password_set() ? "" : COMMUNITY;
    uint32_t a = ntohl(p.ip_addr);
    put_field(out + 212, ZEBRA_FIELD, community);
    zebra_scramble(out + 212, static_cast<uint8_t>(a >> 24));
    put_field(out + 244, ZEBRA_FIELD, community);
    zebra_scramble(out + 244, static_cast<uint8_t>(a));
    put_field(out + 276, 5, "None");
    // The count is at 356, and the 18-byte entries start at 357, so the last one ends a byte
    // before the reply's length.
    out[356] = static_cast<uint8_t>(ports);
    for (int i = 0; i < ports; ++i) {
        uint8_t* e = out + 357 + ZEBRA_PORT_ENTRY * i;
        e[0] = 1;
        e[1] = 1;
        const char* model = port_model(i);
        put_field(e + 2, 16, model ? model : "");
    }
    return length;
}

namespace {

void send_reply(uint32_t address, uint16_t port) {
    uint8_t reply[ZEBRA_REPLY_MAX];
    int n = ZebraReply(reply);
    Connection* c = conn_new();
    if (!c) return;
    // A socket of its own, bound to zebra_port, answers each request. The connection is freed on
    // every path, including a failed setup.
    if (conn_socket(c, AF_INET, SOCK_DGRAM, 0) && conn_set_nonblock(c) && conn_reuseaddr(c) &&
        conn_bind(c, g_params.zebra_port, 1, nullptr) && conn_set_remote_ipv4(c, address, port)) {
        for (int sent = 0; sent < n;) {
            int w = conn_sendto(c, reply + sent, n - sent, 1, 0);
            // A failed or zero-length write drops the rest of the reply.
            if (w <= 0) break;
            sent += w;
        }
    }
    conn_free(c);
}

}  // namespace

void zebra(intptr_t, intptr_t) {
    int port = g_params.zebra_port;
    // The group is converted to network order for conn_open_mcast; if it fails the task ends.
    Connection* c = conn_open_mcast(htonl(ZEBRA_GROUP), port);
    if (!c) {
        printf("zebra: cannot open UDP port %d\n", port);
        task_exit();
    }
    for (;;) {
        BufDesc d{};
        int n = conn_recvfrom(c, &d, 0, nullptr);
        // Only IO_ERROR and IO_CLOSED end the task; other non-positive results are skipped.
        if (n == IO_ERROR || n == IO_CLOSED) {
            buf_release(&d);
            printf("zebra: receive failed (%d)\n", n);
            conn_free(c);
            task_exit();
        }
        if (n <= 0) {
            buf_release(&d);
            continue;
        }
        // The sender is read from c->remote as set by conn_recvfrom, and a sender that is not IPv4
        // is ignored.
        const sockaddr_in& from = reinterpret_cast<const sockaddr_in&>(c->remote);
        uint32_t source = from.sin_addr.s_addr;
        uint16_t source_port = ntohs(from.sin_port);
        uint32_t address = 0;
        int action = from.sin_family == AF_INET
                         ? zebra_request(d.data, n, source, source_port, &address)
                         : ZEBRA_IGNORE;
        // The buffer is released before acting, because every action needs only the source, the
        // port and address.
        buf_release(&d);
        switch (action) {
            case ZEBRA_REPLY:
                send_reply(source, source_port);
                break;
            case ZEBRA_SET_ADDRESS:
                // The new address is stored first, then the restart is requested so it takes
                // effect.
                ip_setaddr(address, 1, IP_SET_BY_ZEBRA);
                printf("zebra: new address, restart\n");
                request_shutdown(SHUTDOWN_RESTART);
                break;
            case ZEBRA_RESTART:
                printf("zebra: restart\n");
                request_shutdown(SHUTDOWN_RESTART);
                break;
            default:
                break;
        }
    }
}

int zebra_start() {
    return task_create(zebra, ZEBRA_STACK, 0, 0, "zebra");
}

// --- The printed configuration ---------------------------------------------------------

int zebra_config_requested(const uint8_t* data, size_t length) {
    const size_t n = sizeof ZEBRA_CONFIG_REQUEST - 1;
    if (!data || length < n) return 0;
    for (size_t i = 0; i + n <= length; ++i)
        if (memcmp(data + i, ZEBRA_CONFIG_REQUEST, n) == 0) return 1;
    return 0;
}

int zebra_config_block(char* buf, size_t size) {
    // At least two bytes are needed: one for 0x1F and one for a NUL.
    if (!buf || size < 2) return -1;
    size_t len = 0;
    bool full = false;
    // A step that fails or would leave no room for its NUL marks the block full without advancing
    // len. Later steps are then skipped and -1 is returned.
    auto put = [&](int n) {
        if (n < 0 || len + static_cast<size_t>(n) >= size)
            full = true;
        else
            len += static_cast<size_t>(n);
    };
    buf[len++] = 0x1F;
    put(param_format(buf + len, size - len, 0));
    if (full) return -1;
    const ProductRecord& d = g_product;
    const uint8_t* mac = d.ethaddr0;
    uint32_t v = software_params.software_release;
    bool developer = g_version_suffix && g_version_suffix[0];
    put(snprintf(buf + len, size - len, "\nstat_ps_model = %s\n", d.product_name));
    if (!full)
        put(snprintf(buf + len, size - len, "stat_serial_no = %03u%05u\n", d.hw_project,
                     d.serial_no));
    if (!full)
        put(snprintf(buf + len, size - len, "stat_hw_addr = %02X:%02X:%02X:%02X:%02X:%02X\n",
                     mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]));
    if (!full)
        put(snprintf(buf + len, size - len, "stat_ipv4_setby = %s\n",
                     ip_set_by_name(g_params.ip_set_by)));
    if (!full)
        put(snprintf(buf + len, size - len, "stat_sw_version = %u.%u.%u%s\n", v >> 24,
                     v >> 16 & 0xff, v & 0xffff, developer ? " (developer version)" : ""));
    if (!full) put(snprintf(buf + len, size - len, "stat_fw_version = %u\n", v & 0xffff));
    Node list;
    net_collect_addresses(&list, net_active_ifname());
    int k = 0;
    // Only IPv6 entries are printed, numbered from stat_ipv6_addr00 in list order; the loop stops
    // once the block is full.
    for (Node* n = list.next; n != &list && !full; n = n->next) {
        const NetAddrEntry* e = reinterpret_cast<const NetAddrEntry*>(n);
        if (e->family != AF_INET6) continue;
        char key[32], text[INET6_ADDRSTRLEN];
        snprintf(key, sizeof key, "stat_ipv6_addr%02d", k++);
        inet_ntop(AF_INET6, e->addr, text, sizeof text);
        put(snprintf(buf + len, size - len, "%s = %s\n", key, text));
    }
    // The address list is freed whether or not the block filled.
    net_free_addresses(&list);
    char iface[128];
    net_interface(iface, sizeof iface, 0);
    if (!full) put(snprintf(buf + len, size - len, "stat_network = %s\n", iface));
    if (full) return -1;
    return static_cast<int>(len);
}

void ZebraPrt(intptr_t port, intptr_t) {
    constexpr size_t BLOCK = 16384;
    BufDesc block{};
    // Without its 16384-byte buffer the task ends and prints nothing.
    if (!buf_alloc(&block, BLOCK)) task_exit();
    int n = zebra_config_block(reinterpret_cast<char*>(block.data), BLOCK);
    int index = static_cast<int>(port);
    // Nothing is printed when the block did not fit or the job cannot be opened.
    if (n > 0 && port_job_open(index)) {
        BufDesc head{};
        if (buf_alloc(&head, 16)) {
            // The length text, at most five digits for this block, fits the 16-byte head.
            head.length = snprintf(reinterpret_cast<char*>(head.data), 16, "%d", n);
            if (!port_write(index, &head)) buf_release(&head);
        }
        block.length = n;
        // A written buffer is not released here; the descriptor is emptied so the release below
        // does not touch it.
        if (port_write(index, &block)) block = BufDesc{};
        port_job_close(index);
    }
    buf_release(&block);
    task_exit();
}
