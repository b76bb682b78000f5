// The Printer MIB's general group, the cover and the alert table, and the
// mail rows: the next mailbox poll and the signature.
#include <cstring>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "ports/port_manager.h"
#include "services/mail/mail.h"
#include "snmp/mib_handlers.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

int h_general(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    // Rows need at least five sub-identifiers: s[0] picks the group, s[3] the column, and the last
    // one is the row index.
    if (n < 5) return SNMP_NO_SUCH_NAME;
    // Only the alert group (18) applies the monitor's port rule of row_port.
    int port = row_port(row, s[0] == 18);
    int column = static_cast<int>(s[3]);
    // Group 6 is the cover: 3 (open) while the door-open bit is set, otherwise 4 (closed).
    if (s[0] == 6) return put_integer(buffer, port_status(port) & ST_DOOR_OPEN ? 3 : 4);
    if (s[0] == 18) {  // alert row `index`
        int index = static_cast<int>(s[n - 1]);
        const MibAlertRecord* record = mib_alert_record(port);
        if (!record) return SNMP_NO_SUCH_NAME;
        const MibAlert* rows[MIB_ALERT_ROWS];
        // A row's index is its position in the list built from the record's current word, so rows
        // renumber as bits come and go; with two alerts present, index 2 is the second and index 3
        // is no such name.
        int count = mib_alerts_of(record->word, rows);
        if (index < 1 || index > count) return SNMP_NO_SUCH_NAME;
        const MibAlert& a = *rows[index - 1];
        switch (column) {
            case 1:
                return put_integer(buffer, index);
            case 2:
                return put_integer(buffer, a.severity);
            case 3:
                return put_integer(buffer, a.training);
            case 4:
                return put_integer(buffer, a.group);
            case 5:
                return put_integer(buffer, a.group_index);
            case 6:
                return put_integer(buffer, UNKNOWN);
            case 7:
                return put_integer(buffer, a.code);
            case 8: {
                char text[64];
                // The description is the port's text for that single status bit.
                port_status_text(a.bit, text, sizeof text);
                return put_text(buffer, length, text);
            }
            default: {
                // Columns from 9 onward give the tick at which the bit appeared; each alert's bit
                // is a single-bit mask, so counting its trailing zeros gives its slot in since[],
                // e.g. 0x0400 gives 10.
                int bit = __builtin_ctz(a.bit);
                return put_integer(buffer, static_cast<int32_t>(record->since[bit]));
            }
        }
    }
    switch (column) {
        case 3:
            return put_integer(buffer, 3);  // notResetting
        case 5: {
            // The information text is capped at 63 bytes.
            const char* info = g_params.info_txt ? g_params.info_txt : "";
            return put_text(buffer, length, info, strnlen(info, 63));
        }
        case 6:
        case 7:
            return put_integer(buffer, 1);
        case 15: {
            int lp = first_lp_of(port);
            // A port that no logical printer uses reads 1; otherwise 3 with banner pages on and 4
            // with them off.
            return put_integer(buffer, lp < 0 ? 1 : g_params.lp[lp].banner ? 3 : 4);
        }
        case 16:
            return put_text(buffer, length, port_model(port));
        case 17: {
            // In this edition the agent's own tree is asked first through mib_get; only an
            // octet-string answer is used, and anything else falls back to the port's
            // serial-number request.
            if (g_editions.tessane) {
                // The printer's own serial object first.
                static const uint8_t SERIAL[] = {0x2B, 6, 1, 4, 1, 0x82, 0x83, 0x59, 1, 4, 2, 0};
                SnmpOid oid;
                memcpy(oid.content, SERIAL, sizeof SERIAL);
                oid.length = sizeof SERIAL;
                SnmpValue value;
                if (mib_get(&oid, &value, 0) == SNMP_NO_ERROR && value.type == SNMP_OCTETS)
                    return put_text(buffer, length, reinterpret_cast<const char*>(value.octets),
                                    static_cast<size_t>(value.length > 0 ? value.length : 0));
            }
            return text_or_empty(port, PORT_REQ_SERIAL_NUMBER, buffer, length);
        }
        case 18:
        case 19: {
            const MibAlertRecord* record = mib_alert_record(port);
            // A port without a record reads 0; column 18 gives the critical-event count and column
            // 19 all events.
            uint32_t count = !record        ? 0
                             : column == 18 ? record->critical_events
                                            : record->all_events;
            return put_integer(buffer, static_cast<int32_t>(count));
        }
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

int h_pop3_next(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // next_poll is counted in seconds since start, and the difference is clamped so an overdue
    // poll reads 0.
    int64_t next = g_mail.next_poll - ticks_since_start() / TICKS_PER_SECOND;
    return put_integer(buffer, static_cast<int32_t>(next > 0 ? next : 0));
}

int h_signature(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        if (!row->name) return SNMP_READ_ONLY;
        // A Set stores the buffer as text under the row's parameter name; a row without a name is
        // read-only.
        return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
    }
    return put_text(buffer, length, mail_signature());
}

}  // namespace mib_handlers
