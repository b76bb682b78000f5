// The per-object MIB handlers, one file of snmp/mib_handlers/ to a subject.
// Each is a MibVarHandler (snmp/mib.h); the handler table (table.cpp) gives
// each MibHandlerId its handler.
#pragma once

#include <cstdint>

// Declared only by name, because the handlers take it by pointer and never need its layout here.
struct MibVar;

namespace mib_handlers {

// basic.cpp
int h_tbd(MibVar* row, uint8_t* buffer, int* length, int is_set);
// Every handler below has the same four parameters. In the bodies shown, row names the object,
// buffer carries the value in or out, length gives its byte count, is_set picks a Set over a Get,
// and the result is an SNMP_ status code.
int h_time(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_action(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_word_be(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_arp_type(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_auth_traps(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_print_mode(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_protocol(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_switch(MibVar* row, uint8_t* buffer, int* length, int is_set);

// port_texts.cpp
int h_port_text(MibVar* row, uint8_t* buffer, int* length, int is_set);

// port_monitor.cpp
int h_ppm_printer(MibVar* row, uint8_t* buffer, int* length, int is_set);
// Read-only. Answers from the first logical printer of the row's port: enabled (1) only when the
// port also has a model, otherwise 2; its name as lpN, counting from 1; its raw TCP port, or 0
// when there is none.
int h_ppm_port(MibVar* row, uint8_t* buffer, int* length, int is_set);

// stored_values.cpp
int h_wide_text(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_byte_plus_one(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_byte_plus_one_set(MibVar* row, uint8_t* buffer, int* length, int is_set);

// secrets.cpp
int h_password(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_hp_password(MibVar* row, uint8_t* buffer, int* length, int is_set);

// hp_network.cpp
int h_link_media(MibVar* row, uint8_t* buffer, int* length, int is_set);
// A Get always answers 0x33000009. A Set reports success without storing anything.
int h_hp_word(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_address(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_wide_string(MibVar* row, uint8_t* buffer, int* length, int is_set);
// Both read the row's 16-bit storage: the string from unit 0, counting one terminator unit in its
// length, and the tail from unit 256 without one.
int h_wide_tail(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_hp_status_block(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_empty(MibVar* row, uint8_t* buffer, int* length, int is_set);
// A Get adds 1 to the stored byte. A Set takes 1 through params_printer_ports() and stores it as
// decimal text.
int h_printer_port(MibVar* row, uint8_t* buffer, int* length, int is_set);

// wlan.cpp
int h_wlan(MibVar* row, uint8_t* buffer, int* length, int is_set);

// jobs.cpp
int h_job_table(MibVar* row, uint8_t* buffer, int* length, int is_set);

// printer_queries.cpp
int h_port_query(MibVar* row, uint8_t* buffer, int* length, int is_set);

// printer_subunits.cpp
int h_marker(MibVar* row, uint8_t* buffer, int* length, int is_set);

// status_epson.cpp
int h_status_epson(MibVar* row, uint8_t* buffer, int* length, int is_set);

// host_resources.cpp
int h_host_resources(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_bonjour_name(MibVar* row, uint8_t* buffer, int* length, int is_set);

// general.cpp
int h_general(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_pop3_next(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_signature(MibVar* row, uint8_t* buffer, int* length, int is_set);

// halvani.cpp
int h_halvani(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_service_info(MibVar* row, uint8_t* buffer, int* length, int is_set);

// emulated_server.cpp
int h_683_identity(MibVar* row, uint8_t* buffer, int* length, int is_set);
int h_683_action(MibVar* row, uint8_t* buffer, int* length, int is_set);

}  // namespace mib_handlers
