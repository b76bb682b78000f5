// The page framework: page URLs, form value decoding, the page head's
// refresh with its same-origin rule, and the configuration forms' pieces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/firmware_image.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/process.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "web/action_pages.h"
#include "web/page_table.h"
#include "web/request_checks.h"

namespace {

// Renders page_url for one page through an HtmlOut over a small stack buffer and returns it as a
// string.
std::string url_of(int page, const char* language) {
    char buf[128];
    HtmlOut out;
    out_init(&out, buf, sizeof buf);
    page_url(&out, page, language);
    return buf;
}

// A request's connection without a stream: what the generators write stays
// in the output area.
class PageFrame : public ::testing::Test {
  protected:
    // Loads default parameters, the page table and English UI text, then splits one buffer in two.
    // The first WEB_OUTPUT_SIZE bytes are the output area and the rest holds the empty query.
    // Requests ask for German and arrive at 198.51.100.2.
    void SetUp() override {
        params_defaults_load();
        page_table_init();
        ui_lang_init_with("en");
        buffer_.resize(WEB_BUFFER_SIZE);
        wc_.buffer = buffer_.data();
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        wc_.query = wc_.buffer + WEB_OUTPUT_SIZE;
        wc_.query[0] = '\0';
        snprintf(wc_.language, sizeof wc_.language, "de");
        snprintf(wc_.own_address, sizeof wc_.own_address, "198.51.100.2");
        // g_https_port is restored in TearDown, which also resets the flash state and editions
        // that tests change.
        saved_https_ = g_https_port;
    }
    void TearDown() override {
        g_https_port = saved_https_;
        g_flash_state = 0;
        editions_init();
    }
    // Holds only the bytes written since the last out_init on wc_.out.
    std::string written() const { return std::string(wc_.out.buf, wc_.out.len); }
    // The refresh URL of page_head for page.
    std::string refresh_of(int page) {
        // Resetting the output means only this head is searched.
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        page_head(&wc_, page, nullptr, 0);
        std::string text = written();
        size_t at = text.find("<META HTTP-EQUIV=\"Refresh\" content=\"");
        if (at == std::string::npos) return "";
        size_t end = text.find("\">\n", at);
        // 36 is the length of the META prefix searched for. The result is "" when the head has no
        // refresh at all.
        return text.substr(at + 36, end - at - 36);
    }

    std::vector<char> buffer_;
    WebConnection wc_;
    int saved_https_ = 443;
};

}  // namespace

// HTML names get "_<language>" before ".html", and an empty language leaves the name as is. Other
// files and names too short to carry the suffix stay unchanged, while pages without a name, out of
// range or negative give "/".
TEST(PageUrl, HtmlNamesTakeTheLanguageAndOthersStayAsTheyAre) {
    page_table_init();
    const struct {
        int page;
        const char* language;
        const char* url;
    } cases[] = {
        {24, "en", "/status/general_en.html"},
        {0, "de", "/index_de.html"},
        {5, "fr", "/logo1.png"},
        {118, "de", "/info"},  // four characters: no suffix to replace
        {112, "jp", "/cgibin/configure"},
        {114, "en", "/licenses/gplv2.txt"},
        {25, "en", "/"},  // no name
        {156, "en", "/"},
        {157, "en", "/"},
        {999, "en", "/"},
        {-1, "en", "/"},
        {24, "", "/status/general.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_of(c.page, c.language), c.url) << c.page;
}

TEST(UrlDecode, DecodesPlusAndHexOfEitherCaseAndKeepsBrokenEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a+b", "a b"},   {"%41%42", "AB"},     {"%2F", "/"}, {"%2f", "/"},
        {"x%3d1", "x=1"}, {"%zz", "%zz"},       {"%4", "%4"}, {"100%", "100%"},
        {"%%41", "%A"},   {"%g1end", "%g1end"}, {"", ""},
    };
    // url_decode works in place. '+' becomes a space, and %XX decodes with hex digits of either
    // case. A '%' not followed by two hex digits stays as written, so "%%41" keeps the first '%'
    // and decodes %41 to 'A'.
    for (const auto& c : cases) {
        std::string text = c.in;
        url_decode(text.data());
        EXPECT_STREQ(text.c_str(), c.out) << c.in;
    }
}

// The names a request may give the device in its Host: its own addresses
// (loopback, the address the request came to, the set address), "localhost"
// and the names the device answers to, each with any port; no other name
// and no other address.
TEST(HostNames, TheDevicesNamesAndOwnAddressesOnly) {
    // These are the globals the host check reads: the system name, a DNS domain with a trailing
    // dot, and the set IPv4 address.
    params_defaults_load();
    g_params.sys_name = "Lab-Printer";
    g_params.dns_domain = "corp.example.";
    inet_pton(AF_INET, "198.51.100.2", &g_params.ip_addr);
    const struct {
        const char* host;
        const char* local;  // the address the request came to, or nullptr
        bool device;
    } cases[] = {
        {"", nullptr, true},
        {"198.51.100.2", nullptr, true},
        {"198.51.100.2:80", "198.51.100.2", true},
        {"127.0.0.1:8080", "198.51.100.2", true},  // a forward to loopback
        {"127.1.2.3", nullptr, true},
        {"[::1]:8080", nullptr, true},
        {"[fe80::2]", "fe80::2", true},
        {"[2001:db8::2]:80", "2001:db8::2", true},
        {"[::ffff:198.51.100.2]", nullptr, true},
        {"10.9.8.7", "::ffff:10.9.8.7", true},
        {"localhost:8080", nullptr, true},
        {"LOCALHOST.", nullptr, true},
        {"lab-printer", nullptr, true},
        {"Lab-Printer.local:80", nullptr, true},
        {"lab-printer.corp.example.", nullptr, true},
        {"203.0.113.9", "198.51.100.2", false},
        {"198.51.100.3", "198.51.100.2", false},
        {"[fe80::1]", "fe80::2", false},
        {"[2001:db8::9]", "198.51.100.2", false},
        {"10.9.8.7", "fe80::2", false},
        {"evil.example", nullptr, false},
        {"lab-printer.evil.example", nullptr, false},
        {"lab-printerx", nullptr, false},
        {"localhost.evil.example", nullptr, false},
        {"198.51.100.2.evil.example", nullptr, false},
        {"[not-an-address]", nullptr, false},
        {"[::1", nullptr, false},
        {"lab-printer:99999", nullptr, false},
        {":80", nullptr, false},
    };
    for (const auto& c : cases) {
        sockaddr_storage local{};
        // A local address that contains ':' is built as IPv6, otherwise as IPv4. No local address
        // gives a null pointer.
        if (c.local && strchr(c.local, ':')) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.local, &in6->sin6_addr);
        } else if (c.local) {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, c.local, &in->sin_addr);
        }
        const sockaddr* l = c.local ? reinterpret_cast<const sockaddr*>(&local) : nullptr;
        EXPECT_EQ(host_names_device(c.host, l), c.device)
            << c.host << " to " << (c.local ? c.local : "-");
    }
    // Reloading the defaults keeps later tests from seeing the changed name, domain and address.
    params_defaults_load();
}

// The list is comma-separated and matched by whole numbers, so "15," does not contain 1. An empty
// or null list contains nothing.
TEST(NumberList, FindsWholeNumbersOnly) {
    EXPECT_TRUE(number_list_contains("1,5,12,", 5));
    EXPECT_TRUE(number_list_contains("1,5,12,", 12));
    EXPECT_TRUE(number_list_contains("7", 7));
    EXPECT_FALSE(number_list_contains("1,5,12,", 2));
    EXPECT_FALSE(number_list_contains("15,", 1));
    EXPECT_FALSE(number_list_contains("", 0));
    EXPECT_FALSE(number_list_contains(nullptr, 1));
}

// The refresh reuses the Referer's scheme, host and port only when they match the request's Host
// (case-insensitively, port 80 counting as none) and its TLS state; a leading space in the Referer
// is tolerated. Otherwise it falls back to the own address with an explicit port, 80 for HTTP or
// g_https_port for TLS.
TEST_F(PageFrame, RefreshGoesToTheOwnAddressUnlessTheRefererIsOfTheSameOrigin) {
    const struct {
        const char* what;
        const char* referer;
        const char* host;
        int tls;
        const char* refresh;
    } cases[] = {
        {"no Referer", "", "198.51.100.2", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"same origin", " http://127.0.0.1:8080/links_de.html", "127.0.0.1:8080", 0,
         "5; url=http://127.0.0.1:8080/status/general_de.html"},
        {"same origin, default port", "http://Printer.local/x", "printer.local:80", 0,
         "5; url=http://Printer.local/status/general_de.html"},
        {"same origin over TLS", "https://[::1]:8443/y", "[::1]:8443", 1,
         "5; url=https://[::1]:8443/status/general_de.html"},
        {"foreign host", "http://evil.example/x", "198.51.100.2", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"foreign port", "http://198.51.100.2:81/x", "198.51.100.2", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"no Host", "http://198.51.100.2/x", "", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"another scheme", "javascript://198.51.100.2/x", "198.51.100.2", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"no slashes", "198.51.100.2/x", "198.51.100.2", 0,
         "5; url=http://198.51.100.2:80/status/general_de.html"},
        {"TLS without Referer", "", "", 1,
         "5; url=https://198.51.100.2:8443/status/general_de.html"},
        {"a quote in both", "http://a\"b/x", "a\"b", 0,
         "5; url=http://a&quot;b/status/general_de.html"},
    };
    // 8443 makes the TLS fallback port visible in the expected URLs.
    g_https_port = 8443;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(wc_.referer, sizeof wc_.referer, "%s", c.referer);
        snprintf(wc_.host, sizeof wc_.host, "%s", c.host);
        wc_.tls = c.tls;
        EXPECT_EQ(refresh_of(PAGE_STATUS_GENERAL), c.refresh);
    }
}

// The page that announces a restart goes on once the server answers again:
// a script polls the page it goes to, and the refresh (where scripts are
// off) waits long enough for the device to be back; no other page polls.
TEST_F(PageFrame, RestartPagePollsBeforeItGoesOn) {
    snprintf(wc_.host, sizeof wc_.host, "127.0.0.1:8080");
    snprintf(wc_.referer, sizeof wc_.referer, "http://127.0.0.1:8080/config/tcp_de.html");
    // Restart and factory reset both get a 45-second refresh, plus a script inside the head that
    // fetches the target URL.
    for (int action : {SHUTDOWN_RESTART, SHUTDOWN_FACTORY}) {
        SCOPED_TRACE(action);
        wc_.post_action = action;
        EXPECT_EQ(refresh_of(PAGE_STATUS_GENERAL),
                  "45; url=http://127.0.0.1:8080/status/general_de.html");
        std::string head = written();
        EXPECT_NE(head.find("var url = \"http://127.0.0.1:8080/status/general_de.html\""),
                  std::string::npos);
        EXPECT_NE(head.find("fetch(url,"), std::string::npos);
        EXPECT_LT(head.find("</SCRIPT>"), head.find("</head>"));
    }
    // A text that could end the string or the script is written escaped.
    snprintf(wc_.host, sizeof wc_.host, "a\"<b");
    snprintf(wc_.referer, sizeof wc_.referer, "http://a\"<b/x");
    refresh_of(PAGE_HOME);
    EXPECT_NE(written().find("var url = \"http://a\\x22\\x3cb/home_de.html\""), std::string::npos);
    // Without a post action the delay is the usual 5 seconds and no polling script is written.
    wc_.post_action = POST_ACTION_NONE;
    EXPECT_EQ(refresh_of(PAGE_STATUS_GENERAL).substr(0, 3), "5; ");
    EXPECT_EQ(written().find("fetch("), std::string::npos);
}

TEST_F(PageFrame, RefreshDelaysAndTheHeadAroundThem) {
    // PAGE_NONE has no refresh. The wavelan status and first update pages refresh after 1 second
    // and home after 5, and with g_flash_state 4 the general status page waits 25 seconds while
    // home stays at 5.
    EXPECT_EQ(refresh_of(PAGE_NONE), "");
    EXPECT_EQ(refresh_of(PAGE_STATUS_WAVELAN).substr(0, 3), "1; ");
    EXPECT_EQ(refresh_of(PAGE_UPDATE1).substr(0, 3), "1; ");
    EXPECT_EQ(refresh_of(PAGE_HOME).substr(0, 3), "5; ");
    g_flash_state = 4;
    EXPECT_EQ(refresh_of(PAGE_STATUS_GENERAL).substr(0, 4), "25; ");
    EXPECT_EQ(refresh_of(PAGE_HOME).substr(0, 3), "5; ");

    out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
    // The note goes out as an HTML comment right after the response header and doctype. With last
    // argument 1, the body runs preCheck on load.
    page_head(&wc_, PAGE_NONE, "note", 1);
    std::string head = written();
    EXPECT_EQ(head.rfind(
                  "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nPragma: no-cache\r\n\r\n"
                  "<!DOCTYPE html>\r\n<HTML><HEAD>\n<!--note-->\n<META HTTP-EQUIV=\"Content-Type\"",
                  0),
              0u);
    EXPECT_NE(head.find("background-color:#F1F1F1"), std::string::npos);
    EXPECT_NE(head.find(" </head><body onload=\"javascript:preCheck()\"><center>\n"),
              std::string::npos);
    // This call changes both the edition and the last argument. The head then has a white
    // background and a body with no onload.
    g_editions.tessane = 1;
    out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
    page_head(&wc_, PAGE_NONE, nullptr, 0);
    EXPECT_NE(written().find("background-color:#FFFFFF"), std::string::npos);
    EXPECT_NE(written().find(" </head><body ><center>\n"), std::string::npos);
}

// A page that says a job failed carries the status it was given (a script
// must not read it as success); any other page is 200.
TEST_F(PageFrame, TheHeadSendsTheResponseStatusGivenElse200) {
    const std::string rest = "\r\nContent-type: text/html\r\nPragma: no-cache\r\n\r\n";
    for (const char* status : {"503 Service Unavailable", "400 Bad Request"}) {
        // A given response_status replaces the status line; nullptr gives 200 OK.
        wc_.response_status = status;
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        page_head(&wc_, PAGE_NONE, nullptr, 0);
        EXPECT_EQ(written().rfind(std::string("HTTP/1.0 ") + status + rest, 0), 0u) << status;
    }
    wc_.response_status = nullptr;
    out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
    page_head(&wc_, PAGE_NONE, nullptr, 0);
    EXPECT_EQ(written().rfind("HTTP/1.0 200 OK" + rest, 0), 0u);
}

// The written image's progress word (101) reaches the page when the writer
// ends between the state's read and the percentage's: it shows 100.
TEST_F(PageFrame, UpdateProgressShowsAtMostAHundredPercent) {
    const struct {
        int progress;
        const char* shown;
    } cases[] = {{0, "<H2> Update in progress: 0&#37; done."},
                 {42, "<H2> Update in progress: 42&#37; done."},
                 {101, "<H2> Update in progress: 100&#37; done."}};
    snprintf(wc_.language, sizeof wc_.language, "en");
    // FLASH_WRITING selects the progress message. A stored 101 is shown as 100, and the percent
    // sign is written as &#37;.
    g_flash_state = FLASH_WRITING;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.progress);
        g_flash_progress = t.progress;
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        get_action_update1(&wc_);
        EXPECT_NE(written().find(t.shown), std::string::npos) << written();
    }
    // Cleared so later tests see no progress.
    g_flash_progress = 0;
}

TEST_F(PageFrame, FramesetNamesItsFramesInTheRequestLanguage) {
    const struct {
        const char* query;
        int main;
    } cases[] = {{"", PAGE_HOME},      {"mf=24", 24},       {"mf=999", PAGE_HOME},
                 {"mf=1", PAGE_HOME},  {"mf=0", PAGE_HOME}, {"mf=x", PAGE_HOME},
                 {"mf=82&a=b", 82},    {"x=1", PAGE_HOME},  {"mf=-24", PAGE_HOME},
                 {"mf=156", PAGE_HOME}};
    // mf picks the main frame's page, and text after '&' is ignored. Missing, non-numeric,
    // negative and out-of-range values, as well as 0, 1 and 156, fall back to PAGE_HOME.
    for (const auto& c : cases) EXPECT_EQ(frameset_main_page(c.query), c.main) << c.query;
    page_frameset(&wc_, 24);
    std::string text = written();
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n", 0), 0u);
    EXPECT_EQ(text.find("Pragma"), std::string::npos);
    EXPECT_NE(
        text.find("<TITLE>" + std::string(ui_text(TXT_PRINT_SERVER_HOMEPAGE, 0, 0)) + "</TITLE>"),
        std::string::npos);
    EXPECT_NE(text.find("SRC=\"/links_de.html\""), std::string::npos);
    EXPECT_NE(text.find("SRC=\"/status/general_de.html\" NAME=\"Main\""), std::string::npos);
    EXPECT_NE(text.find("SRC=\"/copyright_de.html\""), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 23), "</FRAMESET>\n</HTML>\r\n\r\n");
}

TEST_F(PageFrame, FormPiecesAreByteExact) {
    HtmlOut* out = &wc_.out;
    // A checked box is preceded by a hidden "off" field with the same name. An unchecked box has
    // no hidden field and leaves an empty slot where CHECKED would be.
    form_checkbox(out, "lpd", 1);
    EXPECT_EQ(written(),
              "<INPUT TYPE=HIDDEN NAME=\"lpd\" VALUE=\"off\">\n"
              "<INPUT NAME=\"lpd\" TYPE=CHECKBOX CHECKED VALUE=\"on\">\n");
    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    form_checkbox(out, "lpd", 0);
    EXPECT_EQ(written(), "<INPUT NAME=\"lpd\" TYPE=CHECKBOX  VALUE=\"on\">\n");

    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    // Boxes come in a fixed bit order, each checked when its bit is set in the mask; 0x8082 checks
    // 0x8000, 0x0080 and 0x0002.
    status_flags_checkboxes(out, "nf1_mail_mask1", 0x8082);
    std::string boxes = written();
    const unsigned order[] = {0x8000, 0x4000, 0x0400, 0x0200, 0x0100, 0x0020, 0x0010,
                              0x0001, 0x0002, 0x0008, 0x0004, 0x0040, 0x0080};
    size_t at = 0;
    for (unsigned bit : order) {
        std::string box = "<input type=checkbox name=\"nf1_mail_mask1\" " +
                          std::string((0x8082 & bit) ? "checked" : "") +
                          " value=" + std::to_string(bit) + ">";
        // Searching from the end of the previous box makes the test fail when the order differs.
        size_t found = boxes.find(box, at);
        ASSERT_NE(found, std::string::npos) << bit;
        at = found + box.size();
    }
    EXPECT_NE(boxes.find("value=32768>Miscellaneous error <BR>\n"), std::string::npos);
    EXPECT_NE(boxes.find("value=128>Offline <BR>\n"), std::string::npos);

    // Until the alert table exists it has no rows: no boxes.
    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    event_checkbox_list(out, 1, "_mail_list1", "1,2,");
    EXPECT_EQ(written(), "");
}

TEST_F(PageFrame, FormFooterHasFourSubmitAreas) {
    const std::string head =
        "</tbody></TABLE>\n<hr><TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n"
        "<tr><th align=right valign=baseline>";
    const std::string rest =
        "<br><br></th>\n<th width=250 align=left valign=baseline><input type=reset "
        "value=\"Cancel\"></FORM>\n</th><TH WIDTH=250 ALIGN=RIGHT VALIGN=BASELINE>"
        "<FORM ACTION=\"/config/tcp_en.html\" METHOD=GET><INPUT TYPE=SUBMIT VALUE=\"Reload "
        "Page\"></FORM>\n";
    const std::string back =
        "</TH><TH VALIGN=BASELINE ALIGN=LEFT><form action=\"/config/general_en.html\" "
        "method=get><input type=submit value=\"Back\"></FORM>\n";
    const std::string end = "</TH></tbody></TABLE>\n</body></html>\r\n\r\n";
    const struct {
        int back, next, save;
        std::string area;
    } cases[] = {
        {PAGE_NONE, PAGE_NONE, PAGE_NONE,
         "<input type=hidden name=\"page\" value=\"39\">\n<input type=submit value=\"Save\">"},
        {PAGE_NONE, PAGE_NONE, 24,
         "<input type=hidden name=\"page\" value=\"24\">\n"
         "<input type=hidden name=\"form\" value=\"39\">\n"
         "<input type=submit name=\"S_K_P\" value=\"Save\">"},
        {PAGE_NONE, 65, PAGE_NONE,
         "<input type=hidden name=\"page\" value=\"39\">\n<input type=submit value=\"Save\">\n"
         "<input type=hidden name=\"next\" value=\"65\">\n"
         "<input type=submit name=\"S_S_P\" value=\"Continue\">"},
        {35, 65, 24,
         "<input type=hidden name=\"page\" value=\"24\">\n"
         "<input type=hidden name=\"form\" value=\"39\">\n"
         "<input type=submit name=\"S_K_P\" value=\"Save\">\n"
         "<input type=hidden name=\"next\" value=\"65\">\n"
         "<input type=submit name=\"S_S_P\" value=\"Continue\">"},
    };
    snprintf(wc_.language, sizeof wc_.language, "en");
    // With no save page, target 39 goes in the "page" field. A save page takes "page", moves 39 to
    // "form" and names the submit S_K_P. A next page adds a "next" field and an S_S_P Continue
    // button, and a back page adds the Back form.
    wc_.target = 39;
    for (const auto& c : cases) {
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        form_footer(&wc_, c.back, c.next, c.save);
        EXPECT_EQ(written(), head + c.area + rest + (c.back != PAGE_NONE ? back : "") + end);
    }
}

TEST_F(PageFrame, TitleBlockLinksAndErrorPages) {
    HtmlOut* out = &wc_.out;
    // The nullptr last argument leaves the right-hand cell of the second row empty.
    page_title_block(out, "General", "Open Source Software", "198.51.100.2", nullptr);
    EXPECT_EQ(written(),
              "<table width=\"100%\" border=\"0\" cellpadding=\"2\"><tr class=\"b1\"><th "
              "align=\"left\">General</th><th align=\"right\">Open Source Software</th></tr>\n"
              "<tr><td align=\"left\"><B><FONT COLOR=#808080>Print Server 198.51.100.2</FONT>"
              "</B></td><td align=\"right\"></td>\n</tbody></TABLE>\n <hr>\n");
    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    // Last argument 1 opens the link with <LI> and 0 writes it bare; neither link carries a
    // language suffix.
    info_menu_link(out, 119, "Tasks", 1);
    info_menu_link(out, 24, "General", 0);
    EXPECT_EQ(written(),
              "<LI><A HREF=\"/info/tasks.html\">Tasks</A>\n"
              "<A HREF=\"/status/general.html\">General</A>\n");
    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    // The 403 page uses HTTP/1.1 and repeats its message as an H1 heading, while the 405 page
    // answers with HTTP/1.0.
    page_403(&wc_, "HTTPS access is required");
    EXPECT_EQ(written().rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_NE(written().find("<H1>HTTPS access is required</H1>"), std::string::npos);
    out_init(out, wc_.buffer, WEB_OUTPUT_SIZE);
    page_405(&wc_);
    EXPECT_EQ(written().rfind("HTTP/1.0 405 Method Not Allowed\r\n", 0), 0u);
}
