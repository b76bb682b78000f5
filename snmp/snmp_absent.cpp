// Stand-ins for the SNMP parts that are not built yet.
#include "snmp/snmp_absent.h"

#include <cstdint>
#include <cstring>

#include "core/absent_log.h"
#include "ports/logical_printer.h"
#include "snmp/agent.h"
#include "snmp/mib.h"

namespace {

int handler_absent(MibVar*, uint8_t*, int) {
    ABSENT_NOTE("the per-object MIB handlers", "their objects answer noSuchName");
    return SNMP_NO_SUCH_NAME;
}

// Handler 30: port 1's status object 4871.2.2.2.1.2.1 reads the status word
// as notify_poll stored it; the Epson objects of the handler are absent.
int handler_port_status(MibVar* row, uint8_t* buffer, int is_set) {
    static const uint8_t PORT1_STATUS[] = {2, 2, 1, 2, 1};
    if (row->suffix_length != sizeof PORT1_STATUS ||
        memcmp(row->suffix, PORT1_STATUS, sizeof PORT1_STATUS) != 0)
        return handler_absent(row, buffer, is_set);
    if (is_set) return SNMP_READ_ONLY;
    int32_t status = g_port_state[0].last_status;
    memcpy(buffer, &status, sizeof status);
    return SNMP_NO_ERROR;
}

}  // namespace

// Entry 0 stands for "no handler" and is never called.
const MibVarHandler mib_handlers[MIB_HANDLERS] = {
    nullptr,        handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_port_status, handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent,
    handler_absent, handler_absent, handler_absent,      handler_absent};

void snmp_start_port_tasks() {
    ABSENT_NOTE("printer-side SNMP", "no SNMP port task is started");
}
