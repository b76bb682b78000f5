// The HP network objects: the link's media, the status block, the 16-bit
// strings, address settings and a logical printer's printer port.
#include <cstdio>
#include <cstring>

#include "core/param_store.h"
#include "core/product.h"
#include "net/dns.h"
#include "net/netif.h"
#include "ports/port_manager.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

// 16-bit character strings: the first with its byte length + 2, the second
// beyond its first 256 units.
int h_wide_counted(MibVar* row, uint8_t* buffer, int* length, int is_set, int skip) {
    auto* wide = static_cast<uint16_t*>(const_cast<void*>(mib_var_storage(row)));
    if (!wide || row->size < 2) return SNMP_GEN_ERR;
    int units = row->size / 2 - skip;
    if (units <= 0) return SNMP_GEN_ERR;
    if (is_set) {
        int n = *length / 2 < units ? *length / 2 : units;
        if (mib_set_checking()) return SNMP_NO_ERROR;
        memcpy(wide + skip, buffer, static_cast<size_t>(n) * 2);
        if (n < units) wide[skip + n] = 0;
        return SNMP_NO_ERROR;
    }
    int n = 0;
    while (n < units && wide[skip + n]) ++n;
    int bytes = n * 2 + (skip ? 0 : 2);
    if (bytes > *length) bytes = *length & ~1;
    memcpy(buffer, wide + skip, static_cast<size_t>(bytes));
    *length = bytes;
    return SNMP_NO_ERROR;
}

}  // namespace

int h_link_media(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    static const int8_t by_speed[8] = {11, 12, 16, 17, 1, 1, 30, 31};
    static const int8_t t4[4] = {13, 14, 18, 19};
    int mode = g_product.network_type;
    int speed = g_phy.link_mode;
    int32_t code = 1;
    if ((mode == 1 || mode == 2 || mode == 5 || mode == 7) && speed >= 0 && speed < 8 &&
        by_speed[speed] != 1)
        code = by_speed[speed];
    else if (mode == 4 && speed >= 0 && speed < 4)
        code = t4[speed];
    return put_integer(buffer, code);
}

int h_hp_word(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_NO_ERROR;  // accepted, nothing stored
    return put_integer(buffer, 0x33000009);
}

// An address setting: its IPv4 address once resolved; a Set stores four bytes.
int h_address(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        if (*length != 4 || !row->name) return SNMP_BAD_VALUE;
        char text[16];
        snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", buffer[0], buffer[1], buffer[2],
                 buffer[3]);
        return mib_store_parameter(row->name, text);
    }
    const void* p = mib_var_storage(row);
    if (!p || row->bind != MIB_BIND_PARAM) return SNMP_GEN_ERR;
    HostAddress copy;
    memcpy(&copy, p, sizeof copy);
    if (!resolve_address(&copy) || copy.is_ipv6) copy.ipv4 = 0;
    memcpy(buffer, &copy.ipv4, 4);
    *length = 4;
    return SNMP_NO_ERROR;
}

int h_wide_string(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    return h_wide_counted(row, buffer, length, is_set, 0);
}

int h_wide_tail(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    return h_wide_counted(row, buffer, length, is_set, 256);
}

// The 78-byte HP status block: a name at byte 18, offline codes while port 1
// is off-line.
int h_hp_status_block(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint8_t block[78] = {};
    const char* name = port_model(0);
    size_t n = strnlen(name, sizeof block - 19);
    memcpy(block + 18, name, n);
    if (port_status(0) & ST_OFFLINE) {
        block[0] = 0x01;
        block[1] = 0x80;
    }
    int bytes = *length < 78 ? *length : 78;
    memcpy(buffer, block, static_cast<size_t>(bytes));
    *length = bytes;
    return SNMP_NO_ERROR;
}

int h_empty(MibVar*, uint8_t*, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    *length = 0;
    return SNMP_NO_ERROR;
}

// lpN_prt_port: the printer port 1..count (the record keeps it from 0).
int h_printer_port(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row) + 1);
    int32_t v = get_integer(buffer);
    if (v < 1 || v > params_printer_ports() || !row->name) return SNMP_BAD_VALUE;
    char text[12];
    snprintf(text, sizeof text, "%d", v);
    return mib_store_parameter(row->name, text);
}

}  // namespace mib_handlers
