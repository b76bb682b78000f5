// The status blocks and the printed status page: the numbered blocks, the
// buffer's bound, the line ends of the mail task, the page language, and
// the page printed through a private copy of the row.
#include "services/status_blocks.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "port_test_port.h"
#include "ports/logical_printer.h"

namespace {

class StatusBlocks : public PortFixture {
  protected:
    TestPort usb{0, 0, PORT_TYPE_USB};
    void SetUp() override {
        PortFixture::SetUp();
        ui_lang_init_with("en");
        usb.ids = {"MFG:ACME;MDL:Laser 9;CMD:PJL,PCL;"};
        g_port_physical[0] = g_port_top[0] = &usb;
        g_port_count = 1;
        usb.start(nullptr);
        saved_wlan_ = g_net.wlan_state;
    }
    void TearDown() override {
        g_net.wlan_state = saved_wlan_;
        PortFixture::TearDown();
    }
    static std::string block(int number, size_t size = 16384) {
        std::string buf(size + 16, '\x7f');
        int n = page_select(buf.data(), size, number);
        EXPECT_LT(static_cast<size_t>(n), size);
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
        EXPECT_EQ(buf.substr(size), std::string(16, '\x7f'));  // nothing past the buffer
        return buf.substr(0, static_cast<size_t>(n));
    }
    int32_t saved_wlan_ = WLAN_NONE;
};

// With a parameter store under a board root of its own, for params_set.
class StatusPageSettings : public StatusBlocks {
  protected:
    void SetUp() override {
        StatusBlocks::SetUp();
        char tmpl[] = "/tmp/printsrv-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directory(root_ + "/etc");
        setenv("PRINTSRV_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        params_defaults_load();  // the changed texts stay out of later tests
        StatusBlocks::TearDown();
        unsetenv("PRINTSRV_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

}  // namespace

TEST_F(StatusBlocks, BlocksByNumberAndTheWlanInterface) {
    std::string service = block(0);
    EXPECT_EQ(service.rfind(ui_text_entry(TXT_COPYRIGHT_LINE, 0, ui_edition()), 0), 0u);
    EXPECT_NE(service.find("Service Page "), std::string::npos);
    EXPECT_NE(service.find(std::string(63, '-') + "\n"), std::string::npos);
    EXPECT_NE(service.find("  Hardware address         :     "), std::string::npos);
    EXPECT_EQ(block(1), "");
    EXPECT_EQ(block(16), "");
    EXPECT_EQ(block(18), "");
    EXPECT_NE(block(17), "");  // the MII registers on a board without WLAN
    g_net.wlan_state = WLAN_PRESENT;
    EXPECT_EQ(block(17), "");
    EXPECT_EQ(block(1), "");
    g_net.wlan_state = WLAN_ACTIVE;
    EXPECT_NE(block(1).find("Wireless\n"), std::string::npos);
}

TEST_F(StatusBlocks, ALongBlockComesWholeAndAShortBufferIsCut) {
    std::string whole = block(0);
    EXPECT_GT(whole.size(), 512u);
    EXPECT_EQ(block(0, 100), whole.substr(0, 99));
    EXPECT_EQ(block(0, 1), "");
    // A block is never reported shorter than it is: with a long model name
    // (shown twice) and a developer suffix the service page passes 1024
    // bytes, and its length is the whole text.
    const ProductRecord saved = g_product;
    memset(g_product.product_name, 'M', PRODUCT_TEXT - 1);
    g_product.product_name[PRODUCT_TEXT - 1] = '\0';
    const char* saved_suffix = g_version_suffix;
    const std::string suffix(60, 'S');
    g_version_suffix = suffix.c_str();
    std::string longer = block(0);
    EXPECT_GT(longer.size(), 1024u);
    EXPECT_GT(longer.size(), whole.size() + 2 * 100 + 60);
    EXPECT_EQ(longer.substr(longer.size() - 2), "\n\n");
    g_product = saved;
    g_version_suffix = saved_suffix;
}

TEST_F(StatusBlocks, OnlyADeveloperBuildShowsASoftwareVersion) {
    const char* saved = g_version_suffix;
    g_version_suffix = "";
    EXPECT_EQ(block(0).find("Software version"), std::string::npos);
    EXPECT_EQ(block(0).find("developer version"), std::string::npos);
    g_version_suffix = "rc-7";  // the text after the last "-" is shown
    std::string page = block(0);
    size_t at = page.find("  Software version         :     7\n (developer version)\n");
    EXPECT_NE(at, std::string::npos) << page;
    EXPECT_LT(page.find("System version"), at);
    EXPECT_LT(at, page.find("Hardware version"));
    g_version_suffix = saved;
}

TEST_F(StatusBlocks, TheMailTaskEndsLinesWithCrLf) {
    std::string mail, plain;
    in_task(
        [&] {
            char buf[8192];
            int n = page_status(buf, sizeof buf, PAGE_LANG_TEXT);
            mail.assign(buf, static_cast<size_t>(n));
        },
        "EMail");
    in_task([&] {
        char buf[8192];
        int n = page_status(buf, sizeof buf, PAGE_LANG_TEXT);
        plain.assign(buf, static_cast<size_t>(n));
    });
    run_ready();
    ASSERT_FALSE(mail.empty());
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_GT(count(mail, "\n"), 10u);
    EXPECT_EQ(count(mail, "\n"), count(mail, "\r\n"));  // every line
    EXPECT_EQ(mail.substr(mail.size() - 4), "\r\n\r\n");
    EXPECT_EQ(plain.find("\r\n"), std::string::npos);
    EXPECT_EQ(plain.substr(plain.size() - 2), "\n\f");
}

TEST_F(StatusBlocks, PageLanguageBySettingAndCommandSet) {
    const struct {
        int sp_mode;
        const char* cmd;
        int language;
    } cases[] = {
        {0, "PostScript", 0}, {1, "PCL", 1}, {5, "PJL,PostScript", 1}, {5, "DPL", 6}, {5, "DMW", 6},
        {5, "ZPL", 7},        {5, "Z2", 7},  {5, "ESCPAGES-03", 8},    {5, "PCL", 0},
    };
    for (const auto& c : cases) {
        g_params.sp_mode = static_cast<uint8_t>(c.sp_mode);
        snprintf(usb.cmd, sizeof usb.cmd, "%s", c.cmd);
        EXPECT_EQ(statuspage_language(0), c.language) << c.sp_mode << " " << c.cmd;
    }
}

TEST_F(StatusBlocks, PrintedPageUsesAPrivateCopyOfLp1) {
    TestPort other{1, 1, PORT_TYPE_USB};
    other.printer = false;
    g_port_physical[1] = g_port_top[1] = &other;
    g_port_count = 2;
    g_params.sp_mode = 5;
    g_params.lp[0].prt_port = 1;  // lp1 prints elsewhere; the page goes to the printer
    g_params.lp[0].crlf = 0;
    g_params.lp[0].hexdump = 1;
    int result = -1;
    in_task([&] { result = statuspage(-1, -1); });
    run_ready();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_params.lp[0].prt_port, 1);
    EXPECT_EQ(g_params.lp[0].hexdump, 1);
    EXPECT_EQ(g_params.lp[0].crlf, 0);
    const std::string& r = usb.received;
    EXPECT_NE(r.find(ui_text(TXT_STATUS_PAGE, 0, 0)), std::string::npos) << r;
    EXPECT_NE(r.find(std::string(63, '-') + "\r\n"), std::string::npos);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), '\f');

    // No printer anywhere: nothing is printed.
    usb.received.clear();
    usb.stop();
    in_task([&] { result = statuspage(-1, -1); });
    run_ready();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(usb.received, "");
}

TEST_F(StatusPageSettings, ASettingChangedWhileThePageWaitsLeavesThePageAlone) {
    // A web form or an SNMP set changes lp1's texts while the page waits at
    // its printer: params_set frees the texts the row pointed at, and the
    // page goes out whole with the texts it started with (AddressSanitizer
    // sees any read of a freed one).
    const struct {
        const char* key;
        const char* before;
        const char* after;
    } settings[] = {
        {"lp1_job_start", "<start>", "<START 2>"}, {"lp1_job_end", "<end>", "<END 2>"},
        {"lp1_search", "Hardware", "Network"},     {"lp1_replace", "HW", "NW"},
        {"lp1_prt_name", "desk", "hall"},
    };
    for (const auto& s : settings) ASSERT_EQ(params_set(s.key, s.before, 0), PARAMS_STORED);
    std::string page;  // the page as its builders write it
    in_task([&] {
        page.assign(STATUS_PAGE_SIZE, '\0');
        int n = page_header(page.data(), page.size(), PAGE_LANG_TEXT, 0, 1);
        n += page_status(page.data() + n, page.size() - static_cast<size_t>(n), PAGE_LANG_TEXT);
        page.resize(static_cast<size_t>(n));
    });
    usb.refuse = true;  // the printer holds the data
    int result = -1;
    int task = in_task([&] { result = statuspage(-1, PAGE_LANG_TEXT); }, "page");
    run_ready();
    ASSERT_EQ(g_port_state[0].owner, task);
    for (const auto& s : settings) ASSERT_EQ(params_set(s.key, s.after, 0), PARAMS_STORED);
    EXPECT_STREQ(g_params.lp[0].job_end, "<END 2>");
    usb.refuse = false;
    task_post(task, EV_WRITE_SPACE);
    run_ready();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_port_state[0].owner, -1);

    std::string want = "<start>";
    for (char c : page) want += c == '\n' ? "\r\n" : std::string(1, c);
    for (size_t at = want.find("Hardware"); at != std::string::npos; at = want.find("Hardware"))
        want.replace(at, 8, "HW");
    want += "<end>";
    ASSERT_NE(want.find("HW address"), std::string::npos);
    EXPECT_EQ(usb.received, want);
}
