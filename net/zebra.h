// Zebra discovery: task "zebra" lets the network configuration tools of
// Zebra printers find the device on UDP port zebra_port and the multicast
// group 224.0.1.55, read one fixed-layout reply that describes it, and set
// its IPv4 address or restart it by the last three bytes of its MAC address.
// Neither command is authenticated: both act only while no password is set.
//
// Also here, started by nothing in the device: the test for the print data
// text that asks for the configuration, and task "ZebraPrt", which prints
// the configuration block on a printer port.
//
// Task only: zebra, ZebraPrt.  Anywhere: the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/timer.h"

constexpr uint32_t ZEBRA_GROUP = 0xe0000137;  // 224.0.1.55, host order
constexpr int ZEBRA_STACK = 512;
constexpr int ZEBRA_PRT_STACK = 512;
constexpr int ZEBRA_REPLY_BASE = 358;  // the reply without its port entries
constexpr int ZEBRA_PORT_ENTRY = 18;
constexpr int ZEBRA_PORTS_MAX = 4;
constexpr int ZEBRA_REPLY_MAX = ZEBRA_REPLY_BASE + ZEBRA_PORT_ENTRY * ZEBRA_PORTS_MAX;
constexpr int ZEBRA_FIELD = 32;  // a community field
constexpr int ZEBRA_LISTED_MAX = 180;
constexpr Tick ZEBRA_HOLDOFF_TICKS = 30000;  // 5 minutes
extern const char ZEBRA_CONFIG_REQUEST[];    // "GET_VYR_CONFIG_INFO_ZPL"

enum ZebraAction : int {
    ZEBRA_IGNORE = 0,
    ZEBRA_REPLY = 1,        // send ZebraReply to the source
    ZEBRA_SET_ADDRESS = 2,  // take the address, then restart
    ZEBRA_RESTART = 3,
};

// The one hold-off: a tool whose discovery listed the device as answered
// already is not answered again from the same address and port for a while.
struct ZebraHoldOff {
    uint32_t address;  // network order
    uint16_t port;
    Tick until;  // 0: none
};
extern ZebraHoldOff g_zebra_holdoff;

// Decides what one request asks (source in network order, port in host
// order), setting the hold-off as it goes; *address gets the new address of
// a set-address command.  Every field read lies inside the datagram; a
// command is taken only for this device, while no password is set, with a
// new address that cannot cut the device off.
int zebra_request(const uint8_t* data, int length, uint32_t source, uint16_t port,
                  uint32_t* address);
// Writes the discovery reply into out (at least ZEBRA_REPLY_MAX bytes); its
// length, 358 + 18 for each printer port up to four.
int ZebraReply(uint8_t* out);
// Scrambles a 32-byte field in place: each byte is XORed with the key and
// with the scrambled byte before it (the first with the key alone), so that
// a receiver that knows the key undoes it from front to back.  The form
// follows the tools' description; it obfuscates and protects nothing.
void zebra_scramble(uint8_t* field, uint8_t key);

// Task "zebra" and its start at the network start: the task id, or -1.
void zebra(intptr_t arg1, intptr_t arg2);
int zebra_start();

// The path that nothing starts.  1 when the print data hold the text that
// asks for the configuration.
int zebra_config_requested(const uint8_t* data, size_t length);
// The configuration block (0x1F, the parameter export with its secrets
// masked, a newline, the status lines) into buf; its length, or -1 when it
// does not fit.
int zebra_config_block(char* buf, size_t size);
// Task "ZebraPrt"(port index): writes the block's length as decimal text,
// then the block, into the port's print channel.
void ZebraPrt(intptr_t port, intptr_t arg2);
