// Stored texts through the configuration pages: arbitrary texts (separated
// by NULs in the input) go straight into the text settings the pages show,
// as a damaged store could leave them, and every page is generated into an
// output area of the size the first byte picks.  With the content of every
// attribute value and option removed, each page equals the page generated
// with empty texts: no byte of a stored text leaves its place.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/time_zone.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_page.h"
#include "web/config_pages.h"
#include "web/config_ports.h"
#include "web/page_table.h"

namespace {

struct Page {
    void (*generate)(WebConnection*);
    int index;
};
const Page PAGES[] = {
    {get_config_general, PAGE_CONFIG_GENERAL},
    {get_config_tcp, PAGE_CONFIG_TCP},
    {get_config_ipv6, PAGE_CONFIG_IPV6},
    {get_config_dns, PAGE_CONFIG_DNS},
    {get_config_ntp, PAGE_CONFIG_NTP},
    {get_config_bonjour, PAGE_CONFIG_BONJOUR},
    {get_config_protection, PAGE_CONFIG_PROTECTION},
    {get_config_lrs, PAGE_CONFIG_LRS},
    {get_config_pprinter, PAGE_CONFIG_PPRINTER},
    {get_config_lprinter, PAGE_CONFIG_LPRINTER},
    {get_config_lprinter, PAGE_CONFIG_LPRINTER8},
    {get_config_thinprint, PAGE_CONFIG_THINPRINT},
};

// Every text setting a page shows as text.  The secrets (the password, the
// LRS key) are left out: a stored one is never shown, and its field gets a
// placeholder and a Delete box, which is a change of form, not of text.
std::vector<const char**> text_fields() {
    std::vector<const char**> f = {
        &g_params.sys_descr,    &g_params.info_txt,    &g_params.sys_name,
        &g_params.sys_location, &g_params.sys_contact, &g_params.ipv6_addr,
        &g_params.ipv6_gate,    &g_params.dns_domain,  &g_params.sntp_server.name,
        &g_params.time_zone,
    };
    for (auto& ip : g_params.ip) f.push_back(&ip.sender);
    for (auto& pp : g_params.pp) f.push_back(&pp.rdzv_name);
    for (auto& lp : g_params.lp)
        for (const char** t : {&lp.job_start, &lp.job_end, &lp.search, &lp.replace, &lp.prt_name,
                               &lp.prt_class, &lp.prt_driver})
            f.push_back(t);
    return f;
}

// The page without the content of attribute values and options.
std::string hollow(const std::string& page) {
    std::string out;
    bool in_tag = false, in_value = false, in_option = false;
    for (size_t i = 0; i < page.size(); ++i) {
        char c = page[i];
        if (in_value) {
            if (c == '"') {
                in_value = false;
                out += c;
            }
            continue;
        }
        if (in_tag) {
            out += c;
            if (c == '"') {
                in_value = true;
            } else if (c == '>') {
                in_tag = false;
                size_t start = out.rfind('<');
                in_option = strncasecmp(out.c_str() + start, "<option", 7) == 0;
            }
            continue;
        }
        if (c == '<') {
            in_tag = true;
            in_option = false;
            out += c;
            continue;
        }
        if (!in_option) out += c;
    }
    return out;
}

std::string generate(const Page& p, size_t area) {
    bool cut = false;
    std::string page = fuzz_page(p.generate, p.index, area, &cut);
    return cut ? std::string() : page;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    page_table_init();
    ui_lang_init_with("en");
    g_product.printer_ports = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back() += static_cast<char>(data[i]);
    }
    std::vector<const char**> fields = text_fields();
    std::vector<std::string> values(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) values[i] = texts[i % texts.size()];
    // A time zone of the table marks its own row instead of adding one: not a
    // change of place, so the comparison takes an unlisted one.
    size_t zone = 9;
    if (time_zone_find(values[zone].c_str()) >= 0) values[zone] = "~" + values[zone];
    g_params.bonjour = 1;

    size_t area = (data[0] & 0x80) ? WEB_OUTPUT_SIZE : 64 + static_cast<size_t>(data[0]) * 64;
    std::vector<std::string> empty(std::size(PAGES)), filled(std::size(PAGES));
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = "";
    for (size_t p = 0; p < std::size(PAGES); ++p) empty[p] = generate(PAGES[p], area);
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = values[i].c_str();
    for (size_t p = 0; p < std::size(PAGES); ++p) filled[p] = generate(PAGES[p], area);
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = "";
    for (size_t p = 0; p < std::size(PAGES); ++p) {
        if (empty[p].empty() || filled[p].empty()) continue;  // cut: the bound held
        FUZZ_CHECK(hollow(empty[p]) == hollow(filled[p]));
    }
    return 0;
}
