// Start-up steps, the command line, the main loop's sleep and task "buttond",
// each on a fresh board root.
#include "app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/button.h"
#include "board/board.h"
#include "board_root_fixture.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "tests/unit/kernel_fixture.h"

namespace {

struct CounterCase {
    const char* name;
    const char* life;  // before; nullptr = missing
    const char* crash;
    const char* alive;
    const char* want_life;
    const char* want_crash;
    const char* want_alive;
};

using Startup = BoardRoot;

// Each row traces one start: with life "3", crash "1" and alive "2", the alive file marks a run
// that did not stop, so crash goes to 2, life to 4 and alive to 3; with no alive file, crash is
// left as it was (or absent) and alive restarts at 1. Life "5\n" shows a trailing newline is still
// read as 5.
TEST_F(Startup, BootCounters) {
    static const CounterCase cases[] = {
        {"first start", nullptr, nullptr, nullptr, "1", nullptr, "1"},
        {"after an orderly stop", "5\n", "2", nullptr, "6", "2", "1"},
        {"after a run that did not stop", "3", "1", "2", "4", "2", "3"},
        {"crash counted from nothing", "7", nullptr, "1", "8", "1", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are removed first so each case sees only its own inputs and not the
        // previous case's results; unlink of a missing file just fails.
        for (const char* f : {"/etc/life", "/etc/crash", "/tmp/alive"}) unlink(host(f).c_str());
        if (c.life) put("/etc/life", c.life);
        if (c.crash) put("/etc/crash", c.crash);
        if (c.alive) put("/tmp/alive", c.alive);
        boot_counters_update();
        EXPECT_EQ(get("/etc/life"), c.want_life);
        // A missing crash file must stay missing when there was no alive file: the update must not
        // create it.
        if (c.want_crash)
            EXPECT_EQ(get("/etc/crash"), c.want_crash);
        else
            EXPECT_FALSE(exists("/etc/crash"));
        EXPECT_EQ(get("/tmp/alive"), c.want_alive);
    }
}

// Removing the board's /etc makes the write of /etc/life fail; the test expects the error on
// stderr and still expects /tmp/alive to be written as "1", so a failed counter does not stop the
// rest of boot_counters_update.
TEST_F(Startup, UnwritableCounterIsReportedAndStartUpGoesOn) {
    std::filesystem::remove_all(host("/etc"));
    testing::internal::CaptureStderr();
    boot_counters_update();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("*** ERROR can't write /etc/life ***\n"), std::string::npos) << err;
    EXPECT_EQ(get("/tmp/alive"), "1");
}

// Builds a writable, nullptr-terminated argv from string literals: words owns the text and ptrs
// points into it, so words is filled once in the constructor and never grown afterwards, which
// keeps those pointers valid; argc counts the words without the final nullptr.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::initializer_list<const char*> w) : words(w.begin(), w.end()) {
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return ptrs.data(); }
};

// Restores every global that parse_options changes to the defaults the tests assert, and closes a
// log file that an earlier parse opened so the next test starts with g_log on stdout.
void reset_options() {
    g_eth_ifname = "eth0";
    g_wlan_ifname = "wlan0";
    g_http_port = 1080;
    g_https_port = 443;
    if (g_log != stdout) fclose(g_log);
    g_log = stdout;
}

TEST_F(Startup, OptionsAndDefaults) {
    reset_options();
    const char* ip = nullptr;
    Argv none({"printsrv"});
    EXPECT_EQ(parse_options(none.argc(), none.argv(), &ip), -1);
    EXPECT_STREQ(g_eth_ifname, "eth0");
    EXPECT_STREQ(g_wlan_ifname, "wlan0");
    EXPECT_EQ(g_http_port, 1080);
    EXPECT_EQ(g_https_port, 443);
    EXPECT_EQ(g_log, stdout);
    EXPECT_EQ(ip, nullptr);

    Argv all({"printsrv", "-d", "7", "-i", "eth1", "-w", "wlan3", "-I", "10.0.0.5", "-p", "8080",
              "-P", "8443", "-o", "/tmp/printsrv.log"});
    EXPECT_EQ(parse_options(all.argc(), all.argv(), &ip), -1);
    EXPECT_STREQ(g_eth_ifname, "eth1");
    EXPECT_STREQ(g_wlan_ifname, "wlan3");
    EXPECT_STREQ(ip, "10.0.0.5");
    EXPECT_EQ(g_http_port, 8080);
    EXPECT_EQ(g_https_port, 8443);
    EXPECT_NE(g_log, stdout);
    EXPECT_TRUE(exists("/tmp/printsrv.log"));  // under the board root

    // A log path that cannot be opened leaves g_log on stdout, even though the call before had set
    // it to a file.
    Argv unopenable({"printsrv", "-o", "/no/such/dir/log"});
    parse_options(unopenable.argc(), unopenable.argv(), &ip);
    EXPECT_EQ(g_log, stdout);
    reset_options();
}

// Compared byte for byte with what the child writes to stderr, so any change to the usage text
// must be made here as well.
const char* const kUsage =
    "usage: printsrv \n\t\t [-d debug_flags]\n\t\t [-i interface] default:eth0\n\t\t [-w "
    "wlan_interface] default:wlan0\n\t\t [-W force wlan interfaces as primary\n\t\t [-o "
    "logfile]\n\t\t [-I <ip-addr>]\n\t\t [-p <http-port, default:1080>]\n\t\t [-P <https-port, "
    "default:443>]\n\t\t [-x i386 free global paramater]\n\t\t [-y i386 free global "
    "paramater]\n\t\t [-s i386 print SPage]\n\t\t [-S i386 print long SPage]\n";

// Each option must make parse_options print the usage and call exit with -1, which the parent sees
// as exit status 255 (-1 modulo 256). The usage lists -x, -s and -W, yet the test expects them to
// end the same way as the unknown -z.
TEST_F(Startup, UsageErrorPrintsTheUsageAndExitsWithMinusOne) {
    // The child is a fork of this process, not a new start of the test
    // program: under qemu-arm without binfmt a new start cannot be executed.
    GTEST_FLAG_SET(death_test_style, "fast");
    reset_options();
    for (const char* opt : {"-h", "-x", "-s", "-W", "-z"}) {
        SCOPED_TRACE(opt);
        Argv a({"printsrv", opt, "1"});
        const char* ip = nullptr;
        // The child exits inside parse_options and never reaches TearDown:
        // it removes its own board root first.
        EXPECT_EXIT((std::filesystem::remove_all(root_), parse_options(a.argc(), a.argv(), &ip)),
                    testing::ExitedWithCode(255), testing::Eq(std::string(kUsage)));
    }
}

// parse_ip_option succeeds only on exactly four decimal fields from 0 to 255 with nothing after
// them. The bytes are compared with memcmp in text order, so the check does not depend on the
// host's byte order.
TEST_F(Startup, IpOptionReadsOnlyFourDecimalNumbers) {
    struct Case {
        const char* text;
        int ok;
        uint8_t bytes[4];
    };
    static const Case cases[] = {
        {"10.0.0.5", 1, {10, 0, 0, 5}},
        {"192.168.1.254", 1, {192, 168, 1, 254}},
        {"10.0.5", 0, {}},
        {"10.0.0.5.6", 0, {}},
        {"10.0.0.5x", 0, {}},
        {"256.1.1.1", 0, {}},
        {"a.b.c.d", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t addr = 0;
        ASSERT_EQ(parse_ip_option(c.text, &addr), c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(&addr, c.bytes, 4), 0);
        }
    }
}

// The main loop on the fake clock, with an empty task table.
// The loop's waits depend on the descriptors watched: a test before may have
// left some in the sets, so each case starts with none.
class MainLoop : public kernel_fixture::KernelFixture {
  protected:
    void SetUp() override {
        KernelFixture::SetUp();
        connmgr_init(&g_connmgr);
    }
};

// Sleep is allowed only when no port has a job, storage is closed, all 48 buffers are free and at
// least 2 ticks have passed since the last frame; each failing row breaks exactly one of these,
// for example 47 free buffers or a frame only 1 tick ago.
TEST_F(MainLoop, SleepConditions) {
    struct Case {
        const char* name;
        bool port_job;
        int storage_open;
        int free_buffers;
        Tick since_frame;
        bool sleeps;
    };
    static const Case cases[] = {
        {"all four hold", false, 0, 48, 2, true},
        {"a port has a job", true, 0, 48, 100, false},
        {"storage open", false, 1, 48, 100, false},
        {"a frame is held", false, 0, 47, 100, false},
        {"a frame came in a tick ago", false, 0, 48, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loop_sleep_allowed(c.port_job, c.storage_open, c.free_buffers, c.since_frame),
                  c.sleeps);
    }
}

using kernel_fixture::g_now;

// Records each requested sleep in microseconds and returns at once; it is installed through
// loop_set_sleeper, so the tests never really wait, and its first argument is ignored.
std::vector<long> g_sleeps;
int startup_count_sleep(int, long usec) {
    g_sleeps.push_back(usec);
    return 0;
}

// Never blocks, so after every yield it is ready again and the task table always holds a ready
// task.
void spinner(intptr_t, intptr_t) {
    for (;;) task_yield();
}

// A ready task does not cancel the loop's sleep: three turns give three 30000-microsecond sleeps,
// and the spinner stays the single ready task.
TEST_F(MainLoop, SleepsEvenWithAReadyTask) {
    loop_set_sleeper(startup_count_sleep);
    g_sleeps.clear();
    task_create(spinner, 256, 0, 0, "spinner");
    for (int i = 0; i < 3; ++i) main_loop_turn();
    EXPECT_EQ(task_ready_count(), 1);
    EXPECT_EQ(g_sleeps, std::vector<long>({30000, 30000, 30000}));
    loop_set_sleeper(nullptr);
}

// loop_tick_wait(-1) asks the sleeper for one LOOP_TICK_USEC only when no task is ready; once the
// spinner is ready, the sleeper is not called at all.
TEST_F(MainLoop, WithoutTheSleepItWaitsOneTickOnlyWhileNoTaskIsReady) {
    loop_set_sleeper(startup_count_sleep);
    g_sleeps.clear();
    loop_tick_wait(-1);
    EXPECT_EQ(g_sleeps, std::vector<long>({LOOP_TICK_USEC}));
    task_create(spinner, 256, 0, 0, "spinner");
    loop_tick_wait(-1);  // a task to run: no wait at all
    EXPECT_EQ(g_sleeps, std::vector<long>({LOOP_TICK_USEC}));
    loop_set_sleeper(nullptr);
}

// Task "buttond" on a simulated board: lamp test, board LEDs, stop request.
class Buttond : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    // The FIFO stands in for the button device, and buttond_start returns -1 without it; the GPIO
    // log is emptied so it holds only this test's LED commands, and g_product is saved because the
    // tests change hw_project.
    void SetUp() override {
        KernelOn::SetUp();
        ASSERT_EQ(mkfifo(host("/sim/button0").c_str(), 0600), 0);
        put("/sim/gpio.log", "");
        loop_set_sleeper(startup_count_sleep);
        g_gpio_fd = dev_open("/dev/gpio", O_WRONLY);
        ASSERT_GE(g_gpio_fd, 0);
        g_has_button = 1;
        saved_ = g_product;
    }
    // The tasks are ended first, while the GPIO descriptor is still open, and then each global set
    // in SetUp is restored.
    void TearDown() override {
        end_tasks();
        dev_close(g_gpio_fd);
        g_gpio_fd = -1;
        g_has_button = 0;
        g_product = saved_;
        loop_set_sleeper(nullptr);
        KernelOn::TearDown();
    }
    // Runs the loop tick by tick until buttond waits for its stop request.
    void run_lamp_test(int id) {
        // Each turn advances the fake clock by one tick; the 5000-turn bound turns a buttond that
        // never reaches its wait into a failed assert instead of a hang.
        for (int i = 0; i < 5000 && !task_is_waiting(id, EV_PORT_STOP); ++i) {
            ++g_now;
            main_loop_turn();
        }
        ASSERT_TRUE(task_is_waiting(id, EV_PORT_STOP));
    }
    ProductRecord saved_;
};

// Every expected log starts with the all-lines command (0xffffffff, pattern 1, repeat 0), followed
// by an on and an off for each lit line, plus any extra single LED commands the board gets.
TEST_F(Buttond, LampTestByBoard) {
    struct Case {
        uint32_t hw;
        const char* leds;
        std::vector<std::string> want;
    };
    auto on_off = [](const char* lines) {
        std::string l = lines;
        return std::vector<std::string>{"led lines=" + l + " pattern=1 repeat=1 mode=0 period=0",
                                        "led lines=" + l + " pattern=0 repeat=1 mode=0 period=0"};
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all = {"led lines=0xffffffff pattern=1 repeat=0 mode=0 period=0"};
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    auto led = [](const char* lines, int pattern) {
        return std::vector<std::string>{std::string("led lines=") + lines + " pattern=" +
                                        std::to_string(pattern) + " repeat=1 mode=0 period=0"};
    };
    const Case cases[] = {
        {300, "5", join({on_off("0x1"), on_off("0x4")})},
        {303, "3", join({on_off("0x101"), on_off("0x10002"), led("0x8", 0)})},
        {297, "2", join({on_off("0xa")})},
        {298, "1", join({on_off("0x1"), led("0x2", 1), led("0x8", 0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hw);
        g_product.hw_project = c.hw;
        put("/sim/leds", c.leds);
        put("/sim/gpio.log", "");
        int id = buttond_start();
        ASSERT_GE(id, 0);
        run_lamp_test(id);
        std::vector<std::string> lines;
        std::stringstream log(get("/sim/gpio.log"));
        for (std::string l; std::getline(log, l);) lines.push_back(l);
        EXPECT_EQ(lines, c.want);
        // The stop request plus one more turn ends buttond, so the next case starts a fresh task.
        task_post(id, EV_PORT_STOP);
        main_loop_turn();
        EXPECT_EQ(task_find("buttond"), -1);
    }
    // The button driver's configuration line is checked once, after all the boards have run.
    EXPECT_NE(get("/sim/button.log").find("config 0 0 5000 5050 0"), std::string::npos);
}

TEST_F(Buttond, EachLineStaysLitForOneSecond) {
    g_product.hw_project = 300;
    put("/sim/leds", "1");
    int id = buttond_start();
    ASSERT_GE(id, 0);
    main_loop_turn();  // lights line 0, then sleeps
    Tick lit = g_now;
    while (get("/sim/gpio.log").find("lines=0x1 pattern=0") == std::string::npos) {
        ++g_now;
        main_loop_turn();
        ASSERT_LT(g_now - lit, 1000);
    }
    EXPECT_EQ(g_now - lit, 100);
}

// Both a cleared g_has_button and a missing button FIFO make buttond_start return -1, and in
// neither case is a task left behind.
TEST_F(Buttond, NoButtonNoTask) {
    g_has_button = 0;
    EXPECT_EQ(buttond_start(), -1);
    g_has_button = 1;
    unlink(host("/sim/button0").c_str());
    EXPECT_EQ(buttond_start(), -1);
    EXPECT_EQ(task_find("buttond"), -1);
}

// The log holds only the three commands from board 303: (1,1) turns the pair off with 0x30000 and
// then turns on 0x10000, and (0,0) turns off 0x300; the same call on board 300 writes nothing.
TEST_F(Buttond, PortLedPairsOnlyOnBoardsWithThem) {
    g_product.hw_project = 303;
    port_led_set(1, 1);
    port_led_set(0, 0);
    g_product.hw_project = 300;
    port_led_set(1, 1);
    EXPECT_EQ(get("/sim/gpio.log"),
              "led lines=0x30000 pattern=0 repeat=1 mode=0 period=0\n"
              "led lines=0x10000 pattern=1 repeat=1 mode=0 period=0\n"
              "led lines=0x300 pattern=0 repeat=1 mode=0 period=0\n");
}

// is_warm_start returns 1 only once /var/warmstart exists under the board root, and each call
// prints its verdict to stdout.
TEST_F(Startup, WarmStartMarker) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_warm_start(), 0);
    put("/var/warmstart", "");
    EXPECT_EQ(is_warm_start(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "iscoldStart\niswarmStart\n");
}

}  // namespace

namespace {

// A board root that is the machine's own root, also through a link, is
// refused like a missing one: the board's files would be the machine's.
TEST(Isolation, ABoardRootThatIsTheMachinesRootIsRefused) {
    // The directory is made in the machine's real /tmp, outside any board root; the symlink to "/"
    // checks that the root is detected through a link, and "//" that it is detected when spelled
    // with an extra slash.
    char dir[] = "/tmp/printsrv-rootlink-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string via_link = std::string(dir) + "/root";
    ASSERT_EQ(symlink("/", via_link.c_str()), 0);
    for (const std::string& root : {std::string("/"), std::string("//"), via_link}) {
        SCOPED_TRACE(root);
        setenv("PRINTSRV_ROOT", root.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_NE(board_check_isolation(), 0);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("is the machine's root directory; refusing to start"),
                  std::string::npos)
            << said;
    }
    unsetenv("PRINTSRV_ROOT");
    unlink(via_link.c_str());
    rmdir(dir);
}

}  // namespace
