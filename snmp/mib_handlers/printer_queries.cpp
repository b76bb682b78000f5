// Host Resources storage, the Oki objects, the console size and the input
// trays and output of the Printer MIB: the printer port's values, and the
// printer-side connection tables' peers.
#include <cstring>

#include "ports/kernel_dot4_port.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// Tray t (1-5) of a port exists when the printer names it; tray 1 always
// does (the Printer MIB has at least one input).
bool tray_exists(int port, int tray) {
    if (tray == 1) return true;
    char text[TEXT_QUERY_MAX];
    return query_text(port, PORT_REQ_INPUT_DESCRIPTION + tray - 1, text) >= 0;
}

}  // namespace

int h_port_query(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    HostChannelStatus channel;
    int channel_column = 0;
    if (channel_row(row, &channel, &channel_column)) {
        // The peer of a direct transfer (address, port) and whether the
        // channel is open.
        if (channel_column == 2) {
            uint8_t address[4];
            memcpy(address, &channel.peer_addr, 4);  // network order
            return put_text(buffer, length, reinterpret_cast<const char*>(address), 4);
        }
        return put_integer(
            buffer, static_cast<int32_t>(channel_column == 3 ? channel.peer_port : channel.open));
    }
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    int tree = tree_of(row);
    int port = row_port(row, false);
    int32_t v;
    if (tree == MIB_HOST_RESOURCES) {  // hrStorageSize and hrStorageUsed
        if (query_number(port, PORT_REQ_MEMORY, &v) != 0 || v < 0) return SNMP_NO_SUCH_NAME;
        return put_integer(buffer, n >= 2 && s[n - 2] == 6 ? 0 : v);  // the printer reports no use
    }
    if (tree == MIB_OKI_1) {
        if (named(row, "okiModel")) return put_text(buffer, length, port_model(0));
        int code = s[1] == 10   ? PORT_REQ_STATUS_CODE
                   : s[1] == 20 ? PORT_REQ_DISPLAY_TEXT
                                : PORT_REQ_ONLINE;
        char text[TEXT_QUERY_MAX];
        int k = query_text(g_mib_printer, code, text);
        if (k < 0) return SNMP_NO_SUCH_NAME;
        return put_text(buffer, length, text, static_cast<size_t>(k));
    }
    if (tree != MIB_PRINTER || n < 5) return SNMP_NO_SUCH_NAME;
    int column = static_cast<int>(s[3]);
    if (s[0] == 5) {  // the general group's console size: 0 for no display
        int code = column == 11 ? PORT_REQ_DISPLAY_LINES : PORT_REQ_DISPLAY_CHARS;
        if (query_number(port, code, &v) != 0 || v < 0 || v > 65535) v = 0;
        return put_integer(buffer, v);
    }
    int index = static_cast<int>(s[n - 1]);
    uint32_t status = port_status(port);
    if (s[0] == 8) {  // input tray `index`
        if (index < 1 || index > 5 || !tray_exists(port, index)) return SNMP_NO_SUCH_NAME;
        if (row->value) return put_storage(row, buffer, length);
        switch (column) {
            case 9:
                if (query_number(port, PORT_REQ_INPUT_CAPACITY + index - 1, &v) != 0 || v < UNKNOWN)
                    v = UNKNOWN;
                return put_integer(buffer, v);
            case 10:
                // 0 empty, -3 holding sheets; the state is asked anew in the
                // background when it is old.
                if (query_number(port, PORT_REQ_INPUT_STATE + index - 1, &v) != 0 || v < SOME)
                    v = UNKNOWN;
                return put_integer(buffer, v);
            case 11:
                return put_integer(buffer,
                                   mib_subunit_status(MIB_SUBUNIT_INPUT, status, busy(port)));
            case 13:
                return text_or_empty(port, PORT_REQ_INPUT_DESCRIPTION + index - 1, buffer, length);
            default:  // 18
                return text_or_empty(port, PORT_REQ_INPUT_NAME + index - 1, buffer, length);
        }
    }
    if (s[0] == 9) {  // output 1
        if (column == 6)
            return put_integer(buffer, mib_subunit_status(MIB_SUBUNIT_OUTPUT, status, busy(port)));
        return text_or_empty(port, PORT_REQ_OUTPUT_NAME + index - 1, buffer, length);
    }
    return SNMP_NO_SUCH_NAME;
}

}  // namespace mib_handlers
