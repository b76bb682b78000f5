// The configuration pages in the states the host board cannot take: a WLAN
// adapter, other network types and editions, an Osva printer; the rule that
// keeps a select's stored value; stored texts that cannot add markup.
#include "web/config_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "web/config_ports.h"
#include "web/page_table.h"
#include "web_page_fixture.h"

namespace {

// Pretends to be a peripheral whose is_osva() reports 1; a test puts one into g_port_top to make
// that port count as an Osva printer, and the object must outlive every page run that can see it.
class OsvaPort : public PeripheralIO {
  public:
    explicit OsvaPort(int index_) : PeripheralIO(0, index_, "osva") {}
    int is_osva() override { return 1; }
};

// Fixture for the configuration pages. Each test writes shared globals (product record, Ethernet
// choices, the offered flag, port tops, parameters), so SetUp saves them before changing them and
// TearDown puts them back. Every test then starts with one printer port, network type 0, Ethernet
// choices 0 to 4 and all the keys these pages offer unhidden.
class ConfigPages : public WebPageTest {
  protected:
    void SetUp() override {
        WebPageTest::SetUp();
        // Gives the connection a fixed local address text with local_read set before any page
        // runs.
        snprintf(wc_.local_text, sizeof wc_.local_text, "198.51.100.2");
        wc_.local_read = 1;
        // The saved copies are taken before anything below overwrites them, and the copy sizes
        // come from the saved arrays, so restoring never writes more than was saved.
        saved_product_ = g_product;
        memcpy(saved_choices_, g_eth_choices, sizeof saved_choices_);
        saved_offered_ = g_eth_conf_offered;
        memcpy(saved_tops_, g_port_top, sizeof saved_tops_);
        g_product.printer_ports = 1;
        g_product.network_type = 0;
        g_eth_conf_offered = 1;
        // The list ends with ETH_CHOICES_END, so only values 0 to 4 count as listed; a stored 5 or
        // 6 is then a value outside the list.
        const uint8_t choices[] = {0, 1, 2, 3, 4, ETH_CHOICES_END};
        memcpy(g_eth_choices, choices, sizeof choices);
        // No port is an Osva printer unless a test places one.
        for (auto& top : g_port_top) top = nullptr;
        // A board that can set every key these pages offer.
        for (const char* row : {"sp_mode", "_mode", "_port_mode", "_panel", "_1284_4", "_pjl"})
            param_unhide(row);
    }
    // Restores in the reverse order of SetUp. Visibility and defaults are reset after the base
    // teardown, so the next SetUp unhides keys from the table's own state and tests can write
    // g_params freely.
    void TearDown() override {
        g_product = saved_product_;
        memcpy(g_eth_choices, saved_choices_, sizeof saved_choices_);
        g_eth_conf_offered = saved_offered_;
        memcpy(g_port_top, saved_tops_, sizeof saved_tops_);
        WebPageTest::TearDown();
        param_visibility_reset();
        params_defaults_load();
    }
    // Counts occurrences that may overlap, because the next search starts one character after the
    // last match; for example, "aa" occurs twice in "aaa".
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // The select named name: from its name to its end.
    static std::string select_of(const std::string& page, const std::string& name) {
        // Pages write their attribute names in upper or lower case, so both forms are tried; ""
        // means the select is not on the page.
        size_t at = page.find("NAME=\"" + name + "\"");
        if (at == std::string::npos) at = page.find("name=\"" + name + "\"");
        if (at == std::string::npos) return "";
        // A close tag that is absent gives npos, the largest size_t, so min picks the one that is
        // present. If neither is present, substr takes the rest of the page.
        size_t end = std::min(page.find("</SELECT>", at), page.find("</select>", at));
        // The text starts at the name attribute, so it holds that select's options but not the
        // '<SELECT' before it.
        return page.substr(at, end - at);
    }

    ProductRecord saved_product_{};
    uint8_t saved_choices_[8] = {};
    uint8_t saved_offered_ = 0;
    PeripheralIO* saved_tops_[PORT_MAX] = {};
};

}  // namespace

// Options 3 and 4 change their labels with the network type (4: FX, 5: TX/FX, 0: TX). Option 6 and
// the selected Auto stay the same for every type.
TEST_F(ConfigPages, EthernetRowFollowsTheActiveInterfaceAndTheNetworkType) {
    // Seven choices are offered here so that option 6 appears on the page.
    const uint8_t all[] = {0, 1, 2, 3, 4, 5, 6, ETH_CHOICES_END};
    memcpy(g_eth_choices, all, sizeof all);
    const struct {
        uint32_t network_type;
        const char* value3;
        const char* value4;
    } cases[] = {{4, "100BaseFX HALF", "100BaseFX FULL"},
                 {5, "100BaseTX/FX HALF", "100BaseTX/FX FULL"},
                 {0, "100BaseTX HALF", "100BaseTX FULL"}};
    // Case 0 comes last, so the product's network type is back at SetUp's value when the WLAN step
    // runs.
    for (const auto& c : cases) {
        g_product.network_type = c.network_type;
        std::string page = run(get_config_general, PAGE_CONFIG_GENERAL);
        EXPECT_TRUE(has(page, std::string("<OPTION VALUE=\"3\" >") + c.value3 + "\n")) << page;
        EXPECT_TRUE(has(page, std::string("<OPTION VALUE=\"4\" >") + c.value4 + "\n"));
        EXPECT_TRUE(has(page, "<OPTION VALUE=\"0\" SELECTED>Auto\n"));
        EXPECT_TRUE(has(page, "<OPTION VALUE=\"6\" >1000BaseT/SX HALF\n"));
    }
    // While the WLAN is the active interface eth_conf is not offered.
    g_eth_conf_offered = 0;
    // Only the offered flag changes here; the network type stays the one from the last case.
    EXPECT_FALSE(has(run(get_config_general, PAGE_CONFIG_GENERAL), "eth_conf"));
}

// With no edition set, sp_mode has 5 options; with nuv set it has 3; with tessane set the whole
// row is gone, so select_of returns "".
TEST_F(ConfigPages, StatusPageModesFollowTheEdition) {
    const struct {
        uint8_t nuv, tessane;
        int options;  // -1: no row
    } cases[] = {{0, 0, 5}, {1, 0, 3}, {0, 1, -1}};
    for (const auto& c : cases) {
        g_editions.nuv = c.nuv;
        g_editions.tessane = c.tessane;
        std::string page = run(get_config_general, PAGE_CONFIG_GENERAL);
        // An empty select string is what marks the "no row" case.
        std::string select = select_of(page, "sp_mode");
        if (c.options < 0) {
            EXPECT_EQ(select, "");
        } else {
            EXPECT_EQ(count(select, "<OPTION"), c.options) << select;
            // The stored default is shown as "Auto" with a trailing space, and the option has no
            // VALUE attribute.
            EXPECT_TRUE(has(select, "<OPTION SELECTED>Auto \n"));
        }
    }
    // Checked with the last case's editions still in place: tessane 1, nuv 0.
    EXPECT_EQ(edition_label_modes(), 0);
}

// The Authentication link is there only while wlan_state is WLAN_NONE; both an active and a merely
// present adapter drop it, but the form itself stays.
TEST_F(ConfigPages, AuthenticationLinkOnlyWithoutWlanAdapter) {
    const struct {
        int32_t wlan;
        bool link;
    } cases[] = {{WLAN_NONE, true}, {WLAN_ACTIVE, false}, {WLAN_PRESENT, false}};
    for (const auto& c : cases) {
        g_net.wlan_state = c.wlan;
        // The last argument 1 gives the form; with 0, as below, the page is a 403 that asks for
        // HTTPS and has no password field.
        std::string page = run(get_config_protection, PAGE_CONFIG_PROTECTION, 1);
        EXPECT_EQ(has(page, "/config/authenticate_en.html\" TARGET=\"Main\">Authentication</A>"),
                  c.link)
            << c.wlan;
        EXPECT_TRUE(has(page, "METHOD=POST>"));
    }
    std::string plain = run(get_config_protection, PAGE_CONFIG_PROTECTION, 0);
    EXPECT_TRUE(has(plain, "403 Forbidden"));
    EXPECT_TRUE(has(plain, "HTTPS access is required"));
    EXPECT_FALSE(has(plain, "passwd"));
}

// Two ports. With no Osva port there is no _panel field at all. An Osva port at index 1 adds only
// pp2_panel, because keys number the ports from 1.
TEST_F(ConfigPages, PanelBoxOnlyForTheOsvaPort) {
    g_product.printer_ports = 2;
    // Declared before the page runs and outliving the runs that see it through g_port_top.
    OsvaPort osva(1);
    std::string page = run(get_config_pprinter, PAGE_CONFIG_PPRINTER);
    EXPECT_FALSE(has(page, "_panel"));
    // The same port table TearDown restores, so the pointer does not outlive the test.
    g_port_top[1] = &osva;
    page = run(get_config_pprinter, PAGE_CONFIG_PPRINTER);
    EXPECT_TRUE(has(page,
                    "<TR><TD>Configuration via printer panel</TD><TD></TD><TD>"
                    "<INPUT NAME=\"pp2_panel\" TYPE=CHECKBOX  VALUE=\"on\">\n</TD>"))
        << page;
    EXPECT_FALSE(has(page, "pp1_panel"));
}

// Every stored value here is missing from its select's options, and each select must add it as one
// extra option that is the only selected one.
TEST_F(ConfigPages, SelectKeepsAStoredValueItDoesNotList) {
    g_product.printer_ports = 2;
    // Port 1 is stored as Auto and port 2 as Quillon, so each logical printer page shows a
    // different kept value.
    g_params.sp_mode = LP_MODE_QUILLON;
    g_params.lp[0].mode = LP_MODE_AUTO;
    g_params.lp[1].mode = LP_MODE_QUILLON;
    g_params.pp[0].port_mode = 3;
    g_params.eth_conf = 5;
    // prt_port is stored counting from 0 but shown counting from 1: a stored 5 appears as VALUE
    // "6".
    g_params.lp[0].prt_port = 5;
    const struct {
        void (*page)(WebConnection*);
        int target;
        const char* select;
        const char* kept;  // the extra option
    } cases[] = {
        {get_config_general, PAGE_CONFIG_GENERAL, "sp_mode", "<OPTION VALUE=\"Quillon\" SELECTED>"},
        {get_config_general, PAGE_CONFIG_GENERAL, "eth_conf",
         "<OPTION VALUE=\"5\" SELECTED>1000BaseT/SX FULL\n"},
        {get_config_ntp, PAGE_CONFIG_NTP, "time_zone", "<OPTION VALUE=\"\" SELECTED>\n"},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, "pp1_port_mode",
         "<OPTION VALUE=\"3\" SELECTED>3\n"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1, "lp1_mode",
         "<OPTION VALUE=\"Auto\" SELECTED>"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1, "lp1_prt_port",
         "<OPTION VALUE=\"6\" SELECTED>6\n"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1 + 1, "lp2_mode",
         "<OPTION VALUE=\"Quillon\" SELECTED>"},
    };
    // For eth_conf, 5 is outside SetUp's choices 0 to 4, so it is kept with its own label.
    for (const auto& c : cases) {
        std::string select = select_of(run(c.page, c.target), c.select);
        EXPECT_TRUE(has(select, c.kept)) << select;
        // Both cases are counted because the time zone select writes "selected" in lower case.
        EXPECT_EQ(count(select, "SELECTED") + count(select, "selected"), 1) << select;
    }
    // A stored value among the options gets no extra option.
    params_defaults_load();
    // After defaults are reloaded, every value set above is undone and the time zone is a listed
    // entry. Each select must then mark its own option and add no empty-valued one.
    g_params.time_zone = "CST UTC+8:00";
    const struct {
        void (*page)(WebConnection*);
        int target;
        const char* select;
        const char* marked;
    } listed[] = {
        {get_config_general, PAGE_CONFIG_GENERAL, "sp_mode", "<OPTION SELECTED>Auto \n"},
        {get_config_general, PAGE_CONFIG_GENERAL, "language", "<OPTION VALUE=\"en\" SELECTED>"},
        {get_config_ntp, PAGE_CONFIG_NTP, "time_zone",
         "<option label=\"CST UTC+8:00\" selected>CST UTC+8:00\n"},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, "pp1_port_mode",
         "<OPTION VALUE=0 SELECTED>Bidirectional\n"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1, "lp1_mode", "<OPTION SELECTED>ASCII"},
    };
    for (const auto& c : listed) {
        std::string select = select_of(run(c.page, c.target), c.select);
        EXPECT_TRUE(has(select, c.marked)) << select;
        EXPECT_EQ(count(select, "SELECTED") + count(select, "selected"), 1) << select;
        // An extra option with an empty value would mean the stored value was wrongly treated as
        // unlisted.
        EXPECT_FALSE(has(select, "OPTION VALUE=\"\"")) << select;
    }
}

// lprinter_of_page maps pages 84 and 85 to printer 1 and runs up to 92 for printer 8. Each page
// carries the keys and heading of its printer and links to all eight printer pages.
TEST_F(ConfigPages, LogicalPrinterPages) {
    // Page 86 is PAGE_CONFIG_LPRINTER1 + 1 elsewhere, which makes 85 the first printer's page.
    const struct { int page, printer; } pages[] = {{84, 1}, {85, 1}, {86, 2}, {92, 8}};
    for (const auto& p : pages) {
        EXPECT_EQ(lprinter_of_page(p.page), p.printer);
        std::string page = run(get_config_lprinter, p.page);
        std::string key = "NAME=\"lp" + std::to_string(p.printer) + "_job_start\"";
        EXPECT_TRUE(has(page, key)) << p.page;
        EXPECT_TRUE(has(page, "Logical Printer " + std::to_string(p.printer)));
        for (int k = 1; k <= 8; ++k)
            EXPECT_TRUE(has(page, "/config/lprinter" + std::to_string(k) + "_en.html"));
    }
    // One port: no port select.  Tessane: the four text fields alone.
    std::string page = run(get_config_lprinter, 85);
    // SetUp leaves one printer port, so no port select is drawn.
    EXPECT_FALSE(has(page, "_prt_port"));
    EXPECT_TRUE(has(page, "lp1_mode"));
    // With tessane set, only four lp1_ input fields remain and the page has no select at all.
    g_editions.tessane = 1;
    page = run(get_config_lprinter, 85);
    EXPECT_EQ(count(page, "<INPUT NAME=\"lp1_"), 4);
    EXPECT_FALSE(has(page, "SELECT"));
}

// With the table's own visibility, each hidden key loses both its field and its label. The label
// is looked up through ui_text, so the check holds whatever the text is.
TEST_F(ConfigPages, RowsOnlyForKeysTheBoardCanSet) {
    g_product.printer_ports = 2;
    OsvaPort osva(0);
    g_port_top[0] = &osva;
    // Undoes SetUp's param_unhide calls, so these keys are hidden again.
    param_visibility_reset();  // the table's own: these keys hidden
    const struct {
        void (*page)(WebConnection*);
        int target;
        const char* absent;
    } cases[] = {
        {get_config_general, PAGE_CONFIG_GENERAL, "sp_mode"},
        {get_config_general, PAGE_CONFIG_GENERAL, ui_text(TXT_STATUS_PAGE_MODE, 0, 0)},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, "pp1_port_mode"},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, ui_text(TXT_PORT_MODE, 0, 0)},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, "pp1_panel"},
        {get_config_pprinter, PAGE_CONFIG_PPRINTER, "pp2_1284_4"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1 + 1, "lp2_mode"},
        {get_config_lprinter, PAGE_CONFIG_LPRINTER1 + 1, ui_text(TXT_BANNER_PAGE_MODE, 0, 0)},
    };
    // One port is an Osva port and two ports are set, so pp1_panel and pp2_1284_4 would otherwise
    // be drawn.
    for (const auto& c : cases) EXPECT_FALSE(has(run(c.page, c.target), c.absent)) << c.absent;
    // Shown again once the board can set it.
    param_unhide("_mode");
    // Unhiding "_mode" alone brings lp2_mode back.
    EXPECT_TRUE(has(run(get_config_lprinter, PAGE_CONFIG_LPRINTER1 + 1), "lp2_mode"));
}

// One hostile text is stored in every free-text field. Each page must show it only in escaped
// form, in as many places as it has such fields.
TEST_F(ConfigPages, StoredTextsCannotAddMarkup) {
    // It holds a quote, a tag close and open, an entity and an apostrophe, one of each character
    // the escaping must change.
    const char* evil = "\"><script>x</script>&amp;'";
    // Each special character becomes an entity, and the ampersand of the stored "&amp;" is escaped
    // again, so an entity already in a stored text is not passed through as markup.
    const char* shown = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;amp;&#39;";
    g_params.sys_descr = evil;
    g_params.info_txt = evil;
    g_params.sys_location = evil;
    g_params.ipv6_addr = evil;
    g_params.dns_domain = evil;
    g_params.sntp_server.name = evil;
    g_params.time_zone = evil;
    g_params.ip[3].sender = evil;
    g_params.lp[0].job_end = evil;
    g_params.lp[2].prt_driver = evil;
    g_params.pp[0].rdzv_name = evil;
    // Bonjour is turned on so that its page draws the field that holds the hostile text.
    g_params.bonjour = 1;
    const struct {
        void (*page)(WebConnection*);
        int target;
        int times;
    } cases[] = {
        {get_config_general, PAGE_CONFIG_GENERAL, 2},
        {get_config_tcp, PAGE_CONFIG_TCP, 1},
        {get_config_ipv6, PAGE_CONFIG_IPV6, 1},
        {get_config_dns, PAGE_CONFIG_DNS, 1},
        {get_config_ntp, PAGE_CONFIG_NTP, 3},
        {get_config_bonjour, PAGE_CONFIG_BONJOUR, 1},
        {get_config_lprinter, 85, 1},
        {get_config_thinprint, 93, 1},
    };
    // The counts are exact, so a field shown twice, or shown unescaped in a second place, also
    // fails.
    for (const auto& c : cases) {
        std::string page = run(c.page, c.target);
        EXPECT_FALSE(has(page, "<script>")) << c.target;
        EXPECT_EQ(count(page, shown), c.times) << c.target << page;
    }
    // ip[3] is shown as ip4, and its value is escaped inside the quoted VALUE attribute as well.
    std::string page = run(get_config_protection, PAGE_CONFIG_PROTECTION, 1);
    EXPECT_TRUE(has(page, std::string("NAME=\"ip4_sender\" VALUE=\"") + shown + "\""));
    EXPECT_FALSE(has(page, "<script>"));
}

// The widest value text a row takes: a number's widest end ("-12" for
// -12..12, "65535" for 0..65535), a hexadecimal number's digits as the
// pages show them (eight), every other type its longest length.
static int widest_value(const ParamDescriptor* row) {
    // For numeric types the width is the longer of the two range ends written out, so a negative
    // minimum counts its sign.
    switch (row->type) {
        case PT_U16:
        case PT_S32:
            return static_cast<int>(
                std::max(std::to_string(row->min).size(), std::to_string(row->max).size()));
        // A hexadecimal value is shown as eight digits, whatever the row's range.
        case PT_HEX32:
            return 8;
        default:
            // For text types the row's max is itself the length bound.
            return static_cast<int>(row->max);
    }
}

// The tags of a page are read by plain scans: regular expressions over the
// pages took seconds under an emulator.
static std::string config_pages_lowercase(std::string text) {
    // tolower is given an unsigned char, because a negative char value is undefined behaviour for
    // it.
    for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Word characters end a tag name, delimit attribute keys and form a name value.
static bool config_pages_word_char(char ch) {
    return isalnum(static_cast<unsigned char>(ch)) || ch == '_';
}

// The <input> and <textarea> tags of a page, in order.
static std::vector<std::string> config_pages_form_tags(const std::string& page) {
    // The scan runs on a lowercased copy, but each tag is cut from the original page at the same
    // indices, since tolower keeps the length. The tag text therefore keeps its case.
    const std::string lower = config_pages_lowercase(page);
    std::vector<std::string> tags;
    // Starting from each '<', the loop looks for a tag name that is exactly "input" or "textarea".
    for (size_t at = lower.find('<'); at != std::string::npos; at = lower.find('<', at + 1)) {
        // Both kinds are tried at the same position; a match ends the inner loop with break.
        for (std::string_view kind : {"input", "textarea"}) {
            size_t after = at + 1 + kind.size();
            // A word character right after the name means a longer name such as "inputs". A
            // '<input' at the very end of the page is also skipped.
            if (lower.compare(at + 1, kind.size(), kind) != 0 || after >= lower.size() ||
                config_pages_word_char(lower[after]))
                continue;
            size_t end = lower.find('>', after);
            // A tag that never closes ends the scan, and the tags found so far are kept.
            if (end == std::string::npos) return tags;
            // The tag is taken from '<' through '>' inclusive.
            tags.push_back(page.substr(at, end - at + 1));
            // The outer loop then searches from end + 1, so a '<' inside a kept tag is never read
            // as a new tag.
            at = end;  // the next tag starts after this one
            break;
        }
    }
    return tags;
}

// The first value of the attribute key (lower case; any case in the tag),
// quoted or not, made of the characters accept takes; empty when none.
static std::string config_pages_attribute(const std::string& tag, std::string_view key,
                                          bool (*accept)(char)) {
    // The key is matched on a lowercased copy, but the value is read from the original tag, so a
    // name keeps its case.
    const std::string lower = config_pages_lowercase(tag);
    // Every occurrence of the key is tried in turn, so a key that first appears inside a value
    // does not hide a later real attribute.
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
        size_t value = at + key.size();
        // The key must start at a word boundary and be followed directly by '='; "xname=" or "name
        // =" do not count.
        if ((at > 0 && config_pages_word_char(lower[at - 1])) || value >= lower.size() ||
            lower[value] != '=')
            continue;
        // Skips the '=' and then one opening quote if there is one. For NAME="lp1_mode" the value
        // runs from 'l' up to the closing quote; for MAXLENGTH=64 it is "64".
        if (++value < tag.size() && tag[value] == '"') ++value;
        size_t end = value;
        while (end < tag.size() && accept(tag[end])) ++end;
        // If no accepted character follows, the search goes on to the key's next occurrence.
        if (end > value) return tag.substr(value, end - value);
    }
    return "";
}

// Every input with a MAXLENGTH on every configuration and action page, in
// every language, with and without a WLAN adapter, with one and two printer
// ports: a field never cuts a value its row takes (a browser drops what
// goes past MAXLENGTH without a word, and the cut value is then stored).
TEST_F(ConfigPages, EveryFieldTakesTheWidestValueOfItsRow) {
    // Bonjour is on so that its page, and its fields, are part of the walk.
    g_params.bonjour = 1;
    int checked = 0;
    std::set<std::string> keys;
    // Four board states in all: one or two ports, each without and with an active WLAN.
    for (int ports : {1, 2}) {
        g_product.printer_ports = static_cast<uint8_t>(ports);
        for (int wlan : {WLAN_NONE, WLAN_ACTIVE}) {
            g_net.wlan_state = wlan;
            // The forms are the same in every language but their texts: all
            // ten once, English for the other board states.
            const bool all = ports == 2 && wlan == WLAN_ACTIVE;
            // Languages come from g_ui_lang_codes; every one is tried only in the two-port WLAN
            // state.
            for (const char* lang : g_ui_lang_codes) {
                if (!all && strcmp(lang, "en") != 0) continue;
                // Both the UI texts and the connection's language are switched, so pages draw the
                // forms in that language.
                ui_lang_init_with(lang);
                snprintf(wc_.language, sizeof wc_.language, "%s", lang);
                // Every row of the page table is a candidate; only shown configuration and action
                // pages are run.
                for (const PageRow& row : g_page_rows) {
                    // Rows without a name, or not shown, have no page to fetch.
                    if (!row.name || !row.show) continue;
                    std::string path = row.name;
                    // rfind with position 0 matches only at the start, so this is a prefix test.
                    if (path.rfind("config/", 0) != 0 && path.rfind("action/", 0) != 0) continue;
                    // The certificate pages hold no parameter keys (cert_pages_test
                    // checks their fields).
                    if (path.find("cert") != std::string::npos) continue;
                    // The page is reached through the same dispatch a request uses, with the row's
                    // index as its target and the last argument 1, the value under which the
                    // protection page drew its form.
                    std::string page =
                        run([](WebConnection* wc) { page_dispatch(wc, wc->target); }, row.index, 1);
                    // Fields without a name or a MAXLENGTH, and names that param_resolve does not
                    // accept, are not checked.
                    for (const std::string& tag : config_pages_form_tags(page)) {
                        std::string name =
                            config_pages_attribute(tag, "name", config_pages_word_char);
                        std::string maxlength = config_pages_attribute(
                            tag, "maxlength",
                            [](char ch) { return isdigit(static_cast<unsigned char>(ch)) != 0; });
                        if (name.empty() || maxlength.empty()) continue;
                        ParamKey k;
                        if (param_resolve(name.c_str(), &k, true) != 0) continue;
                        // maxlength holds digits only, so stoi cannot fail on it here.
                        EXPECT_GE(std::stoi(maxlength), widest_value(k.row))
                            << path << " " << lang << ": " << tag;
                        keys.insert(name);
                        ++checked;
                    }
                }
            }
        }
    }
    // Puts the UI language back to English, since the walk leaves the last language in the list
    // set.
    ui_lang_init_with("en");
    // The walk saw the fields it is about.
    for (const char* key :
         {"lp1_tcp_port", "lp2_tcp_port", "job_rcvtmout", "tp_port", "ip_gate", "sys_contact",
          "nf_pop3_poll", "wifi_name", "ip1_sender", "nf_smtp_sign", "iaddr_tmpl4_name"})
        EXPECT_TRUE(keys.count(key)) << key;
    // Together with the key list above, this count shows the walk really reached the forms; a walk
    // that ran no page would pass every check in the loop.
    EXPECT_GT(checked, 1000);
}
