// The syntax of the standard MIB objects as the system tests' checker reads
// it from the MIB modules (tests/system/mib_conformance.py --syntax writes
// the table when the fuzz targets are built): per column its value kind and
// its limits, so that a fuzz target can hold the device's answers to them.
#pragma once

#include <cstdint>

struct MibSyntaxRow {
    const char* oid;  // the column or scalar, dotted
    uint8_t kind;     // the value's tag: 2 INTEGER, 4 OCTET STRING, 6 OID, 0x40-0x43
    char limit;       // 'r' ranges, 's' sizes (pairs of low, high), 'e' enumeration, 'a' none
    int first;        // the limits' numbers in g_mib_syntax_numbers
    int count;
};
extern const int64_t g_mib_syntax_numbers[];
extern const MibSyntaxRow g_mib_syntax[];
extern const int g_mib_syntax_rows;
