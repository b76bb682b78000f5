// One datagram to the Zebra responder, with the commands recorded instead of
// carried out: every field a command reads lies inside the datagram, a
// command acts only for this device and without a password, an address it
// takes keeps the device reachable, and the reply that a discovery gets
// fits its largest size.  The first input byte is the harness's own: the
// source port, the password and how far the clock moves.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/ipv4_config.h"
#include "net/zebra.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

Tick g_tick = 1000;
Tick fuzz_ticks() {
    return g_tick;
}

const uint8_t MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    static bool ready = [] {
        fuzz_board_root();
        freopen("/dev/null", "w", stdout);
        ticks_set_source(fuzz_ticks);
        memcpy(g_product.ethaddr0, MAC, 6);
        g_product.printer_ports = 6;
        return true;
    }();
    (void)ready;
    const uint8_t control = data[0];
    ++data;
    --size;
    g_tick += (control >> 4) * 3000;
    g_params.ip_addr = htonl(0xc6336402);
    g_params.ip_mask = htonl(0xffffff80);
    g_params.passwd = control & 1 ? "secret" : "";
    g_ip_broadcast = htonl(0xc633647f);

    std::vector<uint8_t> datagram(data, data + size);  // exactly its length
    uint32_t address = 0;
    int action = zebra_request(datagram.data(), static_cast<int>(size), htonl(0xc6336401),
                               static_cast<uint16_t>(4201 + (control >> 1 & 3)), &address);
    if (action == ZEBRA_IGNORE) return 0;
    FUZZ_CHECK(size >= 6 && data[0] == 0x2E && data[1] == 0x2C && data[2] == 0x3A);
    switch (action) {
        case ZEBRA_REPLY: {
            FUZZ_CHECK(data[3] == 1);
            uint8_t reply[ZEBRA_REPLY_MAX + 1];
            reply[ZEBRA_REPLY_MAX] = 0x5A;
            FUZZ_CHECK(ZebraReply(reply) == ZEBRA_REPLY_MAX);
            FUZZ_CHECK(reply[ZEBRA_REPLY_MAX] == 0x5A);
            break;
        }
        case ZEBRA_SET_ADDRESS:
            FUZZ_CHECK(data[3] == 2 && size >= 11 && !(control & 1));
            FUZZ_CHECK(memcmp(data + 4, MAC + 3, 3) == 0);
            FUZZ_CHECK(memcmp(data + 7, &address, 4) == 0 && address != g_params.ip_addr);
            FUZZ_CHECK(ip_config_acceptable(address, g_params.ip_mask, 0));
            break;
        case ZEBRA_RESTART:
            FUZZ_CHECK(data[3] == 3 && size >= 7 && !(control & 1));
            FUZZ_CHECK(memcmp(data + 4, MAC + 3, 3) == 0);
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
