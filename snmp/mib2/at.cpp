// MIB-II at group (1.3.6.1.2.1.3): atTable from /proc/net/arp.  The same
// entries serve the ip group's ipNetToMediaTable.
#include <net/if_arp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

constexpr uint8_t AT[] = {0x2B, 6, 1, 2, 1, 3};

constexpr uint8_t AT_COLUMNS[] = {1, 2, 3};
const Mib2Table AT_TABLE = {AT_COLUMNS, sizeof AT_COLUMNS, mib2_at_fill, mib2_arp_read};
const Mib2Element AT_ELEMENTS[] = {{1, &AT_TABLE}};

int no_scalar(int, SnmpValue*) {
    return SNMP_NO_SUCH_NAME;
}

const Mib2Group AT_GROUP = {AT, sizeof AT, AT_ELEMENTS, 1, no_scalar};

}  // namespace

namespace {

// "%d.%d.%d.%d 0x%*x 0x%x <MAC> <mask> <device>": address, flags, MAC,
// device; entries whose flags are 0 are left out.  The index is left to the
// table.
bool arp_entry(const char* line, const Mib2TableCache* ifs, Mib2Row* row) {
    int a[4];
    unsigned flags;
    unsigned m[6];
    char device[21];
    if (sscanf(line, "%d.%d.%d.%d 0x%*x 0x%x %x:%x:%x:%x:%x:%x %*[^ ] %20s", &a[0], &a[1], &a[2],
               &a[3], &flags, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], device) != 12 ||
        flags == 0)
        return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(a[i]);
    for (int i = 0; i < 6; ++i) row->mac[i] = static_cast<uint8_t>(m[i]);
    row->mac_length = 6;
    memcpy(&row->word[1], bytes, 4);
    row->word[2] = flags;
    row->word[0] = static_cast<uint32_t>(mib2_if_lookup(ifs, device));
    return true;
}

// RFC 1213 indexes both tables by interface and address: atTable by
// atIfIndex and atNetAddress, a NetworkAddress that is written as its kind
// (1, internet) and the four bytes; ipNetToMediaTable by the interface index
// and the four bytes.
bool at_line(const char* line, const Mib2TableCache* ifs, Mib2Row* row) {
    if (!arp_entry(line, ifs, row)) return false;
    uint32_t subids[6] = {row->word[0], 1};
    mib2_address_subids(row->word[1], subids + 2);
    return mib2_row_index(row, subids, 6) != 0;
}

bool media_line(const char* line, const Mib2TableCache* ifs, Mib2Row* row) {
    if (!arp_entry(line, ifs, row)) return false;
    uint32_t subids[5] = {row->word[0]};
    mib2_address_subids(row->word[1], subids + 1);
    return mib2_row_index(row, subids, 5) != 0;
}

}  // namespace

int mib2_at_fill(Mib2TableCache* cache) {
    return mib2_fill_lines(cache, "arp", at_line);
}

int mib2_media_fill(Mib2TableCache* cache) {
    return mib2_fill_lines(cache, "arp", media_line);
}

int mib2_arp_read(const Mib2Row* row, int column, SnmpValue* value) {
    switch (column) {
        case 1:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[0]));
            return SNMP_NO_ERROR;
        case 2:
            mib2_set_octets(value, row->mac, row->mac_length);
            return SNMP_NO_ERROR;
        case 3:
            mib2_set_address(value, row->word[1]);
            return SNMP_NO_ERROR;
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

int mib2_at_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&AT_GROUP, oid, value);
}

int mib2_at_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&AT_GROUP, oid, value);
}
