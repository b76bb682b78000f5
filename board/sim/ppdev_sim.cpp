// The simulated ppdev: parallel port nodes with their printers, the ppdev
// requests, the nibble and ECP reverse channel, the ECP channel addresses,
// and the control FIFO.  Each printer stands on the simulated printer core
// (board/sim/sim_printer_core.h): what it prints, its PJL answers and its
// IEEE 1284.4 peer are the same as a USB printer's.  The descriptor behind a
// node is an eventfd that only keeps the number: the port is polled, never
// watched.
#include "board/sim/ppdev_sim.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/dot4_sim_peer.h"
#include "board/sim/sim_device.h"
#include "board/sim/sim_printer.h"
#include "board/sim/sim_printer_core.h"
#include "board/wire.h"

namespace {

// The status byte a plugged printer starts with, and the byte every unplugged printer reads as
// (see status_of).
constexpr uint8_t STATUS_READY = 0xD8;
constexpr uint8_t STATUS_EMPTY = 0x78;

// ACCEPT takes every write. HOLD fails each write with EAGAIN until changed. EIO fails eio_left
// writes and then returns to ACCEPT. SHORT cuts only the next write to short_bytes.
enum WriteMode { WRITE_ACCEPT, WRITE_HOLD, WRITE_EIO, WRITE_SHORT };
// NORMAL sends the full device ID. EMPTY sends a reply of length 2 with no body until
// id_empty_until_ms. LENGTH declares id_length and pads the body with 'X' or cuts it to fit.
enum IdMode { ID_NORMAL, ID_EMPTY, ID_LENGTH };

// One per accepted placement. The fields from claimed to id_reply are the port's state: release, a
// compatibility negotiation and close reset most of them.
struct LptPrinter : SimPrinterCore {
    int port = 0;
    bool compliant = true;
    bool plugged = true;
    bool gone = false;
    uint8_t status = STATUS_READY;
    IdMode id_mode = ID_NORMAL;
    // -1 means the ID stays empty for good.
    long long id_empty_until_ms = -1;
    int id_length = 0;
    int dot4_channel = 0;  // the ECP channel of the 1284.4 link (1284.4DL), 0 for any
    WriteMode write_mode = WRITE_ACCEPT;
    int eio_left = 0;
    int short_bytes = 0;
    // The port's state (one process drives a port at a time).
    bool claimed = false;
    int mode = IEEE1284_MODE_COMPAT;
    int phase = 1;        // FWD_IDLE
    int ecp_channel = 0;  // the ECP channel last addressed
    std::deque<uint8_t> id_reply;
};

// Guards every printer and all port state. Read, write, ioctl, close and control commands each
// hold it for their whole work.
std::mutex& ppdev_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: the control thread may outlive exit
    return *m;
}
// Allocated once and never destroyed, like the mutex. Lookups walk it linearly.
std::vector<std::unique_ptr<LptPrinter>>& g_printers =
    *new std::vector<std::unique_ptr<LptPrinter>>;
// The run is handed ppdev_sim_control and ppdev_mutex, so control commands reach the printers
// under the same lock as the nodes.
SimRun g_ppdev_run("/sim/lpt", "printers", "ppdev sim", ppdev_sim_control, ppdev_mutex);

std::string ppdev_file(const std::string& name) {
    return sim_run_file(&g_ppdev_run, name);
}

// ppdev_place refuses duplicate names, so at most one printer matches.
LptPrinter* find_name(const std::string& name) {
    for (auto& p : g_printers)
        if (p->name == name) return p.get();
    return nullptr;
}

// ppdev_place refuses duplicate ports, so at most one printer matches.
LptPrinter* find_port(int port) {
    for (auto& p : g_printers)
        if (p->port == port) return p.get();
    return nullptr;
}

// The ECP channel that a device ID names for its 1284.4 link
// ("1284.4DL:<hex>,..."), 0 when it names none.
int link_channel(const std::string& id) {
    size_t at = id.find("1284.4DL:");
    if (at == std::string::npos) return 0;
    // The offset 9 skips "1284.4DL:", and strtol reads hexadecimal up to the first other
    // character. For example, "1284.4DL:4,4;" gives 4. No digits, 0, or 128 and above all give 0.
    long channel = strtol(id.c_str() + at + 9, nullptr, 16);
    return channel > 0 && channel < 128 ? static_cast<int>(channel) : 0;
}

// number is the placement's index, which is the port unless "port=" overrides it. The first word
// is the name. Only key=value words count, and a flag is true only for "yes", "on" or "1".
void ppdev_place(const std::string& line, int number) {
    auto p = std::make_unique<LptPrinter>();
    p->port = number;
    std::string mfg = "Simulated", product = "Parallel Printer", dot4;
    SimPlacement words = sim_placement_words(line);
    if (!words.words.empty()) p->name = words.words[0];
    for (size_t i = 1; i < words.words.size(); ++i) {
        const std::string& w = words.words[i];
        size_t eq = w.find('=');
        if (eq == std::string::npos) continue;
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        bool yes = v == "yes" || v == "on" || v == "1";
        if (k == "port")
            p->port = atoi(v.c_str());
        else if (k == "compliant")
            p->compliant = yes;
        else if (k == "plugged")
            p->plugged = yes;
        else if (k == "id_empty_ms") {
            p->id_mode = ID_EMPTY;
            // The ID stays empty until this many milliseconds after placement.
            p->id_empty_until_ms = sim_now_ms() + atoll(v.c_str());
        } else if (k == "mfg")
            mfg = v;
        else if (k == "product")
            product = v;
        else if (k == "pjl")
            p->pjl = yes;
        else if (k == "dot4")
            dot4 = v;
    }
    // A refused line leaves nothing behind, but the caller has already used up its index.
    if (p->name.empty() || find_name(p->name) || find_port(p->port)) {
        fprintf(stderr, "ppdev sim: placement refused: %s\n", line.c_str());
        return;
    }
    p->file_base = ppdev_file(p->name);
    p->product = product;
    p->serial = "SIM-" + p->name;
    p->device_id =
        words.has_id ? words.id : "MFG:" + mfg + ";MDL:" + product + ";CMD:PJL,PCL;CLS:PRINTER;";
    // The peer's print callback captures the printer itself, so data the 1284.4 peer delivers
    // lands in this printer's output.
    LptPrinter* core = p.get();
    if (!dot4.empty() &&
        !sim_core_dot4_attach(p.get(), dot4, words.has_id,
                              [core](const uint8_t* d, size_t n) { sim_core_print(core, d, n); }))
        fprintf(stderr, "ppdev sim: %s: unknown dot4 variant %s\n", p->name.c_str(), dot4.c_str());
    // Computed from the final device ID, so an "id=" that names a 1284.4DL channel sets the link
    // channel.
    p->dot4_channel = link_channel(p->device_id);
    g_printers.push_back(std::move(p));
}

// The status lines as the port reads them now.
uint8_t status_of(const LptPrinter* p) {
    // Unplugged overrides everything, including a status set by control commands.
    if (!p->plugged) return STATUS_EMPTY;
    uint8_t s = p->status;
    if (p->mode == IEEE1284_MODE_COMPAT) return s;
    // In a reverse mode the fault line (nDataAvail) goes low while bytes wait.
    bool waiting = (p->mode & IEEE1284_DEVICEID) ? !p->id_reply.empty() : !p->back.empty();
    if (waiting) s &= static_cast<uint8_t>(~0x08);
    return s;
}

// The reply is a big-endian 16-bit length, which counts its own two bytes, followed by the body.
// For example, a 30-byte ID gives 00 20 and then the 30 bytes. ID_LENGTH 10 gives 00 0A and 8 body
// bytes, while 2 or less gives no body.
void build_id_reply(LptPrinter* p) {
    p->id_reply.clear();
    std::string body = p->device_id;
    unsigned length = static_cast<unsigned>(body.size() + 2);
    if (p->id_mode == ID_EMPTY &&
        (p->id_empty_until_ms < 0 || sim_now_ms() < p->id_empty_until_ms)) {
        body.clear();
        length = 2;
    } else if (p->id_mode == ID_LENGTH) {
        length = static_cast<unsigned>(p->id_length);
        size_t want = length > 2 ? length - 2 : 0;
        while (body.size() < want) body += 'X';
        body.resize(want);
    }
    append_be16(p->id_reply, static_cast<uint16_t>(length));
    p->id_reply.insert(p->id_reply.end(), body.begin(), body.end());
    // After the reply is built, the port reports REV_IDLE.
    p->phase = 5;  // REV_IDLE
}

// Data the host wrote.  A printer with a 1284.4 link (its device ID names
// the link's ECP channels) takes ECP data on channel 0 and on the link's
// channel, where a 1284.4 Init starts a session; what comes on any other
// channel is no print data and is only logged.  A printer without one
// prints ECP data whatever the channel.
void take(LptPrinter* p, const uint8_t* data, size_t n) {
    bool ecp = (p->mode & IEEE1284_MODE_ECP) != 0;
    // Filtering applies only in ECP mode to a printer with a link channel. Channel 0 and the link
    // channel pass. Without a peer, or when the peer does not take the bytes, they are printed.
    if (ecp && p->dot4_channel && p->ecp_channel != 0 && p->ecp_channel != p->dot4_channel) {
        sim_core_log(p, "ecp channel %d: %zu bytes not printed", p->ecp_channel, n);
        return;
    }
    if (p->dot4 && dot4_sim_take(p->dot4.get(), data, n)) return;
    sim_core_print(p, data, n);
}

int ppdev_fail(int error) {
    errno = error;
    return -1;
}

struct PpdevNode : SimDevice {
    int port = 0;

    // The printer of the port; null (ENODEV) when the simulation stopped or
    // the printer is gone.
    LptPrinter* printer() {
        // The printer is looked up afresh on every call, so after a stop clears the list, every
        // open node gets ENODEV.
        LptPrinter* p = find_port(port);
        return p && !p->gone ? p : nullptr;
    }

    ssize_t read(int, void* buf, size_t n) override {
        std::lock_guard<std::mutex> lock(ppdev_mutex());
        LptPrinter* p = printer();
        if (!p) return ppdev_fail(ENODEV);
        if (!p->claimed) return ppdev_fail(EINVAL);
        // Compatibility mode has no reverse channel, and an unplugged printer sends nothing.
        if (p->mode == IEEE1284_MODE_COMPAT || !p->plugged) return ppdev_fail(EIO);
        std::deque<uint8_t>& from = (p->mode & IEEE1284_DEVICEID) ? p->id_reply : p->back;
        // An empty channel reads as EAGAIN rather than 0, so the caller never sees end of file.
        if (from.empty()) return ppdev_fail(EAGAIN);
        size_t k = 0;
        auto* out = static_cast<uint8_t*>(buf);
        while (k < n && !from.empty()) {
            out[k++] = from.front();
            from.pop_front();
        }
        // Only back-channel reads are logged; device-ID reads are not.
        if (&from == &p->back)
            sim_core_log(p, "%s read %zu", (p->mode & IEEE1284_MODE_ECP) ? "ecp" : "nibble", k);
        return static_cast<ssize_t>(k);
    }

    ssize_t write(int, const void* buf, size_t n) override {
        std::lock_guard<std::mutex> lock(ppdev_mutex());
        LptPrinter* p = printer();
        if (!p) return ppdev_fail(ENODEV);
        if (!p->claimed) return ppdev_fail(EINVAL);
        const auto* data = static_cast<const uint8_t*>(buf);
        // In ECP address mode every byte is an address. Only bytes with the top bit set select a
        // channel, from their low seven bits; for example, 0x84 selects 4. This comes before the
        // plugged check, so addresses are taken even when unplugged.
        if ((p->mode & IEEE1284_MODE_ECP) && (p->mode & IEEE1284_ADDR)) {
            // Channel addresses: they select where the data goes, and are
            // never data themselves.
            for (size_t i = 0; i < n; ++i) {
                sim_core_log(p, "ecp address 0x%02x", data[i]);
                if (data[i] & 0x80) p->ecp_channel = data[i] & 0x7f;
            }
            return static_cast<ssize_t>(n);
        }
        // An unplugged printer takes nothing and returns 0, and the write mode is left for later
        // writes.
        if (!p->plugged) return 0;
        switch (p->write_mode) {
            case WRITE_HOLD:
                return ppdev_fail(EAGAIN);
            case WRITE_EIO:
                sim_core_log(p, "write %zu -> EIO", n);
                // The count falls on each failed write. "eio 3" fails three writes, and even a
                // count of 0 fails one write.
                if (--p->eio_left <= 0) p->write_mode = WRITE_ACCEPT;
                return ppdev_fail(EIO);
            case WRITE_SHORT:
                // A 12-byte write after "short 5" takes and returns 5. After "short 0" it returns
                // 0.
                if (static_cast<size_t>(p->short_bytes) < n)
                    n = static_cast<size_t>(p->short_bytes);
                sim_core_log(p, "write short %zu", n);
                p->write_mode = WRITE_ACCEPT;
                break;
            case WRITE_ACCEPT:
                break;
        }
        take(p, data, n);
        return static_cast<ssize_t>(n);
    }

    int ioctl(int, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(ppdev_mutex());
        LptPrinter* p = printer();
        if (!p) return ppdev_fail(ENODEV);
        switch (request) {
            case PPCLAIM:
                // Claiming twice fails, as does releasing an unclaimed port.
                if (p->claimed) return ppdev_fail(EINVAL);
                p->claimed = true;
                return 0;
            case PPRELEASE:
                if (!p->claimed) return ppdev_fail(EINVAL);
                p->claimed = false;
                // Phase and any pending ID reply are left as they were.
                p->mode = IEEE1284_MODE_COMPAT;
                p->ecp_channel = 0;
                return 0;
            // Timeouts are accepted and ignored.
            case PPSETTIME:
                return 0;
            case PPRSTATUS:
                if (!p->claimed) return ppdev_fail(EINVAL);
                *static_cast<unsigned char*>(arg) = status_of(p);
                return 0;
            case PPGETMODE:
                *static_cast<int*>(arg) = p->mode;
                return 0;
            case PPGETPHASE:
                *static_cast<int*>(arg) = p->phase;
                return 0;
            case PPNEGOT: {
                if (!p->claimed) return ppdev_fail(EINVAL);
                int m = *static_cast<const int*>(arg);
                // Going back to compatibility mode always succeeds, even unplugged or
                // non-compliant, and it drops any pending ID reply.
                if (m == IEEE1284_MODE_COMPAT) {
                    p->mode = m;
                    p->phase = 1;
                    p->ecp_channel = 0;
                    p->id_reply.clear();
                    return 0;
                }
                // The mode stays as it was when negotiation fails.
                if (!p->plugged || !p->compliant) {
                    sim_core_log(p, "negotiate 0x%x -> EIO", m);
                    return ppdev_fail(EIO);
                }
                // The plain nibble mode of every reverse poll is not worth a
                // line; what it brings back is (see read).
                if (m != IEEE1284_MODE_NIBBLE) sim_core_log(p, "negotiate 0x%x", m);
                // The addressed channel survives only a move from one ECP mode to another.
                if (!(m & IEEE1284_MODE_ECP) || !(p->mode & IEEE1284_MODE_ECP)) p->ecp_channel = 0;
                p->mode = m;
                if (m & IEEE1284_DEVICEID) {
                    build_id_reply(p);
                } else {
                    p->id_reply.clear();
                    // Forward idle for ECP, reverse idle for the other reverse modes.
                    p->phase = (m & IEEE1284_MODE_ECP) ? 1 : 5;
                }
                return 0;
            }
            default:
                return ppdev_fail(ENOTTY);
        }
    }

    // Uses find_port rather than printer(), so a gone printer's claim is still released and a
    // later open can claim again.
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(ppdev_mutex());
            if (LptPrinter* p = find_port(port)) {
                p->claimed = false;
                p->mode = IEEE1284_MODE_COMPAT;
                p->ecp_channel = 0;
            }
        }
        return ::close(fd);
    }
};

bool ppdev_claims(std::string_view path) {
    return path.starts_with("/dev/parport");
}

int ppdev_open(std::string_view path, int, SimDevice** dev) {
    ppdev_sim_start();
    // The rest must be a whole decimal number. "/dev/parport0" gives port 0, while "/dev/parport"
    // or "/dev/parport0x" gives ENOENT.
    std::string rest(path.substr(strlen("/dev/parport")));
    char* end = nullptr;
    long n = strtol(rest.c_str(), &end, 10);
    if (rest.empty() || !end || *end) return ppdev_fail(ENOENT);
    {
        std::lock_guard<std::mutex> lock(ppdev_mutex());
        LptPrinter* p = find_port(static_cast<int>(n));
        if (!p) return ppdev_fail(ENOENT);
        if (p->gone) return ppdev_fail(ENODEV);
    }
    // The eventfd only supplies a descriptor number; its counter is never used.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    auto* node = new PpdevNode;
    node->port = static_cast<int>(n);
    *dev = node;
    return fd;
}

const SimDriver ppdev_driver = {"/dev/parport", ppdev_open, ppdev_claims};

}  // namespace

void ppdev_sim_register() {
    sim_register(&ppdev_driver);
}

int ppdev_sim_start() {
    int number = 0;
    // The index starts at 0 for the first placement line and counts refused lines too.
    return sim_run_start(&g_ppdev_run, ppdev_sim_stop,
                         [&number](const std::string& line) { ppdev_place(line, number++); });
}

void ppdev_sim_stop() {
    // Each printer's core is closed before the list is emptied, and open nodes then fail with
    // ENODEV.
    sim_run_stop(&g_ppdev_run, [] {
        for (auto& p : g_printers) sim_core_close(p.get());
        g_printers.clear();
    });
}

int ppdev_sim_control(const char* text) {
    std::lock_guard<std::mutex> lock(ppdev_mutex());
    SimCommand c;
    // Text that sim_command_parse rejects returns 0 and changes nothing, while an unknown printer
    // returns -1.
    if (!sim_command_parse(text, &c)) return 0;
    LptPrinter* p = find_name(c.printer);
    if (!p) return -1;
    const std::string &rest = c.rest, &cmd = c.cmd, &arg1 = c.arg1, &arg2 = c.arg2;
    sim_core_log(p, "control %s", rest.c_str());
    // Each line command sets, then clears, status bits. For example, "paperout" on 0xD8 gives 0xD8
    // | 0x20 = 0xF8, and then 0xF8 & ~0x08 = 0xF0.
    static const struct {
        const char* name;
        uint8_t set, clear;
    } lines[] = {{"paperout", 0x20, 0x08}, {"paperin", 0x08, 0x20}, {"fault", 0, 0x08},
                 {"nofault", 0x08, 0},     {"offline", 0, 0x10},    {"online", 0x10, 0}};
    for (const auto& l : lines) {
        if (cmd != l.name) continue;
        p->status = static_cast<uint8_t>((p->status | l.set) & ~l.clear);
        sim_core_condition(p, cmd);
        return 0;
    }
    long long n = 0;
    if (cmd == "portstatus") {
        // Sets the raw status byte, from 0 to 255.
        if (!sim_number(arg1, 0, 0xff, &n, 0)) return -1;
        p->status = static_cast<uint8_t>(n);
    } else if (cmd == "devid") {
        if (arg1 == "normal") {
            p->id_mode = ID_NORMAL;
        } else if (arg1 == "empty") {
            // "devid empty" with milliseconds empties the ID for that long from now; without them,
            // it empties it for good.
            if (!arg2.empty() && !sim_number(arg2, 0, INT_MAX, &n)) return -1;
            p->id_mode = ID_EMPTY;
            p->id_empty_until_ms = arg2.empty() ? -1 : sim_now_ms() + n;
        } else if (arg1 == "length") {
            if (!sim_number(arg2, INT_MIN, INT_MAX, &n)) return -1;
            p->id_mode = ID_LENGTH;
            p->id_length = static_cast<int>(n);
        } else if (arg1 == "set") {
            p->id_mode = ID_NORMAL;
            p->device_id = arg2;
        } else {
            return -1;
        }
    } else if (cmd == "accept") {
        p->write_mode = WRITE_ACCEPT;
    } else if (cmd == "hold") {
        p->write_mode = WRITE_HOLD;
    } else if (cmd == "eio") {
        n = 1;
        // "eio" without a count fails one write.
        if (!arg1.empty() && !sim_number(arg1, 0, INT_MAX, &n)) return -1;
        p->write_mode = WRITE_EIO;
        p->eio_left = static_cast<int>(n);
    } else if (cmd == "short") {
        if (!sim_number(arg1, 0, INT_MAX, &n)) return -1;
        p->write_mode = WRITE_SHORT;
        p->short_bytes = static_cast<int>(n);
    } else if (cmd == "unplug" || cmd == "gone") {
        // A printer switched off or a port gone: a 1284.4 session ends with it.
        if (cmd == "unplug")
            p->plugged = false;
        else
            p->gone = true;
        // Unplugging or a gone port ends the 1284.4 session. "plug" and "return" do not restart
        // it.
        if (p->dot4) dot4_sim_reset(p->dot4.get());
    } else if (cmd == "plug") {
        p->plugged = true;
    } else if (cmd == "return") {
        p->gone = false;
    } else if (sim_core_control(p, c) != 0) {
        return -1;
    }
    return 0;
}
