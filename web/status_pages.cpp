// The status pages of the web interface.
#include "web/status_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/bonjour.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "net/sntp.h"
#include "ports/device_id.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "services/job_history.h"
#include "services/mail/mail.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "snmp/printer_traps.h"
#include "snmp/printer_values.h"
#include "web/page_table.h"

namespace {

constexpr size_t STATUS_BLOCK_SIZE = 16384;  // a status block of another subsystem
// Eight ports' displays: 8 lines of 64 characters, each written as at most
// six characters, and the markup around them.
constexpr size_t DISPLAY_AREA_SIZE =
    PORT_MAX * (256 + DISPLAY_LINES_MAX * (6 * DISPLAY_WIDTH_MAX + 128));

// Object identifiers as sub-identifiers after 1.3.
constexpr uint32_t PRT_SERIAL_NUMBER[] = {6, 1, 2, 1, 43, 5, 1, 1, 17, 1};
constexpr uint32_t HR_MEMORY_SIZE[] = {6, 1, 2, 1, 25, 2, 2, 0};
constexpr uint32_t HALVANI_FIRMWARE[] = {6, 1, 4, 1, 3952, 43, 5, 4, 1, 5, 1};
constexpr uint32_t TESSANE_FIRMWARE[] = {6, 1, 4, 1, 33241, 1, 4, 3};
constexpr uint32_t DISPLAY_LINES[] = {6, 1, 2, 1, 43, 5, 1, 1, 11, 1};
constexpr uint32_t DISPLAY_CHARS[] = {6, 1, 2, 1, 43, 5, 1, 1, 12, 1};
constexpr uint32_t DISPLAY_TEXT[] = {6, 1, 2, 1, 43, 16, 5, 1, 2, 1};
constexpr uint32_t HP_DISPLAY[] = {6, 1, 4, 1, 11, 2, 3, 9, 4, 2, 1, 1, 2, 20, 2, 1};

// The printer status cell of an `Osva` printer: the rows its alert table
// reported, each asked anew whether it is active (column 2), listed by its
// description, in red for severity 3 (column 5); "OK" with none active.
// A printer that has stopped answering costs each read its whole time-out:
// past this the remaining rows show their cached flag, so that the page
// does not wait a time-out for every row.
constexpr Tick OSVA_CELL_REFRESH_TICKS = 3 * TICKS_PER_SECOND;

void osva_alert_cell(HtmlOut* out, int port) {
    bool any = false;
    Tick begin = ticks_now();
    for (int r = 1; r < PRINTER_ALERT_ROWS; ++r) {
        if (!printer_alert_row(r) || printer_alert_row(r)->number != r) continue;
        SnmpOid o;
        const uint8_t active[] = {0x2B, 6, 1, 4, 1, 0xA6,
                                  0x07, 4, 1, 1, 2, static_cast<uint8_t>(r)};
        memcpy(o.content, active, sizeof active);
        o.length = sizeof active;
        SnmpValue v;
        bool read = ticks_now() - begin < OSVA_CELL_REFRESH_TICKS && mib_get(&o, &v, port) == 0 &&
                    snmp_is_integer_type(v.type);
        // The read may wait: the row is looked at again afterwards.
        PrinterAlertRow* a = printer_alert_row(r);
        if (a->number != r) continue;
        if (read) a->active = v.integer != 0;
        if (!a->active) continue;
        any = true;
        const std::string label(a->description ? a->description : "");
        bool red = a->value == 3;
        if (red) out_puts(out, "<font color=\"red\"> ");
        html_escape(out, label.c_str());
        out_puts(out, red ? " </font><br>" : "<br>");
    }
    if (!any) out_printf(out, "%s<br>", ui_text(TXT_OK, 0, 0));
}

void escape_bytes(HtmlOut* out, const uint8_t* data, int length) {
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    html_escape(out, text.c_str());
}

void status_start(WebConnection* wc, const char* heading) {
    page_head(wc, PAGE_NONE, nullptr, 0, heading);
    page_title_block(&wc->out, ui_text(TXT_STATUS, 0, 0), heading, web_local_address(wc), nullptr);
}

void status_end(WebConnection* wc) {
    page_reload_button(wc);
    page_end(wc);
}

// A status block of another subsystem, in HTML.
void status_block(HtmlOut* out, int (*provider)(char*, size_t, int)) {
    std::vector<char> text(STATUS_BLOCK_SIZE);
    int n = provider(text.data(), text.size(), 2);
    if (n > 0) out_put(out, text.data(), strnlen(text.data(), static_cast<size_t>(n)));
}

// --- The printer port page ----------------------------------------------------------------

// A column of the page.  Its port object is looked up at each use: a
// printer behind a session may go, and its object with it, while the page
// waits for another printer's answer or for its own output to drain.
struct PortColumn {
    int index;
    bool mib;  // the port answers management objects
    PeripheralIO* top() const { return g_port_top[index]; }
};

// The physical port's PJL monitor, if it runs one.  It goes when the printer
// does, so a page asks anew after anything that may wait.
PJL_Parser* port_monitor(int index) {
    PeripheralIO* physical = g_port_physical[index];
    if (physical && physical->pjl) return physical->pjl;
    PeripheralIO* top = g_port_top[index];
    return top ? top->pjl : nullptr;
}

bool port_has_mib_access(int index) {
    PeripheralIO* top = g_port_top[index];
    PeripheralIO* physical = g_port_physical[index];
    if (!top) return false;
    if (top->connected && top->has_mib_access(0, 0)) return true;
    if (top->type == PORT_TYPE_SESSION) return true;
    if (physical && (physical->type == PORT_TYPE_USB || physical->type == PORT_TYPE_PARALLEL) &&
        physical->pjl)
        return true;
    return index == 0 && g_product.device_types[0] == 'E';
}

void row_start(HtmlOut* out, UiText label, bool top) {
    out_printf(out, "<TR><TD%s>%s", top ? " VALIGN=TOP" : "",
               label != TXT_NONE ? ui_text(label, 0, 0) : "");
}

void status_word_cell(HtmlOut* out, uint32_t status) {
    if (status == 0) {
        out_printf(out, "%s<BR>", ui_text(TXT_OK, 0, 0));
        return;
    }
    static const struct {
        uint32_t bit;
        UiText text;
    } plain[] = {{0x0040, TXT_WARMING_UP}, {0x0080, TXT_OFFLINE}, {0x0200, TXT_NO_SELECT}},
      red[] = {{0x0002, TXT_PAPER_EMPTY},         {0x0008, TXT_COVER_OPEN},
               {0x0004, TXT_TONER_LOW},           {0x0010, TXT_TONER_EMPTY},
               {0x0001, TXT_PAPER_JAM},           {0x0020, TXT_TONER_CARTRIDGE},
               {0x8000, TXT_MISCELLANEOUS_ERROR}, {0x0100, TXT_ENGINE_ERROR},
               {0x0400, TXT_PAPER_LOW},           {0x4000, TXT_SERVICE_CALL},
               {0x1000, TXT_MANUAL_FEED}};
    for (const auto& f : plain)
        if (status & f.bit) out_printf(out, " %s<BR>", ui_text(f.text, 0, 0));
    for (const auto& f : red)
        if (status & f.bit)
            out_printf(out, "<FONT COLOR=\"RED\"> %s </FONT><BR>", ui_text(f.text, 0, 0));
}

// The front-panel display of a port with MIB access; 1 when it got a line.
int display_cell(HtmlOut* out, int port) {
    int32_t lines = 0, width = 0;
    const PrinterOid text_oid = printer_oid(DISPLAY_TEXT);
    int skip = 0;
    const PrinterOid* line_oid = &text_oid;
    const PrinterOid hp_oid = printer_oid(HP_DISPLAY);
    if (!printer_get_int(port, printer_oid(DISPLAY_LINES), 9, &lines) ||
        !printer_get_int(port, printer_oid(DISPLAY_CHARS), 9, &width)) {
        if (g_port_top[port]->maker != MAKER_HP) return 0;
        lines = 4;
        width = 16;
        line_oid = &hp_oid;
        skip = 2;
    }
    // Counts from the printer: at most 8 lines of at most 64 characters.
    if (lines < 0) lines = 0;
    if (lines > DISPLAY_LINES_MAX) lines = DISPLAY_LINES_MAX;
    if (width < 0) width = 0;
    if (width > DISPLAY_WIDTH_MAX) width = DISPLAY_WIDTH_MAX;
    int shown = 0;
    for (uint32_t line = 1; line <= static_cast<uint32_t>(lines); ++line) {
        SnmpValue v;
        if (!printer_get_value(port, *line_oid, &line, 1, skip ? -1 : 9, &v)) continue;
        pport_display_line(out, &v, skip, width);
        ++shown;
    }
    return shown;
}

// An INFO table's data rows, their fields apart by blanks.
std::vector<std::string> pjl_info_html(const std::string& block) {
    std::vector<std::string> rows;
    std::string row;
    for (int r = 0; pjl_info_row(block, true, r, &row); ++r) {
        for (char& ch : row)
            if (ch == '\t') ch = ' ';
        rows.push_back(row);
    }
    return rows;
}

// An INFO list's entries joined by separator.
std::string pjl_info_join(const std::string& block, const char* separator) {
    std::string text, row;
    for (int r = 0; pjl_info_row(block, false, r, &row); ++r) text += (r ? separator : "") + row;
    return text;
}

// The tray, toner and media rows of the printer port page, from each
// port's PJL monitor.  Each cell's texts are taken whole from the monitor
// before they are written: a write may wait, and the printer and its
// monitor may go meanwhile.  Task only: the tray status may be asked anew.
void pport_kvex_rows(HtmlOut* out, const std::vector<PortColumn>& columns) {
    using Texts = std::vector<std::string>;
    // A tray table's rows each end in "<BR>"; the other cells are one text.
    auto rows = [&](UiText label, const char* after, auto cell) {
        row_start(out, label, true);
        for (const PortColumn& c : columns) {
            out_puts(out, "<TD>");
            if (PJL_Parser* m = port_monitor(c.index)) pport_texts_cell(out, cell(c, m), after);
        }
        out_puts(out, "</TR>\n");
    };
    rows(TXT_IN_TRAY_INFO, "<BR>",
         [](const PortColumn&, PJL_Parser* m) { return pjl_info_html(m->in_trays); });
    rows(TXT_IN_TRAY_STATUS, "<BR>", [](const PortColumn& c, PJL_Parser*) {
        // Asking for the first tray's state refreshes the printer's tray
        // status when it is old; this may wait.
        PortValue v;
        if (PeripheralIO* top = c.top()) top->request(PORT_REQ_INPUT_STATE, &v);
        PJL_Parser* m = port_monitor(c.index);
        return m ? pjl_info_html(m->in_tray_states) : Texts();
    });
    rows(TXT_OUT_TRAY_INFO, "",
         [](const PortColumn&, PJL_Parser* m) { return Texts{pjl_info_join(m->out_trays, ", ")}; });
    rows(TXT_PAPER_INFO, "",
         [](const PortColumn&, PJL_Parser* m) { return Texts{pjl_info_join(m->papers, ", ")}; });
    bool toner = false;
    for (const PortColumn& c : columns) {
        PJL_Parser* m = port_monitor(c.index);
        toner = toner || (m && m->black_toner >= 0);
    }
    if (toner)
        rows(TXT_BLACK_TONER, "", [](const PortColumn&, PJL_Parser* m) {
            return Texts{m->black_toner >= 0 ? std::to_string(m->black_toner) + " %" : ""};
        });
    rows(TXT_WASTE_TONER, "", [](const PortColumn&, PJL_Parser* m) {
        return Texts{m->waste_toner == 5 ? "Not full" : m->waste_toner == 100 ? "Full" : ""};
    });
    rows(TXT_MEDIA_TYPES, "", [](const PortColumn&, PJL_Parser* m) {
        std::string text;
        for (int n = 1; n <= m->media_type_count; ++n) {
            std::string name = pjl_media_name(m, n);
            if (name.empty()) break;
            text += name + "[" + pjl_media_weight(m, name) + "] ";
        }
        return Texts{text};
    });
}

using Columns = std::vector<PortColumn>;

// The page's columns: every port but the serial ones.
Columns pport_columns() {
    Columns columns;
    for (int i = 0; i < g_port_count && i < PORT_MAX; ++i)
        if (g_port_kind[i] != PORT_KIND_SERIAL)
            columns.push_back(PortColumn{i, port_has_mib_access(i)});
    return columns;
}

// Printers of the maker Kvex report trays, toner and media through PJL:
// those rows are shown when one of them runs a monitor.
bool pport_any_kvex(const Columns& columns) {
    bool kvex = false;
    for (const PortColumn& c : columns)
        kvex = kvex || (port_monitor(c.index) && c.top() && c.top()->maker == MAKER_KVEX);
    return kvex;
}

// The table's start, its column widths and, with more than one port, the
// ports' names.
void pport_table_head(HtmlOut* out, const Columns& columns) {
    out_puts(out, TABLE_START);
    std::vector<int> widths(columns.size() + 2, 200);
    widths.back() = 0;
    out_width_row(out, widths.data());
    out_puts(out, "\n");
    if (g_port_count > 1) {
        out_puts(out, "<TR><TD>");
        for (const PortColumn& c : columns)
            out_printf(out, "<TH ALIGN=LEFT>%s", port_name(c.index));
        out_puts(out, "</TR>\n");
    }
}

// A row of one text per port.
void pport_text_row(HtmlOut* out, const Columns& columns, UiText label, const char* (*field)(int)) {
    row_start(out, label, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        const char* t = field(c.index);
        const std::string text(t ? t : "");  // the port's text may go while a write waits
        html_escape(out, text.c_str());
    }
    out_puts(out, "</TR>\n");
}

// A row of one text per monitor, " %s " around it.
void pport_monitor_row(HtmlOut* out, const Columns& columns, UiText label,
                       const char* (*field)(PJL_Parser*)) {
    row_start(out, label, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        PJL_Parser* m = port_monitor(c.index);
        if (!m) continue;
        const std::string text(field(m));  // the monitor may go while a write waits
        out_puts(out, " ");
        html_escape(out, text.c_str());
        out_puts(out, " ");
    }
    out_puts(out, "</TR>\n");
}

// The PJL status texts (" [%s] "), or the HP printer's serial number
// (" [%s]"); the row is left out when no port has either.
void pport_notes_row(HtmlOut* out, const Columns& columns) {
    struct Note {
        std::string text;
        bool serial = false;
    };
    std::vector<Note> notes;
    bool any_note = false;
    for (const PortColumn& c : columns) {
        Note note;
        const char* pjl = port_pjl_status(c.index);
        if (pjl && pjl[0]) {
            note.text = pjl;
        } else if (c.mib && c.top() && c.top()->maker == MAKER_HP) {
            SnmpValue v;
            const uint8_t* data = nullptr;
            int n = printer_get_value(c.index, printer_oid(PRT_SERIAL_NUMBER), nullptr, 0, -1, &v)
                        ? printer_value_octets(v, 0, &data)
                        : 0;
            if (n > 128) n = 128;
            if (n > 0)
                note.text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
            note.serial = true;
        }
        any_note = any_note || !note.text.empty();
        notes.push_back(note);
    }
    if (!any_note) return;
    row_start(out, TXT_NONE, false);
    for (const Note& note : notes) {
        out_puts(out, "<TD>");
        if (note.text.empty()) continue;
        out_puts(out, " [");
        html_escape(out, note.text.c_str());
        out_puts(out, note.serial ? "]" : "] ");
    }
    out_puts(out, "</TR>\n");
}

// The printers' status: an Osva printer's alert table, any other's status
// word.
void pport_status_row(HtmlOut* out, const Columns& columns) {
    row_start(out, TXT_PRINTER_PORT, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD VALIGN=TOP>");
        if (c.top() && c.top()->connected && c.top()->is_osva()) {
            osva_alert_cell(out, c.index);
            continue;
        }
        status_word_cell(out, port_status(c.index));
    }
    out_puts(out, "</TR>\n");
}

void pport_emulation_row(HtmlOut* out, const Columns& columns) {
    row_start(out, TXT_PRINTER_EMULATION, true);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        const char* cmd = port_cmd(c.index);
        pport_emulation_cell(out, cmd ? cmd : "");
    }
    out_puts(out, "</TR>\n");
}

// The printers' memory in KByte: an HP printer's from its host resources,
// another's from its storage table.
void pport_memory_row(HtmlOut* out, const Columns& columns) {
    row_start(out, TXT_PRINTER_MEMORY, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        int32_t kb = 0;
        bool got = false;
        if (c.mib && c.top() && c.top()->maker == MAKER_HP) {
            int32_t size;
            got = printer_get_int(c.index, printer_oid(HR_MEMORY_SIZE), -1, &size);
            kb = size;
        } else if (c.mib) {
            got = storage_size_kb(c.index, &kb);
        }
        if (got) out_printf(out, "%d KByte", kb);
    }
    out_puts(out, "</TR>\n");
}

// A printer's firmware, by its maker: from its management objects, its
// port's identity (Epson) or its PJL replies (the Nuv edition).
void pport_firmware_cell(HtmlOut* out, const PortColumn& c) {
    SnmpValue v;
    const uint8_t* data = nullptr;
    int n = 0;
    int maker = c.top() ? c.top()->maker : MAKER_UNKNOWN;
    if (c.mib && (maker == MAKER_KVEX || maker == MAKER_HALVANI)) {
        uint32_t number = static_cast<uint32_t>(c.index + 1);
        if (printer_get_value(c.index, printer_oid(HALVANI_FIRMWARE), &number, 1, -1, &v))
            n = printer_value_octets(v, 0, &data);
    } else if (maker == MAKER_TESSANE) {
        SnmpOid o;
        if (printer_oid_encode(printer_oid(TESSANE_FIRMWARE), nullptr, 0, &o) &&
            mib_getnext(&o, &v, c.index) == 0)
            n = printer_value_octets(v, 0, &data);
        if (n > 127) n = 127;
    } else if (maker == MAKER_EPSON) {
        // The firmware name the Epson printer's port reads from its identity.
        char firmware[128];
        PortValue pv;
        pv.text = firmware;
        pv.size = sizeof firmware;
        if (c.top()->request(PORT_REQ_FIRMWARE, &pv) == 0 && pv.length > 0)
            escape_bytes(out, reinterpret_cast<const uint8_t*>(firmware),
                         pv.length < pv.size ? pv.length : pv.size - 1);
    } else if (g_editions.nuv && c.top() && c.top()->pjl) {
        // The firmware text that the printer's PJL replies gave.
        const std::string firmware(c.top()->pjl->firmware);
        out_puts(out, " ");
        html_escape(out, firmware.c_str());
        out_puts(out, " ");
    }
    if (n > 0) escape_bytes(out, data, n);
}

void pport_firmware_row(HtmlOut* out, const Columns& columns) {
    row_start(out, TXT_PRINTER_FIRMWARE, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        pport_firmware_cell(out, c);
    }
    out_puts(out, "</TR>\n");
}

// The printers' page counts: from the management objects, or an Epson
// printer's status text.
void pport_pages_row(HtmlOut* out, const Columns& columns) {
    row_start(out, TXT_PRINTER_COUNTER, false);
    for (const PortColumn& c : columns) {
        out_puts(out, "<TD>");
        int32_t count = 0;
        bool known = c.mib && page_counter_get(c.index, &count);
        if (!known && c.top() && c.top()->maker == MAKER_EPSON) {
            PortValue pv;
            known = c.top()->request(PORT_REQ_PAGE_COUNTER, &pv) == 0;
            count = pv.number;
        }
        if (!known) continue;
        // UI texts 120 and 121 hold one "%ld".
        const char* format =
            ui_text(c.top() && c.top()->is_type_p() == 1 ? TXT_N_PAGES : TXT_N_LINES, 0, 0);
        const char* mark = strstr(format, "%ld");
        if (!mark) continue;
        out_put(out, format, static_cast<size_t>(mark - format));
        out_printf(out, "%ld", static_cast<long>(count));
        out_puts(out, mark + 3);
    }
    out_puts(out, "</TR>\n");
}

// The printers' displays.  The row is written only when some port shows a
// line: the cells wait in an area that holds eight full displays.
void pport_display_row(HtmlOut* out, const Columns& columns) {
    HtmlOut cells;
    std::vector<char> area(DISPLAY_AREA_SIZE);
    out_init(&cells, area.data(), area.size());
    int lines = 0;
    for (const PortColumn& c : columns) {
        out_puts(&cells,
                 "<TH ALIGN=\"left\" VALIGN=TOP><TABLE BORDER=\"0\" CELLSPACING=\"0\" "
                 "CELLPADDING=\"0\">");
        if (c.mib && c.top()) lines += display_cell(&cells, c.index);
        out_puts(&cells, "</TABLE></TH>\n");
    }
    if (lines == 0) return;
    row_start(out, TXT_PRINTER_DISPLAY, false);
    out_puts(out, "</TD>\n");
    out_put(out, cells.buf, cells.len);
    out_puts(out, "</TR>\n");
}

}  // namespace

// --- Cells ---------------------------------------------------------------------------------

void pport_display_line(HtmlOut* out, const SnmpValue* value, int skip, int width) {
    if (width < 0) width = 0;
    if (width > DISPLAY_WIDTH_MAX) width = DISPLAY_WIDTH_MAX;
    const uint8_t* data = nullptr;
    int n = printer_value_octets(*value, skip, &data);
    if (n > width) n = width;
    out_puts(out, "<TR><TD BGCOLOR=\"#D0D0D0\" NOWRAP><FONT COLOR=\"#000000\"><tt><b>");
    int written = 0;
    for (int i = 0; i < n && data[i]; ++i, ++written) {
        if (data[i] == ' ') {
            out_puts(out, "&nbsp;");
        } else {
            escape_bytes(out, data + i, 1);
        }
    }
    for (; written < width; ++written) out_puts(out, "&nbsp;");
    out_puts(out, "</tt></b></FONT></TD></TR>\n");
}

void pport_emulation_cell(HtmlOut* out, const char* text) {
    const std::string copy(text);  // the port's text may go while a write waits
    const char* cmd = copy.c_str();
    size_t end = strcspn(cmd, ";");
    for (size_t start = 0; start < end;) {
        size_t n = strcspn(cmd + start, ",;");
        if (start + n > end) n = end - start;
        std::string item(cmd + start, n);
        html_escape(out, item.c_str());
        out_puts(out, " <BR>");
        start += n + 1;
    }
}

void pport_texts_cell(HtmlOut* out, const std::vector<std::string>& texts, const char* after) {
    for (const std::string& text : texts) {
        html_escape(out, text.c_str());
        out_puts(out, after);
    }
}

// --- Pages ---------------------------------------------------------------------------------

void get_status_general(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    status_start(wc, ui_text(TXT_GENERAL, 0, 0));
    out_puts(out,
             "<BR><table border=\"0\" cellpadding=\"2\" width=\"80%\"><tbody valign=\"center\">\n");
    auto row = [out](UiText label, const char* value) {
        out_printf(out, "<TR><TD> %s<TD> ", ui_text(label, 0, 0));
        html_escape(out, value);
    };
    char text[256];
    row(TXT_DEFAULT_PRINT_SERVER_NAME, g_product.default_name);
    row(TXT_HARDWARE_ADDRESS, mac_text(g_product.ethaddr0));
    snprintf(text, sizeof text, "%03d%04d%02d%05ld", static_cast<int>(g_product.hw_project),
             static_cast<int>(g_product.year), static_cast<int>(g_product.month),
             static_cast<long>(g_product.serial_no));
    row(TXT_SERIAL_NUMBER, text);
    row(TXT_PRINT_SERVER_MODEL, g_product.product_name);
    row(TXT_DESCRIPTION, g_params.sys_descr ? g_params.sys_descr : "");
    uint32_t release = software_params.software_release;
    snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(release >> 24),
             static_cast<int>((release >> 16) & 0xff), static_cast<int>(release & 0xffff));
    row(TXT_SYSTEM_VERSION, text);
    if (const char* dash = strrchr(software_version_text(), '-'))
        row(TXT_SOFTWARE_VERSION, dash + 1);
    snprintf(text, sizeof text, "%d.%d", static_cast<int>(g_product.hw_major),
             static_cast<int>(g_product.hw_minor));
    row(TXT_HARDWARE_VERSION, text);
    out_printf(out, "<TR><TD> %s<TD> ", ui_text(TXT_NETWORK, 0, 0));
    net_interface(text, sizeof text, 1);  // the device's own HTML
    out_puts(out, text);
    format_tick_time(text, sizeof text, ticks_now(), "%FT%T%z %Z");
    row(TXT_DATE_AND_TIME, text);
    out_printf(out, "%s<HR>", TABLE_END);
    status_end(wc);
}

void get_status_pport(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    status_start(wc, ui_text(TXT_PRINTER_PORT_TITLE, 0, 0));
    const Columns columns = pport_columns();
    const bool kvex = pport_any_kvex(columns);
    pport_table_head(out, columns);
    pport_text_row(out, columns, TXT_PRINTER_MODEL, port_model);
    pport_notes_row(out, columns);
    pport_text_row(out, columns, TXT_MANUFACTURER, port_maker);
    pport_status_row(out, columns);
    if (kvex)
        out_printf(out, "<TR HEIGHT=\"0\"  BGCOLOR=\"grey\">  <TD COLSPAN=\"%d\"> </TR>\n",
                   static_cast<int>(columns.size()) + 1);
    pport_emulation_row(out, columns);
    pport_memory_row(out, columns);
    pport_firmware_row(out, columns);
    if (kvex) {
        pport_monitor_row(out, columns, TXT_ENGINE_VERSION_KVEX,
                          [](PJL_Parser* m) -> const char* { return m->engine_firmware; });
        pport_monitor_row(out, columns, TXT_ASSET_NUMBER,
                          [](PJL_Parser* m) -> const char* { return m->asset; });
    } else if (g_editions.nuv) {
        pport_monitor_row(out, columns, TXT_ENGINE_VERSION,
                          [](PJL_Parser* m) -> const char* { return m->engine_firmware; });
    }
    pport_pages_row(out, columns);
    if (!g_editions.tessane) pport_display_row(out, columns);
    if (kvex) pport_kvex_rows(out, columns);
    out_printf(out, "%s<HR>", TABLE_END);
    status_end(wc);
}

void get_status_bonjour(WebConnection* wc) {
    status_start(wc, "Bonjour");
    status_block(&wc->out, bonjour_status_block);
    status_end(wc);
}

void get_status_mail(WebConnection* wc) {
    status_start(wc, ui_text(TXT_MAIL, 0, 0));
    status_block(&wc->out, mail_status_block);
    status_end(wc);
}

void jobs_clear_button(WebConnection* wc) {
    out_printf(&wc->out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/clrhistory",
               wc->language);
    out_printf(&wc->out, "<INPUT TYPE=SUBMIT VALUE=\"%s\">%s", ui_text(TXT_CLEAN_UP_HISTORY, 0, 0),
               "</FORM>\n");
}

void get_status_jobs(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_JOB_HISTORY_TITLE, 0, 0));
    page_title_block(out, ui_text(TXT_STATUS, 0, 0), ui_text(TXT_JOB_HISTORY_TITLE, 0, 0),
                     web_local_address(wc), nullptr);
    // The history takes the room left in the output area: 64 rows need
    // more than a status block's.
    std::vector<char> text(std::max<size_t>(out_room(out), 1));
    int last = 0;
    int n = job_history_page(text.data(), text.size(), 2, &last, -1);
    if (n > 0) out_put(out, text.data(), strnlen(text.data(), static_cast<size_t>(n)));
    out_printf(out, "<hr>%s<tr><th align=\"left\" width=\"400\"> ", TABLE_START);
    jobs_clear_button(wc);
    out_puts(out, "<th align=\"right\" width=\"400\" > ");
    page_reload_button(wc);
    out_printf(out, "</th>%s", TABLE_END);
    page_end(wc);
}

void get_status_ipv6(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    status_start(wc, "IPv6");
    out_puts(out, TABLE_START);
    const int widths[] = {130, 130, 0};
    out_width_row(out, widths);
    if (g_params.ipv6) {
        out_printf(out, "\n<TR><TD>%s<TD>", ui_text(TXT_IPV6_ADDRESSES, 0, 0));
        Node list;
        net_collect_addresses(&list, net_active_ifname());
        for (Node* n = list.next; n != &list; n = n->next) {
            auto* e = reinterpret_cast<NetAddrEntry*>(n);
            char text[INET6_ADDRSTRLEN];
            if (e->family == AF_INET6 && inet_ntop(AF_INET6, e->addr, text, sizeof text))
                out_printf(out, "%s<br>", text);
        }
        net_free_addresses(&list);
        status_block(out, ipv6_route_page);
    }
    out_printf(out, "</TD></TR>%s<BR><hr>", TABLE_END);
    status_end(wc);
}
