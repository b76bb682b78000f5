/*
 * Looks up user-interface texts by id in a language column and an edition, and optionally converts
 * them from UTF-8 to an 8-bit character set. ui_lang_init (or ui_lang_init_with) must run first:
 * it fills the column of every language-map row and picks the global column from the stored
 * language code. A task can override the global column with its own, and ui_lang_column resolves
 * which one applies. The 8-bit results share one static buffer, so each conversion overwrites the
 * previous one.
 */
#include "core/ui_text.h"

#include <cstdio>
#include <cstring>

#include "core/param_record.h"
#include "core/task.h"

// Index c here is the text-table column of a language; column 0 is the fallback text.
const char* const g_ui_lang_codes[UI_LANG_COUNT] = {"en", "de", "fr", "es", "it",
                                                    "pt", "jp", "cn", "zh", "kr"};

// clang-format off
LangMapRow g_lang_map[LANG_MAP_ROWS] = {
    {-1, "", 0},    {-1, "en", 1},  {-1, "fr", 2},  {-1, "de", 3},  {-1, "es", 4},
    {-1, "it", 5},  {-1, "sv", 6},  {-1, "da", 7},  {-1, "no", 8},  {-1, "nl", 9},
    {-1, "fi", 10}, {-1, "ja", 11}, {-1, "pt", 12}, {-1, "pl", 13}, {-1, "tr", 14},
    {-1, "??", 15}, {-1, "zh", 16}, {-1, "cn", 17}, {-1, "ru", 18}, {-1, "cs", 19},
    {-1, "hu", 20}, {-1, "kr", 21}, {-1, "th", 22}, {-1, "iw", 23}, {-1, "??", 24},
    {-1, "en", 25}, {-1, "??", 26}, {-1, "jp", 0},
};
// clang-format on

namespace {

int g_column = 0;  // current language, English until ui_lang_init
int g_edition = UI_EDITION_VYR;
// Shared result buffer of ui_text_8bit; a caller must copy a converted text before the next
// conversion.
char g_convert[UI_CONVERT_SIZE];

const char* const ID_OVERRUN = "idOverrun";

int column_of(const char* code) {
    if (!code) return -1;
    for (int c = 0; c < UI_LANG_COUNT; ++c)
        if (strcmp(code, g_ui_lang_codes[c]) == 0) return c;
    return -1;
}

const UiEditionText* edition_row(int id) {
    for (int i = 0; i < g_ui_edition_text_count; ++i)
        if (g_ui_edition_texts[i].id == id) return &g_ui_edition_texts[i];
    return nullptr;
}

// The stored language setting (the parameter language, applied by params_init).
const char* stored_language() {
    return g_params.language;
}

}  // namespace

void ui_lang_init() {
    ui_lang_init_with(stored_language());
}

void ui_lang_init_with(const char* stored_code) {
    for (LangMapRow& row : g_lang_map) row.column = column_of(row.code);
    int c = column_of(stored_code);
    g_column = c < 0 ? 0 : c;
}

const char* ui_text_entry(UiText id, int column, int edition) {
    if (id < 0 || id >= UI_TEXT_COUNT || column < 0 || column >= UI_LANG_COUNT) return "";
    // Edition rows take precedence over the plain table for the same id.
    if (const UiEditionText* row = edition_row(id)) {
        if (edition < 0 || edition >= UI_EDITION_COUNT) edition = UI_EDITION_VYR;
        const char* t = row->text[edition][column];
        return t ? t : "";
    }
    const char* t = g_ui_texts[id][column];
    return t ? t : "";
}

const char* ui_text(UiText id, int mode, int limit) {
    const char* text = ID_OVERRUN;
    if (id >= 0 && id < UI_TEXT_COUNT) {
        text = ui_text_entry(id, ui_lang_column(), g_edition);
        // An empty entry in the current column falls back to column 0.
        if (!*text) text = ui_text_entry(id, 0, g_edition);
    }
    if (mode == UI_LATIN1 || mode == UI_ROMAN8) return ui_text_8bit(text, limit, mode);
    return text;
}

const char* ui_text_8bit(const char* text, int limit, int mode) {
    memset(g_convert, 0, sizeof g_convert);
    if (!text) return g_convert;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    while (*p && n < UI_CONVERT_SIZE - 1 && (limit <= 0 || n < limit)) {
        unsigned char b = p[0];
        if (b < 0x80) {
            g_convert[n++] = static_cast<char>(b);
            ++p;
        } else if (b >= 0xC0 && b <= 0xDF) {
            if ((p[1] & 0xC0) != 0x80) break;  // no continuation: the text ends
            // Example: "é" is C3 A9, giving cp = (0x03 << 6) | 0x29 = 0xE9, written as the byte
            // 0xE9 in Latin-1.
            unsigned cp = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
            // C0 80 decodes to 0 (overlong) and C5 81 to 0x141; each gives one '?'.
            if (cp < 0x80 || cp > 0xFF) {
                // An overlong form or a character beyond Latin-1: its low
                // eight bits would print a different character.
                g_convert[n++] = '?';
            } else if (mode == UI_ROMAN8 && cp >= 0xA0) {
                g_convert[n++] = static_cast<char>(g_hp_roman8_from_latin1[cp - 0xA0]);
            } else {
                g_convert[n++] = static_cast<char>(cp);
            }
        } else if (b >= 0xE0 && b <= 0xF7) {
            g_convert[n++] = '?';  // outside Latin-1: one mark, and the text ends
            break;
        } else {
            break;  // a stray continuation byte or an invalid lead byte
        }
    }
    return g_convert;
}

const char* ui_lang_code() {
    int column = ui_lang_column();
    // Returns the first matching row, so for a column several rows share, the earlier row's code
    // wins.
    for (const LangMapRow& row : g_lang_map)
        if (row.column == column) return row.code;
    return "";
}

const char* ui_lang_select(const char* code) {
    const char* previous = ui_lang_code();
    if (!code) return previous;
    for (const LangMapRow& row : g_lang_map) {
        // An unknown code leaves the current column unchanged, and the previous code is still
        // returned.
        if (row.column != -1 && strncmp(row.code, code, sizeof row.code) == 0) {
            g_column = row.column;
            break;
        }
    }
    return previous;
}

int ui_lang_column() {
    const Task* t = task_tcb(task_self());
    // A task's own column (>= 0) overrides the global one; outside a task, or without an override,
    // the global column applies.
    return t && t->ui_column >= 0 ? t->ui_column : g_column;
}

void ui_task_lang_select(const char* code) {
    Task* t = task_tcb(task_self());
    if (!t) return;
    // A null or unknown code sets -1, which removes the task's override.
    t->ui_column = code ? column_of(code) : -1;
}

int lang_code_valid(const char* text) {
    if (!text) return 0;
    // Only the first two characters are compared, so "en-GB" also counts as valid.
    for (const char* code : g_ui_lang_codes)
        if (strncmp(text, code, 2) == 0) return 1;
    return 0;
}

void ui_edition_select(int edition) {
    // An out-of-range edition falls back to UI_EDITION_VYR rather than keeping the previous one.
    g_edition = (edition >= 0 && edition < UI_EDITION_COUNT) ? edition : UI_EDITION_VYR;
}

int ui_edition() {
    return g_edition;
}
