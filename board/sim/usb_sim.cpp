// The simulated usbfs node: one open device file with the kernel's per-file
// state (claimed interfaces, submitted and finished URBs) behind an eventfd.
// The eventfd is writable exactly while a finished URB waits to be reaped or
// the device is gone, which is how usbfs reports readiness.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/sim/sim_device.h"
#include "board/sim/usb_sim_core.h"
#include "board/sim/usb_sim_dot4.h"
#include "board/sim/usb_sim_vendor.h"
#include "board/wire.h"

namespace {

constexpr uint64_t EVENTFD_FULL = 0xfffffffffffffffeULL;  // no POLLOUT at this count
// submit rejects a buffer_length above this with EINVAL.
constexpr int MAX_URB_LENGTH = 1 << 20;

// Moves the URB from pending to the back of completed, which is the reaping order. The iterator is
// invalid afterwards, so callers restart or re-index.
void finish(UsbSimFile* f, std::deque<std::unique_ptr<UsbSimUrb>>::iterator it, int status,
            int actual) {
    (*it)->status = status;
    (*it)->actual = actual;
    (*it)->done = true;
    f->completed.push_back(std::move(*it));
    f->pending.erase(it);
}

// A failed OUT transfer: the URBs that continue it are not sent.
void out_failed(UsbSimFile* f) {
    // Later continuation submits fail with EREMOTEIO until a non-continuation OUT URB clears
    // out_disabled. IN URBs and cancelled OUT URBs stay pending.
    f->out_disabled = true;
    for (size_t i = 0; i < f->pending.size();) {
        auto it = f->pending.begin() + static_cast<long>(i);
        if (!((*it)->endpoint & 0x80) && (*it)->continuation && !(*it)->cancelled)
            finish(f, it, -ECONNRESET, 0);  // erased: the next one is at i now
        else
            ++i;
    }
}

// Finishes what the printer can finish on one file; true when something did.
bool pump_file(UsbSimDevice* d, UsbSimFile* f) {
    // Walks the pending URBs in order, finishing what the device state allows, and returns true
    // when anything finished.
    bool progress = false;
    bool out_blocked = false;  // a held OUT URB keeps the later ones behind it
    for (auto it = f->pending.begin(); it != f->pending.end();) {
        UsbSimUrb* u = it->get();
        if (u->cancelled) {
            ++it;
            continue;
        }
        // Endpoint bit 0x80 clear means an OUT URB.
        if (!(u->endpoint & 0x80)) {
            if (out_blocked) {
                ++it;
                continue;
            }
            // The endpoint stays halted until CLEAR_HALT on out_ep or a reset clears it.
            if (d->out_halted) {
                usb_sim_log(d, "bulk out %d -> stall", u->length);
                finish(f, it, -EPIPE, 0);
                out_failed(f);
            } else if (d->eproto_left > 0) {
                --d->eproto_left;
                usb_sim_log(d, "bulk out %d -> protocol error", u->length);
                finish(f, it, -EPROTO, 0);
                out_failed(f);
            } else if (d->out_mode == SIM_OUT_HOLD) {
                out_blocked = true;
                ++it;
                continue;
            } else {
                int n = u->length;
                // For example, with length 4096 and short_bytes 100, the printer takes 100 bytes.
                // The URB ends -EREMOTEIO with actual 100, and its pending continuations end
                // -ECONNRESET.
                if (d->short_left > 0) {
                    --d->short_left;
                    n = std::min(n, d->short_bytes);
                    usb_sim_log(d, "bulk out %d -> short %d", u->length, n);
                }
                usb_sim_printer_take(d, u->data.data(), static_cast<size_t>(n));
                // A printer that stops taking data within a transfer: the
                // URB ends with an error after the bytes it took.
                finish(f, it, n < u->length ? -EREMOTEIO : 0, n);
                if (n < u->length) out_failed(f);
            }
        } else if (d->intr_ep && u->endpoint == d->intr_ep) {
            if (d->intr_reports.empty()) {
                ++it;
                continue;
            }
            std::vector<uint8_t>& report = d->intr_reports.front();
            size_t n = std::min(report.size(), static_cast<size_t>(u->length));
            u->data.assign(report.begin(), report.begin() + static_cast<long>(n));
            d->intr_reports.pop_front();
            usb_sim_log(d, "interrupt in %d -> %zu", u->length, n);
            finish(f, it, 0, static_cast<int>(n));
        } else {
            // Takes up to the URB's length from the printer's answer. For example, with 10 bytes
            // waiting and a 4-byte URB, 4 go and 6 stay for the next IN URB.
            if (d->back.empty()) {
                ++it;
                continue;
            }
            size_t n = std::min(d->back.size(), static_cast<size_t>(u->length));
            u->data.assign(d->back.begin(), d->back.begin() + static_cast<long>(n));
            d->back.erase(d->back.begin(), d->back.begin() + static_cast<long>(n));
            usb_sim_log(d, "bulk in %d -> %zu", u->length, n);
            finish(f, it, 0, static_cast<int>(n));
        }
        progress = true;
        it = f->pending.begin();  // finishing may have let earlier URBs go on
        // Cleared because the walk starts again from the front.
        out_blocked = false;
    }
    return progress;
}

// True while the caller's record is still pending or finished but not reaped; submit counts such a
// reuse as stale.
bool holds_record(const UsbSimFile* f, const usbdevfs_urb* user) {
    for (auto& u : f->pending)
        if (u->user == user) return true;
    for (auto& u : f->completed)
        if (u->user == user) return true;
    return false;
}

int usb_fail(int e) {
    errno = e;
    return -1;
}

// Number of interfaces and alternate settings of the device's configuration.
bool has_altsetting(const UsbSimDevice* d, unsigned ifno, unsigned alt) {
    const std::vector<uint8_t>& c = d->config;
    for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == 4 && i + 3 < c.size() && c[i + 2] == ifno && c[i + 3] == alt) return true;
    return false;
}

// The reply starts with a big-endian two-byte length field. For example, a 20-byte ID gives a
// field of 22 and 22 bytes in all, cut to wLength. An empty-until deadline below zero keeps the
// empty mode for good.
int device_id_transfer(UsbSimDevice* d, usbdevfs_ctrltransfer* ct) {
    ++d->device_id_reads;
    if (d->id_mode == SIM_ID_EMPTY && d->id_empty_until_ms >= 0 &&
        usb_sim_now_ms() >= d->id_empty_until_ms)
        d->id_mode = SIM_ID_NORMAL;
    std::string text;
    unsigned length;
    switch (d->id_mode) {
        case SIM_ID_FAIL:
            usb_sim_log(d, "get_device_id -> stall");
            return usb_fail(EPIPE);
        case SIM_ID_EMPTY:
            // Both this mode and SIM_ID_ONE send just the two length bytes, with a field of 0 or
            // 1.
            length = 0;
            break;
        case SIM_ID_ONE:
            length = 1;
            break;
        case SIM_ID_OVERSIZE:
            text = d->device_id + "DES:" + std::string(3000, 'x') + ";";
            length = static_cast<unsigned>(text.size() + 2);
            break;
        default:
            text = d->device_id;
            length = static_cast<unsigned>(text.size() + 2);
            break;
    }
    std::vector<uint8_t> reply(text.size() + 2);
    put_be16(reply.data(), static_cast<uint16_t>(length));
    if (!text.empty()) memcpy(reply.data() + 2, text.data(), text.size());
    // The host's wLength caps the copy; for example, wLength 1 returns only the first length byte.
    int n = static_cast<int>(std::min<size_t>(reply.size(), ct->wLength));
    if (n > 0) memcpy(ct->data, reply.data(), static_cast<size_t>(n));
    usb_sim_log(d, "get_device_id %u -> %d (length %u)", ct->wLength, n, length);
    return n;
}

int control(UsbSimDevice* d, usbdevfs_ctrltransfer* ct) {
    auto reply = [ct](const std::vector<uint8_t>& bytes) {
        // An empty descriptor, such as a string index with nothing behind it, answers as a stall.
        if (bytes.empty()) return usb_fail(EPIPE);
        int n = static_cast<int>(std::min<size_t>(bytes.size(), ct->wLength));
        if (n > 0) memcpy(ct->data, bytes.data(), static_cast<size_t>(n));
        return n;
    };
    if (ct->bRequestType == 0x80 && ct->bRequest == 6) {  // GET_DESCRIPTOR
        // The descriptor type is in the high byte of wValue and the index in the low byte; only
        // configuration index 0 exists.
        unsigned type = ct->wValue >> 8, index = ct->wValue & 0xff;
        if (type == 1) return reply(d->dev_desc);
        if (type == 2) return index == 0 ? reply(d->config) : usb_fail(EPIPE);
        if (type == 3) return reply(usb_sim_string_desc(d, static_cast<int>(index)));
        return usb_fail(EPIPE);
    }
    // Non-printer devices answer only descriptor requests. Other IN requests stall, and OUT
    // requests succeed with 0 bytes.
    if (d->kind != SIM_PRINTER) return (ct->bRequestType & 0x80) ? usb_fail(EPIPE) : 0;
    if (ct->bRequestType == 0xa1 && ct->bRequest == 0) return device_id_transfer(d, ct);
    if (ct->bRequestType == 0xa1 && ct->bRequest == 1) {  // GET_PORT_STATUS
        ++d->status_polls;
        usb_sim_log(d, "get_port_status -> 0x%02x", d->port_status);
        return reply({d->port_status});
    }
    if (ct->bRequestType == 0x21 && ct->bRequest == 2) {  // SOFT_RESET
        usb_sim_log(d, "soft_reset");
        return 0;
    }
    // Request type bits 0x40 mark a vendor request.
    if ((ct->bRequestType & 0x60) == 0x40) return usb_sim_vendor_request(d, ct);
    return (ct->bRequestType & 0x80) ? usb_fail(EPIPE) : 0;
}

// Checks in order that the URB type matches the endpoint, that the endpoint exists and that the
// buffer is sane. It then claims interface 0 implicitly, failing EBUSY when another file holds it.
int submit(UsbSimFile* f, usbdevfs_urb* user) {
    UsbSimDevice* d = f->dev;
    bool intr = d->intr_ep && user->endpoint == d->intr_ep;
    if (d->kind != SIM_PRINTER ||
        user->type != (intr ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK))
        return usb_fail(EINVAL);
    bool in = user->endpoint & 0x80;
    if (!intr && user->endpoint != (in ? d->in_ep : d->out_ep)) return usb_fail(ENOENT);
    if (user->buffer_length < 0 || user->buffer_length > MAX_URB_LENGTH ||
        (user->buffer_length > 0 && !user->buffer))
        return usb_fail(EINVAL);
    if (!(f->claimed & 1)) {  // the kernel claims the interface on first use
        for (UsbSimFile* other : d->files)
            if (other != f && (other->claimed & 1)) return usb_fail(EBUSY);
        f->claimed |= 1;
    }
    // A reused record is only counted and logged; the submit still goes ahead.
    if (holds_record(f, user)) {
        ++d->stale_records;
        usb_sim_log(d, "submit of a record still held");
    }
    auto u = std::make_unique<UsbSimUrb>();
    u->user = user;
    u->usercontext = user->usercontext;
    u->buffer = user->buffer;
    u->endpoint = user->endpoint;
    u->length = user->buffer_length;
    if (!in) {
        // A transfer that an earlier error broke takes no continuation.
        if (!(user->flags & USBDEVFS_URB_BULK_CONTINUATION))
            f->out_disabled = false;
        else if (f->out_disabled)
            return usb_fail(EREMOTEIO);
        u->continuation = (user->flags & USBDEVFS_URB_BULK_CONTINUATION) != 0;
    }
    // Counts this URB, if OUT, plus the pending OUT URBs, to track the most OUT URBs in flight at
    // once.
    int out = in ? 0 : 1;
    for (auto& p : f->pending)
        if (!(p->endpoint & 0x80)) ++out;
    d->max_pending_out = std::max(d->max_pending_out, out);
    const uint8_t* bytes = static_cast<const uint8_t*>(user->buffer);
    if (in) {
        ++d->submitted_in;
        f->pending.push_back(std::move(u));
    } else if (out == 1 && d->out_mode == SIM_OUT_ACCEPT && !d->out_halted && d->eproto_left == 0 &&
               d->short_left == 0) {
        // A printer that takes data at once takes it straight from the
        // caller's buffer, as the kernel would copy it: no copy of its own.
        ++d->submitted_out;
        usb_sim_printer_take(d, bytes, static_cast<size_t>(u->length));
        u->status = 0;
        u->actual = u->length;
        u->done = true;
        f->completed.push_back(std::move(u));
    } else {
        ++d->submitted_out;
        u->data.assign(bytes, bytes + user->buffer_length);
        f->pending.push_back(std::move(u));
    }
    // Pumps after every submit, so a new IN URB meets waiting data at once and readiness is
    // refreshed.
    usb_sim_pump(d);
    return 0;
}

// Hands over the oldest finished URB, with EAGAIN or ENODEV when none waits. A record whose
// context, endpoint or buffer changed since submit is counted as stale, yet still gets its
// results.
int reap(UsbSimFile* f, void** out) {
    if (f->completed.empty()) return usb_fail(f->alive() ? EAGAIN : ENODEV);
    std::unique_ptr<UsbSimUrb> u = std::move(f->completed.front());
    f->completed.pop_front();
    usbdevfs_urb* user = u->user;
    if (user->usercontext != u->usercontext || user->endpoint != u->endpoint ||
        user->buffer != u->buffer) {
        if (f->dev) ++f->dev->stale_records;
    }
    user->status = u->status;
    user->actual_length = u->actual;
    // IN data goes into the buffer recorded at submit, not the one in the caller's record now.
    if ((u->endpoint & 0x80) && u->actual > 0 && u->buffer)
        memcpy(u->buffer, u->data.data(), static_cast<size_t>(u->actual));
    if (f->dev) ++f->dev->reaped;
    *out = user;
    usb_sim_update_ready(f);
    return 0;
}

int discard(UsbSimFile* f, usbdevfs_urb* user) {
    // Matches the first pending URB for the record that is not already cancelled. Finished or
    // unknown records give EINVAL.
    for (auto it = f->pending.begin(); it != f->pending.end(); ++it) {
        if ((*it)->user != user || (*it)->cancelled) continue;
        ++f->dev->discarded;
        if (f->dev->late_discard) {
            (*it)->cancelled = true;  // finishes later, as an unlink may on the board
            return 0;
        }
        finish(f, it, -ENOENT, 0);
        usb_sim_update_ready(f);
        return 0;
    }
    return usb_fail(EINVAL);
}

// Printers have no ports and answer ENODATA. Each port entry is the device number of a present
// device, or 0, and the result is the port count.
int hub_portinfo(UsbSimDevice* d, usbdevfs_ioctl* cmd) {
    if (d->kind == SIM_PRINTER) return usb_fail(ENODATA);
    if (cmd->ioctl_code != static_cast<int>(USBDEVFS_HUB_PORTINFO) || !cmd->data)
        return usb_fail(ENOTTY);
    usbdevfs_hub_portinfo info;
    memset(&info, 0, sizeof info);
    info.nports = static_cast<char>(d->ports.size());
    for (size_t i = 0; i < d->ports.size(); ++i)
        info.port[i] =
            static_cast<char>(d->ports[i] && d->ports[i]->present ? d->ports[i]->devnum : 0);
    memcpy(cmd->data, &info, sizeof info);
    return static_cast<int>(d->ports.size());
}

struct UsbNode : SimDevice {
    UsbSimFile f;

    // Serves the device descriptor followed by the configuration descriptor as one byte stream
    // from read_pos, and returns 0 at its end.
    ssize_t read(int, void* buf, size_t n) override {
        std::lock_guard<std::mutex> lock(usb_sim_mutex());
        if (!f.alive()) return usb_fail(ENODEV);
        std::vector<uint8_t> all = f.dev->dev_desc;
        all.insert(all.end(), f.dev->config.begin(), f.dev->config.end());
        if (f.read_pos >= all.size()) return 0;
        size_t k = std::min(n, all.size() - f.read_pos);
        memcpy(buf, all.data() + f.read_pos, k);
        f.read_pos += k;
        return static_cast<ssize_t>(k);
    }

    ssize_t write(int, const void*, size_t) override { return usb_fail(EINVAL); }

    int ioctl(int, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(usb_sim_mutex());
        // Reaping comes before the alive check, so URBs finished before the device went can still
        // be collected.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
            return reap(&f, static_cast<void**>(arg));
        if (!f.alive()) return usb_fail(ENODEV);
        UsbSimDevice* d = f.dev;
        switch (request) {
            case USBDEVFS_CONTROL:
                return control(d, static_cast<usbdevfs_ctrltransfer*>(arg));
            case USBDEVFS_SUBMITURB:
                return submit(&f, static_cast<usbdevfs_urb*>(arg));
            case USBDEVFS_DISCARDURB:
                return discard(&f, static_cast<usbdevfs_urb*>(arg));
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned ifno = *static_cast<unsigned*>(arg);
                // The interface must exist with alternate setting 0, and its number must fit the
                // 32-bit claim mask.
                if (ifno >= 32 || !has_altsetting(d, ifno, 0)) return usb_fail(ENOENT);
                for (UsbSimFile* other : d->files)
                    if (other != &f && (other->claimed & (1u << ifno))) return usb_fail(EBUSY);
                // The vendor refusal is checked only after another file's claim would already give
                // EBUSY.
                if (usb_sim_vendor_claim_refused(d)) {
                    usb_sim_log(d, "claim %u -> refused", ifno);
                    return usb_fail(EIO);
                }
                f.claimed |= 1u << ifno;
                ++d->claims;
                usb_sim_log(d, "claim %u", ifno);
                return 0;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                unsigned ifno = *static_cast<unsigned*>(arg);
                if (ifno >= 32 || !(f.claimed & (1u << ifno))) return usb_fail(EINVAL);
                f.claimed &= ~(1u << ifno);
                usb_sim_log(d, "release %u", ifno);
                return 0;
            }
            case USBDEVFS_SETCONFIGURATION: {
                int value = *static_cast<int*>(arg);
                // Offset 5 of the configuration descriptor is its configuration value; -1 and 0
                // are accepted too.
                if (d->config.size() < 9 || (value != d->config[5] && value != -1 && value != 0))
                    return usb_fail(EINVAL);
                usb_sim_log(d, "set_configuration %d", value);
                return 0;
            }
            case USBDEVFS_SETINTERFACE: {
                auto* s = static_cast<usbdevfs_setinterface*>(arg);
                if (!has_altsetting(d, s->interface, s->altsetting)) return usb_fail(EINVAL);
                usb_sim_log(d, "set_interface %u %u", s->interface, s->altsetting);
                return 0;
            }
            case USBDEVFS_RESET:
                ++d->resets;
                d->out_halted = false;
                usb_sim_log(d, "reset");
                usb_sim_dot4_reset(d);
                usb_sim_pump(d);
                return 0;
            case USBDEVFS_CLEAR_HALT: {
                unsigned ep = *static_cast<unsigned*>(arg);
                // Only the bulk OUT endpoint can be halted here, so other endpoints are just
                // logged.
                if (ep == d->out_ep) d->out_halted = false;
                usb_sim_log(d, "clear_halt 0x%02x", ep);
                usb_sim_pump(d);
                return 0;
            }
            case USBDEVFS_CONNECTINFO: {
                auto* ci = static_cast<usbdevfs_connectinfo*>(arg);
                ci->devnum = static_cast<unsigned>(d->devnum);
                ci->slow = 0;
                return 0;
            }
            case USBDEVFS_IOCTL:
                return hub_portinfo(d, static_cast<usbdevfs_ioctl*>(arg));
            default:
                return usb_fail(ENOTTY);
        }
    }

    int close(int fd) override {
        {
            // Unlinks the file from its device so pumping and killing skip it. The real descriptor
            // is closed after the lock is released.
            std::lock_guard<std::mutex> lock(usb_sim_mutex());
            if (f.dev) {
                auto& files = f.dev->files;
                files.erase(std::remove(files.begin(), files.end(), &f), files.end());
                if (f.claimed) usb_sim_log(f.dev, "close");
            }
            f.dev = nullptr;
        }
        return ::close(fd);
    }
};

bool usb_claims(std::string_view path) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    const std::string& dir = usb_sim_devfs_dir();
    // Requires a path strictly below the devfs directory with '/' after it. An empty directory
    // claims nothing.
    return !dir.empty() && path.size() > dir.size() && path.starts_with(dir) &&
           path[dir.size()] == '/';
}

int usb_open(std::string_view path, int, SimDevice** dev) {
    std::lock_guard<std::mutex> lock(usb_sim_mutex());
    const std::string& dir = usb_sim_devfs_dir();
    std::string rest(path.substr(dir.size()));
    int bus = 0, devnum = 0;
    char tail = 0;
    // Only "/<bus>/<devnum>" passes. A trailing character is caught by %c and makes the count 3,
    // so "/1/5" opens bus 1 device 5 while "/1/5x" gives ENOENT.
    if (sscanf(rest.c_str(), "/%d/%d%c", &bus, &devnum, &tail) != 2) return usb_fail(ENOENT);
    UsbSimDevice* d = usb_sim_find(bus, devnum);
    if (!d) return usb_fail(ENOENT);
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    auto* node = new UsbNode;
    node->f.dev = d;
    node->f.generation = d->generation;
    node->f.fd = fd;
    // The eventfd starts at 0 and writable, so ready starts true. The next update then fills the
    // counter when nothing is finished.
    node->f.ready = true;
    d->files.push_back(&node->f);
    usb_sim_update_ready(&node->f);
    *dev = node;
    return fd;
}

const SimDriver usb_driver = {"", usb_open, usb_claims};

}  // namespace

// Acts only when the wanted state differs. Reading resets the counter to 0, which makes the
// descriptor writable, and when readiness is not wanted the counter is set to its maximum. If the
// read fails for a reason other than EAGAIN, ready stays unchanged and a later call tries again.
void usb_sim_update_ready(UsbSimFile* f) {
    bool want = !f->completed.empty() || !f->alive();
    if (want == f->ready || f->fd < 0) return;
    uint64_t v;
    if (::read(f->fd, &v, sizeof v) < 0 && errno != EAGAIN) return;
    if (!want) {
        v = EVENTFD_FULL;
        if (::write(f->fd, &v, sizeof v) != sizeof v) return;
    }
    f->ready = want;
}

void usb_sim_pump(UsbSimDevice* d) {
    // Repeats over all files until a whole round finishes nothing, since one file's finished URB
    // can let another's go on; readiness is refreshed afterwards.
    bool progress = true;
    while (progress) {
        progress = false;
        for (UsbSimFile* f : d->files)
            if (f->alive() && pump_file(d, f)) progress = true;
    }
    for (UsbSimFile* f : d->files) usb_sim_update_ready(f);
}

// Finishes every pending URB with the given status, cancelled ones included.
void usb_sim_kill_pending(UsbSimDevice* d, int status) {
    for (UsbSimFile* f : d->files) {
        while (!f->pending.empty()) finish(f, f->pending.begin(), status, 0);
        usb_sim_update_ready(f);
    }
}

void usb_sim_finish_cancelled(UsbSimDevice* d) {
    for (UsbSimFile* f : d->files) {
        for (auto it = f->pending.begin(); it != f->pending.end();) {
            if ((*it)->cancelled) {
                finish(f, it, -ENOENT, 0);
                // Restarts from the front after each finish, because finish erased the iterator.
                it = f->pending.begin();
            } else {
                ++it;
            }
        }
        usb_sim_update_ready(f);
    }
}

void usb_sim_register() {
    sim_register(&usb_driver);
}
