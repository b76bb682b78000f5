// The parameter store: start-up apply, params_set, compaction, and survival
// of torn, truncated and interrupted writes.
#include "core/param_store.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_table.h"
#include "core/product.h"
#include "tests/unit/board_root_fixture.h"

// A power cut in the middle of a write: once armed (in a child process), the
// store's writes are counted, and write number g_cut_write stops after
// g_cut_bytes bytes with the process killed on the spot.  With 64-bit file
// offsets the C library's header names this definition pwrite64, as it does
// the store's calls; the C library's own comes from the next object.
namespace {
int g_cut_write = 0;  // 0: not armed
size_t g_cut_bytes = 0;
int g_writes = 0;
}  // namespace

static_assert(sizeof(off_t) == 8, "the store's writes go through pwrite64");

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto next = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite64"));
    if (g_cut_write > 0 && ++g_writes == g_cut_write) {
        if (g_cut_bytes > 0) next(fd, buf, std::min(n, g_cut_bytes), off);
        kill(getpid(), SIGKILL);
    }
    return next(fd, buf, n, off);
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ParamStore : public ProductRoot {
  protected:
    // Memory-backed when the machine has it: synchronous writes stay cheap.
    ParamStore() : ProductRoot(true) {}

    std::string store;
    // The board's product file (a board with one USB printer port by default).
    std::string product =
        "product_name=Test Server\ndefault_name=PS-0815\n"
        "device_types=U\nusb_ports_phy=1\n";

    void SetUp() override {
        ProductRoot::SetUp();
        store = host("/etc/params.dat");
    }

    // A start of the program: product record, editions, defaults, params_init.
    int start() {
        load_product(product);
        editions_select();
        params_defaults_load();
        return params_init();
    }

    std::string file() {
        std::ifstream f(store, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void write_file(const std::string& bytes) {
        std::ofstream f(store, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    // A store image of these pairs, filled with 0xFF to the full size.
    static std::string image(const Pairs& pairs, size_t size = PARAM_STORE_SIZE) {
        std::string s;
        for (auto& [k, v] : pairs) s += k + '\0' + v + '\0';
        if (s.size() < size) s.append(size - s.size(), '\xff');
        return s;
    }
    // The complete pairs at the start of the file.
    Pairs stored() {
        std::string f = file();
        Pairs out;
        size_t p = 0;
        while (p < f.size() && f[p] != '\0' && f[p] != '\xff') {
            size_t k = f.find('\0', p);
            if (k == std::string::npos) break;
            size_t v = f.find('\0', k + 1);
            if (v == std::string::npos) break;
            out.emplace_back(f.substr(p, k - p), f.substr(k + 1, v - k - 1));
            p = v + 1;
        }
        return out;
    }
    std::string value_of(const char* key) {
        ParamKey k;
        if (param_resolve(key, &k, true) != 0) return "<unknown>";
        if (k.row->type == PT_TEXT) return *static_cast<const char**>(param_field(k.offset));
        char buf[512];
        param_value_text(k.row, param_field(k.offset), buf, sizeof buf);
        return buf;
    }
    // Sets sys_descr to ever new values until the store compacts itself.
    void fill_until_compacted() {
        std::string filler(100, 'f');
        size_t used = file().find('\xff'), before;
        int i = 0;
        do {
            before = used;
            ASSERT_EQ(params_set("sys_descr", (filler + std::to_string(i++)).c_str(), 0),
                      PARAMS_STORED);
            used = file().find('\xff');
        } while (used > before);
    }
    bool tail_is_erased() {
        std::string f = file();
        size_t end = 0;
        for (auto& [k, v] : stored()) end += k.size() + v.size() + 2;
        return f.size() == PARAM_STORE_SIZE &&
               f.find_first_not_of('\xff', end) == std::string::npos;
    }
};

// --- Start-up ---------------------------------------------------------------------

TEST_F(ParamStore, FirstStartCreatesAnErasedPrivateStore) {
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(file() == std::string(PARAM_STORE_SIZE, '\xff'));
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(g_params.lp[0].tcp_port, 9100);
    EXPECT_STREQ(g_params.sys_name, "PS-0815");  // the board's default name
}

TEST_F(ParamStore, AnExistingStoreBecomesPrivate) {
    write_file(image({{"sys_name", "x"}}));
    chmod(store.c_str(), 0644);
    ASSERT_EQ(start(), 0);
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ParamStore, StartAppliesTheStoreInOrder) {
    write_file(image({{"sys_name", "first"},
                      {"lp2_tcp_port", "9200"},
                      {"no_such_key", "1"},
                      {"wifi_name", "hidden here"},
                      {"tp_port", "70000"},  // refused: the default stays
                      {"sys_name", "second"},
                      {"pp1_port_mode", "2"},
                      {"ip_addr", "10.1.2.3"}}));
    ASSERT_EQ(start(), 0);
    EXPECT_STREQ(g_params.sys_name, "second");
    EXPECT_EQ(g_params.lp[1].tcp_port, 9200);
    EXPECT_STREQ(g_params.wifi_name, "");
    EXPECT_EQ(g_params.tp_port, 4000);
    EXPECT_EQ(g_params.pp[0].port_mode, 0);  // 2 reads as 0 after a start
    EXPECT_EQ(value_of("ip_addr"), "010.001.002.003");
}

TEST_F(ParamStore, AStoreThatCannotBeOpenedLeavesTheDefaults) {
    rmdir(host("/etc").c_str());
    EXPECT_EQ(start(), -1);
    EXPECT_EQ(g_params.lp[0].tcp_port, 9100);
    EXPECT_EQ(params_set("sys_name", "x", 0), PARAMS_STORE_FAILED);
}

// --- Visibility by board and edition ----------------------------------------------

TEST_F(ParamStore, BoardDecidesPortKindsAndVisibleRows) {
    product = "device_types=UCSBRE\nnetwork_type=7\n";
    ASSERT_EQ(start(), 0);
    const uint8_t kinds[] = {PORT_KIND_USB,   PORT_KIND_PARALLEL, PORT_KIND_SERIAL,
                             PORT_KIND_EPSON, PORT_KIND_DOT4,     PORT_KIND_NONE};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g_port_kind[i], kinds[i]) << i;
    size_t off;
    for (const char* key :
         {"pp3_baudrate", "pp1_parity", "sp_mode", "epson_monitor", "enpcCache", "pp5_panel",
          "dch2p_qlimit", "hp_httpd", "lp2_prt_port", "ipv6", "eth_conf"})
        EXPECT_NE(param_lookup(key, &off), nullptr) << key;
    for (const char* key : {"pp1_ecp", "wifi_mode", "lrs_key"})
        EXPECT_EQ(param_lookup(key, &off), nullptr) << key;
    EXPECT_EQ(g_params.epson_monitor, 1);
    EXPECT_EQ(g_params.ipv6, 1);
    // Logical printers 2..6 print on their own ports, 7 and 8 on port 1.
    const uint8_t ports[] = {0, 1, 2, 3, 4, 5, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g_params.lp[i].prt_port, ports[i]) << i;
    EXPECT_EQ(g_params.lp[1].crlf, 0);
    EXPECT_EQ(g_params.lp[4].hexdump, 0);
    EXPECT_EQ(g_eth_conf_offered, 1);
    EXPECT_EQ(std::vector<uint8_t>(g_eth_choices, g_eth_choices + 7),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, ETH_CHOICES_END}));
}

TEST_F(ParamStore, OnePortBoardKeepsTheLogicalPrinterPresets) {
    ASSERT_EQ(start(), 0);
    size_t off;
    EXPECT_EQ(param_lookup("lp1_prt_port", &off), nullptr);
    EXPECT_EQ(g_params.lp[1].crlf, 1);
    EXPECT_EQ(g_params.lp[4].hexdump, 1);
    // A USB board shows the printer-side rows.
    EXPECT_NE(param_lookup("pp1_1284_4", &off), nullptr);
    EXPECT_NE(param_lookup("lp3_mode", &off), nullptr);
}

TEST_F(ParamStore, Editions) {
    product = "hw_project=298\ndevice_types=C\n";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(g_editions.tessane, 1);
    EXPECT_EQ(g_params.pp[0].ecp, 1);
    EXPECT_EQ(g_params.pp[0].ieee1284_4, 1);
    EXPECT_EQ(g_params.pp[0].panel, 1);
    size_t off;
    EXPECT_EQ(param_lookup("sp_mode", &off), nullptr);
    EXPECT_NE(param_lookup("pp1_panel", &off), nullptr);
    EXPECT_EQ(edition_label_modes(), 0);

    product = "hw_project=314\nproduct_name=Nuv-Box 1\ndevice_types=C\n";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(g_editions.nuv, 1);
    EXPECT_EQ(g_params.pp[0].rev_imm, 1);
    EXPECT_EQ(g_params.pp[0].critical_error, 0xc300u);
    EXPECT_STREQ(g_params.product_name, "Box 1");
}

// Stored WLAN settings load once the network bring-up knows the adapter.
TEST_F(ParamStore, StoredWlanSettingsApplyWhenTheAdapterIsKnown) {
    product += "network_type=4\n";
    write_file(image({{"wifi_name", "office"}, {"wifi_psk", "longpassphrase"}, {"eth_conf", "3"}}));
    ASSERT_EQ(start(), 0);
    EXPECT_STREQ(g_params.wifi_name, "");
    EXPECT_EQ(g_params.eth_conf, 3);  // the store came after the fibre preset
    params_wlan_visibility(2);
    EXPECT_STREQ(g_params.wifi_name, "office");
    EXPECT_STREQ(g_params.wifi_psk, "longpassphrase");
    EXPECT_EQ(g_params.eth_conf, 4);
    EXPECT_EQ(g_eth_choices[0], 4);
    EXPECT_EQ(g_eth_choices[1], ETH_CHOICES_END);
    EXPECT_EQ(params_set("wifi_name", "lab", 0), PARAMS_STORED);
    EXPECT_STREQ(g_params.wifi_name, "lab");

    params_wlan_visibility(1);  // WLAN active: eth_conf is not offered
    size_t off;
    EXPECT_EQ(param_lookup("eth_conf", &off), nullptr);
    EXPECT_EQ(g_eth_conf_offered, 0);
    EXPECT_EQ(g_eth_choices[0], ETH_CHOICES_END);
}

// --- params_set --------------------------------------------------------------------

struct SetStep {
    const char* key;
    const char* text;
    int flag;
    int result;
};

TEST_F(ParamStore, SetResults) {
    ASSERT_EQ(start(), 0);
    const SetStep steps[] = {
        {"lp1_tcp_port", "9100", 0, PARAMS_UNCHANGED},  // the default, no pair yet
        {"lp1_tcp_port", "9100", 1, PARAMS_STORED},     // flag 1 stores it
        {"lp1_tcp_port", "9100", 1, PARAMS_UNCHANGED},  // now a pair says the same
        {"lp1_tcp_port", "9101", 0, PARAMS_STORED},
        {"lp1_tcp_port", "9100", 0, PARAMS_STORED},
        {"lp1_tcp_port", "9100", 0, PARAMS_UNCHANGED},  // the last pair decides
        {"no_such_key", "1", 0, PARAMS_REFUSED},
        {"wifi_mode", "1", 0, PARAMS_REFUSED},  // hidden
        {"tp_port", "65616", 0, PARAMS_REFUSED},
        {"ip_gate", "300.1.1.1", 0, PARAMS_REFUSED},  // a group over 255
        {"ip_gate", "10.0.0.256", 0, PARAMS_REFUSED},
        {"passwd", "*****", 0, PARAMS_UNCHANGED},  // the export's mask: the password stays
        {"# TCP/IP Parameters", "", 0, PARAMS_REFUSED},
        {"sys_name", "PS-0815", 0, PARAMS_UNCHANGED},  // the current value
        {"sys_name", "Printer", 0, PARAMS_STORED},
        {"ip_addr", "10.0.0.5", 0, PARAMS_STORED},
    };
    // params_check says first what params_set will do, and stores nothing.
    for (const SetStep& s : steps) {
        const std::string before = file();
        EXPECT_EQ(params_check(s.key, s.text, s.flag), s.result) << s.key << " = " << s.text;
        EXPECT_TRUE(file() == before) << s.key;
        EXPECT_EQ(params_set(s.key, s.text, s.flag), s.result) << s.key << " = " << s.text;
    }
    EXPECT_EQ(stored(), (Pairs{{"lp1_tcp_port", "9100"},
                               {"lp1_tcp_port", "9101"},
                               {"lp1_tcp_port", "9100"},
                               {"sys_name", "Printer"},
                               {"ip_addr", "10.0.0.5"}}));
    EXPECT_STREQ(g_params.sys_name, "Printer");  // applies at once
    EXPECT_EQ(g_params.ip_addr, 0u);             // after the restart
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value_of("ip_addr"), "010.000.000.005");
}

TEST_F(ParamStore, BusyStorageLayerFailsTheSet) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(storage_claim(STORAGE_IMAGE), 0);
    EXPECT_EQ(storage_open_count(), 1);
    EXPECT_EQ(params_set("sys_name", "x", 0), PARAMS_STORE_FAILED);
    EXPECT_EQ(params_check("sys_name", "x", 0), PARAMS_STORE_FAILED);
    storage_release();
    EXPECT_EQ(storage_open_count(), 0);
    EXPECT_EQ(params_set("sys_name", "x", 0), PARAMS_STORED);
    EXPECT_EQ(storage_open_count(), 0);
}

TEST_F(ParamStore, ShutdownHoldsAndErasesTheStore) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(params_set("sys_name", "x", 0), PARAMS_STORED);
    ASSERT_EQ(params_store_hold(), 0);
    EXPECT_EQ(params_set("sys_name", "y", 0), PARAMS_STORE_FAILED);
    EXPECT_EQ(params_store_erase(), 0);
    EXPECT_TRUE(file() == std::string(PARAM_STORE_SIZE, '\xff'));
    EXPECT_EQ(storage_open_count(), 1);
    params_store_release();
    EXPECT_EQ(storage_open_count(), 0);
}

TEST_F(ParamStore, SignatureEscapesBecomeLineBreaks) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(params_set("nf_smtp_sign", "Regards\\nIT desk\\R", 0), PARAMS_STORED);
    EXPECT_EQ(stored(), (Pairs{{"nf_smtp_sign", "Regards\nIT desk\r"}}));
    EXPECT_STREQ(g_params.nf_smtp_sign, "Regards\nIT desk\r");
    // The same signature again, with CR LF where the store has LF: nothing
    // is stored, and that is no refusal.
    EXPECT_EQ(params_set("nf_smtp_sign", "Regards\\r\\nIT desk\\r", 0), PARAMS_UNCHANGED);
    EXPECT_EQ(stored(), (Pairs{{"nf_smtp_sign", "Regards\nIT desk\r"}}));
    EXPECT_EQ(params_set("nf_smtp_sign", "two\\\\nlines", 0), PARAMS_STORED);
}

// Export both lists, import every line of them again: nothing changes.
TEST_F(ParamStore, ImportingTheExportChangesNothing) {
    product = "device_types=UC\nusb_ports_phy=1\n";
    ASSERT_EQ(start(), 0);
    const SetStep changes[] = {
        {"sys_name", "Lab printer", 0, 0},    {"passwd", "s3cret", 0, 0},
        {"nf_smtp_sign", "A\\nB", 0, 0},      {"dns_primary", "192.0.2.1", 0, 0},
        {"hp_ens", "abcdef01", 0, 0},         {"lp2_mode", "PostScript", 0, 0},
        {"lp2_prt_port", "1", 0, 0},          {"sntp_tzone", "-5", 0, 0},
        {"ip1_sender", "192.0.2.0/24", 0, 0}, {"sys_location", "caf\xe9", 0, 0},
    };
    for (const SetStep& c : changes) ASSERT_EQ(params_set(c.key, c.text, 0), 0) << c.key;
    ASSERT_EQ(start(), 0);  // everything live, also what applies after a restart
    const std::string before = file();
    std::vector<char> buf(64 * 1024);
    int lines = 0;
    for (int list = 0; list < 2; ++list) {
        int n = param_format(buf.data(), buf.size(), list);
        std::stringstream ss(std::string(buf.data(), n));
        std::string line;
        while (std::getline(ss, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find('=');
            ASSERT_NE(eq, std::string::npos);
            auto trim = [](std::string s) {
                s.erase(0, s.find_first_not_of(" \t"));
                s.erase(s.find_last_not_of(" \t") + 1);
                return s;
            };
            std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            EXPECT_EQ(params_set(key.c_str(), value.c_str(), 0), PARAMS_UNCHANGED) << line;
            ++lines;
        }
    }
    EXPECT_GT(lines, 150);
    EXPECT_TRUE(file() == before);
}

// --- Robustness fixtures -------------------------------------------------------------

TEST_F(ParamStore, ValueHoldingFFSurvivesTheNextAppend) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(params_set("sys_name", "\xff", 0), PARAMS_STORED);
    ASSERT_EQ(params_set("sys_location", "caf\xff-bar", 0), PARAMS_STORED);
    ASSERT_EQ(params_set("sys_contact", "admin", 0), PARAMS_STORED);
    EXPECT_EQ(
        stored(),
        (Pairs{{"sys_name", "\xff"}, {"sys_location", "caf\xff-bar"}, {"sys_contact", "admin"}}));
    ASSERT_EQ(start(), 0);
    EXPECT_STREQ(g_params.sys_name, "\xff");
    EXPECT_STREQ(g_params.sys_location, "caf\xff-bar");
    EXPECT_STREQ(g_params.sys_contact, "admin");
}

// Fills the store with versions of a few keys until one more set compacts it.
TEST_F(ParamStore, NearlyFullStoreIsCompacted) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(params_set("sys_contact", "kept", 0), PARAMS_STORED);
    ASSERT_EQ(params_set("ip_addr", "10.0.0.9", 0), PARAMS_STORED);  // not applied yet
    const char* live_contact = g_params.sys_contact;
    int n = 0;
    std::string value;
    size_t used = file().find('\xff');
    while (used + 64 < PARAM_STORE_SIZE) {
        value = "location " + std::to_string(n++) + std::string(30, '.');
        ASSERT_EQ(params_set("sys_location", value.c_str(), 0), PARAMS_STORED);
        used = file().find('\xff');
    }
    const char* live_location = g_params.sys_location;
    std::string last = "final " + std::string(40, '!');
    ASSERT_EQ(params_set("sys_location", last.c_str(), 0), PARAMS_STORED);
    EXPECT_EQ(stored(), (Pairs{{"sys_location", value},
                               {"ip_addr", "10.0.0.9"},
                               {"sys_contact", "kept"},
                               {"sys_location", last}}));
    EXPECT_TRUE(tail_is_erased());
    // Compaction re-parses nothing: text fields still point at their copies.
    EXPECT_EQ(g_params.sys_contact, live_contact);
    EXPECT_STREQ(live_contact, "kept");
    EXPECT_NE(g_params.sys_location, live_location);  // this one was set anew
    EXPECT_EQ(g_params.ip_addr, 0u);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(std::string(g_params.sys_location), last);
    EXPECT_EQ(value_of("ip_addr"), "010.000.000.009");
}

TEST_F(ParamStore, FullStoreOfDistinctKeysRefusesTheChange) {
    ASSERT_EQ(start(), 0);
    std::string big(250, 'j');
    int stored_pairs = 0;
    for (int lp = 1; lp <= 8; ++lp) {
        for (const char* row : {"_job_start", "_job_end", "_search", "_replace"}) {
            std::string key = "lp" + std::to_string(lp) + row;
            int r = params_set(key.c_str(), big.c_str(), 0);
            if (r == PARAMS_STORED) {
                ++stored_pairs;
                continue;
            }
            EXPECT_EQ(r, PARAMS_STORE_FAILED) << key;
            goto full;
        }
    }
    FAIL() << "the store never filled";
full:
    EXPECT_EQ(static_cast<int>(stored().size()), stored_pairs);  // kept, compacted
    EXPECT_TRUE(tail_is_erased());
    EXPECT_EQ(params_set("sys_name", "short", 0), PARAMS_STORED);  // a small pair still fits
}

// "nat01_src" and "nat1_src" are one setting: the newer value wins, also
// after compaction, and params_set stores the canonical key.
TEST_F(ParamStore, AliasKeysAreOneSetting) {
    write_file(image({{"nat01_src", "100"}}));
    ASSERT_EQ(start(), 0);
    for (const char* row : {"_src", "_dst", "_tcp", "_udp"}) param_unhide(row);  // service rows
    std::string f = file();
    params_apply_store(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0);
    EXPECT_EQ(g_params.nat[0].src, 100);
    EXPECT_EQ(params_set("nat1_src", "100", 0), PARAMS_UNCHANGED);
    EXPECT_EQ(params_set("nat01_src", "200", 0), PARAMS_STORED);
    EXPECT_EQ(stored().back(), (std::pair<std::string, std::string>{"nat1_src", "200"}));
    fill_until_compacted();
    int nat_pairs = 0;
    for (auto& [k, v] : stored()) {
        EXPECT_NE(k, "nat01_src");
        if (k == "nat1_src") {
            ++nat_pairs;
            EXPECT_EQ(v, "200");
        }
    }
    EXPECT_EQ(nat_pairs, 1);
    g_params.nat[0].src = 0;
    f = file();
    params_apply_store(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0);
    EXPECT_EQ(g_params.nat[0].src, 200);
}

// Keys this firmware does not know (or hides on this board) survive compaction.
TEST_F(ParamStore, CompactionKeepsKeysItDoesNotKnow) {
    write_file(image({{"future_key", "1"}, {"wifi_name", "office"}, {"future_key", "2"}}));
    ASSERT_EQ(start(), 0);
    fill_until_compacted();
    std::map<std::string, std::vector<std::string>> by_key;
    for (auto& [k, v] : stored()) by_key[k].push_back(v);
    EXPECT_EQ(by_key["future_key"], std::vector<std::string>{"2"});
    EXPECT_EQ(by_key["wifi_name"], std::vector<std::string>{"office"});
}

// A power cut at any byte of the last append: every earlier pair loads, the
// torn one does not, the file is repaired, and the store goes on working.
TEST_F(ParamStore, FileTruncatedAtEveryOffsetOfItsLastPairLoads) {
    const Pairs pairs = {{"sys_contact", "admin"}, {"tp_port", "4100"}, {"sys_location", "Lab 3"}};
    std::string complete = image(pairs, 0);
    const size_t last = complete.size() - (strlen("sys_location") + strlen("Lab 3") + 2);
    for (size_t cut = last; cut <= complete.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        write_file(complete.substr(0, cut));
        ASSERT_EQ(start(), 0);
        EXPECT_STREQ(g_params.sys_contact, "admin");
        EXPECT_EQ(g_params.tp_port, 4100);
        EXPECT_STREQ(g_params.sys_location, cut == complete.size() ? "Lab 3" : "");
        EXPECT_TRUE(tail_is_erased());
        ASSERT_EQ(params_set("sys_descr", "after the cut", 0), PARAMS_STORED);
        ASSERT_EQ(start(), 0);
        EXPECT_STREQ(g_params.sys_descr, "after the cut");
        EXPECT_EQ(g_params.tp_port, 4100);
    }
}

// The rest of a torn pair in a full-size file is erased before the next
// append, so that a second torn write cannot join with it into a false pair.
TEST_F(ParamStore, TornPairIsErasedBeforeTheNextAppend) {
    std::string f = image({{"sys_contact", "admin"}}, 0) + "sys_location" + '\0' + "Long text";
    f.append(PARAM_STORE_SIZE - f.size(), '\xff');
    write_file(f);
    ASSERT_EQ(start(), 0);
    EXPECT_STREQ(g_params.sys_location, "");
    EXPECT_TRUE(tail_is_erased());
    ASSERT_EQ(params_set("tp_port", "4001", 0), PARAMS_STORED);
    EXPECT_EQ(stored(), (Pairs{{"sys_contact", "admin"}, {"tp_port", "4001"}}));
}

// One damaged byte in a pair between others loses that pair only: every
// other pair loads, the repaired store holds them in their order, and the
// file as it was found is kept beside the store, private.
TEST_F(ParamStore, DamagedPairInTheMiddleLosesOnlyThatPair) {
    const Pairs before = {{"sys_contact", "admin"}, {"future_key", "kept"}, {"tp_port", "4100"}};
    const Pairs after = {{"sys_location", "Lab 3"},
                         {"sys_descr", "third floor"},
                         {"future_key", "still kept"},
                         {"lp1_tcp_port", "9200"}};
    struct Case {
        const char* name;
        std::string damaged;  // in place of "sys_name\0PS-1\0"
    } cases[] = {
        {"0xFF over the first byte of a key", std::string("\xffys_name\0PS-1\0", 14)},
        {"NUL inside a key", std::string("sys_n\0me\0PS-1\0", 14)},
        {"NUL at the start of a key", std::string("\0ys_name\0PS-1\0", 14)},
        {"control byte inside a key", std::string("sys\x01name\0PS-1\0", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(host("/etc/params.dat.damaged").c_str());
        std::string found = image(before, 0) + c.damaged + image(after, 0);
        found.append(PARAM_STORE_SIZE - found.size(), '\xff');
        write_file(found);
        ASSERT_EQ(start(), 0);
        EXPECT_STREQ(g_params.sys_contact, "admin");
        EXPECT_EQ(g_params.tp_port, 4100);
        EXPECT_STREQ(g_params.sys_location, "Lab 3");
        EXPECT_STREQ(g_params.sys_descr, "third floor");
        EXPECT_EQ(g_params.lp[0].tcp_port, 9200);
        EXPECT_STREQ(g_params.sys_name, "PS-0815");  // the damaged pair: the default
        Pairs all = before;
        all.insert(all.end(), after.begin(), after.end());
        EXPECT_EQ(stored(), all);
        EXPECT_TRUE(tail_is_erased());
        EXPECT_TRUE(get("/etc/params.dat.damaged") == found);
        struct stat st;
        ASSERT_EQ(stat(host("/etc/params.dat.damaged").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The store goes on working.
        ASSERT_EQ(params_set("sys_name", "PS-2", 0), PARAMS_STORED);
        ASSERT_EQ(start(), 0);
        EXPECT_STREQ(g_params.sys_name, "PS-2");
        EXPECT_STREQ(g_params.sys_descr, "third floor");
    }
}

// A store as a clean run leaves it is never "repaired": no copy is kept.
TEST_F(ParamStore, IntactStoreKeepsNoDamagedCopy) {
    write_file(image({{"sys_contact", "admin"}, {"future_key", "1"}, {"tp_port", "4100"}}));
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(g_params.tp_port, 4100);
    EXPECT_FALSE(exists("/etc/params.dat.damaged"));
}

TEST_F(ParamStore, GarbageAndOddFilesNeverCrashTheStart) {
    const std::string files[] = {
        "",
        std::string(1, '\0'),
        std::string(PARAM_STORE_SIZE, 'A'),  // one endless key
        std::string("sys_name\0", 9),
        std::string(PARAM_STORE_SIZE + 100, '\xff'),
        image({{"sys_name", "ok"}}) + "trailing bytes beyond the store",
    };
    for (const std::string& f : files) {
        write_file(f);
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(params_set("sys_contact", "works", 0), PARAMS_STORED);
        ASSERT_EQ(start(), 0);
        EXPECT_STREQ(g_params.sys_contact, "works");
    }
}

// A cut at chosen bytes of every write of three sets, the second of which
// compacts a full store: every set completed before the cut loads, the set
// being written loads with its old or its new value, and the store works on.
TEST_F(ParamStore, PowerCutAtAnyWriteLoadsEverythingCompletedBefore) {
    // A store one pair short of full: 30 keys, then versions of sys_descr.
    Pairs base;
    for (int lp = 1; lp <= 8; ++lp)
        for (const char* row : {"_prt_name", "_prt_driver", "_job_start"})
            base.emplace_back("lp" + std::to_string(lp) + row, "v" + std::to_string(lp) + row);
    std::string f = image(base, 0);
    for (int i = 0; f.size() < PARAM_STORE_SIZE - 200; ++i)
        f += std::string("sys_descr") + '\0' + "version " + std::to_string(i) + '\0';
    // One more to leave exactly 90 bytes: the first set fits, the second does not.
    f += std::string("sys_descr") + '\0' + std::string(PARAM_STORE_SIZE - 90 - f.size() - 11, 'x') +
         '\0';
    ASSERT_EQ(f.size(), PARAM_STORE_SIZE - 90);
    f.append(PARAM_STORE_SIZE - f.size(), '\xff');
    const std::string big(60, 'B');
    const struct {
        const char* key;
        std::string value;
    } sets[] = {{"sys_contact", "first"}, {"sys_location", big}, {"info_txt", "third"}};
    // The writes of the three sets: append, new image, append, append.
    const size_t write_sizes[] = {strlen("sys_contact") + 7, PARAM_STORE_SIZE,
                                  strlen("sys_location") + 62, strlen("info_txt") + 7};
    for (int w = 1; w <= 4; ++w) {
        std::vector<size_t> cuts;
        size_t n = write_sizes[w - 1];
        // Every byte of the first append, every 5th of the others; within the
        // pairs of the new image every 97th byte, and two cuts in its erased rest.
        const size_t step = w == 1 ? 1 : w == 2 ? 97 : 5;
        for (size_t k = 0; k < std::min<size_t>(n, 1200); k += step) cuts.push_back(k);
        cuts.push_back(w == 2 ? 4096 : n - 1);
        for (size_t k : cuts) {
            SCOPED_TRACE("write " + std::to_string(w) + " cut after " + std::to_string(k));
            write_file(f);
            ASSERT_EQ(start(), 0);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_cut_write = w;
                g_cut_bytes = k;
                g_writes = 0;
                for (auto& s : sets)
                    if (params_set(s.key, s.value.c_str(), 0) != PARAMS_STORED) _exit(3);
                _exit(0);
            }
            int status;
            waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "no cut: " << status;
            ASSERT_EQ(start(), 0);
            // Set i completed when its last write came before the cut write.
            const int completed = w == 1 ? 0 : w <= 3 ? 1 : 2;
            for (int i = 0; i < 3; ++i) {
                std::string got = value_of(sets[i].key);
                if (i < completed)
                    EXPECT_EQ(got, sets[i].value) << sets[i].key;
                else if (i == completed)
                    EXPECT_TRUE(got == sets[i].value || got.empty()) << sets[i].key << " = " << got;
                else
                    EXPECT_EQ(got, "") << sets[i].key;
            }
            for (auto& [key, value] : base) EXPECT_EQ(value_of(key.c_str()), value) << key;
            EXPECT_TRUE(tail_is_erased());
            EXPECT_EQ(params_set("sys_name", "after the cut", 0), PARAMS_STORED);
        }
    }
}

// A child sets values in a loop (with compactions) and is killed at some
// point of a write.  Every set it completed before the kill loads; a set in
// flight loads either its new value or the old one.
TEST_F(ParamStore, StoreWrittenByAKilledRunLoads) {
    const char* keys[] = {"sys_location", "sys_contact", "sys_descr", "info_txt"};
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        unlink(store.c_str());
        ASSERT_EQ(start(), 0);
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(progress[0]);
            for (int i = 0;; ++i) {
                std::string v = std::to_string(i) + std::string(30 + i % 23, 'v');
                int r = params_set(keys[i % 4], v.c_str(), 0);
                if (r != PARAMS_STORED) _exit(10 - r);
                if (write(progress[1], &i, sizeof i) != sizeof i) _exit(4);
            }
        }
        close(progress[1]);
        // Let it run for a while (more each run), then kill it wherever it is.
        int done = -1, i;
        for (int reports = 0; reports < 10 + run * 25; ++reports) {
            if (read(progress[0], &i, sizeof i) != sizeof i) break;
            done = i;
        }
        kill(child, SIGKILL);
        while (read(progress[0], &i, sizeof i) == sizeof i) done = i;  // reports already sent
        close(progress[0]);
        int status;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
        ASSERT_GE(done, 3);

        ASSERT_EQ(start(), 0);
        for (int k = 0; k < 4; ++k) {
            // The newest completed set of this key, or the set after the last
            // report when it was of this key (it may have ended before the kill).
            int completed = done - ((done - k) % 4 + 4) % 4;
            auto value = [](int n) { return std::to_string(n) + std::string(30 + n % 23, 'v'); };
            std::string got = value_of(keys[k]);
            bool in_flight = (done + 1) % 4 == k && got == value(done + 1);
            EXPECT_TRUE(got == value(completed) || in_flight)
                << keys[k] << " = " << got.substr(0, 12) << "..., completed " << completed;
        }
        EXPECT_EQ(params_set("tp_port", "4321", 0), PARAMS_STORED);
    }
}

}  // namespace
