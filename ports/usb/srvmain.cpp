// The network USB device server's connection layer and sessions: the
// service and its tasks, the connection loop, the framing of requests,
// replies and notifications, the URB engine, the pollers, the sweep and the
// end of a session.  The commands themselves are in srvcmd.cpp.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/board.h"
#include "board/wire.h"
#include "core/conn_io.h"
#include "core/poll.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/usb/srv.h"
#include "ports/usb/treeparse.h"

namespace {

constexpr uint32_t EV_USBSRV = EV_DEV_WRITABLE;  // a poller or the rescan woke the session
constexpr Tick WAIT_TICKS = 500;                 // one wait of the loop: 5 s
constexpr int STACK = 4096;
// The stop waits this long for the sessions to let their devices go.
constexpr Tick USB_SRV_STOP_TICKS = 300;

// Sessions in creation order, linked through next: usb_srv_session_new appends, unlink_session
// removes, and usb_srv_force_release and usb_srv_shutdown walk the list.
UsbSrvSession* g_sessions = nullptr;
int g_session_count = 0;
// Cap on concurrent sessions; usb_srv_start replaces it with its argument, never less than 1.
int g_max_sessions = 2;
// One flag per port slot, read and written only through usb_srv_exported and usb_srv_set_exported,
// which ignore ports outside 0 to USB_PORT_SLOTS-1.
uint8_t g_exported[USB_PORT_SLOTS] = {};
UsbSrvPeerCheck g_peer_check = nullptr;
// Set by usb_srv_shutdown and cleared by usb_srv_start; while it is set, new connections are
// turned away and each session loop ends on its next pass.
bool g_stopping = false;

// Truncates the tick count to 32 bits so it can be compared through usb_srv_elapsed, which copes
// with the wrap.
uint32_t srv_tick32() {
    return static_cast<uint32_t>(ticks_now());
}

// The poller's callback (kernel context): the device file has a finished URB
// or the device is gone.  The watch stays off until the session has reaped.
void poller_ready(int fd, int, void* data) {
    auto* rec = static_cast<UsbSrvDevice*>(data);
    clr_writefds(&g_connmgr, fd);
    rec->ready = 1;
    if (rec->session && rec->session->task >= 0) task_post(rec->session->task, EV_USBSRV);
}

// Turns the writability watch on the device file back on once the session has reaped, since
// poller_ready turned it off; does nothing when the poller is closed.
void rearm(UsbSrvDevice* rec) {
    if (rec->poller && rec->poller->sockfd >= 0) set_writefds(&g_connmgr, rec->poller->sockfd);
}

// Closes the record's device file; the kernel then holds none of its URBs.
void close_file(UsbSrvDevice* rec) {
    usb_srv_poller_close(rec);
    UsbDevice* dev = rec->device;
    if (dev && dev->fd >= 0) {
        dev_close(dev->fd);
        dev->fd = -1;
    }
    // Closing the file ends every transfer the kernel held, so no URB may afterwards be discarded
    // or waited for as a reap.
    for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next) usb_srv_urb_of(n)->with_kernel = 0;
}

// Each free unlinks its URB, so the loop stops when the list is empty.
void free_all_urbs(UsbSrvDevice* rec) {
    while (!rec->urbs.empty()) usb_srv_free_urb(usb_srv_urb_of(rec->urbs.next));
}

// Frees the record's transfers (its file closed already) and lets the device
// go: callbacks cleared, claim released, reference dropped.
void let_device_go(UsbSrvDevice* rec, UsbDevice* dev) {
    free_all_urbs(rec);
    // The callbacks are cleared only while they still point at this record, leaving another
    // owner's registration alone.
    if (dev->callback_ctx == rec) usb_device_set_callbacks(dev, nullptr, nullptr, nullptr);
    dev->submit_enabled = 0;
    usb_device_claim(dev, -1);
    usb_device_ref(dev, -1);
    rec->device = nullptr;
}

// Walks with a pointer to the link, so the head and inner nodes are unlinked the same way; the
// count drops in every case.
void unlink_session(UsbSrvSession* s) {
    for (UsbSrvSession** pp = &g_sessions; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            break;
        }
    }
    --g_session_count;
}

// The vanished device's record, in the session's own task: the file is
// closed, its transfers are dropped unanswered, the device is let go and the
// client is told.
int finish_gone(UsbSrvDevice* rec) {
    // Cleared first so a later pass of usb_srv_serve_devices does not finish the same record
    // again; a record with no device has nothing left to do.
    rec->gone = 0;
    UsbDevice* dev = rec->device;
    if (!dev) return 0;
    close_file(rec);
    for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next) {
        usb_srv_urb_of(n)->urb.status = 19;
        usb_srv_urb_of(n)->state |= USBSRV_URB_GONE;
    }
    let_device_go(rec, dev);
    // The record stays in the session's list with no device; only its URBs are freed.
    return usb_srv_notify(rec->session, 17, rec->devnum, rec->bus);
}

// Runs as the task the service starts for each accepted connection; the connection is freed and
// the task exits whatever the outcome.
void connection_task(intptr_t connection, intptr_t) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    uint32_t peer = 0;
    conn_peer_ipv4(conn, &peer);
    // The address bytes are printed in the order they lie in memory.
    const auto* b = reinterpret_cast<const uint8_t*>(&peer);
    if (g_peer_check && !g_peer_check(conn)) {
        printf("usbsrv: %u.%u.%u.%u may not use the device, closed\n", b[0], b[1], b[2], b[3]);
    } else if (g_stopping || g_session_count >= g_max_sessions) {
        printf("usbsrv: %d sessions already, %u.%u.%u.%u closed\n", g_session_count, b[0], b[1],
               b[2], b[3]);
    } else {
        service_request_begins(conn);
        usb_srv_connection(conn);
    }
    conn_free(conn);
    task_exit();
}

}  // namespace

// --- Numbers and framing ---------------------------------------------------------

uint32_t usb_srv_elapsed(uint32_t a, uint32_t b) {
    // The distance between two 32-bit tick values taken either way round: a=10, b=15 gives 5,
    // while a=15, b=10 makes b-a-1 equal -6 as int32, giving 6.
    if (b >= a) return b - a;
    int32_t d = static_cast<int32_t>(b - a - 1);
    return d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
}

void usb_srv_reply_header(uint8_t* out, const uint8_t* request, uint32_t command, uint32_t length,
                          uint32_t status, uint32_t error) {
    // The first word and the tag word (bytes 8 to 11) come from the request, and the command word
    // becomes 0x1000 plus the command, so 8 becomes 0x1008; out needs 24 bytes and request 12.
    memcpy(out, request, 4);
    put_be32(out + 4, 0x1000 + command);
    memcpy(out + 8, request + 8, 4);
    put_be32(out + 12, length);
    put_be32(out + 16, status);
    put_be32(out + 20, error);
}

// --- Connection layer --------------------------------------------------------------

int usbsrv_recv(UsbSrvSession* s, void* buf, int length, Tick timeout) {
    // Returns how many bytes arrived, fewer than length when a read times out, closes, fails or is
    // aborted; callers compare the result against length. Watching EV_ABORT lets a posted abort
    // end the wait.
    int got = 0;
    while (got < length) {
        uint32_t watch = EV_ABORT;
        int r = conn_read_into(s->conn, static_cast<uint8_t*>(buf) + got, length - got, timeout,
                               &watch);
        if (r <= 0) break;  // time-out, close, error, shutdown, or nothing outside a task
        got += r;
    }
    return got;
}

// Returns the count written or 0 on failure, so callers check for the full length; nothing is sent
// for a zero or negative length.
int usbsrv_send(UsbSrvSession* s, const void* buf, int length) {
    if (length <= 0) return 0;
    int r = conn_write_all(s->conn, buf, length, 0, USBSRV_IO_TICKS);
    return r < 0 ? 0 : r;
}

// Head and data leave in one write: sent apart, the data would wait for the
// client's delayed acknowledgement of the head.
int usbsrv_send_pair(UsbSrvSession* s, const void* head, int head_len, const void* data,
                     int data_len) {
    if (data_len <= 0) return usbsrv_send(s, head, head_len);
    // When the joined buffer cannot be allocated nothing is sent and 0 comes back, which the
    // caller sees as a short send.
    auto* both = static_cast<uint8_t*>(malloc(static_cast<size_t>(head_len + data_len)));
    if (!both) return 0;
    memcpy(both, head, static_cast<size_t>(head_len));
    memcpy(both + head_len, data, static_cast<size_t>(data_len));
    int r = usbsrv_send(s, both, head_len + data_len);
    free(both);
    return r;
}

int usb_srv_notify(UsbSrvSession* s, uint32_t kind, int devnum, int bus) {
    // An 18-byte notice: word 1, the kind, a zero word, word 2, then devnum and bus cut to one
    // byte each. Returns 0 only when all 18 bytes went out.
    uint8_t n[18] = {};
    put_be32(n, 1);
    put_be32(n + 4, kind);
    put_be32(n + 12, 2);
    n[16] = static_cast<uint8_t>(devnum);
    n[17] = static_cast<uint8_t>(bus);
    return usbsrv_send(s, n, sizeof n) == static_cast<int>(sizeof n) ? 0 : -1;
}

bool usb_srv_poller_open(UsbSrvDevice* rec) {
    // Registers the device file with the connection manager as a connection whose callback is
    // poller_ready, so a finished URB wakes the session. Fails without a device, an open file or a
    // watchable file.
    if (!rec->device || rec->device->fd < 0 || !fd_watchable(rec->device->fd)) return false;
    Connection* c = conn_new();
    if (!c) return false;
    c->sockfd = rec->device->fd;
    c->o_flags = O_RDWR;
    c->cb_function = poller_ready;
    c->cb_data = rec;
    rec->poller = c;
    connmgr_link(&g_connmgr, c);
    rearm(rec);
    return true;
}

void usb_srv_poller_close(UsbSrvDevice* rec) {
    Connection* c = rec->poller;
    if (!c) return;
    if (c->sockfd >= 0) clr_writefds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
    c->sockfd = -1;  // the device file is the record's, not the poller's
    conn_free(c);
    rec->poller = nullptr;
    rec->ready = 0;
}

// --- Lookups ------------------------------------------------------------------------

UsbSrvDevice* usb_srv_find_dev(UsbSrvSession* s, int bus, int devnum) {
    for (Node* n = s->devices.next; n != &s->devices; n = n->next) {
        UsbSrvDevice* rec = usb_srv_record_of(n);
        if (rec->devnum == devnum && rec->bus == bus) return rec;
    }
    return nullptr;
}

UsbDevice* usb_srv_take_dev(UsbSrvSession* s, int bus, int devnum) {
    // The extra reference is taken under the tree lock, so the device stays valid after the lock
    // drops; the caller must drop it. Null when the record is missing, has no device or the
    // reference cannot be taken.
    usb_tree_lock(1);
    UsbSrvDevice* rec = usb_srv_find_dev(s, bus, devnum);
    UsbDevice* dev =
        rec && rec->device && usb_device_ref(rec->device, 1) > 0 ? rec->device : nullptr;
    usb_tree_lock(0);
    return dev;
}

UsbSrvUrb* usb_srv_find_tag(UsbSrvSession* s, const uint8_t tag[4]) {
    // Searches every device of the session for a URB whose saved tag word equals the four given
    // bytes; the first match wins.
    for (Node* n = s->devices.next; n != &s->devices; n = n->next) {
        UsbSrvDevice* rec = usb_srv_record_of(n);
        for (Node* m = rec->urbs.next; m != &rec->urbs; m = m->next)
            if (memcmp(usb_srv_urb_of(m)->word2, tag, 4) == 0) return usb_srv_urb_of(m);
    }
    return nullptr;
}

UsbSrvUrb* usb_srv_find_urb(UsbSrvDevice* rec, uint8_t endpoint, uint32_t state) {
    // The state must match exactly, so a URB carrying extra flag bits is not found; first match in
    // list order.
    for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next) {
        UsbSrvUrb* u = usb_srv_urb_of(n);
        if (u->endpoint == endpoint && u->state == state) return u;
    }
    return nullptr;
}

int usb_srv_owner_cb(void* record, uint8_t* buf, int size) {
    auto* rec = static_cast<UsbSrvDevice*>(record);
    uint32_t addr;
    // Writes a fixed 5-byte head and the peer's IPv4 address as stored, 9 bytes in all; returns 0
    // when the buffer is too small, the record has no session or the address is unavailable.
    if (!rec || !rec->session || size < 9 || !conn_peer_ipv4(rec->session->conn, &addr)) return 0;
    const uint8_t head[5] = {0x03, 0x04, 0x00, 0x00, 0x00};
    memcpy(buf, head, 5);
    memcpy(buf + 5, &addr, 4);
    return 9;
}

// --- URB engine -----------------------------------------------------------------------

void usb_srv_free_urb(UsbSrvUrb* u) {
    // Drops the reference each URB holds on its device; the kernel must no longer hold the URB.
    u->link.unlink();
    free(u->data);
    usb_device_ref(u->device, -1);
    delete u;
}

void usb_srv_submit_next(UsbSrvDevice* rec, uint8_t endpoint) {
    UsbDevice* dev = rec->device;
    // One URB per call, the first queued on the endpoint; nothing happens while submission is
    // disabled or the file is closed.
    if (!dev || !dev->submit_enabled || dev->fd < 0) return;
    UsbSrvUrb* u = usb_srv_find_urb(rec, endpoint, USBSRV_URB_QUEUED);
    if (!u) return;
    if (dev_ioctl(dev->fd, USBDEVFS_SUBMITURB, &u->urb) < 0) {
        u->state = USBSRV_URB_SUBMIT_FAILED;
        // errno is kept in the URB status for usb_srv_urb_done to report.
        u->urb.status = errno;
        return;
    }
    u->state = USBSRV_URB_SUBMITTED;
    u->with_kernel = 1;
}

int usb_srv_urb_done(UsbSrvDevice* rec, UsbSrvUrb* u) {
    // Answers the URB unless it is already silent, then frees it, or marks it silent for
    // usb_srv_poll to free on reap when the kernel still holds it. Returns -1 only when the reply
    // was not sent in full.
    int r = 0;
    if (!(u->state & USBSRV_URB_SILENT)) {
        uint32_t status = 0, error = 0, length = 0;
        // Tests that every bit of the failed-submission flag is set, not just one.
        if ((u->state & USBSRV_URB_SUBMIT_FAILED) == USBSRV_URB_SUBMIT_FAILED) {
            status = 3;
            error = static_cast<uint32_t>(u->urb.status);
        } else if (u->state & USBSRV_URB_STOPPED) {
            status = 2;
            error = 32;
        } else if (u->urb.status == -ESHUTDOWN) {
            // An endpoint flushed while the device stays: the transfer failed.
            status = 3;
            error = ESHUTDOWN;
        } else {
            // Only IN endpoints (bit 0x80) carry data back: an IN URB with done 64 sends a 64-byte
            // payload after the header, an OUT URB none.
            length = (u->endpoint & 0x80) ? u->done : 0;
            if (u->urb.status != 0 && u->urb.type == USBDEVFS_URB_TYPE_BULK) {
                status = 3;
                error = static_cast<uint32_t>(u->urb.status);
                length = 0;
            }
        }
        uint8_t head[USB_SRV_REPLY];
        // The middle word is left zero because usb_srv_reply_header overwrites it with the
        // command.
        const uint8_t request[12] = {u->word0[0], u->word0[1], u->word0[2], u->word0[3], 0, 0, 0, 0,
                                     u->word2[0], u->word2[1], u->word2[2], u->word2[3]};
        usb_srv_reply_header(head, request, 8, length, status, error);
        int want = USB_SRV_REPLY + static_cast<int>(length);
        // With no session no reply is sent and r stays 0.
        if (rec->session && usbsrv_send_pair(rec->session, head, USB_SRV_REPLY, u->data,
                                             static_cast<int>(length)) != want)
            r = -1;
    }
    if (u->with_kernel)
        u->state |= USBSRV_URB_SILENT;  // answered: freed silently once reaped
    else
        usb_srv_free_urb(u);
    return r;
}

int usb_srv_discard_all(UsbSrvDevice* rec) {
    // Ends every URB not yet answered: those in the kernel get a discard request, and each is
    // marked cancelled and answered at once. Returns the number of failed discards; next is read
    // first because answering can free the URB.
    int failed = 0;
    Node* n = rec->urbs.next;
    while (n != &rec->urbs) {
        UsbSrvUrb* u = usb_srv_urb_of(n);
        n = n->next;
        if (u->state & USBSRV_URB_SILENT) continue;  // waits for its reap only
        if (u->state == USBSRV_URB_SUBMITTED && rec->device && rec->device->fd >= 0 &&
            dev_ioctl(rec->device->fd, USBDEVFS_DISCARDURB, &u->urb) < 0)
            ++failed;
        u->state = USBSRV_URB_CANCELLED;
        usb_srv_urb_done(rec, u);
    }
    return failed;
}

int usb_srv_poll(UsbSrvDevice* rec) {
    // Reaps at most one URB without blocking. Returns 0 when nothing was reaped or the device
    // left, 1 when another reap may follow, and -1 when a reply could not be sent;
    // usb_srv_serve_devices loops while it gets 1.
    UsbDevice* dev = rec->device;
    if (!dev || dev->fd < 0) return 0;
    void* got = nullptr;
    if (dev_ioctl(dev->fd, USBDEVFS_REAPURBNDELAY, &got) < 0) {
        // ENODEV only flags the record; finish_gone does the teardown from the session loop.
        if (errno == ENODEV)
            usb_srv_device_gone(rec, dev);
        else if (errno == EINTR)
            printf("%s %d EINTR\n", "usb_srv_poll", 1467);
        return 0;
    }
    UsbSrvUrb* u = nullptr;
    // The reaped pointer is used only after it matches a URB of this record; the last match wins.
    for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next)
        if (&usb_srv_urb_of(n)->urb == got) u = usb_srv_urb_of(n);
    if (!u || u->urb.usercontext != rec) {
        printf("%s %d purb=NULL\n", "usb_srv_poll", 1490);
        return 1;
    }
    u->with_kernel = 0;
    uint8_t endpoint = u->endpoint;
    if (u->state & USBSRV_URB_SILENT) {  // discarded, or answered before it came back
        usb_srv_free_urb(u);
        return 1;
    }
    int r = 0;
    if (u->urb.status == -ESHUTDOWN) {
        printf("% 4d %s() state:%08x status:%d  -> ENODEV\n", 1497, "usb_srv_poll", u->state,
               u->urb.status);
        // The host controller ends transfers so both when an endpoint is
        // flushed and when the device is unplugged: the file tells which.
        usbdevfs_connectinfo ci{};
        if ((dev->flags & USB_DEV_LIVE) && dev_ioctl(dev->fd, USBDEVFS_CONNECTINFO, &ci) == 0) {
            u->state = USBSRV_URB_DONE;
            r = usb_srv_urb_done(rec, u);
        } else {
            u->state |= USBSRV_URB_GONE;  // never answered: the device is gone
            usb_srv_device_gone(rec, dev);
        }
        return r < 0 ? -1 : 1;
    }
    // A stopped URB is answered as it stands, with no further chunk.
    if (u->state == USBSRV_URB_STOPPED) return usb_srv_urb_done(rec, u) < 0 ? -1 : 1;
    // Interrupt and bulk transfers go to the kernel in chunks: each reap adds the chunk's actual
    // length, clamped to 0 through buffer_length, to done.
    if (u->urb.type == USBDEVFS_URB_TYPE_INTERRUPT || u->urb.type == USBDEVFS_URB_TYPE_BULK) {
        uint32_t actual =
            u->urb.actual_length > 0 ? static_cast<uint32_t>(u->urb.actual_length) : 0;
        if (actual > static_cast<uint32_t>(u->urb.buffer_length))
            actual = static_cast<uint32_t>(u->urb.buffer_length);
        u->done += actual;
        bool more;
        // An IN transfer goes on only after a full chunk with no error, so a short packet ends it
        // early; an OUT transfer goes on while there is no error and data remains.
        if (endpoint & 0x80)
            more = actual == static_cast<uint32_t>(u->urb.buffer_length) && u->urb.status == 0 &&
                   u->done < u->total;
        else
            more = u->urb.status == 0 && u->done < u->total;
        if (more) {
            // The URB is reset and aimed at the rest of data: with total 10 and done 6, left is 4,
            // so the buffer length is 4 unless USBSRV_CHUNK is smaller.
            u->urb.actual_length = 0;
            u->urb.status = 0;
            u->urb.start_frame = 0;
            u->urb.number_of_packets = 0;
            u->urb.error_count = 0;
            u->urb.flags = 0;
            u->urb.buffer = u->data + u->done;
            uint32_t left = u->total - u->done;
            u->urb.buffer_length = static_cast<int>(left < USBSRV_CHUNK ? left : USBSRV_CHUNK);
            u->state = USBSRV_URB_QUEUED;
        } else {
            u->state = USBSRV_URB_DONE;
        }
        // Submits the first queued URB on this endpoint, which may be this URB's next chunk.
        usb_srv_submit_next(rec, endpoint);
    }
    // Answers every finished interrupt or bulk URB of the record, not only the one reaped; next is
    // read first because answering may free the URB.
    Node* n = rec->urbs.next;
    while (n != &rec->urbs) {
        UsbSrvUrb* v = usb_srv_urb_of(n);
        n = n->next;
        if ((v->state & USBSRV_URB_DONE) && !(v->state & USBSRV_URB_SILENT) &&
            (v->urb.type == USBDEVFS_URB_TYPE_INTERRUPT || v->urb.type == USBDEVFS_URB_TYPE_BULK) &&
            usb_srv_urb_done(rec, v) < 0)
            r = -1;
    }
    return r < 0 ? -1 : 1;
}

void usb_srv_device_gone(void* record, UsbDevice*) {
    // Only flags the record and wakes the session, so the teardown runs in the session's task
    // through finish_gone.
    auto* rec = static_cast<UsbSrvDevice*>(record);
    if (!rec || !rec->device) return;
    rec->gone = 1;
    if (rec->session && rec->session->task >= 0) task_post(rec->session->task, EV_USBSRV);
}

int usb_srv_serve_devices(UsbSrvSession* s) {
    // Runs in the session task when it wakes: drains each ready device, rearms its watch and
    // finishes devices flagged gone. A -1 ends the session.
    Node* n = s->devices.next;
    while (n != &s->devices) {
        UsbSrvDevice* rec = usb_srv_record_of(n);
        n = n->next;
        if (rec->ready) {
            rec->ready = 0;
            int r;
            // At most 256 reaps per wakeup, so one busy device cannot hold up the connection.
            for (int i = 0; i < 256 && (r = usb_srv_poll(rec)) > 0;) ++i;
            if (r < 0) return -1;
            rearm(rec);
        }
        if (rec->gone && finish_gone(rec) < 0) return -1;
    }
    return 0;
}

// --- Giving devices back ------------------------------------------------------------------

void usb_srv_release_device(UsbSrvDevice* rec, bool reset, bool release_interfaces) {
    // With no device only the poller and the transfers remain to be dropped.
    UsbDevice* dev = rec->device;
    if (!dev) {
        usb_srv_poller_close(rec);
        free_all_urbs(rec);
        return;
    }
    if (dev->fd >= 0) {
        // Submitted URBs are discarded first; the close then ends what is left.
        for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next)
            if (usb_srv_urb_of(n)->with_kernel)
                dev_ioctl(dev->fd, USBDEVFS_DISCARDURB, &usb_srv_urb_of(n)->urb);
        // A reset that fails with ENOTTY is tried once more; other failures are ignored.
        if (reset && dev_ioctl(dev->fd, USBDEVFS_RESET, nullptr) < 0 && errno == ENOTTY)
            dev_ioctl(dev->fd, USBDEVFS_RESET, nullptr);
        if (release_interfaces && !dev->configs.empty()) {
            // Releases interface numbers 0 up to the first configuration's interface count,
            // ignoring failures.
            for (unsigned i = 0; i < dev->configs[0].bNumInterfaces; ++i)
                dev_ioctl(dev->fd, USBDEVFS_RELEASEINTERFACE, &i);
        }
    }
    close_file(rec);
    let_device_go(rec, dev);
}

void usb_srv_record_free(UsbSrvDevice* rec, bool reset, bool release_interfaces) {
    // Gives the device back, then unlinks and deletes the record; rec is invalid afterwards.
    usb_srv_release_device(rec, reset, release_interfaces);
    rec->link.unlink();
    delete rec;
}

int usb_srv_sweep(UsbSrvSession* s) {
    // Carries out releases flagged by usb_srv_force_release in the session's own task: each
    // flagged record gets a notice, a reset and is freed. Returns -1 if a notice failed, though
    // the records are freed anyway.
    int r = 0;
    Node* n = s->devices.next;
    while (n != &s->devices) {
        UsbSrvDevice* rec = usb_srv_record_of(n);
        n = n->next;
        if (!rec->release_requested) continue;
        rec->release_requested = 0;
        if (usb_srv_notify(s, 19, rec->devnum, rec->bus) < 0) r = -1;
        usb_srv_record_free(rec, true, false);
    }
    return r;
}

void usb_srv_session_close(UsbSrvSession* s) {
    // Every record is reset and freed, then every loose file is dropped.
    while (!s->devices.empty())
        usb_srv_record_free(usb_srv_record_of(s->devices.next), true, false);
    usb_srv_close_loose(s, nullptr);
}

int usb_srv_close_loose(UsbSrvSession* s, const UsbDevice* only) {
    // Drops all loose device files, or only those of one device. The file is closed only while the
    // device still uses that descriptor; the reference is dropped either way. Returns 1 if any
    // entry was cleared.
    int closed = 0;
    for (UsbSrvLooseFile& f : s->loose) {
        if (!f.device || (only && f.device != only)) continue;
        if (f.device->fd == f.fd && f.fd >= 0) {
            dev_close(f.fd);
            f.device->fd = -1;
        }
        usb_device_ref(f.device, -1);
        f.device = nullptr;
        f.fd = -1;
        closed = 1;
    }
    return closed;
}

int usb_srv_force_release(int port) {
    // port counts from 1. Only the first matching record is flagged, and the owning session's
    // sweep does the release; returns 1 when a record was flagged.
    UsbDevice* dev = usb_port_device(port - 1);
    if (!dev) return 0;
    for (UsbSrvSession* s = g_sessions; s; s = s->next) {
        for (Node* n = s->devices.next; n != &s->devices; n = n->next) {
            UsbSrvDevice* rec = usb_srv_record_of(n);
            if (rec->device == dev) {
                rec->release_requested = 1;
                return 1;
            }
        }
    }
    return 0;
}

// --- Sessions -----------------------------------------------------------------------------

UsbSrvSession* usb_srv_session_new(Connection* conn) {
    auto* s = new (std::nothrow) UsbSrvSession;
    if (!s) return nullptr;
    s->conn = conn;
    // Ties the session to the calling task, so pollers and the stop can post events to it.
    s->task = task_self();
    s->last_activity = ticks_now();
    // Appended at the tail, keeping the list in creation order.
    UsbSrvSession** pp = &g_sessions;
    while (*pp) pp = &(*pp)->next;
    *pp = s;
    ++g_session_count;
    return s;
}

int usb_srv_dispatch(UsbSrvSession* s) {
    // Reads one request header and runs its command; returns -1 on a short header or a failing
    // command, otherwise the command's result.
    uint8_t header[USB_SRV_HEADER] = {};
    // A header split across segments is waited for; fewer bytes than a whole
    // header end the session, since the stream is then out of step.
    if (usbsrv_recv(s, header, USB_SRV_HEADER, USBSRV_HEADER_TICKS) != USB_SRV_HEADER) return -1;
    s->last_activity = ticks_now();
    uint32_t command = get_be32(header + 4);
    int r = usb_srv_command(s, header, command);
    // After command 1 the header's third word is kept as client_value on success and cleared to 0
    // on failure.
    if (command == 1) s->client_value = r == 0 ? get_be32(header + 8) : 0;
    return r < 0 ? -1 : r;
}

int usb_srv_connection(Connection* conn) {
    // Wakes on device events, incoming data, an abort, or after WAIT_TICKS, and ends the session
    // when a step fails, the connection closes or stays idle; always returns 0.
    UsbSrvSession* s = usb_srv_session_new(conn);
    if (!s) return 0;
    uint32_t mark = 0;
    for (;;) {
        int r = 0;
        if (g_stopping) break;
        uint32_t bits = conn_wait(conn, 0, EV_USBSRV | EV_ABORT, WAIT_TICKS);
        if (bits & EV_ABORT) break;
        if (bits & EV_USBSRV) {
            if (usb_srv_serve_devices(s) < 0) break;
            r = 1;
        }
        if (bits & EV_FD) {
            if (usb_srv_dispatch(s) < 0) break;
            // A command that waited may have left device events behind.
            if (usb_srv_serve_devices(s) < 0) break;
            r = 1;
        }
        if (bits & (EV_IO_ERROR | EV_IO_CLOSED)) break;
        // mark starts at 0, so the first sweep comes once the tick count passes two seconds; each
        // sweep then puts mark two seconds ahead, and usb_srv_elapsed measures the distance either
        // way.
        uint32_t now = srv_tick32();
        if (usb_srv_elapsed(mark, now) > 2 * TICKS_PER_SECOND) {
            mark = now + 2 * TICKS_PER_SECOND;
            if (usb_srv_sweep(s) < 0) break;
        }
        // Idleness is checked only on passes that served nothing, against the time of the last
        // request header.
        if (r == 0 && usb_srv_elapsed(static_cast<uint32_t>(s->last_activity), now) >
                          USBSRV_IDLE_SECONDS * TICKS_PER_SECOND) {
            printf("usbsrv: session idle for %d s, closed\n", USBSRV_IDLE_SECONDS);
            break;
        }
    }
    usb_srv_session_end(s);
    return 0;
}

void usb_srv_session_end(UsbSrvSession* s) {
    // Frees the records and loose files, then unlinks and deletes the session; s is invalid
    // afterwards.
    usb_srv_session_close(s);
    unlink_session(s);
    delete s;
}

int usb_srv_session_count() {
    return g_session_count;
}

// --- Start and stop ---------------------------------------------------------------------------

void usb_srv_set_exported(int port, int on) {
    if (port >= 0 && port < USB_PORT_SLOTS) g_exported[port] = on ? 1 : 0;
}

int usb_srv_exported(int port) {
    return port >= 0 && port < USB_PORT_SLOTS ? g_exported[port] : 0;
}

void usb_srv_set_peer_check(UsbSrvPeerCheck check) {
    g_peer_check = check;
}

void* usb_srv_start(ConnectionManager* m, int port, int max_sessions) {
    // Sets up the device tree and registers the listening service, returning what service_add
    // returns; a max_sessions of 0 or less becomes 1.
    usb_tree_init();
    g_stopping = false;
    g_max_sessions = max_sessions > 0 ? max_sessions : 1;
    // One slot more than the sessions: a client beyond them is told at once
    // (its connection closed) instead of waiting in the backlog.
    return service_add(m, port, AF_INET, SOCK_STREAM, g_max_sessions + 1, connection_task, 0, STACK,
                       "usbsrv", 0);
}

void usb_srv_shutdown() {
    // Posts an abort to each session task and, when called from a task, waits one tick at a time
    // until no session is left or the bound from shutdown_wait_bound passes.
    g_stopping = true;
    for (UsbSrvSession* s = g_sessions; s; s = s->next)
        if (s->task >= 0) task_post(s->task, EV_ABORT);
    const Tick until = ticks_now() + shutdown_wait_bound(USB_SRV_STOP_TICKS);
    while (g_sessions && task_self() >= 0 && ticks_now() < until) task_wait(0, 1);
}
