// The per-object MIB handlers: settings in SNMP encodings, status objects
// from the printer ports' status words, the job table, the printer's own
// values through its port's value requests, the alert table and the actions.
#include "snmp/mib_handlers.h"

#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/bonjour.h"
#include "net/dns.h"
#include "net/mdns_codec.h"
#include "net/netif.h"
#include "net/sntp.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "ports/device_id.h"
#include "ports/kernel_dot4_port.h"
#include "ports/logical_printer.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/mail.h"
#include "services/notify.h"
#include "services/status_blocks.h"
#include "snmp/agent.h"
#include "snmp/epson_answer.h"
#include "snmp/mib.h"
#include "snmp/mib2.h"

namespace {

// query_text caps an answer at TEXT_QUERY_MAX - 1 characters so its terminating zero always fits.
constexpr int TEXT_QUERY_MAX = 64;  // printer texts: at most 63 characters
constexpr int32_t UNKNOWN = -2;     // the Printer MIB's "unknown"
// The tray-state column takes port answers down to SOME; anything lower becomes UNKNOWN.
constexpr int32_t SOME = -3;        // the Printer MIB's "at least one"

// Status word bits.
constexpr uint32_t ST_JAM = 0x0001, ST_NO_PAPER = 0x0002, ST_TONER_LOW = 0x0004,
                   ST_DOOR_OPEN = 0x0008, ST_NO_TONER = 0x0010, ST_INPUT = 0x0020,
                   ST_WARMUP = 0x0040, ST_OFFLINE = 0x0080, ST_NOT_SELECTED = 0x0200,
                   ST_PAPER_LOW = 0x0400, ST_MANUAL_FEED = 0x1000;
// The bits whose alerts are critical, and off-line: the console light is off.
constexpr uint32_t ST_LIGHT_OFF = ST_JAM | ST_NO_PAPER | ST_INPUT | ST_NO_TONER | ST_DOOR_OPEN |
                                  0x0100 | 0x4000 | 0x8000 | ST_OFFLINE | ST_NOT_SELECTED;

// --- Rows ------------------------------------------------------------------------------------

// The sub-identifiers of a row's suffix; their number.
int subids(const MibVar* row, uint32_t out[MIB_SUFFIX_MAX]) {
    const uint8_t* p = row->suffix;
    const uint8_t* end = row->suffix + row->suffix_length;
    int n = 0;
    // Sub-identifiers are decoded one at a time; a negative result from oid_get_subid ends the
    // walk, so a malformed tail yields only what came before it, and any beyond MIB_SUFFIX_MAX are
    // dropped.
    while (p < end && n < MIB_SUFFIX_MAX) {
        int64_t v = oid_get_subid(&p, end);
        if (v < 0) break;
        out[n++] = static_cast<uint32_t>(v);
    }
    return n;
}

// The sub-identifier k places from the end (1: the last); 0 when none.
uint32_t subid_from_end(const MibVar* row, int k) {
    // E.g. for suffix 8.1.13.1.2, k = 1 gives 2 and k = 2 gives 1; a k larger than the count gives
    // 0.
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    return n >= k ? s[n - k] : 0;
}

// The registry row whose table holds the row.
int tree_of(const MibVar* row) {
    // Matched by pointer range into each registry subtree's table, so only a row that lives inside
    // one of those tables is found; any other pointer gives -1.
    for (int t = 0; t < MIB_TREES; ++t) {
        const MibSubtree& st = g_mib_registry[t];
        if (st.table && row >= st.table && row < st.table + st.count) return t;
    }
    return -1;
}

bool named(const MibVar* row, const char* name) {
    // A row without a name never matches.
    return row->name && strcmp(row->name, name) == 0;
}

int put_integer(uint8_t* buffer, int32_t v) {
    // memcpy lets the buffer be unaligned; integer answers are written in the host's own 32-bit
    // layout, the same one get_integer reads back.
    memcpy(buffer, &v, sizeof v);
    return SNMP_NO_ERROR;
}

// A row of the printer-side connection tables (4871.3.21.1 the print
// channel, 4871.3.22.1 the stream channels 1-8): its status row, and the
// column in *column; false for any other row.
bool channel_row(const MibVar* row, HostChannelStatus* status, int* column) {
    uint32_t s[MIB_SUFFIX_MAX];
    if (tree_of(row) != MIB_PRIVATE_PRINTER || subids(row, s) != 4 || s[1] != 1) return false;
    int index;
    if (s[0] == 21 && s[3] == 1)
        index = 0;
    else if (s[0] == 22 && s[3] >= 1 && s[3] <= TULM_STREAMS)
        index = static_cast<int>(s[3]);
    else
        return false;
    *column = static_cast<int>(s[2]);
    // A read that does not return 1 makes the row count as no channel row, so callers fall through
    // to their other branches.
    return host_channel_read(index, status) == 1;
}

int32_t get_integer(const uint8_t* buffer) {
    // Set values arrive in the buffer in the layout put_integer writes.
    int32_t v;
    memcpy(&v, buffer, sizeof v);
    return v;
}

// A text answer cut to the room the engine offers.
int put_text(uint8_t* buffer, int* length, const char* text, size_t n) {
    // A negative room counts as zero; the text is not terminated, only its copied count goes back
    // in *length.
    size_t room = *length > 0 ? static_cast<size_t>(*length) : 0;
    if (n > room) n = room;
    if (n) memcpy(buffer, text, n);
    *length = static_cast<int>(n);
    return SNMP_NO_ERROR;
}

int put_text(uint8_t* buffer, int* length, const char* text) {
    // A null text answers as an empty one.
    return put_text(buffer, length, text ? text : "", text ? strlen(text) : 0);
}

// The row's own storage as an answer (a constant or a fixed text of the
// catalogue), for handler rows that compute only some columns.
int put_storage(MibVar* row, uint8_t* buffer, int* length) {
    const void* p = mib_var_storage(row);
    if (!p) return SNMP_GEN_ERR;
    // Integer storage is understood only at one byte (read unsigned, so 0xFF gives 255) or four
    // bytes; any other size is a general error, and text storage is read up to its terminating
    // zero.
    if (snmp_is_integer_type(row->type)) {
        int32_t v = 0;
        if (row->size == 1)
            v = *static_cast<const uint8_t*>(p);
        else if (row->size == 4)
            memcpy(&v, p, 4);
        else
            return SNMP_GEN_ERR;
        return put_integer(buffer, v);
    }
    return put_text(buffer, length, static_cast<const char*>(p));
}

// The stored byte of a row bound to a one-byte parameter.
int stored_byte(const MibVar* row) {
    const void* p = mib_var_storage(row);
    // Missing storage or storage wider than one byte reads as 0, so a Get on such a row answers 0
    // instead of failing.
    return p && row->size == 1 ? *static_cast<const uint8_t*>(p) : 0;
}

const char* stored_text(const MibVar* row) {
    const void* p = mib_var_storage(row);
    // Missing storage reads as an empty text.
    return p ? static_cast<const char*>(p) : "";
}

// --- Ports -------------------------------------------------------------------------------------

bool port_exists(int port) {
    // Bounded both by the compiled maximum and by the number of ports the board counts.
    return port >= 0 && port < PORT_MAX && port < g_port_count;
}

PeripheralIO* top_of(int port) {
    // Only the range is checked; the g_port_top entry of a port in range can still be null, which
    // callers handle.
    return port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
}

// A value request of the port that never waits: 0, or -1 when the port does
// not know the value.
int query(int port, int code, PortValue* v) {
    PeripheralIO* top = top_of(port);
    // Without a top there is nothing to ask: -1 at once, as for a value the port does not know.
    if (!top) return -1;
    v->no_wait = 1;
    // no_wait is set on every request, and the port's result is passed up unchanged, so only 0
    // counts as an answer.
    return top->request(code, v);
}

int query_number(int port, int code, int32_t* out) {
    PortValue v;
    if (query(port, code, &v) != 0) return -1;
    *out = v.number;
    return 0;
}

// A text request into text (TEXT_QUERY_MAX bytes); its length, or -1.
int query_text(int port, int code, char text[TEXT_QUERY_MAX]) {
    PortValue v;
    v.text = text;
    v.size = TEXT_QUERY_MAX;
    text[0] = 0;
    if (query(port, code, &v) != 0) return -1;
    // The reported length is clamped to 0..TEXT_QUERY_MAX-1 and the text terminated there; strnlen
    // then stops at an earlier zero. E.g. a reported length of 80 gives 63, and a reply with a
    // zero at byte 10 gives 10.
    int n = v.length < 0 ? 0 : v.length < TEXT_QUERY_MAX ? v.length : TEXT_QUERY_MAX - 1;
    text[n] = 0;
    return static_cast<int>(strnlen(text, static_cast<size_t>(n)));
}

int busy(int port) {
    // A port counts as busy while port_job_owner names any owner.
    return port_job_owner(port) >= 0 ? 1 : 0;
}

// The port of a device row, with the Epson monitor's rule: device 1 on a
// board whose port 1 reports no maker names the first Epson printer.
int row_port(const MibVar* row, bool epson_rule) {
    // A row's fixed device wins; otherwise the last sub-identifier is the device. mib_device_port
    // then maps device 1 to g_mib_printer and device d > 1 to port d - 1.
    int device = row->device ? row->device : static_cast<int>(subid_from_end(row, 1));
    int port = mib_device_port(device);
    // Applies only when asked for, with the monitor setting on, for device 1, and when port 0
    // reports an empty maker; if no such printer is found the mapped port stays.
    if (epson_rule && g_params.epson_monitor && device == 1 && !port_maker(0)[0]) {
        int e = port_find_epson();
        if (e >= 0) port = e;
    }
    return port;
}

// The first logical printer that prints to a port, or -1.
int first_lp_of(int port) {
    // Logical printers are scanned in order, so the lowest-numbered one on the port wins.
    for (int lp = 0; lp < LP_COUNT; ++lp)
        if (g_params.lp[lp].prt_port == port) return lp;
    return -1;
}

// The interpreter index (1..8) of the first command-set token of a port that
// is PJL (pjl) or a page language (not pjl); 0 when none.
int language_index(int port, bool pjl) {
    PeripheralIO* top = top_of(port);
    if (!top) return 0;
    // Tokens are asked by index 1..8 and the first missing token ends the search; only a token of
    // exactly the three letters counts as PJL, so a four-letter token starting with them is a page
    // language.
    for (int i = 1; i <= 8; ++i) {
        int n = 0;
        const char* token = port_cmd_token(top, i, &n);
        if (!token) break;
        bool is_pjl = n == 3 && strncmp(token, "PJL", 3) == 0;
        if (is_pjl == pjl) return i;
    }
    return 0;
}

// --- Handlers that no row uses and the simple ones ------------------------------------------

int h_tbd(MibVar*, uint8_t* buffer, int* length, int is_set) {
    // A read-only placeholder that answers a fixed text.
    if (is_set) return SNMP_READ_ONLY;
    return put_text(buffer, length, "__TBD__");
}

// sysUpTime, the private time text and the printer-side channels' times,
// told apart by the row's type.
int h_time(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    HostChannelStatus channel;
    int column = 0;
    // Channel rows are recognised first, whatever the row's type.
    if (channel_row(row, &channel, &column)) {
        // Up time (column 5) and idle time (6) of an open channel, in whole
        // seconds since its stored tick.
        uint32_t since = column == 5 ? channel.up_since : channel.last_activity;
        // Unsigned 32-bit subtraction keeps the elapsed ticks right even when the counter has
        // wrapped past since; a closed channel answers 0.
        uint32_t now = static_cast<uint32_t>(ticks_now());
        return put_integer(
            buffer, channel.open ? static_cast<int32_t>((now - since) / TICKS_PER_SECOND) : 0);
    }
    // The start-relative tick count goes out unscaled.
    if (row->type == SNMP_TIMETICKS)
        return put_integer(buffer, static_cast<int32_t>(ticks_since_start()));
    if (row->type == SNMP_ROW_TEXT) {
        char text[64];
        // Local time text from format_tick_time; a failed or empty format answers an empty text.
        int n = format_tick_time(text, sizeof text, ticks_now(), "%FT%T%z %Z");
        return put_text(buffer, length, text, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Whole seconds since the tick the row points at (0 for none).
    const void* p = mib_var_storage(row);
    Tick since = 0;
    // The stored tick is copied out because the storage may be unaligned. A zero tick, or one not
    // before now, answers 0; otherwise the result is (now - since) / TICKS_PER_SECOND, truncated.
    if (p) memcpy(&since, p, sizeof since);
    Tick now = ticks_now();
    return put_integer(
        buffer, since && now > since ? static_cast<int32_t>((now - since) / TICKS_PER_SECOND) : 0);
}

// Result of the last Set on the action row, returned by the next Get: 254 for an action accepted
// to happen later, 0 for a status-page task started, 255 for an unknown code or one that could not
// be carried out.
uint8_t s_action_result = 0;

int h_action(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, s_action_result);
    int32_t v = get_integer(buffer);
    // 9 and 10 only record the pending shutdown kind; the shutdown itself is left to whoever acts
    // on snmp_set_pending_action.
    if (v == 9 || v == 10) {
        snmp_set_pending_action(v == 9 ? SHUTDOWN_FACTORY : SHUTDOWN_RESTART);
        s_action_result = 254;
    } else if (v >= 11 && v <= 15) {
        int port = v - 11;
        int lp = first_lp_of(port);
        bool made =
            port_exists(port) && lp >= 0 && task_create(statuspage_task, 2048, lp, 0, "SPg3") >= 0;
        s_action_result = made ? 0 : 255;
    } else if (v == 64) {
        // The mail task is found by name; 254 only when it exists and the event could be posted.
        int mail = task_find("EMail");
        if (mail >= 0) task_post(mail, EV_ACCOUNTING);  // 0x20000000: poll the mailbox now
        s_action_result = mail >= 0 ? 254 : 255;
    } else {
        s_action_result = 255;
    }
    // The Set always succeeds; how it went is read back with a Get.
    return SNMP_NO_ERROR;
}

int h_word_be(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const auto* p = static_cast<const uint8_t*>(mib_var_storage(row));
    if (!p) return SNMP_GEN_ERR;
    // The storage is read as a big-endian 16-bit word, whatever the host's order.
    return put_integer(buffer, get_be16(p));
}

int h_arp_type(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const void* p = mib_var_storage(row);
    if (!p) return SNMP_GEN_ERR;
    Tick answered;
    memcpy(&answered, p, sizeof answered);
    // Fewer than 100000 ticks since the stored answer tick gives 3, otherwise 2.
    return put_integer(buffer, ticks_now() - answered < 100000 ? 3 : 2);
}

int h_auth_traps(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // 1 while nf_trap_aut1 is set, otherwise 2.
    return put_integer(buffer, g_params.nf_trap_aut1 ? 1 : 2);
}

// The print-mode names a Set takes by code.
const char* mode_name(int32_t code) {
    // Codes 3 and 4, and any other code not listed, have no name and are refused; 6 and 7 have
    // names only on editions with label modes.
    switch (code) {
        case 0:
            return "ASCII";
        case 1:
            return "PostScript";
        case 2:
            return "Quillon";
        case 5:
            return "Auto";
        case 6:
            return edition_label_modes() ? "DATAMAX" : nullptr;
        case 7:
            return edition_label_modes() ? "Tessane-Z" : nullptr;
        default:
            return nullptr;
    }
}

int h_print_mode(MibVar* row, uint8_t* buffer, int*, int is_set) {
    // A Get answers the stored byte as is; a Set stores the mode's name text under the row's
    // parameter name.
    if (!is_set) return put_integer(buffer, stored_byte(row));
    const char* name = mode_name(get_integer(buffer));
    if (!name || !row->name) return SNMP_BAD_VALUE;  // a mode not offered
    return mib_store_parameter(row->name, name);
}

int h_protocol(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row));
    int32_t v = get_integer(buffer);
    // Only the codes 0, 2, 4 and 8 have a protocol name; any other value is refused.
    const char* name = v == 0   ? "ASCII"
                       : v == 2 ? "BCP1"
                       : v == 4 ? "BCP2"
                       : v == 8 ? "TBCP"
                                : nullptr;
    if (!name || !row->name) return SNMP_BAD_VALUE;
    return mib_store_parameter(row->name, name);
}

int h_switch(MibVar* row, uint8_t* buffer, int*, int is_set) {
    // Any nonzero stored byte reads as 1. A Set of 1 stores "on" and any other value "off", so 2
    // turns the switch off as well.
    if (!is_set) return put_integer(buffer, stored_byte(row) ? 1 : 0);
    // Read-only rows and rows without a parameter name refuse Sets.
    if (row->access == MIB_READ_ONLY || !row->name) return SNMP_READ_ONLY;
    return mib_store_parameter(row->name, get_integer(buffer) == 1 ? "on" : "off");
}

// --- Port texts ----------------------------------------------------------------------------------

// The job at the head of the job list, or nullptr.
PrintJob* head_job() {
    Node* head = job_list();
    // The job list is circular with a sentinel head; entries at or below JOB_FREE are unused slots
    // and are skipped.
    for (Node* n = head->next; n != head; n = n->next) {
        PrintJob* job = job_of(n);
        if (job->state > JOB_FREE) return job;
    }
    return nullptr;
}

int h_port_text(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // The column is the second sub-identifier from the end and the instance the last; an instance
    // of 1..PORT_MAX names port instance - 1, any other falls back to g_mib_printer. E.g. a suffix
    // ending in 15.2 gives the model of port 1.
    int column = static_cast<int>(subid_from_end(row, 2));
    uint32_t instance = subid_from_end(row, 1);
    int port =
        instance >= 1 && instance <= PORT_MAX ? static_cast<int>(instance) - 1 : g_mib_printer;
    switch (column) {
        case 3:
            return put_integer(buffer, port_type_code_mib(port));
        case 4: {
            PrintJob* job = head_job();
            return put_text(buffer, length, job ? job->name : "no print job available");
        }
        case 7:
            // Column 7 always answers for g_mib_printer, whereas column 24 answers for the row's
            // port.
            return put_text(buffer, length, port_device_id(g_mib_printer));
        case 15:
            return put_text(buffer, length, port_model(port));
        case 16:
            return put_text(buffer, length, port_maker(port));
        case 17:
            return put_text(buffer, length, port_cmd(port));
        case 24:
            return put_text(buffer, length, port_device_id(port));
        default: {
            // The status display texts: the words of the printer's status.
            char text[256];
            // Every other column gives the status words of g_mib_printer, not of the instance's
            // port.
            port_status_text(port_status(g_mib_printer), text, sizeof text);
            return put_text(buffer, length, text);
        }
    }
}

// --- Port Monitor MIB ---------------------------------------------------------------------------

int h_ppm_printer(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int port = row_port(row, false);
    // Columns are picked by the second sub-identifier from the end: 2 the model, 3 the device ID;
    // any other column answers MIB_SECRET_TEXT while a password is set, otherwise the built-in
    // text.
    switch (subid_from_end(row, 2)) {
        case 2:
            return put_text(buffer, length, port_model(port));
        case 3:
            return put_text(buffer, length, port_device_id(port));
        default: {
            const char* password = g_params.passwd ? g_params.passwd : "";
            return put_text(buffer, length, password[0] ? MIB_SECRET_TEXT : "wombat");
        }
    }
}

// The port row of printer n: the first logical printer on the printer gives
// its name and raw TCP port; without one the port is disabled.
int h_ppm_port(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    int port = row_port(row, false);
    int lp = port >= 0 ? first_lp_of(port) : -1;
    // Here the column is the third sub-identifier from the end. Column 2 is 1 only with a logical
    // printer and a reported model, otherwise 2; column 3 names the logical printer one-based,
    // e.g. logical printer 0 as "lp1", and is empty without one; any other column gives its raw
    // TCP port, 0 without one.
    switch (subid_from_end(row, 3)) {
        case 2:
            return put_integer(buffer, lp >= 0 && port_model(port)[0] ? 1 : 2);
        case 3: {
            char name[16] = "";
            if (lp >= 0) snprintf(name, sizeof name, "lp%d", lp + 1);
            return put_text(buffer, length, name);
        }
        default:
            return put_integer(buffer, lp >= 0 ? g_params.lp[lp].tcp_port : 0);
    }
}

// --- 16-bit texts, stored bytes ------------------------------------------------------------------

int h_wide_text(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    const auto* wide = static_cast<const uint16_t*>(mib_var_storage(row));
    if (!wide) return SNMP_GEN_ERR;
    char text[71];
    size_t n = 0;
    // Only the low byte of each 16-bit unit is kept, up to 70 characters or the first zero unit;
    // e.g. unit 0x0141 becomes 0x41.
    while (n < sizeof text - 1 && wide[n]) {
        text[n] = static_cast<char>(wide[n] & 0xFF);
        ++n;
    }
    return put_text(buffer, length, text, n);
}

int h_byte_plus_one(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // The stored byte counts from 0 and the row from 1, so a stored 0 reads as 1.
    return put_integer(buffer, stored_byte(row) + 1);
}

int h_byte_plus_one_set(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row) + 1);
    int32_t v = get_integer(buffer);
    // Only 1..8 are taken, and the one-based value is stored as its decimal text, e.g. 3 as "3".
    if (v < 1 || v > 8 || !row->name) return SNMP_BAD_VALUE;
    char text[12];
    snprintf(text, sizeof text, "%d", v);
    return mib_store_parameter(row->name, text);
}

// --- Secrets ------------------------------------------------------------------------------------

bool is_set_text(const char* text) {
    // Null and empty texts both count as not set.
    return text && text[0];
}

int h_password(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    // Only these three parameters are served here; any other row bound to this handler gives a
    // general error.
    bool known = named(row, "passwd") || named(row, "nf_pop3_passwd") || named(row, "nf_smtp_pwd");
    if (!known) return SNMP_GEN_ERR;
    // A Set hands the buffer to mib_store_parameter as text under the row's name.
    if (is_set) return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
    // A Get never gives the stored secret back: MIB_SECRET_TEXT when one is set, otherwise an
    // empty text.
    return put_text(buffer, length, is_set_text(stored_text(row)) ? MIB_SECRET_TEXT : "");
}

int h_hp_password(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        // A Set always goes to passwd; on success it falls through and answers like a Get, with
        // SET or NOT_SET.
        int r = mib_store_parameter("passwd", reinterpret_cast<const char*>(buffer));
        if (r != SNMP_NO_ERROR) return r;
    }
    return put_text(buffer, length, is_set_text(g_params.passwd) ? "SET" : "NOT_SET");
}

// --- HP network objects -------------------------------------------------------------------------

int h_link_media(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // by_speed maps PHY link modes 0-7 for network types 1, 2, 5 and 7, with modes 4 and 5 holding
    // 1, which leaves the default; type 4 maps modes 0-3 through t4. E.g. type 1, mode 2 gives 16;
    // type 4, mode 1 gives 14; anything else gives 1.
    static const int8_t by_speed[8] = {11, 12, 16, 17, 1, 1, 30, 31};
    static const int8_t t4[4] = {13, 14, 18, 19};
    int mode = g_product.network_type;
    int speed = g_phy.link_mode;
    int32_t code = 1;
    if ((mode == 1 || mode == 2 || mode == 5 || mode == 7) && speed >= 0 && speed < 8 &&
        by_speed[speed] != 1)
        code = by_speed[speed];
    else if (mode == 4 && speed >= 0 && speed < 4)
        code = t4[speed];
    return put_integer(buffer, code);
}

int h_hp_word(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_NO_ERROR;  // accepted, nothing stored
    return put_integer(buffer, 0x33000009);
}

// An address setting: its IPv4 address once resolved; a Set stores four bytes.
int h_address(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        if (*length != 4 || !row->name) return SNMP_BAD_VALUE;
        char text[16];
        snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", buffer[0], buffer[1], buffer[2],
                 buffer[3]);
        return mib_store_parameter(row->name, text);
    }
    const void* p = mib_var_storage(row);
    // Only parameter-bound rows are read; resolution runs on a local copy, so the stored setting
    // is left as it is.
    if (!p || row->bind != MIB_BIND_PARAM) return SNMP_GEN_ERR;
    HostAddress copy;
    memcpy(&copy, p, sizeof copy);
    // An address that does not resolve, or resolves to IPv6, answers 0.0.0.0.
    if (!resolve_address(&copy) || copy.is_ipv6) copy.ipv4 = 0;
    memcpy(buffer, &copy.ipv4, 4);
    *length = 4;
    return SNMP_NO_ERROR;
}

// 16-bit character strings: the first with its byte length + 2, the second
// beyond its first 256 units.
int h_wide_counted(MibVar* row, uint8_t* buffer, int* length, int is_set, int skip) {
    auto* wide = static_cast<uint16_t*>(const_cast<void*>(mib_var_storage(row)));
    // Storage is row->size bytes of 16-bit units, with skip units passed over; e.g. size 600 and
    // skip 256 give 300 - 256 = 44 units.
    if (!wide || row->size < 2) return SNMP_GEN_ERR;
    int units = row->size / 2 - skip;
    if (units <= 0) return SNMP_GEN_ERR;
    if (is_set) {
        // A Set copies whole units, at most units of them, so an odd last byte is dropped; it is
        // terminated only when room remains, so a value of full length fills the storage without a
        // zero.
        int n = *length / 2 < units ? *length / 2 : units;
        memcpy(wide + skip, buffer, static_cast<size_t>(n) * 2);
        if (n < units) wide[skip + n] = 0;
        return SNMP_NO_ERROR;
    }
    int n = 0;
    while (n < units && wide[skip + n]) ++n;
    // Without skip the answer also carries the terminating zero unit, so 5 units give 12 bytes;
    // with skip it does not.
    int bytes = n * 2 + (skip ? 0 : 2);
    // A smaller room cuts the answer to an even byte count, e.g. room 11 gives 10.
    if (bytes > *length) bytes = *length & ~1;
    memcpy(buffer, wide + skip, static_cast<size_t>(bytes));
    *length = bytes;
    return SNMP_NO_ERROR;
}

int h_wide_string(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    return h_wide_counted(row, buffer, length, is_set, 0);
}

int h_wide_tail(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    return h_wide_counted(row, buffer, length, is_set, 256);
}

// The 78-byte HP status block: a name at byte 18, offline codes while port 1
// is off-line.
int h_hp_status_block(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint8_t block[78] = {};
    const char* name = port_model(0);
    // The name starts at byte 18 and takes at most 59 bytes, so it ends before the last byte,
    // which stays zero.
    size_t n = strnlen(name, sizeof block - 19);
    memcpy(block + 18, name, n);
    // Bytes 0 and 1 are set only while port 0's status word has the off-line bit.
    if (port_status(0) & ST_OFFLINE) {
        block[0] = 0x01;
        block[1] = 0x80;
    }
    // The block is cut to the room the engine offers.
    int bytes = *length < 78 ? *length : 78;
    memcpy(buffer, block, static_cast<size_t>(bytes));
    *length = bytes;
    return SNMP_NO_ERROR;
}

int h_empty(MibVar*, uint8_t*, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    *length = 0;
    return SNMP_NO_ERROR;
}

// lpN_prt_port: the printer port 1..count (the record keeps it from 0).
int h_printer_port(MibVar* row, uint8_t* buffer, int*, int is_set) {
    if (!is_set) return put_integer(buffer, stored_byte(row) + 1);
    int32_t v = get_integer(buffer);
    // The accepted range is 1..params_printer_ports(); the one-based value is stored as its
    // decimal text.
    if (v < 1 || v > params_printer_ports() || !row->name) return SNMP_BAD_VALUE;
    char text[12];
    snprintf(text, sizeof text, "%d", v);
    return mib_store_parameter(row->name, text);
}

// The supplicant's STATUS reply that the WLAN rows read, kept for 30 s so
// that a walk asks once.
constexpr Tick WLAN_STATUS_TICKS = 3000;
struct WlanStatusCache {
    // The reply copied as zero-terminated text, at most 1023 bytes of it.
    char text[1024] = {};
    int length = 0;
    // ticks_now() at the last read, compared with WLAN_STATUS_TICKS.
    Tick read_at = 0;
    // False until the first read, so the first caller inside a task always asks.
    bool known = false;
};
WlanStatusCache g_wlan_status;

const WlanStatusCache& wlan_status_cached() {
    WlanStatusCache& c = g_wlan_status;
    // The supplicant is asked only from inside a task, and only when nothing was read yet or the
    // copy is older than WLAN_STATUS_TICKS; otherwise the previous copy, which may be empty, is
    // returned.
    if (task_self() >= 0 && (!c.known || ticks_now() - c.read_at > WLAN_STATUS_TICKS)) {
        BufDesc reply;
        wlan_status_query(&reply);
        // A reply without data is kept as an empty text, and read_at still moves on, so an empty
        // answer also holds for the whole period.
        int n = reply.data ? reply.length : 0;
        if (n > static_cast<int>(sizeof c.text) - 1) n = static_cast<int>(sizeof c.text) - 1;
        if (n > 0) memcpy(c.text, reply.data, static_cast<size_t>(n));
        c.text[n] = 0;
        c.length = n;
        c.read_at = ticks_now();
        c.known = true;
        // The reply buffer is released only after its bytes are copied.
        buf_release(&reply);
    }
    return c;
}

// The WLAN state code of wvlan_status, from what the supplicant's events
// last lit: 3 an ad-hoc network, 4 associated (or WPS running), 6 a group
// of its own (with or without stations), 1 otherwise.
int wlan_state_code() {
    switch (g_wlan.led_type) {
        case WLAN_LED_ADHOC:
            return 3;
        case WLAN_LED_CONNECTED:
        case WLAN_LED_WPS:
            return 4;
        case WLAN_LED_GROUP_OWNER:
        case WLAN_LED_STATION_JOINED:
            return 6;
        default:
            return 1;
    }
}

// WLAN rows: the keys as "*****" when set, the signal level and current
// network name from the supplicant's status, the adapter's maker, the state
// code.
int h_wlan(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    static const char* const secrets[] = {"wifi_wepkey1", "wifi_wepkey2", "wifi_wepkey3",
                                          "wifi_wepkey4", "wifi_psk",     "eap_auth_pwd"};
    // The secret parameters are matched before anything else, so only they accept a Set; every
    // other WLAN row is read-only.
    for (const char* s : secrets)
        if (named(row, s)) {
            if (is_set)
                return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
            return put_text(buffer, length, is_set_text(stored_text(row)) ? MIB_SECRET_TEXT : "");
        }
    if (is_set) return SNMP_READ_ONLY;
    char text[64];
    // wvlan_status answers even without an adapter, while the rows after the WLAN_NONE check
    // answer an empty text in that case.
    if (named(row, "wvlan_status")) {
        snprintf(text, sizeof text, "%d", wlan_state_code());
        return put_text(buffer, length, text);
    }
    if (wlan_state() == WLAN_NONE) return put_text(buffer, length, "");
    if (named(row, "wvlan_manufacturer")) {
        int n = wlan_hw_ids_text(text, sizeof text);
        return put_text(buffer, length, text, static_cast<size_t>(n));
    }
    if (named(row, "wvlan_level")) {
        int level = 0, snr = 0, noise = 0;
        // Only the level is reported; snr and noise are parsed and dropped.
        wvlan_get_level(wlan_status_cached().text, &level, &snr, &noise);
        snprintf(text, sizeof text, "%d", level);
        return put_text(buffer, length, text);
    }
    if (named(row, "wvlan_current_name")) {
        const WlanStatusCache& status = wlan_status_cached();
        const char* ssid = nullptr;
        // The network name is located in the cached status text and decoded into at most 64 bytes;
        // got is its decoded length.
        int n = wlan_status_ssid(status.text, status.length, &ssid);
        size_t got = wlan_ssid_decode(ssid, static_cast<size_t>(n), text, sizeof text);
        return put_text(buffer, length, text, got);
    }
    return put_text(buffer, length, "");
}

// --- The job table ------------------------------------------------------------------------------

int h_job_table(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    Node* head = job_list();
    // A three-part suffix is the count row; every live job above JOB_FREE counts.
    if (n == 3) {  // 22.1.0: the jobs in the list
        int32_t count = 0;
        for (Node* p = head->next; p != head; p = p->next)
            if (job_of(p)->state > JOB_FREE) ++count;
        return put_integer(buffer, count);
    }
    if (n < 2) return SNMP_NO_SUCH_NAME;
    // Otherwise the last two sub-identifiers are the column and the one-based position among live
    // jobs, e.g. a suffix ending 4.2 gives the name of the second live job.
    int column = static_cast<int>(s[n - 2]);
    uint32_t position = s[n - 1];
    PrintJob* job = nullptr;
    uint32_t at = 0;
    for (Node* p = head->next; p != head; p = p->next)
        if (job_of(p)->state > JOB_FREE && ++at == position) {
            job = job_of(p);
            break;
        }
    if (!job) return SNMP_BAD_VALUE;  // a position beyond the list
    // Jobs before JOB_PENDING answer real values only for id, state, name, size and the kilobyte
    // flag; the other columns fall back to unset, empty, 0 or -1.
    bool active = job->state >= JOB_PENDING;
    // Sizes of 2^31 bytes or more do not fit a 32-bit integer, so they go out in kilobytes and
    // column 11 answers 1; e.g. 3221225472 bytes read as 3145728.
    bool kilobytes = job->bytes >= (1ull << 31);
    switch (column) {
        case 1:
            return put_integer(buffer, job->id);
        case 2:
            return put_integer(buffer, job->state);
        case 3:
            return put_integer(buffer, active ? job->kind : JOB_KIND_UNSET);
        case 4:
            return put_text(buffer, length, job->name, strnlen(job->name, sizeof job->name));
        case 5:
            return put_text(buffer, length, active ? job_user_at_host(job) : "");
        case 6:
            return put_integer(buffer,
                               static_cast<int32_t>(kilobytes ? job->bytes / 1024 : job->bytes));
        case 7: {
            char text[64] = "";
            int k = 0;
            // created counts seconds from start; adding it, in ticks, to ticks_at_start() gives
            // the tick that format_tick_time formats. A negative created gives an empty text.
            if (active && job->created >= 0)
                k = format_tick_time(
                    text, sizeof text,
                    ticks_at_start() + static_cast<Tick>(job->created) * TICKS_PER_SECOND,
                    "%FT%T%z %Z");
            return put_text(buffer, length, text, k > 0 ? static_cast<size_t>(k) : 0);
        }
        case 8: {
            if (!active || job->created < 0) return put_integer(buffer, 0);
            // A finished job (JOB_CANCELED or later, with a completion time) is measured to
            // completed, any other to now; durations under a second read as 1, e.g. created 40 and
            // completed 40 give 1.
            int64_t end = job->state >= JOB_CANCELED && job->completed >= 0
                              ? job->completed
                              : ticks_since_start() / TICKS_PER_SECOND;
            int64_t d = end - job->created;
            return put_integer(buffer, static_cast<int32_t>(d < 1 ? 1 : d));
        }
        case 9:
            // The printer port of the job's logical printer; an lp out of range gives -1.
            return put_integer(buffer, active && job->lp >= 0 && job->lp < LP_COUNT
                                           ? g_params.lp[job->lp].prt_port
                                           : -1);
        case 10:
            return put_integer(buffer, active ? job->pages : -1);
        case 11:
            return put_integer(buffer, kilobytes ? 1 : 0);
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

// --- Host Resources and the Printer MIB: printer-port queries -----------------------------------

// Tray t (1-5) of a port exists when the printer names it; tray 1 always
// does (the Printer MIB has at least one input).
bool tray_exists(int port, int tray) {
    if (tray == 1) return true;
    char text[TEXT_QUERY_MAX];
    // Any answer to the tray's description request, even an empty one, counts as present; trays
    // 2-5 use the request codes that follow PORT_REQ_INPUT_DESCRIPTION in order.
    return query_text(port, PORT_REQ_INPUT_DESCRIPTION + tray - 1, text) >= 0;
}

int text_or_empty(int port, int code, uint8_t* buffer, int* length) {
    char text[TEXT_QUERY_MAX];
    int n = query_text(port, code, text);
    // A value the port does not know answers an empty text rather than an error.
    return put_text(buffer, length, text, n > 0 ? static_cast<size_t>(n) : 0);
}

int h_port_query(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    HostChannelStatus channel;
    int channel_column = 0;
    // Channel rows are taken first, before the tree is looked at.
    if (channel_row(row, &channel, &channel_column)) {
        // The peer of a direct transfer (address, port) and whether the
        // channel is open.
        if (channel_column == 2) {
            uint8_t address[4];
            memcpy(address, &channel.peer_addr, 4);  // network order
            return put_text(buffer, length, reinterpret_cast<const char*>(address), 4);
        }
        // Column 3 gives the peer's port, any other column the open flag.
        return put_integer(
            buffer, static_cast<int32_t>(channel_column == 3 ? channel.peer_port : channel.open));
    }
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    int tree = tree_of(row);
    int port = row_port(row, false);
    int32_t v;
    if (tree == MIB_HOST_RESOURCES) {  // hrStorageSize and hrStorageUsed
        // A missing or negative memory size hides the row.
        if (query_number(port, PORT_REQ_MEMORY, &v) != 0 || v < 0) return SNMP_NO_SUCH_NAME;
        return put_integer(buffer, n >= 2 && s[n - 2] == 6 ? 0 : v);  // the printer reports no use
    }
    if (tree == MIB_OKI_1) {
        // The model row always answers port 0's model; the other rows pick their request by the
        // second sub-identifier, 10 the status code, 20 the display text and anything else the
        // on-line state, always from g_mib_printer.
        if (named(row, "okiModel")) return put_text(buffer, length, port_model(0));
        int code = s[1] == 10   ? PORT_REQ_STATUS_CODE
                   : s[1] == 20 ? PORT_REQ_DISPLAY_TEXT
                                : PORT_REQ_ONLINE;
        char text[TEXT_QUERY_MAX];
        int k = query_text(g_mib_printer, code, text);
        if (k < 0) return SNMP_NO_SUCH_NAME;
        return put_text(buffer, length, text, static_cast<size_t>(k));
    }
    // Printer MIB rows need at least five sub-identifiers: s[0] picks the group, s[3] the column
    // and the last one the index.
    if (tree != MIB_PRINTER || n < 5) return SNMP_NO_SUCH_NAME;
    int column = static_cast<int>(s[3]);
    if (s[0] == 5) {  // the general group's console size: 0 for no display
        int code = column == 11 ? PORT_REQ_DISPLAY_LINES : PORT_REQ_DISPLAY_CHARS;
        // An unknown size or one outside 0..65535 answers 0.
        if (query_number(port, code, &v) != 0 || v < 0 || v > 65535) v = 0;
        return put_integer(buffer, v);
    }
    int index = static_cast<int>(s[n - 1]);
    uint32_t status = port_status(port);
    if (s[0] == 8) {  // input tray `index`
        // Only trays 1-5 that tray_exists accepts; any other index hides the row.
        if (index < 1 || index > 5 || !tray_exists(port, index)) return SNMP_NO_SUCH_NAME;
        // Rows that carry a constant value answer it from their storage before any column is
        // asked.
        if (row->value) return put_storage(row, buffer, length);
        switch (column) {
            case 9:
                // A capacity below UNKNOWN counts as unknown; -2 itself passes through.
                if (query_number(port, PORT_REQ_INPUT_CAPACITY + index - 1, &v) != 0 || v < UNKNOWN)
                    v = UNKNOWN;
                return put_integer(buffer, v);
            case 10:
                // 0 empty, -3 holding sheets; the state is asked anew in the
                // background when it is old.
                if (query_number(port, PORT_REQ_INPUT_STATE + index - 1, &v) != 0 || v < SOME)
                    v = UNKNOWN;
                return put_integer(buffer, v);
            case 11:
                return put_integer(buffer,
                                   mib_subunit_status(MIB_SUBUNIT_INPUT, status, busy(port)));
            case 13:
                return text_or_empty(port, PORT_REQ_INPUT_DESCRIPTION + index - 1, buffer, length);
            default:  // 18
                return text_or_empty(port, PORT_REQ_INPUT_NAME + index - 1, buffer, length);
        }
    }
    if (s[0] == 9) {  // output 1
        // Column 6 is the output's status; every other column is its name, the request code offset
        // by index - 1.
        if (column == 6)
            return put_integer(buffer, mib_subunit_status(MIB_SUBUNIT_OUTPUT, status, busy(port)));
        return text_or_empty(port, PORT_REQ_OUTPUT_NAME + index - 1, buffer, length);
    }
    return SNMP_NO_SUCH_NAME;
}

// --- Marker, supplies, media path, channel, interpreters, console -------------------------------

int h_interpreter(int port, int column, int index, uint8_t* buffer, int* length) {
    PeripheralIO* top = top_of(port);
    int n = 0;
    // The index'th command-set token names the language; prt_lang_lookup's catalogue row, when it
    // has one, supplies the numbers, and fixed fallbacks stand in otherwise.
    const char* token = top ? port_cmd_token(top, index, &n) : nullptr;
    if (!token || n <= 0) return SNMP_NO_SUCH_NAME;
    char name[PORT_CMD_SIZE];
    // Only the token's first n characters belong to it, so %.*s copies just those.
    snprintf(name, sizeof name, "%.*s", n, token);
    int r = prt_lang_lookup(name);
    const PrinterLanguageRow* lang = r >= 0 ? &g_printer_languages[r] : nullptr;
    // Negative catalogue sizes become UNKNOWN.
    auto or_unknown = [](int16_t v) { return static_cast<int32_t>(v < 0 ? UNKNOWN : v); };
    switch (column) {
        case 2:
            return put_integer(buffer, lang ? lang->family : 1);
        case 3:
            return put_text(buffer, length, name);
        case 4:
            return put_text(buffer, length, "");
        case 5:
            return put_text(buffer, length, lang ? lang->description : name);
        case 6:
            return text_or_empty(port, PORT_REQ_FIRMWARE, buffer, length);
        case 7:
            return put_integer(buffer, 1);  // other: the orientation is the job's
        case 8:
            return put_integer(buffer, lang ? or_unknown(lang->feed) : UNKNOWN);
        case 9:
            return put_integer(buffer, lang ? or_unknown(lang->cross_feed) : UNKNOWN);
        case 10:
            return put_integer(buffer, lang ? lang->charset_in : 2);
        case 11:
            return put_integer(buffer, lang ? lang->charset_out : 2);
        default:
            return put_integer(buffer, lang ? lang->two_way : 4);
    }
}

int h_marker(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    if (tree_of(row) != MIB_PRINTER || n < 5) return SNMP_NO_SUCH_NAME;
    int port = row_port(row, false);
    // s[3] is the column and the last sub-identifier the row's index.
    int column = static_cast<int>(s[3]);
    int index = static_cast<int>(s[n - 1]);
    uint32_t status = port_status(port);
    int32_t v;
    switch (s[0]) {
        case 10:  // the marker
            if (column == 4 || column == 5) {
                int code = column == 4 ? PORT_REQ_PAGE_COUNT : PORT_REQ_PAGES_SINCE_CONNECT;
                if (query_number(port, code, &v) != 0 || v < 0)
                    return SNMP_NO_SUCH_NAME;  // a counter has no "unknown"
                return put_integer(buffer, v);
            }
            return put_integer(buffer, mib_subunit_status(MIB_SUBUNIT_MARKER, status, busy(port)));
        case 11: {  // supplies, where a PJL monitor reports them
            int32_t level;
            // Index 1 is the toner and any other index the waste toner; a port that cannot report
            // the level hides the whole row, even its constant columns.
            int code = index == 1 ? PORT_REQ_TONER_LEVEL : PORT_REQ_WASTE_TONER;
            if (query_number(port, code, &level) != 0) return SNMP_NO_SUCH_NAME;
            // Columns other than 9 come from the row's own storage.
            if (column != 9) return put_storage(row, buffer, length);
            if (index == 1) {
                // The out-of-toner bit overrides any reported level, which then reads 0.
                if (status & ST_NO_TONER) level = 0;
                return put_integer(buffer, level < 0 ? UNKNOWN : level);
            }
            // The waste toner's level is its remaining space.
            return put_integer(buffer, level == 1 ? 0 : level == 0 ? SOME : UNKNOWN);
        }
        case 13:  // the media path's status
            return put_integer(buffer,
                               mib_subunit_status(MIB_SUBUNIT_MEDIA_PATH, status, busy(port)));
        case 14:  // the channel
            switch (column) {
                case 4:
                    // Columns 4 and 5 give the interpreter index of the first PJL token and of the
                    // first page-language token, 0 when there is none.
                    return put_integer(buffer, language_index(port, true));
                case 5:
                    return put_integer(buffer, language_index(port, false));
                case 7: {
                    // Column 7 gives the interface index of the active interface, 0 when none is
                    // active.
                    const char* ifname = net_active_ifname();
                    return put_integer(buffer, ifname ? mib2_if_index(ifname, strlen(ifname)) : 0);
                }
                default:
                    // Other columns give 4 while a job owns the port, else 0.
                    return put_integer(buffer, busy(port) ? 4 : 0);
            }
        case 15:
            return h_interpreter(port, column, index, buffer, length);
        case 16: {  // display line `index`, of as many as the display has
            int32_t lines;
            // An unknown line count or an index beyond it hides the row; line k uses the k'th code
            // from PORT_REQ_DISPLAY_LINE on.
            if (query_number(port, PORT_REQ_DISPLAY_LINES, &lines) != 0 || index > lines)
                return SNMP_NO_SUCH_NAME;
            char text[TEXT_QUERY_MAX];
            int k = query_text(port, PORT_REQ_DISPLAY_LINE + index - 1, text);
            if (k < 0) return SNMP_NO_SUCH_NAME;
            return put_text(buffer, length, text, static_cast<size_t>(k));
        }
        case 17: {  // the console light: on while the printer is ready
            bool on = !(status & ST_LIGHT_OFF);
            // Column 2 gives 1 only while no bit of ST_LIGHT_OFF is set; every other column of the
            // light row gives 0.
            return put_integer(buffer, on && column == 2 ? 1 : 0);
        }
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

// --- Status word, Epson objects -----------------------------------------------------

int32_t s_epson_kept[3];

int h_status_epson(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    int tree = tree_of(row);
    if (tree == MIB_PRIVATE) {
        if (is_set) return SNMP_READ_ONLY;
        uint32_t s[MIB_SUFFIX_MAX];
        int n = subids(row, s);
        // Rows whose suffix starts with 30 always read 1; the rest give port 0's last stored
        // status word.
        if (n >= 1 && s[0] == 30) return put_integer(buffer, 1);
        return put_integer(buffer, g_port_state[0].last_status);  // as notify_poll stored it
    }
    // The suffix bytes are read raw: a four-byte suffix starting with 3 and ending in 7, 8 or 9
    // selects one of three kept values, which start at 0, are replaced by a Set of exactly four
    // bytes and are returned by a Get.
    if (tree == MIB_EPSON_1 && row->suffix_length == 4 && row->suffix[0] == 3) {
        int k = row->suffix[3] - 7;  // 3.1.2.7 .. 3.1.2.9: values the agent keeps
        if (k < 0 || k > 2) return SNMP_NO_SUCH_NAME;
        if (is_set) {
            if (*length != 4) return SNMP_BAD_VALUE;
            s_epson_kept[k] = get_integer(buffer);
            return SNMP_NO_ERROR;
        }
        return put_integer(buffer, s_epson_kept[k]);
    }
    // The Epson printer's own objects.
    if (is_set) return SNMP_READ_ONLY;
    // Any other row is forwarded to the vendor printer's port; without that port, or for a row
    // outside every tree, the row is hidden.
    int port = port_find_epson();
    if (port < 0 || tree < 0) return SNMP_NO_SUCH_NAME;
    const MibSubtree& st = g_mib_registry[tree];
    SnmpOid oid;
    // The full OID is the subtree's prefix followed by the row's suffix bytes.
    memcpy(oid.content, st.prefix, st.prefix_length);
    memcpy(oid.content + st.prefix_length, row->suffix, row->suffix_length);
    oid.length = static_cast<uint8_t>(st.prefix_length + row->suffix_length);
    SnmpValue value;
    // A failed answer from the printer hides the row.
    if (epson_mib_answer(&oid, &value, port) != SNMP_NO_ERROR) return SNMP_NO_SUCH_NAME;
    // The row's own type decides the answer's form; octet answers are capped at SNMP_VALUE_MAX
    // bytes.
    if (snmp_is_integer_type(row->type)) return put_integer(buffer, value.integer);
    int k = value.length < 0 ? 0 : value.length;
    return put_text(buffer, length, reinterpret_cast<const char*>(value.octets),
                    static_cast<size_t>(k < SNMP_VALUE_MAX ? k : SNMP_VALUE_MAX));
}

// --- Host Resources device and printer rows -----------------------------------------

int h_host_resources(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // Device rows use the monitor rule, so device 1 can answer for a port other than
    // g_mib_printer.
    int port = row_port(row, true);
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    if (n < 5) return SNMP_NO_SUCH_NAME;
    // Both tables come from mib_hr_status of the port's status word and busy flag.
    MibHrStatus hr = mib_hr_status(port_status(port), busy(port));
    if (s[0] == 3 && s[1] == 5) {  // hrPrinterTable
        // Column 1 is the printer status; any other column is the two-byte error state, with the
        // second byte always zero.
        if (s[3] == 1) return put_integer(buffer, hr.printer_status);
        uint8_t bits[2] = {hr.error_state, 0};
        return put_text(buffer, length, reinterpret_cast<const char*>(bits), 2);
    }
    switch (s[3]) {
        case 3: {
            char text[2 * PORT_FIELD_SIZE + 2];
            const char* maker = port_maker(port);
            const char* model = port_model(port);
            // Maker and model are joined by one space only when both are non-empty; one of them
            // alone is answered as it is.
            snprintf(text, sizeof text, "%s%s%s", maker, maker[0] && model[0] ? " " : "", model);
            return put_text(buffer, length, text);
        }
        case 5:
            return put_integer(buffer, hr.device_status);
        default:
            // Any other column answers 0.
            return put_integer(buffer, 0);
    }
}

int h_bonjour_name(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t instance = subid_from_end(row, 1);
    // Instance 1..PORT_MAX picks the mDNS service name of port instance - 1; without the service
    // state, or out of range, the text is empty.
    if (!g_bonjour || instance < 1 || instance > PORT_MAX) return put_text(buffer, length, "");
    const char* name = g_bonjour->names[instance - 1];
    // The name is read no further than MDNS_NAME_SIZE bytes.
    return put_text(buffer, length, name, strnlen(name, MDNS_NAME_SIZE));
}

// --- The general group, the cover and the alert table -------------------------------

int h_general(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    if (n < 5) return SNMP_NO_SUCH_NAME;
    // Only the alert table (group 18) uses the monitor rule for its device.
    int port = row_port(row, s[0] == 18);
    int column = static_cast<int>(s[3]);
    // The cover row answers 3 while the door-open bit is set, otherwise 4.
    if (s[0] == 6) return put_integer(buffer, port_status(port) & ST_DOOR_OPEN ? 3 : 4);
    if (s[0] == 18) {  // alert row `index`
        int index = static_cast<int>(s[n - 1]);
        // The record is brought up to the port's last status before the rows are listed, so the
        // rows are the set bits in ALERTS order; e.g. a word with the jam and no-toner bits gives
        // row 1 the jam and row 2 the toner.
        const MibAlertRecord* record = mib_alert_record(port);
        if (!record) return SNMP_NO_SUCH_NAME;
        const MibAlert* rows[MIB_ALERT_ROWS];
        int count = mib_alerts_of(record->word, rows);
        if (index < 1 || index > count) return SNMP_NO_SUCH_NAME;
        const MibAlert& a = *rows[index - 1];
        switch (column) {
            case 1:
                return put_integer(buffer, index);
            case 2:
                return put_integer(buffer, a.severity);
            case 3:
                return put_integer(buffer, a.training);
            case 4:
                return put_integer(buffer, a.group);
            case 5:
                return put_integer(buffer, a.group_index);
            case 6:
                return put_integer(buffer, UNKNOWN);
            case 7:
                return put_integer(buffer, a.code);
            case 8: {
                char text[64];
                port_status_text(a.bit, text, sizeof text);
                return put_text(buffer, length, text);
            }
            default: {
                // The last column takes the alert bit's position as its index into since; each
                // alert bit is a single nonzero bit, e.g. ST_DOOR_OPEN (0x0008) gives 3.
                int bit = __builtin_ctz(a.bit);
                return put_integer(buffer, static_cast<int32_t>(record->since[bit]));
            }
        }
    }
    switch (column) {
        case 3:
            return put_integer(buffer, 3);  // notResetting
        case 5: {
            const char* info = g_params.info_txt ? g_params.info_txt : "";
            // The text is read no further than 63 characters.
            return put_text(buffer, length, info, strnlen(info, 63));
        }
        case 6:
        case 7:
            return put_integer(buffer, 1);
        case 15: {
            int lp = first_lp_of(port);
            // 1 without a logical printer on the port; otherwise 3 when it prints banners, else 4.
            return put_integer(buffer, lp < 0 ? 1 : g_params.lp[lp].banner ? 3 : 4);
        }
        case 16:
            return put_text(buffer, length, port_model(port));
        case 17: {
            // On that edition the serial first asks the agent's own MIB for a fixed object and an
            // octet answer wins; otherwise, or on any other edition, the port's serial-number
            // request answers.
            if (g_editions.tessane) {
                // The printer's own serial object first.
                static const uint8_t SERIAL[] = {0x2B, 6, 1, 4, 1, 0x82, 0x83, 0x59, 1, 4, 2, 0};
                SnmpOid oid;
                memcpy(oid.content, SERIAL, sizeof SERIAL);
                oid.length = sizeof SERIAL;
                SnmpValue value;
                if (mib_get(&oid, &value, 0) == SNMP_NO_ERROR && value.type == SNMP_OCTETS)
                    return put_text(buffer, length, reinterpret_cast<const char*>(value.octets),
                                    static_cast<size_t>(value.length > 0 ? value.length : 0));
            }
            return text_or_empty(port, PORT_REQ_SERIAL_NUMBER, buffer, length);
        }
        case 18:
        case 19: {
            const MibAlertRecord* record = mib_alert_record(port);
            // Column 18 counts the critical events and column 19 all events; no record gives 0.
            uint32_t count = !record        ? 0
                             : column == 18 ? record->critical_events
                                            : record->all_events;
            return put_integer(buffer, static_cast<int32_t>(count));
        }
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

int h_pop3_next(MibVar*, uint8_t* buffer, int*, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    // next_poll counts seconds from start, and the remaining seconds are never negative; e.g.
    // next_poll 600 at 450 s gives 150.
    int64_t next = g_mail.next_poll - ticks_since_start() / TICKS_PER_SECOND;
    return put_integer(buffer, static_cast<int32_t>(next > 0 ? next : 0));
}

int h_signature(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) {
        // A Set stores the buffer as the parameter's text; a Get reads the signature through
        // mail_signature, not from the row's storage.
        if (!row->name) return SNMP_READ_ONLY;
        return mib_store_parameter(row->name, reinterpret_cast<const char*>(buffer));
    }
    return put_text(buffer, length, mail_signature());
}

// --- The Halvani printer objects ----------------------------------------------------

// An asset number goes to the printer between quotes: no quote, no control
// character.
bool asset_text_acceptable(const uint8_t* text, int n) {
    for (int i = 0; i < n; ++i)
        if (text[i] == '"' || text[i] < 0x20 || text[i] == 0x7F) return false;
    return true;
}

int h_halvani(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    // All rows use g_mib_printer, except the firmware rows, which take their unit from the suffix.
    int port = g_mib_printer;
    if (n >= 2 && s[0] == 4 && s[1] == 2) {  // the asset number
        if (is_set) {
            // The length stops at the first zero within *length.
            int k = static_cast<int>(
                strnlen(reinterpret_cast<const char*>(buffer), static_cast<size_t>(*length)));
            if (!asset_text_acceptable(buffer, k)) return SNMP_BAD_VALUE;
            PortValue v;
            v.text = reinterpret_cast<char*>(buffer);
            v.length = k;
            PeripheralIO* top = top_of(port);
            // Only a port whose top has pjl set takes the value; any nonzero result of the request
            // becomes a general error.
            if (!top || !top->pjl) return SNMP_BAD_VALUE;  // no printer takes it
            return top->request(PORT_REQ_SET_ASSET_NUMBER, &v) == 0 ? SNMP_NO_ERROR : SNMP_GEN_ERR;
        }
        char text[TEXT_QUERY_MAX];
        int k = query_text(port, PORT_REQ_ASSET_NUMBER, text);
        if (k < 0) return SNMP_NO_SUCH_NAME;
        return put_text(buffer, length, text, strnlen(text, static_cast<size_t>(k)));
    }
    if (is_set) return SNMP_READ_ONLY;
    // The model row always answers port 0's model.
    if (n >= 1 && s[0] == 1) return put_text(buffer, length, port_model(0));
    int32_t v;
    if (n >= 2 && s[0] == 3) {  // memory in kilobytes, used half of it
        if (query_number(port, PORT_REQ_MEMORY, &v) != 0 || v < 0) return SNMP_NO_SUCH_NAME;
        v /= 1024;
        // E.g. 8388608 bytes give 8192, and the used row (s[1] of 2) gives 4096.
        return put_integer(buffer, s[1] == 2 ? v / 2 : v);
    }
    // The serial number is the default for any row not matched below.
    int code = PORT_REQ_SERIAL_NUMBER;
    if (n == 5 && s[0] == 2) {  // 2.1.1.<2 firmware, 3 engine>.<unit>
        code = s[3] == 2 ? PORT_REQ_FIRMWARE : PORT_REQ_ENGINE_FIRMWARE;
        // Unit u is port u - 1; a unit of 0 gives port -1, which query_text reports as unknown, so
        // the row is hidden.
        port = static_cast<int>(s[4]) - 1;
    }
    char text[TEXT_QUERY_MAX];
    int k = query_text(port, code, text);
    if (k < 0) return SNMP_NO_SUCH_NAME;
    return put_text(buffer, length, text, static_cast<size_t>(k));
}

int h_service_info(MibVar*, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    char text[96];
    int k = version_path(text, sizeof text);
    // A non-positive length from version_path answers an empty text.
    return put_text(buffer, length, text, k > 0 ? static_cast<size_t>(k) : 0);
}

// --- The emulated print server's identity and actions -----------------------

int h_683_identity(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    bool method =
        named(row, "zebraAddressMethod") || named(row, "zebraDhcp") || named(row, "zebraBootp");
    if (method) {
        // The method rows read 2 while DHCP or BOOTP is on, else 1. A Set of 2 turns both on and
        // anything else turns both off; each is stored only when it differs, and a failure of the
        // first skips the second.
        if (!is_set) return put_integer(buffer, g_params.ip_dhcp || g_params.ip_bootp ? 2 : 1);
        const char* on = get_integer(buffer) == 2 ? "on" : "off";
        int want = get_integer(buffer) == 2 ? 1 : 0;
        int r = SNMP_NO_ERROR;
        if (g_params.ip_dhcp != want) r = mib_store_parameter("ip_dhcp", on);
        if (r == SNMP_NO_ERROR && g_params.ip_bootp != want)
            r = mib_store_parameter("ip_bootp", on);
        return r;
    }
    if (is_set) return SNMP_READ_ONLY;
    if (named(row, "zebraProductName")) return put_text(buffer, length, g_product.product_name);
    if (named(row, "zebraDeviceName")) {
        // A non-empty default_name parameter overrides the product's default name.
        const char* name = g_params.default_name && g_params.default_name[0]
                               ? g_params.default_name
                               : g_product.default_name;
        return put_text(buffer, length, name);
    }
    if (named(row, "zebraMacAddress"))
        return put_text(buffer, length, reinterpret_cast<const char*>(g_product.ethaddr0), 6);
    if (named(row, "zebraSerial")) return put_text(buffer, length, "12456");
    char version[24];
    uint32_t release = software_params.software_release;
    // The release word's top 8 bits, next 8 bits and low 16 bits print as three fields, e.g.
    // 0x0102000A as "1.2.10".
    snprintf(version, sizeof version, "%u.%u.%u", release >> 24, release >> 16 & 0xFF,
             release & 0xFFFF);
    return put_text(buffer, length, version);
}

int h_683_action(MibVar* row, uint8_t* buffer, int*, int is_set) {
    // A Get always answers 0.
    if (!is_set) return put_integer(buffer, 0);
    if (get_integer(buffer) != 2) return SNMP_NO_ERROR;  // changes nothing
    if (named(row, "zebraRestart")) {
        snmp_set_pending_action(SHUTDOWN_RESTART);
    } else if (named(row, "zebraFactoryDefaults")) {
        snmp_set_pending_action(SHUTDOWN_FACTORY);
    } else if (task_create(statuspage_task, 2048, -1, 0, "ZSPage") < 0) {
        return SNMP_GEN_ERR;
    }
    return SNMP_NO_ERROR;
}

// --- The alert records --------------------------------------------------------------------------

// The alerts in the table's order.
constexpr MibAlert ALERTS[MIB_ALERT_ROWS] = {
    {ST_JAM, 8, 13, 1, 3, 4},           // jam: media path, trained
    {ST_NO_PAPER, 808, 8, 1, 3, 3},     // input media supply empty
    {ST_INPUT, 801, 8, 1, 3, 3},        // input tray missing
    {ST_PAPER_LOW, 807, 8, 1, 4, 3},    // input media supply low
    {ST_TONER_LOW, 1104, 11, 1, 4, 3},  // toner almost empty
    {ST_NO_TONER, 1101, 11, 1, 3, 3},   // toner empty
    {ST_DOOR_OPEN, 3, 6, 1, 3, 3},      // cover open
    {ST_WARMUP, 24, 5, -1, 4, 7},       // warming up, no intervention
    {0x0100, 2, 5, -1, 3, 5},           // unknown: field service
    {0x4000, 30, 5, -1, 3, 5},          // service requested
    {0x8000, 1, 1, -1, 3, 1},           // other
};

// One record per port, brought up to date both by the subscription and by mib_alert_record,
// whichever sees a change first; mib_alerts_reset clears them all.
MibAlertRecord s_alerts[PORT_MAX];

// Brings a record to a new word: the bits that appear get their time and
// count as events.
void record_word(MibAlertRecord* r, uint16_t word, Tick now) {
    // Only bits absent from the previous word count, so a bit that stays set is not counted again
    // and a cleared bit keeps its old time; e.g. old 0x0001 and new 0x0003 make only 0x0002 new,
    // one more event.
    uint16_t appeared = word & static_cast<uint16_t>(~r->word);
    for (const MibAlert& a : ALERTS) {
        if (!(appeared & a.bit)) continue;
        // Bits outside ALERTS go into word but are never timed or counted.
        r->since[__builtin_ctz(a.bit)] = now;
        ++r->all_events;
        if (a.severity == 3) ++r->critical_events;
    }
    r->word = word;
}

// The hub's subscriber: records each change when the hub sees it.
class AlertSubscription : public PrtNotSubscription {
  public:
    AlertSubscription() : PrtNotSubscription(nullptr, "alerts", 0) {}
    void notify(const PrtEvent& event) override {
        // Ports at or beyond PORT_MAX are ignored, and only the low 16 bits of the status are
        // recorded.
        if (event.port < PORT_MAX)
            record_word(&s_alerts[event.port], static_cast<uint16_t>(event.status),
                        ticks_since_start());
    }
};
// A single static instance; mib_alerts_subscribe adds it to the hub at most once.
AlertSubscription s_alert_subscription;

}  // namespace

// --- The public helpers -------------------------------------------------------------------------

MibHrStatus mib_hr_status(uint32_t status, int is_busy) {
    // The error-state byte is built bit by bit from the status word; e.g. the toner-low bit alone
    // gives 0x20.
    uint8_t e = 0;
    if (status & ST_PAPER_LOW) e |= 0x80;
    if (status & (ST_NO_PAPER | ST_MANUAL_FEED)) e |= 0x40;
    if (status & ST_TONER_LOW) e |= 0x20;
    if (status & ST_NO_TONER) e |= 0x10;
    if (status & ST_DOOR_OPEN) e |= 0x08;
    if (status & ST_JAM) e |= 0x04;
    if (status & (ST_OFFLINE | ST_NOT_SELECTED)) e |= 0x02;
    if (status & 0x4000) e |= 0x01;
    // Start from device status 2 and printer status 3; busy makes the printer 4 and warm-up 5, and
    // the checks that follow can override both.
    MibHrStatus hr{2, 3, e};
    if (is_busy) hr.printer_status = 4;
    if (status & ST_WARMUP) hr.printer_status = 5;
    // Paper out, toner out, cover open or jam make the device 5 and the printer 1; off-line alone
    // makes the device 5 and the printer 1 unless warming up; any other error bit makes only the
    // device 3.
    if (e & (0x40 | 0x10 | 0x08 | 0x04)) {
        hr.device_status = 5;
        hr.printer_status = 1;
    } else if (e == 0x02) {
        hr.device_status = 5;
        hr.printer_status = status & ST_WARMUP ? 5 : 1;
    } else if (e) {
        hr.device_status = 3;
    }
    return hr;
}

int32_t mib_subunit_status(int subunit, uint32_t status, int is_busy) {
    // Starts at 4 while busy; each subunit adds 16 for its empty or jam bit and 8 for its low bit,
    // and off-line or not selected adds 32. E.g. a busy input with no paper while off-line gives 4
    // + 16 + 32 = 52.
    int32_t s = is_busy ? 4 : 0;
    switch (subunit) {
        case MIB_SUBUNIT_INPUT:
            if (status & (ST_NO_PAPER | ST_INPUT)) s += 16;
            if (status & ST_PAPER_LOW) s += 8;
            break;
        case MIB_SUBUNIT_MARKER:
            if (status & ST_NO_TONER) s += 16;
            if (status & ST_TONER_LOW) s += 8;
            break;
        case MIB_SUBUNIT_MEDIA_PATH:
            if (status & ST_JAM) s += 16;
            break;
        default:
            break;
    }
    if (status & (ST_OFFLINE | ST_NOT_SELECTED)) s += 32;
    return s;
}

int mib_alerts_of(uint32_t status, const MibAlert* out[MIB_ALERT_ROWS]) {
    int n = 0;
    // out needs room for MIB_ALERT_ROWS pointers; the alerts come in ALERTS order.
    for (const MibAlert& a : ALERTS)
        if (status & a.bit) out[n++] = &a;
    return n;
}

const MibAlertRecord* mib_alert_record(int port) {
    if (port < 0 || port >= PORT_MAX) return nullptr;
    MibAlertRecord* r = &s_alerts[port];
    // Catches up with a status that changed without an event reaching the subscription, so a Get
    // sees the last stored status word.
    if (r->word != g_port_state[port].last_status)
        record_word(r, g_port_state[port].last_status, ticks_since_start());
    return r;
}

void mib_alerts_subscribe() {
    // The check keeps repeated calls from subscribing the same instance twice.
    if (!notify_is_subscribed(&g_notify_subscribers, &s_alert_subscription))
        notify_subscribe(&g_notify_subscribers, &s_alert_subscription);
}

void mib_alerts_reset() {
    // Clears every word, time and event count.
    for (MibAlertRecord& r : s_alerts) r = MibAlertRecord{};
}

int mib_device_port(int device) {
    // Device 1 is g_mib_printer and device d > 1 is port d - 1; 0, a negative device or a port
    // beyond PORT_MAX gives -1. E.g. device 3 gives port 2.
    int port = device == 1 ? g_mib_printer : device - 1;
    return device >= 1 && port >= 0 && port < PORT_MAX ? port : -1;
}

namespace {

// Lookup is by position in HANDLERS; id is kept so the compile-time check can prove that position
// and id agree.
struct HandlerEntry {
    MibHandlerId id;
    MibVarHandler run;
};

// One entry per MibHandlerId, in its order.
constexpr HandlerEntry HANDLERS[] = {
    {MIB_H_NONE, nullptr},
    {MIB_H_TBD, h_tbd},
    {MIB_H_TIME, h_time},
    {MIB_H_ACTION, h_action},
    {MIB_H_WORD_BE, h_word_be},
    {MIB_H_ARP_TYPE, h_arp_type},
    {MIB_H_AUTH_TRAPS, h_auth_traps},
    {MIB_H_PRINT_MODE, h_print_mode},
    {MIB_H_PROTOCOL, h_protocol},
    {MIB_H_SWITCH, h_switch},
    {MIB_H_PORT_TEXT, h_port_text},
    {MIB_H_PPM_PRINTER, h_ppm_printer},
    {MIB_H_PPM_PORT, h_ppm_port},
    {MIB_H_WIDE_TEXT, h_wide_text},
    {MIB_H_BYTE_PLUS_ONE, h_byte_plus_one},
    {MIB_H_PASSWORD, h_password},
    {MIB_H_BYTE_PLUS_ONE_SET, h_byte_plus_one_set},
    {MIB_H_HP_PASSWORD, h_hp_password},
    {MIB_H_LINK_MEDIA, h_link_media},
    {MIB_H_HP_WORD, h_hp_word},
    {MIB_H_ADDRESS, h_address},
    {MIB_H_WIDE_STRING, h_wide_string},
    {MIB_H_WIDE_TAIL, h_wide_tail},
    {MIB_H_HP_STATUS_BLOCK, h_hp_status_block},
    {MIB_H_EMPTY, h_empty},
    {MIB_H_PRINTER_PORT, h_printer_port},
    {MIB_H_WLAN, h_wlan},
    {MIB_H_JOB_TABLE, h_job_table},
    {MIB_H_PORT_QUERY, h_port_query},
    {MIB_H_MARKER, h_marker},
    {MIB_H_STATUS_EPSON, h_status_epson},
    {MIB_H_HOST_RESOURCES, h_host_resources},
    {MIB_H_BONJOUR_NAME, h_bonjour_name},
    {MIB_H_GENERAL, h_general},
    {MIB_H_POP3_NEXT, h_pop3_next},
    {MIB_H_SIGNATURE, h_signature},
    {MIB_H_HALVANI, h_halvani},
    {MIB_H_SERVICE_INFO, h_service_info},
    {MIB_H_683_IDENTITY, h_683_identity},
    {MIB_H_683_ACTION, h_683_action},
};

// Each entry's id must equal its position and the count must equal MIB_HANDLERS, so an id added to
// the enum without its entry here stops the build.
constexpr bool one_entry_per_id() {
    int i = 0;
    for (const HandlerEntry& e : HANDLERS)
        if (e.id != i++) return false;
    return i == MIB_HANDLERS;
}
static_assert(one_entry_per_id(), "HANDLERS holds one entry per MibHandlerId, in its order");

}  // namespace

MibVarHandler mib_handler(MibHandlerId id) {
    // An id at or beyond MIB_HANDLERS gives no handler, and so does MIB_H_NONE.
    return id < MIB_HANDLERS ? HANDLERS[id].run : nullptr;
}
