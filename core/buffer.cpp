#include "core/buffer.h"

#include <cstdlib>
#include <new>

#include "core/raw_frame.h"
#include "core/task.h"

BufPool g_buf_pool;


int buf_alloc(BufDesc* d, int32_t n) {
    auto* p = static_cast<uint8_t*>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (!p) {
        d->data = nullptr;
        return 0;
    }
    d->data = d->base = p;
    d->length = 0;
    d->capacity = n;
    d->origin = BUF_HEAP;
    return 1;
}

void buf_release(BufDesc* d) {
    if (d->origin & BUF_POOL) {
        if (buf_pool_put(d)) return;
        d->origin &= ~BUF_POOL;  // the pool would not take it back: free it as heap memory
        d->origin |= BUF_HEAP;
    }
    if (d->origin & BUF_RAW_FRAME) {
        d->origin &= ~BUF_RAW_FRAME;
        raw_frame_free(d);
    }
    if (d->origin & BUF_ALIGNED) {
        // The allocation is the block at base, wherever the cursor has moved.
        d->origin &= ~(BUF_ALIGNED | BUF_HEAP);
        free(d->base);
    } else if (d->origin & BUF_HEAP) {
        d->origin &= ~BUF_HEAP;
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
    pool->take = (pool->take + 1) % BUF_POOL_SLOTS;
    --pool->count;
    pool->total -= out->length;
    return 1;
}

int pool_put(BufPool* pool, BufDesc* d) {
    if (!(d->origin & BUF_POOL) || pool->buffer_size == 0 || pool->count >= BUF_POOL_SLOTS)
        return 0;
    d->data = d->base;
    d->length = pool->buffer_size;
    BufDesc kept = *d;
    kept.origin = BUF_POOL;
    pool_push(pool, &kept);
    d->origin &= ~BUF_POOL;
    task_broadcast(EV_POOL);
    return 1;
}

int buf_pool_put(BufDesc* d) { return pool_put(&g_buf_pool, d); }

BufDesc* pool_get(BufDesc* out, BufPool* pool, void (*keep_alive)(void* arg, int why), void* arg) {
    Tick noted = ticks_now();
    while (pool->count == 0) {
        task_wait(EV_POOL, 100);
        if (ticks_now() - noted > 3000) {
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
