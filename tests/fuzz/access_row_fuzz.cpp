// Any text as an allowed-sender row: a row either matches every sender, a
// network of its own address and mask, or none; it never matches every
// sender unless it begins with "*".
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "net/access_list.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // a parameter text ends at its first NUL
    uint32_t address = 1, mask = 1;
    AccessRowKind kind = access_row_parse(text.c_str(), &address, &mask);
    FUZZ_CHECK((kind == ACCESS_UNUSED) == text.empty());
    FUZZ_CHECK((kind == ACCESS_EVERY) == (!text.empty() && text[0] == '*'));
    if (kind != ACCESS_MATCH) {
        FUZZ_CHECK(address == 0 && mask == 0);
        return 0;
    }
    uint32_t m = ntohl(mask);
    FUZZ_CHECK(m == 0xff000000u || m == 0xffff0000u || m == 0xffffff00u || m == 0xffffffffu);
    FUZZ_CHECK((address & ~mask) == 0);
    // A network row names its numbers and then its "*".
    if (m != 0xffffffffu) FUZZ_CHECK(strchr(text.c_str(), '*') != nullptr);
    return 0;
}
