// Reading a printer's objects through the MIB engine, as the agent would
// answer them: the status pages, the status mails and the mail commands show
// a printer's counters, memory and texts this way.  A printer port is 0..7;
// where the device's own tables serve an object they number the printers
// from 1.
//
// Task only: a Get that goes on to the printer waits for it.
#pragma once

#include <cstddef>
#include <cstdint>

struct SnmpOid;
struct SnmpValue;

// An object's sub-identifiers after 1.3.
struct PrinterOid {
    const uint32_t* subids;
    int count;
};
template <size_t N>
constexpr PrinterOid printer_oid(const uint32_t (&subids)[N]) {
    return PrinterOid{subids, static_cast<int>(N)};
}

// The object (1.3, its sub-identifiers, then extra_count extra ones) in BER
// form; 0 when it does not fit.
int printer_oid_encode(const PrinterOid& oid, const uint32_t* extra, int extra_count, SnmpOid* out);
// A Get of the object (and extra sub-identifiers) for port; the printer's
// index 1 at sub-identifier local_index (-1: none) becomes port + 1 when the
// local tables serve the object (they number the printers from 1).  1 with
// the value, 0 when the Get fails.
int printer_get_value(int port, const PrinterOid& oid, const uint32_t* extra, int extra_count,
                      int local_index, SnmpValue* value);
// The same for an integer object.
int printer_get_int(int port, const PrinterOid& oid, int local_index, int32_t* out);
// The octets of a value, its signed length kept to 0..capacity: their count
// after skip, with *data at the first.
int printer_value_octets(const SnmpValue& v, int skip, const uint8_t** data);

// MIB reads for printer port 0..7 of an object in BER form: 1 with the value,
// 0 when the Get fails.
int mib_get_int(int port, const uint8_t* oid, int length, int32_t* value);
// At most capacity octets; *length gets the count copied.
int mib_get_octets(int port, const uint8_t* oid, int length, uint8_t* buffer, int capacity,
                   int* copied);
// prtMarkerLifeCount.1.1, the Halvani page counter and hrStorageSize.1 (in
// KByte) of a printer port.
int page_counter_get(int port, int32_t* pages);
int vendor_counter_get(int port, int32_t* value);
int storage_size_kb(int port, int32_t* kbytes);
