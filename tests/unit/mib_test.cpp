// The MIB engine over the real catalogue: the tables after mib_init, the
// standard rows against the committed objects tables, the GetNext chain,
// the engine's edge cases, honest Set answers, secrets and the HP channel
// form of objects.
#include "snmp/mib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "snmp/agent.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/netns_fixture.h"
#include "tests/unit/snmp_test_values.h"

namespace {

using snmp_values::oid_from_dotted;

// Turns encoded OID content back into dotted text for messages and comparisons: oid_get_subid
// reads one sub-identifier and advances p, and a negative result means a malformed encoding, so
// the text read so far is returned with ".?" appended.
std::string oid_dotted(const uint8_t* c, int n) {
    std::string s;
    const uint8_t* p = c;
    const uint8_t* end = c + n;
    bool first = true;
    while (p < end) {
        int64_t v = oid_get_subid(&p, end);
        if (v < 0) return s + ".?";
        // Only a leading 0x2B, the combined first byte of every full OID under 1.3, is written as
        // "1.3"; table suffixes, which start mid-tree, print their first sub-identifier as it is.
        if (first && c[0] == 0x2B) {
            s = "1.3";
        } else {
            s += (s.empty() ? "" : ".") + std::to_string(v);
        }
        first = false;
    }
    return s;
}

std::string object_text(const SnmpOid& o) {
    return oid_dotted(o.content, o.length);
}

class Mib : public ProductRoot {
  protected:
    // The walks pass the kernel groups, which read the kernel's tables at
    // every step: in a namespace of its own the machine's sockets and
    // interfaces cannot change what they see or how long they take.
    netns_test::FreshNetNamespace netns_;
    // The product is loaded before parameter defaults and mib_init so the tables are built for
    // this two-port board; mib_forget runs before mib_init here and again in TearDown, so no test
    // sees tables built by another.
    void SetUp() override {
        ProductRoot::SetUp();
        load_product("printer_ports=2\ndevice_types=UU\n");
        param_visibility_reset();
        params_defaults_load();
        mib_forget();
        mib_init();
    }
    void TearDown() override {
        mib_forget();
        ProductRoot::TearDown();
    }
    int get(const std::string& text, SnmpValue* v) {
        SnmpOid o = oid_from_dotted(text);
        return mib_get(&o, v, 0);
    }
    // Encodes the dotted suffix with mib_oid_from_text and looks it up by exact match with
    // mib_var_find in that subtree's table; a negative index (no such row) gives nullptr.
    MibVar* row_of(MibTreeId tree, const std::string& suffix) {
        uint8_t s[MIB_SUFFIX_MAX];
        int n = mib_oid_from_text(suffix.c_str(), s, sizeof s);
        MibSubtree& st = g_mib_registry[tree];
        int i = mib_var_find(st.table, st.count, s, n);
        return i < 0 ? nullptr : &st.table[i];
    }
};

// Checks the invariants the lookup and GetNext code rests on: subtrees strictly ascending in the
// registry, rows strictly ascending within each table by both comparisons, suffix lengths within 1
// to MIB_SUFFIX_MAX, and every parameter-bound row naming a parameter that resolves.
TEST_F(Mib, TablesAreSortedBoundAndTheRegistryAscends) {
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st) {
        if (st[1].prefix_length) {
            EXPECT_LT(
                mib_oid_order(st->prefix, st->prefix_length, st[1].prefix, st[1].prefix_length), 0);
            // An earlier prefix that is the leading part of the next one means one subtree lies
            // inside another.
            EXPECT_FALSE(st->prefix_length <= st[1].prefix_length &&
                         !memcmp(st->prefix, st[1].prefix, st->prefix_length))
                << "overlapping subtrees";
        }
        for (int i = 0; i < st->count; ++i) {
            const MibVar& row = st->table[i];
            std::string where = oid_dotted(st->prefix, st->prefix_length) + " + " +
                                oid_dotted(row.suffix, row.suffix_length);
            ASSERT_GE(row.suffix_length, 1) << where;
            ASSERT_LE(row.suffix_length, MIB_SUFFIX_MAX) << where;
            if (i) {  // the byte order of the table is the order of the objects
                const MibVar& prev = st->table[i - 1];
                EXPECT_LT(mib_var_compare(&prev, &row), 0) << where;
                EXPECT_LT(
                    mib_oid_order(prev.suffix, prev.suffix_length, row.suffix, row.suffix_length),
                    0)
                    << where;
            }
            // Hidden rows are exempt; every other row needs either a stored value or a handler to
            // answer from.
            if (row.access != MIB_HIDDEN) {
                EXPECT_TRUE(row.value || row.handler) << where;
            }
            if (row.bind == MIB_BIND_PARAM) {
                ParamKey k;
                EXPECT_EQ(param_resolve(row.name, &k, true), 0) << where;
            }
        }
    }
}

// The committed objects tables: name, OID, syntax, access by OID.
std::map<std::string, std::pair<std::string, std::string>> objects() {
    // Both files are read in turn, keyed by OID, so a line in the second file for an OID already
    // seen replaces the first; the name column is read and dropped, and blank, '#' and header
    // lines are skipped. A missing file simply adds nothing, which the size assertion in the test
    // then catches.
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const char* file : {"/data/mib_objects.tsv", "/data/ppm_objects.tsv"}) {
        std::ifstream in(std::string(PRINTSRV_SOURCE_DIR) + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line.rfind("name\t", 0) == 0) continue;
            std::stringstream s(line);
            std::string name, oid, syntax, access;
            std::getline(s, name, '\t');
            std::getline(s, oid, '\t');
            std::getline(s, syntax, '\t');
            std::getline(s, access, '\t');
            out[oid] = {syntax, access};
        }
    }
    return out;
}

// Matches by leading word, so syntaxes such as "INTEGER { on(1) ... }" or "OCTET STRING (SIZE
// ...)" still fit; any other value type never fits.
bool type_fits(uint8_t type, const std::string& syntax) {
    auto is = [&](const char* word) { return syntax.rfind(word, 0) == 0; };
    switch (type) {
        case SNMP_INTEGER:
            return is("INTEGER") || is("Integer32") || is("TruthValue");
        case SNMP_OCTETS:
        case SNMP_ROW_TEXT:
        case SNMP_RAW:
            return is("OCTET STRING") || is("SnmpAdminString");
        case SNMP_OID:
            return is("OBJECT IDENTIFIER");
        case SNMP_COUNTER:
            return is("Counter32");
        case SNMP_GAUGE:
            return is("Gauge32");
        case SNMP_TIMETICKS:
            return is("TimeTicks");
        default:
            return false;
    }
}

// Only rows of the standard trees are checked; a read-only row is not compared with the table's
// access, but a read-write row must be writable in the table.
TEST_F(Mib, StandardRowsFollowTheirObjects) {
    auto table = objects();
    ASSERT_GT(table.size(), 400u);
    const MibTreeId standard[] = {MIB_SYSTEM,         MIB_TRANSMISSION, MIB_SNMP,
                                  MIB_HOST_RESOURCES, MIB_PRINTER,      MIB_PPM_GENERAL,
                                  MIB_PPM_PRINTER,    MIB_PPM_PORT};
    for (int i = 0; i < g_mib_catalogue_rows; ++i) {
        const MibRowSource& src = g_mib_catalogue[i];
        bool is_standard = false;
        for (MibTreeId t : standard) is_standard |= src.tree == t;
        if (!is_standard) continue;
        const MibSubtree& st = g_mib_registry[src.tree];
        std::string oid = oid_dotted(st.prefix, st.prefix_length) + "." + src.suffix;
        // The object is the longest leading part of the row's OID in the table.
        std::string object = oid;
        // Drops trailing sub-identifiers until the table knows the OID, e.g. a row
        // ...43.5.1.1.16.1 is matched to the column ...43.5.1.1.16 when only the column is listed.
        while (!table.count(object) && object.find('.') != std::string::npos)
            object.erase(object.rfind('.'));
        ASSERT_TRUE(table.count(object)) << oid;
        auto [syntax, access] = table[object];
        EXPECT_TRUE(type_fits(src.type, syntax)) << oid << " " << syntax;
        if (src.access == MIB_READ_WRITE) {
            EXPECT_TRUE(access == "read-write" || access == "read-create") << oid;
        }
    }
}

// The expected walk is built from the tables themselves: enabled subtrees only, hidden and
// write-only rows skipped, in table order.
TEST_F(Mib, GetNextFromTheStartVisitsEveryVisibleRowInOrder) {
    std::vector<std::string> expected;
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st) {
        if (!st->enabled) continue;
        for (int i = 0; i < st->count; ++i) {
            const MibVar& row = st->table[i];
            if (row.access == MIB_HIDDEN || row.access == MIB_WRITE_ONLY) continue;
            std::vector<uint8_t> c(st->prefix, st->prefix + st->prefix_length);
            c.insert(c.end(), row.suffix, row.suffix + row.suffix_length);
            std::string object = oid_dotted(c.data(), static_cast<int>(c.size()));
            SnmpValue v;
            if (row.handler && get(object, &v) != SNMP_NO_ERROR) continue;  // not built yet
            expected.push_back(object);
        }
    }
    // The kernel groups (MIB-II, 1.3.6.1.2.1.2-7) come from the kernel's
    // files and have no rows here: the walk is compared without them.
    auto kernel_group = [](const std::string& object) {
        for (int g = 2; g <= 7; ++g)
            if (object.rfind("1.3.6.1.2.1." + std::to_string(g) + ".", 0) == 0) return true;
        return false;
    };
    std::vector<std::string> seen;
    SnmpOid o = oid_from_dotted("1.3");
    SnmpValue v;
    // GetNext rewrites o to the object it answered, so each call continues from the last; the
    // 20000 cap ends the loop if the chain ever cycles.
    while (mib_getnext(&o, &v, 0) == SNMP_NO_ERROR && seen.size() < 20000)
        if (!kernel_group(object_text(o))) seen.push_back(object_text(o));
    EXPECT_EQ(seen, expected);

    // The per-port list rows of port 8 follow those of port 7 in their column.
    MibSubtree& priv = g_mib_registry[MIB_PRIVATE];
    // The rows are checked as neighbours in memory: the last port row of column 34 sits directly
    // between port 7's row and the first row of column 35, and inside the table.
    MibVar* last = row_of(MIB_PRIVATE, "25.6.1.34.8");
    ASSERT_TRUE(last);
    EXPECT_EQ(last - 1, row_of(MIB_PRIVATE, "25.6.1.34.7"));
    EXPECT_EQ(last + 1, row_of(MIB_PRIVATE, "25.6.1.35.1"));
    EXPECT_LT(last, priv.table + priv.count);
}

TEST_F(Mib, EngineEdgeCases) {
    SnmpValue v;
    SnmpOid o = oid_from_dotted("1.3");
    ASSERT_EQ(mib_getnext(&o, &v, 0), SNMP_NO_ERROR);
    EXPECT_EQ(object_text(o), "1.3.6.1.2.1.1.1.0");
    // The column without its .0 instance is not an object for Get.
    EXPECT_EQ(get("1.3.6.1.2.1.1.1", &v), SNMP_NO_SUCH_NAME);

    // GetNext of 1.4 lies beyond every subtree: the end, object unchanged.
    SnmpOid beyond;
    beyond.content[0] = 0x2C;
    beyond.length = 1;
    EXPECT_EQ(mib_getnext(&beyond, &v, 0), SNMP_NO_SUCH_NAME);
    EXPECT_EQ(beyond.length, 1);

    // The own address with bytes of 128 and more.
    uint8_t addr[4] = {10, 200, 1, 129};
    // Sub-identifiers of 128 and more take two base-128 bytes: 200 = 1*128 + 72 gives 0x81 0x48
    // and 129 = 1*128 + 1 gives 0x81 0x01, so the four address bytes encode to six after the
    // nine-byte prefix.
    memcpy(&g_params.ip_addr, addr, 4);
    mib_set_own_addr_oid();
    const uint8_t* own;
    int n = mib_own_addr_oid(&own);
    const uint8_t tail[] = {10, 0x81, 0x48, 1, 0x81, 0x01};
    ASSERT_EQ(n, 9 + 6);
    EXPECT_EQ(memcmp(own + 9, tail, sizeof tail), 0);
    EXPECT_EQ(get("1.3.6.1.2.1.4.20.1.2.10.200.1.129", &v), SNMP_NO_ERROR);
    EXPECT_EQ(v.integer, 1);
    // Three of the four address sub-identifiers name no row.
    EXPECT_EQ(get("1.3.6.1.2.1.4.20.1.2.10.200.1", &v), SNMP_NO_SUCH_NAME);

    // hp_jetadmin is off: the walk from the HP enterprise skips 11.2.3.9.
    o = oid_from_dotted("1.3.6.1.4.1.11");
    ASSERT_EQ(mib_getnext(&o, &v, 0), SNMP_NO_ERROR);
    EXPECT_EQ(object_text(o).rfind("1.3.6.1.4.1.11.2.4.1.", 0), 0u) << object_text(o);

    // Port 2's index row is open on this two-port board, port 3's is not.
    EXPECT_EQ(get("1.3.6.1.4.1.4871.2.2.2.1.1.2", &v), SNMP_NO_ERROR);
    EXPECT_EQ(v.integer, 2);
    EXPECT_EQ(get("1.3.6.1.4.1.4871.2.2.2.1.1.3", &v), SNMP_NO_SUCH_NAME);
}

// A one-byte integer row: 300 cannot be stored and leaves the byte as it was, while 200 fits.
TEST_F(Mib, ValuesThatDoNotFitTheirRowAreRefused) {
    uint8_t byte = 7;
    char text[8] = "old";
    MibVar small{&byte,      nullptr, SNMP_INTEGER, MIB_READ_WRITE,    1,
                 MIB_H_NONE, 1,       {1},          MIB_BIND_VARIABLE, 0};
    SnmpValue v;
    v.type = SNMP_INTEGER;
    v.length = 4;
    v.integer = 300;
    EXPECT_EQ(mib_var_write(&small, &v), SNMP_BAD_VALUE);
    EXPECT_EQ(byte, 7);
    v.integer = 200;
    EXPECT_EQ(mib_var_write(&small, &v), SNMP_NO_ERROR);
    EXPECT_EQ(byte, 200);

    // A text row without a name keeps a byte for its NUL.
    MibVar words{text,       nullptr, SNMP_ROW_TEXT, MIB_READ_WRITE,    sizeof text,
                 MIB_H_NONE, 1,       {2},           MIB_BIND_VARIABLE, 0};
    SnmpValue t;
    t.type = SNMP_OCTETS;
    t.length = 20;
    memset(t.octets, 'x', 20);
    EXPECT_EQ(mib_var_write(&words, &t), SNMP_NO_ERROR);
    EXPECT_STREQ(text, "xxxxxxx");

    // An IpAddress of three bytes, a MAC of five: badValue before any store.
    MibVar* ip = row_of(MIB_PRIVATE, "4.1.0");
    ASSERT_TRUE(ip);
    SnmpValue a;
    a.type = SNMP_IPADDRESS;
    a.length = 3;
    EXPECT_EQ(mib_var_write(ip, &a), SNMP_BAD_VALUE);
    // A raw row of six bytes takes exactly six; five is refused like the three-byte address above.
    MibVar raw{g_params.nf_trap_com1, "x", SNMP_RAW, MIB_READ_WRITE, 6, MIB_H_NONE, 1, {3},
               MIB_BIND_PLAIN,        0};
    a.type = SNMP_OCTETS;
    a.length = 5;
    EXPECT_EQ(mib_var_write(&raw, &a), SNMP_BAD_VALUE);

    // A value type that no row takes.
    SnmpValue oid;
    oid.type = SNMP_OID;
    oid.length = 2;
    EXPECT_EQ(mib_var_write(row_of(MIB_SYSTEM, "4.0"), &oid), SNMP_BAD_VALUE);
    // A constant is never written.
    MibVar* index = row_of(MIB_PRIVATE, "3.2.1.1.1");
    ASSERT_TRUE(index);
    // The access is forced writable in the registry's own row, so only the constant's handling can
    // give readOnly here.
    index->access = MIB_READ_WRITE;
    v.integer = 5;
    EXPECT_EQ(mib_var_write(index, &v), SNMP_READ_ONLY);
}

// A Set's check changes nothing and holds its settings to one another, as
// the lines of one parameter file are; a text with a NUL is refused, not cut.
TEST_F(Mib, ASetIsCheckedWholeBeforeAnythingIsStored) {
    auto text = [](const char* s, size_t n) {
        SnmpValue v;
        v.type = SNMP_OCTETS;
        v.length = static_cast<int16_t>(n);
        memcpy(v.octets, s, n);
        return v;
    };
    auto integer = [](int32_t n) {
        SnmpValue v;
        v.type = SNMP_INTEGER;
        v.length = 4;
        v.integer = n;
        return v;
    };
    // Snapshots taken before the check so that nothing stored can be detected afterwards.
    const std::string contact = g_params.sys_contact ? g_params.sys_contact : "";
    const uint16_t lp1 = g_params.lp[0].tcp_port;
    uint8_t byte = 7;
    MibVar variable{&byte,      nullptr, SNMP_INTEGER, MIB_READ_WRITE,    1,
                    MIB_H_NONE, 1,       {1},          MIB_BIND_VARIABLE, 0};
    const struct {
        const char* object;
        SnmpValue value;
    } set[] = {{"1.3.6.1.2.1.1.4.0", text("Checked", 7)},
               {"1.3.6.1.4.1.4871.2.3.2.1.5.1", integer(9200)},
               {"1.3.6.1.4.1.4871.2.3.2.1.5.2", integer(9200)}};
    // The check runs between mib_set_check_begin and mib_set_check_end, numbering each object;
    // mib_set answers no error for each alone, and even a direct mib_var_write is held, so the
    // byte stays 7.
    mib_set_check_begin();
    for (int i = 0; i < 3; ++i) {
        mib_set_check_object(i + 1);
        SnmpOid o = oid_from_dotted(set[i].object);
        SnmpValue v = set[i].value;
        EXPECT_EQ(mib_set(&o, &v, 0), SNMP_NO_ERROR) << set[i].object;  // each alone passes
    }
    SnmpValue v = integer(9);
    EXPECT_EQ(mib_var_write(&variable, &v), SNMP_NO_ERROR);
    int number = 0;
    // Objects 2 and 3 give both printers TCP port 9200; the check reports 2, the first of the
    // pair, and checking is over afterwards.
    EXPECT_EQ(mib_set_check_end(&number), SNMP_BAD_VALUE);  // two printers on one port
    EXPECT_EQ(number, 2);
    EXPECT_EQ(g_params.sys_contact ? g_params.sys_contact : "", contact);
    EXPECT_EQ(g_params.lp[0].tcp_port, lp1);
    EXPECT_EQ(byte, 7);
    EXPECT_FALSE(mib_set_checking());

    // A NUL inside the text and a NUL in front are both refused, and the contact stays as it was.
    for (auto [bytes, n] : {std::pair{"a\0b", size_t{3}}, std::pair{"\0a", size_t{2}}}) {
        SnmpOid o = oid_from_dotted("1.3.6.1.2.1.1.4.0");
        SnmpValue nul = text(bytes, n);
        EXPECT_EQ(mib_set(&o, &nul, 0), SNMP_BAD_VALUE);
        EXPECT_EQ(g_params.sys_contact ? g_params.sys_contact : "", contact);
    }
}

TEST_F(Mib, SecretParametersAreNeverShown) {
    SnmpValue v;
    const char* set = "sharedsecret";
    // A set key reads as five asterisks, never its text; an empty key reads as an empty OCTET
    // STRING rather than the mask.
    g_params.ipsec_tmpl[0].psk = set;
    ASSERT_EQ(get("1.3.6.1.4.1.4871.2.42.11.1.5.1", &v), SNMP_NO_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.octets), v.length), "*****");
    g_params.ipsec_tmpl[0].psk = "";
    ASSERT_EQ(get("1.3.6.1.4.1.4871.2.42.11.1.5.1", &v), SNMP_NO_ERROR);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(v.type, SNMP_OCTETS);
}

// Each object maps to its channel form and back; objects ending in the .0 instance are mapped back
// but not compared with the original.
TEST_F(Mib, HpChannelFormOfObjects) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.3.6.1.2.1.43.5.1.1.16.1", "2.5.1.1.16.1"},
        {"1.3.6.1.2.1.25.3.2.1.5.1", "3.3.2.1.5.1"},
        {"1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.0", "1.1.3"},
    };
    for (auto [object, channel] : cases) {
        SnmpOid o = oid_from_dotted(object), c, back;
        ASSERT_EQ(mib_hp_to_printer(&o, &c), 1) << object;
        std::string got;
        // The channel form is printed byte by byte, not as decoded sub-identifiers.
        for (int i = 0; i < c.length; ++i) got += (i ? "." : "") + std::to_string(c.content[i]);
        EXPECT_EQ(got, channel);
        ASSERT_EQ(mib_hp_from_printer(&c, &back), 1);
        if (std::string(object).back() != '0') {
            EXPECT_EQ(object_text(back), object);
        }
    }
    // An object outside the mapped trees returns 0 and is not converted.
    SnmpOid other = oid_from_dotted("1.3.6.1.2.1.1.1.0"), c;
    EXPECT_EQ(mib_hp_to_printer(&other, &c), 0);
}

}  // namespace
