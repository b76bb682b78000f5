// Descriptor parsing, control transfers and string descriptors of the USB
// device tree.
#include "ports/usb/descriptor.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/wire.h"
#include "ports/usb/treeparse.h"

namespace {

// get_descriptor uses this timeout for every descriptor request, not only string ones.
constexpr int STRING_TIMEOUT_MS = 1000;
// Past this many entries a string is still returned but read from the device again on each call.
constexpr size_t STRING_CACHE_MAX = 32;

// Standard GET_DESCRIPTOR request (6, device-to-host 0x80): the type goes in the high byte of
// wValue and the index in the low byte, and wIndex carries the language id.
int get_descriptor(UsbDevice* dev, uint8_t type, uint8_t index, uint16_t langid, uint8_t* buf,
                   int size) {
    return usbdev_control(dev, 6, 0x80, (type << 8) | index, langid, buf, size, STRING_TIMEOUT_MS);
}

}  // namespace

// Needs 18 bytes at hand and a bLength of at least 18; the 16-bit fields are little-endian, and
// out is untouched on failure.
int usb_parse_device_descriptor(const uint8_t* buf, size_t len, UsbDeviceDescriptor* out) {
    if (len < 18 || buf[0] < 18 || buf[1] != USB_DT_DEVICE) return -1;
    UsbDeviceDescriptor d;
    d.bLength = buf[0];
    d.bDescriptorType = buf[1];
    d.bcdUSB = get_le16(buf + 2);
    d.bDeviceClass = buf[4];
    d.bDeviceSubClass = buf[5];
    d.bDeviceProtocol = buf[6];
    d.bMaxPacketSize0 = buf[7];
    d.idVendor = get_le16(buf + 8);
    d.idProduct = get_le16(buf + 10);
    d.bcdDevice = get_le16(buf + 12);
    d.iManufacturer = buf[14];
    d.iProduct = buf[15];
    d.iSerialNumber = buf[16];
    d.bNumConfigurations = buf[17];
    *out = d;
    return 0;
}

// out is cleared first so every failure return leaves it empty.
int usb_parse_config(const uint8_t* buf, size_t len, UsbConfig* out) {
    *out = UsbConfig();
    if (len < 9 || buf[0] < 9 || buf[1] != USB_DT_CONFIG) return -1;
    UsbConfig c;
    c.wTotalLength = get_le16(buf + 2);
    c.bNumInterfaces = buf[4];
    c.bConfigurationValue = buf[5];
    c.iConfiguration = buf[6];
    c.bmAttributes = buf[7];
    c.bMaxPower = buf[8];
    if (c.bNumInterfaces > USB_MAX_INTERFACES) return -1;
    // Walks the smaller of the claimed total and the bytes present: wTotalLength 256 with 40 bytes
    // read walks 40.
    size_t end = c.wTotalLength < len ? c.wTotalLength : len;
    if (buf[0] > end) return -1;
    UsbAltSetting* alt = nullptr;
    UsbEndpoint* ep = nullptr;
    for (size_t pos = buf[0]; pos < end;) {
        size_t rest = end - pos;
        // Each descriptor needs its length and type bytes, and its length must fit in what
        // remains; a length of at least 2 also makes pos advance, so the loop ends.
        if (rest < 2) return -1;
        uint8_t dlen = buf[pos], dtype = buf[pos + 1];
        if (dlen < 2 || dlen > rest) return -1;
        const uint8_t* d = buf + pos;
        if (dtype == USB_DT_INTERFACE) {
            if (dlen < 9) return -1;
            if (d[4] > USB_MAX_ENDPOINTS) return -1;
            UsbInterface* itf = nullptr;
            // An interface number already seen means another alternate setting of that interface,
            // matched on its first setting's number; more than 32 distinct numbers are refused.
            for (UsbInterface& i : c.interfaces)
                if (!i.altsettings.empty() && i.altsettings[0].bInterfaceNumber == d[2]) itf = &i;
            if (!itf) {
                if (c.interfaces.size() >= static_cast<size_t>(USB_MAX_INTERFACES)) return -1;
                c.interfaces.emplace_back();
                itf = &c.interfaces.back();
            }
            itf->altsettings.emplace_back();
            alt = &itf->altsettings.back();
            alt->bInterfaceNumber = d[2];
            alt->bAlternateSetting = d[3];
            alt->bNumEndpoints = d[4];
            alt->bInterfaceClass = d[5];
            alt->bInterfaceSubClass = d[6];
            alt->bInterfaceProtocol = d[7];
            alt->iInterface = d[8];
            // Later endpoints and extra bytes belong to this new setting.
            ep = nullptr;
        } else if (dtype == USB_DT_ENDPOINT && alt) {
            if (dlen < 7) return -1;
            if (alt->endpoints.size() >= static_cast<size_t>(USB_MAX_ENDPOINTS)) return -1;
            alt->endpoints.emplace_back();
            ep = &alt->endpoints.back();
            ep->bLength = dlen;
            ep->bEndpointAddress = d[2];
            ep->bmAttributes = d[3];
            ep->wMaxPacketSize = get_le16(d + 4);
            ep->bInterval = d[6];
            // Only 9-byte endpoint descriptors carry these two fields.
            if (dlen >= 9) {
                ep->bRefresh = d[7];
                ep->bSynchAddress = d[8];
            }
        } else {
            // Class- and vendor-specific descriptors belong to what they follow.
            std::vector<uint8_t>& extra = ep ? ep->extra : alt ? alt->extra : c.extra;
            extra.insert(extra.end(), d, d + dlen);
        }
        pos += dlen;
    }
    *out = std::move(c);
    return 0;
}

int usbdev_control(UsbDevice* dev, int request, int type, int value, int index, void* data,
                   int length, int timeout_ms) {
    // wLength is 16 bits, so lengths outside 0..0xffff are refused before any transfer.
    if (!dev || dev->fd < 0 || length < 0 || length > 0xffff) return -1;
    usbdevfs_ctrltransfer ct;
    memset(&ct, 0, sizeof ct);
    ct.bRequestType = static_cast<uint8_t>(type);
    ct.bRequest = static_cast<uint8_t>(request);
    ct.wValue = static_cast<uint16_t>(value);
    ct.wIndex = static_cast<uint16_t>(index);
    ct.wLength = static_cast<uint16_t>(length);
    ct.timeout = static_cast<uint32_t>(timeout_ms);
    ct.data = data;
    int r = dev_ioctl(dev->fd, USBDEVFS_CONTROL, &ct);
    if (r < 0) printf("usb error %s:%d\n", "usb_descriptor.cpp", 54);
    return r;
}

int usb_get_string_ascii(UsbDevice* dev, int index, char* buf, size_t size) {
    if (!dev || !buf || size == 0 || index < 0 || index > 255) return -1;
    buf[0] = 0;
    uint8_t tmp[255];
    // Only the first language id of descriptor 0 is used; it is read once per device and kept.
    if (!dev->langid_known) {
        int r = get_descriptor(dev, USB_DT_STRING, 0, 0, tmp, 4);
        // At least 4 bytes are needed: the 2-byte header plus one language id.
        if (r < 4 || tmp[0] < 4) return -1;
        dev->langid = get_le16(tmp + 2);
        dev->langid_known = true;
    }
    const std::vector<uint8_t>* bytes = nullptr;
    // Lookup is by index and language; the last match wins.
    for (const UsbStringCache& s : dev->strings)
        if (s.index == index && s.langid == dev->langid) bytes = &s.bytes;
    std::vector<uint8_t> fresh;
    if (!bytes) {
        int r = get_descriptor(dev, USB_DT_STRING, static_cast<uint8_t>(index), dev->langid, tmp,
                               sizeof tmp);
        if (r < 0) return -1;
        fresh.assign(tmp, tmp + r);
        // The cache keeps its own copy; bytes points to fresh, which lives until the function
        // returns.
        if (dev->strings.size() < STRING_CACHE_MAX)
            dev->strings.push_back({static_cast<uint8_t>(index), dev->langid, fresh});
        bytes = &fresh;
    }
    const std::vector<uint8_t>& b = *bytes;
    if (b.size() < 2 || b[1] != USB_DT_STRING) return -1;
    // bLength bounds the walk, but never past the bytes actually held.
    size_t n = b[0] < b.size() ? b[0] : b.size();
    if (n < 2) return -1;
    size_t out = 0;
    // Characters are 2-byte little-endian pairs: a zero high byte keeps the low byte, any other
    // becomes '?', so 41 00 AC 20 gives "A?"; an odd last byte is ignored, and size 1 gives an
    // empty string.
    for (size_t i = 2; i + 1 < n && out + 1 < size; i += 2)
        buf[out++] = b[i + 1] ? '?' : static_cast<char>(b[i]);
    buf[out] = 0;
    return static_cast<int>(out);
}
