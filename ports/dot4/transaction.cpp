// The IEEE 1284.4 transaction layer: the packet pool, the commands that the
// host issues on the transaction channel (socket 0) with their reply checks,
// the packets that answer the printer, and the transaction part of the
// receive step.
#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/dot4/session.h"
#include "ports/port_manager.h"
#include "ports/usb/printer_port.h"

namespace {

// Runs the host side of the IEEE 1284.4 transaction channel: a fixed pool of packet buffers, the
// commands the host issues with their reply checks, the packets that answer the printer, and the
// transaction part of the receive step. A command builds its packet in a local Command, and
// transact takes the transaction lock, copies the packet into a pool buffer, sends it to the lower
// port and waits on the keyed queue for a reply's pool number. receive_transaction copies each
// reply into a pool buffer and posts its number to the owner of the channel awaiting that code;
// reply_of checks the code and result, and the caller gives the buffer back. The reply_* and
// send_* senders build pool packets with packet_start and send them without the lock. The pool and
// its free stack are shared process-wide and are built on first use.
struct Dot4Packet {
    uint8_t data[DOT4_HEADER + DOT4_PACKET_BODY];
    int length;
    uint8_t in_use;
};

// A buffer's number is its index here; that number, not a pointer, travels on the keyed queue.
Dot4Packet g_packets[DOT4_PACKET_POOL];
// Free buffer numbers; g_free_top counts the free ones and is the next push slot.
int32_t g_free_stack[DOT4_PACKET_POOL];
int g_free_top = -1;  // -1: the stack is not built yet

// Numbers go in reverse, so the first take pops 0, then 1, and so on; any pool function may be the
// first call, so each starts here.
void pool_ready() {
    if (g_free_top >= 0) return;
    for (int i = 0; i < DOT4_PACKET_POOL; ++i) g_free_stack[i] = DOT4_PACKET_POOL - 1 - i;
    g_free_top = DOT4_PACKET_POOL;
}

// Accepts only a pointer to the exact start of an entry; data is the first member, so a buffer's
// base is its entry's address. For example lo + 2 * sizeof(Dot4Packet) gives 2; a pointer inside
// an entry or outside the pool gives -1.
int packet_index(const uint8_t* p) {
    auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(g_packets);
    if (a < lo || a >= lo + sizeof g_packets || (a - lo) % sizeof(Dot4Packet) != 0) return -1;
    return static_cast<int>((a - lo) / sizeof(Dot4Packet));
}

// Starts a transaction packet of the given total length in a pool buffer.
uint8_t* packet_start(BufDesc* d, int length, int credit) {
    // Null when the pool is empty, and each sender then returns 0. Zeroing leaves PSID and SSID
    // (bytes 0 and 1) at 0, the transaction channel; the length written at byte 2 includes the
    // 6-byte header, so 10 means a 4-byte body.
    if (!dot4_packet_take(d)) return nullptr;
    uint8_t* p = d->data;
    memset(p, 0, static_cast<size_t>(length));
    put_be16(p + 2, length);
    p[4] = static_cast<uint8_t>(credit);
    d->length = length;
    return p;
}

// The shortest packet (header included) of each transaction code that the
// printer sends; 0 for codes without a fixed form.
int fixed_length(int code, bool epson) {
    // receive_transaction fails any packet shorter than this. For example a Credit command whose
    // body is 4 bytes gives 6 + 4 = 10 < 11 and is a bad packet; an OpenChannelReply needs 16
    // bytes in the Epson form, 18 otherwise.
    switch (code) {
        case DOT4_INIT:
            return 8;
        case DOT4_OPEN_CHANNEL:
            return 15;
        case DOT4_CLOSE_CHANNEL:
            return 9;
        case DOT4_CREDIT:
        case DOT4_CREDIT_REQUEST:
            return 11;
        case DOT4_EXIT:
        case DOT4_GET_SOCKET_ID:
            return 7;
        case DOT4_ERROR:
            return 10;
        case DOT4_REPLY | DOT4_INIT:
            return 8;
        case DOT4_REPLY | DOT4_OPEN_CHANNEL:
            return epson ? 16 : 18;
        case DOT4_REPLY | DOT4_CLOSE_CHANNEL:
        case DOT4_REPLY | DOT4_CREDIT:
            return 10;
        case DOT4_REPLY | DOT4_CREDIT_REQUEST:
            return 12;
        case DOT4_REPLY | DOT4_GET_SOCKET_ID:
        case DOT4_REPLY | DOT4_GET_SERVICE_NAME:
            return 9;
        default:
            return code & DOT4_REPLY ? 8 : 7;
    }
}

// Reply codes 6 and anything above 10, including the reply form of Error, count as unknown and end
// the session with DOT4_ERR_BAD_REPLY.
bool known_reply(int low) {
    return (low >= 0 && low <= 5) || (low >= 7 && low <= 10);
}

// The reply of a command: checks its code and result.  The buffer is the
// caller's to give back; null when there was no reply or it failed.
BufDesc* reply_of(int32_t number, int code, BufDesc* out, int* result) {
    // A negative number is a transact that got no reply. The result is stored before the code
    // check, so result is set even when null comes back.
    if (number < 0 || !dot4_packet_get(number, out)) return nullptr;
    *result = out->data[7];
    // Byte 6 is the first body byte, the code; a reply to some other command is given back here,
    // since the caller only releases a buffer it got.
    if (out->data[6] != (code | DOT4_REPLY)) {
        dot4_packet_release(out);
        return nullptr;
    }
    return out;
}

// Says what a transaction's wait that the stop cut short gave up.
void transaction_cut_say(int index, int code, const char* what, Tick bound, Tick own) {
    // Prints only when the stop's bound was shorter than the command's own time-out.
    if (bound >= own) return;  // not cut: its own time-out ran out
    printf("shutdown: dot4: port %d: %s within the stop's %lld ticks: command 0x%02x given up\n",
           index, what, static_cast<long long>(bound), code);
}

}  // namespace

// --- Packet pool ------------------------------------------------------------------

int dot4_packet_take(BufDesc* out) {
    // Capacity is the whole 54-byte data array; length starts at 0 for the caller to set.
    pool_ready();
    if (g_free_top == 0) return 0;
    Dot4Packet* p = &g_packets[g_free_stack[--g_free_top]];
    p->in_use = 1;
    p->length = 0;
    *out = BufDesc{p->data, 0, static_cast<int32_t>(sizeof p->data), p->data, BUF_DOT4_PACKET};
    return 1;
}

void dot4_packet_release(BufDesc* buf) {
    // Clearing the origin bit first makes a second release of the same descriptor a no-op; a copy
    // of it that still has the bit is stopped by the in_use check.
    if (!buf || !(buf->origin & BUF_DOT4_PACKET)) return;
    buf->origin &= ~BUF_DOT4_PACKET;
    int i = packet_index(buf->base);
    if (i < 0 || !g_packets[i].in_use) return;
    pool_ready();
    // A full stack means every buffer is already back, so nothing is pushed past its end.
    if (g_free_top >= DOT4_PACKET_POOL) return;
    g_packets[i].in_use = 0;
    g_free_stack[g_free_top++] = i;
}

int dot4_packet_free_count() {
    pool_ready();
    return g_free_top;
}

// -1 for any buffer that is not a pool buffer.
int32_t dot4_packet_number(const BufDesc* buf) {
    return packet_index(buf->base);
}

// Rebuilds the descriptor with the length stored in the entry, which lower_send and
// receive_transaction record.
int dot4_packet_get(int32_t number, BufDesc* out) {
    if (number < 0 || number >= DOT4_PACKET_POOL || !g_packets[number].in_use) return 0;
    Dot4Packet* p = &g_packets[number];
    *out =
        BufDesc{p->data, p->length, static_cast<int32_t>(sizeof p->data), p->data, BUF_DOT4_PACKET};
    return 1;
}

// --- Lower port --------------------------------------------------------------------

int Dot4Session::lower_available() const {
    // Nothing to read without a lower port, or when the lower port is the session itself.
    return lower && lower != this ? lower->rx.count : 0;
}

int Dot4Session::lower_read(uint8_t* dst, int n) {
    if (!lower || lower == this) return 0;
    return rx_ring_copy_raw(&lower->rx, dst, n);
}

// The entry's length is recorded here because the lower port gives the buffer back by number and
// later readers go by the entry. On success the buffer is the lower port's; on refusal it is
// released here, so a caller must not touch it after either result.
int Dot4Session::lower_send(BufDesc* packet, int handle, Tick timeout) {
    int number = dot4_packet_number(packet);
    if (number >= 0) g_packets[number].length = packet->length;
    if (lower && lower != this && lower->write(handle, packet, timeout)) return 1;
    // Refused: the packet never reached the port, so it comes back here.
    dot4_packet_release(packet);
    return 0;
}

void dot4_mark_used(PeripheralIO* port) {
    if (auto* usb = dynamic_cast<UsbPrinterPort*>(port)) usb->dot4_used = 1;
}

// Zero clears the error without a message.
void Dot4Session::set_error(int code) {
    if (code != 0) printf("dot4: port %d: session error %d\n", index, code);
    error = code;
}

// Drains, with a 1-tick wait each, any reply numbers already on the calling task's queue and gives
// their buffers back, so the next transact does not take one of them as its own reply.
void Dot4Session::discard_stale_replies() {
    if (task_self() < 0) return;
    for (;;) {
        int32_t n = task_queue_receive(DOT4_KEY_REPLY, 1);
        if (n < 0) return;
        BufDesc d;
        if (dot4_packet_get(n, &d)) dot4_packet_release(&d);
    }
}

// --- Commands -------------------------------------------------------------------------

int32_t Dot4Session::transact(Dot4Channel* waiter, const uint8_t* packet, int length, int code,
                              bool recheck_closed, bool take_owner) {
    // Only a task can wait on the lock and the keyed queue.
    int self = task_self();
    if (self < 0 || !waiter) return -1;
    BufDesc d;
    Tick bound = shutdown_wait_limit(transaction_timeout);
    Tick began = ticks_now();
    if (!task_sem_take(&transaction_lock, bound)) {
        // The message is printed only when the full bound passed, not for other failed takes.
        if (ticks_now() - began >= bound)
            transaction_cut_say(index, code, "the transaction lock was not free", bound,
                                transaction_timeout);
        return -1;
    }
    // The closed check comes after the lock, so a close that lands while the caller waits for the
    // lock still stops the command; each failure path releases the lock.
    if ((recheck_closed && waiter->closed) || !dot4_packet_take(&d)) {
        task_sem_release(&transaction_lock);
        return -1;
    }
    memcpy(d.data, packet, static_cast<size_t>(length));
    d.length = length;
    // The reply reaches the waiter's owner: the caller, while it holds the lock.
    int before = waiter->owner;
    if (take_owner) waiter->owner = self;
    waiter->awaited = code;
    int32_t reply = -1;
    // A refused packet waits for room without limit; during a stop only as
    // long as the stop has left.
    const bool stopping = shutdown_under_way();
    // A bound of 0 is the wait without limit named above.
    bound = stopping ? shutdown_wait_limit(transaction_timeout) : 0;
    began = ticks_now();
    if (!lower_send(&d, lower_handle, bound)) {
        if (stopping && ticks_now() - began >= bound)
            transaction_cut_say(index, code, "the printer took no packet", bound,
                                transaction_timeout);
    } else {
        bound = shutdown_wait_limit(transaction_timeout);
        began = ticks_now();
        reply = task_queue_receive(DOT4_KEY_REPLY, bound);
        if (reply < 0 && ticks_now() - began >= bound)
            transaction_cut_say(index, code, "no reply", bound, transaction_timeout);
    }
    // Resetting awaited makes a reply that comes later be released by receive_transaction instead
    // of posted.
    waiter->awaited = DOT4_AWAIT_IDLE;
    // The owner is put back only while the record is still in use; a record freed meanwhile keeps
    // what it has.
    if (take_owner && waiter->in_use) waiter->owner = before;
    task_sem_release(&transaction_lock);
    return reply;
}

namespace {

// A command packet in a local buffer: header of PSID 0, SSID 0, credit 1.
struct Command {
    // Byte 4 holds credit 1, byte 6 the code, and the length at byte 2 counts the header:
    // Command(8, DOT4_INIT) is the header, the code and one revision byte.
    uint8_t p[DOT4_HEADER + DOT4_PACKET_BODY] = {};
    int length;
    explicit Command(int len, int code) : length(len) {
        put_be16(p + 2, len);
        p[4] = 1;
        p[6] = static_cast<uint8_t>(code);
    }
};

}  // namespace

// Sends revision() at byte 7 (0x20, or 0x10 in the Epson variant); 1 only when the reply's result
// is 0.
int Dot4Session::cmd_init(Dot4Channel* t) {
    if (!t) return 0;
    Command c(8, DOT4_INIT);
    c.p[7] = static_cast<uint8_t>(revision());
    BufDesc r;
    int result;
    if (!reply_of(transact(t, c.p, c.length, DOT4_INIT, false, true), DOT4_INIT, &r, &result))
        return 0;
    dot4_packet_release(&r);
    return result == 0;
}

// 1 only when the printer answers Exit with result 0; no reply or any other result gives 0.
int Dot4Session::cmd_exit(Dot4Channel* t) {
    if (!t) return 0;
    Command c(7, DOT4_EXIT);
    BufDesc r;
    int result;
    if (!reply_of(transact(t, c.p, c.length, DOT4_EXIT, false, true), DOT4_EXIT, &r, &result))
        return 0;
    dot4_packet_release(&r);
    return result == 0;
}

namespace {

// Applies an OpenChannelReply: the printer's sizes may only lower the
// channel's own, and a size that leaves no payload fails the open.
int open_reply(Dot4Channel* ch, BufDesc* r, int result, int credit_at) {
    // Result 4 leaves the record untouched.
    if (result == 4) {
        dot4_packet_release(r);
        return 1;
    }
    const uint8_t* p = r->data;
    // Bytes 10 and 12 are packet sizes with the header, while the record holds payload sizes. For
    // example a host-to-printer size of 1030 against send_size 1500 makes send_size 1024; a size
    // of 6 leaves no payload and fails with 2.
    int h2p = get_be16(p + 10), p2h = get_be16(p + 12);
    int ok = result == 0 && h2p >= DOT4_MIN_PACKET && p2h >= DOT4_MIN_PACKET;
    if (ok) {
        ch->psid = p[8];
        ch->ssid = p[9];
        if (h2p - DOT4_HEADER < ch->send_size) ch->send_size = h2p - DOT4_HEADER;
        if (p2h - DOT4_HEADER < ch->receive_size) ch->receive_size = p2h - DOT4_HEADER;
        // The granted credit is at byte 16 of the standard reply and byte 14 of the Epson one, and
        // is capped at 0xffff outstanding.
        dot4_add_send_credit(ch, get_be16(p + credit_at));
    } else if (result == 0) {
        printf("dot4: channel %d/%d refused: packet sizes %d/%d\n", p[8], p[9], h2p, p2h);
    }
    dot4_packet_release(r);
    return ok ? 0 : 2;
}

}  // namespace

int Dot4Session::cmd_open_channel(Dot4Channel* ch) {
    // A record without an SSID cannot be opened.
    if (!ch || ch->closed || ch->ssid == 0) return 2;
    Command c(15, DOT4_OPEN_CHANNEL);
    c.p[7] = static_cast<uint8_t>(ch->psid);
    c.p[8] = static_cast<uint8_t>(ch->ssid);
    // Sizes go out as packet sizes, the payload plus the 6-byte header; bytes 13 and 14 carry
    // 0xffff.
    put_be16(c.p + 9, ch->send_size + DOT4_HEADER);
    put_be16(c.p + 11, ch->receive_size + DOT4_HEADER);
    put_be16(c.p + 13, 0xffff);
    BufDesc r;
    int result;
    // take_owner is false: the reply goes to the record's owner, so the caller must already own
    // it.
    if (!reply_of(transact(ch, c.p, c.length, DOT4_OPEN_CHANNEL, false, false), DOT4_OPEN_CHANNEL,
                  &r, &result))
        return 2;
    if (result == 4) result = 2;  // only the Epson form knows result 4
    return open_reply(ch, &r, result, 16);
}

int Dot4SessionEpson::cmd_open_channel(Dot4Channel* ch) {
    if (!ch || ch->closed || ch->ssid == 0) return 2;
    // The Epson form uses the SSID as PSID too, and its 17-byte packet leaves bytes 13 to 16 at
    // zero.
    ch->psid = ch->ssid;
    Command c(17, DOT4_OPEN_CHANNEL);
    c.p[7] = static_cast<uint8_t>(ch->psid);
    c.p[8] = static_cast<uint8_t>(ch->ssid);
    put_be16(c.p + 9, ch->send_size + DOT4_HEADER);
    put_be16(c.p + 11, ch->receive_size + DOT4_HEADER);
    BufDesc r;
    int result;
    if (!reply_of(transact(ch, c.p, c.length, DOT4_OPEN_CHANNEL, false, false), DOT4_OPEN_CHANNEL,
                  &r, &result))
        return 2;
    return open_reply(ch, &r, result, 14);
}

int Dot4Session::cmd_close_channel(Dot4Channel* ch) {
    // 0 for a missing or closed record and when no reply came; 1 only for result 0.
    if (!ch || ch->closed) return 0;
    Command c(9, DOT4_CLOSE_CHANNEL);
    c.p[7] = static_cast<uint8_t>(ch->psid);
    c.p[8] = static_cast<uint8_t>(ch->ssid);
    BufDesc r;
    int result;
    if (!reply_of(transact(ch, c.p, c.length, DOT4_CLOSE_CHANNEL, false, false), DOT4_CLOSE_CHANNEL,
                  &r, &result))
        return 0;
    dot4_packet_release(&r);
    return result == 0;
}

// Grants the printer credit on the channel; the caller becomes the owner for the reply's wait.
int Dot4Session::cmd_credit(Dot4Channel* ch, int credit) {
    if (!ch || ch->closed) return 0;
    Command c(11, DOT4_CREDIT);
    c.p[7] = static_cast<uint8_t>(ch->psid);
    c.p[8] = static_cast<uint8_t>(ch->ssid);
    put_be16(c.p + 9, credit);
    int32_t n = transact(ch, c.p, c.length, DOT4_CREDIT, false, true);
    BufDesc r;
    int result;
    if (!reply_of(n, DOT4_CREDIT, &r, &result)) return 0;
    dot4_packet_release(&r);
    return result == 0;
}

namespace {

// recheck_closed makes a close that arrives while the caller waits for the lock end the request
// with 0.
int credit_request(Dot4Session* s, Dot4Channel* ch, int credit, bool epson) {
    if (!ch || ch->closed) return 0;
    Command c(epson ? 13 : 11, DOT4_CREDIT_REQUEST);
    c.p[7] = static_cast<uint8_t>(ch->psid);
    c.p[8] = static_cast<uint8_t>(ch->ssid);
    put_be16(c.p + 9, credit);
    if (epson) put_be16(c.p + 11, 0xffff);
    BufDesc r;
    int result;
    if (!reply_of(s->transact(ch, c.p, c.length, DOT4_CREDIT_REQUEST, true, false),
                  DOT4_CREDIT_REQUEST, &r, &result))
        return 0;
    // The credit the printer granted, at bytes 10 and 11 of the reply, is added only for result 0.
    if (result == 0) dot4_add_send_credit(ch, get_be16(r.data + 10));
    dot4_packet_release(&r);
    return result == 0;
}

}  // namespace

int Dot4Session::cmd_credit_request(Dot4Channel* ch, int credit) {
    return credit_request(this, ch, credit, false);
}

int Dot4SessionEpson::cmd_credit_request(Dot4Channel* ch, int credit) {
    return credit_request(this, ch, credit, true);
}

int Dot4Session::cmd_get_service_name(Dot4Channel* t, int socket_id, char* name, int size) {
    // The name is emptied first, so every return leaves a terminated string.
    if (!t || size <= 0) return 0;
    name[0] = 0;
    Command c(8, DOT4_GET_SERVICE_NAME);
    c.p[7] = static_cast<uint8_t>(socket_id);
    BufDesc r;
    int result;
    int32_t n = transact(t, c.p, c.length, DOT4_GET_SERVICE_NAME, false, true);
    // -1 (no reply) is kept apart from 0 (a failed or refused reply), which the HP socket scan
    // needs.
    if (n < 0) return -1;
    if (!reply_of(n, DOT4_GET_SERVICE_NAME, &r, &result)) return 0;
    // The name runs from byte 9 to the end of the stored reply, which holds at most 48 body bytes,
    // so at most 45 name bytes. For example a 20-byte reply gives 11 bytes, clamped to size - 1.
    int len = r.length - 9;
    if (len > size - 1) len = size - 1;
    if (len < 0 || result != 0) len = 0;
    memcpy(name, r.data + 9, static_cast<size_t>(len));
    name[len] = 0;
    dot4_packet_release(&r);
    return result == 0;
}

int Dot4Session::cmd_get_socket_id(Dot4Channel* t, const char* name) {
    if (!t) return 0;
    // The name is cut at 40 bytes, so the packet is at most 47 bytes and fits the 54-byte buffer.
    int n = static_cast<int>(strnlen(name, DOT4_NAME_MAX));
    Command c(7 + n, DOT4_GET_SOCKET_ID);
    memcpy(c.p + 7, name, static_cast<size_t>(n));
    BufDesc r;
    int result;
    if (!reply_of(transact(t, c.p, c.length, DOT4_GET_SOCKET_ID, false, true), DOT4_GET_SOCKET_ID,
                  &r, &result))
        return 0;
    // The socket id is byte 8; a refusal and a missing reply both give 0.
    int id = result == 0 ? r.data[8] : 0;
    dot4_packet_release(&r);
    return id;
}

// --- Packets that answer the printer ------------------------------------------------

namespace {

// Handle of every packet that answers the printer; these senders use it in place of lower_handle
// and never take the transaction lock.
constexpr int SENDER_HANDLE = PORT_MODE_READ | PORT_MODE_WRITE | PORT_MODE_NOLOCK;

}  // namespace

int Dot4Session::reply_credit(Dot4Channel* ch, int result) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 10, 1);
    if (!p) return 0;
    // With no record, PSID and SSID go out as 0.
    p[6] = DOT4_REPLY | DOT4_CREDIT;
    p[7] = static_cast<uint8_t>(result);
    p[8] = static_cast<uint8_t>(ch ? ch->psid : 0);
    p[9] = static_cast<uint8_t>(ch ? ch->ssid : 0);
    return lower_send(&d, SENDER_HANDLE, 0);
}

int Dot4Session::reply_credit_request(Dot4Channel* ch, int credit) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 12, 1);
    if (!p) return 0;
    // Result byte 7 stays 0 from packet_start; the credit given is the caller's.
    p[6] = DOT4_REPLY | DOT4_CREDIT_REQUEST;
    p[8] = static_cast<uint8_t>(ch->psid);
    p[9] = static_cast<uint8_t>(ch->ssid);
    put_be16(p + 10, credit);
    return lower_send(&d, SENDER_HANDLE, 0);
}

int Dot4Session::send_error(int code, int psid, int ssid) {
    BufDesc d;
    // The Error packet carries credit 0 in its header, unlike the other senders.
    uint8_t* p = packet_start(&d, 10, 0);
    if (!p) return 0;
    p[6] = DOT4_ERROR;
    p[7] = static_cast<uint8_t>(psid);
    p[8] = static_cast<uint8_t>(ssid);
    p[9] = static_cast<uint8_t>(code);
    return lower_send(&d, SENDER_HANDLE, 0);
}

// A Credit command sent without waiting; its CreditReply finds no awaiter in receive_transaction
// and is released there.
int Dot4Session::send_credit(Dot4Channel* ch, int credit) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 11, 1);
    if (!p) return 0;
    p[6] = DOT4_CREDIT;
    p[7] = static_cast<uint8_t>(ch->psid);
    p[8] = static_cast<uint8_t>(ch->ssid);
    put_be16(p + 9, credit);
    return lower_send(&d, SENDER_HANDLE, 0);
}

// Packet of 9 bytes: code, result, and the revision passed in.
int Dot4Session::reply_init(int result, int rev) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 9, 1);
    if (!p) return 0;
    p[6] = DOT4_REPLY | DOT4_INIT;
    p[7] = static_cast<uint8_t>(result);
    p[8] = static_cast<uint8_t>(rev);
    return lower_send(&d, SENDER_HANDLE, 0);
}

int Dot4Session::reply_exit(int result) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 8, 1);
    if (!p) return 0;
    p[6] = DOT4_REPLY | DOT4_EXIT;
    p[7] = static_cast<uint8_t>(result);
    return lower_send(&d, SENDER_HANDLE, 0);
}

// The sizes go out as the record's payload sizes, or 0 without a record.
int Dot4Session::reply_open_channel(Dot4Channel* ch, int psid, int ssid, int result) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 18, 1);
    if (!p) return 0;
    p[6] = DOT4_REPLY | DOT4_OPEN_CHANNEL;
    p[7] = static_cast<uint8_t>(result);
    p[8] = static_cast<uint8_t>(psid);
    p[9] = static_cast<uint8_t>(ssid);
    put_be16(p + 10, ch ? ch->send_size : 0);
    put_be16(p + 12, ch ? ch->receive_size : 0);
    return lower_send(&d, SENDER_HANDLE, 0);
}

int Dot4Session::reply_close_channel(Dot4Channel* ch, int result) {
    BufDesc d;
    uint8_t* p = packet_start(&d, 10, 1);
    if (!p) return 0;
    p[6] = DOT4_REPLY | DOT4_CLOSE_CHANNEL;
    p[7] = static_cast<uint8_t>(result);
    p[8] = static_cast<uint8_t>(ch ? ch->psid : 0);
    p[9] = static_cast<uint8_t>(ch ? ch->ssid : 0);
    return lower_send(&d, SENDER_HANDLE, 0);
}

// --- Receiving ----------------------------------------------------------------------------

Dot4Channel* Dot4Session::find_channel(const uint8_t*, const uint8_t* body, int length) {
    // Every Node in channel_list is a Dot4Channel's link, its first member, so the cast yields the
    // record.
    int code = body[0];
    auto each = [this](auto match) -> Dot4Channel* {
        for (Node* n = channel_list.next; n != &channel_list; n = n->next) {
            auto* c = reinterpret_cast<Dot4Channel*>(n);
            if (match(c)) return c;
        }
        return nullptr;
    };
    // Replies to OpenChannel through CreditRequest match on PSID (body[2]) and SSID (body[3]); for
    // example 0x83 with body[2] = body[3] = 5 finds the record 5/5. Other replies go to the record
    // awaiting that code.
    if (code & DOT4_REPLY) {
        int low = code & 0x7f;
        if (low >= DOT4_OPEN_CHANNEL && low <= DOT4_CREDIT_REQUEST) {
            if (length < 4) return nullptr;
            return each([&](Dot4Channel* c) { return c->psid == body[2] && c->ssid == body[3]; });
        }
        return each([&](Dot4Channel* c) { return c->awaited == low; });
    }
    // Printer commands 1 to 4 match on PSID alone; Init, Exit, GetSocketID and Error go to the
    // transaction channel, and anything else has no channel.
    if (code >= DOT4_OPEN_CHANNEL && code <= DOT4_CREDIT_REQUEST) {
        if (length < 2) return nullptr;
        return each([&](Dot4Channel* c) { return c->psid == body[1]; });
    }
    if (code == DOT4_INIT || code == DOT4_EXIT || code == DOT4_GET_SOCKET_ID || code == DOT4_ERROR)
        return transaction_channel;
    return nullptr;
}

// The 6-byte header is already read; at most 64 body bytes are taken from the lower port.
void Dot4Session::receive_transaction(const uint8_t* hdr, int body_length) {
    uint8_t body[DOT4_TRANSACTION_MAX];
    int want = body_length < DOT4_TRANSACTION_MAX ? body_length : DOT4_TRANSACTION_MAX;
    int got = lower_read(body, want);
    int code = got > 0 ? body[0] : -1;
    // A short read, a body of 0 or over 64 bytes, or a packet below its fixed length sets
    // DOT4_ERR_BAD_PACKET.
    if (got < want || body_length > DOT4_TRANSACTION_MAX || body_length < 1 ||
        body_length + DOT4_HEADER < fixed_length(code, revision() == 0x10)) {
        set_error(DOT4_ERR_BAD_PACKET);
        return;
    }
    Dot4Channel* c = find_channel(hdr, body, body_length);
    // A missing channel is allowed only for CloseChannelReply, CreditReply and the printer's
    // OpenChannel, which makes its own record; otherwise the printer gets an Error naming the
    // header's PSID and SSID.
    if (!c && code != (DOT4_REPLY | DOT4_CLOSE_CHANNEL) && code != (DOT4_REPLY | DOT4_CREDIT) &&
        code != DOT4_OPEN_CHANNEL) {
        set_error(DOT4_ERR_NO_CHANNEL);
        send_error(DOT4_ERR_NO_CHANNEL, hdr[0], hdr[1]);
        return;
    }
    if (code & DOT4_REPLY) {
        BufDesc copy;
        if (!dot4_packet_take(&copy)) {
            set_error(DOT4_ERR_POOL);
        } else {
            // The stored reply keeps at most 48 body bytes, and its length goes into the entry so
            // dot4_packet_get returns it.
            int kept = body_length < DOT4_PACKET_BODY ? body_length : DOT4_PACKET_BODY;
            memcpy(copy.data, hdr, DOT4_HEADER);
            memcpy(copy.data + DOT4_HEADER, body, static_cast<size_t>(kept));
            copy.length = DOT4_HEADER + kept;
            g_packets[dot4_packet_number(&copy)].length = copy.length;
            int low = code & 0x7f;
            if (!known_reply(low)) {
                set_error(DOT4_ERR_BAD_REPLY);
                dot4_packet_release(&copy);
            } else if (c && c->awaited == low && c->owner >= 0) {
                c->awaited = DOT4_AWAIT_IDLE;
                task_queue_post(c->owner, DOT4_KEY_REPLY, dot4_packet_number(&copy));
            } else {
                dot4_packet_release(&copy);
            }
        }
        // A credit grant holds the transaction lock; the first reply of any kind after it, even an
        // unknown one or one the pool could not hold, releases it.
        if (credit_grant) {
            credit_grant = 0;
            task_sem_release(&transaction_lock);
        }
        return;
    }
    switch (code) {
        case DOT4_INIT:
            // The printer's Init is answered with result 1 and revision 0x20.
            reply_init(1, 0x20);
            break;
        case DOT4_OPEN_CHANNEL: {
            Dot4Channel* opened = nullptr;
            // on_open_channel picks the result and the record; the reply echoes the PSID and SSID
            // from body bytes 1 and 2.
            int result = on_open_channel(body, body_length, &opened);
            reply_open_channel(opened, body[1], body[2], result);
            break;
        }
        case DOT4_CLOSE_CHANNEL:
            on_close_channel(c);
            break;
        // c is never null here, because a Credit without a channel failed above. The granted
        // amount is at body bytes 3 and 4.
        case DOT4_CREDIT:
            dot4_add_send_credit(c, get_be16(body + 3));
            // A writer waiting for credit gets the keyed bit; any owner also gets EV_WRITE_SPACE.
            if (c->awaited == DOT4_AWAIT_CREDIT && c->owner >= 0) {
                c->awaited = DOT4_AWAIT_IDLE;
                task_post(c->owner, EV_DOT4_CREDIT);
            }
            if (c->owner >= 0) task_post(c->owner, EV_WRITE_SPACE);
            reply_credit(c, 0);
            break;
        case DOT4_CREDIT_REQUEST:
            // The printer gets the pending credit; when there was none, credit_due marks that
            // credit was asked for.
            reply_credit_request(c, c->pending_credit);
            if (c->pending_credit == 0) c->credit_due = 1;
            c->pending_credit = 0;
            break;
        case DOT4_EXIT: {
            reply_exit(0);
            // Marks the session disconnected, sets the port's dot4_used, and wakes "portd" with
            // EV_DOT4_PORTD.
            connected = 0;
            dot4_mark_used(lower);
            int portd = task_find("portd");
            if (portd >= 0) task_post(portd, EV_DOT4_PORTD);
            printf("dot4: port %d: the printer ended the session\n", index);
            break;
        }
        case DOT4_ERROR:
            // Body byte 3 becomes the session's error code.
            set_error(body[3]);
            break;
        // Only GetSocketID reaches here; every other code either has a case or was failed for
        // having no channel.
        default:  // GetSocketID
            printf("%s: unsupported peripheral request:%d rest:%d\n", "poll", code, body_length);
            break;
    }
}
