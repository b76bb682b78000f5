// UI texts: lookup in the current language, language selection, the edition
// texts, the 8-bit conversions for printers and the consistency of the table.
#include "core/ui_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"

namespace {

// Language and edition are global state, so every test starts and ends in English and
// UI_EDITION_VYR.
class UiTextTable : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_lang_init_with("en");
        ui_edition_select(UI_EDITION_VYR);
    }
    void TearDown() override {
        ui_lang_init_with("en");
        ui_edition_select(UI_EDITION_VYR);
    }
};

// The printf conversions of a text, in order ("%%" included); "!" marks a
// '%' that starts no conversion.
std::vector<std::string> conversions(const char* text) {
    std::vector<std::string> out;
    for (const char* p = text; *p; ++p) {
        if (*p != '%') continue;
        // start keeps the '%' for the recorded text, and p now points at the byte after it.
        const char* start = p++;
        if (*p == '%') {
            out.emplace_back("%%");
            continue;
        }
        while (*p && strchr("-+ #0", *p)) ++p;
        while (*p == '*' || (*p >= '0' && *p <= '9')) ++p;
        if (*p == '.') {
            ++p;
            while (*p == '*' || (*p >= '0' && *p <= '9')) ++p;
        }
        while (*p && strchr("hlLzjt", *p)) ++p;
        // A '%' at the end of the text, or one followed by no known conversion letter, is recorded
        // as "!". At the end the loop has to stop here, because its own ++p would step past the
        // NUL.
        if (!*p || !strchr("diouxXeEfgGaAcspn", *p)) {
            out.emplace_back("!");
            if (!*p) break;
            continue;
        }
        // The record runs from the '%' through the conversion letter, so "%ld" stays whole.
        out.emplace_back(start, p + 1);
    }
    return out;
}

// Gives the two-byte UTF-8 of a code below 0x800; it is used here for 0xA0 to 0xFF, e.g. 0xE9
// gives 0xC3 0xA9.
std::string utf8_of_latin1(unsigned c) {
    std::string s;
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

// ui_text with UI_UTF8 and limit -1 gives the whole text from the current language's column. A
// column without that text gives the English one.
TEST_F(UiTextTable, LooksUpTheCurrentLanguageAndFallsBackToEnglish) {
    struct Case {
        const char* lang;
        UiText id;
        const char* text;
    } cases[] = {
        {"en", TXT_HOME, "Home"},
        {"de", TXT_HOME, "Startseite"},
        {"de", TXT_TCP_IP, "TCP/IP"},  // no German text: the English one
        {"fr", TXT_PRINT_SERVER, "Serveur d'impression"},
        {"es", TXT_PAPER_JAM, "Atasco de papel"},
        {"it", TXT_RESTART, "Riavvia"},
        {"pt", TXT_PASSWORD, "Palavra-passe"},
        {"jp", TXT_HOME, "ホーム"},
        {"cn", TXT_PRINTER, "打印机"},
        {"zh", TXT_PRINTER, "印表機"},
        {"kr", TXT_PRINTER, "프린터"},
        {"en", TXT_NOT_ACTIVE, "Not active"},
        {"en", TXT_COMMON_NAME, "Common name"},
    };
    for (const Case& c : cases) {
        ui_lang_init_with(c.lang);
        EXPECT_STREQ(ui_text(c.id, UI_UTF8, -1), c.text) << c.lang << " id " << c.id;
    }
    ui_lang_init_with("de");
    // The table entry itself is empty; the English text comes only from ui_text's fallback.
    EXPECT_STREQ(ui_text_entry(TXT_TCP_IP, 1, UI_EDITION_VYR), "");
}

TEST_F(UiTextTable, IdsOutsideTheTableGiveIdOverrunInEveryMode) {
    // Negative ids and ids from UI_TEXT_COUNT up give "idOverrun", in the known modes and in mode
    // 7 alike.
    for (int id : {UI_TEXT_COUNT, UI_TEXT_COUNT + 1, 100000, INT_MAX, -1, -472, INT_MIN}) {
        for (int mode : {0, 1, 2, 7}) {
            EXPECT_STREQ(ui_text(static_cast<UiText>(id), mode, -1), "idOverrun")
                << "id " << id << " mode " << mode;
        }
    }
    // TXT_NONE has no text, and a column past the last language reads as empty.
    EXPECT_STREQ(ui_text_entry(TXT_NONE, 0, UI_EDITION_VYR), "");
    EXPECT_STREQ(ui_text_entry(TXT_COMMON_NAME, UI_LANG_COUNT, UI_EDITION_VYR), "");
}

TEST_F(UiTextTable, StartSelectsTheStoredLanguageOrEnglish) {
    struct Case {
        const char* stored;
        int column;
        const char* code;
    } cases[] = {
        {"de", 1, "de"}, {"jp", 6, "jp"}, {"kr", 9, "kr"},    {"zh", 8, "zh"}, {"cn", 7, "cn"},
        {"xx", 0, "en"}, {"ja", 0, "en"}, {nullptr, 0, "en"}, {"", 0, "en"},   {"dex", 0, "en"},
    };
    // Each case starts from French, so a stored code that is not taken shows as English rather
    // than as the previous language. "dex" is not taken here, although lang_code_valid accepts it.
    for (const Case& c : cases) {
        ui_lang_init_with("fr");
        ui_lang_init_with(c.stored);
        EXPECT_EQ(ui_lang_column(), c.column) << (c.stored ? c.stored : "(null)");
        EXPECT_STREQ(ui_lang_code(), c.code) << (c.stored ? c.stored : "(null)");
    }
}

// Start-up takes the language from the parameter store, as a restart after
// a change of the setting does.
class UiLangStart : public ::testing::Test {
  protected:
    std::string root;
    // Each test gets its own directory tree, named through PRINTSRV_ROOT, with the etc and var
    // directories that the store writes under.
    void SetUp() override {
        std::string tmpl = "/tmp/ui_lang_XXXXXX";
        root = mkdtemp(tmpl.data());
        setenv("PRINTSRV_ROOT", root.c_str(), 1);
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/var").c_str(), 0755);
    }
    void TearDown() override {
        // Undoes what start() set in the shared parameter and language state before the tree is
        // removed. A failing rm is reported as a test failure.
        param_visibility_reset();
        params_defaults_load();
        ui_lang_init_with("en");
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    // A start of the program up to the UI language.
    void start() {
        // Product, editions, defaults, then the stored parameters: the language comes last, so it
        // is chosen from what the store held.
        product_params_read(&g_product);
        editions_init();
        editions_select();
        params_defaults_load();
        params_init();
        ui_lang_init();
    }
};

TEST_F(UiLangStart, StoredLanguageIsSelectedAtTheNextStart) {
    start();
    EXPECT_STREQ(ui_lang_code(), "en");  // factory default
    // The store takes only a code that lang_code_valid accepts: "kr" is stored and "ja" refused.
    ASSERT_EQ(params_set("language", "kr", 0), PARAMS_STORED);
    ASSERT_EQ(params_set("language", "ja", 0), PARAMS_REFUSED);
    // A second start reads the store again and selects "kr".
    start();
    EXPECT_STREQ(ui_lang_code(), "kr");
    EXPECT_STREQ(ui_text(TXT_PRINTER, UI_UTF8, -1), "프린터");
}

TEST_F(UiTextTable, StartFillsTheLanguageMap) {
    // Clearing every column first shows that ui_lang_init_with fills them. Each row gets the index
    // of its code in g_ui_lang_codes, or -1 when no column has that code.
    for (LangMapRow& row : g_lang_map) row.column = -1;
    ui_lang_init_with("en");
    int with_column = 0;
    for (const LangMapRow& row : g_lang_map) {
        int expected = -1;
        for (int c = 0; c < UI_LANG_COUNT; ++c)
            if (strcmp(row.code, g_ui_lang_codes[c]) == 0) expected = c;
        EXPECT_EQ(row.column, expected) << "\"" << row.code << "\"";
        with_column += row.column >= 0;
    }
    EXPECT_EQ(with_column, 11);            // the ten codes, "en" twice
    EXPECT_EQ(g_lang_map[11].column, -1);  // "ja"
    // A row's column and its number are separate values: "jp" has column 6 but number 0.
    EXPECT_EQ(g_lang_map[27].column, 6);   // "jp"
    EXPECT_EQ(g_lang_map[27].number, 0);
    EXPECT_EQ(g_lang_map[3].number, 3);  // "de"
}

// ui_lang_select returns the code in force before the call, so a caller can restore it. An unknown
// code, a code without a column and nullptr change nothing but still return the current code.
TEST_F(UiTextTable, SelectSwitchesAndReturnsTheCodeToRestore) {
    EXPECT_STREQ(ui_lang_select("jp"), "en");
    EXPECT_EQ(ui_lang_column(), 6);
    EXPECT_STREQ(ui_lang_select("xx"), "jp");  // unknown: unchanged
    EXPECT_EQ(ui_lang_column(), 6);
    EXPECT_STREQ(ui_lang_select("ja"), "jp");  // known code without a UI column
    EXPECT_EQ(ui_lang_column(), 6);
    EXPECT_STREQ(ui_lang_select(nullptr), "jp");
    EXPECT_STREQ(ui_lang_select("de"), "jp");
    EXPECT_STREQ(ui_text(TXT_HOME, UI_UTF8, -1), "Startseite");

    // A short switch and back: the returned code restores the language in force before.
    const char* previous = ui_lang_select("fr");
    EXPECT_STREQ(ui_lang_code(), "fr");
    ui_lang_select(previous);
    EXPECT_STREQ(ui_lang_code(), "de");
}

TEST_F(UiTextTable, SelectBeforeStartChangesNothing) {
    // With every column at -1, as before any start, no language is current. The code reads "",
    // select neither switches nor fails, and texts come in English.
    for (LangMapRow& row : g_lang_map) row.column = -1;
    EXPECT_STREQ(ui_lang_code(), "");
    EXPECT_STREQ(ui_lang_select("de"), "");
    EXPECT_STREQ(ui_text(TXT_HOME, UI_UTF8, -1), "Home");
}

// Only the first two characters count, and case matters. "dex" is valid, while "DE", one-character
// codes and nullptr give 0.
TEST_F(UiTextTable, LanguageCodeCheckComparesTwoCharacters) {
    struct Case {
        const char* text;
        int valid;
    } cases[] = {
        {"en", 1}, {"kr", 1}, {"jp", 1}, {"zh", 1}, {"dex", 1},   {"ja", 0},
        {"xx", 0}, {"d", 0},  {"", 0},   {"DE", 0}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lang_code_valid(c.text), c.valid) << (c.text ? c.text : "(null)");
}

// Owner texts follow the selected edition, inside translated lines too.
TEST_F(UiTextTable, EditionTextsFollowTheSelectedEdition) {
    EXPECT_STREQ(ui_text(TXT_OWNER_COMPANY, UI_UTF8, -1), "Vyr Example Devices Ltd.");
    ui_edition_select(UI_EDITION_TESSANE);
    EXPECT_STREQ(ui_text(TXT_OWNER_COMPANY, UI_UTF8, -1), "Tessane Example Printers Inc.");
    EXPECT_STREQ(ui_text(TXT_EDITION_WEB_SITE, UI_UTF8, -1), "www.tessane.example");
    ui_edition_select(UI_EDITION_NUV);
    ui_lang_select("de");
    EXPECT_NE(
        strstr(ui_text(TXT_COPYRIGHT_LINE, UI_UTF8, -1), "Nuv Example Imaging Co. Alle Rechte"),
        nullptr);
    ui_lang_select("jp");
    EXPECT_STREQ(ui_text(TXT_COPYRIGHT_LINE, UI_UTF8, -1),
                 "Copyright 2024 Nuv Example Imaging Co. 無断転載を禁じます。");
    // A text of every language: the edition's own.
    EXPECT_STREQ(ui_text(TXT_OWNER_COMPANY, UI_UTF8, -1), "Nuv Example Imaging Co.");
    // An edition number that does not exist selects UI_EDITION_VYR.
    ui_edition_select(42);
    EXPECT_EQ(ui_edition(), UI_EDITION_VYR);
    EXPECT_STREQ(ui_text(TXT_OWNER_PHONE, UI_UTF8, -1), "+00 0000 000-100");
}

// Latin-1 and Roman-8 each give one byte for every non-ASCII letter of the word, and their bytes
// differ.
TEST_F(UiTextTable, Latin1AndRoman8OfAGermanWord) {
    ui_lang_select("de");
    EXPECT_STREQ(ui_text(TXT_SIZE, UI_UTF8, -1), "Größe");
    EXPECT_STREQ(ui_text(TXT_SIZE, UI_LATIN1, -1),
                 "Gr\xF6\xDF"
                 "e");
    EXPECT_STREQ(ui_text(TXT_SIZE, UI_ROMAN8, -1),
                 "Gr\xCE\xDE"
                 "e");
    // The limit counts characters, not bytes: 3 keeps "Gr" and the umlaut, three output bytes from
    // four UTF-8 bytes.
    EXPECT_STREQ(ui_text(TXT_SIZE, UI_LATIN1, 3), "Gr\xF6");
    EXPECT_STREQ(ui_text(TXT_SIZE, 5, -1), "Größe");  // any other mode: UTF-8
}

// A Japanese text gives a single '?'. After ASCII text, the first such character adds one '?' and
// the output ends there.
TEST_F(UiTextTable, ATextOutsideLatin1BecomesOneMark) {
    ui_lang_select("jp");
    EXPECT_STREQ(ui_text(TXT_HOME, UI_LATIN1, -1), "?");
    EXPECT_STREQ(ui_text(TXT_PRINT_SERVER, UI_ROMAN8, -1), "?");
    EXPECT_STREQ(ui_text_8bit("Port 1: プリンター", 0, UI_LATIN1), "Port 1: ?");
}

// A cut, stray or invalid byte ends the output without a mark. A two-byte character outside the
// target set becomes '?' and conversion goes on, while a four-byte one becomes '?' and ends it. A
// limit of 0 or below means no limit, and null input gives "".
TEST_F(UiTextTable, EightBitConversionOfOddInput) {
    struct Case {
        const char* name;
        const char* in;
        int limit;
        int mode;
        const char* out;
    } cases[] = {
        {"ascii", "Paper jam", 0, UI_LATIN1, "Paper jam"},
        {"limit", "Paper jam", 5, UI_LATIN1, "Paper"},
        {"negative limit", "Paper jam", -1, UI_LATIN1, "Paper jam"},
        {"lead byte at the end", "ab\xC3", 0, UI_LATIN1, "ab"},
        {"lead byte without continuation", "a\xC3(b", 0, UI_LATIN1, "a"},
        {"stray continuation", "a\x80z", 0, UI_LATIN1, "a"},
        {"invalid lead byte", "a\xF8z", 0, UI_LATIN1, "a"},
        {"beyond Latin-1 in two bytes", "\xC5\x91z", 0, UI_LATIN1, "?z"},
        {"overlong slash", "a\xC0\xAFz", 0, UI_LATIN1, "a?z"},
        {"four-byte character", "a\xF0\x9F\x96\xA8z", 0, UI_LATIN1, "a?"},
        {"no-break space in Roman-8", "a\xC2\xA0z", 0, UI_ROMAN8, "a z"},
        {"copyright sign in Roman-8", "\xC2\xA9", 0, UI_ROMAN8, "?"},
        {"C1 control copied", "\xC2\x85", 0, UI_ROMAN8, "\x85"},
        {"empty", "", 0, UI_LATIN1, ""},
        {"null", nullptr, 0, UI_LATIN1, ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(ui_text_8bit(c.in, c.limit, c.mode), c.out) << c.name;
}

TEST_F(UiTextTable, ConversionStopsAtTheBufferEnd) {
    // Output lives in a buffer of UI_CONVERT_SIZE bytes, so 3000 bytes of input keep
    // UI_CONVERT_SIZE - 1 of them and the NUL.
    std::string longest(3000, 'x');
    EXPECT_EQ(strlen(ui_text_8bit(longest.c_str(), 0, UI_LATIN1)), size_t{UI_CONVERT_SIZE - 1});
    std::string umlauts;
    for (int i = 0; i < 1500; ++i) umlauts += "\xC3\xBC";
    // The limit of 5000 allows all 1500 characters, yet the buffer still cuts at UI_CONVERT_SIZE -
    // 1. 0xCF is the table's Roman-8 byte for this letter.
    const char* out = ui_text_8bit(umlauts.c_str(), 5000, UI_ROMAN8);
    EXPECT_EQ(strlen(out), size_t{UI_CONVERT_SIZE - 1});
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCF);
}

TEST_F(UiTextTable, Roman8TableMapsEveryLatin1Character) {
    struct Known {
        unsigned latin1, roman8;
    } known[] = {
        {0xE9, 0xC5}, {0xFC, 0xCF}, {0xC4, 0xD8}, {0xDF, 0xDE}, {0xA3, 0xBB},
        {0xF1, 0xB7}, {0xE7, 0xB5}, {0xC9, 0xDC}, {0xB0, 0xB3}, {0xBF, 0xB9},
    };
    // The table holds one Roman-8 byte for each Latin-1 code from 0xA0, indexed by code - 0xA0.
    for (const Known& k : known)
        EXPECT_EQ(g_hp_roman8_from_latin1[k.latin1 - 0xA0], k.roman8) << std::hex << k.latin1;
    bool used[256] = {};
    // Every code from 0xA0 to 0xFF goes through the conversion. It must give the table's byte in
    // Roman-8 and itself in Latin-1.
    for (unsigned c = 0xA0; c <= 0xFF; ++c) {
        std::string in = utf8_of_latin1(c);
        unsigned char r = static_cast<unsigned char>(ui_text_8bit(in.c_str(), 0, UI_ROMAN8)[0]);
        EXPECT_EQ(r, g_hp_roman8_from_latin1[c - 0xA0]) << std::hex << c;
        EXPECT_EQ(static_cast<unsigned char>(ui_text_8bit(in.c_str(), 0, UI_LATIN1)[0]), c);
        // A result from 0xA0 up may stand for one Latin-1 character only; lower results such as a
        // space or '?' may repeat.
        if (r >= 0xA0) {
            EXPECT_FALSE(used[r]) << "Roman-8 code used twice: " << std::hex << unsigned{r};
            used[r] = true;
        }
    }
}

// Texts are used as printf formats: every language must carry exactly the
// English conversions, in the same order, or a page would read the wrong
// argument.  The build checks the text files; this checks the compiled table.
TEST_F(UiTextTable, EveryTranslationKeepsTheEnglishConversions) {
    // Counts the first edition's English texts that hold at least one conversion.
    int formats = 0;
    for (int id = 0; id < UI_TEXT_COUNT; ++id) {
        for (int e = 0; e < UI_EDITION_COUNT; ++e) {
            const char* english = ui_text_entry(static_cast<UiText>(id), 0, e);
            // Every id needs an English text in every edition, and that text may hold no lone '%'.
            ASSERT_STRNE(english, "") << "id " << id << " has no English text";
            std::vector<std::string> expected = conversions(english);
            EXPECT_EQ(std::count(expected.begin(), expected.end(), "!"), 0) << "id " << id;
            if (e == 0 && !expected.empty()) ++formats;
            for (int c = 1; c < UI_LANG_COUNT; ++c) {
                const char* text = ui_text_entry(static_cast<UiText>(id), c, e);
                // An empty translation falls back to English at run time, so only the texts
                // present are compared.
                if (!*text) continue;
                EXPECT_EQ(conversions(text), expected)
                    << "id " << id << " in " << g_ui_lang_codes[c] << ": " << text;
            }
        }
    }
    EXPECT_EQ(formats, 9);  // 77, 99, 120, 121, 340, 351, 353, 474, 476
    // Checks of the helper itself: a length modifier stays with its conversion, and a trailing '%'
    // is a lone one. In "100% done" the space is read as a flag, so "% d" counts as a conversion.
    EXPECT_EQ(conversions("%ld pages"), std::vector<std::string>{"%ld"});
    EXPECT_EQ(conversions("done: 100%"), std::vector<std::string>{"!"});
    EXPECT_EQ(conversions("100% done"), std::vector<std::string>{"% d"});
}

// Printed pages show the Latin-script languages in Latin-1: none of their
// texts may lose a character in the conversion.
TEST_F(UiTextTable, LatinScriptTextsSurviveTheLatin1Conversion) {
    // Columns 0 to 5 are the Latin-script languages. A character lost in the conversion would show
    // as an extra '?', so the count of '?' must be the same before and after.
    for (int id = 0; id < UI_TEXT_COUNT; ++id) {
        for (int c = 0; c <= 5; ++c) {
            const char* text = ui_text_entry(static_cast<UiText>(id), c, UI_EDITION_VYR);
            size_t marks = std::count(text, text + strlen(text), '?');
            const char* out = ui_text_8bit(text, 0, UI_LATIN1);
            EXPECT_EQ(std::count(out, out + strlen(out), '?'), static_cast<long>(marks))
                << "id " << id << " in " << g_ui_lang_codes[c] << ": " << text;
        }
    }
}

}  // namespace
