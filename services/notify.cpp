// The printer status notification hub: notify_poll, the subscriber list, the
// status mails of task "mail", and the mail texts of a port that the printer
// traps' mails (snmp/printer_traps.cpp) share.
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
#include "net/sntp.h"
#include "ports/device_id.h"
#include "ports/logical_printer.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "ports/status_bits.h"
#include "services/mail/mail.h"
#include "services/printer_counters.h"

uint16_t g_notify_mailed[NOTIFY_PORTS];
uint32_t g_notify_config_changes;
NotifyList g_notify_subscribers;

namespace {

// The "mail" task of each port, -1 for none: at most one runs per port.
int s_mail_task[NOTIFY_PORTS] = {-1, -1, -1, -1, -1, -1, -1, -1};
uint32_t s_event_serial;  // of the last change told
NotifyMailer s_notify_mailer = send_mail;

// hrStorageSize.1 and prtMarkerLifeCount.1.1, asked of the printer.
constexpr uint8_t HR_STORAGE_SIZE_OID[] = {0x2B, 6, 1, 2, 1, 25, 2, 3, 1, 5, 1};
constexpr uint8_t PRT_MARKER_LIFE_COUNT_OID[] = {0x2B, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1};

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

// A body line "label:<blanks>value" with the value at column 26.
void add_line(NotifyText* t, UiText label_text, const char* value) {
    const char* label = ui_text(label_text, 0, 0);
    int width = 25 - static_cast<int>(strlen(label));
    t->add("%s:%*c%s\r\n", label, width, ' ', value ? value : "");
}

uint16_t mail_mask(int port, int r) {
    return r == 0 ? g_params.nf[port].mail_mask1 : g_params.nf[port].mail_mask2;
}

// The status mails of one change (both receivers); the last mailed word
// becomes s in any case.
void mail_status(int port, uint16_t s) {
    for (int r = 0; r < 2; ++r) {
        const char* to = notify_receiver_address(r);
        uint16_t mask = mail_mask(port, r);
        if (!notify_receiver_on(r) || !to || !to[0] || !((g_notify_mailed[port] ^ s) & mask))
            continue;
        char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
        if (!block) break;  // recorded below: this change is not mailed again
        char* body = block + NOTIFY_SUBJECT_MAX;
        int n =
            notify_status_mail(port, s, mask, block, body, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX);
        notify_send_texts(to, block, strlen(block), body, static_cast<size_t>(n));
        free(block);
    }
    g_notify_mailed[port] = s;
}

}  // namespace

// --- Mail texts of a port ---------------------------------------------------------------

void notify_subject_head(NotifyText* t, int port) {
    const char* model = port_model(port);
    if (model && model[0]) {
        t->add_header_text(model);
        t->add(", ");
    }
    t->add("%s", ui_text(TXT_PRINTER_PORT_TITLE, 0, 0));
    if (port_count_one())
        t->add(": ");
    else
        t->add(" %d: ", port + 1);
}

void notify_body_head(NotifyText* t, int port, bool printer_lines) {
    t->add("\r\n");
    if (!port_count_one()) add_line(t, TXT_PRINTER_PORT, port_name(port));
    add_line(t, TXT_PRINTER_MODEL, port_model(port));
    add_line(t, TXT_MANUFACTURER, port_maker(port));
    if (printer_lines) {
        char value[32] = "";
        int32_t n;
        const PeripheralIO* top = port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
        // The printer's memory: its family's private object for a Halvani,
        // its hrStorageSize for an HP.
        if (top &&
            ((top->maker == MAKER_HALVANI && printer_vendor_counter(port, &n)) ||
             (top->maker == MAKER_HP &&
              printer_counter_integer(port, HR_STORAGE_SIZE_OID, sizeof HR_STORAGE_SIZE_OID, &n))))
            snprintf(value, sizeof value, "%d KByte", n);
        add_line(t, TXT_PRINTER_MEMORY, value);
        if (top && top->type == PORT_TYPE_SESSION &&
            printer_counter_integer(port, PRT_MARKER_LIFE_COUNT_OID,
                                    sizeof PRT_MARKER_LIFE_COUNT_OID, &n)) {
            snprintf(value, sizeof value, "%d", n);
            add_line(t, TXT_PRINTER_PAGE_COUNTER, value);
        }
    }
    char date[64];
    format_tick_time(date, sizeof date, ticks_now(), "%FT%T%z %Z");
    add_line(t, TXT_DATE_AND_TIME, date);
}

void notify_status_label(NotifyText* t) {
    t->add("%s:\r\n", ui_text(TXT_STATUS, 0, 0));
}

int notify_send_texts(const char* to, char* block, size_t subject_length, char* body,
                      size_t body_length) {
    BufDesc subject{reinterpret_cast<uint8_t*>(block), static_cast<int32_t>(subject_length),
                    NOTIFY_SUBJECT_MAX, reinterpret_cast<uint8_t*>(block), 0};
    BufDesc text{reinterpret_cast<uint8_t*>(body), static_cast<int32_t>(body_length),
                 NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX, reinterpret_cast<uint8_t*>(body), 0};
    return s_notify_mailer(&g_mail, to, subject, text, nullptr);
}

const char* notify_receiver_address(int r) {
    return r == 0 ? g_params.nf_mail_addr1 : g_params.nf_mail_addr2;
}

bool notify_receiver_on(int r) {
    return (r == 0 ? g_params.nf_mail_pr1 : g_params.nf_mail_pr2) != 0;
}

void notify_use_mailer(NotifyMailer mailer) {
    s_notify_mailer = mailer ? mailer : send_mail;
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
        if (++s_event_serial == 0) s_event_serial = 1;
        notify_subscribers(&g_notify_subscribers,
                           PrtEvent{static_cast<uint32_t>(i), status, events, s_event_serial});
        g_port_state[i].last_status = status;
        if (++g_notify_config_changes == 0) g_notify_config_changes = 1;
    }
}

uint32_t notify_event_serial() {
    return s_event_serial;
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
}

// --- Status mails ---------------------------------------------------------------------------

int notify_status_mail(int port, uint16_t s, uint16_t mask, char* subject_buf, char* body_buf,
                       size_t body_size) {
    NotifyText subject{subject_buf, NOTIFY_SUBJECT_MAX};
    subject_buf[0] = 0;
    notify_subject_head(&subject, port);
    char status_text[256];
    port_status_text(mask & s, status_text, sizeof status_text);
    subject.add("%s", status_text[0] ? status_text : "OK");

    NotifyText body{body_buf, body_size};
    body_buf[0] = 0;
    notify_body_head(&body, port, true);
    notify_status_label(&body);
    for (const StatusBitText& line : STATUS_BIT_TEXTS)  // every named bit, lowest first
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
