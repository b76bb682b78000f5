// The USB device tree over the simulated usbfs, and descriptor parsing of
// hostile configuration descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include <cstring>
#include <vector>

#include "board/board.h"
#include "ports/usb/descriptor.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration header of total length L followed by body.
Bytes config(Bytes body, uint8_t interfaces = 1) {
    Bytes c(9 + body.size());
    const uint8_t head[9] = {9, 2, 0, 0, interfaces, 1, 0, 0xc0, 50};
    memcpy(c.data(), head, sizeof head);
    if (!body.empty()) memcpy(c.data() + 9, body.data(), body.size());
    c[2] = static_cast<uint8_t>(c.size() & 0xff);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

const Bytes kPrinterIf = {9, 4, 0, 0, 2, 7, 1, 2, 0};
const Bytes kOutEp = {7, 5, 0x01, 2, 0x00, 0x02, 0};
const Bytes kInEp = {7, 5, 0x82, 2, 0x00, 0x02, 0};

Bytes cat_descriptors(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(UsbDescriptor, ConfigurationParseTable) {
    Bytes many_ifs;
    for (int i = 0; i < 33; ++i)
        many_ifs = cat_descriptors({many_ifs, {9, 4, static_cast<uint8_t>(i), 0, 0, 7, 1, 2, 0}});
    Bytes many_eps = {9, 4, 0, 0, 33, 7, 1, 2, 0};
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
    } cases[] = {
        {"printer interface with two endpoints",
         config(cat_descriptors({kPrinterIf, kOutEp, kInEp})), 0},
        {"class descriptors kept as extra bytes",
         config(cat_descriptors(
             {{4, 0x24, 1, 2}, kPrinterIf, {3, 0x21, 9}, kOutEp, {5, 0x25, 1, 2, 3}, kInEp})),
         0},
        {"zero-length descriptor", config(cat_descriptors({kPrinterIf, {0, 5}})), -1},
        {"one-byte descriptor at the end", config(cat_descriptors({kPrinterIf, {1}})), -1},
        {"descriptor longer than the rest", config(cat_descriptors({kPrinterIf, {20, 5, 1, 2}})),
         -1},
        {"interface descriptor too short", config(cat_descriptors({{5, 4, 0, 0, 1}})), -1},
        {"endpoint descriptor too short", config(cat_descriptors({kPrinterIf, {4, 5, 1, 2}})), -1},
        {"setting declaring 33 endpoints", config(many_eps), -1},
        {"configuration declaring 33 interfaces", config(kPrinterIf, 33), -1},
        {"33 interfaces present", config(many_ifs), -1},
        {"header shorter than 9 bytes", Bytes{8, 2, 8, 0, 1, 1, 0, 0}, -1},
        {"not a configuration descriptor", Bytes{9, 4, 9, 0, 1, 1, 0, 0xc0, 50}, -1},
        {"total length below its own header", Bytes{9, 2, 4, 0, 1, 1, 0, 0xc0, 50}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbConfig cfg;
        EXPECT_EQ(usb_parse_config(c.bytes.data(), c.bytes.size(), &cfg), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(cfg.interfaces.empty());
        }
    }
    // Where the extra bytes went.
    Bytes b = config(cat_descriptors(
        {{4, 0x24, 1, 2}, kPrinterIf, {3, 0x21, 9}, kOutEp, {5, 0x25, 1, 2, 3}, kInEp}));
    UsbConfig cfg;
    ASSERT_EQ(usb_parse_config(b.data(), b.size(), &cfg), 0);
    ASSERT_EQ(cfg.interfaces.size(), 1u);
    const UsbAltSetting& alt = cfg.interfaces[0].altsettings[0];
    EXPECT_EQ(cfg.extra.size(), 4u);
    EXPECT_EQ(alt.extra.size(), 3u);
    ASSERT_EQ(alt.endpoints.size(), 2u);
    EXPECT_EQ(alt.endpoints[0].extra.size(), 5u);
    EXPECT_EQ(alt.endpoints[1].bEndpointAddress, 0x82);
}

TEST(UsbDescriptor, TruncatedBufferNeverReadPastItsEnd) {
    Bytes full = config(cat_descriptors({kPrinterIf, kOutEp, kInEp}));
    // Every prefix either parses (it ends on a descriptor boundary) or is refused;
    // the sanitizer build catches any read beyond the prefix.
    for (size_t n = 0; n <= full.size(); ++n) {
        Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
        UsbConfig cfg;
        int r = usb_parse_config(prefix.data(), prefix.size(), &cfg);
        bool boundary = n == 9 || n == 18 || n == 25 || n == 32;
        EXPECT_EQ(r, boundary ? 0 : -1) << "prefix " << n;
    }
    UsbDeviceDescriptor d;
    uint8_t short_desc[17] = {18, 1};
    EXPECT_EQ(usb_parse_device_descriptor(short_desc, sizeof short_desc, &d), -1);
}

class UsbTree : public UsbBoardRoot {
  protected:
    UsbDevice* find_by_product(const char* product) {
        for (UsbDevice* d = usb_tree_next_device(nullptr); d; d = usb_tree_next_device(d))
            if (d->product == product) return d;
        return nullptr;
    }
};

TEST_F(UsbTree, PrinterIsFoundDescribedAndAssigned) {
    start_tree("p1 bus=3 port=1 mfg=Acme product=\"Laser 9\" serial=X1 protocols=1,2\n");
    UsbDevice* d = find_by_product("Laser 9");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->manufacturer, "Acme");
    EXPECT_EQ(d->serial, "X1");
    EXPECT_EQ(d->descriptor.idVendor, 0x1209);
    EXPECT_EQ(d->config_count, 1);
    EXPECT_EQ(usb_printer_protocol(d, 3), 2);
    EXPECT_EQ(usb_printer_protocol(d, 1), 1);
    EXPECT_EQ(usb_printer_protocol(d, 0), -1);
    EXPECT_EQ(d->port, 0);
    EXPECT_EQ(usb_port_device(0), d);
    EXPECT_EQ(d->fd, -1);  // closed after the scan
    EXPECT_EQ(d->refs, 1);
    // A second rescan adds nothing and keeps the assignment.
    EXPECT_EQ(usb_tree_rescan(), 0);
    EXPECT_EQ(usb_port_device(0), d);
    // Found by bus index and device number, with a reference.
    UsbDevice* f = usb_find_device(d->devnum, 2);
    EXPECT_EQ(f, d);
    EXPECT_EQ(d->refs, 2);
    usb_device_ref(d, -1);
    // Hubs are never accepted.
    int hubs = 0;
    for (UsbDevice* x = usb_tree_next_device(nullptr); x; x = usb_tree_next_device(x))
        if (x->descriptor.bDeviceClass == USB_CLASS_HUB) {
            ++hubs;
            EXPECT_EQ(usb_device_filter_accept(x), 0);
            EXPECT_EQ(x->port, -1);
        }
    EXPECT_EQ(hubs, 3);  // the three root hubs
}

TEST_F(UsbTree, TwoPrintersOnOneHubGetNumberPlusHubPort) {
    // Bus index 1, root port index 1 of map A is {1, 4}: number 1 + hub port index.
    start_tree("a bus=2 port=2 hub=1 product=A\nb bus=2 port=2 hub=3 product=B\n");
    UsbDevice* a = find_by_product("A");
    UsbDevice* b = find_by_product("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->port, 1);
    EXPECT_EQ(b->port, 3);
    int idx = -1;
    UsbDevice* hub = usb_find_parent_hub(a, &idx);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->descriptor.bDeviceClass, USB_CLASS_HUB);
    EXPECT_NE(hub->devnum, 1);
    EXPECT_EQ(idx, 0);
}

TEST_F(UsbTree, SecondPrinterOnTheSameNumberWaitsForTheSlot) {
    // Behind a hub on bus index 0, root port 0 ({0, -3}) every printer gets 0.
    start_tree("a bus=1 port=1 hub=1 product=A\nb bus=1 port=1 hub=2 product=B\n");
    UsbDevice* a = find_by_product("A");
    UsbDevice* b = find_by_product("B");
    ASSERT_TRUE(a && b);
    UsbDevice* first = usb_port_device(0);
    ASSERT_TRUE(first == a || first == b);
    UsbDevice* second = first == a ? b : a;
    EXPECT_EQ(second->port, -1);
    EXPECT_FALSE(second->flags & USB_DEV_ASSIGNED);
    EXPECT_EQ(usb_tree_rescan(), 0);
    EXPECT_EQ(second->port, -1);
    control(first == a ? "a unplug" : "b unplug");
    EXPECT_EQ(usb_tree_rescan(), 0);
    EXPECT_EQ(usb_port_device(0), second);
}

struct Removed {
    int calls = 0;
    UsbDevice* dev = nullptr;
};
void on_removal(void* ctx, UsbDevice* dev) {
    auto* r = static_cast<Removed*>(ctx);
    ++r->calls;
    r->dev = dev;
}

TEST_F(UsbTree, VanishedDeviceIsRetiredAndFreedAfterItsLastReference) {
    start_tree("p1 bus=3 port=1 product=P\n");
    UsbDevice* d = usb_port_device(0);
    ASSERT_NE(d, nullptr);
    Removed removed;
    usb_device_set_callbacks(d, nullptr, on_removal, &removed);
    ASSERT_EQ(usb_device_ref(d, 1), 2);  // a holder's reference
    control("p1 unplug");
    EXPECT_EQ(usb_tree_rescan(), 0);
    EXPECT_EQ(removed.calls, 1);
    EXPECT_EQ(removed.dev, d);
    EXPECT_EQ(usb_port_device(0), nullptr);
    EXPECT_FALSE(d->flags & USB_DEV_LIVE);
    EXPECT_EQ(usb_tree_retired_count(), 1);
    EXPECT_EQ(usb_device_ref(d, 0), 1);  // only the holder's reference is left
    EXPECT_EQ(usb_find_device(d->devnum, 2), nullptr);
    EXPECT_EQ(usb_tree_rescan(), 0);
    EXPECT_EQ(usb_tree_retired_count(), 1);  // still referenced
    EXPECT_EQ(usb_device_ref(d, -1), 0);
    EXPECT_EQ(usb_device_ref(d, 1), 0);  // a device down to 0 cannot be taken again
    control("p1 plug");                  // back with a new device number
    EXPECT_EQ(usb_tree_rescan(), 1);
    EXPECT_EQ(usb_tree_retired_count(), 0);
    ASSERT_NE(usb_port_device(0), nullptr);
    EXPECT_EQ(usb_port_device(0)->product, "P");
}

TEST_F(UsbTree, NonLatinCharactersReadAsQuestionMarks) {
    // Latin-1 characters keep their low byte; anything beyond becomes '?'.
    start_tree("p1 product=\"Drücker 打印机\"\n");
    ASSERT_NE(usb_port_device(0), nullptr);
    EXPECT_EQ(usb_port_device(0)->product,
              "Dr\xfc"
              "cker ???");
}

TEST_F(UsbTree, MalformedDescriptorsOfADeviceLeaveItWithoutConfigurations) {
    // An endpoint descriptor claiming 40 bytes inside a 25-byte configuration.
    start_tree(
        "bad bus=3 port=1 product=Bad config=09021900010100c032090400000107010200280501020002\n"
        "good bus=3 port=2 product=Good\n");
    UsbDevice* bad = find_by_product("Bad");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->config_count, 0);
    EXPECT_EQ(usb_printer_protocol(bad, 3), -1);
    ASSERT_NE(find_by_product("Good"), nullptr);
    EXPECT_EQ(usb_printer_protocol(find_by_product("Good"), 3), 2);
}

TEST_F(UsbTree, DevfsPathNamingAnEmptyDirectoryFallsBack) {
    place("p1\n");
    ASSERT_EQ(usb_sim_start(), 0);
    mkdir((root + "/empty").c_str(), 0755);
    setenv("USB_DEVFS_PATH", "/empty", 1);
    ASSERT_EQ(usb_tree_init(), 0);
    EXPECT_EQ(usb_tree_devfs_dir(), "/dev/bus/usb");
    EXPECT_EQ(usb_tree_rescan(), 4);  // three root hubs and the printer
}

TEST_F(UsbTree, BoardWithoutMapAssignsNoPortNumbers) {
    usb_tree_set_board(usb_port_map_for_board(999, 1), 999);
    start_tree("p1\n");
    EXPECT_EQ(usb_port_device(0), nullptr);
    EXPECT_EQ(usb_port_map_for_board(303, 2), usb_port_map_for_board(297, 1));
    EXPECT_NE(usb_port_map_for_board(303, 3), usb_port_map_for_board(303, 2));
}

TEST_F(UsbTree, NoUsbfsWithoutPlacement) {
    EXPECT_EQ(usb_tree_init(), -1);
}

// The simulated usbfs node behaves as the kernel's: readiness through the
// descriptor, discard reaped with -ENOENT, ENODEV after an unplug.
TEST_F(UsbTree, SimulatedNodeReportsFinishedUrbsAsWritable) {
    start_tree("p1 pjl=off\n");
    UsbDevice* d = usb_port_device(0);
    ASSERT_NE(d, nullptr);
    int fd = dev_open(d->path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto writable = [fd] {
        fd_set w;
        FD_ZERO(&w);
        FD_SET(fd, &w);
        struct timeval tv = {0, 0};
        return select(fd + 1, nullptr, &w, nullptr, &tv) == 1;
    };
    unsigned ifno = 0;
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_CLAIMINTERFACE, &ifno), 0);
    EXPECT_FALSE(writable());
    uint8_t in_buf[64];
    usbdevfs_urb in = {};
    in.type = USBDEVFS_URB_TYPE_BULK;
    in.endpoint = 0x82;
    in.buffer = in_buf;
    in.buffer_length = sizeof in_buf;
    in.usercontext = &in;
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_SUBMITURB, &in), 0);
    EXPECT_FALSE(writable());  // nothing to read back yet
    char data[] = "hello";
    usbdevfs_urb out = {};
    out.type = USBDEVFS_URB_TYPE_BULK;
    out.endpoint = 0x01;
    out.buffer = data;
    out.buffer_length = 5;
    out.usercontext = &out;
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_SUBMITURB, &out), 0);
    EXPECT_TRUE(writable());
    void* got = nullptr;
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), 0);
    EXPECT_EQ(got, &out);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.actual_length, 5);
    EXPECT_EQ(received("p1"), "hello");
    EXPECT_FALSE(writable());
    EXPECT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), -1);
    EXPECT_EQ(errno, EAGAIN);
    control("p1 back ab\\x00c");
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), 0);
    EXPECT_EQ(got, &in);
    EXPECT_EQ(in.actual_length, 4);
    EXPECT_EQ(memcmp(in_buf, "ab\0c", 4), 0);
    // Discarded: reaped with -ENOENT.
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_SUBMITURB, &in), 0);
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_DISCARDURB, &in), 0);
    EXPECT_TRUE(writable());
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), 0);
    EXPECT_EQ(in.status, -ENOENT);
    // Unplugged: pending URBs finish, then ENODEV; the node stays ready.
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_SUBMITURB, &in), 0);
    control("p1 unplug");
    EXPECT_TRUE(writable());
    ASSERT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), 0);
    EXPECT_EQ(in.status, -ESHUTDOWN);
    EXPECT_EQ(dev_ioctl(fd, USBDEVFS_REAPURBNDELAY, &got), -1);
    EXPECT_EQ(errno, ENODEV);
    usbdevfs_connectinfo ci;
    EXPECT_EQ(dev_ioctl(fd, USBDEVFS_CONNECTINFO, &ci), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_TRUE(writable());
    dev_close(fd);
}

}  // namespace

namespace {

// The mounts that would show a usbfs mount by the program: any mount of a
// usbfs, or any mount point within the board root.  Other mounts (network
// namespaces made by tests running in parallel) come and go and do not count.
std::string usb_mounts(const std::string& board) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.find(" usbfs ") != std::string::npos ||
            line.find(" - usbdevfs ") != std::string::npos || line.find(board) != std::string::npos)
            kept += line + "\n";
    }
    return kept;
}

// The host board lays out its simulated usbfs and never mounts or unmounts.
TEST_F(UsbTree, HostBoardNeverMounts) {
    std::string before = usb_mounts(root);
    EXPECT_EQ(board_usbfs_mount(), -1);  // no placement: no usbfs
    place("p1\n");
    EXPECT_EQ(board_usbfs_mount(), 0);
    board_usbfs_unmount();
    board_usbfs_unmount();
    EXPECT_EQ(usb_mounts(root), before);
    EXPECT_TRUE(std::ifstream(root + "/dev/bus/usb/003/002").good());
}

}  // namespace
