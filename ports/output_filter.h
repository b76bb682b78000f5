// The output filter: the one path by which a job's print data reaches a port.
//
// Every print server hands each block of job data to lp_output_filter after
// lp_job_open.  The filter sends the job's header once (PJL framing, job_start,
// the prologue of a text conversion), applies the logical printer's conversions
// in a fixed order (search and replace, CR/LF, hex dump, text to PostScript,
// DATAMAX and Tessane-Z labels, ESC/Page blocks) over a list of 1024-byte
// buffers, and writes the result to the port.  A job that needs none of this
// passes its blocks to the port without a copy.
//
// Ownership: a block handed to the filter belongs to the filter only when the
// filter returns 1.  On 0 the caller still owns it and releases it.
//
// The filter reaches the port through LpPortOps, a table of functions that
// the port API fills in; the tests put a recorder there to check the bytes a
// printer receives.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/buffer.h"

struct PortState;
struct LogicalPrinter;

// What the filter and the job framing need of a port, by port index.
struct LpPortOps {
    // Hands a buffer to the port: nonzero when taken (the port releases it once
    // written), 0 when refused (the caller keeps it).  May wait (task only).
    int (*write)(int port, BufDesc* d);
    // Releases a data buffer by its origin (port_buf_release).
    void (*release)(int port, BufDesc* d);
    // 1 when the port's top object runs a PJL status monitor.
    int (*pjl_monitor)(int port);
    // The maker kind of the port's top object.
    int (*maker)(int port);
    // The port's 16-bit printer status word.
    uint16_t (*status)(int port);
    // Job channel: 1 when opened (port_job_open), 0 when not.  Closing: 1, or
    // 0 when the port lost data of the job (port_job_close).
    int (*job_open)(int port);
    int (*job_close)(int port);
    int (*filter_start)(int port);
    int (*filter_end)(int port);
    void (*rx_flush)(int port);
    // The number of printer ports of the board.
    int (*port_count)();
};
extern const LpPortOps* g_lp_port_ops;  // never null
extern const LpPortOps g_lp_port_api;   // the port API (the default)

// The conversions a job runs with, read from its logical printer's row.
struct LpConversions {
    const char* job_start = "";  // texts with backslash escapes
    const char* job_end = "";
    const char* search = "";
    const char* replace = "";
    bool crlf = false;
    bool hexdump = false;
    bool ascii_ps = false;
    bool datamax = false;
    bool tessane_z = false;
    bool escpage_frame = false;
};

// The conversions of a logical printer row.
LpConversions lp_conversions(const LogicalPrinter& lp);

// Sizes.  A conversion output buffer holds 1024 bytes; a stage starts a new
// one when the current one holds LP_OUT_FULL bytes (one more for the hex dump,
// PostScript and DATAMAX stages), or when the next expansion would not fit.
constexpr int LP_TEXT_MAX = 256;  // job_start, job_end, search, replace
constexpr int LP_PAIRS_MAX = 16;  // search and replace pairs
constexpr int LP_OUT_SIZE = 1024;
constexpr int LP_OUT_FULL = 944;
constexpr int LP_FRAME_SIZE = 1024;  // header and trailer buffers: every case fits

// Bounded appender over a fixed byte area; never writes beyond cap and
// remembers when something did not fit.
struct ByteOut {
    uint8_t* p;
    int len;
    int cap;
    bool overflow = false;
    void put(const void* bytes, int n);
    void put(const char* text);
    void putc(uint8_t c) { put(&c, 1); }
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The universal exit and the PJL JOB or EOJ line of a job ("JOB" or "EOJ"),
// with the trailing universal exit for Halvani and Kvex printers.
void lp_pjl_frame(ByteOut& out, const char* command, int job_id, int maker);

// The last partial hex-dump line of a job, padded to the text column.
void lp_hexdump_tail(ByteOut& out, PortState& st);

// --- Task only (they may wait in the port's write) -----------------------------

// One block through a job on a port with the given conversions: 1 when every
// piece was written, 0 on any failure (the caller then keeps `in`).
int lp_filter_block(const LpConversions& conv, PortState& st, int port, BufDesc* in);

// A block of job data through logical printer `row` (its port is the row's
// prt_port): 1 when every piece was written, 0 on any failure.
int lp_output_filter(int row, BufDesc* d);
