// The network USB device server's commands: what each reads after the
// request header, what it does with the USB device tree and the device's
// usbfs file, and what it answers.  Every length from the network is checked
// before anything is allocated or read; a request that cannot be read whole
// ends the session (-1), since the stream is then out of step.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "board/board.h"
#include "board/wire.h"
#include "core/task.h"
#include "ports/usb/srv.h"
#include "ports/usb/treeparse.h"

namespace {

constexpr int KEYS_MAX = 180;  // a device list's key list
constexpr uint32_t E_NOMEM = 12, E_NODEV = 19, E_INVAL = 22, E_PROTO = 71;
constexpr Tick OPEN_SETTLE_TICKS = 30;  // 300 ms after the reset
constexpr int SRV_CONTROL_TIMEOUT_MS = 1000;

struct Reply {
    uint32_t status = 0, error = 0;
    void fail(uint32_t s, uint32_t e) {
        status = s;
        error = e;
    }
};

// Sends the reply header and its data; -1 when the send fell short.
int answer(UsbSrvSession* s, const uint8_t* header, uint32_t command, const Reply& r,
           const void* data = nullptr, int length = 0) {
    uint8_t head[USB_SRV_REPLY];
    usb_srv_reply_header(head, header, command, static_cast<uint32_t>(length), r.status, r.error);
    return usbsrv_send_pair(s, head, USB_SRV_REPLY, data, length) == USB_SRV_REPLY + length ? 0
                                                                                            : -1;
}

// Answers the command as failed: status and errno, no data.
int answer_failed(UsbSrvSession* s, const uint8_t* header, uint32_t command, uint32_t status,
                  uint32_t error) {
    Reply r;
    r.fail(status, error);
    return answer(s, header, command, r);
}

// Reads and drops n bytes; false when fewer came.
bool drop(UsbSrvSession* s, uint32_t n) {
    uint8_t sink[4096];
    while (n > 0) {
        int k = n < sizeof sink ? static_cast<int>(n) : static_cast<int>(sizeof sink);
        if (usbsrv_recv(s, sink, k, USBSRV_IO_TICKS) != k) return false;
        n -= static_cast<uint32_t>(k);
    }
    return true;
}

bool held_by_printer_port(const UsbDevice* dev) {
    return (dev->flags & USB_DEV_HELD) != 0;
}

const UsbConfig* config_by_value(const UsbDevice* dev, int value) {
    for (const UsbConfig& c : dev->configs)
        if (value > 0 && c.bConfigurationValue == value) return &c;
    return nullptr;
}

// A device the client names: one with a reference, on an exported port and
// no hub; else none (the reference dropped).
UsbDevice* find_served(int devnum, int bus) {
    UsbDevice* dev = usb_find_device(devnum, bus);
    if (dev && !usb_srv_device_served(dev)) {
        usb_device_ref(dev, -1);
        return nullptr;
    }
    return dev;
}

// USBDEVFS_RESET, once more when the driver answered ENOTTY.  0, or the
// errno of the failure that counts: *first_only tells a single failure
// (not ENOTTY) that was not tried again.
int reset_device(int fd, bool* first_only) {
    *first_only = false;
    if (dev_ioctl(fd, USBDEVFS_RESET, nullptr) == 0) return 0;
    if (errno != ENOTTY) {
        *first_only = true;
        return errno;
    }
    return dev_ioctl(fd, USBDEVFS_RESET, nullptr) == 0 ? 0 : errno;
}

// Claims interfaces 0 .. n - 1 and applies the pairs; 0 or the errno.
int configure(UsbDevice* dev, const UsbConfig* c, const uint8_t* pairs, int npairs) {
    for (unsigned i = 0; i < c->bNumInterfaces; ++i)
        if (dev_ioctl(dev->fd, USBDEVFS_CLAIMINTERFACE, &i) < 0) return errno;
    for (int i = 0; i < npairs; ++i) {
        usbdevfs_setinterface si{pairs[2 * i], pairs[2 * i + 1]};
        if (dev_ioctl(dev->fd, USBDEVFS_SETINTERFACE, &si) < 0) return errno;
    }
    return 0;
}

// The session's record closed and freed (the device given back).
void close_device_record(UsbSrvDevice* rec, bool reset) {
    usb_srv_discard_all(rec);
    usb_srv_record_free(rec, reset, true);
}

// The device descriptor as the client reads it: the tree's 18 bytes with
// bcdUSB, idVendor, idProduct and bcdDevice in big-endian order.
void descriptor_big_endian(const UsbDevice* dev, uint8_t* out) {
    memcpy(out, dev->raw_descriptor, 18);
    for (int off : {2, 8, 10, 12}) put_be16(out + off, get_le16(out + off));
}

// --- 2: device list ---------------------------------------------------------------

int device_list(UsbSrvSession* s, const uint8_t* header) {
    uint32_t length = get_be32(header + 12);
    if (length >= 1 && length <= KEYS_MAX) {
        uint8_t keys[KEYS_MAX];
        if (usbsrv_recv(s, keys, static_cast<int>(length), USBSRV_IO_TICKS) !=
            static_cast<int>(length))
            return -1;
        if (length < 4 || keys[0] != 'S' || keys[1] != 'E') return -1;
        uint32_t n = keys[3];
        if (!(keys[2] == 'H' && length == 12 * n + 4) && !(keys[2] == 'h' && length == 22 * n + 4))
            return -1;
        // Without key hooks on this system every port passes its key check.
    } else if (length > KEYS_MAX) {
        // No key list: the payload is read and dropped, so that the stream
        // stays in step.
        if (length > USBSRV_MAX_DROP || !drop(s, length)) return -1;
    }
    usb_tree_rescan();
    uint8_t out[3 + 20 * USB_PORT_SLOTS];
    int n = 0;
    usb_tree_lock(1);
    for (int port = 0; port < USB_PORT_SLOTS; ++port) {
        UsbDevice* dev = usb_port_device(port);
        if (!dev || !usb_srv_device_served(dev)) continue;
        uint8_t* e = out + 3 + 20 * n;
        e[0] = static_cast<uint8_t>(dev->devnum);
        e[1] = static_cast<uint8_t>(dev->bus ? dev->bus->index : 0);
        descriptor_big_endian(dev, e + 2);
        ++n;
    }
    usb_tree_lock(0);
    out[0] = static_cast<uint8_t>(n);
    put_be16(out + 1, static_cast<uint16_t>(20 * n));
    if (answer(s, header, 2, Reply{}, out, 3 + 20 * n) < 0) return -1;
    return n;
}

// --- 3, 20, 25: open ---------------------------------------------------------------

// Opens the device for the session.  config: the configuration value, or -1
// for none (commands 20 and 25).  Returns the handler's result.
int open_device(UsbSrvSession* s, const uint8_t* header, uint32_t command, int devnum, int bus,
                int config, const uint8_t* pairs, int npairs) {
    Reply r;
    bool reset = true;
    if (UsbSrvDevice* old = usb_srv_find_dev(s, bus, devnum)) {
        close_device_record(old, false);  // a re-open: no reset
        reset = false;
    }
    UsbDevice* dev = find_served(devnum, bus);
    if (!dev) return answer_failed(s, header, command, 3, E_NODEV);
    const UsbConfig* cfg = nullptr;
    if (held_by_printer_port(dev)) {
        r.fail(3, E_PROTO);
    } else if (config >= 0 && !(cfg = config_by_value(dev, config))) {
        r.fail(3, E_INVAL);
    }
    if (r.status) {
        usb_device_ref(dev, -1);
        return answer(s, header, command, r);
    }
    auto* rec = new (std::nothrow) UsbSrvDevice;
    if (!rec) {
        usb_device_ref(dev, -1);
        return -1;
    }
    bool claimed = false, opened = false;
    if (!usb_device_claim(dev, 1)) {
        r.fail(3, E_NODEV);
    } else {
        claimed = true;
        dev->submit_enabled = 0;
        if (dev->fd >= 0) {
            r.fail(3, E_PROTO);
        } else if ((dev->fd = dev_open(dev->path.c_str(), O_RDWR)) < 0) {
            r.fail(3, static_cast<uint32_t>(errno));
        } else {
            opened = true;
        }
    }
    if (!r.status && reset) {
        // Only a reset that failed twice (ENOTTY, then again) fails the open.
        bool first_only;
        int e = reset_device(dev->fd, &first_only);
        if (e && !first_only) r.fail(3, static_cast<uint32_t>(e));
    }
    if (!r.status) {
        // The device may vanish meanwhile: the reference keeps the record,
        // and its flags tell.
        task_wait(0, OPEN_SETTLE_TICKS);
        if (!(dev->flags & USB_DEV_LIVE)) r.fail(3, E_NODEV);
    }
    if (!r.status && cfg) {
        int value = cfg->bConfigurationValue;
        if (dev_ioctl(dev->fd, USBDEVFS_SETCONFIGURATION, &value) < 0)
            r.fail(3, static_cast<uint32_t>(errno));
        else if (int e = configure(dev, cfg, pairs, npairs))
            r.fail(3, static_cast<uint32_t>(e));
    }
    if (!r.status) {
        dev->submit_enabled = 1;
        rec->device = dev;
        rec->devnum = devnum;
        rec->bus = bus;
        rec->session = s;
        if (!usb_srv_poller_open(rec)) r.fail(3, E_NOMEM);
    }
    if (r.status) {
        usb_srv_poller_close(rec);
        if (opened) {
            dev_close(dev->fd);
            dev->fd = -1;
        }
        if (claimed) {  // only what this open took: another session may hold the device
            dev->submit_enabled = 0;
            usb_device_claim(dev, -1);
        }
        usb_device_ref(dev, -1);
        delete rec;
        return answer(s, header, command, r);
    }
    usb_device_set_callbacks(dev, usb_srv_owner_cb, usb_srv_device_gone, rec);
    Node::insert_before(s->devices.next, &rec->link);  // at the head
    return answer(s, header, command, r);
}

// Receives the open-device payload's pairs; 0, or the handler's result.
int receive_pairs(UsbSrvSession* s, const uint8_t* header, uint32_t command, int npairs,
                  uint8_t* pairs, bool* ok) {
    *ok = false;
    if (npairs > 0 && usbsrv_recv(s, pairs, 2 * npairs, USBSRV_IO_TICKS) != 2 * npairs)
        return answer_failed(s, header, command, 3, E_PROTO);
    *ok = true;
    return 0;
}

int cmd_open(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[4];
    if (usbsrv_recv(s, p, 4, USBSRV_IO_TICKS) != 4) return -1;
    uint8_t pairs[2 * 255];
    bool ok;
    int r = receive_pairs(s, header, 3, p[3], pairs, &ok);
    if (!ok) return r;
    return open_device(s, header, 3, p[0], p[1], p[2], pairs, p[3]);
}

int cmd_open_unconfigured(UsbSrvSession* s, const uint8_t* header, uint32_t command) {
    uint8_t p[34];
    int n = command == 25 ? 34 : 2;
    if (usbsrv_recv(s, p, n, USBSRV_IO_TICKS) != n)
        return answer_failed(s, header, command, 3, E_NODEV);
    return open_device(s, header, command, p[0], p[1], -1, nullptr, 0);
}

// --- 21: set configuration -------------------------------------------------------------

int cmd_set_configuration(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[4];
    if (usbsrv_recv(s, p, 4, USBSRV_IO_TICKS) != 4) return -1;
    uint8_t pairs[2 * 255];
    bool ok;
    int result = receive_pairs(s, header, 21, p[3], pairs, &ok);
    if (!ok) return result;
    Reply r;
    UsbSrvDevice* rec = usb_srv_find_dev(s, p[1], p[0]);
    UsbDevice* dev = rec && rec->device ? usb_srv_take_dev(s, p[1], p[0]) : nullptr;
    if (!dev) {
        r.fail(3, E_NODEV);
        if (!rec) return answer(s, header, 21, r);
    } else if (held_by_printer_port(dev)) {
        r.fail(5, E_NOMEM);
    }
    if (!r.status) {
        dev->submit_enabled = 0;
        usb_srv_discard_all(rec);
        if (dev->fd < 0) {
            if ((dev->fd = dev_open(dev->path.c_str(), O_RDWR)) < 0) {
                r.fail(3, static_cast<uint32_t>(errno));
            } else {
                usb_srv_poller_close(rec);
                usb_srv_poller_open(rec);
            }
        }
    }
    if (!r.status) {
        for (unsigned i = 0; i < 255; ++i)
            if (dev_ioctl(dev->fd, USBDEVFS_RELEASEINTERFACE, &i) < 0) break;
        if (p[2] == 0) {
            bool first_only;
            if (int e = reset_device(dev->fd, &first_only)) r.fail(3, static_cast<uint32_t>(e));
        } else if (const UsbConfig* cfg = config_by_value(dev, p[2])) {
            int value = p[2];
            if (dev_ioctl(dev->fd, USBDEVFS_SETCONFIGURATION, &value) < 0)
                r.fail(3, static_cast<uint32_t>(errno));
            else if (int e = configure(dev, cfg, pairs, p[3]))
                r.fail(3, static_cast<uint32_t>(e));
            else
                dev->submit_enabled = 1;
        } else {
            r.fail(3, E_INVAL);
        }
    }
    usb_device_ref(dev, -1);
    int sent = answer(s, header, 21, r);
    if (r.status && r.status != 5) close_device_record(rec, false);
    return sent;
}

// --- 4, 5, 12, 13: the device file ------------------------------------------------------

int cmd_claim_interface(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[3];
    Reply r;
    if (usbsrv_recv(s, p, 3, USBSRV_IO_TICKS) != 3) return answer_failed(s, header, 4, 3, E_PROTO);
    UsbDevice* dev = find_served(p[0], p[1]);
    UsbSrvLooseFile* slot = nullptr;
    for (UsbSrvLooseFile& f : s->loose)
        if (!f.device && !slot) slot = &f;
    if (!dev) {
        r.fail(3, E_NODEV);
    } else if (held_by_printer_port(dev)) {
        r.fail(5, E_NOMEM);
    } else if (dev->fd >= 0) {
        r.fail(3, E_PROTO);
    } else if (!slot) {
        r.fail(3, E_NOMEM);
    } else if ((dev->fd = dev_open(dev->path.c_str(), O_RDWR)) < 0) {
        r.fail(3, static_cast<uint32_t>(errno));
    } else {
        unsigned ifno = p[2];
        if (dev_ioctl(dev->fd, USBDEVFS_CLAIMINTERFACE, &ifno) < 0) {
            r.fail(3, static_cast<uint32_t>(errno));
            dev_close(dev->fd);
            dev->fd = -1;
        } else {
            // The file stays open until command 6 or the session's end.
            slot->device = dev;
            slot->fd = dev->fd;
            dev = nullptr;  // the slot keeps the reference
        }
    }
    usb_device_ref(dev, -1);
    return answer(s, header, 4, r);
}

// Commands 5, 12 and 13: the device named by the payload's first two bytes.
int cmd_file_op(UsbSrvSession* s, const uint8_t* header, uint32_t command) {
    uint8_t p[3];
    int n = command == 13 ? 2 : 3;
    if (usbsrv_recv(s, p, n, USBSRV_IO_TICKS) != n) return -1;
    Reply r;
    UsbDevice* dev = find_served(p[0], p[1]);
    UsbSrvDevice* own = usb_srv_find_dev(s, p[1], p[0]);
    if (!dev) {
        r.fail(3, E_NODEV);
    } else if (held_by_printer_port(dev)) {
        r.fail(5, E_NOMEM);  // would act on the printer port's own file mid-job
    } else if (usb_device_claim(dev, 0) && !(own && own->device == dev)) {
        r.fail(5, E_NOMEM);  // another session's device: its file is not this one's to use
    } else if (command == 5) {
        unsigned ifno = p[2];
        if (dev->fd < 0)
            r.fail(3, E_PROTO);
        else if (dev_ioctl(dev->fd, USBDEVFS_RELEASEINTERFACE, &ifno) < 0)
            r.fail(3, static_cast<uint32_t>(errno));
    } else if (command == 12) {
        unsigned ep = p[2];
        if (dev->fd >= 0 && dev_ioctl(dev->fd, USBDEVFS_CLEAR_HALT, &ep) < 0) r.fail(3, E_NODEV);
    } else if (dev->fd >= 0) {
        if (dev_ioctl(dev->fd, USBDEVFS_RESET, nullptr) < 0)
            r.fail(3, static_cast<uint32_t>(errno));
    }
    usb_device_ref(dev, -1);
    return answer(s, header, command, r);
}

// --- 6: release -----------------------------------------------------------------------------

int cmd_release(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[2];
    Reply r;
    if (usbsrv_recv(s, p, 2, USBSRV_IO_TICKS) != 2) return answer_failed(s, header, 6, 3, E_PROTO);
    UsbSrvDevice* rec = usb_srv_find_dev(s, p[1], p[0]);
    bool loose = false;
    if (UsbDevice* dev = usb_find_device(p[0], p[1])) {
        loose = usb_srv_close_loose(s, dev);
        usb_device_ref(dev, -1);
    }
    if (!rec) {
        if (!loose) r.fail(3, E_NODEV);
        return answer(s, header, 6, r);
    }
    printf("%s %s %d :%p->%p\n", "usb_srvcmd.cpp", "releaseDevice", 3499, static_cast<void*>(rec),
           static_cast<void*>(rec->poller));
    close_device_record(rec, false);
    return answer(s, header, 6, r);
}

// --- 7, 26: owner query ---------------------------------------------------------------------

int cmd_owner(UsbSrvSession* s, const uint8_t* header, uint32_t command) {
    uint8_t p[2];
    if (usbsrv_recv(s, p, 2, USBSRV_IO_TICKS) != 2) return -1;
    UsbDevice* dev = find_served(p[0], p[1]);
    if (!dev) return answer_failed(s, header, command, 3, E_NODEV);
    uint8_t out[4 + 128] = {};
    int m = 0;
    int held = usb_device_claim(dev, 0);
    if (held && dev->owner_record) {
        m = dev->owner_record(dev->callback_ctx, out + 4, 128);
        if (m < 0 || m > 128) m = 0;
    }
    out[0] = held ? 0x01 : 0x00;
    usb_device_ref(dev, -1);
    return answer(s, header, command, Reply{}, out, 4 + m);
}

// --- 8: transfer
// ----------------------------------------------------------------------------------

// The setup packet's fields (big-endian on the wire).
struct Setup {
    uint8_t type, request;
    uint16_t value, index, length;
};

Setup setup_of(const uint8_t* p) {
    return Setup{p[0], p[1], get_be16(p + 2), get_be16(p + 4), get_be16(p + 6)};
}

// A cached string descriptor of index and language, or none.
const UsbStringCache* cached_string(const UsbDevice* dev, int index, int langid) {
    for (const UsbStringCache& c : dev->strings)
        if (c.index == index && c.langid == langid) return &c;
    return nullptr;
}

// Answers a GET_DESCRIPTOR from what the tree holds, for a client that may
// not use the device: the bytes into in (at most in_len), their count, or -1
// with r set.
int descriptor_from_tree(UsbDevice* dev, const Setup& st, uint8_t* in, uint32_t in_len, Reply* r) {
    unsigned type = st.value >> 8, index = st.value & 0xff;
    if (type == USB_DT_DEVICE) {
        uint8_t d[18];
        descriptor_big_endian(dev, d);
        uint32_t n = in_len < 18 ? in_len : 18;
        if (n > 0) memcpy(in, d, n);  // no IN bytes: no buffer either
        return static_cast<int>(n);
    }
    if (type == USB_DT_CONFIG) {
        // From the device file: the device descriptor, then the
        // configurations by their total lengths.
        int fd = dev_open(dev->path.c_str(), O_RDONLY);
        if (fd < 0) return -1;
        int got = -1;
        uint8_t head[18];
        if (dev_read(fd, head, 1) == 1 && head[0] >= 1 && head[0] <= 18 &&
            (head[0] == 1 || dev_read(fd, head + 1, head[0] - 1u) == head[0] - 1)) {
            bool ok = true;
            for (unsigned i = 0; i < index && ok; ++i) {
                uint8_t c[4];
                ok = dev_read(fd, c, 4) == 4;
                unsigned total = get_le16(c + 2);
                if (!ok || total < 4) break;
                uint8_t skip[256];
                for (unsigned left = total - 4; ok && left > 0;) {
                    unsigned k = left < sizeof skip ? left : sizeof skip;
                    ok = dev_read(fd, skip, k) == static_cast<ssize_t>(k);
                    left -= k;
                }
            }
            if (ok) {
                uint32_t n = 0;
                while (n < in_len) {
                    ssize_t k = dev_read(fd, in + n, in_len - n);
                    if (k <= 0) break;
                    n += static_cast<uint32_t>(k);
                }
                if (n == in_len) got = static_cast<int>(n);
            }
        }
        dev_close(fd);
        return got;
    }
    if (type == USB_DT_STRING) {
        const UsbStringCache* c = cached_string(dev, static_cast<int>(index), st.index);
        if (!c) {
            r->fail(5, index == 0xee ? 3 : E_NOMEM);
            return -1;
        }
        uint32_t n = c->bytes.size() < in_len ? static_cast<uint32_t>(c->bytes.size()) : in_len;
        if (n > 0) memcpy(in, c->bytes.data(), n);
        return static_cast<int>(n);
    }
    return -1;
}

// The unanswered transfers of the session and their bytes.
void queued_load(UsbSrvSession* s, int* count, int64_t* bytes) {
    *count = 0;
    *bytes = 0;
    for (Node* n = s->devices.next; n != &s->devices; n = n->next) {
        UsbSrvDevice* rec = usb_srv_record_of(n);
        for (Node* m = rec->urbs.next; m != &rec->urbs; m = m->next) {
            ++*count;
            *bytes += usb_srv_urb_of(m)->total;
        }
    }
}

// A transfer request (command 8): its parameters, its device and its
// buffers.  The device's reference and the buffers are the command's until
// transfer_end, or pass to a queued transfer.
struct Transfer {
    int devnum = 0, bus = 0;
    uint8_t endpoint = 0, type = 0;  // type: 0 isochronous, 1 interrupt, 2 control, 3 bulk
    uint32_t in_len = 0, out_len = 0;
    bool in_ep = false;
    UsbDevice* dev = nullptr;
    uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    bool urb_type() const { return type == 1 || type == 3; }
};

// Frees what the command still holds and returns sent.
int transfer_end(Transfer* t, int sent) {
    free(t->in);
    free(t->out);
    if (t->dev) usb_device_ref(t->dev, -1);
    return sent;
}

// Reads the request's parameters.  Sizes past the limits end the session:
// the bytes that follow cannot be told from the next command.  A value
// ends the command with it.
std::optional<int> transfer_read_params(UsbSrvSession* s, const uint8_t* header, Transfer* t) {
    uint8_t p[12];
    if (usbsrv_recv(s, p, 12, USBSRV_IO_TICKS) != 12)
        return answer_failed(s, header, 8, 3, E_PROTO);
    t->devnum = p[0];
    t->bus = p[1];
    t->endpoint = p[2];
    t->type = p[3];
    t->in_len = get_be32(p + 4);
    t->out_len = get_be32(p + 8);
    t->in_ep = t->endpoint & 0x80;
    uint32_t in_max = t->type == 2 ? USBSRV_MAX_CONTROL : USBSRV_MAX_BULK;
    uint32_t out_max = t->type == 2 ? USBSRV_MAX_CONTROL + 8 : USBSRV_MAX_BULK;
    if (t->in_len > in_max || t->out_len > out_max) {
        printf("usbsrv: transfer of %u IN and %u OUT bytes refused, session ended\n", t->in_len,
               t->out_len);
        return -1;
    }
    return std::nullopt;
}

// Finds the device: one this session has taken, or one served to others,
// which is granted when it can be claimed and no printer port holds it.  A
// queued transfer past the session's limits is refused.  A value ends the
// command with it (no reference is then held).
std::optional<int> transfer_take_device(UsbSrvSession* s, const uint8_t* header, Transfer* t,
                                        bool* granted) {
    t->dev = usb_srv_take_dev(s, t->bus, t->devnum);
    if (t->dev) {
        *granted = true;
    } else {
        t->dev = find_served(t->devnum, t->bus);
        if (!t->dev) {
            if (!drop(s, t->out_len)) return -1;
            return answer_failed(s, header, 8, 3, E_NODEV);
        }
        *granted = !usb_device_claim(t->dev, 0) && !held_by_printer_port(t->dev);
    }
    if (*granted && t->urb_type()) {
        int count;
        int64_t bytes;
        queued_load(s, &count, &bytes);
        if (count >= USBSRV_MAX_QUEUED ||
            bytes + (t->in_ep ? t->in_len : t->out_len) > USBSRV_MAX_QUEUED_BYTES) {
            usb_device_ref(t->dev, -1);
            t->dev = nullptr;
            if (!drop(s, t->out_len)) return -1;
            return answer_failed(s, header, 8, 3, E_NOMEM);
        }
    }
    return std::nullopt;
}

// The transfer's buffers and the OUT data that follows the request (an OUT
// endpoint gets 512 bytes even without data).  A value ends the command.
std::optional<int> transfer_read_data(UsbSrvSession* s, const uint8_t* header, Transfer* t) {
    Reply r;
    uint32_t out_size = t->out_len > 0 ? t->out_len : (!t->in_ep ? 512 : 0);
    t->in = t->in_len > 0 ? static_cast<uint8_t*>(calloc(t->in_len, 1)) : nullptr;
    t->out = out_size > 0 ? static_cast<uint8_t*>(calloc(out_size, 1)) : nullptr;
    if ((t->in_len > 0 && !t->in) || (out_size > 0 && !t->out)) {
        if (!drop(s, t->out_len)) return -1;
        r.fail(3, E_NOMEM);
        return answer(s, header, 8, r);
    }
    if (t->out_len > 0 && usbsrv_recv(s, t->out, static_cast<int>(t->out_len), USBSRV_IO_TICKS) !=
                              static_cast<int>(t->out_len)) {
        r.fail(3, E_PROTO);
        return answer(s, header, 8, r);
    }
    return std::nullopt;
}

// A device not granted to the session: a standard GET_DESCRIPTOR is
// answered from the device's descriptors, anything else is refused.
int transfer_not_granted(UsbSrvSession* s, const uint8_t* header, Transfer* t) {
    Reply r;
    int data_len = 0;
    r.fail(5, E_NOMEM);
    if (t->type == 2 && t->out_len >= 8 && t->out[0] == 0x80 && t->out[1] == 6) {
        Reply cached = r;
        int n = descriptor_from_tree(t->dev, setup_of(t->out), t->in, t->in_len, &cached);
        if (n >= 0) {
            r = Reply{};
            data_len = n;
        } else {
            r = cached;
        }
    }
    return answer(s, header, 8, r, t->in, data_len);
}

// A control transfer, done at once: the setup packet leads the OUT data.
// The 0xee string descriptor comes from the cache of the device's strings.
int transfer_control(UsbSrvSession* s, const uint8_t* header, Transfer* t) {
    Reply r;
    int data_len = 0;
    if (t->out_len < 8) {
        r.fail(3, E_INVAL);
        return answer(s, header, 8, r);
    }
    Setup st = setup_of(t->out);
    bool in_request = st.type & 0x80;
    if (in_request && st.length > t->in_len) st.length = static_cast<uint16_t>(t->in_len);
    if (!in_request && st.length > t->out_len - 8) {
        r.fail(3, E_INVAL);
        return answer(s, header, 8, r);
    }
    if (st.type == 0x80 && st.request == 6 && st.value == (USB_DT_STRING << 8 | 0xee)) {
        const UsbStringCache* c = cached_string(t->dev, 0xee, st.index);
        if (!c) {
            r.fail(5, 3);
        } else {
            data_len = static_cast<int>(c->bytes.size() < st.length ? c->bytes.size() : st.length);
            if (data_len > 0) memcpy(t->in, c->bytes.data(), static_cast<size_t>(data_len));
        }
        return answer(s, header, 8, r, t->in, data_len);
    }
    int fd = t->dev->fd;
    bool own_fd = false;
    if (fd < 0) {
        fd = dev_open(t->dev->path.c_str(), O_RDWR);
        if (fd < 0) {
            r.fail(3, static_cast<uint32_t>(errno));
            return answer(s, header, 8, r);
        }
        own_fd = true;
    }
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = st.type;
    ct.bRequest = st.request;
    ct.wValue = st.value;
    ct.wIndex = st.index;
    ct.wLength = st.length;
    ct.timeout = SRV_CONTROL_TIMEOUT_MS;
    ct.data = in_request ? static_cast<void*>(t->in) : static_cast<void*>(t->out + 8);
    int n = dev_ioctl(fd, USBDEVFS_CONTROL, &ct);
    if (n < 0) {
        r.fail(3, static_cast<uint32_t>(errno));
        dev_ioctl(fd, USBDEVFS_RESET, nullptr);
    } else if (in_request) {
        data_len = n < static_cast<int>(st.length) ? n : st.length;
    }
    if (own_fd) dev_close(fd);
    return answer(s, header, 8, r, t->in, data_len);
}

// An interrupt or bulk transfer, queued on the device's record and answered
// when it finishes.  The queued transfer takes the device's reference and
// the buffer of its direction.
int transfer_queue(UsbSrvSession* s, const uint8_t* header, Transfer* t) {
    Reply r;
    UsbSrvDevice* rec = usb_srv_find_dev(s, t->bus, t->devnum);
    if (!rec || rec->device != t->dev || t->dev->owner_record != usb_srv_owner_cb) {
        r.fail(3, E_NODEV);
        return answer(s, header, 8, r, t->in, 0);
    }
    auto* u = new (std::nothrow) UsbSrvUrb;
    if (!u) {
        r.fail(3, E_NOMEM);
        return answer(s, header, 8, r);
    }
    u->urb.type = t->type == 1 ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;
    u->urb.endpoint = t->endpoint;
    u->urb.usercontext = rec;
    u->endpoint = t->endpoint;
    memcpy(u->word0, header, 4);
    memcpy(u->word2, header + 8, 4);
    u->device = t->dev;  // the lookup's reference passes to the transfer
    t->dev = nullptr;
    if (t->in_ep) {
        u->data = t->in;
        u->total = t->in_len;
        free(t->out);
    } else {
        u->data = t->out;
        u->total = t->out_len;
        free(t->in);
    }
    t->in = t->out = nullptr;
    u->urb.buffer = u->data;
    u->urb.buffer_length = static_cast<int>(u->total < USBSRV_CHUNK ? u->total : USBSRV_CHUNK);
    Node::append(&rec->urbs, &u->link);
    usb_srv_submit_next(rec, t->endpoint);
    if ((u->state & USBSRV_URB_SUBMIT_FAILED) == USBSRV_URB_SUBMIT_FAILED)
        return usb_srv_urb_done(rec, u);
    return 0;  // answered when it finishes
}

int cmd_transfer(UsbSrvSession* s, const uint8_t* header) {
    Transfer t;
    if (auto done = transfer_read_params(s, header, &t)) return *done;
    bool granted = false;
    if (auto done = transfer_take_device(s, header, &t, &granted)) return *done;
    if (auto done = transfer_read_data(s, header, &t)) return transfer_end(&t, *done);
    if (!granted) return transfer_end(&t, transfer_not_granted(s, header, &t));
    if (t.type == 0) return transfer_end(&t, answer_failed(s, header, 8, 3, E_PROTO));
    if (t.type == 2) return transfer_end(&t, transfer_control(s, header, &t));
    if (t.urb_type()) return transfer_end(&t, transfer_queue(s, header, &t));
    return transfer_end(&t, answer(s, header, 8, Reply{}, t.in, 0));
}

// --- 9, 11: discard and stop --------------------------------------------------------------------

int cmd_discard(UsbSrvSession* s, const uint8_t* header) {
    uint8_t tag[4];
    if (usbsrv_recv(s, tag, 4, USBSRV_IO_TICKS) != 4)
        return answer_failed(s, header, 9, 3, E_PROTO);
    UsbSrvUrb* u = usb_srv_find_tag(s, tag);
    if (u && u->state == USBSRV_URB_SUBMITTED && u->device && u->device->fd >= 0 &&
        dev_ioctl(u->device->fd, USBDEVFS_DISCARDURB, &u->urb) == 0)
        u->state |= USBSRV_URB_SILENT;  // freed without a reply once reaped
    return answer(s, header, 9, Reply{});
}

int cmd_stop_endpoint(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[3];
    if (usbsrv_recv(s, p, 3, USBSRV_IO_TICKS) != 3) return -1;
    UsbSrvDevice* rec = usb_srv_find_dev(s, p[1], p[0]);
    if (!rec) return answer_failed(s, header, 11, 3, E_NODEV);
    Node* n = rec->urbs.next;
    while (n != &rec->urbs) {
        UsbSrvUrb* u = usb_srv_urb_of(n);
        n = n->next;
        if (u->endpoint != p[2]) continue;
        if (u->state == USBSRV_URB_SUBMITTED) {
            // Answered (cancelled) when the kernel gives it back.
            if (rec->device && rec->device->fd >= 0 &&
                dev_ioctl(rec->device->fd, USBDEVFS_DISCARDURB, &u->urb) == 0)
                u->state = USBSRV_URB_STOPPED;
        } else if (u->state == USBSRV_URB_QUEUED) {
            u->state = USBSRV_URB_STOPPED;
            if (usb_srv_urb_done(rec, u) < 0) return -1;
        }
    }
    return answer(s, header, 11, Reply{});
}

// --- 16, 18, 22, 23, 24
// ---------------------------------------------------------------------------

int cmd_keepalive(UsbSrvSession* s, const uint8_t* header) {
    uint8_t v[4];
    if (usbsrv_recv(s, v, 4, USBSRV_IO_TICKS) != 4) return -1;
    s->last_activity = ticks_now();
    return answer(s, header, 16, Reply{}, v, 4);
}

int cmd_port(UsbSrvSession* s, const uint8_t* header) {
    uint8_t p[2];
    if (usbsrv_recv(s, p, 2, USBSRV_IO_TICKS) != 2) return -1;
    UsbDevice* dev = find_served(p[0], p[1]);
    if (!dev) return answer_failed(s, header, 18, 3, E_NODEV);
    uint8_t out[4];
    put_be32(out, dev->port >= 0 ? static_cast<uint32_t>(dev->port + 1) : 0);
    usb_device_ref(dev, -1);
    return answer(s, header, 18, Reply{}, out, 4);
}

int cmd_claimed_ports(UsbSrvSession* s, const uint8_t* header) {
    uint32_t bits = 0;
    usb_tree_lock(1);
    for (int i = 0; i < USB_PORT_SLOTS; ++i) {
        UsbDevice* dev = usb_port_device(i);
        if (dev && usb_device_claim(dev, 0)) bits |= 1u << i;
    }
    usb_tree_lock(0);
    uint8_t out[4];
    put_be32(out, bits);
    return answer(s, header, 23, Reply{}, out, 4);
}

}  // namespace

int usb_srv_device_served(const UsbDevice* dev) {
    return dev && dev->port >= 0 && usb_srv_exported(dev->port) &&
           dev->descriptor.bDeviceClass != USB_CLASS_HUB;
}

int usb_srv_command(UsbSrvSession* s, const uint8_t* header, uint32_t command) {
    switch (command) {
        case 1: {
            const uint8_t hello[6] = {0, 3, 0, 0, 0, 174};
            return answer(s, header, 1, Reply{}, hello, sizeof hello);
        }
        case 2:
            return device_list(s, header);
        case 3:
            return cmd_open(s, header);
        case 4:
            return cmd_claim_interface(s, header);
        case 5:
        case 12:
        case 13:
            return cmd_file_op(s, header, command);
        case 6:
            return cmd_release(s, header);
        case 7:
        case 26:
            return cmd_owner(s, header, command);
        case 8:
            return cmd_transfer(s, header);
        case 9:
            return cmd_discard(s, header);
        case 11:
            return cmd_stop_endpoint(s, header);
        case 16:
            return cmd_keepalive(s, header);
        case 18:
            return cmd_port(s, header);
        case 20:
        case 25:
            return cmd_open_unconfigured(s, header, command);
        case 21:
            return cmd_set_configuration(s, header);
        case 22: {
            Reply r;
            r.error = 3;  // no port tags on this system
            return answer(s, header, 22, r);
        }
        case 23:
            return cmd_claimed_ports(s, header);
        case 24:
            return answer(s, header, 24, Reply{});  // no host name to give
        default:
            return -1;  // 10, 14, 15, 17, 19 and the rest do not exist
    }
}
