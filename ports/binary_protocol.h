// Binary protocol modes for PostScript printers that take binary data: the
// texts that switch a printer's protocol on and off around a job, the quoting
// of control characters in the job data, and the back-channel decoder that
// undoes the printer's quoting (a port filter).
//
// port_bp_start and port_bp_end write to the port and so may wait: task only.
// bp_quote and the decoder never wait; the decoder runs wherever the port
// dispatches received data (also in the kernel context).
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "ports/peripheral_io.h"

// Mode bits of the per-port job flags.
constexpr int BP_LEVEL1 = 0x2;  // PostScript binary protocol, level 1
constexpr int BP_LEVEL2 = 0x4;  // PostScript binary protocol, level 2
constexpr int BP_TAGGED = 0x8;  // tagged binary protocol
constexpr int BP_MODES = BP_LEVEL1 | BP_LEVEL2 | BP_TAGGED;

// The mode that a set of flags selects: 0x2 wins over 0x4, 0x4 over 0x8; 0 for none.
int bp_mode(int flags);
// The texts that switch a mode on and off (not NUL-terminated for sending:
// the length is given).  Null for a value that is no single mode.
const char* bp_start_text(int mode, int* length);
const char* bp_end_text(int mode, int* length);

// Quotes job data for the printer into a new heap buffer (origin 0x20) of at
// most twice the length: 0x1C, and in tagged mode also 0x01, 0x03, 0x04, 0x05,
// 0x11, 0x13, 0x14 and 0x1B, become 0x01 followed by the byte | 0x40.  Without
// memory the result is an empty descriptor that owns nothing.
BufDesc bp_quote(const BufDesc* src, int tagged);

// The per-position decoder state of the back channel.
struct BpDecoder {
    int state = 0;  // 0 plain, 1 universal exit seen, 2 tagged protocol active
    int match = 0;  // bytes of a partly matched universal exit
    int quote_pending = 0;
};
extern BpDecoder g_bp_decoder[8];

// Decodes n back-channel bytes of a port position into out, which must hold
// n + 9 bytes; returns the output length.  An end-of-job byte (0x04) posts
// EV_JOB_END to the task that owns the position's job, when there is one.
int bp_decode(int position, const uint8_t* in, int n, uint8_t* out);

// The back-channel filter of a binary-protocol job on one port position.
class BinaryProtocolFilter : public PortFilter {
  public:
    explicit BinaryProtocolFilter(int position_) : position(position_) {}
    void convert(BufDesc* span) override;
    int position;
};

// Task only.  Starts the binary protocol of the position's job on a port: links
// a decoder filter and sends the start text with the job's channel mode.
// Nothing for a position above 7 or flags without a mode.
void port_bp_start(PeripheralIO* port, int job_mode, int position);
// Task only.  Sends the end text and takes the job's decoder filter off the port.
void port_bp_end(PeripheralIO* port, int job_mode, int position);
