// A recording port behind the logical printers' port seam: it keeps every
// byte a printer would receive, can refuse writes from a given one on, and
// counts how often the caller's blocks are released.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "ports/output_filter.h"

struct LpRecorder {
    std::string bytes;            // everything the port took, in order
    std::vector<BufDesc> writes;  // the descriptors it took (data freed)
    int write_calls = 0;
    int refuse_from = -1;  // refuse this write call and every later one
    int input_releases = 0;
    int pjl = 0;
    int maker = 0;
    uint16_t status = 0;
    int open_ok = 1;
    int ports = 1;
    int opens = 0, closes = 0, filter_starts = 0, filter_ends = 0, flushes = 0;
    std::function<void()> during_write;  // runs in every write, as while it waits
};

inline LpRecorder rec;

inline int rec_write(int, BufDesc* d) {
    int call = rec.write_calls++;
    if (rec.during_write) rec.during_write();
    if (rec.refuse_from >= 0 && call >= rec.refuse_from) return 0;
    rec.bytes.append(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
    rec.writes.push_back(*d);
    buf_release(d);  // written: the port gives it back
    return 1;
}
inline void rec_release(int, BufDesc* d) {
    ++rec.input_releases;
    buf_release(d);
}
inline int rec_pjl(int) {
    return rec.pjl;
}
inline int rec_maker(int) {
    return rec.maker;
}
inline uint16_t rec_status(int) {
    return rec.status;
}
inline int rec_open(int) {
    ++rec.opens;
    return rec.open_ok;
}
inline int rec_close(int) {
    return ++rec.closes, 1;
}
inline int rec_fstart(int) {
    return ++rec.filter_starts, 1;
}
inline int rec_fend(int) {
    return ++rec.filter_ends, 1;
}
inline void rec_flush(int) {
    ++rec.flushes;
}
inline int rec_count() {
    return rec.ports;
}

inline const LpPortOps kRecorderOps = {
    .write = rec_write,
    .release = rec_release,
    .pjl_monitor = rec_pjl,
    .maker = rec_maker,
    .status = rec_status,
    .job_open = rec_open,
    .job_close = rec_close,
    .filter_start = rec_fstart,
    .filter_end = rec_fend,
    .rx_flush = rec_flush,
    .port_count = rec_count,
};

inline BufDesc heap_block(const std::string& data) {
    BufDesc d;
    buf_alloc(&d, static_cast<int32_t>(data.size()));
    memcpy(d.data, data.data(), data.size());
    d.length = static_cast<int32_t>(data.size());
    return d;
}

class LpRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rec = LpRecorder{};
        g_lp_port_ops = &kRecorderOps;
    }
    void TearDown() override { g_lp_port_ops = &g_lp_port_api; }
};
