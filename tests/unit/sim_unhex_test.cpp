// The simulated devices' reading of hexadecimal bytes in control commands:
// the forms the tests write (pairs run together as in "intr 0a0b0c", or
// apart as in "trap raw a4 38 06 ..." and "mib value <oid> 42 01 05") give
// their bytes, and a text that is not whole pairs gives none.
#include <gtest/gtest.h>

#include <string>

#include "board/sim/sim_printer.h"

namespace {

TEST(SimUnhex, ReadsPairsRunTogetherOrApart) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"0a0b0c", std::string("\x0a\x0b\x0c")},
        {"a4 38 06 0c", std::string("\xa4\x38\x06\x0c")},
        {"00 ff ", std::string("\x00\xff", 2)},  // a trailing blank
        {"DE:ad:Be:eF", std::string("\xde\xad\xbe\xef")},
        {"  0a  0b", std::string("\x0a\x0b")},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        EXPECT_TRUE(sim_unhex(c.text, &out)) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST(SimUnhex, RefusesWhatIsNotWholePairs) {
    for (const char* text : {"0a0", "0a 0", "a b", "0g", "0a-0b", "0x0a", "0a\t0b"}) {
        std::string out = "old";
        EXPECT_FALSE(sim_unhex(text, &out)) << text;
        EXPECT_EQ(out, "") << text;
    }
}

}  // namespace
