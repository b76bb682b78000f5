// The port manager: slot tables, start-up and shut-down of the ports, task
// "portd" and the port API by index.
#include "ports/port_manager.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/binary_protocol.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/epson_port.h"
#include "ports/kernel_dot4_port.h"
#include "ports/parallel_port.h"
#include "ports/pjl_monitor.h"
#include "ports/port_absent.h"
#include "ports/serial_port.h"
#include "ports/usb/printer_port.h"
#include "ports/usb/srv.h"

namespace {

// What ports_create starts first: the network bring-up, given by the assembly.
void (*g_network_start)() = nullptr;

// One inert null port per position, built before main and never destroyed:
// a job on an empty position locks only that position's null port.
union NullPorts {
    NullPorts() {
        for (int i = 0; i < PORT_MAX; ++i) new (&port[i]) PeripheralIO(0, i, nullptr);
    }
    ~NullPorts() {}
    PeripheralIO port[PORT_MAX];
};
NullPorts g_null_ports;

bool valid_index(int i) {
    return i >= 0 && i < PORT_MAX;
}

// Sessions that were stopped and detached while a task still held them
// (PortHold), linked through next_held; a later pass frees each once it is
// let go.
PeripheralIO* g_held_sessions = nullptr;

// Frees a stopped session that no slot names any more, or keeps it on the
// list while a task holds it.
void session_free(PeripheralIO* session) {
    if (session->holders > 0) {
        session->next_held = g_held_sessions;
        g_held_sessions = session;
        return;
    }
    port_delete(session);
}

// Frees the listed sessions that were let go (all of them with every_one).
void held_sessions_free(bool every_one) {
    for (PeripheralIO** at = &g_held_sessions; *at;) {
        PeripheralIO* p = *at;
        if (p->holders > 0 && !every_one) {
            at = &p->next_held;
            continue;
        }
        *at = p->next_held;
        port_delete(p);
    }
}

// The 1284.4 transports that carry a port through a session.
bool session_transport(int kind) {
    return kind == 1 || kind == 2 || kind == 4 || kind == 5;
}

// Starts the physical port of position j and, when a printer answers, stacks
// a session and a PJL monitor as the printer and the settings ask; the port
// that represents the printer then becomes the top object.
void portd_attach(int j, PeripheralIO* phys) {
    phys->start(nullptr);
    // The kernel port's and the Epson interface card's drivers run IEEE
    // 1284.4 themselves: no session goes on top of them (on the kernel port
    // the setting only switches the printer-side SNMP tasks).
    bool own_dot4 = phys->type == PORT_TYPE_KERNEL_DOT4 || phys->type == PORT_TYPE_EPSON;
    int no_session = port_setting_1284_4(j) && !own_dot4 ? (port_transport_kind(phys) == 3) : 1;
    task_yield();
    if (!phys->connected) {
        phys->stop();
        return;
    }
    PeripheralIO* p = phys;
    if (phys->vendor_setup(no_session) >= 0 && !no_session) {
        PeripheralIO* session = g_port_session_factory(port_transport_kind(phys), phys);
        if (session) {
            PeripheralIO* before = g_port_top[j];
            g_port_top[j] = session;
            session->start(phys);
            if (session->connected) {
                p = session;
            } else {
                // No session: the printer is printed to directly.
                g_port_top[j] = before;
                session->stop();
                session_free(session);
                phys->stop();
                phys->start(nullptr);
                // Printed to directly from now on: its set-up without a session.
                if (phys->connected) phys->vendor_setup(1);
            }
        }
    }
    if (port_setting_pjl(j) && strstr(p->cmd, "PJL")) {
        int direct = !session_transport(port_transport_kind(g_port_top[j]));
        pjl_parser_create(p, direct);
    }
    if (p->maker == 3) p->request(PORT_REQ_EPSON_HELPER, nullptr);
    g_port_top[j] = p;
    g_portd[j].connected = 1;
}

// Set when portd takes a port away from a job whose data it still held or
// had dropped: the job's close, which then finds the position's null port,
// reports the job as not whole.  Cleared when a job opens the position.
bool g_port_job_lost[PORT_MAX] = {};
// Set by a port whose write failed (port_note_write_failure).
bool g_port_write_failed[PORT_MAX] = {};

// The job's data on the port did not all go out: some is still queued (and
// goes with the port's stop) or was dropped already.
bool job_data_lost(PeripheralIO* top, PeripheralIO* phys) {
    return top->writes_pending() || phys->job_data_dropped();
}

// Set once the stop has stopped the ports: "portd" then leaves every
// position as it is (no check, no new attach on a stopped USB tree).
bool g_ports_stopped = false;

// Looks at an attached position: a printer that went away, or one that
// attached without a device ID and has one now, is detached; the next pass
// starts it again (then with its identity).
void portd_check(int j) {
    if (g_ports_stopped) return;
    PeripheralIO* top = g_port_top[j];
    int had_id = g_port_physical[j]->type == PORT_TYPE_KERNEL_DOT4 || port_device_id(j)[0] != 0;
    bool lost = !top->is_connected();
    if (!lost && !had_id && port_device_id(j)[0] != 0) lost = true;
    if (!lost) return;
    if (port_job_owner(j) >= 0 && job_data_lost(top, g_port_physical[j])) g_port_job_lost[j] = true;
    int held = port_lock_take(&g_port_lock, 0);
    if (g_ports_stopped) {  // the stop came first, while this waited for the lock
        if (held) port_lock_release(&g_port_lock);
        return;
    }
    top->stop();
    g_port_top[j] = port_null(j);
    if (held) port_lock_release(&g_port_lock);
    if (top != g_port_physical[j]) session_free(top);
    g_portd[j].connected = 0;
    g_portd[j].countdown = 0;
}

char g_name_buffers[4][16];
int g_name_next = 0;

}  // namespace

PeripheralIO* g_port_physical[PORT_MAX] = {
    &g_null_ports.port[0], &g_null_ports.port[1], &g_null_ports.port[2], &g_null_ports.port[3],
    &g_null_ports.port[4], &g_null_ports.port[5], &g_null_ports.port[6], &g_null_ports.port[7]};
PeripheralIO* g_port_top[PORT_MAX] = {
    &g_null_ports.port[0], &g_null_ports.port[1], &g_null_ports.port[2], &g_null_ports.port[3],
    &g_null_ports.port[4], &g_null_ports.port[5], &g_null_ports.port[6], &g_null_ports.port[7]};
int g_port_job_mode[PORT_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1};
int g_port_count = 0;
int g_port_kinds[PORT_MAX] = {};
int g_port_mib_count = 1;
PortLock g_port_lock;
PortdSlot g_portd[PORT_MAX] = {};
PeripheralIO* (*g_port_factory)(int type, int unit, int index) = port_create_by_type;
PeripheralIO* (*g_port_session_factory)(int, PeripheralIO*) = dot4_session_create;

PeripheralIO* port_null(int index) {
    return &g_null_ports.port[valid_index(index) ? index : 0];
}

bool port_is_null(const PeripheralIO* port) {
    return port->type == PORT_TYPE_NULL;
}

// --- PortLock -------------------------------------------------------------------

int port_lock_take(PortLock* lock, Tick timeout) {
    if (++lock->sem.count == 1) return 1;
    return port_lock_wait(lock, timeout);
}

int port_lock_wait(PortLock* lock, Tick timeout) {
    if (task_self() < 0 || lock->sem.waiting >= PORT_LOCK_WAITERS) {
        --lock->sem.count;
        return 0;
    }
    return task_sem_acquire(&lock->sem, timeout);
}

void port_lock_release(PortLock* lock) {
    task_sem_release(&lock->sem);
}

// --- Start-up and shut-down ---------------------------------------------------------

void ports_reset() {
    held_sessions_free(true);  // no task is left to hold one
    for (int i = 0; i < PORT_MAX; ++i) {
        PeripheralIO* n = port_null(i);
        rx_ring_reset(&n->rx);
        port_filters_clear(n);
        n->job_lock = TaskSem{};
        n->owner = -1;
        g_port_physical[i] = n;
        g_port_top[i] = n;
        g_port_job_mode[i] = -1;
        g_port_write_failed[i] = false;
        g_portd[i] = PortdSlot{0, 0};
        g_bp_decoder[i] = BpDecoder{};
    }
    for (auto& row : g_port_state) row = PortState{};
    g_port_lock = PortLock{};
    g_ports_stopped = false;
    g_port_count = 0;
    g_port_mib_count = 1;
}

void ports_init() {
    ports_reset();
    ports_create();
}

void ports_set_network_start(void (*start)()) {
    g_network_start = start;
}

PeripheralIO* port_create_by_type(int type, int unit, int index) {
    switch (type) {
        case PORT_TYPE_USB:
            return usb_port_create(unit, index);
        case PORT_TYPE_PARALLEL:
            return parallel_port_create(unit, index);
        case PORT_TYPE_SERIAL:
            return serial_port_create(unit, index);
        case PORT_TYPE_EPSON:
            return epson_port_create(unit, index);
        case PORT_TYPE_KERNEL_DOT4:
            return kernel_dot4_port_create(unit, index);
        default:
            return nullptr;
    }
}

void ports_create() {
    if (g_network_start) g_network_start();
    g_port_count = ports_board_layout(g_port_kinds);
    ports_build();
}

// The parameters' port kinds use the port type codes.
static_assert(PORT_KIND_NONE == PORT_TYPE_NULL && PORT_KIND_USB == PORT_TYPE_USB &&
              PORT_KIND_PARALLEL == PORT_TYPE_PARALLEL && PORT_KIND_SERIAL == PORT_TYPE_SERIAL &&
              PORT_KIND_EPSON == PORT_TYPE_EPSON && PORT_KIND_DOT4 == PORT_TYPE_KERNEL_DOT4);

int ports_board_layout(int kinds[PORT_MAX]) {
    int count = static_cast<int>(g_product.printer_ports);
    if (count > PORT_MAX) count = PORT_MAX;
    if (count < 0) count = 0;
    for (int i = 0; i < PORT_MAX; ++i) kinds[i] = i < count ? g_port_kind[i] : PORT_TYPE_NULL;
    return count;
}

void ports_build() {
    if (g_port_count > PORT_MAX) g_port_count = PORT_MAX;
    if (g_port_count < 0) g_port_count = 0;
    int units[10] = {};
    bool usb_task = false;
    for (int j = 0; j < g_port_count; ++j) {
        int type = g_port_kinds[j];
        if (type <= 0 || type > PORT_TYPE_KERNEL_DOT4) continue;
        bool slot0 = type == PORT_TYPE_EPSON || type == PORT_TYPE_KERNEL_DOT4;
        int unit = slot0 ? 0 : units[type]++;
        PeripheralIO* p = g_port_factory(type, unit, slot0 ? 0 : j);
        if (!p) continue;
        g_port_physical[slot0 ? 0 : j] = p;
        if (type == PORT_TYPE_USB || type == PORT_TYPE_EPSON) usb_task = true;
    }
    if (usb_task) task_create(usb_printer_portd, 2048, 0, 0, "usb_printer_portd");
    portd_start();
}

void portd_start() {
    for (int i = 0; i < PORT_MAX; ++i) g_port_job_mode[i] = -1;
    g_port_mib_count = g_port_count > 2 ? 3 : (g_port_count == 2 ? 2 : 1);
    task_create(portd_task, 1024, 0, 0, "portd");
}

bool ports_shutdown() {
    int portd = task_find("portd");
    if (portd >= 0) task_post(portd, EV_PORT_STOP);
    // "portd" holds the lock across an attach (a session's start may take
    // several command exchanges): the stop waits for it only so long, and
    // at least a tick (0 would wait without limit).
    const Tick began = ticks_now();
    int held = port_lock_take(&g_port_lock, shutdown_wait_limit(PORTS_STOP_LOCK_TICKS));
    if (!held && task_self() >= 0) {
        // The ports are portd's still: stopping them would free what it
        // goes on using.  They stay as they are until the process ends.
        long long waited = ticks_now() - began;
        printf(
            "shutdown: portd still attaches a printer after %lld.%02lld s: the ports are "
            "left to the exit\n",
            waited / TICKS_PER_SECOND, waited % TICKS_PER_SECOND);
        return false;
    }
    g_ports_stopped = true;
    for (int i = 0; i < PORT_MAX; ++i) {
        if (port_is_null(g_port_top[i])) continue;
        // The stop throws away what a job still had on its way to the
        // printer: that job's close reports it not whole.
        if (port_job_owner(i) >= 0 && job_data_lost(g_port_top[i], g_port_physical[i]))
            g_port_job_lost[i] = true;
        g_port_top[i]->stop();
    }
    usb_srv_shutdown();  // its sessions let their devices go before the tree is freed
    usb_tree_shutdown();
    if (held) port_lock_release(&g_port_lock);
    return true;
}

// --- portd ------------------------------------------------------------------------------

void portd_pass() {
    held_sessions_free(false);
    for (int j = 0; j < g_port_count && j < PORT_MAX; ++j) {
        int held = port_lock_take(&g_port_lock, 0);
        if (g_ports_stopped) {
            if (held) port_lock_release(&g_port_lock);
            return;
        }
        if (!g_portd[j].connected && --g_portd[j].countdown < 0) {
            // An unconnected port is tried on every third pass.
            g_portd[j].countdown = 2;
            PeripheralIO* phys = g_port_physical[j];
            if (!port_is_null(phys)) portd_attach(j, phys);
        }
        if (held) port_lock_release(&g_port_lock);
        if (g_portd[j].connected) portd_check(j);
    }
}

void portd_task(intptr_t, intptr_t) {
    if (task_find("portd") != task_self()) task_exit();  // one instance only
    for (;;) {
        portd_pass();
        task_wait(0, 200);
    }
}

// --- Port API ---------------------------------------------------------------------------------

int port_write(int i, BufDesc* buf) {
    if (!valid_index(i)) return 0;
    PeripheralIO* p = g_port_top[i];
    int mode = g_port_job_mode[i];
    int bp = bp_mode(port_job_flags(i));
    if (bp && buf->length > 0) {
        BufDesc quoted = bp_quote(buf, bp == BP_TAGGED);
        if (quoted.length == 0) return 0;
        int taken = p->write(mode, &quoted, 0);
        if (taken) {
            buf_release(buf);
        } else {
            buf_release(&quoted);
        }
        return taken;
    }
    return p->write(mode, buf, 0);
}

int port_can_write(int i) {
    if (!valid_index(i)) return -1;
    PeripheralIO* p = g_port_top[i];
    if (!p->connected) return -1;
    return p->can_write(PORT_MODE_WRITE, 0);
}

uint32_t port_status(int i) {
    if (!valid_index(i)) return PORT_STATUS_NOT_SELECTED;
    uint32_t status = 0;
    if (g_port_top[i]->request(PORT_REQ_STATUS, &status) == 0) return status & 0xffff;
    return g_port_state[i].last_status;
}

const char* port_device_id(int i) {
    if (!valid_index(i)) return "";
    const char* id = nullptr;
    if (g_port_top[i]->request(PORT_REQ_DEVICE_ID, &id) != 0 || !id) return "";
    return id;
}

const char* port_model(int i) {
    return valid_index(i) ? g_port_top[i]->mdl : "";
}
const char* port_maker(int i) {
    return valid_index(i) ? g_port_top[i]->mfg : "";
}
const char* port_cmd(int i) {
    return valid_index(i) ? g_port_top[i]->cmd : "";
}
const char* port_pjl_status(int i) {
    return valid_index(i) ? port_pjl_text(g_port_top[i]) : "";
}

Connection* port_node(int i) {
    if (!valid_index(i)) return nullptr;
    Connection* node = nullptr;
    if (g_port_top[i]->request(PORT_REQ_NODE, &node) != 0) return nullptr;
    return node;
}

int port_rx_get(int i, BufDesc* out) {
    if (!valid_index(i)) return 0;
    return port_rx_take(g_port_top[i], out);
}

void port_rx_done(int i, const BufDesc* chunk) {
    if (valid_index(i)) port_rx_consume(g_port_top[i], chunk);
}

int port_writes_pending(int i) {
    return valid_index(i) && g_port_top[i]->connected ? g_port_top[i]->writes_pending() : 0;
}

void port_rx_flush(int i) {
    BufDesc d;
    while (port_rx_get(i, &d)) port_rx_done(i, &d);
}

uint32_t port_rx_event(int i, uint32_t mask) {
    if (!valid_index(i)) return 0;
    return rx_ring_readable(&g_port_top[i]->rx) > 0 ? (EV_PORT_RX & mask) : 0;
}

int open_job_channel(PeripheralIO* port) {
    int channel = 0;
    if (port->type == PORT_TYPE_SESSION) {
        channel = PORT_SERVICE_PRINT;
    } else if (port->type == PORT_TYPE_PARALLEL) {
        channel = port_setting_ecp(port->index);
    }
    int mode = port->open(PORT_MODE_WRITE, channel);
    if (mode < 0 && (channel & 1)) mode = port->open(PORT_MODE_WRITE, 0);
    return mode;
}

int port_job_open(int i) {
    if (!valid_index(i)) return 0;
    g_port_job_lost[i] = false;
    g_port_write_failed[i] = false;
    g_port_job_mode[i] = open_job_channel(g_port_top[i]);
    if (g_port_job_mode[i] < 0) {
        g_port_job_mode[i] = -1;
        return 0;
    }
    port_rx_flush(i);
    return 1;
}

int port_job_close(int i) {
    if (!valid_index(i)) return 0;
    int r = g_port_top[i]->close(g_port_job_mode[i]);
    g_port_job_mode[i] = -1;
    bool lost = g_port_job_lost[i];
    g_port_job_lost[i] = false;
    return r < 0 || lost ? 0 : 1;
}

void port_note_write_failure(int i) {
    if (valid_index(i)) g_port_write_failed[i] = true;
}

bool port_write_failed(int i) {
    return valid_index(i) && g_port_write_failed[i];
}

int port_filter_start(int i) {
    if (!valid_index(i)) return 0;
    port_bp_start(g_port_top[i], g_port_job_mode[i], i);
    return 1;
}

int port_filter_end(int i) {
    if (!valid_index(i)) return 0;
    port_bp_end(g_port_top[i], g_port_job_mode[i], i);
    return 1;
}

void ports_poll() {
    for (int i = 0; i < PORT_MAX; ++i) g_port_top[i]->poll();
}

void port_buf_release(int, BufDesc* buf) {
    if (buf->origin & BUF_DOT4_PACKET) {
        dot4_packet_release(buf);
        buf->origin &= ~BUF_DOT4_PACKET;
    }
    buf_release(buf);
}

int port_find_epson() {
    for (int i = 0; i < PORT_MAX; ++i) {
        if (strstr(port_maker(i), "EPSON")) return i;
    }
    return -1;
}

int port_type_code(int i) {
    if (!valid_index(i)) return -1;
    switch (g_port_physical[i]->type) {
        case PORT_TYPE_USB:
            return 7;
        case PORT_TYPE_PARALLEL:
            return 0;
        case PORT_TYPE_SERIAL:
            return 1;
        case PORT_TYPE_KERNEL_DOT4:
            return 9;
        default:
            return -1;
    }
}

int port_type_code_mib(int i) {
    return port_type_code(i);
}

const char* port_name(int i) {
    if (!valid_index(i)) return "";
    char* out = g_name_buffers[g_name_next];
    g_name_next = (g_name_next + 1) % 4;
    const PeripheralIO* p = g_port_physical[i];
    switch (p->type) {
        case PORT_TYPE_USB:
            snprintf(out, 16, "USB%d", p->unit + 1);
            break;
        case PORT_TYPE_PARALLEL:
            snprintf(out, 16, "LPT%d", i + 1);
            break;
        case PORT_TYPE_SERIAL:
            snprintf(out, 16, "COM%d", p->unit + 1);
            break;
        case PORT_TYPE_EPSON:
            snprintf(out, 16, "Epson Typ-B");
            break;
        case PORT_TYPE_KERNEL_DOT4:
            snprintf(out, 16, "TULM");
            break;
        default:
            out[0] = 0;
            break;
    }
    return out;
}

int port_feature_present() {
    return 0;
}

int port_setting_1284_4(int i) {
    return valid_index(i) ? g_params.pp[i].ieee1284_4 : 0;
}

int port_setting_pjl(int i) {
    return valid_index(i) ? g_params.pp[i].pjl : 0;
}

int port_setting_ecp(int i) {
    return valid_index(i) && g_params.pp[i].ecp ? 1 : 0;
}

int port_job_owner(int i) {
    return valid_index(i) ? g_port_state[i].owner : -1;
}

bool ports_have_job() {
    for (int i = 0; i < PORT_MAX; ++i) {
        if (port_job_owner(i) >= 0) return true;
    }
    return false;
}

int port_job_flags(int i) {
    return valid_index(i) ? g_port_state[i].flags : 0;
}

// --- Texts ---------------------------------------------------------------------------------------

int text_find_nocase(const char* text, const char* word) {
    size_t n = strlen(word);
    for (size_t i = 0; text[i]; ++i) {
        size_t k = 0;
        while (k < n && text[i + k] &&
               tolower(static_cast<unsigned char>(text[i + k])) ==
                   tolower(static_cast<unsigned char>(word[k])))
            ++k;
        if (k == n) return static_cast<int>(i);
    }
    return n == 0 ? 0 : -1;
}

int text_wide_bytes(const uint16_t* text) {
    int n = 0;
    while (text[n]) ++n;
    return 2 * n;
}
