// Shared by the fuzz targets: a check that stops the run with a report (the
// fuzzer then keeps the input that broke it), a fresh board root for the
// targets that read board files, and the hooks that the program's assembly
// gives the floors, installed before the first input as in the program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/hooks.h"

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// A board root made once per process, memory-backed when the machine has it;
// PRINTSRV_ROOT points at it.  Returns the root.
inline const std::string& fuzz_board_root() {
    static const std::string root = [] {
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/printsrv-fuzz-XXXXXX"
                                                         : "/tmp/printsrv-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        for (const char* d : {"/etc", "/var", "/tmp", "/flash", "/proc"})
            mkdir((tmpl + d).c_str(), 0755);
        setenv("PRINTSRV_ROOT", tmpl.c_str(), 1);
        // Removed at exit; a crash leaves it behind in /dev/shm or /tmp.
        atexit([] {
            std::string cmd = "rm -rf '" + std::string(getenv("PRINTSRV_ROOT")) + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove the fuzz board root\n");
        });
        return tmpl;
    }();
    return root;
}

// Writes bytes to a file of the board root.
inline void fuzz_put_file(const std::string& board_path, const uint8_t* data, size_t size) {
    std::string path = fuzz_board_root() + board_path;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// Installed once per process, before the fuzzer runs.
inline const bool g_fuzz_assembly_hooks = (assembly_hooks_install(), true);
