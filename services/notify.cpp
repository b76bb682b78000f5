// The printer status notification hub: notify_poll, the subscriber list, the
// status mails of task "mail", and printer traps turned into forwarded traps,
// alert mails and page-count mails.
#include "services/notify.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/host_address.h"
#include "core/param_record.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/dns.h"
#include "net/sntp.h"
#include "ports/device_id.h"
#include "ports/logical_printer.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "services/mail.h"
#include "services/printer_counters.h"
#include "snmp/agent.h"

uint16_t g_notify_mailed[NOTIFY_PORTS];
uint32_t g_notify_config_changes;
NotifyList g_notify_subscribers;

namespace {

// The "mail" task of each port, -1 for none: at most one runs per port.
int s_mail_task[NOTIFY_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
NotifyMailer s_mailer = send_mail;

PrinterAlertRow s_alerts[PRINTER_ALERT_ROWS];
PrinterCounterRow s_counters[PRINTER_COUNTER_ROWS];

// The status bits of a status mail in their order, and their UI texts.
const struct {
    uint16_t bit;
    int text;
} STATUS_LINES[] = {{0x0001, 44}, {0x0002, 45}, {0x0004, 47}, {0x0008, 46}, {0x0010, 43},
                    {0x0020, 42}, {0x0040, 48}, {0x0080, 49}, {0x0100, 41}, {0x0200, 40},
                    {0x0400, 39}, {0x4000, 38}, {0x8000, 37}};

// UI texts of the mails.
constexpr int TEXT_PRINTER_PORT_SUBJECT = 58;  // "Printer Port"
constexpr int TEXT_PORT = 107;                 // "Printer port"
constexpr int TEXT_MODEL = 106;
constexpr int TEXT_MAKER = 98;
constexpr int TEXT_MEMORY = 114;
constexpr int TEXT_PAGES = 470;
constexpr int TEXT_DATE = 88;
constexpr int TEXT_STATUS = 56;

// 1.3.6.1.4.1.4871.4: the enterprise of printer traps.
constexpr uint8_t PRINTER_TRAP_ENTERPRISE[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4};
// hrStorageSize.1 and prtMarkerLifeCount.1.1, asked of the printer.
constexpr uint8_t HR_STORAGE_SIZE[] = {0x2B, 6, 1, 2, 1, 25, 2, 3, 1, 5, 1};
constexpr uint8_t PRT_MARKER_LIFE_COUNT[] = {0x2B, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1};

bool mail_task_alive(int port) {
    int id = s_mail_task[port];
    if (id < 0) return false;
    Task* t = task_tcb(id);
    // The slot may have been reused by another task once ours ended.
    if (t && t->state != TASK_FREE && t->entry == notify_mail_task && t->arg1 == port) return true;
    s_mail_task[port] = -1;
    return false;
}

bool port_count_one() {
    return g_port_count <= 1;
}

// A bounded writer: appends within size - 1 bytes and keeps a NUL behind.
struct Text {
    char* buf;
    size_t size;
    size_t length = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length + 1 >= size) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf + length, size - length, format, ap);
        va_end(ap);
        if (n < 0) return;
        length +=
            static_cast<size_t>(n) < size - length ? static_cast<size_t>(n) : size - length - 1;
    }
    // A printer's text in a mail header: control characters are dropped, so
    // that it cannot start header lines of its own.
    void add_header_text(const char* text) {
        for (const char* p = text ? text : ""; *p && length + 1 < size; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7F) continue;
            buf[length++] = static_cast<char>(c);
            buf[length] = 0;
        }
    }
};

// A body line "label:<blanks>value" with the value at column 26.
void add_line(Text* t, int label_text, const char* value) {
    const char* label = ui_text(label_text, 0, 0);
    int width = 25 - static_cast<int>(strlen(label));
    t->add("%s:%*c%s\r\n", label, width, ' ', value ? value : "");
}

// The subject's head: the model and ", " when known, "Printer Port", and
// ": " on a one-port device or " <n>: ".
void add_subject_head(Text* t, int port) {
    const char* model = port_model(port);
    if (model && model[0]) {
        t->add_header_text(model);
        t->add(", ");
    }
    t->add("%s", ui_text(TEXT_PRINTER_PORT_SUBJECT, 0, 0));
    if (port_count_one())
        t->add(": ");
    else
        t->add(" %d: ", port + 1);
}

// The body lines every mail of a port begins with: an empty line, the port
// (several ports), model, maker, memory and page counter (status mails),
// date and time.
void add_body_head(Text* t, int port, bool printer_lines) {
    t->add("\r\n");
    if (!port_count_one()) add_line(t, TEXT_PORT, port_name(port));
    add_line(t, TEXT_MODEL, port_model(port));
    add_line(t, TEXT_MAKER, port_maker(port));
    if (printer_lines) {
        char value[32] = "";
        int32_t n;
        const PeripheralIO* top = port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
        // The printer's memory: its family's private object for a Halvani,
        // its hrStorageSize for an HP.
        if (top && ((top->maker == MAKER_HALVANI && printer_vendor_counter(port, &n)) ||
                    (top->maker == MAKER_HP &&
                     printer_counter_integer(port, HR_STORAGE_SIZE, sizeof HR_STORAGE_SIZE, &n))))
            snprintf(value, sizeof value, "%d KByte", n);
        add_line(t, TEXT_MEMORY, value);
        if (top && top->type == PORT_TYPE_SESSION &&
            printer_counter_integer(port, PRT_MARKER_LIFE_COUNT, sizeof PRT_MARKER_LIFE_COUNT,
                                    &n)) {
            snprintf(value, sizeof value, "%d", n);
            add_line(t, TEXT_PAGES, value);
        }
    }
    char date[64];
    format_tick_time(date, sizeof date, ticks_now(), "%FT%T%z %Z");
    add_line(t, TEXT_DATE, date);
}

void add_status_label(Text* t) {
    t->add("%s:\r\n", ui_text(TEXT_STATUS, 0, 0));
}

// Sends one mail whose subject and body lie in one heap block of
// NOTIFY_MAIL_BUFFER bytes (subject first); the caller frees the block.
int send_texts(const char* to, char* block, size_t subject_length, char* body, size_t body_length) {
    BufDesc subject{reinterpret_cast<uint8_t*>(block), static_cast<int32_t>(subject_length),
                    NOTIFY_SUBJECT_MAX, reinterpret_cast<uint8_t*>(block), 0};
    BufDesc text{reinterpret_cast<uint8_t*>(body), static_cast<int32_t>(body_length),
                 NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX, reinterpret_cast<uint8_t*>(body), 0};
    return s_mailer(&g_mail, to, subject, text, nullptr);
}

const char* receiver_address(int r) {
    return r == 0 ? g_params.nf_mail_addr1 : g_params.nf_mail_addr2;
}
bool receiver_on(int r) {
    return (r == 0 ? g_params.nf_mail_pr1 : g_params.nf_mail_pr2) != 0;
}
uint16_t mail_mask(int port, int r) {
    return r == 0 ? g_params.nf[port].mail_mask1 : g_params.nf[port].mail_mask2;
}

// The status mails of one change (both receivers); the last mailed word
// becomes s in any case.
void mail_status(int port, uint16_t s) {
    for (int r = 0; r < 2; ++r) {
        const char* to = receiver_address(r);
        uint16_t mask = mail_mask(port, r);
        if (!receiver_on(r) || !to || !to[0] || !((g_notify_mailed[port] ^ s) & mask)) continue;
        char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
        if (!block) break;  // recorded below: this change is not mailed again
        char* body = block + NOTIFY_SUBJECT_MAX;
        int n =
            notify_status_mail(port, s, mask, block, body, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX);
        send_texts(to, block, strlen(block), body, static_cast<size_t>(n));
        free(block);
    }
    g_notify_mailed[port] = s;
}

char* copy_text(char* old, const SnmpValue& value) {
    if (value.type != SNMP_OCTETS || value.length < 0 || value.length > SNMP_VALUE_MAX) return old;
    char* fresh = static_cast<char*>(malloc(static_cast<size_t>(value.length) + 1));
    if (!fresh) return old;  // a text that cannot be copied stays as it was
    memcpy(fresh, value.octets, static_cast<size_t>(value.length));
    fresh[value.length] = 0;
    free(old);
    return fresh;
}

bool alert_listed(int port, int number) {
    const PortNotify& n = g_params.nf[port];
    return number_list_contains(n.mail_list1, number) ||
           number_list_contains(n.mail_list2, number) ||
           number_list_contains(n.trap_list1, number) || number_list_contains(n.trap_list2, number);
}

// Forwards a printer's alert trap (its varbind list) to the trap destinations
// that list the alert.
void forward_alert(int port, int number, const uint8_t* list, int length) {
    if (length < 0 || length > SNMP_MESSAGE_AREA - SNMP_VARBIND_OFFSET) return;
    const ParamRecord& p = g_params;
    for (int i = 0; i < 2; ++i) {
        bool on = i == 0 ? p.nf_trap_pr1 : p.nf_trap_pr2;
        const char* wanted = i == 0 ? p.nf[port].trap_list1 : p.nf[port].trap_list2;
        if (!on || !number_list_contains(wanted, number)) continue;
        HostAddress host = i == 0 ? p.nf_trap_ip1 : p.nf_trap_ip2;
        if (!resolve_address(&host) || host.is_ipv6 || !host.ipv4) continue;
        auto* req = new (std::nothrow) SnmpRequest;
        if (!req) return;
        memcpy(req->message + SNMP_VARBIND_OFFSET, list, static_cast<size_t>(length));
        req->varbind_length = length;
        req->pdu_type = SNMP_PDU_TRAP;
        req->generic_trap = 6;
        req->specific_trap = 3;
        req->trap_community = i == 0 ? p.nf_trap_com1 : p.nf_trap_com2;
        if (snmp_build_message(req)) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s >= 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(SNMP_TRAP_PORT);
                memcpy(&to.sin_addr, &host.ipv4, 4);
                if (sendto(s, req->message, static_cast<size_t>(req->message_length), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                    perror("printer trap forward");
                close(s);
            }
        }
        delete req;
    }
}

// The alert mail of alert row `number` to receiver r (none without an
// address).
void alert_mail(int port, int r, int number) {
    const char* to = receiver_address(r);
    if (!to || !to[0]) return;
    char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
    if (!block) return;
    char* body_buf = block + NOTIFY_SUBJECT_MAX;
    Text subject{block, NOTIFY_SUBJECT_MAX};
    block[0] = 0;
    body_buf[0] = 0;
    const PrinterAlertRow& row = s_alerts[number];
    const char* list = r == 0 ? g_params.nf[port].mail_list1 : g_params.nf[port].mail_list2;
    if (row.subject && row.subject[0]) {
        subject.add_header_text(row.subject);
    } else {
        add_subject_head(&subject, port);
        bool any = false;
        for (int a = 1; a < PRINTER_ALERT_ROWS; ++a) {
            const PrinterAlertRow& other = s_alerts[a];
            if (!other.active || !number_list_contains(list, a)) continue;
            // Only whole descriptions: one that does not fit ends the list.
            size_t need = (any ? 1 : 0) + strlen(other.description ? other.description : "");
            if (subject.length + need + 1 > subject.size) break;
            if (any) subject.add(",");
            subject.add_header_text(other.description);
            any = true;
        }
        if (!any) subject.add("OK");
    }
    Text body{body_buf, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX};
    add_body_head(&body, port, false);
    add_status_label(&body);
    body.add("  (%c) %s\r\n", row.active ? 'X' : ' ', row.description ? row.description : "");
    send_texts(to, block, subject.length, body_buf, body.length);
    free(block);
}

}  // namespace

void notify_use_mailer(NotifyMailer mailer) {
    s_mailer = mailer ? mailer : send_mail;
}

// --- Subscribers ---------------------------------------------------------------------------

void PrtNotSubscription::operator delete(void* object) {
    fprintf(stderr, "PrtNotSubscription try to delete:%p?!\n", object);
}

void PrtNotSubscription::notify(const PrtEvent& event) {
    queue_event(event);
    task_start_or_wake(&task_id, task_entry, task_stack, reinterpret_cast<intptr_t>(this),
                       task_name);
}

void PrtNotSubscription::queue_event(const PrtEvent& event) {
    if (ring_count >= RING_HELD) return;
    ring[ring_write] = event;
    ring_write = (ring_write + 1) % RING_SLOTS;
    ++ring_count;
}

int PrtNotSubscription::pop_event(PrtEvent* out) {
    if (ring_count == 0) return 0;
    *out = ring[ring_read];
    ring_read = (ring_read + 1) % RING_SLOTS;
    --ring_count;
    return 1;
}

int notify_subscribe(NotifyList* list, PrtNotSubscription* subscriber) {
    auto* node = new (std::nothrow) NotifyNode{nullptr, list->tail, subscriber};
    if (!node) return 0;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    return 1;
}

void notify_subscribers(NotifyList* list, const PrtEvent& event) {
    for (NotifyNode* n = list->head; n; n = n->next) n->subscriber->notify(event);
}

void notify_unsubscribe(NotifyList* list, PrtNotSubscription* subscriber) {
    for (NotifyNode* n = list->head; n;) {
        NotifyNode* next = n->next;
        if (n->subscriber == subscriber) {
            (n->prev ? n->prev->next : list->head) = n->next;
            (n->next ? n->next->prev : list->tail) = n->prev;
            delete n;
        }
        n = next;
    }
}

int notify_is_subscribed(const NotifyList* list, const PrtNotSubscription* subscriber) {
    for (const NotifyNode* n = list->head; n; n = n->next)
        if (n->subscriber == subscriber) return 1;
    return 0;
}

// --- Main loop -------------------------------------------------------------------------------

void notify_poll() {
    ports_poll();  // the ports poll themselves first
    const ParamRecord& p = g_params;
    int ports = g_port_count < NOTIFY_PORTS ? g_port_count : NOTIFY_PORTS;
    for (int i = 0; i < ports; ++i) {
        uint16_t status = static_cast<uint16_t>(port_status(i));
        uint32_t events = port_rx_event(i, NOTIFY_PORT_EVENTS);
        int owner = port_job_owner(i);
        // The bits are posted on every turn while they are present: an owner
        // that took its event and left data behind (or took the port over
        // from another owner) waits for them again and must be woken.
        if (events && owner >= 0) task_post(owner, events);
        uint16_t stored = g_port_state[i].last_status;
        if (status == stored) continue;
        uint16_t changed = status ^ stored;
        if ((p.nf_mail_pr1 && (changed & p.nf[i].mail_mask1)) ||
            (p.nf_mail_pr2 && (changed & p.nf[i].mail_mask2))) {
            // A running "mail" task of the port mails this change itself
            // when it has finished the one it is mailing.
            if (!mail_task_alive(i)) {
                int id = task_create(notify_mail_task, NOTIFY_MAIL_STACK, i, status, "mail");
                if (id >= 0) s_mail_task[i] = id;
            }
        }
        notify_subscribers(&g_notify_subscribers,
                           PrtEvent{static_cast<uint32_t>(i), status, events});
        g_port_state[i].last_status = status;
        if (++g_notify_config_changes == 0) g_notify_config_changes = 1;
    }
}

void notify_reset() {
    for (int i = 0; i < NOTIFY_PORTS; ++i) {
        g_notify_mailed[i] = 0;
        s_mail_task[i] = -1;
    }
    g_notify_config_changes = 0;
    while (g_notify_subscribers.head) {
        NotifyNode* n = g_notify_subscribers.head;
        g_notify_subscribers.head = n->next;
        delete n;
    }
    g_notify_subscribers.tail = nullptr;
    for (PrinterAlertRow& a : s_alerts) {
        free(a.description);
        free(a.subject);
        a = PrinterAlertRow{};
    }
    for (PrinterCounterRow& c : s_counters) {
        free(c.name);
        free(c.unit);
        free(c.subject);
        c = PrinterCounterRow{};
    }
}

// --- Status mails ---------------------------------------------------------------------------

int notify_status_mail(int port, uint16_t s, uint16_t mask, char* subject_buf, char* body_buf,
                       size_t body_size) {
    Text subject{subject_buf, NOTIFY_SUBJECT_MAX};
    subject_buf[0] = 0;
    add_subject_head(&subject, port);
    char status_text[256];
    port_status_text(mask & s, status_text, sizeof status_text);
    subject.add("%s", status_text[0] ? status_text : "OK");

    Text body{body_buf, body_size};
    body_buf[0] = 0;
    add_body_head(&body, port, true);
    add_status_label(&body);
    for (const auto& line : STATUS_LINES)
        body.add("  (%c) %s\r\n", (s & line.bit) ? 'X' : ' ', ui_text(line.text, 0, 0));
    return static_cast<int>(body.length);
}

void notify_mail_task(intptr_t port_arg, intptr_t status_arg) {
    int port = static_cast<int>(port_arg);
    if (port < 0 || port >= NOTIFY_PORTS) task_exit();
    uint16_t s = static_cast<uint16_t>(status_arg);
    // Changes that come while a mail is on its way are mailed by this task
    // too, once it has sent: the last mailed word then ends as the port's.
    for (;;) {
        mail_status(port, s);
        uint16_t stored = g_port_state[port].last_status;
        if (stored == g_notify_mailed[port]) break;
        s = stored;
    }
    s_mail_task[port] = -1;
    task_exit();
}

// --- Printer traps ----------------------------------------------------------------------------

const PrinterAlertRow* printer_alert_row(int row) {
    return row >= 0 && row < PRINTER_ALERT_ROWS ? &s_alerts[row] : nullptr;
}

PrinterCounterRow* printer_counter_row(int row) {
    return row >= 0 && row < PRINTER_COUNTER_ROWS ? &s_counters[row] : nullptr;
}

int printer_trap_to_mail(int port, const uint8_t* bytes, int length) {
    if (port < 0 || port >= NOTIFY_PORTS || !bytes || length < 2) return 0;
    const uint8_t* end = bytes + length;
    uint32_t len;
    int n = ber_decode_header(bytes, end, SNMP_PDU_TRAP, &len);
    if (!n) return 0;
    const uint8_t* p = bytes + n;
    end = p + len;
    // enterprise 1.3.6.1.4.1.4871.4, agent address NULL, generic 6,
    // specific 3 or 4, time stamp NULL
    if (!(n = ber_decode_header(p, end, SNMP_OID, &len)) || len != sizeof PRINTER_TRAP_ENTERPRISE ||
        memcmp(p + n, PRINTER_TRAP_ENTERPRISE, len) != 0)
        return 0;
    p += n + len;
    if (!(n = ber_decode_header(p, end, SNMP_NULL, &len)) || len) return 0;
    p += n;
    int32_t generic = 0, specific = 0;
    if (p >= end || p[0] != SNMP_INTEGER || !(n = ber_decode_integer(p, end, &generic, nullptr)) ||
        generic != 6)
        return 0;
    p += n;
    if (p >= end || p[0] != SNMP_INTEGER || !(n = ber_decode_integer(p, end, &specific, nullptr)) ||
        (specific != 3 && specific != 4))
        return 0;
    p += n;
    if (!(n = ber_decode_header(p, end, SNMP_NULL, &len)) || len) return 0;
    p += n;
    if (!(n = ber_decode_header(p, end, SNMP_SEQUENCE, &len))) return 0;
    const uint8_t* list = p + n;
    const uint8_t* list_end = list + len;
    bool alert = specific == 3;

    unsigned seen = 0;
    int32_t number = -1;
    auto* value = new (std::nothrow) SnmpValue;
    if (!value) return 0;
    for (const uint8_t* q = list; q < list_end;) {
        uint32_t vb_len, oid_len;
        int h = ber_decode_header(q, list_end, SNMP_SEQUENCE, &vb_len);
        const uint8_t* vb = q + h;
        const uint8_t* vb_end = vb + vb_len;
        int o = h ? ber_decode_header(vb, vb_end, SNMP_OID, &oid_len) : 0;
        if (!o) {
            delete value;
            return 0;
        }
        // The object's last two sub-identifiers: column and row.
        int64_t column = -1, row = -1;
        for (const uint8_t *c = vb + o, *c_end = c + oid_len; c < c_end;) {
            int64_t sub = oid_get_subid(&c, c_end);
            if (sub < 0) {
                column = row = -1;
                break;
            }
            column = row;
            row = sub;
        }
        *value = SnmpValue{};
        const uint8_t* v = vb + o + oid_len;
        int d = column >= 0 ? snmp_decode_value(v, vb_end, value) : 0;
        if (!d || v + d != vb_end) {
            delete value;
            return 0;
        }
        q = vb_end;
        if (column < 8) seen |= 1u << column;
        bool in_alerts = row < PRINTER_ALERT_ROWS, in_counters = row < PRINTER_COUNTER_ROWS;
        switch (column) {
            case 1:
                number = value->integer;
                break;
            case 2:
                if (alert && in_alerts) {
                    s_alerts[row].number = static_cast<int32_t>(row);
                    s_alerts[row].active = value->integer != 0;
                    s_alerts[row].subscribed = alert_listed(port, static_cast<int>(row));
                } else if (!alert && in_counters) {
                    s_counters[row].number = static_cast<int32_t>(row);
                    s_counters[row].value = value->integer;
                }
                break;
            case 4:
                if (alert && in_alerts)
                    s_alerts[row].description = copy_text(s_alerts[row].description, *value);
                else if (!alert && in_counters)
                    s_counters[row].name = copy_text(s_counters[row].name, *value);
                break;
            case 6:
                if (alert && in_alerts)
                    s_alerts[row].subject = copy_text(s_alerts[row].subject, *value);
                else if (!alert && in_counters)
                    s_counters[row].subject = copy_text(s_counters[row].subject, *value);
                break;
            default:
                break;
        }
    }
    delete value;
    const unsigned needed = 1u << 1 | 1u << 2 | 1u << 4;
    if ((seen & needed) != needed) return 1;

    if (alert) {
        forward_alert(port, number, list, static_cast<int>(len));
        for (int r = 0; r < 2; ++r) {
            const char* wanted =
                r == 0 ? g_params.nf[port].mail_list1 : g_params.nf[port].mail_list2;
            if (receiver_on(r) && number >= 0 && number < PRINTER_ALERT_ROWS &&
                number_list_contains(wanted, number))
                alert_mail(port, r, number);
        }
        return 1;
    }
    if (number < 0 || number >= PRINTER_COUNTER_ROWS) return 1;
    PrinterCounterRow& c = s_counters[number];
    const PortNotify& nf = g_params.nf[port];
    for (int r = 0; r < 2; ++r) {
        bool on = r == 0 ? nf.mAccPCnt1 : nf.mAccPCnt2;
        int index = r == 0 ? nf.mAccPCntIdx1 : nf.mAccPCntIdx2;
        int step = r == 0 ? nf.mAccPCntCnt1 : nf.mAccPCntCnt2;
        if (!receiver_on(r) || !on || index != number ||
            static_cast<int64_t>(c.value) - c.mailed_value < step)
            continue;
        alert_mail_send(port, r, number);
        c.mailed_value = c.value;
    }
    return 1;
}

void alert_mail_send(int port, int r, int row) {
    if (port < 0 || port >= NOTIFY_PORTS || r < 0 || r > 1 || row < 0 ||
        row >= PRINTER_COUNTER_ROWS)
        return;
    const char* to = receiver_address(r);
    if (!to || !to[0]) return;
    char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
    if (!block) return;
    char* body_buf = block + NOTIFY_SUBJECT_MAX;
    const PrinterCounterRow& c = s_counters[row];
    const char* name = c.name ? c.name : "";
    const char* unit = c.unit ? c.unit : "";
    unsigned long value = static_cast<uint32_t>(c.value);
    Text subject{block, NOTIFY_SUBJECT_MAX};
    block[0] = 0;
    if (c.subject && c.subject[0]) {
        subject.add_header_text(c.subject);
    } else {
        const char* model = port_model(port);
        subject.add_header_text(model);
        if (model && model[0]) subject.add(", ");
        subject.add_header_text(name);
        subject.add(": %lu ", value);
        subject.add_header_text(unit);
    }
    Text body{body_buf, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX};
    body_buf[0] = 0;
    add_body_head(&body, port, false);
    int width = 25 - static_cast<int>(strlen(name));
    body.add("%s:%*c%lu %s\r\n", name, width, ' ', value, unit);
    send_texts(to, block, subject.length, body_buf, body.length);
    free(block);
}
