// Printer-side SNMP channels: the tasks "OSVA SNMPD" and "osva_trapd" of each
// `Osva` printer port, the reader of bare PDUs on a printer channel, and the
// synchronisation walks of the printer's alert and counter tables.
#include "snmp/printer_channels.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/param_record.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/utils.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "snmp/printer_traps.h"

int g_osva_trapd_task[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
int g_osva_snmpd_task[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

namespace {

constexpr int PORTS = 8;
constexpr int SERVICE_REQUESTS = 138;
constexpr int SERVICE_TRAPS = 139;
constexpr int TASK_STACK = 2048;

// 1.3.6.1.4.1.4871.4.1.1 and .4.2.1: the printer's alert and counter tables.
constexpr uint8_t CHANNEL_ALERT_ENTRY[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, 1, 1};
constexpr uint8_t COUNTER_ENTRY[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, 2, 1};
constexpr int ENTRY_LENGTH = sizeof CHANNEL_ALERT_ENTRY;
constexpr int CHANNEL_COLUMN_LENGTH = ENTRY_LENGTH + 1;  // the walk stays within these bytes

void snmpd_entry(intptr_t port, intptr_t);
void trapd_entry(intptr_t port, intptr_t);

bool have_port(int p) {
    if (p < 0 || p >= PORTS || p >= g_port_count) return false;
    PeripheralIO* phys = g_port_physical[p];
    return phys && !port_is_null(phys);
}

// The port object that answers management objects on position p, or none.
PeripheralIO* managed_port(int p) {
    PeripheralIO* top = g_port_top[p];
    if (!top || port_is_null(top) || !top->has_mib_access(0, p)) return nullptr;
    return top;
}

// Whether record names a live task of entry for port p.
bool task_alive(int record, TaskEntry entry, int p) {
    Task* t = record >= 0 ? task_tcb(record) : nullptr;
    return t && t->state != TASK_FREE && t->entry == entry && t->arg1 == p;
}

bool tasks_wanted(int p) {
    return have_port(p) && g_params.pp[p].ieee1284_4;
}

// Steps 1 to 4 of both tasks: the port object once its printer is ready, or
// none when the task has nothing to serve (and ends).
PeripheralIO* await_printer(int p) {
    if (p < 0 || p >= PORTS) return nullptr;
    // A position without a printer yet holds the null port: wait for one.
    PeripheralIO* port = nullptr;
    for (;;) {
        if (!have_port(p)) return nullptr;
        if ((port = managed_port(p)) != nullptr) break;
        task_wait(0, PRINTER_TASK_PAUSE);
    }
    if (g_port_physical[p]->type == PORT_TYPE_EPSON) return nullptr;
    for (;;) {
        if (!have_port(p)) return nullptr;
        port = managed_port(p);
        if (port && port->connected && port->is_connected()) return port;
        task_wait(0, PRINTER_TASK_PAUSE);
    }
}

// The loop goes on while the same port object stays on top and answers.
bool still_served(int p, PeripheralIO* port) {
    return have_port(p) && g_port_top[p] == port && port->has_mib_access(0, p) && port->connected;
}

// The end of both tasks: a pause, so that a printer whose channel does not
// open is not asked again at once, then a new task for the port while its
// setting stays on.
[[noreturn]] void end_channel_task(int p, int* record, TaskEntry entry, const char* name) {
    task_wait(0, PRINTER_TASK_PAUSE);
    *record = -1;
    if (tasks_wanted(p)) {
        int id = task_create(entry, TASK_STACK, p, 0, name);
        if (id >= 0) *record = id;
    }
    task_exit();
}

void set_channel_oid(SnmpOid* oid, const uint8_t* content, int length) {
    *oid = SnmpOid{};
    memcpy(oid->content, content, static_cast<size_t>(length));
    oid->length = static_cast<uint8_t>(length);
}

// Column c of the row whose suffix follows the column bytes of `row`.
bool channel_column_of(SnmpOid* out, const SnmpOid& row, int column) {
    if (row.length <= CHANNEL_COLUMN_LENGTH || column < 1 || column > 127) return false;
    *out = row;
    out->content[ENTRY_LENGTH] = static_cast<uint8_t>(column);
    return true;
}

// One column of a row read from the printer: the value, or nullptr.
const SnmpValue* read_channel_column(const SnmpOid& row, int column, int p, SnmpValue* value) {
    SnmpOid o;
    if (!channel_column_of(&o, row, column)) return nullptr;
    *value = SnmpValue{};
    return mib_get(&o, value, p) == SNMP_NO_ERROR ? value : nullptr;
}

bool alert_subscribed(int p, int n) {
    const PortNotify& nf = g_params.nf[p];
    return number_list_contains(nf.mail_list1, n) || number_list_contains(nf.mail_list2, n) ||
           number_list_contains(nf.trap_list1, n) || number_list_contains(nf.trap_list2, n);
}

bool counter_subscribed(int p, int n) {
    const PortNotify& nf = g_params.nf[p];
    return (nf.mAccPCnt1 && n == nf.mAccPCntIdx1) || (nf.mAccPCnt2 && n == nf.mAccPCntIdx2);
}

// The walk over column 1 of a table: for each row, tells the printer whether
// the row is wanted (column 3) and lets `cache` keep what it needs.
template <class Cache>
int sync_walk(int p, const uint8_t* entry, bool (*subscribed)(int, int), Cache cache) {
    if (p < 0 || p >= PORTS) return 0;
    auto* value = new (std::nothrow) SnmpValue;
    auto* column = new (std::nothrow) SnmpValue;
    if (!value || !column) {
        delete value;
        delete column;
        return 0;
    }
    SnmpOid at;
    set_channel_oid(&at, entry, ENTRY_LENGTH);
    at.content[at.length++] = 1;
    int rows = 0;
    // A column that never ends must not hold the task: each row costs the
    // printer a Set and four Gets.
    while (rows < PRINTER_SYNC_ROWS_MAX && have_port(p)) {
        *value = SnmpValue{};
        if (mib_getnext(&at, value, p) != SNMP_NO_ERROR || at.length <= CHANNEL_COLUMN_LENGTH ||
            memcmp(at.content, entry, ENTRY_LENGTH) != 0 || at.content[ENTRY_LENGTH] != 1)
            break;
        ++rows;
        if (!snmp_is_integer_type(value->type)) continue;
        int n = value->integer;
        int wanted = subscribed(p, n) ? 1 : 0;
        SnmpOid o;
        if (channel_column_of(&o, at, 3)) {
            SnmpValue set{};
            set.type = SNMP_INTEGER;
            set.length = 4;
            set.integer = wanted;
            mib_set(&o, &set, p);
        }
        cache(p, n, wanted, at, column);
    }
    delete value;
    delete column;
    return rows;
}

// "OSVA SNMPD": the printer's requests, answered through the agent.
void snmpd_entry(intptr_t arg, intptr_t) {
    int p = static_cast<int>(arg);
    PeripheralIO* port = await_printer(p);
    if (!port) {
        if (p >= 0 && p < PORTS) g_osva_snmpd_task[p] = -1;
        task_exit();
    }
    auto* in = static_cast<uint8_t*>(malloc(PRINTER_PDU_MAX));
    auto* out = static_cast<uint8_t*>(malloc(PRINTER_PDU_MAX));
    int handle = in && out ? port->open(PORT_MODE_READ | PORT_MODE_WRITE, SERVICE_REQUESTS) : -1;
    if (handle >= 0) {
        PrinterPduReader reader{in};
        while (still_served(p, port)) {
            task_wait(0, 1);  // one request a tick
            if (!still_served(p, port)) break;
            int n = port_channel_read_ber(port, handle, &reader, PRINTER_READ_TICKS);
            if (n < 0) break;
            if (n == 0) continue;
            int action = SHUTDOWN_NONE;
            int size = osva_answer_pdu(p, in, n, out, &action);
            if (size <= 0) continue;
            BufDesc b;
            if (!buf_alloc(&b, size)) continue;
            memcpy(b.data, out, static_cast<size_t>(size));
            b.length = size;
            if (!port->write(handle, &b, PRINTER_ANSWER_TICKS)) buf_release(&b);
            if (action != SHUTDOWN_NONE) request_shutdown(action);
        }
        if (g_port_top[p] == port) port->close(handle);
    }
    free(in);
    free(out);
    end_channel_task(p, &g_osva_snmpd_task[p], snmpd_entry, "OSVA SNMPD");
}

// "osva_trapd": the printer's tables and its traps.
void trapd_entry(intptr_t arg, intptr_t) {
    int p = static_cast<int>(arg);
    PeripheralIO* port = await_printer(p);
    if (!port) {
        if (p >= 0 && p < PORTS) g_osva_trapd_task[p] = -1;
        task_exit();
    }
    auto* in = static_cast<uint8_t*>(malloc(PRINTER_PDU_MAX));
    int handle = in ? port->open(PORT_MODE_READ, SERVICE_TRAPS) : -1;
    if (handle >= 0) {
        // Synchronised only once the trap channel is open: a printer without
        // it is not walked again on every round.
        if (still_served(p, port)) osva_sync_alert_table(p);
        if (still_served(p, port)) osva_sync_event_table(p);
        PrinterPduReader reader{in};
        while (still_served(p, port)) {
            task_wait(0, 1);  // one trap a tick
            if (!still_served(p, port)) break;
            printer_traps_minute(p);
            int n = port_channel_read_ber(port, handle, &reader, PRINTER_READ_TICKS);
            if (n < 0) break;
            if (n > 0) printer_trap_to_mail(p, in, n);
        }
        if (g_port_top[p] == port) port->close(handle);
    }
    free(in);
    end_channel_task(p, &g_osva_trapd_task[p], trapd_entry, "osva_trapd");
}

// An INTEGER element into out; its size, 0 when it does not fit.
int put_integer(uint8_t* out, const uint8_t* end, int32_t value) {
    return ber_encode_integer(out, end, SNMP_INTEGER, value);
}

}  // namespace

void osva_trapd(intptr_t port, intptr_t unused) {
    trapd_entry(port, unused);
}

void osva_snmpd(intptr_t port, intptr_t unused) {
    snmpd_entry(port, unused);
}

void snmp_start_port_tasks() {
    mib_init();
    char names[64] = "";
    size_t used = 0;
    for (int p = 0; p < PORTS && p < g_port_count; ++p) {
        if (!tasks_wanted(p)) continue;
        // A second network start leaves the running tasks alone.
        int t = task_alive(g_osva_trapd_task[p], trapd_entry, p)
                    ? g_osva_trapd_task[p]
                    : task_create(trapd_entry, TASK_STACK, p, 0, "osva_trapd");
        int s = task_alive(g_osva_snmpd_task[p], snmpd_entry, p)
                    ? g_osva_snmpd_task[p]
                    : task_create(snmpd_entry, TASK_STACK, p, 0, "OSVA SNMPD");
        g_osva_trapd_task[p] = t;
        g_osva_snmpd_task[p] = s;
        if (t < 0 || s < 0) printf("snmp_start_port_tasks: port %d: no task\n", p + 1);
        int n = snprintf(names + used, sizeof names - used, "%s%d", used ? "," : "", p + 1);
        if (n > 0 && used + static_cast<size_t>(n) < sizeof names) used += static_cast<size_t>(n);
    }
    printf("snmp_start_port_tasks: printer SNMP tasks for ports %s\n", used ? names : "none");
}

int port_channel_read_ber(PeripheralIO* port, int handle, PrinterPduReader* r, Tick timeout) {
    if (!port || !r || !r->buffer) return -1;
    // The PDU the last call returned goes; what followed it stays.
    if (r->taken > 0) {
        int rest = r->have - r->taken;
        if (rest > 0) memmove(r->buffer, r->buffer + r->taken, static_cast<size_t>(rest));
        r->have = rest > 0 ? rest : 0;
        r->taken = 0;
    }
    for (;;) {
        // What is held so far: enough for the tag and the length?
        if (r->have >= 2) {
            uint8_t first = r->buffer[1];
            int head = 2;
            uint32_t length = first;
            if (first & 0x80) {
                int k = first & 0x7F;
                // Indefinite lengths and lengths of more than two bytes are
                // no PDU of a printer.
                if (k < 1 || k > 2) return -1;
                head = 2 + k;
                if (r->have >= head) {
                    length = 0;
                    for (int i = 2; i < head; ++i) length = (length << 8) | r->buffer[i];
                }
            }
            if (r->have >= head) {
                if (length > static_cast<uint32_t>(PRINTER_PDU_MAX - head)) return -1;
                int total = head + static_cast<int>(length);
                if (r->have >= total) {
                    r->taken = total;
                    return total;
                }
            }
        }
        int room = PRINTER_PDU_MAX - r->have;
        if (room <= 0) return -1;
        int n = port->read_channel(handle, r->buffer + r->have, room, timeout);
        if (n <= 0) return n;
        r->have += n > room ? room : n;
    }
}

int osva_answer_pdu(int p, const uint8_t* pdu, int length, uint8_t* out, int* pending_action) {
    if (p < 0 || p >= PORTS || !pdu || length <= 0 || length > PRINTER_PDU_MAX) return 0;
    auto* req = new (std::nothrow) SnmpRequest;
    if (!req) return 0;
    req->datagram = BufDesc{const_cast<uint8_t*>(pdu), length, length, nullptr, 0};
    req->origin = SNMP_ORIGIN_PRINTER;
    req->printer_index = p;
    req->pending_action = SHUTDOWN_NONE;
    int size = 0;
    if (snmp_process_pdu(req)) {
        // 0xA2, request id, error status and index, the varbind list.
        const uint8_t* end = out + PRINTER_PDU_MAX;
        uint8_t* c = out + 4;  // room for the tag and a three-byte length
        int n = put_integer(c, end, req->request_id);
        int m = n ? put_integer(c + n, end, req->error_status) : 0;
        int k = m ? put_integer(c + n + m, end, req->error_index) : 0;
        uint8_t* list = c + n + m + k;
        int vl = req->varbind_length;
        if (k && vl >= 0 && end - list >= 4 + vl) {
            list[0] = SNMP_SEQUENCE;
            int w = ber_put_length(list + 1, end, static_cast<uint32_t>(vl),
                                   req->message + SNMP_VARBIND_OFFSET);
            if (w) {
                int content = n + m + k + 1 + w;
                out[0] = SNMP_PDU_RESPONSE;
                int t = ber_put_length(out + 1, end, static_cast<uint32_t>(content), c);
                size = t ? 1 + t : 0;
            }
        }
        if (pending_action) *pending_action = req->pending_action;
    }
    delete req;
    return size;
}

int osva_sync_alert_table(int p) {
    int rows =
        sync_walk(p, CHANNEL_ALERT_ENTRY, alert_subscribed,
                  [](int port, int n, int wanted, const SnmpOid& row, SnmpValue* v) {
                      // Rows 1-63 only: a row below 1 or past the cache is
                      // told to the printer and not kept.
                      PrinterAlertRow* a = n >= 1 ? printer_alert_row(n) : nullptr;
                      if (!a) return;
                      a->number = n;
                      a->subscribed = static_cast<uint8_t>(wanted);
                      if (read_channel_column(row, 2, port, v) && snmp_is_integer_type(v->type))
                          a->active = v->integer != 0;
                      if (read_channel_column(row, 4, port, v))
                          a->description = printer_text_copy(a->description, *v);
                      if (read_channel_column(row, 5, port, v) && snmp_is_integer_type(v->type))
                          a->value = v->integer;
                      if (read_channel_column(row, 6, port, v))
                          a->subject = printer_text_copy(a->subject, *v);
                      printer_alert_cache_mark_filled();
                  });
    return rows;
}

int osva_sync_event_table(int p) {
    int rows =
        sync_walk(p, COUNTER_ENTRY, counter_subscribed,
                  [](int port, int n, int wanted, const SnmpOid& row, SnmpValue* v) {
                      PrinterCounterRow* c = n >= 1 ? printer_counter_row(n) : nullptr;
                      if (!c) return;
                      c->number = n;
                      c->subscribed = static_cast<uint8_t>(wanted);
                      if (read_channel_column(row, 2, port, v) && snmp_is_integer_type(v->type)) {
                          c->value = v->integer;
                          // The pages up to now were counted before: the next mail
                          // counts its step from here.
                          c->mailed_value = v->integer;
                      }
                      if (read_channel_column(row, 4, port, v))
                          c->name = printer_text_copy(c->name, *v);
                      if (read_channel_column(row, 5, port, v))
                          c->unit = printer_text_copy(c->unit, *v);
                      if (read_channel_column(row, 6, port, v))
                          c->subject = printer_text_copy(c->subject, *v);
                  });
    if (p >= 0 && p < PORTS) ++printer_counter_row(0)->value;  // one more synchronisation
    return rows;
}

void osva_alert_cache_release() {
    for (int r = 0; r < PRINTER_ALERT_ROWS; ++r) {
        PrinterAlertRow* a = printer_alert_row(r);
        free(a->description);
        free(a->subject);
        a->description = a->subject = nullptr;
    }
}

void osva_event_cache_release() {
    for (int r = 0; r < PRINTER_COUNTER_ROWS; ++r) {
        PrinterCounterRow* c = printer_counter_row(r);
        free(c->name);
        free(c->unit);
        free(c->subject);
        c->name = c->unit = c->subject = nullptr;
    }
}

void printer_channels_reset() {
    for (int p = 0; p < PORTS; ++p) g_osva_trapd_task[p] = g_osva_snmpd_task[p] = -1;
}
