// One datagram to the SLP responder, answered through a sender that records
// the reply: a reply goes only to a version 1 service request, is a well
// formed service reply that keeps the request's dialect, language, encoding
// and transaction id, and an address it gives the device is one that keeps
// the device reachable, taken only while no password is set.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "board/wire.h"
#include "core/buffer.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/ipv4_config.h"
#include "net/slp.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::vector<uint8_t> g_reply;
int g_sends = 0;
int record(uint32_t, uint16_t, const uint8_t* data, int length) {
    ++g_sends;
    g_reply.assign(data, data + length);
    return 1;
}

Tick g_tick = 1000;
Tick fuzz_ticks() {
    return g_tick;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    static bool ready = [] {
        fuzz_board_root();
        freopen("/dev/null", "w", stdout);
        ticks_set_source(fuzz_ticks);
        slp_set_send(record);
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-HOST");
        snprintf(g_product.product_name, sizeof g_product.product_name, "host board");
        return true;
    }();
    (void)ready;
    g_tick += TICKS_PER_SECOND;
    const uint32_t own = htonl(0xc6336402);  // 198.51.100.2/25
    g_params.ip_addr = own;
    g_params.ip_mask = htonl(0xffffff80);
    g_params.ip_gate = htonl(0xc6336401);
    g_params.passwd = size > 0 && (data[size - 1] & 1) ? "secret" : "";
    g_ip_broadcast = htonl(0xc633647f);
    g_sends = 0;

    std::vector<uint8_t> message(data, data + size);
    Connection c;
    conn_init(&c);
    conn_set_remote_ipv4(&c, htonl(0xc6336401), 427);
    BufDesc d{message.data(), static_cast<int32_t>(size), static_cast<int32_t>(size),
              message.data(), 0};
    int replied = slp_answer_request(&c, &d);
    FUZZ_CHECK(replied == g_sends);
    if (!replied) {
        FUZZ_CHECK(g_params.ip_addr == own);
        return 0;
    }
    FUZZ_CHECK(size >= 14 && data[0] == 1 && data[1] == 1);
    const std::vector<uint8_t>& r = g_reply;
    FUZZ_CHECK(r.size() > 20 && r[0] == 1 && r[1] == 2);
    FUZZ_CHECK(get_be16(&r[2]) == r.size());
    FUZZ_CHECK(get_be16(&r[18]) + 20u == r.size());
    FUZZ_CHECK(memcmp(r.data() + 5, data + 5, 7) == 0);
    FUZZ_CHECK(memcmp(r.data() + 20, SLP_SERVICE_TYPE, strlen(SLP_SERVICE_TYPE)) == 0);
    if (g_params.ip_addr != own) {
        FUZZ_CHECK(!g_params.passwd[0]);
        FUZZ_CHECK(ip_config_acceptable(g_params.ip_addr, g_params.ip_mask, 0));
    }
    return 0;
}
