// What the MIB handlers share: the row's suffix, answers and port values.
#include "snmp/mib_handlers/common.h"

#include <cstring>

#include "core/param_record.h"
#include "ports/kernel_dot4_port.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers.h"

namespace mib_handlers {

// --- Rows --------------------------------------------------------------------------------

int subids(const MibVar* row, uint32_t out[MIB_SUFFIX_MAX]) {
    // Decodes the row's encoded suffix one sub-identifier at a time, stopping at MIB_SUFFIX_MAX or
    // at the first negative result of oid_get_subid, so a malformed tail leaves only the
    // sub-identifiers before it.
    const uint8_t* p = row->suffix;
    const uint8_t* end = row->suffix + row->suffix_length;
    int n = 0;
    while (p < end && n < MIB_SUFFIX_MAX) {
        int64_t v = oid_get_subid(&p, end);
        if (v < 0) break;
        out[n++] = static_cast<uint32_t>(v);
    }
    return n;
}

uint32_t subid_from_end(const MibVar* row, int k) {
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    // With k beyond the count the answer is 0; for the suffix 5.1.3, k = 1 gives 3, k = 3 gives 5
    // and k = 4 gives 0.
    return n >= k ? s[n - k] : 0;
}

int tree_of(const MibVar* row) {
    for (int t = 0; t < MIB_TREES; ++t) {
        const MibSubtree& st = g_mib_registry[t];
        // The tree is found by address: the row must lie within a registry entry's array [table,
        // table + count), entries without a table are skipped, and -1 means no table holds the
        // row.
        if (st.table && row >= st.table && row < st.table + st.count) return t;
    }
    return -1;
}

bool named(const MibVar* row, const char* name) {
    // A row without a name matches no name.
    return row->name && strcmp(row->name, name) == 0;
}

bool channel_row(const MibVar* row, HostChannelStatus* status, int* column) {
    uint32_t s[MIB_SUFFIX_MAX];
    // Only private-printer rows with exactly four sub-identifiers and 1 as the second qualify;
    // s[0] picks the table, s[2] is the column and s[3] the row.
    if (tree_of(row) != MIB_PRIVATE_PRINTER || subids(row, s) != 4 || s[1] != 1) return false;
    int index;
    if (s[0] == 21 && s[3] == 1)
        index = 0;
    else if (s[0] == 22 && s[3] >= 1 && s[3] <= TULM_STREAMS)
        index = static_cast<int>(s[3]);
    else
        return false;
    *column = static_cast<int>(s[2]);
    // The column is written even when the read then fails; the row counts only when
    // host_channel_read returns 1.
    return host_channel_read(index, status) == 1;
}

// --- Answers -----------------------------------------------------------------------------

int put_integer(uint8_t* buffer, int32_t v) {
    // Copies the value in host byte order with no alignment demand on the buffer; it always
    // reports SNMP_NO_ERROR.
    memcpy(buffer, &v, sizeof v);
    return SNMP_NO_ERROR;
}

int32_t get_integer(const uint8_t* buffer) {
    int32_t v;
    memcpy(&v, buffer, sizeof v);
    return v;
}

int put_text(uint8_t* buffer, int* length, const char* text, size_t n) {
    // A negative offered length counts as no room, and longer text is cut without an error; a
    // 10-byte text with room for 6 leaves *length at 6, and no terminator is added.
    size_t room = *length > 0 ? static_cast<size_t>(*length) : 0;
    if (n > room) n = room;
    if (n) memcpy(buffer, text, n);
    *length = static_cast<int>(n);
    return SNMP_NO_ERROR;
}

int put_text(uint8_t* buffer, int* length, const char* text) {
    // A null text answers as an empty one.
    return put_text(buffer, length, text ? text : "", text ? strlen(text) : 0);
}

int put_storage(MibVar* row, uint8_t* buffer, int* length) {
    const void* p = mib_var_storage(row);
    if (!p) return SNMP_GEN_ERR;
    // Integer types are read from one byte (zero-extended) or four; any other size is a general
    // error, and every non-integer type is sent as NUL-terminated text.
    if (snmp_is_integer_type(row->type)) {
        int32_t v = 0;
        if (row->size == 1)
            v = *static_cast<const uint8_t*>(p);
        else if (row->size == 4)
            memcpy(&v, p, 4);
        else
            return SNMP_GEN_ERR;
        return put_integer(buffer, v);
    }
    return put_text(buffer, length, static_cast<const char*>(p));
}

int stored_byte(const MibVar* row) {
    const void* p = mib_var_storage(row);
    // Gives 0 when the row has no storage or is not one byte wide.
    return p && row->size == 1 ? *static_cast<const uint8_t*>(p) : 0;
}

const char* stored_text(const MibVar* row) {
    const void* p = mib_var_storage(row);
    return p ? static_cast<const char*>(p) : "";
}

bool is_set_text(const char* text) {
    return text && text[0];
}

// --- Ports -------------------------------------------------------------------------------

PeripheralIO* top_of(int port) {
    // Out-of-range ports give nullptr instead of indexing g_port_top.
    return port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
}

int query(int port, int code, PortValue* v) {
    PeripheralIO* top = top_of(port);
    if (!top) return -1;
    // no_wait makes the port answer with what it already knows; the request's own result is passed
    // on.
    v->no_wait = 1;
    return top->request(code, v);
}

int query_number(int port, int code, int32_t* out) {
    PortValue v;
    if (query(port, code, &v) != 0) return -1;
    *out = v.number;
    return 0;
}

int query_text(int port, int code, char text[TEXT_QUERY_MAX]) {
    PortValue v;
    v.text = text;
    v.size = TEXT_QUERY_MAX;
    // The text is emptied first, so a failed request leaves the caller an empty string.
    text[0] = 0;
    if (query(port, code, &v) != 0) return -1;
    // The reported length is clamped to 0..63 so the terminator always fits; a length of 80 gives
    // 63.
    int n = v.length < 0 ? 0 : v.length < TEXT_QUERY_MAX ? v.length : TEXT_QUERY_MAX - 1;
    text[n] = 0;
    // strnlen shortens the result at any NUL the port put inside the text.
    return static_cast<int>(strnlen(text, static_cast<size_t>(n)));
}

int text_or_empty(int port, int code, uint8_t* buffer, int* length) {
    char text[TEXT_QUERY_MAX];
    int n = query_text(port, code, text);
    // A failed request (-1) is answered as an empty text.
    return put_text(buffer, length, text, n > 0 ? static_cast<size_t>(n) : 0);
}

int busy(int port) {
    return port_job_owner(port) >= 0 ? 1 : 0;
}

int row_port(const MibVar* row, bool epson_rule) {
    // A row's own device number takes precedence; otherwise the last sub-identifier is the device.
    int device = row->device ? row->device : static_cast<int>(subid_from_end(row, 1));
    int port = mib_device_port(device);
    // The rule applies only when asked for, with the monitor parameter on, device 1 and an empty
    // maker text on port 0; if port_find_epson finds nothing, the port mib_device_port chose
    // stays.
    if (epson_rule && g_params.epson_monitor && device == 1 && !port_maker(0)[0]) {
        int e = port_find_epson();
        if (e >= 0) port = e;
    }
    return port;
}

int first_lp_of(int port) {
    for (int lp = 0; lp < LP_COUNT; ++lp)
        if (g_params.lp[lp].prt_port == port) return lp;
    return -1;
}

}  // namespace mib_handlers

int mib_device_port(int device) {
    // Device 1 follows g_mib_printer and device n > 1 names port n - 1 (device 3 gives port 2);
    // devices below 1 or ports outside PORT_MAX give -1.
    int port = device == 1 ? g_mib_printer : device - 1;
    return device >= 1 && port >= 0 && port < PORT_MAX ? port : -1;
}
