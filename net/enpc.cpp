// The ENPC responder on UDP port 3289, answered in raw frames.
#include "net/enpc.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/ipv4_config.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

// The unlock window: while the tick is below until (0 means closed), setting requests from the one
// source address and MAC recorded here pass without a password. Sub-command 0xF0 opens it and 0x00
// clears it.
EnpcUnlock g_enpc_unlock = {};

namespace {

constexpr int IP_HEADER = 20;
constexpr int UDP_HEADER = 8;
constexpr int MODEL_ENTRY = 317;       // class 0 code 0x0011
// Code 0x0001 sends at most CLASS2_ID_ROOM - model_length - 1 bytes of the device ID, so the ID,
// the model and a closing zero byte fit. With a 20-character model, at most 471 ID bytes go out.
constexpr int CLASS2_ID_ROOM = 492;    // class 2 code 0x0001: device ID and model
// The 3-byte head plus an answer of at most 509 bytes makes at most 512 bytes.
constexpr int QUERY_ANSWER_MAX = 509;  // class 2 queries
constexpr int PRINTER_STATE_CODE = 0;
constexpr int PRINTER_STATE_ARGUMENT = 300;
// Passed to setsockopt as SO_RCVBUF. The socket only has to exist.
constexpr int RECEIVE_BUFFER = 256;  // the service socket's: never read

// The reply being built: its header (as in the request, completed), its
// data, cleared for every reply, and the packet that goes out.
struct EnpcReply {
    // A copy of the request's header with its letter lowered and byte 7 cleared. Bytes 10-11 get
    // the result and bytes 12-13 the data length.
    uint8_t header[ENPC_HEADER];
    uint8_t data[ENPC_DATA_MAX];
    // add and zeros advance it. A refusal sets it back to 0, so no data goes out.
    int length;  // data bytes
    // enpc_answer's memset stops at packet. enpc_send_reply rewrites every byte of it that it
    // sends.
    uint8_t packet[IP_HEADER + UDP_HEADER + ENPC_HEADER + ENPC_DATA_MAX];
};
// One reply is built at a time, and all handlers share it.
EnpcReply g_reply;

// Null means enpc_default_send, which can only be used from a task.
EnpcSend g_enpc_send = nullptr;
// Passed to ip_reply_allowed on each request and kept across requests.
Tick g_enpc_last_foreign = 0;
Tick g_last_password_check = 0;
// Tells the first comparison apart from one made at tick 0.
bool g_password_checked = false;

// A null or empty password counts as none, and then no request is locked.
bool enpc_password_set() {
    return g_params.passwd && g_params.passwd[0];
}

// Appends bytes to the reply data; false when they do not fit (nothing added).
bool add(const void* bytes, int n) {
    // The check is written as a subtraction so that length + n cannot overflow. A refused append
    // leaves the data as it was.
    if (n < 0 || n > ENPC_DATA_MAX - g_reply.length) return false;
    memcpy(g_reply.data + g_reply.length, bytes, static_cast<size_t>(n));
    g_reply.length += n;
    return true;
}

// Reply data of n zero bytes, returned for filling in.
uint8_t* zeros(int n) {
    // Handlers write fields at fixed offsets into the returned bytes.
    uint8_t* p = g_reply.data + g_reply.length;
    memset(p, 0, static_cast<size_t>(n));
    g_reply.length += n;
    return p;
}

// The request as the handlers see it.
struct Request {
    // Header byte 5 plus 0x20, except '*', which is kept. For example, 'Q' becomes 'q' and 'S'
    // becomes 's'.
    uint8_t letter;  // lowered
    int klass;
    int code;
    const uint8_t* data;  // the request's data
    // The 16-bit count in header bytes 12-13, clamped to the bytes that arrived after the header.
    int length;           // its bytes: the header's count, at most what arrived
    uint32_t source;      // IPv4, network order
    uint16_t port;
    const uint8_t* source_mac;
    // Only 's' and 'i' requests change settings. These are the only ones the password locks.
    bool sets() const { return letter == 's' || letter == 'i'; }
};

// The effects that wait for the reply to go out.
struct After {
    // ENPC_THEN_* bits, returned to the task, which requests the shutdown after the reply has
    // gone.
    int flags;
    bool apply;  // address, mask and gateway
    bool address_changed;
    uint32_t address, mask, gateway;
};

// The window must still be open, and both the source address and the source MAC must match the
// host that opened it.
bool window_open_for(const Request& r) {
    const EnpcUnlock& u = g_enpc_unlock;
    return u.until != 0 && ticks_now() < u.until && u.address == r.source &&
           enpc_mac_equal(u.mac, r.source_mac);
}

// Whole texts, length and bytes, in time that does not depend on where they
// differ.
bool same_password(const uint8_t* given, int length, const char* stored) {
    size_t n = strlen(stored);
    // diff starts at 1 when the lengths differ. Stored bytes past the stored text's end read as 0,
    // so a longer given text never reads past stored. For example, stored "abc" with given "abd"
    // differs at byte 2.
    uint8_t diff = static_cast<uint8_t>(static_cast<size_t>(length) != n);
    for (int i = 0; i < length; ++i) {
        uint8_t s = static_cast<size_t>(i) < n ? static_cast<uint8_t>(stored[i]) : 0;
        diff = static_cast<uint8_t>(diff | (given[i] ^ s));
    }
    return diff == 0;
}

// At most one comparison a second; other attempts count as wrong.
bool password_accepted(const uint8_t* given, int length) {
    Tick now = ticks_now();
    // A refused attempt does not move the timestamp. After a comparison at tick T, every attempt
    // before T + TICKS_PER_SECOND is refused unread.
    if (g_password_checked && now - g_last_password_check < TICKS_PER_SECOND) return false;
    g_password_checked = true;
    g_last_password_check = now;
    return same_password(given, length, g_params.passwd);
}

// Class 0 code 0x0010, the TCP/IP settings.  False: the request is dropped.
bool tcpip_settings(const Request& r, uint16_t* result, After* after) {
    bool with_addresses = false;
    // Starting from the current settings lets a read, or a set without addresses, report them
    // unchanged.
    uint32_t a = g_params.ip_addr, m = g_params.ip_mask, g = g_params.ip_gate;
    if (r.sets()) {
        // Request bytes 15-20 the device, 21-22 flags, 23-34 the addresses.
        if (r.length < 9) return false;
        // Checked only after data bytes 0-8 are known to be present. A request for another device
        // is answered as locked, and enpc_answer then drops the data.
        if (!enpc_mac_equal(r.data + 1, own_mac())) {
            *result = ENPC_LOCKED;
            return true;
        }
        int flags = get_be16(r.data + 7);
        // Bit 15 carries the addresses, so data bytes 9-20 must be present.
        with_addresses = flags & 0x8000;
        if (with_addresses) {
            if (r.length < 21) return false;
            memcpy(&a, r.data + 9, 4);
            memcpy(&m, r.data + 13, 4);
            memcpy(&g, r.data + 17, 4);
            // Returning here leaves the BOOTP and DHCP settings unchanged as well.
            if (!ip_config_acceptable(a, m, g)) {
                *result = ENPC_REFUSED;
                return true;
            }
            // The new addresses are applied only after the reply has gone out, from the old
            // address.
            after->apply = true;
            after->address_changed = a != g_params.ip_addr;
            after->address = a;
            after->mask = m;
            after->gateway = g;
        }
        // Bit 1 selects BOOTP and bit 2 selects DHCP. Both are stored immediately, with or without
        // addresses.
        params_set("ip_bootp", flags & 0x0002 ? "on" : "off", 0);
        params_set("ip_dhcp", flags & 0x0004 ? "on" : "off", 0);
    }
    uint8_t* d = zeros(23);
    // 0 after addresses were taken, otherwise 1.
    d[0] = with_addresses ? 0 : 1;
    enpc_copy_mac(d + 1, own_mac());
    d[7] = 0x80;
    // Rebuilt from the settings as now stored. For example, with both on this gives 4 + 2 = 6.
    d[8] = static_cast<uint8_t>((g_params.ip_dhcp ? 4 : 0) + (g_params.ip_bootp ? 2 : 0));
    memcpy(d + 9, &a, 4);
    memcpy(d + 13, &m, 4);
    memcpy(d + 17, &g, 4);
    d[21] = 0x80;
    d[22] = 0x0F;
    *result = ENPC_DONE;
    return true;
}

// Class 0 code 0x0100, the password and the unlock window.
bool password_and_unlock(const Request& r, uint16_t* result, After* after) {
    // The 11 bytes and the DONE result are set first. A refusal below is cleared by enpc_answer.
    uint8_t* d = zeros(11);
    enpc_copy_mac(d, own_mac());
    *result = ENPC_DONE;
    if (!r.sets()) return true;
    // Request bytes 14-19 the device, 20 sub-command, 21-22 seconds, 23-24
    // the password's length, then the password.
    if (r.length < 11) return false;
    // The length field is capped before the bounds check. A field at or above the cap yields plen
    // == ENPC_PASSWORD_MAX, which sub-command 0x01 refuses.
    int plen = std::min<int>(get_be16(r.data + 9), ENPC_PASSWORD_MAX);
    if (r.length < 11 + plen) return false;
    const uint8_t* given = r.data + 11;
    if (!enpc_mac_equal(r.data, own_mac())) {
        *result = ENPC_LOCKED;
        return true;
    }
    // The password is needed only when one is set and the window is not open for this host. Even
    // then it is compared at most once a second.
    if (enpc_password_set() && !window_open_for(r) && !password_accepted(given, plen)) {
        *result = ENPC_REFUSED;
        return true;
    }
    // The sub-command byte follows the 6-byte device MAC.
    switch (r.data[6]) {
        case 0x00:
            g_enpc_unlock = EnpcUnlock{};
            break;
        case 0x01: {
            // The store holds at most 16 characters and no NUL: anything it
            // refuses is answered as refused, and nothing restarts.
            char text[ENPC_PASSWORD_MAX + 1] = {};
            // text is zero-filled, so every accepted length leaves it terminated.
            memcpy(text, given, static_cast<size_t>(plen));
            // A text with a NUL byte inside would be stored shorter than given, so it is refused.
            if (plen == ENPC_PASSWORD_MAX || memchr(given, 0, static_cast<size_t>(plen)) ||
                params_set("passwd", text, 0) != PARAMS_STORED) {
                *result = ENPC_REFUSED;
                break;
            }
            // The new password takes effect through the restart after the reply.
            after->flags |= ENPC_THEN_RESTART;
            break;
        }
        case 0xF0: {
            // The seconds are capped, then turned into ticks. With 0 seconds, until is the current
            // tick, and window_open_for already treats that as closed.
            int seconds = std::min<int>(get_be16(r.data + 7), ENPC_UNLOCK_MAX_SECONDS);
            g_enpc_unlock.until = ticks_now() + seconds * TICKS_PER_SECOND;
            g_enpc_unlock.address = r.source;
            enpc_copy_mac(g_enpc_unlock.mac, r.source_mac);
            // Only this sub-command echoes itself in reply byte 6.
            d[6] = 0xF0;
            break;
        }
        case 0xFE:
            // Only one sub-command is read per request, so at most one of the two flags is set.
            after->flags |= ENPC_THEN_FACTORY;
            break;
        case 0xFF:
            after->flags |= ENPC_THEN_RESTART;
            break;
        default:
            break;
    }
    return true;
}

// For most codes a read and a set get the same fixed-layout data. An unknown code gets
// ENPC_UNKNOWN and no data.
bool class0(const Request& r, uint16_t* result, After* after) {
    const uint8_t* mac = own_mac();
    const ProductRecord& p = g_product;
    uint32_t v = software_params.software_release;
    uint8_t* d;
    *result = ENPC_DONE;
    switch (r.code) {
        case 0x0000: {
            d = zeros(62);
            char id[16];
            // "EP", the last three MAC bytes in hex, then "ENPC", for 12 characters in all. For
            // example, MAC bytes 12:AB:CD give "EP12ABCDENPC". Only these 12 are copied, without
            // the NUL.
            snprintf(id, sizeof id, "EP%02X%02X%02XENPC", mac[3], mac[4], mac[5]);
            memcpy(d, id, 12);
            d[33] = 4;
            d[35] = 1;
            d[36] = static_cast<uint8_t>(p.hw_major);
            d[37] = static_cast<uint8_t>(p.hw_minor);
            // The top 16 bits of software_release, big-endian.
            put_be16(d + 38, static_cast<uint16_t>(v >> 16));
            enpc_copy_mac(d + 40, mac);
            d[49] = 1;
            d[53] = 1;
            d[54] = 0x38;
            d[61] = 3;
            *result = ENPC_IDENTITY;
            return true;
        }
        case 0x0001: {
            static const uint8_t bytes[8] = {0, 0, 1, 0, 2, 0, 0xFF, 0xFF};
            add(bytes, 8);
            return true;
        }
        case 0x0002:
            d = zeros(14);
            d[3] = 1;
            d[5] = 2;
            d[12] = 1;
            return true;
        case 0x0003:
            zeros(256);
            return true;
        case 0x0006: {
            d = zeros(32);
            enpc_copy_mac(d, mac);
            d[6] = 3;
            static const uint8_t a[4] = {0, 1, 1, 0}, b[4] = {0, 1, 0, 0}, c[4] = {0, 0, 1, 0};
            memcpy(d + 8, a, 4);
            d[12] = 4;
            memcpy(d + 17, b, 4);
            memcpy(d + 21, c, 4);
            memcpy(d + 25, a, 4);
            d[30] = 1;
            // Sets are always refused, and enpc_answer drops the data built here.
            if (r.sets()) *result = ENPC_REFUSED;
            return true;
        }
        case 0x0007:
            d = zeros(28);
            enpc_copy_mac(d, mac);
            memset(d + 6, 0xFF, 4);
            d[13] = 1;
            d[17] = 0x15;
            d[23] = 7;
            d[27] = 7;
            return true;
        case 0x0008:
            d = zeros(30);
            enpc_copy_mac(d, mac);
            d[9] = 1;
            d[13] = 1;
            d[17] = 1;
            return true;
        case 0x0010:
            return tcpip_settings(r, result, after);
        case 0x0011: {
            d = zeros(MODEL_ENTRY);
            // enpc_answer has already returned when no port is found, so port is at least 0 and
            // d[1] is at least 1.
            int port = port_find_epson();
            d[1] = static_cast<uint8_t>(port + 1);
            // 315 bytes, placed at d + 2, ends exactly at MODEL_ENTRY. The model is cut to
            // PORT_FIELD_SIZE characters and followed by "-" and six hex digits. The NUL is not
            // copied.
            char text[MODEL_ENTRY - 2];
            snprintf(text, sizeof text, "%.*s-%02X%02X%02X", PORT_FIELD_SIZE, port_model(port),
                     mac[3], mac[4], mac[5]);
            memcpy(d + 2, text, strlen(text));
            return true;
        }
        case 0x0019:
            d = zeros(9);
            enpc_copy_mac(d, mac);
            d[7] = 1;
            d[8] = 1;
            return true;
        case 0x0040:
            zeros(46);
            return true;
        case 0x0080:
            d = zeros(8);
            enpc_copy_mac(d, mac);
            return true;
        case 0x0100:
            return password_and_unlock(r, result, after);
        default:
            *result = ENPC_UNKNOWN;
            return true;
    }
}

// Like class0, but no code here has effects after the reply, and sets of codes 1 and 2 are
// refused.
bool class1(const Request& r, uint16_t* result) {
    const uint8_t* mac = own_mac();
    uint8_t* d;
    *result = ENPC_DONE;
    switch (r.code) {
        case 0x0000: {
            static const uint8_t bytes[8] = {0x0F, 0x0F, 1, 0, 0x0F, 0, 0, 0};
            add(bytes, 8);
            return true;
        }
        case 0x0001:
            d = zeros(7);
            enpc_copy_mac(d, mac);
            d[6] = 1;
            if (r.sets()) *result = ENPC_REFUSED;
            return true;
        case 0x0002:
            d = zeros(9);
            enpc_copy_mac(d, mac);
            if (r.sets()) *result = ENPC_REFUSED;
            return true;
        case 0x0040:
            d = zeros(13);
            memcpy(d, "EPSON", 5);
            return true;
        default:
            *result = ENPC_UNKNOWN;
            return true;
    }
}

// The printer's state: its port's answer to request code 0 with 300, 0
// when the port cannot answer.
int printer_state(int port) {
    int argument = PRINTER_STATE_ARGUMENT;
    // Code 0 with the argument 300. A negative result is taken as no answer and becomes state 0.
    int state = g_port_top[port]->request(PRINTER_STATE_CODE, &argument);
    return state < 0 ? 0 : state;
}

bool class2(const Request& r, int port, uint16_t* result) {
    const char* id = port_device_id(port);
    const char* model = port_model(port);
    // strnlen bounds fields that may lack a NUL.
    int id_length = static_cast<int>(strnlen(id, PORT_DEVICE_ID_SIZE));
    int model_length = static_cast<int>(strnlen(model, PORT_FIELD_SIZE));
    int state = printer_state(port);
    *result = ENPC_DONE;
    switch (r.code) {
        case 0x0000: {
            // The third byte is 1 when state > 1. The 16-bit field is id_length + 2, so a 100-byte
            // ID gives 102. The ID, the model and a zero byte follow.
            uint8_t block[5] = {1, 0, static_cast<uint8_t>(state > 1 ? 1 : 0)};
            put_be16(block + 3, id_length + 2);
            add(block, 5);
            add(id, id_length);
            add(model, model_length);
            zeros(1);
            return true;
        }
        case 0x0001: {
            uint8_t* d = zeros(11);
            enpc_copy_mac(d, own_mac());
            d[6] = 4;
            // 2 when state > 2, otherwise 1.
            d[8] = static_cast<uint8_t>(state > 2 ? 2 : 1);
            int sent = std::min(id_length, CLASS2_ID_ROOM - model_length - 1);
            d[10] = static_cast<uint8_t>(sent + 2);
            add(id, sent);
            add(model, model_length);
            zeros(1);
            return true;
        }
        case 0x0010:
            zeros(1);
            return true;
        case 0x0011:
        case 0x0012:
        case 0x0013: {
            // Queries need state above 1. Otherwise the reply is ENPC_NO_PRINTER without data.
            if (state <= 1) {
                *result = ENPC_NO_PRINTER;
                return true;
            }
            // Only the first three request bytes choose the query, and a shorter request matches
            // neither.
            int n = std::min(r.length, ENPC_QUERY_MAX);
            const uint8_t* q = r.data;
            // Code 0x0013 answers start with one zero byte before the head.
            if (r.code == 0x0013) zeros(1);
            static const uint8_t ask_id[3] = {0, 0, 0}, ask_status[3] = {1, 0, 0};
            // 0,0,0 asks for the device ID. It is answered with head 0x40, a 16-bit length and the
            // ID cut to 509 bytes.
            if (n >= 3 && memcmp(q, ask_id, 3) == 0) {
                int length = std::min(id_length, QUERY_ANSWER_MAX);
                uint8_t head[3] = {0x40};
                put_be16(head + 1, length);
                add(head, 3);
                add(id, length);
                return true;
            }
            if (n >= 3 && memcmp(q, ask_status, 3) == 0) {
                uint8_t answer[QUERY_ANSWER_MAX];
                BufDesc b{answer, 0, QUERY_ANSWER_MAX, answer, 0};
                // The port writes into answer and reports its length in b.length. That length is
                // clamped again before it is copied.
                if (g_port_top[port]->request(PORT_REQ_EPSON_STATUS, &b) == 0 && b.length >= 0) {
                    int length = std::min<int>(b.length, QUERY_ANSWER_MAX);
                    uint8_t head[3] = {0x41};
                    put_be16(head + 1, length);
                    add(head, 3);
                    add(answer, length);
                    return true;
                }
            }
            // Anything else, including a status the port could not give, drops what was added
            // (such as 0x0013's zero byte).
            g_reply.length = 0;
            *result = ENPC_NO_PRINTER;
            return true;
        }
        default:
            *result = ENPC_UNKNOWN;
            return true;
    }
}

// Waits up to a second for an earlier frame still sending, then sends the packet as one segment to
// the destination MAC. Returns -1 without a raw frame and 0 when it cannot be prepared. Otherwise
// it returns raw_send's result, and only 1 counts as sent.
int enpc_default_send(const uint8_t* destination, const uint8_t* packet, int length) {
    RawFrame* rf = rawframe_own();
    if (!rf) return -1;
    if (rf->sending) rawframe_wait_sent(rf, TICKS_PER_SECOND);
    if (!rawframe_reset(rf) || !frame_add_segment(rf, packet, length)) return 0;
    return raw_send(rf, destination, ETH_TYPE_IPV4);
}

// The IPv4 and UDP headers of the request in its receive buffer, checked to
// lie before the data as the intake recorded them.
bool request_headers(const uint8_t* data, const uint8_t** eth, const uint8_t** ip,
                     const uint8_t** udp) {
    // The data must start exactly after the UDP header, and the 20-byte IP header must fit between
    // the Ethernet header and the UDP header. Data that did not arrive through the intake fails
    // these checks.
    const RxFrame* f = rx_frame_of(data);
    uint32_t at = static_cast<uint32_t>(data - f->frame);
    if (at > RAW_FRAME_LIMIT || f->udp_offset + UDP_HEADER != at || f->ip_offset < ETH_HEADER_LEN ||
        f->ip_offset + IP_HEADER > f->udp_offset)
        return false;
    *eth = f->frame;
    *ip = f->frame + f->ip_offset;
    *udp = f->frame + f->udp_offset;
    return true;
}

}  // namespace

// --- Byte helpers --------------------------------------------------------------------------

void enpc_copy_mac(uint8_t* to, const uint8_t* from) {
    memcpy(to, from, 6);
}

int enpc_mac_equal(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, 6) == 0;
}

void enpc_copy8(uint8_t* to, const uint8_t* from) {
    memcpy(to, from, 8);
}

// --- Sending ---------------------------------------------------------------------------------

void enpc_set_send(EnpcSend send) {
    g_enpc_send = send;
}

int enpc_send_reply(const BufDesc* request) {
    const uint8_t *eth, *ip, *udp;
    if (!request || !request_headers(request->data, &eth, &ip, &udp)) return 0;
    // Without a sender of its own the default one waits on the raw frame, which only a task may
    // do.
    if (!g_enpc_send && task_self() < 0) return -1;
    uint8_t* p = g_reply.packet;
    // For example, 10 data bytes give 20 + 8 + ENPC_HEADER + 10.
    int total = IP_HEADER + UDP_HEADER + ENPC_HEADER + g_reply.length;
    // IPv4: to the request's source, from the device's address.
    memset(p, 0, IP_HEADER + UDP_HEADER);
    // Version 4 with a 5-word header. The type of service is copied from the request. The
    // identification is the tick's low 16 bits, and flags and fragment offset stay 0 from the
    // memset.
    p[0] = 0x45;
    p[1] = ip[1];
    put_be16(p + 2, total);
    put_be16(p + 4, static_cast<int>(ticks_now() & 0xffff));
    p[8] = 64;
    p[9] = 17;
    memcpy(p + 12, &g_params.ip_addr, 4);
    memcpy(p + 16, ip + 12, 4);
    // The checksum field is still 0 from the memset when the sum is taken.
    uint32_t sum = inet_sum(p, IP_HEADER, 0);
    put_be16(p + 10, static_cast<uint16_t>(~sum));
    // UDP from 3289 to the request's port, without a checksum.
    uint8_t* u = p + IP_HEADER;
    put_be16(u, ENPC_UDP_PORT);
    // The request's source port bytes are already in network order, so they are copied as they
    // are.
    memcpy(u + 2, udp, 2);
    // The UDP checksum stays 0, which in IPv4 means none.
    put_be16(u + 4, total - IP_HEADER);
    memcpy(u + UDP_HEADER, g_reply.header, ENPC_HEADER);
    put_be16(u + UDP_HEADER + 12, g_reply.length);
    memcpy(u + UDP_HEADER + ENPC_HEADER, g_reply.data, static_cast<size_t>(g_reply.length));
    EnpcSend send = g_enpc_send ? g_enpc_send : enpc_default_send;
    // eth + 6 is the request's source MAC. The reply goes back to that link address without any
    // address resolution.
    return send(eth + 6, p, total) == 1 ? 1 : 0;
}

// --- Answering -------------------------------------------------------------------------------

int enpc_answer(uint8_t* data, int length) {
    const uint8_t *eth, *ip, *udp;
    if (!data || length < ENPC_HEADER || !request_headers(data, &eth, &ip, &udp)) return 0;
    int port = port_find_epson();
    if (port < 0) return 0;
    Request r{};
    uint8_t letter = data[5];
    // '*' is kept as it is. Any other letter has 0x20 added.
    r.letter = letter == '*' ? letter : static_cast<uint8_t>(letter + 0x20);
    r.klass = data[6];
    r.code = get_be16(data + 8);
    r.data = data + ENPC_HEADER;
    // A header count larger than what arrived is clamped.
    r.length = std::min(static_cast<int>(get_be16(data + 12)), length - ENPC_HEADER);
    memcpy(&r.source, ip + 12, 4);
    r.port = get_be16(udp);
    r.source_mac = eth + 6;

    const ParamRecord& s = g_params;
    // Without a mask (no address yet) every source counts as the own
    // subnet, so that a tool still finds the device.
    bool own_subnet = (r.source & s.ip_mask) == (s.ip_addr & s.ip_mask);
    if (r.letter == 'q' && !own_subnet) return 0;
    // Only classes 0 to 2 are answered.
    if (r.klass > 2) return 0;
    if (!ip_reply_allowed(r.source, r.port, &g_enpc_last_foreign)) return 0;

    // Clears the header, the data and the length, but not the packet.
    memset(&g_reply, 0, offsetof(EnpcReply, packet));
    memcpy(g_reply.header, data, ENPC_HEADER);
    g_reply.header[5] = r.letter;
    g_reply.header[7] = 0;
    uint16_t result = ENPC_UNKNOWN;
    After after{};
    // The password command is exempt because it checks the password carried in its own request.
    bool locked = r.sets() && enpc_password_set() && !window_open_for(r) &&
                  !(r.klass == 0 && r.code == 0x0100);
    bool answered = true;
    if (locked)
        result = ENPC_LOCKED;
    else if (r.klass == 0)
        answered = class0(r, &result, &after);
    else if (r.klass == 1)
        answered = class1(r, &result);
    else
        answered = class2(r, port, &result);
    // A handler returns false for a request too short for its fields. It is dropped without a
    // reply.
    if (!answered) return 0;
    // Clearing the effects means a refused request leaves no shutdown flag and no address change.
    if (result == ENPC_LOCKED || result == ENPC_REFUSED) {
        // A refusal carries no data and changes nothing.
        g_reply.length = 0;
        after = After{};
    }
    // The result goes in header bytes 10-11. The data length is written at send.
    put_be16(g_reply.header + 10, result);
    BufDesc request{data, length, length, nullptr, 0};
    // Nothing is applied when the reply did not go out.
    if (enpc_send_reply(&request) != 1) return 0;
    if (after.apply) {
        // The address is set only when it changes. The mask and gateway are always set.
        if (after.address_changed) ip_setaddr(after.address, 1, IP_SET_BY_ENPC);
        ip_setmask(after.mask, 1);
        ip_setgate(after.gateway, 1);
        // As after a lease: Bonjour says goodbye and announces the new address.
        if (after.address_changed) task_broadcast(EV_ADDR_LEASED);
    }
    // The task reads the THEN flags from this value.
    return ENPC_REPLIED | after.flags;
}

// --- The intake and the task -------------------------------------------------------------------

int enpc_input(uint8_t* data, int length) {
    // Returns 0 only when the frame was posted to the waiting ENPC task, which then releases it.
    // Otherwise, including an empty frame, it returns 1.
    int task = task_find_waiting(ENPC_WAIT_KIND, ENPC_WAIT_KEY);
    if (task < 0 || length <= 0) return 1;
    BufDesc d{data, length, length, data, BUF_RAW_FRAME};
    return task_inbox_post(task, &d) ? 0 : 1;
}

void Enpc(intptr_t connection, intptr_t) {
    // The socket on 3289 only keeps the kernel from answering "port
    // unreachable"; requests come through the intake, so it is never read.
    if (auto* c = reinterpret_cast<Connection*>(connection); c && c->sockfd >= 0) {
        // The buffer is kept small because the socket is never read.
        int size = RECEIVE_BUFFER;
        setsockopt(c->sockfd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Must be set before waiting, so that task_find_waiting in enpc_input finds this task.
    task_set_waitkey(ENPC_WAIT_KIND, ENPC_WAIT_KEY);
    for (;;) {
        // Each inbox event is followed by draining every posted frame.
        task_wait(EV_INBOX, 0);
        BufDesc d{};
        while (task_inbox_get(&d)) {
            int done = 0;
            if (port_find_epson() >= 0) {
                // Waits, one second at a time, until the own raw frame has finished sending before
                // the next reply is built. Without the port, a frame is released unanswered.
                RawFrame* rf = rawframe_own();
                while (rf && rf->sending) rawframe_wait_sent(rf, TICKS_PER_SECOND);
                done = enpc_answer(d.data, d.length);
            }
            // The buffer is released before any shutdown is requested.
            buf_release(&d);
            if (done & ENPC_THEN_FACTORY) request_shutdown(SHUTDOWN_FACTORY);
            if (done & ENPC_THEN_RESTART) request_shutdown(SHUTDOWN_RESTART);
        }
    }
}
