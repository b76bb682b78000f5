// One IPP request as a peer sends it in an HTTP body over a socket pair:
// the first byte chooses a counted body (bit 0 clear) or a chunked one, and
// whether the peer may print (bit 1); the rest is the body.  The parse runs
// to its status, a job record it took goes back, and the response is
// written.
#include <sys/stat.h>

#include <cstring>

#include "core/connection.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "services/ipp/printer.h"
#include "services/job_table.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mkdir((fuzz_board_root() + "/var/tmp").c_str(), 0755);  // the response spool
    params_defaults_load();
    http_tables_init();
    job_table_load();
    ipp_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    Connection* conn = fuzz_peer_conn(data + 1, size - 1);
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    auto* r = new IppRequest;
    http_connection_init(r, &s);
    if (data[0] & 1)
        r->transfer_encoding = TOK_CHUNKED;
    else
        r->content_length = static_cast<int>(size - 1);
    r->client_allowed = (data[0] & 2) ? 1 : 0;

    ipp_request_reset(r);
    int ok = ipp_parse_request(r);
    FUZZ_CHECK(ok == (r->status < 0x0400));
    FUZZ_CHECK(r->body_bytes_read <= static_cast<int64_t>(size));
    FUZZ_CHECK(strlen(r->user_name) < sizeof r->user_name);
    FUZZ_CHECK(strnlen(r->text, sizeof r->text) < sizeof r->text);
    FUZZ_CHECK(r->unsupported_count <= IPP_LIST_MAX && r->requested_count <= IPP_LIST_MAX);
    FUZZ_CHECK(r->unsupported_names_pos + 1 < IPP_UNSUPPORTED_NAMES_SIZE ||
               r->unsupported_names_pos == 0);
    if (r->job_taken) {  // as the dispatch gives back a record no job runs on
        job_discard(r->job);
        job_release(r->job);
        r->job = nullptr;
    }
    ipp_write_response(r);
    // No record stays taken.
    int free_records = 0;
    for (int i = 0; i < JOB_COUNT; ++i) free_records += job_at(i)->state == JOB_FREE;
    FUZZ_CHECK(free_records == JOB_COUNT);
    ipp_request_free(r);  // lets go of the subscriptions it made
    stream_destroy(&s);
    return 0;
}
