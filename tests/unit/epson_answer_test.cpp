// The Epson printer's management objects worked out from a scripted port:
// the printer state value's answers and alert rows, the inputs (only 1 to
// 5), the firmware text, the status reply and hrDeviceID's object.
#include "snmp/epson_answer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "ports/device_id.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/ber.h"
#include "snmp/mib.h"
#include "tests/unit/snmp_test_values.h"

namespace {

using snmp_values::octets;
using snmp_values::oid;

// A port that answers the value requests from two tables and request 5 from
// a text; any other request fails.
class ScriptPort : public PeripheralIO {
  public:
    ScriptPort() : PeripheralIO(1, 0, "script") {
        type = PORT_TYPE_USB;
        maker = MAKER_EPSON;
    }
    std::map<int, int32_t> numbers;
    std::map<int, std::string> texts;
    std::string status;  // request 5; refused while empty
    bool type_p = true;
    // Counts every request by code, including the ones that fail, so a test can show that a
    // request was never made.
    std::map<int, int> asked;

    // The status request is the only one whose argument is a BufDesc; every other code is read as
    // a PortValue. A code found in both tables is answered from numbers, because that table is
    // checked first.
    int request(int code, void* value) override {
        ++asked[code];
        if (code == PORT_REQ_EPSON_STATUS) {
            if (status.empty()) return -1;
            auto* d = static_cast<BufDesc*>(value);
            // The status is cut to the buffer's capacity and written without a terminating zero;
            // length carries the byte count.
            int n = std::min<int>(d->capacity, static_cast<int>(status.size()));
            memcpy(d->data, status.data(), static_cast<size_t>(n));
            d->length = n;
            return 0;
        }
        auto* v = static_cast<PortValue*>(value);
        if (numbers.count(code)) {
            v->number = numbers[code];
            return 0;
        }
        if (texts.count(code)) {
            const std::string& t = texts[code];
            // One byte of v->size is kept for the terminating zero. With size 7, "ABCDEFGH" copies
            // 6 bytes and puts 0 at text[6].
            int n = std::min<int>(v->size - 1, static_cast<int>(t.size()));
            memcpy(v->text, t.data(), static_cast<size_t>(n));
            v->text[n] = 0;
            v->length = n;
            return 0;
        }
        // A code in neither table fails, so a test makes a request fail by leaving its code out.
        return -1;
    }
    // The marker technology answer depends on this: 7 while it returns 1, 6 once it returns 0.
    int is_type_p() override { return type_p ? 1 : 0; }
};

class EpsonAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Position 0's top object is swapped for the script port and put back in TearDown, so
        // later tests find the table as it was.
        saved_ = g_port_top[0];
        g_port_top[0] = &port_;
        snprintf(port_.device_id, sizeof port_.device_id, "MFG:EPSON;CMD:ESCPL2,BDC;MDL:LX-350;");
        snprintf(port_.mdl, sizeof port_.mdl, "LX-350");
    }
    void TearDown() override { g_port_top[0] = saved_; }

    // Turns the dotted text into an SnmpOid and returns the SNMP error of the answer, with 0 as
    // the third argument.
    int ask(const char* object, SnmpValue* v) {
        SnmpOid o = oid(object);
        return epson_mib_answer(&o, v, 0);
    }
    // The expectations name the object on failure, but v.integer is returned even when they fail.
    int32_t integer(const char* object) {
        SnmpValue v;
        EXPECT_EQ(ask(object, &v), SNMP_NO_ERROR) << object;
        EXPECT_EQ(v.type, SNMP_INTEGER) << object;
        return v.integer;
    }

    ScriptPort port_;
    PeripheralIO* saved_ = nullptr;
};

// These three objects are asked for every state case, including the one where the state request
// fails.
constexpr const char* DEVICE_STATUS = "6.1.2.1.25.3.2.1.5.1";
constexpr const char* PRINTER_STATUS = "6.1.2.1.25.3.5.1.1.1";
constexpr const char* ERROR_STATE = "6.1.2.1.25.3.5.1.2.1";

TEST_F(EpsonAnswer, StateValueGivesHostResourcesAndAlertRow) {
    struct Case {
        int32_t state;  // -1: EPSON_REQ_STATE fails
        int device_status, printer_status;
        uint8_t error_bits;
        int alert_code;  // -1: no alert row
        const char* description;
    } cases[] = {
        // b0 = 0, b1 = 4: "Remove the paper", error bits offline + jammed.
        {0x00000400, 5, 1, 0x06, 8, "Remove the paper"},
        {0x00000105, 5, 1, 0x02, 1, "Paused"},                  // b0 = 5
        {static_cast<int32_t>(0xFFFFFF04), 2, 3, 0x00, 0, ""},  // b0 = 4, b1 = 255, h = 0xFFFF
        {0x00000100, 3, 4, 0x00, 4, "Unknown error"},           // b0 = 0, b1 = 1: row 12
        {0x00000001, 3, 4, 0x00, 1, "Turn off the printer"},    // b1 = 0: row 1
        {0x0001FF03, 3, 4, 0x80, 807, "Supply the paper"},      // b1 = 255, h = 1: row 14
        {0x00000602, 3, 4, 0x40, 808, "Supply the paper"},      // b1 = 6
        {-1, 0, 1, 0x00, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Clearing the table keeps the previous case's state from answering this one.
        port_.numbers.clear();
        // With the code left out, EPSON_REQ_STATE fails in the port and the answers fall back to
        // the last row's values.
        if (c.state != -1) port_.numbers[EPSON_REQ_STATE] = c.state;
        EXPECT_EQ(integer(DEVICE_STATUS), c.device_status);
        EXPECT_EQ(integer(PRINTER_STATUS), c.printer_status);
        SnmpValue v;
        // The error state is one octet of bits in every case, even when the state request fails.
        ASSERT_EQ(ask(ERROR_STATE, &v), SNMP_NO_ERROR);
        EXPECT_EQ(v.type, SNMP_OCTETS);
        ASSERT_EQ(v.length, 1);
        EXPECT_EQ(v.octets[0], c.error_bits);
        // Without an alert row, its alert code column answers noSuchName instead of a value.
        if (c.alert_code < 0) {
            EXPECT_EQ(ask("6.1.2.1.43.18.1.1.7.1.1", &v), SNMP_NO_SUCH_NAME);
            continue;
        }
        EXPECT_EQ(integer("6.1.2.1.43.18.1.1.7.1.1"), c.alert_code);
        // These four columns hold the same numbers in every row that exists; only the code and
        // description change with the state.
        EXPECT_EQ(integer("6.1.2.1.43.18.1.1.4.1.1"), 1);
        EXPECT_EQ(integer("6.1.2.1.43.18.1.1.5.1.1"), -1);
        EXPECT_EQ(integer("6.1.2.1.43.18.1.1.6.1.1"), -2);
        EXPECT_EQ(integer("6.1.2.1.43.18.1.1.9.1.1"), 0);
        ASSERT_EQ(ask("6.1.2.1.43.18.1.1.8.1.1", &v), SNMP_NO_ERROR);
        EXPECT_EQ(octets(v), c.description);
    }
}

TEST_F(EpsonAnswer, InputsOnlyOneToFive) {
    // Capacities are 1000 times the index, so input 5 reads 5000. Type texts are given only for
    // inputs 1 to 4.
    for (int x = 1; x <= 5; ++x) port_.numbers[EPSON_REQ_INPUT_MAX + x] = 1000 * x;
    port_.texts[EPSON_REQ_INPUT_TYPE + 1] = "Tractor front";
    port_.texts[EPSON_REQ_INPUT_TYPE + 2] = "Sheet feeder bin 1";
    port_.texts[EPSON_REQ_INPUT_TYPE + 3] = "Manual feed rear";
    port_.texts[EPSON_REQ_INPUT_TYPE + 4] = "Roll";
    // What lies behind other indexes must never be asked for an input.
    port_.numbers[EPSON_REQ_INPUT_MAX + 61] = 77;
    port_.texts[EPSON_REQ_INPUT_TYPE + 31] = "Tra";
    port_.texts[EPSON_REQ_INPUT_TYPE + 91] = "She";
    // The type column gives each input's text as a number: 7, 3, 5 and 1 for the four texts above.
    EXPECT_EQ(integer("6.1.2.1.43.8.2.1.2.1.1"), 7);
    EXPECT_EQ(integer("6.1.2.1.43.8.2.1.2.1.2"), 3);
    EXPECT_EQ(integer("6.1.2.1.43.8.2.1.2.1.3"), 5);
    EXPECT_EQ(integer("6.1.2.1.43.8.2.1.2.1.4"), 1);
    EXPECT_EQ(integer("6.1.2.1.43.8.2.1.9.1.5"), 5000);
    SnmpValue v;
    // Input 5 has a capacity but no type text, so only its type column fails.
    EXPECT_EQ(ask("6.1.2.1.43.8.2.1.2.1.5", &v), SNMP_NO_SUCH_NAME);  // request fails
    // Index 0, indexes past 5, an extra sub-identifier and index 300 are all refused without
    // asking the port.
    for (const char* o :
         {"6.1.2.1.43.8.2.1.2.1.0", "6.1.2.1.43.8.2.1.2.1.6", "6.1.2.1.43.8.2.1.2.1.31",
          "6.1.2.1.43.8.2.1.2.1.91", "6.1.2.1.43.8.2.1.9.1.61", "6.1.2.1.43.8.2.1.9.1.0",
          "6.1.2.1.43.8.2.1.2.1.1.1", "6.1.2.1.43.8.2.1.2.1.300"}) {
        SCOPED_TRACE(o);
        EXPECT_EQ(ask(o, &v), SNMP_NO_SUCH_NAME);
    }
    // operator[] adds a zero entry for a code never asked, so an unasked code reads 0 here.
    EXPECT_EQ(port_.asked[EPSON_REQ_INPUT_MAX + 61], 0);
    EXPECT_EQ(port_.asked[EPSON_REQ_INPUT_TYPE + 31], 0);
    EXPECT_EQ(port_.asked[EPSON_REQ_INPUT_TYPE + 91], 0);
}

TEST_F(EpsonAnswer, TextsOfThePort) {
    SnmpValue v;
    // The device id object answers the port's device_id text, and the next object answers its mdl.
    ASSERT_EQ(ask("6.1.4.1.1248.1.2.2.1.1.1.1.1", &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), port_.device_id);
    ASSERT_EQ(ask("6.1.4.1.1248.1.2.2.1.1.1.3.1", &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "LX-350");
    // The status reply of request 5; refused: noSuchName.
    EXPECT_EQ(ask("6.1.4.1.1248.1.2.2.1.1.1.4.1", &v), SNMP_NO_SUCH_NAME);
    port_.status = "@BDC ST\r\nST:04;\f";
    ASSERT_EQ(ask("6.1.4.1.1248.1.2.2.1.1.1.4.1", &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), port_.status);
    // Request 88: at most 6 bytes, and no more than the answer has.
    const char* firmware = "6.1.4.1.1248.1.2.2.2.1.1.2.1.1";
    // While texts lacks EPSON_REQ_FIRMWARE the port fails, and the object answers noSuchName.
    EXPECT_EQ(ask(firmware, &v), SNMP_NO_SUCH_NAME);
    port_.texts[EPSON_REQ_FIRMWARE] = "ABC";
    ASSERT_EQ(ask(firmware, &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "ABC");
    // Eight bytes from the port come out as the first six.
    port_.texts[EPSON_REQ_FIRMWARE] = "ABCDEFGH";
    ASSERT_EQ(ask(firmware, &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "ABCDEF");
    // This object answers the fixed text "other", with nothing asked of the port.
    ASSERT_EQ(ask("6.1.2.1.43.15.1.1.5.1.6", &v), SNMP_NO_ERROR);
    EXPECT_EQ(octets(v), "other");
    // Marker technology and interpreter.
    EXPECT_EQ(integer("6.1.2.1.43.10.2.1.3.1.1"), 7);
    port_.type_p = false;
    EXPECT_EQ(integer("6.1.2.1.43.10.2.1.3.1.1"), 6);
    // With no EPSON_REQ_LANGUAGE number the interpreter reads 5; once the port answers, its number
    // is passed on as it stands.
    EXPECT_EQ(integer("6.1.2.1.43.14.1.1.4.1.1"), 5);
    port_.numbers[EPSON_REQ_LANGUAGE] = 3;
    EXPECT_EQ(integer("6.1.2.1.43.14.1.1.4.1.1"), 3);
    // An object outside the answered set, or a fifth column under the Epson table, gives
    // noSuchName.
    EXPECT_EQ(ask("6.1.2.1.1.1.0", &v), SNMP_NO_SUCH_NAME);
    EXPECT_EQ(ask("6.1.4.1.1248.1.2.2.1.1.1.5.1", &v), SNMP_NO_SUCH_NAME);
}

TEST_F(EpsonAnswer, DeviceIdIsAValidObjectIdentifier) {
    // The twelve fixed bytes expected before the text's length byte, the same for every case.
    const std::string head("\x06\x0B\x2B\x06\x01\x04\x01\x89\x60\x01\x02\x01", 12);
    struct Case {
        int mode;  // -1: EPSON_REQ_MODE fails
        std::string model, text;
    } cases[] = {
        {1, "LX-350", "EmulatePrinterLX-350"},
        {3, "LX-350", "EmulateLX-350"},
        {-1, "LX-350", "LX-350"},
        {2, "Caf\xc3\xa9", "EmulateCaf??"},
        {4, std::string(63, 'M'), std::string(63, 'M')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        port_.numbers.clear();
        // Modes 1, 2 and 3 put a prefix before the model ("EmulatePrinter" for 1, "Emulate" for 2
        // and 3). Mode 4, and a failing mode request, leave the model bare.
        if (c.mode >= 0) port_.numbers[EPSON_REQ_MODE] = c.mode;
        snprintf(port_.mdl, sizeof port_.mdl, "%s", c.model.c_str());
        SnmpValue v;
        SnmpOid o = oid("6.1.2.1.25.3.2.1.4.1");
        ASSERT_EQ(epson_mib_answer(&o, &v, 0), SNMP_NO_ERROR);
        EXPECT_EQ(v.type, SNMP_OID);
        std::string got = octets(v);
        ASSERT_GE(got.size(), head.size() + 1);
        EXPECT_EQ(got.substr(0, head.size()), head);
        // The byte after the head is the text's length, 20 for "EmulatePrinterLX-350".
        EXPECT_EQ(static_cast<uint8_t>(got[head.size()]), c.text.size());
        EXPECT_EQ(got.substr(head.size() + 1), c.text);
        // Without the inner tag and length it must stay one object identifier.
        EXPECT_LE(got.size() - 2, static_cast<size_t>(SNMP_OID_MAX));
        // Every byte after the head stays below 0x80, so each byte is a whole sub-identifier.
        for (size_t i = head.size(); i < got.size(); ++i)
            EXPECT_LT(static_cast<uint8_t>(got[i]), 0x80) << i;
    }
}

}  // namespace
