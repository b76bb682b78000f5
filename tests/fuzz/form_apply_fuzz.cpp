// A configuration form's query as a peer sends it: every pair applied with
// apply_form_field through the real params_set on a memory-backed board
// root, and each value read as an LRS key by quoted_hex_parse and written
// back.  The input is the query; the store starts from the defaults.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/form_apply.h"
#include "web/page_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    std::ofstream(root + "/proc/product_params")
        << "product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n";
    product_params_read(&g_product);
    editions_init();
    editions_select();
    page_table_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > WEB_QUERY_SIZE - 1) return 0;
    unlink((fuzz_board_root() + "/etc/params.dat").c_str());
    params_defaults_load();
    params_init();
    std::string query(reinterpret_cast<const char*>(data), size);
    query = query.c_str();  // the query area ends at the first NUL

    WebConnection wc;
    char name[64], value[WEB_QUERY_SIZE];
    for (const char* p = query.c_str(); *p;) {
        int n = apply_form_field(&wc, p, name, sizeof name, value, sizeof value);
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= strlen(p));
        FUZZ_CHECK(strlen(name) < sizeof name && strlen(value) < sizeof value);
        p += n;
        uint8_t key[LRS_KEY_BYTES];
        int count = quoted_hex_parse(value, key);
        FUZZ_CHECK(count >= 0 && count <= LRS_KEY_BYTES);
        char text[16];
        FUZZ_CHECK(quoted_hex_format(key, count, text, sizeof text) <
                   static_cast<int>(sizeof text));
    }
    return 0;
}
