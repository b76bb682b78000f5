// The ENPC responder: task "Enpc" answers the UDP protocol on port 3289 with
// which the configuration tools of Epson printers find print servers, read
// their identity and TCP/IP settings, set the address and the password,
// restart or reset them, and pass status queries to the attached printer.
// Requests come from the raw IPv4/UDP intake in their receive buffers;
// replies leave as raw Ethernet frames, so that a tool reaches the device
// whatever its IP state.
//
// The protocol authenticates nothing but the password, which it carries in
// clear: while no password is set, any host may change the settings (the
// open factory state the tools rely on); a set password closes them except
// for an unlock window that one host opens with it.
//
// Kernel context: enpc_input.  Task only: Enpc, enpc_send_reply.  Anywhere:
// the byte helpers.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/timer.h"

constexpr int ENPC_STACK = 1024;
constexpr uint16_t ENPC_WAIT_KEY = 0x6000;
constexpr uint32_t ENPC_WAIT_KIND = 0x20000;
constexpr int ENPC_HEADER = 14;
// The longest reply data: a frame of 1514 bytes holds the Ethernet, IPv4,
// UDP and ENPC headers and this much.
constexpr int ENPC_DATA_MAX = 1514 - 14 - 20 - 8 - ENPC_HEADER;
constexpr int ENPC_QUERY_MAX = 512;  // a class 2 query's bytes taken
constexpr int ENPC_PASSWORD_MAX = 64;
constexpr int ENPC_UNLOCK_MAX_SECONDS = 64;

// Results in the reply header.
constexpr uint16_t ENPC_DONE = 0x0000;
constexpr uint16_t ENPC_UNKNOWN = 0xFFFF;
constexpr uint16_t ENPC_REFUSED = 0x1000;  // wrong password, read-only code, bad value
constexpr uint16_t ENPC_LOCKED = 0x2000;   // locked, or another device named
constexpr uint16_t ENPC_IDENTITY = 0xE000;
constexpr uint16_t ENPC_NO_PRINTER = 0x00F0;

// What enpc_answer did: a reply went out; what must follow it.
constexpr int ENPC_REPLIED = 0x1;
constexpr int ENPC_THEN_RESTART = 0x2;
constexpr int ENPC_THEN_FACTORY = 0x4;

// The unlock window: set requests are taken while a password is set, from
// the host (IPv4 and MAC address) that opened it, until the tick.
struct EnpcUnlock {
    Tick until;  // 0: closed
    uint32_t address;
    uint8_t mac[6];
};
extern EnpcUnlock g_enpc_unlock;

// Byte helpers: a 6-byte address copied and compared, 8 bytes copied.
void enpc_copy_mac(uint8_t* to, const uint8_t* from);
int enpc_mac_equal(const uint8_t* a, const uint8_t* b);
void enpc_copy8(uint8_t* to, const uint8_t* from);

// The intake's entry for every datagram to port 3289 (data after the UDP
// header, in its receive buffer): posted to the task that waits with
// ENPC_WAIT_KEY (0, the buffer is kept), else 1.
int enpc_input(uint8_t* data, int length);

// Answers one datagram that enpc_input passed on; its frame's headers lie
// before data in the receive buffer.  Returns ENPC_* bits; 0 when nothing
// was sent.  Address changes are applied after the reply went out; a restart
// or factory reset is left to the caller.  The buffer is not released.
int enpc_answer(uint8_t* data, int length);

// Sends the reply that enpc_answer built: the IPv4 packet of length bytes to
// the Ethernet address.  The task's own sends it through its raw frame;
// tests give one that records it (nullptr restores the own).  1 when sent.
using EnpcSend = int (*)(const uint8_t* destination, const uint8_t* packet, int length);
void enpc_set_send(EnpcSend send);
// Completes the reply to the request in its receive buffer (headers, lengths,
// checksum) and sends it: 1 when sent, 0 when not, -1 outside a task when no
// recording sender is given.
int enpc_send_reply(const BufDesc* request);

// Task "Enpc"(the service's connection on port 3289).
void Enpc(intptr_t connection, intptr_t arg2);
