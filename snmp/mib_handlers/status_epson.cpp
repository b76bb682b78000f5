// The status word and the Epson objects: the values the agent keeps and
// the Epson printer's own answers.
#include <cstring>

#include "ports/port_manager.h"
#include "snmp/epson_answer.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

namespace {

int32_t s_epson_kept[3];

}  // namespace

// There are three cases. The private tree is read-only. Three Epson suffixes read and write
// s_epson_kept. Every other row is forwarded as a whole OID to the port that port_find_epson
// returns.
int h_status_epson(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    int tree = tree_of(row);
    if (tree == MIB_PRIVATE) {
        if (is_set) return SNMP_READ_ONLY;
        uint32_t s[MIB_SUFFIX_MAX];
        int n = subids(row, s);
        // A first sub-identifier of 30 always answers 1. Every other private suffix answers the
        // first port's stored status.
        if (n >= 1 && s[0] == 30) return put_integer(buffer, 1);
        return put_integer(buffer, g_port_state[0].last_status);  // as notify_poll stored it
    }
    if (tree == MIB_EPSON_1 && row->suffix_length == 4 && row->suffix[0] == 3) {
        int k = row->suffix[3] - 7;  // 3.1.2.7 .. 3.1.2.9: values the agent keeps
        if (k < 0 || k > 2) return SNMP_NO_SUCH_NAME;
        if (is_set) {
            if (*length != 4) return SNMP_BAD_VALUE;
            // During the check pass only the 4-byte length test applies, and nothing is stored.
            if (mib_set_checking()) return SNMP_NO_ERROR;
            s_epson_kept[k] = get_integer(buffer);
            return SNMP_NO_ERROR;
        }
        return put_integer(buffer, s_epson_kept[k]);
    }
    // The Epson printer's own objects.
    if (is_set) return SNMP_READ_ONLY;
    int port = port_find_epson();
    // A negative tree or no matching port means no object can be answered.
    if (port < 0 || tree < 0) return SNMP_NO_SUCH_NAME;
    const MibSubtree& st = g_mib_registry[tree];
    SnmpOid oid;
    // epson_mib_answer takes the full OID, so it is rebuilt as the subtree prefix followed by the
    // row's suffix.
    memcpy(oid.content, st.prefix, st.prefix_length);
    memcpy(oid.content + st.prefix_length, row->suffix, row->suffix_length);
    oid.length = static_cast<uint8_t>(st.prefix_length + row->suffix_length);
    SnmpValue value;
    if (epson_mib_answer(&oid, &value, port) != SNMP_NO_ERROR) return SNMP_NO_SUCH_NAME;
    if (snmp_is_integer_type(row->type)) return put_integer(buffer, value.integer);
    // A negative reply length counts as empty, and a long one is clipped to SNMP_VALUE_MAX bytes.
    int k = value.length < 0 ? 0 : value.length;
    return put_text(buffer, length, reinterpret_cast<const char*>(value.octets),
                    static_cast<size_t>(k < SNMP_VALUE_MAX ? k : SNMP_VALUE_MAX));
}

}  // namespace mib_handlers
