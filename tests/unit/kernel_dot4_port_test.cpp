// The kernel IEEE 1284.4 port over the simulated driver's nodes: the opens
// the node table allows, the stream records, the print queue and its
// partial writes, close until written or aborted, the busy hand-shake and
// its bound, the status requests and the channel status rows.
#include "ports/kernel_dot4_port.h"

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/sim/tulm_sim.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "ports/port_manager.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_drain_job.h"

namespace {

// Each buffer in the test pool is this many bytes. TearDown frees every buffer left in the pool
// and sets the pool back to GLOBAL_POOL_BUFFER_SIZE.
constexpr int POOL_BUFFER = 1024;

// Each test gets a fresh simulated driver with a single printer, tp1, and one port at index 0.
// Start, open and close can wait, so the helpers run them inside a task and turn the tick loop
// until that task ends.
class KernelPort : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    KernelDot4Port* port = nullptr;

    // The sim directory and its printers file are written before tulm_sim_start, and the test
    // stops at once unless that start returns 0.
    void SetUp() override {
        KernelOn::SetUp();
        params_defaults_load();
        ports_reset();
        connmgr_init(&g_connmgr);
        tulm_sim_stop();
        std::filesystem::create_directory(host("/sim/tulm"));
        put("/sim/tulm/printers", "tp1 id=MFG:Tessane;MDL:Unit;CMD:PJL,OSVA;\n");
        ASSERT_EQ(tulm_sim_start(), 0);
        pool_init(&g_buf_pool, POOL_BUFFER);
        // Both the physical and the top slot of port 0 point at the port, so the main loop polls
        // it.
        port = new KernelDot4Port(0, 0);
        g_port_physical[0] = g_port_top[0] = port;  // polled by the main loop
    }
    void TearDown() override {
        // Tasks that are still running are ended before the port stops, and the port stops before
        // it is deleted.
        end_tasks(400);
        port->stop();
        ports_reset();
        delete port;
        tulm_sim_stop();
        BufDesc d;
        while (pool_pop(&g_buf_pool, &d)) free(d.base);
        pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
        ports_reset();
        params_defaults_load();
        KernelOn::TearDown();
    }

    // Runs code in a task of its own until it ends (at most ticks ticks).
    void in_task(std::function<void()> body, Tick ticks = 50) {
        // The body is moved into bodies_ so that its address, the only thing the task receives,
        // stays valid for the whole test.
        bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
        bool done = false;
        // The task entry runs the body, marks done, then exits, with a stack of 256.
        task_create(
            [](intptr_t a, intptr_t b) {
                (*reinterpret_cast<std::function<void()>*>(a))();
                *reinterpret_cast<bool*>(b) = true;
                task_exit();
            },
            256, reinterpret_cast<intptr_t>(bodies_.back().get()),
            reinterpret_cast<intptr_t>(&done), "test");
        // run_ready lets the task run up to its first wait. After that the loop turns one tick at
        // a time until done is set or the ticks run out.
        run_ready();
        for (Tick t = 0; t < ticks && !done; ++t) run_ticks(1);
        ASSERT_TRUE(done) << "the task did not end";
    }
    void start() {
        in_task([&] { port->start(nullptr); });
        ASSERT_EQ(port->connected, 1);
    }
    int open(int service) {
        // Starting at -2 tells a task that never returned apart from a refused open, which gives
        // -1.
        int h = -2;
        in_task([&] { h = port->open(0, service); });
        return h;
    }
    void control(const std::string& line) { ASSERT_EQ(tulm_sim_control(line.c_str()), 0) << line; }
    std::string out() { return get("/sim/tulm/tp1.out"); }
    std::string log() { return get("/sim/tulm/tp1.log"); }

  private:
    std::vector<std::unique_ptr<std::function<void()>>> bodies_;
};

TEST_F(KernelPort, OpensFollowTheNodeTable) {
    // With no start there is no connection, so even the print service is refused.
    EXPECT_EQ(open(PORT_SERVICE_PRINT), -1) << "before start";
    start();
    struct Case {
        int service;
        bool opens;
    } cases[] = {{131, false}, {132, false}, {135, false}, {129, true}, {137, true},
                 {138, true},  {139, true},  {0, true},    {130, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        int h = open(c.service);
        EXPECT_EQ(h >= 0, c.opens);
        if (h >= 0) {
            // The handle open returns is the sockfd of the node that channel_node finds for it.
            EXPECT_EQ(port->channel_node(h)->sockfd, h);
        }
    }
    // The control node's descriptor does not resolve to a channel node.
    EXPECT_EQ(port->channel_node(port->nodes[TULM_CONTROL].sockfd), nullptr);
    // Of the cases, only service 0 opens the print channel, so row 0 shows one open.
    EXPECT_EQ(g_host_channels[0].open, 1u);
}

TEST_F(KernelPort, EightStreamsAtOnceAndTheirRows) {
    start();
    std::vector<int> handles;
    for (int i = 0; i < TULM_STREAMS; ++i) handles.push_back(open(TULM_SERVICE_STREAM));
    for (int h : handles) EXPECT_GE(h, 0);
    EXPECT_EQ(open(TULM_SERVICE_STREAM), -1) << "a ninth stream";
    // Stream i occupies row 1 + i, after the print channel's row 0.
    for (int i = 0; i < TULM_STREAMS; ++i) EXPECT_EQ(g_host_channels[1 + i].open, 1u) << i;
    in_task([&] { port->close(handles[3]); });
    // Closing the fourth stream frees row 4.
    EXPECT_EQ(g_host_channels[4].open, 0u);
    int again = open(TULM_SERVICE_STREAM);
    EXPECT_GE(again, 0);
    // The reopened stream takes the freed record 3 and its row 4 again.
    EXPECT_EQ(port->channel_node(again)->port, 3) << "the freed record and row";
    EXPECT_EQ(g_host_channels[4].open, 1u);
    HostChannelStatus row;
    // Row 9 lies past the eight stream rows, and reading it returns 0; the reopened row 4 returns
    // 1.
    EXPECT_EQ(host_channel_read(9, &row), 0);
    EXPECT_EQ(host_channel_read(4, &row), 1);
    EXPECT_EQ(host_channel_of(port->channel_node(again)), &g_host_channels[4]);
}

// A job writes through its print handle into the ring: a ninth write is
// refused (the writer keeps its buffer) until a turn of writing made room.
// A write error then closes the print channel: the handle takes nothing,
// nothing more of the queued data prints, and the close says the job did
// not go out whole.
TEST_F(KernelPort, PrintHandleTakesEightAndAWriteErrorClosesTheChannel) {
    start();
    int h = open(0);
    ASSERT_GE(h, 0);
    for (int i = 0; i < WRITE_RING_SLOTS; ++i) {
        BufDesc b = pool_buffer("block" + std::to_string(i) + ";");
        // A return of 1 means the ring took the buffer.
        ASSERT_EQ(port->write(h, &b, 0), 1) << i;
    }
    BufDesc ninth = pool_buffer("ninth;");
    // A full ring returns 0, and the test still holds ninth.
    EXPECT_EQ(port->write(h, &ninth, 0), 0);
    // One poll writes one block, so only block0 reaches the output.
    port->poll();
    EXPECT_EQ(out(), "block0;");
    EXPECT_EQ(port->write(h, &ninth, 0), 1);

    // The simulated driver fails the next write. That single poll empties the queue, drops the
    // print node and closes row 0.
    control("eio");
    port->poll();
    EXPECT_EQ(port->queue.count, 0);
    EXPECT_EQ(port->channel_node(h), nullptr);
    EXPECT_EQ(g_host_channels[0].open, 0u);
    BufDesc refused = pool_buffer("refused");
    // A refused write leaves the buffer with the caller, so the test releases it itself.
    EXPECT_EQ(port->write(h, &refused, 0), 0);
    buf_release(&refused);
    port->poll();
    EXPECT_EQ(out(), "block0;");
    int closed = 0;
    in_task([&] { closed = port->close(h); });
    // The close answers -1 because the job's data did not all go out.
    EXPECT_EQ(closed, -1);
}

// A write error or a stop closes the print node under the job that holds
// its handle.  The number stays the job's until its own close: every node
// opened meanwhile (the control node of a new start, all eight streams, the
// next job's print node) gets another one, and the job's close answers -1
// for its dropped data, gives the number up and leaves those channels open.
TEST_F(KernelPort, APrintHandleStaysTheJobsUntilItsClose) {
    enum Loss { WRITE_ERROR, STOP };
    // Both kinds of loss run in the same fixture, and each pass stops the port at its end.
    for (Loss loss : {WRITE_ERROR, STOP}) {
        SCOPED_TRACE(loss == STOP ? "stop" : "write error");
        start();
        int h = open(0);
        ASSERT_GE(h, 0);
        BufDesc b = pool_buffer("dropped");
        ASSERT_EQ(port->write(h, &b, 0), 1);
        if (loss == WRITE_ERROR) {
            control("eio");
            port->poll();
        } else {
            port->stop();
            start();
            // The new start's control node gets a descriptor other than the job's held one.
            EXPECT_NE(port->nodes[TULM_CONTROL].sockfd, h);
        }
        ASSERT_EQ(port->channel_node(h), nullptr);
        std::vector<int> others;
        for (int i = 0; i < TULM_STREAMS; ++i) others.push_back(open(TULM_SERVICE_STREAM));
        others.push_back(open(0));
        for (int o : others) {
            ASSERT_GE(o, 0);
            EXPECT_NE(o, h);
        }
        int closed = 0;
        in_task([&] { closed = port->close(h); });
        EXPECT_EQ(closed, -1);
        // After the close, F_GETFD fails, showing the descriptor number is closed.
        EXPECT_EQ(fcntl(h, F_GETFD), -1) << "the number is given up";
        for (int o : others) EXPECT_NE(port->channel_node(o), nullptr) << o;
        // The print row and all stream rows stay open, belonging to the nodes opened meanwhile.
        for (int i = 0; i < HOST_CHANNEL_ROWS; ++i) EXPECT_EQ(g_host_channels[i].open, 1u) << i;
        port->stop();
    }
    // Neither pass prints "dropped".
    EXPECT_EQ(out(), "");
}

TEST_F(KernelPort, EmptyDescriptorGoesWithoutAWrite) {
    start();
    int h = open(0);
    BufDesc empty = pool_buffer("");
    BufDesc after = pool_buffer("after");
    // The empty descriptor still takes a ring slot.
    ASSERT_EQ(port->write(h, &empty, 0), 1);
    ASSERT_EQ(port->write(h, &after, 0), 1);
    port->poll();
    // The first poll spends its turn on the empty descriptor without writing, leaving one buffer
    // queued.
    EXPECT_EQ(port->queue.count, 1);
    EXPECT_EQ(out(), "");
    port->poll();
    EXPECT_EQ(out(), "after");
}

TEST_F(KernelPort, CloseWaitsUntilWrittenOrAborted) {
    start();
    int h = open(0);
    // While held, the simulated driver accepts no writes, so the closer task blocks inside close.
    control("hold");
    BufDesc a = pool_buffer("queued");
    ASSERT_EQ(port->write(h, &a, 0), 1);
    port->poll();  // held: nothing goes
    bool closed = false;
    int closer = task_create(
        [](intptr_t p, intptr_t c) {
            auto* port = reinterpret_cast<KernelDot4Port*>(p);
            // The print node's sockfd is the same handle h.
            port->close(port->nodes[TULM_PRINT].sockfd);
            *reinterpret_cast<bool*>(c) = true;
            task_exit();
        },
        256, reinterpret_cast<intptr_t>(port), reinterpret_cast<intptr_t>(&closed), "closer");
    run_ticks(5);
    EXPECT_FALSE(closed);
    control("release");
    // Releasing lets the queued data go out, after which close returns and row 0 closes.
    run_ticks(5);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out(), "queued");
    EXPECT_EQ(g_host_channels[0].open, 0u);

    h = open(0);
    control("hold");
    BufDesc b = pool_buffer("never");
    ASSERT_EQ(port->write(h, &b, 0), 1);
    closed = false;
    closer = task_create(
        [](intptr_t p, intptr_t c) {
            auto* port = reinterpret_cast<KernelDot4Port*>(p);
            port->close(port->nodes[TULM_PRINT].sockfd);
            *reinterpret_cast<bool*>(c) = true;
            task_exit();
        },
        256, reinterpret_cast<intptr_t>(port), reinterpret_cast<intptr_t>(&closed), "closer");
    run_ticks(3);
    EXPECT_FALSE(closed);
    // Posting EV_ABORT to the closer ends its wait without the data being written.
    task_post(closer, EV_ABORT);
    run_ticks(3);
    EXPECT_TRUE(closed);
    EXPECT_EQ(port->queue.count, 0) << "the aborted buffers are released";
    control("release");
    h = open(0);
    BufDesc c = pool_buffer("next");
    ASSERT_EQ(port->write(h, &c, 0), 1);
    port->poll();
    // The output builds up across the test: "queued" from the first job plus "next", with nothing
    // of "never".
    EXPECT_EQ(out(), "queuednext") << "nothing of the aborted job prints";
}

TEST_F(KernelPort, BusyHandshakeWaitsAndIsBounded) {
    control("ebusy forever");
    // The task gets 20 ticks beyond the handshake bound, so the start has to give up inside that
    // bound.
    in_task([&] { port->start(nullptr); }, TULM_HANDSHAKE_TICKS + 20);
    EXPECT_EQ(port->connected, 0) << "given up after the bound";
    // When the handshake is given up, no control descriptor is left.
    EXPECT_LT(port->nodes[TULM_CONTROL].sockfd, 0);
    control("ebusy off");
    start();
    control("ebusy forever");
    int h = -2;
    // An open meets the same bound, and a busy driver makes it answer -1.
    in_task([&] { h = port->open(0, 137); }, TULM_HANDSHAKE_TICKS + 20);
    EXPECT_EQ(h, -1);
    control("ebusy off");
    EXPECT_GE(open(137), 0);
}

TEST_F(KernelPort, RequestsAndConnection) {
    start();
    // The preset 0xffff shows that the request writes the 0.
    uint32_t status = 0xffff;
    EXPECT_EQ(port->request(PORT_REQ_STATUS, &status), 0);
    EXPECT_EQ(status, 0u);
    Connection* node = nullptr;
    EXPECT_EQ(port->request(PORT_REQ_NODE, &node), 0);
    EXPECT_EQ(node, &port->nodes[TULM_PRINT]);
    EXPECT_EQ(port->is_connected(), 1);
    // Unplugging drops is_connected to 0 without a stop.
    control("unplug");
    EXPECT_EQ(port->is_connected(), 0);
}

// Only settings that are not zero reach the driver as queue limits, which the sim logs. The zero
// cch2p_qlimit therefore leaves no "stream h2p" line.
TEST_F(KernelPort, QueueLimitsOnlyForSettingsNotZero) {
    g_params.dch2p_qlimit = 4096;
    g_params.cch2p_qlimit = 0;
    g_params.ccp2h_qlimit = 512;
    start();
    open(0);
    open(TULM_SERVICE_STREAM);
    std::string l = log();
    EXPECT_NE(l.find("qlimit print print h2p 4096"), std::string::npos) << l;
    EXPECT_NE(l.find("qlimit stream stream p2h 512"), std::string::npos) << l;
    EXPECT_EQ(l.find("stream h2p"), std::string::npos) << l;
}

TEST_F(KernelPort, PrintModeFollowsTheFirstPortsSetting) {
    // port_mode 1 on the first port's settings makes the print node open write-only, and the sim
    // logs it.
    g_params.pp[0].port_mode = 1;
    start();
    int h = open(0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(port->nodes[TULM_PRINT].o_flags & O_ACCMODE, O_WRONLY);
    EXPECT_NE(log().find("open print write-only"), std::string::npos);
}

}  // namespace
