// The Status group of the web interface: the device (status/general), its
// printer ports (status/pport, one column per port), Bonjour, mail, the job
// history and IPv6.  The printers' values come through the MIB engine's
// readers (snmp/printer_values.h).
//
// Everything a printer or the store supplies goes onto the pages escaped.
// Task only: the MIB reads of a printer may wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/web_server.h"

struct SnmpValue;

constexpr int DISPLAY_LINES_MAX = 8;
constexpr int DISPLAY_WIDTH_MAX = 64;

// Pages 24, 29, 31, 32, 33 and 34.
void get_status_general(WebConnection* wc);
void get_status_pport(WebConnection* wc);
void get_status_bonjour(WebConnection* wc);
void get_status_mail(WebConnection* wc);
void get_status_jobs(WebConnection* wc);
void get_status_ipv6(WebConnection* wc);
// The form whose button clears the job history (cgibin/clrhistory).
void jobs_clear_button(WebConnection* wc);

// The printer port page's cells of printer-supplied values, for any value
// the printer sends: a display line of width characters (0..64) from an
// octet value with skip bytes before the text (a value shorter than skip is
// an empty line), the command-set items up to the first ";", and texts from
// a printer's PJL monitor, each written escaped and followed by after
// ("<BR>" behind each row of a tray table): a line break inside a text
// stays text.
void pport_display_line(HtmlOut* out, const SnmpValue* value, int skip, int width);
void pport_emulation_cell(HtmlOut* out, const char* cmd);
void pport_texts_cell(HtmlOut* out, const std::vector<std::string>& texts, const char* after);
