// The pages of the web interface: the table of page names and access levels
// (data/web_pages.cpp), the lookup of a request path with its language
// suffix and query, the dispatch from a page index to its generator, and the
// framework every generator builds on: the page head with its refresh and
// style, the frameset, the error pages, the title block, buttons and links,
// and the pieces of the configuration forms that the form apply relies on.
//
// Generators write the whole response (status line, headers, body) through
// the connection's bounded writer.  Task only, except the functions under
// "Anywhere".
#pragma once

#include "web/web_server.h"

constexpr int PAGE_COUNT = 157;
constexpr int PAGE_INDEX = 0;
constexpr int PAGE_LINKS = 2;
constexpr int PAGE_HOME = 3;
constexpr int PAGE_IMAGE_FIRST = 5;
constexpr int PAGE_FAVICON = 9;
constexpr int PAGE_IMAGE_LAST = 20;
constexpr int PAGE_MANUALS = 21;
constexpr int PAGE_OPENSRC = 22;
constexpr int PAGE_COPYRIGHT = 23;
constexpr int PAGE_STATUS_GENERAL = 24;
constexpr int PAGE_STATUS_PPORT = 29;
constexpr int PAGE_STATUS_BONJOUR = 31;
constexpr int PAGE_STATUS_MAIL = 32;
constexpr int PAGE_STATUS_JOBS = 33;
constexpr int PAGE_STATUS_IPV6 = 34;
constexpr int PAGE_UPDATE1 = 101;
constexpr int PAGE_CONFIGURE = 112;
constexpr int PAGE_LICENSE_FIRST = 114;
constexpr int PAGE_LICENSE_LAST = 117;
constexpr int PAGE_STATUS_WAVELAN = 26;
constexpr int PAGE_RAWPARAMS = 122;
constexpr int PAGE_INFO_FILE = 139;
constexpr int PAGE_PRINTER_LP1 = 140;
constexpr int PAGE_IPP_LP1 = 148;
constexpr int PAGE_NONE = 156;  // not found
constexpr int PAGE_LEVEL_OPEN = 0;
constexpr int PAGE_LEVEL_STATUS = 1;
constexpr int PAGE_LEVEL_ADMIN = 2;

// The markup the pages share: a table whose cells stand at the top of
// their rows (the forms and most lists), one that leaves them where the
// browser puts them, the end of either, and the grey of secondary texts.
inline constexpr const char* TABLE_START =
    "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n";
inline constexpr const char* TABLE_START_PLAIN = "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody>\n";
inline constexpr const char* TABLE_END = "</tbody></TABLE>\n";
inline constexpr const char* GREY_START = "<B><FONT COLOR=#808080>";
inline constexpr const char* GREY_END = "</FONT></B>";

// What answers a request for a page: writes the whole response.  page is
// the row's index, for the generators that serve several rows.
using PageShow = void (*)(WebConnection* wc, int page);
// A generator that does not need the index, as a row's PageShow.
template <void (*Show)(WebConnection*)>
void page_show(WebConnection* wc, int) {
    Show(wc);
}

struct PageRow {
    int index;
    const char* name;  // null: cannot be requested
    int level;
    PageShow show;  // null: answered "404 Not found"
};
extern const PageRow g_page_rows[PAGE_COUNT];

// --- Anywhere ------------------------------------------------------------------------------
void page_table_init();
int page_lookup_name(const char* name);  // page index; PAGE_NONE when unknown
int page_level(int page);
const char* page_name(int page);  // "" for none

// "/" and the page's name; a name that ends in ".html" takes the language
// as "_xx.html" (/status/general_en.html), any other is written as it is.
// An index without a name gives "/".
void page_url(HtmlOut* out, int page, const char* language);
// Decodes a form value in place: "+" is a blank, "%" and two hex digits
// (either case) one byte; a "%" without two hex digits after it stays.  A
// NUL ("%00") is read as NUL_STAND_IN (core/utils.h), which every field
// refuses as it refuses the other control characters: a value with a NUL
// is refused whole, never stored cut short.
void url_decode(char* text);
// The checkbox of a yes/no parameter: when on, a hidden "off" first and the
// checked box, so that clearing the box sends "off" alone.
void form_checkbox(HtmlOut* out, const char* name, int on);
// The field of a secret setting: empty, never the secret, with the
// placeholder "*****" when one is stored; left empty, the form keeps the
// stored secret.  No MAXLENGTH, which would cut a longer text without a
// word: the form apply refuses what does not fit.
void form_secret_input(HtmlOut* out, const char* name, bool stored, bool password, int size);
// 13 checkboxes of printer status bits named name, ticked by mask.
void status_flags_checkboxes(HtmlOut* out, const char* name, unsigned mask);
// One checkbox per row of the printer alert table, named "pp<port>" (no
// prefix for port 0) and key, ticked when list holds its number.
void event_checkbox_list(HtmlOut* out, int port, const char* key, const char* list);
// The title table at the top of every content page; grey may be null.
void page_title_block(HtmlOut* out, const char* title, const char* right, const char* address,
                      const char* grey);
// An anchor to "/" and the page's name (no language), "<LI>" first when list.
void info_menu_link(HtmlOut* out, int page, const char* label, int list);

// --- Task only -----------------------------------------------------------------------------
// The web connection's request-line handler: page index, language, flag,
// requested name and query; 1 to go on with the headers.
int http_page_lookup(HttpConnection* c, int method, const char* path);
// Removes a "_xx.html" or final "_xx" language suffix from path (in place,
// a buffer of size bytes); 1 when one was found.
int strip_language_suffix(WebConnection* wc, char* path, size_t size);
// Answers with the page row's generator; an index without one, or outside
// the table, is answered "404 Not found".
void page_dispatch(WebConnection* wc, int page);
// The rows' generators that need more than the connection: the frameset
// with the main page its query names, an image (the favicon is not found
// in the editions for printer kind A), a printer's IPP over HTTP.
void page_show_index(WebConnection* wc, int page);
void page_show_image(WebConnection* wc, int page);
void page_show_ipp(WebConnection* wc, int page);

// A form posted with a body that is not multipart: the body is the form's
// query, after the request target's own query (joined by "&"), so that the
// pages read posted and linked forms alike.  A form that does not fit the
// query area marks the query as overflowed; nothing of it is then applied.
void form_body_read(WebConnection* wc);

void page_404(WebConnection* wc);
void page_400(WebConnection* wc);
// message may be null.
void page_403(WebConnection* wc, const char* message);
// A request without TLS is answered 403 "HTTPS access is required", its
// body read and dropped first; true when it was refused.
bool page_https_refused(WebConnection* wc);
void page_405(WebConnection* wc);
// 503 with the reason (plain text, escaped here) below the heading.
void page_503(WebConnection* wc, const char* heading, const char* reason);
void page_text_plain_head(WebConnection* wc);
void page_end(WebConnection* wc);

// The response head and the HTML head up to the body start: a refresh to
// refresh_page unless it is PAGE_NONE, the comment unless null, and the
// body's onload check when onload is set.  title (markup, as the page's
// heading shows it) names the page in the browser's tab and history.
void page_head(WebConnection* wc, int refresh_page, const char* comment, int onload,
               const char* title = nullptr);
// index.html: the menu, main_page in the frame "Main" and the copyright strip.
void page_frameset(WebConnection* wc, int main_page);
// The frameset's main page for a query: "mf=" and the index of a named
// page; the home page for any other.
int frameset_main_page(const char* query);
// GET forms with one submit: the current page again, and page with label
// (name may be null).
void page_reload_button(WebConnection* wc);
void page_back_button(WebConnection* wc, int page, const char* label, const char* name);
// The end of every configuration form; PAGE_NONE for a page not given.
void form_footer(WebConnection* wc, int back_page, int next_page, int save_page);
