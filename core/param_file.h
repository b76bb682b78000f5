// Whole parameter files.  A file of "key = value" lines uploaded over the
// web, put over FTP as "parameters" or sent in a mail command is taken
// whole: every line is checked before any is stored, with the store's own
// checks (params_check) and the value check the assembly gives (the forms'
// checks, so that a file is held to what a form is held to), and a file
// with any line that cannot be taken stores nothing.  The result names each
// refused line with its reason, or what was stored and what was in force
// already.  Each way in reads its lines by its own syntax and answers in its
// own form; the checking, the storing and the words are here.
//
// Anywhere (never waits).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The most bytes of a parameter file the FTP server and the mail commands take.
constexpr size_t PARAMS_FILE_MAX = 65536;

// One line of a file that was not skipped (blank lines and comments are).
struct ParamFileLine {
    int line = 0;  // from 1
    std::string key;
    std::string value;
    // Set by the reader for a line it could not read as a pair: why (an
    // English phrase, "not of the form \"key = value\""); the key may be empty.
    std::string refused;
};

struct ParamFileRefusal {
    int line;
    std::string key;     // empty when the line has none
    std::string reason;  // an English phrase that follows the key
};

struct ParamFileResult {
    std::vector<ParamFileRefusal> refused;  // in line order; nothing was stored when any
    std::vector<std::string> stored;        // the keys as the file gave them, in order
    std::vector<std::string> unchanged;
    bool failed = false;  // the store could not be written (busy, full): only `stored` was stored
    // The file's settings do not fit in the store together: nothing was
    // stored (failed is set too).
    bool full = false;
};

// A check of a value beyond its row's type and limits: 0 when it may be
// stored, -1 with the reason (an English phrase, cut to size).  lookup gives
// the value the same file gives another key (null when none), so that a
// port is compared with the ports the same file sets.
using ParamLookup = const char* (*)(const char* key, void* context);
using ParamValueCheck = int (*)(const char* key, const char* text, ParamLookup lookup,
                                void* context, char* reason, size_t size);
// Given by the assembly at start-up (none until then; nullptr removes it).
void params_on_value_check(ParamValueCheck check);

// For each line, "" when it may be stored, else why not: the reader's
// reason, a key the device does not know or does not offer, a value with a
// NUL, a value the value check or the store refuses.  "*****" for a secret
// stands for the one in force.
std::vector<std::string> params_file_check(const std::vector<ParamFileLine>& lines);

// Checks every line; when none is refused, the store can be opened and it
// has room for all of them, stores each pair in order with params_set.  A
// key given more than once is stored (and listed) once, by its last line.  A
// stored ip_addr also stores ip_set_by as set_by, when given.
ParamFileResult params_file_store(const std::vector<ParamFileLine>& lines, const char* set_by);

// Why a file longer than PARAMS_FILE_MAX is refused: "goes on past the
// 65536 bytes a parameter file may hold".
std::string params_file_over_reason();

// "Line 3: ip_gate is not an IPv4 address ..." (without the key when the
// line has none).  The key is given as the file gave it.
std::string params_file_refusal_text(const ParamFileRefusal& refusal);

// The result in lines of printable ASCII for a reply (other bytes of a key
// become "?", a long key is cut): "Nothing was stored. Refused lines:" and
// one line for each; or "Stored: ..." and "Unchanged: ..." with the keys,
// which go on in further lines, indented, to keep each line within width;
// "The settings could not be stored." when the store failed, with why when
// they do not fit in it.
std::vector<std::string> params_file_report(const ParamFileResult& result, size_t width);
