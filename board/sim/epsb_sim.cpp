// The simulated Epson interface card driver and the printer behind it.
#include "board/sim/epsb_sim.h"

#include <fcntl.h>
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
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/sim_device.h"
#include "board/sim/sim_mib_agent.h"
#include "board/sim/sim_printer.h"
#include "board/wire.h"

namespace {

// Each kind is the index of its path in NODE_PATHS. epsb_open relies on this order, and kinds from
// N_CONTROL on exist only in d4 mode.
enum NodeKind { N_MNCMD, N_OPCMD, N_DATA, N_CONTROL, N_MIB, N_TRAP, N_PRINT };
const char* const NODE_PATHS[] = {
    "/dev/epsb/mncmd",    "/dev/epsb/opcmd",     "/dev/epsb/data",      "/dev/dot4/epsb/control",
    "/dev/dot4/epsb/mib", "/dev/dot4/epsb/trap", "/dev/dot4/epsb/print"};
// Must equal the number of entries in NODE_PATHS, because epsb_open loops this many times.
constexpr int KINDS = 7;

// Set from a placement's mode= word. "plain" and "emulate" pick their modes, and any other word
// means M_D4.
enum Mode { M_D4, M_PLAIN, M_EMULATE };

struct EpsbFile;

// The one simulated card is g_card. "files" lists its open nodes, and find_kind searches that
// list.
struct EpsbCard {
    std::string name;
    Mode mode = M_D4;
    std::string identity;
    std::string device_id;
    // The control command "status" replaces this, and it is also loaded into the management
    // objects.
    std::string status = "@BDC ST2\r\nST:04;ER:00;IG:0105,0203;CD:01000000000012ab;";
    // Set through an ioctl on the mncmd node, which keeps only its low byte. The power query reads
    // bit 7.
    uint32_t control = 0;  // the driver's control byte
    // Command 20 answers with status 0x60 this many times before it answers with 0x20.
    int busy_left = 0;
    bool silent = false;
    // -1 means unset. Otherwise the next operation reply is replaced by a frame that declares this
    // many bytes.
    int frame_next = -1;
    bool printopen_never = false;
    bool mib_silent = false;
    bool hangup = false;
    std::string answer;  // the pending maintenance command's answer
    std::deque<std::string> traps;
    SimMibAgent mib;
    // Opened on the first print data and then kept open.
    int out_fd = -1;
    std::vector<EpsbFile*> files;
};

// Each open node is one end of a socketpair given to the host. The other end, "peer", holds one
// token byte while the node has something to read, so the host's poll wakes. "in" holds bytes to
// read, and "pending" holds written bytes not yet parsed.
struct EpsbFile : SimDevice {
    NodeKind kind = N_MNCMD;
    int fd = -1;
    int peer = -1;
    bool token = false;
    bool dead = false;
    std::deque<uint8_t> in;
    std::string pending;

    ssize_t read(int fd, void* buf, size_t n) override;
    ssize_t write(int fd, const void* buf, size_t n) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int close(int fd) override;
};

std::mutex& sim_mutex() {
    static std::mutex* m = new std::mutex;  // the control thread may outlive exit
    return *m;
}
EpsbCard* g_card = nullptr;
SimRun g_run("/sim/epsb", "printer", "epsb sim", epsb_sim_control, sim_mutex);

std::string sim_file(const std::string& name) {
    return sim_run_file(&g_run, name);
}

void epsb_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void epsb_log(const char* fmt, ...) {
    // Nothing is logged before the run has a root directory and a card.
    if (g_run.root.empty() || !g_card) return;
    va_list ap;
    va_start(ap, fmt);
    sim_log_to(sim_file(g_card->name + ".log"), fmt, ap);
    va_end(ap);
}

ssize_t fail(int err) {
    errno = err;
    return -1;
}

std::string hex(const std::string& s) {
    std::string h;
    char two[4];
    for (unsigned char c : s) {
        snprintf(two, sizeof two, "%02x", c);
        h += two;
    }
    return h;
}

bool readable(const EpsbFile* f) {
    const EpsbCard* c = g_card;
    // A dead node, or one left without a card, counts as readable, so a waiting reader wakes and
    // gets ENODEV.
    if (!c || f->dead) return true;
    if (f->kind == N_CONTROL) return c->hangup;
    if (f->kind == N_TRAP) return !c->traps.empty();
    return !f->in.empty();
}

void update_ready(EpsbFile* f) {
    bool r = readable(f);
    // At most one token is kept. For example, data arriving writes 'r' to peer, and the read that
    // empties "in" takes the token back from fd.
    if (r && !f->token) {
        char t = 'r';
        f->token = ::write(f->peer, &t, 1) == 1;
    } else if (!r && f->token) {
        char t;
        if (::read(f->fd, &t, 1) == 1) f->token = false;
    }
}

EpsbFile* find_kind(NodeKind kind) {
    if (!g_card) return nullptr;
    // Only the first live node of a kind gets data. A second open of the same path gets nothing.
    for (EpsbFile* f : g_card->files)
        if (f->kind == kind && !f->dead) return f;
    return nullptr;
}

void give(NodeKind kind, const std::string& bytes) {
    EpsbFile* f = find_kind(kind);
    // Bytes for a kind with no open node are dropped.
    if (!f) return;
    f->in.insert(f->in.end(), bytes.begin(), bytes.end());
    update_ready(f);
}

std::string frame(const std::string& data, uint8_t status) {
    // A frame is 0x80, a little-endian length, the data and a status byte. For example, the
    // 14-byte identity "VP,D4,SPD0fast" makes an 18-byte frame.
    std::string s(1, '\x80');
    append_le16(s, static_cast<uint16_t>(data.size()));
    return s + data + static_cast<char>(status);
}

// --- The printer's traps -------------------------------------------------------------

// The card's objects, 1.3.6.1.4.1.1248.1.3.2.1. + rest (each below 128).
std::string card_oid(std::initializer_list<int> rest) {
    std::string s("\x2b\x06\x01\x04\x01\x89\x60\x01\x03\x02\x01", 11);
    for (int v : rest) s += static_cast<char>(v);
    return sim_ber_tlv(6, s);
}

std::string trap(const std::string& enterprise, int generic, int specific,
                 const std::string& varbinds) {
    // This builds an SNMPv1 Trap-PDU (tag 0xA4): enterprise, a zero agent address, generic and
    // specific codes as one-byte integers, time 0, and the varbind list.
    std::string body = enterprise + sim_ber_tlv(0x40, std::string(4, '\0')) +
                       sim_ber_tlv(2, std::string(1, static_cast<char>(generic))) +
                       sim_ber_tlv(2, std::string(1, static_cast<char>(specific))) +
                       sim_ber_tlv(0x43, std::string(1, '\0')) + sim_ber_tlv(0x30, varbinds);
    return sim_ber_tlv(0xA4, body);
}

void send_trap(EpsbCard* c, const std::string& t) {
    c->traps.push_back(t);
    epsb_log("trap sent %s", hex(t).c_str());
    if (EpsbFile* f = find_kind(N_TRAP)) update_ready(f);
}

// --- The operation and maintenance exchanges --------------------------------------

void op_command(EpsbCard* c, uint8_t command) {
    // Each byte written to opcmd is one command, and it is logged even when silent suppresses the
    // answer.
    epsb_log("command %d", command);
    if (c->silent) return;
    std::string reply;
    if (command == 3) {
        // Emulate mode answers identity with one byte instead of a frame.
        reply = c->mode == M_EMULATE ? std::string(1, '\xe4') : frame(c->identity, 0x20);
    } else if (command == 20) {
        if (c->busy_left > 0) {
            --c->busy_left;
            reply = frame("", 0x60);
        } else {
            reply = frame("", 0x20);
            give(N_MNCMD, std::string(1, '\x15'));  // request 21: the command frame
            epsb_log("request 21");
        }
    } else if (command == 21) {
        // The answer is handed out once and then cleared, so a repeated 21 gets an empty frame.
        reply = frame(c->answer, 0x20);
        c->answer.clear();
    } else {
        reply = frame("", 0x20);
    }
    // The override applies to whatever command comes next, then resets to -1.
    if (c->frame_next >= 0) {
        int n = c->frame_next;
        c->frame_next = -1;
        reply = std::string(1, '\x80');
        append_le16(reply, static_cast<uint16_t>(n));
        reply += std::string(static_cast<size_t>(n), 'x') + '\x20';
        epsb_log("frame declaring %d bytes", n);
    }
    give(N_OPCMD, reply);
}

void mn_written(EpsbCard* c, EpsbFile* f) {
    std::string& p = f->pending;
    // Whole records are parsed until pending runs short, and the rest stays for the next write. A
    // maintenance record is 0x95, a little-endian length, the command and one more byte. For
    // example, a 3-byte command takes 7 bytes.
    while (!p.empty()) {
        uint8_t head = static_cast<uint8_t>(p[0]);
        if (head == 0x95) {
            if (p.size() < 3) return;
            size_t n = static_cast<uint8_t>(p[1]) | static_cast<uint8_t>(p[2]) << 8;
            if (p.size() < 3 + n + 1) return;
            std::string command = p.substr(3, n);
            p.erase(0, 3 + n + 1);
            epsb_log("maintenance %s", hex(command).c_str());
            // Command 00 00 00 is answered with five zero bytes and the device ID. Command 01 00
            // 00 gets its own bytes and the status, and any other command is answered with itself.
            if (command == std::string("\0\0\0", 3))
                c->answer = std::string("\0\0\0\0\0", 5) + c->device_id;
            else if (command == std::string("\x01\0\0", 3))
                c->answer = std::string("\x01\0\0", 3) + c->status;
            else
                c->answer = command;
            give(N_MNCMD, std::string(1, '\x14'));  // request 20: done
            epsb_log("request 20");
        } else if (p.size() >= 4 && p.compare(0, 4, "\x94\x00\x00\x34", 4) == 0) {
            p.erase(0, 4);
            epsb_log("answer 20");
        } else if (p.size() >= 4 && p.compare(0, 4, "\x91\x00\x00\x31", 4) == 0) {
            p.erase(0, 4);
            epsb_log("answer 1");
        } else if (head == 0x82) {
            // The record is 67 bytes, and the 63 bytes after its first three are logged as text.
            if (p.size() < 67) return;
            epsb_log("answer 2 %s", p.substr(3, 63).c_str());
            p.erase(0, 67);
        } else {
            // An unknown byte is logged and skipped, so parsing continues at the next one.
            epsb_log("answer %02x", head);
            p.erase(0, 1);
        }
    }
}

void print_take(EpsbCard* c, const void* data, size_t n) {
    if (c->out_fd < 0)
        c->out_fd = ::open(sim_file(c->name + ".out").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    sim_write_all(c->out_fd, data, n);
}

ssize_t EpsbFile::read(int, void* buf, size_t n) {
    std::lock_guard<std::mutex> lock(sim_mutex());
    EpsbCard* c = g_card;
    if (dead || !c) return fail(ENODEV);
    // The control node never has data. It reports EAGAIN until "hangup", then ENOLINK.
    if (kind == N_CONTROL) return c->hangup ? fail(ENOLINK) : fail(EAGAIN);
    if (kind == N_TRAP) {
        if (c->traps.empty()) return fail(EAGAIN);
        std::string t = c->traps.front();
        c->traps.pop_front();
        // Each read takes one whole trap. If the buffer is shorter, it gets the start, and the
        // rest is not kept.
        size_t k = std::min(n, t.size());
        memcpy(buf, t.data(), k);
        update_ready(this);
        return static_cast<ssize_t>(k);
    }
    if (in.empty()) return fail(EAGAIN);
    size_t k = std::min(n, in.size());
    std::copy(in.begin(), in.begin() + static_cast<long>(k), static_cast<uint8_t*>(buf));
    in.erase(in.begin(), in.begin() + static_cast<long>(k));
    update_ready(this);
    return static_cast<ssize_t>(k);
}

ssize_t EpsbFile::write(int, const void* buf, size_t n) {
    std::lock_guard<std::mutex> lock(sim_mutex());
    EpsbCard* c = g_card;
    if (dead || !c) return fail(ENODEV);
    const char* data = static_cast<const char*>(buf);
    switch (kind) {
        case N_OPCMD:
            for (size_t i = 0; i < n; ++i) op_command(c, static_cast<uint8_t>(data[i]));
            break;
        case N_MNCMD:
            pending.append(data, n);
            mn_written(c, this);
            break;
        case N_DATA:
        case N_PRINT:
            print_take(c, data, n);
            break;
        case N_MIB: {
            pending.append(data, n);
            std::string pdu;
            // Each whole BER element is taken from pending, and any unfinished element waits for
            // more writes. With mib_silent set, requests are dropped without an answer.
            while (sim_ber_take(&pending, &pdu)) {
                if (c->mib_silent) {
                    epsb_log("mib request not answered");
                    continue;
                }
                std::string reply = c->mib.snmp_answer(pdu);
                in.insert(in.end(), reply.begin(), reply.end());
            }
            update_ready(this);
            break;
        }
        case N_TRAP:
            // The two bytes c2 00 are logged as a trap acknowledgement, and anything else is
            // logged in hex.
            if (n == 2 && data[0] == '\xc2' && data[1] == 0)
                epsb_log("trap ack");
            else
                epsb_log("trap node took %s", hex(std::string(data, n)).c_str());
            break;
        case N_CONTROL:
            return fail(EBADF);
    }
    return static_cast<ssize_t>(n);
}

int EpsbFile::ioctl(int, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(sim_mutex());
    EpsbCard* c = g_card;
    if (dead || !c) return static_cast<int>(fail(ENODEV));
    auto* v = static_cast<uint32_t*>(arg);
    // The print node accepts only this one request. Every other node except mncmd refuses all
    // requests with ENOTTY.
    if (kind == N_PRINT && request == 0xC0044401) {
        epsb_log("ioctl preamble %u", *v);
        return 0;
    }
    if (kind != N_MNCMD) return static_cast<int>(fail(ENOTTY));
    switch (request) {
        case 0xC004450A:
            *v = c->control;
            break;
        case 0xC0044509:
            c->control = *v & 0xff;
            epsb_log("ioctl control %02x", c->control);
            return 0;
        case 0xC004450C:
            // Bit 0: the interface is switched off (its control bit 7 clear
            // after it was on).
            *v = (c->control & 0x80) ? 0 : 1;
            return 0;
        case 0xC004450B:
        case 0xC004450D:
        case 0xC004450E:
        case 0xC004450F:
        case 0xC0044510:
            // These requests succeed and are logged but change nothing.
            break;
        default:
            return static_cast<int>(fail(ENOTTY));
    }
    epsb_log("ioctl %lx", request);
    return 0;
}

int EpsbFile::close(int host_fd) {
    std::lock_guard<std::mutex> lock(sim_mutex());
    if (g_card) {
        auto& v = g_card->files;
        // The node leaves the card's list, so find_kind no longer offers it. Both socket ends are
        // closed.
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    if (peer >= 0) ::close(peer);
    int r = ::close(host_fd);
    fd = peer = -1;
    return r;
}

bool epsb_claims(std::string_view path) {
    return path.starts_with("/dev/epsb/") || path.starts_with("/dev/dot4/epsb/");
}

int epsb_open(std::string_view path, int, SimDevice** dev) {
    epsb_sim_start();
    int kind = -1;
    for (int i = 0; i < KINDS; ++i)
        if (path == NODE_PATHS[i]) kind = i;
    std::lock_guard<std::mutex> lock(sim_mutex());
    EpsbCard* c = g_card;
    if (!c || kind < 0) return static_cast<int>(fail(ENOENT));
    // Dot4 nodes exist only in d4 mode, and other modes report ENODEV.
    if (kind >= N_CONTROL && c->mode != M_D4) return static_cast<int>(fail(ENODEV));
    int pair[2];
    // The host's end is nonblocking, so draining a token never blocks.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    auto* f = new EpsbFile;
    f->kind = static_cast<NodeKind>(kind);
    f->fd = pair[0];
    f->peer = pair[1];
    c->files.push_back(f);
    // A node opened while data is already queued, such as traps, becomes readable at once.
    update_ready(f);
    epsb_log("open %s", NODE_PATHS[kind]);
    *dev = f;
    return f->fd;
}

const SimDriver epsb_driver = {"/dev/epsb/", epsb_open, epsb_claims};

// The placement line names the card, then may give mode=, identity= and id=. identity= takes the
// rest of the line up to " id=", and id= takes the rest of the line. For example, "card1
// mode=plain identity=VP id=MFG:X;" gives card1, plain, "VP" and "MFG:X;".
void place(const std::string& line) {
    auto* c = new EpsbCard;
    size_t id = line.find(" id=");
    std::string head = line.substr(0, id);
    c->name = head.substr(0, head.find_first_of(" \t"));
    size_t m = head.find(" mode=");
    std::string mode =
        m == std::string::npos ? "d4" : head.substr(m + 6, head.find(' ', m + 6) - m - 6);
    c->mode = mode == "plain" ? M_PLAIN : mode == "emulate" ? M_EMULATE : M_D4;
    size_t ident = head.find(" identity=");
    c->identity = ident == std::string::npos ? (c->mode == M_D4 ? "VP,D4,SPD0fast" : "VP,SPD0fast")
                                             : head.substr(ident + 10);
    c->device_id = id != std::string::npos
                       ? line.substr(id + 4)
                       : "MFG:EPSON;CMD:ESCPL2,BDC,D4;MDL:Sim Typ-B;CLS:PRINTER;";
    c->mib.log = [](const std::string& s) { epsb_log("%s", s.c_str()); };
    c->mib.epson_objects(c->device_id, c->status);
    c->mib.on_set = [c](const std::vector<unsigned>& o, const std::string& value) {
        static const std::vector<unsigned> print_switch = {1, 3, 6, 1, 4, 1, 1248,
                                                           1, 3, 2, 1, 2, 1, 0};
        // Only a set of this object to the encoded integer 1 matters. Unless "printopen never" is
        // set, it answers with a trap.
        if (o != print_switch || value != std::string("\x02\x01\x01", 3)) return;
        if (c->printopen_never) {
            epsb_log("print channel not opened");
            return;
        }
        send_trap(c, trap(card_oid({2, 2}), 6, 1, ""));
    };
    g_card = c;
}

int parse_address(const std::string& s, std::string* out) {
    unsigned a, b, c, d;
    char end;
    if (sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return 0;
    *out = std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)};
    return 1;
}

}  // namespace

void epsb_sim_register() {
    sim_register(&epsb_driver);
}

int epsb_sim_start() {
    // One printer: the first placement line.
    return sim_run_start(&g_run, epsb_sim_stop, [](const std::string& line) {
        // Later placement lines are ignored while a card exists.
        if (!g_card) place(line);
    });
}

void epsb_sim_stop() {
    // The card is released, and update_ready runs for the files it still holds.
    sim_run_stop(&g_run, [] { sim_release_printer(&g_card, update_ready); });
}

int epsb_sim_control(const char* text) {
    std::lock_guard<std::mutex> lock(sim_mutex());
    EpsbCard* c = g_card;
    if (!c) return -1;
    std::string line = text;
    // Trailing line ends and spaces are stripped before the command word is split off.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    size_t e = line.find(' ');
    std::string cmd = line.substr(0, e);
    std::string arg = e == std::string::npos ? "" : line.substr(e + 1);
    epsb_log("control %s", line.c_str());
    long long n = 0;
    if (cmd == "busy") {
        if (!sim_number(arg, 0, INT_MAX, &n)) return -1;
        c->busy_left = static_cast<int>(n);
    } else if (cmd == "silent") {
        c->silent = arg != "off";
    } else if (cmd == "frame") {
        if (!sim_number(arg, 0, 0xffff, &n)) return -1;
        c->frame_next = static_cast<int>(n);
    } else if (cmd == "printopen") {
        // Any word other than "never" lets the print switch send its trap again.
        c->printopen_never = arg == "never";
    } else if (cmd == "mib") {
        if (arg == "silent" || arg == "normal")
            c->mib_silent = arg == "silent";
        else if (c->mib.control(arg) != 0)
            return -1;
    } else if (cmd == "status") {
        c->status = arg;
        // The management objects are rebuilt so they report the new status.
        c->mib.epson_objects(c->device_id, c->status);
    } else if (cmd == "hangup") {
        // The hangup cannot be undone; the control node reports ENOLINK from then on.
        c->hangup = true;
        if (EpsbFile* f = find_kind(N_CONTROL)) update_ready(f);
    } else if (cmd == "trap") {
        size_t s = arg.find(' ');
        std::string what = arg.substr(0, s);
        std::string value = s == std::string::npos ? "" : arg.substr(s + 1);
        std::string address;
        // Address, mask and gateway select object 3, 4 or 5. The value is sent as an IpAddress
        // (tag 0x40) in a one-variable trap.
        int object = what == "address" ? 3 : what == "mask" ? 4 : what == "gateway" ? 5 : 0;
        if (object) {
            if (!parse_address(value, &address)) return -1;
            send_trap(c, trap(card_oid({5}), 6, 1,
                              sim_ber_tlv(
                                  0x30, card_oid({5, 1, object, 0}) + sim_ber_tlv(0x40, address))));
        } else if (what == "method") {
            // The method is sent as a one-byte signed integer, so it must lie in -128..127.
            if (!sim_number(value, -128, 127, &n)) return -1;
            send_trap(c, trap(card_oid({5}), 6, 1,
                              sim_ber_tlv(
                                  0x30, card_oid({5, 1, 2, 0}) +
                                            sim_ber_tlv(2, std::string(1, static_cast<char>(n))))));
        } else if (what == "statuspage") {
            send_trap(c, trap(card_oid({5}), 6, 5, ""));
        } else if (what == "raw") {
            std::string bytes;
            // Raw hex is queued as the whole trap, as given, without checking its contents.
            if (!sim_unhex(value, &bytes)) return -1;
            send_trap(c, bytes);
        } else {
            return -1;
        }
    } else {
        return -1;
    }
    return 0;
}
