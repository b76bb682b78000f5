#include "ports/logical_printer.h"

#include <cstring>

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
