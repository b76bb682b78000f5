// Handlers that no row uses and the simple ones: the time objects, the
// actions, a stored word, the ARP entry type, the switches and the print
// mode and protocol settings.
#include <cstring>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/sntp.h"
#include "ports/kernel_dot4_port.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/status_blocks.h"
#include "snmp/agent.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

bool port_exists(int port) {
    return port >= 0 && port < PORT_MAX && port < g_port_count;
}

uint8_t s_action_result = 0;

// The print-mode names a Set takes by code.
const char* mode_name(int32_t code) {
    switch (code) {
        case 0:
            return "ASCII";
        case 1:
            return "PostScript";
        case 2:
            return "Quillon";
        case 5:
            return "Auto";
        case 6:
            return edition_label_modes() ? "DATAMAX" : nullptr;
        case 7:
            return edition_label_modes() ? "Tessane-Z" : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

int h_tbd(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    return put_text(buffer, length, "__TBD__");
}

// sysUpTime, the private time text and the printer-side channels' times,
// told apart by the row's type.
int h_time(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    HostChannelStatus channel;
    int column = 0;
    if (channel_row(row, &channel, &column)) {
        // Up time (column 5) and idle time (6) of an open channel, in whole
        // seconds since its stored tick.
        uint32_t since = column == 5 ? channel.up_since : channel.last_activity;
        uint32_t now = static_cast<uint32_t>(ticks_now());
        return put_integer(
            buffer, channel.open ? static_cast<int32_t>((now - since) / TICKS_PER_SECOND) : 0);
    }
    if (row->type == SNMP_TIMETICKS)
        return put_integer(buffer, static_cast<int32_t>(ticks_since_start()));
    if (row->type == SNMP_ROW_TEXT) {
        char text[64];
        int n = format_tick_time(text, sizeof text, ticks_now(), "%FT%T%z %Z");
        return put_text(buffer, length, text, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Whole seconds since the tick the row points at (0 for none).
    const void* p = mib_var_storage(row);
    Tick since = 0;
    if (p) memcpy(&since, p, sizeof since);
    Tick now = ticks_now();
    return put_integer(
        buffer, since && now > since ? static_cast<int32_t>((now - since) / TICKS_PER_SECOND) : 0);
}

int h_action(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, s_action_result);
    if (mib_set_checking()) return SNMP_NO_ERROR;  // every code is taken
    int32_t v = get_integer(buffer);
    if (v == 9 || v == 10) {
        snmp_set_pending_action(v == 9 ? SHUTDOWN_FACTORY : SHUTDOWN_RESTART);
        s_action_result = 254;
    } else if (v >= 11 && v <= 15) {
        int port = v - 11;
        int lp = first_lp_of(port);
        bool made =
            port_exists(port) && lp >= 0 && task_create(statuspage_task, 2048, lp, 0, "SPg3") >= 0;
        s_action_result = made ? 0 : 255;
    } else if (v == 64) {
        int mail = task_find("EMail");
        if (mail >= 0) task_post(mail, EV_ACCOUNTING);  // 0x20000000: poll the mailbox now
        s_action_result = mail >= 0 ? 254 : 255;
    } else {
        s_action_result = 255;
    }
    return SNMP_NO_ERROR;
}

int h_word_be(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const auto* p = static_cast<const uint8_t*>(mib_var_storage(row));
    if (!p) return SNMP_GEN_ERR;
    return put_integer(buffer, get_be16(p));
}

int h_arp_type(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const void* p = mib_var_storage(row);
    if (!p) return SNMP_GEN_ERR;
    Tick answered;
    memcpy(&answered, p, sizeof answered);
    return put_integer(buffer, ticks_now() - answered < 100000 ? 3 : 2);
}

int h_auth_traps(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    return put_integer(buffer, g_params.nf_trap_aut1 ? 1 : 2);
}

int h_print_mode(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row));
    const char* name = mode_name(get_integer(buffer));
    if (!name || !row->name) return SNMP_BAD_VALUE;  // a mode not offered
    return mib_store_parameter(row->name, name);
}

int h_protocol(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row));
    int32_t v = get_integer(buffer);
    const char* name = v == 0   ? "ASCII"
                       : v == 2 ? "BCP1"
                       : v == 4 ? "BCP2"
                       : v == 8 ? "TBCP"
                                : nullptr;
    if (!name || !row->name) return SNMP_BAD_VALUE;
    return mib_store_parameter(row->name, name);
}

int h_switch(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row) ? 1 : 0);
    if (row->access == MIB_READ_ONLY || !row->name) return SNMP_READ_ONLY;
    // On (1) or off (0): any other number is refused, never read as off.
    const int32_t v = get_integer(buffer);
    if (v != 0 && v != 1) return SNMP_BAD_VALUE;
    return mib_store_parameter(row->name, v == 1 ? "on" : "off");
}

}  // namespace mib_handlers
