// The web interface's frame contents: the menu on the left, the home page,
// the manuals and open-source pages, the copyright strip, the language
// selector, and the files sent as they are (the images and the licence
// texts).  Much of it follows the edition and the attached printer's maker.
//
// The images and licence texts are files of data/web and data/licenses,
// embedded at build time (data/web/embed_files.py); the edition's links and
// contact data are data/web_editions.cpp.
//
// Task only, except the tests (edition_is_plain, known_product,
// wlan_signal_percent, param_host_text) and web_file, which may run anywhere.
#pragma once

#include <cstddef>

#include "net/wlan_stations.h"
#include "web/web_server.h"

struct HostAddress;

// A file sent byte for byte, under the name the pages use.
struct WebFile {
    const char* name;
    const unsigned char* data;
    size_t length;
};
extern const WebFile g_web_files[];
extern const int g_web_file_count;
const WebFile* web_file(const char* name);  // nullptr when there is none

// The edition's links and contact data that the menu and the home page show.
struct WebEditionData {
    const char* site;          // the maker's web site (the menu's top picture)
    const char* downloads[3];  // the manuals' download areas: English, Japanese, German
    const char* phone;         // the contact block's values
    const char* fax;
    const char* support;
    const char* mail;
    const char* web;
    const char* service[3];    // the links labelled UI texts 33, 34 and 35
    const char* source_offer;  // the open-source page's offer of the source code
};
struct TessaneRegion {
    const char* company;
    const char* town;
    const char* mail;
    const char* web;
};
extern const WebEditionData g_vyr_web;
extern const TessaneRegion g_tessane_regions[2];

// --- Anywhere ------------------------------------------------------------------------------
// No edition switch set but foreign_printer and the reserved members 4, 7
// and 13: the maker's own edition with a printer of no special maker.
int edition_is_plain();
// Products 283, 284, 297, 298, 302, 304, 306 and 314.
int known_product(unsigned product);
// The host setting's name when it is a host name; else "" for an IPv6
// setting or (with empty_when_unset) an IPv4 address of 0; else the dotted
// IPv4 address.  The text stays until the next call.
const char* param_host_text(const HostAddress* host, int empty_when_unset);

// --- Task only -----------------------------------------------------------------------------
// Pages 5 to 20: the image with its length; nothing at all for an image the
// edition does not have.
void image_reply(WebConnection* wc);
// Pages 114 to 117: the licence text as a plain-text answer.
void license_reply(WebConnection* wc);
void get_links(WebConnection* wc);      // page 2, the menu
void get_home(WebConnection* wc);       // page 3
void get_manuals(WebConnection* wc);    // page 21
void get_opensrc(WebConnection* wc);    // page 22
void get_copyright(WebConnection* wc);  // page 23, the strip below the main frame
// One menu link that opens page in the frame "Main" ("<LI>" first when
// list); the HTTPS-only pages get an absolute https link.  language may be
// null: the page's name without a language.
void menu_entry(WebConnection* wc, int page, const char* label, int list, const char* language);
// "https://", the host of the links (the browser's when its Referer is of
// the request's origin, else the device's address), ":" and the HTTPS port.
void https_origin(WebConnection* wc);
// A link that opens the frameset over HTTPS with page as its main frame.
void menu_https_link(WebConnection* wc, int page, const char* label, int list,
                     const char* language);
// The language selector: a text and the flags, one link per language.
void html_language_flags(HtmlOut* out, const char* alignment);
