// The printer status notification hub on the fake tick clock: the status
// mail's subject and body, notify_poll's mail tasks and subscribers, the
// subscriber ring, a flapping printer, and printer traps turned into alert
// mails, page-count mails and forwarded traps.
#include "services/notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "ports/logical_printer.h"
#include "snmp/agent.h"
#include "snmp/printer_traps.h"
#include "tests/unit/ber_bytes.h"
#include "tests/unit/netns_fixture.h"
#include "tests/unit/port_test_port.h"

namespace {

using Bytes = ber_bytes::Bytes;

// One delivery as the recorder saw it.
struct NotifyMail {
    std::string to, subject, body;
};
// Appended in delivery order by record_notify_mail and emptied in SetUp.
std::vector<NotifyMail> g_notify_mails;
// 0 makes a delivery finish at once; any other value makes the mail task wait that many ticks
// inside the mailer.
Tick g_mail_ticks = 0;  // how long a delivery takes

// Installed as the hub's mailer: copies recipient, subject and body into g_notify_mails and
// releases the subject buffer. If g_mail_ticks is set, it then blocks the calling mail task so the
// task stays alive across ticks. It always returns 1.
int record_notify_mail(MailSession*, const char* to, BufDesc subject, BufDesc body, const char*) {
    g_notify_mails.push_back({to,
                              std::string(reinterpret_cast<char*>(subject.data), subject.length),
                              std::string(reinterpret_cast<char*>(body.data), body.length)});
    buf_release(&subject);
    if (g_mail_ticks) task_wait(0, g_mail_ticks);
    return 1;
}

// SetUp resets the hub and the trap caches, installs the recording mailer, and sets one port with
// two receiver addresses. TearDown points every port slot back at its null port before the
// fixture, and with it ports_, is destroyed, so no slot keeps a freed TestPort. The settings are
// then reloaded from defaults.
class Notify : public PortFixture {
  protected:
    void SetUp() override {
        PortFixture::SetUp();
        notify_reset();
        printer_traps_reset();
        notify_use_mailer(record_notify_mail);
        g_notify_mails.clear();
        g_mail_ticks = 0;
        g_port_count = 1;
        g_params.nf_mail_addr1 = "one@example.org";
        g_params.nf_mail_addr2 = "two@example.org";
    }
    void TearDown() override {
        notify_use_mailer(nullptr);
        notify_reset();
        printer_traps_reset();
        for (int i = 0; i < PORT_MAX; ++i) g_port_top[i] = g_port_physical[i] = port_null(i);
        PortFixture::TearDown();
        params_defaults_load();
    }
    // Adds a connected port at index k, made by Acme with the given model (truncated to the field
    // by snprintf), and puts it in both the physical and top slots; ports_ owns it.
    TestPort* attach(int k, const char* model) {
        ports_.push_back(std::make_unique<TestPort>(k, k));
        TestPort* p = ports_.back().get();
        p->connected = 1;
        snprintf(p->mfg, sizeof p->mfg, "%s", "Acme");
        snprintf(p->mdl, sizeof p->mdl, "%s", model);
        g_port_physical[k] = g_port_top[k] = p;
        return p;
    }
    // The "mail" tasks alive, of one port or (-1) of all.
    static int mail_tasks(int port = -1) {
        int n = 0;
        for (int i = 0; i < TASK_MAX; ++i) {
            Task* t = task_tcb(i);
            if (t && t->state != TASK_FREE && t->name && strcmp(t->name, "mail") == 0 &&
                (port < 0 || t->arg1 == port))
                ++n;
        }
        return n;
    }
    std::vector<std::unique_ptr<TestPort>> ports_;
};

// Returns the text from the first occurrence of start up to the next CRLF, or to the end when none
// follows, and "" when start is absent. The tests compare with "" to ask whether such a line
// exists.
std::string notify_line_of(const std::string& body, const std::string& start) {
    size_t at = body.find(start);
    if (at == std::string::npos) return "";
    return body.substr(at, body.find("\r\n", at) - at);
}

// The subject names the model, then "Printer Port" alone with one port or numbered from 1 with
// several, then the status bits inside mask joined by commas, or OK. The model's CR and LF are
// dropped, so its text adds no header line.
TEST_F(Notify, StatusMailSubjectMarksAndColumns) {
    attach(0, "Laser 9");
    attach(1, "Laser\r\nBcc: evil@example.org");
    struct {
        const char* name;
        int ports, port;
        uint16_t status, mask;
        const char* subject;
    } cases[] = {
        {"one port", 1, 0, 0x0002, 0x0002, "Laser 9, Printer Port: Paper empty"},
        {"two ports", 2, 0, 0x0002, 0x0002, "Laser 9, Printer Port 1: Paper empty"},
        {"outside the mask", 1, 0, 0x0002, 0x0001, "Laser 9, Printer Port: OK"},
        {"two bits", 1, 0, 0x0003, 0xFFFF, "Laser 9, Printer Port: Paper jam,Paper empty"},
        {"control characters", 2, 1, 0, 0, "LaserBcc: evil@example.org, Printer Port 2: OK"},
    };
    for (const auto& c : cases) {
        g_port_count = c.ports;
        char subject[NOTIFY_SUBJECT_MAX];
        // The body gets what is left of one mail buffer after the subject.
        char body[NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX];
        int n = notify_status_mail(c.port, c.status, c.mask, subject, body, sizeof body);
        EXPECT_STREQ(subject, c.subject) << c.name;
        std::string b(body, static_cast<size_t>(n));
        EXPECT_EQ(b.rfind("\r\n", 0), 0u) << c.name;  // an empty first line
        // Labels padded to column 26.
        EXPECT_EQ(notify_line_of(b, "Manufacturer:"),
                  "Manufacturer:" + std::string(13, ' ') + "Acme");
        // Only the first letter of the model is compared, so both models fit one check. "Printer
        // model:" is 14 characters plus 12 spaces, again ending at column 26.
        EXPECT_EQ(notify_line_of(b, "Printer model:").substr(0, 27),
                  "Printer model:" + std::string(12, ' ') + "L");
        EXPECT_EQ(notify_line_of(b, "Printer port:").empty(), c.ports == 1) << c.name;
        // The check boxes follow status alone, not mask: in the "outside the mask" case the
        // subject says OK while the body still marks Paper empty.
        EXPECT_EQ(notify_line_of(b, "  (X) Paper empty").empty(), !(c.status & 0x0002)) << c.name;
        EXPECT_EQ(notify_line_of(b, "  ( ) Paper empty").empty(), (c.status & 0x0002) != 0)
            << c.name;
        EXPECT_NE(notify_line_of(b, "  ( ) Miscellaneous error"), "");
    }
}

// A subscriber whose task the test never lets run: events stay queued.
struct Queue : PrtNotSubscription {
    // The task body would only exit, and the tests using it never run ready tasks, so everything
    // notified waits in the ring for pop_event.
    Queue() : PrtNotSubscription([](intptr_t, intptr_t) { task_exit(); }, "queue", 512) {}
};

// The first poll sees 0x0002, inside mask1, so it stores it as last_status and starts one mail
// task; run_ready lets that task deliver to the first address. g_notify_mailed[0] then holds the
// status that went out, and g_notify_config_changes counts one change.
TEST_F(Notify, PollMailsAChangeOnceAndCountsEveryChange) {
    TestPort* p = attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    g_params.nf[0].mail_mask1 = 0x0002;
    Queue q;
    notify_subscribe(&g_notify_subscribers, &q);

    p->status_word = 0x0002;
    notify_poll();
    EXPECT_EQ(g_port_state[0].last_status, 0x0002);
    EXPECT_EQ(mail_tasks(), 1);
    run_ready();
    ASSERT_EQ(g_notify_mails.size(), 1u);
    EXPECT_EQ(g_notify_mails[0].to, "one@example.org");
    EXPECT_EQ(g_notify_mails[0].subject, "Laser 9, Printer Port: Paper empty");
    EXPECT_NE(notify_line_of(g_notify_mails[0].body, "  (X) Paper empty"), "");
    EXPECT_EQ(g_notify_mailed[0], 0x0002);
    EXPECT_EQ(g_notify_config_changes, 1u);

    // A change outside both masks: no mail task, but the subscribers hear of
    // it and the counter moves.
    p->status_word = 0x0003;
    // Bit 0x0001 lies outside mask1 and mask2 is 0, so no mail task starts.
    notify_poll();
    EXPECT_EQ(mail_tasks(), 0);
    EXPECT_EQ(g_notify_config_changes, 2u);
    PrtEvent e;
    // Both changes reach the subscriber in order, 0x0002 then 0x0003, and nothing else does.
    ASSERT_TRUE(q.pop_event(&e));
    EXPECT_EQ(e.status, 0x0002u);
    ASSERT_TRUE(q.pop_event(&e));
    EXPECT_EQ(e.status, 0x0003u);
    EXPECT_FALSE(q.pop_event(&e));
    notify_poll();  // no change, nothing new
    EXPECT_EQ(g_notify_config_changes, 2u);
    EXPECT_EQ(q.ring_count, 0);
}

// The ring holds eight events: the first eight come out in the order sent and the ninth is lost.
// After the ring has been emptied a new event is still taken and read back, so the positions wrap.
TEST_F(Notify, TheNinthQueuedEventIsDropped) {
    Queue q;
    for (uint32_t i = 0; i < 9; ++i) q.notify(PrtEvent{0, i, 0});
    EXPECT_GE(q.task_id, 0);  // created on the first event, not yet run
    PrtEvent e;
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(q.pop_event(&e));
        EXPECT_EQ(e.status, i);
    }
    EXPECT_FALSE(q.pop_event(&e));
    // The ring goes on after it was emptied.
    q.notify(PrtEvent{0, 42, 0});
    ASSERT_TRUE(q.pop_event(&e));
    EXPECT_EQ(e.status, 42u);
}

// The owner takes EV_PORT_RX without reading the port, so the data stays there. replay wakes it
// once, and each later notify_poll sees the waiting data and posts EV_PORT_RX again, one wake per
// turn.
TEST_F(Notify, APortOwnerIsWokenOnEveryTurnWhileItsDataWaits) {
    TestPort* p = attach(0, "Laser 9");
    int wakes = 0;
    int owner = in_task(
        [&] {
            // Takes each event but leaves the data in the port, and waits again.
            for (int i = 0; i < 3; ++i)
                if (task_wait(EV_PORT_RX, 0) & EV_PORT_RX) ++wakes;
        },
        "owner");
    g_port_state[0].owner = owner;
    run_ready();
    p->replay("answer", owner);
    run_ready();
    EXPECT_EQ(wakes, 1);
    for (int turn = 2; turn <= 3; ++turn) {
        notify_poll();
        run_ready();
        EXPECT_EQ(wakes, turn);
    }
    // Cleared before the test ends, so the fixture's later polls post to no task.
    g_port_state[0].owner = -1;
}

// A subscriber whose task takes its events and ends.
int g_drained = 0;
// The task's first argument is cast back to the Drained that created it, and the task pops every
// queued event before it ends.
struct Drained : PrtNotSubscription {
    Drained()
        : PrtNotSubscription(
              [](intptr_t self, intptr_t) {
                  PrtEvent e;
                  while (reinterpret_cast<Drained*>(self)->pop_event(&e)) ++g_drained;
                  task_exit();
              },
              "drained", 512) {}
};

// Once the drained task has ended, a new task takes the same id and waits for EV_KEYED. The second
// notify must start a fresh task rather than post to that id: the event is drained, the ring ends
// empty, and the other task is not woken.
TEST_F(Notify, ASubscriberWhoseTaskEndedGetsANewOne) {
    Drained d;
    g_drained = 0;
    d.notify(PrtEvent{0, 1, 0});
    run_ready();
    EXPECT_EQ(g_drained, 1);
    // Another task takes the ended task's slot: it is not the one woken.
    bool other_woken = false;
    int other = in_task([&] { other_woken = task_wait(EV_KEYED, 0) != 0; }, "other");
    run_ready();
    EXPECT_EQ(other, d.task_id);
    d.notify(PrtEvent{0, 2, 0});
    run_ready();
    EXPECT_EQ(g_drained, 2);
    EXPECT_EQ(d.ring_count, 0);
    EXPECT_FALSE(other_woken);
}

// Both ports flip between 0x0002 and 0 each tick while every delivery holds its mail task for 3
// ticks, and most[] records the largest number of mail tasks a port had at once, which must stay
// 1. After port a ends on 0x0002 and 50 more ticks pass, no mail task is left and g_notify_mailed
// holds each port's last status.
TEST_F(Notify, AFlappingPrinterKeepsOneMailTaskPerPort) {
    TestPort* a = attach(0, "Laser 9");
    TestPort* b = attach(1, "Laser 10");
    g_port_count = 2;
    g_params.nf_mail_pr1 = g_params.nf_mail_pr2 = 1;
    for (int i = 0; i < 2; ++i) g_params.nf[i].mail_mask1 = g_params.nf[i].mail_mask2 = 0x0002;
    g_mail_ticks = 3;  // each delivery takes a while
    int most[2] = {0, 0};
    for (int i = 0; i < 100; ++i) {
        a->status_word = b->status_word = (i % 2) ? 0x0000 : 0x0002;
        run_ticks(1);
        for (int port = 0; port < 2; ++port) most[port] = std::max(most[port], mail_tasks(port));
    }
    a->status_word = 0x0002;
    run_ticks(50);
    EXPECT_EQ(most[0], 1);
    EXPECT_EQ(most[1], 1);
    EXPECT_EQ(mail_tasks(), 0);
    EXPECT_EQ(g_notify_mailed[0], 0x0002);
    EXPECT_EQ(g_notify_mailed[1], 0x0000);  // b's last status: 0x0000
    // Over the loop each tick flips both ports, starting from 0x0002, giving 100 changes per port,
    // plus port a's last move from 0 to 0x0002: 201.
    EXPECT_EQ(g_notify_config_changes, 201u);
    EXPECT_GT(g_notify_mails.size(), 4u);
}

// --- Printer traps ---------------------------------------------------------------------

using ber_bytes::cat;
using ber_bytes::tlv;

// A varbind of the printer's alert (4871.4.1.1) or counter (4871.4.2.1)
// table: column, row and an encoded value.
Bytes varbind(bool alert, uint32_t column, uint32_t row, const Bytes& value) {
    // The BER encoding of 1.3.6.1.4.1.4871.4, then 1 or 2 for the table, then 1, then column and
    // row as sub-identifiers. oid_put_subid returns the bytes it wrote, which is more than one for
    // values over 127, such as row 1000.
    Bytes oid = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, static_cast<uint8_t>(alert ? 1 : 2), 1};
    uint8_t sub[5];
    oid.insert(oid.end(), sub, sub + oid_put_subid(column, sub, sub + 5));
    oid.insert(oid.end(), sub, sub + oid_put_subid(row, sub, sub + 5));
    return tlv(0x30, cat({tlv(6, oid), value}));
}
// An INTEGER with one content byte.
Bytes ber_integer(uint8_t v) {
    return {0x02, 0x01, v};
}
Bytes ber_text(const std::string& s) {
    return tlv(0x04, Bytes(s.begin(), s.end()));
}
// A Trap-PDU (tag 0xA4) in SNMPv1 order: enterprise OID, NULL where the agent address goes,
// generic trap 6, the specific number, NULL where the time stamp goes, then the varbind sequence.
// In these tests specific 3 carries alerts and 4 carries counters.
Bytes trap(int specific, const Bytes& varbinds,
           const Bytes& enterprise = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4}) {
    return tlv(0xA4, cat({tlv(6, enterprise),
                          {0x05, 0x00},
                          ber_integer(6),
                          ber_integer(static_cast<uint8_t>(specific)),
                          {0x05, 0x00},
                          tlv(0x30, varbinds)}));
}

// Hands the PDU in as from port 0 and returns printer_trap_to_mail's answer: 1 for a trap taken, 0
// for one refused.
int feed_trap(const Bytes& pdu) {
    return printer_trap_to_mail(0, pdu.data(), static_cast<int>(pdu.size()));
}

// Alert columns used here are 1 the alert number, 2 active, 4 the description and 6 a subject of
// the printer's own. mail_list1 names alerts 5 and 7 for the first receiver, so an active alert 5
// mails its description as the subject, and its cache row keeps the text, marked subscribed.
TEST_F(Notify, AlertTrapsGiveAlertMails) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    g_params.nf[0].mail_list1 = "5,7";
    Bytes toner = cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 2, 5, ber_integer(1)),
                       varbind(true, 4, 5, ber_text("Toner low"))});
    EXPECT_EQ(feed_trap(trap(3, toner)), 1);
    ASSERT_EQ(g_notify_mails.size(), 1u);
    EXPECT_EQ(g_notify_mails[0].subject, "Laser 9, Printer Port: Toner low");
    EXPECT_NE(notify_line_of(g_notify_mails[0].body, "  (X) Toner low"), "");
    EXPECT_STREQ(printer_alert_row(5)->description, "Toner low");
    EXPECT_EQ(printer_alert_row(5)->subscribed, 1);

    // A second active alert joins the subject; the printer's own subject
    // replaces it, without the line breaks it carries.
    EXPECT_EQ(feed_trap(trap(
                  3, cat({varbind(true, 1, 7, ber_integer(7)), varbind(true, 2, 7, ber_integer(1)),
                          varbind(true, 4, 7, ber_text("Jam"))}))),
              1);
    EXPECT_EQ(g_notify_mails.back().subject, "Laser 9, Printer Port: Toner low,Jam");
    EXPECT_EQ(feed_trap(trap(
                  3, cat({toner, varbind(true, 6, 5, ber_text("Order\r\nBcc: x@example.org"))}))),
              1);
    EXPECT_EQ(g_notify_mails.back().subject, "OrderBcc: x@example.org");
    size_t mails = g_notify_mails.size();

    // Not acceptable: another enterprise, another generic shape, a varbind
    // cut short.  Acceptable without action: no column 4, an unlisted alert.
    EXPECT_EQ(feed_trap(trap(3, toner, {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 5})), 0);
    EXPECT_EQ(feed_trap(trap(5, toner)), 0);
    // a text whose length runs past its varbind, and a PDU cut short
    EXPECT_EQ(feed_trap(trap(3, cat({toner, varbind(true, 6, 5, Bytes{0x04, 0x20, 'a', 'b'})}))),
              0);
    // The whole trap minus its last three bytes, so its outer length runs past the data.
    Bytes whole = trap(3, toner);
    EXPECT_EQ(feed_trap(Bytes(whole.begin(), whole.end() - 3)), 0);
    // Alert 5 without column 4 and an active unlisted alert 9 are both taken, yet neither adds a
    // mail.
    EXPECT_EQ(feed_trap(trap(3, cat({varbind(true, 1, 5, ber_integer(5)),
                                     varbind(true, 2, 5, ber_integer(1))}))),
              1);
    EXPECT_EQ(feed_trap(trap(
                  3, cat({varbind(true, 1, 9, ber_integer(9)), varbind(true, 2, 9, ber_integer(1)),
                          varbind(true, 4, 9, ber_text("Unlisted"))}))),
              1);
    EXPECT_EQ(g_notify_mails.size(), mails);

    // A receiver without an address gets no alert mail.
    g_params.nf_mail_addr1 = "";
    // The trap itself is still taken with 1.
    EXPECT_EQ(feed_trap(trap(3, toner)), 1);
    EXPECT_EQ(g_notify_mails.size(), mails);
}

// The alert cache has rows 0 to 63 and the counter cache rows 0 to 3, as printer_alert_row(64) and
// printer_counter_row(4) return null. Counter columns are 1 number, 2 value, 4 name and 6 subject;
// no column sets unit.
TEST_F(Notify, PrinterTrapsWriteOnlyIntoTheirCaches) {
    attach(0, "Laser 9");
    // The last row of each cache, and the first, as neighbours of what lies
    // beyond.
    for (uint32_t row : {0u, 63u})
        feed_trap(
            trap(3, cat({varbind(true, 1, row, ber_integer(static_cast<uint8_t>(row))),
                         varbind(true, 2, row, ber_integer(1)),
                         varbind(true, 4, row, ber_text("alert " + std::to_string(row))),
                         varbind(true, 6, row, ber_text("subject " + std::to_string(row)))})));
    for (uint32_t row : {0u, 3u})
        feed_trap(trap(4, cat({varbind(false, 1, row, ber_integer(static_cast<uint8_t>(row))),
                               varbind(false, 2, row, ber_integer(static_cast<uint8_t>(30 + row))),
                               varbind(false, 4, row, ber_text("counter " + std::to_string(row))),
                               varbind(false, 6, row, ber_text("pages " + std::to_string(row)))})));
    auto expect_rows_intact = [](const char* when) {
        for (int row : {0, 63}) {
            const PrinterAlertRow* a = printer_alert_row(row);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->number, row) << when;
            EXPECT_EQ(a->active, 1) << when;
            EXPECT_STREQ(a->description, ("alert " + std::to_string(row)).c_str()) << when;
            EXPECT_STREQ(a->subject, ("subject " + std::to_string(row)).c_str()) << when;
        }
        // Counter entry 0 counts the synchronisations: a trap leaves it alone.
        const PrinterCounterRow* zero = printer_counter_row(0);
        ASSERT_NE(zero, nullptr);
        EXPECT_EQ(zero->value, 0) << when;
        EXPECT_EQ(zero->name, nullptr) << when;
        for (int row : {3}) {
            const PrinterCounterRow* c = printer_counter_row(row);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->number, row) << when;
            EXPECT_EQ(c->value, 30 + row) << when;
            EXPECT_STREQ(c->name, ("counter " + std::to_string(row)).c_str()) << when;
            EXPECT_EQ(c->unit, nullptr) << when;
            EXPECT_STREQ(c->subject, ("pages " + std::to_string(row)).c_str()) << when;
        }
    };
    expect_rows_intact("before");
    EXPECT_EQ(printer_alert_row(64), nullptr);
    EXPECT_EQ(printer_counter_row(4), nullptr);

    // Rows 64 and 4, and rows far beyond, in every column that writes.
    for (uint32_t row : {64u, 65u, 1000u})
        EXPECT_EQ(feed_trap(trap(3, cat({varbind(true, 1, row, ber_integer(9)),
                                         varbind(true, 2, row, ber_integer(0)),
                                         varbind(true, 4, row, ber_text("past the end")),
                                         varbind(true, 6, row, ber_text("past the end"))}))),
                  1);
    // Counter traps for rows 4, 5 and 1000 are taken as well and, like the alert rows above, must
    // write nowhere.
    for (uint32_t row : {4u, 5u, 1000u})
        EXPECT_EQ(feed_trap(trap(4, cat({varbind(false, 1, row, ber_integer(1)),
                                         varbind(false, 2, row, ber_integer(99)),
                                         varbind(false, 4, row, ber_text("past the end")),
                                         varbind(false, 6, row, ber_text("past the end"))}))),
                  1);
    // The neighbouring rows keep their values, the rows between them stay empty, and no mail has
    // gone out.
    expect_rows_intact("after");
    for (int row = 1; row < 63; ++row) EXPECT_EQ(printer_alert_row(row)->description, nullptr);
    for (int row = 1; row < 3; ++row) EXPECT_EQ(printer_counter_row(row)->name, nullptr);
    EXPECT_TRUE(g_notify_mails.empty());
}

// Alerts 1 to 63 are all listed and arrive a minute apart, so the per-minute bound holds none back
// and each gives a mail: 63 in all. Each subject collects every active alert's 60-character
// description, which cannot all fit. The last subject must still end below NOTIFY_SUBJECT_MAX
// while the body keeps its check lines.
TEST_F(Notify, AlertSubjectsStayWithinTheirPartOfTheBuffer) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    std::string list;
    for (int a = 1; a < PRINTER_ALERT_ROWS; ++a) list += std::to_string(a) + ",";
    g_params.nf[0].mail_list1 = list.c_str();
    for (int a = 1; a < PRINTER_ALERT_ROWS; ++a) {
        kernel_fixture::g_now += 60 * TICKS_PER_SECOND;  // each in a minute of its own
        feed_trap(trap(3, cat({varbind(true, 1, a, ber_integer(static_cast<uint8_t>(a))),
                               varbind(true, 2, a, ber_integer(1)),
                               varbind(true, 4, a, ber_text(std::string(60, 'a' + a % 26)))})));
    }
    ASSERT_EQ(g_notify_mails.size(), 63u);
    EXPECT_LT(g_notify_mails.back().subject.size(), static_cast<size_t>(NOTIFY_SUBJECT_MAX));
    EXPECT_NE(notify_line_of(g_notify_mails.back().body, "  (X) "), "");  // the body is still there
    g_params.nf[0].mail_list1 = "";
}

// Receiver 1's page-count mail watches counter row 2 with a step of 1000. 1500 mails, but 2400 is
// only 900 past the 1500 last mailed. 2500 is 1000 past it and mails, and mailed_value becomes
// 2500, the base of the next step.
TEST_F(Notify, CounterTrapsGivePageCountMailsByTheirStep) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    PortNotify& nf = g_params.nf[0];
    nf.mAccPCnt1 = 1;
    nf.mAccPCntIdx1 = 2;
    nf.mAccPCntCnt1 = 1000;
    auto counter = [](uint32_t value) {
        // The value as a two-byte INTEGER, high byte first; 1500, 2400 and 2500 all stay below
        // 0x8000.
        Bytes v = {0x02, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return trap(4, cat({varbind(false, 1, 2, ber_integer(2)), varbind(false, 2, 2, v),
                            varbind(false, 4, 2, ber_text("Pages"))}));
    };
    EXPECT_EQ(feed_trap(counter(1500)), 1);
    ASSERT_EQ(g_notify_mails.size(), 1u);
    EXPECT_EQ(g_notify_mails[0].subject, "Laser 9, Pages: 1500 ");
    EXPECT_NE(notify_line_of(g_notify_mails[0].body, "Pages:" + std::string(20, ' ') + "1500"), "");
    EXPECT_EQ(feed_trap(counter(2400)), 1);  // 900 more: below the step
    EXPECT_EQ(g_notify_mails.size(), 1u);
    EXPECT_EQ(feed_trap(counter(2500)), 1);
    EXPECT_EQ(g_notify_mails.size(), 2u);
    EXPECT_EQ(printer_counter_row(2)->mailed_value, 2500);
}

// A trap whose varbinds name different rows is refused as a whole: both caches stay as they were
// and no mail goes out.
TEST_F(Notify, ATrapAboutTwoRowsChangesNothing) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    g_params.nf[0].mail_list1 = "5,7";
    // Column 2 of row 7 in a trap about row 5: refused before any cache row
    // is written.
    EXPECT_EQ(feed_trap(trap(
                  3, cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 4, 5, ber_text("Jam")),
                          varbind(true, 2, 7, ber_integer(1))}))),
              0);
    EXPECT_EQ(feed_trap(trap(4, cat({varbind(false, 1, 1, ber_integer(1)),
                                     varbind(false, 2, 2, ber_integer(9)),
                                     varbind(false, 4, 1, ber_text("Pages"))}))),
              0);
    EXPECT_TRUE(g_notify_mails.empty());
    for (int row : {5, 7}) {
        EXPECT_EQ(printer_alert_row(row)->description, nullptr);
        EXPECT_EQ(printer_alert_row(row)->active, 0);
    }
    EXPECT_EQ(printer_counter_row(2)->value, 0);
    EXPECT_EQ(printer_counter_row(1)->name, nullptr);
}

// Both texts carry CR LF pairs. The body keeps their characters but drops the line breaks, so
// "Jam\r\n.\r\nX-Line: 1" becomes "Jam.X-Line: 1". No body line then starts with the printer's
// text, neither a header-like line nor a lone "." (which ends mail data in SMTP). A counter step
// of 1 lets value 9 mail too.
TEST_F(Notify, APrintersTextsStartNoLinesOfTheirOwnInMailBodies) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    g_params.nf[0].mail_list1 = "5";
    PortNotify& nf = g_params.nf[0];
    nf.mAccPCnt1 = 1;
    nf.mAccPCntIdx1 = 2;
    nf.mAccPCntCnt1 = 1;
    EXPECT_EQ(feed_trap(trap(
                  3, cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 2, 5, ber_integer(1)),
                          varbind(true, 4, 5, ber_text("Jam\r\n.\r\nX-Line: 1"))}))),
              1);
    EXPECT_EQ(feed_trap(trap(4, cat({varbind(false, 1, 2, ber_integer(2)),
                                     varbind(false, 2, 2, ber_integer(9)),
                                     varbind(false, 4, 2, ber_text("Pages\r\nX-Line: 2"))}))),
              1);
    ASSERT_EQ(g_notify_mails.size(), 2u);
    EXPECT_NE(notify_line_of(g_notify_mails[0].body, "  (X) Jam.X-Line: 1"), "");
    EXPECT_NE(g_notify_mails[1].body.find("PagesX-Line: 2:"), std::string::npos)
        << g_notify_mails[1].body;
    for (const NotifyMail& m : g_notify_mails)
        EXPECT_EQ(m.body.find("\r\nX-Line"), std::string::npos);
}

// Three times PRINTER_MAILS_PER_MINUTE traps toggle alert 5 within one minute, yet only the
// bound's number of mails goes out. A minute later the next trap mails again, showing the alert as
// cleared.
TEST_F(Notify, APrintersMailsStayWithinTheirBoundAMinute) {
    attach(0, "Laser 9");
    g_params.nf_mail_pr1 = 1;
    g_params.nf[0].mail_list1 = "5";
    auto toner = [](uint8_t on) {
        return trap(3,
                    cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 2, 5, ber_integer(on)),
                         varbind(true, 4, 5, ber_text("Toner low"))}));
    };
    for (int i = 0; i < 3 * PRINTER_MAILS_PER_MINUTE; ++i) EXPECT_EQ(feed_trap(toner(i % 2)), 1);
    EXPECT_EQ(g_notify_mails.size(), static_cast<size_t>(PRINTER_MAILS_PER_MINUTE));
    // Held back, the traps still updated the cache.
    EXPECT_EQ(printer_alert_row(5)->active, 1);
    kernel_fixture::g_now += 60 * TICKS_PER_SECOND;
    EXPECT_EQ(feed_trap(toner(0)), 1);
    EXPECT_EQ(g_notify_mails.size(), static_cast<size_t>(PRINTER_MAILS_PER_MINUTE) + 1);
    EXPECT_NE(notify_line_of(g_notify_mails.back().body, "  ( ) Toner low"), "");
}

// An alert's varbind list of exactly `size` content bytes: the three columns
// that make it whole, then ignored column 3 varbinds (of 100 bytes of text
// each, and a last one of the length left) that fill it up.
Bytes alert_list_of_size(size_t size) {
    Bytes list = cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 2, 5, ber_integer(1)),
                      varbind(true, 4, 5, ber_text("Toner low"))});
    Bytes filler = varbind(true, 3, 5, ber_text(std::string(100, 'x')));
    while (list.size() + 2 * filler.size() < size) list = cat({list, filler});
    for (size_t k = 0; k < 200; ++k) {
        Bytes last = cat({list, varbind(true, 3, 5, ber_text(std::string(k, 'y')))});
        if (last.size() == size) return last;
    }
    return {};
}

TEST(NotifyTraps, AnAlertTrapIsForwardedToTheDestinationsThatListIt) {
    RUN_IN_OWN_NAMESPACE([] {
        int rx = netns_test::udp_receiver(SNMP_TRAP_PORT);
        ASSERT_GE(rx, 0);
        // Settings, hub and caches are set up inside the child, as no fixture runs for this test.
        params_defaults_load();
        notify_reset();
        printer_traps_reset();
        g_params.nf_trap_ip1.name = "127.0.0.1";
        g_params.nf_trap_ip2.name = "127.0.0.2";
        g_params.nf_trap_com1 = "one";
        g_params.nf_trap_pr1 = g_params.nf_trap_pr2 = 1;
        g_params.nf[0].trap_list1 = "5";
        g_params.nf[0].trap_list2 = "6";
        Bytes list = cat({varbind(true, 1, 5, ber_integer(5)), varbind(true, 2, 5, ber_integer(1)),
                          varbind(true, 4, 5, ber_text("Toner low"))});
        EXPECT_EQ(feed_trap(trap(3, list)), 1);
        uint8_t buf[2048];
        ssize_t n = recv(rx, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        Bytes got(buf, buf + n);
        // community "one", enterprise 1.3.6.1.4.1.4871, specific 3 and the
        // printer's own varbind list.
        Bytes community = ber_text("one");
        EXPECT_NE(std::search(got.begin(), got.end(), community.begin(), community.end()),
                  got.end());
        Bytes enterprise = {0x06, 0x07, 0x2B, 6, 1, 4, 1, 0xA6, 0x07};
        EXPECT_NE(std::search(got.begin(), got.end(), enterprise.begin(), enterprise.end()),
                  got.end());
        Bytes tail = tlv(0x30, list);
        EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), got.rbegin()));
        EXPECT_LT(recv(rx, buf, sizeof buf, 0), 0);  // destination 2 lists alert 6 only

        // A list goes on while it fits behind the message's headers (1372
        // bytes), and not at all beyond: the trap is still taken.
        const struct {
            size_t size;
            bool forwarded;
        } sizes[] = {{1372, true}, {1373, false}, {4000, false}};
        // Every list is taken, but only the one of 1372 content bytes is forwarded, still ending
        // in the same sequence. For the others recv gives up after the receiver's 200 ms and
        // returns a negative count.
        for (const auto& c : sizes) {
            Bytes big = alert_list_of_size(c.size);
            ASSERT_EQ(big.size(), c.size);
            EXPECT_EQ(feed_trap(trap(3, big)), 1) << c.size;
            n = recv(rx, buf, sizeof buf, 0);
            if (!c.forwarded) {
                EXPECT_LT(n, 0) << c.size;
                continue;
            }
            ASSERT_GT(n, 0) << c.size;
            Bytes whole = tlv(0x30, big);
            ASSERT_GE(static_cast<size_t>(n), whole.size());
            EXPECT_TRUE(Bytes(buf + n - whole.size(), buf + n) == whole) << c.size;
        }
        notify_reset();
        printer_traps_reset();
        close(rx);
    });
}

}  // namespace
