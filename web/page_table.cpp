// The page table, the path lookup and the dispatch.
#include "web/page_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/absent.h"
#include "core/ui_text.h"
#include "web/http_lexer.h"

namespace {

NameHashEntry g_page_entries[PAGE_COUNT];
NameHashEntry* g_page_buckets[2 * PAGE_COUNT];
NameTable g_page_names;

constexpr const char* PAGE_BACKGROUND = "#F1F1F1";
constexpr const char* UTF8_META =
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; CHARSET=UTF-8\">\n";

WebConnection* web_of(HttpConnection* c) {
    return static_cast<WebConnection*>(c);
}

void set_language(WebConnection* wc, const char* code, int flag) {
    snprintf(wc->language, sizeof wc->language, "%s", code);
    wc->language_flag = flag;
}

// Keeps a copy of what the stream holds right after the request target, for
// the pass-through to send on unchanged once access has been decided.
void keep_passthrough_head(WebConnection* wc) {
    BufDesc v;
    if (!stream_peek(wc->stream, &v, 0)) return;
    int n = v.length < PASSTHROUGH_HEAD_MAX ? v.length : PASSTHROUGH_HEAD_MAX;
    delete[] wc->passthrough_head;
    wc->passthrough_head = new (std::nothrow) char[static_cast<size_t>(n)];
    wc->passthrough_head_length = 0;
    if (!wc->passthrough_head) return;
    memcpy(wc->passthrough_head, v.data, static_cast<size_t>(n));
    wc->passthrough_head_length = n;
    wc->passthrough_head_start = wc->stream->skipped;
}

}  // namespace

void page_table_init() {
    static NameRow rows[PAGE_COUNT + 1];
    int n = 0;
    for (const PageRow& r : g_page_rows)
        if (r.name) rows[n++] = NameRow{r.name, r.index};
    rows[n] = NameRow{nullptr, 0};
    name_table_build(&g_page_names, g_page_entries, g_page_buckets, PAGE_COUNT, PAGE_NONE, rows);
}

int page_lookup_name(const char* name) {
    return name_table_lookup(&g_page_names, name);
}

int page_level(int page) {
    return page >= 0 && page < PAGE_COUNT ? g_page_rows[page].level : PAGE_LEVEL_OPEN;
}

const char* page_name(int page) {
    return page >= 0 && page < PAGE_COUNT && g_page_rows[page].name ? g_page_rows[page].name : "";
}

int strip_language_suffix(WebConnection* wc, char* path, size_t size) {
    for (char* p = strchr(path, '_'); p; p = strchr(p + 1, '_')) {
        if (!p[1] || !p[2]) break;
        char code[3] = {p[1], p[2], 0};
        if (p[3] == '.') {
            set_language(wc, code, 1);
            snprintf(p, size - static_cast<size_t>(p - path), ".html");
            return 1;
        }
        if (p[3] == '\0') {
            set_language(wc, code, 1);
            *p = '\0';
            return 1;
        }
    }
    set_language(wc, ui_lang_code(), 0);
    return 0;
}

int http_page_lookup(HttpConnection* c, int, const char* path) {
    WebConnection* wc = web_of(c);
    wc->query[0] = '\0';  // a request after the switch to TLS keeps nothing of the first
    wc->passthrough_port = 0;
    if (*path && strstr(path, "hp/jetdirect")) {
        wc->target = PAGE_INDEX;
        set_language(wc, ui_lang_code(), 0);
        return 1;
    }
    if (const char* p = strstr(path, "peripheral")) {
        // Decided once the head has been read: the pass-through is a
        // level-1 page like the status pages.
        char d = p[strlen("peripheral")];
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
        strip_language_suffix(wc, name, sizeof name);
        wc->target = page_lookup_name(name);
        text_copy(wc->requested_name, sizeof wc->requested_name, name);
    } else {
        wc->target = PAGE_INDEX;
        set_language(wc, ui_lang_code(), 0);
    }
    if (stream_skip_to_char(c->stream, c->line_mode, '?'))
        stream_read_token(c->stream, c->line_mode, wc->query, WEB_QUERY_SIZE, 0);
    return 1;
}

void page_dispatch(WebConnection* wc, int page) {
    if (page >= PAGE_PRINTER_LP1 && page < PAGE_PRINTER_LP1 + 8) {
        http_print_job(wc);
        return;
    }
    if (page >= PAGE_IPP_LP1 && page < PAGE_IPP_LP1 + 8) {
        if (!ipp_serve_http(wc, page - PAGE_IPP_LP1)) page_404(wc);
        return;
    }
    switch (page) {
        case PAGE_RAWPARAMS:
        case PAGE_INFO_FILE:  // the file itself follows the head (web_server.cpp)
            page_text_plain_head(wc);
            return;
        default:
            page_404(wc);
    }
}

void page_end(WebConnection* wc) {
    out_puts(&wc->out, "</body></html>\r\n\r\n");
}

void page_404(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    const char* not_found = ui_text(377, 0, 0);
    out_printf(out,
               "HTTP/1.0 404 Not found\r\nContent-type: text/html; charset=UTF-8\r\n"
               "Pragma: no-cache\r\n\r\n<HTML><HEAD>%s<TITLE>404 %s</TITLE></HEAD>"
               "<BODY BGCOLOR=\"%s\">\n<H1>404 %s</H1>\n/",
               UTF8_META, not_found, PAGE_BACKGROUND, not_found);
    html_escape(out, wc->requested_name);
    out_printf(out, " %s\n", ui_text(378, 0, 0));
    page_end(wc);
}

void page_400(WebConnection* wc) {
    out_printf(&wc->out,
               "HTTP/1.0 400 Bad Request\r\nContent-type: text/html\r\nPragma: no-cache\r\n\r\n"
               "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY BGCOLOR=\"%s\">\n"
               "<H1>400 Bad Request</H1>\n",
               PAGE_BACKGROUND);
    page_end(wc);
}

void page_text_plain_head(WebConnection* wc) {
    out_puts(&wc->out, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}
