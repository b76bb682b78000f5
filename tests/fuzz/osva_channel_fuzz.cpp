// Bytes of a printer's SNMP channels: the input is cut into channel reads
// (each piece led by a byte that gives its size), read back as bare PDUs by
// port_channel_read_ber, and every PDU goes through the answer of "OSVA
// SNMPD" (the printer origin, over a small MIB with objects inside and
// outside the printer's view) and through printer_trap_to_mail.  Every PDU
// lies within the reader's buffer; every answer is a whole GetResponse of at
// most the channel's 992 bytes of varbinds, and values come only from objects
// under 1.3.6.1.4.1.4871.3.
#include <cstring>

#include "core/param_record.h"
#include "core/param_table.h"
#include "ports/peripheral_io.h"
#include "services/notify.h"
#include "snmp/agent.h"
#include "snmp/printer_channels.h"
#include "snmp/printer_traps.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint8_t VIEW[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 3};
constexpr uint8_t OUTSIDE[] = {0x2B, 6, 1, 4, 1, 0xA6, 0x07, 4, 1};

// Three objects in the printer's view, one behind it (4871.4.1).
struct Object {
    SnmpOid oid;
    SnmpValue value;
};
Object g_objects[4];

int compare(const SnmpOid& a, const SnmpOid& b) {
    size_t n = a.length < b.length ? a.length : b.length;
    int r = memcmp(a.content, b.content, n);
    return r ? r : static_cast<int>(a.length) - static_cast<int>(b.length);
}

int get(SnmpOid* o, SnmpValue* v, int) {
    for (Object& x : g_objects)
        if (compare(*o, x.oid) == 0) {
            *v = x.value;
            return SNMP_NO_ERROR;
        }
    return SNMP_NO_SUCH_NAME;
}

int getnext(SnmpOid* o, SnmpValue* v, int) {
    for (Object& x : g_objects)
        if (compare(*o, x.oid) < 0) {
            *o = x.oid;
            *v = x.value;
            return SNMP_NO_ERROR;
        }
    return SNMP_NO_SUCH_NAME;
}

int set(SnmpOid* o, SnmpValue* v, int) {
    FUZZ_CHECK(v->length >= 0 && v->length <= SNMP_VALUE_MAX);
    return get(o, v, 0);
}

constexpr SnmpMib FUZZ_MIB = {get, getnext, set};

int check_mail(MailSession*, const char*, BufDesc subject, BufDesc, const char*) {
    FUZZ_CHECK(subject.length >= 0 && subject.length < NOTIFY_SUBJECT_MAX);
    return 1;
}

// A port whose channel gives the input piece by piece.
class FuzzPort : public PeripheralIO {
  public:
    FuzzPort() : PeripheralIO(0, 0, "fuzz") {}
    const uint8_t* at = nullptr;
    const uint8_t* end = nullptr;
    int read_channel(int, uint8_t* dst, int size, Tick) override {
        if (at >= end) return -1;
        int piece = *at++;
        if (piece == 0) return 0;  // a wait that ended with nothing
        if (piece > end - at) piece = static_cast<int>(end - at);
        if (piece > size) piece = size;
        memcpy(dst, at, static_cast<size_t>(piece));
        at += piece;
        return piece;
    }
};

void setup() {
    params_defaults_load();
    for (int i = 0; i < 4; ++i) {
        Object& x = g_objects[i];
        const uint8_t* base = i < 3 ? VIEW : OUTSIDE;
        size_t n = i < 3 ? sizeof VIEW : sizeof OUTSIDE;
        memcpy(x.oid.content, base, n);
        x.oid.content[n] = static_cast<uint8_t>(i + 1);
        x.oid.length = static_cast<uint8_t>(n + 1);
        x.value.type = i == 1 ? SNMP_OCTETS : SNMP_INTEGER;
        x.value.length = i == 1 ? 500 : 4;
        if (i == 1) memset(x.value.octets, 'x', 500);
        x.value.integer = i * 1000;
    }
    snmp_use_mib(&FUZZ_MIB);
    ParamRecord& p = g_params;
    p.pp[0].panel = 1;
    p.nf_mail_pr1 = 1;
    p.nf_mail_addr1 = "one@example.org";
    p.nf[0].mail_list1 = "1,2,3";
    p.nf[0].mAccPCnt1 = 1;
    p.nf[0].mAccPCntIdx1 = 1;
    notify_use_mailer(check_mail);
}

void check_answer(const uint8_t* p, int length) {
    const uint8_t* end = p + length;
    uint32_t len = 0;
    int n = ber_decode_header(p, end, SNMP_PDU_RESPONSE, &len);
    FUZZ_CHECK(n && p + n + len == end);
    p += n;
    int32_t word = 0, status = 0;
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK((n = ber_decode_integer(p, end, &word, nullptr)));
        if (i == 1) status = word;
        p += n;
    }
    FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_SEQUENCE, &len)) && p + n + len == end);
    FUZZ_CHECK(len <= SNMP_CHANNEL_RESPONSE_MAX);
    p += n;
    while (p < end) {
        FUZZ_CHECK((n = ber_decode_header(p, end, SNMP_SEQUENCE, &len)));
        const uint8_t* vb_end = p + n + len;
        p += n;
        FUZZ_CHECK((n = ber_decode_header(p, vb_end, SNMP_OID, &len)));
        // Only the printer's view is answered with values; an error names
        // the object asked for.
        FUZZ_CHECK(status != 0 || (len >= sizeof VIEW && memcmp(p + n, VIEW, sizeof VIEW) == 0));
        p = vb_end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size > 8192) return 0;
    FuzzPort port;
    port.at = data;
    port.end = data + size;
    static uint8_t buffer[PRINTER_PDU_MAX];
    static uint8_t answer[PRINTER_PDU_MAX];
    PrinterPduReader reader{buffer};
    for (int pdus = 0; pdus < 64; ++pdus) {
        int n = port_channel_read_ber(&port, 1, &reader, 1);
        if (n < 0) break;
        if (n == 0) continue;
        FUZZ_CHECK(n <= PRINTER_PDU_MAX && reader.have <= PRINTER_PDU_MAX);
        int action = 0;
        int a = osva_answer_pdu(0, buffer, n, answer, &action);
        FUZZ_CHECK(a >= 0 && a <= PRINTER_PDU_MAX);
        if (a > 0) check_answer(answer, a);
        int r = printer_trap_to_mail(0, buffer, n);
        FUZZ_CHECK(r == 0 || r == 1);
    }
    return 0;
}
