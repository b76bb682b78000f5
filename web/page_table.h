// The pages of the web interface: the table of page names and access levels
// (data/web_pages.cpp), the lookup of a request path with its language
// suffix and query, the dispatch from a page index to its generator, and the
// answers every generator shares (not found, bad request, the text head).
//
// Generators write the whole response (status line, headers, body) through
// the connection's bounded writer.  Task only, except page_table_init,
// page_lookup_name and page_level.
#pragma once

#include "web/web_server.h"

constexpr int PAGE_COUNT = 157;
constexpr int PAGE_INDEX = 0;
constexpr int PAGE_STATUS_WAVELAN = 26;
constexpr int PAGE_RAWPARAMS = 122;
constexpr int PAGE_INFO_FILE = 139;
constexpr int PAGE_PRINTER_LP1 = 140;
constexpr int PAGE_IPP_LP1 = 148;
constexpr int PAGE_NONE = 156;  // not found
constexpr int PAGE_LEVEL_OPEN = 0;
constexpr int PAGE_LEVEL_STATUS = 1;
constexpr int PAGE_LEVEL_ADMIN = 2;

struct PageRow {
    int index;
    const char* name;  // null: cannot be requested
    int level;
};
extern const PageRow g_page_rows[PAGE_COUNT];

// --- Anywhere ------------------------------------------------------------------------------
void page_table_init();
int page_lookup_name(const char* name);  // page index; PAGE_NONE when unknown
int page_level(int page);
const char* page_name(int page);  // "" for none

// --- Task only -----------------------------------------------------------------------------
// The web connection's request-line handler: page index, language, flag,
// requested name and query; 1 to go on with the headers.
int http_page_lookup(HttpConnection* c, int method, const char* path);
// Removes a "_xx.html" or final "_xx" language suffix from path (in place,
// a buffer of size bytes); 1 when one was found.
int strip_language_suffix(WebConnection* wc, char* path, size_t size);
void page_dispatch(WebConnection* wc, int page);

void page_404(WebConnection* wc);
void page_400(WebConnection* wc);
void page_text_plain_head(WebConnection* wc);
void page_end(WebConnection* wc);
