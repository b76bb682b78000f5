// The notification and mail configuration pages: config/mail.html (the SMTP
// and POP3 accounts), config/notify.html (the entry to the two kinds of
// notification), config/mailnf*.html (mail receivers, accounting mails and
// the printer errors that trigger a mail, per printer port) and
// config/snmp*.html (trap destinations and the printer errors that trigger
// a trap, per printer port).  Also the small form helpers that these pages
// and the WLAN pages share: the input length a parameter takes and a select
// that keeps a stored value none of its options names.
//
// Every stored text goes into the pages through html_escape; a stored
// password never shows: its field is empty, and left empty it keeps the password.
//
// Task only, except the functions under "Anywhere".
#pragma once

#include "web/web_server.h"

constexpr int PAGE_CONFIG_MAIL = 66;
constexpr int PAGE_CONFIG_NOTIFY = 68;
constexpr int PAGE_CONFIG_MAILNF = 70;  // port 1; 71..75 ports 2..6
constexpr int PAGE_CONFIG_MAILNF_LAST = 75;
constexpr int PAGE_CONFIG_SNMP = 76;  // port 1; 77..81 ports 1..5
constexpr int PAGE_CONFIG_SNMP_LAST = 81;

// --- Anywhere ------------------------------------------------------------------------------
// The MAXLENGTH of an input of the parameter key: a text's longest length,
// or the characters of a number's widest value ("-12" for -12..12); 0 for an
// unknown key.
int form_maxlength(const char* key);
// The option that keeps a stored value that none of the select's options
// names (listed: the options' values, count of them), as the other
// configuration pages keep theirs (config_keep_option), so that a save sends
// back what is stored; nothing when one of them names it.
void form_select_unlisted(HtmlOut* out, int value, const int* listed, int count);
// The page that edits printer port `port` (0-based) of the mail (trap 0)
// or trap family (trap 1), and through *port_query the "port" to add to its
// link (0: none).  The ports past the family's own pages go to its last
// page with "?port=N".
int notify_port_page(int trap, int port, int* port_query);
// The printer port (0-based) that `page` of the family edits, given the
// request's query: the family's own port, or on the family's last page a
// "port=N" naming one of the device's port_count ports.  -1 for a page
// outside the family.
int notify_page_port(int trap, int page, const char* query, int port_count);

// --- Task only -----------------------------------------------------------------------------
void get_config_mail(WebConnection* wc);    // page 66
void get_config_notify(WebConnection* wc);  // page 68
void get_config_mailnf(WebConnection* wc);  // pages 70..75
void get_config_snmp(WebConnection* wc);    // pages 76..81
// The SMTP block shared by config/mail.html and config/mailnf*.html.
void mail_server_fields(WebConnection* wc);
// The job history mail settings of receiver 1 or 2 (receiver 0 or 1).
void acct_history_fields(WebConnection* wc, int receiver);
// The page-count mail settings of printer port `port` (0-based) for
// receiver 0 or 1.
void acct_pagecount_fields(WebConnection* wc, int port, int receiver);
