// The parameter store "/etc/params.dat" as the program finds it at start: the
// first input byte is the harness's own, the rest is the file.  Either the
// image is applied to the settings directly, or the program starts on it
// (read, repair of a torn tail, apply) and then stores a setting (append or
// compaction).  Afterwards the file must be a whole store: complete pairs,
// then nothing but 0xFF.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The end of the complete pairs at the start of an image.
size_t pairs_end(const std::string& f) {
    size_t p = 0;
    while (p < f.size() && f[p] != '\0' && f[p] != '\xff') {
        size_t k = f.find('\0', p);
        if (k == std::string::npos || k + 1 >= f.size()) break;
        size_t v = f.find('\0', k + 1);
        if (v == std::string::npos) break;
        p = v + 1;
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    std::ofstream(root + "/proc/product_params")
        << "product_name=Test Server\ndefault_name=PS-0815\ndevice_types=UUC\nusb_ports_phy=2\n";
    product_params_read(&g_product);
    editions_init();
    editions_select();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2 * PARAM_STORE_SIZE) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    params_defaults_load();

    if (control & 1) {
        // A store image in a heap block of exactly its size.
        std::string image(reinterpret_cast<const char*>(data), size);
        params_apply_store(reinterpret_cast<const uint8_t*>(image.data()), image.size(),
                           (control >> 1) & 1);
        return 0;
    }

    const std::string store = fuzz_board_root() + "/etc/params.dat";
    fuzz_put_file("/etc/params.dat", data, size);
    params_init();
    std::string f = read_file(store);
    FUZZ_CHECK(f.size() == PARAM_STORE_SIZE);
    size_t end = pairs_end(f);
    FUZZ_CHECK(f.find_first_not_of('\xff', end) == std::string::npos);

    // A setting stored on top: the file stays whole and the value is the
    // newest pair of its key.
    // A store full of distinct keys may have no room even after compaction.
    const char* value =
        (control & 2) ? "A system contact of sixty characters or so, for compaction" : "fuzz";
    int r = params_set("sys_contact", value, 1);
    FUZZ_CHECK(r == PARAMS_STORED || r == PARAMS_UNCHANGED || r == PARAMS_REFUSED ||
               r == PARAMS_STORE_FAILED);
    f = read_file(store);
    FUZZ_CHECK(f.size() == PARAM_STORE_SIZE);
    end = pairs_end(f);
    FUZZ_CHECK(f.find_first_not_of('\xff', end) == std::string::npos);
    if (r == PARAMS_STORED) {
        std::string pair = std::string("sys_contact") + '\0' + value + '\0';
        FUZZ_CHECK(end >= pair.size() && f.compare(end - pair.size(), pair.size(), pair) == 0);
    }
    return 0;
}
