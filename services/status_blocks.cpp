// The status blocks, the status page and its printing.
#include "services/status_blocks.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/bonjour.h"
#include "net/ipv4_config.h"
#include "net/mdns_codec.h"
#include "net/netif.h"
#include "net/sntp.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "ports/logical_printer.h"
#include "ports/port_manager.h"
#include "services/mail/mail.h"

namespace {

// The two layouts of a labelled line: label column, blanks after the colon,
// length of the separator line.
struct Layout {
    int column;
    int gap;
    int rule;
};
// WIDE serves most page languages and NARROW the two label languages. rule stays below 64, so the
// dashes and their terminator fit Text::rule's array.
constexpr Layout WIDE = {25, 5, 63};
constexpr Layout NARROW = {21, 1, 47};

bool narrow_language(int language) {
    return language == PAGE_LANG_DATAMAX || language == PAGE_LANG_ZPL;
}

// A task named "EMail" gets CRLF line ends and every other task gets "\n". A task whose name is
// null counts as other.
const char* line_end() {
    const char* name = task_name(task_self());
    return name && strcmp(name, "EMail") == 0 ? "\r\n" : "\n";
}

// A writer over a provider's buffer: it never writes past it.
struct Text {
    HtmlOut out;
    Layout layout;
    const char* eol;
    // The line end is fixed when the writer is made, so it follows the task that builds the block.
    Text(char* buffer, size_t size, const Layout& l) : layout(l), eol(line_end()) {
        out_init(&out, buffer, size);
    }
    void line(const char* text) {
        out_puts(&out, text);
        out_puts(&out, eol);
    }
    void labelled(const char* label, const char* value) {
        // Pads the label out to the column, with at least one blank. In WIDE, "Serial number" (13
        // characters) gets 12 blanks, so the colon comes after 2 + 25 characters and is followed
        // by 5 blanks and the value.
        int pad = layout.column - static_cast<int>(strlen(label));
        out_printf(&out, "  %s%*c:%*c%s%s", label, pad > 1 ? pad : 1, ' ', layout.gap, ' ', value,
                   eol);
    }
    void rule() {
        // WIDE's 63 dashes and the terminator fill the 64 bytes exactly.
        char dashes[64];
        memset(dashes, '-', static_cast<size_t>(layout.rule));
        dashes[layout.rule] = '\0';
        line(dashes);
    }
    int length() const { return static_cast<int>(out.len); }
};

const char* status_on_off(int on) {
    return ui_text(on ? TXT_ON : TXT_OFF, 0, 0);
}

void version_texts(char* serial, char* system, char* hardware, size_t size) {
    // Project, year, month and number are zero-padded to 3, 4, 2 and 5 digits and run together
    // without separators.
    snprintf(serial, size, "%03d%04d%02d%05u", static_cast<int>(g_product.hw_project),
             static_cast<int>(g_product.year), static_cast<int>(g_product.month),
             static_cast<unsigned>(g_product.serial_no));
    // The release splits into top byte, next byte and low 16 bits: 0x01020003 reads "1.2.3".
    uint32_t release = software_params.software_release;
    snprintf(system, size, "%d.%d.%d", static_cast<int>(release >> 24),
             static_cast<int>((release >> 16) & 0xff), static_cast<int>(release & 0xffff));
    snprintf(hardware, size, "%d.%d", static_cast<int>(g_product.hw_major),
             static_cast<int>(g_product.hw_minor));
}

// The general lines that the service page (English labels) and the status
// page (UI texts) share.
void general_lines(Text* t, bool english) {
    char serial[32], system[32], hardware[32], network[160], date[64], path[96];
    version_texts(serial, system, hardware, sizeof serial);
    net_interface(network, sizeof network, 0);
    format_tick_time(date, 49, ticks_now(), "%FT%T%z %Z");
    version_path(path, sizeof path);
    // English labels come from the literal and localized ones from the UI text table.
    auto label = [english](const char* text, UiText id) {
        return english ? text : ui_text(id, 0, 0);
    };
    t->labelled(label("Print server model", TXT_PRINT_SERVER_MODEL), g_product.product_name);
    t->labelled(label("Serial number", TXT_SERIAL_NUMBER), serial);
    t->labelled(label("System version", TXT_SYSTEM_VERSION), system);
    // Only a developer build's version text has a suffix to show.
    if (const char* dash = strrchr(software_version_text(), '-')) {
        t->labelled(label("Software version", TXT_SOFTWARE_VERSION), dash + 1);
        t->line(" (developer version)");
    }
    t->labelled(label("Hardware version", TXT_HARDWARE_VERSION), hardware);
    t->labelled(label("Hardware address", TXT_HARDWARE_ADDRESS), mac_text(g_product.ethaddr0));
    t->labelled(label("Network", TXT_NETWORK), network);
    t->labelled(label("Date and time", TXT_DATE_AND_TIME), date);
    t->line("");
    t->labelled("Service Information", path);
}

// The lowest-numbered port that is connected and not a null port, or -1 when there is none.
int first_connected_port() {
    for (int j = 0; j < g_port_count && j < PORT_MAX; ++j)
        if (g_port_top[j]->connected && !port_is_null(g_port_top[j])) return j;
    return -1;
}

// One page through the row's private copy; 1 when it went out.
int print_page(int row, int port, int language) {
    // Only the copy gets the port and language settings below; the configured row keeps its own.
    LpRowCopy copy;
    lp_row_copy(&copy, g_params.lp[row]);
    LogicalPrinter& page = copy.row;
    page.prt_port = static_cast<uint8_t>(port);
    // Every language flag is cleared first, so that exactly one of them, or crlf for plain text,
    // ends up set.
    page.hexdump = page.banner = 0;
    page.crlf = page.ascii_ps = page.datamax = page.tessane_z = page.escpage_frame = 0;
    switch (language) {
        case PAGE_LANG_POSTSCRIPT:
            page.ascii_ps = 1;
            break;
        case PAGE_LANG_DATAMAX:
            page.datamax = 1;
            break;
        case PAGE_LANG_ZPL:
            page.tessane_z = 1;
            break;
        case PAGE_LANG_ESCPAGE:
            page.escpage_frame = 1;
            break;
        default:
            page.crlf = 1;
            break;
    }
    // When the job cannot be opened, nothing is printed and 0 is returned. Once it is open, it is
    // closed on every path below.
    if (lp_job_open_with(row, &page, 0, -1) < 0) return 0;
    int printed = 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[STATUS_PAGE_SIZE]);
    if (text) {
        // The printed page exists in German and English only.
        const char* code = ui_lang_code();
        bool other = strcmp(code, "de") != 0 && strcmp(code, "en") != 0;
        if (other) ui_task_lang_select("en");
        printf("%s %d\n", "statuspage", __LINE__);
        // The localized header comes first and the status block is written right behind it, so n +
        // m is the length of the page.
        int n = page_header(text.get(), STATUS_PAGE_SIZE, language, 0, 1);
        int m = page_status(text.get() + n, STATUS_PAGE_SIZE - static_cast<size_t>(n), language);
        printf("%s %d\n", "statuspage", __LINE__);
        if (other) ui_task_lang_select(nullptr);
        // A page that fills the buffer was cut: nothing is printed.
        if (static_cast<size_t>(n + m) < STATUS_PAGE_SIZE - 1)
            printed = lp_print_buffer(row, text.get(), n + m);
    }
    lp_job_close(row, 0);
    return printed;
}

}  // namespace

int wlan_mode_stub() {
    return 0;
}

int statuspage_fail_stub() {
    return 0;
}

int page_header(char* buffer, size_t size, int language, int html, int localized) {
    // The buffer is left an empty string before anything else, and an HTML request gets only that.
    if (size > 0) buffer[0] = '\0';
    if (html || size == 0) return 0;
    Text t(buffer, size, narrow_language(language) ? NARROW : WIDE);
    // localized takes the task's UI language; otherwise ui_text_entry gives the entry of the
    // current edition.
    auto text = [localized](UiText id) {
        return localized ? ui_text(id, 0, 0) : ui_text_entry(id, 0, ui_edition());
    };
    t.line(text(TXT_COPYRIGHT_LINE));
    if (!narrow_language(language)) {
        for (UiText id : {TXT_OWNER_COMPANY, TXT_OWNER_STREET, TXT_OWNER_TOWN}) t.line(text(id));
        t.labelled(text(TXT_PHONE), text(TXT_OWNER_PHONE));
        t.labelled(text(TXT_FAX), text(TXT_OWNER_FAX));
        // This edition flag adds the IP address under the owner lines.
        if (g_editions.tessane) {
            char address[16];
            ip_format(g_params.ip_addr, address, 0);
            t.line(address);
        }
    }
    t.line("");
    return t.length();
}

int page_service_info(char* buffer, size_t size) {
    if (size == 0) return 0;
    Text t(buffer, size, WIDE);
    out_printf(&t.out, "Service Page %s%s", g_product.product_name, t.eol);
    t.rule();
    t.line("General Status");
    general_lines(&t, true);
    t.line("");
    return t.length();
}

int page_wlan_info(char* buffer, size_t size, int detail) {
    if (size > 0) buffer[0] = '\0';
    // Without a wireless interface the block is empty.
    if (size == 0 || wlan_state() == WLAN_NONE) return 0;
    Text t(buffer, size, WIDE);
    // The block is English in every language, as the service page is.
    auto english = [](UiText id) { return ui_text_entry(id, 0, ui_edition()); };
    BufDesc status;
    wlan_status_query(&status);
    // A missing status reply counts as zero length, so each field decodes to an empty text.
    const char* reply = status.data ? reinterpret_cast<const char*>(status.data) : "";
    int reply_len = status.data ? status.length : 0;
    // Each field function finds its value in the reply and returns its length, and
    // wlan_ssid_decode writes it as text into the caller's array.
    auto value = [&](WlanStatusField field, char* out, size_t out_size) {
        const char* v = nullptr;
        int n = field(reply, reply_len, &v);
        wlan_ssid_decode(v, static_cast<size_t>(n), out, out_size);
        return out;
    };
    char state[64], ssid[128];
    t.line("Wireless");
    t.labelled(english(TXT_MODE), value(wlan_status_state, state, sizeof state));
    t.labelled(english(TXT_NETWORK_NAME), value(wlan_status_ssid, ssid, sizeof ssid));
    // The current network name shows the SSID decoded just above.
    t.labelled(english(TXT_CURRENT_NETWORK_NAME), ssid);
    t.labelled(english(TXT_ENCRYPTION), english(g_params.wifi_encrypt != 0 ? TXT_ON : TXT_OFF));
    // Level, SNR and noise are read from the same reply, and only in wifi_mode 3.
    if (g_params.wifi_mode == 3) {
        int level = 0, snr = 0, noise = 0;
        wvlan_get_level(reply, &level, &snr, &noise);
        char text[48];
        snprintf(text, sizeof text, "%d (%d,%d)", level, snr, noise);
        t.labelled(english(TXT_LEVEL), text);
    }
    // The reply is released only after the level has been read from it.
    buf_release(&status);
    if (detail) {
        // The detailed form adds a BSSID line with an empty value and the vendor and product of
        // the WLAN hardware.
        t.labelled("BSSID", "");
        char ids[16];
        snprintf(ids, sizeof ids, "%s / %s", g_net.wlan_vendor, g_net.wlan_product);
        t.labelled(english(TXT_MANUFACTURER), ids);
    }
    t.line("");
    return t.length();
}

int page_status(char* buffer, size_t size, int language) {
    if (size == 0) return 0;
    bool narrow = narrow_language(language);
    Text t(buffer, size, narrow ? NARROW : WIDE);
    out_printf(&t.out, "%s %s%s", ui_text(TXT_STATUS_PAGE, 0, 0), g_product.product_name, t.eol);
    t.rule();
    t.line("");
    t.line(ui_text(TXT_GENERAL_STATUS, 0, 0));
    general_lines(&t, false);
    t.line("");
    if (wlan_state() != WLAN_NONE) {
        // The wireless block is written straight behind the text so far. The writer's length is
        // then moved past it, so the following lines come after it and do not overwrite it.
        size_t used = t.out.len;
        t.out.len += static_cast<size_t>(page_wlan_info(buffer + used, size - used, 0));
    }

    t.line(ui_text(TXT_TCP_IP, 0, 0));
    char address[24], value[96];
    ip_format(g_params.ip_addr, address, 1);
    // When the address's source is known, it follows in brackets: a short name on narrow pages and
    // the UI text otherwise.
    if (g_params.ip_set_by)
        snprintf(
            value, sizeof value, "%s (%s)", address,
            narrow ? ip_set_by_name(g_params.ip_set_by) : ip_set_by_text(g_params.ip_set_by, 1));
    else
        snprintf(value, sizeof value, "%s", address);
    t.labelled(ui_text(TXT_IP_ADDRESS, 0, 0), value);
    ip_format(g_params.ip_mask, address, 1);
    t.labelled(ui_text(TXT_SUBNET_MASK, 0, 0), address);
    ip_format(g_params.ip_gate, address, 1);
    t.labelled(ui_text(TXT_GATEWAY, 0, 0), address);
    t.labelled("BOOTP", status_on_off(g_params.ip_bootp));
    t.labelled("DHCP", status_on_off(g_params.ip_dhcp));
    t.labelled("ZeroConf", status_on_off(g_params.ip_zconf));
    t.line("");

    t.line("IPv6");
    t.labelled("IPv6", status_on_off(g_params.ipv6));
    if (g_params.ipv6) {
        // The address list is circular, so the walk stops when it comes back to the head.
        Node list;
        net_collect_addresses(&list, net_active_ifname());
        bool first = true;
        for (Node* n = list.next; n != &list; n = n->next) {
            auto* e = reinterpret_cast<NetAddrEntry*>(n);
            char text[INET6_ADDRSTRLEN];
            // Entries that are not IPv6, and any that inet_ntop cannot format, are skipped.
            if (e->family != AF_INET6 || !inet_ntop(AF_INET6, e->addr, text, sizeof text)) continue;
            // The first address carries the label. Each later one is indented by column + 3 + gap
            // blanks, which is 33 in WIDE (2 leading, 25 label, colon, 5 blanks), so it lines up
            // under the first.
            if (first)
                t.labelled(ui_text(TXT_IPV6_ADDRESSES, 0, 0), text);
            else
                out_printf(&t.out, "%*s%s%s", t.layout.column + 3 + t.layout.gap, "", text, t.eol);
            first = false;
        }
        net_free_addresses(&list);
    }
    t.line("");

    // This section is left out for that edition and for ZPL pages, and it always closes with two
    // line ends.
    if (!g_editions.tessane && language != PAGE_LANG_ZPL) {
        t.line("Bonjour");
        t.labelled("Bonjour", status_on_off(g_params.bonjour));
        // Names are listed only while the service is on and its state is 4. With several ports,
        // each label carries the port name so the lines can be told apart.
        if (g_params.bonjour && g_bonjour && g_bonjour->state == 4) {
            for (int i = 0; i < g_port_count && i < PORT_MAX; ++i) {
                char label[96];
                snprintf(label, sizeof label, "%s%s%s", ui_text(TXT_BONJOUR_NAME, 0, 0),
                         g_port_count > 1 ? " " : "", g_port_count > 1 ? port_name(i) : "");
                t.labelled(label, g_bonjour->names[i]);
            }
        }
        out_printf(&t.out, "%s%s", t.eol, t.eol);
    }
    // A CRLF page ends with one more CRLF, and an LF page ends with a newline and a form feed.
    if (strcmp(t.eol, "\r\n") == 0)
        out_puts(&t.out, t.eol);
    else
        out_puts(&t.out, "\n\f");
    return t.length();
}

// Blocks: 0 is the header and service page, 1 the detailed WLAN block while WLAN is active, 2 the
// mail status, 16 the WLAN statistics, and 17 the PHY registers when there is no WLAN. Every other
// number gives 0.
int page_select(char* buffer, size_t size, int block) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    switch (block) {
        case 0: {
            int n = page_header(buffer, size, PAGE_LANG_TEXT, 0, 0);
            return n + page_service_info(buffer + n, size - static_cast<size_t>(n));
        }
        case 1:
            return wlan_state() == WLAN_ACTIVE ? page_wlan_info(buffer, size, 1) : 0;
        case 2:
            return mail_status_block(buffer, size, 0);
        case 17:
            return wlan_state() == WLAN_NONE ? phy_mii_register_page(buffer, size, 0) : 0;
        case 16:
            return wlan_stats_section(buffer, size, 0);
        default:
            return 0;
    }
}

int status_page_print(int row) {
    // Rows outside 0..LP_COUNT-1, and a missing printer, return 0 before a job is opened.
    if (row < 0 || row >= LP_COUNT) return 0;
    int port = -1;
    for (int j = 0; j < g_port_count && j < PORT_MAX && port < 0; ++j) {
        if (g_port_top[j]->connected && !port_is_null(g_port_top[j])) port = j;
    }
    if (port < 0) return 0;

    // The page runs with a copy of the row: a job may be printing through the
    // row itself at the same time, and its settings must not change under it.
    // Its texts are copies too: a setting changed while the page prints
    // frees the text it replaces.
    LpRowCopy copy;
    lp_row_copy(&copy, g_params.lp[row]);
    LogicalPrinter& page = copy.row;
    page.prt_port = static_cast<uint8_t>(port);
    page.crlf = 1;
    page.hexdump = 0;
    page.banner = 0;
    // Emptying search and replace keeps the row's text substitution away from the page.
    page.search = "";
    page.replace = "";
    page.ascii_ps = 0;
    page.datamax = 0;
    page.tessane_z = 0;
    page.escpage_frame = 0;
    // Code 8 sets the frame flag and also clears crlf; codes that are not listed keep plain CRLF
    // text.
    switch (statuspage_language(port)) {
        case 1:
            page.ascii_ps = 1;
            break;
        case 6:
            page.datamax = 1;
            break;
        case 7:
            page.tessane_z = 1;
            break;
        case 8:
            page.escpage_frame = 1;
            page.crlf = 0;
            break;
        default:
            break;
    }
    // Once the job is open, the result is 1 whatever ends up printed.
    if (lp_job_open_with(row, &page, 0, -1) < 0) return 0;

    constexpr size_t PAGE_SIZE = 20480;
    auto* text = static_cast<char*>(malloc(PAGE_SIZE));
    if (text) {
        // The status blocks, as far as they fit.
        size_t len = 0;
        // Blocks 0 to 18 are asked for in order, each written at len; blocks that come back empty
        // add nothing.
        for (int block = 0; block <= 18; ++block) {
            int n = page_select(text + len, PAGE_SIZE - len, block);
            if (n <= 0) continue;
            // A block that filled the room may have been cut: not sent.
            if (static_cast<size_t>(n) + 1 >= PAGE_SIZE - len) break;
            len += static_cast<size_t>(n);
        }
        // The blocks collected so far go out together before the buffer is reused for the
        // settings.
        if (len > 0) lp_print_buffer(row, text, static_cast<int>(len));
        // The settings, then a form feed.
        int n = param_format(text, PAGE_SIZE - 1, 0);
        if (n >= 0 && static_cast<size_t>(n) + 1 < PAGE_SIZE) {
            text[n] = 0x0C;
            lp_print_buffer(row, text, n + 1);
        }
        free(text);
    }
    lp_job_close(row, 0);
    return 1;
}

int statuspage(int row, int language) {
    // A missing printer is reported on standard output before the row is checked.
    int port = first_connected_port();
    if (port < 0) {
        printf("%s: no printer attached, nothing printed\n", "statuspage");
        return 0;
    }
    if (row >= LP_COUNT) return 0;
    if (row < 0) {
        // lp1, sent to the printer found, in that printer's language.
        if (language < 0) language = statuspage_language(port);
        return print_page(0, port, language);
    }
    // The row as configured, in the language of the port of the row's number.
    if (language < 0) language = statuspage_language(row);
    return print_page(row, g_params.lp[row].prt_port, language);
}

void statuspage_task(intptr_t arg_row, intptr_t service) {
    // A negative arg_row means the first row. Service 1 prints the full status page with the
    // settings through the row itself.
    int row = static_cast<int>(arg_row);
    if (row >= LP_COUNT) {
        fprintf(stderr, "statuspage: no logical printer %d\n", row + 1);
        return;
    }
    if (service == 1) {
        status_page_print(row < 0 ? 0 : row);
    } else if (g_editions.tessane) {
        // A label printer gets both label forms unless it speaks ESC/POS.
        int port = row < 0 ? g_params.lp[0].prt_port : g_params.lp[row].prt_port;
        int language = statuspage_language(port);
        const char* cmd = port_cmd(port);
        // Printers already set to a label language, and ports whose command text contains that
        // name, get a single page in their own language.
        if (language != PAGE_LANG_DATAMAX && language != PAGE_LANG_ZPL &&
            !(cmd && strstr(cmd, "ESC/POS"))) {
            statuspage(row, PAGE_LANG_DATAMAX);
            statuspage(row, PAGE_LANG_ZPL);
        } else {
            statuspage(row, language);
        }
    } else {
        // Other editions print one page, and statuspage picks the language from the port.
        statuspage(row, -1);
    }
    task_exit();
}
