// The USB vendor set-ups: the table keyed by vendor and product id, HP's
// switch into IEEE 1284.4 mode, Epson's request to enter packet mode, and the
// Prolific USB-to-parallel bridge.
#include "ports/usb/vendor.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/wire.h"
#include "core/buffer.h"
#include "core/task.h"
#include "core/timer.h"
#include "ports/port_manager.h"
#include "ports/usb/printer_port.h"

// Searched by usb_vendor_row; a product of 0 makes a vendor's fallback row, and the all-zero row
// ends the table.
const UsbVendorRow g_usb_vendor_table[] = {
    {USB_VENDOR_HP, 0x0a17, HP_SETUP_TRANSFERS},
    {USB_VENDOR_HP, 0x0717, HP_SETUP_TRANSFERS},
    {USB_VENDOR_HP, 0x0211, 0},
    {USB_VENDOR_HP, 0, HP_SETUP_HANDSHAKE},
    {USB_VENDOR_EPSON, 0, 0},
    {USB_VENDOR_PROLIFIC, 0x0901, 0},
    {USB_VENDOR_PROLIFIC, 0, 0},
    {0, 0, 0},
};

// Cleared by the first Prolific set-up, so the reset and re-claim in setup_prolific_cable happen
// once per process, not once per device.
bool g_prolific_first = true;

namespace {

constexpr Tick EPSON_DRAIN_TICKS = 200;
// The reply window; with its 60 s limit, EPSON_DRAIN_TICKS comes to 2 s and WRITE_TICKS to 5 s.
constexpr Tick EPSON_REPLY_TICKS = 6000;
constexpr Tick WRITE_TICKS = 500;
constexpr int VENDOR_READ_CHUNK = 1024;
const uint16_t HP_TRANSFER_VALUES[] = {0x0758, 0x0a1d, 0x0759, 0x0817, 0x05ce, 0x05cd};
const char EPSON_REPORT[] = "@BDC ST2\r\n";
// The length of EPSON_REPORT without its terminating NUL; the byte after it in a report gives the
// report's remaining length.
constexpr int EPSON_REPORT_HEAD = 10;

bool offers_protocol(const UsbDevice* d, int protocol) {
    for (const UsbConfig& c : d->configs)
        for (const UsbInterface& i : c.interfaces)
            for (const UsbAltSetting& a : i.altsettings)
                if (a.bInterfaceClass == USB_CLASS_PRINTER && a.bInterfaceSubClass == 1 &&
                    a.bInterfaceProtocol == protocol)
                    return true;
    return false;
}

// The claimed interface, or 0 before one is claimed.
int interface_of(const UsbPrinterPort* p) {
    return p->device && p->device->claimed_interface >= 0 ? p->device->claimed_interface : 0;
}

void vendor_reset_device(UsbPrinterPort* p) {
    if (p->device && p->device->fd >= 0) dev_ioctl(p->device->fd, USBDEVFS_RESET, nullptr);
}

// Reads and drops what the printer sent so far.
void discard_received(UsbPrinterPort* p) {
    p->poll();
    uint8_t chunk[VENDOR_READ_CHUNK];
    while (p->read(PORT_MODE_READ, chunk, sizeof chunk) > 0) continue;
    // The receive ring is emptied as well after the reads.
    rx_ring_reset(&p->rx);
}

// Writes bytes through the port's queue and waits until the printer took them.
bool send_bytes(UsbPrinterPort* p, const void* data, int n) {
    BufDesc b;
    if (buf_alloc(&b, n) != 1) return false;
    memcpy(b.data, data, static_cast<size_t>(n));
    b.length = n;
    // On success the buffer belongs to the queue; it is released here only when enqueue refuses
    // it.
    if (!p->enqueue(&b)) {
        buf_release(&b);
        return false;
    }
    p->drain(WRITE_TICKS);
    // Success needs write_credit back at USB_WRITE_CREDIT as well as a connected, unhalted port
    // without write errors.
    return p->connected && !p->halted && !p->write_failed && p->write_credit == USB_WRITE_CREDIT;
}

// HP_SETUP_TRANSFERS sends one control transfer per value of HP_TRANSFER_VALUES in table order;
// HP_SETUP_HANDSHAKE reads one byte, writes a single zero byte, reads one byte again. Answers are
// not examined; any failed step gives -1, and received data is discarded only on success.
int hp_session_steps(UsbPrinterPort* p, uint32_t flags) {
    if (flags & HP_SETUP_TRANSFERS) {
        for (uint16_t value : HP_TRANSFER_VALUES)
            if (usb_control(p, 4, 0x40, value, interface_of(p), nullptr, 0) < 0) return -1;
    }
    if (flags & HP_SETUP_HANDSHAKE) {
        uint8_t answer = 0;
        if (usb_control(p, 0, 0xc1, 0x4e, 0, &answer, 1) < 0) return -1;
        const uint8_t zero = 0;
        if (!send_bytes(p, &zero, 1)) return -1;
        if (usb_control(p, 0, 0xc1, 0x4d, 0, &answer, 1) < 0) return -1;
    }
    discard_received(p);
    return 1;
}

// Collects the answer to the packet-mode request for at most 60 s.
int epson_collect(UsbPrinterPort* p) {
    EpsonEntryReply reply;
    Tick begin = ticks_now();
    uint8_t chunk[VENDOR_READ_CHUNK];
    for (;;) {
        p->poll();
        int n;
        while ((n = p->read(PORT_MODE_READ, chunk, sizeof chunk)) > 0) {
            int r = epson_entry_feed(&reply, chunk, static_cast<size_t>(n));
            if (r != EPSON_ENTRY_MORE) return r == EPSON_ENTRY_OK ? 0 : -1;
        }
        // Outside a task (task_self() < 0) only one pass is made; otherwise up to 10 ticks pass
        // waiting for abort, write space or received data.
        if (!p->connected || ticks_now() - begin >= EPSON_REPLY_TICKS || task_self() < 0) return -1;
        task_wait(EV_ABORT | EV_WRITE_SPACE | EV_PORT_RX, 10);
    }
}

// Returns -1 when the device lacks a protocol 2 printer interface, the claim fails or the port
// will not open; once opened, the port is closed on every path.
int epson_attempt(UsbPrinterPort* p, int no_session) {
    vendor_reset_device(p);
    if (!offers_protocol(p->device, 2) || !usb_claim_printer_if(p, 2)) return -1;
    p->halted = 0;
    int mode = p->open(PORT_MODE_READ | PORT_MODE_WRITE, 0);
    if (mode < 0) return -1;
    // What the printer sends on its own after the reset is not the answer.
    Tick begin = ticks_now();
    // The do-while drains at least once, even outside a task.
    do {
        discard_received(p);
        task_wait(EV_PORT_RX, 50);
    } while (task_self() >= 0 && ticks_now() - begin < EPSON_DRAIN_TICKS);
    int result = 0;
    // With no_session only the drain runs and the result is 0.
    if (!no_session) {
        static const char request[] = "\x00\x00\x00\x1b\x01@EJL 1284.4\n@EJL\n@EJL\n";
        // sizeof counts the literal's terminating NUL, hence the -1; the 27 bytes sent include the
        // leading zero bytes.
        static_assert(sizeof request - 1 == 27);
        result = send_bytes(p, request, 27) ? epson_collect(p) : -1;
    }
    p->close(mode);
    return result;
}

}  // namespace

// An exact product match wins even after the vendor's fallback row: HP product 0x0211 gets its own
// row with flags 0, other unlisted HP products the HP product-0 row; unknown vendors get nullptr.
const UsbVendorRow* usb_vendor_row(uint16_t vendor, uint16_t product) {
    const UsbVendorRow* any = nullptr;
    for (const UsbVendorRow* r = g_usb_vendor_table; r->vendor; ++r) {
        if (r->vendor != vendor) continue;
        if (r->product == product) return r;
        if (r->product == 0 && !any) any = r;
    }
    return any;
}

namespace {

// Looks at the collected bytes: drops what cannot begin the answer, turns a
// status report at the front into bytes to skip, and decides once the packet
// is whole.
int epson_entry_examine(EpsonEntryReply* r) {
    const int head = EPSON_REPORT_HEAD;
    while (r->have > 0 && r->skip == 0) {
        int cmp = r->have < head ? r->have : head;
        if (memcmp(r->packet, EPSON_REPORT, static_cast<size_t>(cmp)) == 0) {
            // Only the report's header has arrived so far: wait for its length byte.
            if (r->have <= head) return EPSON_ENTRY_MORE;
            // A length byte of 5 makes the report 17 bytes; with 12 collected, all 12 are dropped
            // and skip becomes 5, so the next 5 bytes fed are discarded unseen.
            int whole = r->packet[head] + 12;
            int drop = whole < r->have ? whole : r->have;
            memmove(r->packet, r->packet + drop, static_cast<size_t>(r->have - drop));
            r->have -= drop;
            r->skip = whole - drop;
            continue;
        }
        // Outside a report the first two bytes must be zero; otherwise one byte is dropped and the
        // search starts again at the next.
        if (r->packet[0] != 0 || (r->have >= 2 && r->packet[1] != 0)) {
            memmove(r->packet, r->packet + 1, static_cast<size_t>(r->have - 1));
            --r->have;
            continue;
        }
        if (r->have < 4) return EPSON_ENTRY_MORE;
        // Bytes 2-3 give the packet length, big-endian, which must lie between 8 and the buffer
        // size; the answer is accepted when bytes 6 and 7 are 0xc5 and 0x00.
        int length = get_be16(r->packet + 2);
        if (length < 8 || length > static_cast<int>(sizeof r->packet)) return EPSON_ENTRY_BAD;
        if (r->have < length) return EPSON_ENTRY_MORE;
        return r->packet[6] == 0xc5 && r->packet[7] == 0x00 ? EPSON_ENTRY_OK : EPSON_ENTRY_BAD;
    }
    return EPSON_ENTRY_MORE;
}

}  // namespace

int epson_entry_feed(EpsonEntryReply* r, const uint8_t* data, size_t n) {
    for (;;) {
        // A report's bytes are skipped as they come, never kept.
        size_t k = n < static_cast<size_t>(r->skip) ? n : static_cast<size_t>(r->skip);
        data += k;
        n -= k;
        r->skip -= static_cast<int>(k);
        // Input that does not fit stays in data for the next round, after the examination has made
        // room.
        size_t room = sizeof r->packet - static_cast<size_t>(r->have);
        k = n < room ? n : room;
        if (k) memcpy(r->packet + r->have, data, k);
        r->have += static_cast<int>(k);
        data += k;
        n -= k;
        int result = epson_entry_examine(r);
        // A full buffer is always decided or shortened by the examination.
        if (result != EPSON_ENTRY_MORE || n == 0) return result;
    }
}

// With no_session the protocol 2 interface is claimed and nothing is sent; otherwise protocol 3 is
// preferred over 2 and the port is opened for the HP steps and closed again. Every failure leaves
// the port halted.
int usb_setup_hp(UsbPrinterPort* p, int no_session, uint32_t flags) {
    vendor_reset_device(p);
    if (no_session) {
        if (!offers_protocol(p->device, 2)) {
            // Without the plain printer interface the printer is reached only
            // through a 1284.4 session: the port cannot print as set.
            p->halted = 1;
            printf(
                "usb port %d: the printer prints only in an IEEE 1284.4 session; "
                "set pp%d_1284_4 on\n",
                p->index, p->index + 1);
            return -1;
        }
        if (!usb_claim_printer_if(p, 2)) {
            p->halted = 1;
            return -1;
        }
        p->halted = 0;
        discard_received(p);
        return 1;
    }
    int protocol = offers_protocol(p->device, 3) ? 3 : offers_protocol(p->device, 2) ? 2 : -1;
    if (protocol < 0 || !usb_claim_printer_if(p, protocol)) {
        p->halted = 1;
        return -1;
    }
    p->halted = 0;
    int mode = p->open(PORT_MODE_READ | PORT_MODE_WRITE, 0);
    if (mode < 0) {
        p->halted = 1;
        return -1;
    }
    int result = hp_session_steps(p, flags);
    if (result < 0) p->halted = 1;
    p->close(mode);
    return result;
}

int usb_setup_epson(UsbPrinterPort* p, int no_session) {
    int r = epson_attempt(p, no_session);
    if (r < 0) p->halted = 1;
    return r;
}

// Waits 100 ticks before each step; since the device can be removed during a wait, p->device is
// checked after each. A device ID answer is required; later bridges only get the final port state
// set.
int setup_prolific_cable(UsbPrinterPort* p) {
    task_wait(0, 100);
    if (!p->device || usb_get_device_id(p, 0) <= 0) return -1;
    if (g_prolific_first) {
        g_prolific_first = false;
        task_wait(0, 100);
        if (!p->device) return -1;  // removed meanwhile
        if (dev_ioctl(p->device->fd, USBDEVFS_RESET, nullptr) < 0)
            printf("%s USBDEVFS_RESET error on %d failed %m\n", "setup_prolific_cable", p->index);
        task_wait(0, 100);
        if (!p->device) return -1;
        p->status_polling = 0;
        p->connected = 0;
        unsigned ifno = static_cast<unsigned>(interface_of(p));
        dev_ioctl(p->device->fd, USBDEVFS_RELEASEINTERFACE, &ifno);
        // Outside ECP mode the bridge is put into nibble mode before the interface is claimed
        // again; the answer is not examined.
        if (!port_setting_ecp(p->index)) {
            uint8_t r[4];
            usb_control(p, 4, 0xc1, 3, 0, r, 4);  // nibble mode
        }
        if (!usb_claim_printer_if(p, 2)) {
            // The device is given up the way a removal gives it up: out of
            // the poll manager before its file closes, and no longer held.
            printf("usb port %d: the bridge's printer interface cannot be claimed again\n",
                   p->index);
            usb_detach(p);
            return -1;
        }
    }
    if (!p->device) return -1;
    p->status_polling = 1;
    p->connected = 1;
    p->halted = 0;
    task_wait(0, 100);
    return 0;
}

// A device missing from the table needs no set-up: the port is unhalted and 0 returned. A failed
// Epson session set-up is tried once more while the device is still present and connected.
int usb_vendor_setup(UsbPrinterPort* p, int no_session) {
    if (!p->device || !p->connected) return -1;
    const UsbVendorRow* row =
        usb_vendor_row(p->device->descriptor.idVendor, p->device->descriptor.idProduct);
    if (!row) {
        p->halted = 0;
        return 0;
    }
    switch (row->vendor) {
        case USB_VENDOR_HP:
            return usb_setup_hp(p, no_session, row->flags);
        case USB_VENDOR_EPSON: {
            int r = usb_setup_epson(p, no_session);
            if (r < 0 && !no_session && p->device && p->connected)
                r = usb_setup_epson(p, no_session);
            return r;
        }
        // The table lists only HP, Epson and Prolific vendors, so this branch serves the Prolific
        // rows.
        default:
            return setup_prolific_cable(p);
    }
}
