// Printer makers recognised by the whole MFG value of the device ID
// (case-insensitive), in search order.
#include "ports/device_id.h"

// clang-format off
const PrinterMakerRow g_printer_makers[] = {
    // MFG value                kind            kind_a kind_b epson_mib
    {"Hewlett-Packard",         MAKER_HP,       0,     0,     0},
    {"hp",                      MAKER_HP,       0,     0,     0},
    {"Halvani",                 MAKER_HALVANI,  0,     0,     0},
    {"EPSON",                   MAKER_EPSON,    0,     0,     1},
    {"TESSANE",                 MAKER_TESSANE,  0,     0,     0},
    {"Cerner",                  MAKER_TESSANE,  1,     0,     0},
    {"MAX",                     MAKER_TESSANE,  1,     0,     0},
    {"SYSTEM WAVE",             MAKER_TESSANE,  1,     0,     0},
    {"Okabe Marking Systems",   MAKER_TESSANE,  1,     0,     0},
    {"move",                    MAKER_TESSANE,  1,     0,     0},
    {"Tally Dascom",            MAKER_TESSANE,  1,     1,     0},
    {"KVEX",                    MAKER_KVEX,     0,     0,     0},
    {"KVEX_TA",                 MAKER_KVEX,     0,     0,     0},
};
// clang-format on
const int g_printer_maker_count = sizeof g_printer_makers / sizeof g_printer_makers[0];
