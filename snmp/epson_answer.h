// The answers of an Epson printer's management objects: a fixed set of
// objects of the Epson private MIB, the Printer MIB and Host Resources that
// are worked out from the port's device ID, its Epson status reply and the
// port's value requests (state value, input names, firmware text...).  A port
// that does not answer a request gets the defaults of the object.  Used by the
// MIB engine's Epson subtrees and table walk and by port_mib_get for Epson
// printers.  Task only: the status reply may ask the printer.
#pragma once

#include <cstdint>

#include "ports/peripheral_io.h"

struct SnmpOid;
struct SnmpValue;

// Port value requests an Epson printer's port answers (PortValue*), as the
// answers count inputs: x from 1.
constexpr int EPSON_REQ_FIRMWARE = PORT_REQ_FIRMWARE;                 // text: the firmware name
constexpr int EPSON_REQ_INPUT_TYPE = PORT_REQ_INPUT_DESCRIPTION - 1;  // + x (1..5): input x's name
constexpr int EPSON_REQ_INPUT_MAX = PORT_REQ_INPUT_CAPACITY - 1;      // + x (1..5): its capacity
constexpr int EPSON_REQ_STATE = PORT_REQ_EPSON_STATE;        // number: the printer state value
constexpr int EPSON_REQ_LANGUAGE = PORT_REQ_EPSON_LANGUAGE;  // number: the interpreter in use
constexpr int EPSON_REQ_MODE = PORT_REQ_EPSON_MODE;          // number: the interface's mode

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
