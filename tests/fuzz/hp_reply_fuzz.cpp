// The HP management channel's reply decoder on arbitrary printer bytes.
// Input: a command byte (Get, GetNext or Set), then the reply.  Whatever the
// answer, the object and the value stay within their records.
#include <cstring>

#include "snmp/ber.h"
#include "snmp/port_mib.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint8_t commands[] = {HP_MSG_GET, HP_MSG_GET_NEXT, HP_MSG_SET};
    uint8_t command = commands[data[0] % 3];
    const uint8_t request_object[] = {2, 8, 2, 1, 9};
    SnmpOid oid;
    oid.length = sizeof request_object;
    memcpy(oid.content, request_object, sizeof request_object);
    SnmpValue value;
    int r = hp_reply_decode(command, data + 1, static_cast<int>(size - 1), request_object,
                            sizeof request_object, &oid, &value);
    FUZZ_CHECK(r >= 0 && r <= 5);
    FUZZ_CHECK(oid.length <= SNMP_OID_MAX);
    FUZZ_CHECK(value.length >= 0 && value.length <= SNMP_VALUE_MAX);
    // The object bytes alone, as GetNext answers carry them.
    SnmpOid decoded;
    if (hp_object_decode(data, static_cast<int>(size), &decoded))
        FUZZ_CHECK(decoded.length <= SNMP_OID_MAX);
    return 0;
}
