// Raw Ethernet frames: the one packet socket of the process.
//
// Every frame the interface delivers is received straight into a ring of 48
// preallocated 2048-byte buffers; the ARP layer and a small IPv4/UDP intake
// see them, and a datagram for a consumer is handed over in its buffer,
// without copying.  Any task sends whole frames through its own `RawFrame`
// send context: pieces of its own behind an Ethernet header added here, one
// gather sendmsg per frame through a 16-entry transmit ring.  The layer keeps
// the interface counters that the SNMP agent reports, and its receive step
// holds the main loop's only sleep.
//
// Bytes from the wire are hostile: every length read from a frame is checked
// against the bytes received before it is used.
//
// Everything here runs in the scheduler thread.  Kernel context (the main
// loop; these never wait): net_poll_step and the receive, delivery, dispatch
// and transmit functions.  Anywhere (never waits): raw_frame_free,
// rawframe_reset, frame_add_segment, raw_send.  Task only: rawframe_wait_sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/timer.h"

constexpr int RAW_RX_BUFFERS = 48;     // receive buffers that circulate
constexpr int RAW_RX_SLOTS = 64;       // slots of the receive ring
constexpr int RAW_BUFFER_SIZE = 2048;  // each buffer, aligned to its size
constexpr int RAW_FRAME_LIMIT = 1518;  // longest frame received (with the Ethernet header)
constexpr int RAW_SEND_LIMIT = 1514;   // longest frame sent (no FCS)
constexpr int RAW_TX_SLOTS = 16;       // at most 15 frames wait
constexpr int RAW_SEGMENTS = 16;       // entry 0 unused, pieces, then the Ethernet header
constexpr int RAW_PIECES_MAX = RAW_SEGMENTS - 2;  // pieces of a task's own per frame
// Frames taken from the socket per network step: enough to fill the ring once
// and more, yet a flood cannot hold the main loop.
constexpr int RAW_RX_FRAMES_PER_STEP = 64;
constexpr int ETH_HEADER_LEN = 14;

// Frame and IPv4 hooks of the raw frame layer: 0 when the callee kept the
// buffer, any other value when it may be reused at once.
using FrameHook = int (*)(uint8_t* data, int length);

// The run-time network globals (not settings): the active interface, its
// packet socket and the hooks of the frames received.  The network bring-up
// (net/netif.h) fills them; this layer reads them.
struct NetRuntime {
    const char* ifname = nullptr;       // the active interface: -i ("eth0"), or the WLAN's
    const char* wlan_ifname = nullptr;  // -w ("wlan0")
    int32_t wlan_state = 0;             // WlanState (net/netif.h), fixed at start
    int packet_socket = -1;             // AF_PACKET, -1 until the bring-up opens it
    int ifindex = 0;                    // of the active interface
    FrameHook frame_hook = nullptr;     // received frames; releases every frame until installed
    FrameHook ip_hook = nullptr;        // IPv4 packets of raw_dispatch
    // Set once net_start has returned: the raw frame layer delivers and sends
    // only while it is set, and the service table opens its listeners once it
    // is set and an IPv4 address is stored (net_services_ready).
    uint8_t ready = 0;
    Tick last_change = 0;  // tick of the last EV_NET_CHANGE broadcast from here
    char wlan_product[5] = {};
    char wlan_vendor[5] = {};
};
extern NetRuntime g_net;

// The subnet broadcast address that the raw IPv4 intake accepts: 0 until the
// network start, ~mask | (mask & address) whenever the IPv4 configuration
// (net/ipv4_config.h) applies a mask, and 255.255.255.255 when the network
// start finds no address.
extern uint32_t g_ip_broadcast;

constexpr uint32_t EV_FRAME_SENT = 0x8;  // posted to a task whose frame was sent

// RxFrame flags.
constexpr uint16_t RX_TO_US = 0x20;       // addressed to the device's MAC address
constexpr uint16_t RX_BROADCAST = 0x40;   // to ff:ff:ff:ff:ff:ff
constexpr uint16_t RX_MULTICAST = 0x80;   // any other destination
constexpr uint16_t RX_OVERSIZE = 0x100;   // longer than 1518 bytes
constexpr uint16_t RX_ERROR_BITS = 0x1e;  // error bits no receive path sets
constexpr uint16_t RX_NOT_DELIVERED = RX_OVERSIZE | RX_ERROR_BITS;

constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr uint16_t ETH_TYPE_ARP = 0x0806;
constexpr uint16_t ETH_TYPE_MIN = 0x0600;  // below: an IEEE 802.3 length field
constexpr int ENPC_UDP_PORT = 3289;
constexpr uint32_t MDNS_GROUP = 0xe00000fb;  // 224.0.0.251, host order

// One receive buffer.  The buffer's start is found from any pointer into the
// frame by clearing the low 11 bits of the address (rx_frame_of).
struct RxFrame {
    uint16_t payload_sum;  // inverted ones'-complement sum of frame bytes 34..end
    uint16_t length;       // received length + 4 while waiting; the frame's length once handed out
    uint16_t spare;
    uint16_t flags;  // RX_* bits
    uint8_t frame[RAW_FRAME_LIMIT];
    uint8_t pad[2];
    // Room in the buffer's tail for a reply built in place (rawframe_in_rx_buffer).
    alignas(8) uint8_t room[RAW_BUFFER_SIZE - 8 - RAW_FRAME_LIMIT - 2 - 12];
    // Scratch words written by the IPv4/UDP intake for the datagram's consumer:
    // offsets from frame[0] of the IPv4 header and the UDP header.
    uint32_t ip_offset;
    uint32_t zero;
    uint32_t udp_offset;
};
// The same slot on the board and on a 64-bit machine: the frame behind the
// 8-byte head, the scratch words in the slot's last 12 bytes.
static_assert(sizeof(RxFrame) == RAW_BUFFER_SIZE && alignof(RxFrame) == 8);
static_assert(offsetof(RxFrame, frame) == 8 && offsetof(RxFrame, room) % 8 == 0 &&
              offsetof(RxFrame, ip_offset) == RAW_BUFFER_SIZE - 12);

struct RawSegment {
    const uint8_t* data;
    int32_t length;
};

// A task's send context: pieces of the task's own behind an Ethernet header.
struct RawFrame {
    RawSegment seg[RAW_SEGMENTS];    // entry 0 unused; pieces from 1; the header after the last
    int32_t count;                   // entries in use after entry 0
    int32_t payload_length;          // running length of the pieces
    uint8_t header[ETH_HEADER_LEN];  // destination, source, type (network order) as sent
    int32_t owner;                   // task told by event 0x8 when sent; -1 none
    uint8_t sending;                 // set while the frame waits in the transmit ring
    uint8_t recycle_rx;      // lives in a receive buffer that goes back to the ring once sent
    uint8_t overflow;        // a piece was refused: the frame is never sent
    uint8_t free_when_sent;  // its task ended while it waited in the ring
};

// The interface counter record that the SNMP agent binds objects to.  All
// 32-bit; fields named "unused" are always 0.
struct NetCounters {
    uint32_t rx_octets;        // 1  each frame counts its length + 4
    uint32_t rx_frames;        // 2
    uint32_t rx_broadcast;     // 3
    uint32_t rx_multicast;     // 4
    uint32_t rx_oversize;      // 5
    uint32_t rx_no_buffer;     // 6  dropped for want of a receive buffer
    uint32_t unused7[3];       // 7..9
    uint32_t rx_errors;        // 10 oversize frames again
    uint32_t tx_octets;        // 11
    uint32_t tx_frames;        // 12
    uint32_t unused13[10];     // 13..22
    uint32_t rx_unicast;       // 23 (2 - 3 - 4)
    uint32_t rx_non_unicast;   // 24 (3 + 4)
    uint32_t rx_unknown_type;  // 25 counted by the dispatcher, never reset
    uint32_t tx_unicast;       // 26 (12 - 14 - 15)
    uint32_t tx_non_unicast;   // 27 (14 + 15)
    uint32_t tx_sum_18_19;     // 28 (18 + 19)
    uint32_t tx_ring_full;     // 29 frames the transmit ring refused, never reset
    uint32_t tx_waiting;       // 30 frames waiting in the transmit ring
    uint32_t unused31;         // 31
};
static_assert(sizeof(NetCounters) == 31 * 4);

// --- Start-up and the network start ------------------------------------------
// The counter and state area; once, by main, before the main loop.
void raw_area_init();
// Creates the 48 receive buffers (all free) and the discard buffer; 0, or -1
// without memory.  raw_tx_reset empties the transmit ring.  Both are called by
// the network start before it opens the packet socket.
int raw_rx_init();
void raw_tx_reset();

// The socket filter of the packet socket: it passes the frames the layer
// takes (every broadcast and multicast frame, ARP and the other non-IPv4
// kinds, IPv4 UDP to the ENPC port, from port 67 to 68 and from port 138),
// so unicast TCP and other traffic for the host's own stack, and the frames
// the host sends, are never copied to it.  A passed frame is kept whole.
const struct sock_fprog* raw_frame_filter();

// --- Main loop (kernel context) ---------------------------------------------------
// The network step: when the loop may not sleep, the one-tick wait of
// loop_tick_wait; raw receive (the loop's only sleep), the poll of all
// connections with no time-out, then, while the network is up, raw delivery
// and sending.  The poll serves what the turn's wait found, without asking
// the kernel again, and raw receive reads the packet socket only when that
// wait found it readable.  While tasks are ready (the loop does not wait),
// the descriptors are checked on every LOOP_CHECK_TURNS-th turn: each turn
// runs one task, and a check of every watched descriptor costs more than
// most of them; a descriptor waits at most that many task turns.
void net_poll_step();
constexpr int LOOP_CHECK_TURNS = 4;
// Takes at most RAW_RX_FRAMES_PER_STEP frames from the socket into the ring;
// sleeps in select() for at most 30 ms when loop_may_sleep() holds.
void raw_rx_poll(int sock, int ifindex);
// The next filled buffer in arrival order, or null.
RxFrame* raw_rx_next();
// Hands every waiting frame to the receive callback (raw_dispatch).
void raw_rx_deliver();
// Receive buffers that are free (48 when none waits or is held by a consumer),
// and the tick of the last frame accepted for this host (0 before the first).
int raw_rx_free_count();
Tick raw_last_frame_tick();
// The buffer that holds the address.
RxFrame* rx_frame_of(const void* address);

// --- Anywhere -------------------------------------------------------------------
// Gives a buffer back to the receive ring, given the address of or in it.
// Addresses outside the receive buffers and buffers that are free already are
// refused with a message, so a stray or second free cannot corrupt the ring.
void raw_frame_free(const void* address);

// --- Receive path (kernel context) --------------------------------------------
// Each returns 0 when a consumer kept the buffer (it comes back through
// raw_frame_free), any other value when the buffer may be reused at once.
// length is the number of frame bytes from the pointer to the frame's end.
int raw_dispatch(uint8_t* frame, int length);
int ip_rx_hook(uint8_t* ip, int length);
// A datagram from port 67 to port 68, or any datagram from port 138.
bool udp_port_allowed(const uint8_t* udp);
// Checks and routes a UDP datagram: ip is its IPv4 header, ip_length the bytes
// from there to the datagram's end, payload_sum the ones'-complement sum of the
// IPv4 payload (not inverted).
int udp_rx(uint8_t* ip, int ip_length, uint32_t payload_sum);
// The consumer of datagrams to UDP port 3289 (data after the UDP header and
// its length; 0 when it kept the buffer).  Tests replace it; nullptr restores
// the ENPC responder's entry.
using UdpConsumer = int (*)(uint8_t* data, int length);
void raw_set_enpc_consumer(UdpConsumer consumer);
// The network side's entries for what the intake passes on, given at
// start-up: ARP packets (after the Ethernet header, with their length) and
// the ENPC responder's datagrams.  Each returns 0 when it kept the buffer;
// without an entry the frame is released.
void raw_set_arp_input(FrameHook input);
void raw_set_enpc_input(UdpConsumer input);
// Who may send those datagrams: the check gets the sender's IPv4 address
// (network order) and returns 0 for a sender the device does not serve; the
// datagram is then dropped.  The intake sees frames before the kernel's
// packet filter does.  nullptr (the start): every sender.
using SourceCheck = int (*)(uint32_t ipv4);
void raw_set_udp_source_check(SourceCheck check);
// The ones'-complement sum of n bytes, folded to 16 bits and not inverted,
// added to sum (the Internet checksum arithmetic, any start address).
uint32_t inet_sum(const uint8_t* data, int n, uint32_t sum);

// --- Send contexts (anywhere; never wait) ---------------------------------------
// Made with every task and freed at its exit (a frame still waiting in the
// transmit ring is freed once sent).
RawFrame* rawframe_alloc();
void rawframe_free(RawFrame* rf);
// Builds a context in the spare room of a receive buffer (a reply built in
// place): it goes back to the receive ring once sent.
RawFrame* rawframe_in_rx_buffer(void* address);
// The calling task's context, or null outside a task.
RawFrame* rawframe_own();
// Owner = the current task, no pieces, the refusal mark cleared; 1.  A frame
// that still waits in the transmit ring is left alone (0): wait for it first.
// Where the context lives (rawframe_in_rx_buffer) does not change.
int rawframe_reset(RawFrame* rf);
// Appends a piece (nothing for a length of 0 or less).  1 when added; 0 when
// the frame already holds RAW_PIECES_MAX pieces: the frame is then marked and
// raw_send refuses it, so a frame is never sent with a piece missing.
int frame_add_segment(RawFrame* rf, const void* data, int length);
// Completes the frame (destination, own MAC, type; a type below 0x600 becomes
// the 802.3 length) and queues it; 1 when queued, 0 when nothing was queued
// (no piece, a refused piece, sending stopped, or the transmit ring full).
// The frame goes out at once when the packet socket is open.
int raw_send(RawFrame* rf, const uint8_t destination[6], uint16_t type);
// The transmit machinery (raw_send uses it; the network step flushes).
int raw_tx_enqueue(RawFrame* rf, int sock);
void raw_tx_flush(int sock);
void raw_tx_sendmsg(int sock);
void rawframe_sent(RawFrame* rf);

// --- Task only ------------------------------------------------------------------
// Waits (event 0x8) until the context's previous frame is sent; 1 when it is,
// 0 at the time-out (0 = none).
int rawframe_wait_sent(RawFrame* rf, Tick timeout);

// --- Counters and state (anywhere) ---------------------------------------------
// Refreshes and returns the snapshot record.
const NetCounters* net_counters();
// From then on raw_send queues nothing (the start of the shutdown).
void raw_send_stop();
// SIOCGIFINDEX on sock: the index, or -1 with "ioctl(SIOCGIFINDEX): %m".
int net_ifindex(int sock, const char* name);
// The network-up flag: deliveries and sends happen only while it is set.
int net_is_up();
bool mac_equal(const uint8_t* a, const uint8_t* b);
extern const uint8_t MAC_BROADCAST[6];
