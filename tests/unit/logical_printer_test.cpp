// Logical printers: queue names, job open and close with their framing, and
// the status texts.
#include "ports/logical_printer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ui_text.h"
#include "ports/output_filter.h"
#include "tests/unit/lp_recorder.h"

namespace {

using std::string;

class StatusTexts : public LpRecorderTest {
  protected:
    void SetUp() override {
        LpRecorderTest::SetUp();
        ui_lang_init_with("en");
        for (auto& st : g_port_state) st = PortState{};
    }
    void TearDown() override {
        for (auto& st : g_port_state) st = PortState{};
        LpRecorderTest::TearDown();
    }
};

TEST_F(StatusTexts, BitsLowestFirst) {
    struct {
        uint32_t status;
        size_t size;
        const char* text;
    } cases[] = {
        {0x0000, 64, ""},
        {0x0003, 64, "Paper jam,Paper empty"},
        {0x0200, 64, "No select"},
        {0xc000, 64, "Service call,Miscellaneous error"},
        {0x0c00, 64, "unknown,unknown"},
        {0x0081, 18, "Paper jam,Offline"},  // exactly fits
        {0x0081, 17, "Paper jam"},          // "Offline" does not fit
        {0x0083, 20, "Paper jam,Offline"},  // a longer text is left out, a later one fits
        {0x0001, 9, ""},                    // not even the first
    };
    for (const auto& c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(port_status_text(c.status, buf, c.size), c.status);
        EXPECT_STREQ(buf, c.text) << std::hex << c.status << " in " << std::dec << c.size;
    }
}

TEST_F(StatusTexts, LinesPerPort) {
    char buf[256];
    EXPECT_EQ(port_status_lines(buf, sizeof buf, 1), 0);
    int n = port_status_lines(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Printer Port: No error\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    rec.ports = 2;
    g_port_state[1].last_status = 0x0002;
    port_status_lines(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Printer Port 1: No error\nPrinter Port 2: Paper empty\n");
    n = port_status_lines(buf, 30, 0);  // the second line does not fit
    EXPECT_STREQ(buf, "Printer Port 1: No error\n");
    EXPECT_EQ(n, 25);
}

}  // namespace
