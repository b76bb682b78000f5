// MIB-II udp group (1.3.6.1.2.1.7): the counters of the "Udp" lines of
// /proc/net/snmp and udpTable from /proc/net/udp.
#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

// The group's object-identifier prefix, passed with its length to UDP_GROUP so the shared group
// code can match and build names under it.
constexpr uint8_t UDP[] = {0x2B, 6, 1, 2, 1, 7};

// Objects 1-4 by their column name in the "Udp" lines; object 5 is the table, so udp_read_scalar
// turns away arcs above 4 before it indexes this array.
const char* const UDP_SCALARS[] = {"InDatagrams", "NoPorts", "InErrors", "OutDatagrams"};

int udp_read_scalar(int arc, SnmpValue* value) {
    if (arc < 1 || arc > 4) return SNMP_NO_SUCH_NAME;
    return mib2_proc_scalar("Udp", UDP_SCALARS[arc - 1], SNMP_COUNTER, value);
}

// Rows built by mib2_conn_fill without remote indexing: word 0 is the local address and word 1 the
// local port as the socket file printed it.
int local_read(const Mib2Row* row, int column, SnmpValue* value) {
    if (column == 1) {
        mib2_set_address(value, row->word[0]);
        return SNMP_NO_ERROR;
    }
    if (column == 2) {
        mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[1]));
        return SNMP_NO_ERROR;
    }
    return SNMP_NO_SUCH_NAME;
}

int local_fill(Mib2TableCache* cache) {
    // 0 for with_remote: each row's index holds only the local address and port, five
    // sub-identifiers.
    return mib2_conn_fill(cache, "udp", 0);
}

constexpr uint8_t LOCAL_COLUMNS[] = {1, 2};
const Mib2Table LOCAL_TABLE = {LOCAL_COLUMNS, sizeof LOCAL_COLUMNS, local_fill, local_read};

const Mib2Element UDP_ELEMENTS[] = {
    {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, &LOCAL_TABLE}};

// 5 is the element count of UDP_ELEMENTS written out; it has to change along with that array.
const Mib2Group UDP_GROUP = {UDP, sizeof UDP, UDP_ELEMENTS, 5, udp_read_scalar};

}  // namespace

int mib2_udp_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&UDP_GROUP, oid, value);
}

int mib2_udp_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&UDP_GROUP, oid, value);
}
