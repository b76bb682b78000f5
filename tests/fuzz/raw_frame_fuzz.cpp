// Ethernet frames from the wire through the frame dispatcher, the ARP layer
// and the IPv4/UDP intake.  The first input byte is the harness's own: it
// picks the device's address and may mend the IPv4 header checksum and clear
// the UDP checksum, so that mutated frames get past the checks to the
// datagram consumer.  The rest is the frame, in a heap block of exactly its
// length.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "net/arp.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const uint8_t* g_frame_start = nullptr;
const uint8_t* g_frame_end = nullptr;
int g_delivered = 0;

// The datagram handed on must lie inside the frame.
int checking_consumer(uint8_t* data, int length) {
    FUZZ_CHECK(length >= 0);
    FUZZ_CHECK(data >= g_frame_start && data + length <= g_frame_end);
    ++g_delivered;
    return 1;
}

void mend_ip_checksum(uint8_t* ip) {
    ip[10] = ip[11] = 0;
    uint32_t sum = inet_sum(ip, 20, 0);
    uint16_t check = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<uint8_t>(check >> 8);
    ip[11] = static_cast<uint8_t>(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    if (size > 0xffff) return 0;

    static const uint8_t mac[6] = {0x02, 0x50, 0x53, 0, 0, 1};
    memcpy(g_product.ethaddr0, mac, 6);
    static const uint32_t own[4] = {0, 0xc6336402 /* 198.51.100.2 */, 0x0a000001, 0xe00000fb};
    g_params.ip_addr = htonl(own[control & 3]);
    g_params.ip_mask = htonl(0xffffff00);
    g_ip_broadcast = htonl(0xc63364ff);
    // Bit 0x10: a link-local address under ZeroConf, whose conflicts the ARP
    // layer watches (a ZeroConf task it starts is cleared below).
    g_params.ip_zconf = (control & 0x10) ? 1 : 0;
    if (control & 0x10) {
        g_params.ip_addr = htonl(0xa9febc31);  // 169.254.188.49
        g_params.ip_mask = htonl(0xffff0000);
    }
    g_net.ip_hook = ip_rx_hook;
    raw_set_enpc_consumer(checking_consumer);

    auto frame = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(frame.get(), data, size);
    uint8_t* ip = frame.get() + ETH_HEADER_LEN;
    if ((control & 0x4) && size >= ETH_HEADER_LEN + 20) mend_ip_checksum(ip);
    if ((control & 0x8) && size >= ETH_HEADER_LEN + 28) ip[26] = ip[27] = 0;
    g_frame_start = frame.get();
    g_frame_end = frame.get() + size;

    int r = raw_dispatch(frame.get(), static_cast<int>(size));
    FUZZ_CHECK(r == 1);  // nothing here keeps a buffer
    for (const ArpCacheEntry& e : g_arp_cache) {
        if (e.tick == 0) continue;
        FUZZ_CHECK(!(e.mac[0] & 1) && !mac_equal(e.mac, mac));  // never a group or our own MAC
        FUZZ_CHECK(e.address != 0);
    }
    if (task_find("ZConf") >= 0) {
        task_table_init();
        arp_static_init();
    }
    return 0;
}
