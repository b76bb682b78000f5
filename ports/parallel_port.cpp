// The parallel printer port over ppdev: device handling, IEEE 1284
// negotiation, device ID and reverse channel, the write ring and the status.
#include "ports/parallel_port.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/wire.h"
#include "core/param_record.h"
#include "core/product.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "ports/write_ring.h"

namespace {

constexpr int READ_CHUNK = 1024;
constexpr Tick PROBE_GIVE_UP_TICKS = 30000;
constexpr Tick CHANNEL_DRAIN_TICKS = 100;

bool tessane_edition() {
    return g_editions.tessane != 0;
}

int fd_of(const Ieee1284_Ppdev* p) {
    return p->conn.sockfd;
}

int ppdev_ioctl(Ieee1284_Ppdev* p, unsigned long request, void* arg) {
    if (fd_of(p) < 0) {
        errno = EBADF;
        return -1;
    }
    int r = dev_ioctl(fd_of(p), request, arg);
    if (r < 0 && errno == ENODEV) {
        // The port itself went away: its descriptor stays dead, so close it
        // and let start open the device again once it is back.  What is
        // queued is dropped and the job told, as after a failed write: a
        // closed device takes nothing, so the job's drain would wait for
        // good, and nothing queued may go out after the start in front of
        // the next job's bytes.
        printf("Ieee1284_Ppdev: %s is gone; device closed, queued data dropped\n", p->path);
        ppdev_close_device(p);
        write_ring_abort(&p->queue, p->index, p->owner, true);
        errno = ENODEV;
    }
    return r;
}

int negotiate_raw(Ieee1284_Ppdev* p, int value) {
    return ppdev_ioctl(p, PPNEGOT, &value);
}

// Writes from the head of the write ring.  A failed write closes the device
// and drops what is queued: a closed device takes nothing until the port is
// started again, so the job's drain would wait for good, and nothing queued
// may go out later in front of the next job's bytes.  The job is told (it
// ends, not whole) even when nothing of it was queued just now.  The port
// stays connected: the printer failed, it did not go away (the job is
// aborted, not canceled), and the port manager starts it again.
void parallel_write_out(Ieee1284_Ppdev* p) {
    if (fd_of(p) < 0 || write_ring_write_out(&p->queue, p->index, p->owner, fd_of(p)) >= 0) return;
    printf("Ieee1284_Ppdev: write to %s failed: %m; device closed, queued data dropped\n", p->path);
    port_note_write_failure(p->index);
    ppdev_close_device(p);
    write_ring_abort(&p->queue, p->index, p->owner, true);
}

// Reads the back channel when the printer says that data waits.
void reverse_poll(Ieee1284_Ppdev* p) {
    if (!p->connected) return;
    if (p->mode == PPDEV_MODE_ECP) {
        if (!(ppdev_status(p) & PARPORT_STATUS_ERROR)) ppdev_read_in(p, 0);
        return;
    }
    if (p->poll_interval <= 0 || ticks_now() - p->last_poll < p->poll_interval) return;
    p->last_poll = ticks_now();
    if (!ppdev_negotiate(p, PPDEV_NEG_NIBBLE)) return;
    if (!(ppdev_status(p) & PARPORT_STATUS_ERROR)) ppdev_read_in(p, 0);
    ppdev_to_compat(p);
}

int enter_ecp(Ieee1284_Ppdev* p) {
    if (p->mode == PPDEV_MODE_ECP) return 0;
    if (p->mode != PPDEV_MODE_COMPAT || !ppdev_negotiate(p, PPDEV_NEG_ECP)) return -1;
    p->mode = PPDEV_MODE_ECP;
    return 1;
}

}  // namespace

// --- The device -------------------------------------------------------------------

Ieee1284_Ppdev::Ieee1284_Ppdev(int unit_, int index_) : PeripheralIO(unit_, index_, "lpt") {
    type = PORT_TYPE_PARALLEL;
    conn_init(&conn);
    snprintf(path, sizeof path, "/dev/parport%d", unit_);
    // The settings of the port's own position.
    const PortConfig& pp = g_params.pp[index_ >= 0 && index_ < PORT_MAX ? index_ : 0];
    poll_interval = (pp.compat_poll + 9) / 10;
    last_poll = ticks_now();
    if (ppdev_open_device(this)) {
        first_probe = 0;
        ppdev_release(this);
        ppdev_claim(this);
    }
}

Ieee1284_Ppdev::~Ieee1284_Ppdev() {
    epson_status_free(vendor_status);
    write_ring_release_all(&queue, index);
    ppdev_close_device(this);
}

PeripheralIO* parallel_port_create(int unit, int index) {
    return new Ieee1284_Ppdev(unit, index);
}

int ppdev_open_device(Ieee1284_Ppdev* p) {
    if (fd_of(p) >= 0) return 1;
    int fd = dev_open(p->path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        if (!p->open_failed) printf("Ieee1284_Ppdev: cannot open %s: %m\n", p->path);
        p->open_failed = 1;
        return 0;
    }
    p->open_failed = 0;
    conn_init(&p->conn);
    p->conn.sockfd = fd;
    p->conn.o_flags = O_RDWR;
    p->claimed = 0;
    ppdev_claim(p);
    // A printer gone during the claim closes the device again: not opened.
    if (fd_of(p) < 0) return 0;
    struct timeval tv = {0, 20000};
    if (dev_ioctl(fd, PPSETTIME, &tv) < 0) perror("PPSETTIME");
    return 1;
}

void ppdev_close_device(Ieee1284_Ppdev* p) {
    if (fd_of(p) < 0) return;
    dev_close(fd_of(p));
    p->conn.sockfd = -1;
    p->claimed = 0;
    p->mode = PPDEV_MODE_COMPAT;
    p->ecp_channel = 0;
}

int ppdev_claim(Ieee1284_Ppdev* p) {
    if (p->claimed) return 1;
    if (ppdev_ioctl(p, PPCLAIM, nullptr) < 0) {
        if (!p->claim_failed) perror("PPCLAIM");
        p->claim_failed = 1;
        return 0;
    }
    p->claim_failed = 0;
    p->claimed = 1;
    return 1;
}

void ppdev_release(Ieee1284_Ppdev* p) {
    if (!p->claimed) return;
    if (ppdev_ioctl(p, PPRELEASE, nullptr) < 0) perror("PPRELEASE");
    p->claimed = 0;
}

int ppdev_no_printer_byte(uint8_t s, int tessane) {
    if (tessane) return !(s & 0x80) && !(s & 0x10);
    return (s & 0x78) == 0x78;
}

int ppdev_status(Ieee1284_Ppdev* p) {
    unsigned char s = 0;
    if (ppdev_ioctl(p, PPRSTATUS, &s) < 0) {
        if (!p->status_failed) perror("PPRSTATUS");
        p->status_failed = 1;
        return tessane_edition() ? 0 : 0x78;
    }
    p->status_failed = 0;
    p->raw_status = s;
    return s;
}

int ppdev_no_printer(Ieee1284_Ppdev* p) {
    return ppdev_no_printer_byte(static_cast<uint8_t>(ppdev_status(p)), tessane_edition());
}

uint32_t ppdev_status_word_of(uint8_t s) {
    uint32_t w = 0;
    if (s & PARPORT_STATUS_PAPEROUT) w |= 0x0002;
    if (!(s & PARPORT_STATUS_ERROR)) w |= 0x8000;
    if (!(s & PARPORT_STATUS_SELECT)) w |= PORT_STATUS_NOT_SELECTED;
    return w;
}

uint32_t ppdev_status_word(Ieee1284_Ppdev* p) {
    uint32_t w;
    if (!p->connected || fd_of(p) < 0)
        w = PORT_STATUS_NOT_SELECTED;
    else if (p->mode == PPDEV_MODE_COMPAT)
        w = ppdev_status_word_of(static_cast<uint8_t>(ppdev_status(p)));
    else
        w = 0;
    p->status = w;
    return w;
}

int ppdev_negotiate(Ieee1284_Ppdev* p, int target) {
    if (p->mode == target) return 1;
    if (!p->claimed || p->mode != PPDEV_MODE_COMPAT || !p->compliant1284) return 0;
    int value;
    switch (target) {
        case PPDEV_NEG_NIBBLE_ID:
            value = IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID;
            break;
        case PPDEV_NEG_NIBBLE:
            value = IEEE1284_MODE_NIBBLE;
            break;
        case PPDEV_NEG_ECP:
            value = IEEE1284_MODE_ECP;
            break;
        case PPDEV_NEG_BYTE:
            value = IEEE1284_MODE_BYTE;
            break;
        default:
            return 0;
    }
    if (negotiate_raw(p, value) == 0) return 1;
    if (errno == EIO) {
        // An empty port does not answer either: only a printer that is there
        // and refuses is taken to be no IEEE 1284 printer.
        if (!ppdev_no_printer(p)) p->compliant1284 = 0;
        return 0;
    }
    printf("Ieee1284_Ppdev::%s() ioctl(%d, PPNEGOT, %x): %m\n", "negotiate", fd_of(p), value);
    return 0;
}

int ppdev_to_compat(Ieee1284_Ppdev* p) {
    if (!p->connected || !p->compliant1284 || !p->claimed) return 0;
    if (negotiate_raw(p, IEEE1284_MODE_COMPAT) < 0) {
        perror("PPNEGOT");
        return 0;
    }
    p->mode = PPDEV_MODE_COMPAT;
    p->ecp_channel = 0;
    return 1;
}

int ppdev_ecp_channel(Ieee1284_Ppdev* p, int channel) {
    if (p->mode != PPDEV_MODE_ECP || channel < 0 || channel > 127) return -1;
    // Queued bytes belong to the channel in use: switch only once they went
    // out, else they would arrive on the new one.  A ring that does not
    // drain in time, or whose job was aborted meanwhile, keeps the channel.
    if (!write_ring_drain(&p->queue, p->index, p->owner, CHANNEL_DRAIN_TICKS)) return -1;
    if (negotiate_raw(p, IEEE1284_MODE_ECP | IEEE1284_ADDR) < 0) {
        perror("PPNEGOT");
        return -1;
    }
    uint8_t address = static_cast<uint8_t>(channel | 0x80);
    ssize_t n = dev_write(fd_of(p), &address, 1);
    int back = negotiate_raw(p, IEEE1284_MODE_ECP);
    if (back < 0) perror("PPNEGOT");
    if (n != 1 || back < 0) return -1;
    p->ecp_channel = channel;
    return 1;
}

int ppdev_read_in(Ieee1284_Ppdev* p, int size) {
    if (fd_of(p) < 0) return -1;
    int want = size > 0 ? size : READ_CHUNK;
    int room = rx_ring_free(&p->rx);
    if (want > room) want = room;
    if (want > READ_CHUNK) want = READ_CHUNK;
    if (want <= 0) return 0;
    uint8_t buf[READ_CHUNK];
    ssize_t n = dev_read(fd_of(p), buf, static_cast<size_t>(want));
    if (n < 0) {
        if (errno != EAGAIN) perror("::read");
        return -1;
    }
    if (n > want) n = want;
    return rx_ring_put(&p->rx, buf, static_cast<int>(n));
}

int ppdev_read_device_id(Ieee1284_Ppdev* p) {
    rx_ring_reset(&p->rx);
    uint8_t head[2];
    int got = 0;
    while (got < 2) {
        int n = ppdev_read_in(p, 2 - got);
        if (n <= 0) break;
        got += rx_ring_copy_raw(&p->rx, head + got, n);
    }
    int result = 0;
    if (got == 2) {
        int length = get_be16(head);
        int body = length - 2;
        // A length that does not cover its own prefix and at least one byte,
        // or one beyond the field, is no device ID: nothing more is read.
        if (length >= 3 && body <= PPDEV_DEVICE_ID_MAX) {
            char id[PPDEV_DEVICE_ID_MAX + 1];
            int have = 0;
            while (have < body) {
                int n = ppdev_read_in(p, body - have);
                if (n <= 0) break;
                have += rx_ring_copy_raw(&p->rx, reinterpret_cast<uint8_t*>(id) + have, n);
            }
            if (have == body) {
                memcpy(p->device_id, id, static_cast<size_t>(body));
                p->device_id[body] = 0;
                result = length;
            }
        }
    }
    rx_ring_reset(&p->rx);
    return result;
}

void ppdev_probe(Ieee1284_Ppdev* p) {
    if (p->device_id[0]) return;
    Tick now = ticks_now();
    if (p->first_probe) {
        if (now - p->first_probe > PROBE_GIVE_UP_TICKS) return;
    } else {
        p->first_probe = now ? now : 1;
    }
    p->connected = 1;
    p->compliant1284 = 1;
    if (ppdev_negotiate(p, PPDEV_NEG_NIBBLE_ID)) {
        p->mode = PPDEV_NEG_NIBBLE_ID;
        ppdev_read_device_id(p);
        ppdev_to_compat(p);
        p->mode = PPDEV_MODE_COMPAT;
        if (!p->device_id[0]) p->compliant1284 = 0;
    } else {
        p->compliant1284 = 0;
    }
    ppdev_status_word(p);
    if (p->connected) scan_device_id(p);
}

// --- Virtual operations --------------------------------------------------------------

int Ieee1284_Ppdev::start(PeripheralIO* lower_port) {
    PeripheralIO::start(lower_port);
    // The device may have been closed by a write error or have been gone:
    // open it again, so that the port can connect once more.
    if (!ppdev_open_device(this)) return 0;
    ppdev_claim(this);
    mode = PPDEV_MODE_COMPAT;
    ecp_channel = 0;
    connected = 0;
    compliant1284 = 0;
    first_probe = 0;
    if (ppdev_no_printer(this)) return 0;
    if (task_self() >= 0) task_wait(0, 1);
    ppdev_probe(this);
    return 0;
}

void Ieee1284_Ppdev::stop() {
    epson_status_free(vendor_status);
    vendor_status = nullptr;
    if (mode == PPDEV_MODE_ECP) ppdev_to_compat(this);
    write_ring_abort(&queue, index, owner, false);
    mode = PPDEV_MODE_COMPAT;
    ecp_channel = 0;
    connected = 0;
    compliant1284 = 0;
    ppdev_release(this);
    PeripheralIO::stop();
    status = PORT_STATUS_NOT_SELECTED;
}

int Ieee1284_Ppdev::open(int mode_bits, int channel) {
    int r = PeripheralIO::open(mode_bits, channel);
    write_ring_job_opened(&queue, r);
    if (r < 0 || !(channel & 1)) return r;
    int entered = enter_ecp(this);
    if (entered < 0) {
        PeripheralIO::close(r);
        return -1;
    }
    return entered ? r | 0x300 : r;
}

int Ieee1284_Ppdev::close(int mode_bits) {
    int r = PeripheralIO::close(mode_bits);
    if (mode_bits > 0 && (mode_bits >> 8) == 3 && mode == PPDEV_MODE_ECP) {
        ppdev_to_compat(this);
        mode = PPDEV_MODE_COMPAT;
    }
    // Data of the job dropped before it went out: the job is not whole.
    return write_ring_job_whole(&queue, mode_bits) ? r : -1;
}

uint32_t Ieee1284_Ppdev::current_status() {
    return ppdev_status_word(this);
}

int Ieee1284_Ppdev::current_status_text(char* text, size_t size) {
    ppdev_status_html(this, text, size);
    return 0;
}

int Ieee1284_Ppdev::port_request(int code, void* value) {
    switch (code) {
        case PORT_REQ_EPSON_STATUS:
        case PORT_REQ_EPSON_HELPER:
            return epson_status_request(&vendor_status, this, code, value);
        case PORT_REQ_NODE:
            if (!value) return -1;
            *static_cast<Connection**>(value) = &conn;
            return 0;
        case PORT_REQ_REVERSE: {
            if (!value) return -1;
            if (*static_cast<const int*>(value)) return enter_ecp(this) == 1 ? 0 : -1;
            if (mode != PPDEV_MODE_ECP) return -1;
            ppdev_to_compat(this);
            mode = PPDEV_MODE_COMPAT;
            return 0;
        }
        case PORT_REQ_ECP_CHANNEL:
            if (!value || mode != PPDEV_MODE_ECP) return -1;
            return ppdev_ecp_channel(this, *static_cast<const int*>(value)) == 1 ? 0 : -1;
        case 12:
        case 13:
        case 17:
        case 18:
        case 19:
            return -1;
        default:
            return PeripheralIO::request(code, value);
    }
}

void Ieee1284_Ppdev::poll() {
    // Never the port's lock: a task that holds the port polls it too while
    // it waits for the printer's reply (the Epson status).
    int r = open(PORT_MODE_READ | PORT_MODE_NOLOCK, 0);
    if (r >= 0) {
        reverse_poll(this);
        close(r);
        port_rx_dispatch(this, owner);
    }
    parallel_write_out(this);
}

int Ieee1284_Ppdev::is_connected() {
    if (!connected || fd_of(this) < 0) return 0;
    bool empty = mode == PPDEV_MODE_COMPAT && ppdev_no_printer(this);
    if (compliant1284 || job_lock.count > 0) {
        if (empty) {
            first_probe = 0;
            return 0;
        }
        return 1;
    }
    if (empty) {
        // An unplugged printer that never answered negotiation: gone, not
        // probed into looking connected again.
        device_id[0] = 0;
        first_probe = 0;
        return 0;
    }
    ppdev_probe(this);
    return connected;
}

int Ieee1284_Ppdev::can_write(int mode_bits, int) {
    if (!(mode_bits & PORT_MODE_WRITE)) return 1;
    return queue.count < WRITE_RING_SLOTS ? 1 : 0;
}

void Ieee1284_Ppdev::drain(Tick timeout) {
    write_ring_drain(&queue, index, owner, timeout);
}

int Ieee1284_Ppdev::enqueue(BufDesc* buf) {
    if (fd_of(this) < 0) return 0;
    return write_ring_put(&queue, buf);
}

// --- Status text ------------------------------------------------------------------------

void ppdev_mode_name(int m, char* out, size_t size) {
    int base = m & ~(IEEE1284_DEVICEID | IEEE1284_ADDR | IEEE1284_EXT_LINK);
    const char* name = "?";
    switch (base) {
        case IEEE1284_MODE_NIBBLE:
            name = "NIBBLE";
            break;
        case IEEE1284_MODE_BYTE:
            name = "BYTE";
            break;
        case IEEE1284_MODE_ECP:
            name = "ECP";
            break;
        case IEEE1284_MODE_ECPRLE:
            name = "ECPRLE";
            break;
        case IEEE1284_MODE_EPP:
            name = "EPP";
            break;
        case IEEE1284_MODE_COMPAT:
            name = "COMPAT";
            break;
        case IEEE1284_MODE_BECP:
            name = "BECP";
            break;
        case IEEE1284_MODE_ECPSWE:
            name = "ECPSWE";
            break;
        case IEEE1284_MODE_EPPSL:
            name = "EPPSL";
            break;
        case IEEE1284_MODE_EPPSWE:
            name = "EPPSWE";
            break;
        default:
            break;
    }
    snprintf(out, size, "%s%s%s%s", name, (m & IEEE1284_DEVICEID) ? "|DEVICEID" : "",
             (m & IEEE1284_EXT_LINK) ? "|EXT_LINK" : "", (m & IEEE1284_ADDR) ? "|ADDR" : "");
}

const char* ppdev_phase_name(int phase) {
    static const char* const names[] = {"FWD_DATA",       "FWD_IDLE",       "TERMINATE",
                                        "NEGOTIATION",    "HBUSY_DNA",      "REV_IDLE",
                                        "HBUSY_DAVAIL",   "REV_DATA",       "ECP_SETUP",
                                        "ECP_FWD_TO_REV", "ECP_REV_TO_FWD", "ECP_DIR_UNKNOWN"};
    if (phase < 0 || phase >= static_cast<int>(sizeof names / sizeof names[0])) return "?";
    return names[phase];
}

int ppdev_status_html(Ieee1284_Ppdev* p, char* buffer, size_t size) {
    if (!buffer || size < 128) return 0;
    int s = ppdev_status(p);
    size_t len = 0;
    auto add = [&](int n) {
        if (n > 0) len += static_cast<size_t>(n);
        if (len >= size) len = size - 1;
    };
    add(snprintf(buffer, size, "<table><tr><td>PPRSTATUS<td>%02X<td>(%c%c%c%c%c)", s,
                 (s & 0x10) ? 'S' : '-', !(s & 0x08) ? 'E' : '-', !(s & 0x80) ? 'B' : '-',
                 !(s & 0x40) ? 'A' : '-', (s & 0x20) ? 'P' : '-'));
    int m = 0;
    if (ppdev_ioctl(p, PPGETMODE, &m) < 0) {
        add(snprintf(buffer + len, size - len, "<tr><td>PPGETMODE<td>failed:<td>%m"));
    } else {
        char name[64];
        ppdev_mode_name(m, name, sizeof name);
        add(snprintf(buffer + len, size - len, "<tr><td>PPGETMODE<td>%X<td>(%s)", m, name));
    }
    int phase = 0;
    if (ppdev_ioctl(p, PPGETPHASE, &phase) < 0) {
        add(snprintf(buffer + len, size - len, "<tr><td>PPGETPHASE<td>failed:<td>%m"));
    } else {
        add(snprintf(buffer + len, size - len, "<tr><td>PPGETPHASE<td>%X<td>(%s)", phase,
                     ppdev_phase_name(phase)));
    }
    add(snprintf(buffer + len, size - len, "<tr><td>compliant1284<td>%s</table>",
                 p->compliant1284 ? "yes" : "no"));
    return static_cast<int>(len);
}
