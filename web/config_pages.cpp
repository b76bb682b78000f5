// The configuration pages of the system and the network.
#include "web/config_pages.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "net/time_zone.h"
#include "ports/port_manager.h"
#include "web/config_notify.h"
#include "web/form_apply.h"
#include "web/menu_home.h"
#include "web/page_table.h"

namespace {

// The ten UI languages by their own names, in the table's column order.
constexpr const char* LANGUAGE_NAMES[UI_LANG_COUNT] = {
    "English",   "Deutsch", "Français", "Español",  "Italiano",
    "Português", "日本語",  "简体中文", "繁體中文", "한국어",
};

// The print modes of the status page's select, with those that only the
// maker's own edition offers last.
struct ModeOption {
    // The option's text; its OPTION carries no VALUE, so a browser submits this name as the form's
    // sp_mode.
    const char* name;
    // Compared with g_params.sp_mode to choose the option that starts out selected.
    uint8_t code;
};
// sp_mode_row shows the first SP_MODES_PLAIN entries in every edition and all five only when
// edition_label_modes() is 1, so a new plain mode belongs before DATAMAX and the constant must
// follow it.
constexpr ModeOption SP_MODES[] = {
    {"Auto", LP_MODE_AUTO},
    {"ASCII", LP_MODE_ASCII},
    {"PostScript", LP_MODE_POSTSCRIPT},
    {"DATAMAX", LP_MODE_DATAMAX},
    {"Tessane-Z", LP_MODE_TESSANE_Z},
};
// With 3, an edition whose edition_label_modes() is not 1 offers Auto, ASCII and PostScript only.
constexpr int SP_MODES_PLAIN = 3;

// Opens a table; a null widths skips the width row, so the columns take the browser's widths.
void config_table_start(WebConnection* wc, const int* widths) {
    out_puts(&wc->out, TABLE_START);
    if (widths) out_width_row(&wc->out, widths);
}

// The end of the pages whose last row is left open.
void rows_end(WebConnection* wc) {
    // Closes the cell and row that the page's last checkbox left open, then the table; a page that
    // closed its last row itself would get stray end tags.
    out_printf(&wc->out, "</TD></TR>%s", TABLE_END);
    out_puts(&wc->out, "<BR>");
}

// head, the stored text escaped, tail.
void escaped_between(HtmlOut* out, const char* head, const char* text, const char* tail) {
    // The stored text passes through text_or_empty before html_escape, the one path that puts a
    // stored text between the two raw strings.
    out_puts(out, head);
    html_escape(out, text_or_empty(text));
    out_puts(out, tail);
}

// An input field: label, the field's name and its stored text; size and
// maxlength as the page gives them.
void text_row(HtmlOut* out, const char* format_head, const char* label, const char* name,
              const char* value, const char* tail) {
    // format_head takes two %s, the label and then the field name, and must end inside the opening
    // VALUE quote; tail closes that quote and gives size and maxlength.
    out_printf(out, format_head, label, name);
    escaped_between(out, "", value, tail);
}

// An IPv4 address setting, zero-padded.
void address_row(HtmlOut* out, UiText label, const char* name, uint32_t address, const char* tail) {
    // 16 bytes hold the 15 characters of a dotted quad padded to three digits per part, plus the
    // terminator.
    char text[16];
    ip_format(address, text, 1);
    // The address text goes in unescaped because ip_format builds it from the number, not from
    // stored text.
    out_printf(out, "<TR><TD>%s <TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(label, 0, 0), name);
    out_puts(out, text);
    out_puts(out, tail);
}

void sp_mode_row(HtmlOut* out) {
    out_printf(out, "<TR><TD>%s <TD><SELECT NAME=\"%s\" SIZE=1>\n",
               ui_text(TXT_STATUS_PAGE_MODE, 0, 0), "sp_mode");
    // 5 takes every entry of SP_MODES; otherwise only the plain ones are listed.
    int count = edition_label_modes() == 1 ? 5 : SP_MODES_PLAIN;
    // Set once any listed option matches the stored code; it decides whether the stored value
    // needs an option of its own.
    bool listed = false;
    for (int i = 0; i < count; ++i) {
        bool selected = g_params.sp_mode == SP_MODES[i].code;
        listed = listed || selected;
        // Without VALUE the browser posts the shown name, so the POST side must accept these names
        // as they are written here.
        out_printf(out, "<OPTION %s>%s \n", selected ? "SELECTED" : "", SP_MODES[i].name);
    }
    // Example: a plain edition (count 3) whose stored sp_mode is DATAMAX matches none, so the
    // stored text is added as a selected extra option and a save sends back what was stored
    // instead of switching to Auto.
    if (!listed) {
        char stored[32];
        // On an unresolved key config_stored_text leaves stored empty, so the kept option then has
        // an empty value and label.
        config_stored_text("sp_mode", stored, sizeof stored);
        config_keep_option(out, stored, nullptr);
    }
    out_puts(out, "</SELECT>\n");
}

void language_row(HtmlOut* out) {
    // g_ui_lang_codes[i] and LANGUAGE_NAMES[i] must stay in the same order, since one index picks
    // both the posted code and the shown name.
    const char* language = text_or_empty(g_params.language);
    out_printf(out, "<TR><TD>%s</TD> ", ui_text(TXT_PRINT_SERVER_LANGUAGE, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1>\n", "language");
    bool listed = false;
    for (int i = 0; i < UI_LANG_COUNT; ++i) {
        bool selected = strcmp(g_ui_lang_codes[i], language) == 0;
        listed = listed || selected;
        out_printf(out, "<OPTION VALUE=\"%s\" %s>%s\n", g_ui_lang_codes[i],
                   selected ? "SELECTED" : "", LANGUAGE_NAMES[i]);
    }
    // An unknown stored code is kept with the code itself as its label.
    if (!listed) config_keep_option(out, language, nullptr);
    out_puts(out, "</SELECT></TD></TR>\n");
}

void eth_conf_row(HtmlOut* out) {
    out_printf(out, "<TR><TD>%s</TD> ", ui_text(TXT_ETHERNET_SETTINGS, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1>\n", "eth_conf");
    bool listed = false;
    // Reads at most 8 choices and stops at the first one above 6, so a shorter list of choices
    // ends with any value greater than 6.
    for (int i = 0; i < 8 && g_eth_choices[i] <= 6; ++i) {
        int value = g_eth_choices[i];
        bool selected = g_params.eth_conf == value;
        listed = listed || selected;
        out_printf(out, "<OPTION VALUE=\"%d\" %s>%s\n", value, selected ? "SELECTED" : "",
                   ui_text(eth_conf_label(value, g_product.network_type), 0, 0));
    }
    // The stored value is posted as its decimal number; it shows eth_conf_label's text when that
    // knows the value, and otherwise the bare number.
    if (!listed) {
        char stored[8];
        snprintf(stored, sizeof stored, "%d", g_params.eth_conf);
        UiText label = eth_conf_label(g_params.eth_conf, g_product.network_type);
        config_keep_option(out, stored, label != TXT_NONE ? ui_text(label, 0, 0) : nullptr);
    }
    out_puts(out, "</SELECT></TD></TR>\n");
}

void time_zone_row(HtmlOut* out) {
    const char* stored = text_or_empty(g_params.time_zone);
    out_printf(out, "<tr><td>%s</td> ", ui_text(TXT_TIME_ZONE, 0, 0));
    out_printf(out, "<td><select name=\"%s\" size=1>\n", "time_zone");
    // An unknown stored zone goes first, before any optgroup opens, so it stands outside every
    // group and is the one selected option.
    if (time_zone_find(stored) < 0) config_keep_option(out, stored, nullptr);
    bool group_open = false;
    for (int row = 0; row < TIME_ZONE_ROWS; ++row) {
        const char* first = g_time_zones[row].offset;
        // The zone table ends at the first row whose offset is null or empty, even before
        // TIME_ZONE_ROWS.
        if (!first || !first[0]) break;
        // A group row closes the previous optgroup, if one is open, and opens a new one labelled
        // with its offset text; it adds no option.
        if (time_zone_is_group(row)) {
            if (group_open) out_puts(out, "</optgroup>\n");
            escaped_between(out, "<optgroup label=\"", first, "\">\n");
            group_open = true;
            continue;
        }
        char key[64];
        // The key built for the row is its label, its shown text (and so the posted value, as
        // there is no VALUE) and what the stored zone is compared with.
        time_zone_key(row, key, sizeof key);
        escaped_between(out, "<option label=\"", key, "\" ");
        // An exact, case-sensitive match; a stored zone that time_zone_find accepts but that
        // differs in case from its key leaves nothing selected.
        out_printf(out, "%s>", strcmp(key, stored) == 0 ? "selected" : "");
        escaped_between(out, "", key, "\n");
    }
    // Closes the last group, which no following group row closed.
    if (group_open) out_puts(out, "</optgroup>\n");
    out_puts(out, "</select></td></tr>\n");
}

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

int config_stored_text(const char* key, char* out, size_t size) {
    ParamKey k;
    // The text is emptied first, so a key that does not resolve gives the caller an empty string
    // and a return of 0.
    if (size > 0) out[0] = '\0';
    if (param_resolve(key, &k, true) != 0) return 0;
    // Otherwise the result and the text come from param_value_text for the resolved row and field.
    return param_value_text(k.row, param_field(k.offset), out, size);
}

bool config_key_settable(const char* key) {
    ParamKey k;
    // Settable means param_resolve, called without the third argument that config_stored_text
    // passes, finds the key.
    return param_resolve(key, &k) == 0;
}

void config_keep_option(HtmlOut* out, const char* stored, const char* label) {
    // Both the value and the label are escaped; a null label shows the stored text, so the option
    // reads as the raw value.
    escaped_between(out, "<OPTION VALUE=\"", stored, "\" SELECTED>");
    escaped_between(out, "", label ? label : stored, "\n");
}

// Maps eth_conf values 0..6 to their labels; 3 and 4 name fibre for network_type 4 and copper or
// fibre for 5. Example: value 4 with network_type 5 gives TXT_100BASETX_FX_FULL, and with any
// other type except 4 gives TXT_100BASETX_FULL.
UiText eth_conf_label(int value, unsigned network_type) {
    switch (value) {
        case 0:
            return TXT_AUTO;
        case 1:
            return TXT_10BASET_HALF;
        case 2:
            return TXT_10BASET_FULL;
        case 3:
            return network_type == 4   ? TXT_100BASEFX_HALF
                   : network_type == 5 ? TXT_100BASETX_FX_HALF
                                       : TXT_100BASETX_HALF;
        case 4:
            return network_type == 4   ? TXT_100BASEFX_FULL
                   : network_type == 5 ? TXT_100BASETX_FX_FULL
                                       : TXT_100BASETX_FULL;
        case 5:
            // Here 5 is the full-duplex gigabit label and 6 the half-duplex one.
            return TXT_1000BASET_SX_FULL;
        case 6:
            return TXT_1000BASET_SX_HALF;
        default:
            // TXT_NONE tells eth_conf_row to fall back to the bare number.
            return TXT_NONE;
    }
}

// --- Task only -----------------------------------------------------------------------------

void config_page_start(WebConnection* wc, const char* right, const char* grey) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, right);
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), right, web_local_address(wc), grey);
    // Each configuration page posts to configure_ followed by the request's language, escaped
    // since it comes from the connection.
    out_puts(out, "<FORM ACTION=\"/cgibin/configure_");
    html_escape(out, wc->language);
    out_puts(out, "\" METHOD=POST>\n");
}

void get_config_general(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_GENERAL, 0, 0), nullptr);
    out_puts(out,
             "<BR>\n<table border=\"0\" cellpadding=\"2\" width=\"80%\">"
             "<tbody valign=\"center\">\n");
    // Ends in 0, like every widths list this file passes to out_width_row.
    static const int widths[] = {200, 250, 0};
    out_width_row(out, widths);
    text_row(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(TXT_DESCRIPTION, 0, 0),
             "sys_descr", g_params.sys_descr, "\" SIZE=32 MAXLENGTH=128>\n");
    // The mode select appears only outside the tessane edition and only while the sp_mode key
    // resolves.
    if (!g_editions.tessane && config_key_settable("sp_mode")) sp_mode_row(out);
    text_row(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(TXT_DEALER, 0, 0),
             "info_txt", g_params.info_txt, "\" SIZE=32 MAXLENGTH=64>\n");
    language_row(out);
    if (g_eth_conf_offered) eth_conf_row(out);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_HP_JETADMIN_COMPATIBLE, 0, 0));
    form_checkbox(out, "hp_jetadmin", g_params.hp_jetadmin);
    // The Epson monitor option needs more than one printer port, as well as a non-tessane edition
    // and a resolvable key.
    if (!g_editions.tessane && params_printer_ports() > 1 && config_key_settable("epson_monitor")) {
        out_printf(out, "<TR><TD>%s<TD>\n", ui_text(TXT_EPSON_STATUS_MONITOR_SUPPORT, 0, 0));
        form_checkbox(out, "epson_monitor", g_params.epson_monitor);
    }
    // The MAXLENGTH comes from form_maxlength, so it follows the parameter's range: a range of
    // -12..12 would give 3.
    out_printf(out, "<TR><TD>%s<TD %s><INPUT NAME=\"%s\" VALUE=\"%d\" SIZE=5 MAXLENGTH=%d>\n",
               ui_text(TXT_JOB_RECEPTION_TIMEOUT_SECONDS, 0, 0), "ALIGN=LEFT", "job_rcvtmout",
               g_params.job_rcvtmout, form_maxlength("job_rcvtmout"));
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_tcp(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_TCP_IP, 0, 0), nullptr);
    static const int widths[] = {200, 400, 0};
    config_table_start(wc, widths);
    // Stays empty when ip_set_by is 0, so nothing follows the address; otherwise it holds the
    // source's text in parentheses.
    char set_by[128] = "";
    if (g_params.ip_set_by != 0)
        snprintf(set_by, sizeof set_by, "(%s)", ip_set_by_text(g_params.ip_set_by, 1));
    // The tail ends with &nbsp; so that set_by follows in the same cell.
    address_row(out, TXT_IP_ADDRESS, "ip_addr", g_params.ip_addr, "\" SIZE=15 MAXLENGTH=15>&nbsp;");
    out_printf(out, "%s\n", set_by);
    address_row(out, TXT_SUBNET_MASK, "ip_mask", g_params.ip_mask, "\" SIZE=15 MAXLENGTH=15>\n");
    address_row(out, TXT_GATEWAY, "ip_gate", g_params.ip_gate, "\" SIZE=15 MAXLENGTH=15>\n");
    const char* head = "<TR><TD>%s <TD><INPUT NAME=\"%s\" VALUE=\"";
    const char* tail = "\" SIZE=32 MAXLENGTH=64>\n";
    text_row(out, head, ui_text(TXT_HOST_NAME, 0, 0), "sys_name", g_params.sys_name, tail);
    text_row(out, head, ui_text(TXT_LOCATION, 0, 0), "sys_location", g_params.sys_location, tail);
    text_row(out, head, ui_text(TXT_CONTACT_PERSON, 0, 0), "sys_contact", g_params.sys_contact,
             tail);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_DHCP, 0, 0));
    form_checkbox(out, "ip_dhcp", g_params.ip_dhcp);
    out_printf(out, "\n<TR><TD>%s<TD>", ui_text(TXT_BOOTP, 0, 0));
    form_checkbox(out, "ip_bootp", g_params.ip_bootp);
    out_printf(out, "\n<TR><TD>%s <TD>", ui_text(TXT_ZEROCONF, 0, 0));
    form_checkbox(out, "ip_zconf", g_params.ip_zconf);
    out_printf(out, "\n<TR><TD>%s <TD>", ui_text(TXT_MULTICAST_ROUTER_AS_GATEWAY, 0, 0));
    form_checkbox(out, "ip_auto_gate", g_params.ip_auto_gate);
    // The last checkbox row was left open; rows_end closes it and the table.
    rows_end(wc);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_ipv6(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_IPV6, 0, 0), nullptr);
    static const int widths[] = {130, 130, 0};
    config_table_start(wc, widths);
    out_printf(out, "<TR><TD>%s <TD>", "IPv6");
    form_checkbox(out, "ipv6", g_params.ipv6);
    const char* head = "<TR><TD>%s <TD><INPUT NAME=\"%s\" VALUE=\"";
    const char* tail = "\" SIZE=40 MAXLENGTH=40>\n";
    text_row(out, head, ui_text(TXT_IPV6_ADDRESS, 0, 0), "ipv6_addr", g_params.ipv6_addr, tail);
    text_row(out, head, ui_text(TXT_ROUTER, 0, 0), "ipv6_gate", g_params.ipv6_gate, tail);
    out_printf(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"%d\" SIZE=5 MAXLENGTH=5>\n",
               ui_text(TXT_PREFIX_LENGTH, 0, 0), "ipv6_plen", g_params.ipv6_plen);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_AUTOMATIC_CONFIGURATION, 0, 0));
    form_checkbox(out, "ipv6_auto", g_params.ipv6_auto);
    rows_end(wc);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_dns(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_DNS, 0, 0), nullptr);
    static const int widths[] = {130, 130, 0};
    config_table_start(wc, widths);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_DNS, 0, 0));
    form_checkbox(out, "dns", g_params.dns);
    text_row(out, "<TR><TD>%s <TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(TXT_DOMAIN_NAME, 0, 0),
             "dns_domain", g_params.dns_domain, "");
    out_printf(out, "\" SIZE=15 MAXLENGTH=%d>\n", 255);
    address_row(out, TXT_PRIMARY_DNS_SERVER, "dns_primary", g_params.dns_primary,
                "\" SIZE=15 MAXLENGTH=15>\n");
    address_row(out, TXT_SECONDARY_DNS_SERVER, "dns_secondary", g_params.dns_secondary,
                "\" SIZE=15 MAXLENGTH=15>\n");
    rows_end(wc);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_ntp(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_TIME, 0, 0), nullptr);
    static const int widths[] = {130, 130, 0};
    config_table_start(wc, widths);
    out_printf(out, "<TR><TD>%s <TD>", ui_text(TXT_SNTP, 0, 0));
    form_checkbox(out, "sntp", g_params.sntp);
    text_row(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(TXT_TIME_SERVER, 0, 0),
             "sntp_server", g_params.sntp_server.name, "");
    out_printf(out, "\" SIZE=15 MAXLENGTH=%d>\n", 255);
    time_zone_row(out);
    rows_end(wc);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_bonjour(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, "Bonjour", nullptr);
    static const int widths[] = {140, 150, 0};
    config_table_start(wc, widths);
    out_printf(out, "<TR><TD>%s<TD>", "Bonjour");
    form_checkbox(out, "bonjour", g_params.bonjour);
    // The per-port names follow the stored bonjour flag, not the box as ticked, so they appear
    // only after Bonjour is saved as on.
    if (g_params.bonjour) {
        int ports = params_printer_ports();
        for (int n = 1; n <= ports; ++n) {
            out_printf(out, "<TR><TD>%s ", ui_text(TXT_BONJOUR_NAME, 0, 0));
            // The port's name is shown only when there are two or more ports to tell apart.
            if (ports >= 2) html_escape(out, port_name(n - 1));
            // Fields are numbered from 1 (pp1_rdzv_name) while g_params.pp is indexed from 0.
            out_printf(out, "</TD><TD><INPUT NAME=\"pp%d%s\" VALUE=\"", n, "_rdzv_name");
            escaped_between(out, "", g_params.pp[n - 1].rdzv_name,
                            "\" SIZE=32 MAXLENGTH=63></TD></TR>\n");
        }
    }
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_protection(WebConnection* wc) {
    // Without TLS only a 403 is sent and no part of the form.
    if (!wc->tls) {
        page_403(wc, "HTTPS access is required");
        return;
    }
    HtmlOut* out = &wc->out;
    // POST: a new password stays out of the address bar, the history and the
    // next request's Referer.
    config_page_start(wc, ui_text(TXT_PROTECTION, 0, 0), nullptr);
    static const int widths[] = {130, 0};
    config_table_start(wc, widths);
    // The password is typed twice; empty fields keep the stored one.
    const bool passwd = text_or_empty(g_params.passwd)[0] != '\0';
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_PASSWORD, 0, 0));
    form_secret_input(out, "passwd", passwd, true, 16);
    if (passwd)  // ticked with both fields empty, Save removes the password
        out_printf(out, " <INPUT TYPE=checkbox NAME=\"%s\" VALUE=\"on\">%s", PASSWORD_DELETE,
                   ui_text(TXT_DELETE, 0, 0));
    out_printf(out, "\n<TR><TD>%s (%s)<TD>", ui_text(TXT_PASSWORD, 0, 0), ui_text(TXT_AGAIN, 0, 0));
    form_secret_input(out, PASSWORD_AGAIN, passwd, true, 16);
    out_puts(out, "\n");
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_ACCESS_CONTROL, 0, 0));
    form_checkbox(out, "access_control", g_params.access_control);
    // One field per allowed sender, named ip1_sender up to ipN_sender, N being
    // PARAM_ALLOWED_SENDERS.
    for (int n = 1; n <= PARAM_ALLOWED_SENDERS; ++n) {
        out_printf(out, "<TR><TD>%s %d<TD><INPUT NAME=\"ip%d%s\" VALUE=\"",
                   ui_text(TXT_IP_SENDER, 0, 0), n, n, "_sender");
        html_escape(out, text_or_empty(g_params.ip[n - 1].sender));
        out_printf(out, "\" SIZE=15 MAXLENGTH=%d>", 255);
    }
    out_printf(out, "\n<TR><TD>%s <TD>", ui_text(TXT_HTTP, 0, 0));
    form_checkbox(out, "http", g_params.http);
    // The authentication link is shown only when wlan_state() is WLAN_NONE, in a second table
    // after a rule row; rows_end closes that table instead.
    if (wlan_state() == WLAN_NONE) {
        out_puts(out, "<tr><td colspan=\"3\" height=\"40\" align=\"center\"><hr /></td></tr>\n");
        out_printf(out, "%s<TR><TD ALIGN=LEFT>", TABLE_START);
        menu_entry(wc, PAGE_CONFIG_AUTHENTICATE, ui_text(TXT_AUTHENTICATION, 0, 0), 0,
                   wc->language);
    }
    rows_end(wc);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_lrs(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    config_page_start(wc, ui_text(TXT_LRS, 0, 0), " ");
    out_puts(out, TABLE_START);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_AES_DECRYPTION_KEY, 0, 0));
    // The field is told only whether an LRS key is stored, with a limit of 64.
    form_secret_input(out, "lrs_key", text_or_empty(g_params.lrs_key)[0] != '\0', false, 64);
    out_puts(out, "</TR>\n");
    out_printf(out, "<TR><TD>%s <TD><SELECT NAME=\"%s\" SIZE=1>\n", ui_text(TXT_AES_TYPE, 0, 0),
               "lrs_type");
    // The posted value is the key length in bytes, shown as AES 16, 24 or 32.
    for (int bytes : {16, 24, 32})
        out_printf(out, "<OPTION VALUE=%d %s>AES %d</OPTION>\n", bytes,
                   g_params.lrs_type == bytes ? "SELECTED" : "", bytes);
    out_printf(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"%d\" SIZE=5 MAXLENGTH=5></TR>\n",
               ui_text(TXT_ISPP_PORT, 0, 0), "lrs_port", g_params.lrs_port);
    out_printf(out, "<TR><TD>%s <TD><SELECT NAME=\"%s\" SIZE=1>\n",
               ui_text(TXT_LOGICAL_PRINTER, 0, 0), "lrs_printer_port");
    // Stored values 0..6 are shown as printers 1..7.
    for (int v = 0; v <= 6; ++v)
        out_printf(out, "<OPTION VALUE=%d%s>%d</OPTION>\n", v,
                   g_params.lrs_printer_port == v ? " SELECTED" : "", v + 1);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_ENABLE_INSTALLATION_KEY, 0, 0));
    form_checkbox(out, "lrs_install_key", g_params.lrs_install_key);
    out_printf(out, "<TR><TD>%s<TD>", ui_text(TXT_ALLOW_HOST_CHANGE_OF_KEY, 0, 0));
    form_checkbox(out, "lrs_change_key", g_params.lrs_change_key);
    out_puts(out, TABLE_END);
    // Builds its own footer in place of form_footer; this hidden field tells the POST handler
    // which page the fields came from.
    out_printf(out, "<INPUT TYPE=HIDDEN NAME=\"%s\" VALUE=\"%d\">\n", "page", PAGE_CONFIG_LRS);
    // The form closes before the reload button's cell, so that button stays outside the form and
    // is not sent with Save.
    out_printf(out,
               "%s<HR>%s<TR><TH ALIGN=RIGHT VALIGN=BASELINE><INPUT TYPE=SUBMIT VALUE=\"%s\">"
               "<BR><BR></TH>\n<TH WIDTH=250 ALIGN=LEFT VALIGN=BASELINE><INPUT TYPE=RESET "
               "VALUE=\"%s\">%s</TH>",
               TABLE_END, TABLE_START, ui_text(TXT_SAVE, 0, 0), ui_text(TXT_CANCEL, 0, 0),
               "</FORM>\n");
    out_puts(out, "<TH WIDTH=250 ALIGN=RIGHT VALIGN=BASELINE>");
    page_reload_button(wc);
    out_printf(out, "</TH>%s", TABLE_END);
    page_end(wc);
}
