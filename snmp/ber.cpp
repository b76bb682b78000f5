// The BER codec of the SNMP agent.
#include "snmp/ber.h"

#include <cstring>

#include "board/wire.h"

// The records' sizes are part of what the agent, the MIB engine and the
// mails exchange, the same on the 32-bit board and on a 64-bit machine.
// An object identifier's content always takes the one-byte length form and
// fits the record's byte count; an octet value's length fits its 16 bits
// with the NUL behind the content.
static_assert(SNMP_OID_MAX <= 127 && sizeof(SnmpOid) == 2 + SNMP_OID_MAX);
static_assert(SNMP_VALUE_MAX < INT16_MAX && sizeof(SnmpValue::octets) == SNMP_VALUE_MAX);
static_assert(offsetof(SnmpValue, integer) == 4 && sizeof(SnmpValue) == 8 + SNMP_VALUE_MAX);

namespace {

size_t left(const uint8_t* p, const uint8_t* end) {
    return p < end ? static_cast<size_t>(end - p) : 0;
}

}  // namespace

int snmp_is_integer_type(uint8_t type) {
    return type == SNMP_INTEGER || type == SNMP_COUNTER || type == SNMP_GAUGE ||
           type == SNMP_TIMETICKS || type == SNMP_UNSIGNED;
}

// --- Decoders ---------------------------------------------------------------------

int ber_decode_length(const uint8_t* p, const uint8_t* end, uint32_t* length) {
    size_t avail = left(p, end);
    if (avail == 0) return 0;
    uint32_t n = 0;
    int used = 1;
    if (p[0] < 0x80) {
        n = p[0];
    } else {
        int bytes = p[0] & 0x7f;
        if (bytes == 0 || bytes > 4 || avail < static_cast<size_t>(1 + bytes)) return 0;
        for (int i = 1; i <= bytes; ++i) n = (n << 8) | p[i];
        used += bytes;
    }
    if (n > avail - static_cast<size_t>(used)) return 0;  // runs past the buffer
    *length = n;
    return used;
}

int ber_decode_header(const uint8_t* p, const uint8_t* end, uint8_t tag, uint32_t* length) {
    if (left(p, end) < 2 || p[0] != tag) return 0;
    int n = ber_decode_length(p + 1, end, length);
    return n ? 1 + n : 0;
}

int ber_decode_integer(const uint8_t* p, const uint8_t* end, int32_t* value, int* content_length) {
    if (left(p, end) < 2 || !snmp_is_integer_type(p[0])) return 0;
    uint32_t len = 0;
    int h = ber_decode_length(p + 1, end, &len);
    if (!h) return 0;
    const uint8_t* c = p + 1 + h;
    bool is_signed = p[0] == SNMP_INTEGER;
    // Leading bytes may only be padding: 0x00 before a byte whose top bit is
    // clear (signed) or any byte (unsigned), 0xFF before a byte whose top
    // bit is set (signed only).
    uint32_t skip = 0;
    while (len - skip > 4) {
        uint8_t lead = c[skip], next = c[skip + 1];
        bool pad = lead == 0x00 ? (!is_signed || !(next & 0x80))
                                : (is_signed && lead == 0xFF && (next & 0x80));
        if (!pad) return 0;
        ++skip;
    }
    uint32_t v = 0;
    for (uint32_t i = skip; i < len; ++i) v = (v << 8) | c[i];
    if (is_signed && len > skip && len - skip < 4 && (c[skip] & 0x80))
        v |= ~0u << (8 * (len - skip));  // sign-extend
    *value = static_cast<int32_t>(v);
    if (content_length) *content_length = static_cast<int>(len);
    return 1 + h + static_cast<int>(len);
}

int ber_decode_octets(const uint8_t* p, const uint8_t* end, uint8_t* target, int* size) {
    if (left(p, end) < 2) return 0;
    uint8_t tag = p[0];
    if (tag != SNMP_OCTETS && tag != SNMP_RAW && tag != SNMP_IPADDRESS) return 0;
    uint32_t len = 0;
    int h = ber_decode_length(p + 1, end, &len);
    if (!h || *size < 0) return 0;
    uint32_t capacity = static_cast<uint32_t>(*size);
    if (tag == SNMP_OCTETS ? len >= capacity : len > capacity) return 0;
    if (target) {
        memcpy(target, p + 1 + h, len);
        if (tag == SNMP_OCTETS) target[len] = 0;
    }
    *size = static_cast<int>(len);
    return 1 + h + static_cast<int>(len);
}

int ber_decode_oid(const uint8_t* p, const uint8_t* end, SnmpValue* value) {
    uint32_t len = 0;
    int h = ber_decode_header(p, end, SNMP_OID, &len);
    if (!h || len == 0 || len > SNMP_OID_MAX) return 0;
    memcpy(value->octets, p + h, len);
    value->type = SNMP_OID;
    value->length = static_cast<int16_t>(len);
    return h + static_cast<int>(len);
}

int snmp_decode_value(const uint8_t* p, const uint8_t* end, SnmpValue* value) {
    if (left(p, end) < 2) return 0;
    uint8_t tag = p[0];
    if (tag == SNMP_NULL) {
        if (p[1] != 0) return 0;
        value->type = SNMP_NULL;
        value->length = 0;
        return 2;
    }
    if (snmp_is_integer_type(tag)) {
        int32_t v = 0;
        int n = ber_decode_integer(p, end, &v, nullptr);
        if (!n) return 0;
        value->type = tag;
        value->length = 4;
        value->integer = v;
        return n;
    }
    if (tag == SNMP_OCTETS || tag == SNMP_RAW || tag == SNMP_IPADDRESS) {
        int size = SNMP_VALUE_MAX;
        int n = ber_decode_octets(p, end, value->octets, &size);
        if (!n) return 0;
        value->type = tag;
        value->length = static_cast<int16_t>(size);
        return n;
    }
    if (tag == SNMP_OID) return ber_decode_oid(p, end, value);
    return 0;
}

// --- Encoders ------------------------------------------------------------------------

int ber_put_length(uint8_t* p, const uint8_t* end, uint32_t length, const uint8_t* content) {
    int h = length < 0x80 ? 1 : length < 0x100 ? 2 : length <= 0xFFFF ? 3 : 0;
    if (!h || left(p, end) < static_cast<size_t>(h) + (content ? length : 0)) return 0;
    if (content) memmove(p + h, content, length);
    if (h == 1) {
        p[0] = static_cast<uint8_t>(length);
    } else if (h == 2) {
        p[0] = 0x81;
        p[1] = static_cast<uint8_t>(length);
    } else {
        p[0] = 0x82;
        put_be16(p + 1, static_cast<uint16_t>(length));
    }
    return h + static_cast<int>(content ? length : 0);
}

int ber_encode_integer(uint8_t* p, const uint8_t* end, uint8_t tag, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    int bytes = 4;
    // Drop a leading byte while the top nine bits are all zeros, or for the
    // signed INTEGER all ones.  An unsigned kind of 2^31 or more keeps its
    // four bytes, so that 0xFFFFFFFF does not shrink to the byte FF.
    while (bytes > 1) {
        uint32_t top = v >> (8 * bytes - 9) & 0x1FF;
        if (top != 0 && !(top == 0x1FF && tag == SNMP_INTEGER)) break;
        --bytes;
    }
    if (left(p, end) < static_cast<size_t>(2 + bytes)) return 0;
    p[0] = tag;
    p[1] = static_cast<uint8_t>(bytes);
    for (int i = 0; i < bytes; ++i) p[2 + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    return 2 + bytes;
}

int ber_encode_null(uint8_t* p, const uint8_t* end) {
    if (left(p, end) < 2) return 0;
    p[0] = SNMP_NULL;
    p[1] = 0;
    return 2;
}

int ber_encode_oid(uint8_t* p, const uint8_t* end, const SnmpOid* oid) {
    // One byte is a whole identifier of two arcs (1.3 is 0x2B).
    if (oid->length < 1 || oid->length > SNMP_OID_MAX) return 0;
    if (left(p, end) < static_cast<size_t>(2 + oid->length)) return 0;
    p[0] = SNMP_OID;
    p[1] = oid->length;
    memcpy(p + 2, oid->content, oid->length);
    return 2 + oid->length;
}

int snmp_encode_value(uint8_t* p, const uint8_t* end, const SnmpValue* value) {
    uint8_t type = value->type;
    if (snmp_is_integer_type(type)) return ber_encode_integer(p, end, type, value->integer);
    if (type == SNMP_OCTETS || type == SNMP_IPADDRESS || type == SNMP_RAW) {
        if (value->length < 0 || value->length > SNMP_VALUE_MAX || left(p, end) < 1) return 0;
        p[0] = type == SNMP_RAW ? SNMP_OCTETS : type;
        int n = ber_put_length(p + 1, end, static_cast<uint32_t>(value->length), value->octets);
        return n ? 1 + n : 0;
    }
    if (type == SNMP_OID) {
        if (value->length < 1 || value->length > SNMP_OID_MAX) return 0;
        if (left(p, end) < static_cast<size_t>(2 + value->length)) return 0;
        p[0] = SNMP_OID;
        p[1] = static_cast<uint8_t>(value->length);
        memcpy(p + 2, value->octets, static_cast<size_t>(value->length));
        return 2 + value->length;
    }
    return ber_encode_null(p, end);
}

// --- Sub-identifiers -----------------------------------------------------------------

int oid_put_subid(uint32_t n, uint8_t* p, const uint8_t* end) {
    if (n > 0x0FFFFFFF) return 0;
    int bytes = n < (1u << 7) ? 1 : n < (1u << 14) ? 2 : n < (1u << 21) ? 3 : 4;
    if (left(p, end) < static_cast<size_t>(bytes)) return 0;
    for (int i = 0; i < bytes; ++i) {
        uint8_t group = static_cast<uint8_t>(n >> (7 * (bytes - 1 - i)) & 0x7F);
        p[i] = static_cast<uint8_t>(i < bytes - 1 ? group | 0x80 : group);
    }
    return bytes;
}

int64_t oid_get_subid(const uint8_t** cursor, const uint8_t* end) {
    const uint8_t* p = *cursor;
    uint64_t n = 0;
    while (p < end) {
        uint8_t b = *p++;
        n = n << 7 | (b & 0x7F);
        if (n > 0xFFFFFFFFu) return -1;
        if (!(b & 0x80)) {
            *cursor = p;
            return static_cast<int64_t>(n);
        }
    }
    return -1;  // the content ends inside the sub-identifier
}

int oid_compare(const uint8_t a[OID_COMPARE_FIELD], const uint8_t b[OID_COMPARE_FIELD]) {
    const uint8_t *pa = a, *pb = b;
    const uint8_t *ea = a + OID_COMPARE_FIELD, *eb = b + OID_COMPARE_FIELD;
    while (pa < ea && pb < eb) {
        int64_t x = oid_get_subid(&pa, ea);
        int64_t y = oid_get_subid(&pb, eb);
        // A sub-identifier cut by the field's end counts as the largest.
        if (x < 0) x = 0x100000000;
        if (y < 0) y = 0x100000000;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0x100000000) return 0;
    }
    return 0;
}
