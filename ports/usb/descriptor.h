// USB descriptors of the devices in the USB device tree: the records that the
// standard device and configuration descriptors are parsed into, the control
// transfer on a device file, and string descriptors read as ASCII.
//
// Descriptor bytes come from the device and are hostile input: every length
// is checked against the bytes at hand before use, and a malformed
// configuration is refused as a whole.
//
// Everything here may be called from a task or from the kernel context; the
// control transfers are synchronous ioctls that never wait for an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int USB_MAX_CONFIGS = 8;
constexpr int USB_MAX_INTERFACES = 32;
constexpr int USB_MAX_ENDPOINTS = 32;

constexpr uint8_t USB_DT_DEVICE = 1;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_STRING = 3;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_DT_ENDPOINT = 5;
constexpr uint8_t USB_CLASS_PRINTER = 7;
constexpr uint8_t USB_CLASS_HUB = 9;

struct UsbDeviceDescriptor {
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};

struct UsbEndpoint {
    uint8_t bLength = 0;
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0;       // 9-byte audio endpoints only
    uint8_t bSynchAddress = 0;  // 9-byte audio endpoints only
    std::vector<uint8_t> extra;
};

struct UsbAltSetting {
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
    std::string text;
    std::vector<UsbEndpoint> endpoints;
    std::vector<uint8_t> extra;
};

struct UsbInterface {
    std::vector<UsbAltSetting> altsettings;
};

struct UsbConfig {
    uint16_t wTotalLength = 0;
    uint8_t bNumInterfaces = 0;
    uint8_t bConfigurationValue = 0;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0;
    uint8_t bMaxPower = 0;
    std::string text;
    std::vector<UsbInterface> interfaces;
    std::vector<uint8_t> extra;
};

// Endpoint transfer types (bmAttributes & 3) and directions.
constexpr uint8_t USB_EP_BULK = 2;
constexpr uint8_t USB_EP_INTERRUPT = 3;
constexpr uint8_t USB_EP_IN = 0x80;

// Parses the 18-byte device descriptor; 0, or -1 when it is short or not one.
int usb_parse_device_descriptor(const uint8_t* buf, size_t len, UsbDeviceDescriptor* out);
// Parses one configuration descriptor with everything it holds (at most
// wTotalLength and len bytes).  0, or -1 for a malformed configuration: a
// descriptor shorter than 2 bytes or longer than the rest, an interface or
// endpoint descriptor too short for its fields, more than 32 interfaces or
// more than 32 endpoints in a setting.  out is left empty on failure.
int usb_parse_config(const uint8_t* buf, size_t len, UsbConfig* out);

struct UsbDevice;

// USBDEVFS_CONTROL on the device's open file; the transfer's byte count, or
// -1 (logged) on failure or when the file is not open.
int usbdev_control(UsbDevice* dev, int request, int type, int value, int index, void* data,
                   int length, int timeout_ms);
// String descriptor index as ASCII (non-ASCII characters as '?'), at most
// size - 1 characters and NUL-terminated; its length, or -1.  The first call
// learns the device's language id from string descriptor 0; every string read
// is kept in the device's cache.
int usb_get_string_ascii(UsbDevice* dev, int index, char* buf, size_t size);
