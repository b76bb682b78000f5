// Datagrams to the SNMP agent's message parser, over a small test MIB in
// place of the engine (a few objects of every kind, one of them read-only,
// one answering a long text).  Every answer it builds must parse as a
// GetResponse and stay within the 1368 bytes the agent promises.
#include <cstring>
#include <memory>

#include "core/param_record.h"
#include "snmp/agent.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Object {
    uint8_t last;  // 1.3.6.1.4.1.4871.2.<last>
    SnmpValue value;
    bool read_only;
};
Object g_objects[6];
constexpr uint8_t PREFIX[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 2};

// Byte order of the object's content against the test object's.
int compare(const SnmpOid* o, const Object& x) {
    uint8_t c[sizeof PREFIX + 1];
    memcpy(c, PREFIX, sizeof PREFIX);
    c[sizeof PREFIX] = x.last;
    size_t n = o->length < sizeof c ? o->length : sizeof c;
    int r = memcmp(o->content, c, n);
    return r ? r : static_cast<int>(o->length) - static_cast<int>(sizeof c);
}

// The object itself, or with next the first one after it.
Object* find(const SnmpOid* o, bool next) {
    for (Object& x : g_objects) {
        int r = compare(o, x);
        if (next ? r < 0 : r == 0) return &x;
    }
    return nullptr;
}

int mib_get_test(SnmpOid* o, SnmpValue* v, int index) {
    FUZZ_CHECK(index >= 0 && index <= 7);
    Object* x = find(o, false);
    if (!x) return SNMP_NO_SUCH_NAME;
    *v = x->value;
    return SNMP_NO_ERROR;
}

int mib_getnext_test(SnmpOid* o, SnmpValue* v, int index) {
    FUZZ_CHECK(index >= 0 && index <= 7);
    Object* x = find(o, true);
    if (!x) return SNMP_NO_SUCH_NAME;
    memcpy(o->content, PREFIX, sizeof PREFIX);
    o->content[sizeof PREFIX] = x->last;
    o->length = sizeof PREFIX + 1;
    *v = x->value;
    return SNMP_NO_ERROR;
}

int mib_set_test(SnmpOid* o, SnmpValue* v, int index) {
    FUZZ_CHECK(index >= 0 && index <= 7);
    FUZZ_CHECK(v->length >= 0 && v->length <= SNMP_VALUE_MAX);
    Object* x = find(o, false);
    if (!x) return SNMP_NO_SUCH_NAME;
    if (x->read_only) return SNMP_READ_ONLY;
    if (x->value.type != v->type) return SNMP_BAD_VALUE;
    return SNMP_NO_ERROR;  // the stored values stay as they are
}

constexpr SnmpMib FUZZ_MIB = {mib_get_test, mib_getnext_test, mib_set_test};

void setup() {
    const uint8_t types[] = {SNMP_INTEGER,   SNMP_OCTETS, SNMP_COUNTER,
                             SNMP_IPADDRESS, SNMP_RAW,    SNMP_OID};
    for (int i = 0; i < 6; ++i) {
        Object& x = g_objects[i];
        x.last = static_cast<uint8_t>(i + 1);
        x.value.type = types[i];
        x.read_only = i == 2;
        if (snmp_is_integer_type(types[i])) {
            x.value.length = 4;
            x.value.integer = -12345 * i;
        } else if (types[i] == SNMP_OID) {
            x.value.length = sizeof PREFIX;
            memcpy(x.value.octets, PREFIX, sizeof PREFIX);
        } else {
            x.value.length = types[i] == SNMP_IPADDRESS ? 4 : types[i] == SNMP_RAW ? 512 : 300;
            memset(x.value.octets, 'x', static_cast<size_t>(x.value.length));
        }
    }
    snmp_use_mib(&FUZZ_MIB);
    g_params.passwd = "";
    g_params.nf_trap_ip1.name = "";
    g_params.nf_trap_ip2.name = "";
}

// The varbind list of a request the agent answered (past the message and
// PDU headers and the three integers): its first byte and its length.
int request_list(const uint8_t* p, const uint8_t* end, const uint8_t** list) {
    uint32_t len = 0;
    int n = ber_decode_header(p, end, SNMP_SEQUENCE, &len);
    FUZZ_CHECK(n);
    p += n;
    int32_t word = 0;
    FUZZ_CHECK((n = ber_decode_integer(p, end, &word, nullptr)));
    p += n;
    int size = SNMP_COMMUNITY_MAX + 1;
    FUZZ_CHECK((n = ber_decode_octets(p, end, nullptr, &size)));
    p += n;
    FUZZ_CHECK(p < end && (n = ber_decode_header(p, end, p[0], &len)));
    p += n;
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK((n = ber_decode_integer(p, end, &word, nullptr)));
        p += n;
    }
    FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_SEQUENCE, &len)) && p + n + len == end);
    *list = p + n;
    return static_cast<int>(len);
}

// Walks a GetResponse: every element within its parent, the end exact.  An
// error answer carries the request's varbind list byte for byte.
void check_response(const uint8_t* p, int length, const uint8_t* asked, int asked_length) {
    const uint8_t* end = p + length;
    uint32_t len = 0;
    int n = ber_decode_header(p, end, SNMP_SEQUENCE, &len);
    FUZZ_CHECK(n && p + n + len == end);
    p += n;
    int32_t word = 0;
    FUZZ_CHECK((n = ber_decode_integer(p, end, &word, nullptr)) && word == 0);
    p += n;
    int size = SNMP_COMMUNITY_MAX + 1;
    FUZZ_CHECK((n = ber_decode_octets(p, end, nullptr, &size)));
    p += n;
    FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_PDU_RESPONSE, &len)) && p + n + len == end);
    p += n;
    int32_t status = 0;
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK((n = ber_decode_integer(p, end, &word, nullptr)));
        if (i == 1) status = word;
        p += n;
    }
    FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_SEQUENCE, &len)) && p + n + len == end);
    p += n;
    if (status != 0) {
        FUZZ_CHECK(len == static_cast<uint32_t>(asked_length) && memcmp(p, asked, len) == 0);
        return;
    }
    while (p < end) {
        FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_SEQUENCE, &len)));
        const uint8_t* vb_end = p + n + len;
        p += n;
        FUZZ_CHECK((n = ber_decode_header(p, vb_end, SNMP_OID, &len)) && len >= 1);
        p += n + len;
        // One value element of a type that goes out (512 raw octets leave as
        // an OCTET STRING longer than the agent itself takes in).
        FUZZ_CHECK(p < vb_end && (snmp_is_integer_type(p[0]) || p[0] == SNMP_OCTETS ||
                                  p[0] == SNMP_NULL || p[0] == SNMP_OID || p[0] == SNMP_IPADDRESS));
        FUZZ_CHECK((n = ber_decode_length(p + 1, vb_end, &len)) && p + 1 + n + len == vb_end);
        p = vb_end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size > 2048) return 0;  // a datagram read by the agent is at most this long
    // The datagram in a heap block of exactly its size.
    auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) memcpy(copy.get(), data, size);
    SnmpRequest req;
    req.datagram.data = copy.get();
    req.datagram.length = static_cast<int32_t>(size);
    snmp_parse_message(&req);
    if (req.message_length) {
        FUZZ_CHECK(req.message_length > 0 && req.message_length <= SNMP_RESPONSE_MAX);
        const uint8_t* asked = nullptr;
        int asked_length = request_list(copy.get(), copy.get() + size, &asked);
        check_response(req.message, req.message_length, asked, asked_length);
    }
    return 0;
}
