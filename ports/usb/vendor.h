// Maker-specific preparation of a USB printer after its port started: HP
// printers are switched into their IEEE 1284.4 mode, Epson printers are asked
// to enter IEEE 1284.4 packet mode, and a Prolific USB-to-parallel bridge is
// reset and set up.  A set-up that succeeds clears the port's halted flag.
//
// Task only: the set-ups sleep and wait for the printer (outside a task the
// waits end at once).
#pragma once

#include <cstddef>
#include <cstdint>

class UsbPrinterPort;

// One row of the set-up table: a product of 0 serves the vendor's other
// products; the table ends with a row of vendor 0.
struct UsbVendorRow {
    uint16_t vendor;
    uint16_t product;
    uint32_t flags;
};
constexpr uint16_t USB_VENDOR_HP = 0x03f0;
constexpr uint16_t USB_VENDOR_EPSON = 0x04b8;
constexpr uint16_t USB_VENDOR_PROLIFIC = 0x067b;
constexpr uint32_t HP_SETUP_HANDSHAKE = 0x1;  // 0x4E, a zero byte, 0x4D
constexpr uint32_t HP_SETUP_TRANSFERS = 0x2;  // six request-4 transfers
extern const UsbVendorRow g_usb_vendor_table[];

// The row for a device, or null when its vendor needs no set-up.
const UsbVendorRow* usb_vendor_row(uint16_t vendor, uint16_t product);

// The set-up of a started port by the table (no_session: 1 when no IEEE 1284.4
// session will be stacked on it).  >= 0 success, -1 failure (the port stays
// halted).
int usb_vendor_setup(UsbPrinterPort* p, int no_session);
int usb_setup_hp(UsbPrinterPort* p, int no_session, uint32_t flags);
int usb_setup_epson(UsbPrinterPort* p, int no_session);
int setup_prolific_cable(UsbPrinterPort* p);

// Only the first Prolific set-up of the run resets the bridge.  Tests set the
// flag again to begin a new run.
extern bool g_prolific_first;

// The Epson printer's answer to the request to enter packet mode, collected
// as it arrives: a status report before it ("@BDC ST2\r\n", its length at
// byte 10, 12 bytes more) is skipped by its declared length without being
// kept, bytes that cannot begin the packet are dropped, and the packet's own
// length (bytes 2 and 3) must lie within 8..256.
struct EpsonEntryReply {
    uint8_t packet[256];
    int have = 0;
    int skip = 0;  // bytes of a status report still to skip
};
constexpr int EPSON_ENTRY_MORE = 0;
constexpr int EPSON_ENTRY_OK = 1;
constexpr int EPSON_ENTRY_BAD = -1;
// Feeds received bytes; EPSON_ENTRY_MORE until the packet is complete (OK:
// an IEEE 1284.4 reply, bytes 6 and 7 C5 00) or cannot be (BAD).  Bytes after
// a finished answer are ignored.
int epson_entry_feed(EpsonEntryReply* r, const uint8_t* data, size_t n);
