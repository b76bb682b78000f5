// Printer port objects: the base class `PeripheralIO` that every printer port
// derives from (USB, parallel, serial, the Epson interface, the kernel
// IEEE 1284.4 port and the IEEE 1284.4 session stacked on one of them), its
// receive ring with the chunk queue and back-channel filters, and the job lock.
//
// Other modules never call a port object directly: they go through the port
// API by index (ports/port_manager.h).  A plain `PeripheralIO`, never started,
// is the inert null port that fills every empty position.
//
// Callers: `open` waits for the job lock and `write` waits for write space, so
// both wait only inside a task; in the kernel context `open` takes no lock and
// `write` never waits.  The receive-side functions (`port_rx_dispatch`,
// `port_rx_take`, `port_rx_consume`, the ring helpers) never wait and may run
// in the kernel context (poll callbacks, the main loop's port poll).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/task_sem.h"
#include "core/timer.h"
#include "ports/status_bits.h"

struct Connection;
struct SnmpOid;
struct SnmpValue;
class PJL_Parser;

// Port types (`PeripheralIO::type`).
constexpr int PORT_TYPE_NULL = 0;
constexpr int PORT_TYPE_USB = 1;
constexpr int PORT_TYPE_PARALLEL = 2;
constexpr int PORT_TYPE_SERIAL = 3;
constexpr int PORT_TYPE_SESSION = 4;  // IEEE 1284.4 session on a physical port
constexpr int PORT_TYPE_EPSON = 8;    // Epson interface
constexpr int PORT_TYPE_KERNEL_DOT4 = 9;

// Mode bits of open, read, write and close.
constexpr int PORT_MODE_READ = 0x1;
constexpr int PORT_MODE_WRITE = 0x2;
constexpr int PORT_MODE_NOLOCK = 0x4;  // no lock, no waiting (always so outside a task)
// A close mode whose bits above the lowest byte are exactly 1 (0x1xx) discards
// the receive ring.  The ECP close modes 0x302 and 0x303 keep the back channel.
constexpr bool port_close_discards(int mode) {
    return (mode >> 8) == 1;
}

// Event bits that ports post.
constexpr uint32_t EV_WRITE_SPACE = 0x4;    // broadcast: a port took data off its queue
constexpr uint32_t EV_BUF_WRITTEN = 0x800;  // with 0x4: a queued print buffer went out
constexpr uint32_t EV_JOB_END = 0x1000;     // end of job seen in the back channel
constexpr uint32_t EV_PORT_RX = 0x4000000;  // received data for the port's owner

// The printer status word's bits (PORT_STATUS_NOT_SELECTED: nothing
// connected or not selected) are named in ports/status_bits.h.

// Request codes of `request` and what the value points at.
constexpr int PORT_REQ_STATUS = 2;        // uint32_t*: the printer status word
constexpr int PORT_REQ_STATUS_TEXT = 3;   // PortText*: the port's status text
constexpr int PORT_REQ_DEVICE_ID = 4;     // const char**: the device ID text
constexpr int PORT_REQ_EPSON_STATUS = 5;  // BufDesc*: Epson status answer (capacity in, length out)
constexpr int PORT_REQ_EPSON_HELPER = 6;  // none: create the Epson status helper
constexpr int PORT_REQ_WRITE_TIMEOUT = 7;  // const Tick*: the new write time-out
constexpr int PORT_REQ_SYSTEM_INFO = 8;    // PortText*: system information block
constexpr int PORT_REQ_NODE = 10;          // Connection**: the port's device connection
constexpr int PORT_REQ_FLUSH = 11;         // none: flush the device node
constexpr int PORT_REQ_REVERSE = 14;       // const int*: reverse channel on (1) or off (0)
constexpr int PORT_REQ_ECP_CHANNEL = 15;   // const int*: ECP channel
constexpr int PORT_REQ_SERVICE_NAME = 20;  // PortSocketName*: service name of a socket id

// A caller's text buffer for the requests that answer with a text.  The
// status text (request 3) is written only into a buffer of at least
// PORT_STATUS_TEXT_SIZE bytes.
constexpr size_t PORT_STATUS_TEXT_SIZE = 2048;
struct PortText {
    char* text;
    size_t size;
};

// The argument of the value requests (below): an integer answer goes into
// number, a text answer into text (at most size bytes with its NUL) and its
// length into length.  PORT_REQ_SET_ASSET_NUMBER takes its text from text and
// length.  With no_wait set, a request that would ask the printer and wait for
// its reply (the tray states) queues the question, has it sent in the
// background and answers what is known now.
struct PortValue {
    int32_t number = 0;
    char* text = nullptr;
    int size = 0;
    int length = 0;
    uint8_t no_wait = 0;
};

// Value requests (a PortValue*).  A port's PJL monitor answers the codes from
// PORT_REQ_PJL_FIRST to PORT_REQ_PJL_LAST that it knows (ports/pjl_monitor.cpp);
// the Epson interface port answers its own set (ports/epson_port.cpp).  A
// request marked "+ n" is a run of codes, one for each display line or tray
// n counted from 0: input trays 0..3 (the Epson port: 0..4), output trays 0..3.
enum PortValueRequest : int {
    PORT_REQ_PJL_FIRST = 30,
    PORT_REQ_STATUS_CODE = 30,       // text: the printer's status code ("%5d")
    PORT_REQ_DISPLAY_TEXT = 31,      // text: display lines 1 and 2 as "%s/%s"
    PORT_REQ_ONLINE = 32,            // text: "TRUE" or "FALSE"
    PORT_REQ_PAGE_COUNT = 33,        // number: the printer's total page count
    PORT_REQ_DISPLAY_LINES = 34,     // number: the lines of the display
    PORT_REQ_DISPLAY_CHARS = 35,     // number: the characters of a display line
    PORT_REQ_DISPLAY_LINE = 36,      // + n (0..3): text of display line n
    PORT_REQ_EPSON_D4 = 50,          // number: 1 when the identity names D4
    PORT_REQ_PAGE_COUNTER = 80,      // number: the page counter (and its "%08x" text)
    PORT_REQ_MEMORY = 81,            // number: the printer's memory in bytes
    PORT_REQ_SERIAL_NUMBER = 87,     // text
    PORT_REQ_FIRMWARE = 88,          // text: the firmware name or version
    PORT_REQ_ENGINE_FIRMWARE = 89,   // text
    PORT_REQ_TONER_REMAINING = 90,   // number: the black toner left, in the capacity's unit
    PORT_REQ_TONER_CAPACITY = 91,    // number
    PORT_REQ_ASSET_NUMBER = 92,      // text: the 16 characters of the asset number
    PORT_REQ_SET_ASSET_NUMBER = 93,  // sets the asset number (task only)
    // The black toner level in percent (-1 unknown), the waste toner
    // container (1 full, 0 not full, -1 unknown) and the pages the monitor
    // counted since the printer was connected.
    PORT_REQ_TONER_LEVEL = 94,
    PORT_REQ_WASTE_TONER = 95,
    PORT_REQ_PAGES_SINCE_CONNECT = 96,
    PORT_REQ_INPUT_NAME = 100,         // + n: text naming input tray n
    PORT_REQ_EPSON_INPUT_KIND = 109,   // number: 8 for a type P printer, else 4
    PORT_REQ_INPUT_DESCRIPTION = 110,  // + n: text describing input tray n
    PORT_REQ_OUTPUT_NAME = 120,        // + n: text naming output tray n
    PORT_REQ_OUTPUT_NAME_TOO = 130,    // + n: the same text as PORT_REQ_OUTPUT_NAME
    PORT_REQ_INPUT_CAPACITY = 140,     // + n: number: the sheets input tray n holds at most
    // + n: number: the state of input tray n, 0 empty, -3 holding sheets, -2
    // not known (task only without no_wait: the printer may be asked).
    PORT_REQ_INPUT_STATE = 150,
    PORT_REQ_PJL_LAST = 153,
    PORT_REQ_EPSON_STATE = 200,     // number: the printer state value
    PORT_REQ_EPSON_LANGUAGE = 210,  // number: the interpreter in use
    PORT_REQ_EPSON_MODE = 300,      // number: the interface's mode
};

// The service name of an IEEE 1284.4 socket id (request 20).
struct PortSocketName {
    int socket_id;
    char name[40];
};

// Printer channel services that `open` takes as channel.
constexpr int PORT_SERVICE_PRINT = 130;
constexpr int PORT_SERVICE_MANAGEMENT = 129;
constexpr int PORT_SERVICE_SCAN = 132;

constexpr int PORT_DEVICE_ID_SIZE = 512;
constexpr int PORT_FIELD_SIZE = 64;  // mdl, mfg
constexpr int PORT_CMD_SIZE = 128;

// --- Receive ring ------------------------------------------------------------
// Bytes from the printer.  The ring holds at most 8192 bytes in 8193.  Bytes
// between the read and the dispatch cursor have passed the filters; bytes
// between the dispatch and the write cursor have not.  Chunks describe the
// filtered bytes as contiguous runs for the readers of port_rx_take.
constexpr int RX_RING_SIZE = 8193;
constexpr int RX_RING_MAX = 8192;
constexpr int RX_CHUNK_SLOTS = 16;

struct RxChunk {
    int32_t start;
    int32_t length;
};

struct RxRing {
    uint8_t data[RX_RING_SIZE];
    int32_t write = 0;
    int32_t read = 0;
    int32_t count = 0;     // stored bytes, at most RX_RING_MAX
    int32_t dispatch = 0;  // bytes before it have passed the filters
    RxChunk chunks[RX_CHUNK_SLOTS] = {};
    int32_t chunk_put = 0;
    int32_t chunk_take = 0;
    int32_t chunk_count = 0;
    // Filtered bytes before this position are described by chunks (queued or
    // already taken); between it and the dispatch cursor they still wait for a
    // free chunk entry.
    int32_t chunk_end = 0;
};

void rx_ring_reset(RxRing* ring);
int rx_ring_free(const RxRing* ring);      // bytes that still fit
int rx_ring_readable(const RxRing* ring);  // filtered bytes not yet consumed
// Stores up to n bytes at the write cursor; returns the number stored.
int rx_ring_put(RxRing* ring, const uint8_t* src, int n);
// The contiguous free area at the write cursor (for a device read straight
// into the ring), and the commit of what was read into it.
uint8_t* rx_ring_write_area(RxRing* ring, int* length);
void rx_ring_commit(RxRing* ring, int n);
// Copies up to n filtered bytes and consumes them; returns the number copied.
int rx_ring_copy_out(RxRing* ring, uint8_t* dst, int n);
// Takes one filtered byte; -1 when there is none.
int rx_ring_pop(RxRing* ring);
// For a port whose receive is suspended (a session reads its ring): copies
// up to n stored bytes, filtered or not, and consumes them.
int rx_ring_copy_raw(RxRing* ring, uint8_t* dst, int n);

// --- Back-channel filters ------------------------------------------------------
// A filter sees every newly received span before it is queued.  `convert` may
// shorten the descriptor (move data on, lower length) or replace its data with
// a buffer of its own (releasing the one it was given by its origin).
class PortFilter {
  public:
    virtual void convert(BufDesc* span) = 0;
    virtual void release() { delete this; }
    virtual ~PortFilter() = default;
};

constexpr int PORT_FILTER_SLOTS = 4;

// --- The port base class ---------------------------------------------------------
class PeripheralIO {
  public:
    PeripheralIO(int unit, int index, const char* name);
    PeripheralIO(const PeripheralIO&) = delete;
    PeripheralIO& operator=(const PeripheralIO&) = delete;

    // The 26 operations, in slot order.
    virtual int start(PeripheralIO* lower_port);
    virtual void stop();
    virtual int open(int mode, int channel);
    virtual int read(int mode, uint8_t* dst, int count);
    virtual int write(int mode, BufDesc* buf, Tick timeout);
    virtual int close(int mode);
    virtual int request(int code, void* value);
    virtual void poll() {}
    virtual int is_connected() { return 0; }
    virtual int skip_link_check() { return 0; }
    virtual int read_block_size() { return 1460; }
    virtual int write_block_size() { return 1460; }
    virtual int has_mib_access(int /*value*/, int /*index*/) { return 0; }
    virtual int is_osva();

    // What a port on the printer's own link (parallel, serial, USB) answers
    // to request: its PJL monitor first, with what the printer said; then the
    // status word (current_status) and the status text (current_status_text);
    // every other code goes to port_request.
    int monitored_request(int code, void* value);
    virtual uint32_t current_status() { return PORT_STATUS_NOT_SELECTED; }
    // Writes the status text into text (size bytes); 0, or -1 when it cannot.
    virtual int current_status_text(char* /*text*/, size_t /*size*/) { return -1; }
    // The port's own answers beyond the status; the base's by default.
    virtual int port_request(int code, void* value) { return PeripheralIO::request(code, value); }
    virtual int mib_get(SnmpOid* /*object*/, SnmpValue* /*value*/) { return 2; }
    virtual int mib_get_next(SnmpOid* /*object*/, SnmpValue* /*value*/) { return 2; }
    virtual int mib_set(SnmpOid* /*object*/, SnmpValue* /*value*/) { return 2; }
    virtual int has_http_tunnel() { return 0; }
    virtual Connection* channel_node(int /*channel*/) { return nullptr; }
    virtual int can_write(int /*mode*/, int /*channel*/) { return 0; }
    // Bytes of an open channel's data: more than 0, 0 on time-out (or no
    // such channel), negative on an error.  Ports with channels only.
    virtual int read_channel(int /*handle*/, uint8_t* /*dst*/, int /*size*/, Tick /*timeout*/) {
        return -1;
    }
    virtual void* accept_channel(int /*socket_id*/, Tick /*timeout*/, int /*flags*/) {
        return nullptr;
    }
    virtual void drain(Tick /*timeout*/) {}
    // 1 while written data is still on its way to the printer.  Never waits.
    virtual int writes_pending() { return 0; }
    // 1 when data of the job now on the port was dropped before it reached
    // the printer (an abort, a stop, a line gone).  Never waits.
    virtual int job_data_dropped() { return 0; }
    virtual int vendor_setup(int /*no_session*/) { return 0; }
    virtual int supports_direct_io() { return 0; }
    virtual int is_type_p() { return 1; }
    // Takes the buffer (1) or refuses it (0, the caller keeps it).  The base
    // discards the data: writes to the null port vanish.
    virtual int enqueue(BufDesc* buf);

    virtual ~PeripheralIO();

    PeripheralIO* lower;  // the port this one stands on; itself for a physical port
    int type = PORT_TYPE_NULL;
    int maker = 0;
    int index;
    int unit;
    const char* name;  // referenced, never copied
    uint8_t connected = 0;
    int poll_interval = 1;
    Tick last_poll;
    TaskSem job_lock;
    char device_id[PORT_DEVICE_ID_SIZE] = {};
    char mdl[PORT_FIELD_SIZE] = {};
    char mfg[PORT_FIELD_SIZE] = {};
    char cmd[PORT_CMD_SIZE] = {};
    uint32_t raw_status = 0;
    uint32_t status = 0;
    PeripheralIO* heap_self = nullptr;
    uint8_t rx_suspended = 0;
    int owner = -1;
    Tick write_timeout = 0;
    RxRing rx;
    PortFilter* filters[PORT_FILTER_SLOTS] = {};
    int filter_count = 0;
    PJL_Parser* pjl = nullptr;
    // Tasks that keep this object across a wait (PortHold).  "portd" still
    // stops and detaches a session that is held, but frees it only once it
    // is let go; until then it waits on the manager's list through next_held.
    int holders = 0;
    PeripheralIO* next_held = nullptr;
};

// Holds a port object while a task keeps it across waits (a management
// exchange, the printer's status walk, the web pass-through), so that the
// object stays valid memory however long the task waits: when its printer
// goes away meanwhile, the task finds it stopped (its channels closed, its
// operations failing) rather than freed.  The holding task must return
// through the holder's scope: task_exit does not end it.
class PortHold {
  public:
    explicit PortHold(PeripheralIO* port) : port_(port) {
        if (port_) ++port_->holders;
    }
    ~PortHold() {
        if (port_) --port_->holders;
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

  private:
    PeripheralIO* port_;
};

// Port objects on the heap.  port_alloc exits the process when memory is
// short; port_new constructs in it.  port_delete destroys and frees a port that
// came from port_alloc and leaves every other one (the null ports) alone.
void* port_alloc(size_t size);
template <class T, class... Args>
T* port_new(Args... args) {
    return new (port_alloc(sizeof(T))) T(args...);
}
void port_delete(PeripheralIO* port);

// Links a filter at the end of the port's list; 0 (and the caller keeps it)
// when the list is full.
int port_filter_link(PeripheralIO* port, PortFilter* filter);
// Takes a filter out of the list without deleting it; 1 when it was linked.
int port_filter_unlink(PeripheralIO* port, PortFilter* filter);
// Releases every filter (`release`) and empties the list.
void port_filters_clear(PeripheralIO* port);

// Received bytes: a subclass stores them in port->rx, then dispatches them
// through the filters to the chunk queue; owner is the task that reads the
// port (-1: nobody, the bytes are dropped).
void port_rx_dispatch(PeripheralIO* port, int owner);
// The oldest chunk (bytes stay in the ring, origin 0); 0 when none.
int port_rx_take(PeripheralIO* port, BufDesc* out);
// Consumes the ring up to the end of a chunk taken with port_rx_take.
void port_rx_consume(PeripheralIO* port, const BufDesc* chunk);

// The PJL status text of the port's PJL monitor, "" when none runs.
const char* port_pjl_text(PeripheralIO* port);

// Set by the Bonjour responder while it runs: rebuilds the service names of a
// port whose identity changed.  Null while no responder runs.
extern void (*g_port_identity_changed)(int index);

// --- Printer management on the SNMP side --------------------------------------------
// What a port asks of the SNMP side, given by the assembly at start-up: a
// printer of a family was found (the family's MIB subtrees are switched on,
// see mib_enable_family), and the management exchanges of an Osva session:
// the probe (1 when the session answers the Printer MIB), the status word
// from the printer's alert table, and one SNMP request (PDU type 0xA0, 0xA1
// or 0xA3; the answer's error status).  Without them nothing is switched on,
// a probe finds nothing (0), the alerts change nothing (0) and a request
// answers noSuchName (2).  Task only, except port_mib_enable_family.
struct PortManagement {
    void (*enable_family)(int family, int on) = nullptr;
    int (*osva_probe)(PeripheralIO* session) = nullptr;
    int (*osva_alerts)(PeripheralIO* session) = nullptr;
    int (*osva_mib)(PeripheralIO* session, int pdu_type, SnmpOid* oid, SnmpValue* value) = nullptr;
    // An OCTET STRING object of the printer (its OID in BER form) read with
    // the port's own mib_get: 1 with the text up to its first NUL (at most
    // size - 1 bytes, NUL-terminated) in out, 0 when it gave none.
    int (*printer_text)(PeripheralIO* port, const uint8_t* oid, int oid_length, char* out,
                        int size) = nullptr;
};
void port_set_management(const PortManagement& management);
void port_mib_enable_family(int family, int on);
int port_osva_probe(PeripheralIO* session);
int port_osva_alerts(PeripheralIO* session);
int port_osva_mib(PeripheralIO* session, int pdu_type, SnmpOid* oid, SnmpValue* value);
int port_printer_text(PeripheralIO* port, const uint8_t* oid, int oid_length, char* out, int size);
