// IPP subscriptions and their mail notifications.
#include "services/ipp/subscription.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/host_address.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/dns.h"
#include "services/ipp/message.h"
#include "services/ipp/printer.h"
#include "services/job_table.h"
#include "services/mail/mail.h"

namespace {

// Stack size handed to PrtNotSubscription for task "ippn"; ipp_subscriptions_init copies it into
// the job listener, so the one task serves both printer and job events.
constexpr int IPPN_STACK = 2048;
// Reply wait given to each SMTP link in ipp_sub_send_mail as reply_ticks.
constexpr Tick NOTIFY_REPLY_TICKS = 1000;
// Notification mail is sent to the standard SMTP port of the configured nf_smtp_srv server.
constexpr int NOTIFY_PORT = 25;
// Size of the subject and body buffers; a text that does not fit is emptied by fitted, not cut
// short.
constexpr int NOTIFY_TEXT_SIZE = 1000;

// Node::append adds at the tail, so offer_event and Get-Subscriptions walk records in the order
// they were activated.
Node g_subscriptions;  // IppSubscription::link, oldest first
// Pre-incremented in ipp_sub_init, so the first id is 1 and ids are not handed out twice while the
// counter runs.
int32_t g_next_id = 0;
IppSubscription g_sub_error;  // stands in when memory is short; never linked or freed

JobEventQueue g_ipp_job_events;  // owns the id of task "ippn", which the notifier wakes too

// Only these events are accepted by add_event; any other value marks the whole notify-events
// attribute as unsupported.
const int SUPPORTED_EVENTS[] = {KW_PRINTER_STATE_CHANGED, KW_PRINTER_STOPPED, KW_JOB_STATE_CHANGED,
                                KW_JOB_CREATED,           KW_JOB_COMPLETED,   KW_JOB_STOPPED};
// Filled in by ipp_sub_finish when a template named no supported event.
const int DEFAULT_EVENTS[] = {KW_PRINTER_STATE_CHANGED, KW_JOB_STATE_CHANGED};

// Recovers the record from its embedded link by subtracting the member offset. Valid only for
// nodes of g_subscriptions other than the list head itself.
IppSubscription* from_node(Node* n) {
    return reinterpret_cast<IppSubscription*>(reinterpret_cast<char*>(n) -
                                              offsetof(IppSubscription, link));
}

// Up time in seconds, the clock for leases, expires and notify-printer-up-time.
int32_t now_seconds() {
    return up_time_seconds();
}

// Statuses only go up: a later, lower status never hides an earlier, higher one. For example,
// IPP_OK_TOO_MANY_EVENTS followed by IPP_BAD_REQUEST ends as the larger of the two values.
void raise_status(IppSubscription* s, int32_t status) {
    if (s->status < status) s->status = status;
}

// Ids past IPP_SUB_UNSUPPORTED_MAX are dropped without a trace.
void add_unsupported(IppSubscription* s, int id) {
    if (s->unsupported_count < IPP_SUB_UNSUPPORTED_MAX) s->unsupported[s->unsupported_count++] = id;
}

// A name not in the keyword table, kept to be answered as unsupported by
// its own name; what does not fit is dropped.
void add_unknown_name(IppSubscription* s, const char* name) {
    // Names are packed back to back, each with its NUL, and the list ends at an empty name. For
    // "ab\0cd\0\0", used goes 0, 3, 6 and stops at the second NUL of the pair.
    size_t used = 0;
    while (s->unknown_names[used]) used += strlen(s->unknown_names + used) + 1;
    const size_t n = strlen(name);
    // Room is needed for the name, its NUL and the closing empty name, hence n + 2. An empty name
    // is skipped because it would end the list early.
    if (n == 0 || used + n + 2 > sizeof s->unknown_names) return;
    memcpy(s->unknown_names + used, name, n + 1);
    // Writes the closing empty name after the new entry.
    s->unknown_names[used + n + 1] = '\0';
}

// True when any attribute went unanswered, whether known by id or kept only by name.
bool has_unsupported(const IppSubscription* s) {
    return s->unsupported_count > 0 || s->unknown_names[0];
}

bool event_supported(int id) {
    for (int e : SUPPORTED_EVENTS)
        if (e == id) return true;
    return false;
}

// Adds one event to the KW_END-terminated events array. Duplicates are ignored, and an event past
// the array's room raises IPP_OK_TOO_MANY_EVENTS instead of being stored.
void add_event(IppSubscription* s, int id) {
    if (!event_supported(id)) {
        add_unsupported(s, KW_NOTIFY_EVENTS);
        return;
    }
    // n ends on the KW_END slot, which is where the new event goes.
    int n = 0;
    for (; s->events[n] != KW_END; ++n)
        if (s->events[n] == id) return;
    // One slot must stay free for KW_END, so at most IPP_SUB_EVENTS_MAX - 1 events fit.
    if (n >= IPP_SUB_EVENTS_MAX - 1) {
        raise_status(s, IPP_OK_TOO_MANY_EVENTS);
        return;
    }
    s->events[n] = id;
    s->events[n + 1] = KW_END;
}

// The address of a mailto URI ("mailto:a@b" or "mailto://a@b"); a URI that
// is no mailto, or an address that is not plain or does not fit whole, is
// refused.
void set_recipient(IppSubscription* s, const char* uri) {
    // The URI is kept even when it is refused, so that Get-Subscription-Attributes can still echo
    // notify-recipient-uri.
    text_copy(s->recipient_uri, sizeof s->recipient_uri, uri);
    // A URI that text_copy had to shorten is refused outright rather than kept cut.
    if (strlen(uri) >= sizeof s->recipient_uri) {
        raise_status(s, IPP_ATTRIBUTES_NOT_SUPPORTED);
        return;
    }
    const char* p = strstr(uri, "mailto");
    if (!p || p[6] != ':') {
        // KW_END marks the subscription as having no recipient, which ipp_sub_finish and
        // offer_event both test.
        s->scheme = KW_END;
        raise_status(s, IPP_URI_SCHEME_NOT_SUPPORTED);
        return;
    }
    s->scheme = KW_MAILTO;
    p += 7;
    if (p[0] == '/' && p[1] == '/') p += 2;
    // The address must pass mail_address_valid and fit the mailto field whole before it is copied.
    if (!mail_address_valid(p, sizeof s->mailto)) {
        raise_status(s, IPP_ATTRIBUTES_NOT_SUPPORTED);
        return;
    }
    text_copy(s->mailto, sizeof s->mailto, p);
}

// Frees a record at the end of its life. Callers reach it only once holds are zero; the shared
// g_sub_error record is never freed.
void free_record(IppSubscription* s) {
    if (s == &g_sub_error) return;
    if (s->linked) s->link.unlink();
    s->linked = 0;
    delete s;
}

// Offers one event to every subscription in list order, each held while
// it is matched and mailed.  A subscription linked after the event was
// posted (serial) is passed over: the event may wait in the queue, or a
// request may link one while an earlier subscription's mail goes out.  An
// event without a serial is offered to all.
template <class Event>
void offer_event(const Event& e, uint32_t serial, uint32_t IppSubscription::*before,
                 int (*match)(IppSubscription*, const Event&), void (*deliver)(IppSubscription*)) {
    Node* p = g_subscriptions.next;
    while (p != &g_subscriptions) {
        IppSubscription* s = from_node(p);
        // The hold keeps s alive while a mail is sent, since a request may cancel the subscription
        // in the meantime.
        ipp_sub_hold(s);
        // The signed difference keeps the comparison right across uint32 wraparound. With before =
        // 10, serial 9 gives -1 and is skipped, and serial 11 gives 1 and is offered. With before
        // = 0xFFFFFFFF, serial 1 gives 2 and is offered.
        const bool linked_later = serial && static_cast<int32_t>(serial - s->*before) <= 0;
        // match runs even for records without a mailto recipient, because it records last_event
        // and can end a job subscription. Only mailto records are delivered.
        if (!linked_later && match(s, e) && s->scheme == KW_MAILTO) deliver(s);
        // s stayed linked while it was held: its next is still in the list.
        p = p->next;
        // Released only after p has moved on, because this release may free s.
        ipp_sub_release(s);
    }
}

}  // namespace

// The single notifier. ipp_subscriptions_init subscribes it to printer status events once.
IppNotifier g_ipp_notifier;

// Passes ippn_task, its name and stack to the base class; the job listener borrows all three.
IppNotifier::IppNotifier() : PrtNotSubscription(ippn_task, "ippn", IPPN_STACK) {}

// Queues a printer event for task ippn. The event is dropped while no subscription is linked.
void IppNotifier::notify(const PrtEvent& event) {
    if (g_subscriptions.next == &g_subscriptions) return;  // nobody to tell
    queue_event(event);
    // The wake goes through the job listener, which owns the task id that serves both queues.
    job_event_wake(&g_ipp_job_events);
}

// --- Records and the list ---------------------------------------------------------------

void ipp_subscriptions_init() {
    // One task "ippn" serves both: the job listener owns its id, and the
    // notifier (whose own task_id stays -1) wakes it through the listener.
    g_ipp_job_events.entry = g_ipp_notifier.task_entry;
    // The name and stack also come from the notifier, so either wake path starts the same task.
    g_ipp_job_events.task_name = g_ipp_notifier.task_name;
    g_ipp_job_events.stack = g_ipp_notifier.task_stack;
    job_event_register(&g_ipp_job_events);
    // The check keeps a second init from subscribing the notifier twice.
    if (!notify_is_subscribed(&g_notify_subscribers, &g_ipp_notifier))
        notify_subscribe(&g_notify_subscribers, &g_ipp_notifier);
}

// Counts the linked records that are neither ended nor lapsed. ipp_sub_expired may end lapsed
// records as a side effect.
int ipp_sub_count() {
    int n = 0;
    for (Node* p = g_subscriptions.next; p != &g_subscriptions; p = p->next)
        n += !ipp_sub_expired(from_node(p));
    return n;
}

void ipp_subs_reap() {
    // p is advanced before free_record runs, since freeing unlinks the current node.
    for (Node* p = g_subscriptions.next; p != &g_subscriptions;) {
        IppSubscription* s = from_node(p);
        p = p->next;
        // Held records are left in place; the last ipp_sub_release frees them instead.
        if (ipp_sub_expired(s) && s->holds == 0) free_record(s);
    }
}

// Returns a new record, or the shared g_sub_error record when memory is short. Callers tell the
// two apart by comparing the pointer.
IppSubscription* ipp_sub_alloc() {
    IppSubscription* s = new (std::nothrow) IppSubscription;
    if (s) return s;
    // Only the status of the shared record is reset; ipp_read_subscription_templates raises it to
    // IPP_TEMPORARY_ERROR.
    g_sub_error.status = 0;
    return &g_sub_error;
}

// Sets defaults before the template attributes are applied. A lease of 0 means no expiry.
void ipp_sub_init(IppSubscription* s, int printer_sub, const char* user) {
    s->id = ++g_next_id;
    s->events[0] = KW_END;
    s->charset = KW_UTF_8;
    s->language = KW_EN_US;
    s->lease = 0;
    s->scheme = KW_END;
    s->printer_sub = printer_sub ? 1 : 0;
    s->unknown_names[0] = '\0';
    // This first hold belongs to the request that made the record; ipp_subscriptions_end or
    // drop_made releases it.
    s->holds = 1;
    text_copy(s->subscriber, sizeof s->subscriber, user);
}

// Applies one template attribute. Values that cannot be honoured are noted as unsupported or raise
// the status, and parsing carries on either way.
void ipp_sub_set_attribute(IppSubscription* s, int id, int32_t value, const char* text) {
    switch (id) {
        case KW_NOTIFY_RECIPIENT_URI:
            set_recipient(s, text);
            break;
        case KW_NOTIFY_EVENTS:
            add_event(s, value);
            break;
        case KW_NOTIFY_USER_DATA:
            text_copy(s->user_data, sizeof s->user_data, text);
            break;
        case KW_NOTIFY_CHARSET: {
            bool known = false;
            // g_ipp_charsets ends with KW_END; the value is kept only if it appears in that list.
            for (const int* c = g_ipp_charsets; *c != KW_END; ++c) known |= *c == value;
            if (known)
                s->charset = value;
            else
                raise_status(s, IPP_CHARSET_NOT_SUPPORTED);
            break;
        }
        // Accepted but not stored: the language stays en-US as set by ipp_sub_init.
        case KW_NOTIFY_NATURAL_LANGUAGE:
            break;
        // Only printer subscriptions take a lease. On a job subscription the attribute is answered
        // as unsupported.
        case KW_NOTIFY_LEASE_DURATION:
            // rangeOfInteger 0..67108863; any other value keeps the default.
            if (s->printer_sub && value >= 0 && value <= IPP_LEASE_MAX)
                s->lease = value;
            else
                add_unsupported(s, id);
            break;
        case KW_NOTIFY_MAILTO_TEXT_ONLY:
            s->mailto_text_only = value ? 1 : 0;
            break;
        // Attributes missing from the keyword table arrive by name and are echoed back as
        // unsupported.
        case KW_UNKNOWN:
            add_unknown_name(s, text);  // "" for an additional value
            break;
        default:
            add_unsupported(s, id);
            break;
    }
}

// Completes a template after all its attributes have been read, applying defaults and the final
// checks to its status.
void ipp_sub_finish(IppSubscription* s) {
    if (s->events[0] == KW_END) {
        int n = 0;
        for (int e : DEFAULT_EVENTS) s->events[n++] = e;
        s->events[n] = KW_END;
    }
    // A record with unsupported attributes but no other status is answered as successful with
    // substitutions.
    if (has_unsupported(s) && s->status == 0) s->status = IPP_OK_SUBSTITUTED;
    // A subscription without a recipient cannot be told of anything.
    if (s->scheme == KW_END && s->status <= 5) raise_status(s, IPP_BAD_REQUEST);
}

// Links a parsed record into the list. The shared record and records already linked are ignored,
// so a second call cannot append a record twice.
void ipp_sub_activate(IppSubscription* s, int printer, const char* printer_uri, int32_t job_id) {
    if (s == &g_sub_error || s->linked) return;
    s->printer = printer;
    text_copy(s->printer_uri, sizeof s->printer_uri, printer_uri);
    s->job_id = job_id;
    // For example, a lease of 3600 at up time 100 gives expires 3700; a lease of 0 gives 0, which
    // never lapses.
    s->expires = s->lease > 0 ? now_seconds() + s->lease : 0;
    // Snapshots both event serials, so that events posted before the link are not offered to this
    // record (see offer_event).
    s->job_events_before = job_event_serial();
    s->printer_events_before = notify_event_serial();
    Node::append(&g_subscriptions, &s->link);
    s->linked = 1;
}

// Returns a live linked record with this id, or null when the id is ended, lapsed or unknown.
IppSubscription* ipp_sub_find(int32_t id) {
    for (Node* p = g_subscriptions.next; p != &g_subscriptions; p = p->next) {
        IppSubscription* s = from_node(p);
        if (s->id == id && !s->ended && !ipp_sub_expired(s)) return s;
    }
    return nullptr;
}

// Marks the record ended. It is freed now if nothing holds it, otherwise by the last release.
void ipp_sub_remove(IppSubscription* s) {
    s->ended = 1;
    if (s->holds == 0) free_record(s);
}

void ipp_sub_hold(IppSubscription* s) {
    ++s->holds;
}

// A record whose last hold goes stays alive only while it is linked and not ended; the list itself
// takes no hold.
void ipp_sub_release(IppSubscription* s) {
    if (s == &g_sub_error) return;
    if (--s->holds > 0) return;
    // Clamps to zero so that an extra release cannot drive the count negative.
    s->holds = 0;
    if (!s->linked || s->ended) free_record(s);
}

// --- Matching ---------------------------------------------------------------------------

int ipp_sub_expired(IppSubscription* s) {
    if (s->printer_sub && s->expires > 0 && s->expires < now_seconds()) s->ended = 1;
    return s->ended;
}

// Job subscriptions see only their own job. The subscription's events are tried in order and the
// first match wins; job-state-changed matches every state, and created, completed and stopped are
// told apart by their order around JOB_STOPPED.
int ipp_sub_match_job_event(IppSubscription* s, const JobEvent& e) {
    if (ipp_sub_expired(s)) return 0;
    if (!s->printer_sub && s->job_id != e.id) return 0;
    for (const int32_t* ev = s->events; *ev != KW_END; ++ev) {
        bool match = *ev == KW_JOB_STATE_CHANGED ||
                     (*ev == KW_JOB_CREATED && e.state < JOB_STOPPED) ||
                     (*ev == KW_JOB_COMPLETED && e.state > JOB_STOPPED) ||
                     (*ev == KW_JOB_STOPPED && e.state == JOB_STOPPED);
        if (!match) continue;
        // Recorded for the mail texts, which read last_event and job_state rather than the event.
        s->last_event = *ev;
        s->job_state = e.state;
        // A printer subscription follows the latest job, so its mail names that job.
        if (s->printer_sub)
            s->job_id = e.id;
        else if (e.state > JOB_STOPPED)
            s->ended = 1;
        return 1;
    }
    // A job subscription ends once its job passes JOB_STOPPED, even when none of its events
    // matched. The record is then reaped rather than kept.
    if (!s->printer_sub && e.state > JOB_STOPPED) s->ended = 1;
    return 0;
}

// Works out state and reason from the status word in a scratch printer, leaving g_ipp_printers
// untouched.
IppPrinterEvent ipp_printer_event(const PrtEvent& e) {
    IppPrinter seen{};
    ipp_printer_state_from_status(&seen, e.status);
    return IppPrinterEvent{static_cast<int>(e.port), seen.state, seen.reason};
}

int ipp_sub_match_printer_event(IppSubscription* s, const IppPrinterEvent& e) {
    if (ipp_sub_expired(s)) return 0;
    // Only the port of the subscription's own printer: a subscriber of one
    // printer hears nothing of another.
    const IppPrinter* printer = ipp_printer_of_lp(s->printer);
    if (!printer || ipp_printer_port(printer) != e.port) return 0;
    // printer-state-changed matches every event on the port; printer-stopped matches only the
    // stopped state.
    for (const int32_t* ev = s->events; *ev != KW_END; ++ev) {
        bool match = *ev == KW_PRINTER_STATE_CHANGED ||
                     (*ev == KW_PRINTER_STOPPED && e.state == IPP_STATE_STOPPED);
        if (!match) continue;
        s->last_event = *ev;
        s->printer_state = e.state;
        s->printer_reason = e.reason;
        return 1;
    }
    return 0;
}

// Offers a job event to the list; records activated at or after the event's serial are passed
// over.
void ipp_subs_offer_job_event(const JobEvent& e, void (*deliver)(IppSubscription*)) {
    offer_event(e, e.serial, &IppSubscription::job_events_before, ipp_sub_match_job_event, deliver);
}

void ipp_subs_offer_printer_event(const PrtEvent& e, void (*deliver)(IppSubscription*)) {
    // State and reason as this event left them, whatever comes while mails
    // go out: the same for every subscriber.
    offer_event(ipp_printer_event(e), e.serial, &IppSubscription::printer_events_before,
                ipp_sub_match_printer_event, deliver);
}

// --- Mail texts ---------------------------------------------------------------------------

namespace {

// Maps job states by their order: up to JOB_PENDING gives "created", up to JOB_PROCESSING gives
// "processing", anything later gives "completed".
const char* job_state_word(int32_t state) {
    if (state <= JOB_PENDING) return "created";
    if (state <= JOB_PROCESSING) return "processing";
    return "completed";
}

// Empty when the job is no longer in the job table.
const char* job_document(int32_t id) {
    const PrintJob* job = job_find(id);
    return job ? job->name : "";
}

// snprintf returns the length it wanted to write. On an error or overflow, for example n = 1200
// with size 1000, the text is emptied rather than cut short.
void fitted(char* out, int size, int n) {
    if (n < 0 || n >= size) out[0] = '\0';
}

// Printer events are the keywords from printer-state-changed up to the job
// events.
bool printer_event(int32_t id) {
    // Relies on the keyword ids being ordered, with all printer events coming before
    // KW_JOB_STATE_CHANGED.
    return id >= KW_PRINTER_STATE_CHANGED && id < KW_JOB_STATE_CHANGED;
}

// Empty when the printer is unknown or has no model text.
const char* printer_model(const IppSubscription* s) {
    const IppPrinter* printer = ipp_printer_of_lp(s->printer);
    const char* model = printer ? ipp_printer_model(printer) : nullptr;
    return model ? model : "";
}

// A printer event's state comes from the status word alone: idle or
// stopped, never processing.
const char* printer_state_word(int32_t state) {
    return state == IPP_STATE_STOPPED ? "stopped" : "ok";
}

// A stopped printer's sentence names the reason found by ipp_printer_event; any other reason gives
// plain "has stopped".
const char* printer_state_sentence(const IppSubscription* s) {
    if (s->printer_state != IPP_STATE_STOPPED) return "is accepting jobs";
    switch (s->printer_reason) {
        case KW_MEDIA_EMPTY_ERROR:
            return "has stopped with paper empty";
        case KW_TONER_EMPTY_ERROR:
            return "has stopped with toner empty";
        case KW_COVER_OPEN_ERROR:
            return "has stopped with cover open";
        case KW_PAUSED_ERROR:
            return "has stopped because offline";
        default:
            return "has stopped";
    }
}

}  // namespace

void ipp_sub_subject(const IppSubscription* s, char* out, int size) {
    int n = printer_event(s->last_event)
                ? snprintf(out, static_cast<size_t>(size), "%s %s %s", "printer:", printer_model(s),
                           printer_state_word(s->printer_state))
                : snprintf(out, static_cast<size_t>(size), "%s %s %s",
                           "print job:", job_document(s->job_id), job_state_word(s->job_state));
    fitted(out, size, n);
}

// Same fields as the subject, but a printer event uses the fuller state sentence.
void ipp_sub_body(const IppSubscription* s, char* out, int size) {
    int n = printer_event(s->last_event)
                ? snprintf(out, static_cast<size_t>(size), "%s %s %s", "printer", printer_model(s),
                           printer_state_sentence(s))
                : snprintf(out, static_cast<size_t>(size), "%s %s %s", "job",
                           job_document(s->job_id), job_state_word(s->job_state));
    fitted(out, size, n);
}

// --- The mail -------------------------------------------------------------------------------

namespace {

// One command line whose value has its control characters blanked.
bool notify_command(MailLink* link, int expected, const char* format, const char* value) {
    MailText field, line;
    mail_text_put_field(&field, value, strlen(value));
    mail_text_printf(&line, format, field.failed ? "" : field.data);
    mail_text_puts(&line, "\r\n");
    int code = field.failed || line.failed ? -3 : mail_command(link, line.data, nullptr);
    mail_text_free(&field);
    mail_text_free(&line);
    return code == expected;
}

}  // namespace

// Sends one notification over its own SMTP session, blocking task ippn meanwhile. A failure is
// logged and not retried.
void ipp_sub_send_mail(IppSubscription* s) {
    MailLink link;
    link.is_smtp = 1;
    link.reply_ticks = NOTIFY_REPLY_TICKS;
    host_address_copy(&link.server, &g_params.nf_smtp_srv);
    if (!host_address_resolve(&link.server) || !mail_connect(&link, NOTIFY_PORT, 0)) {
        printf("ippn: subscription %d: no SMTP session with \"%s\"\n", s->id,
               log_text(g_params.nf_smtp_srv.name));
        return;
    }
    // HELO always: servers refuse MAIL without it.
    const char* domain = g_params.dns_domain ? g_params.dns_domain : "";
    bool with_domain = g_params.dns && *domain;
    // 16 bytes hold the longest dotted-quad address plus its NUL.
    char address[16];
    ip_format(g_params.ip_addr, address, 0);
    // The model is copied: the printer, and its texts with it, may go while
    // the mail waits for the server.
    char model[128];
    text_copy(model, sizeof model, printer_model(s));
    if (!*model) text_copy(model, sizeof model, "printer");
    char local[128];
    // The sender's local part is made from the model text.
    mail_local_part(local, sizeof local, model);
    char sender[256];
    snprintf(sender, sizeof sender, "%s@%s", local, with_domain ? domain : address);
    // The && chain stops at the first command whose reply is not the expected code.
    bool ok = notify_command(&link, 250, "HELO %s", with_domain ? domain : address) &&
              notify_command(&link, 250, "MAIL FROM: <%s>", sender) &&
              notify_command(&link, 250, "RCPT TO: <%s>", s->mailto) &&
              mail_command(&link, "DATA\r\n", nullptr) == 354;
    if (ok) {
        char subject[NOTIFY_TEXT_SIZE], body[NOTIFY_TEXT_SIZE];
        ipp_sub_subject(s, subject, sizeof subject);
        ipp_sub_body(s, body, sizeof body);
        MailText raw, data;
        // Subject, Reply-to and the From name go through mail_text_put_field, which blanks their
        // control characters.
        mail_text_puts(&raw, "Subject:");
        mail_text_put_field(&raw, subject, strlen(subject));
        mail_text_puts(&raw, "\r\n");
        // The subscriber's notify-user-data is sent as the Reply-to address.
        if (s->user_data[0]) {
            mail_text_puts(&raw, "Reply-to: ");
            mail_text_put_field(&raw, s->user_data, strlen(s->user_data));
            mail_text_puts(&raw, "\r\n");
        }
        mail_text_printf(&raw, "To: %s\r\nFrom: ", s->mailto);
        mail_text_put_field(&raw, model, strlen(model));
        mail_text_puts(&raw, " <");
        char name[128];
        // The From address is built from the system name and the same domain or IP address as the
        // HELO.
        mail_local_part(name, sizeof name, g_params.sys_name);
        mail_text_puts(&raw, name);
        mail_text_puts(&raw, "@");
        mail_text_put_field(&raw, with_domain ? domain : address,
                            strlen(with_domain ? domain : address));
        mail_text_puts(&raw, ">\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
        mail_text_puts(&raw, body);
        mail_text_puts(&raw, "\r\n\r\n");
        // The text is encoded for DATA, sent raw, and the server must then answer 250.
        ok = !raw.failed && mail_data_encode(&data, raw.data, raw.length) &&
             mail_send_raw(&link, data.data, static_cast<int>(data.length)) &&
             mail_command(&link, nullptr, nullptr) == 250;
        mail_text_free(&raw);
        mail_text_free(&data);
    }
    if (!ok)
        printf("ippn: subscription %d: the mail to %s was not accepted\n", s->id,
               log_text(s->mailto));
    // Quit runs once the session is open, whether or not the mail was accepted.
    mail_quit(&link);
}

// Drains printer events, then job events, and repeats after each wake. Printer events update the
// printer objects before they are offered to subscribers.
void ippn_task(intptr_t, intptr_t) {
    // Either source may have started the task, without a wake event: what
    // is queued is taken at once, then again after each wake.
    do {
        PrtEvent p;
        while (g_ipp_notifier.pop_event(&p)) {
            ipp_printers_on_status(static_cast<int>(p.port), p.status);
            ipp_subs_offer_printer_event(p, ipp_sub_send_mail);
        }
        JobEvent e;
        while (job_event_pop(&g_ipp_job_events, &e)) ipp_subs_offer_job_event(e, ipp_sub_send_mail);
    } while (task_events_take(EV_KEYED));
    // Clears the listener's task id before exiting, so that the listener no longer names this
    // task.
    g_ipp_job_events.task = -1;
    task_exit();
}

// --- The request ----------------------------------------------------------------------------

int ipp_read_subscription_templates(IppRequest* r) {
    const int op = r->operation;
    // These operations make printer subscriptions; any other operation makes job subscriptions.
    const bool printer_sub =
        op == IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS || op == IPP_OP_RENEW_SUBSCRIPTION;
    while (r->tag == IPP_TAG_SUBSCRIPTION) {
        IppSubscription* s = ipp_sub_alloc();
        if (s != &g_sub_error) {
            ipp_sub_init(s, printer_sub, r->user_name);
            s->maker = r;
        }
        // Without a record the attributes are still read, so that parsing stays in step, but their
        // values are dropped.
        for (int id = ipp_next_attribute(r); id != KW_END; id = ipp_next_attribute(r))
            if (s != &g_sub_error) ipp_sub_set_attribute(s, id, r->value, r->text);
        if (r->tag == IPP_TAG_BROKEN) {
            ipp_sub_release(s);
            r->status = IPP_BAD_REQUEST;
            return 0;
        }
        if (s == &g_sub_error) {
            raise_status(s, IPP_TEMPORARY_ERROR);
        } else {
            ipp_sub_finish(s);
            if (op != IPP_OP_RENEW_SUBSCRIPTION) {
                // The list is bounded: the board's heap is small.  Ended
                // and lapsed records that nothing holds go first, so that
                // they take no place from live ones.
                ipp_subs_reap();
                int pending = 0;
                // Records parsed earlier in this request but not yet linked count against the
                // bound too.
                for (int i = 0; i < r->subscription_count; ++i)
                    pending += !static_cast<IppSubscription*>(r->subscriptions[i])->linked;
                // The test counts the records that already exist, so the new record is refused
                // once live plus pending records reach IPP_SUBSCRIPTIONS_HELD.
                if (ipp_sub_count() + pending >= IPP_SUBSCRIPTIONS_HELD)
                    raise_status(s, IPP_TOO_MANY_SUBSCRIPTIONS);
            }
        }
        // The shared error record may be pushed more than once; its releases are no-ops.
        if (r->subscription_count < IPP_SUBSCRIPTIONS_MAX) {
            sub_list_push(r, s);
        } else {
            // Beyond 16 in one request: answered "too many", never kept.
            ++r->subscriptions_refused;
            ipp_sub_release(s);
        }
    }
    return 1;
}

// Links the records this request made that are still unlinked and have a status of 5 or less. A
// request with version 256 is given the printer's http URI, any other its ipp URI.
void ipp_subscriptions_activate(IppRequest* r, int32_t job_id) {
    if (!r->printer) return;
    const char* uri = r->version == 256 ? r->printer->http_uri : r->printer->ipp_uri;
    for (int i = 0; i < r->subscription_count; ++i) {
        auto* s = static_cast<IppSubscription*>(r->subscriptions[i]);
        if (s->maker == r && !s->linked && s->status <= 5)
            ipp_sub_activate(s, r->printer->lp, uri, job_id);
    }
}

namespace {

// Each entry in the request's list carries one hold, released by ipp_subscriptions_end. Nothing is
// added past IPP_SUBSCRIPTIONS_MAX.
void push_held(IppRequest* r, IppSubscription* s) {
    if (r->subscription_count >= IPP_SUBSCRIPTIONS_MAX) return;
    ipp_sub_hold(s);
    sub_list_push(r, s);
}

// The subscriptions the request parsed but does not keep.
void drop_made(IppRequest* r) {
    int kept = 0;
    for (int i = 0; i < r->subscription_count; ++i) {
        auto* s = static_cast<IppSubscription*>(r->subscriptions[i]);
        if (s->maker == r && !s->linked)
            ipp_sub_release(s);
        else
            r->subscriptions[kept++] = s;
    }
    r->subscription_count = kept;
}

}  // namespace

void ipp_op_subscription(IppRequest* r) {
    switch (r->operation) {
        case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
            ipp_subscriptions_activate(r, 0);
            break;
        case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
            ipp_subscriptions_activate(r, r->job ? r->job->id : 0);
            break;
        case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES: {
            IppSubscription* s = ipp_sub_find(r->subscription_id);
            if (!s) {
                r->status = IPP_NOT_FOUND;
                return;
            }
            push_held(r, s);
            break;
        }
        case IPP_OP_GET_SUBSCRIPTIONS: {
            // For example, a limit of 5 returns at most 5 records; 0, a negative limit, or one of
            // IPP_SUBSCRIPTIONS_MAX or more returns up to IPP_SUBSCRIPTIONS_MAX.
            int limit =
                r->limit > 0 && r->limit < IPP_SUBSCRIPTIONS_MAX ? r->limit : IPP_SUBSCRIPTIONS_MAX;
            for (Node* p = g_subscriptions.next; p != &g_subscriptions; p = p->next) {
                IppSubscription* s = from_node(p);
                if (s->ended || ipp_sub_expired(s)) continue;
                if (r->my_jobs && strcmp(s->subscriber, r->user_name) != 0) continue;
                if (r->job_id >= 0 && s->job_id != r->job_id) continue;
                if (r->subscription_count >= limit) break;
                push_held(r, s);
            }
            break;
        }
        case IPP_OP_RENEW_SUBSCRIPTION: {
            // The new lease comes from the request's first template record, which drop_made then
            // discards. A missing template gives lease 0, which means no expiry.
            int32_t lease = 0;
            if (r->subscription_count > 0)
                lease = static_cast<IppSubscription*>(r->subscriptions[0])->lease;
            drop_made(r);
            IppSubscription* s = ipp_sub_find(r->subscription_id);
            if (!s) {
                r->status = IPP_NOT_FOUND;
                return;
            }
            // Job subscriptions have no lease to renew.
            if (!s->printer_sub) {
                r->status = IPP_NOT_POSSIBLE;
                return;
            }
            s->lease = lease;
            s->expires = lease > 0 ? now_seconds() + lease : 0;
            push_held(r, s);
            break;
        }
        case IPP_OP_CANCEL_SUBSCRIPTION: {
            IppSubscription* s = ipp_sub_find(r->subscription_id);
            if (!s) {
                r->status = IPP_NOT_FOUND;
                return;
            }
            // The record is ended at once; it is freed now only if no request or mail holds it.
            ipp_sub_remove(s);
            break;
        }
        default:
            break;
    }
}

namespace {

// The first event is written with the notify-events attribute id; each later event is written by
// its keyword text through ipp_put_string_attr.
void put_events(IppRequest* r, const IppSubscription* s) {
    for (int i = 0; s->events[i] != KW_END; ++i) {
        if (i == 0)
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, KW_NOTIFY_EVENTS, s->events[i]);
        else
            ipp_put_string_attr(r, IPP_TAG_KEYWORD, IPP_KEYWORD_IDS, ipp_keyword(s->events[i]),
                                nullptr);
    }
}

// Writes one requested attribute. The group names expand into their members, so "all" writes both
// the template and the description attributes. Ids with no case here write nothing.
void put_sub_attr(IppRequest* r, const IppSubscription* s, int id) {
    static const int TEMPLATE[] = {KW_NOTIFY_RECIPIENT_URI,    KW_NOTIFY_EVENTS,
                                   KW_NOTIFY_USER_DATA,        KW_NOTIFY_CHARSET,
                                   KW_NOTIFY_NATURAL_LANGUAGE, KW_NOTIFY_LEASE_DURATION,
                                   KW_NOTIFY_MAILTO_TEXT_ONLY};
    static const int DESCRIPTION[] = {KW_NOTIFY_SUBSCRIPTION_ID,       KW_NOTIFY_SEQUENCE_NUMBER,
                                      KW_NOTIFY_LEASE_EXPIRATION_TIME, KW_NOTIFY_PRINTER_UP_TIME,
                                      KW_NOTIFY_STATUS_CODE,           KW_NOTIFY_PRINTER_URI,
                                      KW_NOTIFY_SUBSCRIBER_USER_NAME};
    switch (id) {
        case KW_SUBSCRIPTION_TEMPLATE:
            for (int t : TEMPLATE) put_sub_attr(r, s, t);
            break;
        case KW_SUBSCRIPTION_DESCRIPTION:
            for (int d : DESCRIPTION) put_sub_attr(r, s, d);
            break;
        case KW_ALL:
            put_sub_attr(r, s, KW_SUBSCRIPTION_TEMPLATE);
            put_sub_attr(r, s, KW_SUBSCRIPTION_DESCRIPTION);
            break;
        case KW_NOTIFY_RECIPIENT_URI:
            ipp_put_string_attr(r, IPP_TAG_URI, id, s->recipient_uri, nullptr);
            break;
        case KW_NOTIFY_EVENTS:
            put_events(r, s);
            break;
        case KW_NOTIFY_USER_DATA:
            // notify-user-data is left out when it is empty.
            if (s->user_data[0])
                ipp_put_string_attr(r, IPP_TAG_OCTET_STRING, id, s->user_data, nullptr);
            break;
        case KW_NOTIFY_CHARSET:
            ipp_put_keyword_attr(r, IPP_TAG_CHARSET, id, s->charset);
            break;
        case KW_NOTIFY_NATURAL_LANGUAGE:
            ipp_put_keyword_attr(r, IPP_TAG_LANGUAGE, id, s->language);
            break;
        case KW_NOTIFY_MAILTO_TEXT_ONLY:
            ipp_put_attr_by_id(r, IPP_TAG_BOOLEAN, id, s->mailto_text_only, 0);
            break;
        case KW_NOTIFY_LEASE_DURATION:
        case KW_NOTIFY_SUBSCRIPTION_ID:
        case KW_NOTIFY_SEQUENCE_NUMBER:
        case KW_NOTIFY_LEASE_EXPIRATION_TIME:
        case KW_NOTIFY_PRINTER_UP_TIME:
        case KW_NOTIFY_STATUS_CODE: {
            int32_t v = id == KW_NOTIFY_LEASE_DURATION          ? s->lease
                        : id == KW_NOTIFY_SUBSCRIPTION_ID       ? s->id
                        : id == KW_NOTIFY_SEQUENCE_NUMBER       ? s->sequence
                        : id == KW_NOTIFY_LEASE_EXPIRATION_TIME ? s->expires
                        : id == KW_NOTIFY_PRINTER_UP_TIME       ? now_seconds()
                                                                : s->status;
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, v, 0);
            break;
        }
        case KW_NOTIFY_PRINTER_URI:
            ipp_put_string_attr(r, IPP_TAG_URI, id, s->printer_uri, nullptr);
            break;
        case KW_NOTIFY_SUBSCRIBER_USER_NAME:
            ipp_put_string_attr(r, IPP_TAG_NAME, id, s->subscriber, nullptr);
            break;
        default:
            break;
    }
}

}  // namespace

// Writes one subscription group per record in the request's list. Listing operations with
// requested attributes write only those attributes; otherwise the group answers the creation: the
// id if the record was linked, the lease for printer subscriptions, the unsupported attributes,
// and a non-zero status for the create operations.
void ipp_put_subscription_groups(IppRequest* r) {
    const int op = r->operation;
    const bool listing = op == IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES || op == IPP_OP_GET_SUBSCRIPTIONS;
    for (int i = 0; i < r->subscription_count; ++i) {
        auto* s = static_cast<IppSubscription*>(r->subscriptions[i]);
        http_write_u8(r, IPP_TAG_SUBSCRIPTION);
        if (listing && r->requested_count > 0) {
            for (int k = 0; k < r->requested_count; ++k) put_sub_attr(r, s, r->requested[k]);
            continue;
        }
        if (s->linked) ipp_put_attr_by_id(r, IPP_TAG_INTEGER, KW_NOTIFY_SUBSCRIPTION_ID, s->id, 0);
        if (s->printer_sub)
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, KW_NOTIFY_LEASE_DURATION, s->lease, 0);
        for (int k = 0; k < s->unsupported_count; ++k)
            ipp_put_attr_by_id(r, IPP_TAG_UNSUPPORTED_VALUE, s->unsupported[k], 0, 0);
        for (const char* n = s->unknown_names; *n; n += strlen(n) + 1)
            ipp_put_value_attr(r, IPP_TAG_UNSUPPORTED_VALUE, n, static_cast<int>(strlen(n)), 0, 0);
        if ((op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS ||
             op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS) &&
            s->status > 0)
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, KW_NOTIFY_STATUS_CODE, s->status, 0);
    }
    // Each template refused past IPP_SUBSCRIPTIONS_MAX gets a group holding only its status.
    for (int i = 0; i < r->subscriptions_refused; ++i) {
        http_write_u8(r, IPP_TAG_SUBSCRIPTION);
        ipp_put_attr_by_id(r, IPP_TAG_INTEGER, KW_NOTIFY_STATUS_CODE, IPP_TOO_MANY_SUBSCRIPTIONS,
                           0);
    }
}

// Releases every hold in the request's list. Records this request made lose their maker, and a
// failed request (status above 5) ends them, so its linked records are freed as well.
void ipp_subscriptions_end(IppRequest* r) {
    const bool failed = r->status > 5;
    for (int i = 0; i < r->subscription_count; ++i) {
        auto* s = static_cast<IppSubscription*>(r->subscriptions[i]);
        if (s->maker == r) {
            s->maker = nullptr;
            if (failed) s->ended = 1;
        }
        ipp_sub_release(s);
    }
    r->subscription_count = 0;
    r->subscriptions_refused = 0;
}
