// The information pages and the directory browser.
#include "web/info_pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "board/board.h"
#include "core/firmware_image.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "core/product.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/dns.h"
#include "net/netif.h"
#include "net/sntp.h"
#include "net/wlan_stations.h"
#include "ports/port_manager.h"
#include "services/job_history.h"
#include "services/lpd.h"
#include "web/page_table.h"

namespace {

// Every info_block provider writes into a buffer of this many bytes.
constexpr size_t BLOCK_SIZE = 16384;
constexpr size_t PROC_PIECE = 128;
// Only this much of /proc/version is read; version_rows uses just its first line.
constexpr size_t VERSION_BYTES = 200;

// The whole text of a board file, or false when it cannot be read.
bool read_board_text(const char* path, std::string* text, size_t limit) {
    // Opened without blocking and closed on exec; a failed open gives false, while a read error
    // only ends the text and still gives true.
    int fd = open(board_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char piece[PROC_PIECE];
    text->clear();
    for (;;) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(piece, static_cast<size_t>(n));
        // Text longer than limit is cut to exactly limit bytes and reading stops.
        if (text->size() >= limit) {
            text->resize(limit);
            break;
        }
    }
    close(fd);
    return true;
}

// A block of another subsystem.
void info_block(HtmlOut* out, int (*provider)(char*, size_t, int), int type = 2) {
    // The provider's result counts its bytes; strnlen stops at an earlier NUL so only the
    // terminated text is sent, and a result of 0 or less writes nothing.
    std::vector<char> text(BLOCK_SIZE);
    int n = provider(text.data(), text.size(), type);
    if (n > 0) out_put(out, text.data(), strnlen(text.data(), static_cast<size_t>(n)));
}

void duration(char* text, size_t size, Tick ticks) {
    // Whole seconds are split into days, hours, minutes and seconds: 90061 seconds gives
    // "1:01.01.01".
    long seconds = static_cast<long>(ticks / TICKS_PER_SECOND);
    snprintf(text, size, "%ld:%02ld.%02ld.%02ld", seconds / 86400, seconds / 3600 % 24,
             seconds / 60 % 60, seconds % 60);
}

void general_information(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    out_printf(out, "<HR><H3>General Information</H3>\n%s", TABLE_START);
    bool first = true;
    // Only the first row sets the 230px label width; every value is HTML-escaped.
    auto row = [&](const char* label, const std::string& value) {
        out_printf(out, first ? "<TR><TD width=\"230px\"> %s<TD> " : "<TR><TD> %s<TD> ", label);
        html_escape(out, value.c_str());
        out_puts(out, "\n");
        first = false;
    };
    char text[160];
    row(ui_text(TXT_PRINT_SERVER_MODEL, 0, 0), g_product.product_name);
    row("Hardware address", mac_text(g_product.ethaddr0));
    snprintf(text, sizeof text, "%03d %04d %02d %05ld", static_cast<int>(g_product.hw_project),
             static_cast<int>(g_product.year), static_cast<int>(g_product.month),
             static_cast<long>(g_product.serial_no));
    row("Serial number", text);
    uint32_t release = software_params.software_release;
    // The release packs the major number in the top byte, the minor in the next and the patch in
    // the low 16 bits: 0x01020003 shows as "1.2.3".
    snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(release >> 24),
             static_cast<int>((release >> 16) & 0xff), static_cast<int>(release & 0xffff));
    row("System version", text);
    row("Software version", software_version_text());
    snprintf(text, sizeof text, "%d.%d", static_cast<int>(g_product.hw_major),
             static_cast<int>(g_product.hw_minor));
    row("Hardware version", text);
    row(" OpenSSL version ", OpenSSL_version(0));
    // Each counter starts at 0, which is what shows when counter_file_read does not set it.
    int life = 0, crash = 0, alive = 0;
    counter_file_read("/etc/life", &life);
    counter_file_read("/etc/crash", &crash);
    counter_file_read("/tmp/alive", &alive);
    snprintf(text, sizeof text, "%d/%d (%d)", life, crash, alive);
    row(" Life/Crash counter ", text);
    // The board's tick counter runs from power-on; every start of the
    // program is a process of its own, so the time since this start is also
    // the time since the last warm start.
    duration(text, sizeof text, ticks_since_start());
    row("Alive time (Days:hh.mm.ss)", text);
    // Both rows show the same duration, for the reason given above.
    row("Restart time (Days:hh.mm.ss)", text);
    snprintf(text, sizeof text, "%d", static_cast<int>(sigpipe_count()));
    row("Signal SIGPIPE counter", text);
    // Tick 0 is the counter's origin, so it formats as the cold-start time, and ticks_at_start as
    // this program's start.
    format_tick_time(text, sizeof text, 0, "%FT%T%z %Z");
    row("Coldstart at", text);
    format_tick_time(text, sizeof text, ticks_at_start(), "%FT%T%z %Z");
    row("Warmstart at", text);
    row("Project version", software_version_text());
    row("Project date", __DATE__);
    std::string version;
    // Shown only when /proc/version is readable; its first line is split over three rows by
    // version_rows, the second widening the value column to 460px.
    if (read_board_text("/proc/version", &version, VERSION_BYTES)) {
        std::string rows[3];
        version_rows(version, rows);
        out_puts(out, "<TR><TD> Linux version<TD> ");
        html_escape(out, rows[0].c_str());
        out_puts(out, "\n<TR><TD> <TD width=\"460px\"> ");
        html_escape(out, rows[1].c_str());
        out_puts(out, "\n<TR><TD> <TD> ");
        html_escape(out, rows[2].c_str());
        out_puts(out, "\n");
    }
    out_printf(out, "<TR> \n%s", TABLE_END);
    // A banner follows the table only while a firmware write runs or after one failed.
    if (g_flash_state == FLASH_WRITING)
        out_puts(out,
                 "<CENTER><H1><FONT COLOR=RED>*** Firmware update running ***</FONT></H1>\n"
                 "</CENTER>");
    else if (g_flash_state == FLASH_FAILED)
        out_puts(out,
                 "<CENTER><BLINK><H1><FONT COLOR=RED>*** Firmware update failed, please retry "
                 "***</FONT></H1></BLINK>\n</CENTER>");
}

void navigation(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    out_printf(out, "%s<TR><TD>", TABLE_START);
    info_menu_link(out, PAGE_INDEX, "<b>Home</b>", 0);
    out_puts(out, "|<TD>");
    // The directory link carries the query "/" so the browser opens at the board root.
    out_printf(out, "<a href=\"/%s?/\">%s</a>\n", "info/dir", "Directory /");
    const struct {
        int page;
        const char* label;
    } entries[] = {{PAGE_INFO_DNS, "DNS"},         {PAGE_INFO, "<b>General</b>"},
                   {PAGE_INFO_INETD, "Inetd"},     {PAGE_INFO_JOBS, "Jobs"},
                   {PAGE_INFO_LPD, "LPD"},         {PAGE_INFO_MEMORY, "Memory"},
                   {PAGE_INFO_NET, "Network"},     {PAGE_INFO_PARAMS, "Parameters"},
                   {PAGE_INFO_PRINTER, "Printer"}, {PAGE_INFO_TASKS, "Tasks"}};
    for (const auto& e : entries) {
        out_puts(out, "|<TD>");
        info_menu_link(out, e.page, e.label, 0);
    }
    out_puts(out, TABLE_END);
}

// The parameter list in its frame, escaped: up to several times the list's
// own size, so it is written where the text may be sent as it grows.
void params_html(HtmlOut* out) {
    // The list is formatted into a heap buffer of WEB_OUTPUT_SIZE and then escaped straight into
    // out.
    std::vector<char> text(WEB_OUTPUT_SIZE);
    param_format(text.data(), text.size(), 0);
    out_printf(out, "<hr><h3>Parameters</h3>\n%s<tr><td><pre>\n", TABLE_START);
    html_escape(out, text.data());
    out_puts(out, "</pre></td></tr></tbody></table>\n");
}

int job_accounting_block(char* buffer, size_t size, int) {
    // Fits job_accounting_page to the provider signature; the type is ignored.
    return job_accounting_page(buffer, size);
}

// One entry of the directory listing.
void dir_entry(HtmlOut* out, const std::string& dir_machine, const std::string& dir_shown,
               const char* name) {
    // full is the path on the machine for lstat, stat and readlink; shown is the path under the
    // board root as the pages show it, without a doubled slash when the directory is "/".
    std::string full = dir_machine + "/" + name;
    std::string shown = (dir_shown == "/" ? "" : dir_shown) + "/" + name;
    struct stat st;
    // lstat describes a link itself; when it fails an error line is written instead and the entry
    // ends there.
    if (lstat(full.c_str(), &st) != 0) {
        out_puts(out, "<pre>lstat(\"");
        html_escape(out, shown.c_str());
        out_printf(out, "\"): %s</pre>", strerror(errno));
        return;
    }
    struct stat target_st = st;
    std::string target;
    bool is_link = S_ISLNK(st.st_mode);
    bool target_ok = true;
    if (is_link) {
        // A link is also stat'ed to learn its target's type; a broken link reports the error but
        // still shows its text.
        if (stat(full.c_str(), &target_st) != 0) {
            out_puts(out, "<pre>stat(\"");
            html_escape(out, shown.c_str());
            out_printf(out, "\"): %s</pre>", strerror(errno));
            target_ok = false;
        }
        char buffer[INFO_LINK_MAX];
        // readlink writes no terminator; link_target_text takes the count and marks a full buffer
        // with "...".
        ssize_t n = readlink(full.c_str(), buffer, sizeof buffer);
        if (n < 0) {
            out_puts(out, "<pre>readlink(\"");
            html_escape(out, shown.c_str());
            out_printf(out, "\"): %s</pre>", strerror(errno));
            target_ok = false;
        } else {
            target = link_target_text(buffer, n);
        }
    }
    // when stays empty if localtime_r fails.
    char when[64] = "";
    struct tm tm;
    time_t mtime = st.st_mtime;
    if (localtime_r(&mtime, &tm)) strftime(when, sizeof when, "%Y-%m-%d %T%z", &tm);
    // Columns: mode letters, uid, gid, size, the inode as 8 hex digits, and the modification time.
    out_printf(out, "<tr><td>%s</td><td>%d</td><td>%d</td><td>%ld</td><td>%08lx %s</td>",
               mode_letters(st.st_mode).c_str(), static_cast<int>(st.st_uid),
               static_cast<int>(st.st_gid), static_cast<long>(st.st_size),
               static_cast<unsigned long>(st.st_ino), when);
    // Where the entry leads, as the board shows it; nothing outside the root.
    std::string machine, leads;
    // info_board_path resolves shown, following links, and reports whether the result stays under
    // the board root; machine and leads receive the resolved path on the machine and under the
    // root.
    bool inside = info_board_path(shown.c_str(), &machine, &leads);
    if (!is_link) {
        // Entries outside the root or refused by file_access_denied appear as green text without a
        // link; the others link to info/dir or info/file by their type.
        if (!inside || file_access_denied(full.c_str(), &st)) {
            out_puts(out, "<td><font color=\"green\">");
            html_escape(out, name);
            out_puts(out, "</font></td>");
        } else {
            out_printf(out, "<td><a href=\"/%s?", S_ISDIR(st.st_mode) ? "info/dir" : "info/file");
            url_encode(out, shown.c_str());
            out_puts(out, "\">");
            html_escape(out, name);
            out_puts(out, "</a></td>");
        }
    } else {
        out_puts(out, "<td>");
        html_escape(out, name);
        out_puts(out, " -> ");
        // An absolute target names a path of the machine on the host board.
        bool linkable = target_ok && inside && !target.empty() && target[0] != '/' &&
                        !file_access_denied(machine.c_str(), &target_st);
        // The link goes to leads, the resolved target under the root, while the text shows the
        // target as the link stores it.
        if (linkable) {
            out_printf(out, "<a href=\"/%s?",
                       S_ISDIR(target_st.st_mode) ? "info/dir" : "info/file");
            url_encode(out, leads.c_str());
            out_puts(out, "\">");
            html_escape(out, target.c_str());
            out_puts(out, "</a>");
        } else {
            html_escape(out, target.c_str());
        }
        out_puts(out, "</td>");
    }
    out_puts(out, "</tr>\n");
}

void directory_browser(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    out_puts(out, "<hr><h3>File System Info</h3>\n");
    std::string machine, shown;
    // An empty query browses the root.
    if (!info_board_path(wc->query[0] ? wc->query : "/", &machine, &shown)) {
        out_puts(out, "<pre>");
        // The refusal shows the query decoded from a copy, leaving wc->query itself untouched.
        std::string query = wc->query;
        url_decode(query.data());
        html_escape(out, query.c_str());
        out_puts(out, ": access denied</pre>");
        return;
    }
    struct dirent** list = nullptr;
    // alphasort orders the names; every entry and then the list are freed below.
    int n = scandir(machine.c_str(), &list, nullptr, alphasort);
    if (n < 0) {
        out_puts(out, "<pre>scandir(\"");
        html_escape(out, shown.c_str());
        out_printf(out, "\"): %s</pre>", strerror(errno));
        return;
    }
    out_puts(out, "<h3>");
    html_escape(out, shown.c_str());
    out_puts(out, "</h3>\n");
    if (shown != "/") {
        // The parent is everything before the last "/": "/etc/init.d" gives "/etc", and "/etc"
        // gives an empty string that becomes "/".
        std::string parent = shown.substr(0, shown.rfind('/'));
        if (parent.empty()) parent.push_back('/');
        out_puts(out, "<tr><td><a href=\"/info/dir?");
        url_encode(out, parent.c_str());
        out_puts(out, "\">&lt;parent directory&gt;</a></td></tr>\n");
    }
    out_puts(out, "<table><font face=\"courier\"><thead>\n");
    // The 0 ends the list of widths.
    static const int widths[] = {120, 40, 40, 80, 220, 250, 0};
    out_puts(out, "<tr>");
    for (const int* w = widths; *w; ++w) out_printf(out, "<td width=%d></td>", *w);
    out_puts(out, "</tr></thead><tbody>\n");
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        // "." and ".." are not listed but are still freed.
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) dir_entry(out, machine, shown, name);
        free(list[i]);
    }
    free(list);
    out_puts(out, "\n</tbody></font></table>\n");
}

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

std::string mode_letters(mode_t mode) {
    // Ten characters as "ls -l" shows them: a type letter ("-" for a regular file) and nine
    // permission letters.
    std::string s(10, '-');
    if (S_ISLNK(mode))
        s[0] = 'l';
    else if (S_ISDIR(mode))
        s[0] = 'd';
    else if (S_ISCHR(mode))
        s[0] = 'c';
    else if (S_ISBLK(mode))
        s[0] = 'b';
    else if (S_ISFIFO(mode))
        s[0] = 'p';
    else if (S_ISSOCK(mode))
        s[0] = 's';
    const char* rwx = "rwxrwxrwx";
    // 0400 >> i walks from the owner's read bit down to the others' execute bit.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) s[1 + i] = rwx[i];
    // A special bit replaces the execute letter: lower case when execute is set, upper case when
    // not; 04755 gives "-rwsr-xr-x" and 01644 gives "-rw-r--r-T".
    auto special = [&](int at, mode_t bit, char on_x, char off_x) {
        if (mode & bit) s[at] = s[at] == 'x' ? on_x : off_x;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return s;
}

std::string link_target_text(const char* buffer, ssize_t n) {
    // A negative count gives empty text; a count reaching INFO_LINK_MAX means readlink may have
    // cut the target, so "..." is added.
    if (n < 0) return "";
    std::string text(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) >= INFO_LINK_MAX) text += "...";
    return text;
}

void version_rows(const std::string& text, std::string rows[3]) {
    // Only the first line, split at the first "(" and the first "#" after it: "Linux version 5.4
    // (gcc 9) #1 SMP" gives "Linux version 5.4 ", "(gcc 9) " and "#1 SMP"; without "(" the middle
    // row is empty.
    std::string t = text.substr(0, text.find('\n'));
    size_t paren = t.find('(');
    size_t hash = t.find('#', paren == std::string::npos ? 0 : paren);
    rows[0] = t.substr(0, std::min(paren, hash));
    rows[1] = paren != std::string::npos
                  ? t.substr(paren, hash == std::string::npos ? std::string::npos : hash - paren)
                  : "";
    rows[2] = hash != std::string::npos ? t.substr(hash) : "";
}

bool info_board_path(const char* query, std::string* machine, std::string* shown) {
    // A null query is taken as empty.
    std::string path = query ? query : "";
    url_decode(path.data());
    // url_decode works in place and can shorten the text, so the string is cut at the first NUL.
    path.resize(strlen(path.c_str()));
    // A relative path is made absolute: "etc" becomes "/etc".
    if (path.empty() || path[0] != '/') path = '/' + path;
    char resolved[PATH_MAX], root[PATH_MAX];
    // realpath fails on paths that do not exist and resolves links, so a link leading out of the
    // root is caught by the test below.
    if (!realpath(board_path(path).c_str(), resolved) || !realpath(board_root().c_str(), root))
        return false;
    size_t n = strlen(root);
    // The root must end at a path boundary: a root of "/srv/b" does not take "/srv/board2".
    if (strncmp(resolved, root, n) != 0 || (resolved[n] != '/' && resolved[n] != '\0'))
        return false;
    *machine = resolved;
    *shown = resolved[n] ? resolved + n : "/";
    return true;
}

int info_memory(char* buffer, size_t size, int type) {
    // With no room nothing is written, not even a terminator.
    if (size == 0) return 0;
    buffer[0] = '\0';
    std::string text;
    // Only type 2 gives output; the raw text is read up to size bytes.
    if (type != 2 || !read_board_text("/proc/meminfo", &text, size)) return 0;
    HtmlOut out;
    out_init(&out, buffer, size);
    out_printf(&out, "<HR><H3>Memory Statistic</H3>\n%s", TABLE_START);
    static const int widths[] = {100, 150, 0};
    out_width_row(&out, widths);
    out_printf(&out, "%s<tr><td><pre>\n", TABLE_START);
    html_escape(&out, text.c_str());
    out_printf(&out, "</pre></td></tr>%s\n", TABLE_END);
    // The result is the length written into buffer.
    return static_cast<int>(out.len);
}

int info_params(char* buffer, size_t size, int type) {
    if (size == 0) return 0;
    // Type 2 gives the HTML table through params_html; any other type copies the plain list into
    // buffer and returns its length.
    if (type == 2) {
        HtmlOut out;
        out_init(&out, buffer, size);
        params_html(&out);
        return static_cast<int>(out.len);
    }
    std::vector<char> text(WEB_OUTPUT_SIZE);
    param_format(text.data(), text.size(), 0);
    text_copy(buffer, size, text.data());
    return static_cast<int>(strlen(buffer));
}

// --- Task only -----------------------------------------------------------------------------

void get_info(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    // Every info page has the same heading and navigation, then one section chosen by wc->target;
    // an unknown target shows only the navigation.
    page_head(wc, PAGE_NONE, nullptr, 0, "Vyr Info Pages");
    out_printf(out, "<H1>%s: %s</H1>\n", "Print Server", web_local_address(wc));
    out_printf(out, "<H2>%s ", "Vyr Info Pages");
    out_puts(out, "</H2>\n");
    navigation(wc);
    switch (wc->target) {
        case PAGE_INFO:
            general_information(wc);
            break;
        case PAGE_INFO_TASKS:
            info_block(out, task_stat_page);
            break;
        case PAGE_INFO_MEMORY:
            info_block(out, info_memory);
            break;
        case PAGE_INFO_PARAMS:
            // Into the connection's output, which sends what fills it.
            params_html(out);
            break;
        case PAGE_INFO_NET:
            info_block(out, wlan_stats_section);
            // The PHY register block follows unless wlan_state() returns 1.
            if (wlan_state() != 1) info_block(out, phy_mii_register_page);
            break;
        case PAGE_INFO_DNS:
            info_block(out, dns_cache_page);
            break;
        case PAGE_INFO_LPD:
            info_block(out, lpd_slots_block);
            break;
        case PAGE_INFO_PRINTER: {
            // The printer block may fill the whole area: what is written goes first.
            web_flush(wc);
            // The port status is built in a buffer of its own after the flush and then added.
            std::vector<char> text(WEB_OUTPUT_SIZE);
            int n = port_status_page(text.data(), text.size());
            if (n > 0) out_put(out, text.data(), strnlen(text.data(), static_cast<size_t>(n)));
            break;
        }
        case PAGE_INFO_INETD:
            info_block(out, conn_status_page);
            break;
        case PAGE_INFO_JOBS:
            info_block(out, job_accounting_block);
            break;
        case PAGE_INFO_DIR:
            directory_browser(wc);
            break;
        default:
            break;
    }
    page_end(wc);
}

void get_info_nat(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, "NAT");
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), "NAT", web_local_address(wc), nullptr);
    // The form posts to cgibin/configure followed by "_" and the connection's language.
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/configure", wc->language);
    out_puts(out, TABLE_START);
    static const int widths[] = {20, 100, 20, 100, 100, 0};
    out_width_row(out, widths);
    out_printf(out,
               "<TR> <TD> %s &nbsp; <TD> <INPUT NAME=\"%s\" VALUE=\"%d\" ALIGN=\"RIGHT\" "
               "SIZE=\"4\" MAXLENGTH=\"5\"><TD> </TR>\n",
               "HTTP port", "http_port", static_cast<int>(g_params.http_port));
    // The four bytes are printed in memory order, each zero-padded to three digits, the padded
    // form the form check also accepts as the stored value.
    auto address = [out](const char* label, const char* name, uint32_t value) {
        const auto* b = reinterpret_cast<const uint8_t*>(&value);
        out_printf(out,
                   "<TR> <TD> %s &nbsp; <TD> <INPUT NAME=\"%s\" VALUE=\"%03d.%03d.%03d.%03d\" "
                   "SIZE=\"15\" MAXLENGTH=\"15\"><TD> </TR>\n",
                   label, name, b[0], b[1], b[2], b[3]);
    };
    address("NAT Local IP", "nat_local", g_params.nat_local);
    address("NAT Remote IP", "nat_remote", g_params.nat_remote);
    out_printf(out, "%s<HR>%s", TABLE_END, TABLE_START);
    out_printf(out,
               "<TR align=\"center\" CELLPADDING=\"4\"> <TH> <TH> %s <TH> &nbsp; <TH>%s <TH> %s\n",
               "Local Port", "Remote Port", "Protocols");
    out_puts(out, "<TR><TD COLSPAN=5 BGCOLOR=\"#C0C0C0\"></TD></TR>\n");
    // Field names run nat1_src, nat1_dst and so on, entry i reading g_params.nat[i - 1].
    for (int i = 1; i <= PARAM_NAT_ENTRIES; ++i) {
        const NatEntry& e = g_params.nat[i - 1];
        char name[32];
        snprintf(name, sizeof name, "nat%d%s", i, "_src");
        out_printf(out,
                   "<TR align=\"center\"> <TD> %d <TD> <INPUT NAME=\"%s\" VALUE=\"%d\" "
                   "ALIGN=RIGHT SIZE=4 MAXLENGTH=5>\n",
                   i, name, static_cast<int>(e.src));
        snprintf(name, sizeof name, "nat%d%s", i, "_dst");
        out_printf(out,
                   "<TD>  &rarr; <TD> <INPUT NAME=\"%s\" VALUE=\"%d\" ALIGN=RIGHT SIZE=4 "
                   "MAXLENGTH=5>\n",
                   name, static_cast<int>(e.dst));
        out_puts(out, "<TD> TCP");
        snprintf(name, sizeof name, "nat%d%s", i, "_tcp");
        form_checkbox(out, name, e.tcp);
        out_puts(out, " &nbsp; UDP");
        snprintf(name, sizeof name, "nat%d%s", i, "_udp");
        form_checkbox(out, name, e.udp);
    }
    out_printf(out, "</TR>%s", TABLE_END);
    out_puts(out, "<BR>NAT for UDP port 1063 is statically enabled.<BR><p>");
    // The form footer closes the form this page opened.
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}
