// The Status group of the web interface: the device (status/general), its
// printer ports (status/pport, one column per port), Bonjour, mail, the job
// history and IPv6.  Also the small readers of printer counters through the
// MIB engine that the status and accounting mails use as well.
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

// MIB reads for printer port 0..7: 1 with the value, 0 when the Get fails.
int mib_get_int(int port, const uint8_t* oid, int length, int32_t* value);
// At most capacity octets; *length gets the count copied.
int mib_get_octets(int port, const uint8_t* oid, int length, uint8_t* buffer, int capacity,
                   int* copied);
int page_counter_get(int port, int32_t* pages);
int vendor_counter_get(int port, int32_t* value);
int storage_size_kb(int port, int32_t* kbytes);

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
