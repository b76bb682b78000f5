// The PJL status monitor: query queue and task "pjld", the reply parser, the
// job page accounting, the port's value requests and the media MIB columns.
#include "ports/pjl_monitor.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/html_text.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/job_scanner.h"
#include "ports/port_manager.h"

Tick g_pjl_tray_status_tick = 0;

namespace {
// The job records that page counts go to (pjl_set_job_records).
PjlJobRecords g_job_records;
}  // namespace

void pjl_set_job_records(const PjlJobRecords& records) {
    g_job_records = records;
}

namespace {

using std::string_view;

constexpr char REPLY_HEAD[] = "@PJL";
constexpr int QUERY_TEXT_MAX = 256;
constexpr int QUERY_BATCH = 128;  // no further query once the text is longer
constexpr int TABLE_ROWS_MAX = 49;
constexpr int LIST_ROWS_MAX = 79;

// The pieces after "@PJL" of each query code (9 is built with the asset number).
const char* const QUERIES[][3] = {
    {},
    {" INFO", " CONFIG"},
    {" USTATUS", " DEVICE", " = ON"},
    {" USTATUS", " PAGE", " = ON"},
    {" INFO", " PAGECOUNT"},
    {" USTATUS", " JOB", " = ON"},
    {" INFO", " STATUS"},
    {" INFO", " KCONFIG"},
    {" DINQUIRE", " KASSETNUM"},
    {" DEFAULT", " KASSETNUM", "=\""},
    {" INQUIRE", " KTONERCAPACITY"},
    {" INFO", " KINTRAYSTATUS"},
    {" INFO", " VARIABLES"},
    {" INFO", " KVARIABLES"},
    {" USTATUS", "OFF"},
};
constexpr int QUERY_CODES = sizeof QUERIES / sizeof QUERIES[0];

// Text helpers over a NUL-terminated reply ---------------------------------------------------

bool pjl_blank(char c) {
    return c == ' ' || c == '\t';
}

bool pjl_line_end(char c) {
    return c == '\r' || c == '\n' || c == 0;
}

// The value of a key: a whole-word occurrence of key followed by blanks, "="
// and blanks; null when none.
const char* key_value(const char* text, const char* key) {
    size_t klen = strlen(key);
    for (const char* p = strstr(text, key); p; p = strstr(p + 1, key)) {
        if (p != text && !isspace(static_cast<unsigned char>(p[-1])) && p[-1] != '"') continue;
        const char* v = p + klen;
        while (pjl_blank(*v)) ++v;
        if (*v != '=') continue;
        ++v;
        while (pjl_blank(*v)) ++v;
        return v;
    }
    return nullptr;
}

// A decimal number (leading blanks and a sign allowed), kept within int.
int number_at(const char* p, int fallback = 0) {
    char* end;
    long v = strtol(p, &end, 10);
    if (end == p) return fallback;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Counts come from the printer: their sums stay within int.
int add_clamped(int a, int b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    return static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

// The text up to CR, LF or the end.
string_view line_at(const char* p) {
    size_t n = 0;
    while (!pjl_line_end(p[n])) ++n;
    return string_view(p, n);
}

// The number on the line after the reply's first line.
const char* pjl_next_line(const char* text) {
    const char* nl = strchr(text, '\n');
    return nl ? nl + 1 : nullptr;
}

// A "[%d TABLE]" or "[%d ENUMERATED]" block after key: the n lines that
// follow the key's line, all within the text.  The count, or 0 when the
// block is missing, its count out of range, or it runs past the text.
int read_block(const char* text, const char* key, bool table, std::string* out) {
    const char* k = strstr(text, key);
    if (!k) return 0;
    string_view head = line_at(k + strlen(key));
    size_t open = head.find('[');
    if (open == string_view::npos) return 0;
    const char* p = head.data() + open + 1;
    char* end;
    long n = strtol(p, &end, 10);
    string_view kind = table ? " TABLE]" : " ENUMERATED]";
    if (end == p || string_view(end, strnlen(end, kind.size())) != kind) return 0;
    if (n < 1 || n > (table ? TABLE_ROWS_MAX : LIST_ROWS_MAX)) return 0;
    const char* start = strchr(end, '\n');
    if (!start) return 0;
    ++start;
    const char* stop = start;
    for (long i = 0; i < n; ++i) {
        const char* nl = strchr(stop, '\n');
        if (!nl) return 0;
        stop = nl + 1;
    }
    out->assign(start, static_cast<size_t>(stop - start));
    return static_cast<int>(n);
}

// Line r of a block, without its line end; false when the block is shorter.
bool block_line(const std::string& block, int r, string_view* line) {
    if (r < 0) return false;
    size_t at = 0;
    for (int i = 0; i < r; ++i) {
        size_t nl = block.find('\n', at);
        if (nl == std::string::npos) return false;
        at = nl + 1;
    }
    if (at >= block.size()) return false;
    *line = line_at(block.c_str() + at);
    return true;
}

// The field after the n-th tab of a line (n >= 1), up to a tab or the end.
bool tab_field(string_view line, int n, string_view* field) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        size_t tab = line.find('\t', at);
        if (tab == string_view::npos) return false;
        at = tab + 1;
    }
    string_view rest = line.substr(at);
    *field = rest.substr(0, rest.find('\t'));
    return true;
}

// A table cell (row r after the heading) or list cell (row r) in column c:
// the field after the (c + 2)-th tab, or the first for c = -1.
bool cell(const std::string& block, bool table, int r, int c, string_view* field) {
    string_view line;
    if (!block_line(block, table ? r + 1 : r, &line)) return false;
    return tab_field(line, c < 0 ? 1 : c + 2, field);
}

// A cell copied into a caller's buffer: only when shorter than it.
int pjl_cell_text(const std::string& block, bool table, int r, int c, char* buf, int size) {
    string_view f;
    if (!buf || size <= 0 || !cell(block, table, r, c, &f) || f.size() >= static_cast<size_t>(size))
        return -1;
    memcpy(buf, f.data(), f.size());
    buf[f.size()] = 0;
    return static_cast<int>(f.size());
}

// The status bits of one PJL status code.
uint16_t code_bits(int code) {
    uint16_t bits = 0;
    switch (code) {
        case 10002:
            bits |= 0x0080;
            break;
        case 10003:
        case 10036:
            bits |= 0x0040;
            break;
        case 10006:
        case 40038:
            bits |= 0x0004;
            break;
        case 16012:
            bits |= 0x0002;
            break;
        case 40010:
        case 40024:
        case 40046:
        case 40047:
            bits |= 0x0020;
            break;
        case 40021:
            bits |= 0x0008;
            break;
        case 40022:
            bits |= 0x0001;
            break;
        default:
            break;
    }
    int group = code / 1000;
    if (group == 40 && code != 40000) bits |= 0x4000;
    if (group == 41) bits |= 0x0002 | 0x1000;
    if (group == 42 || group == 44) bits |= 0x0001;
    return bits;
}

// Heap buffer for the query text, owned by the port once written.
int pjl_send_text(PeripheralIO* port, int handle, const char* text, int length) {
    BufDesc b;
    if (!buf_alloc(&b, length)) return 0;
    memcpy(b.data, text, static_cast<size_t>(length));
    b.length = length;
    if (port->write(handle, &b, 0)) return 1;
    buf_release(&b);
    return 0;
}

// A hold on the monitor: "pjld" and the requests that wait keep it alive.
// The last one to let go frees a monitor that the port released meanwhile.
void hold_drop(PJL_Parser* m) {
    if (--m->holds == 0 && m->released) delete m;
}

struct Hold {
    explicit Hold(PJL_Parser* m) : monitor(m) { ++m->holds; }
    ~Hold() { hold_drop(monitor); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    PJL_Parser* monitor;
};

}  // namespace

// --- Creation and release ---------------------------------------------------------------------

namespace {

void pjld(intptr_t arg, intptr_t) {
    // The constructor took this task's hold on the monitor.
    auto* m = reinterpret_cast<PJL_Parser*>(arg);
    while (m->port && !pjl_poll_step(m)) task_wait(0, PJL_POLL_TICKS);
    while (m->port && !m->config_seen) task_wait(0, PJL_POLL_TICKS);
    if (m->port) {
        if (m->raw_link) m->queue_query(PJL_Q_USTATUS_DEVICE);
        for (int q : {PJL_Q_USTATUS_PAGE, PJL_Q_USTATUS_JOB, PJL_Q_KCONFIG, PJL_Q_ASSET,
                      PJL_Q_TONER_CAPACITY})
            m->queue_query(q);
        while (m->port && !pjl_poll_step(m)) task_wait(0, PJL_POLL_TICKS);
    }
    m->task = -1;
    hold_drop(m);
}

// The task that pjl_send_soon starts: sends the queue, then ends.
void pjl_sender(intptr_t arg, intptr_t) {
    auto* m = reinterpret_cast<PJL_Parser*>(arg);
    while (m->port && !pjl_poll_step(m)) task_wait(0, PJL_POLL_TICKS);
    m->task = -1;
    hold_drop(m);
}

}  // namespace

void pjl_send_soon(PJL_Parser* m) {
    if (!m || !m->port || m->queue_count == 0 || m->task >= 0) return;
    ++m->holds;  // the task's, taken before it first runs
    m->task = task_create(pjl_sender, 2048, reinterpret_cast<intptr_t>(m), 0, "pjld");
    if (m->task < 0) --m->holds;
}

PJL_Parser::PJL_Parser(PeripheralIO* p, int raw) : port(p), raw_link(raw) {
    if (!port_filter_link(p, this))
        fprintf(stderr, "PJL_Parser: no filter slot on port %d\n", p->index);
    p->pjl = this;
    queue_query(PJL_Q_CONFIG);
    if (raw_link)
        for (int q : {PJL_Q_STATUS, PJL_Q_PAGECOUNT, PJL_Q_INTRAY_STATUS, PJL_Q_VARIABLES,
                      PJL_Q_KVARIABLES})
            queue_query(q);
    task = task_create(pjld, 2048, reinterpret_cast<intptr_t>(this), 0, "pjld");
    if (task >= 0) holds = 1;  // the task's hold, taken before it first runs
}

PJL_Parser* pjl_parser_create(PeripheralIO* port, int raw_link) {
    if (!port) return nullptr;
    auto* m = new (std::nothrow) PJL_Parser(port, raw_link);
    if (!m) fprintf(stderr, "PJL_Parser: no memory for port %d\n", port->index);
    return m;
}

void PJL_Parser::release() {
    if (port && port->pjl == this) port->pjl = nullptr;
    port = nullptr;
    if (holds > 0)
        released = 1;
    else
        delete this;
}

void PJL_Parser::queue_query(int query) {
    if (queue_count >= PJL_QUEUE) return;  // more are dropped
    queue[queue_count++] = static_cast<uint8_t>(query);
}

// --- Sending ------------------------------------------------------------------------------------

int pjl_poll_step(PJL_Parser* m) {
    if (m->queue_count == 0) return 1;
    PeripheralIO* port = m->port;
    if (!port) return 0;
    fprintf(stderr, "%s %ld\n", "is_open", static_cast<long>(port->owner));
    if (port->owner >= 0) return 0;
    int handle = port->open(PORT_MODE_WRITE, PORT_SERVICE_PRINT);
    if (handle <= 0) return 0;
    uint8_t saved[PJL_QUEUE];
    int saved_count = m->queue_count;
    memcpy(saved, m->queue, sizeof saved);
    char text[QUERY_TEXT_MAX];
    int n = snprintf(text, sizeof text, "%s", PJL_UEL);
    int sent = 0;
    for (; sent < m->queue_count; ++sent) {
        if (n > QUERY_BATCH) {
            fprintf(stderr, "PJL REQ QUEUE OVERRUN!!\n");
            break;
        }
        int q = m->queue[sent];
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "@PJL");
        for (const char* piece : QUERIES[q < QUERY_CODES ? q : 0])
            if (piece) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s", piece);
        if (q == PJL_Q_SET_ASSET)
            n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s\"", m->asset);
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "\r\n");
    }
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s", PJL_UEL);
    memmove(m->queue, m->queue + sent, static_cast<size_t>(m->queue_count - sent));
    m->queue_count -= sent;
    int ok = pjl_send_text(port, handle, text, n);
    if (!ok) {
        memcpy(m->queue, saved, sizeof saved);
        m->queue_count = saved_count;
    }
    // The port may have let the monitor go while the write waited: then
    // its handle is no longer the monitor's to close.
    if (m->port == port) port->close(handle);
    return ok && m->queue_count == 0 ? 1 : 0;
}

// --- Replies --------------------------------------------------------------------------------

void PJL_Parser::convert(BufDesc* span) {
    if (!span || !span->data || span->length <= 0) return;
    const char* p = reinterpret_cast<const char*>(span->data);
    int n = span->length;
    while (n > 0) {
        if (state == 0) {
            // A reply starts with "@PJL", which may come in pieces: the
            // bytes of the head seen so far wait in the reply text.
            if (length == 0 && *p == '\f') {
                ++p;
                if (--n == 0) return;
            }
            int k = n < 4 - length ? n : 4 - length;
            if (memcmp(p, &REPLY_HEAD[length], static_cast<size_t>(k)) != 0) {
                if (length == 0) return;  // no reply: ignored
                length = 0;               // a false start: this chunk may begin one
                reply[0] = 0;
                continue;
            }
            if (length + k < 4) {
                memcpy(reply + length, p, static_cast<size_t>(k));
                length += k;
                reply[length] = 0;
                return;
            }
            state = 1;
        }
        int room = PJL_REPLY_SIZE - 1 - length;
        int take = n < room ? n : room;
        memcpy(reply + length, p, static_cast<size_t>(take));
        length += take;
        reply[length] = 0;
        p += take;
        n -= take;
        // Every whole reply (ended by a form feed) is handled and removed.
        char* ff;
        while (length > 0 &&
               (ff = static_cast<char*>(memchr(reply, '\f', static_cast<size_t>(length))))) {
            int used = static_cast<int>(ff - reply) + 1;
            *ff = 0;
            // The reply's texts are read as C strings: one with a NUL would
            // be taken cut short, so it is dropped whole.
            if (memchr(reply, 0, static_cast<size_t>(used - 1)))
                fprintf(stderr, "PJL_Parser: reply with a NUL byte dropped\n");
            else
                handle_reply(reply, used - 1);
            memmove(reply, reply + used, static_cast<size_t>(length - used));
            length -= used;
            reply[length] = 0;
        }
        compute_status();
        if (length == 0) state = 0;
        // A full buffer without a form feed holds no reply that can end: the
        // text is dropped, with the rest of this chunk, and the monitor waits
        // for the start of the next reply.
        if (length >= PJL_REPLY_SIZE - 1) {
            fprintf(stderr, "PJL_Parser: reply of more than %d bytes dropped\n",
                    PJL_REPLY_SIZE - 1);
            length = 0;
            reply[0] = 0;
            state = 0;
            return;
        }
    }
}

namespace {

bool starts(const char* text, const char* head) {
    return strncmp(text, head, strlen(head)) == 0;
}

// A DISPLAY value: optionally quoted, up to the closing quote, CR or LF.
string_view display_value(const char* v) {
    if (*v == '"') {
        ++v;
        size_t n = 0;
        while (v[n] != '"' && !pjl_line_end(v[n])) ++n;
        return string_view(v, n);
    }
    return line_at(v);
}

void set_display_pair(PJL_Parser* m, int first, const char* v) {
    char* line1 = m->display[first];
    char* line2 = m->display[first + 1];
    line1[0] = line2[0] = 0;
    if (!v) return;
    string_view text = display_value(v);
    if (m->display_lines > 0 && m->display_size > 0) {
        // At most two lines of the character size each, a "/" between them.
        size_t width = static_cast<size_t>(m->display_size);
        if (width > PJL_DISPLAY - 1) width = PJL_DISPLAY - 1;
        int lines = m->display_lines < 2 ? m->display_lines : 2;
        for (int i = 0; i < lines && !text.empty(); ++i) {
            size_t n = text.find('/');
            if (n == string_view::npos || n > width) n = text.size() < width ? text.size() : width;
            text_copy(i == 0 ? line1 : line2, PJL_DISPLAY, text.substr(0, n));
            text.remove_prefix(n);
            if (!text.empty() && text.front() == '/') text.remove_prefix(1);
        }
        return;
    }
    int maker = m->port ? m->port->maker : 0;
    if (maker == 2 || maker == 3 || maker == 8) {
        m->display_lines = 1;
        text_copy(line1, PJL_DISPLAY, text);
        m->display_size = static_cast<int>(strlen(line1));
    }
}

// "SERIAL NUMBER" and "FIRMWARE DATECODE": up to CR or LF, quotes and blanks dropped.
void squeezed_text(char* dst, size_t size, string_view v) {
    size_t n = 0;
    for (char c : v)
        if (c != '"' && !pjl_blank(c) && n < size - 1) dst[n++] = c;
    dst[n] = 0;
}

void handle_config(PJL_Parser* m, const char* text) {
    if (strstr(text, "DEVICE\r\n")) m->config_seen = 1;
    if (const char* v = key_value(text, "MEMORY")) m->memory = number_at(v);
    if (const char* v = key_value(text, "DISPLAY LINES")) m->display_lines = number_at(v);
    if (const char* v = key_value(text, "DISPLAY CHARACTER SIZE")) m->display_size = number_at(v);
    if (const char* v = key_value(text, "SERIAL NUMBER"))
        squeezed_text(m->serial, sizeof m->serial, line_at(v));
    if (const char* v = key_value(text, "FIRMWARE DATECODE")) {
        squeezed_text(m->firmware, sizeof m->firmware, line_at(v));
        // A long date code starts with eight characters of its own kind.
        if (line_at(v).size() > 10 && strlen(m->firmware) > 8)
            memmove(m->firmware, m->firmware + 8, strlen(m->firmware + 8) + 1);
    }
    if (const char* v = key_value(text, "CONTROLLER FIRMWARE VERSION"))
        text_copy(m->firmware, sizeof m->firmware, line_at(v));
    if (const char* v = key_value(text, "ENGINE FIRMWARE VERSION"))
        text_copy(m->engine_firmware, sizeof m->engine_firmware, line_at(v));
    if (m->in_trays.empty()) {
        int n = read_block(text, "IN TRAYS ", true, &m->in_trays);
        if (n > 0) m->in_tray_count = n - 1;
    }
    if (m->out_trays.empty())
        m->out_tray_count = read_block(text, "OUT TRAYS ", false, &m->out_trays);
    if (m->papers.empty()) m->paper_count = read_block(text, "PAPERS ", false, &m->papers);
}

void handle_kconfig(PJL_Parser* m, const char* text) {
    if (const char* v = key_value(text, "WASTE TONER LEVEL")) {
        if (starts(v, "FULL")) m->waste_toner = 100;
        if (starts(v, "NOTFULL")) m->waste_toner = 5;
    }
    if (const char* v = key_value(text, "BLACK TONER LEVEL")) {
        if (starts(v, "EMPTY"))
            m->black_toner = 0;
        else if (starts(v, "LOW"))
            m->black_toner = 5;
        else if (starts(v, "FULL"))
            m->black_toner = 100;
        else
            m->black_toner = number_at(v, m->black_toner);
    }
    if (const char* v = key_value(text, "ENGINE VERSION"))
        text_copy(m->engine_firmware, PJL_TEXT - 1, line_at(v));
}

void handle_status(PJL_Parser* m, const char* text) {
    if (const char* v = key_value(text, "CODE")) m->code = number_at(v);
    const char* v2 = key_value(text, "CODE2");
    m->code2 = v2 ? number_at(v2) : 0;
    const char* on = key_value(text, "ONLINE");
    m->online = !on || *on == 'T';
    if (const char* d = key_value(text, "DISPLAY")) set_display_pair(m, 0, d);
    set_display_pair(m, 2, key_value(text, "DISPLAY2"));
}

// The job slot of a running job, or null when its record went to another job.
PrintJob* oldest_job(PJL_Parser* m) {
    if (m->job_count == 0) return nullptr;
    PrintJob* job = m->jobs[0];
    return job && g_job_records.id(job) == m->job_ids[0] ? job : nullptr;
}

void drop_oldest_job(PJL_Parser* m) {
    if (m->job_count == 0) return;
    --m->job_count;
    memmove(m->jobs, m->jobs + 1, sizeof(PrintJob*) * static_cast<size_t>(m->job_count));
    memmove(m->job_ids, m->job_ids + 1, sizeof(int32_t) * static_cast<size_t>(m->job_count));
}

void handle_page(PJL_Parser* m, const char* text) {
    const char* line = pjl_next_line(text);
    if (!line) return;
    int page = number_at(line);
    if (m->job_count == 0) {
        m->pages_without_job = page;
    } else if (PrintJob* job = oldest_job(m)) {
        g_job_records.set_pages(job, add_clamped(page, m->job_pages));
    }
}

constexpr char JOB_NAME[] = "NAME=\"JoBiD: ";

// Pages of a finished job: in the printer's total and in the pages counted
// since the monitor started.
void count_pages(PJL_Parser* m, int pages) {
    m->total_pages = add_clamped(m->total_pages, pages);
    m->counted_pages = add_clamped(m->counted_pages, pages);
    m->pages_known = 1;
}

void handle_job(PJL_Parser* m, const char* text) {
    const char* named = strstr(text, JOB_NAME);
    if (strstr(text, "START")) {
        if (!named) return;
        int id = number_at(named + sizeof JOB_NAME - 1, -1);
        if (id == -1 || m->job_count >= PJL_JOBS) return;
        PrintJob* job = g_job_records.find ? g_job_records.find(id) : nullptr;
        if (!job) return;
        m->jobs[m->job_count] = job;
        m->job_ids[m->job_count] = id;
        ++m->job_count;
        return;
    }
    if (!strstr(text, "END")) return;
    const char* v = key_value(text, "PAGES");
    int pages = v ? number_at(v) : 0;
    if (pages < 0) pages = 0;
    if (named) {
        if (m->job_count == 0) return;
        PrintJob* job = oldest_job(m);
        int counted = m->job_pages > pages ? m->job_pages : pages;
        if (job && g_job_records.pages(job) > counted) counted = g_job_records.pages(job);
        if (job) g_job_records.set_pages(job, counted);
        count_pages(m, counted);
        m->job_pages = 0;
        drop_oldest_job(m);
    } else if (strstr(text, "NAME=\"NoJoBiD")) {
        if (pages > m->pages_without_job) m->pages_without_job = pages;
        count_pages(m, m->pages_without_job);
        m->pages_without_job = 0;
    } else if (m->job_count > 0) {
        m->job_pages = add_clamped(m->job_pages, pages);
        if (PrintJob* job = oldest_job(m)) g_job_records.set_pages(job, m->job_pages);
    } else if (pages != 0) {
        count_pages(m, pages);
        // Less the larger of themselves and the pages, which leaves none
        // (never fewer).
        m->pages_without_job = 0;
    }
}

// The value that starts at a fixed column of the reply, when the reply reaches it.
const char* at_column(const char* text, int length, int column) {
    return length > column ? text + column : nullptr;
}

}  // namespace

void PJL_Parser::handle_reply(char* text, int len) {
    if (starts(text, "@PJL INFO CONFIG")) {
        handle_config(this, text);
    } else if (starts(text, "@PJL INFO KINTRAYSTATUS")) {
        std::string block;
        int n = read_block(text, "IN TRAY STATUS ", true, &block);
        if (n > 0) {
            in_tray_states = block;
            in_tray_count = n - 1;
            g_pjl_tray_status_tick = ticks_now();
        }
    } else if (starts(text, "@PJL INFO VARIABLES")) {
        variables.assign(text, static_cast<size_t>(len));
        media_type_count = 0;
        if (const char* mt = strstr(text, "MEDIATYPE="))
            if (const char* open = strchr(mt, '[')) media_type_count = number_at(open + 1);
        if (media_type_count < 0) media_type_count = 0;
    } else if (starts(text, "@PJL INFO KVARIABLES")) {
        kvariables.assign(text, static_cast<size_t>(len));
    } else if (starts(text, "@PJL INFO KCONFIG")) {
        handle_kconfig(this, text);
    } else if (starts(text, "@PJL USTATUS DEVICE") || starts(text, "@PJL INFO STATUS") ||
               starts(text, "@PJL USTATUS DDEVICE")) {
        handle_status(this, text);
    } else if (starts(text, "@PJL USTATUS PAGE")) {
        handle_page(this, text);
    } else if (starts(text, "@PJL USTATUS JOB")) {
        handle_job(this, text);
    } else if (starts(text, "@PJL INFO PAGECOUNT")) {
        const char* v = key_value(text, "PAGECOUNT");
        if (!v) v = pjl_next_line(text);
        if (v) {
            total_pages = number_at(v, total_pages);
            pages_known = 1;
        }
    } else if (starts(text, "@PJL INFO COUNTER")) {
        if (const char* v = strstr(text, "TOTALCOUNTER_")) {
            v = strchr(v, '=');
            if (v) {
                total_pages = number_at(v + 1, total_pages);
                pages_known = 1;
            }
        }
    } else if (starts(text, "@PJL DINQUIRE KASSETNUM")) {
        // The value from the 26th character on, when the reply reaches it.
        if (const char* v = at_column(text, len, 25)) text_copy(asset, PJL_ASSET, line_at(v));
    } else if (starts(text, "@PJL INQUIRE KTONERCAPACITY")) {
        if (const char* v = at_column(text, len, 29)) {
            int c = number_at(v);
            toner_capacity = c > 0 && c <= INT_MAX / 100 ? c * 100 : 0;
        }
    }
}

void PJL_Parser::compute_status() {
    uint16_t w = online ? 0 : 0x0080;
    w |= code_bits(code);
    w |= code_bits(code2);
    // The toner levels come only with KCONFIG: asked again when the
    // printer's toner state changes (sent by the next supplies request).
    constexpr uint16_t TONER_BITS = 0x0004 | 0x0010;
    if ((w ^ status_word) & TONER_BITS &&
        !memchr(queue, PJL_Q_KCONFIG, static_cast<size_t>(queue_count)))
        queue_query(PJL_Q_KCONFIG);
    status_word = w;
}

// --- Requests -----------------------------------------------------------------------------------

namespace {

int pjl_answer_number(PortValue* v, int32_t n) {
    v->number = n;
    return 0;
}

int pjl_answer_text(PortValue* v, string_view text) {
    if (!v->text || v->size <= 0) return -1;
    size_t n = text.size() < static_cast<size_t>(v->size - 1) ? text.size()
                                                              : static_cast<size_t>(v->size - 1);
    memcpy(v->text, text.data(), n);
    v->text[n] = 0;
    v->length = static_cast<int>(n);
    return 0;
}

// An asset number that goes into a PJL command between quotes: no quote, no
// control character, no DEL, or the sender would add commands of its own.
bool asset_acceptable(const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Queues a query unless it waits in the queue already.
void queue_once(PJL_Parser* m, int query) {
    if (!memchr(m->queue, query, static_cast<size_t>(m->queue_count))) m->queue_query(query);
}

// The state of input tray n: 0 empty, -3 holding sheets (the printer gives no
// count), -2 when its state cell is missing; -1 when the tray is not known.
// An old tray status is asked anew: with no_wait the question is sent in the
// background and the answer is what is known now.
int tray_state(PJL_Parser* m, int n, bool no_wait) {
    bool sent = false;
    if (ticks_now() - g_pjl_tray_status_tick > 100) {
        queue_once(m, PJL_Q_PAGECOUNT);
        queue_once(m, PJL_Q_INTRAY_STATUS);
        if (no_wait || task_self() < 0) {
            pjl_send_soon(m);
        } else {
            Tick asked = ticks_now();
            Tick last = g_pjl_tray_status_tick;
            // The write and the wait let the port go meanwhile: the hold keeps
            // the monitor until this request is done with it.
            Hold hold(m);
            sent = pjl_poll_step(m) == 1;
            while (g_pjl_tray_status_tick == last && ticks_now() - asked < 300 && !m->released)
                task_wait(0, 10);
            if (m->released) return -1;
        }
    }
    if (n >= m->in_tray_count) return sent ? 0 : -1;
    string_view f;
    if (!cell(m->in_tray_states, true, n, 3, &f)) return -2;
    if (f.size() == 5 && strncasecmp(f.data(), "EMPTY", 5) == 0) return 0;
    return -3;
}

// --- The value readers: one for each value request, n the line or tray of a run ---------------

int read_status_code(PJL_Parser* m, PortValue* v, int) {
    char t[16];
    snprintf(t, sizeof t, "%5d", m->code);
    return pjl_answer_text(v, t);
}

int read_display_text(PJL_Parser* m, PortValue* v, int) {
    std::string t = std::string(m->display[0]) + "/" + m->display[1];
    return pjl_answer_text(v, t);
}

int read_online(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_text(v, m->online ? "TRUE" : "FALSE");
}

int read_page_count(PJL_Parser* m, PortValue* v, int) {
    if (m->total_pages == 0 && !m->pages_known) return -1;
    int extra = m->pages_without_job;
    if (m->job_count > 0) {
        PrintJob* job = oldest_job(m);
        extra = job ? g_job_records.pages(job) : 0;
    }
    return pjl_answer_number(v, add_clamped(m->total_pages, extra));
}

int read_display_lines(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_number(
        v, m->display[2][0] ? add_clamped(m->display_lines, m->display_lines) : m->display_lines);
}

int read_display_chars(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_number(v, m->display_size);
}

// Lines 0 and 1 are DISPLAY's, 2 and 3 DISPLAY2's.
int read_display_line(PJL_Parser* m, PortValue* v, int n) {
    if (n % 2 >= m->display_lines) return -1;
    return pjl_answer_text(v, m->display[n]);
}

int read_memory(PJL_Parser* m, PortValue* v, int) {
    return m->memory ? pjl_answer_number(v, m->memory) : -1;
}

int read_serial_number(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_text(v, m->serial);
}

int read_firmware(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_text(v, m->firmware);
}

int read_engine_firmware(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_text(v, m->engine_firmware);
}

int read_toner_remaining(PJL_Parser* m, PortValue* v, int) {
    if (m->black_toner < 0) return pjl_answer_number(v, m->toner_capacity);
    return pjl_answer_number(
        v, static_cast<int32_t>(static_cast<int64_t>(m->black_toner) * m->toner_capacity / 100));
}

int read_toner_capacity(PJL_Parser* m, PortValue* v, int) {
    return pjl_answer_number(v, m->toner_capacity);
}

int read_toner_level(PJL_Parser* m, PortValue* v, int) {
    pjl_send_soon(m);  // a toner query that waits (after a status change)
    return pjl_answer_number(v, m->black_toner < 0 ? -1 : std::min(m->black_toner, 100));
}

int read_waste_toner(PJL_Parser* m, PortValue* v, int) {
    pjl_send_soon(m);
    return pjl_answer_number(v, m->waste_toner == 100 ? 1 : m->waste_toner == 5 ? 0 : -1);
}

int read_pages_since_connect(PJL_Parser* m, PortValue* v, int) {
    PrintJob* job = m->job_count > 0 ? oldest_job(m) : nullptr;
    int extra = m->job_count > 0 ? (job ? g_job_records.pages(job) : 0) : m->pages_without_job;
    return pjl_answer_number(v, add_clamped(m->counted_pages, extra));
}

// All 16 bytes, and the terminator behind them.
int read_asset_number(PJL_Parser* m, PortValue* v, int) {
    if (!v->text || v->size <= PJL_ASSET) return -1;
    memcpy(v->text, m->asset, PJL_ASSET);
    v->text[PJL_ASSET] = 0;
    v->length = PJL_ASSET;
    return 0;
}

// Not a reader: stores the asset number and has it sent to the printer.
int set_asset_number(PJL_Parser* m, PortValue* v, int) {
    if (!v->text || v->length < 0) return -1;
    int len = static_cast<int>(strnlen(v->text, static_cast<size_t>(v->length)));
    if (!asset_acceptable(v->text, len)) {
        fprintf(stderr, "PJL_Parser: asset number refused (quote or control character)\n");
        return -1;
    }
    memset(m->asset, 0, sizeof m->asset);
    memcpy(m->asset, v->text, static_cast<size_t>(len < PJL_ASSET ? len : PJL_ASSET));
    m->queue_query(PJL_Q_SET_ASSET);
    if (task_self() < 0) return -1;
    Hold hold(m);
    return pjl_poll_step(m) == 1 ? 0 : -1;
}

int read_input_name(PJL_Parser* m, PortValue* v, int n) {
    if (n >= m->in_tray_count) return -1;
    int len = pjl_cell_text(m->in_trays, true, n, 0, v->text, v->size);
    if (len < 0) return -1;
    v->length = len;
    return 0;
}

int read_input_description(PJL_Parser* m, PortValue* v, int n) {
    if (n >= m->in_tray_count) return -1;
    char t[32];
    if (n == 0)
        snprintf(t, sizeof t, "Bulk feeder");
    else
        snprintf(t, sizeof t, "Cassette %d", n);
    return pjl_answer_text(v, t);
}

// Output trays count from 0, as the input trays do.
int read_output_name(PJL_Parser* m, PortValue* v, int n) {
    if (n >= m->out_tray_count) return -1;
    int len = pjl_cell_text(m->out_trays, false, n, -1, v->text, v->size);
    if (len < 0) return -1;
    v->length = len;
    return 0;
}

int read_input_capacity(PJL_Parser* m, PortValue* v, int n) {
    string_view f;
    if (!cell(m->in_trays, true, n, 3, &f)) return pjl_answer_number(v, -2);
    return pjl_answer_number(v, number_at(std::string(f).c_str(), -2));
}

int read_input_state(PJL_Parser* m, PortValue* v, int n) {
    int r = tray_state(m, n, v->no_wait != 0);
    if (r == -1) return -1;
    return pjl_answer_number(v, r);
}

// The value requests the monitor answers: codes code .. code + count - 1,
// each read with n = 0 .. count - 1.
struct PjlValueReader {
    int code;
    int count;
    int (*read)(PJL_Parser* m, PortValue* v, int n);
};

const PjlValueReader PJL_VALUE_READERS[] = {
    {PORT_REQ_STATUS_CODE, 1, read_status_code},
    {PORT_REQ_DISPLAY_TEXT, 1, read_display_text},
    {PORT_REQ_ONLINE, 1, read_online},
    {PORT_REQ_PAGE_COUNT, 1, read_page_count},
    {PORT_REQ_DISPLAY_LINES, 1, read_display_lines},
    {PORT_REQ_DISPLAY_CHARS, 1, read_display_chars},
    {PORT_REQ_DISPLAY_LINE, 4, read_display_line},
    {PORT_REQ_MEMORY, 1, read_memory},
    {PORT_REQ_SERIAL_NUMBER, 1, read_serial_number},
    {PORT_REQ_FIRMWARE, 1, read_firmware},
    {PORT_REQ_ENGINE_FIRMWARE, 1, read_engine_firmware},
    {PORT_REQ_TONER_REMAINING, 1, read_toner_remaining},
    {PORT_REQ_TONER_CAPACITY, 1, read_toner_capacity},
    {PORT_REQ_ASSET_NUMBER, 1, read_asset_number},
    {PORT_REQ_SET_ASSET_NUMBER, 1, set_asset_number},
    {PORT_REQ_TONER_LEVEL, 1, read_toner_level},
    {PORT_REQ_WASTE_TONER, 1, read_waste_toner},
    {PORT_REQ_PAGES_SINCE_CONNECT, 1, read_pages_since_connect},
    {PORT_REQ_INPUT_NAME, 4, read_input_name},
    {PORT_REQ_INPUT_DESCRIPTION, 4, read_input_description},
    {PORT_REQ_OUTPUT_NAME, 4, read_output_name},
    {PORT_REQ_OUTPUT_NAME_TOO, 4, read_output_name},
    {PORT_REQ_INPUT_CAPACITY, 4, read_input_capacity},
    {PORT_REQ_INPUT_STATE, 4, read_input_state},
};

}  // namespace

int PJL_Parser::request(int req, void* value) {
    if (!value) return -1;
    if (req == PORT_REQ_STATUS) {
        *static_cast<uint32_t*>(value) = status_word;
        return 0;
    }
    for (const PjlValueReader& r : PJL_VALUE_READERS)
        if (req >= r.code && req < r.code + r.count)
            return r.read(this, static_cast<PortValue*>(value), req - r.code);
    return -1;
}

const char* pjl_status_text(PJL_Parser* m) {
    static char text[2 * PJL_DISPLAY + 2];
    if (!m || (!m->display[0][0] && !m->display[1][0])) return "";
    snprintf(text, sizeof text, "%s/%s", m->display[0], m->display[1]);
    return text;
}

// --- Media columns ------------------------------------------------------------------------

namespace {

constexpr int MEDIA_NAME_MAX = 63;

// The "MEDIATYPE=" list of the VARIABLES text: its key line is line 0, the
// media names follow on lines 1 to the media type count, each after a tab.
// The list ends there: the lines of the variables after it are no media.
bool media_list(PJL_Parser* m, std::string* list) {
    size_t at = m->variables.find("MEDIATYPE=");
    if (at == std::string::npos) return false;
    size_t end = at;  // behind the key line and the media type count lines
    for (int i = 0; i <= m->media_type_count && end != std::string::npos; ++i) {
        end = m->variables.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    *list = m->variables.substr(at, end == std::string::npos ? end : end - at);
    return true;
}

bool media_name(PJL_Parser* m, int n, string_view* name, std::string* list) {
    if (n < 1 || n > m->media_type_count || !media_list(m, list)) return false;
    string_view line;
    if (!block_line(*list, n, &line) || !tab_field(line, 1, name)) return false;
    if (name->size() > MEDIA_NAME_MAX) *name = name->substr(0, MEDIA_NAME_MAX);
    return true;
}

// The position of the line whose text after its tab equals name; -1 when none.
int list_position(const std::string& list, string_view name) {
    string_view line, field;
    for (int i = 0; block_line(list, i, &line); ++i)
        if (tab_field(line, 1, &field) && field == name) return i;
    return -1;
}

string_view weight_text(PJL_Parser* m, string_view name) {
    std::string key = "K";
    key.append(name).append("WEIGHT");
    const char* v = key_value(m->kvariables.c_str(), key.c_str());
    return v ? string_view(v, strcspn(v, " \t\r\n")) : string_view();
}

int weight_class(PJL_Parser* m, string_view name) {
    string_view w = weight_text(m, name);
    if (w == "HEAVY") return 1;
    if (w == "LIGHT") return 2;
    if (w == "EXHEAVY") return 3;
    return 0;
}

}  // namespace

int pjl_media_cell(PJL_Parser* m, int column, int n, int32_t* number, std::string* text) {
    std::string list;
    string_view f;
    switch (column) {
        case 0: {
            if (n > m->in_tray_count || !cell(m->in_tray_states, true, n - 1, 2, &f) ||
                !media_list(m, &list))
                return 0;
            int pos = list_position(list, f);
            if (pos < 1) return 0;
            *number = pos;
            return 1;
        }
        case 1: {
            if (n > m->in_tray_count || !cell(m->in_tray_states, true, n - 1, 1, &f)) return 0;
            int pos = list_position(m->papers, f);
            if (pos < 0) return 0;
            *number = pos;
            return 1;
        }
        case 2:
            if (!media_name(m, n, &f, &list)) return 0;
            text->assign(f.data(), f.size());
            return 1;
        default:
            if (!media_name(m, n, &f, &list)) return 0;
            *number = weight_class(m, f);
            return 1;
    }
}

bool pjl_info_row(const std::string& block, bool table, int r, std::string* row) {
    string_view line;
    if (r < 0 || !block_line(block, table ? r + 1 : r, &line)) return false;
    if (!line.empty() && line[0] == '\t') line.remove_prefix(1);
    row->assign(line);
    return true;
}

std::string pjl_media_name(PJL_Parser* m, int n) {
    std::string list;
    string_view name;
    return m && media_name(m, n, &name, &list) ? std::string(name) : std::string();
}

std::string pjl_media_weight(PJL_Parser* m, const std::string& name) {
    return m ? std::string(weight_text(m, name)) : std::string();
}
