// The Epson status record of a port: printers of the Epson maker kind report
// their state in Epson's own status replies instead of PJL.  The record asks
// the printer ("@BDC ST2" in remote mode, or the EJL status request; on an
// IEEE 1284.4 session the EPSON-CTRL channel) and keeps the last answer, which
// the port pages and the SNMP side show.  Also here: the printer state code
// and the alert table that the MIB answers use.
//
// Each port has its own record.  epson_status_poll waits (task only); a
// record freed while a poll waits on it goes when that poll ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

class PeripheralIO;

constexpr int EPSON_REPLY_SIZE = 512;
constexpr int EPSON_MODE_NONE = 0;
constexpr int EPSON_MODE_REMOTE = 1;  // "BDC" in the printer's command set
constexpr int EPSON_MODE_EJL = 2;     // "EJL" without "BDC"

struct EpsonStatus {
    int mode = EPSON_MODE_NONE;
    PeripheralIO* port = nullptr;  // the port whose printer is asked; null in mode 0
    uint8_t reply[EPSON_REPLY_SIZE];
    int reply_length = 0;  // 0: no reply kept
    uint32_t generation = 0;  // moves with every set-up and clear
    int busy = 0;             // polls waiting on the record
    bool freed = false;
};

// The reply the record gives while it keeps none (39 bytes).
extern const char EPSON_DEFAULT_REPLY[];

EpsonStatus* epson_status_alloc();
// Sets the record up for a port: cleared, and the mode taken from the port's
// command set when the port's maker is Epson.
void epson_status_init(EpsonStatus* record, PeripheralIO* port);
void epson_status_clear(EpsonStatus* record);
void epson_status_free(EpsonStatus* record);
// Fills out (data, capacity in; length out) with the printer's status reply:
// asked now, or the kept one, or the default.  1 when out holds at least one
// byte, 0 without a buffer or in mode 0.
int epson_status_poll(EpsonStatus* record, BufDesc* out);

// Port requests 5 and 6 of a port that keeps a record in *slot: 6 sets a
// record up for the port (made on first use), 5 polls it (-1 without one).
int epson_status_request(EpsonStatus** slot, PeripheralIO* port, int code, void* value);

// The row of the alert table for a printer state: b0, b1 the state value's
// low bytes, h its high 16 bits.
int epson_status_code(int b0, int b1, int h);
struct EpsonAlert {
    int severity;
    int training;
    int code;
    const char* description;
};
constexpr int EPSON_ALERT_ROWS = 17;
extern const EpsonAlert g_epson_alerts[EPSON_ALERT_ROWS];

// The status reply as it arrives on a raw port: from the start pattern on
// ("@BDC" in remote mode, "@" in EJL mode) to its end (remote mode: the
// 12-byte head of "@BDC ST2" and the length it declares; EJL: the first
// CR LF; both: where a second start pattern begins).  At most 512 bytes are
// kept; a longer reply is cut and the rest is drained to its declared end.
struct EpsonReplyReader {
    int mode = EPSON_MODE_REMOTE;
    uint8_t data[EPSON_REPLY_SIZE];
    int have = 0;
    bool started = false;
    long long declared = -1;  // remote mode: the reply's whole length, once known
    long long seen = 0;       // bytes of the reply that came, kept or not
    int length = -1;          // the reply's kept length once complete
    int match = 0;            // characters of a second start pattern matched so far
    uint8_t last = 0;         // the byte before, for CR LF
};
constexpr int EPSON_REPLY_MORE = 0;
constexpr int EPSON_REPLY_DRAIN = 1;  // complete; bytes beyond the kept 512 still come
constexpr int EPSON_REPLY_DONE = 2;
int epson_reply_feed(EpsonReplyReader* r, const uint8_t* data, size_t n);
