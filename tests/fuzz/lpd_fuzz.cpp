// The LPD server's readers of client bytes: the count and file name of a
// sub-command line, and the control-file reader, over a stream that holds
// the input and then ends; the input also goes into the banner page as its
// texts.
#include <cstring>
#include <string>

#include "core/stream.h"
#include "services/job_table.h"
#include "services/lpd.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stream.h"

namespace {

// No control character but the tab: the names keep other bytes as they came.
bool printable_text(const char* text) {
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    ConnStream s;
    fuzz_stream_hold(&s, data, size);
    int64_t count = -1;
    char name[LPD_NAME_SIZE];
    if (lpd_read_file_line(&s, &count, name, sizeof name)) {
        FUZZ_CHECK(count >= 0);
        FUZZ_CHECK(strlen(name) < sizeof name && name[0]);
    }
    // The rest of the input as a control file.
    PrintJob job;
    job_clear(&job);
    lpd_control_lines(&s, &job, count > 0 ? count : 0);
    FUZZ_CHECK(strlen(job.name) < sizeof job.name && printable_text(job.name));
    FUZZ_CHECK(strlen(job.user) < sizeof job.user && printable_text(job.user));
    FUZZ_CHECK(strlen(job.host) < sizeof job.host && printable_text(job.host));
    buf_release(&s.buffer);

    std::string text(reinterpret_cast<const char*>(data), size);
    char page[LPD_BANNER_SIZE];
    for (int type : {0, 1, 2}) {
        size_t n = lpd_banner_text(page, sizeof page, type, job.name, size, text.c_str(),
                                   text.c_str() + text.size() / 2);
        FUZZ_CHECK(n < sizeof page && page[n] == '\0');
    }
    return 0;
}
