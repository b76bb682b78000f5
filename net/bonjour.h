// The Bonjour responder: task "Bonjour" makes every printer port's printer
// findable with multicast DNS and DNS-SD on 224.0.0.251, UDP port 5353.
//
// It chooses one service instance name per port, probes and announces the
// host name and the instance names, answers questions (by multicast, and
// directly to legacy queriers), renames configured names and the host name
// on conflict, and says goodbye at shut-down.  The messages are built and
// read by the codec (net/mdns_codec.h).  The network start creates the task
// when the parameter bonjour is on; a network change ends it and hands over
// to task "ZConf".
//
// Anywhere (never waits): bonjour_start, bonjour_send, bonjour_goodbye,
// bonjour_make_names, bonjour_reset, bonjour_input, bonjour_due_kind and the
// status block.  Task only: the task entry Bonjour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/mdns_codec.h"

constexpr int BONJOUR_STACK = 1280;
constexpr Tick BONJOUR_STEP_TICKS = 25;        // between probe rounds and the announcement
constexpr Tick BONJOUR_SLOW_STEP_TICKS = 500;  // after 15 conflicts within 10 s
constexpr Tick BONJOUR_CONFLICT_GAP = 50;      // between probes that a kept name causes
constexpr Tick BONJOUR_STORE_GAP = 6000;       // between stores of renamed names

// The responder while task "Bonjour" runs (kept until the task ends), else null.
extern BonjourResponder* g_bonjour;

// The querier of a message being answered (bonjour_send with a query).
struct BonjourQuery {
    uint16_t id;
    uint16_t flags;
    uint32_t address;  // network order
    uint16_t port;     // host order
    // The query itself, which alone makes a legacy querier's answer (kind 2).
    const uint8_t* msg;
    int length;
};

// Creates task "Bonjour"; its id, or -1.
int bonjour_start();
// The task entry (arguments unused).
void Bonjour(intptr_t arg1, intptr_t arg2);

// Builds the message set of a send kind and sends it (to the querier when a
// query from another port than 5353 is given, else to the group); 1 when
// every message went out, 0 otherwise (also with nothing to send).
int bonjour_send(BonjourResponder* r, int kind, const BonjourQuery* query);
// Shut-down: every PTR record with TTL 0, and the rename number back to 0.
void bonjour_goodbye(BonjourResponder* r);
// Builds the instance name of one port (or every port with 8); 1 when any
// name came from a configured name or a printer's model name.
int bonjour_make_names(BonjourResponder* r, int port);
// State 0, no answer due; full: also no socket, no rename, no names and the
// device name as host label.
void bonjour_reset(BonjourResponder* r, int full);
// The number N of a trailing " (N)" of one or two digits, or -1; strip cuts
// the text before the blank.
int bonjour_name_suffix(char* text, int strip);
// The service rows at the task's start: nothing pending, the per-port raw
// TCP ports and the "_http" port from http_port.
void bonjour_services_init();
// Ticks between probe rounds: 25, or 500 once 15 conflicts came within 10 s,
// until 10 s pass without a conflict.
Tick bonjour_step_gap(const BonjourResponder* r, Tick now);
// The rename number from the configured names' suffixes.
void bonjour_max_name_suffix(BonjourResponder* r);
// A conflict the codec found: renames or probes again.  1 when the probes
// start over.
int bonjour_conflict(BonjourResponder* r, const MdnsConflict* conflict, int section);

// Results of bonjour_input (bits).
constexpr int BONJOUR_IN_READ = 0x1;    // the message was read
constexpr int BONJOUR_IN_LEGACY = 0x2;  // answer the legacy querier now (kind 2)
constexpr int BONJOUR_IN_ANSWER = 0x4;  // the pending answers may go out (no TC)
// One received datagram from source (address network order, port host
// order): 0 when it was dropped unread (off-link sender, short, too many
// records), else BONJOUR_IN_* bits.
int bonjour_input(BonjourResponder* r, const uint8_t* msg, int length, uint32_t source,
                  uint16_t source_port);
// The send that the pending answers call for now: 0 none yet, kind 1 or 7.
int bonjour_due_kind(BonjourResponder* r, Tick now);

// Status block "Bonjour": type 1 nothing, 2 HTML, else plain text; the length
// written (never more than size - 1).
int bonjour_status_block(char* buf, size_t size, int type);
