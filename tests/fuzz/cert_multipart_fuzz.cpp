// A certificate page's upload as a peer sends it, over a socket pair: the
// request head, then cert_multipart_read collecting the certificate part,
// the PKCS#12 file and its password to the body's end.  Whatever arrives,
// a certificate text is only kept whole and within its buffer, and nothing
// is kept from a body that did not end at its closing delimiter.
#include <cstring>
#include <string>

#include "core/cert_store.h"
#include "core/connection.h"
#include "core/http_message.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"
#include "web/cert_pages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_board_root();
    params_defaults_load();
    http_tables_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * CERT_BODY_MAX) return 0;
    Connection* conn = fuzz_peer_conn(data, size);
    auto* wc = new WebConnection;
    ConnStream* s = &wc->conn_stream;
    stream_init(s);
    stream_attach(s, conn, nullptr);
    http_connection_init(wc, s);
    http_request_parse(wc, nullptr);
    if (http_multipart_ok(wc)) {
        http_body_bound(wc);
        CertUpload u;
        cert_multipart_read(wc, &u);
        FUZZ_CHECK(u.pem.size() <= static_cast<size_t>(CERT_TEXT_SIZE));
        FUZZ_CHECK(u.pkcs12.size() <= CERT_BODY_MAX && u.password.size() <= CERT_BODY_MAX);
        FUZZ_CHECK(!u.pem_found || u.pem_given);
        size_t units = form_text_units(u.password.data(), u.password.size());
        FUZZ_CHECK(units <= u.password.size() && units * 3 >= u.password.size());
        FUZZ_CHECK(u.password_bad == (units > CERT_PASSWORD_MAX));
        if (u.pem_found) {
            FUZZ_CHECK(u.pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0) == 0);
            FUZZ_CHECK(cert_text_end(u.pem.data(), static_cast<int>(u.pem.size())) > 0);
        }
        if (!u.complete) FUZZ_CHECK(!u.pem_found && u.pem.empty() && u.pkcs12.empty());
    }
    stream_destroy(s);
    delete wc;
    return 0;
}
