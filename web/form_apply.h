// The form apply: every configuration form is posted to cgibin/configure
// (its body read as the query).  Its pairs are decoded and applied in order:
// a few families of names collect several fields into one setting
// (notification masks and lists, IPsec template texts), the rest go to
// params_set.  Then either the page the form names is shown, or the device
// announces the restart that makes the new settings live.
//
// A form is applied whole or not at all: every value is first checked for
// what its field means (web/form_check.h).  When any is refused, nothing is
// stored, nothing restarts, and the answer is the form's page again with the
// typed values kept and each refused field named.  A secret field left empty
// (or sent back as "*****") keeps the stored secret.
//
// Task only (the web server's request task).  A form is applied within one
// call that never waits, so two forms never mix their collected state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/web_server.h"

constexpr int LRS_KEY_BYTES = 32;
// Fields of the forms that are not settings: the administrator password
// typed again, and the form's own page where "page" names the page shown
// after saving (the form is shown again when a value is refused).
constexpr const char* PASSWORD_AGAIN = "passwd_again";
// The box beside a stored administrator password that removes it: an empty
// field keeps the password, so this is the form's one way to none.
constexpr const char* PASSWORD_DELETE = "passwd_delete";
constexpr const char* FORM_PAGE = "form";

// Page 112.
void get_cgibin_configure(WebConnection* wc);
// Splits one pair off the query, applies it and gives back its decoded name
// and value (each cut to its buffer); the characters consumed, "&" included.
int apply_form_field(WebConnection* wc, const char* query, char* name, size_t name_size,
                     char* value, size_t value_size);
// A WEP key for the request's key mode: 5 or 13 ASCII characters (modes 1
// and 3), 10 or 26 hex digits (modes 2 and 4, written with "0x" first).
// False for any other value, which is left as it is.  value holds at least
// 29 bytes.
bool wep_key_check(const WebConnection* wc, char* value);
// Reads quoted text runs and hex byte values into 32 bytes (zero-filled);
// the count of bytes taken.
int quoted_hex_parse(const char* text, uint8_t out[LRS_KEY_BYTES]);
// Writes count bytes as quoted runs of printable characters and "/%x"
// values, separated by ","; at most size - 1 characters.  The length.
int quoted_hex_format(const uint8_t* bytes, int count, char* out, size_t size);
