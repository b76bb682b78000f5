// Stand-ins for the subsystems that are not built yet.  Each says once that
// its subsystem is absent and never reports success for work it did not do.
#include "core/absent.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/absent_log.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/task.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/mib.h"

int job_history_page(char* buf, size_t size, int, int* last_id, int) {
    ABSENT_NOTE("the job history", "the job history is empty");
    if (size > 0) buf[0] = '\0';
    if (last_id) *last_id = 0;
    return 0;
}

void relink_root_certificate() {
    ABSENT_NOTE("the certificate pages", "the root certificate is not relinked");
}

int ipaccess_flush() {
    ABSENT("the IP access list");
    return 0;
}

int ipaccess_apply() {
    ABSENT_NOTE("the IP access list", "the allowed senders are not enforced by the kernel");
    return 0;
}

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

void wlan_terminate() {
    ABSENT("WLAN control");
}

pthread_t* wlan_supplicant_thread() {
    return nullptr;
}

void wps_task(intptr_t, intptr_t) {
    ABSENT_NOTE("WLAN control", "no WPS session");
    task_exit();
}

void stop_racoon() {
    ABSENT("IPsec");
}

void epson_status_free() {
    ABSENT("Epson status");
}
