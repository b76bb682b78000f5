// Shutdown and restart, and the button actions, on a fresh board root with
// the kernel driven from a fake tick clock.  The process exit of task
// "shutdown" is replaced by a hook that records the code; the task then ends.
#include "core/shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/button.h"
#include "board/board.h"
#include "core/firmware_image.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/process.h"
#include "core/product.h"
#include "core/signals.h"
#include "core/task.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"

namespace {

std::vector<int> g_exit_codes;
void record_exit(int code) {
    g_exit_codes.push_back(code);
}

int count_tasks(const char* name) {
    int n = 0;
    for (int i = 0; i < TASK_MAX; ++i) {
        Task* t = task_tcb(i);
        if (t->state != TASK_FREE && std::string(t->name) == name) ++n;
    }
    return n;
}

class Shutdown : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    void SetUp() override {
        KernelOn::SetUp();
        shutdown_reset_for_test();
        shutdown_set_exit_hook(record_exit);
        g_exit_codes.clear();
        saved_hw_ = g_product.hw_project;
        g_product.hw_project = 300;
        params_defaults_load();
        params_init();
    }
    void TearDown() override {
        end_tasks();
        if (g_gpio_fd >= 0) dev_close(g_gpio_fd);
        g_gpio_fd = -1;
        if (storage_open_count()) params_store_release();
        shutdown_reset_for_test();
        shutdown_set_exit_hook(nullptr);
        g_product.hw_project = saved_hw_;
        KernelOn::TearDown();
    }
    // Runs until the shutdown task has exited (or a generous tick limit).
    void run_to_exit() {
        for (int i = 0; i < 2000 && g_exit_codes.empty(); ++i) run_ticks(1);
    }
    void open_gpio() { g_gpio_fd = dev_open("/dev/gpio", O_WRONLY); }
    void lay_out_counters() {
        put("/etc/life", "7");
        put("/etc/crash", "2");
        put("/tmp/alive", "7");
    }
    uint32_t saved_hw_ = 0;
};

int g_after_call = 0;

void request_then_mark(intptr_t reason, intptr_t) {
    request_shutdown(static_cast<int>(reason));
    g_after_call = 1;
    task_exit();
}

TEST_F(Shutdown, NoActionChangesNothingAndTheCallerGoesOn) {
    g_after_call = 0;
    task_create(request_then_mark, 1024, SHUTDOWN_NONE, 0, "page");
    run_ready();
    EXPECT_EQ(g_after_call, 1);
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_NONE);
    EXPECT_EQ(count_tasks("shutdown"), 0);
}

TEST_F(Shutdown, ARequestingTaskEndsWithinTheCall) {
    g_after_call = 0;
    int id = task_create(request_then_mark, 1024, SHUTDOWN_RESTART, 0, "page");
    sched_step();  // only the requester runs
    EXPECT_EQ(g_after_call, 0);
    EXPECT_EQ(task_tcb(id)->state, TASK_FREE);
    EXPECT_EQ(shutdown_requester(), id);
    EXPECT_EQ(count_tasks("shutdown"), 1);
    run_to_exit();
    EXPECT_EQ(g_exit_codes, std::vector<int>({EXIT_ORDERLY}));
}

TEST_F(Shutdown, RequestsAfterTheFirstCreateNothing) {
    request_shutdown(SHUTDOWN_RESTART);
    request_shutdown(SHUTDOWN_FACTORY);  // same turn, kernel context: returns
    request_shutdown(SHUTDOWN_FLASHED);
    EXPECT_EQ(count_tasks("shutdown"), 1);
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_KERNEL);
    EXPECT_EQ(shutdown_reason(), SHUTDOWN_RESTART);
    lay_out_counters();
    run_to_exit();
    EXPECT_EQ(g_exit_codes, std::vector<int>({EXIT_ORDERLY}));
    EXPECT_TRUE(exists("/etc/life"));  // the restart, not the factory reset, was carried out
}

void shutdown_sleeper(intptr_t, intptr_t) {
    task_wait(0x10, 0);
    task_exit();
}

TEST_F(Shutdown, AFailedTaskCreationIsTriedAgainUntilItSucceeds) {
    int ids[TASK_MAX];
    for (int& id : ids) id = task_create(shutdown_sleeper, 256, 0, 0, "sleeper");
    run_ready();
    lay_out_counters();
    request_shutdown(SHUTDOWN_FACTORY);
    EXPECT_EQ(shutdown_task_id(), -1);
    run_ticks(3 * SHUTDOWN_CREATE_RETRY_TICKS);
    EXPECT_EQ(shutdown_task_id(), -1);  // still no free slot
    task_post(ids[17], 0x10);           // one task ends
    run_ready();
    run_to_exit();
    EXPECT_EQ(g_exit_codes, std::vector<int>({EXIT_ORDERLY}));
    EXPECT_FALSE(exists("/etc/life"));
}

// What each reason leaves behind.
TEST_F(Shutdown, EachReasonLeavesItsExitCodeStoreAndMarkers) {
    struct Case {
        const char* name;
        int reason;
        int exit_code;
        bool erased;
        bool counters_kept;
        bool alive_kept;
        bool warmstart;
    } cases[] = {
        {"restart", SHUTDOWN_RESTART, EXIT_ORDERLY, false, true, false, true},
        {"factory defaults", SHUTDOWN_FACTORY, EXIT_ORDERLY, true, false, false, true},
        {"after flashing", SHUTDOWN_FLASHED, EXIT_FLASHED, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shutdown_reset_for_test();
        g_exit_codes.clear();
        std::filesystem::remove(host("/var/warmstart"));
        lay_out_counters();
        std::string name = "desk-" + std::to_string(c.reason);
        ASSERT_EQ(params_set("sys_name", name.c_str(), 0), PARAMS_STORED);
        std::string before = get("/etc/params.dat");

        request_shutdown(c.reason);
        run_to_exit();

        EXPECT_EQ(g_exit_codes, std::vector<int>({c.exit_code}));
        std::string store = get("/etc/params.dat");
        ASSERT_EQ(store.size(), PARAM_STORE_SIZE);
        if (c.erased)
            EXPECT_EQ(store, std::string(PARAM_STORE_SIZE, '\xff'));
        else
            EXPECT_EQ(store, before);
        EXPECT_EQ(exists("/etc/life"), c.counters_kept);
        EXPECT_EQ(exists("/etc/crash"), c.counters_kept);
        EXPECT_EQ(exists("/tmp/alive"), c.alive_kept);
        EXPECT_EQ(exists("/var/warmstart"), c.warmstart);
        if (storage_open_count()) params_store_release();
    }
}

int g_ran = 0;
void bystander(intptr_t, intptr_t) {
    ++g_ran;
    task_exit();
}

// While a firmware image holds the storage layer, the stop waits for it: it
// sleeps between tries, so the kernel goes on running the other tasks.
TEST_F(Shutdown, ABusyStoreIsWaitedForWhileOtherTasksRun) {
    for (int reason : {SHUTDOWN_RESTART, SHUTDOWN_FLASHED}) {
        SCOPED_TRACE(reason);
        shutdown_reset_for_test();
        g_exit_codes.clear();
        ASSERT_EQ(storage_claim(STORAGE_IMAGE), 0);
        request_shutdown(reason);
        for (int turn = 0; turn < 2; ++turn) {  // within the hold's bound
            g_ran = 0;
            task_create(bystander, 256, 0, 0, "bystander");
            run_ticks(SHUTDOWN_STORE_RETRY_TICKS);
            EXPECT_EQ(g_ran, 1);
            EXPECT_TRUE(task_is_waiting(shutdown_task_id(), EV_TIMEOUT));
        }
        EXPECT_TRUE(g_exit_codes.empty());
        storage_release();
        run_to_exit();
        EXPECT_EQ(g_exit_codes,
                  std::vector<int>({reason == SHUTDOWN_FLASHED ? EXIT_FLASHED : EXIT_ORDERLY}));
        // The stop held the store to the end (after flashing it exits holding it).
        EXPECT_EQ(storage_open_count(), reason == SHUTDOWN_FLASHED ? 1 : 0);
        if (storage_open_count()) params_store_release();
    }
}

TEST_F(Shutdown, AStoreNeverLetGoIsGivenUpWithinTheStopsBound) {
    // The layer stays in use (a writer that never ends): the stop goes on
    // without the store, says so, and exits within its bound.
    ASSERT_EQ(storage_claim(STORAGE_IMAGE), 0);
    Tick began = ticks_now();
    request_shutdown(SHUTDOWN_RESTART);
    testing::internal::CaptureStdout();
    run_to_exit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_exit_codes, std::vector<int>({EXIT_ORDERLY}));
    EXPECT_LE(ticks_now() - began, SHUTDOWN_BOUND_TICKS);
    EXPECT_NE(out.find("shutdown: the storage layer is still in use"), std::string::npos) << out;
}

TEST_F(Shutdown, AnImageBeingReceivedIsCutAndRefused) {
    uint8_t header[IMAGE_HEADER_SIZE];
    image_header_init(header, IMAGE_MAGIC, IMAGE_TYPE);
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
    ASSERT_EQ(flash_write(0, header, 100, 1), 100);
    EXPECT_EQ(flash_feed_stop(), 1);
    EXPECT_EQ(flash_feed_stop(), 0);  // once
    EXPECT_EQ(flash_write(0, header + 100, 28, 1), -1);
    EXPECT_EQ(flash_close(0), IMAGE_REFUSED);
    EXPECT_EQ(storage_open_count(), 0);
    EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
    EXPECT_EQ(flash_feed_stop(), 0);  // nothing is received now
}

TEST_F(Shutdown, NoImageIsTakenOnceAStopIsUnderWay) {
    // The stop cuts only what is being received at its start: an image
    // offered later (an FTP session already logged in, a slow web upload's
    // head) is turned away at once, or it could come whole and be cut while
    // it is written.
    const int fd = firmware_feed_begin(nullptr, 0);
    ASSERT_GE(fd, 0) << "taken before the stop";
    EXPECT_EQ(firmware_feed_end(fd), IMAGE_REFUSED) << "nothing fed";
    request_shutdown(SHUTDOWN_RESTART);
    EXPECT_EQ(firmware_feed_begin(nullptr, 0), -IMAGE_LAYER_BUSY);
    EXPECT_EQ(storage_open_count(), 0);
    EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
    run_to_exit();
}

// The board-state requests at the stop, by board.
TEST_F(Shutdown, BoardStatesFollowTheBoard) {
    struct Case {
        uint32_t hw;
        const char* log;
    } cases[] = {
        {300, "shutdown state -1\n"},
        {304, "shutdown state -1\nshutdown state 2\n"},
        {298, "shutdown state 2\n"},
        {314, "shutdown state 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hw);
        shutdown_reset_for_test();
        g_exit_codes.clear();
        put("/sim/gpio.log", "");
        g_product.hw_project = c.hw;
        open_gpio();
        ASSERT_GE(g_gpio_fd, 0);
        request_shutdown(SHUTDOWN_RESTART);
        run_to_exit();
        EXPECT_EQ(get("/sim/gpio.log"), c.log);
        EXPECT_EQ(g_gpio_fd, -1);  // closed by the stop
    }
}

TEST_F(Shutdown, SaveAndRestartStoresByFlagsThenRequests) {
    save_and_restart(0x8000, 9200);  // no 0x100: stored, no stop
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_NONE);
    EXPECT_NE(get("/etc/params.dat").find(std::string("lp1_tcp_port\0009200\0", 18)),
              std::string::npos);
    save_and_restart(0x100, 0);
    EXPECT_EQ(shutdown_reason(), SHUTDOWN_RESTART);
    shutdown_reset_for_test();
    save_and_restart(-1, 0);
    EXPECT_EQ(shutdown_reason(), SHUTDOWN_FACTORY);
}

// --- The button ---------------------------------------------------------------

class Button : public Shutdown {
  protected:
    void SetUp() override {
        Shutdown::SetUp();
        g_button_presses = 0;
    }
    // Feeds the bytes through a pipe, as the button device delivers them.
    void press(const std::string& bytes) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        button_event(p[0], 1, nullptr);
        close(p[0]);
        close(p[1]);
    }
};

TEST_F(Button, LongPressLightsAllLedsAndStartsTheFactoryReset) {
    open_gpio();
    put("/sim/gpio.log", "");
    press("1");
    EXPECT_EQ(
        get("/sim/gpio.log").rfind("led lines=0xffffffff pattern=1 repeat=1 mode=0 period=0\n", 0),
        0u);
    EXPECT_EQ(shutdown_reason(), SHUTDOWN_FACTORY);
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_KERNEL);
    EXPECT_EQ(count_tasks("shutdown"), 1);
}

TEST_F(Button, ShortPressWithoutWlanStartsOnlyTheStatusPage) {
    press("0");
    EXPECT_EQ(count_tasks("SPg3"), 1);
    EXPECT_EQ(count_tasks("WPS"), 0);
    EXPECT_EQ(g_button_presses, 1);
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_NONE);
}

TEST_F(Button, OnlyTheFirstByteCountsAndOthersDoNothing) {
    press("7");
    press("x1");
    EXPECT_EQ(count_tasks("SPg3"), 0);
    EXPECT_EQ(shutdown_requester(), SHUTDOWN_REQUESTER_NONE);
    EXPECT_EQ(g_button_presses, 0);  // no press was acted on
    press("10");
    EXPECT_EQ(shutdown_reason(), SHUTDOWN_FACTORY);
    EXPECT_EQ(count_tasks("SPg3"), 0);
    EXPECT_EQ(g_button_presses, 1);
}

}  // namespace
