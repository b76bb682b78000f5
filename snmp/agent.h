// The SNMPv1 agent: task "snmpd" on UDP port 161.  It checks each message's
// version and community, runs Get, GetNext and Set through the MIB engine,
// answers with a GetResponse, and sends version-1 traps (cold and warm start,
// authentication failure, printer status) to up to two destinations.  The
// PDU processing also serves printer-channel requests, and the message
// builder the alert mails.
//
// SNMPv1 carries the community in clear.  The fixed communities "wombat",
// "tarnvisk" (and "gladu" for the Epson monitor) are read communities that
// management tools speak; while the device password (passwd) is empty any
// accepted community may also Set.  Once a password is set, only the
// password as community may Set, and with access_control on only it may Get.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/task_sem.h"
#include "core/timer.h"
#include "services/notify.h"
#include "snmp/ber.h"

struct Connection;

constexpr int SNMP_PORT = 161;
constexpr int SNMP_TRAP_PORT = 162;
constexpr int SNMP_MESSAGE_AREA = 1436;
constexpr int SNMP_RESPONSE_MAX = 1368;         // network answers
constexpr int SNMP_CHANNEL_RESPONSE_MAX = 992;  // answers over a printer channel
constexpr int SNMP_COMMUNITY_MAX = 16;
constexpr Tick SNMP_SEM_TICKS = 100;        // a request waits this long for the agent
constexpr Tick SNMP_BOOT_WAIT_TICKS = 500;  // the first wait while BOOTP or DHCP is on

// Where a request came from.
constexpr uint32_t SNMP_ORIGIN_NETWORK = 8192;
constexpr uint32_t SNMP_ORIGIN_PRINTER = 0x10000000;  // a printer's own channel

// PDU tags.
constexpr uint8_t SNMP_PDU_GET = 0xA0;
constexpr uint8_t SNMP_PDU_GETNEXT = 0xA1;
constexpr uint8_t SNMP_PDU_RESPONSE = 0xA2;
constexpr uint8_t SNMP_PDU_SET = 0xA3;
constexpr uint8_t SNMP_PDU_TRAP = 0xA4;

// Error statuses.
constexpr int SNMP_NO_ERROR = 0;
constexpr int SNMP_TOO_BIG = 1;
constexpr int SNMP_NO_SUCH_NAME = 2;
constexpr int SNMP_BAD_VALUE = 3;
constexpr int SNMP_READ_ONLY = 4;
constexpr int SNMP_GEN_ERR = 5;

// Trap codes of snmp_send_trap; a printer trap is (port index << 8) | 7.
constexpr int SNMP_TRAP_COLD_START = 0;
constexpr int SNMP_TRAP_WARM_START = 1;
constexpr int SNMP_TRAP_AUTH_FAILURE = 4;
constexpr int SNMP_TRAP_PRINTER = 7;

// The varbind list is built from this offset of the message area; the
// headers that snmp_build_message puts in front of it never need more.
constexpr int SNMP_VARBIND_OFFSET = 64;

// The work record of one exchange, on the stack of the task that serves it.
struct SnmpRequest {
    BufDesc datagram;  // the received message; cursor and length advance while decoding
    char community[SNMP_COMMUNITY_MAX + 1] = {};
    uint8_t pdu_type = 0;
    int32_t request_id = 0;
    int32_t error_status = 0;
    int32_t error_index = 0;
    uint8_t message[SNMP_MESSAGE_AREA] = {};
    int32_t varbind_length = 0;  // content bytes of the varbind list
    int32_t message_length = 0;  // the finished message, from message[0]
    int32_t generic_trap = 0;
    int32_t specific_trap = 0;
    uint32_t origin = SNMP_ORIGIN_NETWORK;
    Connection* conn = nullptr;            // the agent's socket; none without an address
    int32_t printer_index = 0;             // 0..7, from the community's suffix
    int32_t pending_action = 4;            // a ShutdownReason carried out after the answer
    const char* trap_community = nullptr;  // a trap's community (nf_trap_com<i>)
    SnmpOid oid;                           // the varbind being processed
    SnmpValue value;
};

// The snmp group of MIB-II: objects 1-6, 8-22 and 24-29 in that order.  The
// MIB's snmp group rows read these; they start at 0 and are never reset.
struct SnmpCounters {
    uint32_t in_pkts, out_pkts, in_bad_versions, in_bad_community_names, in_bad_community_uses,
        in_asn_parse_errs;
    uint32_t in_too_bigs, in_no_such_names, in_bad_values, in_read_onlys, in_gen_errs,
        in_total_req_vars, in_total_set_vars, in_get_requests, in_get_nexts, in_set_requests,
        in_get_responses, in_traps, out_too_bigs, out_no_such_names, out_bad_values;
    uint32_t out_gen_errs, out_get_requests, out_get_nexts, out_set_requests, out_get_responses,
        out_traps;
};
extern SnmpCounters g_snmp_counters;
// The status word that the last printer trap of each port reported.
extern uint16_t g_snmp_last_trapped[8];
// The agent's lock: serialises snmp_process_pdu between "snmpd" and the
// printer-channel tasks.
extern TaskSem g_snmp_sem;

// The MIB the agent asks: the engine's mib_get, mib_getnext and mib_set
// unless a test installs its own (null restores the engine's).
struct SnmpMib {
    int (*get)(SnmpOid* oid, SnmpValue* value, int printer_index);
    int (*getnext)(SnmpOid* oid, SnmpValue* value, int printer_index);
    int (*set)(SnmpOid* oid, SnmpValue* value, int printer_index);
};
void snmp_use_mib(const SnmpMib* mib);

// The agent's printer status subscription: it queues a status change only
// when a bit of the change is in a port's trap masks, and wakes "snmpd"
// (event 0x800000), which sends the printer traps.  Its own task entry ends
// at once: "snmpd" serves it.
class SnmpTrapSubscription : public PrtNotSubscription {
  public:
    SnmpTrapSubscription();
    void notify(const PrtEvent& event) override;
};
extern SnmpTrapSubscription g_snmp_trap_subscription;
// Step of "snmpd"'s start: with a trap destination on and a trap mask set
// for an existing port, the subscription is served by task `snmpd` and
// registered (once).  1 when it is registered.
int snmp_trap_subscribe(int snmpd);
// Sends the printer trap of every queued status change.  Task only.
void snmp_send_queued_traps(SnmpRequest* req);

// --- Kernel context (start-up) -----------------------------------------------------
// Creates task "snmpd" without a socket when the parameter ip_addr is
// 0.0.0.0; with an address stored the service table starts it.
void snmpd_start_at_boot();

// --- Task only ------------------------------------------------------------------------
// Task entry "snmpd" (stack 2048): arg1 the agent's UDP Connection bound to
// port 161, or 0 (no socket: it sends and answers nothing).  Never returns.
void snmpd_task(intptr_t connection, intptr_t unused);
// Decodes one message, checks it, runs the PDU, sends the answer and then
// carries out the pending action.
void snmp_parse_message(SnmpRequest* req);
// Runs the PDU at the datagram's cursor under the agent's lock: 1 with the
// response's varbind list built, 0 to drop the message.
int snmp_process_pdu(SnmpRequest* req);
// Sends a finished message over the agent's socket to its remote address
// (network origin only).
void snmp_send_udp(SnmpRequest* req);
// Sends a trap to each destination that wants it (codes above).
void snmp_send_trap(SnmpRequest* req, int code);

// --- Callable from anywhere ----------------------------------------------------------
// Wraps the varbind list into the finished message for the record's PDU type
// (GetResponse or Trap); 1, or 0 when it does not fit the message area.
int snmp_build_message(SnmpRequest* req);
// A MIB object that restarts the device or restores the defaults: the action
// is carried out once the answer to the request being processed is sent.
void snmp_set_pending_action(int reason);
