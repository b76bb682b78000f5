// The port manager and the port API.  It creates the port objects at start-up,
// keeps the two slot tables (the physical port of each position and the top
// object that currently represents it: a null port, the physical port, or a
// session stacked on it), runs task "portd" which attaches and detaches
// printers, stops the ports at shut-down, and offers the port API by index
// 0..7 through which every other module reaches a printer.
//
// Callable from anywhere (never wait): port_can_write, port_status, the
// device-ID fields, port_rx_get/_done/_flush/_event, port_writes_pending, ports_poll,
// port_buf_release, port_find_epson, port_type_code, port_name,
// port_status_page, statuspage_language.  Task only (may wait for the job lock
// or write space): port_write, port_job_open, port_job_close,
// port_filter_start, port_filter_end, port_lock_take, ports_shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/task_sem.h"
#include "core/timer.h"
#include "ports/logical_printer.h"
#include "ports/peripheral_io.h"

struct Connection;

// Origin flag of a buffer of the IEEE 1284.4 packet pool.
constexpr uint32_t BUF_DOT4_PACKET = 0x800;

// --- Slot tables and board layout -------------------------------------------
extern PeripheralIO* g_port_physical[PORT_MAX];
extern PeripheralIO* g_port_top[PORT_MAX];
// The mode bits of the job channel open on each position, -1 when none.
extern int g_port_job_mode[PORT_MAX];
// The board's printer ports: their number and the port type of each position.
extern int g_port_count;
extern int g_port_kinds[PORT_MAX];
// The private MIB's port-count value (1 for one port, 2 for two, 3 for more).
extern int g_port_mib_count;

// The board's port kinds by position: the first printer_ports positions of
// the parameters' port kinds (g_port_kind, which params_init derives from the
// device-type letters), the others empty.  Returns the port count.
int ports_board_layout(int kinds[PORT_MAX]);

// The inert null port of a position (never started, status 0x0200).
PeripheralIO* port_null(int index);
bool port_is_null(const PeripheralIO* port);

// --- PortLock -----------------------------------------------------------------
// The port manager's lock, held while a slot changes.  At most 4 tasks wait.
constexpr int PORT_LOCK_WAITERS = 4;
struct PortLock {
    TaskSem sem;
};
extern PortLock g_port_lock;
// Task only.  1 when the caller holds the lock; 0 when it did not get it
// (outside a task, 4 tasks waiting, or time-out; 0 = no time-out) and then
// must not release it.
int port_lock_take(PortLock* lock, Tick timeout);
int port_lock_wait(PortLock* lock, Tick timeout);  // the slow path of port_lock_take
void port_lock_release(PortLock* lock);

// --- Start-up and shut-down ---------------------------------------------------------
// Kernel context, once at start-up (after the job table): empty slots, then
// ports_create.
void ports_init();
// Starts the network (the start the assembly gives: the bring-up task),
// creates the port objects by the board's port kinds, task
// "usb_printer_portd" when a USB or Epson interface port exists, and "portd".
void ports_create();
// What ports_create starts first (nullptr: nothing).
void ports_set_network_start(void (*start)());
// The part of ports_create after the board layout is known (g_port_count,
// g_port_kinds): the port objects, "usb_printer_portd" and "portd".
void ports_build();
void portd_start();
// Task only ("shutdown"): stops every attached port under the PortLock.
// The lock is waited for at most PORTS_STOP_LOCK_TICKS, or what is left of
// the stop's bound when that is less; a "portd" that still holds it then (a
// printer's attach) keeps the ports: they are left as they are to the
// process exit, and the stop says so.  Once the ports are stopped, "portd"
// leaves them as they are.  False when the ports were left so.
bool ports_shutdown();
constexpr Tick PORTS_STOP_LOCK_TICKS = 300;
// Puts every slot back to its null port and forgets the positions' state
// (start-up, and tests between cases).
void ports_reset();
// How ports_create makes the port of a position (tests put their own here).
extern PeripheralIO* (*g_port_factory)(int type, int unit, int index);
PeripheralIO* port_create_by_type(int type, int unit, int index);
// How "portd" makes the IEEE 1284.4 session of a transport kind on a port
// (tests put their own here).
extern PeripheralIO* (*g_port_session_factory)(int transport_kind, PeripheralIO* lower);

// Task "portd" and one pass of it over every position (task only).
void portd_task(intptr_t, intptr_t);
void portd_pass();
// What "portd" keeps per position.
struct PortdSlot {
    uint8_t connected;
    int countdown;
};
extern PortdSlot g_portd[PORT_MAX];

// --- Port API by index ------------------------------------------------------------------
// Writes a buffer into the position's open job channel, quoted first when the
// job runs a binary protocol.  Nonzero: the port took the buffer.  0: refused
// (not connected, no job, aborted): the caller keeps its buffer.  Task only.
int port_write(int index, BufDesc* buf);
// The top object's can_write when connected; -1 when not (or no such index).
int port_can_write(int index);
// The 16-bit printer status word; the last word stored for the position when
// the port cannot answer; 0x0200 for no such index.
uint32_t port_status(int index);
const char* port_device_id(int index);
const char* port_model(int index);
const char* port_maker(int index);
const char* port_cmd(int index);
const char* port_pjl_status(int index);
Connection* port_node(int index);
// Received data of the position's top object, chunk by chunk.
int port_rx_get(int index, BufDesc* out);
void port_rx_done(int index, const BufDesc* chunk);
void port_rx_flush(int index);
// 1 while data written to the position is still on its way to the printer.
int port_writes_pending(int index);
uint32_t port_rx_event(int index, uint32_t mask);
// Task only.  Opens (1) or fails to open (0) the job channel; closes it: 1,
// or 0 when the port reports that data of the job was lost (a write that
// failed, also one found only while the port drained at the close).
int port_job_open(int index);
int port_job_close(int index);
// A port whose write failed (the printer failed, it did not go away) says so
// here before it tells the job; the mark holds until a job opens the
// position, so the job ends aborted even when portd took the port away to
// start it again before the job looked.
void port_note_write_failure(int index);
bool port_write_failed(int index);
// Task only.  The binary protocol around a job (ports/binary_protocol.h).
int port_filter_start(int index);
int port_filter_end(int index);
// The main loop's port step: every top object polls itself.
void ports_poll();
// Releases a written data buffer by its origin.
void port_buf_release(int index, BufDesc* buf);
int port_find_epson();
int port_type_code(int index);
int port_type_code_mib(int index);
// "USB1", "LPT2", "COM1", "Epson Typ-B", "TULM" or ""; one of 4 rotating buffers.
const char* port_name(int index);
int port_feature_present();

// Opens the print channel of a job on a port object: the print service on a
// session, the reverse channel when the parallel port's ECP setting is on,
// else 0; a refused odd channel is tried again as 0.  Mode bits, or -1.
int open_job_channel(PeripheralIO* port);

// The ppN settings of a position 0..7 (0 for any other index).
int port_setting_1284_4(int index);
int port_setting_pjl(int index);
int port_setting_ecp(int index);

// The job row of a position (g_port_state): the owner task of its job (-1
// for none) and the job's flags (0 for none).
int port_job_owner(int index);
int port_job_flags(int index);
// True while a port row has a job (its owner word is not negative).
bool ports_have_job();

// --- Texts and pages -----------------------------------------------------------------------
// Case-insensitive (ASCII letters) search: the position of word in text, or -1.
int text_find_nocase(const char* text, const char* word);
int text_wide_bytes(const uint16_t* text);
// UI texts 468 "Bidirectional" and 469 "Unidirectional" (ppN_port_mode 0 and 1).
const char* text_bidirectional();
const char* text_unidirectional();

// The "Printer status information" HTML block of the status pages: one part
// per port position with its device ID, status, state and settings.  Texts
// from the printer are escaped; the block ends where the buffer does.
// Returns the length written.
int port_status_page(char* buffer, size_t size);

// Page languages: 0 plain text, 1 PostScript, 6 Datamax, 7 ZPL, 8 ESC/Page;
// 6 and 7 are label printers with the narrow layout.
constexpr int PAGE_LANG_TEXT = 0;
constexpr int PAGE_LANG_POSTSCRIPT = 1;
constexpr int PAGE_LANG_DATAMAX = 6;
constexpr int PAGE_LANG_ZPL = 7;
constexpr int PAGE_LANG_ESCPAGE = 8;
// The page language for a printer port: sp_mode, or for Auto (5) the
// printer's command set.
int statuspage_language(int port);
