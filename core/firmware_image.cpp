// Firmware images: the storage layer's image mode, the writer task and
// thread, the stream feed and the boot status confirmation.
#include "core/firmware_image.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"
#include "board/wire.h"
#include "core/conn_io.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/stream.h"
#include "core/task.h"
#include "core/utils.h"

std::atomic<int> g_flash_state{FLASH_IDLE};
std::atomic<int> g_flash_progress{0};
int g_updater;

namespace {

constexpr int FLASH_TASK_STACK = 2048;
constexpr Tick FLASH_POLL_TICKS = 100;
constexpr Tick FLASH_SHUTDOWN_DELAY_TICKS = 200;
constexpr size_t FLASH_PIECE = 65536;
// An image fed from a stream must have come whole within this long, however
// the sender keeps its connection alive: the storage layer, and with it
// every change of a setting, is held while it comes.
constexpr int IMAGE_UPLOAD_SECONDS = 600;
// Bound of an image when the second partition's size cannot be read: the
// image is then taken and its write fails, but nothing larger is allocated.
constexpr uint64_t IMAGE_BOUND_WITHOUT_PARTITION = 64u << 20;

// The one image being collected.  Once complete and accepted, the buffer
// belongs to task "Flash Gordan" until it releases the layer.
struct ImageLayer {
    bool open = false;      // image mode, between flash_open and the release
    bool complete = false;  // every announced byte arrived; checked once
    bool refuse_running = false;
    int result = IMAGE_ACCEPTED;
    uint8_t header[IMAGE_HEADER_SIZE] = {};
    size_t header_have = 0;
    uint8_t* buffer = nullptr;  // header and payload
    uint64_t size = 0;          // 128 + payload length
    uint64_t pos = 0;
    // Who feeds it: the task that opened the layer, and the connection the
    // image comes on where the feeder named it.  A stop cuts the feed.
    int feeder = -1;
    Connection* source = nullptr;
    bool stopped = false;
};
ImageLayer s_image;

pthread_mutex_t s_writer_lock = PTHREAD_MUTEX_INITIALIZER;

// What the writer thread is handed before it starts.
struct WriterJob {
    const uint8_t* data;
    uint64_t size;
    std::string path;
};
WriterJob s_job;

// Frees the buffer, removes the lock file and gives the layer back.
void image_release() {
    free(s_image.buffer);
    s_image = ImageLayer{};
    unlink(board_path(FIRMWARE_LOCK_PATH).c_str());
    storage_release();
}

uint32_t running_hw_version() {
    return g_product.hw_major * 16 + g_product.hw_minor;
}

// The checks of a complete header: IMAGE_ACCEPTED or the result that refuses it.
int header_check(const uint8_t* h) {
    if (!image_magic_ok(h)) {
        fprintf(stderr, "incompatible\n");
        return IMAGE_REFUSED;
    }
    uint32_t type = get_be32(h + 4);
    if (type != IMAGE_TYPE) {
        fprintf(stderr, "incompatible type:%d\n", static_cast<int>(type));
        return IMAGE_REFUSED;
    }
    uint32_t project = g_product.hw_project, hw = running_hw_version();
    if (!image_header_compatible(h, project, hw)) {
        fprintf(stderr, "incompatible software prj:%d hw:%#x\n", static_cast<int>(project), hw);
        return IMAGE_REFUSED;
    }
    int major = h[32], minor = h[33], build = get_be16(h + 34);
    printf("%s ok Prj:%d HwV:%#x Version:%d.%d.%d\n", "check_sys", static_cast<int>(project), hw,
           major, minor, build);
    uint32_t release = software_params.software_release;
    if (s_image.refuse_running && static_cast<uint32_t>(major) == release >> 24 &&
        static_cast<uint32_t>(minor) == (release >> 16 & 0xFF) &&
        static_cast<uint32_t>(build) == (release & 0xFFFF)) {
        printf("firmware %d.%d.%d runs already: not written\n", major, minor, build);
        return IMAGE_SAME_VERSION;
    }
    uint64_t payload = get_be32(h + 12);
    uint64_t capacity = flash_image_capacity();
    uint64_t bound = capacity ? capacity : IMAGE_BOUND_WITHOUT_PARTITION;
    uint64_t room = bound > IMAGE_HEADER_SIZE ? bound - IMAGE_HEADER_SIZE : 0;
    if (payload == 0 || payload > room) {
        fprintf(stderr,
                "image refused: payload of %" PRIu64 " bytes, the partition holds %" PRIu64 "\n",
                payload, room);
        return IMAGE_REFUSED;
    }
    return IMAGE_ACCEPTED;
}

// The header is complete and passed: the lock file and the image buffer.
int image_begin() {
    int lock =
        open(board_path(FIRMWARE_LOCK_PATH).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock >= 0) close(lock);
    s_image.size = uint64_t{IMAGE_HEADER_SIZE} + get_be32(s_image.header + 12);
    s_image.buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(s_image.size)));
    if (!s_image.buffer) {
        fprintf(stderr, "image refused: no memory for %" PRIu64 " bytes\n", s_image.size);
        return IMAGE_REFUSED;
    }
    memcpy(s_image.buffer, s_image.header, IMAGE_HEADER_SIZE);
    s_image.pos = IMAGE_HEADER_SIZE;
    return IMAGE_ACCEPTED;
}

int start_writer_thread(pthread_t* thread, void* (*run)(void*)) {
    return pthread_create(thread, nullptr, run, nullptr);
}
int (*s_thread_start)(pthread_t* thread, void* (*run)(void*)) = start_writer_thread;

int start_writer_task(uint64_t payload) {
    return task_create(flash_task, FLASH_TASK_STACK, static_cast<intptr_t>(payload), 0,
                       "Flash Gordan");
}
int (*s_writer_start)(uint64_t payload) = start_writer_task;

// Every byte arrived: the CRC, then the writer.  Runs once per image.
int image_complete() {
    s_image.complete = true;
    const uint8_t* payload = s_image.buffer + IMAGE_HEADER_SIZE;
    uint64_t length = s_image.size - IMAGE_HEADER_SIZE;
    uint32_t crc = crc32_update(0, payload, static_cast<size_t>(length));
    uint32_t expected = get_be32(s_image.header + 8);
    if (crc != expected) {
        fprintf(stderr, "image refused: CRC %#x, the header says %#x\n", crc, expected);
        return IMAGE_REFUSED;
    }
    g_flash_state = FLASH_WRITING;
    if (s_writer_start(length) < 0) {
        fprintf(stderr, "image not written: task \"Flash Gordan\" cannot be created\n");
        g_flash_state = FLASH_FAILED;
        g_updater = 1;
        return IMAGE_WRITER_FAILED;
    }
    return IMAGE_ACCEPTED;
}

// strerror_r in either of its forms: the writer thread must not use the
// shared buffer of strerror.
[[maybe_unused]] const char* error_text(int result, const char* buf) {
    return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
    return result;
}

bool pwrite_word(int fd, uint32_t word) {
    uint8_t b[4];
    put_be32(b, word);
    return pwrite_all(fd, b, sizeof b, 0);
}

// The writer thread: the erased word, header and payload from offset 4, then
// BS_UPDATE.  It touches only its job, the flash state, the progress and
// ticks_now.  A missing partition is a failed write: it is never created.
void* flash_image_thread(void*) {
    const WriterJob& job = s_job;
    const char* name = FLASH_PARTITION_UPDATE;
    int fd = open(job.path.c_str(), O_WRONLY | O_DSYNC | O_CLOEXEC);
    char text[128];
    if (fd < 0) {
        fprintf(stderr, "LBPS_TYPE_INITRAMFS open %s: %s\n", name,
                error_text(strerror_r(errno, text, sizeof text), text));
        g_flash_state = FLASH_FAILED;
        return nullptr;
    }
    Tick started = ticks_now();
    bool ok = pwrite_word(fd, BS_ERASED);
    uint64_t done = 0;
    while (ok && done < job.size) {
        size_t n =
            static_cast<size_t>(job.size - done < FLASH_PIECE ? job.size - done : FLASH_PIECE);
        ok = pwrite_all(fd, job.data + done, n, static_cast<off_t>(4 + done));
        done += n;
        uint64_t left = job.size - done;
        g_flash_progress = static_cast<int>(100 - 100 * left / job.size);
        sched_yield();
    }
    if (ok) {
        printf("LBPS_TYPE_INITRAMFS dt:%d written to:%s size:%d \n",
               static_cast<int>((ticks_now() - started) / TICKS_PER_SECOND), name,
               static_cast<int>(job.size));
        ok = pwrite_word(fd, BS_UPDATE);
    }
    if (ok)
        printf("LBPS_TYPE_INITRAMFS write BootStatus %s = BS_UPDATE (%#x)\n", name, BS_UPDATE);
    else
        fprintf(stderr, "LBPS_TYPE_INITRAMFS write %s: %s\n", name,
                error_text(strerror_r(errno, text, sizeof text), text));
    if (close(fd) != 0) ok = false;
    fflush(stdout);
    g_flash_state = ok ? FLASH_WRITTEN : FLASH_FAILED;
    return nullptr;
}

// Reads a partition's status word; false on a device error.
bool read_word(int fd, uint32_t* word) {
    uint8_t b[4];
    if (pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return false;
    *word = get_be32(b);
    return true;
}

int open_partition(const char* name) {
    int fd = open(board_path(name).c_str(), O_RDWR | O_DSYNC | O_CLOEXEC);
    if (fd < 0) fprintf(stderr, "boot status: open %s: %s\n", name, strerror(errno));
    return fd;
}

}  // namespace

// --- Image header -------------------------------------------------------------------

void image_header_init(uint8_t* header, uint32_t magic, uint32_t type) {
    memset(header, 0, IMAGE_HEADER_SIZE);
    if (magic) put_be32(header, magic);
    if (type) put_be32(header + 4, type);
}

int image_magic_ok(const uint8_t* header) {
    return get_be32(header) == IMAGE_MAGIC ? 1 : 0;
}

int image_header_compatible(const uint8_t* header, uint32_t project, uint32_t hw_version) {
    for (int i = 0; i < IMAGE_COMPAT_WORDS; ++i) {
        uint32_t word = get_le32(header + IMAGE_COMPAT_OFFSET + 4 * i);
        if (word != 0 && (word & 0xFFFFFF) == project && word >> 24 == hw_version) return 1;
    }
    return 0;
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length) {
    static const auto table = [] {
        struct {
            uint32_t v[256];
        } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < length; ++i) crc = table.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// --- Storage layer in image mode -----------------------------------------------------

uint64_t flash_image_capacity() {
    int64_t size = board_partition_size(FLASH_PARTITION_UPDATE);
    return size > 4 ? static_cast<uint64_t>(size) - 4 : 0;
}

int flash_open(int flags) {
    if (flags & STORAGE_PARAMS) return -1;  // the store is opened by params_set itself
    if (storage_claim(STORAGE_IMAGE) != 0) return -1;
    s_image = ImageLayer{};
    s_image.open = true;
    s_image.feeder = task_self();
    return 0;
}

int flash_write(int fd, const void* data, size_t length, int) {
    if (fd != 0 || !s_image.open || s_image.result != IMAGE_ACCEPTED || s_image.complete ||
        s_image.stopped)
        return -1;
    auto* p = static_cast<const uint8_t*>(data);
    size_t left = length;
    if (!s_image.buffer) {
        size_t n = IMAGE_HEADER_SIZE - s_image.header_have;
        if (n > left) n = left;
        memcpy(s_image.header + s_image.header_have, p, n);
        s_image.header_have += n;
        p += n;
        left -= n;
        if (s_image.header_have < IMAGE_HEADER_SIZE) return static_cast<int>(length);
        s_image.result = header_check(s_image.header);
        if (s_image.result == IMAGE_ACCEPTED) s_image.result = image_begin();
        if (s_image.result != IMAGE_ACCEPTED) return -1;
    }
    uint64_t room = s_image.size - s_image.pos;
    size_t n = left < room ? left : static_cast<size_t>(room);
    memcpy(s_image.buffer + s_image.pos, p, n);
    s_image.pos += n;
    if (s_image.pos == s_image.size) {
        s_image.result = image_complete();
        if (s_image.result != IMAGE_ACCEPTED) return -1;
    }
    return static_cast<int>(length - left + n);
}

int flash_close(int fd) {
    if (fd != 0 || !s_image.open) return -1;
    if (s_image.complete && s_image.result == IMAGE_ACCEPTED) {
        s_image.open = false;  // the writer has the image now; the layer stays in use
        return IMAGE_ACCEPTED;
    }
    if (s_image.result == IMAGE_ACCEPTED) {
        if (s_image.stopped)
            fprintf(stderr, "image refused: the stop cut it after %" PRIu64 " bytes\n",
                    s_image.buffer ? s_image.pos : uint64_t{s_image.header_have});
        else if (s_image.buffer)
            fprintf(stderr, "image refused: cut short after %" PRIu64 " of %" PRIu64 " bytes\n",
                    s_image.pos, s_image.size);
        else
            fprintf(stderr, "image refused: cut short after %zu of the header's %zu bytes\n",
                    s_image.header_have, IMAGE_HEADER_SIZE);
        s_image.result = IMAGE_REFUSED;
    }
    int result = s_image.result;
    image_release();
    return result;
}

int flash_control(int fd, int op, void* out) {
    if (fd != 0 || !s_image.open) return -1;
    if (op == 1) {
        s_image.refuse_running = true;
        return 0;
    }
    if (op == 2 && s_image.header_have == IMAGE_HEADER_SIZE && out) {
        memcpy(out, s_image.header, IMAGE_HEADER_SIZE);
        return 0;
    }
    return -1;
}

// --- Task "Flash Gordan" ----------------------------------------------------------------

void flash_task(intptr_t, intptr_t) {
    // Another writer owns the job, the layer and the state: nothing here is
    // this task's to touch.
    if (pthread_mutex_trylock(&s_writer_lock) != 0) {
        fprintf(stderr, "Flash Gordan: a writer runs already\n");
        task_exit();
    }
    s_job = WriterJob{s_image.buffer, s_image.size, board_path(FLASH_PARTITION_UPDATE)};
    g_flash_progress = 0;
    pthread_t thread;
    int err = s_thread_start(&thread, flash_image_thread);
    if (err != 0) {
        fprintf(stderr, "Flash Gordan: no writer thread: %s\n", strerror(err));
        g_flash_state = FLASH_FAILED;  // nothing was written
    }
    while (g_flash_state == FLASH_WRITING) task_wait(0, FLASH_POLL_TICKS);
    if (err == 0) pthread_join(thread, nullptr);  // it has set the state: it returns at once
    s_job = WriterJob{};
    // The layer belongs to whoever fed the image until it has closed it:
    // released earlier, its close would act on the next image.
    while (s_image.open) task_wait(0, FLASH_POLL_TICKS);
    image_release();
    pthread_mutex_unlock(&s_writer_lock);
    if (g_flash_state != FLASH_WRITTEN) {
        g_updater = 1;
        task_exit();
    }
    g_flash_progress = 101;
    g_updater = 0;
    task_wait(0, FLASH_SHUTDOWN_DELAY_TICKS);
    request_shutdown(SHUTDOWN_FLASHED);
    task_exit();
}

// --- Stream feed ---------------------------------------------------------------------------

int firmware_feed_begin(int* status, int flag) {
    // A written image waits for its restart with the layer free: a second
    // image taken now would be written over it while the program stops.
    if (g_updater == 3 || g_flash_state == FLASH_WRITTEN) return -IMAGE_UPDATE_RUNNING;
    // Once a stop is under way no image is taken: the stop cut the one being
    // received at its start, and a later one could come whole and be cut
    // while it is written.  The sender may send it again after the restart.
    if (shutdown_under_way()) {
        printf("firmware: an image offered during the stop is refused\n");
        return -IMAGE_LAYER_BUSY;
    }
    g_updater = 3;
    g_flash_state = FLASH_RECEIVING;
    if (status) *status = 4;
    int fd = flash_open(STORAGE_IMAGE);
    if (fd < 0) {
        g_updater = 1;
        g_flash_state = FLASH_FAILED;
        return -IMAGE_LAYER_BUSY;
    }
    printf("firmware: receiving an image\n");
    if (flag) flash_control(fd, 1, nullptr);
    return fd;
}

void firmware_feed_set_source(int fd, Connection* source) {
    if (fd == 0 && s_image.open) s_image.source = source;
}

int flash_feed_stop() {
    if (!s_image.open || s_image.complete || s_image.stopped) return 0;
    s_image.stopped = true;
    uint64_t have = s_image.buffer ? s_image.pos : s_image.header_have;
    printf("shutdown: the firmware image being received is cut after %" PRIu64
           " bytes; nothing of it is written\n",
           have);
    // Its feeder wakes: a read of a cut connection fails at once, and a
    // feeder waiting without a named connection gets the abort bit.
    if (s_image.source)
        conn_cut(s_image.source);
    else if (s_image.feeder >= 0)
        task_post(s_image.feeder, EV_ABORT);
    return 1;
}

int firmware_feed_end(int fd) {
    int result = flash_close(fd);
    if (result != IMAGE_ACCEPTED) {
        if (g_flash_state == FLASH_FAILED) {
            g_updater = 1;
        } else {
            g_updater = result == IMAGE_REFUSED || result == IMAGE_SAME_VERSION ? 0 : 1;
            g_flash_state = FLASH_IDLE;
        }
    }
    return result;
}

int stream_firmware_update(ConnStream* stream, int* status, int64_t length, int flag) {
    int fd = firmware_feed_begin(status, flag);
    if (fd < 0) return -fd;
    firmware_feed_set_source(fd, stream->conn);
    int seconds = IMAGE_UPLOAD_SECONDS;
    board_image_upload_bound(&seconds);
    const Tick until = ticks_now() + static_cast<Tick>(seconds) * TICKS_PER_SECOND;
    const int32_t timeout = stream->timeout;
    // Every read waits at most until the bound; false once it has passed.
    auto in_time = [&] {
        if (s_image.stopped) return false;
        Tick left = until - ticks_now();
        if (left <= 0) return false;
        if (left > INT32_MAX) left = INT32_MAX;
        stream->timeout = timeout > 0 && timeout < left ? timeout : static_cast<int32_t>(left);
        return true;
    };
    int64_t fed = 0;
    int chunks = 0;
    BufDesc chunk;
    for (int more = in_time() && stream_peek(stream, &chunk, 0); more;
         more = in_time() && stream_take(stream, &chunk, 0)) {
        int64_t n = chunk.length;
        if (length > 0 && n > length - fed) n = length - fed;
        if (n > 0 && flash_write(fd, chunk.data, static_cast<size_t>(n), 1) < 0) break;
        // A complete image is closed at once: the sender may keep its
        // connection open, and data after the image is not part of it.
        if (s_image.complete) break;
        fed += n;
        if (length > 0 && fed >= length) break;
        if (++chunks % 10 == 0) task_yield();
    }
    stream->timeout = timeout;
    if (!s_image.complete && ticks_now() >= until)
        fprintf(stderr, "image upload not ended within %d s: dropped\n", seconds);
    return firmware_feed_end(fd);
}

// --- Boot status ---------------------------------------------------------------------------

int boot_status_confirm() {
    printf("SYSTEM_BOOT_OK\n");
    int fd0 = open_partition(FLASH_PARTITION_RUNNING);
    if (fd0 < 0) return -1;
    uint32_t w0;
    bool ok = read_word(fd0, &w0);
    if (ok && w0 == BS_FAIL) {
        ok = pwrite_word(fd0, BS_OK);
        if (ok) printf("%s BS_FAIL->BS_OK\n", FLASH_PARTITION_RUNNING);
    } else if (ok && (w0 == BS_ERASED || w0 == BS_UPDATE)) {
        printf("ERROR: BOOT STATUS OF %s==%x not as EXPECTED\n", FLASH_PARTITION_RUNNING, w0);
    }
    close(fd0);
    if (!ok) {
        fprintf(stderr, "boot status: %s: %s\n", FLASH_PARTITION_RUNNING, strerror(errno));
        return -1;
    }
    int fd1 = open_partition(FLASH_PARTITION_UPDATE);
    if (fd1 < 0) return -1;
    uint32_t w1;
    ok = read_word(fd1, &w1);
    if (ok && w1 == BS_OK && w0 != BS_BACKUP) {
        ok = pwrite_word(fd1, BS_BACKUP);
        if (ok) printf("%s BS_OK->BS_BACKUP\n", FLASH_PARTITION_UPDATE);
    }
    close(fd1);
    if (!ok) {
        fprintf(stderr, "boot status: %s: %s\n", FLASH_PARTITION_UPDATE, strerror(errno));
        return -1;
    }
    return 0;
}

// --- Tests ------------------------------------------------------------------------------------

void flash_reset_for_tests() {
    if (s_image.open || s_image.buffer) image_release();
    g_flash_state = FLASH_IDLE;
    g_flash_progress = 0;
    g_updater = 0;
}

void flash_set_writer_start_for_tests(int (*start)(uint64_t payload)) {
    s_writer_start = start ? start : start_writer_task;
}

void flash_set_thread_start_for_tests(int (*start)(pthread_t* thread, void* (*run)(void*))) {
    s_thread_start = start ? start : start_writer_thread;
}
