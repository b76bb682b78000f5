// The per-object MIB handlers over the real catalogue and two printer ports
// whose value requests answer from the input: numbers, texts of any length
// and failures, as a printer's monitor might.  Values of any type and length
// are set into the writable handler rows the input picks; then every row of
// every table is read.  Each answer must fit its row, and the rows of the
// standard MIBs must keep the syntax that the system tests' checker reads
// from the MIB modules (compiled in: tests/fuzz/mib_syntax.h).
//
// Input: a flags byte (bit 0 epson_monitor), a count of Sets (low 3 bits), each Set as row (2
// bytes), value type, length and content; the rest is what the ports answer: per request a kind
// byte (even: failure, else a number of 4 bytes or a text with a length byte), the command set of
// each port first.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/agent.h"
#include "snmp/mib.h"
#include "snmp/mib_handlers.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/mib_syntax.h"

namespace {

struct Script {
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    int byte() { return p < end ? *p++ : -1; }
};
Script s_script;

// A port that answers every value request from the script.
class ScriptPort : public PeripheralIO {
  public:
    explicit ScriptPort(int index) : PeripheralIO(0, index, "script") {
        type = PORT_TYPE_USB;
        connected = 1;
    }
    int request(int code, void* value) override {
        if (!value) return -1;
        int kind = s_script.byte();
        if (kind < 0 || !(kind & 1)) return -1;
        if (code == PORT_REQ_STATUS) {
            *static_cast<uint32_t*>(value) = static_cast<uint32_t>(number());
            return 0;
        }
        if (code == PORT_REQ_DEVICE_ID) return PeripheralIO::request(code, value);
        auto* v = static_cast<PortValue*>(value);
        if (kind & 2) {  // a text: written within the caller's size, its length as told
            int n = s_script.byte();
            if (n < 0) return -1;
            int k = 0;
            for (; k < n && v->text && k < v->size - 1; ++k) {
                int c = s_script.byte();
                v->text[k] = static_cast<char>(c < 0 ? 'x' : c);
            }
            if (v->text && v->size > 0) v->text[k] = 0;
            v->length = kind & 4 ? n : k;  // sometimes a length the text does not have
            return 0;
        }
        v->number = number();
        return 0;
    }

  private:
    static int32_t number() {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(s_script.byte());
        return static_cast<int32_t>(n);
    }
};

ScriptPort* s_ports[2];

std::string dotted(const uint8_t* c, int n) {
    std::string out = "1.3";
    const uint8_t* p = c + 1;
    const uint8_t* end = c + n;
    while (p < end) {
        int64_t v = oid_get_subid(&p, end);
        if (v < 0) break;
        out += "." + std::to_string(v);
    }
    return out;
}

// The standard column of an object, or nullptr.
const MibSyntaxRow* syntax_of(const std::string& object) {
    std::string o = object;
    for (;;) {
        for (int i = 0; i < g_mib_syntax_rows; ++i)
            if (o == g_mib_syntax[i].oid) return &g_mib_syntax[i];
        size_t dot = o.rfind('.');
        if (dot == std::string::npos || dot < 12) return nullptr;
        o.erase(dot);
    }
}

bool within(const MibSyntaxRow& s, int64_t v) {
    const int64_t* n = g_mib_syntax_numbers + s.first;
    if (s.limit == 'e') {
        for (int i = 0; i < s.count; ++i)
            if (n[i] == v) return true;
        return false;
    }
    if (s.limit == 'a' || s.count == 0) return true;
    for (int i = 0; i + 1 < s.count; i += 2)
        if (v >= n[i] && v <= n[i + 1]) return true;
    return false;
}

// A value the row answered: within the row, and within the standard's syntax.
void check_answer(const MibSubtree& st, const MibVar& row, const SnmpValue& v) {
    FUZZ_CHECK(v.length >= 0 && v.length < SNMP_VALUE_MAX);
    if (snmp_is_integer_type(row.type)) {
        FUZZ_CHECK(v.type == row.type && v.length == 4);
    } else if (row.type == SNMP_ROW_TEXT) {
        FUZZ_CHECK(v.type == SNMP_OCTETS && v.length <= (row.size ? row.size - 1 : 0));
        FUZZ_CHECK(v.octets[v.length] == 0);
    } else if (row.type == SNMP_OCTETS) {
        FUZZ_CHECK(v.length <= row.size);
    } else if (row.type == SNMP_IPADDRESS) {
        FUZZ_CHECK(v.length == 4);
    }
    static std::unordered_map<const MibVar*, const MibSyntaxRow*> known;
    auto at = known.find(&row);
    if (at == known.end()) {
        std::vector<uint8_t> c(st.prefix, st.prefix + st.prefix_length);
        c.insert(c.end(), row.suffix, row.suffix + row.suffix_length);
        at = known.emplace(&row, syntax_of(dotted(c.data(), static_cast<int>(c.size())))).first;
    }
    const MibSyntaxRow* s = at->second;
    if (!s) return;
    uint8_t tag = v.type;
    if (s->kind == SNMP_INTEGER || s->kind == SNMP_COUNTER || s->kind == SNMP_GAUGE ||
        s->kind == SNMP_TIMETICKS) {
        FUZZ_CHECK(tag == s->kind);
        int64_t n = tag == SNMP_INTEGER ? static_cast<int64_t>(v.integer)
                                        : static_cast<int64_t>(static_cast<uint32_t>(v.integer));
        if (!within(*s, n)) fprintf(stderr, "%s = %lld\n", s->oid, static_cast<long long>(n));
        FUZZ_CHECK(within(*s, n));
    } else if (s->kind == SNMP_OCTETS) {
        FUZZ_CHECK(tag == SNMP_OCTETS || tag == SNMP_RAW);
        if (!within(*s, v.length)) fprintf(stderr, "%s: %d bytes\n", s->oid, v.length);
        FUZZ_CHECK(within(*s, v.length));
    } else {
        FUZZ_CHECK(tag == s->kind);
    }
}

// The writable rows with a handler, in registry and table order.
std::vector<std::pair<MibSubtree*, MibVar*>> writable() {
    std::vector<std::pair<MibSubtree*, MibVar*>> out;
    for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
        for (int i = 0; i < st->count; ++i) {
            MibVar& row = st->table[i];
            if (row.handler && (row.access == MIB_READ_WRITE || row.access == MIB_WRITE_ONLY))
                out.emplace_back(st, &row);
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_board_root();
    std::ofstream(root + "/proc/product_params")
        << "product_name=Test Server\ndefault_name=PS-0815\nprinter_ports=2\n"
           "device_types=UU\nusb_ports_phy=2\n";
    product_params_read(&g_product);
    editions_init();
    editions_select();
    params_defaults_load();
    params_init();
    ports_reset();
    g_port_count = 2;
    for (int i = 0; i < 2; ++i) {
        s_ports[i] = new ScriptPort(i);
        g_port_top[i] = g_port_physical[i] = s_ports[i];
    }
    mib_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    static const std::vector<std::pair<MibSubtree*, MibVar*>> rows = writable();
    g_params.epson_monitor = data[0] & 1;
    int sets = data[1] & 7;
    const uint8_t* p = data + 2;
    const uint8_t* end = data + size;
    // The command sets first: they name the interpreters.
    for (ScriptPort* port : s_ports) {
        size_t n = p < end ? *p++ : 0;
        if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
        if (n > sizeof port->cmd - 1) n = sizeof port->cmd - 1;
        memcpy(port->cmd, p, n);
        port->cmd[n] = 0;
        snprintf(port->mdl, sizeof port->mdl, "%.*s", static_cast<int>(n),
                 reinterpret_cast<const char*>(p));
        p += n;
    }
    static const uint8_t TYPES[] = {SNMP_INTEGER, SNMP_OCTETS, SNMP_RAW,     SNMP_IPADDRESS,
                                    SNMP_OID,     SNMP_NULL,   SNMP_COUNTER, SNMP_TIMETICKS};
    for (int k = 0; k < sets && end - p >= 4; ++k) {
        size_t which = get_be16(p) % rows.size();
        uint8_t type = TYPES[p[2] % sizeof TYPES];
        int length = p[3] * 2 + (p[2] >> 7);  // 0..511
        p += 4;
        SnmpValue v;
        v.type = type;
        if (snmp_is_integer_type(type)) {
            v.length = 4;
            for (int i = 0; i < 4; ++i) v.integer = v.integer << 8 | (p < end ? *p++ : 0);
        } else {
            int n = length < end - p ? length : static_cast<int>(end - p);
            memcpy(v.octets, p, static_cast<size_t>(n));
            p += n;
            v.length = static_cast<int16_t>(length);  // a length the content may lack
        }
        auto [st, row] = rows[which];
        g_mib_printer = k & 1;
        int r = mib_var_write(row, &v);
        FUZZ_CHECK(r >= SNMP_NO_ERROR && r <= SNMP_GEN_ERR);
    }
    s_script.p = p;
    s_script.end = end;
    for (int printer = 0; printer < 2; ++printer)
        for (MibSubtree* st = g_mib_registry; st->prefix_length; ++st)
            for (int i = 0; i < st->count; ++i) {
                MibVar& row = st->table[i];
                if (row.access == MIB_HIDDEN || row.access == MIB_WRITE_ONLY) continue;
                g_mib_printer = printer;
                SnmpValue v;
                if (mib_var_read(&row, &v) == SNMP_NO_ERROR) check_answer(*st, row, v);
            }
    return 0;
}
