// What the values of the configuration forms mean.
#include "web/form_check.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/process.h"
#include "core/utils.h"
#include "net/access_list.h"
#include "net/ipsec.h"

namespace {

// A null text counts as empty too, so the callers below can pass a missing form value without a
// separate test.
bool field_empty(const char* text) {
    return !text || !text[0];
}

// Empty text is not a number here; each byte is cast to unsigned char before isdigit so bytes
// above 0x7F never reach it as negative values.
bool all_digits(const char* text) {
    if (field_empty(text)) return false;
    for (const char* c = text; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c))) return false;
    return true;
}

// Four groups of one to three digits, each 0..255, into a host-order value.
bool ipv4_parse(const char* text, uint32_t* value) {
    uint32_t v = 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        // Every group after the first starts with a dot that is consumed here; a missing dot, or a
        // dot followed by no digits as in "1..2.3", makes the parse false.
        if (group > 0 && *p++ != '.') return false;
        int digits = 0;
        unsigned octet = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            // Four or more digits fail even when the value would fit, so "0255" is refused while
            // "010" is taken as 10.
            if (++digits > 3) return false;
            octet = octet * 10 + static_cast<unsigned>(*p - '0');
        }
        if (digits == 0 || octet > 255) return false;
        v = v << 8 | octet;
    }
    // Anything after the fourth group, such as a fifth dot or a prefix "/24", makes the whole text
    // fail.
    if (*p) return false;
    *value = v;
    return true;
}

// Texts of INET6_ADDRSTRLEN characters or more are refused before parsing; the parsed bytes are
// thrown away, and only whether inet_pton accepted the text counts.
bool ipv6_ok(const char* text) {
    unsigned char bytes[16];
    return !field_empty(text) && strlen(text) < INET6_ADDRSTRLEN &&
           inet_pton(AF_INET6, text, bytes) == 1;
}

// A whole decimal number (an optional "-" where signed) in [min, max].
bool number_in(const char* text, bool is_signed, long long min, long long max) {
    // The minus is skipped only for the digit test; strtoll still reads it from text, so "-5"
    // becomes -5 in a signed field, while in an unsigned field the "-" fails all_digits.
    const char* digits = is_signed && text[0] == '-' ? text + 1 : text;
    // At most 12 digits keeps strtoll far from overflow, so the range test sees the true value;
    // "0000000000001" (13 digits) fails even though it is 1.
    if (!all_digits(digits) || strlen(digits) > 12) return false;
    long long v = strtoll(text, nullptr, 10);
    return v >= min && v <= max;
}

// Hexadecimal digits (an optional "0x" first) in [min, max].
bool hex_in(const char* text, long long min, long long max) {
    // The prefix is skipped only when both characters are there; "0x" alone leaves an empty p and
    // fails. Eight hex digits at most fit 32 bits, so strtoull cannot overflow before the range
    // test.
    const char* p = text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text + 2 : text;
    if (field_empty(p) || strlen(p) > 8) return false;
    for (const char* c = p; *c; ++c)
        if (!isxdigit(static_cast<unsigned char>(*c))) return false;
    long long v = static_cast<long long>(strtoull(p, nullptr, 16));
    return v >= min && v <= max;
}

// Linear search by exact name; a row listed twice gets its first entry, and an unlisted row gets
// null, which sends form_value_check to the type checks instead.
const FormCheckRow* check_row(const char* row_name) {
    for (int i = 0; i < g_form_check_rows; ++i)
        if (strcmp(g_form_checks[i].row, row_name) == 0) return &g_form_checks[i];
    return nullptr;
}

// The port a key's value has for the conflict test: the form's own value when
// it sets the key, the stored one otherwise; 0 for none.
long port_of(const char* key, FormLookup lookup, void* context) {
    // The form's own value wins even when it is not all digits; such a value counts as port 0,
    // which no listener is compared with.
    const char* typed = lookup ? lookup(key, context) : nullptr;
    if (typed) return all_digits(typed) ? strtol(typed, nullptr, 10) : 0;
    char stored[16];
    // A negative result from param_text means the key has no readable value, so it owns no port.
    if (param_text(key, stored, sizeof stored) < 0) return 0;
    return strtol(stored, nullptr, 10);
}

// Another service that listens on port, or null.  key is the field itself.
const char* port_owner(const char* key, long port, FormLookup lookup, void* context) {
    // A logical printer's name is formatted into this static buffer, so the returned text stays
    // valid after the call but is overwritten by the next call that finds a printer.
    static char owner[32];
    // The HTTP and HTTPS entries take g_params.http_port and g_https_port as they are at the call,
    // not through lookup.
    const struct {
        long port;
        const char* name;
    } fixed[] = {{21, "FTP"},
                 {990, "FTPS"},
                 {515, "LPD"},
                 {631, "IPP"},
                 {static_cast<long>(g_params.http_port), "HTTP"},
                 {static_cast<long>(g_https_port), "HTTPS"}};
    for (const auto& f : fixed)
        if (f.port == port) return f.name;
    for (int n = 1; n <= LP_COUNT; ++n) {
        char other[32];
        snprintf(other, sizeof other, "lp%d_tcp_port", n);
        // The field itself is skipped so a printer port never clashes with its own value; every
        // other printer's port comes from port_of, the form's value first.
        if (strcmp(other, key) == 0 || port_of(other, lookup, context) != port) continue;
        snprintf(owner, sizeof owner, "logical printer %d", n);
        return owner;
    }
    // The same self-exclusion holds for tp_port, which is checked last, after the fixed services
    // and the printers.
    if (strcmp(key, "tp_port") != 0 && port_of("tp_port", lookup, context) == port)
        return "ThinPrint";
    return nullptr;
}

// The meaning checks that an empty field passes: what else the text must
// be, and the reason given when it is not.
struct TextCheck {
    uint8_t check;
    bool (*ok)(const char* text);
    const char* why;
};
// Each entry runs only on non-empty text (see meaning_ok), so these fields take an empty value as
// none; the two lambdas turn the ipsec checks' int result into bool.
constexpr TextCheck TEXT_CHECKS[] = {
    {FC_IPV4, form_ipv4_ok, "is not an IPv4 address (four numbers of 0 to 255 with dots between)"},
    {FC_MASK, form_mask_ok,
     "is not a network mask (four numbers of 0 to 255, all ones before all zeros)"},
    {FC_HOST_NAME, form_host_name_ok,
     "is not a host name (letters, digits and \"-\", dots between the parts)"},
    {FC_HOST, form_host_ok, "is not a host name or an address"},
    {FC_MAIL, form_mail_ok, "is not a mail address (name@domain)"},
    {FC_URL, form_url_ok, "is not a URL of the form http://host/path or ftp://host/path"},
    {FC_CIDR4, [](const char* text) { return ipsec_ipv4_ok(text) != 0; },
     "is not an IPv4 address with an optional prefix length /0 to /32"},
    {FC_CIDR6, [](const char* text) { return ipsec_ipv6_ok(text) != 0; },
     "is not an IPv6 address with an optional prefix length /0 to /128"},
    {FC_DIGITS, all_digits, "is not a number"},
    {FC_PSK, form_psk_ok, "is not a pass phrase of 8 to 63 characters or 64 hexadecimal digits"},
};

// The meaning checks; the reason is written when one fails.
bool meaning_ok(uint8_t check, const char* key, const char* text, FormLookup lookup, void* context,
                char* reason, size_t size) {
    const char* why = nullptr;
    for (const TextCheck& t : TEXT_CHECKS)
        if (t.check == check && !field_empty(text) && !t.ok(text)) why = t.why;
    switch (check) {
        case FC_IPV6:
            if (!ipv6_ok(text)) why = "is not an IPv6 address";
            break;
        case FC_LISTEN_PORT:
        case FC_LISTEN_PORT_OFF:
        case FC_REMOTE_PORT: {
            // Only FC_LISTEN_PORT_OFF lowers the minimum to 0; for FC_LISTEN_PORT "0" fails with
            // the 1..65535 message.
            long low = check == FC_LISTEN_PORT_OFF ? 0 : 1;
            if (!number_in(text, false, low, 65535)) {
                why = low == 0 ? "is not a port number from 1 to 65535 (0: off)"
                               : "is not a port number from 1 to 65535";
                break;
            }
            long port = strtol(text, nullptr, 10);
            // A remote port belongs to another host and 0 means the service is off, so neither is
            // compared with the local listeners.
            if (check == FC_REMOTE_PORT || port == 0) break;
            if (const char* owner = port_owner(key, port, lookup, context)) {
                // This reason is written directly and returns at once, since why cannot carry the
                // owner's name: 631 typed into a listen field gives "is the port of IPP already".
                snprintf(reason, size, "is the port of %s already", owner);
                return false;
            }
            break;
        }
        case FC_SENDER: {
            // Empty text and anything beginning with "*" pass unparsed; other text must parse as
            // an access row, and a row parsed as a name must also pass the host-name rules.
            if (field_empty(text) || text[0] == '*') break;
            uint32_t address, mask;
            AccessRowKind kind = access_row_parse(text, &address, &mask);
            if (kind == ACCESS_NONE || (kind == ACCESS_NAME && !form_host_name_ok(text)))
                why = "is not an address, a.b.c.*, a host name or *";
            break;
        }
        default:
            break;
    }
    // On success reason is left as the caller cleared it.
    if (why) snprintf(reason, size, "%s", why);
    return why == nullptr;
}

// Whether text is the stored value as the pages show it: a page saved
// without edits sends it back, and keeps what SNMP, FTP or a parameter file
// stored even where a form would not take it.
bool shown_as_stored(const ParamDescriptor* row, size_t offset, const char* text) {
    // The stored value is formatted as the parameter table prints it; a negative result or one
    // that filled the 512 bytes counts as no match rather than comparing a cut text.
    const void* field = param_field(offset);
    char shown[512];
    int n = param_value_text(row, field, shown, sizeof shown);
    if (n >= 0 && static_cast<size_t>(n) < sizeof shown && strcmp(shown, text) == 0) return true;
    if (row->type != PT_IPV4) return false;
    uint32_t address;
    memcpy(&address, field, sizeof address);
    ip_format(address, shown, 1);  // the address fields show it zero-padded
    return strcmp(shown, text) == 0;
}

// A control character (a NUL comes decoded as one, see url_decode) where
// the field takes none: the mail signature alone keeps line breaks.
bool form_check_has_control(const ParamDescriptor* row, const char* text) {
    // Only the row named nf_smtp_sign skips CR and LF; for every row any other byte below 0x20,
    // and 0x7F, counts as a control character.
    const bool line_breaks = strcmp(row->name, "nf_smtp_sign") == 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (line_breaks && (*p == '\r' || *p == '\n')) continue;
        if (*p < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

}  // namespace

// Empty text fails here; otherwise the whole text must be the four groups with nothing before or
// after them.
bool form_ipv4_ok(const char* text) {
    uint32_t v;
    return !field_empty(text) && ipv4_parse(text, &v);
}

bool form_mask_ok(const char* text) {
    uint32_t v;
    if (field_empty(text) || !ipv4_parse(text, &v)) return false;
    uint32_t zeros = ~v;
    return (zeros & (zeros + 1)) == 0;  // the zeros are all at the end
}

bool form_host_name_ok(const char* text) {
    size_t length = field_empty(text) ? 0 : strlen(text);
    if (length == 0 || length > 253) return false;
    const char* label = text;
    // The loop runs onto the terminating NUL so that it closes the last label just as a dot closes
    // the others.
    for (const char* p = text;; ++p) {
        if (*p != '.' && *p != '\0') {
            unsigned char c = static_cast<unsigned char>(*p);
            if (!isalnum(c) && c != '-') return false;
            continue;
        }
        size_t n = static_cast<size_t>(p - label);
        // Each label is 1 to 63 characters and neither starts nor ends with "-"; an empty label
        // fails, so "a..b", ".a" and "a." are refused.
        if (n == 0 || n > 63 || label[0] == '-' || p[-1] == '-') return false;
        if (*p == '\0') return true;
        label = p + 1;
    }
}

bool form_host_ok(const char* text) {
    if (field_empty(text)) return false;
    if (form_ipv4_ok(text) || ipv6_ok(text)) return true;
    // A name that begins with a digit is only ever taken as an address.
    return !isdigit(static_cast<unsigned char>(text[0])) && form_host_name_ok(text);
}

bool form_mail_ok(const char* text) {
    if (field_empty(text)) return false;
    const char* at = strchr(text, '@');
    // Exactly one "@", with a local part of 1 to 64 characters before it.
    if (!at || at == text || strchr(at + 1, '@') || at - text > 64) return false;
    for (const char* c = text; c < at; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        // The local part takes printable ASCII other than space and the listed special characters.
        if (ch <= 0x20 || ch >= 0x7f || strchr("()<>,;:\\\"[]", ch)) return false;
    }
    // No dot may open or close the local part, and ".." may appear nowhere in the text.
    if (text[0] == '.' || at[-1] == '.' || strstr(text, "..")) return false;
    return form_host_name_ok(at + 1) && !isdigit(static_cast<unsigned char>(at[1]));
}

bool form_url_ok(const char* text) {
    if (field_empty(text)) return false;
    const char* host;
    if (strncmp(text, "http://", 7) == 0)
        host = text + 7;
    else if (strncmp(text, "ftp://", 6) == 0)
        host = text + 6;
    else
        return false;
    // The host runs to the first ":" or "/"; it is copied out (at most 255 characters) so
    // form_host_ok sees it alone.
    size_t host_length = strcspn(host, ":/");
    char name[256];
    if (host_length == 0 || host_length >= sizeof name) return false;
    memcpy(name, host, host_length);
    name[host_length] = '\0';
    if (!form_host_ok(name)) return false;
    const char* rest = host + host_length;
    if (*rest == ':') {
        size_t digits = strcspn(rest + 1, "/");
        char port[8];
        if (digits == 0 || digits >= sizeof port) return false;
        memcpy(port, rest + 1, digits);
        port[digits] = '\0';
        if (!number_in(port, false, 1, 65535)) return false;
        rest += 1 + digits;
    }
    // The rest, the path, may be empty or any printable ASCII without spaces.
    for (const char* c = rest; *c; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (ch <= 0x20 || ch >= 0x7f) return false;
    }
    return true;
}

bool form_psk_ok(const char* text) {
    size_t n = field_empty(text) ? 0 : strlen(text);
    // Exactly 64 characters must all be hex digits; a 64-character text that is not hex fails
    // rather than being taken as a pass phrase.
    if (n == 64) {
        for (const char* c = text; *c; ++c)
            if (!isxdigit(static_cast<unsigned char>(*c))) return false;
        return true;
    }
    // Otherwise 8 to 63 printable ASCII characters, where a space is allowed.
    if (n < 8 || n > 63) return false;
    for (const char* c = text; *c; ++c) {
        unsigned char ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch >= 0x7f) return false;
    }
    return true;
}

int form_value_check(const char* key, const char* text, FormLookup lookup, void* context,
                     char* reason, size_t size) {
    // Clearing first means every 0 result leaves reason empty, since no path that returns 0 writes
    // to it.
    if (size > 0) reason[0] = '\0';
    ParamKey k;
    // A key the table cannot resolve passes with 0.
    if (param_resolve(key, &k) != 0) return 0;
    const ParamDescriptor* row = k.row;
    // An unchanged value passes before any meaning check, so a stored value a form would refuse
    // survives a page saved without edits.
    if (shown_as_stored(row, k.offset, text)) return 0;
    // A row with a meaning check skips the number checks below; both kinds still go on to
    // param_check.
    const FormCheckRow* meaning = check_row(row->name);
    if (meaning) {
        if (!meaning_ok(meaning->check, key, text, lookup, context, reason, size)) return -1;
    } else {
        // Numbers are whole numbers: the stored-file reader takes "12ab" as 12
        // and "abcd" as 0, a form does not.
        bool ok = true;
        switch (row->type) {
            case PT_U16:
                ok = number_in(text, false, row->min, row->max);
                break;
            case PT_S32:
                ok = number_in(text, true, row->min, row->max);
                break;
            case PT_HEX32:
                ok = hex_in(text, row->min, row->max);
                break;
            default:
                break;
        }
        if (!ok) {
            snprintf(reason, size, "is not a number from %lld to %lld",
                     static_cast<long long>(row->min), static_cast<long long>(row->max));
            return -1;
        }
    }
    ParamValue value;
    // param_check has the last word; when it refuses, the reason is chosen in order: length
    // limits, then control characters, then a general message.
    if (param_check(row, text, &value) == 0) return 0;
    long long length = static_cast<long long>(strlen(text));
    // For the three number types min and max are values, not lengths, so only the other types get
    // the length messages.
    bool sized = row->type != PT_U16 && row->type != PT_S32 && row->type != PT_HEX32;
    if (sized && length > row->max)
        snprintf(reason, size, "is longer than %lld characters", static_cast<long long>(row->max));
    else if (sized && length < row->min)
        snprintf(reason, size, "is shorter than %lld characters", static_cast<long long>(row->min));
    else if (form_check_has_control(row, text))
        snprintf(reason, size, "holds a control character");
    else
        snprintf(reason, size, "is not a valid value");
    return -1;
}
