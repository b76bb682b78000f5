// The device's status in plain text: the numbered status blocks that the
// mail commands and the service page use, the edition's header block, the
// service information, the wireless block and the whole status page, and
// the printing of the status page on the first connected printer (task
// "SPg3", which the button starts).
//
// A status block provider writes into (buffer, size) and returns the length
// written, never more than size - 1 and a NUL.  Type 2 asks for HTML; plain
// lines end with CR LF in the task "EMail" and with LF otherwise.
//
// The providers never wait and may run anywhere; statuspage and
// statuspage_task are task only (the printer may make them wait).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ports/port_manager.h"  // the page languages (PAGE_LANG_*)

constexpr size_t STATUS_PAGE_SIZE = 20480;


// Block 0 the service page text, 1 the wireless block (WLAN active only), 2
// the mail status, 16 the WLAN statistics, 17 the MII registers (boards
// without WLAN); every other number nothing.  The length written.
int page_select(char* buffer, size_t size, int block);
// The edition's header block in plain text (nothing with html); localized:
// the UI texts of the current language, else the English ones.
int page_header(char* buffer, size_t size, int language, int html, int localized);
int page_service_info(char* buffer, size_t size);
int page_wlan_info(char* buffer, size_t size, int detail);
// The whole status page after the header, in the current UI language.
int page_status(char* buffer, size_t size, int language);
// Task only.  Prints the service page (status blocks and the settings) through
// logical printer row on the first attached port.  The row itself is left as
// it is: the page runs with a private copy of it.  1 when a page job ran.
int status_page_print(int row);
// Prints the status page: row -1 on the first connected printer through
// lp1, else through logical printer row; language -1: the port's.  The
// page goes through a private copy of the row, so jobs that run through
// the row meanwhile keep their settings.  1 when a page went out.
int statuspage(int row, int language);
// Task entry of "SPg3", "SPg5" and "ZSPage": arg1 the logical printer (-1
// the first connected printer), arg2 1 for the service page.
void statuspage_task(intptr_t row, intptr_t service);
// Fixed answers for the service page print and the WLAN page.
int wlan_mode_stub();
int statuspage_fail_stub();
