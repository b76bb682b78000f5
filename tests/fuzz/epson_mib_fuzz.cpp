// The Epson interface card's SNMP dialect on bytes from the printer: the
// reply check of the three request kinds, the value decoder and the trap
// decoder.  Nothing may be read past the input, and what is decoded must fit
// its record.
#include <cstring>

#include "snmp/ber.h"
#include "snmp/epson_mib.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    int which = data[0] % 5;
    const uint8_t* p = data + 1;
    int n = static_cast<int>(size - 1);
    if (which < 3) {
        SnmpOid oid;
        oid.content[0] = 0x2B;
        oid.length = 1;
        SnmpValue value;
        int r = epson_reply_check(p, n, which, &oid, &value);
        FUZZ_CHECK(r == 0 || r == 2 || r == 5);
        FUZZ_CHECK(oid.length >= 1 && oid.length <= SNMP_OID_MAX);
        if (r == 0) FUZZ_CHECK(value.length >= 0 && value.length < SNMP_VALUE_MAX);
    } else if (which == 3) {
        SnmpValue value;
        int used = epson_value_decode(p, n, &value);
        FUZZ_CHECK(used == -1 || (used >= 2 && used <= n));
        if (used > 0) {
            FUZZ_CHECK(value.length >= 0 && value.length < SNMP_VALUE_MAX);
            // What decodes encodes again; an OBJECT IDENTIFIER also through
            // the agent's encoder, with the very content it came with.
            if (value.type != 0x03) {
                uint8_t out[SNMP_VALUE_MAX + 8];
                FUZZ_CHECK(epson_value_encode(&value, out, sizeof out) > 0);
            }
            if (value.type == SNMP_OID) {
                uint8_t out[SNMP_OID_MAX + 8];
                int k = snmp_encode_value(out, out + sizeof out, &value);
                FUZZ_CHECK(k == 2 + value.length && memcmp(out + 2, p + used - value.length,
                                                           static_cast<size_t>(value.length)) == 0);
            }
        }
    } else {
        EpsonTrap trap;
        if (epson_trap_decode(p, n, &trap)) {
            FUZZ_CHECK(trap.enterprise.length >= 1 && trap.enterprise.length <= SNMP_OID_MAX);
            FUZZ_CHECK(trap.count >= 0 && trap.count <= EPSON_TRAP_VARBINDS);
            for (int i = 0; i < trap.count; ++i) {
                FUZZ_CHECK(trap.varbinds[i].name.length >= 1);
                FUZZ_CHECK(trap.varbinds[i].value.length < SNMP_VALUE_MAX);
                int code = epson_trap_code(&trap.varbinds[i].name);
                FUZZ_CHECK(code >= -1 && code <= 8);
            }
        }
    }
    return 0;
}
