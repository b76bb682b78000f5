// Inside the simulated usbfs: the device records shared by the usbfs node
// (usb_sim.cpp) and the printers (usb_sim_printer.cpp).  Everything here
// is guarded by usb_sim_mutex().
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/sim/sim_printer_core.h"

struct UsbSimFile;

// One URB the simulated kernel holds, from submit until it is reaped.
struct UsbSimUrb {
    usbdevfs_urb* user = nullptr;  // the caller's record, written back at reap
    void* usercontext = nullptr;   // as submitted: to notice a record reused too early
    void* buffer = nullptr;
    unsigned char endpoint = 0;
    int length = 0;
    std::vector<uint8_t> data;  // OUT: copied at submit; IN: filled at completion
    int status = 0;
    int actual = 0;
    bool done = false;
    bool continuation = false;  // OUT: USBDEVFS_URB_BULK_CONTINUATION was set
    bool cancelled = false;     // discarded while discards finish late: held until "discard now"
};

// The printer's side of the makers' vendor requests and set-ups
// (usb_sim_vendor.cpp).
struct UsbSimVendor {
    int fail_request = -1;  // "vendor fail <request>": the next such request stalls
    int claim_fail_in = 0;  // "claim fail [n]": the n-th next claim is refused
    bool hp_ready = false;  // HP: its 1284.4 switch ran since the last reset
    int hp_step = 0;        // how far the switch has come
    int epson_entry = 0;    // "epson entry ...": the answer to the packet-mode request
    int epson_n = 0;
    uint8_t prolific_regs[4] = {0x00, 0x00, 0x00, 0x18};
    int prolific_mode = 0;
    // Epson status responder: "epson status <text>", "epson silent",
    // "epson declare <n>" (the reply's head declares n bytes, n sent).
    std::string epson_status = "ST:04;ER:00;RV:0;";
    bool epson_silent = false;
    int epson_declare = -1;
};

enum UsbSimKind { SIM_ROOT_HUB, SIM_HUB, SIM_PRINTER };
enum UsbSimOutMode { SIM_OUT_ACCEPT, SIM_OUT_HOLD };
enum UsbSimIdMode { SIM_ID_NORMAL, SIM_ID_EMPTY, SIM_ID_ONE, SIM_ID_OVERSIZE, SIM_ID_FAIL };

// A device of the simulated bus; a printer stands on the printer core (its
// name, device ID, output, back channel, PJL responder and 1284.4 peer).
struct UsbSimDevice : SimPrinterCore {
    UsbSimKind kind = SIM_PRINTER;
    int bus = 0;
    int devnum = 0;
    int generation = 0;  // bumped by every unplug: open files of an old plug-in are dead
    bool present = false;
    UsbSimDevice* parent = nullptr;    // the hub it hangs on
    int parent_port = 0;               // 1-based port of that hub
    std::vector<UsbSimDevice*> ports;  // hubs: what hangs on each port (1-based index - 1)
    std::vector<uint8_t> dev_desc;
    std::vector<uint8_t> config;
    std::vector<std::string> strings;  // index 1..: UTF-8
    uint8_t out_ep = 0x01, in_ep = 0x82;
    uint8_t intr_ep = 0;  // an interrupt IN endpoint ("intr=on"), 0 without one
    std::deque<std::vector<uint8_t>> intr_reports;  // "intr <hex>": one report per URB

    // Printer behaviour.
    UsbSimOutMode out_mode = SIM_OUT_ACCEPT;
    bool out_halted = false;
    bool late_discard = false;  // discarded URBs finish only on "discard now"
    int eproto_left = 0;
    int short_left = 0;
    int short_bytes = 0;
    UsbSimIdMode id_mode = SIM_ID_NORMAL;
    long long id_empty_until_ms = -1;  // SIM_ID_EMPTY: -1 for ever
    uint8_t port_status = 0x18;
    UsbSimVendor vendor;

    // Files open on this device (kept for completions and unplug).
    std::vector<UsbSimFile*> files;

    // Counters.
    int submitted_in = 0, submitted_out = 0, max_pending_out = 0;
    int reaped = 0, discarded = 0, stale_records = 0;
    int status_polls = 0, device_id_reads = 0, vendor_requests = 0, resets = 0, claims = 0;
};

// One open usbfs file (the kernel's per-file state).
struct UsbSimFile {
    UsbSimDevice* dev = nullptr;  // null once the simulation was stopped
    int generation = 0;
    int fd = -1;           // the eventfd that select() watches
    bool ready = true;     // the eventfd is writable now
    uint32_t claimed = 0;  // interface bits
    size_t read_pos = 0;
    // An OUT transfer failed: continuation URBs are cancelled and refused
    // until one without the flag starts a new transfer (as the kernel does).
    bool out_disabled = false;
    std::deque<std::unique_ptr<UsbSimUrb>> pending;    // submitted, in submit order
    std::deque<std::unique_ptr<UsbSimUrb>> completed;  // finished, in completion order

    bool alive() const { return dev && dev->present && generation == dev->generation; }
};

std::mutex& usb_sim_mutex();

// Printers (usb_sim_printer.cpp).
void usb_sim_log(UsbSimDevice* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Bytes the printer took: a vendor's set-up, the 1284.4 peer's, or print data
// for the core.
void usb_sim_printer_take(UsbSimDevice* d, const uint8_t* p, size_t n);
// Finishes what can finish on every file of the device, then updates readiness.
void usb_sim_pump(UsbSimDevice* d);
long long usb_sim_now_ms();
// The descriptor bytes of string index (0: language ids), or empty when none.
std::vector<uint8_t> usb_sim_string_desc(const UsbSimDevice* d, int index);
// Finds the device on bus with devnum that is present.
UsbSimDevice* usb_sim_find(int bus, int devnum);
// The usbfs directory as a board path, "" when the simulation is not started.
const std::string& usb_sim_devfs_dir();

// usbfs node (usb_sim.cpp).
void usb_sim_update_ready(UsbSimFile* f);
// Unplug: every pending URB of every file finishes with -ESHUTDOWN.
void usb_sim_kill_pending(UsbSimDevice* d, int status);
// Finishes the URBs discarded while discards were late, with -ENOENT.
void usb_sim_finish_cancelled(UsbSimDevice* d);
