// The ENPC responder: requests in receive buffers answered through a sender
// that records the reply packet, with a fake Epson printer port.  The codes'
// data, the reply's headers, cut datagrams, stale bytes, the password, the
// unlock window and the address settings.
#include "net/enpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/raw_frame.h"
#include "net/ipv4_config.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using kernel_fixture::g_now;
using Bytes = std::vector<uint8_t>;

using ipv4_text::addr;

// The device's own MAC: SetUp copies it into g_product.ethaddr0, each request is addressed to it,
// and tcpip, unlock and mac_and put it at the front of their data so the responder treats a set or
// reply as meant for this device.
const uint8_t ENPC_OWN_MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};
// The requester's source MAC. ReplyFrame checks that the reply goes back to it, and the unlock
// window is bound to it.
const uint8_t CLIENT_MAC[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
// A second MAC, used both as a foreign target inside set data and as a different requester, which
// are answered with 0x2000.
const uint8_t ENPC_OTHER_MAC[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};

// Stands in for g_port_top[0] as an Epson printer with model ET-1. Request code 0 returns state,
// and PORT_REQ_EPSON_STATUS copies status into the caller's buffer, or returns -1 when
// status_fails is set.
class FakeEpson : public PeripheralIO {
  public:
    FakeEpson() : PeripheralIO(0, 0, "fake") {
        snprintf(mfg, sizeof mfg, "EPSON");
        snprintf(mdl, sizeof mdl, "ET-1");
        snprintf(device_id, sizeof device_id, "MFG:EPSON;MDL:ET-1;");
    }
    // With 2 the class 2 reply to 0x0001 carries 1 in byte 8. With 1, code 0x0011 fails with
    // 0x00F0 and byte 2 of the 0x0000 reply becomes 0.
    int state = 2;
    std::string status = "@BDC ST2";
    bool status_fails = false;
    int request(int code, void* value) override {
        if (code == 0) return state;
        if (code == PORT_REQ_EPSON_STATUS) {
            if (status_fails) return -1;
            auto* b = static_cast<BufDesc*>(value);
            // The copy is clamped to the buffer's capacity. The 8 bytes of "@BDC ST2" fit whole,
            // which is why the 0x0012 reply reports length 8.
            b->length = std::min<int>(static_cast<int>(status.size()), b->capacity);
            memcpy(b->data, status.data(), static_cast<size_t>(b->length));
            return 0;
        }
        return PeripheralIO::request(code, value);
    }
};

struct EnpcSent {
    Bytes destination;
    Bytes packet;
};
// Every packet the responder handed to its sender since ask last cleared the list.
std::vector<EnpcSent> g_enpc_sent;
// Installed by SetUp through enpc_set_send. It keeps the 6-byte destination MAC and the whole
// packet, and returns 1 as a send that succeeded.
int enpc_record(const uint8_t* destination, const uint8_t* packet, int length) {
    g_enpc_sent.push_back({Bytes(destination, destination + 6), Bytes(packet, packet + length)});
    return 1;
}

struct Ask {
    char letter = 'Q';
    uint8_t klass = 0;
    uint16_t code = 0;
    Bytes data = {};
    const char* source = "198.51.100.1";
    const uint8_t* mac = CLIENT_MAC;
    int declared = -1;  // the header's data length; -1: the data's
};

// The reply to a request: its result and data, or none.
struct Answer {
    // Stays false when enpc_answer never called the sender. The other fields then keep their
    // defaults.
    bool replied = false;
    // What enpc_answer returned, such as ENPC_REPLIED or a restart or factory request, kept even
    // when nothing was sent.
    int flags = 0;
    uint16_t result = 0;
    Bytes data = {};
    // The whole IPv4 packet given to the sender. The ENPC message starts at byte 28, after 20
    // bytes of IP and 8 of UDP.
    Bytes packet;
};

// The value task_wait returned to the watch task. Tests set it to 0 first, so 0 afterwards means
// no news came.
uint32_t g_enpc_heard;

// Waits for the news of a new address.
void enpc_address_watch(intptr_t, intptr_t) {
    // The task stores what it woke with and exits, so each check needs a newly created watch task.
    g_enpc_heard = task_wait(EV_ADDR_LEASED, 0);
    task_exit();
}

// Runs the kernel on a board root. SetUp saves the globals the responder reads, installs the fake
// port, a fixed address and the recording sender, and TearDown puts everything back.
class Enpc : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        // The tests overwrite the parameters, product record and top port, so these copies are
        // restored in TearDown.
        saved_params_ = g_params;
        saved_product_ = g_product;
        saved_port_ = g_port_top[0];
        g_port_top[0] = &port_;
        memcpy(g_product.ethaddr0, ENPC_OWN_MAC, 6);
        g_product.hw_major = 1;
        g_product.hw_minor = 0;
        g_params.ip_addr = addr("198.51.100.2");
        g_params.ip_mask = addr("255.255.255.128");
        g_params.ip_gate = addr("198.51.100.1");
        // Cleared so AddressSettings can see what an ENPC set changes.
        g_params.ip_set_by = 0;
        g_params.ip_dhcp = g_params.ip_bootp = 0;
        g_params.passwd = "";
        g_ip_broadcast = addr("198.51.100.127");
        // No test starts with a window left open by the one before.
        g_enpc_unlock = {};
        g_enpc_sent.clear();
        enpc_set_send(enpc_record);
        g_now += 1000;  // past the previous test's rate limits
        // The frame buffer has RAW_BUFFER_SIZE alignment and is released by the Free deleter with
        // free, as aligned_alloc memory needs.
        buffer_.reset(static_cast<RxFrame*>(aligned_alloc(RAW_BUFFER_SIZE, sizeof(RxFrame))));
    }
    void TearDown() override {
        // The recorder is removed before the globals it served are restored.
        enpc_set_send(nullptr);
        g_port_top[0] = saved_port_;
        g_params = saved_params_;
        g_product = saved_product_;
        g_ip_broadcast = 0;
        g_enpc_unlock = {};
        KernelOn<BoardRoot>::TearDown();
    }
    // The request as the intake leaves it: the frame in a receive buffer,
    // the header offsets in its scratch words; the datagram cut to cut bytes
    // of ENPC message when given.
    Answer ask(const Ask& a, int cut = -1) {
        RxFrame* f = buffer_.get();
        // Zeroing clears every byte left by the previous request. Fields never set below, such as
        // the IP checksum and message bytes 10 and 11, are therefore 0.
        memset(f, 0, sizeof *f);
        uint8_t* e = f->frame;
        // Ethernet header: destination is the device, source the asking MAC, EtherType 0x0800
        // (byte 13 is 0 from the memset).
        memcpy(e, ENPC_OWN_MAC, 6);
        memcpy(e + 6, a.mac, 6);
        e[12] = 0x08;
        uint8_t* iph = e + 14;
        // IPv4 header of 20 bytes (0x45), TTL 64, protocol 17 (UDP).
        iph[0] = 0x45;
        iph[8] = 64;
        iph[9] = 17;
        uint32_t s = addr(a.source), d = g_params.ip_addr;
        memcpy(iph + 12, &s, 4);
        memcpy(iph + 16, &d, 4);
        uint8_t* udp = iph + 20;
        // Source port 40000 and destination 3289. ReplyFrame checks that the reply swaps them.
        udp[0] = 0x9c;
        udp[1] = 0x40;  // 40000
        udp[2] = 0x0c;
        udp[3] = 0xd9;  // 3289
        // ENPC message: "EPSON", letter, class, 0x55 at byte 7, code big-endian at 8 and 9, data
        // length big-endian at 12 and 13, data from 14.
        uint8_t* m = udp + 8;
        memcpy(m, "EPSON", 5);
        m[5] = static_cast<uint8_t>(a.letter);
        m[6] = a.klass;
        m[7] = 0x55;
        m[8] = static_cast<uint8_t>(a.code >> 8);
        m[9] = static_cast<uint8_t>(a.code);
        // declared can claim more data than is present. With declared 300, three data bytes and
        // cut 16, the responder is told of 300 bytes but given only 2.
        int declared = a.declared < 0 ? static_cast<int>(a.data.size()) : a.declared;
        m[12] = static_cast<uint8_t>(declared >> 8);
        m[13] = static_cast<uint8_t>(declared);
        if (!a.data.empty()) memcpy(m + 14, a.data.data(), a.data.size());
        // 14 bytes of Ethernet header, then 20 of IP, so UDP starts at 34.
        f->ip_offset = 14;
        f->udp_offset = 34;
        // The length covers only the ENPC message: 14 header bytes plus data. Cut replaces it, so
        // for tcpip(0x0004), which is 9 bytes, 14 + 8 drops the last flag byte.
        int length = cut >= 0 ? cut : 14 + static_cast<int>(a.data.size());
        g_enpc_sent.clear();
        Answer r;
        r.flags = enpc_answer(m, length);
        // No send call means no reply. The result and data keep their defaults.
        if (g_enpc_sent.empty()) return r;
        EXPECT_EQ(g_enpc_sent.size(), 1u);
        r.replied = true;
        r.packet = g_enpc_sent[0].packet;
        const uint8_t* p = r.packet.data();
        // Result at message byte 10, length at 12, data from 14 to the packet's end. The
        // expectation below checks that the stated length matches what was carried.
        r.result = get_be16(p + 28 + 10);
        r.data.assign(p + 28 + 14, p + r.packet.size());
        EXPECT_EQ(get_be16(p + 28 + 12), r.data.size());
        return r;
    }
    // A set of code 0x0010 for the device with these flags and addresses.
    static Bytes tcpip(uint16_t flags, const char* a = nullptr, const char* m = nullptr,
                       const char* g = nullptr, const uint8_t* mac = ENPC_OWN_MAC) {
        // A leading 0, the target MAC, the flags big-endian, then a, m and g as 4 bytes each in
        // addr's order. Null ones are skipped, so tcpip(0x0000) is 9 bytes and three addresses
        // make 21.
        Bytes d = {0};
        d.insert(d.end(), mac, mac + 6);
        d.push_back(static_cast<uint8_t>(flags >> 8));
        d.push_back(static_cast<uint8_t>(flags));
        for (const char* t : {a, m, g}) {
            if (!t) continue;
            uint32_t v = addr(t);
            const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
            d.insert(d.end(), b, b + 4);
        }
        return d;
    }
    // A set of code 0x0100: sub-command, seconds, password.
    static Bytes unlock(uint8_t sub, const std::string& password = "", uint16_t seconds = 0,
                        const uint8_t* mac = ENPC_OWN_MAC) {
        // MAC, sub-command, seconds and password length big-endian, then the password.
        // unlock(0x01, "secret") is 11 + 6 = 17 bytes, so a cut of 14 + 14 leaves 3 of the 6
        // password bytes.
        Bytes d(mac, mac + 6);
        d.push_back(sub);
        d.push_back(static_cast<uint8_t>(seconds >> 8));
        d.push_back(static_cast<uint8_t>(seconds));
        d.push_back(static_cast<uint8_t>(password.size() >> 8));
        d.push_back(static_cast<uint8_t>(password.size()));
        d.insert(d.end(), password.begin(), password.end());
        return d;
    }
    FakeEpson port_;
    PeripheralIO* saved_port_ = nullptr;
    ParamRecord saved_params_;
    ProductRecord saved_product_;
    // Deleter matching the aligned_alloc in SetUp.
    struct Free {
        void operator()(RxFrame* f) const { free(f); }
    };
    std::unique_ptr<RxFrame, Free> buffer_;
};

// The own MAC, then rest, then zeros up to total. mac_and({0, 1, 1}, 9) is exactly MAC plus 0, 1,
// 1.
Bytes mac_and(std::initializer_list<uint8_t> rest, int total) {
    Bytes b(ENPC_OWN_MAC, ENPC_OWN_MAC + 6);
    b.insert(b.end(), rest.begin(), rest.end());
    b.resize(static_cast<size_t>(total), 0);
    return b;
}

// Checks the reply's framing: IP length equal to the packet size, TTL 64, UDP, a header checksum
// that sums to zero, addresses and ports swapped, UDP length as packet minus 20, UDP checksum 0.
// The letter 'Q' comes back as 'q', '*' stays '*', and byte 7 is 0.
TEST_F(Enpc, ReplyFrame) {
    Answer r = ask({.letter = 'Q', .code = 0x0001});
    ASSERT_TRUE(r.replied);
    EXPECT_EQ(g_enpc_sent[0].destination, Bytes(CLIENT_MAC, CLIENT_MAC + 6));
    const uint8_t* p = r.packet.data();
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(get_be16(p + 2), r.packet.size());
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(static_cast<uint16_t>(~inet_sum(p, 20, 0)), 0);
    uint32_t src, dst;
    memcpy(&src, p + 12, 4);
    memcpy(&dst, p + 16, 4);
    EXPECT_EQ(src, addr("198.51.100.2"));
    EXPECT_EQ(dst, addr("198.51.100.1"));
    EXPECT_EQ(get_be16(p + 20), 3289);
    EXPECT_EQ(get_be16(p + 22), 40000);
    EXPECT_EQ(get_be16(p + 24), r.packet.size() - 20);
    EXPECT_EQ(get_be16(p + 26), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 28), 5), "EPSON");
    EXPECT_EQ(p[28 + 5], 'q');
    EXPECT_EQ(p[28 + 7], 0);
    EXPECT_EQ(ask({.letter = '*', .code = 0x0001}).packet[28 + 5], '*');
}

TEST_F(Enpc, EveryClass0And1Code) {
    Bytes identity(62, 0);
    memcpy(identity.data(), "EP000001ENPC", 12);
    identity[33] = 4;
    identity[35] = 1;
    identity[36] = 1;
    // Bytes 38 and 39 take the top two bytes of the software release.
    identity[38] = static_cast<uint8_t>(software_params.software_release >> 24);
    identity[39] = static_cast<uint8_t>(software_params.software_release >> 16);
    memcpy(identity.data() + 40, ENPC_OWN_MAC, 6);
    identity[49] = identity[53] = 1;
    identity[54] = 0x38;
    identity[61] = 3;
    // The 0x0010 reply carries the address, mask and gateway SetUp gave, after a leading 1 and the
    // MAC.
    Bytes tcpip_reply = {1};
    tcpip_reply.insert(tcpip_reply.end(), ENPC_OWN_MAC, ENPC_OWN_MAC + 6);
    for (uint8_t b : {0x80, 0, 198, 51, 100, 2, 255, 255, 255, 128, 198, 51, 100, 1, 0x80, 0x0F})
        tcpip_reply.push_back(b);
    Bytes model(317, 0);
    model[1] = 1;
    memcpy(model.data() + 2, "ET-1-000001", 11);
    Bytes epson(13, 0);
    memcpy(epson.data(), "EPSON", 5);
    struct Case {
        char letter;
        uint8_t klass;
        uint16_t code;
        uint16_t result;
        Bytes data;
    } cases[] = {
        {'Q', 0, 0x0000, 0xE000, identity},
        {'Q', 0, 0x0001, 0, {0, 0, 1, 0, 2, 0, 0xFF, 0xFF}},
        {'Q', 0, 0x0002, 0, {0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0}},
        {'Q', 0, 0x0003, 0, Bytes(256, 0)},
        {'Q', 0, 0x0006, 0,
         mac_and({3, 0, 0, 1, 1, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1}, 32)},
        {'S', 0, 0x0006, 0x1000, {}},
        {'Q', 0, 0x0007, 0,
         mac_and({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0x15, 0, 0, 0, 0, 0, 7, 0, 0, 0, 7},
                 28)},
        {'Q', 0, 0x0008, 0, mac_and({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, 30)},
        {'Q', 0, 0x0010, 0, tcpip_reply},
        {'Q', 0, 0x0011, 0, model},
        {'Q', 0, 0x0019, 0, mac_and({0, 1, 1}, 9)},
        {'Q', 0, 0x0040, 0, Bytes(46, 0)},
        {'Q', 0, 0x0080, 0, mac_and({}, 8)},
        {'Q', 0, 0x0100, 0, mac_and({}, 11)},
        {'Q', 0, 0x0123, 0xFFFF, {}},
        {'Q', 1, 0x0000, 0, {0x0F, 0x0F, 1, 0, 0x0F, 0, 0, 0}},
        {'Q', 1, 0x0001, 0, mac_and({1}, 7)},
        {'I', 1, 0x0001, 0x1000, {}},
        {'Q', 1, 0x0002, 0, mac_and({}, 9)},
        {'S', 1, 0x0002, 0x1000, {}},
        {'Q', 1, 0x0040, 0, epson},
        {'Q', 1, 0x0041, 0xFFFF, {}},
        {'Q', 2, 0x0099, 0xFFFF, {}},
    };
    // Each case must be answered with exactly its result and data. Unknown codes get 0xFFFF, and a
    // non-'Q' letter on a query-only code gets 0x1000 with no data.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.letter << " class " << int(c.klass) << " code " << std::hex << c.code);
        Answer r = ask({.letter = c.letter, .klass = c.klass, .code = c.code});
        ASSERT_TRUE(r.replied);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.data, c.data);
    }
    // Class 3 gets no reply at all, unlike class 2 code 0x0099, which is answered with 0xFFFF.
    EXPECT_FALSE(ask({.klass = 3}).replied);
    g_port_top[0] = saved_port_;  // no Epson printer: nothing is answered
    EXPECT_FALSE(ask({.code = 0x0001}).replied);
}

TEST_F(Enpc, Class2QueriesWithTheFakePort) {
    const std::string id = "MFG:EPSON;MDL:ET-1;";
    auto text = [](const Bytes& b, size_t from, size_t n) {
        return std::string(b.begin() + static_cast<long>(from),
                           b.begin() + static_cast<long>(from + n));
    };
    // A 5-byte head whose last byte is the ID's length plus 2 (19 + 2 = 21 here), then the device
    // ID, then "ET-1" with a NUL.
    Answer r = ask({.klass = 2, .code = 0x0000});
    ASSERT_EQ(r.data.size(), 5 + id.size() + 5);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 5),
              Bytes({1, 0, 1, 0, static_cast<uint8_t>(id.size() + 2)}));
    EXPECT_EQ(text(r.data, 5, id.size()), id);
    EXPECT_EQ(text(r.data, 5 + id.size(), 5), std::string("ET-1\0", 5));

    // The unnamed bytes of a later reply are 0, whatever the one before held.
    r = ask({.code = 0x0007});
    EXPECT_EQ(r.data, mac_and({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0,
                               0x15, 0,    0,    0,    0, 0, 7, 0, 0, 0, 7},
                              28));

    // First data byte 0 asks for the device ID, answered as 0x40, a big-endian length and the ID.
    // Byte 1 asks for the status, answered as 0x41.
    r = ask({.klass = 2, .code = 0x0011, .data = {0, 0, 0}});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.data[0], 0x40);
    EXPECT_EQ(get_be16(r.data.data() + 1), id.size());
    EXPECT_EQ(text(r.data, 3, id.size()), id);
    r = ask({.klass = 2, .code = 0x0012, .data = {1, 0, 0, 9}});
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 3), Bytes({0x41, 0, 8}));
    EXPECT_EQ(text(r.data, 3, 8), "@BDC ST2");
    r = ask({.klass = 2, .code = 0x0013, .data = {1, 0, 0}});
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), Bytes({0, 0x41, 0, 8}));
    // A selector of 2, or a query with only 2 data bytes, fails with 0x00F0.
    EXPECT_EQ(ask({.klass = 2, .code = 0x0011, .data = {2, 0, 0}}).result, 0x00F0);
    EXPECT_EQ(ask({.klass = 2, .code = 0x0011, .data = {0, 0}}).result, 0x00F0);
    // A query cut short by the datagram is what arrived.
    EXPECT_EQ(ask({.klass = 2, .code = 0x0011, .data = {0, 0, 0}, .declared = 300}, 16).result,
              0x00F0);
    // A failing status read gives 0x00F0 and no data, while 0x0010 still answers with a single 0.
    port_.status_fails = true;
    r = ask({.klass = 2, .code = 0x0011, .data = {1, 0, 0}});
    EXPECT_EQ(r.result, 0x00F0);
    EXPECT_TRUE(r.data.empty());
    r = ask({.klass = 2, .code = 0x0010});
    EXPECT_EQ(r.data, Bytes({0}));

    // 0x0001: the device ID is cut so that it and the model fit 492 bytes.
    std::string long_id = "MFG:EPSON;" + std::string(480, 'x');
    snprintf(port_.device_id, sizeof port_.device_id, "%s", long_id.c_str());
    r = ask({.klass = 2, .code = 0x0001});
    // The reply is 11 bytes plus 492. The ID gets 492 - 5 = 487 bytes and the model the last 5,
    // and byte 10 holds 487 + 2 truncated to 8 bits.
    ASSERT_EQ(r.data.size(), 11u + 492);
    EXPECT_EQ(r.data[8], 1);  // state 2
    EXPECT_EQ(r.data[10], static_cast<uint8_t>(492 - 5 + 2));
    EXPECT_EQ(text(r.data, 11 + 487, 5), std::string("ET-1\0", 5));

    port_.state = 1;
    EXPECT_EQ(ask({.klass = 2, .code = 0x0011, .data = {0, 0, 0}}).result, 0x00F0);
    EXPECT_EQ(ask({.klass = 2, .code = 0x0000}).data[2], 0);
}

TEST_F(Enpc, AddressSettings) {
    g_enpc_heard = 0;
    // The watch task runs until it waits, so it is ready to hear the set.
    task_create(enpc_address_watch, 0, 0, 0, "watch");
    run_ready();
    // The flags' low byte 4 comes back at data byte 8 and turns ip_dhcp on. The new address is
    // echoed at data bytes 9 to 12.
    Answer r = ask({.letter = 'S',
                    .code = 0x0010,
                    .data = tcpip(0x8004, "198.51.100.3", "255.255.255.0", "198.51.100.1")});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.data[0], 0);
    EXPECT_EQ(r.data[8], 4);
    EXPECT_EQ(Bytes(r.data.begin() + 9, r.data.begin() + 13), Bytes({198, 51, 100, 3}));
    EXPECT_EQ(g_params.ip_addr, addr("198.51.100.3"));
    EXPECT_EQ(g_params.ip_mask, addr("255.255.255.0"));
    EXPECT_EQ(g_params.ip_gate, addr("198.51.100.1"));
    EXPECT_EQ(g_params.ip_dhcp, 1);
    run_ready();  // the storing tasks
    EXPECT_EQ(g_params.ip_set_by, IP_SET_BY_ENPC);
    // Every task hears of the new address, as of a lease (Bonjour announces it).
    EXPECT_EQ(g_enpc_heard, EV_ADDR_LEASED);

    // The current address: only the mask and gateway change, no news.
    g_enpc_heard = 0;
    task_create(enpc_address_watch, 0, 0, 0, "watch");
    run_ready();
    // Reset so that a store caused by this set would show. It stays 0 because the address did not
    // change.
    g_params.ip_set_by = 0;
    r = ask({.letter = 'S',
             .code = 0x0010,
             .data = tcpip(0x8000, "198.51.100.3", "255.255.255.128", "198.51.100.4")});
    EXPECT_EQ(r.result, 0);
    run_ready();
    EXPECT_EQ(g_params.ip_set_by, 0);
    EXPECT_EQ(g_params.ip_mask, addr("255.255.255.128"));
    EXPECT_EQ(g_params.ip_gate, addr("198.51.100.4"));
    EXPECT_EQ(g_enpc_heard, 0u);

    // Each rejected set must leave address .3 and ip_dhcp 0. A foreign MAC gives 0x2000, bad
    // addresses give 0x1000, and a cut datagram gets no reply.
    struct Case {
        const char* name;
        Bytes data;
        int cut;
        bool replied;
        uint16_t result;
    } cases[] = {
        {"another device",
         tcpip(0x8000, "198.51.100.9", "255.255.255.0", "0.0.0.0", ENPC_OTHER_MAC), -1, true,
         0x2000},
        {"0.0.0.0", tcpip(0x8000, "0.0.0.0", "255.255.255.0", "0.0.0.0"), -1, true, 0x1000},
        {"a hole in the mask", tcpip(0x8000, "198.51.100.9", "255.0.255.0", "0.0.0.0"), -1, true,
         0x1000},
        {"a foreign gateway", tcpip(0x8000, "198.51.100.9", "255.255.255.0", "10.0.0.1"), -1, true,
         0x1000},
        {"addresses cut short", tcpip(0x8000, "198.51.100.9", "255.255.255.0", "0.0.0.0"), 14 + 20,
         false, 0},
        {"flags cut short", tcpip(0x0004), 14 + 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each time so that a set that wrongly applied its flags would show.
        g_params.ip_dhcp = 0;
        Answer a = ask({.letter = 'S', .code = 0x0010, .data = c.data}, c.cut);
        EXPECT_EQ(a.replied, c.replied);
        EXPECT_EQ(a.result, c.replied ? c.result : 0);
        EXPECT_TRUE(a.data.empty());
        EXPECT_EQ(g_params.ip_addr, addr("198.51.100.3"));
        EXPECT_EQ(g_params.ip_dhcp, 0);
    }
}

TEST_F(Enpc, PasswordAndUnlockWindow) {
    // A 17-character password is refused with 0x1000 and no restart. "secret" is stored and a
    // restart is requested.
    Answer r = ask({.letter = 'S', .code = 0x0100, .data = unlock(0x01, std::string(17, 'x'))});
    EXPECT_EQ(r.result, 0x1000);
    EXPECT_EQ(r.flags & ENPC_THEN_RESTART, 0);
    r = ask({.letter = 'S', .code = 0x0100, .data = unlock(0x01, "secret")});
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.flags & ENPC_THEN_RESTART, 0);
    ASSERT_STREQ(g_params.passwd, "secret");

    const Ask set = {.letter = 'S', .code = 0x0010, .data = tcpip(0x0000)};
    // With a password stored, a set without an open window is refused with 0x2000.
    EXPECT_EQ(ask(set).result, 0x2000);
    // A wrong password starts a one-second lockout.
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xF0, "secreT", 2)}).result,
              0x1000);
    // Within the second the right password is not compared.
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xF0, "secret", 2)}).result,
              0x1000);
    // After the second, an empty password and one longer than the stored one both fail, each
    // starting a new second.
    g_now += TICKS_PER_SECOND;
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xF0, "")}).result, 0x1000);
    g_now += TICKS_PER_SECOND;
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xF0, "secretsecret")}).result,
              0x1000);
    g_now += TICKS_PER_SECOND;
    // The right password with 2 seconds opens the window, and data byte 6 echoes sub-command 0xF0.
    r = ask({.letter = 'S', .code = 0x0100, .data = unlock(0xF0, "secret", 2)});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.data[6], 0xF0);
    // Inside the window only the same MAC and host may set. Two seconds later the window is
    // closed.
    EXPECT_EQ(ask(set).result, 0);
    Ask other_mac = set;
    other_mac.mac = ENPC_OTHER_MAC;
    EXPECT_EQ(ask(other_mac).result, 0x2000);
    Ask other_host = set;
    other_host.source = "198.51.100.9";
    EXPECT_EQ(ask(other_host).result, 0x2000);
    g_now += 2 * TICKS_PER_SECOND;
    EXPECT_EQ(ask(set).result, 0x2000);

    // A cut password is dropped; the restart and reset come after the reply.
    EXPECT_FALSE(
        ask({.letter = 'S', .code = 0x0100, .data = unlock(0xFF, "secret")}, 14 + 14).replied);
    // Without a password, 0xFF asks for a restart and 0xFE for a factory reset after the reply.
    // Another MAC gets 0x2000.
    g_params.passwd = "";
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xFF)}).flags,
              ENPC_REPLIED | ENPC_THEN_RESTART);
    EXPECT_EQ(ask({.letter = 'S', .code = 0x0100, .data = unlock(0xFE)}).flags,
              ENPC_REPLIED | ENPC_THEN_FACTORY);
    EXPECT_EQ(
        ask({.letter = 'S', .code = 0x0100, .data = unlock(0xFF, "", 0, ENPC_OTHER_MAC)}).result,
        0x2000);
}

TEST_F(Enpc, SourcesOutsideTheSubnet) {
    // A query from .130, outside the /25, is ignored. A set from there is answered once, then not
    // again until a second has passed.
    EXPECT_FALSE(ask({.letter = 'Q', .code = 0x0001, .source = "198.51.100.130"}).replied);
    const Ask set = {
        .letter = 'S', .code = 0x0010, .data = tcpip(0x0000), .source = "198.51.100.130"};
    EXPECT_TRUE(ask(set).replied);
    EXPECT_FALSE(ask(set).replied);
    g_now += TICKS_PER_SECOND;
    EXPECT_TRUE(ask(set).replied);
    // A multicast source is never answered.
    EXPECT_FALSE(ask({.letter = 'S', .code = 0x0001, .source = "224.0.0.1"}).replied);

    // A device without an address or mask yet is still found by a query:
    // the raw reply reaches the tool whatever the device's IP state.
    g_params.ip_addr = g_params.ip_mask = 0;
    // The broadcast goes with the address, and time moves past the one-second limit seen above.
    g_ip_broadcast = 0;
    g_now += TICKS_PER_SECOND;
    EXPECT_TRUE(ask({.letter = 'Q', .code = 0x0001, .source = "198.51.100.130"}).replied);
}

}  // namespace
