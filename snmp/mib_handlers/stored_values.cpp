// 16-bit texts and stored bytes shown from 1.
#include <cstdio>

#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

// Narrows a zero-terminated 16-bit text by keeping each unit's low byte, so 0x0141 becomes 0x41. A
// row with no storage is a general error.
int h_wide_text(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const auto* wide = static_cast<const uint16_t*>(mib_var_storage(row));
    if (!wide) return SNMP_GEN_ERR;
    char text[71];
    size_t n = 0;
    // The copy stops at the first zero unit or at 70 units. The text is passed with its length, so
    // no terminator is written.
    while (n < sizeof text - 1 && wide[n]) {
        text[n] = static_cast<char>(wide[n] & 0xFF);
        ++n;
    }
    return put_text(buffer, length, text, n);
}

// The stored byte is shown counted from 1, so a stored 0 reads as 1.
int h_byte_plus_one(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    return put_integer(buffer, stored_byte(row) + 1);
}

int h_byte_plus_one_set(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row) + 1);
    int32_t v = get_integer(buffer);
    // Only 1 to 8 are accepted, and only for a named row. The value goes to the parameter store as
    // decimal text under the row's name; for example, 3 is stored as "3".
    if (v < 1 || v > 8 || !row->name) return SNMP_BAD_VALUE;
    char text[12];
    snprintf(text, sizeof text, "%d", v);
    return mib_store_parameter(row->name, text);
}

}  // namespace mib_handlers
