// The Epson interface port: the operation node's framed replies (fed whole
// and byte by byte), the answers it reads from the printer's status text and
// the interface's identity, and the port over the simulated card as the port
// manager starts, stops and starts it again.
#include "ports/epson_port.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "board/sim/epsb_sim.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/poll.h"
#include "core/shutdown.h"
#include "ports/port_manager.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/byte_text.h"
#include "tests/unit/kernel_fixture.h"

namespace {

using byte_text::bytes;

struct Fed {
    int state;
    int status;
    std::string data;
    bool cut;
    size_t used;
};

Fed epson_feed(const std::string& input, bool bytewise) {
    EpsbReply r;
    epsb_reply_reset(&r);
    size_t used = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    if (bytewise) {
        while (used < input.size() && r.state != 6) used += epsb_reply_feed(&r, p + used, 1);
    } else {
        used = epsb_reply_feed(&r, p, static_cast<int>(input.size()));
    }
    int kept = r.received < EPSB_FRAME_MAX ? r.received : EPSB_FRAME_MAX;
    return {r.state, r.status, std::string(reinterpret_cast<char*>(r.data), kept), r.cut, used};
}

TEST(EpsbReply, FramesAndSingleStatusBytes) {
    struct Case {
        std::string input;
        int state, status;
        std::string data;
        bool cut;
        size_t used;
    } cases[] = {
        // A single status byte, after bytes below 0x80 that are ignored.
        {bytes({0x10, 0x7f, 0xE4, 0x80}), 6, 0xE4, "", false, 3},
        // A frame: length 3, the data, a status whose top three bits stay.
        {bytes({0x82, 3, 0}) + "abc" + bytes({0x3F, 0x99}), 6, 0x20, "abc", false, 7},
        {bytes({0x80, 0, 0, 0x60}), 6, 0x60, "", false, 4},
        // Not complete yet: waiting for the status byte.
        {bytes({0x80, 2, 0}) + "xy", 5, 0, "xy", false, 5},
        // 600 declared: what does not fit the 510-byte frame is dropped.
        {bytes({0x80, 0x58, 0x02}) + std::string(600, 'q') + bytes({0x20}), 6, 0x20,
         std::string(EPSB_FRAME_MAX, 'q'), true, 604},
        {bytes({0x80, 0xff, 0xff}) + std::string(100, 'q'), 4, 0, std::string(100, 'q'), true, 103},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.input.size() << (bytewise ? " bytewise" : ""));
            Fed f = epson_feed(c.input, bytewise);
            EXPECT_EQ(f.state, c.state);
            if (c.state == 6) {
                EXPECT_EQ(f.status, c.status);
                EXPECT_EQ(f.used, c.used);
            }
            EXPECT_EQ(f.data, c.data);
            EXPECT_EQ(f.cut, c.cut);
        }
    }
}

TEST(EpsbStatusText, RequestsReadTheText) {
    const std::string t = "@BDC ST2\r\nST:04;ER:06;WR:01,00;CD:0100000000123abc;IG:0105,0203,FF10;";
    int n = static_cast<int>(t.size());
    EXPECT_EQ(epsb_state_value(t.c_str(), n), 0x01000604u);
    // ER 6 is no paper; the WR pair (0, 1) the low paper warning.
    EXPECT_EQ(epsb_status_word(t.c_str(), n), 0x0002u);
    EXPECT_STREQ(epsb_state_name(t.c_str(), n), "idle");
    uint32_t counter = 0;
    ASSERT_EQ(epsb_counter(t.c_str(), n, &counter), 1);
    EXPECT_EQ(counter, 0x123abcu);
    char name[64];
    ASSERT_EQ(epsb_input_name(t.c_str(), n, 1, name, sizeof name), 1);
    EXPECT_STREQ(name, "Sheet feeder bin 1");
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 1), 3000);
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 0), 5000);
    EXPECT_EQ(epsb_input_name(t.c_str(), n, 2, name, sizeof name), 0);  // index FF
    EXPECT_EQ(epsb_input_capacity(t.c_str(), n, 3), -2);
    EXPECT_EQ(epsb_input_name(t.c_str(), n, 3, name, sizeof name), 0);

    struct Case {
        std::string text;
        uint32_t value, word;
        const char* name;
    } cases[] = {
        {"ST:05;ER:00;", 0xFFFF0005u, 0x0080, "pause"},
        {"ST:00;ER:04;WR:00,01;", 0x00010400u, 0x0481, "error"},
        {"ST:00;ER:01;", 0xFFFF0100u, 0x0000, "error"},
        {"ST:02;ER:02;", 0xFFFF0202u, 0x0008, "busy"},
        {"ST:0B;", 0xFFFFFF0Bu, 0x0000, "unexpected"},
        {"ST:zz;", 0xFFFFFFFFu, 0x0000, "unexpected"},
        {"", 0xFFFFFFFFu, 0x0000, "unknown"},
        // Keys cut at the text's end are not read past it.
        {"ST:0", 0xFFFFFFFFu, 0x0000, "unexpected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int k = static_cast<int>(c.text.size());
        EXPECT_EQ(epsb_state_value(c.text.c_str(), k), c.value);
        EXPECT_EQ(epsb_status_word(c.text.c_str(), k), c.word);
        EXPECT_STREQ(epsb_state_name(c.text.c_str(), k), c.name);
    }
    // The counter wants "CD:0" then "1" or "2", and 8 digits from the 12th character.
    for (const char* text : {"CD:0300000000123abc;", "CD:01000000001", "CD:0100000000zz3abc"}) {
        uint32_t v = 0;
        EXPECT_EQ(epsb_counter(text, static_cast<int>(strlen(text)), &v), 0) << text;
    }
    // Within the given length only.
    EXPECT_EQ(epsb_text_hex2("ST:04", 4, "ST:"), -1);
}

TEST(EpsbIdentity, FirmwareAndIeee1284Dot4) {
    char out[16];
    EXPECT_EQ(epsb_firmware("VP,PRG(ABC),D4", out, sizeof out), 3);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(epsb_firmware("PRG(ABCDEFGHIJKLMNOPQRST)", out, sizeof out), 15);
    EXPECT_EQ(epsb_firmware("PRG(ABC", out, sizeof out), -1);
    EXPECT_EQ(epsb_firmware("VP", out, sizeof out), -1);
    EXPECT_EQ(epsb_has_d4("VP,D4,GDI"), 1);
    EXPECT_EQ(epsb_has_d4("VP,D4"), 1);
    EXPECT_EQ(epsb_has_d4("VP,D40,D4X"), 0);
}

}  // namespace

// --- The port over the simulated card, run by the port manager --------------------------

namespace {

class EpsonCard : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    EpsonInterfacePort* port = nullptr;

    void SetUp() override {
        KernelOn::SetUp();
        params_defaults_load();
        ports_reset();
        connmgr_init(&g_connmgr);
        shutdown_reset_for_test();
        epsb_sim_stop();
        std::filesystem::create_directory(host("/sim/epsb"));
    }
    void TearDown() override {
        if (port) {
            in_portd([this] { port->stop(); });
            end_tasks(400);
            ports_reset();
            delete port;
        }
        epsb_sim_stop();
        shutdown_reset_for_test();
        params_defaults_load();
        KernelOn::TearDown();
    }

    // Places the card (mode d4 or plain) and the port at position 0, with
    // pp1_1284_4 on as the factory sets it for the card's boards.
    void place(const char* mode) {
        put("/sim/epsb/printer",
            std::string("ep1 mode=") + mode + " id=MFG:EPSON;CMD:ESCPL2,BDC,D4;MDL:Sim Typ-B;\n");
        ASSERT_EQ(epsb_sim_start(), 0);
        g_params.pp[0].ieee1284_4 = 1;
        port = new EpsonInterfacePort(0, 0);
        g_port_physical[0] = port;
        g_port_count = 1;
    }

    // Runs code in task "portd" until it ends, turning the main loop on the
    // fake clock (at most 20000 ticks).
    void in_portd(std::function<void()> body) {
        bool done = false;
        struct Run {
            std::function<void()>* body;
            bool* done;
        } run{&body, &done};
        task_create(
            [](intptr_t a, intptr_t) {
                auto* r = reinterpret_cast<Run*>(a);
                (*r->body)();
                *r->done = true;
                task_exit();
            },
            2048, reinterpret_cast<intptr_t>(&run), 0, "portd");
        run_ready();
        for (int t = 0; t < 20000 && !done; ++t) run_ticks(1);
        ASSERT_TRUE(done) << "portd did not end its pass";
    }

    // Passes of the port manager until the position is attached.
    void attach() {
        for (int i = 0; i < 6 && !g_portd[0].connected; ++i) in_portd([] { portd_pass(); });
        run_ticks(300);  // the bring-up's last exchanges after the attach
    }

    int count(const std::string& what) {
        std::string log = get("/sim/epsb/ep1.log");
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(EpsonCard, ComesUpWithoutASessionAndAgainAfterTheManagersStopAndStart) {
    for (const char* mode : {"plain", "d4"}) {
        SCOPED_TRACE(mode);
        place(mode);
        int want = strcmp(mode, "d4") == 0 ? EPSB_MODE_DOT4 : EPSB_MODE_PLAIN;
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            attach();
            ASSERT_EQ(g_portd[0].connected, 1);
            // The card itself is the top object: no session was stacked on it.
            EXPECT_EQ(g_port_top[0], port);
            EXPECT_EQ(port->mode, want);
            EXPECT_EQ(port->connected, 1);
            EXPECT_STREQ(port->mdl, "Sim Typ-B");
            EXPECT_EQ(count("command 3"), round);  // one bring-up per start
            // The port manager's stop, as when it detaches the position.
            in_portd([this] {
                port->stop();
                g_port_top[0] = port_null(0);
                g_portd[0].connected = 0;
                g_portd[0].countdown = 0;
            });
            run_ticks(1200);  // the trap reader of IEEE 1284.4 mode ends
            EXPECT_EQ(port->connected, 0);
            EXPECT_EQ(task_find("epson_trap"), -1);
        }
        // A port's stop is no reason to restart the program.
        EXPECT_EQ(shutdown_requester(), -1);
        end_tasks(400);
        ports_reset();
        delete port;
        port = nullptr;
        epsb_sim_stop();
        std::filesystem::remove(host("/sim/epsb/ep1.log"));
    }
}

}  // namespace
