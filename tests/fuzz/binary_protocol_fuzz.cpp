// The binary protocol: the back-channel decoder fed a printer's bytes in
// pieces of any size, and the quoting of job data.  The first two input bytes
// are the harness's own: port position, decoder state and mode, and the
// piece size.
#include <cstring>
#include <memory>
#include <vector>

#include "core/buffer.h"
#include "ports/binary_protocol.h"
#include "ports/logical_printer.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Decodes in pieces, each into a block of exactly the documented n + 9 bytes.
std::vector<uint8_t> decode(int position, const uint8_t* in, size_t n, size_t piece) {
    std::vector<uint8_t> all;
    for (size_t at = 0; at < n; at += piece) {
        size_t k = n - at < piece ? n - at : piece;
        auto out = std::make_unique<uint8_t[]>(k + 9);
        int o = bp_decode(position, in + at, static_cast<int>(k), out.get());
        FUZZ_CHECK(o >= 0 && static_cast<size_t>(o) <= k + 9);
        all.insert(all.end(), out.get(), out.get() + o);
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    const int position = data[0] & 7;
    const int state = (data[0] >> 3) % 3;
    const int tagged = (data[0] >> 5) & 1;
    const size_t piece = data[1] ? data[1] : 1;
    data += 2;
    size -= 2;
    for (PortState& st : g_port_state) st.owner = -1;  // no job task to tell

    g_bp_decoder[position] = BpDecoder{};
    g_bp_decoder[position].state = state;
    decode(position, data, size, piece);
    FUZZ_CHECK(g_bp_decoder[position].match >= 0 && g_bp_decoder[position].match < 9);

    // The same through the port filter, on a heap block of the input's size.
    BufDesc span;
    if (!buf_alloc(&span, static_cast<int32_t>(size))) return 0;
    if (size) memcpy(span.data, data, size);
    span.length = static_cast<int32_t>(size);
    BinaryProtocolFilter filter(position);
    filter.convert(&span);
    FUZZ_CHECK(span.length >= 0 && span.length <= span.capacity);
    buf_release(&span);

    // Quoting at most doubles the data; in the tagged protocol the decoder
    // gives back exactly what was quoted.
    BufDesc in;
    if (!buf_alloc(&in, static_cast<int32_t>(size))) return 0;
    if (size) memcpy(in.data, data, size);
    in.length = static_cast<int32_t>(size);
    BufDesc quoted = bp_quote(&in, tagged);
    FUZZ_CHECK(quoted.length >= in.length && quoted.length <= 2 * in.length);
    if (tagged) {
        g_bp_decoder[position] = BpDecoder{};
        g_bp_decoder[position].state = 2;
        std::vector<uint8_t> back =
            decode(position, quoted.data, static_cast<size_t>(quoted.length), piece);
        FUZZ_CHECK(back.size() == size && (size == 0 || memcmp(back.data(), data, size) == 0));
    }
    buf_release(&quoted);
    buf_release(&in);
    return 0;
}
