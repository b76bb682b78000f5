// IEEE 1284.4 sessions: channel records, opening, reading, writing and
// closing channels under the credit rules, the receive step, channels that
// the printer opens (task "dot4echo"), the keep-alive, the start and stop
// sequences and the `Osva` HTTP tunnel.
#include "ports/dot4/session.h"

#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/task.h"
#include "core/tls.h"
#include "ports/device_id.h"
#include "ports/epson_status.h"
#include "ports/peripheral_io.h"
#include "ports/pjl_monitor.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "ports/usb/printer_port.h"

namespace {

Dot4Channel* channel_at(Node* n) {
    return reinterpret_cast<Dot4Channel*>(n);
}

// A filled buffer goes back to the free stack, and its credit with it.
void return_buffer(Dot4Channel* c, BufDesc* b) {
    b->data = b->base;
    b->length = 0;
    c->free_buffers[c->free_count++] = *b;
    ++c->pending_credit;
}

// What a receive buffer of the channel may hold: its receive size, never
// more than the buffer was allocated with (less its spare byte).
int receive_bound(const Dot4Channel* c) {
    int bound = c->receive_size;
    for (int i = 0; i < c->free_count; ++i)
        if (c->free_buffers[i].capacity - 1 < bound) bound = c->free_buffers[i].capacity - 1;
    return bound;
}

bool real_port(const PeripheralIO* p, const PeripheralIO* self) {
    return p && p != self && !port_is_null(p);
}

const char* service_name(const Dot4ServiceRow& row, int maker) {
    switch (maker) {
        case MAKER_HP:
            return row.hp;
        case MAKER_EPSON:
            return row.epson;
        case MAKER_TESSANE:
            return row.osva;
        default:
            return row.other;
    }
}

}  // namespace

// A receive buffer has a spare byte for the terminating 0 of print data.
int dot4_channel_add_buffer(Dot4Channel* c) {
    if (c->free_count + c->received_count >= DOT4_CHANNEL_BUFFERS) return 0;
    BufDesc d;
    if (!buf_alloc(&d, c->receive_size + 1)) return 0;
    c->free_buffers[c->free_count++] = d;
    ++c->pending_credit;
    return 1;
}

// --- Construction -------------------------------------------------------------------

Dot4Session::Dot4Session(PeripheralIO* lower_port)
    : PeripheralIO(lower_port ? lower_port->unit : 0, lower_port ? lower_port->index : 0, nullptr) {
    type = PORT_TYPE_SESSION;
    lower = lower_port ? lower_port : this;
    for (int i = 0; i < DOT4_CHANNELS; ++i) channels[i].number = i;
    ecp_address[0] = g_hp_dot4_sockets[0];
    ecp_address[1] = g_hp_dot4_sockets[1];
}

Dot4Session::~Dot4Session() {
    for (Dot4Channel& c : channels) {
        for (int i = 0; i < c.free_count; ++i) buf_release(&c.free_buffers[i]);
        for (int i = 0; i < c.received_count; ++i) buf_release(&c.received[i]);
        c.free_count = c.received_count = 0;
        c.link.unlink();
    }
}

PeripheralIO* dot4_session_create(int transport_kind, PeripheralIO* lower) {
    switch (transport_kind) {
        case TRANSPORT_HP_DOT4:
            return port_new<Dot4Session>(lower);
        case TRANSPORT_EPSON_DOT4:
            return port_new<Dot4SessionEpson>(lower);
        case TRANSPORT_OSVA:
            return port_new<Dot4SessionOsva>(lower);
        default:
            return nullptr;
    }
}

// --- Channel records ---------------------------------------------------------------------

Dot4Channel* Dot4Session::channel_alloc(int socket_id) {
    Dot4Channel* c = nullptr;
    for (Dot4Channel& r : channels)
        if (!r.in_use) {
            c = &r;
            break;
        }
    if (!c) return nullptr;
    int psid = socket_id;
    for (int tries = 0; psid < 0 && tries < 127; ++tries) {
        int candidate = 128 + next_socket;
        next_socket = (next_socket + 1) % 127;
        bool taken = false;
        for (const Dot4Channel& r : channels) taken |= r.in_use && r.psid == candidate;
        if (!taken) psid = candidate;
    }
    if (psid < 0) return nullptr;
    int size = real_port(lower, this) && lower->type == PORT_TYPE_SERIAL ? DOT4_SERIAL_SIZE
                                                                         : DOT4_DEFAULT_SIZE;
    c->psid = psid;
    c->ssid = 0;
    c->send_credit = c->pending_credit = 0;
    c->owner = task_self();
    c->awaited = DOT4_AWAIT_IDLE;
    c->send_size = c->receive_size = size;
    c->credit_due = c->credit_asked = c->closed = c->close_pending = c->writing = 0;
    c->free_count = c->received_count = 0;
    c->in_use = 1;
    Node::append(&channel_list, &c->link);
    return c;
}

void Dot4Session::channel_free(Dot4Channel* c, bool forced) {
    if (!c || !c->in_use) return;
    int self = task_self();
    if (!forced && c->owner != self) return;
    for (int i = 0; i < c->free_count; ++i) buf_release(&c->free_buffers[i]);
    for (int i = 0; i < c->received_count; ++i) buf_release(&c->received[i]);
    c->free_count = c->received_count = 0;
    c->pending_credit = 0;
    if (c->owner >= 0 && c->owner != self) task_post(c->owner, EV_ABORT);
    // The PJL monitor stays attached: it belongs to the session, not to a channel.
    c->closed = 1;
    c->owner = -1;
    c->in_use = 0;
    c->link.unlink();
    if (c == print_channel) print_channel = nullptr;
    if (c == management_channel) management_channel = nullptr;
    if (c == osva_http_channel) osva_http_channel = nullptr;
    if (c == transaction_channel) transaction_channel = nullptr;
}

Dot4Channel* Dot4Session::channel_of(int handle) {
    int n = handle - DOT4_HANDLE_BASE;
    if (n < 0 || n % 16 != 0 || n / 16 >= DOT4_CHANNELS) return nullptr;
    Dot4Channel* c = &channels[n / 16];
    return c->in_use ? c : nullptr;
}

int Dot4Session::service_socket(int service) const {
    switch (service) {
        case PORT_SERVICE_MANAGEMENT:
            return management_socket;
        case PORT_SERVICE_PRINT:
            return print_socket;
        case DOT4_SERVICE_ECHO:
            return echo_socket;
        case PORT_SERVICE_SCAN:
            return scan_socket;
        case DOT4_SERVICE_EPSON_CTRL:
            return epson_ctrl_socket;
        case DOT4_SERVICE_FIXED_112:
            return 112;
        case DOT4_SERVICE_OSVA_HTTP:
            return osva_http_socket;
        case DOT4_SERVICE_OSVA_SNMP_P2H:
            return osva_p2h_socket;
        case DOT4_SERVICE_OSVA_TRAP:
            return osva_trap_socket;
        default:
            return service >= 1 && service <= 127 ? service : 0;
    }
}

int Dot4Session::lookup_socket(const char* name) {
    if (!name || !transaction_channel) return 0;
    if (lower->maker != MAKER_HP) return cmd_get_socket_id(transaction_channel, name);
    // An HP printer is not asked by name: its socket ids are asked for their
    // names, each at most once per start; the first time-out ends the scan.
    for (int id = 1; id <= 254; ++id) {
        if (!scan_asked[id]) {
            if (scan_over) continue;
            scan_asked[id] = 1;
            if (cmd_get_service_name(transaction_channel, id, scan_names[id],
                                     sizeof scan_names[id]) < 0) {
                printf("dot4: port %d: no answer for socket %d: service scan ended\n", index, id);
                scan_over = 1;
                scan_names[id][0] = 0;
                continue;
            }
        }
        if (strcmp(scan_names[id], name) == 0) return id;
    }
    return 0;
}

// --- Start and stop ------------------------------------------------------------------------

namespace {

int* socket_field(Dot4Session* s, int service) {
    switch (service) {
        case PORT_SERVICE_MANAGEMENT:
            return &s->management_socket;
        case PORT_SERVICE_PRINT:
            return &s->print_socket;
        case DOT4_SERVICE_ECHO:
            return &s->echo_socket;
        case PORT_SERVICE_SCAN:
            return &s->scan_socket;
        case DOT4_SERVICE_EPSON_CTRL:
            return &s->epson_ctrl_socket;
        case DOT4_SERVICE_OSVA_HTTP:
            return &s->osva_http_socket;
        case DOT4_SERVICE_OSVA_SNMP_P2H:
            return &s->osva_p2h_socket;
        case DOT4_SERVICE_OSVA_TRAP:
            return &s->osva_trap_socket;
        default:
            return nullptr;
    }
}

// The HP steps on a parallel port: select the ECP channel addresses.
void hp_parallel_setup(Dot4Session* s) {
    PeripheralIO* l = s->lower;
    l->request(PORT_REQ_ECP_CHANNEL, &s->ecp_address[0]);
    task_wait(0, 4);
    if (s->ecp_address[1] != 0) {
        l->request(PORT_REQ_ECP_CHANNEL, &s->ecp_address[1]);
        task_wait(0, 4);
        BufDesc d;
        if (buf_alloc(&d, 1)) {
            d.data[0] = 0;
            d.length = 1;
            if (!l->write(s->lower_handle, &d, s->write_timeout)) buf_release(&d);
        }
        l->drain(DOT4_TIMEOUT);
        l->request(PORT_REQ_ECP_CHANNEL, &s->ecp_address[0]);
        task_wait(0, 4);
    }
    s->error = 0;
    s->connected = 1;
    s->discard_stale_replies();
    task_wait(0, 4);
}

}  // namespace

int Dot4Session::start(PeripheralIO* lower_port) {
    PeripheralIO::start(lower_port);
    discard_stale_replies();
    if (!lower_port) return 0;
    print_socket = management_socket = osva_p2h_socket = osva_trap_socket = 0;
    echo_socket = scan_socket = osva_http_socket = epson_ctrl_socket = 0;
    transaction_channel = nullptr;
    header_stored = 0;
    write_timeout = 0;
    error = 0;
    memset(scan_asked, 0, sizeof scan_asked);
    scan_over = 0;
    lower = lower_port;
    busy = 1;
    bool hp_parallel = lower->maker == MAKER_HP && lower->type == PORT_TYPE_PARALLEL;
    lower_handle = lower->open(PORT_MODE_READ | PORT_MODE_WRITE, hp_parallel ? 1 : 0);
    bool ok = lower_handle >= 0;
    if (ok && hp_parallel) hp_parallel_setup(this);
    if (ok) {
        // What the printer sends now stays in the lower port's ring for the
        // session; bytes of the raw link before the session are no packets.
        lower->rx_suspended = 1;
        rx_ring_reset(&lower->rx);
        index = lower->index;
        unit = lower->unit;
        busy = 0;
        transaction_channel = channel_alloc(0);
        ok = transaction_channel && cmd_init(transaction_channel);
        if (!ok) printf("dot4: port %d: the printer did not take Init\n", index);
    }
    if (ok) {
        for (int i = 0; i < g_dot4_service_count; ++i) {
            int* field = socket_field(this, g_dot4_services[i].service);
            const char* name = service_name(g_dot4_services[i], lower->maker);
            if (field && name) *field = lookup_socket(name);
        }
        printf("dot4: port %d: sockets print %d management %d echo %d\n", index, print_socket,
               management_socket, echo_socket);
        if (management_socket) {
            switch (lower->maker) {
                case MAKER_HP:
                    port_mib_enable_family(1, 1);
                    break;
                case MAKER_EPSON:
                    port_mib_enable_family(3, 1);
                    break;
                case MAKER_TESSANE:
                    port_mib_enable_family(5, 1);
                    port_mib_enable_family(10, 1);
                    break;
                default:
                    break;
            }
        }
        connected = 1;
        int h = open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
        ok = print_channel || h == -2;
        if (h >= 0) close(h);
    }
    if (ok && management_socket) {
        int h = open(PORT_MODE_READ | PORT_MODE_WRITE, PORT_SERVICE_MANAGEMENT);
        if (h >= 0) close(h);
        ok = management_channel != nullptr;
    }
    if (!ok) {
        // The printer keeps working without the session: "portd" restarts
        // the physical port.
        printf("dot4: port %d: no session\n", index);
        connected = 0;
        channel_free(transaction_channel, true);
        if (lower_handle >= 0) lower->close(lower_handle);
        lower_handle = -1;
        lower->rx_suspended = 0;
        lower = port_null(index);
        busy = 0;
        return 0;
    }
    connected = 1;
    transaction_channel->owner = -1;
    snprintf(device_id, sizeof device_id, "%s", lower->device_id);
    snprintf(mdl, sizeof mdl, "%s", lower->mdl);
    snprintf(mfg, sizeof mfg, "%s", lower->mfg);
    snprintf(cmd, sizeof cmd, "%s", lower->cmd);
    maker = lower->maker;
    dot4_mark_used(lower);
    printf("dot4: port %d: session up\n", index);
    if (port_osva_probe(this)) {
        osva_management = 1;
        port_osva_alerts(this);
    }
    return 0;
}

void Dot4Session::stop() {
    epson_status_free(epson_status);
    epson_status = nullptr;
    write_timeout = 10;
    int self = task_self();
    bool aborted = false;
    for (Node* n = channel_list.next; n != &channel_list; n = n->next) {
        Dot4Channel* c = channel_at(n);
        if (c->owner < 0 || c->owner == self) continue;
        task_post(c->owner, EV_ABORT);
        c->closed = 1;
        aborted = true;
    }
    if (aborted) {
        // The aborted tasks let go while the session looks unconnected.
        uint8_t was = connected;
        connected = 0;
        task_wait(0, 10);
        connected = was;
    }
    if (connected && transaction_channel && real_port(lower, this) &&
        (!lower->connected || lower->can_write(PORT_MODE_WRITE, 0))) {
        for (Dot4Channel* c : {print_channel, management_channel}) {
            if (!c) continue;
            if (c == print_channel) print_channel = nullptr;
            if (c == management_channel) management_channel = nullptr;
            c->owner = self;
            cmd_close_channel(c);
            channel_free(c, true);
        }
        cmd_exit(transaction_channel);
    }
    connected = 0;
    if (credit_grant) {
        credit_grant = 0;
        task_sem_release(&transaction_lock);
    }
    if (real_port(lower, this)) {
        Tick ten = 10;
        lower->request(PORT_REQ_WRITE_TIMEOUT, &ten);
        if (lower_handle >= 0) lower->close(lower_handle);
        lower_handle = -1;
        lower->stop();
    }
    lower = port_null(index);
    while (!channel_list.empty()) channel_free(channel_at(channel_list.next), true);
    PeripheralIO::stop();
    busy = 0;
    write_timeout = 0;
}

// --- Open, read, write, close ----------------------------------------------------------------

int Dot4Session::open(int, int service) {
    discard_stale_replies();
    if (!connected) return -1;
    int self = task_self();
    for (Dot4Channel* kept : {service == PORT_SERVICE_PRINT ? print_channel : nullptr,
                              service == PORT_SERVICE_MANAGEMENT ? management_channel : nullptr}) {
        if (!kept) continue;
        if (kept->owner >= 0 && kept->owner != self) return -1;
        kept->owner = self;
        return handle_of(kept);
    }
    Dot4Channel* c = channel_alloc(-1);
    if (!c) return -1;
    int ssid = service_socket(service);
    if (ssid == 0) {
        channel_free(c, true);
        return -1;
    }
    if (service == PORT_SERVICE_PRINT) {
        c->send_size = lower->read_block_size();
        c->receive_size = lower->write_block_size();
    } else if (service == DOT4_SERVICE_ECHO) {
        c->send_size = c->receive_size = DOT4_ECHO_SIZE;
    } else if (service == DOT4_SERVICE_EPSON_CTRL) {
        c->psid = ssid;
    }
    // The printer's packets must fit whole into the lower port's ring.
    if (c->receive_size > DOT4_RECEIVE_MAX) c->receive_size = DOT4_RECEIVE_MAX;
    c->ssid = ssid;
    if (!dot4_channel_add_buffer(c)) {
        channel_free(c, true);
        return -1;
    }
    int r = cmd_open_channel(c);
    if (r != 0) {
        channel_free(c, true);
        return r == 1 ? -2 : -1;
    }
    if (service == PORT_SERVICE_PRINT && ssid == print_socket && !print_channel) print_channel = c;
    if (service == PORT_SERVICE_MANAGEMENT && ssid == management_socket && !management_channel)
        management_channel = c;
    return handle_of(c);
}

int Dot4Session::read_channel(int handle, uint8_t* dst, int size, Tick timeout) {
    Dot4Channel* c = channel_of(handle);
    if (!c || c->owner != task_self() || c->closed) return -1;
    while (c->received_count == 0) {
        uint32_t ev = task_wait(EV_ABORT | EV_PORT_RX, timeout);
        if (ev & EV_ABORT) return -1;
        if (!c->in_use || c->closed) return -1;
        if (!(ev & EV_PORT_RX) && c->received_count == 0) return 0;
    }
    BufDesc* b = &c->received[0];
    int n = size < b->length ? size : b->length;
    if (n < 0) n = 0;
    memcpy(dst, b->data, static_cast<size_t>(n));
    b->data += n;
    b->length -= n;
    if (b->length == 0) {
        BufDesc done = *b;
        for (int i = 1; i < c->received_count; ++i) c->received[i - 1] = c->received[i];
        --c->received_count;
        return_buffer(c, &done);
    }
    return n;
}

int dot4_wait_credit(Dot4Session* s, Dot4Channel* c) {
    if (c->credit_asked) {
        c->awaited = DOT4_AWAIT_CREDIT;
        uint32_t ev = task_wait(EV_ABORT | EV_DOT4_CREDIT, 100);
        c->awaited = DOT4_AWAIT_IDLE;
        if (ev & EV_ABORT) return -1;
        if (!(ev & EV_DOT4_CREDIT)) c->credit_asked = 0;
    }
    if (c->credit_asked) return c->send_credit;
    if (s->cmd_credit_request(c, 16)) {
        if (c->send_credit < 1) c->credit_asked = 1;
        return c->send_credit;
    }
    bool up = s->connected && real_port(s->lower, s) && s->lower->connected;
    return up ? 0 : -1;
}

namespace {

// A buffer that was partly handed to the lower port: pieces of it may still
// wait in the lower port's queue, so the lower port releases it after them
// (an empty write), and the caller no longer owns it.
void hand_over_rest(Dot4Session* s, BufDesc* buf) {
    BufDesc rest = *buf;
    rest.length = 0;
    buf->origin = 0;
    if (!real_port(s->lower, s) || !s->lower->write(s->lower_handle, &rest, s->write_timeout))
        buf_release(&rest);
}

}  // namespace

int Dot4Session::write(int handle, BufDesc* buf, Tick timeout) {
    Dot4Channel* c = channel_of(handle);
    // Nothing can be sent: the caller keeps its buffer and the job fails.
    if (!c || c->owner != task_self() || c->closed || !real_port(lower, this)) return 0;
    uint8_t control = lower->maker == MAKER_EPSON && c->ssid == epson_ctrl_socket ? 1 : 0;
    if (buf->length <= 0) return lower->write(lower_handle, buf, write_timeout);
    // Marks the write in progress for a close from the printer, until it
    // returns; a record freed under the write (and perhaps taken by another
    // task since) is no longer this write's to mark.
    const int self = task_self();
    struct Writing {
        Dot4Channel* c;
        int self;
        Writing(Dot4Channel* ch, int me) : c(ch), self(me) { c->writing = 1; }
        ~Writing() {
            if (c->in_use && c->owner == self) c->writing = 0;
        }
    } writing(c, self);
    // The channel went away under the write: closed, or freed and reused.
    auto gone = [&]() {
        return !connected || !lower->connected || c->closed || !c->in_use || c->owner != self;
    };
    uint8_t* data = buf->data;
    int left = buf->length;
    bool handed = false;
    auto fail = [&]() {
        if (handed) hand_over_rest(this, buf);
        return 0;
    };
    while (left > 0) {
        if (gone()) return fail();
        int piece = left < c->send_size ? left : c->send_size;
        bool last = piece == left;
        Tick since = ticks_now();
        while (c->send_credit <= 0) {
            if (gone()) return fail();
            if (timeout && ticks_now() - since >= timeout) return fail();
            // The printer asked to close and gives no credit: its close is
            // held no longer than a command's time-out.
            if (c->close_pending && ticks_now() - c->close_asked >= transaction_timeout)
                return fail();
            if (dot4_wait_credit(this, c) < 0) return fail();
        }
        // The lock keeps command packets from coming between header and
        // payload.  A task that did not get it (aborted, or too many waiting)
        // must neither write nor give it back; and the credit that the header
        // grants is read only now, as a grant made while this task waited
        // (a CreditRequest answered by the receive step) has used it up.
        if (!task_sem_take(&transaction_lock, 0)) return fail();
        if (gone()) {
            task_sem_release(&transaction_lock);
            return fail();
        }
        uint8_t h[DOT4_HEADER] = {static_cast<uint8_t>(c->psid),
                                  static_cast<uint8_t>(c->ssid),
                                  0,
                                  0,
                                  static_cast<uint8_t>(c->pending_credit),
                                  control};
        put_be16(h + 2, static_cast<uint16_t>(piece + DOT4_HEADER));
        busy = 1;
        c->pending_credit = 0;
        int ok;
        bool header_out = false;
        // A buffer that goes out whole in one packet takes its header in the
        // room in front of the data; after earlier pieces that room is their
        // data, which the lower port may not have sent yet.
        if (last && !handed && (buf->origin & BUF_RAW_FRAME) && data - buf->base >= DOT4_HEADER) {
            memcpy(data - DOT4_HEADER, h, DOT4_HEADER);
            BufDesc whole = *buf;
            whole.data = data - DOT4_HEADER;
            whole.length = piece + DOT4_HEADER;
            ok = lower->write(lower_handle, &whole, write_timeout);
        } else {
            BufDesc hd;
            while (!dot4_packet_take(&hd)) task_yield();
            memcpy(hd.data, h, DOT4_HEADER);
            hd.length = DOT4_HEADER;
            ok = header_out = lower_send(&hd, lower_handle, write_timeout);
            if (ok) {
                BufDesc p = last ? *buf : BufDesc{data, piece, piece, data, 0};
                p.data = data;
                p.length = piece;
                ok = lower->write(lower_handle, &p, write_timeout);
            }
        }
        busy = 0;
        task_sem_release(&transaction_lock);
        if (!ok) {
            // A header without its payload leaves the link out of step.
            if (header_out) connected = 0;
            return fail();
        }
        handed = true;
        --c->send_credit;
        data += piece;
        left -= piece;
    }
    return 1;
}

int Dot4Session::close(int handle) {
    if (!connected) return 0;
    Dot4Channel* c = channel_of(handle);
    if (!c || c->owner != task_self()) return 0;
    // The printer has asked to close it: a CloseChannel of ours would cross
    // that close and leave it unanswered.  The receive step answers it and
    // frees the record once the owner has let go.
    if (c->close_pending) {
        c->owner = -1;
        return 0;
    }
    if (c == print_channel) {
        cmd_credit(c, 0);
        if (lower->maker == MAKER_HP && lower->type != PORT_TYPE_USB) {
            c->owner = -1;
            return 0;
        }
    }
    if (c == management_channel) {
        c->owner = -1;
        return 0;
    }
    if (c == print_channel) print_channel = nullptr;
    cmd_close_channel(c);
    channel_free(c, true);
    return 0;
}

// --- Requests, keep-alive, can_write --------------------------------------------------------

int Dot4Session::request(int code, void* value) {
    // The value requests, which go on to the lower port, are offered first
    // to the PJL monitor of the print channel, as a raw port offers them to
    // its own.  The status word stays as below: the monitor asks for status
    // replies only on a raw link.
    if (pjl && code >= PORT_REQ_PJL_FIRST && code <= PORT_REQ_PJL_LAST &&
        pjl->request(code, value) == 0)
        return 0;
    switch (code) {
        case PORT_REQ_STATUS:
            if (!value) return -1;
            if (!osva_management || lower->type == PORT_TYPE_USB)
                return lower->request(code, value);
            if (task_self() >= 0) port_osva_alerts(this);
            *static_cast<uint32_t*>(value) = status;
            return 0;
        case PORT_REQ_DEVICE_ID:
        case PORT_REQ_WRITE_TIMEOUT:
            return PeripheralIO::request(code, value);
        case PORT_REQ_EPSON_STATUS:
        case PORT_REQ_EPSON_HELPER:
            return epson_status_request(&epson_status, this, code, value);
        case PORT_REQ_SERVICE_NAME: {
            auto* sn = static_cast<PortSocketName*>(value);
            if (!sn || !transaction_channel || task_self() < 0) return -1;
            int got =
                cmd_get_service_name(transaction_channel, sn->socket_id, sn->name, sizeof sn->name);
            transaction_channel->owner = -1;
            return got == 1 ? 0 : -1;
        }
        default:
            return real_port(lower, this) ? lower->request(code, value) : -1;
    }
}

int Dot4Session::writes_pending() {
    return real_port(lower, this) && lower->connected ? lower->writes_pending() : 0;
}

int Dot4Session::is_connected() {
    if (!connected || !real_port(lower, this)) return 0;
    int up = lower->is_connected();
    if (lower->skip_link_check()) return up;
    if (!up || !transaction_channel) return 0;
    if (!cmd_credit(transaction_channel, 0)) {
        printf("dot4: port %d: keep-alive failed\n", index);
        connected = 0;
    }
    return connected;
}

int Dot4Session::can_write(int flags, int) {
    if (!real_port(lower, this) || !lower->connected || !lower->can_write(flags, 0) ||
        !print_channel)
        return 0;
    if (!(flags & PORT_MODE_WRITE)) return 0;
    if (print_channel->send_credit > 0) return 1;
    return dot4_wait_credit(this, print_channel) > 0 ? 1 : 0;
}

// --- Channels the printer opens ----------------------------------------------------------------

void* Dot4Session::accept_channel(int socket_id, Tick timeout, int flags) {
    if (socket_id < 1 || socket_id > 127) return nullptr;
    Dot4Channel* c = nullptr;
    if (flags != 1) {
        c = channel_alloc(socket_id);
        if (!c) return nullptr;
        c->awaited = DOT4_AWAIT_ACCEPT;
    }
    int32_t n = task_queue_receive(DOT4_KEY_ACCEPT, timeout);
    task_events_take(EV_KEYED);
    if (n < 0 || n >= DOT4_CHANNELS || !channels[n].in_use) {
        channel_free(c, true);
        return nullptr;
    }
    c = &channels[n];
    c->awaited = DOT4_AWAIT_IDLE;
    dot4_channel_add_buffer(c);
    // The credit leaves the pending count before the command goes out: a
    // CreditRequest of the printer answered meanwhile must not grant it twice.
    int credit = c->pending_credit;
    c->pending_credit = 0;
    if (!cmd_credit(c, credit)) c->pending_credit += credit;
    return c;
}

int Dot4Session::on_open_channel(const uint8_t* body, int length, Dot4Channel** opened) {
    int psid = body[1], ssid = body[2];
    if (psid == 0 || ssid == 0 || length < 7) return 9;
    Dot4Channel* c = nullptr;
    for (Node* n = channel_list.next; n != &channel_list; n = n->next)
        if (channel_at(n)->psid == psid) c = channel_at(n);
    if (!c) {
        c = channel_alloc(psid);
        if (!c) return 4;
        c->owner = -1;
        c->awaited = DOT4_AWAIT_ACCEPT;
    }
    if (c->awaited != DOT4_AWAIT_ACCEPT) return 4;
    if (c->owner < 0 && psid == 7) {
        c->owner = task_create(dot4echo, 2048, reinterpret_cast<intptr_t>(this), 0, "dot4echo");
    }
    int h2p = get_be16(body + 3), p2h = get_be16(body + 5);
    if (c->owner < 0 || h2p < DOT4_MIN_PACKET || p2h < DOT4_MIN_PACKET) {
        if (c->owner >= 0 && c->owner != task_self()) task_post(c->owner, EV_ABORT);
        c->owner = -1;
        channel_free(c, true);
        return 9;
    }
    c->psid = psid;
    c->ssid = ssid;
    if (h2p - DOT4_HEADER < c->send_size) c->send_size = h2p - DOT4_HEADER;
    if (p2h - DOT4_HEADER < c->receive_size) c->receive_size = p2h - DOT4_HEADER;
    task_queue_post(c->owner, DOT4_KEY_ACCEPT, c->number);
    c->awaited = DOT4_AWAIT_IDLE;
    *opened = c;
    return 0;
}

void Dot4Session::on_close_channel(Dot4Channel* c) {
    if (c->psid == 0 || c->ssid == 0) {
        reply_close_channel(c, 3);
        return;
    }
    if (c->awaited == DOT4_AWAIT_IDLE && (c->received_count == 0 || c->owner < 0) &&
        (!c->writing || c->owner < 0)) {
        reply_close_channel(c, 0);
        channel_free(c, true);
        return;
    }
    // A repeated close keeps the time of the first.
    if (!c->close_pending) c->close_asked = ticks_now();
    c->close_pending = 1;
}

void dot4echo(intptr_t arg, intptr_t) {
    auto* s = reinterpret_cast<Dot4Session*>(arg);
    bool top = false;
    for (PeripheralIO* p : g_port_top) top |= p == s;
    if (!top) task_exit();
    auto* c = static_cast<Dot4Channel*>(s->accept_channel(7, 0, 1));
    if (!c) task_exit();
    int h = s->handle_of(c);
    uint8_t piece[256];
    for (;;) {
        int n = s->read_channel(h, piece, sizeof piece, 0);
        if (n <= 0) break;
        BufDesc d;
        if (!buf_alloc(&d, n)) break;
        memcpy(d.data, piece, static_cast<size_t>(n));
        d.length = n;
        if (!s->write(h, &d, 0)) {
            buf_release(&d);
            break;
        }
    }
    s->close(h);
    task_exit();
}

// --- The receive step ------------------------------------------------------------------------

namespace {

// Print-channel data that waits for room in the session's ring moves on,
// and only then its buffer and credit go back to the printer.
void flush_print_queue(Dot4Session* s, Dot4Channel* c) {
    while (c->received_count > 0) {
        BufDesc* b = &c->received[0];
        if (c->owner >= 0 && rx_ring_free(&s->rx) < b->length) return;
        rx_ring_put(&s->rx, b->data, b->length);
        port_rx_dispatch(s, c->owner);
        BufDesc done = *b;
        for (int i = 1; i < c->received_count; ++i) c->received[i - 1] = c->received[i];
        --c->received_count;
        return_buffer(c, &done);
    }
}

}  // namespace

void Dot4Session::receive_data(const uint8_t* hdr, int body_length) {
    Dot4Channel* c = nullptr;
    for (Node* n = channel_list.next; n != &channel_list; n = n->next)
        if (channel_at(n)->psid == hdr[0] && channel_at(n)->ssid == hdr[1]) c = channel_at(n);
    if (!c) return;  // checked by the caller
    dot4_add_send_credit(c, hdr[4]);
    if (hdr[4] > 0 && c->awaited == DOT4_AWAIT_CREDIT && c->owner >= 0) {
        c->awaited = DOT4_AWAIT_IDLE;
        task_post(c->owner, EV_DOT4_CREDIT);
    }
    if (body_length == 0) return;  // credit only
    if (c->free_count == 0) {
        c->credit_due = 1;
        set_error(DOT4_ERR_NO_BUFFER);
        send_error(DOT4_ERR_NO_BUFFER, hdr[0], hdr[1]);
        return;
    }
    BufDesc b = c->free_buffers[--c->free_count];
    if (c->free_count == 0) c->credit_due = 1;
    int got = lower_read(b.data, body_length);
    b.length = got;
    b.data[got] = 0;
    bool print = c->ssid == print_socket && print_socket != 0;
    if (print) {
        c->received[c->received_count++] = b;
        flush_print_queue(this, c);
    } else if (c->owner >= 0 && c->received_count < DOT4_CHANNEL_BUFFERS && got > 0) {
        c->received[c->received_count++] = b;
        task_post(c->owner, EV_PORT_RX);
    } else {
        return_buffer(c, &b);
    }
}

void Dot4Session::poll() {
    if (!real_port(lower, this)) return;
    lower->poll();
    if (credit_grant && ticks_now() - credit_grant_start > transaction_timeout) {
        set_error(DOT4_ERR_CREDIT_GRANT);
        credit_grant = 0;
        task_sem_release(&transaction_lock);
    }
    if (busy || error) {
        if (error) connected = 0;
        return;
    }
    [&] {
        if (print_channel) flush_print_queue(this, print_channel);
        // Deferred closes: the owner has read what was queued, or is gone.
        for (Node* n = channel_list.next; n != &channel_list; n = n->next) {
            Dot4Channel* c = channel_at(n);
            if (!c->close_pending || c->awaited != DOT4_AWAIT_IDLE) continue;
            // An owner that is sending what it read (an echo) finishes first:
            // after the reply its channel is gone and the rest would be lost.
            // A printer that gives no credit for it holds the close no longer
            // than a command's time-out.
            if (c->writing && !c->closed && c->owner >= 0 &&
                ticks_now() - c->close_asked < transaction_timeout)
                continue;
            if (c->closed || c->received_count == 0 || c->owner < 0) {
                c->close_pending = 0;
                reply_close_channel(c, 0);
                channel_free(c, true);
                return;
            }
            task_post(c->owner, EV_PORT_RX);
        }
        // Credit that the printer is waiting for.
        for (Node* n = channel_list.next; n != &channel_list; n = n->next) {
            Dot4Channel* c = channel_at(n);
            if (c->psid == 0 || !c->credit_due || c->pending_credit <= 0) continue;
            if (transaction_lock.count != 0) continue;
            task_sem_take(&transaction_lock, 0);
            if (!send_credit(c, c->pending_credit)) {
                task_sem_release(&transaction_lock);
                return;
            }
            credit_grant = 1;
            credit_grant_start = ticks_now();
            c->credit_due = 0;
            c->pending_credit = 0;
            return;
        }
        if (!header_stored) {
            if (lower_available() < DOT4_HEADER) return;
            lower_read(header, DOT4_HEADER);
            header_stored = 1;
        }
        int length = get_be16(header + 2);
        int body = length - DOT4_HEADER;
        if (length < DOT4_HEADER) {
            header_stored = 0;
            set_error(DOT4_ERR_BAD_PACKET);
            return;
        }
        if (header[0] == 0) {
            if (body > DOT4_TRANSACTION_MAX) {
                header_stored = 0;
                set_error(DOT4_ERR_BAD_PACKET);
                return;
            }
            if (lower_available() < body) return;
            header_stored = 0;
            receive_transaction(header, body);
            return;
        }
        Dot4Channel* c = nullptr;
        for (Node* n = channel_list.next; n != &channel_list; n = n->next)
            if (channel_at(n)->psid == header[0] && channel_at(n)->ssid == header[1])
                c = channel_at(n);
        if (!c) {
            header_stored = 0;
            set_error(DOT4_ERR_NO_CHANNEL);
            send_error(DOT4_ERR_NO_CHANNEL, header[0], header[1]);
            return;
        }
        if (body > receive_bound(c)) {
            header_stored = 0;
            set_error(DOT4_ERR_BAD_PACKET);
            return;
        }
        if (lower_available() < body) return;
        header_stored = 0;
        receive_data(header, body);
    }();
    if (error) connected = 0;
}

// --- The Osva variant ----------------------------------------------------------------------

int Dot4SessionOsva::open(int mode, int service) {
    if (service == DOT4_SERVICE_OSVA_HTTP && osva_http_channel) return -1;
    int h = Dot4Session::open(mode, service);
    if (service == DOT4_SERVICE_OSVA_HTTP && h >= 0) osva_http_channel = channel_of(h);
    return h;
}

int Dot4SessionOsva::close(int handle) {
    Dot4Channel* c = channel_of(handle);
    int r = Dot4Session::close(handle);
    if (c && c == osva_http_channel && !c->in_use) osva_http_channel = nullptr;
    return r;
}

int Dot4SessionOsva::mib_get(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, 0xA0, object, value);
}

int Dot4SessionOsva::mib_get_next(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, 0xA1, object, value);
}

int Dot4SessionOsva::mib_set(SnmpOid* object, SnmpValue* value) {
    return port_osva_mib(this, 0xA3, object, value);
}

int port_http_tunnel(PeripheralIO* port, Connection* client, ssl_st* tls) {
    if (!port || port->type != PORT_TYPE_SESSION || !port->has_http_tunnel()) return 1;
    auto* s = static_cast<Dot4Session*>(port);
    BufDesc back;
    while (s->osva_http_channel) {
        int h = s->handle_of(s->osva_http_channel);
        BufDesc in;
        uint32_t watch = EV_ABORT | EV_PORT_RX | EV_KEYED;
        int n = tls ? tls_read(tls, &in, 5, &watch) : conn_read(client, &in, 5, &watch);
        if (n > 0) {
            if (!s->write(h, &in, 0)) {
                buf_release(&in);
                break;
            }
        } else if (n != IO_TIMEOUT && n != 0) {
            buf_release(&back);
            return 0;
        }
        if (!s->osva_http_channel) break;
        int size = s->osva_http_channel->receive_size;
        if (back.capacity < size && (buf_release(&back), !buf_alloc(&back, size))) break;
        for (;;) {
            int r = s->read_channel(h, back.data, size, 10);
            if (r < 0) {
                buf_release(&back);
                return 1;
            }
            if (r == 0) break;
            int w =
                tls ? tls_write(tls, back.data, r, 0, 0) : conn_write(client, back.data, r, 0, 0);
            if (w != r) {
                buf_release(&back);
                return 0;
            }
        }
    }
    buf_release(&back);
    return 1;
}
