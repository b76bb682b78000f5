// USB device and configuration descriptors as a device returns them.
#include <cstring>
#include <memory>

#include "ports/usb/descriptor.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read past the bytes the device gave is caught.
    auto buf = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(buf.get(), data, size);

    UsbDeviceDescriptor dev;
    if (usb_parse_device_descriptor(buf.get(), size, &dev) == 0)
        FUZZ_CHECK(size >= 18 && dev.bLength >= 18 && dev.bDescriptorType == USB_DT_DEVICE);

    UsbConfig c;
    c.extra.push_back(1);  // a failed parse must leave the record empty
    if (usb_parse_config(buf.get(), size, &c) != 0) {
        FUZZ_CHECK(c.interfaces.empty() && c.extra.empty() && c.wTotalLength == 0);
        return 0;
    }
    // Whatever was taken lies within the bytes read and within wTotalLength.
    size_t end = c.wTotalLength < size ? c.wTotalLength : size;
    FUZZ_CHECK(c.bNumInterfaces <= USB_MAX_INTERFACES);
    FUZZ_CHECK(c.interfaces.size() <= static_cast<size_t>(USB_MAX_INTERFACES));
    size_t taken = c.extra.size();
    for (const UsbInterface& itf : c.interfaces) {
        FUZZ_CHECK(!itf.altsettings.empty());
        for (const UsbAltSetting& alt : itf.altsettings) {
            FUZZ_CHECK(alt.bInterfaceNumber == itf.altsettings[0].bInterfaceNumber);
            FUZZ_CHECK(alt.bNumEndpoints <= USB_MAX_ENDPOINTS);
            FUZZ_CHECK(alt.endpoints.size() <= static_cast<size_t>(USB_MAX_ENDPOINTS));
            taken += 9 + alt.extra.size();
            for (const UsbEndpoint& ep : alt.endpoints) {
                FUZZ_CHECK(ep.bLength >= 7);
                taken += ep.bLength + ep.extra.size();
            }
        }
    }
    FUZZ_CHECK(taken + 9 <= end);
    return 0;
}
