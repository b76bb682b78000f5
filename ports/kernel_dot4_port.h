// The kernel IEEE 1284.4 port: a printer whose IEEE 1284.4 link the kernel's
// driver runs.  The driver shows each printer service as a node under
// "/dev/dot4/tulm/"; opening a node opens the channel, reading and writing it
// moves channel data.  `KernelDot4Port` is the port object over those nodes
// (type 9, always in slot 0): print data goes out of a queue in `poll`, the
// raw TCP server may copy a socket straight into the print node, and the
// printer's management objects are read with SNMP requests on its node.
//
// `HostChannelStatus` holds the process-wide rows of the print channel and
// the eight stream channels that the private MIB shows.
//
// Callers: start, open, read_channel, close and the non-print writes wait in
// the calling task (a task only); poll and tulm_fd_callback run in the main
// loop and never wait.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"
#include "ports/peripheral_io.h"
#include "ports/write_ring.h"

constexpr int TULM_STREAMS = 8;
constexpr int TULM_SERVICE_STREAM = 140;
// A node's readiness hand-shake is checked once a tick and given up after
// this many ticks: a driver that answers "busy" for ever must not hold the
// opener for good.
constexpr Tick TULM_HANDSHAKE_TICKS = 1000;

// Driver requests on a freshly opened node: the queue limits of the print
// channel (host to printer) and of a stream channel (both directions).
constexpr unsigned long TULM_REQ_PRINT_QLIMIT = 0x40044409;
constexpr unsigned long TULM_REQ_STREAM_H2P_QLIMIT = 0x40044405;
constexpr unsigned long TULM_REQ_STREAM_P2H_QLIMIT = 0x40044407;

// The port's node records, in the order channel_node searches them; the
// control node comes first and is never returned by channel_node.
enum TulmNode {
    TULM_CONTROL = 0,
    TULM_PRINT,
    TULM_HTTP,
    TULM_SNMP_H2P,
    TULM_SNMP_P2H,
    TULM_TRAP_P2H,
    TULM_STREAM0,
    TULM_NODES = TULM_STREAM0 + TULM_STREAMS
};

// One printer channel's status row.
struct HostChannelStatus {
    uint32_t open = 0;           // 1 while the channel is open
    uint32_t peer_addr = 0;      // IPv4, network order (direct transfer)
    uint32_t peer_port = 0;      // host order
    uint32_t up_since = 0;       // low 32 bits of the tick of the open
    uint32_t last_activity = 0;  // the same, of the last transfer
};

// Row 0 is the print channel, rows 1..8 the stream channels 0..7.
constexpr int HOST_CHANNEL_ROWS = 1 + TULM_STREAMS;
extern HostChannelStatus g_host_channels[HOST_CHANNEL_ROWS];
// A copy of a row: 1, or 0 for a row outside 0..8.
int host_channel_read(int row, HostChannelStatus* out);
// The row of a node record of the kernel port (the print node or a stream
// node), null for any other connection.  The direct transfer writes the
// peer and the last activity into it.
HostChannelStatus* host_channel_of(const Connection* node);

class KernelDot4Port : public PeripheralIO {
  public:
    KernelDot4Port(int unit, int index);
    ~KernelDot4Port() override;

    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int service) override;
    int write(int handle, BufDesc* buf, Tick timeout) override;
    int close(int handle) override;
    int request(int code, void* value) override;
    void poll() override;
    int is_connected() override;
    int has_mib_access(int, int) override { return 1; }
    int is_osva() override { return 1; }
    int mib_get(SnmpOid* object, SnmpValue* value) override;
    int mib_get_next(SnmpOid* object, SnmpValue* value) override;
    int mib_set(SnmpOid* object, SnmpValue* value) override;
    int has_http_tunnel() override { return 1; }
    Connection* channel_node(int handle) override;
    int can_write(int mode, int channel) override;
    int writes_pending() override { return queue.count > 0; }
    int job_data_dropped() override { return queue.dropped; }
    int supports_direct_io() override { return 1; }
    int enqueue(BufDesc* buf) override;
    int read_channel(int handle, uint8_t* dst, int size, Tick timeout) override;

    Connection nodes[TULM_NODES];
    WriteRing queue;  // print buffers on their way to the print node
    // Hand-shake state of each record: waiting, busy (checked again after a
    // tick) or ended.
    uint8_t handshake[TULM_NODES] = {};
    uint8_t handshaking = 0;  // the control node's hand-shake runs
    // The print node left the read set while the receive ring was full.
    uint8_t print_read_paused = 0;
    // The handle the print node's open answered, until the node closes.
    int print_handle = -1;
    // Handles of jobs whose print node a write error or a stop closed under
    // them.  Each number stays taken (on /dev/null) until the job's own close,
    // so that no channel opened meanwhile gets it and that close cannot end
    // another user's channel; the close says whether the job's data was
    // dropped.  A free entry has handle -1.  One job prints at a time, so
    // they do not run out; if they did, the node would close as any other
    // and free its number.
    struct KeptHandle {
        int handle = -1;
        bool dropped = false;
    };
    KeptHandle kept[4];
};

PeripheralIO* kernel_dot4_port_create(int unit, int index);

// The poll callback of a node during its readiness hand-shake (the port as
// data).  Main loop only.
void tulm_fd_callback(int fd, int readable, void* port);
// Reads the printer's device ID with an SNMP Get through the port's own
// management: 1 when read, 0 when the printer did not answer.  Task only.
int tulm_read_device_id(KernelDot4Port* port);
