// The printers' own counters that the print services put into their mails:
// the memory and page counter lines of a status mail and the page counter of
// the mail command.  The SNMP side reads them from the printers' MIB; the
// assembly gives its readers at start-up, and without them no counter is
// known.
//
// Task only: a reader may wait for the printer.
#pragma once

#include <cstdint>

struct PrinterCounterReaders {
    // An integer object, its OID in BER form, asked of the printer itself.
    int (*printer_integer)(int port, const uint8_t* oid, int length, int32_t* value) = nullptr;
    // prtMarkerLifeCount.1.1 and the Halvani page counter through the MIB engine.
    int (*page_counter)(int port, int32_t* pages) = nullptr;
    int (*vendor_counter)(int port, int32_t* value) = nullptr;
    // A row of the counter cache that the printer traps of the Osva family fill.
    int (*cached_counter)(int row, int32_t* value) = nullptr;
};
void printer_counters_set_readers(const PrinterCounterReaders& readers);

// Each: 1 with the value of printer port 0..7, 0 when none is known.
int printer_counter_integer(int port, const uint8_t* oid, int length, int32_t* value);
int printer_page_counter(int port, int32_t* pages);
int printer_vendor_counter(int port, int32_t* value);
// 1 with the value of counter cache row `row`, 0 for a row outside the cache.
int printer_counter_cached(int row, int32_t* value);
