// The print job table and the job API.
//
// Every print server records its jobs in one table of 64 PrintJob records and
// drives them through this API: job_take a record, job_init it for a logical
// printer, describe it, job_start (claims the port), job_write data through
// the logical printer's output filter, job_finish.  Finished records stay as
// history until job_take reuses them, oldest first.  The table is saved to
// "/var/JobList.1" and loaded at start; in the file the list links are record
// indices, so a file never carries memory addresses.
//
// Every function here runs in a task, except: job_stall_timer (a timer
// function, kernel context), the state setters, job_find, the texts and the
// table load/save, which never wait.  job_start, job_write, job_write_direct
// and job_finish may wait in the port and are task only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"

struct Connection;

// Job states (the IPP job-state values).
enum JobState : int32_t {
    JOB_FREE = 1,
    JOB_PENDING = 3,
    JOB_HELD = 4,
    JOB_PROCESSING = 5,
    JOB_STOPPED = 6,
    JOB_CANCELED = 7,
    JOB_ABORTED = 8,
    JOB_COMPLETED = 9,
};

// How a job arrived.
enum JobKind : int32_t {
    JOB_KIND_IPP = 0,
    JOB_KIND_TCP = 1,
    JOB_KIND_LPR = 2,
    JOB_KIND_FTP = 3,
    JOB_KIND_HTTP = 5,
    JOB_KIND_THINPRINT = 6,
    JOB_KIND_EMAIL = 7,
    JOB_KIND_UNSET = 13,
};

constexpr int JOB_COUNT = 64;
constexpr int JOB_RECORD_SIZE = 368;
constexpr int JOB_TABLE_FILE_SIZE = 16 + JOB_COUNT * JOB_RECORD_SIZE;  // 23,568
constexpr int32_t JOB_REASON_ABORTED_BY_SYSTEM = 33;
constexpr Tick JOB_STALL_TICKS = 500;

// job_start flags.
constexpr int JOB_RELAY = 0x1;                            // back channel to the client
constexpr int JOB_BINARY_PS = 0x18;                       // binary PostScript protocol
constexpr int JOB_DIRECT = 0x10000000;                    // straight to the port
constexpr int JOB_PROBE = static_cast<int>(0x80000000u);  // the port probe

// One job.  In memory the link is a Node; in the file the record is the
// 368-byte image written by job_record_encode.
struct PrintJob {
    Node link;
    int32_t id = 0;
    char printer_uri[64] = {};
    char name[128] = {};
    char user[32] = {};
    int32_t state = 0;
    int32_t reason = 0;
    int32_t created = -1;
    int32_t processing = -1;
    int32_t completed = -1;
    int32_t ipp_version = 0;
    char host[64] = {};
    int32_t kind = JOB_KIND_UNSET;
    uint64_t bytes = 0;
    int32_t pages = 0;
    uint8_t accounted[2] = {};
    int32_t spare_key = -1;
    int32_t lp = 0;      // logical printer 0..7; the port index for a direct job
    int32_t owner = -1;  // task that claimed the port
    uint8_t direct = 0;
    uint8_t banner = 0;
    // 1 once its way in answered its client that the job was taken (IPP: a
    // successful Print-Job answer).  Saved in byte 366 of the record as
    // 0x02 | answered_ok; a record without 0x02 there counts as answered.
    uint8_t answered_ok = 0;
    // Loaded from the table file: its seconds count from an earlier start,
    // so no time of this run can be given for it.  Kept in memory only.
    uint8_t loaded = 0;
    // In memory only: 1 while the job holds its printer (job_start to
    // job_finish), the tick it claimed it, and the connection its data
    // comes from (job_set_client; none for a job without a client).
    uint8_t holding = 0;
    Tick claimed = 0;
    Connection* client = nullptr;
    // In memory only: the tick its client's host last asked about it while
    // it waits for its answer (IPP; 0: never).
    Tick asked = 0;
    // The first-data bound of the way it came in where that way tells its
    // client when to send (0: job_first_data_ticks).
    Tick first_data = 0;
    // In memory only, while the job waits for its printer: its place in
    // line (0: not waiting; a smaller number began to wait earlier) and the
    // tick of its last try (job_start).
    uint64_t wait_turn = 0;
    Tick wait_seen = 0;
    // The bytes its client had sent (read or waiting on the socket) when the
    // job got the printer (job_set_client).
    uint64_t client_base = 0;
    // 1 for a way in whose client announces no length and ends its data
    // with its close (raw TCP): what it sent while it waited counts as data.
    uint8_t unsized = 0;
    // In memory only: 1 when its owner or the administrator canceled it
    // (job_cancel_asked); a job canceled otherwise (its printer went away
    // or was stopped) was cut.
    uint8_t cancel_asked = 0;
    // In memory only, while it holds its printer (job_end_if_stalled's
    // looks while a job waits behind it): the client's wait total
    // (conn_read_waited) at the last look, the tick of that look (0: none
    // yet), the time the printer has waited for the client's data in all,
    // whether the last look found data of the job still queued for the
    // printer, and the tick of the last look that did (0: none).
    Tick kept_waited = 0;
    Tick kept_seen = 0;
    Tick kept = 0;
    uint8_t kept_queued = 0;
    Tick queued_seen = 0;
    // In memory only: bytes its way in took from the client and holds for
    // the printer before they reach the port (ThinPrint's queued blocks),
    // and the descriptor the job's data is written to directly, past the
    // port's queue (the direct path; -1: none).
    int64_t held = 0;
    int sink_fd = -1;
};

// The record that job_take returns when no record can be had.
extern PrintJob g_job_dummy;
// The job list: newest first (head.next), free and released records last.
Node* job_list();
PrintJob* job_of(Node* n);
// The id the next job_start assigns.
extern int32_t g_job_next_id;

// Job ids run from 1 to INT32_MAX and then begin at 1 again, and no id is
// issued twice for the life of the board, also when the program ends
// without its orderly stop (a power cut, SIGKILL): before it issues an id
// that no reservation covers, job_start reserves the next JOB_ID_BLOCK ids
// in "/etc/jobid" (written through to the store), and a start resumes past
// the last reservation, or past the newest job of the table when that is
// later.  The orderly stop (job_table_save(0)) records the exact next id,
// so that ids go on without a gap after a restart; an unclean end leaves at
// most one block unused.  The file holds two slots, each {tag, generation,
// limit, CRC-32}, written in turn: a write cut short leaves the other.
constexpr int32_t JOB_ID_BLOCK = 100;
// The id count ids after id (count >= 0), with the wrap.
int32_t job_id_advance(int32_t id, int32_t count);
// 1 when id a comes after id b (within half the range of the ids), 0 when
// it is b or comes before it.
int job_id_later(int32_t a, int32_t b);
// The first id that no earlier reservation may have issued, the last
// reservation's limit, or 0 when none is recorded (tests).
int32_t job_id_mark();
// Finished jobs not yet reported to the accounting receivers 1 and 2.
extern int32_t g_job_unaccounted[2];

// --- Table ------------------------------------------------------------------------
// Sets the table up from "/var/JobList.1" (a fresh one when the file is
// missing, short, damaged or of another layout); job_table_init is the same.
void job_table_load();
void job_table_init();
// Writes the table file; keep_open 0 also closes it (shut-down), while the
// table stays in memory for the jobs still running.  0 when written, -1 when
// not.
int job_table_save(int keep_open);
void job_table_close();
// Drops the table without saving (tests).
void job_table_reset();
// The 368-byte file image of a record; prev and next are record indices (-1
// for the list head).
void job_record_encode(const PrintJob* job, int32_t next, int32_t prev, uint8_t* out);
// The record index of a job in the table, -1 for none.
int job_index(const PrintJob* job);
PrintJob* job_at(int index);

// --- Records (anywhere, never wait) ----------------------------------------------------
PrintJob* job_take();
PrintJob* job_init(PrintJob* job, int lp);
void job_clear(PrintJob* job);
void job_set_name(PrintJob* job, const char* text);
void job_set_host(PrintJob* job, const char* text);
void job_set_user(PrintJob* job, const char* text);
void job_discard(PrintJob* job);
void job_release(PrintJob* job);
PrintJob* job_find(int32_t id);
const char* job_uri(const PrintJob* job);
const char* job_printer_uri(const PrintJob* job);
const char* job_user_at_host(const PrintJob* job);
// 1 in states 2..6.
int job_in_use(const PrintJob* job);
int job_final(const PrintJob* job);  // states 7..9

// --- State setters (anywhere) -----------------------------------------------------------
void job_set_pending(PrintJob* job);
void job_set_processing(PrintJob* job);
void job_set_stopped(PrintJob* job);
void job_stall(PrintJob* job);
void job_stall_timer(int32_t user, uint32_t argument);  // timer function
void job_cancel(PrintJob* job);
// job_cancel for a cancel that its owner or the administrator asked for
// (Cancel-Job, a refused job info): the job is not cut, and its client keeps
// the answer of a canceled job.
void job_cancel_asked(PrintJob* job);
void job_abort(PrintJob* job);
void job_complete(PrintJob* job);

// --- Port (task only) ---------------------------------------------------------------------
// 1 when the port is claimed, 0 when not (the caller tries again later, or
// gives the record up with job_discard, which takes it out of the line).
// Jobs that wait for a printer take it in the order they began to wait,
// whatever way they came in: a call is refused while another job waits
// for the same port that began to wait before this one (and has tried
// within JOB_WAIT_STALE_TICKS), even when the port is free.  A call that
// finds the printer held by another job checks that job as
// job_end_if_stalled does, and so does a timer every JOB_WAIT_CHECK_TICKS
// while any job waits: a job waiting for a printer frees it from a client
// that stalled.
int job_start(PrintJob* job, int flags);
// The job begins to wait before it may try for its printer (a request that
// waits for a job slot of its service): it takes its place in the printer's
// line now, and is passed over, as a waiter that has not tried lately,
// until its first job_start.  Its record is not taken for another job
// meanwhile; job_discard or job_release gives the place up.
void job_take_place(PrintJob* job);
constexpr Tick JOB_WAIT_CHECK_TICKS = TICKS_PER_SECOND / 2;
// A waiting job that has not tried for this long is passed over (its task
// is held elsewhere, or it gave up without saying so); it keeps its place
// for its next try.
constexpr Tick JOB_WAIT_STALE_TICKS = 3 * TICKS_PER_SECOND;
// job_start until the job holds its printer (1), trying every tenth of a
// second.  0 when the client is gone first (conn_peer_gone with
// keep_from) or the task is told to stop (EV_ABORT): the job then no
// longer waits, and the caller gives its record up.
int job_wait_for_printer(PrintJob* job, int flags, Connection* client, int64_t keep_from);
constexpr Tick JOB_WAIT_RETRY_TICKS = 10;
// The connection a job's data comes from, once known (null: none); the
// printer is freed from it when it stalls while another job waits.  The
// bytes the client has sent by then are noted: they came before the job
// got the printer and do not show the client alive (see below).
void job_set_client(PrintJob* job, Connection* client);
// How long a job that holds its printer and has moved no byte yet may wait
// for its client's first bytes while another job waits for that printer:
// a client that was given the printer sends at once (the host board lets a
// test shorten it: PRINTSRV_FIRST_DATA_SECONDS).  A way in whose client is
// told when to send may set a shorter one of its own (PrintJob::first_data).
// Once bytes moved, the bound is the services' stall bound,
// service_stall_ticks (60 s).
constexpr Tick JOB_FIRST_DATA_TICKS = 10 * TICKS_PER_SECOND;
// The first-data bound of a way in that tells its client when to send and
// whose client has its data at hand (ThinPrint's ready byte): such a client
// sends at once, and every job that waits for the printer waits this long
// behind each one that does not.
constexpr Tick JOB_TOLD_FIRST_DATA_TICKS = 2 * TICKS_PER_SECOND;
// The first-data bound in force: own (a way in's own, in whole seconds), or
// JOB_FIRST_DATA_TICKS for 0; the host board's PRINTSRV_FIRST_DATA_SECONDS
// replaces either.
Tick job_first_data_ticks(Tick own = 0);
// Called for a job that holds a printer another job waits for: when its
// task waits for its client and the client has sent nothing for the bound,
// the job ends aborted, the log says why, and its connection is cut
// (conn_cut) so that its task ends and the printer is freed.  A client
// that has sent no byte since its job got the printer has the first-data
// bound from the claim, whatever it sent before (unless the job is unsized
// and moved bytes); otherwise the bound runs from its last bytes: the
// first-data bound while the job has moved no byte, else the stall bound.  A job_rcvtmout above 0
// is the administrator's own bound for a silent client and ends such a job by itself: then no
// silence is looked at here.  Besides, the time its task has waited for its client adds
// up while jobs wait behind it (from the first look that finds one, after
// JOB_WAIT_STALE_TICKS with none): once that reaches the stall bound (job_rcvtmout
// when above 0), the
// job ends the same way while its task waits for its client, however the
// client spread its bytes (one a little before each bound would otherwise
// keep the printer for ever).  Only a wait while the printer has nothing of
// the job left to print adds up (a look finds none queued at the port, in
// the way in's own queue (PrintJob::held) or past the port (sink_fd), and
// the look before found none either), and the silence runs at most from the
// last look that found some: a client that keeps its data coming as fast
// as the printer takes it, in bursts its queues take at once, is never cut,
// however slow the printer.  Nothing ends a job while data of it is queued.
// 1 when the job was ended.
int job_end_if_stalled(PrintJob* job);
// The stop: waits, at most bound, until no job holds its printer any more
// (the stopped ports cut every job in flight; the task of each is sent the
// abort event), so that each way in has told its client before the
// connections close.  Task only.
// With live_ports (the ports were left running to the exit) the wait also
// lasts while a job waits for its printer: one that takes it meanwhile is
// told too.  On stopped ports a waiting job cannot start.
void job_wait_none_holding(Tick bound, bool live_ports);
// A way in whose answer goes out only after job_finish (the mail's reply)
// counts it as due from before job_finish until it is out (or failed): the
// stop's wait above waits for due answers too, within its bound, so that
// the connections are not closed under it.  Task only.
void job_answer_due_begin();
void job_answer_due_end();
// The stop's bound for that wait (job_wait_none_holding), and how often it
// looks again.
constexpr Tick JOB_STOP_END_TICKS = 3 * TICKS_PER_SECOND;
constexpr Tick JOB_STOP_POLL_TICKS = 5;
// For a way in that answers its client once the job has ended: waits, at
// most bound, until the job's end is known without a long wait, that is
// until it is final or its port has none of its data on the way to the
// printer any more (job_finish then ends it soon).  1 then; 0 when the
// bound passed while its data was still queued at a live printer (held or
// slow): then the client is answered as accepted before job_finish, which
// may wait for that printer much longer than the client waits for an
// answer.  The abort event ends the wait (1) and is kept for job_finish.
// When the bound passes, waited(arg) (if given) is asked whether the client
// shows it still waits for the answer however long it takes: 1 starts the
// bound again.  Task only.
int job_wait_printed(PrintJob* job, Tick bound, int (*waited)(void*) = nullptr,
                     void* arg = nullptr);
constexpr Tick JOB_PRINTED_POLL_TICKS = TICKS_PER_SECOND / 10;
// Releases the port and ends the job: completed, unless it is final already
// or the port reports at the close that some of its data was lost (aborted).
void job_finish(PrintJob* job);
// Counts a finished job for the accounting receivers and wakes the
// accounting task (EV_ACCOUNTING) when a receiver's history mail is due.
void job_count_for_accounting();
constexpr uint32_t EV_ACCOUNTING = 0x20000000;
// 1 to go on, 0 when the job was aborted.  The buffer always passes on.
// Each of them counts the bytes as moved in this turn (job_turn_moved).
int job_write(PrintJob* job, BufDesc* buffer);
int job_write_direct(PrintJob* job, BufDesc* buffer);
// For pumps without buffers: 1 to go on, 0 aborted.
int job_add_bytes(PrintJob* job, int64_t count, int ok);
// One turn of a job's task moves at most JOB_TURN_BYTES of print data:
// counted over the writes of one run of the task, and once that many have
// gone, the task gives up the processor (task_yield) and the other ready
// tasks, every other printer's job among them, run before it goes on.  A
// job whose client always has data waiting never waits by itself, and on
// one thread it would hold every other job (and every page) until its
// client's data ran out.  Task only; outside a task nothing yields.
constexpr int64_t JOB_TURN_BYTES = 256 * 1024;
void job_turn_moved(int64_t bytes);

// How a job reaches its logical printer: open (claims the port; flags with
// JOB_PROBE only test), write (one block; 1 when the filter took it), close
// (trailer, port released; 0 when the port found at the end that data of the
// job did not reach the printer, else 1), and the physical port of a logical
// printer.
struct JobLpOps {
    int (*open)(int lp, int flags, int id);
    int (*write)(int lp, BufDesc* d);
    int (*close)(int lp, int direct);
    int (*port_of)(int lp);
    // 1 while the port still has written data to send to the printer;
    // null: port_writes_pending.
    int (*queued)(int port);
};
extern const JobLpOps* g_job_lp_ops;  // never null
extern const JobLpOps g_job_lp_default;

// --- Job-state listeners ----------------------------------------------------------------
struct JobEvent {
    int32_t id;
    int32_t state;
    // The post's number (job_event_serial), shared by every listener's copy;
    // 0 for an event made by hand rather than posted.
    uint32_t serial = 0;
};
constexpr int JOB_EVENTS_HELD = 8;
struct JobEventQueue {
    Node link;
    void (*entry)(intptr_t, intptr_t) = nullptr;
    const char* task_name = "";
    int32_t stack = 1024;
    int32_t task = -1;
    int32_t write_pos = 0;
    int32_t read_pos = 0;
    int32_t count = 0;
    JobEvent events[JOB_EVENTS_HELD + 1] = {};
};
void job_event_register(JobEventQueue* q);
// Queues the event (a ninth is dropped) and starts or wakes the queue's task.
void job_event_post(JobEventQueue* q, JobEvent e);
// Starts the queue's task, or wakes it while it runs (task_start_or_wake):
// a task id whose task has ended is never woken.
void job_event_wake(JobEventQueue* q);
// 1 and the oldest event, 0 when empty.
int job_event_pop(JobEventQueue* q, JobEvent* out);
void job_post_event(int32_t new_state, int32_t old_state, int32_t id);
// The number of the last event posted: one more for each, 0 before the first.
uint32_t job_event_serial();
// Tests only: forgets every registered listener.
void job_events_reset();

// 1 when the job ended without being printed whole and nobody asked for
// that: aborted, or canceled by its printer going away or by the stop.
// Every way in that answers its client asks this once the job has ended
// (job_finish): such a job is never answered as accepted, so that the
// client sends it again.  0 for a completed job, one canceled on request
// and one not yet ended.
int job_cut(const PrintJob* job);
// Logs "<server>: job <id> cut: not printed whole, <client's answer>" for a
// cut job; nothing for any other.
void job_log_cut(const char* server, const PrintJob* job, const char* answer);

// "canceled", "aborted", "completed", or "unfinished" for any other state.
const char* job_state_text(int32_t state);
// The name of a job kind ("LPR", "ThinPrint", ...), "" for none.
const char* job_kind_text(int32_t kind);
// The lines every print server logs for a finished job:
// "<server>: job <id> from <host> <state>, <bytes> bytes, <pages> pages" and
// "<server>: job <id> kind <kind>, document "<name>", user "<user>", reason <r>".
void job_log_end(const char* server, const PrintJob* job);

// Status block: one line per job in the list that is not free.
int job_status_lines(char* buffer, size_t size, int type);
