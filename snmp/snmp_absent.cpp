// Stand-ins for the SNMP parts that are not built yet.
#include "snmp/snmp_absent.h"

#include "core/absent_log.h"

void snmp_start_port_tasks() {
    ABSENT_NOTE("printer-side SNMP", "no SNMP port task is started");
}
