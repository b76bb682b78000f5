// The ThinPrint server's pieces that need no connection: the text
// conversions, the command header, the job-info record, the printer list
// and the block inflation.
#include "services/thinprint.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"

namespace {

using namespace std::string_literals;

// Converts with utf8_to_utf16 and returns the UTF-16 units without the terminator. The buffer
// holds 200 units, room for the default 64 plus the zero unit. n counts bytes, those two
// terminator bytes included.
std::vector<uint16_t> wide(const char* text, int max_chars = 64) {
    uint8_t out[2 * 200];
    int n = utf8_to_utf16(text, out, max_chars);
    EXPECT_EQ(n % 2, 0);
    EXPECT_EQ(out[n - 2] | out[n - 1], 0);  // the terminator
    std::vector<uint16_t> chars;
    // i + 2 < n leaves out the final unit, which is the terminator checked above; "Ab1" gives n =
    // 8 and three units.
    for (int i = 0; i + 2 < n; i += 2) chars.push_back(get_le16(out + i));
    return chars;
}

// Each malformed or cut sequence becomes one '?' and the bytes after it are read afresh. A
// four-byte sequence also gives one '?', so no surrogate pair is written. The maximum counts the
// characters kept before the terminator: 3 keeps "abc".
TEST(ThinPrintText, Utf8ToUtf16) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint16_t> chars;
        int max = 64;
    } cases[] = {
        {"ASCII", "Ab1", {'A', 'b', '1'}},
        {"two-byte sequences", "Dr\xC3\xBC", {'D', 'r', 0xFC}},
        {"three-byte sequence", "\xE2\x82\xAC!", {0x20AC, '!'}},
        {"a cut sequence at the end", "a\xE2\x82", {'a', '?'}},
        {"a cut sequence before ASCII", "\xC3x", {'?', 'x'}},
        {"a stray continuation byte", "\x80z", {'?', 'z'}},
        {"a four-byte sequence", "\xF0\x9F\x98\x80.", {'?', '.'}},
        {"an overlong form", "\xC0\xAF", {'?'}},
        {"a surrogate half", "\xED\xA0\x80", {'?'}},
        {"cut to the maximum", "abcdef", {'a', 'b', 'c'}, 3},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wide(c.text.c_str(), c.max), c.chars);
    }
}

// Adds the zero unit the converter needs and fills the output with 0xAA so that an unwritten byte
// before the NUL would show. The NUL's index n must lie inside the buffer, and the result is what
// precedes it.
std::string narrow(const std::vector<uint16_t>& chars, int size) {
    std::vector<uint16_t> z = chars;
    z.push_back(0);
    std::string out(static_cast<size_t>(size), '\xAA');
    int n = utf16_to_utf8_short(z.data(), out.data(), size);
    EXPECT_LT(n, size);
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

// A text that does not fit keeps its head and tail around "+++" in the size - 1 bytes left for
// text. Size 10 leaves 9, split 3 + 3 + 3 into "abc+++hij", and size 8 leaves 7, giving "ab+++ij".
// Size 4 leaves room for the mark alone and size 3 for nothing.
TEST(ThinPrintText, Utf16ToUtf8KeepsBothEndsOfATextThatDoesNotFit) {
    const std::vector<uint16_t> abc = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    EXPECT_EQ(narrow(abc, 64), "abcdefghij");
    EXPECT_EQ(narrow(abc, 11), "abcdefghij");  // exactly fits with its NUL
    EXPECT_EQ(narrow(abc, 10), "abc+++hij");
    EXPECT_EQ(narrow(abc, 8), "ab+++ij");
    EXPECT_EQ(narrow(abc, 4), "+++");
    EXPECT_EQ(narrow(abc, 3), "");
    // Multi-byte characters are never split.
    const std::vector<uint16_t> euros = {0x20AC, 0x20AC, 0x20AC, 0x20AC};
    // Four three-byte characters need 12 bytes plus the NUL, so 13 holds them all.
    EXPECT_EQ(narrow(euros, 13), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
    // With 11 bytes for text only one whole character fits on each side of the mark (3 + 3 + 3 =
    // 9); any further byte would split a character.
    EXPECT_EQ(narrow(euros, 12), "\xE2\x82\xAC+++\xE2\x82\xAC");
    // The lone surrogate unit becomes '?'.
    EXPECT_EQ(narrow({0xFC, 'x', 0xD800}, 64), "\xC3\xBCx?");
}

// The printer number is the text at the start of the header. "3rd" gives index 2 and "8" gives 7,
// "9" and "09" give -1, and every other case gives 0.
TEST(ThinPrintHeader, PrinterNumberAndCommand) {
    struct Case {
        std::string text;
        int lp;
    } cases[] = {{"1", 0}, {"8", 7},  {"3rd", 2}, {"0", 0},   {"10", 0},
                 {"", 0},  {"x5", 0}, {"9", -1},  {"09", -1}, {"99", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t h[TP_HEADER_SIZE] = {};
        memcpy(h, c.text.data(), c.text.size());
        // The command is read from bytes 24 to 27, low byte first: 13 at 24 and 0x01 at 27 make
        // 0x0100000D.
        h[24] = 13;
        h[27] = 0x01;
        EXPECT_EQ(tp_header_printer(h), c.lp);
        EXPECT_EQ(tp_header_command(h), 0x0100000Du);
    }
    uint8_t digits[TP_HEADER_SIZE];
    memset(digits, '1', sizeof digits);  // no end within the text field
    EXPECT_EQ(tp_header_printer(digits), 0);
}

// Builds a job-info record: a 12-byte head of little-endian 16-bit fields followed by the texts.
// The head holds the total size at 0, the refusal flag at 2 and the offsets of user, document and
// host at 4, 6 and 10; bytes 8 and 9 stay zero.
std::string record(uint16_t size, uint16_t refused, uint16_t user, uint16_t doc, uint16_t host,
                   const std::string& texts) {
    std::string r(12, '\0');
    auto put = [&](int at, uint16_t v) {
        r[at] = static_cast<char>(v & 0xFF);
        r[at + 1] = static_cast<char>(v >> 8);
    };
    put(0, size);
    put(2, refused);
    put(4, user);
    put(6, doc);
    put(10, host);
    return r + texts;
}

// A record is read only if it is at least 12 bytes long, its size field equals its length, every
// offset lies inside it and every text ends with a zero inside it. An offset of 25, the length
// itself, already counts as outside.
TEST(ThinPrintJobInfo, OnlySoundRecordsAreRead) {
    // The 12 head bytes plus these 13 text bytes make the 25 that the sound cases put in the size
    // field.
    const std::string texts = "ann\0doc\0host\0"s;  // offsets 12, 16, 20
    struct Case {
        const char* name;
        std::string bytes;
        int ok;
        int refused;
    } cases[] = {
        {"sound", record(25, 0, 12, 16, 20, texts), 1, 0},
        {"refusal flag", record(25, 1, 12, 16, 20, texts), 1, 1},
        {"shorter than 12 bytes", record(25, 0, 12, 16, 20, texts).substr(0, 11), 0, 0},
        {"size field and length differ", record(30, 0, 12, 16, 20, texts), 0, 0},
        {"an offset past the record", record(25, 0, 12, 16, 25, texts), 0, 0},
        {"a text without its zero", record(25, 0, 12, 16, 20, "ann\0doc\0hostX"s), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TpJobInfo info;
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        ASSERT_EQ(tp_job_info_parse(p, static_cast<int>(c.bytes.size()), &info), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(info.refused, c.refused);
        EXPECT_STREQ(info.user, "ann");
        EXPECT_STREQ(info.document, "doc");
        EXPECT_STREQ(info.host, "host");
    }
}

TEST(ThinPrintBlocks, InflateUpToTheBlockSize) {
    // Uses zlib's compress, so each block carries the zlib header and checksum that tp_inflate has
    // to check.
    auto deflate = [](const std::string& data) {
        std::vector<uint8_t> out(compressBound(data.size()));
        uLongf n = out.size();
        EXPECT_EQ(
            compress(out.data(), &n, reinterpret_cast<const Bytef*>(data.data()), data.size()),
            Z_OK);
        out.resize(n);
        return out;
    };
    std::vector<uint8_t> buf(TP_BLOCK_SIZE);
    // A block that inflates to exactly TP_BLOCK_SIZE is taken whole. One byte more gives -1, as do
    // input that is not zlib and a stream missing its last 3 bytes. An empty stream gives 0.
    auto full = deflate(std::string(TP_BLOCK_SIZE, 'f'));
    EXPECT_EQ(tp_inflate(full.data(), static_cast<int>(full.size()), buf.data(), TP_BLOCK_SIZE),
              TP_BLOCK_SIZE);
    auto over = deflate(std::string(TP_BLOCK_SIZE + 1, 'o'));
    EXPECT_EQ(tp_inflate(over.data(), static_cast<int>(over.size()), buf.data(), TP_BLOCK_SIZE),
              -1);
    auto empty = deflate("");
    EXPECT_EQ(tp_inflate(empty.data(), static_cast<int>(empty.size()), buf.data(), TP_BLOCK_SIZE),
              0);
    const uint8_t junk[] = "no zlib here";
    EXPECT_EQ(tp_inflate(junk, sizeof junk, buf.data(), TP_BLOCK_SIZE), -1);
    EXPECT_EQ(tp_inflate(full.data(), static_cast<int>(full.size()) - 3, buf.data(), TP_BLOCK_SIZE),
              -1);  // cut short
    const uint8_t header[TP_BLOCK_HEADER_SIZE] = {9, 9, 0x79, 0x7F, 0, 0, 9, 9, 9, 9};
    // The length comes from bytes 2 and 3, low byte first: 0x79 + 0x7F * 256 = 32633. The 9s at
    // both ends do not enter it.
    EXPECT_EQ(tp_block_length(header), 32633u);
}

// Only printers with a name are listed: lp[0] and lp[2] give entries "1" and "3", and lp[1] gives
// none.
TEST(ThinPrintList, EntriesOfNamedPrintersInBothForms) {
    params_defaults_load();
    g_params.lp[0].prt_name = "A";
    g_params.lp[2].prt_name = "Dr\xC3\xBC";
    g_params.lp[2].prt_class = "Laser";
    g_params.lp[2].prt_driver = "D";
    uint8_t buf[TP_LIST_SIZE];
    int n = tp_printer_list(buf, sizeof buf, 0);
    std::string narrow_list(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    // A narrow entry is a 12-byte number text and an 8-byte class text, then a 16-bit count of the
    // text bytes that follow, then those texts. The first entry is 20 + 2 + 3 = 25 bytes and the
    // second 20 + 2 + 8 = 30.
    const std::string e1 = "1"s + std::string(19, '\0') + "\x03\0A\0\0"s;
    const std::string e3 =
        "3"s + std::string(11, '\0') + "Laser\0\0\0"s + "\x08\0Dr\xC3\xBC\0D\0\0"s;
    // The 8-byte head carries the list length less 4 in byte 0 and the entry count, 2, in byte 4.
    EXPECT_EQ(narrow_list, std::string("\x00\x00\x00\x00\x02\x00\x00\x00"s)
                                   .replace(0, 1, 1, static_cast<char>(n - 4)) +
                               e1 + e3);

    n = tp_printer_list(buf, sizeof buf, 1);
    std::string wide_list(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    // The wide form: a 16-bit number and a 16-byte class text in UTF-16, then the byte count of
    // the UTF-16 texts after it (6 and 14), then those texts.
    const std::string w1 = "\x01\0"s + std::string(16, '\0') + "\x06\0A\0\0\0\0\0"s;
    const std::string w3 = "\x03\0"s + "L\0a\0s\0e\0r\0"s + std::string(6, '\0') +
                           "\x0e\0D\0r\0\xFC\0\0\0D\0\0\0\0\0"s;
    EXPECT_EQ(wide_list.substr(8), w1 + w3);
    EXPECT_EQ(static_cast<uint8_t>(wide_list[0]), n - 4);

    // A buffer too small for the second entry holds the first only.
    n = tp_printer_list(buf, 8 + 25 + 10, 0);
    EXPECT_EQ(n, 8 + 25);
    EXPECT_EQ(buf[4], 1);
    // The names set above live in the shared g_params, so the defaults are loaded again for the
    // tests that follow.
    params_defaults_load();
}

}  // namespace
