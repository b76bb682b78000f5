// A host setting: a name given by the user (a host name, a dotted IPv4
// address or an IPv6 literal) together with what it resolved to.  Settings
// that name hosts (mail servers, the SNTP server, the trap destination, the
// monitor host) are kept in the parameter record as HostAddress members whose
// name is the parameter's text; the resolver fills in the rest.
//
// This header holds the record only; resolving lives with the DNS resolver.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct HostAddress {
    const char* name;   // the parameter's text; never null once defaults are loaded
    uint8_t is_ipv6;    // 1 once the name parsed as an IPv6 literal
    uint32_t ipv4;      // network byte order, 0 while unresolved
    sockaddr_in6 ipv6;  // AF_INET6, port 0
    char dotted[16];    // "%03d.%03d.%03d.%03d" when a display text was made
};
