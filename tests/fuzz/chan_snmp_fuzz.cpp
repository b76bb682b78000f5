// The reply decoder of SNMP over a printer channel on arbitrary printer
// bytes.  Input: a byte that picks the PDU type and the request id, then
// the reply.  Whatever the answer, the object and value stay in bounds.
#include "snmp/ber.h"
#include "snmp/port_mib.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int types[] = {0xA0, 0xA1, 0xA3};
    int type = types[data[0] % 3];
    int id = data[0] & 0x7F;
    SnmpOid oid;
    oid.content[0] = 0x2B;
    oid.length = 1;
    SnmpValue value;
    int r = chan_snmp_decode(data + 1, static_cast<int>(size - 1), type, id, &oid, &value);
    FUZZ_CHECK(r >= -1 && r <= 5);
    FUZZ_CHECK(oid.length >= 1 && oid.length <= SNMP_OID_MAX);
    FUZZ_CHECK(value.length >= 0 && value.length <= SNMP_VALUE_MAX);
    return 0;
}
