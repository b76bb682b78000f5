// The notification and mail configuration pages.
#include "web/config_notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host_address.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/ui_text.h"
#include "ports/port_manager.h"
#include "snmp/printer_traps.h"
#include "web/config_pages.h"
#include "web/menu_home.h"
#include "web/page_table.h"

namespace {

// The grey heading above a block, used by the mail page and the port mail page: GREY_START, the
// text and GREY_END in a left-aligned DIV.
constexpr const char* HEADING = "<DIV ALIGN=LEFT>%s%s%s</DIV>\n";
// Joined with the language in config_start, so every form posts to "/cgibin/configure_" followed
// by wc->language.
constexpr const char* CONFIGURE = "cgibin/configure";
// Ports below MAIL_PAGES each have a mail page of their own; notify_port_page sends every later
// port to PAGE_CONFIG_MAILNF_LAST with a "port=" query.
constexpr int MAIL_PAGES = PAGE_CONFIG_MAILNF_LAST - PAGE_CONFIG_MAILNF + 1;  // ports 1..6
// One less than the span because trap port pages begin at PAGE_CONFIG_SNMP + 1; PAGE_CONFIG_SNMP
// itself is also read as port 0 by notify_page_port.
constexpr int TRAP_PAGES = PAGE_CONFIG_SNMP_LAST - PAGE_CONFIG_SNMP;          // ports 1..5

// A secret's field: empty, with a placeholder when one is stored.
void secret_input(HtmlOut* out, const char* key, const char* secret, int size) {
    // Only whether a secret is stored reaches the form, as a boolean; the secret's text is never
    // written into the page.
    form_secret_input(out, key, secret && secret[0], true, size);
    out_puts(out, "\n");
}

// A host setting as the form shows it: its stored text (a name, an IPv4 or
// IPv6 literal).  The resolved address is not used: it is 0 until the next
// start, and an empty field would clear the setting at the next save.
const char* host_value(const HostAddress& host) {
    const char* name = text_or_empty(host.name);
    return strcmp(name, "0.0.0.0") == 0 ? "" : name;
}

// The forms are posted: a form's values never land in the address bar, the
// history or a Referer, and only a POST applies them.
void config_start(WebConnection* wc, UiText heading, const char* grey) {
    // The page opens with no page of its own for page_head; the heading text is fetched twice,
    // once for the head and once for the title block.
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(heading, 0, 0));
    page_title_block(&wc->out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(heading, 0, 0),
                     web_local_address(wc), grey);
    // The action carries the UI language, so the answer to the POST comes in the same language.
    out_printf(&wc->out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", CONFIGURE, wc->language);
}

void table_start(HtmlOut* out, const int* widths) {
    out_puts(out, TABLE_START);
    out_width_row(out, widths);
}

// `<INPUT NAME="key" VALUE="value" SIZE=size MAXLENGTH=n>` with the stored text escaped.
void text_input(HtmlOut* out, const char* key, const char* value, int size, bool password) {
    // The stored text goes through html_escape, so a quote in it cannot end the VALUE attribute;
    // the MAXLENGTH comes from the parameter table and is 0 for a key it does not resolve.
    out_printf(out, "<INPUT NAME=\"%s\"%s VALUE=\"", key, password ? " TYPE=PASSWORD" : "");
    html_escape(out, value);
    out_printf(out, "\" SIZE=%d MAXLENGTH=%d>\n", size, form_maxlength(key));
}

// The number is written with %d, unescaped; its MAXLENGTH is the width of the wider end of the
// key's range.
void number_input(HtmlOut* out, const char* key, int value, int size) {
    out_printf(out, "<INPUT NAME=\"%s\" VALUE=\"%d\" ALIGN=RIGHT SIZE=%d MAXLENGTH=%d>", key, value,
               size, form_maxlength(key));
}

// A number row of the accounting blocks: the input and its unit label.
void number_row(HtmlOut* out, const char* key, int value, const char* label, bool escaped) {
    // The empty first cell keeps the input under the value column of the accounting table.
    out_puts(out, "<TR><TD><TD>");
    number_input(out, key, value, 4);
    out_puts(out, " ");
    // Labels from the printer's counter table are escaped; ui_text labels are written as they are.
    if (escaped)
        html_escape(out, label);
    else
        out_puts(out, label);
    out_puts(out, "\n");
}

// The port's printer speaks the Osva family's management.
bool port_is_osva(int port) {
    // A port outside 0..PORT_MAX-1 is checked before g_port_top is indexed and counts as not Osva.
    PeripheralIO* top = port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
    return top && !port_is_null(top) && top->is_osva();
}

// Rows 1-3 of the counter cache once the printer's counter table was read.
bool counter_table_read() {
    // Row 0 is never looked at; one row whose number matches its index and that has a name is
    // enough.
    for (int row = 1; row < PRINTER_COUNTER_ROWS; ++row) {
        const PrinterCounterRow* r = printer_counter_row(row);
        if (r && r->number == row && r->name) return true;
    }
    return false;
}

// The display name of a port, escaped.
void port_label(HtmlOut* out, int port) {
    html_escape(out, port_name(port));
}

// The links to the other ports' pages of a family (serial ports have none),
// then the heading of this port's part.
void port_links(WebConnection* wc, int trap, int port, int columns) {
    HtmlOut* out = &wc->out;
    // A separator row spanning all columns, then the row that holds the links.
    out_printf(out,
               "<tr><td colspan=\"%d\" height=\"40\" align=\"center\"><hr /></td></tr>\n"
               "<tr><td colspan=\"%d\" align=\"center\">",
               columns, columns);
    bool first = true;
    for (int i = 0; i < g_port_count; ++i) {
        // Ports of type code 1 get no link and add no separator; all other ports, this one
        // included, are linked.
        if (port_type_code(i) == 1) continue;  // a serial port takes no notification
        if (!first) out_puts(out, "&nbsp &nbsp &nbsp");
        first = false;
        int query = 0;
        // The page comes from notify_port_page; query is 0 for a port with a page of its own, else
        // its 1-based number, e.g. port index MAIL_PAGES on the mail side gives
        // PAGE_CONFIG_MAILNF_LAST with "?port=" MAIL_PAGES + 1.
        int page = notify_port_page(trap, i, &query);
        out_puts(out, "<A HREF=\"");
        page_url(out, page, wc->language);
        if (query) out_printf(out, "?port=%d", query);
        out_printf(out, "\" TARGET=\"%s\">", "Main");
        port_label(out, i);
        out_puts(out, "</A>\n");
    }
    // After the links, a grey caption of TXT_NOTIFICATION_FOR and this port's name heads the
    // per-port part below.
    out_printf(out, "</td></tr><tr><td colspan=\"%d\" height=\"40\" align=\"center\">%s%s ",
               columns, GREY_START, ui_text(TXT_NOTIFICATION_FOR, 0, 0));
    port_label(out, port);
    out_printf(out, "%s", GREY_END);
}

void recipient_header(HtmlOut* out) {
    // Two bold grey headings, the recipient text with " 1" and " 2", over the two value columns,
    // after an empty label cell.
    const char* r = ui_text(TXT_RECIPIENT, 0, 0);
    out_printf(out, "<TR><TD><TD ALIGN=LEFT><B>%s%s 1%s</B><TD ALIGN=LEFT><B>%s%s 2%s</B></TR>",
               GREY_START, r, GREY_END, GREY_START, r, GREY_END);
}

// The port a family page edits, from the request.
int page_port(WebConnection* wc, int trap) {
    int port = notify_page_port(trap, wc->target, wc->query, g_port_count);
    // A page outside the family gives -1 here; the page then edits port 0.
    return port < 0 ? 0 : port;
}

// The start of a port's mail or trap page: the posted form under the
// family's title (the POP3 password and the trap communities stay
// out of URLs).  The port the page edits.
int family_page_start(WebConnection* wc, int trap) {
    int port = page_port(wc, trap);
    char grey[128];
    // The subtitle is copied into a 128-byte buffer first; snprintf cuts a longer text to 127
    // bytes.
    snprintf(grey, sizeof grey, "%s",
             ui_text(trap ? TXT_SNMP_TRAP_NOTIFICATION : TXT_EMAIL_NOTIFICATION, 0, 0));
    config_start(wc, TXT_NOTIFICATION, grey);
    return port;
}

// The keys of a family's printer error choices: the alert rows (their
// marks bear the same name) and the status bits with their marks.
struct ErrorKeys {
    // Key part of the alert-row checkboxes, also used as their begin and end mark.
    const char* list;
    // Key part of the begin and end marks around the status-bit checkboxes.
    const char* mask_mark;
    // Key part of the status-bit checkboxes themselves.
    const char* mask;
};
// Index 0 is mail, 1 traps: for mail the status-bit mark "_mailing" differs from the key
// "_mail_mask", for traps both are "_trap_mask".
constexpr ErrorKeys ERROR_KEYS[2] = {{"_mail_list", "_mailing", "_mail_mask"},
                                     {"_trap_list", "_trap_mask", "_trap_mask"}};

// The printer errors each recipient is told of: the rows of the printer's
// alert table for a port whose printer reports them, else the status bits;
// between hidden begin and end marks, so that the form apply knows the
// choices came (an unticked box sends nothing).
void error_choices(HtmlOut* out, int trap, int port) {
    const PortNotify& nf = g_params.nf[port];
    const ErrorKeys& k = ERROR_KEYS[trap];
    // A port whose printer is Osva gets the alert-table choices; every other port, including one
    // with no printer, gets the status bits.
    const bool lists = port_is_osva(port);
    const char* mark = lists ? k.list : k.mask_mark;
    const int n = port + 1;
    // Example, port index 0 with alert rows on the mail side: "nf1_mail_list_begin", then
    // "nf1_mail_list1" and "nf1_mail_list2", then "nf1_mail_list_end"; with status bits it is
    // "nf1_mailing_begin" and "nf1_mail_mask1".
    out_printf(out, "<input type=hidden name=\"nf%d%s_begin\" value=on>\n", n, mark);
    for (int r = 1; r <= 2; ++r) {
        // Recipient 1 fills the cell the caller opened; recipient 2 gets a new one.
        if (r == 2) out_puts(out, "<TD>");
        char key[64];
        snprintf(key, sizeof key, "nf%d%s%d", n, lists ? k.list : k.mask, r);
        if (lists) {
            // Each recipient's stored list, empty when none is stored, decides which alert rows
            // are ticked.
            const char* list = trap ? (r == 1 ? nf.trap_list1 : nf.trap_list2)
                                    : (r == 1 ? nf.mail_list1 : nf.mail_list2);
            event_checkbox_list(out, 0, key, text_or_empty(list));
        } else {
            // Each recipient's stored mask decides which status bits are ticked.
            unsigned mask = trap ? (r == 1 ? nf.trap_mask1 : nf.trap_mask2)
                                 : (r == 1 ? nf.mail_mask1 : nf.mail_mask2);
            status_flags_checkboxes(out, key, mask);
        }
    }
    out_printf(out, "<input type=hidden name=\"nf%d%s_end\" value=on>\n", n, mark);
}

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

int form_maxlength(const char* key) {
    ParamKey k;
    // A key that does not resolve, or resolves without a table row, gives 0.
    if (param_resolve(key, &k, true) != 0 || !k.row) return 0;
    switch (k.row->type) {
        case PT_U16:
        case PT_S32:
        // PT_HEX32 limits are also measured as decimal text.
        case PT_HEX32: {
            // The wider end of the range: "-12" is wider than "12".
            char digits[24];
            // snprintf returns the length of the whole number; 24 bytes hold any long long, so
            // nothing is cut. Example: min -12 and max 12 give 3 and 2, so 3.
            int high = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(k.row->max));
            int low = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(k.row->min));
            return high > low ? high : low;
        }
        default:
            // For every other type the row's max is taken as the length itself.
            return static_cast<int>(k.row->max);
    }
}

void form_select_unlisted(HtmlOut* out, int value, const int* listed, int count) {
    // A value that matches a listed one needs nothing more; the caller marks that option SELECTED.
    for (int i = 0; i < count; ++i)
        if (listed[i] == value) return;
    char stored[16];
    // Any other value, as decimal text, goes to config_keep_option ahead of the listed options,
    // e.g. a stored POP3 security of 3.
    snprintf(stored, sizeof stored, "%d", value);
    config_keep_option(out, stored, nullptr);
}

int notify_port_page(int trap, int port, int* port_query) {
    *port_query = 0;
    if (!trap) {
        // Port MAIL_PAGES - 1 still lands on PAGE_CONFIG_MAILNF_LAST, without a query.
        if (port < MAIL_PAGES) return PAGE_CONFIG_MAILNF + port;
        *port_query = port + 1;
        return PAGE_CONFIG_MAILNF_LAST;
    }
    // Trap ports start one page after PAGE_CONFIG_SNMP; port TRAP_PAGES - 1 gives
    // PAGE_CONFIG_SNMP_LAST without a query, as TRAP_PAGES is LAST minus SNMP.
    if (port < TRAP_PAGES) return PAGE_CONFIG_SNMP + 1 + port;
    *port_query = port + 1;
    return PAGE_CONFIG_SNMP_LAST;
}

int notify_page_port(int trap, int page, const char* query, int port_count) {
    int first = trap ? PAGE_CONFIG_SNMP : PAGE_CONFIG_MAILNF;
    int last = trap ? PAGE_CONFIG_SNMP_LAST : PAGE_CONFIG_MAILNF_LAST;
    // A page of the other family or of neither gives -1.
    if (page < first || page > last) return -1;
    // On the trap side PAGE_CONFIG_SNMP and PAGE_CONFIG_SNMP + 1 both mean port 0.
    int own = trap ? (page == first ? 0 : page - first - 1) : page - first;
    // Only the last page may name another port; on every other page, or without a query, the
    // page's own port stands.
    if (page != last || !query) return own;
    // "port=N" among the query's pairs, N one of the device's ports.
    for (const char* p = query; p && *p;) {
        // Only a pair that starts with "port=" matches, so "xport=3" does not; the first match
        // decides and later pairs are ignored.
        if (strncmp(p, "port=", 5) == 0) {
            char* end = nullptr;
            long n = strtol(p + 5, &end, 10);
            // The number must fill its pair up to '&' or the end, and must begin with a digit, so
            // "port=+3", "port= 3" and "port=7x" fall back to the page's own port.
            bool whole = end != p + 5 && (*end == '\0' || *end == '&');
            // Example: "a=1&port=7" with 8 ports gives index 6; "port=0", or a number past
            // port_count or PORT_MAX, or an overflowing one that strtol clamps, gives the own
            // port.
            if (whole && p[5] >= '0' && p[5] <= '9' && n >= 1 && n <= port_count && n <= PORT_MAX)
                return static_cast<int>(n - 1);
            return own;
        }
        p = strchr(p, '&');
        if (p) ++p;
    }
    return own;
}

// --- Task only -----------------------------------------------------------------------------

void mail_server_fields(WebConnection* wc) {
    // The SMTP block, shared by the mail page and every port's mail page, so both forms carry
    // these settings.
    HtmlOut* out = &wc->out;
    static const int widths[] = {150, 150, 100, 150, 0};
    out_printf(out, "<DIV ALIGN=LEFT>%s%s%s</DIV>\n", GREY_START, ui_text(TXT_SMTP, 0, 0),
               GREY_END);
    table_start(out, widths);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_SERVER_NAME, 0, 0));
    // Host fields show the stored name or literal through host_value, never the resolved address.
    text_input(out, "nf_smtp_srv", host_value(g_params.nf_smtp_srv), 18, false);
    out_printf(out, "<TD>%s <TD>", ui_text(TXT_SERVER_PORT, 0, 0));
    number_input(out, "nf_smtp_port", g_params.nf_smtp_port, 4);
    out_puts(out, "\n TLS ");
    form_checkbox(out, "nf_smtp_ssl", g_params.nf_smtp_ssl);
    out_printf(out, "<TR><TD>%s <TD COLSPAN=3>", ui_text(TXT_SENDER_NAME, 0, 0));
    text_input(out, "nf_smtp_sndr", text_or_empty(g_params.nf_smtp_sndr), 18, false);
    // The stored signature alone: the identity lines that the mails carry
    // while none is stored follow the device's address, so they are only a
    // placeholder here and never saved.
    const char* stored = text_or_empty(g_params.nf_smtp_sign);
    out_printf(out, "<TR><TD>%s<TD COLSPAN=3><TEXTAREA NAME=%s ROWS=3 COLS=36 MAXLENGTH=%d",
               ui_text(TXT_SIGNATURE, 0, 0), "nf_smtp_sign", form_maxlength("nf_smtp_sign"));
    // PLACEHOLDER only shows a text in the empty field; the browser does not post it, so a save
    // leaves the signature empty.
    if (!stored[0]) {
        out_puts(out, " PLACEHOLDER=\"");
        html_escape(out, mail_signature());
        out_puts(out, "\"");
    }
    out_puts(out, ">");
    html_escape(out, stored);
    out_puts(out, "</TEXTAREA>\n");
    out_printf(out, "<TR><TD COLSPAN=2>%s\n<TD>%s<TD>",
               ui_text(TXT_SMTP_AUTHENTICATION_LOGIN, 0, 0), ui_text(TXT_USE_POP3_SETTINGS, 0, 0));
    form_checkbox(out, "nf_smtp_asp3", g_params.nf_smtp_asp3);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_USER_NAME, 0, 0));
    text_input(out, "nf_smtp_user", text_or_empty(g_params.nf_smtp_user), 18, false);
    out_printf(out, "<TD>%s <TD>", ui_text(TXT_PASSWORD, 0, 0));
    // The SMTP password is never echoed: the field stays empty, with only a mark that one is
    // stored.
    secret_input(out, "nf_smtp_pwd", g_params.nf_smtp_pwd, 18);
    out_printf(out, "</TD></TR>%s", TABLE_END);
}

void get_config_mail(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_start(wc, TXT_MAIL, nullptr);
    mail_server_fields(wc);
    out_puts(out, "<HR>");
    out_printf(out, HEADING, GREY_START, ui_text(TXT_POP3, 0, 0), GREY_END);
    static const int widths[] = {150, 150, 100, 150, 0};
    table_start(out, widths);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_POP3, 0, 0));
    form_checkbox(out, "nf_pop3", g_params.nf_pop3);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_SERVER_NAME, 0, 0));
    text_input(out, "nf_pop3_srv", host_value(g_params.nf_pop3_srv), 18, false);
    out_printf(out, "<TD>%s <TD>", ui_text(TXT_SERVER_PORT, 0, 0));
    number_input(out, "nf_pop3_port", g_params.nf_pop3_port, 4);
    out_printf(out, "\n<TR><TD>%s <TD>", ui_text(TXT_USER_NAME, 0, 0));
    text_input(out, "nf_pop3_user", text_or_empty(g_params.nf_pop3_user), 18, false);
    out_printf(out, "<TD>%s <TD>", ui_text(TXT_PASSWORD, 0, 0));
    secret_input(out, "nf_pop3_passwd", g_params.nf_pop3_passwd, 18);
    // A stored value outside 0-2 appears first, through form_select_unlisted, and none of the
    // three fixed options is then marked SELECTED.
    int secure = g_params.nf_pop3_secure;
    out_printf(out, "<TR><TD>%s <TD><SELECT NAME=\"%s\" SIZE=1>", ui_text(TXT_SECURITY, 0, 0),
               "nf_pop3_secure");
    static const int listed[] = {0, 1, 2};
    form_select_unlisted(out, secure, listed, 3);
    out_printf(out, "<OPTION VALUE=%s %s>%s<OPTION VALUE=%s %s>%s<OPTION VALUE=%s %s>%s</SELECT>\n",
               "0", secure == 0 ? "SELECTED" : "", ui_text(TXT_OFF_LOWER, 0, 0), "1",
               secure == 1 ? "SELECTED" : "", "APOP", "2", secure == 2 ? "SELECTED" : "", "SSL");
    out_printf(out, "<TD>%s <TD>", ui_text(TXT_DELETE_READ_MESSAGES, 0, 0));
    form_checkbox(out, "nf_pop3_mdel", g_params.nf_pop3_mdel);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_CHECK_MAIL_EVERY, 0, 0));
    number_input(out, "nf_pop3_poll", g_params.nf_pop3_poll, 4);
    out_printf(out, " %s\n", ui_text(TXT_MINUTES, 0, 0));
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_IGNORE_MAIL_EXCEEDING, 0, 0));
    number_input(out, "nf_pop3_limit", g_params.nf_pop3_limit, 4);
    out_printf(out, " %s\n", "Kbyte");
    out_printf(out, "</TD></TR>%s", TABLE_END);
    // The configuration form's footer comes before the mailbox check form, so the two forms are
    // not nested.
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
    // The mailbox check: a form of its own after the configuration form.
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/pop3now", wc->language);
    out_printf(out, "<BR><INPUT TYPE=SUBMIT VALUE=\"%s\">%s", ui_text(TXT_CHECK_MAIL_NOW, 0, 0),
               "</FORM>\n");
}

void get_config_notify(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_start(wc, TXT_NOTIFICATION, nullptr);
    static const int widths[] = {130, 130, 0};
    table_start(out, widths);
    out_puts(out, "<TR><TD>");
    // Two menu entries lead to the first mail and the first trap notification page; each of those
    // pages then links to the other ports.
    menu_entry(wc, PAGE_CONFIG_MAILNF, ui_text(TXT_EMAIL_NOTIFICATION, 0, 0), 0, wc->language);
    out_puts(out, "<TR><TD>");
    menu_entry(wc, PAGE_CONFIG_SNMP, ui_text(TXT_SNMP_TRAP_NOTIFICATION, 0, 0), 0, wc->language);
    // The form holds no setting: Save shows the page again and restarts nothing.
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_CONFIG_NOTIFY);
}

void acct_history_fields(WebConnection* wc, int receiver) {
    HtmlOut* out = &wc->out;
    char key[64];
    // Receiver 0 or 1 becomes key suffix 1 or 2; these history settings are device-wide, with no
    // port number in their keys, e.g. "nf_mAccHist2".
    int j = receiver + 1;
    static const int widths[] = {5, 5, 0};
    table_start(out, widths);
    out_puts(out, "<TR><TD>");
    snprintf(key, sizeof key, "nf_mAccHist%d", j);
    // The stored value for each receiver is picked by j, not from an array.
    form_checkbox(out, key, j == 1 ? g_params.nf_mAccHist1 : g_params.nf_mAccHist2);
    out_printf(out, "<TD> %s \n", ui_text(TXT_JOB_HISTORY, 0, 0));
    snprintf(key, sizeof key, "nf_mAccHistTime%d", j);
    number_row(out, key, j == 1 ? g_params.nf_mAccHistTime1 : g_params.nf_mAccHistTime2,
               ui_text(TXT_JOB_TIME_INTERVAL_H, 0, 0), false);
    snprintf(key, sizeof key, "nf_mAccHistCnt%d", j);
    number_row(out, key, j == 1 ? g_params.nf_mAccHistCnt1 : g_params.nf_mAccHistCnt2,
               ui_text(TXT_JOBS, 0, 0), false);
    out_puts(out, TABLE_END);
}

void acct_pagecount_fields(WebConnection* wc, int port, int receiver) {
    HtmlOut* out = &wc->out;
    const PortNotify& nf = g_params.nf[port];
    // Keys carry the 1-based port and receiver, e.g. port index 2, receiver 1 gives
    // "nf3_mAccPCnt2".
    int n = port + 1, j = receiver + 1;
    char key[64];
    static const int widths[] = {5, 5, 0};
    table_start(out, widths);
    out_puts(out, "<TR><TD>");
    snprintf(key, sizeof key, "nf%d_mAccPCnt%d", n, j);
    form_checkbox(out, key, j == 1 ? nf.mAccPCnt1 : nf.mAccPCnt2);
    int index = j == 1 ? nf.mAccPCntIdx1 : nf.mAccPCntIdx2;
    const char* unit = nullptr;
    // Without the select, no counter index is posted for this port and receiver.
    if (!port_is_osva(port) || !counter_table_read()) {
        // Until a printer's counter table is read there is only its page counter.
        out_printf(out, "<TD> %s \n", ui_text(TXT_PAGE_COUNTER, 0, 0));
    } else {
        out_printf(out, "<td><select name=\"nf%d_mAccPCntIdx%d\"size=1>\n", n, j);
        int listed[PRINTER_COUNTER_ROWS];
        int count = 0;
        for (int row = 1; row < PRINTER_COUNTER_ROWS; ++row) {
            const PrinterCounterRow* r = printer_counter_row(row);
            // Only rows whose number matches their index and that have a name are offered; listed
            // cannot overflow, as it holds at most PRINTER_COUNTER_ROWS - 1 rows.
            if (r && r->number == row && r->name) listed[count++] = row;
        }
        // A stored index that is not among the offered rows appears first, through
        // form_select_unlisted.
        form_select_unlisted(out, index, listed, count);
        for (int i = 0; i < count; ++i) {
            const PrinterCounterRow* r = printer_counter_row(listed[i]);
            out_printf(out, "<option value=%d %s>", listed[i],
                       listed[i] == index ? "selected" : "");
            html_escape(out, r->name);
            out_puts(out, "\n");
            // The unit of the selected row, when it has one, later replaces the page-interval
            // label.
            if (listed[i] == index && r->unit) unit = r->unit;
        }
        out_puts(out, "</select>\n");
    }
    snprintf(key, sizeof key, "nf%d_mAccPCntTime%d", n, j);
    number_row(out, key, j == 1 ? nf.mAccPCntTime1 : nf.mAccPCntTime2,
               ui_text(TXT_PAGE_TIME_INTERVAL_H, 0, 0), false);
    snprintf(key, sizeof key, "nf%d_mAccPCntCnt%d", n, j);
    number_row(out, key, j == 1 ? nf.mAccPCntCnt1 : nf.mAccPCntCnt2,
               unit ? unit : ui_text(TXT_PAGE_INTERVAL, 0, 0), unit != nullptr);
    out_puts(out, TABLE_END);
}

void get_config_mailnf(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    // The port comes from the page and its "port=" query; the SMTP block and recipient addresses
    // are device-wide, the fields after the port links belong to this port.
    int port = family_page_start(wc, 0);
    int n = port + 1;
    mail_server_fields(wc);
    out_puts(out, "<HR>");
    // The begin mark for this port's mail settings.
    out_printf(out, "<input type=hidden name=\"nf%d_mailing_begin\" value=on>\n", n);
    out_printf(out, HEADING, GREY_START, ui_text(TXT_NOTIFICATION, 0, 0), GREY_END);
    static const int widths[] = {150, 250, 250, 0};
    table_start(out, widths);
    const char* r = ui_text(TXT_RECIPIENT, 0, 0);
    out_printf(out, "<TR><TD><TD>%s%s 1%s\n", GREY_START, r, GREY_END);
    out_printf(out, "<TD>%s%s 2%s</TR>\n", GREY_START, r, GREY_END);
    out_printf(out, "<TR><TD>%s\n<TD>", ui_text(TXT_EMAIL_ACTIVE, 0, 0));
    form_checkbox(out, "nf_mail_pr1", g_params.nf_mail_pr1);
    out_puts(out, "\n<TD>");
    form_checkbox(out, "nf_mail_pr2", g_params.nf_mail_pr2);
    out_printf(out, "<TR><TD>%s\n<TD>", ui_text(TXT_MAIL_RECIPIENT, 0, 0));
    text_input(out, "nf_mail_addr1", text_or_empty(g_params.nf_mail_addr1), 32, false);
    out_puts(out, "<TD>");
    text_input(out, "nf_mail_addr2", text_or_empty(g_params.nf_mail_addr2), 32, false);
    out_printf(out, "<tr valign=\"center\"><td>%s<td>", ui_text(TXT_ACCOUNTING, 0, 0));
    acct_history_fields(wc, 0);
    out_puts(out, " <TD>");
    acct_history_fields(wc, 1);
    // With one port there are no port links: the page-counter fields take a new row with an empty
    // label cell.
    if (g_port_count <= 1) {
        out_puts(out, "<tr valign=top><td><TD>");
    } else {
        // With several ports the links split device-wide settings above from this port's ones
        // below, and the recipient header is repeated.
        port_links(wc, 0, port, 3);
        recipient_header(out);
        out_printf(out, "<tr valign=top><td>%s<td>", ui_text(TXT_ACCOUNTING, 0, 0));
    }
    acct_pagecount_fields(wc, port, 0);
    out_puts(out, " <TD>");
    acct_pagecount_fields(wc, port, 1);
    out_printf(out, "<TR VALIGN=TOP><TD>%s<TD>", ui_text(TXT_PRINTER_ERRORS, 0, 0));
    // The caller has opened the first recipient's cell; error_choices adds the second cell and the
    // hidden marks.
    error_choices(out, 0, port);
    form_footer(wc, PAGE_CONFIG_NOTIFY, PAGE_NONE, PAGE_NONE);
}

void get_config_snmp(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    // The trap hosts, communities and trap switches are device-wide; only the printer errors
    // belong to the port.
    int port = family_page_start(wc, 1);
    static const int widths[] = {150, 290, 290, 0};
    table_start(out, widths);
    recipient_header(out);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_IP_ADDRESS, 0, 0));
    // Trap hosts show their stored text through host_value; the communities below are never
    // echoed.
    text_input(out, "nf_trap_ip1", host_value(g_params.nf_trap_ip1), 15, false);
    out_puts(out, "<TD>");
    text_input(out, "nf_trap_ip2", host_value(g_params.nf_trap_ip2), 15, false);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_TRAP_COMMUNITY, 0, 0));
    secret_input(out, "nf_trap_com1", g_params.nf_trap_com1, 15);
    out_puts(out, "<TD>");
    secret_input(out, "nf_trap_com2", g_params.nf_trap_com2, 15);
    out_printf(out, "<TR><TD>%s<TD>\n", ui_text(TXT_AUTHENTICATION_TRAPS, 0, 0));
    form_checkbox(out, "nf_trap_aut1", g_params.nf_trap_aut1);
    out_puts(out, "<TD>");
    form_checkbox(out, "nf_trap_aut2", g_params.nf_trap_aut2);
    out_printf(out, "<TR><TD>%s<TD>\n", ui_text(TXT_PRINTER_TRAPS, 0, 0));
    form_checkbox(out, "nf_trap_pr1", g_params.nf_trap_pr1);
    out_puts(out, "<TD>");
    form_checkbox(out, "nf_trap_pr2", g_params.nf_trap_pr2);
    // Port links and a second recipient header appear only with more than one port; a single
    // port's printer errors follow the trap switches directly.
    if (g_port_count > 1) {
        port_links(wc, 1, port, 3);
        recipient_header(out);
    }
    out_printf(out, "<TR><TD VALIGN=TOP>%s<TD>\n", ui_text(TXT_PRINTER_ERRORS, 0, 0));
    // Posted as the trap family's marks, so the port's trap error choices are told apart from its
    // mail ones.
    error_choices(out, 1, port);
    form_footer(wc, PAGE_CONFIG_NOTIFY, PAGE_NONE, PAGE_NONE);
}
