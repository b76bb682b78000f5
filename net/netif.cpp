// The network interface: bring-up, link watch, the Ethernet PHY and the
// network LEDs.
#include "net/netif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/mii.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/tls.h"
#include "core/ui_text.h"
#include "net/ipv4_config.h"
#include "net/wlan_control.h"
#include "net/wlan_stations.h"

// The PHY state shared by the functions below: a snapshot of all 32 MII registers from the last
// full read, the PHY identity and address, and the last decoded link mode. phy_init resets it and
// phy_link_state fills it again.
PhyState g_phy;

namespace {

constexpr short IFF_BRING_UP = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043
// A netlink message with this sequence number is taken by net_link_message as a bare change
// notice: it is broadcast without its payload being looked at.
constexpr int NETLINK_SEQ_CHANGE = 1;

// The module's diagnostic line: "%10s(%4d) " with the source name and line.
void if_report(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void if_report(int line, const char* fmt, ...) {
    // errno is saved before the prefix printf, which may change it, and put back just before
    // vprintf, so a %m in fmt reports the caller's error and not one from printing the prefix.
    int saved = errno;
    printf("%10s(%4d) ", "if", line);
    va_list ap;
    va_start(ap, fmt);
    errno = saved;  // for %m
    vprintf(fmt, ap);
    va_end(ap);
}

// The interface set-up runs with the real and effective ids exchanged, as on
// the board, where the program's effective ids are not those that may
// change interfaces.  Exchanging equal ids changes nothing.
void swap_ids() {
    // Both id pairs are read before either call, so one call exchanges them and a second call puts
    // them back. That is why every exit between the first and second call in bring_up calls
    // swap_ids again. The group ids go first, because a change of user ids can take away the right
    // to change group ids.
    uid_t ruid = getuid(), euid = geteuid();
    gid_t rgid = getgid(), egid = getegid();
    if (setregid(egid, rgid) != 0) perror("setregid");
    if (setreuid(euid, ruid) != 0) perror("setreuid");
}

int flags_of(int sock, const char* name, short* flags) {
    return if_get_flags(sock, name, flags);
}

// Only these network types get a wired speed from phy_link_speed; every other type gets 0 there.
bool has_wired_phy_speed() {
    uint32_t t = g_product.network_type;
    return t == 1 || t == 2 || t == 5 || t == 7;
}

// The USB ids of the WLAN adapter, read once for display.
void wlan_usb_ids_read() {
    // Only the listed hardware projects have a known sysfs directory for the adapter. For any
    // other project, g_net.wlan_product and g_net.wlan_vendor are left as they were.
    const char* dir = nullptr;
    uint32_t hw = g_product.hw_project;
    if (hw == 297 || hw == 298 || hw == 302)
        dir = "/sys/devices/platform/soc/d0058000.usb_dr/usb2/2-1/";
    else if (hw == 304)
        dir = "/sys/devices/platform/soc/d005e000.usb/usb1/1-1/";
    if (!dir) return;
    struct {
        const char* file;
        char* out;
    } ids[] = {{"idProduct", g_net.wlan_product}, {"idVendor", g_net.wlan_vendor}};
    for (auto& id : ids) {
        char path[128];
        snprintf(path, sizeof path, "%s%s", dir, id.file);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // The buffer starts zeroed, so a read shorter than four bytes still copies zeros and not
        // stale bytes. Only the first four characters are kept, which drops the trailing newline
        // of the sysfs file.
        char text[8] = {};
        ssize_t n = read(fd, text, sizeof text);
        close(fd);
        if (n <= 0) continue;
        memcpy(id.out, text, 4);
        id.out[4] = '\0';
    }
}

// Inside a task it waits through the scheduler, so other tasks run meanwhile. Outside any task it
// blocks the thread with usleep, counting one tick as 10 ms (ticks * 10000 µs).
void task_sleep(Tick ticks) {
    if (task_self() >= 0)
        task_wait(0, ticks);
    else
        usleep(static_cast<useconds_t>(ticks * 10000));
}

// The entry of the task that net_init_task creates. It calls net_init_task again, now with
// task_self() >= 0, so the bring-up runs in this task, and the task ends when that returns.
void net_init_entry(intptr_t, intptr_t) {
    net_init_task();
    task_exit();
}

// The bring-up in its task.  Every step that fails ends it without
// net_start: the device then stays without address and services.
void bring_up() {
    // The names are set before the permission check, so net_active_ifname and the WLAN name checks
    // in net_link_message have the board's names even when the interfaces are left alone.
    g_net.ifname = g_eth_ifname;
    g_net.wlan_ifname = g_wlan_ifname;
    if (!net_config_allowed()) {
        printf(
            "net_init_task: not in a network of the board's own; the interfaces are left "
            "alone\n");
        return;
    }
    // 1. TLS, the raw frame rings, the frame hook.
    tls_init();
    if (raw_rx_init() != 0) {
        printf("net_init_task: no memory for the raw receive ring\n");
        return;
    }
    raw_tx_reset();
    g_net.frame_hook = raw_dispatch;
    // 2. to 5. The interface up, with exchanged ids.
    swap_ids();
    // One packet socket for all protocols, filtered by raw_frame_filter. It serves the flag ioctls
    // during bring-up and is later bound to the active interface and kept as g_net.packet_socket.
    int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    const sock_fprog* filter = raw_frame_filter();
    if (sock < 0 || !fd_watchable(sock) ||
        setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, filter, sizeof *filter) != 0) {
        perror("socket");
        if (sock >= 0) close(sock);
        // Every failure from here until the ids go back restores the ids before returning, so the
        // program never keeps the exchanged ids.
        swap_ids();
        return;
    }
    const char* ifname = g_net.ifname;
    short flags = 0;
    if (flags_of(sock, ifname, &flags) != 0) {
        close(sock);
        swap_ids();
        return;
    }
    // The interface's present flags are kept and the bring-up bits are added to them.
    if (if_set_flags(sock, ifname, static_cast<short>(flags | IFF_BRING_UP)) != 0) {
        perror("SetFlags");
        close(sock);
        swap_ids();
        return;
    }
    // The interface normally shows IFF_UP at once; a driver that never does
    // must not hold the network start for ever.
    int up = net_wait_flags(sock, ifname, IFF_UP, ticks_now(), NET_UP_WAIT_TICKS);
    // net_wait_flags gives -1 when the flags cannot be read, which ends the bring-up, and 0 when
    // the wait ran out, which only prints a note and goes on.
    if (up < 0) {
        close(sock);
        swap_ids();
        return;
    }
    if (up == 0) {
        printf("net_init_task: %s not up after %d ticks; going on\n", ifname,
               static_cast<int>(NET_UP_WAIT_TICKS));
    }
    // 6. Ids back, then let the interface settle.
    swap_ids();
    // board_wait_setting may replace the default settle time with a board setting of that name.
    long settle = NET_SETTLE_TICKS;
    board_wait_setting("NET_SETTLE_TICKS", &settle);
    task_sleep(settle);
    // 7. and 8. The PHY, and whether a WLAN adapter takes over.
    phy_init(ifname);
    short wlan_flags = 0;
    // A failed flag read for the WLAN name counts as no adapter. if_get_flags prints nothing for
    // ENODEV, the usual case.
    if (flags_of(sock, g_net.wlan_ifname, &wlan_flags) != 0) {
        g_net.wlan_state = WLAN_NONE;
    } else {
        // Bit 10 of PHY register 17 is taken as the wired link. Without it, the WLAN interface
        // becomes the active one and gets only broadcast and multicast added to its flags. With
        // it, the adapter is noted as present and the wire stays active.
        int ethernet_link = (phy_read(17) >> 10) & 1;
        printf("WLAN Interface detected, link %x\n", ethernet_link);
        wlan_usb_ids_read();
        if (!ethernet_link) {
            // Both the global and the local name switch, so the bind, the supplicant, the MAC
            // address and the link wait all use the WLAN interface.
            g_net.ifname = ifname = g_net.wlan_ifname;
            g_net.wlan_state = WLAN_ACTIVE;
            if_set_flags(sock, ifname,
                         static_cast<short>(wlan_flags | IFF_BROADCAST | IFF_MULTICAST));
        } else {
            g_net.wlan_state = WLAN_PRESENT;
        }
    }
    // 9. The packet socket bound to the active interface.
    printf("Active Interface %s\n", ifname);
    params_wlan_visibility(g_net.wlan_state);
    int ifindex = net_ifindex(sock, ifname);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifindex;
    // A negative index from net_ifindex is caught before bind. The ids are already back here, so
    // this and later failures only close the socket.
    if (ifindex < 0 || bind(sock, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        perror("bind");
        close(sock);
        return;
    }
    // 10. The supplicant: for the WLAN, or for 802.1X on the wire.
    if (g_net.wlan_state != WLAN_NONE)
        wlan_start(g_net.wlan_ifname, g_net.wlan_state);
    else if (g_params.eap_auth_type > 2)
        wlan_start(ifname, WLAN_NONE);
    // 11. The own MAC address is the interface's.
    ifreq ifr{};
    // snprintf cuts a name longer than ifr_name and always ends it with a zero byte.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) {
        perror("ioctl");
        close(sock);
        return;
    }
    // The first six bytes of the hardware address become the device's MAC. The socket is stored
    // only after this, so g_net.packet_socket stays -1 after any earlier failure.
    memcpy(g_product.ethaddr0, ifr.ifr_hwaddr.sa_data, 6);
    g_net.ifindex = ifindex;
    g_net.packet_socket = sock;
    // 12. and 13. The IPv4 intake, the LEDs.
    g_net.ip_hook = ip_rx_hook;
    // phy_link_up(1) reads the PHY again before the LEDs are set.
    link_led_update(phy_link_up(1), net_address_usable());
    // 14. The link, for a bounded time.
    long link_wait = NET_LINK_WAIT_TICKS;
    board_wait_setting("NET_LINK_WAIT_TICKS", &link_wait);
    // Here too only a failed flag read ends the bring-up, and the socket and MAC stay stored with
    // ready left at 0. A wait that runs out goes on without link.
    int link = net_wait_flags(sock, ifname, IFF_RUNNING, ticks_now(), link_wait);
    if (link < 0) return;
    if (link == 0) {
        printf("net_init_task: no link on %s after %ld ticks; going on\n", ifname, link_wait);
    }
    // 15. and 16. IPv6, the addresses and the network parts, then ready.
    if (g_params.ipv6) ipv6_start();
    // ready is set only after net_start has returned. The link watch task is started last, so its
    // change broadcasts reach a started network.
    net_start();
    g_net.ready = 1;
    printf("net_init_task: network ready on %s\n", ifname);
    task_create(netplugger_task, NETPLUGGER_STACK, 0, 0, "NetPlugger");
}

}  // namespace

// --- Run-time globals ---------------------------------------------------------------

void net_static_init() {
    // The whole record is reset, then the sockets are set to -1 so net_stop and the PHY code see
    // none open, and the hooks to null.
    g_net = NetRuntime{};
    g_net.ifname = nullptr;
    g_net.wlan_ifname = nullptr;
    g_net.wlan_state = WLAN_NONE;
    g_net.packet_socket = -1;
    g_net.ifindex = 0;
    g_net.frame_hook = nullptr;  // every frame is released unprocessed
    g_net.ip_hook = nullptr;
    g_phy = PhyState{};
    g_phy.link_mode = LINK_UNKNOWN;
    g_phy.sock = -1;
}

const char* net_active_ifname() {
    // Before bring-up has set a name, the Ethernet name stands for the active interface.
    return g_net.ifname ? g_net.ifname : g_eth_ifname;
}

void net_init_task() {
    // Outside any task the call only creates the task that calls back here, so the caller returns
    // before the bring-up has run. Inside a task the bring-up runs synchronously.
    if (task_self() < 0) {
        task_create(net_init_entry, NET_INIT_STACK, 0, 0, "net_init_task");
        return;
    }
    bring_up();
}

// Polls every NET_FLAGS_POLL_TICKS and returns 1 as soon as any bit of want is set, -1 when a read
// fails, and 0 once more than limit ticks have passed since start. The flags are checked before
// the time, so a flag seen on the last poll still counts. With limit 100 and start taken at the
// call, a flag appearing at tick 100 still gives 1.
int net_wait_flags(int sock, const char* name, short want, Tick start, Tick limit) {
    for (;;) {
        short flags = 0;
        if (if_get_flags(sock, name, &flags) != 0) return -1;
        if (flags & want) return 1;
        if (ticks_now() - start > limit) return 0;
        task_wait(0, NET_FLAGS_POLL_TICKS);
    }
}

int wlan_state() {
    return g_net.wlan_state;
}

int net_services_ready() {
    // Both are needed: the interface up and a nonzero configured IPv4 address.
    return net_is_up() && g_params.ip_addr != 0 ? 1 : 0;
}

void net_stop() {
    // The IPv6 address and gateway are cleared even when the interface itself may not be changed.
    ipv6_set_address(0);
    ipv6_set_gateway(0);
    if (net_config_allowed()) {
        swap_ids();
        // A fresh datagram socket serves the flag ioctls, so taking the interface down does not
        // depend on the packet socket.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        short flags = 0;
        if (s < 0 || if_get_flags(s, net_active_ifname(), &flags) != 0) {
            perror("NetStopGetFlags");
        } else if (if_set_flags(s, net_active_ifname(), static_cast<short>(flags & ~IFF_UP)) != 0) {
            perror("NetStopSetFlags");
        }
        if (s >= 0) close(s);
        g_net.ready = 0;
        swap_ids();
    }
    // ready is cleared on both paths. The packet socket is closed last and set to -1, so a second
    // net_stop closes nothing.
    g_net.ready = 0;
    if (g_net.packet_socket >= 0) close(g_net.packet_socket);
    g_net.packet_socket = -1;
}

// --- Interface functions ----------------------------------------------------------------

int net_config_allowed() {
    // Flag sets and route changes are made only while this is nonzero; if_set_flags and
    // route_ioctl return -1 otherwise.
    return board_network_isolated();
}

int if_get_flags(int sock, const char* name, short* flags) {
    ifreq ifr{};
    // A null name goes to the kernel as an empty string.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name ? name : "");
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        // A WLAN interface that is not there is the common case: no message.
        if (errno != ENODEV) if_report(__LINE__, "ioctl(%dSIOCGIFFLAGS): %m\n", sock);
        return -1;
    }
    *flags = ifr.ifr_flags;
    return 0;
}

int if_set_flags(int sock, const char* name, short flags) {
    // Refused with -1, without any ioctl, when the board's network may not be changed.
    if (!net_config_allowed()) return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name ? name : "");
    ifr.ifr_flags = flags;
    if (ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
        if_report(__LINE__, "ioctl(%d,SIOCSIFFLAGS): %m\n", sock);
        return -1;
    }
    return 0;
}

int if_get_addr(int sock, const char* name, sockaddr* out) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name ? name : "");
    if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
        if_report(__LINE__, "ioctl(%d,SIOCGIFADDR): %m\n", sock);
        return -1;
    }
    memcpy(out, &ifr.ifr_addr, sizeof ifr.ifr_addr);
    return 0;
}

int if_is_link_local(uint32_t address) {
    return (ntohl(address) & 0xffff0000u) == 0xa9fe0000u;
}

namespace {

// line is the caller's line, so the diagnostic names the route function that failed and not this
// helper.
int route_ioctl(unsigned long request, const char* device, uint32_t destination, uint32_t gateway,
                uint32_t mask, int line) {
    if (!net_config_allowed()) return -1;
    int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if_report(line, "socket(PF_INET, SOCK_DGRAM, 0): %m\n");
        return -1;
    }
    rtentry rt{};
    // Each route field gets an IPv4 socket address. The address is stored in network order as
    // given.
    auto set = [](sockaddr* sa, uint32_t address) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = address;
        memcpy(sa, &sin, sizeof sin);
    };
    set(&rt.rt_dst, destination);
    set(&rt.rt_gateway, gateway);
    set(&rt.rt_genmask, mask);
    // RTF_GATEWAY is set only for a nonzero gateway. route_add_default(device, 0), as SetLinkLocal
    // calls it, therefore adds a default route straight onto the device.
    rt.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
    // rt_dev points at this local copy, which lives until the ioctl has returned.
    char dev[IFNAMSIZ];
    snprintf(dev, sizeof dev, "%s", device ? device : "");
    rt.rt_dev = dev;
    // The ioctl's result is returned as it is, so deleting an absent route still returns a
    // negative value, though nothing is printed for it.
    int r = ioctl(s, request, &rt);
    // Deleting a default route that is not there is no failure.
    if (r < 0 && !(request == SIOCDELRT && errno == ESRCH))
        if_report(line,
                  request == SIOCADDRT ? "ioctl(%d,SIOCADDRT): %m\n" : "ioctl(%d,SIOCDELRT): %m\n",
                  s);
    close(s);
    return r;
}

}  // namespace

int route_add(const char* device, uint32_t destination, uint32_t gateway, uint32_t mask) {
    return route_ioctl(SIOCADDRT, device, destination, gateway, mask, __LINE__);
}

int route_add_default(const char* device, uint32_t gateway) {
    return route_ioctl(SIOCADDRT, device, 0, gateway, 0, __LINE__);
}

int route_del_default(const char* device, uint32_t gateway) {
    return route_ioctl(SIOCDELRT, device, 0, gateway, 0, __LINE__);
}

// Returns -1 when the address cannot be read, 1 when it is not an IPv4 link-local address, and
// otherwise route_add_default's result.
int SetLinkLocal(int sock, const char* device) {
    sockaddr_storage a{};
    if (if_get_addr(sock, device, reinterpret_cast<sockaddr*>(&a)) != 0) return -1;
    // The address is read before the family is checked; for a non-IPv4 family it only goes into
    // the message.
    uint32_t address = reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr;
    if (a.ss_family == AF_INET && if_is_link_local(address)) return route_add_default(device, 0);
    printf("SetLinkLocal stopped with non valid link local address/family:%08x/%x.\n",
           ntohl(address), a.ss_family);
    return 1;
}

// --- Ethernet PHY -------------------------------------------------------------------------

namespace {

mii_ioctl_data* mii_of(ifreq* ifr) {
    // The MII request data lies in the ifreq union, as the Linux MII ioctls expect.
    return reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_ifru);
}

// One register through an open MII descriptor; -1 on failure.
int mii_get(int sock, int phy_addr, int reg) {
    ifreq ifr{};
    // Uses the interface name that phy_init stored; before phy_init, the name is empty.
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", g_phy.ifname ? g_phy.ifname : "");
    mii_ioctl_data* mii = mii_of(&ifr);
    mii->phy_id = static_cast<uint16_t>(phy_addr);
    mii->reg_num = static_cast<uint16_t>(reg);
    if (dev_ioctl(sock, SIOCGMIIREG, &ifr) < 0) return -1;
    return mii->val_out;
}

int mii_set(int sock, int phy_addr, int reg, int value) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", g_phy.ifname ? g_phy.ifname : "");
    mii_ioctl_data* mii = mii_of(&ifr);
    mii->phy_id = static_cast<uint16_t>(phy_addr);
    mii->reg_num = static_cast<uint16_t>(reg);
    mii->val_in = static_cast<uint16_t>(value);
    return dev_ioctl(sock, SIOCSMIIREG, &ifr) < 0 ? -1 : 0;
}

// SIOCGMIIPHY: the PHY's address, or -1.
int mii_phy_addr(int sock) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", g_phy.ifname ? g_phy.ifname : "");
    if (dev_ioctl(sock, SIOCGMIIPHY, &ifr) < 0) return -1;
    return mii_of(&ifr)->phy_id;
}

int mode_from_full(int full, int full_mode, int half_mode) {
    return full ? full_mode : half_mode;
}

// The link mode of a negotiated link, by the PHY's identity.
int decode_negotiated(int sock) {
    // Works on the register snapshot of phy_link_state. Each listed PHY id has its own status bits
    // for speed and duplex, and the first two also set g_phy.full_duplex. The modes follow
    // phy_link_mode_text: 0/1 are 10 Mbit half/full, 2/3 are 100, 6/7 are 1000.
    const uint16_t* m = g_phy.mii;
    switch (g_phy.phy_id) {
        case 0x00070430:
            g_phy.full_duplex = (m[28] >> 5) & 1;
            if (m[17] & 0x1000) return mode_from_full(g_phy.full_duplex, 7, 6);
            if (m[16] & 0x1000) return mode_from_full(g_phy.full_duplex, 3, 2);
            // When neither speed bit is set, this bit alone gives mode 1, without reading duplex.
            if (m[22] & 0x0040) return 1;
            return LINK_UNKNOWN;
        case 0x004DD070:
            g_phy.full_duplex = (m[17] >> 13) & 1;
            switch ((m[17] >> 14) & 3) {
                case 1:
                    return mode_from_full(g_phy.full_duplex, 3, 2);
                case 2:
                    return mode_from_full(g_phy.full_duplex, 7, 6);
                case 0:
                    return 1;
                default:
                    return LINK_UNKNOWN;
            }
        case 0x002060C0: {
            // For this id, register 28 is written and read back live rather than from the
            // snapshot. A failed write or read returns mode 0.
            if (mii_set(sock, g_phy.phy_addr, 28, 0x7000) != 0) return 0;
            int r = mii_get(sock, g_phy.phy_addr, 28);
            if (r < 0) return 0;
            return (r & 0x8) ? 7 : 6;
        }
        default: {
            // Takes the abilities both sides advertise, registers 4 and 5 masked to bits 5 to 8,
            // and picks the first in the order 8, 9, 7, 6, 5, returning bit - 5. If both advertise
            // bits 7 and 8, the common set has bit 8, so the mode is 3.
            int common = m[5] & m[4] & 0x3e0;
            for (int bit : {8, 9, 7, 6, 5}) {
                if (common & (1 << bit)) return bit - 5;
            }
            return LINK_UNKNOWN;
        }
    }
}

}  // namespace

void phy_init(const char* ifname) {
    // phy_id 0 matches none of the listed ids, so until a full read, decode_negotiated would take
    // the default branch.
    memset(g_phy.mii, 0, sizeof g_phy.mii);
    g_phy.phy_id = 0;
    g_phy.phy_addr = 0;
    g_phy.link_mode = LINK_UNKNOWN;
    g_phy.full_duplex = 0;
    g_phy.not_negotiated = 0;
    g_phy.sock = -1;
    g_phy.ifname = ifname;
}

// Opens and closes an MII descriptor on every call. Any failure returns 0, the same as a register
// holding 0.
int phy_read(int reg) {
    int sock = dev_mii_open();
    if (sock < 0) {
        perror("socket");
        return 0;
    }
    int addr = mii_phy_addr(sock);
    int value = addr < 0 ? -1 : mii_get(sock, addr, reg);
    dev_close(sock);
    return value < 0 ? 0 : value;
}

// Returns -1 when no descriptor opens, -2 when the PHY address or the write fails, and 0 on
// success.
int phy_write(int reg, int value) {
    int sock = dev_mii_open();
    if (sock < 0) {
        perror("socket");
        return -1;
    }
    int addr = mii_phy_addr(sock);
    int r = addr < 0 ? -1 : mii_set(sock, addr, reg, value);
    dev_close(sock);
    return r < 0 ? -2 : 0;
}

int phy_link_state(uint8_t* not_negotiated) {
    // not_negotiated and full_duplex start again on every call. Without a descriptor, the previous
    // link_mode is returned unchanged.
    g_phy.not_negotiated = 1;
    g_phy.full_duplex = 0;
    int sock = dev_mii_open();
    if (sock < 0) {
        perror("socket");
        if (not_negotiated) *not_negotiated = g_phy.not_negotiated;
        return g_phy.link_mode;
    }
    // g_phy.sock is set only while the registers are read and set back to -1 afterwards.
    g_phy.sock = sock;
    int mode = LINK_NONE;
    int addr = mii_phy_addr(sock);
    bool read_ok = addr >= 0;
    if (read_ok) g_phy.phy_addr = addr;
    // Registers 0 to 5 must all read. The first failure stores 0xffff, stops the loop and leaves
    // the mode at LINK_NONE.
    for (int r = 0; r < 6 && read_ok; ++r) {
        int v = mii_get(sock, g_phy.phy_addr, r);
        if (v < 0) read_ok = false;
        g_phy.mii[r] = static_cast<uint16_t>(v < 0 ? 0xffff : v);
    }
    if (read_ok) {
        const uint16_t* m = g_phy.mii;
        // The id is built from registers 2 and 3, with the low four bits of register 3 masked off.
        g_phy.phy_id = static_cast<uint32_t>(m[2]) << 16 | (m[3] & 0xfff0u);
        // Failed reads of registers 6 to 31 are stored as 0xffff without giving up.
        for (int r = 6; r < 32; ++r) {
            int v = mii_get(sock, g_phy.phy_addr, r);
            g_phy.mii[r] = static_cast<uint16_t>(v < 0 ? 0xffff : v);
        }
        uint16_t bmcr = m[0], bmsr = m[1], lpa = m[5];
        // An unreadable control register, an empty status register or a cleared link bit all mean
        // no link.
        if (bmcr == 0xffff || bmsr == 0 || !(bmsr & BMSR_LSTATUS)) {
            mode = LINK_NONE;
        } else if (!(bmcr & BMCR_ANENABLE)) {
            g_phy.not_negotiated = 1;
            // In a forced mode, BMCR bit 6 is tested before the 100 Mbit bit, and full duplex adds
            // 1. For example, the 100 bit with full duplex gives mode 3.
            mode = (bmcr & 0x0040) ? 6 : (bmcr & BMCR_SPEED100) ? 2 : 0;
            if (bmcr & BMCR_FULLDPLX) mode += 1;
        } else if ((bmsr & BMSR_ANEGCAPABLE) && !(bmsr & BMSR_ANEGCOMPLETE)) {
            mode = LINK_NEGOTIATING;
        } else if (!(lpa & LPA_LPACK)) {
            // When the partner sends no acknowledge, the mode comes from the partner's ability
            // bits, highest first: 0x80 alone gives 2. Without any of those bits, the mode stays
            // LINK_NONE and not_negotiated stays 1.
            if (lpa & 0x01e0) {
                g_phy.not_negotiated = 0;
                mode = (lpa & 0x100) ? 3 : (lpa & 0x80) ? 2 : (lpa & 0x40) ? 1 : 0;
            }
        } else {
            g_phy.not_negotiated = 0;
            mode = decode_negotiated(sock);
        }
    }
    dev_close(sock);
    g_phy.sock = -1;
    // The decoded mode is stored on every path that opened a descriptor.
    g_phy.link_mode = mode;
    if (not_negotiated) *not_negotiated = g_phy.not_negotiated;
    return mode;
}

int phy_link_up(int refresh) {
    if (refresh) phy_link_state(nullptr);
    // For network type 5, an all-zero register 5 with a nonzero register 1 counts as up, whatever
    // the mode.
    if (g_product.network_type == 5 && g_phy.mii[5] == 0 && g_phy.mii[1] != 0) return 1;
    // Every mode numbered at or below LINK_1000_FULL counts as up.
    return g_phy.link_mode <= LINK_1000_FULL ? 1 : 0;
}

uint32_t phy_link_speed() {
    if (!has_wired_phy_speed()) return 0;
    // Indexed by link mode. 100BaseT4 (4) counts as 100 Mbit/s, and flow control (5) gives 0.
    static const uint32_t SPEEDS[] = {10000000, 10000000,   100000000,  100000000, 100000000,
                                      0,        1000000000, 1000000000, 1000000000};
    // The PHY is read again on every call; a mode outside the table gives 0.
    int mode = phy_link_state(nullptr);
    return mode >= 0 && mode <= LINK_UNKNOWN ? SPEEDS[mode] : 0;
}

const char* phy_link_mode_text(int html) {
    uint32_t nt = g_product.network_type;
    struct Row {
        const char* text;
        UiText id;
    };
    // Link modes outside the listed cases keep this fallback text.
    Row row{"Unexpected value", TXT_NONE};
    switch (g_phy.link_mode) {
        case 0:
            row = {"10BaseT HALF", TXT_10BASET_HALF};
            break;
        case 1:
            row = {"10BaseT FULL", TXT_10BASET_FULL};
            break;
        case 2:
            row = nt == 4   ? Row{"100BaseFX HALF", TXT_100BASEFX_HALF}
                  : nt == 5 ? Row{"100BaseTX/FX HALF", TXT_100BASETX_FX_HALF}
                            : Row{"100BaseTX HALF", TXT_100BASETX_HALF};
            break;
        case 3:
            row = nt == 4   ? Row{"100BaseFX FULL", TXT_100BASEFX_FULL}
                  : nt == 5 ? Row{"100BaseTX/FX FULL", TXT_100BASETX_FX_FULL}
                            : Row{"100BaseTX FULL", TXT_100BASETX_FULL};
            break;
        case 4:
            row = {"100BaseT4", TXT_NONE};
            break;
        case 5:
            row = {"Flow control", TXT_FLOW_CONTROL};
            break;
        case 6:
            row = {"1000BaseT/SX half", TXT_1000BASET_SX_HALF};
            break;
        case 7:
            row = {"1000BaseT/SX FULL", TXT_1000BASET_SX_FULL};
            break;
        case 8:
            row = {"Unknown", TXT_UNKNOWN};
            break;
        case 9:
            row = {"No Link", TXT_NO_LINK};
            break;
        case 10:
            row = {"Negotiating", TXT_NEGOTIATING};
            break;
        default:
            break;
    }
    // With html set, the UTF-8 UI text is returned wherever an id exists. The texts with TXT_NONE
    // stay in English either way.
    return html && row.id != TXT_NONE ? ui_text(row.id, UI_UTF8, 0) : row.text;
}

int net_interface(char* buf, size_t size, int html) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    uint32_t nt = g_product.network_type;
    int n = 0;
    // An active WLAN and network type 3 both end in wlan_link_status. Types 0, 6 and above 8 read
    // "Unknown" without touching the PHY.
    if (g_net.wlan_state != WLAN_ACTIVE && (nt > 8 || nt == 0 || nt == 6)) {
        n = snprintf(buf, size, "%s", html ? ui_text(TXT_UNKNOWN, UI_UTF8, 0) : "Unknown");
    } else if (g_net.wlan_state != WLAN_ACTIVE && nt != 3) {
        uint8_t not_negotiated = 1;
        phy_link_state(&not_negotiated);
        n = snprintf(buf, size, "%s", phy_link_mode_text(html));
        // The negotiation note is added only when the first text fit, the type is not 4, and the
        // link is up by the state just read.
        if (nt != 4 && phy_link_up(0) && n >= 0 && static_cast<size_t>(n) < size) {
            const char* how =
                not_negotiated ? (html ? ui_text(TXT_NOT_NEGOTIATED, UI_UTF8, 0) : "not negotiated")
                               : (html ? ui_text(TXT_NEGOTIATED, UI_UTF8, 0) : "negotiated");
            n += snprintf(buf + n, size - static_cast<size_t>(n), " (%s)", how);
        }
    } else {
        n = wlan_link_status(buf, size, html);
    }
    if (n < 0) n = 0;
    // Returns the length actually in buf: a cut text counts as size - 1 bytes.
    return static_cast<int>(static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

int phy_mii_register_page(char* buf, size_t size, int type) {
    if (!buf || size == 0) return 0;
    // Pages for the mail task get CRLF line ends; every other caller gets LF.
    const char* end = strcmp(task_name(task_self()), "EMail") == 0 ? "\r\n" : "\n";
    const uint16_t* m = g_phy.mii;
    size_t len = 0;
    // put keeps len at most size - 1, so buf + len stays inside the buffer even when snprintf
    // reports a longer text than fit.
    auto put = [&](int n) {
        if (n > 0)
            len = len + static_cast<size_t>(n) < size ? len + static_cast<size_t>(n) : size - 1;
    };
    // Type 2 gives an HTML table; any other type gives plain text.
    if (type == 2) {
        put(snprintf(buf, size, "<HR><H3>MII controller register</H3>%s%s", end,
                     "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n"));
        static const int WIDTHS[] = {120, 120, 120, 120, 120, 0};
        put(html_width_row(buf + len, size - len, WIDTHS));
        put(snprintf(buf + len, size - len,
                     "<TR><TD>Mii[00]:0x%04x<TD>Mii[01]:0x%04x<TD>Mii[02]:0x%04x<TD>Mii[03]:0x%04x"
                     "<TD>Mii[04]:0x%04x%s",
                     m[0], m[1], m[2], m[3], m[4], end));
        put(snprintf(buf + len, size - len,
                     "<TR><TD>Mii[05]:0x%04x<TD>Mii[06]:0x%04x<TD>Mii[16]:0x%04x<TD>Mii[17]:0x%04x"
                     "<TD>Mii[18]:0x%04x%s",
                     m[5], m[6], m[16], m[17], m[18], end));
        put(snprintf(buf + len, size - len, "</tbody></TABLE>\n<p>Link status: "));
        // The link status inside the HTML page is asked for in plain text (html 0).
        put(net_interface(buf + len, size - len, 0));
    } else {
        put(snprintf(buf, size, "%sMII controller register%s", end, end));
        put(snprintf(buf + len, size - len,
                     "  [00]:0x%04x [01]:0x%04x [02]:0x%04x [03]:0x%04x [04]:0x%04x%s", m[0], m[1],
                     m[2], m[3], m[4], end));
        put(snprintf(buf + len, size - len,
                     "  [05]:0x%04x [06]:0x%04x [16]:0x%04x [17]:0x%04x [18]:0x%04x%s", m[5], m[6],
                     m[16], m[17], m[18], end));
        put(snprintf(buf + len, size - len, "%s%s", end, end));
    }
    return static_cast<int>(len);
}

// --- LEDs ---------------------------------------------------------------------------------

int net_address_usable() {
    // A link-local address does not count as usable, just like no address.
    uint32_t a = g_params.ip_addr;
    return a != 0 && !if_is_link_local(a) ? 1 : 0;
}

void link_led_update(int, int usable_address) {
    // Without the GPIO device, the LEDs are left alone.
    if (g_gpio_fd < 0) return;
    uint32_t hw = g_product.hw_project;
    // The LED boards are projects 297 and 302 to 304. They pick which lines are cleared first and
    // which are lit.
    bool led_board = hw >= 297 && hw <= 304 && !(hw >= 298 && hw <= 301);
    int32_t clear = hw == 304 ? 15 : led_board ? 7 : 1;
    int32_t lines = 1;
    if (led_board) {
        if (g_net.wlan_state != WLAN_ACTIVE)
            lines = 2;
        else
            lines = g_params.wifi_mode == 1 ? 4 : 1;
    }
    // All of the clear lines are switched off before the new pattern is set, so no line of an
    // earlier state stays on. The pattern differs by whether the address is usable.
    GpioLedRequest off = {clear, 0, 1, 0, 0};
    dev_ioctl(g_gpio_fd, GPIO_SET_LED, &off);
    GpioLedRequest on = {lines, usable_address ? 0x33 : 0x333, 0xffff, 1, 100};
    dev_ioctl(g_gpio_fd, GPIO_SET_LED, &on);
}

// --- Link watch ---------------------------------------------------------------------------

namespace {

int msg_handler(Connection*, const nlmsghdr* msg, const sockaddr_nl* sender) {
    // Only the kernel speaks for the interfaces; a message from a process of
    // the namespace is not taken.
    if (sender && sender->nl_pid != 0) return 0;
    net_link_message(msg);
    return 0;
}

void net_change_broadcast() {
    // last_change is stamped before the broadcast, so tasks woken by the event already see the new
    // tick.
    g_net.last_change = ticks_now();
    task_broadcast(EV_NET_CHANGE);
}

}  // namespace

int net_link_message(const nlmsghdr* msg) {
    // The sequence test comes first, so any message carrying it is broadcast, whatever its type.
    if (msg->nlmsg_seq == NETLINK_SEQ_CHANGE) {
        net_change_broadcast();
        return 0;
    }
    if (msg->nlmsg_type != RTM_NEWLINK && msg->nlmsg_type != RTM_DELLINK) return 0;
    // Messages too short for an ifinfomsg are ignored. memcpy copies the header without needing
    // alignment.
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return 0;
    ifinfomsg info;
    memcpy(&info, NLMSG_DATA(msg), sizeof info);
    char name[IF_NAMESIZE + 1] = {};
    // When the index has no name, its number is printed instead.
    if (!if_indextoname(static_cast<unsigned>(info.ifi_index), name))
        snprintf(name, sizeof name, "%d", info.ifi_index);
    // RTM_DELLINK ends here with nothing done beyond the name lookup.
    if (msg->nlmsg_type != RTM_NEWLINK) return 0;
    bool running = info.ifi_flags & IFF_RUNNING;
    bool up = info.ifi_flags & IFF_UP;
    printf("msg_handler: RTM_NEWLINK: Link %s %s %s\n", running ? "RUNNING" : "NOT-RUNNING", name,
           up ? "Up" : "Down");
    const char* wlan = g_net.wlan_ifname ? g_net.wlan_ifname : g_wlan_ifname;
    // The match is by prefix: any interface whose name begins with the WLAN name counts as the
    // WLAN.
    bool is_wlan = strncmp(name, wlan, strlen(wlan)) == 0;
    if (is_wlan && g_net.wlan_state == WLAN_ACTIVE) {
        // While the WLAN is active, its interface going both down and not running restarts the
        // program. Any other WLAN change is ignored.
        if (!running && !up) {
            printf("msg_handler: RESTARTING : %s\n", name);
            request_shutdown(SHUTDOWN_RESTART);
        }
        return 0;
    }
    // While the WLAN is active, messages for other interfaces change nothing. Otherwise each link
    // message is broadcast and sets the LEDs, though link_led_update leaves its first argument,
    // the running flag, unused.
    if (g_net.wlan_state != WLAN_ACTIVE) {
        net_change_broadcast();
        link_led_update(running, net_address_usable());
    }
    return 0;
}

void netplugger_task(intptr_t, intptr_t) {
    int self = task_self();
    // This task ends when another live task already has the name, so a repeated start does not add
    // a second watcher.
    for (int i = 0; i < TASK_MAX; ++i) {
        Task* t = task_tcb(i);
        if (i != self && t && t->state != TASK_FREE && t->name &&
            strcmp(t->name, "NetPlugger") == 0)
            task_exit();
    }
    Connection* c = conn_new();
    if (!c) task_exit();
    netlink_conn_init(c, msg_handler);
    // When the netlink socket or its bind to link messages fails, the connection is freed before
    // the task ends.
    if (!conn_socket(c, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE) || !netlink_bind(c, RTMGRP_LINK)) {
        perror("NetPlugger netlink");
        conn_free(c);
        task_exit();
    }
    connmgr_link(&g_connmgr, c);
    printf("NetPlugger: watching the links\n");
    // The LEDs are set again from a fresh PHY read, since the link may have changed between
    // bring-up and the start of watching.
    link_led_update(phy_link_up(1), net_address_usable());
    for (;;) {
        int r = netlink_receive(c);
        // Only result -4 is looked at; any other result goes straight back to receiving.
        if (r != -4) continue;
        // The kernel dropped messages for want of room: the link may have
        // changed unseen, so say so and go on listening.
        if (errno == ENOBUFS) {
            net_change_broadcast();
            continue;
        }
        // Any other error with -4 ends the watch, and the task frees its connection and exits.
        break;
    }
    conn_free(c);  // unlinks it too
    task_exit();
}
