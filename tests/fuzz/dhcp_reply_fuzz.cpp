// A DHCP or BOOTP server's reply as the client receives it: the input is
// taken once as a read of the packet socket (an IPv4 packet) and once as a
// datagram of the UDP socket, through the checks that decide whether it is
// a reply to this client, then its message type and options are read into a
// client record and the settings of a memory-backed board root.  The first
// input byte is the harness's own: it may mend the xid, MAC, op and cookie
// so that mutated replies get past the checks to the options.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "net/dhcp.h"
#include "net/ipv4_config.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint32_t XID = 0x5eed0001;
const uint8_t MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};

void mend(uint8_t* m, int n) {
    if (n < DHCP_OPTIONS_AT) return;
    m[0] = 2;
    m[4] = XID >> 24;
    m[5] = (XID >> 16) & 0xff;
    m[6] = (XID >> 8) & 0xff;
    m[7] = XID & 0xff;
    memcpy(m + 28, MAC, 6);
    memcpy(m + DHCP_COOKIE_AT, "\x63\x82\x53\x63", 4);
}

void take(uint8_t* m, int n, bool mended) {
    if (mended) mend(m, n);
    DhcpClient c;
    dhcp_init(&c);
    c.xid = XID;
    if (!dhcp_reply_matches(&c, m, n)) return;
    int type = dhcp_message_type(m, n);
    FUZZ_CHECK(type >= 0 && type <= 255);
    bool acceptable = dhcp_reply_acceptable(m, n);
    dhcp_parse_options(&c, m, n);
    if (acceptable) {
        uint32_t mask = c.mask ? c.mask : ip_class_mask(c.offered);
        FUZZ_CHECK(c.offered == 0 || ip_config_acceptable(c.offered, mask, c.router));
    }
    FUZZ_CHECK(c.lease <= DHCP_LEASE_MAX);
    if (c.renew) {
        // The renewal comes within the lease, the rebinding after it.
        FUZZ_CHECK(c.lease >= DHCP_LEASE_MIN);
        FUZZ_CHECK(c.t1 >= DHCP_T1_MIN && c.t1 < c.t2 && c.t2 < c.lease);
    } else {
        FUZZ_CHECK(c.t1 == 0 && c.t2 == 0);
    }
    const char* name = g_params.sys_name;
    FUZZ_CHECK(name && strlen(name) <= 63);
    for (const char* p = name; *p; ++p)
        FUZZ_CHECK((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                   (*p >= '0' && *p <= '9') || *p == '-' || *p == '.');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    std::ofstream(root + "/proc/product_params")
        << "product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n";
    product_params_read(&g_product);
    editions_init();
    editions_select();
    memcpy(g_product.ethaddr0, MAC, 6);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    // A fresh store whose servers and time zone are unset, so that the
    // options that fill only empty settings are written too.
    unlink((fuzz_board_root() + "/etc/params.dat").c_str());
    params_defaults_load();
    params_init();
    g_params.sntp_server.name = "";
    g_params.nf_smtp_srv.name = "";
    memcpy(g_product.ethaddr0, MAC, 6);

    // As a packet of the packet socket, in a block of exactly its length.
    auto packet = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(packet.get(), data, size);
    int offset = -1;
    int n = dhcp_unwrap_ip(packet.get(), static_cast<int>(size), &offset);
    if (n >= 0) {
        FUZZ_CHECK(offset >= 28 && static_cast<size_t>(offset) + static_cast<size_t>(n) <= size);
        take(packet.get() + offset, n, control & 1);
    }
    // As a datagram of the UDP socket.
    auto datagram = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(datagram.get(), data, size);
    take(datagram.get(), static_cast<int>(size), control & 2);
    return 0;
}
