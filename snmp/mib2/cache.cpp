// MIB-II: the table cache, the walk of a group's scalars and tables, and the
// reader of /proc/net/snmp that the ip, icmp, tcp and udp groups share.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snmp/agent.h"
#include "snmp/mib.h"
#include "snmp/mib2/mib2.h"

const char* g_mib2_proc_dir = "/proc/net";

// --- Files ------------------------------------------------------------------------------------

char* mib2_read_file(const char* name, int* lines, int quiet) {
    std::string path = std::string(g_mib2_proc_dir) + "/" + name;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        if (!quiet) printf("fopen(%s): %s\n", path.c_str(), strerror(errno));
        return nullptr;
    }
    // Files of /proc have no size: read until the end.
    size_t size = 0, capacity = 4096;
    char* text = static_cast<char*>(malloc(capacity));
    while (text) {
        if (capacity - size < 2048) {
            char* bigger = static_cast<char*>(realloc(text, capacity * 2));
            if (!bigger) {
                free(text);
                text = nullptr;
                break;
            }
            text = bigger;
            capacity *= 2;
        }
        size_t n = fread(text + size, 1, capacity - size - 1, f);
        size += n;
        if (n == 0) break;
    }
    fclose(f);
    if (!text) return nullptr;
    text[size] = 0;
    int count = 0;
    for (size_t i = 0; i < size; ++i) count += text[i] == '\n';
    if (size && text[size - 1] != '\n') ++count;
    *lines = count;
    return text;
}

// --- The table cache -------------------------------------------------------------------------

int mib2_cache_alloc(Mib2TableCache* cache, int capacity) {
    *cache = Mib2TableCache{};
    if (capacity < 1) capacity = 1;
    cache->rows = static_cast<Mib2Row*>(calloc(static_cast<size_t>(capacity), sizeof(Mib2Row)));
    if (!cache->rows) return 0;
    cache->capacity = capacity;
    return 1;
}

Mib2Row* mib2_cache_add(Mib2TableCache* cache) {
    if (cache->count >= cache->capacity) return nullptr;
    Mib2Row* row = &cache->rows[cache->count++];
    *row = Mib2Row{};
    return row;
}

int mib2_row_index(Mib2Row* row, const uint32_t* subids, int n) {
    uint8_t* p = row->index;
    const uint8_t* end = row->index + OID_COMPARE_FIELD;
    for (int i = 0; i < n; ++i) {
        int w = oid_put_subid(subids[i], p, end);
        if (!w) return 0;
        p += w;
    }
    row->index_length = static_cast<uint8_t>(p - row->index);
    return 1;
}

void mib2_address_subids(uint32_t address, uint32_t* subids) {
    uint8_t b[4];
    memcpy(b, &address, 4);
    for (int i = 0; i < 4; ++i) subids[i] = b[i];
}

void mib2_cache_sort(Mib2TableCache* cache) {
    std::stable_sort(
        cache->rows, cache->rows + cache->count,
        [](const Mib2Row& a, const Mib2Row& b) { return oid_compare(a.index, b.index) < 0; });
}

void mib2_cache_free(Mib2TableCache* cache) {
    free(cache->rows);
    *cache = Mib2TableCache{};
}

int mib2_fill_lines(Mib2TableCache* cache, const char* file, Mib2LineParser parse) {
    *cache = Mib2TableCache{};
    int lines;
    char* text = mib2_read_file(file, &lines);
    if (!text) return SNMP_NO_SUCH_NAME;
    Mib2TableCache ifs;
    if (mib2_if_fill(&ifs) != SNMP_NO_ERROR || !mib2_cache_alloc(cache, lines)) {
        mib2_cache_free(&ifs);
        free(text);
        return SNMP_NO_SUCH_NAME;
    }
    for (char* line = text; line && *line;) {
        char* nl = strchr(line, '\n');
        if (nl) *nl = 0;
        Mib2Row* row = mib2_cache_add(cache);
        if (!row) break;
        if (!parse(line, &ifs, row)) --cache->count;
        line = nl ? nl + 1 : nullptr;
    }
    mib2_cache_free(&ifs);
    free(text);
    mib2_cache_sort(cache);
    return SNMP_NO_ERROR;
}

// --- Values -----------------------------------------------------------------------------------

void mib2_set_integer(SnmpValue* value, uint8_t type, int32_t v) {
    *value = SnmpValue{};
    value->type = type;
    value->length = 4;
    value->integer = v;
}

void mib2_set_address(SnmpValue* value, uint32_t address) {
    *value = SnmpValue{};
    value->type = SNMP_IPADDRESS;
    value->length = 4;
    memcpy(value->octets, &address, 4);
}

void mib2_set_octets(SnmpValue* value, const uint8_t* bytes, int n) {
    *value = SnmpValue{};
    value->type = SNMP_OCTETS;
    value->length = static_cast<int16_t>(n);
    if (n > 0) memcpy(value->octets, bytes, static_cast<size_t>(n));
}

void mib2_set_zero_dot_zero(SnmpValue* value) {
    *value = SnmpValue{};
    value->type = SNMP_OID;
    value->length = 1;  // 0.0 is the single sub-identifier 0
}

// --- Snapshots ---------------------------------------------------------------------------------
//
// Within an agent's request the rows of each table and the text of
// /proc/net/snmp are read once and kept until a request that is not the next
// step of the same walk drops them: every object of one request, and of the
// requests of one walk, comes from the same reading.  Outside a request
// every read is fresh.

namespace {

constexpr int SNAPSHOT_TABLES = 16;

struct TableSnapshot {
    const Mib2Table* table;
    Mib2TableCache cache;
    int status;
};

TableSnapshot g_snapshots[SNAPSHOT_TABLES];
int g_snapshot_count = 0;
char* g_proc_snmp = nullptr;  // the text of /proc/net/snmp, once read
bool g_proc_snmp_read = false;
bool g_in_request = false;

void snapshots_drop() {
    for (int i = 0; i < g_snapshot_count; ++i) mib2_cache_free(&g_snapshots[i].cache);
    g_snapshot_count = 0;
    free(g_proc_snmp);
    g_proc_snmp = nullptr;
    g_proc_snmp_read = false;
}

// The rows of a table as first read since the snapshots were dropped; the
// status of that reading in *status (the rows are empty unless it is
// SNMP_NO_ERROR).
const Mib2TableCache* table_rows(const Mib2Table* t, int* status) {
    if (!g_in_request) snapshots_drop();
    for (int i = 0; i < g_snapshot_count; ++i) {
        if (g_snapshots[i].table != t) continue;
        *status = g_snapshots[i].status;
        return &g_snapshots[i].cache;
    }
    if (g_snapshot_count == SNAPSHOT_TABLES) snapshots_drop();  // more tables than any group has
    TableSnapshot& s = g_snapshots[g_snapshot_count++];
    s.table = t;
    s.status = t->fill(&s.cache);
    if (s.status != SNMP_NO_ERROR) mib2_cache_free(&s.cache);
    *status = s.status;
    return &s.cache;
}

const char* proc_snmp_text() {
    if (!g_in_request) snapshots_drop();
    if (!g_proc_snmp_read) {
        int lines;
        g_proc_snmp = mib2_read_file("snmp", &lines);
        g_proc_snmp_read = true;
    }
    return g_proc_snmp;
}

}  // namespace

void mib2_request_begin(int keep) {
    if (!keep) snapshots_drop();
    g_in_request = true;
}

void mib2_request_end() {
    g_in_request = false;
}

// --- /proc/net/snmp ----------------------------------------------------------------------------

namespace {

// The next word of a line (blanks separate words); false at the line's end.
bool next_word(const char** cursor, const char** word, size_t* length) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p || *p == '\n') return false;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    *word = start;
    *length = static_cast<size_t>(p - start);
    *cursor = p;
    return true;
}

const char* next_line(const char* p) {
    const char* nl = strchr(p, '\n');
    return nl ? nl + 1 : nullptr;
}

}  // namespace

int mib2_read_proc_snmp(const char* group, const char* column, int32_t* value) {
    const char* text = proc_snmp_text();
    if (!text) return SNMP_NO_SUCH_NAME;
    size_t glen = strlen(group), clen = strlen(column);
    int result = SNMP_NO_SUCH_NAME;
    for (const char* line = text; line && *line; line = next_line(line)) {
        if (strncmp(line, group, glen) != 0 || line[glen] != ':') continue;
        // The header line names the columns; the line after it holds the values.
        const char* values = next_line(line);
        if (!values || strncmp(values, line, glen + 1) != 0) break;
        const char *h = line + glen + 1, *v = values + glen + 1;
        const char *hw, *vw;
        size_t hn, vn;
        while (next_word(&h, &hw, &hn)) {
            if (!next_word(&v, &vw, &vn)) break;
            if (hn != clen || memcmp(hw, column, clen) != 0) continue;
            char* end;
            long long n = strtoll(vw, &end, 10);
            if (end != vw + vn) break;
            *value = static_cast<int32_t>(static_cast<uint32_t>(n));
            result = SNMP_NO_ERROR;
            break;
        }
        break;
    }
    return result;
}

int mib2_proc_scalar(const char* group, const char* column, uint8_t type, SnmpValue* value) {
    int32_t v;
    int r = mib2_read_proc_snmp(group, column, &v);
    if (r == SNMP_NO_ERROR) mib2_set_integer(value, type, v);
    return r;
}

// --- Groups -------------------------------------------------------------------------------------

namespace {

bool cache_leads(const SnmpOid* oid, const uint8_t* prefix, int length) {
    return oid->length >= length && memcmp(oid->content, prefix, static_cast<size_t>(length)) == 0;
}

// Writes base (base_length bytes of content) followed by the given bytes.
void put_object(SnmpOid* oid, const uint8_t* base, int base_length, const uint8_t* more, int n) {
    uint8_t content[SNMP_OID_MAX];
    memcpy(content, base, static_cast<size_t>(base_length));
    if (n > 0) memcpy(content + base_length, more, static_cast<size_t>(n));
    memcpy(oid->content, content, static_cast<size_t>(base_length + n));
    oid->length = static_cast<uint8_t>(base_length + n);
    oid->tag = SNMP_OID;
}

// The first row whose index lies beyond the request's index (any length,
// compared without copying it), or count: a binary search, as the rows are
// in index order.
int first_row_after(const Mib2TableCache& cache, const uint8_t* index, int length) {
    const Mib2Row* rows = cache.rows;
    const Mib2Row* first = std::partition_point(rows, rows + cache.count, [&](const Mib2Row& row) {
        return mib_oid_order(row.index, row.index_length, index, length) <= 0;
    });
    return static_cast<int>(first - rows);
}

// Get of <base>.1.<column>.<index> (rest: the bytes behind base).
int table_get(const Mib2Table* t, const uint8_t* rest, int n, SnmpValue* value) {
    if (n < 3 || rest[0] != 1) return SNMP_NO_SUCH_NAME;
    int column = rest[1];
    if (column & 0x80 || !memchr(t->columns, column, static_cast<size_t>(t->column_count)))
        return SNMP_NO_SUCH_NAME;
    const uint8_t* index = rest + 2;
    int length = n - 2;
    if (length > OID_COMPARE_FIELD) return SNMP_NO_SUCH_NAME;  // longer than any row's index
    int r;
    const Mib2TableCache& cache = *table_rows(t, &r);
    if (r != SNMP_NO_ERROR) return r;
    r = SNMP_NO_SUCH_NAME;
    for (int i = 0; i < cache.count; ++i) {
        const Mib2Row& row = cache.rows[i];
        if (row.index_length == length &&
            memcmp(row.index, index, static_cast<size_t>(length)) == 0) {
            r = t->read(&row, column, value);
            break;
        }
    }
    return r;
}

// GetNext within <base>.1 (rest: the request's bytes behind base, none when
// the request lies before the table).  The object is written only on success.
int table_getnext(const Mib2Table* t, SnmpOid* oid, const uint8_t* base, int base_length,
                  const uint8_t* rest, int n, SnmpValue* value) {
    int first_column = 0;            // position in t->columns
    const uint8_t* after = nullptr;  // rows after this index in the first column
    int after_length = 0;
    const uint8_t* p = rest;
    const uint8_t* end = rest + n;
    if (n > 0) {
        int64_t entry = oid_get_subid(&p, end);
        if (entry < 0 || entry > 1) return SNMP_NO_SUCH_NAME;  // beyond the table
        if (entry == 1 && p < end) {
            int64_t column = oid_get_subid(&p, end);
            if (column < 0) return SNMP_NO_SUCH_NAME;
            while (first_column < t->column_count && t->columns[first_column] < column)
                ++first_column;
            if (first_column == t->column_count) return SNMP_NO_SUCH_NAME;
            if (t->columns[first_column] == column) {
                after = p;
                after_length = static_cast<int>(end - p);
            }
        }
    }
    int r;
    const Mib2TableCache& cache = *table_rows(t, &r);
    if (r != SNMP_NO_ERROR) return r;
    r = SNMP_NO_SUCH_NAME;
    for (int c = first_column; c < t->column_count && r == SNMP_NO_SUCH_NAME; ++c) {
        int start = c == first_column && after ? first_row_after(cache, after, after_length) : 0;
        for (int i = start; i < cache.count; ++i) {
            SnmpValue v;
            if (t->read(&cache.rows[i], t->columns[c], &v) != SNMP_NO_ERROR) continue;
            uint8_t more[2 + OID_COMPARE_FIELD] = {1, t->columns[c]};
            memcpy(more + 2, cache.rows[i].index, cache.rows[i].index_length);
            put_object(oid, base, base_length, more, 2 + cache.rows[i].index_length);
            *value = v;
            r = SNMP_NO_ERROR;
            break;
        }
    }
    return r;
}

}  // namespace

int mib2_group_get(const Mib2Group* g, SnmpOid* oid, SnmpValue* value) {
    if (!cache_leads(oid, g->prefix, g->prefix_length) || oid->length < g->prefix_length + 2)
        return SNMP_NO_SUCH_NAME;
    uint8_t arc = oid->content[g->prefix_length];
    const uint8_t* rest = oid->content + g->prefix_length + 1;
    int n = oid->length - g->prefix_length - 1;
    for (int i = 0; i < g->count; ++i) {
        const Mib2Element& e = g->elements[i];
        if (e.arc != arc) continue;
        if (e.table) return table_get(e.table, rest, n, value);
        return n == 1 && rest[0] == 0 ? g->scalar(arc, value) : SNMP_NO_SUCH_NAME;
    }
    return SNMP_NO_SUCH_NAME;
}

int mib2_group_getnext(const Mib2Group* g, SnmpOid* oid, SnmpValue* value) {
    uint8_t base[MIB_PREFIX_MAX + 1];
    int base_length = g->prefix_length + 1;
    memcpy(base, g->prefix, static_cast<size_t>(g->prefix_length));
    for (int i = 0; i < g->count; ++i) {
        const Mib2Element& e = g->elements[i];
        base[g->prefix_length] = e.arc;
        int order = mib_oid_order(oid->content, oid->length, base, base_length);
        bool within = cache_leads(oid, base, base_length);
        if (!within && order > 0) continue;  // the request lies beyond this object
        const uint8_t* rest = within ? oid->content + base_length : nullptr;
        int n = within ? oid->length - base_length : 0;
        int r;
        if (e.table) {
            r = table_getnext(e.table, oid, base, base_length, rest, n, value);
        } else {
            if (n > 0) continue;  // <arc>.0 itself or beyond it
            r = g->scalar(e.arc, value);
            if (r == SNMP_NO_ERROR) {
                const uint8_t zero = 0;
                put_object(oid, base, base_length, &zero, 1);
            }
        }
        if (r != SNMP_NO_SUCH_NAME) return r;
    }
    return SNMP_NO_SUCH_NAME;
}
