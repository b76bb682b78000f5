// The network USB device server: a remote client lists the devices on the
// board's exported USB ports, opens one (the server claims it in the USB
// device tree and opens its usbfs file), and runs control transfers, which
// the server performs at once, and bulk and interrupt transfers, which it
// hands to the kernel as usbfs URBs and answers when they finish.
//
// Framing (all numbers big-endian):
//   request       16 bytes: word 0 (opaque), command 1..26, word 2 (opaque
//                 tag), payload length (command 2 only); each command reads
//                 a payload of its own fixed size after it
//   reply         24 bytes: word 0, 0x1000 + command, word 2, data length,
//                 status (0 done, 2 cancelled, 3 failed, 5 refused), errno;
//                 then the data
//   notification  16 bytes {1, kind, 0, 2}, then {device number, bus index};
//                 kind 17 the device vanished, 19 the server released it
//
// Each client connection is served by a task "usbsrv" of a TCP service
// (usb_srv_start).  The device files go through the dev_* seam; a poller is a
// Connection on the device file in the poll manager's write set (usbfs
// reports finished URBs as writable), whose callback wakes the session's
// task.  The tree's rescan, which may run in another task, only marks a
// vanished device's record and wakes its session; the session sends the
// notification and lets the device go.
//
// The server has no access control of its own beyond these: the peer must
// pass the peer check (the IP access list), only devices on exported ports
// are served (never a hub), a device a printer port holds gets only its
// cached descriptors, and lengths and queues are bounded.  Nothing starts it
// on the board.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "core/connection.h"
#include "core/timer.h"

struct ConnectionManager;
struct UsbDevice;

constexpr int USB_SRV_PORT = 9200;
constexpr int USB_SRV_HEADER = 16;
constexpr int USB_SRV_REPLY = 24;

// URB states.  A state with bit 31 set is finished: the engine answers it.
constexpr uint32_t USBSRV_URB_QUEUED = 1;  // not yet with the kernel
constexpr uint32_t USBSRV_URB_SUBMITTED = 2;
constexpr uint32_t USBSRV_URB_STOPPED = 8;    // command 11
constexpr uint32_t USBSRV_URB_GONE = 0x10;    // the device vanished: never answered
constexpr uint32_t USBSRV_URB_SILENT = 0x20;  // discarded or already answered: no reply
constexpr uint32_t USBSRV_URB_DONE = 0x80000000u;
constexpr uint32_t USBSRV_URB_SUBMIT_FAILED = 0x90000000u;
constexpr uint32_t USBSRV_URB_CANCELLED = 0x80000008u;

constexpr int USBSRV_CHUNK = 65536;
// Bounds of one transfer and of a session's unanswered transfers.
constexpr uint32_t USBSRV_MAX_BULK = 1u << 20;
constexpr uint32_t USBSRV_MAX_CONTROL = 4096;  // data bytes, beside the 8 setup bytes
constexpr int USBSRV_MAX_QUEUED = 32;
constexpr int64_t USBSRV_MAX_QUEUED_BYTES = 8 << 20;
constexpr uint32_t USBSRV_MAX_DROP = 65536;  // a device list payload that is read and dropped
constexpr int USBSRV_LOOSE_FILES = 8;
constexpr Tick USBSRV_HEADER_TICKS = 1000;
constexpr Tick USBSRV_IO_TICKS = 1000;
constexpr int USBSRV_IDLE_SECONDS = 30;

struct UsbSrvSession;
struct UsbSrvDevice;

// One bulk or interrupt transfer.
struct UsbSrvUrb {
    Node link;                    // in the record's list, oldest first
    UsbDevice* device = nullptr;  // with a reference of its own
    uint8_t endpoint = 0;         // bit 7: IN
    uint32_t state = USBSRV_URB_QUEUED;
    uint8_t word0[4] = {};  // request words 0 and 2 (the tag) of its command 8
    uint8_t word2[4] = {};
    uint32_t done = 0, total = 0;
    uint8_t* data = nullptr;  // owned
    // Submitted and not reaped: the kernel may still write the record and
    // its buffer, so it is freed only once reaped or once the file is closed.
    uint8_t with_kernel = 0;
    usbdevfs_urb urb{};  // handed to the kernel; its user context is the record (last:
                         // the kernel's record ends in an empty array)
};

// One device that a session has opened.
struct UsbSrvDevice {
    Node link;                    // in the session's list
    UsbDevice* device = nullptr;  // one reference and the claim; none once gone
    int devnum = -1, bus = -1;
    uint8_t release_requested = 0;  // usb_srv_force_release
    uint8_t gone = 0;               // the rescan found the device gone
    uint8_t ready = 0;              // the poller saw the device file ready
    Connection* poller = nullptr;
    UsbSrvSession* session = nullptr;
    Node urbs;
};

// A file that command 4 opened; the session closes it at command 6 or its end.
struct UsbSrvLooseFile {
    UsbDevice* device = nullptr;  // with a reference
    int fd = -1;
};

struct UsbSrvSession {
    Node devices;  // UsbSrvDevice::link
    UsbSrvSession* next = nullptr;
    Connection* conn = nullptr;
    int task = -1;
    Tick last_activity = 0;
    uint32_t client_value = 0;
    UsbSrvLooseFile loose[USBSRV_LOOSE_FILES];
};

// --- Start (app: the host board's test services) ------------------------------
// Reads the USB tree and adds the TCP service "usbsrv" on port with at most
// max_sessions sessions; a connection beyond them is closed at once.  The
// service entry, or null.
void* usb_srv_start(ConnectionManager* m, int port, int max_sessions);
// Whether USB port n (0..7) is listed and served.  None is at start.
void usb_srv_set_exported(int port, int on);
int usb_srv_exported(int port);
// The peer check of a new connection (the IP access list); without one
// every peer is served.
using UsbSrvPeerCheck = int (*)(const Connection* c);
void usb_srv_set_peer_check(UsbSrvPeerCheck check);
// Shutdown: ends every session and waits (task only) until they let their
// devices go, before the tree is freed.
void usb_srv_shutdown();

// --- The server, as the tests drive it -----------------------------------------
// A new session over the connection, run by the current task; null without memory.
UsbSrvSession* usb_srv_session_new(Connection* conn);
// Lets the session's devices go, takes it out of the session list and frees it.
void usb_srv_session_end(UsbSrvSession* s);
// The connection loop of one session: returns when the session ends (idle,
// failed wait, the dispatcher out of step, shutdown) and frees the session.
int usb_srv_connection(Connection* conn);
// Reads and serves one request: >= 0 served, -1 the stream is out of step
// (the session ends).
int usb_srv_dispatch(UsbSrvSession* s);
// The session's device events: finished URBs reaped and answered, vanished
// devices notified.  -1 when a send failed.
int usb_srv_serve_devices(UsbSrvSession* s);
// One step of the URB engine: reaps one URB.  1 when one came back, 0 when
// none, -1 when its answer could not be sent.
int usb_srv_poll(UsbSrvDevice* rec);
// Answers one finished URB and frees it (or, while the kernel holds it,
// keeps it silent until it is reaped).  -1 when the send fell short.
int usb_srv_urb_done(UsbSrvDevice* rec, UsbSrvUrb* u);
// Discards every URB of the record and answers it (cancelled); the number of
// discards that failed.
int usb_srv_discard_all(UsbSrvDevice* rec);
// The removal callback registered with a device: marks the record and wakes
// its session.
void usb_srv_device_gone(void* record, UsbDevice* dev);
int usb_srv_owner_cb(void* record, uint8_t* buf, int size);
UsbSrvDevice* usb_srv_find_dev(UsbSrvSession* s, int bus, int devnum);
UsbDevice* usb_srv_take_dev(UsbSrvSession* s, int bus, int devnum);
UsbSrvUrb* usb_srv_find_tag(UsbSrvSession* s, const uint8_t tag[4]);
UsbSrvUrb* usb_srv_find_urb(UsbSrvDevice* rec, uint8_t endpoint, uint32_t state);
// Lets every record's device go (no notification) and frees the records.
void usb_srv_session_close(UsbSrvSession* s);
// Records whose release was requested: notification 19, device let go.
// -1 when a notification could not be sent.
int usb_srv_sweep(UsbSrvSession* s);
// Requests the release of the device in USB port slot port - 1 (1..8) when
// a session holds it; 1 when one does.
int usb_srv_force_release(int port);
// The distance between two readings of the tick counter, across its wrap.
uint32_t usb_srv_elapsed(uint32_t a, uint32_t b);
int usb_srv_session_count();

// --- Shared by the two halves ----------------------------------------------------
// The device record and the transfer whose list link n is.
inline UsbSrvDevice* usb_srv_record_of(Node* n) {
    return reinterpret_cast<UsbSrvDevice*>(reinterpret_cast<char*>(n) -
                                           offsetof(UsbSrvDevice, link));
}
inline UsbSrvUrb* usb_srv_urb_of(Node* n) {
    return reinterpret_cast<UsbSrvUrb*>(reinterpret_cast<char*>(n) - offsetof(UsbSrvUrb, link));
}
// Connection layer: exactly length bytes or fewer (a short read); the bytes
// sent, length when whole.
int usbsrv_recv(UsbSrvSession* s, void* buf, int length, Tick timeout);
int usbsrv_send(UsbSrvSession* s, const void* buf, int length);
int usbsrv_send_pair(UsbSrvSession* s, const void* head, int head_len, const void* data,
                     int data_len);
// The reply header into out[24].
void usb_srv_reply_header(uint8_t* out, const uint8_t* request, uint32_t command, uint32_t length,
                          uint32_t status, uint32_t error);
int usb_srv_notify(UsbSrvSession* s, uint32_t kind, int devnum, int bus);
// Submits the record's first queued URB of the endpoint when the device may
// take URBs.
void usb_srv_submit_next(UsbSrvDevice* rec, uint8_t endpoint);
// Gives the record's device back: URBs freed (the file is closed first, so
// the kernel holds none), poller closed, callbacks cleared, claim released,
// reference dropped.  reset: USBDEVFS_RESET before.
void usb_srv_release_device(UsbSrvDevice* rec, bool reset, bool release_interfaces);
// usb_srv_release_device, then the record out of its session's list and freed.
void usb_srv_record_free(UsbSrvDevice* rec, bool reset, bool release_interfaces);
// Closes and frees the record's poller.
void usb_srv_poller_close(UsbSrvDevice* rec);
// A poller on the device file that wakes the session; false when none.
bool usb_srv_poller_open(UsbSrvDevice* rec);
void usb_srv_free_urb(UsbSrvUrb* u);
// The command handlers' entry: the request's header, the command.
int usb_srv_command(UsbSrvSession* s, const uint8_t* header, uint32_t command);
// 1 when a device may be named by a client: on an exported port, not a hub.
int usb_srv_device_served(const UsbDevice* dev);
// Closes the files command 4 opened (all, or only the device's).  1 when one was.
int usb_srv_close_loose(UsbSrvSession* s, const UsbDevice* only);
