// The IEEE 1284.4 peer on a simulated USB printer: what the printer takes
// on bulk OUT, linked to the peer of its core.
#include "board/sim/usb_sim_dot4.h"

#include "board/sim/dot4_sim_peer.h"
#include "board/sim/usb_sim_vendor.h"

void usb_sim_dot4_attach(UsbSimDevice* d, const std::string& variant, bool keep_id) {
    if (!sim_core_dot4_attach(
            d, variant, keep_id, [d](const uint8_t* p, size_t n) { usb_sim_printer_take(d, p, n); },
            [d](const std::string& request) { return usb_sim_epson_ctrl(d, request); }))
        fprintf(stderr, "usb sim: %s: unknown dot4 variant %s\n", d->name.c_str(), variant.c_str());
}

bool usb_sim_dot4_take(UsbSimDevice* d, const uint8_t* p, size_t n) {
    if (usb_sim_vendor_take(d, p, n)) return true;
    // An HP printer not yet switched into its 1284.4 mode prints what comes.
    return d->dot4 && usb_sim_vendor_dot4_ready(d) && dot4_sim_take(d->dot4.get(), p, n);
}

void usb_sim_dot4_reset(UsbSimDevice* d) {
    usb_sim_vendor_reset(d);  // a reset or an unplug undoes a vendor's mode switch too
    if (d->dot4) dot4_sim_reset(d->dot4.get());
}

int usb_sim_dot4_violations(const UsbSimDevice* d) {
    return d->dot4 ? dot4_sim_violations(d->dot4.get()) : 0;
}
