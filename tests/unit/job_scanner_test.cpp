// The job-stream scanner's keyword matchers and its walk over a PJL job.
#include "ports/job_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fed one character at a time: a matching prefix is partial, and an '@' inside the keyword starts
// the match over (restarted). Any other character mismatches, the last character completes, and
// the character after a completion mismatches again.
TEST(KeywordMatcher, AnswersCharacterByCharacter) {
    KeywordMatcher m;
    keyword_init(&m, "@PJL ", SCAN_KIND_PJL);
    struct Step {
        char c;
        int answer;
    } steps[] = {
        {'@', SCAN_PARTIAL}, {'P', SCAN_PARTIAL},  {'@', SCAN_RESTARTED}, {'P', SCAN_PARTIAL},
        {'J', SCAN_PARTIAL}, {'x', SCAN_MISMATCH}, {'@', SCAN_PARTIAL},   {'P', SCAN_PARTIAL},
        {'J', SCAN_PARTIAL}, {'L', SCAN_PARTIAL},  {' ', SCAN_COMPLETE},  {'x', SCAN_MISMATCH},
    };
    for (const auto& s : steps) EXPECT_EQ(keyword_feed(&m, s.c), s.answer) << s.c;
}

// The static set-up fills every scanner in g_job_scanners with the universal exit text and the
// same command table.
TEST(JobScanner, StartUpBuildsBothScanners) {
    job_scanners_static_init();
    for (const auto& s : g_job_scanners) {
        EXPECT_STREQ(s.uel.text, "\033%-12345X");
        EXPECT_EQ(s.commands[6].length, 10);  // "OKIMIBGET "
        EXPECT_EQ(s.commands[5].kind, SCAN_KIND_COMMAND);
    }
}

// Marks which bytes of a job the scanner takes for a command's data.
std::string data_marks(const std::string& job) {
    // One mark per byte of the job, in order, from a freshly initialised scanner.
    JobScanner s;
    job_scanner_init(&s);
    std::string marks;
    for (char c : job) marks += job_scanner_step(&s, c) ? 'D' : '.';
    return marks;
}

// SIZE=3 makes the three bytes after the command's line end its data, and the following '@' is
// scanned again. DATA=H1a counts in hex, 0x1a = 26 bytes.
TEST(JobScanner, PassesOverTheDataOfSizedAndHexCountedCommands) {
    std::string job = "\033%-12345X@PJL FSDOWNLOAD FORMAT:BINARY SIZE=3 NAME=\"0:x\"\nABC@PJL\n";
    std::string marks = data_marks(job);
    EXPECT_EQ(marks.substr(job.find("ABC"), 4), "DDD.");
    job = "@PJL OKIWRITE DATA=H1a\n" + std::string(26, 'z') + "@";
    marks = data_marks(job);
    EXPECT_EQ(marks.substr(job.find('z')), std::string(26, 'D') + ".");
}

TEST(JobScanner, CommandWithoutCountCarriesNoData) {
    EXPECT_EQ(data_marks("@PJL FSAPPEND NAME=x\nABC"), std::string(24, '.'));
}

// fed starts at INT32_MAX and wraps; after 26 bytes it is INT32_MIN + 25, and the data are still
// found across the wrap.
TEST(JobScanner, CharacterCountWrapsAfterTwoGigabytes) {
    JobScanner s;
    job_scanner_init(&s);
    s.fed = INT32_MAX;
    std::string job = "@PJL FSDOWNLOAD SIZE=2\nabX";
    std::string marks;
    for (char c : job) marks += job_scanner_step(&s, c) ? 'D' : '.';
    EXPECT_EQ(marks, std::string(job.size() - 3, '.') + "DD.");
    EXPECT_EQ(s.fed, INT32_MIN + static_cast<int>(job.size()) - 1);
}

}  // namespace
