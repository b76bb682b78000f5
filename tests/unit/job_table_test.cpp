// The job table: taking and reusing records, the table file (links as record
// indices, damaged files start afresh), claiming the port, writes and the
// job-state listeners.
#include "services/job_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "net/ipv4_config.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"

namespace {

// A logical printer whose port is busy while `busy` is set, whose writes
// succeed while `write_ok` is set and whose port has data queued while
// `queued` is set.
struct FakeLp {
    bool busy = false;
    bool write_ok = true;
    bool close_whole = true;  // the port reports no lost data at the close
    bool queued = false;      // written data waits for the printer
    int opens = 0;
    int closes = 0;
    std::vector<int> ids;
    std::vector<int> flags;  // the flags of every open
};
FakeLp g_fake;

const JobLpOps g_fake_ops = {
    [](int, int flags, int id) {
        ++g_fake.opens;
        g_fake.flags.push_back(flags);
        if (g_fake.busy) return 0;
        if (!(flags & JOB_PROBE)) g_fake.ids.push_back(id);
        return 1;
    },
    [](int, BufDesc* d) {
        if (!g_fake.write_ok) return 0;
        buf_release(d);
        return 1;
    },
    [](int, int) {
        ++g_fake.closes;
        return g_fake.close_whole ? 1 : 0;
    },
    [](int lp) { return lp; },
    [](int) { return g_fake.queued ? 1 : 0; },
};

class JobTable : public BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        g_fake = FakeLp{};
        g_job_lp_ops = &g_fake_ops;
        job_events_reset();  // only the test's own listeners
        job_table_load();
    }
    void TearDown() override {
        job_table_reset();
        g_job_lp_ops = &g_job_lp_default;
        BoardRoot::TearDown();
    }
    // A started job (pending, with an id).
    PrintJob* started(const char* name) {
        PrintJob* job = job_init(job_take(), 0);
        EXPECT_NE(job, &g_job_dummy);
        job_set_name(job, name);
        EXPECT_EQ(job_start(job, JOB_RELAY), 1);
        return job;
    }
    // job_write of n bytes from the heap.
    int write_bytes(PrintJob* job, int32_t n) {
        BufDesc d;
        EXPECT_TRUE(buf_alloc(&d, n));
        d.length = n;
        return job_write(job, &d);
    }
    std::vector<int> ids_newest_first() {
        std::vector<int> ids;
        for (Node* n = job_list()->next; n != job_list(); n = n->next)
            if (job_of(n)->id) ids.push_back(job_of(n)->id);
        return ids;
    }
};

TEST_F(JobTable, NewestStandsFirstAndTheOldestFinishedIsReusedFirst) {
    for (int i = 0; i < JOB_COUNT; ++i) job_finish(started("j"));
    EXPECT_EQ(ids_newest_first().front(), 64);
    PrintJob* next = job_take();
    EXPECT_EQ(next->id, 1);  // the job that finished longest ago
    job_init(next, 0);
    EXPECT_EQ(job_of(job_list()->next), next);
}

TEST_F(JobTable, AllRecordsInUseGiveTheDummyAndChangeNothing) {
    for (int i = 0; i < JOB_COUNT; ++i) started("j");
    std::vector<int> before = ids_newest_first();
    PrintJob* job = job_init(job_take(), 0);
    EXPECT_EQ(job, &g_job_dummy);
    EXPECT_EQ(job_start(job, JOB_RELAY), 0);
    EXPECT_EQ(ids_newest_first(), before);
}

TEST_F(JobTable, BusyPortLeavesTheRecordFreeWithoutIdThenTheNextIdFollows) {
    g_fake.busy = true;
    PrintJob* job = job_init(job_take(), 0);
    EXPECT_EQ(job_start(job, JOB_RELAY), 0);
    EXPECT_EQ(job->state, JOB_FREE);
    EXPECT_EQ(job->id, 0);
    g_fake.busy = false;
    EXPECT_EQ(job_start(job, JOB_RELAY), 1);
    EXPECT_EQ(job->state, JOB_PENDING);
    EXPECT_EQ(job->id, 1);
    EXPECT_EQ(g_fake.ids, std::vector<int>{1});
}

// The stop's wait for the jobs that hold their printers, with real tasks.
class JobStopWait : public kernel_fixture::KernelOn<JobTable> {};

struct StopWaitJobs {
    bool live_ports = false;
    bool holder_told = false;
    bool waiter_started = false;
    bool waiter_told = false;
    bool stop_waited = false;
};
StopWaitJobs g_stop_wait;

// Keeps the job until its task is told to end (EV_ABORT), then aborts it.
void stop_wait_hold_until_told(PrintJob* job, bool* told) {
    while (!(task_wait(EV_ABORT, 0) & EV_ABORT)) {
    }
    *told = true;
    job_abort(job);
}

// Holds the printer until it is told to end.  The test says when the
// printer is free again (g_fake.busy).
void stop_wait_holder(intptr_t, intptr_t) {
    PrintJob* job = job_init(job_take(), 0);
    if (job_start(job, JOB_RELAY)) {
        g_fake.busy = true;
        stop_wait_hold_until_told(job, &g_stop_wait.holder_told);
    }
    job_finish(job);
    task_exit();
}

// Waits for the printer, and once it has it holds it until it is told.
void stop_wait_waiter(intptr_t, intptr_t) {
    PrintJob* job = job_init(job_take(), 0);
    if (job_wait_for_printer(job, JOB_RELAY, nullptr, 0)) {
        g_stop_wait.waiter_started = true;
        stop_wait_hold_until_told(job, &g_stop_wait.waiter_told);
    }
    job_finish(job);
    task_exit();
}

TEST_F(JobStopWait, AJobThatTakesALivePrinterDuringTheWaitIsToldToEndToo) {
    // A holder and a job waiting behind it when the stop's job wait begins.
    // With the ports left running to the exit the wait lasts while the job
    // waits, and when it takes the printer it is told as well, so that it
    // ends (and its client is answered) before the connections close.  On
    // stopped ports a waiting job cannot start: the wait ends with the
    // holder.
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live ports" : "stopped ports");
        g_stop_wait = StopWaitJobs{};
        g_stop_wait.live_ports = live;
        g_fake.busy = false;
        ASSERT_GE(task_create(stop_wait_holder, 4096, 0, 0, "holder"), 0);
        run_ready();
        ASSERT_TRUE(g_fake.busy) << "the holder has the printer";
        ASSERT_GE(task_create(stop_wait_waiter, 4096, 0, 0, "waiter"), 0);
        run_ticks(JOB_WAIT_RETRY_TICKS * 3);
        ASSERT_FALSE(g_stop_wait.waiter_started);
        ASSERT_GE(task_create(
                      [](intptr_t, intptr_t) {
                          job_wait_none_holding(JOB_STOP_END_TICKS, g_stop_wait.live_ports);
                          g_stop_wait.stop_waited = true;
                          task_exit();
                      },
                      4096, 0, 0, "stop"),
                  0);
        run_ticks(JOB_WAIT_RETRY_TICKS * 3);
        EXPECT_TRUE(g_stop_wait.holder_told);
        EXPECT_EQ(g_stop_wait.stop_waited, !live) << "the wait lasts while a job waits";
        g_fake.busy = false;  // the printer is free
        run_ticks(JOB_WAIT_RETRY_TICKS * 3);
        EXPECT_TRUE(g_stop_wait.waiter_started);
        EXPECT_EQ(g_stop_wait.waiter_told, live) << "the job that took its printer meanwhile";
        EXPECT_TRUE(g_stop_wait.stop_waited);
        end_tasks();
    }
}

TEST_F(JobTable, BinaryPostScriptPrinterAddsItsFlagsAlsoWhenTheJobWaited) {
    g_params.lp[1].binary_ps = 1;
    g_fake.busy = true;
    PrintJob* job = job_init(job_take(), 1);
    EXPECT_EQ(job_start(job, JOB_RELAY), 0);
    g_fake.busy = false;
    EXPECT_EQ(job_start(job, JOB_RELAY), 1);
    ASSERT_EQ(g_fake.flags.size(), 3u);  // probe refused, probe, claim
    for (int f : g_fake.flags) EXPECT_EQ(f & JOB_BINARY_PS, JOB_BINARY_PS);
    EXPECT_EQ(g_fake.flags.back(), JOB_RELAY | JOB_BINARY_PS);
    g_params.lp[1].binary_ps = 0;
    g_fake.flags.clear();
    job_finish(job);
    EXPECT_EQ(job_start(started("plain"), JOB_RELAY), 1);
    for (int f : g_fake.flags) EXPECT_EQ(f & JOB_BINARY_PS, 0);
}

TEST_F(JobTable, FinishedJobsAreCountedForAccountingOnlyWhileItRuns) {
    static uint32_t woken;
    woken = 0;
    job_finish(started("before"));
    EXPECT_EQ(g_job_unaccounted[0], 0);  // no accounting task: nothing counted
    task_table_init();
    g_accounting_task = task_create(
        [](intptr_t, intptr_t) {
            woken = task_wait(EV_ACCOUNTING, 0);
            task_exit();
        },
        256, 0, 0, "Accounting");
    sched_step();  // the task waits now
    g_params.nf_mAccHistCnt1 = 2;
    g_params.nf_mAccHistCnt2 = 60;
    job_finish(started("one"));
    EXPECT_EQ(task_ready_count(), 0);
    job_finish(started("two"));  // receiver 1 reaches its count
    EXPECT_EQ(g_job_unaccounted[0], 2);
    EXPECT_EQ(g_job_unaccounted[1], 2);
    sched_step();
    EXPECT_EQ(woken, EV_ACCOUNTING);
    g_accounting_task = -1;
    task_table_init();
}

TEST_F(JobTable, DiscardedRecordGoesToTheFreeEnd) {
    PrintJob* job = job_init(job_take(), 0);
    job_discard(job);
    job_release(job);
    EXPECT_EQ(job_of(job_list()->prev), job);
    EXPECT_EQ(job->state, JOB_FREE);
}

TEST_F(JobTable, WritesCountBytesAndAFailedWriteAborts) {
    PrintJob* job = started("w");
    EXPECT_EQ(write_bytes(job, 100), 1);
    EXPECT_EQ(job->state, JOB_PROCESSING);
    EXPECT_EQ(job->bytes, 100u);
    g_fake.write_ok = false;
    EXPECT_EQ(write_bytes(job, 10), 0);
    EXPECT_EQ(job->state, JOB_ABORTED);
    EXPECT_EQ(job->reason, JOB_REASON_ABORTED_BY_SYSTEM);
    job_finish(job);
    EXPECT_EQ(job->state, JOB_ABORTED);  // finish keeps a final state
    EXPECT_EQ(g_fake.closes, 1);
}

TEST_F(JobTable, DataLostWhileThePortDrainsAtTheCloseAbortsTheJob) {
    PrintJob* job = started("d");
    EXPECT_EQ(write_bytes(job, 100), 1);
    g_fake.close_whole = false;
    job_finish(job);
    EXPECT_EQ(job->state, JOB_ABORTED);
    EXPECT_EQ(job->reason, JOB_REASON_ABORTED_BY_SYSTEM);
}

// Whether a job ended without being printed whole, and without anyone asking
// for that: such a job is never answered as accepted.
TEST_F(JobTable, AJobIsCutWhenItEndsUnprintedWithoutACancelThatWasAsked) {
    struct Case {
        const char* name;
        void (*end)(PrintJob*);
        bool whole_at_close;
        int32_t state;
        int cut;
    };
    const Case cases[] = {
        {"completed", [](PrintJob*) {}, true, JOB_COMPLETED, 0},
        {"data lost at the close", [](PrintJob*) {}, false, JOB_ABORTED, 1},
        {"aborted", job_abort, true, JOB_ABORTED, 1},
        {"canceled: the printer went away or was stopped", job_cancel, true, JOB_CANCELED, 1},
        {"canceled as asked", job_cancel_asked, true, JOB_CANCELED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fake.close_whole = c.whole_at_close;
        PrintJob* job = started(c.name);
        EXPECT_EQ(write_bytes(job, 10), 1);
        EXPECT_EQ(job_cut(job), 0);  // not ended yet
        c.end(job);
        job_finish(job);
        EXPECT_EQ(job->state, c.state);
        EXPECT_EQ(job_cut(job), c.cut);
    }
    // A record taken again starts uncut and unasked.
    PrintJob* job = started("again");
    EXPECT_EQ(job->cancel_asked, 0);
    EXPECT_EQ(job_cut(&g_job_dummy), 0);
}

TEST_F(JobTable, ListenersSeeStallAndResumeAndANinthEventIsDropped) {
    JobEventQueue q;
    job_event_register(&q);
    PrintJob* job = started("s");
    JobEvent e;
    while (job_event_pop(&q, &e)) continue;
    job_set_processing(job);
    job_stall(job);
    job_set_processing(job);
    std::vector<int> states;
    while (job_event_pop(&q, &e)) states.push_back(e.state);
    EXPECT_EQ(states, (std::vector<int>{5, 6, 5}));
    for (int i = 0; i < 9; ++i) job_post_event(9, 5, i);
    int n = 0;
    while (job_event_pop(&q, &e)) ++n;
    EXPECT_EQ(n, JOB_EVENTS_HELD);
    q.link.unlink();
}

TEST_F(JobTable, AFullListenerQueueStillGetsItsTaskOnceOneCanBeCreated) {
    task_table_init();
    JobEventQueue q;
    q.entry = [](intptr_t, intptr_t) { task_exit(); };
    q.task_name = "listener";
    job_event_register(&q);
    while (task_create([](intptr_t, intptr_t) { task_exit(); }, 1024, 0, 0, "filler") >= 0) {
    }
    for (int i = 0; i < JOB_EVENTS_HELD; ++i) job_post_event(9, 5, i);
    EXPECT_EQ(q.task, -1);  // no slot: the events wait without a task
    task_table_init();      // slots free again
    job_post_event(9, 5, 99);
    EXPECT_GE(q.task, 0);
    EXPECT_EQ(q.count, JOB_EVENTS_HELD);  // the ninth event itself was dropped
    q.link.unlink();
    task_table_init();
}

// A listener task that ended without giving its id back (an abort, a
// restart): the next event starts a new task and leaves whatever task has
// taken the old slot alone.
namespace {
int g_listener_runs = 0;
bool g_other_woken = false;
}  // namespace

TEST_F(JobTable, AnEventForAListenerWhoseTaskEndedStartsANewOneAndWakesNoOther) {
    task_table_init();
    auto run_all = [] {
        for (int i = 0; i < 100 && task_ready_count() > 0; ++i) sched_step();
    };
    g_listener_runs = 0;
    g_other_woken = false;
    JobEventQueue q;
    q.entry = [](intptr_t, intptr_t) {
        ++g_listener_runs;
        task_exit();
    };
    q.task_name = "listener";
    job_event_register(&q);
    job_post_event(9, 5, 1);
    const int first = q.task;
    ASSERT_GE(first, 0);
    run_all();
    EXPECT_EQ(g_listener_runs, 1);
    const int other = task_create(
        [](intptr_t, intptr_t) {
            g_other_woken = task_wait(EV_KEYED, 0) != 0;
            task_exit();
        },
        1024, 0, 0, "other");
    ASSERT_EQ(other, first);  // the ended task's slot
    run_all();
    job_post_event(9, 5, 2);
    EXPECT_NE(q.task, first);
    EXPECT_GE(q.task, 0);
    run_all();
    EXPECT_EQ(g_listener_runs, 2);
    EXPECT_FALSE(g_other_woken);
    EXPECT_EQ(task_tcb(other)->value, 0);
    q.link.unlink();
    task_table_init();
}

TEST_F(JobTable, SavedTableLoadsWithOrderKeptAndUnfinishedJobsAborted) {
    PrintJob* a = started("first");
    job_finish(a);
    PrintJob* b = started("second");
    job_set_processing(b);
    b->bytes = 5000000000ull;
    job_set_host(b, "198.51.100.1");
    ASSERT_EQ(job_table_save(0), 0);
    EXPECT_EQ(std::filesystem::file_size(host("/var/JobList.1")),
              static_cast<uintmax_t>(JOB_TABLE_FILE_SIZE));

    job_table_load();
    EXPECT_EQ(ids_newest_first(), (std::vector<int>{2, 1}));
    PrintJob* second = job_of(job_list()->next);
    EXPECT_STREQ(second->name, "second");
    EXPECT_STREQ(second->host, "198.51.100.1");
    EXPECT_EQ(second->bytes, 5000000000ull);
    EXPECT_EQ(second->state, JOB_ABORTED);
    EXPECT_EQ(second->reason, JOB_REASON_ABORTED_BY_SYSTEM);
    EXPECT_EQ(job_of(job_list()->next->next)->state, JOB_COMPLETED);
    EXPECT_EQ(g_job_next_id, 3);
    int linked = 0;
    for (Node* n = job_list()->next; n != job_list(); n = n->next) ++linked;
    EXPECT_EQ(linked, JOB_COUNT);
}

TEST_F(JobTable, TheAnsweredFlagSurvivesTheFileAndOldFilesCountTheirJobsAsAnswered) {
    // Byte 366 of a record: 0x02 says the flag was recorded, bit 0 holds
    // it.  A table of an earlier build has 0 there: its jobs count as
    // answered, so none of them is hidden after an upgrade.
    PrintJob* answered = started("answered");
    answered->answered_ok = 1;
    job_finish(answered);
    PrintJob* unanswered = started("cut before its answer");
    job_abort(unanswered);
    job_finish(unanswered);
    ASSERT_EQ(unanswered->answered_ok, 0);
    ASSERT_EQ(job_table_save(0), 0);
    const std::string saved = get("/var/JobList.1");
    const size_t flag_at[2] = {
        16 + static_cast<size_t>(job_index(answered)) * JOB_RECORD_SIZE + 366,
        16 + static_cast<size_t>(job_index(unanswered)) * JOB_RECORD_SIZE + 366};
    EXPECT_EQ(static_cast<uint8_t>(saved[flag_at[0]]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(saved[flag_at[1]]), 0x02);
    const struct {
        const char* name;
        uint8_t first;   // byte 366 of "answered"'s record in the file
        uint8_t second;  // and of "cut before its answer"'s
        int answered_first;
        int answered_second;
    } cases[] = {
        {"as saved", 0x03, 0x02, 1, 0},
        {"earlier build (spare byte 0)", 0x00, 0x00, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = saved;
        image[flag_at[0]] = static_cast<char>(c.first);
        image[flag_at[1]] = static_cast<char>(c.second);
        put("/var/JobList.1", image);
        job_table_load();
        ASSERT_EQ(ids_newest_first(), (std::vector<int>{2, 1}));
        EXPECT_EQ(job_find(1)->answered_ok, c.answered_first);
        EXPECT_EQ(job_find(2)->answered_ok, c.answered_second);
    }
    // A record taken again starts unanswered, whatever its last job was.
    PrintJob* old = job_find(1);
    ASSERT_EQ(old->answered_ok, 1);
    PrintJob* again = nullptr;
    for (int i = 0; i < JOB_COUNT && again != old; ++i) {
        again = started("reuse");
        job_finish(again);
    }
    ASSERT_EQ(again, old);
    EXPECT_EQ(again->answered_ok, 0);
}

TEST_F(JobTable, AJobStillRunningAtShutDownEndsAfterTheTableWasSaved) {
    PrintJob* job = started("printing at shut-down");
    job_set_processing(job);
    job_table_close();
    job_cancel(job);  // its port went away
    job_finish(job);
    EXPECT_EQ(job->state, JOB_CANCELED);
    EXPECT_EQ(job_find(job->id), job);
    EXPECT_EQ(job_table_save(1), -1);  // the file stays closed
}

TEST_F(JobTable, IdsBeginAgainAtOneAfterTheLargest) {
    // A file whose newest job has the largest id (and no id mark beside it):
    // the next id is 1, not an overflow, and job_start goes on counting
    // from there.
    PrintJob* a = started("last of the ids");
    job_finish(a);
    a->id = INT32_MAX;
    ASSERT_EQ(job_table_save(0), 0);
    std::filesystem::remove(host("/etc/jobid"));
    job_table_load();
    EXPECT_EQ(g_job_next_id, 1);
    EXPECT_EQ(started("first again")->id, 1);
    EXPECT_EQ(started("second")->id, 2);
    g_job_next_id = INT32_MAX;
    EXPECT_EQ(started("largest")->id, INT32_MAX);
    EXPECT_EQ(g_job_next_id, 1);
}

TEST_F(JobTable, IdsAreReservedAheadSoAStartAfterAnUncleanEndNeverRepeatsOne) {
    // Each unclean end (the table dropped unsaved, as by SIGKILL) at a
    // different point of the reservation: the next start's first id is
    // past every id issued before, at most one block later.
    int32_t last = 0;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        int32_t first = g_job_next_id;
        EXPECT_GT(first, last);
        EXPECT_LE(first, last + JOB_ID_BLOCK + 1);
        int count = run == 2 ? JOB_ID_BLOCK + 5 : 3 + run;  // one run crosses a block
        for (int i = 0; i < count; ++i) {
            PrintJob* job = started("j");
            job_finish(job);
            last = job->id;
            EXPECT_TRUE(job_id_later(job_id_mark(), last));
        }
        job_table_reset();  // no save
        job_table_load();
    }
    // The orderly stop records the exact next id: no gap.
    job_finish(started("j"));
    int32_t next = g_job_next_id;
    ASSERT_EQ(job_table_save(0), 0);
    job_table_load();
    EXPECT_EQ(g_job_next_id, next);
    // A slot cut short while written: the other one holds.  A file with no
    // valid slot leaves the table's own count.
    std::string mark = get("/etc/jobid");
    ASSERT_EQ(mark.size(), 32u);
    for (int slot = 0; slot < 2; ++slot) {
        std::string torn = mark;
        torn[slot * 16 + 9] ^= 0x40;
        put("/etc/jobid", torn);
        job_table_load();
        EXPECT_TRUE(g_job_next_id == next || job_id_later(g_job_next_id, next)) << slot;
        EXPECT_TRUE(job_id_later(g_job_next_id, last)) << slot;
    }
    put("/etc/jobid", "garbage");
    job_table_load();
    EXPECT_EQ(g_job_next_id, next);  // the saved table's newest + 1
}

TEST_F(JobTable, TheReservationWrapsWithTheIds) {
    EXPECT_EQ(job_id_advance(INT32_MAX - 1, JOB_ID_BLOCK), JOB_ID_BLOCK - 1);
    EXPECT_EQ(job_id_advance(5, 0), 5);
    EXPECT_TRUE(job_id_later(3, INT32_MAX - 3));
    EXPECT_FALSE(job_id_later(INT32_MAX - 3, 3));
    EXPECT_FALSE(job_id_later(7, 7));
    g_job_next_id = INT32_MAX - 1;
    EXPECT_EQ(started("a")->id, INT32_MAX - 1);
    EXPECT_EQ(job_id_mark(), JOB_ID_BLOCK - 1);
    EXPECT_EQ(started("b")->id, INT32_MAX);
    EXPECT_EQ(started("c")->id, 1);
    job_table_reset();  // unclean end after the wrap
    job_table_load();
    EXPECT_EQ(g_job_next_id, JOB_ID_BLOCK - 1);
}

TEST_F(JobTable, ShortCorruptOrForeignFilesLoadAsAFreshTable) {
    job_finish(started("x"));
    ASSERT_EQ(job_table_save(0), 0);
    std::string good = get("/var/JobList.1");
    auto with = [&](size_t offset, uint32_t word) {
        std::string s = good;
        memcpy(&s[offset], &word, 4);
        return s;
    };
    const struct {
        const char* name;
        std::string image;
    } cases[] = {
        {"empty", ""},
        {"short", good.substr(0, 1000)},
        {"long", good + "x"},
        {"foreign first word (an old memory address)", with(0, 0x10203040)},
        {"link out of range", with(4, 64)},
        {"link loop", with(16 + 0 * JOB_RECORD_SIZE, 0)},
        {"prev that disagrees", with(16 + 1 * JOB_RECORD_SIZE + 4, 7)},
    };
    int32_t last_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("/var/JobList.1", c.image);
        job_table_load();
        EXPECT_TRUE(ids_newest_first().empty());
        // Past the ids issued before, which the id mark keeps.
        EXPECT_GT(g_job_next_id, last_id);
        int linked = 0;
        for (Node* n = job_list()->next; n != job_list(); n = n->next) ++linked;
        EXPECT_EQ(linked, JOB_COUNT);
        PrintJob* job = job_init(job_take(), 0);
        EXPECT_EQ(job_start(job, 0), 1);
        last_id = job->id;
        job_table_reset();
    }
}

TEST_F(JobTable, TextsAreCutToTheirFields) {
    PrintJob* job = job_init(job_take(), 0);
    std::string long_text(300, 'n');
    job_set_name(job, long_text.c_str());
    job_set_user(job, long_text.c_str());
    EXPECT_EQ(strlen(job->name), 127u);
    EXPECT_EQ(strlen(job->user), 31u);
    job_set_user(job, "ann");
    job_set_host(job, "h1");
    EXPECT_STREQ(job_user_at_host(job), "ann@h1");
}

}  // namespace

// Three jobs whose clients always have data: each task writes 16 KB blocks
// as fast as its port takes them and never waits by itself.
namespace {
struct Mover {
    PrintJob* job = nullptr;
    int blocks = 0;
};
std::vector<std::pair<int, int32_t>> g_moves;  // (task, bytes) of every write, in order

void mover_task(intptr_t arg, intptr_t) {
    auto* m = reinterpret_cast<Mover*>(arg);
    for (int i = 0; i < m->blocks; ++i) {
        BufDesc d;
        if (!buf_alloc(&d, 16384)) break;
        d.length = 16384;
        g_moves.emplace_back(task_self(), d.length);
        job_write(m->job, &d);
    }
    task_exit();
}
}  // namespace

TEST_F(JobTable, EachTurnOfAJobMovesAtMostItsShareAndEveryReadyJobGetsATurnInARound) {
    task_table_init();
    g_moves.clear();
    const int blocks = 3 * static_cast<int>(JOB_TURN_BYTES / 16384) + 5;
    Mover movers[3];
    std::vector<int> ids;
    for (int k = 0; k < 3; ++k) {
        movers[k].job = job_init(job_take(), k);
        ASSERT_EQ(job_start(movers[k].job, JOB_RELAY), 1);
        movers[k].blocks = k == 2 ? blocks / 2 : blocks;  // the third ends early
        ids.push_back(
            task_create(mover_task, 16384, reinterpret_cast<intptr_t>(&movers[k]), 0, "mover"));
    }
    for (int i = 0; i < 1000 && task_ready_count() > 0; ++i) sched_step();
    ASSERT_EQ(g_moves.size(), static_cast<size_t>(2 * blocks + blocks / 2));
    // The writes as runs of one task: no run longer than a turn's bytes,
    // and while several jobs have data, each run comes from the job whose
    // turn is next (round robin).
    std::vector<std::pair<int, int64_t>> runs;
    for (auto [task, bytes] : g_moves) {
        if (runs.empty() || runs.back().first != task) runs.emplace_back(task, 0);
        runs.back().second += bytes;
    }
    for (auto [task, bytes] : runs) EXPECT_LE(bytes, JOB_TURN_BYTES) << "task " << task;
    // Nor shorter: a run that is not its task's last moved a whole turn.
    for (size_t j = 0; j < runs.size(); ++j) {
        bool later = std::any_of(runs.begin() + static_cast<std::ptrdiff_t>(j) + 1, runs.end(),
                                 [&](const auto& r) { return r.first == runs[j].first; });
        if (later) {
            EXPECT_EQ(runs[j].second, JOB_TURN_BYTES) << "run " << j;
        }
    }
    std::vector<int> order;
    for (auto [task, bytes] : runs) order.push_back(task);
    // A task runs again only after every other task that still writes later
    // had its turn.
    for (size_t j = 0; j < order.size(); ++j) {
        auto rest = order.begin() + static_cast<std::ptrdiff_t>(j) + 1;
        auto again = std::find(rest, order.end(), order[j]);
        for (int other : ids) {
            if (other == order[j]) continue;
            auto next = std::find(rest, order.end(), other);
            if (next != order.end()) {
                EXPECT_LT(next - rest, again - rest) << "run " << j;
            }
        }
    }
    EXPECT_GE(runs.size(), 3u * 3);  // each job took several turns
    for (auto& m : movers) job_finish(m.job);
    task_table_init();
}

// --- A job whose client stalled while another waits for its printer ----------------------

Tick g_clock = 0;
Tick test_clock() {
    return g_clock;
}

// The holder of the printer fed by one end of a socket pair, and a job that
// waits for that printer: each case lets the holder's client be silent for
// a time and says whether the waiting job's try ends the holder.
struct StallCase {
    const char* name;
    int64_t bytes;    // moved before the silence, sent by the client after the claim
    bool reading;     // the holder's task waits for its client
    Tick silent;      // ticks since the claim (or the last bytes)
    int rcvtmout;     // job_rcvtmout, seconds
    bool data_after;  // the last bytes came after the claim, silent before now
    bool ended;
    Tick first_data;       // the way in's own first-data bound (0: none)
    int before = 0;        // bytes the client sent before the claim (moved after it)
    bool unsized = false;  // the way in's client ends its data with its close
};

TEST_F(JobTable, AJobWhoseClientStalledGivesThePrinterToAWaitingJobAfterItsBound) {
    const Tick first = JOB_FIRST_DATA_TICKS, stall = SERVICE_STALL_TICKS;
    const StallCase cases[] = {
        {"no byte yet, short of the first-data bound", 0, true, first - 1, 0, false, false, 0},
        {"no byte yet, at the first-data bound", 0, true, first, 0, false, true, 0},
        {"bytes moved, past the first-data bound", 10, true, stall - 1, 0, false, false, 0},
        {"bytes moved, at the stall bound", 10, true, stall, 0, false, true, 0},
        {"bytes moved, silent since its last bytes", 10, true, stall - 1, 0, true, false, 0},
        {"the printer holds the task, not the client", 10, false, 10 * stall, 0, false, false, 0},
        {"job_rcvtmout is the administrator's bound", 10, true, 10 * stall, 5, false, false, 0},
        {"no byte yet, at the way in's own bound", 0, true, 200, 0, false, true, 200},
        {"bytes moved, past the way in's own bound", 10, true, 200, 0, false, false, 200},
        // Bytes sent while the job waited were moved once it had the
        // printer, but the client has sent nothing since.
        {"only bytes from before the claim, short of the first-data bound", 0, true, first - 1, 0,
         false, false, 0, 1024},
        {"only bytes from before the claim, at the first-data bound", 0, true, first, 0, false,
         true, 0, 1024},
        {"bytes from before the claim and after it, past the first-data bound", 10, true, stall - 1,
         0, false, false, 0, 1024},
        {"unsized: bytes from before the claim are its data", 0, true, stall - 1, 0, false, false,
         0, 1024, true},
        {"unsized: bytes from before the claim, at the stall bound", 0, true, stall, 0, false, true,
         0, 1024, true},
    };
    ticks_set_source(test_clock);
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_clock = 1000;
        g_params.job_rcvtmout = static_cast<uint16_t>(c.rcvtmout);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Connection client;
        client.sockfd = fds[0];
        client.pfamily = AF_UNIX;
        std::vector<char> early(static_cast<size_t>(c.before), 'e');
        if (c.before > 0) {
            ASSERT_EQ(write(fds[1], early.data(), early.size()), c.before);
        }
        PrintJob* holder = started("holder");
        job_set_client(holder, &client);
        holder->first_data = c.first_data;
        holder->unsized = c.unsized ? 1 : 0;
        if (c.before > 0) {  // its task reads them now that it holds the printer
            ASSERT_EQ(read(fds[0], early.data(), early.size()), c.before);
            client.bytes_in += static_cast<uint64_t>(c.before);
            client.last_read = g_clock;
            EXPECT_EQ(write_bytes(holder, c.before), 1);
        }
        if (c.bytes > 0) {
            client.bytes_in += static_cast<uint64_t>(c.bytes);
            client.last_read = g_clock;
            EXPECT_EQ(write_bytes(holder, static_cast<int32_t>(c.bytes)), 1);
        }
        if (c.data_after) client.last_read = g_clock + stall / 2;
        g_clock += c.silent + (c.data_after ? stall / 2 : 0);
        client.read_wait_since = c.reading ? g_clock - 1 : 0;
        g_fake.busy = true;  // the printer is the holder's
        PrintJob* waiter = job_init(job_take(), 0);
        EXPECT_EQ(job_start(waiter, JOB_RELAY), 0);
        EXPECT_EQ(holder->state == JOB_ABORTED, c.ended);
        EXPECT_EQ(client.cut != 0, c.ended);
        if (c.ended) {
            // Its task's reads fail from now on, so it lets the printer go.
            EXPECT_EQ(holder->reason, JOB_REASON_ABORTED_BY_SYSTEM);
            char byte;
            EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);  // shut down
        }
        // Until it does, its record is not given to another job.
        for (int i = 0; i < JOB_COUNT; ++i) EXPECT_NE(job_take(), holder);
        job_finish(holder);
        EXPECT_EQ(holder->state, c.ended ? JOB_ABORTED : JOB_COMPLETED);
        EXPECT_EQ(holder->client, nullptr);
        g_fake.busy = false;
        job_discard(waiter);
        job_release(waiter);
        job_table_reset();
        job_table_load();
        close(fds[0]);
        close(fds[1]);
    }
    g_params.job_rcvtmout = 0;
    ticks_set_source(nullptr);
}

// A holder whose client sends a byte now and then, never silent for a
// bound: the ticks its task waits for the client add up while a job waits
// behind it, and it loses the printer once they reach the stall bound; a
// while with no job behind it starts the count afresh.  Looked at as the
// table's timer does, every JOB_WAIT_CHECK_TICKS.
struct TrickleCase {
    const char* name;
    Tick gap;           // between the client's bytes
    Tick pause_from;    // no job waits from this tick of the run ...
    Tick pause_until;   // ... to this one (both 0: always one)
    Tick ends_at;       // the tick of the run it is ended at, within a look (0: never)
    Tick run;           // how long the run lasts
    int rcvtmout = 0;   // job_rcvtmout, seconds
    Tick printing = 0;  // how long the printer takes to print each of the client's sends
};

TEST_F(JobTable, AHolderWhoseClientTricklesLosesThePrinterOnceItsWaitsAddUp) {
    const Tick stall = SERVICE_STALL_TICKS, first = JOB_FIRST_DATA_TICKS;
    const TrickleCase cases[] = {
        {"a byte short of the first-data bound each time", first - 100, 0, 0, stall, 10 * stall},
        {"a byte a second", TICKS_PER_SECOND, 0, 0, stall, 10 * stall},
        {"a long pause with no job behind it starts the count afresh", first - 100, stall / 2,
         stall / 2 + 2 * JOB_WAIT_STALE_TICKS, stall / 2 + 2 * JOB_WAIT_STALE_TICKS + stall,
         10 * stall},
        {"a short one does not", first - 100, stall / 2, stall / 2 + JOB_WAIT_STALE_TICKS / 2,
         stall, 10 * stall},
        {"job_rcvtmout is the bound of the waits too", first - 100, 0, 0, 20 * TICKS_PER_SECOND,
         10 * stall, 20},
        // A page each 9.9 s, taken whole by the port's queue and printed
        // until the next comes: the printer never waits for the client,
        // though the task waits for it nearly all the time.
        {"bursts the queue takes while the printer prints them", first - 100, 0, 0, 0, 10 * stall,
         0, first - 100},
        // The same printed in half the time: only the printer's idle time
        // adds up, between looks that find nothing queued: 9 s before the
        // first page, then 4.5 s of each 9.9 s, 60 s at 125 s.
        {"bursts printed in half the time add up the idle half", first - 100, 0, 0,
         125 * TICKS_PER_SECOND, 10 * stall, 0, (first - 100) / 2},
    };
    ticks_set_source(test_clock);
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_clock = 1000;
        g_params.job_rcvtmout = static_cast<uint16_t>(c.rcvtmout);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Connection client;
        client.sockfd = fds[0];
        client.pfamily = AF_UNIX;
        PrintJob* holder = started("trickler");
        job_set_client(holder, &client);
        client.bytes_in = 10;
        client.last_read = g_clock;
        EXPECT_EQ(write_bytes(holder, 10), 1);
        g_fake.busy = true;
        PrintJob* waiter = job_init(job_take(), 0);
        const Tick start = g_clock;
        client.read_wait_since = g_clock;
        Tick ended = 0;
        Tick printed_at = 0;
        for (Tick t = 10; t <= c.run && ended == 0; t += 10) {
            g_clock = start + t;
            if (t % c.gap == 0) {  // a byte: the task's wait ends, and the next begins
                client.read_waited += g_clock - client.read_wait_since;
                client.read_wait_since = g_clock;
                client.last_read = g_clock;
                ++client.bytes_in;
                EXPECT_EQ(write_bytes(holder, 1), 1);
                printed_at = g_clock + c.printing;
            }
            g_fake.queued = g_clock < printed_at;
            bool behind = t < c.pause_from || t >= c.pause_until;
            if (behind && t % JOB_WAIT_CHECK_TICKS == 0 && job_end_if_stalled(holder)) ended = t;
        }
        if (c.ends_at == 0) {
            EXPECT_EQ(ended, 0);
        } else {
            EXPECT_GE(ended, c.ends_at);
            EXPECT_LE(ended, c.ends_at + JOB_WAIT_CHECK_TICKS);
            EXPECT_EQ(holder->state, JOB_ABORTED);
            EXPECT_NE(client.cut, 0);
        }
        job_finish(holder);
        g_fake.busy = false;
        job_discard(waiter);
        job_release(waiter);
        job_table_reset();
        job_table_load();
        close(fds[0]);
        close(fds[1]);
    }
    g_params.job_rcvtmout = 0;
    ticks_set_source(nullptr);
}

// The holder's client stalls while a job waits that does not try again
// (its task is held elsewhere): the table's own timer ends the holder.
TEST_F(JobTable, TheTimerEndsAStalledHolderWhileAJobWaits) {
    ticks_set_source(test_clock);
    g_clock = 1000;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection client;
    client.sockfd = fds[0];
    client.pfamily = AF_UNIX;
    PrintJob* holder = started("holder");
    job_set_client(holder, &client);
    g_fake.busy = true;
    PrintJob* waiter = job_init(job_take(), 0);
    EXPECT_EQ(job_start(waiter, JOB_RELAY), 0);  // it waits from now on
    client.read_wait_since = g_clock;
    timers_run(g_clock + JOB_WAIT_CHECK_TICKS);
    EXPECT_EQ(holder->state, JOB_PENDING);  // not silent for long yet
    g_clock += JOB_FIRST_DATA_TICKS;
    waiter->wait_seen = g_clock;  // it tried lately
    timers_run(g_clock);
    EXPECT_EQ(holder->state, JOB_ABORTED);
    EXPECT_NE(client.cut, 0);
    job_finish(holder);
    job_discard(waiter);
    job_release(waiter);
    close(fds[0]);
    close(fds[1]);
    ticks_set_source(nullptr);
}

// A job that waits for its busy printer keeps its record while many other
// jobs come and go on another printer: no job_take hands it out again.
TEST_F(JobTable, AWaitingJobKeepsItsRecordWhileOtherJobsComeAndGo) {
    g_fake.busy = true;
    PrintJob* waiter = job_init(job_take(), 0);
    job_set_name(waiter, "waiter");
    EXPECT_EQ(job_start(waiter, JOB_RELAY), 0);
    g_fake.busy = false;
    for (int i = 0; i < 2 * JOB_COUNT; ++i) {
        PrintJob* other = job_take();
        ASSERT_NE(other, waiter);
        job_init(other, 1);
        job_discard(other);
        job_release(other);
    }
    EXPECT_STREQ(waiter->name, "waiter");
    EXPECT_EQ(waiter->lp, 0);
    EXPECT_EQ(job_start(waiter, JOB_RELAY), 1);
    job_finish(waiter);
}

// Jobs that wait for a busy printer, and the order they take it in.  A
// script's steps: "busy" and "free" set the port, "X-" is a try of job X
// that is refused, "X+" one that claims the port (X then finishes, and the
// port is busy until the next "free"), "X!" gives X up (job_discard),
// "age" lets more than the stale bound pass without tries.  Jobs A to D are
// for printer 0, E for printer 1.
struct OrderCase {
    const char* name;
    const char* script;
};

const OrderCase kOrder[] = {
    {"the first to wait takes the printer though a later one tries first",
     "busy A- B- C- free C- B- A+ B- C- free C- B+ C- free C+"},
    {"a job that comes while others wait waits behind them on a free printer",
     "busy A- B- free D- B- A+ D- free D- B+ D- free D+"},
    {"a job that gives up leaves its place to the next", "busy A- B- C- A! free C- B+"},
    {"a waiter that stopped trying is passed over and keeps its place for its next try",
     "busy A- B- age B- free B+ C- A- free C- A+ free C+"},
    {"another printer's line is its own", "busy A- B- free E+ free B- A+"},
    {"a job that never waited takes a free printer nobody waits for", "free D+ free A+"},
};

TEST_F(JobTable, WaitingJobsTakeThePrinterInTheOrderTheyBeganToWait) {
    ticks_set_source(test_clock);
    for (const OrderCase& c : kOrder) {
        SCOPED_TRACE(c.name);
        g_clock = 1000;
        PrintJob* jobs[5] = {};
        auto job = [&](char name) {
            PrintJob*& j = jobs[name - 'A'];
            if (!j) {
                j = job_init(job_take(), name == 'E' ? 1 : 0);
                job_set_name(j, std::string(1, name).c_str());
            }
            return j;
        };
        std::string script = c.script, step;
        for (size_t at = 0; at <= script.size(); ++at) {
            if (at < script.size() && script[at] != ' ') {
                step += script[at];
                continue;
            }
            if (step.empty()) continue;
            SCOPED_TRACE(step);
            g_clock += 1;
            if (step == "busy" || step == "free") {
                g_fake.busy = step == "busy";
            } else if (step == "age") {
                g_clock += JOB_WAIT_STALE_TICKS + 1;
            } else if (step[1] == '!') {
                job_discard(job(step[0]));
                job_release(job(step[0]));
                jobs[step[0] - 'A'] = nullptr;
            } else {
                PrintJob* j = job(step[0]);
                EXPECT_EQ(job_start(j, JOB_RELAY), step[1] == '+' ? 1 : 0);
                if (j->holding) {
                    job_finish(j);
                    jobs[step[0] - 'A'] = nullptr;
                    g_fake.busy = true;
                }
            }
            step.clear();
        }
        for (PrintJob*& j : jobs)
            if (j) {
                job_discard(j);
                job_release(j);
            }
        job_table_reset();
        job_table_load();
    }
    ticks_set_source(nullptr);
}
