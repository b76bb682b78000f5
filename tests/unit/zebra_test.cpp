// Zebra discovery: what each request asks (lengths, the MAC tail, the
// password, the address check), the hold-off on the fake clock, the reply's
// fields cut to their widths, the scrambled community, and the printed
// configuration block with its secrets masked.
#include "net/zebra.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/ipv4_config.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/netns_fixture.h"

namespace {

using kernel_fixture::g_now;

using ipv4_text::addr;

// The board's MAC, which SetUp copies into the product record; the reply carries it at offset 54,
// and its last three bytes are the tail that the set-address and restart cases name as their own.
const uint8_t MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};

// Builds a request from the three marker bytes, the command byte, and then rest as given. For
// example, command(3, tail) is 7 bytes long, so the "restart, 6 bytes" case cut to 6 is ignored.
std::vector<uint8_t> command(uint8_t cmd, std::vector<uint8_t> rest = {}) {
    std::vector<uint8_t> r = {0x2E, 0x2C, 0x3A, cmd};
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
}

// Builds a discover request: command 1, a count byte and a zero byte, then each tail in turn.
// discover() with no tails is 6 bytes, so a cut to 5 is ignored.
std::vector<uint8_t> discover(std::vector<std::vector<uint8_t>> tails = {}) {
    std::vector<uint8_t> r = command(1, {static_cast<uint8_t>(tails.size()), 0});
    for (const auto& t : tails) r.insert(r.end(), t.begin(), t.end());
    return r;
}

// Undoes zebra_scramble across the whole field. Each byte is XORed with the key and with the
// previous scrambled byte, so the loop keeps c (the stored byte) rather than the result. For
// example, 'b' comes back as f[1] ^ key ^ old f[0].
void descramble(uint8_t* field, uint8_t key) {
    uint8_t before = 0;
    for (int i = 0; i < ZEBRA_FIELD; ++i) {
        uint8_t c = field[i];
        field[i] = static_cast<uint8_t>(c ^ key ^ before);
        before = c;
    }
}

// Fixes every global that the reply and the address checks read, so that offsets and texts are
// predictable. SetUp saves each global before overwriting it, and TearDown restores it.
class Zebra : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        saved_params_ = g_params;
        saved_product_ = g_product;
        saved_release_ = software_params.software_release;
        saved_suffix_ = g_version_suffix;
        g_product.hw_project = 303;
        g_product.year = 2024;
        g_product.month = 1;
        g_product.serial_no = 1;
        g_product.printer_ports = 1;
        memcpy(g_product.ethaddr0, MAC, 6);
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-HOST");
        snprintf(g_product.product_name, sizeof g_product.product_name, "host board");
        // Gives "10.4.1": the top byte, the next byte, then the low 16 bits, so 0x0a, 0x04 and
        // 0x0001 read as 10, 4 and 1.
        software_params.software_release = 0x0a040001;
        g_version_suffix = "";
        g_params.ip_addr = addr("198.51.100.2");
        g_params.ip_mask = addr("255.255.255.128");
        g_params.ip_gate = addr("198.51.100.1");
        g_params.ip_dhcp = 1;
        g_params.passwd = "";
        g_ip_broadcast = addr("198.51.100.127");
        // With the hold-off table cleared, each test's first discover from a given source and port
        // is answered.
        g_zebra_holdoff = {};
        g_now += 1000;
    }
    void TearDown() override {
        g_params = saved_params_;
        g_product = saved_product_;
        software_params.software_release = saved_release_;
        g_version_suffix = saved_suffix_;
        g_ip_broadcast = 0;
        g_zebra_holdoff = {};
        KernelOn<BoardRoot>::TearDown();
    }
    static int ask(const std::vector<uint8_t>& r, const char* source = "198.51.100.1",
                   uint16_t port = 4201, uint32_t* address = nullptr) {
        uint32_t a = 0;
        return zebra_request(r.data(), static_cast<int>(r.size()), addr(source), port,
                             address ? address : &a);
    }
    ParamRecord saved_params_;
    ProductRecord saved_product_;
    uint32_t saved_release_ = 0;
    const char* saved_suffix_ = nullptr;
};

TEST_F(Zebra, WhatEachRequestAsks) {
    // tail matches the MAC's last three bytes; other differs only in its last byte, and requests
    // naming it are ignored.
    const std::vector<uint8_t> tail = {0x00, 0x00, 0x01};
    const std::vector<uint8_t> other = {0x00, 0x00, 0x02};
    // Builds a set request as command 2, the tail, then addr's four bytes as they lie in memory: 4
    // + 3 + 4 = 11 bytes, so the cuts to 7 and 10 both fall short and are ignored.
    auto set = [&](const std::vector<uint8_t>& t, const char* a) {
        std::vector<uint8_t> rest = t;
        uint32_t v = addr(a);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        rest.insert(rest.end(), b, b + 4);
        return command(2, rest);
    };
    auto cut = [](std::vector<uint8_t> r, size_t n) {
        r.resize(n);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> req;
        const char* passwd;
        int action;
    } cases[] = {
        {"5 bytes", cut(discover(), 5), "", ZEBRA_IGNORE},
        {"discover", discover(), "", ZEBRA_REPLY},
        {"another marker", {0x2E, 0x2C, 0x3B, 1, 0, 0}, "", ZEBRA_IGNORE},
        {"unknown command", command(4, {0, 0, 1}), "", ZEBRA_IGNORE},
        {"set address", set(tail, "198.51.100.3"), "", ZEBRA_SET_ADDRESS},
        {"set address, 7 bytes", cut(set(tail, "198.51.100.3"), 7), "", ZEBRA_IGNORE},
        {"set address, 10 bytes", cut(set(tail, "198.51.100.3"), 10), "", ZEBRA_IGNORE},
        {"set address, another tail", set(other, "198.51.100.3"), "", ZEBRA_IGNORE},
        {"set address, password", set(tail, "198.51.100.3"), "secret", ZEBRA_IGNORE},
        {"set the current address", set(tail, "198.51.100.2"), "", ZEBRA_IGNORE},
        {"set 0.0.0.0", set(tail, "0.0.0.0"), "", ZEBRA_IGNORE},
        {"set 127.0.0.1", set(tail, "127.0.0.1"), "", ZEBRA_IGNORE},
        {"set 224.1.2.3", set(tail, "224.1.2.3"), "", ZEBRA_IGNORE},
        {"set the broadcast address", set(tail, "198.51.100.127"), "", ZEBRA_IGNORE},
        {"restart", command(3, tail), "", ZEBRA_RESTART},
        {"restart, 6 bytes", cut(command(3, tail), 6), "", ZEBRA_IGNORE},
        {"restart, another tail", command(3, other), "", ZEBRA_IGNORE},
        {"restart, password", command(3, tail), "secret", ZEBRA_IGNORE},
    };
    // The password is set before each request, because a non-empty one turns both set-address and
    // restart into ignore.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_params.passwd = c.passwd;
        uint32_t address = 0;
        EXPECT_EQ(ask(c.req, "198.51.100.1", 4201, &address), c.action);
        // Only a set-address answer fills address, and it must be the address the request named.
        if (c.action == ZEBRA_SET_ADDRESS) {
            EXPECT_EQ(address, addr("198.51.100.3"));
        }
    }
}

// A link-local device takes the class mask with a new address, as
// ip_setaddr does: the check uses that mask, not the stored /16.
TEST_F(Zebra, SetAddressIsCheckedWithTheMaskItWillTake) {
    g_params.ip_addr = addr("169.254.7.9");
    g_params.ip_mask = addr("255.255.0.0");
    g_params.ip_set_by = IP_SET_BY_ZEROCONF;
    auto set = [](const char* a) {
        uint32_t v = addr(a);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        return command(2, {0x00, 0x00, 0x01, b[0], b[1], b[2], b[3]});
    };
    EXPECT_EQ(ask(set("192.168.1.255")), ZEBRA_IGNORE);
    EXPECT_EQ(ask(set("192.168.1.5")), ZEBRA_SET_ADDRESS);
}

TEST_F(Zebra, HoldOffIsKeyedByAddressAndPortAndExpires) {
    // listed names two tails, and its second tail is this board's.
    const std::vector<uint8_t> listed = discover({{0xAA, 0xBB, 0xCC}, {0x00, 0x00, 0x01}});
    // A listed tail past the datagram's end is not read.
    std::vector<uint8_t> short_list = discover({{0xAA, 0xBB, 0xCC}, {0x00, 0x00, 0x01}});
    // The count now claims 3 tails, but the last one is short by a byte, so parsing must stop at
    // the datagram's end.
    short_list[4] = 3;
    short_list.resize(short_list.size() - 1);
    EXPECT_EQ(ask(short_list), ZEBRA_REPLY);

    EXPECT_EQ(ask(listed), ZEBRA_IGNORE);
    EXPECT_EQ(ask(discover()), ZEBRA_IGNORE);
    EXPECT_EQ(ask(discover(), "198.51.100.1", 4202), ZEBRA_REPLY);
    EXPECT_EQ(ask(discover(), "198.51.100.9", 4201), ZEBRA_REPLY);
    // One tick short of ZEBRA_HOLDOFF_TICKS since that first reply, the request is still held off;
    // the next tick answers again.
    g_now += ZEBRA_HOLDOFF_TICKS - 1;
    EXPECT_EQ(ask(discover()), ZEBRA_IGNORE);
    g_now += 1;
    EXPECT_EQ(ask(discover()), ZEBRA_REPLY);
    // Replies go only to unicast sources with a port.
    EXPECT_EQ(ask(discover(), "198.51.100.1", 0), ZEBRA_IGNORE);
    EXPECT_EQ(ask(discover(), "224.0.1.55", 4201), ZEBRA_IGNORE);
}

TEST_F(Zebra, ReplyFields) {
    uint8_t r[ZEBRA_REPLY_MAX + 8];
    memset(r, 0xEE, sizeof r);
    // With one printer port the reply is 376 bytes, and the byte after it keeps the 0xEE fill.
    ASSERT_EQ(ZebraReply(r), 376);
    EXPECT_EQ(r[376], 0xEE);
    // Reads a field as text up to its first zero or its width, whichever comes first.
    auto text = [&](int at, int width) {
        return std::string(reinterpret_cast<const char*>(r + at),
                           strnlen(reinterpret_cast<const char*>(r + at), width));
    };
    const uint8_t head[4] = {0x3A, 0x2C, 0x2E, 0x03};
    EXPECT_EQ(memcmp(r, head, 4), 0);
    EXPECT_EQ(text(4, 8), "303");
    EXPECT_EQ(text(12, 20), "host board");
    EXPECT_EQ(text(32, 7), "4 30A");
    EXPECT_EQ(text(39, 10), "10.4.1B");
    EXPECT_EQ(text(49, 4), "ZBR");
    EXPECT_EQ(memcmp(r + 54, MAC, 6), 0);
    EXPECT_EQ(text(60, 9), "30300001");
    EXPECT_EQ(r[70], 1);
    uint32_t a, m, g;
    memcpy(&a, r + 72, 4);
    memcpy(&m, r + 76, 4);
    memcpy(&g, r + 80, 4);
    EXPECT_EQ(a, addr("198.51.100.2"));
    EXPECT_EQ(m, addr("255.255.255.128"));
    EXPECT_EQ(g, addr("198.51.100.1"));
    EXPECT_EQ(text(84, 128).rfind("PS-HOST@", 0), 0u);
    uint8_t field[ZEBRA_FIELD];
    memcpy(field, r + 212, ZEBRA_FIELD);
    // The two community fields use different keys but hold the same text.
    descramble(field, 198);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), "wombat");
    memcpy(field, r + 244, ZEBRA_FIELD);
    descramble(field, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), "wombat");
    EXPECT_EQ(text(276, 5), "None");
    EXPECT_EQ(r[356], 1);
    EXPECT_EQ(r[357], 1);
    EXPECT_EQ(r[358], 1);

    // Port entries: at most four; a password empties both fields.
    for (auto [ports, length] : {std::pair{3, 412}, std::pair{6, 430}}) {
        g_product.printer_ports = static_cast<uint32_t>(ports);
        EXPECT_EQ(ZebraReply(r), length);
    }
    // With a password set, both community fields scramble an empty text, and "secret" appears
    // nowhere in the whole buffer.
    g_params.passwd = "secret";
    ZebraReply(r);
    for (int at : {212, 244}) {
        memcpy(field, r + at, ZEBRA_FIELD);
        descramble(field, at == 212 ? 198 : 2);
        EXPECT_EQ(field[0], 0) << at;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r), sizeof r).find("secret"), std::string::npos);
}

TEST_F(Zebra, LongValuesAreCutToTheirFields) {
    software_params.software_release = 0xff1fffff;  // 255.31.65535
    g_version_suffix = "-developer";
    g_product.serial_no = 4000000000u;
    g_product.hw_project = 1234567890;
    g_product.month = 12;
    snprintf(g_product.product_name, sizeof g_product.product_name,
             "a product name longer than twenty");
    uint8_t r[ZEBRA_REPLY_MAX];
    ZebraReply(r);
    // A ten-digit project number keeps only its first 8 digits.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 4), 8), "12345678");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 12), 20), "a product name longe");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 32), 7), std::string("4360A\0\0", 7));
    // The version text "255.31.65535" is cut to the field's 10 bytes with no terminator:
    // "255.31.655".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 39), 10), "255.31.655");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 49), 4), std::string("ZBR\0", 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 60), 9), "123456789");
    // The byte after the 9-byte serial field stays zero even when the serial text fills the field.
    EXPECT_EQ(r[69], 0);
}

TEST_F(Zebra, ScrambleIsUndoneFromFrontToBack) {
    // The bytes past "abc" are zero, yet they scramble too, so descramble must cover the whole
    // field.
    uint8_t f[ZEBRA_FIELD] = {'a', 'b', 'c'};
    zebra_scramble(f, 0x5A);
    EXPECT_EQ(f[0], 'a' ^ 0x5A);
    EXPECT_EQ(f[1], 'b' ^ 0x5A ^ f[0]);
    // f[3] was zero, so after scrambling it holds only the key XOR the previous scrambled byte.
    EXPECT_EQ(f[3], 0x5A ^ f[2]);
    descramble(f, 0x5A);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f)), "abc");
}

TEST_F(Zebra, PrintedConfigurationMasksSecrets) {
    // The block lists the interface's addresses from the kernel's tables:
    // none of the machine's.
    netns_test::FreshNetNamespace netns;
    const std::string data = "xx GET_VYR_CONFIG_INFO_ZPL yy";
    // The marker is found in the middle of the data.
    EXPECT_EQ(zebra_config_requested(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              1);
    // The marker runs from byte 3 to byte 26, so only the first 20 bytes do not hold it whole.
    EXPECT_EQ(zebra_config_requested(reinterpret_cast<const uint8_t*>(data.data()), 20), 0);
    g_params.passwd = "secret";
    char block[16384];
    int n = zebra_config_block(block, sizeof block);
    ASSERT_GT(n, 0);
    std::string b(block, static_cast<size_t>(n));
    EXPECT_EQ(b[0], '\x1f');
    // The password is masked as asterisks instead of printed.
    EXPECT_EQ(b.find("secret"), std::string::npos);
    EXPECT_NE(b.find("*****"), std::string::npos);
    EXPECT_NE(b.find("\nstat_ps_model = host board\n"), std::string::npos);
    EXPECT_NE(b.find("stat_hw_addr = 02:50:53:00:00:01\n"), std::string::npos);
    EXPECT_NE(b.find("stat_sw_version = 10.4.1\n"), std::string::npos);
    EXPECT_NE(b.find("stat_network = "), std::string::npos);
    // A 100-byte buffer cannot hold the block, so -1 is returned rather than a cut block.
    EXPECT_EQ(zebra_config_block(block, 100), -1);
}

}  // namespace
