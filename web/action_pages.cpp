// The Actions group of the web interface and its uploads.
#include "web/action_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/firmware_image.h"
#include "core/http_message.h"
#include "core/param_file.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "core/shutdown.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/ui_text.h"
#include "core/utils.h"
#include "net/access_list.h"
#include "net/wlan_control.h"
#include "services/job_table.h"
#include "services/mail/mail.h"
#include "web/menu_home.h"
#include "web/page_table.h"
#include "web/request_checks.h"
#include "web/status_pages.h"

namespace {

// Sent as the ENCTYPE of every upload form here, so the browser posts the chosen file as a part
// that http_part_next can find by its field name.
constexpr const char* MULTIPART_FORM = "multipart/form-data";
constexpr const char* IPSEC_DIR = "/etc/ipsec";
constexpr const char* PRINT_FORBIDDEN = "Printing access is forbidden by secure configuration";
constexpr const char* FOREIGN_ORIGIN = "Requests from other sites are not accepted";
// Bound on a whole firmware upload: 600 seconds in ticks. get_cgibin_update sets it as the
// stream's deadline and resets the deadline to 0 on every path out.
constexpr Tick UPLOAD_BOUND_TICKS = 600 * TICKS_PER_SECOND;

// Ties an upload form field to the file it stores. The mode is used both when the temporary file
// is created and again by fchmod before it is renamed into place.
struct IpsecFile {
    const char* name;  // the form field
    const char* path;  // on the board
    UiText label;
    mode_t mode;
};
// The only IPsec files the upload and delete handlers act on. An upload part whose name matches
// none of them is answered 400, and a delete value that matches no path is ignored.
constexpr IpsecFile k_ipsec_files[] = {
    {"setkey_conf", "/etc/ipsec/setkey.conf", TXT_SETKEY_CONFIGURATION_FILE, 0644},
    {"racoon_conf", "/etc/ipsec/racoon.conf", TXT_RACOON_CONFIGURATION_FILE, 0644},
    {"psk_txt", "/etc/ipsec/psk.txt", TXT_PRE_SHARED_KEY_FILE, 0400},
};

// Linear search by form field name, not by path. It returns nullptr for an unknown name, which
// ipsec_file_row skips and get_cgibin_ipsec_files refuses.
const IpsecFile* ipsec_file_named(const char* name) {
    for (const auto& f : k_ipsec_files)
        if (strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// Reads and drops the rest of a request body before a refusal.
void action_drain(WebConnection* wc) {
    // Only a POST carries a body to drain. The drain is bounded by web_drain_timeout, so a client
    // that stalls cannot hold the handler.
    if (wc->method == HTTP_POST) http_body_drain(wc, web_drain_timeout());
}

// True for a request from the device's own pages; one from another site is
// drained and answered 403.
bool same_site_or_403(WebConnection* wc) {
    // Every refusal drains first, so the 403 is not written while unread body bytes are still
    // waiting on the connection.
    if (request_same_origin(wc)) return true;
    action_drain(wc);
    page_403(wc, FOREIGN_ORIGIN);
    return false;
}

// A client that waits with its body is told to send it.
void accept_body(WebConnection* wc) {
    // expect_continue is cleared before the interim status goes out, so a second call sends no
    // second 100 Continue. The flush pushes that status to the client before any body read waits
    // for bytes.
    http_body_bound(wc);
    if (!wc->expect_continue) return;
    wc->expect_continue = 0;
    http_status_line(wc, ST_CONTINUE);
    http_headers_end(wc);
    stream_spool_flush(wc->stream, 0);
}

// Drains before answering 400, for the same reason as the 403 path.
void refuse_400(WebConnection* wc) {
    action_drain(wc);
    page_400(wc);
}

// Reads the current part's content into text, at most limit + 1 bytes (the
// rest is read and dropped).  1 when the part ended at its delimiter.
int read_part(WebConnection* wc, std::string* text, size_t limit) {
    // Every chunk is consumed even when none of it fits, so the part is always read to its end.
    // Example: with limit 8 and an empty text, room is 9, and a 20-byte chunk appends 9 bytes and
    // consumes all 20. Later chunks find room 0 and are only consumed. Keeping one byte past the
    // limit lets callers detect an oversized part with text->size() > limit.
    BufDesc v;
    while (http_body_peek(wc, &v)) {
        size_t room = limit + 1 > text->size() ? limit + 1 - text->size() : 0;
        size_t n = static_cast<size_t>(v.length) < room ? static_cast<size_t>(v.length) : room;
        text->append(reinterpret_cast<const char*>(v.data), n);
        http_body_consume(wc, v.length);
    }
    // Checked only after the body loop has emptied the part. A body cut before the delimiter
    // returns 0 even when text holds data.
    return http_part_whole(wc);
}

// "<H1>%s</H1>" between the page head and end.
void message_page(WebConnection* wc, int refresh, const char* text) {
    // The refresh value is passed through to page_head. Callers here pass UI texts for the
    // heading.
    page_head(wc, refresh, nullptr, 0, text);
    out_printf(&wc->out, "<H1>%s</H1>\n", text);
    page_end(wc);
}

// "Download error:" and a reason.
void download_error(WebConnection* wc, int refresh, const char* reason) {
    // The reason is escaped because it can be strerror text or a fixed string, while the heading
    // is a UI text.
    page_head(wc, refresh, nullptr, 0, ui_text(TXT_DOWNLOAD_ERROR_COLON, 0, 0));
    out_printf(&wc->out, "<H1>%s ", ui_text(TXT_DOWNLOAD_ERROR_COLON, 0, 0));
    html_escape(&wc->out, reason);
    out_puts(&wc->out, "</H1>\n");
    page_end(wc);
}

// A GET of a restart or defaults page only draws this form. The action runs when the form posts to
// the target page, named "/<page>_<language>".
void confirm_page(WebConnection* wc, UiText heading, int target, UiText text, UiText button) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(heading, 0, 0));
    page_title_block(out, ui_text(TXT_ACTIONS, 0, 0), ui_text(heading, 0, 0), web_local_address(wc),
                     nullptr);
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", page_name(target), wc->language);
    out_printf(out, "<B>%s.</B><HR>\n", ui_text(text, 0, 0));
    out_printf(out, "<INPUT TYPE=SUBMIT VALUE=\"%s\">%s", ui_text(button, 0, 0), "</FORM>\n");
    page_end(wc);
}

// The start of an upload form to target; the table follows.
void upload_form_start(WebConnection* wc, const char* target, UiText grey) {
    // Opens the page, the title block, a multipart POST form to target with the language suffix,
    // and the table. The caller writes the rows, then upload_form_end closes them.
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_DOWNLOAD_AREA, 0, 0));
    page_title_block(out, ui_text(TXT_ACTIONS, 0, 0), ui_text(TXT_DOWNLOAD_AREA, 0, 0),
                     web_local_address(wc), ui_text(grey, 0, 0));
    out_printf(out, "<FORM ACTION=\"/%s_%s\" ENCTYPE=\"%s\" METHOD=POST>\n", target, wc->language,
               MULTIPART_FORM);
    out_puts(out, TABLE_START);
}

// Closes the last row's cell and the table that the caller's rows left open, then adds submit and
// reset buttons and ends the page.
void upload_form_end(WebConnection* wc, UiText submit) {
    HtmlOut* out = &wc->out;
    out_printf(out, "</TD></TR>%s<HR>\n", TABLE_END);
    out_printf(out, "<INPUT TYPE=SUBMIT VALUE=%s><INPUT TYPE=RESET VALUE=%s>%s",
               ui_text(submit, 0, 0), ui_text(TXT_CANCEL, 0, 0), "</FORM>\n");
    page_end(wc);
}

// The value of the query pair name (decoded) after *from; 1 when found.
int next_query_value(const char** from, const char* name, char* value, size_t size) {
    // Example: with *from at "delete=%2Fa&x=1&delete=b" and name "delete", the first call yields
    // "/a" and leaves *from at "x=1&delete=b". The second call skips x=1 and yields "b". The third
    // returns 0 with *from at the end.
    const char* p = *from;
    size_t name_length = strlen(name);
    while (*p) {
        // The pair runs to the next '&' or to the end of the string; '=' is searched only within
        // it.
        size_t pair = strcspn(p, "&");
        const char* eq = static_cast<const char*>(memchr(p, '=', pair));
        // The pointer steps past the '&' when there is one, else stays on the terminating NUL,
        // which ends the loop.
        const char* next = p[pair] ? p + pair + 1 : p + pair;
        // The key before '=' must equal name in full, so "deletex=..." or "del=..." is skipped.
        if (eq && static_cast<size_t>(eq - p) == name_length &&
            strncmp(p, name, name_length) == 0) {
            size_t n = static_cast<size_t>(p + pair - eq - 1);
            // The raw text is cut to size - 1 bytes before decoding, so the decoded value also
            // fits; size must be at least 1.
            if (n >= size) n = size - 1;
            memcpy(value, eq + 1, n);
            value[n] = '\0';
            url_decode(value);
            *from = next;
            return 1;
        }
        p = next;
    }
    *from = p;
    return 0;
}

// Stores an IPsec file: a temporary file beside it, synced and renamed once
// the part has ended at its delimiter.  "" when stored, else the reason.
std::string store_ipsec_file(WebConnection* wc, const IpsecFile* file) {
    // The directory is created only when stat reports ENOENT. Any other stat error, or a failed
    // mkdir, returns the errno text before anything is opened.
    std::string dir = board_path(IPSEC_DIR);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0) {
            fprintf(stderr, "%s() mkdir(\"%s\"): %m\n", "get_cgibin_ipsec_files", IPSEC_DIR);
            return strerror(errno);
        }
    }
    std::string path = board_path(file->path);
    // The temporary file sits in the same directory, so the rename below replaces the target in
    // one step. A reader sees the old file or the new one, never part of one.
    std::string temporary = path + ".upload";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file->mode);
    if (fd < 0) {
        fprintf(stderr, "%s() open(\"%s\",%o): %m\n", "get_cgibin_ipsec_files", file->path,
                static_cast<unsigned>(file->mode));
        std::string reason = strerror(errno);
        // errno is turned into text before the drain, which could change it; the drain leaves no
        // unread body before the error page.
        http_body_drain(wc, web_drain_timeout());
        return reason;
    }
    std::string reason;
    size_t total = 0, written = 0;
    BufDesc v;
    // The loop reads the part to its end even after a failure. Writing stops at the first reason,
    // and that first reason is the one returned.
    while (http_body_peek(wc, &v)) {
        total += static_cast<size_t>(v.length);
        // total counts every byte received, including bytes after a failure, so an oversized file
        // is caught however far writing got.
        if (reason.empty() && total > UPLOAD_FILE_MAX) reason = "file too large";
        if (reason.empty() &&
            !pwrite_all(fd, v.data, static_cast<size_t>(v.length), static_cast<off_t>(written))) {
            fprintf(stderr, "%s() write(%d,%d): %m\n", "get_cgibin_ipsec_files", fd, v.length);
            reason = strerror(errno);
        }
        if (reason.empty()) written += static_cast<size_t>(v.length);
        http_body_consume(wc, v.length);
    }
    // Checks run in order and the first reason wins: a cut part, then an empty one, then chmod or
    // sync errors, then close, then rename.
    if (reason.empty() && !http_part_whole(wc)) reason = "upload incomplete";
    if (reason.empty() && total == 0) reason = "empty file";
    // fchmod sets the mode even when the temporary file already existed, since open applies the
    // mode only on creation. fsync puts the data on disk before the rename exposes it.
    if (reason.empty() && (fchmod(fd, file->mode) != 0 || fsync(fd) != 0)) reason = strerror(errno);
    // close is checked on every path after a successful open, so the descriptor is never leaked.
    // An earlier reason is kept.
    if (close(fd) != 0 && reason.empty()) reason = strerror(errno);
    if (reason.empty() && rename(temporary.c_str(), path.c_str()) != 0) reason = strerror(errno);
    // On any failure the temporary file is removed and the stored file under path is left as it
    // was.
    if (!reason.empty()) unlink(temporary.c_str());
    return reason;
}

// Why a firmware upload was not taken, in words; nothing of it was written.
const char* firmware_refusal(int result) {
    // The stop cut the image or turned it away, whatever it held.
    if (shutdown_under_way())
        return "the device is restarting; nothing was written. Send the image again once it is "
               "back.";
    // Any result not named here, including a plain parse failure, falls to the "not a firmware
    // image" text.
    switch (result) {
        case IMAGE_SAME_VERSION:
            return "the image is the firmware already running; nothing was written.";
        case IMAGE_WRITER_FAILED:
            return "the image could not be written; the running firmware is kept.";
        case IMAGE_UPDATE_RUNNING:
        case IMAGE_LAYER_BUSY:
            return "another firmware update is in progress; nothing was written.";
        default:
            return "the file is not a firmware image for this device; nothing was written.";
    }
}

// Copies the print_data part into the job; 1 when all of it reached the printer.
int print_part(WebConnection* wc, PrintJob* job) {
    BufDesc v;
    int ok = 1;
    while (http_body_peek(wc, &v)) {
        if (ok) {
            BufDesc b;
            if (!buf_alloc(&b, v.length)) {
                ok = 0;
            } else {
                memcpy(b.data, v.data, static_cast<size_t>(v.length));
                b.length = v.length;
                ok = job_write(job, &b);
            }
        }
        http_body_consume(wc, v.length);
    }
    // The function returns 1 only when every chunk was written and the part ended at its
    // delimiter.
    return ok && http_part_whole(wc);
}

// The upload form's page: "File has been printed." with 200 for a file
// printed whole, else "Printing failed." with status (200 when null), so
// that a script or an uploading page never takes a failed job as done.
void print_file_answer(WebConnection* wc, int printed, const char* status) {
    // The rest of the body is drained before the answer page.
    action_drain(wc);
    if (printed) {
        message_page(wc, PAGE_ACTION_PRINT_FILE, ui_text(TXT_FILE_HAS_BEEN_PRINTED, 0, 0));
        return;
    }
    // The status is set only for a failure. On success the page keeps the default status and
    // refreshes back to the print form.
    wc->response_status = status;
    message_page(wc, PAGE_NONE, ui_text(TXT_PRINTING_FAILED, 0, 0));
}

}  // namespace

// Checks run in a fixed order: the method gives 405, then the origin gives 403 when asked, then a
// malformed multipart request gives 400. 100 Continue is sent only after all of them pass. It
// returns 1 when the caller may read parts. print_file passes false and applies its own peer
// check, and ipsec_files has already checked the origin.
int upload_begin(WebConnection* wc, bool check_origin) {
    if (wc->method != HTTP_POST) {
        action_drain(wc);
        page_405(wc);
        return 0;
    }
    if (check_origin && !same_site_or_403(wc)) return 0;
    if (!http_multipart_ok(wc)) {
        action_drain(wc);
        page_400(wc);
        return 0;
    }
    accept_body(wc);
    return 1;
}

// --- Anywhere ------------------------------------------------------------------------------

int param_file_parse(const char* text, size_t length,
                     std::vector<std::pair<std::string, std::string>>* pairs,
                     std::vector<int>* pair_lines, std::vector<ParamFileLine>* error_lines) {
    // The function returns the count of lines that could not be read. Good lines go to pairs, with
    // their line numbers in pair_lines at the same index. error_lines and pair_lines may be null.
    int errors = 0;
    int number = 0;
    auto error = [&](std::string_view key, const std::string& why) {
        ++errors;
        // An unreadable line is recorded with its number, the key when known, an empty value, and
        // the reason.
        if (error_lines) error_lines->push_back({number, std::string(key), "", why});
    };
    const std::string not_a_pair = "not of the form \"key = value\"";
    // A text editor may begin the file with the UTF-8 byte order mark: it is
    // not part of the first line.
    size_t i = length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    // number counts every line, blank and comment lines included, so it matches the line an editor
    // shows.
    while (i < length) {
        ++number;
        size_t end = i;
        while (end < length && text[end] != '\n' && text[end] != '\r') ++end;
        std::string_view line(text + i, end - i);
        i = end;
        if (i < length) i += text[i] == '\r' && i + 1 < length && text[i + 1] == '\n' ? 2 : 1;
        size_t p = 0;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // A line of only blanks is skipped but still counted.
        if (p == line.size()) continue;  // an empty line
        size_t key_end = p;
        while (key_end < line.size() && static_cast<unsigned char>(line[key_end]) > 32) ++key_end;
        std::string_view key = line.substr(p, key_end - p);
        if (key.empty()) {  // a control character where the key should be
            error("", not_a_pair);
            continue;
        }
        // A line whose key starts with '#' is a comment, even when an '=' follows.
        if (key[0] == '#') continue;
        size_t eq = line.find('=', key_end);
        if (eq == std::string_view::npos) {
            error("", not_a_pair);
            continue;
        }
        // The length check comes after the '=' check, so a long line with no '=' is reported as
        // not a pair.
        if (key.size() > PARAM_FILE_KEY_MAX) {
            error("",
                  "has a key longer than " + std::to_string(PARAM_FILE_KEY_MAX) + " characters");
            continue;
        }
        size_t v = eq + 1;
        // Leading blanks and colons are skipped ("key = : value"), but not the
        // "::" that begins an IPv6 address ("ipv6_gate = ::", "::/0").
        while (v < line.size() &&
               (line[v] == ' ' || line[v] == '\t' ||
                (line[v] == ':' && (v + 1 == line.size() || line[v + 1] != ':'))))
            ++v;
        // Trailing blanks are trimmed. Example: "name = : lp1  " gives "lp1", while "ipv6_gate =
        // ::" keeps "::" because its first ':' is followed by another.
        size_t v_end = line.size();
        while (v_end > v && (line[v_end - 1] == ' ' || line[v_end - 1] == '\t')) --v_end;
        // The length is measured after trimming, so blanks never count against
        // PARAM_FILE_VALUE_MAX.
        if (v_end - v > PARAM_FILE_VALUE_MAX) {
            error(key, "has a value longer than the " + std::to_string(PARAM_FILE_VALUE_MAX) +
                           " characters a file's line may hold");
            continue;
        }
        // An empty value is accepted: "key =" yields ("key", "").
        pairs->emplace_back(std::string(key), std::string(line.substr(v, v_end - v)));
        if (pair_lines) pair_lines->push_back(number);
    }
    return errors;
}

std::string print_file_allow_origin(const char* allowed, const char* origin, int given) {
    allowed = allowed ? allowed : "";
    if (!given) return allowed;
    const char* o = skip_blanks(origin ? origin : "");
    if (!*o) return "";
    const char* p = allowed;
    while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    if (*p == '*') return "*";
    size_t olen = strlen(o);
    while (*p) {
        size_t n = strcspn(p, " ,\t");
        if (n == olen && strncmp(p, o, n) == 0) return o;
        p += n;
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    }
    return "";
}

// A never-scanned state is always due, and a time of 0 is never due. Otherwise the scan is due
// once the age exceeds the fresh span, which a board setting may override. Example: fresh 100,
// results at 1000, now 1101 gives due.
int wlan_scan_due(uint64_t results_time, uint64_t now) {
    if (results_time == WLAN_SCAN_NEVER) return 1;
    long fresh = static_cast<long>(WLAN_SCAN_FRESH_TICKS);
    board_wait_setting("WLAN_SCAN_FRESH_TICKS", &fresh);
    return results_time != 0 && now - results_time > static_cast<uint64_t>(fresh);
}

// --- Task only -----------------------------------------------------------------------------

void get_action_restart(WebConnection* wc) {
    // The GET form that posts to the restart handler; the restart happens only on that POST.
    confirm_page(wc, TXT_RESTART, PAGE_CGI_RESTART, TXT_RESTARTS_THE_PRINT_SERVER,
                 TXT_RESTART_PRINT_SERVER);
}

void get_action_default(WebConnection* wc) {
    confirm_page(wc, TXT_DEFAULT_SETTINGS_MENU, PAGE_CGI_DEFAULT, TXT_RESETS_ALL_PARAMETERS,
                 TXT_DEFAULT_SETTINGS);
}

// A menu of the upload pages. The form around it posts to cgibin/configure.
void get_action_update(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_DOWNLOAD_AREA, 0, 0));
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/configure", wc->language);
    page_title_block(out, ui_text(TXT_ACTIONS, 0, 0), ui_text(TXT_DOWNLOAD_AREA, 0, 0),
                     web_local_address(wc), nullptr);
    out_printf(out, "%s<TR><TD ALIGN=LEFT>", TABLE_START);
    menu_entry(wc, PAGE_UPDATE1, ui_text(TXT_STANDARD_FIRMWARE_UPDATE, 0, 0), 1, wc->language);
    menu_entry(wc, PAGE_ACTION_UPDATE2, ui_text(TXT_DYNAMIC_FIRMWARE_UPDATE, 0, 0), 1,
               wc->language);
    menu_entry(wc, PAGE_ACTION_PRINT_FILE, ui_text(TXT_FILE_PRINTING, 0, 0), 1, wc->language);
    menu_entry(wc, PAGE_ACTION_LOAD_PARAMS, ui_text(TXT_PARAMETER_DOWNLOAD, 0, 0), 1, wc->language);
    out_printf(out, "%s<HR>", TABLE_END);
    page_end(wc);
}

// The page follows the flash state: writing shows a refreshing percentage, written shows the
// restart message, receiving shows a verifying page, and any other state shows the upload form.
void get_action_update1(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    int state = g_flash_state;
    // Taken with the state: the head's write may yield, and the writer task
    // sets 101 (written) once the state has moved on.  A percentage shows at
    // most 100.
    int progress = g_flash_progress;
    // A progress of 101 would show as 100.
    if (progress > 100) progress = 100;
    if (state == FLASH_WRITING) {
        page_head(wc, PAGE_UPDATE1, nullptr, 0, ui_text(TXT_DOWNLOAD_AREA, 0, 0));
        out_puts(out, "<H2> ");
        out_printf(out, ui_text(TXT_UPDATE_IN_PROGRESS_PERCENT, 0, 0), progress);
        out_puts(out, "</H2> ");
        page_end(wc);
        return;
    }
    if (state == FLASH_WRITTEN) {
        message_page(wc, PAGE_STATUS_GENERAL, ui_text(TXT_PRINT_SERVER_IS_RESTARTING, 0, 0));
        return;
    }
    if (state == FLASH_RECEIVING) {
        page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_VERIFYING_UPDATE_FILE, 0, 0));
        out_printf(out, "<H2>%s</H2>\n", ui_text(TXT_VERIFYING_UPDATE_FILE, 0, 0));
        page_end(wc);
        return;
    }
    // The release is printed as the top 8 bits, the next 8, and the low 16. Example: 0x01020003
    // shows "1.2.3".
    uint32_t v = software_params.software_release;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_DOWNLOAD_AREA, 0, 0));
    page_title_block(out, ui_text(TXT_ACTIONS, 0, 0), ui_text(TXT_DOWNLOAD_AREA, 0, 0),
                     web_local_address(wc), ui_text(TXT_STANDARD_FIRMWARE_UPDATE, 0, 0));
    out_printf(out, "<FORM ACTION=\"/%s_%s\" ENCTYPE=\"%s\" METHOD=POST>\n", "cgibin/update",
               wc->language, MULTIPART_FORM);
    out_puts(out, TABLE_START);
    out_printf(out, "<TR><TD>%s <TD>%d.%d.%d</TD></TR>", ui_text(TXT_SOFTWARE_VERSION, 0, 0),
               static_cast<int>(v >> 24), static_cast<int>(v >> 16 & 0xFF),
               static_cast<int>(v & 0xFFFF));
    out_printf(out, "<TR><TD>%s <TD><INPUT TYPE=FILE NAME=\"%s\" SIZE=\"40\">\n",
               ui_text(TXT_FIRMWARE_FILE, 0, 0), "binfile");
    upload_form_end(wc, TXT_DOWNLOAD);
}

void get_action_update2(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    page_head(wc, PAGE_NONE, nullptr, 0, ui_text(TXT_DOWNLOAD_AREA, 0, 0));
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), ui_text(TXT_DOWNLOAD_AREA, 0, 0),
                     web_local_address(wc), ui_text(TXT_DYNAMIC_FIRMWARE_UPDATE, 0, 0));
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/configure", wc->language);
    out_puts(out, TABLE_START);
    // Column widths for the label, input and remaining columns; the 0 is passed on to
    // out_width_row as it is.
    static const int widths[] = {130, 130, 0};
    out_width_row(out, widths);
    // The update, then the proxy: a checkbox and its address.
    const struct {
        UiText label;
        const char* key;
        int on;
        UiText url_label;
        const char* url_key;
        const char* url;
    } rows[] = {
        {TXT_DYNAMIC_FIRMWARE_UPDATE, "dyn_update", g_params.dyn_update, TXT_UPDATE_URL,
         "dyn_update_url", g_params.dyn_update_url},
        {TXT_USE_PROXY_SERVER, "dyn_proxy", g_params.dyn_proxy, TXT_PROXY_SERVER, "dyn_proxy_url",
         g_params.dyn_proxy_url},
    };
    // Each row draws a checkbox and then its address field, whose current value is escaped.
    for (const auto& r : rows) {
        out_printf(out, "<TR><TD>%s<TD>", ui_text(r.label, 0, 0));
        form_checkbox(out, r.key, r.on);
        out_puts(out, "</TD></TR>\n");
        out_printf(out, "<TR><TD>%s<TD><INPUT NAME=\"%s\" VALUE=\"", ui_text(r.url_label, 0, 0),
                   r.url_key);
        // A null address is drawn as an empty field.
        html_escape(out, r.url ? r.url : "");
        out_puts(out, "\" SIZE=48 MAXLENGTH=255></TD></TR>\n");
    }
    form_footer(wc, PAGE_ACTION_UPDATE, PAGE_NONE, PAGE_NONE);
}

void get_action_print_file(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    upload_form_start(wc, "cgibin/print_file", TXT_FILE_PRINTING);
    out_printf(out, "<TR><TD>%s<TD><SELECT NAME=\"%s\" SIZE=1>", ui_text(TXT_LOGICAL_PRINTER, 0, 0),
               "lprt");
    // Values 0 to 7 are shown as lp1 to lp8. get_cgibin_print_file accepts exactly one such digit.
    for (int i = 0; i < 8; ++i)
        out_printf(out, "<OPTION VALUE=%d %s>lp%d</OPTION>", i, i == 0 ? "SELECTED" : "", i + 1);
    out_puts(out, "</SELECT></TD></TR>\n");
    out_printf(out, "<TR><TD>%s<TD><INPUT TYPE=FILE NAME=\"%s\" SIZE=\"40\">\n",
               ui_text(TXT_PRINT_FILE, 0, 0), "print_data");
    upload_form_end(wc, TXT_PRINT);
}

void get_action_load_params(WebConnection* wc) {
    upload_form_start(wc, "cgibin/load_params", TXT_PARAMETER_DOWNLOAD);
    out_printf(&wc->out,
               "<TR><TD>%s<TD><input type=\"file\" name=\"%s\" size=\"40\" accept=\"text/*\">\n",
               ui_text(TXT_PARAMETER_FILE, 0, 0), "parameters");
    upload_form_end(wc, TXT_DOWNLOAD);
}

// The restart and the factory defaults act on a POST alone; a GET (a link,
// an image elsewhere) gets the confirmation page that posts.
void get_cgibin_restart(WebConnection* wc) {
    if (wc->method != HTTP_POST) {
        get_action_restart(wc);
        return;
    }
    if (!same_site_or_403(wc)) return;
    // Only SHUTDOWN_RESTART is recorded on the connection; this handler starts nothing itself and
    // still writes the page below.
    wc->post_action = SHUTDOWN_RESTART;
    message_page(wc, PAGE_STATUS_GENERAL, ui_text(TXT_PRINT_SERVER_IS_RESTARTING, 0, 0));
}

void get_cgibin_default(WebConnection* wc) {
    if (wc->method != HTTP_POST) {
        get_action_default(wc);
        return;
    }
    if (!same_site_or_403(wc)) return;
    wc->post_action = SHUTDOWN_FACTORY;
    message_page(wc, PAGE_STATUS_GENERAL, ui_text(TXT_PARAMETERS_WILL_BE_RESET, 0, 0));
}

void get_cgibin_pop3now(WebConnection* wc) {
    // The poll runs only when request_may_act allows it; the mail page is shown either way.
    if (request_may_act(wc)) mail_poll_now();
    page_dispatch(wc, page_lookup_name("config/mail.html"));
}

void get_cgibin_clrhistory(WebConnection* wc) {
    if (request_may_act(wc)) {
        Node* head = job_list();
        // The job list is circular with head as its sentinel. Only jobs with a state above
        // JOB_STOPPED are cleared, and the table is saved once after the loop.
        for (Node* n = head->next; n != head; n = n->next) {
            PrintJob* job = job_of(n);
            if (job->state > JOB_STOPPED) job_clear(job);
        }
        job_table_save(1);
    }
    get_status_jobs(wc);
}

void get_cgibin_scanwifi(WebConnection* wc) {
    // A scan starts only when allowed and when the last results are stale; the status page shows
    // whatever results exist.
    if (request_may_act(wc) &&
        wlan_scan_due(wlan_scan_results_time(), static_cast<uint64_t>(ticks_now())))
        wlan_scan();
    page_dispatch(wc, PAGE_STATUS_WAVELAN);
}

void get_cgibin_load_params(WebConnection* wc) {
    if (!upload_begin(wc, true)) return;
    HttpPart part;
    if (!http_part_next(wc, &part) || strcmp(part.name, "parameters") != 0) {
        refuse_400(wc);
        return;
    }
    std::string text;
    // A text longer than UPLOAD_FILE_MAX means the part was oversized, since read_part keeps one
    // byte past the limit.
    int whole = read_part(wc, &text, UPLOAD_FILE_MAX);
    // A whole but empty part is treated as a malformed request, not as an empty parameter file.
    if (whole && text.empty()) {
        refuse_400(wc);
        return;
    }
    // The rest of the body is drained before any answer, so the pages below never compete with
    // unread bytes.
    action_drain(wc);
    if (!whole || text.size() > UPLOAD_FILE_MAX) {
        // Why, in the words the other ways in use for the same file.
        const char* heading = ui_text(TXT_INVALID_PARAMETER_FILE, 0, 0);
        page_head(wc, PAGE_NONE, nullptr, 0, heading);
        out_printf(&wc->out, "<H1>%s</H1>\n<P>Nothing of the file was stored: it ", heading);
        html_escape(&wc->out, text.size() > UPLOAD_FILE_MAX ? params_file_over_reason().c_str()
                                                            : "did not arrive whole");
        out_puts(&wc->out, ".</P>\n");
        page_end(wc);
        return;
    }
    // The whole file first, checked as the forms check their values: a file
    // with any line that cannot be taken stores nothing, and says why for
    // each such line.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<int> pair_lines;
    std::vector<ParamFileLine> lines;
    // Unreadable lines and good pairs are merged and sorted by line number, so the store sees them
    // in file order. The sort is not stable, but line numbers are unique per entry.
    int errors = param_file_parse(text.data(), text.size(), &pairs, &pair_lines, &lines);
    for (size_t i = 0; i < pairs.size(); ++i)
        lines.push_back({pair_lines[i], pairs[i].first, pairs[i].second, ""});
    std::sort(lines.begin(), lines.end(),
              [](const ParamFileLine& a, const ParamFileLine& b) { return a.line < b.line; });
    ParamFileResult result = params_file_store(lines, "12");
    const std::vector<std::string>& stored = result.stored;
    const std::vector<std::string>& unchanged = result.unchanged;
    const std::vector<ParamFileRefusal>& refused = result.refused;
    const bool failed = result.failed;
    printf(
        "httpd: parameter file: %zu stored, %zu unchanged, %zu refused lines (%d unreadable)%s\n",
        stored.size(), unchanged.size(), refused.size(), errors,
        failed ? ", the store refused" : "");
    // When the store fails, the error page says nothing was stored, and no restart is recorded.
    if (failed) {
        download_error(wc, PAGE_NONE,
                       result.full ? "the settings do not fit in the store together; none was "
                                     "stored"
                                   : "the settings could not be stored");
        return;
    }
    // A restart is recorded only when at least one setting was actually stored.
    if (!stored.empty()) wc->post_action = SHUTDOWN_RESTART;
    // The heading is chosen in order: restarting if anything was stored, then invalid file if any
    // line was refused, else nothing to change.
    UiText heading = !stored.empty()    ? TXT_PRINT_SERVER_IS_RESTARTING
                     : !refused.empty() ? TXT_INVALID_PARAMETER_FILE
                                        : TXT_NOTHING_TO_BE_CHANGED;
    // Every outcome but an invalid file gets a page refresh to the home page.
    page_head(wc, heading == TXT_INVALID_PARAMETER_FILE ? PAGE_NONE : PAGE_HOME, nullptr, 0,
              ui_text(heading, 0, 0));
    HtmlOut* out = &wc->out;
    out_printf(out, "<H1>%s</H1>\n", ui_text(heading, 0, 0));
    // What the file did, in words: a line that was not taken is never dropped unsaid.
    if (!refused.empty()) {
        out_printf(
            out, "<P>%s</P>\n<UL>\n",
            stored.empty() ? "Nothing of the file was stored. Refused lines:" : "Refused lines:");
        for (const ParamFileRefusal& r : refused) {
            out_puts(out, "<LI>");
            html_escape(out, params_file_refusal_text(r).c_str());
            out_puts(out, "\n");
        }
        out_puts(out, "</UL>\n");
    }
    // The lists hold references to the result's vectors, which live until the end of the function.
    const struct {
        const char* label;
        const std::vector<std::string>& keys;
    } lists[] = {{"Stored", stored}, {"Unchanged", unchanged}};
    for (const auto& l : lists) {
        if (l.keys.empty()) continue;
        out_printf(out, "<P>%s: ", l.label);
        for (size_t i = 0; i < l.keys.size(); ++i) {
            if (i) out_puts(out, ", ");
            html_escape(out, l.keys[i].c_str());
        }
        out_puts(out, "</P>\n");
    }
    page_end(wc);
}

void get_cgibin_print_file(WebConnection* wc) {
    // The allowed origin is set before the method is examined, so an OPTIONS request gets it as
    // well as a POST.
    std::string allow =
        print_file_allow_origin(g_params.loo_print_file, wc->origin, wc->origin_given);
    text_copy(wc->allow_origin, sizeof wc->allow_origin, allow.c_str());
    // OPTIONS is answered with an empty page carrying the headers; there is no body to read.
    if (wc->method == HTTP_OPTIONS) {
        page_head(wc, PAGE_NONE, nullptr, 0);
        page_end(wc);
        return;
    }
    // The peer address check applies to POST only; a GET or other method goes on to upload_begin,
    // which answers 405.
    if (wc->method == HTTP_POST && !ipaccess_check_peer(wc->stream->conn)) {
        action_drain(wc);
        page_403(wc, PRINT_FORBIDDEN);
        return;
    }
    if (!upload_begin(wc, false)) return;
    HttpPart part;
    std::string number;
    if (!http_part_next(wc, &part) || strcmp(part.name, "lprt") != 0 ||
        !read_part(wc, &number, 8)) {
        refuse_400(wc);
        return;
    }
    const char* digits = skip_blanks(number.c_str());
    // Only one digit from 0 to 7 is taken, after leading blanks, with only whitespace after it.
    // Example: " 3\r\n" gives 3, while "12" or "8" gives -1.
    int lp = digits[0] >= '0' && digits[0] <= '7' ? digits[0] - '0' : -1;
    if (number.find('\0') != std::string::npos) lp = -1;  // never read cut at a NUL
    for (const char* p = digits + (lp >= 0 ? 1 : 0); *p && lp >= 0; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') lp = -1;
    BufDesc first;
    // The print_data part must yield at least one chunk, so an empty file is answered 400 before
    // any job is taken.
    if (lp < 0 || !http_part_next(wc, &part) || strcmp(part.name, "print_data") != 0 ||
        !http_body_peek(wc, &first)) {
        refuse_400(wc);
        return;
    }
    // The document name: the file name up to its first blank.
    char name[128];
    text_copy(name, sizeof name, part.filename);
    // Example: the file name "report final.txt" gives the document name "report".
    name[strcspn(name, " ")] = '\0';
    PrintJob* job = job_init(job_take(), lp);
    // The dummy job stands for having no job to take. Both cases are discarded and answered 503
    // before any of the body is printed.
    if (job == &g_job_dummy || !job_start(job, 0)) {
        // Never started (a busy port, no free job record): the client may
        // send it again later.
        job_discard(job);
        job_release(job);
        print_file_answer(wc, 0, g_http_status_lines[ST_UNAVAILABLE]);
        return;
    }
    job->kind = JOB_KIND_HTTP;
    job_set_client(job, wc->stream->conn);
    job_set_name(job, name);
    job_set_host(job, sock_ntop(reinterpret_cast<const sockaddr*>(&wc->stream->conn->remote), 0));
    // The result is taken before the checks below, which read the job state after printing.
    int ok = print_part(wc, job);
    const bool whole = http_part_whole(wc);
    // Ended while its body came: by its owner, the administrator, the stop,
    // a restart or a failure.
    const bool ended_early = job_final(job);
    if (!ok) job_abort(job);
    // A job that has ended already is answered before its port is given
    // back, which waits for a held printer; any other once it has ended.
    const bool ended = job_final(job);
    // A job still running is finished here, before it is answered.
    if (!ended) job_finish(job);
    const int printed = ok && job->state == JOB_COMPLETED;
    // A job canceled on request keeps "Printing failed." with 200.  One cut
    // by the stop, a restart or a failure gets 503: the client may send it
    // again.  One aborted here for a body that did not end at its part's
    // delimiter (cut short or malformed) gets 400: the client's own fault,
    // not to be sent again as it is.
    const bool short_body = !whole && !ended_early;
    // Example: a job cut with its part ending whole gets 503, a cut job with a short body gets
    // 400, and a job not cut gets null and so status 200.
    const char* status = !job_cut(job) ? nullptr
                         : short_body  ? g_http_status_lines[ST_BAD_REQUEST]
                                       : g_http_status_lines[ST_UNAVAILABLE];
    job_log_cut("httpd", job, short_body ? "answered 400" : "answered 503");
    // The answer is flushed and writes are ended before job_finish, so the client is not kept
    // waiting while the port is returned.
    if (ended) {
        print_file_answer(wc, printed, status);
        web_flush(wc);
        stream_end_writes(wc->stream);  // the client has its whole answer now
        job_finish(job);
    }
    printf(
        "httpd: file \"%s\" printed on lp%d: job %d ended in state %d, kind %d, host %s, "
        "%llu bytes\n",
        log_text(job->name), lp + 1, job->id, job->state, job->kind, log_text(job->host),
        static_cast<unsigned long long>(job->bytes));
    // A job finished above is answered only now, after its log line.
    if (!ended) print_file_answer(wc, printed, status);
}

void get_cgibin_update(WebConnection* wc) {
    if (!upload_begin(wc, true)) return;
    HttpPart part;
    if (!http_part_next(wc, &part) || strcmp(part.name, "binfile") != 0) {
        refuse_400(wc);
        return;
    }
    ConnStream* s = wc->stream;
    // The per-read timeout and the overall deadline both apply while the image arrives.
    s->timeout = FIRMWARE_READ_TIMEOUT;
    s->deadline = ticks_now() + UPLOAD_BOUND_TICKS;
    // The first bytes decide whether the part is an image at all.
    char head[FIRMWARE_PART_MIN];
    int n = http_body_read(wc, head, sizeof head);
    // A part shorter than FIRMWARE_PART_MIN cannot be judged as an image; the deadline is cleared
    // before the 400.
    if (n < FIRMWARE_PART_MIN) {
        s->deadline = 0;
        refuse_400(wc);
        return;
    }
    // A negative descriptor carries the result code negated, so -fd gives the value
    // firmware_refusal reads.
    int fd = firmware_feed_begin(nullptr, 0);
    int result;
    if (fd < 0) {
        result = -fd;
    } else {
        firmware_feed_set_source(fd, s->conn);  // a stop cuts the upload
        // The head bytes are written first, then each chunk. On the first failed write the loop
        // stops, and action_drain below reads what remains.
        bool open = flash_write(fd, head, static_cast<size_t>(n), 1) >= 0;
        BufDesc v;
        while (open && http_body_peek(wc, &v)) {
            open = flash_write(fd, v.data, static_cast<size_t>(v.length), 1) >= 0;
            http_body_consume(wc, v.length);
        }
        // The end call decides the result from everything fed to it.
        result = firmware_feed_end(fd);
    }
    // The deadline is cleared on both paths so it does not bound later reads on this stream.
    s->deadline = 0;
    printf("httpd: firmware upload: result %d\n", result);
    action_drain(wc);
    if (result != IMAGE_ACCEPTED) {
        download_error(wc, PAGE_NONE, firmware_refusal(result));
        return;
    }
    // An accepted image shows the progress page, which follows the flash state from here on.
    get_action_update1(wc);
}

// A file that lstat cannot find gets an upload form. One that exists, a symbolic link included,
// gets a delete form carrying its path.
void ipsec_file_row(WebConnection* wc, const char* name) {
    HtmlOut* out = &wc->out;
    const IpsecFile* file = ipsec_file_named(name);
    if (!file) return;
    out_printf(out, "\n<tr><td>%s</td>", ui_text(file->label, 0, 0));
    struct stat st;
    if (lstat(board_path(file->path).c_str(), &st) != 0) {
        out_printf(out, "<td><form action=\"/cgibin/ipsec_files_%s\" enctype=\"%s\" method=post>\n",
                   wc->language, MULTIPART_FORM);
        out_printf(out, "<input type=file name=\"%s\" size=\"40\">\n", file->name);
        out_printf(out,
                   "<td><input type=submit value=%s>&nbsp;<input type=reset value=%s></form></td>"
                   "</tr>",
                   ui_text(TXT_LOAD, 0, 0), ui_text(TXT_CANCEL, 0, 0));
    } else {
        out_printf(out, "<td><form action=\"/cgibin/ipsec_files_%s\" method=post>\n", wc->language);
        out_printf(out, "<input type=hidden name=\"delete\" value=\"%s\">", file->path);
        out_printf(out, "<td><input type=submit value=%s>", ui_text(TXT_DELETE, 0, 0));
        out_puts(out, "</form></td></tr>");
    }
}

void get_config_ipsec_files(WebConnection* wc) {
    HtmlOut* out = &wc->out;
    if (page_https_refused(wc)) return;
    page_head(wc, PAGE_NONE, nullptr, 0, "IPsec");
    page_title_block(out, ui_text(TXT_CONFIGURATION, 0, 0), "IPsec", web_local_address(wc),
                     ui_text(TXT_LOAD_CONFIGURATION_FILES, 0, 0));
    out_puts(out, TABLE_START);
    // One row per file, in table order.
    for (const auto& f : k_ipsec_files) ipsec_file_row(wc, f.name);
    out_printf(out, "\n%s", TABLE_END);
    out_printf(out, "<FORM ACTION=\"/%s_%s\" METHOD=POST>\n", "cgibin/configure", wc->language);
    form_footer(wc, page_lookup_name("config/ipsec.html"), PAGE_NONE, PAGE_IPSEC_FILES);
}

void get_cgibin_ipsec_files(WebConnection* wc) {
    if (page_https_refused(wc)) return;
    if (!same_site_or_403(wc)) return;
    if (wc->method != HTTP_POST || wc->content_type != TOK_MULTIPART) {
        // Deletes (posted only): the three files' own paths, as a browser
        // sends them (encoded).
        char value[256];
        const char* at = wc->query;
        // request_may_act is checked before each value. A value must equal one of the three paths
        // exactly; any other value is ignored. Example: "delete=%2Fetc%2Fipsec%2Fpsk.txt" decodes
        // to "/etc/ipsec/psk.txt" and removes that file under board_path.
        while (request_may_act(wc) && next_query_value(&at, "delete", value, sizeof value)) {
            for (const auto& f : k_ipsec_files) {
                if (strcmp(value, f.path) != 0) continue;
                if (unlink(board_path(f.path).c_str()) != 0)
                    fprintf(stderr, "%4d %s() unlink(%s): %m\n", __LINE__, "get_cgibin_ipsec_files",
                            f.path);
            }
        }
        get_config_ipsec_files(wc);
        return;
    }
    if (!upload_begin(wc, false)) return;
    HttpPart part;
    const IpsecFile* file = nullptr;
    // The first part must name one of the IPsec fields; any other name gets 400.
    if (!http_part_next(wc, &part) || !(file = ipsec_file_named(part.name))) {
        refuse_400(wc);
        return;
    }
    BufDesc first;
    // A part with no data is refused here, before store_ipsec_file creates a temporary file.
    if (!http_body_peek(wc, &first)) {
        refuse_400(wc);
        return;
    }
    std::string reason = store_ipsec_file(wc, file);
    // Drained before answering, whether the file was stored or not.
    action_drain(wc);
    if (!reason.empty()) {
        printf("httpd: IPsec file %s not stored: %s\n", file->path, reason.c_str());
        download_error(wc, PAGE_NONE, reason.c_str());
        return;
    }
    // A stored file shows the files page again, where its row now offers deletion.
    get_config_ipsec_files(wc);
}
