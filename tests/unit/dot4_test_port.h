// A lower port for IEEE 1284.4 session tests and the session's fuzz target:
// it records every byte the session writes and, unless the test speaks for
// the printer itself, hands them to the simulated printer's 1284.4 peer,
// whose answers come back through the port's receive ring.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board/sim/dot4_sim_peer.h"
#include "board/wire.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

class Dot4TestPort : public PeripheralIO {
  public:
    Dot4TestPort(const std::string& variant, int port_type = PORT_TYPE_USB)
        : PeripheralIO(0, 0, "dot4test") {
        type = port_type;
        connected = 1;
        std::string id =
            variant.find(':') == std::string::npos ? dot4_sim_device_id(variant) : variant;
        snprintf(device_id, sizeof device_id, "%s", id.c_str());
        scan_device_id(this);
        if (variant.find(':') == std::string::npos) {
            Dot4SimLinks links;
            links.deliver = [this](const uint8_t* p, size_t n) {
                printed.append(reinterpret_cast<const char*>(p), n);
            };
            links.send = [this](const std::string& s) { inject(s); };
            links.log = [this](const std::string& line) { peer_log += line + "\n"; };
            peer = dot4_sim_create(variant, links);
        }
    }

    // --- The printer ---
    std::shared_ptr<Dot4SimPeer> peer;  // null: the test answers for the printer
    bool refuse = false;                // enqueue refuses every buffer
    bool hold = false;                  // enqueue keeps buffers unread, as a USB port's queue does
    std::vector<BufDesc> held;
    std::string pending;  // printer bytes that wait for ring space

    // --- What it was given ---
    std::string written;  // every byte the session wrote
    std::string printed;  // print-channel data the peer handed to the printer core
    std::string peer_log;
    std::vector<int> ecp_channels;
    int refused = 0;

    // Printer bytes: into the ring as far as it has room, the rest later.
    void inject(const std::string& bytes) {
        pending += bytes;
        move_pending();
    }
    void move_pending() {
        int n = rx_ring_put(&rx, reinterpret_cast<const uint8_t*>(pending.data()),
                            static_cast<int>(pending.size()));
        pending.erase(0, static_cast<size_t>(n));
    }
    void poll() override { move_pending(); }
    int is_connected() override { return connected; }
    int can_write(int, int) override { return connected && !refuse ? 1 : 0; }
    int read_block_size() override { return 16384; }
    int write_block_size() override { return 16384; }
    int request(int code, void* value) override {
        if (code == PORT_REQ_ECP_CHANNEL) {
            ecp_channels.push_back(*static_cast<const int*>(value));
            return 0;
        }
        return PeripheralIO::request(code, value);
    }
    int enqueue(BufDesc* buf) override {
        if (refuse) {
            ++refused;
            return 0;
        }
        if (hold) {
            held.push_back(*buf);
            return 1;
        }
        take(buf);
        return 1;
    }
    // Reads the buffers held so far, as a device that sends them late does.
    void send_held() {
        for (BufDesc& b : held) take(&b);
        held.clear();
    }
    void take(BufDesc* buf) {
        std::string bytes(reinterpret_cast<const char*>(buf->data),
                          static_cast<size_t>(buf->length > 0 ? buf->length : 0));
        port_buf_release(index, buf);
        written += bytes;
        if (peer && !bytes.empty())
            dot4_sim_take(peer.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    // The packets the session wrote, whole ones only.
    std::vector<std::string> packets() const {
        std::vector<std::string> out;
        size_t at = 0;
        while (written.size() - at >= 6) {
            size_t len = get_be16(reinterpret_cast<const uint8_t*>(written.data()) + at + 2);
            if (len < 6 || written.size() - at < len) break;
            out.push_back(written.substr(at, len));
            at += len;
        }
        return out;
    }
};

// A 1284.4 packet: header (PSID, SSID, length, credit, control) and body.
inline std::string dot4_packet(int psid, int ssid, const std::string& body, int credit = 1,
                               int control = 0) {
    std::string p;
    p += static_cast<char>(psid);
    p += static_cast<char>(ssid);
    append_be16(p, static_cast<uint16_t>(body.size() + 6));
    p += static_cast<char>(credit);
    p += static_cast<char>(control);
    return p + body;
}

inline std::string be16(int v) {
    std::string s;
    append_be16(s, static_cast<uint16_t>(v));
    return s;
}
