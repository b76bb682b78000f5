// What the certificate pages read from a peer before acting: the query
// pairs through the decode-only reader with the CA file name check, and an
// uploaded part's certificate text.  The input's first byte picks the
// reader; the rest is the query or the part.
#include <cstring>
#include <string>

#include "core/cert_store.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/cert_pages.h"
#include "web/form_apply.h"
#include "web/request_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    if (data[0] & 1) {
        std::string pem;
        int r = cert_pem_extract(rest, length, &pem);
        FUZZ_CHECK(r >= -1 && r <= 1);
        FUZZ_CHECK(pem.size() <= static_cast<size_t>(CERT_TEXT_SIZE));
        if (r == 1) {
            FUZZ_CHECK(pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0) == 0);
            FUZZ_CHECK(pem.find("-----END CERTIFICATE-----") != std::string::npos);
            FUZZ_CHECK(pem.size() >= 2 && pem.compare(pem.size() - 2, 2, "\r\n") == 0);
        } else {
            FUZZ_CHECK(pem.empty());
        }
        return 0;
    }
    if (length > WEB_QUERY_SIZE - 1) return 0;
    std::string query(rest, length);
    query = query.c_str();
    char name[64], value[512];
    for (const char* p = query.c_str(); *p;) {
        int n = form_pair_read(p, name, sizeof name, value, sizeof value);
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= strlen(p));
        FUZZ_CHECK(strlen(name) < sizeof name && strlen(value) < sizeof value);
        p += n;
        if (ca_cert_name_ok(value)) {
            // Only a bare file name of the certificate directory passes.
            FUZZ_CHECK(strlen(value) == 10 && !strchr(value, '/') && value[0] != '.');
        }
        char field[512];
        memcpy(field, value, sizeof field);
        if (cert_field_clean(field)) {
            for (const char* c = field; *c; ++c)
                FUZZ_CHECK(static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f);
            size_t f = strlen(field);
            FUZZ_CHECK(f == 0 || (field[0] != ' ' && field[f - 1] != ' '));
        }
        cert_key_bits_choice(value);
    }
    return 0;
}
