// Buffer descriptors and pools: allocation, release by origin, and the pool
// ring with its waiting take.
#include "core/buffer.h"

#include <cstdio>
#include <cstdlib>

#include "core/raw_frame.h"
#include "core/task.h"

BufPool g_buf_pool;

namespace {

constexpr Tick POOL_WAIT_STEP = 100;           // look at the pool at least once a second
constexpr Tick POOL_KEEP_ALIVE_PERIOD = 3000;  // keep-alive call every 30 s of waiting

void set_buffer(BufDesc* d, uint8_t* p, int32_t n, uint32_t origin) {
    d->data = d->base = p;
    d->length = 0;
    d->capacity = n;
    d->origin = origin;
}

}  // namespace

int buf_alloc(BufDesc* d, int32_t n) {
    auto* p = n >= 0 ? static_cast<uint8_t*>(malloc(n > 0 ? static_cast<size_t>(n) : 1)) : nullptr;
    if (!p) {
        d->data = nullptr;
        return 0;
    }
    set_buffer(d, p, n, BUF_HEAP);
    return 1;
}

int buf_alloc_aligned(BufDesc* d, int32_t n) {
    void* p = nullptr;
    if (n < 0 || posix_memalign(&p, BUF_ALIGNMENT, n > 0 ? static_cast<size_t>(n) : 1) != 0) {
        d->data = nullptr;
        return 0;
    }
    set_buffer(d, static_cast<uint8_t*>(p), n, BUF_ALIGNED);
    return 1;
}

void buf_release(BufDesc* d) {
    if (!d) return;
    if (d->origin & BUF_POOL) {
        if (buf_pool_put(d)) return;  // the pool owns it now
        // The pool would not take it back: pool buffers are heap blocks at base.
        d->origin &= ~BUF_POOL;
        d->origin |= BUF_HEAP;
    }
    if (d->origin & BUF_RAW_FRAME) {
        d->origin &= ~BUF_RAW_FRAME;
        raw_frame_free(d->base ? d->base : d->data);
    }
    if (d->origin & (BUF_ALIGNED | BUF_HEAP)) {
        // The allocation is the block at base, wherever the cursor has moved:
        // a cursor at the end of an aligned block rounds down to the next block.
        d->origin &= ~(BUF_ALIGNED | BUF_HEAP);
        free(d->base);
    }
}

void pool_init(BufPool* pool, int32_t buffer_size) {
    *pool = BufPool{};
    pool->buffer_size = buffer_size;
}

int pool_push(BufPool* pool, const BufDesc* d) {
    if (pool->count >= BUF_POOL_SLOTS) return 0;
    pool->ring[pool->put] = *d;
    pool->put = (pool->put + 1) % BUF_POOL_SLOTS;
    ++pool->count;
    pool->total += d->length;
    return 1;
}

int pool_pop(BufPool* pool, BufDesc* out) {
    if (pool->count == 0) return 0;
    *out = pool->ring[pool->take];
    pool->ring[pool->take] = BufDesc{};
    pool->take = (pool->take + 1) % BUF_POOL_SLOTS;
    --pool->count;
    pool->total -= out->length;
    return 1;
}

int pool_put(BufPool* pool, BufDesc* d) {
    if (!(d->origin & BUF_POOL) || !d->base || pool->buffer_size == 0 ||
        pool->count >= BUF_POOL_SLOTS)
        return 0;
    d->data = d->base;
    d->length = pool->buffer_size;
    BufDesc kept = *d;
    kept.origin = BUF_POOL;
    pool_push(pool, &kept);
    // The buffer is the pool's now: the descriptor must not free it as well.
    d->origin = 0;
    task_broadcast(EV_POOL);
    return 1;
}

int buf_pool_put(BufDesc* d) {
    return pool_put(&g_buf_pool, d);
}

BufDesc* pool_get(BufDesc* out, BufPool* pool, void (*keep_alive)(void* arg, int why), void* arg) {
    if (pool->count == 0 && task_self() < 0) {
        // Nothing can put a buffer back while the kernel context waits.
        fprintf(stderr, "pool_get: empty pool outside a task\n");
        return nullptr;
    }
    Tick noted = ticks_now();
    while (pool->count == 0) {
        task_wait(EV_POOL, POOL_WAIT_STEP);
        if (ticks_now() - noted > POOL_KEEP_ALIVE_PERIOD) {
            noted = ticks_now();
            if (keep_alive) keep_alive(arg, 2);
        }
    }
    pool_pop(pool, out);
    out->data = out->base;
    out->length = pool->buffer_size;
    out->origin = BUF_POOL;
    return out;
}
