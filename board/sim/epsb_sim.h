// The host board's simulated Epson interface card driver: the card's nodes
// "/dev/epsb/{mncmd,opcmd,data}" and, for a printer that speaks IEEE 1284.4,
// "/dev/dot4/epsb/{control,mib,trap,print}".  It plays the interface's and
// the printer's side: the identity answer to command 3 (or a single status
// 0xE4 in emulation), framed replies, the maintenance exchanges (00 00 00
// gives the device ID, 01 00 00 the status text), the driver's control and
// status bytes, the print channel's preamble switch, the printer's MIB
// (board/sim/sim_mib_agent.h with the card's tags) and its traps.  Every node
// is a real descriptor (one end of a socket pair) whose readiness follows
// what the simulation has for the host.
//
// Board files (under the board root):
//   /sim/epsb/printer      placement: "<name> mode=d4|plain|emulate
//                          identity=<text> [id=<device ID to the end>]"
//   /sim/epsb/control      FIFO of control commands (made by the simulation)
//   /sim/epsb/<name>.out   every byte printed (data node or print channel)
//   /sim/epsb/<name>.log   one line per command, request, ioctl, MIB request
//                          (tag, object, value) and trap acknowledgement
//
// Control commands (one per line):
//   busy <n>              the next n maintenance starts (command 20) answer 0x60
//   silent                operation commands get no reply
//   frame <n>             the next operation reply declares n data bytes
//   printopen never|normal  whether a Set of the print switch to 1 sends the
//                         print-open trap
//   mib silent|normal     the MIB node answers nothing / again
//   status <text>         the printer's status text
//   hangup                the control node fails with ENOLINK
//   trap address|mask|gateway <a.b.c.d>, trap method <n>, trap statuspage,
//   trap raw <hex>        a trap from the printer
#pragma once

// Reads the placement of the current board root and starts reading the
// control FIFO; 0, or -1 when there is no placement.
int epsb_sim_start();
void epsb_sim_stop();
// Applies one control command at once; 0, or -1 when unknown.
int epsb_sim_control(const char* line);
