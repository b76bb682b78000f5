// The printer status notification hub.  The main loop calls notify_poll on
// every turn: it reads each port's status word, and on a change starts the
// port's "mail" task when a mail receiver watches a changed bit, hands the
// change to every registered PrtNotSubscription (the SNMP agent's printer
// traps, later the IPP notifier) and counts prtGeneralConfigChanges.  Printer
// traps that come up a printer's own channel turn into forwarded SNMP traps,
// alert mails and page-count mails through the alert and counter caches.
//
// Kernel context (never waits): notify_poll, notify_subscribe and the other
// list functions, PrtNotSubscription::notify and pop_event, the caches.
// Task only: the "mail" task, printer_trap_to_mail, alert_mail_send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/task.h"

constexpr int NOTIFY_PORTS = 8;
// A port's pending event bits that notify_poll forwards to the port's owner.
constexpr uint32_t NOTIFY_PORT_EVENTS = 0x4201000;
constexpr int NOTIFY_MAIL_STACK = 2048;
constexpr int NOTIFY_MAIL_BUFFER = 2048;  // subject and body of one mail
constexpr int NOTIFY_SUBJECT_MAX = 512;   // of it, the subject with its NUL

// The status word that the last "mail" task of each port reported.  (The
// stored status word of each port is g_port_state[i].last_status.)
extern uint16_t g_notify_mailed[NOTIFY_PORTS];
// prtGeneralConfigChanges: one more on every status change of any port,
// never 0 once counted.
extern uint32_t g_notify_config_changes;

// --- Subscribers ---------------------------------------------------------------------------
// One status change: the port index, its new status word and its pending
// event bits.
struct PrtEvent {
    uint32_t port;
    uint32_t status;
    uint32_t events;
};

// A printer status subscriber.  The base queues each event (at most 8, a
// ninth is dropped) and wakes the subscriber's task with task_post_value(0)
// (event 0x800000), creating it on demand while task_id is -1 or names no
// live task of task_name (the task ended).  A subscriber served by a task
// that another source starts overrides notify: it queues the event and
// wakes that task its own way.  Subscribers are static or frame objects:
// deleting one frees nothing and says so.
class PrtNotSubscription {
  public:
    PrtNotSubscription(TaskEntry entry, const char* task_name, int stack)
        : task_entry(entry), task_name(task_name), task_stack(stack) {}
    virtual ~PrtNotSubscription() = default;
    static void operator delete(void* object);
    virtual void notify(const PrtEvent& event);
    // Only queues the event (a ninth is dropped).
    void queue_event(const PrtEvent& event);
    // The oldest queued event: 1, or 0 when none is queued.
    int pop_event(PrtEvent* out);

    TaskEntry task_entry;
    const char* task_name;
    int task_stack;
    int task_id = -1;
    int ring_write = 0, ring_read = 0, ring_count = 0;
    static constexpr int RING_SLOTS = 9;
    static constexpr int RING_HELD = 8;
    PrtEvent ring[RING_SLOTS] = {};
};

struct NotifyNode {
    NotifyNode* next;
    NotifyNode* prev;
    PrtNotSubscription* subscriber;
};
struct NotifyList {
    NotifyNode* head = nullptr;
    NotifyNode* tail = nullptr;
};
extern NotifyList g_notify_subscribers;

// Appends a subscriber (0 without memory); calls notify of each in order;
// removes every node of a subscriber; 1 when it is in the list.
int notify_subscribe(NotifyList* list, PrtNotSubscription* subscriber);
void notify_subscribers(NotifyList* list, const PrtEvent& event);
void notify_unsubscribe(NotifyList* list, PrtNotSubscription* subscriber);
int notify_is_subscribed(const NotifyList* list, const PrtNotSubscription* subscriber);

// --- Main loop -------------------------------------------------------------------------------
void notify_poll();
// Tests only: forgets the mailed words, the counter, the subscribers, the
// "mail" tasks and the caches.
void notify_reset();

// --- Printer alert and counter caches --------------------------------------------------------
constexpr int PRINTER_ALERT_ROWS = 64;
constexpr int PRINTER_COUNTER_ROWS = 4;
struct PrinterAlertRow {
    int32_t number;
    uint8_t active;      // column 2 not 0
    uint8_t subscribed;  // the number is in one of the port's four lists
    char* description;   // column 4 (heap)
    int32_t value;       // column 5
    char* subject;       // column 6 (heap)
};
struct PrinterCounterRow {
    int32_t number;
    int32_t value;  // column 2
    uint8_t subscribed;
    char* name;            // column 4 (heap)
    char* unit;            // column 5 (heap)
    char* subject;         // column 6 (heap)
    int32_t mailed_value;  // at the last page-count mail
};
// A row of the caches, or nullptr for a row outside them.
const PrinterAlertRow* printer_alert_row(int row);
PrinterCounterRow* printer_counter_row(int row);

// How the hub sends its mails: send_mail, unless a test installs its own
// (null restores send_mail).
struct MailSession;
using NotifyMailer = int (*)(MailSession* mail, const char* to, BufDesc subject, BufDesc body,
                             const char* attachment);
void notify_use_mailer(NotifyMailer mailer);

// --- Mails and printer traps (task only) -----------------------------------------------------
// Task "mail" (port index, new status word).
void notify_mail_task(intptr_t port, intptr_t status);
// A printer trap PDU from port p's trap channel: 0 when the bytes are not an
// acceptable printer trap, else 1.
int printer_trap_to_mail(int port, const uint8_t* bytes, int length);
// The page-count mail of counter row `row` to receiver 0 or 1.
void alert_mail_send(int port, int receiver, int row);

// The texts of the status mail of port p with status word s for a receiver
// with the given mask: the subject (at most NOTIFY_SUBJECT_MAX - 1 bytes)
// and the body (within body_size); the body's length.
int notify_status_mail(int port, uint16_t status, uint16_t mask, char* subject, char* body,
                       size_t body_size);
