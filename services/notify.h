// The printer status notification hub.  The main loop calls notify_poll on
// every turn: it reads each port's status word, and on a change starts the
// port's "mail" task when a mail receiver watches a changed bit, hands the
// change to every registered PrtNotSubscription (the SNMP agent's printer
// traps, later the IPP notifier) and counts prtGeneralConfigChanges.  The
// mail texts of a port are shared with the mails of the printer traps that
// come up a printer's own channel (snmp/printer_traps.h).
//
// Kernel context (never waits): notify_poll, notify_subscribe and the other
// list functions, PrtNotSubscription::notify and pop_event.  Task only: the
// "mail" task and the mail texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
    // The change's number (notify_event_serial); 0 for an event made by hand
    // rather than seen by the poll.
    uint32_t serial = 0;
};
// The number of the last status change the poll told its subscribers of:
// one more for each, 0 before the first.
uint32_t notify_event_serial();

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
// Tests only: forgets the mailed words, the counter, the subscribers and the
// "mail" tasks.
void notify_reset();

// How the hub sends its mails: send_mail, unless a test installs its own
// (null restores send_mail).
struct MailSession;
using NotifyMailer = int (*)(MailSession* mail, const char* to, BufDesc subject, BufDesc body,
                             const char* attachment);
void notify_use_mailer(NotifyMailer mailer);

// --- Status mails (task only) ----------------------------------------------------------------
// Task "mail" (port index, new status word).
void notify_mail_task(intptr_t port, intptr_t status);

// --- Mail texts of a port (the status mails and the printer traps' mails) -------------------
// A bounded writer of a mail text: appends within size - 1 bytes and keeps a
// NUL behind.
struct NotifyText {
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

// The subject's head: the model and ", " when known, "Printer Port", and
// ": " on a one-port device or " <n>: ".
void notify_subject_head(NotifyText* t, int port);
// The body lines every mail of a port begins with: an empty line, the port
// (several ports), model, maker, memory and page counter (printer_lines, the
// status mails), date and time.
void notify_body_head(NotifyText* t, int port, bool printer_lines);
// The status label line.
void notify_status_label(NotifyText* t);
// Sends one mail whose subject and body lie in one heap block of
// NOTIFY_MAIL_BUFFER bytes (subject first) through the hub's mailer; the
// caller frees the block.
int notify_send_texts(const char* to, char* block, size_t subject_length, char* body,
                      size_t body_length);
// Receiver 0 or 1: its address (nf_mail_addr1, 2) and whether it takes
// printer mails (nf_mail_pr1, 2).
const char* notify_receiver_address(int r);
bool notify_receiver_on(int r);

// The texts of the status mail of port p with status word s for a receiver
// with the given mask: the subject (at most NOTIFY_SUBJECT_MAX - 1 bytes)
// and the body (within body_size); the body's length.
int notify_status_mail(int port, uint16_t status, uint16_t mask, char* subject, char* body,
                       size_t body_size);
