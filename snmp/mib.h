// The MIB engine: every MIB object of the device is read, walked and changed
// through mib_get, mib_getnext and mib_set, whoever asks (the agent, the web
// pages, the trap and alert code, the ports).  A registry of subtrees in
// ascending order names each subtree's prefix, its table of variable rows
// and its get, set and get-next functions; most subtrees use the default
// table functions over rows sorted by suffix, some forward to the printer.
//
// The tables are data (data/mib_catalogue.cpp), tied to the live settings by
// mib_init (snmp/mib_setup.cpp), which runs once before the first MIB
// operation of any caller.  Sets go through params_set; the agent checks
// every object of a Set (mib_set_check_begin) before it stores any.  Everything here runs in a task
// or in the kernel context; nothing waits except a call that forwards to a printer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snmp/ber.h"

constexpr int MIB_SUFFIX_MAX = 6;   // BER bytes of a row's suffix
constexpr int MIB_PREFIX_MAX = 14;  // BER bytes of a subtree's prefix
constexpr int MIB_TEXT_MAX = 511;   // the longest text a Set may store
constexpr int MIB_DEVICES = 5;      // Host Resources and Printer MIB devices 1..5
constexpr char MIB_SECRET_TEXT[] = "*****";

// Row access.
constexpr uint8_t MIB_HIDDEN = 0;  // noSuchName to Get and Set, skipped by GetNext
constexpr uint8_t MIB_READ_ONLY = 1;
constexpr uint8_t MIB_READ_WRITE = 3;
constexpr uint8_t MIB_WRITE_ONLY = 4;  // skipped by Get and GetNext, accepted by Set

// How a row's value pointer is read.
enum MibBind : uint8_t {
    MIB_BIND_PLAIN = 0,        // the storage itself (a variable, a constant, a text)
    MIB_BIND_PARAM = 1,        // a field of g_params; a text field holds the text's pointer
    MIB_BIND_NET_COUNTER = 2,  // a field of the NetCounters snapshot, refreshed for each read
    MIB_BIND_VARIABLE = 3      // a variable of the engine's own that a Set may write
};

// The registry's rows in their order; the catalogue names its tables by them.
enum MibTreeId : uint8_t {
    MIB_SYSTEM,
    MIB_INTERFACES,
    MIB_AT,
    MIB_IP,
    MIB_ICMP,
    MIB_TCP,
    MIB_UDP,
    MIB_TRANSMISSION,
    MIB_SNMP,
    MIB_HOST_RESOURCES,
    MIB_PRINTER,
    MIB_HP_SERVER,
    MIB_HP_PRINTER,
    MIB_HP_IF,
    MIB_HP_42,
    MIB_HP_NET,
    MIB_HP_13,
    MIB_HP_15,
    MIB_683_1,
    MIB_683_2,
    MIB_683_4,
    MIB_683_6,
    MIB_EPSON_1,
    MIB_EPSON_2,
    MIB_OKI_1,
    MIB_OKI_2,
    MIB_PPM_GENERAL,
    MIB_PPM_PRINTER,
    MIB_PPM_PORT,
    MIB_HALVANI,
    MIB_PRIVATE,
    MIB_PRIVATE_PRINTER,
    MIB_ALERTS,
    MIB_25816,
    MIB_33241,
    MIB_TREES
};

// The handler of a row (snmp/mib_handlers/), by name.
enum MibHandlerId : uint8_t {
    MIB_H_NONE,           // no handler: the row's storage answers
    MIB_H_TBD,            // the text "__TBD__"
    MIB_H_TIME,           // up time, the time text, seconds since a stored tick
    MIB_H_ACTION,         // the device actions (restart, factory defaults, status page, mail poll)
    MIB_H_WORD_BE,        // a stored big-endian 16-bit word
    MIB_H_ARP_TYPE,       // ipNetToMediaType: dynamic while answered lately, else invalid
    MIB_H_AUTH_TRAPS,     // snmpEnableAuthenTraps from the trap setting
    MIB_H_PRINT_MODE,     // a print mode by code
    MIB_H_PROTOCOL,       // a binary protocol by code
    MIB_H_SWITCH,         // an on/off setting as 1 or 0
    MIB_H_PORT_TEXT,      // a port's type, identity and status texts, the head job's name
    MIB_H_PPM_PRINTER,    // the Port Monitor MIB's printer rows
    MIB_H_PPM_PORT,       // the Port Monitor MIB's port rows
    MIB_H_WIDE_TEXT,      // a text as 16-bit characters
    MIB_H_BYTE_PLUS_ONE,  // a stored byte + 1
    MIB_H_PASSWORD,       // a password setting, read as "*****" when set
    MIB_H_BYTE_PLUS_ONE_SET,  // a stored byte + 1 that a Set of 1..8 changes
    MIB_H_HP_PASSWORD,        // the HP password object: "SET" or "NOT_SET"
    MIB_H_LINK_MEDIA,         // the HP link media code of the network type and link mode
    MIB_H_HP_WORD,            // the HP constant word 0x33000009 (a Set is accepted)
    MIB_H_ADDRESS,            // an address setting as its IPv4 address (raw Set)
    MIB_H_WIDE_STRING,        // a 16-bit string with its byte length + 2 (raw Set)
    MIB_H_WIDE_TAIL,          // a 16-bit string beyond its first 256 units (raw Set)
    MIB_H_HP_STATUS_BLOCK,    // the 78-byte HP status block
    MIB_H_EMPTY,              // an empty text
    MIB_H_PRINTER_PORT,       // a logical printer's printer port 1..count
    MIB_H_WLAN,               // the WLAN rows
    MIB_H_JOB_TABLE,          // the job table
    MIB_H_PORT_QUERY,         // printer values by port value requests (trays, memory, console)
    MIB_H_MARKER,             // marker, supplies, media path, channel, interpreter and console rows
    MIB_H_STATUS_EPSON,       // the status word and the Epson objects (raw Set)
    MIB_H_HOST_RESOURCES,     // Host Resources device and printer rows
    MIB_H_BONJOUR_NAME,       // the Bonjour service names
    MIB_H_GENERAL,            // the Printer MIB's general group, cover and alert table
    MIB_H_POP3_NEXT,          // seconds until the next mailbox poll
    MIB_H_SIGNATURE,          // the mail signature
    MIB_H_HALVANI,            // the Halvani printer objects
    MIB_H_SERVICE_INFO,       // the version path
    MIB_H_683_IDENTITY,       // the emulated print server's identity
    MIB_H_683_ACTION,         // the emulated print server's actions
    MIB_HANDLERS
};

// One variable row of a table.
struct MibVar {
    const void* value;  // storage; none: genErr unless the row has a handler
    const char* name;   // parameter key or object name, else nullptr
    uint8_t type;       // an SnmpValue type
    uint8_t access;
    uint16_t size;  // bytes of the storage: 1, 2 or 4 for integers, the capacity of texts
    MibHandlerId handler;
    uint8_t suffix_length;
    uint8_t suffix[MIB_SUFFIX_MAX];  // BER bytes behind the subtree's prefix
    uint8_t bind;                    // MibBind
    uint8_t secret;                  // bound to a parameter flagged secret
    uint8_t device = 0;              // a row of printer device 1..5, 0 for none
    uint8_t open_access = 0;         // the access a device row gets once its printer exists
};

// A subtree's function: (object in/out, the subtree, value in/out, printer
// index 0..7) -> SNMP error status.
struct MibSubtree;
using MibFunction = int (*)(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);

// One registry row.
struct MibSubtree {
    MibVar* table;  // sorted by suffix; none for function-only subtrees
    int count;      // rows of the table
    MibFunction get, set, getnext;
    uint8_t enabled;
    uint8_t prefix_length;  // 0 ends the registry
    uint8_t prefix[MIB_PREFIX_MAX];
};

// A handler: (row, value buffer, length, is_set) -> SNMP error status.  The
// buffer holds the 32-bit integer of integer rows, else content bytes.  A
// reading handler of an octet row finds in *length the room it may fill (the
// row's capacity: its size, less the NUL of a text) and leaves there the bytes
// it produced; the engine puts a NUL behind them.  A writing handler takes
// the value from the buffer: the integer, or *length bytes (a text row's
// prepared text also ends in a NUL).  The row itself is never changed.
using MibVarHandler = int (*)(MibVar* row, uint8_t* buffer, int* length, int is_set);
// The handler of an id: nullptr for MIB_H_NONE (and an id beyond the table).
MibVarHandler mib_handler(MibHandlerId id);

// The registry (ascending, ended by a row of prefix length 0) and the
// current printer index that handlers read.
extern MibSubtree g_mib_registry[];
extern int g_mib_printer;

// --- Callable from anywhere ---------------------------------------------------
// The three MIB operations (printer index 0..7); each runs mib_init first
// when it has not run yet.
int mib_get(SnmpOid* oid, SnmpValue* value, int printer_index);
int mib_getnext(SnmpOid* oid, SnmpValue* value, int printer_index);
int mib_set(SnmpOid* oid, SnmpValue* value, int printer_index);

// A Set of several objects is all or nothing: the agent first runs every
// object through mib_set between mib_set_check_begin and mib_set_check_end,
// which makes the same checks as a store (the row, its access, the value's
// type and size, the parameter's and its form field's checks) and changes
// nothing, and only when all pass runs them again to store them.  While
// checking, mib_store_parameter collects each parameter value, so that the
// end checks them together, as a parameter file's lines are (a port against
// the other ports of the same Set, room in the store for all of them).
// Objects a printer answers cannot be asked without being set: they pass
// the check and are sent to the printer when the Set is stored.
void mib_set_check_begin();
// The number (from 1) of the Set's object whose checks follow.
void mib_set_check_object(int number);
// 1 between mib_set_check_begin and mib_set_check_end.
int mib_set_checking();
// Ends checking: SNMP_NO_ERROR when the collected parameter values pass
// together and fit in the store, else the error status with *number the
// first object they refuse.
int mib_set_check_end(int* number);

// Switches the subtrees of a printer family on (1 HP, 3 Epson, 5 and 10
// "OSVA", 9 Tulm kernel port) or off.
void mib_enable_family(int family, int on);
// 1 when the first enabled subtree whose prefix leads the object answers Get
// from its local table.
int mib_is_local_subtree(const uint8_t* content, int length);
// Every text row named key that is not read through its parameter's field
// gets storage (parameter rows read their field at each read, so they follow
// a moved text by themselves).
void mib_bind_value_by_name(const char* key, const void* storage);
// Sets the access of every row with that name in all tables.
void mib_set_access_by_name(const char* name, uint8_t access);
// Rebuilds the ipAdEntIfIndex object of the own IPv4 address from ip_addr.
void mib_set_own_addr_oid();

// The default table functions, and the row functions they use.
int mib_table_get(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib_table_set(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib_table_getnext(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
// The set function of subtrees that take no Set.
int mib_set_readonly(SnmpOid* oid, MibSubtree* subtree, SnmpValue* value, int printer);
int mib_var_read(MibVar* row, SnmpValue* value);
int mib_var_write(MibVar* row, SnmpValue* value);
// The storage of a row as the engine reads it: a text parameter's current
// text, a refreshed counter, else the value pointer (nullptr: none).
const void* mib_var_storage(const MibVar* row);
// Stores a parameter's new value text and answers as a Set must: badValue
// when the parameter or its form field's check refuses it, genErr when the store cannot be written,
// noError when stored (or equal to the stored value).  While a Set is being
// checked it stores nothing and collects the value.
int mib_store_parameter(const char* key, const char* text);
// Binary search by suffix: the row's index, or -1.
int mib_var_find(const MibVar* table, int count, const uint8_t* suffix, int length);
// Suffix order: bytes of the common length, then the shorter first.
int mib_var_compare(const MibVar* a, const MibVar* b);
void mib_var_sort(MibVar* table, int count);

// The order of two objects by sub-identifiers (<0, 0, >0); a sub-identifier
// that does not decode counts as larger than any.
int mib_oid_order(const uint8_t* a, int alen, const uint8_t* b, int blen);
// Dotted sub-identifiers ("6.1.2.1") as BER content; the bytes, or -1.
int mib_oid_from_text(const char* dotted, uint8_t* out, int capacity);
// The ipAdEntIfIndex object of the own address; its length.
int mib_own_addr_oid(const uint8_t** content);
// An object of the Printer MIB, Host Resources or the HP printer subtree in
// the form of the HP management channel (2 for the Printer MIB, 3 for Host
// Resources, the HP prefix dropped, no final 0), and back.  1, or 0 when
// the object has no such form.
int mib_hp_to_printer(const SnmpOid* oid, SnmpOid* channel);
int mib_hp_from_printer(const SnmpOid* channel, SnmpOid* oid);

// --- Set-up (snmp/mib_setup.cpp) ----------------------------------------------
// Builds the tables from the catalogue and ties them to the settings; runs
// once (a later call does nothing).
void mib_init();
// Opens the per-printer rows of printers 1..n.
void mib_enable_printer_rows(int n);
// 1 once mib_init has run.
int mib_ready();
// Fills the registry's prefixes and functions (part of mib_init).
void mib_registry_init();
// Tests only: forgets the tables so that the next call runs mib_init anew.
void mib_forget();

// The catalogue (data/mib_catalogue.cpp): one line per row, in any order.
// value names the row's storage: nullptr none, "p" the parameter `name`,
// "#n" the constant n, "'text" a fixed text, "@name" a run-time variable of
// the set-up, "net:n" field n (1-based) of the NetCounters snapshot.
struct MibRowSource {
    uint8_t tree;        // MibTreeId
    const char* suffix;  // dotted sub-identifiers behind the prefix
    uint8_t type;
    uint8_t access;
    uint16_t size;
    MibHandlerId handler;
    const char* name;
    const char* value;
};
extern const MibRowSource g_mib_catalogue[];
extern const int g_mib_catalogue_rows;
// The rows of one printer device in Host Resources, the Printer MIB and the
// PWG Port Monitor MIB: "%d" in a suffix, a name or a value stands for the
// device 1..MIB_DEVICES.  The set-up adds them once per device, hidden until
// mib_enable_printer_rows opens them with the access written here.
extern const MibRowSource g_mib_printer_rows[];
extern const int g_mib_printer_row_count;
