// Printer identification from the IEEE 1284 device ID.
//
// When a printer attaches, its port reads the device ID (fields of key, colon,
// value and semicolon).  This module cuts the MDL, CMD and MFG values out of it,
// recognises the printer's maker (the maker kind selects vendor set-ups, status
// helpers, MIB families and some branding), decides which IEEE 1284.4 transport
// the printer offers, and looks up printer languages named by the CMD field.
//
// Device-ID text comes from the printer and is treated as hostile: every
// function here is bounded by the sizes of the port's fields.  Nothing in this
// module waits: all of it may be called from tasks and from the kernel context.
#pragma once

#include <cstddef>
#include <cstdint>

class PeripheralIO;

constexpr int DEVICE_ID_SIZE = 512;  // the port's device-ID buffer
constexpr int ID_FIELD_SIZE = 64;    // mdl and mfg
constexpr int ID_CMD_SIZE = 128;     // cmd

// Maker kinds (the port's `maker`).
constexpr int MAKER_UNKNOWN = 0;
constexpr int MAKER_HP = 1;
constexpr int MAKER_HALVANI = 2;
constexpr int MAKER_EPSON = 3;
constexpr int MAKER_TESSANE = 5;  // Tessane and its partner brands
constexpr int MAKER_KVEX = 8;

// Transport kinds (port_transport_kind).
constexpr int TRANSPORT_HP_DOT4 = 1;        // "1284.4DL:" in the device ID: Dot4Session
constexpr int TRANSPORT_EPSON_DOT4 = 2;     // command-set token D4: Dot4SessionEpson
constexpr int TRANSPORT_NONE = 3;           // no IEEE 1284.4 transport
constexpr int TRANSPORT_OSVA_PARALLEL = 4;  // OSVA printer on a parallel port: no session
constexpr int TRANSPORT_OSVA = 5;           // Dot4SessionOsva

// The maker table (data/printer_makers.cpp): MFG values compared whole and
// case-insensitively, in row order.
struct PrinterMakerRow {
    const char* mfg;
    int8_t kind;
    uint8_t sets_kind_a;  // EditionFlags member 10 (printer_kind_a)
    uint8_t sets_kind_b;  // EditionFlags member 11 (printer_kind_b)
    uint8_t epson_mib;    // switches the Epson MIB family on
};
extern const PrinterMakerRow g_printer_makers[];
extern const int g_printer_maker_count;

// The printer-language table (data/printer_languages.cpp), searched in row
// order by command-set token prefix.
struct PrinterLanguageRow {
    const char* token;
    int16_t family;  // prtInterpreterLangFamily of the Printer MIB
    const char* description;
    int16_t feed;        // feed addressability, -1 = not given
    int16_t cross_feed;  // cross-feed addressability, -1 = not given
    int16_t charset_in;  // IANA character set numbers
    int16_t charset_out;
    int8_t two_way;  // 3 yes, 4 no
};
extern const PrinterLanguageRow g_printer_languages[];
extern const int g_printer_language_count;

// The two socket ids of the HP transport, set by port_transport_kind and read
// by the IEEE 1284.4 session (0 when the printer offers no HP transport).
extern int g_hp_dot4_sockets[2];

// --- Callable from anywhere --------------------------------------------------

// Copies text into a 64-byte field: at most 63 characters, stopping at the end
// of the text; always NUL-terminated.
void port_id_field_copy(char* field, const char* text);

// Cuts the MDL (or MODEL), CMD (or COMMAND SET) and MFG (or MANUFACTURER)
// values out of a device ID, each ended at its first ';'.  A field whose key
// is absent keeps its content.  The device ID is read up to its NUL or
// DEVICE_ID_SIZE bytes.  Returns 0 for an empty device ID (nothing changed).
int device_id_fields(const char* device_id, char* mdl, char* cmd, char* mfg);

// The maker table row that a whole MFG value names, or nullptr.
const PrinterMakerRow* printer_maker_lookup(const char* mfg);

// Decides the transport from the pieces port_transport_kind reads off the port:
// its type (2 = parallel), maker kind, cmd field, device ID and whether its
// ppN_ecp is on.  Sets both HP socket ids in sockets[2].
int transport_kind_of(int port_type, int maker, const char* cmd, const char* device_id, int ecp_on,
                      int sockets[2]);

// Whether a cmd field contains "OSVA" anywhere.
int cmd_is_osva(const char* cmd);

// The n-th (from 1) comma-separated token of a cmd field and its length; for
// n = 0 "Unknown" with length 7; nullptr when the field has fewer tokens.
const char* cmd_token(const char* cmd, int n, int* length);

// Row of the printer-language table whose token begins text, or -1.
int prt_lang_lookup(const char* text);

// The maker's own printer timing key, "Vyr:ecp,strobe,sethold;".  1 when all
// three numbers were read.
int vyr_timing_parse(const char* device_id, int* ecp, int* strobe, int* sethold);

// --- On a port ----------------------------------------------------------------

// Parses the port's device ID into its mdl, cmd and mfg fields, sets its maker
// kind and the side effects (Epson MIB family, edition switches, Bonjour names).
// Called by the port classes after each successful device-ID read.
void scan_device_id(PeripheralIO* port);

// 1..5 (TRANSPORT_*); sets g_hp_dot4_sockets.
int port_transport_kind(PeripheralIO* port);

// The n-th command-set token of the port's cmd field (see cmd_token).
const char* port_cmd_token(PeripheralIO* port, int n, int* length);
