// Task "Bonjour": names, probes, announcements, answers, conflicts and the
// goodbye of the device's mDNS/DNS-SD responder.
#include "net/bonjour.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/task.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/arp.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

// The responder that task Bonjour and port_identity_changed share. Bonjour builds it with a full
// reset when it finds it null, and otherwise resets only the state and response time. end_task
// deletes it and sets it back to null.
BonjourResponder* g_bonjour = nullptr;

namespace {

constexpr uint16_t FLAGS_RESPONSE = 0x8400;  // response, authoritative
// TC marks a message that continues in the next one. bonjour_send sets it on every message of a
// series but the last, and bonjour_input gives no answer to a message that carries it.
constexpr uint16_t FLAG_TC = 0x0200;
constexpr uint16_t FLAG_RD = 0x0100;
// These are the four opcode bits of the header flags. Anything but zero there is not a standard
// query or response.
constexpr uint16_t FLAGS_OPCODE = 0x7800;
constexpr int CONFLICT_BURST = 15;      // conflicts within CONFLICT_WINDOW ...
constexpr Tick CONFLICT_WINDOW = 1000;  // ... slow the probes down
// Bonjour waits up to 40 × 50 = 2000 ticks for make_names to report a usable name before it opens
// its socket anyway.
constexpr int NAME_WAIT_TRIES = 40;
constexpr Tick NAME_WAIT_TICKS = 50;

const char* device_name() {
    return g_product.default_name;
}

// A null rdzv_name reads as the empty string, so callers can use strcmp and strcasecmp without a
// null check.
const char* configured_name(int port) {
    const char* s = g_params.pp[port].rdzv_name;
    return s ? s : "";
}

// base, cut at a character boundary, and suffix: together one label of at
// most 63 bytes.
void fit_label(char* out, const char* base, const char* suffix) {
    // The suffix is cut first and the base gets only the room that is left, so the suffix always
    // survives whole. For example, a 2-byte suffix "-2" leaves 61 bytes for the base. The base is
    // copied into b before out is written, so out may be the same buffer as base, as make_name
    // passes it.
    char s[MDNS_LABEL_MAX + 1], b[MDNS_LABEL_MAX + 1];
    size_t sn = mdns_copy_cut(s, sizeof s, suffix, MDNS_LABEL_MAX);
    size_t bn = mdns_copy_cut(b, sizeof b, base, MDNS_LABEL_MAX - sn);
    memcpy(out, b, bn);
    memcpy(out + bn, s, sn + 1);
}

// The host label: the device name, with "-N" after a lost host-name conflict.
void set_host(BonjourResponder* r) {
    // A host_number of 0 or less gives the bare device name. bonjour_conflict moves it to 2, 3,
    // and so on, giving "name-2", "name-3".
    char suffix[16] = "";
    if (r->host_number > 0)
        snprintf(suffix, sizeof suffix, "-%d", static_cast<int>(r->host_number));
    fit_label(r->host, device_name(), suffix);
}

int make_name(BonjourResponder* r, int k, int ports) {
    const char* dev = device_name();
    const char* cfg = configured_name(k);
    char name[MDNS_NAME_SIZE];
    // The configured name is used only when it is set and does not begin with the device name.
    // With a device name "ABC", a configured "ABC lobby" falls through to the model form below.
    if (cfg[0] && !(dev[0] && strncmp(cfg, dev, strlen(dev)) == 0)) {
        mdns_copy_cut(name, sizeof name, cfg, MDNS_LABEL_MAX);
        for (int j = 0; j < ports; ++j) {
            // Names that repeat on another port (compared case-insensitively) take "_" and the
            // port's name. Both ports see each other, so two ports configured "Office" become
            // "Office_<port name>" each. The base is cut to 55 bytes first.
            if (j != k && strcasecmp(configured_name(j), cfg) == 0) {
                char base[MDNS_NAME_SIZE], suffix[48];
                mdns_copy_cut(base, sizeof base, cfg, 55);
                snprintf(suffix, sizeof suffix, "_%s", port_name(k));
                fit_label(name, base, suffix);
                break;
            }
        }
        // Only a name that does not contain the device name can take a " (N)" rename suffix.
        // renameable[k] records this for bonjour_rename and store_names.
        bool renameable = !dev[0] || strstr(name, dev) == nullptr;
        if (r->rename != 0 && renameable) {
            // Any existing " (N)" is stripped so suffixes never stack. rename is held to 2..99:
            // the first rename, from 0 to 1, becomes 2, and 100 wraps back to 2. For example,
            // "Office (3)" with rename 4 becomes "Office (4)".
            bonjour_name_suffix(name, 1);
            if (r->rename < 2 || r->rename > 99) r->rename = 2;
            char base[MDNS_NAME_SIZE], suffix[16];
            memcpy(base, name, sizeof base);
            snprintf(suffix, sizeof suffix, " (%d)", static_cast<int>(r->rename));
            fit_label(name, base, suffix);
        } else {
            fit_label(name, name, "");
        }
        memcpy(r->names[k], name, MDNS_NAME_SIZE);
        r->renameable[k] = renameable;
        return 1;
    }
    // Without a usable configured name, the label is model, then "@" and the device name, then "_"
    // and the port name when there are several ports; for example "M@D_<port name>". Without a
    // model there is no "@", the name is never renamed, and 0 is returned so Bonjour may keep
    // waiting.
    const char* model = port_model(k);
    char suffix[MDNS_NAME_SIZE * 2];
    snprintf(suffix, sizeof suffix, "%s%s%s%s", model[0] ? "@" : "", dev, ports > 1 ? "_" : "",
             ports > 1 ? port_name(k) : "");
    fit_label(r->names[k], model, suffix);
    r->renameable[k] = 0;
    return model[0] != '\0';
}

// Renames the configured names: 1 when any name could be renamed.
int bonjour_rename(BonjourResponder* r) {
    const int ports = params_printer_ports();
    bool any = false;
    for (int k = 0; k < ports; ++k) any = any || r->renameable[k];
    if (!any) return 0;
    // make_name turns the incremented count into the suffix, so a first conflict from 0 yields "
    // (2)".
    ++r->rename;
    bonjour_make_names(r, MDNS_ALL_PORTS);
    // The names given up now belong to the winner: no goodbye takes them back.
    for (int k = 0; k < ports; ++k)
        if (r->renameable[k])
            for (auto& a : r->announced) a &= static_cast<uint8_t>(~(1u << k));
    printf("Bonjour: name conflict, configured names now end in \" (%d)\"\n",
           static_cast<int>(r->rename));
    return 1;
}

// bonjour_input calls this when a conflict restarts probing. Afterwards bonjour_due_kind finds
// nothing due until new questions arrive.
void clear_pending() {
    for (auto& row : g_bonjour_services) {
        memset(row.pending, 0, sizeof row.pending);
        memset(row.additional, 0, sizeof row.additional);
        row.type_pending = 0;
    }
}

// RFC 6762 section 11: only senders on the link are answered.
bool on_link(uint32_t source) {
    uint32_t own = g_params.ip_addr, mask = g_params.ip_mask;
    if ((ntohl(source) & 0xFFFF0000u) == 0xA9FE0000u) return true;
    return own != 0 && ((source ^ own) & mask) == 0;
}

// The responder's UDP socket: bound to port 5353 (address reuse), a member
// of 224.0.0.251 on the active interface, and sending there by the
// interface's index (a board without a gateway has no route for
// 224.0.0.0/4) with multicast TTL 255.  Every message goes out through it:
// a second socket on port 5353 would be where the kernel delivers the unicast
// datagrams (the legacy queries) that arrive while it is open, and closing it
// would drop them.
Connection* open_socket() {
    Connection* c = conn_new();
    if (!c) return nullptr;
    ip_mreqn mr{};
    mr.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
    mr.imr_ifindex = static_cast<int>(if_nametoindex(net_active_ifname()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MDNS_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* step = "socket";
    // step is set by the comma operator before each call, so the failure log names the step that
    // was last attempted.
    bool ok = conn_socket(c, AF_INET, SOCK_DGRAM, 0) && conn_set_nonblock(c) && conn_reuseaddr(c);
    if (ok && (step = "bind", bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0))
        ok = false;
    if (ok && (step = "IP_MULTICAST_IF",
               setsockopt(c->sockfd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) != 0))
        ok = false;
    if (ok && (step = "IP_ADD_MEMBERSHIP",
               setsockopt(c->sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0))
        ok = false;
    if (ok && !conn_mcast_ttl(c, 255)) ok = false;
    if (!ok) {
        printf("Bonjour: %s: %s\n", step, strerror(errno));
        // On failure the connection is freed and null is returned; Bonjour then ends its task.
        conn_free(c);
        return nullptr;
    }
    c->port = MDNS_PORT;
    return c;
}

// Goodbye for the records of one port that went out under its old name.
void goodbye_port(BonjourResponder* r, int port) {
    // announced is masked down to this port's bit so that the goodbye covers only this port's
    // records. The other ports' bits are then restored with this port's bit cleared, so a later
    // full goodbye does not repeat them.
    uint8_t saved[MDNS_SERVICES];
    memcpy(saved, r->announced, sizeof saved);
    const uint8_t bit = static_cast<uint8_t>(1u << port);
    for (auto& a : r->announced) a &= bit;
    bonjour_send(r, MDNS_KIND_GOODBYE, nullptr);
    for (int s = 0; s < MDNS_SERVICES; ++s) r->announced[s] = saved[s] & static_cast<uint8_t>(~bit);
}

// The port's name follows its printer, and peers drop the instances of an
// old name that went out at once.
void follow_printer(BonjourResponder* r, int port) {
    // A goodbye goes out only when some record of the port has been announced and the name it went
    // out under differs from the rebuilt one.
    bonjour_make_names(r, port);
    bool announced = false;
    for (uint8_t a : r->announced) announced = announced || (a & (1u << port));
    if (announced && strcmp(r->announced_names[port], r->names[port]) != 0) goodbye_port(r, port);
}

void port_identity_changed(int index) {
    // This is installed as g_port_identity_changed once the socket is open. It is ignored without
    // a responder or for an index outside the printer ports.
    if (g_bonjour && index >= 0 && index < params_printer_ports()) follow_printer(g_bonjour, index);
}

[[noreturn]] void end_task(BonjourResponder* r) {
    // The callback is cleared before the responder is deleted, so no identity change reaches freed
    // memory.
    g_port_identity_changed = nullptr;
    if (r) {
        conn_free(r->socket);
        delete r;
    }
    g_bonjour = nullptr;
    g_bonjour_task = -1;
    task_exit();
}

// Stores renamed configured names: only those that differ from the stored
// ones, and at most once a minute (a peer provokes every rename).
void store_names(BonjourResponder* r, Tick now) {
    // last_store 0 means nothing was stored yet, so the first store is immediate. probe_step calls
    // this again on each later announcement, which stores names that waited.
    if (r->last_store != 0 && now - r->last_store < BONJOUR_STORE_GAP) return;
    const int ports = params_printer_ports();
    bool stored = false;
    for (int k = 0; k < ports; ++k) {
        if (!r->renameable[k] || strcmp(configured_name(k), r->names[k]) == 0) continue;
        char key[32];
        // Port k is stored under "pp<k+1>_rdzv_name"; port 0, for example, uses "pp1_rdzv_name".
        snprintf(key, sizeof key, "pp%d%s", k + 1, "_rdzv_name");
        params_set(key, r->names[k], 0);
        printf("Bonjour: %s stored as \"%s\"\n", key, log_text(r->names[k]));
        stored = true;
    }
    if (stored) r->last_store = now;
}

// Probes and announcement by state (the main loop's first step).
void probe_step(BonjourResponder* r) {
    Tick now = ticks_now();
    // State -1, set by bonjour_conflict when the names stay, restarts with a fresh step time, so
    // the first probe waits a full gap. State 0 may probe at once when the last step is old
    // enough.
    if (r->state == -1) {
        r->last_step = now;
        r->state = 0;
    }
    // States 0, 1 and 2 each send one host probe and one service probe, making three rounds. State
    // 3 announces after one more step, and state 4 means announced: no more probes go out.
    if (r->state >= 0 && r->state <= 2 && now - r->last_step >= bonjour_step_gap(r, now)) {
        bonjour_send(r, MDNS_KIND_HOST_PROBE, nullptr);
        bonjour_send(r, MDNS_KIND_SERVICE_PROBE, nullptr);
        ++r->state;
        r->last_step = now;
    } else if (r->state == 3 && now - r->last_step >= BONJOUR_STEP_TICKS) {
        bonjour_send(r, MDNS_KIND_ANNOUNCE, nullptr);
        r->state = 4;
        printf("Bonjour: announced %s.local\n", log_text(r->host));
        // Renamed names are stored only after they survived probing.
        if (r->rename != 0) store_names(r, now);
    }
}

void html_escaped(char* buf, size_t size, size_t* len, const char* text) {
    // *len stays below size. An entity that does not fit whole stops the copy. For example, with
    // size 10 and *len 6, "&amp;" needs 5 bytes, 11 ≥ 10, so the copy stops.
    for (const char* p = text; *p && *len + 1 < size; ++p) {
        const char* e = nullptr;
        switch (*p) {
            case '<':
                e = "&lt;";
                break;
            case '>':
                e = "&gt;";
                break;
            case '&':
                e = "&amp;";
                break;
            case '"':
                e = "&quot;";
                break;
            default:
                break;
        }
        size_t n = e ? strlen(e) : 1;
        if (*len + n >= size) break;
        memcpy(buf + *len, e ? e : p, n);
        *len += n;
    }
    buf[*len] = '\0';
}

}  // namespace

void bonjour_services_init() {
    clear_pending();
    for (int k = 0; k < PORT_MAX; ++k) {
        // Each printer port's raw port defaults to 9100, or takes the tcp_port of the first lp row
        // whose prt_port names that port.
        g_bonjour_raw_ports[k] = 9100;
        for (int row = 0; row < LP_COUNT; ++row) {
            if (g_params.lp[row].prt_port == k) {
                g_bonjour_raw_ports[k] = g_params.lp[row].tcp_port;
                break;
            }
        }
    }
    // Service row 4 takes the web server's port.
    g_bonjour_services[4].port = g_params.http_port;
}

Tick bonjour_step_gap(const BonjourResponder* r, Tick now) {
    // Once 15 conflicts came within 10 s, every further round waits, until
    // 10 s pass without a conflict.
    bool burst = r->conflicts >= CONFLICT_BURST && now - r->last_conflict < CONFLICT_WINDOW;
    return burst ? BONJOUR_SLOW_STEP_TICKS : BONJOUR_STEP_TICKS;
}

// --- Names -----------------------------------------------------------------------------------

int bonjour_name_suffix(char* text, int strip) {
    size_t n = strlen(text);
    // Only a trailing " (N)" with one or two digits is recognised. "Office (12)" gives 12 and,
    // with strip, leaves "Office". "Office (123)" counts three digits and gives -1. " (5)" alone
    // gives 5 and strips to the empty string.
    if (n < 4 || text[n - 1] != ')') return -1;
    size_t i = n - 1, digits = 0;
    while (i > 0 && isdigit(static_cast<unsigned char>(text[i - 1])) && digits < 3) {
        --i;
        ++digits;
    }
    if (digits < 1 || digits > 2 || i < 2 || text[i - 1] != '(' || text[i - 2] != ' ') return -1;
    int number = atoi(text + i);
    if (strip) text[i - 2] = '\0';
    return number;
}

// rename starts at the highest suffix among the configured names, and make_name then gives every
// renameable name that suffix. "A (3)", "B (5)" and "C" become "A (5)", "B (5)" and "C (5)".
void bonjour_max_name_suffix(BonjourResponder* r) {
    int high = 0;
    for (int k = 0; k < params_printer_ports(); ++k) {
        char name[MDNS_NAME_SIZE];
        mdns_copy_cut(name, sizeof name, configured_name(k), MDNS_LABEL_MAX);
        int n = bonjour_name_suffix(name, 0);
        if (n > high) high = n;
    }
    r->rename = high;
}

int bonjour_make_names(BonjourResponder* r, int port) {
    const int ports = params_printer_ports();
    int any = 0;
    for (int k = 0; k < ports; ++k)
        if (port == MDNS_ALL_PORTS || port == k) any |= make_name(r, k, ports);
    return any;
}

void bonjour_reset(BonjourResponder* r, int full) {
    r->state = 0;
    r->response_time = 0;
    // A partial reset keeps the names, the socket and the counters. Bonjour frees and reopens the
    // kept socket.
    if (!full) return;
    r->socket = nullptr;
    r->rename = 0;
    r->host_number = 0;
    memset(r->names, 0, sizeof r->names);
    memset(r->renameable, 0, sizeof r->renameable);
    memset(r->announced, 0, sizeof r->announced);
    memset(r->announced_names, 0, sizeof r->announced_names);
    // After a full reset, host_number is 0, so the host label is the bare device name.
    set_host(r);
    r->msg_count = 0;
    r->last_step = 0;
    r->conflict_window = 0;
    r->conflicts = 0;
    r->last_conflict = 0;
    r->last_store = 0;
    r->last_host_conflict = 0;
    r->last_service_conflict = 0;
}

// --- Conflicts ---------------------------------------------------------------------------------

int bonjour_conflict(BonjourResponder* r, const MdnsConflict* c, int section) {
    Tick now = ticks_now();
    // The count restarts when the last conflict is CONFLICT_WINDOW old, or, below 15, when the
    // window began that long ago. Once 15 is reached, conflicts arriving within 1000 ticks of each
    // other keep it counting, and bonjour_step_gap stays slow.
    bool quiet = r->conflicts == 0 || now - r->last_conflict >= CONFLICT_WINDOW;
    if (quiet || (r->conflicts < CONFLICT_BURST && now - r->conflict_window >= CONFLICT_WINDOW)) {
        r->conflict_window = now;
        r->conflicts = 0;
    }
    ++r->conflicts;
    r->last_conflict = now;
    // While probing or announcing, any conflicting record in the answer section means the peer
    // holds the name. After that, the parser's they_win decides.
    bool lost = (r->state <= 3 && section == MDNS_ANSWER) || c->they_win;
    if (lost && c->host) {
        // The host number jumps from 0 straight to 2, then counts on: "dev" becomes "dev-2", then
        // "dev-3".
        r->host_number = r->host_number < 2 ? 2 : r->host_number + 1;
        set_host(r);
        printf("Bonjour: host name conflict, now %s.local\n", log_text(r->host));
        r->state = 0;
        return 1;
    }
    // When no name is renameable, a lost service conflict falls through to probing again under the
    // same names.
    if (lost && bonjour_rename(r)) {
        r->state = 0;
        return 1;
    }
    // The names stay: probe again, but not more often than every 50 ticks.
    Tick* last = c->host ? &r->last_host_conflict : &r->last_service_conflict;
    // A conflict of the same kind within BONJOUR_CONFLICT_GAP returns 0, so probing does not
    // restart and pending answers are kept.
    if (*last != 0 && now - *last < BONJOUR_CONFLICT_GAP) return 0;
    *last = now;
    r->state = -1;
    return 1;
}

// --- Received messages ---------------------------------------------------------------------------

int bonjour_input(BonjourResponder* r, const uint8_t* msg, int length, uint32_t source,
                  uint16_t source_port) {
    // A short message or a sender off the link returns 0: neither read nor answered.
    if (length < MDNS_HEADER_SIZE || !on_link(source)) return 0;
    int counts[4];
    int total = 0;
    // Header bytes 4..11 hold the four section counts, and their sum is bounded before any record
    // is parsed.
    for (int i = 0; i < 4; ++i) total += counts[i] = get_be16(msg + 4 + 2 * i);
    if (total > MDNS_SECTION_LIMIT) return 0;
    // Only standard queries and responses are multicast DNS (RFC 6762, 18.3).
    if (get_be16(msg + 2) & FLAGS_OPCODE) return 0;
    bool tc = get_be16(msg + 2) & FLAG_TC;
    int pos = MDNS_HEADER_SIZE;
    bool restart = false;
    bool whole = true;
    // Only the sections from questions through authority are parsed. A record that fails to parse
    // stops all parsing, but conflicts found before it still count.
    for (int section = MDNS_QUESTION; section <= MDNS_AUTHORITY && whole; ++section) {
        for (int i = 0; i < counts[section]; ++i) {
            MdnsConflict conflict{};
            int rc = bonjour_parse_record(r, msg, length, &pos, section, &conflict);
            if (rc < 0) {
                whole = false;
                break;
            }
            if (rc == 1 && section != MDNS_QUESTION && bonjour_conflict(r, &conflict, section))
                restart = true;
        }
    }
    // A restart answers nothing: pending answers are dropped, and the missing ANSWER bit keeps the
    // loop from sending.
    if (restart) {
        clear_pending();
        return BONJOUR_IN_READ;
    }
    int out = BONJOUR_IN_READ;
    // A query from a port other than 5353 is a legacy query, answered by unicast with its own id;
    // a truncated one is not answered.
    if (!tc && source_port != MDNS_PORT && counts[MDNS_QUESTION] > 0) out |= BONJOUR_IN_LEGACY;
    if (!tc) out |= BONJOUR_IN_ANSWER;
    return out;
}

int bonjour_due_kind(BonjourResponder* r, Tick now) {
    uint8_t any = 0;
    const int ports = params_printer_ports();
    for (int s = 0; s < MDNS_SERVICES; ++s)
        for (int p = 0; p < ports; ++p)
            if (bonjour_service_active(s, p)) any |= g_bonjour_services[s].pending[p];
    // Answers to the type enumeration are shared records: they wait as browse answers do.
    for (const BonjourService& row : g_bonjour_services)
        if (row.type_pending) any |= MDNS_PTR | MDNS_BROWSE;
    if (!any) {
        r->response_time = 0;
        return 0;
    }
    // While a PTR answer waits for response_time, only non-PTR, non-browse answers go out now, as
    // IMMEDIATE. Otherwise everything goes out as DELAYED and the wait is cleared.
    if ((any & MDNS_PTR) && r->response_time != 0 && now < r->response_time)
        return (any & ~(MDNS_PTR | MDNS_BROWSE)) ? MDNS_KIND_IMMEDIATE : 0;
    r->response_time = 0;
    return MDNS_KIND_DELAYED;
}

// --- Sending -------------------------------------------------------------------------------------

int bonjour_send(BonjourResponder* r, int kind, const BonjourQuery* query) {
    const int ports = params_printer_ports();
    if (kind == MDNS_KIND_ANNOUNCE) {
        // An announcement marks SRV, PTR, TXT and A for every active service and port before the
        // messages are built.
        for (int s = 0; s < MDNS_SERVICES; ++s)
            for (int p = 0; p < ports; ++p)
                if (bonjour_service_active(s, p))
                    bonjour_service_mark(s, MDNS_SRV | MDNS_PTR | MDNS_TXT | MDNS_A, p, 1);
    }
    // count is the number of messages built into r->msgs. A legacy reply needs the query's bytes,
    // and without them nothing is built.
    int count = kind == MDNS_KIND_LEGACY
                    ? (query && query->msg ? bonjour_build_legacy(r, query->msg, query->length) : 0)
                    : bonjour_build_message(r, kind);
    if (count == 0) return 0;
    // Nothing has gone out before the task opened its socket, so nothing
    // needs to go out (a goodbye or a rename) without it.
    Connection* c = r->socket;
    if (!c) return 0;
    // Only a query from a port other than 5353 is answered by unicast to its sender; everything
    // else goes to the group.
    bool unicast = query && query->port != MDNS_PORT;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(unicast ? query->port : MDNS_PORT);
    to.sin_addr.s_addr = unicast ? query->address : htonl(MDNS_GROUP);
    uint16_t id = query ? query->id : 0;
    // A response, authoritative; of the query's bits only RD goes back, which
    // a legacy querier looks for.  AD, CD, RA, Z and RCODE are zero in every
    // response (RFC 6762, 18.7 to 18.13), whatever the query held.
    uint16_t flags =
        query ? static_cast<uint16_t>(FLAGS_RESPONSE | (query->flags & FLAG_RD)) : FLAGS_RESPONSE;
    // Probes are queries, so their flags are all zero.
    if (kind == MDNS_KIND_HOST_PROBE || kind == MDNS_KIND_SERVICE_PROBE) flags = 0;
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        const MdnsMessage& m = r->msgs[i];
        uint16_t f = static_cast<uint16_t>(i + 1 < count ? flags | FLAG_TC : flags & ~FLAG_TC);
        // The 12-byte header is built here in network order and sent ahead of the message body in
        // g_mdns_body with one sendmsg.
        uint16_t words[6] = {htons(id),         htons(f),          htons(m.count[0]),
                             htons(m.count[1]), htons(m.count[2]), htons(m.count[3])};
        iovec iov[2] = {{words, sizeof words},
                        {g_mdns_body + m.start, static_cast<size_t>(m.length)}};
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        if (sendmsg(c->sockfd, &mh, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof words + m.length))
            ++sent;
        else
            printf("Bonjour: send: %s\n", strerror(errno));
    }
    // 1 only when every message went out whole; a short send counts as a failure.
    return sent == count;
}

void bonjour_goodbye(BonjourResponder* r) {
    if (!r) return;
    // announced is cleared only when every message went out, so a failed goodbye leaves the
    // records for a later one.
    if (bonjour_send(r, MDNS_KIND_GOODBYE, nullptr)) memset(r->announced, 0, sizeof r->announced);
    r->rename = 0;
}

// --- The task ------------------------------------------------------------------------------------

int bonjour_start() {
    return task_create(Bonjour, BONJOUR_STACK, 0, 0, "Bonjour");
}

void Bonjour(intptr_t, intptr_t) {
    // A task that is not the registered Bonjour task exits at once.
    if (task_self() != g_bonjour_task) task_exit();
    if (!g_bonjour) {
        g_bonjour = new (std::nothrow) BonjourResponder{};
        if (!g_bonjour) end_task(nullptr);
        bonjour_reset(g_bonjour, 1);
    } else {
        bonjour_reset(g_bonjour, 0);
    }
    BonjourResponder* r = g_bonjour;
    bonjour_services_init();
    bonjour_max_name_suffix(r);
    for (int i = 0; !bonjour_make_names(r, MDNS_ALL_PORTS) && i < NAME_WAIT_TRIES; ++i)
        task_wait(0, NAME_WAIT_TICKS);
    conn_free(r->socket);
    r->socket = open_socket();
    if (!r->socket) end_task(r);
    // The identity callback is installed only once the socket exists.
    g_port_identity_changed = port_identity_changed;

    for (;;) {
        probe_step(r);
        Tick now = ticks_now();
        Tick timeout = 0;
        // The wait lasts until response_time, or 10 ticks once that has passed. While probing or
        // announcing it is 10 ticks, so probe_step keeps its pace. For example, a response_time 5
        // ticks ahead gives a 5-tick wait.
        if (r->response_time != 0)
            timeout = r->response_time > now ? r->response_time - now : 10;
        else if (r->state <= 3)
            timeout = 10;
        // A new address is a network change too (RFC 6762, section 10.2):
        // the records are probed and announced anew.
        uint32_t watch = EV_NET_CHANGE | EV_ADDR_LEASED;
        BufDesc d{};
        int n = conn_recvfrom(r->socket, &d, timeout, &watch);
        // A network change or a new address ends this task after starting task ZConf, which starts
        // Bonjour again once its address is in place.
        if (watch & (EV_NET_CHANGE | EV_ADDR_LEASED)) {
            buf_release(&d);
            printf("Bonjour: %s\n", watch & EV_NET_CHANGE ? "network change" : "new address");
            zconf_start();
            end_task(r);
        }
        int result = BONJOUR_IN_ANSWER;
        if (n == IO_TIMEOUT) {
            // A timeout with no delayed answer goes back to probe_step. With response_time set, it
            // falls through to send what is due.
            if (r->response_time == 0) continue;
        } else if (n <= 0) {
            buf_release(&d);
            printf("Bonjour: receive failed (%d)\n", n);
            end_task(r);
        } else {
            // A printer's identity may be read before its port object takes
            // its place: the names are checked again before every message.
            for (int k = 0; k < params_printer_ports(); ++k) follow_printer(r, k);
            // The sender of the datagram just read is taken from the socket's remote field; a
            // non-IPv4 sender gives source 0.
            const sockaddr_in& from = reinterpret_cast<const sockaddr_in&>(r->socket->remote);
            uint32_t source = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
            uint16_t source_port = ntohs(from.sin_port);
            result = bonjour_input(r, d.data, d.length, source, source_port);
            if (result & BONJOUR_IN_LEGACY) {
                // The query's id comes from header bytes 0..1 and its flags from bytes 2..3.
                BonjourQuery q{get_be16(d.data), get_be16(d.data + 2), source, source_port, d.data,
                               d.length};
                bonjour_send(r, MDNS_KIND_LEGACY, &q);
            }
            buf_release(&d);
        }
        // result stays ANSWER after a timeout, so delayed answers are checked then too.
        if (!(result & BONJOUR_IN_ANSWER)) continue;
        int kind = bonjour_due_kind(r, ticks_now());
        if (kind) bonjour_send(r, kind, nullptr);
    }
}

// --- Status block
// ----------------------------------------------------------------------------------

int bonjour_status_block(char* buf, size_t size, int type) {
    // Type 1 writes nothing, type 2 writes HTML, and every other type writes text. Text lines end
    // in CRLF when the caller is task "EMail".
    if (!buf || size == 0 || type == 1) return 0;
    buf[0] = '\0';
    const char* end = strcmp(task_name(task_self()), "EMail") == 0 ? "\r\n" : "\n";
    size_t len = 0;
    // snprintf returns the length it wanted, so len is clamped to size - 1 and buf + len stays
    // inside buf. For example, size 100, len 90 and a return of 20 give len 99.
    auto put = [&](int n) {
        if (n > 0)
            len = len + static_cast<size_t>(n) < size ? len + static_cast<size_t>(n) : size - 1;
    };
    const int ports = params_printer_ports();
    BonjourResponder* r = g_bonjour;
    if (type == 2) {
        put(snprintf(buf, size, "<BR>\n"));
        if (r) {
            put(snprintf(buf + len, size - len,
                         "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n"));
            static const int WIDTHS[] = {160, 0};
            put(html_width_row(buf + len, size - len, WIDTHS));
            for (int k = 0; k < ports; ++k) {
                put(snprintf(buf + len, size - len, "<TR><TD>%s %s<TD> \"",
                             ui_text(TXT_BONJOUR_NAME, UI_UTF8, 0), ports > 1 ? port_name(k) : ""));
                html_escaped(buf, size, &len, r->names[k]);
                put(snprintf(buf + len, size - len, "\"\n"));
            }
            put(snprintf(buf + len, size - len, "</tbody></TABLE>\n"));
        } else {
            put(snprintf(buf + len, size - len, "<HR> %s", ui_text(TXT_NOT_ACTIVE, UI_UTF8, 0)));
        }
        put(snprintf(buf + len, size - len, "<HR>"));
        return static_cast<int>(len);
    }
    put(snprintf(buf, size, "Bonjour%s", end));
    // The text form lists names only when the bonjour parameter is on and a responder exists; the
    // HTML form checks only the responder.
    if (g_params.bonjour && r) {
        for (int k = 0; k < ports; ++k) {
            const char* pname = ports > 1 ? port_name(k) : "";
            // The port name is padded to 12 columns with at least one space, so the colons line up
            // for port names up to 11 bytes long.
            int pad = 12 - static_cast<int>(strlen(pname));
            put(snprintf(buf + len, size - len, "  Bonjour name %s%*c:%*c%s%s", pname,
                         pad > 1 ? pad : 1, ' ', 5, ' ', r->names[k], end));
        }
    } else {
        put(snprintf(buf + len, size - len, "  not active%s", end));
    }
    put(snprintf(buf + len, size - len, "%s%s", end, end));
    return static_cast<int>(len);
}
