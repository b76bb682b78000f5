// The IEEE 1284.4 peer of the simulated printer core: the printer's side of
// the protocol (secondary), for the simulated USB and parallel printers.
// It is raw until the host's Init,
// answers every command in the standard or the Epson form, knows its
// services by name and socket id, keeps the credit rules both ways, and
// hands print-channel data to the printer core.
//
// Variants (placement key dot4=): hp, epson, osva.  Control commands (after
// "<name> dot4"):
//   exit | error <code> | init | getsocketid | code6   the printer sends that command
//   silent on|off         answer nothing (until off or a reset)
//   credit hold|give      withhold credit from the host, or grant it again
//   services none|normal  offer no services
//   openresult <n>        answer OpenChannel with result n (Epson: 4), 0 = normal
//   echo <bytes> [close]  open host socket 7, send a text, log what comes back;
//                         "close" closes the channel while that data is queued
//   badlength short|long  a print-channel header of length 3, or beyond its size
//   badreply              a reply with an unknown code
//   mib <command>         the management objects (board/sim/sim_mib_agent.h)
// Not thread-safe: the caller holds the simulation's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct Dot4SimPeer;

struct Dot4SimLinks {
    std::function<void(const uint8_t*, size_t)> deliver;  // print data to the printer core
    std::function<void(const std::string&)> send;         // bytes to the host
    std::function<void(const std::string&)> log;          // one line of the printer's log
    // The printer core's answer to a request on EPSON-CTRL (may be empty).
    std::function<std::string(const std::string&)> epson_ctrl;
};

// A peer of a variant, or null for an unknown one.
std::shared_ptr<Dot4SimPeer> dot4_sim_create(const std::string& variant, Dot4SimLinks links);
// The device ID that selects the variant.
std::string dot4_sim_device_id(const std::string& variant);
// Bytes the host wrote: true when the peer took them (a session runs or
// begins with them), false for raw data.
bool dot4_sim_take(Dot4SimPeer* peer, const uint8_t* p, size_t n);
// Back-channel bytes of the printer core: true when they travel on the print
// channel (now, or once it is open again).
bool dot4_sim_back(Dot4SimPeer* peer, const std::string& bytes);
// USB reset, unplug: raw again.
void dot4_sim_reset(Dot4SimPeer* peer);
int dot4_sim_control(Dot4SimPeer* peer, const std::string& args);
// Host packets sent without the printer's credit.
int dot4_sim_violations(const Dot4SimPeer* peer);
