// The USB device tree: a record of every device on the board's USB buses, read
// from usbfs, and the assignment of devices to the board's USB printer port
// numbers 0..7 through the board's map of physical connectors.
//
// Task "usb_printer_portd" rescans the tree every 5 s; a printer port takes the
// device assigned to its unit and holds a reference while it uses it.  A
// device that vanishes is reported to its owner (removal callback), taken off
// its bus and port slot at once, and freed only once nobody references it.
//
// All functions may be called from a task or from the kernel context: none
// waits for an event (the usbfs ioctls are synchronous).  The four mutexes
// guard against other OS threads; tasks never hold one across a wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ports/usb/descriptor.h"

// Device flags.
constexpr uint32_t USB_DEV_CREATED = 0x1;
constexpr uint32_t USB_DEV_SEEN = 0x2;       // seen in the current scan
constexpr uint32_t USB_DEV_HELD = 0x4;       // a printer port attached it
constexpr uint32_t USB_DEV_LIVE = 0x8;       // cleared on detach by a port or when it vanished
constexpr uint32_t USB_DEV_ASSIGNED = 0x10;  // the port number was decided

constexpr int USB_PORT_SLOTS = 8;
constexpr int USB_MAP_BUSES = 3;
constexpr int USB_MAP_ROOT_PORTS = 3;

struct UsbBus;
struct UsbDevice;

// The owner's record (what the tree reports about who holds a device) and the
// removal callback, both registered by the holder.
using UsbOwnerRecordFn = int (*)(void* ctx, uint8_t* buf, int size);
using UsbRemovalFn = void (*)(void* ctx, UsbDevice* dev);

struct UsbStringCache {
    uint8_t index = 0;
    uint16_t langid = 0;
    std::vector<uint8_t> bytes;
};

struct UsbDevice {
    std::string path;  // board path of the usbfs device file
    int devnum = 0;
    int fd = -1;  // open only during a scan or while a port holds the device
    uint32_t flags = 0;
    uint16_t langid = 0;
    bool langid_known = false;
    std::string manufacturer, product, serial;
    int config_count = 0;  // configurations read
    int claimed_interface = -1;
    int claimed_altsetting = -1;
    UsbDevice* next = nullptr;
    UsbBus* bus = nullptr;
    uint8_t raw_descriptor[18] = {};
    UsbDeviceDescriptor descriptor;
    std::vector<UsbConfig> configs;
    int claim = 0;
    int refs = 0;
    int port = -1;  // assigned USB port number, -1 none
    bool ms_os_descriptor = false;
    UsbOwnerRecordFn owner_record = nullptr;
    UsbRemovalFn removal = nullptr;
    void* callback_ctx = nullptr;
    std::vector<UsbStringCache> strings;
    // The network USB device server submits queued URBs only while this is 1.
    uint8_t submit_enabled = 0;
};

// One entry of a board port map: {number, flag}; see usb_port_number().
struct UsbPortMapEntry {
    int number;
    int flag;
};
using UsbBoardPortMap = UsbPortMapEntry[USB_MAP_BUSES][USB_MAP_ROOT_PORTS];

struct UsbBus {
    std::string name;                      // directory name, e.g. "001"
    std::string path;                      // board path of the bus directory
    int index = 0;                         // bus number - 1
    const UsbPortMapEntry* map = nullptr;  // this bus's row of the board map, or none
    UsbBus* next = nullptr;
    UsbDevice* devices = nullptr;
};

// The map of the board (none for boards without one: no USB port numbers).
const UsbBoardPortMap* usb_port_map_for_board(uint32_t project, uint32_t hw_major);
// Chooses the board's map and project (which excludes some buses); called by
// "usb_printer_portd" before usb_tree_init.
void usb_tree_set_board(const UsbBoardPortMap* map, uint32_t project);

// Once: clears the port slots, makes usbfs available and reads the bus
// directories.  0, or -1 without usbfs; later calls return the first result.
int usb_tree_init();
// Reads the buses again: new devices are recorded and assigned, vanished ones
// retired.  The number of devices added, or -1 when a bus cannot be read.
int usb_tree_rescan();
// Frees every device record and bus; usb_tree_init may then run again.
void usb_tree_free_all();
// The usbfs directory in use (board path), "" before a successful init.
const std::string& usb_tree_devfs_dir();

UsbDevice* usb_find_device(int devnum, int bus_index);  // with a new reference
int usb_device_ref(UsbDevice* dev, int delta);          // +1 only while > 0; returns the count
int usb_device_claim(UsbDevice* dev, int delta);        // +1: 1 taken, 0 refused
void usb_tree_lock(int on);
int usb_printer_protocol(const UsbDevice* dev, int n);  // highest printer protocol <= n, or -1
UsbDevice* usb_tree_next_device(UsbDevice* prev);       // nullptr starts; nullptr at the end
UsbDevice* usb_find_parent_hub(UsbDevice* dev, int* port_index);
int usb_device_filter_accept(const UsbDevice* dev);
// The device in USB port slot n (0..7), or none.  No reference is taken.
UsbDevice* usb_port_device(int n);
// Registers (or with nulls clears) the holder's callbacks.
void usb_device_set_callbacks(UsbDevice* dev, UsbOwnerRecordFn record, UsbRemovalFn removal,
                              void* ctx);
// Retired devices still waiting for their last reference (tests, status).
int usb_tree_retired_count();
