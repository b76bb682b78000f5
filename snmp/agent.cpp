// The SNMPv1 agent: task "snmpd", messages, communities and traps.
#include "snmp/agent.h"

#include <cstdio>
#include <cstring>

#include "core/auth_guard.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/host_address.h"
#include "core/param_record.h"
#include "core/process.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "net/dns.h"
#include "ports/logical_printer.h"
#include "ports/port_manager.h"
#include "snmp/mib.h"
#include "snmp/mib2/mib2.h"
#include "snmp/mib_handlers.h"

SnmpCounters g_snmp_counters;
uint16_t g_snmp_last_trapped[8];
TaskSem g_snmp_sem;
SnmpTrapSubscription g_snmp_trap_subscription;

namespace {

constexpr SnmpMib ENGINE_MIB = {mib_get, mib_getnext, mib_set};
const SnmpMib* g_mib = &ENGINE_MIB;

// The request being processed under the agent's lock: the one whose pending
// action a MIB object sets.
SnmpRequest* g_current_request = nullptr;

// 1.3.6.1.2.1.11 (snmp) and 1.3.6.1.4.1.4871 (the device's enterprise).
constexpr uint8_t ENTERPRISE_SNMP[] = {0x2B, 6, 1, 2, 1, 11};
constexpr uint8_t ENTERPRISE_OWN[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07};
// 1.3.6.1.4.1.4871.3: the printer side of the private MIB, the only subtree a
// printer may ask about over its channel.
constexpr uint8_t PRINTER_SIDE_PREFIX[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 3};
// 1.3.6.1.4.1.4871.2.2.2.1.2.<port + 1>: a port's printer status.
constexpr uint8_t PRINTER_STATUS_OBJECT[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 2, 2, 2, 1, 2};

// Requests being processed, the outer one first (a MIB object may ask the
// agent itself).
int g_depth = 0;

// A walk: the object the last GetNext answered with, and when.  The next
// GetNext that asks for the object after it within WALK_STEP_US is the next
// step of the same walk and reads the same snapshot of the kernel's tables.
constexpr int64_t WALK_STEP_US = 100000;
SnmpOid g_walk_oid = {};
int64_t g_walk_us = 0;
bool g_walking = false;

bool continues_walk(uint8_t pdu, const SnmpOid* oid) {
    return pdu == SNMP_PDU_GETNEXT && g_walking && monotonic_us() - g_walk_us < WALK_STEP_US &&
           oid->length == g_walk_oid.length &&
           memcmp(oid->content, g_walk_oid.content, oid->length) == 0;
}

void note_walk(uint8_t pdu, int status, const SnmpOid* answered) {
    g_walking = pdu == SNMP_PDU_GETNEXT && status == SNMP_NO_ERROR;
    if (!g_walking) return;
    g_walk_oid = *answered;
    g_walk_us = monotonic_us();
}

void set_oid(SnmpOid* oid, const uint8_t* content, size_t length) {
    memcpy(oid->content, content, length);
    oid->length = static_cast<uint8_t>(length);
    oid->tag = SNMP_OID;
}

bool is_network(const SnmpRequest* req) {
    return req->origin != SNMP_ORIGIN_PRINTER;
}

// Appends one varbind {object, value or NULL} at *out when it ends within
// limit; the bytes written, 0 when it does not fit.
int put_varbind(uint8_t* out, const uint8_t* limit, const uint8_t* area_end, const SnmpOid* oid,
                const SnmpValue* value) {
    if (area_end - out < 2) return 0;
    out[0] = SNMP_SEQUENCE;
    uint8_t* c = out + 2;
    int n = ber_encode_oid(c, area_end, oid);
    if (!n) return 0;
    int v = value ? snmp_encode_value(c + n, area_end, value) : ber_encode_null(c + n, area_end);
    if (!v) return 0;
    int total = ber_put_length(out + 1, area_end, static_cast<uint32_t>(n + v), c);
    if (!total || out + 1 + total > limit) return 0;
    return 1 + total;
}

// The community rules: 1 and the printer index when the community may send
// this PDU (2 when it is the device password), 0 when it is refused.
int community_allows(const char* community, size_t length, uint8_t pdu, int* printer_index) {
    const ParamRecord& p = g_params;
    bool no_password = !p.passwd || !p.passwd[0];
    const char* prefixes[] = {no_password ? nullptr : p.passwd, "wombat", "tarnvisk",
                              p.epson_monitor && no_password ? "gladu" : nullptr};
    size_t matched = 0;
    int which = -1;
    for (int i = 0; i < 4 && which < 0; ++i) {
        size_t n = prefixes[i] ? strlen(prefixes[i]) : 0;
        if (n && n <= length && memcmp(community, prefixes[i], n) == 0) {
            which = i;
            matched = n;
        }
    }
    if (which < 0) return 0;
    // What follows: nothing, or an optional ".", an optional "_" and one
    // digit 1..8 that ends the text.
    const char* s = community + matched;
    const char* end = community + length;
    int index = 0;
    if (s < end) {
        if (*s == '.') ++s;
        if (s < end && *s == '_') ++s;
        if (end - s != 1 || *s < '1' || *s > '8') return 0;
        index = *s - '1';
    }
    bool privileged = which == 0;
    bool allowed = pdu == SNMP_PDU_SET ? no_password || privileged
                                       : no_password || privileged || !p.access_control;
    if (!allowed) return 0;
    *printer_index = index;
    return privileged ? 2 : 1;
}

// Runs one varbind through the MIB (or refuses it for a printer channel).
int mib_call(SnmpRequest* req, uint8_t pdu) {
    if (!is_network(req)) {
        bool printer_side =
            req->oid.length >= sizeof PRINTER_SIDE_PREFIX &&
            memcmp(req->oid.content, PRINTER_SIDE_PREFIX, sizeof PRINTER_SIDE_PREFIX) == 0;
        int port = req->printer_index;
        if (!printer_side || port < 0 || port >= PORT_MAX || !g_params.pp[port].panel)
            return SNMP_NO_SUCH_NAME;
    }
    if (pdu == SNMP_PDU_GET) return g_mib->get(&req->oid, &req->value, req->printer_index);
    if (pdu == SNMP_PDU_GETNEXT) {
        SnmpOid asked = req->oid;
        int r = g_mib->getnext(&req->oid, &req->value, req->printer_index);
        // A printer's walk ends at the end of its view: the next subtree
        // (4871.4) would ask the very printer that waits for this answer.
        if (r == SNMP_NO_ERROR && !is_network(req) &&
            (req->oid.length < sizeof PRINTER_SIDE_PREFIX ||
             memcmp(req->oid.content, PRINTER_SIDE_PREFIX, sizeof PRINTER_SIDE_PREFIX) != 0)) {
            req->oid = asked;
            return SNMP_NO_SUCH_NAME;
        }
        return r;
    }
    return g_mib->set(&req->oid, &req->value, req->printer_index);
}

// The varbind at p (within end) into oid and value: the bytes it takes, 0
// when it does not decode.
int decode_varbind(const uint8_t* p, const uint8_t* end, SnmpOid* oid, SnmpValue* value) {
    uint32_t len = 0;
    int n = ber_decode_header(p, end, SNMP_SEQUENCE, &len);
    if (!n) return 0;
    const uint8_t* vb_end = p + n + len;
    const uint8_t* q = p + n;
    if (!(n = ber_decode_header(q, vb_end, SNMP_OID, &len)) || len < 1 || len > SNMP_OID_MAX)
        return 0;
    set_oid(oid, q + n, len);
    q += n + len;
    *value = SnmpValue{};
    if (!(n = snmp_decode_value(q, vb_end, value)) || q + n != vb_end) return 0;
    return static_cast<int>(vb_end - p);
}

// An error answer carries the request's varbind list as it came (from asked
// to end), every varbind in its place, so that a client finds the failing
// one by its number and can ask again for the others.  tooBig names no
// varbind.  1, or 0 when the request's own list does not fit an answer and
// it cannot be answered at all.
int answer_error(SnmpRequest* req, const uint8_t* asked, const uint8_t* end, uint8_t* list,
                 const uint8_t* limit, int status, int number) {
    size_t whole = static_cast<size_t>(end - asked);
    if (whole > static_cast<size_t>(limit - list)) return 0;
    req->error_status = status;
    req->error_index = status == SNMP_TOO_BIG ? 0 : number;
    memmove(list, asked, whole);
    req->varbind_length = static_cast<int32_t>(whole);
    return 1;
}

// A Set, all or nothing: every varbind is decoded and checked (mib_set in
// its checking mode) before any is stored, so that a refused object leaves
// every object of the Set as it was, and the answer names the first one
// refused.  Only then are they stored, in order, and the answer carries
// each value as stored.  A failure that only storing shows (the store
// cannot be written, a printer refuses what it is sent) is answered as
// such; a restart or factory reset of an earlier object is dropped then.
int process_set(SnmpRequest* req, const uint8_t* asked, const uint8_t* end, uint8_t* list,
                const uint8_t* limit) {
    const uint8_t* area_end = req->message + SNMP_MESSAGE_AREA;
    int n = 0;
    for (const uint8_t* q = asked; q < end; q += n)
        if (!(n = decode_varbind(q, end, &req->oid, &req->value))) return -1;
    if (static_cast<size_t>(end - asked) > static_cast<size_t>(limit - list)) return 0;
    // A Set that an object of another Set's check would start (the check has
    // one record of the objects it collects) is refused, never mixed in.
    if (mib_set_checking()) return answer_error(req, asked, end, list, limit, SNMP_GEN_ERR, 1);
    if (g_depth == 1) {
        mib2_request_begin(false);
        note_walk(SNMP_PDU_SET, SNMP_NO_ERROR, nullptr);
    }
    mib_set_check_begin();
    int status = SNMP_NO_ERROR;
    int number = 1;
    for (const uint8_t* q = asked; q < end; q += n, ++number) {
        n = decode_varbind(q, end, &req->oid, &req->value);
        mib_set_check_object(number);
        if ((status = mib_call(req, SNMP_PDU_SET)) != SNMP_NO_ERROR) break;
    }
    int together_number = 0;
    int together = mib_set_check_end(&together_number);
    if (status == SNMP_NO_ERROR && together != SNMP_NO_ERROR) {
        status = together;
        number = together_number;
    }
    if (status != SNMP_NO_ERROR) return answer_error(req, asked, end, list, limit, status, number);

    // Once storing has begun the Set is never answered tooBig: values as
    // stored may be longer than as sent (an INTEGER stored as text, a
    // secret read back as stars), and an answer that did not fit would tell
    // the manager nothing was stored.  The request's own list, which fits,
    // is the answer then.
    uint8_t* out = list;
    bool as_sent = false;
    number = 1;
    for (const uint8_t* q = asked; q < end; q += n, ++number) {
        n = decode_varbind(q, end, &req->oid, &req->value);
        status = mib_call(req, SNMP_PDU_SET);
        if (status != SNMP_NO_ERROR) {
            req->pending_action = SHUTDOWN_NONE;
            return answer_error(req, asked, end, list, limit, status, number);
        }
        if (is_network(req)) ++g_snmp_counters.in_total_set_vars;
        if (as_sent) continue;
        int size = put_varbind(out, limit, area_end, &req->oid, &req->value);
        as_sent = size == 0;
        out += size;
    }
    if (as_sent) return answer_error(req, asked, end, list, limit, SNMP_NO_ERROR, 0);
    req->varbind_length = static_cast<int32_t>(out - list);
    return 1;
}

// The body of snmp_process_pdu, with the lock held: 1 answered, 0 dropped, -1
// dropped as unparsable.
int process_locked(SnmpRequest* req) {
    SnmpCounters& k = g_snmp_counters;
    bool net = is_network(req);
    const uint8_t* p = req->datagram.data;
    const uint8_t* end = p + (req->datagram.length > 0 ? req->datagram.length : 0);
    if (!p || p >= end) return -1;
    uint8_t pdu = p[0];
    if (pdu != SNMP_PDU_GET && pdu != SNMP_PDU_GETNEXT && pdu != SNMP_PDU_SET) return net ? -1 : 0;
    if (net)
        ++(pdu == SNMP_PDU_GET       ? k.in_get_requests
           : pdu == SNMP_PDU_GETNEXT ? k.in_get_nexts
                                     : k.in_set_requests);
    req->error_status = SNMP_NO_ERROR;
    req->error_index = 0;
    req->varbind_length = 0;
    uint32_t len = 0;
    int n = ber_decode_header(p, end, pdu, &len);  // the PDU's length is not compared
    if (!n) return -1;
    p += n;
    int32_t ignored = 0;
    if (p >= end || p[0] != SNMP_INTEGER) return -1;
    if (!(n = ber_decode_integer(p, end, &req->request_id, nullptr))) return -1;
    p += n;
    for (int i = 0; i < 2; ++i) {  // the request's error status and index
        if (p >= end || p[0] != SNMP_INTEGER) return -1;
        if (!(n = ber_decode_integer(p, end, &ignored, nullptr))) return -1;
        p += n;
    }
    if (!(n = ber_decode_header(p, end, SNMP_SEQUENCE, &len))) return -1;
    p += n;
    if (len != static_cast<uint32_t>(end - p)) return -1;
    const uint8_t* const asked = p;  // the request's varbind list, for an error answer

    uint8_t* const list = req->message + SNMP_VARBIND_OFFSET;
    uint8_t* out = list;
    const uint8_t* limit = req->message + (net ? SNMP_RESPONSE_MAX : SNMP_CHANNEL_RESPONSE_MAX);
    if (pdu == SNMP_PDU_SET) return process_set(req, asked, end, list, limit);
    const uint8_t* area_end = req->message + SNMP_MESSAGE_AREA;
    for (int number = 1; p < end; ++number) {
        if (!(n = decode_varbind(p, end, &req->oid, &req->value))) return -1;
        p += n;

        bool outer = g_depth == 1 && number == 1;
        if (outer) mib2_request_begin(continues_walk(pdu, &req->oid));
        int status = mib_call(req, pdu);
        if (outer) note_walk(pdu, status, &req->oid);
        int size = 0;
        if (status == SNMP_NO_ERROR) {
            size = put_varbind(out, limit, area_end, &req->oid, &req->value);
            if (!size) status = SNMP_TOO_BIG;
        }
        if (status != SNMP_NO_ERROR) {
            // The varbinds not run must decode as well.
            for (const uint8_t* q = p; q < end; q += n)
                if (!(n = decode_varbind(q, end, &req->oid, &req->value))) return -1;
            return answer_error(req, asked, end, list, limit, status, number);
        }
        if (net) ++k.in_total_req_vars;
        out += size;
    }
    req->varbind_length = static_cast<int32_t>(out - list);
    return 1;
}

int encode_community(uint8_t* p, const uint8_t* end, const char* text) {
    size_t n = text ? strnlen(text, SNMP_COMMUNITY_MAX) : 0;
    if (end - p < 1) return 0;
    p[0] = SNMP_OCTETS;
    int w = ber_put_length(p + 1, end, static_cast<uint32_t>(n),
                           reinterpret_cast<const uint8_t*>(text ? text : ""));
    return w ? 1 + w : 0;
}

// The destination's address on a socket that can reach it: the agent's own
// socket for IPv4, a socket of its own for IPv6 (opened into own6).
Connection* trap_socket(SnmpRequest* req, const HostAddress* host, Connection* own6) {
    HostAddress resolved = *host;
    if (!host_address_resolve(&resolved)) return nullptr;
    if (!resolved.is_ipv6) {
        if (!conn_set_remote_ipv4(req->conn, resolved.ipv4, SNMP_TRAP_PORT)) return nullptr;
        return req->conn;
    }
    conn_init(own6);
    if (!conn_socket(own6, AF_INET6, SOCK_DGRAM, 0) || !conn_set_nonblock(own6) ||
        !conn_set_remote(own6, &resolved, SNMP_TRAP_PORT)) {
        perror("snmp trap socket");
        conn_destroy(own6);
        return nullptr;
    }
    return own6;
}

}  // namespace

void snmp_use_mib(const SnmpMib* mib) {
    g_mib = mib ? mib : &ENGINE_MIB;
}

void snmp_set_pending_action(int reason) {
    if (g_current_request) g_current_request->pending_action = reason;
}

// --- Task ------------------------------------------------------------------------------

void snmpd_start_at_boot() {
    if (g_params.ip_addr != 0) return;
    if (task_create(snmpd_task, 2048, 0, 0, "snmpd") < 0) printf("snmpd: no task\n");
}

// --- Printer status subscription --------------------------------------------------

namespace {

void trap_subscription_task(intptr_t, intptr_t) {
    task_exit();  // "snmpd" serves the subscription
}

}  // namespace

SnmpTrapSubscription::SnmpTrapSubscription()
    : PrtNotSubscription(trap_subscription_task, "snmpd", 2048) {}

void SnmpTrapSubscription::notify(const PrtEvent& event) {
    if (event.port >= PORT_MAX) return;
    const PortNotify& nf = g_params.nf[event.port];
    uint16_t changed = static_cast<uint16_t>(event.status) ^ g_port_state[event.port].last_status;
    if (changed & (nf.trap_mask1 | nf.trap_mask2)) PrtNotSubscription::notify(event);
}

int snmp_trap_subscribe(int snmpd) {
    const ParamRecord& p = g_params;
    bool masked = false;
    for (int i = 0; i < g_port_count && i < PORT_MAX; ++i)
        masked = masked || p.nf[i].trap_mask1 || p.nf[i].trap_mask2;
    if (!(p.nf_trap_pr1 || p.nf_trap_pr2) || !masked) return 0;
    g_snmp_trap_subscription.task_id = snmpd;
    if (!notify_is_subscribed(&g_notify_subscribers, &g_snmp_trap_subscription))
        return notify_subscribe(&g_notify_subscribers, &g_snmp_trap_subscription);
    return 1;
}

void snmp_send_queued_traps(SnmpRequest* req) {
    PrtEvent e;
    while (g_snmp_trap_subscription.pop_event(&e))
        snmp_send_trap(req, static_cast<int>(e.port << 8) | SNMP_TRAP_PRINTER);
}

void snmpd_task(intptr_t connection, intptr_t) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    SnmpRequest req;
    req.conn = conn;
    mib_alerts_subscribe();
    // Printer status changes are queued from the start, also while the
    // start trap waits: a printer claimed or changed meanwhile is trapped
    // right after the start trap, which always comes first.
    snmp_trap_subscribe(task_self());
    // While BOOTP or DHCP is on, the start trap waits for the address to
    // settle; requests are answered from the start, since the port is open.
    Tick start_trap_at = ticks_now();
    if (g_params.ip_dhcp || g_params.ip_bootp) start_trap_at += SNMP_BOOT_WAIT_TICKS;
    bool started = false;
    for (;;) {
        Tick wait = 0;  // none: until something comes
        if (!started) {
            const Tick now = ticks_now();
            if (now >= start_trap_at) {
                req = SnmpRequest{};
                req.conn = conn;
                snmp_send_trap(&req, is_warm_start() ? SNMP_TRAP_WARM_START : SNMP_TRAP_COLD_START);
                started = true;
                snmp_send_queued_traps(&req);
            } else {
                wait = start_trap_at - now;
            }
        }
        if (!conn) {
            if ((task_wait(EV_KEYED, wait) & EV_KEYED) && started) snmp_send_queued_traps(&req);
            continue;
        }
        BufDesc d{};
        uint32_t watch = EV_KEYED;
        int n = conn_recvfrom(conn, &d, wait, &watch);
        if ((watch & EV_KEYED) && started) {
            req = SnmpRequest{};
            req.conn = conn;
            snmp_send_queued_traps(&req);
        }
        if (n > 0) {
            req = SnmpRequest{};
            req.conn = conn;
            req.origin = SNMP_ORIGIN_NETWORK;
            req.datagram = d;
            snmp_parse_message(&req);
        } else if (n < 0 && n != IO_TIMEOUT) {
            task_wait(0, 10);  // a failing socket is not read in a tight loop
        }
        buf_release(&d);
    }
}

// --- Messages ---------------------------------------------------------------------------

void snmp_parse_message(SnmpRequest* req) {
    SnmpCounters& k = g_snmp_counters;
    ++k.in_pkts;
    const uint8_t* p = req->datagram.data;
    const uint8_t* end = p + (req->datagram.length > 0 ? req->datagram.length : 0);
    if (!p || p >= end || p[0] != SNMP_SEQUENCE) {
        ++k.in_asn_parse_errs;
        return;
    }
    req->pending_action = SHUTDOWN_NONE;
    memset(req->community, 0, sizeof req->community);
    uint32_t len = 0;
    int n = ber_decode_length(p + 1, end, &len);
    if (!n || len != static_cast<uint32_t>(end - (p + 1 + n))) {
        ++k.in_asn_parse_errs;
        return;
    }
    p += 1 + n;
    int32_t version = -1;
    if (p >= end || p[0] != SNMP_INTEGER || !(n = ber_decode_integer(p, end, &version, nullptr))) {
        ++k.in_asn_parse_errs;
        return;
    }
    p += n;
    if (version != 0) {
        ++k.in_bad_versions;
        return;
    }
    int community_length = SNMP_COMMUNITY_MAX + 1;
    if (p >= end || p[0] != SNMP_OCTETS ||
        !(n = ber_decode_octets(p, end, reinterpret_cast<uint8_t*>(req->community),
                                &community_length))) {
        ++k.in_asn_parse_errs;
        return;
    }
    p += n;
    uint8_t pdu = p < end ? p[0] : 0;
    req->printer_index = 0;
    // A sender closed after refused communities is not answered, whatever it
    // sends, until its time has passed.
    sockaddr_storage sender{};
    const sockaddr* peer = nullptr;
    if (is_network(req) && req->conn) {
        memcpy(&sender, &req->conn->remote, sizeof sender);
        peer = reinterpret_cast<const sockaddr*>(&sender);
    }
    if (auth_closed(AUTH_SNMP, peer)) return;
    int allowed = community_allows(req->community, static_cast<size_t>(community_length), pdu,
                                   &req->printer_index);
    if (!allowed) {
        ++k.in_bad_community_names;
        auth_failure(AUTH_SNMP, peer);
        snmp_send_trap(req, SNMP_TRAP_AUTH_FAILURE);
        return;
    }
    if (allowed == 2) auth_success(AUTH_SNMP, peer);
    req->datagram.length -= static_cast<int32_t>(p - req->datagram.data);
    req->datagram.data = const_cast<uint8_t*>(p);
    if (!snmp_process_pdu(req)) return;
    req->pdu_type = SNMP_PDU_RESPONSE;
    if (!snmp_build_message(req)) return;
    snmp_send_udp(req);
    ++k.out_get_responses;
    if (req->pending_action != SHUTDOWN_NONE) request_shutdown(req->pending_action);
}

int snmp_process_pdu(SnmpRequest* req) {
    if (!task_sem_take(&g_snmp_sem, SNMP_SEM_TICKS)) return 0;
    SnmpRequest* outer = g_current_request;
    g_current_request = req;
    ++g_depth;
    int r = process_locked(req);
    if (--g_depth == 0) mib2_request_end();
    g_current_request = outer;
    task_sem_release(&g_snmp_sem);
    if (r < 0 && is_network(req)) ++g_snmp_counters.in_asn_parse_errs;
    return r > 0 ? 1 : 0;
}

int snmp_build_message(SnmpRequest* req) {
    uint8_t* m = req->message;
    uint8_t* list = m + SNMP_VARBIND_OFFSET;
    const uint8_t* end = m + SNMP_MESSAGE_AREA;
    if (req->varbind_length < 0 || req->varbind_length > SNMP_MESSAGE_AREA - SNMP_VARBIND_OFFSET)
        return 0;
    uint32_t list_length = static_cast<uint32_t>(req->varbind_length);
    bool trap = req->pdu_type == SNMP_PDU_TRAP;
    // The headers are written in front of the varbind list and never into it.
    uint8_t* content = m + 2;
    uint8_t* q = content;
    int n;
    m[0] = SNMP_SEQUENCE;
    if (!(n = ber_encode_integer(q, list, SNMP_INTEGER, 0))) return 0;
    q += n;
    if (!(n = encode_community(q, list, trap ? req->trap_community : req->community))) return 0;
    q += n;
    uint8_t* pdu = q;
    pdu[0] = req->pdu_type;
    uint8_t* r = pdu + 2;
    if (trap) {
        SnmpOid enterprise;
        if (req->generic_trap == 6)
            set_oid(&enterprise, ENTERPRISE_OWN, sizeof ENTERPRISE_OWN);
        else
            set_oid(&enterprise, ENTERPRISE_SNMP, sizeof ENTERPRISE_SNMP);
        SnmpValue agent;
        agent.type = SNMP_IPADDRESS;
        agent.length = 4;
        memcpy(agent.octets, &g_params.ip_addr, 4);
        int32_t stamp = static_cast<int32_t>(static_cast<uint32_t>(ticks_since_start()));
        if (!(n = ber_encode_oid(r, list, &enterprise))) return 0;
        r += n;
        if (!(n = snmp_encode_value(r, list, &agent))) return 0;
        r += n;
        if (!(n = ber_encode_integer(r, list, SNMP_INTEGER, req->generic_trap))) return 0;
        r += n;
        if (!(n = ber_encode_integer(r, list, SNMP_INTEGER, req->specific_trap))) return 0;
        r += n;
        if (!(n = ber_encode_integer(r, list, SNMP_TIMETICKS, stamp))) return 0;
        r += n;
    } else {
        const int32_t words[] = {req->request_id, req->error_status, req->error_index};
        for (int32_t w : words) {
            if (!(n = ber_encode_integer(r, list, SNMP_INTEGER, w))) return 0;
            r += n;
        }
        SnmpCounters& k = g_snmp_counters;
        switch (req->error_status) {
            case SNMP_TOO_BIG:
                ++k.out_too_bigs;
                break;
            case SNMP_NO_SUCH_NAME:
                ++k.out_no_such_names;
                break;
            case SNMP_BAD_VALUE:
                ++k.out_bad_values;
                break;
            case SNMP_GEN_ERR:
                ++k.out_gen_errs;
                break;
            default:
                break;
        }
    }
    if (list - r < 2) return 0;
    // The varbind list moves to just behind its tag, then each header in
    // turn is put in front of its content.
    r[0] = SNMP_SEQUENCE;
    memmove(r + 2, list, list_length);
    if (!(n = ber_put_length(r + 1, end, list_length, r + 2))) return 0;
    r += 1 + n;
    if (!(n = ber_put_length(pdu + 1, end, static_cast<uint32_t>(r - (pdu + 2)), pdu + 2)))
        return 0;
    r = pdu + 1 + n;
    if (!(n = ber_put_length(m + 1, end, static_cast<uint32_t>(r - content), content))) return 0;
    req->message_length = 1 + n;
    return 1;
}

void snmp_send_udp(SnmpRequest* req) {
    if (!is_network(req) || !req->conn) return;
    ++g_snmp_counters.out_pkts;
    int n = conn_sendto(req->conn, req->message, req->message_length, 1, SNMP_SEM_TICKS);
    if (n != req->message_length) perror("snmp_send_udp");
}

// --- Traps -------------------------------------------------------------------------------

void snmp_send_trap(SnmpRequest* req, int code) {
    const ParamRecord& p = g_params;
    int port = code >> 8 & 0xFF;
    bool printer = (code & 0xFF) == SNMP_TRAP_PRINTER;
    // The trap path's own records: a request in progress keeps its varbind.
    SnmpOid oid;
    SnmpValue status;
    if (printer) {
        if (port >= PORT_MAX) return;
        uint8_t content[sizeof PRINTER_STATUS_OBJECT + 1];
        memcpy(content, PRINTER_STATUS_OBJECT, sizeof PRINTER_STATUS_OBJECT);
        content[sizeof PRINTER_STATUS_OBJECT] = static_cast<uint8_t>(port + 1);
        set_oid(&oid, content, sizeof content);
        if (g_mib->get(&oid, &status, 0) != SNMP_NO_ERROR) return;
    }
    HostAddress* hosts[2] = {&g_params.nf_trap_ip1, &g_params.nf_trap_ip2};
    for (int i = 0; i < 2; ++i) {
        if (printer) {
            uint16_t mask = i == 0 ? p.nf[port].trap_mask1 : p.nf[port].trap_mask2;
            uint16_t word = static_cast<uint16_t>(status.integer);
            bool wanted = i == 0 ? p.nf_trap_pr1 : p.nf_trap_pr2;
            if (!wanted || !((word ^ g_snmp_last_trapped[port]) & mask)) continue;
            SnmpValue masked = status;
            masked.integer = word & mask;
            uint8_t* list = req->message + SNMP_VARBIND_OFFSET;
            int n = put_varbind(list, req->message + SNMP_RESPONSE_MAX,
                                req->message + SNMP_MESSAGE_AREA, &oid, &masked);
            if (!n) continue;
            req->varbind_length = n;
            req->generic_trap = 6;
            req->specific_trap = 1;
        } else {
            if (code == SNMP_TRAP_AUTH_FAILURE && !(i == 0 ? p.nf_trap_aut1 : p.nf_trap_aut2))
                continue;
            req->varbind_length = 0;
            req->generic_trap = code;
            req->specific_trap = 0;
        }
        req->pdu_type = SNMP_PDU_TRAP;
        req->trap_community = i == 0 ? p.nf_trap_com1 : p.nf_trap_com2;
        if (!snmp_build_message(req)) continue;
        if (!req->conn) continue;
        Connection own6;
        Connection* via = trap_socket(req, hosts[i], &own6);
        if (!via) continue;
        Connection* agent = req->conn;
        req->conn = via;
        snmp_send_udp(req);
        req->conn = agent;
        ++g_snmp_counters.out_traps;
        if (via == &own6) conn_destroy(&own6);
    }
    // Only a printer trap of an agent that can send moves its port's word.
    if (printer && req->conn) g_snmp_last_trapped[port] = g_port_state[port].last_status;
}
