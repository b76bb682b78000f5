// Binary protocol modes: start and end texts, quoting of job data and the
// back-channel decoder.
#include "ports/binary_protocol.h"

#include <cstring>
#include <new>

#include "core/task.h"
#include "ports/job_scanner.h"
#include "ports/port_manager.h"

// Decoder state for each of the eight port positions. It lives across calls of bp_decode, so a
// universal exit split over two received spans is still matched, and port_bp_start resets the
// entry of its position.
BpDecoder g_bp_decoder[8];

namespace {

// Every line ends with CR, the last one included.
const char LEVEL1_START[] =
    "%!PS-Adobe-3.0 ExitServer\r"
    "%%Title: (Set up Binary Protocol - Level 1)\r"
    "%%EndComments\r"
    "%%BeginExitServer: 0\r"
    "serverdict begin 0 exitserver\r"
    "%%EndExitServer\r"
    "statusdict begin\r"
    "/setsoftwareiomode known {100 setsoftwareiomode}\r"
    "end\r"
    "%EOF\r";
const char LEVEL1_END[] =
    "%!PS-Adobe-3.0 ExitServer\r"
    "%%Title: (Return to Standard Protocol - Level 1)\r"
    "%%EndComments\r"
    "%%BeginExitServer: 0\r"
    "serverdict begin 0 exitserver\r"
    "%%EndExitServer\r"
    "statusdict begin\r"
    "/setsoftwareiomode known {0 setsoftwareiomode}\r"
    "end\r"
    "%EOF\r";
const char LEVEL2_START[] =
    "%!PS-Adobe-3.0\r"
    "%%Title: (Set up Binary Protocol - Level 2)\r"
    "%%EndComments\r"
    "currentsysparams\r"
    "/CurInputDevice 2 copy known {\r"
    "get % (%Device%)\r"
    "<</Protocol /Binary>> setdevparams\r"
    "}{\r"
    "pop pop\r"
    "} ifelse\r"
    "%EOF\r";
const char LEVEL2_END[] =
    "%!PS-Adobe-3.0\r"
    "%%Title: (Set up Standard Protocol - Level 2)\r"
    "%%EndComments\r"
    "currentsysparams\r"
    "/CurInputDevice 2 copy known {\r"
    "get % (%Device%)\r"
    "<</Protocol /Normal /Interpreter /PostScript>> setdevparams\r"
    "}{\r"
    "pop pop\r"
    "} ifelse\r"
    "%EOF\r";
// The tagged mode's start text; bp_end_text pairs it with PJL_UEL rather than with a text of this
// file.
const char TAGGED_START[] = "\033%-12345X\001M";

// Any nonzero tagged counts as tagged mode; with tagged 0 only 0x1C is escaped.
bool quoted_byte(uint8_t b, int tagged) {
    if (b == 0x1C) return true;
    if (!tagged) return false;
    switch (b) {
        case 0x01:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x11:
        case 0x13:
        case 0x14:
        case 0x1B:
            return true;
        default:
            return false;
    }
}

// Writes a fixed text to the port; the buffer goes to the port or back.
void send_text(PeripheralIO* port, int job_mode, const char* text, int length) {
    // A null text, as bp_start_text gives for flags without a mode, or an empty one sends nothing.
    if (!text || length <= 0) return;
    BufDesc d;
    // Without a buffer the text is dropped, and the caller is not told.
    if (!buf_alloc(&d, length)) return;
    memcpy(d.data, text, static_cast<size_t>(length));
    d.length = length;
    // A failed write leaves the buffer with the caller, so it is released here; on success the
    // port owns it.
    if (!port->write(job_mode, &d, 0)) buf_release(&d);
}

}  // namespace

// Checked in this order, so flags 0x6 give BP_LEVEL1 and 0xC give BP_LEVEL2; bits outside BP_MODES
// are ignored.
int bp_mode(int flags) {
    if (flags & BP_LEVEL1) return BP_LEVEL1;
    if (flags & BP_LEVEL2) return BP_LEVEL2;
    if (flags & BP_TAGGED) return BP_TAGGED;
    return 0;
}

// The lengths leave out the array's terminating NUL, so only the CR-ended lines are sent.
const char* bp_start_text(int mode, int* length) {
    switch (mode) {
        case BP_LEVEL1:
            *length = sizeof LEVEL1_START - 1;
            return LEVEL1_START;
        case BP_LEVEL2:
            *length = sizeof LEVEL2_START - 1;
            return LEVEL2_START;
        case BP_TAGGED:
            *length = sizeof TAGGED_START - 1;
            return TAGGED_START;
        default:
            *length = 0;
            return nullptr;
    }
}

const char* bp_end_text(int mode, int* length) {
    switch (mode) {
        case BP_LEVEL1:
            *length = sizeof LEVEL1_END - 1;
            return LEVEL1_END;
        case BP_LEVEL2:
            *length = sizeof LEVEL2_END - 1;
            return LEVEL2_END;
        // The tagged mode ends with the universal exit itself rather than a text of its own.
        case BP_TAGGED:
            *length = PJL_UEL_LENGTH;
            return PJL_UEL;
        default:
            *length = 0;
            return nullptr;
    }
}

// At worst every byte is escaped, hence twice the input length. A non-positive length still
// allocates one byte and yields an empty result.
BufDesc bp_quote(const BufDesc* src, int tagged) {
    BufDesc out;
    int n = src->length > 0 ? src->length : 0;
    if (!buf_alloc(&out, 2 * n > 0 ? 2 * n : 1)) return BufDesc{};
    uint8_t* o = out.data;
    for (int i = 0; i < n; ++i) {
        uint8_t b = src->data[i];
        // Example in tagged mode: 0x04 becomes 0x01 0x44 and 0x1B becomes 0x01 0x5B; with tagged
        // 0, 0x1C becomes 0x01 0x5C.
        if (quoted_byte(b, tagged)) {
            *o++ = 0x01;
            *o++ = static_cast<uint8_t>(b | 0x40);
        } else {
            *o++ = b;
        }
    }
    // The length counts what was written, between n and 2n.
    out.length = static_cast<int32_t>(o - out.data);
    return out;
}

// A byte state machine over in. A universal-exit match takes priority, then the quote byte 0x01,
// then the end-of-job byte 0x04, then the state-1 check for 'M', and last the unquoting of the
// byte after 0x01.
int bp_decode(int position, const uint8_t* in, int n, uint8_t* out) {
    // An out-of-range position decodes nothing and returns 0, so the caller's output is empty.
    if (position < 0 || position >= 8) return 0;
    BpDecoder* s = &g_bp_decoder[position];
    int o = 0;
    for (int i = 0; i < n; ++i) {
        uint8_t b = in[i];
        if (b == 0x1B) {  // a universal exit may begin; an unfinished one is dropped
            s->match = 1;
            continue;
        }
        // Inside a match each byte is compared with PJL_UEL at the match index. A full match is
        // swallowed and sets state 1, so the printer's exit is not passed on.
        if (s->match > 0) {
            if (b == static_cast<uint8_t>(PJL_UEL[s->match])) {
                if (++s->match == PJL_UEL_LENGTH) {
                    s->match = 0;
                    s->state = 1;
                }
                continue;
            }
            // On a mismatch the matched prefix is given back as PJL_UEL bytes, and the breaking
            // byte follows raw, without quote or end-of-job handling; this prefix is why out needs
            // room beyond n.
            memcpy(out + o, PJL_UEL, static_cast<size_t>(s->match));
            o += s->match;
            s->match = 0;
            out[o++] = b;
            continue;
        }
        // The quote byte itself is never output; it only marks the next byte for unquoting.
        if (b == 0x01) {
            s->quote_pending = 1;
            continue;
        }
        // An unquoted 0x04 is consumed whether or not the position has a job owner.
        if (b == 0x04) {
            int owner = port_job_owner(position);
            if (owner >= 0) task_post(owner, EV_JOB_END);
            continue;
        }
        // After a universal exit, 'M' moves to state 2 and drops a pending quote. Any other byte
        // returns to state 0 and is passed raw, with a pending 0x01 restored in front of it.
        if (s->state == 1) {
            if (b == 'M') {
                s->state = 2;
                s->quote_pending = 0;
                continue;
            }
            s->state = 0;
            if (s->quote_pending) out[o++] = 0x01;
            s->quote_pending = 0;
            out[o++] = b;
            continue;
        }
        // Undoes bp_quote: clearing bit 0x40 turns 0x5C back into 0x1C and 0x44 into 0x04.
        if (s->quote_pending) {
            out[o++] = static_cast<uint8_t>(b & ~0x40);
            s->quote_pending = 0;
        } else {
            out[o++] = b;
        }
    }
    return o;
}

void BinaryProtocolFilter::convert(BufDesc* span) {
    int n = span->length > 0 ? span->length : 0;
    BufDesc out;
    // The output never exceeds the input and a carried partial universal exit.
    if (!buf_alloc(&out, n + PJL_UEL_LENGTH + 1))
        return;  // without memory the span passes as it is
    out.length = bp_decode(position, span->data, n, out.data);
    // The old buffer is released only after decoding, because bp_decode reads from it.
    buf_release(span);
    *span = out;
}

void port_bp_start(PeripheralIO* port, int job_mode, int position) {
    if (position < 0 || position > 7) return;
    int mode = bp_mode(port_job_flags(position));
    if (!mode) return;
    // Each job starts from a clean decoder, which discards any partial match or quote left by a
    // previous job.
    g_bp_decoder[position] = BpDecoder{};
    // In tagged mode the decoder starts as if a universal exit had just been seen, so the
    // printer's first 'M' is taken as the switch to state 2.
    if (mode == BP_TAGGED) g_bp_decoder[position].state = 1;
    // One decoder per port: a job that never ended left its filter behind.
    bool linked = false;
    for (int i = 0; i < port->filter_count; ++i) {
        auto* f = dynamic_cast<BinaryProtocolFilter*>(port->filters[i]);
        if (f && f->position == position) linked = true;
    }
    if (!linked) {
        auto* f = new (std::nothrow) BinaryProtocolFilter(position);
        // A filter the port refuses is deleted here; a failed allocation leaves the port without a
        // decoder.
        if (f && !port_filter_link(port, f)) delete f;
    }
    int length;
    // The start text goes out only after the filter is linked, so the printer's replies to it
    // already pass through the decoder.
    const char* text = bp_start_text(mode, &length);
    send_text(port, job_mode, text, length);
}

void port_bp_end(PeripheralIO* port, int job_mode, int position) {
    if (position < 0 || position > 7) return;
    int mode = bp_mode(port_job_flags(position));
    // With no mode in the flags nothing is sent, but the position's filters are still removed
    // below.
    if (mode) {
        int length;
        const char* text = bp_end_text(mode, &length);
        send_text(port, job_mode, text, length);
    }
    // The job is over: its decoder leaves the port, so that the next job's
    // back channel is decoded once.
    for (int i = port->filter_count - 1; i >= 0; --i) {
        // Every filter of this position is removed, even if there is more than one, and each is
        // deleted after its unlink.
        auto* f = dynamic_cast<BinaryProtocolFilter*>(port->filters[i]);
        if (f && f->position == position) {
            port_filter_unlink(port, f);
            delete f;
        }
    }
}
