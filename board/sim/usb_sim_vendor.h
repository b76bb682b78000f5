// The simulated USB printers' side of the makers' set-ups: HP's switch into
// IEEE 1284.4 mode (without it an HP printer prints a 1284.4 Init as data),
// Epson's answer to the request to enter packet mode, and the Prolific
// bridge's registers and mode.  The caller holds usb_sim_mutex().
//
// Control commands (after "<name>"):
//   vendor fail <request>       the next vendor request with that number stalls
//   claim fail [n]              the n-th next interface claim (default 1) is refused
//   epson entry normal | report <n> | length <n> | bad | silent
//                               answer packet mode normally, after a status report
//                               declaring n bytes, declaring length n, with a wrong
//                               code, or not at all
//   prolific regs <hex>         the four register bytes request 3 answers
//   epson status <text> | epson silent | epson declare <n>
//                               an Epson printer's status reply ("@BDC ST2" head and
//                               the text; EJL: "@EJL STATUS <text>" CR LF), no reply,
//                               or a head declaring n bytes and n bytes sent
#pragma once

#include <linux/usbdevice_fs.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/sim/usb_sim_core.h"

// A vendor-type control transfer (type bits 0x40): the bytes answered, 0 for
// no data, or -1 with errno (a stall).
int usb_sim_vendor_request(UsbSimDevice* d, usbdevfs_ctrltransfer* ct);
// A claim of an interface: true when it is to be refused.
bool usb_sim_vendor_claim_refused(UsbSimDevice* d);
// Bulk OUT bytes that belong to a set-up or ask an Epson printer's status
// (true: taken, not printed).
bool usb_sim_vendor_take(UsbSimDevice* d, const uint8_t* p, size_t n);
// Whether the printer takes a 1284.4 Init now (HP: only after its switch).
bool usb_sim_vendor_dot4_ready(const UsbSimDevice* d);
// The Epson status responder's answer to a request on EPSON-CTRL ("st" 01 00
// 01 asks the status), "" for none.
std::string usb_sim_epson_ctrl(UsbSimDevice* d, const std::string& request);
// A USB reset or an unplug: the switch is undone.
void usb_sim_vendor_reset(UsbSimDevice* d);
// "vendor", "claim", "epson" and "prolific" commands; 0, or -1 when unknown.
int usb_sim_vendor_control(UsbSimDevice* d, const std::string& cmd, const std::string& arg);
