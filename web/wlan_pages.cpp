// The WLAN and 802.1X pages.
#include "web/wlan_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/board.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "web/config_notify.h"
#include "web/menu_home.h"
#include "web/page_table.h"

namespace {

constexpr const char* WIDE_TABLE =
    "<table border=\"0\" cellpadding=\"2\" width=\"80%\"><tbody valign=\"center\">\n";
constexpr int WIDE_WIDTHS[] = {220, 650, 0};

// The page scripts.  chkAuth(hide) shows the EAP rows that the chosen
// authentication needs (none with hide 1).
constexpr const char* SCRIPT_CHKAUTH =
    "<script type=\"text/javascript\">\n<!--\n"
    "function showRow(id, on) {\n"
    "  var e = document.getElementById(id);\n"
    "  if (e) e.style.display = on ? '' : 'none';\n"
    "}\n"
    "function chkAuth(hide) {\n"
    "  var rows = ['wifi_auth_user', 'wifi_auth_pass', 'wifi_auth_opt', 'wifi_auth_inner',\n"
    "              'wifi_auth_ano', 'wifi_auth_add'];\n"
    "  for (var i = 0; i < rows.length; i++) showRow(rows[i], 0);\n"
    "  if (hide == 1) return;\n"
    "  var t = document.two.eap_auth_type.value;\n"
    "  if (t == 3) { showRow('wifi_auth_user', 1); showRow('wifi_auth_pass', 1); }\n"
    "  if (t == 6 || t == 7) showRow('wifi_auth_opt', 1);\n"
    "  if (t == 5 || t == 6 || t == 7) {\n"
    "    var more = ['wifi_auth_user', 'wifi_auth_pass', 'wifi_auth_inner', 'wifi_auth_ano',\n"
    "                'wifi_auth_add'];\n"
    "    for (var j = 0; j < more.length; j++) showRow(more[j], 1);\n"
    "  }\n"
    "}\n";
constexpr const char* SCRIPT_PRECHECK_AUTH =
    "function preCheck(){ chkAuth(0); }\n//-->     \n</script> \n";
// preCheck of config/wavlan.html: the rows of the chosen mode and encryption.
constexpr const char* SCRIPT_PRECHECK_WAVELAN =
    "function preCheck() {\n"
    "  var f = document.two;\n"
    "  var rows = ['wifi_ssid', 'wifi_roa1', 'wifi_roaming', 'wifi_roamthold',\n"
    "              'wifi_roamivalshort', 'wifi_roamivallong', 'wifi_roa2', 'wifi_enc',\n"
    "              'wifi_authhr', 'wifi_auth', 'wepkeyid', 'wepkeyas', 'wepkey1', 'wepkey2',\n"
    "              'wepkey3', 'wepkey4', 'wifi_psk'];\n"
    "  for (var i = 0; i < rows.length; i++) showRow(rows[i], 0);\n"
    "  if (f.wifi_mode.value != 1) { chkAuth(1); return; }\n"
    "  var shown = ['wifi_ssid', 'wifi_roa1', 'wifi_roaming'];\n"
    "  var roam = document.getElementById('wifi_roam');\n"
    "  if (roam && roam.checked)\n"
    "    shown = shown.concat(['wifi_roamthold', 'wifi_roamivalshort', 'wifi_roamivallong']);\n"
    "  shown = shown.concat(['wifi_roa2', 'wifi_enc', 'wifi_authhr', 'wifi_auth']);\n"
    "  var e = f.wifi_encrypt.value;\n"
    "  if (e == 1 || e == 2)\n"
    "    shown = shown.concat(['wepkeyid', 'wepkeyas', 'wepkey1', 'wepkey2', 'wepkey3',\n"
    "                          'wepkey4']);\n"
    "  else if (e != 0 && f.eap_auth_type.value == 1)\n"
    "    shown.push('wifi_psk');\n"
    "  for (var j = 0; j < shown.length; j++) showRow(shown[j], 1);\n"
    "  chkAuth(0);\n"
    "}\n//-->     \n</script> \n";

// Counts a secret as stored only when the pointer is non-null and the text is non-empty. The form
// then gets only that yes/no answer and never the secret itself.
bool secret_stored(const char* secret) {
    return secret && secret[0];
}

const char* selected(bool on) {
    return on ? "SELECTED" : "";
}

// A text input of a parameter with its value escaped.
void text_row_input(HtmlOut* out, const char* key, const char* value, bool password) {
    // The MAXLENGTH comes from form_maxlength for the same key, so the browser's limit follows the
    // key's own entry. The value goes through html_escape, so a quote in it cannot end the
    // attribute early.
    out_printf(out, "<INPUT NAME=\"%s\"%s VALUE=\"", key, password ? " TYPE=PASSWORD" : "");
    html_escape(out, value);
    out_printf(out, "\" SIZE=32 MAXLENGTH=%d>", form_maxlength(key));
}

// The option is marked SELECTED only when on is true. Several calls may pass false for every
// option, and then none is marked.
void wlan_option(HtmlOut* out, int value, bool on, const char* label) {
    out_printf(out, "<OPTION VALUE=\"%d\" %s>%s\n", value, selected(on), label);
}

// Copies text into out (size bytes) without cutting a UTF-8 sequence.
void copy_whole(char* out, size_t size, const char* text) {
    // When the text does not fit, the cut starts at size-1 and steps back over UTF-8 continuation
    // bytes (10xxxxxx), so a partly copied sequence is dropped whole. Example: size 4 and "ab€"
    // (e2 82 ac) gives n=5, then n=3; text[3] is a continuation byte, so n=2 and "ab" is copied.
    // size must be at least 1.
    size_t n = strlen(text);
    if (n >= size) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

// A STATUS value, cleaned of control and non-UTF-8 bytes, escaped.
void status_value(HtmlOut* out, const char* reply, int length, WlanStatusField field, bool ssid) {
    // The field function returns the value's length and points value into reply. A length of zero
    // or less is treated as 0. The SSID goes through wlan_ssid_decode and the other fields through
    // wlan_text_clean. Both write into the 256-byte text, and only then is it escaped.
    const char* value;
    int n = field(reply, length, &value);
    char text[256];
    size_t m = static_cast<size_t>(n > 0 ? n : 0);
    if (ssid)
        wlan_ssid_decode(value, m, text, sizeof text);
    else
        wlan_text_clean(value, m, text, sizeof text);
    html_escape(out, text);
}

// The end of pages 37 and 83: Save stores and restarts, Cancel resets the
// form and its rows.
void auth_footer(WebConnection* wc, const char* reset_call) {
    // The hidden "page" field carries wc->target with the post. Cancel resets form "two" and then
    // runs reset_call, so the rows the script shows match the restored values. The form is closed
    // before the reload button's column, so that button is not part of it.
    HtmlOut* out = &wc->out;
    out_printf(out, "%s<hr>%s<tr><th align=right valign=baseline>", TABLE_END, TABLE_START);
    out_printf(out, "<input type=hidden name=\"%s\" value=\"%d\">\n", "page", wc->target);
    out_printf(out, "<input type=submit value=\"%s\"><br><br></th>\n", ui_text(TXT_SAVE, 0, 0));
    out_printf(out,
               "<th width=250 align=left valign=baseline><input type=reset value=\"%s\" "
               "onclick=\"javascript:document.two.reset();javascript:%s;\">%s</th>",
               ui_text(TXT_CANCEL, 0, 0), reset_call, "</FORM>\n");
    out_puts(out, "<TH WIDTH=250 ALIGN=RIGHT VALIGN=BASELINE>");
    page_reload_button(wc);
    out_printf(out, "</TH>%s", TABLE_END);
    page_end(wc);
}

// Both forms on the configuration pages open with this same table and width row, so their columns
// line up.
void wide_table(HtmlOut* out) {
    out_puts(out, WIDE_TABLE);
    out_width_row(out, WIDE_WIDTHS);
}

// The tick of page 26's last scan request.
uint64_t g_survey_requested;

}  // namespace

// --- Anywhere ------------------------------------------------------------------------------

int wavelan_preset(const char* query, int count) {
    // Walks the &-separated pairs, and the first pair that begins with "preset=" decides. It needs
    // one to nine digits ending at '&' or at the end of the text. Nine digits fit even a 32-bit
    // long. The value must lie in 1..count. Examples with count 5: "preset=3&x=1" gives 3;
    // "preset=3a", "preset=0" and "preset=7" give 0. A null query gives 0.
    for (const char* p = query; p && *p;) {
        if (strncmp(p, "preset=", 7) == 0) {
            const char* digits = p + 7;
            size_t n = strspn(digits, "0123456789");
            if (n == 0 || n > 9 || (digits[n] && digits[n] != '&')) return 0;
            long v = strtol(digits, nullptr, 10);
            return v >= 1 && v <= count ? static_cast<int>(v) : 0;
        }
        // Only the start of each pair is tested, so "xpreset=2" never matches.
        p = strchr(p, '&');
        if (p) ++p;
    }
    return 0;
}

namespace {

// How long the page reloads itself for a survey's results; the host board may
// shorten it.
uint64_t survey_refresh_ticks() {
    // The setting is read on the first call and then kept. A value of zero or less falls back to
    // SURVEY_REFRESH_TICKS.
    static long ticks = -1;
    if (ticks < 0) {
        long v = static_cast<long>(SURVEY_REFRESH_TICKS);
        board_wait_setting("SURVEY_REFRESH_TICKS", &v);
        ticks = v > 0 ? v : static_cast<long>(SURVEY_REFRESH_TICKS);
    }
    return static_cast<uint64_t>(ticks);
}

}  // namespace

// Results newer than SURVEY_FRESH_TICKS mean they are shown, with no request and no refresh, and
// *requested is left as it was. Otherwise the page refreshes for as long as the last request lies
// within the refresh bound. Example with a bound of 10000: stale results and *requested 0 give a
// request, *requested = now and a refresh. A call 4000 ticks later gives no request but still a
// refresh. After more than 10000 ticks a new request is made.
SurveyStep wavelan_scan_step(uint64_t last, uint64_t now, uint64_t* requested) {
    SurveyStep step{0, 0, 0};
    if (last != WLAN_SCAN_NEVER && last != 0 && now - last <= SURVEY_FRESH_TICKS) {
        step.results = 1;
        return step;
    }
    bool bound_passed = *requested == 0 || now - *requested > survey_refresh_ticks();
    if (last != 0 && bound_passed) {
        // Never scanned or stale: ask once, then wait for the bound.
        step.request = 1;
        *requested = now;
    } else if (last == 0 && *requested == 0) {
        *requested = now;  // pending on another's request: the bound starts now
    }
    step.refresh = now - *requested <= survey_refresh_ticks();
    return step;
}

// The result matches the 1..4 options of the key-mode select. Five characters give 1, "0x" plus 10
// hex digits give 2, 13 characters give 3, and "0x" plus 26 hex digits give 4. Anything else,
// including null, gives 0, and then no option is marked. Example: "0x123" takes the prefix branch
// with three digits and gives 0, not 1.
int wep_key_mode_of(const char* key) {
    if (!key) return 0;
    size_t n = strlen(key);
    if (n >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) {
        size_t digits = n - 2;
        if (strspn(key + 2, "0123456789abcdefABCDEF") != digits) return 0;
        return digits == 10 ? 2 : digits == 26 ? 4 : 0;
    }
    return n == 5 ? 1 : n == 13 ? 3 : 0;
}

// Copies into the row's fixed arrays so the row stays usable after the WLAN lock is released.
// ssid_exact is set only when the whole SSID fit, so a shortened name never counts as exact.
void survey_row_copy(SurveyRow* row, const WifiStation* st) {
    copy_whole(row->ssid, sizeof row->ssid, text_or_empty(st->ssid));
    row->ssid_exact = st->ssid_exact && st->ssid && strlen(st->ssid) < sizeof row->ssid;
    copy_whole(row->flags, sizeof row->flags, text_or_empty(st->flags));
    row->level = st->level;
    row->snr = st->snr;
    row->noise = st->noise;
    row->channel = st->channel;
    row->freq = st->freq;
}

// [P2P] is tested before [IBSS], so a row with both flags reads as SoftAP. The button is named
// preset and carries the 1-based row number, which the GET sends as preset=N for wavelan_preset.
void survey_row_write(HtmlOut* out, const SurveyRow* row, int number) {
    const char* mode;
    if (strstr(row->flags, "[P2P]")) {
        mode = "SoftAP ";
    } else if (strstr(row->flags, "[IBSS]")) {
        mode = "AdHoc ";
    } else {
        mode = "Infrastructure";
    }
    // An ad-hoc row (IBSS without P2P) shows only a grey number and no button, so it cannot be
    // taken over as a preset.
    if (strstr(row->flags, "[IBSS]") && !strstr(row->flags, "[P2P]"))
        out_printf(out,
                   "<tr><td style=\"text-align:center;font-size:small;color:darkgrey \"> %d </td>",
                   number);
    else
        out_printf(out,
                   "<tr><td><input type=\"submit\" value=\"%d\" name=\"preset\" title=\"%s\"></td>",
                   number, ui_text(TXT_COPY_VALUES_TO_WLAN_CONFIG, 0, 0));
    // The title shows level, SNR and noise. The image name is the signal percent in three digits,
    // for example 45 gives /wlan045.png.
    out_printf(
        out, "<td align=\"center\" title=\"%d / %d /%d\"><img src=\"/wlan%03d.png\" border=0><td>",
        row->level, row->snr, row->noise, wlan_signal_percent(row->level));
    // An empty SSID shows the "unknown" text instead of nothing.
    if (row->ssid[0])
        html_escape(out, row->ssid);
    else
        out_puts(out, ui_text(TXT_UNKNOWN_LOWER, 0, 0));
    out_puts(out, "<td>");
    html_escape(out, row->flags);
    out_printf(out, "<td>%s[%2d/%d]</tr>\n", mode, row->channel, row->freq);
}

// --- Task only -----------------------------------------------------------------------------

void eap_fields(WebConnection* wc, int preset) {
    // With a preset, only "---" can be marked, and it is marked only when the stored type is 1.
    // Otherwise no option is marked.
    HtmlOut* out = &wc->out;
    int type = g_params.eap_auth_type;
    out_printf(out, "<TR id=\"wifi_auth\"><TD>%s</TD> ", ui_text(TXT_AUTHENTICATION, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=\"1\" onchange=\"javascript:preCheck()\">\n",
               "eap_auth_type");
    static const int types[] = {1, 3, 4, 5, 6, 7};
    if (!preset) form_select_unlisted(out, type, types, 6);
    wlan_option(out, 1, type == 1, "---");
    // The label of value 3 depends on wlan_state, but the value posted stays 3.
    wlan_option(out, 3, !preset && type == 3, wlan_state() != WLAN_NONE ? "MD5" : "EAP-MD5");
    wlan_option(out, 4, !preset && type == 4, "TLS");
    wlan_option(out, 5, !preset && type == 5, "TTLS");
    wlan_option(out, 6, !preset && type == 6, "PEAP");
    wlan_option(out, 7, !preset && type == 7, "FAST");
    out_puts(out, "</SELECT></TD></TR>\n");

    out_printf(out, "<TR id=\"wifi_auth_user\"><TD>%s<TD>", ui_text(TXT_USER_NAME, 0, 0));
    text_row_input(out, "eap_auth_name", text_or_empty(g_params.eap_auth_name), false);
    out_puts(out, "\n");
    out_printf(out, "<TR id=\"wifi_auth_pass\"><TD>%s<TD>", ui_text(TXT_PASSWORD, 0, 0));
    // Only whether a password is stored is passed, so the page never contains it.
    form_secret_input(out, "eap_auth_pwd", secret_stored(g_params.eap_auth_pwd), true, 32);
    out_puts(out, "</TR>\n");

    // Both selects offer the values 0..5, and names is indexed by value, so each names array needs
    // six entries.
    static const int five[] = {0, 1, 2, 3, 4, 5};
    static const char* const phase1[] = {"---",    "PEAPLABEL0", "PEAPLABEL1",
                                         "PEAPV0", "PEAPV1",     "FASTPROV1"};
    static const char* const inner[] = {"---", "CHAP", "MS-CHAPv2", "PAP", "EPA-MD5", "EPA-TLS"};
    struct Select {
        const char* row;
        UiText label;
        const char* key;
        int value;
        const char* const* names;
    } selects[] = {
        {"wifi_auth_opt", TXT_PEAP_EAP_FAST_OPTIONS, "eap_auth_inner", g_params.eap_auth_inner,
         phase1},
        {"wifi_auth_inner", TXT_INNER_AUTHENTICATION, "eap_auth_opt", g_params.eap_auth_opt, inner},
    };
    for (const Select& s : selects) {
        out_printf(out, "<TR id=\"%s\"><TD>%s</TD> ", s.row, ui_text(s.label, 0, 0));
        out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1>\n", s.key);
        form_select_unlisted(out, s.value, five, 6);
        // The stored value is marked only when it lies in 0..5.
        for (int v = 0; v < 6; ++v) wlan_option(out, v, s.value == v, s.names[v]);
        out_puts(out, "</SELECT></TD></TR>\n");
    }

    out_printf(out, "<TR id=\"wifi_auth_ano\"><TD>%s<TD>", ui_text(TXT_ANONYMOUS_NAME, 0, 0));
    // Stored texts are shown escaped; a null text is shown as empty.
    text_row_input(out, "eap_auth_anonymous_name", text_or_empty(g_params.eap_auth_anonymous_name),
                   false);
    out_printf(out, " (%s)</TR>\n", ui_text(TXT_FOR_UNENCRYPTED_PART_OF_EAP, 0, 0));
    out_printf(out, "<TR id=\"wifi_auth_add\"><TD>%s<TD>", ui_text(TXT_WPA_ADD_ON, 0, 0));
    text_row_input(out, "eap_auth_wpa_addon", text_or_empty(g_params.eap_auth_wpa_addon), false);
    out_printf(out, " (%s)</TR>\n", ui_text(TXT_OPTIONAL, 0, 0));
}

void get_config_authenticate(WebConnection* wc) {
    // The refusal check comes before anything is written to the output area.
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 1, ui_text(TXT_AUTHENTICATION, 0, 0));
    // SCRIPT_CHKAUTH opens the script element and leaves it open; SCRIPT_PRECHECK_AUTH must follow
    // it because it closes the element.
    out_puts(out, SCRIPT_CHKAUTH);
    out_puts(out, SCRIPT_PRECHECK_AUTH);
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(TXT_AUTHENTICATION, 0, 0),
                     web_local_address(wc), nullptr);
    // The form is named "two" because the scripts read document.two. onReset calls chkAuth(0) so
    // the shown rows follow the reset values.
    out_printf(out,
               "<form name=\"two\" action=\"/%s_%s\" method=\"post\" "
               "onReset=\"javascript:chkAuth(0)\">\n",
               "cgibin/configure", wc->language);
    wide_table(out);
    eap_fields(wc, 0);
    out_printf(out, "</td></tr>\n%s\n", TABLE_END);
    out_puts(out, "<TR><td colspan=\"3\" height=\"40\" align=\"center\"><hr /></TD></TR>\n");
    out_printf(out, "%s<TR><TD ALIGN=LEFT>", TABLE_START);
    // A link to page 27, labelled with the CA certificates text, sits beside the form's buttons.
    menu_entry(wc, 27, ui_text(TXT_CA_CERTIFICATES, 0, 0), 0, wc->language);
    auth_footer(wc, "chkAuth(0)");
}

namespace {

// The survey's station that the query's preset= names, copied under the WLAN
// lock into *station: false when there is none or the lock is not had.
// Nothing is written to the connection while the lock is held.
bool preset_station(WebConnection* wc, SurveyRow* station) {
    // The cheap strstr test comes first, so a request without preset= never takes the WLAN lock.
    // Unlock runs on every path that took the lock.
    bool preset = false;
    if (strstr(wc->query, "preset=") && wlan_lock("get_config_wavelan", 1)) {
        int n = wavelan_preset(wc->query, g_wifi_station_count);
        WifiStation* st = g_wifi_stations;
        // Steps n-1 times from the first station, so preset=3 copies the third. A list shorter
        // than the count leaves st null, and the result is false.
        for (int i = 1; st && i < n; ++i) st = st->next;
        if (n > 0 && st) {
            survey_row_copy(station, st);
            preset = true;
        }
        wlan_unlock("get_config_wavelan");
    }
    return preset;
}

// The mode and network name rows: a preset's from its survey row, else the
// stored ones.
void wavelan_network_rows(HtmlOut* out, bool preset, const SurveyRow& station) {
    int mode = g_params.wifi_mode;
    // A preset counts as infrastructure when its flags are empty or contain [ESS]. Without a
    // preset, only a stored mode of 1 counts.
    bool infrastructure =
        preset ? (!station.flags[0] || strstr(station.flags, "[ESS]")) : mode == 1;
    out_printf(out, "<TR><TD>%s</TD> ", ui_text(TXT_MODE, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1 onchange=\"javascript:preCheck()\">\n",
               "wifi_mode");
    static const int modes[] = {1, 4};
    // For a stored mode other than 1 and 4, neither listed option is marked.
    bool unlisted_mode = !preset && mode != 1 && mode != 4;
    if (!preset) form_select_unlisted(out, mode, modes, 2);
    wlan_option(out, 1, infrastructure, "Infrastructure");
    wlan_option(out, 4, !infrastructure && !unlisted_mode, "SoftAp");
    out_puts(out, "</SELECT></TD></TR>\n");

    // Network name: a preset SSID that is not the network's own bytes prefills nothing.
    const char* ssid =
        preset ? (station.ssid_exact ? station.ssid : "") : text_or_empty(g_params.wifi_name);
    out_printf(out, "<TR id=\"wifi_ssid\"><TD>%s (SSID)</TD><TD><INPUT NAME=\"%s\" VALUE=\"",
               ui_text(TXT_NETWORK_NAME, 0, 0), "wifi_name");
    html_escape(out, ssid);
    out_printf(out, "\" SIZE=32 MAXLENGTH=%d></TD></TR>\n", form_maxlength("wifi_name"));
}

// The roaming rows.
void wavelan_roaming_rows(HtmlOut* out) {
    // The rows carry the ids that SCRIPT_PRECHECK_WAVELAN shows and hides.
    out_puts(
        out,
        "<tr id=\"wifi_roa1\"><td colspan=\"3\" height=\"40\" align=\"center\"><hr /></td></tr>\n");
    out_puts(out, "<TR id=\"wifi_roaming\"><TD>Roaming<TD>");
    // A cleared checkbox sends nothing, so when roaming is stored on, a hidden wifi_roaming=off
    // comes first. The form then always posts a value: "off" alone, or "off" followed by "on" when
    // the box stays checked.
    if (g_params.wifi_roaming)
        out_printf(out, "<INPUT TYPE=HIDDEN NAME=\"%s\" VALUE=\"%s\">\n", "wifi_roaming", "off");
    out_printf(out,
               "<INPUT  id=\"wifi_roam\" NAME=\"%s\" TYPE=CHECKBOX %s VALUE=\"%s\" "
               "onclick=\"javascript:preCheck()\">\n",
               "wifi_roaming", g_params.wifi_roaming ? "CHECKED" : "", "on");
    struct NumberRow {
        const char* id;
        UiText label;
        int value;
    } roam_rows[] = {{"wifi_roamthold", TXT_SIGNAL_THRESHOLD, g_params.wifi_roamthold},
                     {"wifi_roamivalshort", TXT_SCAN_INTERVAL_SHORT, g_params.wifi_roamivalshort},
                     {"wifi_roamivallong", TXT_SCAN_INTERVAL_LONG, g_params.wifi_roamivallong}};
    // Each input is named after its row id, and form_maxlength takes the same id.
    for (const NumberRow& r : roam_rows)
        out_printf(out,
                   "<TR id=\"%s\"><TD>%s <TD><INPUT NAME=\"%s\" VALUE=\"%d\" ALIGN=RIGHT SIZE=3 "
                   "MAXLENGTH=%d>\n",
                   r.id, ui_text(r.label, 0, 0), r.id, r.value, form_maxlength(r.id));
    out_puts(
        out,
        "<tr id=\"wifi_roa2\"><td colspan=\"3\" height=\"40\" align=\"center\"><hr /></td></tr>\n");
}

// The encryption row: a preset's from its survey row's flags.
void wavelan_encryption_row(HtmlOut* out, bool preset, const SurveyRow& station) {
    // A preset whose flags contain "[WEP" gets 2, labelled WEP with shared key. Any other preset,
    // even one without flags, gets 9, the last WPA label "WPA (AUTO)".
    int encrypt = preset ? (strstr(station.flags, "[WEP") ? 2 : 9) : g_params.wifi_encrypt;
    out_printf(out, "<TR id=\"wifi_enc\"><TD>%s</TD> ", ui_text(TXT_ENCRYPTION, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1 onchange=\"javascript:preCheck()\">\n",
               "wifi_encrypt");
    static const int encrypts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    form_select_unlisted(out, encrypt, encrypts, 10);
    static const char* const wpa[] = {"WPA (TKIP)", "WPA (AES)",      "WPA2 (TKIP)",
                                      "WPA2 (AES)", "WPA (AES/TKIP)", "WPA2 (AES/TKIP)",
                                      "WPA (AUTO)"};
    wlan_option(out, 0, encrypt == 0, "---");
    // Values 1 and 2 are the two WEP labels; values 3..9 index wpa by v-3.
    for (int v = 1; v <= 2; ++v) {
        char label[96];
        snprintf(label, sizeof label, "WEP (%s)",
                 ui_text(v == 1 ? TXT_OPEN_SYSTEM : TXT_SHARED_KEY, 0, 0));
        wlan_option(out, v, encrypt == v, label);
    }
    for (int v = 3; v <= 9; ++v) wlan_option(out, v, encrypt == v, wpa[v - 3]);
    out_puts(out, "</SELECT></TD></TR>\n");
}

// WEP keys and PSK: never shown; a field left empty keeps the stored key.
void wavelan_key_rows(HtmlOut* out, bool preset) {
    // A keyid outside 1..4 passes null to wep_key_mode_of, so no key mode is marked.
    int keyid = g_params.wifi_keyid;
    out_printf(out, "<TR id=\"wepkeyid\"><TD>%s</TD> ", ui_text(TXT_WEP_KEY_USED, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1>\n", "wifi_keyid");
    static const int keyids[] = {1, 2, 3, 4};
    form_select_unlisted(out, keyid, keyids, 4);
    for (int v = 1; v <= 4; ++v)
        out_printf(out, "<OPTION VALUE=\"%d\" %s>%s%d\n", v, selected(keyid == v), "KEY", v);
    out_puts(out, "</SELECT></TD></TR>\n");
    const char* keys[4] = {g_params.wifi_wepkey1, g_params.wifi_wepkey2, g_params.wifi_wepkey3,
                           g_params.wifi_wepkey4};
    // The mode that fits the key in use, so that a new key typed without
    // touching the select is checked as what it is.
    int keymode = wep_key_mode_of(keyid >= 1 && keyid <= 4 ? keys[keyid - 1] : nullptr);
    out_printf(out, "<TR id=\"wepkeyas\"><TD>%s</TD> ", ui_text(TXT_ENTER_KEYS_AS, 0, 0));
    out_printf(out, "<TD><SELECT NAME=\"%s\" SIZE=1>\n", "wvlan_keymod");
    static const struct {
        UiText text;
        const char* bits;
        int digits;
    } keymodes[] = {{TXT_ALPHANUMERIC, "64bit", 5},
                    {TXT_HEXADECIMAL, "64bit", 10},
                    {TXT_ALPHANUMERIC, "128bit", 13},
                    {TXT_HEXADECIMAL, "128bit", 26}};
    for (int v = 1; v <= 4; ++v)
        out_printf(out, "<OPTION VALUE=\"%d\" %s>%s %s (%d digits)\n", v, selected(keymode == v),
                   ui_text(keymodes[v - 1].text, 0, 0), keymodes[v - 1].bits,
                   keymodes[v - 1].digits);
    out_puts(out, "</SELECT></TD></TR>\n");
    // With a preset, every stored key is reported as not stored.
    for (int v = 1; v <= 4; ++v) {
        char key[24];
        snprintf(key, sizeof key, "wifi_wepkey%d", v);
        out_printf(out, "<TR id=\"wepkey%d\"><TD>%s %d </TD><TD>", v, ui_text(TXT_WEP_KEY, 0, 0),
                   v);
        form_secret_input(out, key, !preset && secret_stored(keys[v - 1]), false, 32);
        out_puts(out, "</TD></TR>\n");
    }
    out_printf(out, "<TR id=\"wifi_psk\"><TD>%s<TD>", "PSK");
    // The PSK works the same way: with a preset it is reported as not stored.
    form_secret_input(out, "wifi_psk", !preset && secret_stored(g_params.wifi_psk), false, 32);
    out_puts(out, "</TR>\n");
}

}  // namespace

void get_config_wavelan(WebConnection* wc) {
    // Without WLAN hardware the page does not exist and gets a 404.
    if (wlan_state() == WLAN_NONE) {
        page_404(wc);
        return;
    }
    if (page_https_refused(wc)) return;
    HtmlOut* out = &wc->out;
    SurveyRow station{};
    // The survey row is copied before page_head, so the output is written only after the WLAN lock
    // is released.
    bool preset = preset_station(wc, &station);

    page_head(wc, PAGE_NONE, nullptr, 1, ui_text(TXT_WIRELESS, 0, 0));
    out_puts(out, SCRIPT_CHKAUTH);
    out_puts(out, SCRIPT_PRECHECK_WAVELAN);
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(TXT_WIRELESS, 0, 0),
                     web_local_address(wc), nullptr);
    // A separate GET form leads to the status page and its survey list, where a network can be
    // picked.
    out_puts(out, "<FORM ACTION=\"");
    page_url(out, PAGE_STATUS_WAVELAN, wc->language);
    out_puts(out, "\">");
    wide_table(out);
    out_printf(out, "<tr><td><input type=submit value=\"%s\" style=\"font-size:large;\">\n",
               ui_text(TXT_TAKE_SETTING_FROM_SURVEY, 0, 0));
    out_printf(out, "</td></tr>\n%s\n%s\n", TABLE_END, "</FORM>\n");

    // The configuration form comes after it; its name "two" is what preCheck and chkAuth read.
    out_printf(out, "<form name=\"two\" action=\"/%s_%s\" method=\"post\">\n", "cgibin/configure",
               wc->language);
    wide_table(out);

    // The rows go out in the order the script's id lists expect.
    wavelan_network_rows(out, preset, station);
    wavelan_roaming_rows(out);
    wavelan_encryption_row(out, preset, station);
    wavelan_key_rows(out, preset);
    out_puts(out,
             "<tr id=\"wifi_authhr\"><td colspan=\"3\" height=\"40\" align=\"center\"><hr "
             "/></td></tr>\n");
    eap_fields(wc, preset);
    // Cancel runs preCheck, which also calls chkAuth(0), so every row follows the reset values.
    auth_footer(wc, "preCheck()");
}

void get_status_wavelan(WebConnection* wc) {
    if (wlan_state() == WLAN_NONE) {
        page_404(wc);
        return;
    }
    HtmlOut* out = &wc->out;
    BufDesc status;
    wlan_status_query(&status);
    // A missing reply becomes empty text, and strnlen keeps the length within status.length even
    // when the reply has no terminator.
    const char* reply = status.data ? reinterpret_cast<const char*>(status.data) : "";
    int length = static_cast<int>(
        strnlen(reply, static_cast<size_t>(status.length > 0 ? status.length : 0)));
    uint64_t now = static_cast<uint64_t>(ticks_now());
    // A HEAD works on a copy of the request time and asks for no scan.  The
    // survey's scan is part of looking at the page (its refresh asks for
    // it), so a GET asks for it too.
    uint64_t requested = g_survey_requested;
    // The results time passed in drives the decision: fresh results are listed, and otherwise a
    // scan may be requested and the page refreshes.
    SurveyStep step = wavelan_scan_step(wlan_scan_results_time(), now, &requested);
    if (wc->method != HTTP_HEAD) {
        g_survey_requested = requested;
        if (step.request) wlan_scan();
    }

    // While the refresh bound lasts, page_head gets the status page itself, so the page reloads
    // until results come.
    page_head(wc, step.refresh ? PAGE_STATUS_WAVELAN : PAGE_NONE, nullptr, 0,
              ui_text(TXT_WIRELESS, 0, 0));
    page_title_block(out, ui_text(TXT_STATUS, 0, 0), ui_text(TXT_WIRELESS, 0, 0),
                     web_local_address(wc), nullptr);
    static const int widths[] = {300, 0};
    out_printf(out, "%s\n", "<table border=\"0\" cellpadding=\"2\"><tbody valign=\"bottom\">\n");
    out_width_row(out, widths);
    int level = 0, snr = 0, noise = 0;
    // Level, SNR and noise are read from the reply before the reply is released.
    wvlan_get_level(reply, &level, &snr, &noise);
    if (g_params.wifi_mode == 1 && wlan_state() == WLAN_ACTIVE) {
        // When all three values are 0 there is no reading, and the bar image shows 0 percent.
        bool found = level || snr || noise;
        out_printf(out, "<TR><TD>%s</TD><TD> ", ui_text(TXT_CONNECTION_STATUS, 0, 0));
        status_value(out, reply, length, wlan_status_state, false);
        out_printf(out, " &nbsp; <img src=\"/wlan%03d.png\" border=0></TD></TR>\n",
                   found ? wlan_signal_percent(level) : 0);
        out_printf(out, "<TR><TD>%s (AP) </TD><TD>", ui_text(TXT_CURRENT_NETWORK_NAME, 0, 0));
        status_value(out, reply, length, wlan_status_ssid, true);
        const uint8_t* b = g_wlan.bssid;
        out_printf(out, " (%02x:%02x:%02x:%02x:%02x:%02x) </TD></TR>\n", b[0], b[1], b[2], b[3],
                   b[4], b[5]);
        out_printf(out, "<TR><TD>%s</TD><TD>", ui_text(TXT_P2P_ADDRESS, 0, 0));
        status_value(out, reply, length, wlan_status_p2p_address, false);
        out_puts(out, "</TD></TR>\n");
    } else {
        out_printf(out, "<TR><TD>%s</TD><TD>", ui_text(TXT_CONNECTION_STATUS, 0, 0));
        status_value(out, reply, length, wlan_status_state, false);
        out_puts(out, "</TD></TR>\n");
    }
    out_printf(out, "<TR><TD>%s</TD><TD>", ui_text(TXT_UUID, 0, 0));
    status_value(out, reply, length, wlan_status_uuid, false);
    out_puts(out, "</TD></TR>\n");
    // This is the last use of reply. The status and UUID texts were escaped into the output before
    // the release.
    buf_release(&status);
    if (g_wlan.led_type == WLAN_LED_CONNECTED) {
        out_printf(out, "<TR><TD>%s / SNR / %s</TD><TD> %d / %d / %d</TD></TR>\n",
                   ui_text(TXT_LEVEL, 0, 0), ui_text(TXT_NOISE, 0, 0), level, snr, noise);
        out_printf(out, "<TR><TD>%s / %s</TD><TD> %s / %d</TD></TR>\n", ui_text(TXT_ROAMING, 0, 0),
                   ui_text(TXT_RECONNECTIONS, 0, 0), g_params.wifi_roaming ? "on" : "off",
                   g_wlan.connections - 1);
    }
    out_printf(out, "<TR><TD>%s</TD><TD>%s</TD></TR>\n", ui_text(TXT_WIFI_PROTECTED_SETUP, 0, 0),
               g_wlan.wps_running ? "on" : "off");
    char ids[128];
    // The hardware ids fill at most the 128-byte ids buffer and are escaped when written.
    wlan_hw_ids_text(ids, sizeof ids);
    out_printf(out, "<TR><TD>%s</TD><TD>", ui_text(TXT_MANUFACTURER, 0, 0));
    html_escape(out, ids);
    out_printf(out, "</TD></TR>\n%s<HR>", TABLE_END);

    // The stations are copied under the lock and written after it.
    std::unique_ptr<SurveyRow[]> rows;
    int shown = 0, total = 0;
    // The count too: the supplicant's events change it under the lock.
    if (wlan_lock("get_status_wavelan", 1)) {
        // total is read even without results, because the scan-in-progress text shows it. If the
        // lock is not had, total and shown both stay 0.
        total = g_wifi_station_count;
        if (step.results) {
            rows.reset(new SurveyRow[SURVEY_ROWS_MAX]);
            for (WifiStation* st = g_wifi_stations; st && shown < SURVEY_ROWS_MAX; st = st->next)
                survey_row_copy(&rows[shown++], st);
        }
        wlan_unlock("get_status_wavelan");
    }
    if (step.results) {
        // The configuration page takes keys: the survey's choice goes there over HTTPS.
        out_puts(out, "<FORM ACTION=\"");
        // https_origin comes before page_url, so the form's action points to the configuration
        // page over HTTPS.
        https_origin(wc);
        page_url(out, PAGE_CONFIG_WAVELAN, wc->language);
        out_puts(out, "\" METHOD=GET>\n");
        out_printf(
            out, "<BR>%s\n",
            "<table border=\"0\" cellpadding=\"2\" width=\"95%\"><tbody valign=\"center\">\n");
        out_puts(out,
                 "<tr><th width=\"10\"></th><th width=\"20\"></th><th></th><th width=\"300\"></th>"
                 "<th width=\"250\"></th></tr>");
        out_printf(out, "<tr align=\"left\"><th  colspan=\"4\">%s</tr>\n",
                   ui_text(TXT_NETWORK_LIST, 0, 0));
        out_printf(out, "<tr align=\"left\"><th>%s<th>%s<th>%s<th>%s<th>%s</tr>\n",
                   ui_text(TXT_NUMBER_ABBREV, 0, 0), ui_text(TXT_LEVEL, 0, 0),
                   ui_text(TXT_NETWORK_NAME_SSID, 0, 0), ui_text(TXT_ENCRYPTION, 0, 0),
                   ui_text(TXT_MODE_CHANNEL_FREQUENCY, 0, 0));
        for (int i = 0; i < shown; ++i) survey_row_write(out, &rows[i], i + 1);
        // Stations past SURVEY_ROWS_MAX are only counted, and the message gives how many were left
        // out.
        if (total > shown) {
            out_puts(out, "<tr><td colspan=\"5\">");
            out_printf(out, ui_text(TXT_N_MORE_NETWORKS_NOT_SHOWN, 0, 0), total - shown);
            out_puts(out, "</td></tr>\n");
        }
        out_printf(out, "%s%s", TABLE_END, "</FORM>\n");
    } else {
        out_puts(out, "<H2> ");
        // The translated text is a format that takes the station count as its one argument.
        out_printf(out, ui_text(TXT_WIFI_SCAN_IN_PROGRESS, 0, 0), total);
        out_puts(out, "</H2> ");
    }
    out_puts(out, "<HR>");
    page_reload_button(wc);
    page_end(wc);
}
