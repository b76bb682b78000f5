// The job history, the accounting page and mails, and task "Accounting".
#include "services/job_history.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "board/board.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "net/ipv4_config.h"
#include "net/sntp.h"
#include "ports/peripheral_io.h"
#include "services/mail/commands.h"
#include "services/mail/mail.h"
#include "services/notify.h"
#include "services/printer_counters.h"

namespace {

AcctMailer s_mailer = send_mail;
AcctTimeFormat s_time_format = format_tick_time;
AcctState g_acct;

constexpr int ROW_SIZE = 2048;  // one row: every text escaped at most six-fold
constexpr const char* HTML_TABLE_END = "</tbody></TABLE>\n";
constexpr const char* TEXT_END = "\r\n";

// A UI text of the page's language (HTML) or in English (text: the mails'
// lines read the same whatever the device's language).
const char* label(UiText id, bool english) {
    // The HTML side takes the page's language; the text side looks up the English entry of the
    // device's edition and falls back to the page's language when that entry is null or empty.
    if (!english) return ui_text(id, 0, 0);
    const char* text = ui_text_entry(id, 0, ui_edition());
    return text && *text ? text : ui_text(id, 0, 0);
}

// The held and cancelled states have fixed English words in both HTML and text. Any other state,
// JOB_COMPLETED among them, reads as completed.
const char* state_text(int32_t state, bool english) {
    switch (state) {
        case JOB_PENDING:
            return label(TXT_PENDING, english);
        case JOB_HELD:
            return "pending held";
        case JOB_PROCESSING:
            return label(TXT_PROCESSING, english);
        case JOB_STOPPED:
            return label(TXT_PROCESSING_STOPPED, english);
        case JOB_CANCELED:
            return "cancelled";
        case JOB_ABORTED:
            return label(TXT_ABORTED, english);
        default:
            return label(TXT_COMPLETED, english);
    }
}

// job_kind_text gives an empty string for a kind outside its table, and that empty string is shown
// as "Unknown".
const char* kind_text(int32_t kind) {
    const char* text = job_kind_text(kind);
    return *text ? text : "Unknown";
}

// A negative receiver lists every job from pending to completed. Receiver 0 or 1 lists only final
// jobs whose flag for that receiver is still 0, so running jobs never reach a mail.
bool listed(const PrintJob* job, int receiver) {
    if (job->state < JOB_PENDING || job->state > JOB_COMPLETED) return false;
    if (receiver < 0) return true;
    return job_final(job) && !job->accounted[receiver];
}

int32_t seconds_now() {
    // Whole seconds: the ticks since the start are divided and truncated.
    return static_cast<int32_t>(ticks_since_start() / TICKS_PER_SECOND);
}

// Completion (or now, while it runs) less creation, at least 1 second.
long duration_of(const PrintJob* job) {
    // A job that has not finished is measured up to now, so its duration grows on each listing.
    // For example, created 100 and completed 100 gives 0, which is shown as 1.
    int64_t end = job_final(job) ? job->completed : seconds_now();
    int64_t d = end - static_cast<int64_t>(job->created);
    return static_cast<long>(std::max<int64_t>(d, 1));
}

// The creation time as local time: the seconds count from this run's start.
// Empty for a record of an earlier run and while the clock is not known.
void created_text(char* out, size_t size, const PrintJob* job) {
    out[0] = '\0';
    // job_clear sets created to -1, so a record never timed is skipped as well as one loaded from
    // the table file.
    if (job->loaded || job->created < 0) return;
    // For example, created 30 gives the start tick plus 30 * TICKS_PER_SECOND, which the formatter
    // then writes as a date.
    Tick tick = ticks_at_start() + static_cast<Tick>(job->created) * TICKS_PER_SECOND;
    // A formatter that fails or writes nothing leaves an empty field rather than a partly written
    // one.
    if (s_time_format(out, size, tick, "%FT%T%z %Z") <= 0) out[0] = '\0';
}

int port_of_job(const PrintJob* job) {
    // A direct job's lp already is its port; any other job's logical printer is mapped to its port
    // through the installed printer operations.
    return job->direct ? job->lp : g_job_lp_ops->port_of(job->lp);
}

// A stored or peer text in a text line: control bytes become "." and ";"
// becomes ",", so that no text can add a line or a field.
void text_field(HtmlOut* out, const char* text) {
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Bytes of 0x80 and above pass unchanged, so UTF-8 names keep their characters.
        char o = c < 0x20 || c == 0x7F ? '.' : c == ';' ? ',' : static_cast<char>(c);
        out_put(out, &o, 1);
    }
}

void field(HtmlOut* out, const char* text, bool html) {
    if (html)
        html_escape(out, text);
    else
        text_field(out, text);
}

// Appends row (length n) when it fits before the tail: 1, else 0.
int append_row(HtmlOut* out, const char* row, size_t n, size_t tail) {
    // The tail's length is kept free, so the closing text still fits after the last row that was
    // appended.
    if (n + tail > out_room(out)) return 0;
    out_put(out, row, n);
    return 1;
}

void history_header(HtmlOut* out, bool html, bool ports) {
    // Text listings go to mails and are English; HTML follows the page's language.
    bool en = !html;
    if (html) {
        out_puts(out,
                 "<table border=\"0\" cellpadding=\"2\" style='font-size:80%'><tbody "
                 "valign=\"top\">\n");
        // Zero-terminated width lists: the second one has an extra leading column for the port.
        static const int one[] = {60, 150, 40, 210, 0};
        static const int more[] = {80, 60, 150, 40, 210, 0};
        out_width_row(out, ports ? more : one);
        out_printf(out, "<TR ALIGN=CENTER><TH>%s<TH>%s", label(TXT_NUMBER_ABBREV, en),
                   label(TXT_STATUS, en));
        if (ports) out_printf(out, "<TH>%s", label(TXT_PRINTER_PORT_TITLE, en));
        out_printf(out, "<TH>%s<TH>%s<TH>%s<TH>%s<br>%s<TH>%s<TH>%s<TH>%s<br>%s\n",
                   label(TXT_PROTOCOL, en), label(TXT_NAME, en), label(TXT_SENDER, en),
                   label(TXT_SIZE, en), label(TXT_KBYTE_UNIT, en), label(TXT_PAGES, en),
                   label(TXT_CREATION_TIME, en), label(TXT_DURATION, en),
                   label(TXT_SECONDS_UNIT, en));
    } else {
        out_printf(out, " %s; %s", label(TXT_NUMBER_ABBREV, en), label(TXT_STATUS, en));
        if (ports) out_puts(out, "; Port");
        // In text the units are fixed English suffixes in brackets, not labels.
        out_printf(out, "; %s; %s; %s; %s[Kbyte]; %s; %s; %s[seconds]\r\n", label(TXT_PROTOCOL, en),
                   label(TXT_NAME, en), label(TXT_SENDER, en), label(TXT_SIZE, en),
                   label(TXT_PAGES, en), label(TXT_CREATION_TIME, en), label(TXT_DURATION, en));
    }
}

void history_row(HtmlOut* row, const PrintJob* job, bool html, bool ports) {
    bool en = !html;
    const char* sep = html ? "<TD>" : "; ";
    char created[64];
    created_text(created, sizeof created, job);
    // The same calls build both forms; only the separators and the line end differ.
    out_printf(row, html ? "<TR ALIGN=CENTER><TD>%d<TD>%s" : " %d; %s", job->id,
               state_text(job->state, en));
    if (ports) {
        out_puts(row, sep);
        field(row, port_name(port_of_job(job)), html);
    }
    out_printf(row, "%s%s%s", sep, kind_text(job->kind), sep);
    field(row, job->name, html);
    out_puts(row, sep);
    field(row, job_user_at_host(job), html);
    out_printf(row, "%s%llu%s%ld%s%s%s%ld%s", sep,
               static_cast<unsigned long long>((job->bytes + 1023) / 1024), sep,
               static_cast<long>(job->pages), sep, created, sep, duration_of(job),
               html ? "\n" : "\r\n");
}

}  // namespace

int job_history_list(char* buf, size_t size, int type, int* last_id, int receiver,
                     JobListing* taken) {
    // The outputs are reset before any early return, so a caller never reads stale values from a
    // refused call.
    if (last_id) *last_id = 0;
    if (taken) taken->count = 0;
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    // Only receivers 0 and 1 have flags. Any negative receiver lists every job, the same as -1.
    if (receiver > 1) return 0;
    bool html = type == 2;
    // The port column appears only when the device has more than one port.
    bool ports = g_port_count > 1;
    HtmlOut out;
    out_init(&out, buf, size);
    history_header(&out, html, ports);
    const char* tail = html ? HTML_TABLE_END : TEXT_END;
    size_t tail_len = strlen(tail);
    // When the header is cut, or leaves no room for the tail, the buffer is emptied and 0 is
    // returned: no partial table is ever given.
    if (out.cut || out_room(&out) < tail_len) {
        buf[0] = '\0';
        return 0;
    }
    // Each row is formatted apart first, so a row that does not fit whole is never partly copied
    // into buf.
    char row_area[ROW_SIZE];
    bool any = false;
    Node* head = job_list();
    // The list runs from the newest job to the oldest, because job_init inserts each new record at
    // the front.
    for (Node* n = head->next; n != head; n = n->next) {
        const PrintJob* job = job_of(n);
        if (!listed(job, receiver)) continue;
        HtmlOut row;
        out_init(&row, row_area, sizeof row_area);
        history_row(&row, job, html, ports);
        // The first row that does not fit ends the listing. The older jobs behind it are left out
        // of taken, stay unaccounted, and come in a later mail.
        if (row.cut || !append_row(&out, row_area, row.len, tail_len)) break;
        // The first job listed is the newest, so last_id is the newest id in the listing.
        if (last_id && !any) *last_id = job->id;
        any = true;
        // taken records only rows that were really written, which is what job_history_commit later
        // flags.
        if (taken && taken->count < JOB_COUNT) taken->ids[taken->count++] = job->id;
    }
    // append_row kept room for the tail, so it is not cut.
    out_puts(&out, tail);
    return static_cast<int>(out.len);
}

int job_history_page(char* buf, size_t size, int type, int* last_id, int receiver) {
    // The same listing without recording ids: the pages only show the jobs and never feed a
    // commit.
    return job_history_list(buf, size, type, last_id, receiver, nullptr);
}

int job_history_unaccounted(int receiver) {
    // Receivers outside 0..1 have no flags and count 0.
    if (receiver < 0 || receiver > 1) return 0;
    int count = 0;
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        const PrintJob* job = job_of(n);
        // The states from cancelled to completed are the final ones that listed() puts in a
        // receiver's mail.
        if (job->state >= JOB_CANCELED && job->state <= JOB_COMPLETED && !job->accounted[receiver])
            ++count;
    }
    return count;
}

void job_history_commit(int receiver, const JobListing* taken) {
    if (receiver < 0 || receiver > 1) return;
    // Each id is looked up again: a record reused since the listing carries a new id or a
    // non-final state and is left unflagged. A null taken flags nothing but still recounts.
    for (int i = 0; taken && i < taken->count; ++i) {
        PrintJob* job = job_find(taken->ids[i]);
        if (job && job_final(job)) job->accounted[receiver] = 1;
    }
    // The counter is recounted from the records rather than lowered by taken->count, so jobs
    // finished meanwhile remain counted.
    g_job_unaccounted[receiver] = job_history_unaccounted(receiver);
}

int job_accounting_page(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    HtmlOut out;
    out_init(&out, buf, size);
    // The counters are read as they stand; this page does not recount them.
    out_printf(&out, "<p> So far not accounted jobs: Recipient0 : %d Recipient1 : %d <p>",
               static_cast<int>(g_job_unaccounted[0]), static_cast<int>(g_job_unaccounted[1]));
    out_puts(&out, "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    // Ten widths for ten columns; the trailing 0 ends the list.
    static const int widths[] = {50, 100, 100, 100, 150, 150, 100, 100, 100, 100, 0};
    out_width_row(&out, widths);
    out_printf(&out,
               "<TR ALIGN=CENTER><TH>%s<TH>%s<TH>%s<TH>%s<TH>%s<TH>%s<TH>%s<br>%s<TH>%s<TH>%s<TH>"
               "%s<br>%s<TH>Accounted\n",
               label(TXT_NUMBER_ABBREV, false), label(TXT_STATUS, false),
               label(TXT_PRINTER_PORT_TITLE, false), label(TXT_PROTOCOL, false),
               label(TXT_NAME, false), label(TXT_SENDER, false), label(TXT_SIZE, false),
               label(TXT_BYTE_UNIT, false), label(TXT_PAGES, false),
               label(TXT_CREATION_TIME, false), label(TXT_DURATION, false),
               label(TXT_SECONDS_UNIT, false));
    size_t tail_len = strlen(HTML_TABLE_END);
    if (out.cut || out_room(&out) < tail_len) {
        buf[0] = '\0';
        return 0;
    }
    char row_area[ROW_SIZE];
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        const PrintJob* job = job_of(n);
        // Every job from pending to completed is shown, whatever its flags.
        if (!listed(job, -1)) continue;
        HtmlOut row;
        out_init(&row, row_area, sizeof row_area);
        char created[64];
        created_text(created, sizeof created, job);
        out_printf(&row, "<TR ALIGN=CENTER><TD>%d<TD>%s<TD>", job->id,
                   state_text(job->state, false));
        html_escape(&row, port_name(port_of_job(job)));
        out_printf(&row, "<TD>%s<TD>", kind_text(job->kind));
        html_escape(&row, job->name);
        out_puts(&row, "<TD>");
        html_escape(&row, job_user_at_host(job));
        // Here bytes are shown unrounded, followed by both receivers' flags as (receiver 0,
        // receiver 1).
        out_printf(&row, "<TD>%llu<TD>%ld<TD>%s<TD>%ld<TD>(%d,%d)\n",
                   static_cast<unsigned long long>(job->bytes), static_cast<long>(job->pages),
                   created, duration_of(job), job->accounted[0], job->accounted[1]);
        // The same whole-row rule as the history: the first row that does not fit ends the table.
        if (row.cut || !append_row(&out, row_area, row.len, tail_len)) break;
    }
    out_puts(&out, HTML_TABLE_END);
    return static_cast<int>(out.len);
}

// --- Mails ---------------------------------------------------------------------------------

int acct_history_mail(int receiver) {
    if (receiver < 0 || receiver > 1) return 0;
    const char* to = notify_receiver_address(receiver);
    // A receiver without an address gets no mail, and its jobs stay unaccounted.
    if (!to || !*to) return 0;
    std::unique_ptr<char[]> body(new (std::nothrow) char[ACCT_MAIL_SIZE]);
    auto* taken = new (std::nothrow) JobListing;
    BufDesc subject;
    if (!body || !taken || !buf_alloc(&subject, ACCT_SUBJECT_SIZE)) {
        // The body is freed by its unique_ptr; taken is deleted by hand on each path.
        delete taken;
        printf("Accounting: no memory for the history mail of receiver %d\n", receiver + 1);
        return 0;
    }
    // Counted before the listing: the subject gives every unaccounted job, while the attachment
    // name gives only those that fitted.
    int before = job_history_unaccounted(receiver);
    int last_id = 0;
    // Type 0 gives the English text form, with ids recorded in taken.
    int n = job_history_list(body.get(), ACCT_MAIL_SIZE, 0, &last_id, receiver, taken);
    int s = snprintf(reinterpret_cast<char*>(subject.data), ACCT_SUBJECT_SIZE,
                     "%s:%s jobs:%d Rcpt:%d lastId:%d", ui_text(TXT_JOB_HISTORY, 0, 0),
                     g_product.default_name, before, receiver, last_id);
    // snprintf returns the length it would have written, so a cut subject is clamped to
    // ACCT_SUBJECT_SIZE - 1, and an error gives 0.
    subject.length = std::clamp(s, 0, ACCT_SUBJECT_SIZE - 1);
    char attachment[256];
    snprintf(attachment, sizeof attachment, "jobhistory_%s_%d_jobs_%d_lastId_%d.txt",
             g_product.default_name, receiver, taken->count, last_id);
    BufDesc text;
    text.data = reinterpret_cast<uint8_t*>(body.get());
    text.length = n;
    text.capacity = ACCT_MAIL_SIZE;
    int sent = s_mailer(&g_mail, to, subject, text, attachment);
    // The jobs are flagged only after a successful send. A failed mail leaves them unflagged, so
    // the next mail carries them again.
    if (sent) {
        job_history_commit(receiver, taken);
    } else {
        // Without a commit the counter is still refreshed from the records, so the task's count
        // rule sees the current number.
        g_job_unaccounted[receiver] = job_history_unaccounted(receiver);
        printf("Accounting: the history mail to receiver %d was not sent, its %d jobs stay\n",
               receiver + 1, taken->count);
    }
    delete taken;
    return sent;
}

int acct_pagecount_mail(int receiver, int port, int32_t pages) {
    if (receiver < 0 || receiver > 1 || port < 0 || port >= PORT_MAX) return 0;
    PeripheralIO* top = g_port_top[port];
    // Returning 1 makes accounting_check move its tick and count as if the mail was sent.
    if (top && top->is_osva()) return 1;  // its counter traps mail
    const char* to = notify_receiver_address(receiver);
    if (!to || !*to) return 0;
    std::unique_ptr<char[]> body(new (std::nothrow) char[ACCT_PAGE_MAIL_SIZE]);
    BufDesc subject;
    if (!body || !buf_alloc(&subject, ACCT_SUBJECT_SIZE)) return 0;
    const char* model = port_model(port);
    const char* sys_name = g_params.sys_name;
    // A null model or system name is written as empty text.
    int s = snprintf(reinterpret_cast<char*>(subject.data), ACCT_SUBJECT_SIZE, "%s %s@%s pages:%d",
                     ui_text(TXT_PAGE_COUNTER, 0, 0), model ? model : "", sys_name ? sys_name : "",
                     static_cast<int>(pages));
    subject.length = std::clamp(s, 0, ACCT_SUBJECT_SIZE - 1);
    // Printer texts in the subject lose their control characters.
    for (int i = 0; i < subject.length; ++i)
        if (subject.data[i] < 0x20 || subject.data[i] == 0x7F) subject.data[i] = ' ';
    int n = mail_pagecounter_text(body.get(), ACCT_PAGE_MAIL_SIZE, port);
    BufDesc text;
    text.data = reinterpret_cast<uint8_t*>(body.get());
    // A negative length from the text builder becomes 0, and a larger one is clamped to
    // ACCT_PAGE_MAIL_SIZE - 1.
    text.length = std::clamp(n, 0, ACCT_PAGE_MAIL_SIZE - 1);
    text.capacity = ACCT_PAGE_MAIL_SIZE;
    return s_mailer(&g_mail, to, subject, text, nullptr);
}

// --- Task "Accounting" -------------------------------------------------------------------

namespace {

uint16_t hist_time(int r) {
    // r 0 reads the settings that end in 1; any other r reads those that end in 2.
    return r == 0 ? g_params.nf_mAccHistTime1 : g_params.nf_mAccHistTime2;
}
uint16_t hist_count(int r) {
    return r == 0 ? g_params.nf_mAccHistCnt1 : g_params.nf_mAccHistCnt2;
}
bool hist_on(int r) {
    return (r == 0 ? g_params.nf_mAccHist1 : g_params.nf_mAccHist2) != 0;
}
bool pages_on(int r, int p) {
    const PortNotify& nf = g_params.nf[p];
    return (r == 0 ? nf.mAccPCnt1 : nf.mAccPCnt2) != 0;
}
uint16_t pages_time(int r, int p) {
    const PortNotify& nf = g_params.nf[p];
    return r == 0 ? nf.mAccPCntTime1 : nf.mAccPCntTime2;
}
uint16_t pages_count(int r, int p) {
    const PortNotify& nf = g_params.nf[p];
    return r == 0 ? nf.mAccPCntCnt1 : nf.mAccPCntCnt2;
}
uint16_t pages_row(int r, int p) {
    const PortNotify& nf = g_params.nf[p];
    return r == 0 ? nf.mAccPCntIdx1 : nf.mAccPCntIdx2;
}

bool interval_passed(Tick since, uint16_t hours, Tick now) {
    // 0 hours turns the interval off. Otherwise the time must exceed the hours strictly; for
    // example, 2 hours needs more than 720000 ticks.
    return hours != 0 && now - since > static_cast<Tick>(hours) * ACCT_HOUR_TICKS;
}

// The printer's page counter: an Osva printer's from the counter cache row
// of the settings, any other's from its life count.  0 when none is known.
int read_pages(int r, int p, int32_t* pages) {
    PeripheralIO* top = g_port_top[p];
    // Returns nonzero only when a counter is known; accounting_check skips the port otherwise.
    if (top && top->is_osva()) return printer_counter_cached(pages_row(r, p), pages);
    return printer_page_counter(p, pages);
}

}  // namespace

int accounting_setup(AcctState* st) {
    *st = AcctState{};
    Tick now = ticks_now();
    int any = 0;
    for (int r = 0; r < 2; ++r) {
        const char* to = notify_receiver_address(r);
        // A receiver that is off or has no address keeps every flag at 0, so nothing is mailed to
        // it.
        if (!notify_receiver_on(r) || !to || !*to) continue;
        // A mail kind is on only when its switch is set and it has a time or a count to trigger
        // it.
        st->history[r] = hist_on(r) && (hist_time(r) || hist_count(r));
        st->history_tick[r] = now;
        any |= st->history[r];
        for (int p = 0; p < PORT_MAX; ++p) {
            st->pages[r][p] = pages_on(r, p) && (pages_time(r, p) || pages_count(r, p));
            st->pages_tick[r][p] = now;
            any |= st->pages[r][p];
        }
    }
    return any;
}

void accounting_check(AcctState* st) {
    for (int r = 0; r < 2; ++r) {
        if (!st->history[r]) continue;
        Tick now = ticks_now();
        // The counter is recounted on every check, so it follows jobs that were flagged or reused
        // meanwhile.
        g_job_unaccounted[r] = job_history_unaccounted(r);
        // For example, a count setting of 10 with 10 unaccounted jobs makes the mail due even
        // before its time.
        bool due = interval_passed(st->history_tick[r], hist_time(r), now) ||
                   (hist_count(r) && g_job_unaccounted[r] >= hist_count(r));
        // The tick moves only after a sent mail, so a failed mail is due again at the next check.
        if (due && acct_history_mail(r)) st->history_tick[r] = now;
    }
    for (int r = 0; r < 2; ++r) {
        for (int p = 0; p < PORT_MAX; ++p) {
            if (!st->pages[r][p] || (port_status(p) & 0x0200)) continue;
            int32_t pages = 0;
            if (!read_pages(r, p, &pages)) continue;
            // A counter below the last mail's is another printer's: it
            // counts from its own value.
            if (pages < st->pages_mailed[r][p]) st->pages_mailed[r][p] = pages;
            Tick now = ticks_now();
            bool by_time = interval_passed(st->pages_tick[r][p], pages_time(r, p), now);
            // pages_mailed starts at 0, so a printer already at 20000 pages with a count of 500 is
            // mailed at the first check.
            bool by_count =
                pages_count(r, p) && pages - st->pages_mailed[r][p] >= pages_count(r, p);
            if (!(by_time || by_count) || !acct_pagecount_mail(r, p, pages)) continue;
            // A mail sent by time restarts the interval but keeps the page baseline; only a mail
            // sent by count moves it.
            st->pages_tick[r][p] = now;
            if (by_count) st->pages_mailed[r][p] = pages;
        }
    }
}

void accounting_task(intptr_t, intptr_t) {
    if (!accounting_setup(&g_acct)) {
        printf("Accounting: no accounting mails are set, the task ends\n");
        // With -1 stored, job_count_for_accounting stops posting EV_ACCOUNTING to a task that is
        // gone.
        g_accounting_task = -1;
        task_exit();
    }
    long check = ACCT_CHECK_TICKS;
    // The board setting may replace the default period.
    board_wait_setting("ACCT_CHECK_TICKS", &check);
    for (;;) {
        // Wakes early when job_count_for_accounting posts EV_ACCOUNTING; otherwise it wakes after
        // the period.
        task_wait(EV_ACCOUNTING, check);
        accounting_check(&g_acct);
    }
}

int accounting_start() {
    int id = task_create(accounting_task, ACCOUNTING_STACK, 0, 0, "Accounting");
    printf("accounting_start: task \"Accounting\" %s\n", id >= 0 ? "created" : "not created");
    return id;
}

void accounting_use_mailer(AcctMailer mailer) {
    // A null mailer restores send_mail, so s_mailer is never left null.
    s_mailer = mailer ? mailer : send_mail;
}

void job_history_use_time_format(AcctTimeFormat format) {
    // A null formatter restores format_tick_time in the same way.
    s_time_format = format ? format : format_tick_time;
}
