// Raw Ethernet frames: the receive ring, the IPv4/UDP intake, the send
// contexts with their transmit ring, the counters and the network step.
#include "core/raw_frame.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/task.h"

const uint8_t MAC_BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

NetRuntime g_net;
uint32_t g_ip_broadcast = 0;

namespace {

// Where a receive buffer is.  A buffer is handed back only from "held", so a
// second free or a stray address cannot put one pointer into the ring twice.
enum RxBufferState : uint8_t { RXB_FREE = 0, RXB_FILLED = 1, RXB_HELD = 2 };

struct RawRxRing {
    RxFrame* slot[RAW_RX_SLOTS];
    int rx;       // next buffer to fill
    int deliver;  // next filled buffer to hand out
    int ret;      // where a freed buffer's pointer goes
    int16_t free_count;
    int limit;  // the frame size limit
};

struct TxEntry {
    RawFrame* frame;
    int segments;  // entries 1..segments are sent, the last one first
};

struct RawTxRing {
    TxEntry entry[RAW_TX_SLOTS];
    int put;   // next free entry
    int send;  // next entry to send
    int done;  // next sent entry to complete
};

NetCounters g_counters;  // live counts; net_counters() derives the rest
RawRxRing g_rx;
RawTxRing g_tx;
RxFrame* g_buffers = nullptr;  // RAW_RX_BUFFERS buffers, aligned to their size
uint8_t g_buffer_state[RAW_RX_BUFFERS];
uint8_t* g_discard = nullptr;  // takes frames while no receive buffer is free
Tick g_last_frame = 0;
bool g_send_stopped = false;
NetCounters g_snapshot;
UdpConsumer g_enpc_consumer = nullptr;
FrameHook g_arp_input = nullptr;
UdpConsumer g_enpc_input = nullptr;
SourceCheck g_udp_source_check = nullptr;

uint32_t fold(uint32_t sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// The index of the receive buffer that holds the address, or -1.
int buffer_index(const void* address) {
    if (!g_buffers) return -1;
    auto p = reinterpret_cast<uintptr_t>(address);
    auto start = reinterpret_cast<uintptr_t>(g_buffers);
    if (p < start || p >= start + sizeof(RxFrame) * RAW_RX_BUFFERS) return -1;
    return static_cast<int>((p - start) / sizeof(RxFrame));
}

// The receive buffer that holds the address, when it is one of ours.
RxFrame* our_buffer(const void* address) {
    int i = buffer_index(address);
    return i < 0 ? nullptr : &g_buffers[i];
}

int release_every_frame(uint8_t*, int) {
    return 1;
}

}  // namespace

// --- Start-up and the network start -----------------------------------------------

void raw_area_init() {
    // Counters 25 and 29 live in the record alone and are never reset.
    uint32_t unknown = g_counters.rx_unknown_type;
    uint32_t full = g_counters.tx_ring_full;
    g_counters = NetCounters{};
    g_counters.rx_unknown_type = unknown;
    g_counters.tx_ring_full = full;
    g_rx.limit = RAW_FRAME_LIMIT;
    g_last_frame = 0;
    g_send_stopped = false;
}

int raw_rx_init() {
    if (!g_buffers) {
        void* block = nullptr;
        if (posix_memalign(&block, RAW_BUFFER_SIZE, sizeof(RxFrame) * RAW_RX_BUFFERS) != 0)
            return -1;
        g_buffers = static_cast<RxFrame*>(block);
    }
    if (!g_discard) {
        g_discard = static_cast<uint8_t*>(malloc(RAW_FRAME_LIMIT));
        if (!g_discard) return -1;
    }
    g_rx = RawRxRing{};
    for (int i = 0; i < RAW_RX_BUFFERS; ++i) {
        g_rx.slot[i] = &g_buffers[i];
        g_buffer_state[i] = RXB_FREE;
    }
    g_rx.ret = RAW_RX_BUFFERS;
    g_rx.free_count = RAW_RX_BUFFERS;
    g_rx.limit = RAW_FRAME_LIMIT;
    g_counters.rx_no_buffer = 0;
    return 0;
}

void raw_tx_reset() {
    g_tx.put = g_tx.send = g_tx.done = 0;
}

// --- The socket filter ---------------------------------------------------------------------

namespace {

constexpr uint32_t FRAME_KEEP = 0xffff;  // more than any frame: kept whole

// Offsets from the link header on; X holds the IPv4 header length.
const sock_filter FRAME_FILTER[] = {
    // 0: the host's own frames, as sent, are not received.
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 17, 0),
    // 2: broadcast and multicast frames (the group bit), counted and looked at.
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x01, 14, 0),
    // 4: ARP and the kinds the dispatcher counts; IPv4 goes on.
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_TYPE_IPV4, 0, 12),
    // 6: UDP, unfragmented.
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, ETH_HEADER_LEN + 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 11),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, ETH_HEADER_LEN + 6),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, 9, 0),
    // 10: the ports.
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, ETH_HEADER_LEN),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, ETH_HEADER_LEN + 2),  // destination
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ENPC_UDP_PORT, 5, 0),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, ETH_HEADER_LEN),  // source
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 138, 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 67, 0, 3),
    // 16: from 67, only to 68 (a DHCP answer).
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, ETH_HEADER_LEN + 2),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 68, 0, 1),
    // 18: kept; 19: dropped.
    BPF_STMT(BPF_RET | BPF_K, FRAME_KEEP),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

const sock_fprog* raw_frame_filter() {
    static const sock_fprog program{
        static_cast<unsigned short>(sizeof FRAME_FILTER / sizeof FRAME_FILTER[0]),
        const_cast<sock_filter*>(FRAME_FILTER)};
    return &program;
}

// --- Main loop ------------------------------------------------------------------------

namespace {
int g_turns_unchecked = 0;  // turns since the descriptors were last checked
}  // namespace

void net_poll_step() {
    int sock = g_net.packet_socket;
    connmgr_kept_clear(&g_connmgr);
    bool may_sleep = loop_may_sleep() != 0;
    bool check = task_ready_count() == 0 || ++g_turns_unchecked >= LOOP_CHECK_TURNS;
    // Without the sleep, a loop with no task to run waits for its descriptors
    // for at most a tick instead of spinning; a ready one ends the wait.
    if (!may_sleep) loop_tick_wait(g_buffers ? sock : -1);
    if (sock >= 0 && g_buffers) {
        if (may_sleep || check) raw_rx_poll(sock, g_net.ifindex);
    } else if (may_sleep) {
        // No packet socket yet (or the bring-up failed): the loop still sleeps,
        // on the watched connections, rather than spinning.
        if (g_connmgr.count > 0)
            connmgr_sleep(&g_connmgr, -1, loop_wait_usec(LOOP_SLEEP_USEC));
        else
            loop_idle_wait(-1);
        check = true;
    }
    if (check) {
        connmgr_poll(&g_connmgr);
        g_turns_unchecked = 0;
    }
    if (net_is_up()) {
        raw_rx_deliver();
        raw_tx_flush(g_net.packet_socket);
    }
}

void raw_rx_poll(int sock, int ifindex) {
    if (!g_buffers || !g_discard) return;
    if (g_last_frame == 0) g_last_frame = ticks_now();
    for (int pass = 0; pass < RAW_RX_FRAMES_PER_STEP; ++pass) {
        bool may_sleep = loop_may_sleep() != 0;
        if (!may_sleep) {
            // The turn's wait found the socket empty: no frame to peek at.
            if (pass == 0 && connmgr_kept_readable(&g_connmgr, sock) == 0) return;
            uint8_t peek[ETH_HEADER_LEN];
            if (recv(sock, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) < 0) return;
            if (g_rx.free_count <= 0) {
                ++g_counters.rx_no_buffer;
                if (recv(sock, g_discard, RAW_FRAME_LIMIT, MSG_DONTWAIT) < 0) return;
                continue;
            }
        } else if (loop_idle_wait(sock) <= 0 || connmgr_kept_readable(&g_connmgr, sock) == 0) {
            return;  // the loop's only sleep, and nothing arrived for the socket
        }
        RxFrame* f = g_rx.slot[g_rx.rx];
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC gives the frame's real length, so a longer frame than the
        // buffer holds is seen as oversize rather than taken as cut short.
        ssize_t n =
            recvfrom(sock, f->frame, static_cast<size_t>(g_rx.limit), MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return;
        if (from.sll_family == AF_PACKET) {
            if (from.sll_ifindex != ifindex) continue;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own frames, as sent
        }
        int got = static_cast<int>(std::min<ssize_t>(n, g_rx.limit));
        if (got < ETH_HEADER_LEN) continue;
        if (mac_equal(f->frame + 6, own_mac())) continue;
        g_last_frame = ticks_now();
        uint32_t wire = static_cast<uint32_t>(std::min<ssize_t>(n, 0xffff - 4));
        f->length = static_cast<uint16_t>(wire + 4);
        constexpr int PAYLOAD_START = ETH_HEADER_LEN + 20;
        f->payload_sum = static_cast<uint16_t>(~(
            got > PAYLOAD_START ? inet_sum(f->frame + PAYLOAD_START, got - PAYLOAD_START, 0) : 0));
        f->flags = 0;
        f->ip_offset = f->zero = f->udp_offset = 0;
        g_counters.rx_octets += wire + 4;
        ++g_counters.rx_frames;
        if (mac_equal(f->frame, own_mac())) {
            f->flags |= RX_TO_US;
        } else if (mac_equal(f->frame, MAC_BROADCAST)) {
            f->flags |= RX_BROADCAST;
            ++g_counters.rx_broadcast;
        } else {
            f->flags |= RX_MULTICAST;
            ++g_counters.rx_multicast;
        }
        if (n > g_rx.limit) {
            f->flags |= RX_OVERSIZE;
            ++g_counters.rx_oversize;
            ++g_counters.rx_errors;
        }
        g_buffer_state[buffer_index(f)] = RXB_FILLED;
        g_rx.rx = (g_rx.rx + 1) % RAW_RX_SLOTS;
        --g_rx.free_count;
    }
}

RxFrame* raw_rx_next() {
    if (g_rx.deliver == g_rx.rx) return nullptr;
    RxFrame* f = g_rx.slot[g_rx.deliver];
    // Only a filled buffer can sit between the delivery and receive indices.
    g_rx.deliver = (g_rx.deliver + 1) % RAW_RX_SLOTS;
    int i = buffer_index(f);
    if (i >= 0) g_buffer_state[i] = RXB_HELD;
    return f;
}

void raw_rx_deliver() {
    while (RxFrame* f = raw_rx_next()) {
        f->length = static_cast<uint16_t>(f->length - 4);
        if (f->flags & RX_NOT_DELIVERED) {
            raw_frame_free(f);
            continue;
        }
        int length = std::min<int>(f->length, RAW_FRAME_LIMIT);
        FrameHook hook = g_net.frame_hook ? g_net.frame_hook : release_every_frame;
        if (hook(f->frame, length) != 0) raw_frame_free(f);
    }
}

int raw_rx_free_count() {
    return g_buffers ? g_rx.free_count : RAW_RX_BUFFERS;
}

Tick raw_last_frame_tick() {
    return g_last_frame;
}

RxFrame* rx_frame_of(const void* address) {
    return reinterpret_cast<RxFrame*>(reinterpret_cast<uintptr_t>(address) &
                                      ~static_cast<uintptr_t>(RAW_BUFFER_SIZE - 1));
}

void raw_frame_free(const void* address) {
    int i = buffer_index(address);
    if (i < 0) {
        fprintf(stderr, "raw_frame_free(%p): not a receive buffer\n", address);
        return;
    }
    if (g_buffer_state[i] != RXB_HELD) {
        fprintf(stderr, "raw_frame_free(%p): buffer %d is not held\n", address, i);
        return;
    }
    g_buffer_state[i] = RXB_FREE;
    g_rx.slot[g_rx.ret] = &g_buffers[i];
    g_rx.ret = (g_rx.ret + 1) % RAW_RX_SLOTS;
    ++g_rx.free_count;
}

// --- Receive path ---------------------------------------------------------------------

int raw_dispatch(uint8_t* frame, int length) {
    if (!frame || length < ETH_HEADER_LEN) return 1;
    // Our own broadcasts and multicasts, and frames for another station that
    // only looked like ours, are not for us.
    if (mac_equal(frame + 6, own_mac())) return 1;
    uint16_t type = get_be16(frame + 12);
    if (type < ETH_TYPE_MIN) return 1;  // an IEEE 802.3 length: not counted
    if (type == ETH_TYPE_IPV4) {
        FrameHook hook = g_net.ip_hook ? g_net.ip_hook : release_every_frame;
        return hook(frame + ETH_HEADER_LEN, length - ETH_HEADER_LEN);
    }
    if (type == ETH_TYPE_ARP) {
        FrameHook input = g_arp_input ? g_arp_input : release_every_frame;
        return input(frame + ETH_HEADER_LEN, length - ETH_HEADER_LEN);
    }
    ++g_counters.rx_unknown_type;
    return 1;
}

int ip_rx_hook(uint8_t* ip, int length) {
    constexpr int IP_HEADER = 20;
    if (!ip || length < IP_HEADER) return 1;
    // Version 4 with a plain 20-byte header only: a shorter header length
    // would make the payload overlap the header, options are not taken.
    if (ip[0] != 0x45) return 1;
    int total = get_be16(ip + 2);
    if (total < IP_HEADER || total > length) return 1;
    uint16_t fragment = get_be16(ip + 6);
    if (fragment & 0x3fff) return 1;  // More Fragments or an offset; Don't Fragment is fine
    if (fold(inet_sum(ip, IP_HEADER, 0)) != 0xffff) return 1;
    if (ip[8] == 0) return 1;  // TTL
    uint32_t payload_sum = inet_sum(ip + IP_HEADER, total - IP_HEADER, 0);
    bool udp = ip[9] == 17 && total >= IP_HEADER + 8;
    uint32_t destination = get_be32(ip + 16);
    uint32_t own = ntohl(g_params.ip_addr);
    bool allowed = udp && udp_port_allowed(ip + IP_HEADER);
    bool pass;
    if (own == 0) {
        pass = allowed;
    } else {
        pass = destination == own || allowed || destination == ntohl(g_ip_broadcast) ||
               destination == 0xffffffffu || destination == MDNS_GROUP;
    }
    if (!pass) return 1;
    if (RxFrame* f = our_buffer(ip)) {
        f->ip_offset = static_cast<uint32_t>(ip - f->frame);
        f->zero = 0;
    }
    if (ip[9] != 17) return 1;  // the kernel handles every other protocol
    return udp_rx(ip, total, payload_sum);
}

bool udp_port_allowed(const uint8_t* udp) {
    uint16_t source = get_be16(udp);
    uint16_t destination = get_be16(udp + 2);
    return (source == 67 && destination == 68) || source == 138;
}

int udp_rx(uint8_t* ip, int ip_length, uint32_t payload_sum) {
    int header = (ip[0] & 0x0f) * 4;
    if (header < 20 || ip_length - header < 8) return 1;
    uint8_t* udp = ip + header;
    int udp_length = get_be16(udp + 4);
    if (udp_length < 8 || udp_length > ip_length - header) return 1;
    // Bytes behind the UDP length (padding of the IPv4 payload) are not part
    // of the datagram's checksum.
    if (udp_length != ip_length - header) payload_sum = inet_sum(udp, udp_length, 0);
    if (RxFrame* f = our_buffer(ip)) f->udp_offset = static_cast<uint32_t>(udp - f->frame);
    if (get_be16(udp + 6) != 0) {
        uint32_t sum = payload_sum;
        sum += get_be16(ip + 12) + get_be16(ip + 14) + get_be16(ip + 16) + get_be16(ip + 18);
        sum += 17 + static_cast<uint32_t>(udp_length);
        if (fold(sum) != 0xffff) return 1;
    }
    if (get_be16(udp + 2) != ENPC_UDP_PORT) return 1;
    uint32_t source;
    memcpy(&source, ip + 12, sizeof source);
    if (g_udp_source_check && !g_udp_source_check(source)) return 1;
    UdpConsumer consumer = g_enpc_consumer ? g_enpc_consumer
                           : g_enpc_input  ? g_enpc_input
                                           : release_every_frame;
    return consumer(udp + 8, udp_length - 8);
}

void raw_set_enpc_consumer(UdpConsumer consumer) {
    g_enpc_consumer = consumer;
}

void raw_set_arp_input(FrameHook input) {
    g_arp_input = input;
}

void raw_set_enpc_input(UdpConsumer input) {
    g_enpc_input = input;
}

void raw_set_udp_source_check(SourceCheck check) {
    g_udp_source_check = check;
}

uint32_t inet_sum(const uint8_t* data, int n, uint32_t sum) {
    int i = 0;
    for (; i + 1 < n; i += 2) sum += get_be16(data + i);
    if (i < n) sum += static_cast<uint32_t>(data[i]) << 8;
    return fold(sum);
}

// --- Send contexts ------------------------------------------------------------------------

RawFrame* rawframe_alloc() {
    auto* rf = new (std::nothrow) RawFrame{};
    if (rf) rf->owner = -1;
    return rf;
}

void rawframe_free(RawFrame* rf) {
    if (!rf) return;
    if (rf->sending) {
        // Still in the transmit ring: it is deleted once sent.
        rf->owner = -1;
        rf->free_when_sent = 1;
        return;
    }
    if (rf->recycle_rx) {
        raw_frame_free(rf);
        return;
    }
    delete rf;
}

RawFrame* rawframe_in_rx_buffer(void* address) {
    RxFrame* f = our_buffer(address);
    if (!f) return nullptr;
    auto* rf = new (f->room) RawFrame{};
    static_assert(sizeof(RawFrame) <= sizeof(RxFrame::room));
    rawframe_reset(rf);
    rf->recycle_rx = 1;
    return rf;
}

RawFrame* rawframe_own() {
    Task* t = task_tcb(task_self());
    return t ? t->raw_frame : nullptr;
}

int rawframe_reset(RawFrame* rf) {
    if (!rf || rf->sending) return 0;
    rf->owner = task_self();
    rf->count = 0;
    rf->payload_length = 0;
    rf->overflow = 0;
    return 1;
}

int frame_add_segment(RawFrame* rf, const void* data, int length) {
    if (!rf || rf->sending || length <= 0 || !data) return 0;
    if (rf->count >= RAW_PIECES_MAX) {
        rf->overflow = 1;
        fprintf(stderr, "frame_add_segment: more than %d pieces; frame refused\n", RAW_PIECES_MAX);
        return 0;
    }
    ++rf->count;
    rf->seg[rf->count] = {static_cast<const uint8_t*>(data), length};
    rf->payload_length += length;
    return 1;
}

int raw_send(RawFrame* rf, const uint8_t destination[6], uint16_t type) {
    if (!rf || rf->count == 0 || rf->overflow || rf->sending || g_send_stopped) return 0;
    memcpy(rf->header, destination, 6);
    memcpy(rf->header + 6, own_mac(), 6);
    uint16_t field = type;
    if (type < ETH_TYPE_MIN) field = static_cast<uint16_t>(std::min(rf->payload_length, 0xffff));
    put_be16(rf->header + 12, field);
    rf->seg[rf->count + 1] = {rf->header, ETH_HEADER_LEN};
    rf->sending = 1;
    if (!raw_tx_enqueue(rf, g_net.packet_socket)) {
        rf->sending = 0;
        return 0;
    }
    return 1;
}

int raw_tx_enqueue(RawFrame* rf, int sock) {
    int queued = 0;
    if ((g_tx.done - g_tx.put + RAW_TX_SLOTS) % RAW_TX_SLOTS == 1) {
        ++g_counters.tx_ring_full;
    } else {
        g_tx.entry[g_tx.put] = {rf, rf->count + 1};
        g_tx.put = (g_tx.put + 1) % RAW_TX_SLOTS;
        queued = 1;
    }
    raw_tx_flush(sock);
    return queued;
}

void raw_tx_flush(int sock) {
    while (g_tx.send != g_tx.put) raw_tx_sendmsg(sock);
    while (g_tx.done != g_tx.send) {
        RawFrame* rf = g_tx.entry[g_tx.done].frame;
        g_tx.done = (g_tx.done + 1) % RAW_TX_SLOTS;
        rawframe_sent(rf);
    }
}

void raw_tx_sendmsg(int sock) {
    TxEntry e = g_tx.entry[g_tx.send];
    g_tx.send = (g_tx.send + 1) % RAW_TX_SLOTS;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ALL);
    to.sll_ifindex = net_ifindex(sock, g_net.ifname);
    to.sll_halen = 6;
    memcpy(to.sll_addr, e.frame->header, 6);
    // The header was added last: the pieces go out from the last entry down,
    // so the piece added first (the innermost layer's data) ends the frame.
    iovec iov[RAW_SEGMENTS];
    int count = 0;
    int64_t total = 0;
    for (int i = e.segments; i >= 1; --i) {
        iov[count].iov_base = const_cast<uint8_t*>(e.frame->seg[i].data);
        iov[count].iov_len = static_cast<size_t>(e.frame->seg[i].length);
        total += e.frame->seg[i].length;
        ++count;
    }
    if (total > RAW_SEND_LIMIT) return;
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    if (sendmsg(sock, &msg, 0) < 0) {
        perror("sendmsg");
        return;
    }
    g_counters.tx_octets += static_cast<uint32_t>(total);
    ++g_counters.tx_frames;
}

void rawframe_sent(RawFrame* rf) {
    if (!rf) return;
    if (rf->owner >= 0) task_post(rf->owner, EV_FRAME_SENT);
    rf->sending = 0;
    if (rf->recycle_rx) {
        raw_frame_free(rf);
    } else if (rf->free_when_sent) {
        delete rf;
    }
}

int rawframe_wait_sent(RawFrame* rf, Tick timeout) {
    if (!rf) return 1;
    Tick end = ticks_now() + timeout;
    while (rf->sending) {
        Tick left = 0;
        if (timeout > 0) {
            left = end - ticks_now();
            if (left <= 0) return 0;
        }
        if (task_self() < 0) return 0;  // nothing may wait outside a task
        task_wait(EV_FRAME_SENT, left);
    }
    return 1;
}

// --- Counters and state -------------------------------------------------------------------

const NetCounters* net_counters() {
    g_snapshot = g_counters;
    NetCounters& s = g_snapshot;
    s.rx_unicast = s.rx_frames - s.rx_broadcast - s.rx_multicast;
    s.rx_non_unicast = s.rx_broadcast + s.rx_multicast;
    s.tx_unicast = s.tx_frames - s.unused13[1] - s.unused13[2];
    s.tx_non_unicast = s.unused13[1] + s.unused13[2];
    s.tx_sum_18_19 = s.unused13[5] + s.unused13[6];
    s.tx_waiting = static_cast<uint32_t>((g_tx.put - g_tx.done + RAW_TX_SLOTS) % RAW_TX_SLOTS);
    return &g_snapshot;
}

void raw_send_stop() {
    g_send_stopped = true;
}

int net_ifindex(int sock, const char* name) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name ? name : "");
    if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0) {
        printf("ioctl(SIOCGIFINDEX): %m\n");
        return -1;
    }
    return ifr.ifr_ifindex;
}

int net_is_up() {
    return g_net.ready;
}

bool mac_equal(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, 6) == 0;
}
