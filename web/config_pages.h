// The configuration pages of the system and the network: general settings,
// TCP/IP, IPv6, DNS, time, the Bonjour names, access protection and the LRS
// settings.  Each page is a form whose fields are named by the parameter keys
// they set and show the current values; it is sent to cgibin/configure
// (web/form_apply.h), which stores the pairs and restarts the device.
//
// Every stored text goes into a page through html_escape, so a value set
// elsewhere (SNMP, FTP, mail, a parameter file) shows as text and comes back
// unchanged from a form saved without edits.  A select whose stored value is
// none of its options gets one more option, marked selected, that sends the
// stored value back, so that saving a page never changes a select that was
// not touched.
//
// Task only (the web connection's task); the pages read the parameters and
// change nothing.
#pragma once

#include <cstddef>

#include "core/html_text.h"
#include "core/ui_text.h"
#include "web/web_server.h"

constexpr int PAGE_CONFIG_GENERAL = 35;
constexpr int PAGE_CONFIG_TCP = 39;
constexpr int PAGE_CONFIG_IPV6 = 40;
constexpr int PAGE_CONFIG_DNS = 65;
constexpr int PAGE_CONFIG_NTP = 67;
constexpr int PAGE_CONFIG_BONJOUR = 69;
constexpr int PAGE_CONFIG_PROTECTION = 82;
constexpr int PAGE_CONFIG_AUTHENTICATE = 83;
constexpr int PAGE_CONFIG_LRS = 95;

// --- Anywhere ------------------------------------------------------------------------------
// The stored value of a key (hidden ones too) as the parameter parser reads
// it back: a mode's name, a number, a text.  The length; "" for no key.
int config_stored_text(const char* key, char* out, size_t size);
// The option that keeps a select's stored value: selected, sending the
// stored text back as its value, and showing label (the stored text when
// null).  Both are escaped.
void config_keep_option(HtmlOut* out, const char* stored, const char* label);
// Whether a form can set the key on this board: a key the board hides is
// refused by the store, so the pages show no field for it.
bool config_key_settable(const char* key);
// The label (a UI text id) of an eth_conf value on a board's network_type.
UiText eth_conf_label(int value, unsigned network_type);

// --- Task only -----------------------------------------------------------------------------
// The start of every configuration page: the head, the title block with
// "Configuration", the right heading and grey (may be null), and the form
// start that posts to cgibin/configure.
void config_page_start(WebConnection* wc, const char* right, const char* grey);

void get_config_general(WebConnection* wc);     // page 35
void get_config_tcp(WebConnection* wc);         // page 39
void get_config_ipv6(WebConnection* wc);        // page 40
void get_config_dns(WebConnection* wc);         // page 65
void get_config_ntp(WebConnection* wc);         // page 67
void get_config_bonjour(WebConnection* wc);     // page 69
void get_config_protection(WebConnection* wc);  // page 82, over TLS only
void get_config_lrs(WebConnection* wc);         // page 95
