// The MIB engine: the subtree registry, the three MIB operations, the
// default table functions and the printer forwarding variants.
#include "snmp/mib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/param_file.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/peripheral_io.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/epson_answer.h"
#include "snmp/media_mib.h"
#include "snmp/mib2/mib2.h"
#include "snmp/port_mib.h"

// The printer index of the row access under way: the table functions set it just before a row is
// read or written, so it holds the index of the most recent such access.
int g_mib_printer = 0;

namespace {

// Per task one Get nesting count and one GetNext mark, and one more slot for
// calls made outside any task.
uint8_t s_get_depth[TASK_MAX + 1];
// Set while a GetNext walk runs in the task, so a walk started again from inside one (by a handler
// or a printer forwarding) is answered noSuchName instead of starting a second walk.
uint8_t s_in_getnext[TASK_MAX + 1];

// ipAdEntIfIndex.<own address>: answered as 1 whatever the kernel says.
constexpr uint8_t IP_AD_ENT_IF_INDEX[] = {0x2B, 6, 1, 2, 1, 4, 20, 1, 2};
// Room for the prefix plus four address bytes of up to two BER bytes each: a byte of 128 or more
// takes 0x81 and its low seven bits.
uint8_t s_own_addr_oid[sizeof IP_AD_ENT_IF_INDEX + 8];
// Stays 0 until mib_set_own_addr_oid runs, which keeps the own-address answer in mib_get switched
// off.
int s_own_addr_length = 0;

// The Set being checked: the object whose checks run and the parameter
// values collected so far (line: the object's number).
struct SetCheck {
    // True between mib_set_check_begin and mib_set_check_end; while set, writes are checked and
    // collected but never stored.
    bool active = false;
    // The number given by mib_set_check_object, copied into each collected value as its line, so a
    // refused value can be traced back to its object.
    int number = 0;
    // Parameter values in the order their objects were set, checked and stored together by
    // mib_set_check_end.
    std::vector<ParamFileLine> values;
};
// One check for the whole process: a second Set begun before the first ends clears the values of
// the first.
SetCheck s_check;

// The ip_set_by value that a stored ip_addr brings with it.
const char* address_set_by() {
    // The task named OSVA SNMPD gets "5", any other caller "1"; the value goes to ip_set_by with a
    // stored ip_addr.
    return strcmp(task_name(task_self()), "OSVA SNMPD") == 0 ? "5" : "1";
}

// Ids outside 0..TASK_MAX-1, a negative one for a call outside any task included, all share the
// last slot.
int task_slot() {
    int id = task_self();
    return id >= 0 && id < TASK_MAX ? id : TASK_MAX;
}

// Matching bytes is enough: the prefix's last byte has its top bit clear, so it ends a
// sub-identifier in the object too.
bool leads(const MibSubtree& st, const SnmpOid* oid) {
    return oid->length >= st.prefix_length &&
           memcmp(oid->content, st.prefix, st.prefix_length) == 0;
}

// Suffix order of a row and a search suffix of any length.
int suffix_compare(const MibVar& row, const uint8_t* suffix, int length) {
    // Bytes decide first, then length, so a row whose suffix is a strict prefix of the search
    // comes first: row 01 against 01 02 gives -1.
    int common = row.suffix_length < length ? row.suffix_length : length;
    int c = memcmp(row.suffix, suffix, static_cast<size_t>(common));
    if (c) return c < 0 ? -1 : 1;
    return row.suffix_length < length ? -1 : row.suffix_length > length ? 1 : 0;
}

// The first enabled match in registry order wins; the walk stops at the terminating row, whose
// prefix length is 0.
MibSubtree* first_leading(const SnmpOid* oid) {
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
        if (st->enabled && leads(*st, oid)) return st;
    return nullptr;
}

// The caller keeps plen plus slen within the object's content; mib_hp_from_printer checks this
// before calling.
void set_object(SnmpOid* oid, const uint8_t* prefix, int plen, const uint8_t* suffix, int slen) {
    memcpy(oid->content, prefix, static_cast<size_t>(plen));
    if (slen > 0) memcpy(oid->content + plen, suffix, static_cast<size_t>(slen));
    oid->length = static_cast<uint8_t>(plen + slen);
    oid->tag = SNMP_OID;
}

// Out-of-range indexes and empty port slots are not Epson.
bool is_epson(int printer) {
    return printer >= 0 && printer < PORT_MAX && g_port_top[printer] &&
           g_port_top[printer]->maker == MAKER_EPSON;
}

// Widths 1 and 2 are zero-extended, so they are never negative; width 4 is copied as it lies; any
// other width is genErr.
int read_integer(const void* p, int size, int32_t* out) {
    switch (size) {
        case 1:
            *out = *static_cast<const uint8_t*>(p);
            return SNMP_NO_ERROR;
        case 2: {
            uint16_t v;
            memcpy(&v, p, 2);
            *out = v;
            return SNMP_NO_ERROR;
        }
        case 4:
            memcpy(out, p, 4);
            return SNMP_NO_ERROR;
        default:
            return SNMP_GEN_ERR;
    }
}

// Writes an integer into storage of the row's width (p null: only checks);
// a value that does not fit the width is refused.
int write_integer(void* p, int size, int32_t v) {
    // Widths 1 and 2 refuse negative and oversized values: 256 into width 1 is badValue. Width 4
    // takes any int32.
    switch (size) {
        case 1:
            if (v < 0 || v > 0xFF) return SNMP_BAD_VALUE;
            if (p) *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
            return SNMP_NO_ERROR;
        case 2: {
            if (v < 0 || v > 0xFFFF) return SNMP_BAD_VALUE;
            uint16_t w = static_cast<uint16_t>(v);
            if (p) memcpy(p, &w, 2);
            return SNMP_NO_ERROR;
        }
        case 4:
            if (p) memcpy(p, &v, 4);
            return SNMP_NO_ERROR;
        default:
            return SNMP_GEN_ERR;
    }
}

// A row names its handler by number; a number with no handler gives genErr rather than a call.
int call_handler(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    MibVarHandler handler = mib_handler(row->handler);
    if (!handler) return SNMP_GEN_ERR;
    return handler(row, buffer, length, is_set);
}

// An octet answer of a handler: at most room bytes, a NUL behind them.
int handler_octets(MibVar* row, SnmpValue* value, int room) {
    // n goes in as the room and comes back as the length the handler wrote; clamping it to 0..room
    // keeps the NUL and length inside the content whatever the handler reports.
    int n = room;
    int r = call_handler(row, value->octets, &n, 0);
    if (n < 0) n = 0;
    if (n > room) n = room;
    value->octets[n] = 0;
    value->length = static_cast<int16_t>(n);
    return r;
}

// --- Forwarding variants ------------------------------------------------------------------

int printer_first_get(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    // Only noSuchName from the printer falls back to the table; any other answer from the printer,
    // errors included, stands.
    int r = port_mib_get(oid, value, printer);
    return r == SNMP_NO_SUCH_NAME ? mib_table_get(oid, st, value, printer) : r;
}

int printer_first_set(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    int r = port_mib_set(oid, value, printer);
    return r == SNMP_NO_SUCH_NAME ? mib_table_set(oid, st, value, printer) : r;
}

int printer_first_getnext(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    // port_mib_get_next may change oid before it fails, so the table continues from the object
    // that was asked for.
    SnmpOid asked = *oid;
    int r = port_mib_get_next(oid, value, printer);
    if (r != SNMP_NO_SUCH_NAME) return r;
    *oid = asked;
    return mib_table_getnext(oid, st, value, printer);
}

// An OBJECT IDENTIFIER answer that still carries a nested tag 6 and length.
void strip_nested_oid(SnmpValue* value) {
    // Drops the two leading bytes when the content begins with tag 6: 06 03 2B 06 01 of length 5
    // becomes 2B 06 01 of length 3.
    if (value->type != SNMP_OID || value->length < 2 || value->octets[0] != SNMP_OID) return;
    value->length = static_cast<int16_t>(value->length - 2);
    memmove(value->octets, value->octets + 2, static_cast<size_t>(value->length));
}

int epson_get(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    int r = printer_first_get(oid, st, value, printer);
    strip_nested_oid(value);
    return r;
}

// No table fallback: an object the printer does not know stays unknown.
int epson_set(SnmpOid* oid, MibSubtree*, SnmpValue* value, int printer) {
    return port_mib_set(oid, value, printer);
}

int epson_getnext(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    int r = printer_first_getnext(oid, st, value, printer);
    strip_nested_oid(value);
    return r;
}

// BER content of 1.3.6.1.2.1.43, 1.3.6.1.2.1.25 and 1.3.6.1.4.1.11.2.3.9.4.2; mib_hp_to_printer
// and mib_hp_from_printer map between these and the channel's form.
constexpr uint8_t PRINTER_MIB[] = {0x2B, 6, 1, 2, 1, 43};
constexpr uint8_t HOST_RESOURCES[] = {0x2B, 6, 1, 2, 1, 25};
constexpr uint8_t HP_PRINTER[] = {0x2B, 6, 1, 4, 1, 11, 2, 3, 9, 4, 2};

// The object is sent in the channel's form; one that does not map is noSuchName and never reaches
// the printer.
int hp_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int printer) {
    SnmpOid channel;
    if (!mib_hp_to_printer(oid, &channel)) return SNMP_NO_SUCH_NAME;
    return port_mib_get(&channel, value, printer);
}

int hp_set(SnmpOid* oid, MibSubtree*, SnmpValue* value, int printer) {
    SnmpOid channel;
    if (!mib_hp_to_printer(oid, &channel)) return SNMP_NO_SUCH_NAME;
    return port_mib_set(&channel, value, printer);
}

int hp_getnext(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    // An object ahead of the subtree restarts at its prefix, so the printer walks from the start
    // of the mapped tree.
    if (!leads(*st, oid)) set_object(oid, st->prefix, st->prefix_length, nullptr, 0);
    SnmpOid channel;
    if (!mib_hp_to_printer(oid, &channel)) return SNMP_NO_SUCH_NAME;
    int r = port_mib_get_next(&channel, value, printer);
    if (r != SNMP_NO_ERROR) return r;
    // The printer's answer is mapped back and may land in another of the three trees; mib_getnext
    // then passes over an answer outside the subtree that gave it.
    return mib_hp_from_printer(&channel, oid) ? SNMP_NO_ERROR : SNMP_NO_SUCH_NAME;
}

// --- The registry ------------------------------------------------------------------------

struct RegistryRow {
    // Rows are installed in g_mib_registry at this id, so search order follows the id values, not
    // the order of REGISTRY.
    MibTreeId id;
    // mib_registry_init puts 0x2B (1.3) in front of the encoded text.
    const char* prefix;  // dotted, behind 1.3
    MibFunction get, set, getnext;
    // 0 keeps the subtree out of every search until mib_enable_family turns it on.
    uint8_t enabled;
};

// Kernel groups: their get and get-next read the kernel's files.
#define KERNEL(group) mib2_##group##_get, mib_set_readonly, mib2_##group##_getnext
// Registry rows take their get, set and get-next functions from these macros.
#define TABLE mib_table_get, mib_table_set, mib_table_getnext
#define PRINTER_FIRST printer_first_get, printer_first_set, printer_first_getnext
#define EPSON_FORWARD epson_get, epson_set, epson_getnext

// clang-format off
const RegistryRow REGISTRY[] = {
    {MIB_SYSTEM, "6.1.2.1.1", TABLE, 1},
    {MIB_INTERFACES, "6.1.2.1.2", KERNEL(if), 1},
    {MIB_AT, "6.1.2.1.3", KERNEL(at), 1},
    {MIB_IP, "6.1.2.1.4", KERNEL(ip), 1},
    {MIB_ICMP, "6.1.2.1.5", KERNEL(icmp), 1},
    {MIB_TCP, "6.1.2.1.6", KERNEL(tcp), 1},
    {MIB_UDP, "6.1.2.1.7", KERNEL(udp), 1},
    {MIB_TRANSMISSION, "6.1.2.1.10", TABLE, 1},
    {MIB_SNMP, "6.1.2.1.11", TABLE, 1},
    {MIB_HOST_RESOURCES, "6.1.2.1.25", TABLE, 1},
    {MIB_PRINTER, "6.1.2.1.43", TABLE, 1},
    {MIB_HP_SERVER, "6.1.4.1.11.2.3.9.1.1", TABLE, 1},
    {MIB_HP_PRINTER, "6.1.4.1.11.2.3.9.4.2", hp_get, hp_set, hp_getnext, 0},
    {MIB_HP_IF, "6.1.4.1.11.2.4.1", TABLE, 1},
    {MIB_HP_42, "6.1.4.1.11.2.4.2", TABLE, 0},
    {MIB_HP_NET, "6.1.4.1.11.2.4.3", TABLE, 1},
    {MIB_HP_13, "6.1.4.1.11.2.13", TABLE, 1},
    {MIB_HP_15, "6.1.4.1.11.2.15", TABLE, 1},
    {MIB_683_1, "6.1.4.1.683.1", TABLE, 1},
    {MIB_683_2, "6.1.4.1.683.2", TABLE, 1},
    {MIB_683_4, "6.1.4.1.683.4", TABLE, 1},
    {MIB_683_6, "6.1.4.1.683.6", TABLE, 1},
    {MIB_EPSON_1, "6.1.4.1.1248.1.1", EPSON_FORWARD, 0},
    {MIB_EPSON_2, "6.1.4.1.1248.1.2.2", EPSON_FORWARD, 0},
    {MIB_OKI_1, "6.1.4.1.2001.1.1.1.1", PRINTER_FIRST, 0},
    {MIB_OKI_2, "6.1.4.1.2001.1.2.683", PRINTER_FIRST, 0},
    {MIB_PPM_GENERAL, "6.1.4.1.2699.1.2.1.1", TABLE, 1},
    {MIB_PPM_PRINTER, "6.1.4.1.2699.1.2.1.2.1", TABLE, 1},
    {MIB_PPM_PORT, "6.1.4.1.2699.1.2.1.3.1", TABLE, 1},
    {MIB_HALVANI, "6.1.4.1.3952.43", mib_table_get, mib_table_set, pjl_media_mib, 1},
    {MIB_PRIVATE, "6.1.4.1.4871.2", TABLE, 1},
    {MIB_PRIVATE_PRINTER, "6.1.4.1.4871.3", TABLE, 0},
    {MIB_ALERTS, "6.1.4.1.4871.4", PRINTER_FIRST, 0},
    {MIB_25816, "6.1.4.1.25816", PRINTER_FIRST, 0},
    {MIB_33241, "6.1.4.1.33241.1", PRINTER_FIRST, 0},
};
// clang-format on

#undef KERNEL
#undef TABLE
#undef PRINTER_FIRST
#undef EPSON_FORWARD
// One row per tree id, so every slot of g_mib_registry is filled by mib_registry_init.
static_assert(sizeof REGISTRY / sizeof REGISTRY[0] == MIB_TREES);

}  // namespace

// One slot per tree id plus a zeroed last slot whose prefix length 0 ends every registry walk.
MibSubtree g_mib_registry[MIB_TREES + 1];

// --- Registry set-up (mib_init) ------------------------------------------------------

int mib_oid_from_text(const char* dotted, uint8_t* out, int capacity) {
    // "6.1.2.1.1" becomes 06 01 02 01 01 and answers 5.
    int n = 0;
    const char* p = dotted;
    while (*p) {
        char* end;
        unsigned long v = strtoul(p, &end, 10);
        // An empty component ("6..1") or any character other than a digit or a dot is refused with
        // -1.
        if (end == p || (*end && *end != '.')) return -1;
        // A sub-identifier that would run past capacity gives -1.
        int w = oid_put_subid(static_cast<uint32_t>(v), out + n, out + capacity);
        if (!w) return -1;
        n += w;
        p = *end ? end + 1 : end;
    }
    return n;
}

// Rebuilds every slot from REGISTRY; MibSubtree{} leaves each slot's table empty with a count of
// 0.
void mib_registry_init() {
    for (int i = 0; i < MIB_TREES; ++i) {
        const RegistryRow& r = REGISTRY[i];
        MibSubtree& st = g_mib_registry[r.id];
        st = MibSubtree{};
        st.prefix[0] = 0x2B;
        int n = mib_oid_from_text(r.prefix, st.prefix + 1, MIB_PREFIX_MAX - 1);
        // A prefix that does not encode is stored as length 0.
        st.prefix_length = static_cast<uint8_t>(n > 0 ? n + 1 : 0);
        st.get = r.get;
        st.set = r.set;
        st.getnext = r.getnext;
        st.enabled = r.enabled;
    }
    // The terminator that the registry walks stop at.
    g_mib_registry[MIB_TREES] = MibSubtree{};
}

// --- Object order ---------------------------------------------------------------------------

int mib_oid_order(const uint8_t* a, int alen, const uint8_t* b, int blen) {
    // Compares sub-identifier by sub-identifier as numbers, not bytes: 128 (81 00) comes after 5
    // (05), and 1.3.6.1.2 comes before 1.3.6.1.2.1.
    const uint8_t *pa = a, *pb = b, *ea = a + alen, *eb = b + blen;
    while (pa < ea && pb < eb) {
        const uint8_t *qa = pa, *qb = pb;
        int64_t x = oid_get_subid(&qa, ea), y = oid_get_subid(&qb, eb);
        if (x < 0 || y < 0) {
            // A sub-identifier that does not decode counts as larger than
            // any; between two such, the remaining bytes decide.
            if (x >= 0) return -1;
            if (y >= 0) return 1;
            size_t na = static_cast<size_t>(ea - pa), nb = static_cast<size_t>(eb - pb);
            int c = memcmp(pa, pb, na < nb ? na : nb);
            if (c) return c < 0 ? -1 : 1;
            return na < nb ? -1 : na > nb ? 1 : 0;
        }
        if (x != y) return x < y ? -1 : 1;
        pa = qa;
        pb = qb;
    }
    // When all shared sub-identifiers are equal, the shorter object comes first.
    return pa < ea ? 1 : pb < eb ? -1 : 0;
}

// --- The three operations -------------------------------------------------------------------

int mib_get(SnmpOid* oid, SnmpValue* value, int printer_index) {
    // Each of the three operations calls mib_init before it reads the registry.
    mib_init();
    uint8_t& depth = s_get_depth[task_slot()];
    // At most two gets nest within one task: a handler may run one get of its own, and a third is
    // answered noSuchName.
    if (depth >= 2) return SNMP_NO_SUCH_NAME;
    ++depth;
    MibSubtree* st = first_leading(oid);
    int r = st ? st->get(oid, st, value, printer_index) : SNMP_NO_SUCH_NAME;
    // The own address is answered only once the IP subtree has said noSuchName and the object
    // matches it exactly, byte for byte.
    if (st == &g_mib_registry[MIB_IP] && r == SNMP_NO_SUCH_NAME && s_own_addr_length &&
        oid->length == s_own_addr_length &&
        memcmp(oid->content, s_own_addr_oid, static_cast<size_t>(s_own_addr_length)) == 0) {
        *value = SnmpValue{};
        value->type = SNMP_INTEGER;
        value->length = 4;
        value->integer = 1;
        r = SNMP_NO_ERROR;
    }
    // No path returns between the increment and here, so the count always comes back down.
    --depth;
    return r;
}

// During a check, only objects whose subtree sets through the table (or refuses writes) are
// called; a forwarding subtree answers noError unseen, so nothing is sent to a printer before the
// Set is known to be good.
int mib_set(SnmpOid* oid, SnmpValue* value, int printer_index) {
    mib_init();
    MibSubtree* st = first_leading(oid);
    if (!st) return SNMP_NO_SUCH_NAME;
    // A printer's objects are checked by the printer when it is sent them.
    if (s_check.active && st->set != mib_table_set && st->set != mib_set_readonly)
        return SNMP_NO_ERROR;
    return st->set(oid, st, value, printer_index);
}

// The order a Set needs: begin, then mib_set_check_object and mib_set for each object, then
// mib_set_check_end; afterwards the writes run again with the check off.
void mib_set_check_begin() {
    s_check.active = true;
    s_check.number = 0;
    s_check.values.clear();
}

void mib_set_check_object(int number) {
    s_check.number = number;
}

int mib_set_checking() {
    return s_check.active ? 1 : 0;
}

// The check ends first, so an early return cannot leave it active; the values are swapped out,
// which leaves the collection empty for the next Set.
int mib_set_check_end(int* number) {
    s_check.active = false;
    std::vector<ParamFileLine> values;
    values.swap(s_check.values);
    if (values.empty()) return SNMP_NO_ERROR;
    // Together, as the lines of one file: a value that another of the same
    // Set makes wrong is refused too.
    std::vector<std::string> reasons = params_file_check(values);
    // The first value with a reason names its object through number; params_file_check is expected
    // to give one reason per line, in order.
    for (size_t i = 0; i < values.size(); ++i)
        if (!reasons[i].empty()) {
            *number = values[i].line;
            return SNMP_BAD_VALUE;
        }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ParamFileLine& l : values) pairs.emplace_back(l.key, l.value);
    // All pairs are fitted in one call; if that does not store them, the first object of the Set
    // is named.
    if (params_fit(pairs, address_set_by()) != PARAMS_STORED) {
        *number = values[0].line;
        return SNMP_GEN_ERR;
    }
    return SNMP_NO_ERROR;
}

// Visits the subtrees in registry order and stops at the first one that gives an answer past the
// asked object.
int mib_getnext(SnmpOid* oid, SnmpValue* value, int printer_index) {
    mib_init();
    uint8_t& busy = s_in_getnext[task_slot()];
    if (busy) return SNMP_NO_SUCH_NAME;
    busy = 1;
    const SnmpOid asked = *oid;
    int result = SNMP_NO_SUCH_NAME;
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st) {
        if (!st->enabled) continue;
        if (!leads(*st, oid)) {
            // An object after this subtree's prefix cannot have a successor inside the subtree.
            if (mib_oid_order(oid->content, oid->length, st->prefix, st->prefix_length) > 0)
                continue;  // the object lies beyond this subtree
            // An object before the subtree starts the subtree from its prefix.
            set_object(oid, st->prefix, st->prefix_length, nullptr, 0);
        }
        int r = st->getnext(oid, st, value, printer_index);
        if (r == SNMP_NO_SUCH_NAME) continue;
        if (r == SNMP_NO_ERROR &&
            (!leads(*st, oid) ||
             mib_oid_order(oid->content, oid->length, asked.content, asked.length) <= 0)) {
            // An answer that does not move forward within the subtree that
            // gave it (a printer's, say) ends that subtree.
            *oid = asked;
            continue;
        }
        // noError or any error other than noSuchName ends the walk and is the answer.
        result = r;
        break;
    }
    // On noSuchName, oid is the asked object again, whatever the subtrees did to it.
    if (result == SNMP_NO_SUCH_NAME) *oid = asked;
    busy = 0;
    return result;
}

// --- Default table functions -----------------------------------------------------------------

int mib_var_compare(const MibVar* a, const MibVar* b) {
    return suffix_compare(*a, b->suffix, b->suffix_length);
}

// Binary search: the table must be sorted by mib_var_sort. A suffix longer than MIB_SUFFIX_MAX
// matches no row.
int mib_var_find(const MibVar* table, int count, const uint8_t* suffix, int length) {
    if (length > MIB_SUFFIX_MAX) return -1;
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = suffix_compare(table[mid], suffix, length);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Stable, so rows with equal suffixes keep their order, though mib_var_find may land on any of
// them.
void mib_var_sort(MibVar* table, int count) {
    // A merge sort: the printer devices' rows, added after the catalogue's,
    // leave the larger tables far from ordered, where a sort by insertion
    // costs a tenth of a start's processor time.
    std::stable_sort(table, table + count,
                     [](const MibVar& a, const MibVar& b) { return mib_var_compare(&a, &b) < 0; });
}

// The suffix is what follows the prefix, since first_leading only hands over subtrees that lead
// the object.
int mib_table_get(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    int i = mib_var_find(st->table, st->count, oid->content + st->prefix_length,
                         oid->length - st->prefix_length);
    if (i < 0) return SNMP_NO_SUCH_NAME;
    MibVar* row = &st->table[i];
    // Hidden and write-only rows look absent to Get.
    if (row->access == MIB_HIDDEN || row->access == MIB_WRITE_ONLY) return SNMP_NO_SUCH_NAME;
    g_mib_printer = printer;
    return mib_var_read(row, value);
}

// Write-only rows can be set, though Get hides them.
int mib_table_set(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    int i = mib_var_find(st->table, st->count, oid->content + st->prefix_length,
                         oid->length - st->prefix_length);
    if (i < 0) return SNMP_NO_SUCH_NAME;
    MibVar* row = &st->table[i];
    if (row->access == MIB_HIDDEN) return SNMP_NO_SUCH_NAME;
    g_mib_printer = printer;
    int r = mib_var_write(row, value);
    // While checking nothing was stored, so there is nothing to read back.
    if (s_check.active) return r;
    // The answer carries the value as stored, where the row can be read.
    SnmpValue stored;
    // A failed read keeps the value as it was sent.
    if (mib_var_read(row, &stored) == SNMP_NO_ERROR) *value = stored;
    return r;
}

// Finds the first visible, readable row after the object, for an object inside the subtree or
// ahead of it.
int mib_table_getnext(SnmpOid* oid, MibSubtree* st, SnmpValue* value, int printer) {
    if (!st->count) return SNMP_NO_SUCH_NAME;
    int plen = st->prefix_length;
    int start = 0;
    if (leads(*st, oid)) {
        const uint8_t* search = oid->content + plen;
        int slen = oid->length - plen;
        // The first row whose suffix is greater than the search suffix.
        int lo = 0, hi = st->count;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (suffix_compare(st->table[mid], search, slen) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        start = lo;
    } else if (mib_oid_order(oid->content, oid->length, st->prefix, plen) > 0) {
        return SNMP_NO_SUCH_NAME;
    }
    for (int i = start; i < st->count; ++i) {
        MibVar* row = &st->table[i];
        if (row->access == MIB_HIDDEN || row->access == MIB_WRITE_ONLY) continue;
        set_object(oid, st->prefix, plen, row->suffix, row->suffix_length);
        g_mib_printer = printer;
        // For an Epson printer each row is asked of the printer first; the table is read only when
        // the printer cannot answer it.
        if (is_epson(printer) && epson_mib_answer(oid, value, printer) == SNMP_NO_ERROR) {
            strip_nested_oid(value);
            return SNMP_NO_ERROR;
        }
        int r = mib_var_read(row, value);
        // A row that cannot be read now (a handler's noSuchName, a job
        // position beyond the list) is passed over, not the end of the walk.
        if (r == SNMP_NO_SUCH_NAME || r == SNMP_BAD_VALUE) continue;
        return r;
    }
    return SNMP_NO_SUCH_NAME;
}

int mib_set_readonly(SnmpOid*, MibSubtree*, SnmpValue*, int) {
    return SNMP_READ_ONLY;
}

// --- Rows -------------------------------------------------------------------------------------

const void* mib_var_storage(const MibVar* row) {
    // Null when the row has no storage; for parameter text rows the storage holds a pointer to the
    // text, and a null pointer reads as empty text.
    if (!row->value) return nullptr;
    if (row->bind == MIB_BIND_NET_COUNTER) net_counters();  // refreshes the snapshot
    if (row->bind == MIB_BIND_PARAM && row->type == SNMP_ROW_TEXT) {
        const char* text;
        memcpy(&text, row->value, sizeof text);
        return text ? text : "";
    }
    return row->value;
}

// Three checks in turn: the key resolves, the row's check accepts the text, and the key's form
// rule allows it; any failure is badValue.
int mib_store_parameter(const char* key, const char* text) {
    ParamKey k;
    ParamValue v;
    if (param_resolve(key, &k) != 0 || param_check(k.row, text, &v) != 0) return SNMP_BAD_VALUE;
    // Held to what the form field of the key is held to (a mask is a mask, a
    // port no other service's, a host name a host name), as a parameter file is.
    if (!params_file_check({{1, key, text, ""}}).at(0).empty()) return SNMP_BAD_VALUE;
    if (s_check.active) {
        s_check.values.push_back({s_check.number, key, text, ""});
        return SNMP_NO_ERROR;
    }
    // Only PARAMS_STORE_FAILED is an error; other answers of params_set are still noError.
    int r = params_set(key, text, 0);
    if (r == PARAMS_STORE_FAILED) return SNMP_GEN_ERR;
    // A checked value that params_set does not store is the one in force.
    if (strcmp(key, "ip_addr") == 0 && r == PARAMS_STORED)
        params_set("ip_set_by", address_set_by(), 0);
    return SNMP_NO_ERROR;
}

// The value is cleared first; text rows answer as OCTET STRING.
int mib_var_read(MibVar* row, SnmpValue* value) {
    const void* p = mib_var_storage(row);
    // From here on a row without a handler has storage, which the secret branch relies on.
    if (!p && !row->handler) return SNMP_GEN_ERR;
    uint8_t type = row->type;
    *value = SnmpValue{};
    value->type = type == SNMP_ROW_TEXT ? SNMP_OCTETS : type;
    if (row->secret && !row->handler) {
        // A secret parameter is never shown: only whether it is set.
        const char* text = static_cast<const char*>(p);
        // Non-empty text shows as MIB_SECRET_TEXT, empty as empty: the content itself never
        // leaves.
        const char* shown = text[0] ? MIB_SECRET_TEXT : "";
        value->length = static_cast<int16_t>(strlen(shown));
        memcpy(value->octets, shown, static_cast<size_t>(value->length) + 1);
        return SNMP_NO_ERROR;
    }
    if (snmp_is_integer_type(type)) {
        value->length = 4;
        if (row->handler) {
            int n = 4;
            // The handler writes the four bytes of value->integer.
            return call_handler(row, reinterpret_cast<uint8_t*>(&value->integer), &n, 0);
        }
        return read_integer(p, row->size, &value->integer);
    }
    // Octet kinds: nothing longer than the value's content area.
    int size = row->size < SNMP_VALUE_MAX ? row->size : SNMP_VALUE_MAX - 1;
    switch (type) {
        case SNMP_OCTETS:
        case SNMP_RAW:
        case SNMP_IPADDRESS: {
            if (row->handler && type != SNMP_RAW) {
                if (type != SNMP_IPADDRESS) return handler_octets(row, value, size);
                // An IpAddress from a handler is always four bytes long, whatever length the
                // handler reported.
                int r = handler_octets(row, value, 4);
                value->length = 4;
                return r;
            }
            if (!p) return SNMP_GEN_ERR;
            // IpAddress storage is read as exactly four bytes, whatever the row's size.
            if (type == SNMP_IPADDRESS) size = 4;
            memcpy(value->octets, p, static_cast<size_t>(size));
            value->length = static_cast<int16_t>(size);
            return SNMP_NO_ERROR;
        }
        case SNMP_ROW_TEXT: {
            // A text handler gets one byte less than the row's size.
            if (row->handler) return handler_octets(row, value, size > 0 ? size - 1 : 0);
            // Without a handler, a text is read up to its NUL, at most SNMP_VALUE_MAX - 1 bytes.
            size_t n = strnlen(static_cast<const char*>(p), SNMP_VALUE_MAX - 1);
            memcpy(value->octets, p, n);
            value->octets[n] = 0;
            value->length = static_cast<int16_t>(n);
            return SNMP_NO_ERROR;
        }
        case SNMP_OID: {
            if (!p) return SNMP_GEN_ERR;
            const SnmpOid* o = static_cast<const SnmpOid*>(p);
            // The content of an OBJECT IDENTIFIER, without tag or length.
            memcpy(value->octets, o->content, o->length);
            value->length = o->length;
            return SNMP_NO_ERROR;
        }
        default:
            return SNMP_GEN_ERR;
    }
}

namespace {

// The text an octet value stands for, as a row of this type takes it; an
// SNMP error status when it cannot.
int prepare_text(const MibVar* row, const SnmpValue* value, char* text) {
    // A length outside 0..SNMP_VALUE_MAX is genErr before any byte is read.
    int n = value->length;
    if (n < 0 || n > SNMP_VALUE_MAX) return SNMP_GEN_ERR;
    const uint8_t* c = value->octets;
    if (row->type == SNMP_IPADDRESS && !row->handler) {
        if (n != 4) return SNMP_BAD_VALUE;
        snprintf(text, SNMP_VALUE_MAX, "%03d.%03d.%03d.%03d", c[0], c[1], c[2], c[3]);
        return SNMP_NO_ERROR;
    }
    if (row->type == SNMP_RAW && !row->handler) {
        // Bytes become colon-separated hex: 6 bytes give 17 characters and a NUL, exactly the 18
        // that n*3 allows. Each snprintf has room for ":xx" and its NUL.
        if (n != row->size || n * 3 > SNMP_VALUE_MAX) return SNMP_BAD_VALUE;
        char* q = text;
        for (int i = 0; i < n; ++i) q += snprintf(q, 4, i ? ":%02x" : "%02x", c[i]);
        return SNMP_NO_ERROR;
    }
    // An empty OCTET STRING is refused.
    if (row->type == SNMP_OCTETS && (n < 1 || n > SNMP_VALUE_MAX)) return SNMP_GEN_ERR;
    if (n > MIB_TEXT_MAX) return SNMP_GEN_ERR;
    // A text ends at its first NUL: a value that holds one would be stored
    // cut and answered as taken.
    if (memchr(c, 0, static_cast<size_t>(n))) return SNMP_BAD_VALUE;
    memcpy(text, c, static_cast<size_t>(n));
    text[n] = 0;
    return SNMP_NO_ERROR;
}

}  // namespace

int mib_var_write(MibVar* row, SnmpValue* value) {
    if (!row->value && !row->handler) return SNMP_GEN_ERR;
    // Read-only rows refuse before anything is called or checked.
    if (row->access == MIB_READ_ONLY) return SNMP_READ_ONLY;
    bool parameter = row->bind == MIB_BIND_PARAM && row->name;
    bool writable = row->bind == MIB_BIND_VARIABLE;
    uint8_t t = value->type;
    // A handler takes only values of its row's kind.
    if (row->handler && snmp_is_integer_type(t) != snmp_is_integer_type(row->type))
        return SNMP_BAD_VALUE;
    if (t == SNMP_OCTETS || t == SNMP_RAW || t == SNMP_IPADDRESS) {
        if (row->handler) {
            static const uint8_t raw_handlers[] = {MIB_H_ADDRESS, MIB_H_WIDE_STRING,
                                                   MIB_H_WIDE_TAIL, MIB_H_STATUS_EPSON};
            // These handlers take the raw bytes and their length, with none of the text checks.
            if (memchr(raw_handlers, row->handler, sizeof raw_handlers)) {
                int n = value->length;
                return call_handler(row, value->octets, &n, 1);
            }
        }
        char text[SNMP_VALUE_MAX + 1];
        int r = prepare_text(row, value, text);
        if (r != SNMP_NO_ERROR) return r;
        // Other handlers get the checked text and its length.
        if (row->handler) {
            int n = static_cast<int>(strlen(text));
            return call_handler(row, reinterpret_cast<uint8_t*>(text), &n, 1);
        }
        if (parameter) return mib_store_parameter(row->name, text);
        // Only variable-bound OCTET or text rows with a size take unnamed storage; any other
        // unbound row is read-only, a bound one genErr.
        if (!writable || (row->type != SNMP_OCTETS && row->type != SNMP_ROW_TEXT) || !row->size)
            return writable ? SNMP_GEN_ERR : SNMP_READ_ONLY;
        // Unnamed storage takes what fits; a text keeps a byte for its NUL.
        auto* out = static_cast<uint8_t*>(const_cast<void*>(row->value));
        // A longer value is cut: an 8-byte text row keeps 7 bytes of a 20-byte value, then the
        // NUL.
        size_t room = row->type == SNMP_ROW_TEXT ? row->size - 1u : row->size;
        size_t n = static_cast<size_t>(value->length) < room ? value->length : room;
        // During a check the value has passed all the tests that apply, and nothing is written.
        if (s_check.active) return SNMP_NO_ERROR;
        memcpy(out, value->octets, n);
        if (row->type == SNMP_ROW_TEXT) out[n] = 0;
        return SNMP_NO_ERROR;
    }
    if (snmp_is_integer_type(t)) {
        if (row->handler) {
            int n = 4;
            return call_handler(row, reinterpret_cast<uint8_t*>(&value->integer), &n, 1);
        }
        if (parameter) {
            char text[16];
            // A parameter takes the integer as its decimal text, passing the same checks as text.
            snprintf(text, sizeof text, "%d", value->integer);
            return mib_store_parameter(row->name, text);
        }
        if (!writable) return SNMP_READ_ONLY;
        if (!snmp_is_integer_type(row->type)) return SNMP_BAD_VALUE;
        // Null storage makes write_integer check the width only.
        void* storage = s_check.active ? nullptr : const_cast<void*>(row->value);
        return write_integer(storage, row->size, value->integer);
    }
    return SNMP_BAD_VALUE;
}

// --- Run-time changes --------------------------------------------------------------------------

void mib_set_own_addr_oid() {
    uint8_t bytes[4];
    memcpy(bytes, &g_params.ip_addr, 4);
    int n = sizeof IP_AD_ENT_IF_INDEX;
    memcpy(s_own_addr_oid, IP_AD_ENT_IF_INDEX, sizeof IP_AD_ENT_IF_INDEX);
    for (uint8_t b : bytes) {
        if (b >= 128) s_own_addr_oid[n++] = 0x81;
        s_own_addr_oid[n++] = b & 0x7F;
    }
    s_own_addr_length = n;
}

int mib_own_addr_oid(const uint8_t** content) {
    *content = s_own_addr_oid;
    return s_own_addr_length;
}

// Installs forwarding functions and turns subtrees on or off for a family number; a number not
// handled here changes nothing.
void mib_enable_family(int family, int on) {
    mib_init();
    MibSubtree* r = g_mib_registry;
    uint8_t e = on ? 1 : 0;
    auto install = [&](MibTreeId id, MibFunction get, MibFunction set, MibFunction getnext) {
        r[id].get = get;
        r[id].set = set;
        r[id].getnext = getnext;
        r[id].enabled = e;
    };
    switch (family) {
        case 1:
            // install also sets enabled, so turning this family off disables both trees outright
            // instead of putting the table back.
            install(MIB_HOST_RESOURCES, hp_get, hp_set, hp_getnext);
            install(MIB_PRINTER, hp_get, hp_set, hp_getnext);
            r[MIB_HP_PRINTER].enabled = e;
            break;
        case 3:
            r[MIB_EPSON_1].enabled = e;
            // Turning the family off leaves MIB_EPSON_2 as it was.
            if (on) r[MIB_EPSON_2].enabled = 1;
            break;
        case 5:
            r[MIB_33241].enabled = e;
            break;
        case 9:
            r[MIB_25816].enabled = e;
            break;
        case 10:
            install(MIB_HOST_RESOURCES, printer_first_get, printer_first_set,
                    printer_first_getnext);
            install(MIB_PRINTER, printer_first_get, printer_first_set, printer_first_getnext);
            r[MIB_PRIVATE_PRINTER].enabled = e;
            r[MIB_ALERTS].enabled = e;
            break;
        default:
            break;
    }
}

// 1 when the first subtree leading the object is answered from its own table, 0 for a length out
// of range or any other subtree.
int mib_is_local_subtree(const uint8_t* content, int length) {
    mib_init();
    if (length < 0 || length > SNMP_OID_MAX) return 0;
    SnmpOid oid;
    memcpy(oid.content, content, static_cast<size_t>(length));
    oid.length = static_cast<uint8_t>(length);
    MibSubtree* st = first_leading(&oid);
    return st && st->get == mib_table_get ? 1 : 0;
}

// Points every plain text row of that name at text, which must outlive its use, since the row
// keeps only the pointer. Does nothing before mib_ready.
void mib_bind_value_by_name(const char* key, const void* text) {
    if (!mib_ready() || !key) return;
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
        for (int i = 0; i < st->count; ++i) {
            MibVar& row = st->table[i];
            if (row.name && row.bind == MIB_BIND_PLAIN && row.type == SNMP_ROW_TEXT &&
                strcmp(row.name, key) == 0)
                row.value = text;
        }
}

// Every row of that name, in every subtree, takes the access.
void mib_set_access_by_name(const char* name, uint8_t access) {
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
        for (int i = 0; i < st->count; ++i)
            if (st->table[i].name && strcmp(st->table[i].name, name) == 0)
                st->table[i].access = access;
}

// --- HP management channel objects -------------------------------------------------------------

int mib_hp_to_printer(const SnmpOid* oid, SnmpOid* out) {
    // Printer MIB objects become 2 followed by the rest, host resources 3 followed by the rest, HP
    // printer objects the rest alone: 1.3.6.1.2.1.43.5.1 becomes 02 05 01.
    const uint8_t* rest;
    int rest_length;
    int lead;  // the leading sub-identifier of the channel's form, or -1 for none
    auto has = [&](const uint8_t* p, size_t n) {
        return oid->length >= n && memcmp(oid->content, p, n) == 0;
    };
    if (has(PRINTER_MIB, sizeof PRINTER_MIB)) {
        lead = 2;
        rest = oid->content + sizeof PRINTER_MIB;
    } else if (has(HOST_RESOURCES, sizeof HOST_RESOURCES)) {
        lead = 3;
        rest = oid->content + sizeof HOST_RESOURCES;
    } else if (has(HP_PRINTER, sizeof HP_PRINTER)) {
        lead = -1;
        rest = oid->content + sizeof HP_PRINTER;
    } else {
        return 0;
    }
    rest_length = static_cast<int>(oid->content + oid->length - rest);
    // The previous byte's top bit tells a sub-identifier 0 from the last byte of one like 128 (81
    // 00), which is kept: 1.3.6.1.2.1.25.3.0 becomes 03 03.
    if (rest_length > 0 && rest[rest_length - 1] == 0 &&
        (rest_length == 1 || !(rest[rest_length - 2] & 0x80)))
        --rest_length;  // a final sub-identifier 0 is not sent
    int n = 0;
    if (lead >= 0) out->content[n++] = static_cast<uint8_t>(lead);
    memcpy(out->content + n, rest, static_cast<size_t>(rest_length));
    out->length = static_cast<uint8_t>(n + rest_length);
    out->tag = SNMP_OID;
    // An empty channel object, such as the bare HP printer prefix, does not map.
    return out->length > 0 ? 1 : 0;
}

// The first byte picks the tree: 2 the printer MIB, 3 host resources, anything else the HP printer
// prefix with the whole content kept. A dropped final 0 does not come back.
int mib_hp_from_printer(const SnmpOid* channel, SnmpOid* out) {
    if (channel->length < 1) return 0;
    const uint8_t* prefix = HP_PRINTER;
    size_t plen = sizeof HP_PRINTER;
    int skip = 0;
    if (channel->content[0] == 2) {
        prefix = PRINTER_MIB;
        plen = sizeof PRINTER_MIB;
        skip = 1;
    } else if (channel->content[0] == 3) {
        prefix = HOST_RESOURCES;
        plen = sizeof HOST_RESOURCES;
        skip = 1;
    }
    size_t rest = channel->length - static_cast<size_t>(skip);
    // A mapped object that would not fit an object identifier is refused.
    if (plen + rest > SNMP_OID_MAX) return 0;
    set_object(out, prefix, static_cast<int>(plen), channel->content + skip,
               static_cast<int>(rest));
    return 1;
}
