// UI texts and languages.
//
// Every text a user sees on the web pages, in mails and on printed pages comes
// from one table of 477 text ids in ten languages, looked up by id in the
// process-wide UI language.  The ids have names (UiText, core/ui_text_ids.h,
// generated with the table): code says ui_text(TXT_SAVE, ...), never a number.
// Texts that carry an edition's contact data (company, address, numbers,
// copyright line) come from the edition table of the selected edition.  For
// printers, texts are converted to Latin-1 or HP Roman-8.  The table is data: data/ui_texts/*.tsv,
// turned into C++ at build time.  A task may choose a language of its own for one request
// (ui_task_lang_select), which no other task sees.
//
// Nothing here waits, so every function may be called from a task or from the
// kernel context.  The 8-bit conversions (modes 1 and 2) return one static
// buffer that the next conversion overwrites; use the text before converting
// another one.  The language is process-wide: a caller that switches it for
// one request or page restores the previous one before it next waits.
#pragma once

#include <cstdint>

#include "core/ui_text_ids.h"

constexpr int UI_TEXT_COUNT = 477;
constexpr int UI_LANG_COUNT = 10;
constexpr int UI_EDITION_COUNT = 3;
constexpr int LANG_MAP_ROWS = 28;
constexpr int UI_CONVERT_SIZE = 1024;

// Modes of ui_text: the text as it is, or converted for a printer.
enum UiTextMode : int { UI_UTF8 = 0, UI_LATIN1 = 1, UI_ROMAN8 = 2 };

// Editions whose contact texts the table holds.
enum UiEdition : int { UI_EDITION_VYR = 0, UI_EDITION_TESSANE = 1, UI_EDITION_NUV = 2 };

// The language codes of the table's columns, in column order: "en", "de",
// "fr", "es", "it", "pt", "jp", "cn", "zh", "kr".
extern const char* const g_ui_lang_codes[UI_LANG_COUNT];

// Language map: every language code the system knows (page URLs, the
// parameter language, printer panels) with its UI column (-1 when there is
// none, and for every row until ui_lang_init) and the language number used
// towards printers' panels.
struct LangMapRow {
    int32_t column;
    char code[3];
    uint8_t number;
};
extern LangMapRow g_lang_map[LANG_MAP_ROWS];

// Start-up: fills the map's columns, then selects the language stored in the
// parameter language, English when it is not one of the ten codes.
void ui_lang_init();
// The same with the stored code given (nullptr: English).
void ui_lang_init_with(const char* stored_code);

// The text of id in the current language; an empty translation falls back to
// English; an id below 0 or of 477 and more gives "idOverrun".  Mode 1 gives
// Latin-1 and mode 2 HP Roman-8 (at most limit characters when limit > 0, in
// the conversion buffer); every other mode the UTF-8 text itself.
const char* ui_text(UiText id, int mode, int limit);

// Converts a UTF-8 text into the conversion buffer: mode 2 gives HP Roman-8,
// every other mode Latin-1.  At most limit characters when limit > 0, at most
// 1023 in any case; a character outside Latin-1 becomes "?" (one that needs
// three or more bytes also ends the text); a broken sequence ends the text.
const char* ui_text_8bit(const char* text, int limit, int mode);

// Makes the language with that code current and returns the code of the one
// that was current before ("" when none), for the caller to restore.  An
// unknown code (or nullptr) changes nothing.
const char* ui_lang_select(const char* code);

// The code of the current language, "" before ui_lang_init.
const char* ui_lang_code();

// The column of the current language (0 English .. 9 Korean): the calling
// task's own when it chose one, else the device's.
int ui_lang_column();

// Gives the calling task a language of its own (one of the ten codes; null
// or an unknown code: the device's again), for the texts of one request or
// page.  The device's language and every other task's stay as they are, even
// while the task waits.  Outside a task nothing changes.
void ui_task_lang_select(const char* code);

// 1 when text begins with one of the ten UI codes, else 0 (the parameter
// parser checks the key language with it).
int lang_code_valid(const char* text);

// Chooses whose contact data the edition texts show; start-up calls it once
// the editions are known.  Until then, and for an unknown value, the maker's
// own edition.
void ui_edition_select(int edition);
int ui_edition();

// The table itself, for the lookup above and for consistency checks: the
// entry of one column, "" when the language has none (no fallback).
const char* ui_text_entry(UiText id, int column, int edition);

// Generated from data/ui_texts and data/hp_roman8.tsv.
struct UiEditionText {
    int16_t id;
    const char* text[UI_EDITION_COUNT][UI_LANG_COUNT];
};
extern const char* const g_ui_texts[UI_TEXT_COUNT][UI_LANG_COUNT];
extern const UiEditionText g_ui_edition_texts[];
extern const int g_ui_edition_text_count;
// HP Roman-8 code of each Latin-1 character 0xA0..0xFF.
extern const unsigned char g_hp_roman8_from_latin1[96];
