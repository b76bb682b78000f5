// MIB-II over fixture copies of the kernel's network files: scalars matched
// by column name (more and fewer Icmp columns, a missing header line or
// column), the tables' rows and order, whole interface names, the 32-bit
// counters, long indexes, readOnly Sets and the walk out of each group.
#include "snmp/mib2/mib2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/param_table.h"
#include "snmp/agent.h"
#include "snmp/mib.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/mib2_proc_fixture.h"
#include "tests/unit/netns_fixture.h"
#include "tests/unit/snmp_test_values.h"

namespace {

using snmp_values::oid_from_dotted;

std::string oid_text(const SnmpOid& o) {
    std::string s = "1.3";
    const uint8_t* p = o.content + 1;
    while (p < o.content + o.length)
        s += "." + std::to_string(oid_get_subid(&p, o.content + o.length));
    return s;
}

// A value as text: integers as "type:value", addresses dotted, octets in hex.
std::string value_text(const SnmpValue& v) {
    char buf[64];
    if (snmp_is_integer_type(v.type)) {
        snprintf(buf, sizeof buf, "%02x:%d", v.type, v.integer);
        return buf;
    }
    if (v.type == SNMP_IPADDRESS) {
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", v.octets[0], v.octets[1], v.octets[2],
                 v.octets[3]);
        return buf;
    }
    std::string s = v.type == SNMP_OID ? "oid:" : "hex:";
    for (int i = 0; i < v.length; ++i) {
        snprintf(buf, sizeof buf, "%02x", v.octets[i]);
        s += buf;
    }
    return s;
}

class Mib2 : public ProductRoot {
  protected:
    void SetUp() override {
        ProductRoot::SetUp();
        params_defaults_load();
        mib_forget();
        mib_init();
        use(mib2_fixture::SNMP);
    }
    void TearDown() override {
        g_mib2_proc_dir = "/proc/net";
        std::filesystem::remove_all(dir_);
        mib_forget();
        ProductRoot::TearDown();
    }
    void use(const char* snmp) {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_ = mib2_fixture::make(snmp);
        g_mib2_proc_dir = dir_.c_str();
    }
    // "noSuchName" or the value's text.
    std::string get(const std::string& object) {
        SnmpOid o = oid_from_dotted(object);
        SnmpValue v;
        int r = mib_get(&o, &v, 0);
        return r == SNMP_NO_ERROR ? value_text(v) : "error " + std::to_string(r);
    }
    std::string next(const std::string& object) {
        SnmpOid o = oid_from_dotted(object);
        SnmpValue v;
        int r = mib_getnext(&o, &v, 0);
        return r == SNMP_NO_ERROR ? oid_text(o) + " = " + value_text(v)
                                  : "error " + std::to_string(r);
    }
    std::string dir_;
};

constexpr char COUNTER[] = "41:";
constexpr char INTEGER[] = "02:";

TEST_F(Mib2, ObjectsAgainstTheFixtureFiles) {
    const struct {
        const char* object;
        std::string expected;
    } cases[] = {
        // Scalars by column name: InCsumErrors and the rate limits are skipped.
        {"1.3.6.1.2.1.5.1.0", std::string(COUNTER) + "20"},
        {"1.3.6.1.2.1.5.3.0", std::string(COUNTER) + "4"},    // icmpInDestUnreachs
        {"1.3.6.1.2.1.5.8.0", std::string(COUNTER) + "15"},   // icmpInEchos
        {"1.3.6.1.2.1.5.16.0", std::string(COUNTER) + "5"},   // icmpOutDestUnreachs
        {"1.3.6.1.2.1.5.22.0", std::string(COUNTER) + "15"},  // icmpOutEchoReps
        {"1.3.6.1.2.1.5.26.0", std::string(COUNTER) + "0"},
        {"1.3.6.1.2.1.5.27.0", "error 2"},
        {"1.3.6.1.2.1.4.1.0", std::string(INTEGER) + "2"},
        {"1.3.6.1.2.1.4.3.0", std::string(COUNTER) + "1000"},
        {"1.3.6.1.2.1.4.13.0", std::string(INTEGER) + "30"},
        {"1.3.6.1.2.1.4.23.0", std::string(COUNTER) + "0"},
        {"1.3.6.1.2.1.4.3", "error 2"},
        {"1.3.6.1.2.1.6.4.0", std::string(INTEGER) + "-1"},
        {"1.3.6.1.2.1.6.9.0", "42:3"},                       // tcpCurrEstab, Gauge
        {"1.3.6.1.2.1.6.15.0", std::string(COUNTER) + "7"},  // tcpOutRsts
        {"1.3.6.1.2.1.7.4.0", std::string(COUNTER) + "61"},
        // Interfaces: lines of /proc/net/dev, counters cut to 32 bits.
        {"1.3.6.1.2.1.2.1.0", std::string(INTEGER) + "3"},
        {"1.3.6.1.2.1.2.2.1.2.3", "hex:6574683031"},  // "eth01"
        {"1.3.6.1.2.1.2.2.1.10.2", std::string(COUNTER) + "4"},
        {"1.3.6.1.2.1.2.2.1.13.2", std::string(COUNTER) + "9"},
        {"1.3.6.1.2.1.2.2.1.14.2", std::string(COUNTER) + "7"},
        {"1.3.6.1.2.1.2.2.1.19.2", std::string(COUNTER) + "13"},
        {"1.3.6.1.2.1.2.2.1.20.2", std::string(COUNTER) + "11"},
        {"1.3.6.1.2.1.2.2.1.22.2", "oid:00"},
        {"1.3.6.1.2.1.2.2.1.1.4", "error 2"},
        // ARP entries: whole interface names, flags 0 left out, static type;
        // indexed by interface and address (atTable with the address's kind, 1).
        {"1.3.6.1.2.1.3.1.1.1.2.1.198.51.100.1", std::string(INTEGER) + "2"},
        {"1.3.6.1.2.1.3.1.1.2.2.1.198.51.100.1", "hex:020000000001"},
        {"1.3.6.1.2.1.3.1.1.1.3.1.198.51.100.7", std::string(INTEGER) + "3"},
        {"1.3.6.1.2.1.3.1.1.1.2.1.198.51.100.9", "error 2"},
        {"1.3.6.1.2.1.3.1.1.1.198.51.100.1", "error 2"},
        {"1.3.6.1.2.1.3.1.1.1.2.198.51.100.1", "error 2"},
        {"1.3.6.1.2.1.4.22.1.4.2.198.51.100.1", std::string(INTEGER) + "3"},
        {"1.3.6.1.2.1.4.22.1.4.3.198.51.100.7", std::string(INTEGER) + "4"},
        {"1.3.6.1.2.1.4.22.1.1.3.198.51.100.7", std::string(INTEGER) + "3"},
        {"1.3.6.1.2.1.4.22.1.4.198.51.100.7", "error 2"},
        // Routes: addresses as the kernel's words, types by flags.
        {"1.3.6.1.2.1.4.21.1.7.0.0.0.0", "198.51.100.1"},
        {"1.3.6.1.2.1.4.21.1.8.0.0.0.0", std::string(INTEGER) + "4"},
        {"1.3.6.1.2.1.4.21.1.8.198.51.100.0", std::string(INTEGER) + "3"},
        {"1.3.6.1.2.1.4.21.1.11.198.51.100.0", "255.255.255.0"},
        {"1.3.6.1.2.1.4.21.1.13.198.51.100.0", "oid:00"},
        // The metrics the kernel does not keep are not used (-1), and
        // every column of a row answers.
        {"1.3.6.1.2.1.4.21.1.4.198.51.100.0", std::string(INTEGER) + "-1"},
        {"1.3.6.1.2.1.4.21.1.12.198.51.100.0", std::string(INTEGER) + "-1"},
        {"1.3.6.1.2.1.4.21.1.14.198.51.100.0", "error 2"},
        // Connections: ports as printed, listeners state 2.
        {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.80.0.0.0.0.0", std::string(INTEGER) + "2"},
        {"1.3.6.1.2.1.6.13.1.1.198.51.100.2.9100.198.51.100.1.50000", std::string(INTEGER) + "5"},
        {"1.3.6.1.2.1.6.13.1.5.198.51.100.2.9100.198.51.100.1.50000",
         std::string(INTEGER) + "50000"},
        {"1.3.6.1.2.1.7.5.1.2.0.0.0.0.161", std::string(INTEGER) + "161"},
        // Dual-stack sockets as IPv4 sees them; pure IPv6 ones are not listed.
        {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.631.0.0.0.0.0", std::string(INTEGER) + "2"},
        {"1.3.6.1.2.1.6.13.1.5.198.51.100.2.80.198.51.100.1.40960", std::string(INTEGER) + "40960"},
        // An index longer than any row's field.
        {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.80.0.0.0.0.0.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15",
         "error 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(get(c.object), c.expected) << c.object;
}

TEST_F(Mib2, ScalarsFollowTheHeaderNames) {
    // An older kernel: no InCsumErrors, no rate limits, no OutRsts.
    use("Icmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects "
        "InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs "
        "OutErrors OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos "
        "OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps\n"
        "Icmp: 20 1 4 0 0 0 0 15 1 0 0 0 0 21 0 5 0 0 0 0 1 15 0 0 0 0\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
        "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs\n"
        "Tcp: 1 200 120000 -1 14 15 1 2 3 4000 3900 5 6\n");
    EXPECT_EQ(get("1.3.6.1.2.1.5.3.0"), std::string(COUNTER) + "4");
    EXPECT_EQ(get("1.3.6.1.2.1.5.16.0"), std::string(COUNTER) + "5");
    EXPECT_EQ(get("1.3.6.1.2.1.5.22.0"), std::string(COUNTER) + "15");
    EXPECT_EQ(get("1.3.6.1.2.1.6.14.0"), std::string(COUNTER) + "6");
    EXPECT_EQ(get("1.3.6.1.2.1.6.15.0"), "error 2");  // a missing column
    // GetNext passes over the missing column to the table.
    EXPECT_EQ(next("1.3.6.1.2.1.6.14.0"), "1.3.6.1.2.1.7.5.1.1.0.0.0.0.161 = 0.0.0.0");
    // No "Ip" and no "Udp" lines: their scalars are gone, their tables stay.
    EXPECT_EQ(get("1.3.6.1.2.1.4.1.0"), "error 2");
    // (ipAddrTable asks the interfaces themselves, and eth0 may have an
    // address where the test runs: either table may come first.)
    EXPECT_EQ(next("1.3.6.1.2.1.4").substr(0, 15), "1.3.6.1.2.1.4.2");

    // A header line without its value line, and no file at all.
    use("Icmp: InMsgs InErrors\n");
    EXPECT_EQ(get("1.3.6.1.2.1.5.1.0"), "error 2");
    EXPECT_EQ(next("1.3.6.1.2.1.5"), "1.3.6.1.2.1.6.13.1.1.0.0.0.0.80.0.0.0.0.0 = 02:2");
    std::filesystem::remove(dir_ + "/snmp");
    EXPECT_EQ(get("1.3.6.1.2.1.5.1.0"), "error 2");
}

TEST_F(Mib2, WalksLeaveEachGroupAndSetsAreReadOnly) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
        {"1.3.6.1.2.1.2", "1.3.6.1.2.1.2.1.0 = 02:3"},
        {"1.3.6.1.2.1.2.1.0", "1.3.6.1.2.1.2.2.1.1.1 = 02:1"},
        {"1.3.6.1.2.1.2.2.1.1.3", "1.3.6.1.2.1.2.2.1.2.1 = hex:6c6f"},
        // ifSpecific of the last interface leaves the group.
        {"1.3.6.1.2.1.2.2.1.22.3", "1.3.6.1.2.1.3.1.1.1.2.1.198.51.100.1 = 02:2"},
        {"1.3.6.1.2.1.3.1.1.3.3.1.198.51.100.7", "1.3.6.1.2.1.4.1.0 = 02:2"},
        {"1.3.6.1.2.1.4.19.0", "1.3.6.1.2.1.4.2"},  // ipAddrTable or ipRouteTable
        {"1.3.6.1.2.1.4.21.1.1", "1.3.6.1.2.1.4.21.1.1.0.0.0.0 = 0.0.0.0"},
        {"1.3.6.1.2.1.4.21.1.1.0.0.0.0", "1.3.6.1.2.1.4.21.1.1.198.51.100.0 = 198.51.100.0"},
        {"1.3.6.1.2.1.4.21.1.3.198.51.100.0", "1.3.6.1.2.1.4.21.1.4.0.0.0.0 = 02:-1"},
        {"1.3.6.1.2.1.4.22.1.4.3.198.51.100.7", "1.3.6.1.2.1.4.23.0 = 41:0"},
        {"1.3.6.1.2.1.5.26.0", "1.3.6.1.2.1.6.1.0 = 02:1"},
        {"1.3.6.1.2.1.6.13.1.1.198.51.100.2.80.198.51.100.1.40960",
         "1.3.6.1.2.1.6.13.1.1.198.51.100.2.9100.198.51.100.1.50000 = 02:5"},
        {"1.3.6.1.2.1.6.13.1.5.198.51.100.2.9100.198.51.100.1.50000", "1.3.6.1.2.1.6.14.0 = 41:6"},
        // The search over the sorted rows: a row's own index, an index that
        // leads two rows, and the last row, which goes on to the next column.
        {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.80.0.0.0.0.0",
         "1.3.6.1.2.1.6.13.1.1.0.0.0.0.631.0.0.0.0.0 = 02:2"},
        {"1.3.6.1.2.1.6.13.1.1.198.51.100.2",
         "1.3.6.1.2.1.6.13.1.1.198.51.100.2.80.198.51.100.1.40960 = 02:5"},
        {"1.3.6.1.2.1.6.13.1.1.198.51.100.2.9100.198.51.100.1.50000",
         "1.3.6.1.2.1.6.13.1.2.0.0.0.0.80.0.0.0.0.0 = 0.0.0.0"},
        // A long index behind a column is compared, not copied.
        {"1.3.6.1.2.1.6.13.1.1.0.0.0.0.80.0.0.0.0.0.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16",
         "1.3.6.1.2.1.6.13.1.1.0.0.0.0.631.0.0.0.0.0 = 02:2"},
        {"1.3.6.1.2.1.7.5.1.2.0.0.0.0.161", "1.3.6.1.2.1.10."},
    };
    for (const auto& c : cases) {
        std::string got = next(c.from);
        EXPECT_EQ(got.substr(0, strlen(c.to)), c.to) << c.from;
    }
    for (const char* object :
         {"1.3.6.1.2.1.2.2.1.7.2", "1.3.6.1.2.1.3.1.1.2.2.1.198.51.100.1", "1.3.6.1.2.1.4.1.0",
          "1.3.6.1.2.1.5.1.0", "1.3.6.1.2.1.6.1.0", "1.3.6.1.2.1.7.1.0"}) {
        SnmpOid o = oid_from_dotted(object);
        SnmpValue v;
        mib2_set_integer(&v, SNMP_INTEGER, 1);
        EXPECT_EQ(mib_set(&o, &v, 0), SNMP_READ_ONLY) << object;
    }
}

// A socket of the namespace on [::] with the given port, listening for TCP.
int socket6(int type, uint16_t port, int v6only) {
    int fd = socket(AF_INET6, type, 0);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Mib2, OnlyDualStackSocketsOfTheKernelAreListedForIPv4) {
    RUN_IN_OWN_NAMESPACE(
        [this] {
            g_mib2_proc_dir = "/proc/net";
            int fds[] = {socket6(SOCK_STREAM, 7001, 1), socket6(SOCK_STREAM, 7002, 0),
                         socket6(SOCK_DGRAM, 7003, 1), socket6(SOCK_DGRAM, 7004, 0)};
            for (int fd : fds) ASSERT_GE(fd, 0);
            EXPECT_EQ(get("1.3.6.1.2.1.6.13.1.1.0.0.0.0.7001.0.0.0.0.0"), "error 2");
            EXPECT_EQ(get("1.3.6.1.2.1.6.13.1.1.0.0.0.0.7002.0.0.0.0.0"),
                      std::string(INTEGER) + "2");
            EXPECT_EQ(get("1.3.6.1.2.1.7.5.1.2.0.0.0.0.7003"), "error 2");
            EXPECT_EQ(get("1.3.6.1.2.1.7.5.1.2.0.0.0.0.7004"), std::string(INTEGER) + "7004");
            for (int fd : fds) close(fd);
        },
        "rxa", "rxb", true);
}

TEST_F(Mib2, AWalksRequestsShareOneReadingOfTheKernelsTables) {
    const std::string state = "1.3.6.1.2.1.6.13.1.1.198.51.100.2.9100.198.51.100.1.50000";
    const std::string established = std::string(INTEGER) + "5";
    const std::string time_wait = std::string(INTEGER) + "11";
    auto set_state = [&](const char* kernel_state) {
        std::string text = mib2_fixture::TCP;
        text.replace(text.find("C350 01"), 7, std::string("C350 ") + kernel_state);
        std::ofstream(dir_ + "/tcp") << text;
    };
    mib2_request_begin(0);
    EXPECT_EQ(get(state), established);
    mib2_request_end();
    set_state("06");
    struct Step {
        const char* what;
        int request;  // -1 outside a request, else mib2_request_begin's keep
        std::string expected;
    };
    const Step steps[] = {
        {"the next step of the walk reads the walk's snapshot", 1, established},
        {"a request that is no step of it reads afresh", 0, time_wait},
        {"and its snapshot serves the steps after it", 1, time_wait},
        {"a read outside a request is fresh", -1, established},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.request == -1) set_state("01");
        if (step.request >= 0) mib2_request_begin(step.request);
        EXPECT_EQ(get(state), step.expected);
        if (step.request >= 0) mib2_request_end();
    }
}

TEST_F(Mib2, ReadersOfOneLineAndOneName) {
    uint32_t v = 0;
    const char* line = "  eth0: 4294967300  501    7    9    0     0          0         3   860000";
    EXPECT_EQ(mib2_if_counters(line, 1, &v), 1);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(mib2_if_counters(line, 9, &v), 1);
    EXPECT_EQ(v, 860000u);
    EXPECT_EQ(mib2_if_counters(line, 10, &v), 0);
    EXPECT_EQ(mib2_if_counters("Inter-|   Receive", 1, &v), 0);
    EXPECT_EQ(mib2_if_index("eth0", 4), 2);
    EXPECT_EQ(mib2_if_index("eth01", 5), 3);
    EXPECT_EQ(mib2_if_index("eth", 3), 0);
    EXPECT_EQ(mib2_if_index("eth0.5", 6), 0);
    int32_t n = 0;
    EXPECT_EQ(mib2_read_proc_snmp("Udp", "OutDatagrams", &n), SNMP_NO_ERROR);
    EXPECT_EQ(n, 61);
    EXPECT_EQ(mib2_read_proc_snmp("UdpLite", "OutDatagrams", &n), SNMP_NO_ERROR);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(mib2_read_proc_snmp("Udp", "Out", &n), SNMP_NO_SUCH_NAME);
    EXPECT_EQ(mib2_read_proc_snmp("Ud", "OutDatagrams", &n), SNMP_NO_SUCH_NAME);
}

}  // namespace
