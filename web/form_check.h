// What the values of the configuration forms mean.  The parameter table
// checks a value against its type and limits, and keeps reading stored files
// as it always has; a value a person types into a form is held to what the
// field means: an address has four octets of 0..255, a mask is a mask, a
// port is 1..65535 and no other service's, a host is a host name or an
// address, a mail address has a local part and a domain, a number is all
// digits, a URL names its scheme and host.  The form apply checks every
// pair of a form here before it stores any of them.
//
// Anywhere (never waits).
#pragma once

#include <cstddef>
#include <cstdint>

// What a field means, beyond its type.
enum FormCheck : uint8_t {
    FC_IPV4 = 1,         // a.b.c.d, each 0..255 (leading zeros allowed); empty: none
    FC_MASK,             // an IPv4 network mask: ones, then zeros
    FC_HOST_NAME,        // the device's own name: labels of letters, digits and "-"
    FC_HOST,             // a host name, an IPv4 or an IPv6 address; empty: none
    FC_IPV6,             // an IPv6 address
    FC_MAIL,             // local@domain; empty: none
    FC_LISTEN_PORT,      // a TCP port the device listens on: 1..65535, no other service's
    FC_LISTEN_PORT_OFF,  // the same, or 0 for a service that is off
    FC_REMOTE_PORT,      // a port of another host: 1..65535
    FC_URL,              // http:// or ftp://, a host, an optional port and path; empty: none
    FC_CIDR4,            // an IPv4 address with an optional /0../32; empty: none
    FC_CIDR6,            // an IPv6 address with an optional /0../128; empty: none
    FC_DIGITS,           // digits only; empty: none
    FC_SENDER,           // an allowed sender: "*...", an address, a.b.c.*, a host name
    FC_PSK,              // a WPA pass phrase of 8..63 characters or 64 hex digits
};

struct FormCheckRow {
    const char* row;  // the row name of the parameter table ("ip_gate", "_tcp_port")
    uint8_t check;    // FormCheck
};
extern const FormCheckRow g_form_checks[];
extern const int g_form_check_rows;

// The value the same form gives another key, or null when it gives none.
using FormLookup = const char* (*)(const char* key, void* context);

// 0 when a form may store text for key (or the key holds it already); -1 with the reason (an
// English sentence, cut to size) when it may not.  A key the parameter table does not know or hides
// is not checked here (0): the store drops it.  lookup (may be null) gives the form's other values,
// so that a port is compared with the ports the same form sets.
int form_value_check(const char* key, const char* text, FormLookup lookup, void* context,
                     char* reason, size_t size);

// Single meanings, for the pages' own checks and the tests.
bool form_ipv4_ok(const char* text);  // four octets 0..255, nothing else
bool form_mask_ok(const char* text);
bool form_host_name_ok(const char* text);  // not empty
bool form_host_ok(const char* text);       // not empty
bool form_mail_ok(const char* text);       // not empty
bool form_url_ok(const char* text);        // not empty
bool form_psk_ok(const char* text);
