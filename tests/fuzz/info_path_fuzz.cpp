// A directory-browser or file-view query on a scratch board root that holds
// links out of it (absolute, relative, through ".."): every path the views
// would open lies inside the root.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "web/info_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    mkdir((root + "/var/dir").c_str(), 0755);
    const char* links[][2] = {{"/etc", "/var/abs"},
                              {"../../../../../../..", "/var/up"},
                              {"../etc", "/var/in"},
                              {"../../var/up", "/var/dir/deep"}};
    for (const auto& l : links)
        if (symlink(l[0], (root + l[1]).c_str()) != 0) abort();
    fuzz_put_file("/etc/hosts", reinterpret_cast<const uint8_t*>("h"), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    std::string query(reinterpret_cast<const char*>(data), size);
    query = query.c_str();  // a query is a text
    std::string machine, shown;
    if (!info_board_path(query.c_str(), &machine, &shown)) return 0;
    char root[PATH_MAX];
    FUZZ_CHECK(realpath(fuzz_board_root().c_str(), root) != nullptr);
    size_t n = strlen(root);
    FUZZ_CHECK(machine.compare(0, n, root) == 0);
    FUZZ_CHECK(machine.size() == n || machine[n] == '/');
    FUZZ_CHECK(!shown.empty() && shown[0] == '/');
    FUZZ_CHECK(shown.find(root) == std::string::npos);
    return 0;
}
