// Simulated Ethernet PHY ("/dev/mii", reached through dev_mii_open): the MII
// registers of a plain 10/100 PHY with auto-negotiation, since a veth has no
// registers of its own.
//
// The link follows the interface's carrier: the veth is "running" while both
// of its ends are up, so a test that takes the client end down takes the
// simulated link down too.  The board file <root>/sim/phy, read on every
// request, can change what the PHY reports (one word; missing means
// "100full"):
//   100full, 100half, 10full, 10half   negotiated with a partner of that mode
//   forced-100full, forced-10half, ... auto-negotiation off, mode forced
//   negotiating                        link up, negotiation not complete
//   down                               no link, whatever the carrier
//   absent                             no PHY: every request fails
// The board file <root>/sim/phy_regs, when present, sets registers outright
// (lines "<register> <value>", numbers in C notation), for PHYs of other
// makes; they win over what the PHY would report and over writes.  Writes to
// the vendor registers 16..31 are kept; a reset through register 0 completes
// at once.  Writes are logged to <root>/sim/phy.log as "write <reg> <value>".
#include <fcntl.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/sim/sim_device.h"

namespace {

constexpr uint16_t SIM_PHY_ADDR = 1;
constexpr uint16_t SIM_PHY_ID1 = 0x0050;  // an identifier no vendor decode knows
constexpr uint16_t SIM_PHY_ID2 = 0x5311;

struct PhyMode {
    bool absent = false;
    bool forced_down = false;
    bool autoneg = true;
    bool negotiating = false;
    bool speed100 = true;
    bool full = true;
};

PhyMode read_mode() {
    PhyMode m;
    char word[32] = "";
    if (FILE* f = fopen(board_path("/sim/phy").c_str(), "r")) {
        if (fscanf(f, "%31s", word) != 1) word[0] = '\0';
        fclose(f);
    }
    std::string w = word;
    if (w == "absent") m.absent = true;
    if (w == "down") m.forced_down = true;
    if (w == "negotiating") m.negotiating = true;
    if (w.rfind("forced-", 0) == 0) {
        m.autoneg = false;
        w = w.substr(7);
    }
    if (w.rfind("10", 0) == 0 && w.rfind("100", 0) != 0) m.speed100 = false;
    if (w.find("half") != std::string::npos) m.full = false;
    return m;
}

// The interface's carrier (IFF_RUNNING) in the board's namespace.
bool carrier(const char* ifname) {
    ifreq ifr{};
    size_t length = strnlen(ifname, sizeof ifr.ifr_name);
    if (length == sizeof ifr.ifr_name) return false;  // no interface has so long a name
    memcpy(ifr.ifr_name, ifname, length);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int r = ::ioctl(s, SIOCGIFFLAGS, &ifr);
    close(s);
    return r == 0 && (ifr.ifr_flags & IFF_RUNNING);
}

// Register values set outright by <root>/sim/phy_regs; -1 where none is set.
void read_overrides(int32_t out[32]) {
    for (int i = 0; i < 32; ++i) out[i] = -1;
    FILE* f = fopen(board_path("/sim/phy_regs").c_str(), "r");
    if (!f) return;
    char line[80];
    while (fgets(line, sizeof line, f)) {
        char* end = nullptr;
        long r = strtol(line, &end, 0);
        if (end == line || r < 0 || r > 31) continue;
        char* value_end = nullptr;
        long v = strtol(end, &value_end, 0);
        if (value_end == end) continue;
        out[r] = static_cast<int32_t>(v & 0xffff);
    }
    fclose(f);
}

bool interface_exists(const char* ifname) {
    return if_nametoindex(ifname) != 0;
}

// Vendor registers written by the program; they outlive each descriptor.
uint16_t vendor[32];

struct PhySim : ControlSimDevice {
    uint16_t reg(const PhyMode& m, bool link, int r) {
        int32_t set[32];
        read_overrides(set);
        if (set[r] >= 0) return static_cast<uint16_t>(set[r]);
        return computed(m, link, r);
    }

    uint16_t computed(const PhyMode& m, bool link, int r) {
        // The partner's abilities: the selected mode and the slower ones.
        uint16_t partner = 0x0001;
        if (m.speed100)
            partner |= m.full ? 0x01e0 : 0x00e0;
        else
            partner |= m.full ? 0x0060 : 0x0020;
        switch (r) {
            case MII_BMCR:
                if (m.autoneg) return BMCR_ANENABLE;
                return static_cast<uint16_t>((m.speed100 ? BMCR_SPEED100 : 0) |
                                             (m.full ? BMCR_FULLDPLX : 0));
            case MII_BMSR: {
                uint16_t v = 0x7800 | BMSR_ANEGCAPABLE | BMSR_ERCAP;
                if (link) v |= BMSR_LSTATUS;
                if (link && m.autoneg && !m.negotiating) v |= BMSR_ANEGCOMPLETE;
                return v;
            }
            case MII_PHYSID1:
                return SIM_PHY_ID1;
            case MII_PHYSID2:
                return SIM_PHY_ID2;
            case MII_ADVERTISE:
                return 0x01e1;
            case MII_LPA:
                return link && m.autoneg && !m.negotiating
                           ? static_cast<uint16_t>(partner | LPA_LPACK)
                           : 0;
            case 17:  // vendor status: bit 10 the link
                return static_cast<uint16_t>(vendor[17] | (link ? 0x0400 : 0));
            default:
                return r >= 16 && r < 32 ? vendor[r] : 0;
        }
    }

    int ioctl(int, unsigned long request, void* arg) override {
        auto* ifr = static_cast<ifreq*>(arg);
        if (!ifr) {
            errno = EFAULT;
            return -1;
        }
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, ifr->ifr_name, IFNAMSIZ);
        PhyMode m = read_mode();
        if (!interface_exists(name)) {
            errno = ENODEV;
            return -1;
        }
        if (m.absent) {
            errno = EOPNOTSUPP;
            return -1;
        }
        auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr->ifr_ifru);
        bool link = !m.forced_down && carrier(name);
        switch (request) {
            case SIOCGMIIPHY:
                mii->phy_id = SIM_PHY_ADDR;
                mii->val_out = reg(m, link, mii->reg_num & 0x1f);
                return 0;
            case SIOCGMIIREG:
                if (mii->phy_id != SIM_PHY_ADDR) {
                    mii->val_out = 0xffff;  // nothing answers at that address
                    return 0;
                }
                mii->val_out = reg(m, link, mii->reg_num & 0x1f);
                return 0;
            case SIOCSMIIREG: {
                int r = mii->reg_num & 0x1f;
                if (r >= 16) vendor[r] = mii->val_in;
                if (FILE* f = fopen(board_path("/sim/phy.log").c_str(), "a")) {
                    fprintf(f, "write %d 0x%04x\n", r, mii->val_in);
                    fclose(f);
                }
                return 0;  // a reset through register 0 completes at once
            }
            default:
                errno = ENOTTY;
                return -1;
        }
    }
};

int phy_open(std::string_view path, int, SimDevice** dev) {
    return sim_open_control(path, "/dev/mii", new PhySim, dev);
}

const SimDriver phy_driver = {"/dev/mii", phy_open};

}  // namespace

void phy_sim_register() {
    sim_register(&phy_driver);
}
