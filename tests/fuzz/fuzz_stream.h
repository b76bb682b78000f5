// Shared by the fuzz targets of stream readers: a stream that holds the
// fuzzer's bytes and then ends, as a connection that sent them and closed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/stream.h"

inline void fuzz_stream_hold(ConnStream* s, const uint8_t* data, size_t size) {
    stream_init(s);
    BufDesc d;
    if (!buf_alloc(&d, static_cast<int32_t>(size + 1))) abort();
    memcpy(d.data, data, size);
    d.length = static_cast<int32_t>(size);
    stream_attach(s, nullptr, &d);
}
