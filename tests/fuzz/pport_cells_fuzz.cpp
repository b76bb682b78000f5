// Printer-supplied values through the printer port page's cell writers: a
// display line from a value of any type, signed length and bytes (with and
// without the HP display's two skipped bytes, at any width the printer
// reports), and a device ID's command set, into a small bounded area.
// Input: type, two length bytes, skip and width bytes, then the octets up to
// a NUL, then the device ID.
#include <cstring>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/html_text.h"
#include "snmp/ber.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/status_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 4096) return 0;
    SnmpValue v;
    v.type = data[0];
    v.length = static_cast<int16_t>(get_be16(data + 1));
    int skip = data[3] & 3;
    int width = static_cast<int8_t>(data[4]);
    size_t at = 5;
    size_t octets = 0;
    while (at < size && data[at] && octets < sizeof v.octets) v.octets[octets++] = data[at++];
    if (at < size) ++at;
    std::string device_id(reinterpret_cast<const char*>(data + at), size - at);

    for (size_t area : {size_t{64}, size_t{1024}}) {
        std::vector<char> buffer(area);
        HtmlOut out;
        out_init(&out, buffer.data(), area);
        pport_display_line(&out, &v, skip, width);
        FUZZ_CHECK(out.len < area && buffer[out.len] == '\0');
        if (!out.cut) {
            std::string text(buffer.data(), out.len);
            const std::string start =
                "<TR><TD BGCOLOR=\"#D0D0D0\" NOWRAP><FONT COLOR=\"#000000\"><tt><b>";
            const std::string end = "</tt></b></FONT></TD></TR>\n";
            FUZZ_CHECK(text.compare(0, start.size(), start) == 0);
            FUZZ_CHECK(text.size() >= start.size() + end.size() &&
                       text.compare(text.size() - end.size(), end.size(), end) == 0);
            std::string inner = text.substr(start.size(), text.size() - start.size() - end.size());
            FUZZ_CHECK(inner.find_first_of("<>\"") == std::string::npos);
            // Never wider than 64 characters, each written as at most six.
            FUZZ_CHECK(inner.size() <= 6 * DISPLAY_WIDTH_MAX);
        }
        out_init(&out, buffer.data(), area);
        pport_emulation_cell(&out, device_id.c_str());
        FUZZ_CHECK(out.len < area && buffer[out.len] == '\0');
        if (!out.cut) {
            std::string text(buffer.data(), out.len);
            size_t p = 0;
            while ((p = text.find(" <BR>", p)) != std::string::npos) text.erase(p, 5);
            FUZZ_CHECK(text.find_first_of("<>\"") == std::string::npos);
        }
    }
    return 0;
}
