// The raw TCP print server: task "tcpd", one per accepted connection on a
// logical printer's TCP port (9100 + n - 1 for lp<n>), one connection at a
// time per logical printer.  The connection's data is printed as one job and
// the printer's back channel goes back to the client.
#pragma once
#include <cstddef>
#include <cstdint>

struct Connection;

// Task entry (task only): arg1 is the accepted Connection*, arg2 the logical
// printer index 0..7.  Never returns.
void tcpd_task(intptr_t connection, intptr_t lp);
// The peer's address text without port; an IPv4-mapped IPv6 address as its
// IPv4 part.  Anywhere.
void tcpd_peer_text(const Connection* c, char* out, size_t size);
