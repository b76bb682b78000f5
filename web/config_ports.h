// The configuration pages of the printer ports: the physical ports' settings
// (keys pp<N>_...), the eight logical printers (lp<N>_...) and ThinPrint with
// the logical printers' names for automatic printer creation.  Forms to
// cgibin/configure like the other configuration pages (web/config_pages.h),
// with the same escaping of stored texts and the same rule for selects.
//
// Task only, except lprinter_of_page.
#pragma once

#include "web/web_server.h"

constexpr int PAGE_CONFIG_PPRINTER = 38;
constexpr int PAGE_CONFIG_LPRINTER = 84;  // logical printer 1, like page 85
constexpr int PAGE_CONFIG_LPRINTER1 = 85;
constexpr int PAGE_CONFIG_LPRINTER8 = 92;
constexpr int PAGE_CONFIG_THINPRINT = 93;

// The logical printer (1..8) of pages 84 to 92: 84 and 85 show lp1.
int lprinter_of_page(int page);

void get_config_pprinter(WebConnection* wc);   // page 38
void get_config_lprinter(WebConnection* wc);   // pages 84 to 92, by wc->target
void get_config_thinprint(WebConnection* wc);  // page 93
