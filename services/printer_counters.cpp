// The printers' own counters, through the readers the assembly gives.
#include "services/printer_counters.h"

namespace {
// The readers given at start-up. Each pointer stays null until printer_counters_set_readers copies
// a set in, and while it is null its query reports no value.
PrinterCounterReaders g_readers;
}  // namespace

void printer_counters_set_readers(const PrinterCounterReaders& readers) {
    g_readers = readers;
}

// Forwards to the reader when one is set; otherwise it returns 0 and leaves *value as it was. The
// three queries below follow the same rule.
int printer_counter_integer(int port, const uint8_t* oid, int length, int32_t* value) {
    return g_readers.printer_integer ? g_readers.printer_integer(port, oid, length, value) : 0;
}

int printer_page_counter(int port, int32_t* pages) {
    return g_readers.page_counter ? g_readers.page_counter(port, pages) : 0;
}

int printer_vendor_counter(int port, int32_t* value) {
    return g_readers.vendor_counter ? g_readers.vendor_counter(port, value) : 0;
}

int printer_counter_cached(int row, int32_t* value) {
    return g_readers.cached_counter ? g_readers.cached_counter(row, value) : 0;
}
