// The ThinPrint server.
#include "services/thinprint.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "ports/logical_printer.h"
#include "services/job_table.h"
#include "services/tcp_print.h"

ThinPrintSlots g_tp_slots;

namespace {

constexpr Tick SLOT_WAIT_TICKS = 3000;  // a print waiting for the slot hears 2 this often
constexpr Tick PORT_WAIT_TICKS = 100;   // ... and while the port is busy, this often
constexpr Tick PORT_RETRY_TICKS = 10;   // the printer task tries the busy port this often
constexpr Tick BLOCK_WAIT_TICKS = 500;
constexpr Tick KEEP_ALIVE_TICKS = 3000;  // 2 to the client while the blocks wait
constexpr Tick ALLOC_RETRY_TICKS = 500;
constexpr int STACK_PRINTER = 1024;
constexpr uint8_t VERSION_ANSWER[] = {0x01, 0x78, 0x7D, 0x00, 0x00};

Tick thinprint_read_timeout() {
    return static_cast<Tick>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
}

// --- Block buffers ---------------------------------------------------------------------

// Takes a free block buffer of the slot, waiting (2 goes to the client
// every KEEP_ALIVE_TICKS); false when the client is gone.
bool block_take(ConnStream* s, BufDesc* out) {
    Tick noted = ticks_now();
    while (!pool_pop(&g_tp_slots.pool, out)) {
        task_wait(EV_POOL, PORT_WAIT_TICKS);
        if (ticks_now() - noted >= KEEP_ALIVE_TICKS) {
            noted = ticks_now();
            if (!tp_send_byte(s, TP_WAIT)) return false;
        }
    }
    out->data = out->base;
    out->length = 0;
    return true;
}

// Gives a block buffer back and wakes the connection task that may wait for it.
void block_return(BufDesc* d, int waiter) {
    d->data = d->base;
    d->length = 0;
    pool_push(&g_tp_slots.pool, d);
    *d = BufDesc{};
    if (waiter >= 0) task_post(waiter, EV_POOL);
}

// Writes one queued block to the job in pieces; a failed write drops the
// rest of the block.  The port keeps what it is given until the printer
// took it, so each piece travels in a buffer of its own and the block goes
// back to the slot at once.
void thinprint_write_block(ThinPrintPrinter* p, BufDesc* block) {
    for (int at = 0; at < block->length;) {
        int n = block->length - at < TP_WRITE_PIECE ? block->length - at : TP_WRITE_PIECE;
        BufDesc piece;
        if (!buf_alloc(&piece, n)) {
            job_abort(p->job);
            break;
        }
        memcpy(piece.data, block->data + at, static_cast<size_t>(n));
        piece.length = n;
        if (!job_write(p->job, &piece)) break;
        at += n;
    }
}

// --- Connection --------------------------------------------------------------------------

// Waits in the line for the slot (2 goes to the client every
// SLOT_WAIT_TICKS); true once the slot is held, false when the client is
// gone, its connection was cut or the line is full.
bool wait_for_slot(ConnStream* s) {
    Connection* c = s->conn;
    if (!tp_line_join(&g_tp_slots, c)) {
        printf("thinprint: no place in the line for the slot\n");
        tp_send_byte(s, TP_BAD);
        return false;
    }
    Tick noted = ticks_now();
    bool held = false;
    while (!c->cut) {
        // Only the first in the line tries for the slot; a connection cut
        // meanwhile ends the wait (conn_cut posts the abort bit).
        if (g_tp_slots.line[0] == c) {
            if (tp_slot_acquire(&g_tp_slots, PORT_WAIT_TICKS)) {
                held = true;
                break;
            }
        } else {
            task_wait(EV_POOL, PORT_WAIT_TICKS);
        }
        if (ticks_now() - noted >= SLOT_WAIT_TICKS) {
            noted = ticks_now();
            if (!tp_send_byte(s, TP_WAIT)) break;
        }
    }
    tp_line_leave(&g_tp_slots, c);
    if (held && c->cut) {
        tp_slot_release(&g_tp_slots);
        held = false;
    }
    return held;
}

// A print: the slot, the printer task, the job info (command 13) and the
// blocks.  The connection task's end is marked for the printer task by the
// caller.  Returns the printer record when a printer task was started.
ThinPrintPrinter* print(ConnStream* s, int lp, bool with_info) {
    if (!wait_for_slot(s)) return nullptr;
    auto* p = new (std::nothrow) ThinPrintPrinter;
    if (p) tp_printer_init(p, s->conn, lp);
    if (!p ||
        (p->printer_task = task_create(thp_printer_task, STACK_PRINTER,
                                       reinterpret_cast<intptr_t>(p), 0, "Thp-printer")) < 0) {
        printf("thinprint: no printer task for %s\n", p ? p->host : "a client");
        tp_send_byte(s, TP_BAD);
        delete p;
        tp_slot_release(&g_tp_slots);
        return nullptr;
    }
    bool ok = true;
    // A client that closes or resets while it waits has given up: the
    // print ends now and frees its place.
    while (!tp_printer_wait(p, PORT_WAIT_TICKS))
        if (conn_peer_gone(s->conn, -1) || !tp_send_byte(s, TP_WAIT)) {
            ok = false;
            break;
        }
    if (!ok || !tp_send_byte(s, TP_READY)) {
        // A job whose client left before it was told to send did not print.
        p->broken = 1;
    } else {
        s->timeout = thinprint_read_timeout();
        if (with_info) {
            uint8_t size_field[2];
            uint8_t* record = nullptr;
            TpJobInfo info;
            int size = 0;
            if (stream_read(s, size_field, 2) == 2) size = static_cast<int>(get_le16(size_field));
            if (size >= TP_JOB_INFO_MIN && (record = static_cast<uint8_t*>(malloc(size)))) {
                memcpy(record, size_field, 2);
                if (stream_read(s, record + 2, size - 2) != size - 2) size = 0;
            }
            if (!record || size < TP_JOB_INFO_MIN || !tp_job_info_parse(record, size, &info)) {
                printf("thinprint: job info from %s cannot be read\n", p->host);
                tp_send_byte(s, TP_BAD);
                p->broken = 1;
                ok = false;
            } else if (info.refused) {
                tp_send_byte(s, TP_REFUSED);
                job_cancel_asked(p->job);
                ok = false;
            } else {
                job_set_user(p->job, info.user);
                job_set_name(p->job, info.document);
                job_set_host(p->job, info.host);
                ok = tp_send_byte(s, TP_READY) == 1;
            }
            free(record);
        }
        if (ok && !tp_receive_blocks(s, p)) {
            printf("thinprint: transfer from %s broke off\n", p->host);
            p->broken = 1;
        }
    }
    tp_slot_release(&g_tp_slots);
    return p;
}

// Reads a command header, which must come whole within the services' head
// bound however the client spreads its bytes, so that a client that connects
// and says nothing cannot hold a connection slot; false when it does not.
bool thinprint_read_header(ConnStream* s, uint8_t* header) {
    s->deadline = ticks_now() + SERVICE_HEAD_TICKS;
    bool whole = stream_read(s, header, TP_HEADER_SIZE) == TP_HEADER_SIZE;
    s->deadline = 0;
    // A whole command: the connection no longer gives its slot away idle.
    if (whole) service_request_begins(s->conn);
    return whole;
}

}  // namespace

int tp_send_byte(ConnStream* s, uint8_t value) {
    return stream_write(s, &value, 1) == 1 ? 1 : 0;
}

int tp_header_printer(const uint8_t* header) {
    int number = 0, digits = 0;
    for (int i = 0; i < 24 && header[i] >= '0' && header[i] <= '9' && digits < 4; ++i, ++digits)
        number = number * 10 + (header[i] - '0');
    if (number == 9 && digits > 0) return -1;
    return number >= 1 && number <= 8 ? number - 1 : 0;
}

uint32_t tp_header_command(const uint8_t* header) {
    return get_le32(header + 24);
}

int utf8_to_utf16(const char* text, uint8_t* out, int max_chars) {
    int n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text ? text : "");
    while (*p && n < max_chars) {
        uint32_t c = *p, code = '?';
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
        ++p;
        if (more == 0) {
            code = c;
        } else if (more > 0) {
            uint32_t v = c & (more == 1 ? 0x1F : 0x0F);
            int i = 0;
            for (; i < more && (p[i] & 0xC0) == 0x80; ++i) v = (v << 6) | (p[i] & 0x3F);
            p += i;
            // Overlong forms and halves of surrogate pairs are no characters.
            if (i == more && v >= (more == 1 ? 0x80u : 0x800u) && (v < 0xD800 || v > 0xDFFF))
                code = v;
        } else {
            while ((*p & 0xC0) == 0x80) ++p;  // a longer sequence, or a stray continuation
        }
        put_le16(out + 2 * n++, static_cast<uint16_t>(code));
    }
    put_le16(out + 2 * n, 0);
    return 2 * (n + 1);
}

int utf16_to_utf8_short(const uint16_t* chars, char* out, int size) {
    if (size <= 0) return 0;
    // The whole text first, then the "+++" form when it does not fit.
    auto encode = [](uint16_t c, char* to) {
        if (c >= 0xD800 && c <= 0xDFFF) c = '?';
        if (c < 0x80) {
            to[0] = static_cast<char>(c);
            return 1;
        }
        if (c < 0x800) {
            to[0] = static_cast<char>(0xC0 | (c >> 6));
            to[1] = static_cast<char>(0x80 | (c & 0x3F));
            return 2;
        }
        to[0] = static_cast<char>(0xE0 | (c >> 12));
        to[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        to[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    };
    int count = 0;
    size_t total = 0;
    for (; chars && chars[count]; ++count) {
        char tmp[3];
        total += static_cast<size_t>(encode(chars[count], tmp));
    }
    int n = 0;
    if (total <= static_cast<size_t>(size - 1)) {
        for (int i = 0; i < count; ++i) n += encode(chars[i], out + n);
        out[n] = '\0';
        return n;
    }
    if (size - 1 < 3) {
        out[0] = '\0';
        return 0;
    }
    int room = size - 1 - 3, head_room = room / 2;
    int i = 0;
    for (char tmp[3]; i < count; ++i) {
        int w = encode(chars[i], tmp);
        if (n + w > head_room) break;
        memcpy(out + n, tmp, static_cast<size_t>(w));
        n += w;
    }
    // The end: as many whole characters from the back as fit in the rest.
    int tail_room = room - n, tail = 0, j = count;
    for (char tmp[3]; j > i; --j) {
        int w = encode(chars[j - 1], tmp);
        if (tail + w > tail_room) break;
        tail += w;
    }
    memcpy(out + n, "+++", 3);
    n += 3;
    for (int k = j; k < count; ++k) n += encode(chars[k], out + n);
    out[n] = '\0';
    return n;
}

int tp_printer_list(uint8_t* buf, int size, int wide) {
    if (size < 8) return 0;
    memset(buf, 0, 8);
    int len = 8, count = 0;
    for (int n = 0; n < LP_COUNT; ++n) {
        const LogicalPrinter& row = g_params.lp[n];
        const char* name = row.prt_name ? row.prt_name : "";
        const char* cls = row.prt_class ? row.prt_class : "";
        const char* driver = row.prt_driver ? row.prt_driver : "";
        if (!name[0]) continue;
        // The longest entry: 20 bytes, then name and driver of 64
        // characters and their zeros, and the final zero.
        uint8_t e[20 + 2 * 65 + 2 * 65 + 2] = {};
        int el;
        if (wide) {
            put_le16(e, static_cast<uint16_t>(n + 1));
            utf8_to_utf16(cls, e + 2, 7);
            el = 20;
            el += utf8_to_utf16(name, e + el, 64);
            if (driver[0]) el += utf8_to_utf16(driver, e + el, 64);
            put_le16(e + el, 0);
            el += 2;
            put_le16(e + 18, static_cast<uint16_t>(el - 20));
        } else {
            e[0] = static_cast<uint8_t>('1' + n);
            memcpy(e + 12, cls, strnlen(cls, 8));
            el = 22;
            size_t nl = strnlen(name, 64), dl = strnlen(driver, 64);
            memcpy(e + el, name, nl);
            el += static_cast<int>(nl) + 1;
            if (dl) {
                memcpy(e + el, driver, dl);
                el += static_cast<int>(dl) + 1;
            }
            el += 1;
            put_le16(e + 20, static_cast<uint16_t>(el - 22));
        }
        if (len + el > size) break;
        memcpy(buf + len, e, static_cast<size_t>(el));
        len += el;
        ++count;
    }
    put_le32(buf, static_cast<uint32_t>(len - 4));
    put_le16(buf + 4, static_cast<uint16_t>(count));
    return len;
}

int tp_send_printer_list(ConnStream* s, int wide) {
    uint8_t list[1 + TP_LIST_SIZE];
    list[0] = TP_READY;
    int n = tp_printer_list(list + 1, TP_LIST_SIZE, wide);
    return stream_write(s, list, n + 1) == n + 1 ? 1 : 0;
}

int tp_job_info_parse(const uint8_t* record, int size, TpJobInfo* out) {
    if (size < TP_JOB_INFO_MIN || static_cast<int>(get_le16(record)) != size) return 0;
    const char* texts[3];
    const int at[3] = {4, 6, 10};  // user, document, host; +8 is not used
    for (int i = 0; i < 3; ++i) {
        int offset = static_cast<int>(get_le16(record + at[i]));
        if (offset >= size || !memchr(record + offset, 0, static_cast<size_t>(size - offset)))
            return 0;
        texts[i] = reinterpret_cast<const char*>(record + offset);
    }
    out->refused = get_le16(record + 2) != 0;
    out->user = texts[0];
    out->document = texts[1];
    out->host = texts[2];
    return 1;
}

uint32_t tp_block_length(const uint8_t* header) {
    return get_le32(header + 2);
}

int tp_inflate(const uint8_t* in, int length, uint8_t* out, int cap) {
    uLongf n = static_cast<uLongf>(cap);
    if (uncompress(out, &n, in, static_cast<uLong>(length)) != Z_OK) return -1;
    return static_cast<int>(n);
}

// --- Slot and printer record ------------------------------------------------------------

int tp_slot_acquire(ThinPrintSlots* slots, Tick timeout) {
    if (!task_sem_take(&slots->sem, timeout)) return 0;
    size_t bytes = static_cast<size_t>(slots->block_size) * TP_BLOCKS;
    slots->memory = static_cast<uint8_t*>(malloc(bytes));
    if (!slots->memory) {
        task_sem_release(&slots->sem);
        task_wait(0, ALLOC_RETRY_TICKS);
        return 0;
    }
    pool_init(&slots->pool, slots->block_size);
    for (int i = 0; i < TP_BLOCKS; ++i) {
        BufDesc d;
        d.base = d.data = slots->memory + static_cast<size_t>(i) * slots->block_size;
        d.capacity = slots->block_size;
        pool_push(&slots->pool, &d);
    }
    return 1;
}

int tp_line_join(ThinPrintSlots* slots, Connection* c) {
    if (slots->waiting >= TP_LINE) return 0;
    slots->line[slots->waiting++] = c;
    // A client in the line has been told to wait (the wait bytes) and has
    // nothing to send: it is not stalled, and keeps its connection slot
    // however long the line is, while new clients wait for one.  It comes
    // to the front as those before it get the slot (each that then sends
    // nothing loses it after the first-data bound) or leave.
    return 1;
}

void tp_line_leave(ThinPrintSlots* slots, Connection* c) {
    int at = 0;
    while (at < slots->waiting && slots->line[at] != c) ++at;
    if (at == slots->waiting) return;
    for (int i = at; i + 1 < slots->waiting; ++i) slots->line[i] = slots->line[i + 1];
    slots->line[--slots->waiting] = nullptr;
    if (at == 0 && slots->waiting > 0) {
        Connection* first = slots->line[0];
        if (first->task >= 0) task_post(first->task, EV_POOL);
    }
}

void tp_slot_release(ThinPrintSlots* slots) {
    while (slots->pool.count < TP_BLOCKS) task_wait(EV_POOL, PORT_WAIT_TICKS);
    pool_init(&slots->pool, slots->block_size);
    free(slots->memory);
    slots->memory = nullptr;
    task_sem_release(&slots->sem);
    // The first in the line takes it now, not at its next look.
    if (slots->waiting > 0 && slots->line[0]->task >= 0) task_post(slots->line[0]->task, EV_POOL);
}

void tp_printer_init(ThinPrintPrinter* p, Connection* client, int lp) {
    *p = ThinPrintPrinter{};
    p->conn_task = task_self();
    p->lp = lp;
    p->client = client;
    tcpd_peer_text(client, p->host, sizeof p->host);
}

int tp_printer_wait(ThinPrintPrinter* p, Tick timeout) {
    if (p->running) return 1;
    task_wait(EV_POOL, timeout);
    return p->running;
}

// --- Tasks ------------------------------------------------------------------------------

// A print whose job the stop, a restart or a failure cut is never answered
// as accepted: its client is told with TP_REFUSED, the byte of a block that
// failed, and sends it again.  1 when it was told.
namespace {
bool thinprint_told_cut(ConnStream* s, ThinPrintPrinter* p) {
    if (!p->job || !job_cut(p->job)) return false;
    job_log_cut("thinprint", p->job, "the client is refused");
    tp_send_byte(s, TP_REFUSED);
    return true;
}
}  // namespace

int tp_receive_blocks(ConnStream* s, ThinPrintPrinter* p) {
    s->timeout = thinprint_read_timeout();
    while (p->running) {
        Tick noted = ticks_now();
        while (p->queued >= TP_QUEUE) {
            if (thinprint_told_cut(s, p)) return 0;
            task_wait(EV_POOL, BLOCK_WAIT_TICKS);
            if (ticks_now() - noted >= KEEP_ALIVE_TICKS) {
                noted = ticks_now();
                if (!tp_send_byte(s, TP_WAIT)) return 0;
            }
        }
        uint8_t header[TP_BLOCK_HEADER_SIZE];
        int got = stream_read(s, header, TP_BLOCK_HEADER_SIZE);
        // Closed at a block boundary; a reset or a cut connection is a
        // broken transfer.
        if (got <= 0) return thinprint_told_cut(s, p) || s->end_result == IO_ERROR ? 0 : 1;
        uint32_t length = got == TP_BLOCK_HEADER_SIZE ? tp_block_length(header) : 0;
        if (got < TP_BLOCK_HEADER_SIZE || length > static_cast<uint32_t>(TP_BLOCK_SIZE)) return 0;
        BufDesc in, out;
        if (!block_take(s, &in)) return 0;
        int n = static_cast<int>(length);
        if (stream_read(s, in.data, n) != n) {
            block_return(&in, -1);
            return 0;
        }
        if (!block_take(s, &out)) {
            block_return(&in, -1);
            return 0;
        }
        int inflated = tp_inflate(in.data, n, out.data, TP_BLOCK_SIZE);
        block_return(&in, -1);
        if (inflated < 0) {
            block_return(&out, -1);
            tp_send_byte(s, TP_REFUSED);
            return 0;
        }
        if (inflated == 0) {
            block_return(&out, -1);
            // The empty block ends the print.  The slot is given back only
            // once the printer task has written every block, so the end
            // waits for that here, where a job cut meanwhile (the stop ends
            // it, a cut connection ends the wait) is still told as failed.
            while (p->queued > 0 && !s->conn->cut && p->job && !job_final(p->job))
                task_wait(EV_POOL, BLOCK_WAIT_TICKS);
            thinprint_told_cut(s, p);
            return 1;
        }
        out.length = inflated;
        p->queue[p->write] = out;
        p->write = (p->write + 1) % TP_QUEUE;
        ++p->queued;
        p->bytes_queued += inflated;
        if (p->job) p->job->held = p->bytes_queued;
        task_post(p->printer_task, EV_POOL);
        if (thinprint_told_cut(s, p) || !tp_send_byte(s, TP_READY)) return 0;
    }
    return 1;
}

void thp_printer_task(intptr_t arg, intptr_t) {
    auto* p = reinterpret_cast<ThinPrintPrinter*>(arg);
    p->printer_task = task_self();
    // The record is kept while the print waits for its printer: it holds
    // the print's place in line.
    PrintJob* job = &g_job_dummy;
    for (;;) {
        if (job == &g_job_dummy) {
            job = job_init(job_take(), p->lp);
            if (job != &g_job_dummy) {
                job->kind = JOB_KIND_THINPRINT;
                job_set_host(job, p->host);
            }
        }
        if (job != &g_job_dummy && job_start(job, JOB_RELAY)) {
            p->job = job;
            job_set_client(job, p->client);
            // Told to send by the ready byte, the client sends at once.
            job->first_data = JOB_TOLD_FIRST_DATA_TICKS;
            break;
        }
        // The printer's last job may end any moment (a staller's, aborted):
        // the slot's print takes it at once.
        task_wait(0, PORT_RETRY_TICKS);
        if (p->conn_task < 0) {
            job_discard(job);
            job_release(job);
            delete p;
            task_exit();
        }
    }
    p->running = 1;
    task_post(p->conn_task, EV_POOL);
    for (;;) {
        if (p->queued > 0) {
            BufDesc block = p->queue[p->read];
            p->queue[p->read] = BufDesc{};
            p->read = (p->read + 1) % TP_QUEUE;
            --p->queued;
            p->bytes_queued -= block.length;
            // Held until written: the port's queue takes it over.
            thinprint_write_block(p, &block);
            p->job->held = p->bytes_queued;
            block_return(&block, p->conn_task);
            continue;
        }
        if (p->conn_task < 0) break;
        // Other prints wait for the slot: a client that stalled gives it up,
        // looked at every PORT_RETRY_TICKS meanwhile.
        bool waited_for = g_tp_slots.waiting > 0;
        if (waited_for) job_end_if_stalled(p->job);
        task_wait(EV_POOL, waited_for ? PORT_RETRY_TICKS : PORT_WAIT_TICKS);
    }
    if (p->broken) job_abort(p->job);
    job_finish(p->job);
    job_log_end("thinprint", p->job);
    delete p;
    task_exit();
}

void thinprint_task(intptr_t connection, intptr_t) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    conn_keepalive(conn);
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    ThinPrintPrinter* printer = nullptr;
    uint8_t header[TP_HEADER_SIZE];
    bool more = tp_send_byte(&s, TP_GREETING) == 1;
    while (more && thinprint_read_header(&s, header)) {
        more = false;
        uint32_t command = tp_header_command(header);
        int lp = tp_header_printer(header);
        switch (command) {
            case TP_CMD_LIST:
            case TP_CMD_LIST_WIDE:
                tp_send_printer_list(&s, command == TP_CMD_LIST_WIDE);
                break;
            case TP_CMD_PRINT:
            case TP_CMD_PRINT_INFO:
                if (lp < 0) {
                    tp_send_byte(&s, TP_BAD);  // printer 9 names no logical printer
                    break;
                }
                printer = print(&s, lp, command == TP_CMD_PRINT_INFO);
                break;
            case TP_CMD_VERSION:
                stream_write(&s, VERSION_ANSWER, sizeof VERSION_ANSWER);
                break;
            case TP_CMD_BANDWIDTH: {
                uint8_t answer[5] = {TP_READY};
                put_le32(answer + 1, g_params.tp_bandwidth
                                         ? static_cast<uint32_t>(g_params.tp_bandwidthval)
                                         : 0u);
                stream_write(&s, answer, sizeof answer);
                break;
            }
            case TP_CMD_TLS:
                // TLS inside TLS on the same socket is refused.
                if (s.tls) {
                    tp_send_byte(&s, TP_BAD);
                    break;
                }
                more = tp_send_byte(&s, TP_READY) && stream_upgrade_tls(&s, 1);
                break;
            default:
                tp_send_byte(&s, TP_BAD);
                break;
        }
    }
    if (printer) {
        // The connection is gone once closed: nothing may point at it.  The
        // printer task ends the job now, not after the close's drain.
        printer->client = nullptr;
        if (printer->job) job_set_client(printer->job, nullptr);
        printer->conn_task = -1;
        task_post(printer->printer_task, EV_POOL);
    }
    stream_close(&s);
    task_exit();
}
