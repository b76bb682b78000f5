// The pass-through to a printer's web server: a browser's request over a
// loopback connection, served by the web server's task, relayed to a test
// port whose HTTP channel is one end of a socket pair that the test answers
// as the printer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/param_record.h"
#include "tests/unit/conn_test_util.h"
#include "tests/unit/port_test_port.h"
#include "web/page_table.h"
#include "web/web_server.h"

namespace {

// A port whose channels are device nodes (as the kernel IEEE 1284.4 port's
// are): its HTTP channel is a socket, found only by the handle its open
// gave, and closed by that handle.
class HttpChannelPort : public TestPort {
  public:
    static constexpr int HANDLE = 41;
    HttpChannelPort() : TestPort(0, 0, PORT_TYPE_KERNEL_DOT4) {}
    Connection* channel = nullptr;
    int opened = 0, closed = 0;
    int open(int, int service) override {
        opens.push_back(service);
        ++opened;
        return HANDLE;
    }
    int close(int handle) override {
        if (handle == HANDLE) ++closed;
        return 0;
    }
    int has_http_tunnel() override { return 1; }
    Connection* channel_node(int handle) override { return handle == HANDLE ? channel : nullptr; }
};

class Passthrough : public conn_test::ConnFixture {
  protected:
    void SetUp() override {
        ConnFixture::SetUp();
        params_defaults_load();
        inet_pton(AF_INET, "198.51.100.2", &g_params.ip_addr);  // the address the browser names
        ports_reset();
        web_init();
        g_passthrough_sem = TaskSem{};
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        port.channel = wrap(sv[0], AF_UNIX, SOCK_STREAM);
        printer = sv[1];
        keep_fd(printer);
        saved_port = g_port_top[0];
        g_port_top[0] = &port;
    }
    void TearDown() override {
        end_tasks(2000);
        g_port_top[0] = saved_port;
        ports_reset();
        ConnFixture::TearDown();
    }
    // A browser's connection served by an "httpd" task; returns the
    // browser's end.
    int browse(const std::string& request) {
        int browser = -1;
        Connection* c = tcp_pair(&browser);
        forget(c);  // the server task owns it
        task_create(httpd_task, 0, reinterpret_cast<intptr_t>(c), 0, "httpd");
        send(browser, request.data(), request.size(), 0);
        fcntl(browser, F_SETFL, O_NONBLOCK);
        return browser;
    }
    // Everything readable on fd now.
    static std::string take(int fd) {
        std::string out;
        char piece[65536];
        for (ssize_t n; (n = recv(fd, piece, sizeof piece, 0)) > 0;) out.append(piece, n);
        return out;
    }
    // One turn of the kernel, moving the clock a tick every 20 turns.
    void turn() {
        if (turns_++ % 20 == 0) ++conn_test::g_now;
        main_loop_turn();
    }
    // Turns the kernel until pred holds; the browser's and the printer's
    // bytes cross real sockets, so the wait is bounded by wall time.
    bool run_until(const std::function<bool()>& pred) {
        return kernel_fixture::wait_turns_until(pred, [this] { turn(); });
    }
    int turns_ = 0;

    HttpChannelPort port;
    PeripheralIO* saved_port = nullptr;
    int printer = -1;
};

TEST_F(Passthrough, RequestGoesOnUnchangedAndTheAnswerComesBackWhole) {
    const std::string head =
        "GET /peripheral1/index.html?lang=de HTTP/1.1\r\nHost: 198.51.100.2\r\n"
        "X-Thing: a\r\n continued\r\nCookie: c=1\r\n\r\n";
    int browser = browse(head);
    std::string got;
    ASSERT_TRUE(run_until([&] { return (got += take(printer)).size() >= head.size(); }));
    EXPECT_EQ(got, head);
    EXPECT_EQ(port.opens, std::vector<int>{137});

    std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(1 << 20, 'p') + "end";
    size_t sent = 0;
    std::string received;
    ASSERT_TRUE(run_until([&] {
        if (sent < answer.size()) {
            ssize_t n = send(printer, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        received += take(browser);
        return received.size() >= answer.size();
    }));
    EXPECT_TRUE(received == answer);
    EXPECT_EQ(g_passthrough_sem.count, 1);  // still relaying

    // The browser leaves: the relay ends, the channel closes, the lock is free.
    close(browser);
    ASSERT_TRUE(run_until([&] { return port.closed == 1; }));
    EXPECT_EQ(g_passthrough_sem.count, 0);
}

TEST_F(Passthrough, HeadThatArrivesInPiecesGoesOnWhole) {
    // The request line alone first (as from a client that writes its head
    // in parts), then a head longer than one segment.
    const std::string line = "GET /peripheral1/a.html HTTP/1.1\r\n";
    const std::string rest = "Host: 198.51.100.2\r\nCookie: " + std::string(3000, 'c') + "\r\n\r\n";
    int browser = browse(line);
    for (int i = 0; i < 200; ++i) turn();  // the server reads the line alone
    send(browser, rest.data(), rest.size(), 0);
    std::string got;
    const size_t whole = line.size() + rest.size();
    ASSERT_TRUE(run_until([&] { return (got += take(printer)).size() >= whole; })) << take(browser);
    EXPECT_EQ(got, line + rest);
    close(browser);
}

TEST_F(Passthrough, SecondRequestGets503WhileTheFirstRelays) {
    int first = browse("GET /peripheral1/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until([&] { return !take(printer).empty(); }));
    int second = browse("GET /peripheral1/x HTTP/1.1\r\n\r\n");
    std::string answer;
    // The printer keeps the first relay alive while the second one waits.
    for (Tick t = 0; t < WEB_READ_TIMEOUT + 200 && answer.empty(); ++t) {
        if (t % 500 == 0) send(printer, "x", 1, 0);
        take(first);
        kernel_fixture::run_ticks(1);
        answer += take(second);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << answer;
    EXPECT_EQ(port.opened, 1);
    close(first);
    close(second);
}

TEST_F(Passthrough, RelayEndsWhenNeitherSideSendsForTheReadTimeout) {
    int browser = browse("GET /peripheral1/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(run_until([&] { return !take(printer).empty(); }));
    kernel_fixture::run_ticks(WEB_READ_TIMEOUT + 10);
    EXPECT_EQ(port.closed, 1);
    EXPECT_EQ(g_passthrough_sem.count, 0);
    close(browser);
}

TEST_F(Passthrough, PortWithoutHttpChannelAndRequestsWithoutAccessAnswerAtOnce) {
    // Port 2 is the null port: not found, and the channel is never asked for.
    int browser = browse("GET /peripheral2/ HTTP/1.1\r\n\r\n");
    std::string answer;
    ASSERT_TRUE(
        run_until([&] { return (answer += take(browser)).find("</html>") != std::string::npos; }));
    EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not found\r\n", 0), 0u) << answer;
    close(browser);
    // A password and access_control: 401 before the port is asked.
    g_params.passwd = "pw";
    g_params.access_control = 1;
    browser = browse("GET /peripheral1/ HTTP/1.1\r\n\r\n");
    answer.clear();
    ASSERT_TRUE(
        run_until([&] { return (answer += take(browser)).find("</html>") != std::string::npos; }));
    EXPECT_EQ(answer.rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << answer;
    EXPECT_TRUE(port.opens.empty());
    close(browser);
    g_params.passwd = "";
    g_params.access_control = 0;
}

}  // namespace
