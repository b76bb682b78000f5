// The answers of an Epson printer's management objects: a fixed set of
// objects of the Epson private MIB, the Printer MIB and Host Resources that
// are worked out from the port's device ID, its Epson status reply and the
// port's value requests (state value, input names, firmware text...).  A port
// that does not answer a request gets the defaults of the object.  Used by the
// MIB engine's Epson subtrees and table walk and by port_mib_get for Epson
// printers.  Task only: the status reply may ask the printer.
#pragma once

#include <cstdint>

struct SnmpOid;
struct SnmpValue;

// Port value requests an Epson printer's port answers (PortValue*).
constexpr int EPSON_REQ_FIRMWARE = 88;     // text: the firmware name
constexpr int EPSON_REQ_INPUT_TYPE = 109;  // + x (1..5): text naming input x
constexpr int EPSON_REQ_INPUT_MAX = 139;   // + x (1..5): capacity of input x
constexpr int EPSON_REQ_STATE = 200;       // number: the printer state value
constexpr int EPSON_REQ_LANGUAGE = 210;    // number: the interpreter in use
constexpr int EPSON_REQ_MODE = 300;        // number: the interface's mode

// The answer to the object (BER content) for the printer on port index
// 0..7: 0 with value set, or 2 (noSuchName) for an object it has no answer
// for.  hrDeviceID comes back as an OBJECT IDENTIFIER whose octets still
// carry the inner tag 06 and length (the forwarding subtrees strip them).
int epson_mib_answer(SnmpOid* oid, SnmpValue* value, int port);

// The state value's bytes as the answers read them.
struct EpsonState {
    int b0, b1, b2, b3;
    int high;  // b2 | b3 << 8
};
EpsonState epson_state_split(uint32_t state);
