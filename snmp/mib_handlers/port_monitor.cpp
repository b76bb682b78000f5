// The Port Monitor MIB: each printer's row and its port row.
#include <cstdio>

#include "core/param_record.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

int h_ppm_printer(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int port = row_port(row, false);
    switch (subid_from_end(row, 2)) {
        case 2:
            return put_text(buffer, length, port_model(port));
        case 3:
            return put_text(buffer, length, port_device_id(port));
        default: {
            const char* password = g_params.passwd ? g_params.passwd : "";
            return put_text(buffer, length, password[0] ? MIB_SECRET_TEXT : "wombat");
        }
    }
}

// The port row of printer n: the first logical printer on the printer gives
// its name and raw TCP port; without one the port is disabled.
int h_ppm_port(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int port = row_port(row, false);
    int lp = port >= 0 ? first_lp_of(port) : -1;
    switch (subid_from_end(row, 3)) {
        case 2:
            return put_integer(buffer, lp >= 0 && port_model(port)[0] ? 1 : 2);
        case 3: {
            char name[16] = "";
            if (lp >= 0) snprintf(name, sizeof name, "lp%d", lp + 1);
            return put_text(buffer, length, name);
        }
        default:
            return put_integer(buffer, lp >= 0 ? g_params.lp[lp].tcp_port : 0);
    }
}

}  // namespace mib_handlers
