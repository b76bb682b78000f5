// The IEEE 1284.4 peer of a simulated USB printer placed with dot4=hp|epson|osva
// (board/sim/dot4_sim_peer.h): the hooks of the printer core.  The caller
// holds usb_sim_mutex().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "board/sim/usb_sim_core.h"

// Gives the printer its peer and, unless it has a device ID of its own, the
// device ID that selects the variant.
void usb_sim_dot4_attach(UsbSimDevice* d, const std::string& variant, bool keep_id);
// Bulk OUT bytes the peer took (true), or raw print data (false).
bool usb_sim_dot4_take(UsbSimDevice* d, const uint8_t* p, size_t n);
// A USB reset or an unplug: the printer is raw again.
void usb_sim_dot4_reset(UsbSimDevice* d);
int usb_sim_dot4_violations(const UsbSimDevice* d);
