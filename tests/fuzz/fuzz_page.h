// Shared by the fuzz targets of the web pages: one page generated as a TLS
// request in English from 198.51.100.2 gets it, with an empty query, into an
// output area of a given size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/html_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/web_server.h"

// Writes the page with write() for page target into an output area of area
// bytes and checks that the output stayed within it and ends in a NUL.
// Returns the output; *cut (when given) tells whether text was dropped.
inline std::string fuzz_page(void (*write)(WebConnection*), int target, size_t area,
                             bool* cut = nullptr) {
    static std::vector<char> buffer;
    buffer.assign(area + WEB_QUERY_SIZE, 0);
    WebConnection wc;
    wc.buffer = buffer.data();
    wc.query = buffer.data() + area;
    text_copy(wc.language, sizeof wc.language, "en");
    text_copy(wc.own_address, sizeof wc.own_address, "198.51.100.2");
    text_copy(wc.local_text, sizeof wc.local_text, "198.51.100.2");
    wc.local_read = 1;
    wc.tls = 1;
    wc.target = target;
    out_init(&wc.out, buffer.data(), area);
    write(&wc);
    FUZZ_CHECK(wc.out.len < area && buffer[wc.out.len] == '\0');
    if (cut) *cut = wc.out.cut != 0;
    return std::string(buffer.data(), wc.out.len);
}
