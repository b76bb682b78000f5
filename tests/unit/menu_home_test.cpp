// The menu and the images with a WLAN interface (which the host board
// cannot have), and the small tests the pages share.
#include "web/menu_home.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/wire.h"
#include "core/host_address.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "web/page_table.h"
#include "web_page_fixture.h"

namespace {

// Fixture for the menu and image tests: it pins the device's own address and keeps the product
// number so that a test may change it.
class MenuHome : public WebPageTest {
  protected:
    void SetUp() override {
        WebPageTest::SetUp();
        // The IPsec link in StatusEntriesFollowIpv6AndIpsec is built from this address, so the
        // expected text there contains 198.51.100.2.
        snprintf(wc_.own_address, sizeof wc_.own_address, "198.51.100.2");
        // KnownProductLogoWithAndWithoutWlan overwrites hw_project. TearDown puts the saved value
        // back so that later tests see the product they started with.
        saved_product_ = g_product.hw_project;
    }
    void TearDown() override {
        g_product.hw_project = saved_product_;
        WebPageTest::TearDown();
    }

    // Holds hw_project from SetUp until TearDown.
    uint32_t saved_product_ = 0;
};

}  // namespace

TEST_F(MenuHome, WirelessEntriesAndPicturesFollowTheWlanInterface) {
    // Each case pairs a WLAN state with whether the two Wireless menu entries must appear.
    const struct {
        int32_t wlan;
        bool wireless;
    } cases[] = {{WLAN_NONE, false}, {WLAN_ACTIVE, true}, {WLAN_PRESENT, true}};
    // WLAN_NONE hides both entries. WLAN_ACTIVE and WLAN_PRESENT both show them, so only the
    // picture checks below tell the two apart.
    for (const auto& c : cases) {
        g_net.wlan_state = c.wlan;
        std::string menu = run(get_links, PAGE_LINKS);
        // This is the frame entry that opens the status page in the Main frame. The next line
        // checks the entry that reloads the whole window.
        EXPECT_EQ(has(menu, "/status/wavelan_en.html\" TARGET=\"Main\">Wireless</A>"), c.wireless);
        EXPECT_EQ(has(menu, "/index_en.html?mf=37\" target=\"_top\">Wireless</a>"), c.wireless);
    }
    // Outside the plain edition a present WLAN interface shows the
    // interface in use as the top picture.
    g_editions.printer_kind_b = 1;
    // With printer_kind_b set, WLAN_ACTIVE gives tsnwlan.png, WLAN_PRESENT gives tsnlan.png, and
    // no interface falls back to the upper-case logo1.png tag.
    g_net.wlan_state = WLAN_ACTIVE;
    EXPECT_TRUE(has(run(get_links, PAGE_LINKS), "<img src=\"tsnwlan.png\" border=\"0\">\n"));
    g_net.wlan_state = WLAN_PRESENT;
    EXPECT_TRUE(has(run(get_links, PAGE_LINKS), "<img src=\"tsnlan.png\" border=\"0\">\n"));
    g_net.wlan_state = WLAN_NONE;
    EXPECT_TRUE(has(run(get_links, PAGE_LINKS), "<IMG SRC=\"logo1.png\" BORDER=\"0\">\n"));
    // With printer_kind_a the picture moves beside the first heading.
    g_editions.printer_kind_a = 1;
    // printer_kind_b is still 1 here. Adding printer_kind_a replaces the top picture with a
    // right-aligned wlan.png.
    g_net.wlan_state = WLAN_ACTIVE;
    std::string menu = run(get_links, PAGE_LINKS);
    EXPECT_FALSE(has(menu, "tsnwlan.png"));
    EXPECT_TRUE(has(menu, "<img src=\"wlan.png\" border=\"0\" align=\"right\">\n"));
}

TEST_F(MenuHome, StatusEntriesFollowIpv6AndIpsec) {
    // Both flags are switched together, so each entry must be present exactly when on is 1 and
    // absent when it is 0.
    for (int on : {0, 1}) {
        g_params.ipv6 = static_cast<uint8_t>(on);
        g_params.ipsec = static_cast<uint8_t>(on);
        std::string menu = run(get_links, PAGE_LINKS);
        EXPECT_EQ(has(menu, "<LI><A HREF=\"/status/ipv6_en.html\" TARGET=\"Main\">IPv6</A>\n"),
                  on == 1);
        // An HTTPS-only page: the whole window goes to the device's HTTPS
        // port, with the page in its frame (so that a browser can show the
        // certificate warning).
        EXPECT_EQ(has(menu,
                      "<LI><a href=\"https://198.51.100.2:443/index_en.html?mf=41\" "
                      "target=\"_top\">IPsec</a>\n"),
                  on == 1);
    }
}

TEST_F(MenuHome, KnownProductLogoWithAndWithoutWlan) {
    // This value is one that Editions.PlainAndKnownProducts expects known_product to accept.
    g_product.hw_project = 283;
    const struct {
        int32_t wlan;
        const char* file;
    } cases[] = {{WLAN_ACTIVE, "logo1_known_wlan.png"},
                 {WLAN_PRESENT, "logo1_known.png"},
                 {WLAN_NONE, "logo1_known.png"}};
    // The WLAN_ACTIVE case picks the _wlan logo. WLAN_PRESENT and WLAN_NONE both get the plain
    // known logo.
    for (const auto& c : cases) {
        g_net.wlan_state = c.wlan;
        std::string answer = run(image_reply, 5);
        const WebFile* file = web_file(c.file);
        // ASSERT ends the test before file is dereferenced when the name is not in the page table.
        ASSERT_NE(file, nullptr);
        // The expected reply is a bare HTTP/1.0 header whose Content-length equals the stored
        // file's length, followed by the blank line.
        std::string head = "HTTP/1.0 200 OK\r\nContent-type: image/png\r\nContent-length: " +
                           std::to_string(file->length) + "\r\n\r\n";
        // The body is built with an explicit length, so zero bytes inside the PNG are compared
        // too.
        EXPECT_EQ(answer,
                  head + std::string(reinterpret_cast<const char*>(file->data), file->length));
    }
    // Width and height from the PNG header: 156x68 with and without WLAN.
    for (const char* name : {"logo1_known_wlan.png", "logo1_known.png"}) {
        // In the PNG standard the 8-byte signature, the 4-byte chunk length and the "IHDR" type
        // come first, so width starts at byte 16 and height at byte 20, both big-endian.
        const unsigned char* d = web_file(name)->data;
        EXPECT_EQ(get_be32(d + 16), 156u) << name;
        EXPECT_EQ(get_be32(d + 20), 68u) << name;
    }
}

// Each case sits on one edge of a 20-percent band. For example, -44 dBm gives 100 and -45 gives
// 80; -89 still gives 20 and -90 gives 0.
TEST(WlanSignal, PercentSteps) {
    const struct {
        int dbm, percent;
    } cases[] = {{-44, 100}, {-45, 80}, {-64, 80}, {-65, 60}, {-74, 60},
                 {-75, 40},  {-84, 40}, {-85, 20}, {-89, 20}, {-90, 0}};
    for (const auto& c : cases) EXPECT_EQ(wlan_signal_percent(c.dbm), c.percent) << c.dbm;
}

TEST(ParamHostText, NameAddressOrNothing) {
    // Builds a zeroed HostAddress. ipv4 is filled only when a dotted address is given, so
    // otherwise it stays 0.
    auto host = [](const char* name, const char* v4, int v6) {
        HostAddress h{};
        h.name = name;
        h.is_ipv6 = static_cast<uint8_t>(v6);
        if (v4) inet_pton(AF_INET, v4, &h.ipv4);
        return h;
    };
    const struct {
        HostAddress h;
        int empty_flag;
        const char* text;
    } cases[] = {
        {host("mail.example", "192.0.2.7", 0), 1, "mail.example"},
        {host("mail.example", nullptr, 0), 1, "mail.example"},
        {host("192.0.2.7", "192.0.2.7", 0), 1, "192.0.2.7"},
        {host("", nullptr, 0), 1, ""},
        {host("", nullptr, 0), 0, "0.0.0.0"},
        {host("2001:db8::1", nullptr, 1), 0, ""},
        {host(nullptr, nullptr, 0), 1, ""},
    };
    // A null name is streamed as "null", because a null char pointer cannot be written to the
    // stream.
    for (const auto& c : cases)
        EXPECT_STREQ(param_host_text(&c.h, c.empty_flag), c.text) << (c.h.name ? c.h.name : "null");
}

TEST(Editions, PlainAndKnownProducts) {
    editions_init();
    EXPECT_TRUE(edition_is_plain());  // foreign_printer alone is set
    // g_editions is written byte by byte. Each pass resets it and sets exactly one byte to 1.
    auto* bytes = reinterpret_cast<uint8_t*>(&g_editions);
    for (size_t i = 0; i < sizeof g_editions; ++i) {
        editions_init();
        bytes[i] = 1;
        // Setting byte 3, 4, 7 or 13 leaves the edition plain; setting any other byte makes it not
        // plain.
        bool ignored = i == 3 || i == 4 || i == 7 || i == 13;
        EXPECT_EQ(edition_is_plain(), ignored ? 1 : 0) << i;
    }
    // Resets again so the last byte the loop set is not left in g_editions during the product
    // checks.
    editions_init();
    for (unsigned p : {283u, 284u, 297u, 298u, 302u, 304u, 306u, 314u})
        EXPECT_TRUE(known_product(p));
    // These values lie next to accepted ones (282 before 283, 303 between 302 and 304, 315 after
    // 314) and must be rejected.
    for (unsigned p : {0u, 282u, 300u, 303u, 315u}) EXPECT_FALSE(known_product(p));
}
