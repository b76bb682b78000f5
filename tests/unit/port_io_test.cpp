// The printer port base class: receive dispatch through filters, the job
// lock with the open and close modes, and writes.
#include <cstring>
#include <string>

#include "port_test_port.h"

namespace {

// --- Filters of the dispatch cases -------------------------------------------------

// Removes every 'x' in place: the span gets shorter.
class DropX : public PortFilter {
  public:
    // Copies each kept byte down to write index o, which trails read index i, so the data pointer
    // stays put and only the length shrinks.
    void convert(BufDesc* d) override {
        int o = 0;
        for (int i = 0; i < d->length; ++i)
            if (d->data[i] != 'x') d->data[o++] = d->data[i];
        d->length = o;
    }
};

// Cuts leading '#' off: the span starts later.
class TrimHash : public PortFilter {
  public:
    // Moves the data pointer itself, so the span handed back starts after the ring offset that
    // dispatch gave it.
    void convert(BufDesc* d) override {
        while (d->length > 0 && d->data[0] == '#') {
            ++d->data;
            --d->length;
        }
    }
};

// Doubles every byte into a buffer of its own.
class Double : public PortFilter {
  public:
    // The 2n+1 allocation is never zero, even for an empty span. The input is released and the
    // descriptor replaced, so the grown bytes live outside the receive ring.
    void convert(BufDesc* d) override {
        BufDesc out;
        ASSERT_TRUE(buf_alloc(&out, 2 * d->length + 1));
        for (int i = 0; i < d->length; ++i) out.data[2 * i] = out.data[2 * i + 1] = d->data[i];
        out.length = 2 * d->length;
        buf_release(d);
        *d = out;
    }
};

// Takes every byte for itself.
class Swallow : public PortFilter {
  public:
    // A length of zero leaves nothing to queue, which the swallow case checks as zero chunks.
    void convert(BufDesc* d) override { d->length = 0; }
};

enum FilterKind { NONE, DROP_X, TRIM_HASH, DOUBLE, SWALLOW };

// The offsets near the ring's end (8150, 8180, 8190) make the arrivals come up to or cross the
// wrap, as the case names say. Setting chunks to -1 skips the chunk count check.
struct RxCase {
    const char* name;
    int offset;  // where the ring's cursors stand before the bytes arrive
    FilterKind filter;
    std::vector<std::string> arrivals;
    bool owner;  // a task reads the port
    std::string expected;
    int chunks;  // queued chunks before the reader takes them, -1 = any
};

// Every third byte starting at index 1 is 'x' and the others are letters by position, so 6 gives
// "axcdxf" and DropX turns that into "acdf".
std::string port_io_pattern(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i % 3 == 1) ? 'x' : static_cast<char>('a' + i % 26);
    return s;
}
std::string without_x(const std::string& s) {
    std::string o;
    for (char c : s)
        if (c != 'x') o += c;
    return o;
}
std::string doubled(const std::string& s) {
    std::string o;
    for (char c : s) o += std::string(2, c);
    return o;
}

class PortRx : public PortFixture {};

TEST_F(PortRx, DispatchCases) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const RxCase cases[] = {
        {"shortening filter, span before the wrap",
         8150,
         DROP_X,
         {port_io_pattern(100)},
         true,
         without_x(port_io_pattern(100)),
         -1},
        {"front-trimming filter at the wrap", 8190, TRIM_HASH, {"##abcdef"}, true, "abcdef", -1},
        {"growing filter across the wrap", 8180, DOUBLE, {alphabet}, true, doubled(alphabet), -1},
        {"nobody reads: bytes dropped", 0, NONE, {"hello"}, false, "", 0},
        {"continuing data extends the last chunk",
         100,
         NONE,
         {"abc", "def", "g"},
         true,
         "abcdefg",
         1},
        {"a filter takes a whole span", 8190, SWALLOW, {"abcdef"}, true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port(0, 0);
        // All four cursors at one offset give an empty ring that starts at that position.
        port.rx.write = port.rx.read = port.rx.dispatch = port.rx.chunk_end = c.offset;
        switch (c.filter) {
            case NONE:
                break;
            case DROP_X:
                port_filter_link(&port, new DropX);
                break;
            case TRIM_HASH:
                port_filter_link(&port, new TrimHash);
                break;
            case DOUBLE:
                port_filter_link(&port, new Double);
                break;
            case SWALLOW:
                port_filter_link(&port, new Swallow);
                break;
        }
        uint32_t seen = 0;
        int reader = -1;
        if (c.owner) {
            // The reader task's id goes to replay so that dispatch can post EV_PORT_RX to it.
            // Without a reader, the case expects the bytes to be dropped.
            reader = in_task([&] { seen = task_wait(EV_PORT_RX, 50); }, "reader");
            run_ready();
        }
        // Each arrival is replayed on its own. In the continuing case, three arrivals still make
        // one chunk because each extends the last chunk.
        for (const auto& a : c.arrivals) port.replay(a, reader);
        if (c.chunks >= 0) {
            EXPECT_EQ(port.rx.chunk_count, c.chunks);
        }
        EXPECT_EQ(drain_chunks(&port), c.expected);
        // A count of zero after draining shows every byte was consumed, including bytes that a
        // filter grew or moved.
        EXPECT_EQ(port.rx.count, 0);
        // Lets the reader return from its wait so that seen is set before it is checked.
        run_ready();
        if (c.owner) {
            EXPECT_EQ(seen, EV_PORT_RX);
        }
    }
}

TEST_F(PortRx, BytesWithoutAChunkEntryStillReachTheReader) {
    TestPort port(0, 0);
    // Sixteen one-byte chunks up to the end of the ring fill the queue; the
    // next bytes arrive after the wrap and cannot extend the last chunk.
    RxRing& r = port.rx;
    // The RX_CHUNK_SLOTS one-byte chunks fill the last bytes of the ring, so the final chunk ends
    // exactly at its end.
    const int first = RX_RING_SIZE - RX_CHUNK_SLOTS;
    for (int i = 0; i < RX_CHUNK_SLOTS; ++i) {
        r.data[first + i] = static_cast<uint8_t>('A' + i);
        r.chunks[i] = RxChunk{first + i, 1};
    }
    r.read = first;
    // The write cursor at 0 means the next bytes land after the wrap.
    r.write = r.dispatch = r.chunk_end = 0;
    r.count = r.chunk_count = RX_CHUNK_SLOTS;
    port.replay("tail", 5);
    // The chunk queue stays full, with no new entry, yet the drain below still delivers "tail"
    // after the sixteen queued bytes.
    EXPECT_EQ(r.chunk_count, RX_CHUNK_SLOTS);
    EXPECT_EQ(drain_chunks(&port), "ABCDEFGHIJKLMNOPtail");
    EXPECT_EQ(r.count, 0);
}

TEST_F(PortRx, ReadCopiesFilteredBytesAndKeepsChunksInStep) {
    TestPort port(0, 0);
    port.replay("hello world", 5);
    uint8_t buf[6];
    // A read copies five bytes and advances the chunk entries past them. The read in write mode
    // returns -1 and consumes nothing, so " world" is what remains.
    EXPECT_EQ(port.read(PORT_MODE_READ, buf, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    EXPECT_EQ(port.read(PORT_MODE_WRITE, buf, 5), -1);
    EXPECT_EQ(drain_chunks(&port), " world");
}

// --- Job lock: open and close modes ------------------------------------------------

struct OpenCase {
    const char* name;
    bool in_task;
    bool write_space;
    int mode;
    int result;
    int lock_count;
    bool owned;
};

// Mode 3 in a task takes the lock and ownership. Mode 6 returns 6 without a lock, and so does mode
// 2 from outside a task when there is write space. Without write space it returns -1. Mode 0
// returns -1 and leaves the lock count at zero.
TEST_F(PortRx, OpenModes) {
    const OpenCase cases[] = {
        {"read and write in a task", true, true, 3, 3, 1, true},
        {"no lock in a task", true, true, 6, 6, 0, false},
        {"mode 0 in a task takes and gives back the lock", true, true, 0, -1, 0, false},
        {"outside a task without write space", false, false, 2, -1, 0, false},
        {"outside a task with write space: no lock", false, true, 2, 6, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port(0, 0);
        port.start(nullptr);
        // Setting refuse models a port with no write space.
        port.refuse = !c.write_space;
        int result = 99, self = -1;
        if (c.in_task) {
            in_task([&] {
                self = task_self();
                result = port.open(c.mode, 0);
                task_wait(0x10, 0);  // keeps whatever it took
            });
            run_ready();
        } else {
            result = port.open(c.mode, 0);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(port.job_lock.count, c.lock_count);
        EXPECT_EQ(port.owner, c.owned ? self : -1);
        // The case's task is still waiting, so the task table is cleared before the next case.
        task_table_init();
    }
}

struct CloseCase {
    const char* name;
    int mode;
    bool ring_kept;
    bool drained;
    bool released;
};

// Each case opens with mode 3 and feeds back-channel bytes before closing. The ring is then
// readable only when the close mode kept those bytes. Mode 0x106 discards the ring but neither
// drains nor releases the lock, and mode 0x1 releases without draining.
TEST_F(PortRx, CloseModes) {
    const CloseCase cases[] = {
        {"0x102 discards, drains, releases", 0x102, false, true, true},
        {"ECP 0x302 keeps the back channel", 0x302, true, true, true},
        {"ECP 0x303 keeps the back channel", 0x303, true, true, true},
        {"0x106 discards and keeps the lock (no lock)", 0x106, false, false, false},
        {"write close drains and releases", 0x2, true, true, true},
        {"read close releases without drain", 0x1, true, false, true},
        {"mode 0 does nothing", 0, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPort port(0, 0);
        port.start(nullptr);
        in_task([&] {
            ASSERT_EQ(port.open(3, 0), 3);
            port.replay("back channel");
            port.close(c.mode);
        });
        run_ready();
        EXPECT_EQ(rx_ring_readable(&port.rx) > 0, c.ring_kept);
        EXPECT_EQ(port.drains, c.drained ? 1 : 0);
        EXPECT_EQ(port.job_lock.count, c.released ? 0 : 1);
        // Release is checked two ways: the lock count is back to zero and the owner is -1.
        EXPECT_EQ(port.owner == -1, c.released);
        task_table_init();
    }
}

// A holds the lock for a 5-tick wait, and B's open blocks until A closes. Ten ticks cover that
// wait, and the trace records B's open only after A's close.
TEST_F(PortRx, SecondJobWaitsForTheLockAndGetsItAtClose) {
    TestPort port(0, 0);
    port.start(nullptr);
    std::vector<std::string> trace;
    in_task([&] {
        port.open(2, 0);
        trace.push_back("A open");
        task_wait(0, 5);
        port.close(2);
        trace.push_back("A closed");
    });
    in_task([&] {
        port.open(2, 0);
        trace.push_back("B open");
        port.close(2);
    });
    run_ticks(10);
    EXPECT_EQ(trace, (std::vector<std::string>{"A open", "A closed", "B open"}));
    EXPECT_EQ(port.job_lock.count, 0);
}

// Stopping the port passes the lock to the waiting B while A still believes it holds it.
TEST_F(PortRx, StopHandsTheLockOnAndTheOldHolderCannotReleaseIt) {
    TestPort port(0, 0);
    port.start(nullptr);
    int b = -1;
    bool b_open = false;
    in_task(
        [&] {
            port.open(2, 0);
            task_wait(0x10, 0);
            port.close(2);  // after the stop: the lock is no longer this task's
        },
        "A");
    b = in_task(
        [&] {
            b_open = port.open(2, 0) == 2;
            task_wait(0x10, 0);
        },
        "B");
    run_ready();
    EXPECT_FALSE(b_open);
    port.stop();
    run_ready();
    EXPECT_TRUE(b_open);
    EXPECT_EQ(port.owner, b);
    // Wakes A so it calls close; the owner stays B and the count stays 1, so the stale close
    // released nothing.
    task_post(task_find("A"), 0x10);
    run_ready();
    EXPECT_EQ(port.owner, b);
    EXPECT_EQ(port.job_lock.count, 1);
}

// --- Writes ---------------------------------------------------------------------------------

BufDesc text_buffer(const char* s) {
    BufDesc d;
    buf_alloc(&d, static_cast<int32_t>(strlen(s)));
    memcpy(d.data, s, strlen(s));
    d.length = static_cast<int32_t>(strlen(s));
    return d;
}

// A no-lock write to a refusing port returns 0 instead of waiting. The buffer's origin stays
// BUF_HEAP, so the caller still has to release it.
TEST_F(PortRx, RefusedWriteWithoutLockIsNotReportedAsConnected) {
    TestPort port(0, 0);
    port.start(nullptr);
    port.refuse = true;
    BufDesc d = text_buffer("data");
    EXPECT_EQ(port.write(PORT_MODE_WRITE | PORT_MODE_NOLOCK, &d, 0), 0);
    EXPECT_EQ(d.origin, BUF_HEAP);  // still the caller's
    buf_release(&d);
}

TEST_F(PortRx, WriteWaitsForWriteSpaceAndEndsOnAbort) {
    TestPort port(0, 0);
    port.start(nullptr);
    port.refuse = true;
    int results[2] = {-1, -1};
    int tasks[2];
    for (int i = 0; i < 2; ++i) {
        // Both writers block while the port refuses. An abort ends task 1's write with 0, and task
        // 1 then releases its own buffer. Task 0 completes with 1 once write space is posted, so
        // only "job" reaches the port.
        tasks[i] = in_task([&, i] {
            BufDesc d = text_buffer(i == 0 ? "job" : "more");
            results[i] = port.write(PORT_MODE_WRITE, &d, 0);
            if (!results[i]) buf_release(&d);
        });
    }
    run_ready();
    EXPECT_EQ(results[0], -1);  // both wait for write space
    EXPECT_EQ(results[1], -1);
    task_post(tasks[1], EV_ABORT);
    run_ready();
    EXPECT_EQ(results[1], 0);
    port.refuse = false;
    task_post(tasks[0], EV_WRITE_SPACE);
    run_ready();
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(port.received, "job");
}

// The null port answers the status request with 0 and a status of 0x0200, and returns an empty
// device id. An unknown request gets -1. A write returns 0, so the caller keeps and releases the
// buffer.
TEST_F(PortRx, NullPortAnswersNotSelectedAndTakesNoWrites) {
    PeripheralIO* n = port_null(3);
    uint32_t status = 0;
    const char* id = "x";
    EXPECT_EQ(n->request(PORT_REQ_STATUS, &status), 0);
    EXPECT_EQ(status, 0x0200u);
    EXPECT_EQ(n->request(PORT_REQ_DEVICE_ID, &id), 0);
    EXPECT_STREQ(id, "");
    EXPECT_EQ(n->request(3, nullptr), -1);
    BufDesc d = text_buffer("lost");
    EXPECT_EQ(n->write(PORT_MODE_WRITE, &d, 0), 0);
    buf_release(&d);
}

}  // namespace
