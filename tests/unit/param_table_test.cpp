// The parameter key table: its consistency, key lookup, value parsing by type
// and the text export.
#include "core/param_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_store.h"
#include "core/process.h"
#include "core/product.h"
#include "core/task.h"
#include "tests/unit/board_root_fixture.h"

namespace {

// Byte width that each value type takes in the parameter record, as FieldsDoNotOverlap counts it:
// a text row holds only a pointer to its string, so its width is the pointer size.
size_t field_size(uint8_t type) {
    switch (type) {
        case PT_TEXT:
            return sizeof(const char*);
        case PT_U16:
            return 2;
        case PT_HEX32:
        case PT_IPV4:
        case PT_S32:
            return 4;
        case PT_MAC:
            return 6;
        // Every type not listed, such as on/off, port or mode rows, is counted as a single byte.
        default:
            return 1;
    }
}

// A fresh board root, factory defaults, all rows as the table has them.
class ParamTable : public ProductRoot {
  protected:
    // The product text gives the board two USB device types and one physical port line. Every port
    // kind is zeroed so that no port starts with a kind; ExportPortRowsByPortKind sets them
    // itself.
    void SetUp() override {
        ProductRoot::SetUp();
        load_product("device_types=UU\nusb_ports_phy=1\n");  // two USB ports
        param_visibility_reset();
        params_defaults_load();
        memset(g_port_kind, 0, sizeof g_port_kind);
    }
    // Resolves hidden keys too. Any key that does not resolve gives "<unknown>", so a failed
    // comparison shows that text instead of reading an unset row.
    std::string value_of(const char* key) {
        ParamKey k;
        if (param_resolve(key, &k, true) != 0) return "<unknown>";
        char buf[512];
        param_value_text(k.row, param_field(k.offset), buf, sizeof buf);
        return buf;
    }
    // param_format returns the length of the full export even when the buffer is too small (see
    // ExportIntoASmallBufferIsCutAndTerminated). The expectation therefore confirms that 64 KiB
    // held the whole text uncut.
    std::string export_list(int list) {
        std::vector<char> buf(64 * 1024);
        int n = param_format(buf.data(), buf.size(), list);
        EXPECT_LT(static_cast<size_t>(n), buf.size());
        return std::string(buf.data(), n);
    }
};

// --- The table itself ------------------------------------------------------------

// Every row has a name, sections open with "# " and only the first row opens
// the first section, and the end row follows the last.
TEST_F(ParamTable, RowsAreWellFormed) {
    // g_param_table_rows counts the real rows; the table has one entry more, the end row checked
    // below.
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor& r = g_param_table[i];
        ASSERT_NE(r.name, nullptr) << "row " << i;
        if (r.type == PT_SECTION || r.type == PT_SECTION_FIRST) {
            EXPECT_EQ(strncmp(r.name, "# ", 2), 0) << r.name;
            // A row has type PT_SECTION_FIRST exactly when it is row 0.
            EXPECT_EQ(r.type == PT_SECTION_FIRST, i == 0) << r.name;
        }
    }
    EXPECT_EQ(g_param_table[g_param_table_rows].name, nullptr);  // the end row
}

// Checks each row against the key rules the lookup and export depend on.
TEST_F(ParamTable, KeysAreUniqueAndFitTheExportWidths) {
    std::set<std::string> seen;
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor& r = g_param_table[i];
        const ParamFamily* fam = param_family(r.flags);
        // The id joins the family name and the row name, so the same row name may occur in two
        // families. A plain row uses an empty family name.
        std::string id = std::string(fam ? fam->name : "") + "|" + r.name;
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
        // Section rows still enter the duplicate check, but the key rules below do not apply to
        // them.
        if (r.type == PT_SECTION || r.type == PT_SECTION_FIRST) continue;
        if (fam) {
            // A family row name is the part after the family name and number, so it starts with
            // '_' and is limited to 20 characters. A plain name may have 23.
            EXPECT_EQ(r.name[0], '_') << r.name;
            EXPECT_LE(strlen(r.name), 20u) << r.name;
            // Only the IPsec families carry a prefix, and it is the family name.
            bool ipsec = fam->flag & (PF_IPSEC_RULE | PF_IADDR | PF_ISERV | PF_IPSEC_TMPL | PF_IKE);
            if (ipsec)
                EXPECT_STREQ(r.prefix, fam->name);
            else
                EXPECT_EQ(r.prefix, nullptr);
        } else {
            EXPECT_LE(strlen(r.name), 23u) << r.name;
            EXPECT_EQ(r.prefix, nullptr);
        }
        // A row's range must never be empty.
        EXPECT_LE(r.min, r.max) << r.name;
        if (r.type == PT_ONOFF) {
            // The range of every on/off row must span at least 2 through 3.
            EXPECT_TRUE(r.min <= 2 && r.max >= 3) << r.name;
        }
        // A plain key must never look like a family key.
        if (!fam) {
            // Resolving a plain row's own name, hidden rows included, must find that same row, so
            // no family's prefix and number parsing captures it.
            ParamKey k;
            ASSERT_EQ(param_resolve(r.name, &k, true), 0) << r.name;
            EXPECT_EQ(k.row, &r) << r.name;
        }
    }
}

// Every value of every instance lies in the record, aligned for its type, and
// no two of them share a byte.
TEST_F(ParamTable, FieldsDoNotOverlap) {
    // One slot per byte of the record. A slot holds -1 while unclaimed, otherwise the index of the
    // row that claimed it, so an overlap message can name both rows.
    std::vector<int> owner(sizeof(ParamRecord), -1);
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor& r = g_param_table[i];
        if (r.type == PT_SECTION || r.type == PT_SECTION_FIRST) continue;
        const ParamFamily* fam = param_family(r.flags);
        size_t size = field_size(r.type);
        int instances = fam ? fam->instances : 1;
        for (int n = 0; n < instances; ++n) {
            // Instance n sits n family blocks past the row's offset. With an offset of 8 and a
            // block of 40, instance 2 lies at byte 88.
            size_t off = r.offset + (fam ? n * fam->block : 0);
            ASSERT_LE(off + size, sizeof(ParamRecord)) << r.name;
            // One-byte fields and six-byte MAC fields are not checked for alignment. Two-byte,
            // four-byte and pointer fields must start at a multiple of their own size.
            if (size > 1 && size != 6) {
                EXPECT_EQ(off % size, 0u) << r.name;
            }
            for (size_t b = off; b < off + size; ++b) {
                EXPECT_EQ(owner[b], -1) << r.name << " overlaps " << g_param_table[owner[b]].name;
                owner[b] = i;
            }
        }
    }
}

// Each instance's default, in the text the record gives for it, must pass param_check for its own
// row.
TEST_F(ParamTable, DefaultsPassTheirOwnChecks) {
    // The table gives these two a default below their own minimum.
    const std::set<std::string> below_minimum = {"eap_auth_inner", "eap_auth_opt"};
    for (int i = 0; i < g_param_table_rows; ++i) {
        const ParamDescriptor& r = g_param_table[i];
        if (r.type == PT_SECTION || r.type == PT_SECTION_FIRST) continue;
        if (below_minimum.count(r.name)) continue;
        const ParamFamily* fam = param_family(r.flags);
        int instances = fam ? fam->instances : 1;
        for (int n = 0; n < instances; ++n) {
            char key[96];
            // The key text is built for instance n of a family row, or with -1 for a plain row.
            param_key_text(ParamKey{&r, 0, fam ? n : -1}, key, sizeof key);
            std::string shown = value_of(key);
            // A secret shows as a mask (ParseByType shows "*****" for passwd), so the stored
            // string behind the field's pointer is checked instead.
            if (r.flags & PF_SECRET) shown = *static_cast<const char**>(param_field(r.offset));
            ParamValue v;
            // The parsed value in v is not used; only acceptance counts.
            EXPECT_EQ(param_check(&r, shown.c_str(), &v), 0) << key << " = " << shown;
        }
    }
}

// A configuration written from a fresh device and read into an empty record
// gives the factory defaults back: each visible key's text as the export
// writes it (secrets as stored) parses to the value it was written from.
TEST_F(ParamTable, FactoryDefaultsSurviveASaveAndLoad) {
    // Resolves without hidden keys, so hidden rows and instances are skipped. The pairs follow
    // table order, which lets the two passes be compared index by index.
    auto visible_values = [this] {
        std::vector<std::pair<std::string, std::string>> values;
        for (int i = 0; i < g_param_table_rows; ++i) {
            const ParamDescriptor& r = g_param_table[i];
            if (r.type == PT_SECTION || r.type == PT_SECTION_FIRST) continue;
            const ParamFamily* fam = param_family(r.flags);
            int instances = fam ? fam->instances : 1;
            for (int n = 0; n < instances; ++n) {
                char key[96];
                param_key_text(ParamKey{&r, 0, fam ? n : -1}, key, sizeof key);
                ParamKey k;
                if (param_resolve(key, &k) != 0) continue;  // hidden
                std::string shown = value_of(key);
                if (r.flags & PF_SECRET) {
                    // A secret's stored string is read at the resolved instance's offset. A null
                    // pointer counts as an empty text.
                    const char* text = *static_cast<const char**>(param_field(k.offset));
                    shown = text ? text : "";
                }
                values.emplace_back(key, shown);
            }
        }
        return values;
    };
    const auto defaults = visible_values();
    // Guards against the comparison passing on two empty lists.
    ASSERT_GT(defaults.size(), 100u);
    std::string image;
    for (const auto& [key, text] : defaults) image += key + '\0' + text + '\0';

    // Zeroing the whole record means any value that differs from zero can only come from the
    // image.
    memset(static_cast<void*>(&g_params), 0, sizeof g_params);
    params_apply_store(reinterpret_cast<const uint8_t*>(image.data()), image.size(), 0);
    const auto loaded = visible_values();
    // An equal count shows that loading the image left the set of visible keys unchanged.
    ASSERT_EQ(loaded.size(), defaults.size());
    for (size_t i = 0; i < defaults.size(); ++i)
        EXPECT_EQ(loaded[i].second, defaults[i].second) << defaults[i].first;
}

// --- Lookup ---------------------------------------------------------------------------

struct LookupCase {
    const char* key;
    // Passed to param_resolve as its third argument, so hidden rows resolve as well.
    bool hidden_too;
    // The address in g_params where the resolved value must lie.
    const void* field;  // nullptr: unknown
};

TEST_F(ParamTable, Lookup) {
    const ParamRecord& p = g_params;
    // Family numbers start at 1 and end at the family's count: lp has 8, nat 24, ipsec_rule 4 and
    // iaddr_tmpl 8. One leading zero is accepted, but two or a zero number are not. Trailing text,
    // a trailing space, an empty key and a row of a different family under a family's name all
    // fail.
    const LookupCase cases[] = {
        {"lp3_tcp_port", false, &p.lp[2].tcp_port},
        {"lp8_prt_driver", false, &p.lp[7].prt_driver},
        {"lp9_tcp_port", false, nullptr},
        {"lp0_tcp_port", false, nullptr},
        {"lp1_tcp_port_x", false, nullptr},
        {"lp_redirect", false, &p.lp_redirect},
        {"nat1_src", true, &p.nat[0].src},
        {"nat01_src", true, &p.nat[0].src},
        {"nat24_udp", true, &p.nat[23].udp},
        {"nat25_src", true, nullptr},
        {"nat0_src", true, nullptr},
        {"nat001_src", true, nullptr},
        {"nat_local", true, &p.nat_local},
        {"ipsec_rule4_enabled", true, &p.ipsec_rule[3].enabled},
        {"ipsec_rule5_enabled", true, nullptr},
        {"iaddr_tmpl8_name", true, &p.iaddr_tmpl[7].name},
        {"iaddr_tmpl9_name", true, nullptr},
        {"iserv_tmpl2_name", true, &p.iserv_tmpl[1].name},
        {"iserv_tmpl1_certificate", true, nullptr},  // a row of another family
        {"ipsec_key_exchange4_lifetime_ph2", true, &p.ipsec_key_exchange[3].lifetime_ph2},
        {"ipsec_testmode", true, &p.ipsec_testmode},
        {"ip1_sender", false, &p.ip[0].sender},
        {"ip8_sender", false, &p.ip[7].sender},
        {"ip_addr", false, &p.ip_addr},
        {"nf2_trap_list2", false, &p.nf[1].trap_list2},
        {"nf_mail_addr2", false, &p.nf_mail_addr2},
        {"pp8_strobe", true, &p.pp[7].strobe},
        {"pp1_rdzv_name", false, &p.pp[0].rdzv_name},
        {"sntp_server", false, &p.sntp_server.name},
        {"wifi_mode", false, nullptr},  // hidden: unknown to lookup
        {"wifi_mode", true, &p.wifi_mode},
        {"_tcp_port", false, nullptr},  // a family row needs its family
        {"", false, nullptr},
        {"sys_name ", false, nullptr},
    };
    for (const LookupCase& c : cases) {
        ParamKey k;
        int r = param_resolve(c.key, &k, c.hidden_too);
        // Every rejected key must give -1, not just any nonzero result.
        if (!c.field) {
            EXPECT_EQ(r, -1) << c.key;
            continue;
        }
        ASSERT_EQ(r, 0) << c.key;
        // The resolved offset, turned into an address, must be the expected member.
        EXPECT_EQ(param_field(k.offset), c.field) << c.key;
    }
    size_t off = 0;
    // param_lookup returns non-null for a visible key and stores its record offset in off.
    EXPECT_NE(param_lookup("lp3_tcp_port", &off), nullptr);
    EXPECT_EQ(param_field(off), &p.lp[2].tcp_port);
    EXPECT_EQ(param_lookup("ipv6", &off), nullptr);
}

// param_key_text writes the family number without leading zeros, so "nat01_src" comes back as
// "nat1_src". Keys already in canonical form are written unchanged.
TEST_F(ParamTable, CanonicalKeyText) {
    const char* cases[][2] = {{"nat01_src", "nat1_src"},
                              {"nat07_tcp", "nat7_tcp"},
                              {"lp2_mode", "lp2_mode"},
                              {"ipsec_tmpl3_psk", "ipsec_tmpl3_psk"},
                              {"dns_domain", "dns_domain"}};
    for (auto& c : cases) {
        ParamKey k;
        ASSERT_EQ(param_resolve(c[0], &k, true), 0) << c[0];
        char buf[64];
        param_key_text(k, buf, sizeof buf);
        EXPECT_STREQ(buf, c[1]);
    }
}

// param_lookup only sees visible keys, and hiding or unhiding changes the result at once.
TEST_F(ParamTable, HideAndUnhide) {
    size_t off;
    ASSERT_NE(param_lookup("sys_name", &off), nullptr);
    param_hide("sys_name");
    EXPECT_EQ(param_lookup("sys_name", &off), nullptr);
    param_unhide("sys_name");
    EXPECT_NE(param_lookup("sys_name", &off), nullptr);
    // Unhiding a family row by its row name makes its instances visible. pp3_ecp then resolves
    // even though this board has two ports; only the export is cut to the port count (see
    // ExportLayout).
    param_unhide("_ecp");  // a family row by its row name
    EXPECT_NE(param_lookup("pp3_ecp", &off), nullptr);
    param_hide("no_such_key");  // does nothing
    // After a reset, pp3_ecp is hidden again, as it is by default.
    param_visibility_reset();
    EXPECT_EQ(param_lookup("pp3_ecp", &off), nullptr);
}

// --- Parsing --------------------------------------------------------------------------

struct ParseCase {
    const char* key;
    const char* text;
    bool accepted;
    // nullptr means the value must still read as it did before the parse.
    const char* shown;  // the export text afterwards (nullptr: unchanged)
};

TEST_F(ParamTable, ParseByType) {
    // sys_name takes 64 characters, and 65 are rejected.
    std::string long65(65, 'x');
    std::string long64(64, 'x');
    // Cases run in order on the same record, so each case's "before" is the result of the one
    // above. For example, "7" for lp2_prt_port leaves the "1" that the previous case stored. Text
    // accepts bytes above 0x7e but rejects CR, LF, tab and DEL, except that nf_smtp_sign keeps CR
    // LF and shows it escaped. "*****" is rejected for passwd, and a set password reads back
    // masked.
    const ParseCase cases[] = {
        // text
        {"sys_name", "Printer Room 2", true, "Printer Room 2"},
        {"sys_name", long64.c_str(), true, long64.c_str()},
        {"sys_name", long65.c_str(), false, nullptr},
        {"sys_name", "caf\xe9 \xff", true, "caf\xe9 \xff"},
        {"sys_name", "two\nlines", false, nullptr},
        {"sys_name", "cr\r", false, nullptr},
        {"sys_name", "tab\there", false, nullptr},
        {"sys_name", "del\x7f", false, nullptr},
        {"dns_domain", "example.net\nnameserver 6.6.6.6", false, nullptr},
        {"lp1_job_start", "\\027E", true, "\\027E"},
        {"nf_smtp_sign", "Regards\r\nIT", true, "Regards\\r\\nIT"},
        {"language", "de", true, "de"},
        {"language", "xx", false, nullptr},
        {"language", "d", false, nullptr},
        {"language", "deu", false, nullptr},
        {"passwd", "*****", false, nullptr},
        {"passwd", "secret", true, "*****"},
        {"ipv6_addr", ":", false, nullptr},  // length 2..40
        {"pp1_parity", "", false, nullptr},  // length 1..32
        // port (two ports on this board)
        {"lp2_prt_port", "2", true, "2"},
        {"lp2_prt_port", "1", true, "1"},
        {"lp2_prt_port", "7", true, "1"},  // a digit beyond the ports stores nothing
        {"lp2_prt_port", "x", false, nullptr},
        {"lp2_prt_port", "12", false, nullptr},
        // on/off
        {"bonjour", "off", true, "off"},
        {"bonjour", "on", true, "on"},
        {"lp1_crlf", "on", true, "on"},
        {"bonjour", "On", false, nullptr},
        {"bonjour", "1", false, nullptr},
        {"bonjour", "", false, nullptr},
        // u16: range-checked before it is cut to 16 bits
        {"tp_port", "65535", true, "65535"},
        {"tp_port", "0", true, "0"},
        {"tp_port", "65536", false, nullptr},
        {"tp_port", "65616", false, nullptr},
        {"tp_port", "-1", false, nullptr},
        {"tp_port", "99999999999999999999999", false, nullptr},
        {"zebra_port", "4200", false, nullptr},
        {"zebra_port", "4242", true, "4242"},
        {"nf_pop3_poll", "0", false, nullptr},
        // mode
        {"sp_mode", "PostScript", true, "PostScript"},
        {"sp_mode", "Auto", true, "Auto"},
        {"sp_mode", "DATAMAX", true, "DATAMAX"},
        {"sp_mode", "Tessane-Z", true, "Tessane-Z"},
        {"sp_mode", "postscript", false, nullptr},
        {"lp1_mode", "Quillon", true, "Quillon"},
        // hex32: saturated at 32 bits, then range-checked
        {"hp_ens", "ffffffff", true, "ffffffff"},
        {"hp_ens", "0", true, "00000000"},
        {"hp_ens", "100000000", true, "ffffffff"},
        {"hp_ens", "1ffffffff", true, "ffffffff"},
        {"debug_flags", "123456789abcdef", true, "ffffffff"},
        {"hp_ens", "-1", false, nullptr},
        {"sntp_update", "40", true, "00000040"},
        {"sntp_update", "3f", false, nullptr},
        {"sntp_update", "401", false, nullptr},
        {"sntp_update", "100000040", false, nullptr},  // not 0x40 after a cut
        {"pp1_critical_error", "10000", false, nullptr},
        // s32: saturated, then range-checked
        {"tp_bandwidthval", "1600", true, "1600"},
        {"tp_bandwidthval", "1599", false, nullptr},
        {"tp_bandwidthval", "1000000", true, "1000000"},
        {"tp_bandwidthval", "4294969296", false, nullptr},  // not 2000 after a cut
        {"sntp_tzone", "-12", true, "-12"},
        {"sntp_tzone", "-13", false, nullptr},
        {"pp1_baudrate", "115200", true, "115200"},
        // ipv4
        {"ip_gate", "10.0.0.300", false, nullptr},  // a group over 255, never taken modulo 256
        {"ip_gate", "300.1.1.1", false, nullptr},
        {"ip_gate", "10.0.0.256", false, nullptr},
        {"ip_gate", "10.0.0.255", true, "010.000.000.255"},
        {"ip_gate", "10.0.0.0255", true, "010.000.000.255"},  // leading zeros
        {"ip_gate", "192.168.1.254", true, "192.168.001.254"},
        {"ip_gate", "", true, "000.000.000.000"},
        {"ip_gate", "10.0.0", false, nullptr},
        {"ip_gate", "10.0.0.1.2", false, nullptr},
        {"ip_gate", "10.0..1", false, nullptr},
        {"ip_gate", "10.0.0.1 ", false, nullptr},
        {"ip_gate", "a.b.c.d", false, nullptr},
        {"ip_gate", "1234.1.1.1234567", false, nullptr},  // longer than 15
        // mac
        {"tr_laa", "00:1B:2c:aa:bb:ff", true, "00:1b:2c:aa:bb:ff"},
        {"tr_laa", "0:1:2:3:4:5", true, "00:01:02:03:04:05"},
        {"tr_laa", "00:11:22:33:44:100", false, nullptr},  // a group over ff
        {"tr_laa", "00:11:22:33:44", false, nullptr},
        {"tr_laa", "00:11:22:33:44:55:66", false, nullptr},
        {"tr_laa", "00-11-22-33-44-55", false, nullptr},
    };
    // The numeric cases show the order of steps. u16 checks the range before cutting, so 65616
    // (65536 + 80) fails instead of becoming 80. hex32 saturates, so "100000040" becomes ffffffff
    // and fails sntp_update's check, which takes 40 but not 3f or 401. s32 also saturates, so
    // 4294969296 (2^32 + 2000) fails. IPv4 reads back as three digits per group, and MAC reads
    // back in lowercase with two digits per group.
    for (const ParseCase& c : cases) {
        ParamKey k;
        ASSERT_EQ(param_resolve(c.key, &k, true), 0) << c.key;
        // Captured before parsing, for the cases whose value must stay unchanged.
        std::string before = value_of(c.key);
        // param_parse returns 0 when it accepts the text and -1 when it rejects it.
        int r = param_parse(k.row, param_field(k.offset), c.text);
        EXPECT_EQ(r, c.accepted ? 0 : -1) << c.key << " = \"" << c.text << "\"";
        EXPECT_EQ(value_of(c.key), c.shown ? c.shown : before)
            << c.key << " = \"" << c.text << "\"";
    }
}

// With the tessane edition flag set, sp_mode rejects DATAMAX and Tessane-Z while ASCII still
// passes. editions_init is called afterwards because the test changes a global flag.
TEST_F(ParamTable, LabelModesOnlyInTheOwnEdition) {
    g_editions.tessane = 1;
    ParamKey k;
    ASSERT_EQ(param_resolve("sp_mode", &k, true), 0);
    ParamValue v;
    EXPECT_EQ(param_check(k.row, "DATAMAX", &v), -1);
    EXPECT_EQ(param_check(k.row, "Tessane-Z", &v), -1);
    EXPECT_EQ(param_check(k.row, "ASCII", &v), 0);
    editions_init();
}

// A parsed text is stored as a separate copy: the stored pointer is not the source's, and changing
// the source leaves it alone. A second parse replaces the stored text.
TEST_F(ParamTable, SettingATextAgainReplacesItsCopy) {
    ParamKey k;
    ASSERT_EQ(param_resolve("sys_location", &k), 0);
    std::string text = "first floor";
    ASSERT_EQ(param_parse(k.row, param_field(k.offset), text.c_str()), 0);
    const char* first = g_params.sys_location;
    EXPECT_NE(first, text.c_str());  // a private copy
    text = "changed";
    EXPECT_STREQ(g_params.sys_location, "first floor");
    ASSERT_EQ(param_parse(k.row, param_field(k.offset), "second floor"), 0);
    EXPECT_STREQ(g_params.sys_location, "second floor");
}

// --- Export ---------------------------------------------------------------------------

std::vector<std::string> table_lines_of(const std::string& text) {
    // Splits on '\n'. getline drops the newline but keeps a CR before it.
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) lines.push_back(line);
    return lines;
}

// List 1 holds exactly the PF_SERVICE rows and list 0 the rest. Headings and blank lines appear
// only in list 0, and each other line has the form "key = value" with a visible key.
TEST_F(ParamTable, ExportListsSplitByServiceFlag) {
    for (int list = 0; list < 2; ++list) {
        int keys = 0;
        for (const std::string& line : table_lines_of(export_list(list))) {
            if (line.empty() || line[0] == '#') {
                EXPECT_EQ(list, 0) << line;
                continue;
            }
            size_t eq = line.find(" = ");
            ASSERT_NE(eq, std::string::npos) << line;
            ParamKey k;
            ASSERT_EQ(param_resolve(line.substr(0, eq).c_str(), &k), 0) << line;
            EXPECT_EQ((k.row->flags & PF_SERVICE) != 0, list == 1) << line;
            ++keys;
        }
        EXPECT_GT(keys, 10);
    }
}

// The export shows each key under the heading of its own section, in every
// visibility the device uses: a section hidden or listed apart while a key of
// it is not would put that key under another section's heading.
TEST_F(ParamTable, ExportShowsEachKeyUnderItsSection) {
    // Walks back from the row to the nearest section row. Row 0 is a section (see
    // RowsAreWellFormed), so a row in the table always finds one.
    auto section_of = [](const ParamDescriptor* row) -> const char* {
        for (const ParamDescriptor* r = row; r >= g_param_table; --r)
            if (r->type == PT_SECTION || r->type == PT_SECTION_FIRST) return r->name;
        return nullptr;
    };
    // Remembers the last heading line and requires it to equal the resolved row's section name
    // exactly, including the leading "# ".
    auto check = [&](const char* visibility) {
        SCOPED_TRACE(visibility);
        std::string heading;
        int keys = 0;
        for (const std::string& line : table_lines_of(export_list(0))) {
            if (line.empty()) continue;
            if (line[0] == '#') {
                heading = line;
                continue;
            }
            size_t eq = line.find(" = ");
            ASSERT_NE(eq, std::string::npos) << line;
            ParamKey k;
            ASSERT_EQ(param_resolve(line.substr(0, eq).c_str(), &k), 0) << line;
            const char* section = section_of(k.row);
            ASSERT_NE(section, nullptr) << line;
            EXPECT_EQ(heading, section) << line;
            ++keys;
        }
        EXPECT_GT(keys, 10);
    };
    check("factory");
    // The visibility calls build on each other, so each check sees the changes of all the calls
    // before it.
    params_wlan_visibility(1);
    check("WLAN active");
    params_wlan_visibility(2);
    check("WLAN adapter beside Ethernet");
    param_unhide_ipsec();
    check("IPsec shown");
}

TEST_F(ParamTable, ExportLayout) {
    std::string text = export_list(0);
    // rfind with position 0 only matches at the start, so the export must begin with the General
    // section and an empty info_txt.
    EXPECT_EQ(text.rfind("# General Parameters\ninfo_txt = \n", 0), 0u) << text.substr(0, 80);
    // Sections are separated by a blank line, and IPv4 values are exported padded to three digits
    // per group.
    EXPECT_NE(text.find("\n\n# TCP/IP Parameters\nip_addr = 000.000.000.000\n"), std::string::npos);
    EXPECT_NE(text.find("\nlp2_tcp_port = 9101\n"), std::string::npos);
    EXPECT_NE(text.find("\nip1_sender = *\nip2_sender = \n"), std::string::npos);
    EXPECT_EQ(text.find("Token Ring"), std::string::npos);  // a hidden section
    EXPECT_EQ(text.find("wifi_"), std::string::npos);
    // An unset password is exported empty, not masked.
    EXPECT_EQ(text.find("passwd = \n") != std::string::npos, true);
    // Per-port families follow the board's two ports.
    EXPECT_NE(text.find("\npp2_rdzv_name = \n"), std::string::npos);
    EXPECT_EQ(text.find("pp3_rdzv_name"), std::string::npos);
    // The nf family, like pp, is exported for the board's two ports only.
    EXPECT_NE(text.find("\nnf2_mail_mask1 = 0\n"), std::string::npos);
    EXPECT_EQ(text.find("nf3_mail_mask1"), std::string::npos);
}

// param_text returns the value's length, or -1 for a hidden or unknown key.
TEST_F(ParamTable, ValueTextOfOneKey) {
    char buf[64];
    EXPECT_EQ(param_text("lp2_tcp_port", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "9101");
    EXPECT_EQ(param_text("ip_gate", buf, sizeof buf), 15);
    EXPECT_STREQ(buf, "000.000.000.000");
    EXPECT_EQ(param_text("wifi_mode", buf, sizeof buf), -1);  // hidden
    EXPECT_EQ(param_text("no_such_key", buf, sizeof buf), -1);
}

// Each secret, once set, must be exported as "*****" and its text must appear nowhere.
TEST_F(ParamTable, ExportMasksSecrets) {
    // The trap communities are secrets of the password's kind.
    for (const char* key : {"passwd", "nf_trap_com1", "nf_trap_com2"}) {
        ParamKey k;
        ASSERT_EQ(param_resolve(key, &k), 0) << key;
        ASSERT_EQ(param_parse(k.row, param_field(k.offset), "letmein"), 0) << key;
        std::string text = export_list(0);
        EXPECT_NE(text.find("\n" + std::string(key) + " = *****\n"), std::string::npos) << key;
        EXPECT_EQ(text.find("letmein"), std::string::npos) << key;
        // The secret is reset to empty, its default, before the next key is tried.
        ASSERT_EQ(param_parse(k.row, param_field(k.offset), ""), 0) << key;
    }
}

// Both rows are hidden by default, so they are unhidden first. The ecp row is then exported only
// for a parallel port, and the baudrate row only for a serial port.
TEST_F(ParamTable, ExportPortRowsByPortKind) {
    param_unhide("_ecp");
    param_unhide("_baudrate");
    g_port_kind[0] = PORT_KIND_SERIAL;
    g_port_kind[1] = PORT_KIND_PARALLEL;
    std::string text = export_list(0);
    EXPECT_EQ(text.find("pp1_ecp"), std::string::npos);
    EXPECT_NE(text.find("\npp2_ecp = off\n"), std::string::npos);
    EXPECT_NE(text.find("\npp1_baudrate = 9600\n"), std::string::npos);
    EXPECT_EQ(text.find("pp2_baudrate"), std::string::npos);
}

TEST_F(ParamTable, ExportReadsAnOverrideLogicalPrinter) {
    LogicalPrinter saved = g_params.lp[1];
    saved.tcp_port = 9999;
    saved.prt_name = "override";
    std::vector<char> buf(64 * 1024);
    // Arguments 1 and &saved make the export take lp2's values (index 1, key number 2) from saved
    // instead of g_params. lp1 still reads 9100 from the record.
    int n = param_format(buf.data(), buf.size(), 0, 1, &saved);
    std::string text(buf.data(), n);
    EXPECT_NE(text.find("\nlp2_tcp_port = 9999\n"), std::string::npos);
    EXPECT_NE(text.find("\nlp2_prt_name = override\n"), std::string::npos);
    EXPECT_NE(text.find("\nlp1_tcp_port = 9100\n"), std::string::npos);
}

// Filling the buffer with 'Z' first means the strlen result proves a terminator was written at the
// last byte. The export is cut to 99 characters plus a NUL, while the return value is still the
// full length.
TEST_F(ParamTable, ExportIntoASmallBufferIsCutAndTerminated) {
    std::string full = export_list(0);
    char small[100];
    memset(small, 'Z', sizeof small);
    int n = param_format(small, sizeof small, 0);
    EXPECT_EQ(static_cast<size_t>(n), full.size());
    EXPECT_EQ(strlen(small), sizeof small - 1);
    EXPECT_EQ(full.compare(0, sizeof small - 1, small), 0);
}

// CR and LF in the signature are exported as the escapes \r and \n, so the value stays on one
// line.
TEST_F(ParamTable, SignatureIsExportedWithEscapedLineBreaks) {
    ParamKey k;
    ASSERT_EQ(param_resolve("nf_smtp_sign", &k), 0);
    ASSERT_EQ(param_parse(k.row, param_field(k.offset), "Regards\r\nIT desk"), 0);
    EXPECT_NE(export_list(0).find("\nnf_smtp_sign = Regards\\r\\nIT desk\n"), std::string::npos);
}

// Globals carry the result out, because the task body runs under the scheduler rather than inside
// the test.
std::string g_mail_export;
char g_mail_buf[64 * 1024];
void export_as_mail_task(intptr_t, intptr_t) {
    int n = param_format(g_mail_buf, sizeof g_mail_buf, 0);
    g_mail_export.assign(g_mail_buf, n);  // task_exit never returns: nothing local to free
    task_exit();
}

TEST_F(ParamTable, ExportInTheMailTaskEndsLinesWithCrLf) {
    task_table_init();
    // The task is created under the name "EMail"; the test shows that an export run from that task
    // ends every line with CR LF.
    ASSERT_GE(task_create(export_as_mail_task, 4096, 0, 0, "EMail"), 0);
    // Runs at most ten scheduler steps, stopping early once no task is ready.
    for (int i = 0; i < 10 && task_ready_count() > 0; ++i) sched_step();
    ASSERT_FALSE(g_mail_export.empty());
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < g_mail_export.size(); ++i) {
        if (g_mail_export[i] != '\n') continue;
        ++lf;
        if (i > 0 && g_mail_export[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(lf, 10u);
    // Every LF must be preceded by a CR.
    EXPECT_EQ(lf, crlf);
    // The task table is reset again so the finished task does not remain for later tests.
    task_table_init();
}

// --- Resolver file ----------------------------------------------------------------

TEST_F(ParamTable, ResolverFileFollowsTheDnsRows) {
    // ASSERT inside a void lambda only leaves the lambda, not the test.
    auto set = [](const char* key, const char* text) {
        ParamKey k;
        ASSERT_EQ(param_resolve(key, &k), 0) << key;
        ASSERT_EQ(param_parse(k.row, param_field(k.offset), text), 0) << key;
    };
    set("dns_domain", "example.net");
    set("dns_primary", "192.0.2.53");
    // Setting a DNS row rewrites the resolver file with a domain line and one nameserver line per
    // server.
    EXPECT_EQ(get("/var/resolv.conf"), "domain example.net\nnameserver 192.0.2.53\n");
    set("dns_secondary", "192.0.2.54");
    EXPECT_EQ(get("/var/resolv.conf"),
              "domain example.net\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n");
    // Each rewrite keeps the previous content as resolv.conf.old.
    EXPECT_EQ(get("/var/resolv.conf.old"), "domain example.net\nnameserver 192.0.2.53\n");
    struct stat st;
    ASSERT_EQ(stat(host("/var/resolv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    set("dns", "off");
    // Turning dns off leaves the file empty.
    EXPECT_EQ(get("/var/resolv.conf"), "");
    set("sys_name", "not a dns row");  // leaves the file alone
    // The old copy still holds the last DNS content, so setting a non-DNS row did not rewrite the
    // file.
    EXPECT_EQ(get("/var/resolv.conf.old"),
              "domain example.net\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n");
}

}  // namespace
