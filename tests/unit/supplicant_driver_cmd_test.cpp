// The WLAN chip's private commands of the supplicant's nl80211 driver,
// through its ioctl seam: what reaches the chip's driver, and the report of
// a driver that keeps failing.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
using DriverIoctl = int (*)(int sock, unsigned long request, void* arg);
using DriverHanged = void (*)(void* ctx);
// The fixture installs fake_ioctl through this seam in SetUp and passes nullptr in TearDown, so
// every driver call below reaches the fake instead of the kernel.
void printsrv_driver_cmd_set_ioctl(DriverIoctl fn);
int printsrv_driver_cmd_send(int sock, const char* ifname, char* buf, size_t size,
                             DriverHanged hanged, void* ctx);
int printsrv_driver_set_ies(int sock, const char* ifname, const uint8_t* const ies[3],
                            const size_t lens[3], DriverHanged hanged, void* ctx);
int printsrv_driver_set_noa(int sock, const char* ifname, int count, int start, int duration,
                            DriverHanged hanged, void* ctx);
int printsrv_driver_set_ps(int sock, const char* ifname, int legacy_ps, int opp_ps, int ctwindow,
                           DriverHanged hanged, void* ctx);
}

namespace {

// What the chip's driver reads from ifr_data.
struct PrivCmd {
    // PrivCmd is laid out the way fake_ioctl reads ifr_data: a buffer pointer, then the used
    // length, then the total length.
    char* buf;
    int used_len;
    int total_len;
};

// Seen records one intercepted call. bytes keeps all total_len bytes, so whatever follows the
// first NUL is compared too.
struct Seen {
    unsigned long request;
    std::string ifname;
    std::string bytes;  // the whole buffer
    int used_len;
    int total_len;
};

std::vector<Seen> g_seen;
// fake_ioctl fails a call once the number of recorded calls exceeds g_fail_from. A value of 0
// therefore fails every call, and 1 << 30 lets every call in these tests succeed.
int g_fail_from = 1 << 30;  // calls from this index on fail
int g_hanged = 0;

// fake_ioctl records the request, the interface name and the whole command buffer before it
// decides the result, so failed calls are visible in g_seen as well.
int fake_ioctl(int, unsigned long request, void* arg) {
    const ifreq* ifr = static_cast<const ifreq*>(arg);
    const PrivCmd* cmd = reinterpret_cast<const PrivCmd*>(ifr->ifr_data);
    g_seen.push_back({request, ifr->ifr_name, std::string(cmd->buf, cmd->total_len), cmd->used_len,
                      cmd->total_len});
    return static_cast<int>(g_seen.size()) > g_fail_from ? -1 : 0;
}

// count_hanged also checks that the context handed to the driver comes back unchanged.
void count_hanged(void* ctx) {
    EXPECT_EQ(ctx, &g_hanged);
    ++g_hanged;
}

class DriverCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen.clear();
        g_fail_from = 1 << 30;
        g_hanged = 0;
        printsrv_driver_cmd_set_ioctl(fake_ioctl);
    }
    void TearDown() override { printsrv_driver_cmd_set_ioctl(nullptr); }
};

// The middle slot is null with length 0 and sends no command, so three slots make two calls. The
// slot index decides the kind number in the text: 1 for the first slot and 4 for the third.
TEST_F(DriverCmd, ElementBuffersGoEachWithTheirKindInTheirOwnBuffer) {
    const uint8_t beacon[] = {0xdd, 0x05, 0x50, 0x6f, 0x9a, 0x09, 0x00};
    const uint8_t assoc[] = {0xdd, 0x00};
    const uint8_t* ies[3] = {beacon, nullptr, assoc};
    const size_t lens[3] = {sizeof beacon, 0, sizeof assoc};
    ASSERT_EQ(printsrv_driver_set_ies(3, "wlan0", ies, lens, count_hanged, &g_hanged), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    // 0x89F1 is SIOCDEVPRIVATE + 1, the same request the NoA and power-save commands use.
    EXPECT_EQ(g_seen[0].request, 0x89F1u);
    EXPECT_EQ(g_seen[0].ifname, "wlan0");
    // The text, a NUL, the element bytes; the buffer is the elements' length + 20.
    std::string want0 = std::string("SET_AP_WPS_P2P_IE 1", 20) +
                        std::string(reinterpret_cast<const char*>(beacon), sizeof beacon);
    // The text "SET_AP_WPS_P2P_IE 1" has 19 characters plus a NUL, which makes 20. Adding the 7
    // beacon bytes gives 27, and both used_len and total_len must equal that figure.
    want0.resize(sizeof beacon + 20, '\0');
    EXPECT_EQ(g_seen[0].bytes, want0);
    EXPECT_EQ(g_seen[0].used_len, static_cast<int>(sizeof beacon + 20));
    EXPECT_EQ(g_seen[0].total_len, static_cast<int>(sizeof beacon + 20));
    // The third slot's two element bytes follow its 20-byte header directly.
    EXPECT_EQ(g_seen[1].bytes.substr(0, 22), std::string("SET_AP_WPS_P2P_IE 4\0\xdd\x00", 22));
    EXPECT_EQ(g_seen[1].total_len, static_cast<int>(sizeof assoc + 20));

    // The first failure ends the sequence.
    g_seen.clear();
    // With every call failing, set_ies returns -1 after the first command and does not attempt the
    // other two.
    g_fail_from = 0;
    const uint8_t* all[3] = {beacon, beacon, assoc};
    const size_t all_lens[3] = {sizeof beacon, sizeof beacon, sizeof assoc};
    EXPECT_EQ(printsrv_driver_set_ies(3, "wlan0", all, all_lens, count_hanged, &g_hanged), -1);
    EXPECT_EQ(g_seen.size(), 1u);
}

// The NoA and power-save commands use a fixed 248-byte buffer rather than one sized to their text.
// A -1 argument is printed into the text as it is.
TEST_F(DriverCmd, NoticeOfAbsenceAndPowerSaveIn248Bytes) {
    ASSERT_EQ(printsrv_driver_set_noa(3, "p2p0", 2, 100, 50, count_hanged, &g_hanged), 0);
    ASSERT_EQ(printsrv_driver_set_ps(3, "p2p0", 1, -1, 10, count_hanged, &g_hanged), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    for (const Seen& s : g_seen) {
        EXPECT_EQ(s.request, static_cast<unsigned long>(SIOCDEVPRIVATE + 1));
        EXPECT_EQ(s.used_len, 248);
        EXPECT_EQ(s.total_len, 248);
        EXPECT_EQ(s.ifname, "p2p0");
    }
    EXPECT_STREQ(g_seen[0].bytes.c_str(), "P2P_SET_NOA 2 100 50");
    EXPECT_STREQ(g_seen[1].bytes.c_str(), "P2P_SET_PS 1 -1 10");
    // A long interface name is cut to the kernel's size, never past it.
    char buf[16] = "X";
    // The 26-character name must arrive cut to IFNAMSIZ - 1 characters, leaving room for the
    // terminating NUL. No hang callback is given here.
    printsrv_driver_cmd_send(3, "an-interface-name-too-long", buf, sizeof buf, nullptr, nullptr);
    EXPECT_EQ(g_seen.back().ifname.size(), static_cast<size_t>(IFNAMSIZ - 1));
}

// Five failures in a row call the hang callback once and restart the count, so the tenth failure
// calls it again.
TEST_F(DriverCmd, FiveFailuresInARowReportHangedAndStartTheCountAgain) {
    char buf[32] = "CMD";
    auto send = [&] {
        return printsrv_driver_cmd_send(3, "wlan0", buf, sizeof buf, count_hanged, &g_hanged);
    };
    g_fail_from = 0;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(), -1);
    EXPECT_EQ(g_hanged, 0);
    send();
    EXPECT_EQ(g_hanged, 1);
    for (int i = 0; i < 4; ++i) send();
    EXPECT_EQ(g_hanged, 1);
    send();
    EXPECT_EQ(g_hanged, 2);
    // A success resets the count.
    for (int i = 0; i < 4; ++i) send();
    g_fail_from = 1 << 30;
    // This success after four failures clears the run, so the next four failures do not reach
    // five.
    EXPECT_EQ(send(), 0);
    g_fail_from = 0;
    for (int i = 0; i < 4; ++i) send();
    EXPECT_EQ(g_hanged, 2);
}

}  // namespace
