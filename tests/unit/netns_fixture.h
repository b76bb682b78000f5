// Tests that need interfaces of their own run in a child process with a
// network namespace of its own, holding a veth pair: the device's interface
// and its peer.  Nothing they do reaches the machine's own network.  The
// namespace is a named one ("ip netns add"), as the runner's are, so that the
// program's own check lets it change interfaces there; it is removed again
// when the child ends.
//
//     TEST(Suite, Case) {
//         RUN_IN_OWN_NAMESPACE([] { ... EXPECT_...; });
//     }
//
// The child's expectations print as usual; the test fails when any of them
// failed, and is skipped where no namespace can be made (no privilege).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace netns_test {

constexpr int SKIPPED = 77;

// Runs body in a child with a namespace of its own and the veth pair
// device/peer (both up, MTU 4000).  IPv6 is off unless ipv6 is set, so that
// the kernel sends nothing of its own on them.  The child's exit status (0
// when all its expectations held), or SKIPPED.
inline int in_own_namespace(const std::function<void()>& body, const char* device = "rxa",
                            const char* peer = "rxb", bool ipv6 = false) {
    fflush(stdout);
    std::string name = "printsrv-unit-" + std::to_string(getpid());
    if (system(("ip netns add " + name + " >/dev/null 2>&1").c_str()) != 0) return SKIPPED;
    pid_t pid = fork();
    if (pid == 0) {
        int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(SKIPPED);
        close(ns);
        if (FILE* f = fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
            fputs(ipv6 ? "0" : "1", f);
            fclose(f);
        }
        std::string cmd = std::string("ip link add ") + device + " mtu 4000 type veth peer name " +
                          peer + " mtu 4000 >/dev/null 2>&1 && ip link set " + device +
                          " up && ip link set " + peer + " up && ip link set lo up";
        if (system(cmd.c_str()) != 0) _exit(SKIPPED);
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (system(("ip netns del " + name + " >/dev/null 2>&1").c_str()) != 0)
        ADD_FAILURE() << "namespace " << name << " not removed";
    if (pid < 0) return SKIPPED;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A UDP socket bound to port on every address, whose reads give up after
// 200 ms (a trap that should not come); -1 when it cannot be bound.
inline int udp_receiver(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace netns_test

#define RUN_IN_OWN_NAMESPACE(...)                                                        \
    do {                                                                                 \
        int status_ = netns_test::in_own_namespace(__VA_ARGS__);                         \
        if (status_ == netns_test::SKIPPED) GTEST_SKIP() << "no network namespace here"; \
        EXPECT_EQ(status_, 0);                                                           \
    } while (0)

namespace netns_test {

// While it lives, the calling thread is in a new, empty network namespace of
// its own (only "lo", down), so that tests which read the kernel's network
// tables (/proc/net, the interface ioctls) see nothing of the machine's: its
// sockets and interfaces neither change their results nor their time.  Where
// no namespace can be made (no privilege), the thread stays where it was and
// entered() is false.
class FreshNetNamespace {
  public:
    FreshNetNamespace() {
        own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    ~FreshNetNamespace() {
        if (entered_ && setns(own_, CLONE_NEWNET) != 0)
            ADD_FAILURE() << "could not return to the machine's network namespace";
        if (own_ >= 0) close(own_);
    }
    FreshNetNamespace(const FreshNetNamespace&) = delete;
    FreshNetNamespace& operator=(const FreshNetNamespace&) = delete;
    bool entered() const { return entered_; }

  private:
    int own_ = -1;
    bool entered_ = false;
};

}  // namespace netns_test
