// What the MIB handlers share: the status word's bits, the row's suffix and
// its tree, answers in the engine's buffer, and a printer port's values asked
// without waiting.  Only the files of snmp/mib_handlers/ include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snmp/agent.h"
#include "snmp/mib.h"

class PeripheralIO;
struct HostChannelStatus;
struct PortValue;

namespace mib_handlers {

constexpr int TEXT_QUERY_MAX = 64;  // printer texts: at most 63 characters
constexpr int32_t UNKNOWN = -2;     // the Printer MIB's "unknown"
constexpr int32_t SOME = -3;        // the Printer MIB's "at least one"

// Status word bits.
constexpr uint32_t ST_JAM = 0x0001, ST_NO_PAPER = 0x0002, ST_TONER_LOW = 0x0004,
                   ST_DOOR_OPEN = 0x0008, ST_NO_TONER = 0x0010, ST_INPUT = 0x0020,
                   ST_WARMUP = 0x0040, ST_OFFLINE = 0x0080, ST_NOT_SELECTED = 0x0200,
                   ST_PAPER_LOW = 0x0400, ST_MANUAL_FEED = 0x1000;
// The bits whose alerts are critical, and off-line: the console light is off.
constexpr uint32_t ST_LIGHT_OFF = ST_JAM | ST_NO_PAPER | ST_INPUT | ST_NO_TONER | ST_DOOR_OPEN |
                                  0x0100 | 0x4000 | 0x8000 | ST_OFFLINE | ST_NOT_SELECTED;

// --- Rows --------------------------------------------------------------------------------

// The sub-identifiers of a row's suffix; their number.
int subids(const MibVar* row, uint32_t out[MIB_SUFFIX_MAX]);

// The sub-identifier k places from the end (1: the last); 0 when none.
uint32_t subid_from_end(const MibVar* row, int k);

// The registry row whose table holds the row.
int tree_of(const MibVar* row);

// Whether the row is the parameter (or object) of that name.
bool named(const MibVar* row, const char* name);

// A row of the printer-side connection tables (4871.3.21.1 the print
// channel, 4871.3.22.1 the stream channels 1-8): its status row, and the
// column in *column; false for any other row.
bool channel_row(const MibVar* row, HostChannelStatus* status, int* column);

// --- Answers -----------------------------------------------------------------------------

// An integer answer, in the engine's buffer.
int put_integer(uint8_t* buffer, int32_t v);

// The integer a Set brings.
int32_t get_integer(const uint8_t* buffer);

// A text answer cut to the room the engine offers.
int put_text(uint8_t* buffer, int* length, const char* text, size_t n);

// A NUL-terminated text answer (nullptr: empty).
int put_text(uint8_t* buffer, int* length, const char* text);

// The row's own storage as an answer (a constant or a fixed text of the
// catalogue), for handler rows that compute only some columns.
int put_storage(MibVar* row, uint8_t* buffer, int* length);

// The stored byte of a row bound to a one-byte parameter.
int stored_byte(const MibVar* row);

// The stored text of a row bound to a text parameter ("" without one).
const char* stored_text(const MibVar* row);

// Whether a stored secret is set.
bool is_set_text(const char* text);

// --- Ports -------------------------------------------------------------------------------

// The top of a port's stack, or nullptr.
PeripheralIO* top_of(int port);

// A value request of the port that never waits: 0, or -1 when the port does
// not know the value.
int query(int port, int code, PortValue* v);

// A number request: 0, or -1 when the port does not know the value.
int query_number(int port, int code, int32_t* out);

// A text request into text (TEXT_QUERY_MAX bytes); its length, or -1.
int query_text(int port, int code, char text[TEXT_QUERY_MAX]);

// A text request as an answer: empty when the port does not know the text.
int text_or_empty(int port, int code, uint8_t* buffer, int* length);

// 1 while a job owns the port.
int busy(int port);

// The port of a device row, with the Epson monitor's rule: device 1 on a
// board whose port 1 reports no maker names the first Epson printer.
int row_port(const MibVar* row, bool epson_rule);

// The first logical printer that prints to a port, or -1.
int first_lp_of(int port);

}  // namespace mib_handlers
