/*
 * Keeps one job row per port in g_port_state and runs a job's life on a logical printer row.
 * lp_parse_name maps a queue name to a row; lp_job_open_with claims the row's port for the calling
 * task, opens the port's job and filter, and resets the conversion state that
 * ports/output_filter.cpp carries from block to block; lp_job_close writes the trailer and frees
 * the port. A job's settings come from a private copy pinned in PortState::settings or from the
 * row in g_params, and lp_job_port finds the port by that choice. All port access goes through
 * g_lp_port_ops.
 */
#include "ports/logical_printer.h"

#include <cstdio>
#include <cstring>

#include "core/param_record.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "ports/output_filter.h"
#include "ports/status_bits.h"

PortState g_port_state[PORT_MAX];
namespace {

bool valid_row(int row) {
    return row >= 0 && row < LP_COUNT;
}

// The same source lp_output_filter reads, so the trailer is built from the settings the job's
// blocks used.
const LogicalPrinter& job_settings(const PortState& st, int row) {
    return st.settings ? *st.settings : g_params.lp[row];
}

bool text_set(const char* t) {
    return t && *t;
}

// "<prefix><digit>" with the digit in lo..hi and nothing after it: the digit's
// value, else -1.
int name_digit(const char* name, const char* prefix, int lo, int hi) {
    // Example: name_digit("LPT2", "LPT", 1, 3) gives 2; "LPT4", "LPT" and "LPT22" give -1. Every
    // caller passes lo 1, so a match is above 0 and the "> 0" tests below mean a match.
    size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0) return -1;
    char c = name[n];
    if (c < '0' + lo || c > '0' + hi || name[n + 1] != '\0') return -1;
    return c - '0';
}

int first_row_on_port(int port) {
    for (int r = 0; r < LP_COUNT; ++r)
        if (g_params.lp[r].prt_port == port) return r;
    return -1;
}

}  // namespace

// Examples: "lp3" gives row 2. With more than one port, "LPT2" gives the first row on port 1 and
// "COM1" the first row on port 3; any other name, with lp_redirect on, gives the first row on port
// 0. When that search finds no row, the result is row 0 with lp_redirect on and -1 with it off.
int lp_parse_name(const char* name) {
    if (!name) return -1;
    int n = name_digit(name, "lp", 1, LP_COUNT);
    if (n > 0) return n - 1;
    if (g_lp_port_ops->port_count() > 1) {
        int port = -1;
        if ((n = name_digit(name, "LPT", 1, 3)) > 0)
            port = n - 1;
        else if (name_digit(name, "COM", 1, 1) > 0)
            port = 3;
        int row = -1;
        if (port >= 0)
            row = first_row_on_port(port);
        else if (g_params.lp_redirect)
            row = first_row_on_port(0);
        if (row >= 0) return row;
    }
    return g_params.lp_redirect ? 0 : -1;
}

int lp_job_port(int row) {
    if (!valid_row(row)) return -1;
    // Only a job of this task with private settings on this row can move the row to another port;
    // with no task id the loop is skipped.
    int self = task_self();
    for (int p = 0; self >= 0 && p < PORT_MAX; ++p) {
        const PortState& st = g_port_state[p];
        if (st.owner == self && st.lp_row == row && st.settings) return p;
    }
    return g_params.lp[row].prt_port;
}

int lp_port_free(int row) {
    int port = lp_job_port(row);
    return port >= 0 && port < PORT_MAX && g_port_state[port].owner == -1 ? 1 : 0;
}

int lp_job_open_with(int row, const LogicalPrinter* settings, int flags, int job_id) {
    const LpPortOps& ops = *g_lp_port_ops;
    if (!valid_row(row)) return -1;
    const LogicalPrinter& lp = settings ? *settings : g_params.lp[row];
    // A raw open takes the row number as the port number, so its close must pass raw to find the
    // same port.
    int port = (flags & LP_OPEN_RAW) ? row : lp.prt_port;
    if (port < 0 || port >= PORT_MAX || port >= ops.port_count()) return -1;
    if (ops.status(port) & g_params.pp[port].critical_error) return -1;
    // The order of the tests sets what each mode proves: LP_OPEN_CHECK returns before the owner
    // test and succeeds on a busy port, while a probe (LP_OPEN_PROBE makes flags negative) returns
    // after it and succeeds only on a free port. Neither claims the port.
    if (flags & LP_OPEN_CHECK) return row;
    PortState& st = g_port_state[port];
    if (st.owner != -1) return -1;
    if (flags < 0) return row;       // probe
    if (task_self() < 0) return -1;  // a job belongs to a task

    // The owner is set before job_open so the port already reads as taken while it opens; each
    // failure path below puts it back to -1.
    st.owner = task_self();
    st.flags = flags;
    if (!ops.job_open(port)) {
        st.owner = -1;
        st.flags = 0;
        return -1;
    }
    ops.rx_flush(port);
    if (!ops.filter_start(port)) {
        ops.job_close(port);
        st.owner = -1;
        st.flags = 0;
        return -1;
    }
    st.job_id = job_id;
    st.write_failed = 0;
    st.lp_row = row;
    st.settings = settings;
    if (flags & LP_OPEN_RAW) return row;

    // When none of these is on, lp_filter_block writes blocks unchanged and sends no header.
    st.filter_needed = text_set(lp.job_start) || text_set(lp.search) || lp.crlf || lp.ascii_ps ||
                               lp.datamax || lp.tessane_z || lp.escpage_frame || lp.hexdump ||
                               ops.pjl_monitor(port)
                           ? 1
                           : 0;
    st.header_pending = 1;
    st.dump_offset = 0;
    st.dump_count = 0;
    // The PostScript text starts at y 800 and moves down 13 per line, the Tessane-Z text at 61 and
    // moves up 21 per line; the DATAMAX row starts at 370.
    st.ps_y = lp.tessane_z ? 61 : 800;
    st.ps_marked = 0;
    st.dmx_row = 370;
    memset(st.match_state, 0, sizeof st.match_state);
    return row;
}

void lp_row_copy(LpRowCopy* out, const LogicalPrinter& from) {
    // The struct copy still points at the parameter table's texts; each is copied into its own
    // array (at most 256 characters, null becomes empty) and the pointer is moved there, which is
    // why *out must not move.
    out->row = from;
    struct {
        const char** field;
        char* copy;
    } texts[] = {{&out->row.job_start, out->job_start},  {&out->row.job_end, out->job_end},
                 {&out->row.search, out->search},        {&out->row.replace, out->replace},
                 {&out->row.prt_name, out->prt_name},    {&out->row.prt_class, out->prt_class},
                 {&out->row.prt_driver, out->prt_driver}};
    for (const auto& t : texts) {
        snprintf(t.copy, LP_ROW_TEXT_SIZE, "%s", *t.field ? *t.field : "");
        *t.field = t.copy;
    }
}

int lp_job_open(int row, int flags, int job_id) {
    return lp_job_open_with(row, nullptr, flags, job_id);
}

int lp_job_close(int row, int raw) {
    const LpPortOps& ops = *g_lp_port_ops;
    if (!valid_row(row)) return -1;
    int port = raw ? row : lp_job_port(row);
    if (port < 0 || port >= PORT_MAX) return -1;
    PortState& st = g_port_state[port];
    if (st.owner == -1) return row;
    st.flags &= ~1;
    LpConversions conv = lp_conversions(job_settings(st, st.lp_row));
    if (*conv.job_end) st.header_pending = 0;  // the trailer goes out even without data

    BufDesc d;
    // After a refused write the trailer is not tried: the printer takes
    // nothing more or the job was aborted, and the port must be freed.
    if (!raw && !st.header_pending && !st.write_failed && buf_alloc(&d, LP_FRAME_SIZE)) {
        // The trailer mirrors send_header: the conversions' closings first, then job_end, then the
        // PJL end frame; a partial hex line is flushed before its form feed.
        ByteOut o{d.data, 0, d.capacity};
        if (conv.hexdump) lp_hexdump_tail(o, st);
        if (conv.ascii_ps)
            o.format(st.ps_y < 800 || st.ps_marked ? ") show\nshowpage\n%c" : ") show\n%c", 0x04);
        if (conv.datamax) o.put("\rQ0001\rE\r");
        if (conv.tessane_z) o.put("^PQ1,0,1,Y\r\n^XZ\r\n");
        if (conv.escpage_frame)
            o.put(
                "\x1d"
                "2eps{IA",
                9);  // with its zero byte
        uint8_t text[LP_TEXT_MAX];
        o.put(text, lp_unescape(text, conv.job_end, LP_TEXT_MAX));
        if (ops.pjl_monitor(port)) lp_pjl_frame(o, "EOJ", st.job_id, ops.maker(port));
        d.length = o.len;
        // A refused trailer is not tried again; the port is freed all the same.
        if (o.len == 0 || !ops.write(port, &d)) buf_release(&d);
    }
    ops.filter_end(port);
    // The port row is cleared whatever job_close reports.
    int whole = ops.job_close(port);
    st.flags = 0;
    st.settings = nullptr;
    st.owner = -1;
    return whole ? 1 : LP_CLOSE_LOST;
}

int lp_print_buffer(int row, const void* data, int size) {
    BufDesc d;
    // Once lp_output_filter returns 1 the block is its; on 0 it is released here.
    if (size < 0 || !buf_alloc(&d, size)) return 0;
    memcpy(d.data, data, static_cast<size_t>(size));
    d.length = size;
    if (lp_output_filter(row, &d)) return 1;
    buf_release(&d);
    return 0;
}

int lp_unescape(uint8_t* dst, const char* text, int length) {
    if (!text || length <= 0) return 0;
    // Each input character gives at most one byte, so at most `length` bytes are written. Example:
    // "x\010\999" gives 'x', byte 10, then '\', '9', '9', '9' because 999 is above 255.
    int n = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
    int out = 0;
    for (int i = 0; i < n;) {
        bool escape = text[i] == '\\' && n - i >= 4;  // never reads past the text
        int value = 0;
        for (int k = 1; escape && k <= 3; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9')
                escape = false;
            else
                value = value * 10 + (c - '0');
        }
        if (escape && value <= 255) {
            dst[out++] = static_cast<uint8_t>(value);
            i += 4;
        } else {
            dst[out++] = static_cast<uint8_t>(text[i++]);
        }
    }
    return out;
}

uint32_t port_status_text(uint32_t status, char* buffer, size_t size) {
    if (size == 0) return status;
    size_t used = 0;
    // A text goes in only when it and its comma fit, so a long text may be skipped while a later
    // shorter one still goes in; the comma after the last text becomes the NUL. Only bits 0..15
    // are shown.
    for (int i = 0; i < 16; ++i) {
        uint32_t bit = 1u << i;
        if (!(status & bit)) continue;
        UiText id = status_bit_text(bit);
        const char* text = ui_text(id, 0, -1);
        size_t len = strlen(text);
        if (used + len + 1 > size) continue;  // the text and its comma must fit
        memcpy(buffer + used, text, len);
        used += len;
        buffer[used++] = ',';
    }
    buffer[used ? used - 1 : 0] = '\0';  // the last comma ends the text
    return status;
}

int port_status_lines(char* buffer, size_t size, int type) {
    if (type == 1 || size == 0) return 0;
    const char* task = task_name(task_self());
    const char* eol = task && strcmp(task, "EMail") == 0 ? "\r\n" : "\n";
    int count = g_lp_port_ops->port_count();
    size_t used = 0;
    buffer[0] = '\0';
    for (int i = 0; i < count && i < PORT_MAX; ++i) {
        char text[256];
        port_status_text(g_port_state[i].last_status, text, sizeof text);
        char number[16] = "";
        // The 1-based port number is shown only when there is more than one port.
        if (count > 1) snprintf(number, sizeof number, " %d", i + 1);
        int n = snprintf(buffer + used, size - used, "%s%s: %s%s",
                         ui_text(TXT_PRINTER_PORT_TITLE, 0, -1), number,
                         text[0] ? text : ui_text(TXT_NO_ERROR, 0, -1), eol);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            buffer[used] = '\0';  // a line that does not fit is left out
            break;
        }
        used += static_cast<size_t>(n);
    }
    return static_cast<int>(used);
}
