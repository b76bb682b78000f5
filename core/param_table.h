// The parameter table: one ParamDescriptor per configuration key, the
// vocabulary through which web forms, SNMP SET, FTP and mail parameter files
// and the discovery responders name settings.  This module resolves keys
// (with their instance numbers), checks and converts value texts by type and
// limits, writes the text export of all settings, and keeps the resolver file
// in step with the DNS settings.  Storing values is core/param_store.h.
//
// Nothing here waits: every function may be called from a task or from the
// kernel context (never from another OS thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/param_record.h"

enum ParamType : uint8_t {
    PT_TEXT = 0,           // pointer to a text
    PT_PORT = 1,           // byte, 0-based printer port; text 1..printer_ports
    PT_ONOFF = 2,          // byte 0/1; "off"/"on"
    PT_U16 = 3,            // unsigned 16-bit decimal
    PT_MODE = 4,           // byte; print mode name
    PT_HEX32 = 5,          // unsigned 32-bit hexadecimal
    PT_IPV4 = 11,          // 4 bytes network order; dotted decimal
    PT_MAC = 16,           // 6 bytes; xx:xx:xx:xx:xx:xx
    PT_DIGIT = 18,         // no row: a digit 1..8 stored as 0..7
    PT_PROTOCOL = 19,      // no row: protocol bits "ASCII" 0, "BCP1" 2, "BCP2" 4, "TBCP" 8
    PT_SECTION = 20,       // a section line, an empty line before it in the export
    PT_S32 = 22,           // signed 32-bit decimal
    PT_SECTION_FIRST = 23  // the first section line
};

enum ParamFlag : uint32_t {
    PF_APPLY = 0x1,          // params_set also updates g_params; others after a restart
    PF_SERVICE = 0x2,        // belongs to the service list (export list 1)
    PF_LP = 0x4,             // family lp1..lp8
    PF_PP = 0x8,             // family pp1.. (per printer port)
    PF_HIDDEN = 0x20,        // unknown to lookup, left out of the export
    PF_IP = 0x40,            // family ip1..ip8
    PF_NF = 0x80,            // family nf1.. (per printer port)
    PF_IPSEC_RULE = 0x1000,  // family ipsec_rule1..4
    PF_IADDR = 0x2000,       // family iaddr_tmpl1..8
    PF_ISERV = 0x4000,       // family iserv_tmpl1..4
    PF_IPSEC_TMPL = 0x8000,  // family ipsec_tmpl1..4
    PF_PARALLEL = 0x10000,   // printer-port row only for parallel ports
    PF_NAT = 0x20000,        // family nat1..nat24
    PF_SERIAL = 0x40000,     // printer-port row only for serial ports
    PF_IKE = 0x200000,       // family ipsec_key_exchange1..4
    PF_SECRET = 0x10000000,  // exported as "*****" when set
};

// The flags that name a key family.
constexpr uint32_t PF_FAMILY_MASK = PF_LP | PF_PP | PF_IP | PF_NF | PF_NAT | PF_IPSEC_RULE |
                                    PF_IADDR | PF_ISERV | PF_IPSEC_TMPL | PF_IKE;

struct ParamDescriptor {
    const char* prefix;    // family name of the five IPsec families, else nullptr
    const char* name;      // key, row name after the instance number ("_..."), or section line
    uint8_t type;          // ParamType
    uint32_t flags;        // ParamFlag bits; PF_HIDDEN changes at start
    uint32_t offset;       // in ParamRecord, of the first instance for family rows
    int64_t min, max;      // value range for numbers, length range for everything else
    const char* defaults;  // factory default text; families: one per instance, "|" between,
                           // the last one repeated for the remaining instances
};

// How the export and the pages show a secret that is set.  No secret takes
// it as its value: given for a secret, it stands for the one in force.
constexpr const char* PARAM_SECRET_MASK = "*****";

// The table in export order, ended by a row without name.
extern ParamDescriptor g_param_table[];
extern const int g_param_table_rows;  // rows before the end row

// A key family: its name, flag, instance count and block size.
struct ParamFamily {
    const char* name;  // "lp", "pp", ..., "ipsec_key_exchange"
    uint32_t flag;
    int instances;  // instances a key may name
    size_t block;   // bytes between two instances in ParamRecord
};
const ParamFamily* param_family(uint32_t flags);  // nullptr for a plain key
// Instances shown in the export: the printer-port families follow the board's
// port count, the others their instance count.
int param_family_exported(const ParamFamily* family);

// A resolved key.
struct ParamKey {
    const ParamDescriptor* row;
    size_t offset;  // of the value in ParamRecord
    int instance;   // 0-based instance of a family key, -1 for a plain key
};

// Resolves a key with its instance number; hidden rows are unknown unless
// include_hidden is set.  0 when found, -1 otherwise.
int param_resolve(const char* key, ParamKey* out, bool include_hidden = false);
// The table's lookup: the row, with *offset the value's position; nullptr when
// the key is unknown or hidden.
const ParamDescriptor* param_lookup(const char* key, size_t* offset);
// The canonical spelling of a resolved key ("nat1_src" for "nat01_src").
// Returns the length (snprintf rules).
int param_key_text(const ParamKey& key, char* buf, size_t size);

// Sets or clears PF_HIDDEN of the first row whose name (row name or section
// line) equals name.  An unknown name does nothing.
void param_hide(const char* name);
void param_unhide(const char* name);
// Clears PF_HIDDEN of the IPsec settings: their section line, the keys
// "ipsec" and "ipsec_..." and the rows of the five IPsec families.
void param_unhide_ipsec();
// Restores every row's PF_HIDDEN to the table's own (start of params_init).
void param_visibility_reset();

// A checked value, before it is written anywhere.
struct ParamValue {
    bool stores;  // false: accepted, but nothing is written (sections, other port digits)
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        int32_t s32;
        uint8_t bytes[6];
        const char* text;  // points into the text given to param_check
    };
};

// Checks a value text against a row's type and limits.  0 accepted, -1 refused.
int param_check(const ParamDescriptor* row, const char* text, ParamValue* out);
// Writes a checked value into a field.  Text for a field of g_params becomes a
// private copy owned by the string list; elsewhere the field points at the
// checked text itself.  -1 (field unchanged) when no copy can be made.
int param_commit(const ParamDescriptor* row, void* field, const ParamValue& value);
// Whether a field already holds the value (the unchanged test of params_set).
bool param_value_equal(const ParamDescriptor* row, const void* field, const ParamValue& value);
// param_check, then param_commit: 0 accepted, -1 refused (field unchanged).
// After a value accepted into g_params, the resolver file follows the DNS rows.
int param_parse(const ParamDescriptor* row, void* field, const char* text);

// The field of a resolved key in g_params.
void* param_field(size_t offset);

// String copies: a text parsed into g_params is a private heap copy; setting
// the field again frees the old copy.  param_strings_init frees every copy
// (the fields then point at their default texts again only after
// params_defaults_load).
void param_strings_init();
const char* param_string_store(const char** field, const char* text);

// Loads the factory defaults of every row into g_params (texts point at the
// table's default texts) and frees every private copy.
void params_defaults_load();

// The text export of one list (0 normal keys, 1 service keys): "key = value"
// lines under section lines, secrets as "*****".  With override set, logical
// printer lp_index (0-based) is read from it instead of g_params.  Lines end
// with CR LF in the mail task "EMail", LF elsewhere.  Writes at most size
// bytes, always terminated (when size > 0); returns the full length, so a
// result >= size means the buffer was too small.
int param_format(char* buf, size_t size, int list, int lp_index = -1,
                 const LogicalPrinter* override = nullptr);

// The value text of one row's field as the export shows it (secrets masked).
int param_value_text(const ParamDescriptor* row, const void* field, char* buf, size_t size);
// The current value of a visible key as the export shows it ("lp2_tcp_port"
// gives "9101"); the length (snprintf rules), or -1 for an unknown or hidden key.
int param_text(const char* key, char* buf, size_t size);

// The signature of the mails the device sends: nf_smtp_sign, or when it is
// empty the device's identity (name, serial number, IPv4 address), lines
// ended by CR LF.  The identity text is static: valid until the next call.
const char* mail_signature();

// Rewrites "/var/resolv.conf" (the old one kept as "/var/resolv.conf.old")
// when row_name begins with "dns".
void resolv_conf_write(const char* row_name);
