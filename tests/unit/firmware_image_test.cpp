// Firmware images: the CRC, the header checks, collecting an image from
// writes of any size, every refusal leaving the storage layer free, the
// writer thread on a sparse partition file, a writer that cannot start, a
// feeder that keeps the image open, and the boot status words.
#include "core/firmware_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "board/wire.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"

namespace {

// The project and hardware version the tests give the board; a compatibility word must carry both.
constexpr uint32_t PROJECT = 300;
constexpr uint32_t HW = 0x10;  // hw 1.0

// Writes a header word into the image text.
void set_word(std::string& s, size_t at, uint32_t v) {
    // Header words are written big-endian.
    put_be32(reinterpret_cast<uint8_t*>(&s[at]), v);
}

uint32_t crc_of(const std::string& s) {
    return crc32_update(0, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An image for this board (version 1.2.3) unless a field is changed after.
std::string make_image(const std::string& payload, uint32_t compat = PROJECT | HW << 24) {
    // The header gets magic and type, the payload CRC at bytes 8 to 11 and the length at 12 to 15.
    // The compatibility word goes byte by byte, low byte first, into the third slot at
    // IMAGE_COMPAT_OFFSET + 8.
    std::string h(IMAGE_HEADER_SIZE, '\0');
    image_header_init(reinterpret_cast<uint8_t*>(h.data()), IMAGE_MAGIC, IMAGE_TYPE);
    set_word(h, 8, crc_of(payload));
    set_word(h, 12, static_cast<uint32_t>(payload.size()));
    // Read big-endian, bytes 32 to 35 (1, 2, 0, 3) make 0x01020003, the release
    // RunningVersionIsTurnedAwayWhenAsked sets.
    h[32] = 1;
    h[33] = 2;
    h[35] = 3;
    for (int i = 0; i < 4; ++i)
        h[IMAGE_COMPAT_OFFSET + 8 + i] = static_cast<char>(compat >> (8 * i));
    return h + payload;
}

// i * 7 repeats every 256 bytes; adding i >> 9 shifts the pattern by one for each 512-byte block.
std::string payload_of(size_t n) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 7 + (i >> 9));
    return p;
}

std::vector<uint64_t> g_image_writers;  // payload lengths handed to the writer
// Records each hand-over and returns 1, which flash_close takes as a started writer.
int record_writer(uint64_t payload) {
    g_image_writers.push_back(payload);
    return 1;
}

std::string word_bytes(uint32_t w) {
    std::string s(4, '\0');
    set_word(s, 0, w);
    return s;
}

// In memory: the partition file is written with synchronous writes.
class MemoryRoot : public BoardRoot {
  protected:
    MemoryRoot() : BoardRoot(true) {}
};

class Firmware : public kernel_fixture::KernelOn<MemoryRoot> {
  protected:
    // Each test runs as project 300, hardware 1.0, with hand-overs recorded instead of starting
    // the real writer, and on a fresh 1 MiB partition.
    void SetUp() override {
        KernelOn::SetUp();
        saved_ = g_product;
        g_product.hw_project = PROJECT;
        g_product.hw_major = 1;
        g_product.hw_minor = 0;
        flash_reset_for_tests();
        flash_set_writer_start_for_tests(record_writer);
        g_image_writers.clear();
        partition(1 << 20);
    }
    void TearDown() override {
        flash_set_writer_start_for_tests(nullptr);
        flash_set_thread_start_for_tests(nullptr);
        flash_reset_for_tests();
        g_product = saved_;
        KernelOn::TearDown();
    }
    // The second partition: its status word, then erased bytes, sparse.
    void partition(off_t size) {
        // The BS_BACKUP status word is written, then truncate extends the file to size without
        // writing the rest.
        std::string path = host("/dev/mtdblock1");
        put("/dev/mtdblock1", word_bytes(BS_BACKUP));
        ASSERT_EQ(truncate(path.c_str(), size), 0);
    }
    // Feeds the image in pieces of `piece` bytes; the last write's result.
    int feed(const std::string& image, size_t piece) {
        // Stops after the first negative write result and returns it; otherwise it returns the
        // last write's result.
        int r = 0;
        for (size_t at = 0; at < image.size() && r >= 0; at += piece)
            r = flash_write(0, image.data() + at, std::min(piece, image.size() - at), 1);
        return r;
    }
    // After a refusal: nothing handed on, no lock file, the layer free.
    void expect_released() {
        EXPECT_TRUE(g_image_writers.empty());
        EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
        EXPECT_EQ(storage_open_count(), 0);
    }
    ProductRecord saved_;
};

// The value expected is for a table loop started at 0 with no final inversion. Feeding 4 and then
// 5 bytes through two calls must give the same value, so the CRC carries across writes.
TEST(FirmwareCrc, TableLoopFromZeroWithoutInversion) {
    const std::string v = "123456789";
    EXPECT_EQ(crc_of(v), 0x2DFD2D88u);
    uint32_t split = crc32_update(0, reinterpret_cast<const uint8_t*>(v.data()), 4);
    split = crc32_update(split, reinterpret_cast<const uint8_t*>(v.data()) + 4, 5);
    EXPECT_EQ(split, 0x2DFD2D88u);
}

TEST(FirmwareHeader, CompatibilityWords) {
    // A matching word in slot 0 or slot 14 is accepted, with slots four bytes apart from
    // IMAGE_COMPAT_OFFSET. Another project, another hardware version in the top byte, or a project
    // of 0 under the right version is not accepted.
    struct Case {
        const char* name;
        uint32_t word;
        int slot;
        int expected;
    } cases[] = {
        {"first word", PROJECT | HW << 24, 0, 1},
        {"last word", PROJECT | HW << 24, 14, 1},
        {"other project", 301 | HW << 24, 3, 0},
        {"other hardware version", PROJECT | 0x11u << 24, 3, 0},
        {"project in the top byte only", HW << 24, 3, 0},
    };
    for (const Case& c : cases) {
        uint8_t h[IMAGE_HEADER_SIZE];
        image_header_init(h, IMAGE_MAGIC, IMAGE_TYPE);
        memcpy(h + IMAGE_COMPAT_OFFSET + 4 * c.slot, &c.word, 4);  // little-endian machines
        EXPECT_EQ(image_header_compatible(h, PROJECT, HW), c.expected) << c.name;
        EXPECT_EQ(image_magic_ok(h), 1);
    }
    uint8_t h[IMAGE_HEADER_SIZE];
    image_header_init(h, 0, 0);
    EXPECT_EQ(image_magic_ok(h), 0);
    EXPECT_EQ(image_header_compatible(h, 0, 0), 0) << "unused words match nothing";
}

TEST_F(Firmware, HeaderAssembledFromPiecesOfAnySize) {
    // Piece sizes on both sides of the 128-byte header, and the whole image, must each give the
    // same header through flash_control 2 and one hand-over of the 5000-byte payload.
    // flash_reset_for_tests frees the layer the writer holds between rounds.
    const std::string image = make_image(payload_of(5000));
    for (size_t piece : {size_t{1}, size_t{60}, size_t{127}, size_t{128}, image.size()}) {
        g_image_writers.clear();
        ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
        ASSERT_GE(feed(image, piece), 0) << piece;
        uint8_t h[IMAGE_HEADER_SIZE];
        ASSERT_EQ(flash_control(0, 2, h), 0);
        EXPECT_EQ(memcmp(h, image.data(), IMAGE_HEADER_SIZE), 0);
        EXPECT_EQ(flash_close(0), IMAGE_ACCEPTED) << piece;
        EXPECT_EQ(g_image_writers, std::vector<uint64_t>{5000}) << piece;
        EXPECT_TRUE(exists(FIRMWARE_LOCK_PATH));
        EXPECT_EQ(storage_open_count(), 1) << "the writer holds the layer";
        flash_reset_for_tests();
    }
}

TEST_F(Firmware, RefusedImagesLeaveTheLayerFree) {
    const std::string good = make_image(payload_of(3000));
    // with changes one byte, and length rewrites the payload-length word.
    auto with = [&](size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    auto length = [&](uint32_t n) {
        std::string s = good;
        set_word(s, 12, n);
        return s;
    };
    // Each bad image comes with text its refusal must print. The largest payload is the 1 MiB
    // partition less its 4-byte status word and 128-byte header, and one byte more is refused. A
    // 3000-byte payload makes a 3128-byte image, so 2000 bytes are short and 100 stop inside the
    // header.
    struct Case {
        const char* name;
        std::string image;
        const char* message;
    } cases[] = {
        {"bad magic", with(0, 'X'), "incompatible\n"},
        {"bad type", with(4, 'X'), "incompatible type:"},
        {"another project", make_image(payload_of(3000), 301 | HW << 24),
         "incompatible software prj:300 hw:0x10"},
        {"another hardware version", make_image(payload_of(3000), PROJECT | 0x20u << 24),
         "incompatible software prj:300 hw:0x10"},
        {"one payload bit flipped",
         with(IMAGE_HEADER_SIZE + 1000, good[IMAGE_HEADER_SIZE + 1000] ^ 4), "CRC"},
        {"payload length 0", length(0), "payload of 0 bytes"},
        {"payload beyond the partition", length((1 << 20) - 4 - 128 + 1), "the partition holds"},
        {"payload length 0xFFFFFFFF", length(0xFFFFFFFF), "payload of 4294967295 bytes"},
        {"cut short", good.substr(0, 2000), "cut short after 2000 of 3128 bytes"},
        {"cut short in the header", good.substr(0, 100), "cut short after 100 of the header's 128"},
    };
    // Each round opens the layer and sees a second open refused, then feeds in 1000-byte pieces
    // with stderr captured. Close must refuse, print the reason and free everything, and a second
    // close then fails.
    for (const Case& c : cases) {
        g_image_writers.clear();
        ASSERT_EQ(flash_open(STORAGE_IMAGE), 0) << c.name;
        EXPECT_EQ(flash_open(STORAGE_IMAGE), -1) << "one user at a time";
        testing::internal::CaptureStderr();
        feed(c.image, 1000);
        EXPECT_EQ(flash_close(0), IMAGE_REFUSED) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        expect_released();
        EXPECT_EQ(flash_close(0), -1) << "closed once";
    }
    // After all the refusals, the parameter store can still claim the storage layer.
    EXPECT_EQ(storage_claim(STORAGE_PARAMS), 0) << "the parameter store can be opened";
    storage_release();
}

TEST_F(Firmware, CompleteImageIsClosedOnceAndRefusesMoreData) {
    // Trailing bytes after a complete image are not taken: the write returns only the image's
    // length, the image is handed on right then, and later writes fail. The close keeps the
    // accepted result, and a new open fails because the writer holds the layer.
    const std::string image = make_image(payload_of(4000));
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
    const std::string more = image + "trailing bytes";
    EXPECT_EQ(flash_write(0, more.data(), more.size(), 1), static_cast<int>(image.size()));
    EXPECT_EQ(g_image_writers.size(), 1u) << "handed on when complete";
    EXPECT_EQ(flash_write(0, "x", 1, 1), -1);
    EXPECT_EQ(flash_close(0), IMAGE_ACCEPTED) << "the accepted result stays";
    EXPECT_EQ(flash_close(0), -1);
    EXPECT_EQ(g_image_writers.size(), 1u) << "no second writer";
    EXPECT_EQ(flash_open(STORAGE_IMAGE), -1) << "the layer stays with the writer";
}

TEST_F(Firmware, RunningVersionIsTurnedAwayWhenAsked) {
    // flash_control 1 asks for the running release to be refused, so the feed fails and close
    // returns IMAGE_SAME_VERSION. An open without it accepts the same image.
    const uint32_t saved = software_params.software_release;
    software_params.software_release = 0x01020003;
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
    ASSERT_EQ(flash_control(0, 1, nullptr), 0);
    EXPECT_EQ(feed(make_image(payload_of(500)), 4096), -1);
    EXPECT_EQ(flash_close(0), IMAGE_SAME_VERSION);
    expect_released();
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);  // by hand: any version
    EXPECT_GE(feed(make_image(payload_of(500)), 4096), 0);
    EXPECT_EQ(flash_close(0), IMAGE_ACCEPTED);
    software_params.software_release = saved;
}

// The real writer task and thread, in memory.
class FirmwareWriter : public Firmware {
  protected:
    // The real writer task and thread run here, and the exit hook records codes instead of ending
    // the program.
    void SetUp() override {
        Firmware::SetUp();
        flash_set_writer_start_for_tests(nullptr);
        shutdown_reset_for_test();
        shutdown_set_exit_hook(record_exit);
        exit_codes().clear();
    }
    void TearDown() override {
        shutdown_set_exit_hook(nullptr);
        shutdown_reset_for_test();
        // A layer still held at the end is released, so the next test starts free.
        if (storage_open_count()) params_store_release();
        Firmware::TearDown();
    }
    static std::vector<int>& exit_codes() {
        static std::vector<int> codes;
        return codes;
    }
    static void record_exit(int code) { exit_codes().push_back(code); }
    // Turns the kernel until the writer (a thread) has ended, bounded by wall
    // time; the progress seen meanwhile.
    std::vector<int> run_writer() {
        // g_flash_progress is sampled before each tick until the state leaves FLASH_WRITING,
        // sleeping 200 µs per turn so the thread can run, for at most 60 seconds. Then 150 more
        // ticks pass.
        std::vector<int> seen;
        EXPECT_TRUE(kernel_fixture::wait_turns_until([] { return g_flash_state != FLASH_WRITING; },
                                                     [&] {
                                                         seen.push_back(g_flash_progress);
                                                         run_ticks(1);
                                                         usleep(200);
                                                     },
                                                     std::chrono::seconds(60)))
            << "the writer did not end";
        run_ticks(150);
        return seen;
    }
};

TEST_F(FirmwareWriter, LargeImageIsWrittenBehindItsStatusWordAndTheProgramStops) {
    // A 32 MiB partition takes a 30 MiB payload fed in 1 MiB pieces.
    partition(32 << 20);
    const std::string image = make_image(payload_of(30 << 20));
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
    ASSERT_GE(feed(image, 1 << 20), 0);
    ASSERT_EQ(flash_close(0), IMAGE_ACCEPTED);
    std::vector<int> seen = run_writer();
    EXPECT_EQ(g_flash_state.load(), FLASH_WRITTEN);
    // Progress seen during the write never falls and stays within 0 to 100; 101 is the value left
    // once the write is done.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_GE(seen[i], seen[i - 1]) << "never falls";
    for (int p : seen) ASSERT_TRUE(p >= 0 && p <= 100) << p;
    EXPECT_EQ(g_flash_progress.load(), 101);
    EXPECT_EQ(g_updater, 0);
    EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
    std::string part = get("/dev/mtdblock1");
    ASSERT_EQ(part.size(), size_t{32} << 20) << "the partition keeps its size";
    // The partition starts with BS_UPDATE, then holds the whole image, and everything after it is
    // still the zeros truncate left.
    EXPECT_EQ(part.substr(0, 4), word_bytes(BS_UPDATE));
    EXPECT_TRUE(part.compare(4, image.size(), image) == 0);
    EXPECT_EQ(part.find_first_not_of('\0', 4 + image.size()), std::string::npos)
        << "the rest unchanged";
    // The shut-down runs the policy loader's flush first; an emulated board
    // (qemu-arm) takes longer to start it, within the loader's own bound.
    for (int t = 0; t < 3000 && exit_codes().empty(); t += 10) run_ticks(10);
    EXPECT_EQ(exit_codes(), std::vector<int>{EXIT_FLASHED});
}

TEST_F(FirmwareWriter, MissingPartitionIsAFailedWriteAndFreesTheLayer) {
    ASSERT_EQ(unlink(host("/dev/mtdblock1").c_str()), 0);
    // Two rounds show that a failed write leaves nothing behind to block the next update, and no
    // exit code is recorded.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(flash_open(STORAGE_IMAGE), 0) << round;
        ASSERT_GE(feed(make_image(payload_of(2000)), 512), 0);
        ASSERT_EQ(flash_close(0), IMAGE_ACCEPTED);
        run_writer();
        EXPECT_EQ(g_flash_state.load(), FLASH_FAILED);
        EXPECT_EQ(g_updater, 1) << "a later update may start";
        EXPECT_FALSE(exists("/dev/mtdblock1")) << "never created";
        EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
        EXPECT_EQ(storage_open_count(), 0);
    }
    EXPECT_TRUE(exit_codes().empty());
}

TEST_F(FirmwareWriter, FeederThatKeepsTheImageOpenHoldsTheLayerUntilItCloses) {
    // The image is fed but not closed; the writer still runs because a complete image is handed on
    // at once.
    const std::string image = make_image(payload_of(3000));
    ASSERT_EQ(flash_open(STORAGE_IMAGE), 0);
    ASSERT_GE(feed(image, 1000), 0);
    run_writer();
    EXPECT_EQ(g_flash_state.load(), FLASH_WRITTEN);
    run_ticks(500);
    // Until the feeder closes, the layer stays held, a new open fails, and no restart comes.
    EXPECT_EQ(storage_open_count(), 1) << "the feeder has not closed";
    EXPECT_EQ(flash_open(STORAGE_IMAGE), -1) << "no second image meanwhile";
    EXPECT_TRUE(exit_codes().empty());
    EXPECT_EQ(flash_close(0), IMAGE_ACCEPTED) << "the close acts on its own image";
    run_ticks(150);
    EXPECT_EQ(storage_open_count(), 0);
    EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH));
    ASSERT_TRUE(exit_codes().empty()) << "the restart is still to come";
    // Once the close has freed the layer, a new feed is refused with -IMAGE_UPDATE_RUNNING because
    // an image is already written, and the refusal claims no layer.
    EXPECT_EQ(firmware_feed_begin(nullptr, 0), -IMAGE_UPDATE_RUNNING) << "no image over it";
    EXPECT_EQ(storage_open_count(), 0);
    EXPECT_EQ(g_flash_state.load(), FLASH_WRITTEN);
    for (int t = 0; t < 3000 && exit_codes().empty(); t += 10) run_ticks(10);
    EXPECT_EQ(exit_codes(), std::vector<int>{EXIT_FLASHED});
}

// Start hooks that fail: a writer task that cannot be made, and a thread start returning EAGAIN.
int no_task(uint64_t) {
    return -1;
}
int no_thread(pthread_t*, void* (*)(void*)) {
    return EAGAIN;
}

TEST_F(FirmwareWriter, WriterThatCannotStartFreesTheLayerAndSaysSo) {
    // A failed task shows in flash_close's result. A failed thread comes after close has already
    // returned IMAGE_ACCEPTED, so 300 ticks pass before the state is checked.
    struct Case {
        const char* name;
        int (*task)(uint64_t);
        int (*thread)(pthread_t*, void* (*)(void*));
        int result;  // of flash_close: the task is created before its thread
        const char* message;
    } cases[] = {
        {"task not created", no_task, nullptr, IMAGE_WRITER_FAILED,
         "task \"Flash Gordan\" cannot be created"},
        {"thread not started", nullptr, no_thread, IMAGE_ACCEPTED, "no writer thread"},
    };
    const std::string image = make_image(payload_of(3000));
    const std::string before = get("/dev/mtdblock1");
    for (const Case& c : cases) {
        flash_set_writer_start_for_tests(c.task);
        flash_set_thread_start_for_tests(c.thread);
        // g_updater starts at 3 to show that both failures set it back to 1.
        g_updater = 3;
        ASSERT_EQ(flash_open(STORAGE_IMAGE), 0) << c.name;
        testing::internal::CaptureStderr();
        feed(image, 1000);
        EXPECT_EQ(flash_close(0), c.result) << c.name;
        run_ticks(300);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(g_flash_state.load(), FLASH_FAILED) << c.name;
        EXPECT_EQ(g_updater, 1) << c.name << ": a later update may start";
        EXPECT_EQ(storage_open_count(), 0) << c.name;
        EXPECT_FALSE(exists(FIRMWARE_LOCK_PATH)) << c.name;
        // The partition is byte for byte what it was before the round.
        EXPECT_EQ(get("/dev/mtdblock1"), before) << c.name;
        flash_set_writer_start_for_tests(nullptr);
        flash_set_thread_start_for_tests(nullptr);
    }
    EXPECT_TRUE(exit_codes().empty());
    EXPECT_EQ(storage_claim(STORAGE_PARAMS), 0) << "the parameter store can be opened";
    storage_release();
}

TEST_F(Firmware, BootStatusWords) {
    // Each partition gets a status word and 60 0xff bytes; a case gives the words before, the
    // words expected after, and a line the check must print. BS_FAIL on the first becomes BS_OK,
    // and a second BS_OK becomes BS_BACKUP. An update mark or an erased word on the first is
    // reported and left as it is.
    struct Case {
        const char* name;
        uint32_t first, second;
        uint32_t first_after, second_after;
        const char* line;
    } cases[] = {
        {"failed start confirmed", BS_FAIL, BS_BACKUP, BS_OK, BS_BACKUP,
         "/dev/mtdblock0 BS_FAIL->BS_OK"},
        {"update still marked", BS_UPDATE, BS_BACKUP, BS_UPDATE, BS_BACKUP,
         "ERROR: BOOT STATUS OF /dev/mtdblock0==a0fffff0 not as EXPECTED"},
        {"erased", BS_ERASED, BS_BACKUP, BS_ERASED, BS_BACKUP,
         "ERROR: BOOT STATUS OF /dev/mtdblock0==ffffffff not as EXPECTED"},
        {"second becomes the backup", BS_OK, BS_OK, BS_OK, BS_BACKUP,
         "/dev/mtdblock1 BS_OK->BS_BACKUP"},
        {"first is the backup", BS_BACKUP, BS_OK, BS_BACKUP, BS_OK, "SYSTEM_BOOT_OK"},
    };
    for (const Case& c : cases) {
        put("/dev/mtdblock0", word_bytes(c.first) + std::string(60, '\xff'));
        put("/dev/mtdblock1", word_bytes(c.second) + std::string(60, '\xff'));
        testing::internal::CaptureStdout();
        EXPECT_EQ(boot_status_confirm(), 0) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(get("/dev/mtdblock0"), word_bytes(c.first_after) + std::string(60, '\xff'))
            << c.name;
        EXPECT_EQ(get("/dev/mtdblock1"), word_bytes(c.second_after) + std::string(60, '\xff'))
            << c.name;
    }
    // Without the first partition the check fails and does not create the file.
    ASSERT_EQ(unlink(host("/dev/mtdblock0").c_str()), 0);
    EXPECT_EQ(boot_status_confirm(), -1);
    EXPECT_FALSE(exists("/dev/mtdblock0"));
}

}  // namespace
