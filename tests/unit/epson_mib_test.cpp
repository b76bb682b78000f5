// The Epson interface card's SNMP dialect: request tags and BER lengths,
// the values' encoding, the reply check against the simulated printer's own
// encoder, and the decoding of traps with their table of objects.
#include "snmp/epson_mib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/sim/sim_mib_agent.h"
#include "board/wire.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "tests/unit/snmp_test_values.h"

namespace {

using snmp_values::integer;
using snmp_values::octets;
using snmp_values::oid;

// Writes each byte as two upper-case hex digits with one space between bytes; n of 0 gives an
// empty string.
std::string hex(const uint8_t* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s;
}

// Spaces are skipped and each pair of digits becomes one byte. A last single digit is dropped,
// because the loop needs two characters left.
std::string from_hex(const std::string& hex_text) {
    std::string s;
    for (size_t i = 0; i + 1 < hex_text.size();) {
        if (hex_text[i] == ' ') {
            ++i;
            continue;
        }
        s += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return s;
}

// The number goes through integer(), so 0xFFFFFFFF is held as -1; only the new type tells the
// encoder to write it as unsigned.
SnmpValue unsigned_value(uint8_t type, uint32_t n) {
    SnmpValue v = integer(static_cast<int32_t>(n));
    v.type = type;
    return v;
}

// Each case is encoded, compared with its wire bytes, decoded back to the same length and type,
// and then refused in a buffer one byte short.
TEST(EpsonMibCodec, IntegersAndTexts) {
    struct Case {
        SnmpValue value;
        std::string wire;
    } cases[] = {
        {integer(0), "02 01 00"},
        {integer(0x7F), "02 01 7F"},
        {integer(0x80), "02 02 00 80"},
        {integer(0x100), "02 02 01 00"},
        {integer(-1), "02 04 FF FF FF FF"},
        {integer(0x12345678), "02 04 12 34 56 78"},
        // The unsigned kinds: 2^31 and more take a zero byte in front.
        {unsigned_value(SNMP_GAUGE, 5), "42 01 05"},
        {unsigned_value(SNMP_GAUGE, 0xFFFFFFFF), "42 05 00 FF FF FF FF"},
        {unsigned_value(SNMP_UNSIGNED, 0x80000000), "47 05 00 80 00 00 00"},
        {unsigned_value(SNMP_COUNTER, 0x12345678), "41 04 12 34 56 78"},
        {unsigned_value(SNMP_TIMETICKS, 0xC0000000), "43 05 00 C0 00 00 00"},
        {octets("HW:02.02"), "04 08 48 57 3A 30 32 2E 30 32"},
        {octets(std::string("\xC0\xA8\x01\x02", 4), SNMP_IPADDRESS), "40 04 C0 A8 01 02"},
    };
    // Worked cases: 0x80 takes a zero byte in front, because 80 alone has its top bit set. -1 is
    // written as four FF bytes. An unsigned 0xFFFFFFFF takes 00 and five bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        uint8_t out[64];
        int n = epson_value_encode(&c.value, out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(hex(out, n), c.wire);
        SnmpValue back;
        ASSERT_EQ(epson_value_decode(out, n, &back), n);
        EXPECT_EQ(back.type, c.value.type);
        // Integer kinds are compared by value, the others byte by byte over their length.
        if (snmp_is_integer_type(c.value.type)) {
            EXPECT_EQ(back.integer, c.value.integer);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(back.octets), back.length),
                      std::string(reinterpret_cast<const char*>(c.value.octets), c.value.length));
        }
        // Encoding returns -1 when the whole value does not fit, rather than writing part of it.
        EXPECT_EQ(epson_value_encode(&c.value, out, n - 1), -1);  // one byte short
    }
    // Past 32 bits an unsigned value is refused.
    for (const char* wire : {"42 05 01 00 00 00 00", "47 06 00 00 FF FF FF FF"}) {
        // The first wire holds 2^32. The second has two leading zero bytes, six in all, and is
        // refused even though its number would fit 32 bits.
        std::string w = from_hex(wire);
        SnmpValue v;
        EXPECT_EQ(epson_value_decode(reinterpret_cast<const uint8_t*>(w.data()),
                                     static_cast<int>(w.size()), &v),
                  -1)
            << wire;
    }
    // A 300-byte text takes a two-byte length.
    SnmpValue big = octets(std::string(300, 'x'));
    uint8_t out[400];
    // 300 is 0x012C, written after 82 as two bytes, so the tag, 82, two length bytes and 300 bytes
    // make 304.
    ASSERT_EQ(epson_value_encode(&big, out, sizeof out), 304);
    EXPECT_EQ(hex(out, 4), "04 82 01 2C");
}

// Objects under the Epson tree take E0 to E3 as their request tags, and other objects the standard
// A0 to A3 tags.
TEST(EpsonMibCodec, RequestTagsAndLengths) {
    SnmpOid epson = oid("6.1.4.1.1248.1.3.2.1");
    SnmpOid printer = oid("6.1.2.1.43");
    EXPECT_TRUE(oid_is_epson_mib(&epson));
    EXPECT_FALSE(oid_is_epson_mib(&printer));
    uint8_t out[1024];
    SnmpValue none;
    ASSERT_GT(epson_mib_request(out, sizeof out, EPSON_MIB_GET_NEXT, &epson, &none), 0);
    EXPECT_EQ(out[0], 0xE1);
    ASSERT_GT(epson_mib_request(out, sizeof out, EPSON_MIB_GET_NEXT, &printer, &none), 0);
    EXPECT_EQ(out[0], 0xA1);
    int n = epson_mib_request(out, sizeof out, EPSON_MIB_GET, &printer, &none);
    // Twenty-three bytes after A0 17: request id 1, error 0, index 0, then the varbind list and
    // one varbind holding the object and a NULL, 05 00.
    EXPECT_EQ(hex(out, n),
              "A0 17 02 01 01 02 01 00 02 01 00 30 0C 30 0A 06 06 2B 06 01 02 01 2B 05 00");
    SnmpValue one = integer(1);
    SnmpOid o = oid("6.1.4.1.1248.1.3.2.1.2.1.0");
    n = epson_mib_request(out, sizeof out, EPSON_MIB_SET, &o, &one);
    EXPECT_EQ(out[0], 0xE3);
    // The SET ends with its value, the integer 1.
    EXPECT_EQ(hex(out + n - 3, 3), "02 01 01");

    // A 126-byte object and a 300-byte value: every length takes the BER
    // form, and the simulated printer reads the request back.
    SnmpOid longest = oid("6.1.4.1.1248.1.3.9");
    while (longest.length < SNMP_OID_MAX) longest.content[longest.length++] = 0x7F;
    n = epson_mib_request(out, sizeof out, EPSON_MIB_GET, &longest, &none);
    ASSERT_GT(n, 0);
    // The body is 0x91, 145 bytes; past 127, it takes the 81 form with one length byte.
    EXPECT_EQ(hex(out, 3), "E0 81 91");
    SnmpValue text = octets(std::string(300, 't'));
    SnmpOid firm = oid("6.1.4.1.1248.1.3.2.1.4.1.0");
    n = epson_mib_request(out, sizeof out, EPSON_MIB_SET, &firm, &text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex(out, 2), "E3 82");
    // Two length bytes follow 82, so the body is the whole request less the tag, the 82 and those
    // two bytes.
    EXPECT_EQ(get_be16(out + 2), n - 4);
    SimMibAgent agent;
    std::string log;
    // Every line the simulated printer logs is kept, so a failed expectation can show it.
    agent.log = [&](const std::string& l) { log += l + "\n"; };
    agent.epson_objects("MFG:EPSON;MDL:Sim;");
    // The request goes in as raw bytes; an empty reply means the simulated printer did not answer
    // it.
    std::string reply = agent.snmp_answer(std::string(reinterpret_cast<char*>(out), n));
    ASSERT_FALSE(reply.empty()) << log;
    SnmpValue got;
    SnmpOid asked = firm;
    // 0 means the reply was taken; got then holds the value the printer sent back for the set, the
    // same 300 bytes.
    EXPECT_EQ(epson_reply_check(reinterpret_cast<const uint8_t*>(reply.data()),
                                static_cast<int>(reply.size()), EPSON_MIB_SET, &asked, &got),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.octets), got.length), std::string(300, 't'));
    // The simulated printer answers the text set, and a GetNext from the
    // card's own object moves on to the next one.
    n = epson_mib_request(out, sizeof out, EPSON_MIB_GET_NEXT, &firm, &none);
    reply = agent.snmp_answer(std::string(reinterpret_cast<char*>(out), n));
    SnmpOid next = firm;
    // For a GetNext the check writes the reply's object into next, which must differ from firm.
    ASSERT_EQ(epson_reply_check(reinterpret_cast<const uint8_t*>(reply.data()),
                                static_cast<int>(reply.size()), EPSON_MIB_GET_NEXT, &next, &got),
              0);
    EXPECT_FALSE(next.length == firm.length &&
                 memcmp(next.content, firm.content, firm.length) == 0);
    // The simulated printer logs the set with the object in dotted form and the start of the
    // quoted text.
    EXPECT_NE(log.find("snmp e3 set 1.3.6.1.4.1.1248.1.3.2.1.4.1.0 = \"ttt"), std::string::npos)
        << log;
    // A request that does not fit gives 0 here, where epson_value_encode gives -1.
    EXPECT_EQ(epson_mib_request(out, 40, EPSON_MIB_SET, &firm, &text), 0);  // does not fit
}

// An OBJECT IDENTIFIER from the printer is answered to an SNMP client as
// the same TLV: the value holds the content, which the agent wraps again.
TEST(EpsonMibCodec, ObjectIdentifierValuesPassThroughTheAgentUnchanged) {
    // The tag and length are followed by 2B and then SNMP_OID_MAX - 1 bytes of 05, so the content
    // is exactly SNMP_OID_MAX bytes.
    std::string longest = from_hex("06 7E 2B");
    longest += std::string(SNMP_OID_MAX - 1, '\x05');
    for (const std::string& w : {from_hex("06 08 2B 06 01 04 01 89 60 01"), longest}) {
        SnmpValue v;
        ASSERT_EQ(epson_value_decode(reinterpret_cast<const uint8_t*>(w.data()),
                                     static_cast<int>(w.size()), &v),
                  static_cast<int>(w.size()));
        EXPECT_EQ(v.type, SNMP_OID);
        // The value holds only the content, two bytes fewer than the wire.
        EXPECT_EQ(v.length, static_cast<int>(w.size()) - 2);
        uint8_t out[256];
        // snmp_encode_value puts the tag and length back, so the bytes come out as they went in.
        int n = snmp_encode_value(out, out + sizeof out, &v);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), w);
    }
}

TEST(EpsonMibCodec, OctetStringsKeepRoomForTheirEnd) {
    for (int n : {0, 200, SNMP_VALUE_MAX - 1, SNMP_VALUE_MAX, 600}) {
        // The length is always written in the 82 form: 600 gives 02 58.
        std::string w = from_hex("04 82") + static_cast<char>(n >> 8) +
                        static_cast<char>(n & 0xFF) + std::string(static_cast<size_t>(n), 'q');
        SnmpValue v;
        int r = epson_value_decode(reinterpret_cast<const uint8_t*>(w.data()),
                                   static_cast<int>(w.size()), &v);
        // The value needs one byte more than its text for the end, so SNMP_VALUE_MAX - 1 is the
        // longest text taken, and SNMP_VALUE_MAX and 600 are refused.
        EXPECT_EQ(r, n < SNMP_VALUE_MAX ? static_cast<int>(w.size()) : -1) << n;
        // Cut by one byte: never read past the end.
        EXPECT_EQ(epson_value_decode(reinterpret_cast<const uint8_t*>(w.data()),
                                     static_cast<int>(w.size()) - 1, &v),
                  -1);
    }
}

TEST(EpsonMibCodec, ReplyCheck) {
    struct Case {
        const char* wire;
        int kind, result;
        uint8_t type;
    } cases[] = {
        {"A2 12 02 01 01 02 01 00 02 01 00 30 07 30 05 06 01 2B 02 00", EPSON_MIB_GET, 5, 0},
        {"A2 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2B 02 01 07", EPSON_MIB_GET, 0,
         SNMP_INTEGER},
        {"A2 13 02 01 01 02 01 02 02 01 01 30 08 30 06 06 01 2B 02 01 07", EPSON_MIB_GET, 2, 0},
        {"A2 13 02 01 01 02 01 03 02 01 01 30 08 30 06 06 01 2B 02 01 07", EPSON_MIB_GET, 5, 0},
        // Request id in two bytes; sequences missing; cut inside the value.
        {"A2 14 02 02 00 01 02 01 00 02 01 00 30 08 30 06 06 01 2B 02 01 07", EPSON_MIB_GET, 5, 0},
        {"A2 0D 02 01 01 02 01 00 02 01 00 06 01 2B 02 01 07", EPSON_MIB_GET, 5, 0},
        {"A2 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2B 02 03 07", EPSON_MIB_GET, 5, 0},
        // A length past the bytes read, an OCTET STRING above the value's room.
        {"A2 7F 02 01 01", EPSON_MIB_GET, 5, 0},
        {"A2 16 02 01 01 02 01 00 02 01 00 30 0B 30 09 06 01 2B 04 82 02 00 41", EPSON_MIB_GET, 5,
         0},
        {"A2 15 02 01 01 02 01 00 02 01 00 30 0A 30 08 06 03 2B 06 01 41 01 05", EPSON_MIB_GET_NEXT,
         0, SNMP_COUNTER},
        {"A2 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2B 42 01 07", EPSON_MIB_GET, 0,
         SNMP_GAUGE},
        {"A2 17 02 01 01 02 01 00 02 01 00 30 0C 30 0A 06 01 2B 47 05 00 FF FF FF FF",
         EPSON_MIB_GET, 0, SNMP_UNSIGNED},
        {"A2 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2B 44 01 07", EPSON_MIB_GET, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        std::string w = from_hex(c.wire);
        // oid("6.1") gives the content 2B, the object the replies name. A GetNext reply puts its
        // own object into o.
        SnmpOid o = oid("6.1");
        SnmpValue v;
        EXPECT_EQ(epson_reply_check(reinterpret_cast<const uint8_t*>(w.data()),
                                    static_cast<int>(w.size()), c.kind, &o, &v),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(v.type, c.type);
        }
        if (c.kind == EPSON_MIB_GET_NEXT && c.result == 0) {
            EXPECT_EQ(hex(o.content, o.length), "2B 06 01");
        }
    }
    // An OBJECT IDENTIFIER value holds its content, as the agent's values do.
    std::string w =
        from_hex("A2 15 02 01 01 02 01 00 02 01 00 30 0A 30 08 06 01 2B 06 03 2B 06 01");
    SnmpOid o = oid("6.1");
    SnmpValue v;
    ASSERT_EQ(epson_reply_check(reinterpret_cast<const uint8_t*>(w.data()),
                                static_cast<int>(w.size()), EPSON_MIB_GET, &o, &v),
              0);
    EXPECT_EQ(v.type, SNMP_OID);
    EXPECT_EQ(hex(v.octets, v.length), "2B 06 01");
}

TEST(EpsonMibCodec, Traps) {
    // Enterprise 1.3.6.1.4.1.1248.1.3.2.1.5, agent 0.0.0.0, generic 6,
    // specific 5, time 0; one varbind ...5.1.2.0 = 1.
    const std::string head =
        "06 0C 2B 06 01 04 01 89 60 01 03 02 01 05 40 04 00 00 00 00 02 01 06 02 01 05 43 01 00";
    const std::string varbind = "30 14 06 0F 2B 06 01 04 01 89 60 01 03 02 01 05 01 02 00 02 01 01";
    // 0x35 is 53 bytes: the 29-byte head, then 30 16, then the 22-byte varbind.
    std::string trap = from_hex("A4 35 " + head + " 30 16 " + varbind);
    EpsonTrap t;
    ASSERT_EQ(epson_trap_decode(reinterpret_cast<const uint8_t*>(trap.data()),
                                static_cast<int>(trap.size()), &t),
              1);
    // The trap's enterprise maps to EPSON_TRAP_STATUS_PAGE, and the varbind's object to
    // EPSON_TRAP_METHOD.
    EXPECT_EQ(epson_trap_code(&t.enterprise), EPSON_TRAP_STATUS_PAGE);
    EXPECT_EQ(t.generic, 6);
    EXPECT_EQ(t.specific, 5);
    ASSERT_EQ(t.count, 1);
    EXPECT_EQ(epson_trap_code(&t.varbinds[0].name), EPSON_TRAP_METHOD);
    EXPECT_EQ(t.varbinds[0].value.integer, 1);
    // Cut anywhere, with the outer length telling the cut: a head that is
    // whole still decodes, a varbind that is not whole is not taken.
    for (size_t cut = 2; cut < trap.size(); ++cut) {
        std::string c = trap.substr(0, cut);
        // The outer length is rewritten to the bytes left after the tag and length byte, so the
        // decoder sees a trap that ends at the cut.
        c[1] = static_cast<char>(cut - 2);
        EpsonTrap d;
        int r = epson_trap_decode(reinterpret_cast<const uint8_t*>(c.data()), static_cast<int>(cut),
                                  &d);
        // From 31 bytes on (tag, length and the 29-byte head) the head decodes; the varbind is
        // never whole below the full size, so count stays 0.
        EXPECT_EQ(r, cut >= 2 + 29 ? 1 : 0) << cut;
        EXPECT_EQ(d.count, 0) << cut;
    }
    struct Row {
        const char* object;
        int code;
    } rows[] = {
        {"6.1.4.1.1248.1.3.2.1.5.1.3.0", EPSON_TRAP_ADDRESS},
        {"6.1.4.1.1248.1.3.2.1.5.1.4.0", EPSON_TRAP_MASK},
        {"6.1.4.1.1248.1.3.2.1.5.1.5.0", EPSON_TRAP_GATEWAY},
        {"6.1.4.1.1248.1.3.2.1.2.2", EPSON_TRAP_PRINT_OPEN},
        {"6.1.2.1.43.18.2", EPSON_TRAP_ALERT},
        {"6.1.4.1.1248.1.3.2.1.5.1.9.0", -1},
        {"6.1.4.1.1248.1.3.2.1.5.1.3", -1},
        {"6.1.4.1.1248.1.3.2.1.5.1.3.0.0", -1},
        {"6.1.2.1.1.1.0", -1},
    };
    // Only the exact objects are known; an unknown column, or a trailing .0 that is missing or
    // doubled, gives -1, as does an object outside the table.
    for (const Row& r : rows) {
        SnmpOid o = oid(r.object);
        EXPECT_EQ(epson_trap_code(&o), r.code) << r.object;
    }
}

}  // namespace
