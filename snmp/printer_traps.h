// Printer traps that come up a printer's own channel: the alert and counter
// caches they fill, the forwarded SNMP traps, and the alert and page-count
// mails, which take the notification hub's mail texts (services/notify.h).
//
// Kernel context (never waits): the caches.  Task only: printer_trap_to_mail,
// alert_mail_send.
#pragma once

#include <cstdint>

struct SnmpValue;

// --- Alert and counter caches ------------------------------------------------------------
constexpr int PRINTER_ALERT_ROWS = 64;
constexpr int PRINTER_COUNTER_ROWS = 4;
struct PrinterAlertRow {
    int32_t number;
    uint8_t active;      // column 2 not 0
    uint8_t subscribed;  // the number is in one of the port's four lists
    char* description;   // column 4 (heap)
    int32_t value;       // column 5
    char* subject;       // column 6 (heap)
};
struct PrinterCounterRow {
    int32_t number;
    int32_t value;  // column 2
    uint8_t subscribed;
    char* name;            // column 4 (heap)
    char* unit;            // column 5 (heap)
    char* subject;         // column 6 (heap)
    int32_t mailed_value;  // at the last page-count mail
};
// A row of the caches, or nullptr for a row outside them.
PrinterAlertRow* printer_alert_row(int row);
PrinterCounterRow* printer_counter_row(int row);
// The longest text a cache keeps (the rest of a longer one is cut off).
constexpr int PRINTER_TEXT_MAX = 511;
// A copy of an OCTET STRING value on the heap (at most PRINTER_TEXT_MAX
// bytes and a NUL) that replaces old (freed); old itself for any other type
// or without memory.
char* printer_text_copy(char* old, const SnmpValue& value);
// Whether the synchronisation filled the alert cache.
void printer_alert_cache_mark_filled();
int printer_alert_cache_filled();

// What a port's printer may cause a minute: mails (alert and page-count
// mails together) and forwarded traps.  Traps beyond them still update the
// caches; one line a minute counts what was held back.
constexpr int PRINTER_MAILS_PER_MINUTE = 10;
constexpr int PRINTER_TRAPS_PER_MINUTE = 30;
// Ends port p's minute once it has passed, with the line that counts what it
// held back.  The trap task calls it on every turn.
void printer_traps_minute(int port);
// Tests only: forgets the caches.
void printer_traps_reset();

// --- Printer traps (task only) ---------------------------------------------------------------
// A printer trap PDU from port p's trap channel: 0 when the bytes are not an
// acceptable printer trap (also one whose objects name more than one row),
// else 1.  The row the objects name is the alert or counter the trap is
// about.
int printer_trap_to_mail(int port, const uint8_t* bytes, int length);
// The page-count mail of counter row `row` to receiver 0 or 1.
void alert_mail_send(int port, int receiver, int row);
