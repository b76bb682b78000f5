// Management over printer channels: the MIB engine's way to the printers for
// its printer-first and HP-forward subtrees.  It picks the way to a printer's
// management objects (the port's own MIB access, the Epson answers, a port
// request, or HP's management channel of an IEEE 1284.4 session), holds the
// codec of that channel with the lock that serialises it, carries SNMP
// requests over a printer channel (the `Osva` session), and derives an
// `Osva` session's status word from the printer's Printer-MIB alert table.
// The `Osva` session reaches its three through the port's management entries
// (ports/peripheral_io.h), which the assembly points here.
//
// Task only (they open channels and wait for the printer): port_mib_get,
// port_mib_get_next, port_mib_set, chan_snmp_request, dot4_osva_mib,
// dot4_osva_probe, dot4_osva_alerts.  The codec functions and
// prt_alert_status_bits never wait.
#pragma once

#include <cstdint>

#include "core/timer.h"

class PeripheralIO;
struct SnmpOid;
struct SnmpValue;

constexpr Tick PORT_MIB_TIMEOUT = 100;  // lock, writes and reads of an exchange
constexpr int PORT_MIB_BUFFER = 2048;

// HP management channel commands; a reply carries command + 0x80.
constexpr uint8_t HP_MSG_GET = 0x00;
constexpr uint8_t HP_MSG_GET_NEXT = 0x01;
constexpr uint8_t HP_MSG_SET = 0x04;

// A Get, GetNext (the object becomes the one answered) or Set of a printer's
// object on port index 0..7: an SNMP error status (0, 2 noSuchName, 5 genErr).
int port_mib_get(SnmpOid* oid, SnmpValue* value, int port);
int port_mib_get_next(SnmpOid* oid, SnmpValue* value, int port);
int port_mib_set(SnmpOid* oid, SnmpValue* value, int port);
// An integer object of the printer on port index 0..7 (its OID in BER form,
// at most SNMP_OID_MAX bytes) through port_mib_get: 1 with the value, 0 when
// the printer does not answer it with an integer.
int port_mib_get_int(int port, const uint8_t* oid, int length, int32_t* value);

// One SNMP request (PDU type 0xA0, 0xA1 or 0xA3) over an open channel of the
// port: the reply's error status, or 2 when none came or it was malformed.
int chan_snmp_request(PeripheralIO* port, int handle, int pdu_type, SnmpOid* oid, SnmpValue* value);
// The `Osva` session's management: opens its management channel, runs one
// request of the PDU type over it and closes it (2 when it cannot be opened).
int dot4_osva_mib(PeripheralIO* session, int pdu_type, SnmpOid* oid, SnmpValue* value);
// An OCTET STRING object of the printer through the port's own mib_get: 1
// with the text up to its first NUL (at most size - 1 bytes) in out.
int port_printer_text_get(PeripheralIO* port, const uint8_t* oid, int oid_length, char* out,
                          int size);
// 1 when the printer answers a GetNext on the Printer MIB through the session.
int dot4_osva_probe(PeripheralIO* session);
// Recomputes the session's status word from the printer's alert table.
int dot4_osva_alerts(PeripheralIO* session);
// The status word bits of an RFC 3805 alert code in an alert group.
uint16_t prt_alert_status_bits(int code, int group);

// --- The codec (never waits) ---------------------------------------------------------
// The HP form of a request's object, from its BER content: the first byte
// as one value, every further sub-identifier as one byte below 128, else
// 0x82 and 16 bits.  The bytes written, or -1 when they do not fit.
int hp_object_encode(const SnmpOid* oid, uint8_t* out, int capacity);
// HP object bytes back to BER content: 1, or 0 when they do not fit.
int hp_object_decode(const uint8_t* p, int n, SnmpOid* oid);
// A value field of the type at p (n bytes) into value: the bytes used, or -1
// when the field runs past n or its data do not fit the value.
int hp_value_decode(const uint8_t* p, int n, SnmpValue* value);
// The value field of a Set with the value type: the bytes written, or -1.
int hp_value_encode(int type, const SnmpValue* value, uint8_t* out, int capacity);
// A reply of the HP management channel for a request of the command, with
// the request's object (in/out for GetNext): 0, 2 or 5 as the exchange
// answers, 3 for "step on" (GetNext status 0x84) and 4 for "try the next
// Set type" (status 0x85 or 0x88).
int hp_reply_decode(uint8_t command, const uint8_t* reply, int n, const uint8_t* request_object,
                    int request_object_length, SnmpOid* oid, SnmpValue* value);
// An SNMP PDU without message wrapper (0 when it does not fit), and the
// reply's decoding: 0, the reply's error status (5 for one outside 1..5),
// or 2 when malformed; -1 for a reply with an older request id (one of the
// 63 ids before it, counted across the wrap from 127 to 0).
int chan_snmp_encode(uint8_t* out, int capacity, int pdu_type, int request_id, const SnmpOid* oid,
                     const SnmpValue* value);
int chan_snmp_decode(const uint8_t* p, int n, int pdu_type, int request_id, SnmpOid* oid,
                     SnmpValue* value);
