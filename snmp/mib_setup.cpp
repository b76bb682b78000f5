// MIB set-up: builds the tables from the catalogue, ties their rows to the
// settings and run-time variables, and opens the rows of what the board has.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/process.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/netif.h"
#include "ports/logical_printer.h"
#include "services/mail/mail.h"
#include "services/notify.h"
#include "snmp/agent.h"
#include "snmp/mib.h"

namespace {

// Set at the start of mib_init so the set-up runs once. mib_forget clears it, and the next
// mib_init rebuilds every table, constant and device name, because build_tables clears them first.
bool s_ready = false;
// One block holds every table's rows. The registry's table pointers point into it, so it is sized
// once in build_tables and must not grow afterwards.
std::vector<MibVar> s_rows;
std::vector<int32_t> s_constants;        // reserved once: the rows keep pointers into it
// emplace_back on a deque keeps the addresses of earlier elements, so formatted device names stay
// valid while more are added.
std::deque<std::string> s_device_texts;  // the device rows' names and texts (stable addresses)

// Run-time variables of the tables.
char s_sys_descr[85];
// Filled by set_oid_text in mib_init; sysObjectID's value depends on g_params.hp_jetadmin.
SnmpOid s_sys_object_id;
SnmpOid s_hr_device_printer;
SnmpOid s_hr_storage_ram;
SnmpOid s_zero_dot_zero;
// Set in mib_init from the port count, the physical memory and the software release word.
int32_t s_printers, s_devices, s_memory_kb, s_sw_major, s_sw_minor, s_sw_build;
// Stays 1 unless g_eth_conf_offered, in which case mib_init sets it to 2.
int32_t s_hp_wlan = 1;
// Values that a Set writes and a Get reads back; nothing else uses them.
int32_t s_hp_settings[3], s_hp_write_only, s_wlan_scratch, s_channel_index;

// The snmp group's object numbers in the order of SnmpCounters' fields.
constexpr uint8_t SNMP_OBJECTS[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29};
// Every SnmpCounters field is 4 bytes and has one object number here. This keeps SNMP_OBJECTS[i]
// naming field i, which bind_row relies on.
static_assert(sizeof SNMP_OBJECTS * 4 == sizeof(SnmpCounters));

// A target that a catalogue value "@name" can bind to: the address a row reads or writes, and the
// binding kind it gets.
struct Variable {
    const char* name;
    const void* storage;
    MibBind bind;
};

// bind_row compares names exactly and takes the first match. Entries bound as MIB_BIND_VARIABLE
// are the ones a Set writes; the others keep MIB_BIND_PLAIN.
const Variable VARIABLES[] = {
    {"sysDescr", s_sys_descr, MIB_BIND_PLAIN},
    {"sysObjectID", &s_sys_object_id, MIB_BIND_PLAIN},
    {"hrDevicePrinter", &s_hr_device_printer, MIB_BIND_PLAIN},
    {"hrStorageRam", &s_hr_storage_ram, MIB_BIND_PLAIN},
    {"zeroDotZero", &s_zero_dot_zero, MIB_BIND_PLAIN},
    {"memory_kb", &s_memory_kb, MIB_BIND_PLAIN},
    {"printers", &s_printers, MIB_BIND_PLAIN},
    {"devices", &s_devices, MIB_BIND_PLAIN},
    {"config_changes", &g_notify_config_changes, MIB_BIND_PLAIN},
    {"mac", g_product.ethaddr0, MIB_BIND_PLAIN},
    {"product_name", g_product.product_name, MIB_BIND_PLAIN},
    {"hw_project", &g_product.hw_project, MIB_BIND_PLAIN},
    {"hw_major", &g_product.hw_major, MIB_BIND_PLAIN},
    {"hw_minor", &g_product.hw_minor, MIB_BIND_PLAIN},
    {"sw_major", &s_sw_major, MIB_BIND_PLAIN},
    {"sw_minor", &s_sw_minor, MIB_BIND_PLAIN},
    {"sw_build", &s_sw_build, MIB_BIND_PLAIN},
    {"year", &g_product.year, MIB_BIND_PLAIN},
    {"month", &g_product.month, MIB_BIND_PLAIN},
    {"serial_no", &g_product.serial_no, MIB_BIND_PLAIN},
    {"network_type", &g_product.network_type, MIB_BIND_PLAIN},
    {"hp_wlan", &s_hp_wlan, MIB_BIND_PLAIN},
    {"button_count", &g_button_presses, MIB_BIND_PLAIN},
    {"mail_pop3_state", &g_mail.pop3_state, MIB_BIND_PLAIN},
    {"mail_smtp_state", &g_mail.smtp_state, MIB_BIND_PLAIN},
    {"mail_fetched", &g_mail.fetched, MIB_BIND_PLAIN},
    {"mail_sent", &g_mail.sent, MIB_BIND_PLAIN},
    {"mail_pop3_error", &g_mail.pop3_error, MIB_BIND_PLAIN},
    {"mail_smtp_error", &g_mail.smtp_error, MIB_BIND_PLAIN},
    {"hp_setting.1", &s_hp_settings[0], MIB_BIND_VARIABLE},
    {"hp_setting.2", &s_hp_settings[1], MIB_BIND_VARIABLE},
    {"hp_setting.3", &s_hp_settings[2], MIB_BIND_VARIABLE},
    {"hp_write_only", &s_hp_write_only, MIB_BIND_VARIABLE},
    {"wlan_scratch", &s_wlan_scratch, MIB_BIND_VARIABLE},
    {"channel_index", &s_channel_index, MIB_BIND_VARIABLE},
};

// An OBJECT IDENTIFIER value from its dotted form: the first two
// sub-identifiers x.y share one, 40x + y.
void set_oid_text(SnmpOid* oid, const char* dotted) {
    // For example, "1.3.6.1.2.1.25.3.1.5" gives x = 1 and y = 3, so content[0] = 43. The text
    // "6.1.2.1.25.3.1.5" is then encoded behind it.
    char* rest;
    unsigned long x = strtoul(dotted, &rest, 10);
    unsigned long y = *rest == '.' ? strtoul(rest + 1, &rest, 10) : 0;
    oid->content[0] = static_cast<uint8_t>(40 * x + y);
    int n = *rest == '.' ? mib_oid_from_text(rest + 1, oid->content + 1, SNMP_OID_MAX - 1) : 0;
    // "0.0" leaves nothing after y, so the length is 1. A failed encoding of the rest leaves the
    // length at 0.
    oid->length = static_cast<uint8_t>(n >= 0 ? n + 1 : 0);
}

// Equal values share one slot, found by linear search. A new value is appended. Pointers stay
// valid only because build_tables reserved room for one value per row plus the 17 preloaded
// values.
const int32_t* constant(int32_t v) {
    for (const int32_t& c : s_constants)
        if (c == v) return &c;
    s_constants.push_back(v);  // capacity reserved: no reallocation
    return &s_constants.back();
}

// Ties one row to its storage; false for a binding that names nothing.
bool bind_row(MibVar* row, const MibRowSource& src) {
    // The catalogue's value forms are: none; "p" for a parameter; "#n" for a constant; "'text" for
    // a text; "net:n"; "@snmp.n"; "@port_status.n"; and "@name" from VARIABLES. Any other form
    // fails.
    const char* v = src.value;
    // A row without a value form has nothing to bind and counts as bound.
    if (!v) return true;
    if (strcmp(v, "p") == 0) {
        ParamKey k;
        if (!src.name || param_resolve(src.name, &k, true) != 0) return false;
        row->value = param_field(k.offset);
        row->bind = MIB_BIND_PARAM;
        // Rows whose parameter carries PF_SECRET are marked secret.
        row->secret = (k.row->flags & PF_SECRET) ? 1 : 0;
        return true;
    }
    if (v[0] == '#') {
        row->value = constant(static_cast<int32_t>(strtol(v + 1, nullptr, 10)));
        return true;
    }
    if (v[0] == '\'') {
        row->value = v + 1;
        return true;
    }
    if (strncmp(v, "net:", 4) == 0) {
        int field = atoi(v + 4);
        // Fields are counted from 1 over the 4-byte words of NetCounters, so "net:1" is the first
        // word.
        if (field < 1 || field > static_cast<int>(sizeof(NetCounters) / 4)) return false;
        row->value = reinterpret_cast<const uint32_t*>(net_counters()) + field - 1;
        row->bind = MIB_BIND_NET_COUNTER;
        return true;
    }
    if (v[0] != '@') return false;
    const char* name = v + 1;
    if (strncmp(name, "snmp.", 5) == 0) {
        // For example, "@snmp.8" matches index 6 (the list runs 1 to 6, then 8), which is the
        // seventh counter. Numbers not in the list, such as 7, fail.
        int object = atoi(name + 5);
        const auto* first = reinterpret_cast<const uint32_t*>(&g_snmp_counters);
        for (size_t i = 0; i < sizeof SNMP_OBJECTS; ++i)
            if (SNMP_OBJECTS[i] == object) {
                row->value = first + i;
                return true;
            }
        return false;
    }
    if (strncmp(name, "port_status.", 12) == 0) {
        // Ports 1 to PORT_MAX map to g_port_state indexes 0 to PORT_MAX-1.
        int port = atoi(name + 12);
        if (port < 1 || port > PORT_MAX) return false;
        row->value = &g_port_state[port - 1].last_status;  // as notify_poll stored it
        return true;
    }
    for (const Variable& var : VARIABLES)
        if (strcmp(var.name, name) == 0) {
            row->value = var.storage;
            row->bind = var.bind;
            return true;
        }
    return false;
}

// A catalogue text with "%d" replaced by the device number into buf.
const char* device_text(const char* text, int device, char* buf, size_t size) {
    // A null text, or one without "%d", is returned unchanged. A returned buf therefore tells the
    // caller that formatting happened; for example, "pp%d_pjl" for device 2 gives "pp2_pjl".
    if (!text || !strstr(text, "%d")) return text;
    snprintf(buf, size, text, device);
    return buf;
}

void build_row(MibVar* row, const MibRowSource& src, int device) {
    char suffix[32], name[64], value[32];
    MibRowSource own = src;
    own.suffix = device_text(src.suffix, device, suffix, sizeof suffix);
    own.value = device_text(src.value, device, value, sizeof value);
    own.name = device_text(src.name, device, name, sizeof name);
    // Only the name outlives this call. The suffix is parsed here and the value is bound here, so
    // their local buffers need no copy.
    if (own.name == name) {
        // Names stay with the row: keep the formatted one.
        s_device_texts.emplace_back(name);
        own.name = s_device_texts.back().c_str();
    }
    row->name = own.name;
    row->type = own.type;
    // Device rows start hidden. open_access keeps the catalogue's access so that
    // mib_enable_printer_rows can restore it for the devices present. Catalogue rows (device 0)
    // get their access directly.
    row->access = device ? MIB_HIDDEN : own.access;
    row->open_access = own.access;
    row->device = static_cast<uint8_t>(device);
    row->size = own.size;
    row->handler = own.handler;
    int n = mib_oid_from_text(own.suffix, row->suffix, MIB_SUFFIX_MAX);
    // A failed or empty suffix gives length 0, and the row is reported as not bound. A formatted
    // quoted text would point into the local value buffer, so it is reported instead of bound.
    row->suffix_length = static_cast<uint8_t>(n > 0 ? n : 0);
    // A formatted value is a constant or a variable, read here and not kept.
    if (n <= 0 || (own.value == value && own.value[0] == '\'') || !bind_row(row, own))
        fprintf(stderr, "mib_init: row %s of table %d is not bound\n", own.suffix, own.tree);
}

// The catalogue's rows grouped by table, each table's rows in catalogue
// order, then the rows of each printer device.
void build_tables() {
    // Rows are counted per tree, each tree gets a contiguous range of s_rows, and start[] then
    // serves as each range's fill cursor. For example, 3 catalogue rows in tree 0 and 2 printer
    // rows in tree 1 with 4 devices give counts 3 and 8 and starts 0 and 3.
    s_constants.clear();
    int total = g_mib_catalogue_rows + g_mib_printer_row_count * MIB_DEVICES;
    // The 17 extra slots are for the values 0 to 16 that mib_init preloads after the tables are
    // built.
    s_constants.reserve(static_cast<size_t>(total) + 17);
    s_device_texts.clear();
    // Every row becomes a fresh MibVar, and the vector is sized once so that the registry's
    // pointers stay valid.
    s_rows.assign(static_cast<size_t>(total), MibVar{});
    int counts[MIB_TREES] = {};
    for (int i = 0; i < g_mib_catalogue_rows; ++i) ++counts[g_mib_catalogue[i].tree];
    for (int i = 0; i < g_mib_printer_row_count; ++i)
        counts[g_mib_printer_rows[i].tree] += MIB_DEVICES;
    int start[MIB_TREES];
    int at = 0;
    for (int t = 0; t < MIB_TREES; ++t) {
        start[t] = at;
        // A tree with no rows gets a null table, which the sorting loop in mib_init skips.
        g_mib_registry[t].table = counts[t] ? &s_rows[static_cast<size_t>(at)] : nullptr;
        g_mib_registry[t].count = counts[t];
        at += counts[t];
    }
    for (int i = 0; i < g_mib_catalogue_rows; ++i) {
        const MibRowSource& src = g_mib_catalogue[i];
        build_row(&s_rows[static_cast<size_t>(start[src.tree]++)], src, 0);
    }
    // Device rows are placed after the catalogue rows, all of device 1 first, then device 2, and
    // so on. mib_init later sorts each table by suffix.
    for (int device = 1; device <= MIB_DEVICES; ++device)
        for (int i = 0; i < g_mib_printer_row_count; ++i) {
            const MibRowSource& src = g_mib_printer_rows[i];
            build_row(&s_rows[static_cast<size_t>(start[src.tree]++)], src, device);
        }
}

void build_sys_descr() {
    const ProductRecord& p = g_product;
    char* d = s_sys_descr;
    size_t size = sizeof s_sys_descr;
    const char* format = "%s %s; SN %03d%04d%02d%05u, HW %d.%d, SYS %d.%d.%d";
    // The text is cut to its 84 bytes.
    int n;
    // When g_params.hp_jetadmin is on and the tessane edition is not, a short comma-separated
    // description is used, with a longer text when more than one printer port is configured.
    if (!g_editions.tessane && g_params.hp_jetadmin) {
        n = snprintf(d, size,
                     params_printer_ports() > 1 ? "%s,HP ETHERNET MULTI-ENVIRONMENT,JETDIRECT EX,J"
                                                : "%s,HP,JETDIRECT,J",
                     p.product_name);
    } else {
        // The serial part is zero-padded, so project 7 shows as "007" and serial 42 as "00042".
        n = snprintf(d, size, format, g_editions.tessane ? "Tessane PrintServer" : "Vyr",
                     p.product_name, static_cast<int>(p.hw_project), static_cast<int>(p.year),
                     static_cast<int>(p.month), p.serial_no, static_cast<int>(p.hw_major),
                     static_cast<int>(p.hw_minor), s_sw_major, s_sw_minor, s_sw_build);
    }
    if (n >= static_cast<int>(size)) d[size - 1] = 0;
}

// The row name is built from a format, a number and a tail, so ("lp%d%s", 3, "_mode") sets the
// access of "lp3_mode".
void open_rows(const char* format, int instance, const char* tail, uint8_t access) {
    char name[64];
    snprintf(name, sizeof name, format, instance, tail);
    mib_set_access_by_name(name, access);
}

}  // namespace

int mib_ready() {
    return s_ready ? 1 : 0;
}

// Only the flag is cleared. The tables stay in place until the next mib_init rebuilds them.
void mib_forget() {
    s_ready = false;
}

void mib_init() {
    if (s_ready) return;
    s_ready = true;  // once, and never again from within
    mib_registry_init();
    mib_set_own_addr_oid();
    // The top byte is the major number, the next byte the minor, and the low 16 bits the build, so
    // 0x0203000A gives 2, 3 and 10.
    uint32_t release = software_params.software_release;
    s_sw_major = static_cast<int32_t>(release >> 24);
    s_sw_minor = static_cast<int32_t>(release >> 16 & 0xFF);
    s_sw_build = static_cast<int32_t>(release & 0xFFFF);
    int ports = params_printer_ports();
    s_printers = ports;
    // The tables have rows for at most MIB_DEVICES printers, so the devices count is capped there
    // while s_printers keeps the full port count.
    s_devices = ports < MIB_DEVICES ? ports : MIB_DEVICES;
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Dividing the page count first keeps the product small; 65536 pages of 4096 bytes give 64 *
    // 4096 = 262144 KB.
    s_memory_kb = pages > 0 && page > 0 ? static_cast<int32_t>(pages / 1024 * page) : 0;

    // Steps 1-7: the tables, their bindings and the computed values.
    build_tables();
    // The preload comes after build_tables, which clears s_constants.
    for (int i = 0; i <= 16; ++i) constant(i);
    build_sys_descr();
    set_oid_text(&s_sys_object_id,
                 g_params.hp_jetadmin ? "1.3.6.1.4.1.11.2.3.9.1" : "1.3.6.1.4.1.4871.2.1.1.0");
    set_oid_text(&s_hr_device_printer, "1.3.6.1.2.1.25.3.1.5");
    set_oid_text(&s_hr_storage_ram, "1.3.6.1.2.1.25.2.1.2");
    set_oid_text(&s_zero_dot_zero, "0.0");
    // With more than one printer port, the MIB_HP_NET row with suffix 1.2.0 gets size 78.
    if (ports > 1) {
        MibSubtree& hp = g_mib_registry[MIB_HP_NET];
        const uint8_t status_block[] = {1, 2, 0};  // 1.2.0
        for (int i = 0; i < hp.count; ++i)
            if (hp.table[i].suffix_length == 3 && !memcmp(hp.table[i].suffix, status_block, 3))
                hp.table[i].size = 78;
    }

    // Steps 8 and 9: the subtrees of this board.
    MibSubtree* r = g_mib_registry;
    // The MIB_EPSON_1 subtree is served from its table, through the table get, set and getnext
    // functions, only on these two hardware projects.
    if (g_product.hw_project == HW_TESSANE_B || g_product.hw_project == HW_NUV) {
        r[MIB_EPSON_1].get = mib_table_get;
        r[MIB_EPSON_1].set = mib_table_set;
        r[MIB_EPSON_1].getnext = mib_table_getnext;
        r[MIB_EPSON_1].enabled = 1;
    }
    // With g_params.hp_jetadmin off, the loop below disables MIB_HP_42 again along with the other
    // listed subtrees, so it stays enabled only when that setting is on.
    r[MIB_HP_42].enabled = 1;
    if (!g_params.hp_jetadmin)
        for (MibTreeId id :
             {MIB_HP_SERVER, MIB_HP_PRINTER, MIB_HP_42, MIB_HP_NET, MIB_HP_13, MIB_HP_15})
            r[id].enabled = 0;

    // Step 10: every table sorted by suffix.
    for (MibSubtree* st = r; st->prefix_length; ++st)
        if (st->table) mib_var_sort(st->table, st->count);

    // Steps 11 and 12: the rows of the printers, ports and logical printers.
    mib_enable_printer_rows(ports);
    mib_set_access_by_name("epson_monitor", MIB_READ_WRITE);
    mib_set_access_by_name("sp_mode", MIB_READ_WRITE);
    // Logical printers 1 to 8 are always opened, while the printer-port rows are opened for each
    // configured port.
    for (int lp = 1; lp <= 8; ++lp) {
        open_rows("lp%d%s", lp, "_mode", MIB_READ_WRITE);
        open_rows("lp%d%s", lp, "_prt_port", MIB_READ_WRITE);
    }
    for (int port = 1; port <= ports; ++port)
        for (const char* tail :
             {"_ecp", "_1284_4", "_pjl", "_rdzv_name", "_rdzv_currname", "_port_mode"})
            open_rows("pp%d%s", port, tail, MIB_READ_WRITE);
    // For every port from 2 up, rows such as "pprtType.2" become read-write.
    for (int port = 2; port <= ports; ++port)
        for (const char* name : {"pprtIndex", "pprtError", "pprtType", "pprtModel",
                                 "pprtManufacturer", "pprtEmulations", "pprtDeviceID"}) {
            char row[32];
            snprintf(row, sizeof row, "%s.%d", name, port);
            mib_set_access_by_name(row, MIB_READ_WRITE);
        }

    // Steps 13-15: WLAN, eth_conf and IPv6.
    if (g_eth_conf_offered) s_hp_wlan = 2;
    // Without a WLAN adapter these rows keep their catalogue access. With one, the settings and
    // keys become writable and the status rows become readable.
    if (wlan_state() != WLAN_NONE) {
        for (const char* name :
             {"wifi_mode", "wifi_name", "wifi_encrypt", "wifi_wepkey1", "wifi_wepkey2",
              "wifi_wepkey3", "wifi_wepkey4", "wifi_keyid", "wifi_psk"})
            mib_set_access_by_name(name, MIB_READ_WRITE);
        for (const char* name : {"wvlan_level", "wvlan_speed", "wvlan_status", "wvlan_manufacturer",
                                 "wvlan_current_name", "wvlan_pcmcia_serial"})
            mib_set_access_by_name(name, MIB_READ_ONLY);
    }
    if (g_eth_conf_offered) mib_set_access_by_name("eth_conf", MIB_READ_WRITE);
    for (const char* name : {"ipv6", "ipv6_addr", "ipv6_plen", "ipv6_gate", "ipv6_auto"})
        mib_set_access_by_name(name, MIB_READ_WRITE);
}

// Only rows of devices 1 to n are opened. Catalogue rows (device 0) and rows of higher devices
// keep whatever access they have.
void mib_enable_printer_rows(int n) {
    // Every row of printers 1..n (at most the devices the tables have).
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
        for (int i = 0; i < st->count; ++i) {
            MibVar& row = st->table[i];
            if (row.device >= 1 && row.device <= n) row.access = row.open_access;
        }
}
