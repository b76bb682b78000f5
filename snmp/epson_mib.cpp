// The Epson interface card's SNMP dialect: requests, values, replies, traps.
#include "snmp/epson_mib.h"

#include <cstring>

namespace {

constexpr uint8_t EPSON_MIB_PREFIX[] = {0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 3};

// BER length at out: 1 byte below 128, else 0x81..0x84 and its bytes.  The
// bytes written, or 0 when they do not fit.
int put_length(uint8_t* out, int capacity, uint32_t length) {
    int bytes = length < 0x80        ? 0
                : length <= 0xFF     ? 1
                : length <= 0xFFFF   ? 2
                : length <= 0xFFFFFF ? 3
                                     : 4;
    if (capacity < 1 + bytes) return 0;
    if (bytes == 0) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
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
    if (seen) *seen = p[0];
    int h = get_length(p + 1, n - 1, length);
    if (!h || *length > static_cast<uint32_t>(n - 1 - h)) return 0;
    return 1 + h;
}

// Wraps content of length bytes at content (inside out, behind room for the
// header) into tag and BER length at out: the whole size, or 0.
int wrap(uint8_t* out, int capacity, uint8_t tag, const uint8_t* content, int length) {
    uint8_t head[6];
    head[0] = tag;
    int h = put_length(head + 1, sizeof head - 1, static_cast<uint32_t>(length));
    if (!h || capacity < 1 + h + length) return 0;
    memmove(out + 1 + h, content, static_cast<size_t>(length));
    memcpy(out, head, static_cast<size_t>(1 + h));
    return 1 + h + length;
}

// A one-content-byte INTEGER at p: its size (3) with the byte, or 0.
int small_integer(const uint8_t* p, int n, int* value) {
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
        if (value->type == SNMP_INTEGER && value->integer < 0) {
            for (int i = 3; i >= 0; --i) bytes[count++] = static_cast<uint8_t>(v >> (8 * i));
        } else {
            int i = 3;
            while (i > 0 && ((v >> (8 * i)) & 0xFF) == 0) --i;
            if ((v >> (8 * i)) & 0x80) bytes[count++] = 0;
            for (; i >= 0; --i) bytes[count++] = static_cast<uint8_t>(v >> (8 * i));
        }
        if (capacity < 2 + count) return -1;
        out[0] = value->type;
        out[1] = static_cast<uint8_t>(count);
        memcpy(out + 2, bytes, static_cast<size_t>(count));
        return 2 + count;
    }
    int length = value->length;
    if (length < 0 || length > SNMP_VALUE_MAX) return -1;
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
    if (capacity < 16 || oid->length < 1 || oid->length > SNMP_OID_MAX) return 0;
    // Built from the inside out at the buffer's end, then wrapped in place.
    uint8_t work[SNMP_OID_MAX + SNMP_VALUE_MAX + 64];
    int n = 0;
    work[n++] = SNMP_OID;
    n += put_length(work + n, 6, oid->length);
    memcpy(work + n, oid->content, oid->length);
    n += oid->length;
    if (kind == EPSON_MIB_SET) {
        int v = epson_value_encode(value, work + n, static_cast<int>(sizeof work) - n);
        if (v < 0) return 0;
        n += v;
    } else {
        work[n++] = SNMP_NULL;
        work[n++] = 0;
    }
    int total = n;
    uint8_t level[sizeof work];
    // varbind, then the list.
    for (int round = 0; round < 2; ++round) {
        int w = wrap(level, sizeof level, SNMP_SEQUENCE, work, total);
        if (!w) return 0;
        memcpy(work, level, static_cast<size_t>(w));
        total = w;
    }
    static const uint8_t ids[] = {2, 1, 1, 2, 1, 0, 2, 1, 0};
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
            uint32_t v = (c[0] & 0x80) ? 0xFFFFFFFFu : 0;
            for (uint32_t i = 0; i < length; ++i) v = v << 8 | c[i];
            value->type = SNMP_INTEGER;
            value->integer = to_int32(v);
            value->length = 4;
            break;
        }
        case SNMP_COUNTER:
        case SNMP_TIMETICKS: {
            if (length > 4) return -1;
            uint32_t v = 0;
            for (uint32_t i = 0; i < length; ++i) v = v << 8 | c[i];
            value->type = tag;
            value->integer = to_int32(v);
            value->length = 4;
            break;
        }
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
            if (length < 1 || length > SNMP_OID_MAX) return -1;
            value->type = SNMP_OID;
            memcpy(value->octets, p, static_cast<size_t>(h) + length);
            value->length = static_cast<int16_t>(static_cast<uint32_t>(h) + length);
            break;
        default:
            return -1;
    }
    return h + static_cast<int>(length);
}

int epson_reply_check(const uint8_t* p, int n, int kind, SnmpOid* oid, SnmpValue* value) {
    constexpr int GEN_ERR = 5, NO_SUCH_NAME = 2;
    uint32_t length = 0;
    int h = header(p, n, 0, &length);
    if (!h) return GEN_ERR;
    const uint8_t* q = p + h;
    int left = static_cast<int>(length);
    int id = 0, status = 0, index = 0;
    int a = small_integer(q, left, &id);
    int b = a ? small_integer(q + a, left - a, &status) : 0;
    int c = b ? small_integer(q + a + b, left - a - b, &index) : 0;
    if (!c) return GEN_ERR;
    if (status != 0) return status == NO_SUCH_NAME ? NO_SUCH_NAME : GEN_ERR;
    q += a + b + c;
    left -= a + b + c;
    for (int seq = 0; seq < 2; ++seq) {
        h = header(q, left, SNMP_SEQUENCE, &length);
        if (!h) return GEN_ERR;
        q += h;
        left = static_cast<int>(length);
    }
    h = header(q, left, SNMP_OID, &length);
    if (!h || length < 1 || length > SNMP_OID_MAX) return GEN_ERR;
    SnmpValue decoded;
    int v = epson_value_decode(q + h + length, left - h - static_cast<int>(length), &decoded);
    if (v < 0) return GEN_ERR;
    if (kind == EPSON_MIB_GET_NEXT) {
        memcpy(oid->content, q + h, length);
        oid->length = static_cast<uint8_t>(length);
    }
    *value = decoded;
    return 0;
}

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
        if (k == 1 || k == 2) {
            if (v.type != SNMP_INTEGER) return 0;
            (k == 1 ? trap->generic : trap->specific) = v.integer;
        }
        q += used;
        left -= used;
    }
    trap->count = 0;
    h = header(q, left, SNMP_SEQUENCE, &length);
    if (!h) return 1;
    q += h;
    left = static_cast<int>(length);
    while (left > 0 && trap->count < EPSON_TRAP_VARBINDS) {
        h = header(q, left, SNMP_SEQUENCE, &length);
        if (!h) break;
        const uint8_t* b = q + h;
        int blen = static_cast<int>(length);
        q += h + blen;
        left -= h + blen;
        uint32_t olen = 0;
        int oh = header(b, blen, SNMP_OID, &olen);
        if (!oh || olen < 1 || olen > SNMP_OID_MAX) break;
        EpsonTrapVarbind& vb = trap->varbinds[trap->count];
        if (epson_value_decode(b + oh + olen, blen - oh - static_cast<int>(olen), &vb.value) < 0)
            break;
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
    for (const Row& r : rows)
        if (oid->length == r.length && memcmp(oid->content, r.content, r.length - 1u) == 0)
            return r.code;
    return -1;
}
