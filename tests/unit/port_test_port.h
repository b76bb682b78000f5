// A printer port for the tests: records what it is given, answers with a
// scripted printer, and replays back-channel bytes through the port's own
// receive path.  The fixture drives the kernel from a fake clock and runs
// test code inside tasks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "core/process.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/peripheral_io.h"
#include "ports/port_absent.h"
#include "ports/port_manager.h"
#include "tests/unit/kernel_fixture.h"

class TestPort : public PeripheralIO {
  public:
    TestPort(int unit_, int index_, int type_ = PORT_TYPE_USB)
        : PeripheralIO(unit_, index_, "test") {
        type = type_;
    }

    // --- The scripted printer ---
    bool printer = true;           // a printer answers start
    std::vector<std::string> ids;  // device ID at the n-th start (the last one repeats)
    std::string late_id;           // device ID that appears after the start, when set
    bool refuse = false;           // enqueue refuses every buffer
    int pending_writes = 0;        // what writes_pending() answers
    uint32_t status_word = 0;      // what request(2) answers while connected
    int vendor_result = 0;
    std::string status_text;   // request(3)
    std::string epson_answer;  // request(5), refused while empty

    // --- What it was given ---
    std::string received;
    int starts = 0;
    int stops = 0;
    int drains = 0;
    std::vector<int> opens;  // channels asked for

    int start(PeripheralIO* below) override {
        PeripheralIO::start(below);
        ++starts;
        if (!printer) return 0;
        connected = 1;
        if (!ids.empty()) {
            const std::string& id =
                ids[static_cast<size_t>(starts - 1) < ids.size() ? static_cast<size_t>(starts - 1)
                                                                 : ids.size() - 1];
            snprintf(device_id, sizeof device_id, "%s", id.c_str());
            scan_device_id(this);
        }
        return 0;
    }
    void stop() override {
        ++stops;
        PeripheralIO::stop();
    }
    int open(int mode, int channel) override {
        opens.push_back(channel);
        return PeripheralIO::open(mode, channel);
    }
    int is_connected() override {
        if (!late_id.empty() && device_id[0] == 0)
            snprintf(device_id, sizeof device_id, "%s", late_id.c_str());
        return connected && printer;
    }
    int can_write(int, int) override { return connected && !refuse ? 1 : 0; }
    int request(int code, void* value) override {
        if (code == PORT_REQ_STATUS && connected) {
            *static_cast<uint32_t*>(value) = status_word;
            return 0;
        }
        if (code == PORT_REQ_STATUS_TEXT) {
            // Like the real ports: only into a buffer of the full size.
            auto* t = static_cast<PortText*>(value);
            if (t->size < PORT_STATUS_TEXT_SIZE) return -1;
            snprintf(t->text, t->size, "%s", status_text.c_str());
            return 0;
        }
        if (code == PORT_REQ_EPSON_STATUS && !epson_answer.empty()) {
            auto* d = static_cast<BufDesc*>(value);
            d->length = std::min(d->capacity, static_cast<int32_t>(epson_answer.size()));
            memcpy(d->data, epson_answer.data(), static_cast<size_t>(d->length));
            return 0;
        }
        return PeripheralIO::request(code, value);
    }
    void drain(Tick) override { ++drains; }
    int writes_pending() override { return pending_writes; }
    int vendor_setup(int) override { return vendor_result; }
    int enqueue(BufDesc* buf) override {
        if (refuse) return 0;
        received.append(reinterpret_cast<const char*>(buf->data), static_cast<size_t>(buf->length));
        port_buf_release(index, buf);
        return 1;
    }

    // Back-channel bytes from the printer, as a subclass stores and dispatches them.
    void replay(const std::string& bytes, int to = -2) {
        rx_ring_put(&rx, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<int>(bytes.size()));
        port_rx_dispatch(this, to == -2 ? owner : to);
    }
};

// Everything the readers of a port can take: the chunks, in order, consumed.
inline std::string drain_chunks(PeripheralIO* port) {
    std::string out;
    BufDesc d;
    while (port_rx_take(port, &d)) {
        out.append(reinterpret_cast<const char*>(d.data), static_cast<size_t>(d.length));
        port_rx_consume(port, &d);
    }
    return out;
}

class PortFixture : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        params_defaults_load();
        ports_reset();
    }
    void TearDown() override {
        end_tasks(400);
        ports_reset();
        KernelFixture::TearDown();
    }
    // Runs code in a task of its own; returns the task id.  The fixture keeps
    // the code, since a task may be dropped before it ends.
    int in_task(std::function<void()> body, const char* name = "test") {
        bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
        return task_create(
            [](intptr_t a, intptr_t) {
                (*reinterpret_cast<std::function<void()>*>(a))();
                task_exit();
            },
            256, reinterpret_cast<intptr_t>(bodies_.back().get()), 0, name);
    }

  private:
    std::vector<std::unique_ptr<std::function<void()>>> bodies_;
};
