// The checks a page makes of its request: the Host header, the origin of a
// Referer or Origin, whether the request may act, and the form pair reader.
#include "web/request_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstring>

#include "core/html_text.h"
#include "core/http_message.h"
#include "core/param_record.h"
#include "core/product.h"
#include "net/bonjour.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "web/page_table.h"

// Advances over spaces and tabs only; p must not be null, since it is read before any check.
const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

namespace {

// Host and port of an authority ("host", "host:port", "[v6]:port"); the
// port is default_port when none is given, -1 when it is not a number.
int split_authority(const char* text, size_t length, int default_port, char* host, size_t size) {
    size_t host_end = length;
    const char* colon = nullptr;
    // A bracketed IPv6 host keeps its brackets in host. For "[fe80::1]:8080", ']' is at index 8,
    // so host_end is 9, host is "[fe80::1]" and the port is 8080. Anything but ':' after ']' is
    // rejected.
    if (length > 0 && text[0] == '[') {
        const char* close = static_cast<const char*>(memchr(text, ']', length));
        if (!close) return -1;
        host_end = static_cast<size_t>(close - text) + 1;
        if (host_end < length) {
            if (text[host_end] != ':') return -1;
            colon = text + host_end;
        }
    } else {
        // For an unbracketed host the first ':' ends it.
        colon = static_cast<const char*>(memchr(text, ':', length));
        if (colon) host_end = static_cast<size_t>(colon - text);
    }
    // An empty host (":80") or one that does not fit the buffer with its terminator gives -1.
    if (host_end == 0 || host_end >= size) return -1;
    memcpy(host, text, host_end);
    host[host_end] = '\0';
    if (!colon) return default_port;
    char digits[8];
    size_t n = length - static_cast<size_t>(colon + 1 - text);
    // An empty port ("host:") or one of eight or more characters gives -1 before parsing.
    if (n == 0 || n >= sizeof digits) return -1;
    memcpy(digits, colon + 1, n);
    digits[n] = '\0';
    uint64_t port = parse_u64(digits);
    return port <= 65535 ? static_cast<int>(port) : -1;
}

// Whether name (length n, no final dot) is base, or base with ".local" or
// "." and the DNS domain after it, in any case.
bool device_name_matches(const char* name, size_t n, const char* base) {
    size_t b = base ? strlen(base) : 0;
    // A null or empty base never matches. Otherwise base must be a case-insensitive prefix of
    // name.
    if (b == 0 || n < b || strncasecmp(name, base, b) != 0) return false;
    if (n == b) return true;
    const char* rest = name + b;
    size_t r = n - b;
    if (r == 6 && strncasecmp(rest, ".local", 6) == 0) return true;
    const char* domain = g_params.dns_domain;
    size_t d = domain ? strlen(domain) : 0;
    while (d > 0 && domain[d - 1] == '.') --d;
    return d > 0 && r == d + 1 && rest[0] == '.' && strncasecmp(rest + 1, domain, d) == 0;
}

// Whether an address literal (family, 4 or 16 bytes) is the device's own:
// loopback (a browser on the device, or a forward to loopback on the host
// board), the address the request came to, the set address, or one of the
// active interface's addresses (IPv6 link-local among them).
bool request_own_address(int family, const uint8_t* a, const sockaddr* local) {
    uint8_t mapped[4];
    static const uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 literal (::ffff:a.b.c.d) is folded to its IPv4 bytes, so both spellings
    // pass the same checks below.
    if (family == AF_INET6 && memcmp(a, V4_MAPPED, 12) == 0) {
        memcpy(mapped, a + 12, 4);
        family = AF_INET;
        a = mapped;
    }
    size_t size = family == AF_INET ? 4 : 16;
    if (family == AF_INET && a[0] == 127) return true;
    if (family == AF_INET6 && memcmp(a, &in6addr_loopback, 16) == 0) return true;
    // The set address is compared as its stored bytes; an unset (zero) address is skipped.
    if (family == AF_INET && g_params.ip_addr != 0 && memcmp(a, &g_params.ip_addr, 4) == 0)
        return true;
    if (local && local->sa_family == AF_INET && family == AF_INET) {
        sockaddr_in in;
        memcpy(&in, local, sizeof in);
        if (memcmp(a, &in.sin_addr, 4) == 0) return true;
    } else if (local && local->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, local, sizeof in6);
        const uint8_t* l = in6.sin6_addr.s6_addr;
        // An IPv6 local socket address can carry a mapped IPv4 address, which is compared with an
        // IPv4 literal by its last four bytes.
        if (family == AF_INET6 ? memcmp(a, l, 16) == 0
                               : memcmp(l, V4_MAPPED, 12) == 0 && memcmp(a, l + 12, 4) == 0)
            return true;
    }
    Node list;
    net_collect_addresses(&list, net_active_ifname());
    bool found = false;
    // The list is circular with list as its head; the walk stops at the first match. The list is
    // freed either way.
    for (Node* n = list.next; n != &list && !found; n = n->next) {
        const auto* e = reinterpret_cast<const NetAddrEntry*>(n);
        found = e->family == family && memcmp(e->addr, a, size) == 0;
    }
    net_free_addresses(&list);
    return found;
}

}  // namespace

bool host_names_device(const char* host, const sockaddr* local) {
    while (host && (*host == ' ' || *host == '\t')) ++host;
    // No Host value is accepted.
    if (!host || !*host) return true;
    char name[128];
    // Only the text up to the first blank is taken. Any port that split_authority accepts is
    // allowed; only the host part is judged.
    size_t length = strcspn(host, " \t");
    if (split_authority(host, length, 80, name, sizeof name) < 0) return false;
    size_t n = strlen(name);
    if (name[0] == '[') {
        // Rejects "[]" before stripping the brackets for inet_pton.
        if (n < 3 || name[n - 1] != ']') return false;
        name[n - 1] = '\0';
        in6_addr a6;
        return inet_pton(AF_INET6, name + 1, &a6) == 1 &&
               request_own_address(AF_INET6, a6.s6_addr, local);
    }
    in_addr a4;
    if (inet_pton(AF_INET, name, &a4) == 1)
        return request_own_address(AF_INET, reinterpret_cast<const uint8_t*>(&a4), local);
    // One final dot is dropped from a name, so "." becomes empty and is refused by the next line.
    if (name[n - 1] == '.') name[--n] = '\0';
    if (n == 0) return false;
    if (strcasecmp(name, "localhost") == 0) return true;
    // The Bonjour host name is tried only when Bonjour is running.
    return device_name_matches(name, n, g_params.sys_name) ||
           device_name_matches(name, n, g_product.default_name) ||
           (g_bonjour && device_name_matches(name, n, g_bonjour->host));
}

int referer_origin(const char* referer, const char* host, int tls, char* origin, size_t size,
                   char* host_out, size_t host_size) {
    // Outputs are cleared first, so every 0 return leaves them empty.
    if (size > 0) origin[0] = '\0';
    if (host_out && host_size > 0) host_out[0] = '\0';
    // The parser keeps the Referer's value with its leading blanks.
    while (referer && (*referer == ' ' || *referer == '\t')) ++referer;
    const char* slashes = referer ? strstr(referer, "://") : nullptr;
    if (!slashes || !host || !host[0]) return 0;
    size_t scheme = static_cast<size_t>(slashes - referer);
    int default_port;
    // The scheme must be exactly "http" or "https"; it also fixes the Referer's default port.
    if (scheme == 4 && strncasecmp(referer, "http", 4) == 0)
        default_port = 80;
    else if (scheme == 5 && strncasecmp(referer, "https", 5) == 0)
        default_port = 443;
    else
        return 0;
    const char* authority = slashes + 3;
    // The authority ends at the first '/', '?' or '#'.
    size_t length = strcspn(authority, "/?#");
    char referer_host[128], request_host[128];
    int referer_port =
        split_authority(authority, length, default_port, referer_host, sizeof referer_host);
    int request_port =
        split_authority(host, strlen(host), tls ? 443 : 80, request_host, sizeof request_host);
    // Hosts compare case-insensitively, brackets included on both sides.
    if (referer_port < 0 || referer_port != request_port ||
        strcasecmp(referer_host, request_host) != 0)
        return 0;
    size_t n = static_cast<size_t>(authority + length - referer);
    // A matching origin that does not fit still yields 0.
    if (n >= size) return 0;
    memcpy(origin, referer, n);
    origin[n] = '\0';
    if (host_out) text_copy(host_out, host_size, referer_host);
    return 1;
}

int form_pair_split(const char* query, char* name, size_t name_size, char* value, size_t value_size,
                    bool decode_name, bool* paired) {
    size_t length = strcspn(query, "&");
    // At the end of the text, consumed is just the pair's length, so an empty query gives 0.
    // "a=1&b=2" gives length 3 and consumed 4.
    int consumed = static_cast<int>(length + (query[length] == '&' ? 1 : 0));
    if (name_size) name[0] = '\0';
    if (value_size) value[0] = '\0';
    // Only the first '=' inside this pair splits it; any later '=' stays in the value.
    const char* equals = static_cast<const char*>(memchr(query, '=', length));
    *paired = equals && name_size > 0 && value_size > 0;
    if (!*paired) return consumed;
    size_t name_length = static_cast<size_t>(equals - query);
    size_t value_length = length - name_length - 1;
    // Cutting to the buffer happens before decoding, so the limit applies to the encoded text.
    if (name_length >= name_size) name_length = name_size - 1;
    if (value_length >= value_size) value_length = value_size - 1;
    memcpy(name, query, name_length);
    name[name_length] = '\0';
    memcpy(value, equals + 1, value_length);
    value[value_length] = '\0';
    if (decode_name) url_decode(name);
    url_decode(value);
    return consumed;
}

int form_pair_read(const char* query, char* name, size_t name_size, char* value,
                   size_t value_size) {
    bool paired;
    // Whether the pair had an '=' is discarded here; such a pair shows only as two empty texts.
    return form_pair_split(query, name, name_size, value, value_size, true, &paired);
}

// --- Task only -----------------------------------------------------------------------------

int request_same_origin(const WebConnection* wc) {
    // The Host check comes first, so a matching Origin or Referer cannot vouch for a foreign Host.
    if (!host_names_device(wc->host, web_local_sockaddr(wc))) return 0;
    const char* origin = skip_blanks(wc->origin);
    // An Origin whose value was not kept names no origin of the device.
    if (wc->origin_given && !*origin) return 0;
    // When an Origin is given it is the one judged; the Referer is then ignored.
    const char* source = wc->origin_given ? origin : skip_blanks(wc->referer);
    if (!*source) return 1;
    char found[160];
    // "Origin: null" has no "://", so referer_origin returns 0 and the request is refused.
    return referer_origin(source, wc->host, wc->tls, found, sizeof found, nullptr, 0);
}

bool request_may_act(const WebConnection* wc) {
    // The && stops at a non-POST, so origin checks run only for POST.
    return wc->method == HTTP_POST && request_same_origin(wc);
}
