// Logical printers lp1..lp8 and the framing of a job on a port.
//
// A logical printer is a named print destination mapped onto one physical
// port, with its own output processing.  Every print server sends a job
// through one: lp_job_open claims the port for the calling task and prepares
// the per-job state in the port's PortState row, lp_output_filter
// (ports/output_filter.h) converts and writes each block, and lp_job_close
// writes the job's trailer and frees the port.  This module also names the
// bits of the printer status word.  The rows' settings records, as the
// parameter record holds them, are core's (core/printer_settings.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/printer_settings.h"

// A logical printer row with texts of its own.  The texts of g_params belong
// to the parameter table, and params_set frees a text when its setting
// changes: a copy that lives across a wait (a job's write that waits at the
// printer) must not point at them.  The longest setting text of a row has
// 256 characters.
constexpr size_t LP_ROW_TEXT_SIZE = 257;
struct LpRowCopy {
    LogicalPrinter row;  // its texts point into the arrays below
    char job_start[LP_ROW_TEXT_SIZE];
    char job_end[LP_ROW_TEXT_SIZE];
    char search[LP_ROW_TEXT_SIZE];
    char replace[LP_ROW_TEXT_SIZE];
    char prt_name[LP_ROW_TEXT_SIZE];
    char prt_class[LP_ROW_TEXT_SIZE];
    char prt_driver[LP_ROW_TEXT_SIZE];
};
// Copies a row and its texts into *out (which must not move afterwards).
void lp_row_copy(LpRowCopy* out, const LogicalPrinter& from);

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
    uint8_t write_failed = 0;   // a write of the job was refused: no trailer
    // The settings the job runs with: a private copy of the row (the service
    // page), or none for the row in the parameter record.
    const LogicalPrinter* settings = nullptr;
};
extern PortState g_port_state[PORT_MAX];

// lp_job_open flags.
constexpr int LP_OPEN_PROBE = static_cast<int>(0x80000000u);  // only test that the port is free
constexpr int LP_OPEN_CHECK = 0x40000000;                     // only test row, port and status
constexpr int LP_OPEN_RAW = 0x10000000;  // the row number is the port; no framing

// --- Jobs --------------------------------------------------------------------

// Opens a job on logical printer `row`: claims its port for the calling task
// and prepares the job's framing.  Returns row, or -1 when the row or its port
// does not exist, the printer status has a critical bit, the port is busy or
// its channel does not open.  flags: LP_OPEN_* and the binary-protocol bits
// 0x2, 0x4, 0x8.  job_id names the job in the PJL framing (-1 none).  Task only.
int lp_job_open(int row, int flags, int job_id);
// The same with a private copy of the row's settings (the service page); the
// job prints to settings->prt_port, and `settings` must stay valid until
// lp_job_close.  Task only.
int lp_job_open_with(int row, const LogicalPrinter* settings, int flags, int job_id);
// Writes the job's trailer (not for a raw open) and frees the port.  Returns 1,
// or row when the port had no job, or LP_CLOSE_LOST when the port found while
// it closed that data of the job did not reach the printer (the port is freed
// all the same).  Task only.
constexpr int LP_CLOSE_LOST = -2;
int lp_job_close(int row, int raw);
// Copies bytes into a new heap block and passes it to lp_output_filter; 1 on
// success.  Task only.
int lp_print_buffer(int row, const void* data, int size);

// --- Callable from anywhere --------------------------------------------------

// The logical printer row a queue name names, or -1: "lp1".."lp8"; on a board
// with more than one port also "LPT1".."LPT3" and "COM1" (the first row on
// that port); with lp_redirect on, any other name falls back to a row.
int lp_parse_name(const char* name);
// 1 when the row's port has no job.
int lp_port_free(int row);
// The port a job on `row` runs on: the port of this task's job with private
// settings on the row, else the row's prt_port.
int lp_job_port(int row);
// Try a refused write again?  Never: the filter and the trailer write once.
constexpr int port_write_retry() {
    return 0;
}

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
