// The firmware image collector: arbitrary bytes fed to flash_write in image
// mode, split where the input says, then flash_close.  The first input byte
// gives the number of split lengths that follow (at most 15, each 1..256
// bytes, used in turn); the rest is the upload.  The writer task is replaced
// by a check of what it would be handed.  Afterwards a refused image has left
// the storage layer free and no lock file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/firmware_image.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/utils.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint64_t PARTITION = 1 << 20;
int g_writers;

int check_writer(uint64_t payload) {
    FUZZ_CHECK(payload > 0 && payload + IMAGE_HEADER_SIZE <= PARTITION - 4);
    FUZZ_CHECK(g_flash_state == FLASH_WRITING);
    ++g_writers;
    return 1;
}

void set_up() {
    const std::string& root = fuzz_board_root();
    mkdir((root + "/dev").c_str(), 0755);
    fuzz_put_file("/dev/mtdblock1", reinterpret_cast<const uint8_t*>("\xa0\xff\x00\x00"), 4);
    if (truncate((root + "/dev/mtdblock1").c_str(), PARTITION) != 0) abort();
    g_product.hw_project = 300;
    g_product.hw_major = 1;
    g_product.hw_minor = 0;
    flash_set_writer_start_for_tests(check_writer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (set_up(), true);
    (void)ready;
    if (size == 0) return 0;
    size_t splits = data[0] % 16;
    if (size < 1 + splits) return 0;
    const uint8_t* lengths = data + 1;
    const uint8_t* p = data + 1 + splits;
    size_t left = size - 1 - splits;

    g_writers = 0;
    FUZZ_CHECK(flash_open(STORAGE_IMAGE) == 0);
    for (size_t i = 0; left > 0; ++i) {
        size_t n = splits ? size_t{lengths[i % splits]} + 1 : left;
        if (n > left) n = left;
        int r = flash_write(0, p, n, 1);
        FUZZ_CHECK(r == -1 || (r >= 0 && static_cast<size_t>(r) <= n));
        if (r < 0) break;
        p += n;
        left -= n;
    }
    int result = flash_close(0);
    FUZZ_CHECK(result == IMAGE_ACCEPTED || result == IMAGE_REFUSED);
    FUZZ_CHECK(g_writers == (result == IMAGE_ACCEPTED ? 1 : 0));
    if (result != IMAGE_ACCEPTED) {
        FUZZ_CHECK(storage_open_count() == 0);
        FUZZ_CHECK(!file_exists(FIRMWARE_LOCK_PATH));
    }
    FUZZ_CHECK(flash_close(0) == -1);
    flash_reset_for_tests();
    FUZZ_CHECK(storage_open_count() == 0);
    return 0;
}
