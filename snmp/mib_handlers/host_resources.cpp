// Host Resources device and printer rows, and the Bonjour names.
#include <cstdio>
#include <cstring>

#include "net/bonjour.h"
#include "net/mdns_codec.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

// Read-only, and needs at least five sub-identifiers. Under 3.5 (hrPrinterTable), column 1 is the
// printer status and any other column is a two-byte bit string whose second byte is 0. Other rows
// answer column 3 with the description, column 5 with the device status, and 0 for anything else.
int h_host_resources(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int port = row_port(row, true);
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    if (n < 5) return SNMP_NO_SUCH_NAME;
    MibHrStatus hr = mib_hr_status(port_status(port), busy(port));
    if (s[0] == 3 && s[1] == 5) {  // hrPrinterTable
        if (s[3] == 1) return put_integer(buffer, hr.printer_status);
        uint8_t bits[2] = {hr.error_state, 0};
        return put_text(buffer, length, reinterpret_cast<const char*>(bits), 2);
    }
    switch (s[3]) {
        case 3: {
            char text[2 * PORT_FIELD_SIZE + 2];
            const char* maker = port_maker(port);
            const char* model = port_model(port);
            // The space appears only when both parts are non-empty, so an empty maker gives just
            // the model.
            snprintf(text, sizeof text, "%s%s%s", maker, maker[0] && model[0] ? " " : "", model);
            return put_text(buffer, length, text);
        }
        case 5:
            return put_integer(buffer, hr.device_status);
        default:
            return put_integer(buffer, 0);
    }
}

int h_bonjour_name(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t instance = subid_from_end(row, 1);
    // Instances run from 1 to PORT_MAX but names index from 0. An out-of-range instance, or no
    // Bonjour at all, answers an empty string rather than an error.
    if (!g_bonjour || instance < 1 || instance > PORT_MAX) return put_text(buffer, length, "");
    const char* name = g_bonjour->names[instance - 1];
    // The bound stops at MDNS_NAME_SIZE, so a name that fills its array without a terminator is
    // cut there.
    return put_text(buffer, length, name, strnlen(name, MDNS_NAME_SIZE));
}

}  // namespace mib_handlers
