// The IEEE 1284.4 peer on a simulated USB printer: what the printer takes
// on bulk OUT, its back channel and its log, linked to the peer.
#include "board/sim/usb_sim_dot4.h"

#include "board/sim/dot4_sim_peer.h"
#include "board/sim/usb_sim_vendor.h"

void usb_sim_dot4_attach(UsbSimDevice* d, const std::string& variant, bool keep_id) {
    Dot4SimLinks links;
    links.deliver = [d](const uint8_t* p, size_t n) { usb_sim_printer_take(d, p, n); };
    links.send = [d](const std::string& s) { d->back.insert(d->back.end(), s.begin(), s.end()); };
    links.log = [d](const std::string& line) { usb_sim_log(d, "%s", line.c_str()); };
    links.epson_ctrl = [d](const std::string& request) { return usb_sim_epson_ctrl(d, request); };
    d->dot4 = dot4_sim_create(variant, links);
    if (d->dot4 && !keep_id) d->device_id = dot4_sim_device_id(variant);
    if (!d->dot4)
        fprintf(stderr, "usb sim: %s: unknown dot4 variant %s\n", d->name.c_str(), variant.c_str());
}

bool usb_sim_dot4_take(UsbSimDevice* d, const uint8_t* p, size_t n) {
    if (usb_sim_vendor_take(d, p, n)) return true;
    // An HP printer not yet switched into its 1284.4 mode prints what comes.
    return d->dot4 && usb_sim_vendor_dot4_ready(d) && dot4_sim_take(d->dot4.get(), p, n);
}

bool usb_sim_dot4_back(UsbSimDevice* d, const std::string& bytes) {
    return d->dot4 && dot4_sim_back(d->dot4.get(), bytes);
}

void usb_sim_dot4_reset(UsbSimDevice* d) {
    usb_sim_vendor_reset(d);  // a reset or an unplug undoes a vendor's mode switch too
    if (d->dot4) dot4_sim_reset(d->dot4.get());
}

int usb_sim_dot4_control(UsbSimDevice* d, const std::string& args) {
    return d->dot4 ? dot4_sim_control(d->dot4.get(), args) : -1;
}

int usb_sim_dot4_violations(const UsbSimDevice* d) {
    return d->dot4 ? dot4_sim_violations(d->dot4.get()) : 0;
}
