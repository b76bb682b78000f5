// The SLP responder: which requests are read and answered, the reply's bytes,
// and when a request's address, mask and gateway are taken (whole, checked,
// only without a password), with a sender that records instead of sending.
#include "net/slp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/ipv4_config.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using kernel_fixture::g_now;

using ipv4_text::addr;

// A service request: header with transaction id 0x1234, dialect 0, "en",
// encoding 3 (UTF-8), no previous responders, then the predicate.
std::vector<uint8_t> slp_request(const std::string& predicate, uint8_t version = 1,
                                 uint8_t function = 1) {
    // Bytes 2 and 3 hold the whole message's length and stay zero until the predicate is in place;
    // bytes 12 and 13 give the length of the previous-responder list, zero here, which
    // with_previous overwrites.
    std::vector<uint8_t> r = {version, function, 0, 0, 0, 0, 'e', 'n', 0, 3, 0x12, 0x34, 0, 0};
    // The predicate's length goes in two bytes, high byte first, so a 19-byte predicate gives 0x00
    // 0x13.
    r.push_back(static_cast<uint8_t>(predicate.size() >> 8));
    r.push_back(static_cast<uint8_t>(predicate.size()));
    r.insert(r.end(), predicate.begin(), predicate.end());
    // n counts the header too, so the length field is patched last. For the predicate from
    // where(""), 16 header and length bytes plus 19 give 35, so r[2] = 0 and r[3] = 35.
    size_t n = r.size();
    r[2] = static_cast<uint8_t>(n >> 8);
    r[3] = static_cast<uint8_t>(n);
    return r;
}

std::string where(const std::string& items) {
    return std::string("service:x-vyrps://") + items + "/";
}

// One reply as handed to the sender: destination, port and the bytes, copied out of the caller's
// buffer.
struct SlpSent {
    uint32_t address;
    uint16_t port;
    std::vector<uint8_t> data;
};
// Cleared by SetUp and by each case that counts replies, so an index such as [1] names the second
// reply of one test.
std::vector<SlpSent> g_slp_sent;
// Installed with slp_set_send in place of a real sender. It records every reply and reports 1 each
// time.
int slp_record(uint32_t address, uint16_t port, const uint8_t* data, int length) {
    g_slp_sent.push_back({address, port, std::vector<uint8_t>(data, data + length)});
    return 1;
}

// Drops the 20-byte reply header that ReplyBytes checks byte by byte, leaving the URL text. The
// reply must be at least 20 bytes long.
std::string slp_url_of(const std::vector<uint8_t>& reply) {
    return std::string(reply.begin() + 20, reply.end());
}

// Holds what the watch task's wait returned. Each case zeroes it first, so 0 means the watch heard
// nothing.
uint32_t g_slp_heard;

// Waits for the news of a new address.
void slp_address_watch(intptr_t, intptr_t) {
    g_slp_heard = task_wait(EV_ADDR_LEASED, 0);
    task_exit();
}

class Slp : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        saved_params_ = g_params;
        saved_product_ = g_product;
        saved_release_ = software_params.software_release;
        // Project 303 is 0x12f and shows in the reply URL as "012f:1.0" with the major and minor
        // numbers. Release 0x0102000a shows as "1.2.10".
        g_product.hw_project = 303;
        g_product.hw_major = 1;
        g_product.hw_minor = 0;
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-HOST");
        snprintf(g_product.product_name, sizeof g_product.product_name, "host board");
        software_params.software_release = 0x0102000a;
        g_params.ip_addr = addr("198.51.100.2");
        g_params.ip_mask = addr("255.255.255.128");
        g_params.ip_gate = addr("198.51.100.1");
        g_params.ip_set_by = 0;
        g_params.passwd = "";
        g_params.access_control = 0;
        g_ip_broadcast = addr("198.51.100.127");
        g_slp_sent.clear();
        slp_set_send(slp_record);
        g_now += 1000;  // past the previous test's foreign reply
    }
    void TearDown() override {
        // The recording sender is taken out before the globals go back, so later code does not
        // send into this test's vector.
        slp_set_send(nullptr);
        g_params = saved_params_;
        g_product = saved_product_;
        software_params.software_release = saved_release_;
        g_ip_broadcast = 0;
        KernelOn<BoardRoot>::TearDown();
    }
    // Answers r as if it came from source:port.
    int answer(std::vector<uint8_t> r, const char* source = "198.51.100.1", uint16_t port = 4270) {
        // The BufDesc points into r without copying, with capacity equal to length, so there is no
        // room beyond the request. r is taken by value and outlives the call.
        Connection c;
        conn_init(&c);
        conn_set_remote_ipv4(&c, addr(source), port);
        BufDesc d{};
        d.data = r.data();
        d.length = static_cast<int32_t>(r.size());
        d.capacity = d.length;
        // The tests read 1 as a reply recorded and 0 as none.
        return slp_answer_request(&c, &d);
    }
    ParamRecord saved_params_;
    ProductRecord saved_product_;
    uint32_t saved_release_ = 0;
};

TEST_F(Slp, WhichRequestsAreReadAndWhatTheyAsk) {
    std::string plain = where("");
    // Writes a declared previous-responder length and inserts that many '1' bytes after it,
    // shifting the predicate. The message length field is not updated. Declaring 4 with 4 present
    // is read; declaring 65535 with 4 present runs past the end.
    auto with_previous = [&](int declared, int present) {
        std::vector<uint8_t> r = slp_request(plain);
        r[12] = static_cast<uint8_t>(declared >> 8);
        r[13] = static_cast<uint8_t>(declared);
        r.insert(r.begin() + 14, static_cast<size_t>(present), '1');
        return r;
    };
    // The predicate length still says 19, but only 16 of its bytes remain.
    auto cut_predicate = [&]() {
        std::vector<uint8_t> r = slp_request(plain);
        r.resize(r.size() - 3);  // the predicate length now runs past the end
        return r;
    };
    // Cut after the transaction id: no list lengths at all.
    std::vector<uint8_t> first12 = slp_request(plain);
    first12.resize(12);
    // Each is one character over its limit. A long name refuses the whole request, while a long
    // key word only leaves its item unused.
    std::string long_name(SLP_NAME_MAX + 1, 'P');
    std::string long_key = std::string(SLP_KEY_MAX + 1, 'X') + "==1";
    struct Case {
        const char* name;
        std::vector<uint8_t> req;
        int read;
        int named, has_addr, has_mask, has_gate;
    } cases[] = {
        {"plain", slp_request(plain), 1, 0, 0, 0, 0},
        {"scope given", slp_request("service:x-vyrps:/DEFAULT//"), 1, 0, 0, 0, 0},
        {"other service type", slp_request("service:printer://"), 0, 0, 0, 0, 0},
        {"no attribute list", slp_request("service:x-vyrps:"), 0, 0, 0, 0, 0},
        {"version 2", slp_request(plain, 2), 0, 0, 0, 0, 0},
        {"function 3", slp_request(plain, 1, 3), 0, 0, 0, 0, 0},
        {"12 bytes", first12, 0, 0, 0, 0, 0},
        {"predicate of 1025", slp_request(plain + std::string(1025 - plain.size(), ' ')), 0, 0, 0,
         0, 0},
        {"predicate of 1024", slp_request(plain + std::string(1024 - plain.size(), ' ')), 1, 0, 0,
         0, 0},
        {"previous responders 65535", with_previous(65535, 4), 0, 0, 0, 0, 0},
        {"previous responders skipped", with_previous(4, 4), 1, 0, 0, 0, 0},
        {"predicate past the end", cut_predicate(), 0, 0, 0, 0, 0},
        {"name, other case", slp_request(where("X-VYR-NAME==ps-host")), 1, 1, 0, 0, 0},
        {"name with blanks", slp_request(where("x-vyr-name == PS-HOST ")), 1, 1, 0, 0, 0},
        {"another name", slp_request(where("X-VYR-NAME==PS-OTHER")), 0, 0, 0, 0, 0},
        {"a prefix of the name", slp_request(where("X-VYR-NAME==PS-HOSTX")), 0, 0, 0, 0, 0},
        {"a name too long", slp_request(where("X-VYR-NAME==" + long_name)), 0, 0, 0, 0, 0},
        {"a key word too long", slp_request(where(long_key)), 1, 0, 0, 0, 0},
        {"address without name", slp_request(where("X-VYR-IP==198.51.100.3")), 1, 0, 1, 0, 0},
        {"all values",
         slp_request(where("X-VYR-NAME==PS-HOST,X-VYR-IP==198.51.100.3,X-VYR-IPMASK==255.255.255.0,"
                           "X-VYR-IPGATE==198.51.100.1")),
         1, 1, 1, 1, 1},
        {"unscannable values",
         slp_request(where("X-VYR-NAME==PS-HOST,X-VYR-IP==198.51.100,X-VYR-IPMASK==255.x.0.0,"
                           "X-VYR-IPGATE==1.2.3.256")),
         1, 1, 0, 0, 0},
    };
    // Blank padding sets the predicate's exact size: 1024 bytes are read, 1025 are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlpRequest r;
        ASSERT_EQ(slp_read_request(c.req.data(), static_cast<int>(c.req.size()), &r), c.read);
        // A refused request's fields are not inspected.
        if (!c.read) continue;
        EXPECT_EQ(r.named, c.named);
        EXPECT_EQ(r.has_addr, c.has_addr);
        EXPECT_EQ(r.has_mask, c.has_mask);
        EXPECT_EQ(r.has_gate, c.has_gate);
    }
    SlpRequest r;
    // Index 19 is the "all values" row, so inserting a case above it changes what this checks.
    auto all = cases[19].req;
    ASSERT_EQ(slp_read_request(all.data(), static_cast<int>(all.size()), &r), 1);
    EXPECT_EQ(r.addr, addr("198.51.100.3"));
    EXPECT_EQ(r.mask, addr("255.255.255.0"));
    EXPECT_EQ(r.gate, addr("198.51.100.1"));
}

TEST_F(Slp, ReplyBytes) {
    ASSERT_EQ(answer(slp_request(where(""))), 1);
    ASSERT_EQ(g_slp_sent.size(), 1u);
    const std::vector<uint8_t>& r = g_slp_sent[0].data;
    // The reply goes back to the request's source address and port; answer defaults to port 4270.
    EXPECT_EQ(g_slp_sent[0].address, addr("198.51.100.1"));
    EXPECT_EQ(g_slp_sent[0].port, 4270);
    const std::string url =
        "service:x-vyrps://198.51.100.2;x-vyr-name=PS-HOST;x-vyr-mode=prot;x-vyr-ver=1.2.10;"
        "x-vyr-nettype=ETHER;x-vyr-swid=1;x-vyr-product=host board;x-vyr-project=012f:1.0";
    ASSERT_EQ(r.size(), url.size() + 20);
    // Version 1 with function 2, the reply's total length, and the request's language, encoding
    // and transaction id at the same offsets. The URL's length sits in bytes 18 and 19.
    const uint8_t head[20] = {1,
                              2,
                              static_cast<uint8_t>(r.size() >> 8),
                              static_cast<uint8_t>(r.size()),
                              0,
                              0,
                              'e',
                              'n',
                              0,
                              3,
                              0x12,
                              0x34,
                              0,
                              0,
                              0,
                              1,
                              0x2a,
                              0x30,
                              static_cast<uint8_t>(url.size() >> 8),
                              static_cast<uint8_t>(url.size())};
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 20),
              std::vector<uint8_t>(head, head + 20));
    EXPECT_EQ(slp_url_of(r), url);

    // Access control and a password: the URL says so.
    g_params.access_control = 1;
    g_params.passwd = "secret";
    ASSERT_EQ(answer(slp_request(where(""))), 1);
    // The list was not cleared, so this second reply is entry 1.
    EXPECT_EQ(slp_url_of(g_slp_sent[1].data), url + ";x-limited-access");
}

TEST_F(Slp, AddressChangesAreTakenWholeOrNotAtAll) {
    const std::string named = "X-VYR-NAME==PS-HOST,X-VYR-IP==";
    struct Case {
        const char* name;
        std::string items;
        const char* passwd;
        const char* shown;  // the address in the reply
        const char* addr;   // afterwards
        const char* mask;
        const char* gate;
    } cases[] = {
        {"no name", "X-VYR-IP==198.51.100.3", "", "198.51.100.2", "198.51.100.2", "255.255.255.128",
         "198.51.100.1"},
        {"the current address", named + "198.51.100.2", "", "198.51.100.2", "198.51.100.2",
         "255.255.255.128", "198.51.100.1"},
        {"address alone", named + "198.51.100.3", "", "198.51.100.3", "198.51.100.3",
         "255.255.255.128", "198.51.100.1"},
        {"all three", named + "10.1.2.3,X-VYR-IPMASK==255.255.0.0,X-VYR-IPGATE==10.1.0.1", "",
         "10.1.2.3", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
        {"unscannable mask", named + "198.51.100.3,X-VYR-IPMASK==255.255", "", "198.51.100.3",
         "198.51.100.3", "255.255.255.128", "198.51.100.1"},
        {"password set", named + "198.51.100.3", "secret", "198.51.100.2", "198.51.100.2",
         "255.255.255.128", "198.51.100.1"},
        {"0.0.0.0", named + "0.0.0.0", "", "198.51.100.2", "198.51.100.2", "255.255.255.128",
         "198.51.100.1"},
        {"multicast", named + "224.1.2.3", "", "198.51.100.2", "198.51.100.2", "255.255.255.128",
         "198.51.100.1"},
        {"loopback", named + "127.0.0.1", "", "198.51.100.2", "198.51.100.2", "255.255.255.128",
         "198.51.100.1"},
        {"broadcast of its subnet", named + "198.51.100.127", "", "198.51.100.2", "198.51.100.2",
         "255.255.255.128", "198.51.100.1"},
        {"mask with a hole", named + "198.51.100.3,X-VYR-IPMASK==255.0.255.0", "", "198.51.100.2",
         "198.51.100.2", "255.255.255.128", "198.51.100.1"},
        {"foreign gateway", named + "198.51.100.3,X-VYR-IPGATE==10.0.0.1", "", "198.51.100.2",
         "198.51.100.2", "255.255.255.128", "198.51.100.1"},
    };
    // Every case starts from the same address, mask and gateway. An unscannable mask counts as
    // absent, so the address alone is taken; a mask with a hole, a gateway outside the new subnet,
    // or an unusable address leaves all three unchanged.
    const ParamRecord start = g_params;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_params.ip_addr = start.ip_addr;
        g_params.ip_mask = start.ip_mask;
        g_params.ip_gate = start.ip_gate;
        g_params.ip_set_by = 0;
        g_params.passwd = c.passwd;
        g_slp_sent.clear();
        g_slp_heard = 0;
        // run_ready lets the watch reach task_wait before the answer, so it is already waiting
        // when a change is announced.
        task_create(slp_address_watch, 0, 0, 0, "watch");
        run_ready();
        ASSERT_EQ(answer(slp_request(where(c.items))), 1);
        ASSERT_EQ(g_slp_sent.size(), 1u);
        // The reply already shows the address the request was judged to set, found between "//"
        // and the first ";".
        EXPECT_NE(slp_url_of(g_slp_sent[0].data).find(std::string("//") + c.shown + ";"),
                  std::string::npos);
        EXPECT_EQ(g_params.ip_addr, addr(c.addr));
        EXPECT_EQ(g_params.ip_mask, addr(c.mask));
        EXPECT_EQ(g_params.ip_gate, addr(c.gate));
        // A new address is told to every task, as a lease is (Bonjour
        // announces it).
        run_ready();
        // "the current address" expects 0: only an address different from the start is announced.
        EXPECT_EQ(g_slp_heard, g_params.ip_addr != start.ip_addr ? EV_ADDR_LEASED : 0u);
        end_tasks();  // the storing tasks and the watch
    }
}

TEST_F(Slp, RepliesGoOnlyToUnicastSourcesAndRarelyAbroad) {
    struct Case {
        const char* source;
        uint16_t port;
        int answered;
    } cases[] = {
        {"198.51.100.1", 0, 0},     {"224.0.1.22", 427, 0}, {"255.255.255.255", 427, 0},
        {"198.51.100.127", 427, 0}, {"0.0.0.0", 427, 0},    {"127.0.0.1", 427, 0},
        {"198.51.100.9", 427, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(answer(slp_request(where("")), c.source, c.port), c.answered);
    }
    // Another subnet: once a second.
    EXPECT_EQ(answer(slp_request(where("")), "198.51.100.130"), 1);
    EXPECT_EQ(answer(slp_request(where("")), "198.51.100.131"), 0);
    // One tick short of a second is still refused, and exactly one second later the next foreign
    // request is answered.
    g_now += TICKS_PER_SECOND - 1;
    EXPECT_EQ(answer(slp_request(where("")), "198.51.100.130"), 0);
    g_now += 1;
    EXPECT_EQ(answer(slp_request(where("")), "198.51.100.130"), 1);
    // A source on the device's own subnet is not limited, even right after a foreign reply.
    EXPECT_EQ(answer(slp_request(where("")), "198.51.100.9"), 1);
}

}  // namespace
