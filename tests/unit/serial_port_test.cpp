// The serial printer port on a pseudo-terminal that plays the printer's far
// end: the line settings from the parameters, the poll manager's watch of
// the line, and a far end that goes away and comes back (the write ring's
// behaviour on every port kind is in write_ring_ports_test.cpp).
#include "ports/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/param_record.h"
#include "core/poll.h"
#include "ports/logical_printer.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/port_drain_job.h"

namespace {

constexpr int SERIAL_POOL_BUFFER = 1024;

struct SettingsCase {
    int32_t baud;
    uint16_t databits;
    const char* parity;
    uint16_t stopbits;
    const char* flow;
    speed_t speed;
    tcflag_t size;
    tcflag_t cflags;  // PARENB, PARODD, CSTOPB that must be set (the others clear)
    tcflag_t iflags;  // IXON, IXOFF, IXANY, INPCK, ISTRIP that must be set
};

TEST(SerialSettings, LineFollowsTheParameters) {
    const tcflag_t xon = IXON | IXOFF | IXANY, check = INPCK | ISTRIP;
    SettingsCase cases[] = {
        {9600, 8, "none", 1, "xon", B9600, CS8, 0, xon},
        {14400, 8, "none", 1, "none", B9600, CS8, 0, 0},
        {150, 5, "even", 2, "both", B150, CS5, PARENB | CSTOPB, xon | check},
        {115200, 6, "odd", 1, "hardware", B115200, CS6, PARENB | PARODD, check},
        {1800, 7, "even", 1, "none", B1800, CS7, PARENB, check},
        {57600, 9, "mark", 2, "", B57600, CS8, CSTOPB, 0},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.baud << " " << c.databits << c.parity << c.stopbits << c.flow);
        PortConfig pp = {};
        pp.baudrate = c.baud;
        pp.databits = c.databits;
        pp.parity = c.parity;
        pp.stopbits = c.stopbits;
        pp.flowcontrol = c.flow;
        struct termios t;
        serial_settings_build(pp, &t);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB), c.cflags);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag, c.iflags);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
    }
}

class Serial : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    int master = -1;
    SerialPrinterPort* port = nullptr;

    void SetUp() override {
        KernelOn::SetUp();
        pool_init(&g_buf_pool, SERIAL_POOL_BUFFER);
        connmgr_init(&g_connmgr);
    }
    void TearDown() override {
        if (port) {
            port->stop();
            delete port;
        }
        if (master >= 0) close(master);
        BufDesc d;
        while (pool_pop(&g_buf_pool, &d)) free(d.base);
        pool_init(&g_buf_pool, GLOBAL_POOL_BUFFER_SIZE);
        KernelOn::TearDown();
    }

    // A new pseudo-terminal linked at the board's ttyS1.
    void far_end() {
        int slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::string name = ttyname(slave);
        close(slave);
        std::filesystem::remove(host("/dev/ttyS1"));
        std::filesystem::create_symlink(name, host("/dev/ttyS1"));
    }

    std::string ttyname_of_link() { return std::filesystem::read_symlink(host("/dev/ttyS1")); }
};

// What the far end of the line reads within a second, up to `want` bytes: the
// pseudo-terminal may hand eight separate writes over in several pieces.
static std::string read_line(int master, size_t want) {
    std::string got;
    char piece[64];
    while (got.size() < want) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        ssize_t n = read(master, piece, sizeof piece);
        if (n <= 0) break;
        got.append(piece, static_cast<size_t>(n));
    }
    return got;
}

// The shutdown stops every port and then frees every record left in the poll
// manager: a stopped port's line record, part of the port, must be out of it
// by then, and a later start watches the line again.
TEST_F(Serial, StopTakesTheLineOutOfThePollManager) {
    far_end();
    port = new SerialPrinterPort(0, 0);
    port->start(nullptr);
    ASSERT_TRUE(port->conn.link.is_linked());
    port->stop();
    EXPECT_FALSE(port->conn.link.is_linked());
    connmgr_close_all(&g_connmgr);
    port->start(nullptr);
    ASSERT_TRUE(port->conn.link.is_linked());
    BufDesc b = pool_buffer("again");
    ASSERT_EQ(port->enqueue(&b), 1);
    serial_write_out(port);
    EXPECT_EQ(read_line(master, 5), "again");
}

TEST_F(Serial, LineThatIsNoPseudoTerminalIsRefused) {
    std::filesystem::create_symlink("/dev/null", host("/dev/ttyS1"));
    std::filesystem::create_symlink("/dev/pts/ptmx", host("/dev/ttyS2"));
    port = new SerialPrinterPort(0, 0);
    port->start(nullptr);
    EXPECT_EQ(port->tty, -1);
    EXPECT_EQ(port->connected, 0);
    // The second serial port of a board is ttyS2.
    SerialPrinterPort second(1, 1);
    EXPECT_STREQ(second.path, "/dev/ttyS2");
    second.start(nullptr);
    EXPECT_EQ(second.tty, -1);
}

// A line closed after its far end went away is not opened again through
// the same link, though its pseudo-terminal is still there: its number may
// belong to someone else by now.  A link made anew is a new line.
TEST_F(Serial, ClosedLineIsOpenedAgainOnlyThroughANewLink) {
    far_end();
    int slave = open(ttyname_of_link().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    port = new SerialPrinterPort(0, 0);
    port->start(nullptr);
    ASSERT_GE(port->tty, 0);
    serial_hangup(port, "failed");
    port->start(nullptr);
    EXPECT_LT(port->tty, 0);
    std::string target = ttyname_of_link();
    std::filesystem::remove(host("/dev/ttyS1"));
    std::filesystem::create_symlink(target, host("/dev/ttyS1"));
    port->start(nullptr);
    EXPECT_GE(port->tty, 0);
    close(slave);
}

// A full receive ring leaves the read set, so a line that keeps sending
// does not wake the main loop for nothing; poll makes room and puts it back.
TEST_F(Serial, FullReceiveRingLeavesTheReadSetUntilPollMakesRoom) {
    far_end();
    port = new SerialPrinterPort(0, 0);
    port->start(nullptr);
    ASSERT_TRUE(port->reading);
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(1024, 'r');
    for (int i = 0; i < 64 && port->reading; ++i) {
        if (write(master, chunk.data(), chunk.size()) < 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
        pollfd p{port->tty, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        serial_read_in(port);
    }
    EXPECT_EQ(rx_ring_free(&port->rx), 0);
    EXPECT_FALSE(port->reading);
    EXPECT_FALSE(FD_ISSET(port->tty, &g_connmgr.readfds));
    port->poll();  // nobody reads the port: the bytes are dropped
    EXPECT_GT(rx_ring_free(&port->rx), 0);
    EXPECT_TRUE(port->reading);
    EXPECT_TRUE(FD_ISSET(port->tty, &g_connmgr.readfds));
}

}  // namespace
