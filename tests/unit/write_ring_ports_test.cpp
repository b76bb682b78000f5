// The write ring as every port kind that writes through it uses it (the
// parallel port on the simulated ppdev, the serial port on a pseudo-terminal
// and the kernel IEEE 1284.4 port on the simulated driver): the ring's
// limit and its release, a failed device that gives every queued buffer back
// and takes new data only once it is started again, and a job's drain as it
// ends (written, timed out, aborted, stopped, the device failed).
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "board/sim/ppdev_sim.h"
#include "board/sim/tulm_sim.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "ports/kernel_dot4_port.h"
#include "ports/parallel_port.h"
#include "ports/port_manager.h"
#include "ports/serial_port.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_drain_job.h"

namespace {

constexpr int RING_POOL_BUFFER = 1024;

class RingPorts;

// How a test drives one port kind.  hold and accept stop and let go the
// printer's intake (where the kind has one: a serial line takes what is
// written, and only write_out writes); fail makes the device fail (at the
// next write where that is how it shows), gone takes the printer away (the
// device answers ENODEV) and lets the port find out as it does; write_out is
// one turn of the port's writing.
struct PortKind {
    const char* name;
    void (*setup)(RingPorts& t);
    void (*teardown)(RingPorts& t);
    void (*open_print)(RingPorts& t);  // what the kind needs before data is queued
    void (*hold)(RingPorts& t);
    void (*accept)(RingPorts& t);
    void (*fail)(RingPorts& t);
    void (*gone)(RingPorts& t);
    bool (*device_closed)(RingPorts& t);
    void (*restart)(RingPorts& t);  // the device back and the port started again
    void (*write_out)(RingPorts& t);
    // Whether a turn of writing writes one buffer (the kernel port's), or
    // all that the device takes.
    bool one_buffer_a_turn;
    // Whether a job's task needs the main loop's turns (the kernel port's
    // open waits for its node in the poll manager), or only the scheduler:
    // the poll manager writes a serial line's data at once.
    bool job_needs_main_loop;
    // Whether the printer can be made to take nothing (hold).
    bool can_hold;
    // What reached the printer so far; want: how many bytes are expected.
    std::string (*printed)(RingPorts& t, size_t want);
};

class RingPorts : public kernel_fixture::KernelOn<BoardRoot>,
                  public ::testing::WithParamInterface<const PortKind*> {
  public:
    PeripheralIO* port = nullptr;
    WriteRing* ring = nullptr;
    int master = -1;   // the serial line's far end
    std::string seen;  // what the serial line's far end read so far
    int print = -1;    // the kernel port's print channel
    using BoardRoot::get;
    using BoardRoot::host;
    using BoardRoot::put;

    const PortKind& kind() const { return *GetParam(); }

    void SetUp() override {
        KernelOn::SetUp();
        pool_init(&g_buf_pool, RING_POOL_BUFFER);
        connmgr_init(&g_connmgr);
        kind().setup(*this);
        ASSERT_TRUE(port && ring);
    }
    void TearDown() override {
        g_port_state[0].owner = -1;
        end_tasks(400);  // a job a failed check left waiting ends before its port goes
        if (port) kind().teardown(*this);
        BufDesc d;
        while (pool_pop(&g_buf_pool, &d)) free(d.base);
        pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
        KernelOn::TearDown();
    }

    // Runs the ready tasks until done() holds: with the main loop's turns,
    // 50 ticks of the test clock at the most, where the kind needs them;
    // else the scheduler alone, for a second at the most.
    void run_tasks_until(const std::function<bool()>& done) {
        if (kind().job_needs_main_loop) {
            run_ready();
            for (Tick tick = 0; tick < 50 && !done(); ++tick) run_ticks(1);
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!done() && task_ready_count() > 0 && std::chrono::steady_clock::now() < deadline)
            sched_step();
    }
    // Writes until the ring is empty, for a second at the most.
    void write_all() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        do kind().write_out(*this);
        while (ring->count > 0 && std::chrono::steady_clock::now() < deadline);
    }
};

// Runs body in a task of its own until it ends, 50 ticks of the test clock
// at the most.
void in_task(void (*body)(RingPorts&), RingPorts& t) {
    struct Run {
        void (*body)(RingPorts&);
        RingPorts* t;
        bool done = false;
    } run{body, &t};
    task_create(
        [](intptr_t a, intptr_t) {
            auto* r = reinterpret_cast<Run*>(a);
            r->body(*r->t);
            r->done = true;
            task_exit();
        },
        8192, reinterpret_cast<intptr_t>(&run), 0, "test");
    kernel_fixture::run_ready();
    for (Tick tick = 0; tick < 50 && !run.done; ++tick) kernel_fixture::run_ticks(1);
    ASSERT_TRUE(run.done) << "the task did not end";
}

// --- The parallel port on the simulated ppdev ------------------------------------------------

Ieee1284_Ppdev* ppdev(RingPorts& t) {
    return static_cast<Ieee1284_Ppdev*>(t.port);
}
void lpt_control(const char* line) {
    ASSERT_EQ(ppdev_sim_control(line), 0) << line;
}

const PortKind PARALLEL_KIND = {
    "Parallel",
    [](RingPorts& t) {
        ppdev_sim_stop();
        std::filesystem::create_directory(t.host("/sim/lpt"));
        t.put("/sim/lpt/printers", "lp1\n");
        auto* p = new Ieee1284_Ppdev(0, 0);
        t.port = p;
        t.ring = &p->queue;
        p->start(nullptr);
    },
    [](RingPorts& t) {
        t.port->stop();
        delete ppdev(t);
        ppdev_sim_stop();
    },
    [](RingPorts&) {},
    [](RingPorts&) { lpt_control("lp1 hold"); },
    [](RingPorts&) { lpt_control("lp1 accept"); },
    [](RingPorts& t) {
        lpt_control("lp1 eio");
        t.port->poll();
        // The printer failed, it did not go away: the job ends aborted even
        // once portd has taken the port away.
        EXPECT_TRUE(port_write_failed(0));
    },
    [](RingPorts& t) {  // the status check that the port manager makes finds it first
        lpt_control("lp1 gone");
        EXPECT_EQ(t.port->is_connected(), 0);
        t.port->poll();
    },
    [](RingPorts& t) { return ppdev(t)->conn.sockfd < 0 && t.port->is_connected() == 0; },
    [](RingPorts& t) {
        lpt_control("lp1 return");
        t.port->stop();
        t.port->start(nullptr);
    },
    [](RingPorts& t) { t.port->poll(); },
    false,
    false,
    true,
    [](RingPorts& t, size_t) { return t.get("/sim/lpt/lp1.out"); },
};

// --- The serial port on a pseudo-terminal --------------------------------------------------

SerialPrinterPort* serial(RingPorts& t) {
    return static_cast<SerialPrinterPort*>(t.port);
}
// A new pseudo-terminal linked at the board's ttyS1.
void far_end(RingPorts& t) {
    int slave;
    ASSERT_EQ(openpty(&t.master, &slave, nullptr, nullptr, nullptr), 0);
    std::string name = ttyname(slave);
    close(slave);
    std::filesystem::remove(t.host("/dev/ttyS1"));
    std::filesystem::create_symlink(name, t.host("/dev/ttyS1"));
}

const PortKind SERIAL_KIND = {
    "Serial",
    [](RingPorts& t) {
        far_end(t);
        auto* p = new SerialPrinterPort(0, 0);
        t.port = p;
        t.ring = &p->queue;
        p->start(nullptr);
    },
    [](RingPorts& t) {
        t.port->stop();
        delete serial(t);
        if (t.master >= 0) close(t.master);
    },
    [](RingPorts&) {},
    [](RingPorts&) {},
    [](RingPorts&) {},
    [](RingPorts& t) {  // the far end goes away: end of file or EIO
        close(t.master);
        t.master = -1;
        serial_read_in(serial(t));
    },
    [](RingPorts& t) {  // a line gone is a hang-up too
        close(t.master);
        t.master = -1;
        serial_read_in(serial(t));
    },
    [](RingPorts& t) {
        uint32_t word = 0;
        return serial(t)->tty < 0 && t.port->is_connected() == 0 &&
               t.port->request(PORT_REQ_STATUS, &word) == 0 && word == PORT_STATUS_NOT_SELECTED;
    },
    [](RingPorts& t) {  // a stop leaves the line open; one that went away needs a new one
        if (t.master < 0) far_end(t);
        t.port->start(nullptr);
    },
    [](RingPorts& t) { serial_write_out(serial(t)); },
    false,
    false,
    false,
    // The pseudo-terminal may hand the writes over in several pieces.
    [](RingPorts& t, size_t want) {
        char piece[64];
        while (t.master >= 0 && t.seen.size() < want) {
            pollfd p{t.master, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = read(t.master, piece, sizeof piece);
            if (n <= 0) break;
            t.seen.append(piece, static_cast<size_t>(n));
        }
        return t.seen;
    },
};

// --- The kernel IEEE 1284.4 port on the simulated driver ------------------------------------

KernelDot4Port* kernel(RingPorts& t) {
    return static_cast<KernelDot4Port*>(t.port);
}
void tulm_control(const char* line) {
    ASSERT_EQ(tulm_sim_control(line), 0) << line;
}
void kernel_start(RingPorts& t) {
    in_task([](RingPorts& t) { t.port->start(nullptr); }, t);
    ASSERT_EQ(t.port->connected, 1);
}

const PortKind KERNEL_KIND = {
    "Kernel",
    [](RingPorts& t) {
        params_defaults_load();
        ports_reset();
        tulm_sim_stop();
        std::filesystem::create_directory(t.host("/sim/tulm"));
        t.put("/sim/tulm/printers", "tp1 id=MFG:Tessane;MDL:Unit;CMD:PJL,OSVA;\n");
        ASSERT_EQ(tulm_sim_start(), 0);
        auto* p = new KernelDot4Port(0, 0);
        t.port = p;
        t.ring = &p->queue;
        kernel_start(t);
    },
    [](RingPorts& t) {
        t.port->stop();
        ports_reset();
        delete kernel(t);
        tulm_sim_stop();
        params_defaults_load();
    },
    [](RingPorts& t) {
        in_task([](RingPorts& t) { t.print = t.port->open(PORT_MODE_WRITE, 0); }, t);
        ASSERT_GE(t.print, 0);
    },
    [](RingPorts&) { tulm_control("hold"); },
    [](RingPorts&) { tulm_control("release"); },
    [](RingPorts& t) {  // the next write fails: one goes out even while the printer was held
        tulm_control("release");
        tulm_control("eio");
        t.port->poll();
    },
    [](RingPorts& t) {
        tulm_control("release");
        tulm_control("gone");
        t.port->poll();
    },
    [](RingPorts& t) {
        return kernel(t)->nodes[TULM_PRINT].sockfd < 0 && g_host_channels[0].open == 0;
    },
    [](RingPorts& t) {
        tulm_control("return");
        t.port->stop();
        kernel_start(t);
    },
    [](RingPorts& t) { t.port->poll(); },
    true,
    true,
    true,
    [](RingPorts& t, size_t) { return t.get("/sim/tulm/tp1.out"); },
};

// The ring takes eight buffers and refuses a ninth, which the writer keeps;
// a stop gives every queued buffer back.  Started again, the port writes
// what is queued in order, and one turn of writing (one buffer, or all the
// device takes) makes room.
TEST_P(RingPorts, EightBuffersAtTheMostAndAStopGivesThemBack) {
    kind().open_print(*this);
    kind().hold(*this);
    for (int i = 0; i < WRITE_RING_SLOTS; ++i) {
        BufDesc b = pool_buffer("held");
        ASSERT_EQ(port->enqueue(&b), 1) << i;
    }
    BufDesc extra = pool_buffer("9");
    int took = port->enqueue(&extra);
    EXPECT_EQ(took, 0);
    EXPECT_EQ(port->can_write(PORT_MODE_WRITE, 0), 0);
    EXPECT_EQ(port->can_write(PORT_MODE_READ, 0), 1);  // a full ring holds back writers only
    if (!took) buf_release(&extra);                    // a ring that took it owns it
    port->stop();
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(g_buf_pool.count, WRITE_RING_SLOTS);  // the pool is full again: all came back

    kind().accept(*this);
    kind().restart(*this);
    kind().open_print(*this);
    for (int i = 0; i < WRITE_RING_SLOTS; ++i) {
        BufDesc b = pool_buffer(std::string(1, static_cast<char>('a' + i)));
        ASSERT_EQ(port->enqueue(&b), 1) << i;
    }
    kind().write_out(*this);
    const char* first_turn = kind().one_buffer_a_turn ? "a" : "abcdefgh";
    EXPECT_EQ(kind().printed(*this, strlen(first_turn)), first_turn);
    EXPECT_EQ(port->can_write(PORT_MODE_WRITE, 0), 1);
    BufDesc ninth = pool_buffer("i");
    ASSERT_EQ(port->enqueue(&ninth), 1);
    write_all();
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(kind().printed(*this, 9), "abcdefghi");
    EXPECT_EQ(g_buf_pool.count, WRITE_RING_SLOTS);
}

// A failed device is closed and gives the queued data back at once; the
// port takes nothing until it is started again, and then the next job
// prints alone.
TEST_P(RingPorts, FailedDeviceGivesTheQueueBackAndTakesDataOnlyOnceStartedAgain) {
    kind().open_print(*this);
    BufDesc a = pool_buffer("lost");
    BufDesc b = pool_buffer("also lost");
    ASSERT_EQ(port->enqueue(&a), 1);
    ASSERT_EQ(port->enqueue(&b), 1);
    kind().fail(*this);
    EXPECT_TRUE(kind().device_closed(*this));
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(g_buf_pool.count, 2);
    BufDesc refused = pool_buffer("refused");
    int took = port->enqueue(&refused);
    EXPECT_EQ(took, 0);
    if (!took) buf_release(&refused);  // a ring that took it owns it
    port->stop();
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(g_buf_pool.count, 3);  // every buffer came back

    kind().restart(*this);
    EXPECT_EQ(port->is_connected(), 1);
    kind().open_print(*this);
    BufDesc next = pool_buffer("next job");
    ASSERT_EQ(port->enqueue(&next), 1);
    write_all();
    EXPECT_EQ(kind().printed(*this, 8), "next job");
}

// A job's drain at its end: the ring empties (1), a time-out leaves the
// data queued (0, and the close still waits for it), and an abort, a stop,
// a failed device or a printer gone drops the data: its buffer goes back, the job's task
// sees the abort again after the wait took it, and the close says the job
// did not go out whole.  The next job's open starts whole again.
TEST_P(RingPorts, JobDrainAnswersAsItEndsAndADroppedJobIsNotWhole) {
    enum Step { WRITTEN, TIMED_OUT, ABORTED, STOPPED, FAILED, GONE };
    struct Case {
        Step step;
        const char* text;
        int drained, closed;
        bool told;
    } cases[] = {
        {WRITTEN, "first", 1, 0, false},   {ABORTED, "aborted", 0, -1, true},
        {WRITTEN, "second", 1, 0, false},  {TIMED_OUT, "late", 0, 0, false},
        {STOPPED, "stopped", 0, -1, true}, {FAILED, "failed", 0, -1, true},
        {GONE, "gone", 0, -1, true},       {WRITTEN, "last", 1, 0, false},
    };
    std::string expected;
    bool failed = false;  // the last case failed the device or took the printer away
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.step == TIMED_OUT && !kind().can_hold) continue;
        // A failed device is opened again by a start (the kernel port's
        // print node by the next open).
        if (!port->connected || (failed && !port->is_connected())) kind().restart(*this);
        failed = c.step == FAILED || c.step == GONE;
        kind().accept(*this);  // the last case may have left the printer held
        PortDrainJob job;
        job.port = port;
        job.ring = ring;
        job.text = c.text;
        job.timeout = c.step == TIMED_OUT ? 20 : 0;
        job.pool_size = RING_POOL_BUFFER;
        int task = job.start();
        ASSERT_GE(task, 0);
        g_port_state[0].owner = task;
        int pool = g_buf_pool.count;
        run_tasks_until([&] { return job.queued != -1; });
        ASSERT_EQ(job.queued, 1);
        ASSERT_FALSE(job.done);  // waiting for the printer
        kind().hold(*this);      // a kernel port's open waits while the printer is held
        switch (c.step) {
            case WRITTEN:
                kind().accept(*this);
                kind().write_out(*this);
                break;
            case TIMED_OUT:
                run_ticks(25);
                EXPECT_EQ(job.drained, 0);
                EXPECT_FALSE(job.done);  // the close waits for the data
                EXPECT_EQ(ring->count, 1);
                kind().accept(*this);
                kind().write_out(*this);
                break;
            case ABORTED:
                task_post(task, EV_ABORT);
                break;
            case STOPPED:
                port->stop();
                break;
            case FAILED:
                kind().fail(*this);
                break;
            case GONE:
                kind().gone(*this);
                break;
        }
        run_tasks_until([&] { return job.done; });
        ASSERT_TRUE(job.done);
        g_port_state[0].owner = -1;
        EXPECT_EQ(job.drained, c.drained);
        EXPECT_EQ(job.told != 0, c.told);
        EXPECT_EQ(job.closed, c.closed);
        EXPECT_EQ(ring->count, 0);
        EXPECT_EQ(g_buf_pool.count, pool + 1);  // its buffer came back
        if (c.step == WRITTEN || c.step == TIMED_OUT) {
            expected += c.text;
            EXPECT_EQ(kind().printed(*this, expected.size()), expected);
        }
    }
    EXPECT_EQ(kind().printed(*this, expected.size()), expected);  // nothing dropped printed
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RingPorts,
                         ::testing::Values(&PARALLEL_KIND, &SERIAL_KIND, &KERNEL_KIND),
                         [](const ::testing::TestParamInfo<const PortKind*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
