// The USB printer port over usbfs: attach and detach, the URB engine, status
// polling, and task "usb_printer_portd".
#include "ports/usb/printer_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/wire.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/epson_status.h"
#include "ports/pjl_monitor.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "ports/usb/vendor.h"

int g_usb_task_state;
int g_usb_task_id = -1;
int g_usb_reap_calls;

namespace {

constexpr int CONTROL_TIMEOUT_MS = 500;
constexpr int DEVICE_ID_BUFFER = 1024;
constexpr Tick STATUS_POLL_TICKS = 500;
constexpr Tick DEVICE_ID_WAIT_TICKS = 6000;
// The stop of a bridge board's port whose printer spoke IEEE 1284.4 waits this
// long for the printer to leave that mode (its device ID no longer answered),
// looking every USB_DOT4_LEAVE_POLL_TICKS.
constexpr Tick USB_DOT4_LEAVE_TICKS = 12000;
constexpr Tick USB_DOT4_LEAVE_POLL_TICKS = 25;
constexpr int REAPS_PER_CALLBACK = 2 * USB_WRITE_CREDIT + 2;

UsbUrb* g_urb_pool;
Node g_urb_free;
int g_urb_free_count;

uint32_t board_project() {
    return g_product.hw_project;
}
uint32_t board_hw_major() {
    return g_product.hw_major;
}

bool prolific_board() {
    uint32_t p = board_project();
    return p == HW_TESSANE_B || p == HW_NUV;
}

// The port's LED pair (port_led_set acts on boards 303 and 304 only).
void port_led_pair(int index, int on) {
    port_led_set(index, on ? 1 : 0);
}

// The device file in the poll manager's write set: usbfs reports finished
// URBs as writable, and the poll step then calls usb_fd_callback.
bool watch_device(UsbPrinterPort* p) {
    Connection* c = &p->conn;
    conn_init(c);
    c->sockfd = p->device->fd;
    c->o_flags = O_RDWR;
    c->cb_function = usb_fd_callback;
    c->cb_data = p;
    if (set_writefds(&g_connmgr, c->sockfd) != 0) {
        c->sockfd = -1;
        return false;  // cannot be watched: the port's poll reaps instead
    }
    connmgr_link(&g_connmgr, c);
    return true;
}

void unwatch_device(UsbPrinterPort* p) {
    Connection* c = &p->conn;
    if (c->sockfd >= 0) clr_writefds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
    c->sockfd = -1;
}

// --- URB records -------------------------------------------------------------

UsbUrb* urb_of(Node* n) {
    return reinterpret_cast<UsbUrb*>(n);
}

bool pool_record(const void* p) {
    if (!g_urb_pool || !p) return false;
    auto a = reinterpret_cast<uintptr_t>(p), lo = reinterpret_cast<uintptr_t>(g_urb_pool);
    return a >= lo && a < lo + sizeof(UsbUrb) * USB_URB_POOL && (a - lo) % sizeof(UsbUrb) == 0;
}

int submit(UsbPrinterPort* p, UsbUrb* u) {
    if (!p->device || p->device->fd < 0) return -1;
    return dev_ioctl(p->device->fd, USBDEVFS_SUBMITURB, &u->urb);
}

void fill_bulk(UsbUrb* u, uint8_t endpoint, void* buffer, int length) {
    memset(&u->urb, 0, sizeof u->urb);
    u->urb.type = USBDEVFS_URB_TYPE_BULK;
    u->urb.endpoint = endpoint;
    u->urb.buffer = buffer;
    u->urb.buffer_length = length;
    u->urb.usercontext = u;
}

// Submits the head of the write queue with one submit slot.
void submit_queue_head(UsbPrinterPort* p) {
    if (p->halted || p->submit_slots <= 0 || p->write_queue.empty()) return;
    UsbUrb* u = urb_of(p->write_queue.next);
    --p->submit_slots;
    if (submit(p, u) == 0) {
        u->link.unlink();
        u->state = URB_IN_FLIGHT;
        Node::append(&p->in_flight, &u->link);
    } else {
        ++p->submit_slots;
    }
}

void post_abort_to_job(UsbPrinterPort* p) {
    int job = port_job_owner(p->index);
    if (job >= 0) task_post(job, EV_WRITE_SPACE | EV_ABORT);
    if (p->owner >= 0 && p->owner != job) task_post(p->owner, EV_WRITE_SPACE | EV_ABORT);
}

// Data of a job was lost: nothing more of that job goes to the printer.
void write_lost(UsbPrinterPort* p, UsbUrb* u, int taken) {
    printf("usb%d: write of %d bytes ended with %d after %d bytes: job data lost\n", p->unit,
           u->urb.buffer_length, u->urb.status, taken);
    p->write_failed = 1;
    if (u->owner >= 0) task_post(u->owner, EV_WRITE_SPACE | EV_ABORT);
    post_abort_to_job(p);
    // What is still queued belongs to the broken job: it is dropped, not printed.
    while (!p->write_queue.empty()) {
        UsbUrb* q = urb_of(p->write_queue.next);
        q->link.unlink();
        port_buf_release(p->index, &q->buf);
        ++p->write_credit;
        p->write_bytes -= q->urb.buffer_length;
        urb_put_free(q);
    }
    if (u->urb.status == -EPIPE && p->out_ep && p->device && p->device->fd >= 0) {
        unsigned ep = p->out_ep;
        dev_ioctl(p->device->fd, USBDEVFS_CLEAR_HALT, &ep);
    }
}

void urb_complete(UsbPrinterPort* p, UsbUrb* u) {
    u->link.unlink();
    int status = u->urb.status;
    if (u->kind == 'I') {
        int n = u->urb.actual_length;
        if (n < 0) n = 0;
        if (n > USB_READ_SIZE) n = USB_READ_SIZE;
        rx_ring_put(&p->rx, u->read_buffer, n);  // what does not fit is dropped
        p->next_read = p->base_time;
        p->read_credit = 1;
        if (status == -EPIPE && p->in_ep && p->device && p->device->fd >= 0) {
            unsigned ep = p->in_ep;
            dev_ioctl(p->device->fd, USBDEVFS_CLEAR_HALT, &ep);
        }
    } else {
        int length = u->urb.buffer_length;
        int taken = u->urb.actual_length;
        if (taken < 0) taken = 0;
        if (taken > length) taken = length;
        p->bytes_taken += taken;
        port_buf_release(p->index, &u->buf);
        if (u->owner >= 0) task_post(u->owner, EV_BUF_WRITTEN | EV_WRITE_SPACE);
        ++p->write_credit;
        p->write_bytes -= length;
        ++p->submit_slots;
        if (status != 0 || taken < length) write_lost(p, u, taken);
        submit_queue_head(p);
    }
    urb_put_free(u);
    task_broadcast(EV_WRITE_SPACE);
    if (status == -EPROTO) {
        p->halted = 1;
        p->connected = 0;
        usb_detach(p);
    }
}

// Reaps one finished URB without waiting: 1 when one came back, 0 when none
// did, -1 when the device is gone (ENODEV).
int reap_one(UsbPrinterPort* p) {
    if (!p->device || p->device->fd < 0) return 0;
    void* got = nullptr;
    ++g_usb_reap_calls;
    if (dev_ioctl(p->device->fd, USBDEVFS_REAPURBNDELAY, &got) < 0) return errno == ENODEV ? -1 : 0;
    auto* urb = static_cast<usbdevfs_urb*>(got);
    UsbUrb* u = urb ? static_cast<UsbUrb*>(urb->usercontext) : nullptr;
    if (!pool_record(u) || u->port != p || u->state == URB_FREE) return 1;  // not ours
    if (u->state == URB_DISCARDED) {  // usbfs gives a discarded record back: now it is free
        u->link.unlink();
        urb_put_free(u);
        return 1;
    }
    urb_complete(p, u);
    return 1;
}

// Reaps what is finished; detaches when the device is gone.
void reap_finished(UsbPrinterPort* p) {
    for (int i = 0; i < REAPS_PER_CALLBACK && p->device; ++i) {
        int r = reap_one(p);
        if (r > 0) continue;
        if (r < 0) {
            usb_detach(p);
            uint32_t project = board_project();
            if (project == HW_TESSANE_A || project == HW_TESSANE_C) usb_tree_rescan();
        }
        break;
    }
}

void removal_callback(void* ctx, UsbDevice*) {
    usb_detach(static_cast<UsbPrinterPort*>(ctx));
}

void close_device(UsbPrinterPort* p) {
    if (!p->device) return;
    if (p->device->fd >= 0) dev_close(p->device->fd);
    p->device->fd = -1;
    // With the file closed usbfs holds none of our records any more.
    while (!p->discarded.empty()) {
        UsbUrb* u = urb_of(p->discarded.next);
        u->link.unlink();
        urb_put_free(u);
    }
}

void drop_device(UsbPrinterPort* p) {
    close_device(p);
    usb_device_ref(p->device, -1);
    p->device = nullptr;
}

}  // namespace

// --- URB pool ---------------------------------------------------------------

void usb_urb_pool_init() {
    if (g_urb_pool) return;
    g_urb_pool = new UsbUrb[USB_URB_POOL];
    for (int i = 0; i < USB_URB_POOL; ++i) {
        g_urb_pool[i].owner = -1;
        Node::append(&g_urb_free, &g_urb_pool[i].link);
    }
    g_urb_free_count = USB_URB_POOL;
}

UsbUrb* urb_get_free() {
    if (g_urb_free.empty()) return nullptr;
    UsbUrb* u = urb_of(g_urb_free.next);
    u->link.unlink();
    --g_urb_free_count;
    return u;
}

void urb_put_free(UsbUrb* u) {
    u->state = URB_FREE;
    u->kind = 0;
    u->owner = -1;
    u->port = nullptr;
    u->buf = BufDesc();
    Node::append(&g_urb_free, &u->link);
    ++g_urb_free_count;
}

int usb_urb_free_count() {
    return g_urb_free_count;
}

// --- The port -------------------------------------------------------------------

UsbPrinterPort::UsbPrinterPort(int unit_, int index_) : PeripheralIO(unit_, index_, "usb") {
    type = PORT_TYPE_USB;
    const PortConfig& pp = g_params.pp[index_ >= 0 && index_ < PORT_MAX ? index_ : 0];
    unidirectional = pp.port_mode == 1;
    read_interval = (pp.compat_poll + 9) / 10;
    base_time = ticks_now();
    next_read = base_time;
}

PeripheralIO* usb_port_create(int unit, int index) {
    return new UsbPrinterPort(unit, index);
}

int usb_control(UsbPrinterPort* p, int request, int type, int value, int index, void* data,
                int length) {
    if (!p->device || p->device->fd < 0) return -1;
    int r =
        usbdev_control(p->device, request, type, value, index, data, length, CONTROL_TIMEOUT_MS);
    if (r < 0) {
        unsigned ep = 0;
        dev_ioctl(p->device->fd, USBDEVFS_CLEAR_HALT, &ep);
        task_wait(0, 25);
    }
    return r;
}

uint16_t usb_status_from_port_status(uint8_t s) {
    uint16_t w = 0;
    if (s & 0x20) w |= 0x0002;     // paper empty
    if (!(s & 0x08)) w |= 0x8000;  // not error is clear
    if (!(s & 0x10)) w |= 0x0200;  // not selected
    return w;
}

int usb_claim_printer_if(UsbPrinterPort* p, int protocol) {
    p->out_ep = p->in_ep = p->int_ep = 0;
    UsbDevice* d = p->device;
    if (!d || d->fd < 0) return 0;
    for (const UsbConfig& c : d->configs) {
        for (const UsbInterface& i : c.interfaces) {
            for (const UsbAltSetting& a : i.altsettings) {
                if (a.bInterfaceClass != USB_CLASS_PRINTER || a.bInterfaceSubClass != 1 ||
                    a.bInterfaceProtocol != protocol)
                    continue;
                unsigned ifno = a.bInterfaceNumber;
                if (dev_ioctl(d->fd, USBDEVFS_CLAIMINTERFACE, &ifno) < 0) return 0;
                int value = c.bConfigurationValue;
                if (dev_ioctl(d->fd, USBDEVFS_SETCONFIGURATION, &value) < 0) return 0;
                usbdevfs_setinterface si = {a.bInterfaceNumber, a.bAlternateSetting};
                if (dev_ioctl(d->fd, USBDEVFS_SETINTERFACE, &si) < 0) return 0;
                d->claimed_interface = a.bInterfaceNumber;
                d->claimed_altsetting = a.bAlternateSetting;
                for (const UsbEndpoint& e : a.endpoints) {
                    uint8_t t = e.bmAttributes & 3;
                    bool in = e.bEndpointAddress & USB_EP_IN;
                    if (t == USB_EP_BULK && !in)
                        p->out_ep = e.bEndpointAddress;
                    else if (t == USB_EP_INTERRUPT && !in)
                        p->int_ep = e.bEndpointAddress;
                    else if (t == USB_EP_BULK && in)
                        p->in_ep = e.bEndpointAddress;
                }
                return 1;
            }
        }
    }
    return 0;
}

int usb_get_device_id(UsbPrinterPort* p, int once) {
    if (!p->device) return -1;
    uint8_t buf[DEVICE_ID_BUFFER];
    int index = (p->device->claimed_interface < 0 ? 0 : p->device->claimed_interface) * 256 +
                (p->device->claimed_altsetting < 0 ? 0 : p->device->claimed_altsetting);
    memset(buf, 0, sizeof buf);
    int got = usb_control(p, 0, 0xa1, 0, index, buf, DEVICE_ID_BUFFER - 1);
    if (got < 0) return -1;
    int length = get_be16(buf);
    if (once) return length;
    // An empty ID may still come: ask again for up to 60 s (inside a task).
    Tick start = ticks_now();
    while (length == 0 && task_self() >= 0 && ticks_now() - start < DEVICE_ID_WAIT_TICKS) {
        if (task_wait(EV_PORT_STOP, 100) & EV_PORT_STOP) break;
        memset(buf, 0, sizeof buf);
        got = usb_control(p, 0, 0xa1, 0, index, buf, DEVICE_ID_BUFFER - 1);
        if (got < 0) return -1;
        length = get_be16(buf);
    }
    // A length below 2 does not even cover its own prefix: no device ID.
    if (length < 2 || got < 2) return 0;
    port_led_pair(p->index, 1);
    int n = length - 2;
    if (n > got - 2) n = got - 2;  // only what was transferred
    if (n > PORT_DEVICE_ID_SIZE - 1) n = PORT_DEVICE_ID_SIZE - 1;
    memcpy(p->device_id, buf + 2, static_cast<size_t>(n));
    p->device_id[n] = 0;
    scan_device_id(p);
    if (p->maker == 1) p->status_polling = 0;
    return length;
}

int usb_status_text(UsbPrinterPort* p, char* buf, int size) {
    if (!buf || size <= 0) return 0;
    buf[0] = 0;
    if (size < static_cast<int>(PORT_STATUS_TEXT_SIZE)) return 0;
    if (!p->connected || !p->device)
        return snprintf(buf, static_cast<size_t>(size), "%s", "No printer device connected !!");
    if (prolific_board()) {
        uint8_t r[4] = {};
        usb_control(p, 3, 0xc1, 0, 0, r, 4);
        const char bits[] = "BESfaTPR";
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = (r[3] & (0x80 >> i)) ? bits[i] : '-';
        return snprintf(buf, static_cast<size_t>(size),
                        "prolifics statusRegs:%02x %02x %02x %02x=[%c%c%c%c:%c%c%c%c]", r[0], r[1],
                        r[2], r[3], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    return snprintf(buf, static_cast<size_t>(size), "%s %s, devnum: %d, fd: %d ",
                    p->device->bus && p->device->bus->index == 2 ? "USB2.0: " : "USB1.1: ",
                    p->device->path.c_str(), p->device->devnum, p->device->fd);
}

int usb_owner_record(void*, uint8_t* buf, int size) {
    if (!buf || size < 9) return 0;
    // 03 04 00 00 00, then the stored ip_addr as it is stored.
    static const uint8_t head[5] = {0x03, 0x04, 0x00, 0x00, 0x00};
    memcpy(buf, head, sizeof head);
    memcpy(buf + sizeof head, &g_params.ip_addr, 4);
    return 9;
}

void usb_read_urb_submit(UsbPrinterPort* p) {
    if (p->unidirectional || !p->connected || !p->in_ep || p->read_credit != 1 || p->halted ||
        ticks_now() < p->next_read)
        return;
    if (p->rx.count > USB_RX_READ_LIMIT) return;  // 2048 more would not fit
    UsbUrb* u = urb_get_free();
    if (!u) return;  // the pool is empty: read later
    p->next_read = ticks_now() + p->read_interval;
    u->kind = 'I';
    u->owner = -1;
    u->port = p;
    fill_bulk(u, p->in_ep, u->read_buffer, USB_READ_SIZE);
    if (submit(p, u) == 0) {
        p->read_credit = 0;
        u->state = URB_IN_FLIGHT;
        Node::append(&p->in_flight, &u->link);
    } else {
        urb_put_free(u);
    }
}

int usb_poll_port_status(UsbPrinterPort* p) {
    if (!p->status_polling || p->unidirectional || ticks_now() < p->next_status_poll) return 0;
    p->next_status_poll = ticks_now() + STATUS_POLL_TICKS;
    uint8_t s = 0;
    int index = p->device && p->device->claimed_interface >= 0 ? p->device->claimed_interface : 0;
    if (usb_control(p, 1, 0xa1, 0, index, &s, 1) < 1) {
        p->status_polling = 0;
        p->status_word = 0;
        return -1;
    }
    p->raw_status = s;
    p->status_word = usb_status_from_port_status(s);
    p->status = p->status_word;
    return 0;
}

void usb_urbs_discard(UsbPrinterPort* p) {
    int lost = 0;                      // writes of data that never reached the printer
    while (!p->write_queue.empty()) {  // never submitted: usbfs never saw them
        UsbUrb* u = urb_of(p->write_queue.next);
        u->link.unlink();
        port_buf_release(p->index, &u->buf);
        urb_put_free(u);
        ++lost;
    }
    int fd = p->device ? p->device->fd : -1;
    while (!p->in_flight.empty()) {
        UsbUrb* u = urb_of(p->in_flight.next);
        u->link.unlink();
        if (u->kind == 'O') ++lost;
        if (fd >= 0) dev_ioctl(fd, USBDEVFS_DISCARDURB, &u->urb);
        // usbfs copied the data at submit: the job's buffer can go back now,
        // but the record stays with usbfs until it is reaped.
        if (u->kind == 'O') port_buf_release(p->index, &u->buf);
        u->state = URB_DISCARDED;
        Node::append(&p->discarded, &u->link);
    }
    p->write_bytes = 0;  // every write is gone
    // A job whose writes were thrown away (the stop, a detach) did not
    // reach the printer whole: its close says so, as after a failed write.
    if (lost > 0 && port_job_owner(p->index) >= 0) {
        printf("usb%d: %d writes discarded: job data lost\n", p->unit, lost);
        p->write_failed = 1;
    }
    // Discarded URBs come back through the reap, with -ENOENT.
    if (fd < 0) return;
    for (int i = 0; i < USB_URB_POOL && !p->discarded.empty(); ++i) {
        void* got = nullptr;
        ++g_usb_reap_calls;
        if (dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got) < 0) break;
        auto* urb = static_cast<usbdevfs_urb*>(got);
        UsbUrb* u = urb ? static_cast<UsbUrb*>(urb->usercontext) : nullptr;
        if (!pool_record(u) || u->port != p) continue;
        if (u->state == URB_DISCARDED) {
            u->link.unlink();
            urb_put_free(u);
        } else if (u->state == URB_IN_FLIGHT) {
            urb_complete(p, u);  // cannot happen: everything in flight was discarded
        }
    }
}

void usb_detach(UsbPrinterPort* p) {
    p->connected = 0;
    p->halted = 1;
    if (p->device) {
        if (p->watched) unwatch_device(p);
        p->watched = false;
        usb_urbs_discard(p);
        p->next_read = p->base_time;
        p->out_ep = p->in_ep = p->int_ep = 0;
        p->write_credit = p->submit_slots = p->read_credit = 0;
        if (p->device->fd >= 0) {
            dev_ioctl(p->device->fd, USBDEVFS_RESET, nullptr);
            unsigned ifno = p->device->claimed_interface < 0 ? 0 : p->device->claimed_interface;
            dev_ioctl(p->device->fd, USBDEVFS_RELEASEINTERFACE, &ifno);
        }
        close_device(p);
        p->device->flags &= ~(USB_DEV_HELD | USB_DEV_LIVE);
        usb_device_set_callbacks(p->device, nullptr, nullptr, nullptr);
        usb_device_ref(p->device, -1);
        p->device = nullptr;
    }
    post_abort_to_job(p);
    uint32_t project = board_project();
    if (project == HW_PORT_LEDS_A || project == HW_PORT_LEDS_B) port_led_pair(p->index, 0);
}

void usb_fd_callback(int, int, void* port) {
    reap_finished(static_cast<UsbPrinterPort*>(port));
}

int usb_port_check(UsbPrinterPort* p) {
    if (p->connected || !p->halted) p->poll();
    if (!p->device || p->device->fd < 0) return 0;
    usbdevfs_connectinfo ci;
    if (dev_ioctl(p->device->fd, USBDEVFS_CONNECTINFO, &ci) < 0) {
        usb_detach(p);
        return 0;
    }
    return 1;
}

int UsbPrinterPort::start(PeripheralIO*) {
    if (device) return 0;
    UsbDevice* d = usb_port_device(unit);
    // A device that the network USB device server holds has its file open
    // for a client: the port leaves it alone until it is given back.
    if (!d || usb_device_claim(d, 0) || usb_device_ref(d, 1) == 0) return 0;
    device = d;
    d->fd = dev_open(d->path.c_str(), O_RDWR);
    if (d->fd < 0) {
        drop_device(this);
        return 0;
    }
    int protocol = (d->descriptor.idVendor == 0x0a50 && d->descriptor.idProduct == 0x01a1)
                       ? 1
                       : usb_printer_protocol(d, 3);
    if (protocol < 0) {
        drop_device(this);
        return 0;
    }
    if (prolific_board()) {
        if (dot4_used) {
            task_wait(0, 100);
            Tick begin = ticks_now();
            while (task_self() >= 0 && ticks_now() - begin < 12000) {
                uint8_t r[4];
                if (usb_control(this, 3, 0xc1, 0, 0, r, 4) == 4 && !(r[3] & 0xc0)) break;
                task_wait(0, 25);
            }
            dot4_used = 0;
        }
        if (dev_ioctl(d->fd, USBDEVFS_RESET, nullptr) < 0)
            printf("%s USBDEVFS_RESET error on %d failed %m\n", "start", index);
        if (!port_setting_ecp(index)) {
            uint8_t r[4];
            usb_control(this, 4, 0xc1, 3, 0, r, 4);
            printf("%s nibble mode port:%d forced\n", "start", index);
        }
    }
    if (!usb_claim_printer_if(this, protocol)) {
        drop_device(this);
        return 0;
    }
    if (usb_get_device_id(this, 0) > 0) {
        status_polling = 1;
        connected = 1;
        d->flags |= USB_DEV_HELD;
        usb_device_set_callbacks(d, usb_owner_record, removal_callback, this);
        read_credit = 1;
        submit_slots = USB_SUBMIT_SLOTS;
        write_credit = USB_WRITE_CREDIT;
        write_bytes = 0;
        status_word = 0;
        write_failed = continuing = 0;
        watched = watch_device(this);
        raw_status = status = 0;
        write_timeout = 0;
        return 0;  // still halted until the vendor set-up ran
    }
    // No device ID: not connected; portd tries again on a later pass.
    unsigned ifno = d->claimed_interface < 0 ? 0 : d->claimed_interface;
    dev_ioctl(d->fd, USBDEVFS_RELEASEINTERFACE, &ifno);
    drop_device(this);
    return 0;
}

void UsbPrinterPort::stop() {
    epson_status_free(vendor_status);
    vendor_status = nullptr;
    status_word = PORT_STATUS_NOT_SELECTED;
    if (prolific_board() && dot4_used && task_self() >= 0) {
        Tick begin = ticks_now();
        // A stop allows only what it has left.
        const Tick bound = shutdown_wait_bound(USB_DOT4_LEAVE_TICKS);
        while (ticks_now() - begin < bound && usb_get_device_id(this, 1) > 0)
            task_wait(0, USB_DOT4_LEAVE_POLL_TICKS);
    }
    PeripheralIO::stop();
    connected = 0;
    halted = 1;
    usb_detach(this);
}

int UsbPrinterPort::open(int mode, int channel) {
    int r = PeripheralIO::open(mode, channel);
    if (r >= 0 && (r & PORT_MODE_WRITE) && !(r & PORT_MODE_NOLOCK)) write_failed = continuing = 0;
    return r;
}

int UsbPrinterPort::close(int mode) {
    int r = PeripheralIO::close(mode);
    // Read after the close's drain: the job's last writes may fail only
    // then.  Nothing runs between the drain and here (the close does not
    // wait once it gives the lock back), so the flag is still this job's.
    return write_failed && (mode & PORT_MODE_WRITE) ? -1 : r;
}

int UsbPrinterPort::current_status_text(char* text, size_t size) {
    usb_status_text(this, text, static_cast<int>(size));
    return 0;
}

int UsbPrinterPort::port_request(int code, void* value) {
    switch (code) {
        case PORT_REQ_DEVICE_ID:
            if (device && device->descriptor.idVendor == 0x0b75) {
                int attempts = 0;
                while (attempts++ < 5 && usb_get_device_id(this, 1) <= 0) continue;
            }
            return PeripheralIO::request(code, value);
        case PORT_REQ_EPSON_STATUS:
        case PORT_REQ_EPSON_HELPER:
            return epson_status_request(&vendor_status, this, code, value);
        case PORT_REQ_REVERSE:
        case PORT_REQ_ECP_CHANNEL:
            return 0;
        default:
            return PeripheralIO::request(code, value);
    }
}

void UsbPrinterPort::poll() {
    if (!watched) reap_finished(this);  // not in the poll manager: reap here
    if (halted) return;
    submit_queue_head(this);
    usb_read_urb_submit(this);
    port_rx_dispatch(this, owner);
}

int UsbPrinterPort::is_connected() {
    if (prolific_board()) {
        uint8_t r[4];
        usb_control(this, 3, 0xc1, 0, 0, r, 4);
    } else if (device && !unidirectional) {
        uint8_t s;
        int ifno = device->claimed_interface < 0 ? 0 : device->claimed_interface;
        usb_control(this, 1, 0xa1, 0, ifno, &s, 1);
    }
    return connected;
}

int UsbPrinterPort::can_write(int mode, int) {
    if (!(mode & PORT_MODE_WRITE)) return 1;
    if (!connected) {
        post_abort_to_job(this);
        return 1;
    }
    // A port halted by a failed set-up takes the call, and enqueue refuses the
    // job's data: the job is aborted instead of waiting for a port that
    // will not take anything until it is started again.
    if (halted) return 1;
    while ((write_credit == 0 || write_bytes >= USB_WRITE_BYTES) && reap_one(this) > 0) continue;
    return write_credit > 0 && write_bytes < USB_WRITE_BYTES ? 1 : 0;
}

void UsbPrinterPort::drain(Tick timeout) {
    Tick end = ticks_now() + timeout;
    while (write_credit != USB_WRITE_CREDIT && !halted) {
        if (task_self() < 0) {  // the kernel context never waits
            reap_finished(this);
            return;
        }
        if (timeout && ticks_now() >= end) return;
        task_wait(EV_WRITE_SPACE, timeout ? end - ticks_now() : 50);
        if (!watched) reap_finished(this);
    }
}

int UsbPrinterPort::vendor_setup(int no_session) {
    return usb_vendor_setup(this, no_session);
}

int UsbPrinterPort::enqueue(BufDesc* buf) {
    if (!connected) {
        // The printer is gone: the data is discarded and the job aborted.
        usb_urbs_discard(this);
        port_buf_release(index, buf);
        if (task_self() >= 0) task_post(task_self(), EV_ABORT);
        return 1;
    }
    if (halted || write_failed) {
        // Refused, not discarded: a halted port or a job that already lost
        // data must not be reported as printed.
        if (task_self() >= 0) task_post(task_self(), EV_ABORT);
        return 0;
    }
    if (buf->length <= 0) {
        drain(write_timeout);
        port_buf_release(index, buf);
        return 1;
    }
    if (write_credit <= 0 || write_bytes >= USB_WRITE_BYTES) return 0;
    UsbUrb* u = urb_get_free();
    if (!u) {
        printf("PANIC: no more unused urbs !!\n");
        return 0;  // refused: the writer waits for write space
    }
    u->kind = 'O';
    u->owner = task_self();
    u->port = this;
    u->buf = *buf;
    fill_bulk(u, out_ep, buf->data, buf->length);
    if (continuing) u->urb.flags |= USBDEVFS_URB_BULK_CONTINUATION;
    continuing = 1;
    u->state = URB_QUEUED;
    Node::append(&write_queue, &u->link);
    --write_credit;
    write_bytes += buf->length;
    submit_queue_head(this);
    return 1;
}

// --- Task "usb_printer_portd" ---------------------------------------------------

void usb_printer_portd(intptr_t, intptr_t) {
    uint32_t project = board_project();
    usb_tree_set_board(usb_port_map_for_board(project, board_hw_major()), project);
    g_usb_task_state = 2;
    g_usb_task_id = task_self();
    usb_tree_init();
    usb_urb_pool_init();
    while (g_usb_task_state > 1) {
        usb_tree_rescan();
        for (int i = 0; i < PORT_MAX; ++i) {
            PeripheralIO* phys = g_port_physical[i];
            if (!phys || phys->type != PORT_TYPE_USB) continue;
            auto* p = static_cast<UsbPrinterPort*>(phys);
            usb_port_check(p);
            if (!p->connected)
                p->status_word = PORT_STATUS_NOT_SELECTED;
            else
                usb_poll_port_status(p);
        }
        task_wait(EV_ABORT, 500);
    }
    for (int i = 0; i < PORT_MAX; ++i) {
        PeripheralIO* phys = g_port_physical[i];
        if (!phys || phys->type != PORT_TYPE_USB) continue;
        auto* p = static_cast<UsbPrinterPort*>(phys);
        if (usb_port_check(p)) usb_detach(p);
    }
    g_usb_task_state = 0;
    g_usb_task_id = -1;
    task_exit();
}

void usb_tree_shutdown() {
    if (g_usb_task_state == 2) g_usb_task_state = 1;
    // The USB task ends at its next turn; only a task can wait for that, in
    // short steps and within the stop's bound.
    const Tick until = ticks_now() + shutdown_wait_bound(USB_TREE_STOP_TICKS);
    while (g_usb_task_state != 0 && task_self() >= 0 && ticks_now() < until) {
        task_post(g_usb_task_id, EV_ABORT);
        task_wait(0, USB_TREE_STOP_STEP_TICKS);
    }
    if (g_usb_task_state != 0 && task_self() >= 0) {
        // The task still uses the tree: it is left as it is for the exit.
        printf("usb: the USB task has not ended within the stop's bound; its tree is kept\n");
        return;
    }
    usb_tree_free_all();
    board_usbfs_unmount();
}
