// The network interface: bring-up, link watch and the Ethernet PHY.
//
// The bring-up runs once per process in task "net_init_task": it brings the
// active interface up (Ethernet, or the WLAN adapter when one is present and
// the Ethernet PHY has no link at start), opens the packet socket of the raw
// frame layer, waits a bounded time for the link and hands over to the
// address configuration (net_start, net/ipv4_config.h).  Task "NetPlugger"
// then follows link changes over a netlink route socket for the rest of the
// run.  The module also reads the PHY's MII registers (link mode, speed),
// writes the one-line link status, and drives the LEDs that show the medium
// and whether an address is usable.
//
// Interface-configuration failures print "%10s(%4d) " with the source name
// "if" and a line number before their message.  No interface, address or
// route is changed unless board_network_isolated() allows it, so that a test
// program running on an ordinary machine can never touch its interfaces.
//
// Kernel context (never waits): net_init_task when called outside a task,
// wlan_state, the PHY read-out, net_interface, the status block, the LED
// updates, the interface functions.  Task only: the bring-up itself
// (net_init_task called in a task), net_stop, task "NetPlugger".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "core/raw_frame.h"
#include "core/timer.h"

enum WlanState : int32_t {
    WLAN_NONE = 0,     // no WLAN adapter
    WLAN_ACTIVE = 1,   // WLAN is the active interface
    WLAN_PRESENT = 2,  // a WLAN adapter is present while Ethernet is active
};

// The run-time network globals, g_net (the active interface, the packet
// socket, the frame hooks, the ready flag), are the raw frame layer's record
// (core/raw_frame.h); the bring-up fills them.

constexpr int NET_INIT_STACK = 1024;
constexpr int NETPLUGGER_STACK = 512;
constexpr Tick NET_FLAGS_POLL_TICKS = 100;  // the flags are read this often while waiting
constexpr Tick NET_UP_WAIT_TICKS = 1500;    // longest wait for IFF_UP
constexpr Tick NET_SETTLE_TICKS = 400;      // after the interface came up
constexpr Tick NET_LINK_WAIT_TICKS = 1500;  // longest wait for the link (IFF_RUNNING)

// Static initialisation: active interface "eth0", no socket, the frame hook
// releases every frame.
void net_static_init();
// The active interface: -i ("eth0") until the bring-up chose, then its choice.
const char* net_active_ifname();

// --- Bring-up ---------------------------------------------------------------------
// Outside a task: creates task "net_init_task" (stack 1024) and returns.  In a
// task: the bring-up (see net/if.cpp), ending with net_start, the ready flag
// and task "NetPlugger".
void net_init_task();
int wlan_state();
// Task only: reads the interface flags every 100 ticks until one of want is
// set (1) or more than limit ticks have passed since start (0); -1 when the
// flags cannot be read.  The bring-up waits this way for IFF_UP and for the
// link, each for at most 1500 ticks.
int net_wait_flags(int sock, const char* name, short want, Tick start, Tick limit);
// The readiness check of the service table: the network is up and ip_addr set.
int net_services_ready();
// Task only, at shutdown: removes the IPv6 address and route, takes the
// interface down, clears the ready flag and closes the packet socket.
void net_stop();

// --- Interface functions (each 0 or the ioctl result; -1 on failure) ----------------
int if_get_flags(int sock, const char* name, short* flags);
int if_set_flags(int sock, const char* name, short flags);
int if_get_addr(int sock, const char* name, sockaddr* out);
int if_is_link_local(uint32_t address);  // 169.254/16, network order
// Routes on device; addresses in network order.  Each opens its own socket.
int route_add(const char* device, uint32_t destination, uint32_t gateway, uint32_t mask);
int route_add_default(const char* device, uint32_t gateway);
int route_del_default(const char* device, uint32_t gateway);
// A default route through the device when its address is link-local: the
// route_add result; 1 when the address is not link-local; -1 when unreadable.
int SetLinkLocal(int sock, const char* device);
// 1 when the program may change interfaces, addresses and routes here.
int net_config_allowed();

// --- Ethernet PHY ---------------------------------------------------------------------
enum LinkMode : int {
    LINK_10_HALF = 0,
    LINK_10_FULL = 1,
    LINK_100_HALF = 2,
    LINK_100_FULL = 3,
    LINK_100_T4 = 4,
    LINK_FLOW_CONTROL = 5,
    LINK_1000_HALF = 6,
    LINK_1000_FULL = 7,
    LINK_UNKNOWN = 8,
    LINK_NONE = 9,
    LINK_NEGOTIATING = 10,
};

struct PhyState {
    uint16_t mii[32] = {};  // the last read-out; 0xFFFF for a register whose read failed
    uint32_t phy_id = 0;    // register 2 << 16 | register 3 without its revision bits
    int phy_addr = 0;
    int link_mode = LINK_UNKNOWN;
    uint8_t full_duplex = 0;
    uint8_t not_negotiated = 0;
    const char* ifname = nullptr;
    int sock = -1;
};
extern PhyState g_phy;

void phy_init(const char* ifname);
// One register of the PHY; 0 on any failure.
int phy_read(int reg);
// 0, -1 without a socket, -2 when an ioctl fails.
int phy_write(int reg, int value);
// Reads all 32 registers and decodes the link mode; *not_negotiated may be null.
int phy_link_state(uint8_t* not_negotiated);
// 1 when the PHY reports a link (refresh: read it out first).
int phy_link_up(int refresh);
// The link speed in bit/s for network types with a PHY whose speed is shown.
uint32_t phy_link_speed();
const char* phy_link_mode_text(int html);
// The one-line link status; the length written (cut to size - 1).
int net_interface(char* buf, size_t size, int html);
// Status block "MII controller register" (type 2 HTML, else text) from the
// last read-out; the length written.
int phy_mii_register_page(char* buf, size_t size, int type);

// --- LEDs -------------------------------------------------------------------------------
// Shows the medium and whether an address is usable; link_up is not used.
void link_led_update(int link_up, int usable_address);
// Pulses the activity LED; the waiting socket reads and writes call it.
// 1 when ip_addr is set and not link-local.
int net_address_usable();

// --- Link watch -------------------------------------------------------------------------
// Task "NetPlugger" (stack 512): one instance.
void netplugger_task(intptr_t, intptr_t);
struct nlmsghdr;
// Acts on one netlink message (RTM_NEWLINK); 0.
int net_link_message(const nlmsghdr* msg);
