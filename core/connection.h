// Connection records and the socket operations on them.
//
// A `Connection` is the one record for every descriptor the system watches:
// TCP listeners and accepted connections, UDP and multicast sockets, AF_UNIX
// datagram sockets, the netlink route socket, packet sockets and device files.
// Every descriptor is non-blocking; a task that must wait puts the descriptor
// into the connection manager's sets (core/poll.h) and waits for event 0x100,
// which the waiting reads and writes of core/conn_io.h do for it.
//
// The owner of a record frees it (conn_free); a task's exit never does.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/timer.h"

struct Connection;
struct HostAddress;
struct nlmsghdr;
struct sockaddr_nl;

// Poll callback: descriptor, 1 readable / 0 writable, the callback's data.
// Runs in the kernel context: it must never wait.
using ConnCallback = void (*)(int fd, int readable, void* data);
// Netlink message callback; a negative result ends netlink_receive with -6.
using NetlinkCallback = int (*)(Connection* conn, const nlmsghdr* msg, const sockaddr_nl* sender);

constexpr int CONN_IFNAME_SIZE = 16;
constexpr uint8_t CONN_SHUT_READ = 0x1;
constexpr uint8_t CONN_SHUT_WRITE = 0x2;
constexpr uint8_t CONN_DRAINED = 0x4;  // a close drained the peer's last bytes once
constexpr int NETLINK_BUFFER_SIZE = 4096;
// A close drains what the peer still sends for at most this long, and at most
// CONN_DRAIN_MAX_BYTES, so that closing never holds a task for long.
constexpr Tick CONN_DRAIN_TICKS = 50;
constexpr int CONN_DRAIN_MAX_BYTES = 256 * 1024;

struct Connection {
    Node link;             // in the manager's list while registered
    int32_t port = 0;      // host order: service, bound or peer port
    int32_t pfamily = 0;   // AF_*; 0 for device files
    int32_t socktype = 0;  // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW
    int32_t sockfd = -1;
    int32_t task = -1;                   // owner: poll wakes it with 0x100
    int32_t o_flags = 0;                 // open flags of a device or file connection
    ConnCallback cb_function = nullptr;  // when set, poll calls it instead of waking the owner
    void* cb_data = nullptr;
    int32_t state = 0;  // 0 plain, 1 listening
    char ifname[CONN_IFNAME_SIZE] = {};
    uint8_t connected = 0;
    sockaddr_storage local = {};
    socklen_t local_len = 0;
    sockaddr_storage remote = {};
    socklen_t remote_len = 28;
    uint8_t shut = 0;  // CONN_SHUT_* bits
    // The last chunk read filled the largest chunk: the stream is running
    // full, so the next read takes a full chunk without asking the kernel
    // how many bytes wait (one system call less per chunk of a bulk job).
    uint8_t read_full = 0;
    // --- tail used by service connections and netlink ---
    Tick last_activity = 0;  // tick of the last transfer (conn_sendfile's idle time-out)
    // A service connection that has not begun its first request yet: while
    // its service is full, a new client may take its slot (core/poll.h).
    uint8_t pre_request = 0;
    Tick accepted = 0;  // tick of the accept
    // While its task waits for bytes from it: the tick the wait began (0
    // otherwise).  A wait that lasts long enough is a stalled client.
    Tick read_wait_since = 0;
    // The ticks of its task's ended waits for bytes from it, in all
    // (conn_read_waited adds the wait under way).
    Tick read_waited = 0;
    // The tick bytes last came from the peer (0 before the first).
    Tick last_read = 0;
    // The bytes the waiting reads have taken from the peer so far.
    uint64_t bytes_in = 0;
    // 1 once the connection was cut for a waiting client or job (conn_cut):
    // its reads fail from then on, so that a job it fed ends aborted.
    uint8_t cut = 0;
    uint8_t* nl_buffer = nullptr;
    int32_t nl_size = 0;
    NetlinkCallback nl_callback = nullptr;
    // Bytes conn_sendfile took from the socket and could not yet hand on.
    uint8_t* carry = nullptr;
    int32_t carry_off = 0;
    int32_t carry_len = 0;
};

// The device's own IPv4 address (network order; 0 = none): the parameter
// ip_addr, which the network start sets.
uint32_t conn_own_ipv4();

// --- Construction and release (anywhere) ---------------------------------
Connection* conn_new();  // a heap record after conn_init; null without memory
void conn_init(Connection* c);
void conn_destroy(Connection* c);  // unlink, close (a reset unless writing was shut down)
void conn_free(Connection* c);     // close, unlink, destroy, delete; null does nothing
void conn_close(Connection* c, int linger_on, int linger_seconds);

// --- Sockets (anywhere; nothing here waits) ---------------------------------
// All return 1 on success, 0 on failure, and leave the record to its owner.
int conn_socket(Connection* c, int family, int type, int protocol);
int conn_reuseaddr(Connection* c);
int conn_broadcast(Connection* c);
int conn_set_nonblock(Connection* c);
int conn_mcast_ttl(Connection* c, int ttl);
// The remote address: a host setting as it was resolved (its IPv6 address,
// else its IPv4 address; nothing when that is 0), an IPv4 address (network
// order) or a whole socket address; the port is given in host order.  1 when
// set.
int conn_set_remote(Connection* c, const HostAddress* host, int port);
int conn_set_remote_ipv4(Connection* c, uint32_t addr, int port);
int conn_set_remote_addr(Connection* c, const sockaddr* addr, socklen_t len, int port);
// IPv4: 0.0.0.0 when any, else the device's address.  IPv6: scope's address
// when one is given and the remote address is link-local, else ::.
int conn_bind(Connection* c, int port, int any, const sockaddr_in6* scope);
int conn_listen(Connection* c, int backlog);
// Takes one waiting client: its socket is non-blocking and closed on exec.
// The local address is not read here; conn_local reads it when asked.
int conn_accept(Connection* c, int listen_fd);
// The socket's own address (c->local), read from the kernel the first time;
// nullptr when it cannot be told.
const sockaddr_storage* conn_local(Connection* c);
int conn_open_file(Connection* c, const char* board_file, int flags);
int conn_peer_ipv4(const Connection* c, uint32_t* out);  // 1 when out was set
int conn_is_closed(const Connection* c);
int conn_if_index(const Connection* c);
// The interface's IPv4 address (network order) into *out; 0 or -1.
int conn_interface_ipv4(const char* ifname, uint32_t* out);

// Multicast and UDP.
Connection* conn_open_mcast(uint32_t group, int port);  // registered, owned by the caller task
int conn_bind_mcast(Connection* c, int port, uint32_t group, int dont_route);
int conn_bind_udp(Connection* c, int port, int broadcast, int dont_route, int any);

// AF_UNIX datagram sockets; paths are board paths (mapped under the board root).
// Without a path the socket takes an automatic abstract address.
int conn_unix_bind(Connection* c, const char* path);
int conn_unix_connect(Connection* c, const char* path);

// Netlink.
void netlink_conn_init(Connection* c, NetlinkCallback callback);
int netlink_bind(Connection* c, uint32_t groups);
void netlink_conn_destroy(Connection* c);

// Packet sockets.
int conn_packet_bind(Connection* c, int ifindex, const uint8_t hwaddr[6]);

// Poll callback of a device connection: readable posts 0x4000000 to the owner
// task, writable 0x200000.
constexpr uint32_t EV_DEV_READABLE = 0x4000000;
constexpr uint32_t EV_DEV_WRITABLE = 0x200000;
void conn_wake_owner(int fd, int readable, void* record);

// --- Task only: these may wait or yield -------------------------------------
// With a time-out, waits for the connect to complete; 0 = no limit of its own.
// Outside a task one connect is made.
int conn_connect(Connection* c, Tick timeout);
// how 0 reading, 1 writing; each only once.  Writing with drain reads and
// discards what the peer still sends, for at most CONN_DRAIN_TICKS, once,
// also when writing was shut before, unless reading is shut.
int conn_shutdown(Connection* c, int how, int drain);
void conn_shutdown_both(Connection* c);
// 0 (none), -4 receive error, -6 error or refused message.
int netlink_receive(Connection* c);
// Binds an automatic path and connects to "/var/wifi/<ifname>", up to 15 tries
// 50 ticks apart; registered with the current task as owner.
Connection* wlan_ctrl_open(const char* ifname);
