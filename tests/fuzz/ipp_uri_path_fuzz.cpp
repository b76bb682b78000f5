// A request path or a URI as a client writes it: the path parse, and the
// printer and job a URI names.
#include <cstring>
#include <string>

#include "core/param_table.h"
#include "services/ipp/printer.h"
#include "services/job_table.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    job_table_load();
    ipp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* path = text.c_str();
    int number = -1;
    int kind = ipp_parse_uri_path(path, &number);
    FUZZ_CHECK(kind == IPP_TARGET_INVALID || kind == IPP_TARGET_PRINTER || kind == IPP_TARGET_JOB);
    if (kind == IPP_TARGET_PRINTER) FUZZ_CHECK(number >= 0 && number < IPP_PRINTERS);
    if (kind == IPP_TARGET_JOB) FUZZ_CHECK(number >= 0);
    IppPrinter* p = ipp_printer_from_uri(path);
    FUZZ_CHECK(!p || (p >= g_ipp_printers && p < g_ipp_printers + IPP_PRINTERS));
    FUZZ_CHECK(ipp_job_from_uri(path) == nullptr);  // the table holds no job
    return 0;
}
