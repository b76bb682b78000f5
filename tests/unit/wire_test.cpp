// The wire helpers: each field's bytes in both orders, reads back what was
// written, and the reader's refusal of a read past the end of its span.
#include "board/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Field {
    const char* name;
    int width;
    bool big;
    uint32_t value;
    Bytes bytes;  // as the field lies on the wire
};

const Field FIELDS[] = {
    {"be16", 2, true, 0x1234, {0x12, 0x34}},
    {"be16 high bit", 2, true, 0xfffe, {0xff, 0xfe}},
    {"be32", 4, true, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    {"be32 high bit", 4, true, 0xfedcba98, {0xfe, 0xdc, 0xba, 0x98}},
    {"le16", 2, false, 0x1234, {0x34, 0x12}},
    {"le16 high bit", 2, false, 0x80ff, {0xff, 0x80}},
    {"le32", 4, false, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    {"le32 high bit", 4, false, 0xfedcba98, {0x98, 0xba, 0xdc, 0xfe}},
};

uint32_t get(const Field& f, const uint8_t* p) {
    if (f.width == 2) return f.big ? get_be16(p) : get_le16(p);
    return f.big ? get_be32(p) : get_le32(p);
}

void put(const Field& f, uint8_t* p) {
    if (f.width == 2)
        f.big ? put_be16(p, static_cast<uint16_t>(f.value))
              : put_le16(p, static_cast<uint16_t>(f.value));
    else
        f.big ? put_be32(p, f.value) : put_le32(p, f.value);
}

uint32_t read_field(const Field& f, WireReader* r) {
    if (f.width == 2) return f.big ? r->be16() : r->le16();
    return f.big ? r->be32() : r->le32();
}

TEST(Wire, FieldsLieInTheirOrderAndReadBack) {
    for (const Field& f : FIELDS) {
        SCOPED_TRACE(f.name);
        // Written between guard bytes that must stay as they are.
        Bytes buf(f.width + 2, 0xaa);
        put(f, buf.data() + 1);
        EXPECT_EQ(Bytes(buf.begin() + 1, buf.end() - 1), f.bytes);
        EXPECT_EQ(buf.front(), 0xaa);
        EXPECT_EQ(buf.back(), 0xaa);
        EXPECT_EQ(get(f, f.bytes.data()), f.value);

        WireReader r(f.bytes.data(), f.bytes.size());
        EXPECT_EQ(read_field(f, &r), f.value);
        EXPECT_EQ(r.left(), 0u);
        EXPECT_FALSE(r.overrun());
    }
}

TEST(Wire, AppendedFieldsMatchThePutOnes) {
    std::string s = "x";
    append_be16(s, 0x0102);
    append_be32(s, 0x03040506);
    append_le16(s, 0x0807);
    EXPECT_EQ(s, std::string("x\x01\x02\x03\x04\x05\x06\x07\x08", 9));
    Bytes v;
    append_be16(v, 0xfffe);
    append_le16(v, 0xfffe);
    append_be32(v, 0xdeadbeef);
    EXPECT_EQ(v, (Bytes{0xff, 0xfe, 0xfe, 0xff, 0xde, 0xad, 0xbe, 0xef}));
}

TEST(WireReader, ReadsInOrderToTheLastByte) {
    const Bytes m = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
    WireReader r(m.data(), m.size());
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.be16(), 0x0203);
    EXPECT_EQ(r.le32(), 0x07060504u);
    EXPECT_TRUE(r.skip(1));
    EXPECT_EQ(r.at(), 8u);
    const uint8_t* tail = r.bytes(2);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail, m.data() + 8);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_FALSE(r.overrun());
    EXPECT_NE(r.bytes(0), nullptr);  // nothing more is still within the span
    EXPECT_FALSE(r.overrun());
}

// Each read is one byte too long for what is left: it is refused, returns
// 0, and the reader stays refused for the reads that follow, even those
// that would fit.
TEST(WireReader, AReadPastTheEndIsRefusedAndStaysRefused) {
    const Bytes m = {0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        const char* name;
        size_t start;  // the reader starts here; left = 5 - start
        uint32_t (*read)(WireReader& r);
    };
    const Case cases[] = {
        {"u8 at the end", 5, [](WireReader& r) -> uint32_t { return r.u8(); }},
        {"be16 with one left", 4, [](WireReader& r) -> uint32_t { return r.be16(); }},
        {"le16 with one left", 4, [](WireReader& r) -> uint32_t { return r.le16(); }},
        {"be32 with three left", 2, [](WireReader& r) { return r.be32(); }},
        {"le32 with three left", 2, [](WireReader& r) { return r.le32(); }},
        {"bytes one too many", 0,
         [](WireReader& r) -> uint32_t { return r.bytes(r.left() + 1) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireReader r(m.data(), m.size(), c.start);
        size_t before = r.at();
        uint32_t got = c.read(r);
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(r.overrun());
        EXPECT_EQ(r.at(), before);
        EXPECT_EQ(r.u8(), 0) << "a read after the refused one";
        EXPECT_FALSE(r.skip(0));
        EXPECT_TRUE(r.overrun());
    }
}

TEST(WireReader, ALengthFromThePeerCannotWrapThePosition) {
    const Bytes m = {0x00, 0x01, 0x02, 0x03};
    WireReader r(m.data(), m.size(), 2);
    EXPECT_FALSE(r.skip(SIZE_MAX));
    EXPECT_TRUE(r.overrun());
    EXPECT_EQ(r.at(), 2u);
    // A start beyond the span is refused from the first read.
    WireReader past(m.data(), m.size(), 5);
    EXPECT_TRUE(past.overrun());
    EXPECT_EQ(past.left(), 0u);
    EXPECT_EQ(past.be16(), 0);
}

}  // namespace
