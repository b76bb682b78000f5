// SNMP objects and values in tests: an OID from the dotted text that follows
// "1.3", an INTEGER, and an OCTET STRING (or a value of another type that
// holds octets).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "snmp/ber.h"
#include "snmp/mib.h"

namespace snmp_values {

inline SnmpOid oid(const std::string& after_1_3) {
    SnmpOid o;
    o.content[0] = 0x2B;
    int n = mib_oid_from_text(after_1_3.c_str(), o.content + 1, SNMP_OID_MAX - 1);
    EXPECT_GT(n, 0) << after_1_3;
    o.length = static_cast<uint8_t>(n + 1);
    return o;
}

inline SnmpValue integer(int32_t n) {
    SnmpValue v;
    v.type = SNMP_INTEGER;
    v.length = 4;
    v.integer = n;
    return v;
}

inline SnmpValue octets(const std::string& s, uint8_t type = SNMP_OCTETS) {
    SnmpValue v;
    v.type = type;
    memcpy(v.octets, s.data(), s.size());
    v.length = static_cast<int16_t>(s.size());
    return v;
}

}  // namespace snmp_values
