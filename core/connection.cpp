// Connection records and socket operations.
#include "core/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/firmware_image.h"
#include "core/host_address.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/task.h"

// Standard layout must hold for Connection, because the record is found again from the address of
// its link member. A virtual function or mixed access control among its data members would break
// that, and the build stops here.
static_assert(std::is_standard_layout_v<Connection>, "Connection is reached from its list link");

namespace {

// With on = 1 and seconds = 0, close discards unsent data and resets the peer. With a positive
// value, close lingers up to that many seconds to deliver it. A failing setsockopt is ignored.
void set_linger(int fd, int on, int seconds) {
    linger l{};
    l.l_onoff = on;
    l.l_linger = seconds;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Records with pfamily 0 are device files and go back through dev_close; sockets use close. The
// manager's read and write sets are not touched here, so a registered descriptor must be cleared
// from them first, as conn_close and conn_destroy do.
void close_fd(Connection* c) {
    if (c->pfamily == 0)
        dev_close(c->sockfd);
    else
        ::close(c->sockfd);
    c->sockfd = -1;
    c->connected = 0;
}

// local_len falls back to 0 when the kernel cannot tell the address. conn_local then returns
// nullptr and asks again on its next call.
void read_local(Connection* c) {
    c->local_len = sizeof c->local;
    if (getsockname(c->sockfd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len) != 0)
        c->local_len = 0;
}

// Turns setsockopt's 0 or -1 into the 1-on-success, 0-on-failure convention of the socket
// operations.
int set_flag(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 1 : 0;
}

// Tests for fe80::/10: first byte 0xfe and the top two bits of the second byte 10. For fe80::1,
// 0x80 & 0xc0 = 0x80 gives true; for fec0::, 0xc0 gives false.
bool is_link_local6(const sockaddr_storage& a) {
    if (a.ss_family != AF_INET6) return false;
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(a);
    return s6.sin6_addr.s6_addr[0] == 0xfe && (s6.sin6_addr.s6_addr[1] & 0xc0) == 0x80;
}

// The longest path a Unix socket address holds: sun_path with its final NUL.
constexpr size_t UNIX_PATH_MAX_LENGTH = sizeof(sockaddr_un::sun_path) - 1;

// Unix socket address of a board path; 0 when the path, board root
// included, does not fit the address.
int unix_address(const char* path, sockaddr_un* out) {
    // The limit counts the mapped path, board root included. memcpy below copies size + 1 bytes
    // with the NUL. On Linux sun_path holds 108 bytes, so the longest path accepted is 107
    // characters.
    std::string p = board_path(path);
    if (p.size() > UNIX_PATH_MAX_LENGTH) return 0;
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    memcpy(out->sun_path, p.c_str(), p.size() + 1);
    return 1;
}

}  // namespace

// Already in network order, so it can go straight into sin_addr without htonl.
uint32_t conn_own_ipv4() {
    return g_params.ip_addr;
}

// --- Construction and release ------------------------------------------------

void conn_init(Connection* c) {
    c->link.unlink();
    c->port = c->pfamily = c->socktype = 0;
    c->sockfd = -1;
    c->task = -1;
    c->o_flags = 0;
    c->cb_function = nullptr;
    c->cb_data = nullptr;
    c->state = 0;
    // snprintf truncates a longer interface name to 15 characters and always ends it with NUL.
    snprintf(c->ifname, sizeof c->ifname, "%s", g_eth_ifname);
    c->connected = 0;
    c->local = {};
    c->local_len = 0;
    c->remote = {};
    // 28 is the size of a sockaddr_in6, so a fresh record can hold an IPv6 peer address.
    c->remote_len = 28;
    c->shut = 0;
    c->last_activity = 0;
    c->bytes_in = 0;
    c->nl_buffer = nullptr;
    c->nl_size = 0;
    c->nl_callback = nullptr;
    c->carry = nullptr;
    c->carry_off = c->carry_len = 0;
}

Connection* conn_new() {
    // Nothrow new gives nullptr instead of throwing. The member initializers run first, and
    // conn_init then sets the same defaults and the interface name.
    auto* c = new (std::nothrow) Connection;
    if (c) conn_init(c);
    return c;
}

void conn_close(Connection* c, int linger_on, int linger_seconds) {
    if (!c || c->sockfd < 0) return;
    // The descriptor leaves both sets before close. Its number can be handed out again by the next
    // socket or open, and a stale entry would make the manager watch the wrong file. The record
    // stays in the manager's list; only conn_destroy and conn_free unlink it.
    clr_readfds(&g_connmgr, c->sockfd);
    clr_writefds(&g_connmgr, c->sockfd);
    // Devices are not sockets, so SO_LINGER is only set when pfamily is nonzero.
    if (linger_on && c->pfamily != 0) set_linger(c->sockfd, 1, linger_seconds);
    close_fd(c);
}

void conn_destroy(Connection* c) {
    if (!c) return;
    c->link.unlink();
    // A record whose descriptor is already closed only has its carry buffer and state fields
    // reset.
    if (c->sockfd >= 0) {
        clr_readfds(&g_connmgr, c->sockfd);
        clr_writefds(&g_connmgr, c->sockfd);
        // Closing a socket whose writing was never shut down resets the peer:
        // it learns that the exchange broke off, not that it ended.
        if (c->pfamily != 0 && c->socktype == SOCK_STREAM && !(c->shut & CONN_SHUT_WRITE))
            set_linger(c->sockfd, 1, 0);
        close_fd(c);
    }
    // Releases the bytes conn_sendfile could not yet hand on, so a reused record starts with an
    // empty carry.
    free(c->carry);
    c->carry = nullptr;
    c->carry_off = c->carry_len = 0;
    c->state = 0;
    c->connected = 0;
    c->task = -1;
}

void conn_free(Connection* c) {
    if (!c) return;
    // conn_close runs first with linger off and leaves sockfd at -1. conn_destroy therefore finds
    // no descriptor and sets no zero linger, so a record freed here closes its socket without the
    // reset.
    conn_close(c, 0, 0);
    c->link.unlink();
    conn_destroy(c);
    free(c->nl_buffer);
    delete c;
}

// --- Sockets ----------------------------------------------------------------------

int conn_socket(Connection* c, int family, int type, int protocol) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started later. When no IPv6 socket can be
    // made, one IPv4 try follows. pfamily records the family actually created, so callers must
    // read it rather than assume the one they asked for.
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0 && family == AF_INET6) {
        family = AF_INET;
        fd = socket(family, type | SOCK_CLOEXEC, protocol);
    }
    if (fd < 0) return 0;
    c->sockfd = fd;
    c->pfamily = family;
    c->socktype = type;
    c->shut = 0;
    return 1;
}

int conn_reuseaddr(Connection* c) {
    return set_flag(c->sockfd, SOL_SOCKET, SO_REUSEADDR, 1);
}
int conn_broadcast(Connection* c) {
    return set_flag(c->sockfd, SOL_SOCKET, SO_BROADCAST, 1);
}
int conn_mcast_ttl(Connection* c, int ttl) {
    return set_flag(c->sockfd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int conn_set_nonblock(Connection* c) {
    if (c->sockfd < 0) return 0;
    int fl = fcntl(c->sockfd, F_GETFL);
    if (fl < 0 || fcntl(c->sockfd, F_SETFL, fl | O_NONBLOCK) != 0) return 0;
    return 1;
}

// The family is set here so that an address stored without it still becomes a valid sockaddr_in6.
// An IPv4 address of 0 counts as unresolved and sets nothing.
int conn_set_remote(Connection* c, const HostAddress* host, int port) {
    if (host->is_ipv6) {
        sockaddr_in6 a = host->ipv6;
        a.sin6_family = AF_INET6;
        return conn_set_remote_addr(c, reinterpret_cast<sockaddr*>(&a), sizeof a, port);
    }
    if (host->ipv4 == 0) return 0;
    return conn_set_remote_ipv4(c, host->ipv4, port);
}

int conn_set_remote_ipv4(Connection* c, uint32_t addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    return conn_set_remote_addr(c, reinterpret_cast<sockaddr*>(&a), sizeof a, port);
}

int conn_set_remote_addr(Connection* c, const sockaddr* addr, socklen_t len, int port) {
    // An address longer than sockaddr_storage is refused. Zeroing first leaves every byte past len
    // at 0.
    if (!addr || len > sizeof c->remote) return 0;
    c->remote = {};
    memcpy(&c->remote, addr, len);
    c->remote_len = len;
    // The port goes in network order into the family's own field; every family other than AF_INET6
    // gets the sockaddr_in layout. Port 631 is stored as htons(631).
    if (addr->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(c->remote).sin6_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in&>(c->remote).sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

int conn_bind(Connection* c, int port, int any, const sockaddr_in6* scope) {
    // SO_REUSEADDR lets a restarted service bind a port that still has connections in TIME_WAIT.
    // Its result is not checked.
    conn_reuseaddr(c);
    sockaddr_storage a{};
    socklen_t len;
    if (c->pfamily == AF_INET6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
        // A link-local peer can only be reached on one link, so the caller's scoped address (with
        // its interface index) is bound. Any other peer gets the wildcard ::.
        if (scope && is_link_local6(c->remote)) {
            s6 = *scope;
        } else {
            s6.sin6_family = AF_INET6;
            s6.sin6_addr = in6addr_any;
        }
        s6.sin6_port = htons(static_cast<uint16_t>(port));
        // One socket serves IPv4 and IPv6 peers alike.
        set_flag(c->sockfd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
        len = sizeof s6;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(a);
        s4.sin_family = AF_INET;
        // When the device has no address yet, conn_own_ipv4 returns 0, which binds exactly like
        // INADDR_ANY.
        s4.sin_addr.s_addr = any ? htonl(INADDR_ANY) : conn_own_ipv4();
        s4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof s4;
    }
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
    // With port 0 the kernel picks a free port, and read_local records which one.
    read_local(c);
    return 1;
}

int conn_listen(Connection* c, int backlog) {
    // Only TCP sockets need listen. Any other type is only marked as listening through state 1.
    if ((c->pfamily == AF_INET || c->pfamily == AF_INET6) && c->socktype == SOCK_STREAM) {
        if (listen(c->sockfd, backlog) != 0) return 0;
    }
    c->state = 1;
    return 1;
}

int conn_accept(Connection* c, int listen_fd) {
    // accept4 takes the length in and out, so it must hold the full capacity before each accept.
    c->remote_len = sizeof c->remote;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&c->remote), &c->remote_len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return 0;
    // The function-local static makes boot_status_confirm run once per process, on the first
    // successful accept.
    static bool confirmed = false;
    if (!confirmed) {
        // The first accepted connection of a run shows that the image works.
        confirmed = true;
        boot_status_confirm();
    }
    c->sockfd = fd;
    c->socktype = SOCK_STREAM;
    // On the dual-stack listener from conn_bind, IPv4 clients arrive as AF_INET6 with an
    // IPv4-mapped address; conn_peer_ipv4 recovers their IPv4 address.
    c->pfamily = c->remote.ss_family;
    c->connected = 1;
    c->shut = 0;
    if (c->pfamily == AF_INET6)
        c->port = ntohs(reinterpret_cast<sockaddr_in6&>(c->remote).sin6_port);
    else
        c->port = ntohs(reinterpret_cast<sockaddr_in&>(c->remote).sin_port);
    c->local_len = 0;  // asked for when needed (conn_local)
    return 1;
}

const sockaddr_storage* conn_local(Connection* c) {
    if (c->local_len == 0 && c->sockfd >= 0 && c->pfamily != 0) read_local(c);
    return c->local_len > 0 ? &c->local : nullptr;
}

int conn_open_file(Connection* c, const char* board_file, int flags) {
    // A record that already holds a descriptor is refused, so an open file or socket is never
    // overwritten. pfamily 0 below then routes its close through dev_close.
    if (c->sockfd >= 0) return 0;
    int fd = dev_open(board_file, flags | O_CLOEXEC);
    if (fd < 0) return 0;
    c->sockfd = fd;
    c->pfamily = 0;
    c->o_flags = flags;
    c->connected = 1;
    return 1;
}

int conn_peer_ipv4(const Connection* c, uint32_t* out) {
    if (c->remote.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in&>(c->remote).sin_addr.s_addr;
        return 1;
    }
    if (c->remote.ss_family != AF_INET6) return 0;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(c->remote).sin6_addr;
    static const uint8_t zero[10] = {};
    if (memcmp(a.s6_addr, zero, 10) != 0) return 0;
    bool mapped = a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
    bool compatible = a.s6_addr[10] == 0 && a.s6_addr[11] == 0;
    if (!mapped && !compatible) return 0;
    uint32_t v4;
    memcpy(&v4, a.s6_addr + 12, 4);
    // :: and ::1 are not IPv4-compatible addresses.
    if (compatible && (ntohl(v4) == 0 || ntohl(v4) == 1)) return 0;
    *out = v4;
    return 1;
}

int conn_is_closed(const Connection* c) {
    // A record with no descriptor counts as closed. A failing TCP_INFO, as on a non-TCP
    // descriptor, gives 0, meaning not known to be closed.
    if (c->sockfd < 0) return 1;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(c->sockfd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_state == TCP_CLOSE ? 1 : 0;
}

int conn_interface_ipv4(const char* ifname, uint32_t* out) {
    // The datagram socket exists only to carry the SIOCGIFADDR ioctl. It is closed before the
    // result is checked, so no path keeps it.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int r = ioctl(s, SIOCGIFADDR, &ifr);
    ::close(s);
    if (r != 0 || ifr.ifr_addr.sa_family != AF_INET) return -1;
    *out = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr;
    return 0;
}

int conn_if_index(const Connection* c) {
    // if_nametoindex gives 0 for an unknown name, so 0 means no such interface.
    unsigned idx = if_nametoindex(c->ifname);
    return static_cast<int>(idx);
}

// --- Multicast and UDP ---------------------------------------------------------------

int conn_bind_mcast(Connection* c, int port, uint32_t group, int dont_route) {
    uint32_t own = 0;
    // If the lookup fails, own stays 0. IP_MULTICAST_IF and the membership below then leave the
    // choice of interface to the kernel.
    conn_interface_ipv4(c->ifname, &own);
    conn_reuseaddr(c);
    // A TTL of 1 keeps multicast on the local link. Loop 0 below stops the socket from receiving
    // its own group sends.
    conn_mcast_ttl(c, 1);
    bool broadcast = group == htonl(INADDR_BROADCAST);
    if (!broadcast) {
        set_flag(c->sockfd, IPPROTO_IP, IP_MULTICAST_LOOP, 0);
        in_addr ifa{};
        ifa.s_addr = own;
        setsockopt(c->sockfd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    }
    if (dont_route) set_flag(c->sockfd, SOL_SOCKET, SO_DONTROUTE, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is to the wildcard address; group traffic reaches the socket through the membership
    // added after it. A broadcast "group" joins nothing.
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    if (!broadcast) {
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = group;
        mr.imr_interface.s_addr = own;
        if (setsockopt(c->sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) return 0;
    }
    read_local(c);
    return 1;
}

int conn_bind_udp(Connection* c, int port, int broadcast, int dont_route, int any) {
    if (broadcast) return conn_bind_mcast(c, port, htonl(INADDR_BROADCAST), dont_route);
    return conn_bind(c, port, any, nullptr);
}

Connection* conn_open_mcast(uint32_t group, int port) {
    Connection* c = conn_new();
    if (!c) return nullptr;
    if (!conn_socket(c, AF_INET, SOCK_DGRAM, 0) || !conn_set_nonblock(c) ||
        !conn_bind_mcast(c, port, group, 1)) {
        // Any failing step releases the record and its socket, so the caller gets either a
        // registered record or nullptr.
        conn_free(c);
        return nullptr;
    }
    c->port = port;
    c->task = task_self();
    connmgr_link(&g_connmgr, c);
    return c;
}

// --- AF_UNIX ---------------------------------------------------------------------------

int conn_unix_bind(Connection* c, const char* path) {
    sockaddr_un a;
    // The path is checked before any socket is made, so a path too long leaves the record
    // untouched.
    if (path && !unix_address(path, &a)) return 0;
    if (c->sockfd < 0 && !conn_socket(c, AF_UNIX, SOCK_DGRAM, 0)) return 0;
    if (!path) {
        // An automatic address: the kernel picks a unique abstract name, so
        // no length of the board root can make the bind fail and nothing is
        // left behind in the file system.
        sa_family_t family = AF_UNIX;
        // A bind whose length covers only the family field asks the Linux kernel to autobind a
        // unique abstract name.
        if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&family), sizeof family) != 0) {
            close_fd(c);
            return 0;
        }
        read_local(c);
        return 1;
    }
    int r = bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // EADDRINUSE on a path means a socket file is still there, for instance from an earlier run.
    // It is unlinked and the bind tried once more.
    if (r != 0 && errno == EADDRINUSE) {
        unlink(a.sun_path);
        r = bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        // On failure the descriptor is closed, also one the caller had opened before.
        close_fd(c);
        return 0;
    }
    read_local(c);
    return 1;
}

int conn_unix_connect(Connection* c, const char* path) {
    sockaddr_un a;
    if (c->sockfd < 0 || !unix_address(path, &a)) return 0;
    if (connect(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    // The connected path becomes the remote address, so later sends and logs can name it.
    memcpy(&c->remote, &a, sizeof a);
    c->remote_len = sizeof a;
    c->connected = 1;
    return 1;
}

Connection* wlan_ctrl_open(const char* ifname) {
    char path[64];
    snprintf(path, sizeof path, "/var/wifi/%s", ifname);
    // The first try runs at once; each of the other 14 waits 50 ticks first, 700 ticks in all.
    // Every failed try frees its record, so each attempt uses a fresh socket.
    for (int attempt = 0; attempt < 15; ++attempt) {
        if (attempt > 0) task_wait(0, 50);
        Connection* c = conn_new();
        if (!c) return nullptr;
        if (conn_unix_bind(c, nullptr) && conn_set_nonblock(c) && conn_unix_connect(c, path)) {
            c->task = task_self();
            connmgr_link(&g_connmgr, c);
            return c;
        }
        conn_free(c);
    }
    printf("WLAN: no control socket at %s\n", board_path(path).c_str());
    return nullptr;
}

// --- Netlink ---------------------------------------------------------------------------

void netlink_conn_init(Connection* c, NetlinkCallback callback) {
    // conn_init runs first, so fields left over from an earlier use are reset. When malloc fails,
    // nl_size stays 0 and netlink_receive returns -4.
    conn_init(c);
    c->task = task_self();
    c->nl_buffer = static_cast<uint8_t*>(malloc(NETLINK_BUFFER_SIZE));
    c->nl_size = c->nl_buffer ? NETLINK_BUFFER_SIZE : 0;
    c->nl_callback = callback;
}

int netlink_bind(Connection* c, uint32_t groups) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    // The kernel picks the port id: a fixed one could be taken by another
    // socket of the namespace.
    a.nl_pid = 0;
    a.nl_groups = groups;
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    read_local(c);
    return 1;
}

void netlink_conn_destroy(Connection* c) {
    free(c->nl_buffer);
    c->nl_buffer = nullptr;
    c->nl_size = 0;
    conn_destroy(c);
}

int netlink_receive(Connection* c) {
    // A missing buffer or descriptor fails at once with -4, before any receive or wait.
    if (!c->nl_buffer || c->sockfd < 0) return -4;
    sockaddr_nl sender{};
    socklen_t slen = sizeof sender;
    ssize_t n = recvfrom(c->sockfd, c->nl_buffer, static_cast<size_t>(c->nl_size), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&sender), &slen);
    if (n < 0) {
        // One non-blocking receive. When it finds nothing, a single wait for readability with no
        // time-out of its own follows, then one more try; a second failure is -4.
        if (conn_wait(c, 0, 0, 0) & EV_IO_ERROR) return -4;
        slen = sizeof sender;
        n = recvfrom(c->sockfd, c->nl_buffer, static_cast<size_t>(c->nl_size), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&sender), &slen);
        if (n < 0) return -4;
    }
    size_t left = static_cast<size_t>(n);
    const uint8_t* p = c->nl_buffer;
    while (left >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        memcpy(&h, p, sizeof h);
        // A header whose length is below the header size or beyond the received bytes ends the
        // walk, so a malformed message is never passed to the callback.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
        if (h.nlmsg_type == NLMSG_DONE) break;
        if (h.nlmsg_type == NLMSG_ERROR) return -6;
        if (c->nl_callback && c->nl_callback(c, reinterpret_cast<const nlmsghdr*>(p), &sender) < 0)
            return -6;
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        // NLMSG_ALIGN rounds to 4 bytes. With 60 bytes received and a first message of 36, step is
        // 36 and 24 bytes are left, enough for another header. A step reaching the end means the
        // last message was handled.
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

// --- Packet sockets ----------------------------------------------------------------------

int conn_packet_bind(Connection* c, int ifindex, const uint8_t hwaddr[6]) {
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    // 0x0800 is the EtherType of IPv4, so only IPv4 frames reach the socket. halen 6 is the length
    // of an Ethernet hardware address.
    a.sll_protocol = htons(0x0800);
    a.sll_ifindex = ifindex;
    a.sll_halen = 6;
    memcpy(a.sll_addr, hwaddr, 6);
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    read_local(c);
    return 1;
}

void conn_wake_owner(int, int readable, void* record) {
    auto* c = static_cast<Connection*>(record);
    // A missing record or one without an owner task posts nothing.
    if (!c || c->task < 0) return;
    task_post(c->task, readable ? EV_DEV_READABLE : EV_DEV_WRITABLE);
}

// --- Waiting socket operations ---------------------------------------------------------

int conn_connect(Connection* c, Tick timeout) {
    if (c->sockfd < 0) return 0;
    // The length follows the stored remote family, since conn_set_remote_addr may have stored a
    // shorter IPv4 address.
    c->remote_len = c->remote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Only TCP inside a task with a time-out of 0 or more waits. Any other case makes one connect,
    // which blocks unless the socket is already non-blocking.
    bool waiting = (c->pfamily == AF_INET || c->pfamily == AF_INET6) &&
                   c->socktype == SOCK_STREAM && task_self() >= 0 && timeout >= 0;
    if (!waiting) {
        if (connect(c->sockfd, reinterpret_cast<sockaddr*>(&c->remote), c->remote_len) != 0)
            return 0;
        c->connected = 1;
        return 1;
    }
    conn_set_nonblock(c);
    Tick start = ticks_now();
    if (connect(c->sockfd, reinterpret_cast<sockaddr*>(&c->remote), c->remote_len) == 0 ||
        errno == EISCONN) {
        c->connected = 1;
        return 1;
    }
    if (errno != EINPROGRESS && errno != EALREADY) return 0;
    // The connect completes in the background: wait until the socket is
    // writable, then ask how it ended.
    int result = 0;
    for (;;) {
        Tick left = 0;
        if (timeout != 0) {
            // The time left is counted from start each round, so several wakes cannot stretch the
            // total. Timeout 100 with start 1000 and now 1060 leaves 40; a timeout of 0 waits
            // without limit.
            left = start + timeout - ticks_now();
            if (left <= 0) break;
        }
        uint32_t r = conn_wait(c, 1, 0, left);
        if (r & (EV_IO_ERROR | EV_IO_CLOSED)) break;
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR reports how the background connect ended. Error 0 with getpeername failing
        // means it is still in progress; only a wait that ended on EV_TIMEOUT then gives up.
        if (getsockopt(c->sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) break;
        if (err == 0) {
            sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            if (getpeername(c->sockfd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
                result = 1;
                break;
            }
            if (r & EV_TIMEOUT) break;
            continue;  // not finished yet
        }
        break;  // refused, unreachable, timed out by the kernel
    }
    if (result) {
        c->connected = 1;
        read_local(c);
    }
    return result;
}

int conn_shutdown(Connection* c, int how, int drain) {
    if (c->sockfd < 0) return 0;
    // The descriptor leaves both sets first, so no later event is posted for a watch set up before
    // the shutdown.
    clr_readfds(&g_connmgr, c->sockfd);
    clr_writefds(&g_connmgr, c->sockfd);
    if (how == 0) {
        if (c->shut & CONN_SHUT_READ) return 1;
        c->shut |= CONN_SHUT_READ;
        shutdown(c->sockfd, SHUT_RD);
        return 1;
    }
    // A write side shut before (stream_end_writes) is not shut again, but a
    // close asking for the drain still gets it, once, while reading is open.
    if (!(c->shut & CONN_SHUT_WRITE)) {
        c->shut |= CONN_SHUT_WRITE;
        shutdown(c->sockfd, SHUT_WR);
    }
    // No drain when none was asked, reading is already shut, a drain already ran, the caller is
    // outside a task, or the record is a device.
    if (!drain || (c->shut & (CONN_SHUT_READ | CONN_DRAINED)) || task_self() < 0 || c->pfamily == 0)
        return 1;
    c->shut |= CONN_DRAINED;
    // Read and discard what the peer still sends, so that closing does not
    // reset a peer whose last bytes are unread; bounded in time and bytes.
    static uint8_t sink[16384];
    Tick deadline = ticks_now() + CONN_DRAIN_TICKS;
    int total = 0;
    // The byte limit 262144 is reached after 16 full reads of 16384 bytes. Between chunks the task
    // yields, so a fast sender does not hold the processor.
    while (total < CONN_DRAIN_MAX_BYTES) {
        ssize_t n = recv(c->sockfd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            if (ticks_now() >= deadline) break;
            task_yield();
            continue;
        }
        if (n == 0) {
            // The peer has ended too: nothing is left to shut on the read
            // side, and the kernel would refuse it.
            c->shut |= CONN_SHUT_READ;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        Tick left = deadline - ticks_now();
        if (left <= 0) break;
        uint32_t r = conn_wait(c, 0, 0, left);
        // Any end of the wait other than the descriptor's readiness, such as time-out, error or a
        // posted stop, ends the drain.
        if (!(r & EV_FD)) break;  // time-out, error, or told to stop
    }
    return 1;
}

void conn_shutdown_both(Connection* c) {
    // Writing is shut first, because the drain only runs while reading is still open; the reverse
    // order would skip it.
    conn_shutdown(c, 1, 1);
    conn_shutdown(c, 0, 0);
}
