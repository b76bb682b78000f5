// The DHCP and BOOTP client.
//
// Task "bootp" obtains the IPv4 address, mask and gateway from a DHCP server
// (RFC 2131 with the options of RFC 2132) or a BOOTP server (RFC 951), keeps
// the DHCP lease alive, and falls back to a link-local address when a lease
// it gave is lost.  The server's options also set the time zone, the DNS
// servers, the host and domain name, and the SNTP and SMTP servers.  Before
// it holds an address the client sends and receives whole IPv4 packets on a
// packet socket of its own; afterwards it uses a UDP socket on port 68.
//
// Replies are hostile bytes: only IPv4 UDP from port 67 to port 68 whose
// lengths fit what was received counts, options are read within the reply
// and by the length their kind has, and names are taken only as host names.
// A NAK counts only when it comes from a server's own address (or its relay
// agent's) with that server's id.
//
// Anywhere (never waits): dhcp_init, the message builders, dhcp_unwrap_ip,
// dhcp_reply_matches, dhcp_message_type, dhcp_parse_options, dhcp_lease_times,
// dhcp_apply_lease, dhcp_fallback_link_local, bootp_start.  Task only:
// dhcp_receive, dhcp_step, dhcp_client_run, the sends and task "bootp".
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"

struct Connection;
struct sock_fprog;

enum DhcpState : int32_t {
    DHCP_INIT_REBOOT = 0,
    DHCP_REBOOTING = 1,
    DHCP_INIT = 2,
    DHCP_SELECTING = 3,
    DHCP_REQUESTING = 4,
    DHCP_BOUND = 5,
    DHCP_RENEWING = 6,
    DHCP_REBINDING = 7,
    DHCP_IDLE = 8,  // given up for this attempt
};

// Option 53 values.
enum DhcpType : int32_t {
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_DECLINE = 4,
    DHCP_ACK = 5,
    DHCP_NAK = 6,
};

enum DhcpDelivery : int { DHCP_UNICAST = 1, DHCP_BROADCAST = 2 };

// Which address a REQUEST asks for (RFC 2131, table 4): the offered one
// (answering an OFFER: options 50 and 54), the remembered lease ip_bootp_addr
// (INIT-REBOOT: option 50 only), or the lease held (RENEWING and REBINDING:
// ciaddr, neither 50 nor 54).
enum DhcpRequestRule : int { DHCP_ASK_OFFERED = 0, DHCP_ASK_REMEMBERED = 1, DHCP_ASK_HELD = 2 };

constexpr int DHCP_MESSAGE_SIZE = 548;  // the message sent: fixed part, cookie, 308 option bytes
constexpr int DHCP_COOKIE_AT = 236;
constexpr int DHCP_OPTIONS_AT = 240;
constexpr int DHCP_PACKET_SIZE = 576;  // IPv4 and UDP headers with the message
constexpr int DHCP_SERVER_PORT = 67;
constexpr int DHCP_CLIENT_PORT = 68;
constexpr int BOOTP_STACK = 1024;
constexpr Tick DHCP_REPLY_TICKS = 500;          // each wait for a reply
constexpr Tick DHCP_CHECK_TICKS = 200;          // the address check before a lease is taken
constexpr Tick DHCP_RUN_TICKS = 30000;          // the client gives up this long after its last news
constexpr uint32_t DHCP_LEASE_MAX = 0x2000000;  // longer leases are cut to this
constexpr uint32_t DHCP_TIMER_MAX = 0x1000000;  // the same for options 58 and 59
constexpr uint32_t DHCP_LEASE_MIN = 20;         // shorter leases are held this long
constexpr uint32_t DHCP_T1_MIN = 10;            // and renewed no sooner
// After a NAK or a DECLINE the next DISCOVER waits this long, twice as long
// after each further one up to the most, until a lease is bound.
constexpr Tick DHCP_BACKOFF_FIRST = 10 * TICKS_PER_SECOND;
constexpr Tick DHCP_BACKOFF_MAX = 300 * TICKS_PER_SECOND;
// A setting learned from a server is stored at most once in this time.
constexpr Tick DHCP_LEARN_TICKS = 60 * TICKS_PER_SECOND;
// The wait keys the task registers while it waits for DHCP and BOOTP replies.
constexpr uint32_t DHCP_WAIT_KIND = 0x100000;
constexpr uint32_t BOOTP_WAIT_KIND = 0x4000;
constexpr uint16_t DHCP_WAIT_KEY = 5207;
// dhcp_receive: a network change ended the wait.
constexpr int DHCP_NET_CHANGED = -2;

struct DhcpClient {
    int32_t state;      // DhcpState
    int32_t last_type;  // option 53 of the last reply
    uint8_t msg[DHCP_MESSAGE_SIZE];
    uint32_t xid;  // of the last message sent (host order)
    // The lease in seconds.  T1 of 0 with renew set renews at once; without
    // renew (an infinite lease, no lease time known) nothing is renewed.
    uint32_t lease, t1, t2;
    uint8_t infinite;  // option 51 was 0xFFFFFFFF
    uint8_t renew;
    uint32_t mask, router;  // options 1 and 3, 0 when absent (network order)
    uint32_t server;        // siaddr of the last reply, replaced by option 54
    uint32_t lease_server;  // whose replies alone count once an offer is taken (0: anyone's)
    uint32_t offered;       // yiaddr of the last reply
    uint32_t relay;         // giaddr of the last reply: a NAK may come from it
    uint32_t if_addr;       // the interface address last seen for the UDP socket
    Tick deadline;          // given up in state 8 once passed
    Tick start_tick;        // of the start or the last renewal, for secs
    Tick backoff;           // the next wait after a NAK or DECLINE
    Tick hold_until;        // no DISCOVER before this tick
    Connection* packet;     // the packet socket while it is open
    Connection* udp;        // the UDP socket on port 68
};
// The record of the running task "bootp", nullptr while none runs.
extern DhcpClient* g_dhcp_client;

// Where the client's sockets come from: a packet socket for IPv4 of the
// active interface (sends go to the broadcast MAC), a UDP socket bound to
// port 68, the interface's address (0 or -1 as conn_interface_ipv4).  Tests
// hand the client a socket pair instead; nullptr restores these.
struct DhcpIo {
    Connection* (*open_packet)();
    Connection* (*open_udp)();
    int (*interface_address)(uint32_t* out);
};
void dhcp_set_io(const DhcpIo* io);
// The socket filter on the packet socket: it passes an IPv4 packet (from its
// header on) only when it is UDP to port 68 and not a fragment.
const sock_fprog* dhcp_packet_filter();

// --- Anywhere ------------------------------------------------------------------------
// Creates task "bootp"; its id, or -1.
int bootp_start();
// The record at start: state INIT, deadline now + 30000, the message's fixed
// part (op 1, Ethernet, broadcast flag, own MAC, magic cookie).
void dhcp_init(DhcpClient* c);
// The messages, built into c->msg with a new xid (a REQUEST for an offer
// keeps the xid of its DISCOVER); the option bytes written.
int dhcp_build_discover(DhcpClient* c);
int dhcp_build_request(DhcpClient* c, int rule);
int dhcp_build_decline(DhcpClient* c);
int bootp_build_request(DhcpClient* c);
// The whole 576-byte IPv4 packet of c->msg as the packet socket sends it
// (from 0.0.0.0:68 to 255.255.255.255:67, both checksums) into out.
void dhcp_build_packet(const DhcpClient* c, uint8_t out[DHCP_PACKET_SIZE]);
// The UDP payload of an IPv4 packet read from the packet socket: its offset
// in *offset and its length, or -1 unless the packet is a whole unfragmented
// IPv4 UDP datagram from port 67 to port 68 within n bytes.
int dhcp_unwrap_ip(const uint8_t* ip, int n, int* offset);
// A reply to this client: op 2, the cookie, the own MAC in chaddr and the
// xid of the last message sent, within n bytes.
bool dhcp_reply_matches(const DhcpClient* c, const uint8_t* reply, int n);
// Option 54 of a reply, or 0.
uint32_t dhcp_server_id(const uint8_t* reply, int n);
// Whether the reply's yiaddr and mask (the class mask when it has none) may
// be applied (ip_config_acceptable); a refused one is logged.
bool dhcp_reply_acceptable(const uint8_t* reply, int n);
// Option 53 of a reply of n bytes, or 0.
int dhcp_message_type(const uint8_t* reply, int n);
// Takes the reply's addresses and options: mask, router, server, lease and
// T1/T2 into the record, the other settings into the parameters, each stored
// at most once in DHCP_LEARN_TICKS (a later value waits in RAM and is stored
// when that time has passed).  A router outside the offered subnet is dropped.
void dhcp_parse_options(DhcpClient* c, const uint8_t* reply, int n);
// Holds a lease of at least DHCP_LEASE_MIN and keeps DHCP_T1_MIN <= T1 <
// T2 < lease (else 1/2 and 7/8 of the lease).
void dhcp_lease_times(DhcpClient* c);
// Applies the offered address with kind 3 (DHCP) or 2 (BOOTP), the mask and
// the router; a new address is remembered, announced and broadcast.
void dhcp_apply_lease(DhcpClient* c, int kind);
// When the address came from this client (live ip_set_by = kind): a new
// link-local address, checked and announced by task "ZConf".
void dhcp_fallback_link_local(DhcpClient* c, int kind);

// --- Task only -------------------------------------------------------------------------
void dhcp_send_discover(DhcpClient* c);
void dhcp_send_request(DhcpClient* c, int delivery, int rule);
void dhcp_send_decline(DhcpClient* c);
void bootp_send_request(DhcpClient* c);
// Sends c->msg as one IPv4 packet on the packet socket (opened for it when
// none is open, and closed again), or to the server on the UDP socket.
// Either way the UDP socket is made current for the interface's address
// before the message goes out when the replies will come through it.
void dhcp_send_raw(DhcpClient* c, int delivery);
void dhcp_send_udp(DhcpClient* c, int delivery);
// One reply within timeout ticks: *out holds it (release it), the length is
// returned; -1 when none came, DHCP_NET_CHANGED on a network change.
int dhcp_receive(DhcpClient* c, BufDesc* out, Tick timeout);
void dhcp_step(DhcpClient* c);
void dhcp_client_run(DhcpClient* c);
// Closes both sockets.
void dhcp_close(DhcpClient* c);
void bootp_task(intptr_t, intptr_t);
