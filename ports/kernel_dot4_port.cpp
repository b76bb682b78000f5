// The kernel IEEE 1284.4 port: the driver's nodes, their readiness
// hand-shake, the print queue written in the main loop, the print channel's
// answers into the receive ring, and the channel status rows.
#include "ports/kernel_dot4_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/port_manager.h"

namespace {

enum : uint8_t { HS_IDLE = 0, HS_WAIT, HS_BUSY, HS_DONE };

constexpr uint8_t PDU_GET = 0xA0;
constexpr uint8_t PDU_GET_NEXT = 0xA1;
constexpr uint8_t PDU_SET = 0xA3;

// 1.3.6.1.4.1.25816.3.2.1.1: the printer's IEEE 1284 device ID.
constexpr uint8_t DEVICE_ID_OID[] = {0x2B, 6, 1, 4, 1, 0x81, 0xC9, 0x58, 3, 2, 1, 1};

struct NodeRow {
    int service;
    const char* path;
    TulmNode record;
};

// The services a caller may open and their nodes.  The print service has
// two numbers; the stream service takes the first free stream record.
constexpr NodeRow NODE_TABLE[] = {
    {0, "/dev/dot4/tulm/print", TULM_PRINT},
    {PORT_SERVICE_PRINT, "/dev/dot4/tulm/print", TULM_PRINT},
    {PORT_SERVICE_MANAGEMENT, "/dev/dot4/tulm/snmp-h2p", TULM_SNMP_H2P},
    {137, "/dev/dot4/tulm/http", TULM_HTTP},
    {138, "/dev/dot4/tulm/snmp-p2h", TULM_SNMP_P2H},
    {139, "/dev/dot4/tulm/trap-p2h", TULM_TRAP_P2H},
    {TULM_SERVICE_STREAM, "/dev/dot4/tulm/stream", TULM_STREAM0},
};
constexpr const char* CONTROL_PATH = "/dev/dot4/tulm/control";
// How often a close that waits for the print queue to drain looks again.
constexpr Tick DRAIN_RECHECK_TICKS = 50;

KernelDot4Port* g_kernel_port = nullptr;  // the one port object (slot 0)

uint32_t tick32() {
    return static_cast<uint32_t>(ticks_now());
}

int record_of(KernelDot4Port* p, const Connection* c) {
    return static_cast<int>(c - p->nodes);
}

bool dot4_is_open(const Connection& c) {
    return c.connected && c.sockfd >= 0;
}

const char* node_name(int record) {
    static const char* const names[] = {"control",  "print",    "http",
                                        "snmp-h2p", "snmp-p2h", "trap-p2h"};
    return record < TULM_STREAM0 ? names[record] : "stream";
}

void issue_limit(Connection* c, unsigned long request, uint32_t setting) {
    if (setting == 0 || c->sockfd < 0) return;
    uint32_t value = setting;
    dev_ioctl(c->sockfd, request, &value);  // the result is not checked
}

void close_record(KernelDot4Port* p, Connection* c) {
    if (c->sockfd >= 0 && p->print_read_paused && c == &p->nodes[TULM_PRINT])
        p->print_read_paused = 0;
    conn_close(c, 0, 0);
    c->link.unlink();
    c->cb_function = nullptr;
    c->cb_data = nullptr;
}

// Closes the print node under the job that holds its handle (a write error,
// a stop).  The handle's number stays the job's until its own close: a
// channel opened meanwhile gets another one (the kernel hands out the lowest
// free number), and that close cannot end another user's channel.  /dev/null
// takes the node's place on the number; where it cannot be opened, the node
// itself stays on it until then.  Call it after the queue is dropped, so that
// the entry says whether the job lost data.
void close_print_node(KernelDot4Port* p) {
    Connection* c = &p->nodes[TULM_PRINT];
    int fd = c->sockfd;
    if (fd >= 0 && fd == p->print_handle) {
        for (KernelDot4Port::KeptHandle& k : p->kept) {
            if (k.handle >= 0) continue;
            clr_readfds(&g_connmgr, fd);
            clr_writefds(&g_connmgr, fd);
            if (dev_close_keep_number(fd) < 0)
                printf(
                    "KernelDot4Port: the print node stays open on the job's handle %d "
                    "until the job closes it: %m\n",
                    fd);
            c->sockfd = -1;
            c->connected = 0;
            k.handle = fd;
            k.dropped = p->queue.dropped;
            break;
        }
    }
    p->print_handle = -1;
    p->print_read_paused = 0;
    close_record(p, c);
    g_host_channels[0].open = 0;
}

// The job's own close of a handle whose print node closed under it: the
// number is given up now.  true when handle is such a one; *answer is -1
// when data of the job was dropped (it is not whole), else 0.
bool close_kept(KernelDot4Port* p, int handle, int* answer) {
    if (handle < 0) return false;
    for (KernelDot4Port::KeptHandle& k : p->kept) {
        if (k.handle != handle) continue;
        dev_close(handle);
        k.handle = -1;
        *answer = k.dropped ? -1 : 0;
        return true;
    }
    return false;
}

// The print node failed under queued data (a write error): nothing queued
// may go out later, in front of the next job's bytes.
void print_node_lost(KernelDot4Port* p) {
    write_ring_drop_all(&p->queue, p->index, p->owner, true);
    close_print_node(p);
}

// Steps 1 to 4 of the readiness hand-shake, bounded: the driver is asked
// again once a tick while it answers "busy", and given up after
// TULM_HANDSHAKE_TICKS.  1 when the node ended the hand-shake open.
int await_ready(KernelDot4Port* p, Connection* c, bool read_set) {
    int r = record_of(p, c);
    c->cb_function = tulm_fd_callback;
    c->cb_data = p;
    c->task = task_self();
    connmgr_link(&g_connmgr, c);
    Tick begin = ticks_now();
    bool gave_up = false;
    for (;;) {
        p->handshake[r] = HS_WAIT;
        if ((read_set ? set_readfds(&g_connmgr, c->sockfd) : set_writefds(&g_connmgr, c->sockfd)) !=
            0) {
            conn_close(c, 0, 0);
            break;
        }
        while (p->handshake[r] == HS_WAIT && ticks_now() - begin < TULM_HANDSHAKE_TICKS)
            task_wait(EV_FD, 1);
        if (p->handshake[r] == HS_DONE) break;
        if (ticks_now() - begin >= TULM_HANDSHAKE_TICKS) {
            gave_up = true;
            break;
        }
        task_wait(0, 1);  // busy: ask again at the next tick
    }
    if (c->sockfd >= 0) {
        clr_readfds(&g_connmgr, c->sockfd);
        clr_writefds(&g_connmgr, c->sockfd);
    }
    connmgr_unlink(&g_connmgr, c);
    c->cb_function = nullptr;
    c->cb_data = nullptr;
    c->task = -1;
    p->handshake[r] = HS_IDLE;
    if (gave_up) {
        printf("KernelDot4Port: /dev/dot4/tulm/%s not ready after %ld ticks, closed\n",
               node_name(r), static_cast<long>(TULM_HANDSHAKE_TICKS));
        conn_close(c, 0, 0);
    }
    return dot4_is_open(*c);
}

// One non-blocking read of the print node into the receive ring; the node
// leaves the read set while the ring is full.
void print_read(KernelDot4Port* p) {
    Connection* c = &p->nodes[TULM_PRINT];
    if (!dot4_is_open(*c) || (c->o_flags & O_ACCMODE) != O_RDWR) return;
    int fd = c->sockfd;
    bool watched = FD_ISSET(fd, &g_connmgr.readfds) || p->print_read_paused;
    int room = 0;
    uint8_t* area = rx_ring_write_area(&p->rx, &room);
    if (room <= 0) {
        if (watched && !p->print_read_paused) {
            clr_readfds(&g_connmgr, fd);
            p->print_read_paused = 1;
        }
        return;
    }
    if (p->print_read_paused) {
        set_readfds(&g_connmgr, fd);
        p->print_read_paused = 0;
    }
    ssize_t n = dev_read(fd, area, static_cast<size_t>(room));
    if (n > 0) {
        rx_ring_commit(&p->rx, static_cast<int>(n));
        int job = port_job_owner(p->index);
        port_rx_dispatch(p, job >= 0 ? job : p->owner);
    }
}

}  // namespace

HostChannelStatus g_host_channels[HOST_CHANNEL_ROWS];

int host_channel_read(int row, HostChannelStatus* out) {
    if (row < 0 || row >= HOST_CHANNEL_ROWS) return 0;
    *out = g_host_channels[row];
    return 1;
}

HostChannelStatus* host_channel_of(const Connection* node) {
    KernelDot4Port* p = g_kernel_port;
    if (!p || !node) return nullptr;
    if (node == &p->nodes[TULM_PRINT]) return &g_host_channels[0];
    for (int i = 0; i < TULM_STREAMS; ++i)
        if (node == &p->nodes[TULM_STREAM0 + i]) return &g_host_channels[1 + i];
    return nullptr;
}

KernelDot4Port::KernelDot4Port(int unit_, int) : PeripheralIO(unit_, 0, "tulm") {
    type = PORT_TYPE_KERNEL_DOT4;
    for (Connection& c : nodes) conn_init(&c);
    g_kernel_port = this;
}

KernelDot4Port::~KernelDot4Port() {
    for (Connection& c : nodes) {
        c.link.unlink();
        conn_close(&c, 0, 0);
    }
    for (KeptHandle& k : kept)
        if (k.handle >= 0) dev_close(k.handle);
    write_ring_drop_all(&queue, index, owner, false);
    if (g_kernel_port == this) g_kernel_port = nullptr;
}

PeripheralIO* kernel_dot4_port_create(int unit, int index) {
    return port_new<KernelDot4Port>(unit, index);
}

void tulm_fd_callback(int fd, int, void* data) {
    auto* p = static_cast<KernelDot4Port*>(data);
    if (!p) return;
    Connection* c = p->channel_node(fd);
    if (!c && p->nodes[TULM_CONTROL].sockfd == fd) c = &p->nodes[TULM_CONTROL];
    if (!c) return;
    int r = record_of(p, c);
    if (p->handshake[r] != HS_WAIT) return;
    char none = 0;
    ssize_t n =
        (c->o_flags & O_ACCMODE) == O_WRONLY ? dev_write(fd, &none, 0) : dev_read(fd, &none, 0);
    if (n < 0 && errno == EBUSY) {
        // Not usable yet: out of the sets until the opener asks again, so
        // that a node that stays ready does not keep the main loop awake.
        clr_readfds(&g_connmgr, fd);
        clr_writefds(&g_connmgr, fd);
        p->handshake[r] = HS_BUSY;
    } else {
        if (n < 0) conn_close(c, 0, 0);
        p->handshake[r] = HS_DONE;
    }
    if (c->task >= 0) task_post(c->task, EV_FD);
}

int tulm_read_device_id(KernelDot4Port* p) {
    char text[PORT_DEVICE_ID_SIZE];
    if (!port_printer_text(p, DEVICE_ID_OID, sizeof DEVICE_ID_OID, text, sizeof text)) return 0;
    memcpy(p->device_id, text, sizeof text);
    scan_device_id(p);
    return 1;
}

int KernelDot4Port::start(PeripheralIO*) {
    PeripheralIO::start(nullptr);
    for (HostChannelStatus& row : g_host_channels) row.open = 0;
    connected = 0;
    Connection* c = &nodes[TULM_CONTROL];
    if (!conn_open_file(c, CONTROL_PATH, O_RDONLY | O_NONBLOCK)) return 0;
    handshaking = 1;
    await_ready(this, c, true);
    handshaking = 0;
    connected = dot4_is_open(*c) ? 1 : 0;
    if (!connected) return 0;
    port_mib_enable_family(10, 1);
    port_mib_enable_family(9, 1);
    tulm_read_device_id(this);
    return 0;
}

void KernelDot4Port::stop() {
    // Nothing queued outlives the printer: the next one must not get it.
    write_ring_drop_all(&queue, index, owner, true);
    if (connected) {
        close_print_node(this);
        for (int r = TULM_PRINT + 1; r < TULM_NODES; ++r)
            if (nodes[r].sockfd >= 0) close_record(this, &nodes[r]);
        close_record(this, &nodes[TULM_CONTROL]);
        connected = 0;
    }
    for (HostChannelStatus& row : g_host_channels) row.open = 0;
    print_read_paused = 0;
    PeripheralIO::stop();
}

int KernelDot4Port::open(int, int service) {
    if (!connected) return -1;
    const NodeRow* row = nullptr;
    for (const NodeRow& n : NODE_TABLE)
        if (n.service == service) row = &n;
    if (!row) return -1;
    int r = row->record;
    if (service == TULM_SERVICE_STREAM) {
        r = -1;
        for (int i = 0; i < TULM_STREAMS && r < 0; ++i)
            if (nodes[TULM_STREAM0 + i].sockfd < 0) r = TULM_STREAM0 + i;
        if (r < 0) return -1;
    }
    Connection* c = &nodes[r];
    if (c->sockfd >= 0) return -1;
    int mode = O_RDWR;
    if (r == TULM_TRAP_P2H) mode = O_RDONLY;
    if (r == TULM_PRINT && g_params.pp[0].port_mode != 0) mode = O_WRONLY;
    if (!conn_open_file(c, row->path, mode | O_NONBLOCK)) return -1;
    await_ready(this, c, false);
    if (r >= TULM_STREAM0) {
        issue_limit(c, TULM_REQ_STREAM_H2P_QLIMIT, g_params.cch2p_qlimit);
        issue_limit(c, TULM_REQ_STREAM_P2H_QLIMIT, g_params.ccp2h_qlimit);
        if (dot4_is_open(*c)) {
            c->port = r - TULM_STREAM0;
            HostChannelStatus& s = g_host_channels[1 + c->port];
            s.open = 1;
            s.up_since = s.last_activity = tick32();
        }
    } else if (r == TULM_PRINT) {
        issue_limit(c, TULM_REQ_PRINT_QLIMIT, g_params.dch2p_qlimit);
        if (dot4_is_open(*c)) {
            c->port = 0;
            HostChannelStatus& s = g_host_channels[0];
            s.open = 1;
            s.up_since = s.last_activity = tick32();
            print_read_paused = 0;
            // A new job on the print node: nothing of it dropped yet.
            queue.dropped = false;
            print_handle = c->sockfd;
        }
    }
    return dot4_is_open(*c) ? c->sockfd : -1;
}

Connection* KernelDot4Port::channel_node(int handle) {
    if (!connected || handle < 0) return nullptr;
    for (int r = TULM_PRINT; r < TULM_NODES; ++r)
        if (dot4_is_open(nodes[r]) && nodes[r].sockfd == handle) return &nodes[r];
    return nullptr;
}

int KernelDot4Port::read_channel(int handle, uint8_t* dst, int size, Tick timeout) {
    Connection* c = channel_node(handle);
    if (!c) return 0;
    c->task = task_self();
    int r = conn_read_into(c, dst, size, timeout, nullptr);
    c->link.unlink();
    c->task = -1;
    // A wait that ended with nothing is 0, as for every port with channels.
    return r == IO_TIMEOUT ? 0 : r;
}

int KernelDot4Port::write(int handle, BufDesc* buf, Tick timeout) {
    Connection* c = channel_node(handle);
    if (!c) return 0;
    if (c == &nodes[TULM_PRINT]) return enqueue(buf);
    // The caller's time-out holds (0: none): a printer that never reads must
    // not hold the writing task for good.
    int n = conn_write_all(c, buf->data, buf->length, 0, timeout);
    if (n != buf->length) return 0;
    HostChannelStatus* row = host_channel_of(c);
    if (row) row->last_activity = tick32();
    buf_release(buf);
    return 1;
}

int KernelDot4Port::enqueue(BufDesc* buf) {
    return dot4_is_open(nodes[TULM_PRINT]) ? write_ring_put(&queue, buf) : 0;
}

int KernelDot4Port::can_write(int mode, int) {
    if (!(mode & PORT_MODE_WRITE)) return 1;
    return queue.count < WRITE_RING_SLOTS ? 1 : 0;
}

void KernelDot4Port::poll() {
    print_read(this);
    if (queue.count == 0) return;
    Connection* c = &nodes[TULM_PRINT];
    if (!dot4_is_open(*c)) {
        // Never written to a closed node: what is left goes back by origin.
        write_ring_drop_all(&queue, index, owner, true);
        return;
    }
    BufDesc taken = queue.slot[queue.take];
    if (taken.length > 0) {
        ssize_t n = dev_write(c->sockfd, taken.data, static_cast<size_t>(taken.length));
        if (n == 0) return;
        if (n < 0) {
            if (errno == EBUSY || errno == EAGAIN || errno == EINTR) return;
            printf("KernelDot4Port: write to the print node failed: %s; node closed\n",
                   strerror(errno));
            print_node_lost(this);
            return;
        }
        BufDesc& head = queue.slot[queue.take];
        head.data += n;
        head.length -= static_cast<int32_t>(n);
        queue.pending_bytes -= n;
        g_host_channels[0].last_activity = tick32();
        if (head.length > 0) return;
    }
    queue.slot[queue.take] = BufDesc();
    queue.take = (queue.take + 1) % WRITE_RING_SLOTS;
    --queue.count;
    port_buf_release(index, &taken);
    port_tell_job_and_owner(index, owner, EV_BUF_WRITTEN | EV_WRITE_SPACE);
}

int KernelDot4Port::close(int handle) {
    int answer = 0;
    if (close_kept(this, handle, &answer)) return answer;
    Connection* c = channel_node(handle);
    if (!c) return 0;
    bool print_job = c == &nodes[TULM_PRINT];
    if (print_job) {
        // Written data is told to the job's task and the port's owner only;
        // another closing task (the PJL monitor's queries, written with the
        // port free) looks again every DRAIN_RECHECK_TICKS.
        while (queue.count > 0 && dot4_is_open(*c)) {
            if (task_self() < 0) break;
            uint32_t ev = task_wait(EV_ABORT | EV_WRITE_SPACE, DRAIN_RECHECK_TICKS);
            if (ev & EV_ABORT) break;
        }
        // A write error or a stop during the wait closed the node under the
        // job, which still held its handle.
        if (close_kept(this, handle, &answer)) return answer;
        print_handle = -1;
        // Aborted (or not in a task): the rest is not written.
        write_ring_drop_all(&queue, index, owner, false);
        g_host_channels[0].open = 0;
    }
    if (c >= &nodes[TULM_STREAM0]) g_host_channels[1 + (c - &nodes[TULM_STREAM0])].open = 0;
    close_record(this, c);
    // Data of the job dropped before it went out (an abort, a failed write):
    // the job is not whole.
    return print_job && queue.dropped ? -1 : 0;
}

int KernelDot4Port::request(int code, void* value) {
    switch (code) {
        case PORT_REQ_STATUS:
            if (!value) return -1;
            *static_cast<uint32_t*>(value) = 0;
            return 0;
        case PORT_REQ_NODE:
            if (!value) return -1;
            *static_cast<Connection**>(value) = &nodes[TULM_PRINT];
            return 0;
        case PORT_REQ_FLUSH:
            if (value) {
                int fd = *static_cast<int*>(value);
                if (channel_node(fd)) fsync(fd);
            }
            return 0;
        default:
            // The device ID too is the base's answer, the ID read at the
            // start: the callers of the device-ID fields must not wait for
            // the printer (a new read comes with the next start after a
            // replug).
            return PeripheralIO::request(code, value);
    }
}

int KernelDot4Port::is_connected() {
    if (handshaking) return 1;
    Connection* c = &nodes[TULM_CONTROL];
    if (c->sockfd < 0) return 0;
    int waiting = 0;
    return dev_ioctl(c->sockfd, FIONREAD, &waiting) == 0 ? 1 : 0;
}

int KernelDot4Port::mib_get(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, PDU_GET, object, value);
}

int KernelDot4Port::mib_get_next(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, PDU_GET_NEXT, object, value);
}

int KernelDot4Port::mib_set(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, PDU_SET, object, value);
}
