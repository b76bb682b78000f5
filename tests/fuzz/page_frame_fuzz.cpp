// Peer-supplied texts through the page framework: a form value through
// url_decode, and Referer and Host values through the same-origin check
// into page_head's refresh, in an output area of the size the data picks.
// The input is the form value, the Referer and the Host, separated by NULs;
// the first byte chooses TLS and the area's size.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/page_table.h"
#include "web/request_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    page_table_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    std::string parts[3];
    int part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && part < 2)
            ++part;
        else
            parts[part] += static_cast<char>(data[i]);
    }

    // The decoded value is never longer than the value.
    std::string value = parts[0];
    url_decode(value.data());
    FUZZ_CHECK(strlen(value.c_str()) <= parts[0].size());

    WebConnection wc;
    text_copy(wc.referer, sizeof wc.referer, parts[1].c_str());
    text_copy(wc.host, sizeof wc.host, parts[2].c_str());
    text_copy(wc.language, sizeof wc.language, "en");
    text_copy(wc.own_address, sizeof wc.own_address, "198.51.100.2");
    wc.tls = data[0] & 1;

    char origin[160], host[64];
    if (referer_origin(wc.referer, wc.host, wc.tls, origin, sizeof origin, host, sizeof host)) {
        FUZZ_CHECK(strlen(origin) < sizeof origin && strlen(host) < sizeof host);
        FUZZ_CHECK(strstr(wc.referer, origin) != nullptr);
    }

    // An area exactly as large as chosen: ASan sees any write past it.
    size_t area = (data[0] & 0x80) ? 4096 : 16 + (data[0] >> 1);
    std::vector<char> buffer(area);
    out_init(&wc.out, buffer.data(), area);
    page_head(&wc, PAGE_STATUS_GENERAL, nullptr, 0);
    FUZZ_CHECK(wc.out.len < area && buffer[wc.out.len] == '\0');
    if (area < 4096) return 0;

    // The whole refresh fits: its URL stays inside the attribute.
    std::string text(buffer.data(), wc.out.len);
    const std::string start = "<META HTTP-EQUIV=\"Refresh\" content=\"";
    size_t at = text.find(start);
    FUZZ_CHECK(at != std::string::npos);
    size_t value_start = at + start.size();
    size_t quote = text.find('"', value_start);
    FUZZ_CHECK(quote != std::string::npos && text.compare(quote, 3, "\">\n") == 0);
    std::string url = text.substr(value_start, quote - value_start);
    FUZZ_CHECK(url.find_first_of("<>'\"") == std::string::npos);
    FUZZ_CHECK(strncasecmp(url.c_str(), "5; url=http", 11) == 0 && url.size() > 23 &&
               url.compare(url.size() - 23, 23, "/status/general_en.html") == 0);
    return 0;
}
