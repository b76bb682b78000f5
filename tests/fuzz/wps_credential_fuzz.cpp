// A WPS credential record as a registrar may send it: the checks accept only
// what the device can store and join after its restart.
#include <cctype>
#include <cstring>

#include "net/wlan_control.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WpsCredential c;
    if (size < sizeof c) return 0;
    memcpy(&c, data, sizeof c);
    const char* why = nullptr;
    int rc = wps_credential_check(&c, &why);
    FUZZ_CHECK((rc == 0) == (why == nullptr));
    if (rc != 0) return 0;
    FUZZ_CHECK(c.ssid_len >= 1 && c.ssid_len <= 32);
    for (int i = 0; i < c.ssid_len; ++i) FUZZ_CHECK(c.ssid[i] >= 0x20 && c.ssid[i] != 0x7f);
    // The key has the form of the network stored: a passphrase for WPA (a
    // WPA authentication with TKIP or AES), a WEP key for WEP (open or shared
    // with WEP), none for an open network.
    int klen = c.key_len > 64 ? 64 : c.key_len;
    bool wpa = (c.auth_type & 0x3a) && (c.encr_type & 0x0c);
    bool wep = !wpa && (c.auth_type & 0x05) && (c.encr_type & 0x02);
    if (wpa) {
        FUZZ_CHECK(c.auth_type & 0x22);
        FUZZ_CHECK(klen >= 8 && klen <= 64);
        for (int i = 0; i < klen; ++i)
            FUZZ_CHECK(klen == 64 ? isxdigit(c.key[i]) : c.key[i] >= 0x20 && c.key[i] < 0x7f);
    } else if (wep) {
        FUZZ_CHECK(klen == 5 || klen == 13 || klen == 10 || klen == 26);
    } else {
        FUZZ_CHECK(c.encr_type == 0x01);
    }
    return 0;
}
