// Epson printers' answers as they arrive on a raw USB port: the answer to the
// packet-mode request (status reports before it, its length) and the status
// replies of remote mode and EJL, fed in pieces of the sizes the input picks.
#include <cstring>

#include "ports/epson_status.h"
#include "ports/usb/vendor.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int which = data[0] % 3;
    size_t piece = data[1] % 64 + 1;
    data += 2;
    size -= 2;
    EpsonEntryReply entry;
    EpsonReplyReader reader;
    reader.mode = which == 1 ? EPSON_MODE_REMOTE : EPSON_MODE_EJL;
    for (size_t at = 0; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        if (which == 0) {
            int r = epson_entry_feed(&entry, data + at, n);
            FUZZ_CHECK(entry.have >= 0 && entry.have <= static_cast<int>(sizeof entry.packet));
            FUZZ_CHECK(entry.skip >= 0 && entry.skip <= 255 + 12);
            if (r == EPSON_ENTRY_OK) {
                FUZZ_CHECK(entry.packet[6] == 0xc5 && entry.packet[7] == 0);
                break;
            }
            if (r == EPSON_ENTRY_BAD) break;
            FUZZ_CHECK(r == EPSON_ENTRY_MORE);
        } else {
            int r = epson_reply_feed(&reader, data + at, n);
            FUZZ_CHECK(reader.have >= 0 && reader.have <= EPSON_REPLY_SIZE);
            FUZZ_CHECK(reader.length <= reader.have);
            if (r != EPSON_REPLY_MORE) {
                FUZZ_CHECK(reader.length >= 0);
                if (reader.length > 0) FUZZ_CHECK(reader.data[0] == '@');
            }
            if (r == EPSON_REPLY_DONE) break;
        }
        at += n;
    }
    return 0;
}
