// The board layer: everything that differs between the real board and the
// host board lives behind these functions.
//
// Board files: every absolute path of the board's own file system (/etc, /var,
// /tmp, /flash, /dev/..., /proc/product_params) goes through board_path().  On
// the board it is the path itself; on the host board it lies under the board
// root named by PRINTSRV_ROOT.  The kernel's network files (/proc/net,
// /proc/sys/net) are not board files: they are read where they are.
//
// Devices: drivers open device nodes through the dev_* seam.  The target build
// makes the real system calls; the host build serves simulated devices
// (board/sim) behind real descriptors that select() can watch.
//
// Clock: the program never sets the machine's clock on the host board; it
// keeps an offset instead and reads wall time through board_gettimeofday().
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

// Maps a board path (absolute, as the board sees it) to the path to open.
std::string board_path(std::string_view path);

// The board root directory on the host board, "" on the board itself.
const std::string& board_root();

// Run first in main(): refuses to start (message, non-zero result) when the
// program would touch the machine it runs on.  0 when it may go on.
int board_check_isolation();

// Device seam.  dev_open takes a board path.
int dev_open(const char* path, int flags, mode_t mode = 0);
ssize_t dev_read(int fd, void* buf, size_t n);
ssize_t dev_write(int fd, const void* buf, size_t n);
int dev_ioctl(int fd, unsigned long request, void* arg);
int dev_close(int fd);
// Closes the device open on fd but keeps the number taken: /dev/null takes
// the device's place on fd in one step, so that no open (of any thread) gets
// the number until dev_close(fd).  For a number handed out to a holder that
// has not closed it yet.  0, or -1 with errno when /dev/null cannot be
// opened: then the device stays open on fd until dev_close(fd).
int dev_close_keep_number(int fd);
// Line settings of a terminal device opened through dev_open.  The board
// calls tcgetattr and tcsetattr; the host board lets a simulated line record
// what was applied.
int dev_tcgetattr(int fd, struct termios* settings);
int dev_tcsetattr(int fd, int when, const struct termios* settings);

// Flash partitions ("/dev/mtdblock0", "/dev/mtdblock1", board paths): the
// size in bytes, or -1 when the partition is missing.  The board reads the
// block device's size; the host board the size of the file the runner laid
// out.  Safe from any thread.
long long board_partition_size(const char* path);

// usbfs.  board_usbfs_mount makes the usbfs tree available before the USB
// device tree is first read: on the board it mounts usbfs (or devtmpfs) on
// /dev when no devtmpfs is mounted; the host board never mounts anything and
// lays out its simulated usbfs instead.  0, or -1 when a needed mount failed
// (or, on the host board, when no simulated printers are placed).
// board_usbfs_unmount undoes only what board_usbfs_mount did.
int board_usbfs_mount();
void board_usbfs_unmount();

// Network.  board_network_isolated: 1 when the program may change
// interfaces, addresses and routes (always on the board; on the host board
// only inside a network namespace of its own, never in the machine's).  It
// prints nothing; the network code asks before every change.
int board_network_isolated();
// The Ethernet PHY's MII registers: a descriptor for SIOCGMIIPHY, SIOCGMIIREG
// and SIOCSMIIREG (an ifreq naming the interface, the MII data in place),
// used with dev_ioctl and dev_close.  The board opens a datagram socket; the
// host board serves simulated registers, since a veth has none.  -1 with
// errno on failure.
int dev_mii_open();

// TCP keepalive of accepted print connections, in seconds and probes: the
// caller's values (idle time before the first probe, time between probes,
// probes) stay as they are on the board.  The host board lets a test shorten
// them through PRINTSRV_KEEPALIVE="idle,interval,count".
void board_tcp_keepalive(int* idle, int* interval, int* count);
// The bound, in seconds, within which a firmware image upload must end: the
// caller's value stays as it is on the board.  The host board lets a test
// shorten it through PRINTSRV_IMAGE_UPLOAD_SECONDS.
void board_image_upload_bound(int* seconds);
// The bound, in ticks, within which the IPsec policy loader must end before
// it is killed: the caller's value stays as it is on the board.  The host
// board lets a test shorten it through PRINTSRV_LOADER_TICKS.
void board_loader_bound(long* ticks);
// A wait or bound that the host board lets a test shorten, in the unit its
// caller counts (ticks, seconds): the caller's value stays as it is on the
// board.  The host board takes the whole number of 0 or more in the
// environment variable PRINTSRV_<name> when there is one, so that tests need
// not sit out waits that only the real board's hardware or its clients need
// at full length.
void board_wait_setting(const char* name, long* value);

// Wall clock: the only way the program reads or sets the time of day.  The
// board calls gettimeofday and settimeofday.  The host board never touches
// the machine's clock: a set keeps the difference to the machine's time as
// an offset and appends "set <seconds>.<microseconds>" to the board file
// /sim/clock.log; a read gives the machine's time plus that offset.
int board_gettimeofday(struct timeval* tv);
int board_settimeofday(const struct timeval* tv);
