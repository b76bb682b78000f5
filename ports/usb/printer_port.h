// The USB printer port: a printer on a USB port of the board, driven through
// usbfs with asynchronous bulk transfers (URBs).  Written data goes out as a
// queue of bulk-out URBs pointing into the job's buffers (at most 32 queued,
// holding at most 512 KB, and 8 submitted per port); back-channel data comes in through one bulk-in
// URB at a time into the port's receive ring.  Task "usb_printer_portd"
// rescans the USB device tree every 5 s and checks every USB port.
//
// A failed or short write is never counted as written: the port counts only
// what the printer took, refuses the rest of that job and posts 0x2000000 to
// the job's task.  The write URBs after a job's first one are marked as
// continuing its transfer, so that usbfs sends none of them after a failed
// one.  A URB record goes back to the pool only after usbfs gave it back
// (reaped, or discarded and then reaped) or the device file was closed.
//
// Callers: start, stop, vendor_setup and drain may wait (task only; outside a
// task they never wait).  poll, can_write, enqueue, request, is_connected, the
// fd callback and the helpers below never wait and may run in the kernel
// context, except usb_control after a failed transfer and usb_get_device_id
// with once = 0, which pause inside a task.
#pragma once

#include <linux/usbdevice_fs.h>

#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"
#include "ports/peripheral_io.h"
#include "ports/usb/treeparse.h"

class UsbPrinterPort;
struct EpsonStatus;

constexpr int USB_URB_POOL = 96;
constexpr int USB_READ_SIZE = 2048;
constexpr int USB_WRITE_CREDIT = 32;
// The job data a port holds in its write URBs: a job's 64 KB chunks would
// otherwise keep 2 MB per port waiting for a slow printer.
constexpr long USB_WRITE_BYTES = 512 * 1024;
constexpr int USB_SUBMIT_SLOTS = 8;
constexpr int USB_RX_READ_LIMIT =
    6144;  // a read is submitted only while the ring holds at most this

// One record of the process-wide URB pool.  `usercontext` of the usbfs URB is
// the record itself.  The usbfs URB ends in a flexible array: it comes last.
enum UsbUrbState : uint8_t { URB_FREE, URB_QUEUED, URB_IN_FLIGHT, URB_DISCARDED };

struct UsbUrb {
    Node link;  // free list, or the port's write queue, in-flight or discarded list
    UsbUrbState state = URB_FREE;
    char kind = 0;  // 'I' read, 'O' write
    int owner = -1;
    UsbPrinterPort* port = nullptr;
    BufDesc buf;
    uint8_t read_buffer[USB_READ_SIZE];
    usbdevfs_urb urb;
};

class UsbPrinterPort : public PeripheralIO {
  public:
    UsbPrinterPort(int unit, int index);

    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int channel) override;
    int close(int mode) override;
    int request(int code, void* value) override { return monitored_request(code, value); }
    uint32_t current_status() override {
        return connected ? status_word : PORT_STATUS_NOT_SELECTED;
    }
    int current_status_text(char* text, size_t size) override;
    int port_request(int code, void* value) override;
    void poll() override;
    int is_connected() override;
    int read_block_size() override { return 16384; }
    int write_block_size() override { return 16384; }
    int can_write(int mode, int channel) override;
    void drain(Tick timeout) override;
    int writes_pending() override { return !halted && write_credit != USB_WRITE_CREDIT; }
    int job_data_dropped() override { return write_failed; }
    int vendor_setup(int no_session) override;
    int enqueue(BufDesc* buf) override;

    UsbDevice* device = nullptr;
    uint8_t out_ep = 0, in_ep = 0, int_ep = 0;
    Connection conn;       // the device file's poll record; its callback is usb_fd_callback
    bool watched = false;  // conn is in the poll manager's write set
    Node write_queue;      // write URBs waiting to be submitted
    Node in_flight;        // submitted URBs
    Node discarded;        // discarded URBs that usbfs has not given back yet
    int write_credit = 0;
    long write_bytes = 0;  // bytes of the queued and submitted write URBs
    int submit_slots = 0;
    int read_credit = 0;
    uint8_t dot4_used = 0;
    uint8_t status_polling = 0;
    uint8_t unidirectional = 0;
    uint8_t halted = 1;
    uint16_t status_word = PORT_STATUS_NOT_SELECTED;
    Tick next_status_poll = 0;
    Tick next_read = 0;
    int read_interval = 1;
    Tick base_time = 0;
    EpsonStatus* vendor_status = nullptr;  // an Epson printer's status record
    // Data of the current job was lost (a failed or short write): the rest of
    // the job is refused.  Cleared when the next job opens the port.
    uint8_t write_failed = 0;
    // The next write URB continues the job's transfer (the job wrote before).
    uint8_t continuing = 0;
    long long bytes_taken = 0;  // bytes the printer took, all jobs
};

// --- The port manager's entry points -------------------------------------
PeripheralIO* usb_port_create(int unit, int index);
// Task "usb_printer_portd" (stack 2048).
void usb_printer_portd(intptr_t, intptr_t);
// Task only ("shutdown"): ends the USB task and releases the tree.  It
// waits for the task's end in steps of USB_TREE_STOP_STEP_TICKS, at most
// USB_TREE_STOP_TICKS and what the stop has left; a task that has not ended
// then keeps its tree until the exit.
constexpr Tick USB_TREE_STOP_TICKS = 500;
constexpr Tick USB_TREE_STOP_STEP_TICKS = 2;
void usb_tree_shutdown();

// --- Operations of the port (task or kernel context unless said) -----------
// One control transfer with a 500 ms time-out; -1 without an open device.
// A failure clears the halt of endpoint 0 and pauses 25 ticks inside a task.
int usb_control(UsbPrinterPort* p, int request, int type, int value, int index, void* data,
                int length);
int usb_claim_printer_if(UsbPrinterPort* p, int protocol);
// The device ID's length prefix, or -1.  With once = 0, inside a task, a
// printer that answers with an empty ID is asked again every 100 ticks for up
// to 60 s or until event 0x400000.  A length below 2 is no device ID (0).
int usb_get_device_id(UsbPrinterPort* p, int once);
int usb_status_text(UsbPrinterPort* p, char* buf, int size);
int usb_owner_record(void* port, uint8_t* buf, int size);
void usb_read_urb_submit(UsbPrinterPort* p);
int usb_poll_port_status(UsbPrinterPort* p);
int usb_port_check(UsbPrinterPort* p);
void usb_detach(UsbPrinterPort* p);
// Discards every URB of the port; those that usbfs holds stay on the port's
// discarded list until reaped (or the file closes).
void usb_urbs_discard(UsbPrinterPort* p);
// The poll manager's callback for the device file: reaps finished URBs.
void usb_fd_callback(int fd, int writable, void* port);
// The printer status word from a GET_PORT_STATUS byte.
uint16_t usb_status_from_port_status(uint8_t port_status);

// --- URB pool ---------------------------------------------------------------
void usb_urb_pool_init();  // once; later calls keep the pool
UsbUrb* urb_get_free();
void urb_put_free(UsbUrb* u);
int usb_urb_free_count();

// The USB task's state: 2 running, 1 stop requested, 0 stopped.
extern int g_usb_task_state;
extern int g_usb_task_id;
extern int g_usb_reap_calls;
