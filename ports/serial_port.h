// The serial printer port: a printer on a serial line of the board
// ("/dev/ttyS<unit + 1>"), set up once from the position's ppN_baudrate,
// _databits, _parity, _stopbits and _flowcontrol.  Written buffers are queued
// and go out from the poll manager's callback when the line takes data;
// received bytes go into the receive ring.
//
// A line whose far end went away (end of file, EIO, ENXIO, ENODEV) is closed
// and taken out of the poll sets: the job is aborted, the port reports itself
// unconnected, and the next start opens the line again with the same settings.
#pragma once

#include <termios.h>

#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"
#include "ports/logical_printer.h"
#include "ports/peripheral_io.h"
#include "ports/write_ring.h"

constexpr int SERIAL_READ_CHUNK = 1024;

class SerialPrinterPort : public PeripheralIO {
  public:
    SerialPrinterPort(int unit, int index);
    ~SerialPrinterPort() override;

    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int channel) override;
    int close(int mode) override;
    int request(int code, void* value) override { return monitored_request(code, value); }
    uint32_t current_status() override { return tty >= 0 ? 0 : PORT_STATUS_NOT_SELECTED; }
    int current_status_text(char* text, size_t size) override;
    int port_request(int code, void* value) override;
    void poll() override;
    int is_connected() override { return tty >= 0 ? 1 : 0; }
    int read_block_size() override { return 8192; }
    int write_block_size() override { return 8192; }
    int can_write(int mode, int channel) override;
    void drain(Tick timeout) override;
    int writes_pending() override { return queue.count > 0; }
    int job_data_dropped() override { return queue.dropped; }
    int enqueue(BufDesc* buf) override;

    WriteRing queue;  // the buffers on their way to the printer
    char path[32] = {};
    int gpio = -1;
    int tty = -1;
    struct termios saved = {};
    struct termios settings = {};
    Connection conn;  // poll record of the tty; its callback is serial_fd_callback
    bool reading = false, writing = false;  // the tty is in the read / write set
    uint8_t open_failed = 0;                // said once until the line opens again
};

PeripheralIO* serial_port_create(int unit, int index);

// The line settings of a port row: speed, size, parity, stop bits and flow
// control as the parameters ask (input, output and local flags otherwise 0).
void serial_settings_build(const PortConfig& pp, struct termios* out);
// The speed constant of a ppN_baudrate value (9600 for any unlisted value).
speed_t serial_speed(int32_t baudrate);

// Opens and sets up the line (again); 1 when the tty is open.
int serial_open_line(SerialPrinterPort* p);
// Links the open line into the poll manager and its read set (once).
void serial_watch(SerialPrinterPort* p);
// The far end went away or the line failed: closes the tty, releases the
// queue and aborts the job.
void serial_hangup(SerialPrinterPort* p, const char* why);
// The poll manager's callback: readable reads in, otherwise writes out.
void serial_fd_callback(int fd, int readable, void* port);
void serial_read_in(SerialPrinterPort* p);
void serial_write_out(SerialPrinterPort* p);
