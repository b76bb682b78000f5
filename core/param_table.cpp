/*
 * Maps key texts to rows of the parameter table and byte offsets in the global record g_params,
 * turns value texts into typed field values and back, loads factory defaults and tracks which rows
 * are hidden. A key resolves through k_families (repeated blocks such as lp or pp) to a row and an
 * offset; check_value parses the text into a ParamValue, param_commit writes it at that offset,
 * and param_value_text and param_format produce the export. Text fields in the record point either
 * at a default text or at a heap copy tracked in s_owned by the pointer-sized slot the field
 * starts in. Row visibility lives in the table's flags; the first visibility call takes a snapshot
 * that param_visibility_reset restores.
 */
#include "core/param_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "core/utils.h"

// Every resolved offset is relative to this record; in_record and slot_of measure field addresses
// against its start.
ParamRecord g_params;

namespace {

// Instance n of a family row lives at the row's offset plus n times the block size. param_resolve
// takes the first entry whose name begins the key and is followed by a digit, so "ipsec_rule1…"
// skips "ip" because 's' is not a digit.
const ParamFamily k_families[] = {
    {"lp", PF_LP, LP_COUNT, sizeof(LogicalPrinter)},
    {"pp", PF_PP, PORT_MAX, sizeof(PortConfig)},
    {"ip", PF_IP, PARAM_ALLOWED_SENDERS, sizeof(AccessEntry)},
    {"nf", PF_NF, PORT_MAX, sizeof(PortNotify)},
    {"nat", PF_NAT, PARAM_NAT_ENTRIES, sizeof(NatEntry)},
    {"ipsec_rule", PF_IPSEC_RULE, PARAM_IPSEC_RULES, sizeof(IpsecRule)},
    {"iaddr_tmpl", PF_IADDR, PARAM_IADDR_TEMPLATES, sizeof(IpsecAddrTemplate)},
    {"iserv_tmpl", PF_ISERV, PARAM_ISERV_TEMPLATES, sizeof(IpsecServiceTemplate)},
    {"ipsec_tmpl", PF_IPSEC_TMPL, PARAM_IPSEC_TEMPLATES, sizeof(IpsecTemplate)},
    {"ipsec_key_exchange", PF_IKE, PARAM_IKE_TEMPLATES, sizeof(IkeTemplate)},
};

struct ModeName {
    const char* name;
    uint8_t code;
    bool label;  // offered only in the edition with label modes
};
// check_value matches these names exactly and case-sensitively; mode_name returns the first name
// whose code matches.
const ModeName k_modes[] = {
    {"ASCII", LP_MODE_ASCII, false},     {"PostScript", LP_MODE_POSTSCRIPT, false},
    {"Quillon", LP_MODE_QUILLON, false}, {"Auto", LP_MODE_AUTO, false},
    {"DATAMAX", LP_MODE_DATAMAX, true},  {"Tessane-Z", LP_MODE_TESSANE_Z, true},
};

// Fields outside g_params, such as a caller's own LogicalPrinter, get text pointers written
// directly instead of a tracked copy.
bool in_record(const void* field) {
    auto* p = static_cast<const char*>(field);
    auto* base = reinterpret_cast<const char*>(&g_params);
    return p >= base && p < base + sizeof(ParamRecord);
}

// --- String copies ------------------------------------------------------------
// One slot per pointer-sized word of the record: the private copy a text
// field points at, or null when it points at a default text.
char* s_owned[sizeof(ParamRecord) / sizeof(char*)];

// A field at byte offset 24 with 8-byte pointers maps to slot 3.
size_t slot_of(const void* field) {
    return static_cast<size_t>(static_cast<const char*>(field) -
                               reinterpret_cast<const char*>(&g_params)) /
           sizeof(char*);
}

// --- Visibility -------------------------------------------------------------
std::vector<bool>& initial_hidden() {
    // Built on the first call, so the flags as they stand then are what param_visibility_reset
    // restores; set_hidden and param_unhide_ipsec call this before changing any flag, keeping
    // their changes out of the snapshot.
    static std::vector<bool> hidden = [] {
        std::vector<bool> h;
        for (int i = 0; i < g_param_table_rows; ++i)
            h.push_back((g_param_table[i].flags & PF_HIDDEN) != 0);
        return h;
    }();
    return hidden;
}

// --- Numbers ----------------------------------------------------------------
// Decimal like atoi (leading blanks, a sign, digits, anything after ignored),
// but wide and saturating, so that a value is range-checked before it is cut
// to its field's width.
long long parse_decimal(const char* text) {
    // With no end pointer, "12abc" reads as 12 and "" or "abc" as 0, which then meet the row's
    // range check like any other number.
    return strtoll(text, nullptr, 10);  // saturates at LLONG_MIN and LLONG_MAX
}

// Hexadecimal like strtoul, saturating at 32 bits as the other number types
// saturate at their width; -1 for a negative text.
long long parse_hex(const char* text) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull would accept and negate a leading minus, so it is caught here and check_value
    // refuses the -1.
    if (*p == '-') return -1;
    unsigned long long v = strtoull(p, nullptr, 16);
    // A "0x" prefix and a '+' are taken by strtoull; "1FFFFFFFF" or an overflowing text both end
    // up as 0xFFFFFFFF.
    return static_cast<long long>(std::min(v, 0xFFFFFFFFull));
}

// Exactly `groups` groups of digits in `base`, separated by sep, nothing after;
// each group is a byte: a group over 255 refuses the text (leading zeros are
// taken, as the export pads addresses with them).
bool parse_groups(const char* text, int groups, char sep, int base, uint8_t* out) {
    const char* p = text;
    for (int g = 0; g < groups; ++g) {
        if (g > 0) {
            // "1..2.3" fails at the group with no digits, "1.2.3" fails here at the missing fourth
            // separator.
            if (*p != sep) return false;
            ++p;
        }
        int digits = 0;
        unsigned v = 0;
        for (;; ++p, ++digits) {
            int d;
            unsigned char c = static_cast<unsigned char>(*p);
            if (isdigit(c))
                d = c - '0';
            else if (base == 16 && isxdigit(c))
                d = tolower(c) - 'a' + 10;
            else
                break;
            v = v * base + d;
            if (v > 0xFF) return false;
        }
        if (digits == 0) return false;
        out[g] = static_cast<uint8_t>(v);
    }
    return *p == '\0';
}

bool has_control(const char* text, bool allow_line_breaks) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (allow_line_breaks && (*p == '\r' || *p == '\n')) continue;
        // Bytes 0x80 and above pass, because the scan reads unsigned bytes.
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

// The checks of param_check; raw skips every limit (the factory defaults).
int check_value(const ParamDescriptor* row, const char* text, ParamValue* out, bool raw) {
    // stores starts true; the cases that clear it accept the text while param_commit writes
    // nothing and param_value_equal reports a match.
    out->stores = true;
    out->u32 = 0;
    const long long len = static_cast<long long>(strlen(text));
    const uint8_t type = row->type;
    // The three numeric types use min and max as value bounds below; every other type treats them
    // as a length range, so a row with max 31 refuses a 32-character text, and an on/off row is
    // length-checked too.
    if (!raw && type != PT_U16 && type != PT_HEX32 && type != PT_S32 &&
        (len < row->min || len > row->max))
        return -1;
    switch (type) {
        case PT_TEXT:
            if (!raw) {
                // Line breaks only where the export escapes them: the mail signature.
                if (has_control(text, strcmp(row->name, "nf_smtp_sign") == 0)) return -1;
                if (strcmp(row->name, "language") == 0 && !lang_code_valid(text)) return -1;
                // param_value_text writes this mask in place of a set secret, so an exported file
                // fed back is refused here rather than storing the mask as the secret.
                if ((row->flags & PF_SECRET) && strcmp(text, PARAM_SECRET_MASK) == 0) return -1;
            }
            // The text is not copied here: param_commit copies it into the record, but for a field
            // outside the record it stores this pointer itself.
            out->text = text;
            return 0;
        case PT_PORT: {
            if (!isdigit(static_cast<unsigned char>(text[0]))) return -1;
            // Only the first character counts. With four printer ports, "3" stores index 2, while
            // "0" or "7" are accepted and store nothing; raw defaults keep 1..9 even past the
            // board's port count.
            int n = text[0] - '0';
            if (n >= 1 && n <= params_printer_ports())
                out->u8 = static_cast<uint8_t>(n - 1);
            else if (raw && n >= 1)
                out->u8 = static_cast<uint8_t>(n - 1);
            else
                out->stores = false;
            return 0;
        }
        case PT_ONOFF:
            // Only the exact lower-case words are taken.
            if (strcmp(text, "on") == 0)
                out->u8 = 1;
            else if (strcmp(text, "off") == 0)
                out->u8 = 0;
            else
                return -1;
            return 0;
        case PT_U16: {
            long long v = parse_decimal(text);
            // Row range first, then the 16-bit width: with raw defaults "70000" or "-1" still fail
            // at the width check.
            if (!raw && (v < row->min || v > row->max)) return -1;
            if (v < 0 || v > 0xFFFF) return -1;
            out->u16 = static_cast<uint16_t>(v);
            return 0;
        }
        case PT_MODE:
            for (const ModeName& m : k_modes) {
                if (strcmp(text, m.name) != 0) continue;
                // Label modes are refused outside the edition that offers them, except for raw
                // defaults.
                if (!raw && m.label && !edition_label_modes()) return -1;
                out->u8 = m.code;
                return 0;
            }
            return -1;
        case PT_HEX32: {
            long long v = parse_hex(text);
            if (v < 0) return -1;
            if (!raw && (v < row->min || v > row->max)) return -1;
            out->u32 = static_cast<uint32_t>(v);
            return 0;
        }
        case PT_S32: {
            long long v = parse_decimal(text);
            // Clamped before the range check, so "99999999999" becomes INT32_MAX and the row's max
            // then decides.
            if (v < INT32_MIN) v = INT32_MIN;
            if (v > INT32_MAX) v = INT32_MAX;
            if (!raw && (v < row->min || v > row->max)) return -1;
            out->s32 = static_cast<int32_t>(v);
            return 0;
        }
        case PT_IPV4: {
            uint8_t b[4] = {0, 0, 0, 0};
            // An empty text is accepted and stores 0.0.0.0.
            if (text[0] != '\0' && !parse_groups(text, 4, '.', 10, b)) return -1;
            // The first group lands at the lowest address, so the four bytes sit in text order.
            memcpy(&out->u32, b, 4);  // network byte order
            return 0;
        }
        case PT_MAC:
            // Needs exactly six hex pairs or shorter groups split by colons, upper or lower case,
            // such as "00:1a:2B:3c:4d:5e".
            if (!parse_groups(text, 6, ':', 16, out->bytes)) return -1;
            return 0;
        case PT_DIGIT:
            if (!isdigit(static_cast<unsigned char>(text[0]))) return -1;
            // '1' to '8' store 0 to 7; '0' and '9' are accepted but store nothing, and only the
            // first character is read.
            if (text[0] >= '1' && text[0] <= '8')
                out->u8 = static_cast<uint8_t>(text[0] - '1');
            else
                out->stores = false;
            return 0;
        case PT_PROTOCOL: {
            static const struct {
                const char* name;
                uint8_t bits;
            } protocols[] = {{"ASCII", 0}, {"BCP1", 2}, {"BCP2", 4}, {"TBCP", 8}};
            for (const auto& p : protocols) {
                if (strcmp(text, p.name) == 0) {
                    out->u8 = p.bits;
                    return 0;
                }
            }
            return -1;
        }
        default:  // sections, and codes no row uses: accepted, nothing stored
            out->stores = false;
            return 0;
    }
}

// The default text of one instance of a row: "|" separates instances, the
// last one repeats.  The texts live for the whole run.
const char* default_text(int row_index, int instance) {
    // Filled on the first call from every row; a row with null defaults gets one empty text. "a|b"
    // gives "a" for instance 0 and "b" for 1 and every later instance.
    static std::vector<std::vector<std::string>> split;
    if (split.empty()) {
        split.resize(g_param_table_rows);
        for (int i = 0; i < g_param_table_rows; ++i) {
            const char* d = g_param_table[i].defaults ? g_param_table[i].defaults : "";
            std::string s = d;
            size_t start = 0;
            for (;;) {
                size_t bar = s.find('|', start);
                split[i].push_back(s.substr(start, bar - start));
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
        }
    }
    const auto& v = split[row_index];
    return v[std::min<size_t>(instance, v.size() - 1)].c_str();
}

// Bounded appender for the export.
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;

    // len grows by the full formatted length even past size, like snprintf; once len reaches size,
    // vsnprintf gets a null buffer with no room and only measures, so callers can compare the
    // result with size to see truncation.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        char* dst = len < size ? buf + len : nullptr;
        size_t room = len < size ? size - len : 0;
        int n = vsnprintf(dst, room, fmt, ap);
        va_end(ap);
        if (n > 0) len += static_cast<size_t>(n);
    }
};

const char* mode_name(uint8_t code) {
    for (const ModeName& m : k_modes)
        if (m.code == code) return m.name;
    // An unknown code exports as an empty text, which check_value then refuses.
    return "";
}

// The mail signature as the export writes it: CR and LF as "\r" and "\n".
int format_signature(char* buf, size_t size) {
    Out o{buf, size};
    if (size > 0) buf[0] = '\0';
    const char* sig = mail_signature();
    for (const char* p = sig ? sig : ""; *p; ++p) {
        if (*p == '\r')
            o.add("\\r");
        else if (*p == '\n')
            o.add("\\n");
        else
            o.add("%c", *p);
    }
    // The full escaped length, which may exceed size when the text was cut.
    return static_cast<int>(o.len);
}

}  // namespace

// With no signature, or an empty one, the mail text becomes an identity block from the product
// record and the own address, built again on each call in one static buffer, so earlier returns
// see the new text.
const char* mail_signature() {
    const char* sign = g_params.nf_smtp_sign;
    if (sign && *sign) return sign;
    static char identity[256];
    snprintf(identity, sizeof identity, "Name  : %s\r\nSerial: %03d%04d%02d%05ld\r\nIpAddr: %s\r\n",
             g_product.default_name, static_cast<int>(g_product.hw_project),
             static_cast<int>(g_product.year), static_cast<int>(g_product.month),
             static_cast<long>(g_product.serial_no), ip_text(g_params.ip_addr, 0));
    return identity;
}

// --- Families and lookup ---------------------------------------------------------

const ParamFamily* param_family(uint32_t flags) {
    // The first family whose flag bit is set in the row's flags; null for rows outside any family.
    for (const ParamFamily& f : k_families)
        if (flags & f.flag) return &f;
    return nullptr;
}

int param_family_exported(const ParamFamily* family) {
    if (!family) return 1;
    // pp and nf export only the board's printer port count; other families export every instance,
    // and a plain row counts as one.
    if (family->flag == PF_PP || family->flag == PF_NF) return params_printer_ports();
    return family->instances;
}

// A key is a family name, an instance number and a row name; "pp3" plus a row name gives instance
// 2 at the row's offset plus 2 blocks of PortConfig. A key whose family number is out of range
// fails at once without trying plain rows.
int param_resolve(const char* key, ParamKey* out, bool include_hidden) {
    if (!key || !*key) return -1;
    const ParamFamily* fam = nullptr;
    int instance = -1;
    const char* rest = key;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };

    for (const ParamFamily& f : k_families) {
        size_t n = strlen(f.name);
        if (strncmp(key, f.name, n) != 0 || !digit(key[n])) continue;
        int number = key[n] - '0';
        rest = key + n + 1;
        // nat numbers may have two digits: "nat12…" is instance 11. A second digit is always taken
        // as part of the number.
        if (f.flag == PF_NAT && digit(*rest)) number = number * 10 + (*rest++ - '0');
        if (number < 1 || number > f.instances) return -1;
        fam = &f;
        instance = number - 1;
        break;
    }
    // Plain keys match only rows with no family bits, and family keys only rows of that family.
    const uint32_t want = fam ? fam->flag : 0;
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor* row = &g_param_table[i];
        if ((row->flags & PF_HIDDEN) && !include_hidden) continue;
        if ((row->flags & PF_FAMILY_MASK) != want) continue;
        if (strcmp(row->name, rest) != 0) continue;
        // A row with a prefix also needs the whole key to begin with it, so rows sharing a name
        // are told apart by the key's start.
        if (row->prefix && strncmp(key, row->prefix, strlen(row->prefix)) != 0) continue;
        out->row = row;
        out->instance = instance;
        out->offset = row->offset + (fam ? static_cast<size_t>(instance) * fam->block : 0);
        return 0;
    }
    return -1;
}

const ParamDescriptor* param_lookup(const char* key, size_t* offset) {
    ParamKey k;
    if (param_resolve(key, &k) != 0) return nullptr;
    if (offset) *offset = k.offset;
    return k.row;
}

int param_key_text(const ParamKey& key, char* buf, size_t size) {
    const ParamFamily* fam = param_family(key.row->flags);
    // Spells the instance 1-based, so resolving the result gives back the same row and instance;
    // the return is snprintf's full length.
    if (fam) return snprintf(buf, size, "%s%d%s", fam->name, key.instance + 1, key.row->name);
    return snprintf(buf, size, "%s", key.row->name);
}

void* param_field(size_t offset) {
    return reinterpret_cast<char*>(&g_params) + offset;
}

// --- Visibility -------------------------------------------------------------

static void set_hidden(const char* name, bool hidden) {
    // Only the first row with exactly that name changes.
    initial_hidden();
    for (int i = 0; i < g_param_table_rows; ++i) {
        if (strcmp(g_param_table[i].name, name) != 0) continue;
        if (hidden)
            g_param_table[i].flags |= PF_HIDDEN;
        else
            g_param_table[i].flags &= ~static_cast<uint32_t>(PF_HIDDEN);
        return;
    }
}

void param_hide(const char* name) {
    set_hidden(name, true);
}
void param_unhide(const char* name) {
    set_hidden(name, false);
}

void param_unhide_ipsec() {
    initial_hidden();
    for (int i = 0; i < g_param_table_rows; ++i) {
        ParamDescriptor& row = g_param_table[i];
        // Shows the IPsec section heading, the ipsec row, every row named from "ipsec_" and every
        // row that carries a prefix.
        if (row.prefix || strcmp(row.name, "# IPsec Parameters") == 0 ||
            strcmp(row.name, "ipsec") == 0 || strncmp(row.name, "ipsec_", 6) == 0)
            row.flags &= ~static_cast<uint32_t>(PF_HIDDEN);
    }
}

void param_visibility_reset() {
    const std::vector<bool>& h = initial_hidden();
    for (int i = 0; i < g_param_table_rows; ++i) {
        if (h[i])
            g_param_table[i].flags |= PF_HIDDEN;
        else
            g_param_table[i].flags &= ~static_cast<uint32_t>(PF_HIDDEN);
    }
}

// --- Values -----------------------------------------------------------------

int param_check(const ParamDescriptor* row, const char* text, ParamValue* out) {
    // Null arguments are refused.
    if (!row || !text || !out) return -1;
    return check_value(row, text, out, false);
}

int param_commit(const ParamDescriptor* row, void* field, const ParamValue& value) {
    if (!value.stores) return 0;
    switch (row->type) {
        case PT_TEXT:
            // Record fields get a tracked heap copy, failing with -1 when none can be made; fields
            // elsewhere get the caller's pointer.
            if (in_record(field)) {
                if (!param_string_store(static_cast<const char**>(field), value.text)) return -1;
            } else {
                memcpy(field, &value.text, sizeof value.text);
            }
            return 0;
        case PT_U16:
            memcpy(field, &value.u16, 2);
            return 0;
        case PT_HEX32:
        case PT_IPV4:
        case PT_S32:
            memcpy(field, &value.u32, 4);
            return 0;
        case PT_MAC:
            memcpy(field, value.bytes, 6);
            return 0;
        case PT_PORT:
        case PT_ONOFF:
        case PT_MODE:
        case PT_DIGIT:
        case PT_PROTOCOL:
            memcpy(field, &value.u8, 1);
            return 0;
        default:
            return 0;
    }
}

bool param_value_equal(const ParamDescriptor* row, const void* field, const ParamValue& value) {
    // A value that stores nothing counts as equal to whatever the field holds.
    if (!value.stores) return true;
    switch (row->type) {
        case PT_TEXT: {
            const char* cur;
            memcpy(&cur, field, sizeof cur);
            // A null text field compares as the empty text.
            return strcmp(cur ? cur : "", value.text) == 0;
        }
        case PT_U16:
            return memcmp(field, &value.u16, 2) == 0;
        case PT_HEX32:
        case PT_IPV4:
        case PT_S32:
            return memcmp(field, &value.u32, 4) == 0;
        case PT_MAC:
            return memcmp(field, value.bytes, 6) == 0;
        case PT_PORT:
        case PT_ONOFF:
        case PT_MODE:
        case PT_DIGIT:
        case PT_PROTOCOL:
            return memcmp(field, &value.u8, 1) == 0;
        default:
            return true;
    }
}

int param_parse(const ParamDescriptor* row, void* field, const char* text) {
    ParamValue v;
    if (param_check(row, text, &v) != 0) return -1;
    if (param_commit(row, field, v) != 0) return -1;
    // Runs after the commit so the resolver file sees the new value; only rows named from "dns"
    // rewrite it.
    if (in_record(field)) resolv_conf_write(row->name);
    return 0;
}

// --- String copies ----------------------------------------------------------------

void param_strings_init() {
    // Fields still pointing at these copies are left dangling; params_defaults_load calls this
    // just before clearing the record, which drops those pointers.
    for (char*& copy : s_owned) {
        free(copy);
        copy = nullptr;
    }
}

const char* param_string_store(const char** field, const char* text) {
    // Only fields inside the record are tracked; others get null and nothing changes.
    if (!in_record(field)) return nullptr;
    char* copy = strdup(text ? text : "");
    // On allocation failure the field and its old copy stay as they were; the old copy is freed
    // only once the new one exists.
    if (!copy) return nullptr;
    size_t slot = slot_of(field);
    free(s_owned[slot]);
    s_owned[slot] = copy;
    *field = copy;
    return copy;
}

// --- Factory defaults ---------------------------------------------------------------

void params_defaults_load() {
    param_strings_init();
    // Rows whose default fails even the raw check keep this zero.
    memset(static_cast<void*>(&g_params), 0, sizeof g_params);
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor* row = &g_param_table[i];
        if (row->type == PT_SECTION || row->type == PT_SECTION_FIRST) continue;
        const ParamFamily* fam = param_family(row->flags);
        // Every instance gets a default, including ports past the board's exported count.
        int instances = fam ? fam->instances : 1;
        for (int n = 0; n < instances; ++n) {
            const char* text = default_text(i, n);
            void* field = param_field(row->offset + (fam ? n * fam->block : 0));
            ParamValue v;
            if (check_value(row, text, &v, true) != 0) continue;
            if (row->type == PT_TEXT)
                memcpy(field, &text, sizeof text);  // the default text, not a copy
            else
                param_commit(row, field, v);
        }
    }
    // Cleared after the rows, overriding any defaults those rows gave these two fields.
    g_params.product_name = "";
    g_params.default_name = "";
}

// --- Export -------------------------------------------------------------------

int param_value_text(const ParamDescriptor* row, const void* field, char* buf, size_t size) {
    // The readers copy through memcpy, so a field at any alignment reads correctly.
    auto u8 = [&] { return *static_cast<const uint8_t*>(field); };
    auto u16 = [&] {
        uint16_t v;
        memcpy(&v, field, 2);
        return v;
    };
    auto u32 = [&] {
        uint32_t v;
        memcpy(&v, field, 4);
        return v;
    };
    switch (row->type) {
        case PT_TEXT: {
            if (strcmp(row->name, "nf_smtp_sign") == 0) return format_signature(buf, size);
            const char* t;
            memcpy(&t, field, sizeof t);
            if (!t) t = "";
            // A set secret exports as the mask; an empty one exports as empty.
            if ((row->flags & PF_SECRET) && *t) t = PARAM_SECRET_MASK;
            return snprintf(buf, size, "%s", t);
        }
        case PT_PORT:
            // Stored 0-based, shown 1-based: index 2 exports as "3".
            return snprintf(buf, size, "%d", u8() + 1);
        case PT_ONOFF:
            return snprintf(buf, size, "%s", u8() ? "on" : "off");
        case PT_U16:
            return snprintf(buf, size, "%u", static_cast<unsigned>(u16()));
        case PT_MODE:
            return snprintf(buf, size, "%s", mode_name(u8()));
        case PT_HEX32:
            return snprintf(buf, size, "%08x", static_cast<unsigned>(u32()));
        case PT_IPV4: {
            const uint8_t* b = static_cast<const uint8_t*>(field);
            return snprintf(buf, size, "%03d.%03d.%03d.%03d", b[0], b[1], b[2], b[3]);
        }
        case PT_MAC: {
            const uint8_t* b = static_cast<const uint8_t*>(field);
            return snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3],
                            b[4], b[5]);
        }
        case PT_S32: {
            int32_t v;
            memcpy(&v, field, 4);
            return snprintf(buf, size, "%d", static_cast<int>(v));
        }
        case PT_PROTOCOL: {
            uint8_t bits = u8();
            // Bit 2 wins over 4 and 4 over 8; no bit set shows ASCII.
            const char* name = bits & 2 ? "BCP1" : bits & 4 ? "BCP2" : bits & 8 ? "TBCP" : "ASCII";
            return snprintf(buf, size, "%s", name);
        }
        default:
            return snprintf(buf, size, "__TBD__");
    }
}

int param_text(const char* key, char* buf, size_t size) {
    ParamKey k;
    // An unknown or hidden key gives -1.
    if (param_resolve(key, &k) != 0) return -1;
    return param_value_text(k.row, param_field(k.offset), buf, size);
}

int param_format(char* buf, size_t size, int list, int lp_index, const LogicalPrinter* override) {
    Out o{buf, size};
    if (size > 0) buf[0] = '\0';
    int self = task_self();
    // Text for the EMail task ends lines with CR LF, all other callers with LF.
    const char* eol = self >= 0 && strcmp(task_name(self), "EMail") == 0 ? "\r\n" : "\n";
    char value[1024];
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor* row = &g_param_table[i];
        if (row->flags & PF_HIDDEN) continue;
        // list 1 writes only service rows, any other list only the rest.
        if (((row->flags & PF_SERVICE) != 0) != (list == 1)) continue;
        if (row->type == PT_SECTION_FIRST) {
            o.add("%s%s", row->name, eol);
            continue;
        }
        if (row->type == PT_SECTION) {
            o.add("%s%s%s", eol, row->name, eol);
            continue;
        }
        const ParamFamily* fam = param_family(row->flags);
        int instances = param_family_exported(fam);
        for (int n = 0; n < instances; ++n) {
            // Parallel and serial rows appear only for the instances whose port kind matches.
            if ((row->flags & PF_PARALLEL) && g_port_kind[n] != PORT_KIND_PARALLEL) continue;
            if ((row->flags & PF_SERIAL) && g_port_kind[n] != PORT_KIND_SERIAL) continue;
            const void* field = param_field(row->offset + (fam ? n * fam->block : 0));
            // row->offset minus the lp array's start is the field's place within one
            // LogicalPrinter: with lp at 100 and the row at 108, the value is read at override
            // plus 8.
            if (override && fam && fam->flag == PF_LP && n == lp_index)
                field = reinterpret_cast<const char*>(override) +
                        (row->offset - offsetof(ParamRecord, lp));
            // Values longer than the 1023 characters this buffer holds are cut.
            param_value_text(row, field, value, sizeof value);
            if (fam)
                o.add("%s%d%.20s = %s%s", fam->name, n + 1, row->name, value, eol);
            else
                o.add("%.23s = %s%s", row->name, value, eol);
        }
    }
    // The full length even when buf was too small, as Out keeps counting.
    return static_cast<int>(o.len);
}

// --- Resolver file ------------------------------------------------------------------

void resolv_conf_write(const char* row_name) {
    if (!row_name || strncmp(row_name, "dns", 3) != 0) return;
    std::string path = board_path("/var/resolv.conf");
    // The previous file is kept as resolv.conf.old; a failed rename is not checked.
    rename(path.c_str(), board_path("/var/resolv.conf.old").c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", "resolv_conf_write", path.c_str(), strerror(errno));
        return;
    }
    // Sets the mode explicitly, since open's mode is narrowed by the umask.
    fchmod(fd, 0644);
    std::string text;
    if (g_params.dns) {
        char line[320];
        if (g_params.dns_domain && *g_params.dns_domain) {
            snprintf(line, sizeof line, "domain %s\n", g_params.dns_domain);
            text += line;
        }
        for (uint32_t addr : {g_params.dns_primary, g_params.dns_secondary}) {
            // The stored address bytes are in text order, so they print in order; a zero address
            // is left out.
            if (addr == 0) continue;
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
            snprintf(line, sizeof line, "nameserver %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
            text += line;
        }
    }
    // With dns off and no domain or servers, nothing is written and the file stays empty after
    // truncation.
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fprintf(stderr, "%s: %s: %s\n", "resolv_conf_write", path.c_str(), strerror(errno));
    close(fd);
}
