// The ThinPrint server: a print server on the network delivers jobs in
// zlib-compressed blocks on tp_port (task "thinprint", one per connection,
// one command per connection).  A print command starts a second task,
// "Thp-printer", that owns the job and the printer port and writes the
// blocks that the connection task receives and inflates.  One ThinPrint
// print runs at a time: it holds the single printer slot with its four
// block buffers.  Every number on the wire is little-endian, 16-bit texts
// included.
//
// Task only: thinprint_task, thp_printer_task, tp_send_byte,
// tp_send_printer_list, tp_receive_blocks, tp_slot_acquire,
// tp_slot_release, tp_printer_wait.  Anywhere (they never wait): the
// parsers, tp_printer_list, tp_inflate and the text conversions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/stream.h"
#include "core/task_sem.h"

struct Connection;
struct PrintJob;

constexpr int TP_HEADER_SIZE = 36;        // command header
constexpr int TP_BLOCK_HEADER_SIZE = 10;  // data block header
constexpr int TP_BLOCK_SIZE = 32632;      // a block buffer; the most a block may hold
constexpr int TP_BLOCKS = 4;              // block buffers of the printer slot
constexpr int TP_QUEUE = 2;               // blocks queued for the printer task at most
constexpr int TP_LIST_SIZE = 2048;        // the printer list
constexpr int TP_WRITE_PIECE = 16384;     // the most one job write carries
constexpr int TP_JOB_INFO_MIN = 12;       // the fixed part of a job-info record

// Status bytes.
constexpr uint8_t TP_GREETING = 0x94;
constexpr uint8_t TP_READY = 1;    // accepted, ready
constexpr uint8_t TP_WAIT = 2;     // still waiting
constexpr uint8_t TP_BAD = 3;      // refused, bad request
constexpr uint8_t TP_REFUSED = 0;  // job info refused, or a block that does not inflate

// Commands.
constexpr uint32_t TP_CMD_LIST = 2;
constexpr uint32_t TP_CMD_PRINT = 7;
constexpr uint32_t TP_CMD_VERSION = 8;
constexpr uint32_t TP_CMD_BANDWIDTH = 9;
constexpr uint32_t TP_CMD_PRINT_INFO = 13;
constexpr uint32_t TP_CMD_LIST_WIDE = 14;
constexpr uint32_t TP_CMD_TLS = 16;

// One print command, on the heap, shared by the connection task and the
// printer task; the printer task frees it once the connection task ended.
struct ThinPrintPrinter {
    int32_t conn_task = -1;  // -1 once the connection task has ended
    int32_t printer_task = -1;
    PrintJob* job = nullptr;
    uint8_t running = 0;  // the printer task holds the port
    // The transfer broke: the job ends aborted once what came is written.
    uint8_t broken = 0;
    int32_t lp = 0;  // logical printer 0..7
    Connection* client = nullptr;
    char host[64] = {};  // the client's address text
    BufDesc queue[TP_QUEUE];
    int32_t read = 0;
    int32_t write = 0;
    int64_t bytes_queued = 0;
    int32_t queued = 0;
};

// The one printer slot: held by one print at a time, with its block
// buffers allocated while it is held.  The prints that wait for it stand in
// a line in the order they came, and the first takes it next.
constexpr int TP_LINE = 16;
struct ThinPrintSlots {
    int32_t block_size = TP_BLOCK_SIZE;
    uint8_t* memory = nullptr;
    BufPool pool;
    TaskSem sem;
    Connection* line[TP_LINE] = {};
    int32_t waiting = 0;
};
extern ThinPrintSlots g_tp_slots;

// --- Task only ------------------------------------------------------------------------
// Entry of task "thinprint": arg1 is the accepted Connection*.
void thinprint_task(intptr_t connection, intptr_t unused);
// Entry of task "Thp-printer": arg1 is the ThinPrintPrinter*.
void thp_printer_task(intptr_t printer, intptr_t unused);
// One status byte, sent at once; 1 when it was written.
int tp_send_byte(ConnStream* s, uint8_t value);
// The status byte 1 and the printer list; wide: the 16-bit form.
int tp_send_printer_list(ConnStream* s, int wide);
// The block loop of a print: 1 when it ended at a block boundary or with
// the empty block, 0 when the transfer broke (cut header, a length over
// TP_BLOCK_SIZE, short data, a block that does not inflate).
int tp_receive_blocks(ConnStream* s, ThinPrintPrinter* printer);
// 1 when the slot is now held (waiting up to timeout ticks for it), 0 not.
int tp_slot_acquire(ThinPrintSlots* slots, Tick timeout);
// Waits until every block buffer is back, frees them and hands the slot on.
void tp_slot_release(ThinPrintSlots* slots);
// The line for the slot (anywhere): a print's connection joins it at the
// back (0 when the line is full) and leaves it once it holds the slot or
// gives up.  No client in the line is stalled: each keeps its connection
// slot while new clients wait for one.
int tp_line_join(ThinPrintSlots* slots, Connection* c);
void tp_line_leave(ThinPrintSlots* slots, Connection* c);
void tp_printer_init(ThinPrintPrinter* printer, Connection* client, int lp);
// 1 once the printer task holds the port (it may signal while this waits).
int tp_printer_wait(ThinPrintPrinter* printer, Tick timeout);

// --- Anywhere -------------------------------------------------------------------------
// The logical printer a command header addresses: its text begins with the
// printer number; 1..8 name lp1..lp8, any other number (or none) lp1, and 9
// names no logical printer: -1.
int tp_header_printer(const uint8_t* header);
uint32_t tp_header_command(const uint8_t* header);
// The printer list of commands 2 (8-bit) and 14 (16-bit texts) into buf;
// entries that do not fit are left out.  The length.
int tp_printer_list(uint8_t* buf, int size, int wide);

// A job-info record read whole (its size field first): the refusal flag and
// the user, document and host texts, each zero-terminated inside the record.
struct TpJobInfo {
    int refused = 0;
    const char* user = nullptr;
    const char* document = nullptr;
    const char* host = nullptr;
};
// 1 when the record is sound: at least TP_JOB_INFO_MIN bytes, its size
// field equal to its length, every text's offset inside it and its zero too.
int tp_job_info_parse(const uint8_t* record, int size, TpJobInfo* out);
// The compressed length a block header announces.
uint32_t tp_block_length(const uint8_t* header);
// Inflates a zlib block into out (cap bytes at most): its length, or -1 when
// it is no zlib data or inflates past cap.
int tp_inflate(const uint8_t* in, int length, uint8_t* out, int cap);

// UTF-8 text to 16-bit characters, little-endian: at most max_chars
// characters, then a 16-bit zero.  Sequences of 1 to 3 bytes convert; an
// invalid, cut or longer sequence becomes "?".  The bytes written, the zero
// included (out needs 2 * (max_chars + 1) bytes).
int utf8_to_utf16(const char* text, uint8_t* out, int max_chars);
// Zero-terminated 16-bit characters to UTF-8 in at most size bytes with the
// NUL; a text that does not fit keeps its beginning and its end with "+++"
// between them.  The length written without the NUL.
int utf16_to_utf8_short(const uint16_t* chars, char* out, int size);
