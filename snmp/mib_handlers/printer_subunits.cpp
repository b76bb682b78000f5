// The Printer MIB's marker, supplies, media path, channel, interpreters
// and console.
#include <cstdio>
#include <cstring>

#include "net/netif.h"
#include "ports/device_id.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/mib2/mib2.h"
#include "snmp/mib_handlers.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// The interpreter index (1..8) of the first command-set token of a port that
// is PJL (pjl) or a page language (not pjl); 0 when none.
int language_index(int port, bool pjl) {
    PeripheralIO* top = top_of(port);
    if (!top) return 0;
    // Stops at the first missing token. For tokens PJL then PCL, the PJL search gives 1 and the
    // page-language search gives 2.
    for (int i = 1; i <= 8; ++i) {
        int n = 0;
        const char* token = port_cmd_token(top, i, &n);
        if (!token) break;
        // Only an exact three-character PJL counts as PJL; a longer token that begins with PJL
        // counts as a page language.
        bool is_pjl = n == 3 && strncmp(token, "PJL", 3) == 0;
        if (is_pjl == pjl) return i;
    }
    return 0;
}

// Answers one column of interpreter row index, which is the port's command-set token of that
// number. A token missing from g_printer_languages still answers, with fixed defaults and its own
// name as description.
int h_interpreter(int port, int column, int index, uint8_t* buffer, int* length) {
    PeripheralIO* top = top_of(port);
    int n = 0;
    const char* token = top ? port_cmd_token(top, index, &n) : nullptr;
    if (!token || n <= 0) return SNMP_NO_SUCH_NAME;
    char name[PORT_CMD_SIZE];
    // Copies only the token's n characters, cut to fit name, so the lookup sees just that token.
    snprintf(name, sizeof name, "%.*s", n, token);
    int r = prt_lang_lookup(name);
    const PrinterLanguageRow* lang = r >= 0 ? &g_printer_languages[r] : nullptr;
    // Negative table entries mean the size is not known and are answered as UNKNOWN.
    auto or_unknown = [](int16_t v) { return static_cast<int32_t>(v < 0 ? UNKNOWN : v); };
    switch (column) {
        case 2:
            return put_integer(buffer, lang ? lang->family : 1);
        case 3:
            return put_text(buffer, length, name);
        case 4:
            return put_text(buffer, length, "");
        case 5:
            return put_text(buffer, length, lang ? lang->description : name);
        case 6:
            return text_or_empty(port, PORT_REQ_FIRMWARE, buffer, length);
        case 7:
            return put_integer(buffer, 1);  // other: the orientation is the job's
        case 8:
            return put_integer(buffer, lang ? or_unknown(lang->feed) : UNKNOWN);
        case 9:
            return put_integer(buffer, lang ? or_unknown(lang->cross_feed) : UNKNOWN);
        case 10:
            return put_integer(buffer, lang ? lang->charset_in : 2);
        case 11:
            return put_integer(buffer, lang ? lang->charset_out : 2);
        default:
            return put_integer(buffer, lang ? lang->two_way : 4);
    }
}

}  // namespace

// Read-only, for the Printer MIB only, and needs at least five sub-identifiers. s[0] picks the
// group, s[3] the column and the last sub-id the index; every group reads the same port's status
// word.
int h_marker(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    if (tree_of(row) != MIB_PRINTER || n < 5) return SNMP_NO_SUCH_NAME;
    int port = row_port(row, false);
    int column = static_cast<int>(s[3]);
    int index = static_cast<int>(s[n - 1]);
    uint32_t status = port_status(port);
    int32_t v;
    switch (s[0]) {
        case 10:  // the marker
            if (column == 4 || column == 5) {
                int code = column == 4 ? PORT_REQ_PAGE_COUNT : PORT_REQ_PAGES_SINCE_CONNECT;
                // A failed query or a negative count removes the object rather than answering a
                // value.
                if (query_number(port, code, &v) != 0 || v < 0)
                    return SNMP_NO_SUCH_NAME;  // a counter has no "unknown"
                return put_integer(buffer, v);
            }
            return put_integer(buffer, mib_subunit_status(MIB_SUBUNIT_MARKER, status, busy(port)));
        case 11: {  // supplies, where a PJL monitor reports them
            int32_t level;
            // Index 1 is the toner; any other index is the waste toner. A failed query hides every
            // column, and columns other than 9 answer the row's stored value.
            int code = index == 1 ? PORT_REQ_TONER_LEVEL : PORT_REQ_WASTE_TONER;
            if (query_number(port, code, &level) != 0) return SNMP_NO_SUCH_NAME;
            if (column != 9) return put_storage(row, buffer, length);
            if (index == 1) {
                // A reported level gives way to ST_NO_TONER, so an empty cartridge always reads 0.
                if (status & ST_NO_TONER) level = 0;
                return put_integer(buffer, level < 0 ? UNKNOWN : level);
            }
            // The waste toner's level is its remaining space.
            return put_integer(buffer, level == 1 ? 0 : level == 0 ? SOME : UNKNOWN);
        }
        case 13:  // the media path's status
            return put_integer(buffer,
                               mib_subunit_status(MIB_SUBUNIT_MEDIA_PATH, status, busy(port)));
        case 14:  // the channel
            switch (column) {
                case 4:
                    return put_integer(buffer, language_index(port, true));
                case 5:
                    return put_integer(buffer, language_index(port, false));
                case 7: {
                    const char* ifname = net_active_ifname();
                    // The active interface's ifIndex, or 0 when no interface is active.
                    return put_integer(buffer, ifname ? mib2_if_index(ifname, strlen(ifname)) : 0);
                }
                default:
                    // Any other channel column answers 4 while the port is busy, otherwise 0.
                    return put_integer(buffer, busy(port) ? 4 : 0);
            }
        case 15:
            return h_interpreter(port, column, index, buffer, length);
        case 16: {  // display line `index`, of as many as the display has
            int32_t lines;
            // Lines count from 1, so a two-line display has rows 1 and 2. A higher index, or a
            // failed query, gives no such name.
            if (query_number(port, PORT_REQ_DISPLAY_LINES, &lines) != 0 || index > lines)
                return SNMP_NO_SUCH_NAME;
            char text[TEXT_QUERY_MAX];
            int k = query_text(port, PORT_REQ_DISPLAY_LINE + index - 1, text);
            if (k < 0) return SNMP_NO_SUCH_NAME;
            return put_text(buffer, length, text, static_cast<size_t>(k));
        }
        case 17: {  // the console light: on while the printer is ready
            bool on = !(status & ST_LIGHT_OFF);
            // Column 2 is 1 only while ST_LIGHT_OFF is clear; every other column answers 0.
            return put_integer(buffer, on && column == 2 ? 1 : 0);
        }
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

}  // namespace mib_handlers
