// The Epson status record: the reply readers of the raw ports, the state
// code and its alert rows, and the record asked through a USB port against
// the simulated Epson printer (remote mode, EJL, silence, the cache, one
// record per port, a record cleared while its poll waits).
#include "ports/epson_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/usb/printer_port.h"
#include "tests/unit/byte_text.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

using byte_text::bytes;

// Feeds the input whole and byte by byte; both must end alike.
void expect_reply(int mode, const std::string& input, int state, const std::string& reply) {
    // The whole input goes in through a single call, and the state that call returns must already
    // be the expected one.
    EpsonReplyReader whole;
    whole.mode = mode;
    EXPECT_EQ(
        epson_reply_feed(&whole, reinterpret_cast<const uint8_t*>(input.data()), input.size()),
        state);
    EpsonReplyReader bytewise;
    bytewise.mode = mode;
    // The byte-by-byte reader stops being fed at the first DONE, so bytes after a finished reply
    // are never offered to it; MORE and DRAIN keep it going to the end of the input.
    int r = EPSON_REPLY_MORE;
    for (size_t i = 0; i < input.size() && r != EPSON_REPLY_DONE; ++i)
        r = epson_reply_feed(&bytewise, reinterpret_cast<const uint8_t*>(&input[i]), 1);
    EXPECT_EQ(r, state);
    // A reader still in MORE must show length -1; any other state needs a length of zero or more,
    // with data holding exactly the expected reply, for both readers alike.
    for (const EpsonReplyReader* reader : {&whole, &bytewise}) {
        if (state == EPSON_REPLY_MORE) {
            EXPECT_EQ(reader->length, -1);
        } else {
            ASSERT_GE(reader->length, 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->data),
                                  static_cast<size_t>(reader->length)),
                      reply);
        }
    }
}

TEST(EpsonReplyReader, FramesRemoteAndEjlReplies) {
    // A remote reply head is the ten bytes of "@BDC ST2\r\n" and a two-byte little-endian length,
    // here 20, so with a 20-byte body the reply is complete at 12 + 20 = 32 bytes.
    const std::string head20 = "@BDC ST2\r\n" + bytes({20, 0});
    const std::string body20(20, 'b');
    // The declared length 0x0258 is 600, more than a reply may keep, so the reply is cut to its
    // first 512 bytes.
    const std::string big = "@BDC ST2\r\n" + bytes({0x58, 0x02}) + std::string(600, 'q');  // 600
    // Each case gives the mode, the input, the state after feeding all of it and the reply kept.
    // The remote cut ends in DONE when all 12 + 600 bytes were fed but in DRAIN when only 520
    // were. An EJL reply ends at CR LF or where a second "@EJL" begins, and without either it is
    // cut at 512 with DRAIN.
    struct Case {
        const char* what;
        int mode;
        std::string input;
        int state;
        std::string reply;
    } cases[] = {
        {"length 20 complete at 32", EPSON_MODE_REMOTE, head20 + body20, EPSON_REPLY_DONE,
         head20 + body20},
        {"length 20 at 31", EPSON_MODE_REMOTE, head20 + body20.substr(1), EPSON_REPLY_MORE, ""},
        {"noise before, more after", EPSON_MODE_REMOTE, "xx\0@B" + head20 + body20 + "tail",
         EPSON_REPLY_DONE, head20 + body20},
        {"second pattern cuts", EPSON_MODE_REMOTE, head20 + "bb@BDC ST2", EPSON_REPLY_DONE,
         head20 + "bb"},
        {"no ST2: only a second pattern ends it", EPSON_MODE_REMOTE, "@BDC PS\r\nxx",
         EPSON_REPLY_MORE, ""},
        {"cut at 512, rest drained", EPSON_MODE_REMOTE, big, EPSON_REPLY_DONE, big.substr(0, 512)},
        {"cut at 512, rest still coming", EPSON_MODE_REMOTE, big.substr(0, 520), EPSON_REPLY_DRAIN,
         big.substr(0, 512)},
        {"ejl at CR LF", EPSON_MODE_EJL, "junk@EJL STATUS x\r\nmore", EPSON_REPLY_DONE,
         "@EJL STATUS x\r\n"},
        {"ejl second pattern", EPSON_MODE_EJL, "@EJL x@EJL", EPSON_REPLY_DONE, "@EJL x"},
        {"ejl waits for LF", EPSON_MODE_EJL, "@EJL x\r", EPSON_REPLY_MORE, ""},
        {"ejl cut at 512", EPSON_MODE_EJL, "@" + std::string(600, 'e'), EPSON_REPLY_DRAIN,
         "@" + std::string(511, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_reply(c.mode, c.input, c.state, c.reply);
    }
}

// Each case is (b0, b1, third argument, row). (5,4,0) gives row 0; b1 values 0, 2, 4, 7, 9 and 12
// pick rows 1, 2, 4, 7, 8 and 11, while 1, 8 and 13 all give row 12; with b1 at 255 the third
// argument 0, 1, 2 or 0xffff picks rows 13 to 16.
TEST(EpsonStatusCode, StateValuesPickAlertRows) {
    struct Case {
        int b0, b1, h, row;
    } cases[] = {
        {5, 4, 0, 0},    {0, 0, 0, 1},    {0, 2, 0, 2},    {0, 4, 0, 4},         {0, 7, 0, 7},
        {0, 8, 0, 12},   {0, 9, 0, 8},    {0, 12, 0, 11},  {0, 13, 0, 12},       {0, 1, 0, 12},
        {0, 255, 0, 13}, {0, 255, 1, 14}, {0, 255, 2, 15}, {0, 255, 0xffff, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(epson_status_code(c.b0, c.b1, c.h), c.row) << c.b0 << " " << c.b1 << " " << c.h;
    }
    // g_epson_alerts is indexed by the row the code returns; the (0,4,0) state, row 4 above,
    // carries alert code 8.
    const EpsonAlert& paper = g_epson_alerts[epson_status_code(0, 4, 0)];
    EXPECT_EQ(paper.code, 8);
    EXPECT_STREQ(paper.description, "Remove the paper");
}

// State shared by the test and poll_task: the record polled, the buffer the reply is copied into,
// and the result. The value -2 marks a poll that has not returned, and done is set only after it
// has.
struct PollRun {
    EpsonStatus* record;
    uint8_t data[EPSON_REPLY_SIZE];
    BufDesc out;
    int result = -2;
    bool done = false;
};

// Runs epson_status_poll inside a kernel task, because the poll waits on the printer across ticks;
// arg is the PollRun's address.
void poll_task(intptr_t arg, intptr_t) {
    auto* run = reinterpret_cast<PollRun*>(arg);
    run->result = epson_status_poll(run->record, &run->out);
    run->done = true;
    task_exit();
}

class EpsonStatusUsb : public kernel_fixture::KernelOn<UsbBoardRoot> {
  protected:
    std::vector<UsbPrinterPort*> ports;

    // The cache flag lives in the global g_params, so it is cleared both here and in TearDown so
    // that no test sees another's setting.
    void SetUp() override {
        KernelOn::SetUp();
        usb_urb_pool_init();
        g_params.enpcCache = 0;
    }

    void TearDown() override {
        // Ports are stopped and deleted before the tasks end and the kernel fixture shuts down.
        for (UsbPrinterPort* p : ports) {
            p->stop();
            delete p;
        }
        end_tasks();
        g_params.enpcCache = 0;
        KernelOn::TearDown();
    }

    // Makes a port for the unit, keeps it for TearDown, starts it and runs vendor_setup(1); the
    // start must have found the simulated printer connected.
    UsbPrinterPort* attach(int unit) {
        auto* p = new UsbPrinterPort(unit, unit);
        ports.push_back(p);
        p->start(nullptr);
        EXPECT_TRUE(p->connected);
        p->vendor_setup(1);
        return p;
    }

    // Polls in a task, the port polled every tick as by the main loop.
    std::string poll(EpsonStatus* record, int* result = nullptr,
                     const std::function<void()>& meanwhile = nullptr) {
        // out describes run.data as an empty buffer of EPSON_REPLY_SIZE bytes; the reply returned
        // is the first out.length bytes of it.
        PollRun run;
        run.record = record;
        run.out = BufDesc{run.data, 0, static_cast<int32_t>(sizeof run.data), run.data, 0};
        EXPECT_GE(task_create(poll_task, 2048, reinterpret_cast<intptr_t>(&run), 0, "poll"), 0);
        // With a meanwhile action, five ticks pass first so the poll is already waiting on the
        // printer, then the action runs while the poll is still pending.
        if (meanwhile) {
            for (int i = 0; i < 5; ++i) {
                run_ticks(1);
                for (UsbPrinterPort* p : ports) p->poll();
            }
            EXPECT_FALSE(run.done);  // waiting for the printer
            meanwhile();
        }
        // Each tick the ports are polled, as the main loop would, until the poll task ends; 1000
        // ticks bound a poll that never returns.
        for (int i = 0; i < 1000 && !run.done; ++i) {
            run_ticks(1);
            for (UsbPrinterPort* p : ports) p->poll();
        }
        EXPECT_TRUE(run.done);
        if (result) *result = run.result;
        return std::string(reinterpret_cast<const char*>(run.data),
                           static_cast<size_t>(run.out.length));
    }

    // Counts the text in the named printer's simulator log; restarting the search one byte past
    // each hit also counts overlapping hits.
    int log_count(const char* name, const std::string& what) {
        std::ifstream in(root + "/sim/usb/" + name + ".log");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

const char* EPSON_ID = "MFG:EPSON;MDL:Sim Stylus;CMD:ESCPL2,BDC,D4;CLS:PRINTER;";

TEST_F(EpsonStatusUsb, RemoteAndEjlRepliesSilenceAndTheDefault) {
    // The head, the little-endian length 11, and the 11 bytes "ST:02;ER:00".
    std::string remote = std::string("@BDC ST2\r\n") + bytes({11, 0}) + "ST:02;ER:00";
    // Each case gives the device ID, the simulator command, the mode the record must take from
    // that ID, the reply and the log line of one request. A silent printer still gives result 1
    // with EPSON_DEFAULT_REPLY. A declared 2000 (0x07d0) is cut to 512 bytes: 12 head bytes, the
    // 17 of "ST:04;ER:00;RV:0;" and 483 'x'.
    struct Case {
        const char* id;
        const char* control;
        int mode;
        std::string reply;
        const char* asked;  // the printer's log line
    } cases[] = {
        {EPSON_ID, "epson status ST:02;ER:00", EPSON_MODE_REMOTE, remote, "epson remote status"},
        {"MFG:EPSON;MDL:Sim EJL;CMD:ESCPL2,EJL;", "epson status READY", EPSON_MODE_EJL,
         "@EJL STATUS READY\r\n", "epson ejl status"},
        {EPSON_ID, "epson silent", EPSON_MODE_REMOTE, EPSON_DEFAULT_REPLY,
         "epson remote status -> silent"},
        {EPSON_ID, "epson declare 2000", EPSON_MODE_REMOTE,
         std::string("@BDC ST2\r\n") + bytes({0xd0, 0x07}) + "ST:04;ER:00;RV:0;" +
             std::string(500 - 17, 'x'),
         "epson remote status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        start_tree(std::string("p1 pjl=off vid=0x04b8 id=") + c.id + "\n");
        control(std::string("p1 ") + c.control);
        UsbPrinterPort* p = attach(0);
        // The helper request creates the port's vendor_status record.
        ASSERT_EQ(p->request(PORT_REQ_EPSON_HELPER, nullptr), 0);
        ASSERT_NE(p->vendor_status, nullptr);
        EXPECT_EQ(p->vendor_status->mode, c.mode);
        int result = 0;
        EXPECT_EQ(poll(p->vendor_status, &result), c.reply);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log_count("p1", c.asked), 1);
        EXPECT_EQ(received("p1"), "");  // status requests are not printed
        // The reply did not stay in the ring for the next reader.
        EXPECT_EQ(rx_ring_readable(&p->rx), 0);
        // Ports, tree, simulator and logs are torn down after each case, so the next case's log
        // count starts from zero.
        for (UsbPrinterPort* q : ports) {
            q->stop();
            delete q;
        }
        ports.clear();
        usb_tree_free_all();
        usb_sim_stop();
        ASSERT_EQ(system(("rm -f '" + root + "/sim/usb/'*.log").c_str()), 0);
    }
}

// With the cache off every poll asks the printer, so p1's two polls show twice in its log. With
// enpcCache set, the kept reply comes back though the printer now answers "ST:03;", and nothing
// more is asked.
TEST_F(EpsonStatusUsb, CacheAsksOnceAndEachPortKeepsItsOwnRecord) {
    start_tree(std::string("p1 pjl=off vid=0x04b8 id=") + EPSON_ID + "\n" +
               "p2 pjl=off vid=0x04b8 bus=3 port=2 id=" + EPSON_ID + "\n");
    control("p1 epson status ST:01;");
    control("p2 epson status ST:07;");
    UsbPrinterPort* p1 = attach(0);
    UsbPrinterPort* p2 = attach(1);
    ASSERT_TRUE(p2->connected);
    ASSERT_EQ(p1->request(PORT_REQ_EPSON_HELPER, nullptr), 0);
    ASSERT_EQ(p2->request(PORT_REQ_EPSON_HELPER, nullptr), 0);
    // Each port has its own record, and each record gets only its own printer's reply.
    EXPECT_NE(p1->vendor_status, p2->vendor_status);
    EXPECT_NE(poll(p1->vendor_status).find("ST:01;"), std::string::npos);
    EXPECT_NE(poll(p2->vendor_status).find("ST:07;"), std::string::npos);
    EXPECT_NE(poll(p1->vendor_status).find("ST:01;"), std::string::npos);
    EXPECT_EQ(log_count("p1", "epson remote status"), 2);

    g_params.enpcCache = 1;
    control("p1 epson status ST:03;");
    EXPECT_NE(poll(p1->vendor_status).find("ST:01;"), std::string::npos);  // the kept one
    EXPECT_EQ(log_count("p1", "epson remote status"), 2);
}

// The printer is silent, so each poll is still waiting when the meanwhile action runs.
TEST_F(EpsonStatusUsb, RecordClearedOrFreedWhileItsPollWaitsGetsNothing) {
    start_tree(std::string("p1 pjl=off vid=0x04b8 id=") + EPSON_ID + "\n");
    control("p1 epson silent");
    UsbPrinterPort* p = attach(0);
    ASSERT_EQ(p->request(PORT_REQ_EPSON_HELPER, nullptr), 0);
    int result = -1;
    // A set-up anew while the poll waits: the old poll copies nothing.
    std::string got =
        poll(p->vendor_status, &result, [p] { p->request(PORT_REQ_EPSON_HELPER, nullptr); });
    // The old poll ends with result 0, copies nothing, and the record set up anew holds no reply.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, "");
    EXPECT_EQ(p->vendor_status->reply_length, 0);
    // Freed (the port stopped) while the poll waits: released when it ends.
    EpsonStatus* record = p->vendor_status;
    got = poll(record, &result, [p] {
        epson_status_free(p->vendor_status);
        p->vendor_status = nullptr;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, "");
}

}  // namespace
