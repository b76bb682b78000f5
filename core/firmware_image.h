// Firmware images and boot status.
//
// A new firmware image (a 128-byte header, then the payload) is collected in
// memory by the storage layer in image mode, checked against the board and
// its CRC, and handed to task "Flash Gordan", whose writer thread puts it on
// the second flash partition behind a BS_UPDATE status word; the program then
// stops with exit code 2.  The storage layer has one user at a time: while an
// image is collected or written, the parameter store cannot be opened.  After
// a start, the first accepted connection confirms the running image in the
// partitions' boot status words.
//
// The image carries no signature (the boot loader fixes its format): it is
// checked only for the board and its CRC, and every length is bounded by the
// partition.  Everything here runs in the kernel's thread except the writer
// thread, which touches nothing but the image buffer it is handed, the flash
// state, the progress and ticks_now.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ConnStream;
struct Connection;

constexpr size_t IMAGE_HEADER_SIZE = 128;
constexpr uint32_t IMAGE_MAGIC = 0x4C424446;  // "LBDF"
constexpr uint32_t IMAGE_TYPE = 0x52544653;   // "RTFS", the only type accepted
constexpr int IMAGE_COMPAT_WORDS = 15;
constexpr size_t IMAGE_COMPAT_OFFSET = 68;

// Boot status words (big-endian, the first 4 bytes of a partition).
constexpr uint32_t BS_UPDATE = 0xA0FFFFF0;
constexpr uint32_t BS_FAIL = 0xA0FFFF00;
constexpr uint32_t BS_OK = 0xA0FFF000;
constexpr uint32_t BS_BACKUP = 0xA0FF0000;
constexpr uint32_t BS_ERASED = 0xFFFFFFFF;

constexpr const char* FLASH_PARTITION_RUNNING = "/dev/mtdblock0";
constexpr const char* FLASH_PARTITION_UPDATE = "/dev/mtdblock1";
constexpr const char* FIRMWARE_LOCK_PATH = "/flash/firmware.LCK";

// Storage layer results.
constexpr int IMAGE_ACCEPTED = 0;
constexpr int IMAGE_UPDATE_RUNNING = 9;  // stream_firmware_update only
constexpr int IMAGE_LAYER_BUSY = 12;     // stream_firmware_update only
constexpr int IMAGE_SAME_VERSION = 13;   // the image is the running one (flash_control op 1)
constexpr int IMAGE_WRITER_FAILED = 14;  // a good image, but its writer cannot be started
constexpr int IMAGE_REFUSED = 255;

// Flash states: 0 idle, 1 failed, 2 receiving, 3 writing, 4 written.  The
// writer thread sets the state and the progress (percent, 101 once written);
// the kernel side reads them.
constexpr int FLASH_IDLE = 0;
constexpr int FLASH_FAILED = 1;
constexpr int FLASH_RECEIVING = 2;
constexpr int FLASH_WRITING = 3;
constexpr int FLASH_WRITTEN = 4;
extern std::atomic<int> g_flash_state;
extern std::atomic<int> g_flash_progress;
// The updater word: 3 while an image is received, 0 or 1 (failed) afterwards.
extern int g_updater;

// --- Image header (anywhere) --------------------------------------------------------
// Zeroes 128 bytes and stores magic and type big-endian when they are not 0.
void image_header_init(uint8_t* header, uint32_t magic, uint32_t type);
int image_magic_ok(const uint8_t* header);  // 1 when it begins with "LBDF"
// 1 when one of the 15 compatibility words names both the project and the
// hardware version (hw_major * 16 + hw_minor).
int image_header_compatible(const uint8_t* header, uint32_t project, uint32_t hw_version);
// The table CRC-32 (polynomial 0xEDB88320) from crc on, with no inversion at
// either end: "123456789" from 0 gives 0x2DFD2D88.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length);

// --- Storage layer in image mode (kernel thread: tasks or kernel context) ---------
// flags without STORAGE_PARAMS (0x80) open image mode: 0, or -1 while the layer
// is in use.  The parameter store is opened by params_set itself.
int flash_open(int flags);
// Collects the image: the bytes taken (data after the image's end is not
// taken), or -1 when the image is refused, or complete and more data comes.
// The image is checked, and handed to the writer, as soon as it is complete.
int flash_write(int fd, const void* data, size_t length, int flag);
// Ends the image: the layer's result, IMAGE_ACCEPTED when writing has started
// (the layer stays in use until the writer ends), else IMAGE_REFUSED,
// IMAGE_SAME_VERSION or IMAGE_WRITER_FAILED and the layer is free again.
// The writer releases the layer only after this close, however long the
// feeder keeps the image open.
int flash_close(int fd);
// op 2 copies the header of the image being received to out (-1 when there is
// none yet); op 1 makes the header check refuse the running version with
// IMAGE_SAME_VERSION.
int flash_control(int fd, int op, void* out);
// The bytes the second partition holds for an image (header and payload,
// after its status word); 0 when it is missing.
uint64_t flash_image_capacity();

// --- Task only ---------------------------------------------------------------------------
// Feeds an image from a stream into the layer: the current data, then each
// following chunk, up to length bytes (0: to the end of the stream).  flag 1
// turns away the running version (IMAGE_SAME_VERSION, nothing written).
// The feed ends as soon as the image is complete, and is dropped (refused)
// when the image has not come whole within 10 minutes, however the sender
// keeps its connection alive.  *status gets 4 when the feed starts.  Results: IMAGE_ACCEPTED,
// IMAGE_UPDATE_RUNNING, IMAGE_LAYER_BUSY, IMAGE_REFUSED, IMAGE_SAME_VERSION, IMAGE_WRITER_FAILED.
int stream_firmware_update(ConnStream* stream, int* status, int64_t length, int flag);
// The same for a feeder that has its own source (firmware by mail): begin
// gives the layer's descriptor for flash_write, or -IMAGE_UPDATE_RUNNING or
// -IMAGE_LAYER_BUSY; end closes it with the results above.  Once an image
// is written, every later feed of the run is IMAGE_UPDATE_RUNNING.
int firmware_feed_begin(int* status, int flag);
int firmware_feed_end(int fd);
// The connection the image of feed fd comes on (a stream feed names its
// own): a stop cuts it (flash_feed_stop), so that a read waiting on it ends.
void firmware_feed_set_source(int fd, Connection* source);
// The stop: an image still being received is cut and refused, whatever its
// sender does (nothing of it becomes the image: only a complete image that
// passed its checks is written); its feeder's connection is cut, or its
// feeder is woken with the abort bit, and every later write is refused, so
// that it closes its feed at once.  An image being written is left to its
// writer.  1 when an image was cut.
int flash_feed_stop();
// Task "Flash Gordan": entry(payload length, 0).
void flash_task(intptr_t payload_length, intptr_t unused);

// --- Kernel thread, once per run (conn_accept) ---------------------------------------
// Confirms the running image in the boot status words: 0, or -1 on a device error.
int boot_status_confirm();

// --- Tests ------------------------------------------------------------------------------
// Frees whatever an earlier test left in the layer (never while a writer runs).
void flash_reset_for_tests();
// Replaces the creation of task "Flash Gordan" (nullptr restores it); the
// replacement returns a task id or -1 and owns nothing.
void flash_set_writer_start_for_tests(int (*start)(uint64_t payload));
// Replaces the start of the writer thread (nullptr restores pthread_create):
// 0, or an error number when no thread was started.
void flash_set_thread_start_for_tests(int (*start)(pthread_t* thread, void* (*run)(void*)));
