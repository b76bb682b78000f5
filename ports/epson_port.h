// The Epson interface port: on a board built as an interface card inside an
// Epson printer, the printer is reached through the card driver's nodes.  The
// port brings the interface up with single-byte commands and framed replies,
// learns whether the printer speaks IEEE 1284.4, and then prints over the
// data node (plain and emulation modes) or over the driver's IEEE 1284.4
// print channel, with SNMP over its management and trap channels.  It answers
// the port requests from the printer's status text and identity.
//
// The SNMP dialect of the card's channels lives on the SNMP floor: the
// assembly hands it over with epson_port_set_link.  The port's exchanges
// serve it one request at a time (epsb_mib_exchange) and feed it the traps.
//
// Task only: the exchanges and open/close.  The node callbacks and poll run
// in the kernel context and never wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"
#include "ports/peripheral_io.h"
#include "ports/write_ring.h"

struct SnmpOid;
struct SnmpValue;

constexpr int EPSB_MODE_NONE = 0;
constexpr int EPSB_MODE_EMULATE = 1;  // the interface answered the identity with a status
constexpr int EPSB_MODE_PLAIN = 2;
constexpr int EPSB_MODE_DOT4 = 3;

constexpr int EPSB_DATA_CLOSED = 1;
constexpr int EPSB_DATA_OPENING = 2;
constexpr int EPSB_DATA_READY = 3;

constexpr int EPSB_FRAME_MAX = 510;
constexpr int EPSB_IDENTITY_SIZE = 128;
constexpr int EPSB_STATUS_SIZE = 512;

// Bounds of the waits the port makes.
constexpr Tick EPSB_PRINT_OPEN_TICKS = 3000;  // the print channel in IEEE 1284.4 mode
constexpr int EPSB_FSYNC_TRIES = 30;
constexpr Tick EPSB_MIB_TICKS = 3000;  // a MIB reply, and the wait for the MIB node

// Driver requests on the maintenance node (one-byte argument).
constexpr unsigned long EPSB_IOC_READ_CONTROL = 0xC004450A;
constexpr unsigned long EPSB_IOC_WRITE_CONTROL = 0xC0044509;
constexpr unsigned long EPSB_IOC_STATUS = 0xC004450C;
constexpr unsigned long EPSB_IOC_RESET_B = 0xC004450B;
constexpr unsigned long EPSB_IOC_CLOSE_D = 0xC004450D;
constexpr unsigned long EPSB_IOC_CLOSE_E = 0xC004450E;
constexpr unsigned long EPSB_IOC_CLOSE_F = 0xC004450F;
constexpr unsigned long EPSB_IOC_SLOW = 0xC0044510;
constexpr unsigned long EPSB_IOC_PREAMBLE = 0xC0044401;  // on the print channel

// --- The framed replies of the operation node ------------------------------
// A single byte 0xA0..0xFF is a status by itself; 0x80..0x9F starts a frame:
// 16-bit length (low byte first), the data, and a status byte whose top three
// bits are kept.  Bytes below 0x80 before a reply are ignored.  A frame
// longer than EPSB_FRAME_MAX keeps what fits and is marked cut.
struct EpsbReply {
    int state = 1;  // 1 idle, 2 and 3 length bytes, 4 data, 5 status byte, 6 done
    uint8_t start = 0;
    int length = 0;
    int received = 0;
    uint8_t status = 0;
    bool cut = false;
    uint8_t data[EPSB_FRAME_MAX];
};
// Feeds bytes; returns how many were taken (it stops after state 6).
int epsb_reply_feed(EpsbReply* r, const uint8_t* p, int n);
void epsb_reply_reset(EpsbReply* r);

// --- The printer's status text and identity --------------------------------
// Two hexadecimal digits after a key ("ST:", "ER:"): the value, or -1.
int epsb_text_hex2(const char* text, int length, const char* key);
// Request 200's state value: ST | ER << 8 | second WR << 16 | first WR << 24,
// each 255 when absent.
uint32_t epsb_state_value(const char* text, int length);
// Request 2's status word from the text.
uint32_t epsb_status_word(const char* text, int length);
// Request 3's state name.
const char* epsb_state_name(const char* text, int length);
// Requests 33 and 80: the counter after "CD:0" "1"/"2" as 8 hexadecimal
// digits from the field's 12th character; 1 with *value, else 0.
int epsb_counter(const char* text, int length, uint32_t* value);
// Requests 110..114 and 140..144: field n of the "IG:" list.  The name: 1
// with it in out (size bytes), 0 when absent.  The capacity: the value, or
// -2 when absent.
int epsb_input_name(const char* text, int length, int n, char* out, int size);
int32_t epsb_input_capacity(const char* text, int length, int n);
// Request 88: the text between "PRG(" and ")" of the identity: its length
// (at most size - 1 bytes go to out), or -1.
int epsb_firmware(const char* identity, char* out, int size);
// Request 50: "D4" followed by "," or the end.
int epsb_has_d4(const char* identity);

// --- The SNMP link from the SNMP floor --------------------------------------
struct EpsonCardLink {
    // Get (next 0) or GetNext (next 1), and Set: 0, 2 or 5.
    int (*getx)(PeripheralIO* port, int next, SnmpOid* oid, SnmpValue* value) = nullptr;
    int (*set)(PeripheralIO* port, SnmpOid* oid, SnmpValue* value) = nullptr;
    // The print channel's switch object set to an integer in the given
    // number of content bytes: 0, 2 or 5.
    int (*print_switch)(PeripheralIO* port, int32_t value) = nullptr;
    // The status text object: its length into out (size bytes), or -1.
    int (*status_text)(PeripheralIO* port, char* out, int size) = nullptr;
    // The printer's error state byte (hrPrinterDetectedErrorState): 0..255, or -1.
    int (*error_state)(PeripheralIO* port) = nullptr;
    // Starts the trap reader of the port, then tells the printer the card's
    // settings; run once the IEEE 1284.4 nodes are open.
    void (*start_traps)(PeripheralIO* port) = nullptr;
    void (*announce)(PeripheralIO* port) = nullptr;
};
void epson_port_set_link(const EpsonCardLink& link);

class EpsonInterfacePort;
PeripheralIO* epson_port_create(int unit, int index);

// One SNMP request on the MIB node and its reply (task only): the reply's
// bytes, 0 when none came in time or the node is not open.
int epsb_mib_exchange(PeripheralIO* port, const uint8_t* request, int length, uint8_t* reply,
                      int capacity);
// The trap reader's side of the trap node (task only): waits up to timeout
// for a trap; its bytes, 0 when none came, -1 when the node failed (the
// program is then restarted), EPSB_TRAP_CLOSED when the port's stop closed
// the node (the reader ends; a new bring-up starts its own).  The
// acknowledgement C2 00 after each trap.
constexpr int EPSB_TRAP_CLOSED = -2;
int epsb_trap_read(PeripheralIO* port, uint8_t* buffer, int capacity, Tick timeout);
void epsb_trap_ack(PeripheralIO* port);
// The printer reports its print channel open: wakes "epson_open_print".
void epsb_print_opened(PeripheralIO* port);
// The announcement is done: the port is connected.
void epsb_announced(PeripheralIO* port);
// The Epson interface port (a port of type 8), or null.
EpsonInterfacePort* epsb_port(PeripheralIO* port);
int epsb_mode(PeripheralIO* port);

enum EpsbNode { EPSB_MNCMD, EPSB_OPCMD, EPSB_DATA, EPSB_CONTROL, EPSB_MIB, EPSB_TRAP, EPSB_NODES };

class EpsonInterfacePort : public PeripheralIO {
  public:
    EpsonInterfacePort(int unit, int index);
    ~EpsonInterfacePort() override;

    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int channel) override;
    int close(int mode) override;
    int request(int code, void* value) override;
    void poll() override;
    int is_connected() override { return 1; }
    int read_block_size() override { return 8192; }
    int write_block_size() override { return 8192; }
    int has_mib_access(int, int) override { return mode == EPSB_MODE_DOT4; }
    int mib_get(SnmpOid* object, SnmpValue* value) override;
    int mib_get_next(SnmpOid* object, SnmpValue* value) override;
    int mib_set(SnmpOid* object, SnmpValue* value) override;
    int can_write(int mode, int channel) override;
    void drain(Tick timeout) override;
    int writes_pending() override { return queue.count > 0; }
    int vendor_setup(int) override { return 0; }
    int is_type_p() override;
    int enqueue(BufDesc* buf) override;

    int mode = EPSB_MODE_NONE;
    int data_state = EPSB_DATA_CLOSED;
    WriteRing queue;  // the buffers on their way to the data node
    Connection nodes[EPSB_NODES];
    uint8_t ready[EPSB_NODES] = {};  // a node's readiness, marked by its callback
    int print_waiter = -1;           // "epson_open_print" while it waits for the trap
    uint8_t print_opened = 0;
    uint8_t print_failed = 0;  // the print channel did not open for the job that holds the port
    uint8_t read_paused = 0;   // the data node is not watched while the receive ring is full
    int mib_user = -1;
    int trap_task = -1;
    char identity[EPSB_IDENTITY_SIZE] = {};
    char status_text[EPSB_STATUS_SIZE] = {};
    int status_length = 0;
    Tick status_tick = 0;
    bool status_known = false;
    int status_fetcher = -1;
    EpsbReply reply;
    int reply_waiter = -1;
    Tick command_sent = 0;
    uint8_t command_frame[8];
    int command_length = 0;
    int command_waiter = -1;
    int command_state = -1;  // 1 sent, 2 taken, 3 done, -1 idle
    int op_lock = 0, mn_lock = 0;
    uint8_t started = 0;  // "epson_init" was started since the last closing sequence
    uint8_t announced = 0;
    uint8_t control_byte = 0;
    int init_task = -1;
    int open_task = -1;
};
