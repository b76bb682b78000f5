// MIB-II tcp group (1.3.6.1.2.1.6): the scalars of the "Tcp" lines of
// /proc/net/snmp and tcpConnTable from /proc/net/tcp.  The socket-line
// reader serves the udp group too.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snmp/agent.h"
#include "snmp/mib2/mib2.h"

namespace {

constexpr uint8_t TCP[] = {0x2B, 6, 1, 2, 1, 6};

// Objects 1-12, 14 and 15 by their column in the "Tcp" lines; 13 is the table.
const char* const TCP_SCALARS[] = {"RtoAlgorithm", "RtoMin",       "RtoMax",       "MaxConn",
                                   "ActiveOpens",  "PassiveOpens", "AttemptFails", "EstabResets",
                                   "CurrEstab",    "InSegs",       "OutSegs",      "RetransSegs",
                                   nullptr,        "InErrs",       "OutRsts"};

int tcp_read_scalar(int arc, SnmpValue* value) {
    if (arc < 1 || arc > 15 || !TCP_SCALARS[arc - 1]) return SNMP_NO_SUCH_NAME;
    uint8_t type = arc <= 4 ? SNMP_INTEGER : arc == 9 ? SNMP_GAUGE : SNMP_COUNTER;
    return mib2_proc_scalar("Tcp", TCP_SCALARS[arc - 1], type, value);
}

// The kernel's TCP states (0-11) as tcpConnState.
constexpr int32_t STATES[] = {1, 5, 3, 4, 6, 7, 11, 1, 8, 9, 2, 10};

int tcp_conn_read(const Mib2Row* row, int column, SnmpValue* value) {
    switch (column) {
        case 1: {
            uint32_t s = row->word[4];
            mib2_set_integer(value, SNMP_INTEGER,
                             s < sizeof STATES / sizeof STATES[0] ? STATES[s] : 1);
            return SNMP_NO_ERROR;
        }
        case 2:
            mib2_set_address(value, row->word[0]);
            return SNMP_NO_ERROR;
        case 3:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[1]));
            return SNMP_NO_ERROR;
        case 4:
            mib2_set_address(value, row->word[2]);
            return SNMP_NO_ERROR;
        case 5:
            mib2_set_integer(value, SNMP_INTEGER, static_cast<int32_t>(row->word[3]));
            return SNMP_NO_ERROR;
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

int conn_fill(Mib2TableCache* cache) {
    return mib2_conn_fill(cache, "tcp", 1);
}

constexpr uint8_t CONN_COLUMNS[] = {1, 2, 3, 4, 5};
const Mib2Table CONN_TABLE = {CONN_COLUMNS, sizeof CONN_COLUMNS, conn_fill, tcp_conn_read};

const Mib2Element TCP_ELEMENTS[] = {{1, nullptr},      {2, nullptr},  {3, nullptr},  {4, nullptr},
                                    {5, nullptr},      {6, nullptr},  {7, nullptr},  {8, nullptr},
                                    {9, nullptr},      {10, nullptr}, {11, nullptr}, {12, nullptr},
                                    {13, &CONN_TABLE}, {14, nullptr}, {15, nullptr}};

const Mib2Group TCP_GROUP = {TCP, sizeof TCP, TCP_ELEMENTS,
                             sizeof TCP_ELEMENTS / sizeof TCP_ELEMENTS[0], tcp_read_scalar};

}  // namespace

namespace {

// An IPv6 address as /proc/net/tcp6 prints it (four words, each as the kernel
// holds it) as an IPv4 address: the unspecified address gives 0.0.0.0, a
// mapped ::ffff:a.b.c.d gives a.b.c.d; false for any other.
bool v4_of(const unsigned w[4], uint32_t* out) {
    uint8_t third[4];
    uint32_t w2 = w[2];
    memcpy(third, &w2, 4);
    static const uint8_t MAPPED[4] = {0, 0, 0xFF, 0xFF};
    if (w[0] || w[1]) return false;
    if (!w[2] && !w[3]) {
        *out = 0;
        return true;
    }
    if (memcmp(third, MAPPED, 4) != 0) return false;
    *out = w[3];
    return true;
}

// The inodes of the IPv6 sockets of a protocol that IPv4 cannot reach
// (IPV6_V6ONLY), from the kernel's socket diagnostics: the socket files do
// not show the flag.  Sorted; empty when the kernel cannot be asked.
std::vector<uint64_t> v6only_inodes(int protocol) {
    std::vector<uint64_t> inodes;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return inodes;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET6;
    ask.request.sdiag_protocol = static_cast<uint8_t>(protocol);
    ask.request.idiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return inodes;
    }
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        unsigned left = static_cast<unsigned>(n);  // NLMSG_OK compares it with the unsigned length
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // The step to the next message must stay inside what was read: a
            // last message shorter than its alignment leaves nothing after it.
            if (NLMSG_ALIGN(h->nlmsg_len) > left) left = NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, attrs);
                 a = RTA_NEXT(a, attrs)) {
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1 &&
                    *static_cast<uint8_t*>(RTA_DATA(a)))
                    inodes.push_back(m->idiag_inode);
            }
        }
    }
    close(fd);
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// One socket line of the IPv4 file, or of the IPv6 file when IPv4 reaches
// it (a dual-stack socket, not one in v6only); false for any other line.
bool parse_socket(const char* line, bool v6, const std::vector<uint64_t>& v6only,
                  uint32_t words[5]) {
    unsigned lp, rp, state;
    int uid;
    if (!v6) {
        unsigned l, r;
        if (sscanf(line, "%*d: %x:%x %x:%x %x %*X:%*X %*X:%*X %*X %d", &l, &lp, &r, &rp, &state,
                   &uid) != 6)
            return false;
        words[0] = l;
        words[2] = r;
    } else {
        unsigned l[4], r[4];
        unsigned long long inode;
        if (sscanf(line, "%*d: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*X:%*X %*X:%*X %*X %d %*d %llu",
                   &l[0], &l[1], &l[2], &l[3], &lp, &r[0], &r[1], &r[2], &r[3], &rp, &state, &uid,
                   &inode) != 13 ||
            !v4_of(l, &words[0]) || !v4_of(r, &words[2]) ||
            std::binary_search(v6only.begin(), v6only.end(), static_cast<uint64_t>(inode)))
            return false;
    }
    if (lp > 0xFFFF || rp > 0xFFFF) return false;
    // Ports are printed in host order and taken as printed.
    words[1] = lp;
    words[3] = rp;
    words[4] = state;
    return true;
}

}  // namespace

int mib2_conn_fill(Mib2TableCache* cache, const char* file, int with_remote) {
    int lines4 = 0, lines6 = 0;
    char* text4 = mib2_read_file(file, &lines4);
    if (!text4) {
        *cache = Mib2TableCache{};
        return SNMP_NO_SUCH_NAME;
    }
    // Services listen on dual-stack IPv6 sockets when IPv6 is on: their IPv4
    // side is listed in the IPv6 file.  A kernel without IPv6 has no such file.
    std::string file6 = std::string(file) + "6";
    char* text6 = mib2_read_file(file6.c_str(), &lines6, 1);
    if (!mib2_cache_alloc(cache, lines4 + lines6)) {
        free(text4);
        free(text6);
        return SNMP_GEN_ERR;
    }
    std::vector<uint64_t> v6only;
    if (text6) v6only = v6only_inodes(strcmp(file, "udp") == 0 ? IPPROTO_UDP : IPPROTO_TCP);
    char* texts[2] = {text4, text6};
    for (int v6 = 0; v6 < 2; ++v6) {
        char* line = texts[v6];
        while (line && *line) {
            char* nl = strchr(line, '\n');
            if (nl) *nl = 0;
            uint32_t w[5];
            Mib2Row* row = parse_socket(line, v6, v6only, w) ? mib2_cache_add(cache) : nullptr;
            if (row) {
                memcpy(row->word, w, sizeof w);
                uint32_t subids[10];
                mib2_address_subids(w[0], subids);
                subids[4] = w[1];
                mib2_address_subids(w[2], subids + 5);
                subids[9] = w[3];
                mib2_row_index(row, subids, with_remote ? 10 : 5);
            }
            line = nl ? nl + 1 : nullptr;
        }
    }
    free(text4);
    free(text6);
    mib2_cache_sort(cache);
    return SNMP_NO_ERROR;
}

int mib2_tcp_get(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_get(&TCP_GROUP, oid, value);
}

int mib2_tcp_getnext(SnmpOid* oid, MibSubtree*, SnmpValue* value, int) {
    return mib2_group_getnext(&TCP_GROUP, oid, value);
}
