#!/usr/bin/python3
"""Checks the UI text files and turns them into the C++ table of core/ui_text.

Usage: make_table.py <data directory> <output .cpp> <ids header>
       make_table.py --header <data directory> <ids header>

Reads <data>/ui_texts/<code>.tsv (one file per UI language), the edition texts
<data>/ui_texts/editions.tsv, the names of the text ids
<data>/ui_texts/names.tsv and the Latin-1 to HP Roman-8 table
<data>/hp_roman8.tsv.  The first form writes the table and checks that the
committed header of the id names (core/ui_text_ids.h, the enum UiText) is what
the files make of it; the second form writes that header.  Any inconsistency
stops the build with a message that names the file and line:
  - every language file holds each text id exactly once, in ascending order,
    except the edition ids, which live in editions.tsv only;
  - every text keeps exactly the printf conversions of the English text, in
    the same order (texts are used as formats), and the same HTML tags;
  - "&" only starts a character reference; no control characters, no blanks
    at either end;
  - the texts of the Latin-script languages fit Latin-1, so that printed pages
    can show them;
  - every edition id has a text for every edition, and one translated for a
    language is translated for every language;
  - the Roman-8 table has one row for each of 0xA0..0xFF;
  - every text id, edition ids included, has one name TXT_<CAPITALS>, and no
    two ids share one.
"""

import os
import re
import sys

LANGS = ["en", "de", "fr", "es", "it", "pt", "jp", "cn", "zh", "kr"]
LATIN1_LANGS = {"en", "de", "fr", "es", "it", "pt"}
EDITIONS = ["vyr", "tessane", "nuv"]
TEXT_COUNT = 477

CONVERSION = re.compile(
    r"%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfgGaAcspn])")
ENTITY = re.compile(r"&(?:#\d+|#x[0-9a-fA-F]+|[A-Za-z]+);")
TAG = re.compile(r"</?([A-Za-z]+)")

errors = []


def fail(where, message):
    errors.append(f"{where}: {message}")


def conversions(text):
    """The printf conversions of a text, or None when a '%' starts none."""
    found = CONVERSION.findall(text)
    if text.count("%") != sum(2 if c == "%%" else 1 for c in found):
        return None
    return found


def check_text(where, text, latin1):
    if text != text.strip():
        fail(where, "blanks at the start or end of the text")
    if any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in text):
        fail(where, "control character in the text")
    if "&" in text and len(ENTITY.findall(text)) != text.count("&"):
        fail(where, "'&' that does not start a character reference")
    if conversions(text) is None:
        fail(where, "'%' that starts no printf conversion")
    if latin1 and any(ord(c) > 0xFF for c in text):
        fail(where, "character outside Latin-1 (printed pages cannot show it)")


def read_rows(path, columns):
    rows = []
    with open(path, encoding="utf-8", errors="strict") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != columns:
                fail(f"{path}:{number}", f"expected {columns} tab-separated fields")
                continue
            rows.append((f"{path}:{number}", fields))
    return rows


def read_editions(path):
    """{id: {(edition, lang): text}} with '*' for every edition or language."""
    table = {}
    for where, (id_text, edition, lang, text) in read_rows(path, 4):
        if not id_text.isdigit() or int(id_text) >= TEXT_COUNT:
            fail(where, f"bad text id {id_text!r}")
            continue
        if edition not in EDITIONS and edition != "*":
            fail(where, f"unknown edition {edition!r}")
        if lang not in LANGS and lang != "*":
            fail(where, f"unknown language {lang!r}")
        if not text:
            fail(where, "empty edition text")
        check_text(where, text, lang in LATIN1_LANGS or lang == "*")
        if "%" in text:
            fail(where, "edition texts are not formats and carry no '%'")
        key = (edition, lang)
        entry = table.setdefault(int(id_text), {})
        if key in entry:
            fail(where, f"second text for id {id_text}, edition {edition}, language {lang}")
        entry[key] = text
    return table


def resolve_edition(rows, edition, lang):
    for key in ((edition, lang), (edition, "*"), ("*", lang), ("*", "*")):
        if key in rows:
            return rows[key]
    return None


def read_language(path, expected_ids):
    texts = {}
    last = -1
    for where, (id_text, text) in read_rows(path, 2):
        if not id_text.isdigit():
            fail(where, f"bad text id {id_text!r}")
            continue
        i = int(id_text)
        if i <= last:
            fail(where, f"id {i} out of order or repeated")
        last = max(last, i)
        if i not in expected_ids:
            fail(where, f"id {i} is not a language text (out of range or an edition id)")
        texts[i] = text
    missing = sorted(expected_ids - texts.keys())
    if missing:
        fail(path, f"ids missing: {missing}")
    return texts


def read_roman8(path):
    table = []
    for where, (latin1, roman8, _name) in read_rows(path, 3):
        try:
            a, b = int(latin1, 16), int(roman8, 16)
        except ValueError:
            fail(where, "codes must be hexadecimal")
            continue
        if a != 0xA0 + len(table):
            fail(where, f"expected the row for 0x{0xA0 + len(table):02X}")
        if not 0x20 <= b <= 0xFF or 0x7F <= b < 0xA0:
            fail(where, "Roman-8 code must be printable")
        table.append(b)
    if len(table) != 96:
        fail(path, "needs 96 rows, 0xA0..0xFF")
    mapped = [b for b in table if b >= 0xA0]
    if len(mapped) != len(set(mapped)):
        fail(path, "two Latin-1 characters map to the same Roman-8 code")
    return table


NAME = re.compile(r"TXT_[A-Z0-9_]+")


def read_names(path):
    """{id: name} for every text id."""
    names = {}
    seen = {}
    for where, (id_text, name) in read_rows(path, 2):
        if not id_text.isdigit() or int(id_text) >= TEXT_COUNT:
            fail(where, f"bad text id {id_text!r}")
            continue
        i = int(id_text)
        if not NAME.fullmatch(name) or name == "TXT_NONE":
            fail(where, f"bad name {name!r} (TXT_ and capitals, digits, '_'; not TXT_NONE)")
        if i in names:
            fail(where, f"second name for id {i}")
        if name in seen:
            fail(where, f"name {name} already names id {seen[name]}")
        names[i] = name
        seen[name] = i
    missing = sorted(set(range(TEXT_COUNT)) - names.keys())
    if missing:
        fail(path, f"ids without a name: {missing}")
    return names


def ids_header(names, english, editions):
    """The enum of the text ids, each with its English text (or the maker's
    edition text) as a comment."""
    out = []
    out.append("// Generated from data/ui_texts/names.tsv, en.tsv and editions.tsv by")
    out.append("// data/ui_texts/make_table.py; edit those files, then write this one with")
    out.append("//   data/ui_texts/make_table.py --header data core/ui_text_ids.h")
    out.append("// The build stops while it differs from what the script writes.")
    out.append("// clang-format off")
    out.append("#pragma once")
    out.append("")
    out.append("// The UI text ids of core/ui_text.h, each named for what it says (the")
    out.append("// comment is the English text).  ui_text takes a UiText, not a number.")
    out.append("enum UiText : int {")
    out.append("    TXT_NONE = -1,  // no text: a row without a label")
    for i in range(TEXT_COUNT):
        if i in editions:
            text = "edition text: " + resolve_edition(editions[i], "vyr", "en")
        else:
            text = english.get(i, "")
        if len(text) > 72:
            text = text[:69] + "..."
        text = text.rstrip("\\")  # a backslash would carry the comment onto the next line
        out.append(f"    {names.get(i, f'TXT_UNNAMED_{i}')} = {i},  // {text}")
    out.append("};")
    return "\n".join(out) + "\n"


def c_string(text):
    if text is None:
        return "nullptr"
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    write_header = len(sys.argv) == 4 and sys.argv[1] == "--header"
    if write_header:
        data, output, header = sys.argv[2], None, sys.argv[3]
    elif len(sys.argv) == 4:
        data, output, header = sys.argv[1], sys.argv[2], sys.argv[3]
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    editions = read_editions(os.path.join(data, "ui_texts", "editions.tsv"))
    for i, rows in sorted(editions.items()):
        for e in EDITIONS:
            if resolve_edition(rows, e, "en") is None:
                fail("editions.tsv", f"id {i} has no text for edition {e}")
            translated = {lang for (ed, lang) in rows if ed in (e, "*") and lang != "*"}
            untranslated = [lang for lang in LANGS[1:] if lang not in translated]
            if translated and untranslated:
                fail("editions.tsv", f"id {i} of edition {e} has no text for "
                     f"{', '.join(untranslated)}")

    language_ids = set(range(TEXT_COUNT)) - editions.keys()
    columns = {}
    for lang in LANGS:
        columns[lang] = read_language(os.path.join(data, "ui_texts", lang + ".tsv"), language_ids)
    english = columns["en"]
    for i in sorted(language_ids):
        if not english.get(i):
            fail("en.tsv", f"id {i} has no English text")
        for lang in LANGS:
            text = columns[lang].get(i, "")
            if not text:
                continue
            where = f"{lang}.tsv id {i}"
            check_text(where, text, lang in LATIN1_LANGS)
            ref = english.get(i, "")
            if conversions(text) != conversions(ref):
                fail(where, f"printf conversions {conversions(text)} differ from English "
                            f"{conversions(ref)}")
            if TAG.findall(text) != TAG.findall(ref):
                fail(where, "HTML tags differ from English")

    roman8 = read_roman8(os.path.join(data, "hp_roman8.tsv"))
    names = read_names(os.path.join(data, "ui_texts", "names.tsv"))

    if errors:
        for e in errors:
            print("ui texts: " + e, file=sys.stderr)
        sys.exit(1)

    header_text = ids_header(names, english, editions)
    if write_header:
        write_if_changed(header, header_text)
        return
    try:
        with open(header, encoding="utf-8") as f:
            committed = f.read()
    except FileNotFoundError:
        committed = None
    if committed != header_text:
        print(f"ui texts: {header} differs from what the text files make of it; write it with\n"
              f"  data/ui_texts/make_table.py --header data {header}", file=sys.stderr)
        sys.exit(1)

    out = []
    out.append("// Generated from data/ui_texts/*.tsv and data/hp_roman8.tsv by")
    out.append("// data/ui_texts/make_table.py; edit those files, not this one.")
    out.append('#include "core/ui_text.h"')
    out.append("")
    out.append("const char* const g_ui_texts[UI_TEXT_COUNT][UI_LANG_COUNT] = {")
    for i in range(TEXT_COUNT):
        if i in editions:
            out.append(f"    /* {i}: edition text */ {{}},")
            continue
        cells = ", ".join(c_string(columns[lang].get(i, "")) for lang in LANGS)
        out.append(f"    /* {i} */ {{{cells}}},")
    out.append("};")
    out.append("")
    out.append("const UiEditionText g_ui_edition_texts[] = {")
    for i, rows in sorted(editions.items()):
        out.append(f"    {{{i}, {{")
        for e in EDITIONS:
            cells = ", ".join(c_string(resolve_edition(rows, e, lang)) for lang in LANGS)
            out.append(f"        {{{cells}}},")
        out.append("    }},")
    out.append("};")
    out.append("const int g_ui_edition_text_count = "
               f"{len(editions)};")
    out.append("")
    out.append("const unsigned char g_hp_roman8_from_latin1[96] = {")
    for k in range(0, 96, 8):
        out.append("    " + ", ".join(f"0x{b:02X}" for b in roman8[k:k + 8]) + ",")
    out.append("};")
    write_if_changed(output, "\n".join(out) + "\n")


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
