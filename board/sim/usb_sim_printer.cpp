// The simulated USB printers of the host board: placement, descriptors, the
// usbfs tree files, the printer's behaviour on the bus (bulk OUT modes,
// device ID reads, port status) and the control FIFO; what the printer does
// with the bytes is its core's (board/sim/sim_printer_core.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "board/board.h"
#include "board/sim/sim_printer.h"
#include "board/sim/usb_sim.h"
#include "board/sim/usb_sim_core.h"
#include "board/sim/usb_sim_dot4.h"
#include "board/sim/usb_sim_vendor.h"
#include "board/wire.h"

namespace {

// Every root hub and hub has this many ports, so placement accepts port and hub numbers 1 to 4
// only.
constexpr int BUS_COUNT = 3;  // the board has three USB buses
constexpr int HUB_PORTS = 4;

// Kept for the whole process (never destroyed at exit, where the control
// thread may still be running).
std::vector<std::unique_ptr<UsbSimDevice>>& g_devices =
    *new std::vector<std::unique_ptr<UsbSimDevice>>;
std::string g_started_root;  // board root of the running simulation, "" when stopped
std::string g_devfs_dir;     // usbfs directory (board path)
// Indexed by bus number 1..BUS_COUNT (index 0 unused); lay_out_tree sets each to 2 because the
// root hub is always device 1. Values only grow, so a replug gets a new device number.
int g_next_devnum[BUS_COUNT + 1];
SimControlFifo g_fifo;

// Paths are built from the board root the simulation started on, as
// board_path would on the host board; the control thread never reads the
// environment.
std::string usb_printer_file(const std::string& name) {
    // For a printer named p1 this gives the board root plus "/sim/usb/p1", which place_printer
    // stores as the device's file_base.
    return g_started_root + "/sim/usb/" + name;
}

// Laid out whole: a vector grown from a short first list is taken for an
// overrun by gcc 12 at -O3 (-Warray-bounds), which the release build uses.
std::vector<uint8_t> device_descriptor(unsigned cls, unsigned vid, unsigned pid, bool strings) {
    // Little-endian halves of a 16-bit field; vid 0x1209 is stored as the bytes 0x09 then 0x12.
    auto lo = [](unsigned v) { return static_cast<uint8_t>(v & 0xff); };
    auto hi = [](unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xff); };
    // With strings the manufacturer, product and serial indexes become 1, 2 and 3; without them
    // all three are 0. These indexes match the strings vector that place_printer fills.
    const uint8_t s = strings ? 1 : 0;
    // Length and type, USB 2.0, class, subclass and protocol, the control
    // packet size, vendor, product, release 1.00, the three string indexes,
    // one configuration.
    const uint8_t d[] = {18,   1,    0x00,      0x02,      lo(cls),   0,
                         0,    64,   lo(vid),   hi(vid),   lo(pid),   hi(pid),
                         0x00, 0x01, lo(s * 1), lo(s * 2), lo(s * 3), 1};
    return std::vector<uint8_t>(d, d + sizeof d);
}

// Appends a 7-byte endpoint descriptor with its packet size little-endian; only interrupt
// endpoints (attributes 3) get polling interval 12. For example, endpoint(c, 0x82, 2, 512) appends
// 07 05 82 02 00 02 00.
void endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t attributes, unsigned size) {
    c.insert(c.end(), {7, 5, address, attributes});
    append_le16(c, size);
    c.push_back(attributes == 3 ? 12 : 0);
}

// Writes wTotalLength at bytes 2 and 3, so it must run after every descriptor has been appended.
void finish_config(std::vector<uint8_t>& c) {
    put_le16(c.data() + 2, static_cast<uint16_t>(c.size()));
}

// intr: each setting also has the interrupt IN endpoint 0x83.
std::vector<uint8_t> printer_config(const std::vector<int>& protocols, bool intr) {
    // Configuration header: one interface, configuration value 1, string index 4 (the "Printer"
    // entry), self-powered, and 50 units of 2 mA. The total length stays 0 until finish_config.
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 4, 0xc0, 50};
    uint8_t alt = 0;
    for (int p : protocols) {
        // Protocol 1 is unidirectional, so its setting has bulk OUT only; every other protocol
        // also gets bulk IN 0x82.
        bool bidi = p != 1;
        uint8_t endpoints = static_cast<uint8_t>((bidi ? 2 : 1) + (intr ? 1 : 0));
        // One alternate setting of interface 0 per listed protocol, with class 7 (printer) and
        // subclass 1. For protocols=1,2 the total is 9 + (9+7) + (9+7+7) = 48 bytes.
        c.insert(c.end(), {9, 4, 0, alt++, endpoints, 7, 1, static_cast<uint8_t>(p), 0});
        endpoint(c, 0x01, 2, 512);
        if (bidi) endpoint(c, 0x82, 2, 512);
        if (intr) endpoint(c, 0x83, 3, 64);
    }
    finish_config(c);
    return c;
}

std::vector<uint8_t> hub_config() {
    // Hub configuration: a self-powered, remote-wakeup interface of class 9 with one interrupt IN
    // endpoint 0x81 of packet size 1.
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0xe0, 0};
    c.insert(c.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
    endpoint(c, 0x81, 3, 1);
    finish_config(c);
    return c;
}

// Returns sim_unhex's verdict, but out gets the decoded bytes in either case. The intr command
// checks the verdict; placement does not, and only an empty result falls back to the generated
// descriptors.
bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
    std::string bytes;
    bool ok = sim_unhex(text, &bytes);
    out->assign(bytes.begin(), bytes.end());
    return ok;
}

// For bus 3, device 2 and the default directory this is the board root plus
// "/dev/bus/usb/003/002".
std::string device_path(const UsbSimDevice* d) {
    char rel[32];
    snprintf(rel, sizeof rel, "/%03d/%03d", d->bus, d->devnum);
    return g_started_root + g_devfs_dir + rel;
}

// A read of the node gives the device descriptor followed by the configuration. If the file cannot
// be created it is simply missing.
void write_device_file(const UsbSimDevice* d) {
    std::string path = device_path(d);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(d->dev_desc.data(), 1, d->dev_desc.size(), f);
    fwrite(d->config.data(), 1, d->config.size(), f);
    fclose(f);
}

// Creates each prefix that ends before a '/', and then the whole path; "/a/b" makes "/a" and then
// "/a/b". Directories that already exist make mkdir fail, and that failure is ignored.
void mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// The returned device is owned by g_devices until usb_sim_stop clears it. A root hub is always
// device 1 and a hub takes the next number on its bus. Both are present at once with four empty
// ports. A printer keeps device number 0 and stays absent until plug.
UsbSimDevice* add_device(UsbSimKind kind, int bus, UsbSimDevice* parent, int port) {
    auto d = std::make_unique<UsbSimDevice>();
    d->kind = kind;
    d->bus = bus;
    d->parent = parent;
    d->parent_port = port;
    if (kind != SIM_PRINTER) d->ports.assign(HUB_PORTS, nullptr);
    if (kind == SIM_ROOT_HUB) {
        d->devnum = 1;
        d->dev_desc = device_descriptor(9, 0x1d6b, 0x0002, false);
    } else if (kind == SIM_HUB) {
        d->devnum = g_next_devnum[bus]++;
        d->dev_desc = device_descriptor(9, 0x1209, 0x0001, false);
    }
    if (kind != SIM_PRINTER) {
        d->config = hub_config();
        d->present = true;
    }
    g_devices.push_back(std::move(d));
    return g_devices.back().get();
}

UsbSimDevice* root_hub(int bus) {
    for (auto& d : g_devices)
        if (d->kind == SIM_ROOT_HUB && d->bus == bus) return d.get();
    return nullptr;
}

UsbSimDevice* find_printer(const std::string& name) {
    for (auto& d : g_devices)
        if (d->kind == SIM_PRINTER && d->name == name) return d.get();
    return nullptr;
}

// Each plug takes a fresh device number and clears a stalled OUT endpoint. It then claims the
// parent's port and writes the node file.
void plug(UsbSimDevice* d) {
    if (d->present) return;
    d->devnum = g_next_devnum[d->bus]++;
    d->present = true;
    d->out_halted = false;
    d->parent->ports[d->parent_port - 1] = d;
    write_device_file(d);
    usb_sim_log(d, "plug devnum %d", d->devnum);
}

// Pending URBs are ended with -ESHUTDOWN while the device still counts as present. Bumping the
// generation makes alive() false for every file opened before this point, even after a later plug.
// Readiness is updated last so select() sees the change.
void unplug(UsbSimDevice* d) {
    if (!d->present) return;
    usb_sim_log(d, "unplug");
    usb_sim_kill_pending(d, -ESHUTDOWN);
    usb_sim_dot4_reset(d);
    d->present = false;
    ++d->generation;
    d->parent->ports[d->parent_port - 1] = nullptr;
    unlink(device_path(d).c_str());
    for (UsbSimFile* f : d->files) usb_sim_update_ready(f);
}

// Words without '=' and unknown keys are ignored. strtol with base 0 reads "0x1209" as hex and "3"
// as decimal, and a non-number gives 0, which the range checks below refuse for bus and port.
// hub=0 means the printer hangs directly on the root port.
void place_printer(const std::string& line) {
    SimPlacement placement = sim_placement_words(line);
    const std::vector<std::string>& words = placement.words;
    const std::string& id = placement.id;
    const bool has_id = placement.has_id;
    if (words.empty()) return;
    int bus = 3, port = 1, hub = 0;
    unsigned vid = 0x1209, pid = 0x5050;
    std::vector<int> protocols = {2};
    bool plugged = true, pjl = true, intr = false;
    std::string name = words[0], mfg = "Simulated", product = "USB Printer",
                serial = "SIM-" + words[0], dot4;
    std::vector<uint8_t> devdesc, config;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        long n = strtol(v.c_str(), nullptr, 0);
        if (k == "bus")
            bus = static_cast<int>(n);
        else if (k == "port")
            port = static_cast<int>(n);
        else if (k == "hub")
            hub = static_cast<int>(n);
        else if (k == "vid")
            vid = static_cast<unsigned>(n);
        else if (k == "pid")
            pid = static_cast<unsigned>(n);
        else if (k == "pjl")
            pjl = v == "on" || v == "yes" || v == "1";
        else if (k == "intr")
            intr = v == "on" || v == "yes" || v == "1";
        else if (k == "plugged")
            plugged = !(v == "no" || v == "off" || v == "0");
        else if (k == "mfg")
            mfg = v;
        else if (k == "product")
            product = v;
        else if (k == "serial")
            serial = v;
        else if (k == "devdesc")
            parse_hex(v, &devdesc);
        else if (k == "dot4")
            dot4 = v;
        else if (k == "config")
            parse_hex(v, &config);
        else if (k == "protocols") {
            // "1,2,3" gives 1, 2, 3: any single character after a number acts as a separator, and
            // parsing stops at the first text that is not a number.
            protocols.clear();
            for (const char* p = v.c_str(); *p;) {
                char* end;
                long x = strtol(p, &end, 10);
                if (end == p) break;
                protocols.push_back(static_cast<int>(x));
                p = *end ? end + 1 : end;
            }
        }
    }
    // A printer name that is already placed is refused together with out-of-range positions.
    if (bus < 1 || bus > BUS_COUNT || port < 1 || port > HUB_PORTS || hub < 0 || hub > HUB_PORTS ||
        find_printer(name)) {
        fprintf(stderr, "usb sim: placement refused: %s\n", line.c_str());
        return;
    }
    // Never null here: lay_out_tree made a root hub for every bus from 1 to BUS_COUNT.
    UsbSimDevice* parent = root_hub(bus);
    int at = port;
    // The hub is created by the first line that names it and shared by later lines with the same
    // bus and port. A printer already on that root port makes the line fail below.
    if (hub) {
        UsbSimDevice* h = parent->ports[port - 1];
        if (!h) {
            h = add_device(SIM_HUB, bus, parent, port);
            parent->ports[port - 1] = h;
            write_device_file(h);
        }
        if (h->kind != SIM_HUB) {
            fprintf(stderr, "usb sim: no hub at bus %d port %d: %s\n", bus, port, line.c_str());
            return;
        }
        parent = h;
        at = hub;
    }
    // The port may hold a printer that is present or one reserved while unplugged.
    if (parent->ports[at - 1]) {
        fprintf(stderr, "usb sim: port taken: %s\n", line.c_str());
        return;
    }
    UsbSimDevice* d = add_device(SIM_PRINTER, bus, parent, at);
    d->name = name;
    d->file_base = usb_printer_file(name);
    d->pjl = pjl;
    d->dev_desc = devdesc.empty() ? device_descriptor(0, vid, pid, true) : devdesc;
    d->config = config.empty() ? printer_config(protocols, intr) : config;
    if (intr) d->intr_ep = 0x83;
    // Index 0 stays empty because usb_sim_string_desc answers index 0 with the language IDs. Index
    // 4 is the configuration string named in printer_config.
    d->strings = {"", mfg, product, serial, "Printer"};
    d->product = product;
    d->serial = serial;
    // With the defaults this is "MFG:Simulated;MDL:USB
    // Printer;CMD:PJL,PCL,POSTSCRIPT;CLS:PRINTER;DES:Simulated USB Printer;".
    d->device_id = has_id
                       ? id
                       : "MFG:" + mfg + ";MDL:" + product +
                             ";CMD:PJL,PCL,POSTSCRIPT;CLS:PRINTER;DES:" + mfg + " " + product + ";";
    // keep_id is has_id, so an explicit id= survives the variant's own device ID.
    if (!dot4.empty()) usb_sim_dot4_attach(d, dot4, has_id);
    // Reserve the port now so that a later line cannot take it while unplugged.
    parent->ports[at - 1] = d;
    if (plugged) {
        // plug records the port again itself; clearing it first keeps the reservation logic in one
        // place.
        parent->ports[at - 1] = nullptr;
        plug(d);
    }
}

// Removes every possible node 001 to 127 on each bus before the run's devices are written, so
// stale nodes from an earlier run are gone.
void lay_out_tree() {
    std::string dir = g_started_root + g_devfs_dir;
    mkdirs(dir);
    for (int bus = 1; bus <= BUS_COUNT; ++bus) {
        char rel[16];
        snprintf(rel, sizeof rel, "/%03d", bus);
        std::string busdir = dir + rel;
        mkdir(busdir.c_str(), 0755);
        // Leftovers of an earlier run are not this run's devices.
        for (int n = 1; n < 128; ++n) {
            char dev[16];
            snprintf(dev, sizeof dev, "/%03d", n);
            unlink((busdir + dev).c_str());
        }
        g_next_devnum[bus] = 2;
        write_device_file(add_device(SIM_ROOT_HUB, bus, nullptr, 0));
    }
}

}  // namespace

std::mutex& usb_sim_mutex() {
    // Leaked on purpose, like g_devices, so a control thread still running at exit can lock it.
    static std::mutex* m = new std::mutex;  // never destroyed: see g_devices
    return *m;
}

long long usb_sim_now_ms() {
    return sim_now_ms();
}

const std::string& usb_sim_devfs_dir() {
    static const std::string none;
    // Returns "" while stopped even though g_devfs_dir keeps its last value, because usb_sim_stop
    // clears only the root.
    return g_started_root.empty() ? none : g_devfs_dir;
}

// Only present devices match. Device numbers only grow within a run, so the number of an unplugged
// printer finds nothing.
UsbSimDevice* usb_sim_find(int bus, int devnum) {
    for (auto& d : g_devices)
        if (d->present && d->bus == bus && d->devnum == devnum) return d.get();
    return nullptr;
}

// Hubs and root hubs log nothing. A message is cut at 1023 characters before it goes to the core's
// log.
void usb_sim_log(UsbSimDevice* d, const char* fmt, ...) {
    if (d->kind != SIM_PRINTER) return;
    va_list ap;
    va_start(ap, fmt);
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    sim_core_log(d, "%s", line);
}

void usb_sim_printer_take(UsbSimDevice* d, const uint8_t* p, size_t n) {
    // Empty writes are dropped. Vendor set-ups and the 1284.4 peer get the bytes first, and only
    // what they refuse is printed.
    if (n == 0 || usb_sim_dot4_take(d, p, n)) return;
    sim_core_print(d, p, n);
}

std::vector<uint8_t> usb_sim_string_desc(const UsbSimDevice* d, int index) {
    // Language ID list holding only 0x0409 (US English).
    if (index == 0) return {4, 3, 0x09, 0x04};
    if (index < 1 || static_cast<size_t>(index) >= d->strings.size()) return {};
    const std::string& s = d->strings[static_cast<size_t>(index)];
    std::vector<uint8_t> out = {0, 3};
    // UTF-8 to UTF-16LE.
    for (size_t i = 0; i < s.size() && out.size() < 254;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra) cp = c & (0x3f >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (s[i] & 0x3f);
        // A code point beyond the BMP becomes a surrogate pair. U+1F600 becomes 0xF600 after
        // subtracting, giving 0xd83d and 0xde00.
        if (cp > 0xffff) {
            cp -= 0x10000;
            append_le16(out, 0xd800 + (cp >> 10));
            append_le16(out, 0xdc00 + (cp & 0x3ff));
        } else {
            append_le16(out, cp);
        }
    }
    if (out.size() > 254) out.resize(254);
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// USB_DEVFS_PATH is read before the root comparison, but a repeat start for the same root returns
// 0 without using it. Trailing slashes are stripped except for a lone "/".
int usb_sim_start() {
    std::string root = board_root();
    FILE* f = fopen(board_path("/sim/usb/printers").c_str(), "r");
    if (!f) return -1;
    const char* env = getenv("USB_DEVFS_PATH");
    std::string dir = env && *env ? env : "/dev/bus/usb";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!g_started_root.empty() && g_started_root == root) {
        fclose(f);
        return 0;
    }
    // Another root was running: its devices and FIFO go before the new tree is laid out.
    usb_sim_stop();
    {
        std::lock_guard<std::mutex> lock(usb_sim_mutex());
        g_started_root = root;
        g_devfs_dir = dir;
        lay_out_tree();
        sim_read_placements(f, place_printer);
    }
    fclose(f);
    // Started only after the lock is released, since each FIFO line goes through usb_sim_control,
    // which takes the mutex.
    sim_fifo_start(&g_fifo, board_path("/sim/usb/control"), usb_sim_control, "usb sim");
    return 0;
}

void usb_sim_stop() {
    // Runs outside the lock because the FIFO reader calls usb_sim_control, which takes the same
    // mutex.
    sim_fifo_stop(&g_fifo, "usb sim");
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    for (auto& d : g_devices) {
        for (UsbSimFile* file : d->files) {
            // Detached files fail alive() from now on. Their pending URBs are dropped, but
            // completed ones stay in their queues.
            file->dev = nullptr;
            file->pending.clear();
            usb_sim_update_ready(file);
        }
    }
    for (auto& d : g_devices) sim_core_close(d.get());
    g_devices.clear();
    g_started_root.clear();
}

int usb_sim_control(const char* text) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    SimCommand c;
    // A line that sim_command_parse rejects changes nothing and still returns 0; only an unknown
    // printer or a bad command gives -1.
    if (!sim_command_parse(text, &c)) return 0;
    UsbSimDevice* d = find_printer(c.printer);
    if (!d) return -1;
    const std::string &rest = c.rest, &cmd = c.cmd, &arg = c.arg, &arg1 = c.arg1, &arg2 = c.arg2;
    usb_sim_log(d, "control %s", rest.c_str());
    if (cmd == "unplug") {
        unplug(d);
    } else if (cmd == "plug") {
        plug(d);
    } else if (cmd == "replug") {
        unplug(d);
        plug(d);
    } else if (cmd == "write") {
        // accept also clears a stall and any eproto or short counts left over; release only leaves
        // hold mode.
        if (arg1 == "accept") {
            d->out_mode = SIM_OUT_ACCEPT;
            d->out_halted = false;
            d->eproto_left = d->short_left = 0;
        } else if (arg1 == "hold") {
            d->out_mode = SIM_OUT_HOLD;
        } else if (arg1 == "release") {
            d->out_mode = SIM_OUT_ACCEPT;
        } else if (arg1 == "stall") {
            d->out_halted = true;
        } else if (arg1 == "eproto") {
            // "write eproto" without a count means one write.
            long long n = 1;
            if (!arg2.empty() && !sim_number(arg2, 0, INT_MAX, &n)) return -1;
            d->eproto_left = static_cast<int>(n);
        } else if (arg1 == "short") {
            // "short <bytes> [<writes>]"
            size_t sp = arg2.find_first_of(" \t");
            // "short 100 3" sets 100 bytes for the next 3 writes; "short 100" means one write.
            long long bytes = 0, writes = 1;
            if (!sim_number(arg2.substr(0, sp), 0, INT_MAX, &bytes) ||
                (sp != std::string::npos &&
                 arg2.find_first_not_of(" \t", sp) != std::string::npos &&
                 !sim_number(arg2.substr(sp), 0, INT_MAX, &writes)))
                return -1;
            d->short_bytes = static_cast<int>(bytes);
            d->short_left = static_cast<int>(writes);
        } else {
            return -1;
        }
    } else if (cmd == "devid") {
        if (arg1 == "normal") {
            d->id_mode = SIM_ID_NORMAL;
        } else if (arg1 == "empty") {
            // "devid empty 500" gives empty IDs until 500 ms from now; without a time, -1 keeps
            // them empty until another devid command.
            long long ms = -1;
            if (!arg2.empty() && !sim_number(arg2, 0, INT_MAX, &ms)) return -1;
            d->id_mode = SIM_ID_EMPTY;
            d->id_empty_until_ms = ms < 0 ? -1 : usb_sim_now_ms() + ms;
        } else if (arg1 == "one") {
            d->id_mode = SIM_ID_ONE;
        } else if (arg1 == "oversize") {
            d->id_mode = SIM_ID_OVERSIZE;
        } else if (arg1 == "fail") {
            d->id_mode = SIM_ID_FAIL;
        } else if (arg1 == "set") {
            // A set ID also ends any failure mode that was active.
            d->id_mode = SIM_ID_NORMAL;
            d->device_id = arg2;
        } else {
            return -1;
        }
    } else if (cmd == "portstatus") {
        long long status = 0;
        if (!sim_number(arg1, 0, 0xff, &status, 0)) return -1;
        d->port_status = static_cast<uint8_t>(status);
    } else if (cmd == "paperout" || cmd == "paperin" || cmd == "offline" || cmd == "online") {
        // Port status bits as in the USB printer class: 0x20 is paper empty and 0x10 is selected.
        // The default 0x18 also has 0x08, no error.
        if (cmd == "paperout")
            d->port_status |= 0x20;
        else if (cmd == "paperin")
            d->port_status &= static_cast<uint8_t>(~0x20);
        else if (cmd == "offline")
            d->port_status &= static_cast<uint8_t>(~0x10);
        else
            d->port_status |= 0x10;
        sim_core_condition(d, cmd);
    } else if (cmd == "intr") {
        std::vector<uint8_t> report;
        // Refused unless the printer was placed with intr=on; an empty report is refused too.
        if (!d->intr_ep || !parse_hex(arg, &report) || report.empty()) return -1;
        d->intr_reports.push_back(report);
    } else if (cmd == "shutdown") {
        // The host controller ends every pending transfer; the device stays.
        usb_sim_kill_pending(d, -ESHUTDOWN);
    } else if (cmd == "discard") {
        if (arg1 == "late") {
            d->late_discard = true;
        } else if (arg1 == "now") {
            d->late_discard = false;
            usb_sim_finish_cancelled(d);
        } else {
            return -1;
        }
    } else if (cmd == "vendor" || cmd == "claim" || cmd == "epson" || cmd == "prolific") {
        if (usb_sim_vendor_control(d, cmd, arg) != 0) return -1;
    } else if (sim_core_control(d, c) != 0) {
        return -1;
    }
    // Every accepted command ends with a pump, so a released hold or a queued report can finish
    // transfers at once. Failed commands return before this.
    usb_sim_pump(d);
    return 0;
}

int usb_sim_stats(const char* name, UsbSimStats* out) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    UsbSimDevice* d = find_printer(name);
    if (!d) return -1;
    UsbSimStats s;
    s.present = d->present;
    s.devnum = d->devnum;
    s.submitted_in = d->submitted_in;
    s.submitted_out = d->submitted_out;
    s.max_pending_out = d->max_pending_out;
    s.reaped = d->reaped;
    s.discarded = d->discarded;
    s.stale_records = d->stale_records;
    s.status_polls = d->status_polls;
    s.device_id_reads = d->device_id_reads;
    s.vendor_requests = d->vendor_requests;
    s.resets = d->resets;
    s.claims = d->claims;
    s.received = d->received;
    s.dot4_credit_violations = usb_sim_dot4_violations(d);
    s.open_files = static_cast<int>(d->files.size());
    for (UsbSimFile* f : d->files) {
        s.completed_unreaped += static_cast<int>(f->completed.size());
        // Pending and unreaped counts are summed over every open file. Bit 0x80 of the endpoint
        // address tells IN from OUT.
        for (auto& u : f->pending) ++(u->endpoint & 0x80 ? s.pending_in : s.pending_out);
    }
    *out = s;
    return 0;
}
