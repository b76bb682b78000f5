// The simulated printers' vendor requests, written from the printer's side:
// which requests each maker's printer takes, in what order, and what it
// answers.
#include "board/sim/usb_sim_vendor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/sim/sim_printer.h"
#include "board/wire.h"

namespace {

constexpr unsigned HP = 0x03f0, EPSON = 0x04b8, PROLIFIC = 0x067b;
const uint16_t HP_SWITCH_VALUES[] = {0x0758, 0x0a1d, 0x0759, 0x0817, 0x05ce, 0x05cd};
const char ENTRY_REQUEST[] = "\x00\x00\x00\x1b\x01@EJL 1284.4\n@EJL\n@EJL\n";
constexpr size_t ENTRY_LENGTH = 27;

// Selects how epson_answer replies to the packet-mode entry request; the order matches the names
// tables in epson_answer and usb_sim_vendor_control, which are indexed by these values.
enum { ENTRY_NORMAL, ENTRY_REPORT, ENTRY_LENGTH_OF, ENTRY_BAD, ENTRY_SILENT };

unsigned vid(const UsbSimDevice* d) {
    // Reads bytes 8 and 9 of the device descriptor as a little-endian vendor ID; a descriptor
    // under 12 bytes gives 0, which matches no maker below.
    return d->dev_desc.size() >= 12 ? d->dev_desc[8] | (d->dev_desc[9] << 8) : 0;
}
unsigned pid(const UsbSimDevice* d) {
    return d->dev_desc.size() >= 12 ? d->dev_desc[10] | (d->dev_desc[11] << 8) : 0;
}

// HP printers with these products switch with six transfers; 0x0211 needs
// no switch; the others take the 0x4E / zero byte / 0x4D handshake.
bool hp_by_transfers(const UsbSimDevice* d) {
    return pid(d) == 0x0a17 || pid(d) == 0x0717;
}
bool hp_needs_switch(const UsbSimDevice* d) {
    return vid(d) == HP && pid(d) != 0x0211;
}

// usbfs reports a stalled control endpoint as -1 with EPIPE, so failed requests end here.
int stall() {
    errno = EPIPE;
    return -1;
}

int answer(usbdevfs_ctrltransfer* ct, const uint8_t* bytes, size_t n) {
    // Copies no more than the host asked for: four register bytes with wLength 1 give 1. Without a
    // data buffer the count is still returned.
    size_t k = n < ct->wLength ? n : ct->wLength;
    if (k && ct->data) memcpy(ct->data, bytes, k);
    return static_cast<int>(k);
}

void hp_ready(UsbSimDevice* d) {
    d->vendor.hp_ready = true;
    // The step goes back to 0 so that a later switch, after a reset, starts from its first
    // transfer.
    d->vendor.hp_step = 0;
}

void epson_answer(UsbSimDevice* d) {
    UsbSimVendor& v = d->vendor;
    std::vector<uint8_t> out;
    static const char* names[] = {"normal", "report", "length", "bad", "silent"};
    usb_sim_log(d, "epson entry request -> %s %d", names[v.epson_entry], v.epson_n);
    if (v.epson_entry == ENTRY_SILENT) return;
    if (v.epson_entry == ENTRY_REPORT) {
        const char head[] = "@BDC ST2\r\n";
        out.insert(out.end(), head, head + 10);
        append_le16(out, static_cast<uint16_t>(v.epson_n));
        for (int i = 0; i < v.epson_n; ++i) out.push_back(static_cast<uint8_t>(i & 0x7f));
    }
    // Without a length of its own the packet declares exactly its 8 bytes; "length 20" declares 20
    // and 12 zeros follow, while "length 300" declares 300 but sends only the 8.
    unsigned length = v.epson_entry == ENTRY_LENGTH_OF ? static_cast<unsigned>(v.epson_n) : 8;
    uint8_t code = v.epson_entry == ENTRY_BAD ? 0x7f : 0xc5;
    uint8_t packet[8] = {0, 0, 0, 0, 0x01, 0x00, code, 0x00};
    put_be16(packet + 2, static_cast<uint16_t>(length));
    out.insert(out.end(), packet, packet + 8);
    // A packet that declares more than its head carries zeros up to its length.
    if (length > 8 && length <= 256) out.insert(out.end(), length - 8, 0);
    d->back.insert(d->back.end(), out.begin(), out.end());
}

// The remote-mode status request and the leave command (from ESC "(R" to
// "ST" 02 00 00 and the switch byte), and the EJL requests.
const char REMOTE_HEAD[] = "\x1b(R\x08\x00\x00REMOTE1ST\x02\x00\x00";
constexpr size_t REMOTE_HEAD_LENGTH = 18;
const char EJL_ASK[] = "\x1b\x01@EJL REQUEST STATUS = 2 \r\n";
const char EJL_STOP[] = "\x1b\x01@EJL REQUEST STATUS = 0 \r\n";

// "@BDC ST2" CR LF, the 16-bit length (little-endian), the status text.
std::string remote_status(const UsbSimVendor& v) {
    // A declared length pads the text with 'x' or cuts it: status "OK" with declare 5 sends
    // "OKxxx" and length 5.
    std::string body = v.epson_status;
    if (v.epson_declare >= 0) {
        body.resize(static_cast<size_t>(v.epson_declare), 'x');
    }
    size_t n = body.size() > 0xffff ? 0xffff : body.size();
    std::string r = "@BDC ST2\r\n";
    append_le16(r, static_cast<uint16_t>(n));
    return r + body.substr(0, n);
}

bool starts(const uint8_t* p, size_t n, const char* what, size_t length) {
    return n >= length && memcmp(p, what, length) == 0;
}

}  // namespace

// Only the exact five-byte status request is answered; any other request, and every request while
// silent, gets "".
std::string usb_sim_epson_ctrl(UsbSimDevice* d, const std::string& request) {
    if (request != std::string("st\x01\x00\x01", 5)) {
        usb_sim_log(d, "epson ctrl: %zu bytes not understood", request.size());
        return "";
    }
    usb_sim_log(d, "epson ctrl status%s", d->vendor.epson_silent ? " -> silent" : "");
    return d->vendor.epson_silent ? "" : remote_status(d->vendor);
}

int usb_sim_vendor_request(UsbSimDevice* d, usbdevfs_ctrltransfer* ct) {
    // Counts every vendor request, including the stalled ones and the unlogged Prolific polls.
    ++d->vendor_requests;
    UsbSimVendor& v = d->vendor;
    const char* what = "stall";
    int r = -1;
    // Kept so that "hp 1284.4 mode on" is logged once, on the request that completed the switch.
    bool was_ready = v.hp_ready;
    // A request number set by "vendor fail" is checked before any maker's handling and is used up
    // by its first stall.
    if (v.fail_request == ct->bRequest) {
        v.fail_request = -1;
        what = "stall (as told)";
    } else if (vid(d) == HP && hp_by_transfers(d) && ct->bRequest == 4 &&
               ct->bRequestType == 0x40) {
        r = 0;
        what = "ok";
        // Each transfer must carry the next value of HP_SWITCH_VALUES; the sixth match makes the
        // printer ready. A wrong value still succeeds, but the switch restarts at step 0, even if
        // that value equals the first in the list.
        if (ct->wValue == HP_SWITCH_VALUES[v.hp_step]) {
            if (++v.hp_step == 6) hp_ready(d);
        } else {
            v.hp_step = 0;  // out of order: the switch starts over
            what = "ok (out of order)";
        }
    } else if (vid(d) == HP && !hp_by_transfers(d) && ct->bRequest == 0 &&
               ct->bRequestType == 0xc1 && (ct->wValue == 0x4e || ct->wValue == 0x4d)) {
        const uint8_t zero = 0;
        r = answer(ct, &zero, 1);
        what = "ok";
        // 0x4E opens the handshake (step 1), usb_sim_vendor_take moves it to step 2 on the zero
        // byte, and 0x4D completes it only at step 2. Both requests answer one zero byte.
        if (ct->wValue == 0x4e) {
            v.hp_step = 1;
        } else if (v.hp_step == 2) {
            hp_ready(d);
        } else {
            v.hp_step = 0;
            what = "ok (out of order)";
        }
    } else if (vid(d) == PROLIFIC && ct->bRequestType == 0xc1 &&
               (ct->bRequest == 3 || ct->bRequest == 4)) {
        // Request 4 stores wValue as the mode. Both requests answer the four register bytes.
        if (ct->bRequest == 4) {
            v.prolific_mode = ct->wValue;
            usb_sim_log(d, "prolific mode %u", ct->wValue);
        }
        r = answer(ct, v.prolific_regs, 4);
        // The register reads come every poll: not logged.
        if (ct->bRequest == 3) return r;
        what = "ok";
    }
    usb_sim_log(d, "vendor request 0x%02x %u value 0x%04x index %u -> %s", ct->bRequestType,
                ct->bRequest, ct->wValue, ct->wIndex, what);
    if (v.hp_ready && !was_ready) usb_sim_log(d, "hp 1284.4 mode on");
    return r < 0 ? stall() : r;
}

bool usb_sim_vendor_claim_refused(UsbSimDevice* d) {
    if (d->vendor.claim_fail_in <= 0) return false;
    // Counts down to the refused claim: with 2, the first call gives false and the second true;
    // after that the count stays at 0 and claims succeed.
    return --d->vendor.claim_fail_in == 0;
}

bool usb_sim_vendor_take(UsbSimDevice* d, const uint8_t* p, size_t n) {
    UsbSimVendor& v = d->vendor;
    // The zero byte counts only as a one-byte transfer right after 0x4E; otherwise it goes on to
    // be printed.
    if (vid(d) == HP && v.hp_step == 1 && n == 1 && p[0] == 0) {
        v.hp_step = 2;
        usb_sim_log(d, "hp zero byte");
        return true;
    }
    // The entry request is answered only in 1284.4 mode and only when its 27 bytes match exactly,
    // embedded NULs included.
    if (vid(d) == EPSON && d->dot4 && n == ENTRY_LENGTH && memcmp(p, ENTRY_REQUEST, n) == 0) {
        epson_answer(d);
        return true;
    }
    // Other makers' bytes are not taken, so they are printed.
    if (vid(d) != EPSON) return false;
    // The status responder: requests are taken whole, in one transfer.
    std::string reply;
    // The byte after the head selects the action: 1 asks the status and any other value leaves. A
    // head without that byte is not a remote request.
    if (starts(p, n, REMOTE_HEAD, REMOTE_HEAD_LENGTH) && n > REMOTE_HEAD_LENGTH) {
        bool ask = p[REMOTE_HEAD_LENGTH] == 1;
        usb_sim_log(d, "epson remote %s%s", ask ? "status" : "leave",
                    ask && v.epson_silent ? " -> silent" : "");
        if (ask && !v.epson_silent) reply = remote_status(v);
    } else if (starts(p, n, EJL_ASK, sizeof EJL_ASK - 1)) {
        usb_sim_log(d, "epson ejl status%s", v.epson_silent ? " -> silent" : "");
        if (!v.epson_silent) reply = "@EJL STATUS " + v.epson_status + "\r\n";
    } else if (starts(p, n, EJL_STOP, sizeof EJL_STOP - 1)) {
        usb_sim_log(d, "epson ejl stop");
    } else {
        return false;
    }
    // A leave, an EJL stop or a silent printer appends nothing, yet the bytes still count as
    // taken.
    d->back.insert(d->back.end(), reply.begin(), reply.end());
    return true;
}

bool usb_sim_vendor_dot4_ready(const UsbSimDevice* d) {
    // Printers other than HP, and HP product 0x0211, take 1284.4 at any time.
    return !hp_needs_switch(d) || d->vendor.hp_ready;
}

void usb_sim_vendor_reset(UsbSimDevice* d) {
    // Only the HP switch is undone; Epson and Prolific settings survive a reset.
    d->vendor.hp_ready = false;
    d->vendor.hp_step = 0;
}

int usb_sim_vendor_control(UsbSimDevice* d, const std::string& cmd, const std::string& arg) {
    UsbSimVendor& v = d->vendor;
    // Splits at single spaces: "entry report 12" gives a1 "entry", a2 "report 12" and a3 "12";
    // without a second space a3 is empty.
    std::string a1 = arg.substr(0, arg.find(' '));
    std::string a2 = arg.size() > a1.size() ? arg.substr(a1.size() + 1) : "";
    std::string a3 = a2.substr(a2.find(' ') == std::string::npos ? a2.size() : a2.find(' ') + 1);
    long long n = 0;
    if (cmd == "vendor" && a1 == "fail" && !a2.empty()) {
        if (!sim_number(a2, 0, 255, &n, 0)) return -1;  // a request number
        v.fail_request = static_cast<int>(n);
    } else if (cmd == "claim" && a1 == "fail") {
        if (!a2.empty() && !sim_number(a2, 0, 1000000, &n)) return -1;
        // With no number the next claim is refused; "claim fail 0" refuses none.
        v.claim_fail_in = a2.empty() ? 1 : static_cast<int>(n);
    } else if (cmd == "epson" && a1 == "entry") {
        std::string mode = a2.substr(0, a2.find(' '));
        static const char* names[] = {"normal", "report", "length", "bad", "silent"};
        int m = -1;
        for (int i = 0; i < 5; ++i)
            if (mode == names[i]) m = i;
        if (m < 0) return -1;
        // A report's length or a length of its own takes a number; the
        // other entries none.
        long long max = m == ENTRY_REPORT ? 255 : m == ENTRY_LENGTH_OF ? 65535 : -1;
        if (max < 0 ? !a3.empty() : !sim_number(a3, 0, max, &n)) return -1;
        v.epson_entry = m;
        v.epson_n = max < 0 ? 0 : static_cast<int>(n);
    } else if (cmd == "epson" && a1 == "status") {
        // Setting a status also ends silence and any declared length.
        v.epson_status = a2;
        v.epson_declare = -1;
        v.epson_silent = false;
    } else if (cmd == "epson" && a1 == "silent") {
        v.epson_silent = true;
    } else if (cmd == "epson" && a1 == "declare") {
        if (!sim_number(a2, 0, 0xffff, &n)) return -1;
        v.epson_declare = static_cast<int>(n);
    } else if (cmd == "prolific" && a1 == "regs" && a2.size() == 8) {
        // Four registers, two hexadecimal digits each.
        std::string raw;
        if (!sim_unhex(a2, &raw) || raw.size() != 4) return -1;
        for (int i = 0; i < 4; ++i) v.prolific_regs[i] = static_cast<uint8_t>(raw[i]);
    } else {
        return -1;
    }
    return 0;
}
