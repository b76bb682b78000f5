// The SNMP part that is not built yet: the SNMP port tasks (printer-side
// SNMP).  The stand-in says once on standard output that its part is absent.
// When the part is built, it moves to a module of its own and leaves this
// file.
#pragma once

// The SNMP port tasks of the network start (printer-side SNMP).
void snmp_start_port_tasks();
