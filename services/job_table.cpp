// The print job table, the job API and the table file.
#include "services/job_table.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "board/board.h"
#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/firmware_image.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/ipv4_config.h"
#include "ports/logical_printer.h"
#include "ports/output_filter.h"
#include "ports/port_manager.h"

namespace {

constexpr const char* TABLE_FILE = "/var/JobList.1";
// The first word of the file: the layout tag of a file whose links are
// record indices ("JLI" and layout 1).  Any other first word is a foreign file.
constexpr uint32_t TABLE_TAG = 0x494c4a01;
constexpr int32_t LINK_HEAD = -1;

struct JobTable {
    Node head;
    PrintJob jobs[JOB_COUNT];
};

JobTable* g_table = nullptr;
Node g_empty_list;  // the job list when no table could be set up
int g_table_fd = -1;
Node g_listeners;
uint32_t s_job_event_serial;  // of the last event posted
char g_text[256];

// The id that follows id: ids run from 1 to INT32_MAX and then begin at 1
// again, so a table file with the largest id cannot make the count overflow.
int32_t id_after(int32_t id) {
    return id > 0 && id < INT32_MAX ? id + 1 : 1;
}

// --- The ids' reservation ("/etc/jobid") ---------------------------------------------

constexpr const char* ID_MARK_FILE = "/etc/jobid";
constexpr uint32_t ID_MARK_TAG = 0x4a494431;  // "JID1"
constexpr int ID_MARK_SLOT = 16;
constexpr int64_t ID_RANGE = INT32_MAX;  // the ids 1..INT32_MAX

// (b - a) counted forward from a to b with the wrap, 0..ID_RANGE-1.
int64_t id_distance(int32_t a, int32_t b) {
    int64_t d = (static_cast<int64_t>(b) - a) % ID_RANGE;
    return d < 0 ? d + ID_RANGE : d;
}

// The limit of this run's reservation: the ids before it, back to
// JOB_ID_BLOCK of them, are covered (0: none reserved in this run).
int32_t g_id_limit = 0;
// The generation of the slot written last, and the limit read at the load.
uint32_t g_id_generation = 0;
int32_t g_id_loaded = 0;
bool g_id_failure_said = false;

void id_slot_encode(uint8_t* out, uint32_t generation, int32_t limit) {
    put_le32(out, ID_MARK_TAG);
    put_le32(out + 4, generation);
    put_le32(out + 8, static_cast<uint32_t>(limit));
    put_le32(out + 12, crc32_update(0, out, 12));
}

// The limit of the newer valid slot, 0 when the file has none.
int32_t id_mark_read() {
    g_id_generation = 0;
    int fd = open(board_path(ID_MARK_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t image[2 * ID_MARK_SLOT] = {};
    ssize_t n = pread(fd, image, sizeof image, 0);
    close(fd);
    int32_t limit = 0;
    bool found = false;
    for (int slot = 0; slot < 2; ++slot) {
        const uint8_t* p = image + slot * ID_MARK_SLOT;
        if (n < (slot + 1) * ID_MARK_SLOT || get_le32(p) != ID_MARK_TAG ||
            get_le32(p + 12) != crc32_update(0, p, 12))
            continue;
        int32_t value = static_cast<int32_t>(get_le32(p + 8));
        uint32_t generation = get_le32(p + 4);
        if (value < 1) continue;
        if (!found || static_cast<int32_t>(generation - g_id_generation) > 0) {
            g_id_generation = generation;
            limit = value;
            found = true;
        }
    }
    if (!found && n > 0) printf("job ids: %s holds no valid mark\n", ID_MARK_FILE);
    return limit;
}

// Records limit in the slot after the last one written, through to the
// store; false when it could not be written.
bool id_mark_write(int32_t limit) {
    std::string path = board_path(ID_MARK_FILE);
    bool made = access(path.c_str(), F_OK) != 0;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_DSYNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    uint32_t generation = g_id_generation + 1;
    uint8_t slot[ID_MARK_SLOT];
    id_slot_encode(slot, generation, limit);
    bool ok =
        pwrite_all(fd, slot, sizeof slot, static_cast<off_t>((generation & 1) * ID_MARK_SLOT));
    if (ok && made) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && made) ok = sync_directory(path.c_str());  // the new file itself survives a power cut
    if (ok) g_id_generation = generation;
    return ok;
}

// The next id, reserved first when this run's reservation does not cover
// it.  A reservation that cannot be written is said once; the id is issued
// all the same (a job is not refused for it).
int32_t id_issue() {
    int32_t id = g_job_next_id;
    int64_t ahead = g_id_limit > 0 ? id_distance(id, g_id_limit) : 0;
    if (ahead < 1 || ahead > JOB_ID_BLOCK) {
        int32_t limit = job_id_advance(id, JOB_ID_BLOCK);
        if (id_mark_write(limit)) {
            g_id_limit = limit;
            g_id_failure_said = false;
        } else {
            g_id_limit = 0;
            if (!g_id_failure_said)
                printf(
                    "job ids: %s cannot be written (%s): ids from %d on may repeat after a "
                    "power cut\n",
                    ID_MARK_FILE, strerror(errno), static_cast<int>(id));
            g_id_failure_said = true;
        }
    }
    g_job_next_id = id_after(id);
    return id;
}

int32_t job_seconds_now() {
    return up_time_seconds();
}

int job_port(const PrintJob* job) {
    return job->direct ? job->lp : g_job_lp_ops->port_of(job->lp);
}

// A job found its printer held: the job that holds it ends when its client
// stalled (job_end_if_stalled).
void end_stalled_holder(PrintJob* waiter);

// The places in line of the jobs that wait for a printer: each new waiter
// takes the next number.
int g_answers_due = 0;  // job_answer_due_begin() without its end yet
uint64_t g_wait_turns = 0;
// Looks at the holders of the printers that jobs wait for, while any waits.
Timer g_wait_timer;

// A job that waits for its printer and has tried lately.
bool waits_now(const PrintJob* job, Tick now) {
    return job->wait_turn != 0 && (job->state == JOB_FREE || job->state == JOB_PENDING) &&
           job->link.is_linked() && now - job->wait_seen <= JOB_WAIT_STALE_TICKS;
}

// --- File image ---------------------------------------------------------------------

int32_t gets32(const uint8_t* p) {
    return static_cast<int32_t>(get_le32(p));
}

void get_text(char* dst, size_t size, const uint8_t* p) {
    memcpy(dst, p, size);
    dst[size - 1] = '\0';  // a text that fills its field is cut, never unterminated
}

void job_record_decode(PrintJob* job, const uint8_t* in) {
    job->id = gets32(in + 12);
    get_text(job->printer_uri, sizeof job->printer_uri, in + 16);
    get_text(job->name, sizeof job->name, in + 80);
    get_text(job->user, sizeof job->user, in + 208);
    job->state = gets32(in + 240);
    job->reason = gets32(in + 244);
    job->created = gets32(in + 252);
    job->processing = gets32(in + 256);
    job->completed = gets32(in + 260);
    job->ipp_version = gets32(in + 264);
    get_text(job->host, sizeof job->host, in + 268);
    job->kind = gets32(in + 332);
    job->bytes = get_le32(in + 336) | (static_cast<uint64_t>(get_le32(in + 340)) << 32);
    job->pages = gets32(in + 344);
    job->accounted[0] = in[348] ? 1 : 0;
    job->accounted[1] = in[349] ? 1 : 0;
    job->spare_key = gets32(in + 352);
    job->lp = gets32(in + 356);
    job->owner = -1;  // a task of an earlier run owns nothing now
    job->direct = in[364] ? 1 : 0;
    job->banner = in[365] ? 1 : 0;
    // Byte 366: 0x02 says the flag was recorded, bit 0 holds it.  Tables of
    // earlier builds have 0 there (it was padding): their jobs count as
    // answered, so that none of them vanishes from IPP.
    job->answered_ok = static_cast<uint8_t>((in[366] & 0x02) ? (in[366] & 1) : 1);
    job->loaded = 1;
    if (job->state < 0 || job->state > JOB_COMPLETED) job->state = JOB_FREE;
    if (job->lp < 0 || job->lp >= PORT_MAX) job->lp = 0;
}

// A fresh table: every record cleared and linked in table order.
void table_fresh(JobTable* t) {
    for (auto& job : t->jobs) {
        job.link.unlink();
        job_clear(&job);
        job.reason = 0;
        job.ipp_version = 0;
        job.banner = 0;
        job.lp = 0;
        Node::append(&t->head, &job.link);
    }
}

// Rebuilds the list from a file image; 0 when the image is not a table of
// this layout (then nothing in t is linked).
int table_decode(JobTable* t, const uint8_t* image, ssize_t length) {
    if (length != JOB_TABLE_FILE_SIZE || get_le32(image) != TABLE_TAG) return 0;
    int32_t order[JOB_COUNT];
    bool seen[JOB_COUNT] = {};
    int n = 0;
    int32_t at = gets32(image + 4);  // head's next
    int32_t prev = LINK_HEAD;
    while (at != LINK_HEAD) {
        if (at < 0 || at >= JOB_COUNT || seen[at] || n == JOB_COUNT) return 0;
        const uint8_t* rec = image + 16 + at * JOB_RECORD_SIZE;
        if (gets32(rec + 4) != prev || get_le32(rec + 8) != 1) return 0;
        seen[at] = true;
        order[n++] = at;
        prev = at;
        at = gets32(rec);
    }
    if (gets32(image + 8) != prev) return 0;
    for (int i = 0; i < n; ++i) {
        PrintJob* job = &t->jobs[order[i]];
        job_record_decode(job, image + 16 + order[i] * JOB_RECORD_SIZE);
        Node::append(&t->head, &job->link);
    }
    for (int i = 0; i < JOB_COUNT; ++i) {  // unlinked records go to the free end
        if (seen[i]) continue;
        job_clear(&t->jobs[i]);
        Node::append(&t->head, &t->jobs[i].link);
    }
    return 1;
}

void table_after_load(JobTable* t) {
    int32_t now = job_seconds_now();
    g_job_next_id = 1;
    bool newest = true;
    for (Node* n = t->head.next; n != &t->head; n = n->next) {
        PrintJob* job = job_of(n);
        if (newest && job->id > 0 && job->state > JOB_FREE) {
            g_job_next_id = id_after(job->id);
            newest = false;
        }
        if (job_in_use(job)) {  // the program ended during this job
            job->state = JOB_ABORTED;
            job->completed = now;
            job->reason = JOB_REASON_ABORTED_BY_SYSTEM;
        } else if (job_final(job)) {
            for (int r = 0; r < 2; ++r)
                if (!job->accounted[r]) ++g_job_unaccounted[r];
        }
    }
    // Ids may have been issued after the table was saved last (the program
    // ended without its stop): the reservation says how far.
    g_id_limit = 0;
    g_id_loaded = id_mark_read();
    if (g_id_loaded > 0 && job_id_later(g_id_loaded, g_job_next_id)) g_job_next_id = g_id_loaded;
}

// --- The logical printers behind the seam -----------------------------------------

int lp_open(int lp, int flags, int id) {
    return lp_job_open(lp, flags, id) >= 0 ? 1 : 0;
}

int lp_write(int lp, BufDesc* d) {
    return lp_output_filter(lp, d);
}

int lp_close(int lp, int direct) {
    return lp_job_close(lp, direct) == LP_CLOSE_LOST ? 0 : 1;
}

int lp_port(int lp) {
    return lp_job_port(lp);
}

}  // namespace

const JobLpOps g_job_lp_default = {lp_open, lp_write, lp_close, lp_port, nullptr};
const JobLpOps* g_job_lp_ops = &g_job_lp_default;

PrintJob g_job_dummy;
int32_t g_job_next_id = 1;
int32_t g_job_unaccounted[2] = {0, 0};

int32_t job_id_advance(int32_t id, int32_t count) {
    int64_t from = id >= 1 ? id - 1 : 0;
    return static_cast<int32_t>((from + (count > 0 ? count : 0)) % ID_RANGE + 1);
}

int job_id_later(int32_t a, int32_t b) {
    int64_t d = id_distance(b, a);
    return d > 0 && d < ID_RANGE / 2 ? 1 : 0;
}

int32_t job_id_mark() {
    return g_id_limit > 0 ? g_id_limit : g_id_loaded;
}

Node* job_list() {
    return g_table ? &g_table->head : &g_empty_list;
}

PrintJob* job_of(Node* n) {
    return reinterpret_cast<PrintJob*>(reinterpret_cast<char*>(n) - offsetof(PrintJob, link));
}

int job_index(const PrintJob* job) {
    if (!g_table || job < g_table->jobs || job >= g_table->jobs + JOB_COUNT) return -1;
    return static_cast<int>(job - g_table->jobs);
}

PrintJob* job_at(int index) {
    return g_table && index >= 0 && index < JOB_COUNT ? &g_table->jobs[index] : nullptr;
}

// The file image is the same on the board and on any other machine: 32-bit
// little-endian words, the 64-bit byte count as two words, and the texts as
// the records' own arrays, each filling the room between its neighbours.
static_assert(sizeof(PrintJob::printer_uri) == 80 - 16 && sizeof(PrintJob::name) == 208 - 80 &&
                  sizeof(PrintJob::user) == 240 - 208 && sizeof(PrintJob::host) == 332 - 268,
              "the record's texts fill their fields of the image");
static_assert(sizeof(PrintJob::bytes) == 8 && 367 <= JOB_RECORD_SIZE && JOB_RECORD_SIZE == 368 &&
                  JOB_TABLE_FILE_SIZE == 23568,
              "the table file holds 64 records of 368 bytes behind its 16-byte head");

void job_record_encode(const PrintJob* job, int32_t next, int32_t prev, uint8_t* out) {
    memset(out, 0, JOB_RECORD_SIZE);
    put_le32(out, static_cast<uint32_t>(next));
    put_le32(out + 4, static_cast<uint32_t>(prev));
    put_le32(out + 8, job->link.is_linked() ? 1 : 0);
    put_le32(out + 12, static_cast<uint32_t>(job->id));
    memcpy(out + 16, job->printer_uri, sizeof job->printer_uri);
    memcpy(out + 80, job->name, sizeof job->name);
    memcpy(out + 208, job->user, sizeof job->user);
    put_le32(out + 240, static_cast<uint32_t>(job->state));
    put_le32(out + 244, static_cast<uint32_t>(job->reason));
    put_le32(out + 252, static_cast<uint32_t>(job->created));
    put_le32(out + 256, static_cast<uint32_t>(job->processing));
    put_le32(out + 260, static_cast<uint32_t>(job->completed));
    put_le32(out + 264, static_cast<uint32_t>(job->ipp_version));
    memcpy(out + 268, job->host, sizeof job->host);
    put_le32(out + 332, static_cast<uint32_t>(job->kind));
    put_le32(out + 336, static_cast<uint32_t>(job->bytes));
    put_le32(out + 340, static_cast<uint32_t>(job->bytes >> 32));
    put_le32(out + 344, static_cast<uint32_t>(job->pages));
    out[348] = job->accounted[0];
    out[349] = job->accounted[1];
    put_le32(out + 352, static_cast<uint32_t>(job->spare_key));
    put_le32(out + 356, static_cast<uint32_t>(job->lp));
    put_le32(out + 360, static_cast<uint32_t>(job->owner));
    out[364] = job->direct;
    out[365] = job->banner;
    out[366] = static_cast<uint8_t>(0x02 | (job->answered_ok ? 1 : 0));
}

// --- Table ----------------------------------------------------------------------------

void job_table_load() {
    job_table_reset();
    auto* t = new (std::nothrow) JobTable;
    if (!t) {
        printf("job table: no memory, jobs cannot be recorded\n");
        return;
    }
    std::string path = board_path(TABLE_FILE);
    int fd = open(path.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
    bool loaded = false;
    if (fd >= 0) {
        auto* image = new (std::nothrow) uint8_t[JOB_TABLE_FILE_SIZE + 1];
        ssize_t n = image ? read(fd, image, JOB_TABLE_FILE_SIZE + 1) : -1;
        if (n > 0 && image && table_decode(t, image, n)) {
            loaded = true;
        } else {
            if (n > 0)
                printf(
                    "job table: %s is not a job table of this layout (%zd bytes), started afresh\n",
                    TABLE_FILE, n);
            close(fd);
            unlink(path.c_str());
            fd = -1;
        }
        delete[] image;
    }
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_DSYNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("job table: cannot create %s, jobs cannot be recorded\n", TABLE_FILE);
        delete t;
        return;
    }
    g_table = t;
    g_table_fd = fd;
    if (!loaded) table_fresh(t);
    table_after_load(t);
}

void job_table_init() {
    job_table_load();
}

int job_table_save(int keep_open) {
    int result = -1;
    if (g_table && g_table_fd >= 0) {
        auto* image = new (std::nothrow) uint8_t[JOB_TABLE_FILE_SIZE]();
        if (image) {
            put_le32(image, TABLE_TAG);
            Node* head = &g_table->head;
            auto index_of = [&](Node* n) { return n == head ? LINK_HEAD : job_index(job_of(n)); };
            put_le32(image + 4, static_cast<uint32_t>(index_of(head->next)));
            put_le32(image + 8, static_cast<uint32_t>(index_of(head->prev)));
            put_le32(image + 12, 1);
            for (int i = 0; i < JOB_COUNT; ++i) {
                PrintJob* job = &g_table->jobs[i];
                int32_t next = LINK_HEAD, prev = LINK_HEAD;
                if (job->link.is_linked()) {
                    next = index_of(job->link.next);
                    prev = index_of(job->link.prev);
                }
                job_record_encode(job, next, prev, image + 16 + i * JOB_RECORD_SIZE);
            }
            if (pwrite(g_table_fd, image, JOB_TABLE_FILE_SIZE, 0) == JOB_TABLE_FILE_SIZE)
                result = 0;
            delete[] image;
        }
    }
    if (!keep_open && g_table) {
        // The orderly stop: the next start goes on at the exact next id.
        // An id issued after this (a job still starting during the stop)
        // reserves again.
        if (id_mark_write(g_job_next_id)) {
            g_id_limit = 0;
        } else {
            printf("job ids: %s cannot be written (%s)\n", ID_MARK_FILE, strerror(errno));
            result = -1;
        }
    }
    if (!keep_open && g_table_fd >= 0) {
        // Only the file is closed: tasks that still run a job during the
        // shut-down hold records of the table, so it stays in memory.
        close(g_table_fd);
        g_table_fd = -1;
    }
    return result;
}

void job_table_close() {
    job_table_save(0);
}

void job_table_reset() {
    timer_cancel(&g_wait_timer);
    if (g_table_fd >= 0) close(g_table_fd);
    g_table_fd = -1;
    if (g_table) {
        for (auto& job : g_table->jobs) job.link.unlink();
        delete g_table;
    }
    g_table = nullptr;
    g_job_next_id = 1;
    g_id_limit = 0;
    g_id_generation = 0;
    g_id_loaded = 0;
    g_id_failure_said = false;
    g_job_unaccounted[0] = g_job_unaccounted[1] = 0;
}

// --- Records --------------------------------------------------------------------------

int job_in_use(const PrintJob* job) {
    return job->state >= 2 && job->state <= JOB_STOPPED;
}

int job_final(const PrintJob* job) {
    return job->state >= JOB_CANCELED;
}

PrintJob* job_take() {
    Node* head = job_list();
    for (Node* n = head->prev; n != head; n = n->prev) {
        PrintJob* job = job_of(n);
        // A job ended early keeps its record until its task lets the
        // printer go, and a job that waits for its printer keeps its own
        // while other jobs come and go (it is still JOB_FREE then).
        if (job->holding || job->wait_turn != 0) continue;
        if (job->state <= JOB_FREE || job->state >= JOB_CANCELED) {
            n->unlink();
            return job;
        }
    }
    return &g_job_dummy;
}

PrintJob* job_init(PrintJob* job, int lp) {
    job->lp = lp;
    job_clear(job);
    if (job != &g_job_dummy) {
        job->link.unlink();
        Node::insert_before(job_list()->next, &job->link);
    }
    return job;
}

void job_clear(PrintJob* job) {
    job->state = JOB_FREE;
    job->id = 0;
    job->printer_uri[0] = job->name[0] = job->host[0] = '\0';
    text_copy(job->user, sizeof job->user, "anonymous");
    job->created = job->processing = job->completed = -1;
    job->bytes = 0;
    job->pages = 0;
    job->kind = JOB_KIND_UNSET;
    job->spare_key = -1;
    job->owner = -1;
    job->direct = 0;
    job->accounted[0] = job->accounted[1] = 0;
    job->loaded = 0;
    job->holding = 0;
    job->claimed = 0;
    job->client = nullptr;
    job->first_data = 0;
    job->wait_turn = 0;
    job->wait_seen = 0;
    job->client_base = 0;
    job->unsized = 0;
    job->cancel_asked = 0;
    job->answered_ok = 0;
    job->asked = 0;
    job->held = 0;
    job->sink_fd = -1;
    if (job == &g_job_dummy) job->state = 0;
}

void job_set_name(PrintJob* job, const char* text) {
    text_copy(job->name, sizeof job->name, text);
}
void job_set_host(PrintJob* job, const char* text) {
    text_copy(job->host, sizeof job->host, text);
}
void job_set_user(PrintJob* job, const char* text) {
    text_copy(job->user, sizeof job->user, text);
}

void job_discard(PrintJob* job) {
    if (job == &g_job_dummy) return;
    job->wait_turn = 0;
    job->state = JOB_FREE;
    job->link.unlink();
}

void job_release(PrintJob* job) {
    if (job == &g_job_dummy) return;
    job->wait_turn = 0;
    job->link.unlink();
    Node::append(job_list(), &job->link);
}

PrintJob* job_find(int32_t id) {
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        PrintJob* job = job_of(n);
        if (job->state > 2 && job->id == id) return job;
    }
    return nullptr;
}

const char* job_uri(const PrintJob* job) {
    snprintf(g_text, sizeof g_text, "%s/job%d", job->printer_uri, job->id);
    return g_text;
}

const char* job_printer_uri(const PrintJob* job) {
    return job->printer_uri;
}

const char* job_user_at_host(const PrintJob* job) {
    snprintf(g_text, sizeof g_text, "%s%s%s", job->user, job->user[0] ? "@" : "", job->host);
    return g_text;
}

// --- States -----------------------------------------------------------------------------

namespace {
void set_state(PrintJob* job, int32_t state) {
    if (job->state == state) return;
    job_post_event(state, job->state, job->id);
    job->state = state;
}
}  // namespace

void job_set_pending(PrintJob* job) {
    if (job->state == JOB_HELD || job->state < JOB_PENDING) set_state(job, JOB_PENDING);
}

void job_set_processing(PrintJob* job) {
    if (job->state == JOB_PENDING) {
        job->processing = job_seconds_now();
        set_state(job, JOB_PROCESSING);
    } else if (job->state == JOB_STOPPED) {
        printf("job %d processing again\n", job->id);
        set_state(job, JOB_PROCESSING);
    }
}

void job_set_stopped(PrintJob* job) {
    if (job->state != JOB_PROCESSING) return;
    printf("job %d processing-stopped: the port took nothing for %lld ticks\n", job->id,
           static_cast<long long>(JOB_STALL_TICKS));
    set_state(job, JOB_STOPPED);
}

void job_stall(PrintJob* job) {
    job_set_stopped(job);
}

void job_stall_timer(int32_t, uint32_t argument) {
    PrintJob* job = job_at(static_cast<int>(argument));
    if (job) job_set_stopped(job);
}

void job_cancel(PrintJob* job) {
    if (job_final(job)) return;
    if (job->owner >= 0) task_post(job->owner, EV_ABORT);
    set_state(job, JOB_CANCELED);
    job->completed = job_seconds_now();
}

void job_cancel_asked(PrintJob* job) {
    if (job_final(job)) return;
    job->cancel_asked = 1;
    job_cancel(job);
}

void job_abort(PrintJob* job) {
    if (job_final(job)) return;
    set_state(job, JOB_ABORTED);
    job->completed = job_seconds_now();
    job->reason = JOB_REASON_ABORTED_BY_SYSTEM;
}

void job_complete(PrintJob* job) {
    if (job_final(job)) return;
    set_state(job, JOB_COMPLETED);
    job->completed = job_seconds_now();
}

// --- Port -------------------------------------------------------------------------------

void job_count_for_accounting() {
    if (g_accounting_task < 0) return;  // nobody reports finished jobs
    const uint16_t limits[2] = {g_params.nf_mAccHistCnt1, g_params.nf_mAccHistCnt2};
    for (int r = 0; r < 2; ++r) {
        ++g_job_unaccounted[r];
        if (g_job_unaccounted[r] >= limits[r] || g_job_unaccounted[r] > JOB_COUNT - 1)
            task_post(g_accounting_task, EV_ACCOUNTING);
    }
}

namespace {

// A job of the same port that waits and began to wait before job (any
// such job, while job has no place yet).
bool turn_ahead(const PrintJob* job, int port, Tick now) {
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        const PrintJob* other = job_of(n);
        if (other == job || !waits_now(other, now) || job_port(other) != port) continue;
        if (job->wait_turn == 0 || other->wait_turn < job->wait_turn) return true;
    }
    return false;
}

void wait_timer_fire(int32_t, uint32_t) {
    Tick now = ticks_now();
    bool waiting = false;
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        PrintJob* job = job_of(n);
        if (!waits_now(job, now)) continue;
        waiting = true;
        end_stalled_holder(job);
    }
    if (waiting) timer_arm(&g_wait_timer, JOB_WAIT_CHECK_TICKS);
}

// The job could not have its printer: it waits in line from now on (its
// place kept from its first try), the holder is looked at, and the timer
// looks on while jobs wait.
int refuse_start(PrintJob* job) {
    end_stalled_holder(job);
    if (!g_wait_timer.link.is_linked())
        timer_start(&g_wait_timer, JOB_WAIT_CHECK_TICKS, wait_timer_fire, 0, 0);
    return 0;
}

}  // namespace

int job_start(PrintJob* job, int flags) {
    if (job == &g_job_dummy) return 0;
    if (job->state != JOB_FREE && job->state != JOB_PENDING) return 0;
    const JobLpOps& ops = *g_job_lp_ops;
    if (job->state == JOB_FREE) job->direct = (flags & JOB_DIRECT) ? 1 : 0;
    // The binary PostScript protocol of the logical printer; added on every
    // call, so that a job that waited for its port keeps it.
    if (!job->direct && job->lp >= 0 && job->lp < LP_COUNT && g_params.lp[job->lp].binary_ps)
        flags |= JOB_BINARY_PS;
    Tick now = ticks_now();
    int port = job_port(job);
    bool behind = port >= 0 && turn_ahead(job, port, now);
    if (job->wait_turn == 0) job->wait_turn = ++g_wait_turns;
    job->wait_seen = now;
    if (behind) return refuse_start(job);
    if (job->state == JOB_FREE) {
        if (!ops.open(job->lp, flags | JOB_PROBE, -1)) return refuse_start(job);
        job->id = id_issue();
        job->created = job_seconds_now();
        job_set_pending(job);
        job->bytes = 0;
    }
    if (!ops.open(job->lp, flags & ~JOB_PROBE, job->id)) return refuse_start(job);
    job->wait_turn = 0;
    job->owner = task_self();
    job->holding = 1;
    job->claimed = ticks_now();
    job->client = nullptr;
    return 1;
}

void job_take_place(PrintJob* job) {
    if (job == &g_job_dummy || job->wait_turn != 0) return;
    job->wait_turn = ++g_wait_turns;
    job->wait_seen = ticks_now() - JOB_WAIT_STALE_TICKS - 1;
}

int job_wait_for_printer(PrintJob* job, int flags, Connection* client, int64_t keep_from) {
    // The client is looked at before every try once the job waits: one
    // that is gone never takes the printer from the jobs behind it.  A job
    // that finds its printer free at once takes it whatever its client did
    // meanwhile, and ends as its data does (a document cut short aborts).
    for (;;) {
        if (job->wait_turn != 0 && client && conn_peer_gone(client, keep_from)) break;
        if (job_start(job, flags)) return 1;
        if (task_self() < 0 || job == &g_job_dummy ||
            (job->state != JOB_FREE && job->state != JOB_PENDING))
            break;
        if (task_wait(EV_ABORT, JOB_WAIT_RETRY_TICKS) & EV_ABORT) break;
    }
    job->wait_turn = 0;
    return 0;
}

namespace {
void end_stalled_holder(PrintJob* waiter) {
    int port = job_port(waiter);
    if (port < 0) return;
    Node* head = job_list();
    for (Node* n = head->next; n != head; n = n->next) {
        PrintJob* job = job_of(n);
        if (job != waiter && job->holding && job_port(job) == port) {
            job_end_if_stalled(job);
            return;
        }
    }
}
}  // namespace

Tick job_first_data_ticks(Tick own) {
    long seconds = static_cast<long>((own != 0 ? own : JOB_FIRST_DATA_TICKS) / TICKS_PER_SECOND);
    board_wait_setting("FIRST_DATA_SECONDS", &seconds);
    return static_cast<Tick>(seconds) * TICKS_PER_SECOND;
}

void job_set_client(PrintJob* job, Connection* client) {
    if (job == &g_job_dummy) return;
    job->client = client;
    job->client_base = client ? conn_bytes_arrived(client) : 0;
    job->kept_seen = 0;
    job->kept = 0;
    job->kept_queued = 0;
    job->queued_seen = 0;
}

namespace {
// 1 while data of the job is still on its way to the printer: held by its
// way in, queued at its port, or unsent on the descriptor written past the
// port.
bool job_table_data_queued(const PrintJob* job) {
    if (job->held > 0) return true;
    if (job->sink_fd >= 0) {
        int unsent = 0;
        if (dev_ioctl(job->sink_fd, TIOCOUTQ, &unsent) == 0 && unsent > 0) return true;
    }
    int port = job_port(job);
    if (port < 0) return false;
    return g_job_lp_ops->queued ? g_job_lp_ops->queued(port) != 0 : port_writes_pending(port) != 0;
}
}  // namespace

int job_end_if_stalled(PrintJob* job) {
    if (!job || !job->holding || !job->client || job_final(job)) return 0;
    // The administrator's bound for a silent client, when set, is also the
    // bound of the waits that add up.
    Tick own_bound = static_cast<Tick>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
    Connection* c = job->client;
    if (c->cut) return 0;
    // The time the printer waits for this client counts from the first
    // look that finds a job behind it; a pause with none starts it afresh.
    // The task's waits between two looks add up only when neither look
    // found data of the job queued for the printer: a wait while the
    // printer still prints what the client sent keeps nobody waiting.
    Tick now = ticks_now();
    Tick waited = conn_read_waited(c);
    bool queued = job_table_data_queued(job);
    if (job->kept_seen == 0 || now - job->kept_seen > JOB_WAIT_STALE_TICKS)
        job->kept = 0;
    else if (!queued && !job->kept_queued)
        job->kept += std::max<Tick>(waited - job->kept_waited, 0);
    job->kept_waited = waited;
    job->kept_seen = std::max<Tick>(now, 1);
    job->kept_queued = queued ? 1 : 0;
    if (queued) job->queued_seen = job->kept_seen;
    Tick kept = job->kept;
    // Only a task that waits for its client now, with nothing of the job
    // left to print: one held by a printer that takes nothing, or a printer
    // still busy with its data, has a client that is not to blame.
    if (c->read_wait_since == 0 || queued) return 0;
    // Bytes that came before the job got the printer were sent while the
    // client could not know when it would be served: they show nothing of
    // it now.  Only a client that ends its data by its close (unsized) has
    // them as its job's data.
    bool sent_since = conn_bytes_arrived(c) > job->client_base;
    Tick since = job->claimed;
    Tick bound = job_first_data_ticks(job->first_data);
    if (sent_since || (job->unsized && job->bytes > 0)) {
        since = std::max(c->last_read, job->claimed);
        if (job->bytes != 0) bound = service_stall_ticks();
    }
    since = std::max(since, job->queued_seen);
    Tick silent = now - since;
    if (own_bound == 0 && silent >= bound) {
        printf(
            "job %d from %s: no data from the client for %lld s while another job waits for "
            "the printer, aborted\n",
            job->id, log_text(job->host), static_cast<long long>(silent / TICKS_PER_SECOND));
    } else if (kept >= (own_bound != 0 ? own_bound : service_stall_ticks())) {
        printf(
            "job %d from %s: the printer waited for data from the client for %lld s in all "
            "while another job waits for the printer, aborted\n",
            job->id, log_text(job->host), static_cast<long long>(kept / TICKS_PER_SECOND));
    } else {
        return 0;
    }
    job_abort(job);
    conn_cut(c);
    return 1;
}

void job_wait_none_holding(Tick bound, bool live_ports) {
    const Tick start = ticks_now();
    // Every job that holds its printer while the stop waits is told to end,
    // once: a job whose port had nothing queued was not told by its stop
    // (its task waits for its client), and a job that waited may take its
    // printer during the wait, given back by a holder that ended (or left
    // running when the ports were left to the exit).  Each ends and its way
    // in tells its client before the connections close.  While the ports
    // run on, the wait also lasts, within its bound, while a job waits for
    // its printer: one that takes it then is told as well.
    int32_t told[JOB_COUNT] = {};  // the id each record's task was told of
    for (;;) {
        int holding = 0, waiting = 0;
        const Tick now = ticks_now();
        for (int i = 0; i < JOB_COUNT; ++i) {
            PrintJob* job = job_at(i);
            if (job && live_ports && waits_now(job, now)) ++waiting;
            if (!job || !job->holding) continue;
            ++holding;
            if (job->owner >= 0 && told[i] != job->id) {
                task_post(job->owner, EV_ABORT);
                told[i] = job->id;
            }
        }
        if (holding == 0 && waiting == 0 && g_answers_due == 0) return;
        if (now - start >= bound) {
            printf(
                "stop: %d jobs still hold their printers, %d wait for one, %d answers still due "
                "after %lld s\n",
                holding, waiting, g_answers_due, static_cast<long long>(bound / TICKS_PER_SECOND));
            return;
        }
        task_wait(0, JOB_STOP_POLL_TICKS);
    }
}

void job_answer_due_begin() {
    ++g_answers_due;
}

void job_answer_due_end() {
    if (g_answers_due > 0) --g_answers_due;
}

int job_wait_printed(PrintJob* job, Tick bound, int (*waited)(void*), void* arg) {
    if (job == &g_job_dummy || task_self() < 0) return 1;
    const Tick first = ticks_now();
    Tick start = first;
    const int port = job_port(job);
    while (!job_final(job) && port_writes_pending(port)) {
        if (ticks_now() - start >= bound) {
            if (waited && waited(arg)) {
                if (start == first)
                    printf("job %d: still printing after %lld s, its client still waits\n", job->id,
                           static_cast<long long>(bound / TICKS_PER_SECOND));
                start = ticks_now();
                continue;
            }
            printf("job %d: still printing after %lld s, its client is answered now\n", job->id,
                   static_cast<long long>((start == first ? bound : ticks_now() - first) /
                                          TICKS_PER_SECOND));
            return 0;
        }
        // The port's write-space event tells of its progress; the poll
        // covers a port that tells nobody.
        if (task_wait(EV_ABORT | EV_WRITE_SPACE, JOB_PRINTED_POLL_TICKS) & EV_ABORT) {
            task_post(task_self(), EV_ABORT);  // the close's drain and job_finish look at it
            return 1;
        }
    }
    return 1;
}

void job_finish(PrintJob* job) {
    if (job == &g_job_dummy) return;
    if ((job->state == JOB_CANCELED || job->state == JOB_ABORTED) && job->owner >= 0)
        task_post(job->owner, EV_ABORT);
    // A write that fails while the port drains at the close is found only
    // here: the job did not reach the printer whole.
    int whole = g_job_lp_ops->close(job->lp, job->direct);
    task_events_take(EV_ABORT);
    if (!whole && !job_final(job)) {
        printf("job %d: data lost at the printer, aborted\n", job->id);
        job_abort(job);
    }
    job_complete(job);
    job->holding = 0;
    job->client = nullptr;
    job_count_for_accounting();
}

int job_write(PrintJob* job, BufDesc* buffer) {
    job_set_processing(job);
    if (job->direct) return job_write_direct(job, buffer);
    if (job->state != JOB_PROCESSING) {
        buf_release(buffer);
        return 1;
    }
    Timer stall;
    int index = job_index(job);
    if (index >= 0)
        timer_start(&stall, JOB_STALL_TICKS, job_stall_timer, 0, static_cast<uint32_t>(index));
    int32_t length = buffer->length;
    bool aborted = (task_events_take(EV_ABORT) & EV_ABORT) != 0;
    if (aborted || !g_job_lp_ops->write(job->lp, buffer)) {
        timer_cancel(&stall);
        buf_release(buffer);
        job_abort(job);
        return 0;
    }
    timer_cancel(&stall);
    job->bytes += static_cast<uint64_t>(length);
    job_set_processing(job);  // moves again after a stall
    job_turn_moved(length);
    return 1;
}

int job_write_direct(PrintJob* job, BufDesc* buffer) {
    if (job->state != JOB_PROCESSING) {
        buf_release(buffer);
        return 0;
    }
    int32_t length = buffer->length;
    int r = port_write(job->lp, buffer);
    if (!r) {
        buf_release(buffer);
        job_abort(job);
        return 0;
    }
    job->bytes += static_cast<uint64_t>(length);
    job_turn_moved(length);
    return r;
}

int job_add_bytes(PrintJob* job, int64_t count, int ok) {
    if (job->state <= JOB_HELD && job->bytes == 0) job_set_processing(job);
    if (job->state != JOB_PROCESSING) return 1;
    if (ok) {
        job->bytes += static_cast<uint64_t>(count);
        job_turn_moved(count);
        return 1;
    }
    job_abort(job);
    return 0;
}

void job_turn_moved(int64_t bytes) {
    static uint64_t turn = 0;
    static int64_t moved = 0;
    if (task_self() < 0) return;
    if (task_turn() != turn) {  // the task has given up the processor since
        turn = task_turn();
        moved = 0;
    }
    moved += bytes;
    if (moved < JOB_TURN_BYTES) return;
    moved = 0;
    task_yield();
}

// --- Listeners ----------------------------------------------------------------------------

void job_event_register(JobEventQueue* q) {
    q->link.unlink();
    Node::append(&g_listeners, &q->link);
}

void job_event_post(JobEventQueue* q, JobEvent e) {
    // A full queue drops the event but still gets its task: when creating
    // it failed before, this is the next try, or nothing would empty the queue.
    if (q->count < JOB_EVENTS_HELD) {
        q->events[q->write_pos] = e;
        q->write_pos = (q->write_pos + 1) % (JOB_EVENTS_HELD + 1);
        ++q->count;
    }
    job_event_wake(q);
}

void job_event_wake(JobEventQueue* q) {
    if (q->entry) task_start_or_wake(&q->task, q->entry, q->stack, 0, q->task_name);
}

int job_event_pop(JobEventQueue* q, JobEvent* out) {
    if (q->count == 0) return 0;
    *out = q->events[q->read_pos];
    q->read_pos = (q->read_pos + 1) % (JOB_EVENTS_HELD + 1);
    --q->count;
    return 1;
}

void job_post_event(int32_t new_state, int32_t old_state, int32_t id) {
    if (new_state == old_state) return;
    if (++s_job_event_serial == 0) s_job_event_serial = 1;
    for (Node* n = g_listeners.next; n != &g_listeners; n = n->next) {
        auto* q = reinterpret_cast<JobEventQueue*>(reinterpret_cast<char*>(n) -
                                                   offsetof(JobEventQueue, link));
        job_event_post(q, JobEvent{id, new_state, s_job_event_serial});
    }
}

uint32_t job_event_serial() {
    return s_job_event_serial;
}

void job_events_reset() {
    node_list_destroy(&g_listeners);
}

const char* job_state_text(int32_t state) {
    switch (state) {
        case JOB_CANCELED:
            return "canceled";
        case JOB_ABORTED:
            return "aborted";
        case JOB_COMPLETED:
            return "completed";
        default:
            return "unfinished";
    }
}

const char* job_kind_text(int32_t kind) {
    static const char* const kinds[] = {
        "IPP",       "TCP/IP", "LPR",         "FTP",     "NetBIOS",        "HTTP",
        "ThinPrint", "EMail",  "ThinPrintCS", "Unknown", "LRS-SecurePrint"};
    return kind >= 0 && kind <= 10 ? kinds[kind] : "";
}

int job_cut(const PrintJob* job) {
    if (!job || job == &g_job_dummy) return 0;
    if (job->state == JOB_ABORTED) return 1;
    return job->state == JOB_CANCELED && !job->cancel_asked ? 1 : 0;
}

void job_log_cut(const char* server, const PrintJob* job, const char* answer) {
    if (!job_cut(job)) return;
    printf("%s: job %d cut: not printed whole, %s\n", server, job->id, answer);
}

void job_log_end(const char* server, const PrintJob* job) {
    printf("%s: job %d from %s %s, %llu bytes, %d pages\n", server, job->id, log_text(job->host),
           job_state_text(job->state), static_cast<unsigned long long>(job->bytes), job->pages);
    printf("%s: job %d kind %s, document \"%s\", user \"%s\", reason %d\n", server, job->id,
           job_kind_text(job->kind), log_text(job->name), log_text(job->user), job->reason);
}

int job_status_lines(char* buffer, size_t size, int type) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    if (type == 1) return 0;
    size_t len = 0;
    Node* head = job_list();
    for (Node* n = head->next; n != head && len + 1 < size; n = n->next) {
        PrintJob* job = job_of(n);
        if (job->state <= JOB_FREE) continue;
        const char* kind = job_kind_text(job->kind);
        int w =
            snprintf(buffer + len, size - len,
                     "job %d state %d kind %s bytes %llu pages %d host %s\n", job->id, job->state,
                     kind, static_cast<unsigned long long>(job->bytes), job->pages, job->host);
        if (w < 0 || static_cast<size_t>(w) >= size - len) {
            buffer[len] = '\0';
            break;
        }
        len += static_cast<size_t>(w);
    }
    return static_cast<int>(len);
}
