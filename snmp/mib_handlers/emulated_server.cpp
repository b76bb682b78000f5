// The emulated print server's identity and actions.
#include <cstdio>

#include "core/param_record.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "services/status_blocks.h"
#include "snmp/agent.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

int h_683_identity(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    // The three address-method rows share one value: a Get answers 2 while DHCP or BOOTP is on,
    // and 1 while both are off.
    bool method =
        named(row, "zebraAddressMethod") || named(row, "zebraDhcp") || named(row, "zebraBootp");
    if (method) {
        if (!is_set) return put_integer(buffer, g_params.ip_dhcp || g_params.ip_bootp ? 2 : 1);
        // Permanent (1) or by DHCP and BOOTP (2), as a Get tells them.
        const int32_t method = get_integer(buffer);
        if (method != 1 && method != 2) return SNMP_BAD_VALUE;
        const char* on = method == 2 ? "on" : "off";
        int want = method == 2 ? 1 : 0;
        int r = SNMP_NO_ERROR;
        // Each parameter is stored only when it differs from the wanted state, and BOOTP only
        // after DHCP's store succeeded, so 2 turns both on, 1 turns both off, and the first
        // failing store's code is returned.
        if (g_params.ip_dhcp != want) r = mib_store_parameter("ip_dhcp", on);
        if (r == SNMP_NO_ERROR && g_params.ip_bootp != want)
            r = mib_store_parameter("ip_bootp", on);
        return r;
    }
    // Every row other than the method rows is read-only.
    if (is_set) return SNMP_READ_ONLY;
    if (named(row, "zebraProductName")) return put_text(buffer, length, g_product.product_name);
    if (named(row, "zebraDeviceName")) {
        // A non-empty configured name wins over the product's default name.
        const char* name = g_params.default_name && g_params.default_name[0]
                               ? g_params.default_name
                               : g_product.default_name;
        return put_text(buffer, length, name);
    }
    if (named(row, "zebraMacAddress"))
        return put_text(buffer, length, reinterpret_cast<const char*>(g_product.ethaddr0), 6);
    if (named(row, "zebraSerial")) return put_text(buffer, length, "12456");
    char version[24];
    // The release word's top byte, next byte and low 16 bits become the three fields; 0x0102000A
    // reads "1.2.10".
    uint32_t release = software_params.software_release;
    snprintf(version, sizeof version, "%u.%u.%u", release >> 24, release >> 16 & 0xFF,
             release & 0xFFFF);
    return put_text(buffer, length, version);
}

int h_683_action(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, 0);
    // A Get reads 0; a Set of any value other than 2 is accepted and does nothing.
    if (get_integer(buffer) != 2) return SNMP_NO_ERROR;  // changes nothing
    if (mib_set_checking()) return SNMP_NO_ERROR;
    if (named(row, "zebraRestart")) {
        snmp_set_pending_action(SHUTDOWN_RESTART);
    } else if (named(row, "zebraFactoryDefaults")) {
        snmp_set_pending_action(SHUTDOWN_FACTORY);
    } else if (task_create(statuspage_task, 2048, -1, 0, "ZSPage") < 0) {
        return SNMP_GEN_ERR;
    }
    return SNMP_NO_ERROR;
}

}  // namespace mib_handlers
