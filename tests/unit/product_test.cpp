// Product identity files under a fresh board root, the editions that follow
// from them and the release word.
#include "core/product.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_root_fixture.h"

namespace {

// Each test may overwrite g_product, g_editions and software_params.software_release. SetUp copies
// them once the board root is ready, and TearDown puts them back before the root goes away, so no
// test leaks its board or release into the next.
class Product : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        saved_product_ = g_product;
        saved_editions_ = g_editions;
        saved_release_ = software_params.software_release;
    }
    void TearDown() override {
        g_product = saved_product_;
        g_editions = saved_editions_;
        software_params.software_release = saved_release_;
        BoardRoot::TearDown();
    }
    // Writes text as the product file under the board root and reads it into a record first filled
    // with 0xa5 bytes. A field the reader left untouched then shows as 0xa5 rather than passing as
    // zero by chance.
    ProductRecord read(const std::string& text) {
        put("/proc/product_params", text);
        ProductRecord r;
        memset(&r, 0xa5, sizeof r);  // the reader must zero what the file leaves out
        product_params_read(&r);
        return r;
    }
    ProductRecord saved_product_;
    EditionFlags saved_editions_;
    uint32_t saved_release_;
};

// Unknown keys and a line without an equals sign are skipped. Hex in the address is read in either
// case, so 0B gives 0x0b.
TEST_F(Product, CompleteFile) {
    ProductRecord r = read(
        "product_name=Print Server 1\n"
        "default_name=PS-0001\n"
        "ethaddr0=02:50:53:0a:0B:ff\n"
        "network_type=2\n"
        "phy0_addr=1\n"
        "printer_ports=4\n"
        "usb_ports_phy=2\n"
        "hw_major=3\n"
        "hw_minor=1\n"
        "hw_project=303\n"
        "year=2024\n"
        "month=11\n"
        "serial_no=123456\n"
        "creation_time=1700000000\n"
        "device_types=UUP\n"
        "something_else=ignored\n"
        "no equals sign here\n");
    EXPECT_STREQ(r.product_name, "Print Server 1");
    EXPECT_STREQ(r.default_name, "PS-0001");
    // The record holds eight address bytes, and the last two stay zero behind a six-byte address.
    const uint8_t mac[8] = {0x02, 0x50, 0x53, 0x0a, 0x0b, 0xff, 0, 0};
    EXPECT_EQ(memcmp(r.ethaddr0, mac, 8), 0);
    EXPECT_EQ(r.network_type, 2u);
    EXPECT_EQ(r.phy0_addr, 1u);
    EXPECT_EQ(r.usb_ports_phy, 2u);
    EXPECT_EQ(r.hw_major, 3u);
    EXPECT_EQ(r.hw_minor, 1u);
    EXPECT_EQ(r.hw_project, 303u);
    EXPECT_EQ(r.year, 2024u);
    EXPECT_EQ(r.month, 11u);
    EXPECT_EQ(r.serial_no, 123456u);
    EXPECT_EQ(r.creation_time, 1700000000u);
    EXPECT_STREQ(r.device_types, "UUP");
    // The letters decide, whatever the printer_ports line before said.
    EXPECT_EQ(r.printer_ports, 3u);
    // This is 2 for UUP, and 1 for UCS in a later test, matching the number of U letters in each.
    EXPECT_EQ(r.usb_port_count, 2u);
}

TEST_F(Product, MissingFileOrKeysLeaveZero) {
    ProductRecord r;
    memset(&r, 0xa5, sizeof r);
    product_params_read(&r);  // no file at all
    ProductRecord zero;
    memset(&zero, 0, sizeof zero);
    // The whole record, padding included, is compared with zero bytes, so every 0xa5 fill byte
    // must have been cleared.
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);

    // Keys absent from a file that does exist are zeroed too, and their strings are left empty.
    r = read("hw_project=298\nproduct_name=Only Two\n");
    EXPECT_EQ(r.hw_project, 298u);
    EXPECT_STREQ(r.product_name, "Only Two");
    EXPECT_STREQ(r.default_name, "");
    EXPECT_STREQ(r.device_types, "");
    EXPECT_EQ(r.printer_ports, 0u);
    EXPECT_EQ(r.serial_no, 0u);
    EXPECT_EQ(r.ethaddr0[0], 0);
}

TEST_F(Product, LaterLinesWinAndLinesWithoutNewlineCount) {
    // A CRLF ending is accepted, and the last line counts without a newline. printer_ports=1 comes
    // after device_types and so replaces the count of three letters.
    ProductRecord r = read("device_types=UCS\nprinter_ports=1\r\nhw_project=314");
    EXPECT_EQ(r.printer_ports, 1u);
    EXPECT_EQ(r.usb_port_count, 1u);
    EXPECT_EQ(r.hw_project, 314u);
}

TEST_F(Product, OverLongValuesKeepEveryFieldTerminated) {
    std::string v128(128, 'N'), v200(200, 'D');
    std::string v1100(1100, 'x');
    // Each text field is bounded by PRODUCT_TEXT, so longer values are cut to PRODUCT_TEXT - 1
    // characters. Because device_types is cut, printer_ports follows the cut length.
    ProductRecord r = read("product_name=" + v128 + "\ndefault_name=" + v200 + "\ndevice_types=" +
                           std::string(130, 'U') + "\nserial_no=" + v1100 + "\nhw_project=297\n");
    EXPECT_EQ(strlen(r.product_name), PRODUCT_TEXT - 1);
    EXPECT_EQ(strlen(r.default_name), PRODUCT_TEXT - 1);
    EXPECT_EQ(strlen(r.device_types), PRODUCT_TEXT - 1);
    EXPECT_EQ(r.printer_ports, PRODUCT_TEXT - 1);
    // The rest of the over-long line is not taken for a line of its own.
    EXPECT_EQ(r.hw_project, 297u);
}

TEST_F(Product, ShortOrBrokenEthernetAddress) {
    // The third group ends after a single digit, and that byte stays zero while the two full
    // groups before it are kept.
    ProductRecord r = read("ethaddr0=02:50:5\n");
    EXPECT_EQ(r.ethaddr0[0], 0x02);
    EXPECT_EQ(r.ethaddr0[1], 0x50);
    EXPECT_EQ(r.ethaddr0[2], 0);
    // The board_ethaddr0 key fills the same field. The group zz leaves its byte zero after the
    // valid first group.
    r = read("board_ethaddr0=0a:zz:0c\n");
    EXPECT_EQ(r.ethaddr0[0], 0x0a);
    EXPECT_EQ(r.ethaddr0[1], 0);
}

TEST_F(Product, EditionsFollowTheBoard) {
    struct Case {
        uint32_t hw;
        uint8_t nuv, tessane;
        int label_modes;
    };
    // The columns are hw_project, the expected nuv and tessane flags, and edition_label_modes().
    // 297, 298 and 302 select tessane, 314 selects nuv, and 0, 300 and 303 select neither and give
    // one label mode.
    static const Case cases[] = {
        {0, 0, 0, 1},   {300, 0, 0, 1}, {297, 0, 1, 0}, {298, 0, 1, 0},
        {302, 0, 1, 0}, {314, 1, 0, 0}, {303, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hw);
        g_product.hw_project = c.hw;
        // Both calls run for every case, init first, with only hw_project changed in between.
        editions_init();
        editions_select();
        EXPECT_EQ(g_editions.nuv, c.nuv);
        EXPECT_EQ(g_editions.tessane, c.tessane);
        EXPECT_EQ(g_editions.foreign_printer, 1);
        EXPECT_EQ(g_editions.printer_kind_a, 0);
        EXPECT_EQ(edition_label_modes(), c.label_modes);
    }
}

TEST_F(Product, ReleaseRepairAndVersionPath) {
    struct Case {
        uint32_t before, after;
        const char* printed;
    };
    // The top byte and the byte below it are checked separately. A zero top byte becomes 0x0a and
    // prints 10, and a zero second byte becomes 0x04 and prints 4. A release with both set, such
    // as 0x02030007, is left alone and prints nothing.
    static const Case cases[] = {
        {0x00000007, 0x0a040007,
         "main fix software_params.software_release 10\n"
         "main fix software_params.software_release 4\n"},
        {0x00030007, 0x0a030007, "main fix software_params.software_release 10\n"},
        {0x02000007, 0x02040007, "main fix software_params.software_release 4\n"},
        {0x02030007, 0x02030007, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        software_params.software_release = c.before;
        testing::internal::CaptureStdout();
        software_release_repair();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(software_params.software_release, c.after);
    }
    g_product = ProductRecord{};
    g_product.hw_project = 300;
    g_product.year = 2024;
    g_product.month = 5;
    g_product.serial_no = 42;
    g_product.hw_major = 1;
    g_product.hw_minor = 2;
    // 0x0a040011 appears as 10/4/17: the two top bytes as above, then 0x11 as decimal 17.
    software_params.software_release = 0x0a040011;
    char buf[64];
    int n = version_path(buf, sizeof buf);
    EXPECT_STREQ(buf, "/300/10/4/17/-/2024.5/42/1.2/");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    // With room for 8 bytes the path is cut to 7 characters plus the terminator. The count
    // returned is the 7 written, not the full length.
    EXPECT_EQ(version_path(buf, 8), 7);
    EXPECT_STREQ(buf, "/300/10");
}

}  // namespace
