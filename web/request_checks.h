// The checks a page makes of its request, shared by the pages: whether the
// Host header names the device, whether a Referer or Origin is a page of the
// device, whether the request may change the device, and the reader of a
// query's "name=value" pairs.
#pragma once

#include <cstddef>

#include "web/web_server.h"

struct sockaddr;

// --- Anywhere ------------------------------------------------------------------------------
// A header value behind the blanks (spaces and tabs) that open it.
const char* skip_blanks(const char* p);
// Whether a Host header's value names this device: empty (no Host), one of
// the device's own addresses as an IPv4 or IPv6 literal (loopback, local:
// the address the request came to, or one of the active interface's),
// "localhost", or one of the device's names (the system name, the product's
// default name, the Bonjour host name; each also with ".local" or with "."
// and the DNS domain after it), in any case and with or without a final
// dot, each with any port.  Another name or address is what a page
// elsewhere uses when its own name has been made to resolve to the device's
// address, or when it is reached through the device's; the page would then
// count as the device's own.
bool host_names_device(const char* host, const sockaddr* local);
// The origin ("http://host:port") of a Referer that names the host and
// port of the request's Host header, with an http or https scheme; 0 and
// an empty text for any other Referer, so that a page elsewhere cannot
// choose where the device sends the browser.  host_out (may be null) gets
// the Referer's host part.
int referer_origin(const char* referer, const char* host, int tls, char* origin, size_t size,
                   char* host_out, size_t host_size);
// Splits one "name=value" pair off a query and URL-decodes its value (and
// its name when decode_name is set), each cut to its buffer.  A pair
// without "=" (or a buffer of no room) gives two empty texts and paired
// false.  The characters consumed, "&" included.
int form_pair_split(const char* query, char* name, size_t name_size, char* value, size_t value_size,
                    bool decode_name, bool* paired);
// The decode-only reader of the pages that read their own queries: splits
// one "name=value" pair off the query and URL-decodes its name and value
// (each cut to its buffer), storing and applying nothing.  A pair without
// "=" gives two empty texts.  The characters consumed, "&" included.
int form_pair_read(const char* query, char* name, size_t name_size, char* value, size_t value_size);

// --- Task only -----------------------------------------------------------------------------
// 1 when a request that changes the device comes from a page of the device
// itself: its Origin (or, without one, its Referer) names the request's
// host, which names the device (host_names_device).  A request with neither
// is served: browsers name the origin of every POST ("null" when the page
// hides it), so it comes from a client that is not a browser (curl), and
// the password remains the guard.
int request_same_origin(const WebConnection* wc);
// Whether the request may do what its page does: a POST from a page of the
// device itself (request_same_origin).  A GET or HEAD only shows, so that a
// link, an image or a prefetch never restarts the device, applies a form,
// deletes a file or starts a scan.
bool request_may_act(const WebConnection* wc);
