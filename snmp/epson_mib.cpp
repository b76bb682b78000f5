// The Epson interface card's SNMP dialect: requests, values, replies, traps.
#include "snmp/epson_mib.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/ipv4_config.h"
#include "ports/device_id.h"
#include "ports/epson_port.h"
#include "services/status_blocks.h"

namespace {

// Matched bytewise against the start of an OID's content by oid_is_epson_mib, so any OID it covers
// has at least these nine content bytes.
constexpr uint8_t EPSON_MIB_PREFIX[] = {0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 3};

// BER length at out: 1 byte below 128, else 0x81..0x84 and its bytes.  The
// bytes written, or 0 when they do not fit.
int put_length(uint8_t* out, int capacity, uint32_t length) {
    // Counts the bytes after the long-form lead byte; for example 300 needs 2 and is written as
    // 0x82 0x01 0x2C.
    int bytes = length < 0x80        ? 0
                : length <= 0xFF     ? 1
                : length <= 0xFFFF   ? 2
                : length <= 0xFFFFFF ? 3
                                     : 4;
    // Nothing is written when the lead byte plus the length bytes do not fit, and callers treat
    // the 0 as a failure.
    if (capacity < 1 + bytes) return 0;
    if (bytes == 0) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    // The lead byte 0x80 | bytes gives the count, and the length follows most significant byte
    // first, so 128 becomes 0x81 0x80.
    out[0] = static_cast<uint8_t>(0x80 | bytes);
    for (int i = 0; i < bytes; ++i)
        out[1 + i] = static_cast<uint8_t>(length >> (8 * (bytes - 1 - i)));
    return 1 + bytes;
}

// The BER length at p (n bytes left): the bytes it takes, or 0.  The length
// itself is not checked against what follows.
int get_length(const uint8_t* p, int n, uint32_t* length) {
    if (n < 1) return 0;
    if (p[0] < 0x80) {
        *length = p[0];
        return 1;
    }
    // A lead byte of 0x80 (indefinite length) gives 0 here and is refused, as are counts above 4,
    // which would not fit in 32 bits.
    int bytes = p[0] & 0x7F;
    if (bytes < 1 || bytes > 4 || n < 1 + bytes) return 0;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[1 + i];
    *length = v;
    return 1 + bytes;
}

// A TLV at p of the tag (any tag when tag is 0): the header size, and the
// content length that lies within n; 0 when it does not.
int header(const uint8_t* p, int n, uint8_t tag, uint32_t* length, uint8_t* seen = nullptr) {
    if (n < 2 || (tag && p[0] != tag)) return 0;
    // The tag is reported before the length checks, so on a 0 return it may hold the tag of a TLV
    // that was refused.
    if (seen) *seen = p[0];
    int h = get_length(p + 1, n - 1, length);
    // The content must lie entirely within the n bytes. This is what lets callers read the content
    // without checking its bounds again.
    if (!h || *length > static_cast<uint32_t>(n - 1 - h)) return 0;
    return 1 + h;
}

// Wraps content of length bytes at content (inside out, behind room for the
// header) into tag and BER length at out: the whole size, or 0.
int wrap(uint8_t* out, int capacity, uint8_t tag, const uint8_t* content, int length) {
    // The header is built apart from out first, because content may lie inside out and must be
    // moved before its front bytes are overwritten.
    uint8_t head[6];
    head[0] = tag;
    int h = put_length(head + 1, sizeof head - 1, static_cast<uint32_t>(length));
    if (!h || capacity < 1 + h + length) return 0;
    // memmove, not memcpy, because the content may overlap the place it is moved to.
    memmove(out + 1 + h, content, static_cast<size_t>(length));
    memcpy(out, head, static_cast<size_t>(1 + h));
    return 1 + h + length;
}

// A one-content-byte INTEGER at p: its size (3) with the byte, or 0.
int small_integer(const uint8_t* p, int n, int* value) {
    // Only a content length of 1 is accepted, so a request id, error status or error index above
    // 255, or one written with two bytes, makes the caller report genErr.
    if (n < 3 || p[0] != SNMP_INTEGER || p[1] != 1) return 0;
    *value = p[2];
    return 3;
}

int32_t to_int32(uint32_t u) {
    return static_cast<int32_t>(u);
}

}  // namespace

int oid_is_epson_mib(const SnmpOid* oid) {
    return oid->length >= sizeof EPSON_MIB_PREFIX &&
           memcmp(oid->content, EPSON_MIB_PREFIX, sizeof EPSON_MIB_PREFIX) == 0;
}

uint8_t epson_mib_tag(int kind, const SnmpOid* oid) {
    // The PDU tag comes from the OID. 0xA0, 0xA1 and 0xA3 are the standard context tags for Get,
    // GetNext and Set. An OID under the Epson prefix uses the private constructed tags 0xE0, 0xE1
    // and 0xE3 instead.
    uint8_t base = oid_is_epson_mib(oid) ? 0xE0 : 0xA0;
    return static_cast<uint8_t>(base + (kind == EPSON_MIB_GET_NEXT ? 1
                                        : kind == EPSON_MIB_SET    ? 3
                                                                   : 0));
}

int epson_value_encode(const SnmpValue* value, uint8_t* out, int capacity) {
    if (snmp_is_integer_type(value->type)) {
        uint32_t v = static_cast<uint32_t>(value->integer);
        uint8_t bytes[5];
        int count = 0;
        // A negative INTEGER always takes four bytes, so -1 goes out as 02 04 FF FF FF FF.
        if (value->type == SNMP_INTEGER && value->integer < 0) {
            for (int i = 3; i >= 0; --i) bytes[count++] = static_cast<uint8_t>(v >> (8 * i));
        } else {
            // Other values drop leading zero bytes, and a zero byte goes in front when the top bit
            // is set. 200 becomes 02 02 00 C8, and a Counter of 2^31 takes five bytes, which
            // epson_value_decode accepts.
            int i = 3;
            while (i > 0 && ((v >> (8 * i)) & 0xFF) == 0) --i;
            if ((v >> (8 * i)) & 0x80) bytes[count++] = 0;
            for (; i >= 0; --i) bytes[count++] = static_cast<uint8_t>(v >> (8 * i));
        }
        // -1 signals failure. epson_mib_request then builds no request.
        if (capacity < 2 + count) return -1;
        out[0] = value->type;
        out[1] = static_cast<uint8_t>(count);
        memcpy(out + 2, bytes, static_cast<size_t>(count));
        return 2 + count;
    }
    int length = value->length;
    if (length < 0 || length > SNMP_VALUE_MAX) return -1;
    // An SNMP_RAW value is sent as an OCTET STRING; every other non-integer type keeps its own
    // tag.
    uint8_t tag = value->type == SNMP_RAW ? SNMP_OCTETS : value->type;
    if (capacity < 1) return -1;
    out[0] = tag;
    int h = put_length(out + 1, capacity - 1, static_cast<uint32_t>(length));
    if (!h || capacity < 1 + h + length) return -1;
    memcpy(out + 1 + h, value->octets, static_cast<size_t>(length));
    return 1 + h + length;
}

int epson_mib_request(uint8_t* out, int capacity, int kind, const SnmpOid* oid,
                      const SnmpValue* value) {
    // Rejects an empty OID and one longer than SNMP_OID_MAX before anything is written.
    if (capacity < 16 || oid->length < 1 || oid->length > SNMP_OID_MAX) return 0;
    // Built from the inside out at the buffer's end, then wrapped in place.
    uint8_t work[SNMP_OID_MAX + SNMP_VALUE_MAX + 64];
    int n = 0;
    work[n++] = SNMP_OID;
    // The room of 6 covers any length byte count put_length can write for an OID up to
    // SNMP_OID_MAX.
    n += put_length(work + n, 6, oid->length);
    memcpy(work + n, oid->content, oid->length);
    n += oid->length;
    if (kind == EPSON_MIB_SET) {
        int v = epson_value_encode(value, work + n, static_cast<int>(sizeof work) - n);
        if (v < 0) return 0;
        n += v;
    } else {
        // Get and GetNext carry a NULL value (05 00) in the varbind.
        work[n++] = SNMP_NULL;
        work[n++] = 0;
    }
    int total = n;
    // Each wrap needs a destination apart from work, so the wrapped level is copied back into work
    // before the next round.
    uint8_t level[sizeof work];
    // varbind, then the list.
    for (int round = 0; round < 2; ++round) {
        int w = wrap(level, sizeof level, SNMP_SEQUENCE, work, total);
        if (!w) return 0;
        memcpy(work, level, static_cast<size_t>(w));
        total = w;
    }
    // The three one-byte INTEGERs that lead the PDU body: request id, error status and error
    // index. epson_reply_check reads back the same layout with small_integer.
    static const uint8_t ids[] = {2, 1, 1, 2, 1, 0, 2, 1, 0};
    // Checks that the ids and the wrapped list fit in level. The final wrap adds only the PDU tag
    // from epson_mib_tag, and the request ends there.
    if (total + static_cast<int>(sizeof ids) > static_cast<int>(sizeof level)) return 0;
    memcpy(level, ids, sizeof ids);
    memcpy(level + sizeof ids, work, static_cast<size_t>(total));
    return wrap(out, capacity, epson_mib_tag(kind, oid), level,
                total + static_cast<int>(sizeof ids));
}

int epson_value_decode(const uint8_t* p, int n, SnmpValue* value) {
    uint32_t length = 0;
    uint8_t tag = 0;
    int h = header(p, n, 0, &length, &tag);
    if (!h) return -1;
    const uint8_t* c = p + h;
    switch (tag) {
        case SNMP_INTEGER: {
            if (length < 1 || length > 4) return -1;
            // Sign-extends from the first content byte; for example content FF 38 gives
            // 0xFFFFFF38, which is -200.
            uint32_t v = (c[0] & 0x80) ? 0xFFFFFFFFu : 0;
            for (uint32_t i = 0; i < length; ++i) v = v << 8 | c[i];
            value->type = SNMP_INTEGER;
            value->integer = to_int32(v);
            // length is the stored width of a number, not the width it had on the wire.
            value->length = 4;
            break;
        }
        case SNMP_COUNTER:
        case SNMP_GAUGE:
        case SNMP_TIMETICKS:
        case SNMP_UNSIGNED: {
            // Unsigned 32-bit: a value of 2^31 or more comes with a zero
            // byte in front of its four (as epson_value_encode writes it).
            uint32_t skip = length == 5 && c[0] == 0 ? 1 : 0;
            if (length - skip > 4) return -1;
            uint32_t v = 0;
            for (uint32_t i = skip; i < length; ++i) v = v << 8 | c[i];
            value->type = tag;
            value->integer = to_int32(v);
            value->length = 4;
            break;
        }
        // A BIT STRING (tag 0x03) is kept like an OCTET STRING, with its raw content bytes and its
        // tag.
        case 0x03:
        case SNMP_OCTETS:
        case SNMP_IPADDRESS:
            // An OCTET STRING keeps one byte for the NUL behind its content.
            if (length > static_cast<uint32_t>(SNMP_VALUE_MAX - 1)) return -1;
            value->type = tag;
            memcpy(value->octets, c, length);
            value->octets[length] = 0;
            value->length = static_cast<int16_t>(length);
            break;
        case SNMP_NULL:
            if (length != 0) return -1;
            value->type = SNMP_NULL;
            value->length = 0;
            break;
        case SNMP_OID:
            // The content only, as every other value of this type holds it:
            // the agent writes the tag and length again when it answers.
            if (length < 1 || length > SNMP_OID_MAX) return -1;
            value->type = SNMP_OID;
            memcpy(value->octets, c, length);
            value->length = static_cast<int16_t>(length);
            break;
        default:
            return -1;
    }
    // The bytes used, header plus content, let callers step to the next TLV.
    return h + static_cast<int>(length);
}

int epson_reply_check(const uint8_t* p, int n, int kind, SnmpOid* oid, SnmpValue* value) {
    constexpr int GEN_ERR = 5, NO_SUCH_NAME = 2;
    uint32_t length = 0;
    // The outer tag is not checked, so a response PDU of any tag is accepted.
    int h = header(p, n, 0, &length);
    if (!h) return GEN_ERR;
    const uint8_t* q = p + h;
    int left = static_cast<int>(length);
    int id = 0, status = 0, index = 0;
    int a = small_integer(q, left, &id);
    int b = a ? small_integer(q + a, left - a, &status) : 0;
    int c = b ? small_integer(q + a + b, left - a - b, &index) : 0;
    if (!c) return GEN_ERR;
    // A nonzero error status ends the check here. noSuchName (2) is passed on, and every other
    // status becomes genErr (5), so callers see only 0, 2 or 5.
    if (status != 0) return status == NO_SUCH_NAME ? NO_SUCH_NAME : GEN_ERR;
    q += a + b + c;
    left -= a + b + c;
    // Steps into the varbind list and then the first varbind. left is narrowed to each content, so
    // anything after the first varbind is ignored.
    for (int seq = 0; seq < 2; ++seq) {
        h = header(q, left, SNMP_SEQUENCE, &length);
        if (!h) return GEN_ERR;
        q += h;
        left = static_cast<int>(length);
    }
    h = header(q, left, SNMP_OID, &length);
    if (!h || length < 1 || length > SNMP_OID_MAX) return GEN_ERR;
    SnmpValue decoded;
    // The value is decoded from the bytes that follow the OID's content in the varbind.
    int v = epson_value_decode(q + h + length, left - h - static_cast<int>(length), &decoded);
    if (v < 0) return GEN_ERR;
    // Only GetNext writes the returned OID back to the caller, so a walk continues from the name
    // the printer answered with.
    if (kind == EPSON_MIB_GET_NEXT) {
        memcpy(oid->content, q + h, length);
        oid->length = static_cast<uint8_t>(length);
    }
    *value = decoded;
    return 0;
}

// Reads an SNMPv1 Trap-PDU: the enterprise OID, the agent address, the generic and specific trap
// numbers, the time stamp, then the varbind list. It returns 1 when the fixed part decodes and 0
// otherwise.
int epson_trap_decode(const uint8_t* p, int n, EpsonTrap* trap) {
    uint32_t length = 0;
    int h = header(p, n, 0, &length);
    if (!h) return 0;
    const uint8_t* q = p + h;
    int left = static_cast<int>(length);
    // Enterprise.
    h = header(q, left, SNMP_OID, &length);
    if (!h || length < 1 || length > SNMP_OID_MAX) return 0;
    memcpy(trap->enterprise.content, q + h, length);
    trap->enterprise.length = static_cast<uint8_t>(length);
    q += h + static_cast<int>(length);
    left -= h + static_cast<int>(length);
    // Agent address, generic and specific trap, time stamp.
    SnmpValue v;
    for (int k = 0; k < 4; ++k) {
        int used = epson_value_decode(q, left, &v);
        if (used < 0) return 0;
        // Of the four values, only the generic and specific trap numbers are kept, and they must
        // be INTEGERs. The agent address and the time stamp are only stepped over.
        if (k == 1 || k == 2) {
            if (v.type != SNMP_INTEGER) return 0;
            (k == 1 ? trap->generic : trap->specific) = v.integer;
        }
        q += used;
        left -= used;
    }
    trap->count = 0;
    trap->rest = false;
    h = header(q, left, SNMP_SEQUENCE, &length);
    // A trap with no varbind list still counts as decoded, and rest marks any bytes left that are
    // not a list.
    if (!h) {
        trap->rest = left > 0;
        return 1;
    }
    q += h;
    left = static_cast<int>(length);
    // At most EPSON_TRAP_VARBINDS varbinds are kept. Any after that are left unread and do not set
    // rest.
    while (left > 0 && trap->count < EPSON_TRAP_VARBINDS) {
        h = header(q, left, SNMP_SEQUENCE, &length);
        if (!h) {
            trap->rest = true;
            break;
        }
        const uint8_t* b = q + h;
        int blen = static_cast<int>(length);
        // The position moves past this varbind before its parts are checked. A varbind that does
        // not decode stops the loop with rest set, and the varbinds decoded before it are kept.
        q += h + blen;
        left -= h + blen;
        uint32_t olen = 0;
        int oh = header(b, blen, SNMP_OID, &olen);
        EpsonTrapVarbind& vb = trap->varbinds[trap->count];
        if (!oh || olen < 1 || olen > SNMP_OID_MAX ||
            epson_value_decode(b + oh + olen, blen - oh - static_cast<int>(olen), &vb.value) < 0) {
            trap->rest = true;
            break;
        }
        memcpy(vb.name.content, b + oh, olen);
        vb.name.length = static_cast<uint8_t>(olen);
        ++trap->count;
    }
    return 1;
}

int epson_trap_code(const SnmpOid* oid) {
    struct Row {
        uint8_t length;
        uint8_t content[16];
        int code;
    };
#define EPSON_13 0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 3
    static const Row rows[] = {
        {8, {0x2B, 6, 1, 2, 1, 43, 18, 2}, EPSON_TRAP_ALERT},
        {12, {EPSON_13, 2, 1, 5}, EPSON_TRAP_STATUS_PAGE},
        {15, {EPSON_13, 2, 1, 5, 1, 3, 0}, EPSON_TRAP_ADDRESS},
        {15, {EPSON_13, 2, 1, 5, 1, 2, 0}, EPSON_TRAP_METHOD},
        {15, {EPSON_13, 2, 1, 5, 1, 4, 0}, EPSON_TRAP_MASK},
        {15, {EPSON_13, 2, 1, 5, 1, 5, 0}, EPSON_TRAP_GATEWAY},
        {15, {EPSON_13, 2, 1, 5, 2, 2, 0}, 7},
        {13, {EPSON_13, 2, 1, 2, 2}, EPSON_TRAP_PRINT_OPEN},
        {15, {EPSON_13, 2, 1, 5, 3, 2, 0}, 8},
    };
#undef EPSON_13
    // Compares all but the last content byte, so the final sub-identifier is not checked. For
    // example, a 15-byte name ending in 1, 3, 7 still matches the row ending in 1, 3, 0. The first
    // row that fits wins, and -1 means no row fits.
    for (const Row& r : rows)
        if (oid->length == r.length && memcmp(oid->content, r.content, r.length - 1u) == 0)
            return r.code;
    return -1;
}

// --- Exchanges over the port ---------------------------------------------------

namespace {

int epson_exchange(PeripheralIO* port, int kind, SnmpOid* oid, SnmpValue* value) {
    // 5 (genErr, as epson_reply_check returns it) when the port is not in the mode EPSB_MODE_DOT4,
    // when no request could be built, or when the exchange gets no reply bytes.
    if (epsb_mode(port) != EPSB_MODE_DOT4) return 5;
    uint8_t request[SNMP_OID_MAX + SNMP_VALUE_MAX + 64];
    int n = epson_mib_request(request, sizeof request, kind, oid, value);
    if (n <= 0) return 5;
    uint8_t reply[EPSON_MIB_REPLY_SIZE];
    int got = epsb_mib_exchange(port, request, n, reply, sizeof reply);
    if (got <= 0) return 5;
    return epson_reply_check(reply, got, kind, oid, value);
}

SnmpOid object(std::initializer_list<uint32_t> after_1_3) {
    SnmpOid o;
    // 0x2B is the first content byte of any OID under 1.3, so the list given starts after those
    // two arcs.
    o.content[0] = 0x2B;
    o.length = 1;
    for (uint32_t v : after_1_3) {
        // Each sub-identifier is appended as oid_put_subid writes it, with its width added to the
        // length.
        int w = oid_put_subid(v, o.content + o.length, o.content + SNMP_OID_MAX);
        o.length = static_cast<uint8_t>(o.length + w);
    }
    return o;
}

#define EPSON_CARD_OBJECT(...) object({6, 1, 4, 1, 1248, 1, 3, 2, 1, __VA_ARGS__})

SnmpValue integer_value(int32_t n) {
    SnmpValue v;
    v.type = SNMP_INTEGER;
    v.length = 4;
    v.integer = n;
    return v;
}

SnmpValue text_value(const char* text) {
    SnmpValue v;
    // Text longer than SNMP_VALUE_MAX - 1 is cut there, leaving room for the NUL that follows the
    // content.
    size_t n = strnlen(text, SNMP_VALUE_MAX - 1);
    v.type = SNMP_OCTETS;
    memcpy(v.octets, text, n);
    v.octets[n] = 0;
    v.length = static_cast<int16_t>(n);
    return v;
}

SnmpValue address_value(uint32_t network_order) {
    SnmpValue v;
    v.type = SNMP_IPADDRESS;
    // The four bytes are copied in memory order, so an address held in network order reaches the
    // printer in that same order.
    memcpy(v.octets, &network_order, 4);
    v.length = 4;
    return v;
}

int set_value(PeripheralIO* port, SnmpOid o, SnmpValue v) {
    return epson_exchange(port, EPSON_MIB_SET, &o, &v);
}

int get_value(PeripheralIO* port, SnmpOid o, SnmpValue* v) {
    return epson_exchange(port, EPSON_MIB_GET, &o, v);
}

int print_switch(PeripheralIO* port, int32_t value) {
    return set_value(port, EPSON_CARD_OBJECT(2, 1, 0), integer_value(value));
}

int status_text(PeripheralIO* port, char* out, int size) {
    SnmpValue v;
    if (get_value(port, object({6, 1, 4, 1, 1248, 1, 2, 2, 1, 1, 1, 4, 1}), &v) != 0) return -1;
    if (v.type != SNMP_OCTETS || size <= 0) return -1;
    // Copies at most size - 1 bytes and ends the result with a NUL. It returns the count copied,
    // or -1 on an error answer, a value that is not an OCTET STRING, or a size of 0 or less.
    int n = v.length < size - 1 ? v.length : size - 1;
    memcpy(out, v.octets, static_cast<size_t>(n));
    out[n] = 0;
    return n;
}

int error_state(PeripheralIO* port) {
    SnmpValue v;
    if (get_value(port, object({6, 1, 2, 1, 25, 3, 5, 1, 2, 1}), &v) != 0) return -1;
    if (v.type != SNMP_OCTETS || v.length < 1) return -1;
    // The state is the first byte of the answer only; an empty answer gives -1.
    return v.octets[0];
}

void start_traps(PeripheralIO* port) {
    // The port pointer is passed as the task argument, and epson_trap casts it back.
    task_create(epson_trap, 2048, reinterpret_cast<intptr_t>(port), 0, "epson_trap");
}

const char* dotted(const uint8_t* a) {
    // Four static buffers in turn, so up to four results can be used in one printf; a fifth call
    // reuses the first buffer.
    static char text[4][16];
    static int k;
    char* t = text[k++ % 4];
    snprintf(t, 16, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

// An IpAddress of exactly four bytes: 1 with it in network order.
bool epson_address_of(const SnmpValue& v, uint32_t* out) {
    if (v.type != SNMP_IPADDRESS || v.length != 4) return false;
    memcpy(out, v.octets, 4);
    return true;
}

}  // namespace

int epson_mib_getx(PeripheralIO* port, int next, SnmpOid* oid, SnmpValue* value) {
    return epson_exchange(port, next ? EPSON_MIB_GET_NEXT : EPSON_MIB_GET, oid, value);
}

int epson_mib_set(PeripheralIO* port, SnmpOid* oid, SnmpValue* value) {
    return epson_exchange(port, EPSON_MIB_SET, oid, value);
}

int epson_trap_act(PeripheralIO* port, const EpsonTrap* trap) {
    int acted = 0;
    int code = epson_trap_code(&trap->enterprise);
    if (code == EPSON_TRAP_PRINT_OPEN) epsb_print_opened(port);
    // In SNMPv1, generic trap 6 means enterprise-specific, and 5 is the specific trap that asks
    // for a status page. A second request is turned away while a task named SPg3 is still running.
    if (code == EPSON_TRAP_STATUS_PAGE && trap->generic == 6 && trap->specific == 5) {
        if (task_find("SPg3") >= 0) {
            printf("epson_trap: a status page is being printed already\n");
        } else {
            task_create(statuspage_task, 2048, -1, 0, "SPg3");
            printf("epson_trap: status page asked by the printer\n");
            acted = 1;
        }
    }
    if (trap->rest) printf("epson_trap: a varbind that does not decode, nothing changed from it\n");
    for (int i = 0; i < trap->count; ++i) {
        const EpsonTrapVarbind& vb = trap->varbinds[i];
        int k = epson_trap_code(&vb.name);
        uint32_t a = 0;
        // Views the address in a as bytes for dotted. Since a holds network order, the address
        // prints in its usual order.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
        switch (k) {
            case EPSON_TRAP_PRINT_OPEN:
                epsb_print_opened(port);
                break;
            case EPSON_TRAP_ADDRESS:
                // The gateway's own address would take the router's place.
                if (!epson_address_of(vb.value, &a) ||
                    !ip_config_acceptable(a, g_params.ip_mask, 0) ||
                    (a == g_params.ip_gate && a != 0)) {
                    printf("epson_trap: address refused, nothing changed\n");
                    break;
                }
                // An address equal to the current one changes nothing and leaves acted unchanged;
                // the mask and gateway cases below work the same way.
                if (a != g_params.ip_addr) {
                    printf("epson_trap: address %s set by the printer\n", dotted(b));
                    ip_setaddr(a, 1, IP_SET_BY_PANEL);
                    acted = 1;
                }
                break;
            case EPSON_TRAP_MASK:
                if (!epson_address_of(vb.value, &a) ||
                    !ip_config_acceptable(g_params.ip_addr, a, 0)) {
                    printf("epson_trap: mask refused, nothing changed\n");
                    break;
                }
                if (a != g_params.ip_mask) {
                    printf("epson_trap: mask %s set by the printer\n", dotted(b));
                    ip_setmask(a, 1);
                    acted = 1;
                }
                break;
            case EPSON_TRAP_GATEWAY:
                if (!epson_address_of(vb.value, &a) ||
                    !ip_config_acceptable(g_params.ip_addr, g_params.ip_mask, a)) {
                    printf("epson_trap: gateway refused, nothing changed\n");
                    break;
                }
                if (a != g_params.ip_gate) {
                    printf("epson_trap: gateway %s set by the printer\n", dotted(b));
                    ip_setgate(a, 1);
                    acted = 1;
                }
                break;
            case EPSON_TRAP_METHOD: {
                if (vb.value.type != SNMP_INTEGER ||
                    (vb.value.integer != 1 && vb.value.integer != 2)) {
                    printf("epson_trap: address method refused, nothing changed\n");
                    break;
                }
                const char* on = vb.value.integer == 2 ? "on" : "off";
                params_set("ip_bootp", on, 0);
                params_set("ip_dhcp", on, 0);
                params_set("ip_zconf", on, 0);
                printf("epson_trap: BOOTP, DHCP and link-local addressing %s by the printer\n", on);
                acted = 1;
                break;
            }
            case -1:
                printf("epson_trap: varbind of an unknown object, nothing changed\n");
                break;
            default:
                break;
        }
    }
    return acted;
}

void epson_trap(intptr_t arg, intptr_t) {
    auto* port = reinterpret_cast<PeripheralIO*>(arg);
    uint8_t buffer[EPSON_TRAP_SIZE];
    for (;;) {
        // Waits up to 1000 units of the read's timeout. A return of 0 means nothing arrived, so
        // the loop waits again.
        int n = epsb_trap_read(port, buffer, sizeof buffer, 1000);
        if (n == EPSB_TRAP_CLOSED) return;  // the port was stopped
        if (n < 0) {
            // Any other read failure asks for shutdown with code 2 and ends the task.
            request_shutdown(2);
            return;
        }
        if (n == 0) continue;
        EpsonTrap trap;
        if (epson_trap_decode(buffer, n, &trap))
            epson_trap_act(port, &trap);
        else
            printf("epson_trap: a trap that does not decode (%d bytes), nothing changed\n", n);
        // Every trap read is acknowledged, whether or not it decoded or changed anything.
        epsb_trap_ack(port);
    }
}

void epson_announce_interface(PeripheralIO* port) {
    SnmpValue v;
    // The answers to this read and the two reads below are not used. A failed read does not stop
    // the steps that follow.
    get_value(port, EPSON_CARD_OBJECT(3, 1, 0), &v);
    if (get_value(port, object({6, 1, 4, 1, 1248, 1, 2, 2, 1, 1, 1, 1, 1}), &v) == 0 &&
        v.type == SNMP_OCTETS) {
        // The device ID read from the printer replaces the port's own, cut to fit
        // PORT_DEVICE_ID_SIZE with a NUL, and is then scanned again.
        int n = v.length < PORT_DEVICE_ID_SIZE - 1 ? v.length : PORT_DEVICE_ID_SIZE - 1;
        memcpy(port->device_id, v.octets, static_cast<size_t>(n));
        port->device_id[n] = 0;
        scan_device_id(port);
    }
    get_value(port, EPSON_CARD_OBJECT(3, 2, 0), &v);
    get_value(port, EPSON_CARD_OBJECT(3, 3, 0), &v);
    // The network settings are written only when the printer answers this object. The address
    // method object is written twice: first with 2, then with the value from the current
    // addressing flags.
    if (get_value(port, EPSON_CARD_OBJECT(5, 1, 1, 0), &v) == 0) {
        set_value(port, EPSON_CARD_OBJECT(5, 1, 1, 0), integer_value(1));
        set_value(port, EPSON_CARD_OBJECT(5, 1, 2, 0), integer_value(2));
        set_value(port, EPSON_CARD_OBJECT(5, 1, 3, 0), address_value(g_params.ip_addr));
        set_value(port, EPSON_CARD_OBJECT(5, 1, 4, 0), address_value(g_params.ip_mask));
        set_value(port, EPSON_CARD_OBJECT(5, 1, 5, 0), address_value(g_params.ip_gate));
        bool automatic = g_params.ip_dhcp || g_params.ip_zconf || g_params.ip_bootp;
        set_value(port, EPSON_CARD_OBJECT(5, 1, 2, 0), integer_value(automatic ? 2 : 1));
        set_value(port, EPSON_CARD_OBJECT(5, 5, 1, 0), integer_value(1));
    }
    char hw[16];
    // Formats the fixed text HW:02.02, and below it HW:01.01, into the 16-byte buffer.
    snprintf(hw, sizeof hw, "HW:%02d.%02d", 2, 2);
    set_value(port, EPSON_CARD_OBJECT(4, 2, 0), text_value(hw));
    snprintf(hw, sizeof hw, "HW:%02d.%02d", 1, 1);
    set_value(port, EPSON_CARD_OBJECT(4, 3, 0), text_value(hw));
    set_value(port, EPSON_CARD_OBJECT(4, 1, 0), text_value("Vyr-EPSON"));
    set_value(port, EPSON_CARD_OBJECT(5, 6, 1, 0), integer_value(1));
    // Called last, after every read and write above has been tried, whatever their results.
    epsb_announced(port);
}

#undef EPSON_CARD_OBJECT

// Fills one EpsonCardLink with this file's functions and passes it to epson_port_set_link, so the
// Epson port reaches these exchanges through the link.
void epson_mib_link_install() {
    EpsonCardLink link;
    link.getx = epson_mib_getx;
    link.set = epson_mib_set;
    link.print_switch = print_switch;
    link.status_text = status_text;
    link.error_state = error_state;
    link.start_traps = start_traps;
    link.announce = epson_announce_interface;
    epson_port_set_link(link);
}
