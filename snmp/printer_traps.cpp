// Printer traps turned into forwarded traps, alert mails and page-count mails.
#include "snmp/printer_traps.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/board.h"
#include "core/host_address.h"
#include "core/param_record.h"
#include "core/utils.h"
#include "net/dns.h"
#include "net/sntp.h"
#include "ports/port_manager.h"
#include "services/notify.h"
#include "snmp/agent.h"
#include "snmp/ber.h"

namespace {

PrinterAlertRow s_alerts[PRINTER_ALERT_ROWS];
PrinterCounterRow s_counters[PRINTER_COUNTER_ROWS];
bool s_alerts_filled = false;

// What each port's printer caused in the current minute, and what was held
// back beyond the bounds.
struct PortBudget {
    Tick minute_start = 0;
    bool counting = false;
    int mails = 0, traps = 0;
    int held_mails = 0, held_traps = 0;
};
PortBudget s_budget[NOTIFY_PORTS];
constexpr Tick MINUTE_TICKS = 60 * TICKS_PER_SECOND;

// The length of a bound's window: a minute, which the host board may shorten.
Tick budget_window() {
    static long window = -1;
    if (window < 0) {
        long v = MINUTE_TICKS;
        board_wait_setting("PRINTER_TRAP_WINDOW_TICKS", &v);
        window = v > 0 ? v : MINUTE_TICKS;
    }
    return static_cast<Tick>(window);
}

// Starts a new minute when the last one has passed, and reports what the
// last one held back.
void budget_turn(int port) {
    PortBudget& b = s_budget[port];
    Tick now = ticks_now();
    if (b.counting && now - b.minute_start < budget_window()) return;
    if (b.held_mails || b.held_traps)
        printf("printer traps: port %d: %d mails and %d forwarded traps held back in a minute\n",
               port + 1, b.held_mails, b.held_traps);
    bool used = b.mails || b.traps;
    b = PortBudget{};
    b.minute_start = now;
    b.counting = used;
}

// Counts one mail (mail) or forwarded trap of the port's printer in
// the current minute: false when the minute's bound is reached, and it is
// held back.
bool budget_take(int port, bool mail) {
    budget_turn(port);
    PortBudget& b = s_budget[port];
    b.counting = true;
    int& sent = mail ? b.mails : b.traps;
    int& held = mail ? b.held_mails : b.held_traps;
    if (sent >= (mail ? PRINTER_MAILS_PER_MINUTE : PRINTER_TRAPS_PER_MINUTE)) {
        ++held;
        return false;
    }
    ++sent;
    return true;
}

bool budget_take_mail(int port) {
    return budget_take(port, true);
}

bool budget_take_trap(int port) {
    return budget_take(port, false);
}

// 1.3.6.1.4.1.4871.4: the enterprise of printer traps.
constexpr uint8_t PRINTER_TRAP_ENTERPRISE[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4};

char* trap_copy_text(char* old, const SnmpValue& value) {
    return printer_text_copy(old, value);
}

bool alert_listed(int port, int number) {
    const PortNotify& n = g_params.nf[port];
    return number_list_contains(n.mail_list1, number) ||
           number_list_contains(n.mail_list2, number) ||
           number_list_contains(n.trap_list1, number) || number_list_contains(n.trap_list2, number);
}

// Forwards a printer's alert trap (its varbind list) to the trap destinations
// that list the alert.
void forward_alert(int port, int number, const uint8_t* list, int length) {
    if (length < 0 || length > SNMP_MESSAGE_AREA - SNMP_VARBIND_OFFSET) return;
    const ParamRecord& p = g_params;
    for (int i = 0; i < 2; ++i) {
        bool on = i == 0 ? p.nf_trap_pr1 : p.nf_trap_pr2;
        const char* wanted = i == 0 ? p.nf[port].trap_list1 : p.nf[port].trap_list2;
        if (!on || !number_list_contains(wanted, number)) continue;
        if (!budget_take_trap(port)) continue;
        HostAddress host = i == 0 ? p.nf_trap_ip1 : p.nf_trap_ip2;
        if (!resolve_address(&host) || host.is_ipv6 || !host.ipv4) continue;
        auto* req = new (std::nothrow) SnmpRequest;
        if (!req) return;
        memcpy(req->message + SNMP_VARBIND_OFFSET, list, static_cast<size_t>(length));
        req->varbind_length = length;
        req->pdu_type = SNMP_PDU_TRAP;
        req->generic_trap = 6;
        req->specific_trap = 3;
        req->trap_community = i == 0 ? p.nf_trap_com1 : p.nf_trap_com2;
        if (snmp_build_message(req)) {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s >= 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(SNMP_TRAP_PORT);
                memcpy(&to.sin_addr, &host.ipv4, 4);
                if (sendto(s, req->message, static_cast<size_t>(req->message_length), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                    perror("printer trap forward");
                close(s);
            }
        }
        delete req;
    }
}

// The alert mail of alert row `number` to receiver r (none without an
// address).
void alert_mail(int port, int r, int number) {
    const char* to = notify_receiver_address(r);
    if (!to || !to[0]) return;
    char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
    if (!block) return;
    char* body_buf = block + NOTIFY_SUBJECT_MAX;
    NotifyText subject{block, NOTIFY_SUBJECT_MAX};
    block[0] = 0;
    body_buf[0] = 0;
    const PrinterAlertRow& row = s_alerts[number];
    const char* list = r == 0 ? g_params.nf[port].mail_list1 : g_params.nf[port].mail_list2;
    if (row.subject && row.subject[0]) {
        subject.add_header_text(row.subject);
    } else {
        notify_subject_head(&subject, port);
        bool any = false;
        for (int a = 1; a < PRINTER_ALERT_ROWS; ++a) {
            const PrinterAlertRow& other = s_alerts[a];
            if (!other.active || !number_list_contains(list, a)) continue;
            // Only whole descriptions: one that does not fit ends the list.
            size_t need = (any ? 1 : 0) + strlen(other.description ? other.description : "");
            if (subject.length + need + 1 > subject.size) break;
            if (any) subject.add(",");
            subject.add_header_text(other.description);
            any = true;
        }
        if (!any) subject.add("OK");
    }
    NotifyText body{body_buf, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX};
    notify_body_head(&body, port, false);
    notify_status_label(&body);
    // The printer's texts lose their control bytes in body lines as in the
    // subject: they cannot start lines of their own.
    body.add("  (%c) ", row.active ? 'X' : ' ');
    body.add_header_text(row.description);
    body.add("\r\n");
    notify_send_texts(to, block, subject.length, body_buf, body.length);
    free(block);
}

}  // namespace

char* printer_text_copy(char* old, const SnmpValue& value) {
    if (value.type != SNMP_OCTETS || value.length < 0) return old;
    size_t n = static_cast<size_t>(value.length);
    if (n > PRINTER_TEXT_MAX) n = PRINTER_TEXT_MAX;
    char* fresh = static_cast<char*>(malloc(n + 1));
    if (!fresh) return old;  // a text that cannot be copied stays as it was
    memcpy(fresh, value.octets, n);
    fresh[n] = 0;
    free(old);
    return fresh;
}

void printer_traps_minute(int port) {
    if (port < 0 || port >= NOTIFY_PORTS || !s_budget[port].counting) return;
    budget_turn(port);
}

void printer_alert_cache_mark_filled() {
    s_alerts_filled = true;
}

int printer_alert_cache_filled() {
    return s_alerts_filled ? 1 : 0;
}

void printer_traps_reset() {
    s_alerts_filled = false;
    for (PortBudget& b : s_budget) b = PortBudget{};
    for (PrinterAlertRow& a : s_alerts) {
        free(a.description);
        free(a.subject);
        a = PrinterAlertRow{};
    }
    for (PrinterCounterRow& c : s_counters) {
        free(c.name);
        free(c.unit);
        free(c.subject);
        c = PrinterCounterRow{};
    }
}

PrinterAlertRow* printer_alert_row(int row) {
    return row >= 0 && row < PRINTER_ALERT_ROWS ? &s_alerts[row] : nullptr;
}

PrinterCounterRow* printer_counter_row(int row) {
    return row >= 0 && row < PRINTER_COUNTER_ROWS ? &s_counters[row] : nullptr;
}

namespace {

// --- Decoding a printer trap -------------------------------------------------------------

// A printer trap's kind and its varbind list, which the PDU's bytes hold.
struct PrinterTrap {
    bool alert;  // specific trap 3: an alert row; 4: a counter row
    const uint8_t* list;
    const uint8_t* list_end;
};

// One object of a printer trap: the last two sub-identifiers of its OID
// name its column and row.
struct PrinterObject {
    int64_t column;
    int64_t row;
};

// Decodes a trap PDU up to its varbind list: false unless it is a printer
// trap (enterprise 1.3.6.1.4.1.4871.4, agent address NULL, generic 6,
// specific 3 or 4, time stamp NULL).
bool decode_trap_head(const uint8_t* bytes, int length, PrinterTrap* trap) {
    const uint8_t* end = bytes + length;
    uint32_t len;
    int n = ber_decode_header(bytes, end, SNMP_PDU_TRAP, &len);
    if (!n) return false;
    const uint8_t* p = bytes + n;
    end = p + len;
    if (!(n = ber_decode_header(p, end, SNMP_OID, &len)) || len != sizeof PRINTER_TRAP_ENTERPRISE ||
        memcmp(p + n, PRINTER_TRAP_ENTERPRISE, len) != 0)
        return false;
    p += n + len;
    if (!(n = ber_decode_header(p, end, SNMP_NULL, &len)) || len) return false;
    p += n;
    int32_t generic = 0, specific = 0;
    if (p >= end || p[0] != SNMP_INTEGER || !(n = ber_decode_integer(p, end, &generic, nullptr)) ||
        generic != 6)
        return false;
    p += n;
    if (p >= end || p[0] != SNMP_INTEGER || !(n = ber_decode_integer(p, end, &specific, nullptr)) ||
        (specific != 3 && specific != 4))
        return false;
    p += n;
    if (!(n = ber_decode_header(p, end, SNMP_NULL, &len)) || len) return false;
    p += n;
    if (!(n = ber_decode_header(p, end, SNMP_SEQUENCE, &len))) return false;
    trap->alert = specific == 3;
    trap->list = p + n;
    trap->list_end = trap->list + len;
    return true;
}

// Decodes the varbind at *q (before end) into its object and value and
// moves *q behind it: false when it is malformed or its OID has fewer than
// two sub-identifiers.
bool decode_object(const uint8_t** q, const uint8_t* end, PrinterObject* object, SnmpValue* value) {
    uint32_t vb_len, oid_len;
    int h = ber_decode_header(*q, end, SNMP_SEQUENCE, &vb_len);
    const uint8_t* vb = *q + h;
    const uint8_t* vb_end = vb + vb_len;
    int o = h ? ber_decode_header(vb, vb_end, SNMP_OID, &oid_len) : 0;
    if (!o) return false;
    int64_t column = -1, row = -1;
    for (const uint8_t *c = vb + o, *c_end = c + oid_len; c < c_end;) {
        int64_t sub = oid_get_subid(&c, c_end);
        if (sub < 0) {
            column = row = -1;
            break;
        }
        column = row;
        row = sub;
    }
    *value = SnmpValue{};
    const uint8_t* v = vb + o + oid_len;
    int d = column >= 0 ? snmp_decode_value(v, vb_end, value) : 0;
    if (!d || v + d != vb_end) return false;
    *q = vb_end;
    object->column = column;
    object->row = row;
    return true;
}

// Checks a trap's whole varbind list: false unless every object is well
// formed and all name the same row, since the cache rows written and the
// row a mail describes must be one.  Gives that row (-1 for an empty list)
// and the columns below 8 that the list holds, a bit each.
bool check_objects(const PrinterTrap& trap, SnmpValue* value, int64_t* row, unsigned* seen) {
    *row = -1;
    *seen = 0;
    PrinterObject object;
    for (const uint8_t* q = trap.list; q < trap.list_end;) {
        if (!decode_object(&q, trap.list_end, &object, value)) return false;
        if (*row >= 0 && object.row != *row) return false;
        *row = object.row;
        if (object.column < 8) *seen |= 1u << object.column;
    }
    return true;
}

// --- What a printer trap causes ------------------------------------------------------------

// Writes one object of a checked trap into its row of the alert or counter
// cache: the state or value (column 2), the description or name (4) and
// the subject (6).  The counter cache's entry 0 counts the
// synchronisations: no printer row is written there.
void cache_object(int port, bool alert, const PrinterObject& object, const SnmpValue& value) {
    int64_t row = object.row;
    bool in_alerts = row < PRINTER_ALERT_ROWS;
    bool in_counters = row >= 1 && row < PRINTER_COUNTER_ROWS;
    switch (object.column) {
        case 2:
            if (alert && in_alerts) {
                s_alerts[row].number = static_cast<int32_t>(row);
                s_alerts[row].active = value.integer != 0;
                s_alerts[row].subscribed = alert_listed(port, static_cast<int>(row));
            } else if (!alert && in_counters) {
                s_counters[row].number = static_cast<int32_t>(row);
                s_counters[row].value = value.integer;
            }
            break;
        case 4:
            if (alert && in_alerts)
                s_alerts[row].description = trap_copy_text(s_alerts[row].description, value);
            else if (!alert && in_counters)
                s_counters[row].name = trap_copy_text(s_counters[row].name, value);
            break;
        case 6:
            if (alert && in_alerts)
                s_alerts[row].subject = trap_copy_text(s_alerts[row].subject, value);
            else if (!alert && in_counters)
                s_counters[row].subject = trap_copy_text(s_counters[row].subject, value);
            break;
        default:
            break;
    }
}

// An alert trap about alert row `number` (-1 outside the cache): forwarded
// to the trap destinations that list it, and mailed to the receivers that
// list it.
void pass_on_alert(int port, int number, const PrinterTrap& trap) {
    forward_alert(port, number, trap.list, static_cast<int>(trap.list_end - trap.list));
    for (int r = 0; r < 2; ++r) {
        const char* wanted = r == 0 ? g_params.nf[port].mail_list1 : g_params.nf[port].mail_list2;
        if (notify_receiver_on(r) && number >= 0 && number < PRINTER_ALERT_ROWS &&
            number_list_contains(wanted, number) && budget_take_mail(port))
            alert_mail(port, r, number);
    }
}

// A counter trap about counter row `number`: the page-count mail to each
// receiver that watches the row once the counter has moved by its step.
void pass_on_counter(int port, int number) {
    if (number < 1 || number >= PRINTER_COUNTER_ROWS) return;
    PrinterCounterRow& c = s_counters[number];
    const PortNotify& nf = g_params.nf[port];
    for (int r = 0; r < 2; ++r) {
        bool on = r == 0 ? nf.mAccPCnt1 : nf.mAccPCnt2;
        int index = r == 0 ? nf.mAccPCntIdx1 : nf.mAccPCntIdx2;
        int step = r == 0 ? nf.mAccPCntCnt1 : nf.mAccPCntCnt2;
        if (!notify_receiver_on(r) || !on || index != number ||
            static_cast<int64_t>(c.value) - c.mailed_value < step)
            continue;
        // A mail held back by the bound is sent by a later trap, once the
        // minute has passed.
        if (!budget_take_mail(port)) continue;
        alert_mail_send(port, r, number);
        c.mailed_value = c.value;
    }
}

}  // namespace

int printer_trap_to_mail(int port, const uint8_t* bytes, int length) {
    if (port < 0 || port >= NOTIFY_PORTS || !bytes || length < 2) return 0;
    PrinterTrap trap;
    if (!decode_trap_head(bytes, length, &trap)) return 0;
    auto* value = new (std::nothrow) SnmpValue;
    if (!value) return 0;
    // The whole list is checked before the caches are filled: a trap that is
    // refused changes nothing.
    int64_t row;
    unsigned seen;
    bool whole = check_objects(trap, value, &row, &seen);
    PrinterObject object;
    for (const uint8_t* q = trap.list; whole && q < trap.list_end;) {
        if (!decode_object(&q, trap.list_end, &object, value)) break;
        cache_object(port, trap.alert, object, *value);
    }
    delete value;
    if (!whole) return 0;
    // Mails and forwarded traps need the row's number, state and text.
    const unsigned needed = 1u << 1 | 1u << 2 | 1u << 4;
    if ((seen & needed) != needed) return 1;
    int number = row < PRINTER_ALERT_ROWS ? static_cast<int>(row) : -1;
    if (trap.alert)
        pass_on_alert(port, number, trap);
    else
        pass_on_counter(port, number);
    return 1;
}

void alert_mail_send(int port, int r, int row) {
    if (port < 0 || port >= NOTIFY_PORTS || r < 0 || r > 1 || row < 0 ||
        row >= PRINTER_COUNTER_ROWS)
        return;
    const char* to = notify_receiver_address(r);
    if (!to || !to[0]) return;
    char* block = static_cast<char*>(malloc(NOTIFY_MAIL_BUFFER));
    if (!block) return;
    char* body_buf = block + NOTIFY_SUBJECT_MAX;
    const PrinterCounterRow& c = s_counters[row];
    const char* name = c.name ? c.name : "";
    const char* unit = c.unit ? c.unit : "";
    unsigned long value = static_cast<uint32_t>(c.value);
    NotifyText subject{block, NOTIFY_SUBJECT_MAX};
    block[0] = 0;
    if (c.subject && c.subject[0]) {
        subject.add_header_text(c.subject);
    } else {
        const char* model = port_model(port);
        subject.add_header_text(model);
        if (model && model[0]) subject.add(", ");
        subject.add_header_text(name);
        subject.add(": %lu ", value);
        subject.add_header_text(unit);
    }
    NotifyText body{body_buf, NOTIFY_MAIL_BUFFER - NOTIFY_SUBJECT_MAX};
    body_buf[0] = 0;
    notify_body_head(&body, port, false);
    int width = 25 - static_cast<int>(strlen(name));
    body.add_header_text(name);
    body.add(":%*c%lu ", width, ' ', value);
    body.add_header_text(unit);
    body.add("\r\n");
    notify_send_texts(to, block, subject.length, body_buf, body.length);
    free(block);
}
