// The serial printer port: line set-up, the write ring, the poll callback and
// the handling of a line whose far end went away.
#include "ports/serial_port.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/task.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "ports/write_ring.h"

namespace {

// The line driver set-up of the board's gpio device.
constexpr unsigned long GPIO_LINE_DRIVER_PROBE = 0x80040ab7;
// line_driver_setup uses both codes, and it issues the set code only after the probe code
// succeeds.
constexpr unsigned long GPIO_LINE_DRIVER_SET = 0x40040abb;

// Adds the tty to the poll manager's read set or removes it, and records membership in reading so
// a repeated call does nothing; if set_readfds fails, reading stays false and a later call tries
// again.
void watch_read(SerialPrinterPort* p, bool on) {
    if (p->tty < 0 || p->reading == on) return;
    if (on) {
        if (set_readfds(&g_connmgr, p->tty) != 0) return;
    } else {
        clr_readfds(&g_connmgr, p->tty);
    }
    p->reading = on;
}

// Same as watch_read, for the write set and the writing flag.
void watch_write(SerialPrinterPort* p, bool on) {
    if (p->tty < 0 || p->writing == on) return;
    if (on) {
        if (set_writefds(&g_connmgr, p->tty) != 0) return;
    } else {
        clr_writefds(&g_connmgr, p->tty);
    }
    p->writing = on;
}

// These errno values mean the line itself is gone, unlike EAGAIN or EINTR; serial_read_in and
// serial_write_out hang up on them.
bool line_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// The descriptor leaves both poll sets and the manager's list before it is closed, so the poll
// step cannot call back on a closed or reused descriptor; sockfd -1 marks the record idle.
void close_tty(SerialPrinterPort* p) {
    if (p->tty < 0) return;
    watch_read(p, false);
    watch_write(p, false);
    if (p->conn.link.is_linked()) connmgr_unlink(&g_connmgr, &p->conn);
    p->conn.sockfd = -1;
    dev_close(p->tty);
    p->tty = -1;
}

// Drives the line driver from bit 0 of mcr_setup (1 when set, else 0), but only when the probe
// succeeds; a missing gpio device or a failed probe leaves it untouched and prints nothing.
void line_driver_setup() {
    int gpio = dev_open("/dev/gpio", O_WRONLY);
    if (gpio < 0) return;
    int32_t probe = 0;
    if (dev_ioctl(gpio, GPIO_LINE_DRIVER_PROBE, &probe) == 0) {
        int32_t value = (g_params.mcr_setup & 0x1) ? 1 : 0;
        dev_ioctl(gpio, GPIO_LINE_DRIVER_SET, &value);
    }
    dev_close(gpio);
}

}  // namespace

// Searches the table in order; 9600 is missing because it is the fallback, so 9600, 0 and 14400
// all give B9600.
speed_t serial_speed(int32_t baudrate) {
    static const struct {
        int32_t rate;
        speed_t speed;
    } speeds[] = {{150, B150},     {300, B300},     {600, B600},      {1200, B1200},
                  {1800, B1800},   {2400, B2400},   {4800, B4800},    {19200, B19200},
                  {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto& s : speeds)
        if (s.rate == baudrate) return s.speed;
    return B9600;
}

// Because the struct starts zeroed, output, local and input flags stay 0 unless set below: no
// canonical input, no echo, no output processing.
void serial_settings_build(const PortConfig& pp, struct termios* t) {
    memset(t, 0, sizeof *t);
    // CS8 is the default: any databits value other than 5, 6 or 7 gives eight bits.
    tcflag_t size = CS8;
    switch (pp.databits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        default:
            break;
    }
    // CLOCAL makes the line ignore modem control lines, and CREAD turns the receiver on.
    t->c_cflag = size | CREAD | CLOCAL;
    // Only "both" and "xon" turn software flow control on; a null, empty or other value such as
    // "rts" leaves it off.
    const char* flow = pp.flowcontrol ? pp.flowcontrol : "";
    if (strcmp(flow, "both") == 0 || strcmp(flow, "xon") == 0) t->c_iflag |= IXON | IXOFF | IXANY;
    const char* parity = pp.parity ? pp.parity : "";
    // Only the first letter counts: 'e' gives even parity, 'o' odd, anything else (null included)
    // none; with parity on, input is checked and stripped to 7 bits.
    if (parity[0] == 'e') {
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK | ISTRIP;
    } else if (parity[0] == 'o') {
        t->c_cflag |= PARENB | PARODD;
        t->c_iflag |= INPCK | ISTRIP;
    }
    // Any stopbits value except 2 gives one stop bit.
    if (pp.stopbits == 2) t->c_cflag |= CSTOPB;
    // A read returns whatever arrived; the descriptor is non-blocking anyway.
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    // These start and stop characters matter only when the flow-control flags above are set.
    t->c_cc[VSTART] = 0x11;
    t->c_cc[VSTOP] = 0x13;
    speed_t speed = serial_speed(pp.baudrate);
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
}

// Unit 0 opens /dev/ttyS1. conn is initialised first so stop can test its link even when the open
// below fails; a failed open is retried by start.
SerialPrinterPort::SerialPrinterPort(int unit_, int index_)
    : PeripheralIO(unit_, index_, "serial") {
    type = PORT_TYPE_SERIAL;
    conn_init(&conn);
    snprintf(path, sizeof path, "/dev/ttyS%d", unit_ + 1);
    line_driver_setup();
    serial_open_line(this);
}

// Queued buffers are released before the line is closed.
SerialPrinterPort::~SerialPrinterPort() {
    write_ring_release_all(&queue, index);
    close_tty(this);
}

PeripheralIO* serial_port_create(int unit, int index) {
    return new SerialPrinterPort(unit, index);
}

// Returns 1 at once when the tty is already open. Only the first failure of a run is printed
// (open_failed), so a printer that stays absent does not log on every start; an index out of range
// uses parameter row 0.
int serial_open_line(SerialPrinterPort* p) {
    if (p->tty >= 0) return 1;
    int fd = dev_open(p->path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (!p->open_failed) printf("SerialPrinterPort: cannot open %s: %m\n", p->path);
        p->open_failed = 1;
        return 0;
    }
    const PortConfig& pp = g_params.pp[p->index >= 0 && p->index < PORT_MAX ? p->index : 0];
    serial_settings_build(pp, &p->settings);
    // The current settings are saved before the new ones apply; if either call fails, the
    // descriptor is closed again.
    if (dev_tcgetattr(fd, &p->saved) != 0 || dev_tcsetattr(fd, TCSANOW, &p->settings) != 0) {
        if (!p->open_failed) printf("SerialPrinterPort: cannot set up %s: %m\n", p->path);
        p->open_failed = 1;
        dev_close(fd);
        return 0;
    }
    p->open_failed = 0;
    p->tty = fd;
    // The record is reset and pointed at the new descriptor but not linked; serial_watch links it.
    conn_init(&p->conn);
    p->conn.sockfd = fd;
    p->conn.o_flags = O_RDWR;
    p->conn.cb_function = serial_fd_callback;
    p->conn.cb_data = p;
    p->reading = p->writing = false;
    return 1;
}

// Returns without effect when the line is closed or already linked, so start can call it every
// time; the write set is joined only when data waits, otherwise enqueue adds it.
void serial_watch(SerialPrinterPort* p) {
    if (p->tty < 0 || p->conn.link.is_linked()) return;
    connmgr_link(&g_connmgr, &p->conn);
    // Cleared so the watch calls below really add the descriptor instead of trusting stale flags.
    p->reading = p->writing = false;
    watch_read(p, true);
    if (p->queue.count > 0) watch_write(p, true);
}

// Returns at once once the tty is closed, so a read and a write that fail in the same poll step
// hang up and print only once.
void serial_hangup(SerialPrinterPort* p, const char* why) {
    if (p->tty < 0) return;
    printf("SerialPrinterPort: %s %s; line closed\n", p->path, why);
    close_tty(p);
    // The job ends even when nothing of it was queued just now.
    write_ring_abort(&p->queue, p->index, p->owner, true);
    // The port reports not selected until a start reopens the line.
    p->connected = 0;
    p->status = PORT_STATUS_NOT_SELECTED;
}

// A nonzero readable means a read event; every other call is taken as write readiness.
void serial_fd_callback(int, int readable, void* port) {
    auto* p = static_cast<SerialPrinterPort*>(port);
    if (readable)
        serial_read_in(p);
    else
        serial_write_out(p);
}

// Reads no more than the ring's free space, capped at SERIAL_READ_CHUNK, so nothing read is
// dropped: with 300 bytes free, 300 are asked for even when more are waiting.
void serial_read_in(SerialPrinterPort* p) {
    if (p->tty < 0) return;
    int room = rx_ring_free(&p->rx);
    if (room <= 0) {
        // Full: out of the read set until poll has made room.
        watch_read(p, false);
        return;
    }
    uint8_t buf[SERIAL_READ_CHUNK];
    int want = room < SERIAL_READ_CHUNK ? room : SERIAL_READ_CHUNK;
    ssize_t n = dev_read(p->tty, buf, static_cast<size_t>(want));
    // A zero-length read on the tty is end of file: the far end went away.
    if (n == 0) {
        serial_hangup(p, "hung up");
        return;
    }
    // EAGAIN and EINTR are normal for a non-blocking descriptor and stay silent; other errors are
    // logged but the line stays open.
    if (n < 0) {
        if (line_gone(errno)) {
            serial_hangup(p, strerror(errno));
        } else if (errno != EAGAIN && errno != EINTR) {
            perror("::read");
        }
        return;
    }
    rx_ring_put(&p->rx, buf, static_cast<int>(n));
    // Leaving the read set as soon as the ring is full avoids callbacks that could find no room;
    // poll re-adds the tty.
    if (rx_ring_free(&p->rx) <= 0) watch_read(p, false);
}

// A positive result takes the tty out of the write set; a negative one hangs up only for a
// gone-line errno, and otherwise the tty stays watched so the next callback tries again.
void serial_write_out(SerialPrinterPort* p) {
    if (p->tty < 0) return;
    int r = write_ring_write_out(&p->queue, p->index, p->owner, p->tty);
    if (r > 0) {
        watch_write(p, false);
    } else if (r < 0 && line_gone(errno)) {
        serial_hangup(p, strerror(errno));
    }
}

// connected and status follow whether the line is open after the retry, so a line that cannot be
// opened reports not selected.
int SerialPrinterPort::start(PeripheralIO* lower_port) {
    PeripheralIO::start(lower_port);
    serial_open_line(this);
    // A line opened by the constructor or again after a hang-up joins the
    // poll manager here.
    serial_watch(this);
    connected = tty >= 0 ? 1 : 0;
    status = connected ? 0 : PORT_STATUS_NOT_SELECTED;
    return 0;
}

// The queue is aborted first, with the last argument false rather than the true that serial_hangup
// passes.
void SerialPrinterPort::stop() {
    write_ring_abort(&queue, index, owner, false);
    // The line stays open but leaves the poll manager until the next start:
    // its record is part of the port, and the shutdown frees every record it
    // still finds there.
    watch_read(this, false);
    watch_write(this, false);
    if (conn.link.is_linked()) connmgr_unlink(&g_connmgr, &conn);
    connected = 0;
    PeripheralIO::stop();
}

// Writes only a fixed prefix; it fails only for a zero size, and snprintf truncates for a small
// buffer.
int SerialPrinterPort::current_status_text(char* text, size_t size) {
    if (size == 0) return -1;
    snprintf(text, size, "%s", "serial status: ");
    return 0;
}

// PORT_REQ_NODE hands out a pointer to the port's own poll record, which lives as long as the
// port; a null value is refused.
int SerialPrinterPort::port_request(int code, void* value) {
    switch (code) {
        case PORT_REQ_NODE:
            if (!value) return -1;
            *static_cast<Connection**>(value) = &conn;
            return 0;
        default:
            return PeripheralIO::request(code, value);
    }
}

// Received bytes are dispatched first so the ring has room before the read-set check.
void SerialPrinterPort::poll() {
    port_rx_dispatch(this, owner);
    // Room again in the receive ring: back into the read set.
    if (tty >= 0 && !reading && rx_ring_free(&rx) > 0) watch_read(this, true);
}

// Reads are always allowed; a write is allowed while the ring has a free slot, the same limit at
// which enqueue refuses.
int SerialPrinterPort::can_write(int mode, int) {
    if (!(mode & PORT_MODE_WRITE)) return 1;
    return queue.count < WRITE_RING_SLOTS ? 1 : 0;
}

// Write interest is dropped only when the drain emptied the queue; after a timeout with data left
// it stays on.
void SerialPrinterPort::drain(Tick timeout) {
    write_ring_drain(&queue, index, owner, timeout);
    if (queue.count == 0) watch_write(this, false);
}

// The ring is told the result of every open, failed ones included.
int SerialPrinterPort::open(int mode, int channel) {
    int r = PeripheralIO::open(mode, channel);
    write_ring_job_opened(&queue, r);
    return r;
}

int SerialPrinterPort::close(int mode) {
    int r = PeripheralIO::close(mode);
    // Data of the job dropped before it went out (the line went away, or
    // the job was aborted while the line drained): the job is not whole.
    return write_ring_job_whole(&queue, mode) ? r : -1;
}

// Returns 1 when queued and 0 when refused. A full ring refuses without an abort so the writer
// waits; a closed line refuses and posts EV_ABORT to the calling task when there is one.
int SerialPrinterPort::enqueue(BufDesc* buf) {
    if (queue.count >= WRITE_RING_SLOTS) return 0;
    if (tty < 0) {
        // The line is gone: the job cannot print.
        if (task_self() >= 0) task_post(task_self(), EV_ABORT);
        return 0;
    }
    write_ring_put(&queue, buf);
    // Queued data puts the tty in the write set so the callback sends it.
    watch_write(this, true);
    return 1;
}
