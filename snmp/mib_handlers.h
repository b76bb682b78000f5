// The per-object MIB handlers (mib_handler of snmp/mib.h, by MibHandlerId) and the
// printer state they compute: Host Resources status from a port's status
// word, the status of the Printer MIB's subunits, and the alert table, whose
// rows come and go with the bits of the status word the notification hub saw.
//
// Everything here runs in a task or the kernel context and never waits: a
// value the printer must be asked for is requested without waiting (the port
// sends the question in the background) and the answer is what is known now.
#pragma once

#include <cstdint>

#include "core/timer.h"

// hrDeviceStatus, hrPrinterStatus and the first byte of
// hrPrinterDetectedErrorState of a status word; busy: a job owns the port.
struct MibHrStatus {
    int32_t device_status;   // 2 running, 3 warning, 5 down
    int32_t printer_status;  // 1 other, 3 idle, 4 printing, 5 warmup
    uint8_t error_state;     // the hrPrinterDetectedErrorState bits of the first byte
};
MibHrStatus mib_hr_status(uint32_t status, int busy);

// PrtSubUnitStatusTC of a subunit: availability 4 (active) while busy, else
// 0, +8 for its warnings, +16 for its critical alerts, +32 while the printer
// is off-line or not selected.
enum MibSubunit {
    MIB_SUBUNIT_INPUT,
    MIB_SUBUNIT_OUTPUT,
    MIB_SUBUNIT_MARKER,
    MIB_SUBUNIT_MEDIA_PATH
};
int32_t mib_subunit_status(int subunit, uint32_t status, int busy);

// One row of the alert table: the status bit it stands for and its columns.
struct MibAlert {
    uint16_t bit;
    int16_t code;        // PrtAlertCodeTC
    int8_t group;        // PrtAlertGroupTC
    int8_t group_index;  // -1: not a row of an indexed table
    int8_t severity;     // 3 critical, 4 warning
    int8_t training;     // PrtAlertTrainingLevelTC
};
constexpr int MIB_ALERT_ROWS = 11;
// The alerts of a status word in the table's order (the row index is the
// position, from 1); their number.  Off-line, not selected and manual feed
// give none.
int mib_alerts_of(uint32_t status, const MibAlert* out[MIB_ALERT_ROWS]);

// The alert record of a port: the status word last seen, the sysUpTime
// (ticks since start) at which each bit appeared, and the event counters
// of prtAlertAllEvents and prtAlertCriticalEvents.
struct MibAlertRecord {
    uint16_t word;
    Tick since[16];
    uint32_t all_events;
    uint32_t critical_events;
};
// The record of port 0..7, brought up to the word the hub stored (a change
// it did not see is taken as seen now).
const MibAlertRecord* mib_alert_record(int port);
// Registers the alert table with the notification hub (once); from the
// agent's start.
void mib_alerts_subscribe();
// Tests only: forgets the records.
void mib_alerts_reset();

// The printer port (0..7) that Host Resources and Printer MIB device n names:
// port n - 1, except device 1, which names the port of the current printer
// index (a community's suffix); -1 when there is no such port.
int mib_device_port(int device);
