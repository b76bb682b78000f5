// What the network start launches once the address is applied: the servers'
// start-up work, the clients and responders of the network side, IPsec, the
// access list, the mail client and job accounting, in their order.  The
// network start (net/ipv4_config.h) calls it at its end.
#pragma once

// Task only (the network start's task).
void network_start_launch();
