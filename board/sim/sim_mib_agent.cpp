// The simulated printer's management objects and its two management codecs.
#include "board/sim/sim_mib_agent.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board/sim/sim_printer.h"
#include "board/wire.h"

namespace {

using Oid = std::vector<unsigned>;

// The two roots of the HP form: hp_to_oid turns a leading arc of 2 into PRINTER_MIB and 3 into
// HOST_RESOURCES, and oid_to_hp does the reverse.
const Oid PRINTER_MIB = {1, 3, 6, 1, 2, 1, 43};
const Oid HOST_RESOURCES = {1, 3, 6, 1, 2, 1, 25};
// Column prefixes to which with_alerts appends a row number, one row for each fault that is on.
const Oid ALERT_GROUP = {1, 3, 6, 1, 2, 1, 43, 18, 1, 1, 4, 1};
const Oid ALERT_CODE = {1, 3, 6, 1, 2, 1, 43, 18, 1, 1, 7, 1};
// The only Printer MIB object the constructor makes writable, so the only one of them an HP or
// SNMP set can change.
const Oid MAX_CAPACITY_1 = {1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 9, 1, 1};
// OSVA_TRAPS is the enterprise of every trap trap_pdu builds; the two tables below it take a
// column and then a row, as in join(OSVA_ALERTS, {2, r}).
const Oid OSVA_TRAPS = {1, 3, 6, 1, 4, 1, 4871, 4};
const Oid OSVA_ALERTS = {1, 3, 6, 1, 4, 1, 4871, 4, 1, 1};
const Oid OSVA_COUNTERS = {1, 3, 6, 1, 4, 1, 4871, 4, 2, 1};

// The rows of the `Osva` alert table: the faults, their texts and severity.
struct OsvaAlert {
    const char* fault;
    const char* description;
    long severity;
};
// Row r of the alert table is entry r-1; control maps "cover", "toner" and "paper" to rows 1, 2
// and 3 on its own, so this order must stay the same as that mapping.
const OsvaAlert OSVA_ALERT_ROWS[] = {
    {"cover", "Cover open", 3}, {"toner", "Toner low", 2}, {"paper", "Paper out", 3}};
struct OsvaCounter {
    const char* name;
    const char* unit;
};
// Three counter rows, filled in this order by the constructor; control's "counter" accepts only
// rows 1 to 3.
const OsvaCounter OSVA_COUNTER_ROWS[] = {
    {"Pages", "pages"}, {"Colour pages", "pages"}, {"Scans", "sheets"}};
// Once epson_objects has run, a set under EPSON_CARD is stored as sent, whatever its OID;
// EPSON_PRINTER holds the device ID and status texts.
const Oid EPSON_CARD = {1, 3, 6, 1, 4, 1, 1248, 1, 3};
const Oid EPSON_PRINTER = {1, 3, 6, 1, 4, 1, 1248, 1, 2, 2, 1, 1, 1};

// True when prefix is a leading part of o; an OID equal to prefix counts as under it.
bool under(const Oid& o, const Oid& prefix) {
    return o.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), o.begin());
}

// Returns a copy of a with the arcs of b appended; a itself is left as it was.
Oid join(const Oid& a, std::initializer_list<unsigned> b) {
    Oid o = a;
    o.insert(o.end(), b);
    return o;
}

// Dotted form for logs, as "1.3.6"; an empty OID gives an empty string.
std::string text(const Oid& o) {
    std::string s;
    for (unsigned v : o) {
        if (!s.empty()) s += '.';
        s += std::to_string(v);
    }
    return s;
}

// --- BER, in as few lines as the simulation needs ----------------------------------------

std::string ber_len(size_t n) {
    // Short form below 128, then 0x81 with one byte, otherwise 0x82 with two big-endian bytes: 300
    // gives 82 01 2C.
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    if (n < 0x100) return std::string("\x81") + static_cast<char>(n);
    std::string s("\x82");
    append_be16(s, static_cast<uint16_t>(n));
    return s;
}

// A shorthand for sim_ber_tlv, which takes a one-byte tag.
std::string tlv(int tag, const std::string& content) {
    return sim_ber_tlv(tag, content);
}

// Takes the low 32 bits big-endian, then drops any leading 0x00 whose next byte has its top bit
// clear and any leading 0xFF whose next byte has it set, which leaves the shortest two's
// complement form: 200 gives 00 C8, and -1 gives FF.
std::string ber_int(long v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
    while (s.size() > 1 && ((s[0] == 0 && !(s[1] & 0x80)) || (s[0] == '\xff' && (s[1] & 0x80))))
        s.erase(0, 1);
    return tlv(2, s);
}

// Needs at least two arcs, which parse_oid guarantees.
std::string ber_oid(const Oid& o) {
    std::string s(1, static_cast<char>(o[0] * 40 + o[1]));
    for (size_t i = 2; i < o.size(); ++i) {
        std::string part;
        unsigned v = o[i];
        // Later arcs go out in base 128, most significant group first, with 0x80 on every group
        // but the last: 300 gives 82 2C.
        part.insert(part.begin(), static_cast<char>(v & 0x7f));
        while (v >>= 7) part.insert(part.begin(), static_cast<char>(0x80 | (v & 0x7f)));
        s += part;
    }
    return tlv(6, s);
}

// One element at p: its tag and content; false when it runs past the end.
bool ber_next(const std::string& m, size_t* p, int* tag, std::string* content) {
    // Reads a one-byte tag and a short or long length, accepting only one or two length bytes; *p
    // moves past the element only on success.
    if (*p + 2 > m.size()) return false;
    *tag = static_cast<unsigned char>(m[*p]);
    size_t len = static_cast<unsigned char>(m[*p + 1]), at = *p + 2;
    if (len & 0x80) {
        int k = static_cast<int>(len & 0x7f);
        if (k < 1 || k > 2 || at + static_cast<size_t>(k) > m.size()) return false;
        len = 0;
        for (int i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(m[at++]);
    }
    if (at + len > m.size()) return false;
    *content = m.substr(at, len);
    *p = at + len;
    return true;
}

// Sign-extends from the first byte: FF 38 gives -200, while empty content gives 0.
long content_int(const std::string& c) {
    long v = !c.empty() && (c[0] & 0x80) ? -1 : 0;
    for (unsigned char b : c) v = (v << 8) | b;
    return v;
}

// Arcs are rebuilt from 7-bit groups; a group still marked as continuing at the end of the content
// is dropped.
Oid content_oid(const std::string& c) {
    Oid o;
    if (c.empty()) return o;
    o = {static_cast<unsigned>(static_cast<unsigned char>(c[0]) / 40),
         static_cast<unsigned>(static_cast<unsigned char>(c[0]) % 40)};
    unsigned v = 0;
    for (size_t i = 1; i < c.size(); ++i) {
        v = (v << 7) | (c[i] & 0x7f);
        if (!(c[i] & 0x80)) {
            o.push_back(v);
            v = 0;
        }
    }
    return o;
}

// --- HP's management form ------------------------------------------------------------------

// The channel form: 2 for the Printer MIB, 3 for Host Resources, then the rest.
bool hp_to_oid(const std::string& b, Oid* o) {
    // A byte below 0x80 is one arc, and a byte 0x80|k is followed by k big-endian bytes that form
    // one arc: 02 08 82 01 2C gives the Printer MIB with 8.300 after it.
    Oid ids;
    for (size_t i = 0; i < b.size();) {
        unsigned char c = static_cast<unsigned char>(b[i++]);
        if (c < 0x80) {
            ids.push_back(c);
        } else {
            size_t k = c & 0x7f;
            if (i + k > b.size()) return false;
            unsigned v = 0;
            for (size_t j = 0; j < k; ++j) v = (v << 8) | static_cast<unsigned char>(b[i++]);
            ids.push_back(v);
        }
    }
    // Fails on an empty form or an unknown root, as well as on a truncated multi-byte arc.
    if (ids.empty() || (ids[0] != 2 && ids[0] != 3)) return false;
    *o = ids[0] == 2 ? PRINTER_MIB : HOST_RESOURCES;
    o->insert(o->end(), ids.begin() + 1, ids.end());
    return true;
}

std::string oid_to_hp(const Oid& o) {
    // An OID that is not under the Printer MIB is labelled 3 whatever its root is; the arcs after
    // the seventh follow it.
    bool printer = o.size() >= 7 && Oid(o.begin(), o.begin() + 7) == PRINTER_MIB;
    std::string s(1, static_cast<char>(printer ? 2 : 3));
    for (size_t i = 7; i < o.size(); ++i) {
        if (o[i] < 0x80) {
            s += static_cast<char>(o[i]);
        } else {
            // An arc of 0x80 or more always takes the two-byte form, so only its low 16 bits are
            // kept.
            s += '\x82';
            append_be16(s, static_cast<uint16_t>(o[i]));
        }
    }
    return s;
}

// The low two bits of the type byte carry bits 8 and 9 of the length, the same way hp_answer reads
// a request's lengths, so up to 1023 bytes of data fit when the type's low bits are clear.
std::string hp_field(int type, const std::string& data) {
    return std::string(1, static_cast<char>(type | (data.size() >> 8))) +
           static_cast<char>(data.size() & 0xff) + data;
}

// Numbers drop their leading zero bytes but keep at least one, and gain a 0 byte in front when the
// top bit is set and fewer than four bytes remain: 200 gives 00 C8, and 0 gives 00. A raw value is
// never used here.
std::string hp_value(const SimMibAgent::Value& v) {
    if (v.text) return hp_field(0x0C, v.octets);
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!s.empty() || ((v.number >> shift) & 0xff) || shift == 0)
            s += static_cast<char>((v.number >> shift) & 0xff);
    if (s.size() < 4 && (s[0] & 0x80)) s.insert(s.begin(), '\0');
    return hp_field(0x08, s);
}

}  // namespace

// The tag is written as a single byte.
std::string sim_ber_tlv(int tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + ber_len(content.size()) + content;
}

// Moves one whole element, with its header, from the front of a stream buffer. While it is
// incomplete, pending is left as it was so that more bytes can be appended. A length with no
// length bytes or more than two can never be framed, so the buffer is cleared.
bool sim_ber_take(std::string* pending, std::string* element) {
    if (pending->size() < 2) return false;
    size_t len = static_cast<unsigned char>((*pending)[1]), head = 2;
    if (len & 0x80) {
        size_t k = len & 0x7f;
        if (k < 1 || k > 2) {
            pending->clear();
            return false;
        }
        if (pending->size() < 2 + k) return false;
        len = 0;
        for (size_t i = 0; i < k; ++i)
            len = (len << 8) | static_cast<unsigned char>((*pending)[2 + i]);
        head = 2 + k;
    }
    if (pending->size() < head + len) return false;
    *element = pending->substr(0, head + len);
    pending->erase(0, head + len);
    return true;
}

// Columns of both OSVA tables: 1 is the index, 2 the state or count, 3 a flag the host sets to 1
// to ask for traps, and 4 to 6 are texts or the severity.
SimMibAgent::SimMibAgent() {
    auto put_text = [&](const Oid& o, const std::string& s) {
        objects[o].text = true;
        objects[o].octets = s;
    };
    put_text(join(PRINTER_MIB, {5, 1, 1, 17, 1}), "SIM-SERIAL-0001");
    put_text(join(PRINTER_MIB, {5, 1, 1, 16, 1}), "Simulated printer");
    put_text(join(HOST_RESOURCES, {3, 2, 1, 3, 1}), "Simulated 1284.4 printer");
    objects[join(HOST_RESOURCES, {2, 2, 0})].number = 65536;
    objects[MAX_CAPACITY_1].number = 250;
    objects[MAX_CAPACITY_1].writable = true;
    objects[join(PRINTER_MIB, {8, 2, 1, 9, 1, 2})].number = 500;
    objects[join(PRINTER_MIB, {8, 2, 1, 9, 1, 3})].number = 100;
    for (unsigned r = 1; r <= 3; ++r) {
        const OsvaAlert& a = OSVA_ALERT_ROWS[r - 1];
        objects[join(OSVA_ALERTS, {1, r})].number = r;
        objects[join(OSVA_ALERTS, {2, r})].number = 0;
        // The flag column starts unset, so control sends no trap for a row until a set makes this
        // column 1.
        objects[join(OSVA_ALERTS, {3, r})].writable = true;
        put_text(join(OSVA_ALERTS, {4, r}), a.description);
        objects[join(OSVA_ALERTS, {5, r})].number = a.severity;
        put_text(join(OSVA_ALERTS, {6, r}), "");
        const OsvaCounter& c = OSVA_COUNTER_ROWS[r - 1];
        objects[join(OSVA_COUNTERS, {1, r})].number = r;
        objects[join(OSVA_COUNTERS, {2, r})].number = 0;
        objects[join(OSVA_COUNTERS, {3, r})].writable = true;
        put_text(join(OSVA_COUNTERS, {4, r}), c.name);
        put_text(join(OSVA_COUNTERS, {5, r}), c.unit);
        put_text(join(OSVA_COUNTERS, {6, r}), "");
    }
}

namespace {

// The table with the alert rows of the faults that are on.
std::map<Oid, SimMibAgent::Value> with_alerts(const SimMibAgent& a) {
    // Works on a copy, so alert rows never reach objects and a set cannot touch them. Rows are
    // packed: with only toner and paper on, toner is row 1 and paper row 2.
    auto t = a.objects;
    unsigned row = 1;
    auto alert = [&](bool on, long group, long code) {
        if (!on) return;
        t[join(ALERT_GROUP, {row})].number = group;
        t[join(ALERT_CODE, {row})].number = code;
        ++row;
    };
    alert(a.cover, 6, 3);      // coverOpen, filed under "cover"
    alert(a.toner, 11, 1104);  // markerTonerAlmostEmpty
    alert(a.paper, 8, 808);    // inputMediaSupplyEmpty
    return t;
}

}  // namespace

// A request is a command byte, a 10-bit object length in the low bits of byte 1 and in byte 2, the
// object in HP form and, for a set, a value field. The reply is command|0x80 and a status: 0 with
// fields, 0x83 for a bad or unknown object, 0x84 or 0x86 forced, 0x85 for a refused type. A silent
// agent gives an empty answer.
std::string SimMibAgent::hp_answer(const std::string& r) {
    if (silent || r.size() < 3) return "";
    int command = static_cast<unsigned char>(r[0]);
    size_t olen = ((static_cast<unsigned char>(r[1]) & 3) << 8) | static_cast<unsigned char>(r[2]);
    std::string reply(1, static_cast<char>(command | 0x80));
    Oid o;
    // The length is checked against the request before the object is cut from it.
    if (3 + olen > r.size() || !hp_to_oid(r.substr(3, olen), &o)) return reply + '\x83';
    auto table = with_alerts(*this);
    // Get and getnext read the table with alerts, so alert rows can be read but are made anew on
    // every request.
    if (command == 0x00) {
        auto it = table.find(o);
        log("hp get " + text(o) + (it == table.end() ? " -> none" : ""));
        if (it == table.end()) return reply + '\x83';
        std::string obj = oid_to_hp(o);
        return reply + '\0' + hp_field(0, obj) + hp_value(it->second);
    }
    if (command == 0x01) {
        // Both flags are spent by the next getnext, whatever its OID, and both are cleared; when
        // both are set, step's 0x84 wins.
        if (step_once || end_walk) {
            bool step = step_once;
            step_once = end_walk = false;
            log(std::string("hp getnext ") + text(o) + (step ? " -> 0x84" : " -> 0x86"));
            return reply + (step ? '\x84' : '\x86');
        }
        // The map orders OIDs by arcs, so upper_bound gives the next object and a walk from any
        // OID visits every later one.
        auto it = table.upper_bound(o);
        log("hp getnext " + text(o) + (it == table.end() ? " -> end" : " -> " + text(it->first)));
        if (it == table.end()) return reply + '\x86';
        return reply + '\0' + hp_field(0, oid_to_hp(it->first)) + hp_value(it->second);
    }
    // The value field starts right after the object: its type is in the top six bits, its length
    // in the low two bits and the next byte, and substr cuts it short if the request ends early.
    if (command == 0x04) {
        size_t at = 3 + olen;
        if (at + 2 > r.size()) return reply + '\x83';
        int type = static_cast<unsigned char>(r[at]) & 0xFC;
        size_t len =
            ((static_cast<unsigned char>(r[at]) & 3) << 8) | static_cast<unsigned char>(r[at + 1]);
        std::string data = r.substr(at + 2, len);
        // A refused type is reported even for an object that does not exist.
        if (refused_types.count(type)) {
            log("hp set " + text(o) + " type " + std::to_string(type) + " refused");
            return reply + '\x85';
        }
        auto it = objects.find(o);
        if (it == objects.end() || !it->second.writable || data.size() > 4) return reply + '\x83';
        long v = 0;
        // Read as unsigned big-endian, with no sign extension, unlike content_int.
        for (unsigned char b : data) v = (v << 8) | b;
        it->second.number = v;
        log("hp set " + text(o) + " type " + std::to_string(type) + " = " + std::to_string(v));
        return reply + '\0' + hp_field(0, oid_to_hp(o)) + hp_value(it->second);
    }
    return reply + '\x83';
}

// The message starts at the PDU itself, with a constructed context-class or private-class tag.
// Kinds 0, 1 and 3 are get, getnext and set; any other kind, or a malformed PDU, gives an empty
// answer. Only the first variable binding is read.
std::string SimMibAgent::snmp_answer(const std::string& m) {
    if (silent) return "";
    size_t p = 0, q = 0;
    int tag, t;
    std::string pdu, c;
    if (!ber_next(m, &p, &tag, &pdu)) return "";
    int kind = tag & 0x1F;
    if ((tag & 0xE0) != 0xA0 && (tag & 0xE0) != 0xE0) return "";
    if (kind != 0 && kind != 1 && kind != 3) return "";
    long id = 0;
    if (!ber_next(pdu, &q, &t, &c) || t != 2) return "";
    id = content_int(c);
    // Skips the error status and error index whatever their tags.
    for (int i = 0; i < 2; ++i)
        if (!ber_next(pdu, &q, &t, &c)) return "";
    std::string list, vb, name, value;
    size_t l = 0, v = 0;
    if (!ber_next(pdu, &q, &t, &list) || !ber_next(list, &l, &t, &vb) ||
        !ber_next(vb, &v, &t, &name) || t != 6)
        return "";
    // Where the value's TLV starts in the binding, so a set can echo the exact bytes it was sent.
    size_t value_start = v;
    int vtag = 0;
    if (!ber_next(vb, &v, &vtag, &value)) return "";
    Oid o = content_oid(name);
    auto table = with_alerts(*this);
    long status = 0;
    Oid answered = o;
    // A NULL value stays in the answer of any failed request.
    std::string out_value = tlv(5, "");
    // A raw value, from control's "value" or an Epson set, wins over text and number.
    auto encode = [](const Value& val) {
        return !val.raw.empty() ? val.raw : val.text ? tlv(4, val.octets) : ber_int(val.number);
    };
    std::string shown;  // a Set's value in the log
    if (kind == 0) {
        auto it = table.find(o);
        if (it == table.end())
            status = 2;
        else
            out_value = encode(it->second);
    } else if (kind == 1) {
        auto it = table.upper_bound(o);
        if (it == table.end())
            status = 2;
        else {
            answered = it->first;
            out_value = encode(it->second);
        }
    } else if (epson && under(o, EPSON_CARD)) {
        // Makes the object if it is absent and stores the value TLV as sent, so later gets return
        // those same bytes.
        Value& val = objects[o];
        val.raw = vb.substr(value_start);
        val.writable = true;
        out_value = val.raw;
        if (vtag == 2) {
            shown = std::to_string(content_int(value));
        } else if (vtag == 0x40 && value.size() == 4) {
            for (int i = 0; i < 4; ++i)
                shown += (i ? "." : "") + std::to_string(static_cast<unsigned char>(value[i]));
        } else {
            shown = "\"" + value + "\"";
        }
        if (on_set) on_set(o, val.raw);
    } else {
        auto it = objects.find(o);
        // Other sets change only an existing, writable object and take only an INTEGER; anything
        // else is answered with status 2.
        if (it == objects.end() || !it->second.writable || vtag != 2) {
            status = 2;
        } else {
            it->second.number = content_int(value);
            out_value = vb.substr(value_start);
        }
    }
    std::string head = "snmp ";
    // An Epson agent also logs the PDU's tag in hex.
    if (epson) {
        char t2[8];
        snprintf(t2, sizeof t2, "%02x ", tag);
        head += t2;
    }
    log(head +
        std::string(kind == 0   ? "get "
                    : kind == 1 ? "getnext "
                                : "set ") +
        text(o) + (shown.empty() ? "" : " = " + shown) + " -> " +
        (status ? "error " + std::to_string(status) : text(answered)) +
        (kind == 3 && !status && shown.empty() ? " = " + std::to_string(content_int(value)) : ""));
    // A GetResponse with the given id, the status, an error index of 1 on failure and 0 otherwise,
    // and a single binding.
    auto reply = [&](long rid) {
        return tlv(0xA2, ber_int(rid) + ber_int(status) + ber_int(status ? 1 : 0) +
                             tlv(0x30, tlv(0x30, ber_oid(answered) + out_value)));
    };
    std::string out;
    // One-shot: a reply with the previous request id goes out first, in the same answer. Only 7
    // bits are kept: id 5 gives 4, id 0 gives 127, and id 200 gives 71.
    if (old_id) {
        old_id = false;
        long before = (id + 127) & 0x7f;  // the id before this one
        // A short one is cut after its request id, as a printer that
        // failed the old request may answer.
        out = old_id_short ? tlv(0xA2, ber_int(before)) : reply(before);
        old_id_short = false;
        log("snmp old id sent first");
    }
    return out + reply(id);
}

void SimMibAgent::epson_objects(const std::string& device_id, const std::string& status) {
    // Setting epson changes how snmp_answer handles sets under EPSON_CARD and adds the tag to its
    // log lines.
    epson = true;
    auto number = [&](const Oid& o, long n) {
        objects[o].number = n;
        objects[o].writable = true;
    };
    auto textual = [&](const Oid& o, const std::string& t) {
        objects[o].text = true;
        objects[o].octets = t;
    };
    number(join(EPSON_CARD, {2, 1, 3, 1, 0}), 1);
    number(join(EPSON_CARD, {2, 1, 3, 2, 0}), 2);
    number(join(EPSON_CARD, {2, 1, 3, 3, 0}), 3);
    number(join(EPSON_CARD, {2, 1, 5, 1, 1, 0}), 0);
    textual(join(EPSON_PRINTER, {1, 1}), device_id);
    // An empty status text is replaced by a built-in one.
    textual(join(EPSON_PRINTER, {4, 1}),
            status.empty() ? "@BDC ST2\r\nST:04;ER:00;IQ:2A2A2A2A;" : status);
}

namespace {

// Unknown tags print their bytes as an unsigned big-endian number: tag 0x41 with 01 00 gives
// "TYPE65:256".
std::string value_text(int tag, const std::string& c) {
    switch (tag) {
        case 2:
            return "INTEGER:" + std::to_string(content_int(c));
        case 4:
            return "STRING:" + c;
        case 5:
            return "NULL";
        case 6:
            return "OID:" + text(content_oid(c));
        case 0x40: {
            std::string s = "IP:";
            for (size_t i = 0; i < c.size(); ++i) {
                if (i) s += '.';
                s += std::to_string(static_cast<unsigned char>(c[i]));
            }
            return s;
        }
        default: {
            unsigned long v = 0;
            for (unsigned char b : c) v = (v << 8) | b;
            return "TYPE" + std::to_string(tag) + ":" + std::to_string(v);
        }
    }
}

// Allows one leading dot and then numbers joined by single dots: ".1.3.6" gives 1.3.6. Any other
// character, a doubled dot or fewer than two arcs give an empty OID, which callers treat as
// invalid.
Oid parse_oid(const std::string& s) {
    Oid o;
    const char* p = s.c_str();
    if (*p == '.') ++p;
    while (*p) {
        char* end;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p) return {};
        o.push_back(static_cast<unsigned>(v));
        p = *end == '.' ? end + 1 : end;
        if (*end && *end != '.') return {};
    }
    return o.size() >= 2 ? o : Oid{};
}

}  // namespace

// An SNMPv1 Trap PDU with a NULL agent address and time stamp, generic trap 6 and the given
// specific number. Specific 3 picks the alert table and any other number the counter table.
// Columns 1, 2, 4 and 5 of the row are sent, and missing ones are skipped.
std::string SimMibAgent::trap_pdu(int specific, unsigned row) {
    const Oid& table = specific == 3 ? OSVA_ALERTS : OSVA_COUNTERS;
    std::string list;
    for (unsigned column : {1u, 2u, 4u, 5u}) {
        Oid o = join(table, {column, row});
        auto it = objects.find(o);
        if (it == objects.end()) continue;
        const Value& v = it->second;
        list += tlv(0x30, ber_oid(o) + (v.text ? tlv(4, v.octets) : ber_int(v.number)));
    }
    return tlv(0xA4, ber_oid(OSVA_TRAPS) + tlv(5, "") + ber_int(6) + ber_int(specific) +
                         tlv(5, "") + tlv(0x30, list));
}

// Builds "get|getnext|set <oid> [int|str|ip <value>]"; the fourth word takes the rest of the line,
// so a string may hold spaces. An unknown verb, a bad OID or a bad value gives an empty string.
std::string SimMibAgent::request_pdu(const std::string& args) {
    std::string words[4];
    size_t at = 0;
    for (std::string& w : words) {
        size_t b = args.find_first_not_of(' ', at);
        if (b == std::string::npos) break;
        size_t e = &w == &words[3] ? std::string::npos : args.find(' ', b);
        w = args.substr(b, e == std::string::npos ? std::string::npos : e - b);
        at = e == std::string::npos ? args.size() : e;
    }
    int tag = words[0] == "get"       ? 0xA0
              : words[0] == "getnext" ? 0xA1
              : words[0] == "set"     ? 0xA3
                                      : 0;
    Oid o = parse_oid(words[1]);
    if (!tag || o.empty()) return "";
    std::string value = tlv(5, "");
    if (tag == 0xA3) {
        if (words[2] == "int") {
            long long n = 0;
            if (!sim_number(words[3], INT32_MIN, UINT32_MAX, &n)) return "";
            value = ber_int(static_cast<long>(n));
        } else if (words[2] == "str") {
            value = tlv(4, words[3]);
        } else if (words[2] == "ip") {
            // An address is read with parse_oid and needs exactly four parts, each kept to its low
            // 8 bits.
            Oid q = parse_oid(words[3]);
            if (q.size() != 4) return "";
            std::string b;
            for (unsigned v : q) b += static_cast<char>(v & 0xff);
            value = tlv(0x40, b);
        } else {
            return "";
        }
    }
    // Advances before use and wraps within 0 to 32767.
    request_id = (request_id + 1) & 0x7fff;
    return tlv(tag, ber_int(request_id) + ber_int(0) + ber_int(0) +
                        tlv(0x30, tlv(0x30, ber_oid(o) + value)));
}

// Renders a message for the log as its tag, id, status, index and every binding; where parsing
// stops, " unreadable" is appended after what was read.
std::string SimMibAgent::describe(const std::string& m) {
    size_t p = 0, q = 0;
    int tag, t;
    std::string pdu, c;
    if (!ber_next(m, &p, &tag, &pdu)) return "unreadable";
    std::string out = "tag=" + std::to_string(tag);
    // The three fields after the PDU tag must each be INTEGERs.
    for (const char* name : {" id=", " status=", " index="}) {
        if (!ber_next(pdu, &q, &t, &c) || t != 2) return out + " unreadable";
        out += name + std::to_string(content_int(c));
    }
    std::string list;
    if (!ber_next(pdu, &q, &t, &list) || t != 0x30) return out + " unreadable";
    for (size_t l = 0; l < list.size();) {
        std::string vb, name, value;
        size_t v = 0;
        int vt;
        if (!ber_next(list, &l, &t, &vb) || !ber_next(vb, &v, &t, &name) ||
            !ber_next(vb, &v, &vt, &value))
            return out + " unreadable";
        // Appended piece by piece: `" " + std::string&&` trips GCC 12's
        // -Wrestrict false alarm in an -O3 build.
        out += ' ';
        out += text(content_oid(name));
        out += '=';
        out += value_text(vt, value);
    }
    return out;
}

// The first word is the command and the rest follows one space; an unknown command or a bad
// argument returns -1 and changes nothing.
int SimMibAgent::control(const std::string& args) {
    std::string cmd = args.substr(0, args.find(' '));
    std::string rest = args.size() > cmd.size() ? args.substr(cmd.size() + 1) : "";
    if (cmd == "fault") {
        std::string which = rest.substr(0, rest.find(' '));
        // Any " off" in the arguments turns the fault off; otherwise it is turned on.
        bool on = rest.find(" off") == std::string::npos;
        bool* flag = which == "cover"   ? &cover
                     : which == "toner" ? &toner
                     : which == "paper" ? &paper
                                        : nullptr;
        if (!flag) return -1;
        bool changed = *flag != on;
        *flag = on;
        unsigned row = which == "cover" ? 1 : which == "toner" ? 2 : 3;
        objects[join(OSVA_ALERTS, {2, row})].number = on ? 1 : 0;
        // The printer tells of a change only when the host asked for the row.
        if (changed && trap && objects[join(OSVA_ALERTS, {3, row})].number == 1) {
            log("trap alert " + std::to_string(row) + (on ? " on" : " off"));
            trap(trap_pdu(3, row));
        }
    } else if (cmd == "counter") {
        // "counter <row> <value>"
        size_t space = rest.find(' ');
        long long row = 0, value = 0;
        // Both numbers are checked before anything changes; a trap goes out on every set of the
        // count, changed or not.
        if (space == std::string::npos || !sim_number(rest.substr(0, space), 1, 3, &row) ||
            !sim_number(rest.substr(space + 1), 0, UINT32_MAX, &value))
            return -1;
        unsigned r = static_cast<unsigned>(row);
        long n = static_cast<long>(value);
        objects[join(OSVA_COUNTERS, {2, r})].number = n;
        if (trap && objects[join(OSVA_COUNTERS, {3, r})].number == 1) {
            log("trap counter " + std::to_string(r) + " " + std::to_string(n));
            trap(trap_pdu(4, r));
        }
    } else if (cmd == "refuse") {
        // "refuse <type>,<type>...": the value types a set is refused for;
        // none clears them.  A list with a word that is no type is refused
        // whole.
        std::set<int> types;
        // Commas and spaces both separate types, and an empty argument clears the list. hp_answer
        // compares against the type byte with its two low bits cleared.
        for (size_t at = 0; at < rest.size();) {
            size_t end = rest.find_first_of(", ", at);
            if (end == std::string::npos) end = rest.size();
            long long t = 0;
            if (!sim_number(rest.substr(at, end - at), 0, 255, &t)) return -1;
            types.insert(static_cast<int>(t));
            at = end + 1;
        }
        refused_types = types;
    } else if (cmd == "step") {
        // Both are one-shot flags spent by the next HP getnext.
        step_once = true;
    } else if (cmd == "endwalk") {
        end_walk = true;
    } else if (cmd == "oldid") {
        old_id = true;
        // "oldid short" sends the cut-down form; any other argument sends a full early reply.
        old_id_short = rest == "short";
    } else if (cmd == "silent") {
        // Any argument but "off", including none, silences both codecs.
        silent = rest != "off";
    } else if (cmd == "value") {
        // An object answered with the value TLV given in hexadecimal.
        size_t space = rest.find(' ');
        if (space == std::string::npos) return -1;
        Oid o = parse_oid(rest.substr(0, space));
        std::string raw;
        if (!sim_unhex(rest.substr(space + 1), &raw) || o.empty() || raw.empty()) return -1;
        // Only SNMP answers use the raw value; HP answers keep the object's text or number.
        objects[o].raw = raw;
    } else if (cmd == "pages") {
        long long n = 0;
        if (!sim_number(rest, 0, UINT32_MAX, &n)) return -1;
        // The object is made if it is absent, and keeps its other fields.
        objects[join(PRINTER_MIB, {10, 2, 1, 4, 1, 1})].number =
            static_cast<long>(n);  // prtMarkerLifeCount.1.1
    } else {
        return -1;
    }
    return 0;
}
