// IEEE 1284.4 sessions: a `Dot4Session` stands on a physical printer port and
// multiplexes logical channels (print data, management, echo, vendor and
// `Osva` channels) over its one link under the protocol's credit rules.  The
// transaction channel with its commands, replies, packet pool and error codes
// lives in ports/dot4/transaction.cpp; channels, the receive step and the
// session's life cycle in ports/dot4/session.cpp.
//
// Callers: "portd" creates, starts, checks and stops a session; jobs, the PJL
// monitor, management requests and the web pass-through reach its channels
// through the port API.  Task only (they wait for the transaction lock, a
// reply, credit or data): start, stop, open, read_channel, write, close,
// is_connected, can_write with bit 2, accept_channel, every cmd_* operation,
// dot4_wait_credit and port_http_tunnel.  poll (the receive step), the reply_*
// and send_* senders and the packet pool never wait and may run in the kernel
// context.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/task_sem.h"
#include "core/timer.h"
#include "ports/peripheral_io.h"

struct Connection;
struct EpsonStatus;
struct ssl_st;

// --- Wire format ----------------------------------------------------------------
constexpr int DOT4_HEADER = 6;
constexpr int DOT4_PACKET_BODY = 48;      // body bytes a pool buffer holds
constexpr int DOT4_PACKET_POOL = 32;      // pool buffers, process-wide
constexpr int DOT4_TRANSACTION_MAX = 64;  // longest transaction body accepted
constexpr Tick DOT4_TIMEOUT = 1000;       // lock and reply wait of a command
constexpr int DOT4_NAME_MAX = 40;         // longest service name asked for

// Command codes; a reply carries the code with bit 7 set.
enum Dot4Command : uint8_t {
    DOT4_INIT = 0x00,
    DOT4_OPEN_CHANNEL = 0x01,
    DOT4_CLOSE_CHANNEL = 0x02,
    DOT4_CREDIT = 0x03,
    DOT4_CREDIT_REQUEST = 0x04,
    DOT4_EXIT = 0x08,
    DOT4_GET_SOCKET_ID = 0x09,
    DOT4_GET_SERVICE_NAME = 0x0A,
    DOT4_ERROR = 0x7F,
    DOT4_REPLY = 0x80,
};

// Session error codes (a non-zero code ends the session).
constexpr int DOT4_ERR_BAD_PACKET = 128;    // malformed or oversized packet
constexpr int DOT4_ERR_NO_BUFFER = 129;     // data for a channel without a free receive buffer
constexpr int DOT4_ERR_NO_CHANNEL = 132;    // packet for an unknown channel
constexpr int DOT4_ERR_BAD_REPLY = 135;     // reply with an unknown code
constexpr int DOT4_ERR_POOL = 240;          // no pool buffer for a reply
constexpr int DOT4_ERR_CREDIT_GRANT = 241;  // the printer never answered a credit grant

// Awaited values of a channel record besides a command code.
constexpr int DOT4_AWAIT_IDLE = 255;
constexpr int DOT4_AWAIT_CREDIT = 33;
constexpr int DOT4_AWAIT_ACCEPT = 34;

// Keys of the keyed queue: transaction replies and printer-opened channels.
constexpr int32_t DOT4_KEY_REPLY = 3;
constexpr int32_t DOT4_KEY_ACCEPT = 4;

// Event bits of the session.
constexpr uint32_t EV_DOT4_CREDIT = 0x800000;  // a writer's credit arrived (the keyed bit)
constexpr uint32_t EV_DOT4_PORTD = 0x1;        // to "portd": the printer sent Exit

// Service numbers of open() besides the print, management and scan services.
constexpr int DOT4_SERVICE_ECHO = 131;
constexpr int DOT4_SERVICE_EPSON_CTRL = 135;
constexpr int DOT4_SERVICE_FIXED_112 = 136;
constexpr int DOT4_SERVICE_OSVA_HTTP = 137;
constexpr int DOT4_SERVICE_OSVA_SNMP_P2H = 138;
constexpr int DOT4_SERVICE_OSVA_TRAP = 139;

constexpr int DOT4_CHANNELS = 8;
constexpr int DOT4_CHANNEL_BUFFERS = 4;  // free receive buffers and received data, each
constexpr int DOT4_DEFAULT_SIZE = 1500;
constexpr int DOT4_SERIAL_SIZE = 256;
constexpr int DOT4_ECHO_SIZE = 2560;
constexpr int DOT4_MIN_PACKET = 7;  // a packet size must leave a payload of one byte
// The largest printer-to-host payload announced: a whole packet always fits
// twice into a port's receive ring, so the ring can hold it while the next
// one arrives.
constexpr int DOT4_RECEIVE_MAX = RX_RING_MAX / 2 - DOT4_HEADER;
// Channel handles that open() gives out: this base plus 16 times the record's
// number, so that no handle carries the read or write bit of a port mode.
constexpr int DOT4_HANDLE_BASE = 0x1000;

// --- Packet pool ------------------------------------------------------------------
// A pool buffer as a BufDesc with origin BUF_DOT4_PACKET (capacity 54); the
// lower port hands it back through port_buf_release.  None free: 0.
int dot4_packet_take(BufDesc* out);
// Gives a pool buffer back; anything else, or a buffer already back, is left.
void dot4_packet_release(BufDesc* buf);
int dot4_packet_free_count();
// A pool buffer's number (what the keyed queue carries), and the buffer of a
// number that is in use (1), else 0.
int32_t dot4_packet_number(const BufDesc* buf);
int dot4_packet_get(int32_t number, BufDesc* out);

// --- Channels ---------------------------------------------------------------------
struct Dot4Channel {
    Node link;  // the session's list of open channel records
    int number = 0;
    int psid = 0;
    int ssid = 0;
    int send_credit = 0;
    int pending_credit = 0;
    int owner = -1;
    int awaited = DOT4_AWAIT_IDLE;
    int send_size = DOT4_DEFAULT_SIZE;
    int receive_size = DOT4_DEFAULT_SIZE;
    uint8_t credit_due = 0;
    uint8_t credit_asked = 0;
    uint8_t closed = 0;
    uint8_t close_pending = 0;
    uint8_t writing = 0;  // the owner is in write(): a printer's close waits for it
    uint8_t in_use = 0;
    Tick close_asked = 0;                        // when the printer's close was set pending
    BufDesc free_buffers[DOT4_CHANNEL_BUFFERS];  // a stack; heap buffers of receive_size + 1
    int free_count = 0;
    BufDesc received[DOT4_CHANNEL_BUFFERS];  // oldest first, waiting for read_channel
    int received_count = 0;
};

// Adds credit that the printer granted.  The protocol carries credit in 16
// bits; a printer that keeps granting is held at that much outstanding
// credit instead of overflowing the count.
constexpr int DOT4_MAX_CREDIT = 0xffff;
inline void dot4_add_send_credit(Dot4Channel* c, int credit) {
    if (credit > 0)
        c->send_credit =
            credit > DOT4_MAX_CREDIT - c->send_credit ? DOT4_MAX_CREDIT : c->send_credit + credit;
}

// Adds one receive buffer of the channel's receive size and the credit it
// stands for; 0 when the channel has its four or memory is short.
int dot4_channel_add_buffer(Dot4Channel* c);

// Services looked up by name: service number and the name for each maker
// kind (HP, Epson, `Osva`, any other); null where the maker lacks it
// (data/dot4_services.cpp).
struct Dot4ServiceRow {
    int service;
    const char* hp;
    const char* epson;
    const char* osva;
    const char* other;
};
extern const Dot4ServiceRow g_dot4_services[];
extern const int g_dot4_service_count;

// --- The session ------------------------------------------------------------------
class Dot4Session : public PeripheralIO {
  public:
    explicit Dot4Session(PeripheralIO* lower_port);
    ~Dot4Session() override;

    // PeripheralIO
    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int service) override;
    int write(int handle, BufDesc* buf, Tick timeout) override;
    int close(int handle) override;
    int request(int code, void* value) override;
    void poll() override;
    int is_connected() override;
    // The session's packets go straight to the lower port: its writes are ours.
    int writes_pending() override;
    int can_write(int flags, int channel) override;
    void* accept_channel(int socket_id, Tick timeout, int flags) override;
    // Bytes of a channel's received data: more than 0, 0 on time-out, -1
    // when the channel is not the caller's or the task was aborted.
    int read_channel(int handle, uint8_t* dst, int size, Tick timeout) override;

    // Transaction commands (ports/dot4/transaction.cpp).  The Epson variant
    // replaces the two virtual ones and sends Init with its own revision.
    int cmd_init(Dot4Channel* t);
    int cmd_exit(Dot4Channel* t);
    // 0 opened, 1 the printer answered result 4 (Epson variant), 2 failed.
    virtual int cmd_open_channel(Dot4Channel* c);
    int cmd_close_channel(Dot4Channel* c);
    virtual int cmd_credit_request(Dot4Channel* c, int credit);
    // The name into name (size bytes, NUL-terminated); 1, 0 when the printer
    // refused, -1 when no reply came.
    int cmd_get_service_name(Dot4Channel* t, int socket_id, char* name, int size);
    int cmd_get_socket_id(Dot4Channel* t, const char* name);
    int cmd_credit(Dot4Channel* c, int credit);
    Dot4Channel* find_channel(const uint8_t* header, const uint8_t* body, int length);
    // Senders of packets that answer the printer: 1 sent, 0 pool empty or refused.
    int reply_credit(Dot4Channel* c, int result);
    int reply_credit_request(Dot4Channel* c, int credit);
    int send_error(int code, int psid, int ssid);
    int send_credit(Dot4Channel* c, int credit);
    int reply_init(int result, int revision);
    int reply_exit(int result);
    int reply_open_channel(Dot4Channel* c, int psid, int ssid, int result);
    int reply_close_channel(Dot4Channel* c, int result);

    // Channel records.
    Dot4Channel* channel_alloc(int socket_id);  // -1: the next free host socket id
    void channel_free(Dot4Channel* c, bool forced);
    Dot4Channel* channel_of(int handle);
    int handle_of(const Dot4Channel* c) const { return DOT4_HANDLE_BASE + 16 * c->number; }
    int service_socket(int service) const;
    // The socket id of a service name: GetSocketID, or for an HP printer the
    // scan of socket ids by GetServiceName.  0 when the printer lacks it.
    int lookup_socket(const char* name);

    // Parts of the receive step (the transaction part is in transaction.cpp).
    void receive_transaction(const uint8_t* header, int body_length);
    void receive_data(const uint8_t* header, int body_length);
    int on_open_channel(const uint8_t* body, int length, Dot4Channel** opened);
    void on_close_channel(Dot4Channel* c);
    // Lower port: raw bytes of its receive ring, and packet writes.
    int lower_available() const;
    int lower_read(uint8_t* dst, int n);
    // Writes a finished pool packet (or any buffer) with the handle; gives a
    // refused pool packet back.  1 sent.
    int lower_send(BufDesc* packet, int handle, Tick timeout);
    // Issues a command: lock, send, wait for the reply on `waiter`'s owner
    // (with take_owner the caller, while it holds the lock).  The reply's
    // pool number, or -1.
    int32_t transact(Dot4Channel* waiter, const uint8_t* packet, int length, int code,
                     bool recheck_closed, bool take_owner);
    void discard_stale_replies();
    void set_error(int code);

    virtual int revision() const { return 0x20; }

    int lower_handle = -1;
    Dot4Channel channels[DOT4_CHANNELS];
    TaskSem transaction_lock;
    int error = 0;
    Tick transaction_timeout = DOT4_TIMEOUT;
    int next_socket = 0;
    int print_socket = 0, management_socket = 0, osva_p2h_socket = 0, osva_trap_socket = 0;
    int echo_socket = 0, scan_socket = 0, osva_http_socket = 0, epson_ctrl_socket = 0;
    int ecp_address[2] = {};
    Node channel_list;
    Dot4Channel* print_channel = nullptr;
    Dot4Channel* management_channel = nullptr;
    Dot4Channel* osva_http_channel = nullptr;
    Dot4Channel* transaction_channel = nullptr;
    uint8_t header[DOT4_HEADER] = {};
    uint8_t header_stored = 0;
    uint8_t busy = 0;
    uint8_t osva_management = 0;
    uint8_t credit_grant = 0;
    Tick credit_grant_start = 0;
    EpsonStatus* epson_status = nullptr;  // an Epson printer's status record
    // Service-name scan of an HP printer: each socket id is asked at most
    // once per start; a time-out ends the scan.
    uint8_t scan_asked[255] = {};
    char scan_names[255][DOT4_HEADER + DOT4_PACKET_BODY - 8] = {};
    uint8_t scan_over = 0;
};

class Dot4SessionEpson : public Dot4Session {
  public:
    using Dot4Session::Dot4Session;
    int cmd_open_channel(Dot4Channel* c) override;
    int cmd_credit_request(Dot4Channel* c, int credit) override;
    int revision() const override { return 0x10; }
};

class Dot4SessionOsva : public Dot4Session {
  public:
    using Dot4Session::Dot4Session;
    int open(int mode, int service) override;
    int close(int handle) override;
    int has_mib_access(int, int) override { return 1; }
    int is_osva() override { return 1; }
    int mib_get(SnmpOid* object, SnmpValue* value) override;
    int mib_get_next(SnmpOid* object, SnmpValue* value) override;
    int mib_set(SnmpOid* object, SnmpValue* value) override;
    int has_http_tunnel() override { return 1; }
    Connection* channel_node(int) override { return nullptr; }
    int supports_direct_io() override { return 0; }
};

// The session of a transport kind on a physical port (1 plain, 2 Epson, 5
// `Osva`), or none for any other kind.
PeripheralIO* dot4_session_create(int transport_kind, PeripheralIO* lower);

// Sets the USB port's dot4_used (a session ran on it, or the printer left
// its 1284.4 mode); other ports have no such mark.
void dot4_mark_used(PeripheralIO* port);

// Credit for a writer: the channel's send credit after waiting or asking,
// 0 when none came, -1 when the task was aborted or the link is gone.
int dot4_wait_credit(Dot4Session* s, Dot4Channel* c);

// Relays one HTTP exchange between a client connection (TLS when given) and
// the printer's `Osva` HTTP channel.  1 when the printer side ended, 0 when
// the client side failed.
int port_http_tunnel(PeripheralIO* session, Connection* client, ssl_st* tls);

// Task "dot4echo" (stack 2048): echoes the printer's socket 7 back to it.
void dot4echo(intptr_t session, intptr_t);
