// SNMP objects and values in tests: an OID from its dotted text (the part
// that follows "1.3", the whole text, or sub-identifiers as they stand), an
// INTEGER, an OCTET STRING (or a value of another type that holds octets), and
// the octets of a value as a string.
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

// The whole dotted text, "1.3.6.1..."; "1.3" alone is the object 1.3.
inline SnmpOid oid_from_dotted(const std::string& dotted) {
    EXPECT_EQ(dotted.rfind("1.3", 0), 0u) << dotted;
    if (dotted.size() <= 4) {
        SnmpOid o;
        o.content[0] = 0x2B;
        o.length = 1;
        return o;
    }
    return oid(dotted.substr(4));
}

// Each sub-identifier encoded as it stands, the first two not joined: the
// form of a management channel's objects ("2.5.1.1.17.1").
inline SnmpOid oid_content(const std::string& dotted) {
    SnmpOid o;
    int n = mib_oid_from_text(dotted.c_str(), o.content, SNMP_OID_MAX);
    EXPECT_GT(n, 0) << dotted;
    o.length = static_cast<uint8_t>(n);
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

// The octets a value holds.
inline std::string octets(const SnmpValue& v) {
    return std::string(reinterpret_cast<const char*>(v.octets),
                       static_cast<size_t>(v.length > 0 ? v.length : 0));
}

}  // namespace snmp_values
