// The stub resolver: every setting that names a host (the mail servers, the
// trap destinations, the SNTP server, the firmware fetch URL) resolves here.
// A dotted IPv4 literal is taken as it is, an IPv6 literal is parsed, and any
// other name is looked up in an 8-entry cache and otherwise asked of the
// configured DNS server with one A query over UDP.
//
// Only a task waits for a server's answer: outside a task a name that is not
// cached stays unresolved.  Callers treat an IPv4 address of 0 as unresolved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/host_address.h"
#include "core/timer.h"

constexpr int DNS_CACHE_ENTRIES = 8;
// A name holds at most 253 characters (a trailing dot dropped) in labels of
// 1 to 63: what fits the 255 bytes of a name in a query.
constexpr int DNS_NAME_MAX = 253;
constexpr int DNS_LABEL_MAX = 63;
constexpr int DNS_POINTERS_MAX = 127;  // compression pointers followed in one name
constexpr int DNS_HEADER_SIZE = 12;
constexpr int DNS_QUERY_MAX = DNS_HEADER_SIZE + DNS_NAME_MAX + 2 + 4;
constexpr int DNS_PORT = 53;
constexpr Tick DNS_REPLY_TICKS = 100;  // the wait for each server's answer

struct DnsCacheEntry {
    char name[DNS_NAME_MAX + 1];  // as asked, without a trailing dot
    uint32_t ipv4;                // network order
    Tick expiry;                  // valid while the tick is not past it; 0: free
};
extern DnsCacheEntry g_dns_cache[DNS_CACHE_ENTRIES];

// --- Anywhere (they wait only inside a task, for a name not cached) ---------------------
// Fills a host setting's address fields from its name: an IPv6 literal (the
// record is marked IPv6 and keeps it), else dns_resolve.  1 when an address
// was found; the IPv4 address is 0 when none was.
int resolve_address(HostAddress* host);
// 1 when the setting's name is not empty and resolves to an IPv4 address
// other than 0 or to an IPv6 address.  The record itself is not changed.
int host_address_valid(const HostAddress* host);
// The same, resolving the record itself: one look-up for a caller that
// goes on to use the address.
int host_address_resolve(HostAddress* host);
// A name to an IPv4 address (network order): 1 found, 0 not.  A literal
// (core/utils.h host_text_kind) is read without DNS, a malformed one and a
// name that cannot be asked (dns_name_check) are refused; with the setting
// dns off no name is looked up, not even in the cache.  Names compare
// without regard to ASCII case.
int dns_resolve(const char* name, uint32_t* ipv4);
// The tick until which the cache holds an answer for the name (its TTL), 0
// when it holds none.
Tick dns_cache_expiry(const char* name);
// 1 when an unexpired cache entry holds this address: the record's name then
// points at the entry's name.
int dns_cache_reverse(uint32_t ipv4, HostAddress* host);
// Gives an IPv4 record a name for display: the cached name of its address,
// else its dotted text "%03d.%03d.%03d.%03d" (kept in the record).  An IPv6
// record is left as it is.
void host_address_text(HostAddress* host);
// Keeps an answer: the entry that holds this name, else the first free one,
// else the one that expires first.  A TTL (seconds) with its top bit set
// counts as 0; an answer of TTL 0 serves only the look-up that asked for it
// and is not kept (an older entry for its name is dropped).
void dns_cache_store(const char* name, uint32_t ipv4, uint32_t ttl);
// The "DNS Cache" status block: type 2 HTML, else plain text.  At most
// size - 1 characters; the length.
int dns_cache_page(char* buf, size_t size, int type);

// --- Messages (anywhere; the query and the reply's reader) -----------------------------
// The name as it is asked: a trailing dot dropped, at most 253 characters in
// labels of 1 to 63.  Its length, written to out (at least DNS_NAME_MAX + 1
// bytes), or -1 when the name cannot be asked.
int dns_name_check(const char* name, char* out, size_t size);
// An A query of class IN for the name (already checked) with recursion
// desired; the length, 0 when it does not fit size.
int dns_build_query(uint8_t* out, size_t size, uint16_t id, const char* name);
// Reads a name at *pos of a message of length bytes into dotted text:
// labels, and pointers to earlier positions (at most 127 of them).  Label
// types 64 to 191, a read past the message and a text longer than size - 1
// refuse the name.  The text's length (0 for the root), *pos past the name
// where it began; -1 when refused.
int dns_read_name(const uint8_t* msg, int length, int* pos, char* out, size_t size);
// 1 when a datagram is a response to the query: its id, the QR bit and the
// one question as asked.  Anything else is not an answer and is dropped.
int dns_reply_answers(const uint8_t* query, int query_length, const uint8_t* reply, int length);
// Reads the reply to a query: its id, flags and question must be the
// query's, and the A record must belong to the chain that starts at the
// query's name (each CNAME's target is the next owner name), every record
// lying within the reply.  1 with the address and the TTL (seconds, a top
// bit set counts as 0), else 0.  An address of 0.0.0.0, 127.x.x.x or
// 255.255.255.255 is no answer.
struct DnsAnswer {
    uint32_t ipv4;  // network order
    uint32_t ttl;
};
int dns_parse_reply(const uint8_t* query, int query_length, const uint8_t* reply, int length,
                    DnsAnswer* answer);

// --- Task only ------------------------------------------------------------------------
// Asks the name (already checked) of dns_primary, then dns_secondary (or of
// the one that is set; of the gateway when neither is), each over a socket
// of its own with a random id, waiting DNS_REPLY_TICKS for each; datagrams
// that do not answer the query are dropped within that wait.  1 with the
// address (and the answer cached), 0 otherwise; 0 at once outside a task.
int dns_query(const char* name, uint32_t* ipv4);
