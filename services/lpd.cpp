// The line printer daemon server.
#include "services/lpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/http_lexer.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "core/utils.h"
#include "ports/logical_printer.h"
#include "services/job_table.h"
#include "services/print_pump.h"
#include "services/tcp_print.h"

LpdSession* g_lpd_slots[LPD_SLOTS];

namespace {

// The commands (command mode) and sub-commands (within a receive job).
constexpr int CMD_PRINT_WAITING = 1;
constexpr int CMD_RECEIVE_JOB = 2;
constexpr int CMD_QUEUE_SHORT = 3;
constexpr int CMD_QUEUE_LONG = 4;
constexpr int CMD_REMOVE_JOBS = 5;
constexpr int SUB_ABORT_JOB = 1;
constexpr int SUB_CONTROL_FILE = 2;
constexpr int SUB_DATA_FILE = 3;

Tick read_timeout() {
    return static_cast<Tick>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
}

bool lpd_printable(int c) {
    return c >= 0x20 && c < 0x7F;
}

// Reads one token of the command line (up to 31 characters).
bool read_token(LpdSession* ls, char* out, size_t size) {
    return stream_read_token(&ls->stream, ls->line_mode, out, static_cast<int>(size), 0) == 1;
}

// A fresh record for the session's logical printer, kind "LPR", host the
// peer; the dummy when no record is free.
PrintJob* take_job(LpdSession* ls) {
    PrintJob* job = job_init(job_take(), ls->lp);
    if (job == &g_job_dummy) return job;
    job->kind = JOB_KIND_LPR;
    job_set_host(job, ls->host);
    return job;
}

// A record taken but never started goes back to the free end.
void drop_unstarted_job(LpdSession* ls) {
    PrintJob* job = ls->job;
    ls->job = nullptr;
    if (!job || job == &g_job_dummy) return;
    if (job->state == JOB_FREE || job->state == JOB_PENDING) {
        job_discard(job);
        job_release(job);
    }
}

// How long the data file's acknowledgement waits for a held or slow
// printer to take the job's last data, so that a job cut meanwhile is
// refused: well under the clients' own wait for it (CUPS's lpd backend
// gives up after 300 s).
constexpr Tick LPD_ANSWER_WAIT_TICKS = 200 * TICKS_PER_SECOND;

void finish_job(LpdSession* ls) {
    job_finish(ls->job);
    job_log_end("lpd", ls->job);
}

// --- Commands -----------------------------------------------------------------------

// Receive job: the queue names the logical printer.  1: the session goes on.
int receive_job(LpdSession* ls) {
    ls->lp = -1;
    bool named = read_token(ls, ls->queue, sizeof ls->queue);
    stream_skip_line(&ls->stream, ls->line_mode, 0);
    int lp = named ? lp_parse_name(ls->queue) : -1;
    if (lp < 0) {
        printf("lpd: unknown queue \"%s\" from %s\n", log_text(ls->queue), ls->host);
        lpd_reply(ls, LPD_REFUSED);
        return 1;
    }
    ls->lp = lp;
    drop_unstarted_job(ls);
    PrintJob* job = take_job(ls);
    if (job == &g_job_dummy) {
        printf("lpd: no free print slot for %s\n", ls->host);
        lpd_reply(ls, LPD_REFUSED);
        ls->lp = -1;
        return 1;
    }
    ls->job = job;
    ls->state = LPD_RCV_PRJOB;
    lpd_reply(ls, LPD_ACCEPTED);
    return 1;
}

// The data file that another session prints on the logical printer, if any.
const LpdSession* printing_on(int lp, const LpdSession* self) {
    for (const LpdSession* other : g_lpd_slots)
        if (other && other != self && lp >= 0 && other->lp == lp &&
            other->state == LPD_RCV_DATAFILE)
            return other;
    return nullptr;
}

// The bytes of the session's data file still to come.
int64_t bytes_left(const LpdSession* ls) {
    if (ls->count <= 0 || !ls->job) return 0;
    uint64_t done = ls->job->bytes - ls->data_start;
    return done >= static_cast<uint64_t>(ls->count) ? 0 : ls->count - static_cast<int64_t>(done);
}

void queue_state(LpdSession* ls) {
    ls->lp = -1;
    if (!read_token(ls, ls->queue, sizeof ls->queue)) {
        lpd_reply(ls, LPD_REFUSED);
        return;
    }
    stream_skip_line(&ls->stream, ls->line_mode, 0);
    const char* device = g_params.sys_name ? g_params.sys_name : "";
    const LpdSession* other = printing_on(lp_parse_name(ls->queue), ls);
    if (other)
        stream_printf(&ls->stream, "%s: %s %s (%lld bytes left)\n", device, ls->queue, other->data,
                      static_cast<long long>(bytes_left(other)));
    else
        stream_printf(&ls->stream, "%s: %s no entries\n", device, ls->queue);
}

void remove_jobs(LpdSession* ls) {
    char agent[LPD_NAME_SIZE];
    if (read_token(ls, ls->queue, sizeof ls->queue) && read_token(ls, agent, sizeof agent)) {
        stream_skip_line(&ls->stream, ls->line_mode, 0);
        lpd_reply(ls, LPD_ACCEPTED);
    } else {
        lpd_reply(ls, LPD_REFUSED);
    }
}

// Reads and drops the rest of a data file whose job ended early (the
// printer failed or went away, the stop cut it, or it was canceled), so
// that the session stays in step with the client and the answer reaches it.
// 1 when the count was read whole.
bool drain(ConnStream* s, int64_t left) {
    while (left > 0) {
        BufDesc view;
        if (!stream_peek(s, &view, 0) || view.length <= 0) return false;
        int n = view.length < left ? view.length : static_cast<int>(left);
        stream_skip(s, n);
        left -= n;
    }
    return true;
}

int read_control_file(LpdSession* ls) {
    lpd_reply(ls, LPD_ACCEPTED);
    int read = lpd_control_lines(&ls->stream, ls->job, ls->count);
    if (read < 0) {
        printf(
            "lpd: control file %s from %s refused: a NUL before its end, or a control "
            "character in a name\n",
            log_text(ls->control), ls->host);
        lpd_reply(ls, LPD_REFUSED);
    }
    if (read <= 0) return 0;
    lpd_reply(ls, LPD_ACCEPTED);
    return 1;
}

int read_data_file(LpdSession* ls) {
    ConnStream* s = &ls->stream;
    // A file after a finished one (completed, canceled or aborted) is a job
    // of its own.
    if (job_final(ls->job)) {
        PrintJob* job = take_job(ls);
        if (job == &g_job_dummy) {
            printf("lpd: no free print slot for %s\n", ls->host);
            lpd_reply(ls, LPD_REFUSED);
            ls->lp = -1;
            ls->job = nullptr;
            return 0;
        }
        ls->job = job;
    }
    PrintJob* job = ls->job;
    if (!job->name[0]) job_set_name(job, ls->data);
    // A client that resets while it waits has given up, and so has one that
    // closes before its whole data file (its count and the closing zero
    // byte) has come.  One that sent the whole file without waiting for the
    // acknowledgement and then closed its sending side still has its job;
    // so has one whose file has no count, which its close ends.
    int64_t buffered = static_cast<int64_t>(s->buffer.length);
    int64_t keep_from = 0;
    if (ls->count == 0)
        keep_from = buffered > 0 ? 0 : 1;
    else if (buffered <= ls->count)
        keep_from = ls->count - buffered < INT64_MAX ? ls->count - buffered + 1 : INT64_MAX;
    if (!job_wait_for_printer(job, 0, s->conn, keep_from)) return 0;
    job_set_client(job, s->conn);
    // The acknowledgement tells the client to send, but a client that
    // streams its data (no byte count) may start it late: the job keeps the
    // general first-data bound, not the short one of a client that has its
    // data at hand.
    lpd_reply(ls, LPD_ACCEPTED);
    ls->state = LPD_RCV_DATAFILE;
    const LogicalPrinter& row = g_params.lp[ls->lp];
    if (row.banner) {
        BufDesc page =
            lpd_banner_page(row.mode, ls->data, static_cast<uint64_t>(ls->count), nullptr, nullptr);
        if (page.length > 0)
            job_write(job, &page);
        else
            buf_release(&page);
    }
    ls->data_start = job->bytes;
    if (ls->count == 0) {
        pump_to_job(s, job);  // to the end of the stream; the session end finishes the job
        return 0;
    }
    int after = -1;
    int64_t left = pump_to_job_limited(s, job, ls->count, &after);
    s->watched = 0;
    s->timeout = read_timeout();
    if (left > 0 && !(job_final(job) && drain(s, left))) {
        // The file ended before its count: a broken transfer.
        printf("lpd: data file %s from %s ended %lld bytes short\n", log_text(ls->data), ls->host,
               static_cast<long long>(left));
        job_abort(job);
        return 0;
    }
    int end = after >= 0 ? after : stream_get_char(s);
    if (end < 0) return 0;  // every byte came, then the close: the session end completes it
    if (end != 0) {
        printf("lpd: data file %s from %s followed by byte %d, not 0\n", log_text(ls->data),
               ls->host, end);
        job_abort(job);
        return 0;
    }
    // The acknowledgement says the file was printed whole, so it comes once
    // the job has ended: a job that the stop, a restart or a failure cut
    // gets a non-zero byte, and its client sends it again (a close without
    // a byte would read as accepted).  A job canceled on request keeps the
    // acknowledgement.
    // A job that ended already keeps its state: it is answered before its
    // port is given back, which may wait for a held printer.  So is one
    // whose data is all queued at a live printer that has not taken it
    // within LPD_ANSWER_WAIT_TICKS: it is accepted then, before the client
    // gives up.  The session stays in step either way: a next file is a job
    // of its own.
    ls->state = LPD_RCV_PRJOB;
    bool ended = job_final(job) || !job_wait_printed(job, LPD_ANSWER_WAIT_TICKS);
    if (!ended) finish_job(ls);
    bool cut = job_cut(job);
    lpd_reply(ls, cut ? LPD_REFUSED : LPD_ACCEPTED);
    if (ended) finish_job(ls);
    job_log_cut("lpd", job, "the data file is refused");
    return 1;
}

// A control- or data-file sub-command.
int receive_file(LpdSession* ls, bool data) {
    char* name = data ? ls->data : ls->control;
    if (!lpd_read_file_line(&ls->stream, &ls->count, name, LPD_NAME_SIZE)) {
        lpd_reply(ls, LPD_REFUSED);
        return 0;
    }
    stream_skip_line(&ls->stream, ls->line_mode, 0);
    return data ? read_data_file(ls) : read_control_file(ls);
}

// One command byte; 0 ends the session.
int lpd_command(LpdSession* ls, int c) {
    ls->command = c;
    if (ls->state == LPD_CONNECTED) {
        switch (c) {
            case CMD_RECEIVE_JOB:
                return receive_job(ls);
            case CMD_QUEUE_SHORT:
            case CMD_QUEUE_LONG:
                queue_state(ls);
                return 0;
            case CMD_REMOVE_JOBS:
                remove_jobs(ls);
                return 1;
            case CMD_PRINT_WAITING:
            default:
                return 0;
        }
    }
    if (ls->state == LPD_RCV_PRJOB) {
        switch (c) {
            case SUB_ABORT_JOB:
                // Its line ends with a LF too, which is no command of its own.
                stream_skip_line(&ls->stream, ls->line_mode, 0);
                lpd_reply(ls, LPD_ACCEPTED);
                return 1;
            case SUB_CONTROL_FILE:
                return receive_file(ls, false);
            case SUB_DATA_FILE:
                return receive_file(ls, true);
            default:
                return 0;
        }
    }
    return 0;
}

// --- Banner page --------------------------------------------------------------------------

// Writes text into out (at most limit characters) in the form's escaped
// form: every non-printable byte as "."; PostScript strings escape "\", "("
// and ")" with a backslash, Quillon strings turn "'" into ".".  An escape
// pair is never cut.  The length written.
size_t escape_text(char* out, size_t limit, const char* text, int type) {
    size_t n = 0;
    for (const char* p = text; p && *p; ++p) {
        char c = lpd_printable(static_cast<uint8_t>(*p)) ? *p : '.';
        if (type == LP_MODE_QUILLON && c == '\'') c = '.';
        bool pair = type == LP_MODE_POSTSCRIPT && (c == '\\' || c == '(' || c == ')');
        if (n + (pair ? 2 : 1) > limit) break;
        if (pair) out[n++] = '\\';
        out[n++] = c;
    }
    return n;
}

// The page with texts already escaped; an absent text leaves out its line.
void banner_write(HtmlOut* o, int type, const char* job, uint64_t size, const char* from,
                  const char* date) {
    struct Line {
        const char* label;
        const char* text;  // none: the line is left out
    };
    char size_text[32];
    snprintf(size_text, sizeof size_text, "%llu bytes", static_cast<unsigned long long>(size));
    const Line lines[] = {{"#####  From: ", from},
                          {"#####   Job: ", job},
                          {"#####  Size: ", size ? size_text : nullptr},
                          {"#####  Date: ", date}};
    constexpr int BORDER = 5;
    if (type == LP_MODE_POSTSCRIPT) {
        int y = 800;
        out_printf(o, "%%!PS-Adobe-2.0 EPSF-1.2\n%%%%\n/%s findfont %d scalefont setfont\n",
                   "Courier", 11);
        out_printf(o, "%d %d moveto\n", 30, y);
        auto show = [&](const char* label, const char* text) {
            y -= 13;
            out_printf(o, "(%s%s) show\n%d %d moveto\n", label, text, 30, y);
        };
        for (int i = 0; i < BORDER; ++i) show("#####", "");
        for (const Line& l : lines)
            if (l.text) show(l.label, l.text);
        for (int i = 0; i < BORDER; ++i) show("#####", "");
        out_puts(o, "showpage\n%%Trailer\n");
    } else if (type == LP_MODE_QUILLON) {
        out_puts(o, "!R! ");
        for (int i = 0; i < BORDER; ++i) out_puts(o, "TEXT '#####',N;");
        for (const Line& l : lines)
            if (l.text) out_printf(o, "TEXT '%s%s',N;", l.label, l.text);
        for (int i = 0; i < BORDER; ++i) out_puts(o, "TEXT '#####',N;");
        out_puts(o, "PAGE;EXIT;");
    } else {
        for (int i = 0; i < BORDER; ++i) out_puts(o, "#####\r\n");
        for (const Line& l : lines)
            if (l.text) out_printf(o, "%s%s\r\n", l.label, l.text);
        for (int i = 0; i < BORDER; ++i) out_puts(o, "#####\r\n");
        out_puts(o, "\f");
    }
}

}  // namespace

size_t lpd_banner_text(char* out, size_t size, int type, const char* job_text, uint64_t bytes,
                       const char* from, const char* date) {
    if (size == 0) return 0;
    // The page without its texts tells the room they share; each text gets
    // an equal share, and what a shorter one leaves goes to the others.
    HtmlOut o;
    out_init(&o, out, size);
    banner_write(&o, type, "", bytes, from ? "" : nullptr, date ? "" : nullptr);
    size_t room = o.len < size - 1 ? size - 1 - o.len : 0;
    const char* texts[3] = {job_text ? job_text : "", from, date};
    size_t want[3] = {}, limit[3] = {};
    bool settled[3] = {};
    int open = 0;
    for (int i = 0; i < 3; ++i) {
        if (!texts[i]) {
            settled[i] = true;
            continue;
        }
        // A text longer than the whole page is cut anyway: its full
        // escaped length does not matter beyond that.
        char probe[LPD_BANNER_SIZE * 2];
        want[i] =
            escape_text(probe, sizeof probe < size * 2 ? sizeof probe : size * 2, texts[i], type);
        ++open;
    }
    for (bool changed = true; changed && open > 0;) {
        changed = false;
        size_t share = room / static_cast<size_t>(open);
        for (int i = 0; i < 3; ++i) {
            if (settled[i] || want[i] > share) continue;
            limit[i] = want[i];
            room -= want[i];
            settled[i] = true;
            --open;
            changed = true;
        }
    }
    size_t share = open > 0 ? room / static_cast<size_t>(open) : 0;
    char escaped[3][LPD_BANNER_SIZE];
    for (int i = 0; i < 3; ++i) {
        if (!texts[i]) continue;
        size_t cap = settled[i] ? limit[i] : share;
        if (cap > sizeof escaped[i] - 1) cap = sizeof escaped[i] - 1;
        escaped[i][escape_text(escaped[i], cap, texts[i], type)] = '\0';
    }
    out_init(&o, out, size);
    banner_write(&o, type, escaped[0], bytes, from ? escaped[1] : nullptr,
                 date ? escaped[2] : nullptr);
    return o.len;
}

BufDesc lpd_banner_page(int type, const char* job_text, uint64_t size, const char* from,
                        const char* date) {
    BufDesc page;
    if (!buf_alloc(&page, LPD_BANNER_SIZE)) return BufDesc{};
    page.length = static_cast<int32_t>(lpd_banner_text(
        reinterpret_cast<char*>(page.data), LPD_BANNER_SIZE, type, job_text, size, from, date));
    return page;
}

// --- Parsers ------------------------------------------------------------------------------

int lpd_parse_count(const char* text, int64_t* out) {
    if (!text || !text[0]) return 0;
    uint64_t v = parse_u64(text);
    if (v > static_cast<uint64_t>(INT64_MAX)) return 0;  // not digits, or beyond 63 bits
    *out = static_cast<int64_t>(v);
    return 1;
}

int lpd_read_file_line(ConnStream* s, int64_t* count, char* name, size_t name_size) {
    // One character more than a count of 63 bits can use with a few leading
    // zeros: a token that fills it was cut and is refused.
    char digits[LPD_NAME_SIZE + 1];
    name[0] = '\0';
    if (!stream_read_token(s, LEX_ANY_EOL, digits, sizeof digits, 0)) return 0;
    if (strlen(digits) >= sizeof digits - 1 || !lpd_parse_count(digits, count)) return 0;
    return stream_read_token(s, LEX_ANY_EOL, name, static_cast<int>(name_size), 0);
}

// A name that is not UTF-8 (a Latin-1 or code-page client) has each byte
// from 0x80 up shown as '.', so that the job's name stays valid in IPP
// answers, mails and pages; a UTF-8 name, cut short at the end or not, is
// kept as it came.
namespace {
void lpd_mark_bad_utf8(char* text, size_t n) {
    size_t i = 0;
    bool valid = true;
    while (i < n && valid) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t more = b < 0x80             ? 0
                      : (b & 0xE0) == 0xC0 ? 1
                      : (b & 0xF0) == 0xE0 ? 2
                      : (b & 0xF8) == 0xF0 ? 3
                                           : 4;
        if (more == 4 || (more == 1 && b < 0xC2)) valid = false;
        for (size_t k = 1; valid && k <= more && i + k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) valid = false;
        i += more + 1;
    }
    if (valid) return;
    for (size_t k = 0; k < n; ++k)
        if (static_cast<unsigned char>(text[k]) >= 0x80) text[k] = '.';
}
}  // namespace

int lpd_control_lines(ConnStream* s, PrintJob* job, int64_t count) {
    // The operands of the lines used, taken into the job only when the file
    // was not refused.
    struct Operand {
        int type;
        bool given;
        char text[LPD_CONTROL_TEXT + 1];
    } operands[] = {{'N', false, {}}, {'P', false, {}}, {'H', false, {}}};
    int64_t at = 0;  // bytes of the file read
    int result = 1;
    for (bool ended = false; !ended;) {
        int type = stream_get_char(s);
        if (type <= 0) {
            result = type < 0 ? 0 : 1;
            // A zero before the count's end is a NUL inside the file.
            if (type == 0 && count > 0 && at < count) result = -1;
            break;
        }
        ++at;
        char text[LPD_CONTROL_TEXT + 1];
        size_t n = 0;
        bool control = false;
        int c;
        bool cr = false;  // the last byte was a CR, refused unless a LF follows
        while ((c = stream_get_char(s)) > 0 && c != '\n') {
            ++at;
            if (cr) control = true;
            cr = c == '\r';
            // A tab is kept as it came (titles hold them); other control
            // characters refuse the name.
            if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) control = true;
            if (!cr && n < LPD_CONTROL_TEXT) text[n++] = static_cast<char>(c);
        }
        // A CR LF line end (older Windows clients) counts as the LF alone.
        if (cr && c != '\n') control = true;
        text[n] = '\0';
        lpd_mark_bad_utf8(text, n);
        if (c == '\n') ++at;
        if (c < 0) result = 0;
        if (c == 0 && count > 0 && at < count) result = -1;
        ended = c <= 0;
        for (Operand& o : operands) {
            if (o.type != type) continue;
            // A name with a control character is refused, not altered.
            if (control) result = -1;
            memcpy(o.text, text, n + 1);
            o.given = true;
        }
        if (result < 0) break;
    }
    if (result < 0) return -1;
    for (const Operand& o : operands) {
        if (!o.given) continue;
        if (o.type == 'N') job_set_name(job, o.text);
        if (o.type == 'P') job_set_user(job, o.text);
        if (o.type == 'H') job_set_host(job, o.text);
    }
    return result;
}

// --- Session -----------------------------------------------------------------------------

void lpd_reply(LpdSession* ls, uint8_t value) {
    stream_write(&ls->stream, &value, 1);
}

void lpd_session_init(LpdSession* ls) {
    stream_init(&ls->stream);
    ls->line_mode = LEX_ANY_EOL;
    ls->state = LPD_CONNECTED;
    ls->lp = -1;
    ls->queue[0] = ls->control[0] = ls->data[0] = '\0';
    ls->count = 0;
    ls->job = nullptr;
}

void lpd_session_loop(LpdSession* ls) {
    ConnStream* s = &ls->stream;
    s->timeout = read_timeout();
    // The first request must come within the head bound: a command, or for
    // a receive job its first sub-command, which a client sends as soon as
    // the job is accepted.  Until then the connection may give its slot to
    // a waiting client, so that clients that name a queue and say no more
    // cannot hold the slots.
    s->deadline = ticks_now() + SERVICE_HEAD_TICKS;
    for (;;) {
        int c = stream_get_char(s);
        if (c < 0) break;
        bool opens_job = ls->state == LPD_CONNECTED && c == CMD_RECEIVE_JOB;
        if (!opens_job) {
            service_request_begins(s->conn);
            s->deadline = 0;
        }
        int more = lpd_command(ls, c);
        if (!more) break;
    }
}

void lpd_session_end(LpdSession* ls) {
    if (ls->lp >= 0 && ls->state == LPD_RCV_DATAFILE) finish_job(ls);
    drop_unstarted_job(ls);
    ls->lp = -1;
    ls->state = LPD_CLOSED;
    stream_close(&ls->stream);
}

void lpd_task(intptr_t connection, intptr_t) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    LpdSession ls;
    lpd_session_init(&ls);
    int slot = -1;
    for (int i = 0; i < LPD_SLOTS && slot < 0; ++i)
        if (!g_lpd_slots[i]) slot = i;
    if (slot >= 0) g_lpd_slots[slot] = &ls;
    tcpd_peer_text(conn, ls.host, sizeof ls.host);
    // A client gone without a close must not hold its printer.
    conn_keepalive(conn);
    stream_attach(&ls.stream, conn, nullptr);
    lpd_session_loop(&ls);
    lpd_session_end(&ls);
    if (slot >= 0) g_lpd_slots[slot] = nullptr;
    task_exit();
}

// --- Status block ---------------------------------------------------------------------------

int lpd_slots_block(char* buf, size_t size, int type) {
    if (size == 0) return 0;
    buf[0] = '\0';
    if (type != 2) return 0;
    static const char* const states[] = {"---", "CLOSED", "CONNECTED", "RCV_PRJOB", "RCV_DATAFILE"};
    static const int widths[] = {50, 100, 100, 100, 100, 100, 0};
    HtmlOut o;
    out_init(&o, buf, size);
    out_printf(&o, "<HR><H3>%s</H3>\n%s", "LPR slots",
               "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    out_width_row(&o, widths);
    out_printf(&o, "<TR ALIGN=LEFT><TH>#<TH>%s<TH>%s<TH>%s<TH>%s<TH>%s \n", "Status", "queue",
               "port", "dfile", "size");
    for (int i = 0; i < LPD_SLOTS; ++i) {
        const LpdSession* ls = g_lpd_slots[i];
        if (!ls) {
            out_printf(&o, "<TR><TD>%d <TD>%.*s\n", i, 13, "---");
            continue;
        }
        int st = ls->state >= 0 && ls->state <= LPD_RCV_DATAFILE ? ls->state : 0;
        int port = 0;
        const Connection* c = ls->stream.conn;
        if (c && c->remote.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in&>(c->remote).sin_port);
        else if (c && c->remote.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6&>(c->remote).sin6_port);
        out_printf(&o, "<TR><TD>%d <TD>%.*s <TD>", i, 13, states[st]);
        html_escape(&o, ls->queue);
        out_printf(&o, " <TD>%d <TD>", port);
        html_escape(&o, ls->data);
        out_printf(&o, " <TD>%lld\n", static_cast<long long>(ls->count));
    }
    out_puts(&o, "</tbody></TABLE>\n");
    return static_cast<int>(o.len);
}
