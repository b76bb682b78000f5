// MIB-II from the kernel's files: the interfaces, at, ip, icmp, tcp and udp
// groups (1.3.6.1.2.1.2-7) are not kept by the device; their get and get-next
// functions read /proc/net/dev, /proc/net/snmp, /proc/net/route,
// /proc/net/arp, /proc/net/tcp and /proc/net/udp and the interface ioctls at
// the moment of the request.  Their set is mib_set_readonly.
//
// Tables go through a Mib2TableCache: the file is read once, its rows built
// on the heap with their index as BER sub-identifiers and sorted.  Within
// an agent's request the rows, and the text of /proc/net/snmp, are kept as a
// snapshot that every object of the request reads, and the next GetNext of
// the same walk too; any other request reads afresh.  Scalars of
// /proc/net/snmp are matched to their column by the names of the header line,
// so kernels that add or move columns still answer the right counter.
//
// Everything here runs in a task or in the kernel context and never waits.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>

#include "snmp/ber.h"

struct MibSubtree;

// The directory of the kernel's network files: "/proc/net" (the board's own
// in its network namespace).  Tests point it at files of their own.
extern const char* g_mib2_proc_dir;

// --- The registry's functions (snmp/mib2/<group>.cpp) ---------------------------------
int mib2_if_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_if_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_at_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_at_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_ip_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_ip_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_icmp_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_icmp_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_tcp_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_tcp_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_udp_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib2_udp_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);

// --- Snapshots -----------------------------------------------------------------------------
// The agent brackets each request: keep 0 drops the snapshots, so that the
// request reads the kernel's files afresh; keep 1 (the next GetNext of a
// walk) answers from what the walk read so far.  Reads outside a request
// are fresh each time.
void mib2_request_begin(int keep);
void mib2_request_end();

// --- Readers -------------------------------------------------------------------------------
// The value of the column named `column` in the line of /proc/net/snmp that
// follows the header line of `group` ("Ip", "Icmp", "Tcp", "Udp"), as the
// low 32 bits; SNMP_NO_ERROR, or SNMP_NO_SUCH_NAME for a missing file, line
// or column.
int mib2_read_proc_snmp(const char* group, const char* column, int32_t* value);
// Field n (1-based, behind "name:") of one /proc/net/dev interface line, as
// the low 32 bits; 1, or 0 when the line has no such field.
int mib2_if_counters(const char* line, int field, uint32_t* value);
// The interface index of a name (the whole name, `length` bytes): its line
// number in /proc/net/dev after the two header lines; 0 when none.
int mib2_if_index(const char* name, size_t length);

// --- The table cache (snmp/mib2/cache.cpp) -------------------------------------------------
constexpr int MIB2_WORDS = 10;
struct Mib2Row {
    uint8_t index[OID_COMPARE_FIELD];  // BER sub-identifiers, zero-padded
    uint8_t index_length;
    uint8_t mac_length;
    uint8_t mac[6];
    char name[IFNAMSIZ];        // the interface of the row
    uint32_t word[MIB2_WORDS];  // the row's columns; addresses as in memory (network order)
};
struct Mib2TableCache {
    Mib2Row* rows = nullptr;
    int count = 0;
    int capacity = 0;
};

// Reads a file of g_mib2_proc_dir whole into a heap text with a NUL (free()
// it); *lines gets its line count.  nullptr (after "fopen(<path>): %m" unless
// quiet) when it cannot be read.
char* mib2_read_file(const char* name, int* lines, int quiet = 0);
// Rows for at most capacity entries; 1, or 0 without memory.
int mib2_cache_alloc(Mib2TableCache* cache, int capacity);
// The next free row (zeroed), or nullptr when the cache is full.
Mib2Row* mib2_cache_add(Mib2TableCache* cache);
// Sets a row's index from n sub-identifiers; 0 when they do not fit.
int mib2_row_index(Mib2Row* row, const uint32_t* subids, int n);
// An IPv4 address as it lies in memory (network order) as 4 sub-identifiers.
void mib2_address_subids(uint32_t address, uint32_t* subids);
void mib2_cache_sort(Mib2TableCache* cache);
void mib2_cache_free(Mib2TableCache* cache);

// The interfaces of /proc/net/dev as rows (index the line number, name, the
// eight counters of ifTable); SNMP_NO_SUCH_NAME when the file cannot be read.
int mib2_if_fill(Mib2TableCache* cache);
// The index of the row whose name is exactly name; 0 when none.
int mib2_if_lookup(const Mib2TableCache* ifs, const char* name);
// One interface ioctl on socket s (a new one when s is -1) into *ifr; false
// when it fails.
bool mib2_if_ioctl(int s, unsigned long request, const char* name, struct ifreq* ifr);
// Builds the rows of a file line by line: parse fills a row from a line, with
// the interfaces at hand for their indexes, and returns false for a line that
// is no row.  The rows are sorted.  SNMP_NO_SUCH_NAME when the file or
// /proc/net/dev cannot be read.
using Mib2LineParser = bool (*)(const char* line, const Mib2TableCache* ifs, Mib2Row* row);
int mib2_fill_lines(Mib2TableCache* cache, const char* file, Mib2LineParser parse);
// The ARP entries of /proc/net/arp (words 0 interface index, 1 address,
// 2 flags; the MAC), indexed for atTable (interface index, 1 and the
// address) or for ipNetToMediaTable (interface index and the address).
int mib2_at_fill(Mib2TableCache* cache);
int mib2_media_fill(Mib2TableCache* cache);
// Columns 1-3 of an ARP entry, the same in both tables: interface index, MAC,
// address; SNMP_NO_SUCH_NAME for any other column.
int mib2_arp_read(const Mib2Row* row, int column, SnmpValue* value);
// The sockets of /proc/net/tcp or /proc/net/udp, and those of tcp6 or udp6
// that IPv4 reaches (unspecified or IPv4-mapped addresses of sockets that
// are not v6only); words 0 local address, 1 local port, 2 remote address,
// 3 remote port, 4 kernel state.
// The index holds the local pair, and the remote pair when with_remote.
int mib2_conn_fill(Mib2TableCache* cache, const char* file, int with_remote);

// --- Groups of scalars and tables -----------------------------------------------------------
// A table under a group: the entry is <group>.<arc>.1, its objects
// <entry>.<column>.<index>.  fill builds the rows (an SNMP error status),
// read answers one column of one row.
struct Mib2Table {
    const uint8_t* columns;  // ascending
    int column_count;
    int (*fill)(Mib2TableCache* cache);
    int (*read)(const Mib2Row* row, int column, SnmpValue* value);
};
// One object of a group: a scalar <group>.<arc>.0, or a table.
struct Mib2Element {
    uint8_t arc;
    const Mib2Table* table;  // nullptr for a scalar
};
struct Mib2Group {
    const uint8_t* prefix;  // BER content of the group's object
    int prefix_length;
    const Mib2Element* elements;  // ascending by arc
    int count;
    int (*scalar)(int arc, SnmpValue* value);
};
int mib2_group_get(const Mib2Group* group, SnmpOid* oid, SnmpValue* value);
int mib2_group_getnext(const Mib2Group* group, SnmpOid* oid, SnmpValue* value);

// Value helpers.
void mib2_set_integer(SnmpValue* value, uint8_t type, int32_t v);
void mib2_set_address(SnmpValue* value, uint32_t address);
void mib2_set_octets(SnmpValue* value, const uint8_t* bytes, int n);
void mib2_set_zero_dot_zero(SnmpValue* value);
// A scalar of /proc/net/snmp by its column name into value with the type.
int mib2_proc_scalar(const char* group, const char* column, uint8_t type, SnmpValue* value);
