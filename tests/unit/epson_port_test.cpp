// The Epson interface port's pure parts: the operation node's framed
// replies (fed whole and byte by byte) and the answers it reads from the
// printer's status text and the interface's identity.
#include "ports/epson_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

struct Fed {
    int state;
    int status;
    std::string data;
    bool cut;
    size_t used;
};

Fed feed(const std::string& input, bool bytewise) {
    EpsbReply r;
    epsb_reply_reset(&r);
    size_t used = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    if (bytewise) {
        while (used < input.size() && r.state != 6) used += epsb_reply_feed(&r, p + used, 1);
    } else {
        used = epsb_reply_feed(&r, p, static_cast<int>(input.size()));
    }
    int kept = r.received < EPSB_FRAME_MAX ? r.received : EPSB_FRAME_MAX;
    return {r.state, r.status, std::string(reinterpret_cast<char*>(r.data), kept), r.cut, used};
}

TEST(EpsbReply, FramesAndSingleStatusBytes) {
    struct Case {
        std::string input;
        int state, status;
        std::string data;
        bool cut;
        size_t used;
    } cases[] = {
        // A single status byte, after bytes below 0x80 that are ignored.
        {bytes({0x10, 0x7f, 0xE4, 0x80}), 6, 0xE4, "", false, 3},
        // A frame: length 3, the data, a status whose top three bits stay.
        {bytes({0x82, 3, 0}) + "abc" + bytes({0x3F, 0x99}), 6, 0x20, "abc", false, 7},
        {bytes({0x80, 0, 0, 0x60}), 6, 0x60, "", false, 4},
        // Not complete yet: waiting for the status byte.
        {bytes({0x80, 2, 0}) + "xy", 5, 0, "xy", false, 5},
        // 600 declared: what does not fit the 510-byte frame is dropped.
        {bytes({0x80, 0x58, 0x02}) + std::string(600, 'q') + bytes({0x20}), 6, 0x20,
         std::string(EPSB_FRAME_MAX, 'q'), true, 604},
        {bytes({0x80, 0xff, 0xff}) + std::string(100, 'q'), 4, 0, std::string(100, 'q'), true, 103},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.input.size() << (bytewise ? " bytewise" : ""));
            Fed f = feed(c.input, bytewise);
            EXPECT_EQ(f.state, c.state);
            if (c.state == 6) {
                EXPECT_EQ(f.status, c.status);
                EXPECT_EQ(f.used, c.used);
            }
            EXPECT_EQ(f.data, c.data);
            EXPECT_EQ(f.cut, c.cut);
        }
    }
}

TEST(EpsbStatusText, RequestsReadTheText) {
    const std::string t = "@BDC ST2\r\nST:04;ER:06;WR:01,00;CD:0100000000123abc;IG:0105,0203,FF10;";
    int n = static_cast<int>(t.size());
    EXPECT_EQ(epsb_state_value(t.c_str(), n), 0x01000604u);
    // ER 6 is no paper; the WR pair (0, 1) the low paper warning.
    EXPECT_EQ(epsb_status_word(t.c_str(), n), 0x0002u);
    EXPECT_STREQ(epsb_state_name(t.c_str(), n), "idle");
    uint32_t counter = 0;
    ASSERT_EQ(epsb_counter(t.c_str(), n, &counter), 1);
    EXPECT_EQ(counter, 0x123abcu);
    char name[64];
    ASSERT_EQ(epsb_input_name(t.c_str(), n, 1, name, sizeof name), 1);
    EXPECT_STREQ(name, "Sheet feeder bin 1");
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 1), 3000);
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 0), 5000);
    EXPECT_EQ(epsb_input_name(t.c_str(), n, 2, name, sizeof name), 0);  // index FF
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 3), -2);
    EXPECT_EQ(epsb_input_name(t.c_str(), n, 3, name, sizeof name), 0);

    struct Case {
        std::string text;
        uint32_t value, word;
        const char* name;
    } cases[] = {
        {"ST:05;ER:00;", 0xFFFF0005u, 0x0080, "pause"},
        {"ST:00;ER:04;WR:00,01;", 0x00010400u, 0x0481, "error"},
        {"ST:00;ER:01;", 0xFFFF0100u, 0x0000, "error"},
        {"ST:02;ER:02;", 0xFFFF0202u, 0x0008, "busy"},
        {"ST:0B;", 0xFFFFFF0Bu, 0x0000, "unexpected"},
        {"ST:zz;", 0xFFFFFFFFu, 0x0000, "unexpected"},
        {"", 0xFFFFFFFFu, 0x0000, "unknown"},
        // Keys cut at the text's end are not read past it.
        {"ST:0", 0xFFFFFFFFu, 0x0000, "unexpected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int k = static_cast<int>(c.text.size());
        EXPECT_EQ(epsb_state_value(c.text.c_str(), k), c.value);
        EXPECT_EQ(epsb_status_word(c.text.c_str(), k), c.word);
        EXPECT_STREQ(epsb_state_name(c.text.c_str(), k), c.name);
    }
    // The counter wants "CD:0" then "1" or "2", and 8 digits from the 12th character.
    for (const char* text : {"CD:0300000000123abc;", "CD:01000000001", "CD:0100000000zz3abc"}) {
        uint32_t v = 0;
        EXPECT_EQ(epsb_counter(text, static_cast<int>(strlen(text)), &v), 0) << text;
    }
    // Within the given length only.
    EXPECT_EQ(epsb_text_hex2("ST:04", 4, "ST:"), -1);
}

TEST(EpsbIdentity, FirmwareAndIeee1284Dot4) {
    char out[16];
    EXPECT_EQ(epsb_firmware("VP,PRG(ABC),D4", out, sizeof out), 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(epsb_firmware("PRG(ABCDEFGHIJKLMNOPQRST)", out, sizeof out), 15);
    EXPECT_EQ(epsb_firmware("PRG(ABC", out, sizeof out), -1);
    EXPECT_EQ(epsb_firmware("VP", out, sizeof out), -1);
    EXPECT_EQ(epsb_has_d4("VP,D4,GDI"), 1);
    EXPECT_EQ(epsb_has_d4("VP,D4"), 1);
    EXPECT_EQ(epsb_has_d4("VP,D40,D4X"), 0);
}

}  // namespace
