// The mDNS message codec: the device's records into compressed messages, and
// received messages read against the device's names.
#include "net/mdns_codec.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "board/wire.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "ports/port_manager.h"

BonjourService g_bonjour_services[MDNS_SERVICES] = {
    {"_printer", 515, {}, {}, 0}, {"_pdl-datastream", 9100, {}, {}, 0},
    {"_ipp", 631, {}, {}, 0},     {"_ipps", 443, {}, {}, 0},
    {"_http", 80, {}, {}, 0},
};
uint16_t g_bonjour_raw_ports[PORT_MAX];
uint8_t g_mdns_body[MDNS_BODY_MAX];

namespace {

constexpr int SERVICE_HTTP = 4;
constexpr int SERVICE_PDL = 1;

// Offsets (from the start of the message, header included) of the name parts
// written in the current message; MDNS_UNWRITTEN when not yet written.
struct MdnsCompress {
    uint16_t instance[MDNS_SERVICES][PORT_MAX];
    uint16_t service[MDNS_SERVICES];
    uint16_t host, tcp, local, types;
    uint8_t ptr_question[MDNS_SERVICES];  // a PTR question of the row is in the message
};

// The state of one build: where the next byte goes and in which message.
struct MdnsWriter {
    BonjourResponder* r;
    int pos;
    int msg;
    bool full;  // a write did not fit: the record is taken back
    bool stop;  // no further record fits: the build ends
    MdnsCompress table;
};

void bonjour_compress_reset(MdnsCompress* t) {
    for (auto& row : t->instance)
        for (auto& e : row) e = MDNS_UNWRITTEN;
    for (auto& e : t->service) e = MDNS_UNWRITTEN;
    t->host = t->tcp = t->local = t->types = MDNS_UNWRITTEN;
    memset(t->ptr_question, 0, sizeof t->ptr_question);
}

void put_bytes(MdnsWriter* w, const void* data, int n) {
    if (w->full || n > MDNS_BODY_MAX - w->pos) {
        w->full = true;
        return;
    }
    memcpy(g_mdns_body + w->pos, data, static_cast<size_t>(n));
    w->pos += n;
}

void put8(MdnsWriter* w, uint8_t v) {
    put_bytes(w, &v, 1);
}

void put16(MdnsWriter* w, uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    put_bytes(w, b, 2);
}

void put32(MdnsWriter* w, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    put_bytes(w, b, 4);
}

uint16_t offset_in_message(const MdnsWriter* w) {
    return static_cast<uint16_t>(MDNS_HEADER_SIZE + w->pos - w->r->msgs[w->msg].start);
}

// One label, cut to 63 bytes at a character boundary; the bytes written.
int bonjour_put_label(MdnsWriter* w, const char* text) {
    char label[MDNS_LABEL_MAX + 1];
    size_t n = mdns_copy_cut(label, sizeof label, text, MDNS_LABEL_MAX);
    put8(w, static_cast<uint8_t>(n));
    put_bytes(w, label, static_cast<int>(n));
    return static_cast<int>(n) + 1;
}

// Writes a pointer to a part written before (1, the name ends here), or
// notes where the part starts now (0, the caller writes it).
int put_part(MdnsWriter* w, uint16_t* slot) {
    if (*slot != MDNS_UNWRITTEN) {
        put16(w, static_cast<uint16_t>(0xC000 | *slot));
        return 1;
    }
    *slot = offset_in_message(w);
    return 0;
}

// The owner or target name of a record: the host name (service 5), the
// service type name (bit PTR) or the instance name.
void bonjour_put_name(MdnsWriter* w, uint8_t bit, int port, int service) {
    MdnsCompress& t = w->table;
    if (service == MDNS_HOST) {
        if (put_part(w, &t.host)) return;
        bonjour_put_label(w, w->r->host);
    } else {
        if (bit != MDNS_PTR) {
            if (put_part(w, &t.instance[service][port])) return;
            bonjour_put_label(w, w->r->names[port]);
        }
        if (put_part(w, &t.service[service])) return;
        bonjour_put_label(w, g_bonjour_services[service].label);
        if (put_part(w, &t.tcp)) return;
        bonjour_put_label(w, "_tcp");
    }
    if (put_part(w, &t.local)) return;
    bonjour_put_label(w, "local");
    put8(w, 0);
}

// "_services._dns-sd._udp.local", the service type enumeration's name.
void put_types_name(MdnsWriter* w) {
    MdnsCompress& t = w->table;
    if (put_part(w, &t.types)) return;
    bonjour_put_label(w, "_services");
    bonjour_put_label(w, "_dns-sd");
    bonjour_put_label(w, "_udp");
    if (put_part(w, &t.local)) return;
    bonjour_put_label(w, "local");
    put8(w, 0);
}

// A record's TTL as it goes out: 0 in a goodbye, at most 10 s towards a
// legacy querier, which keeps it in an ordinary DNS cache that never hears
// of a change.
uint32_t ttl_of(uint32_t ttl, int flags) {
    if (flags & MDNS_W_GOODBYE) return 0;
    return (flags & MDNS_W_LEGACY) && ttl > MDNS_TTL_LEGACY ? MDNS_TTL_LEGACY : ttl;
}

void start_message(MdnsWriter* w, int index) {
    MdnsMessage& m = w->r->msgs[index];
    memset(m.count, 0, sizeof m.count);
    m.start = w->pos;
    m.length = 0;
    w->msg = index;
    bonjour_compress_reset(&w->table);
}

// Before a record: 0 when no record may be written any more; else the
// current message (a new one once it has grown past 1200 bytes).
bool record_room(MdnsWriter* w) {
    if (w->stop) return false;
    MdnsMessage& m = w->r->msgs[w->msg];
    if (w->pos - m.start > MDNS_SPLIT) {
        if (w->msg + 1 >= MDNS_MESSAGES) {
            w->stop = true;
            return false;
        }
        m.length = w->pos - m.start;
        start_message(w, w->msg + 1);
    }
    return true;
}

// Writes one record with write(); a record that does not fit whole is taken
// back (bytes and compression entries) and ends the build.  1 when written.
template <class Body>
bool write_record(MdnsWriter* w, int section, Body body) {
    if (!record_room(w)) return false;
    int pos = w->pos;
    MdnsCompress table = w->table;
    body();
    if (w->full) {
        w->pos = pos;
        w->table = table;
        w->full = false;
        w->stop = true;
        return false;
    }
    ++w->r->msgs[w->msg].count[section];
    return true;
}

// Fills in the 16-bit data length written as 0 at at.
void end_rdata(MdnsWriter* w, int at) {
    if (w->full) return;
    put_be16(g_mdns_body + at, static_cast<uint16_t>(w->pos - at - 2));
}

int type_of_bit(uint8_t bit) {
    switch (bit) {
        case MDNS_SRV:
            return MDNS_TYPE_SRV;
        case MDNS_PTR:
            return MDNS_TYPE_PTR;
        case MDNS_TXT:
            return MDNS_TYPE_TXT;
        case MDNS_A:
            return MDNS_TYPE_A;
        default:
            return MDNS_TYPE_ANY;
    }
}

// One record of a service instance (or its question form); sent holds the
// bits written for the instance in this pass.
void service_record(MdnsWriter* w, int service, int port, uint8_t bit, int flags, uint8_t sent) {
    BonjourService& row = g_bonjour_services[service];
    bonjour_put_name(w, bit, port, service);
    put16(w, static_cast<uint16_t>(type_of_bit(bit)));
    uint16_t cls = 1;
    if (bit != MDNS_PTR && (flags & MDNS_W_FLUSH)) cls |= 0x8000;
    put16(w, cls);
    if (flags & MDNS_W_QUESTION) return;
    // Answers and announcements (never probes) are what peers may hold.
    if ((flags & (MDNS_W_FLUSH | MDNS_W_LEGACY)) && !(flags & MDNS_W_GOODBYE)) {
        w->r->announced[service] |= static_cast<uint8_t>(1u << port);
        memcpy(w->r->announced_names[port], w->r->names[port], MDNS_NAME_SIZE);
    }
    put32(w, ttl_of(bit == MDNS_PTR ? MDNS_TTL_PTR : MDNS_TTL_OTHER, flags));
    int at = w->pos;
    put16(w, 0);
    if (bit == MDNS_PTR) {
        bonjour_put_name(w, MDNS_SRV, port, service);
        if (flags & MDNS_W_ADDITIONAL)
            row.additional[port] |= ((MDNS_SRV | MDNS_TXT) & ~sent) | MDNS_A;
    } else if (bit == MDNS_TXT) {
        int n =
            bonjour_txt_record(g_mdns_body + w->pos, MDNS_BODY_MAX - w->pos, service, port, w->r);
        if (n < 0)
            w->full = true;
        else
            w->pos += n;
    } else if (bit == MDNS_SRV) {
        put16(w, 0);  // priority
        put16(w, 0);  // weight
        put16(w, bonjour_service_port(service, port));
        bonjour_put_name(w, 0, 0, MDNS_HOST);
        if (flags & MDNS_W_ADDITIONAL) row.additional[port] |= MDNS_A;
    }
    end_rdata(w, at);
}

void a_record(MdnsWriter* w, int flags) {
    bonjour_put_name(w, 0, 0, MDNS_HOST);
    put16(w, MDNS_TYPE_A);
    put16(w, static_cast<uint16_t>((flags & MDNS_W_FLUSH) ? 0x8001 : 1));
    if (flags & MDNS_W_QUESTION) return;
    put32(w, ttl_of(MDNS_TTL_OTHER, flags));
    put16(w, 4);
    uint32_t address = g_params.ip_addr;  // network order
    put_bytes(w, &address, 4);
}

void clear_additional_a() {
    for (auto& row : g_bonjour_services)
        for (auto& b : row.additional) b &= static_cast<uint8_t>(~MDNS_A);
}

// The service type enumeration: a shared PTR record per type that is due,
// naming "<type>._tcp.local" (or one question for them all).  Like browse
// answers these never go out at once, nor as additional records.
void put_types(MdnsWriter* w, int section, int flags) {
    if (flags & (MDNS_W_ADD_PASS | MDNS_W_IMMEDIATE)) return;
    for (int s = 0; s < MDNS_SERVICES; ++s) {
        BonjourService& row = g_bonjour_services[s];
        if (!row.type_pending) continue;
        if (!bonjour_type_active(s)) {
            row.type_pending = 0;
            continue;
        }
        if (flags & MDNS_W_QUESTION) {
            write_record(w, section, [&] {
                put_types_name(w);
                put16(w, MDNS_TYPE_PTR);
                put16(w, 1);
            });
            return;
        }
        if (!(flags & MDNS_W_LEGACY)) row.type_pending = 0;
        write_record(w, section, [&] {
            put_types_name(w);
            put16(w, MDNS_TYPE_PTR);
            put16(w, 1);
            put32(w, ttl_of(MDNS_TTL_PTR, flags));
            int at = w->pos;
            put16(w, 0);
            bonjour_put_name(w, MDNS_PTR, 0, s);
            end_rdata(w, at);
        });
    }
}

// The marked records of every service and port into one section.
void bonjour_put_service_records(MdnsWriter* w, int section, int flags) {
    const bool add_pass = flags & MDNS_W_ADD_PASS;
    if (add_pass) flags &= ~MDNS_W_ADDITIONAL;
    const int ports = params_printer_ports();
    bool want_a = false;
    for (int s = 0; s < MDNS_SERVICES; ++s) {
        BonjourService& row = g_bonjour_services[s];
        for (int p = 0; p < ports; ++p) {
            if (!bonjour_service_active(s, p)) continue;
            uint8_t bits;
            if (add_pass) {
                bits = row.additional[p];
            } else {
                row.additional[p] = 0;
                bits = row.pending[p];
            }
            if (!bits) continue;
            if (flags & MDNS_W_IMMEDIATE) {
                if (bits & MDNS_BROWSE) continue;
                bits &= static_cast<uint8_t>(~MDNS_PTR);
            }
            if (!add_pass && !(flags & (MDNS_W_QUESTION | MDNS_W_LEGACY))) {
                row.pending[p] &= static_cast<uint8_t>(~(bits & 0x7F));
                if (row.pending[p] == MDNS_BROWSE) row.pending[p] = 0;
            }
            for (uint8_t bit = MDNS_SRV; bit <= MDNS_HOST_A; bit = static_cast<uint8_t>(bit << 1)) {
                if (!(bits & bit)) continue;
                if (bit == MDNS_A || bit == MDNS_HOST_A) {
                    want_a = true;
                    continue;
                }
                if (bit == MDNS_ANY && !(flags & MDNS_W_QUESTION)) continue;
                if (bit == MDNS_PTR && (flags & MDNS_W_QUESTION)) {
                    // One PTR question names every port of the row.
                    if (w->table.ptr_question[s]) continue;
                    if (write_record(w, section,
                                     [&] { service_record(w, s, p, bit, flags, bits); }))
                        w->table.ptr_question[s] = 1;
                    continue;
                }
                write_record(w, section, [&] { service_record(w, s, p, bit, flags, bits); });
            }
        }
    }
    put_types(w, section, flags);
    if (want_a && write_record(w, section, [&] { a_record(w, flags); }) &&
        (flags & MDNS_W_ADDITIONAL))
        clear_additional_a();
}

// Every PTR record that went out, with TTL 0, under the name it went out with.
void bonjour_put_goodbye(MdnsWriter* w) {
    BonjourResponder* r = w->r;
    char names[PORT_MAX][MDNS_NAME_SIZE];
    memcpy(names, r->names, sizeof names);
    memcpy(r->names, r->announced_names, sizeof names);
    for (int s = 0; s < MDNS_SERVICES; ++s)
        for (int p = 0; p < PORT_MAX; ++p)
            if (r->announced[s] & (1u << p))
                write_record(w, MDNS_ANSWER, [&] {
                    service_record(w, s, p, MDNS_PTR, MDNS_W_FLUSH | MDNS_W_GOODBYE, MDNS_PTR);
                });
    memcpy(r->names, names, sizeof names);
}

// Closes the build: the last message's length and the number of messages
// that hold anything.
int mdns_finish(MdnsWriter* w) {
    BonjourResponder* r = w->r;
    r->msgs[w->msg].length = w->pos - r->msgs[w->msg].start;
    int count = 0;
    for (int i = 0; i <= w->msg; ++i) {
        const uint16_t* c = r->msgs[i].count;
        if (c[0] + c[1] + c[2] + c[3] > 0) count = i + 1;
    }
    r->msg_count = count;
    return count;
}

void writer_start(MdnsWriter* w, BonjourResponder* r) {
    w->r = r;
    w->pos = 0;
    w->full = false;
    w->stop = false;
    start_message(w, 0);
}

bool label_equal(const uint8_t* label, const char* text) {
    size_t n = label[0];
    if (strlen(text) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(label[1 + i]) != tolower(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Our own labels are the texts cut to 63 bytes, as bonjour_put_label writes them.
bool label_equal_cut(const uint8_t* label, const char* text) {
    char cut[MDNS_LABEL_MAX + 1];
    mdns_copy_cut(cut, sizeof cut, text, MDNS_LABEL_MAX);
    return label_equal(label, cut);
}

// 1 for "_services._dns-sd._udp.local".
bool types_name(const uint8_t* name) {
    for (const char* label : {"_services", "_dns-sd", "_udp", "local"}) {
        if (!name[0] || !label_equal(name, label)) return false;
        name += 1 + name[0];
    }
    return name[0] == 0;
}

// The service row of a browse name's labels at name (service, "_tcp",
// "local", end), else -1.
int mdns_service_of(const uint8_t* name) {
    const uint8_t* tcp = name + 1 + name[0];
    if (!tcp[0] || !label_equal(tcp, "_tcp")) return -1;
    const uint8_t* local = tcp + 1 + tcp[0];
    if (!local[0] || !label_equal(local, "local") || local[1 + local[0]] != 0) return -1;
    for (int s = 0; s < MDNS_SERVICES; ++s)
        if (label_equal(name, g_bonjour_services[s].label)) return s;
    return -1;
}

}  // namespace

// --- Service rows ------------------------------------------------------------------------

int bonjour_service_active(int service, int port) {
    if (port < 0 || port >= params_printer_ports()) return 0;
    if (service == SERVICE_HTTP && port == 0) return 1;
    return port_model(port)[0] != '\0';
}

int bonjour_type_active(int service) {
    for (int p = 0; p < params_printer_ports(); ++p)
        if (bonjour_service_active(service, p)) return 1;
    return 0;
}

void bonjour_service_mark(int service, uint8_t bits, int port, int set) {
    BonjourService& row = g_bonjour_services[service];
    for (int p = 0; p < PORT_MAX; ++p) {
        if (port != MDNS_ALL_PORTS && p != port) continue;
        if (set) {
            row.pending[p] |= bits;
        } else {
            row.pending[p] &= static_cast<uint8_t>(~bits);
            if (row.pending[p] == MDNS_BROWSE) row.pending[p] = 0;
        }
    }
}

uint16_t bonjour_service_port(int service, int port) {
    if (service == SERVICE_PDL && port >= 0 && port < PORT_MAX) return g_bonjour_raw_ports[port];
    return g_bonjour_services[service].port;
}

size_t mdns_copy_cut(char* out, size_t out_size, const char* text, size_t max) {
    if (out_size == 0) return 0;
    size_t n = strnlen(text, out_size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return mdns_utf8_cut(out, max);
}

size_t mdns_utf8_cut(char* text, size_t max) {
    size_t n = strlen(text);
    if (n <= max) return n;
    n = max;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text[n] = '\0';
    return n;
}

// --- TXT data ------------------------------------------------------------------------------

int bonjour_txt_record(uint8_t* out, int size, int service, int port, const BonjourResponder* r) {
    int n = 0;
    bool fits = true;
    auto add = [&](const char* fmt, auto... args) {
        char text[512];
        snprintf(text, sizeof text, fmt, args...);
        size_t len = mdns_utf8_cut(text, MDNS_TXT_STRING_MAX);
        if (!fits || static_cast<int>(len) + 1 > size - n) {
            fits = false;
            return;
        }
        out[n++] = static_cast<uint8_t>(len);
        memcpy(out + n, text, len);
        n += static_cast<int>(len);
    };
    const char* model = port_model(port);
    if (service == SERVICE_HTTP || !model[0]) {
        if (size < 1) return -1;
        out[0] = 0;
        return 1;
    }
    const char* maker = port_maker(port);
    const char* cmd = port_cmd(port);
    add("%s", "txtvers=1");
    add("%s", "qtotal=1");
    bool ps = strstr(cmd, "PostScript"), pdf = strstr(cmd, "PDF");
    if (ps)
        add("pdl=application/postscript,application/vnd.hp-PCL,application/vnd.hp-PCLXL%s",
            pdf ? ",application/pdf" : "");
    else if (pdf)
        add("%s", "pdl=application/pdf");
    else
        add("%s", "pdl=raw");
    if (service == 0) add("rp=lp%d", port + 1);
    if (service == 2 || service == 3) add("rp=ipp/lp%d", port + 1);
    add("ty=%s %s", maker, model);
    add("product=(%s)", model);
    add("usb_MFG=%s", maker);
    add("usb_MDL=%s", model);
    add("priority=%d", 10 * (service + 1));
    add("adminurl=http://%s.local.", r->host);
    const char* note = g_params.sys_descr ? g_params.sys_descr : "";
    if (note[0]) add("note=%s", note);
    add("%s", "Transparent=T");
    add("%s", "Binary=T");
    return fits ? n : -1;
}

// --- Message sets ----------------------------------------------------------------------------

int bonjour_build_message(BonjourResponder* r, int kind) {
    if (kind == MDNS_KIND_HOST_PROBE) return bonjour_build_host_probe(r);
    if (kind == MDNS_KIND_SERVICE_PROBE) return bonjour_build_service_probe(r);
    MdnsWriter w;
    writer_start(&w, r);
    const int F = MDNS_W_FLUSH, ADD = MDNS_W_ADDITIONAL;
    switch (kind) {
        case MDNS_KIND_IMMEDIATE:
            bonjour_put_service_records(&w, MDNS_ANSWER, F | ADD | MDNS_W_IMMEDIATE);
            bonjour_put_service_records(&w, MDNS_ADDITIONAL_SECTION,
                                        F | ADD | MDNS_W_IMMEDIATE | MDNS_W_ADD_PASS);
            break;
        case MDNS_KIND_ANNOUNCE:
            bonjour_put_service_records(&w, MDNS_ANSWER, F);
            break;
        case MDNS_KIND_GOODBYE:
            bonjour_put_goodbye(&w);
            break;
        case MDNS_KIND_DELAYED:
            bonjour_put_service_records(&w, MDNS_ANSWER, F | ADD);
            bonjour_put_service_records(&w, MDNS_ADDITIONAL_SECTION, F | ADD | MDNS_W_ADD_PASS);
            break;
        default:
            break;
    }
    return mdns_finish(&w);
}

void bonjour_marks_save(const BonjourResponder* r, MdnsMarks* out) {
    memcpy(out->rows, g_bonjour_services, sizeof out->rows);
    out->response_time = r->response_time;
}

void bonjour_marks_restore(BonjourResponder* r, const MdnsMarks* in) {
    memcpy(g_bonjour_services, in->rows, sizeof in->rows);
    r->response_time = in->response_time;
}

int bonjour_build_legacy(BonjourResponder* r, const uint8_t* query, int length) {
    if (length < MDNS_HEADER_SIZE) return 0;
    const int questions = get_be16(query + 4);
    if (questions == 0 || questions > MDNS_SECTION_LIMIT) return 0;
    // The query's own marks, apart from those that wait for multicast answers.
    MdnsMarks multicast;
    bonjour_marks_save(r, &multicast);
    for (auto& row : g_bonjour_services) {
        memset(row.pending, 0, sizeof row.pending);
        memset(row.additional, 0, sizeof row.additional);
        row.type_pending = 0;
    }
    int pos = MDNS_HEADER_SIZE;
    bool whole = true;
    for (int i = 0; i < questions && whole; ++i) {
        MdnsConflict unused{};
        whole = bonjour_parse_record(r, query, length, &pos, MDNS_QUESTION, &unused) == 0;
    }
    int count = 0;
    if (whole && pos - MDNS_HEADER_SIZE <= MDNS_SPLIT) {
        MdnsWriter w;
        writer_start(&w, r);
        // The question section goes back as it came: it starts right after
        // the header in both messages, so its name pointers, which lead only
        // backwards, still point where they did.
        put_bytes(&w, query + MDNS_HEADER_SIZE, pos - MDNS_HEADER_SIZE);
        r->msgs[0].count[MDNS_QUESTION] = static_cast<uint16_t>(questions);
        const int flags = MDNS_W_ADDITIONAL | MDNS_W_LEGACY;
        bonjour_put_service_records(&w, MDNS_ANSWER, flags);
        bonjour_put_service_records(&w, MDNS_ADDITIONAL_SECTION, flags | MDNS_W_ADD_PASS);
        count = mdns_finish(&w);
        // Questions for names of others, or for nothing the device holds,
        // get no answer at all.
        if (r->msgs[0].count[MDNS_ANSWER] == 0) count = r->msg_count = 0;
    }
    bonjour_marks_restore(r, &multicast);
    return count;
}

int bonjour_build_host_probe(BonjourResponder* r) {
    MdnsWriter w;
    writer_start(&w, r);
    write_record(&w, MDNS_QUESTION, [&] {
        bonjour_put_name(&w, 0, 0, MDNS_HOST);
        put16(&w, MDNS_TYPE_ANY);
        put16(&w, 1);
    });
    write_record(&w, MDNS_AUTHORITY, [&] { a_record(&w, 0); });
    return mdns_finish(&w);
}

int bonjour_build_service_probe(BonjourResponder* r) {
    MdnsWriter w;
    writer_start(&w, r);
    const int ports = params_printer_ports();
    for (int s = 0; s < MDNS_SERVICES; ++s)
        for (int p = 0; p < ports; ++p)
            if (bonjour_service_active(s, p))
                write_record(&w, MDNS_QUESTION,
                             [&] { service_record(&w, s, p, MDNS_ANY, MDNS_W_QUESTION, 0); });
    for (int s = 0; s < MDNS_SERVICES; ++s)
        for (int p = 0; p < ports; ++p)
            if (bonjour_service_active(s, p))
                write_record(&w, MDNS_AUTHORITY, [&] { service_record(&w, s, p, MDNS_SRV, 0, 0); });
    return mdns_finish(&w);
}

// --- Reading ------------------------------------------------------------------------------------

int mdns_read_name(const uint8_t* msg, int length, int* pos, uint8_t* out) {
    int p = *pos;
    int limit = p;  // a pointer must lead before the part that points
    bool jumped = false;
    int n = 0;
    for (;;) {
        if (p < 0 || p >= length) return 0;
        uint8_t c = msg[p];
        if (c == 0) {
            if (!jumped) *pos = p + 1;
            out[n] = 0;
            return 1;
        }
        if ((c & 0xC0) == 0xC0) {
            if (p + 1 >= length) return 0;
            int target = get_be16(msg + p) & 0x3FFF;
            if (!jumped) *pos = p + 2;
            if (target >= limit) return 0;  // a loop or a forward pointer
            jumped = true;
            limit = target;
            p = target;
            continue;
        }
        if (c > MDNS_LABEL_MAX) return 0;
        if (c + 1 > length - p) return 0;
        if (n + c + 2 > 256) return 0;  // a name has at most 255 bytes
        memcpy(out + n, msg + p, static_cast<size_t>(c) + 1);
        n += c + 1;
        p += c + 1;
    }
}

int bonjour_match_name(const BonjourResponder* r, const uint8_t* name, int* port, int* browse) {
    *port = -1;
    *browse = 0;
    if (!name[0]) return -1;
    if (types_name(name)) return MDNS_TYPES;
    const uint8_t* second = name + 1 + name[0];
    if (second[0] && label_equal(second, "local") && second[1 + second[0]] == 0)
        return label_equal(name, r->host) ? MDNS_HOST : -1;
    int s = mdns_service_of(name);
    if (s >= 0) {
        *port = MDNS_ALL_PORTS;
        *browse = 1;
        return s;
    }
    if (!second[0]) return -1;
    s = mdns_service_of(second);
    if (s < 0) return -1;
    const int ports = params_printer_ports();
    for (int p = 0; p < ports; ++p) {
        if (r->names[p][0] && label_equal_cut(name, r->names[p])) {
            *port = p;
            return s;
        }
    }
    return -1;
}

Tick bonjour_next_delay() {
    static int turn = 0;
    Tick delay = 3 * (turn + 1);
    turn = (turn + 1) % 4;
    return delay;
}

namespace {

// The due time of a shared answer: an earlier one stays, later questions
// never put answers off.
void delay_answer(BonjourResponder* r) {
    Tick due = ticks_now() + bonjour_next_delay();
    if (r->response_time == 0 || r->response_time > due) r->response_time = due;
}

}  // namespace

void bonjour_question_bits(BonjourResponder* r, int match, int type, int port, int kind) {
    if (match == MDNS_TYPES) {
        if (kind == 2 || (type != MDNS_TYPE_PTR && type != MDNS_TYPE_ANY)) return;
        delay_answer(r);
        for (int s = 0; s < MDNS_SERVICES; ++s)
            if (bonjour_type_active(s)) g_bonjour_services[s].type_pending = 1;
        return;
    }
    if (match < 0 || match > MDNS_HOST) return;
    if (match == MDNS_HOST) {
        if (kind != 2) bonjour_service_mark(SERVICE_HTTP, MDNS_HOST_A, 0, 1);
        return;
    }
    uint8_t bits = 0;
    bool delay = false;
    switch (type) {
        case MDNS_TYPE_A:
            bits = MDNS_A;
            break;
        case MDNS_TYPE_PTR:
            bits = MDNS_PTR;
            delay = kind != 2;
            break;
        case MDNS_TYPE_TXT:
            bits = MDNS_TXT;
            break;
        case MDNS_TYPE_SRV:
            bits = MDNS_SRV;
            break;
        case MDNS_TYPE_ANY:
            bits = MDNS_SRV | MDNS_TXT | MDNS_A;
            if (kind == 1) {
                bits |= MDNS_PTR;
                delay = true;
            }
            break;
        default:
            return;
    }
    if (delay) delay_answer(r);
    if (kind == 1) bits |= MDNS_BROWSE;
    bonjour_service_mark(match, bits, port, kind != 2);
}

int bonjour_compare_record(const BonjourResponder* r, const uint8_t* msg, int length, int rdata,
                           int rdlength, uint16_t our_port) {
    if (rdlength < 7 || rdata + 6 > length) return 1;  // the reader checked the target
    const uint8_t* d = msg + rdata;
    if (get_be16(d) != 0 || get_be16(d + 2) != 0) return 1;
    uint16_t port = get_be16(d + 4);
    if (port != our_port) return port > our_port ? 1 : -1;
    int pos = rdata + 6;
    uint8_t target[256];
    if (!mdns_read_name(msg, length, &pos, target) || pos > rdata + rdlength) return 1;
    const uint8_t* second = target + 1 + target[0];
    if (target[0] && label_equal(target, r->host) && second[0] && label_equal(second, "local") &&
        second[1 + second[0]] == 0)
        return 0;
    char ours[MDNS_LABEL_MAX + 1];
    size_t our_len = mdns_copy_cut(ours, sizeof ours, r->host, MDNS_LABEL_MAX);
    if (target[0] != our_len) return target[0] > our_len ? 1 : -1;
    int c = memcmp(target + 1, ours, our_len);
    return c > 0 ? 1 : c < 0 ? -1 : 1;  // same label, other domain: theirs counts as greater
}

int bonjour_parse_record(BonjourResponder* r, const uint8_t* msg, int length, int* pos, int section,
                         MdnsConflict* conflict) {
    uint8_t name[256];
    if (!mdns_read_name(msg, length, pos, name)) return -1;
    WireReader in(msg, static_cast<size_t>(length), static_cast<size_t>(*pos));
    int type = in.be16();
    in.skip(2);  // the class
    if (in.overrun()) return -1;
    *pos = static_cast<int>(in.at());
    int port = -1, browse = 0;
    int match = bonjour_match_name(r, name, &port, &browse);
    if (section == MDNS_QUESTION) {
        bonjour_question_bits(r, match, type, port, browse);
        return 0;
    }
    uint32_t ttl = in.be32();
    int rdlength = in.be16();
    int rdata = static_cast<int>(in.at());
    if (!in.skip(static_cast<size_t>(rdlength))) return -1;
    *pos = static_cast<int>(in.at());
    if (match < 0) return 0;
    if (match == MDNS_TYPES) {
        // A type the querier knows already, with more than half its lifetime.
        if (section != MDNS_ANSWER || type != MDNS_TYPE_PTR) return 0;
        int at = rdata;
        uint8_t named[256];
        if (!mdns_read_name(msg, length, &at, named) || at > rdata + rdlength) return -1;
        int s = named[0] ? mdns_service_of(named) : -1;
        if (s >= 0 && ttl > MDNS_TTL_PTR / 2) g_bonjour_services[s].type_pending = 0;
        return 0;
    }
    if (type == MDNS_TYPE_PTR && browse) {
        // A PTR record names its instance in its data.
        int at = rdata, s = match;
        uint8_t instance[256];
        if (!mdns_read_name(msg, length, &at, instance) || at > rdata + rdlength) return -1;
        match = bonjour_match_name(r, instance, &port, &browse);
        if (match != s || browse) return 0;
    }
    if (match == MDNS_HOST) {
        if (type != MDNS_TYPE_A || rdlength != 4) return 0;
        uint32_t theirs = get_be32(msg + rdata);
        uint32_t ours = ntohl(g_params.ip_addr);
        if (theirs == ours) return 0;
        conflict->host = 1;
        conflict->they_win = theirs > ours;
        return 1;
    }
    if (port < 0 || port >= PORT_MAX || browse) return 0;
    if (type == MDNS_TYPE_SRV) {
        // A target that does not lie within the record makes the message
        // malformed: it is no record of another host to give way to.
        int at = rdata + 6;
        uint8_t target[256];
        if (rdlength < 7 || !mdns_read_name(msg, length, &at, target) || at > rdata + rdlength)
            return -1;
        int c = bonjour_compare_record(r, msg, length, rdata, rdlength,
                                       bonjour_service_port(match, port));
        if (c != 0) {
            conflict->host = 0;
            conflict->they_win = c > 0;
            return 1;
        }
    }
    // Known-answer suppression: the querier holds the record for more than
    // half of its lifetime.
    uint32_t own = type == MDNS_TYPE_PTR ? MDNS_TTL_PTR : MDNS_TTL_OTHER;
    if (section == MDNS_ANSWER && ttl > own / 2) bonjour_question_bits(r, match, type, port, 2);
    return 0;
}
