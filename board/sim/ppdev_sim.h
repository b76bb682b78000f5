// The host board's simulated parallel ports: "/dev/parport<n>" nodes that
// answer the ppdev requests of <linux/ppdev.h> as the kernel's driver does,
// each with a simulated printer (or none) on its port.  The printer is the
// simulated printer core (board/sim/sim_printer_core.h) that USB printers
// stand on too: the same PJL responder and IEEE 1284.4 peer.
//
// Board files (all under the board root):
//   /sim/lpt/printers     placement, one printer per line (written by the runner)
//   /sim/lpt/control      FIFO of control commands (made by the simulation)
//   /sim/lpt/<name>.out   every data byte the printer took
//   /sim/lpt/<name>.log   requests and events worth seeing (negotiations, ECP
//                         addresses, reverse reads, PJL queries, the 1284.4
//                         peer's packets, faults)
//
// Placement line:  <name> [key=value ...] [id=<device ID to the end of the line>]
//   port=<n>            the node /dev/parport<n> (default: the line's number from 0)
//   compliant=yes|no    answers IEEE 1284 negotiation (default yes); a printer
//                       that does not answers every negotiation with EIO
//   plugged=yes|no      on the port at start (default yes)
//   id_empty_ms=<ms>    the device ID reads empty for the first <ms> ms
//   mfg= product=       the identity in the generated device ID
//   pjl=on|off          the PJL responder (default on)
//   dot4=hp|epson|osva  an IEEE 1284.4 peer, with its variant's device ID
//                       unless id= gives one
//
// The status byte reads 0xD8 for a ready printer and 0x78 for an empty port;
// in nibble and ECP mode 0x08 is clear while back-channel bytes wait.  ECP
// address bytes select a channel and are logged, never printed.  A printer
// whose device ID names 1284.4 link channels ("1284.4DL:") logs and drops
// data on a channel that is neither 0 nor the link's first.
//
// Control commands (one per line): "<name> <command> [arguments]"
//   paperout | paperin | fault | nofault | offline | online | portstatus <byte>
//     (paper out also pulls the fault line, as printers do)
//   devid normal | empty [ms] | length <n> | set <text>
//   the core's: back <text>, fill <n>, pjlstatus ..., pjl on|off, dot4 <command> ...
//     (paper out and offline also change the PJL status)
//   accept | hold (writes EAGAIN) | eio [n] | short <bytes>
//   unplug (status 0x78, writes take nothing) | plug
//   gone (ENODEV on every request and open) | return
#pragma once

// Reads the placement of the current board root and starts reading the
// control FIFO; a second call for the same root does nothing.  0, or -1
// when there is no placement.
int ppdev_sim_start();
// Forgets every printer; open nodes answer ENODEV.  Tests call it between cases.
void ppdev_sim_stop();
// Applies one control command at once; 0, or -1 when unknown.
int ppdev_sim_control(const char* line);
