// The port manager's pages: the "Printer status information" block, and the
// page language of a port's printer.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/ui_text.h"
#include "ports/logical_printer.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"

namespace {

// Text from a printer: markup characters become entities, other control
// bytes a dot (or "[%02x]" with hex set), and every ';' ends a table row.
void printer_text(HtmlOut* out, const char* s, size_t n, const char* after_semicolon, bool hex) {
    // The loop also stops once the output has no room left, so a long text is cut at the buffer's
    // end; n bounds the read when the text has no terminator.
    for (size_t i = 0; i < n && out_room(out) > 0; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // With "\n<TR><TD><TD>" as after_semicolon, each field of a device ID such as
        // "MFG:X;MDL:Y;" starts a new row under an empty label cell.
        if (c == ';') {
            out_puts(out, ";");
            out_puts(out, after_semicolon);
        } else if (c < 32 || c == 127 || (hex && c > 126)) {
            if (hex)
                out_printf(out, "[%02x]", c);
            else
                out_puts(out, ".");
        } else {
            // A one-byte string lets html_escape turn markup characters into entities one at a
            // time.
            char one[2] = {static_cast<char>(c), 0};
            html_escape(out, one);
        }
    }
}

const char* on_off(uint8_t v) {
    return v ? "on" : "off";
}

const char* sp_mode_name(int mode) {
    switch (mode) {
        case 0:
            return "ASCII";
        case 1:
            return "PostScript";
        case 6:
            return "DATAMAX";
        case 7:
            return "Tessane-Z";
        default:
            return "unknown";
    }
}

// Rows are numbered from 1, so position 0 shows pp1_... settings. Which rows appear depends on the
// physical port's type: Epson ports skip the 1284.4 row, only parallel ports show the pjl, ecp and
// timing rows, and every port gets port_mode.
void parameter_rows(HtmlOut& out, int i, const PeripheralIO* phys) {
    const PortConfig& pp = g_params.pp[i];
    const int n = i + 1;
    if (phys->type != PORT_TYPE_EPSON)
        out_printf(&out, "<tr><td>pp%d%s</td><td>%s</td></tr>\n", n, "_1284_4",
                   on_off(pp.ieee1284_4));
    if (phys->type == PORT_TYPE_PARALLEL) {
        out_printf(&out, "<tr><td>pp%d%s</td><td>%s</td></tr>\n", n, "_pjl", on_off(pp.pjl));
        out_printf(&out, "<tr><td>pp%d%s</td><td>%s</td></tr>\n", n, "_ecp", on_off(pp.ecp));
        out_printf(&out, "<tr><td>pp%d%s</td><td>%s</td></tr>\n", n, "_rev_imm",
                   on_off(pp.rev_imm));
        const struct {
            const char* suffix;
            int value;
        } numbers[] = {{"_compat_poll", pp.compat_poll},
                       {"_strobe", pp.strobe},
                       {"_sethold", pp.sethold},
                       {"_wq_limit", pp.wq_limit},
                       {"_rq_limit", pp.rq_limit}};
        for (const auto& row : numbers)
            out_printf(&out, "<tr><td>pp%d%s</td><td>%d</td></tr>\n", n, row.suffix, row.value);
        // critical_error prints as eight hex digits; for example, 0x12 prints as 00000012.
        out_printf(&out, "<tr><td>pp%d%s</td><td>%08x</td></tr>\n", n, "_critical_error",
                   static_cast<unsigned>(pp.critical_error));
    }
    // Only port_mode 0 and 1 have UI texts; any other stored value shows as "unknown".
    const char* mode = pp.port_mode == 0   ? text_bidirectional()
                       : pp.port_mode == 1 ? text_unidirectional()
                                           : "unknown";
    out_printf(&out, "<tr><td>pp%d%s</td><td>%s</td></tr>\n", n, "_port_mode", mode);
}

// The status and system-info requests go to the top object, while the job counters come from the
// physical port.
void epson_rows(HtmlOut& out, int i) {
    PeripheralIO* top = g_port_top[i];
    uint8_t answer[512];
    BufDesc d{answer, 0, static_cast<int32_t>(sizeof answer), answer, 0};
    out_puts(&out, "<TR><TD>EnpcStatus:<TD>");
    if (top->request(PORT_REQ_EPSON_STATUS, &d) == 0 && d.length >= 0) {
        // The length is clamped to the capacity, so a reported length beyond 512 never reads past
        // answer.
        int n = d.length < d.capacity ? d.length : d.capacity;
        printer_text(&out, reinterpret_cast<const char*>(d.data), static_cast<size_t>(n),
                     "\n<TR><TD><TD>", true);
        out_puts(&out, "\n");
    } else {
        out_puts(&out, "not accessible<TR>\n");
    }
    // The buffer is zeroed and strnlen is bounded by its size, so a reply without a terminator
    // still prints at most 256 bytes.
    char info[256] = {};
    PortText text{info, sizeof info};
    if (top->request(PORT_REQ_SYSTEM_INFO, &text) == 0) {
        out_puts(&out, "<TR><TD>MainSystemInfo:<TD> ");
        printer_text(&out, info, strnlen(info, sizeof info), "", false);
        out_puts(&out, "\n");
    }
    // The counters row appears only when epson_port_job_counters returns true; otherwise jobs_a
    // and jobs_b are never read.
    int jobs_a, jobs_b;
    if (epson_port_job_counters(g_port_physical[i], &jobs_a, &jobs_b))
        out_printf(&out, "<TR><TD>PrivateCounter:<TD> %d,%d\n", jobs_a, jobs_b);
}

}  // namespace

const char* text_bidirectional() {
    return ui_text(TXT_BIDIRECTIONAL, UI_UTF8, 0);
}

const char* text_unidirectional() {
    return ui_text(TXT_UNIDIRECTIONAL, UI_UTF8, 0);
}

int port_status_page(char* buffer, size_t size) {
    // A null or zero-size buffer gets nothing, and 0 is returned before out_init runs.
    if (!buffer || size == 0) return 0;
    HtmlOut out;
    out_init(&out, buffer, size);
    // These are the column widths of the outer table and the nested parameter table; the trailing
    // 0 ends each list.
    static const int widths[] = {180, 520, 0};
    static const int param_widths[] = {150, 100, 0};
    out_puts(&out, "<HR><H3>Printer status information </H3>\n");
    out_puts(&out, "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    out_width_row(&out, widths);
    // The Epson position is looked up once, before the loop, so only that one position gets the
    // Epson rows.
    int epson = port_find_epson();
    // The loop is bounded by both g_port_count and PORT_MAX, so a count above the table size never
    // indexes past the slot arrays.
    for (int i = 0; i < g_port_count && i < PORT_MAX; ++i) {
        PeripheralIO* phys = g_port_physical[i];
        PeripheralIO* top = g_port_top[i];
        out_printf(&out, "<TR><TH ALIGN=LEFT>%s\n", port_name(i));
        out_puts(&out, "<TR><TD>Device id:<TD>\n");
        const char* id = port_device_id(i);
        printer_text(&out, id, strnlen(id, PORT_DEVICE_ID_SIZE), "\n<TR><TD><TD>", false);
        out_puts(&out, "\n<TR><TD>Device status:<TD>");
        // The whole room a status text may take: the page cuts it to the
        // buffer's rest when it copies it.
        char status[PORT_STATUS_TEXT_SIZE] = {};
        PortText text{status, sizeof status};
        // The status text comes from the physical port, while the state below comes from the top
        // object; when the request fails, the cell stays empty.
        if (phys->request(PORT_REQ_STATUS_TEXT, &text) == 0) {
            // The parallel port's text is a table of its own, made only of
            // numbers and fixed names: it goes in as markup.  Every other
            // port's text may carry the printer's bytes and is escaped.
            if (phys->type == PORT_TYPE_PARALLEL)
                out_puts(&out, status);
            else
                printer_text(&out, status, strnlen(status, sizeof status), "", false);
        }
        out_puts(&out, "\n<TR><TD>Device state:");
        // A top object that is still the null port shows as disconnected even if its connected
        // flag is set.
        if (top->connected && !port_is_null(top)) {
            out_puts(&out,
                     top->type == PORT_TYPE_SESSION ? "<TD>connected, dot4" : "<TD>connected");
        } else {
            out_puts(&out, "<TD>disconnected\n");
        }
        out_puts(&out, "<TR><TD>Parameters:<TD>\n");
        out_puts(&out, "<table border=\"0\" cellpadding=\"0\"><tbody valign=top>\n");
        out_width_row(&out, param_widths);
        parameter_rows(out, i, phys);
        out_puts(&out, "</tbody></TABLE>\n");
        // Values other than 0, 1, 6 and 7 (8 included) are named "unknown" by sp_mode_name but
        // still print their number.
        int mode = statuspage_language(i);
        out_printf(&out, "<TR><TD>Sp mode(%d):<TD>%s (%d)\n", i, sp_mode_name(mode), mode);
        if (i == epson) epson_rows(out, i);
    }
    out_puts(&out, "</tbody></TABLE>\n");
    return static_cast<int>(out.len);
}

int statuspage_language(int port) {
    // A fixed sp_mode other than 5 is returned as stored; only Auto looks at the printer's command
    // set.
    if (g_params.sp_mode != 5) return g_params.sp_mode;
    const char* cmd = port_cmd(port);
    if (!cmd) return PAGE_LANG_TEXT;
    // The checks are tried in order and are case-sensitive, so a command set naming both
    // PostScript and ZPL counts as PostScript; "PCL,ZPL" gives 7.
    if (strstr(cmd, "PostScript")) return PAGE_LANG_POSTSCRIPT;
    if (strstr(cmd, "DMI") || strstr(cmd, "DMW") || strstr(cmd, "DPL")) return PAGE_LANG_DATAMAX;
    if (strstr(cmd, "Z2") || strstr(cmd, "ZPL")) return PAGE_LANG_ZPL;
    if (strstr(cmd, "ESCPAGES-03")) return PAGE_LANG_ESCPAGE;
    return PAGE_LANG_TEXT;
}
