// The job-stream scanner fed a job's bytes one character at a time.
#include <cstring>

#include "ports/job_scanner.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Every matcher keeps a non-null text whose length equals its strlen, and its position stays
// strictly below that length.
void check_matcher(const KeywordMatcher& m) {
    FUZZ_CHECK(m.text && m.length == static_cast<int>(strlen(m.text)));
    FUZZ_CHECK(m.position >= 0 && m.position < m.length);
}

}  // namespace

// Bytes are fed one at a time. A step returns 1 exactly when the state before the byte was 3, so
// data_bytes counts the command data bytes passed over. The fed counter must match every byte
// given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JobScanner s;
    job_scanner_init(&s);
    int64_t data_bytes = 0;
    for (size_t i = 0; i < size; ++i) {
        int was = s.state;
        int r = job_scanner_step(&s, static_cast<char>(data[i]));
        FUZZ_CHECK(r == 0 || r == 1);
        FUZZ_CHECK(r == (was == 3 ? 1 : 0));  // only a command's data bytes are passed over
        FUZZ_CHECK(s.state >= 0 && s.state <= 3);
        FUZZ_CHECK(s.count >= 0 && s.left >= 0);
        data_bytes += r;
    }
    FUZZ_CHECK(s.fed == static_cast<int>(size));
    FUZZ_CHECK(data_bytes <= static_cast<int64_t>(size));
    check_matcher(s.pjl);
    check_matcher(s.uel);
    check_matcher(s.data_hex);
    check_matcher(s.size);
    for (const KeywordMatcher& m : s.commands) check_matcher(m);
    return 0;
}
