/*
 * Feeds a job stream one character at a time through keyword matchers to find PJL commands that
 * announce a data count, and marks the bytes of that data. job_scanner_step runs a four-state
 * machine. State 0 watches for the universal exit and the command texts. State 1 reads the rest of
 * the command line for SIZE= or DATA=H, state 2 gathers the count's digits, and state 3 passes
 * over that many bytes. job_scanner_init must set up a scanner's matchers before its first step.
 */
#include "ports/job_scanner.h"

#include <cctype>
#include <cstring>

#include "core/utils.h"

JobScanner g_job_scanners[2];

namespace {

// The commands are tried in this order in state 0; the first to complete moves the scanner to
// state 1.
const char* const COMMAND_TEXTS[SCAN_COMMANDS] = {
    "FSAPPEND ",         "FSDOWNLOAD ",
    "OKIRESOURCEWRITE ", "OKIRESOURCEREADDATA ",
    "OKIWRITE ",         "COMMENT //OKI/PASSOVER ",
    "OKIMIBGET ",
};

}  // namespace

void keyword_init(KeywordMatcher* m, const char* text, int kind) {
    m->text = text;
    m->length = static_cast<int>(strlen(text));
    m->position = 0;
    m->mark = 0;
    m->kind = kind;
}

// A matcher with no text never matches. On a mismatch the character is tried again as the text's
// first one, so "SSIZE=" still finds SIZE=; mark keeps the fed count at which the current match
// began.
int keyword_feed(KeywordMatcher* m, char c, int fed) {
    if (m->length == 0) return SCAN_MISMATCH;
    if (c == m->text[m->position]) {
        if (m->position == 0) m->mark = fed;
        if (++m->position == m->length) {
            m->position = 0;
            return SCAN_COMPLETE;
        }
        return SCAN_PARTIAL;
    }
    if (c == m->text[0]) {
        m->mark = fed;
        m->position = 1;
        // A one-character text completes on its restart character alone.
        if (m->length == 1) {
            m->position = 0;
            return SCAN_COMPLETE;
        }
        return SCAN_RESTARTED;
    }
    m->position = 0;
    return SCAN_MISMATCH;
}

void job_scanner_init(JobScanner* s) {
    *s = JobScanner{};
    keyword_init(&s->pjl, "@PJL ", SCAN_KIND_PJL);
    keyword_init(&s->uel, PJL_UEL, SCAN_KIND_UEL);
    keyword_init(&s->data_hex, "DATA=H", SCAN_KIND_DATA_HEX);
    keyword_init(&s->size, "SIZE=", SCAN_KIND_SIZE);
    for (int i = 0; i < SCAN_COMMANDS; ++i)
        keyword_init(&s->commands[i], COMMAND_TEXTS[i], SCAN_KIND_COMMAND);
}

int job_scanner_step(JobScanner* s, char c) {
    int fed = s->fed;
    // The count wraps after 2 GB of job data instead of overflowing.
    s->fed = static_cast<int>(static_cast<unsigned>(fed) + 1u);
    switch (s->state) {
        case 0:  // looking for a command that carries data
            keyword_feed(&s->pjl, c, fed);
            if (keyword_feed(&s->uel, c, fed) == SCAN_COMPLETE) {
                // A universal exit drops every partial command match, so that no command match
                // runs across it.
                for (auto& m : s->commands) m.position = 0;
                return 0;
            }
            for (auto& m : s->commands) {
                if (keyword_feed(&m, c, fed) == SCAN_COMPLETE) {
                    s->state = 1;
                    s->count = 0;
                    s->hex = 0;
                    // Partial matches of SIZE= and DATA=H left from earlier text would otherwise
                    // complete too early on this command's line.
                    s->size.position = s->data_hex.position = 0;
                    return 0;
                }
            }
            return 0;
        case 1:  // reading the command up to its SIZE= or DATA=H count and the line end
            if (c == '\n') {
                // A line with no count, or a count of 0, goes back to state 0 without a data
                // phase.
                s->left = s->count;
                s->state = s->left > 0 ? 3 : 0;
                return 0;
            }
            if (keyword_feed(&s->size, c, fed) == SCAN_COMPLETE) {
                s->hex = 0;
                s->count = 0;
                s->state = 2;
            } else if (keyword_feed(&s->data_hex, c, fed) == SCAN_COMPLETE) {
                s->hex = 1;
                s->count = 0;
                s->state = 2;
            }
            return 0;
        case 2: {  // the count's digits, then the rest of the line
            // Decimal example: SIZE=12 gives 1, then 1*10+2 = 12.
            int v = s->hex ? hex_value(c) : (isdigit(static_cast<unsigned char>(c)) ? c - '0' : -1);
            if (v >= 0) {
                // Counts beyond 2^40 bytes are not real jobs: stop growing.
                if (s->count < (int64_t{1} << 40)) s->count = s->count * (s->hex ? 16 : 10) + v;
                return 0;
            }
            // The first non-digit ends the count; a later SIZE= or DATA=H on the same line starts
            // the count again from zero.
            s->state = 1;  // back to the line, which ends the command
            if (c == '\n') {
                s->left = s->count;
                s->state = s->left > 0 ? 3 : 0;
            }
            return 0;
        }
        default:  // the command's data bytes
            // Example: a count of 3 makes the three characters after the newline return 1, and the
            // third one returns the scanner to state 0.
            if (--s->left <= 0) s->state = 0;
            return 1;
    }
}

void job_scanners_static_init() {
    for (auto& s : g_job_scanners) job_scanner_init(&s);
}
