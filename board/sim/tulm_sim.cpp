// The simulated kernel IEEE 1284.4 driver: its nodes behind socket pairs,
// the zero-byte readiness answer, the queue-limit requests, the print,
// stream, HTTP and management channels, and the control FIFO.
#include "board/sim/tulm_sim.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "board/sim/sim_device.h"
#include "board/sim/sim_mib_agent.h"
#include "board/sim/sim_printer.h"
#include "board/sim/sim_printer_core.h"

namespace {

// Paths the driver claims. The node name is the rest of the path and must equal one of NODE_NAMES
// exactly.
constexpr const char* PREFIX = "/dev/dot4/tulm/";
constexpr size_t IN_MAX = 1 << 20;  // bytes a node holds for the host before dropping

// The enumerators are in the same order as NODE_NAMES. tulm_open turns a name's index into a kind,
// and ioctl logging indexes NODE_NAMES by kind, so the two lists must change together.
enum TulmNodeKind {
    TN_CONTROL,
    TN_PRINT,
    TN_HTTP,
    TN_SNMP_H2P,
    TN_SNMP_P2H,
    TN_TRAP_P2H,
    TN_STREAM
};
const char* const NODE_NAMES[] = {"control",  "print",    "http",  "snmp-h2p",
                                  "snmp-p2h", "trap-p2h", "stream"};

// The one reply of the http node. Its Content-Length is taken with strlen when each reply is
// built.
const char* const TULM_HTTP_PAGE =
    "<html><head><title>Simulated OSVA printer</title></head>"
    "<body><h1>Simulated OSVA printer</h1><p>Ready.</p></body></html>\n";

struct TulmNodeFile;

// The state of the one placed printer, shared by all its open nodes under tulm_mutex. plugged,
// gone, hold, busy_until_ms and eio_left are set by control commands and checked by every read,
// write and request.
struct TulmPrinter {
    std::string name;
    std::string device_id;
    bool plugged = true;
    bool gone = false;
    bool hold = false;
    long long busy_until_ms = 0;  // 0: not busy, -1: for ever
    // The number of coming print writes that fail with EIO; each failure uses up one.
    int eio_left = 0;
    // Numbers stream opens from 1 and is never lowered, so each stream node writes its own file.
    int streams_opened = 0;
    SimMibAgent mib;
    SimPrinterCore pjl;  // the printer core's PJL responder, fed the print bytes
    // Opened on the first print write and shared by every print node after that.
    int out_fd = -1;
    // Every open node; close removes its own entry, and update_all walks the list.
    std::vector<TulmNodeFile*> files;
};

// One open node. The host holds fd; the simulation uses peer only to put or drain filler bytes
// that steer select and poll. Channel data never passes through the socket pair but through in.
struct TulmNodeFile : SimDevice {
    TulmNodeKind kind = TN_CONTROL;
    int fd = -1;    // the host's end
    int peer = -1;  // the simulation's end
    // Only the access mode is consulted, by the print channel, to decide whether PJL answers come
    // back.
    int flags = 0;
    bool token = false;   // a byte waits in fd so that select sees it readable
    bool filled = false;  // fd's send side is full so that select sees it not writable
    bool dead = false;    // the simulation was stopped
    int stream_no = 0;
    int stream_fd = -1;
    std::deque<uint8_t> in;  // bytes for the host
    // Collects HTTP bytes up to the blank line, or SNMP bytes up to a whole PDU.
    std::string pending;     // host bytes of an unfinished request

    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int close(int fd) override;
};

std::mutex& tulm_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: the control thread may outlive exit
    return *m;
}
// At most one printer. It is null before placement and after stop, and every entry point checks it
// under the mutex.
TulmPrinter* g_printer = nullptr;
SimRun g_tulm_run("/sim/tulm", "printers", "tulm sim", tulm_sim_control, tulm_mutex);

std::string tulm_file(const std::string& name) {
    return sim_run_file(&g_tulm_run, name);
}

void tulm_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Does nothing before a run root is set or a printer is placed. Lines go to <name>.log.
void tulm_log(const char* fmt, ...) {
    if (g_tulm_run.root.empty() || !g_printer) return;
    va_list ap;
    va_start(ap, fmt);
    sim_log_to(tulm_file(g_printer->name + ".log"), fmt, ap);
    va_end(ap);
}

// Sets errno and returns -1; callers that return int cast the result.
ssize_t tulm_fail(int err) {
    errno = err;
    return -1;
}

// -1 means busy for ever, and a positive value is a deadline. For example, "ebusy 500" at 1000 ms
// stores 1500, and busy holds until the clock reaches 1500.
bool busy(const TulmPrinter* p) {
    return p->busy_until_ms == -1 || (p->busy_until_ms > 0 && sim_now_ms() < p->busy_until_ms);
}

// Keeps the descriptor's readiness in step with the channel.
void tulm_update_ready(TulmNodeFile* f) {
    // Readiness is one token byte waiting in fd. The control node is always readable. A broken
    // channel is readable too, so the host's read goes on to meet ENODEV.
    const TulmPrinter* p = g_printer;
    bool broken = !p || f->dead || p->gone || !p->plugged;
    bool readable = f->kind == TN_CONTROL || broken || !f->in.empty();
    if (readable && !f->token) {
        char t = 'r';
        // If the write fails, token stays false and the next update tries again.
        f->token = ::write(f->peer, &t, 1) == 1;
    } else if (!readable && f->token) {
        char t;
        // The token is taken back out of the host's end, which empties fd's receive queue.
        if (::read(f->fd, &t, 1) == 1) f->token = false;
    }
    // Only a held print node becomes unwritable. A broken channel stays writable so the host's
    // write reaches ENODEV.
    bool writable = !(p && p->hold && f->kind == TN_PRINT) || broken;
    if (!writable && !f->filled) {
        // Fills fd's send side with zero bytes until the nonblocking send refuses more, so poll
        // sees fd as not writable. Draining peer below gives the room back.
        static const char junk[4096] = {};
        while (::send(f->fd, junk, sizeof junk, MSG_DONTWAIT) > 0) continue;
        f->filled = true;
    } else if (writable && f->filled) {
        char sink[4096];
        while (::recv(f->peer, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        f->filled = false;
    }
}

// Run after every control command, since plug, gone and hold change every node's readiness.
void update_all() {
    if (!g_printer) return;
    for (TulmNodeFile* f : g_printer->files) tulm_update_ready(f);
}

// Returns the earliest opened node of the kind, so with two open only the first gets the bytes.
// Returns null when none is open, which tulm_give ignores.
TulmNodeFile* tulm_find_kind(TulmNodeKind kind) {
    if (!g_printer) return nullptr;
    for (TulmNodeFile* f : g_printer->files)
        if (f->kind == kind) return f;
    return nullptr;
}

// A chunk that would pass IN_MAX is dropped whole, not cut. For example, with 10 bytes of room
// left, a 20-byte chunk is lost entirely.
void tulm_give(TulmNodeFile* f, const std::string& bytes) {
    if (!f || f->in.size() + bytes.size() > IN_MAX) return;
    f->in.insert(f->in.end(), bytes.begin(), bytes.end());
    tulm_update_ready(f);
}

void tulm_print_take(TulmPrinter* p, TulmNodeFile* f, const uint8_t* data, size_t n) {
    if (p->out_fd < 0)
        p->out_fd = ::open(tulm_file(p->name + ".out").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Set again on every write, because out_fd may have just been opened.
    p->pjl.out_fd = p->out_fd;
    sim_core_print(&p->pjl, data, n);
    // The answer is cleared before the access mode is checked, so on a write-only node it is
    // thrown away rather than left to pile up.
    if (p->pjl.back.empty()) return;
    std::string answer(p->pjl.back.begin(), p->pjl.back.end());
    p->pjl.back.clear();
    // A write-only print channel has no way back.
    if ((f->flags & O_ACCMODE) == O_RDWR) tulm_give(f, answer);
}

ssize_t TulmNodeFile::read(int, void* buf, size_t n) {
    std::lock_guard<std::mutex> lock(tulm_mutex());
    TulmPrinter* p = g_printer;
    if (dead || !p || p->gone) return tulm_fail(ENODEV);
    if (!p->plugged && kind != TN_CONTROL) return tulm_fail(ENODEV);
    // A zero-byte read is the readiness probe. It answers EBUSY while busy and 0 otherwise, even
    // when bytes are waiting.
    if (n == 0) return busy(p) ? tulm_fail(EBUSY) : 0;
    // The control node never carries data; only its token makes it readable.
    if (kind == TN_CONTROL) return tulm_fail(EAGAIN);
    if (in.empty()) return tulm_fail(EAGAIN);
    size_t k = std::min(n, in.size());
    // Hands over the oldest bytes. For example, with 10 held and n=4, 4 are returned, 6 remain,
    // and the node stays readable.
    std::copy(in.begin(), in.begin() + static_cast<long>(k), static_cast<uint8_t*>(buf));
    in.erase(in.begin(), in.begin() + static_cast<long>(k));
    tulm_update_ready(this);
    return static_cast<ssize_t>(k);
}

ssize_t TulmNodeFile::write(int, const void* buf, size_t n) {
    std::lock_guard<std::mutex> lock(tulm_mutex());
    TulmPrinter* p = g_printer;
    if (dead || !p || p->gone) return tulm_fail(ENODEV);
    // Unlike read, a write on the control node also fails while unplugged.
    if (!p->plugged) return tulm_fail(ENODEV);
    if (n == 0) return busy(p) ? tulm_fail(EBUSY) : 0;
    const auto* data = static_cast<const uint8_t*>(buf);
    switch (kind) {
        case TN_CONTROL:
        case TN_TRAP_P2H:
            return tulm_fail(EBADF);
        case TN_PRINT:
            // The same hold that made the node unwritable in tulm_update_ready.
            if (p->hold) return tulm_fail(EAGAIN);
            // Fails before any byte reaches the PJL core, so the failed write's bytes are not
            // printed.
            if (p->eio_left > 0) {
                --p->eio_left;
                tulm_log("print write failed with EIO");
                return tulm_fail(EIO);
            }
            tulm_print_take(p, this, data, n);
            break;
        case TN_STREAM:
            // Opened on the first write. For example, the third stream node opened writes
            // <name>.stream3.
            if (stream_fd < 0)
                stream_fd =
                    ::open(tulm_file(p->name + ".stream" + std::to_string(stream_no)).c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            sim_write_all(stream_fd, data, n);
            break;
        case TN_HTTP:
            // Once the headers end, the whole buffer is dropped, including any bytes after the
            // blank line, and the same page is queued whatever the request was.
            pending.append(reinterpret_cast<const char*>(data), n);
            if (pending.find("\r\n\r\n") != std::string::npos) {
                pending.clear();
                char head[160];
                snprintf(
                    head, sizeof head,
                    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
                    strlen(TULM_HTTP_PAGE));
                tulm_give(this, std::string(head) + TULM_HTTP_PAGE);
                tulm_log("http page");
            }
            break;
        case TN_SNMP_H2P: {
            pending.append(reinterpret_cast<const char*>(data), n);
            std::string pdu;
            while (sim_ber_take(&pending, &pdu)) tulm_give(this, p->mib.snmp_answer(pdu));
            break;
        }
        // Bytes written here answer the printer's requests. They are only logged, once as hex and
        // once described, and nothing is queued back.
        case TN_SNMP_P2H: {
            pending.append(reinterpret_cast<const char*>(data), n);
            std::string pdu;
            while (sim_ber_take(&pending, &pdu)) {
                std::string hex;
                // Two hex digits plus the terminating NUL.
                char two[3];
                for (unsigned char c : pdu) {
                    snprintf(two, sizeof two, "%02x", c);
                    hex += two;
                }
                tulm_log("p2h answer %s", hex.c_str());
                tulm_log("p2h answer %s", SimMibAgent::describe(pdu).c_str());
            }
            break;
        }
    }
    return static_cast<ssize_t>(n);
}

int TulmNodeFile::ioctl(int, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(tulm_mutex());
    TulmPrinter* p = g_printer;
    if (dead || !p || p->gone) return static_cast<int>(tulm_fail(ENODEV));
    // Reports the queued bytes; on the control node this is always 0.
    if (request == FIONREAD) {
        if (!p->plugged) return static_cast<int>(tulm_fail(ENODEV));
        *static_cast<int*>(arg) = static_cast<int>(in.size());
        return 0;
    }
    // Queue-limit requests are matched by number alone, on any node kind, even while unplugged.
    // They are logged with the 32-bit value from arg and then accepted.
    static const struct {
        unsigned long request;
        const char* name;
    } limits[] = {
        {0x40044409, "print h2p"}, {0x40044405, "stream h2p"}, {0x40044407, "stream p2h"}};
    for (const auto& l : limits) {
        if (l.request != request) continue;
        tulm_log("qlimit %s %s %u", NODE_NAMES[kind], l.name, *static_cast<const uint32_t*>(arg));
        return 0;
    }
    return static_cast<int>(tulm_fail(ENOTTY));
}

// Removes the node from the printer's list so no later update touches its closed descriptors, then
// closes the simulation's descriptors before the host's.
int TulmNodeFile::close(int host_fd) {
    std::lock_guard<std::mutex> lock(tulm_mutex());
    if (g_printer) {
        auto& v = g_printer->files;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    if (stream_fd >= 0) ::close(stream_fd);
    if (peer >= 0) ::close(peer);
    int r = ::close(host_fd);
    fd = peer = stream_fd = -1;
    return r;
}

// Claims every path under the prefix, even unknown node names; tulm_open then answers ENOENT.
bool tulm_claims(std::string_view path) {
    return path.starts_with(PREFIX);
}

int tulm_open(std::string_view path, int flags, SimDevice** dev) {
    // Started before the lock is taken, so the first open of a board root reads its placement.
    tulm_sim_start();
    std::string node(path.substr(strlen(PREFIX)));
    int kind = -1;
    for (int i = 0; i < static_cast<int>(sizeof NODE_NAMES / sizeof NODE_NAMES[0]); ++i)
        if (node == NODE_NAMES[i]) kind = i;
    std::lock_guard<std::mutex> lock(tulm_mutex());
    TulmPrinter* p = g_printer;
    // ENOENT is returned both when nothing is placed and for an unknown name. ENODEV is returned
    // while gone or unplugged, which stops even the control node from opening.
    if (!p || kind < 0) return static_cast<int>(tulm_fail(ENOENT));
    if (p->gone || !p->plugged) return static_cast<int>(tulm_fail(ENODEV));
    int pair[2];
    // Nonblocking, so token writes, drains and filling never wait while the mutex is held.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    auto* f = new TulmNodeFile;
    f->kind = static_cast<TulmNodeKind>(kind);
    f->fd = pair[0];
    f->peer = pair[1];
    f->flags = flags;
    if (f->kind == TN_STREAM) f->stream_no = ++p->streams_opened;
    p->files.push_back(f);
    // Sets the readiness at once; a control node is readable from the start.
    tulm_update_ready(f);
    tulm_log("open %s%s", node.c_str(),
             (flags & O_ACCMODE) == O_WRONLY   ? " write-only"
             : (flags & O_ACCMODE) == O_RDONLY ? " read-only"
                                               : " read-write");
    *dev = f;
    return f->fd;
}

const SimDriver tulm_driver = {PREFIX, tulm_open, tulm_claims};

// Parses "<name> [id=<ID>]". The name ends at the first blank before " id=", and the ID takes the
// rest of the line verbatim. For example, "p1 id=MFG:X;MDL:Y;" gives name p1 and ID
// "MFG:X;MDL:Y;".
void tulm_place(const std::string& line) {
    auto* p = new TulmPrinter;
    size_t id = line.find(" id=");
    std::string head = line.substr(0, id);
    p->name = head.substr(0, head.find_first_of(" \t"));
    p->device_id = id != std::string::npos ? line.substr(id + 4)
                                           : "MFG:Tessane;MDL:Sim OSVA;CMD:PJL,OSVA;CLS:PRINTER;";
    p->mib.log = [](const std::string& s) { tulm_log("%s", s.c_str()); };
    // A trap goes out only while the host has the trap channel open.
    p->mib.trap = [](const std::string& pdu) { tulm_give(tulm_find_kind(TN_TRAP_P2H), pdu); };
    SimMibAgent::Value v;
    v.text = true;
    v.octets = p->device_id;
    // Publishes the device ID as a text object of the management agent.
    p->mib.objects[{1, 3, 6, 1, 4, 1, 25816, 3, 2, 1, 1}] = v;
    p->pjl.name = "tulm-" + p->name;
    p->pjl.device_id = p->device_id;
    g_printer = p;
}

}  // namespace

void tulm_sim_register() {
    sim_register(&tulm_driver);
}

int tulm_sim_start() {
    // One printer: the first placement line.
    return sim_run_start(&g_tulm_run, tulm_sim_stop, [](const std::string& line) {
        if (!g_printer) tulm_place(line);
    });
}

void tulm_sim_stop() {
    // The release is given tulm_update_ready, the same readiness refresh used everywhere else.
    sim_run_stop(&g_tulm_run, [] { sim_release_printer(&g_printer, tulm_update_ready); });
}

// Strips trailing CR and LF and leading blanks. It then drops the printer's name only when a space
// or the end follows it, so "p1 eio 3" gives cmd eio and arg "3", while "p1x eio" gives cmd "p1x"
// and fails. Returns -1 when no printer is placed.
int tulm_sim_control(const char* text) {
    std::lock_guard<std::mutex> lock(tulm_mutex());
    TulmPrinter* p = g_printer;
    if (!p) return -1;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return 0;
    line = line.substr(a);
    if (line.compare(0, p->name.size(), p->name) == 0 &&
        (line.size() == p->name.size() || line[p->name.size()] == ' ')) {
        size_t s = line.find_first_not_of(" \t", p->name.size());
        line = s == std::string::npos ? "" : line.substr(s);
    }
    size_t e = line.find_first_of(" \t");
    std::string cmd = line.substr(0, e);
    std::string arg;
    if (e != std::string::npos) {
        size_t s = line.find_first_not_of(" \t", e);
        if (s != std::string::npos) arg = line.substr(s);
    }
    // Logged before the command is checked, so rejected commands appear as well.
    tulm_log("control %s", line.c_str());
    long long n = 0;
    if (cmd == "ebusy") {
        if (arg != "forever" && arg != "off" && !sim_number(arg, 0, INT_MAX, &n)) return -1;
        // "ebusy 0" stores the current time as the deadline, so busy() is false at once.
        p->busy_until_ms = arg == "forever" ? -1 : arg == "off" ? 0 : sim_now_ms() + n;
    } else if (cmd == "hold") {
        p->hold = true;
    } else if (cmd == "release" || cmd == "accept") {
        p->hold = false;
    } else if (cmd == "eio") {
        // With no argument one write fails; "eio 0" clears the count.
        n = 1;
        if (!arg.empty() && !sim_number(arg, 0, INT_MAX, &n)) return -1;
        p->eio_left = static_cast<int>(n);
    } else if (cmd == "unplug") {
        p->plugged = false;
    } else if (cmd == "plug") {
        p->plugged = true;
    } else if (cmd == "gone") {
        p->gone = true;
    } else if (cmd == "return") {
        p->gone = false;
    } else if (cmd == "mib") {
        if (p->mib.control(arg) != 0) return -1;
    } else if (cmd == "trap" && arg.compare(0, 6, "flood ") == 0) {
        // A burst of cover traps, the fault toggled with each; the last
        // one leaves the table as it says.
        if (!sim_number(arg.substr(6), 0, 100000, &n)) return -1;
        std::string burst;
        // The cover flag toggles once per trap. Starting from false, n=3 gives true, false, true,
        // so the table ends at 1.
        for (int i = 0; i < n; ++i) {
            p->mib.cover = !p->mib.cover;
            p->mib.objects[{1, 3, 6, 1, 4, 1, 4871, 4, 1, 1, 2, 1}].number = p->mib.cover ? 1 : 0;
            burst += p->mib.trap_pdu(3, 1);
        }
        // The burst goes in one chunk, so it is lost whole if it would pass IN_MAX or no trap node
        // is open.
        tulm_give(tulm_find_kind(TN_TRAP_P2H), burst);
    } else if (cmd == "trap") {
        std::string bytes;
        if (!sim_unhex(arg, &bytes)) return -1;
        tulm_give(tulm_find_kind(TN_TRAP_P2H), bytes);
    } else if (cmd == "request") {
        std::string pdu = p->mib.request_pdu(arg);
        // An empty PDU means request_pdu did not accept the argument.
        if (pdu.empty()) return -1;
        tulm_give(tulm_find_kind(TN_SNMP_P2H), pdu);
    } else if (cmd == "p2h") {
        std::string bytes;
        if (!sim_unhex(arg, &bytes)) return -1;
        tulm_give(tulm_find_kind(TN_SNMP_P2H), bytes);
    } else {
        return -1;
    }
    // Only reached by a command that succeeded.
    update_all();
    return 0;
}
