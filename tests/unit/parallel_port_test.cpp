// The parallel printer port against the simulated ppdev: status lines in both
// editions, negotiation, the device-ID reply and its bounds, the reverse
// channel's ECP mode and channel switch, writes that take nothing or part,
// and unplugging (the write ring's behaviour on every port kind is in
// write_ring_ports_test.cpp).
#include "ports/parallel_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim/ppdev_sim.h"
#include "core/param_record.h"
#include "core/product.h"
#include "ports/logical_printer.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_drain_job.h"

namespace {

// Pool buffer size used only while this fixture runs; TearDown frees every pooled buffer and sets
// the pool back to GLOBAL_POOL_BUFFER_SIZE, so later tests get the usual size.
constexpr int PARALLEL_POOL_BUFFER = 1024;

// Every port made through attach is recorded, so TearDown stops and deletes it even when an
// assertion ends a test early.
class Parallel : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    // Ports owned by the fixture: attach appends each new one, and TearDown stops it before
    // deleting it.
    std::vector<Ieee1284_Ppdev*> ports;

    void SetUp() override {
        KernelOn::SetUp();
        // Stops any simulator left over before the lpt directory and the printers file are set up
        // for this test.
        ppdev_sim_stop();
        // The simulator's files live under this directory: the printers placement file and, per
        // printer, a .out file of printed bytes and a .log file.
        std::filesystem::create_directory(host("/sim/lpt"));
        pool_init(&g_buf_pool, PARALLEL_POOL_BUFFER);
    }
    void TearDown() override {
        for (Ieee1284_Ppdev* p : ports) {
            p->stop();
            delete p;
        }
        ppdev_sim_stop();
        // Frees the base of each buffer still in the pool before the pool is set up again with the
        // global size.
        BufDesc d;
        while (pool_pop(&g_buf_pool, &d)) free(d.base);
        pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
        // Clears the edition flag so it does not carry into the next test.
        g_editions.tessane = 0;
        KernelOn::TearDown();
    }

    // Writes the placement before constructing and starting the port, so start finds exactly the
    // printers that placement describes.
    Ieee1284_Ppdev* attach(const std::string& placement, int unit = 0, int index = 0) {
        put("/sim/lpt/printers", placement);
        auto* p = new Ieee1284_Ppdev(unit, index);
        ports.push_back(p);
        p->start(nullptr);
        return p;
    }
    // Sends one command line to the simulator; a nonzero result fails the test and shows the line.
    void control(const std::string& line) { ASSERT_EQ(ppdev_sim_control(line.c_str()), 0) << line; }
    std::string out(const std::string& name) { return get("/sim/lpt/" + name + ".out"); }
    std::string log(const std::string& name) { return get("/sim/lpt/" + name + ".log"); }
};

// Each status byte maps to an "empty port" answer in each edition and to a status word; for
// example 0x78 counts as empty only in the plain edition, and 0x08 only in the tessane edition.
TEST(ParallelStatus, EmptyPatternAndStatusWordInBothEditions) {
    struct Case {
        uint8_t status;
        int empty, empty_tessane;
        uint32_t word;
    } cases[] = {
        {0x78, 1, 0, 0x0002}, {0xD8, 0, 0, 0x0000}, {0x38, 0, 0, 0x0002},
        {0x50, 0, 0, 0x8000}, {0x08, 0, 1, 0x0200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ppdev_no_printer_byte(c.status, 0), c.empty);
        EXPECT_EQ(ppdev_no_printer_byte(c.status, 1), c.empty_tessane);
        EXPECT_EQ(ppdev_status_word_of(c.status), c.word);
    }
}

// ppdev_mode_name joins flag names with "|", gives "?" for an unknown value, and cuts the text to
// the buffer: a 4-byte buffer holds 3 characters and the terminator.
TEST(ParallelStatus, NamesOfCombinedUnknownAndOutOfRangeValues) {
    char name[64];
    ppdev_mode_name(0x2010, name, sizeof name);  // a mode with its address flag
    EXPECT_STREQ(name, "ECP|ADDR");
    ppdev_mode_name(0x8000, name, sizeof name);
    EXPECT_STREQ(name, "?");
    char small[4];
    ppdev_mode_name(0x2010, small, sizeof small);  // cut to the buffer, terminated
    EXPECT_EQ(strlen(small), 3u);
    // Phases above the known range and negative phases both name as "?".
    for (int phase : {12, -1}) EXPECT_STREQ(ppdev_phase_name(phase), "?") << phase;
}

// A printer with a device ID is connected and compliant and takes its model from the MDL field; a
// non-compliant printer is connected without a model; an unplugged one is neither, and its status
// word is PORT_STATUS_NOT_SELECTED instead of 0.
TEST_F(Parallel, StartFindsPrinterByStatusLinesAndNegotiation) {
    struct Case {
        const char* placement;
        int connected, compliant;
        const char* model;
    } cases[] = {
        {"lp1 id=MFG:Acme;MDL:Dot 24;CMD:PJL;\n", 1, 1, "Dot 24"},
        {"lp1 compliant=no\n", 1, 0, ""},
        {"lp1 plugged=no\n", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placement);
        // Each case gets a fresh simulator, so only this case's placement is present when attach
        // starts the port.
        ppdev_sim_stop();
        Ieee1284_Ppdev* p = attach(c.placement);
        EXPECT_EQ(p->connected, c.connected);
        EXPECT_EQ(p->compliant1284, c.compliant);
        EXPECT_STREQ(p->mdl, c.model);
        EXPECT_EQ(p->mode, PPDEV_MODE_COMPAT);  // back from the device-ID mode
        EXPECT_EQ(p->is_connected(), c.connected);
        uint32_t word = 0;
        ASSERT_EQ(p->request(PORT_REQ_STATUS, &word), 0);
        EXPECT_EQ(word, c.connected ? 0u : PORT_STATUS_NOT_SELECTED);
    }
}

// Negotiation succeeds only for a claimed, compliant port in compatibility mode with a known
// target, or when the port is already in the target's mode. After each case, claim, compliance and
// mode are restored and the port is put back into compatibility mode.
TEST_F(Parallel, NegotiationByModeClaimAndCompliance) {
    Ieee1284_Ppdev* p = attach("lp1\n");
    ASSERT_TRUE(p->connected);
    struct Case {
        const char* name;
        int mode, claimed, compliant, target, result;
    } cases[] = {
        {"already there", 3, 1, 1, PPDEV_NEG_ECP, 1},
        {"not claimed", 0, 0, 1, PPDEV_NEG_ECP, 0},
        {"not in compatibility mode", 3, 1, 1, PPDEV_NEG_NIBBLE, 0},
        {"not compliant", 0, 1, 0, PPDEV_NEG_ECP, 0},
        {"unknown target", 0, 1, 1, 4, 0},
        {"ecp", 0, 1, 1, PPDEV_NEG_ECP, 1},
        {"nibble", 0, 1, 1, PPDEV_NEG_NIBBLE, 1},
        {"byte", 0, 1, 1, PPDEV_NEG_BYTE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->mode = c.mode;
        p->claimed = static_cast<uint8_t>(c.claimed);
        p->compliant1284 = static_cast<uint8_t>(c.compliant);
        EXPECT_EQ(ppdev_negotiate(p, c.target), c.result);
        p->mode = 0;
        p->claimed = 1;
        p->compliant1284 = 1;
        ppdev_to_compat(p);
    }
    // EIO from a present printer: it is no IEEE 1284 printer.  From an empty
    // port: nothing is concluded.
    control("lp1 unplug");
    EXPECT_EQ(ppdev_negotiate(p, PPDEV_NEG_ECP), 0);
    EXPECT_EQ(p->compliant1284, 1);
    control("lp1 plug");
    // The simulator is restarted with a non-compliant printer, and the descriptor is closed and
    // reopened so the port talks to that printer.
    ppdev_sim_stop();
    put("/sim/lpt/printers", "lp1 compliant=no\n");
    ppdev_close_device(p);
    ASSERT_EQ(ppdev_open_device(p), 1);
    p->compliant1284 = 1;
    EXPECT_EQ(ppdev_negotiate(p, PPDEV_NEG_ECP), 0);
    EXPECT_EQ(p->compliant1284, 0);
}

TEST_F(Parallel, ReverseChannelOpenEntersEcpAndChannelSwitchWritesAddress) {
    Ieee1284_Ppdev* p = attach("lp1\n");
    ASSERT_TRUE(p->compliant1284);
    int r = p->open(PORT_MODE_WRITE, 1);
    // Opening with the reverse channel returns the mode asked for plus PORT_MODE_NOLOCK and 0x300,
    // and leaves the port in ECP mode.
    EXPECT_EQ(r, PORT_MODE_WRITE | PORT_MODE_NOLOCK | 0x300);
    EXPECT_EQ(p->mode, PPDEV_MODE_ECP);
    EXPECT_EQ(ppdev_ecp_channel(p, 2), 1);
    EXPECT_EQ(p->ecp_channel, 2);
    EXPECT_NE(log("lp1").find("ecp address 0x82"), std::string::npos);
    // Channel 128 is refused with -1.
    EXPECT_EQ(ppdev_ecp_channel(p, 128), -1);

    // Queued bytes that do not go out keep the channel.
    control("lp1 hold");
    BufDesc b = pool_buffer("held");
    ASSERT_EQ(p->enqueue(&b), 1);
    p->poll();
    EXPECT_EQ(ppdev_ecp_channel(p, 5), -1);
    EXPECT_EQ(p->ecp_channel, 2);
    control("lp1 accept");
    p->poll();
    EXPECT_EQ(ppdev_ecp_channel(p, 5), 1);
    EXPECT_EQ(out("lp1"), "held");  // ECP data is printed, addresses are not

    // Closing with the value open returned brings the port back to compatibility mode.
    p->close(r);
    EXPECT_EQ(p->mode, PPDEV_MODE_COMPAT);
}

// The reply is a two-byte length that counts itself, followed by the body. So length 3 carries a
// one-character ID and 512 carries 510. Lengths up to 2, length 600, and a body shorter than its
// length are all rejected, and a rejected reply leaves the old ID in place.
TEST_F(Parallel, DeviceIdReplyIsBoundedByItsLengthAndTheField) {
    Ieee1284_Ppdev* p = attach("");  // no printer: the port's descriptor is replaced below
    struct Case {
        const char* name;
        int length;
        int body;  // bytes that follow the length
        int result;
        size_t id_size;
    } cases[] = {
        {"length 0", 0, 8, 0, 0},           {"length 1", 1, 8, 0, 0},
        {"length 2", 2, 8, 0, 0},           {"length 3", 3, 1, 3, 1},
        {"length 512", 512, 510, 512, 510}, {"length 600", 600, 598, 0, 0},
        {"cut short", 40, 20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // Sequenced packets keep each write as its own record, so the reply arrives in the pieces
        // written, and nonblocking reads of an empty socket do not hang the test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
        // The reply comes in several pieces, as nibble reads give it.
        uint8_t head[2] = {static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
        ASSERT_EQ(write(sv[1], head, 1), 1);
        ASSERT_EQ(write(sv[1], head + 1, 1), 1);
        std::string body(static_cast<size_t>(c.body), 'i');
        // The body is sent in records of at most 100 bytes: 510 bytes go out as five records of
        // 100 and one of 10.
        for (size_t at = 0; at < body.size(); at += 100)
            ASSERT_GT(write(sv[1], body.data() + at, std::min<size_t>(100, body.size() - at)), 0);
        // A rejected reply is recognised by the three characters of "old" still being there.
        strcpy(p->device_id, "old");
        p->conn.sockfd = sv[0];
        EXPECT_EQ(ppdev_read_device_id(p), c.result);
        // The port lets go of the socket end before the test closes both ends.
        p->conn.sockfd = -1;
        EXPECT_EQ(strlen(p->device_id), c.result ? c.id_size : 3u);
        EXPECT_EQ(p->rx.count, 0);
        if (c.length == 600) {  // nothing was read past the length
            char rest[200];
            // The next record left on the socket is a full 100-byte piece of the body, so the body
            // was left unread.
            EXPECT_EQ(read(sv[0], rest, sizeof rest), 100);
        }
        close(sv[0]);
        close(sv[1]);
    }
}

// The status text is an HTML table of the raw status, mode and phase, each with its decoded flags,
// and a last row for compliance. After the simulator reports status 0x20, the status row shows 20
// and its flags.
TEST_F(Parallel, StatusTextShowsLinesModeAndPhase) {
    Ieee1284_Ppdev* p = attach("lp1\n");
    char text[PORT_STATUS_TEXT_SIZE];
    PortText t{text, sizeof text};
    ASSERT_EQ(p->request(PORT_REQ_STATUS_TEXT, &t), 0);
    EXPECT_STREQ(text,
                 "<table><tr><td>PPRSTATUS<td>D8<td>(S----)"
                 "<tr><td>PPGETMODE<td>100<td>(COMPAT)"
                 "<tr><td>PPGETPHASE<td>1<td>(FWD_IDLE)"
                 "<tr><td>compliant1284<td>yes</table>");
    control("lp1 portstatus 0x20");
    ppdev_status_html(p, text, sizeof text);
    EXPECT_NE(std::string(text).find("<td>PPRSTATUS<td>20<td>(-EBAP)<tr>"), std::string::npos)
        << text;
    // A 100-byte buffer is too small for the table: the call returns 0 and leaves the buffer as it
    // was.
    char small[100] = "untouched";
    EXPECT_EQ(ppdev_status_html(p, small, sizeof small), 0);
    EXPECT_STREQ(small, "untouched");
}

// Once the device is gone, is_connected returns 0 and closes the descriptor, and a restart opens
// nothing. After the device returns, a restart reads the device ID again and printing works.
TEST_F(Parallel, GonePortClosesTheDeviceAndStartOpensItOnceItIsBack) {
    Ieee1284_Ppdev* p = attach("lp1 id=MFG:Acme;MDL:Dot 24;\n");
    control("lp1 gone");
    EXPECT_EQ(p->is_connected(), 0);
    EXPECT_LT(p->conn.sockfd, 0);
    p->stop();
    p->start(nullptr);  // still gone: nothing to open
    EXPECT_LT(p->conn.sockfd, 0);
    EXPECT_EQ(p->is_connected(), 0);
    control("lp1 return");
    p->stop();
    p->start(nullptr);
    ASSERT_TRUE(p->connected);
    EXPECT_STREQ(p->mdl, "Dot 24");
    BufDesc b = pool_buffer("after");
    ASSERT_EQ(p->enqueue(&b), 1);
    p->poll();
    EXPECT_EQ(out("lp1"), "after");
}

// An unplugged printer takes no bytes, and that is not an error: the descriptor stays open and the
// buffer stays queued. With short 4, the first poll writes "0123", the buffer stays queued, and
// the second poll writes the other 6 bytes.
TEST_F(Parallel, WriteThatTakesNothingIsRetriedAndShortWritesContinue) {
    Ieee1284_Ppdev* p = attach("lp1\n");
    control("lp1 unplug");  // writes take nothing
    BufDesc b = pool_buffer("0123456789");
    ASSERT_EQ(p->enqueue(&b), 1);
    p->poll();
    EXPECT_GE(p->conn.sockfd, 0);  // not an error
    EXPECT_EQ(p->queue.count, 1);
    control("lp1 plug");
    control("lp1 short 4");
    p->poll();  // 4 bytes taken
    EXPECT_EQ(p->queue.count, 1);
    p->poll();
    EXPECT_EQ(p->queue.count, 0);
    EXPECT_EQ(out("lp1"), "0123456789");
}

// Unplugging is noticed for compliant and non-compliant printers alike. A repeated probe stays at
// 0, and only a stop and start after plugging reports the printer again.
TEST_F(Parallel, EmptyPortIsNoticedForEveryPrinter) {
    for (const char* placement : {"lp1\n", "lp1 compliant=no\n"}) {
        SCOPED_TRACE(placement);
        ppdev_sim_stop();
        Ieee1284_Ppdev* p = attach(placement);
        ASSERT_TRUE(p->connected);
        EXPECT_EQ(p->is_connected(), 1);
        control("lp1 unplug");
        EXPECT_EQ(p->is_connected(), 0);
        EXPECT_EQ(p->is_connected(), 0);  // a probe does not bring it back
        control("lp1 plug");
        p->stop();
        p->start(nullptr);
        EXPECT_EQ(p->is_connected(), 1);
    }
}

// The port takes poll_interval from its position's compat_poll when it is constructed: 50 at
// position 1 gives 5, and setting 10 afterwards leaves it at 5. Position 0 with compat_poll 0 gets
// 0.
TEST_F(Parallel, ReverseBytesAreReadByNibblePollAtThePositionsInterval) {
    g_params.pp[0].compat_poll = 0;
    g_params.pp[1].compat_poll = 50;
    put("/sim/lpt/printers", "lp1\n");
    auto* p = new Ieee1284_Ppdev(0, 1);  // unit 0 at position 1 (behind a USB port)
    ports.push_back(p);
    g_params.pp[1].compat_poll = 10;
    EXPECT_EQ(p->poll_interval, 5);
    p->start(nullptr);
    // With owner 0, the due poll reads the five bytes of "hello" into rx while staying in
    // compatibility mode; owner is set back to -1 afterwards.
    p->owner = 0;
    control("lp1 back hello");
    // Advancing the clock by exactly poll_interval makes the nibble poll due.
    kernel_fixture::g_now += 5;
    p->poll();
    ASSERT_EQ(rx_ring_readable(&p->rx), 5);
    EXPECT_EQ(p->mode, PPDEV_MODE_COMPAT);
    p->owner = -1;
    // With compat_poll 0 nothing is read in compatibility mode.
    auto* q = new Ieee1284_Ppdev(0, 0);
    ports.push_back(q);
    EXPECT_EQ(q->poll_interval, 0);
}

}  // namespace
