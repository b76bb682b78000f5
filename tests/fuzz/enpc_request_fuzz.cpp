// One ENPC datagram in a receive buffer, as the intake hands it to
// enpc_input's task, answered with a fake Epson printer on port 0 through a
// sender that records the reply: every reply is a sound IPv4/UDP packet to
// the request's source whose ENPC length names the bytes that follow, and
// the frame fits 1514 bytes.  The first input byte is the harness's own:
// the password, the printer's state, the source's subnet and the clock.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/enpc.h"
#include "net/ipv4_config.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

class FakeEpson : public PeripheralIO {
  public:
    FakeEpson() : PeripheralIO(0, 0, "fake") {
        snprintf(mfg, sizeof mfg, "EPSON");
        snprintf(mdl, sizeof mdl, "ET-1");
        memset(device_id, 'x', sizeof device_id - 1);  // the longest device ID
        memcpy(device_id, "MFG:EPSON;", 10);
    }
    int state = 2;
    int request(int code, void* value) override {
        if (code == 0) return state;
        if (code == PORT_REQ_EPSON_STATUS) {
            auto* b = static_cast<BufDesc*>(value);
            memset(b->data, 's', static_cast<size_t>(b->capacity));
            b->length = b->capacity;
            return 0;
        }
        return PeripheralIO::request(code, value);
    }
};

Tick g_tick = 1000;
Tick fuzz_ticks() {
    return g_tick;
}

const uint8_t MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};
const uint8_t CLIENT[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
uint32_t g_source = 0;
int g_sends = 0;

int check_reply(const uint8_t* destination, const uint8_t* p, int length) {
    ++g_sends;
    FUZZ_CHECK(memcmp(destination, CLIENT, 6) == 0);
    FUZZ_CHECK(length >= 42 && ETH_HEADER_LEN + length <= RAW_SEND_LIMIT);
    FUZZ_CHECK(p[0] == 0x45 && get_be16(p + 2) == length && p[8] == 64 && p[9] == 17);
    FUZZ_CHECK(static_cast<uint16_t>(~inet_sum(p, 20, 0)) == 0);
    FUZZ_CHECK(memcmp(p + 16, &g_source, 4) == 0);
    FUZZ_CHECK(get_be16(p + 20) == ENPC_UDP_PORT && get_be16(p + 24) == length - 20);
    FUZZ_CHECK(get_be16(p + 28 + 12) == length - 42);
    FUZZ_CHECK(p[28 + 7] == 0);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > RAW_FRAME_LIMIT - 42 + 1) return 0;
    static FakeEpson* port = [] {
        fuzz_board_root();
        freopen("/dev/null", "w", stdout);
        ticks_set_source(fuzz_ticks);
        memcpy(g_product.ethaddr0, MAC, 6);
        enpc_set_send(check_reply);
        auto* p = new FakeEpson;
        g_port_top[0] = p;
        return p;
    }();
    static RxFrame* f = static_cast<RxFrame*>(aligned_alloc(RAW_BUFFER_SIZE, sizeof(RxFrame)));
    const uint8_t control = data[0];
    ++data;
    --size;
    g_tick += (control >> 5) * 50;
    port->state = control >> 3 & 3;
    g_params.ip_addr = htonl(0xc6336402);
    g_params.ip_mask = htonl(0xffffff80);
    g_params.ip_gate = htonl(0xc6336401);
    g_params.passwd = control & 1 ? "secret" : "";
    g_ip_broadcast = htonl(0xc633647f);
    g_source = htonl(control & 2 ? 0xc6336482 : 0xc6336401);  // .130 or .1

    memset(f, 0, sizeof *f);
    uint8_t* e = f->frame;
    memcpy(e, MAC, 6);
    memcpy(e + 6, CLIENT, 6);
    e[12] = 0x08;
    uint8_t* ip = e + ETH_HEADER_LEN;
    ip[0] = 0x45;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, &g_source, 4);
    memcpy(ip + 16, &g_params.ip_addr, 4);
    ip[20] = 0x9c;
    ip[21] = 0x40;
    ip[22] = 0x0c;
    ip[23] = 0xd9;
    f->ip_offset = ETH_HEADER_LEN;
    f->udp_offset = ETH_HEADER_LEN + 20;
    uint8_t* message = ip + 28;
    if (size) memcpy(message, data, size);
    g_sends = 0;
    int done = enpc_answer(message, static_cast<int>(size));
    FUZZ_CHECK((done & ENPC_REPLIED) == (g_sends == 1 ? ENPC_REPLIED : 0) && g_sends <= 1);
    if (done & (ENPC_THEN_RESTART | ENPC_THEN_FACTORY)) {
        FUZZ_CHECK(size >= 25 && message[6] == 0 && get_be16(message + 8) == 0x0100);
    }
    g_enpc_unlock = {};
    return 0;
}
