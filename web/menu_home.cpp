// The menu, the home page, the static pages and the files sent as they are.
#include "web/menu_home.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/host_address.h"
#include "core/param_record.h"
#include "core/process.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "ports/port_manager.h"
#include "web/page_table.h"
#include "web/request_checks.h"

namespace {

// The number of language flags drawn by html_language_flags; g_ui_lang_codes is read at indices 0
// to 9, so it must hold at least this many codes.
constexpr int LANGUAGE_COUNT = 10;

// The menu's HTTPS-only pages: the IPsec pages, the WLAN settings,
// Protection and 802.1X.
bool https_only(int page) {
    // Example: page 45 (a service template) gives true, as do 37, 82 and 83; page 40 gives false
    // and is linked inside the frame.
    return (page >= 41 && page <= 60) || page == 37 || page == 82 || page == 83;
}

// Any state other than WLAN_NONE counts as existing, so an inactive interface still gets its menu
// entries; only WLAN_ACTIVE selects the "wlan" image variants.
bool wlan_exists() {
    return wlan_state() != WLAN_NONE;
}

bool wlan_active() {
    return wlan_state() == WLAN_ACTIVE;
}

// The host for absolute links: the one the browser used when its Referer
// is of the request's own origin, else the device's own address.
void link_host(const WebConnection* wc, char* host, size_t size) {
    // origin is scratch space for referer_origin. When referer_origin returns false, host is
    // filled from wc->own_address instead, so links then point at the device's own address.
    char origin[160];
    if (!referer_origin(wc->referer, wc->host, wc->tls, origin, sizeof origin, host, size))
        text_copy(host, size, wc->own_address);
}

// The image file of an image page in this edition; null when there is none.
const char* image_name(int page) {
    const EditionFlags& e = g_editions;
    bool known = known_product(g_product.hw_project);
    // The edition flags are tested in order: nuv before tessane before the known-product case. An
    // edition with both nuv and tessane set therefore gets the nuv image. A null result makes
    // image_reply answer 404.
    switch (page) {
        case 5:
            if (e.nuv) return "logo1_nuv.png";
            if (e.tessane) return "logo1_tessane.png";
            if (known) return wlan_active() ? "logo1_known_wlan.png" : "logo1_known.png";
            return "logo1.png";
        case 6:
            if (e.nuv) return "logo1_nuv.png";
            if (e.tessane) return e.printer_kind_a ? "logo2_tessane_a.png" : "logo2_tessane.png";
            return known ? "logo2_known.png" : "logo2.png";
        case 8:
            return e.nuv ? "logo4_nuv.png" : nullptr;
        case PAGE_FAVICON:
            return e.tessane ? "favicon_tessane.ico" : "favicon.ico";
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
            // Pages 10 to 20 use their page name directly as the embedded file's name.
            return page_name(page);
        default:
            return nullptr;  // logo3.png: no edition has one
    }
}

// The first port's printer fields, "" without a printer.
const char* first_port_maker() {
    // Turns a null from port_maker or port_model into "", so callers can pass the result straight
    // to html_escape.
    const char* text = port_maker(0);
    return text ? text : "";
}

const char* first_port_model() {
    const char* text = port_model(0);
    return text ? text : "";
}

// "<a href=...>" with an address of the edition data and a text.
void external_link(HtmlOut* out, const char* url, const char* text) {
    // url and text are written as they are, not escaped, so callers pass edition data or UI texts
    // meant as markup.
    out_printf(out, "<a href=\"%s\" target=\"_blank\">%s</a>", url, text);
}

// The Printer entry: the printer's own web server through the pass-through.
void printer_entry(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    out_printf(out, "<LI><A HREF=\"%s://%s", wc->tls ? "https" : "http", wc->own_address);
    if (!wc->tls && g_params.http_port != 80) out_printf(out, ":%d", g_params.http_port);
    out_printf(out, "/peripheral/\" TARGET=\"_blank\">%s</A>\n", ui_text(TXT_PRINTER, 0, 0));
}

void maker_contact_block(HtmlOut* out, bool plain) {
    const WebEditionData& d = g_vyr_web;
    // plain puts an empty spacer row where the other editions show the logo2.png row.
    if (plain)
        out_puts(out, "<tr height=\"60\"><td colspan=2></td></tr>\n");
    else
        out_puts(
            out,
            "<tr height=\"180\"><td colspan=2 align=center><IMG SRC=\"logo2.png\"></td></tr>\n");
    out_printf(out, "<tr><td colspan=2><b>%s</b><br>%s<br>%s</td></tr>\n",
               ui_text(TXT_MAKER_NAME, 0, 0), ui_text(TXT_MAKER_STREET, 0, 0),
               ui_text(TXT_MAKER_TOWN, 0, 0));
    // Each pair becomes a label cell and a value cell; the edition data values go out unescaped.
    const struct {
        UiText label;
        const char* value;
    } rows[] = {{TXT_PHONE_COLON, d.phone}, {TXT_FAX_COLON, d.fax}, {TXT_SUPPORT_COLON, d.support}};
    for (const auto& r : rows)
        out_printf(out, "<tr><td>%s</td><td>%s</td></tr>\n", ui_text(r.label, 0, 0), r.value);
    out_printf(out, "<tr><td>%s</td><td><a href=\"mailto:%s\">%s</a></td></tr>\n",
               ui_text(TXT_EMAIL_COLON, 0, 0), d.mail, d.mail);
    out_printf(out, "<tr><td>%s</td><td>", ui_text(TXT_WEB_COLON, 0, 0));
    out_printf(out, "<a href=\"http://%s\" target=\"_blank\">%s</a></td></tr>\n", d.web, d.web);
    // The labels are matched by index to d.service[0..2], so d.service must hold three addresses.
    const UiText services[3] = {TXT_FREE_GUARANTEE_EXTENSION, TXT_SUPPORT_CONTACTS_AND_INFORMATION,
                                TXT_SALES_CONTACTS_AND_INFORMATION};
    for (int i = 0; i < 3; ++i) {
        out_printf(out, "<tr><td colspan=2>");
        external_link(out, d.service[i], ui_text(services[i], 0, 0));
        out_puts(out, "</td></tr>\n");
    }
}

void tessane_contact_block(HtmlOut* out) {
    const UiText headings[2] = {TXT_EUROPE_MIDDLE_EAST_AND_AFRICA,
                                TXT_UNITED_STATES_CANADA_SOUTH_AMERICA};
    // Only the first two regions come from g_tessane_regions and are numbered 1 and 2. The third
    // heading has no region data, just the dealer text.
    for (int i = 0; i < 2; ++i) {
        const TessaneRegion& r = g_tessane_regions[i];
        out_printf(out, "<tr><th align=left colspan=2>%d. %s</th></tr>\n", i + 1,
                   ui_text(headings[i], 0, 0));
        out_printf(out, "<tr><td colspan=2>%s<br>%s</td></tr>\n", r.company, r.town);
        out_printf(out, "<tr><td>%s</td><td><a href=\"mailto:%s\">%s</a></td></tr>\n",
                   ui_text(TXT_EMAIL_COLON, 0, 0), r.mail, r.mail);
        out_printf(out,
                   "<tr><td>%s</td><td><a href=\"http://%s\" target=\"_blank\">%s</a></td></tr>\n",
                   ui_text(TXT_WEB_COLON, 0, 0), r.web, r.web);
    }
    out_printf(out,
               "<tr><th align=left colspan=2>3. %s</th></tr>\n<tr><td colspan=2>%s</td></tr>\n",
               ui_text(TXT_JAPAN_AND_ASIA, 0, 0), ui_text(TXT_CONTACT_LOCAL_DEALER, 0, 0));
}

// The Nuv edition owner's own contact table.
void nuv_contact_block(HtmlOut* out) {
    out_puts(out,
             "<tr><td align=center><IMG SRC=\"logo2.png\"></td>"
             "<td align=center><IMG SRC=\"logo4.png\"></td></tr>\n");
    out_printf(out, "<tr><td colspan=2><b>%s</b><br>%s<br>%s</td></tr>\n",
               ui_text(TXT_OWNER_COMPANY, 0, 0), ui_text(TXT_OWNER_STREET, 0, 0),
               ui_text(TXT_OWNER_TOWN, 0, 0));
    out_printf(out, "<tr><td>%s</td><td>%s</td></tr>\n<tr><td>%s</td><td>%s</td></tr>\n",
               ui_text(TXT_PHONE, 0, 0), ui_text(TXT_OWNER_PHONE, 0, 0), ui_text(TXT_FAX, 0, 0),
               ui_text(TXT_OWNER_FAX, 0, 0));
}

// info_url as the target of an http:// link: escaped for the attribute, with
// what cannot stand in a URL percent-encoded.
void info_url_href(HtmlOut* out, const char* url) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        // Bytes are compared as unsigned, so UTF-8 bytes such as 0xC3 0xA9 fall into the ">= 0x7f"
        // case and become "%C3%A9". A space becomes "%20". Every other byte goes through
        // html_escape one character at a time.
        if (*p <= ' ' || *p == '"' || *p == '<' || *p == '>' || *p == '\'' || *p >= 0x7f) {
            out_printf(out, "%%%02X", *p);
        } else {
            char c[2] = {static_cast<char>(*p), 0};
            html_escape(out, c);
        }
    }
}

}  // namespace

// --- Tests ---------------------------------------------------------------------------------

const WebFile* web_file(const char* name) {
    // Linear search for an exact name match; the first match wins, and null is returned when no
    // embedded file has that name.
    for (int i = 0; i < g_web_file_count; ++i)
        if (strcmp(g_web_files[i].name, name) == 0) return &g_web_files[i];
    return nullptr;
}

int edition_is_plain() {
    // Compares the raw bytes of g_editions, so any nonzero byte outside the skipped offsets,
    // padding included, makes the edition not plain. The result is 1 only when all remaining bytes
    // are zero.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&g_editions);
    for (size_t i = 0; i < sizeof g_editions; ++i) {
        if (i == 3 || i == 4 || i == 7 || i == 13) continue;  // foreign_printer, reserved
        if (bytes[i]) return 0;
    }
    return 1;
}

int known_product(unsigned product) {
    // Membership test against a fixed list of hw_project values; any other value gives 0.
    static const unsigned known[] = {283, 284, 297, 298, 302, 304, 306, 314};
    for (unsigned k : known)
        if (product == k) return 1;
    return 0;
}

const char* param_host_text(const HostAddress* host, int empty_when_unset) {
    // The returned text lives in this static buffer, which the next call overwrites; callers must
    // use or copy it first.
    static char text[INET_ADDRSTRLEN];
    const char* name = host->name ? host->name : "";
    in_addr a4;
    in6_addr a6;
    if (name[0] && !host->is_ipv6 && inet_pton(AF_INET, name, &a4) != 1 &&
        inet_pton(AF_INET6, name, &a6) != 1)
        return name;
    if (host->is_ipv6 || (empty_when_unset && host->ipv4 == 0)) return "";
    a4.s_addr = host->ipv4;
    inet_ntop(AF_INET, &a4, text, sizeof text);
    return text;
}

// --- Files ---------------------------------------------------------------------------------

void image_reply(WebConnection* wc) {
    // A 404 is sent both when the edition has no image for this page and when the named file is
    // not among the embedded files.
    const char* name = image_name(wc->target);
    const WebFile* file = name ? web_file(name) : nullptr;
    if (!file) {  // the edition has no such image
        page_404(wc);
        return;
    }
    // Only the favicon page is typed image/x-icon; every other image page, pages 10 to 20
    // included, is sent as image/png. The body is written with its length, so bytes of any value
    // pass.
    out_printf(&wc->out, "HTTP/1.0 200 OK\r\nContent-type: %s\r\nContent-length: %zu\r\n\r\n",
               wc->target == PAGE_FAVICON ? "image/x-icon" : "image/png", file->length);
    out_put(&wc->out, reinterpret_cast<const char*>(file->data), file->length);
}

void license_reply(WebConnection* wc) {
    // The page's own name doubles as the embedded file name, answering 404 when no such file
    // exists.
    const WebFile* file = web_file(page_name(wc->target));
    if (!file) {
        page_404(wc);
        return;
    }
    out_printf(&wc->out,
               "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nContent-length: %zu\r\n\r\n",
               file->length);
    out_put(&wc->out, reinterpret_cast<const char*>(file->data), file->length);
}

// --- Links ---------------------------------------------------------------------------------

void menu_entry(WebConnection* wc, int page, const char* label, int list, const char* language) {
    HtmlOut* out = &wc->out;
    // From a page over plain HTTP an HTTPS page opens as the whole window:
    // inside the frame, a certificate not yet trusted would leave a blank
    // error there, with no way to accept it.
    if (https_only(page) && !wc->tls) {
        // Falls back to the connection's language because menu_https_link always builds an
        // index_<language>.html address.
        menu_https_link(wc, page, label, list, language ? language : wc->language);
        return;
    }
    // list prefixes "<LI>". A page that is not HTTPS-only gets a relative link, "/name" or the
    // page_url form when a language is given.
    out_printf(out, "%s<A HREF=\"", list ? "<LI>" : "");
    // Reached only over TLS for HTTPS-only pages, which get an absolute https origin in front of
    // the path; the link still opens in the Main frame.
    if (https_only(page)) https_origin(wc);
    if (language)
        page_url(out, page, language);
    else
        out_printf(out, "/%s", page_name(page));
    out_printf(out, "\" TARGET=\"%s\">%s</A>\n", "Main", label);
}

void https_origin(WebConnection* wc) {
    char host[128];
    // The host may come from the browser's Referer, so it is escaped before going into the
    // attribute.
    link_host(wc, host, sizeof host);
    out_puts(&wc->out, "https://");
    html_escape(&wc->out, host);
    out_printf(&wc->out, ":%d", g_https_port);
}

void menu_https_link(WebConnection* wc, int page, const char* label, int list,
                     const char* language) {
    HtmlOut* out = &wc->out;
    char host[128];
    link_host(wc, host, sizeof host);
    out_printf(out, "%s<a href=\"https://", list ? "<LI>" : "");
    html_escape(out, host);
    out_printf(out, ":%d/index_%s.html?mf=%d\" target=\"_top\">%s</a>\n", g_https_port, language,
               page, label);
}

void html_language_flags(HtmlOut* out, const char* alignment) {
    out_puts(out, "<TABLE BORDER=0 CELLPADDING=0 CELLSPACING=0>\n");
    out_printf(out, "<TR><TD ALIGN=%s HEIGHT=20>%s</TD></TR>\n", alignment,
               ui_text(TXT_CHOOSE_YOUR_LANGUAGE, 0, 0));
    out_printf(out, "<TR><TD ALIGN=%s><MAP NAME=\"flags\">\n", alignment);
    // Each area is 48 pixels wide at 50-pixel steps; for example, i = 2 gives COORDS
    // "100,0,148,30" linking to index_<code>.html in the parent frame.
    for (int i = 0; i < LANGUAGE_COUNT; ++i)
        out_printf(out,
                   "<AREA SHAPE=RECT COORDS=\"%d,0,%d,30\" HREF=\"/index_%s.html\" "
                   "TARGET=\"_parent\">\n",
                   50 * i, 50 * i + 48, g_ui_lang_codes[i]);
    out_puts(out,
             "</MAP>\n<IMG SRC=\"flags.png\" USEMAP=\"#flags\" BORDER=0>\n</TD></TR></TABLE>\n");
}

// --- Pages ---------------------------------------------------------------------------------

void get_links(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    const EditionFlags& e = g_editions;
    const char* lang = wc->language;
    bool plain = edition_is_plain();
    page_head(wc, PAGE_NONE, nullptr, 0);
    // The top logo is left out for nuv and printer_kind_a. A plain edition links logo1.png to its
    // site, and an edition with WLAN shows tsnwlan.png or tsnlan.png by the interface's state.
    if (!e.nuv && !e.printer_kind_a) {
        if (plain)
            out_printf(
                out, "<A HREF=\"%s\" TARGET=\"_blank\"><IMG SRC=\"logo1.png\" BORDER=\"0\"></A>\n",
                g_vyr_web.site);
        else if (wlan_exists())
            out_printf(out, "<img src=\"tsn%slan.png\" border=\"0\">\n", wlan_active() ? "w" : "");
        else
            out_puts(out, "<IMG SRC=\"logo1.png\" BORDER=\"0\">\n");
    }
    out_printf(out, "</CENTER>\n<H3>%s", ui_text(TXT_GENERAL, 0, 0));
    // printer_kind_a shows its WLAN state as wlan.png or lan.png at the right of the General
    // heading instead.
    if (e.printer_kind_a && wlan_exists())
        out_printf(out, "<img src=\"%slan.png\" border=\"0\" align=\"right\">\n",
                   wlan_active() ? "w" : "");
    out_puts(out, "</H3><UL PLAIN>\n");

    menu_entry(wc, PAGE_HOME, ui_text(TXT_HOME, 0, 0), 1, lang);
    PeripheralIO* first = g_port_top[0];
    // The Printer entry needs a first port that exists, offers an HTTP tunnel and reports is_osva;
    // any missing condition drops the entry.
    if (first && first->has_http_tunnel() && first->is_osva()) printer_entry(wc);
    // Manuals go to page 21 for tessane without printer_kind_a, or to an external download area
    // for plain editions. "en" picks downloads[0], "jp" picks downloads[1] and every other
    // language picks downloads[2]. Other editions get no Manuals entry.
    if (e.tessane && !e.printer_kind_a) {
        menu_entry(wc, 21, ui_text(TXT_MANUALS, 0, 0), 1, lang);
    } else if (plain) {
        const char* area = g_vyr_web.downloads[2];
        if (strcmp(lang, "en") == 0) area = g_vyr_web.downloads[0];
        if (strcmp(lang, "jp") == 0) area = g_vyr_web.downloads[1];
        out_puts(out, "<LI>");
        external_link(out, area, ui_text(TXT_MANUALS, 0, 0));
        out_puts(out, "\n");
    }
    if (!e.tessane) menu_entry(wc, 22, ui_text(TXT_OPEN_SOURCE, 0, 0), 1, lang);

    out_printf(out, "<BR></UL><H3>%s</H3><UL>\n", ui_text(TXT_STATUS, 0, 0));
    menu_entry(wc, 24, ui_text(TXT_GENERAL, 0, 0), 1, lang);
    if (wlan_exists()) menu_entry(wc, 26, ui_text(TXT_WIRELESS, 0, 0), 1, lang);
    menu_entry(wc, 29, ui_text(TXT_PRINTER_PORT_TITLE, 0, 0), 1, lang);
    // The IPv6 and IPsec status entries depend on the parameters, while their configuration
    // entries below are always listed.
    if (g_params.ipv6) menu_entry(wc, 34, ui_text(TXT_IPV6, 0, 0), 1, lang);
    if (g_params.ipsec) menu_entry(wc, 41, "IPsec", 1, lang);
    menu_entry(wc, 31, "Bonjour", 1, lang);
    menu_entry(wc, 32, ui_text(TXT_MAIL, 0, 0), 1, lang);
    menu_entry(wc, 33, ui_text(TXT_JOB_HISTORY_TITLE, 0, 0), 1, lang);

    out_printf(out, "<BR></UL><H3>%s</H3><UL>\n", ui_text(TXT_CONFIGURATION, 0, 0));
    menu_entry(wc, 35, ui_text(TXT_GENERAL, 0, 0), 1, lang);
    if (wlan_exists()) menu_entry(wc, 37, ui_text(TXT_WIRELESS, 0, 0), 1, lang);
    if (!e.tessane) menu_entry(wc, 38, ui_text(TXT_PRINTER_PORT_TITLE, 0, 0), 1, lang);
    menu_entry(wc, 39, ui_text(TXT_TCP_IP, 0, 0), 1, lang);
    menu_entry(wc, 40, ui_text(TXT_IPV6, 0, 0), 1, lang);
    menu_entry(wc, 42, "IPsec", 1, lang);
    menu_entry(wc, 69, "Bonjour", 1, lang);
    menu_entry(wc, 65, ui_text(TXT_DNS, 0, 0), 1, lang);
    menu_entry(wc, 66, ui_text(TXT_MAIL, 0, 0), 1, lang);
    menu_entry(wc, 93, "ThinPrint&#174;", 1, lang);
    menu_entry(wc, 67, ui_text(TXT_TIME, 0, 0), 1, lang);
    menu_entry(wc, 68, ui_text(TXT_NOTIFICATION, 0, 0), 1, lang);
    // Protection always goes through menu_https_link, so even over TLS it opens as the whole
    // window, unlike the entries made by menu_entry.
    menu_https_link(wc, 82, ui_text(TXT_PROTECTION, 0, 0), 1, lang);
    menu_entry(wc, 85, ui_text(TXT_LOGICAL_PRINTERS, 0, 0), 1, lang);
    menu_entry(wc, 94, ui_text(TXT_CERTIFICATES, 0, 0), 1, lang);

    out_printf(out, "<BR></UL><H3>%s</H3><UL>\n", ui_text(TXT_ACTIONS, 0, 0));
    menu_entry(wc, 98, ui_text(TXT_RESTART, 0, 0), 1, lang);
    menu_entry(wc, 99, ui_text(TXT_DEFAULT_SETTINGS_MENU, 0, 0), 1, lang);
    menu_entry(wc, 100, ui_text(TXT_DOWNLOAD_AREA, 0, 0), 1, lang);
    page_end(wc);
}

void get_home(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    const EditionFlags& e = g_editions;
    bool plain = edition_is_plain();
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_PRINT_SERVER_HOMEPAGE, 0, 0));
    out_puts(out, "&nbsp;<p>");
    // The printer's maker and model come from the port and are escaped, as the comment inside
    // says.
    if (e.printer_kind_b) {
        // The printer's own texts: shown as text, never as markup.
        out_puts(out, "<big><h1>");
        html_escape(out, first_port_maker());
        out_puts(out, " ");
        html_escape(out, first_port_model());
        out_puts(out, "</h1></big>");
    }
    if (e.tessane || plain) out_puts(out, " <br> ");
    if (!e.nuv) out_puts(out, "<IMG SRC=\"logo2.png\"><P>");
    // nuv puts its own table before the language flags; every other edition shows logo2.png above
    // the flags and its contact table after them.
    if (e.nuv) {
        out_printf(out, "&nbsp;<br>%s", TABLE_START_PLAIN);
        // With a foreign printer, nuv shows the printer's maker and model in large type in place
        // of the owner's contact rows.
        if (e.foreign_printer) {
            out_puts(out, "<tr height=\"100\"><td align=center><font size=7>");
            html_escape(out, first_port_maker());
            out_puts(out,
                     "</h1></font></td></tr>\n<tr height=\"100\"><td align=center><font size=5>");
            html_escape(out, first_port_model());
            out_puts(out, "</font></th>\n");
        } else {
            nuv_contact_block(out);
        }
        out_puts(out, TABLE_END);
    }
    html_language_flags(out, "CENTER");
    if (!e.nuv) {
        out_printf(out, "&nbsp;<br>%s", TABLE_START_PLAIN);
        if (e.tessane && !e.printer_kind_a)
            tessane_contact_block(out);
        else
            maker_contact_block(out, plain);
        out_puts(out, TABLE_END);
    }
    // Null info texts count as empty, and the section with its rule appears only when at least one
    // of them is set.
    const char* txt = g_params.info_txt ? g_params.info_txt : "";
    const char* url = g_params.info_url ? g_params.info_url : "";
    if (txt[0] || url[0]) {
        out_puts(out, "<hr><br>");
        if (txt[0]) {
            out_puts(out, "<b>");
            html_escape(out, txt);
            out_puts(out, "</b>");
        }
        if (url[0]) {
            out_puts(out, "&nbsp;<a href=\"http://");
            info_url_href(out, url);
            out_puts(out, "\" target=\"_blank\">");
            html_escape(out, url);
            out_puts(out, "</a>");
        }
    }
    page_end(wc);
}

void get_manuals(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_MANUALS, 0, 0));
    page_title_block(out, ui_text(TXT_GENERAL, 0, 0), ui_text(TXT_MANUALS, 0, 0),
                     web_local_address(wc), nullptr);
    out_printf(out, "%s<tr valign=top>", TABLE_START_PLAIN);
    out_printf(out, "<td width=600>%s<p>\n", ui_text(TXT_ALL_MANUALS_ON_CD, 0, 0));
    // UI text 77 holds one "%s" for the home page's address.
    const char* text = ui_text(TXT_FOR_SUPPORT_CLICK_HOMEPAGE, 0, 0);
    // The text is split around its first "%s" rather than passed to printf, so other percent signs
    // in it stay literal. For example, "Click %s" becomes "Click " followed by the home page
    // address; without a mark, the text is written whole.
    const char* mark = strstr(text, "%s");
    if (mark) {
        out_put(out, text, static_cast<size_t>(mark - text));
        page_url(out, PAGE_HOME, wc->language);
        out_puts(out, mark + 2);
    } else {
        out_puts(out, text);
    }
    out_printf(out, "</td></tr>\n%s", TABLE_END);
    page_end(wc);
}

void get_opensrc(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    // The texts of this page are fixed English strings, not UI texts, so they do not follow the
    // chosen language.
    page_head(wc, PAGE_NONE, nullptr, 0, "Open Source Software");
    page_title_block(out, "General", "Open Source Software", web_local_address(wc), nullptr);
    out_printf(out, "%s<tr valign=top><td width=860><p>\n", TABLE_START_PLAIN);
    out_printf(out,
               "<h4> %s </h4>\n<p>This product contains open source software. The components "
               "below are used under their own licences, whose texts follow the links.</p>\n",
               "Disclaimer");
    out_printf(out, "<h4> %s </h4>\n<p>%s</p>\n<ul>\n", "GNU Licenses", g_vyr_web.source_offer);
    const struct {
        const char* title;
        const char* file;
        const char* covers;
    } licenses[] = {
        {"GNU LESSER GENERAL PUBLIC LICENSE Version 2.1 (LGPL v2.1)", "lgplv21.txt",
         "glibc, libintl"},
        {"GNU GENERAL PUBLIC LICENSE Version 2 (GPL v2)", "gplv2.txt", "U-Boot, Linux kernel"},
    };
    // The format leaves the <li> open, so each use is followed by its own closing text.
    const char* link =
        "<li><a href=\"./licenses/%s\" target=\"licence\" onfocus=\"this.blur()\">%s</a>";
    // Each entry adds ": " and the components it covers, then closes its list item.
    for (const auto& l : licenses) {
        out_printf(out, link, l.file, l.title);
        out_printf(out, ": %s</li>\n", l.covers);
    }
    out_printf(out, "</ul>\n<h4> %s </h4>\n<ul>\n", "Further Licenses");
    out_printf(out, link, "openSSLtoolkit.txt", "OpenSSL toolkit");
    out_puts(out, "</li>\n");
    out_printf(out, link, "wpasupplicant.txt", "wpa_supplicant");
    out_printf(out, "</li>\n</ul>\n</td></tr>\n%s", TABLE_END);
    page_end(wc);
}

void get_copyright(WebConnection* wc) {
    page_head(wc, PAGE_NONE, nullptr, 0);
    out_printf(&wc->out, "<small>%s</small>\n", ui_text(TXT_COPYRIGHT_LINE, 0, 0));
    page_end(wc);
}
