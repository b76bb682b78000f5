// An uploaded certificate file: the bytes are read as a PEM (or DER)
// certificate by cert_read_info and, when readable, by cert_check_issuer;
// every value then stands terminated inside the record.  The same bytes, in
// a heap block of exactly their length, are searched for the end line as
// cert_install searches its text buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/cert_store.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mkdir((fuzz_board_root() + CERT_DIR).c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    fuzz_put_file("/var/upload.pem", data, size);
    int bits = cert_read_info(0, 0, "/var/upload.pem");
    if (bits >= 0) {
        const CertInfo* r = cert_info_current();
        FUZZ_CHECK(r != nullptr);
        for (int slot = 0; slot < CERT_SLOTS; ++slot) {
            const char* v = cert_info_value(r, slot);
            if (v == nullptr || !*v) continue;
            FUZZ_CHECK(v >= r->pool && v < r->pool + CERT_POOL_SIZE);
            FUZZ_CHECK(memchr(v, '\0', static_cast<size_t>(r->pool + CERT_POOL_SIZE - v)));
        }
        int other = cert_check_issuer(0, "/var/upload.pem");
        FUZZ_CHECK(other == (g_cert_issuer_hash != g_cert_subject_hash ? 1 : 0));
    }
    cert_info_release();

    int length = static_cast<int>(std::min<size_t>(size, CERT_TEXT_SIZE));
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    memcpy(text.get(), data, size);
    int end = cert_text_end(text.get(), length);
    FUZZ_CHECK(end == -1 || (end >= 25 && end <= length));
    return 0;
}
