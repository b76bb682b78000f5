// The Halvani printer objects: the asset number, memory, firmware and
// serial numbers, and the service information.
#include <cstring>

#include "core/product.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// An asset number goes to the printer between quotes: no quote, no control
// character.
bool asset_text_acceptable(const uint8_t* text, int n) {
    for (int i = 0; i < n; ++i)
        if (text[i] == '"' || text[i] < 0x20 || text[i] == 0x7F) return false;
    return true;
}

}  // namespace

// Answers by the suffix after the object: 4.2 is the asset number and the only writable object; 1
// is port 0's model; 3.x is memory; 2.1.1.<2|3>.<unit> is firmware; any other suffix answers the
// serial number of g_mib_printer.
int h_halvani(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    int port = g_mib_printer;
    if (n >= 2 && s[0] == 4 && s[1] == 2) {  // the asset number
        if (is_set) {
            // strnlen stops at the first zero byte, so a value with an embedded NUL is checked and
            // sent only up to it.
            int k = static_cast<int>(
                strnlen(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*length)));
            if (!asset_text_acceptable(buffer, k)) return SNMP_BAD_VALUE;
            PortValue v;
            v.text = reinterpret_cast<char*>(buffer);
            v.length = k;
            PeripheralIO* top = top_of(port);
            // Only a port whose top layer has pjl set can take an asset number; any other port
            // fails the Set with a bad value.
            if (!top || !top->pjl) return SNMP_BAD_VALUE;  // no printer takes it
            // In the checking pass a valid value reports success without reaching the printer;
            // only the later pass issues the request.
            if (mib_set_checking()) return SNMP_NO_ERROR;
            return top->request(PORT_REQ_SET_ASSET_NUMBER, &v) == 0 ? SNMP_NO_ERROR : SNMP_GEN_ERR;
        }
        char text[TEXT_QUERY_MAX];
        int k = query_text(port, PORT_REQ_ASSET_NUMBER, text);
        if (k < 0) return SNMP_NO_SUCH_NAME;
        return put_text(buffer, length, text, strnlen(text, static_cast<size_t>(k)));
    }
    if (is_set) return SNMP_READ_ONLY;
    if (n >= 1 && s[0] == 1) return put_text(buffer, length, port_model(0));
    int32_t v;
    if (n >= 2 && s[0] == 3) {  // memory in kilobytes, used half of it
        if (query_number(port, PORT_REQ_MEMORY, &v) != 0 || v < 0) return SNMP_NO_SUCH_NAME;
        // Bytes become kilobytes, and column 2 answers half of that: 8388608 bytes gives 8192, or
        // 4096 for 3.2.
        v /= 1024;
        return put_integer(buffer, s[1] == 2 ? v / 2 : v);
    }
    int code = PORT_REQ_SERIAL_NUMBER;
    if (n == 5 && s[0] == 2) {  // 2.1.1.<2 firmware, 3 engine>.<unit>
        // Any s[3] other than 2 selects the engine firmware, and units count from 1: 2.1.1.2.1
        // asks port 0 for its firmware.
        code = s[3] == 2 ? PORT_REQ_FIRMWARE : PORT_REQ_ENGINE_FIRMWARE;
        port = static_cast<int>(s[4]) - 1;
    }
    char text[TEXT_QUERY_MAX];
    int k = query_text(port, code, text);
    if (k < 0) return SNMP_NO_SUCH_NAME;
    return put_text(buffer, length, text, static_cast<size_t>(k));
}

int h_service_info(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    char text[96];
    int k = version_path(text, sizeof text);
    return put_text(buffer, length, text, k > 0 ? static_cast<size_t>(k) : 0);
}

}  // namespace mib_handlers
