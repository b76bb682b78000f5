// The form apply: pairs in order through the real parameter store, the
// collector families, the page shown afterwards, WEP keys and the quoted
// hex form of the LRS key.
#include "web/form_apply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/shutdown.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "tests/unit/board_root_fixture.h"
#include "web/page_table.h"

namespace {

class FormApply : public ProductRoot {
  protected:
    FormApply() : ProductRoot(true) {}

    void SetUp() override {
        ProductRoot::SetUp();
        load_product("product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n");
        editions_select();
        params_defaults_load();
        params_init();
        page_table_init();
        ui_lang_init_with("en");
        buffer_.resize(WEB_BUFFER_SIZE);
        wc_.buffer = buffer_.data();
        wc_.query = wc_.buffer + WEB_OUTPUT_SIZE;
        snprintf(wc_.language, sizeof wc_.language, "en");
        snprintf(wc_.own_address, sizeof wc_.own_address, "198.51.100.2");
        inet_pton(AF_INET, wc_.own_address, &g_params.ip_addr);
    }
    void TearDown() override {
        ui_task_lang_select(nullptr);
        ProductRoot::TearDown();
    }
    // Applies a query as cgibin/configure does; the answer.
    std::string configure(const std::string& query) {
        snprintf(wc_.query, WEB_QUERY_SIZE, "%s", query.c_str());
        wc_.method = method_;
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        wc_.post_action = POST_ACTION_NONE;
        wc_.target = PAGE_CONFIGURE;
        text_copy(wc_.requested_name, sizeof wc_.requested_name, "cgibin/configure");
        get_cgibin_configure(&wc_);
        return std::string(wc_.out.buf, wc_.out.len);
    }
    static std::string value(const char* key) {
        char text[256];
        return param_text(key, text, sizeof text) >= 0 ? text : "<hidden>";
    }

    std::vector<char> buffer_;
    WebConnection wc_;
    int method_ = HTTP_POST;  // the forms are posted
};

}  // namespace

TEST_F(FormApply, ThePageShownAfterwardsAndTheRestart) {
    const struct {
        const char* query;
        int post_action;
        const char* shows;
    } cases[] = {
        {"sys_location=Lab&page=24&S_K_P=Save", POST_ACTION_NONE,
         "<th align=\"right\">General</th>"},
        {"sys_location=Lab&page=3&S_K_P=Save", POST_ACTION_NONE, "Please choose your language"},
        {"page=35&next=3&S_S_P=Continue", POST_ACTION_NONE, "Please choose your language"},
        {"sys_location=Hall&page=3", SHUTDOWN_RESTART,
         "<META HTTP-EQUIV=\"Refresh\" content=\"45; url=http://198.51.100.2:80/home_en.html\">"},
        {"sys_location=Hall+2", SHUTDOWN_RESTART, "<H1>Print server is restarting.</H1>"},
        // Nothing stored, but what was stored before waits for the restart.
        {"sys_location=Hall+2&page=3", SHUTDOWN_RESTART, "<H1>Print server is restarting.</H1>"},
        // The form apply never shows itself, nor a page outside the table.
        {"page=112&S_K_P=1", POST_ACTION_NONE, "HTTP/1.0 404"},
        {"page=999&S_K_P=1", POST_ACTION_NONE, "HTTP/1.0 404"},
        {"next=112&S_S_P=1", POST_ACTION_NONE, "HTTP/1.0 404"},
        {"", POST_ACTION_NONE, "<H1>Invalid password!</H1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string answer = configure(c.query);
        EXPECT_NE(answer.find(c.shows), std::string::npos) << answer.substr(0, 300);
        EXPECT_EQ(wc_.post_action, c.post_action);
    }
    EXPECT_EQ(value("sys_location"), "Hall 2");
    // After the restart, the same form stores nothing and does not restart.
    params_init();
    std::string answer = configure("sys_location=Hall+2&page=3");
    EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
    EXPECT_NE(answer.find("<H1>Nothing to be changed.</H1>"), std::string::npos);
    EXPECT_EQ(configure("sys_location=Lab").find("Refresh"), std::string::npos);
    EXPECT_EQ(wc_.post_action, SHUTDOWN_RESTART);
}

// A form changes the device only when posted from a page of the device: a
// link, an image or a page elsewhere (also one reached through a name of
// its own that resolves to the device) changes nothing.
TEST_F(FormApply, OnlyAPostFromTheDevicesOwnPageApplies) {
    const struct {
        const char* what;
        int method;
        const char* host;
        const char* origin;  // null: no Origin header
        const char* referer;
        const char* status;  // of the answer
    } cases[] = {
        {"GET", HTTP_GET, "198.51.100.2", nullptr, "", "HTTP/1.0 405"},
        {"HEAD", HTTP_HEAD, "198.51.100.2", nullptr, "", "HTTP/1.0 405"},
        {"GET from the page", HTTP_GET, "198.51.100.2", "http://198.51.100.2", "", "HTTP/1.0 405"},
        {"foreign Origin", HTTP_POST, "198.51.100.2", "http://evil.example", "", "HTTP/1.1 403"},
        {"hidden Origin", HTTP_POST, "198.51.100.2", "null", "", "HTTP/1.1 403"},
        {"foreign Referer", HTTP_POST, "198.51.100.2", nullptr, "http://evil.example/a",
         "HTTP/1.1 403"},
        {"rebound name", HTTP_POST, "evil.example", "http://evil.example", "", "HTTP/1.1 403"},
        {"rebound, no Origin", HTTP_POST, "evil.example:80", nullptr, "", "HTTP/1.1 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        method_ = c.method;
        text_copy(wc_.host, sizeof wc_.host, c.host);
        text_copy(wc_.origin, sizeof wc_.origin, c.origin ? c.origin : "");
        wc_.origin_given = c.origin != nullptr;
        text_copy(wc_.referer, sizeof wc_.referer, c.referer);
        std::string answer = configure("sys_location=Elsewhere");
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 120);
        EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
        EXPECT_EQ(value("sys_location"), "");
    }
    // Posted from the page, by its address, the loopback forward or its name;
    // or by a client that names no origin (curl).
    const struct {
        const char* host;
        const char* origin;
    } own[] = {
        {"198.51.100.2", "http://198.51.100.2"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"localhost:8080", "http://localhost:8080"},
        {"ps-0815.local", "http://PS-0815.local"},
        {"198.51.100.2", nullptr},
    };
    for (const auto& c : own) {
        SCOPED_TRACE(c.host);
        method_ = HTTP_POST;
        text_copy(wc_.host, sizeof wc_.host, c.host);
        text_copy(wc_.origin, sizeof wc_.origin, c.origin ? c.origin : "");
        wc_.origin_given = c.origin != nullptr;
        wc_.referer[0] = '\0';
        configure(std::string("sys_location=") + c.host);
        EXPECT_EQ(wc_.post_action, SHUTDOWN_RESTART);
        EXPECT_EQ(value("sys_location"), c.host);
    }
}

TEST_F(FormApply, PairsApplyInOrderAndDecode) {
    // A checkbox that stays on sends "off" then "on"; one cleared sends "off".
    configure("tp_bandwidth=off&tp_bandwidth=on&S_K_P=1&page=3");
    EXPECT_EQ(value("tp_bandwidth"), "on");
    configure("tp_bandwidth=off&S_K_P=1&page=3");
    EXPECT_EQ(value("tp_bandwidth"), "off");
    configure("sys_contact=%41+b%2fc%2F&nonsense&sys_location=x%zz&S_K_P=1&page=3");
    EXPECT_EQ(value("sys_contact"), "A b/c/");
    EXPECT_EQ(value("sys_location"), "x%zz");
    configure("language=de&S_K_P=1&page=2");
    EXPECT_STREQ(wc_.language, "de");  // the page shown links in German (the system test reads it)
    // An unknown code is not taken: it would go into the page's links.
    configure("language=%22%3E&S_K_P=1&page=2");
    EXPECT_STREQ(wc_.language, "de");
    EXPECT_NE(std::string(wc_.out.buf).find("/home_de.html"), std::string::npos);
}

TEST_F(FormApply, OnlyTheLastPairOfANameIsStored) {
    // The store's pairs, in file order.
    auto stored = [this] {
        std::string f = get("/etc/params.dat");
        std::vector<std::string> fields;
        for (size_t p = 0; p < f.size() && f[p] != '\xff';) {
            size_t end = f.find('\0', p);
            if (end == std::string::npos) break;
            fields.push_back(f.substr(p, end - p));
            p = end + 1;
        }
        return fields;
    };
    // lp4_banner is on by default: the page sends "off" then "on" at every
    // save, which changes nothing and stores nothing.
    for (int save = 0; save < 3; ++save) configure("lp4_banner=off&lp4_banner=on&page=3&S_K_P=1");
    EXPECT_EQ(value("lp4_banner"), "on");
    EXPECT_TRUE(stored().empty());
    // Cleared, it sends "off" alone: stored once.
    configure("lp4_banner=off&page=3&S_K_P=1");
    configure("lp4_banner=on&sys_contact=a&lp4_banner=off&sys_contact=b&page=3&S_K_P=1");
    EXPECT_EQ(value("lp4_banner"), "off");
    EXPECT_EQ(stored(), (std::vector<std::string>{"lp4_banner", "off", "sys_contact", "b"}));
    // A name that merely begins another one is not the same name.
    configure("sys_contact=c&sys_contact2=x&sys_contactx=y&page=3&S_K_P=1");
    EXPECT_EQ(value("sys_contact"), "c");
}

TEST_F(FormApply, IpAddressSetViaTheFormIsMarked) {
    ASSERT_EQ(value("ip_set_by"), "0");
    char own[32];
    param_text("ip_addr", own, sizeof own);
    configure(std::string("ip_addr=") + own + "&S_K_P=1&page=3");  // unchanged address
    EXPECT_EQ(value("ip_set_by"), "12");
}

TEST_F(FormApply, NotificationCollectors) {
    configure(
        "nf1_trap_mask_begin=1&nf1_trap_mask1=1&nf1_trap_mask1=8&nf1_trap_mask_end=1&"
        "nf2_mailing_begin=1&nf2_mail_mask2=128&nf2_mail_mask2=2&nf2_mailing_end=1&"
        "nf3_trap_list_begin=1&nf3_trap_list1=5&nf3_trap_list1=12&nf3_trap_list_end=1&"
        "S_K_P=1&page=3");
    EXPECT_EQ(value("nf1_trap_mask1"), "9");
    EXPECT_EQ(value("nf1_trap_mask2"), "0");
    EXPECT_EQ(value("nf2_mail_mask1"), "0");
    EXPECT_EQ(value("nf2_mail_mask2"), "130");
    EXPECT_EQ(value("nf3_trap_list1"), "5,12,");
    EXPECT_EQ(value("nf3_trap_list2"), "");

    // A list of more than 127 characters keeps the pieces that fit: more
    // than the parameter's 64, so the store refuses it and the list stays.
    std::string query = "nf4_mail_list_begin=1";
    for (int i = 0; i < 60; ++i) query += "&nf4_mail_list1=" + std::to_string(1000 + i);
    configure(query + "&nf4_mail_list_end=1&S_K_P=1&page=3");
    EXPECT_EQ(value("nf4_mail_list1"), "");
    // A list without its begin starts empty; receivers 0 and 9 are no
    // family: the store refuses their names.
    configure(
        "nf5_mail_list2=7&nf5_mail_list_end=1&nf0_trap_mask_begin=1&nf9_trap_mask1=4&"
        "nf9_trap_mask_end=1&S_K_P=1&page=3");
    EXPECT_EQ(value("nf5_mail_list2"), "7,");
}

TEST_F(FormApply, MalformedTemplateAndKeyFieldsAreHarmless) {
    std::string services = "iserv_tmpl2_services=a";
    for (int i = 0; i < 40; ++i) services += "&iserv_tmpl2_services=service" + std::to_string(i);
    for (const std::string& query :
         {services + "&iserv_tmpl2_end=1",
          std::string("ipsec_key_exchange1_modes=x&iserv_tmpl9_end=1"),
          std::string("lrs_type=60000&lrs_type=32&lrs_key=\"abc\"&lsr_reset=1"),
          std::string("iaddr_tmpl0_end=1&ipsec_tmpl5_begin=1&ipsec_key_exchange4_end=1")}) {
        configure(query + "&S_K_P=1&page=3");
        EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
    }
}

TEST_F(FormApply, WepKeysByMode) {
    // A refused key is left as it was typed: the form apply refuses the
    // form and the stored key stays.
    const struct {
        int mode;
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {1, "abcde", "abcde"},
        {1, "abcdef", nullptr},
        {3, "abcdefghijklm", "abcdefghijklm"},
        {1, "abc\xC3\xA4", nullptr},
        {2, "0123456789", "0x0123456789"},
        {2, "abcde", nullptr},
        {2, "01234567zz", nullptr},
        {4, "0123456789abcdef0123456789", "0x0123456789abcdef0123456789"},
        {4, "0123456789", nullptr},
        {0, "abcde", nullptr},
        {5, "abcde", nullptr},
    };
    for (const auto& c : cases) {
        char value[64];
        snprintf(value, sizeof value, "%s", c.in);
        wc_.wep_key_mode = c.mode;
        EXPECT_EQ(wep_key_check(&wc_, value), c.out != nullptr) << c.mode << " " << c.in;
        EXPECT_STREQ(value, c.out ? c.out : c.in) << c.mode << " " << c.in;
    }
}

TEST_F(FormApply, AFormWithARefusedValueStoresNothing) {
    params_wlan_visibility(2);  // the WLAN keys can be set
    const std::string before = get("/etc/params.dat");
    const struct {
        const char* pair;
        const char* named;  // the field's label on the TCP/IP page, else its key
    } refused[] = {
        {"ip_gate=300.1.1.1", "Gateway"},
        {"ip_addr=198.51.100.2.5", "IP address"},
        {"ip_mask=255.0.255.0", "Subnet mask"},
        {"sys_name=my+printer%21", "Host name"},
        {"ipv6_addr=zz%3A%3A1", "ipv6_addr"},
        {"sntp_server=not+a+host%21", "sntp_server"},
        {"job_rcvtmout=abcd", "job_rcvtmout"},
        {"job_rcvtmout=12ab", "job_rcvtmout"},
        {"nf_mail_addr1=not-an-email", "nf_mail_addr1"},
        {"nf_trap_ip1=999.1.1.1", "nf_trap_ip1"},
        {"lp1_tcp_port=0", "lp1_tcp_port"},
        {"lp1_tcp_port=9101", "lp1_tcp_port"},  // lp2's
        {"lp1_tcp_port=515", "lp1_tcp_port"},   // LPD's
        {"lp3_tcp_port=9300&lp4_tcp_port=9300", "lp3_tcp_port"},
        {"dyn_update_url=ftp%2F%2Fbad+url", "dyn_update_url"},
        {"iaddr_tmpl4_ip_remote=10.0.0.0%2F33", "iaddr_tmpl4_ip_remote"},
        {"ipsec_key_exchange1_lifetime_ph1=abc", "ipsec_key_exchange1_lifetime_ph1"},
        {"passwd=12345678901234567890", "passwd"},  // longer than the setting holds
        {"passwd=Xyz12345&passwd_again=Xyz1234", "passwd"},
        {"passwd=Xyz12345&passwd_again=Xyz12345&passwd_delete=on", "passwd"},
        {"wifi_psk=1234567", "wifi_psk"},
        {"wvlan_keymod=1&wifi_wepkey1=abcdef", "wifi_wepkey1"},
        {"wvlan_keymod=2&wifi_wepkey2=0123", "wifi_wepkey2"},
        // A NUL is refused as the other control characters are, never
        // stored cut short, in a text, a number, a host, a secret.
        {"sys_location=nul%00tail", "Location"},
        {"sys_location=bell%07", "Location"},
        {"nf_smtp_sign=a%00b", "nf_smtp_sign"},
        {"job_rcvtmout=12%00", "job_rcvtmout"},
        {"sntp_server=ntp%00.example", "sntp_server"},
        {"passwd=Xyz1%0034567&passwd_again=Xyz1%0034567", "passwd"},
        {"wvlan_keymod=1&wifi_wepkey1=ab%00de", "wifi_wepkey1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.pair);
        // Beside a valid change, and once with the restart a plain save asks for.
        for (const char* tail : {"&page=39&S_K_P=1", "&page=39"}) {
            std::string answer = configure(std::string("sys_contact=Desk+9&") + c.pair + tail);
            EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
            EXPECT_NE(answer.find("At least one of the parameters is invalid"), std::string::npos);
            EXPECT_NE(answer.find(std::string("<LI>") + c.named + " "), std::string::npos)
                << answer;
            EXPECT_EQ(answer.find("restarting"), std::string::npos);
        }
    }
    EXPECT_EQ(get("/etc/params.dat"), before);
    EXPECT_EQ(value("sys_contact"), "");
    // The reason a NUL gets is the other control characters' one.
    for (const char* pair : {"sys_contact=nul%00tail&page=3", "sys_contact=tab%09&page=3"}) {
        std::string answer = configure(pair);
        EXPECT_EQ(wc_.post_action, POST_ACTION_NONE) << pair;
        EXPECT_NE(answer.find("holds a control character"), std::string::npos) << pair;
    }
    EXPECT_EQ(get("/etc/params.dat"), before);

    // What a person types right is taken, a secret left empty is kept.
    configure("passwd=Xyz%2B1+2%3A34567890&passwd_again=Xyz%2B1+2%3A34567890&page=39&S_K_P=1");
    EXPECT_STREQ(g_params.passwd, "Xyz+1 2:34567890");  // 16 characters, exactly as typed
    const char* accepted[] = {
        "ip_gate=198.051.100.001",  // the page's zero-padded form
        "ip_mask=255.255.252.0",
        "ip_addr=000.000.000.000",
        "sys_name=printer-1.example",
        "ipv6_addr=2001%3Adb8%3A%3A5",
        "sntp_server=203.0.113.1",
        "sntp_server=ntp-1.example.org",
        "nf_trap_ip1=",
        "nf_mail_addr1=a.b%2Bc%40example.com",
        "lp1_tcp_port=9200",
        "tp_port=0",
        "job_rcvtmout=30",
        "dyn_update_url=http%3A%2F%2Fupdates.example%3A8080%2Ffw%2Fimage.bin",
        "iaddr_tmpl4_ip_remote=10.0.0.0%2F8",
        "ipsec_key_exchange1_lifetime_ph1=3600",
        "ip1_sender=192.168.1.*",
        "passwd=&passwd_again=",
        "wifi_psk=12345678",
        "wvlan_keymod=2&wifi_wepkey1=0123456789",
        "wifi_wepkey1=",
    };
    for (const char* pair : accepted) {
        std::string answer = configure(std::string(pair) + "&page=39&S_K_P=1");
        EXPECT_EQ(answer.find("<LI>"), std::string::npos) << pair << answer.substr(0, 2000);
    }
    EXPECT_EQ(value("job_rcvtmout"), "30");
    EXPECT_EQ(value("lp1_tcp_port"), "9200");
    EXPECT_STREQ(g_params.passwd, "Xyz+1 2:34567890");
    EXPECT_STREQ(g_params.wifi_wepkey1, "0x0123456789");
    // A page saved without edits sends back what another way stored, which
    // the form would not take if typed: it stays, and the form is applied.
    ASSERT_EQ(params_set("sys_name", "my printer!", 0), PARAMS_STORED);
    std::string answer = configure(
        "sys_name=my+printer%21&ip_gate=198.051.100.001&sys_contact=Desk&page=39&S_K_P=1");
    EXPECT_EQ(answer.find("<LI>"), std::string::npos);
    EXPECT_EQ(value("sys_contact"), "Desk");
    // A wrong-length key leaves the stored one as it was.
    configure("wvlan_keymod=1&wifi_wepkey1=abcdef&page=39&S_K_P=1");
    EXPECT_STREQ(g_params.wifi_wepkey1, "0x0123456789");
    // Empty fields keep the password; with the Delete box ticked they remove it.
    answer = configure("passwd=&passwd_again=&passwd_delete=on&page=39&S_K_P=1");
    EXPECT_EQ(answer.find("<LI>"), std::string::npos) << answer.substr(0, 2000);
    EXPECT_STREQ(g_params.passwd ? g_params.passwd : "", "");
}

// "*****" typed into a secret field stands for the secret in force: it is
// kept, and the answer says so by the field's label; a form that changes
// nothing else does not restart (while nothing stored earlier waits for one).
TEST_F(FormApply, AMaskedSecretIsKeptAndSaid) {
    wc_.tls = 1;  // the protection page is answered over HTTPS only
    configure("passwd=Old-pass1&passwd_again=Old-pass1&page=82&S_K_P=1");
    params_init();  // the restart that makes it live
    ASSERT_STREQ(g_params.passwd, "Old-pass1");
    const std::string kept = "<P>Password was kept: ***** stands for the stored value.</P>";
    std::string answer = configure("passwd=*****&passwd_again=*****&page=82");
    EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
    EXPECT_NE(answer.find("<H1>Nothing to be changed.</H1>"), std::string::npos) << answer;
    EXPECT_NE(answer.find(kept), std::string::npos) << answer;
    EXPECT_STREQ(g_params.passwd, "Old-pass1");
    // Beside a change: the restart, and the same word on the password.
    answer = configure("passwd=*****&passwd_again=*****&access_control=on&page=82");
    EXPECT_EQ(wc_.post_action, SHUTDOWN_RESTART);
    EXPECT_NE(answer.find("<H1>Print server is restarting.</H1>"), std::string::npos);
    EXPECT_NE(answer.find(kept), std::string::npos) << answer;
    EXPECT_STREQ(g_params.passwd, "Old-pass1");
    // Empty fields keep it as the page asks: nothing to say.
    params_init();
    answer = configure("passwd=&passwd_again=&page=82");
    EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
    EXPECT_EQ(answer.find("was kept"), std::string::npos);
}

TEST_F(FormApply, TheRefusedFormComesBackAsTyped) {
    g_params.ip_dhcp = 1;
    std::string answer = configure(
        "ip_addr=198.51.100.7&ip_gate=300.1.1.1&sys_contact=%22%3E%3Cb%3E&ip_dhcp=off&page=39");
    EXPECT_EQ(wc_.post_action, POST_ACTION_NONE);
    // The TCP/IP page again: typed values kept (escaped), the box as it was
    // sent, the refused field marked where it stands.
    EXPECT_NE(answer.find("NAME=\"ip_addr\" VALUE=\"198.51.100.7\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("NAME=\"ip_gate\" VALUE=\"300.1.1.1\""), std::string::npos);
    EXPECT_NE(answer.find("NAME=\"sys_contact\" VALUE=\"&quot;&gt;&lt;b&gt;\""), std::string::npos);
    EXPECT_EQ(answer.find("<b>"), std::string::npos);
    EXPECT_NE(answer.find("<INPUT NAME=\"ip_dhcp\" TYPE=CHECKBOX  VALUE=\"on\">"),
              std::string::npos);
    size_t gate = answer.find("NAME=\"ip_gate\"");
    size_t mark = answer.find("CLASS=\"refused\"><FONT COLOR=#C00000> Gateway ", gate);
    EXPECT_LT(mark - gate, 200u);
    EXPECT_LT(answer.find("<DIV CLASS=\"refused\">"),
              answer.find("<FORM ACTION=\"/cgibin/configure_en\""));
    EXPECT_EQ(value("ip_dhcp"), "on");
    // A select gets its typed choice; in German the heading is German.
    snprintf(wc_.language, sizeof wc_.language, "de");
    ui_task_lang_select("de");
    answer = configure("language=fr&job_rcvtmout=x&page=35");
    EXPECT_NE(answer.find("<OPTION VALUE=\"fr\" SELECTED>"), std::string::npos);
    EXPECT_EQ(answer.find("<OPTION VALUE=\"en\" SELECTED>"), std::string::npos);
    EXPECT_NE(answer.find(ui_text(TXT_PARAMETER_INVALID, 0, 0)), std::string::npos);
    // The field is named by its German label.
    EXPECT_NE(
        answer.find(std::string("<LI>") + ui_text(TXT_JOB_RECEPTION_TIMEOUT_SECONDS, 0, 0) + " "),
        std::string::npos)
        << answer;
    EXPECT_STREQ(wc_.language, "de");
    // A text area keeps its typed lines.
    answer = configure("nf_smtp_sign=a%3Cb%3E%0D%0Ac&nf_smtp_srv=bad+host&page=66");
    EXPECT_NE(answer.find(">a&lt;b&gt;\r\nc</TEXTAREA>"), std::string::npos) << answer;
    // A key typed into a text field is not written back.
    params_wlan_visibility(2);
    const int32_t wlan = g_net.wlan_state;
    g_net.wlan_state = WLAN_PRESENT;
    wc_.tls = 1;  // the page is answered over HTTPS only
    answer = configure("wifi_psk=Secret-Phrase-1&wifi_roamthold=x&page=37");
    EXPECT_NE(answer.find("NAME=\"wifi_psk\""), std::string::npos);
    EXPECT_NE(answer.find("<LI>Signal threshold "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Secret-Phrase-1"), std::string::npos);
    g_net.wlan_state = wlan;
    // In a table of rows of fields, a field is named by its column and row.
    answer = configure("iaddr_tmpl4_ip_remote=10.0.0.0%2F33&page=44");
    EXPECT_NE(answer.find("<LI>Remote (IPv4) 4 "), std::string::npos) << answer;
    answer = configure("lp3_prt_class=12345678&page=93");
    EXPECT_NE(answer.find("<LI>Class 3 is longer than 7 characters"), std::string::npos) << answer;
    // A form that names no page of its own gets the list alone.
    answer = configure("ip_gate=1.2.3");
    EXPECT_NE(answer.find("<LI>ip_gate "), std::string::npos);
    EXPECT_EQ(answer.find("<FORM"), std::string::npos);
}

TEST(QuotedHex, ParsesAndFormatsTheCanonicalForm) {
    const uint8_t example[] = {'a', 'b', 0x01, 'c'};
    char text[256];
    EXPECT_EQ(quoted_hex_format(example, 4, text, sizeof text), 11);
    EXPECT_STREQ(text, "\"ab\",/1,\"c\"");
    uint8_t key[LRS_KEY_BYTES];
    EXPECT_EQ(quoted_hex_parse(text, key), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 4),
              "ab\x01"
              "c");
    EXPECT_EQ(key[4], 0);
    EXPECT_EQ(quoted_hex_parse("ff 0a/7,\"x\"", key), 4);
    EXPECT_EQ(key[0], 0xff);
    EXPECT_EQ(key[1], 0x0a);
    EXPECT_EQ(key[2], 0x07);
    EXPECT_EQ(key[3], 'x');
    // At most 32 bytes are taken, and a small output is never overrun.
    EXPECT_EQ(quoted_hex_parse(std::string(100, 'a').c_str(), key), LRS_KEY_BYTES);
    char small[8];
    quoted_hex_format(key, LRS_KEY_BYTES, small, sizeof small);
    EXPECT_LT(strlen(small), sizeof small);
    uint8_t quote[] = {'"', 'a'};
    quoted_hex_format(quote, 2, text, sizeof text);
    EXPECT_STREQ(text, "/22,\"a\"");
}
