// IPP subscriptions and their mail notifications: the subscription records
// and their list, the template groups of a request, the four subscription
// operations, the response groups, the matching of printer and job events
// against the subscriptions and the delivery task "ippn", which sends one
// mail per matched event to the subscription's mailto address.  Printer
// events come from the status notification hub through the IppNotifier, job
// events from the job table; both sources share task "ippn".
//
// A record is freed only when nothing holds it: a request that lists it for
// its response and the delivery task while it mails hold it.  A removed
// record (cancelled, lease or job ended) is ended at once: it matches
// nothing and no request finds it.
//
// Task only: ippn_task, ipp_sub_send_mail and the operations (they wait on
// the network or the request body).  Anywhere (they never wait): the rest.
#pragma once

#include <cstdint>

#include "core/timer.h"
#include "services/notify.h"

struct IppRequest;
struct JobEvent;

constexpr int IPP_SUB_EVENTS_MAX = 8;
constexpr int IPP_SUB_TEXT_SIZE = 64;
constexpr int IPP_SUB_USER_SIZE = 128;
constexpr int IPP_SUB_UNSUPPORTED_MAX = 16;
constexpr int IPP_SUBSCRIPTIONS_HELD = 64;   // in the list at once
constexpr int32_t IPP_LEASE_MAX = 67108863;  // notify-lease-duration, seconds
constexpr int32_t IPP_TOO_MANY_SUBSCRIPTIONS = 0x0415;
constexpr int32_t IPP_URI_SCHEME_NOT_SUPPORTED = 0x040C;
constexpr int32_t IPP_OK_TOO_MANY_EVENTS = 0x0005;

struct IppSubscription {
    Node link;
    char recipient_uri[IPP_SUB_TEXT_SIZE] = {};
    char mailto[IPP_SUB_TEXT_SIZE] = {};
    int32_t events[IPP_SUB_EVENTS_MAX + 1] = {};  // ended by KW_END
    int32_t charset = 0;
    int32_t language = 0;
    char user_data[IPP_SUB_TEXT_SIZE] = {};
    int32_t lease = 0;  // seconds
    uint8_t mailto_text_only = 0;
    int32_t status = 0;
    int32_t id = 0;
    int32_t sequence = 0;
    int32_t expires = 0;  // seconds since start, 0 = never
    char subscriber[IPP_SUB_USER_SIZE] = {};
    int32_t scheme = 0;
    int32_t last_event = 0;
    char printer_uri[IPP_SUB_TEXT_SIZE] = {};
    int32_t printer = 0;
    int32_t job_id = 0;
    int32_t job_state = 0;
    int32_t printer_state = 0;
    int32_t printer_reason = 0;
    uint8_t printer_sub = 0;
    uint8_t ended = 0;
    int32_t unsupported[IPP_SUB_UNSUPPORTED_MAX] = {};
    int32_t unsupported_count = 0;
    // Unsupported names the keyword table does not know (notify-pull-method):
    // NUL-separated texts ended by an empty one.
    char unknown_names[IPP_SUB_TEXT_SIZE] = {};
    // The serials of the last job and printer events posted before it was
    // linked: an event that came before the subscription is not its event,
    // however late task "ippn" offers it.
    uint32_t job_events_before = 0;
    uint32_t printer_events_before = 0;
    int32_t holds = 0;            // requests and the delivery task that use it
    const void* maker = nullptr;  // the request that made it, while it runs
    uint8_t linked = 0;
};

// The IPP server's printer status subscriber: while subscriptions exist it
// queues each printer event and starts or wakes task "ippn" through the IPP
// job listener, which keeps the task's id for both sources.
class IppNotifier : public PrtNotSubscription {
  public:
    IppNotifier();
    void notify(const PrtEvent& event) override;
};
extern IppNotifier g_ipp_notifier;

// --- Anywhere ---------------------------------------------------------------------------
// Registers the IPP job listener and the notifier (ipp_init).
void ipp_subscriptions_init();
// Subscriptions in the list that have not ended (a lapsed lease ends one).
int ipp_sub_count();
// Frees the ended and lapsed subscriptions of the list that nothing holds.
void ipp_subs_reap();
// A new record held by its creator, or the static error object.
IppSubscription* ipp_sub_alloc();
void ipp_sub_init(IppSubscription* s, int printer_sub, const char* user);
void ipp_sub_set_attribute(IppSubscription* s, int id, int32_t value, const char* text);
void ipp_sub_finish(IppSubscription* s);
// Links a record at the end of the list for the printer and job.
void ipp_sub_activate(IppSubscription* s, int printer, const char* printer_uri, int32_t job_id);
// The linked subscription with that id that has not ended, or null.
IppSubscription* ipp_sub_find(int32_t id);
// Ends a record; it is freed once no holder is left.
void ipp_sub_remove(IppSubscription* s);
void ipp_sub_hold(IppSubscription* s);
void ipp_sub_release(IppSubscription* s);
// A printer event as every subscriber of its port sees it: the state (idle
// or stopped) and reason its status word gives, worked out once per event.
struct IppPrinterEvent {
    int port;
    int32_t state;
    int32_t reason;
};
IppPrinterEvent ipp_printer_event(const PrtEvent& e);
// 1 when the event matched (job events: {job id, state}; printer events
// only of the port that the subscription's printer uses).
int ipp_sub_match_job_event(IppSubscription* s, const JobEvent& e);
int ipp_sub_match_printer_event(IppSubscription* s, const IppPrinterEvent& e);
int ipp_sub_expired(IppSubscription* s);
// The mail's subject and body for the last matched event; "" when they do
// not fit.
void ipp_sub_subject(const IppSubscription* s, char* out, int size);
void ipp_sub_body(const IppSubscription* s, char* out, int size);
// Offers one event to every subscription in list order; deliver is called
// for each match before going on (ipp_sub_send_mail in the task).
void ipp_subs_offer_job_event(const JobEvent& e, void (*deliver)(IppSubscription*));
void ipp_subs_offer_printer_event(const PrtEvent& e, void (*deliver)(IppSubscription*));

// --- The request (task only) ----------------------------------------------------------------
// The subscription template groups from the current tag on; 0 when the
// request failed.
int ipp_read_subscription_templates(IppRequest* r);
// Activates the request's new subscriptions whose status is at most 5.
void ipp_subscriptions_activate(IppRequest* r, int32_t job_id);
void ipp_op_subscription(IppRequest* r);
void ipp_put_subscription_groups(IppRequest* r);
// At the end of a request: what it still holds is let go; a request that
// failed removes the subscriptions it made.
void ipp_subscriptions_end(IppRequest* r);

// --- Task "ippn" -------------------------------------------------------------------------
void ippn_task(intptr_t arg1, intptr_t arg2);
void ipp_sub_send_mail(IppSubscription* s);
