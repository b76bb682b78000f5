// Buffer descriptors released by their origin, and pools shared between real
// tasks driven from a fake tick clock.
#include "core/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/process.h"
#include "core/task.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using kernel_fixture::g_now;

// Both pools are set up with this buffer size and every buffer the tests hand to a pool has it, so
// a pool's total is its count times 256.
constexpr int32_t TEST_POOL_SIZE = 256;

// A heap block marked as a pool buffer, as the pool's filler makes them.
BufDesc take_pool_buffer() {
    // The caller owns the returned block: it must either put it into a pool or free d.base itself.
    // Setting origin to BUF_POOL replaces the BUF_HEAP flag, so buf_release hands the block to the
    // global pool instead of freeing it.
    BufDesc d;
    EXPECT_EQ(buf_alloc(&d, TEST_POOL_SIZE), 1);
    d.origin = BUF_POOL;
    return d;
}

class Buffers : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        pool_init(&pool, TEST_POOL_SIZE);
        // g_buf_pool is the pool that buf_release returns pool buffers to, as the release tests
        // below show.
        pool_init(&g_buf_pool, TEST_POOL_SIZE);
    }
    void TearDown() override {
        KernelFixture::TearDown();
        // Both pools are drained and each stored block is freed, so no test leaks its buffers into
        // the next one. The global pool then gets its GLOBAL_POOL_BUFFER_SIZE setting back.
        for (BufPool* p : {&pool, &g_buf_pool}) {
            BufDesc d;
            while (pool_pop(p, &d)) free(d.base);
        }
        pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
    }
    BufPool pool;
};

// --- Release by origin ----------------------------------------------------------

struct ReleaseCase {
    const char* name;
    int (*alloc)(BufDesc*, int32_t);
    int32_t size;
    int32_t cursor;  // how far the cursor has moved before the release
};

// Each case moves the cursor and then releases. The release has to free base, not data, or moving
// the cursor would break the free.
TEST_F(Buffers, ReleaseFreesTheBlockAtBaseWhereverTheCursorStands) {
    static const ReleaseCase cases[] = {
        {"heap, cursor at the start", buf_alloc, 100, 0},
        {"heap, cursor moved", buf_alloc, 100, 60},
        {"heap, cursor at the end", buf_alloc, 100, 100},
        {"empty heap buffer", buf_alloc, 0, 0},
        {"aligned, cursor inside", buf_alloc_aligned, 2048, 700},
        {"aligned, cursor at the end of the block", buf_alloc_aligned, 2048, 2048},
        {"aligned over two blocks, cursor in the second", buf_alloc_aligned, 4000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufDesc d;
        ASSERT_EQ(c.alloc(&d, c.size), 1);
        EXPECT_EQ(d.data, d.base);
        EXPECT_EQ(d.capacity, c.size);
        EXPECT_EQ(d.length, 0);
        // Only aligned allocations promise an address that is a multiple of BUF_ALIGNMENT and
        // carry the BUF_ALIGNED origin.
        if (c.alloc == buf_alloc_aligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(d.base) % BUF_ALIGNMENT, 0u);
            EXPECT_EQ(d.origin, BUF_ALIGNED);
        } else {
            EXPECT_EQ(d.origin, BUF_HEAP);
        }
        d.data += c.cursor;
        buf_release(&d);
        // The release clears origin, which turns a second release into a no-op.
        EXPECT_EQ(d.origin, 0u);
        buf_release(&d);  // the second release finds no flags (a double free would abort)
    }
}

TEST_F(Buffers, NegativeSizeIsRefused) {
    BufDesc d;
    // data is set to a non-null value first, so the check below shows that buf_alloc clears it
    // when it refuses.
    d.data = reinterpret_cast<uint8_t*>(&d);
    EXPECT_EQ(buf_alloc(&d, -1), 0);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.origin, 0u);
    EXPECT_EQ(buf_alloc_aligned(&d, -5), 0);
}

TEST_F(Buffers, DescriptorWithoutFlagsIsLeftAlone) {
    uint8_t local[16];
    // With origin zero, buf_release must not touch the memory.
    BufDesc d{local, 16, 16, local, 0};
    buf_release(&d);  // freeing a stack array would abort
    EXPECT_EQ(d.data, local);
}

// --- Pool put and the global pool -----------------------------------------------

TEST_F(Buffers, PoolPutRules) {
    BufDesc heap;
    ASSERT_EQ(buf_alloc(&heap, 32), 1);
    // The pool refuses a block whose origin is BUF_HEAP, and the origin stays as it was, so the
    // caller still owns the block.
    EXPECT_EQ(pool_put(&pool, &heap), 0);  // not a pool buffer
    EXPECT_EQ(heap.origin, BUF_HEAP);
    buf_release(&heap);

    BufPool sizeless;
    // A pool set up with size 0 refuses pool buffers.
    pool_init(&sizeless, 0);
    BufDesc d = take_pool_buffer();
    EXPECT_EQ(pool_put(&sizeless, &d), 0);
    EXPECT_EQ(d.origin, BUF_POOL);

    // Before the put, the cursor is moved and the length changed. The put resets data to base and
    // length to the pool size, so the next taker gets a fresh buffer.
    d.data += 10;
    d.length = 3;
    EXPECT_EQ(pool_put(&pool, &d), 1);
    EXPECT_EQ(d.origin, 0u);  // the pool owns it now
    EXPECT_EQ(d.data, d.base);
    EXPECT_EQ(d.length, TEST_POOL_SIZE);
    EXPECT_EQ(pool.count, 1);
    EXPECT_EQ(pool.total, TEST_POOL_SIZE);
    buf_release(&d);  // nothing left to free

    // The loop fills every remaining slot, which makes BUF_POOL_SLOTS buffers with d included.
    for (int i = 1; i < BUF_POOL_SLOTS; ++i) {
        BufDesc more = take_pool_buffer();
        ASSERT_EQ(pool_put(&pool, &more), 1);
    }
    BufDesc ninth = take_pool_buffer();
    EXPECT_EQ(pool_put(&pool, &ninth), 0);  // full
    EXPECT_EQ(ninth.origin, BUF_POOL);
    // A refused buffer stays with the caller, so it is freed by hand.
    free(ninth.base);
    EXPECT_EQ(pool.count, BUF_POOL_SLOTS);
    EXPECT_EQ(pool.total, BUF_POOL_SLOTS * TEST_POOL_SIZE);
}

TEST_F(Buffers, PoolBufferWithHeapFlagIsNotFreedBehindThePool) {
    BufDesc d;
    ASSERT_EQ(buf_alloc(&d, TEST_POOL_SIZE), 1);
    d.origin |= BUF_POOL;
    buf_release(&d);  // back to the global pool; the heap flag must not free it as well
    EXPECT_EQ(d.origin, 0u);
    ASSERT_EQ(g_buf_pool.count, 1);
    BufDesc again;
    ASSERT_NE(pool_get(&again, &g_buf_pool, nullptr, nullptr), nullptr);
    // This write lands in the block's last byte. That byte would be freed memory if the release
    // had freed the block as well as pooling it.
    again.data[TEST_POOL_SIZE - 1] = 1;  // still ours to use
    EXPECT_EQ(again.origin, BUF_POOL);
    buf_release(&again);
    // The second release sends the block back to the pool, where TearDown frees it.
    EXPECT_EQ(g_buf_pool.count, 1);
}

TEST_F(Buffers, PoolBufferTheGlobalPoolRefusesIsFreed) {
    for (int i = 0; i < BUF_POOL_SLOTS; ++i) {
        BufDesc d = take_pool_buffer();
        buf_release(&d);
    }
    EXPECT_EQ(g_buf_pool.count, BUF_POOL_SLOTS);
    BufDesc extra = take_pool_buffer();
    buf_release(&extra);  // the pool is full: freed as the heap block it is
    EXPECT_EQ(extra.origin, 0u);
    EXPECT_EQ(g_buf_pool.count, BUF_POOL_SLOTS);
}

TEST_F(Buffers, PoolGetOutsideATask) {
    BufDesc d;
    // With no callback and no task to block, pool_get on an empty pool returns nullptr. On success
    // it returns the descriptor it was given.
    EXPECT_EQ(pool_get(&d, &pool, nullptr, nullptr), nullptr);  // empty: no waiting here
    BufDesc b = take_pool_buffer();
    ASSERT_EQ(pool_put(&pool, &b), 1);
    ASSERT_EQ(pool_get(&d, &pool, nullptr, nullptr), &d);
    EXPECT_EQ(d.base, b.base);
    // The block is freed directly rather than released, because a release would put it back into
    // the pool.
    free(d.base);
}

// --- Waiting for a pool buffer -----------------------------------------------------

BufDesc g_got;
// g_done is set once pool_get returns in the consumer task. g_keep_alive records the tick of each
// keep-alive callback.
bool g_done;
std::vector<Tick> g_keep_alive;

void keep_alive(void* arg, int why) {
    EXPECT_EQ(arg, &g_keep_alive);
    // Every callback made during the wait passes this argument and the value 2.
    EXPECT_EQ(why, 2);
    g_keep_alive.push_back(g_now);
}

// The pool pointer reaches the task through task_create's integer argument.
void pool_consumer(intptr_t pool, intptr_t) {
    pool_get(&g_got, reinterpret_cast<BufPool*>(pool), keep_alive, &g_keep_alive);
    g_done = true;
    task_exit();
}

// Puts one buffer back when told to.
void pool_returner(intptr_t pool, intptr_t) {
    // The task blocks until the test posts 0x10 to it.
    task_wait(0x10, 0);
    BufDesc d = take_pool_buffer();
    pool_put(reinterpret_cast<BufPool*>(pool), &d);
    task_exit();
}

class PoolWait : public Buffers {
  protected:
    void SetUp() override {
        Buffers::SetUp();
        g_got = BufDesc{};
        g_done = false;
        g_keep_alive.clear();
    }
    void TearDown() override {
        // The buffer is freed only when the consumer actually received one.
        if (g_done) free(g_got.base);
        Buffers::TearDown();
    }
};

TEST_F(PoolWait, GetReturnsInTheTurnABufferComesBack) {
    task_create(pool_consumer, 512, reinterpret_cast<intptr_t>(&pool), 0, "consumer");
    int returner = task_create(pool_returner, 512, reinterpret_cast<intptr_t>(&pool), 0, "back");
    // The consumer blocks on the empty pool, and the returner blocks on its wait.
    run_ready();
    run_ticks(50);
    EXPECT_FALSE(g_done);
    task_post(returner, 0x10);
    run_ready();  // no tick passes
    ASSERT_TRUE(g_done);
    EXPECT_EQ(g_got.data, g_got.base);
    EXPECT_EQ(g_got.length, TEST_POOL_SIZE);
    EXPECT_EQ(g_got.origin, BUF_POOL);
    // The returned buffer goes straight to the waiting consumer, so the pool ends up empty.
    EXPECT_EQ(pool.count, 0);
    EXPECT_EQ(pool.total, 0);
}

TEST_F(PoolWait, GetFromAFilledPoolTakesTheOldestAtOnce) {
    BufDesc a = take_pool_buffer(), b = take_pool_buffer();
    uint8_t* first = a.base;
    ASSERT_EQ(pool_put(&pool, &a), 1);
    ASSERT_EQ(pool_put(&pool, &b), 1);
    task_create(pool_consumer, 512, reinterpret_cast<intptr_t>(&pool), 0, "consumer");
    // The pool already holds buffers, so the consumer finishes without waiting.
    run_ready();
    ASSERT_TRUE(g_done);
    EXPECT_EQ(g_got.base, first);
    EXPECT_EQ(pool.count, 1);
}

TEST_F(PoolWait, KeepAliveEveryThirtySecondsWhileWaiting) {
    task_create(pool_consumer, 512, reinterpret_cast<intptr_t>(&pool), 0, "consumer");
    run_ready();
    run_ticks(9500);  // 95 s
    EXPECT_FALSE(g_done);
    // Each keep-alive comes 3100 ticks after the one before, so three of them fit in the 9500
    // ticks that were run.
    EXPECT_EQ(g_keep_alive, (std::vector<Tick>{1000 + 3100, 1000 + 6200, 1000 + 9300}));
    BufDesc d = take_pool_buffer();
    ASSERT_EQ(pool_put(&pool, &d), 1);
    run_ready();
    EXPECT_TRUE(g_done);
}

}  // namespace
