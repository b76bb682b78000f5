// The IPsec status, rules and template pages.
#include "web/ipsec_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "board/board.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/ipsec.h"
#include "web/menu_home.h"
#include "web/page_table.h"

namespace {

constexpr const char* IPSEC_IKE_LOG = "/var/tmp/racoon.log";
constexpr const char* IPSEC_CONFIGURE = "cgibin/configure";
// ipsec_dump_write puts this text where a key's text would stand in a loader dump, then goes
// straight on to that line's break.
constexpr const char* HIDDEN = " (hidden)";
constexpr const char* REPLACEMENT = "&#65533;";  // for a NUL byte
// ipsec_template_number keeps template numbers within 1 to this count. frame_start links this many
// numbered pages and reads names[0] to names[3], so each family's name array needs at least this
// many entries.
constexpr int TEMPLATE_PAGES = 4;                // numbered pages of each template family

// The labels of the rule actions (UI texts); the default rule offers the
// first two, in English.
constexpr UiText ACTION_TEXTS[] = {TXT_ALLOW_ALL, TXT_DROP_ALL, TXT_REQUIRE_IPSEC};
// These option values are 0 and 1, the same numbers as the first two rule actions, so a stored
// default action and a stored rule action read alike.
constexpr const char* DEFAULT_ACTIONS[] = {"Allow all", "Drop all"};

// The IKE page's multiple selects: labels and the values stored.
constexpr const char* MODE_LABELS[] = {"MAIN", "AGGRESSIVE"};
// Paired by index with MODE_LABELS. The values are what the form posts and what ipsec_list_has
// looks for in the stored list.
constexpr const char* MODE_VALUES[] = {"main", "aggressive"};
// Paired by index with PH2_CIPHER_VALUES. get_config_ipsec_ike takes the count from the values
// array, so both arrays must keep the same length.
constexpr const char* PH2_CIPHER_LABELS[] = {"3des", "des", "aes", "des64", "des32", "none"};
constexpr const char* PH2_CIPHER_VALUES[] = {"3des",     "des",      "aes",
                                             "des_iv64", "des_iv32", "null_enc"};
constexpr const char* PH2_AUTH_LABELS[] = {"md5", "sha1", "none"};
// Paired by index with PH2_AUTH_LABELS. The count, 3, is taken from this array's size.
constexpr const char* PH2_AUTH_VALUES[] = {"hmac_md5", "hmac_sha1", "non_auth"};

// Only space and tab count. Any other character that is not a hex digit, such as a vertical tab,
// makes hex_groups_only reject its line.
bool ipsec_blank(char c) {
    return c == ' ' || c == '\t';
}

// CR and LF both end a line, and ipsec_dump_write skips a whole run of them, so a CRLF pair is one
// line break.
bool ipsec_line_end(char c) {
    return c == '\n' || c == '\r';
}

// 1 when [p, end) holds at least one hex digit and nothing but hex digits
// and blanks: a continuation line of a key.
bool hex_groups_only(const char* p, const char* end) {
    // The flag keeps an empty or all-blank range false, so a blank line after a key is not dropped
    // as a key continuation.
    bool digit = false;
    for (; p < end; ++p) {
        if (hex_value(*p) >= 0)
            digit = true;
        else if (!ipsec_blank(*p))
            return false;
    }
    // Examples: "  3f 0a" gives true, "  " gives false, and "3f g1" gives false at the 'g'.
    return digit;
}

// 1 when a word is a key's rather than an algorithm's name: hex digits
// alone, with or without "0x" first.
bool key_word(const char* p, const char* end) {
    // The prefix is stripped only when more follows. "0x" alone stays whole, and its 'x' makes it
    // an algorithm name. "0x3f" is checked as "3f", so it counts as a key. The word holds no
    // blanks, since the caller splits words on blanks.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    return hex_groups_only(p, end);
}

// grey is the grey subtitle. get_config_ipsec passes nullptr and so shows none.
void config_head(WebConnection* wc, const char* grey) {
    page_head(wc, PAGE_NONE, nullptr, 0, "IPsec");
    page_title_block(&wc->out, ui_text(TXT_CONFIGURATION, 0, 0), "IPsec", web_local_address(wc),
                     grey);
}

// The form to the form apply, posted: its values never stand in a URL
// (history, logs, Referer), and only a POST applies them.
void form_start(WebConnection* wc) {
    // The action is "/" + IPSEC_CONFIGURE + "_" + the connection's language. For example, a
    // language "en" posts to "/cgibin/configure_en".
    out_printf(&wc->out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", IPSEC_CONFIGURE, wc->language);
}

// Writes a field posted as "on". For example, ("iaddr_tmpl", 2, "_begin") names it
// "iaddr_tmpl2_begin". The form apply sees these markers around a template's fields.
void hidden_on(HtmlOut* out, const char* prefix, int n, const char* suffix) {
    out_printf(out, "<input type=hidden name=\"%s%d%s\" value=\"%s\">\n", prefix, n, suffix, "on");
}

// The widths are handed on with a 0 after the last one. out_width_row gets no count.
void ipsec_table_start(HtmlOut* out, std::initializer_list<int> widths) {
    std::vector<int> w(widths);
    w.push_back(0);
    out_puts(out, TABLE_START);
    out_width_row(out, w.data());
}

// A numbered option of a single select.
void number_option(HtmlOut* out, int value, int selected, const char* label, const char* close) {
    // close follows the label. Callers pass "\n", leaving the option without a closing tag, or
    // "</option>\n".
    out_printf(out, "<option value=\"%d\"%s>%s%s", value, value == selected ? " selected" : "",
               label, close);
}

// "<td><select ...>" of a single select named prefix n suffix.
void select_start(HtmlOut* out, const char* prefix, int n, const char* suffix, int width) {
    out_printf(out, "<td><select name=\"%s%d%s\" size=1 style=\"width:%dpx;\">\n", prefix, n,
               suffix, width);
}

// A text input of a template field: "<td><input name=... value=...>"; the
// value escaped.  The field takes size characters and shows width of them
// (size when 0).
void ipsec_text_input(HtmlOut* out, const char* prefix, int n, const char* suffix,
                      const char* value, int size, bool disabled, const char* after,
                      int width = 0) {
    // Browsers do not post disabled fields, so a disabled input shows a value but never returns
    // it.
    out_printf(out, "<td><input name=\"%s%d%s\" %svalue=\"", prefix, n, suffix,
               disabled ? "disabled " : "");
    html_escape(out, text_or_empty(value));
    // maxlength limits the entry to size characters, while the box shows width of them. For
    // example, (size 44, width 36) gives size=36 maxlength=44.
    out_printf(out, "\" size=%d maxlength=%d></td>%s", width ? width : size, size, after);
}

// --- The loader's dumps and the IKE log ----------------------------------------------------

// One loader dump under its heading: at most IPSEC_DUMP_MAX bytes, the keys
// hidden, then flushed to the client.
void dump_row(WebConnection* wc, UiText heading, const char* argument) {
    HtmlOut* out = &wc->out;
    out_printf(out, "<tr><th>%s</th><td><pre>", ui_text(heading, 0, 0));
    // Two bytes more than shown: a longer output is told by its length.
    std::vector<char> text(IPSEC_DUMP_MAX + 2);
    int n = call_setkey(text.data(), text.size(), argument);
    // With no output (n 0 or less), the row is still written and closed, with an empty cell.
    if (n > 0) {
        size_t length = static_cast<size_t>(n);
        // When the output is too long, ipsec_dump_keep cuts it back to the last line break within
        // IPSEC_DUMP_MAX. When there is none, the cut falls mid-line, and the extra "\n" below
        // keeps the notice on its own line.
        size_t keep = ipsec_dump_keep(text.data(), length, IPSEC_DUMP_MAX);
        ipsec_dump_write(out, text.data(), keep);
        if (keep < length) {
            if (keep > 0 && !ipsec_line_end(text[keep - 1])) out_puts(out, "\n");
            out_printf(out, "[... cut: only the first %zu bytes of the output are shown]\n",
                       IPSEC_DUMP_MAX);
        }
    }
    // The dump is sent to the client before the caller makes the next loader call.
    web_flush(wc);
    out_puts(out, "</pre></td></tr>");
}

// The IKE log, whole, in pieces with a flush before each; none when it
// cannot be opened.
void ike_log(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    // The path is mapped through board_path, and O_CLOEXEC keeps the descriptor from passing to
    // any program this process executes. The error message below names the unmapped path.
    int fd = open(board_path(IPSEC_IKE_LOG).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // %m prints the text for the current errno (a glibc printf extension).
        fprintf(stderr, "%s() open(\"%s\"): %m\n", "get_status_ipsec", IPSEC_IKE_LOG);
        return;
    }
    out_printf(out, "%s<tr><td><pre>", TABLE_START);
    std::vector<char> piece(IPSEC_LOG_PIECE);
    for (;;) {
        ssize_t n = read(fd, piece.data(), piece.size());
        // An interrupted read is tried again. Any other error ends the log like end of file,
        // keeping what was already written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Each flush leaves at most one escaped piece in the buffer. The first flush sends the
        // table start. An escaped piece can be up to eight times its raw size, since one NUL byte
        // becomes eight characters.
        web_flush(wc);
        ipsec_escape_bytes(out, piece.data(), static_cast<size_t>(n));
    }
    close(fd);
    out_printf(out, "</pre></td></tr>%s", TABLE_END);
}

// --- The template pages' common frame ------------------------------------------------------

struct TemplateFamily {
    const char* prefix;  // of the keys
    UiText title;        // of the grey title
    int first_page;      // the unnumbered page; template t is first_page + t
    bool framed;         // "_begin" and "_end" around the template's fields
};

// The frame up to the family's own table: the title, the form, "_begin",
// the numbers linking to each template's page and the names (the name input
// of template n, written by name_input).
void frame_start(WebConnection* wc, const TemplateFamily& f, int n, const char* const* names,
                 void (*name_input)(HtmlOut*, int)) {
    HtmlOut* out = &wc->out;
    // snprintf cuts an overlong title rather than overrun the 96 bytes.
    char grey[96];
    snprintf(grey, sizeof grey, "%s %d", ui_text(f.title, 0, 0), n);
    config_head(wc, grey);
    form_start(wc);
    // frame_end writes "_end" under the same test, so the markers always come in pairs or not at
    // all.
    if (f.framed) hidden_on(out, f.prefix, n, "_begin");
    ipsec_table_start(out, {50, 150, 150, 150, 150});
    out_printf(out, "<tr><td>%s</td>", ui_text(TXT_NUMBER_ABBREV, 0, 0));
    // The links go to first_page + 1 to first_page + 4. The unnumbered first_page itself maps to
    // template 1 through ipsec_template_number.
    for (int t = 1; t <= TEMPLATE_PAGES; ++t) {
        char label[12];
        snprintf(label, sizeof label, "%d", t);
        out_puts(out, "<td align=\"center\">");
        menu_entry(wc, f.first_page + t, label, 0, wc->language);
        out_puts(out, "</td>");
    }
    out_printf(out, "</tr><tr><td>%s</td>", ui_text(TXT_NAME, 0, 0));
    for (int t = 1; t <= TEMPLATE_PAGES; ++t) {
        // Only the shown template's name is editable. The others are escaped text, and a null name
        // shows as an empty cell.
        if (t == n) {
            name_input(out, n);
        } else {
            out_puts(out, "<td align=\"center\">");
            html_escape(out, text_or_empty(names[t - 1]));
            out_puts(out, "</td>");
        }
    }
    out_printf(out, "</tr>%s<hr>", TABLE_END);
}

// back and save are page numbers for form_footer, whose middle button is always PAGE_NONE here.
void frame_end(WebConnection* wc, const TemplateFamily& f, int n, int back, int save) {
    HtmlOut* out = &wc->out;
    out_printf(out, "%s<br>", TABLE_END);
    if (f.framed) hidden_on(out, f.prefix, n, "_end");
    form_footer(wc, back, PAGE_NONE, save);
}

// Unlike ipsec_text_input, this field is never disabled and always allows and shows 16 characters.
void plain_name_input(HtmlOut* out, const char* prefix, int n, const char* name) {
    out_printf(out, "<td><input name=\"%s%d%s\" value=\"", prefix, n, "_name");
    html_escape(out, text_or_empty(name));
    out_puts(out, "\" size=16 maxlength=16></td>\n");
}

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

void ipsec_escape_bytes(HtmlOut* out, const char* text, size_t length) {
    // Plain bytes go out in runs between special characters. For example, "a<b" is written as "a",
    // then "&lt;", then "b". The length is used instead of a terminator, so an embedded NUL cannot
    // cut the text short.
    const char* run = text;  // bytes written as they are
    const char* end = text + length;
    for (const char* p = text; p < end; ++p) {
        const char* ref;
        switch (*p) {
            case '<':
                ref = "&lt;";
                break;
            case '>':
                ref = "&gt;";
                break;
            case '&':
                ref = "&amp;";
                break;
            case '"':
                ref = "&quot;";
                break;
            case '\'':
                ref = "&#39;";
                break;
            case '\0':
                ref = REPLACEMENT;
                break;
            default:
                // An ordinary byte stays in the current run and is not written yet.
                continue;
        }
        out_put(out, run, static_cast<size_t>(p - run));
        out_puts(out, ref);
        run = p + 1;
    }
    // This writes the last run, which may be empty.
    out_put(out, run, static_cast<size_t>(end - run));
}

// Each line is [line, stop), and its line breaks are [stop, next). Trace: "\tE: 3des-cbc
// 1234abcd\n" is written as "\tE: 3des-cbc (hidden)\n". A following "\t9abc def0\n" is then
// dropped whole. If the first word were "0x1234", only "\tE: (hidden)\n" would be written.
void ipsec_dump_write(HtmlOut* out, const char* text, size_t length) {
    const char* end = text + length;
    bool after_key = false;  // the lines before were a key's
    for (const char* line = text; line < end;) {
        const char* stop = line;
        while (stop < end && !ipsec_line_end(*stop)) ++stop;
        const char* next = stop;
        while (next < end && ipsec_line_end(*next)) ++next;
        // after_key is not reset by a dropped line, so every hex-only line in a row after a key
        // line is dropped.
        if (after_key && hex_groups_only(line, stop)) {
            line = next;  // a key's continuation: left out with its line break
            continue;
        }
        const char* p = line;
        while (p < stop && (ipsec_blank(*p) || *p == '\0')) ++p;
        // The line needs at least two characters after the leading blanks for the check to read
        // p[1].
        after_key = stop - p >= 2 && (p[0] == 'E' || p[0] == 'A') && p[1] == ':';
        if (!after_key) {
            ipsec_escape_bytes(out, line, static_cast<size_t>(next - line));
            line = next;
            continue;
        }
        // The prefix and the algorithm; a first word of hex digits alone is
        // a key's, not an algorithm's.
        const char* word = p + 2;
        while (word < stop && ipsec_blank(*word)) ++word;
        const char* word_end = word;
        while (word_end < stop && !ipsec_blank(*word_end)) ++word_end;
        // When the first word is itself key digits, only the "E:" or "A:" prefix is kept, so no
        // key digit is written.
        const char* kept = key_word(word, word_end) ? p + 2 : word_end;
        ipsec_escape_bytes(out, line, static_cast<size_t>(kept - line));
        out_puts(out, HIDDEN);
        // The rest of the line after kept is never written; only its line breaks follow the mark.
        ipsec_escape_bytes(out, stop, static_cast<size_t>(next - stop));
        line = next;
    }
}

// Returns length when it fits. Otherwise it returns the largest n up to limit whose byte n-1 ends
// a line, or limit when there is none. For example, limit 10 over "abc\ndefghijkl" gives 4.
size_t ipsec_dump_keep(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    for (size_t n = limit; n > 0; --n)
        if (ipsec_line_end(text[n - 1])) return n;
    return limit;
}

// For example, with first 200, page 203 gives 3. The unnumbered page 200 gives 0, and page 207
// gives 5; both fall back to 1.
int ipsec_template_number(int page, int first) {
    int n = page - first;
    return n >= 1 && n <= TEMPLATE_PAGES ? n : 1;
}

// Option 0, "---", always comes first. Null or empty names are left out, so a selected number
// naming an empty template matches no option, and the browser then shows the first option, "---".
void ipsec_template_options(HtmlOut* out, const char* const* names, int count, int selected,
                            const char* close) {
    number_option(out, 0, selected, "---", close);
    for (int t = 1; t <= count; ++t) {
        if (!names[t - 1] || !names[t - 1][0]) continue;
        out_printf(out, "<option value=\"%d\"%s>", t, t == selected ? " selected" : "");
        // Template names are escaped here. The fixed labels passed to number_option are written as
        // they stand.
        html_escape(out, names[t - 1]);
        out_puts(out, close);
    }
}

// An option is selected when ipsec_list_has finds its value in the stored list. The labels and
// values are written unescaped, as the callers pass constants from this file.
void ipsec_word_options(HtmlOut* out, const char* stored, const char* const* labels,
                        const char* const* values, int count) {
    for (int i = 0; i < count; ++i) {
        out_printf(out, "<option value=\"%s\"%s>%s</option>\n", values[i],
                   ipsec_list_has(stored, values[i]) ? " selected" : "", labels[i]);
    }
}

// --- The pages -----------------------------------------------------------------------------

void get_status_ipsec(WebConnection* wc) {
    // When page_https_refused returns true, the handler stops before writing any page.
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, "IPsec");
    page_title_block(out, ui_text(TXT_STATUS, 0, 0), "IPsec", web_local_address(wc), nullptr);
    ipsec_table_start(out, {100, 250});
    // The SAD dump ("-D") comes first, then the SPD dump ("-DP"). Each one is flushed as soon as
    // it is written.
    dump_row(wc, TXT_SAD_ENTRIES, "-D");
    dump_row(wc, TXT_SPD_ENTRIES, "-DP");
    // The heading row closes this table. ike_log opens its own table, so a log that cannot be
    // opened leaves just the heading.
    out_printf(out, "<tr><th>%s</th></tr>%s", ui_text(TXT_RACOON_LOG_FILE, 0, 0), TABLE_END);
    ike_log(wc);
    out_puts(out, "<br><hr>");
    page_reload_button(wc);
    page_end(wc);
}

void get_config_ipsec(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    config_head(wc, nullptr);
    form_start(wc);
    ipsec_table_start(out, {100, 50});
    out_printf(out, "<tr><td align=\"left\">%s</td><td>", "IPsec");
    form_checkbox(out, "ipsec", g_params.ipsec);
    out_printf(out, "</td></tr>\n<tr><td align=\"left\">%s</td><td>", ui_text(TXT_TEST_MODE, 0, 0));
    form_checkbox(out, "ipsec_testmode", g_params.ipsec_testmode);
    out_printf(out, "</td></tr>%s<hr>\n", TABLE_END);
    ipsec_table_start(out, {250, 150});
    // Values 0 and 1 are compared with g_params.ipsec_config. Any other stored value checks
    // neither radio.
    const char* radio = "<input type=\"radio\"  name=\"%s\" value=\"%d\"%s>%s";
    out_puts(out, "<tr><td>");
    out_printf(out, radio, "ipsec_config", 0, g_params.ipsec_config == 0 ? " checked" : "",
               ui_text(TXT_USE_CONFIGURED_RULES, 0, 0));
    out_puts(out, "</td><td>");
    menu_entry(wc, PAGE_IPSEC_RULES, ui_text(TXT_EDIT_RULES, 0, 0), 0, wc->language);
    out_puts(out, "</td></tr><tr><td>");
    out_printf(out, radio, "ipsec_config", 1, g_params.ipsec_config == 1 ? " checked" : "",
               ui_text(TXT_USE_CONFIGURATION_FILES, 0, 0));
    out_puts(out, "</td><td>");
    // The page number of the configuration-files page is found by its file name.
    menu_entry(wc, page_lookup_name("config/ipsec_files.html"), ui_text(TXT_LOAD_FILES, 0, 0), 0,
               wc->language);
    out_printf(out, "</td></tr>%s<br>", TABLE_END);
    form_footer(wc, PAGE_NONE, PAGE_NONE, PAGE_NONE);
}

void get_config_ipsec_rules(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    const ParamRecord& p = g_params;
    config_head(wc, ui_text(TXT_RULES, 0, 0));
    form_start(wc);
    const char* section = "<DIV ALIGN=LEFT>%s%s%s</DIV>\n";
    out_printf(out, section, GREY_START, ui_text(TXT_IPSEC_EXCEPTIONS, 0, 0), GREY_END);
    ipsec_table_start(out, {50, 100, 100, 100, 100});
    struct Bypass {
        const char* key;
        int on;
        const char* label;
    };
    // Each entry holds the posted key, its current state and its label. The loop writes a
    // checkbox, then a label cell, and the last entry closes the row.
    const Bypass bypasses[] = {{"ipsec_bonjour", p.ipsec_bonjour, "Bonjour"},
                               {"ipsec_dhcp", p.ipsec_dhcp, "DHCP"},
                               {"ipsec_ftp", p.ipsec_ftp, "FTP"},
                               {"ipsec_netbios", p.ipsec_netbios, "NetBIOS"},
                               {"ipsec_slp", p.ipsec_slp, "SLP"}};
    out_puts(out, "<tr><td align=\"right\">");
    for (size_t i = 0; i < std::size(bypasses); ++i) {
        form_checkbox(out, bypasses[i].key, bypasses[i].on);
        if (i + 1 < std::size(bypasses))
            out_printf(out, "</td><td>%s</td><td align=\"right\">", bypasses[i].label);
        else
            out_printf(out, "</td><td>%s</td></tr>\n", bypasses[i].label);
    }
    out_printf(out, "%s<hr>\n", TABLE_END);

    out_printf(out, section, GREY_START, ui_text(TXT_IPSEC_RULES, 0, 0), GREY_END);
    ipsec_table_start(out, {120, 50, 200, 200, 150, 220});
    out_printf(out, "<tr><td>%s</td><td></td><td>%s</td><td>%s</td><td>%s</td><td>%s",
               ui_text(TXT_RULE, 0, 0), ui_text(TXT_ADDRESS_FILTER, 0, 0),
               ui_text(TXT_SERVICE_FILTER, 0, 0), ui_text(TXT_ACTION, 0, 0),
               ui_text(TXT_SECURITY_ASSOCIATION, 0, 0));
    // The template names are gathered into plain arrays for ipsec_template_options.
    const char* address_names[PARAM_IADDR_TEMPLATES];
    for (int t = 0; t < PARAM_IADDR_TEMPLATES; ++t) address_names[t] = p.iaddr_tmpl[t].name;
    const char* service_names[PARAM_ISERV_TEMPLATES];
    for (int t = 0; t < PARAM_ISERV_TEMPLATES; ++t) service_names[t] = p.iserv_tmpl[t].name;
    const char* sa_names[PARAM_IPSEC_TEMPLATES];
    for (int t = 0; t < PARAM_IPSEC_TEMPLATES; ++t) sa_names[t] = p.ipsec_tmpl[t].name;
    // The format starts with "</td><td>", closing the cell left open before it. The header row at
    // 462 also leaves its last cell open, and each rule row's "</td></tr>" closes it. The last
    // rule's cell is closed by the default rule's row.
    const char* select = "</td><td><select name=\"%s%d%s\" size=1 style=\"width:%dpx;\">\n";
    for (int r = 1; r <= PARAM_IPSEC_RULES; ++r) {
        const IpsecRule& rule = p.ipsec_rule[r - 1];
        char key[32];
        // For example, rule 3 gives "ipsec_rule3_enabled".
        snprintf(key, sizeof key, "%s%d%s", "ipsec_rule", r, "_enabled");
        out_printf(out, "</td></tr><tr><td>%d</td><td>", r);
        form_checkbox(out, key, rule.enabled);
        out_printf(out, select, "ipsec_rule", r, "_iaddr_tmpl", 200);
        ipsec_template_options(out, address_names, PARAM_IADDR_TEMPLATES, rule.iaddr_tmpl, "\n");
        out_puts(out, "</select>\n");
        out_printf(out, select, "ipsec_rule", r, "_iserv_tmpl", 200);
        ipsec_template_options(out, service_names, PARAM_ISERV_TEMPLATES, rule.iserv_tmpl, "\n");
        out_puts(out, "</select>\n");
        out_printf(out, select, "ipsec_rule", r, "_action", 150);
        // Action numbers are 0 to 2. A stored action outside that range selects no option.
        for (int a = 0; a < 3; ++a)
            number_option(out, a, rule.action, ui_text(ACTION_TEXTS[a], 0, 0), "\n");
        out_puts(out, "</select>\n");
        out_printf(out, select, "ipsec_rule", r, "_ipsec_tmpl", 200);
        ipsec_template_options(out, sa_names, PARAM_IPSEC_TEMPLATES, rule.ipsec_tmpl, "\n");
        out_puts(out, "</select>\n");
    }
    out_printf(out, "</td></tr><tr><td>%s</td><td></td><td>%s</td><td>%s</td>",
               ui_text(TXT_DEFAULT_RULE, 0, 0), "All IP addresses", "All services");
    out_printf(out, "<td><select name=\"%s\" size=1 style=\"width:150px;\">\n", "ipsec_def_action");
    // The default rule offers only actions 0 and 1; there is no "require IPsec" option.
    for (int a = 0; a < 2; ++a) number_option(out, a, p.ipsec_def_action, DEFAULT_ACTIONS[a], "\n");
    out_puts(out, "</select>\n");
    out_puts(out, "</td><td></td></tr><tr><td></td><td></td><td>");
    // All address templates are on one page, so its link is the page itself. The service and SA
    // template links go to template 1's numbered page.
    menu_entry(wc, PAGE_IADDR_TMPL, ui_text(TXT_EDIT_ADDRESS_TEMPLATES, 0, 0), 0, wc->language);
    out_puts(out, "</td><td>");
    menu_entry(wc, PAGE_ISERV_TMPL + 1, ui_text(TXT_EDIT_SERVICE_TEMPLATES, 0, 0), 0, wc->language);
    out_puts(out, "</td><td></td><td>");
    menu_entry(wc, PAGE_IPSEC_TMPL + 1, ui_text(TXT_EDIT_SA_TEMPLATES, 0, 0), 0, wc->language);
    out_printf(out, "</td></tr>%s<br>", TABLE_END);
    // Back returns to the main IPsec page, and save goes to this rules page.
    form_footer(wc, PAGE_CONFIG_IPSEC, PAGE_NONE, PAGE_IPSEC_RULES);
}

void get_config_iaddr_tmpl(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    config_head(wc, ui_text(TXT_ADDRESS_TEMPLATES, 0, 0));
    form_start(wc);
    ipsec_table_start(out, {50, 150, 150, 150, 150});
    out_printf(out, "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
               ui_text(TXT_NUMBER_ABBREV, 0, 0), ui_text(TXT_NAME, 0, 0),
               ui_text(TXT_REMOTE_IPV4, 0, 0), ui_text(TXT_LOCAL_IPV6, 0, 0),
               ui_text(TXT_REMOTE_IPV6, 0, 0));
    // Every address template is on this page, and each one's fields sit between its own "_begin"
    // and "_end" markers.
    for (int n = 1; n <= PARAM_IADDR_TEMPLATES; ++n) {
        const IpsecAddrTemplate& t = g_params.iaddr_tmpl[n - 1];
        // Templates 1 to 3 are shown with every field disabled.
        bool fixed = n <= 3;
        hidden_on(out, "iaddr_tmpl", n, "_begin");
        out_printf(out, "<tr><td>%d</td>\n", n);
        ipsec_text_input(out, "iaddr_tmpl", n, "_name", t.name, 64, fixed, "\n", 18);
        ipsec_text_input(out, "iaddr_tmpl", n, "_ip_remote", t.ip_remote, 18, fixed, "\n");
        // The IPv6 fields show 36 of their 44 characters (a full address has
        // 39): at 44 the page is wider than the frameset's main frame.
        ipsec_text_input(out, "iaddr_tmpl", n, "_ip6_local", t.ip6_local, 44, fixed, "\n", 36);
        ipsec_text_input(out, "iaddr_tmpl", n, "_ip6_remote", t.ip6_remote, 44, fixed, "</tr>\n",
                         36);
        hidden_on(out, "iaddr_tmpl", n, "_end");
    }
    out_printf(out, "%s<br>", TABLE_END);
    form_footer(wc, PAGE_IPSEC_RULES, PAGE_NONE, PAGE_IPSEC_RULES);
}

void get_config_iserv_tmpl(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    // wc->target is the page asked for. Its offset from PAGE_ISERV_TMPL picks the template, and
    // any other page falls back to 1.
    int n = ipsec_template_number(wc->target, PAGE_ISERV_TMPL);
    // Template 1 is fixed: its disabled fields never come back, so it gets
    // no "_begin" and "_end" that would have its services stored empty.
    const TemplateFamily family{"iserv_tmpl", TXT_SERVICE_TEMPLATES, PAGE_ISERV_TMPL, n != 1};
    const char* names[PARAM_ISERV_TEMPLATES];
    for (int t = 0; t < PARAM_ISERV_TEMPLATES; ++t) names[t] = g_params.iserv_tmpl[t].name;
    // The lambda captures nothing, so it converts to the plain function pointer frame_start takes.
    // Template 1's name box is disabled.
    frame_start(wc, family, n, names, [](HtmlOut* o, int k) {
        ipsec_text_input(o, "iserv_tmpl", k, "_name", g_params.iserv_tmpl[k - 1].name, 16, k == 1,
                         "\n");
    });
    char key[32];
    // Every service checkbox shares this one name, so the post repeats the key once for each
    // checked service.
    snprintf(key, sizeof key, "%s%d%s", "iserv_tmpl", n, "_services");
    if (n == 1) {
        ipsec_table_start(out, {80, 50});
        // Template 1 shows a single disabled, checked "ALL" box.
        out_printf(out, "<tr><td align=\"right\">%s</td><td align=\"left\">", "ALL");
        out_printf(out, "<INPUT NAME=\"%s\" disabled TYPE=CHECKBOX VALUE=\"%s\"", key, "ALL");
        out_puts(out, " CHECKED>\n</tr>");
    } else {
        ipsec_table_start(out, {100, 50, 100, 50, 100, 50, 100, 50});
        const char* stored = g_params.iserv_tmpl[n - 1].services;
        // Services are listed from index 1, four to a row. Row starts fall at 1, 5, 9 and so on,
        // and row ends at 4, 8 and so on.
        for (int i = 1; i < IPSEC_SERVICES; ++i) {
            const char* name = g_ipsec_services[i].name;
            if ((i - 1) % 4 == 0) out_puts(out, "<tr>");
            out_printf(out, "<td align=\"right\">%s</td><td align=\"left\">", name);
            out_printf(out, "<INPUT NAME=\"%s\" TYPE=CHECKBOX VALUE=\"%s\"%s>\n", key, name,
                       ipsec_list_has(stored, name) ? " CHECKED" : "");
            if ((i - 1) % 4 == 3) out_puts(out, "</tr>");
        }
        // This closes a short last row. For example, with IPSEC_SERVICES at 10, nine services are
        // listed, and the row opened at i = 9 is closed here.
        if ((IPSEC_SERVICES - 1) % 4 != 0) out_puts(out, "</tr>");
    }
    frame_end(wc, family, n, PAGE_IPSEC_RULES, PAGE_IPSEC_RULES);
}

void get_config_ipsec_tmpl(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    int n = ipsec_template_number(wc->target, PAGE_IPSEC_TMPL);
    // n is always 1 to TEMPLATE_PAGES, so the index stays within the first four templates.
    const IpsecTemplate& t = g_params.ipsec_tmpl[n - 1];
    // The form holds the pre-shared key.
    const TemplateFamily family{"ipsec_tmpl", TXT_SA_TEMPLATES, PAGE_IPSEC_TMPL, true};
    const char* names[PARAM_IPSEC_TEMPLATES];
    for (int i = 0; i < PARAM_IPSEC_TEMPLATES; ++i) names[i] = g_params.ipsec_tmpl[i].name;
    frame_start(wc, family, n, names, [](HtmlOut* o, int k) {
        plain_name_input(o, "ipsec_tmpl", k, g_params.ipsec_tmpl[k - 1].name);
    });
    ipsec_table_start(out, {200, 150, 250});
    out_printf(out, "<tr><td>%s</td>", ui_text(TXT_AUTHENTICATION_TYPE, 0, 0));
    select_start(out, "ipsec_tmpl", n, "_certificate", 150);
    // The posted value is 0 for a pre-shared key and 1 for certificates.
    number_option(out, 0, t.certificate, "Pre-Shared Key", "</option>\n");
    number_option(out, 1, t.certificate, "Certificates", "</option>\n");
    out_puts(out, "</select></td><td></td>\n");
    out_printf(out, "</tr><tr><td>%s</td><td align=\"left\">",
               ui_text(TXT_VERIFY_CERTIFICATE, 0, 0));
    char key[32];
    snprintf(key, sizeof key, "%s%d%s", "ipsec_tmpl", n, "_verify");
    form_checkbox(out, key, t.verify);
    out_puts(out, "</td><td></td>\n");
    // A stored key is never shown; a field left empty keeps it.
    out_printf(out, "</tr><tr><td>%s</td><td>", ui_text(TXT_PRE_SHARED_KEY, 0, 0));
    char psk[32];
    snprintf(psk, sizeof psk, "%s%d%s", "ipsec_tmpl", n, "_psk");
    // Only whether a key is stored is passed on; a null or empty psk counts as none. The key text
    // itself never reaches the page.
    form_secret_input(out, psk, t.psk && t.psk[0], false, 16);
    out_puts(out, "</td>\n");
    out_printf(out, "<td></td></tr><tr><td>%s</td>", "IKE");
    select_start(out, "ipsec_tmpl", n, "_key_exchange", 150);
    const char* ike_names[PARAM_IKE_TEMPLATES];
    for (int i = 0; i < PARAM_IKE_TEMPLATES; ++i)
        ike_names[i] = g_params.ipsec_key_exchange[i].name;
    // Option 0 ("---") selects no IKE template.
    ipsec_template_options(out, ike_names, PARAM_IKE_TEMPLATES, t.key_exchange, "</option>\n");
    out_puts(out, "</select></td><td>");
    // The link goes to IKE template 1's numbered page.
    menu_entry(wc, PAGE_IPSEC_IKE + 1, ui_text(TXT_EDIT_IKE_TEMPLATES, 0, 0), 0, wc->language);
    out_puts(out, "</td></tr>\n");
    frame_end(wc, family, n, PAGE_IPSEC_RULES, PAGE_IPSEC_RULES);
}

namespace {

// Numbered options from a table: names[i] has the number first + i.
void table_options(HtmlOut* out, int selected, const char* const* names, int count, int first) {
    for (int i = 0; i < count; ++i)
        number_option(out, first + i, selected, names[i], "</option>\n");
}

// A single select of numbered options from a table, after its label.
struct TableSelect {
    UiText label;
    const char* suffix;
    int selected;
    const char* const* names;
    int count;
    // The phase-1 cipher and hash tables start at 0, and the Diffie-Hellman groups start at 1.
    int first;  // the number of names[0]
};

// A multiple select of the words of a list, after its label; the words the
// stored list holds are selected.
struct WordSelect {
    UiText label;
    const char* suffix;
    int size;
    const char* stored;
    const char* const* labels;
    const char* const* values;
    int count;
};

// A row of the key exchange form: a table select at the left and a word
// select at the right.
void table_and_word_row(HtmlOut* out, const char* prefix, int n, const TableSelect& left,
                        const WordSelect& right) {
    out_puts(out, "<tr>");
    out_printf(out, "<td align=\"right\">%s</td>", ui_text(left.label, 0, 0));
    select_start(out, prefix, n, left.suffix, 150);
    table_options(out, left.selected, left.names, left.count, left.first);
    out_puts(out, "</select></td><td></td>");
    out_printf(out, "<td align=\"right\">%s</td>", ui_text(right.label, 0, 0));
    out_printf(out, "<td><select name=\"%s%d%s\" size=%d multiple style=\"width:150px;\">\n",
               prefix, n, right.suffix, right.size);
    ipsec_word_options(out, right.stored, right.labels, right.values, right.count);
    out_puts(out, "</select></td><td></td></tr>\n");
}

}  // namespace

void get_config_ipsec_ike(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    int n = ipsec_template_number(wc->target, PAGE_IPSEC_IKE);
    const IkeTemplate& k = g_params.ipsec_key_exchange[n - 1];
    const char* prefix = "ipsec_key_exchange";
    const TemplateFamily family{prefix, TXT_IKE_TEMPLATES, PAGE_IPSEC_IKE, true};
    const char* names[PARAM_IKE_TEMPLATES];
    for (int i = 0; i < PARAM_IKE_TEMPLATES; ++i) names[i] = g_params.ipsec_key_exchange[i].name;
    frame_start(wc, family, n, names, [](HtmlOut* o, int t) {
        plain_name_input(o, "ipsec_key_exchange", t, g_params.ipsec_key_exchange[t - 1].name);
    });
    // These HTML fragments are shared by the hand-written rows below.
    const char* left_end = "</select></td><td></td>";
    const char* right_end = "</select></td><td></td></tr>\n";
    const char* label = "<td align=\"right\">%s</td>";
    const char* multiple = "<td><select name=\"%s%d%s\" size=%d multiple style=\"width:150px;\">\n";
    const char* option_end = "</option>\n";
    ipsec_table_start(out, {200, 150, 50, 200, 150, 50});
    out_printf(out, "<tr><td></td><td align=\"center\">%s</td>", ui_text(TXT_PHASE1, 0, 0));
    out_printf(out, "<td></td><td></td><td align=\"center\">%s</td><td></td></tr>",
               ui_text(TXT_PHASE2, 0, 0));

    out_puts(out, "<tr>");
    out_printf(out, label, ui_text(TXT_NEGOTIATION, 0, 0));
    out_printf(out, multiple, prefix, n, "_modes", 2);
    ipsec_word_options(out, k.modes, MODE_LABELS, MODE_VALUES, 2);
    out_puts(out, left_end);
    out_printf(out, label, ui_text(TXT_ENCAPSULATION_TYPE, 0, 0));
    select_start(out, prefix, n, "_encapsulation_mode", 150);
    // Only option 0 is offered, so no other stored encapsulation value shows as selected.
    number_option(out, 0, k.encapsulation_mode, "Transport mode", option_end);
    out_puts(out, right_end);

    out_puts(out, "<tr>");
    out_printf(out, label, ui_text(TXT_DIFFIE_HELLMAN_GROUP, 0, 0));
    select_start(out, prefix, n, "_dh_group", 150);
    table_options(out, k.dh_group, g_ipsec_dh_groups, IPSEC_DH_GROUPS, 1);
    out_puts(out, left_end);
    out_printf(out, label, ui_text(TXT_DIFFIE_HELLMAN_GROUP, 0, 0));
    select_start(out, prefix, n, "_pfs_group", 150);
    // 0 appears as "---"; the groups from the table follow, numbered from 1.
    number_option(out, 0, k.pfs_group, "---", option_end);
    table_options(out, k.pfs_group, g_ipsec_dh_groups, IPSEC_DH_GROUPS, 1);
    out_puts(out, right_end);

    // The phase-2 list shows 5 of its 6 ciphers at once.
    table_and_word_row(
        out, prefix, n,
        {TXT_ENCRYPTION_ALGORITHM, "_encryption_algo_ph1", k.encryption_algo_ph1,
         g_ipsec_ph1_ciphers, IPSEC_PH1_CIPHERS, 0},
        {TXT_ENCRYPTION_ALGORITHM, "_encryption_algo_ph2", 5, k.encryption_algo_ph2,
         PH2_CIPHER_LABELS, PH2_CIPHER_VALUES, static_cast<int>(std::size(PH2_CIPHER_VALUES))});
    // The phase-2 list shows all 3 of its authentication choices at once.
    table_and_word_row(
        out, prefix, n,
        {TXT_HASH_ALGORITHM, "_hash_algo_ph1", k.hash_algo_ph1, g_ipsec_ph1_hashes,
         IPSEC_PH1_HASHES, 0},
        {TXT_AUTHENTICATION_ALGORITHM, "_auth_algo_ph2", 3, k.auth_algo_ph2, PH2_AUTH_LABELS,
         PH2_AUTH_VALUES, static_cast<int>(std::size(PH2_AUTH_VALUES))});

    out_puts(out, "<tr>");
    out_printf(out, label, ui_text(TXT_IKE_SA_LIFETIME, 0, 0));
    // The lifetime is free text of up to 10 characters, escaped when shown.
    out_printf(out, "<td><input name=\"%s%d%s\" value=\"", prefix, n, "_lifetime_ph1");
    html_escape(out, text_or_empty(k.lifetime_ph1));
    out_puts(out, "\" size=10 maxlength=10 style=\"width:150px;\"></td>");
    out_printf(out, "<td>%s</td>", ui_text(TXT_SEC, 0, 0));
    out_printf(out, "<td align=\"right\">%s</td><td align=\"left\">",
               ui_text(TXT_WITH_AH_PROTOCOL, 0, 0));
    char key[48];
    // The longest key, "ipsec_key_exchange" + number + "_with_ah", fits easily in 48 bytes.
    snprintf(key, sizeof key, "%s%d%s", prefix, n, "_with_ah");
    form_checkbox(out, key, k.with_ah);
    out_puts(out, "</td><td></td></tr>\n");
    out_printf(out, "<tr><td></td><td></td><td></td><td align=\"right\">%s</td>",
               ui_text(TXT_IPSEC_SA_LIFETIME, 0, 0));
    out_printf(out, "<td><input name=\"%s%d%s\" value=\"", prefix, n, "_lifetime_ph2");
    html_escape(out, text_or_empty(k.lifetime_ph2));
    out_puts(out, "\" size=10 maxlength=10 style=\"width:150px;\"></td>\n");
    out_printf(out, "<td>%s</td></tr>\n", ui_text(TXT_SEC, 0, 0));
    out_puts(out, "<tr><td></td><td></td><td></td><td></td></tr>\n");
    // Back and save both go to SA template 1's page, whereas the other template pages return to
    // the rules page.
    frame_end(wc, family, n, PAGE_IPSEC_TMPL + 1, PAGE_IPSEC_TMPL + 1);
}
