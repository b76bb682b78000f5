// IPv4 addresses in tests: an address in network order from its dotted text
// (a text that is not one fails the test) and the dotted text of an address.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ipv4_text {

inline uint32_t addr(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

inline std::string text(uint32_t address) {
    char out[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, out, sizeof out);
    return out;
}

}  // namespace ipv4_text
