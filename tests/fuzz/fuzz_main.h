// The fuzz targets of tests/fuzz, linked into one program: each target's
// libFuzzer entry points under names of its own (make_table.py lists them).
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzTarget {
    const char* name;  // the source's name, e.g. "job_table_fuzz"
    int (*one)(const uint8_t* data, size_t size);
    int (*init)(int* argc, char*** argv);  // null where the target has none
};
extern const FuzzTarget g_fuzz_targets[];
extern const int g_fuzz_target_count;
