// libFuzzer's entry points for the program that holds every fuzz target: the
// target is the one named by PRINTSRV_FUZZ_TARGET, or else by the name the
// program was called by (build-test/job_table_fuzz is a link to it).  An
// unknown name ends the program with the list of targets.
#include "fuzz_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const FuzzTarget* g_target = nullptr;

const FuzzTarget* target_named(const char* name) {
    for (int i = 0; i < g_fuzz_target_count; ++i)
        if (strcmp(g_fuzz_targets[i].name, name) == 0) return &g_fuzz_targets[i];
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* name = getenv("PRINTSRV_FUZZ_TARGET");
    if (!name || !*name) {
        const char* called = (*argv)[0];
        const char* slash = strrchr(called, '/');
        name = slash ? slash + 1 : called;
    }
    g_target = target_named(name);
    if (!g_target) {
        fprintf(stderr,
                "no fuzz target \"%s\"; call the program by a target's name or set "
                "PRINTSRV_FUZZ_TARGET to one of:\n",
                name);
        for (int i = 0; i < g_fuzz_target_count; ++i)
            fprintf(stderr, "  %s\n", g_fuzz_targets[i].name);
        exit(2);
    }
    return g_target->init ? g_target->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return g_target->one(data, size);
}
