// The WLAN station list, the BSS reply parser, the element walk and the
// statistics block.
#include "net/wlan_stations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board/board.h"
#include "board/wire.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "net/netif.h"
#include "net/wlan_control.h"

// Head of the station list. addWifiStation appends at the tail and rmWifiStation unlinks entries,
// both under the WLAN lock. g_wifi_station_count is kept equal to the list's length by the same
// calls and by wlan_stations_clear.
WifiStation* g_wifi_stations = nullptr;
int g_wifi_station_count = 0;

namespace {

// Each station is first written into a scratch buffer of this size. It is then copied to the page
// whole or not at all, so the page never ends inside a station.
constexpr size_t STATION_TEXT_SIZE = 16384;
// Room kept for the block's end and the line that counts cut stations.
constexpr size_t STATS_TAIL_ROOM = 96;

// A heap copy of length bytes plus a NUL, or null when malloc fails. The caller frees it, as
// wlan_station_free does for the station fields.
char* wlan_copy_text(const char* text, size_t length) {
    char* p = static_cast<char*>(malloc(length + 1));
    if (!p) return nullptr;
    memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

// The value of one hex digit in either case, or -1, which callers use to reject the whole value.
int wlan_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of a valid UTF-8 sequence at p (at most n bytes), 0 when none.
size_t utf8_length(const unsigned char* p, size_t n) {
    size_t need;
    // Lead bytes 0xc0, 0xc1 and anything above 0xf4 are refused here. They could only start
    // overlong forms or code points beyond U+10FFFF.
    if (p[0] >= 0xc2 && p[0] <= 0xdf)
        need = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef)
        need = 3;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4)
        need = 4;
    else
        return 0;
    // The whole sequence must lie within the n bytes that remain, or it counts as invalid.
    if (n < need) return 0;
    for (size_t i = 1; i < need; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    if (p[0] == 0xe0 && p[1] < 0xa0) return 0;  // overlong
    if (p[0] == 0xed && p[1] > 0x9f) return 0;  // surrogates
    // A four-byte form with a second byte below 0x90 is overlong, and one after 0xf4 above 0x8f
    // lies beyond U+10FFFF.
    if (p[0] == 0xf0 && p[1] < 0x90) return 0;
    if (p[0] == 0xf4 && p[1] > 0x8f) return 0;
    return need;
}

// Raw bytes as text: control bytes and bytes outside valid UTF-8 become ".";
// *replaced (may be null) tells whether any did.
size_t bytes_to_text(const unsigned char* in, size_t n, char* out, size_t size,
                     int* replaced = nullptr) {
    // w + 1 < size keeps one byte free for the closing NUL. With size 0 nothing is written and 0
    // is returned.
    size_t w = 0;
    if (replaced) *replaced = 0;
    for (size_t i = 0; i < n && w + 1 < size;) {
        if (in[i] >= 0x20 && in[i] < 0x7f) {
            out[w++] = static_cast<char>(in[i++]);
            continue;
        }
        // Only bytes of 0x80 and above can start a multibyte sequence. Bytes below 0x20, 0x7f and
        // stray continuation bytes reach the else branch and become ".".
        size_t u = in[i] >= 0x80 ? utf8_length(in + i, n - i) : 0;
        // A valid sequence that would not fit the room left is also replaced. For example, "A",
        // 0x01, 0xc3 0xa9 with size 8 gives "A." and the two-byte "é", returning 4.
        if (u && w + u < size) {
            memcpy(out + w, in + i, u);
            w += u;
            i += u;
        } else {
            out[w++] = '.';
            ++i;
            if (replaced) *replaced = 1;
        }
    }
    if (size) out[w] = '\0';
    return w;
}

// The length of text's first bytes that fit `most` without cutting a UTF-8
// sequence.
size_t utf8_cut(const char* text, size_t length, size_t most) {
    // The cut backs up from index most while the byte there is a continuation byte. For "héllo"
    // with most 2, text[2] is 0xa9, so 1 is returned. text must hold more than most bytes, which
    // length > most ensures.
    if (length <= most) return length;
    size_t n = most;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    return n;
}

// Handles one key=value line of a BSS reply. The key must match exactly, and value is not
// NUL-terminated. Numbers are read from a copy of at most 31 bytes.
void parse_line(WifiStation* st, const char* key, size_t klen, const char* value, size_t vlen) {
    auto is = [&](const char* k) { return strlen(k) == klen && memcmp(key, k, klen) == 0; };
    char number[32];
    size_t n = vlen < sizeof number - 1 ? vlen : sizeof number - 1;
    memcpy(number, value, n);
    number[n] = '\0';
    if (is("id")) {
        st->id = atoi(number);
    } else if (is("bssid")) {
        // Only the first "bssid=" line is kept. rmWifiStation and wvlan_get_level match on it, so
        // it must not change once the station is listed.
        if (!st->bssid) st->bssid = wlan_copy_text(value, vlen);
    } else if (is("freq")) {
        st->freq = atoi(number);
        // The channel follows from the frequency, and 0 when the frequency is not in the table.
        st->channel = wlan_channel(st->freq);
    } else if (is("capabilities")) {
        st->capabilities = static_cast<int>(strtoul(number, nullptr, 16));
    } else if (is("noise")) {
        st->noise = atoi(number);
    } else if (is("level")) {
        st->level = atoi(number);
    } else if (is("snr")) {
        st->snr = atoi(number);
    } else if (is("flags")) {
        char text[256];
        // Flags are stored with control bytes and invalid UTF-8 masked as ".", each new line
        // replacing the last.
        size_t t = wlan_text_clean(value, vlen, text, sizeof text);
        free(st->flags);
        st->flags = wlan_copy_text(text, t);
    } else if (is("ssid")) {
        char text[256];
        int exact = 0;
        // The SSID comes in the supplicant's escaped form and is decoded to bytes first. It is cut
        // to WLAN_SSID_MAX bytes on a character boundary. ssid_exact is set only when no byte was
        // masked and nothing was cut.
        size_t t = wlan_ssid_decode_exact(value, vlen, text, sizeof text, &exact);
        free(st->ssid);
        st->ssid = wlan_copy_text(text, utf8_cut(text, t, WLAN_SSID_MAX));
        st->ssid_exact = static_cast<uint8_t>(exact && t <= WLAN_SSID_MAX);
    } else if (is("ie")) {
        // An odd number of hex digits cannot be bytes, so the line is ignored and any earlier ie
        // stays.
        if (vlen % 2 != 0) return;
        // Two zero bytes are kept after the element bytes, beyond ie_len.
        uint8_t* bytes = static_cast<uint8_t*>(malloc(vlen / 2 + 2));
        if (!bytes) return;
        for (size_t i = 0; i < vlen; i += 2) {
            int hi = wlan_hex_value(value[i]), lo = wlan_hex_value(value[i + 1]);
            // One non-hex digit drops the whole line and keeps the previous ie.
            if (hi < 0 || lo < 0) {
                free(bytes);
                return;
            }
            bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
        }
        bytes[vlen / 2] = bytes[vlen / 2 + 1] = 0;
        free(st->ie);
        st->ie = bytes;
        st->ie_len = static_cast<int>(vlen / 2);
        // The SSID element names the station until an "ssid=" line does.
        if (!st->ssid) {
            // Each element is an id byte, a length byte and that many bytes. An element running
            // past ie_len ends the walk. The first non-empty SSID element (id 0) is used, cut to
            // 64 bytes. A later "ssid=" line frees and replaces it.
            for (int off = 0; off + 2 <= st->ie_len;) {
                int id = st->ie[off], len = st->ie[off + 1];
                if (off + 2 + len > st->ie_len) break;
                if (id == 0 && len > 0) {
                    char text[256];
                    size_t t =
                        bytes_to_text(st->ie + off + 2, len > 64 ? 64 : len, text, sizeof text);
                    st->ssid = wlan_copy_text(text, t);
                    break;
                }
                off += 2 + len;
            }
        }
    }
}

// Masks up to 511 bytes to text and escapes the result for HTML.
void html_bytes(HtmlOut* out, const uint8_t* p, int n) {
    char text[512];
    bytes_to_text(p, static_cast<size_t>(n), text, sizeof text);
    html_escape(out, text);
}

}  // namespace

// 2.4 GHz: 2412 to 2472 in steps of 5 give channels 1 to 13 ((2412 - 2407) / 5 = 1), and 2484
// gives 14. The 4.9 GHz list uses (f - 4000) / 5, so 4920 gives 184. The 5 GHz list and ranges use
// (f - 5000) / 5, so 5745 gives 149.
int wlan_channel(int f) {
    if (f >= 2412 && f <= 2472 && (f - 2412) % 5 == 0) return (f - 2407) / 5;
    if (f == 2484) return 14;
    static const int g49[] = {4915, 4920, 4925, 4935, 4940, 4945, 4960, 4980};
    for (int v : g49)
        if (f == v) return (f - 4000) / 5;
    static const int g5[] = {5035, 5040, 5045, 5055, 5060, 5080, 5745, 5755,
                             5765, 5775, 5785, 5795, 5805, 5825, 5845, 5865};
    for (int v : g5)
        if (f == v) return (f - 5000) / 5;
    // 5160 to 5340 in steps of 10, without 5330: 5160 gives 32, 5180 gives 36, 5340 gives 68.
    if (f >= 5160 && f <= 5340 && (f - 5160) % 10 == 0 && f != 5330) return (f - 5000) / 5;
    // 5480 to 5720 in steps of 10, without 5490 and 5650: 5480 gives 96, 5720 gives 144.
    if (f >= 5480 && f <= 5720 && (f - 5480) % 10 == 0 && f != 5490 && f != 5650)
        return (f - 5000) / 5;
    return 0;
}

size_t wlan_ssid_decode(const char* text, size_t length, char* out, size_t size) {
    return wlan_ssid_decode_exact(text, length, out, size, nullptr);
}

// Masks control bytes and invalid UTF-8 without decoding any escapes.
size_t wlan_text_clean(const char* text, size_t length, char* out, size_t size) {
    return bytes_to_text(reinterpret_cast<const unsigned char*>(text), length, out, size);
}

// Escapes are first undone into at most 256 raw bytes, and input past that is dropped. The bytes
// are then masked into out. For example, "a\x41b" gives the raw bytes "aAb". *exact is 1 only when
// no byte was masked and every raw byte fit in out.
size_t wlan_ssid_decode_exact(const char* text, size_t length, char* out, size_t size, int* exact) {
    unsigned char raw[256];
    size_t n = 0;
    for (size_t i = 0; i < length && n < sizeof raw; ++i) {
        char c = text[i];
        // A backslash as the last character has nothing to escape and is kept as it stands.
        if (c != '\\' || i + 1 >= length) {
            raw[n++] = static_cast<unsigned char>(c);
            continue;
        }
        char e = text[++i];
        switch (e) {
            case '"':
            case '\\':
                raw[n++] = static_cast<unsigned char>(e);
                break;
            case 'e':
                raw[n++] = 0x1b;
                break;
            case 'n':
                raw[n++] = '\n';
                break;
            case 'r':
                raw[n++] = '\r';
                break;
            case 't':
                raw[n++] = '\t';
                break;
            case 'x':
                // \x needs two hex digits after it. Otherwise only "x" is kept and the backslash
                // is dropped. Any other escaped character stands for itself.
                if (i + 2 < length && wlan_hex_value(text[i + 1]) >= 0 &&
                    wlan_hex_value(text[i + 2]) >= 0) {
                    raw[n++] = static_cast<unsigned char>(wlan_hex_value(text[i + 1]) << 4 |
                                                          wlan_hex_value(text[i + 2]));
                    i += 2;
                } else {
                    raw[n++] = 'x';
                }
                break;
            default:
                raw[n++] = static_cast<unsigned char>(e);
                break;
        }
    }
    int replaced = 0;
    size_t written = bytes_to_text(raw, n, out, size, &replaced);
    if (exact) *exact = !replaced && written == n;
    return written;
}

// The reply is split at '\n', and a last line without one still counts. Lines without '=' are
// skipped. The key runs to the first '=', so later '=' signs stay in the value.
void wlan_bss_parse(WifiStation* st, const char* reply, size_t length) {
    size_t pos = 0;
    while (pos < length) {
        const char* line = reply + pos;
        const char* nl = static_cast<const char*>(memchr(line, '\n', length - pos));
        size_t len = nl ? static_cast<size_t>(nl - line) : length - pos;
        // On the last line pos passes length by one, which ends the loop.
        pos += len + 1;
        const char* eq = static_cast<const char*>(memchr(line, '=', len));
        if (!eq) continue;
        size_t klen = static_cast<size_t>(eq - line);
        parse_line(st, line, klen, eq + 1, len - klen - 1);
    }
}

// Null is ignored. Each text field and ie are malloc'd and are freed here, while the station
// itself came from new.
void wlan_station_free(WifiStation* st) {
    if (!st) return;
    free(st->bssid);
    free(st->flags);
    free(st->ssid);
    free(st->ie);
    delete st;
}

void wlan_stations_clear() {
    // When the lock is refused (for example outside a task while it is held), the list is left as
    // it was.
    if (!wlan_lock("wlan_stations_clear", 1)) return;
    while (WifiStation* st = g_wifi_stations) {
        g_wifi_stations = st->next;
        wlan_station_free(st);
    }
    g_wifi_station_count = 0;
    wlan_unlock("wlan_stations_clear");
}

// Asks the supplicant for "BSS <bssid>" (bssid cut to 40 characters) and parses the reply before
// taking the lock, so the lock is not held while waiting on the socket. A parsed station is
// appended at the tail, with no search for an entry of the same BSSID. An empty reply adds
// nothing. Each path returns 1.
int addWifiStation(const char* bssid, int length) {
    char command[64];
    snprintf(command, sizeof command, "BSS %.*s", length > 40 ? 40 : length, bssid);
    BufDesc reply;
    wlan_ctrl_query(command, &reply);
    if (reply.length > 0) {
        WifiStation* st = new WifiStation;
        wlan_bss_parse(st, reinterpret_cast<const char*>(reply.data),
                       static_cast<size_t>(reply.length));
        // Without the lock the parsed station is discarded, so list and count stay consistent.
        if (!wlan_lock("addWifiStation", 1)) {
            wlan_station_free(st);
            buf_release(&reply);
            return 1;
        }
        WifiStation** tail = &g_wifi_stations;
        while (*tail) tail = &(*tail)->next;
        *tail = st;
        ++g_wifi_station_count;
        wlan_unlock("addWifiStation");
    }
    buf_release(&reply);
    return 1;
}

// Removes only the first entry whose BSSID equals the given length bytes exactly, and returns 1
// when one was removed. An empty list returns 0 without taking the lock.
int rmWifiStation(const char* bssid, int length) {
    if (!g_wifi_stations) return 0;
    if (!wlan_lock("rmWifiStation", 1)) return 0;
    int removed = 0;
    for (WifiStation** p = &g_wifi_stations; *p; p = &(*p)->next) {
        WifiStation* st = *p;
        if (st->bssid && strlen(st->bssid) == static_cast<size_t>(length) &&
            memcmp(st->bssid, bssid, static_cast<size_t>(length)) == 0) {
            *p = st->next;
            wlan_station_free(st);
            --g_wifi_station_count;
            removed = 1;
            break;
        }
    }
    wlan_unlock("rmWifiStation");
    return removed;
}

namespace {

// The BSSID of "<blanks><id><blanks><bssid>", or null.
const char* event_bssid(int remaining, const char* text, int* length) {
    // Events under 20 bytes are refused. Blanks, one word (the id) and blanks are skipped, and the
    // BSSID runs to a blank, newline or end. For " 3 aa:bb:cc:dd:ee:ff" the length is 17.
    if (remaining < 20) return nullptr;
    const char* p = text;
    const char* end = text + remaining;
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
    const char* q = p;
    while (q < end && *q != ' ' && *q != '\n') ++q;
    *length = static_cast<int>(q - p);
    return *length > 0 ? p : nullptr;
}

}  // namespace

// The first argument is not used. The BSSID found in the event text is looked up and appended.
void wlan_on_bss_added(int, int remaining, const char* text) {
    int n = 0;
    if (const char* bssid = event_bssid(remaining, text, &n)) addWifiStation(bssid, n);
}

void wlan_on_bss_removed(int, int remaining, const char* text) {
    int n = 0;
    if (const char* bssid = event_bssid(remaining, text, &n)) rmWifiStation(bssid, n);
}

// Finds the first line that begins with key. *value points into reply and is not NUL-terminated,
// and the result is the value's length up to the newline. Because the match is at the line's
// start, "ssid=" does not match a "bssid=" line. When no line matches, *value is "" and 0 is
// returned.
int wlan_reply_value(const char* key, const char* reply, int length, const char** value) {
    size_t klen = strlen(key);
    *value = "";
    for (int pos = 0; pos < length;) {
        const char* line = reply + pos;
        const char* nl =
            static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(length - pos)));
        int len = nl ? static_cast<int>(nl - line) : length - pos;
        if (static_cast<size_t>(len) >= klen && memcmp(line, key, klen) == 0) {
            *value = line + klen;
            return len - static_cast<int>(klen);
        }
        pos += len + 1;
    }
    return 0;
}

int wlan_status_ssid(const char* reply, int length, const char** value) {
    return wlan_reply_value("ssid=", reply, length, value);
}

int wlan_status_p2p_address(const char* reply, int length, const char** value) {
    return wlan_reply_value("p2p_device_address=", reply, length, value);
}

int wlan_status_uuid(const char* reply, int length, const char** value) {
    return wlan_reply_value("uuid=", reply, length, value);
}

int wlan_status_state(const char* reply, int length, const char** value) {
    return wlan_reply_value("wpa_state=", reply, length, value);
}

void wvlan_get_level(const char* status, int* level, int* snr, int* noise) {
    *level = *snr = *noise = 0;
    // Only the first 64 bytes of the status are searched.
    int n = static_cast<int>(strnlen(status, 64));
    const char* bssid = nullptr;
    int blen = wlan_reply_value("bssid=", status, n, &bssid);
    // "bssid=" must stand within the first 64 bytes: the value may end there.
    if (blen <= 0) return;
    // All three values stay 0 when the lock is refused or no listed station has that BSSID.
    if (!wlan_lock("wvlan_get_level", 1)) return;
    for (WifiStation* st = g_wifi_stations; st; st = st->next) {
        if (st->bssid && strncmp(st->bssid, bssid, static_cast<size_t>(blen)) == 0) {
            *level = st->level;
            *snr = st->snr;
            *noise = st->noise;
            break;
        }
    }
    wlan_unlock("wvlan_get_level");
}

int wlan_hw_ids_text(char* buf, size_t size) {
    int n = snprintf(buf, size, "%s / %s", g_net.wlan_vendor, g_net.wlan_product);
    if (n < 0) return 0;
    // On truncation the length returned is what snprintf actually stored, size - 1.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

// e points at the element header, and length includes it. Each part is printed only when length
// covers it: version bytes, group cipher type at e[7], pairwise and AKM suite counts (16-bit
// little-endian) with 4-byte suites whose last byte is the type, then the first capability byte.
void wlan_rsn_ie_text(HtmlOut* out, const uint8_t* e, int length) {
    if (length < 4) return;
    out_printf(out, "RSN Ver.%d.%d", e[2], e[3]);
    if (length < 8) return;
    out_printf(out, " GrpCiphers:%d(%s)", e[7], wlan_cipher_name(e[7]));
    if (length < 10) return;
    int count = get_le16(e + 8);
    out_printf(out, " PairCiphers:%d:", count);
    int off = 10;
    int i = 0;
    for (; i < count && off + 4 <= length; ++i, off += 4)
        out_printf(out, " %d(%s)", e[off + 3], wlan_cipher_name(e[off + 3]));
    if (i < count || off + 2 > length) return;  // the list was cut: nothing after it is known
    count = get_le16(e + off);
    out_printf(out, " AuthSuits:%d:", count);
    off += 2;
    for (i = 0; i < count && off + 4 <= length; ++i, off += 4)
        out_printf(out, " %d (%s )", e[off + 3], wlan_akm_name(e[off + 3]));
    if (i < count || off + 1 > length) return;
    int cap = e[off];
    out_printf(out, "\n            Capabilities:%02x(PreAuth:%d NoPair:%d PTKCnt:%d GTKtCnt:%d)",
               cap, cap >> 7 & 1, cap >> 6 & 1, cap >> 4 & 3, cap >> 2 & 3);
}

// Each element's header is printed in hex. SSID elements are printed as text, and other elements
// as hex, 32 bytes per line. An element's name, and for id 48 its RSN decode, is written when the
// next element is reached, after the element's bytes.
void wlan_ie_text(HtmlOut* out, const uint8_t* ie, int length) {
    int prev = -1;
    int prev_off = 0;
    for (int off = 0; off + 2 <= length;) {
        int id = ie[off], len = ie[off + 1];
        if (off + 2 + len > length) break;  // an element that does not fit ends the walk
        if (prev >= 0) {
            out_printf(out, "   (%s)", wlan_ie_name(prev));
            if (prev == 48) {
                out_puts(out, "\n            ");
                wlan_rsn_ie_text(out, ie + prev_off, 2 + ie[prev_off + 1]);
            }
        }
        out_printf(out, "\nIE:[%02X|%3d] ", id, len);
        const uint8_t* d = ie + off + 2;
        if (id == 0) {
            html_bytes(out, d, len);
        } else {
            for (int i = 0; i < len; ++i) {
                out_printf(out, "%02X ", d[i]);
                if ((i + 1) % 32 == 0 && i + 1 < len) out_puts(out, "\n            ");
            }
        }
        prev = id;
        prev_off = off;
        off += 2 + len;
    }
}

// Only type 2 writes the page. Other types just request a fresh scan when one is due and wait for
// pending results.
void wvlan_html_stats(HtmlOut* out, int type) {
    BufDesc status;
    wlan_status_query(&status);
    uint64_t last = wlan_scan_results_time();
    Tick now = ticks_now();
    if (last == WLAN_SCAN_NEVER) {
        // No scan was ever requested, so one is started now.
        wlan_scan();
    } else if (last != 0 && now - static_cast<Tick>(last) > WLAN_SCAN_WAIT_TICKS) {
        // The count is shared with the event handlers: it is read under the
        // lock, which is not held across the scan request.
        int most = wlan_state() == WLAN_ACTIVE ? 1 : 0;
        int count = most + 1;
        if (wlan_lock("wvlan_html_stats", 1)) {
            count = g_wifi_station_count;
            wlan_unlock("wvlan_html_stats");
        }
        if (count <= most) wlan_scan();
    }
    // A supplicant that never reports results ends the wait.
    long bound = WLAN_SCAN_WAIT_TICKS;
    board_wait_setting("WLAN_SCAN_WAIT_TICKS", &bound);
    // A pending scan (time 0) is awaited in 100-tick steps up to the bound, which the board
    // setting may change. Outside a task there is no wait.
    for (Tick waited = 0; wlan_scan_results_time() == 0 && waited < bound; waited += 100) {
        if (task_self() < 0) break;
        task_wait(0, 100);
    }
    if (type != 2) {
        buf_release(&status);
        return;
    }
    static const int widths[] = {320, 0};
    out_puts(out, "<HR><H3>Wireless Network Statistic</H3>\n");
    out_puts(out, "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    out_width_row(out, widths);
    out_puts(out, "<TR><TR><TD>----- Hardware -----<TD>\n");
    char ids[64];
    wlan_hw_ids_text(ids, sizeof ids);
    out_puts(out, "Vendor/Product IDs <TD>");
    html_escape(out, ids);
    out_puts(out, "\n<TR><TR><TD>----- STATUS -----<TD>\n<TR><TD><PRE>");
    if (status.data) html_escape(out, reinterpret_cast<const char*>(status.data));
    out_puts(out, "</PRE>\n");
    buf_release(&status);
    last = wlan_scan_results_time();
    // Ticks since the last results, divided by 100. It is 0 before any scan and while one is
    // pending.
    long seconds = last == WLAN_SCAN_NEVER || last == 0
                       ? 0
                       : static_cast<long>((ticks_now() - static_cast<Tick>(last)) / 100);
    // Outside a task a busy lock leaves the list out.
    bool locked = wlan_lock("wvlan_html_stats", 1);
    out_printf(out, "<TR><TD>----- Site Survey scan done before %lds, cnt:%d -----<TD>", seconds,
               g_wifi_station_count);
    out_puts(out, "<TR><TD><PRE>");
    if (!locked) {
        out_puts(out, "</PRE>\n</tbody></TABLE>\n");
        return;
    }
    // A station is added only when its text was not cut and STATS_TAIL_ROOM still remains after
    // it. The first station that does not fit ends the list, and the line below counts the rest.
    std::unique_ptr<char[]> piece(new char[STATION_TEXT_SIZE]);
    int number = 0;
    for (WifiStation* st = g_wifi_stations; st; st = st->next) {
        HtmlOut s;
        out_init(&s, piece.get(), STATION_TEXT_SIZE);
        out_printf(&s, "-- No.:%2d Id.:%3d --------------\n", number + 1, st->id);
        out_puts(&s, "BSSID/SSID:      ");
        html_escape(&s, text_or_empty(st->bssid));
        out_puts(&s, "/");
        html_escape(&s, text_or_empty(st->ssid));
        out_printf(&s, "\nChan/Freq:       %d/%d\n", st->channel, st->freq);
        out_printf(&s, "Capabilities:    %#x\n", st->capabilities);
        out_printf(&s, "Level/SNR/Noise: %d/%d/%d\n", st->level, st->snr, st->noise);
        out_puts(&s, "Flags:           ");
        html_escape(&s, text_or_empty(st->flags));
        if (st->ie) wlan_ie_text(&s, st->ie, st->ie_len);
        out_puts(&s, "\n\n");
        if (s.cut || s.len + STATS_TAIL_ROOM > out_room(out)) break;
        out_put(out, s.buf, s.len);
        ++number;
    }
    if (number < g_wifi_station_count)
        out_printf(out, "... %d stations left out\n", g_wifi_station_count - number);
    wlan_unlock("wvlan_html_stats");
    out_puts(out, "</PRE>\n</tbody></TABLE>\n");
}

// Writes an empty string and returns 0 when there is no WLAN. Otherwise it returns the number of
// bytes the statistics took in buf.
int wlan_stats_section(char* buf, size_t size, int type) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (wlan_state() == WLAN_NONE) return 0;
    HtmlOut out;
    out_init(&out, buf, size);
    wvlan_html_stats(&out, type);
    return static_cast<int>(out.len);
}

// Buckets by dBm: for example, -70 gives 60, -87 gives 20 and -90 gives 0.
int wlan_signal_percent(int dbm) {
    if (dbm >= -44) return 100;
    if (dbm >= -64) return 80;
    if (dbm >= -74) return 60;
    if (dbm >= -84) return 40;
    if (dbm < -89) return 0;
    return 20;
}

int wlan_link_status(char* buf, size_t size, int html) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    HtmlOut out;
    out_init(&out, buf, size);
    // Mode 1 reports the first listed station whose SSID equals the configured name, or the first
    // station when no name is set. A refused lock returns 0 with an empty buf.
    if (g_params.wifi_mode == 1) {
        if (!wlan_lock("net_interface", 1)) return 0;
        const char* want = g_params.wifi_name ? g_params.wifi_name : "";
        for (WifiStation* st = g_wifi_stations; st; st = st->next) {
            if (want[0] && (!st->ssid || strcmp(st->ssid, want) != 0)) continue;
            int pct = wlan_signal_percent(st->level);
            if (html)
                out_printf(&out, "<img src=\"/wlan%03d.png\" border=\"0\" height=\"20\">", pct);
            else
                out_printf(&out, "[%d%%]", pct);
            out_puts(&out, " Infra:");
            if (html)
                html_escape(&out, text_or_empty(st->ssid));
            else
                out_puts(&out, text_or_empty(st->ssid));
            out_printf(&out, " [%d/%d]", st->channel, st->freq);
            break;
        }
        wlan_unlock("net_interface");
        return static_cast<int>(out.len);
    }
    // In other modes the SSID comes from the supplicant's status, decoded from its escaped form.
    // Nothing is written when there is no "ssid=" line or it is empty.
    BufDesc status;
    wlan_status_query(&status);
    const char* ssid = nullptr;
    int n = status.data
                ? wlan_status_ssid(reinterpret_cast<const char*>(status.data), status.length, &ssid)
                : 0;
    if (n > 0) {
        char text[256];
        wlan_ssid_decode(ssid, static_cast<size_t>(n), text, sizeof text);
        out_puts(&out, " SoftAP:");
        if (html)
            html_escape(&out, text);
        else
            out_puts(&out, text);
    }
    buf_release(&status);
    return static_cast<int>(out.len);
}
