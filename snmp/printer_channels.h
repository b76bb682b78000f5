// Printer-side SNMP channels.  A printer that speaks the `Osva` command set
// over IEEE 1284.4 (a session, or the kernel IEEE 1284.4 port) talks SNMP to
// the device the other way as well: it asks about the device's own objects on
// service 138 and sends its traps on service 139.  For each such port two
// tasks run: "OSVA SNMPD" answers the printer's requests through the agent,
// "osva_trapd" keeps the copy of the printer's alert and counter tables
// (snmp/printer_traps.h) and turns its traps into forwarded traps and mails.
//
// The messages on both services are bare PDUs: a PDU tag, a BER length and
// the content, with no message header, version or community.
//
// Task only, except snmp_start_port_tasks (network start), the task records
// and the cache release (process end).
#pragma once

#include <cstdint>

#include "core/timer.h"

class PeripheralIO;

constexpr int PRINTER_PDU_MAX = 2048;     // a PDU from the printer, tag and length included
constexpr Tick PRINTER_TASK_PAUSE = 100;  // the waits of the tasks' start and end
constexpr Tick PRINTER_READ_TICKS = 100;  // one read wait; the port is checked in between
constexpr Tick PRINTER_ANSWER_TICKS = 100;
constexpr int PRINTER_SYNC_ROWS_MAX = 256;  // rows one synchronisation walk takes at most

// The task ids of each port's "osva_trapd" and "OSVA SNMPD", -1 for none.
extern int g_osva_trapd_task[8];
extern int g_osva_snmpd_task[8];

// At the network start: the MIB's set-up, then both tasks for every existing
// port with pp<N>_1284_4 on.  Prints one line naming the ports.
void snmp_start_port_tasks();

// Task entries (arg1: the port index).
void osva_trapd(intptr_t port, intptr_t);
void osva_snmpd(intptr_t port, intptr_t);

// The reader of one channel: the bytes read and not yet taken.  A read may
// bring more than one PDU; what follows the first stays for the next call.
struct PrinterPduReader {
    uint8_t* buffer;  // PRINTER_PDU_MAX bytes
    int have = 0;     // bytes held from buffer[0]
    int taken = 0;    // the PDU the last call returned (dropped at the next)
};
// Reads one bare PDU into reader->buffer[0..result): its size; 0 when a read
// ended with nothing (time-out); negative on a read error, on a length form
// other than one byte, 0x81 or 0x82, and on a PDU of more than
// PRINTER_PDU_MAX bytes (the caller closes the channel).
int port_channel_read_ber(PeripheralIO* port, int handle, PrinterPduReader* reader, Tick timeout);

// The answer of "OSVA SNMPD" to one request PDU of port p's printer: its
// size in out (PRINTER_PDU_MAX bytes), 0 when the request gets none.  Runs
// the request through the agent with the printer origin; a pending action
// is left in *pending_action.
int osva_answer_pdu(int port, const uint8_t* pdu, int length, uint8_t* out, int* pending_action);

// The synchronisation walks of port p's printer tables.  The number of rows
// walked.
int osva_sync_alert_table(int port);
int osva_sync_event_table(int port);

// Frees the heap texts of both caches (process end).
void osva_alert_cache_release();
void osva_event_cache_release();

// Tests only: forgets the task records.
void printer_channels_reset();
