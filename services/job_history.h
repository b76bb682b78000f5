// The job table shown as a job history: the HTML table of the status and
// information pages, the text list of the mails, and task "Accounting", which
// mails each of the two mail receivers the finished jobs it has not seen yet
// and the page counters of its printers.
//
// Anywhere (never wait): the listings, job_history_commit,
// job_history_unaccounted, accounting_setup and accounting_start.  Task only:
// the mails and accounting_check (they wait for the mail server and the
// printers), accounting_task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"
#include "ports/port_manager.h"
#include "services/job_table.h"

struct MailSession;

constexpr int ACCT_MAIL_SIZE = 32000;      // the history mail's body
constexpr int ACCT_SUBJECT_SIZE = 256;     // a subject of its own, never in the body's room
constexpr int ACCT_PAGE_MAIL_SIZE = 2048;  // the page counter mail's body
constexpr Tick ACCT_HOUR_TICKS = 360000;   // the intervals are hours
// The task checks at least this often (the host board lets a test shorten
// it through PRINTSRV_ACCT_CHECK_TICKS).
constexpr Tick ACCT_CHECK_TICKS = 1000;
constexpr int ACCOUNTING_STACK = 1024;

// The jobs a receiver's listing took, by id: they are flagged only once the
// mail that carries them was sent (job_history_commit).
struct JobListing {
    int32_t ids[JOB_COUNT] = {};
    int count = 0;
};

// The history, newest job first: type 2 HTML, any other type text (always in
// English), at most size - 1 bytes and a NUL, whole rows only; the length.
// With receiver 0 or 1 only the finished jobs (states 7..9) not yet
// accounted to it; -1 every job of state 3 and more.  *last_id gets the id
// of the newest job listed (0 when none); taken (may be null) the ids listed.
// Flags nothing.
int job_history_list(char* buf, size_t size, int type, int* last_id, int receiver,
                     JobListing* taken);
int job_history_page(char* buf, size_t size, int type, int* last_id, int receiver);
// Flags the listed jobs for the receiver, by id: a record reused since the
// listing is left alone.  Then sets the receiver's not-accounted counter to
// its finished, unflagged records.
void job_history_commit(int receiver, const JobListing* taken);
// The finished records (states 7..9) not yet accounted to the receiver.
int job_history_unaccounted(int receiver);
// The accounting table of the information pages (every job of state 3 and
// more with both flags); changes nothing.  The length, at most size - 1.
int job_accounting_page(char* buf, size_t size);

// The history mail of receiver 0 or 1 (the jobs it has not seen, as an
// attachment): 1 when sent, and only then are its jobs flagged.
int acct_history_mail(int receiver);
// The page counter mail of a printer port to a receiver: 1 when sent, and
// for a printer of the Osva family (whose counter traps mail) 1 at once.
int acct_pagecount_mail(int receiver, int port, int32_t pages);

// What task "Accounting" keeps: per receiver the history mails and per
// receiver and port the page counter mails, whether on, the tick of the last
// mail and the page count then.
struct AcctState {
    uint8_t history[2] = {};
    Tick history_tick[2] = {};
    uint8_t pages[2][PORT_MAX] = {};
    Tick pages_tick[2][PORT_MAX] = {};
    int32_t pages_mailed[2][PORT_MAX] = {};
};
// Reads the settings into the state, every last-mail tick the current one;
// 1 when anything is to be mailed.
int accounting_setup(AcctState* st);
// One check: every due mail.
void accounting_check(AcctState* st);
// The network start: creates task "Accounting" and says so; its id or -1.
int accounting_start();
// Task "Accounting": ends at once (task id -1) when nothing is to be mailed.
void accounting_task(intptr_t arg1, intptr_t arg2);

// How the accounting mails are sent: send_mail unless a test installs its
// own (null restores send_mail).
using AcctMailer = int (*)(MailSession* mail, const char* to, BufDesc subject, BufDesc body,
                           const char* attachment);
void accounting_use_mailer(AcctMailer mailer);
// How the creation times are written: format_tick_time unless a test
// installs its own (null restores it).
using AcctTimeFormat = int (*)(char* buf, size_t size, Tick tick, const char* format);
void job_history_use_time_format(AcctTimeFormat format);
