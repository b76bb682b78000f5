// The BER codec of the SNMP agent and the two records that carry objects and
// values between the agent, the MIB engine, the printer-side SNMP exchanges
// and the alert mails: `SnmpOid` (an object identifier in its BER form) and
// `SnmpValue` (one decoded varbind value).
//
// Every function works on one element of a flat byte buffer and returns the
// bytes it read or wrote, 0 meaning failure.  Each takes the end of its
// buffer: a decoder fails before it would read past it (a declared length is
// compared, as an unsigned count, with the bytes left), an encoder fails
// before it would write past it.  Constructed elements are built in place:
// the content is written behind its tag first and ber_put_length then puts
// the header in front of it, moving the content when the header needs more
// than one byte.  Nothing here allocates or waits; callable from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SNMP_OID_MAX = 126;      // content bytes of an object identifier
constexpr int SNMP_VALUE_MAX = 512;    // content bytes of an octet value
constexpr int OID_COMPARE_FIELD = 24;  // oid_compare's fixed, zero-padded fields

// Value types: ASN.1 tags, and two kinds of the system's own.
constexpr uint8_t SNMP_INTEGER = 0x02;
constexpr uint8_t SNMP_OCTETS = 0x04;  // text: a NUL follows the content
constexpr uint8_t SNMP_NULL = 0x05;
constexpr uint8_t SNMP_OID = 0x06;
constexpr uint8_t SNMP_SEQUENCE = 0x30;
constexpr uint8_t SNMP_ROW_TEXT = 0x18;  // a MIB row's text; goes out as NULL
constexpr uint8_t SNMP_RAW = 0x19;       // raw octets, no NUL; goes out as OCTET STRING
constexpr uint8_t SNMP_IPADDRESS = 0x40;
constexpr uint8_t SNMP_COUNTER = 0x41;
constexpr uint8_t SNMP_GAUGE = 0x42;
constexpr uint8_t SNMP_TIMETICKS = 0x43;
constexpr uint8_t SNMP_UNSIGNED = 0x47;

// The object of every MIB operation: BER sub-identifiers, the first byte
// 0x2B for the leading 1.3.
struct SnmpOid {
    uint8_t tag = SNMP_OID;  // nothing relies on it: the encoder writes 6 itself
    uint8_t length = 0;      // content bytes
    uint8_t content[SNMP_OID_MAX] = {};
};

// A varbind value as the MIB engine and its callers see it.
struct SnmpValue {
    uint8_t type = SNMP_NULL;
    uint8_t spare = 0;
    int16_t length = 0;   // content bytes; 4 for every integer kind
    int32_t integer = 0;  // the integer kinds
    // octet kinds and OBJECT IDENTIFIER values (BER content without tag and
    // length); an OCTET STRING has a NUL behind its content
    uint8_t octets[SNMP_VALUE_MAX] = {};
};

// 1 for the tags and types that carry a 32-bit integer.
int snmp_is_integer_type(uint8_t type);

// --- Decoders: p is the element's first byte (for ber_decode_length the byte
// after the tag), end the end of the buffer -----------------------------------
// The length field: 1 for the short form, 1 + n for 0x81..0x84 and n bytes.
// The indefinite form, more than 4 length bytes, and a length that runs
// past end fail.
int ber_decode_length(const uint8_t* p, const uint8_t* end, uint32_t* length);
// The header of an element with the given tag: its size, and the content
// length in *length (the content lies within end).
int ber_decode_header(const uint8_t* p, const uint8_t* end, uint8_t tag, uint32_t* length);
// Tags 0x02, 0x41, 0x42, 0x43 and 0x47.  Leading bytes are dropped only
// while they are sign padding (signed for 0x02, zero bytes for the others)
// and the value fits in 32 bits; any other content fails.
int ber_decode_integer(const uint8_t* p, const uint8_t* end, int32_t* value, int* content_length);
// Tags 0x04, 0x19 and 0x40 into target (none: only measured).  *size is the
// capacity on entry and the content length on return; for 0x04 one byte of
// the capacity stays for the NUL put behind the content.
int ber_decode_octets(const uint8_t* p, const uint8_t* end, uint8_t* target, int* size);
// An OBJECT IDENTIFIER value of 1 to 126 content bytes into value (type 6).
int ber_decode_oid(const uint8_t* p, const uint8_t* end, SnmpValue* value);
// Any value by its tag: NULL, the integer kinds, the octet kinds, OBJECT
// IDENTIFIER; another tag fails.
int snmp_decode_value(const uint8_t* p, const uint8_t* end, SnmpValue* value);

// --- Encoders: p is where the element goes, end the end of the buffer -------
// Writes the length header at p: 1 byte below 128, 0x81 and one byte below
// 256, 0x82 and two bytes up to 65535 (larger fails).  With content, the
// length bytes of content (which may overlap p) are first moved to just
// behind the header.  Returns the size of header and content.
int ber_put_length(uint8_t* p, const uint8_t* end, uint32_t length, const uint8_t* content);
// Tag, one length byte, two's complement in the fewest bytes (4 down to 1);
// the unsigned kinds of 2^31 and more go out as four bytes, top bit set.
int ber_encode_integer(uint8_t* p, const uint8_t* end, uint8_t tag, int32_t value);
int ber_encode_null(uint8_t* p, const uint8_t* end);
// An object: tag 6, one length byte, the content; an empty one fails.
int ber_encode_oid(uint8_t* p, const uint8_t* end, const SnmpOid* oid);
// Any value by its type; the own text kind and unknown types go out as NULL.
int snmp_encode_value(uint8_t* p, const uint8_t* end, const SnmpValue* value);

// --- Sub-identifiers -----------------------------------------------------------
// Writes n (at most 0x0FFFFFFF) in base 128, 1 to 4 bytes; larger fails.
int oid_put_subid(uint32_t n, uint8_t* p, const uint8_t* end);
// Reads the sub-identifier at *cursor and advances the cursor past it.  -1
// (cursor unchanged) when the content ends inside it or it needs more than
// 32 bits.
int64_t oid_get_subid(const uint8_t** cursor, const uint8_t* end);
// Compares two contents held in fixed 24-byte zero-padded fields, one
// sub-identifier pair at a time; the difference of the first pair that
// differs, 0 when equal (trailing zero sub-identifiers do not count).
int oid_compare(const uint8_t a[OID_COMPARE_FIELD], const uint8_t b[OID_COMPARE_FIELD]);
