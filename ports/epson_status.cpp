// The Epson status record: the status commands, the reply readers of the raw
// ports and of the EPSON-CTRL channel, the default reply, and the alert table.
#include "ports/epson_status.h"

#include <cstdio>
#include <cstring>

#include "core/param_record.h"
#include "core/task.h"
#include "core/timer.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/peripheral_io.h"

// Copied out by epson_status_poll when no reply came and none is kept; its length is taken as
// sizeof minus one, so the terminating NUL is never sent.
const char EPSON_DEFAULT_REPLY[] = "@BDC ST\r\nST:00;ER:06;IQ:2A2A2A2A;RV:0;\f";

const EpsonAlert g_epson_alerts[EPSON_ALERT_ROWS] = {
    {3, 3, 1, "Paused"},
    {3, 4, 1, "Turn off the printer"},
    {3, 3, 3, "Close top cover"},
    {3, 3, 1, "Set the paper release lever to the correct position"},
    {3, 4, 8, "Remove the paper"},
    {3, 4, 1103, "Set the ribbon cartridge"},
    {3, 3, 808, "Supply the paper"},
    {3, 4, 1, "Panel operation"},
    {3, 4, 1, "Set correct paper"},
    {3, 4, 1, "Set correct paper"},
    {3, 4, 1, "Change the ribbon cartridge"},
    {3, 4, 1, "Remove the paper"},
    {3, 4, 4, "Unknown error"},
    {4, 4, 807, "Supply the paper"},
    {4, 4, 807, "Supply the paper"},
    {4, 4, 4, "Unknown warning"},
    {0, 0, 0, ""},
};

namespace {

// Bound on each command write to a raw port, both the ask and the leave commands.
constexpr Tick COMMAND_TICKS = 50;
// How long ask_raw keeps reading for a reply, counted from just after the ask was written.
constexpr Tick RAW_REPLY_TICKS = 300;
// Bound on writing the ask on the EPSON-CTRL channel.
constexpr Tick CTRL_WRITE_TICKS = 300;
// Bound on the single channel read that waits for the EPSON-CTRL reply.
constexpr Tick CTRL_REPLY_TICKS = 3000;
// Any of these bits in the port's status makes ask_raw give up before opening the port.
constexpr uint32_t STATUS_BUSY_BITS = 0xc301;

// Enter remote mode and ask the status; leave remote mode.
const uint8_t REMOTE_ASK[29] = {0x1b, '(', 'R', 0x08, 0,   0,    'R', 'E', 'M', 'O',
                                'T',  'E', '1', 'S',  'T', 2,    0,   0,   1,   'S',
                                'M',  2,   0,   0,    2,   0x1b, 0,   0,   0};
// Written only after a remote-mode reply has been taken.
const uint8_t REMOTE_LEAVE[23] = {0x1b, '(', 'R', 0x08, 0, 0, 'R', 'E',  'M', 'O', 'T', 'E',
                                  '1',  'S', 'T', 2,    0, 0, 0,   0x1b, 0,   0,   0};
// Written without its terminating NUL (sizeof minus one); EJL_STOP is sent the same way after a
// reply.
const char EJL_ASK[] = "\x1b\x01@EJL REQUEST STATUS = 2 \r\n";
const char EJL_STOP[] = "\x1b\x01@EJL REQUEST STATUS = 0 \r\n";
// Written whole on the EPSON-CTRL channel; the reply is read with a single channel read.
const uint8_t CTRL_ASK[5] = {'s', 't', 0x01, 0x00, 0x01};

// Keeps at most EPSON_REPLY_SIZE bytes in the record; epson_status_poll falls back to them when a
// later ask gets no answer, and with enpcCache set they stop raw ports from being asked again.
void keep_reply(EpsonStatus* r, const uint8_t* data, int n) {
    if (n > EPSON_REPLY_SIZE) n = EPSON_REPLY_SIZE;
    memcpy(r->reply, data, static_cast<size_t>(n));
    r->reply_length = n;
}

// Clamps n to the buffer's capacity and to zero, so a negative count leaves an empty buffer.
void copy_out(BufDesc* out, const uint8_t* data, int n) {
    if (n > out->capacity) n = out->capacity;
    if (n < 0) n = 0;
    if (n) memcpy(out->data, data, static_cast<size_t>(n));
    out->length = n;
}

// The buffer is released here only when write refuses it; on success the write is left to dispose
// of it.
bool write_bytes(PeripheralIO* p, int handle, const void* data, int n, Tick timeout) {
    BufDesc b;
    if (buf_alloc(&b, n) != 1) return false;
    memcpy(b.data, data, static_cast<size_t>(n));
    b.length = n;
    if (p->write(handle, &b, timeout)) return true;
    buf_release(&b);
    return false;
}

// Step 2: the EPSON-CTRL channel of a session.  The reply goes to out and,
// while the record is still the one asked for, into the record.
bool ask_on_channel(EpsonStatus* r, uint32_t generation, BufDesc* out) {
    auto* s = static_cast<Dot4Session*>(r->port);
    // A negative handle means the channel could not be opened; nothing was written, so there is
    // nothing to close.
    int handle = s->open(PORT_MODE_READ | PORT_MODE_WRITE, DOT4_SERVICE_EPSON_CTRL);
    if (handle < 0) return false;
    bool answered = false;
    // A printer that grants no credit must not hold the caller for ever.
    if (write_bytes(s, handle, CTRL_ASK, sizeof CTRL_ASK, CTRL_WRITE_TICKS)) {
        uint8_t reply[EPSON_REPLY_SIZE];
        // The read is bounded by the smaller of the caller's capacity and the stack buffer, e.g. a
        // capacity of 100 reads at most 100 bytes.
        int cap = out->capacity < EPSON_REPLY_SIZE ? out->capacity : EPSON_REPLY_SIZE;
        int n = s->read_channel(handle, reply, cap, CTRL_REPLY_TICKS);
        // epson_status_clear bumps the generation, so a record cleared or set up again during the
        // read drops this reply.
        if (n >= 1 && r->generation == generation) {
            copy_out(out, reply, n);
            keep_reply(r, reply, n);
            answered = true;
        }
    }
    // A session stopped meanwhile (the record cleared with it) may be gone.
    if (r->generation == generation) s->close(handle);
    return answered;
}

// Step 3: a raw port, asked in the record's mode.
bool ask_raw(EpsonStatus* r, uint32_t generation, BufDesc* out) {
    PeripheralIO* p = r->port;
    uint32_t status = 0;
    p->request(PORT_REQ_STATUS, &status);
    // A busy bit or a port already held by an owner means the printer is not asked; the poll then
    // answers from the kept or default reply.
    if ((status & STATUS_BUSY_BITS) || p->owner >= 0) return false;
    fprintf(stderr, "%s %ld\n", "is_open", static_cast<long>(p->owner));
    int handle = p->open(PORT_MODE_READ | PORT_MODE_WRITE, 0);
    if (handle < 0) return false;
    bool remote = r->mode == EPSON_MODE_REMOTE;
    bool answered = false;
    // Each mode writes its own ask; the reader must be set to the same mode so it looks for the
    // matching start pattern.
    if (remote ? write_bytes(p, handle, REMOTE_ASK, sizeof REMOTE_ASK, COMMAND_TICKS)
               : write_bytes(p, handle, EJL_ASK, sizeof EJL_ASK - 1, COMMAND_TICKS)) {
        EpsonReplyReader reader;
        reader.mode = r->mode;
        Tick begin = ticks_now();
        int state = EPSON_REPLY_MORE;
        uint8_t chunk[256];
        // Reading stops at a complete reply, at RAW_REPLY_TICKS, when the record changes
        // generation, or when the port disconnects.
        while (state != EPSON_REPLY_DONE && ticks_now() - begin < RAW_REPLY_TICKS &&
               r->generation == generation && p->connected) {
            p->poll();
            int n = p->read(handle, chunk, sizeof chunk);
            if (n > 0) {
                state = epson_reply_feed(&reader, chunk, static_cast<size_t>(n));
                continue;
            }
            // Outside a task there is no way to wait, so the first empty read ends the loop.
            if (task_self() < 0) break;
            task_wait(EV_PORT_RX, 1);
        }
        // A reply cut at 512 bytes whose rest did not come in time still counts.
        if (reader.length > 0 && r->generation == generation) {
            copy_out(out, reader.data, reader.length);
            keep_reply(r, reader.data, reader.length);
            answered = true;
            // The printer is taken out of status mode only after a reply was kept.
            if (remote)
                write_bytes(p, handle, REMOTE_LEAVE, sizeof REMOTE_LEAVE, COMMAND_TICKS);
            else
                write_bytes(p, handle, EJL_STOP, sizeof EJL_STOP - 1, COMMAND_TICKS);
        }
    }
    // A raw port lives as long as the program: its handle is given back
    // even when the record was set up anew meanwhile.
    p->close(handle);
    return answered;
}

// Deletion waits until free was asked and no poll is still inside the record; busy is what keeps a
// waiting poll's record alive.
void release_if_done(EpsonStatus* r) {
    if (r->freed && r->busy == 0) delete r;
}

}  // namespace

// Skips bytes until the start pattern ("@BDC" in remote mode, "@" in EJL mode), then collects the
// reply from that pattern on. It returns EPSON_REPLY_DONE at the end, EPSON_REPLY_DRAIN once the
// length is fixed but bytes remain to skip, else EPSON_REPLY_MORE.
int epson_reply_feed(EpsonReplyReader* r, const uint8_t* data, size_t n) {
    const char* pattern = r->mode == EPSON_MODE_REMOTE ? "@BDC" : "@";
    const int plen = static_cast<int>(strlen(pattern));
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = data[i];
        // After the length is fixed, bytes are only counted until the declared size is reached
        // (remote) or a CR LF passes (EJL).
        if (r->length >= 0) {  // complete: what is left of it is drained
            ++r->seen;
            bool end = r->mode == EPSON_MODE_REMOTE ? r->declared < 0 || r->seen >= r->declared
                                                    : r->last == '\r' && c == '\n';
            r->last = c;
            if (end) return EPSON_REPLY_DONE;
            continue;
        }
        if (!r->started) {
            // With the buffer full and no pattern yet, only the last plen - 1 bytes can still
            // begin a match, e.g. "@BD" for remote mode.
            if (r->have == EPSON_REPLY_SIZE) {  // keep only what may begin the pattern
                memmove(r->data, r->data + r->have - (plen - 1), static_cast<size_t>(plen - 1));
                r->have = plen - 1;
            }
            r->data[r->have++] = c;
            if (r->have >= plen &&
                memcmp(r->data + r->have - plen, pattern, static_cast<size_t>(plen)) == 0) {
                memcpy(r->data, pattern, static_cast<size_t>(plen));
                r->have = plen;
                r->seen = plen;
                r->started = true;
                r->match = 0;
            }
            continue;
        }
        // A second start pattern ends the reply where it begins.
        r->match = c == static_cast<uint8_t>(pattern[r->match]) ? r->match + 1
                   : c == static_cast<uint8_t>(pattern[0])      ? 1
                                                                : 0;
        ++r->seen;
        if (r->match == plen) {
            // seen counts from the first pattern, so at is where the second pattern began, e.g.
            // seen 24 and plen 4 give length 20.
            long long at = r->seen - plen;
            r->length = static_cast<int>(at < r->have ? at : r->have);
            return EPSON_REPLY_DONE;
        }
        if (r->have < EPSON_REPLY_SIZE) r->data[r->have++] = c;
        if (r->mode == EPSON_MODE_REMOTE) {
            // A "@BDC ST2" reply declares its size in bytes 10 and 11, low byte first: 0x20 and
            // 0x01 give 12 + 32 + 256 = 300.
            if (r->declared < 0 && r->have >= 12 && memcmp(r->data, "@BDC ST2", 8) == 0)
                r->declared = 12 + r->data[10] + 256LL * r->data[11];
            if (r->declared >= 0 && r->seen >= r->declared) {
                r->length = static_cast<int>(r->declared < r->have ? r->declared : r->have);
                return EPSON_REPLY_DONE;
            }
            // With a declared size the length is fixed at the full buffer but the rest is still
            // drained; without one the reply is cut here.
            if (r->have == EPSON_REPLY_SIZE) {
                r->length = r->have;
                if (r->declared < 0) return EPSON_REPLY_DONE;  // no end declared: cut here
            }
        } else {
            // In EJL mode the reply ends at CR LF, and both bytes stay in the data.
            bool end = r->last == '\r' && c == '\n';
            r->last = c;
            if (end) {
                r->length = r->have;
                return EPSON_REPLY_DONE;
            }
            if (r->have == EPSON_REPLY_SIZE) r->length = r->have;
        }
    }
    return r->length >= 0 ? EPSON_REPLY_DRAIN : EPSON_REPLY_MORE;
}

EpsonStatus* epson_status_alloc() {
    return new EpsonStatus;
}

// Bumping generation tells any poll still waiting that its record was cleared.
void epson_status_clear(EpsonStatus* r) {
    if (!r) return;
    r->mode = EPSON_MODE_NONE;
    r->port = nullptr;
    r->reply_length = 0;
    ++r->generation;
}

void epson_status_init(EpsonStatus* r, PeripheralIO* port) {
    if (!r) return;
    epson_status_clear(r);
    if (!port || port->maker != MAKER_EPSON) return;
    // "BDC" is checked first, so a command set naming both gets remote mode; the port is kept only
    // when one mode matched.
    if (strstr(port->cmd, "BDC"))
        r->mode = EPSON_MODE_REMOTE;
    else if (strstr(port->cmd, "EJL"))
        r->mode = EPSON_MODE_EJL;
    if (r->mode != EPSON_MODE_NONE) r->port = port;
}

// Only marks the record; the delete happens here or in the last poll that leaves it.
void epson_status_free(EpsonStatus* r) {
    if (!r) return;
    epson_status_clear(r);
    r->freed = true;
    release_if_done(r);
}

// Session ports are asked on their EPSON-CTRL channel, raw ports directly; when no answer comes,
// the kept reply or the default reply is copied out instead. It returns 1 when out holds at least
// one byte.
int epson_status_poll(EpsonStatus* r, BufDesc* out) {
    if (!r || !out || !out->data || r->mode == EPSON_MODE_NONE || !r->port) return 0;
    out->length = 0;
    uint32_t generation = r->generation;
    ++r->busy;
    bool answered = false;
    // Asking can wait, so only a task asks; elsewhere the kept or default reply is used.
    if (task_self() >= 0) {
        if (r->port->type == PORT_TYPE_SESSION)
            answered = ask_on_channel(r, generation, out);
        else if (!(g_params.enpcCache && r->reply_length > 0))
            answered = ask_raw(r, generation, out);
    }
    --r->busy;
    // Checked after busy is dropped, since release_if_done may delete a freed record.
    bool current = r->generation == generation && !r->freed;
    release_if_done(r);
    if (!current) return 0;  // cleared or set up anew while it waited: nothing copied
    if (answered) return out->length >= 1 ? 1 : 0;
    if (r->reply_length > 0)
        copy_out(out, r->reply, r->reply_length);
    else
        copy_out(out, reinterpret_cast<const uint8_t*>(EPSON_DEFAULT_REPLY),
                 static_cast<int>(sizeof EPSON_DEFAULT_REPLY - 1));
    return out->length >= 1 ? 1 : 0;
}

// The helper code sets up, or sets up again, the record in *slot; any other code polls into value
// as a BufDesc, giving 0 on a reply and -1 otherwise.
int epson_status_request(EpsonStatus** slot, PeripheralIO* port, int code, void* value) {
    if (code == PORT_REQ_EPSON_HELPER) {
        if (port->maker != MAKER_EPSON) return -1;
        if (!*slot) *slot = epson_status_alloc();
        epson_status_init(*slot, port);
        return 0;
    }
    if (!*slot) return -1;
    return epson_status_poll(*slot, static_cast<BufDesc*>(value)) ? 0 : -1;
}

// Maps the bytes to a row number, e.g. b1 10 gives 9, b1 8 gives 12, and b1 255 with h 2 gives 15.
int epson_status_code(int b0, int b1, int h) {
    if (b0 == 5) return 0;
    if (b1 == 0) return 1;
    if (b1 >= 2 && b1 <= 7) return b1;
    if (b1 >= 9 && b1 <= 12) return b1 - 1;
    if (b1 != 255) return 12;
    if (h == 0) return 13;
    if (h == 1) return 14;
    if (h == 0xffff) return 16;
    return 15;
}
