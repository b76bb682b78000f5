// A web connection to run pages on in unit tests: the parameter defaults,
// the page table and the English texts loaded, an output and query area,
// and a page's whole output as a string.  The WLAN state a test sets is
// put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/netif.h"
#include "web/page_table.h"

class WebPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        params_defaults_load();
        page_table_init();
        ui_lang_init_with("en");
        editions_init();
        buffer_.resize(WEB_BUFFER_SIZE);
        wc_.buffer = buffer_.data();
        wc_.query = wc_.buffer + WEB_OUTPUT_SIZE;
        wc_.query[0] = '\0';
        snprintf(wc_.language, sizeof wc_.language, "en");
        saved_wlan_ = g_net.wlan_state;
    }
    void TearDown() override {
        g_net.wlan_state = saved_wlan_;
        editions_init();
    }
    // The page's output for the target, over TLS or not; it must fit whole.
    std::string run(void (*page)(WebConnection*), int target, int tls = 0) {
        out_init(&wc_.out, wc_.buffer, WEB_OUTPUT_SIZE);
        wc_.target = target;
        wc_.tls = tls;
        page(&wc_);
        EXPECT_EQ(wc_.out.cut, 0);
        return std::string(wc_.out.buf, wc_.out.len);
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::vector<char> buffer_;
    WebConnection wc_;
    int32_t saved_wlan_ = WLAN_NONE;
};
