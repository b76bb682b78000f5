// The gateway protocol server and the scan tunnel, spoken to over a loopback
// connection, on the test port.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "conn_test_util.h"
#include "port_test_port.h"
#include "ports/port_tunnels.h"

namespace {

class PortTunnel : public conn_test::ConnFixture {
  protected:
    TestPort port{0, 0};
    Connection* conn = nullptr;
    int peer = -1;
    int result = 99;
    bool done = false;

    void SetUp() override {
        ConnFixture::SetUp();
        ports_reset();
        port.ids = {"MFG:ACME;MDL:Scan 1;"};
        port.start(nullptr);
        g_port_physical[0] = g_port_top[0] = &port;
        g_port_count = 1;
        conn = tcp_pair(&peer);
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override {
        ConnFixture::TearDown();
        ports_reset();
    }
    void start(int (*session)(Connection*, int)) {
        static int (*run)(Connection*, int);
        run = session;
        task_create(
            [](intptr_t self, intptr_t) {
                auto* t = reinterpret_cast<PortTunnel*>(self);
                t->result = run(t->conn, 0);
                t->done = true;
                task_exit();
            },
            512, reinterpret_cast<intptr_t>(this), 0, "tunnel");
    }
    void send(const std::string& s) {
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Everything the client received until the text ends with `until`.
    std::string receive(const std::string& until) {
        std::string got;
        settle([&] {
            char b[512];
            ssize_t n;
            while ((n = read(peer, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
            return got.size() >= until.size() &&
                   got.compare(got.size() - until.size(), until.size(), until) == 0;
        });
        return got;
    }
    // The client speaks over record sockets from now on: each write of the
    // server is one record.
    void use_records() { conn = record_pair(&peer); }
    // The next record the client received: one write of the server.
    std::string record() {
        std::string got;
        settle([&] {
            char b[1024];
            ssize_t n = read(peer, b, sizeof b);
            if (n > 0) got.assign(b, static_cast<size_t>(n));
            return n > 0;
        });
        return got;
    }
};

// Every reply line leaves in one write: a line sent in pieces over TCP waits
// for the client's delayed acknowledgement before its rest goes out.
TEST_F(PortTunnel, GatewayAnswersItsCommandsOneWriteALine) {
    use_records();
    start(ggw_session);
    EXPECT_EQ(record(), "220 Gateway server (version 2.0) ready\r\n");
    struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"DEVI\r\n", "255 MFG:ACME;MDL:Scan 1;\r\n"},
        {"time\r\n", "200 OK\r\n"},
        {"SKID 77\r\n", "450 Command failed (SKID)\r\n"},  // the plain port has no sockets
        {"HELO there\r\n", "450 Command failed (HELO there)\r\n"},
        {"X<\x01\x1b>\r\n", "450 Command failed (X<..>)\r\n"},
        {"DATA\r\n", "450 Command failed (DATA)\r\n"},  // no channel open yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        send(c.command);
        EXPECT_EQ(record(), c.reply);
    }
    shutdown(peer, SHUT_RDWR);
    settle([&] { return done; });
    EXPECT_EQ(result, 0);
}

TEST_F(PortTunnel, DeviceIdCannotAddReplyLines) {
    snprintf(port.device_id, sizeof port.device_id, "MFG:X;\r\n250 1 EVIL\r\n");
    use_records();
    start(ggw_session);
    record();
    send("DEVI\r\n");
    EXPECT_EQ(record(), "255 MFG:X;..250 1 EVIL..\r\n");
}

TEST_F(PortTunnel, GatewayDataCopiesBothWaysThroughTheOpenedChannel) {
    start(ggw_session);
    receive("\r\n");
    send("OPEN 2\r\n");
    EXPECT_EQ(receive("\r\n"), "200 OK\r\n");
    EXPECT_EQ(port.opens.back(), 2);
    EXPECT_EQ(port.job_lock.count, 1);
    send("DATA\r\nprint ");  // data right behind the command
    EXPECT_EQ(receive("\r\n"), "200 OK\r\n");
    send("this");
    EXPECT_TRUE(settle([&] { return port.received == "print this"; }));
    port.replay("@PJL INFO STATUS");
    EXPECT_EQ(receive("STATUS"), "@PJL INFO STATUS");
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(settle([&] { return done; }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(port.job_lock.count, 0);  // the channel was closed
}

TEST_F(PortTunnel, ScanTunnelOpensTheScanServiceAndCopies) {
    start(scan_tunnel);
    EXPECT_EQ(receive("00"), "00");
    EXPECT_EQ(port.opens.back(), PORT_SERVICE_SCAN);
    send("\x1b*s1M");
    EXPECT_TRUE(settle([&] { return port.received == "\x1b*s1M"; }));
    port.replay("image data");
    EXPECT_EQ(receive("data"), "image data");
    port.printer = false;
    port.connected = 0;  // unplugged: the tunnel ends
    send("more");
    EXPECT_TRUE(settle([&] { return done; }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(port.job_lock.count, 0);
}

}  // namespace
