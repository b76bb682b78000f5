// Arbitrary stored texts through the mail, notification and EAP pages: the
// input's NUL-separated parts become the stored texts, and each page is
// written into an output area of the size the data picks and into a full
// one.  Checks that the output stays within its area and that no byte of a
// stored text leaves the attribute or element it lands in: the page has the
// markup of the same page with plain texts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_page.h"
#include "web/config_notify.h"
#include "web/page_table.h"
#include "web/wlan_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    page_table_init();
    ui_lang_init_with("en");
    editions_init();
    return 0;
}

namespace {

const char* const* const TEXTS[] = {
    &g_params.nf_smtp_sndr,       &g_params.nf_smtp_user,  &g_params.nf_smtp_sign,
    &g_params.nf_mail_addr1,      &g_params.nf_mail_addr2, &g_params.nf_trap_com1,
    &g_params.nf_pop3_user,       &g_params.eap_auth_name, &g_params.eap_auth_anonymous_name,
    &g_params.eap_auth_wpa_addon,
};
constexpr size_t TEXT_COUNT = sizeof TEXTS / sizeof TEXTS[0];

struct Page {
    void (*write)(WebConnection*);
    int target;
};
constexpr Page PAGES[] = {
    {get_config_mail, PAGE_CONFIG_MAIL},
    {get_config_mailnf, PAGE_CONFIG_MAILNF},
    {get_config_snmp, PAGE_CONFIG_SNMP},
    {get_config_authenticate, PAGE_CONFIG_AUTHENTICATE},
};

size_t markup(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return c == '<' || c == '>' || c == '"' || c == '\'';
    }));
}

std::string page(const Page& p, size_t area) {
    return fuzz_page(p.write, p.target, area);
}

void set_texts(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < TEXT_COUNT; ++i) *const_cast<const char**>(TEXTS[i]) = parts[i].c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::vector<std::string> parts(TEXT_COUNT);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && part + 1 < TEXT_COUNT)
            ++part;
        else
            parts[part] += static_cast<char>(data[i]);
    }
    std::vector<std::string> plain(TEXT_COUNT);
    for (size_t i = 0; i < TEXT_COUNT; ++i) plain[i] = parts[i].empty() ? "" : "x";

    size_t small = 1 + static_cast<size_t>(data[0]) * 16;
    for (const Page& p : PAGES) {
        set_texts(parts);
        page(p, small);
        std::string text = page(p, WEB_OUTPUT_SIZE);
        set_texts(plain);
        FUZZ_CHECK(markup(text) == markup(page(p, WEB_OUTPUT_SIZE)));
    }
    params_defaults_load();
    return 0;
}
