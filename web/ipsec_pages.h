// The IPsec pages of the web interface: the status of the kernel's security
// associations and policies with the IKE log (status/ipsec.html), the switch
// between configured rules and uploaded files (config/ipsec.html), the rules
// (config/ipsec_rules.html) and the address, service, SA and IKE templates
// the rules refer to.  The files page is with the uploads (action_pages.h).
//
// Every IPsec page answers 403 "HTTPS access is required" unless the request
// came over TLS, before it reads or does anything else.  The forms go to
// cgibin/configure; their fields are the template keys, each template framed
// by hidden "_begin" and "_end" fields for the form apply, except the fixed
// service template 1, whose disabled fields a browser never sends.
//
// The loader's dumps are shown with every SA key hidden: an "E:" or "A:" line
// keeps its algorithm, its key and the lines of hex groups that continue it
// become "(hidden)".  Dumps, log and stored texts are escaped.
//
// Task only (a page may wait for the loader), except the functions under
// "Anywhere".
#pragma once

#include <cstddef>

#include "web/web_server.h"

constexpr int PAGE_STATUS_IPSEC = 41;
constexpr int PAGE_CONFIG_IPSEC = 42;
constexpr int PAGE_IPSEC_RULES = 43;
constexpr int PAGE_IADDR_TMPL = 44;
constexpr int PAGE_ISERV_TMPL = 45;  // shows template 1; 46..49 are templates 1..4
constexpr int PAGE_IPSEC_TMPL = 50;  // shows template 1; 51..54 are templates 1..4
constexpr int PAGE_IPSEC_IKE = 55;   // shows template 1; 56..59 are templates 1..4

// Each loader dump shows at most this much of the loader's output; the rest
// is cut at a line's end and a line says so.
constexpr size_t IPSEC_DUMP_MAX = 49152;
// The IKE log is sent whole, in pieces of this many bytes.
constexpr size_t IPSEC_LOG_PIECE = 48128;

// --- Anywhere ------------------------------------------------------------------------------
// Writes the loader's output (length bytes, NUL bytes allowed) escaped, with
// each SA key hidden: a line whose first text after blanks (and NUL bytes)
// is "E:" or "A:"
// keeps that prefix and its algorithm (the first word after it, unless that
// word is all hex digits) and ends in " (hidden)"; the lines after it that
// hold nothing but hex groups and blanks are left out.  Lines end at CR or
// LF; a NUL byte is written as U+FFFD.
void ipsec_dump_write(HtmlOut* out, const char* text, size_t length);
// The bytes of a dump of length bytes to show within limit: all of it when it
// fits, else up to the last line break within the limit (the limit when
// there is none).
size_t ipsec_dump_keep(const char* text, size_t length, size_t limit);
// Bytes written escaped as html_escape does, NUL as U+FFFD.
void ipsec_escape_bytes(HtmlOut* out, const char* text, size_t length);
// The template number of a numbered page (first is the unnumbered page,
// which shows template 1, followed by the pages of templates 1..4).
int ipsec_template_number(int page, int first);
// The options of a template select: 0 "---", then each template 1..count
// whose name is not empty, labelled by its name (escaped); the one numbered
// selected is marked " selected".  close ends each option ("\n" or
// "</option>\n").
void ipsec_template_options(HtmlOut* out, const char* const* names, int count, int selected,
                            const char* close);
// The options of a multiple select: value from values[i], label labels[i];
// " selected" when the value is one of the comma-separated words of stored.
void ipsec_word_options(HtmlOut* out, const char* stored, const char* const* labels,
                        const char* const* values, int count);

// --- Task only -----------------------------------------------------------------------------
void get_status_ipsec(WebConnection* wc);        // 41
void get_config_ipsec(WebConnection* wc);        // 42
void get_config_ipsec_rules(WebConnection* wc);  // 43
void get_config_iaddr_tmpl(WebConnection* wc);   // 44
void get_config_iserv_tmpl(WebConnection* wc);   // 45..49
void get_config_ipsec_tmpl(WebConnection* wc);   // 50..54
void get_config_ipsec_ike(WebConnection* wc);    // 55..59
