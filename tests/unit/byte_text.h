// Bytes as text in tests: a string of the given byte values, so that a wire
// form compares and prints with EXPECT_EQ beside the bytes a function wrote.
#pragma once

#include <initializer_list>
#include <string>

namespace byte_text {

inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int b : values) s += static_cast<char>(b);
    return s;
}

}  // namespace byte_text
