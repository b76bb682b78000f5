// The USB printer port driven against the simulated usbfs printer: the URB
// engine, its limits, status polling, unplugging, and the handling of write
// errors, halted ports and discarded URBs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/param_record.h"
#include "core/process.h"
#include "core/task.h"
#include "ports/usb/printer_port.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

using kernel_fixture::g_now;

// Allocates n bytes filled with one value and sets the length. A buffer the port refuses stays
// with the caller, who must release it.
BufDesc data_buffer(int n, char fill) {
    BufDesc b;
    EXPECT_EQ(buf_alloc(&b, n), 1);
    memset(b.data, fill, static_cast<size_t>(n));
    b.length = n;
    return b;
}

// A kernel fixture over the simulated USB board. Ports made by attach are kept in ports and freed
// at tear-down.
class UsbPort : public kernel_fixture::KernelOn<UsbBoardRoot> {
  protected:
    std::vector<UsbPrinterPort*> ports;

    void SetUp() override {
        KernelOn::SetUp();
        // Every test starts with the whole pool of USB_URB_POOL records free.
        usb_urb_pool_init();
    }

    void TearDown() override {
        // Ports stop before end_tasks so that their URBs are given back. Then every record must be
        // free, and no printer may have seen a record reused while usbfs still held it.
        for (UsbPrinterPort* p : ports) {
            p->stop();
            delete p;
        }
        end_tasks();
        EXPECT_EQ(usb_urb_free_count(), USB_URB_POOL);  // every record came back
        check_no_stale_records();
        KernelOn::TearDown();
    }

    void check_no_stale_records() {
        for (const char* name : {"p1", "p2", "p3"}) {
            UsbSimStats s;
            // usb_sim_stats gives 0 only for a printer of the current tree; the others are
            // skipped.
            if (usb_sim_stats(name, &s) == 0) {
                EXPECT_EQ(s.stale_records, 0) << name;
            }
        }
    }

    // A port on unit n, made with its ppN_port_mode setting, started and
    // through its vendor set-up.
    UsbPrinterPort* attach(int unit, bool unidirectional = false) {
        // The mode is read when the port is made and set back to 0 right after, so later ports are
        // bidirectional unless asked otherwise.
        g_params.pp[unit].port_mode = unidirectional ? 1 : 0;
        auto* p = new UsbPrinterPort(unit, unit);
        g_params.pp[unit].port_mode = 0;
        ports.push_back(p);
        p->start(nullptr);
        // The vendor set-up runs only on a connected port.
        if (p->connected) p->vendor_setup(1);
        return p;
    }

    // Stops every port and the simulation and removes what the printers
    // wrote: the next case of a table starts on a fresh tree.
    void end_printers() {
        for (UsbPrinterPort* p : ports) {
            p->stop();
            delete p;
        }
        // Clearing the list keeps TearDown from stopping these ports a second time.
        ports.clear();
        usb_tree_free_all();
        usb_sim_stop();
        // Removes the printers' .out and .log files so the next case reads only its own output.
        std::string rm = "rm -rf '" + root + "/sim/usb/'*.out '" + root + "/sim/usb/'*.log";
        ASSERT_EQ(system(rm.c_str()), 0);
    }

    // One main-loop turn with every port's poll (the port API's poll step).
    void turn(int n = 1) {
        for (int i = 0; i < n; ++i) {
            run_ticks(1);
            for (UsbPrinterPort* p : ports) p->poll();
        }
    }
};

TEST_F(UsbPort, ThirtyThirdEnqueueIsRefusedUntilWriteSpaceReturns) {
    start_tree("p1 pjl=off\n");
    // "p1 write hold" keeps the simulated printer from completing writes, so every buffer stays
    // out.
    control("p1 write hold");
    UsbPrinterPort* p = attach(0);
    ASSERT_TRUE(p->connected);
    ASSERT_FALSE(p->halted);
    EXPECT_TRUE(p->watched);  // completions come through the poll manager
    // The port takes 32 buffers, then refuses the 33rd, and can_write reports 0.
    for (int i = 0; i < 32; ++i) {
        BufDesc b = data_buffer(100, 'a');
        ASSERT_EQ(p->enqueue(&b), 1) << i;
    }
    BufDesc extra = data_buffer(100, 'b');
    EXPECT_EQ(p->enqueue(&extra), 0);
    EXPECT_EQ(p->can_write(PORT_MODE_WRITE, 0), 0);
    // Only USB_SUBMIT_SLOTS buffers go to usbfs at once; the rest wait in the port.
    EXPECT_EQ(stats("p1").pending_out, USB_SUBMIT_SLOTS);  // 8 submitted, 24 queued
    control("p1 write release");
    // Credit comes back as polls reap completions, within at most 10 turns.
    for (int i = 0; i < 10 && p->write_credit < USB_WRITE_CREDIT; ++i) turn();
    EXPECT_EQ(p->write_credit, USB_WRITE_CREDIT);
    EXPECT_EQ(p->can_write(PORT_MODE_WRITE, 0), 1);
    // The refused buffer was never released, so the same buffer is offered again now that credit
    // has returned.
    EXPECT_EQ(p->enqueue(&extra), 1);
    turn(2);
    // 32 x 100 bytes of 'a' and then the 100 of 'b' arrive in the order they were taken.
    EXPECT_EQ(received("p1"), std::string(3200, 'a') + std::string(100, 'b'));
    EXPECT_EQ(stats("p1").max_pending_out, USB_SUBMIT_SLOTS);
}

TEST_F(UsbPort, QueuedJobDataIsBoundInBytesAndTheBoundFreesHoweverTheWritesEnd) {
    // Blocks of 32 KB: the bound is met by 16 of them, with write credit
    // left, 8 submitted and 8 queued; each way the writes end gives every
    // byte of the bound back.
    const int block = 32768;
    // fit is how many 32 KB blocks USB_WRITE_BYTES allows.
    const int fit = static_cast<int>(USB_WRITE_BYTES / block);
    struct Case {
        const char* end;
        size_t printed;
    } cases[] = {
        {"p1 write release", static_cast<size_t>(fit) * block},
        {"p1 write short 100", 100},  // the queued rest is dropped
        {"p1 write stall", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        start_tree("p1 pjl=off\n");
        control("p1 write hold");
        UsbPrinterPort* p = attach(0);
        ASSERT_TRUE(p->connected);
        int taken = 0;
        for (;;) {
            BufDesc b = data_buffer(block, 'q');
            // The refused block stays with the test and is released here.
            if (!p->enqueue(&b)) {
                buf_release(&b);
                break;
            }
            // The byte bound has to stop the loop before the write credit does.
            ASSERT_LT(++taken, USB_WRITE_CREDIT);
        }
        EXPECT_EQ(taken, fit);
        EXPECT_GT(p->write_credit, 0);
        EXPECT_EQ(p->can_write(PORT_MODE_WRITE, 0), 0);
        control(c.end);
        // A fault ends the held writes, and the hold is then lifted too so the port can reap what
        // it submitted.
        if (strcmp(c.end, "p1 write release") != 0) control("p1 write release");
        for (int i = 0; i < 20 && p->write_credit < USB_WRITE_CREDIT; ++i) turn();
        EXPECT_EQ(p->write_credit, USB_WRITE_CREDIT);
        // However the writes ended, write_bytes is back at 0 and the full credit has returned, so
        // new data is taken.
        EXPECT_EQ(p->write_bytes, 0);
        EXPECT_EQ(p->can_write(PORT_MODE_WRITE, 0), 1);
        // A short write of 100 leaves 100 bytes at the printer, and a stall leaves none.
        EXPECT_EQ(received("p1").size(), c.printed);
        // Each case tears its printers down so the next one starts on a fresh tree.
        end_printers();
    }
}

TEST_F(UsbPort, NoReadWhileTheRingHoldsMoreThan6144Bytes) {
    start_tree("p1 pjl=off\n");
    UsbPrinterPort* p = attach(0);
    ASSERT_TRUE(p->connected);
    p->owner = 0;  // somebody reads the port, so the ring keeps its bytes
    std::vector<uint8_t> bytes(6145, 'x');
    // 6145 bytes is one more than the 6144 at which the port still reads.
    ASSERT_EQ(rx_ring_put(&p->rx, bytes.data(), 6145), 6145);
    turn(3);
    // With more than 6144 bytes waiting, no read is submitted.
    EXPECT_EQ(stats("p1").submitted_in, 0);
    ASSERT_GE(rx_ring_pop(&p->rx), 0);  // the owner consumes one byte: 2048 fit again
    turn();
    EXPECT_EQ(stats("p1").submitted_in, 1);
    EXPECT_EQ(stats("p1").pending_in, 1);  // one read at a time
    turn(3);
    // While that read is pending, no second read goes out.
    EXPECT_EQ(stats("p1").submitted_in, 1);
    p->owner = -1;
}

TEST_F(UsbPort, BackChannelBytesReachTheRing) {
    start_tree("p1 pjl=off\n");
    UsbPrinterPort* p = attach(0);
    p->owner = 0;
    // The "back" control has the printer send these bytes; the "\\r\\n" escapes arrive as CR LF,
    // as the expectation shows.
    control("p1 back @PJL USTATUS DEVICE\\r\\nCODE=10001\\r\\n\\f");
    turn(2);
    std::string got(static_cast<size_t>(rx_ring_readable(&p->rx)), 0);
    rx_ring_copy_out(&p->rx, reinterpret_cast<uint8_t*>(got.data()), static_cast<int>(got.size()));
    // With an owner set, the bytes stay in the ring for the test to read.
    EXPECT_EQ(got, "@PJL USTATUS DEVICE\r\nCODE=10001\r\n\f");
    p->owner = -1;
}

// From the cases: bit 0x08 clear gives 0x0200, bit 0x10 clear gives 0x8000, and bit 0x20 set gives
// 0x0002. The word read directly and the one from PORT_REQ_STATUS must match.
TEST_F(UsbPort, PortStatusByteGivesStatusWord) {
    start_tree("p1 pjl=off\n");
    UsbPrinterPort* p = attach(0);
    ASSERT_TRUE(p->connected);
    struct Case {
        const char* byte;
        uint16_t word;
    } cases[] = {
        {"0x18", 0x0000},  // selected, no error
        {"0x38", 0x0002},  // paper empty
        {"0x00", 0x8200},  // error, not selected
        {"0x08", 0x0200},  // not selected
        {"0x10", 0x8000},  // error
        {"0x30", 0x8002},  // paper empty with error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        control(std::string("p1 portstatus ") + c.byte);
        // next_status_poll = 0 makes the poll due at once.
        p->next_status_poll = 0;
        EXPECT_EQ(usb_poll_port_status(p), 0);
        EXPECT_EQ(p->status_word, c.word);
        uint32_t word = 0xffff;
        EXPECT_EQ(p->request(PORT_REQ_STATUS, &word), 0);
        EXPECT_EQ(word, c.word);
    }
    // Not again before 500 ticks have passed.
    int polls = stats("p1").status_polls;
    usb_poll_port_status(p);
    EXPECT_EQ(stats("p1").status_polls, polls);
}

TEST_F(UsbPort, UnidirectionalPortNeitherReadsNorPollsStatus) {
    // p1 is made unidirectional; p2, bidirectional on another bus and port, is the control.
    start_tree("p1\np2 bus=3 port=2\n");
    UsbPrinterPort* uni = attach(0, true);
    UsbPrinterPort* bidi = attach(1);
    ASSERT_TRUE(uni->connected && bidi->connected);
    for (int i = 0; i < 5; ++i) {
        for (UsbPrinterPort* p : {uni, bidi}) {
            // Every check that might read or poll is forced on both ports in each round.
            p->next_status_poll = 0;
            usb_poll_port_status(p);
            p->is_connected();
            usb_port_check(p);
        }
        turn(2);
    }
    // The unidirectional port submitted no read and asked for no status, while the bidirectional
    // one did both.
    EXPECT_EQ(stats("p1").submitted_in, 0);
    EXPECT_EQ(stats("p1").status_polls, 0);
    EXPECT_GT(stats("p2").submitted_in, 0);
    EXPECT_GT(stats("p2").status_polls, 0);
}

TEST_F(UsbPort, OwnerRecordCarriesTheStoredAddress) {
    // The stored address is replaced for the test and put back at the end.
    const uint32_t saved = g_params.ip_addr;
    const uint8_t ip[4] = {198, 51, 100, 2};
    memcpy(&g_params.ip_addr, ip, 4);
    uint8_t buf[16];
    memset(buf, 0xee, sizeof buf);
    // 8 bytes are too few for the 9-byte record, so 0 comes back and nothing is written.
    EXPECT_EQ(usb_owner_record(nullptr, buf, 8), 0);
    EXPECT_EQ(buf[0], 0xee);
    ASSERT_EQ(usb_owner_record(nullptr, buf, sizeof buf), 9);
    // The record is 0x03, 0x04 and three zero bytes, then the four address bytes in stored order.
    // The untouched tenth byte shows nothing was written past 9.
    const uint8_t want[10] = {0x03, 0x04, 0, 0, 0, 198, 51, 100, 2, 0xee};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
    g_params.ip_addr = saved;
}

TEST_F(UsbPort, EmptyUrbPoolRefusesInsteadOfStopping) {
    // Three held printers: 3 reads and 3 x 32 writes would need 99 records.
    start_tree("p1 bus=1 port=1 pjl=off\np2 bus=1 port=2 pjl=off\np3 bus=2 port=2 hub=2 pjl=off\n");
    std::vector<UsbPrinterPort*> ps = {attach(0), attach(1), attach(2)};
    for (UsbPrinterPort* p : ps) ASSERT_TRUE(p->connected) << p->unit;
    for (const char* c : {"p1 write hold", "p2 write hold", "p3 write hold"}) control(c);
    turn();  // each port submits its read
    int taken = 0;
    bool refused_with_credit = false;
    for (UsbPrinterPort* p : ps) {
        for (int i = 0; i < USB_WRITE_CREDIT; ++i) {
            BufDesc b = data_buffer(10, 'z');
            if (p->enqueue(&b)) {
                ++taken;
                continue;
            }
            // A refusal while credit is left shows that the pool ran out, not the credit.
            refused_with_credit = p->write_credit > 0;
            buf_release(&b);
            break;
        }
    }
    // Each port's read holds one record, so the writes got all but 3.
    EXPECT_EQ(taken, USB_URB_POOL - 3);
    EXPECT_TRUE(refused_with_credit);
    EXPECT_EQ(usb_urb_free_count(), 0);
    turn(2);  // no read can be submitted, nothing breaks
    control("p1 write release");
    turn(2);
    // Once p1's writes complete, USB_WRITE_CREDIT records are free again and p3 can take a buffer.
    EXPECT_EQ(usb_urb_free_count(), USB_WRITE_CREDIT);
    BufDesc b = data_buffer(10, 'z');
    EXPECT_EQ(ps[2]->enqueue(&b), 1);
    for (const char* c : {"p2 write release", "p3 write release"}) control(c);
    // The other printers are released so that every record is back for TearDown's check.
    turn(3);
}

// Tasks that print through a port, recording what they saw.
struct JobResult {
    // In each field, -2 marks a step the task never reached.
    int writes_taken = 0;
    uint32_t events = 0;
    int late_write = -2;
    int close_result = -2;
};
// The task entry takes only two integers, so the port and the job settings pass through these
// globals.
UsbPrinterPort* g_port;
JobResult g_job;
int g_job_buffers = 1;
int g_job_size = 1000;

// Opens the port for writing and offers the buffers, releasing any that are refused. It then waits
// up to 300 ticks for EV_ABORT, makes one late write with a 50-tick timeout, and closes.
void usb_job_task(intptr_t, intptr_t) {
    int mode = g_port->open(PORT_MODE_WRITE, 0);
    for (int i = 0; i < g_job_buffers; ++i) {
        BufDesc b = data_buffer(g_job_size, 'J');
        if (g_port->write(mode, &b, 0)) {
            ++g_job.writes_taken;
        } else {
            buf_release(&b);
        }
    }
    // If no abort comes, the wait ends after its timeout and the job still writes and closes.
    g_job.events = task_wait(EV_ABORT, 300);
    BufDesc b = data_buffer(10, 'L');
    g_job.late_write = g_port->write(mode, &b, 50);
    if (!g_job.late_write) buf_release(&b);
    g_job.close_result = g_port->close(mode);
    task_exit();
}

void run_job(UsbPrinterPort* p, int buffers, int size, const std::function<void()>& meanwhile,
             const std::function<void()>& turn) {
    g_port = p;
    g_job = JobResult();
    g_job_buffers = buffers;
    g_job_size = size;
    int id = task_create(usb_job_task, 512, 0, 0, "job");
    ASSERT_GE(id, 0);
    // One turn lets the task open the port and write before the meanwhile action runs.
    turn();
    meanwhile();
    // The task gets up to 400 turns to end and must be gone by then.
    for (int i = 0; i < 400 && task_find("job") >= 0; ++i) turn();
    EXPECT_EQ(task_find("job"), -1);
}

TEST_F(UsbPort, UnplugDuringAJobAbortsItAndLaterWritesFail) {
    start_tree("p1 pjl=off\n");
    // Held writes keep the job's data at the port when the unplug comes.
    control("p1 write hold");
    UsbPrinterPort* p = attach(0);
    ASSERT_TRUE(p->connected);
    run_job(
        p, 5, 1000, [this] { control("p1 unplug"); }, [this] { turn(); });
    EXPECT_EQ(g_job.writes_taken, 5);
    EXPECT_TRUE(g_job.events & EV_ABORT);
    EXPECT_EQ(g_job.late_write, 0);
    EXPECT_FALSE(p->connected);
    // After the unplug there is no device, and none of the printer's files stays open.
    EXPECT_EQ(p->device, nullptr);
    EXPECT_EQ(stats("p1").open_files, 0);
    EXPECT_EQ(received("p1"), "");
}

TEST_F(UsbPort, FailedWritesAreNotCountedAsWritten) {
    // Four buffers, all submitted before the first comes back: nothing
    // after the failed one reaches the printer.
    struct Case {
        const char* fault;
        size_t printed;  // bytes the printer took of the 4 x 1000
        bool stays_connected;
    } cases[] = {
        {"p1 write short 100", 100, true},
        {"p1 write stall", 0, true},
        {"p1 write eproto", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        start_tree("p1 pjl=off\n");
        UsbPrinterPort* p = attach(0);
        ASSERT_TRUE(p->connected);
        // The fault applies to the writes the printer handles from now on.
        control(c.fault);
        run_job(
            p, 4, 1000, [] {}, [this] { turn(); });
        // All four buffers are taken before any comes back, so the failure shows only afterwards.
        EXPECT_EQ(g_job.writes_taken, 4);
        EXPECT_TRUE(g_job.events & EV_ABORT);
        EXPECT_EQ(g_job.late_write, 0);     // the rest of the job is refused
        EXPECT_EQ(g_job.close_result, -1);  // and the job ends with an error
        EXPECT_EQ(received("p1").size(), c.printed);
        // bytes_taken counts only what the printer took, which equals the printed bytes.
        EXPECT_EQ(p->bytes_taken, static_cast<long long>(c.printed));
        // A protocol error disconnects the port; a short write or a stall leaves it connected.
        EXPECT_EQ(p->connected != 0, c.stays_connected);
        if (c.stays_connected) {
            // The next job prints again.
            control("p1 write accept");
            run_job(
                p, 2, 50, [] {}, [this] { turn(); });
            EXPECT_EQ(g_job.writes_taken, 2);
            EXPECT_EQ(g_job.close_result, 0);
            EXPECT_EQ(received("p1").size(), c.printed + 110);
        }
        end_printers();
    }
}

TEST_F(UsbPort, JobClosedRightAfterItsFailedWriteEndsWithAnError) {
    // The job's last write fails at the printer, and the job closes before
    // anything reaps it: the failure is found while the close drains, and
    // the close must still report the job as not whole.
    for (const char* fault : {"p1 write short 100", "p1 write stall"}) {
        SCOPED_TRACE(fault);
        start_tree("p1 pjl=off\n");
        UsbPrinterPort* p = attach(0);
        ASSERT_TRUE(p->connected);
        control(fault);
        g_port = p;
        g_job = JobResult();
        // This job writes one buffer and closes at once, with no wait between.
        int id = task_create(
            [](intptr_t, intptr_t) {
                int mode = g_port->open(PORT_MODE_WRITE, 0);
                BufDesc b = data_buffer(1000, 'J');
                if (g_port->write(mode, &b, 0))
                    ++g_job.writes_taken;
                else
                    buf_release(&b);
                g_job.close_result = g_port->close(mode);
                task_exit();
            },
            512, 0, 0, "job");
        ASSERT_GE(id, 0);
        // Turns go on until the task is gone.
        kernel_fixture::wait_turns_until([] { return task_find("job") < 0; }, [this] { turn(); });
        EXPECT_EQ(task_find("job"), -1);
        EXPECT_EQ(g_job.writes_taken, 1);
        EXPECT_EQ(g_job.close_result, -1);
        end_printers();
    }
}

TEST_F(UsbPort, HaltedButConnectedPortRefusesJobs) {
    // A printer whose vendor set-up failed stays halted.
    start_tree("p1 vid=0x03f0 pid=0x1234 pjl=off\n");
    control("p1 vendor fail 0");
    // Made without attach, so vendor_setup can be called with 0 and its result checked.
    auto* p = new UsbPrinterPort(0, 0);
    ports.push_back(p);
    p->start(nullptr);
    ASSERT_TRUE(p->connected);
    // The failed vendor request returns -1 and leaves the port halted, though connected.
    EXPECT_EQ(p->vendor_setup(0), -1);
    ASSERT_TRUE(p->halted);
    run_job(
        p, 1, 100, [] {}, [this] { turn(); });
    // A halted port takes none of the job's writes, and nothing reaches the printer.
    EXPECT_EQ(g_job.writes_taken, 0);
    EXPECT_EQ(received("p1"), "");
}

TEST_F(UsbPort, DeviceIdLengthsBelowTwoAreNoDeviceId) {
    struct Case {
        const char* mode;
        bool connects;
        size_t id_length;
    } cases[] = {
        {"p1 devid empty", false, 0},
        {"p1 devid one", false, 0},
        {"p1 devid fail", false, 0},
        {"p1 devid oversize", true, PORT_DEVICE_ID_SIZE - 1},
        {"p1 devid set MFG:Acme;MDL:Laser 9;CMD:PJL;", true, 29},
    };
    // One tree serves all cases; each case makes, starts and deletes its own port outside the
    // ports list.
    start_tree("p1 pjl=off\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        control(c.mode);
        auto* p = new UsbPrinterPort(0, 0);
        p->start(nullptr);  // outside a task: asked once
        // Empty, one-byte and failed device IDs leave the port unconnected, with no device and no
        // file open. An oversized ID is cut to PORT_DEVICE_ID_SIZE - 1, and the set ID is 29
        // characters long.
        EXPECT_EQ(p->connected != 0, c.connects);
        EXPECT_EQ(strlen(p->device_id), c.id_length);
        if (!c.connects) {
            EXPECT_EQ(p->device, nullptr);
            EXPECT_EQ(stats("p1").open_files, 0);
        }
        p->stop();
        delete p;
    }
}

// The tick at which start returned in starter_task.
Tick g_started_tick;
void starter_task(intptr_t port, intptr_t) {
    // Started inside a task, the port keeps asking for a device ID instead of asking once.
    reinterpret_cast<UsbPrinterPort*>(port)->start(nullptr);
    g_started_tick = ticks_now();
    task_exit();
}

TEST_F(UsbPort, PrinterWithoutDeviceIdForThirtySecondsIsAttachedThen) {
    start_tree("p1 pjl=off\n");
    control("p1 devid empty");
    auto* p = new UsbPrinterPort(0, 0);
    ports.push_back(p);
    Tick begin = g_now;
    ASSERT_GE(task_create(starter_task, 512, reinterpret_cast<intptr_t>(p), 0, "starter"), 0);
    // After 3000 turns with an empty ID, the task is still asking.
    for (int i = 0; i < 3000; ++i) turn();
    EXPECT_EQ(task_find("starter") >= 0, true);  // still asking
    control("p1 devid normal");
    for (int i = 0; i < 200 && task_find("starter") >= 0; ++i) turn();
    ASSERT_EQ(task_find("starter"), -1);
    EXPECT_TRUE(p->connected);
    // The port attaches between 3000 and 3110 ticks after the task was made, and its model reads
    // "USB Printer".
    EXPECT_GE(g_started_tick - begin, 3000);
    EXPECT_LE(g_started_tick - begin, 3110);
    EXPECT_STREQ(p->mdl, "USB Printer");
}

TEST_F(UsbPort, DiscardedUrbsReturnToThePoolOnlyWhenReaped) {
    start_tree("p1 pjl=off\n");
    UsbPrinterPort* p = attach(0);
    ASSERT_TRUE(p->connected);
    control("p1 write hold");
    // "discard late" has the simulated usbfs give discarded URBs back only later, once "discard
    // now" is sent.
    control("p1 discard late");
    turn();  // a read goes out
    for (int i = 0; i < 10; ++i) {
        BufDesc b = data_buffer(64, 'd');
        ASSERT_EQ(p->enqueue(&b), 1);
    }
    usb_urbs_discard(p);  // 8 writes and the read are with usbfs; 2 never were
    EXPECT_EQ(stats("p1").discarded, 9);
    // The 2 never submitted are free at once; the 9 stay out until they are reaped.
    EXPECT_EQ(usb_urb_free_count(), USB_URB_POOL - 9);  // held until usbfs gives them back
    // The credits are set back by hand to those of a fresh port, so new writes can go out while
    // the 9 are still held.
    p->write_credit = USB_WRITE_CREDIT;
    p->submit_slots = USB_SUBMIT_SLOTS;
    p->read_credit = 1;
    control("p1 write accept");
    for (int i = 0; i < 40; ++i) {  // new URBs never reuse a record usbfs still holds
        BufDesc b = data_buffer(8, 'n');
        ASSERT_EQ(p->enqueue(&b), 1);
        turn();
    }
    EXPECT_EQ(stats("p1").stale_records, 0);
    control("p1 discard now");
    turn(2);
    EXPECT_EQ(stats("p1").completed_unreaped, 0);
    // Only the 40 writes of 8 bytes reach the printer; none of the discarded 'd' data does.
    EXPECT_EQ(received("p1"), std::string(320, 'n'));
}

TEST_F(UsbPort, TwoPrintersOnOneHubPrintApart) {
    start_tree("p1 bus=2 port=2 hub=1 pjl=off\np2 bus=2 port=2 hub=2 pjl=off\n");
    // attach(1) and attach(2) reach p1 and p2, the two printers behind the same hub port, as their
    // received data shows.
    UsbPrinterPort* a = attach(1);
    UsbPrinterPort* b = attach(2);
    ASSERT_TRUE(a->connected && b->connected);
    BufDesc x = data_buffer(3, 'x'), y = data_buffer(4, 'y');
    ASSERT_EQ(a->enqueue(&x), 1);
    ASSERT_EQ(b->enqueue(&y), 1);
    turn(2);
    EXPECT_EQ(received("p1"), "xxx");
    EXPECT_EQ(received("p2"), "yyyy");
    char text[2048];
    PortText t = {text, sizeof text};
    // The status text begins with "USB1.1: " and holds the usbfs path of bus 002, from bus=2.
    ASSERT_EQ(a->request(PORT_REQ_STATUS_TEXT, &t), 0);
    EXPECT_EQ(strncmp(text, "USB1.1: ", 8), 0) << text;
    EXPECT_NE(strstr(text, "/dev/bus/usb/002/"), nullptr) << text;
}

TEST_F(UsbPort, PjlQueriesAreAnsweredOnTheBackChannel) {
    // A PJL job: a status query, job-status notices turned on, a named job with two pages each
    // ended by a form feed, and its end of job.
    const std::string q =
        "\033%-12345X@PJL INFO STATUS\r\n@PJL USTATUS JOB = ON\r\n\033%-12345X"
        "@PJL JOB NAME = \"JoBiD: 7\"\r\n@PJL ENTER LANGUAGE = PCL\r\npage1\fpa\033ge2\f"
        "\033%-12345X@PJL EOJ NAME = \"JoBiD: 7\"\r\n\033%-12345X";
    const size_t eoj_uel = q.find("\033%-12345X@PJL EOJ");
    // The job in one chunk, and cut inside a UEL, after a lone ESC of the
    // print data and between the pages: the printer sees the same stream.
    const std::vector<std::vector<size_t>> cuts = {
        {}, {1}, {5, 9}, {q.find("ge2")}, {q.find("page1") + 3, eoj_uel + 8}, {eoj_uel + 1}};
    for (const auto& at : cuts) {
        SCOPED_TRACE(testing::PrintToString(at));
        // Without pjl=off the simulated printer answers PJL on the back channel.
        start_tree("p1\n");
        UsbPrinterPort* p = attach(0);
        p->owner = 0;
        size_t from = 0;
        for (size_t i = 0; i <= at.size(); ++i) {
            size_t to = i < at.size() ? at[i] : q.size();
            // Each piece gets its own buffer, filled from q and enqueued, with two turns before
            // the next piece.
            BufDesc b = data_buffer(static_cast<int>(to - from), 0);
            memcpy(b.data, q.data() + from, to - from);
            ASSERT_EQ(p->enqueue(&b), 1);
            turn(2);
            from = to;
        }
        turn(6);
        std::string got(static_cast<size_t>(rx_ring_readable(&p->rx)), 0);
        rx_ring_copy_out(&p->rx, reinterpret_cast<uint8_t*>(got.data()),
                         static_cast<int>(got.size()));
        // The answers come in order: the status, then the job's start and end with its name, and
        // PAGES=2 from the two form feeds.
        EXPECT_EQ(got,
                  "@PJL INFO STATUS\r\nCODE=10001\r\nDISPLAY=\"READY\"\r\nONLINE=TRUE\r\n\f"
                  "@PJL USTATUS JOB\r\nSTART\r\nNAME=\"JoBiD: 7\"\r\n\f"
                  "@PJL USTATUS JOB\r\nEND\r\nNAME=\"JoBiD: 7\"\r\nPAGES=2\r\n\f");
        // However the job was cut, the printer receives it byte for byte.
        EXPECT_EQ(received("p1"), q);
        p->owner = -1;
        end_printers();
    }
}

}  // namespace
