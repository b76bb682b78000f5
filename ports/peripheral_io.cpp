// The printer port base class: job lock, plain read and write over the
// receive ring and enqueue, and the receive side shared by every port (ring,
// back-channel filters, chunk queue).
#include "ports/peripheral_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/task.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"

void (*g_port_identity_changed)(int index) = nullptr;

namespace {

// The block that port_alloc handed out last: the constructor marks the object
// as a heap object when it is built there.
void* g_port_alloc_last = nullptr;

// Scratch space for fitting filter output back into a ring.  Ports and filters
// run on the kernel's one thread and dispatch does not nest.
uint8_t g_fit_output[RX_RING_MAX];
uint8_t g_fit_tail[RX_RING_MAX];

// Distance from one ring position forward to another.
int ring_dist(int from, int to) {
    return (to - from + RX_RING_SIZE) % RX_RING_SIZE;
}

int ring_undispatched(const RxRing* r) {
    return ring_dist(r->dispatch, r->write);
}

// A position lies behind the read cursor when it is not among the stored
// bytes from the read cursor up to the dispatch cursor.
bool ring_behind_read(const RxRing* r, int pos) {
    return ring_dist(r->read, pos) > rx_ring_readable(r);
}

// Copies n bytes from ring position pos (wrapping) to dst.
void ring_copy_from(const RxRing* r, int pos, uint8_t* dst, int n) {
    int first = n < RX_RING_SIZE - pos ? n : RX_RING_SIZE - pos;
    memcpy(dst, r->data + pos, static_cast<size_t>(first));
    if (n > first) memcpy(dst + first, r->data, static_cast<size_t>(n - first));
}

RxChunk* last_chunk(RxRing* r) {
    if (r->chunk_count == 0) return nullptr;
    return &r->chunks[(r->chunk_put + RX_CHUNK_SLOTS - 1) % RX_CHUNK_SLOTS];
}

// Describes the filtered bytes between chunk_end and the dispatch cursor with
// chunks: the last queued chunk grows when the bytes continue it, else new
// entries are appended while the queue has room.  Bytes that find no room
// keep waiting here, still in the ring, until a reader takes a chunk.
void chunks_cover(RxRing* r) {
    while (r->chunk_end != r->dispatch) {
        int end = r->dispatch > r->chunk_end ? r->dispatch : RX_RING_SIZE;
        int len = end - r->chunk_end;
        RxChunk* last = last_chunk(r);
        if (last && last->start + last->length == r->chunk_end) {
            last->length += len;
        } else if (r->chunk_count < RX_CHUNK_SLOTS) {
            r->chunks[r->chunk_put] = RxChunk{r->chunk_end, len};
            r->chunk_put = (r->chunk_put + 1) % RX_CHUNK_SLOTS;
            ++r->chunk_count;
        } else {
            return;
        }
        r->chunk_end = end % RX_RING_SIZE;
    }
}

// Drops or shortens queued chunks whose bytes were consumed, after the read
// cursor moved.
void chunks_trim(RxRing* r) {
    while (r->chunk_count > 0) {
        RxChunk* c = &r->chunks[r->chunk_take];
        if (c->start == r->read || !ring_behind_read(r, c->start)) break;
        int done = ring_dist(c->start, r->read);
        if (done < c->length) {
            c->start = r->read;
            c->length -= done;
            break;
        }
        r->chunk_take = (r->chunk_take + 1) % RX_CHUNK_SLOTS;
        --r->chunk_count;
    }
    if (ring_behind_read(r, r->chunk_end)) r->chunk_end = r->read;
}

// Puts the filter output of a span in place of the span.  The span starts at
// start and has len bytes; behind it wait the rest of the undispatched bytes
// (the part after the wrap).  The output goes where the span was, the waiting
// bytes follow it, and the dispatch cursor ends behind the output.
void fit_filter_output(RxRing* r, int start, int len, const BufDesc* out) {
    int tail = ring_undispatched(r) - len;
    int out_len = out->length > 0 ? out->length : 0;
    if (out_len > RX_RING_MAX) out_len = RX_RING_MAX;
    const uint8_t* src = out->data;
    if (out_len > 0 && src >= r->data && src < r->data + RX_RING_SIZE) {
        // Output still in the ring (a shortened span): keep it aside first.
        int avail = static_cast<int>(r->data + RX_RING_SIZE - src);
        if (out_len > avail) out_len = avail;
        memcpy(g_fit_output, src, static_cast<size_t>(out_len));
        src = g_fit_output;
    }
    if (tail > 0) ring_copy_from(r, (start + len) % RX_RING_SIZE, g_fit_tail, tail);
    // Cut the ring back to the span's start ...
    r->write = start;
    r->count -= len + tail;
    // ... then store the output and the bytes that came after the span.
    int stored = out_len > 0 ? rx_ring_put(r, src, out_len) : 0;
    r->dispatch = r->write;
    int kept = tail > 0 ? rx_ring_put(r, g_fit_tail, tail) : 0;
    if (stored < out_len || kept < tail)
        fprintf(stderr, "port_rx_dispatch: ring full, %d filtered bytes dropped\n",
                out_len - stored + tail - kept);
}

}  // namespace

// --- Receive ring ------------------------------------------------------------

void rx_ring_reset(RxRing* r) {
    r->write = r->read = r->count = r->dispatch = 0;
    r->chunk_put = r->chunk_take = r->chunk_count = 0;
    r->chunk_end = 0;
}

int rx_ring_free(const RxRing* r) {
    return RX_RING_MAX - r->count;
}

int rx_ring_readable(const RxRing* r) {
    return ring_dist(r->read, r->dispatch);
}

int rx_ring_put(RxRing* r, const uint8_t* src, int n) {
    int room = rx_ring_free(r);
    if (n > room) n = room;
    if (n <= 0) return 0;
    int first = n < RX_RING_SIZE - r->write ? n : RX_RING_SIZE - r->write;
    memcpy(r->data + r->write, src, static_cast<size_t>(first));
    if (n > first) memcpy(r->data, src + first, static_cast<size_t>(n - first));
    r->write = (r->write + n) % RX_RING_SIZE;
    r->count += n;
    return n;
}

uint8_t* rx_ring_write_area(RxRing* r, int* length) {
    int room = rx_ring_free(r);
    int contiguous = RX_RING_SIZE - r->write;
    *length = room < contiguous ? room : contiguous;
    return r->data + r->write;
}

void rx_ring_commit(RxRing* r, int n) {
    int length;
    rx_ring_write_area(r, &length);
    if (n > length) n = length;
    if (n <= 0) return;
    r->write = (r->write + n) % RX_RING_SIZE;
    r->count += n;
}

int rx_ring_copy_out(RxRing* r, uint8_t* dst, int n) {
    int readable = rx_ring_readable(r);
    if (n > readable) n = readable;
    if (n <= 0) return 0;
    ring_copy_from(r, r->read, dst, n);
    r->read = (r->read + n) % RX_RING_SIZE;
    r->count -= n;
    if (r->count == 0) {
        rx_ring_reset(r);
    } else {
        chunks_trim(r);
    }
    return n;
}

int rx_ring_copy_raw(RxRing* r, uint8_t* dst, int n) {
    r->dispatch = r->write;
    r->chunk_end = r->write;
    return rx_ring_copy_out(r, dst, n);
}

int rx_ring_pop(RxRing* r) {
    uint8_t b;
    return rx_ring_copy_out(r, &b, 1) == 1 ? b : -1;
}

// --- Dispatch and chunks ------------------------------------------------------

void port_rx_dispatch(PeripheralIO* port, int owner) {
    if (port->rx_suspended) return;
    RxRing* r = &port->rx;
    while (r->dispatch != r->write) {
        int start = r->dispatch;
        int len = ring_undispatched(r);
        if (len > RX_RING_SIZE - start) len = RX_RING_SIZE - start;
        uint8_t* span = r->data + start;
        BufDesc d{span, len, len, span, 0};
        for (int i = 0; i < port->filter_count; ++i) port->filters[i]->convert(&d);
        if (owner >= 0) task_post(owner, EV_PORT_RX);
        if (d.data == span && d.length == len && d.origin == 0) {
            r->dispatch = (start + len) % RX_RING_SIZE;
        } else {
            fit_filter_output(r, start, len, &d);
        }
        chunks_cover(r);
        buf_release(&d);
    }
    if (owner < 0 && r->count > 0) rx_ring_reset(r);
}

int port_rx_take(PeripheralIO* port, BufDesc* out) {
    RxRing* r = &port->rx;
    chunks_cover(r);
    if (r->chunk_count == 0) return 0;
    RxChunk c = r->chunks[r->chunk_take];
    r->chunk_take = (r->chunk_take + 1) % RX_CHUNK_SLOTS;
    --r->chunk_count;
    *out = BufDesc{r->data + c.start, c.length, c.length, r->data + c.start, 0};
    chunks_cover(r);  // bytes that waited for a free entry get one now
    return 1;
}

void port_rx_consume(PeripheralIO* port, const BufDesc* chunk) {
    RxRing* r = &port->rx;
    if (chunk->data < r->data || chunk->length < 0) return;
    long end = (chunk->data - r->data) + chunk->length;
    if (end > RX_RING_SIZE) return;
    int pos = static_cast<int>(end % RX_RING_SIZE);
    int consumed = ring_dist(r->read, pos);
    if (consumed > rx_ring_readable(r)) return;  // not a chunk of this ring's filtered bytes
    r->read = pos;
    r->count -= consumed;
    if (r->count == 0) {
        rx_ring_reset(r);
    } else {
        chunks_trim(r);
    }
}

// --- Filters ------------------------------------------------------------------

int port_filter_link(PeripheralIO* port, PortFilter* filter) {
    if (!filter || port->filter_count >= PORT_FILTER_SLOTS) return 0;
    port->filters[port->filter_count++] = filter;
    return 1;
}

int port_filter_unlink(PeripheralIO* port, PortFilter* filter) {
    for (int i = 0; i < port->filter_count; ++i) {
        if (port->filters[i] != filter) continue;
        for (int k = i + 1; k < port->filter_count; ++k) port->filters[k - 1] = port->filters[k];
        port->filters[--port->filter_count] = nullptr;
        return 1;
    }
    return 0;
}

void port_filters_clear(PeripheralIO* port) {
    while (port->filter_count > 0) {
        PortFilter* f = port->filters[--port->filter_count];
        port->filters[port->filter_count] = nullptr;
        f->release();  // a filter that a task still uses frees itself later
    }
    port->pjl = nullptr;
}

// --- Allocation -------------------------------------------------------------------

void* port_alloc(size_t size) {
    void* p = calloc(1, size);
    if (!p) {
        fprintf(stderr, "port_alloc: out of memory (%zu bytes)\n", size);
        exit(1);
    }
    g_port_alloc_last = p;
    return p;
}

void port_delete(PeripheralIO* port) {
    if (!port || port->heap_self != port) return;
    port->~PeripheralIO();
    free(port);
}

// --- The base class -----------------------------------------------------------------

PeripheralIO::PeripheralIO(int unit_, int index_, const char* name_)
    : lower(this), index(index_), unit(unit_), name(name_), last_poll(ticks_now()) {
    if (g_port_alloc_last == static_cast<void*>(this)) {
        heap_self = this;
        g_port_alloc_last = nullptr;
    }
}

PeripheralIO::~PeripheralIO() {
    printf("%s %p killme\n", "~PeripheralIO", static_cast<void*>(this));
    port_filters_clear(this);
}

int PeripheralIO::start(PeripheralIO*) {
    raw_status = 0;
    status = 0;
    write_timeout = 0;
    return 0;
}

void PeripheralIO::stop() {
    rx_ring_reset(&rx);
    // The job lock: the job that held it is over with this printer.  Its
    // task may still call close on a port that no longer is its top object,
    // so the lock is handed on here: a task still waiting in open gets it and
    // finds the port unconnected, and no waiter is left behind.
    owner = -1;
    if (job_lock.count > 0) task_sem_release(&job_lock);
    port_filters_clear(this);
    rx_suspended = 0;
    write_timeout = 0;
    device_id[0] = 0;
    mdl[0] = 0;
    mfg[0] = 0;
    cmd[0] = 0;
    connected = 0;
    maker = 0;
    if (g_port_identity_changed) g_port_identity_changed(index);
}

int PeripheralIO::open(int mode, int channel) {
    int self = task_self();
    bool locked = false;
    if (self < 0) {
        if (!can_write(mode & (PORT_MODE_READ | PORT_MODE_WRITE), channel)) return -1;
        mode |= PORT_MODE_NOLOCK;
    } else if (!(mode & PORT_MODE_NOLOCK)) {
        if (!task_sem_take(&job_lock, 0)) return -1;
        owner = self;
        locked = true;
    }
    if (mode & (PORT_MODE_READ | PORT_MODE_WRITE)) return mode & 7;
    if (locked) {
        owner = -1;
        task_sem_release(&job_lock);
    }
    return -1;
}

int PeripheralIO::read(int mode, uint8_t* dst, int count) {
    if (mode <= 0 || !(mode & PORT_MODE_READ)) return -1;
    return rx_ring_copy_out(&rx, dst, count);
}

int PeripheralIO::write(int mode, BufDesc* buf, Tick timeout) {
    if (mode <= 0 || !(mode & PORT_MODE_WRITE)) return 0;
    while (connected) {
        if (enqueue(buf)) return connected;
        // Refused: the caller keeps the buffer, and without waiting that
        // is a failed write.
        if (mode & PORT_MODE_NOLOCK) return 0;
        uint32_t ev = task_wait(EV_ABORT | EV_WRITE_SPACE, timeout);
        if (!(ev & EV_WRITE_SPACE)) return 0;
    }
    return 0;
}

int PeripheralIO::close(int mode) {
    if (mode <= 0) return 0;
    if (port_close_discards(mode)) rx_ring_reset(&rx);
    if (mode & PORT_MODE_NOLOCK) return 0;
    if (connected && (mode & PORT_MODE_WRITE)) drain(write_timeout);
    // Only the holder gives the lock back: a job whose port was stopped and
    // handed on closes without touching the next holder's lock.
    if (job_lock.count > 0 && owner >= 0 && owner == task_self()) {
        owner = -1;
        task_sem_release(&job_lock);
    }
    return 0;
}

int PeripheralIO::request(int code, void* value) {
    switch (code) {
        case PORT_REQ_STATUS:
            if (!value) return -1;
            *static_cast<uint32_t*>(value) = PORT_STATUS_NOT_SELECTED;
            return 0;
        case PORT_REQ_DEVICE_ID:
            if (!value) return -1;
            *static_cast<const char**>(value) = device_id;
            return 0;
        case PORT_REQ_WRITE_TIMEOUT:
            if (!value) return -1;
            write_timeout = *static_cast<const Tick*>(value);
            return 0;
        default:
            return -1;
    }
}

int PeripheralIO::monitored_request(int code, void* value) {
    if (pjl && pjl->request(code, value) == 0) return 0;
    switch (code) {
        case PORT_REQ_STATUS:
            if (!value) return -1;
            *static_cast<uint32_t*>(value) = current_status();
            return 0;
        case PORT_REQ_STATUS_TEXT: {
            auto* t = static_cast<PortText*>(value);
            if (!t || !t->text) return -1;
            return current_status_text(t->text, t->size);
        }
        default:
            return port_request(code, value);
    }
}

int PeripheralIO::is_osva() {
    return strstr(cmd, "OSVA") != nullptr;
}

int PeripheralIO::enqueue(BufDesc* buf) {
    printf("DummyWrite\n");
    port_buf_release(index, buf);
    return 1;
}

const char* port_pjl_text(PeripheralIO* port) {
    return port->pjl ? pjl_status_text(port->pjl) : "";
}

// --- Printer management on the SNMP side --------------------------------------------

namespace {
PortManagement g_management;
}  // namespace

void port_set_management(const PortManagement& management) {
    g_management = management;
}

void port_mib_enable_family(int family, int on) {
    if (g_management.enable_family) g_management.enable_family(family, on);
}

int port_osva_probe(PeripheralIO* session) {
    return g_management.osva_probe ? g_management.osva_probe(session) : 0;
}

int port_osva_alerts(PeripheralIO* session) {
    return g_management.osva_alerts ? g_management.osva_alerts(session) : 0;
}

int port_osva_mib(PeripheralIO* session, int pdu_type, SnmpOid* oid, SnmpValue* value) {
    return g_management.osva_mib ? g_management.osva_mib(session, pdu_type, oid, value) : 2;
}

int port_printer_text(PeripheralIO* port, const uint8_t* oid, int oid_length, char* out, int size) {
    return g_management.printer_text ? g_management.printer_text(port, oid, oid_length, out, size)
                                     : 0;
}
