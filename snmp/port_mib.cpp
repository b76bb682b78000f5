// Management over printer channels: port_mib_get/_get_next/_set, HP's
// management channel codec and exchange, SNMP over a printer channel, and
// the `Osva` session's probe and alert-table status word.
#include "snmp/port_mib.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "board/wire.h"
#include "core/task.h"
#include "core/task_sem.h"
#include "ports/device_id.h"
#include "ports/dot4/session.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "snmp/ber.h"
#include "snmp/epson_answer.h"
#include "snmp/mib.h"

namespace {

constexpr int NO_ERROR = 0;
constexpr int NO_SUCH_NAME = 2;
constexpr int GEN_ERR = 5;
constexpr int STEP_ON = 3;    // hp_reply_decode: GetNext status 0x84
constexpr int NEXT_TYPE = 4;  // hp_reply_decode: Set type refused
constexpr int PORT_REQ_MIB = 85;

TaskSem g_management_lock;
uint8_t g_snmp_request_id = 0;

// The port object on top of a position (the inert null port elsewhere).
PeripheralIO* top_port(int port) {
    return port >= 0 && port < PORT_MAX ? g_port_top[port] : port_null(0);
}

Dot4Session* hp_session(PeripheralIO* p) {
    if (!p || p->type != PORT_TYPE_SESSION || p->maker != MAKER_HP) return nullptr;
    return static_cast<Dot4Session*>(p);
}

// A whole message as one heap buffer written on the channel.
int channel_write(PeripheralIO* port, int handle, const uint8_t* data, int n, Tick timeout) {
    BufDesc b;
    if (!buf_alloc(&b, n)) return 0;
    memcpy(b.data, data, static_cast<size_t>(n));
    b.length = n;
    if (port->write(handle, &b, timeout)) return 1;
    buf_release(&b);
    return 0;
}

int channel_read(PeripheralIO* port, int handle, uint8_t* dst, int n, Tick timeout) {
    return port->read_channel(handle, dst, n, timeout);
}

void set_null(SnmpValue* value) {
    value->type = SNMP_NULL;
    value->length = 0;
    value->integer = 0;
}

}  // namespace

// --- HP management channel codec ---------------------------------------------------------

int hp_object_encode(const SnmpOid* oid, uint8_t* out, int capacity) {
    if (oid->length < 1 || oid->length > SNMP_OID_MAX) return -1;
    int n = 0;
    if (capacity < 1) return -1;
    out[n++] = oid->content[0] == 0x2B ? 43 : oid->content[0];
    if (out[0] >= 0x80) return -1;
    const uint8_t* cur = oid->content + 1;
    const uint8_t* end = oid->content + oid->length;
    while (cur < end) {
        int64_t s = oid_get_subid(&cur, end);
        if (s < 0 || s > 0xFFFF) return -1;
        if (s < 0x80) {
            if (n + 1 > capacity) return -1;
            out[n++] = static_cast<uint8_t>(s);
        } else {
            if (n + 3 > capacity) return -1;
            out[n++] = 0x82;
            put_be16(out + n, static_cast<uint16_t>(s));
            n += 2;
        }
    }
    return n;
}

int hp_object_decode(const uint8_t* p, int n, SnmpOid* oid) {
    SnmpOid out;
    uint8_t* w = out.content;
    const uint8_t* limit = out.content + SNMP_OID_MAX;
    for (int i = 0; i < n;) {
        uint32_t s;
        if (p[i] < 0x80) {
            s = p[i++];
        } else {
            int k = p[i++] & 0x7F;
            if (k < 1 || k > 4 || i + k > n) return 0;
            s = 0;
            for (int j = 0; j < k; ++j) s = (s << 8) | p[i++];
        }
        // The first byte stands for itself (43 is the BER byte of 1.3).
        if (w == out.content && s == 43) {
            *w++ = 0x2B;
            continue;
        }
        int put = oid_put_subid(s, w, limit);
        if (!put) return 0;
        w += put;
    }
    out.length = static_cast<uint8_t>(w - out.content);
    *oid = out;
    return 1;
}

int hp_value_decode(const uint8_t* p, int n, SnmpValue* value) {
    if (n < 2) return -1;
    int type = p[0] & 0xFC;
    int len = get_be16(p) & 0x3FF;
    if (len > n - 2) return -1;
    const uint8_t* d = p + 2;
    switch (type) {
        case 0x00: {
            if (len < 2) {
                set_null(value);
                break;
            }
            // The first two object bytes stand for 1.3.
            uint8_t first[SNMP_OID_MAX + 2];
            if (len - 1 > static_cast<int>(sizeof first)) return -1;
            first[0] = 43;
            memcpy(first + 1, d + 2, static_cast<size_t>(len - 2));
            SnmpOid o;
            if (!hp_object_decode(first, len - 1, &o)) return -1;
            value->type = SNMP_OID;
            value->length = o.length;
            memcpy(value->octets, o.content, o.length);
            break;
        }
        case 0x04:
        case 0x08: {
            if (len > 4) return -1;
            uint32_t v = 0;
            for (int i = 0; i < len; ++i) v = (v << 8) | d[i];
            if (type == 0x08 && len > 0 && len < 4 && (d[0] & 0x80)) v |= ~0u << (8 * len);
            value->type = SNMP_INTEGER;
            value->length = 4;
            value->integer = static_cast<int32_t>(v);
            break;
        }
        case 0x0C:
        case 0x10:
        case 0x14:
        case 0x20:
            if (len > SNMP_VALUE_MAX - 1) return -1;
            value->type = SNMP_OCTETS;
            value->length = static_cast<int16_t>(len);
            memcpy(value->octets, d, static_cast<size_t>(len));
            value->octets[len] = 0;
            break;
        case 0x18:
        case 0x1C:
            set_null(value);
            break;
        default:
            break;  // left as it was
    }
    return 2 + len;
}

int hp_value_encode(int type, const SnmpValue* value, uint8_t* out, int capacity) {
    if (type == 12) return 0;  // no value field
    uint8_t data[SNMP_VALUE_MAX];
    int len = 0;
    if (snmp_is_integer_type(value->type)) {
        uint32_t v = static_cast<uint32_t>(value->integer);
        bool whole = type == 16 || type == 20;
        // Big-endian, as the printer's decoder reads it: without leading
        // zero bytes for the integer types, all four bytes otherwise.
        for (int shift = 24; shift >= 0; shift -= 8) {
            uint8_t b = static_cast<uint8_t>(v >> shift);
            if (whole || len > 0 || b != 0) data[len++] = b;
        }
    } else if (value->length > 0) {
        len = value->length < SNMP_VALUE_MAX ? value->length : SNMP_VALUE_MAX;
        memcpy(data, value->octets, static_cast<size_t>(len));
    }
    if (len > 0x3FF || len + 2 > capacity) return -1;
    out[0] = static_cast<uint8_t>(type | (len >> 8));
    out[1] = static_cast<uint8_t>(len);
    memcpy(out + 2, data, static_cast<size_t>(len));
    return 2 + len;
}

int hp_reply_decode(uint8_t command, const uint8_t* r, int n, const uint8_t* request_object,
                    int request_object_length, SnmpOid* oid, SnmpValue* value) {
    if (n < 2 || r[0] != (command | 0x80)) return GEN_ERR;
    uint8_t status = r[1];
    switch (command) {
        case HP_MSG_GET:
            if (status == 0x83) return NO_SUCH_NAME;
            if (status != 0) return GEN_ERR;
            break;
        case HP_MSG_GET_NEXT:
            if (status == 0x86) return NO_SUCH_NAME;
            if (status == 0x84) return STEP_ON;
            if (status != 0) return GEN_ERR;
            break;
        default:
            if (status == 0x85 || status == 0x88) return NEXT_TYPE;
            if (status == 0x83) return NO_SUCH_NAME;
            if (status >= 0x80) return GEN_ERR;
            break;
    }
    if (n < 4) return GEN_ERR;
    int header = r[2];
    int olen = get_be16(r + 2) & 0x3FF;
    if (olen > n - 4) return GEN_ERR;
    const uint8_t* object = r + 4;
    int at = 4 + olen;
    if (command == HP_MSG_GET_NEXT) {
        if ((header & 3) == 3) return GEN_ERR;
        if (olen < 1 || (request_object_length & 0xFF) < object[0]) return NO_SUCH_NAME;
        SnmpOid answered;
        if (!hp_object_decode(object, olen, &answered)) return GEN_ERR;
        SnmpValue v = *value;
        if (hp_value_decode(r + at, n - at, &v) < 0) return GEN_ERR;
        *oid = answered;
        *value = v;
        return NO_ERROR;
    }
    (void)request_object;
    if (command == HP_MSG_SET && (header & 0xFC) == 0x18) {
        // A further byte and the count in the byte after it come first.
        if (at + 2 > n) return GEN_ERR;
        at += 2 + r[at + 1];
        if (at > n) return GEN_ERR;
    }
    SnmpValue v = *value;
    if (hp_value_decode(r + at, n - at, &v) < 0) return GEN_ERR;
    *value = v;
    return NO_ERROR;
}

namespace {

// One request and its reply on the management channel.  The reply's length,
// or -1 when the write or the read failed.  Both are bounded: a printer that
// takes or answers nothing must not keep the management lock of every port.
int hp_exchange(Dot4Session* s, int handle, const uint8_t* request, int n, uint8_t* reply) {
    if (!channel_write(s, handle, request, n, PORT_MIB_TIMEOUT)) return -1;
    int got = channel_read(s, handle, reply, PORT_MIB_BUFFER, PORT_MIB_TIMEOUT);
    return got > 0 ? got : -1;
}

// The command byte and the object field of a request: its length.
int hp_request_head(uint8_t* request, uint8_t command, const uint8_t* object, int olen) {
    request[0] = command;
    put_be16(request + 1, static_cast<uint16_t>(olen));
    memcpy(request + 3, object, static_cast<size_t>(olen));
    return 3 + olen;
}

// Whether p is still one of the manager's port objects.  A task that waited
// for the management lock may find the session it was given stopped and
// detached meanwhile ("portd" detaches a printer that went away); the caller
// holds p, so that its memory cannot have become another session's.
bool still_attached(const PeripheralIO* p) {
    for (int i = 0; i < PORT_MAX; ++i)
        if (g_port_top[i] == p || g_port_physical[i] == p) return true;
    return false;
}

int hp_management(int port, uint8_t command, SnmpOid* oid, SnmpValue* value) {
    if (!hp_session(top_port(port)) || task_self() < 0) return NO_SUCH_NAME;
    if (!task_sem_take(&g_management_lock, PORT_MIB_TIMEOUT)) return NO_SUCH_NAME;
    // The session of the position as it is now, after the wait for the lock.
    Dot4Session* s = hp_session(top_port(port));
    if (!s) {
        task_sem_release(&g_management_lock);
        return NO_SUCH_NAME;
    }
    // The exchange waits in open, write and read: should "portd" detach the
    // session meanwhile, it stops it (the waits end) but leaves it in memory.
    PortHold hold(s);
    int result = NO_SUCH_NAME;
    auto* buffer = new (std::nothrow) uint8_t[2 * PORT_MIB_BUFFER];
    int handle = buffer ? s->open(PORT_MODE_READ | PORT_MODE_WRITE, PORT_SERVICE_MANAGEMENT) : -1;
    if (handle >= 0) {
        uint8_t* request = buffer;
        uint8_t* reply = buffer + PORT_MIB_BUFFER;
        uint8_t object[SNMP_OID_MAX * 3];
        int olen = hp_object_encode(oid, object, sizeof object);
        if (olen < 0 || olen > 0x3FF) {
            result = GEN_ERR;
        } else if (command == HP_MSG_SET) {
            result = NO_SUCH_NAME;  // every type refused
            for (int type : {8, 16, 32, 20, 4, 12}) {
                int n = hp_request_head(request, command, object, olen);
                int v = hp_value_encode(type, value, request + n, PORT_MIB_BUFFER - n);
                if (v < 0) {
                    result = GEN_ERR;
                    break;
                }
                n += v;
                int got = hp_exchange(s, handle, request, n, reply);
                if (got < 0) {
                    result = GEN_ERR;
                    break;
                }
                int r = hp_reply_decode(command, reply, got, object, olen, oid, value);
                if (r == NEXT_TYPE) continue;
                result = r;
                break;
            }
        } else {
            for (;;) {
                int n = hp_request_head(request, command, object, olen);
                int got = hp_exchange(s, handle, request, n, reply);
                if (got < 0) {
                    result = GEN_ERR;
                    break;
                }
                result = hp_reply_decode(command, reply, got, object, olen, oid, value);
                if (result != STEP_ON) break;
                // The printer asks to step the last object byte on; at its
                // wrap there is nothing after the object.
                if (olen < 1 || object[olen - 1] == 0xFF) {
                    result = NO_SUCH_NAME;
                    break;
                }
                ++object[olen - 1];
            }
        }
        s->close(handle);
    }
    delete[] buffer;
    task_sem_release(&g_management_lock);
    return result;
}

}  // namespace

// --- Entry points by port index ------------------------------------------------------------

int port_mib_get(SnmpOid* oid, SnmpValue* value, int port) {
    PeripheralIO* p = top_port(port);
    if (p->has_mib_access(0, port)) return p->mib_get(oid, value);
    if (p->maker == MAKER_EPSON) return epson_mib_answer(oid, value, port);
    if (p->type != PORT_TYPE_SESSION)
        return p->request(PORT_REQ_MIB, value) == 0 ? NO_ERROR : NO_SUCH_NAME;
    return hp_management(port, HP_MSG_GET, oid, value);
}

int port_mib_get_next(SnmpOid* oid, SnmpValue* value, int port) {
    PeripheralIO* p = top_port(port);
    if (p->has_mib_access(0, port)) return p->mib_get_next(oid, value);
    return hp_management(port, HP_MSG_GET_NEXT, oid, value);
}

int port_mib_set(SnmpOid* oid, SnmpValue* value, int port) {
    PeripheralIO* p = top_port(port);
    if (p->has_mib_access(0, port)) return p->mib_set(oid, value);
    return hp_management(port, HP_MSG_SET, oid, value);
}

int port_mib_get_int(int port, const uint8_t* oid, int length, int32_t* value) {
    if (length < 0 || length > SNMP_OID_MAX) return 0;
    SnmpOid o;
    memcpy(o.content, oid, static_cast<size_t>(length));
    o.length = static_cast<uint8_t>(length);
    SnmpValue v;
    if (port_mib_get(&o, &v, port) != NO_ERROR || !snmp_is_integer_type(v.type)) return 0;
    *value = v.integer;
    return 1;
}

// --- SNMP over a printer channel ------------------------------------------------------------

namespace {

// Tag and BER length in front of content (which may lie behind p): the size.
int port_wrap(uint8_t tag, uint8_t* p, const uint8_t* end, const uint8_t* content, int length) {
    if (end - p < 1) return 0;
    int h = ber_put_length(p + 1, end, static_cast<uint32_t>(length), content);
    if (!h) return 0;
    p[0] = tag;
    return 1 + h;
}

constexpr Tick SNMP_TIMEOUT = PORT_MIB_TIMEOUT;

// Exactly n bytes of the channel, each read bounded: false when they did not come.
bool read_exactly(PeripheralIO* port, int handle, uint8_t* dst, int n) {
    for (int have = 0; have < n;) {
        int got = channel_read(port, handle, dst + have, n - have, SNMP_TIMEOUT);
        if (got <= 0) return false;
        have += got;
    }
    return true;
}

}  // namespace

int chan_snmp_encode(uint8_t* out, int capacity, int pdu_type, int request_id, const SnmpOid* oid,
                     const SnmpValue* value) {
    uint8_t a[PORT_MIB_BUFFER], b[PORT_MIB_BUFFER];
    const uint8_t* aend = a + sizeof a;
    const uint8_t* bend = b + sizeof b;
    // The varbind: name and value (NULL for Get and GetNext).
    int n = ber_encode_oid(a, aend, oid);
    if (!n) return 0;
    int v = pdu_type == 0xA3 && value ? snmp_encode_value(a + n, aend, value)
                                      : ber_encode_null(a + n, aend);
    if (!v) return 0;
    n += v;
    int vb = port_wrap(SNMP_SEQUENCE, b, bend, a, n);
    if (!vb) return 0;
    int list = port_wrap(SNMP_SEQUENCE, a + 64, aend, b, vb);  // behind room for the three integers
    if (!list) return 0;
    int k = 0;
    for (int32_t i : {static_cast<int32_t>(request_id), 0, 0}) {
        int w = ber_encode_integer(b + k, bend, SNMP_INTEGER, i);
        if (!w) return 0;
        k += w;
    }
    if (k + list > static_cast<int>(sizeof b)) return 0;
    memcpy(b + k, a + 64, static_cast<size_t>(list));
    k += list;
    return port_wrap(static_cast<uint8_t>(pdu_type), out, out + capacity, b, k);
}

int chan_snmp_decode(const uint8_t* p, int n, int pdu_type, int request_id, SnmpOid* oid,
                     SnmpValue* value) {
    const uint8_t* end = p + n;
    uint32_t len;
    int h = ber_decode_header(p, end, 0xA2, &len);
    if (!h) return NO_SUCH_NAME;
    p += h;
    end = p + len;
    int32_t id, status, index;
    int cl;
    int w = ber_decode_integer(p, end, &id, &cl);
    if (!w) return NO_SUCH_NAME;
    p += w;
    if (id != request_id) {
        // The ids count up through 0..127 and start again at 0: a reply to
        // one of the ids sent shortly before (at most 63 back, counted
        // across the wrap) is a late answer to an earlier request and is
        // thrown away; any other id is no answer to this request.
        int behind = id >= 0 && id <= 0x7F ? (request_id - id) & 0x7F : 0;
        return behind >= 1 && behind <= 63 ? -1 : NO_SUCH_NAME;
    }
    if (!(w = ber_decode_integer(p, end, &status, &cl))) return NO_SUCH_NAME;
    p += w;
    if (!(w = ber_decode_integer(p, end, &index, &cl))) return NO_SUCH_NAME;
    p += w;
    // The printer's own error status, when it is one of SNMP's.
    if (status != 0) return status > 0 && status <= GEN_ERR ? status : GEN_ERR;
    for (int i = 0; i < 2; ++i) {  // the varbind list and the varbind
        if (!(w = ber_decode_header(p, end, SNMP_SEQUENCE, &len))) return NO_SUCH_NAME;
        p += w;
        end = p + len;
    }
    if (!(w = ber_decode_header(p, end, SNMP_OID, &len)) || len < 1 || len > SNMP_OID_MAX)
        return NO_SUCH_NAME;
    SnmpOid name;
    name.length = static_cast<uint8_t>(len);
    memcpy(name.content, p + w, len);
    p += w + len;
    SnmpValue v;
    if (!snmp_decode_value(p, end, &v)) return NO_SUCH_NAME;
    if (pdu_type == 0xA1) *oid = name;
    *value = v;
    return NO_ERROR;
}

int chan_snmp_request(PeripheralIO* port, int handle, int pdu_type, SnmpOid* oid,
                      SnmpValue* value) {
    // A 7-bit id: one content byte of a positive INTEGER, as printers echo it.
    int id = g_snmp_request_id & 0x7F;
    g_snmp_request_id = static_cast<uint8_t>((id + 1) & 0x7F);
    auto* buf = new (std::nothrow) uint8_t[PORT_MIB_BUFFER];
    if (!buf) return NO_SUCH_NAME;
    int result = NO_SUCH_NAME;
    int n = chan_snmp_encode(buf, PORT_MIB_BUFFER, pdu_type, id, oid, value);
    if (n > 0 && channel_write(port, handle, buf, n, SNMP_TIMEOUT)) {
        // Replies until one with the id sent.  Each is read as far as its
        // own BER length goes and no further: a short reply leaves the
        // next one whole in the channel.
        for (int replies = 0; replies < 16; ++replies) {
            if (!read_exactly(port, handle, buf, 2)) break;  // tag and first length byte
            int head = buf[1] < 0x80 ? 2 : 2 + (buf[1] & 0x7F);
            if (buf[1] == 0x80 || head > 6 || !read_exactly(port, handle, buf + 2, head - 2)) break;
            uint32_t len = head == 2 ? buf[1] : 0;
            for (int i = 2; i < head; ++i) len = (len << 8) | buf[i];
            if (len > static_cast<uint32_t>(PORT_MIB_BUFFER - head)) break;
            int total = head + static_cast<int>(len);
            if (!read_exactly(port, handle, buf + head, total - head)) break;
            int r = chan_snmp_decode(buf, total, pdu_type, id, oid, value);
            if (r == -1) continue;  // an older reply
            result = r;
            break;
        }
    }
    delete[] buf;
    return result;
}

int dot4_osva_mib(PeripheralIO* session, int pdu_type, SnmpOid* oid, SnmpValue* value) {
    if (!session || task_self() < 0) return NO_SUCH_NAME;
    if (session->type != PORT_TYPE_SESSION && session->type != PORT_TYPE_KERNEL_DOT4)
        return NO_SUCH_NAME;
    // Valid memory through every wait below, even when "portd" detaches it.
    PortHold hold(session);
    // One exchange at a time: the management channel has one owner, and the
    // printer-side tasks' walks share it with the agent and the pages.
    if (!task_sem_take(&g_management_lock, PORT_MIB_TIMEOUT)) return NO_SUCH_NAME;
    if (!still_attached(session)) {
        task_sem_release(&g_management_lock);
        return NO_SUCH_NAME;
    }
    int r = NO_SUCH_NAME;
    int handle = session->open(PORT_MODE_READ | PORT_MODE_WRITE, PORT_SERVICE_MANAGEMENT);
    if (handle >= 0) {
        r = chan_snmp_request(session, handle, pdu_type, oid, value);
        session->close(handle);
    }
    task_sem_release(&g_management_lock);
    return r;
}

int port_printer_text_get(PeripheralIO* port, const uint8_t* oid, int oid_length, char* out,
                          int size) {
    if (!port || oid_length < 1 || oid_length > SNMP_OID_MAX || size < 1) return 0;
    SnmpOid o;
    memcpy(o.content, oid, static_cast<size_t>(oid_length));
    o.length = static_cast<uint8_t>(oid_length);
    SnmpValue v;
    if (port->mib_get(&o, &v) != NO_ERROR || v.type != SNMP_OCTETS) return 0;
    int n = 0;
    int length = v.length < 0 ? 0 : v.length;
    while (n < length && n < size - 1 && n < SNMP_VALUE_MAX && v.octets[n] != 0) ++n;
    memcpy(out, v.octets, static_cast<size_t>(n));
    out[n] = 0;
    return 1;
}

// --- The `Osva` printer's status from its alert table ---------------------------------------

namespace {

constexpr uint8_t PORT_PRINTER_MIB[] = {0x2B, 6, 1, 2, 1, 43};
constexpr uint8_t ALERT_GROUP[] = {0x2B, 6, 1, 2, 1, 43, 18, 1, 1, 4};
constexpr uint8_t ALERT_CODE[] = {0x2B, 6, 1, 2, 1, 43, 18, 1, 1, 7};
constexpr int ALERT_ROWS_MAX = 256;

void port_set_oid(SnmpOid* oid, const uint8_t* content, size_t n) {
    *oid = SnmpOid{};
    memcpy(oid->content, content, n);
    oid->length = static_cast<uint8_t>(n);
}

bool within(const SnmpOid& oid, const uint8_t* column, size_t n) {
    return oid.length > n && memcmp(oid.content, column, n) == 0;
}

int printer_index(PeripheralIO* session) {
    return session->lower ? session->lower->unit : session->unit;
}

}  // namespace

int dot4_osva_probe(PeripheralIO* session) {
    SnmpOid oid;
    port_set_oid(&oid, PORT_PRINTER_MIB, sizeof PORT_PRINTER_MIB);
    SnmpValue v;
    return mib_getnext(&oid, &v, printer_index(session)) == NO_ERROR ? 1 : 0;
}

int dot4_osva_alerts(PeripheralIO* session) {
    // Each step waits for the management lock and the printer; the session
    // whose status words are written afterwards must outlive them all.
    PortHold hold(session);
    uint32_t status = 0;
    SnmpOid group, code;
    port_set_oid(&group, ALERT_GROUP, sizeof ALERT_GROUP);
    port_set_oid(&code, ALERT_CODE, sizeof ALERT_CODE);
    int printer = printer_index(session);
    for (int row = 0; row < ALERT_ROWS_MAX; ++row) {
        SnmpOid g = group, c = code;
        SnmpValue gv, cv;
        if (mib_getnext(&g, &gv, printer) != NO_ERROR || mib_getnext(&c, &cv, printer) != NO_ERROR)
            break;
        if (!within(g, ALERT_GROUP, sizeof ALERT_GROUP) ||
            !within(c, ALERT_CODE, sizeof ALERT_CODE))
            break;
        // A printer that does not move on ends the walk.
        if (mib_oid_order(g.content, g.length, group.content, group.length) <= 0 ||
            mib_oid_order(c.content, c.length, code.content, code.length) <= 0)
            break;
        group = g;
        code = c;
        session->raw_status = static_cast<uint32_t>(cv.integer);
        status |= prt_alert_status_bits(cv.integer, gv.integer);
    }
    if ((status & 0x0030) && (status & 0x0004)) status &= ~0x0004u;
    if ((status & 0x0002) && (status & 0x0400)) status &= ~0x0400u;
    session->status = status;
    return 0;
}

uint16_t prt_alert_status_bits(int code, int group) {
    // By group 8 input, 9 output, 10 marker, 11 marker supplies, 12
    // colorant; none in the other groups.  The codes that name their fault
    // themselves (a cover open, a jam) count in whatever group the printer
    // files them, as printers file a cover under "cover" and a jam under
    // "mediaPath".
    auto by_group = [group](uint16_t input, uint16_t marker) -> uint16_t {
        if (group == 8) return input;
        if (group >= 10 && group <= 12) return marker;
        return 0;
    };
    switch (code) {
        case 3:
        case 501:
            return 0x0008;
        case 8:
            return 0x0001;
        case 22:
            return 0x0080;
        case 24:
            return 0x0040;
        case 801:
            return 0x0002;
        case 1101:
        case 1102:
            return 0x0010;
        case 1104:
        case 1105:
            return 0x0004;
        case 9:
            return by_group(0x0002, 0x0020);
        case 12:
        case 807:
            return by_group(0x0400, 0x0004);
        case 13:
        case 808:
            return by_group(0x0002, 0x0010);
        default:
            return 0;
    }
}
