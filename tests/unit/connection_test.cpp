// Connection records, the poll manager and the service table, with real
// loopback sockets and the real kernel.
#include <errno.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>
#include <set>
#include <string>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/host_address.h"
#include "core/param_table.h"
#include "core/raw_frame.h"
#include "tests/unit/conn_test_util.h"
#include "tests/unit/netns_fixture.h"

namespace {

using conn_test::ConnFixture;
using conn_test::loopback_connect;

// --- Records and sockets ---------------------------------------------------------

class Connections : public ConnFixture {};

TEST_F(Connections, PeerIpv4OfMappedAndCompatibleAddresses) {
    struct Case {
        const char* remote;
        int found;
        const char* ipv4;
    } cases[] = {
        {"::ffff:10.1.2.3", 1, "10.1.2.3"},
        {"::10.1.2.3", 1, "10.1.2.3"},
        {"::1", 0, nullptr},
        {"::", 0, nullptr},
        {"fe80::1", 0, nullptr},
        {"2001:db8::a01:203", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        Connection* conn = wrap(-1, AF_INET6, SOCK_STREAM);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, c.remote, &a.sin6_addr), 1);
        conn_set_remote_addr(conn, reinterpret_cast<sockaddr*>(&a), sizeof a, 631);
        uint32_t out = 0x01020304;
        EXPECT_EQ(conn_peer_ipv4(conn, &out), c.found);
        if (c.ipv4) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &out, text, sizeof text);
            EXPECT_STREQ(text, c.ipv4);
        } else {
            EXPECT_EQ(out, 0x01020304u) << "left unchanged";
        }
    }
}

void shutdown_task(intptr_t conn, intptr_t done) {
    conn_shutdown_both(reinterpret_cast<Connection*>(conn));
    *reinterpret_cast<bool*>(done) = true;
    task_exit();
}

TEST_F(Connections, RemoteFromAHostSetting) {
    Connection* c = wrap(-1, AF_INET6, SOCK_DGRAM);
    HostAddress v6{};
    v6.name = "fe80::1";
    v6.is_ipv6 = 1;
    v6.ipv6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.ipv6.sin6_addr);
    v6.ipv6.sin6_scope_id = 2;
    ASSERT_EQ(conn_set_remote(c, &v6, 162), 1);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(c->remote);
    EXPECT_EQ(r.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(r.sin6_port), 162);
    EXPECT_EQ(r.sin6_scope_id, 2u);
    // A name that was not resolved sets nothing.
    HostAddress named{};
    named.name = "printer.example";
    EXPECT_EQ(conn_set_remote(c, &named, 25), 0);
}

// Destroying a connection whose writing was never shut down resets the peer;
// after an orderly shutdown the peer sees the end of the stream.
TEST_F(Connections, DestroyResetsUnlessWritingWasShutDown) {
    for (bool orderly : {false, true}) {
        SCOPED_TRACE(orderly ? "after shutdown" : "plain destroy");
        int peer;
        Connection* c = tcp_pair(&peer);
        if (orderly) {
            bool done = false;
            task_create(shutdown_task, 0, reinterpret_cast<intptr_t>(c),
                        reinterpret_cast<intptr_t>(&done), "shut");
            shutdown(peer, SHUT_WR);  // the peer ends too, so the drain ends at once
            ASSERT_TRUE(settle([&] { return done; }));
        }
        conn_destroy(c);
        char b;
        ssize_t n = recv(peer, &b, 1, 0);
        if (orderly) {
            EXPECT_EQ(n, 0);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ECONNRESET);
        }
    }
}

void connect_task(intptr_t conn, intptr_t result) {
    *reinterpret_cast<int*>(result) = conn_connect(reinterpret_cast<Connection*>(conn), 50);
    task_exit();
}

TEST_F(Connections, ConnectWaitsForTheHandshakeAndReportsRefusal) {
    int port = 0;
    int l = conn_test::loopback_listener(&port);
    keep_fd(l);
    int closed_port = 0;
    close(conn_test::loopback_listener(&closed_port));
    for (auto [p, expected] : {std::pair{port, 1}, std::pair{closed_port, 0}}) {
        SCOPED_TRACE(p);
        Connection* c = conn_new();
        ASSERT_EQ(conn_socket(c, AF_INET, SOCK_STREAM, 0), 1);
        conn_set_remote_ipv4(c, htonl(INADDR_LOOPBACK), p);
        int result = -1;
        task_create(connect_task, 0, reinterpret_cast<intptr_t>(c),
                    reinterpret_cast<intptr_t>(&result), "connect");
        ASSERT_TRUE(settle([&] { return result != -1; }));
        EXPECT_EQ(result, expected);
        EXPECT_EQ(c->connected, expected);
        conn_free(c);
    }
}

TEST_F(Connections, UnixSocketsUseBoardPathsAndRefuseLongOnes) {
    Connection* server = wrap(-1, 0, 0);
    ASSERT_EQ(conn_unix_bind(server, "/var/ctrl"), 1);
    EXPECT_EQ(access((root_ + "/var/ctrl").c_str(), F_OK), 0) << "bound under the board root";
    Connection* client = wrap(-1, 0, 0);
    ASSERT_EQ(conn_unix_bind(client, nullptr), 1);
    ASSERT_EQ(conn_unix_connect(client, "/var/ctrl"), 1);
    // The client's automatic address is abstract: no board root is too long
    // for it, and the server answers it where the datagram came from.
    const auto& own = reinterpret_cast<const sockaddr_un&>(client->local);
    ASSERT_GT(client->local_len, sizeof(sa_family_t));
    EXPECT_EQ(own.sun_path[0], '\0');
    ASSERT_EQ(send(client->sockfd, "PING", 4, 0), 4);
    char b[8];
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    EXPECT_EQ(
        recvfrom(server->sockfd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
    ASSERT_EQ(sendto(server->sockfd, "PONG", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len),
              4);
    EXPECT_EQ(recv(client->sockfd, b, sizeof b, 0), 4);

    // The whole path, board root included, must fit the socket address:
    // as long as the kernel takes (sun_path less its final NUL) it is bound
    // and reached; one byte more is refused before any system call.
    const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
    std::string at_limit = "/var/" + std::string(limit - (root_.size() + 5), 'x');
    ASSERT_EQ(board_path(at_limit).size(), limit);
    std::string over = at_limit + "y";
    Connection* far_server = wrap(-1, 0, 0);
    ASSERT_EQ(conn_unix_bind(far_server, at_limit.c_str()), 1);
    Connection* c2 = wrap(-1, 0, 0);
    ASSERT_EQ(conn_unix_bind(c2, nullptr), 1);
    ASSERT_EQ(conn_unix_connect(c2, at_limit.c_str()), 1);
    ASSERT_EQ(send(c2->sockfd, "PING", 4, 0), 4);
    EXPECT_EQ(recv(far_server->sockfd, b, sizeof b, 0), 4);
    Connection* c3 = wrap(-1, 0, 0);
    ASSERT_EQ(conn_unix_bind(c3, nullptr), 1);
    errno = 0;
    EXPECT_EQ(conn_unix_connect(c3, over.c_str()), 0);
    EXPECT_EQ(errno, 0) << "no connect was tried";
    Connection* c4 = wrap(-1, 0, 0);
    errno = 0;
    EXPECT_EQ(conn_unix_bind(c4, over.c_str()), 0);
    EXPECT_EQ(errno, 0) << "no bind was tried";
    EXPECT_NE(access(board_path(over).c_str(), F_OK), 0);
}

// --- Sets ------------------------------------------------------------------------------

class PollManager : public ConnFixture {};

TEST_F(PollManager, ClearingTheHighestDescriptorLowersTheBound) {
    ConnectionManager& m = g_connmgr;
    EXPECT_EQ(set_readfds(&m, 5), 0);
    EXPECT_EQ(set_writefds(&m, 9), 0);
    EXPECT_EQ(set_readfds(&m, 9), 0);
    EXPECT_EQ(m.count, 10);
    clr_writefds(&m, 9);
    EXPECT_EQ(m.count, 10) << "9 is still in the read set";
    clr_readfds(&m, 9);
    EXPECT_EQ(m.count, 6);
    clr_readfds(&m, -1);  // reported, nothing changes
    EXPECT_EQ(m.count, 6);
    clr_readfds(&m, 5);
    EXPECT_EQ(m.count, 0);
}

TEST_F(PollManager, ReadinessWakesTheOwnerOrCallsTheCallback) {
    int peer;
    Connection* c = tcp_pair(&peer);
    connmgr_link(&g_connmgr, c);
    set_readfds(&g_connmgr, c->sockfd);
    static int calls;
    static int last_readable;
    calls = 0;
    c->cb_function = [](int, int readable, void*) {
        ++calls;
        last_readable = readable;
    };
    connmgr_poll(&g_connmgr);
    EXPECT_EQ(calls, 0) << "nothing to read yet";
    send(peer, "x", 1, 0);
    connmgr_poll(&g_connmgr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_readable, 1);
    clr_readfds(&g_connmgr, c->sockfd);
    set_writefds(&g_connmgr, c->sockfd);
    connmgr_poll(&g_connmgr);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last_readable, 0);
    clr_writefds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
}

// The main loop's wait asks the kernel once; the poll step of the same turn
// serves that answer, but only for descriptors that are still watched, and
// asks the kernel itself once the answer has been taken.
TEST_F(PollManager, ThePollServesTheWaitsAnswerOnceForDescriptorsStillWatched) {
    static int calls[2];
    calls[0] = calls[1] = 0;
    int peer[2];
    Connection* c[2];
    for (int i = 0; i < 2; ++i) {
        c[i] = tcp_pair(&peer[i]);
        connmgr_link(&g_connmgr, c[i]);
        set_readfds(&g_connmgr, c[i]->sockfd);
        c[i]->cb_data = &calls[i];
        c[i]->cb_function = [](int, int, void* count) { ++*static_cast<int*>(count); };
        send(peer[i], "x", 1, 0);
    }
    int extra[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, extra), 0);
    ticks_set_source(nullptr);  // a real wait; both bytes are already there
    EXPECT_EQ(connmgr_sleep(&g_connmgr, extra[0], 100000), 2);
    ticks_set_source(kernel_fixture::fake_clock);
    EXPECT_EQ(connmgr_kept_readable(&g_connmgr, c[0]->sockfd), 1);
    EXPECT_EQ(connmgr_kept_readable(&g_connmgr, extra[0]), 0);
    clr_readfds(&g_connmgr, c[0]->sockfd);
    connmgr_poll(&g_connmgr);
    EXPECT_EQ(calls[0], 0) << "no longer watched when the poll came";
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(connmgr_kept_readable(&g_connmgr, c[1]->sockfd), -1) << "the answer was taken";
    set_readfds(&g_connmgr, c[0]->sockfd);
    connmgr_poll(&g_connmgr);
    EXPECT_EQ(calls[0], 1) << "the poll asked the kernel again";
    EXPECT_EQ(calls[1], 2);
    for (int i = 0; i < 2; ++i) {
        clr_readfds(&g_connmgr, c[i]->sockfd);
        connmgr_unlink(&g_connmgr, c[i]);
    }
    close(extra[0]);
    close(extra[1]);
}

// While a task is always ready the loop does not wait, and the descriptors
// are checked every few turns only; a readable one is still served within
// that bound.
TEST_F(PollManager, AnAlwaysReadyTaskDoesNotStarveADescriptor) {
    static int calls;
    calls = 0;
    int peer;
    Connection* c = tcp_pair(&peer);
    connmgr_link(&g_connmgr, c);
    set_readfds(&g_connmgr, c->sockfd);
    c->cb_function = [](int, int, void*) { ++calls; };
    loop_set_port_job_check([] { return true; });  // the loop may not sleep
    task_create(
        [](intptr_t, intptr_t) {
            for (;;) task_yield();
        },
        256, 0, 0, "spinner");
    send(peer, "x", 1, 0);
    // The byte is there to be seen before the turns are counted: a loaded
    // machine may hand a loopback segment over after the send returned.
    pollfd arrived{c->sockfd, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, static_cast<int>(kernel_fixture::IO_WAIT_LIMIT.count())), 1);
    for (int turn = 0; turn < LOOP_CHECK_TURNS; ++turn) main_loop_turn();
    EXPECT_GE(calls, 1) << "served within " << LOOP_CHECK_TURNS << " turns";
    EXPECT_EQ(task_ready_count(), 1);
    loop_set_port_job_check(nullptr);
    clr_readfds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
}

TEST_F(PollManager, StatusPageListsConnectionsWithTheirSets) {
    int peer;
    Connection* c = tcp_pair(&peer);
    connmgr_link(&g_connmgr, c);
    set_readfds(&g_connmgr, c->sockfd);
    char page[4096];
    int n = conn_status_page(page, sizeof page, 2);
    std::string text(page, static_cast<size_t>(n));
    EXPECT_NE(text.find("<H3>Connection Status</H3>"), std::string::npos);
    char cell[64];
    snprintf(cell, sizeof cell, "<td>%d r-</td>", c->sockfd);
    EXPECT_NE(text.find(cell), std::string::npos) << text;
    EXPECT_NE(text.find("<td>127.0.0.1</td>"), std::string::npos) << text;
    EXPECT_EQ(conn_status_page(page, sizeof page, 0), 0);
    clr_readfds(&g_connmgr, c->sockfd);
    connmgr_unlink(&g_connmgr, c);
}

// --- Service table ------------------------------------------------------------------

int g_served;
bool g_release[16];

// A service task: greets, waits until the test releases it, then ends.
void held_task(intptr_t conn, intptr_t) {
    auto* c = reinterpret_cast<Connection*>(conn);
    int n = g_served++;
    conn_write(c, "hi", 2, 0, 0);
    while (!g_release[n]) task_wait(0, 1);
    conn_shutdown_both(c);
    conn_free(c);
    task_exit();
}

class ServiceTable : public ConnFixture {
  protected:
    void SetUp() override {
        ConnFixture::SetUp();
        g_served = 0;
        for (bool& r : g_release) r = false;
    }
    // Opens a service on 127.0.0.1 and a free port.
    ServiceEntry* open_service(int max) {
        auto* s = new ServiceEntry;
        s->port = 0;
        s->max_connections = max;
        s->entry = held_task;
        s->stack = 0;
        s->task_name = "held";
        s->backlog = 4;
        EXPECT_EQ(service_open(&g_connmgr, s, htonl(INADDR_LOOPBACK)), 1);
        services_.push_back(s);
        return s;
    }
    void TearDown() override {
        ConnFixture::TearDown();
        for (ServiceEntry* s : services_) {
            conn_free(s->listener);
            delete s;
        }
        services_.clear();
    }
    // Ticks until the peer has a greeting to read (bounded by wall time: the
    // connection and the greeting cross loopback).
    bool greeted(int fd) {
        return kernel_fixture::wait_turns_until(
            [fd] {
                char b[2];
                return recv(fd, b, 2, MSG_DONTWAIT) == 2;
            },
            [this] { tick(); });
    }
    // The second byte of a job task's greeting ('1': it holds a job slot,
    // '0': refused), or '?' when none comes.
    char job_answer(int fd) {
        char b[2] = {};
        bool got = kernel_fixture::wait_turns_until(
            [&] { return recv(fd, b, 2, MSG_DONTWAIT | MSG_PEEK) == 2; }, [this] { tick(); });
        return got && recv(fd, b, 2, 0) == 2 ? b[1] : '?';
    }
    bool turns_until(const std::function<bool()>& pred) {
        return kernel_fixture::wait_turns_until(pred, [this] { tick(); });
    }
    // No greeting comes within these ticks.
    bool ungreeted(int fd, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            char b[2];
            if (recv(fd, b, 2, MSG_DONTWAIT) == 2) return false;
            tick();
        }
        return true;
    }
    std::vector<ServiceEntry*> services_;
};

TEST_F(ServiceTable, EachConnectionGetsATaskUpToTheServiceMaximum) {
    ServiceEntry* s = open_service(2);
    int a = loopback_connect(s->port), b = loopback_connect(s->port), c = loopback_connect(s->port);
    keep_fd(a);
    keep_fd(b);
    keep_fd(c);
    EXPECT_TRUE(greeted(a));
    EXPECT_TRUE(greeted(b));
    EXPECT_EQ(s->active, 2);
    EXPECT_TRUE(ungreeted(c, 10)) << "the third waits in the backlog";
    EXPECT_FALSE(FD_ISSET(s->listener->sockfd, &g_connmgr.readfds))
        << "the full listener leaves the read set, or the main loop would spin";
    EXPECT_EQ(g_served, 2);
    shutdown(a, SHUT_WR);  // the first client leaves, its task ends and gives the slot back
    g_release[0] = true;
    EXPECT_TRUE(greeted(c));
    EXPECT_TRUE(FD_ISSET(s->listener->sockfd, &g_connmgr.readfds));
    EXPECT_EQ(g_served, 3);
    EXPECT_EQ(s->active, 2);
    shutdown(b, SHUT_WR);
    shutdown(c, SHUT_WR);
    g_release[1] = g_release[2] = true;
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(s->active, 0);
}

// A task whose request becomes a print job: it greets with "1" when it got
// a job slot and "0" when every one was taken, then waits for the test.
void job_task(intptr_t conn, intptr_t) {
    auto* c = reinterpret_cast<Connection*>(conn);
    int n = g_served++;
    conn_write(c, service_job_begins(c, -1) ? "J1" : "J0", 2, 0, 0);
    while (!g_release[n]) task_wait(0, 1);
    conn_shutdown_both(c);
    conn_free(c);
    task_exit();
}

// Jobs fill only the job slots: a further job in a slot kept for other
// requests is refused at once instead of holding it, and the slot of a job
// whose task ended serves the next job.
TEST_F(ServiceTable, JobsTakeOnlyTheJobSlotsAndGiveThemBackWhenTheirTaskEnds) {
    ServiceEntry* s = open_service(3);
    s->entry = job_task;
    s->job_slots = 2;
    auto answer = [this](int fd) { return job_answer(fd); };
    int fd[4];
    for (int i = 0; i < 3; ++i) keep_fd(fd[i] = loopback_connect(s->port));
    EXPECT_EQ(answer(fd[0]), '1');
    EXPECT_EQ(answer(fd[1]), '1');
    EXPECT_EQ(answer(fd[2]), '0') << "the third slot is not for a job";
    EXPECT_EQ(s->jobs, 2);
    EXPECT_EQ(s->active, 3);
    // The refused one and the first job end: one job slot is free again.
    shutdown(fd[0], SHUT_WR);
    shutdown(fd[2], SHUT_WR);
    g_release[0] = g_release[2] = true;
    EXPECT_TRUE(
        kernel_fixture::wait_turns_until([s] { return s->active == 1; }, [this] { tick(); }));
    EXPECT_EQ(s->jobs, 1);
    keep_fd(fd[3] = loopback_connect(s->port));
    EXPECT_EQ(answer(fd[3]), '1');
    EXPECT_EQ(s->jobs, 2);
    shutdown(fd[1], SHUT_WR);
    shutdown(fd[3], SHUT_WR);
    g_release[1] = g_release[3] = true;
    EXPECT_TRUE(
        kernel_fixture::wait_turns_until([s] { return s->active == 0; }, [this] { tick(); }));
    EXPECT_EQ(s->jobs, 0);
    // A service that keeps no slot for other requests lets every task hold a job.
    ServiceEntry* plain = open_service(2);
    plain->entry = job_task;
    int a = loopback_connect(plain->port), b = loopback_connect(plain->port);
    keep_fd(a);
    keep_fd(b);
    EXPECT_EQ(answer(a), '1');
    EXPECT_EQ(answer(b), '1');
    shutdown(a, SHUT_WR);
    shutdown(b, SHUT_WR);
    g_release[4] = g_release[5] = true;
    EXPECT_TRUE(kernel_fixture::wait_turns_until([plain] { return plain->active == 0; },
                                                 [this] { tick(); }));
}

// Jobs beyond the job slots wait in line without holding a connection slot:
// the service goes on accepting and its active count leaves them out.  The
// slot of a job that ends goes to the oldest waiter, a waiter whose client
// is gone gives its place up at once, a job beyond the line is refused at
// once, and the stop ends the waiters.
TEST_F(ServiceTable, JobsBeyondTheJobSlotsWaitInLineOutsideTheConnectionSlots) {
    ServiceEntry* s = open_service(2);
    s->entry = job_task;
    s->job_slots = 1;
    s->job_line_max = 3;
    int fd[8];
    auto connect = [&](int i) { keep_fd(fd[i] = loopback_connect(s->port)); };
    connect(0);
    EXPECT_EQ(job_answer(fd[0]), '1');
    for (int i = 1; i <= 3; ++i) {
        connect(i);
        EXPECT_TRUE(turns_until([s, i] { return s->job_waiting == i; })) << i;
    }
    EXPECT_EQ(s->active, 1) << "waiters hold no connection slot";
    EXPECT_EQ(s->jobs, 1);
    EXPECT_TRUE(FD_ISSET(s->listener->sockfd, &g_connmgr.readfds)) << "the service still accepts";
    connect(4);
    EXPECT_EQ(job_answer(fd[4]), '0') << "beyond the line: refused at once";
    g_release[4] = true;
    // The second waiter's client sends its end: it leaves the line at once.
    g_release[2] = true;
    shutdown(fd[2], SHUT_WR);
    EXPECT_TRUE(turns_until([s] { return s->job_waiting == 2 && s->active == 1; }));
    // The job ends: its slot goes to the oldest waiter, not to the newer one.
    g_release[0] = true;
    shutdown(fd[0], SHUT_WR);
    EXPECT_EQ(job_answer(fd[1]), '1');
    EXPECT_TRUE(ungreeted(fd[3], 5));
    EXPECT_EQ(s->job_waiting, 1);
    EXPECT_EQ(s->active, 1);
    EXPECT_EQ(s->jobs, 1);
    g_release[1] = true;
    shutdown(fd[1], SHUT_WR);
    EXPECT_EQ(job_answer(fd[3]), '1');
    EXPECT_EQ(s->job_waiting, 0);
    // Two more wait; the stop ends them, refused.
    connect(5);
    connect(6);
    EXPECT_TRUE(turns_until([s] { return s->job_waiting == 2; }));
    g_release[5] = g_release[6] = true;
    connmgr_close_listeners(&g_connmgr);
    EXPECT_EQ(job_answer(fd[5]), '0');
    EXPECT_EQ(job_answer(fd[6]), '0');
    g_release[3] = true;
    shutdown(fd[3], SHUT_WR);
    EXPECT_TRUE(turns_until([s] { return s->active == 0; }));
    EXPECT_EQ(s->jobs, 0);
    EXPECT_EQ(s->job_waiting, 0);
}

// The shut-down closes the listening sockets first: a client served goes on,
// one waiting in the backlog and a new one learn at once that nobody will
// take their job, instead of being accepted by the kernel and dropped later.
TEST_F(ServiceTable, ClosedListenersRefuseNewClientsAndKeepServedOnes) {
    ServiceEntry* s = open_service(1);
    const int port = s->port;
    int served = loopback_connect(port), waiting = loopback_connect(port);
    keep_fd(served);
    keep_fd(waiting);
    ASSERT_TRUE(greeted(served));
    ASSERT_TRUE(ungreeted(waiting, 5));
    connmgr_close_listeners(&g_connmgr);
    EXPECT_EQ(s->listener, nullptr);
    for (Node* n = g_connmgr.connections.next; n != &g_connmgr.connections; n = n->next)
        EXPECT_NE(reinterpret_cast<Connection*>(n)->state, 1) << "no listener is left";
    errno = 0;
    EXPECT_EQ(loopback_connect(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    char b;
    EXPECT_EQ(recv(waiting, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    // The served client's task still answers it and ends.
    shutdown(served, SHUT_WR);
    g_release[0] = true;
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(recv(served, &b, 1, 0), 0);
    EXPECT_EQ(s->active, 0);
}

void sleeping_task(intptr_t, intptr_t) {
    task_wait(0x8, 0);
    task_exit();
}

TEST_F(ServiceTable, AConnectionWithoutATaskIsReset) {
    ServiceEntry* s = open_service(8);
    while (task_create(sleeping_task, 0, 0, 0, "filler") >= 0) {
    }
    int a = loopback_connect(s->port);
    keep_fd(a);
    for (int i = 0; i < 5; ++i) tick();
    char b;
    EXPECT_EQ(recv(a, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(s->active, 0);
}

int g_ready;

TEST_F(ServiceTable, ServicesOpenOnTheFirstPollOnceReadyAndNeverForAbsentServers) {
    // The LPD server listens on its fixed port 515: the table opens in a
    // network namespace of its own, never on the machine's.
    RUN_IN_OWN_NAMESPACE([this] {
        params_defaults_load();  // http on, lp1..lp8 on 9100..9107, tp_port 4000
        // The raw print, web and ThinPrint servers are built: keep them shut.
        for (auto& lp : g_params.lp) lp.tcp_port = 0;
        g_params.http = 0;
        g_params.tp_port = 0;
        g_ready = 0;
        services_set_ready_check([] { return g_ready; });
        for (int i = 0; i < 3; ++i) tick();
        EXPECT_EQ(g_connmgr.started, 0);
        g_ready = 1;
        tick();
        EXPECT_EQ(g_connmgr.started, 1);
        // Of the other standard servers the SNMP agent, the FTP servers,
        // the LPD server and the IPP server are built: nothing else
        // listens, nothing pretends to serve.
        std::set<std::string> names;
        std::set<const Connection*> listeners;
        for (Node* n = g_connmgr.services.next; n != &g_connmgr.services; n = n->next) {
            const auto* s = reinterpret_cast<const ServiceEntry*>(n);
            names.insert(s->task_name);
            listeners.insert(s->listener);
            EXPECT_EQ(s->type, strcmp(s->task_name, "snmpd") == 0 ? SOCK_DGRAM : SOCK_STREAM);
        }
        EXPECT_EQ(names, (std::set<std::string>{"ftpd", "ftpsd", "ippd", "lpd", "snmpd"}));
        for (Node* n = g_connmgr.connections.next; n != &g_connmgr.connections; n = n->next)
            EXPECT_EQ(listeners.count(reinterpret_cast<const Connection*>(n)), 1u);
        end_tasks();                    // the agent's task first,
        connmgr_close_all(&g_connmgr);  // then its socket
    });
}

}  // namespace
