// The simulated printer's IEEE 1284.4 side: packet parsing, the answers to
// the host's commands, the printer's own commands, its channels with their
// credit, and its services (print, management, echo, HTTP).
#include "board/sim/dot4_sim_peer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <vector>

#include "board/sim/sim_mib_agent.h"
#include "board/sim/sim_printer.h"
#include "board/wire.h"

namespace {

constexpr int GRANT = 4;             // credit granted to the host at a time
// Host packets may be up to this size, header included. OpenChannel caps the host's requested size
// here and sends the capped value back in its reply. For example, a request for 32000 is answered
// with 16390.
constexpr int PEER_MAX_H2P = 16390;  // largest host-to-printer packet accepted
// This is the host-side socket the printer uses for the channel opened by the "echo" control
// command. data() treats any packet with this psid as returning echo text, not as service traffic.
constexpr int ECHO_HOST_SOCKET = 7;

struct Service {
    const char* name;
    int socket;
};

// dot4_sim_create picks one table per variant. socket_of and name_of search it in order, and the
// first match wins. No entry uses socket 0, so 0 can mean "no such service".
const Service HP_SERVICES[] = {{"HP-MESSAGE", 1}, {"PRINT", 2}, {"HP-SCAN", 3}, {"ECHO", 4}};
const Service EPSON_SERVICES[] = {
    {"EPSON-CTRL", 2}, {"EPSON-MIB", 3}, {"EPSON-DATA", 0x40}, {"ECHO", 4}};
const Service OSVA_SERVICES[] = {{"OSVA-PRINT", 0x10},    {"OSVA-HTTP", 0x11},
                                 {"OSVA-SNMP-H2P", 0x12}, {"OSVA-SNMP-P2H", 0x13},
                                 {"OSVA-TRAP-P2H", 0x14}, {"ECHO", 0x15}};

// Served whole on OSVA-HTTP for any request, once a blank line ends the request's head.
const char* const HTTP_PAGE =
    "<html><head><title>Simulated OSVA printer</title></head>"
    "<body><h1>Simulated OSVA printer</h1><p>Ready.</p></body></html>\n";

}  // namespace

// A channel is stored in Dot4SimPeer::channels under its printer socket. Its psid must also match
// before a data packet is accepted on it.
struct Dot4SimChannel {
    int psid = 0, ssid = 0;
    // pump() sends pieces of at most p2h - 6 bytes. data() only logs packets longer than h2p.
    int h2p = 0, p2h = 0;      // packet sizes, header included
    int host_credit = 0;       // packets the host may still send
    int peer_credit = 0;       // packets the printer may still send
    bool asked = false;        // a CreditRequest of the printer is unanswered
    bool host_waits = false;   // the host asked for credit while it was withheld
    bool open = false;         // printer-opened channels: once the host answered
    bool close_after = false;  // close once the queued data is sent
    std::string out;           // data waiting for the printer's credit
    // Bytes of an OSVA-HTTP request are gathered here until "\r\n\r\n" arrives.
    std::string http_request;
    // Set after the first print packet, so only that packet is logged.
    bool logged_data = false;
};

struct Dot4SimPeer {
    std::string variant;
    Dot4SimLinks links;
    // Points into one of the static service tables, so it is never freed.
    const Service* services = nullptr;
    int service_count = 0;
    // Selects the Epson form of the protocol. OpenChannel and CreditRequest must then be longer,
    // and the OpenChannel reply has no outstanding-credit field. Init revision 0x10 is used
    // instead of 0x20, and the printer's CreditRequest gets an extra 0xffff.
    bool epson = false;
    // Session state.
    bool session = false;
    // Host bytes that do not yet make a whole packet. dot4_sim_take appends to this buffer and
    // removes each packet it parses.
    std::vector<uint8_t> in;
    std::map<int, Dot4SimChannel> channels;  // by printer socket (SSID)
    // An accepted OpenChannel for that socket moves these bytes into the new channel's queue,
    // right after the reply.
    std::map<int, std::string> waiting;      // data for a service whose channel is closed
    // data() compares what came back with what was sent once at least as many bytes have returned.
    std::string echo_sent, echo_back;
    // Behaviour set by control commands.
    bool silent = false;
    // While set, OpenChannel and CreditRequest grant no credit and mark the channel host_waits.
    // "credit give" later sends a Credit command for each such channel.
    bool hold = false;
    // socket_of and name_of then find nothing, so every OpenChannel fails with result 1.
    // print_socket does not check this flag.
    bool no_services = false;
    // A nonzero value becomes the result of every OpenChannel, and no channel is recorded.
    int open_result = 0;
    // Counted in data() and never reset, not even by reset().
    int violations = 0;
    // Nonzero only while links.deliver runs. Host bytes written during that call make
    // dot4_sim_take return false instead of entering the parser again.
    int delivering = 0;
    SimMibAgent mib;  // the management objects behind HP-MESSAGE and OSVA-SNMP-H2P

    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int socket_of(const std::string& name) const;
    const char* name_of(int socket) const;
    int print_socket() const;
    void send_packet(int psid, int ssid, const std::string& body, int credit = 0);
    void send_command(int code, const std::string& rest);
    void reply(int code, int result, const std::string& rest);
    void handle(const uint8_t* p, int len);
    void transaction(const uint8_t* p, int len);
    void host_reply(const uint8_t* b, int blen);
    void data(const uint8_t* p, int len);
    void pump(Dot4SimChannel& c);
    void queue(int ssid, const std::string& bytes);
    // Data the printer starts on a service's channel: sent while the host
    // has the channel open, dropped (and logged) otherwise.
    void offer(const char* service, const std::string& bytes);
    void reset();
};

void Dot4SimPeer::log(const char* fmt, ...) {
    // vsnprintf truncates a line to 511 characters.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Every line gets the "dot4 " prefix before it goes to the shared log link.
    links.log(std::string("dot4 ") + line);
}

int Dot4SimPeer::socket_of(const std::string& name) const {
    if (no_services) return 0;
    for (int i = 0; i < service_count; ++i)
        if (name == services[i].name) return services[i].socket;
    return 0;
}

const char* Dot4SimPeer::name_of(int socket) const {
    if (no_services) return nullptr;
    for (int i = 0; i < service_count; ++i)
        if (services[i].socket == socket) return services[i].name;
    return nullptr;
}

// Finds the print service by its known names, whatever no_services says. HP gives 2, Epson 0x40
// and OSVA 0x10; a table without one gives 0.
int Dot4SimPeer::print_socket() const {
    for (int i = 0; i < service_count; ++i) {
        std::string n = services[i].name;
        if (n == "PRINT" || n == "EPSON-DATA" || n == "OSVA-PRINT") return services[i].socket;
    }
    return 0;
}

// The header is six bytes: psid, ssid, a big-endian length that includes the header, a credit byte
// and a zero byte. For example, a 3-byte body is sent with length 9.
void Dot4SimPeer::send_packet(int psid, int ssid, const std::string& body, int credit) {
    std::string p;
    p += static_cast<char>(psid);
    p += static_cast<char>(ssid);
    append_be16(p, static_cast<int>(body.size()) + 6);
    p += static_cast<char>(credit);
    p += '\0';
    links.send(p + body);
}

void Dot4SimPeer::send_command(int code, const std::string& rest) {
    // Commands go on the 0/0 channel, and each one hands the host one credit.
    send_packet(0, 0, std::string(1, static_cast<char>(code)) + rest, 1);
}

void Dot4SimPeer::reply(int code, int result, const std::string& rest) {
    std::string b;
    // A reply carries the command code with bit 7 set, so an OpenChannel reply starts 0x81
    // followed by the result byte.
    b += static_cast<char>(code | 0x80);
    b += static_cast<char>(result);
    send_packet(0, 0, b + rest, 1);
}

// Ends the session but keeps hold, no_services, open_result, violations and the management objects
// as they were set.
void Dot4SimPeer::reset() {
    if (session) log("raw again");
    session = false;
    silent = false;
    in.clear();
    channels.clear();
    waiting.clear();
    echo_sent.clear();
    echo_back.clear();
}

void Dot4SimPeer::queue(int ssid, const std::string& bytes) {
    auto it = channels.find(ssid);
    // A channel that is missing, or opened by the printer and not yet accepted by the host, does
    // not get the data yet. The bytes wait for the next accepted OpenChannel on that socket.
    if (it == channels.end() || !it->second.open) {
        waiting[ssid] += bytes;
        return;
    }
    it->second.out += bytes;
    pump(it->second);
}

void Dot4SimPeer::offer(const char* service, const std::string& bytes) {
    // Unknown service names give socket 0, and no channel uses socket 0, so such data is dropped.
    auto it = channels.find(socket_of(service));
    if (!session || it == channels.end() || !it->second.open) {
        log("no open channel for %s: %zu bytes dropped", service, bytes.size());
        return;
    }
    queue(it->first, bytes);
}

// Sends what the channel has queued, as far as the host's credit goes.
void Dot4SimPeer::pump(Dot4SimChannel& c) {
    // Each packet sent uses one credit from the host. The loop stops when the queue is empty or
    // the credit runs out.
    while (!c.out.empty() && c.open) {
        if (c.peer_credit <= 0) {
            // "asked" makes the request go out once per wait. A Credit command, or a CreditRequest
            // reply with credit in it, calls pump again.
            if (!c.asked) {
                c.asked = true;
                std::string r;
                r += static_cast<char>(c.psid);
                r += static_cast<char>(c.ssid);
                append_be16(r, 1);
                // The Epson form of CreditRequest has two more bytes than the standard one.
                if (epson) append_be16(r, 0xffff);
                log("> credit_request %d/%d", c.psid, c.ssid);
                send_command(0x04, r);
            }
            return;
        }
        // For example, with p2h 518, 1300 queued bytes go out as 512, 512 and 276 bytes, using
        // three credits.
        size_t piece = std::min(c.out.size(), static_cast<size_t>(c.p2h - 6));
        send_packet(c.psid, c.ssid, c.out.substr(0, piece));
        c.out.erase(0, piece);
        --c.peer_credit;
    }
    // The channel stays in the map after this CloseChannel. It is only removed when the host's
    // reply arrives in host_reply.
    if (c.out.empty() && c.close_after && c.open) {
        c.close_after = false;
        std::string r;
        r += static_cast<char>(c.psid);
        r += static_cast<char>(c.ssid);
        log("> close %d/%d", c.psid, c.ssid);
        send_command(0x02, r);
    }
}

void Dot4SimPeer::handle(const uint8_t* p, int len) {
    // Socket pair 0/0 carries commands and replies; every other pair carries channel data.
    // dot4_sim_take only passes packets of at least six bytes.
    if (p[0] == 0 && p[1] == 0) {
        transaction(p, len);
    } else {
        data(p, len);
    }
}

void Dot4SimPeer::data(const uint8_t* p, int len) {
    int psid = p[0], ssid = p[1];
    auto it = channels.find(ssid);
    if (it == channels.end() || it->second.psid != psid) {
        log("< data on unknown channel %d/%d, %d bytes", psid, ssid, len - 6);
        return;
    }
    Dot4SimChannel& c = it->second;
    // A packet with no body costs no credit, for example one that only carries credit in its
    // header.
    if (len - 6 > 0) {
        // A packet sent without credit is counted as a violation but still processed.
        if (c.host_credit <= 0) {
            ++violations;
            log("credit violation on %d/%d (%d bytes)", psid, ssid, len - 6);
        } else {
            --c.host_credit;
        }
    }
    if (len > c.h2p) log("< data on %d/%d beyond its size: %d > %d", psid, ssid, len, c.h2p);
    // The header's credit byte adds to what the printer may send on this channel.
    c.peer_credit += p[4];
    const uint8_t* body = p + 6;
    int n = len - 6;
    if (ssid == print_socket()) {
        if (!c.logged_data) log("< print data on %d/%d", psid, ssid);
        c.logged_data = true;
        // The counter stays raised while the printer core runs, so host writes from inside deliver
        // are not parsed again.
        ++delivering;
        links.deliver(body, static_cast<size_t>(n));
        --delivering;
    } else if (psid == ECHO_HOST_SOCKET) {
        echo_back.append(reinterpret_cast<const char*>(body), static_cast<size_t>(n));
        log("< echo %d bytes (%zu of %zu back)", n, echo_back.size(), echo_sent.size());
        // The result is logged only when the printer itself sent an echo text.
        if (!echo_sent.empty() && echo_back.size() >= echo_sent.size())
            log("echo %s", echo_back == echo_sent ? "complete" : "mismatch");
    } else {
        const char* name = name_of(ssid);
        std::string svc = name ? name : "?";
        log("< data %d/%d %s %d bytes", psid, ssid, svc.c_str(), n);
        if (svc == "ECHO") {
            // The ECHO service sends the host's bytes back unchanged on the same channel.
            c.out.append(reinterpret_cast<const char*>(body), static_cast<size_t>(n));
        } else if (svc == "EPSON-CTRL" && links.epson_ctrl) {
            c.out += links.epson_ctrl(
                std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(n)));
        } else if (svc == "HP-MESSAGE") {
            c.out += mib.hp_answer(
                std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(n)));
        } else if (svc == "OSVA-SNMP-P2H") {
            std::string answer(reinterpret_cast<const char*>(body), static_cast<size_t>(n));
            log("p2h answer %s", SimMibAgent::describe(answer).c_str());
        } else if (svc == "OSVA-SNMP-H2P") {
            c.out += mib.snmp_answer(
                std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(n)));
        } else if (svc == "OSVA-HTTP") {
            c.http_request.append(reinterpret_cast<const char*>(body), static_cast<size_t>(n));
            // Bytes after the blank line are cleared along with the request. The request's content
            // is never examined.
            if (c.http_request.find("\r\n\r\n") != std::string::npos) {
                c.http_request.clear();
                std::string page = HTTP_PAGE;
                char head[160];
                snprintf(
                    head, sizeof head,
                    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
                    page.size());
                c.out += head + page;
                log("> http page");
            }
        }
    }
    // This pump sends any answer queued above. It also sends older queued data that the credit
    // byte in this packet has now unblocked.
    pump(c);
}

void Dot4SimPeer::host_reply(const uint8_t* b, int blen) {
    // A reply from the host to one of the printer's own commands. The code's bit 7 is dropped, and
    // a reply without a result byte logs result -1.
    int code = b[0] & 0x7f;
    int result = blen > 1 ? b[1] : -1;
    log("< reply 0x%02x result %d", b[0], result);
    if (code == 0x01 && blen >= 8 && result == 0) {  // to the printer's OpenChannel
        auto it = channels.find(b[3]);
        if (it != channels.end()) {
            Dot4SimChannel& c = it->second;
            c.open = true;
            int h2p = get_be16(b + 4), p2h = get_be16(b + 6);
            // The host's sizes, which exclude the header, can only shrink the channel. For
            // example, p2h 256 gives min(518, 262) = 262, so pieces of 256 bytes.
            if (h2p > 0) c.h2p = std::min(c.h2p, h2p + 6);
            if (p2h > 0) c.p2h = std::min(c.p2h, p2h + 6);
            pump(c);
        }
    } else if (code == 0x01) {
        // A failed OpenChannel reply removes the channel that the printer had set up.
        channels.erase(blen > 3 ? b[3] : -1);
    } else if (code == 0x02 && blen >= 4) {
        channels.erase(b[3]);
    } else if (code == 0x04 && blen >= 6) {
        auto it = channels.find(b[3]);
        if (it != channels.end()) {
            // Granted nothing: the host's Credit comes later.
            int credit = get_be16(b + 4);
            // With zero credit, "asked" stays set, so pump does not repeat the request. The later
            // Credit command clears it.
            it->second.asked = credit == 0;
            it->second.peer_credit += credit;
            pump(it->second);
        }
    }
}

void Dot4SimPeer::transaction(const uint8_t* p, int len) {
    const uint8_t* b = p + 6;
    int blen = len - 6;
    // A commands packet must have at least a command byte after the header.
    if (blen < 1) {
        log("< empty transaction packet");
        return;
    }
    int code = b[0];
    if (code & 0x80) {
        host_reply(b, blen);
        return;
    }
    // Checks the body length a command needs. A short command is logged and not answered.
    auto need = [&](int n) {
        if (blen >= n) return true;
        log("< command 0x%02x too short: %d bytes", code, len);
        return false;
    };
    switch (code) {
        case 0x00: {  // Init
            if (!need(2)) return;
            log("< init rev 0x%02x", b[1]);
            // Init drops all channels but keeps data waiting in "waiting".
            channels.clear();
            std::string r(1, static_cast<char>(epson ? 0x10 : 0x20));
            reply(code, 0, r);
            log("> init_reply");
            break;
        }
        case 0x01: {  // OpenChannel
            // Only psid, ssid and the two sizes are read. The Epson form just has to be longer.
            if (!need(epson ? 11 : 9)) return;
            int psid = b[1], ssid = b[2];
            int h2p = get_be16(b + 3), p2h = get_be16(b + 5);
            const char* name = name_of(ssid);
            log("< open %d/%d %s %s form, sizes %d/%d", psid, ssid, name ? name : "?",
                blen >= 11 ? "epson" : "standard", h2p, p2h);
            // For example, with no_services set, name is null, so result is 1 unless open_result
            // overrides it.
            int result = open_result ? open_result : (name ? 0 : 1);
            Dot4SimChannel c;
            c.psid = psid;
            c.ssid = ssid;
            c.h2p = std::min(h2p, PEER_MAX_H2P);
            c.p2h = p2h;
            // A channel the host opens is usable at once, unlike one the printer opens.
            c.open = true;
            int credit = hold ? 0 : GRANT;
            // A refused open records nothing, and its reply carries zero sizes and zero credit.
            if (result == 0) {
                c.host_credit = credit;
                c.host_waits = hold;
                // An open on a socket already in use replaces that channel, with fresh credit and
                // an empty queue.
                channels[ssid] = c;
            }
            std::string r;
            r += static_cast<char>(psid);
            r += static_cast<char>(ssid);
            append_be16(r, result == 0 ? c.h2p : 0);
            append_be16(r, result == 0 ? c.p2h : 0);
            if (!epson) append_be16(r, 0);  // maximum outstanding credit
            append_be16(r, result == 0 ? credit : 0);
            reply(code, result, r);
            log("> open_reply %d/%d result %d credit %d", psid, ssid, result,
                result == 0 ? credit : 0);
            // The waiting data is pumped after the reply, so the host sees the reply before any
            // data.
            if (result == 0 && waiting.count(ssid)) {
                channels[ssid].out += waiting[ssid];
                waiting.erase(ssid);
                pump(channels[ssid]);
            }
            break;
        }
        case 0x02: {  // CloseChannel
            if (!need(3)) return;
            log("< close %d/%d", b[1], b[2]);
            auto it = channels.find(b[2]);
            // Result 3 answers a close for a socket with no channel.
            int result = it != channels.end() ? 0 : 3;
            if (it != channels.end()) {
                // What the printer still had for the host waits for the next open.
                if (!it->second.out.empty()) waiting[b[2]] += it->second.out;
                channels.erase(it);
            }
            std::string r;
            r += static_cast<char>(b[1]);
            r += static_cast<char>(b[2]);
            reply(code, result, r);
            break;
        }
        case 0x03: {  // Credit
            if (!need(5)) return;
            int credit = get_be16(b + 3);
            std::string r;
            r += static_cast<char>(b[1]);
            r += static_cast<char>(b[2]);
            if (b[1] == 0 && b[2] == 0) {
                log("< keepalive credit");
            } else {
                log("< credit %d/%d +%d", b[1], b[2], credit);
            }
            auto it = channels.find(b[2]);
            if (it != channels.end()) {
                it->second.peer_credit += credit;
                // Clearing "asked" lets pump send a new CreditRequest when this credit runs out.
                it->second.asked = false;
            }
            // The reply goes before the pump, so it precedes the data that the new credit lets
            // out.
            reply(code, 0, r);
            if (it != channels.end()) pump(it->second);
            break;
        }
        case 0x04: {  // CreditRequest
            if (!need(epson ? 7 : 5)) return;
            auto it = channels.find(b[2]);
            // With hold set, the answer grants 0, and the Credit command comes later from "credit
            // give".
            int credit = 0;
            if (it != channels.end()) {
                if (hold) {
                    it->second.host_waits = true;
                } else {
                    credit = GRANT;
                    it->second.host_credit += credit;
                }
            }
            log("< credit_request %d/%d %s form -> %d", b[1], b[2],
                blen >= 7 ? "epson" : "standard", credit);
            std::string r;
            r += static_cast<char>(b[1]);
            r += static_cast<char>(b[2]);
            append_be16(r, credit);
            reply(code, it != channels.end() ? 0 : 3, r);
            break;
        }
        case 0x08:  // Exit
            log("< exit");
            // The reply goes out before reset(). dot4_sim_take then stops parsing, because the
            // session is over.
            reply(code, 0, "");
            reset();
            break;
        case 0x09: {  // GetSocketID
            // The name is the whole rest of the body. The reply gives the socket and then the name
            // again, with result 1 and socket 0 for an unknown name.
            std::string name(reinterpret_cast<const char*>(b + 1), static_cast<size_t>(blen - 1));
            int socket = socket_of(name);
            log("< get_socket_id %s -> %d", name.c_str(), socket);
            std::string r(1, static_cast<char>(socket));
            reply(code, socket ? 0 : 1, r + name);
            break;
        }
        case 0x0A: {  // GetServiceName
            if (!need(2)) return;
            const char* name = name_of(b[1]);
            log("< get_service_name %d -> %s", b[1], name ? name : "-");
            std::string r(1, static_cast<char>(b[1]));
            // An unknown socket is answered with result 1 and no name.
            reply(code, name ? 0 : 1, r + (name ? name : ""));
            break;
        }
        case 0x7F:
            // A host error packet is only logged. Fields the packet is too short for are shown as
            // -1.
            log("< error %d (about %d/%d)", blen >= 4 ? b[3] : -1, blen >= 2 ? b[1] : -1,
                blen >= 3 ? b[2] : -1);
            break;
        default:
            log("< unknown command 0x%02x", code);
            break;
    }
}

std::shared_ptr<Dot4SimPeer> dot4_sim_create(const std::string& variant, Dot4SimLinks links) {
    auto p = std::make_shared<Dot4SimPeer>();
    p->variant = variant;
    p->links = std::move(links);
    // The callbacks hold a raw pointer to the peer, so they must not run after the shared_ptr's
    // last owner is gone.
    Dot4SimPeer* self = p.get();
    p->mib.log = [self](const std::string& line) { self->log("%s", line.c_str()); };
    if (variant == "osva") {
        p->mib.trap = [self](const std::string& pdu) { self->offer("OSVA-TRAP-P2H", pdu); };
        SimMibAgent::Value id;
        id.text = true;
        id.octets = dot4_sim_device_id(variant);
        // The OSVA variant's object tree starts with its device ID as a text value under this OID.
        p->mib.objects[{1, 3, 6, 1, 4, 1, 25816, 3, 2, 1, 1}] = id;
    }
    if (variant == "hp") {
        p->services = HP_SERVICES;
        p->service_count = sizeof HP_SERVICES / sizeof HP_SERVICES[0];
    } else if (variant == "epson") {
        p->services = EPSON_SERVICES;
        p->service_count = sizeof EPSON_SERVICES / sizeof EPSON_SERVICES[0];
        p->epson = true;
    } else if (variant == "osva") {
        p->services = OSVA_SERVICES;
        p->service_count = sizeof OSVA_SERVICES / sizeof OSVA_SERVICES[0];
    } else {
        // An unknown variant gets null, and the peer built so far is freed with the local
        // shared_ptr.
        return nullptr;
    }
    return p;
}

std::string dot4_sim_device_id(const std::string& variant) {
    if (variant == "hp")
        return "MFG:Hewlett-Packard;MDL:Sim LaserJet;CMD:PJL,PCL,POSTSCRIPT;CLS:PRINTER;"
               "1284.4DL:4d,4e;";
    if (variant == "epson") return "MFG:EPSON;MDL:Sim Stylus;CMD:ESCPL2,BDC,D4,PJL;CLS:PRINTER;";
    // Any variant other than hp and epson gets this ID.
    return "MFG:TESSANE;MDL:Sim OSVA;CMD:PJL,OSVA;CLS:PRINTER;";
}

bool dot4_sim_take(Dot4SimPeer* peer, const uint8_t* p, size_t n) {
    // Bytes written while deliver runs are turned away, so they never enter the parser.
    if (peer->delivering) return false;  // print data on its way to the core
    if (!peer->session) {
        // A 1284.4 Init begins the session: header 00 00 00 08, code 0.
        if (n < 8 || p[0] != 0 || p[1] != 0 || get_be16(p + 2) != 8 || p[6] != 0) return false;
        peer->session = true;
        peer->log("session begins");
    }
    // Silent: the bytes count as taken but are neither kept nor answered.
    if (peer->silent) return true;
    peer->in.insert(peer->in.end(), p, p + n);
    size_t at = 0;
    // Only whole packets are handled. A partial packet stays in "in" for the next call.
    while (peer->session && peer->in.size() - at >= 6) {
        int len = get_be16(&peer->in[at + 2]);
        // A length below the header size would never advance the loop, so the whole buffer is
        // dropped instead.
        if (len < 6) {
            peer->log("< header with length %d: stream dropped", len);
            peer->in.clear();
            return true;
        }
        if (peer->in.size() - at < static_cast<size_t>(len)) break;
        // The packet is copied out because handle may call reset(), which clears "in".
        std::vector<uint8_t> packet(peer->in.begin() + static_cast<long>(at),
                                    peer->in.begin() + static_cast<long>(at) + len);
        at += static_cast<size_t>(len);
        peer->handle(packet.data(), len);
    }
    if (!peer->session) return true;  // Exit: what followed it is dropped with the session
    // Only the handled packets are removed, so a partial one stays at the front.
    peer->in.erase(peer->in.begin(), peer->in.begin() + static_cast<long>(at));
    return true;
}

bool dot4_sim_back(Dot4SimPeer* peer, const std::string& bytes) {
    if (!peer->session) return false;
    // Data dropped while silent still reports true, because the session takes it.
    if (!peer->silent) peer->queue(peer->print_socket(), bytes);
    return true;
}

void dot4_sim_reset(Dot4SimPeer* peer) {
    peer->reset();
}

int dot4_sim_violations(const Dot4SimPeer* peer) {
    return peer->violations;
}

int dot4_sim_control(Dot4SimPeer* peer, const std::string& args) {
    // For example, "echo 100 close" splits into cmd "echo", arg "100 close", arg1 "100" and arg2
    // "close".
    std::string cmd = args.substr(0, args.find(' '));
    std::string arg = args.size() > cmd.size() ? args.substr(cmd.size() + 1) : "";
    std::string arg1 = arg.substr(0, arg.find(' '));
    std::string arg2 = arg.size() > arg1.size() ? arg.substr(arg1.size() + 1) : "";
    Dot4SimPeer& p = *peer;
    long long n = 0;  // a command's number, refused when it cannot be read
    if (cmd == "silent") {
        // Any word other than "off", including none, turns silence on.
        p.silent = arg1 != "off";
    } else if (cmd == "credit") {
        // Any word other than "hold" gives credit. Each channel that was refused credit then gets
        // GRANT and a Credit command, just as a CreditRequest would have.
        p.hold = arg1 == "hold";
        if (!p.hold) {
            for (auto& [ssid, c] : p.channels) {
                if (!c.host_waits) continue;
                c.host_waits = false;
                c.host_credit += GRANT;
                std::string r;
                r += static_cast<char>(c.psid);
                r += static_cast<char>(c.ssid);
                append_be16(r, GRANT);
                p.log("> credit %d/%d +%d", c.psid, c.ssid, GRANT);
                p.send_command(0x03, r);
            }
        }
    } else if (cmd == "services") {
        p.no_services = arg1 == "none";
    } else if (cmd == "openresult") {
        if (!sim_number(arg1, 0, 255, &n)) return -1;
        p.open_result = static_cast<int>(n);
    } else if (cmd == "mib") {
        return p.mib.control(arg);
    } else if (cmd == "trap" && arg1 == "flood") {
        // A burst of cover traps, the fault toggled with each.
        if (!sim_number(arg2, 0, 100000, &n)) return -1;
        std::string burst;
        // Each trap in the burst carries the cover state after it is flipped, so consecutive traps
        // alternate.
        for (long long i = 0; i < n; ++i) {
            p.mib.cover = !p.mib.cover;
            p.mib.objects[{1, 3, 6, 1, 4, 1, 4871, 4, 1, 1, 2, 1}].number = p.mib.cover ? 1 : 0;
            burst += p.mib.trap_pdu(3, 1);
        }
        // The whole burst is queued at once and goes out in pieces as credit allows.
        p.offer("OSVA-TRAP-P2H", burst);
    } else if (cmd == "request") {
        std::string pdu = p.mib.request_pdu(arg);
        if (pdu.empty()) return -1;
        p.offer("OSVA-SNMP-P2H", pdu);
    } else if (!p.session) {
        p.log("not in a session: %s", args.c_str());
        return 0;
    } else if (cmd == "exit") {
        p.log("> exit");
        p.send_command(0x08, "");
    } else if (cmd == "error") {
        if (!sim_number(arg1, 0, 255, &n)) return -1;
        // The code goes in the fourth body byte, where transaction() reads an incoming error's
        // code. The header grants no credit.
        std::string r("\0\0", 2);
        r += static_cast<char>(n);
        p.log("> error %lld", n);
        p.send_packet(0, 0, std::string(1, '\x7f') + r, 0);
    } else if (cmd == "init") {
        p.log("> init");
        p.send_command(0x00, std::string(1, static_cast<char>(p.epson ? 0x10 : 0x20)));
    } else if (cmd == "getsocketid") {
        p.log("> get_socket_id PRINT");
        p.send_command(0x09, "PRINT");
    } else if (cmd == "code6") {
        p.log("> command 6");
        p.send_command(0x06, "");
    } else if (cmd == "echo") {
        // The text is n letters cycling from a to z, so n = 28 gives
        // "abcdefghijklmnopqrstuvwxyzab".
        if (!sim_number(arg1, 1, 1 << 20, &n)) return -1;
        int ssid = p.socket_of("ECHO");
        p.echo_sent.clear();
        p.echo_back.clear();
        for (int i = 0; i < n; ++i) p.echo_sent += static_cast<char>('a' + i % 26);
        // Unlike a host open, this channel stays closed for data until the host accepts it. The
        // queued text then goes out from host_reply.
        Dot4SimChannel c;
        c.psid = ECHO_HOST_SOCKET;
        c.ssid = ssid;
        c.h2p = 1024 + 6;
        c.p2h = 512 + 6;
        c.out = p.echo_sent;
        c.close_after = arg2 == "close";
        // This replaces any channel already on the ECHO socket.
        p.channels[ssid] = c;
        std::string r;
        r += static_cast<char>(c.psid);
        r += static_cast<char>(c.ssid);
        append_be16(r, c.h2p);
        append_be16(r, c.p2h);
        append_be16(r, 0xffff);
        p.log("> open %d/%d", c.psid, c.ssid);
        p.send_command(0x01, r);
    } else if (cmd == "badlength") {
        int ps = p.print_socket();
        auto it = p.channels.find(ps);
        int psid = it != p.channels.end() ? it->second.psid : 0x80;
        // Long uses the print channel's p2h + 100, or 1606 without a channel, and pads with filler
        // bytes. For example, p2h 518 gives length 618 with 612 bytes of 'x'.
        int len = arg1 == "short" ? 3 : (it != p.channels.end() ? it->second.p2h : 1506) + 100;
        std::string h;
        h += static_cast<char>(psid);
        h += static_cast<char>(ps);
        append_be16(h, len);
        h += std::string("\0\0", 2);
        if (len > 6) h += std::string(static_cast<size_t>(len - 6), 'x');
        p.log("> print data header of length %d", len);
        // The header goes straight to the host, bypassing send_packet and credit.
        p.links.send(h);
    } else if (cmd == "badreply") {
        p.log("> reply 0x86");
        p.reply(0x06, 0, "");
    } else {
        return -1;
    }
    return 0;
}
