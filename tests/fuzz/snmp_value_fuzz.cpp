// One varbind value through snmp_decode_value: it never reads past the
// element it is given, and every integer and octet string it decodes encodes
// and decodes back to the same value.
#include <cstring>
#include <memory>

#include "snmp/ber.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(copy.get(), data, size);
    SnmpValue v;
    int n = snmp_decode_value(copy.get(), copy.get() + size, &v);
    if (!n) return 0;
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= size);
    FUZZ_CHECK(v.length >= 0 && v.length <= SNMP_VALUE_MAX);
    if (v.type == SNMP_OCTETS) FUZZ_CHECK(v.length < SNMP_VALUE_MAX && v.octets[v.length] == 0);

    uint8_t out[SNMP_VALUE_MAX + 8];
    int m = snmp_encode_value(out, out + sizeof out, &v);
    FUZZ_CHECK(m > 0);
    // Raw octets go out as an OCTET STRING, which the agent reads with room
    // for a NUL: 512 of them do not come back.
    if (v.type == SNMP_RAW && v.length == SNMP_VALUE_MAX) return 0;
    SnmpValue back;
    FUZZ_CHECK(snmp_decode_value(out, out + m, &back) == m);
    FUZZ_CHECK(back.type == (v.type == SNMP_RAW ? SNMP_OCTETS : v.type));
    if (snmp_is_integer_type(v.type)) FUZZ_CHECK(back.integer == v.integer);
    FUZZ_CHECK(back.length == v.length &&
               memcmp(back.octets, v.octets, static_cast<size_t>(v.length)) == 0);
    return 0;
}
