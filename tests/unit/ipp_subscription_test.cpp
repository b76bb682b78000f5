// IPP subscription records: the template attributes, the job and printer
// event matchers, the printer events' mail texts, leases, offering one event
// to the whole list while records end and are held (and only to those linked
// before the event came), and the notifier that shares task "ippn" with the
// job listener.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "services/ipp/message.h"
#include "services/ipp/printer.h"
#include "services/ipp/subscription.h"
#include "services/job_table.h"
#include "services/notify.h"
#include "tests/unit/port_test_port.h"

namespace {

// Printer status word bits.
constexpr uint32_t PAPER_EMPTY = 0x0002, TONER_LOW = 0x0004, COVER_OPEN = 0x0008,
                   TONER_EMPTY = 0x0010;

// Two printers: lp1 on port 0 with "Laser 9", lp2 on port 1 with "Laser 10".
class IppSubscriptions : public PortFixture {
  protected:
    void SetUp() override {
        PortFixture::SetUp();
        g_port_count = 2;
        for (int i = 0; i < IPP_PRINTERS; ++i) g_ipp_printers[i] = IppPrinter{i};
        for (int k = 0; k < 2; ++k) {
            ports_.push_back(std::make_unique<TestPort>(k, k));
            TestPort* p = ports_.back().get();
            p->connected = 1;
            snprintf(p->mdl, sizeof p->mdl, "Laser %d", 9 + k);
            g_port_physical[k] = g_port_top[k] = p;
            g_params.lp[k].prt_port = static_cast<uint8_t>(k);
        }
    }
    void TearDown() override {
        for (int i = 0; i < PORT_MAX; ++i) g_port_top[i] = g_port_physical[i] = port_null(i);
        // Ended records leave the list at the next event; the rest are removed.
        ipp_subs_offer_job_event({-1, 0}, [](IppSubscription*) {});
        for (int32_t id : made_)
            if (IppSubscription* s = ipp_sub_find(id)) ipp_sub_remove(s);
        made_.clear();
        EXPECT_EQ(ipp_sub_count(), 0);
        PortFixture::TearDown();
        params_defaults_load();
    }
    // A linked subscription of printer lp (0 for lp1) with the events,
    // released by its maker.
    IppSubscription* linked(std::vector<int> events, int printer_sub, int32_t job_id, int lp = 0) {
        IppSubscription* s = ipp_sub_alloc();
        ipp_sub_init(s, printer_sub, "tester");
        ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, "mailto:ops@example.com");
        for (int e : events) ipp_sub_set_attribute(s, KW_NOTIFY_EVENTS, e, "");
        ipp_sub_finish(s);
        ipp_sub_activate(s, lp, "ipp://198.51.100.2/ipp/lp1", job_id);
        ipp_sub_release(s);
        made_.push_back(s->id);
        return s;
    }
    std::vector<int32_t> made_;  // ids
    std::vector<std::unique_ptr<TestPort>> ports_;
};

struct MatchCase {
    const char* name;
    std::vector<int> events;
    int printer_sub;
    int32_t job_id;
    JobEvent event;
    bool matches;
    bool ends;
};

const std::vector<MatchCase>& match_cases() {
    static const std::vector<MatchCase> cases = {
        {"job-state-changed matches every state",
         {KW_JOB_STATE_CHANGED},
         0,
         5,
         {5, JOB_PROCESSING},
         true,
         false},
        {"job-created below stopped", {KW_JOB_CREATED}, 0, 5, {5, JOB_PENDING}, true, false},
        {"job-created not once stopped", {KW_JOB_CREATED}, 0, 5, {5, JOB_STOPPED}, false, false},
        {"job-stopped only when stopped", {KW_JOB_STOPPED}, 0, 5, {5, JOB_STOPPED}, true, false},
        {"job-completed ends a job subscription",
         {KW_JOB_COMPLETED},
         0,
         5,
         {5, JOB_COMPLETED},
         true,
         true},
        {"an aborted job ends it too", {KW_JOB_COMPLETED}, 0, 5, {5, JOB_ABORTED}, true, true},
        {"another job's event is not looked at",
         {KW_JOB_STATE_CHANGED},
         0,
         5,
         {6, JOB_COMPLETED},
         false,
         false},
        {"the end of its job ends an unmatched one",
         {KW_JOB_STOPPED},
         0,
         5,
         {5, JOB_CANCELED},
         false,
         true},
        {"a printer subscription takes every job",
         {KW_JOB_COMPLETED},
         1,
         0,
         {9, JOB_COMPLETED},
         true,
         false},
        {"printer events never match job events",
         {KW_PRINTER_STATE_CHANGED},
         1,
         0,
         {9, JOB_COMPLETED},
         false,
         false},
    };
    return cases;
}

TEST_F(IppSubscriptions, JobEventMatcher) {
    for (const MatchCase& c : match_cases()) {
        SCOPED_TRACE(c.name);
        IppSubscription* s = linked(c.events, c.printer_sub, c.job_id);
        EXPECT_EQ(ipp_sub_match_job_event(s, c.event) == 1, c.matches);
        EXPECT_EQ(s->ended == 1, c.ends);
        if (c.matches && c.printer_sub) {
            EXPECT_EQ(s->job_id, c.event.id);
        }
    }
}

TEST_F(IppSubscriptions, PrinterEventMatcherAndMailTexts) {
    struct {
        const char* name;
        std::vector<int> events;
        int printer_sub;
        int lp;
        PrtEvent event;
        bool matches;
        const char* subject;
        const char* body;
    } cases[] = {
        {"printer-state-changed: paper out",
         {KW_PRINTER_STATE_CHANGED},
         1,
         0,
         {0, PAPER_EMPTY, 0},
         true,
         "printer: Laser 9 stopped",
         "printer Laser 9 has stopped with paper empty"},
        {"printer-state-changed: back to ok",
         {KW_PRINTER_STATE_CHANGED},
         1,
         0,
         {0, 0, 0},
         true,
         "printer: Laser 9 ok",
         "printer Laser 9 is accepting jobs"},
        {"toner low alone is no stop",
         {KW_PRINTER_STOPPED},
         1,
         0,
         {0, TONER_LOW, 0},
         false,
         "",
         ""},
        {"printer-stopped: toner empty",
         {KW_PRINTER_STOPPED},
         1,
         0,
         {0, TONER_EMPTY, 0},
         true,
         "printer: Laser 9 stopped",
         "printer Laser 9 has stopped with toner empty"},
        {"cover open",
         {KW_PRINTER_STATE_CHANGED},
         1,
         1,
         {1, COVER_OPEN, 0},
         true,
         "printer: Laser 10 stopped",
         "printer Laser 10 has stopped with cover open"},
        {"another stop",
         {KW_PRINTER_STATE_CHANGED},
         1,
         1,
         {1, 0x0100, 0},
         true,
         "printer: Laser 10 stopped",
         "printer Laser 10 has stopped"},
        {"another printer's port",
         {KW_PRINTER_STATE_CHANGED},
         1,
         1,
         {0, PAPER_EMPTY, 0},
         false,
         "",
         ""},
        {"a job subscription's default events take its printer's events",
         {},
         0,
         0,
         {0, PAPER_EMPTY, 0},
         true,
         "printer: Laser 9 stopped",
         "printer Laser 9 has stopped with paper empty"},
        {"job events only", {KW_JOB_STATE_CHANGED}, 1, 0, {0, PAPER_EMPTY, 0}, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IppSubscription* s = linked(c.events, c.printer_sub, 0, c.lp);
        EXPECT_EQ(ipp_sub_match_printer_event(s, ipp_printer_event(c.event)) == 1, c.matches);
        if (!c.matches) continue;
        char text[1000];
        ipp_sub_subject(s, text, sizeof text);
        EXPECT_STREQ(text, c.subject);
        ipp_sub_body(s, text, sizeof text);
        EXPECT_STREQ(text, c.body);
    }
}

// The mails task "ippn" would send: the subject of each match.
std::vector<std::string> g_sent_subjects;

TEST_F(IppSubscriptions, PrinterEventsReachOnlyTheirPrintersSubscribers) {
    linked({KW_PRINTER_STATE_CHANGED}, 1, 0, 0);
    IppSubscription* second = linked({KW_PRINTER_STATE_CHANGED}, 1, 0, 1);
    g_sent_subjects.clear();
    auto record = [](IppSubscription* s) {
        char subject[1000];
        ipp_sub_subject(s, subject, sizeof subject);
        g_sent_subjects.push_back(subject);
    };
    ipp_subs_offer_printer_event({0, PAPER_EMPTY, 0}, record);
    ipp_subs_offer_printer_event({1, COVER_OPEN, 0}, record);
    EXPECT_EQ(g_sent_subjects,
              (std::vector<std::string>{"printer: Laser 9 stopped", "printer: Laser 10 stopped"}));
    // With lp2 moved to port 0, its subscriber hears port 0.
    g_params.lp[1].prt_port = 0;
    g_sent_subjects.clear();
    ipp_subs_offer_printer_event({0, 0, 0}, record);
    EXPECT_EQ(g_sent_subjects,
              (std::vector<std::string>{"printer: Laser 9 ok", "printer: Laser 9 ok"}));
    EXPECT_EQ(second->printer_state, IPP_STATE_IDLE);
}

// The subscriptions each offered event was mailed to, and what a mail does
// besides (a request may link a subscription while task "ippn" waits on the
// mail server).
std::vector<int32_t> g_mailed;
std::function<void()> g_while_mailing;

TEST_F(IppSubscriptions, AnEventIsOnlyForTheSubscriptionsLinkedBeforeItCame) {
    // Job events as the job table posts them, printer events as the status
    // poll tells them: both wait in their queues until task "ippn" offers them.
    JobEventQueue jobs;
    job_event_register(&jobs);
    struct Printers : PrtNotSubscription {
        Printers() : PrtNotSubscription([](intptr_t, intptr_t) { task_exit(); }, "printers", 512) {}
    } printers;
    notify_subscribe(&g_notify_subscribers, &printers);
    const std::vector<int> events = {KW_JOB_COMPLETED, KW_PRINTER_STATE_CHANGED};
    const int32_t early = linked(events, 1, 0)->id;
    job_post_event(JOB_COMPLETED, JOB_PROCESSING, 7);
    ports_[0]->status_word = PAPER_EMPTY;
    notify_poll();
    const int32_t queued = linked(events, 1, 0)->id;  // after both came, before either is offered
    int32_t during = 0;
    g_while_mailing = [&] {
        if (!during) during = linked(events, 1, 0)->id;
    };
    auto offer_queued = [&] {
        g_mailed.clear();
        JobEvent j;
        while (job_event_pop(&jobs, &j))
            ipp_subs_offer_job_event(j, [](IppSubscription* s) {
                g_mailed.push_back(s->id);
                g_while_mailing();
            });
        PrtEvent e;
        while (printers.pop_event(&e))
            ipp_subs_offer_printer_event(e, [](IppSubscription* s) {
                g_mailed.push_back(s->id);
                g_while_mailing();
            });
        return g_mailed;
    };
    EXPECT_EQ(offer_queued(), (std::vector<int32_t>{early, early}));
    ASSERT_NE(during, 0);
    // Events that come later are for all three.
    job_post_event(JOB_COMPLETED, JOB_PROCESSING, 8);
    ports_[0]->status_word = 0;
    notify_poll();
    EXPECT_EQ(offer_queued(), (std::vector<int32_t>{early, queued, during, early, queued, during}));
    g_while_mailing = [] {};
    notify_unsubscribe(&g_notify_subscribers, &printers);
    jobs.link.unlink();
}

TEST_F(IppSubscriptions, TheNotifierSharesTaskIppnAndWaitsForSubscriptions) {
    ipp_subscriptions_init();
    auto ippn_alive = [] {
        int id = task_find("ippn");
        return id >= 0 && task_tcb(id)->state != TASK_FREE;
    };
    // Without subscriptions a printer event starts nothing and is not kept.
    g_ipp_notifier.notify({0, PAPER_EMPTY, 0});
    EXPECT_FALSE(ippn_alive());
    EXPECT_EQ(g_ipp_notifier.ring_count, 0);

    // The subscription's mail has no server to go to: the event is taken
    // and the task ends, leaving the shared id free for either source.
    linked({KW_PRINTER_STATE_CHANGED}, 1, 0, 0);
    g_ipp_notifier.notify({0, PAPER_EMPTY, 0});
    ASSERT_TRUE(ippn_alive());
    const int id = task_find("ippn");
    job_post_event(JOB_PROCESSING, JOB_PENDING, 42);  // woken, not started again
    g_ipp_notifier.notify({0, PAPER_EMPTY | COVER_OPEN, 0});
    EXPECT_EQ(task_find("ippn"), id);
    int tasks = 0;  // one "ippn" serves both sources
    for (int i = 0; i < TASK_MAX; ++i)
        tasks += task_tcb(i)->state != TASK_FREE && task_tcb(i)->entry == ippn_task;
    EXPECT_EQ(tasks, 1);
    run_ready();
    EXPECT_FALSE(ippn_alive());
    EXPECT_EQ(g_ipp_notifier.ring_count, 0);
    EXPECT_EQ(g_ipp_printers[0].state, IPP_STATE_STOPPED);  // the printer object followed
    // The next event starts the task again.
    g_ipp_notifier.notify({0, 0, 0});
    EXPECT_TRUE(ippn_alive());
    run_ready();
    EXPECT_EQ(g_ipp_printers[0].state, IPP_STATE_IDLE);
    notify_unsubscribe(&g_notify_subscribers, &g_ipp_notifier);
}

TEST_F(IppSubscriptions, RecipientsAndEvents) {
    struct {
        const char* uri;
        int32_t status;
        const char* mailto;
    } cases[] = {
        {"mailto:ops@example.com", 0, "ops@example.com"},
        {"mailto://ops@example.com", 0, "ops@example.com"},
        {"mailto:ops@example.com\r\nRCPT TO:<x@y>", IPP_ATTRIBUTES_NOT_SUPPORTED, ""},
        {"mailto:no-at-sign", IPP_ATTRIBUTES_NOT_SUPPORTED, ""},
        {"http://example.com/", IPP_URI_SCHEME_NOT_SUPPORTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        IppSubscription* s = ipp_sub_alloc();
        ipp_sub_init(s, 1, "u");
        ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, c.uri);
        ipp_sub_finish(s);
        EXPECT_EQ(s->status, c.status);
        EXPECT_STREQ(s->mailto, c.mailto);
        ipp_sub_release(s);
    }
    IppSubscription* s = ipp_sub_alloc();
    ipp_sub_init(s, 0, "u");
    ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, "mailto:a@b");
    ipp_sub_set_attribute(s, KW_NOTIFY_EVENTS, KW_UNKNOWN, "printer-restarted");
    ipp_sub_set_attribute(s, KW_NOTIFY_LEASE_DURATION, 60, "");  // not for a job subscription
    ipp_sub_finish(s);
    EXPECT_EQ(s->status, IPP_OK_SUBSTITUTED);
    ASSERT_EQ(s->unsupported_count, 2);
    EXPECT_EQ(s->unsupported[0], KW_NOTIFY_EVENTS);
    EXPECT_EQ(s->events[0], KW_PRINTER_STATE_CHANGED);  // the default events
    EXPECT_EQ(s->events[1], KW_JOB_STATE_CHANGED);
    EXPECT_EQ(s->events[2], KW_END);
    ipp_sub_release(s);
}

TEST_F(IppSubscriptions, LeaseEndsAPrinterSubscription) {
    IppSubscription* s = ipp_sub_alloc();
    ipp_sub_init(s, 1, "u");
    ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, "mailto:a@b");
    ipp_sub_set_attribute(s, KW_NOTIFY_LEASE_DURATION, 60, "");
    ipp_sub_set_attribute(s, KW_NOTIFY_EVENTS, KW_JOB_STATE_CHANGED, "");
    ipp_sub_finish(s);
    ipp_sub_activate(s, 0, "", 0);
    ipp_sub_release(s);
    int32_t id = s->id;
    made_.push_back(id);
    EXPECT_EQ(ipp_sub_match_job_event(s, {1, JOB_PENDING}), 1);
    kernel_fixture::g_now += 61 * TICKS_PER_SECOND;
    EXPECT_EQ(ipp_sub_find(id), nullptr);
    // Removed at the next event.
    int offered = 0;
    static int* count;
    count = &offered;
    ipp_subs_offer_job_event({1, JOB_PROCESSING}, [](IppSubscription*) { ++*count; });
    EXPECT_EQ(offered, 0);
    EXPECT_EQ(ipp_sub_count(), 0);
}

TEST_F(IppSubscriptions, LeasesOutsideTheirRangeAreRefusedAndLapsedOnesLeaveTheList) {
    for (int32_t lease : {-1, IPP_LEASE_MAX + 1, INT32_MAX}) {
        SCOPED_TRACE(lease);
        IppSubscription* s = ipp_sub_alloc();
        ipp_sub_init(s, 1, "u");
        ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, "mailto:a@b");
        ipp_sub_set_attribute(s, KW_NOTIFY_LEASE_DURATION, lease, "");
        ipp_sub_finish(s);
        EXPECT_EQ(s->lease, 0);  // the default: the value is listed as unsupported
        ASSERT_EQ(s->unsupported_count, 1);
        EXPECT_EQ(s->unsupported[0], KW_NOTIFY_LEASE_DURATION);
        ipp_sub_release(s);
    }
    // A full list whose leases have lapsed holds nothing: the records count
    // for nothing, and go when a request reaps the list, before any event
    // marks them; one that a response still lists stays until it is let go.
    IppSubscription* held = nullptr;
    for (int i = 0; i < IPP_SUBSCRIPTIONS_HELD; ++i) {
        IppSubscription* s = ipp_sub_alloc();
        ipp_sub_init(s, 1, "u");
        ipp_sub_set_attribute(s, KW_NOTIFY_RECIPIENT_URI, 0, "mailto:a@b");
        ipp_sub_set_attribute(s, KW_NOTIFY_LEASE_DURATION, 1, "");
        ipp_sub_finish(s);
        ipp_sub_activate(s, 0, "", 0);
        if (i == 0)
            held = s;  // its maker keeps it
        else
            ipp_sub_release(s);
    }
    EXPECT_EQ(ipp_sub_count(), IPP_SUBSCRIPTIONS_HELD);
    kernel_fixture::g_now += 2 * TICKS_PER_SECOND;
    EXPECT_EQ(ipp_sub_count(), 0);
    ipp_subs_reap();
    EXPECT_EQ(ipp_sub_count(), 0);
    EXPECT_EQ(held->ended, 1);  // still there (a freed record would be caught here)
    ipp_sub_release(held);
}

// What the delivery saw, and what it does to the list while it "mails".
std::vector<int32_t> g_delivered;
IppSubscription* g_cancel_during = nullptr;

TEST_F(IppSubscriptions, EveryOtherSubscriptionGetsTheEventOnceWhenTheLastEnds) {
    IppSubscription* a = linked({KW_JOB_STATE_CHANGED}, 1, 0);
    IppSubscription* b = linked({KW_JOB_STATE_CHANGED}, 1, 0);
    const int32_t c_id = linked({KW_JOB_COMPLETED}, 0, 7)->id;  // the last, ends with job 7
    g_delivered.clear();
    ipp_subs_offer_job_event({7, JOB_COMPLETED},
                             [](IppSubscription* s) { g_delivered.push_back(s->id); });
    EXPECT_EQ(g_delivered, (std::vector<int32_t>{a->id, b->id, c_id}));  // c is freed now
    EXPECT_EQ(ipp_sub_count(), 2);

    // A subscription cancelled while it is being mailed, and the one after
    // it cancelled too: the first is freed only when delivery lets go, the
    // second is skipped.
    g_delivered.clear();
    const int32_t a_id = a->id;
    g_cancel_during = b;
    ipp_subs_offer_job_event({8, JOB_PENDING}, [](IppSubscription* s) {
        g_delivered.push_back(s->id);
        if (g_cancel_during) {
            ipp_sub_remove(s);
            ipp_sub_remove(g_cancel_during);
            g_cancel_during = nullptr;
        }
    });
    EXPECT_EQ(g_delivered, (std::vector<int32_t>{a_id}));
    EXPECT_EQ(ipp_sub_count(), 0);
}

}  // namespace
