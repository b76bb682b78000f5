// The job history on the fake tick clock: the listing forms, the receiver
// listings and their commit after a sent mail, the bound of a full table,
// the mails' subjects and task "Accounting"'s checks.
#include "services/job_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/hooks.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/ui_text.h"
#include "net/ipv4_config.h"
#include "services/printer_counters.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_test_port.h"

namespace {

using kernel_fixture::g_now;

// One mail as record_mail received it: the receiver, the subject and body copied out of their
// buffers, and the attachment name, empty when none was given.
struct Mail {
    std::string to, subject, body, attachment;
};
// Every mail handed to the mailer, in order, whether or not record_mail then reports it sent, so a
// test can read a failed mail's subject and body too.
std::vector<Mail> g_mails;
// What record_mail answers: 1 for a sent mail, 0 for a failed one; the failed case checks that no
// job is flagged as listed.
bool g_mail_ok = true;
PrintJob* g_reuse_on_send = nullptr;  // a record reused while the mail is sent

// Stands in for the mailer that accounting_use_mailer installs. It records the mail before
// answering, so even a failed send leaves an entry in g_mails.
int record_mail(MailSession*, const char* to, BufDesc subject, BufDesc body,
                const char* attachment) {
    g_mails.push_back({to, std::string(reinterpret_cast<char*>(subject.data), subject.length),
                       std::string(reinterpret_cast<char*>(body.data), body.length),
                       attachment ? attachment : ""});
    // The subject's buffer is given back here once its bytes are copied.
    buf_release(&subject);
    // Simulates the record being taken for another job while the mail is on its way. The code
    // under test then finds id 999, completed, in the record once the send returns, and must not
    // flag that job as listed.
    if (g_reuse_on_send) {
        job_init(g_reuse_on_send, 0);  // the record now holds another job
        g_reuse_on_send->id = 999;
        g_reuse_on_send->state = JOB_COMPLETED;
    }
    return g_mail_ok ? 1 : 0;
}

// The tick of every creation time the history formats, in order; it stays empty when a row has no
// creation time.
std::vector<Tick> g_format_ticks;
// Installed by job_history_use_time_format: writes "T" and the tick, so tick 2000 becomes "T2000",
// and ignores the format argument. Expected rows can then show the tick that the history derived.
int record_time(char* buf, size_t size, Tick tick, const char*) {
    g_format_ticks.push_back(tick);
    return snprintf(buf, size, "T%lld", static_cast<long long>(tick));
}

std::map<int, int32_t> g_pages;  // port -> page counter
std::map<int, int32_t> g_rows;   // counter cache row -> value
// Page-counter reader for a port: a port missing from g_pages reads as a failure (0); otherwise
// the value is stored and 1 returned.
int fake_pages(int port, int32_t* pages) {
    auto it = g_pages.find(port);
    if (it == g_pages.end()) return 0;
    *pages = it->second;
    return 1;
}
// Counter-cache reader: a row missing from g_rows fails (0), as a row outside the cache does in
// the page-counter test.
int fake_row(int row, int32_t* value) {
    auto it = g_rows.find(row);
    if (it == g_rows.end()) return 0;
    *value = it->second;
    return 1;
}

// Printer operations for the history tests: open, write and close always succeed, write gives back
// the buffer, a printer maps to itself, and the last operation is left null.
const JobLpOps g_lp_ops = {
    [](int, int, int) { return 1; },
    [](int, BufDesc* d) {
        buf_release(d);
        return 1;
    },
    [](int, int) { return 1; },
    [](int lp) { return lp; },
    nullptr,
};

// Runs the history on the kernel fixture's tick clock g_now, with the board root underneath.
class JobHistory : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    // The base is set up first, then defaults, ports and ticks, so that the parameters set further
    // down are not overwritten. The printer operations and the event reset come before
    // job_table_load, so the loaded table starts with the fake printer. Both receivers are
    // switched on with their addresses, one port is used, and "PS-HOST" is the name that subjects
    // and attachments carry.
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        params_defaults_load();
        ports_reset();
        ticks_start();  // the run starts at tick 1000
        g_job_lp_ops = &g_lp_ops;
        job_events_reset();
        job_table_load();
        accounting_use_mailer(record_mail);
        job_history_use_time_format(record_time);
        PrinterCounterReaders readers;
        readers.page_counter = fake_pages;
        readers.cached_counter = fake_row;
        printer_counters_set_readers(readers);
        g_mails.clear();
        g_mail_ok = true;
        g_reuse_on_send = nullptr;
        g_format_ticks.clear();
        g_pages.clear();
        g_rows.clear();
        g_port_count = 1;
        g_params.nf_mail_pr1 = g_params.nf_mail_pr2 = 1;
        g_params.nf_mail_addr1 = "one@example.org";
        g_params.nf_mail_addr2 = "two@example.org";
        g_accounting_task = 0;  // finished jobs are counted
        ui_lang_init_with("en");
        snprintf(g_product.default_name, sizeof g_product.default_name, "%s", "PS-HOST");
    }
    // Undoes SetUp in reverse. Accounting is switched off and the hooks are removed before the
    // table is reset. Every port slot returns to its null port before ports_ destroys the
    // TestPorts that attach placed there.
    void TearDown() override {
        g_accounting_task = -1;
        accounting_use_mailer(nullptr);
        job_history_use_time_format(nullptr);
        assembly_hooks_install();
        job_table_reset();
        g_job_lp_ops = &g_job_lp_default;
        ui_lang_init_with("en");
        for (int i = 0; i < PORT_MAX; ++i) g_port_top[i] = g_port_physical[i] = port_null(i);
        ports_reset();
        params_defaults_load();
        KernelOn<BoardRoot>::TearDown();
    }
    // A job record in a state, created at second `created` of this run.
    PrintJob* job(int32_t id, int32_t state, const char* name = "doc", int32_t kind = JOB_KIND_TCP,
                  uint64_t bytes = 0, int32_t created = 0, int32_t completed = -1, int lp = 0) {
        PrintJob* j = job_init(job_take(), lp);
        j->id = id;
        j->state = state;
        j->kind = kind;
        j->bytes = bytes;
        j->created = created;
        j->completed = completed;
        job_set_name(j, name);
        job_set_user(j, "ann");
        job_set_host(j, "10.0.0.9");
        return j;
    }
    // Type 0 asks for the text form and type 2 for the HTML form. The check requires the count
    // returned to equal strlen, so the listing is NUL-terminated and the count excludes the NUL.
    // last goes to a dummy when the caller does not want it.
    static std::string page(int type, int receiver = -1, int* last = nullptr) {
        std::vector<char> buf(49152);
        int dummy;
        int n = job_history_page(buf.data(), buf.size(), type, last ? last : &dummy, receiver);
        EXPECT_EQ(n, static_cast<int>(strlen(buf.data())));
        return std::string(buf.data(), static_cast<size_t>(n));
    }
    // The finished job that job_finish counts.
    PrintJob* finished(int32_t id) {
        // Completed LPR job of 10 bytes, created at second 1 and completed at second 2. With
        // g_accounting_task 0, the count call raises g_job_unaccounted for each receiver.
        PrintJob* j = job(id, JOB_COMPLETED, "done", JOB_KIND_LPR, 10, 1, 2);
        job_count_for_accounting();
        return j;
    }
    // Places a connected TestPort at slot k, both as the physical and as the top port; ports_ owns
    // it, and its model "Model" appears in page-counter subjects.
    TestPort* attach(int k, const char* cmd = "PJL") {
        ports_.push_back(std::make_unique<TestPort>(k, k));
        TestPort* p = ports_.back().get();
        p->connected = 1;
        snprintf(p->cmd, sizeof p->cmd, "%s", cmd);
        snprintf(p->mdl, sizeof p->mdl, "%s", "Model");
        g_port_physical[k] = g_port_top[k] = p;
        return p;
    }
    std::vector<std::unique_ptr<TestPort>> ports_;
};

TEST_F(JobHistory, RowsInBothFormsForEveryStateKindAndSize) {
    struct Case {
        int32_t state, kind;
        uint64_t bytes;
        int32_t created, completed;
        const char* text;  // the text row
    };
    // Second 50 of the run. An unfinished job's duration is 50 minus its created second: created
    // 10 gives 40.
    g_now = 1000 + 50 * TICKS_PER_SECOND;  // second 50 of the run
    // Each expected row traced through the code: the size is in Kbyte rounded up (1 and 1024 give
    // 1, 1025 gives 2, 5000 gives 5). The time is 1000 + created x 100 (created 3 gives T1300).
    // The duration is completed minus created (9 - 3 = 6), shown as at least 1 (created 3,
    // completed 3 gives 1). Kinds 10 and 11 show how unnamed kinds print.
    const Case cases[] = {
        {JOB_PENDING, JOB_KIND_IPP, 0, 10, -1,
         " 1; pending; IPP; doc; ann@10.0.0.9; 0; 0; T2000; 40\r\n"},
        {JOB_HELD, JOB_KIND_LPR, 1, 50, -1,
         " 1; pending held; LPR; doc; ann@10.0.0.9; 1; 0; T6000; 1\r\n"},
        {JOB_PROCESSING, JOB_KIND_HTTP, 1024, 0, -1,
         " 1; processing; HTTP; doc; ann@10.0.0.9; 1; 0; T1000; 50\r\n"},
        {JOB_STOPPED, 10, 1025, 0, -1,
         " 1; processing stopped; LRS-SecurePrint; doc; ann@10.0.0.9; 2; 0; T1000; 50\r\n"},
        {JOB_CANCELED, JOB_KIND_UNSET, 5000, 3, 9,
         " 1; cancelled; Unknown; doc; ann@10.0.0.9; 5; 0; T1300; 6\r\n"},
        {JOB_ABORTED, 11, 0, 3, 3, " 1; aborted; Unknown; doc; ann@10.0.0.9; 0; 0; T1300; 1\r\n"},
        {JOB_COMPLETED, JOB_KIND_TCP, 2048, 1, 4,
         " 1; completed; TCP/IP; doc; ann@10.0.0.9; 2; 0; T1100; 3\r\n"},
    };
    ui_lang_select("de");  // the text form stays English, the HTML form is German
    for (const Case& c : cases) {
        // A fresh table for each case, so the listing holds only that case's row.
        job_table_load();
        job(1, c.state, "doc", c.kind, c.bytes, c.created, c.completed);
        std::string text = page(0);
        // Header, the single row, then an empty line that closes the listing.
        EXPECT_EQ(text,
                  std::string(" No.; Status; Protocol; Name; Sender; Size[Kbyte]; Pages; Creation "
                              "time; Duration[seconds]\r\n") +
                      c.text + "\r\n")
            << c.state;
        std::string html = page(2);
        // Only the frame and the German header are checked; the row's cells stay language-neutral
        // apart from the fixed start.
        EXPECT_EQ(html.rfind("<table border=\"0\"", 0), 0u);
        EXPECT_NE(html.find("<TH>Nr."), std::string::npos) << html;
        EXPECT_NE(html.find("<TR ALIGN=CENTER><TD>1<TD>"), std::string::npos);
        EXPECT_EQ(html.substr(html.size() - 17), "</tbody></TABLE>\n");
    }
    EXPECT_STREQ(ui_lang_code(), "de");  // the device's language is as it was
    job_table_load();
    job(1, JOB_FREE);  // below state 3: not listed
    job(2, 2);
    EXPECT_EQ(page(0).find(" 1;"), std::string::npos);
}

// With more than one port, a Port column follows Status, and its cell is port_name of the job's
// printer, here printer 1.
TEST_F(JobHistory, SeveralPortsAddThePortColumn) {
    g_port_count = 2;
    job(1, JOB_COMPLETED, "a", JOB_KIND_TCP, 1, 0, 1, 1);
    std::string text = page(0);
    EXPECT_EQ(text.rfind(" No.; Status; Port; Protocol;", 0), 0u) << text;
    EXPECT_NE(text.find(" 1; completed; " + std::string(port_name(1)) + "; TCP/IP;"),
              std::string::npos)
        << text;
    EXPECT_NE(page(2).find("<TH>Printer Port<TH>Protocol"), std::string::npos);
}

// HTML escapes <, >, & and the quote but keeps CR LF inside the cell. The text form turns CR and
// LF into '.' and ';' into ','. The row therefore stays one line, and only the header, the row and
// the closing line end in '\n', three in all.
TEST_F(JobHistory, PeerTextsAreEscapedAndCannotForgeLines) {
    PrintJob* j = job(1, JOB_COMPLETED, "<b>&x</b>\r\n1; completed", JOB_KIND_IPP, 1, 0, 1);
    job_set_user(j, "\"u\"");
    std::string html = page(2);
    EXPECT_NE(html.find("<TD>&lt;b&gt;&amp;x&lt;/b&gt;\r\n1; completed<TD>&quot;u&quot;@10.0.0.9"),
              std::string::npos)
        << html;
    std::string text = page(0);
    EXPECT_NE(text.find("; <b>&x</b>..1, completed; \"u\"@10.0.0.9;"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Created at second 7 gives tick 1700. After a save and a load, the record has no tick of this
// run, so no time is formatted. The text cell is empty ("; ; ") and so is the HTML cell.
TEST_F(JobHistory, CreationTimesCountFromThisRunsStartAndNoneForLoadedRecords) {
    g_now = 1000 + 700;
    job(1, JOB_COMPLETED, "a", JOB_KIND_TCP, 1, 7, 7);
    page(0);
    ASSERT_EQ(g_format_ticks.size(), 1u);
    EXPECT_EQ(g_format_ticks[0], 1000 + 700);  // start + created x 100
    job_table_save(1);
    job_table_load();  // as a later run finds it
    g_format_ticks.clear();
    std::string text = page(0);
    EXPECT_TRUE(g_format_ticks.empty());
    EXPECT_NE(text.find(" 1; completed; TCP/IP; a; ann@10.0.0.9; 1; 0; ; "), std::string::npos)
        << text;
    EXPECT_NE(page(2).find("<TD><TD>"), std::string::npos);
}

TEST_F(JobHistory, AFullTableStopsAtTheLastRowThatFits) {
    // 127 characters, which is the name field's length. Each '<' escapes to "&lt;", so every HTML
    // name takes 508 bytes.
    std::string lt(127, '<');
    for (int i = 1; i <= JOB_COUNT; ++i) job(i, JOB_COMPLETED, lt.c_str(), JOB_KIND_TCP, 1, 0, 1);
    // The status page's room takes all 64 rows, each name escaped.
    std::string html = page(2);
    EXPECT_NE(html.find("<TR ALIGN=CENTER><TD>1<TD>"), std::string::npos);
    EXPECT_NE(html.find("<TD>&lt;&lt;&lt;"), std::string::npos);
    // A smaller buffer takes the newest rows, whole, and the end.
    std::vector<char> buf(4096);
    JobListing taken;
    int last = 0;
    // Text form (type 0) for receiver 0. taken receives the ids listed, newest first, and last the
    // newest id.
    int n = job_history_list(buf.data(), buf.size(), 0, &last, 0, &taken);
    std::string text(buf.data(), static_cast<size_t>(n));
    EXPECT_LT(n, 4096);
    EXPECT_GT(taken.count, 0);
    EXPECT_LT(taken.count, JOB_COUNT);
    EXPECT_EQ(last, JOB_COUNT);
    // The rows run from id 64 down, so the oldest row taken is 64 - count + 1. Only whole rows go
    // in, followed by the closing line.
    EXPECT_EQ(taken.ids[taken.count - 1], JOB_COUNT - taken.count + 1);
    // One '\n' per row, plus the header and the closing empty line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), taken.count + 2);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    // Unlisted jobs stay for the next mail.
    job_history_commit(0, &taken);
    // Only the listed jobs leave the count; the others stay unaccounted.
    EXPECT_EQ(g_job_unaccounted[0], JOB_COUNT - taken.count);
    for (size_t size : {size_t{1}, size_t{40}}) {
        // A buffer too small even for the header gives nothing at all: 0 bytes, last 0 and no ids.
        EXPECT_EQ(job_history_list(buf.data(), size, 2, &last, 0, &taken), 0);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(taken.count, 0);
    }
}

TEST_F(JobHistory, ReceiverListingsFlagOnlyAfterASentMailAndOnlyFinishedJobs) {
    finished(1);
    job(2, JOB_PROCESSING);  // running: never listed for a receiver
    finished(3);
    EXPECT_EQ(g_job_unaccounted[0], 2);
    g_mail_ok = false;
    // A failed mail is still captured as g_mails[0], but it commits nothing.
    EXPECT_EQ(acct_history_mail(0), 0);
    EXPECT_EQ(g_job_unaccounted[0], 2);  // nothing flagged
    g_mail_ok = true;
    ASSERT_EQ(acct_history_mail(0), 1);
    ASSERT_EQ(g_mails.size(), 2u);
    EXPECT_EQ(g_mails[1].to, "one@example.org");
    // Subject form: "Job history:" then the product name, "jobs:" and the number of rows, "Rcpt:"
    // and the receiver index, "lastId:" and the newest id listed. The attachment name carries the
    // same values.
    EXPECT_EQ(g_mails[1].subject, "Job history:PS-HOST jobs:2 Rcpt:0 lastId:3");
    EXPECT_EQ(g_mails[1].attachment, "jobhistory_PS-HOST_0_jobs_2_lastId_3.txt");
    EXPECT_EQ(g_mails[1].body, g_mails[0].body);  // the same jobs again
    EXPECT_NE(g_mails[1].body.find(" 3; completed;"), std::string::npos);
    EXPECT_EQ(g_mails[1].body.find(" 2; "), std::string::npos);
    EXPECT_EQ(g_job_unaccounted[0], 0);
    EXPECT_EQ(g_job_unaccounted[1], 2);  // the other receiver counts on its own
    // A second mail lists none; the other receiver's lists both.
    ASSERT_EQ(acct_history_mail(0), 1);
    // Nothing is left unlisted for receiver 0, so the count is 0 and lastId is 0.
    EXPECT_EQ(g_mails[2].subject, "Job history:PS-HOST jobs:0 Rcpt:0 lastId:0");
    ASSERT_EQ(acct_history_mail(1), 1);
    EXPECT_EQ(g_mails[3].to, "two@example.org");
    EXPECT_EQ(g_mails[3].attachment, "jobhistory_PS-HOST_1_jobs_2_lastId_3.txt");
    // A record reused while the mail was sent is not flagged for the job it
    // now holds.
    PrintJob* five = finished(5);
    // Job 5 is listed in this mail, but record_mail reuses its record during the send.
    g_reuse_on_send = five;
    ASSERT_EQ(acct_history_mail(0), 1);
    EXPECT_NE(g_mails[4].body.find(" 5; "), std::string::npos);
    EXPECT_EQ(five->id, 999);
    EXPECT_EQ(five->accounted[0], 0);
    EXPECT_EQ(g_job_unaccounted[0], 1);  // the new job, not yet listed
}

TEST_F(JobHistory, SubjectsStayWithinTheirBufferInEveryLanguage) {
    // The default name is filled to its full length, so the longest subject is tried in every
    // language.
    memset(g_product.default_name, 'N', sizeof g_product.default_name - 1);
    g_product.default_name[sizeof g_product.default_name - 1] = '\0';
    finished(1);
    for (const char* code : g_ui_lang_codes) {
        ui_lang_select(code);
        g_mail_ok = false;  // keeps the job for every language
        acct_history_mail(0);
        ASSERT_FALSE(g_mails.empty());
        const Mail& m = g_mails.back();
        // The subject must stay below ACCT_SUBJECT_SIZE and begin with that language's history
        // title. The body's header starts after a leading space with the English "No." in every
        // language.
        EXPECT_LT(m.subject.size(), static_cast<size_t>(ACCT_SUBJECT_SIZE)) << code;
        EXPECT_EQ(m.subject.rfind(ui_text(TXT_JOB_HISTORY, 0, 0), 0), 0u) << code;
        EXPECT_EQ(m.body.find("No."), 1u) << code;
    }
}

TEST_F(JobHistory, AccountingPageShowsFlagsAndCounters) {
    PrintJob* a = finished(1);
    // The flag is set by hand, so the counter for receiver 1 still says 1; the page shows both as
    // they stand.
    a->accounted[1] = 1;
    job(2, JOB_PENDING, "<x>");
    std::vector<char> buf(8192);
    int n = job_accounting_page(buf.data(), buf.size());
    std::string p(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(p.rfind("<p> So far not accounted jobs: Recipient0 : 1 Recipient1 : 1 <p>", 0), 0u);
    // 10 bytes, 0 pages, created at T1100, duration 1, then the per-receiver listed flags as
    // (receiver 0, receiver 1).
    EXPECT_NE(p.find("<TD>10<TD>0<TD>T1100<TD>1<TD>(0,1)\n"), std::string::npos) << p;
    EXPECT_NE(p.find("<TD>&lt;x&gt;<TD>"), std::string::npos);
    // Showing the page changes no flag.
    EXPECT_EQ(a->accounted[0], 0);
}

TEST_F(JobHistory, TaskMailsHistoryByTimeAndCount) {
    // Receiver 1 mails its history every hour, and receiver 2 once 2 jobs are unaccounted.
    g_params.nf_mAccHist1 = 1;
    g_params.nf_mAccHistTime1 = 1;
    g_params.nf_mAccHist2 = 1;
    g_params.nf_mAccHistCnt2 = 2;
    AcctState st;
    ASSERT_EQ(accounting_setup(&st), 1);
    finished(1);
    // Exactly one hour: the interval needs more than that, so only the tick added later makes it
    // due.
    g_now += ACCT_HOUR_TICKS;
    accounting_check(&st);
    EXPECT_TRUE(g_mails.empty());  // an hour has not passed yet, one job is below 2
    g_now += 1;
    finished(2);
    accounting_check(&st);
    ASSERT_EQ(g_mails.size(), 2u);
    EXPECT_EQ(g_mails[0].to, "one@example.org");
    // Rcpt:1 is the second receiver, whose count of 2 was reached.
    EXPECT_EQ(g_mails[1].subject, "Job history:PS-HOST jobs:2 Rcpt:1 lastId:2");
    accounting_check(&st);
    EXPECT_EQ(g_mails.size(), 2u);  // both restarted
    // Counters that drifted (records cleared before a listing) are set right.
    g_job_unaccounted[1] = 50;
    accounting_check(&st);
    EXPECT_EQ(g_mails.size(), 2u);
    EXPECT_EQ(g_job_unaccounted[1], 0);
    // A failed mail leaves the interval running: the next check tries again.
    finished(3);
    finished(4);
    g_mail_ok = false;
    // Only receiver 2 is due; its failed mail is still captured as g_mails[2], and its count stays
    // for the retry that gives g_mails[3].
    accounting_check(&st);
    g_mail_ok = true;
    accounting_check(&st);
    ASSERT_EQ(g_mails.size(), 4u);
    EXPECT_EQ(g_mails[3].attachment, "jobhistory_PS-HOST_1_jobs_2_lastId_4.txt");
}

TEST_F(JobHistory, TaskMailsPageCountersByIntervalAndTime) {
    g_port_count = 3;
    attach(0);                   // a printer with a life count
    attach(1, "PJL,OSVA");       // Osva: from the counter cache
    TestPort* gone = attach(2);  // nothing connected
    gone->status_word = 0x0200;
    // Receiver 1 counts pages per port: every 1000 pages on port 0, 2 on the Osva port read from
    // cache row 3, and 1 on port 2. Receiver 2 mails port 0 every two hours.
    g_params.nf[0].mAccPCnt1 = 1;
    g_params.nf[0].mAccPCntCnt1 = 1000;
    g_params.nf[1].mAccPCnt1 = 1;
    g_params.nf[1].mAccPCntCnt1 = 2;
    g_params.nf[1].mAccPCntIdx1 = 3;
    g_params.nf[2].mAccPCnt1 = 1;
    g_params.nf[2].mAccPCntCnt1 = 1;
    g_params.nf[0].mAccPCnt2 = 1;
    g_params.nf[0].mAccPCntTime2 = 2;
    // Port 2 has a counter, but its status word marks no printer, so it never mails.
    g_pages = {{0, 1500}, {2, 50}};
    g_rows = {{3, 10}};
    AcctState st;
    ASSERT_EQ(accounting_setup(&st), 1);
    accounting_check(&st);
    // The first check compares with 0: port 1 mails; the Osva printer's
    // mails come from its traps, port 3 has no printer.
    ASSERT_EQ(g_mails.size(), 1u);
    EXPECT_EQ(g_mails[0].subject.rfind("Page counter Model@", 0), 0u);
    EXPECT_NE(g_mails[0].subject.find(" pages:1500"), std::string::npos);
    // The Osva count read from row 3 is stored for receiver 1 without any mail.
    EXPECT_EQ(st.pages_mailed[0][1], 10);
    // pages is port 0's counter for this check, advance the ticks added before it, and mails the
    // total mails expected afterwards.
    struct Step {
        int32_t pages;
        Tick advance;
        size_t mails;
    } steps[] = {
        {2499, 0, 1},                        // 999 more: not yet
        {2500, 0, 2},                        // 1000 more
        {100, 0, 2},                         // another printer: counts from 100
        {1100, 0, 3},                        // 1000 more than 100
        {1100, 2 * ACCT_HOUR_TICKS + 1, 4},  // receiver 2 after two hours
        {1100, 0, 4},
    };
    for (const Step& s : steps) {
        g_pages[0] = s.pages;
        g_now += s.advance;
        accounting_check(&st);
        EXPECT_EQ(g_mails.size(), s.mails) << s.pages;
    }
    EXPECT_EQ(g_mails[3].to, "two@example.org");
    // A row outside the cache skips the Osva printer.
    g_rows = {{3, 50}};
    // Row 9 is not in g_rows, so the read fails and the stored 10 stays; row 3 again stores 50,
    // still without a mail.
    g_params.nf[1].mAccPCntIdx1 = 9;
    accounting_check(&st);
    EXPECT_EQ(st.pages_mailed[0][1], 10);
    g_params.nf[1].mAccPCntIdx1 = 3;
    accounting_check(&st);
    EXPECT_EQ(st.pages_mailed[0][1], 50);
    EXPECT_EQ(g_mails.size(), 4u);
}

TEST_F(JobHistory, TaskWithNothingToMailEnds) {
    AcctState st;
    // setup answers 0 while no receiver has a history or page-counter mail to send.
    EXPECT_EQ(accounting_setup(&st), 0);  // factory settings
    g_params.nf_mAccHist1 = 1;            // on, but neither time nor count
    g_params.nf_mAccHistCnt1 = 0;
    EXPECT_EQ(accounting_setup(&st), 0);
    g_params.nf_mAccHistCnt1 = 3;
    g_params.nf_mail_pr1 = 0;  // the receiver is off
    EXPECT_EQ(accounting_setup(&st), 0);
    g_params.nf_mail_pr1 = 1;
    EXPECT_EQ(accounting_setup(&st), 1);
    g_params.nf_mAccHist1 = 0;
    // With the history switched off again, the started task finds nothing to do, ends, and sets
    // g_accounting_task back to -1.
    g_accounting_task = accounting_start();
    ASSERT_GE(g_accounting_task, 0);
    run_ready();
    EXPECT_EQ(g_accounting_task, -1);
}

}  // namespace
