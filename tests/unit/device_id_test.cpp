// Device-ID parsing, maker recognition, transport kinds and the language table.
#include "ports/device_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "tests/unit/port_test_port.h"

namespace {

// Port-type values passed straight to transport_kind_of by the table cases. The tests on a port
// use PORT_TYPE_USB and PORT_TYPE_PARALLEL instead.
constexpr int USB = 1;
constexpr int PARALLEL = 2;

// One table case holds the raw ID, the two inputs transport_kind_of needs besides the parsed
// fields (port_type and ecp_on), and every expected result. name also becomes the gtest case name,
// so it may hold only letters, digits and underscores.
struct IdCase {
    const char* name;
    const char* id;
    int port_type;
    int ecp_on;
    const char* mdl;
    const char* cmd;
    const char* mfg;
    int maker;
    int transport;
    // The expected sockets[0] and sockets[1] after transport_kind_of. The test presets both to -1,
    // so an expected 0 proves the function wrote 0.
    int socket_a, socket_b;
};

// "PJL,PCL," is 8 characters and the filler adds 192, giving 200, well past the 127 characters cmd
// can keep.
const std::string kLongCmd = "PJL,PCL," + std::string(192, 'X');  // 200 characters

// Besides HP, EPSON and OSVA printers, the cases cover the long key names MANUFACTURER, COMMAND
// SET and MODEL. In "lower_case_maker", the value of "MFG:" ("epson") is the one kept, not the
// value of "mfg:". D4PX alone gives no EPSON transport, while D4 or D4L3 do. OSVA maps to a
// different transport on USB than on parallel.
const IdCase kIds[] = {
    {"hp_usb_with_dot4_list",
     "MFG:Hewlett-Packard;CMD:PJL,PML,PCLXL,POSTSCRIPT,PCL;MDL:HP LaserJet P3015;CLS:PRINTER;"
     "DES:Hewlett-Packard LaserJet P3015;MEM:MEM=111MB;1284.4DL:4d,4e,1;",
     USB, 0, "HP LaserJet P3015", "PJL,PML,PCLXL,POSTSCRIPT,PCL", "Hewlett-Packard", MAKER_HP,
     TRANSPORT_HP_DOT4, 0x4d, 0x4e},
    {"hp_parallel_ecp_off",
     "MFG:Hewlett-Packard;CMD:PJL,PML,PCLXL,POSTSCRIPT,PCL;MDL:HP LaserJet P3015;CLS:PRINTER;"
     "1284.4DL:4d,4e,1;",
     PARALLEL, 0, "HP LaserJet P3015", "PJL,PML,PCLXL,POSTSCRIPT,PCL", "Hewlett-Packard", MAKER_HP,
     TRANSPORT_NONE, 0, 0},
    {"hp_parallel_ecp_on",
     "MFG:Hewlett-Packard;CMD:PJL,PCL;MDL:HP LaserJet P3015;1284.4DL:4d,4e,1;", PARALLEL, 1,
     "HP LaserJet P3015", "PJL,PCL", "Hewlett-Packard", MAKER_HP, TRANSPORT_HP_DOT4, 0x4d, 0x4e},
    {"hp_without_dot4_list_keeps_default_ids", "MFG:HP;MDL:Deskjet 990C;CMD:MLC,PCL,PML;", USB, 0,
     "Deskjet 990C", "MLC,PCL,PML", "HP", MAKER_HP, TRANSPORT_NONE, 77, 78},
    {"epson_d4_token",
     "MFG:EPSON;CMD:ESCPL2,BDC,D4,D4PX,ESCPR1;MDL:Stylus Photo R300;CLS:PRINTER;"
     "DES:EPSON Stylus Photo R300;",
     USB, 0, "Stylus Photo R300", "ESCPL2,BDC,D4,D4PX,ESCPR1", "EPSON", MAKER_EPSON,
     TRANSPORT_EPSON_DOT4, 0, 0},
    {"epson_only_d4px", "MFG:EPSON;CMD:ESCPL2,BDC,D4PX;MDL:Stylus C84;CLS:PRINTER;", USB, 0,
     "Stylus C84", "ESCPL2,BDC,D4PX", "EPSON", MAKER_EPSON, TRANSPORT_NONE, 0, 0},
    {"epson_d4_with_l3", "MFG:EPSON;CMD:ESCPAGES-02,D4L3,PJL;MDL:LP-S310;", USB, 0, "LP-S310",
     "ESCPAGES-02,D4L3,PJL", "EPSON", MAKER_EPSON, TRANSPORT_EPSON_DOT4, 0, 0},
    {"epson_d4_at_start", "MFG:EPSON;CMD:D4,ESCPL2;MDL:X;", USB, 0, "X", "D4,ESCPL2", "EPSON",
     MAKER_EPSON, TRANSPORT_EPSON_DOT4, 0, 0},
    {"model_and_long_keys",
     "MANUFACTURER:Halvani;COMMAND SET:ESCP9,PR201;MODEL:LX-300+II;CLASS:PRINTER;", PARALLEL, 0,
     "LX-300+II", "ESCP9,PR201", "Halvani", MAKER_HALVANI, TRANSPORT_NONE, 0, 0},
    {"lower_case_maker", "mfg:x;MFG:epson;MDL:AcuLaser C1100;CMD:ESCPAGECOLOR-01,D4;", USB, 0,
     "AcuLaser C1100", "ESCPAGECOLOR-01,D4", "epson", MAKER_EPSON, TRANSPORT_EPSON_DOT4, 0, 0},
    {"osva_on_usb", "MFG:TESSANE;MDL:TP-80;CMD:PJL,OSVA,ZPL;", USB, 0, "TP-80", "PJL,OSVA,ZPL",
     "TESSANE", MAKER_TESSANE, TRANSPORT_OSVA, 0, 0},
    {"osva_on_parallel", "MFG:TESSANE;MDL:TP-80;CMD:PJL,OSVA,ZPL;", PARALLEL, 0, "TP-80",
     "PJL,OSVA,ZPL", "TESSANE", MAKER_TESSANE, TRANSPORT_OSVA_PARALLEL, 0, 0},
    {"unknown_maker", "MFG:Kyocera Mita;MDL:FS-1020D;CMD:PJL,PCL;", USB, 0, "FS-1020D", "PJL,PCL",
     "Kyocera Mita", MAKER_UNKNOWN, TRANSPORT_NONE, 0, 0},
};

class DeviceIdTable : public ::testing::TestWithParam<IdCase> {};

// Runs the three steps in the order the port code uses them: parse the fields, look up the maker
// from mfg, then choose the transport from the port type, the maker, cmd and the raw ID.
TEST_P(DeviceIdTable, FieldsMakerAndTransport) {
    const IdCase& c = GetParam();
    // The buffers start empty, so a field the parser failed to fill shows as "" and fails against
    // the expected text.
    char mdl[ID_FIELD_SIZE] = "", cmd[ID_CMD_SIZE] = "", mfg[ID_FIELD_SIZE] = "";
    ASSERT_EQ(device_id_fields(c.id, mdl, cmd, mfg), 1);
    EXPECT_STREQ(mdl, c.mdl);
    EXPECT_STREQ(cmd, c.cmd);
    EXPECT_STREQ(mfg, c.mfg);
    const PrinterMakerRow* row = printer_maker_lookup(mfg);
    // A null row means a maker the table does not know, as in unknown_maker.
    int maker = row ? row->kind : MAKER_UNKNOWN;
    EXPECT_EQ(maker, c.maker);
    // Every case expects a value other than -1 in both slots, so each one also checks that
    // transport_kind_of wrote both slots on its path.
    int sockets[2] = {-1, -1};
    EXPECT_EQ(transport_kind_of(c.port_type, maker, cmd, c.id, c.ecp_on, sockets), c.transport);
    EXPECT_EQ(sockets[0], c.socket_a);
    EXPECT_EQ(sockets[1], c.socket_b);
}

// Names each instance after its case name, so a failure reports e.g.
// "RealisticIds/DeviceIdTable.FieldsMakerAndTransport/epson_d4_at_start".
INSTANTIATE_TEST_SUITE_P(RealisticIds, DeviceIdTable, ::testing::ValuesIn(kIds),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds an ID whose CMD value is 200 characters and prefills cmd with 'Z' and no terminator, so
// the check passes only if device_id_fields writes a terminator after 127 characters itself. MDL
// comes after the long value and must still be read as "Long", so parsing goes on past a value it
// cut.
TEST(DeviceId, LongCmdIsCutTo127Characters) {
    std::string id = "MFG:EPSON;CMD:" + kLongCmd + ";MDL:Long;";
    char mdl[ID_FIELD_SIZE] = "", cmd[ID_CMD_SIZE], mfg[ID_FIELD_SIZE] = "";
    memset(cmd, 'Z', sizeof cmd);
    device_id_fields(id.c_str(), mdl, cmd, mfg);
    EXPECT_EQ(std::string(cmd), kLongCmd.substr(0, 127));
    EXPECT_STREQ(mdl, "Long");
}

// mdl starts uninitialised, so the expected 63 'M' characters also prove that the copy writes its
// own terminator when it cuts the 100-character model.
TEST(DeviceId, LongModelIsCutTo63Characters) {
    std::string model(100, 'M');
    std::string id = "MDL:" + model + ";";
    char mdl[ID_FIELD_SIZE], cmd[ID_CMD_SIZE] = "", mfg[ID_FIELD_SIZE] = "";
    device_id_fields(id.c_str(), mdl, cmd, mfg);
    EXPECT_EQ(std::string(mdl), model.substr(0, 63));
}

// The return value tells an empty ID (0) apart from a non-empty one (1), not whether any key was
// found. An ID with none of the MDL, CMD or MFG keys still returns 1, and all three fields keep
// what they held before.
TEST(DeviceId, MissingKeysKeepFieldsAndEmptyIdChangesNothing) {
    char mdl[ID_FIELD_SIZE] = "Old model", cmd[ID_CMD_SIZE] = "OLD", mfg[ID_FIELD_SIZE] = "Old";
    EXPECT_EQ(device_id_fields("", mdl, cmd, mfg), 0);
    EXPECT_EQ(device_id_fields("CLS:PRINTER;DES:something;", mdl, cmd, mfg), 1);
    EXPECT_STREQ(mdl, "Old model");
    EXPECT_STREQ(cmd, "OLD");
    EXPECT_STREQ(mfg, "Old");
}

// The buffer holds no NUL, so only DEVICE_ID_SIZE bytes may be read. MFG's value runs into the 'A'
// filler and is cut to 63 characters. The "MDL:late" key sits inside that value and ends exactly
// at the limit, yet it is still found and gives "late". "CMD:beyond;" lies past the limit, so cmd
// keeps "none".
TEST(DeviceId, UnterminatedIdIsReadOnlyToItsBufferSize) {
    // A device ID buffer filled to the last byte by a hostile printer.
    char id[DEVICE_ID_SIZE + 16];
    // Fills every byte, including the 16 past DEVICE_ID_SIZE, so no terminator exists anywhere in
    // the array.
    memset(id, 'A', sizeof id);
    memcpy(id, "MFG:", 4);
    memcpy(id + DEVICE_ID_SIZE - 8, "MDL:late", 8);
    memcpy(id + DEVICE_ID_SIZE, "CMD:beyond;", 11);
    char mdl[ID_FIELD_SIZE] = "", cmd[ID_CMD_SIZE] = "none", mfg[ID_FIELD_SIZE] = "";
    device_id_fields(id, mdl, cmd, mfg);
    EXPECT_STREQ(mdl, "late");
    EXPECT_STREQ(cmd, "none");
    EXPECT_EQ(strlen(mfg), 63u);
}

// field is filled with 'x' first, so a missing terminator would show up in STREQ. A short text is
// copied whole, and 80 'q' characters are cut to 63.
TEST(DeviceId, FieldCopyStopsAt63AndAtTheText) {
    char field[ID_FIELD_SIZE];
    memset(field, 'x', sizeof field);
    port_id_field_copy(field, "short");
    EXPECT_STREQ(field, "short");
    std::string longer(80, 'q');
    port_id_field_copy(field, longer.c_str());
    EXPECT_EQ(std::string(field), longer.substr(0, 63));
}

// The maker rows carry side-effect flags next to the kind. The lookup matches "tally dascom",
// "MOVE", "Epson" and "KVEX_TA" regardless of their case. It matches the whole value only: the
// prefix "Hewlett" and "EPSON " with a trailing space both return null.
TEST(DeviceId, MakerSideEffectColumns) {
    const PrinterMakerRow* tally = printer_maker_lookup("tally dascom");
    ASSERT_NE(tally, nullptr);
    EXPECT_EQ(tally->kind, MAKER_TESSANE);
    EXPECT_TRUE(tally->sets_kind_a && tally->sets_kind_b);
    const PrinterMakerRow* move = printer_maker_lookup("MOVE");
    ASSERT_NE(move, nullptr);
    EXPECT_TRUE(move->sets_kind_a && !move->sets_kind_b);
    EXPECT_TRUE(printer_maker_lookup("Epson")->epson_mib);
    EXPECT_EQ(printer_maker_lookup("KVEX_TA")->kind, MAKER_KVEX);
    EXPECT_EQ(printer_maker_lookup("Hewlett"), nullptr);  // whole value only
    EXPECT_EQ(printer_maker_lookup("EPSON "), nullptr);
}

// s starts uninitialised. A first socket value too large to take ("fffff") makes the whole list
// drop, even the valid "4e", so both defaults 77 and 78 stay. An empty list also keeps them. A
// single hex value "21" sets only s[0] to 0x21, and s[1] stays 78. In each of these three cases
// the 1284.4DL key is present and the transport is HP_DOT4. Without that key, as in
// hp_without_dot4_list_keeps_default_ids, the transport is NONE.
TEST(DeviceId, HostileDot4ListKeepsDefaults) {
    int s[2];
    const char* cmd = "PJL";
    EXPECT_EQ(transport_kind_of(USB, MAKER_HP, cmd, "1284.4DL:fffff,4e;", 0, s), TRANSPORT_HP_DOT4);
    EXPECT_EQ(s[0], 77);
    EXPECT_EQ(s[1], 78);
    EXPECT_EQ(transport_kind_of(USB, MAKER_HP, cmd, "1284.4DL:", 0, s), TRANSPORT_HP_DOT4);
    EXPECT_EQ(s[0], 77);
    EXPECT_EQ(transport_kind_of(USB, MAKER_HP, cmd, "1284.4DL:21;", 0, s), TRANSPORT_HP_DOT4);
    EXPECT_EQ(s[0], 0x21);
    EXPECT_EQ(s[1], 78);
}

// Tokens are numbered from 1 and counted by comma. Index 0 gives the text "Unknown" and sets len
// to 7. A number past the last token, or any token of an empty command, gives null. The pointer
// that comes back is not cut at the token's end, so the test reads exactly len characters.
TEST(DeviceId, CmdTokens) {
    int len = -1;
    EXPECT_STREQ(cmd_token("PJL,PCL", 0, &len), "Unknown");
    EXPECT_EQ(len, 7);
    const char* t = cmd_token("PJL,PCL", 2, &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, len), "PCL");
    t = cmd_token("PJL,PCL", 1, &len);
    EXPECT_EQ(std::string(t, len), "PJL");
    EXPECT_EQ(cmd_token("PJL,PCL", 3, &len), nullptr);
    EXPECT_EQ(cmd_token("", 1, &len), nullptr);
}

// OSVA is found anywhere in the command text, even inside "XOSVAX", and the match is
// case-sensitive: "osva" does not count.
TEST(DeviceId, OsvaAnywhereInCmd) {
    EXPECT_EQ(cmd_is_osva("PJL,XOSVAX"), 1);
    EXPECT_EQ(cmd_is_osva("PJL,osva"), 0);
}

// Each text maps to the index of the first row whose token starts it, so "PCL5e" falls to the PCL
// row. The order of rows decides which row wins, which is why PCLXL is given a lower row than PCL.
// Texts that match no row, including the empty one, give -1.
TEST(PrinterLanguages, LookupByTokenPrefix) {
    struct {
        const char* text;
        int row;
    } cases[] = {{"ESCPAGES-03", 8},
                 {"ESCPAGE", 9},
                 {"ESCPAGECOLOR-01", 7},
                 {"ESCP24", 3},
                 {"ESCP2", 5},
                 {"ESCPL2", 4},
                 {"PCLXL", 16},
                 {"PCL", 17},
                 {"PCL5e", 17},
                 {"POSTSCRIPT", 15},
                 {"Unknown", 22},
                 {"ZPL", -1},
                 {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(prt_lang_lookup(c.text), c.row) << c.text;
}

// Checks every row of the table. two_way may only be 3 or 4. Each row's own token must look up to
// that same row, so adding a row whose token starts with an earlier row's token would fail here.
// The three column checks fix single values in place.
TEST(PrinterLanguages, TableIsCompleteAndNoRowShadowsALaterOne) {
    ASSERT_EQ(g_printer_language_count, 23);
    for (int i = 0; i < g_printer_language_count; ++i) {
        const PrinterLanguageRow& r = g_printer_languages[i];
        EXPECT_TRUE(r.two_way == 3 || r.two_way == 4) << r.token;
        // Every token finds its own row: no earlier token is a prefix of it.
        EXPECT_EQ(prt_lang_lookup(r.token), i) << r.token;
    }
    EXPECT_EQ(g_printer_languages[6].feed, 216);
    EXPECT_EQ(g_printer_languages[16].charset_out, 2004);
    EXPECT_EQ(g_printer_languages[11].family, 36);
}

// The "Vyr:" key may appear anywhere in the ID. It must carry exactly three comma-separated
// decimal numbers ended by ';', and the call then returns 1. Two numbers, a missing ';', a
// non-digit or a number too large for the parser all give 0.
TEST(DeviceId, MakerTimingKey) {
    int ecp = -1, strobe = -1, sethold = -1;
    EXPECT_EQ(vyr_timing_parse("MFG:X;Vyr:1,40,58;MDL:Y;", &ecp, &strobe, &sethold), 1);
    EXPECT_EQ(ecp, 1);
    EXPECT_EQ(strobe, 40);
    EXPECT_EQ(sethold, 58);
    EXPECT_EQ(vyr_timing_parse("Vyr:1,40;", &ecp, &strobe, &sethold), 0);
    EXPECT_EQ(vyr_timing_parse("Vyr:1,40,58", &ecp, &strobe, &sethold), 0);
    EXPECT_EQ(vyr_timing_parse("Vyr:1,x,58;", &ecp, &strobe, &sethold), 0);
    EXPECT_EQ(vyr_timing_parse("Vyr:1,99999999999,58;", &ecp, &strobe, &sethold), 0);
}

}  // namespace

// On a port: the fields, the maker and the transport as "portd" sees them.
namespace {

// The tests below change g_params (bonjour and the ECP setting of parallel port 1), so TearDown
// reloads the defaults before the base fixture tears down.
class DeviceIdOnPort : public PortFixture {
  protected:
    void TearDown() override {
        params_defaults_load();
        PortFixture::TearDown();
    }
};

// scan_device_id copies the fields and the maker into the port. port_transport_kind then writes
// the HP socket ids into the global g_hp_dot4_sockets, not into the port. port_cmd_token numbers
// tokens from 1, as cmd_token does.
TEST_F(DeviceIdOnPort, ScanFillsThePortAndTransportSetsSocketIds) {
    TestPort port(0, 0, PORT_TYPE_USB);
    snprintf(port.device_id, sizeof port.device_id, "%s",
             "MFG:Hewlett-Packard;CMD:PJL,PCL;MDL:HP LaserJet P3015;1284.4DL:4d,4e,1;");
    scan_device_id(&port);
    EXPECT_STREQ(port.mdl, "HP LaserJet P3015");
    EXPECT_STREQ(port.cmd, "PJL,PCL");
    EXPECT_EQ(port.maker, MAKER_HP);
    EXPECT_EQ(port_transport_kind(&port), TRANSPORT_HP_DOT4);
    EXPECT_EQ(g_hp_dot4_sockets[0], 0x4d);
    EXPECT_EQ(g_hp_dot4_sockets[1], 0x4e);
    int len = 0;
    const char* t = port_cmd_token(&port, 2, &len);
    EXPECT_EQ(std::string(t, len), "PCL");

    // An unknown maker later leaves the maker kind as it was; an empty ID changes nothing.
    snprintf(port.device_id, sizeof port.device_id, "%s", "MFG:Nobody;MDL:Other;");
    // A maker that the table does not know leaves port.maker as HP, yet the model is still
    // replaced. After that, an empty ID leaves every field alone.
    scan_device_id(&port);
    EXPECT_EQ(port.maker, MAKER_HP);
    EXPECT_STREQ(port.mdl, "Other");
    port.device_id[0] = '\0';
    scan_device_id(&port);
    EXPECT_STREQ(port.mdl, "Other");
}

// The sockets are preset to 9 so that the check can see port_transport_kind reset them. An EPSON
// printer with a D4 token gets EPSON_DOT4 on this parallel port as well, and both HP ids become 0.
TEST_F(DeviceIdOnPort, TransportResetsSocketIdsForOtherPrinters) {
    TestPort port(0, 1, PORT_TYPE_PARALLEL);
    g_hp_dot4_sockets[0] = g_hp_dot4_sockets[1] = 9;
    snprintf(port.device_id, sizeof port.device_id, "%s", "MFG:EPSON;CMD:ESCPL2,D4;MDL:R300;");
    scan_device_id(&port);
    EXPECT_EQ(port.maker, MAKER_EPSON);
    EXPECT_EQ(port_transport_kind(&port), TRANSPORT_EPSON_DOT4);
    EXPECT_EQ(g_hp_dot4_sockets[0], 0);
    EXPECT_EQ(g_hp_dot4_sockets[1], 0);
}

// -1 means the hook was never called. Otherwise it holds the port index the hook was last given.
int g_identity_calls = -1;

// With bonjour off, recognising the maker calls no hook. With it on, the hook gets 3, the index
// this TestPort was made with. The hook is a global, so it is cleared again before other tests can
// reach it.
TEST_F(DeviceIdOnPort, RecognitionTellsTheResponderWhileBonjourIsOn) {
    TestPort port(0, 3, PORT_TYPE_USB);
    g_identity_calls = -1;
    g_port_identity_changed = [](int index) { g_identity_calls = index; };
    snprintf(port.device_id, sizeof port.device_id, "%s", "MFG:KVEX;MDL:K1;");
    g_params.bonjour = 0;
    scan_device_id(&port);
    EXPECT_EQ(g_identity_calls, -1);
    g_params.bonjour = 1;
    scan_device_id(&port);
    g_port_identity_changed = nullptr;
    EXPECT_EQ(g_identity_calls, 3);
    EXPECT_EQ(port.maker, MAKER_KVEX);
}

// The ECP setting is read when the transport is asked for, not when the ID is scanned. Flipping
// g_params.pp[1].ecp after one scan switches the same HP printer between NONE and HP_DOT4.
TEST_F(DeviceIdOnPort, HpOnAParallelPortFollowsItsEcpSetting) {
    TestPort port(0, 1, PORT_TYPE_PARALLEL);
    snprintf(port.device_id, sizeof port.device_id, "%s",
             "MFG:HP;CMD:PJL,PCL;MDL:LaserJet 4;1284.4DL:4d,4e,1;");
    scan_device_id(&port);
    g_params.pp[1].ecp = 0;
    EXPECT_EQ(port_transport_kind(&port), TRANSPORT_NONE);
    g_params.pp[1].ecp = 1;
    EXPECT_EQ(port_transport_kind(&port), TRANSPORT_HP_DOT4);
}

}  // namespace

namespace {

// Every test starts with all edition switches off. TearDown restores the saved switches and the
// parameter defaults, so the flags a scan sets do not leak into later tests.
class EditionSwitches : public PortFixture {
  protected:
    EditionFlags saved;
    void SetUp() override {
        PortFixture::SetUp();
        saved = g_editions;
        g_editions = EditionFlags{};
    }
    void TearDown() override {
        g_editions = saved;
        params_defaults_load();
        PortFixture::TearDown();
    }
    // Each scan uses a fresh USB port at index 0. Only the changes to g_editions and g_params
    // carry over from one scan to the next.
    void scan(const char* id) {
        TestPort port(0, 0, PORT_TYPE_USB);
        snprintf(port.device_id, sizeof port.device_id, "%s", id);
        scan_device_id(&port);
    }
};

// Okabe Marking Systems sets printer_kind_a only. An upper-case "TALLY DASCOM" still matches its
// row and sets printer_kind_b.
TEST_F(EditionSwitches, PartnerBrandsSetThePrinterKinds) {
    scan("MFG:Okabe Marking Systems;MDL:OK-1;");
    EXPECT_EQ(g_editions.printer_kind_a, 1);
    EXPECT_EQ(g_editions.printer_kind_b, 0);
    scan("MFG:TALLY DASCOM;MDL:T2;");
    EXPECT_EQ(g_editions.printer_kind_b, 1);
}

// Under the tessane switch, a TESSANE printer leaves printer_kind_a at 0 and any other maker sets
// it to 1. foreign_printer stays 0 because the nuv switch is off.
TEST_F(EditionSwitches, TessaneEditionMarksOtherMakers) {
    g_editions.tessane = 1;
    scan("MFG:TESSANE;MDL:TP-80;");
    EXPECT_EQ(g_editions.printer_kind_a, 0);
    scan("MFG:EPSON;MDL:R300;");
    EXPECT_EQ(g_editions.printer_kind_a, 1);
    EXPECT_EQ(g_editions.foreign_printer, 0);  // the Nuv rule is not applied
}

// The Vyr key is used only when reserved0[0] is set. Its numbers are scaled by 40 with an offset:
// strobe 9 gives 9*40+40 = 400 and sethold 12 gives 12*40+80 = 560. In the third scan the ECP
// value 0 is still taken, but strobe 9999 would be 9999*40+40 = 400040, which is over the
// setting's limit, so the strobe stays 400.
TEST_F(EditionSwitches, PrinterTimingKeyOnlyUnderItsOwnSwitch) {
    const char* id = "MFG:Vyr;MDL:V1;Vyr:1,9,12;";
    uint16_t strobe = g_params.pp[0].strobe;
    scan(id);
    EXPECT_EQ(g_params.pp[0].strobe, strobe);  // no product sets the switch
    g_editions.reserved0[0] = 1;
    scan(id);
    EXPECT_EQ(g_params.pp[0].ecp, 1);
    EXPECT_EQ(g_params.pp[0].strobe, 9 * 40 + 40);
    EXPECT_EQ(g_params.pp[0].sethold, 12 * 40 + 80);
    scan("MFG:Vyr;Vyr:0,9999,12;");  // a strobe beyond the setting's limit is not taken
    EXPECT_EQ(g_params.pp[0].ecp, 0);
    EXPECT_EQ(g_params.pp[0].strobe, 9 * 40 + 40);
}

// Under the nuv switch, only whole maker values that the table knows as Nuv's count as own
// printers. "Nuv Matrix" without "GmbH" is foreign, just as Hewlett-Packard is.
TEST_F(EditionSwitches, NuvEditionKnowsItsOwnPrinters) {
    g_editions.nuv = 1;
    scan("MFG:nuv laser gmbh;MDL:NL-5;");
    EXPECT_EQ(g_editions.foreign_printer, 0);
    scan("MFG:Hewlett-Packard;MDL:LJ;");
    EXPECT_EQ(g_editions.foreign_printer, 1);
    scan("MFG:Nuv Matrix GmbH;MDL:NM-2;");
    EXPECT_EQ(g_editions.foreign_printer, 0);
    scan("MFG:Nuv Matrix;MDL:NM-2;");  // the whole value counts
    EXPECT_EQ(g_editions.foreign_printer, 1);
}

}  // namespace
