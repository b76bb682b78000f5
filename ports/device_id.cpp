/*
 * Turns the text a printer reports as its IEEE 1284 device ID into port fields and decisions.
 * scan_device_id cuts the MDL, CMD and MFG values into the port. It then matches MFG whole against
 * the maker table to set the maker kind and edition flags, applies edition switches and calls the
 * identity callback. port_transport_kind later picks the IEEE 1284.4 transport from the port's
 * type, maker, cmd, device ID and ECP setting, and writes socket ids into g_hp_dot4_sockets. Each
 * read of printer text is limited by strnlen to the field size.
 */
#include "ports/device_id.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/param_record.h"
#include "core/product.h"
#include "ports/peripheral_io.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"

// The copies below write into the port's fields with these sizes, so the two sets of constants
// must agree.
static_assert(DEVICE_ID_SIZE == PORT_DEVICE_ID_SIZE && ID_FIELD_SIZE == PORT_FIELD_SIZE &&
              ID_CMD_SIZE == PORT_CMD_SIZE);

// Overwritten by every call of port_transport_kind, which passes it as the sockets argument.
int g_hp_dot4_sockets[2];

namespace {

// A null text reads as empty; strnlen never looks past size bytes, so an unterminated field is not
// overread.
std::string_view bounded(const char* text, size_t size) {
    return text ? std::string_view(text, strnlen(text, size)) : std::string_view();
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Copies at most size-1 characters of text and cuts the copy at its first ';'.
void field_copy_cut(char* field, size_t size, std::string_view text) {
    // The cap is applied before the ';' search. "Laser 5;CLS:x" gives "Laser 5", and 70 characters
    // without ';' give their first 63 in a 64-byte field.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    size_t semi = text.substr(0, n).find(';');
    if (semi != std::string_view::npos) n = semi;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The text after the first of two keys found in the device ID, or none.
bool value_after(std::string_view id, std::string_view key, std::string_view alt,
                 std::string_view* value) {
    // The primary key is searched for anywhere in the ID, and the alternate only when it is
    // absent. The value runs to the end of the ID and is cut by the caller.
    size_t at = id.find(key);
    size_t len = key.size();
    if (at == std::string_view::npos) {
        at = id.find(alt);
        len = alt.size();
    }
    if (at == std::string_view::npos) return false;
    *value = id.substr(at + len);
    return true;
}

// Reads a hexadecimal number of at most two digits' worth of socket id range.
bool read_hex_byte(std::string_view text, size_t* pos, int* out) {
    // "4e" gives 78 and "004e" still 78, but "100" fails at its third digit because 0x100 exceeds
    // 0xff. On failure, pos and out keep their values.
    size_t i = *pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    unsigned value = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        char c = lower(text[i]);
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        value = value * 16 + d;
        if (value > 0xff) return false;  // no socket id: keep what was there
    }
    if (digits == 0) return false;
    *out = static_cast<int>(value);
    *pos = i;
    return true;
}

// No leading blanks are skipped, and values above 100000 fail rather than overflow.
bool read_decimal(std::string_view text, size_t* pos, int* out) {
    size_t i = *pos;
    long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > 100000) return false;
    }
    if (digits == 0) return false;
    *out = static_cast<int>(value);
    *pos = i;
    return true;
}

bool is_nuv_maker(const char* mfg) {
    std::string_view m = bounded(mfg, ID_FIELD_SIZE);
    return equal_nocase(m, "Nuv") || equal_nocase(m, "Nuv Matrix GmbH") ||
           equal_nocase(m, "Nuv Laser GmbH");
}

// EditionFlags member 0 lets a printer of the maker's own set the timing of
// the first parallel port through its device ID.  No product sets it.
bool edition_reads_printer_timing() {
    return g_editions.reserved0[0] != 0;
}

// The parallel port timing key of the maker's own printers: ECP on or off,
// strobe and set-up/hold times in steps of 40 microseconds.  Values outside
// the settings' limits are not taken.
void apply_printer_timing(const char* device_id) {
    // Only a fully parsed key changes settings; ecp is applied even when a time below is rejected.
    int ecp, strobe, sethold;
    if (!vyr_timing_parse(device_id, &ecp, &strobe, &sethold)) return;
    PortConfig& pp = g_params.pp[0];
    pp.ecp = ecp ? 1 : 0;
    printf("%s %d ecp[0]=%d\n", "scan_device_id", 255, pp.ecp);
    // Example: strobe 2 and sethold 1 both give 120 microseconds. The upper limit admits strobe up
    // to 249 and sethold up to 248.
    long strobe_us = strobe * 40L + 40, sethold_us = sethold * 40L + 80;
    if (strobe_us >= 20 && strobe_us <= 10000) pp.strobe = static_cast<uint16_t>(strobe_us);
    if (sethold_us >= 20 && sethold_us <= 10000) pp.sethold = static_cast<uint16_t>(sethold_us);
}

// The branding switches that follow the attached printer.
void edition_after_scan(PeripheralIO* port) {
    // The branches exclude each other in this order, so only the first edition switch found set
    // takes effect.
    if (g_editions.tessane) {
        if (port->maker != MAKER_TESSANE) g_editions.printer_kind_a = 1;
    } else if (g_editions.nuv) {
        // Recomputed at each scan, so the flag is set or cleared to match the current maker name.
        g_editions.foreign_printer = is_nuv_maker(port->mfg) ? 0 : 1;
    } else if (edition_reads_printer_timing()) {
        apply_printer_timing(port->device_id);
    }
}

}  // namespace

// A null text gives an empty field; field needs ID_FIELD_SIZE bytes.
void port_id_field_copy(char* field, const char* text) {
    std::string_view t = bounded(text, ID_FIELD_SIZE - 1);
    memcpy(field, t.data(), t.size());
    field[t.size()] = '\0';
}

int device_id_fields(const char* device_id, char* mdl, char* cmd, char* mfg) {
    std::string_view id = bounded(device_id, DEVICE_ID_SIZE);
    // An empty or null ID leaves all three fields untouched; otherwise 1 is returned even when no
    // key was found.
    if (id.empty()) return 0;
    std::string_view v;
    if (value_after(id, "MDL:", "MODEL:", &v)) field_copy_cut(mdl, ID_FIELD_SIZE, v);
    if (value_after(id, "CMD:", "COMMAND SET:", &v)) field_copy_cut(cmd, ID_CMD_SIZE, v);
    if (value_after(id, "MFG:", "MANUFACTURER:", &v)) field_copy_cut(mfg, ID_FIELD_SIZE, v);
    return 1;
}

const PrinterMakerRow* printer_maker_lookup(const char* mfg) {
    std::string_view name = bounded(mfg, ID_FIELD_SIZE);
    for (int i = 0; i < g_printer_maker_count; ++i)
        if (equal_nocase(name, g_printer_makers[i].mfg)) return &g_printer_makers[i];
    return nullptr;
}

int cmd_is_osva(const char* cmd) {
    return bounded(cmd, ID_CMD_SIZE).find("OSVA") != std::string_view::npos ? 1 : 0;
}

int transport_kind_of(int port_type, int maker, const char* cmd, const char* device_id, int ecp_on,
                      int sockets[2]) {
    constexpr int PORT_TYPE_PARALLEL = 2;
    sockets[0] = sockets[1] = 0;
    std::string_view c = bounded(cmd, ID_CMD_SIZE);
    // This test comes before the maker checks, so an OSVA command set on a parallel port wins over
    // any maker kind.
    if (port_type == PORT_TYPE_PARALLEL && cmd_is_osva(cmd)) return TRANSPORT_OSVA_PARALLEL;
    if (maker == MAKER_HP) {
        // A parallel printer without ECP gets no session, and both socket ids stay 0.
        if (port_type == PORT_TYPE_PARALLEL && !ecp_on) return TRANSPORT_NONE;
        sockets[0] = 77;
        sockets[1] = 78;
        std::string_view id = bounded(device_id, DEVICE_ID_SIZE);
        size_t at = id.find("1284.4DL:");
        if (at == std::string_view::npos) return TRANSPORT_NONE;
        // 9 is the length of "1284.4DL:". "1284.4DL:4d,4e;" gives sockets 77 and 78, and an
        // unreadable second number keeps its default.
        size_t pos = at + 9;
        int a, b;
        if (read_hex_byte(id, &pos, &a)) {
            sockets[0] = a;
            if (pos < id.size() && id[pos] == ',') {
                ++pos;
                if (read_hex_byte(id, &pos, &b)) sockets[1] = b;
            }
        }
        return TRANSPORT_HP_DOT4;
    }
    if (maker == MAKER_EPSON) {
        // Every "D4" in cmd is tried, and a trailing "L3" is skipped. It counts only when no
        // letter touches it on either side: "MLC,D4,ESC" and "D4L3" match, "PD4" and "D4X" do not.
        for (size_t at = c.find("D4"); at != std::string_view::npos; at = c.find("D4", at + 1)) {
            size_t after = at + 2;
            if (c.substr(after, 2) == "L3") after += 2;
            bool letter_after = after < c.size() && is_letter(c[after]);
            bool letter_before = at > 0 && is_letter(c[at - 1]);
            if (!letter_after && !letter_before) return TRANSPORT_EPSON_DOT4;
        }
        return TRANSPORT_NONE;
    }
    if (maker == MAKER_TESSANE && cmd_is_osva(cmd)) return TRANSPORT_OSVA;
    return TRANSPORT_NONE;
}

// The pointer is into cmd itself and is not NUL-terminated at the token's end, so callers must use
// length. For "PJL,PCL,PS", n=2 gives "PCL" with length 3, and n=4 gives nullptr.
const char* cmd_token(const char* cmd, int n, int* length) {
    if (n == 0) {
        *length = 7;
        return "Unknown";
    }
    std::string_view c = bounded(cmd, ID_CMD_SIZE);
    if (n < 0 || c.empty()) return nullptr;
    size_t start = 0;
    for (int i = 1; i < n; ++i) {
        size_t comma = c.find(',', start);
        if (comma == std::string_view::npos) return nullptr;
        start = comma + 1;
    }
    size_t end = c.find(',', start);
    if (end == std::string_view::npos) end = c.size();
    *length = static_cast<int>(end - start);
    return cmd + start;
}

int prt_lang_lookup(const char* text) {
    if (!text) return -1;
    for (int i = 0; i < g_printer_language_count; ++i) {
        const char* token = g_printer_languages[i].token;
        // Prefix match in table order: a row whose token is a prefix of a later row's token hides
        // that row.
        if (strncmp(text, token, strlen(token)) == 0) return i;
    }
    return -1;
}

// The three numbers must follow the key directly, separated by ',', ',' and ';' with no blanks.
// "1,2,3;" gives ecp 1, strobe 2 and sethold 3, and the outputs are written only when all three
// parse.
int vyr_timing_parse(const char* device_id, int* ecp, int* strobe, int* sethold) {
    std::string_view id = bounded(device_id, DEVICE_ID_SIZE);
    size_t at = id.find("Vyr:");
    if (at == std::string_view::npos) return 0;
    size_t pos = at + 4;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        if (!read_decimal(id, &pos, &v[i])) return 0;
        char want = i < 2 ? ',' : ';';
        if (pos >= id.size() || id[pos] != want) return 0;
        ++pos;
    }
    *ecp = v[0];
    *strobe = v[1];
    *sethold = v[2];
    return 1;
}

void scan_device_id(PeripheralIO* port) {
    // An empty ID stops here, so maker kind, edition flags and callback are left as they were.
    if (!device_id_fields(port->device_id, port->mdl, port->cmd, port->mfg)) return;
    if (const PrinterMakerRow* row = printer_maker_lookup(port->mfg)) {
        port->maker = row->kind;
        if (row->epson_mib) port_mib_enable_family(3, 1);
        if (row->sets_kind_a) g_editions.printer_kind_a = 1;
        if (row->sets_kind_b) g_editions.printer_kind_b = 1;
    }
    edition_after_scan(port);
    // Runs only with the bonjour parameter on and a callback installed.
    if (g_params.bonjour && g_port_identity_changed) g_port_identity_changed(port->index);
}

int port_transport_kind(PeripheralIO* port) {
    int ecp = port->index >= 0 && port->index < PORT_MAX ? g_params.pp[port->index].ecp : 0;
    return transport_kind_of(port->type, port->maker, port->cmd, port->device_id, ecp,
                             g_hp_dot4_sockets);
}

const char* port_cmd_token(PeripheralIO* port, int n, int* length) {
    return cmd_token(port->cmd, n, length);
}
