// The media columns under 1.3.6.1.4.1.3952.43, answered from the printer
// ports' PJL monitors.
#include "snmp/media_mib.h"

#include <cstring>
#include <string>

#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/ber.h"
#include "snmp/mib.h"

namespace {

constexpr uint8_t MEDIA_PREFIX[] = {0x2B, 6, 1, 4, 1, 0x9E, 0x70, 43};  // 1.3.6.1.4.1.3952.43
constexpr int COLUMN_LENGTH = 4;
constexpr uint32_t MEDIA_COLUMNS[][COLUMN_LENGTH] = {
    {8, 1, 1, 4},    // media type of input tray n
    {8, 1, 1, 6},    // paper of input tray n
    {21, 1, 1, 2},   // media name n
    {21, 1, 1, 3}};  // weight class of media n

void set_integer(SnmpValue* value, int32_t n) {
    *value = SnmpValue{};
    value->type = SNMP_INTEGER;
    value->length = 4;
    value->integer = n;
}

// Row n of a column for monitor m: 1 with the value, 0 when the row has none.
int media_row(PJL_Parser* m, int column, int n, SnmpValue* value) {
    int32_t number = 0;
    std::string text;
    if (!pjl_media_cell(m, column, n, &number, &text)) return 0;
    if (column == 2) {
        *value = SnmpValue{};
        value->type = SNMP_OCTETS;
        memcpy(value->octets, text.data(), text.size());
        value->length = static_cast<int16_t>(text.size());
    } else {
        set_integer(value, number);
    }
    return 1;
}

// The media object after oid: 0 with oid and value set, else -1.
int media_next(SnmpOid* oid, SnmpValue* value) {
    constexpr int plen = sizeof MEDIA_PREFIX;
    if (oid->length < plen || memcmp(oid->content, MEDIA_PREFIX, plen) != 0) return -1;
    uint32_t sub[COLUMN_LENGTH + 2] = {};
    int count = 0;
    const uint8_t* cur = oid->content + plen;
    const uint8_t* end = oid->content + oid->length;
    while (cur < end && count < COLUMN_LENGTH + 2) {
        int64_t s = oid_get_subid(&cur, end);
        if (s < 0) return -1;
        sub[count++] = static_cast<uint32_t>(s);
    }
    if (count < COLUMN_LENGTH) return -1;
    int column = -1;
    for (int c = 0; c < 4; ++c)
        if (memcmp(sub, MEDIA_COLUMNS[c], sizeof MEDIA_COLUMNS[c]) == 0) column = c;
    if (column < 0) return -1;
    uint32_t b = count > COLUMN_LENGTH ? sub[COLUMN_LENGTH] : 1;
    uint32_t row = count > COLUMN_LENGTH + 1 ? sub[COLUMN_LENGTH + 1] + 1 : 1;
    if (b < 1 || b > PORT_MAX || row == 0 || row > 1000) return -1;
    int i = static_cast<int>(b) - 1;
    PJL_Parser* m = g_port_top[i]->pjl ? g_port_top[i]->pjl : g_port_physical[i]->pjl;
    if (!m || !media_row(m, column, static_cast<int>(row), value)) return -1;
    SnmpOid out;
    memcpy(out.content, MEDIA_PREFIX, plen);
    uint8_t* p = out.content + plen;
    const uint8_t* limit = out.content + SNMP_OID_MAX;
    for (uint32_t s : {MEDIA_COLUMNS[column][0], MEDIA_COLUMNS[column][1], MEDIA_COLUMNS[column][2],
                       MEDIA_COLUMNS[column][3], b, row}) {
        int w = oid_put_subid(s, p, limit);
        if (!w) return -1;
        p += w;
    }
    out.length = static_cast<uint8_t>(p - out.content);
    *oid = out;
    return 0;
}

}  // namespace

int pjl_media_mib(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer) {
    if (oid->length > SNMP_OID_MAX) return SNMP_NO_SUCH_NAME;  // not an object of ours or any
    const SnmpOid asked = *oid;
    if (media_next(oid, value) == 0) return 0;  // noError
    *oid = asked;
    return mib_table_getnext(oid, subtree, value, printer);
}
