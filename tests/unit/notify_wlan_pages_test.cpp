// The notification, mail and WLAN pages: the pieces with cases of their own
// (survey numbers, port links, input lengths, the survey's refresh, the WEP
// key mode, SSID decoding) and the pages' handling of stored texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"
#include "web/config_notify.h"
#include "web/page_table.h"
#include "web/wlan_pages.h"
#include "web_page_fixture.h"

namespace {

// The shared page fixture, with the board's own address and a query per run;
// the stored parameters a test changed are put back afterwards.
class NotifyPages : public WebPageTest {
  protected:
    // The base setup runs first so that the board's address written here is not replaced by it;
    // snprintf keeps the text within own_address however long it is.
    void SetUp() override {
        WebPageTest::SetUp();
        snprintf(wc_.own_address, sizeof wc_.own_address, "198.51.100.2");
    }
    // Base teardown runs first, then the stored parameters go back to their defaults, so values a
    // test put into g_params do not carry into the next test.
    void TearDown() override {
        WebPageTest::TearDown();
        params_defaults_load();
    }
    // Each call points the output at the fixture's buffer again, so the returned text holds only
    // this page's output. A query longer than WEB_QUERY_SIZE is cut to fit. The result is built
    // from the buffer and out.len, so it does not depend on a terminating zero.
    std::string run(void (*page)(WebConnection*), int target, const char* query = "") {
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        wc_.target = target;
        snprintf(wc_.query, WEB_QUERY_SIZE, "%s", query);
        page(&wc_);
        return std::string(wc_.out.buf, wc_.out.len);
    }
};

}  // namespace

// With a count of 5, only a whole number from 1 to 5 after "preset=" is taken. Zero, negatives, 6,
// overflowing digits, trailing letters such as "2x", an empty value, a missing parameter and a
// null query all give 0. The parameter may follow others, as in "x=1&preset=2".
TEST(WavelanPreset, OnlyANumberOfTheList) {
    const struct {
        const char* query;
        int want;
    } cases[] = {
        {"preset=1", 1},           {"preset=0", 0},  {"preset=-1", 0}, {"preset=abc", 0},
        {"preset=99999999999", 0}, {"preset=5", 5},  {"preset=6", 0},  // the count + 1
        {"x=1&preset=2", 2},       {"preset=2x", 0}, {"preset=", 0},   {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wavelan_preset(c.query, 5), c.want) << c.query;
    EXPECT_EQ(wavelan_preset(nullptr, 5), 0);
}

// notify_port_page takes the family (0 mail, 1 traps) and a 0-based port. Past the family's own
// pages the link goes to its last page with the 1-based port in the query. For example, mail port
// 7 gives page 75 with query 8, and trap port 5 gives page 81 with query 6.
TEST(NotifyPortLinks, PortsPastTheFamilysPagesGoToItsLastPageWithTheirNumber) {
    // Mail: port i on page 70 + i up to port 6; traps: port i on 77 + i up to port 5.
    for (int port = 0; port < PORT_MAX; ++port) {
        // Starts at -1 so each check proves the call wrote the query, including the 0 for ports
        // with a page of their own.
        int query = -1;
        int mail = notify_port_page(0, port, &query);
        if (port < 6) {
            EXPECT_EQ(mail, 70 + port);
            EXPECT_EQ(query, 0);
        } else {
            EXPECT_EQ(mail, 75);
            EXPECT_EQ(query, port + 1);
        }
        int trap = notify_port_page(1, port, &query);
        if (port < 5) {
            EXPECT_EQ(trap, 77 + port);
            EXPECT_EQ(query, 0);
        } else {
            EXPECT_EQ(trap, 81);
            EXPECT_EQ(query, port + 1);
        }
        // Each link leads back to the port it names, on a device with 8 ports.
        char q[24];
        // The 1-based number that notify_port_page puts in its query. Feeding it back with 8 ports
        // must give the same 0-based port for both families.
        snprintf(q, sizeof q, "port=%d", port + 1);
        EXPECT_EQ(notify_page_port(0, mail, q, 8), port);
        EXPECT_EQ(notify_page_port(1, trap, q, 8), port);
    }
    // The page's own port, and "port" only on the last page and only of the device's ports.
    EXPECT_EQ(notify_page_port(1, 76, "", 2), 0);
    EXPECT_EQ(notify_page_port(1, 77, "", 2), 0);
    EXPECT_EQ(notify_page_port(1, 78, "", 2), 1);
    // Page 72 is not the last mail page, so "port=7" is ignored and the page's own port 2 is kept.
    EXPECT_EQ(notify_page_port(0, 72, "port=7", 8), 2);
    // On the last page, "port" must name one of the device's ports. With 6 ports "port=7" is out
    // of range, and so are 0, 9 with 8 ports, and "7x". Each falls back to the page's own port 5,
    // while "port=8" after another parameter gives 7.
    EXPECT_EQ(notify_page_port(0, 75, "port=7", 6), 5);
    EXPECT_EQ(notify_page_port(0, 75, "port=0", 8), 5);
    EXPECT_EQ(notify_page_port(0, 75, "port=9", 8), 5);
    EXPECT_EQ(notify_page_port(0, 75, "port=7x", 8), 5);
    EXPECT_EQ(notify_page_port(0, 75, "a=b&port=8", 8), 7);
    // Pages outside the family's range give -1.
    EXPECT_EQ(notify_page_port(0, 76, "", 8), -1);
    EXPECT_EQ(notify_page_port(1, 82, "", 8), -1);
}

// Defaults are loaded first because the widths are taken from the parameter table.
TEST(FormMaxlength, NumbersTakeTheDigitsOfTheirLargestValue) {
    params_defaults_load();
    // A number field is as wide as its largest value has digits; a key the
    // table does not know gives no limit.
    const struct {
        const char* key;
        int want;
    } cases[] = {
        {"nf_pop3_poll", 5}, {"nf_mAccHistCnt1", 2}, {"nf_mAccHistTime2", 3},
        {"lp1_tcp_port", 5}, {"sntp_tzone", 3},  // -12
        {"no_such_key", 0},
    };
    // For sntp_tzone the width is 3 because the minus sign of -12 counts. A key the table does not
    // know gives 0.
    for (const auto& c : cases) EXPECT_EQ(form_maxlength(c.key), c.want) << c.key;
}

// An option is written only when the stored value is not among the listed ones. Value 1 is listed
// and adds nothing, while 10 gets a selected option labelled with the value itself.
TEST(FormSelect, AStoredValueNoOptionNamesIsKept) {
    char buf[128];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    const int listed[] = {0, 1, 2};
    form_select_unlisted(&out, 1, listed, 3);
    EXPECT_EQ(out.len, 0u);
    form_select_unlisted(&out, 10, listed, 3);
    EXPECT_STREQ(buf, "<OPTION VALUE=\"10\" SELECTED>10\n");
}

// wavelan_scan_step takes the time of the last scan (WLAN_SCAN_NEVER when there is none, 0 while
// one is pending) and the current tick. It returns whether to request a scan, reload the page or
// show results. `requested` keeps the tick of the last request between calls.
TEST(WavelanRefresh, BoundedAfterTheRequest) {
    uint64_t requested = 0;
    // Never scanned: ask, reload.
    SurveyStep s = wavelan_scan_step(WLAN_SCAN_NEVER, 10000, &requested);
    EXPECT_TRUE(s.request && s.refresh && !s.results);
    EXPECT_EQ(requested, 10000u);
    // Still nothing within the bound: reload without asking again.
    s = wavelan_scan_step(WLAN_SCAN_NEVER, 10500, &requested);
    EXPECT_TRUE(!s.request && s.refresh && !s.results);
    // Pending past the bound: no reload.
    s = wavelan_scan_step(0, 10000 + SURVEY_REFRESH_TICKS + 1, &requested);
    EXPECT_TRUE(!s.request && !s.refresh && !s.results);
    // Fresh results: shown, nothing asked.
    s = wavelan_scan_step(20000, 20000 + SURVEY_FRESH_TICKS, &requested);
    EXPECT_TRUE(!s.request && !s.refresh && s.results);
    // Stale results: asked again (the last request is past the bound).
    s = wavelan_scan_step(20000, 20000 + SURVEY_FRESH_TICKS + 1, &requested);
    EXPECT_TRUE(s.request && s.refresh && !s.results);
    EXPECT_EQ(requested, 20000 + SURVEY_FRESH_TICKS + 1);
    // Pending on another's request: the bound starts when the page first sees it.
    requested = 0;
    s = wavelan_scan_step(0, 50000, &requested);
    EXPECT_TRUE(!s.request && s.refresh);
    EXPECT_EQ(requested, 50000u);
}

// Only exact shapes give a mode. Five characters give 1, "0x" with 10 hex digits gives 2, thirteen
// characters give 3, and "0x" with 26 hex digits gives 4. A wrong length, a non-hex digit, an
// empty or null key, and six characters all give 0.
TEST(WepKeyMode, FitsTheStoredKey) {
    const struct {
        const char* key;
        int mode;
    } cases[] = {
        {"abcde", 1},
        {"0x0123456789", 2},
        {"abcdefghijklm", 3},
        {"0x0123456789abcdef0123456789", 4},
        {"0x01234567", 0},
        {"0x012345678g", 0},
        {"", 0},
        {nullptr, 0},
        {"abcdef", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(wep_key_mode_of(c.key), c.mode) << (c.key ? c.key : "-");
}

TEST(SsidDecode, EscapesAndWhetherTheBytesAreTheStationsOwn) {
    const struct {
        std::string in;
        std::string out;
        int exact;
    } cases[] = {
        {"a\\\"b", "a\"b", 1},
        {"a\\\\b", "a\\b", 1},
        {"a\\eb", "a.b", 0},
        {"a\\nb", "a.b", 0},
        {"a\\rb", "a.b", 0},
        {"a\\tb", "a.b", 0},
        {"Caf\\xc3\\xa9", "Caf\xc3\xa9", 1},
        {"a\\x4", "ax4", 1},  // a cut escape stays as its characters
        {"\\xff", ".", 0},
    };
    for (const auto& c : cases) {
        char out[64];
        // Starts at -1 so each case proves the call set the flag.
        int exact = -1;
        size_t n = wlan_ssid_decode_exact(c.in.data(), c.in.size(), out, sizeof out, &exact);
        // The string is built from the returned length, so the check does not depend on a
        // terminating zero.
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
        EXPECT_EQ(exact, c.exact) << c.in;
    }
    // 32 bytes of \xff: 32 dots, within the 32 bytes of an SSID.
    std::string ff;
    // Each of the 32 escapes becomes one dot, so the result is exactly the 32 bytes an SSID may
    // hold.
    for (int i = 0; i < 32; ++i) ff += "\\xff";
    std::string reply = "ssid=" + ff + "\n";
    WifiStation st;
    wlan_bss_parse(&st, reply.data(), reply.size());
    EXPECT_EQ(std::string(st.ssid), std::string(32, '.'));
    EXPECT_EQ(st.ssid_exact, 0);
    // A longer SSID is cut to 32 bytes on a character's border.
    std::string longer = "ssid=" + std::string(31, 'a') + "\\xc3\\xa9b\nflags=[ESS]\x01\n";
    WifiStation cut;
    wlan_bss_parse(&cut, longer.data(), longer.size());
    EXPECT_EQ(std::string(cut.ssid), std::string(31, 'a'));
    EXPECT_EQ(cut.ssid_exact, 0);
    EXPECT_STREQ(cut.flags, "[ESS].");
    // wlan_bss_parse leaves flags and ssid in heap memory, which the test releases with free.
    for (WifiStation* s : {&st, &cut}) {
        free(s->flags);
        free(s->ssid);
    }
}

// The parsed station is copied into a fixed-size row and written into areas from 1 to 4096 bytes.
// Eight guard bytes of 'Z' past each area must stay untouched, and out.len must stay below the
// area's size.
TEST(SurveyRow, WritesWithinASmallAreaAndEscapes) {
    WifiStation st;
    std::string reply = "flags=[WPA2-PSK-CCMP][ESS]\"><b>\nssid=<script>x</script>\nlevel=-50\n";
    wlan_bss_parse(&st, reply.data(), reply.size());
    SurveyRow row{};
    survey_row_copy(&row, &st);
    for (size_t size : {1, 16, 64, 200, 4096}) {
        std::vector<char> buf(size + 8, 'Z');
        HtmlOut out;
        out_init(&out, buf.data(), size);
        survey_row_write(&out, &row, 7);
        EXPECT_LT(out.len, size);
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << size;
        // Only the largest area holds the whole row. There, markup in the SSID and flags must be
        // escaped, and the preset button must carry the number passed in, 7.
        if (size == 4096) {
            std::string text(buf.data(), out.len);
            EXPECT_NE(text.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
            EXPECT_NE(text.find("[ESS]&quot;&gt;&lt;b&gt;"), std::string::npos);
            EXPECT_NE(text.find("value=\"7\" name=\"preset\""), std::string::npos);
            EXPECT_EQ(text.find("<script>"), std::string::npos);
        }
    }
    // An ad-hoc network has no button; a station without SSID shows "unknown".
    SurveyRow adhoc{};
    snprintf(adhoc.flags, sizeof adhoc.flags, "[IBSS]");
    char buf[1024];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    survey_row_write(&out, &adhoc, 3);
    std::string text(buf, out.len);
    EXPECT_EQ(text.find("preset"), std::string::npos);
    EXPECT_NE(text.find(ui_text(TXT_UNKNOWN_LOWER, 0, 0)), std::string::npos);
    EXPECT_NE(text.find("AdHoc "), std::string::npos);
    free(st.flags);
    free(st.ssid);
}

// A regex picks out each INPUT whose NAME comes first and MAXLENGTH last, across the three pages.
// Each width must equal form_maxlength for its name and be positive. Requiring at least 20 matches
// guards against the regex silently matching nothing. The signature is a TEXTAREA, so it is
// checked on its own.
TEST_F(NotifyPages, EveryInputTakesWhatItsParameterTakes) {
    std::string page = run(get_config_mail, PAGE_CONFIG_MAIL);
    page += run(get_config_mailnf, PAGE_CONFIG_MAILNF);
    page += run(get_config_snmp, PAGE_CONFIG_SNMP);
    std::regex input(R"re(<INPUT NAME="([^"]+)"[^>]*MAXLENGTH=(\d+)>)re");
    int seen = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
        EXPECT_EQ(std::stoi((*it)[2]), form_maxlength((*it)[1].str().c_str())) << (*it)[1];
        EXPECT_GT(form_maxlength((*it)[1].str().c_str()), 0) << (*it)[1];
        ++seen;
    }
    EXPECT_GE(seen, 20);
    EXPECT_TRUE(has(page, "<TEXTAREA NAME=nf_smtp_sign ROWS=3 COLS=36 MAXLENGTH=128"));
}

// The stored "&amp;" comes out as "&amp;amp;", so stored texts are escaped as they stand and not
// unescaped first. The signature's "</TEXTAREA>" is escaped, while its line break is kept.
TEST_F(NotifyPages, StoredTextsAreEscapedAndSecretsMasked) {
    g_params.nf_smtp_sndr = "\"'><b>x&amp;";
    g_params.nf_smtp_user = "<script>alert(1)</script>";
    g_params.nf_smtp_pwd = "smtp-secret";
    g_params.nf_pop3_passwd = "pop-secret";
    g_params.nf_smtp_sign = "line 1\r\n</TEXTAREA><b>2";
    g_params.nf_mail_addr1 = "a\"b@c";
    g_params.nf_trap_com1 = "c<1>";
    std::string page = run(get_config_mail, PAGE_CONFIG_MAIL);
    EXPECT_TRUE(has(page, "VALUE=\"&quot;&#39;&gt;&lt;b&gt;x&amp;amp;\""));
    EXPECT_TRUE(has(page, "VALUE=\"&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_TRUE(has(page, ">line 1\r\n&lt;/TEXTAREA&gt;&lt;b&gt;2</TEXTAREA>"));
    EXPECT_FALSE(has(page, "MAXLENGTH=128 PLACEHOLDER"));  // the signature is stored
    EXPECT_FALSE(has(page, "smtp-secret"));
    EXPECT_FALSE(has(page, "pop-secret"));
    // A stored secret: an empty field whose placeholder says one is stored.
    EXPECT_TRUE(has(page, "NAME=\"nf_smtp_pwd\" TYPE=PASSWORD VALUE=\"\" PLACEHOLDER=\"*****\""));
    EXPECT_TRUE(
        has(page, "NAME=\"nf_pop3_passwd\" TYPE=PASSWORD VALUE=\"\" PLACEHOLDER=\"*****\""));
    std::string nf = run(get_config_mailnf, PAGE_CONFIG_MAILNF);
    EXPECT_TRUE(has(nf, "VALUE=\"a&quot;b@c\""));
    std::string snmp = run(get_config_snmp, PAGE_CONFIG_SNMP);
    EXPECT_TRUE(has(snmp, "NAME=\"nf_trap_com1\" TYPE=PASSWORD VALUE=\"\" PLACEHOLDER=\"*****\""));
    EXPECT_FALSE(has(snmp, "c&lt;1&gt;"));
    // Without a stored signature the identity is only the placeholder.
    g_params.nf_smtp_sign = "";
    g_params.nf_smtp_pwd = "";
    page = run(get_config_mail, PAGE_CONFIG_MAIL);
    EXPECT_TRUE(std::regex_search(page, std::regex("PLACEHOLDER=\"Name  : [^\"]*\">"
                                                   "</TEXTAREA>")));
    EXPECT_TRUE(has(page, "NAME=\"nf_smtp_pwd\" TYPE=PASSWORD VALUE=\"\" PLACEHOLDER=\"\""));
}

// Only the stored security value 2 gets SELECTED, and the other options keep a space before the
// closing bracket. On the notify page, the hidden page field with 68 comes directly before the
// S_K_P submit button.
TEST_F(NotifyPages, Pop3SecurityMarksOneOptionAndNotifySavesWithoutRestart) {
    g_params.nf_pop3_secure = 2;
    std::string page = run(get_config_mail, PAGE_CONFIG_MAIL);
    EXPECT_TRUE(has(page, "<OPTION VALUE=0 >"));
    EXPECT_TRUE(has(page, "<OPTION VALUE=1 >APOP<OPTION VALUE=2 SELECTED>SSL</SELECT>"));
    std::string notify = run(get_config_notify, PAGE_CONFIG_NOTIFY);
    EXPECT_TRUE(has(notify,
                    "<input type=hidden name=\"page\" value=\"68\">\n"
                    "<input type=submit name=\"S_K_P\""));
}

// The EAP type 2 and option 9 stored here have no option of their own, so each gets a selected
// option labelled with its number. Inner type 0 is selected with the label "---". TLS is switched
// on first, because without it the page answers 403.
TEST_F(NotifyPages, EapSelectsKeepUnlistedValuesAndMaskThePassword) {
    g_params.eap_auth_type = 2;
    g_params.eap_auth_inner = 0;
    g_params.eap_auth_opt = 9;
    g_params.eap_auth_pwd = "eap-secret";
    g_params.eap_auth_name = "\"><i>";
    wc_.tls = 1;
    std::string page = run(get_config_authenticate, PAGE_CONFIG_AUTHENTICATE);
    EXPECT_TRUE(has(page,
                    "NAME=\"eap_auth_type\" SIZE=\"1\" onchange=\"javascript:preCheck()\">\n"
                    "<OPTION VALUE=\"2\" SELECTED>2\n"));
    EXPECT_TRUE(
        has(page, "<SELECT NAME=\"eap_auth_inner\" SIZE=1>\n<OPTION VALUE=\"0\" SELECTED>---"));
    EXPECT_TRUE(
        has(page, "<SELECT NAME=\"eap_auth_opt\" SIZE=1>\n<OPTION VALUE=\"9\" SELECTED>9\n"));
    EXPECT_TRUE(has(page, "VALUE=\"&quot;&gt;&lt;i&gt;\""));
    EXPECT_FALSE(has(page, "eap-secret"));
    EXPECT_TRUE(has(page, "NAME=\"eap_auth_pwd\" TYPE=PASSWORD VALUE=\"\" PLACEHOLDER=\"*****\""));
    EXPECT_TRUE(has(page, ">EAP-MD5\n"));
    wc_.tls = 0;
    page = run(get_config_authenticate, PAGE_CONFIG_AUTHENTICATE);
    EXPECT_TRUE(has(page, "403 Forbidden"));
    EXPECT_TRUE(has(page, "<H1>HTTPS access is required</H1>"));
}

// Without an adapter both WLAN pages answer 404. With an adapter, the settings page still needs
// TLS. The 26-digit hex key in slot 2 selects mode 4. Slot 1 holds the default, so its placeholder
// is empty. Encryption value 10 has no option of its own, so it is kept as a selected option.
TEST_F(NotifyPages, WlanPagesAnswerOnlyWithAnAdapterAndTheSettingsOnlyOverTls) {
    g_net.wlan_state = WLAN_NONE;
    EXPECT_TRUE(has(run(get_config_wavelan, PAGE_CONFIG_WAVELAN), "404 Not found"));
    EXPECT_TRUE(has(run(get_status_wavelan, PAGE_STATUS_WAVELAN), "404 Not found"));
    g_net.wlan_state = WLAN_PRESENT;
    wc_.tls = 0;
    EXPECT_TRUE(has(run(get_config_wavelan, PAGE_CONFIG_WAVELAN), "<H1>HTTPS access is required"));
    wc_.tls = 1;
    g_params.wifi_psk = "psk-secret-123";
    g_params.wifi_keyid = 2;
    g_params.wifi_wepkey2 = "0x0123456789abcdef0123456789";
    g_params.wifi_encrypt = 10;
    g_params.wifi_name = "<b>net</b>";
    std::string page = run(get_config_wavelan, PAGE_CONFIG_WAVELAN);
    EXPECT_FALSE(has(page, "psk-secret-123"));
    EXPECT_FALSE(has(page, "0123456789abcdef"));
    EXPECT_TRUE(has(page, "NAME=\"wifi_psk\" VALUE=\"\" PLACEHOLDER=\"*****\""));
    EXPECT_TRUE(has(page, "NAME=\"wifi_wepkey2\" VALUE=\"\" PLACEHOLDER=\"*****\""));
    EXPECT_TRUE(has(page, "NAME=\"wifi_wepkey1\" VALUE=\"\" PLACEHOLDER=\"\""));
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"4\" SELECTED>"));  // hexadecimal 128 bit
    EXPECT_TRUE(has(page, "<OPTION VALUE=\"10\" SELECTED>10\n"));
    EXPECT_TRUE(has(page, "VALUE=\"&lt;b&gt;net&lt;/b&gt;\""));
    EXPECT_TRUE(has(page, "<TR id=\"wifi_roamivallong\"><TD>"));
    EXPECT_TRUE(has(page, ">MD5\n"));
}
