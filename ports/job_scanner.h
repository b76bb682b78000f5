// The job-stream scanner: keyword matchers fed one character at a time that
// recognise the PJL framing of a job ("@PJL ", the universal exit, SIZE= and
// DATA=H counts and the file-system and resource commands that carry data).
// Two scanner records are built at start-up; nothing in the print path feeds
// them yet.  Callable from anywhere: nothing here waits.
#pragma once

#include <cstdint>

// PJL's universal exit, which frames a PJL job: the scanner looks for it,
// the output filters, the binary protocols and the PJL monitor send it.
constexpr char PJL_UEL[] = "\033%-12345X";
constexpr int PJL_UEL_LENGTH = sizeof PJL_UEL - 1;

// What a matcher is looking for.
constexpr int SCAN_KIND_UEL = 0;
constexpr int SCAN_KIND_PJL = 1;
constexpr int SCAN_KIND_COMMAND = 2;  // a command whose data follows
constexpr int SCAN_KIND_SIZE = 4;
constexpr int SCAN_KIND_DATA_HEX = 5;

// Answers of keyword_feed.
constexpr int SCAN_COMPLETE = 0;
constexpr int SCAN_PARTIAL = 1;
constexpr int SCAN_RESTARTED = 2;  // the character is the first one of the text
constexpr int SCAN_MISMATCH = 3;

struct KeywordMatcher {
    const char* text = nullptr;
    int length = 0;
    int position = 0;  // characters matched so far
    int mark = 0;      // characters fed when the current match began
    int kind = 0;
};

constexpr int SCAN_COMMANDS = 7;

struct JobScanner {
    KeywordMatcher pjl, uel, data_hex, size;
    KeywordMatcher commands[SCAN_COMMANDS];
    int fed = 0;        // characters fed so far
    int state = 0;      // 0 looking for a command, 1 reading its count, 2 line end, 3 data
    int hex = 0;        // the count is hexadecimal (DATA=H)
    int64_t count = 0;  // data bytes announced by the command
    int64_t left = 0;   // data bytes still to pass over
};

extern JobScanner g_job_scanners[2];

void keyword_init(KeywordMatcher* m, const char* text, int kind);
int keyword_feed(KeywordMatcher* m, char c, int fed = 0);
void job_scanner_init(JobScanner* s);
// One character of the job stream.  Returns 1 while the character belongs to
// the data of a recognised command, else 0.
int job_scanner_step(JobScanner* s, char c);
// Static initialiser: builds the two scanner records.
void job_scanners_static_init();
