// The Epson printer's management objects worked out from its port.
#include "snmp/epson_answer.h"

#include <cstdio>
#include <cstring>

#include "ports/epson_status.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/ber.h"

namespace {

// BER contents of the objects answered, without their last sub-identifiers
// where those vary.
constexpr uint8_t EPSON_DEVICE[] = {0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 2, 2, 1, 1, 1};  // + n.1
// Each array is compared byte for byte with an SnmpOid's BER content, so any sub-identifier of 128
// or more has to be written here in its multi-byte base-128 form.
constexpr uint8_t EPSON_FIRMWARE[] = {0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 2, 2, 2, 1, 1, 2, 1, 1};
constexpr uint8_t INPUT_TYPE[] = {0x2B, 6, 1, 2, 1, 43, 8, 2, 1, 2, 1};  // + x
constexpr uint8_t INPUT_MAX[] = {0x2B, 6, 1, 2, 1, 43, 8, 2, 1, 9, 1};   // + x
constexpr uint8_t MARKER_TECH[] = {0x2B, 6, 1, 2, 1, 43, 10, 2, 1, 3, 1, 1};
constexpr uint8_t INTERPRETER[] = {0x2B, 6, 1, 2, 1, 43, 14, 1, 1, 4, 1, 1};
constexpr uint8_t DEVICE_STATUS[] = {0x2B, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1};
constexpr uint8_t PRINTER_STATUS[] = {0x2B, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1};
constexpr uint8_t ERROR_STATE[] = {0x2B, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1};
constexpr uint8_t DEVICE_ID[] = {0x2B, 6, 1, 2, 1, 25, 3, 2, 1, 4, 1};
constexpr uint8_t CHANNEL_TYPE[] = {0x2B, 6, 1, 2, 1, 43, 15, 1, 1, 5, 1, 6};
// epson_mib_answer accepts any 12-byte content that starts with these 9 bytes and reads byte 9 as
// the column, so the column, the 1 and the index must each fit in one byte.
constexpr uint8_t ALERT_ENTRY[] = {0x2B, 6, 1, 2, 1, 43, 18, 1, 1};  // + column + 1 + index
// hrDeviceID's value: an inner OBJECT IDENTIFIER head, then the text's length and text.
constexpr uint8_t DEVICE_ID_HEAD[] = {0x06, 0x0B, 0x2B, 6, 1, 4, 1, 0x89, 0x60, 1, 2, 1};

// Needs an exact match of length and bytes; a longer object with the same start does not match.
template <size_t N>
bool is(const SnmpOid* oid, const uint8_t (&object)[N]) {
    return oid->length == N && memcmp(oid->content, object, N) == 0;
}

// The object is prefix + one more sub-identifier below 128: that one, else -1.
template <size_t N>
int last_of(const SnmpOid* oid, const uint8_t (&prefix)[N]) {
    // Needs exactly one byte past the prefix; a byte with its top bit set would begin a multi-byte
    // sub-identifier, so it gives -1 and the caller goes on to its later checks.
    if (oid->length != N + 1 || memcmp(oid->content, prefix, N) != 0) return -1;
    return oid->content[N] < 0x80 ? oid->content[N] : -1;
}

int answer_integer(SnmpValue* value, int32_t n) {
    value->type = SNMP_INTEGER;
    value->length = 4;
    value->integer = n;
    return SNMP_NO_ERROR;
}

int answer_octets(SnmpValue* value, const void* data, size_t n) {
    // Clamps to 511 bytes so the NUL at octets[n] stays inside the 512-byte array; a 600-byte
    // reply goes out as its first 511 bytes.
    if (n > SNMP_VALUE_MAX - 1) n = SNMP_VALUE_MAX - 1;
    value->type = SNMP_OCTETS;
    memcpy(value->octets, data, n);
    value->octets[n] = 0;
    value->length = static_cast<int16_t>(n);
    return SNMP_NO_ERROR;
}

int epson_answer_text(SnmpValue* value, const char* text) {
    return answer_octets(value, text, strlen(text));
}

// A port outside 0..PORT_MAX-1 gives null, which epson_mib_answer turns into noSuchName.
PeripheralIO* top(int port) {
    return port >= 0 && port < PORT_MAX ? g_port_top[port] : nullptr;
}

// Port value request with a number answer: 0 with *out, -1 when it fails.
int ask_number(PeripheralIO* p, int code, int32_t* out) {
    PortValue v;
    v.no_wait = 1;
    if (p->request(code, &v) != 0) return -1;
    *out = v.number;
    return 0;
}

// Port value request with a text answer into text (size bytes, NUL ended):
// its length, or -1.
int ask_text(PeripheralIO* p, int code, char* text, int size) {
    PortValue v;
    v.text = text;
    v.size = size;
    v.no_wait = 1;
    text[0] = 0;
    if (p->request(code, &v) != 0) return -1;
    // A negative length counts as empty, and a length of size or more is cut to size - 1 so the
    // NUL fits; with size 64, a reported 64 becomes 63.
    int n = v.length < 0 ? 0 : v.length < size ? v.length : size - 1;
    text[n] = 0;
    return n;
}

int status_reply(PeripheralIO* p, SnmpValue* value) {
    uint8_t reply[EPSON_REPLY_SIZE];
    // A failed request or a negative reply length answers noSuchName; a length beyond the capacity
    // is clamped before copying.
    BufDesc d{reply, 0, static_cast<int32_t>(sizeof reply), reply, 0};
    if (p->request(PORT_REQ_EPSON_STATUS, &d) != 0 || d.length < 0) return SNMP_NO_SUCH_NAME;
    int n = d.length < d.capacity ? d.length : d.capacity;
    return answer_octets(value, reply, static_cast<size_t>(n));
}

int device_id_answer(PeripheralIO* p, SnmpValue* value) {
    int32_t mode = 0;
    const char* prefix = "";
    if (ask_number(p, EPSON_REQ_MODE, &mode) == 0)
        prefix = mode == 1 ? "EmulatePrinter" : mode == 2 || mode == 3 ? "Emulate" : "";
    char text[SNMP_OID_MAX];
    // snprintf returns the untruncated length, which can exceed the buffer, so n is clamped below
    // before it is used as a count.
    int n = snprintf(text, sizeof text, "%s%s", prefix, p->mdl);
    if (n < 0) n = 0;
    // The content stays within an object identifier's 126 bytes, so the
    // length byte stays below 0x80; every text byte is one sub-identifier.
    constexpr int room = SNMP_OID_MAX - static_cast<int>(sizeof DEVICE_ID_HEAD) + 2 - 1;
    if (n > room) n = room;
    if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;
    value->type = SNMP_OID;
    memcpy(value->octets, DEVICE_ID_HEAD, sizeof DEVICE_ID_HEAD);
    uint8_t* t = value->octets + sizeof DEVICE_ID_HEAD;
    // The byte after the head is the text's length, followed by one byte per character.
    t[0] = static_cast<uint8_t>(n);
    for (int i = 0; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        t[1 + i] = c > 0x7F ? '?' : c;
    }
    // The head, one length byte and n text bytes.
    value->length = static_cast<int16_t>(sizeof DEVICE_ID_HEAD + 1 + n);
    return SNMP_NO_ERROR;
}

int alert_answer(int column, bool known, const EpsonState& s, SnmpValue* value) {
    if (!known) return SNMP_NO_SUCH_NAME;
    // The status code built from b0, b1 and the high half selects the alert row; columns 2, 3, 7
    // and 8 come from that row, 4 to 6 are fixed, and any other column answers 0.
    const EpsonAlert& a = g_epson_alerts[epson_status_code(s.b0, s.b1, s.high)];
    switch (column) {
        case 2:
            return answer_integer(value, a.severity);
        case 3:
            return answer_integer(value, a.training);
        case 4:
            return answer_integer(value, 1);
        case 5:
            return answer_integer(value, -1);
        case 6:
            return answer_integer(value, -2);
        case 7:
            return answer_integer(value, a.code);
        case 8:
            return epson_answer_text(value, a.description);
        default:
            return answer_integer(value, 0);
    }
}

}  // namespace

// For example, 0x01020304 gives b0 4, b1 3, b2 2, b3 1 and high 0x0102.
EpsonState epson_state_split(uint32_t state) {
    EpsonState s;
    s.b0 = static_cast<int>(state & 0xff);
    s.b1 = static_cast<int>((state >> 8) & 0xff);
    s.b2 = static_cast<int>((state >> 16) & 0xff);
    s.b3 = static_cast<int>((state >> 24) & 0xff);
    s.high = static_cast<int>(state >> 16);
    return s;
}

int epson_mib_answer(SnmpOid* oid, SnmpValue* value, int port) {
    PeripheralIO* p = top(port);
    if (!p || !oid || !value) return SNMP_NO_SUCH_NAME;

    // 1.3.6.1.4.1.1248.1.2.2.1.1.1.n.1
    int n = -1;
    // The content must be the 13-byte prefix plus exactly two bytes, n and then 1. An n byte of
    // 128 or more matches none of cases 1 to 4 and falls through.
    if (oid->length == sizeof EPSON_DEVICE + 2 &&
        memcmp(oid->content, EPSON_DEVICE, sizeof EPSON_DEVICE) == 0 &&
        oid->content[sizeof EPSON_DEVICE + 1] == 1)
        n = oid->content[sizeof EPSON_DEVICE];
    switch (n) {
        case 1:
            return epson_answer_text(value, p->device_id);
        case 2:
        case 3:
            return epson_answer_text(value, p->mdl);
        case 4:
            return status_reply(p, value);
        default:
            break;
    }
    if (is(oid, EPSON_FIRMWARE)) {
        char text[64];
        int k = ask_text(p, EPSON_REQ_FIRMWARE, text, sizeof text);
        if (k < 0) return SNMP_NO_SUCH_NAME;
        // Only the first six characters of the firmware text are answered.
        return answer_octets(value, text, static_cast<size_t>(k < 6 ? k : 6));
    }
    // Inputs 1 to 5 only: other indexes would reach unrelated requests.
    int x = last_of(oid, INPUT_TYPE);
    if (x >= 0) {
        if (x < 1 || x > 5) return SNMP_NO_SUCH_NAME;
        char text[64];
        // The request code is offset by the input number, so input 3 asks EPSON_REQ_INPUT_TYPE +
        // 3.
        if (ask_text(p, EPSON_REQ_INPUT_TYPE + x, text, sizeof text) < 0) return SNMP_NO_SUCH_NAME;
        // The first three letters choose 7, 3 or 5; any other text, including an empty one, gives
        // 1.
        int kind = strncmp(text, "Tra", 3) == 0   ? 7
                   : strncmp(text, "She", 3) == 0 ? 3
                   : strncmp(text, "Man", 3) == 0 ? 5
                                                  : 1;
        return answer_integer(value, kind);
    }
    x = last_of(oid, INPUT_MAX);
    if (x >= 0) {
        int32_t capacity = 0;
        if (x < 1 || x > 5 || ask_number(p, EPSON_REQ_INPUT_MAX + x, &capacity) != 0)
            return SNMP_NO_SUCH_NAME;
        return answer_integer(value, capacity);
    }
    if (is(oid, MARKER_TECH)) return answer_integer(value, p->is_type_p() ? 7 : 6);
    if (is(oid, INTERPRETER)) {
        int32_t language = 0;
        // A failed language request answers 5.
        return answer_integer(value,
                              ask_number(p, EPSON_REQ_LANGUAGE, &language) == 0 ? language : 5);
    }
    if (is(oid, CHANNEL_TYPE)) return epson_answer_text(value, "other");
    if (is(oid, DEVICE_ID)) return device_id_answer(p, value);

    // The remaining objects all share one EPSON_REQ_STATE request; when it fails, known is false
    // and raw stays 0.
    bool state_object =
        is(oid, DEVICE_STATUS) || is(oid, PRINTER_STATUS) || is(oid, ERROR_STATE) ||
        (oid->length == 12 && memcmp(oid->content, ALERT_ENTRY, sizeof ALERT_ENTRY) == 0);
    if (!state_object) return SNMP_NO_SUCH_NAME;
    int32_t raw = 0;
    bool known = ask_number(p, EPSON_REQ_STATE, &raw) == 0;
    EpsonState s = epson_state_split(static_cast<uint32_t>(raw));
    // Offline means b0 is 5, or b0 is 0 with b1 other than 1.
    bool offline = s.b0 == 5 || (s.b0 == 0 && s.b1 != 1);
    if (is(oid, DEVICE_STATUS)) {
        if (!known) return answer_integer(value, 0);
        if (offline) return answer_integer(value, 5);
        // With a known, online state, b2 and b3 both 0xFF give 2; anything else gives 3.
        return answer_integer(value, s.b2 == 0xff && s.b3 == 0xff ? 2 : 3);
    }
    if (is(oid, PRINTER_STATUS)) {
        // For example, b0 0 with b1 1 answers 4, b0 4 answers 3, and an unknown state answers 1.
        if (!known || s.b0 == 5) return answer_integer(value, 1);
        if (s.b0 == 4) return answer_integer(value, 3);
        if (s.b0 == 0) return answer_integer(value, s.b1 == 1 ? 4 : 1);
        return answer_integer(value, 4);
    }
    if (is(oid, ERROR_STATE)) {
        uint8_t bits = 0;
        // A one-byte bit mask that stays 0 when the state is unknown; for example, b0 5 with b1 4
        // gives 0x02 | 0x04 = 0x06.
        if (known) {
            if (offline) bits |= 0x02;
            if (s.b1 == 4)
                bits |= 0x04;
            else if (s.b1 == 2)
                bits |= 0x08;
            else if (s.b1 == 6)
                bits |= 0x40;
            if (s.b3 == 0 && s.b2 == 1) bits |= 0x80;
        }
        return answer_octets(value, &bits, 1);
    }
    // Only an alert entry gets here; content[9] is the column byte that follows ALERT_ENTRY's 9
    // bytes.
    return alert_answer(oid->content[9], known, s, value);
}
