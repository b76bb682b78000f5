/*
 * Writes a header row of fixed column widths into a caller's buffer, cutting the text to fit and
 * keeping it terminated after every piece.
 */
#include "web/html_text.h"

#include <cstdio>
#include <cstring>

int html_width_row(char* out, size_t size, const int* widths) {
    if (!widths || size == 0) return 0;
    size_t n = 0;
    auto put = [&](const char* text) {
        size_t len = strlen(text);
        if (n + len >= size) len = size - 1 - n;
        memcpy(out + n, text, len);
        n += len;
        out[n] = '\0';
    };
    char cell[32];
    put("<TR>");
    for (const int* w = widths; *w; ++w) {
        snprintf(cell, sizeof cell, "<TH WIDTH=%d>", *w);
        put(cell);
    }
    put("</TR>");
    return static_cast<int>(n);
}
