// Buffer descriptors and buffer pools.
//
// A `BufDesc` is the one way data buffers travel between modules.  It records
// where its buffer came from (the origin flags), so that whoever ends up with
// it gives it back the right way with buf_release().  A `BufPool` is a small
// pool of equal buffers shared between tasks.
#pragma once

#include <cstdint>

#include "core/task_sem.h"

constexpr uint32_t BUF_RAW_FRAME = 0x1;  // a received raw frame, back to the raw receive ring
constexpr uint32_t BUF_HEAP = 0x20;      // heap block at base
constexpr uint32_t BUF_ALIGNED = 0x400;  // heap block aligned to 2048 bytes
constexpr uint32_t BUF_POOL = 0x2000;    // belongs to the global pool

struct BufDesc {
    uint8_t* data = nullptr;  // read or write cursor
    int32_t length = 0;       // valid bytes from data on
    int32_t capacity = 0;     // size of the buffer
    uint8_t* base = nullptr;  // start of the allocation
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
    TaskSem sem;
};

extern BufPool g_buf_pool;  // the global pool of 32632-byte buffers

// Callable from anywhere.
int buf_alloc(BufDesc* d, int32_t n);   // 1, or 0 without memory
void buf_release(BufDesc* d);           // acts on each origin flag, clearing it
void pool_init(BufPool* pool, int32_t buffer_size);
int pool_put(BufPool* pool, BufDesc* d);  // 1 when the buffer went back
int buf_pool_put(BufDesc* d);
int pool_push(BufPool* pool, const BufDesc* d);
int pool_pop(BufPool* pool, BufDesc* out);

// Task only: waits while the pool is empty, calling keep_alive(arg, 2) every 30 s.
BufDesc* pool_get(BufDesc* out, BufPool* pool, void (*keep_alive)(void* arg, int why), void* arg);
