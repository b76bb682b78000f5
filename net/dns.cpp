// The stub resolver: literals, the name cache and the A query over UDP.
#include "net/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/raw_frame.h"
#include "core/task.h"
#include "core/utils.h"
#include "net/ipv4_config.h"

// A slot whose expiry is 0 is free. Any other expiry is the tick after which the entry stops
// answering look-ups, though it keeps its slot until dns_cache_store reuses it.
DnsCacheEntry g_dns_cache[DNS_CACHE_ENTRIES];

namespace {

// Record type and class numbers, compared with the reply's fields as get_be16 reads them.
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_CNAME = 5;
constexpr uint16_t CLASS_IN = 1;

// Only the letters A to Z are folded. Every other byte, including those above 127, compares as it
// is.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of the given lengths equal without regard to ASCII case (RFC 4343).
bool names_equal(const char* a, size_t a_len, const char* b, size_t b_len) {
    if (a_len != b_len) return false;
    for (size_t i = 0; i < a_len; ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An expiry of 0 marks a free slot. For that reason dns_cache_store writes 1 where its sum would
// not be above 0.
bool entry_valid(const DnsCacheEntry& e, Tick now) {
    return e.expiry != 0 && now <= e.expiry;
}

// Returns the first entry whose name matches regardless of case. With unexpired_only false, an
// expired entry that is not yet freed is found too, so that dns_cache_store reuses that slot for
// the same name instead of keeping two entries.
DnsCacheEntry* cache_find(const char* name, bool unexpired_only) {
    Tick now = ticks_now();
    size_t n = strlen(name);
    for (DnsCacheEntry& e : g_dns_cache) {
        if (e.expiry == 0 || (unexpired_only && !entry_valid(e, now))) continue;
        if (names_equal(e.name, strlen(e.name), name, n)) return &e;
    }
    return nullptr;
}

// An address a host name may stand for (host order): one host's, as DHCP
// takes it (not 0/8, loopback, which would send the device's mail or
// fetches to itself, multicast, nor the limited broadcast), and not the
// broadcast address of the device's subnet.
bool usable_answer(uint32_t a) {
    // a arrives in host order and is turned into network order to compare with ip_unicast and
    // g_ip_broadcast.
    uint32_t n = htonl(a);
    return ip_unicast(n) && n != g_ip_broadcast;
}

// A query id no one on the path can guess: the kernel's random bytes.
uint16_t random_id() {
    // The non-blocking getrandom is tried first, then /dev/urandom. If both fail the id stays 0,
    // and the query still goes out with it.
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) id = 0;
        close(fd);
    }
    return id;
}

// One exchange with one server over a socket of its own, connected to the
// server's port 53 so that only it can answer, from a port the kernel picks
// at random.  1 with the answer.
int dns_exchange(uint32_t server, const char* name, DnsAnswer* answer) {
    uint8_t query[DNS_QUERY_MAX];
    // A name whose query does not fit DNS_QUERY_MAX gives 0 before any socket is made.
    int qlen = dns_build_query(query, sizeof query, random_id(), name);
    if (qlen <= 0) return 0;
    Connection* c = conn_new();
    if (!c) return 0;
    int result = 0;
    // The steps run in order and each must succeed. A short write counts as failure, so the
    // exchange returns 0 without waiting for a reply.
    if (conn_socket(c, AF_INET, SOCK_DGRAM, 0) && conn_set_nonblock(c) &&
        conn_set_remote_ipv4(c, server, DNS_PORT) && conn_connect(c, 0) &&
        conn_write(c, query, qlen, 1, DNS_REPLY_TICKS) == qlen) {
        // Datagrams that do not answer this query (another id, another
        // question) are dropped and the wait goes on to its end, so a
        // stray or forged datagram cannot fail the look-up.
        Tick end = ticks_now() + DNS_REPLY_TICKS;
        // left is recomputed from the fixed end after each datagram. A dropped datagram therefore
        // uses up part of the one wait instead of restarting it, and the loop ends once end is
        // reached.
        for (Tick left = DNS_REPLY_TICKS; left > 0; left = end - ticks_now()) {
            BufDesc reply;
            int n = conn_recvfrom(c, &reply, left, nullptr);
            bool done = false;
            if (n > 0) {
                result = dns_parse_reply(query, qlen, reply.data, reply.length, answer);
                // done is also set for a reply to this very question that dns_parse_reply refused,
                // such as one with an error code or without a usable address. That server's answer
                // is final, so result stays 0.
                done = result || dns_reply_answers(query, qlen, reply.data, reply.length);
            }
            buf_release(&reply);
            // An error or a closed socket ends the wait. Any other result loops while time is
            // left.
            if (done || n == IO_ERROR || n == IO_CLOSED) break;
        }
    }
    // The connection is freed whether or not the setup steps succeeded.
    conn_free(c);
    return result;
}

// Writes the cache's rows for the status block.
void cache_rows(HtmlOut* out, int html, const char* eol) {
    Tick now = ticks_now();
    for (int i = 0; i < DNS_CACHE_ENTRIES; ++i) {
        const DnsCacheEntry& e = g_dns_cache[i];
        // Seconds left, rounded up: TICKS_PER_SECOND + 1 ticks left show as 2. Expired and free
        // entries show 0.
        long long left =
            entry_valid(e, now) ? (e.expiry - now + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND : 0;
        const char* address = ip_text(e.ipv4, 1);
        // Names are padded to 32 columns. A name of 32 or more characters gets no padding.
        int pad = 32 - static_cast<int>(strlen(e.name));
        if (html) {
            out_printf(out, "<TR><TD>%d<TD>", i);
            // Only the name is escaped, because the index, the address and the seconds are
            // produced by this code.
            html_escape(out, e.name);
            out_printf(out, "%*s<TD>%s<TD>%lld\n", pad > 0 ? pad : 0, "", address, left);
        } else {
            out_printf(out, "%d   %s%*s   %s   %lld%s", i, e.name, pad > 0 ? pad : 0, "", address,
                       left, eol);
        }
    }
}

}  // namespace

// --- Names and messages -----------------------------------------------------------------

int dns_name_check(const char* name, char* out, size_t size) {
    // out must have room for DNS_NAME_MAX characters and a NUL, whatever the name's length.
    if (!name || size < DNS_NAME_MAX + 1) return -1;
    // The scan stops at DNS_NAME_MAX + 2 characters. A name of DNS_NAME_MAX characters plus a
    // trailing dot still passes, and anything longer fails the next test.
    size_t n = strnlen(name, DNS_NAME_MAX + 2);
    if (n > 0 && name[n - 1] == '.') --n;  // a trailing dot names the same host
    if (n == 0 || n > DNS_NAME_MAX) return -1;
    size_t label = 0;
    for (size_t i = 0; i < n; ++i) {
        if (name[i] != '.') {
            if (++label > DNS_LABEL_MAX) return -1;
            continue;
        }
        // "a..b" fails at its second dot, and ".a" fails at its first.
        if (label == 0) return -1;  // an empty label: a leading dot or ".."
        label = 0;
    }
    // After the trailing dot is dropped, "a.." is left as "a.", whose last label is empty, so it
    // is refused here.
    if (label == 0) return -1;
    // The copy leaves out the trailing dot, so "host." and "host" share a cache entry.
    memcpy(out, name, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

int dns_build_query(uint8_t* out, size_t size, uint16_t id, const char* name) {
    size_t n = strlen(name);
    // The name's n bytes plus a leading length byte and the closing zero, then 2 bytes of type and
    // 2 of class. For "a.bc", total is DNS_HEADER_SIZE + 10.
    size_t total = DNS_HEADER_SIZE + n + 2 + 4;
    // Names that come through dns_resolve have passed dns_name_check, so each label's count fits
    // its length byte.
    if (n == 0 || total > size) return 0;
    const uint8_t header[DNS_HEADER_SIZE] = {0,
                                             0,     // the id, written below
                                             0x01,  // recursion desired
                                             0x00, 0,
                                             1,  // one question
                                             0,    0, 0, 0, 0, 0};
    memcpy(out, header, sizeof header);
    // The id overwrites the header's first two bytes in network order.
    put_be16(out, id);
    // Each label behind its length: "a.bc" becomes 1 'a' 2 'b' 'c' 0.
    uint8_t* length_byte = out + DNS_HEADER_SIZE;
    uint8_t* w = length_byte + 1;
    *length_byte = 0;
    for (size_t i = 0; i < n; ++i) {
        if (name[i] == '.') {
            // Each dot starts a new length byte at the current write position, and the characters
            // that follow count into it.
            length_byte = w++;
            *length_byte = 0;
        } else {
            *w++ = static_cast<uint8_t>(name[i]);
            ++*length_byte;
        }
    }
    *w++ = 0;
    // QTYPE A and QCLASS IN, each as a big-endian 16-bit value.
    const uint8_t tail[4] = {0, TYPE_A, 0, CLASS_IN};
    memcpy(w, tail, sizeof tail);
    return static_cast<int>(total);
}

int dns_read_name(const uint8_t* msg, int length, int* pos, char* out, size_t size) {
    if (!msg || !pos || !out || size == 0) return -1;
    int p = *pos;
    // end is fixed at the first pointer or at the closing zero, whichever comes first. *pos thus
    // moves past the name as it sits in the message, not past the place a pointer leads to.
    int end = -1;  // where the name ends in the message, once known
    int pointers = 0;
    size_t n = 0;
    for (;;) {
        if (p < 0 || p >= length) return -1;
        uint8_t b = msg[p];
        if (b == 0) {
            if (end < 0) end = p + 1;
            break;
        }
        if (b >= 0xC0) {
            if (p + 1 >= length) return -1;
            int target = get_be16(msg + p) & 0x3FFF;
            // The 14-bit target must lie before the pointer. Every jump therefore goes backwards
            // and cannot loop, and DNS_POINTERS_MAX caps the number of jumps as well.
            if (target >= p || ++pointers > DNS_POINTERS_MAX) return -1;
            if (end < 0) end = p + 2;
            p = target;
            continue;
        }
        if (b >= 0x40) return -1;  // label types 64 to 191 are no plain labels
        // The b label bytes after the length byte must lie within length.
        if (b > length - p - 1) return -1;
        size_t need = (n ? 1 : 0) + b;
        // Room is needed for the dot, the label and the NUL. With size 4, "ab" followed by "c"
        // needs 5 bytes and is refused.
        if (n + need >= size) return -1;
        if (n) out[n++] = '.';
        memcpy(out + n, msg + p + 1, b);
        n += b;
        p += 1 + b;
    }
    out[n] = '\0';
    *pos = end;
    // A name that is just the zero byte gives 0 and an empty out. Callers that need a name test
    // for a value of 0 or below.
    return static_cast<int>(n);
}

int dns_reply_answers(const uint8_t* query, int query_length, const uint8_t* reply, int length) {
    if (!query || !reply || query_length <= DNS_HEADER_SIZE || length < query_length) return 0;
    // Checks the same id, the response bit and exactly one question. The question must then repeat
    // the query's bytes exactly, letter case included.
    if (reply[0] != query[0] || reply[1] != query[1] || !(reply[2] & 0x80)) return 0;
    if (get_be16(reply + 4) != 1) return 0;
    return memcmp(reply + DNS_HEADER_SIZE, query + DNS_HEADER_SIZE,
                  static_cast<size_t>(query_length - DNS_HEADER_SIZE)) == 0;
}

int dns_parse_reply(const uint8_t* query, int query_length, const uint8_t* reply, int length,
                    DnsAnswer* answer) {
    if (!dns_reply_answers(query, query_length, reply, length)) return 0;
    // The opcode bits must be 0 (a standard query) and the RCODE must be 0 (no error).
    if ((reply[2] & 0x78) != 0 || (reply[3] & 0x0F) != 0) return 0;
    if (get_be16(reply + 6) == 0) return 0;
    // The chain starts at the query's name; each CNAME names the next owner.
    char chain[DNS_NAME_MAX + 1];
    int at = DNS_HEADER_SIZE;
    int chain_len = dns_read_name(query, query_length, &at, chain, sizeof chain);
    if (chain_len <= 0) return 0;
    int count = get_be16(reply + 6);
    // The answers start right after the question, whose bytes equal the query's, so the question
    // ends at query_length.
    int pos = query_length;
    for (int i = 0; i < count; ++i) {
        char owner[DNS_NAME_MAX + 1];
        int owner_len = dns_read_name(reply, length, &pos, owner, sizeof owner);
        if (owner_len < 0 || length - pos < 10) return 0;
        // Records must follow the chain in order. A record owned by any other name rejects the
        // whole reply rather than being skipped.
        if (!names_equal(owner, static_cast<size_t>(owner_len), chain,
                         static_cast<size_t>(chain_len)))
            return 0;
        uint16_t type = get_be16(reply + pos);
        uint16_t cls = get_be16(reply + pos + 2);
        uint32_t ttl = get_be32(reply + pos + 4);
        int rdlength = get_be16(reply + pos + 8);
        int rdata = pos + 10;
        if (rdlength > length - rdata || cls != CLASS_IN) return 0;
        if (type == TYPE_A) {
            // The first A record decides the answer. It must be 4 bytes long and a host address
            // that usable_answer allows.
            if (rdlength != 4 || !usable_answer(get_be32(reply + rdata))) return 0;
            memcpy(&answer->ipv4, reply + rdata, 4);
            // A TTL above 2^31 - 1 counts as 0, so the address is used once and not cached.
            answer->ttl = ttl > 0x7FFFFFFFu ? 0 : ttl;  // RFC 2181 section 8
            return 1;
        }
        // Types other than A and CNAME fail the reply. A CNAME as the last record leaves no
        // address to answer with.
        if (type != TYPE_CNAME || i == count - 1) return 0;
        int target = rdata;
        chain_len = dns_read_name(reply, length, &target, chain, sizeof chain);
        // The target name, measured up to its first pointer or closing zero, must end within the
        // record's data.
        if (chain_len <= 0 || target > rdata + rdlength) return 0;
        // The next record starts after rdlength bytes, however short the name inside them was.
        pos = rdata + rdlength;
    }
    return 0;
}

// --- The cache ----------------------------------------------------------------------

void dns_cache_store(const char* name, uint32_t ipv4, uint32_t ttl) {
    // Same TTL rule as dns_parse_reply: above 2^31 - 1 means do not keep.
    if (ttl > 0x7FFFFFFFu) ttl = 0;
    // The slot already held by this name, even an expired one, is reused, so a name never has two
    // entries.
    DnsCacheEntry* slot = cache_find(name, false);
    if (ttl == 0) {
        // Good for the look-up at hand only: nothing is kept, and an older
        // entry for the name goes (it can only be an expired one).
        if (slot) *slot = DnsCacheEntry{};
        return;
    }
    for (DnsCacheEntry& e : g_dns_cache)
        if (!slot && e.expiry == 0) slot = &e;
    // With no free slot, the entry with the smallest expiry is overwritten: the one that runs out
    // soonest or has already run out.
    if (!slot) {
        slot = &g_dns_cache[0];
        for (DnsCacheEntry& e : g_dns_cache)
            if (e.expiry < slot->expiry) slot = &e;
    }
    text_copy(slot->name, sizeof slot->name, name);
    slot->ipv4 = ipv4;
    Tick expiry = ticks_now() + static_cast<Tick>(ttl) * TICKS_PER_SECOND;
    // A sum that is not above 0 is stored as 1, because 0 would mark the slot as free.
    slot->expiry = expiry > 0 ? expiry : 1;
}

int dns_cache_reverse(uint32_t ipv4, HostAddress* host) {
    Tick now = ticks_now();
    for (DnsCacheEntry& e : g_dns_cache) {
        if (!entry_valid(e, now) || e.ipv4 != ipv4) continue;
        // host->name points into the cache slot, so it changes if the slot is reused later.
        host->name = e.name;
        return 1;
    }
    return 0;
}

void host_address_text(HostAddress* host) {
    // An IPv6 host is left unchanged. Otherwise, without a cached name, host->name points at the
    // dotted text held in host->dotted.
    if (host->is_ipv6 || dns_cache_reverse(host->ipv4, host)) return;
    ip_format(host->ipv4, host->dotted, 1);
    host->name = host->dotted;
}

int dns_cache_page(char* buf, size_t size, int type) {
    if (!buf || size == 0) return 0;
    HtmlOut out;
    out_init(&out, buf, size);
    // type 2 gives an HTML table. Any other type gives plain text lines.
    if (type == 2) {
        out_printf(&out, "<HR><H3>%s</H3>\n%s", "DNS Cache",
                   "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
        static const int WIDTHS[] = {50, 100, 100, 100, 0};
        out_width_row(&out, WIDTHS);
        out_printf(&out, "<TR ALIGN=LEFT><TH>#<TH>%-32s<TH>%s<TH>%s\n", "name", "IP address",
                   "ttl (secs)");
        cache_rows(&out, 1, "\n");
        out_puts(&out, "</tbody></TABLE>\n");
    } else {
        const char* self = task_name(task_self());
        // Text for the task "EMail" ends its lines with CRLF, and text for other tasks with LF.
        const char* eol = self && strcmp(self, "EMail") == 0 ? "\r\n" : "\n";
        out_printf(&out, "%s%s", "---------------------------------------------------------------",
                   eol);
        out_printf(&out, "DNS Cache%s%s#   name%*c   IP Address        ttl (secs)%s%s", eol, eol,
                   28, ' ', eol, eol);
        cache_rows(&out, 0, eol);
    }
    // The length that out reports having written.
    return static_cast<int>(out.len);
}

// --- Resolving ------------------------------------------------------------------------

int dns_query(const char* name, uint32_t* ipv4) {
    // Called outside any task, nothing is asked and 0 is returned.
    if (task_self() < 0) return 0;
    const ParamRecord& p = g_params;
    uint32_t servers[2] = {0, 0};
    int count = 0;
    if (p.dns_primary) servers[count++] = p.dns_primary;
    if (p.dns_secondary) servers[count++] = p.dns_secondary;
    // The gateway is asked only when neither DNS server is set.
    if (count == 0 && p.ip_gate) servers[count++] = p.ip_gate;
    for (int i = 0; i < count; ++i) {
        DnsAnswer answer{};
        // Each server gets its own full wait. A failed or empty answer moves on to the next
        // server.
        if (!dns_exchange(servers[i], name, &answer) || answer.ipv4 == 0) continue;
        dns_cache_store(name, answer.ipv4, answer.ttl);
        *ipv4 = answer.ipv4;
        return 1;
    }
    return 0;
}

int dns_resolve(const char* name, uint32_t* ipv4) {
    // A dotted IPv4 literal needs no DNS. A kind that is neither a name nor an IPv4 literal fails.
    switch (host_text_kind(name, ipv4)) {
        case HOST_IPV4:
            return 1;
        case HOST_NAME:
            break;
        default:
            return 0;
    }
    // While the dns parameter is off, names are never resolved.
    if (!g_params.dns) return 0;
    char asked[DNS_NAME_MAX + 1];
    if (dns_name_check(name, asked, sizeof asked) < 0) return 0;
    // Only unexpired entries answer here. An expired one leads to a new query, whose result takes
    // over the same slot.
    if (const DnsCacheEntry* e = cache_find(asked, true)) {
        *ipv4 = e->ipv4;
        return 1;
    }
    return dns_query(asked, ipv4);
}

Tick dns_cache_expiry(const char* name) {
    char asked[DNS_NAME_MAX + 1];
    // Gives 0 for a bad name and for a name with no unexpired entry.
    if (dns_name_check(name, asked, sizeof asked) < 0) return 0;
    const DnsCacheEntry* e = cache_find(asked, true);
    return e ? e->expiry : 0;
}

int resolve_address(HostAddress* host) {
    // A null name is treated as empty, and host->ipv4 is cleared.
    const char* name = host->name ? host->name : "";
    if (!name[0]) {
        host->ipv4 = 0;
        return 0;
    }
    // A host already marked IPv6 is kept as it is.
    if (host->is_ipv6) return 1;
    in6_addr a6{};
    // An IPv6 literal fills host->ipv6 and clears host->ipv4.
    if (inet_pton(AF_INET6, name, &a6) == 1) {
        host->ipv6 = sockaddr_in6{};
        host->ipv6.sin6_family = AF_INET6;
        host->ipv6.sin6_addr = a6;
        host->is_ipv6 = 1;
        host->ipv4 = 0;
        return 1;
    }
    uint32_t address = 0;
    if (!dns_resolve(name, &address)) {
        host->ipv4 = 0;
        return 0;
    }
    host->ipv4 = address;
    return 1;
}

int host_address_resolve(HostAddress* host) {
    if (!host->name || !host->name[0]) return 0;
    // Succeeds only if the result holds an address: IPv6, or an IPv4 address other than 0.
    return resolve_address(host) && (host->is_ipv6 || host->ipv4 != 0) ? 1 : 0;
}

int host_address_valid(const HostAddress* host) {
    // Resolving a copy leaves the caller's host unchanged, though a look-up can still fill the
    // cache.
    HostAddress copy = *host;
    return host_address_resolve(&copy);
}
