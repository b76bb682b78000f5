// The SLP responder: task "SlpD" answers Service Location Protocol version 1
// (RFC 2165) service requests for the device's own service type on the SLP
// multicast group and UDP port 427 with one URL that describes the device.
// A request that names the device may also give it a new IPv4 address, mask
// and gateway, taken only while no password is set and only when the values
// cannot cut the device off the network.
//
// Task only: SlpD.  Anywhere: slp_answer_request and the rest.
#pragma once

#include <cstdint>

#include "core/buffer.h"

struct Connection;

constexpr int SLP_PORT = 427;
constexpr uint32_t SLP_GROUP = 0xe0000116;  // 224.0.1.22, host order
constexpr int SLP_STACK = 2048;
constexpr int SLP_HEADER = 12;
constexpr int SLP_PREDICATE_MAX = 1024;
constexpr int SLP_KEY_MAX = 50;    // an attribute's key word
constexpr int SLP_NAME_MAX = 120;  // the device name a request gives
constexpr int SLP_LIFETIME = 10800;
constexpr int SLP_REPLY_MAX = 1024;
extern const char SLP_SERVICE_TYPE[];  // "service:x-vyrps:"

// What a request asks of the device, as slp_read_request found it.
struct SlpRequest {
    int named;  // the request names this device
    int has_addr, has_mask, has_gate;
    uint32_t addr, mask, gate;  // network order
};

// Reads a service request (the whole datagram): 1 when it is a version 1
// service request for the device's service type that is meant for it (no
// name, or this device's name), with *out filled in; 0 for anything else.
// Every length is checked against the bytes received; the predicate is read
// from a terminated copy, the datagram itself is not changed.
int slp_read_request(const uint8_t* data, int length, SlpRequest* out);
// Writes the reply to request (its header gives dialect, language, encoding
// and transaction id) into out, showing address (network order); the reply's
// length, 0 when it does not fit.
int slp_build_reply(const uint8_t* request, uint32_t address, uint8_t* out, int size);

// Checks and answers one request; the socket's remote address is its source.
// 1 when a reply was sent, 0 otherwise.  An address change that the request
// asks for and the device takes is applied after the reply went out.
int slp_answer_request(Connection* socket, BufDesc* message);

// Sends one reply datagram to address (network order) and port: 1 when sent.
// The responder's own sends from a new socket bound to port 427; tests give
// one that records the reply (nullptr restores the own).
using SlpSend = int (*)(uint32_t address, uint16_t port, const uint8_t* data, int length);
void slp_set_send(SlpSend send);

// Task "SlpD" and its start at the network start: the task id, or -1.
void SlpD(intptr_t arg1, intptr_t arg2);
int slpd_start();
