// Logical printers lp1..lp8 and the framing of a job on a port.
//
// A logical printer is a named print destination mapped onto one physical
// port, with its own output processing.  Every print server sends a job
// through one: lp_job_open claims the port for the calling task and prepares
// the per-job state in the port's PortState row, lp_output_filter
// (ports/output_filter.h) converts and writes each block, and lp_job_close
// writes the job's trailer and frees the port.  This module also names the
// bits of the printer status word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

constexpr int PORT_MAX = 8;

// Per-port job row, in memory only; owner -1 while the port has no job.
struct PortState {
    int owner = -1;              // task id of the job on the port
    uint8_t header_pending = 0;  // the job's header is still to be sent
    int flags = 0;               // lp_job_open flags; 0x2, 0x4, 0x8 binary-protocol modes
    uint16_t last_status = 0;    // status word last seen by the notification hub
    int lp_row = 0;              // logical printer row of the job
    int ps_y = 800;              // text conversion line: 800 PostScript, 61 Tessane-Z
    int dump_offset = 0;         // hex dump: offset printed at the next line
    uint8_t dump_line[16] = {};  // hex dump: bytes of the current partial line
    int dump_count = 0;
    uint8_t filter_needed = 0;  // the job needs the output filter's conversions
    int match_state[16] = {};   // search and replace: matched length per pair
    int dmx_row = 370;          // DATAMAX row position
    int job_id = -1;            // job id for the PJL framing, -1 for none
    uint8_t ps_marked = 0;      // text conversion: something printed since the page began
};
extern PortState g_port_state[PORT_MAX];

// lp_job_open flags.
constexpr int LP_OPEN_PROBE = static_cast<int>(0x80000000u);  // only test that the port is free
constexpr int LP_OPEN_CHECK = 0x40000000;                     // only test row, port and status
constexpr int LP_OPEN_RAW = 0x10000000;  // the row number is the port; no framing

// --- Callable from anywhere --------------------------------------------------

// Copies text, turning every backslash followed by three decimal digits of
// value 0..255 into that byte; everything else, an invalid or cut escape
// included, is copied as it is.  Reads at most `length` characters of text
// (less at its NUL) and writes at most `length` bytes.  Returns the count.
int lp_unescape(uint8_t* dst, const char* text, int length);

// The printer status word as text: the UI texts (current language, UTF-8) of
// its set bits, lowest first, separated by commas; a text is added only when
// it fits.  Status 0 writes the empty text.  Returns status.  Anywhere.
uint32_t port_status_text(uint32_t status, char* buffer, size_t size);
// Status block: one line per printer port with the text of the status word
// the notification hub last saw ("No error" when none).  Nothing for type 1.
// Returns the length written, never beyond size.  Anywhere.
int port_status_lines(char* buffer, size_t size, int type);
