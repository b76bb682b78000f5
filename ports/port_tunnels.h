// Network tunnels into printer channels: the gateway protocol server for a
// port carried by an IEEE 1284.4 session (commands DEVI, SKID, TIME, OPEN and
// DATA, then a plain copy into the opened channel), and the scan tunnel to
// the printer's scan service (132).  No path of the system starts them; a
// service that does creates the task with the accepted connection and the
// port position as its arguments.
//
// Everything here is task only: it waits on the connection and on the port.
#pragma once

#include <cstdint>

struct Connection;
class PeripheralIO;

// The tasks: argument 1 the Connection (freed at the end), argument 2 the
// port position 0..7.
void ggw_task(intptr_t conn, intptr_t index);
void scan_tunnel_task(intptr_t conn, intptr_t index);

// The sessions themselves; they leave the connection to the caller.  0 when
// the client ended the session, -1 on a failure or abort.
int ggw_session(Connection* c, int index);
int scan_tunnel(Connection* c, int index);

// Copies the client's bytes into an open channel (mode) of a port and the
// channel's back channel to the client, until either side ends.
int tunnel_copy(Connection* c, PeripheralIO* port, int mode);
