// MIB-II interfaces group (1.3.6.1.2.1.2): ifNumber and ifTable from
// /proc/net/dev and the interface ioctls.  An interface's index is its line
// in /proc/net/dev after the two header lines.
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "net/netif.h"
#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

constexpr uint8_t INTERFACES[] = {0x2B, 6, 1, 2, 1, 2};

// The /proc/net/dev fields of ifTable's counter columns, in the order of the
// row's words.
constexpr uint8_t COUNTER_COLUMNS[] = {10, 11, 13, 14, 16, 17, 19, 20};
// Word i of a row holds field COUNTER_FIELDS[i] of the interface's line and answers column
// COUNTER_COLUMNS[i]. Word 3 is field 3, the receive errors, for ifInErrors (14), while word 2
// takes field 4, the receive drops, for ifInDiscards (13); hence 3 and 4 appear swapped.
constexpr uint8_t COUNTER_FIELDS[] = {1, 2, 4, 3, 9, 10, 12, 11};
// This is word 8, just past the eight counters; the static_assert keeps it inside a row's
// MIB2_WORDS words.
constexpr int INDEX_WORD = sizeof COUNTER_FIELDS;  // the interface index
static_assert(INDEX_WORD < MIB2_WORDS);

// The interface name of a /proc/net/dev line and where its fields begin;
// false for a line without "name:".
bool split_line(const char* line, char* name, const char** fields) {
    while (*line == ' ') ++line;
    const char* colon = strchr(line, ':');
    const char* nl = strchr(line, '\n');
    // The colon must lie on this line after at least one character, and the name must be shorter
    // than IFNAMSIZ to fit with its NUL. For "  eth0: 100 2 ..." the name is "eth0" and *fields
    // points at " 100".
    if (!colon || (nl && colon > nl) || colon == line || colon - line >= IFNAMSIZ) return false;
    memcpy(name, line, static_cast<size_t>(colon - line));
    name[colon - line] = 0;
    *fields = colon + 1;
    return true;
}

// ifType from the hardware family, else from the name.
int if_type(int family, const char* name) {
    // family is the sa_family that SIOCGIFHWADDR reported, or 0 when that ioctl failed. Both 0 and
    // any unlisted family fall through to the name prefixes.
    switch (family) {
        case ARPHRD_ETHER:
            return 6;
        case 7:
            return 35;
        case 19:
            return 37;
        case 256:
        case 257:
        case 258:
        case 259:
            return 28;
        case 512:
            return 23;
        case 768:
        case 769:
        case 776:
        case 778:
            return 131;
        case ARPHRD_LOOPBACK:
            return 24;
        case 773:
            return 42;
        case 774:
            return 15;
        case 780:
            return 47;
        default:
            break;
    }
    static const struct {
        const char* prefix;
        int type;
    } BY_NAME[] = {{"lo", 24}, {"eth", 6}, {"tr", 9}, {"ppp", 23}, {"sl", 28}};
    // Only the prefix's length is compared, so "eth1" gives 6 and "loop0" gives 24. No prefix
    // starts another, so the list's order does not change the result, and a name matching none
    // gives 1.
    for (const auto& n : BY_NAME)
        if (strncmp(name, n.prefix, strlen(n.prefix)) == 0) return n.type;
    return 1;
}

bool if_ioctl(unsigned long request, const char* name, ifreq* ifr) {
    return mib2_if_ioctl(-1, request, name, ifr);
}

int if_read_column(const Mib2Row* row, int column, SnmpValue* value) {
    ifreq ifr;
    int family = 0;
    uint8_t hw[6] = {};
    // Only ifType, ifSpeed and ifPhysAddress need the hardware family or address. When the ioctl
    // fails, family stays 0 and hw stays all zero.
    if (column == 3 || column == 5 || column == 6) {
        if (if_ioctl(SIOCGIFHWADDR, row->name, &ifr)) {
            family = ifr.ifr_hwaddr.sa_family;
            memcpy(hw, ifr.ifr_hwaddr.sa_data, 6);
        }
    }
    int index = row->word[INDEX_WORD];
    switch (column) {
        case 1:
            mib2_set_integer(value, SNMP_INTEGER, index);
            return SNMP_NO_ERROR;
        case 2:
            mib2_set_octets(value, reinterpret_cast<const uint8_t*>(row->name),
                            static_cast<int>(strlen(row->name)));
            return SNMP_NO_ERROR;
        case 3:
            mib2_set_integer(value, SNMP_INTEGER, if_type(family, row->name));
            return SNMP_NO_ERROR;
        case 4:
            mib2_set_integer(value, SNMP_INTEGER,
                             if_ioctl(SIOCGIFMTU, row->name, &ifr) ? ifr.ifr_mtu : 0);
            return SNMP_NO_ERROR;
        case 5: {
            int type = if_type(family, row->name);
            // ifType 9 reports 4000000, loopback (24) reports 10000000, Ethernet (6) reports
            // whatever phy_link_speed() returns, and any other type reports 0.
            uint32_t speed = type == 9    ? 4000000
                             : type == 24 ? 10000000
                             : type == 6  ? phy_link_speed()
                                          : 0;
            mib2_set_integer(value, SNMP_GAUGE, static_cast<int32_t>(speed));
            return SNMP_NO_ERROR;
        }
        case 6: {
            static const uint8_t ZERO[6] = {};
            // An interface with neither a family nor a hardware address gives an empty
            // ifPhysAddress. A known family with a zero address still gives six zero bytes.
            bool none = family == 0 && memcmp(hw, ZERO, 6) == 0;
            mib2_set_octets(value, hw, none ? 0 : 6);
            return SNMP_NO_ERROR;
        }
        case 7:
        case 8: {
            // ifAdminStatus and ifOperStatus both follow IFF_UP as up(1) or down(2), and a failed
            // ioctl reads as down.
            bool up = if_ioctl(SIOCGIFFLAGS, row->name, &ifr) && (ifr.ifr_flags & IFF_UP);
            mib2_set_integer(value, SNMP_INTEGER, up ? 1 : 2);
            return SNMP_NO_ERROR;
        }
        case 9:
            mib2_set_integer(value, SNMP_TIMETICKS, 0);
            return SNMP_NO_ERROR;
        case 21:
            mib2_set_integer(value, SNMP_GAUGE, 0);
            return SNMP_NO_ERROR;
        case 22:
            mib2_set_zero_dot_zero(value);
            return SNMP_NO_ERROR;
        default:
            break;
    }
    for (size_t i = 0; i < sizeof COUNTER_COLUMNS; ++i)
        if (COUNTER_COLUMNS[i] == column) {
            mib2_set_integer(value, SNMP_COUNTER, static_cast<int32_t>(row->word[i]));
            return SNMP_NO_ERROR;
        }
    // A new counter column must be added to both COUNTER_COLUMNS and COUNTER_FIELDS, or it lands
    // here and reads zero.
    mib2_set_integer(value, SNMP_COUNTER, 0);  // 12, 15, 18
    return SNMP_NO_ERROR;
}

constexpr uint8_t IF_COLUMNS[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
const Mib2Table IF_TABLE = {IF_COLUMNS, sizeof IF_COLUMNS, mib2_if_fill, if_read_column};
const Mib2Element IF_ELEMENTS[] = {{1, nullptr}, {2, &IF_TABLE}};

int if_read_scalar(int arc, SnmpValue* value) {
    if (arc != 1) return SNMP_NO_SUCH_NAME;
    Mib2TableCache ifs;
    // The whole interface table is built only to count its rows: each line that mib2_if_fill
    // accepted.
    int r = mib2_if_fill(&ifs);
    if (r != SNMP_NO_ERROR) return r;
    mib2_set_integer(value, SNMP_INTEGER, ifs.count);
    mib2_cache_free(&ifs);
    return SNMP_NO_ERROR;
}

const Mib2Group IF_GROUP = {INTERFACES, sizeof INTERFACES, IF_ELEMENTS, 2, if_read_scalar};

}  // namespace

int mib2_if_counters(const char* line, int field, uint32_t* value) {
    char name[IFNAMSIZ];
    const char* p;
    if (field < 1 || !split_line(line, name, &p)) return 0;
    // Fields are counted from 1 after the colon. Each step skips the spaces before a number, and
    // strtoull's end moves past it. Running out of numbers, or meeting a non-digit, gives 0.
    for (int i = 1;; ++i) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return 0;
        char* end;
        unsigned long long n = strtoull(p, &end, 10);
        if (i == field) {
            *value = static_cast<uint32_t>(n);
            return 1;
        }
        p = end;
    }
}

bool mib2_if_ioctl(int s, unsigned long request, const char* name, ifreq* ifr) {
    // With s < 0 a fresh socket is opened and closed before return; a caller's socket stays open.
    int own = s < 0 ? socket(AF_INET, SOCK_DGRAM, 0) : s;
    if (own < 0) return false;
    *ifr = ifreq{};
    memcpy(ifr->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    bool ok = ioctl(own, request, ifr) == 0;
    if (s < 0) close(own);
    return ok;
}

int mib2_if_fill(Mib2TableCache* cache) {
    int lines;
    char* text = mib2_read_file("dev", &lines);
    if (!text) {
        *cache = Mib2TableCache{};
        return SNMP_NO_SUCH_NAME;
    }
    if (!mib2_cache_alloc(cache, lines)) {
        free(text);
        return SNMP_GEN_ERR;
    }
    int number = 0;
    char* line = text;
    // Each line is cut in place at its newline. i counts every line, so the two header lines (0
    // and 1) are skipped whatever they contain.
    for (int i = 0; line && *line; ++i) {
        char* nl = strchr(line, '\n');
        if (nl) *nl = 0;
        char name[IFNAMSIZ];
        const char* fields;
        if (i >= 2 && split_line(line, name, &fields)) {
            Mib2Row* row = mib2_cache_add(cache);
            if (!row) break;
            // number counts accepted lines only, so the first interface is index 1, and a line
            // that split_line rejects takes no index.
            ++number;
            memcpy(row->name, name, sizeof name);
            row->word[INDEX_WORD] = static_cast<uint32_t>(number);
            uint32_t subid = static_cast<uint32_t>(number);
            // The single sub-identifier rises with each row, so the rows are already in index
            // order and need no sort.
            mib2_row_index(row, &subid, 1);
            for (size_t c = 0; c < sizeof COUNTER_FIELDS; ++c)
                if (!mib2_if_counters(line, COUNTER_FIELDS[c], &row->word[c])) row->word[c] = 0;
        }
        line = nl ? nl + 1 : nullptr;
    }
    free(text);
    return SNMP_NO_ERROR;
}

int mib2_if_lookup(const Mib2TableCache* ifs, const char* name) {
    for (int i = 0; i < ifs->count; ++i)
        if (strcmp(ifs->rows[i].name, name) == 0)
            return static_cast<int>(ifs->rows[i].word[INDEX_WORD]);
    return 0;
}

int mib2_if_index(const char* name, size_t length) {
    // name need not end in NUL: length bytes are copied into a terminated buffer. A length of
    // IFNAMSIZ or more cannot be an interface name and gives 0.
    if (length >= IFNAMSIZ) return 0;
    char whole[IFNAMSIZ];
    memcpy(whole, name, length);
    whole[length] = 0;
    Mib2TableCache ifs;
    if (mib2_if_fill(&ifs) != SNMP_NO_ERROR) return 0;
    int index = mib2_if_lookup(&ifs, whole);
    mib2_cache_free(&ifs);
    return index;
}

int mib2_if_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&IF_GROUP, oid, value);
}

int mib2_if_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&IF_GROUP, oid, value);
}
