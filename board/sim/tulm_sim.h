// The host board's simulated kernel IEEE 1284.4 driver: the nodes under
// "/dev/dot4/tulm/" of one printer that speaks the `Osva` command set.  Every
// node is a real descriptor (one end of a socket pair) whose readiness
// follows its channel: readable while the printer has bytes for the host,
// not writable while the print channel is held.  Reads, writes and requests
// are served here through the device seam.
//
// Board files (all under the board root):
//   /sim/tulm/printers       placement: one line, "<name> [id=<device ID to the end>]"
//   /sim/tulm/control        FIFO of control commands (made by the simulation)
//   /sim/tulm/<name>.out     every byte of the print channel
//   /sim/tulm/<name>.stream<n>  the bytes of the n-th stream channel opened (from 1)
//   /sim/tulm/<name>.log     requests and events worth seeing (queue limits,
//                            faults, the printer's requests and their answers)
//
// Nodes: control, print (answers PJL as the simulated USB printer does),
// http (answers every request with the printer's page), snmp-h2p (the
// printer's management objects), snmp-p2h and trap-p2h (the printer's
// requests and traps), stream (up to eight at once).
//
// Control commands (one per line, the printer's name first or left out):
//   ebusy <ms> | ebusy forever | ebusy off   zero-byte reads and writes answer EBUSY
//   hold | release        the print channel takes nothing and is not writable
//   eio [n]               the next n print writes fail with EIO
//   unplug | plug         FIONREAD on control fails, no node opens, open nodes fail
//   gone | return         ENODEV on every node and every open
//   mib <command>         the management objects (board/sim/sim_mib_agent.h)
//   trap <hex>            raw bytes on the trap channel
#pragma once

// Reads the placement of the current board root and starts reading the
// control FIFO; a second call for the same root does nothing.  0, or -1 when
// there is no placement.
int tulm_sim_start();
// Forgets the printer; open nodes answer ENODEV.  Tests call it between cases.
void tulm_sim_stop();
// Applies one control command at once; 0, or -1 when unknown.
int tulm_sim_control(const char* line);
