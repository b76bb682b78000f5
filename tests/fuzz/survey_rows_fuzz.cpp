// Station records from the air through the WLAN pages: a "BSS" reply (the
// SSID escaped or raw, flags, numbers) through the station parser and the
// SSID decoder into a survey row, written into an output area of the size
// the data picks, and a "preset" query against a station count.  Checks
// that the output stays within its area and that no byte of the station
// leaves the cell it lands in.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "core/ui_text.h"
#include "net/wlan_stations.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/wlan_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    ui_lang_init_with("en");
    return 0;
}

namespace {

size_t markup(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return c == '<' || c == '>' || c == '"' || c == '\'';
    }));
}

std::string written(const SurveyRow& row, size_t area) {
    std::vector<char> buffer(area);
    HtmlOut out;
    out_init(&out, buffer.data(), area);
    survey_row_write(&out, &row, 1);
    FUZZ_CHECK(out.len < area && buffer[out.len] == '\0');
    return std::string(buffer.data(), out.len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192) return 0;
    const char* reply = reinterpret_cast<const char*>(data + 1);
    WifiStation st;
    wlan_bss_parse(&st, reply, size - 1);
    FUZZ_CHECK(!st.ssid || strlen(st.ssid) <= WLAN_SSID_MAX);
    SurveyRow row{};
    survey_row_copy(&row, &st);
    FUZZ_CHECK(strlen(row.ssid) < sizeof row.ssid && strlen(row.flags) < sizeof row.flags);
    FUZZ_CHECK(!row.ssid_exact || strlen(row.ssid) <= WLAN_SSID_MAX);

    // An area exactly as large as chosen: ASan sees any write past it.
    size_t area = 1 + data[0] * 2;
    written(row, area);

    // With room for all of it, the station's texts add no markup: the row has
    // the markup of a row whose texts hold none (the same kind of row).
    std::string text = written(row, 4096);
    SurveyRow plain = row;
    snprintf(plain.ssid, sizeof plain.ssid, "%s", row.ssid[0] ? "x" : "");
    const char* kind = strstr(row.flags, "[P2P]")    ? "[P2P]"
                       : strstr(row.flags, "[IBSS]") ? "[IBSS]"
                                                     : "";
    snprintf(plain.flags, sizeof plain.flags, "%s", kind);
    FUZZ_CHECK(markup(text) == markup(written(plain, 4096)));

    // A preset is a number of the list or none.
    std::string query(reply, size - 1);
    int count = data[0];
    int n = wavelan_preset(query.c_str(), count);
    FUZZ_CHECK(n >= 0 && n <= count);

    free(st.bssid);
    free(st.flags);
    free(st.ssid);
    free(st.ie);
    return 0;
}
