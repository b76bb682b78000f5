#include "core/param_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/utils.h"

uint8_t g_port_kind[PORT_MAX];
uint8_t g_eth_choices[8] = {ETH_CHOICES_END};
uint8_t g_eth_conf_offered;

namespace {

const char* const STORE_PATH = "/etc/params.dat";
const char* const STORE_NEW_PATH = "/etc/params.dat.new";
const char* const STORE_DAMAGED_PATH = "/etc/params.dat.damaged";

// --- Storage layer ------------------------------------------------------------------

int s_storage_mode;  // 0 free, else the user's STORAGE_* mode
bool s_held;         // taken for good by params_store_hold
bool s_store_applied;
bool s_stored_since_start;  // params_set stored a pair after params_init

// --- Listeners ----------------------------------------------------------------------

void (*s_text_moved)(const char* key, const void* storage) = nullptr;
void (*s_own_address)() = nullptr;

// --- The store image ----------------------------------------------------------------

struct Store {
    int fd = -1;
    uint8_t image[PARAM_STORE_SIZE];
    size_t end = 0;  // end of the complete pairs: where the next pair goes
};

// The one open store: the storage layer has one user at a time, and an 8 KB
// image does not belong on a task's stack.
Store s_store;

struct Pair {
    const char* key;
    const char* value;
};

// The store is the board's 8 KB flash partition, a byte sequence of texts
// with no word or pointer in it: the same file on every machine.
static_assert(PARAM_STORE_SIZE == 8192 && sizeof(Store::image) == PARAM_STORE_SIZE);

// A pair at p: a key of key characters and a value, each ended by a NUL
// within the image.  Returns the position after it, or 0 when none starts at
// p.  Values may hold any byte but NUL, 0xFF included.
constexpr size_t KEY_MAX = 64;
size_t pair_at(const uint8_t* image, size_t size, size_t p, Pair* out) {
    size_t k = p;
    while (k < size && k - p <= KEY_MAX &&
           (isalnum(image[k]) || image[k] == '_' || image[k] == '-' || image[k] == '.'))
        ++k;
    if (k == p || k >= size || image[k] != 0) return 0;
    auto* value_end = static_cast<const uint8_t*>(memchr(image + k + 1, 0, size - k - 1));
    if (!value_end) return 0;
    *out = Pair{reinterpret_cast<const char*>(image + p),
                reinterpret_cast<const char*>(image + k + 1)};
    return static_cast<size_t>(value_end - image) + 1;
}

bool known_key(const char* key) {
    ParamKey k;
    return param_resolve(key, &k, true) == 0;
}

// The next text after p (a position right after a NUL) that begins a pair
// with a known key, or 0 when there is none; *texts counts the NULs passed.
size_t next_known_pair(const uint8_t* image, size_t size, size_t p, size_t* texts) {
    *texts = 0;
    for (;;) {
        auto* nul = static_cast<const uint8_t*>(memchr(image + p, 0, size - p));
        if (!nul) return 0;
        ++*texts;
        p = static_cast<size_t>(nul - image) + 1;
        Pair pair;
        if (pair_at(image, size, p, &pair) && known_key(pair.key)) return p;
    }
}

// Walks the intact pairs of an image and returns the end of the last one:
// where the next pair goes.  Keys this firmware does not know are pairs as
// well while the pairs stay in step: the next known key lies an even number
// of texts further on.  Where a pair is damaged (a byte that cannot be in a
// key, or a NUL inside a key that puts the texts out of step), the walk goes
// on at the next pair with a known key, so that one damaged byte loses at
// most the pair it hit; damaged(from, to) is told each span passed over.
// When no such pair follows, the walk ends: that is the free space (0xFF),
// or the rest of a torn append.
template <class F, class D>
size_t walk_pairs(const uint8_t* image, size_t size, F&& each, D&& damaged) {
    size_t p = 0, end = 0;
    size_t in_step = 0;  // the pairs before this position are known to be in step
    while (p < size) {
        Pair pair;
        size_t next = pair_at(image, size, p, &pair);
        if (next && (p < in_step || known_key(pair.key))) {
            each(pair);
            p = end = next;
            continue;
        }
        size_t texts = 0;
        size_t resync = next_known_pair(image, size, p, &texts);
        if (next && (!resync || texts % 2 == 0)) {
            in_step = resync ? resync : size;
            each(pair);
            p = end = next;
            continue;
        }
        if (!resync) break;
        damaged(p, resync);
        p = resync;
    }
    return end;
}

template <class F>
size_t walk_pairs(const uint8_t* image, size_t size, F&& each) {
    return walk_pairs(image, size, each, [](size_t, size_t) {});
}

// The canonical spelling of a stored key; unknown keys stay as they are.
std::string canonical_key(const char* key) {
    ParamKey k;
    if (param_resolve(key, &k, true) != 0) return key;
    char buf[96];
    param_key_text(k, buf, sizeof buf);
    return buf;
}

int open_store_file() {
    std::string path = board_path(STORE_PATH);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_DSYNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "%s: open %s: %s\n", "params", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077)) fchmod(fd, 0600);  // it holds secrets
    return fd;
}

// Replaces the whole store by image: a new file, synced, renamed over the old
// one, so that a power cut leaves either the old store or the new one.
// On success s->fd is the new file.
int write_image(Store* s, const uint8_t* image) {
    std::string path = board_path(STORE_PATH);
    std::string tmp = board_path(STORE_NEW_PATH);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "%s: open %s: %s\n", "params", tmp.c_str(), strerror(errno));
        return -1;
    }
    bool ok = pwrite_all(fd, image, PARAM_STORE_SIZE, 0) && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "%s: write %s: %s\n", "params", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    sync_directory(path.c_str());
    if (s) {
        if (s->fd >= 0) close(s->fd);
        s->fd = open_store_file();
        if (s->fd < 0) return -1;
        if (image != s->image) memcpy(s->image, image, PARAM_STORE_SIZE);
        s->end = walk_pairs(s->image, PARAM_STORE_SIZE, [](const Pair&) {});
    }
    return 0;
}

// Keeps the first size bytes of image, the store as it was read, beside the
// store before a repair drops any of it (it may hold settings).
void keep_damaged_copy(const uint8_t* image, size_t size) {
    std::string path = board_path(STORE_DAMAGED_PATH);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && pwrite_all(fd, image, size, 0) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) fprintf(stderr, "%s: keep %s: %s\n", "params", path.c_str(), strerror(errno));
}

// Reads the store (a missing file becomes an empty one).  A file shorter than
// the store, or one whose bytes after the last intact pair are not all 0xFF
// (the rest of a torn write), is repaired by filling that tail with 0xFF.  A
// damaged pair between intact ones is dropped by writing the intact pairs,
// in their order, as a new store.  Before a repair drops any byte, the file
// as it was read is kept beside the store.
int read_store(Store* s) {
    size_t n = 0;
    while (n < PARAM_STORE_SIZE) {
        ssize_t r = pread(s->fd, s->image + n, PARAM_STORE_SIZE - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            fprintf(stderr, "%s: read %s: %s\n", "params", STORE_PATH, strerror(errno));
            return -1;
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
    }
    memset(s->image + n, 0xFF, PARAM_STORE_SIZE - n);
    size_t lost = 0;  // bytes of damaged pairs between intact ones
    s->end = walk_pairs(
        s->image, PARAM_STORE_SIZE, [](const Pair&) {},
        [&](size_t from, size_t to) {
            fprintf(stderr, "%s: %s damaged at bytes %zu..%zu: that pair is dropped\n", "params",
                    STORE_PATH, from, to - 1);
            lost += to - from;
        });
    bool dropped = lost > 0;
    for (size_t i = s->end; !dropped && i < n; ++i) dropped = s->image[i] != 0xFF;
    if (dropped) keep_damaged_copy(s->image, n);
    if (lost > 0) {
        auto* image = static_cast<uint8_t*>(malloc(PARAM_STORE_SIZE));
        if (!image) return -1;
        memset(image, 0xFF, PARAM_STORE_SIZE);
        size_t pos = 0;
        walk_pairs(s->image, s->end, [&](const Pair& p) {
            size_t k = strlen(p.key) + 1, v = strlen(p.value) + 1;
            memcpy(image + pos, p.key, k);
            memcpy(image + pos + k, p.value, v);
            pos += k + v;
        });
        int r = write_image(s, image);
        free(image);
        return r;
    }
    if (n < PARAM_STORE_SIZE || dropped) {
        memset(s->image + s->end, 0xFF, PARAM_STORE_SIZE - s->end);
        if (!pwrite_all(s->fd, s->image + s->end, PARAM_STORE_SIZE - s->end,
                        static_cast<off_t>(s->end)))
            fprintf(stderr, "%s: repair %s: %s\n", "params", STORE_PATH, strerror(errno));
    }
    return 0;
}

int store_open(Store* s) {
    if (storage_claim(STORAGE_PARAMS) != 0) return -1;
    unlink(board_path(STORE_NEW_PATH).c_str());  // left by a cut during a rewrite
    s->fd = open_store_file();
    if (s->fd < 0 || read_store(s) != 0) {
        if (s->fd >= 0) close(s->fd);
        s->fd = -1;
        storage_release();
        return -1;
    }
    return 0;
}

void store_close(Store* s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    storage_release();
}

// Appends one pair at the end of the pairs.  A failed write is repaired by
// writing the whole store, pair included, as a new file.
int store_append(Store* s, const std::string& pair) {
    if (pwrite_all(s->fd, pair.data(), pair.size(), static_cast<off_t>(s->end))) {
        memcpy(s->image + s->end, pair.data(), pair.size());
        s->end += pair.size();
        return 0;
    }
    fprintf(stderr, "%s: append %s: %s\n", "params", STORE_PATH, strerror(errno));
    auto* image = static_cast<uint8_t*>(malloc(PARAM_STORE_SIZE));
    if (!image) return -1;
    memcpy(image, s->image, PARAM_STORE_SIZE);
    memcpy(image + s->end, pair.data(), pair.size());
    int r = write_image(s, image);
    free(image);
    return r;
}

// Compaction: each key once with its newest value, newest first, keys in their
// canonical spelling (so that an alias and its canonical form are one key).
// g_params is not touched: it holds these values already, and text fields
// keep pointing at the copies other modules may have bound.
int store_compact(Store* s) {
    auto* image = static_cast<uint8_t*>(malloc(PARAM_STORE_SIZE));
    if (!image) {
        printf("%s MEM FAULT ERROR\n", "params_set");
        return -1;
    }
    memset(image, 0xFF, PARAM_STORE_SIZE);
    std::vector<Pair> pairs;
    walk_pairs(s->image, s->end, [&](const Pair& p) { pairs.push_back(p); });
    std::vector<std::string> seen;
    size_t pos = 0;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        std::string key = canonical_key(it->key);
        bool dup = false;
        for (const std::string& k : seen) dup = dup || k == key;
        if (dup) continue;
        seen.push_back(key);
        size_t vlen = strlen(it->value);
        if (pos + key.size() + vlen + 2 > PARAM_STORE_SIZE) break;  // cannot happen: never grows
        memcpy(image + pos, key.c_str(), key.size() + 1);
        pos += key.size() + 1;
        memcpy(image + pos, it->value, vlen + 1);
        pos += vlen + 1;
    }
    int r = write_image(s, image);
    free(image);
    return r;
}

// Compares two signatures, ignoring a carriage return before a line feed.
bool same_signature(const char* a, const char* b) {
    auto next = [](const char*& p) {
        if (p[0] == '\r' && p[1] == '\n') ++p;
        return *p ? *p++ : '\0';
    };
    for (;;) {
        char ca = next(a), cb = next(b);
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

// Whether a stored value text means the checked value v (given as text).
bool same_value(const ParamDescriptor* row, const char* stored, const char* text,
                const ParamValue& v) {
    if (strcmp(stored, text) == 0) return true;
    ParamValue sv;
    if (row->type == PT_TEXT || param_check(row, stored, &sv) != 0) return false;
    if (!sv.stores || !v.stores) return sv.stores == v.stores;
    uint64_t field[2] = {0, 0};
    param_commit(row, field, sv);
    return param_value_equal(row, field, v);
}

// Applies the pairs whose rows pass `want`.
template <class Want>
void apply_pairs(const uint8_t* image, size_t size, Want&& want) {
    walk_pairs(image, size, [&](const Pair& p) {
        ParamKey k;
        if (param_resolve(p.key, &k) != 0) return;  // unknown or hidden: skipped
        if (!want(k.row)) return;
        param_parse(k.row, param_field(k.offset), p.value);
    });
}

bool host_usable(const HostAddress& host) {
    int kind = host_text_kind(host.name, nullptr);
    return kind == HOST_IPV4 || kind == HOST_NAME;
}

void copy_host(HostAddress* to, const HostAddress& from) {
    const char* name = from.name;
    *to = from;
    param_string_store(&to->name, name);
}

}  // namespace

// --- Storage layer --------------------------------------------------------------

int storage_claim(int mode) {
    if (s_storage_mode != 0) return -1;
    s_storage_mode = mode;
    return 0;
}

void storage_release() {
    if (!s_held) s_storage_mode = 0;
}

int storage_open_count() {
    return s_storage_mode != 0 ? 1 : 0;
}

int params_store_hold() {
    if (s_held) return 0;
    if (storage_claim(STORAGE_PARAMS) != 0) return -1;
    s_held = true;
    return 0;
}

void params_store_release() {
    s_held = false;
    s_storage_mode = 0;
}

int params_store_erase() {
    bool claimed = false;
    if (!s_held) {
        if (storage_claim(STORAGE_PARAMS) != 0) return -1;
        claimed = true;
    }
    memset(s_store.image, 0xFF, PARAM_STORE_SIZE);  // the layer is ours: the image is free
    int r = write_image(nullptr, s_store.image);
    if (claimed) storage_release();
    return r;
}

// --- Listeners ---------------------------------------------------------------------

void params_on_text_moved(void (*listener)(const char* key, const void* storage)) {
    s_text_moved = listener;
}

void params_on_own_address(void (*listener)()) {
    s_own_address = listener;
}

void params_own_address_changed() {
    if (s_own_address) s_own_address();
}

// --- Board facts ------------------------------------------------------------------

int params_printer_ports() {
    uint32_t n = g_product.printer_ports;
    return n > PORT_MAX ? PORT_MAX : static_cast<int>(n);
}

// --- Applying ---------------------------------------------------------------------

void params_apply_store(const uint8_t* image, size_t size, int mode) {
    apply_pairs(image, size, [mode](const ParamDescriptor* row) {
        return mode == 0 || (row->type == PT_TEXT && (row->flags & PF_APPLY));
    });
}

void params_wlan_visibility(int wlan_state) {
    static const char* const wlan_rows[] = {"# Wireless Parameters",
                                            "wifi_mode",
                                            "wifi_name",
                                            "wifi_encrypt",
                                            "wifi_keyid",
                                            "wifi_wepkey1",
                                            "wifi_wepkey2",
                                            "wifi_wepkey3",
                                            "wifi_wepkey4",
                                            "wifi_psk",
                                            "wifi_roaming",
                                            "wifi_roamthold",
                                            "wifi_roamivalshort",
                                            "wifi_roamivallong"};
    std::vector<bool> was_hidden;
    for (int i = 0; i < g_param_table_rows; ++i)
        was_hidden.push_back((g_param_table[i].flags & PF_HIDDEN) != 0);

    if (wlan_state != 0) {
        for (const char* name : wlan_rows) param_unhide(name);
    } else {
        for (const char* name : wlan_rows) param_hide(name);
    }
    if (wlan_state == 1) {
        param_hide("eth_conf");
        g_eth_conf_offered = 0;
        g_eth_choices[0] = ETH_CHOICES_END;
    } else {
        param_unhide("eth_conf");
        g_eth_conf_offered = 1;
        int n = 0;
        switch (g_product.network_type) {
            case 4:
                g_params.eth_conf = 4;
                g_eth_choices[n++] = 4;
                break;
            case 8:
                g_params.eth_conf = 0;
                g_eth_choices[n++] = 0;
                break;
            case 7:
                for (uint8_t c = 0; c <= 5; ++c) g_eth_choices[n++] = c;
                break;
            default:
                for (uint8_t c = 0; c <= 4; ++c) g_eth_choices[n++] = c;
                break;
        }
        g_eth_choices[n] = ETH_CHOICES_END;
    }

    // Once the store has been applied, the settings of rows shown only now
    // would otherwise wait for the next start: apply them from the store.
    std::vector<const ParamDescriptor*> shown;
    for (int i = 0; i < g_param_table_rows; ++i)
        if (was_hidden[i] && !(g_param_table[i].flags & PF_HIDDEN))
            shown.push_back(&g_param_table[i]);
    if (!s_store_applied || shown.empty()) return;
    Store& s = s_store;
    if (store_open(&s) != 0) {
        fprintf(stderr, "%s: store busy, shown keys keep their defaults\n",
                "params_wlan_visibility");
        return;
    }
    apply_pairs(s.image, s.end, [&](const ParamDescriptor* row) {
        for (const ParamDescriptor* r : shown)
            if (r == row) return true;
        return false;
    });
    store_close(&s);
}

// --- Start-up -----------------------------------------------------------------------

namespace {

// The texts that follow the board.
void board_texts() {
    g_params.product_name = g_product.product_name;
    g_params.default_name = g_product.default_name;
    g_params.sys_name = g_product.default_name;
    g_params.nf_pop3_user = g_product.default_name;
}

// The port kinds from the device type letters, with the settings each
// kind shows.
void port_kinds() {
    const char* types = g_product.device_types;
    for (int i = 0; i < PORT_MAX; ++i) {
        char letter = i < static_cast<int>(strnlen(types, PRODUCT_TEXT)) ? types[i] : '\0';
        uint8_t kind = PORT_KIND_NONE;
        switch (letter) {
            case 'U':
                kind = PORT_KIND_USB;
                break;
            case 'C':
                kind = PORT_KIND_PARALLEL;
                break;
            case 'S':
                kind = PORT_KIND_SERIAL;
                for (const char* name :
                     {"_baudrate", "_parity", "_databits", "_stopbits", "_flowcontrol",
                      "_fifolevel", "_port_mode", "sp_mode", "epson_monitor", "enpcCache"})
                    param_unhide(name);
                break;
            case 'B':
                kind = PORT_KIND_EPSON;
                param_unhide("epson_monitor");
                param_unhide("enpcCache");
                g_params.epson_monitor = 1;
                break;
            case 'R':
                kind = PORT_KIND_DOT4;
                for (const char* name : {"_port_mode", "_panel", "_pjl", "_1284_4", "dch2p_qlimit",
                                         "cch2p_qlimit", "ccp2h_qlimit"})
                    param_unhide(name);
                break;
            case 'E':
                param_unhide("hp_httpd");
                break;
            default:
                break;
        }
        g_port_kind[i] = kind;
    }
}

// The board's defaults, by its project and its USB ports.
void board_defaults() {
    const uint32_t project = g_product.hw_project;
    PortConfig& pp1 = g_params.pp[0];
    if (project == HW_TESSANE_B || project == HW_NUV) {
        param_unhide("_ecp");
        pp1.ecp = 1;
        param_unhide("_1284_4");
        pp1.ieee1284_4 = 1;
    } else if (project == HW_TESSANE_A || project == HW_TESSANE_C || project == HW_PORT_LEDS_A ||
               project == HW_PORT_LEDS_B) {
        param_unhide("_1284_4");
        pp1.ieee1284_4 = 1;
    } else if (g_product.usb_ports_phy > 0) {
        for (const char* name :
             {"_1284_4", "_pjl", "_mode", "sp_mode", "_port_mode", "epson_monitor", "enpcCache"})
            param_unhide(name);
        g_params.epson_monitor = 1;
    }
    // The PJL monitor's switch, which the port settings page offers on
    // every board but 298, can be stored there too.
    if (project != HW_TESSANE_B) param_unhide("_pjl");
}

// The logical printers on boards with several ports: lpN prints to port N
// (port 1 beyond the ports), with CR/LF, hex dump, banner and ASCII to
// PostScript off.
void logical_printer_defaults() {
    const int ports = params_printer_ports();
    if (ports > 1) {
        for (int n = 2; n <= LP_COUNT; ++n) {
            LogicalPrinter& lp = g_params.lp[n - 1];
            lp.prt_port = static_cast<uint8_t>(n <= ports ? n - 1 : 0);
            lp.crlf = lp.hexdump = lp.banner = lp.ascii_ps = 0;
        }
        param_unhide("_prt_port");
    }
}

// IPv6 and the IPsec settings shown, IPv6 on.
void network_defaults() {
    for (const char* name : {"ipv6", "ipv6_addr", "ipv6_plen", "ipv6_gate", "ipv6_auto"})
        param_unhide(name);
    // The IPsec settings: the policy files are written from them at every
    // start, and the IPsec pages, FTP and mail parameter files set them.
    param_unhide_ipsec();
    g_params.ipv6 = 1;
}

// The edition's defaults.
void edition_defaults() {
    PortConfig& pp1 = g_params.pp[0];
    if (g_editions.tessane) {
        pp1.ecp = pp1.ieee1284_4 = pp1.panel = 1;
        pp1.port_mode = 0;
        param_hide("sp_mode");
        param_unhide("_panel");
    }
    if (g_editions.nuv) {
        pp1.ecp = pp1.rev_imm = 1;
        pp1.critical_error &= ~0x1u;
        if (strncmp(g_params.product_name, "Nuv-", 4) == 0) g_params.product_name += 4;
    }
}

// The stored settings over the defaults: 0, or -1 without a store (the
// defaults stay).
int store_load() {
    int result = 0;
    Store& s = s_store;
    if (store_open(&s) == 0) {
        params_apply_store(s.image, s.end, 0);
        store_close(&s);
    } else {
        fprintf(stderr, "%s: no parameter store, running on defaults\n", "params_init");
        result = -1;
    }
    s_store_applied = true;
    return result;
}

// Mail server fallbacks: run-time values only, nothing is stored.
// Each field gets a copy of its own, so that a later change of the one
// it came from cannot free its text.  Nothing is looked up this early:
// a server is usable when its text is set and no malformed literal.
void mail_server_fallbacks() {
    ParamRecord& p = g_params;
    if (!host_usable(p.nf_smtp_srv) && host_usable(p.nf_pop3_srv))
        copy_host(&p.nf_smtp_srv, p.nf_pop3_srv);
    if (!*p.nf_smtp_sndr && *p.nf_pop3_user) param_string_store(&p.nf_smtp_sndr, p.nf_pop3_user);
    if (!*p.nf_pop3_srv.name && *p.nf_smtp_srv.name) copy_host(&p.nf_pop3_srv, p.nf_smtp_srv);
    if (!*p.nf_pop3_user && *p.nf_smtp_sndr) param_string_store(&p.nf_pop3_user, p.nf_smtp_sndr);
}

}  // namespace

int params_init() {
    param_visibility_reset();
    s_store_applied = false;
    s_stored_since_start = false;
    board_texts();
    port_kinds();
    // Editions (already chosen by the static initialisation; this changes nothing then).
    editions_select();
    board_defaults();
    logical_printer_defaults();
    network_defaults();
    params_wlan_visibility(0);  // the network bring-up calls it again with the real state
    edition_defaults();
    int result = store_load();
    mail_server_fallbacks();
    for (PortConfig& pp : g_params.pp)
        if (pp.port_mode == 2) pp.port_mode = 0;
    params_own_address_changed();
    return result;
}

// --- Setting ------------------------------------------------------------------------

bool params_stored_since_start() {
    return s_stored_since_start;
}

std::string params_unescape_signature(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && (p[1] == 'n' || p[1] == 'N')) {
            out += '\n';
            ++p;
        } else if (p[0] == '\\' && (p[1] == 'r' || p[1] == 'R')) {
            out += '\r';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

namespace {

// A pair as params_set takes it, checked against its row and the store.
struct Prepared {
    ParamKey k;
    std::string value;  // the text as stored (the signature unescaped)
    ParamValue v;       // its text points into value
    char canonical[96];
    void* field;
};

// What params_set does with a pair short of storing it, on the open store:
// PARAMS_STORED when it is to be stored (p filled), PARAMS_UNCHANGED or
// PARAMS_REFUSED.
int prepare(const Store& s, const char* key, const char* text, int flag, Prepared* p) {
    if (!text || param_resolve(key, &p->k) != 0) return PARAMS_REFUSED;
    const ParamDescriptor* row = p->k.row;
    if (row->type == PT_SECTION || row->type == PT_SECTION_FIRST) return PARAMS_REFUSED;
    // The export's mask: the secret in force stays.
    if ((row->flags & PF_SECRET) && strcmp(text, PARAM_SECRET_MASK) == 0) return PARAMS_UNCHANGED;
    const bool signature = strcmp(row->name, "nf_smtp_sign") == 0;
    p->value = signature ? params_unescape_signature(text) : std::string(text);
    if (param_check(row, p->value.c_str(), &p->v) != 0) return PARAMS_REFUSED;
    param_key_text(p->k, p->canonical, sizeof p->canonical);

    // Unchanged?  The newest stored pair of this key decides; without one, the
    // current value does (unless flag 1 asks to store it anyway).  Values are
    // compared, not texts, so that "192.000.002.001" from an export equals a
    // stored "192.0.2.1".
    bool stored = false;
    const char* newest = nullptr;
    walk_pairs(s.image, s.end, [&](const Pair& pair) {
        if (canonical_key(pair.key) != p->canonical) return;
        stored = true;
        newest = pair.value;
    });
    bool equal = stored && same_value(row, newest, p->value.c_str(), p->v);
    p->field = param_field(p->k.offset);
    if ((stored && equal) || (!stored && flag == 0 && param_value_equal(row, p->field, p->v)) ||
        (signature && same_signature(p->value.c_str(), mail_signature())))
        return PARAMS_UNCHANGED;  // the value in force already: nothing to store
    return PARAMS_STORED;
}

}  // namespace

int params_check(const char* key, const char* text, int flag) {
    Store& s = s_store;
    if (store_open(&s) != 0) return PARAMS_STORE_FAILED;
    Prepared p;
    int r = prepare(s, key, text, flag, &p);
    store_close(&s);
    return r;
}

int params_fit(const std::vector<std::pair<std::string, std::string>>& pairs, const char* set_by) {
    Store& s = s_store;
    if (store_open(&s) != 0) return PARAMS_STORE_FAILED;
    // Each key's newest pair, as a compaction keeps it: its size in bytes.
    std::vector<std::pair<std::string, size_t>> kept;
    auto keep = [&](const std::string& key, size_t size) {
        for (auto& k : kept)
            if (k.first == key) {
                k.second = size;
                return;
            }
        kept.emplace_back(key, size);
    };
    walk_pairs(s.image, s.end, [&](const Pair& p) {
        keep(canonical_key(p.key), strlen(p.key) + strlen(p.value) + 2);
    });
    size_t end = s.end;
    bool fits = true;
    std::vector<std::string> changed;  // keys an earlier pair of the file stores
    auto append = [&](const std::string& key, size_t needed) {
        if (needed + 1 >= PARAM_STORE_SIZE - end) {
            end = 0;
            for (const auto& k : kept) end += k.second;
        }
        if (needed + 1 >= PARAM_STORE_SIZE - end) fits = false;
        end += needed;
        keep(key, needed);
    };
    for (const auto& [key, value] : pairs) {
        Prepared p;
        int verdict = prepare(s, key.c_str(), value.c_str(), 0, &p);
        if (verdict == PARAMS_REFUSED) continue;
        const std::string canonical = canonical_key(key.c_str());
        bool again = false;
        for (const std::string& c : changed) again = again || c == canonical;
        // A key an earlier pair of the file stores is counted again: the
        // value in force is no longer the one the store held.
        if (verdict == PARAMS_UNCHANGED && !again) continue;
        const size_t length = verdict == PARAMS_STORED ? p.value.size() : value.size();
        append(canonical, canonical.size() + length + 2);
        if (!again) changed.push_back(canonical);
        if (set_by && canonical == "ip_addr")
            append("ip_set_by", strlen("ip_set_by") + strlen(set_by) + 2);
    }
    store_close(&s);
    return fits ? PARAMS_STORED : PARAMS_REFUSED;
}

int params_set(const char* key, const char* text, int flag) {
    Store& s = s_store;
    if (store_open(&s) != 0) return PARAMS_STORE_FAILED;
    Prepared p;
    int verdict = prepare(s, key, text, flag, &p);
    if (verdict != PARAMS_STORED) {
        store_close(&s);
        return verdict;
    }
    const ParamDescriptor* row = p.k.row;
    const char* canonical = p.canonical;
    const std::string& value = p.value;
    const ParamValue& v = p.v;
    void* field = p.field;

    // Room: at least one free byte must stay after the new pair.
    std::string pair = std::string(canonical) + '\0' + value + '\0';
    const size_t needed = pair.size();
    if (needed + 1 >= PARAM_STORE_SIZE - s.end) {
        if (store_compact(&s) != 0) {
            store_close(&s);
            return PARAMS_STORE_FAILED;
        }
        if (needed + 1 >= PARAM_STORE_SIZE - s.end) {
            printf("FATAL ERROR ParamPartition (free:%d need:%d) exceedet!!\n",
                   static_cast<int>(PARAM_STORE_SIZE - s.end), static_cast<int>(needed + 1));
            store_close(&s);
            return PARAMS_STORE_FAILED;
        }
    }
    if (store_append(&s, pair) != 0) {
        store_close(&s);
        return PARAMS_STORE_FAILED;
    }
    s_stored_since_start = true;

    if (row->flags & PF_APPLY) {
        if (param_commit(row, field, v) == 0) {
            resolv_conf_write(row->name);
            if (row->type == PT_TEXT) {
                const char* now;
                memcpy(&now, field, sizeof now);
                if (s_text_moved) s_text_moved(canonical, now);
            }
        }
    }
    if (strcmp(canonical, "ip_addr") == 0) params_own_address_changed();
    store_close(&s);
    return PARAMS_STORED;
}
