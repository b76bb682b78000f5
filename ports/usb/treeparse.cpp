// The USB device tree: buses and devices read from usbfs, the board's port
// map, reference counts and the retiring of vanished devices.
#include "ports/usb/treeparse.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "board/wire.h"

namespace {

// The boards' maps of physical connectors: per bus index, per root-hub port
// index, {number, flag}.  Behind a hub on that root port a device gets the
// number plus its hub port index when the flag is positive, else the number.
const UsbBoardPortMap MAP_A = {
    {{0, -3}, {1, -2}, {-1, -1}},
    {{0, 0}, {1, 4}, {-1, -1}},
    {{0, -3}, {1, -2}, {-1, -1}},
};
const UsbBoardPortMap MAP_B = {
    {{0, -3}, {1, -2}, {-1, -1}},
    {{0, 4}, {-11, -1}, {-12, -1}},
    {{0, 4}, {-32, -2}, {-33, -1}},
};

// Vendor and product ids of devices whose request for string 0xee failed; read_strings skips that
// request for any later device with the same pair, so a pair is listed at most once.
struct Quirk {
    uint16_t vendor, product;  // no MS OS descriptor
};

// Read only by usb_device_filter_accept; with mode 0, as initialised, every device that passes the
// hub checks is accepted whatever cls and subclass hold.
struct DeviceFilter {
    int cls = -1, subclass = -1, mode = 0;  // mode 1 refuse, 2 accept on a match
};

// The single tree state, held in g_tree; buses form a singly linked list in ascending bus number,
// each with its own device list.
struct Tree {
    UsbBus* buses = nullptr;
    // Indexed by port number 0..USB_PORT_SLOTS-1; a slot points at a device on a bus list without
    // holding a reference, and retire clears it before the device can be freed.
    UsbDevice* slots[USB_PORT_SLOTS] = {};
    // Devices unlinked by retire; usb_tree_rescan frees from the front only while the front's
    // count is 0, so one still-referenced device also holds back every later one.
    std::vector<UsbDevice*> retired;  // oldest first
    std::vector<Quirk> quirks;
    std::string devfs_dir;
    const UsbBoardPortMap* map = nullptr;
    uint32_t project = 0;
    DeviceFilter filter;
    // Set on the first usb_tree_init call whether or not it succeeds; only usb_tree_free_all
    // clears it, so a failed init keeps returning -1.
    bool init_done = false;
    int init_result = -1;
    // Guards against other OS threads; recursive because tasks of the one
    // kernel thread may nest calls (a removal callback drops a reference).
    std::recursive_mutex tree_mutex, list_mutex, ref_mutex, claim_mutex;
};

Tree g_tree;

// True when the directory opens and holds at least one name not starting with a dot; an unopenable
// or empty directory gives false.
bool dir_has_entries(const std::string& board_dir) {
    DIR* d = opendir(board_path(board_dir).c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') found = true;
    closedir(d);
    return found;
}

// Reads exactly n bytes from a device file unless it ends first.
ssize_t read_full(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = dev_read(fd, buf + got, n - got);
        // Interrupted reads are retried; any other error or end of file stops with what was read,
        // so callers compare the result with n.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool is_hub(const UsbDevice* dev) {
    return dev->descriptor.bDeviceClass == USB_CLASS_HUB;
}

bool has_quirk(uint16_t vendor, uint16_t product) {
    for (const Quirk& q : g_tree.quirks)
        if (q.vendor == vendor && q.product == product) return true;
    return false;
}

// Each string is fetched only when its index is nonzero, and a failed fetch leaves the field as it
// was.
void read_strings(UsbDevice* dev) {
    char text[256];
    const UsbDeviceDescriptor& d = dev->descriptor;
    if (d.iManufacturer && usb_get_string_ascii(dev, d.iManufacturer, text, 255) >= 0)
        dev->manufacturer = text;
    if (d.iProduct && usb_get_string_ascii(dev, d.iProduct, text, 255) >= 0) dev->product = text;
    if (d.iSerialNumber && usb_get_string_ascii(dev, d.iSerialNumber, text, 255) >= 0)
        dev->serial = text;
    for (UsbConfig& c : dev->configs) {
        if (c.iConfiguration && usb_get_string_ascii(dev, c.iConfiguration, text, 255) >= 0)
            c.text = text;
        for (UsbInterface& i : c.interfaces)
            for (UsbAltSetting& a : i.altsettings)
                if (a.iInterface && usb_get_string_ascii(dev, a.iInterface, text, 255) >= 0)
                    a.text = text;
    }
    // Only devices with bcdUSB 0x0200 or above are asked for string 0xee, once per vendor/product
    // pair: a failure records the pair as a quirk, a success sets ms_os_descriptor; a device whose
    // pair is already listed keeps ms_os_descriptor false.
    if (d.bcdUSB > 0x1ff && !has_quirk(d.idVendor, d.idProduct)) {
        if (usb_get_string_ascii(dev, 0xee, text, 255) < 0)
            g_tree.quirks.push_back({d.idVendor, d.idProduct});
        else
            dev->ms_os_descriptor = true;
    }
}

// A new record for the device file open on fd.
UsbDevice* build_device(UsbBus* bus, const std::string& path, int devnum, int fd) {
    // The usbfs device file yields the 18-byte device descriptor followed by each configuration's
    // full descriptor block, read here in that order.
    auto* dev = new UsbDevice;
    dev->path = path;
    dev->devnum = devnum;
    dev->fd = fd;
    dev->bus = bus;
    // If the device descriptor cannot be read or parsed, the record is still created and linked,
    // with no configurations and no strings.
    if (read_full(fd, dev->raw_descriptor, 18) == 18 &&
        usb_parse_device_descriptor(dev->raw_descriptor, 18, &dev->descriptor) == 0) {
        int n = dev->descriptor.bNumConfigurations;
        // A count outside 1..USB_MAX_CONFIGS reads no configurations; a short read ends the loop
        // and keeps the configurations parsed so far.
        for (int i = 0; n >= 1 && n <= USB_MAX_CONFIGS && i < n; ++i) {
            uint8_t head[8];
            if (read_full(fd, head, 8) != 8) break;
            // Bytes 2-3 of a configuration descriptor hold its total length, little-endian: for a
            // total of 32 the 8 bytes already read are kept and 24 more are read.
            uint16_t total = get_le16(head + 2);
            if (total < 9) break;
            std::vector<uint8_t> raw(total);
            memcpy(raw.data(), head, 8);
            if (read_full(fd, raw.data() + 8, total - 8) != total - 8) break;
            UsbConfig c;
            // A block that fails to parse is dropped, but the stream has already moved past it, so
            // the next configuration is still read.
            if (usb_parse_config(raw.data(), raw.size(), &c) == 0)
                dev->configs.push_back(std::move(c));
        }
        dev->config_count = static_cast<int>(dev->configs.size());
        read_strings(dev);
    }
    // SEEN is set so the rescan that created the record does not retire it; the count of 1 is the
    // tree's own reference, dropped only by retire.
    dev->flags = USB_DEV_CREATED | USB_DEV_SEEN | USB_DEV_LIVE;
    dev->refs = 1;
    dev->port = -1;
    // The file stays closed after the scan; usb_find_parent_hub opens it again when it needs to
    // query a hub.
    dev->fd = -1;
    dev_close(fd);
    // New records go to the head, so a bus's list runs from newest to oldest.
    dev->next = bus->devices;
    bus->devices = dev;
    return dev;
}

// The root hub is taken to be the hub with device number 1; nullptr until that device has been
// recorded.
UsbDevice* root_hub_of(UsbBus* bus) {
    for (UsbDevice* d = bus->devices; d; d = d->next)
        if (is_hub(d) && d->devnum == 1) return d;
    return nullptr;
}

// The board's port number of a device, or -1 when its connector has none.
int port_number_of(UsbDevice* dev) {
    UsbDevice* root = root_hub_of(dev->bus);
    const UsbPortMapEntry* row = dev->bus->map;
    if (!root || !row) return -1;
    int hub_port = -1;
    UsbDevice* parent = usb_find_parent_hub(dev, &hub_port);
    if (!parent) return -1;
    // Directly on the root hub the row entry for that port gives the number whatever its flag; a
    // port index of USB_MAP_ROOT_PORTS or more has no entry.
    if (parent == root) return hub_port < USB_MAP_ROOT_PORTS ? row[hub_port].number : -1;
    // Behind a hub: the root port is where the topmost hub hangs.
    UsbDevice* h = parent;
    int root_port = -1;
    // Walks upward from the nearest hub at most 8 levels; root_port ends as the port index where
    // the topmost hub hangs on the root hub.
    for (int depth = 0; depth < 8; ++depth) {
        UsbDevice* up = usb_find_parent_hub(h, &root_port);
        if (!up) return -1;
        if (up == root) break;
        h = up;
    }
    if (root_port < 0 || root_port >= USB_MAP_ROOT_PORTS) return -1;
    const UsbPortMapEntry& e = row[root_port];
    // hub_port is still the device's own port index on its nearest hub: an entry {1, 4} with the
    // device on index 2 gives 3; an entry {0, -3} gives 0 for any hub port.
    return e.flag > 0 ? e.number + hub_port : e.number;
}

// Devices on an excluded bus are still recorded and retired but never given a port slot: bus index
// 0 for projects 303 and 304, bus index 1 for projects 297 and 302.
bool bus_excluded(const UsbBus* bus) {
    uint32_t p = g_tree.project;
    return (bus->index == 0 && (p == 303 || p == 304)) ||
           (bus->index == 1 && (p == 297 || p == 302));
}

void assign(UsbDevice* dev) {
    if (!dev->bus->map) return;  // no map: this board has no USB port numbers
    int number = port_number_of(dev);
    // A negative or too-large number marks the device assigned without a slot, so later rescans do
    // not look at it again.
    if (number < 0 || number >= USB_PORT_SLOTS) {
        dev->flags |= USB_DEV_ASSIGNED;
        return;
    }
    // A taken slot leaves ASSIGNED clear; once retire empties that slot, a later rescan can give
    // it to this device.
    if (g_tree.slots[number]) {
        dev->port = -1;  // taken: tried again at the next rescan
        return;
    }
    g_tree.slots[number] = dev;
    dev->port = number;
    dev->flags |= USB_DEV_ASSIGNED;
}

// Closes a still-open file before deleting the record.
void free_device(UsbDevice* dev) {
    if (dev->fd >= 0) dev_close(dev->fd);
    delete dev;
}

// The device vanished: tell its holder, take it off its bus and slot, retire it.
void retire(UsbBus* bus, UsbDevice* dev) {
    // LIVE is cleared before the removal callback runs, so the holder already sees the device as
    // gone when it is told.
    dev->flags &= ~USB_DEV_LIVE;
    if (dev->removal) dev->removal(dev->callback_ctx, dev);
    // Drops the reference build_device set; the record stays allocated while holders still count
    // on it.
    usb_device_ref(dev, -1);
    std::lock_guard<std::recursive_mutex> lock(g_tree.list_mutex);
    for (UsbDevice** pp = &bus->devices; *pp; pp = &(*pp)->next) {
        if (*pp == dev) {
            *pp = dev->next;
            break;
        }
    }
    dev->next = nullptr;
    for (UsbDevice*& slot : g_tree.slots)
        if (slot == dev) slot = nullptr;
    // From here the record is reachable only through the retired list until usb_tree_rescan frees
    // it.
    g_tree.retired.push_back(dev);
}

// Files that cannot be opened or do not answer CONNECTINFO are skipped without error; -1 comes
// only when the bus directory itself cannot be opened.
int scan_bus(UsbBus* bus) {
    DIR* d = opendir(board_path(bus->path).c_str());
    if (!d) return -1;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    int added = 0;
    for (const std::string& name : names) {
        std::string path = bus->path + "/" + name;
        int fd = dev_open(path.c_str(), O_RDWR);
        if (fd < 0) continue;
        usbdevfs_connectinfo ci;
        memset(&ci, 0, sizeof ci);
        if (dev_ioctl(fd, USBDEVFS_CONNECTINFO, &ci) < 0) {
            dev_close(fd);
            continue;
        }
        // A device is identified by its device number alone: a known number is only marked seen,
        // its file closed again and no descriptors reread.
        int devnum = static_cast<int>(ci.devnum);
        UsbDevice* known = nullptr;
        for (UsbDevice* dev = bus->devices; dev; dev = dev->next)
            if (dev->devnum == devnum) known = dev;
        if (known) {
            known->flags |= USB_DEV_SEEN;
            dev_close(fd);
            continue;
        }
        // The list mutex is held only while the new record is built and linked, so
        // usb_find_device, which takes the same mutex, does not run meanwhile.
        std::lock_guard<std::recursive_mutex> lock(g_tree.list_mutex);
        build_device(bus, path, devnum, fd);
        ++added;
    }
    return added;
}

}  // namespace

// Unknown projects get no map and so no port numbers; projects 303 and 304 switch map at hardware
// major version 3.
const UsbBoardPortMap* usb_port_map_for_board(uint32_t project, uint32_t hw_major) {
    switch (project) {
        case 297:
        case 298:
        case 302:
        case 314:
            return &MAP_A;
        case 303:
        case 304:
            return hw_major < 3 ? &MAP_A : &MAP_B;
        default:
            return nullptr;
    }
}

// Also refreshes the row of every bus already read, so it works before or after usb_tree_init; a
// bus index outside 0..USB_MAP_BUSES-1 gets no row.
void usb_tree_set_board(const UsbBoardPortMap* map, uint32_t project) {
    std::lock_guard<std::recursive_mutex> lock(g_tree.tree_mutex);
    g_tree.map = map;
    g_tree.project = project;
    for (UsbBus* b = g_tree.buses; b; b = b->next)
        b->map = map && b->index >= 0 && b->index < USB_MAP_BUSES ? (*map)[b->index] : nullptr;
}

int usb_tree_init() {
    std::lock_guard<std::recursive_mutex> lock(g_tree.tree_mutex);
    if (g_tree.init_done) return g_tree.init_result;
    g_tree.init_done = true;
    g_tree.init_result = -1;
    for (UsbDevice*& slot : g_tree.slots) slot = nullptr;
    if (board_usbfs_mount() != 0) return -1;
    const char* env = getenv("USB_DEVFS_PATH");
    std::string dir;
    // The environment path wins only when it names a directory with entries; otherwise the
    // standard location must have entries, or init fails.
    if (env && *env && dir_has_entries(env))
        dir = env;
    else if (dir_has_entries("/dev/bus/usb"))
        dir = "/dev/bus/usb";
    else
        return -1;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    g_tree.devfs_dir = dir;
    DIR* d = opendir(board_path(dir).c_str());
    if (!d) return -1;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // Only names ending in a digit and at most 64 characters long are taken as bus
        // directories.
        if (e->d_name[0] != '.' && n > 0 && n <= 64 &&
            isdigit(static_cast<unsigned char>(e->d_name[n - 1])))
            names.push_back(e->d_name);
    }
    closedir(d);
    // Highest bus number first into the list, so that the list ends up ascending.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return atoi(a.c_str()) > atoi(b.c_str());
    });
    for (const std::string& name : names) {
        auto* bus = new UsbBus;
        bus->name = name;
        bus->path = dir + "/" + name;
        // "001" gives index 0, the row used in the board map.
        bus->index = atoi(name.c_str()) - 1;
        bus->map = g_tree.map && bus->index >= 0 && bus->index < USB_MAP_BUSES
                       ? (*g_tree.map)[bus->index]
                       : nullptr;
        bus->next = g_tree.buses;
        g_tree.buses = bus;
    }
    g_tree.init_result = 0;
    return 0;
}

int usb_tree_rescan() {
    std::lock_guard<std::recursive_mutex> lock(g_tree.tree_mutex);
    // Before a successful init there are no buses, so rescans refuse.
    if (g_tree.init_result != 0) return -1;
    // A delta of 0 only reads the count.
    while (!g_tree.retired.empty() && usb_device_ref(g_tree.retired.front(), 0) == 0) {
        free_device(g_tree.retired.front());
        g_tree.retired.erase(g_tree.retired.begin());
    }
    // SEEN is cleared everywhere first so only devices that scan_bus finds again get it back.
    for (UsbBus* b = g_tree.buses; b; b = b->next)
        for (UsbDevice* dev = b->devices; dev; dev = dev->next) dev->flags &= ~USB_DEV_SEEN;
    int added = 0;
    for (UsbBus* b = g_tree.buses; b; b = b->next) {
        int n = scan_bus(b);
        // A bus that cannot be read ends the rescan before any retirement, so nothing is retired
        // on a partial scan; devices already added on earlier buses stay.
        if (n < 0) return -1;
        added += n;
    }
    for (UsbBus* b = g_tree.buses; b; b = b->next) {
        for (UsbDevice* dev = b->devices; dev;) {
            // next is saved because retire unlinks dev from the list.
            UsbDevice* next = dev->next;
            if (!(dev->flags & USB_DEV_SEEN)) {
                retire(b, dev);
            } else if (!(dev->flags & USB_DEV_ASSIGNED) && usb_device_filter_accept(dev) &&
                       !bus_excluded(b)) {
                assign(dev);
            }
            dev = next;
        }
    }
    return added;
}

// Unlike retire, runs no removal callback and ignores reference counts; the board map and project
// are kept for the next init.
void usb_tree_free_all() {
    std::lock_guard<std::recursive_mutex> lock(g_tree.tree_mutex);
    std::lock_guard<std::recursive_mutex> list(g_tree.list_mutex);
    while (UsbBus* b = g_tree.buses) {
        while (UsbDevice* dev = b->devices) {
            b->devices = dev->next;
            free_device(dev);
        }
        g_tree.buses = b->next;
        delete b;
    }
    for (UsbDevice* dev : g_tree.retired) free_device(dev);
    g_tree.retired.clear();
    for (UsbDevice*& slot : g_tree.slots) slot = nullptr;
    g_tree.quirks.clear();
    g_tree.devfs_dir.clear();
    g_tree.init_done = false;
    g_tree.init_result = -1;
}

// Returns a reference to the stored string, which a later usb_tree_init or usb_tree_free_all
// changes.
const std::string& usb_tree_devfs_dir() {
    return g_tree.devfs_dir;
}

// Stops at the first device with that number on that bus; if its count is already 0 no reference
// is taken and nullptr is returned.
UsbDevice* usb_find_device(int devnum, int bus_index) {
    std::lock_guard<std::recursive_mutex> lock(g_tree.list_mutex);
    for (UsbBus* b = g_tree.buses; b; b = b->next) {
        if (b->index != bus_index) continue;
        for (UsbDevice* dev = b->devices; dev; dev = dev->next)
            if (dev->devnum == devnum) return usb_device_ref(dev, 1) > 0 ? dev : nullptr;
    }
    return nullptr;
}

// Any positive delta adds exactly 1, any negative one removes 1: refs 2 with delta -1 gives 1,
// refs 0 with delta +1 stays 0, so a record that reached 0 stays freeable.
int usb_device_ref(UsbDevice* dev, int delta) {
    if (!dev) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_tree.ref_mutex);
    if (delta > 0 && dev->refs > 0)
        ++dev->refs;
    else if (delta < 0 && dev->refs > 0)
        --dev->refs;
    return dev->refs;
}

// A single-holder flag: +1 takes it only when free, -1 always releases, 0 reads it.
int usb_device_claim(UsbDevice* dev, int delta) {
    if (!dev) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_tree.claim_mutex);
    if (delta > 0) {
        if (dev->claim) return 0;
        dev->claim = 1;
        return 1;
    }
    if (delta < 0) dev->claim = 0;
    return dev->claim;
}

// Locks or unlocks list_mutex directly; each lock needs a matching unlock on the same thread, and
// being recursive it may nest with usb_find_device.
void usb_tree_lock(int on) {
    if (on)
        g_tree.list_mutex.lock();
    else
        g_tree.list_mutex.unlock();
}

// Only printer-class, subclass 1 altsettings count: offering protocols 1, 2 and 3 with n = 2 gives
// 2.
int usb_printer_protocol(const UsbDevice* dev, int n) {
    int best = -1;
    if (!dev) return -1;
    for (const UsbConfig& c : dev->configs)
        for (const UsbInterface& i : c.interfaces)
            for (const UsbAltSetting& a : i.altsettings)
                if (a.bInterfaceClass == USB_CLASS_PRINTER && a.bInterfaceSubClass == 1 &&
                    a.bInterfaceProtocol <= n && a.bInterfaceProtocol > best)
                    best = a.bInterfaceProtocol;
    return best;
}

// Walks every bus, then each bus's list, without locking; a retired prev has next nullptr and so
// continues with the following bus.
UsbDevice* usb_tree_next_device(UsbDevice* prev) {
    UsbBus* b = g_tree.buses;
    if (prev) {
        if (prev->next) return prev->next;
        b = prev->bus ? prev->bus->next : nullptr;
    }
    for (; b; b = b->next)
        if (b->devices) return b->devices;
    return nullptr;
}

// Asks each other hub on the same bus for its port table through the hub port-info ioctl and
// returns the hub listing dev's device number; port_index gets the 0-based index in that table.
UsbDevice* usb_find_parent_hub(UsbDevice* dev, int* port_index) {
    for (UsbDevice* h = dev->bus->devices; h; h = h->next) {
        if (h == dev || !is_hub(h)) continue;
        int fd = h->fd;
        bool opened = false;
        // A hub with no open file is opened just for the query and closed right after.
        if (fd < 0) {
            fd = dev_open(h->path.c_str(), O_RDWR);
            if (fd < 0) {
                printf("WARNING: (%s:%d): open failed. Reason: %s\n", "usb_treeparse.cpp", 1141,
                       strerror(errno));
                continue;
            }
            opened = true;
        }
        usbdevfs_hub_portinfo info;
        memset(&info, 0, sizeof info);
        usbdevfs_ioctl cmd;
        cmd.ifno = 0;
        cmd.ioctl_code = static_cast<int>(USBDEVFS_HUB_PORTINFO);
        cmd.data = &info;
        int r = dev_ioctl(fd, USBDEVFS_IOCTL, &cmd);
        // errno is saved before dev_close can change it.
        int err = errno;
        if (opened) dev_close(fd);
        if (r < 0) {
            printf("WARNING: (%s:%d): ioctl failed. Reason: %s\n", "usb_treeparse.cpp", 1146,
                   strerror(err));
            continue;
        }
        int nports = static_cast<unsigned char>(info.nports);
        // nports comes from the hub and is clamped to the size of the port array.
        if (nports > static_cast<int>(sizeof info.port)) nports = sizeof info.port;
        for (int i = 0; i < nports; ++i) {
            if (static_cast<unsigned char>(info.port[i]) == dev->devnum) {
                if (port_index) *port_index = i;
                return h;
            }
        }
    }
    printf("WARNING (%s:%d): parent hub not found !!\n", "usb_treeparse.cpp", 1200);
    return nullptr;
}

// Hubs are refused by device class, or by any altsetting of hub class with subclass 0.
int usb_device_filter_accept(const UsbDevice* dev) {
    if (dev->descriptor.bDeviceClass == USB_CLASS_HUB) return 0;
    const DeviceFilter& f = g_tree.filter;
    bool match =
        dev->descriptor.bDeviceClass == f.cls && dev->descriptor.bDeviceSubClass == f.subclass;
    for (const UsbConfig& c : dev->configs)
        for (const UsbInterface& i : c.interfaces)
            for (const UsbAltSetting& a : i.altsettings) {
                if (a.bInterfaceClass == USB_CLASS_HUB && a.bInterfaceSubClass == 0) return 0;
                if (a.bInterfaceClass == f.cls && a.bInterfaceSubClass == f.subclass) match = true;
            }
    // Mode 1 refuses matching devices, mode 2 refuses non-matching ones, any other mode accepts
    // all that got this far.
    if (match) return f.mode == 1 ? 0 : 1;
    return f.mode == 2 ? 0 : 1;
}

UsbDevice* usb_port_device(int n) {
    std::lock_guard<std::recursive_mutex> lock(g_tree.list_mutex);
    return n >= 0 && n < USB_PORT_SLOTS ? g_tree.slots[n] : nullptr;
}

void usb_device_set_callbacks(UsbDevice* dev, UsbOwnerRecordFn record, UsbRemovalFn removal,
                              void* ctx) {
    dev->owner_record = record;
    dev->removal = removal;
    dev->callback_ctx = ctx;
}

int usb_tree_retired_count() {
    std::lock_guard<std::recursive_mutex> lock(g_tree.tree_mutex);
    return static_cast<int>(g_tree.retired.size());
}
