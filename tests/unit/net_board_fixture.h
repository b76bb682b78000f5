// A board on the network for the address tests (ARP and link-local, DHCP and
// BOOTP, IPv4 settings): address text helpers, the board's own MAC and
// another host's, and a fixture on the fake-tick kernel that gives the board
// that MAC and a link with no wait, and puts the settings, the network state
// and the MAC of before back at the end of each test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/param_record.h"
#include "core/product.h"
#include "net/arp.h"
#include "net/netif.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/ipv4_text.h"
#include "tests/unit/kernel_fixture.h"

namespace net_board {

inline const uint8_t OWN_MAC[6] = {0x02, 0x50, 0x53, 0x00, 0x00, 0x01};
inline const uint8_t OTHER_MAC[6] = {0x00, 0x16, 0x3e, 0x11, 0x22, 0x33};

using ipv4_text::addr;
using ipv4_text::text;

// Link-local addresses on, Bonjour off (its task is not the subject), no
// gateway; ARP's own state fresh at the end.
class NetBoard : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn::SetUp();
        saved_params_ = g_params;
        saved_net_ = g_net;
        memcpy(saved_mac_, g_product.ethaddr0, 6);
        memcpy(g_product.ethaddr0, OWN_MAC, 6);
        g_params.ip_zconf = 1;
        g_params.bonjour = 0;
        g_params.ip_gate = 0;
        g_net.wlan_state = WLAN_ACTIVE;  // no link wait: the PHY is not the subject
    }
    void TearDown() override {
        KernelOn::TearDown();
        arp_set_output(nullptr);
        arp_static_init();
        g_params = saved_params_;
        g_net = saved_net_;
        memcpy(g_product.ethaddr0, saved_mac_, 6);
    }

    // The newest value of key in the stored settings, "" when none.
    std::string stored(const std::string& key) {
        std::string image = get("/etc/params.dat"), value;
        for (size_t p = 0; p < image.size() && image[p] != '\xff';) {
            size_t k = image.find('\0', p);
            if (k == std::string::npos) break;
            size_t v = image.find('\0', k + 1);
            if (v == std::string::npos) break;
            if (k - p == key.size() && image.compare(p, k - p, key) == 0)
                value = image.substr(k + 1, v - k - 1);
            p = v + 1;
        }
        return value;
    }

  private:
    ParamRecord saved_params_;
    NetRuntime saved_net_;
    uint8_t saved_mac_[6];
};

}  // namespace net_board
