// The PJL status monitor on a scripted port: the reply parser with its chunk
// splits, the status word, the job page accounting, the value requests, the
// query queue of pjl_poll_step and task "pjld", and the media MIB columns.
#include "ports/pjl_monitor.h"

#include <gtest/gtest.h>

#include <string>

#include "services/job_table.h"
#include "snmp/agent.h"
#include "snmp/ber.h"
#include "snmp/media_mib.h"
#include "snmp/mib.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/port_test_port.h"
#include "tests/unit/snmp_test_values.h"

namespace {

// A complete INFO CONFIG reply as the printer sends it: a head, tab-indented rows for three trays,
// enumerated out trays and papers, key=value lines, and the form feed that ends every reply. Tests
// feed it to fill in the trays, memory, serial number, firmware and display size.
const char CONFIG[] =
    "@PJL INFO CONFIG\r\n"
    "IN TRAYS [4 TABLE]\r\n"
    "\tINDEX\tNAME\tSIZE\tMEDIA\tCAPACITY\r\n"
    "\t1\tTRAY1\tA4\tPLAIN\t250\r\n"
    "\t2\tTRAY2\tLETTER\tTHICK\t500\r\n"
    "\t3\tTRAY3\tA5\tPLAIN\t100\r\n"
    "OUT TRAYS [1 ENUMERATED]\r\n\tUPPER FACE DOWN\r\n"
    "PAPERS [2 ENUMERATED]\r\n\tA4\r\n\tLETTER\r\n"
    "USTATUS [1 ENUMERATED]\r\n\tDEVICE\r\n"
    "MEMORY=65536\r\n"
    "DISPLAY LINES=2\r\n"
    "DISPLAY CHARACTER SIZE=16\r\n"
    "SERIAL NUMBER=\"SN 42\"\r\n"
    "CONTROLLER FIRMWARE VERSION=CTL 1.2\r\n"
    "ENGINE FIRMWARE VERSION=ENG 3.4\r\n\f";

// Builds a status reply ending in a form feed, e.g. ("INFO STATUS", 10001, "TRUE") gives "@PJL
// INFO STATUS\r\nCODE=10001\r\nONLINE=TRUE\r\n\f"; extra goes between CODE and ONLINE and must
// bring its own CRLF.
std::string status_reply(const char* head, int code, const char* online, const char* extra = "") {
    return std::string("@PJL ") + head + "\r\nCODE=" + std::to_string(code) + "\r\n" + extra +
           "ONLINE=" + online + "\r\n\f";
}

// Each test gets a fresh scripted TestPort in slot 0 with a PJL monitor attached, on a kernel
// whose ticks the test drives.
class PjlMonitor : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        params_defaults_load();
        ports_reset();
        job_table_load();
        // The port is started and given its maker before pjl_parser_create attaches the monitor,
        // and both slot tables point at it so either lookup finds it.
        port = std::make_unique<TestPort>(0, 0);
        port->start(nullptr);
        port->maker = MAKER_HP;
        g_port_physical[0] = g_port_top[0] = port.get();
        m = pjl_parser_create(port.get(), 1);
        // Without a monitor every later request would dereference null, so the test stops here.
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override {
        // After stop, m no longer points at a live monitor; tasks are ended next, and the port and
        // job tables are emptied last so the next test starts clean.
        port->stop();  // releases the monitor
        end_tasks(400);
        ports_reset();
        job_table_reset();
        KernelOn<BoardRoot>::TearDown();
    }
    // Back-channel chunks through the port's filters.
    void feed(std::initializer_list<std::string> chunks) {
        // Each chunk is replayed on its own, so a reply split across chunks reaches the parser in
        // exactly those pieces.
        for (const std::string& c : chunks) port->replay(c, -1);
    }
    int number(int code) {
        PortValue v;
        // A failed request gives -1000, a value no expected answer uses, so a failure shows as a
        // plain mismatch.
        return m->request(code, &v) == 0 ? v.number : -1000;
    }
    std::string text(int code) {
        char buf[600];
        // The text comes back as buf plus v.length, not as a C string; "(none)" marks a failed
        // request.
        PortValue v{0, buf, sizeof buf, 0};
        if (m->request(code, &v) != 0) return "(none)";
        return std::string(buf, static_cast<size_t>(v.length));
    }
    // Runs code in a task of its own, as the SNMP agent's requests run.
    void in_task(std::function<void()> body) {
        // The body is kept on the heap in bodies_ because the task runs after in_task returns; its
        // address travels as the task's intptr_t argument.
        bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
        task_create(
            [](intptr_t a, intptr_t) {
                (*reinterpret_cast<std::function<void()>*>(a))();
                task_exit();
            },
            256, reinterpret_cast<intptr_t>(bodies_.back().get()), 0, "test");
    }
    uint32_t status() {
        uint32_t w = 0;
        // A failed status request is flagged here, and the caller then sees 0.
        EXPECT_EQ(m->request(PORT_REQ_STATUS, &w), 0);
        return w;
    }

    std::unique_ptr<TestPort> port;
    PJL_Parser* m = nullptr;
    std::vector<std::unique_ptr<std::function<void()>>> bodies_;
};

// --- Replies ------------------------------------------------------------------------------------

TEST_F(PjlMonitor, StatusReplyIsHandledWhateverTheChunksAre) {
    const std::string reply = status_reply("USTATUS DEVICE", 40021, "FALSE");
    // Every case feeds the same reply, cut into different chunks; it must be handled only once its
    // form feed arrives.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    } cases[] = {
        {"one chunk with a leading form feed", {"\f" + reply}},
        {"three chunks", {reply.substr(0, 10), reply.substr(10, 20), reply.substr(30)}},
        {"reply and the next one's start", {reply + "@PJL USTATUS DEVICE\r\nCO"}},
        {"head split before its fourth byte", {"\f@", "PJ", reply.substr(3)}},
        {"false start, then a reply", {"@P", "X", "@PJ", "\f" + reply}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The code, online flag and status word are reset before each case, so a word of 0x4088
        // can only come from this case's reply.
        m->code = 0;
        m->online = 1;
        m->compute_status();
        for (size_t i = 0; i + 1 < c.chunks.size(); ++i) {
            feed({c.chunks[i]});
            // Every chunk but the last leaves the code at 0: nothing is taken from a reply before
            // its form feed.
            EXPECT_EQ(m->code, 0) << "handled before its form feed";
        }
        feed({c.chunks.back()});
        EXPECT_EQ(status(), 0x4088u);
        // The third case leaves the start of another reply buffered, so the parser's length and
        // state are cleared before the next case.
        m->length = 0;
        m->state = 0;
    }
}

TEST_F(PjlMonitor, StatusWordFromCodesAndOnline) {
    struct Case {
        int code;
        const char* online;
        const char* extra;
        uint32_t word;
    } cases[] = {
        {10001, "TRUE", "", 0x0000},
        {40021, "FALSE", "", 0x4088},
        {10002, "TRUE", "", 0x0080},
        {41000, "TRUE", "", 0x1002},
        {42000, "TRUE", "", 0x0001},
        {40000, "TRUE", "", 0x0000},
        {40021, "TRUE", "CODE2=40038\r\n", 0x400C},  // the second code adds its bits
        {10006, "TRUE", "CODE2=16012\r\n", 0x0006},
    };
    // The cases run in order on one monitor; as 40000 expects 0 right after 42000 set a bit, a
    // reply's word keeps no bits from the reply before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        feed({status_reply("INFO STATUS", c.code, c.online, c.extra)});
        EXPECT_EQ(status(), c.word);
    }
    // A reply without an ONLINE line still sets the code, and the monitor then reports the port as
    // on-line.
    feed({"@PJL USTATUS DEVICE\r\nCODE=10002\r\n\f"});  // no ONLINE: on-line
    EXPECT_EQ(status(), 0x0080u);
    EXPECT_EQ(text(PORT_REQ_STATUS_CODE), "10002");
    EXPECT_EQ(text(PORT_REQ_ONLINE), "TRUE");
}

TEST_F(PjlMonitor, ConfigurationAndDisplay) {
    feed({CONFIG});
    EXPECT_TRUE(m->config_seen);
    EXPECT_EQ(number(PORT_REQ_MEMORY), 65536);
    // The quoted serial number comes back without its quotes and without its inner space.
    EXPECT_EQ(text(PORT_REQ_SERIAL_NUMBER), "SN42");
    EXPECT_EQ(text(PORT_REQ_FIRMWARE), "CTL 1.2");
    EXPECT_EQ(text(PORT_REQ_ENGINE_FIRMWARE), "ENG 3.4");
    feed({status_reply("USTATUS DEVICE", 10001, "TRUE",
                       "DISPLAY=\"READY/TRAY 1\"\r\nDISPLAY2=\"TONER LOW\"\r\n")});
    EXPECT_EQ(text(PORT_REQ_DISPLAY_TEXT), "READY/TRAY 1");
    EXPECT_STREQ(pjl_status_text(m), "READY/TRAY 1");
    // DISPLAY is split at the slash into two lines, and DISPLAY2 follows as the third.
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE), "READY");
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE + 1), "TRAY 1");
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE + 2), "TONER LOW");
    EXPECT_EQ(number(PORT_REQ_DISPLAY_LINES), 4);
    EXPECT_EQ(number(PORT_REQ_DISPLAY_CHARS), 16);
    // A line longer than the display is cut at the character size.
    feed({status_reply("USTATUS DEVICE", 10001, "TRUE",
                       "DISPLAY=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\r\n")});
    // The character size of 16 from CONFIG cuts the 26 letters into 16 and 10.
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE + 1), "QRSTUVWXYZ");
}

TEST_F(PjlMonitor, TonerLevelsAndCapacity) {
    struct Case {
        const char* level;
        int stored;
    } cases[] = {{"LOW", 5}, {"37", 37}, {"EMPTY", 0}, {"FULL", 100}};
    // A toner capacity reply of 8 is reported as 800.
    feed({"@PJL INQUIRE KTONERCAPACITY\r\n8\r\n\f"});
    EXPECT_EQ(number(PORT_REQ_TONER_CAPACITY), 800);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        feed({std::string("@PJL INFO KCONFIG\r\nBLACK TONER LEVEL=") + c.level +
              "\r\nWASTE TONER LEVEL=NOTFULL\r\nENGINE VERSION=E5\r\n\f"});
        // Level words are stored as numbers: LOW as 5, EMPTY as 0, FULL as 100, digits as written;
        // the remaining toner is stored times capacity over 100, e.g. 37 * 800 / 100 = 296.
        EXPECT_EQ(m->black_toner, c.stored);
        EXPECT_EQ(number(PORT_REQ_TONER_REMAINING), c.stored * 800 / 100);
    }
    // NOTFULL is held as 5, while the waste toner request near the end of the file reports it as
    // 0; ENGINE VERSION from KCONFIG replaces the engine firmware.
    EXPECT_EQ(m->waste_toner, 5);
    EXPECT_EQ(text(PORT_REQ_ENGINE_FIRMWARE), "E5");
}

TEST_F(PjlMonitor, TrayRequests) {
    feed({CONFIG});
    // Trays are addressed by offset from the request code: offsets 0 to 2 are the three CONFIG
    // rows, offset 3 fails.
    EXPECT_EQ(text(PORT_REQ_INPUT_NAME), "TRAY1");
    EXPECT_EQ(text(PORT_REQ_INPUT_NAME + 2), "TRAY3");
    EXPECT_EQ(text(PORT_REQ_INPUT_NAME + 3), "(none)");
    EXPECT_EQ(text(PORT_REQ_INPUT_DESCRIPTION), "Bulk feeder");
    EXPECT_EQ(text(PORT_REQ_INPUT_DESCRIPTION + 2), "Cassette 2");
    EXPECT_EQ(text(PORT_REQ_INPUT_DESCRIPTION + 3), "(none)");
    EXPECT_EQ(text(PORT_REQ_OUTPUT_NAME), "UPPER FACE DOWN");
    EXPECT_EQ(text(PORT_REQ_OUTPUT_NAME + 1), "(none)");
    // Offset 1 is TRAY2's capacity of 500; a tray beyond the table gives -2.
    EXPECT_EQ(number(PORT_REQ_INPUT_CAPACITY + 1), 500);
    EXPECT_EQ(number(PORT_REQ_INPUT_CAPACITY + 3), -2);
}

// --- Mended faults ---------------------------------------------------------------------------

TEST_F(PjlMonitor, FullBufferWithoutFormFeedIsDroppedAndTheNextReplyGetsThrough) {
    // 9000 bytes with no form feed overrun the reply buffer; the parser drops them and starts over
    // with state and length both 0.
    feed({"@PJL " + std::string(9000, 'x')});
    EXPECT_EQ(m->state, 0);
    EXPECT_EQ(m->length, 0);
    // The rest of the long reply has no @PJL head, so its form feed ends nothing that is read.
    feed({std::string(500, 'y') + "\f"});  // the tail of the long one is no reply
    feed({status_reply("USTATUS DEVICE", 40021, "FALSE")});
    EXPECT_EQ(status(), 0x4088u);
}

// A reply with a NUL is dropped whole, never read cut at it; one with
// another control character is read as it came.
TEST_F(PjlMonitor, AReplyWithANulIsDroppedWhole) {
    // CONFIG sets SN42 and 65536 first, so a change by the bad reply would show.
    feed({CONFIG});
    feed(
        {std::string("@PJL INFO CONFIG\r\nSERIAL NUMBER=SN\0"
                     "99\r\nMEMORY=1024\r\n\f",
                     53)});
    // Neither the serial number before the NUL nor the memory after it is taken: the whole reply
    // is ignored.
    EXPECT_EQ(text(PORT_REQ_SERIAL_NUMBER), "SN42");
    EXPECT_EQ(number(PORT_REQ_MEMORY), 65536);
    feed({status_reply("USTATUS DEVICE", 10001, "TRUE", "DISPLAY=\"READY\x01\"\r\n")});
    // A control byte other than NUL stays in the value as it came.
    EXPECT_EQ(text(PORT_REQ_DISPLAY_LINE), "READY\x01");
    const uint32_t before = status();
    feed({std::string("@PJL USTATUS DEVICE\r\nCODE=40021\r\nONLINE=FALSE\0\r\n\f", 49)});
    EXPECT_EQ(status(), before);
}

TEST_F(PjlMonitor, ValuesStayWithinTheReplyAndTheirFields) {
    strcpy(m->asset, "KEEP");
    // Replies whose head is followed at once by the form feed carry no value, so the asset and
    // toner capacity keep what they held.
    feed({"@PJL DINQUIRE KASSETNUM\f", "@PJL INQUIRE KTONERCAPACITY\f"});
    EXPECT_STREQ(m->asset, "KEEP");
    EXPECT_EQ(m->toner_capacity, 0);
    feed({"@PJL DINQUIRE KASSETNUM\r\n" + std::string(40, 'A') + "\r\n\f"});
    // A 40-byte asset reply is cut to the 15 characters the field keeps.
    EXPECT_EQ(std::string(m->asset), std::string(15, 'A'));
    // A character size beyond the text field, and a display longer than it.
    feed({"@PJL INFO CONFIG\r\nDISPLAY LINES=1\r\nDISPLAY CHARACTER SIZE=5000\r\n\f"});
    feed({status_reply("USTATUS DEVICE", 10001, "TRUE",
                       ("DISPLAY=\"" + std::string(3000, 'D') + "\"\r\n").c_str())});
    // The 3000 bytes stop at PJL_DISPLAY - 1, and with one line declared the second line stays
    // empty.
    EXPECT_EQ(strlen(m->display[0]), static_cast<size_t>(PJL_DISPLAY - 1));
    EXPECT_EQ(m->display[1][0], 0);
    // A value right before the form feed is taken from the whole reply.
    feed({"@PJL USTATUS DEVICE\r\nCODE=40021\r\nONLINE=F\f"});
    EXPECT_EQ(status(), 0x4088u);
}

TEST_F(PjlMonitor, JobPagesGoIntoTheJobRecord) {
    // A job is taken from the job table with id 12 and marked processing, so the NAME "JoBiD: 12"
    // matches it.
    PrintJob* job = job_init(job_take(), 0);
    job->id = 12;
    job->state = JOB_PROCESSING;
    feed({"@PJL INFO PAGECOUNT\r\n100\r\n\f"});
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 100);
    feed({"@PJL USTATUS JOB\r\nSTART\r\nNAME=\"JoBiD: 12\"\r\n\f"});
    feed({"@PJL USTATUS PAGE\r\n2\r\n\f"});
    // A page reply during the job sets the job's pages and raises the total: 100 + 2 = 102.
    EXPECT_EQ(job->pages, 2);
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 102);
    feed({"@PJL USTATUS JOB\r\nEND\r\nNAME=\"JoBiD: 12\"\r\nPAGES=3\r\n\f"});
    // The job end's PAGES=3 becomes the job's count, and the total grows to 103.
    EXPECT_EQ(job->pages, 3);
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 103);
    // A job whose own count was higher keeps it.
    feed({"@PJL USTATUS JOB\r\nSTART\r\nNAME=\"JoBiD: 12\"\r\n\f"});
    job->pages = 7;
    feed({"@PJL USTATUS JOB\r\nEND\r\nNAME=\"JoBiD: 12\"\r\nPAGES=3\r\n\f"});
    // The job keeps its own 7 over the reported 3, and the total grows by those 7: 103 + 7 = 110.
    EXPECT_EQ(job->pages, 7);
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 110);
    // Unknown jobs are not counted as running.
    feed({"@PJL USTATUS JOB\r\nSTART\r\nNAME=\"JoBiD: 99\"\r\n\f"});
    // A name matching no job in the table starts no running job.
    EXPECT_EQ(m->job_count, 0);
}

TEST_F(PjlMonitor, PagesWithoutAJobNeverGoNegative) {
    // PAGECOUNT is read both as a bare number and as PAGECOUNT=50; the 2 pages shown give 52.
    feed({"@PJL INFO PAGECOUNT\r\nPAGECOUNT=50\r\n\f", "@PJL USTATUS PAGE\r\n2\r\n\f"});
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 52);
    // With no job, the end's 5 pages include the 2 already shown, so the total is 55 and nothing
    // is left over.
    feed({"@PJL USTATUS JOB\r\nEND\r\nPAGES=5\r\n\f"});
    EXPECT_EQ(m->pages_without_job, 0);
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 55);
    // More pages shown than the end reports: those pages are in the total now.
    feed({"@PJL USTATUS PAGE\r\n7\r\n\f", "@PJL USTATUS JOB\r\nEND\r\nPAGES=5\r\n\f"});
    EXPECT_EQ(m->pages_without_job, 0);
    // The 60 expected is the 55 before plus the 5 the end reports, with pages_without_job back at
    // 0.
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 60);
}

// --- Sending ---------------------------------------------------------------------------------

TEST_F(PjlMonitor, StartQueriesThenTheSecondBatchAfterTheConfiguration) {
    // On the first tick the start queries go out as one batch between two Universal Exit Language
    // sequences.
    run_ticks(1);
    const std::string start = std::string("\033%-12345X") +
                              "@PJL INFO CONFIG\r\n@PJL INFO STATUS\r\n@PJL INFO PAGECOUNT\r\n"
                              "@PJL INFO KINTRAYSTATUS\r\n@PJL INFO VARIABLES\r\n"
                              "@PJL INFO KVARIABLES\r\n\033%-12345X";
    EXPECT_EQ(port->received, start);
    // The second batch waits for a CONFIG reply, however many ticks pass.
    run_ticks(200);
    EXPECT_EQ(port->received, start) << "waits for the configuration reply";
    feed({CONFIG});
    run_ticks(60);
    EXPECT_EQ(port->received.substr(start.size()),
              std::string("\033%-12345X") +
                  "@PJL USTATUS DEVICE = ON\r\n@PJL USTATUS PAGE = ON\r\n@PJL USTATUS JOB = ON\r\n"
                  "@PJL INFO KCONFIG\r\n@PJL DINQUIRE KASSETNUM\r\n@PJL INQUIRE KTONERCAPACITY\r\n"
                  "\033%-12345X");
    // Once both batches are out, "pjld" has ended and the monitor holds no task.
    EXPECT_EQ(m->task, -1);
}

TEST_F(PjlMonitor, QueriesWaitWhileAJobOwnsThePortOrTheWriteFails) {
    // While a job owns the port, no query is written in 120 ticks.
    port->owner = 5;
    run_ticks(120);
    EXPECT_EQ(port->received, "");
    port->owner = -1;
    port->connected = 0;  // the write fails
    run_ticks(60);
    // All six start queries stay queued while the port is disconnected, and go out once it
    // connects again.
    EXPECT_EQ(m->queue_count, 6) << "a failed write keeps the queries";
    port->connected = 1;
    run_ticks(60);
    EXPECT_EQ(m->queue_count, 0);
    EXPECT_NE(port->received.find("@PJL INFO KVARIABLES"), std::string::npos);
}

TEST_F(PjlMonitor, ALongQueueGoesOutInBatches) {
    run_ticks(1);
    port->received.clear();
    // Twelve queries are queued, and one poll step runs in a task of its own.
    for (int i = 0; i < 12; ++i) m->queue_query(PJL_Q_KCONFIG);
    in_task([&] { pjl_poll_step(m); });
    run_ready();
    // One step sends fewer than 256 bytes and leaves the rest queued for later steps.
    EXPECT_LT(port->received.size(), 256u);
    EXPECT_GT(m->queue_count, 0);
}

TEST_F(PjlMonitor, ReleasedWhilePjldWaitsForTheConfiguration) {
    run_ticks(60);
    // After 60 ticks "pjld" is running and waiting for the configuration.
    ASSERT_GE(m->task, 0);
    port->stop();  // the monitor goes while "pjld" waits
    EXPECT_EQ(port->pjl, nullptr);
    // The task must notice that the monitor is gone and end within 120 ticks.
    run_ticks(120);  // the task ends and frees it (ASan would see a late use)
    EXPECT_EQ(task_find("pjld"), -1);
}

TEST_F(PjlMonitor, ReleasedWhileATrayStateRequestSendsItsQueries) {
    feed({CONFIG});
    run_ticks(150);
    ASSERT_EQ(m->task, -1);  // "pjld" has ended: only the request holds the monitor
    // A tray state tick of 0 makes the held tray status old, so the request must send its queries.
    g_pjl_tray_status_tick = 0;
    // With refuse set, the query write blocks until write space is signalled.
    port->refuse = true;  // the query write waits for room
    int result = 99;
    PJL_Parser* monitor = m;
    in_task([&] {
        PortValue v;
        result = monitor->request(PORT_REQ_INPUT_STATE, &v);
    });
    run_ticks(5);
    EXPECT_EQ(result, 99) << "the request waits in its write";
    port->stop();  // the monitor goes meanwhile (ASan would see a late use)
    // m is cleared because the monitor is released with the port.
    m = nullptr;
    // Waking the blocked writer lets the request find its monitor gone, and it returns -1.
    task_broadcast(EV_WRITE_SPACE);
    run_ticks(5);
    EXPECT_EQ(result, -1);
}

// --- Asset number ---------------------------------------------------------------------------

TEST_F(PjlMonitor, AssetNumberIsCutToSixteenAndRefusedWithCommandCharacters) {
    // The start batch goes out first and is cleared, so only the asset command is left to inspect.
    run_ticks(1);
    port->received.clear();
    struct Case {
        std::string text;
        int result;
        const char* stored;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 0, "ABCDEFGHIJKLMNOP"},
        {"A\"\r\n@PJL X", -1, "ABCDEFGHIJKLMNOP"},
        {std::string("A\033B"), -1, "ABCDEFGHIJKLMNOP"},
        {"ok 1", 0, "ok 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int result = 99;
        std::string t = c.text;
        in_task([&] {
            PortValue v{0, t.data(), 0, static_cast<int>(t.size())};
            result = m->request(PORT_REQ_SET_ASSET_NUMBER, &v);
        });
        run_ready();
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(m->asset, c.stored);
    }
    EXPECT_NE(port->received.find("@PJL DEFAULT KASSETNUM=\"ABCDEFGHIJKLMNOP\"\r\n"),
              std::string::npos);
    // Refused text never reaches the printer.
    EXPECT_EQ(port->received.find("@PJL X"), std::string::npos);
    // Request 92: the 16 bytes and a terminator, so a buffer of 16 is too short.
    char buf[PJL_ASSET + 1];
    // The X fill shows that the answer writes its terminator at index PJL_ASSET.
    memset(buf, 'X', sizeof buf);
    PortValue v{0, buf, sizeof buf, 0};
    ASSERT_EQ(m->request(PORT_REQ_ASSET_NUMBER, &v), 0);
    // The length is the field's 16 even for the 4-character "ok 1".
    EXPECT_EQ(v.length, 16);
    EXPECT_STREQ(buf, "ok 1");
    EXPECT_EQ(buf[PJL_ASSET], 0);
    PortValue short_one{0, buf, PJL_ASSET, 0};
    EXPECT_EQ(m->request(PORT_REQ_ASSET_NUMBER, &short_one), -1);
}

// --- Media MIB -----------------------------------------------------------------------------

TEST_F(PjlMonitor, MediaColumnsWalkInOrder) {
    feed({CONFIG,
          "@PJL INFO VARIABLES\r\nCOPIES=1 [2 RANGE]\r\n\t1\r\n\t999\r\n"
          "MEDIATYPE=PLAIN [2 ENUMERATED]\r\n\tPLAIN\r\n\tTHICK\r\n"
          "FINISH=NONE [2 ENUMERATED]\r\n\tNONE\r\n\tGLOSSY\r\n\f",
          "@PJL INFO KVARIABLES\r\nKPLAINWEIGHT=LIGHT [3 ENUMERATED]\r\n\tLIGHT\r\n"
          "KTHICKWEIGHT=EXHEAVY [3 ENUMERATED]\r\n\tLIGHT\r\n\f",
          "@PJL INFO KINTRAYSTATUS\r\nIN TRAY STATUS [4 TABLE]\r\n\tI\tN\tP\tM\tS\r\n"
          "\t1\tT1\tA4\tPLAIN\tOK\r\n\t2\tT2\tLETTER\tTHICK\tEMPTY\r\n"
          "\t3\tT3\tA4\tGLOSSY\tOK\r\n\f"});
    // The trays come from the KINTRAYSTATUS table: T1 OK, T2 EMPTY.
    EXPECT_EQ(number(PORT_REQ_INPUT_STATE), -3);  // sheets, but no count
    EXPECT_EQ(number(PORT_REQ_INPUT_STATE + 1), 0);
    struct Case {
        const char* column;
        std::vector<std::string> values;
    } cases[] = {
        {"6.1.4.1.3952.43.21.1.1.2", {"PLAIN", "THICK"}},
        {"6.1.4.1.3952.43.21.1.1.3", {"2", "3"}},
        {"6.1.4.1.3952.43.8.1.1.4", {"1", "2"}},
        {"6.1.4.1.3952.43.8.1.1.6", {"0", "1", "0"}},
    };
    MibSubtree empty{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        // Each walk starts from the bare column and keeps its OID as the prefix every answer must
        // share.
        SnmpOid oid = snmp_values::oid(c.column);
        const SnmpOid column = oid;
        std::vector<std::string> got;
        SnmpValue v;
        // Each call moves oid to the next instance; the walk stops at the first error, and more
        // than nine answers count as a walk that never ends.
        while (pjl_media_mib(&oid, &empty, &v, 0) == SNMP_NO_ERROR) {
            ASSERT_EQ(memcmp(oid.content, column.content, column.length), 0);
            // Octet strings are compared as text, integers as decimal.
            got.push_back(v.type == SNMP_OCTETS ? snmp_values::octets(v)
                                                : std::to_string(v.integer));
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, c.values);
    }
}

TEST_F(PjlMonitor, MediaObjectLongerThanItsBufferIsRefused) {
    // A column followed by sub-identifier padding that would run past the
    // object's 126 bytes when its length were believed.
    SnmpOid oid;
    // Behind a first byte of 0x2B, the column's encoded sub-identifiers are followed up to
    // SNMP_OID_MAX by 0x80 bytes, which end no sub-identifier.
    oid.content[0] = 0x2B;
    int n = mib_oid_from_text("6.1.4.1.3952.43.21.1.1.2", oid.content + 1, SNMP_OID_MAX - 1);
    ASSERT_GT(n, 0);
    memset(oid.content + 1 + n, 0x80, static_cast<size_t>(SNMP_OID_MAX - 1 - n));
    // A length of 200, beyond the object's buffer, must be refused and left unchanged.
    oid.length = 200;
    MibSubtree empty{};
    SnmpValue v;
    EXPECT_EQ(pjl_media_mib(&oid, &empty, &v, 0), SNMP_NO_SUCH_NAME);
    EXPECT_EQ(oid.length, 200);
}

}  // namespace

// --- Requests of the MIB, which never wait ------------------------------------------------

TEST_F(PjlMonitor, MibRequestsAnswerWhatIsKnownAndAskInTheBackground) {
    // CONFIG and a tray status table of two trays, T1 OK and T2 EMPTY.
    feed({CONFIG,
          "@PJL INFO KINTRAYSTATUS\r\nIN TRAY STATUS [3 TABLE]\r\n\tI\tN\tP\tM\tS\r\n"
          "\t1\tT1\tA4\tPLAIN\tOK\r\n\t2\tT2\tLETTER\tTHICK\tEMPTY\r\n\f"});
    run_ticks(60);  // the start queries are out
    port->received.clear();
    run_ticks(150);  // the tray status is old now
    PortValue v;
    // With no_wait set, a request answers at once from the values held.
    v.no_wait = 1;
    ASSERT_EQ(m->request(PORT_REQ_INPUT_STATE, &v), 0);  // answered at once from what is held
    EXPECT_EQ(v.number, -3);
    ASSERT_EQ(m->request(PORT_REQ_INPUT_STATE + 1, &v), 0);
    EXPECT_EQ(v.number, 0);
    EXPECT_EQ(m->request(PORT_REQ_INPUT_STATE + 2, &v), -1);  // no third tray
    // The old tray status is asked for again in the background, once, together with the page
    // count.
    run_ticks(10);  // and asked anew, once, by the monitor's own task
    EXPECT_EQ(port->received, std::string("\033%-12345X") +
                                  "@PJL INFO PAGECOUNT\r\n@PJL INFO KINTRAYSTATUS\r\n\033%-12345X");

    // A page count of 0 is a count; the pages counted since the start grow
    // with the jobs.
    feed({"@PJL INFO PAGECOUNT\r\n0\r\n\f"});
    // A count of 0 is reported as 0, not as unknown.
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 0);
    EXPECT_EQ(number(PORT_REQ_PAGES_SINCE_CONNECT), 0);
    // An end with no job adds its 3 pages to both counts.
    feed({"@PJL USTATUS JOB\r\nEND\r\nPAGES=3\r\n\f"});
    EXPECT_EQ(number(PORT_REQ_PAGE_COUNT), 3);
    EXPECT_EQ(number(PORT_REQ_PAGES_SINCE_CONNECT), 3);

    // The toner: unknown until KCONFIG, asked again when the toner bits
    // change, the query sent by the next toner request.
    EXPECT_EQ(number(PORT_REQ_TONER_LEVEL), -1);
    EXPECT_EQ(number(PORT_REQ_WASTE_TONER), -1);
    port->received.clear();
    feed({status_reply("USTATUS DEVICE", 10006, "TRUE")});
    feed({status_reply("USTATUS DEVICE", 10006, "TRUE")});  // no second query for the same state
    // The second identical status queues nothing more: one KCONFIG waits in the queue.
    EXPECT_EQ(m->queue_count, 1);
    EXPECT_EQ(number(PORT_REQ_TONER_LEVEL), -1);
    run_ticks(10);
    // After ten ticks the queued KCONFIG goes out on its own.
    EXPECT_EQ(port->received, std::string("\033%-12345X") + "@PJL INFO KCONFIG\r\n\033%-12345X");
    feed({"@PJL INFO KCONFIG\r\nBLACK TONER LEVEL=LOW\r\nWASTE TONER LEVEL=NOTFULL\r\n\f"});
    // LOW gives 5 and NOTFULL gives 0; a later KCONFIG with only FULL sets the waste toner to 1.
    EXPECT_EQ(number(PORT_REQ_TONER_LEVEL), 5);
    EXPECT_EQ(number(PORT_REQ_WASTE_TONER), 0);
    feed({"@PJL INFO KCONFIG\r\nWASTE TONER LEVEL=FULL\r\n\f"});
    EXPECT_EQ(number(PORT_REQ_WASTE_TONER), 1);
}
