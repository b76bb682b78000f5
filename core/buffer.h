// Buffer descriptors and buffer pools.
//
// A `BufDesc` is the one way data buffers travel between modules.  It records
// where its buffer came from (the origin flags), so that whoever ends up with
// it gives it back the right way with buf_release().  A `BufPool` is a small
// pool of equal buffers shared between tasks; a buffer that comes back to a
// pool belongs to the pool, and the descriptor that brought it owns nothing.
#pragma once

#include <cstdint>

#include "core/task_sem.h"

constexpr uint32_t BUF_RAW_FRAME = 0x1;  // a received raw frame, back to the raw receive ring
constexpr uint32_t BUF_HEAP = 0x20;      // heap block at base
constexpr uint32_t BUF_ALIGNED = 0x400;  // heap block at base, aligned to BUF_ALIGNMENT
constexpr uint32_t BUF_POOL = 0x2000;    // belongs to the global pool

constexpr int32_t BUF_ALIGNMENT = 2048;

struct BufDesc {
    uint8_t* data = nullptr;  // read or write cursor
    int32_t length = 0;       // valid bytes from data on
    int32_t capacity = 0;     // size of the buffer
    uint8_t* base = nullptr;  // start of the allocation; what the heap flags free
    uint32_t origin = 0;      // BUF_* flags; 0 = owns nothing
};

constexpr int BUF_POOL_SLOTS = 8;
constexpr int GLOBAL_POOL_BUFFER_SIZE = 32632;

struct BufPool {
    int32_t buffer_size = 0;
    BufDesc ring[BUF_POOL_SLOTS];
    int32_t take = 0;
    int32_t put = 0;
    int32_t count = 0;
    int32_t total = 0;
    TaskSem sem;  // the owner's lock while it fills the pool
};

extern BufPool g_buf_pool;  // the global pool of 32632-byte buffers

// --- Callable from anywhere (they never wait) -------------------------------
// A heap buffer of n bytes (flag 0x20): 1, or 0 without memory or for a
// negative n (data is then null and nothing else changes).
int buf_alloc(BufDesc* d, int32_t n);
// The same, as a block aligned to 2048 bytes (flag 0x400).
int buf_alloc_aligned(BufDesc* d, int32_t n);
// Acts on each origin flag, clearing it: 0x2000 back to the global pool (a
// buffer the pool refuses is freed at base), 0x1 back to the raw receive
// ring, 0x400 or else 0x20 the block at base is freed, wherever the cursor
// stands.  A second release finds no flags and does nothing.
void buf_release(BufDesc* d);
void pool_init(BufPool* pool, int32_t buffer_size);
// Takes back a descriptor with flag 0x2000 (1), resetting its cursor and
// length, and wakes the tasks waiting for a pool buffer; 0 when the pool is
// full, has no buffer size, or the buffer is not a pool buffer.
int pool_put(BufPool* pool, BufDesc* d);
int buf_pool_put(BufDesc* d);  // pool_put to the global pool
int pool_push(BufPool* pool, const BufDesc* d);
int pool_pop(BufPool* pool, BufDesc* out);

// --- Task only --------------------------------------------------------------
// Takes the oldest buffer of the pool into out (flag 0x2000) and returns out,
// waiting while the pool is empty and calling keep_alive(arg, 2) every 30 s.
// There is no time-out.  In the kernel context an empty pool gives null.
BufDesc* pool_get(BufDesc* out, BufPool* pool, void (*keep_alive)(void* arg, int why), void* arg);
