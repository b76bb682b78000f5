// The SNMP parts that are not built yet: the per-object MIB handlers and the
// SNMP port tasks.
//
// mib_handlers (snmp/mib.h) is defined in snmp/snmp_absent.cpp: every entry
// is a stand-in that answers noSuchName, to reads and Sets alike, except the
// part of handler 30 that reads port 1's status word as notify_poll stored
// it.  Each stand-in says once on standard output that its part is absent.
// When a part is built, it moves to a module of its own and leaves this file.
#pragma once

// The SNMP port tasks of the network start (printer-side SNMP).
void snmp_start_port_tasks();
