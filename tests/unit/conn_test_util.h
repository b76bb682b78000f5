// A fixture for the connection tests: the kernel on a fake clock, a fresh
// connection manager, a fresh board root, and loopback socket pairs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/task.h"
#include "tests/unit/kernel_fixture.h"

namespace conn_test {

using kernel_fixture::g_now;

// How long settle and settle_idle wait for a state before the test fails.
constexpr std::chrono::milliseconds SETTLE_LIMIT{5000};

// A listener on 127.0.0.1 and a port the kernel chose.
inline int loopback_listener(int* port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 8) != 0) {
        close(l);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return l;
}

// rcvbuf: the receive buffer to set before connecting (0 = the default).
inline int loopback_connect(int port, int rcvbuf = 0) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        return -1;
    }
    return c;
}

class ConnFixture : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        connmgr_init(&g_connmgr);
        services_set_ready_check(nullptr);
        char tmpl[] = "/tmp/printsrv-conn-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/var/tmp");
        std::filesystem::create_directories(root_ + "/etc");
        setenv("PRINTSRV_ROOT", root_.c_str(), 1);
    }

    void TearDown() override {
        end_tasks(2000);
        for (Connection* c : conns_) conn_free(c);
        for (int fd : fds_) close(fd);
        conns_.clear();
        fds_.clear();
        each_turn = nullptr;
        connmgr_init(&g_connmgr);
        services_set_ready_check(nullptr);
        ticks_set_source(nullptr);
        std::filesystem::remove_all(root_);
    }

    // Turns the main loop without moving the clock until pred holds; each_turn
    // runs before every turn.  Peers on real sockets answer when they will,
    // so the wait is bounded by wall time, not by a count of turns: when
    // limit passes first, the test fails at the caller's line.
    bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit = SETTLE_LIMIT,
                const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE_AT(file, line)
                    << "the state waited for here did not come within " << limit.count() << " ms";
                return false;
            }
            if (each_turn) each_turn();
            main_loop_turn();
        }
        return true;
    }
    // Turns the main loop without moving the clock until every task waits:
    // none is ready, and no descriptor it waits on has news.  What the peer
    // sent before has then been taken, and a task that has not ended by now
    // waits for something the test has yet to give (data, a close, time).
    // Bounded by wall time as settle is.
    void settle_idle(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        auto deadline = std::chrono::steady_clock::now() + SETTLE_LIMIT;
        for (;;) {
            if (each_turn) each_turn();
            main_loop_turn();
            if (task_ready_count() == 0) {
                connmgr_poll(&g_connmgr);
                if (task_ready_count() == 0) return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE_AT(file, line)
                    << "the tasks did not come to wait within " << SETTLE_LIMIT.count() << " ms";
                return;
            }
        }
    }
    // Moves the clock one tick and lets everything that became ready run.
    void tick() {
        ++g_now;
        main_loop_turn();
        for (int i = 0; i < 200 && task_ready_count() > 0; ++i) {
            if (each_turn) each_turn();
            main_loop_turn();
        }
    }

    // A connected loopback pair: a Connection (non-blocking, unregistered,
    // owned by the fixture) and the raw peer descriptor.
    // peer_rcvbuf: a small value makes the peer a slow reader from the start.
    Connection* tcp_pair(int* peer, int peer_rcvbuf = 0) {
        int port = 0;
        int l = loopback_listener(&port);
        EXPECT_GE(l, 0);
        *peer = loopback_connect(port, peer_rcvbuf);
        int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(l);
        fds_.push_back(*peer);
        Connection* c = wrap(s, AF_INET, SOCK_STREAM);
        c->remote_len = sizeof c->remote;
        getpeername(s, reinterpret_cast<sockaddr*>(&c->remote), &c->remote_len);
        return c;
    }
    // A connected pair of record sockets: every write the Connection makes
    // reaches the peer as one record, so a test sees how a reply was cut.
    Connection* record_pair(int* peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        *peer = sv[1];
        fds_.push_back(sv[1]);
        return wrap(sv[0], AF_UNIX, SOCK_STREAM);
    }
    Connection* udp_pair(int* peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        *peer = sv[1];
        fds_.push_back(sv[1]);
        Connection* c = wrap(sv[0], AF_UNIX, SOCK_DGRAM);
        c->connected = 1;
        return c;
    }
    Connection* wrap(int fd, int family, int type) {
        Connection* c = conn_new();
        c->sockfd = fd;
        c->pfamily = family;
        c->socktype = type;
        c->connected = 1;
        conns_.push_back(c);
        return c;
    }
    // The fixture no longer frees c (its owner did).
    void forget(Connection* c) { std::erase(conns_, c); }
    void keep_fd(int fd) { fds_.push_back(fd); }

    std::function<void()> each_turn;
    std::string root_;

  private:
    std::vector<Connection*> conns_;
    std::vector<int> fds_;
};

}  // namespace conn_test
