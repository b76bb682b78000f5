// The form apply: pairs in order through the real parameter store, the
// collector families, the page shown afterwards, WEP keys and the quoted
// hex form of the LRS key.
#include "web/form_apply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/shutdown.h"
#include "core/ui_text.h"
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
    }
    void TearDown() override {
        ui_task_lang_select(nullptr);
        ProductRoot::TearDown();
    }
    // Applies a query as cgibin/configure does; the answer.
    std::string configure(const std::string& query) {
        snprintf(wc_.query, WEB_QUERY_SIZE, "%s", query.c_str());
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
         "<META HTTP-EQUIV=\"Refresh\" content=\"5; url=http://198.51.100.2:80/home_en.html\">"},
        {"sys_location=Hall", SHUTDOWN_RESTART, "<H1>Print server is restarting.</H1>"},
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
    EXPECT_EQ(value("sys_location"), "Hall");
    EXPECT_EQ(configure("sys_location=Lab").find("Refresh"), std::string::npos);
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
    const struct {
        int mode;
        const char* in;
        const char* out;
    } cases[] = {
        {1, "abcde", "abcde"},
        {1, "abcdef", ""},
        {3, "abcdefghijklm", "abcdefghijklm"},
        {1, "abc\xC3\xA4", ""},
        {2, "0123456789", "0x0123456789"},
        {2, "abcde", ""},
        {2, "01234567zz", ""},
        {4, "0123456789abcdef0123456789", "0x0123456789abcdef0123456789"},
        {4, "0123456789", ""},
        {0, "abcde", ""},
        {5, "abcde", ""},
    };
    for (const auto& c : cases) {
        char value[64];
        snprintf(value, sizeof value, "%s", c.in);
        wc_.wep_key_mode = c.mode;
        wep_key_check(&wc_, value);
        EXPECT_STREQ(value, c.out) << c.mode << " " << c.in;
    }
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
