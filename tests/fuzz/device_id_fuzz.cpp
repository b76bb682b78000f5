// The IEEE 1284 device ID as a printer sends it: the field cutter, the maker
// and language look-ups, the transport decision and the timing key.
#include <cstring>
#include <memory>

#include "ports/device_id.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The port's device-ID buffer: a heap block of exactly its size, NUL-ended
    // only when the printer sent fewer bytes, so a read past it is caught.
    size_t n = size < DEVICE_ID_SIZE ? size : DEVICE_ID_SIZE;
    auto id = std::make_unique<char[]>(DEVICE_ID_SIZE);
    memset(id.get(), 0, DEVICE_ID_SIZE);
    memcpy(id.get(), data, n);

    char mdl[ID_FIELD_SIZE], cmd[ID_CMD_SIZE], mfg[ID_FIELD_SIZE];
    memset(mdl, 0, sizeof mdl);
    memset(cmd, 0, sizeof cmd);
    memset(mfg, 0, sizeof mfg);
    device_id_fields(id.get(), mdl, cmd, mfg);
    FUZZ_CHECK(strnlen(mdl, sizeof mdl) < sizeof mdl);
    FUZZ_CHECK(strnlen(cmd, sizeof cmd) < sizeof cmd);
    FUZZ_CHECK(strnlen(mfg, sizeof mfg) < sizeof mfg);
    FUZZ_CHECK(!strchr(mdl, ';') && !strchr(cmd, ';') && !strchr(mfg, ';'));

    const PrinterMakerRow* maker = printer_maker_lookup(mfg);
    FUZZ_CHECK(!maker ||
               (maker >= g_printer_makers && maker < g_printer_makers + g_printer_maker_count));
    cmd_is_osva(cmd);

    const int makers[] = {MAKER_UNKNOWN, MAKER_HP, MAKER_EPSON, MAKER_TESSANE,
                          maker ? maker->kind : MAKER_KVEX};
    for (int type = 1; type <= 2; ++type)
        for (int m : makers)
            for (int ecp = 0; ecp <= 1; ++ecp) {
                int sockets[2] = {-1, -1};
                int kind = transport_kind_of(type, m, cmd, id.get(), ecp, sockets);
                FUZZ_CHECK(kind >= TRANSPORT_HP_DOT4 && kind <= TRANSPORT_OSVA);
                FUZZ_CHECK(sockets[0] >= 0 && sockets[0] <= 0xff);
                FUZZ_CHECK(sockets[1] >= 0 && sockets[1] <= 0xff);
            }

    // Every command-set token lies inside the cmd field and holds no comma.
    size_t cmd_len = strlen(cmd);
    for (int t = 0; t <= ID_CMD_SIZE; ++t) {
        int length = -1;
        const char* token = cmd_token(cmd, t, &length);
        if (!token) break;
        if (t == 0) continue;
        FUZZ_CHECK(token >= cmd && length >= 0);
        FUZZ_CHECK(static_cast<size_t>(token - cmd) + static_cast<size_t>(length) <= cmd_len);
        FUZZ_CHECK(!memchr(token, ',', static_cast<size_t>(length)));
        int row = prt_lang_lookup(token);
        FUZZ_CHECK(row >= -1 && row < g_printer_language_count);
    }

    int ecp = -1, strobe = -1, sethold = -1;
    if (vyr_timing_parse(id.get(), &ecp, &strobe, &sethold))
        FUZZ_CHECK(ecp >= 0 && strobe >= 0 && sethold >= 0);
    return 0;
}
