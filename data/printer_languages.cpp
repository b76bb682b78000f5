// Printer languages named by command-set tokens of the device ID.  Rows are
// searched in order and the first whose token begins the text wins, so a
// longer token must come before a token that is its prefix ("ESCP24" before
// "ESCP2", "PCLXL" before "PCL").
//
// Columns: token, Printer MIB interpreter language family (1 other, 3 PCL,
// 4 HP-GL, 5 PJL, 6 PostScript, 9 ESC/P, 36 NEC 201PL), description, feed and
// cross-feed addressability (-1 not given), default input and output IANA
// character set (2 unknown), two-way (3 yes, 4 no).
#include "ports/device_id.h"

// clang-format off
const PrinterLanguageRow g_printer_languages[] = {
    {"EJL",            1,  "EJL",            -1,   -1,   2001, 2001, 3},
    {"BDC",            1,  "BDC",            -1,   -1,   2,    2001, 3},
    {"PJL",            5,  "PJL",            -1,   -1,   2001, 2001, 3},
    {"ESCP24",         9,  "ESC/P",          -1,   -1,   2,    2,    4},
    {"ESCPL2",         9,  "ESC/P2",         -1,   -1,   2,    2,    4},
    {"ESCP2",          9,  "ESC/P2",         -1,   -1,   2,    2,    4},
    {"ESCP9",          9,  "FX",             216,  240,  2,    2,    4},
    {"ESCPAGECOLOR",   1,  "ESC/Page Color", -1,   -1,   2,    2,    4},
    {"ESCPAGES",       1,  "ESC/Page",       -1,   -1,   2,    2,    3},
    {"ESCPAGE",        1,  "ESC/Page",       -1,   -1,   2,    2,    4},
    {"ESCPSUPER",      9,  "ESC/P Super",    -1,   -1,   2,    2,    4},
    {"PR201",          36, "PC-PR201H",      160,  120,  2,    2,    4},
    {"PRPII9",         1,  "1238x",          216,  240,  2,    2,    4},
    {"PRPXL",          1,  "1239x",          216,  120,  2,    2,    4},
    {"OKI5530SC",      1,  "OKI",            120,  180,  2,    2,    4},
    {"POSTSCRIPT",     6,  "Post Script",    -1,   -1,   2,    2001, 3},
    {"PCLXL",          1,  "PCL/XL",         7200, 7200, 2,    2004, 3},
    {"PCL",            3,  "PCL",            7200, 7200, 2,    2001, 3},
    {"HP ENHACED PCL", 3,  "PCL",            7200, 7200, 2,    2001, 3},
    {"HPGL2",          4,  "GL",             -1,   -1,   2,    2,    4},
    {"EPGL",           4,  "EP-GL",          -1,   -1,   2,    2001, 3},
    {"Other",          1,  "other",          -1,   -1,   2,    2,    4},
    {"Unknown",        1,  "unknown",        -1,   -1,   2,    2,    4},
};
// clang-format on
const int g_printer_language_count = sizeof g_printer_languages / sizeof g_printer_languages[0];
