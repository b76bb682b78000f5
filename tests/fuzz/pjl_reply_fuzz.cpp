// The PJL status monitor's reply parser on arbitrary back-channel bytes.
// Input: two bytes that seed the chunk sizes, then the bytes, fed in chunks
// of 1 to 256 bytes through the port's filters; then every request code and
// a walk of each media column, whose answers must stay within their buffers.
#include <cstring>
#include <string>

#include "board/wire.h"
#include "core/task.h"
#include "ports/peripheral_io.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "snmp/ber.h"
#include "snmp/media_mib.h"
#include "snmp/mib.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void walk_column(const char* column) {
    SnmpOid oid;
    oid.content[0] = 0x2B;
    oid.length =
        static_cast<uint8_t>(mib_oid_from_text(column, oid.content + 1, SNMP_OID_MAX - 1) + 1);
    MibSubtree empty{};
    SnmpValue v;
    for (int i = 0; i < 200 && pjl_media_mib(&oid, &empty, &v, 0) == 0; ++i) {
        FUZZ_CHECK(oid.length <= SNMP_OID_MAX);
        FUZZ_CHECK(v.length >= 0 && v.length <= SNMP_VALUE_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t seed = get_le16(data);
    data += 2;
    size -= 2;
    task_table_init();
    PeripheralIO port(0, 0, "fuzz");
    port.connected = 1;
    port.maker = seed & 1 ? 2 : 1;
    g_port_top[0] = &port;
    PJL_Parser* m = pjl_parser_create(&port, 1);
    FUZZ_CHECK(m);
    // "pjld" never runs here: its hold goes with the task table.
    task_table_init();
    m->task = -1;
    m->holds = 0;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 256;
        if (n > size - at) n = size - at;
        std::string chunk(reinterpret_cast<const char*>(data + at),
                          n);  // a copy the size of the chunk
        rx_ring_put(&port.rx, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(n));
        port_rx_dispatch(&port, -1);
        FUZZ_CHECK(m->length >= 0 && m->length < PJL_REPLY_SIZE && m->reply[m->length] == 0);
        at += n;
    }
    for (int code = 0; code < 160; ++code) {
        // These send and wait.
        if (code == PORT_REQ_SET_ASSET_NUMBER ||
            (code >= PORT_REQ_INPUT_STATE && code <= PORT_REQ_PJL_LAST))
            continue;
        char buf[24];
        PortValue v{0, buf, sizeof buf, 0};
        if (code == PORT_REQ_STATUS) {
            uint32_t w;
            m->request(code, &w);
            continue;
        }
        if (m->request(code, &v) == 0)
            FUZZ_CHECK(v.length >= 0 && v.length <= static_cast<int>(sizeof buf));
    }
    // The toner requests may have started the sender task, which never runs
    // here either.
    task_table_init();
    m->task = -1;
    m->holds = 0;
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(strnlen(m->display[i], PJL_DISPLAY) < PJL_DISPLAY);
    FUZZ_CHECK(strnlen(m->asset, sizeof m->asset) <= PJL_ASSET);
    walk_column("6.1.4.1.3952.43.8.1.1.4");
    walk_column("6.1.4.1.3952.43.8.1.1.6");
    walk_column("6.1.4.1.3952.43.21.1.1.2");
    walk_column("6.1.4.1.3952.43.21.1.1.3");
    pjl_status_text(m);
    port.stop();  // releases the monitor
    g_port_top[0] = port_null(0);
    return 0;
}
