// What the port manager needs from modules that are not part of the program
// yet, and the port manager's own links to the settings and the job rows.
// Each absent entry point is a stub in ports/port_absent.cpp that says the
// module is absent and reports nothing as done; the module that builds the
// real one removes its stub and declaration here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

class PeripheralIO;
struct SnmpOid;
struct SnmpValue;

// The other physical port classes.
PeripheralIO* parallel_port_create(int unit, int index);
PeripheralIO* serial_port_create(int unit, int index);
PeripheralIO* epson_port_create(int unit, int index);
PeripheralIO* kernel_dot4_port_create(int unit, int index);
// Management over printer channels: a Get, GetNext (the object becomes the
// one answered) or Set of a printer's object on port index 0..7; an SNMP
// error status (the stand-ins answer 2, noSuchName).  Task only.
int port_mib_get(SnmpOid* oid, SnmpValue* value, int port);
int port_mib_get_next(SnmpOid* oid, SnmpValue* value, int port);
int port_mib_set(SnmpOid* oid, SnmpValue* value, int port);
// Epson status: the answer to a MIB object for an Epson printer on the port
// (0, or 2 noSuchName).
int epson_mib_answer(SnmpOid* oid, SnmpValue* value, int port);
// Epson interface port: its two private job counters; 0 when it has none.
int epson_port_job_counters(PeripheralIO* port, int* first, int* second);
// The `Osva` management of an IEEE 1284.4 session: the SNMP probe (1 when the
// printer answers), its alert table (refreshes the session's status word) and
// one SNMP request of PDU type 0xA0, 0xA1 or 0xA3 over the management channel
// (an SNMP error status; the stand-in answers 2, noSuchName).  Task only.
int dot4_osva_probe(PeripheralIO* session);
int dot4_osva_alerts(PeripheralIO* session);
int dot4_osva_mib(PeripheralIO* session, int pdu_type, SnmpOid* object, SnmpValue* value);
// The Epson status record of a port: created for an Epson printer (none
// while absent), and its status answer into out (0, or -1 when none came).
void* epson_status_create(PeripheralIO* port);
int epson_status_query(void* record, BufDesc* out);
