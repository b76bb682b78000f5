// The network USB device server against the simulated usbfs: requests over a
// socket pair, served by the dispatcher from the kernel context (reads find
// the request there, sends take one attempt), the URB engine stepped by hand.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "ports/usb/srv.h"
#include "ports/usb/treeparse.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bus byte sent in every request and expected in every notification.
constexpr int BUS = 2;  // bus 3's index

// The 24-byte reply header as six big-endian words, followed by length bytes of data.
struct UsbReply {
    uint32_t word0 = 0, command = 0, word2 = 0, length = 0, status = 0, error = 0;
    Bytes data;
};

// One server session sits on fds[0] of a socket pair. The test writes requests and reads replies
// on fds[1] and calls the dispatcher itself, so each request is served exactly when the test says.
class UsbSrv : public kernel_fixture::KernelOn<UsbBoardRoot> {
  protected:
    int fds[2] = {-1, -1};
    Connection* conn = nullptr;
    UsbSrvSession* s = nullptr;

    void SetUp() override {
        KernelOn::SetUp();
        // Non-blocking, so a read with nothing pending fails with EAGAIN at once; nothing_sent and
        // read_exact rely on this.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        // Buffers of 4 MiB let a whole 100000-byte request or reply fit in the socket in one
        // write, so no send is cut short.
        int size = 4 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        conn = conn_new();
        conn->sockfd = fds[0];
        conn->pfamily = AF_UNIX;
        conn->socktype = SOCK_STREAM;
        // Only slots 0 and 1 (ports 1 and 2) are exported; BoundsAndRefusals later withdraws slot
        // 0.
        for (int i = 0; i < USB_PORT_SLOTS; ++i) usb_srv_set_exported(i, i < 2);
        s = usb_srv_session_new(conn);
    }

    void TearDown() override {
        // Null when a test has already ended the session itself.
        if (s) usb_srv_session_end(s);
        // Every session, including each Other, must have been ended by now.
        EXPECT_EQ(usb_srv_session_count(), 0);
        conn_free(conn);
        close(fds[1]);
        // usb_sim_stats fails for a name not placed in this test, so only the devices that exist
        // are checked.
        for (const char* name : {"p1", "d2"}) {
            UsbSimStats st;
            if (usb_sim_stats(name, &st) == 0) {
                EXPECT_EQ(st.stale_records, 0) << name;
                EXPECT_EQ(st.open_files, 0) << name;  // every file was closed
            }
        }
        KernelOn::TearDown();
    }

    int devnum(const char* name) { return stats(name).devnum; }

    // Sends a request: the header, then the payload.
    void send(uint32_t command, const Bytes& payload, uint32_t word2 = 0x11223344,
              uint32_t length = 0) {
        // Header: a fixed first word, the command, word2 (echoed back in the reply, and used as a
        // transfer's tag), and the length of any extra payload. The payload may differ from
        // length, so malformed requests can be sent.
        Bytes b;
        append_be32(b, 0xa1b2c3d4);
        append_be32(b, command);
        append_be32(b, word2);
        append_be32(b, length);
        b.insert(b.end(), payload.begin(), payload.end());
        // The whole request goes out in one write, so the dispatcher finds all of it already
        // queued.
        ASSERT_EQ(write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    int request(uint32_t command, const Bytes& payload, uint32_t word2 = 0x11223344,
                uint32_t length = 0) {
        send(command, payload, word2, length);
        // The dispatcher's result: 0 for most commands, 1 for the device list, -1 when the session
        // ends.
        return usb_srv_dispatch(s);
    }

    // Returns false on EOF, or at once with EAGAIN when fewer than n bytes are queued; short reads
    // are joined.
    bool read_exact(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = recv(fds[1], p + got, n - got, MSG_DONTWAIT);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    }

    UsbReply reply() {
        UsbReply r;
        uint8_t h[24];
        if (!read_exact(h, 24)) {
            ADD_FAILURE() << "no reply";
            return r;
        }
        r.word0 = get_be32(h);
        r.command = get_be32(h + 4);
        r.word2 = get_be32(h + 8);
        r.length = get_be32(h + 12);
        r.status = get_be32(h + 16);
        r.error = get_be32(h + 20);
        // Header word 3 gives the count of data bytes that follow, e.g. 18 for a device
        // descriptor.
        r.data.resize(r.length);
        if (r.length && !read_exact(r.data.data(), r.length)) ADD_FAILURE() << "short data";
        return r;
    }

    // A second client's session beside the fixture's own.
    struct Other {
        int fds[2] = {-1, -1};
        Connection* conn = nullptr;
        UsbSrvSession* s = nullptr;
    };

    // type SOCK_SEQPACKET: every write of the session reaches the client as
    // one record.
    void other_start(Other* o, int type = SOCK_STREAM) {
        // With SOCK_SEQPACKET, each record the client reads is one write of the session. The
        // connection is still marked a stream, so the session behaves as it does over TCP.
        ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK, 0, o->fds), 0);
        o->conn = conn_new();
        o->conn->sockfd = o->fds[0];
        o->conn->pfamily = AF_UNIX;
        o->conn->socktype = SOCK_STREAM;
        o->s = usb_srv_session_new(o->conn);
    }

    // One request of the second session: its reply's status and errno.
    std::pair<uint32_t, uint32_t> other_request(Other* o, uint32_t command, const Bytes& payload) {
        Bytes b;
        // First word, word2 and length are all zero, so any payload is read by the command's own
        // size.
        for (uint32_t w : {0u, command, 0u, 0u}) append_be32(b, w);
        b.insert(b.end(), payload.begin(), payload.end());
        EXPECT_EQ(write(o->fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
        EXPECT_EQ(usb_srv_dispatch(o->s), 0) << command;
        uint8_t head[24];
        // Only the 24-byte header is read, so this suits only replies that carry no data.
        EXPECT_EQ(read(o->fds[1], head, 24), 24);
        return std::make_pair(get_be32(head + 16), get_be32(head + 20));
    }

    void other_end(Other* o) {
        // The session ends before its connection is freed.
        usb_srv_session_end(o->s);
        conn_free(o->conn);
        close(o->fds[1]);
    }

    bool nothing_sent() {
        uint8_t b;
        // True only when recv fails with EAGAIN; a queued byte or a closed peer both count as
        // something sent.
        return recv(fds[1], &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
    }

    // After a request that ends the session: the rest of it is dropped, so
    // that the next case starts on a stream in step; true when no reply came.
    bool ended_silently() {
        uint8_t sink[4096];
        // Drains fds[0], the server's end, discarding any request bytes the ended session left
        // unread.
        while (recv(fds[0], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        return nothing_sent();
    }

    // Command 3 on the device with configuration 1.
    UsbReply open(const char* name, uint8_t config = 1) {
        // Payload: device number, bus, configuration value and a trailing zero byte.
        EXPECT_EQ(request(3, {static_cast<uint8_t>(devnum(name)), BUS, config, 0}), 0);
        return reply();
    }

    Bytes transfer(int dev, uint8_t ep, uint8_t type, uint32_t in, uint32_t out,
                   const Bytes& bytes = {}) {
        // Device, bus, endpoint and transfer type (usbdevfs numbering: 0 isochronous, 2 control, 3
        // bulk), then IN and OUT lengths as big-endian words. The OUT bytes follow; for control
        // transfers they start with the 8-byte setup.
        Bytes p = {static_cast<uint8_t>(dev), BUS, ep, type};
        append_be32(p, in);
        append_be32(p, out);
        p.insert(p.end(), bytes.begin(), bytes.end());
        return p;
    }

    // The session's record of an opened device; null until the session has opened it.
    UsbSrvDevice* record(const char* name) { return usb_srv_find_dev(s, BUS, devnum(name)); }

    // Steps the URB engine until nothing more comes back.
    void reap_all(const char* name) {
        UsbSrvDevice* rec = record(name);
        ASSERT_NE(rec, nullptr);
        // At most 100 steps, so a poll that keeps returning a positive count cannot hang the test.
        for (int i = 0; i < 100 && usb_srv_poll(rec) > 0; ++i) {
        }
    }

    std::string log(const char* name) {
        std::ifstream in(root + "/sim/usb/" + name + ".log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Unlike the little-endian setup packet on the USB wire, each 16-bit field here is written high
// byte first.
Bytes setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type,
            request,
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
}

TEST(UsbSrvClock, ElapsedAcrossTheWrap) {
    // These cases are not plain b minus a modulo 2^32: a wrap from 0xfffffff0 to 0x10 counts 31,
    // not 32, and from 10 back to 5 counts 6.
    const struct {
        uint32_t a, b, want;
    } cases[] = {
        {5, 10, 5}, {10, 10, 0}, {0xfffffff0u, 0x10, 31}, {10, 5, 6}, {0, 0xffffffffu, 0xffffffffu},
    };
    for (const auto& c : cases) EXPECT_EQ(usb_srv_elapsed(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST_F(UsbSrv, HelloListOpenControlAndChunkedBulkTransfers) {
    start_tree("d2 port=2 pjl=off\n");
    // The hello's word2 becomes the session's client value and is echoed in the reply.
    ASSERT_EQ(request(1, {}, 0x5a5a0001), 0);
    UsbReply hello = reply();
    EXPECT_EQ(hello.command, 0x1001u);
    EXPECT_EQ(hello.word0, 0xa1b2c3d4u);
    EXPECT_EQ(hello.word2, 0x5a5a0001u);
    EXPECT_EQ(hello.data, (Bytes{0, 3, 0, 0, 0, 0xae}));
    EXPECT_EQ(s->client_value, 0x5a5a0001u);

    // Each reply's command is the request's with 0x1000 added: 1 gives 0x1001, 8 gives 0x1008, 21
    // gives 0x1015.
    ASSERT_EQ(request(2, {}), 1);
    UsbReply list = reply();
    // 23 bytes = 3 leading bytes plus one 20-byte entry (data[2]): device number, bus, and an
    // 18-byte device descriptor whose idVendor, at offset 8, is big-endian.
    ASSERT_EQ(list.length, 23u);
    EXPECT_EQ(list.data[0], 1);
    EXPECT_EQ(list.data[2], 20);
    EXPECT_EQ(list.data[3], devnum("d2"));
    EXPECT_EQ(list.data[4], BUS);
    EXPECT_EQ(list.data[5 + 8], 0x12);  // idVendor 0x1209, big-endian
    EXPECT_EQ(list.data[5 + 9], 0x09);

    UsbReply opened = open("d2");
    EXPECT_EQ(opened.status, 0u);
    // The simulator's log shows that opening resets the device, sets the configuration and claims
    // interface 0, in that order.
    std::string l = log("d2");
    EXPECT_NE(l.find("reset"), std::string::npos) << l;
    EXPECT_NE(l.find("set_configuration 1"), std::string::npos) << l;
    EXPECT_NE(l.find("claim 0"), std::string::npos) << l;

    // wLength 255 with 18 bytes taken back reaches the device as 18.
    ASSERT_EQ(request(8, transfer(devnum("d2"), 0x80, 2, 18, 8, setup(0x80, 6, 0x100, 0, 255))), 0);
    UsbReply desc = reply();
    EXPECT_EQ(desc.status, 0u);
    ASSERT_EQ(desc.data.size(), 18u);
    // Byte 1 of a USB descriptor is its type; 1 is a device descriptor.
    EXPECT_EQ(desc.data[1], 1);

    Bytes out(100000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    // Dispatch returns before the data reaches the device; the single reply, with length 0 for an
    // OUT transfer, only comes once the URBs are reaped.
    ASSERT_EQ(request(8, transfer(devnum("d2"), 0x01, 3, 0, 100000, out), 0x0b0b), 0);
    reap_all("d2");
    UsbReply written = reply();
    EXPECT_EQ(written.command, 0x1008u);
    EXPECT_EQ(written.word2, 0x0b0bu);
    EXPECT_EQ(written.status, 0u);
    EXPECT_EQ(written.length, 0u);
    EXPECT_EQ(received("d2"), std::string(out.begin(), out.end()));

    control("d2 fill 100000");
    ASSERT_EQ(request(8, transfer(devnum("d2"), 0x82, 3, 100000, 0), 0x0c0c), 0);
    reap_all("d2");
    UsbReply read = reply();
    EXPECT_EQ(read.word2, 0x0c0cu);
    EXPECT_EQ(read.status, 0u);
    ASSERT_EQ(read.length, 100000u);
    // Sampled every 9973 bytes against the k % 251 pattern of the simulator's fill.
    for (size_t k = 0; k < 100000; k += 9973) EXPECT_EQ(read.data[k], k % 251) << k;
    EXPECT_EQ(stats("d2").submitted_in, 2);  // a 65536-byte and a 34464-byte chunk
    // Two chunks still give just one reply.
    EXPECT_TRUE(nothing_sent());
}

// A reply's header and data leave in one write: sent apart over TCP, the data
// would wait for the client's delayed acknowledgement of the header.
TEST_F(UsbSrv, ReplyHeaderAndDataLeaveInOneWrite) {
    start_tree("d2 port=2 pjl=off\n");
    Other o;
    other_start(&o, SOCK_SEQPACKET);
    for (uint32_t command : {1u, 2u}) {  // hello, device list: both carry data
        SCOPED_TRACE(command);
        Bytes b;
        for (uint32_t w : {0u, command, 0u, 0u}) append_be32(b, w);
        ASSERT_EQ(write(o.fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
        ASSERT_GE(usb_srv_dispatch(o.s), 0);
        uint8_t record[4096];
        // One record must hold the whole reply: header plus data. A header written apart would
        // arrive as a 24-byte record of its own.
        ssize_t n = recv(o.fds[1], record, sizeof record, MSG_DONTWAIT);
        ASSERT_GE(n, 24);
        EXPECT_GT(get_be32(record + 12), 0u);
        EXPECT_EQ(static_cast<size_t>(n), 24 + get_be32(record + 12));
    }
    other_end(&o);
}

TEST_F(UsbSrv, UrbAnswerForms) {
    start_tree("d2 port=2 pjl=off\n");
    // A record with no device; the URBs below are built by hand and never reach the simulator.
    UsbSrvDevice rec;
    rec.session = s;
    const struct {
        uint32_t state;
        uint8_t type, endpoint;
        int status;
        uint32_t done;
        bool answered;
        uint32_t want_status, want_error, want_length;
    } cases[] = {
        {USBSRV_URB_DONE, USBDEVFS_URB_TYPE_BULK, 0x82, 0, 10, true, 0, 0, 10},
        {USBSRV_URB_DONE, USBDEVFS_URB_TYPE_BULK, 0x01, 0, 10, true, 0, 0, 0},
        {USBSRV_URB_DONE, USBDEVFS_URB_TYPE_BULK, 0x82, -EPIPE, 10, true, 3,
         static_cast<uint32_t>(-EPIPE), 0},
        {USBSRV_URB_DONE, USBDEVFS_URB_TYPE_INTERRUPT, 0x83, -EPIPE, 4, true, 0, 0, 4},
        {USBSRV_URB_SUBMIT_FAILED, USBDEVFS_URB_TYPE_BULK, 0x01, EINVAL, 0, true, 3, EINVAL, 0},
        {USBSRV_URB_CANCELLED, USBDEVFS_URB_TYPE_BULK, 0x82, 0, 10, true, 2, 32, 0},
        {USBSRV_URB_DONE, USBDEVFS_URB_TYPE_BULK, 0x82, -ESHUTDOWN, 0, true, 3, ESHUTDOWN, 0},
        {USBSRV_URB_DONE | USBSRV_URB_SILENT, USBDEVFS_URB_TYPE_BULK, 0x82, 0, 10, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto* u = new UsbSrvUrb;
        u->state = c.state;
        u->urb.type = c.type;
        u->urb.status = c.status;
        u->endpoint = c.endpoint;
        u->done = c.done;
        u->total = 10;
        u->data = static_cast<uint8_t*>(calloc(10, 1));
        // The reply's word2 is taken from these bytes, so the 9 in the last byte yields word2 9.
        u->word2[3] = 9;
        // Linked into the record's list, since usb_srv_urb_done must unlink and free the URB.
        Node::append(&rec.urbs, &u->link);
        EXPECT_EQ(usb_srv_urb_done(&rec, u), 0);
        EXPECT_TRUE(rec.urbs.empty());  // freed
        if (!c.answered) {
            EXPECT_TRUE(nothing_sent()) << std::hex << c.state;
            continue;
        }
        UsbReply r = reply();
        EXPECT_EQ(r.command, 0x1008u);
        EXPECT_EQ(r.word2, 9u);
        EXPECT_EQ(r.status, c.want_status) << std::hex << c.state << " " << c.status;
        EXPECT_EQ(r.error, c.want_error) << std::hex << c.state << " " << c.status;
        EXPECT_EQ(r.length, c.want_length) << std::hex << c.state << " " << c.status;
    }
}

TEST_F(UsbSrv, DeviceListKeyListIsCheckedOrDroppedWhole) {
    start_tree("d2 port=2 pjl=off\n");
    // A key list: 'S','E', a form byte, an entry count, then count entries of filler. 'H' entries
    // are 12 bytes and 'h' entries 22, so one 'H' needs length 16 and two 'h' need 48.
    auto keys = [](char form, int n, int entry) {
        Bytes b = {'S', 'E', static_cast<uint8_t>(form), static_cast<uint8_t>(n)};
        b.resize(4 + static_cast<size_t>(n * entry), 0x33);
        return b;
    };
    const struct {
        const char* what;
        Bytes payload;
        uint32_t length;
        int want;
    } cases[] = {
        {"H, one entry", keys('H', 1, 12), 16, 1},
        {"h, two entries", keys('h', 2, 22), 48, 1},
        {"no key list", {}, 0, 1},
        {"202 bytes: read and dropped", Bytes(202, 0x44), 202, 1},
        {"H, count does not fit the length", keys('H', 2, 12), 16, -1},
        {"wrong mark", Bytes{'S', 'X', 'H', 0}, 4, -1},
        {"unknown form", Bytes{'S', 'E', 'x', 0}, 4, -1},
        {"shorter than its length", Bytes{'S', 'E', 'H'}, 16, -1},
        {"too long to drop", Bytes(16, 0), 70000, -1},
    };
    for (const auto& c : cases) {
        send(2, c.payload, 0x11223344, c.length);
        int r = usb_srv_dispatch(s);
        EXPECT_EQ(r, c.want) << c.what;
        if (c.want < 0) {
            EXPECT_TRUE(ended_silently()) << c.what;
            continue;
        }
        // A list that is accepted, or dropped because it has no mark, still gets its one device.
        EXPECT_EQ(reply().data[0], 1) << c.what;
        // Command 16 echoes its payload; a matching echo shows that no key byte was left unread.
        ASSERT_EQ(request(16, {1, 2, 3, 4}), 0) << c.what;  // the stream is still in step
        EXPECT_EQ(reply().data, (Bytes{1, 2, 3, 4})) << c.what;
    }
}

TEST_F(UsbSrv, BoundsAndRefusals) {
    start_tree("p1 port=1 pjl=off\nd2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    int d2 = devnum("d2");
    const struct {
        const char* what;
        Bytes payload;
        int want;  // -1: the session ends
        uint32_t status, error;
    } cases[] = {
        {"IN length 0xffffffff", transfer(d2, 0x82, 3, 0xffffffffu, 0), -1, 0, 0},
        {"OUT length 2 MiB", transfer(d2, 0x01, 3, 0, 2u << 20), -1, 0, 0},
        {"control IN above 4096", transfer(d2, 0x80, 2, 4097, 8, setup(0x80, 6, 0x100, 0, 18)), -1,
         0, 0},
        {"5-byte setup", transfer(d2, 0x00, 2, 0, 5, Bytes{0, 9, 0, 1, 0}), 0, 3, 22},
        {"wLength above the data",
         transfer(d2, 0x00, 2, 0, 10,
                  [] {
                      // wLength 4 with only 2 data bytes after the setup.
                      Bytes b = setup(0x40, 1, 0, 0, 4);
                      b.insert(b.end(), {1, 2});
                      return b;
                  }()),
         0, 3, 22},
        {"isochronous", transfer(d2, 0x81, 0, 10, 0), 0, 3, 71},
        {"no such device", transfer(99, 0x01, 3, 0, 3, Bytes{1, 2, 3}), 0, 3, 19},
    };
    for (const auto& c : cases) {
        send(8, c.payload);
        int r = usb_srv_dispatch(s);
        EXPECT_EQ(r, c.want) << c.what;
        if (c.want < 0) {
            EXPECT_TRUE(ended_silently()) << c.what;
            continue;
        }
        UsbReply rep = reply();
        EXPECT_EQ(rep.status, c.status) << c.what;
        EXPECT_EQ(rep.error, c.error) << c.what;
    }
    // Configurations by value: d2 has only 1.
    for (uint8_t config : {0, 2}) {
        UsbReply r = open("d2", config);
        EXPECT_EQ(r.status, 3u);
        EXPECT_EQ(r.error, 22u);
    }
    // Only exported ports: p1's port is not.
    usb_srv_set_exported(0, 0);
    EXPECT_EQ(open("p1").error, 19u);
    ASSERT_EQ(request(18, {static_cast<uint8_t>(devnum("p1")), BUS}), 0);
    EXPECT_EQ(reply().error, 19u);
    // Commands that do not exist end the session without a reply.
    for (uint32_t command : {10u, 14u, 15u, 17u, 19u, 27u, 0u}) {
        EXPECT_EQ(request(command, {}), -1) << command;
        EXPECT_TRUE(nothing_sent()) << command;
    }
}

TEST_F(UsbSrv, ThirtyThirdQueuedTransferIsRefused) {
    start_tree("d2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    // Each IN waits for data the device never has, so none is answered yet; i is the tag in word2.
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(request(8, transfer(devnum("d2"), 0x82, 3, 64, 0), i), 0) << i;
    EXPECT_TRUE(nothing_sent());
    ASSERT_EQ(request(8, transfer(devnum("d2"), 0x82, 3, 64, 0), 32), 0);
    UsbReply r = reply();
    EXPECT_EQ(r.status, 3u);
    EXPECT_EQ(r.error, 12u);
}

TEST_F(UsbSrv, DevicesHeldElsewhereGetOnlyTheCachedDescriptors) {
    start_tree("p1 port=1 pjl=off\nd2 port=2 pjl=off\n");
    UsbDevice* p1 = usb_find_device(devnum("p1"), BUS);
    ASSERT_NE(p1, nullptr);
    // Set by hand: the session must then answer from the device's cached descriptors only.
    p1->flags |= USB_DEV_HELD;  // as a printer port holds it
    EXPECT_EQ(open("p1").error, 71u);
    for (uint32_t command : {4u, 5u, 12u, 13u}) {
        ASSERT_EQ(request(command, {static_cast<uint8_t>(devnum("p1")), BUS, 0}), 0) << command;
        UsbReply r = reply();
        EXPECT_EQ(r.status, 5u) << command;
        EXPECT_EQ(r.error, 12u) << command;
        if (command == 13) {
            // Command 13's payload has two bytes: drop the third.
            uint8_t b;
            // The leftover byte is still in the server's end of the socket and would skew the next
            // request.
            ASSERT_EQ(read(fds[0], &b, 1), 1);
        }
    }
    ASSERT_EQ(request(8, transfer(devnum("p1"), 0x80, 2, 18, 8, setup(0x80, 6, 0x100, 0, 18))), 0);
    UsbReply desc = reply();
    EXPECT_EQ(desc.status, 0u);
    ASSERT_EQ(desc.data.size(), 18u);
    EXPECT_EQ(desc.data[8], 0x12);  // idVendor big-endian
    // SET_CONFIGURATION needs the device itself, so it is refused while a GET_DESCRIPTOR is
    // answered from the cache.
    ASSERT_EQ(request(8, transfer(devnum("p1"), 0x00, 2, 0, 8, setup(0x00, 9, 1, 0, 0))), 0);
    UsbReply set = reply();
    EXPECT_EQ(set.status, 5u);
    EXPECT_EQ(set.error, 12u);
    p1->flags &= ~USB_DEV_HELD;
    // Gives back the reference held since usb_find_device, as the other tests here do.
    usb_device_ref(p1, -1);
}

// A descriptor request with no IN bytes gets an empty answer: no data is
// copied into the buffer that was never allocated.
TEST_F(UsbSrv, CachedDescriptorsWithoutInBytesAreEmpty) {
    start_tree("p1 port=1 pjl=off\n");
    UsbDevice* p1 = usb_find_device(devnum("p1"), BUS);
    ASSERT_NE(p1, nullptr);
    p1->flags |= USB_DEV_HELD;
    ASSERT_FALSE(p1->strings.empty());
    const UsbStringCache& cached = p1->strings.front();
    const struct {
        uint16_t value, index;
    } cases[] = {
        {0x0100, 0},
        {static_cast<uint16_t>(0x0300 | cached.index), static_cast<uint16_t>(cached.langid)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(
            request(8, transfer(devnum("p1"), 0x80, 2, 0, 8, setup(0x80, 6, c.value, c.index, 0))),
            0)
            << c.value;
        UsbReply r = reply();
        EXPECT_EQ(r.status, 0u) << c.value;
        EXPECT_TRUE(r.data.empty()) << c.value;
    }
    p1->flags &= ~USB_DEV_HELD;
    usb_device_ref(p1, -1);
}

TEST_F(UsbSrv, AnotherSessionsRefusedOpenLeavesTheHolderServed) {
    start_tree("d2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    Other other;
    other_start(&other);
    // Status 3 with error 19, while the holder's open stays in place.
    EXPECT_EQ(other_request(&other, 3, {static_cast<uint8_t>(devnum("d2")), BUS, 1, 0}),
              std::make_pair(3u, 19u));
    other_end(&other);
    // The holder's transfers still go to the device.
    ASSERT_EQ(request(8, transfer(devnum("d2"), 0x01, 3, 0, 4, Bytes{1, 2, 3, 4}), 0x0e), 0);
    reap_all("d2");
    UsbReply r = reply();
    EXPECT_EQ(r.word2, 0x0eu);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(received("d2"), std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(stats("d2").claims, 1);  // still the holder's one claim
}

// Commands 5, 12 and 13 act on the device file: on a device that another
// session holds they are refused and leave the holder's device alone.
TEST_F(UsbSrv, AnotherSessionsDeviceFileIsNotTouched) {
    start_tree("d2 port=2 pjl=off\n");
    Other other;
    other_start(&other);
    const uint8_t d2 = static_cast<uint8_t>(devnum("d2"));
    // The other session opens d2 first and so holds it.
    ASSERT_EQ(other_request(&other, 3, {d2, BUS, 1, 0}), std::make_pair(0u, 0u));  // the holder
    size_t resets = 0;
    // Counts each "reset" in the log; stepping past each match keeps the same one from being
    // counted twice.
    for (size_t at = 0; (at = log("d2").find("reset", at)) != std::string::npos; ++at) ++resets;
    for (uint32_t command : {5u, 12u, 13u}) {
        ASSERT_EQ(request(command, command == 13 ? Bytes{d2, BUS} : Bytes{d2, BUS, 0}), 0);
        UsbReply r = reply();
        EXPECT_EQ(r.status, 5u) << command;
        EXPECT_EQ(r.error, 12u) << command;
    }
    size_t after = 0;
    for (size_t at = 0; (at = log("d2").find("reset", at)) != std::string::npos; ++at) ++after;
    EXPECT_EQ(after, resets);
    // The holder's own commands still act.
    EXPECT_EQ(other_request(&other, 13, {d2, BUS}), std::make_pair(0u, 0u));
    other_end(&other);
}

TEST_F(UsbSrv, VanishedDeviceIsToldByTheSessionNotTheRescan) {
    start_tree("d2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    int d2 = devnum("d2");
    ASSERT_EQ(request(8, transfer(d2, 0x82, 3, 512, 0)), 0);
    control("d2 unplug");
    usb_tree_rescan();
    UsbSrvDevice* rec = usb_srv_find_dev(s, BUS, d2);
    ASSERT_NE(rec, nullptr);
    // The rescan marks the record gone, but only the session's own serve step tells the client.
    EXPECT_EQ(rec->gone, 1);
    EXPECT_TRUE(nothing_sent());  // the rescan only marked it
    ASSERT_EQ(usb_srv_serve_devices(s), 0);
    uint8_t n[18];
    ASSERT_TRUE(read_exact(n, 18));
    // An 18-byte notice: a 16-byte header whose word 3 says 2, then the device number and bus.
    EXPECT_EQ(get_be32(n), 1u);
    EXPECT_EQ(get_be32(n + 4), 17u);
    EXPECT_EQ(get_be32(n + 12), 2u);
    EXPECT_EQ(n[16], d2);
    EXPECT_EQ(n[17], BUS);
    EXPECT_TRUE(nothing_sent());  // the pending IN is never answered
    EXPECT_EQ(rec->device, nullptr);
    EXPECT_TRUE(rec->urbs.empty());
}

TEST_F(UsbSrv, DiscardedTransfersAreFreedOnlyOnceReaped) {
    start_tree("d2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    int d2 = devnum("d2");
    // The simulator now keeps discarded URBs until told "discard now", as a kernel may return them
    // late.
    control("d2 discard late");
    ASSERT_EQ(request(8, transfer(d2, 0x82, 3, 512, 0), 0x0a), 0);
    ASSERT_EQ(request(8, transfer(d2, 0x82, 3, 512, 0), 0x0b), 0);
    // Command 9 on the first: discarded, never answered.
    ASSERT_EQ(request(9, {0, 0, 0, 0x0a}), 0);
    EXPECT_EQ(reply().status, 0u);
    // Command 21 cancels the second: answered at once, kept until reaped.
    ASSERT_EQ(request(21, {static_cast<uint8_t>(d2), BUS, 1, 0}), 0);
    UsbReply cancelled = reply();
    EXPECT_EQ(cancelled.word2, 0x0bu);
    EXPECT_EQ(cancelled.status, 2u);
    EXPECT_EQ(cancelled.error, 32u);
    UsbReply configured = reply();
    EXPECT_EQ(configured.command, 0x1015u);
    EXPECT_EQ(configured.status, 0u);
    UsbSrvDevice* rec = record("d2");
    int held = 0;
    for (Node* n = rec->urbs.next; n != &rec->urbs; n = n->next) ++held;
    // Both discarded URBs stay linked, with their buffers, until the kernel gives them back.
    EXPECT_EQ(held, 2);
    control("d2 discard now");  // the kernel gives them back now
    reap_all("d2");
    EXPECT_TRUE(rec->urbs.empty());
    EXPECT_TRUE(nothing_sent());

    // An endpoint flushed while the device stays: the transfer fails with 108.
    ASSERT_EQ(request(8, transfer(d2, 0x82, 3, 512, 0), 0x0c), 0);
    control("d2 shutdown");
    reap_all("d2");
    UsbReply flushed = reply();
    EXPECT_EQ(flushed.word2, 0x0cu);
    EXPECT_EQ(flushed.status, 3u);
    // The device stays, so the failure is answered; a vanished device's transfers get no reply.
    EXPECT_EQ(flushed.error, 108u);

    // Command 11 stops a pending IN: cancelled once the kernel gives it back.
    control("d2 discard late");
    ASSERT_EQ(request(8, transfer(d2, 0x82, 3, 512, 0), 0x0d), 0);
    // The command's own reply comes at once; the cancelled IN is answered only after reaping.
    ASSERT_EQ(request(11, {static_cast<uint8_t>(d2), BUS, 0x82}), 0);
    EXPECT_EQ(reply().command, 0x100bu);
    control("d2 discard now");
    reap_all("d2");
    UsbReply stopped = reply();
    EXPECT_EQ(stopped.word2, 0x0du);
    EXPECT_EQ(stopped.status, 2u);
    EXPECT_EQ(stopped.error, 32u);
}

TEST_F(UsbSrv, ForcedReleaseIsSweptAndSessionEndGivesEverythingBack) {
    start_tree("p1 port=1 pjl=off\nd2 port=2 pjl=off\n");
    ASSERT_EQ(open("d2").status, 0u);
    int d2 = devnum("d2");
    // Release goes by port number and returns how many devices were taken from a session.
    EXPECT_EQ(usb_srv_force_release(1), 0);  // p1: no session holds it
    EXPECT_EQ(usb_srv_force_release(2), 1);
    // The sweep sends the notice and drops the record, closing its file.
    ASSERT_EQ(usb_srv_sweep(s), 0);
    uint8_t n[18];
    ASSERT_TRUE(read_exact(n, 18));
    EXPECT_EQ(get_be32(n + 4), 19u);
    EXPECT_EQ(n[16], d2);
    EXPECT_EQ(usb_srv_find_dev(s, BUS, d2), nullptr);
    EXPECT_EQ(stats("d2").open_files, 0);

    // Open d2 again and claim an interface of p1 (command 4): the session's
    // end closes both files and releases the claim.
    ASSERT_EQ(open("d2").status, 0u);
    ASSERT_EQ(request(4, {static_cast<uint8_t>(devnum("p1")), BUS, 0}), 0);
    EXPECT_EQ(reply().status, 0u);
    EXPECT_EQ(stats("p1").open_files, 1);
    ASSERT_EQ(request(23, {}), 0);
    // The claimed slots as a bit mask: slot 1 is bit 1, so the value is 2.
    EXPECT_EQ(reply().data, (Bytes{0, 0, 0, 2}));  // d2's slot 1 is claimed
    usb_srv_session_end(s);
    // Nulled so that TearDown does not end the session a second time.
    s = nullptr;
    EXPECT_EQ(stats("p1").open_files, 0);
    EXPECT_EQ(stats("d2").open_files, 0);
    UsbDevice* dev = usb_find_device(d2, BUS);
    ASSERT_NE(dev, nullptr);
    // Claiming succeeds again only because the session's end released the claim.
    EXPECT_EQ(usb_device_claim(dev, 0), 0);
    usb_device_ref(dev, -1);
}

}  // namespace
