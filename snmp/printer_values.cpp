// Reading a printer's objects through the MIB engine.
#include "snmp/printer_values.h"

#include <cstring>
#include <vector>

#include "snmp/ber.h"
#include "snmp/mib.h"

namespace {

// Object identifiers as sub-identifiers after 1.3.
constexpr uint32_t PRT_MARKER_LIFE_COUNT[] = {6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1};
constexpr uint32_t HR_STORAGE_SIZE[] = {6, 1, 2, 1, 25, 2, 3, 1, 5, 1};
constexpr uint32_t HALVANI_COUNTER[] = {6, 1, 4, 1, 3952, 43, 5, 1, 1, 11, 1};

}  // namespace

// Builds the BER content of 1.3, then the sub-identifiers of oid followed by extra_count ones from
// extra; out is cleared first, so on failure it may hold a partial encoding and the caller must
// rely on the returned 0.
int printer_oid_encode(const PrinterOid& oid, const uint32_t* extra, int extra_count,
                       SnmpOid* out) {
    *out = SnmpOid{};
    uint8_t* p = out->content;
    const uint8_t* end = out->content + SNMP_OID_MAX;
    *p++ = 0x2b;
    for (int i = 0; i < oid.count + extra_count; ++i) {
        uint32_t n = i < oid.count ? oid.subids[i] : extra[i - oid.count];
        int k = oid_put_subid(n, p, end);
        // A result of 0 or less means the sub-identifier did not fit before end.
        if (k <= 0) return 0;
        p += k;
    }
    out->length = static_cast<uint8_t>(p - out->content);
    return 1;
}

int printer_get_value(int port, const PrinterOid& oid, const uint32_t* extra, int extra_count,
                      int local_index, SnmpValue* value) {
    SnmpOid o;
    if (!printer_oid_encode(oid, extra, extra_count, &o)) return 0;
    // The object is encoded once as given so the local-subtree test sees it; only then is it
    // encoded again with the printer index replaced, e.g. port 2 gives sub-identifier 3.
    if (local_index >= 0 && mib_is_local_subtree(o.content, o.length)) {
        std::vector<uint32_t> subids(oid.subids, oid.subids + oid.count);
        subids[static_cast<size_t>(local_index)] = static_cast<uint32_t>(port + 1);
        if (!printer_oid_encode(PrinterOid{subids.data(), oid.count}, extra, extra_count, &o))
            return 0;
    }
    *value = SnmpValue{};
    // mib_get signals success with 0.
    return mib_get(&o, value, port) == 0;
}

int printer_get_int(int port, const PrinterOid& oid, int local_index, int32_t* out) {
    SnmpValue v;
    if (!printer_get_value(port, oid, nullptr, 0, local_index, &v) || !snmp_is_integer_type(v.type))
        return 0;
    *out = v.integer;
    return 1;
}

int printer_value_octets(const SnmpValue& v, int skip, const uint8_t** data) {
    // The length is clamped to 0..SNMP_VALUE_MAX before skip is applied: length 5 with skip 2
    // returns 3 with *data at octets + 2; length 2 with skip 2 returns 0 and leaves *data alone.
    int length = v.length < 0 ? 0 : v.length;
    if (length > SNMP_VALUE_MAX) length = SNMP_VALUE_MAX;
    if (length <= skip) return 0;
    *data = v.octets + skip;
    return length - skip;
}

int mib_get_int(int port, const uint8_t* oid, int length, int32_t* value) {
    SnmpOid o;
    if (length < 0 || length > SNMP_OID_MAX) return 0;
    o.length = static_cast<uint8_t>(length);
    memcpy(o.content, oid, static_cast<size_t>(length));
    SnmpValue v;
    if (mib_get(&o, &v, port) != 0 || !snmp_is_integer_type(v.type)) return 0;
    *value = v.integer;
    return 1;
}

int mib_get_octets(int port, const uint8_t* oid, int length, uint8_t* buffer, int capacity,
                   int* copied) {
    SnmpOid o;
    if (length < 0 || length > SNMP_OID_MAX || capacity < 0) return 0;
    o.length = static_cast<uint8_t>(length);
    memcpy(o.content, oid, static_cast<size_t>(length));
    SnmpValue v;
    if (mib_get(&o, &v, port) != 0) return 0;
    // Preset because printer_value_octets leaves data unset when it returns 0, so the memcpy below
    // still gets a valid source.
    const uint8_t* data = v.octets;
    int n = printer_value_octets(v, 0, &data);
    if (n > capacity) n = capacity;
    memcpy(buffer, data, static_cast<size_t>(n));
    *copied = n;
    return 1;
}

int page_counter_get(int port, int32_t* pages) {
    // Index 9 is the first 1 after the 4, the sub-identifier replaced by port + 1 when served
    // locally.
    return printer_get_int(port, printer_oid(PRT_MARKER_LIFE_COUNT), 9, pages);
}

int vendor_counter_get(int port, int32_t* value) {
    // -1: this object has no printer index to replace.
    return printer_get_int(port, printer_oid(HALVANI_COUNTER), -1, value);
}

int storage_size_kb(int port, int32_t* kbytes) {
    int32_t bytes;
    if (!printer_get_int(port, printer_oid(HR_STORAGE_SIZE), 9, &bytes)) return 0;
    *kbytes = bytes / 1024;
    return 1;
}
