// The page table, the path lookup and the dispatch.
#include "web/page_table.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/firmware_image.h"
#include "core/http_lexer.h"
#include "core/http_message.h"
#include "core/param_record.h"
#include "core/process.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "ports/status_bits.h"
#include "services/ipp/printer.h"
#include "snmp/printer_traps.h"
#include "web/menu_home.h"
#include "web/request_checks.h"

namespace {

// The name table's storage, handed to name_table_build by page_table_init: one entry per page and
// twice as many buckets. page_lookup_name reads it after that.
NameHashEntry g_page_entries[PAGE_COUNT];
NameHashEntry* g_page_buckets[2 * PAGE_COUNT];
NameTable g_page_names;

// The background of the bare status and error pages. It is the same grey as the body of STYLE_VYR.
constexpr const char* PAGE_BACKGROUND = "#F1F1F1";
// The page that announces a restart goes on to its page once the server
// answers again, found by a script that polls; where scripts are off, the
// refresh after this many seconds, by when the device is back.
constexpr int RESTART_REFRESH_SECONDS = 45;

// The poll of the restart page: it waits until the server has stopped
// answering and answers again (or answers after 30 s, in case the stop
// went by between two polls), then opens the page.  Each try gives up
// after 2 s, so that a lost connection does not hold the poll; the answer
// itself is not read (no-cors), any answer counts.
constexpr const char* RESTART_POLL_START = "<SCRIPT>\n(function () {\n  var url = ";
// Written after RESTART_POLL_START and the URL that js_string quotes, so the literal stands
// between "var url = " and ", down = false".
constexpr const char* RESTART_POLL_END =
    ", down = false, start = Date.now();\n"
    "  function again() { setTimeout(poll, 500); }\n"
    "  function poll() {\n"
    "    var stop = new AbortController(), timer = setTimeout(function () { stop.abort(); }, "
    "2000);\n"
    "    fetch(url, {method: \"HEAD\", mode: \"no-cors\", cache: \"no-store\", signal: "
    "stop.signal})\n"
    "      .then(function () {\n"
    "        clearTimeout(timer);\n"
    "        if (down || Date.now() - start > 30000) location.replace(url); else again();\n"
    "      }, function () { clearTimeout(timer); down = true; again(); });\n"
    "  }\n"
    "  again();\n"
    "})();\n</SCRIPT>\n";
// page_head, page_frameset and page_404 write this declaration into the HTML head. status_page
// does not.
constexpr const char* UTF8_META =
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; CHARSET=UTF-8\">\n";

// The editions' style sheets: the maker's own (also the Nuv edition's) and
// the Tessane edition's.
constexpr const char* STYLE_VYR =
    "<STYLE type=\"text/css\">\n"
    "a:link, a:visited {color:#0000E1; text-decoration:none}\n"
    "a:hover, a:active, a:focus {color:#1B98F8; text-decoration:none}\n"
    "PRE {font-family:\"Courier New\"; font-size:10pt}\n"
    "body {font-family:Arial, Helvetica, sans-serif; background-color:#F1F1F1}\n"
    ".b1 {color:#465D6E; font-size:1.7em; font-weight:bold}\n"
    "h3 {color:#465D6E}\n"
    "</STYLE>";
// The same rules as STYLE_VYR, with a white background and darker headings. page_head picks it
// when g_editions.tessane is set.
constexpr const char* STYLE_TESSANE =
    "<STYLE type=\"text/css\">\n"
    "a:link, a:visited {color:#0000E1; text-decoration:none}\n"
    "a:hover, a:active, a:focus {color:#1B98F8; text-decoration:none}\n"
    "PRE {font-family:\"Courier New\"; font-size:10pt}\n"
    "body {font-family:Arial, Helvetica, sans-serif; background-color:#FFFFFF}\n"
    ".b1 {color:#262626; font-size:1.7em; font-weight:bold}\n"
    "h3 {color:#262626}\n"
    "</STYLE>";

// The printer status bits of the notification forms, in the forms' order,
// with the bits' texts as their labels.
constexpr uint16_t FORM_STATUS_BITS[] = {
    PORT_STATUS_MISC_ERROR,   PORT_STATUS_SERVICE_CALL, PORT_STATUS_PAPER_LOW,
    PORT_STATUS_NOT_SELECTED, PORT_STATUS_ENGINE_ERROR, PORT_STATUS_CASSETTE_NOT_READY,
    PORT_STATUS_TONER_EMPTY,  PORT_STATUS_PAPER_JAM,    PORT_STATUS_PAPER_EMPTY,
    PORT_STATUS_COVER_OPEN,   PORT_STATUS_TONER_LOW,    PORT_STATUS_WARMING_UP,
    PORT_STATUS_OFFLINE,
};

// text as a script's string literal: quoted, every ASCII character but
// letters, digits and ":/._-[]" written as "\xHH", so that no text can end
// the string or the script.
void js_string(HtmlOut* out, const char* text) {
    // Example: a"b</ becomes "a\x22b\x3c/". A quote can then not close the literal, and
    // "</SCRIPT>" can never appear. Bytes of 0x80 and above pass unchanged, so UTF-8 text stays
    // whole.
    out_put(out, "\"", 1);
    for (const char* p = text; *p; ++p) {
        // isalnum needs a value that an unsigned char can hold, so the byte is widened through
        // unsigned char first.
        auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || isalnum(c) || strchr(":/._-[]", c))
            out_put(out, p, 1);
        else
            out_printf(out, "\\x%02x", c);
    }
    out_put(out, "\"", 1);
}

// A page that says no more than its status: the status line, and the
// status as the title and the heading.
void status_page(WebConnection* wc, const char* status) {
    // The one status text serves as the status line, the title and the heading, for example "405
    // Method Not Allowed" three times.
    out_printf(&wc->out,
               "HTTP/1.0 %s\r\nContent-type: text/html\r\nPragma: no-cache\r\n\r\n"
               "<HTML><HEAD><TITLE>%s</TITLE></HEAD><BODY BGCOLOR=\"%s\">\n<H1>%s</H1>\n",
               status, status, PAGE_BACKGROUND, status);
    page_end(wc);
}

// A downcast without a check: it is valid only when c is in fact a WebConnection.
WebConnection* web_of(HttpConnection* c) {
    return static_cast<WebConnection*>(c);
}

void set_language(WebConnection* wc, const char* code, int flag) {
    // snprintf cuts a longer code to the buffer and always ends it with a NUL.
    snprintf(wc->language, sizeof wc->language, "%s", code);
    // 1 marks a language taken from the path's suffix. 0 marks the device's UI language.
    wc->language_flag = flag;
}

bool holds_head_end(const BufDesc& b) {
    // memmem searches length bytes rather than a C string, so a NUL inside the head does not end
    // the search early.
    return memmem(b.data, static_cast<size_t>(b.length), "\r\n\r\n", 4) != nullptr;
}

// Makes the stream's buffer hold the rest of the request head, through the
// empty line that ends it (at most PASSTHROUGH_HEAD_MAX bytes), when the
// client sent the head in pieces: the pieces that follow are joined to it.
// The count of consumed bytes stays: the joined buffer starts where the
// current one stands.
void gather_head(ConnStream* s) {
    // Saved before the loop and put back after it, so the joins leave the stream's count of
    // consumed bytes as it was.
    const int32_t skipped = s->skipped;
    // The loop stops on an empty buffer, on a buffer already at PASSTHROUGH_HEAD_MAX, or once the
    // blank line has arrived. A join can go past the cap; keep_passthrough_head cuts its copy to
    // the cap.
    while (s->buffer.length > 0 && s->buffer.length < PASSTHROUGH_HEAD_MAX &&
           !holds_head_end(s->buffer)) {
        BufDesc held, next, joined;
        // A copy of what is held, so that it and the next piece can be laid end to end. Without
        // memory for it, the buffer stays as it is.
        if (!buf_alloc(&held, s->buffer.length)) break;
        memcpy(held.data, s->buffer.data, static_cast<size_t>(s->buffer.length));
        held.length = s->buffer.length;
        if (!stream_take(s, &next, 0)) {
            buf_move(&s->buffer, &held);  // the stream ended: what came is all there is
            break;
        }
        if (!buf_alloc(&joined, held.length + next.length)) {
            buf_release(&held);  // no memory: the request ends here
            buf_release(&s->buffer);
            s->buffer = BufDesc{};
            // Marks the stream as ended, with nothing buffered.
            s->end = 1;
            break;
        }
        memcpy(joined.data, held.data, static_cast<size_t>(held.length));
        memcpy(joined.data + held.length, next.data, static_cast<size_t>(next.length));
        joined.length = held.length + next.length;
        buf_release(&held);
        buf_move(&s->buffer, &joined);
    }
    s->skipped = skipped;
}

// Keeps a copy of the request head from right after the request target, for
// the pass-through to send on unchanged once access has been decided.
void keep_passthrough_head(WebConnection* wc) {
    BufDesc v;
    if (!stream_peek(wc->stream, &v, 0)) return;
    gather_head(wc->stream);
    v = wc->stream->buffer;
    // The copy is cut at PASSTHROUGH_HEAD_MAX, even when a join has made the buffer longer.
    int n = v.length < PASSTHROUGH_HEAD_MAX ? v.length : PASSTHROUGH_HEAD_MAX;
    delete[] wc->passthrough_head;
    wc->passthrough_head = new (std::nothrow) char[static_cast<size_t>(n)];
    // The length is reset before the allocation. A failed allocation then leaves a null head of
    // length 0, never a stale length.
    wc->passthrough_head_length = 0;
    if (!wc->passthrough_head) return;
    memcpy(wc->passthrough_head, v.data, static_cast<size_t>(n));
    wc->passthrough_head_length = n;
    // The stream's consumed count at the copy's start, so that the position of the kept head in
    // the stream is known.
    wc->passthrough_head_start = wc->stream->skipped;
}

// The query, up to the end of the request target; one that does not fit the
// query area is marked, so that no part of it is applied.
void read_query(WebConnection* wc) {
    int n = 0;
    // Reads up to the first blank, control character or negative end-of-stream value. Characters
    // past the area are still consumed, so the stream stands after the target either way.
    for (int c = stream_peek_char(wc->stream); c >= 33; c = stream_peek_char(wc->stream)) {
        if (n < WEB_QUERY_SIZE - 1)
            wc->query[n++] = static_cast<char>(c);
        else
            wc->query_overflow = 1;
        stream_skip(wc->stream, 1);
    }
    // n is at most WEB_QUERY_SIZE - 1 here, so the terminator always fits.
    wc->query[n] = '\0';
}

}  // namespace

void page_table_init() {
    // One row more than there are pages, so the null-named terminator fits after every named page.
    // Unnamed pages get no row, so no path can reach them.
    static NameRow rows[PAGE_COUNT + 1];
    int n = 0;
    for (const PageRow& r : g_page_rows)
        if (r.name) rows[n++] = NameRow{r.name, r.index};
    rows[n] = NameRow{nullptr, 0};
    // PAGE_NONE is the table's answer for names it does not hold, which page_lookup_name hands on.
    name_table_build(&g_page_names, g_page_entries, g_page_buckets, PAGE_COUNT, PAGE_NONE, rows);
}

int page_lookup_name(const char* name) {
    return name_table_lookup(&g_page_names, name);
}

int page_level(int page) {
    // An index outside the table counts as open.
    return page >= 0 && page < PAGE_COUNT ? g_page_rows[page].level : PAGE_LEVEL_OPEN;
}

const char* page_name(int page) {
    return page >= 0 && page < PAGE_COUNT && g_page_rows[page].name ? g_page_rows[page].name : "";
}

void form_body_read(WebConnection* wc) {
    // Only POST bodies are read here, and multipart ones are left to their own reader.
    if (wc->method != HTTP_POST || wc->content_type == TOK_MULTIPART) return;
    http_body_bound(wc);
    // A client that sent "Expect: 100-continue" waits for the interim answer before it sends the
    // body. The 100 line is flushed at once so that the body starts to come.
    if (wc->expect_continue) {
        wc->expect_continue = 0;
        http_status_line(wc, ST_CONTINUE);
        http_headers_end(wc);
        stream_spool_flush(wc->stream, 0);
    }
    // Posted fields go after the request target's own query. Example: a query "a=1" and a body
    // "b=2" give "a=1&b=2".
    size_t used = strlen(wc->query);
    bool joined = false;
    char piece[512];
    int n;
    while ((n = http_body_read(wc, piece, sizeof piece)) > 0) {
        // The "&" goes in once, before the first piece, and only after a query that is not empty.
        if (!joined && used > 0) {
            if (used + 1 >= WEB_QUERY_SIZE) break;
            wc->query[used++] = '&';
        }
        joined = true;
        // ">=" keeps one byte for the terminator. A break leaves n > 0, which the check after the
        // loop reads as an overflow.
        if (used + static_cast<size_t>(n) >= WEB_QUERY_SIZE) break;
        memcpy(wc->query + used, piece, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
    if (n > 0) {  // over the query area: nothing of the form counts
        http_body_drain(wc, web_drain_timeout());
        wc->query_overflow = 1;
        used = 0;
    } else if ((wc->content_length >= 0 || wc->transfer_encoding == TOK_CHUNKED) &&
               !http_body_complete(wc)) {
        // The client went away before the body it announced was whole: a
        // form cut short (a password cut to its first letters) is refused.
        wc->query_overflow = 1;
        used = 0;
    }
    // A form ends at its first line end or NUL, as a query does.
    wc->query[used] = '\0';
    // Example: a body "a=1\r\nb=2" leaves "a=1".
    wc->query[strcspn(wc->query, "\r\n")] = '\0';
}

int strip_language_suffix(WebConnection* wc, char* path, size_t size) {
    // Each "_" with at least two characters after it is tried. Example: "general_en.html" becomes
    // "general.html" with "en", and "config_de" becomes "config". In "ip_address.html", the 'd'
    // after "ad" makes that "_" no suffix. The two characters are not checked to be letters.
    for (char* p = strchr(path, '_'); p; p = strchr(p + 1, '_')) {
        if (!p[1] || !p[2]) break;
        char code[3] = {p[1], p[2], 0};
        if (p[3] == '.') {
            set_language(wc, code, 1);
            // ".html" is written over the suffix, within what is left of the size-byte buffer.
            snprintf(p, size - static_cast<size_t>(p - path), ".html");
            return 1;
        }
        if (p[3] == '\0') {
            set_language(wc, code, 1);
            *p = '\0';
            return 1;
        }
    }
    // Without a suffix, the device's UI language is used with flag 0.
    set_language(wc, ui_lang_code(), 0);
    return 0;
}

int http_page_lookup(HttpConnection* c, int, const char* path) {
    WebConnection* wc = web_of(c);
    wc->query[0] = '\0';  // a request after the switch to TLS keeps nothing of the first
    wc->query_overflow = 0;
    wc->passthrough_port = 0;
    // Any path that contains "hp/jetdirect" is answered with the frameset. It returns before the
    // query is read, so the query stays empty.
    if (*path && strstr(path, "hp/jetdirect")) {
        wc->target = PAGE_INDEX;
        set_language(wc, ui_lang_code(), 0);
        return 1;
    }
    if (const char* p = strstr(path, "peripheral")) {
        // Decided once the head has been read: the pass-through is a
        // level-1 page like the status pages.
        char d = p[strlen("peripheral")];
        // Example: "peripheral3/x" gives port 3. Any other character after "peripheral", or none,
        // gives port 1. The query is not read here; the kept head carries it.
        wc->passthrough_port = d >= '1' && d <= '8' ? d - '0' : 1;
        text_copy(wc->passthrough_path, sizeof wc->passthrough_path, path);
        text_copy(wc->requested_name, sizeof wc->requested_name, path);
        set_language(wc, ui_lang_code(), 0);
        keep_passthrough_head(wc);
        return 1;
    }
    if (*path) {
        char name[128];
        text_copy(name, sizeof name, path);
        // The suffix goes before the lookup, so "general_en.html" finds "general.html". The 404
        // page shows the stripped name.
        strip_language_suffix(wc, name, sizeof name);
        wc->target = page_lookup_name(name);
        text_copy(wc->requested_name, sizeof wc->requested_name, name);
    } else {
        wc->target = PAGE_INDEX;
        set_language(wc, ui_lang_code(), 0);
    }
    // The query is read only when stream_skip_to_char finds a '?'.
    if (stream_skip_to_char(c->stream, c->line_mode, '?')) read_query(wc);
    return 1;
}

int frameset_main_page(const char* query) {
    if (!query || strncmp(query, "mf=", 3) != 0) return PAGE_HOME;
    char* end = nullptr;
    // strtol stops at the first non-digit, so "mf=24&x=1" gives 24. Only the start of the query is
    // checked, so "a=1&mf=24" gives the home page.
    long page = strtol(query + 3, &end, 10);
    // Example: "mf=0", "mf=x", "mf=500", or an index whose row has no name all fall back to
    // PAGE_HOME.
    if (end == query + 3 || page < 1 || page >= PAGE_COUNT || !g_page_rows[page].name)
        return PAGE_HOME;
    return static_cast<int>(page);
}

void page_dispatch(WebConnection* wc, int page) {
    // An index outside the table, or a row without a generator, is answered 404.
    PageShow show = page >= 0 && page < PAGE_COUNT ? g_page_rows[page].show : nullptr;
    if (show)
        show(wc, page);
    else
        page_404(wc);
}

void page_show_index(WebConnection* wc, int) {
    page_frameset(wc, frameset_main_page(wc->query));
}

void page_show_image(WebConnection* wc, int page) {
    if (page == PAGE_FAVICON && g_editions.printer_kind_a)
        page_404(wc);
    else
        image_reply(wc);
}

void page_show_ipp(WebConnection* wc, int page) {
    // The IPP rows are counted from 0: page PAGE_IPP_LP1 is printer 0. A false return is answered
    // 404.
    if (!ipp_serve_http(wc, page - PAGE_IPP_LP1)) page_404(wc);
}

void page_end(WebConnection* wc) {
    // Ends the body and the document, followed by a blank line.
    out_puts(&wc->out, "</body></html>\r\n\r\n");
}

void page_404(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    const char* not_found = ui_text(TXT_NOT_FOUND, 0, 0);
    out_printf(out,
               "HTTP/1.0 404 Not found\r\nContent-type: text/html; charset=UTF-8\r\n"
               "Pragma: no-cache\r\n\r\n<HTML><HEAD>%s<TITLE>404 %s</TITLE></HEAD>"
               "<BODY BGCOLOR=\"%s\">\n<H1>404 %s</H1>\n/",
               UTF8_META, not_found, PAGE_BACKGROUND, not_found);
    // The requested name comes from the client, so it is escaped. Written after "/", it reads as a
    // path.
    html_escape(out, wc->requested_name);
    out_printf(out, " %s\n", ui_text(TXT_HAS_NOT_BEEN_FOUND, 0, 0));
    page_end(wc);
}

void page_400(WebConnection* wc) {
    status_page(wc, g_http_status_lines[ST_BAD_REQUEST]);
}

void page_text_plain_head(WebConnection* wc) {
    out_puts(&wc->out, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

void page_403(WebConnection* wc, const char* message) {
    out_printf(&wc->out,
               "HTTP/1.1 403 Forbidden\r\nContent-type: text/html\r\nPragma: no-cache\r\n\r\n"
               "<HTML> 403 Forbidden <HEAD>\r\n<TITLE> Forbidden </TITLE></HEAD> "
               "<BODY BGCOLOR=\"%s\">\r\n<H1>%s</H1>\r\n",
               PAGE_BACKGROUND, message ? message : "");
    page_end(wc);
}

bool page_https_refused(WebConnection* wc) {
    if (wc->tls) return false;
    // A POST's body is read and dropped before the refusal is written.
    if (wc->method == HTTP_POST) http_body_drain(wc, web_drain_timeout());
    page_403(wc, "HTTPS access is required");
    return true;
}

void page_503(WebConnection* wc, const char* heading, const char* reason) {
    HtmlOut* out = &wc->out;
    // The heading appears twice, in the title and in the heading; both times it is escaped, as is
    // the reason.
    out_puts(out,
             "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/html; charset=UTF-8\r\n"
             "Pragma: no-cache\r\n\r\n<HTML><HEAD><TITLE>503 ");
    html_escape(out, heading);
    out_printf(out, "</TITLE></HEAD><BODY BGCOLOR=\"%s\">\n<H1>503 ", PAGE_BACKGROUND);
    html_escape(out, heading);
    out_puts(out, "</H1>\n<P>");
    html_escape(out, reason);
    out_puts(out, "</P>\n");
    page_end(wc);
}

void page_405(WebConnection* wc) {
    status_page(wc, "405 Method Not Allowed");
}

// --- The framework ---------------------------------------------------------------------------

void page_url(HtmlOut* out, int page, const char* language) {
    const char* name = page_name(page);
    size_t n = strlen(name);
    out_put(out, "/", 1);
    // Example: "status/general.html" with "en" gives "/status/general_en.html". A null or empty
    // language, or a name without ".html", is written unchanged.
    if (language && language[0] && n >= 5 && strcmp(name + n - 5, ".html") == 0) {
        out_put(out, name, n - 5);
        out_printf(out, "_%s.html", language);
    } else {
        out_put(out, name, n);
    }
}

void url_decode(char* text) {
    char* to = text;
    // Decodes in place. The output is never longer than the input, so to never passes from.
    for (const char* from = text; *from; ++to) {
        int high, low;
        if (*from == '+') {
            *to = ' ';
            ++from;
        } else if (*from == '%' && (high = hex_value(from[1])) >= 0 &&
                   (low = hex_value(from[2])) >= 0) {
            *to = (high | low) != 0 ? static_cast<char>(high << 4 | low) : NUL_STAND_IN;
            from += 3;
        } else {
            *to = *from++;
        }
    }
    *to = '\0';
}

void page_head(WebConnection* wc, int refresh_page, const char* comment, int onload,
               const char* title) {
    HtmlOut* out = &wc->out;
    // A status the generator set replaces "200 OK".
    out_printf(out, "HTTP/1.0 %s\r\nContent-type: text/html\r\nPragma: no-cache\r\n",
               wc->response_status ? wc->response_status : "200 OK");
    if (wc->allow_origin[0])
        out_printf(out, "Access-Control-Allow-Origin: %s\r\n", wc->allow_origin);
    out_puts(out, "\r\n<!DOCTYPE html>\r\n<HTML><HEAD>\n");
    if (comment) out_printf(out, "<!--%s-->\n", comment);
    out_puts(out, UTF8_META);
    if (title && *title) out_printf(out, "<TITLE>%s</TITLE>\n", title);
    if (refresh_page != PAGE_NONE) {
        const bool restarting =
            wc->post_action == SHUTDOWN_RESTART || wc->post_action == SHUTDOWN_FACTORY;
        int delay = 5;
        // The delay is 45 s for a restart or factory reset, 1 s for the WLAN status and
        // PAGE_UPDATE1, 25 s for the general status while g_flash_state is 4, and 5 s otherwise.
        if (restarting)
            delay = RESTART_REFRESH_SECONDS;
        else if (refresh_page == PAGE_STATUS_WAVELAN || refresh_page == PAGE_UPDATE1)
            delay = 1;
        else if (refresh_page == PAGE_STATUS_GENERAL && g_flash_state == 4)
            delay = 25;
        char origin[160], url[320];
        HtmlOut target;
        out_init(&target, url, sizeof url);
        if (referer_origin(wc->referer, wc->host, wc->tls, origin, sizeof origin, nullptr, 0))
            out_puts(&target, origin);
        else
            out_printf(&target, "%s://%s:%d", wc->tls ? "https" : "http", wc->own_address,
                       wc->tls ? g_https_port : g_params.http_port);
        page_url(&target, refresh_page, wc->language);
        out_printf(out, "<META HTTP-EQUIV=\"Refresh\" content=\"%d; url=", delay);
        // The URL is escaped for the attribute here and quoted by js_string for the script.
        html_escape(out, url);
        out_puts(out, "\">\n");
        if (restarting) {
            out_puts(out, RESTART_POLL_START);
            js_string(out, url);
            out_puts(out, RESTART_POLL_END);
        }
    }
    // Opens the body and a centered block, with the edition's style sheet.
    out_printf(out, " %s\n </head><body %s><center>\n",
               g_editions.tessane ? STYLE_TESSANE : STYLE_VYR,
               onload ? "onload=\"javascript:preCheck()\"" : "");
}

void page_frameset(WebConnection* wc, int main_page) {
    HtmlOut* out = &wc->out;
    // The menu column is 220 px wide. The rest is split into the main frame and a 48 px strip, and
    // all three frames carry the connection's language.
    out_printf(out,
               "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<HTML><HEAD>\n%s"
               "<TITLE>%s</TITLE>\n</HEAD>\n"
               "<FRAMESET COLS=\"220,*\" BORDER=\"0\" FRAMEBORDER=\"0\">\n<FRAME SRC=\"",
               UTF8_META, ui_text(TXT_PRINT_SERVER_HOMEPAGE, 0, 0));
    page_url(out, PAGE_LINKS, wc->language);
    out_puts(out,
             "\" NAME=\"Menu\">\n<FRAMESET ROWS=\"*,48\" BORDER=\"0\" FRAMEBORDER=\"0\">\n"
             "<FRAME SRC=\"");
    page_url(out, main_page, wc->language);
    out_puts(out, "\" NAME=\"Main\">\n<FRAME SRC=\"");
    page_url(out, PAGE_COPYRIGHT, wc->language);
    out_puts(out, "\" NAME=\"Copyright\" SCROLLING=NO>\n</FRAMESET>\n</FRAMESET>\n</HTML>\r\n\r\n");
}

void page_title_block(HtmlOut* out, const char* title, const char* right, const char* address,
                      const char* grey) {
    // The title on the left and right on the right. Below them, in grey, the print server text
    // with address, and grey on the right when given.
    out_printf(out,
               "<table width=\"100%%\" border=\"0\" cellpadding=\"2\">"
               "<tr class=\"b1\"><th align=\"left\">%s</th><th align=\"right\">%s</th></tr>\n"
               "<tr><td align=\"left\">%s%s %s%s</td><td align=\"right\">",
               title, right, GREY_START, ui_text(TXT_PRINT_SERVER, 0, 0), address, GREY_END);
    if (grey) out_printf(out, "%s%s%s", GREY_START, grey, GREY_END);
    out_printf(out, "</td>\n%s <hr>\n", TABLE_END);
}

void page_reload_button(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    out_puts(out, "<FORM ACTION=\"");
    // Reloads the current target in the current language.
    page_url(out, wc->target, wc->language);
    out_printf(out, "\" METHOD=GET><INPUT TYPE=SUBMIT VALUE=\"%s\">%s",
               ui_text(TXT_RELOAD_PAGE, 0, 0), "</FORM>\n");
}

void page_back_button(WebConnection* wc, int page, const char* label, const char* name) {
    HtmlOut* out = &wc->out;
    out_puts(out, "<form action=\"");
    page_url(out, page, wc->language);
    out_puts(out, "\" method=get><input type=submit ");
    if (name) out_printf(out, "name=\"%s\" ", name);
    out_printf(out, "value=\"%s\">%s", label, "</FORM>\n");
}

void info_menu_link(HtmlOut* out, int page, const char* label, int list) {
    // No language suffix is added, unlike page_url.
    out_printf(out, "%s<A HREF=\"/%s\">%s</A>\n", list ? "<LI>" : "", page_name(page), label);
}

void form_checkbox(HtmlOut* out, const char* name, int on) {
    // When off, no hidden field is written, so a box left clear sends nothing at all.
    if (on) out_printf(out, "<INPUT TYPE=HIDDEN NAME=\"%s\" VALUE=\"%s\">\n", name, "off");
    out_printf(out, "<INPUT NAME=\"%s\" TYPE=CHECKBOX %s VALUE=\"%s\">\n", name,
               on ? "CHECKED" : "", "on");
}

void form_secret_input(HtmlOut* out, const char* name, bool stored, bool password, int size) {
    // The value is always empty. The placeholder only shows whether a secret is stored.
    out_printf(out,
               "<INPUT NAME=\"%s\"%s VALUE=\"\" PLACEHOLDER=\"%s\" SIZE=%d "
               "AUTOCOMPLETE=\"%s\">",
               name, password ? " TYPE=PASSWORD" : "", stored ? "*****" : "", size,
               password ? "new-password" : "off");
}

void status_flags_checkboxes(HtmlOut* out, const char* name, unsigned mask) {
    // Each box's value is its bit as a decimal number, and its label is that bit's UI text.
    for (uint16_t bit : FORM_STATUS_BITS)
        out_printf(out, "<input type=checkbox name=\"%s%s\" %s value=%d>%s <BR>\n", name, "",
                   (mask & bit) ? "checked" : "", static_cast<int>(bit),
                   ui_text(status_bit_text(bit), 0, 0));
}

void event_checkbox_list(HtmlOut* out, int port, const char* key, const char* list) {
    char prefix[16] = "";
    // The prefix is "pp<port>" only for a nonzero port. Example: port 2 with key "ev" gives
    // "pp2ev".
    if (port) snprintf(prefix, sizeof prefix, "pp%d", port);
    for (int row = 1; row < PRINTER_ALERT_ROWS; ++row) {
        const PrinterAlertRow* alert = printer_alert_row(row);
        // Rows that are missing, or whose number does not match their place in the table, are
        // skipped.
        if (!alert || alert->number != row) continue;
        out_printf(out, "<input type=checkbox name=\"%s%s\" %s value=%d>", prefix, key,
                   number_list_contains(list, row) ? "checked" : "", row);
        html_escape(out, alert->description ? alert->description : "");  // the printer's text
        out_puts(out, " <BR>\n");
    }
}

void form_footer(WebConnection* wc, int back_page, int next_page, int save_page) {
    HtmlOut* out = &wc->out;
    const char* hidden = "<input type=hidden name=\"%s\" value=\"%d\">\n";
    const char* save = ui_text(TXT_SAVE, 0, 0);
    // TABLE_END closes the form's field table before the rule and the button table.
    out_printf(out, "%s<hr>%s<tr><th align=right valign=baseline>", TABLE_END, TABLE_START);
    // "page" names where the form is applied: save_page when given, else the current page.
    out_printf(out, hidden, "page", save_page != PAGE_NONE ? save_page : wc->target);
    // The form itself, shown again when one of its values is refused.
    if (save_page != PAGE_NONE && save_page != wc->target)
        out_printf(out, hidden, "form", wc->target);
    // A save page adds the submit name S_K_P. A next page adds a second submit, S_S_P, and a
    // hidden "next".
    if (save_page != PAGE_NONE)
        out_printf(out, "<input type=submit name=\"S_K_P\" value=\"%s\">", save);
    else
        out_printf(out, "<input type=submit value=\"%s\">", save);
    if (next_page != PAGE_NONE) {
        out_puts(out, "\n");
        out_printf(out, hidden, "next", next_page);
        out_printf(out, "<input type=submit name=\"S_S_P\" value=\"%s\">",
                   ui_text(TXT_CONTINUE, 0, 0));
    }
    out_puts(out, "<br><br></th>\n");
    out_printf(out,
               "<th width=250 align=left valign=baseline><input type=reset value=\"%s\">%s</th>",
               ui_text(TXT_CANCEL, 0, 0), "</FORM>\n");
    out_puts(out, "<TH WIDTH=250 ALIGN=RIGHT VALIGN=BASELINE>");
    page_reload_button(wc);
    if (back_page != PAGE_NONE) {
        out_puts(out, "</TH><TH VALIGN=BASELINE ALIGN=LEFT>");
        page_back_button(wc, back_page, ui_text(TXT_BACK, 0, 0), nullptr);
    }
    out_printf(out, "</TH>%s", TABLE_END);
    page_end(wc);
}
