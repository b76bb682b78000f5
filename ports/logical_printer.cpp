#include "ports/logical_printer.h"

#include <cstdio>
#include <cstring>

#include "core/task.h"
#include "core/ui_text.h"
#include "ports/output_filter.h"

PortState g_port_state[PORT_MAX];

int lp_unescape(uint8_t* dst, const char* text, int length) {
    if (!text || length <= 0) return 0;
    int n = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
    int out = 0;
    for (int i = 0; i < n;) {
        bool escape = text[i] == '\\' && n - i >= 4;  // never reads past the text
        int value = 0;
        for (int k = 1; escape && k <= 3; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9')
                escape = false;
            else
                value = value * 10 + (c - '0');
        }
        if (escape && value <= 255) {
            dst[out++] = static_cast<uint8_t>(value);
            i += 4;
        } else {
            dst[out++] = static_cast<uint8_t>(text[i++]);
        }
    }
    return out;
}

namespace {

// UI text ids of the printer status bits; every other bit reads "unknown".
struct StatusBitText {
    uint16_t bit;
    int16_t text;
};
constexpr StatusBitText kStatusBitTexts[] = {
    {0x0001, 44},  // Paper jam
    {0x0002, 45},  // Paper empty
    {0x0004, 47},  // Toner low
    {0x0008, 46},  // Cover open
    {0x0010, 43},  // Toner empty
    {0x0020, 42},  // Cassette not ready
    {0x0040, 48},  // Warming up
    {0x0080, 49},  // Offline
    {0x0100, 41},  // Engine error
    {0x0200, 40},  // No select
    {0x4000, 38},  // Service call
    {0x8000, 37},  // Miscellaneous error
};
constexpr int UI_STATUS_UNKNOWN = 105;
constexpr int UI_PRINTER_PORT = 58;
constexpr int UI_NO_ERROR = 427;

int status_bit_text(uint32_t bit) {
    for (const auto& t : kStatusBitTexts)
        if (t.bit == bit) return t.text;
    return UI_STATUS_UNKNOWN;
}

}  // namespace

uint32_t port_status_text(uint32_t status, char* buffer, size_t size) {
    if (size == 0) return status;
    size_t used = 0;
    for (int i = 0; i < 16; ++i) {
        uint32_t bit = 1u << i;
        if (!(status & bit)) continue;
        const char* text = ui_text(status_bit_text(bit), 0, -1);
        size_t len = strlen(text);
        if (used + len + 1 > size) continue;  // the text and its comma must fit
        memcpy(buffer + used, text, len);
        used += len;
        buffer[used++] = ',';
    }
    buffer[used ? used - 1 : 0] = '\0';  // the last comma ends the text
    return status;
}

int port_status_lines(char* buffer, size_t size, int type) {
    if (type == 1 || size == 0) return 0;
    const char* task = task_name(task_self());
    const char* eol = task && strcmp(task, "EMail") == 0 ? "\r\n" : "\n";
    int count = g_lp_port_ops->port_count();
    size_t used = 0;
    buffer[0] = '\0';
    for (int i = 0; i < count && i < PORT_MAX; ++i) {
        char text[256];
        port_status_text(g_port_state[i].last_status, text, sizeof text);
        char number[8] = "";
        if (count > 1) snprintf(number, sizeof number, " %d", i + 1);
        int n = snprintf(buffer + used, size - used, "%s%s: %s%s", ui_text(UI_PRINTER_PORT, 0, -1),
                         number, text[0] ? text : ui_text(UI_NO_ERROR, 0, -1), eol);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            buffer[used] = '\0';  // a line that does not fit is left out
            break;
        }
        used += static_cast<size_t>(n);
    }
    return static_cast<int>(used);
}
