// The line printer daemon server (RFC 1179) on TCP 515: task "lpd", one per
// accepted connection.  A receive-job command takes a job record for the
// logical printer its queue names ("lp1".."lp8"); its control file names the
// user, host and document, and each data file prints as one job through the
// print pump.  The queue-state commands answer one line; remove-jobs removes
// nothing.  The module also builds the banner page that LPD and mail
// printing put before a job, and the "LPR slots" status block.
//
// Task only: lpd_task, lpd_session_loop, lpd_session_end, lpd_reply, the
// readers (they wait for the client).  Anywhere: lpd_banner_page,
// lpd_banner_text, lpd_parse_count, lpd_slots_block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/stream.h"

struct PrintJob;

// Session states; their texts are the status block's.
enum LpdState : int32_t {
    LPD_CLOSED = 1,
    LPD_CONNECTED = 2,     // command mode
    LPD_RCV_PRJOB = 3,     // within a receive-job command
    LPD_RCV_DATAFILE = 4,  // a data file is being printed
};

constexpr int LPD_SLOTS = 8;
constexpr int LPD_NAME_SIZE = 32;
constexpr int LPD_CONTROL_TEXT = 128;  // characters kept of a control-file operand
constexpr int LPD_BANNER_SIZE = 1024;

constexpr uint8_t LPD_ACCEPTED = 0;
constexpr uint8_t LPD_REFUSED = 0xFF;

// One connection, on the task's stack.
struct LpdSession {
    ConnStream stream;
    // The lexer's line mode: RFC 1179 lines end with a bare LF.
    int32_t line_mode = 0;
    int32_t state = LPD_CONNECTED;
    int32_t command = 0;      // current command or sub-command byte
    int32_t lp = -1;          // logical printer, -1 = none
    int64_t count = 0;        // byte count of the current file (0: to the end of the stream)
    uint64_t data_start = 0;  // the job's byte count when the data file's data began
    char queue[LPD_NAME_SIZE] = {};
    char control[LPD_NAME_SIZE] = {};
    char data[LPD_NAME_SIZE] = {};
    PrintJob* job = nullptr;
    char host[64] = {};  // the peer's address text
};

// The running sessions (a ninth concurrent session runs without a slot).
extern LpdSession* g_lpd_slots[LPD_SLOTS];

// --- Task only ------------------------------------------------------------------------
// Entry of task "lpd": arg1 is the accepted Connection*.  Never returns.
void lpd_task(intptr_t connection, intptr_t unused);
void lpd_session_init(LpdSession* ls);
void lpd_session_loop(LpdSession* ls);
void lpd_session_end(LpdSession* ls);
// One byte, sent at once: LPD_ACCEPTED or LPD_REFUSED.
void lpd_reply(LpdSession* ls, uint8_t value);
// Reads the count and the file name of a control- or data-file sub-command.
// 1 when both were read and the count is valid (lpd_parse_count).
int lpd_read_file_line(ConnStream* s, int64_t* count, char* name, size_t name_size);
// Reads control-file lines into the job (N document, P user, H host) up to
// the terminating zero byte: 1 when it came, 0 when the stream ended first.
// The operands are kept as they came (cut to LPD_CONTROL_TEXT).  -1, and
// nothing taken into the job, for a file that a NUL or a control character
// would have cut or altered: a zero byte before the count's end (count > 0;
// with 0 the first zero ends the file), or a control character in a name.
int lpd_control_lines(ConnStream* s, PrintJob* job, int64_t count);

// --- Anywhere -------------------------------------------------------------------------
// A count of decimal digits that fits in 63 bits: 1 and *out; else 0.
int lpd_parse_count(const char* text, int64_t* out);
// The banner page: type 1 PostScript (EPSF), 2 Quillon, any other plain
// text; size 0 leaves out the size line, a null from or date its line.
// Peer-supplied texts are escaped for the form and cut so that the page
// fits its 1024-byte buffer.  An empty descriptor when no buffer could be had.
BufDesc lpd_banner_page(int type, const char* job_text, uint64_t size, const char* from,
                        const char* date);
// The same into a caller's buffer; the length written (at most size - 1).
size_t lpd_banner_text(char* out, size_t size, int type, const char* job_text, uint64_t bytes,
                       const char* from, const char* date);
// The "LPR slots" status block; only type 2 (HTML) writes anything.  Never
// writes past size; the length written.
int lpd_slots_block(char* buf, size_t size, int type);
