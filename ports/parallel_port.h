// The parallel printer port: a printer on an IEEE 1284 port of the board,
// driven through the kernel's ppdev interface ("/dev/parport<unit>").  Print
// data goes out in compatibility mode (or as ECP data while a reverse channel
// or an IEEE 1284.4 session holds ECP mode); the printer's presence and state
// come from the status lines; its device ID and back channel are read in
// nibble mode, or in ECP mode while ECP is held.
//
// Everything happens in `poll`, which the main loop calls through
// ports_poll: there is no descriptor callback.  `drain` and
// ppdev_ecp_channel wait in the calling task; outside a task they never wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/timer.h"
#include "ports/epson_status.h"
#include "ports/peripheral_io.h"
#include "ports/write_ring.h"

// The device-ID field holds at most this many bytes of the printer's reply.
constexpr int PPDEV_DEVICE_ID_MAX = 510;

// The modes the port keeps in `mode`.
constexpr int PPDEV_MODE_COMPAT = 0;
constexpr int PPDEV_MODE_ECP = 3;
// The targets of ppdev_negotiate.
constexpr int PPDEV_NEG_NIBBLE_ID = 1;
constexpr int PPDEV_NEG_NIBBLE = 2;
constexpr int PPDEV_NEG_ECP = 3;
constexpr int PPDEV_NEG_BYTE = 5;

class Ieee1284_Ppdev : public PeripheralIO {
  public:
    Ieee1284_Ppdev(int unit, int index);
    ~Ieee1284_Ppdev() override;

    int start(PeripheralIO* lower_port) override;
    void stop() override;
    int open(int mode, int channel) override;
    int close(int mode) override;
    int request(int code, void* value) override { return monitored_request(code, value); }
    uint32_t current_status() override;
    int current_status_text(char* text, size_t size) override;
    int port_request(int code, void* value) override;
    void poll() override;
    int is_connected() override;
    int can_write(int mode, int channel) override;
    void drain(Tick timeout) override;
    int writes_pending() override { return queue.count > 0; }
    int job_data_dropped() override { return queue.dropped; }
    int supports_direct_io() override { return 0; }
    int enqueue(BufDesc* buf) override;

    int mode = PPDEV_MODE_COMPAT;
    int ecp_channel = 0;
    uint8_t claimed = 0;
    uint8_t compliant1284 = 0;
    EpsonStatus* vendor_status = nullptr;  // an Epson printer's status record
    WriteRing queue;                // the buffers on their way to the printer
    Tick first_probe = 0;
    Connection conn;  // owns the ppdev descriptor (sockfd, -1 while closed)
    char path[32] = {};
    // A failing request is reported once until the device works again.
    uint8_t claim_failed = 0, status_failed = 0, open_failed = 0;
};

PeripheralIO* parallel_port_create(int unit, int index);

// --- Operations of the port (kernel context or task; none waits unless said) --
// (Re)opens the device, claims it and sets its time-out; 1 when open.
int ppdev_open_device(Ieee1284_Ppdev* p);
// Closes the device file (after a write error or when it is gone).
void ppdev_close_device(Ieee1284_Ppdev* p);
int ppdev_claim(Ieee1284_Ppdev* p);
void ppdev_release(Ieee1284_Ppdev* p);
// The status byte; a failed read gives the empty-port pattern of the edition.
int ppdev_status(Ieee1284_Ppdev* p);
// 1 when the status byte shows no printer (the idle pattern of an empty port).
int ppdev_no_printer(Ieee1284_Ppdev* p);
int ppdev_no_printer_byte(uint8_t status, int tessane);
// The printer status word from the port's state (kept in p->status).
uint32_t ppdev_status_word(Ieee1284_Ppdev* p);
// The compatibility-mode status word of a status byte.
uint32_t ppdev_status_word_of(uint8_t status);
// 1 when the port is (now) in the target mode, else 0.
int ppdev_negotiate(Ieee1284_Ppdev* p, int target);
int ppdev_to_compat(Ieee1284_Ppdev* p);
// Selects an ECP channel: 1, or -1 outside ECP mode, for a channel outside
// 0..127, when the write ring did not drain within 100 ticks (task only;
// the channel is kept) or when the switch failed.
int ppdev_ecp_channel(Ieee1284_Ppdev* p, int channel);
// Reads up to size bytes (1024 when 0), never more than the ring's free room,
// into the receive ring; the number read, or -1.
int ppdev_read_in(Ieee1284_Ppdev* p, int size);
// Reads the device ID reply in the current (nibble, device ID) mode into
// device_id; the receive ring is empty afterwards.  The ID's length, or 0
// when the reply gave none.
int ppdev_read_device_id(Ieee1284_Ppdev* p);
void ppdev_probe(Ieee1284_Ppdev* p);
// The port's status text as markup: status lines, ppdev mode and phase.
// Writes only into a buffer of at least 128 bytes; the length written.
int ppdev_status_html(Ieee1284_Ppdev* p, char* buffer, size_t size);
// The names of a ppdev mode (flags included) and of a phase.
void ppdev_mode_name(int mode, char* out, size_t size);
const char* ppdev_phase_name(int phase);
