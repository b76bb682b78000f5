// The SNMP dialect of an Epson interface card's printer channels: requests
// without a message wrapper (Get, GetNext and Set, with their own PDU tags
// for objects under the Epson MIB 1.3.6.1.4.1.1248.1.3), the values' own
// encoding, the reply check, and the decoding of the printer's traps with the
// table of the objects a trap may name.
//
// The codec never waits and reads only within the bytes it is given: every
// length is checked against them, and an object identifier or value that
// does not fit its record makes the decoding fail.
#pragma once

#include <cstdint>

#include "snmp/ber.h"

// Request kinds.
constexpr int EPSON_MIB_GET = 0;
constexpr int EPSON_MIB_GET_NEXT = 1;
constexpr int EPSON_MIB_SET = 2;

constexpr int EPSON_MIB_REPLY_SIZE = 1024;  // a reply read from the MIB node
constexpr int EPSON_TRAP_SIZE = 512;        // a trap read from the trap node
constexpr int EPSON_TRAP_VARBINDS = 8;

// 1 when the object (BER content) lies under 1.3.6.1.4.1.1248.1.3.
int oid_is_epson_mib(const SnmpOid* oid);

// The PDU tag of a request kind for the object: 0xE0, 0xE1, 0xE3 under the
// Epson MIB, else 0xA0, 0xA1, 0xA3.
uint8_t epson_mib_tag(int kind, const SnmpOid* oid);

// A value as TLV: INTEGER in its fewest big-endian bytes with a zero byte in
// front of a set top bit (a negative value keeps all four bytes, zero is
// 02 01 00); an OBJECT IDENTIFIER from its content; every other type as its
// type byte, a BER length and its bytes.  The bytes written, or -1.
int epson_value_encode(const SnmpValue* value, uint8_t* out, int capacity);

// The request PDU of a kind for the object (Get and GetNext carry NULL, Set
// the value), BER lengths throughout: the bytes written, or 0 when it does
// not fit.  The request id is always 1.
int epson_mib_request(uint8_t* out, int capacity, int kind, const SnmpOid* oid,
                      const SnmpValue* value);

// One value TLV at p (n bytes left) into value: the bytes used, or -1 for an
// unknown tag, a TLV past n, or content that does not fit the value (an
// OCTET STRING keeps room for its NUL; INTEGER holds at most 4 content
// bytes, the unsigned kinds Counter, Gauge, TimeTicks and 0x47 at most 4
// after a leading zero byte).  An OBJECT IDENTIFIER keeps its content.
int epson_value_decode(const uint8_t* p, int n, SnmpValue* value);

// A reply to a request of the kind: 0 with value set (and, for GetNext, oid
// set to the object answered), 2 for the error status noSuchName, 5 for any
// other error status or a reply that does not follow the layout.
int epson_reply_check(const uint8_t* p, int n, int kind, SnmpOid* oid, SnmpValue* value);

// A trap as the printer sends it.
struct EpsonTrapVarbind {
    SnmpOid name;
    SnmpValue value;
};
struct EpsonTrap {
    SnmpOid enterprise;
    int32_t generic = 0;
    int32_t specific = 0;
    int count = 0;      // varbinds decoded, in order, up to the first that does not decode
    bool rest = false;  // a varbind list, or a part of it, that does not decode
    EpsonTrapVarbind varbinds[EPSON_TRAP_VARBINDS];
};
// 1 when the head (tag, length, enterprise, agent address, generic and
// specific trap, time stamp) decodes; the varbinds follow as far as they
// decode within n bytes.  0 for a trap cut inside its head.
int epson_trap_decode(const uint8_t* p, int n, EpsonTrap* trap);

// What a trap's object stands for (matched on its length and every content
// byte but the last), -1 for an object not in the table.
constexpr int EPSON_TRAP_PRINT_OPEN = 0;
constexpr int EPSON_TRAP_ALERT = 1;
constexpr int EPSON_TRAP_STATUS_PAGE = 2;
constexpr int EPSON_TRAP_ADDRESS = 3;
constexpr int EPSON_TRAP_METHOD = 4;
constexpr int EPSON_TRAP_MASK = 5;
constexpr int EPSON_TRAP_GATEWAY = 6;
int epson_trap_code(const SnmpOid* oid);

// --- The card's exchanges over its port (task only) ------------------------
class PeripheralIO;

// Get (next 0) or GetNext (next 1) and Set over the port's MIB node: 0, 2
// noSuchName or 5 genErr (also outside the IEEE 1284.4 mode, and when no
// reply came in time).
int epson_mib_getx(PeripheralIO* port, int next, SnmpOid* oid, SnmpValue* value);
int epson_mib_set(PeripheralIO* port, SnmpOid* oid, SnmpValue* value);

// What a trap asks for, checked before it acts: addresses are IpAddress
// values of exactly 4 bytes that ip_config_acceptable allows with the
// board's other settings, the method is INTEGER 1 or 2.  Acts and answers 1,
// or prints one line and answers 0 (nothing changed).
int epson_trap_act(PeripheralIO* port, const EpsonTrap* trap);

// Task "epson_trap" (argument the port) and the announcement of the card to
// the printer, run by the port once its IEEE 1284.4 nodes are open.
void epson_trap(intptr_t port, intptr_t);
void epson_announce_interface(PeripheralIO* port);
// Installs the above as the Epson interface port's link (app/hooks.cpp).
void epson_mib_link_install();
