// The BER codec: the encodings peers rely on, integers that do not fit 32
// bits, and decoders that never read past the buffer they are given (each
// buffer here is a heap block of exactly its size, so AddressSanitizer sees
// any read beyond it).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "snmp/ber.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the given encoder into a 600-byte stack buffer and keeps only the bytes it reports writing,
// so an encoder that returns 0 yields an empty vector.
Bytes ber_encoded(int (*encode)(uint8_t*, const uint8_t*, const SnmpValue*), const SnmpValue& v) {
    uint8_t buf[600];
    int n = encode(buf, buf + sizeof buf, &v);
    return Bytes(buf, buf + n);
}

// Length 4 is set for every integer type, so each encoding below shows how the encoder trims or
// keeps those four bytes.
SnmpValue typed_integer(uint8_t type, int32_t value) {
    SnmpValue v;
    v.type = type;
    v.length = 4;
    v.integer = value;
    return v;
}

// Each length case lists the exact header bytes, or none where the call is expected to return 0.
TEST(BerCodec, LengthsAndIntegersEncodeAsPeersExpect) {
    // 200 needs the 0x81 form because it is above 127, and 300 is 0x012C after 0x82. 65536 expects
    // nothing, although the four-byte buffer has room for it.
    struct Case {
        uint32_t length;
        Bytes header;
    } lengths[] = {{127, {0x7F}},
                   {200, {0x81, 0xC8}},
                   {300, {0x82, 0x01, 0x2C}},
                   {65535, {0x82, 0xFF, 0xFF}},
                   {65536, {}}};
    // A null last argument means no content sits behind the header to be moved, unlike the
    // in-place test at the end of this file.
    for (const auto& c : lengths) {
        uint8_t buf[4];
        int n = ber_put_length(buf, buf + sizeof buf, c.length, nullptr);
        EXPECT_EQ(Bytes(buf, buf + n), c.header) << c.length;
    }
    // Integer content is minimal two's complement. For example, 128 needs a leading 0x00 so that
    // 0x80 does not read as negative, and -129 is 0xFF7F. The counter case stores -1 in the int32
    // field and expects all four bytes 0xFF with no sign byte.
    struct IntCase {
        uint8_t type;
        int32_t value;
        Bytes bytes;
    } ints[] = {
        {SNMP_INTEGER, 0, {0x02, 0x01, 0x00}},
        {SNMP_INTEGER, -1, {0x02, 0x01, 0xFF}},
        {SNMP_INTEGER, 128, {0x02, 0x02, 0x00, 0x80}},
        {SNMP_INTEGER, -129, {0x02, 0x02, 0xFF, 0x7F}},
        {SNMP_INTEGER, INT_MIN, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
        {SNMP_COUNTER, -1, {0x41, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},  // 4294967295
        {SNMP_TIMETICKS, 0x00800000, {0x43, 0x04, 0x00, 0x80, 0x00, 0x00}},
    };
    // The streamed value names the failing case when an encoding differs.
    for (const auto& c : ints)
        EXPECT_EQ(ber_encoded(snmp_encode_value, typed_integer(c.type, c.value)), c.bytes)
            << c.value;

    // A row-text value is written as an empty NULL (05 00), whatever length it carries.
    SnmpValue own_text;
    own_text.type = SNMP_ROW_TEXT;
    own_text.length = 3;
    EXPECT_EQ(ber_encoded(snmp_encode_value, own_text), (Bytes{0x05, 0x00}));
    // A raw value goes out under the OCTET STRING tag 0x04, with its own octets.
    SnmpValue raw;
    raw.type = SNMP_RAW;
    raw.length = 2;
    raw.octets[0] = 'h', raw.octets[1] = 'i';
    EXPECT_EQ(ber_encoded(snmp_encode_value, raw), (Bytes{0x04, 0x02, 'h', 'i'}));
}

// A decoder returns the whole element's size on success and 0 on failure. Padding bytes are
// accepted only while the value still fits 32 bits.
TEST(BerCodec, ValuesDecodeAndIntegersWiderThan32BitsFail) {
    // value is compared as uint32_t and only for integer types. A short INTEGER sign-extends (0x80
    // gives 0xFFFFFF80), while a short counter does not (0x80 stays 0x80).
    struct Case {
        const char* name;
        Bytes element;
        bool ok;
        uint8_t type;
        uint32_t value;
    } cases[] = {
        {"counter of four bytes", {0x41, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x41, 0xFFFFFFFF},
        {"integer -1 in four bytes", {0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x02, 0xFFFFFFFF},
        {"counter padded to five bytes",
         {0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         true,
         0x41,
         0xFFFFFFFF},
        {"integer -2^31 padded", {0x02, 0x05, 0xFF, 0x80, 0, 0, 0}, true, 0x02, 0x80000000},
        {"integer padded with zeros", {0x02, 0x06, 0, 0, 0x7F, 0, 0, 1}, true, 0x02, 0x7F000001},
        {"integer of no bytes", {0x02, 0x00}, true, 0x02, 0},
        {"short negative integer", {0x02, 0x01, 0x80}, true, 0x02, 0xFFFFFF80},
        {"short counter, top bit set", {0x41, 0x01, 0x80}, true, 0x41, 0x80},
        {"integer 2^32", {0x02, 0x05, 0x01, 0, 0, 0, 0}, false, 0, 0},
        {"integer 2^31", {0x02, 0x05, 0x00, 0x80, 0, 0, 0}, false, 0, 0},
        {"integer below -2^31", {0x02, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, false, 0, 0},
        {"counter 2^32", {0x41, 0x05, 0x01, 0, 0, 0, 0}, false, 0, 0},
        {"counter padded with 0xFF", {0x41, 0x05, 0xFF, 0xFF, 0, 0, 0}, false, 0, 0},
        {"null", {0x05, 0x00}, true, 0x05, 0},
        {"null with content", {0x05, 0x01, 0x00}, false, 0, 0},
        {"unknown tag", {0x44, 0x01, 0x00}, false, 0, 0},
        {"empty object identifier", {0x06, 0x00}, false, 0, 0},
        {"indefinite length", {0x04, 0x80, 0x00, 0x00}, false, 0, 0},
        {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 'x'}, false, 0, 0},
        {"length past the end", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, false, 0, 0},
    };
    // Copying into a vector gives a heap block of exactly the element's size, so any read past the
    // end lands outside the allocation.
    for (const auto& c : cases) {
        Bytes buf = c.element;
        SnmpValue v;
        int n = snmp_decode_value(buf.data(), buf.data() + buf.size(), &v);
        EXPECT_EQ(n, c.ok ? static_cast<int>(buf.size()) : 0) << c.name;
        // Failed or rejected elements have no decoded value to check.
        if (!c.ok || !n) continue;
        EXPECT_EQ(v.type, c.type) << c.name;
        // NULL carries no integer, so only integer tags compare the value.
        if (snmp_is_integer_type(c.type)) {
            EXPECT_EQ(static_cast<uint32_t>(v.integer), c.value);
        }
    }
}

// The length uses the two-byte 0x82 form: 511 is 0x01 0xFF and 512 is 0x02 0x00. Only SNMP_OCTETS
// must stay below SNMP_VALUE_MAX; raw and IP address values are expected to take both sizes.
TEST(BerCodec, OctetCapacityKeepsRoomForTheTextsNul) {
    for (uint8_t tag : {SNMP_OCTETS, SNMP_RAW, SNMP_IPADDRESS}) {
        for (int size : {511, 512}) {
            Bytes buf = {tag, 0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
            buf.resize(buf.size() + static_cast<size_t>(size), 'a');
            SnmpValue v;
            int n = snmp_decode_value(buf.data(), buf.data() + buf.size(), &v);
            bool fits = tag != SNMP_OCTETS || size < SNMP_VALUE_MAX;
            EXPECT_EQ(n != 0, fits) << int(tag) << " " << size;
            if (fits) {
                EXPECT_EQ(v.length, size);
            }
            // A decoded OCTET STRING is terminated by a NUL just after its last byte, which is why
            // its capacity is one byte short.
            if (fits && tag == SNMP_OCTETS) {
                EXPECT_EQ(v.octets[size], 0);
            }
        }
    }
}

// long_text has the length 0x81 0x82 (130 bytes), so it is cut inside its three-byte header as
// well as inside its content. The OID content holds the two-byte sub-identifier 0x82 0x2C.
TEST(BerCodec, EveryDecoderFailsOnAnElementCutAtAnyByte) {
    Bytes oid = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x82, 0x2C, 0x01};
    Bytes long_text = {0x04, 0x81, 0x82};
    long_text.resize(3 + 0x82, 't');
    const Bytes elements[] = {{0x02, 0x04, 0x12, 0x34, 0x56, 0x78},
                              {0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                              {0x43, 0x03, 1, 2, 3},
                              {0x40, 0x04, 198, 51, 100, 2},
                              {0x04, 0x03, 'a', 'b', 'c'},
                              long_text,
                              oid,
                              {0x05, 0x00},
                              {0x30, 0x03, 0x02, 0x01, 0x00}};
    for (const Bytes& e : elements) {
        for (size_t cut = 0; cut < e.size(); ++cut) {
            // Each prefix of cut bytes is its own heap block, so AddressSanitizer reports a
            // decoder that reads even one byte past it.
            std::vector<uint8_t> buf(e.begin(), e.begin() + static_cast<long>(cut));
            const uint8_t* p = buf.data();
            const uint8_t* end = p + buf.size();
            SnmpValue v;
            int32_t i = 0;
            // SNMP_VALUE_MAX is the capacity given to ber_decode_octets for v.octets.
            int size = SNMP_VALUE_MAX;
            uint32_t len = 0;
            EXPECT_EQ(snmp_decode_value(p, end, &v), 0) << cut;
            EXPECT_EQ(ber_decode_integer(p, end, &i, nullptr), 0) << cut;
            EXPECT_EQ(ber_decode_octets(p, end, v.octets, &size), 0) << cut;
            EXPECT_EQ(ber_decode_oid(p, end, &v), 0) << cut;
            // The header decoder is given the element's own tag, so a failure here comes from the
            // cut and not from a tag mismatch.
            EXPECT_EQ(ber_decode_header(p, end, e[0], &len), 0) << cut;
            // With cut 0, p + 1 would already lie past end, so the length decoder is only tried
            // once the tag byte is present.
            if (cut > 0) {
                EXPECT_EQ(ber_decode_length(p + 1, end, &len), 0) << cut;
            }
        }
        // The uncut element has to pass, which shows the failures above come from truncation
        // alone.
        std::vector<uint8_t> whole(e);
        uint32_t len = 0;
        EXPECT_NE(ber_decode_header(whole.data(), whole.data() + whole.size(), e[0], &len), 0);
    }
}

// Sub-identifiers are base 128 with the top bit marking continuation: 300 = 2·128 + 44 gives 0x82
// 0x2C. 0x0FFFFFFF is 28 bits, the most four bytes hold, and 0x10000000 is refused.
TEST(BerCodec, SubIdentifiers) {
    uint8_t buf[8];
    EXPECT_EQ(oid_put_subid(300, buf, buf + 8), 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x82, 0x2C}));
    EXPECT_EQ(oid_put_subid(0, buf, buf + 8), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(oid_put_subid(0x0FFFFFFF, buf, buf + 8), 4);
    EXPECT_EQ(oid_put_subid(0x10000000, buf, buf + 8), 0);

    // The decoder returns the value or -1. On success the cursor moves past the bytes used; on
    // failure it stays put (used 0). 0x8F then FF FF FF 7F carries 4 + 4·7 = 32 bits.
    struct Case {
        Bytes content;
        int64_t value;
        size_t used;
    } cases[] = {
        {{0x82, 0x2C}, 300, 2},
        {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF, 5},
        {{0x90, 0x80, 0x80, 0x80, 0x00}, -1, 0},  // 2^32: beyond 32 bits
        {{0x82, 0x82}, -1, 0},                    // the content ends inside it
        {{}, -1, 0},
    };
    // Each content is copied into its own exact-size vector so that an over-read is visible.
    for (const auto& c : cases) {
        std::vector<uint8_t> b(c.content);
        const uint8_t* cursor = b.data();
        EXPECT_EQ(oid_get_subid(&cursor, b.data() + b.size()), c.value);
        EXPECT_EQ(static_cast<size_t>(cursor - b.data()), c.used);
    }
}

TEST(BerCodec, OidCompareStaysWithinItsFields) {
    // Pads each content with zero bytes to the fixed field width that oid_compare reads.
    auto field = [](Bytes content) {
        content.resize(OID_COMPARE_FIELD, 0);
        return content;
    };
    Bytes a = field({1, 2, 3});
    Bytes a_zeros = field({1, 2, 3, 0, 0});
    Bytes b = field({1, 2, 0x82, 0x2C});
    // Trailing zero bytes make no difference, and b's third sub-identifier, 300, ranks above a's
    // 3.
    EXPECT_EQ(oid_compare(a.data(), a_zeros.data()), 0);
    EXPECT_LT(oid_compare(a.data(), b.data()), 0);
    EXPECT_GT(oid_compare(b.data(), a.data()), 0);
    // Fields full of continuation bytes: nothing beyond the 24 bytes is read.
    std::vector<uint8_t> x(OID_COMPARE_FIELD, 0xFF), y(OID_COMPARE_FIELD, 0xFF);
    EXPECT_EQ(oid_compare(x.data(), y.data()), 0);
    EXPECT_GT(oid_compare(x.data(), a.data()), 0);
}

// The return counts from buf + 1: a two-byte header plus 200 content bytes gives 202.
TEST(BerCodec, ConstructedElementsAreBuiltInPlace) {
    // 200 content bytes written behind a one-byte length: the header grows
    // to two bytes and the content moves one byte on.
    uint8_t buf[256] = {};
    for (int i = 0; i < 200; ++i) buf[2 + i] = static_cast<uint8_t>(i);
    buf[0] = SNMP_SEQUENCE;
    int n = ber_put_length(buf + 1, buf + sizeof buf, 200, buf + 2);
    // A wrong count would make the byte checks below meaningless, so the test stops here.
    ASSERT_EQ(n, 202);
    EXPECT_EQ(buf[1], 0x81);
    EXPECT_EQ(buf[2], 200);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(buf[3 + i], i);
    // No room for the moved content: nothing is written.
    EXPECT_EQ(ber_put_length(buf + 1, buf + 202, 200, buf + 2), 0);

    // With end at buf + 202, the moved content would need to reach buf + 203, so the call writes
    // nothing.
    SnmpOid oid;
    oid.length = 0;
    EXPECT_EQ(ber_encode_oid(buf, buf + sizeof buf, &oid), 0);  // no identifier
    oid.length = 1;
    oid.content[0] = 0x2B;  // 1.3
    // The encoding is the tag 0x06, a one-byte length and the single content byte.
    ASSERT_EQ(ber_encode_oid(buf, buf + sizeof buf, &oid), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x06, 0x01, 0x2B}));
    oid.length = 2;
    // Two content bytes need four bytes in total, so an end at buf + 3 is refused and buf + 4 is
    // exactly enough.
    EXPECT_EQ(ber_encode_oid(buf, buf + 3, &oid), 0);  // no room
    EXPECT_EQ(ber_encode_oid(buf, buf + 4, &oid), 4);
}

}  // namespace
