// MIB-II ip group (1.3.6.1.2.1.4): the scalars of the "Ip" lines of
// /proc/net/snmp, ipAddrTable from the interfaces' ioctls, ipRouteTable from
// /proc/net/route and ipNetToMediaTable from /proc/net/arp.
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

constexpr uint8_t IP_PREFIX[] = {0x2B, 6, 1, 2, 1, 4};

// Objects 1-19 by their column in the "Ip" lines.
const char* const IP_SCALARS[] = {"Forwarding",   "DefaultTTL",    "InReceives",      "InHdrErrors",
                                  "InAddrErrors", "ForwDatagrams", "InUnknownProtos", "InDiscards",
                                  "InDelivers",   "OutRequests",   "OutDiscards",     "OutNoRoutes",
                                  "ReasmTimeout", "ReasmReqds",    "ReasmOKs",        "ReasmFails",
                                  "FragOKs",      "FragFails",     "FragCreates"};

int ip_read_scalar(int arc, SnmpValue* value) {
    // Arc 23 is answered before the range check, as a Counter fixed at 0.
    if (arc == 23) {  // ipRoutingDiscards
        mib2_set_integer(value, SNMP_COUNTER, 0);
        return SNMP_NO_ERROR;
    }
    // Arcs 20-22 are tables, and 0 or 24 and beyond are not objects; for all of these this
    // function returns no such name.
    if (arc < 1 || arc > 19) return SNMP_NO_SUCH_NAME;
    // Forwarding, DefaultTTL and ReasmTimeout are INTEGER; the other 16 are Counters, for example
    // arc 3, InReceives.
    uint8_t type = arc == 1 || arc == 2 || arc == 13 ? SNMP_INTEGER : SNMP_COUNTER;
    return mib2_proc_scalar("Ip", IP_SCALARS[arc - 1], type, value);
}

// --- ipAddrTable ---------------------------------------------------------------------------

bool ip_address_of(int s, unsigned long request, const char* name, uint32_t* address) {
    // ifr_addr overlays the netmask and broadcast fields of ifreq's union, so the one cast serves
    // SIOCGIFADDR, SIOCGIFNETMASK and SIOCGIFBRDADDR. The 4 bytes are copied in network order.
    ifreq ifr;
    if (!mib2_if_ioctl(s, request, name, &ifr)) return false;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
    memcpy(address, &sin->sin_addr, 4);
    return true;
}

// Words: 0 address, 1 interface index, 2 netmask, 3 broadcast.
int addr_fill(Mib2TableCache* cache) {
    Mib2TableCache ifs;
    // The interface table is read first, both for the names to query and for the indexes of column
    // 2.
    int r = mib2_if_fill(&ifs);
    if (r != SNMP_NO_ERROR) {
        *cache = Mib2TableCache{};
        return r;
    }
    // One socket serves every ioctl of the fill and is closed on each path out.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // There is at most one row per interface, so the interface count is enough capacity.
    if (s < 0 || !mib2_cache_alloc(cache, ifs.count)) {
        if (s >= 0) close(s);
        mib2_cache_free(&ifs);
        return SNMP_GEN_ERR;
    }
    for (int i = 0; i < ifs.count; ++i) {
        const char* name = ifs.rows[i].name;
        // Any name beginning with "lo" is skipped, the loopback among them.
        if (strncmp(name, "lo", 2) == 0) continue;
        ifreq ifr;
        // Interfaces that are down, whose flags cannot be read, or that have no IPv4 address get
        // no row. A mask or broadcast that cannot be read is left 0.
        if (!mib2_if_ioctl(s, SIOCGIFFLAGS, name, &ifr) || !(ifr.ifr_flags & IFF_UP)) continue;
        uint32_t address, mask = 0, broadcast = 0;
        if (!ip_address_of(s, SIOCGIFADDR, name, &address)) continue;
        ip_address_of(s, SIOCGIFNETMASK, name, &mask);
        ip_address_of(s, SIOCGIFBRDADDR, name, &broadcast);
        Mib2Row* row = mib2_cache_add(cache);
        if (!row) break;
        row->word[0] = address;
        row->word[1] = static_cast<uint32_t>(mib2_if_lookup(&ifs, name));
        row->word[2] = mask;
        row->word[3] = broadcast;
        uint32_t subids[4];
        mib2_address_subids(address, subids);
        mib2_row_index(row, subids, 4);
    }
    close(s);
    mib2_cache_free(&ifs);
    // Rows come in interface order, not address order, so they are sorted by index for get-next to
    // step through.
    mib2_cache_sort(cache);
    return SNMP_NO_ERROR;
}

int addr_read(const Mib2Row* row, int column, SnmpValue* value) {
    switch (column) {
        case 1:
            mib2_set_address(value, row->word[0]);
            return SNMP_NO_ERROR;
        case 2:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[1]));
            return SNMP_NO_ERROR;
        case 3:
            mib2_set_address(value, row->word[2]);
            return SNMP_NO_ERROR;
        case 4:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(ntohl(row->word[3]) & 1));
            return SNMP_NO_ERROR;
        case 5:
            // ipAdEntReasmMaxSize: the kernel reassembles datagrams up to
            // the largest IPv4 datagram.
            mib2_set_integer(value, SNMP_INTEGER, 65535);
            return SNMP_NO_ERROR;
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

// --- ipRouteTable ----------------------------------------------------------------------------

// "%s %x %x %x %u %d %d %x ...": interface, destination, gateway, flags,
// references, use, metric, mask.  Words: 0 destination, 1 interface index,
// 2 next hop, 3 mask, 4 flags, 5 metric.
bool route_line(const char* line, const Mib2TableCache* ifs, Mib2Row* row) {
    char device[IFNAMSIZ];
    unsigned destination, gateway, flags, refs, mask;
    int use, metric;
    // %15s leaves room for the NUL in the IFNAMSIZ buffer. The header line fails within its hex
    // fields and yields fewer than 8 items, so it is not a row.
    if (sscanf(line, "%15s %x %x %x %u %d %d %x", device, &destination, &gateway, &flags, &refs,
               &use, &metric, &mask) != 8)
        return false;
    // The kernel prints each address as the 32-bit word it holds in network
    // order: read back into a word, its bytes are the address.
    row->word[0] = destination;
    // A device missing from /proc/net/dev gets interface index 0.
    row->word[1] = static_cast<uint32_t>(mib2_if_lookup(ifs, device));
    row->word[2] = gateway;
    row->word[3] = mask;
    row->word[4] = flags;
    row->word[5] = static_cast<uint32_t>(metric);
    uint32_t subids[4];
    mib2_address_subids(destination, subids);
    // The index is the destination alone; a row whose index does not fit is reported as not a row.
    return mib2_row_index(row, subids, 4) != 0;
}

int route_fill(Mib2TableCache* cache) {
    return mib2_fill_lines(cache, "route", route_line);
}

int route_read(const Mib2Row* row, int column, SnmpValue* value) {
    uint32_t flags = row->word[4];
    switch (column) {
        case 1:
            mib2_set_address(value, row->word[0]);
            return SNMP_NO_ERROR;
        case 2:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[1]));
            return SNMP_NO_ERROR;
        case 3:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[5]));
            return SNMP_NO_ERROR;
        case 4:
        case 5:
        case 6:
        case 12:
            // ipRouteMetric2-5: the kernel keeps one metric; the others are
            // "not used" (-1, RFC 1213).
            mib2_set_integer(value, SNMP_INTEGER, -1);
            return SNMP_NO_ERROR;
        case 10:
            // ipRouteAge: the kernel's routes are not aged.
            mib2_set_integer(value, SNMP_INTEGER, 0);
            return SNMP_NO_ERROR;
        case 7:
            mib2_set_address(value, row->word[2]);
            return SNMP_NO_ERROR;
        case 8:
            mib2_set_integer(value, SNMP_INTEGER,
                             !(flags & RTF_UP)       ? 2
                             : (flags & RTF_GATEWAY) ? 4
                                                     : 3);
            return SNMP_NO_ERROR;
        case 9:
            // ipRouteProto is icmp(4) for a route the kernel marks dynamic, and otherwise
            // local(2).
            mib2_set_integer(value, SNMP_INTEGER, (flags & RTF_DYNAMIC) ? 4 : 2);
            return SNMP_NO_ERROR;
        case 11:
            mib2_set_address(value, row->word[3]);
            return SNMP_NO_ERROR;
        case 13:
            // ipRouteInfo is zeroDotZero for every route.
            mib2_set_zero_dot_zero(value);
            return SNMP_NO_ERROR;
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

// --- ipNetToMediaTable ----------------------------------------------------------------------

// Columns 1-3 as atTable's; 4, the type, from the entry's flags.
int media_read(const Mib2Row* row, int column, SnmpValue* value) {
    // Columns 1-3 and any unknown column go to mib2_arp_read, which answers no such name for the
    // unknown ones.
    if (column != 4) return mib2_arp_read(row, column, value);
    uint32_t flags = row->word[2];
    // Word 2 holds the ARP flags. ipNetToMediaType is invalid(2) for an incomplete entry (no
    // ATF_COM), static(4) for a permanent one, and otherwise dynamic(3).
    mib2_set_integer(value, SNMP_INTEGER, !(flags & ATF_COM) ? 2 : (flags & ATF_PERM) ? 4 : 3);
    return SNMP_NO_ERROR;
}

// Column lists ascend as Mib2Table requires, and each read function answers exactly the columns of
// its list.
constexpr uint8_t ADDR_COLUMNS[] = {1, 2, 3, 4, 5};
constexpr uint8_t ROUTE_COLUMNS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
constexpr uint8_t IP_MEDIA_COLUMNS[] = {1, 2, 3, 4};
const Mib2Table ADDR_TABLE = {ADDR_COLUMNS, sizeof ADDR_COLUMNS, addr_fill, addr_read};
const Mib2Table ROUTE_TABLE = {ROUTE_COLUMNS, sizeof ROUTE_COLUMNS, route_fill, route_read};
const Mib2Table MEDIA_TABLE = {IP_MEDIA_COLUMNS, sizeof IP_MEDIA_COLUMNS, mib2_media_fill,
                               media_read};

// Elements ascend by arc: scalars 1-19, the three tables at 20-22, and the scalar
// ipRoutingDiscards at 23 after them.
const Mib2Element IP_ELEMENTS[] = {
    {1, nullptr},       {2, nullptr},       {3, nullptr},  {4, nullptr},  {5, nullptr},
    {6, nullptr},       {7, nullptr},       {8, nullptr},  {9, nullptr},  {10, nullptr},
    {11, nullptr},      {12, nullptr},      {13, nullptr}, {14, nullptr}, {15, nullptr},
    {16, nullptr},      {17, nullptr},      {18, nullptr}, {19, nullptr}, {20, &ADDR_TABLE},
    {21, &ROUTE_TABLE}, {22, &MEDIA_TABLE}, {23, nullptr}};

// The count follows from the array, so adding an element needs no other edit here, though
// ip_read_scalar must still answer any new scalar arc.
const Mib2Group IP_GROUP = {IP_PREFIX, sizeof IP_PREFIX, IP_ELEMENTS,
                            sizeof IP_ELEMENTS / sizeof IP_ELEMENTS[0], ip_read_scalar};

}  // namespace

int mib2_ip_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&IP_GROUP, oid, value);
}

int mib2_ip_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&IP_GROUP, oid, value);
}
