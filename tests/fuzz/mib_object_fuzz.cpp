// Object identifiers of 1-126 bytes through mib_get and mib_getnext over the
// real catalogue after mib_init: every GetNext answer lies beyond the object
// asked, and a chain of GetNexts from it increases strictly and ends.  The
// MIB-II groups read fixture copies of the kernel's network files.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/param_table.h"
#include "snmp/agent.h"
#include "snmp/mib.h"
#include "snmp/mib2/mib2.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/mib2_proc_fixture.h"

namespace {

// More steps than the catalogue has rows: a chain this long does not end.
constexpr int CHAIN_LIMIT = 4000;

int order(const SnmpOid& a, const SnmpOid& b) {
    return mib_oid_order(a.content, a.length, b.content, b.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        params_defaults_load();
        mib_init();
        static const std::string dir = mib2_fixture::make();
        g_mib2_proc_dir = dir.c_str();
        atexit([] { std::filesystem::remove_all(dir); });
        return true;
    }();
    (void)ready;
    if (size < 1 || size > SNMP_OID_MAX) return 0;
    SnmpOid asked;
    memcpy(asked.content, data, size);
    asked.length = static_cast<uint8_t>(size);

    SnmpOid o = asked;
    SnmpValue v;
    int r = mib_get(&o, &v, 0);
    FUZZ_CHECK(o.length == asked.length && memcmp(o.content, asked.content, size) == 0);
    if (r == SNMP_NO_ERROR) FUZZ_CHECK(v.length >= 0 && v.length <= SNMP_VALUE_MAX);

    r = mib_getnext(&o, &v, 0);
    if (r != SNMP_NO_ERROR) return 0;
    FUZZ_CHECK(order(o, asked) > 0);
    for (int steps = 0; steps < CHAIN_LIMIT; ++steps) {
        SnmpOid before = o;
        if (mib_getnext(&o, &v, 0) != SNMP_NO_ERROR) return 0;
        FUZZ_CHECK(order(o, before) > 0);
    }
    FUZZ_CHECK(!"a GetNext chain that does not end");
    return 0;
}
