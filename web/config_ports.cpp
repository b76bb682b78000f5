// The configuration pages of the printer ports.
#include "web/config_ports.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "ports/port_manager.h"
#include "web/config_notify.h"
#include "web/config_pages.h"
#include "web/menu_home.h"
#include "web/page_table.h"

namespace {

// A text field of a logical printer or ThinPrint row: head (with the key's
// number and suffix), the stored text escaped, tail.
void lp_text(HtmlOut* out, const char* head, int n, const char* suffix, const char* value,
             const char* tail) {
    // The head is a printf format that takes the printer's number and the key suffix, so the
    // input's NAME becomes lp<n><suffix>. The stored text is escaped so that a quote in it cannot
    // end the VALUE attribute early.
    out_printf(out, head, n, suffix);
    html_escape(out, text_or_empty(value));
    out_puts(out, tail);
}

// A row of checkboxes, one cell per port: "pp<N>" and suffix.
void port_checkboxes(HtmlOut* out, int ports, const char* suffix, uint8_t PortConfig::*member,
                     const char* cell_end) {
    // One cell per port, named pp<i+1><suffix>; with ports 2 and suffix "_pjl" the boxes are
    // pp1_pjl and pp2_pjl. The member pointer picks which flag of each port's PortConfig sets the
    // box. An empty cell_end leaves each cell for the next tag to close.
    for (int i = 0; i < ports; ++i) {
        char name[32];
        snprintf(name, sizeof name, "pp%d%s", i + 1, suffix);
        out_puts(out, "<TD>");
        form_checkbox(out, name, g_params.pp[i].*member);
        out_puts(out, cell_end);
    }
}

// False when the port has no top peripheral; otherwise the peripheral decides.
bool config_port_is_osva(int index) {
    PeripheralIO* top = g_port_top[index];
    return top && top->is_osva();
}

// The two options carry no VALUE, so the browser sends their text, "ASCII" or "PostScript". n is
// 1-based, hence lp[n - 1].
void lp_mode_select(HtmlOut* out, int n) {
    uint8_t mode = g_params.lp[n - 1].mode;
    out_printf(out, "<TD>%s <TD><SELECT NAME=\"lp%d%s\" SIZE=1><OPTION %s>%s<OPTION %s>%s",
               ui_text(TXT_BANNER_PAGE_MODE, 0, 0), n, "_mode",
               mode == LP_MODE_ASCII ? "SELECTED" : "", "ASCII",
               mode == LP_MODE_POSTSCRIPT ? "SELECTED" : "", "PostScript");
    // Any other stored mode gets a kept option, which sends back the text the parser reads for
    // lp<n>_mode. A page saved without edits therefore keeps that mode.
    if (mode != LP_MODE_ASCII && mode != LP_MODE_POSTSCRIPT) {
        char key[32], stored[32];
        snprintf(key, sizeof key, "lp%d_mode", n);
        config_stored_text(key, stored, sizeof stored);
        config_keep_option(out, stored, nullptr);
    }
    out_puts(out, "</SELECT>\n");
}

// prt_port is stored 0-based while the option values are 1-based. Port index 0 is sent as "1".
void lp_port_select(HtmlOut* out, int n, int ports) {
    int current = g_params.lp[n - 1].prt_port;
    out_printf(out, "<TD>%s <TD><SELECT NAME=\"lp%d%s\" SIZE=1>", ui_text(TXT_PRINTER_PORT, 0, 0),
               n, "_prt_port");
    for (int i = 0; i < ports; ++i) {
        out_printf(out, "<OPTION VALUE=%d %s>", i + 1, current == i ? "SELECTED" : "");
        html_escape(out, port_name(i));
    }
    // A stored port beyond the ports present is kept as one more option. With 2 ports and prt_port
    // 3, no listed option is selected and the kept option sends "4".
    if (current >= ports) {
        char stored[8];
        snprintf(stored, sizeof stored, "%d", current + 1);
        config_keep_option(out, stored, nullptr);
    }
    out_puts(out, "</SELECT>\n");
}

}  // namespace

// Pages 85 to 92 map to printers 1 to 8; for example, page 87 gives 3. Page 84 and any page
// outside that range fall back to printer 1.
int lprinter_of_page(int page) {
    if (page > PAGE_CONFIG_LPRINTER && page <= PAGE_CONFIG_LPRINTER8)
        return page - PAGE_CONFIG_LPRINTER;
    return 1;
}

// Each row appears only when the store accepts the pp1 key of its family on this board. The pp1
// key stands for every port's key of that family. Column headings with port names appear only when
// there is more than one port.
void get_config_pprinter(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_PRINTER_PORT_TITLE, 0, 0), nullptr);
    int ports = params_printer_ports();
    uint32_t board = g_product.hw_project;
    bool tessane_b = board == HW_TESSANE_B;
    bool ecp_board = tessane_b || board == HW_NUV;
    // With no ports, an ECP board still gets the table. Its rows then have labels but no port
    // cells, because every port loop runs zero times.
    if (ports == 0 && !ecp_board) {
        form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
        return;
    }
    out_puts(out, TABLE_START);
    static const int widths[] = {300, 100, 100, 0};
    out_width_row(out, widths);
    out_puts(out, "<tr><td>");
    if (ports > 1) {
        for (int i = 0; i < ports; ++i) {
            out_puts(out, "<th align=\"left\">");
            html_escape(out, port_name(i));
            out_puts(out, "</th>");
        }
    }
    if (config_key_settable("pp1_1284_4")) {
        out_printf(out, "<TR><TD>%s", ui_text(TXT_1284_4_MLC, 0, 0));
        port_checkboxes(out, ports, "_1284_4", &PortConfig::ieee1284_4, "");
    }
    bool any_osva = false;
    // The panel row appears if at least one port is an OSVA port. Ports that are not get an empty
    // cell, so the columns stay under their port headings.
    for (int i = 0; i < ports; ++i) any_osva = any_osva || config_port_is_osva(i);
    if (any_osva && config_key_settable("pp1_panel")) {
        out_printf(out, "<TR><TD>%s</TD>", ui_text(TXT_CONFIGURATION_VIA_PRINTER_PANEL, 0, 0));
        for (int i = 0; i < ports; ++i) {
            out_puts(out, "<TD>");
            if (config_port_is_osva(i)) {
                char name[32];
                snprintf(name, sizeof name, "pp%d%s", i + 1, "_panel");
                form_checkbox(out, name, g_params.pp[i].panel);
            }
            out_puts(out, "</TD>");
        }
    }
    // PJL and the port mode have no row on a Tessane B board. ECP has a row only on that board and
    // on NUV.
    if (!tessane_b && config_key_settable("pp1_pjl")) {
        out_printf(out, "<TR><TD>%s", ui_text(TXT_PJL, 0, 0));
        port_checkboxes(out, ports, "_pjl", &PortConfig::pjl, "</TD>");
    }
    if (ecp_board && config_key_settable("pp1_ecp")) {
        out_printf(out, "<TR><TD>%s</TD>", ui_text(TXT_ECP_MODE, 0, 0));
        port_checkboxes(out, ports, "_ecp", &PortConfig::ecp, "</TD>");
    }
    if (!tessane_b && config_key_settable("pp1_port_mode")) {
        out_printf(out, "<TR><TD>%s", ui_text(TXT_PORT_MODE, 0, 0));
        for (int i = 0; i < ports; ++i) {
            // Value 1 means unidirectional and 0 bidirectional. Any other stored number, such as
            // 2, gets a kept option that sends "2", so saving the page leaves it as stored.
            int mode = g_params.pp[i].port_mode;
            out_printf(out,
                       "<TD ALIGN=CENTER><SELECT NAME=\"pp%d_port_mode\" SIZE=1>\n"
                       "<OPTION VALUE=%d %s>%s\n<OPTION VALUE=%d %s>%s\n",
                       i + 1, 1, mode == 1 ? "SELECTED" : "", ui_text(TXT_UNIDIRECTIONAL, 0, 0), 0,
                       mode == 0 ? "SELECTED" : "", ui_text(TXT_BIDIRECTIONAL, 0, 0));
            if (mode != 0 && mode != 1) {
                char stored[8];
                snprintf(stored, sizeof stored, "%d", mode);
                config_keep_option(out, stored, nullptr);
            }
            out_puts(out, "</SELECT>\n</TD>\n");
        }
    }
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

// The printer comes from the page that was asked for. The grey heading names it, for example
// "<title> 3" for page 87.
void get_config_lprinter(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    int n = lprinter_of_page(wc->target);
    char grey[64];
    snprintf(grey, sizeof grey, "%s %d", ui_text(TXT_LOGICAL_PRINTER_TITLE, 0, 0), n);
    config_page_start(wc, ui_text(TXT_LOGICAL_PRINTERS, 0, 0), grey);
    out_puts(out, TABLE_START);
    out_puts(out, "<TD>");
    // A row of links, one per logical printer. Link k goes to page PAGE_CONFIG_LPRINTER + k, so k
    // 1 leads to page 85.
    for (int k = 1; k <= LP_COUNT; ++k) {
        char digit[12];
        snprintf(digit, sizeof digit, "%d", k);
        out_puts(out, "<TD WIDTH=15>");
        menu_entry(wc, PAGE_CONFIG_LPRINTER + k, digit, 0, wc->language);
    }
    out_puts(out, TABLE_END);
    out_puts(out, TABLE_START);
    const LogicalPrinter& lp = g_params.lp[n - 1];
    const char* head = "<TR><TD COLSPAN=2>%s<TD COLSPAN=2><INPUT NAME=\"lp%d%s\" VALUE=\"";
    const char* tail = "\" SIZE=38 MAXLENGTH=256></TR>\n";
    const struct {
        UiText label;
        const char* suffix;
        const char* value;
    } texts[] = {{TXT_JOB_START, "_job_start", lp.job_start},
                 {TXT_JOB_END, "_job_end", lp.job_end},
                 {TXT_SEARCH, "_search", lp.search},
                 {TXT_REPLACE, "_replace", lp.replace}};
    // The four texts share one row format and differ only in label, key suffix and stored value.
    for (const auto& t : texts) {
        out_printf(out, head, ui_text(t.label, 0, 0), n, t.suffix);
        html_escape(out, text_or_empty(t.value));
        out_puts(out, tail);
    }
    // On the Tessane edition the page ends after the four texts. The remaining keys of this
    // printer get no fields, so a save leaves them as stored.
    if (!g_editions.tessane) {
        char name[32];
        out_printf(out, "<TR><TD>%s<TD WIDTH=40>", ui_text(TXT_HEX_DUMP_MODE, 0, 0));
        snprintf(name, sizeof name, "lp%d_hexdump", n);
        form_checkbox(out, name, lp.hexdump);
        snprintf(name, sizeof name, "lp%d_mode", n);
        // The mode select appears only where this printer's mode key can be set on the board.
        if (config_key_settable(name)) lp_mode_select(out, n);
        out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_CR_LF, 0, 0));
        snprintf(name, sizeof name, "lp%d_crlf", n);
        form_checkbox(out, name, lp.crlf);
        // Every printer's port field takes its maximum length from lp1_tcp_port.
        out_printf(out, "<TD>%s<TD %s><INPUT NAME=\"lp%d%s\" VALUE=\"%d\" SIZE=5 MAXLENGTH=%d>\n",
                   ui_text(TXT_TCP_IP_PORT, 0, 0), "ALIGN=LEFT", n, "_tcp_port", lp.tcp_port,
                   form_maxlength("lp1_tcp_port"));
        out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_BANNER_PAGE, 0, 0));
        snprintf(name, sizeof name, "lp%d_banner", n);
        form_checkbox(out, name, lp.banner);
        out_printf(out, "<TD>%s<TD>", ui_text(TXT_BINARY_POSTSCRIPT, 0, 0));
        snprintf(name, sizeof name, "lp%d_binary_ps", n);
        form_checkbox(out, name, lp.binary_ps);
        out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_ASCII_POSTSCRIPT, 0, 0));
        snprintf(name, sizeof name, "lp%d_ascii_ps", n);
        form_checkbox(out, name, lp.ascii_ps);
        int ports = params_printer_ports();
        // With a single port there is no select, so a save leaves the stored printer port
        // unchanged.
        if (ports > 1) lp_port_select(out, n, ports);
    }
    out_puts(out, TABLE_END);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

// The port and bandwidth settings come first. A table follows with a row per logical printer,
// holding name, class and driver, limited to 32, 7 and 64 characters.
void get_config_thinprint(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, "ThinPrint&#174;", nullptr);
    out_puts(out, "\n<TR valign=\"top\"><TD colspan=\"4\" ALIGN=\"LEFT\" CELLPADDING=\"4\">\n");
    out_puts(out, TABLE_START);
    static const int widths[] = {80, 10, 10, 240, 0};
    out_width_row(out, widths);
    out_printf(out,
               "\n<TR> <TH colspan=\"2\" align=\"left\" nowrap> %s \n <TD><INPUT NAME=\"%s\" "
               "VALUE=\"%d\" ALIGN=\"RIGHT\" SIZE=7 MAXLENGTH=5>\n",
               ui_text(TXT_THINPRINT_PORT, 0, 0), "tp_port", g_params.tp_port);
    out_printf(out, "\n<TR><TD ALIGN=\"left\" nowrap> %s \n <TD>", ui_text(TXT_BANDWIDTH, 0, 0));
    form_checkbox(out, "tp_bandwidth", g_params.tp_bandwidth);
    // The cast to long matches %ld whatever width the stored field has.
    out_printf(out,
               "<TD><INPUT NAME=\"%s\" VALUE=\"%ld\" ALIGN=\"RIGHT\" SIZE=7 MAXLENGTH=7> "
               "<TD>[bit/s]\n",
               "tp_bandwidthval", static_cast<long>(g_params.tp_bandwidthval));
    out_puts(out, "<TR><TD> </TD></TR>\n");
    out_printf(out, "</TR> %s \n", TABLE_END);
    out_printf(out, "<HR>\n<DIV ALIGN=LEFT>%s%s%s</DIV>\n", GREY_START,
               ui_text(TXT_TP_AUTOCONNECT, 0, 0), GREY_END);
    out_puts(out, TABLE_START);
    static const int columns[] = {20, 100, 100, 100, 0};
    out_width_row(out, columns);
    out_puts(out, "<TR align=\"center\" CELLPADDING=\"4\"> <TH> ID ");
    for (UiText label : {TXT_PRINTER, TXT_CLASS, TXT_DRIVER})
        out_printf(out, "<TH> %s ", ui_text(label, 0, 0));
    // The colspan of 4 covers the ID column and the three headed columns.
    out_printf(out, "<TR HEIGHT=\"0\"  BGCOLOR=\"grey\">  <TD COLSPAN=\"%d\"> </TR>\n", 4);
    // Row n holds logical printer n's lp<n>_prt_name, lp<n>_prt_class and lp<n>_prt_driver. These
    // are the same lp keys the logical printer pages use.
    for (int n = 1; n <= LP_COUNT; ++n) {
        const LogicalPrinter& lp = g_params.lp[n - 1];
        out_printf(out, "<TR align=\"center\"> <TD> <B>%d</B> \n", n);
        const char* head = "<TD> <INPUT NAME=\"lp%d%s\" VALUE=\"";
        lp_text(out, head, n, "_prt_name", lp.prt_name,
                "\" ALIGN=\"LEFT\" SIZE=15 MAXLENGTH=32>\n");
        lp_text(out, head, n, "_prt_class", lp.prt_class,
                "\" ALIGN=\"LEFT\" SIZE=7 MAXLENGTH=7>\n");
        lp_text(out, head, n, "_prt_driver", lp.prt_driver,
                "\" ALIGN=\"LEFT\" SIZE=15 MAXLENGTH=64>\n");
    }
    out_printf(out, "<TR> <TD align=\"right\" colspan=\"%d\">", 4);
    out_printf(out, "<TR> <TD colspan=\"%d\"> \n", 4);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}
