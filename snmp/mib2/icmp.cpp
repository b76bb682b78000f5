// MIB-II icmp group (1.3.6.1.2.1.5): the 26 counters of the "Icmp" lines of
// /proc/net/snmp, each taken from the column of its own name.
#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

// BER content of 1.3.6.1.2.1.5. The first byte packs the first two arcs as 40 × 1 + 3 = 43 = 0x2B,
// as BER does for every OID.
constexpr uint8_t ICMP[] = {0x2B, 6, 1, 2, 1, 5};

// Entry n-1 answers arc n, so arc 1 reads the InMsgs column and arc 26 reads OutAddrMaskReps.
// Reordering or inserting a name changes which counter each object reports.
const char* const ICMP_SCALARS[] = {
    "InMsgs",          "InErrors",     "InDestUnreachs", "InTimeExcds",      "InParmProbs",
    "InSrcQuenchs",    "InRedirects",  "InEchos",        "InEchoReps",       "InTimestamps",
    "InTimestampReps", "InAddrMasks",  "InAddrMaskReps", "OutMsgs",          "OutErrors",
    "OutDestUnreachs", "OutTimeExcds", "OutParmProbs",   "OutSrcQuenchs",    "OutRedirects",
    "OutEchos",        "OutEchoReps",  "OutTimestamps",  "OutTimestampReps", "OutAddrMasks",
    "OutAddrMaskReps"};
constexpr int COUNT = sizeof ICMP_SCALARS / sizeof ICMP_SCALARS[0];

int icmp_read_scalar(int arc, SnmpValue* value) {
    // Arc 0, or 27 and beyond, has no name to look up.
    if (arc < 1 || arc > COUNT) return SNMP_NO_SUCH_NAME;
    return mib2_proc_scalar("Icmp", ICMP_SCALARS[arc - 1], SNMP_COUNTER, value);
}

// One scalar per arc 1-26, ascending as Mib2Group requires. The static_assert ties this list's
// length to the name list's.
constexpr Mib2Element ICMP_ELEMENTS[] = {
    {1, nullptr},  {2, nullptr},  {3, nullptr},  {4, nullptr},  {5, nullptr},  {6, nullptr},
    {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr}, {12, nullptr},
    {13, nullptr}, {14, nullptr}, {15, nullptr}, {16, nullptr}, {17, nullptr}, {18, nullptr},
    {19, nullptr}, {20, nullptr}, {21, nullptr}, {22, nullptr}, {23, nullptr}, {24, nullptr},
    {25, nullptr}, {26, nullptr}};
static_assert(sizeof ICMP_ELEMENTS / sizeof ICMP_ELEMENTS[0] == COUNT);

const Mib2Group ICMP_GROUP = {ICMP, sizeof ICMP, ICMP_ELEMENTS, COUNT, icmp_read_scalar};

}  // namespace

int mib2_icmp_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&ICMP_GROUP, oid, value);
}

int mib2_icmp_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&ICMP_GROUP, oid, value);
}
