// What the port manager needs from modules that are not part of the program
// yet, and the port manager's own links to the settings and the job rows.
// Each absent entry point is a stub in ports/port_absent.cpp that says the
// module is absent and reports nothing as done; the module that builds the
// real one removes its stub and declaration here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

class PeripheralIO;
class PJL_Parser;

// The other physical port classes.
PeripheralIO* parallel_port_create(int unit, int index);
PeripheralIO* serial_port_create(int unit, int index);
PeripheralIO* epson_port_create(int unit, int index);
PeripheralIO* kernel_dot4_port_create(int unit, int index);
// An IEEE 1284.4 session of the given transport kind on a physical port, or
// none for a kind that needs no session.
PeripheralIO* dot4_session_create(int transport_kind, PeripheralIO* lower);
// The PJL status monitor: created on a port (it links itself as the port's
// filter and `pjl`), and its status text.
PJL_Parser* pjl_parser_create(PeripheralIO* port, int direct);
const char* pjl_status_text(PJL_Parser* parser);
// MIB engine: switches the subtrees of a printer family on.
void mib_enable_family(int family, int on);
// Status pages: the print language of the service page on a port, and the
// numbered status blocks (0..18) of the service page; each writes at most
// size - 1 bytes and returns the length it needed.
int statuspage_language(int port);
int page_select(char* buffer, size_t size, int block);
// Epson interface port: its two private job counters; 0 when it has none.
int epson_port_job_counters(PeripheralIO* port, int* first, int* second);
// Gives a buffer of the IEEE 1284.4 packet pool back.
void dot4_packet_release(BufDesc* buf);
// The HTTP tunnel of an OSVA session (task only): relays the client's
// connection (through its TLS session when it has one) to the printer's web
// server; 0 when it ran, -1 when it could not.
struct Connection;
struct ssl_st;
int port_http_tunnel(PeripheralIO* session, Connection* client, ssl_st* tls);
