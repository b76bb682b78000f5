// The output filter on a job's print data, behind a recording port (the seam
// the unit tests use).  Input: a control byte (the conversions), a byte for
// the printer (PJL monitor, maker, a refused write), a block-size byte, then
// the search, replace and job_start texts each ended by a NUL, then the data.
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "ports/logical_printer.h"
#include "ports/output_filter.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Recorder {
    std::string bytes;
    int writes = 0;
    int refuse_from = -1;
    int pjl = 0;
    int maker = 0;
} rec;

int rec_write(int, BufDesc* d) {
    FUZZ_CHECK(d->length > 0 && d->length <= d->capacity);
    FUZZ_CHECK(d->data >= d->base && d->data + d->length <= d->base + d->capacity);
    int call = rec.writes++;
    if (rec.refuse_from >= 0 && call >= rec.refuse_from) return 0;
    rec.bytes.append(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
    buf_release(d);
    return 1;
}
void rec_release(int, BufDesc* d) {
    buf_release(d);
}
int rec_pjl(int) {
    return rec.pjl;
}
int rec_maker(int) {
    return rec.maker;
}
uint16_t rec_status(int) {
    return 0;
}
int rec_one(int) {
    return 1;
}
void rec_flush(int) {}
int rec_count() {
    return 1;
}

const LpPortOps kOps = {
    .write = rec_write,
    .release = rec_release,
    .pjl_monitor = rec_pjl,
    .maker = rec_maker,
    .status = rec_status,
    .job_open = rec_one,
    .job_close = rec_one,
    .filter_start = rec_one,
    .filter_end = rec_one,
    .rx_flush = rec_flush,
    .port_count = rec_count,
};

// Takes a NUL-ended text off the front of the input (all of it without a NUL).
std::string take_text(const uint8_t*& data, size_t& size) {
    const void* nul = memchr(data, 0, size);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    std::string t(reinterpret_cast<const char*>(data), n);
    size_t used = nul ? n + 1 : n;
    data += used;
    size -= used;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 200000) return 0;
    const uint8_t control = data[0], printer = data[1];
    const size_t block = 1 + static_cast<size_t>(data[2]) * 16;
    data += 3;
    size -= 3;
    std::string search = take_text(data, size);
    std::string replace = take_text(data, size);
    std::string job_start = take_text(data, size);

    rec = Recorder{};
    rec.pjl = printer & 1;
    static const int makers[4] = {0, 1, 2, 8};
    rec.maker = makers[(printer >> 1) & 3];
    if (printer & 0x80) rec.refuse_from = (printer >> 3) & 0xf;
    g_lp_port_ops = &kOps;

    LpConversions conv;
    conv.search = search.c_str();
    conv.replace = replace.c_str();
    conv.job_start = job_start.c_str();
    conv.crlf = control & 0x01;
    conv.hexdump = control & 0x02;
    conv.ascii_ps = control & 0x04;
    conv.datamax = control & 0x08;
    conv.tessane_z = control & 0x10;
    conv.escpage_frame = control & 0x20;

    PortState st;
    st.owner = 1;
    st.filter_needed = (control & 0x40) ? 0 : 1;
    st.header_pending = 1;
    st.job_id = (control & 0x80) ? -1 : 17;

    bool all_taken = true;
    for (size_t at = 0; at < size; at += block) {
        size_t k = size - at < block ? size - at : block;
        BufDesc d;
        if (!buf_alloc(&d, static_cast<int32_t>(k))) break;
        memcpy(d.data, data + at, k);
        d.length = static_cast<int32_t>(k);
        if (!lp_filter_block(conv, st, 0, &d)) {
            buf_release(&d);  // refused: the caller still owns it
            all_taken = false;
            FUZZ_CHECK(rec.refuse_from >= 0);
        }
    }
    if (conv.hexdump && st.filter_needed) {
        uint8_t tail[LP_FRAME_SIZE];
        ByteOut o{tail, 0, sizeof tail};
        lp_hexdump_tail(o, st);
        FUZZ_CHECK(!o.overflow && st.dump_count == 0);
    }
    FUZZ_CHECK(st.dump_count >= 0 && st.dump_count < 16);

    // Without conversions the printer gets the data as it is; with only CR/LF
    // it gets every LF behind a CR.
    const std::string in(reinterpret_cast<const char*>(data), size);
    if (all_taken && !st.filter_needed) FUZZ_CHECK(rec.bytes == in);
    bool only_crlf = (control & 0x3e) == 0 && search.empty() && job_start.empty() && !rec.pjl;
    if (all_taken && st.filter_needed && only_crlf) {
        std::string want;
        for (char c : in) {
            if (conv.crlf && c == '\n') want += '\r';
            want += c;
        }
        FUZZ_CHECK(rec.bytes == want);
    }
    g_lp_port_ops = &g_lp_port_api;
    return 0;
}
