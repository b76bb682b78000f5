// The simulated printer core: the output file, the back channel, the PJL
// responder (status, configuration and job answers, pages counted in the
// print data) and the link to the IEEE 1284.4 peer.
#include "board/sim/sim_printer_core.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/sim/dot4_sim_peer.h"
#include "board/sim/sim_printer.h"
#include "board/wire.h"

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string pjl_status_text(SimPrinterCore* d, const char* head) {
    std::string s = std::string("@PJL ") + head + "\r\nCODE=" + std::to_string(d->pjl_code) +
                    "\r\nDISPLAY=\"" + d->pjl_display + "\"\r\n";
    if (d->pjl_code2) s += "CODE2=" + std::to_string(d->pjl_code2) + "\r\n";
    if (!d->pjl_display2.empty()) s += "DISPLAY2=\"" + d->pjl_display2 + "\"\r\n";
    return s + "ONLINE=" + (d->pjl_online ? "TRUE" : "FALSE") + "\r\n\f";
}

std::string pjl_name_of(const std::string& cmd) {
    size_t k = upper(cmd).find("NAME");
    if (k == std::string::npos) return "";
    size_t q = cmd.find('"', k);
    if (q == std::string::npos) return "";
    size_t e = cmd.find('"', q + 1);
    return cmd.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
}

void pjl_command(SimPrinterCore* d, const std::string& line) {
    std::string cmd = line.substr(4);  // after "@PJL"
    // Normalise blanks around '=' and runs of blanks for matching.
    std::string norm;
    for (char c : upper(cmd)) {
        if (isspace(static_cast<unsigned char>(c))) {
            if (!norm.empty() && norm.back() != ' ' && norm.back() != '=') norm += ' ';
        } else if (c == '=') {
            if (!norm.empty() && norm.back() == ' ') norm.pop_back();
            norm += '=';
        } else {
            norm += c;
        }
    }
    while (!norm.empty() && norm.front() == ' ') norm.erase(0, 1);
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    sim_core_log(d, "pjl %s", norm.c_str());
    char buf[1024];
    if (norm == "INFO CONFIG") {
        snprintf(buf, sizeof buf,
                 "@PJL INFO CONFIG\r\n"
                 "IN TRAYS [3 TABLE]\r\n"
                 "\tINDEX\tNAME\tSIZE\tMEDIA\tCAPACITY\r\n"
                 "\t1\tTRAY1\tA4\tPLAIN\t250\r\n"
                 "\t2\tTRAY2\tLETTER\tTHICK\t500\r\n"
                 "OUT TRAYS [1 ENUMERATED]\r\n\tUPPER FACE DOWN\r\n"
                 "PAPERS [2 ENUMERATED]\r\n\tA4\r\n\tLETTER\r\n"
                 "LANGUAGES [2 ENUMERATED]\r\n\tPCL\r\n\tPOSTSCRIPT\r\n"
                 "USTATUS [4 ENUMERATED]\r\n\tDEVICE\r\n\tJOB\r\n\tPAGE\r\n\tTIMED\r\n"
                 "MEMORY=65536\r\n"
                 "DISPLAY LINES=2\r\n"
                 "DISPLAY CHARACTER SIZE=16\r\n"
                 "SERIAL NUMBER=\"%s\"\r\n"
                 "FIRMWARE DATECODE=20240101\r\n"
                 "CONTROLLER FIRMWARE VERSION=SIM-CTL 1.2\r\n"
                 "ENGINE FIRMWARE VERSION=SIM-ENG 3.4\r\n\f",
                 d->serial.c_str());
        sim_core_back(d, buf);
    } else if (norm == "INFO STATUS") {
        sim_core_back(d, pjl_status_text(d, "INFO STATUS"));
    } else if (norm == "INFO PAGECOUNT") {
        snprintf(buf, sizeof buf, "@PJL INFO PAGECOUNT\r\n%d\r\n\f", d->pagecount);
        sim_core_back(d, buf);
    } else if (norm == "INFO ID") {
        snprintf(buf, sizeof buf, "@PJL INFO ID\r\n\"%s\"\r\n\f", d->product.c_str());
        sim_core_back(d, buf);
    } else if (norm == "INFO VARIABLES") {
        sim_core_back(d,
                      "@PJL INFO VARIABLES\r\nCOPIES=1 [2 RANGE]\r\n\t1\r\n\t999\r\n"
                      "MEDIATYPE=PLAIN [2 ENUMERATED]\r\n\tPLAIN\r\n\tTHICK\r\n\f");
    } else if (norm == "INFO KCONFIG") {
        sim_core_back(d, "@PJL INFO KCONFIG\r\nBLACK TONER LEVEL=" + d->black_toner +
                             "\r\nWASTE TONER LEVEL=" + d->waste_toner +
                             "\r\nENGINE VERSION=SIM-ENGINE 5\r\n\f");
    } else if (norm == "DINQUIRE KASSETNUM") {
        sim_core_back(d, "@PJL DINQUIRE KASSETNUM\r\n" + d->asset + "\r\n\f");
    } else if (norm.starts_with("DEFAULT KASSETNUM=")) {
        // Logged as it arrived: quotes and all, so a test sees what was sent.
        sim_core_log(d, "pjl raw %s", line.c_str());
        size_t q = cmd.find('"');
        size_t e = q == std::string::npos ? q : cmd.find('"', q + 1);
        if (q != std::string::npos)
            d->asset = cmd.substr(q + 1, e == std::string::npos ? e : e - q - 1);
    } else if (norm == "INQUIRE KTONERCAPACITY") {
        sim_core_back(
            d, "@PJL INQUIRE KTONERCAPACITY\r\n" + std::to_string(d->toner_capacity) + "\r\n\f");
    } else if (norm == "INFO KINTRAYSTATUS") {
        sim_core_back(d,
                      "@PJL INFO KINTRAYSTATUS\r\nIN TRAY STATUS [3 TABLE]\r\n"
                      "\tINDEX\tNAME\tPAPER\tMEDIA\tSTATE\r\n"
                      "\t1\tTRAY1\tA4\tPLAIN\tOK\r\n"
                      "\t2\tTRAY2\tLETTER\tTHICK\tEMPTY\r\n\f");
    } else if (norm == "INFO KVARIABLES") {
        sim_core_back(d,
                      "@PJL INFO KVARIABLES\r\n"
                      "KPLAINWEIGHT=LIGHT [3 ENUMERATED]\r\n\tLIGHT\r\n\tHEAVY\r\n\tEXHEAVY\r\n"
                      "KTHICKWEIGHT=HEAVY [3 ENUMERATED]\r\n\tLIGHT\r\n\tHEAVY\r\n\tEXHEAVY\r\n\f");
    } else if (norm.starts_with("USTATUS DEVICE=")) {
        d->ustatus_device = norm != "USTATUS DEVICE=OFF";
        if (d->ustatus_device) sim_core_back(d, pjl_status_text(d, "USTATUS DEVICE"));
    } else if (norm.starts_with("USTATUS JOB=")) {
        d->ustatus_job = norm != "USTATUS JOB=OFF";
    } else if (norm.starts_with("USTATUS PAGE=")) {
        d->ustatus_page = norm != "USTATUS PAGE=OFF";
    } else if (norm == "USTATUSOFF" || norm == "USTATUS OFF") {
        d->ustatus_device = d->ustatus_job = d->ustatus_page = false;
    } else if (norm == "JOB" || norm.starts_with("JOB ")) {
        d->in_job = true;
        d->job_pages = 0;
        d->job_name = pjl_name_of(cmd);
        if (d->ustatus_job) {
            snprintf(buf, sizeof buf, "@PJL USTATUS JOB\r\nSTART\r\nNAME=\"%s\"\r\n\f",
                     d->job_name.c_str());
            sim_core_back(d, buf);
        }
    } else if (norm == "EOJ" || norm.starts_with("EOJ ")) {
        int pages = d->job_pages;
        std::string name = pjl_name_of(cmd);
        if (d->ustatus_page) {
            for (int p = 1; p <= pages; ++p) {
                snprintf(buf, sizeof buf, "@PJL USTATUS PAGE\r\n%d\r\n\f", p);
                sim_core_back(d, buf);
            }
        }
        if (d->ustatus_job) {
            snprintf(buf, sizeof buf, "@PJL USTATUS JOB\r\nEND\r\nNAME=\"%s\"\r\nPAGES=%d\r\n\f",
                     name.c_str(), pages);
            sim_core_back(d, buf);
        }
        d->pagecount += pages;
        d->in_job = false;
        d->job_pages = 0;
    } else if (norm.starts_with("ENTER LANGUAGE")) {
        d->pjl_mode = false;
    }
}

void pjl_line(SimPrinterCore* d) {
    std::string line = d->pjl_line;
    d->pjl_line.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!d->pjl_mode) return;
    if (line.size() >= 4 && upper(line.substr(0, 4)) == "@PJL") {
        pjl_command(d, line);
    } else if (!line.empty()) {
        d->pjl_mode = false;  // print data begins
        for (char c : line)
            if (c == '\f') ++d->job_pages;
    }
}

constexpr char UEL[] = "\033%-12345X";
constexpr size_t UEL_LEN = sizeof UEL - 1;

// One byte through the PJL state machine: the UEL match that may span
// chunks, the PJL command lines, and the pages of print data.
void pjl_byte(SimPrinterCore* d, char c) {
    d->uel_match = c == UEL[d->uel_match] ? d->uel_match + 1 : (c == UEL[0] ? 1 : 0);
    if (d->uel_match == UEL_LEN) {
        d->uel_match = 0;
        d->pjl_mode = true;
        d->pjl_line.clear();
        return;
    }
    if (d->pjl_mode && d->pjl_line.empty() && c != '@' && c != '\r' && c != '\n') {
        d->pjl_mode = false;  // print data begins, also without a line end before it
    }
    if (!d->pjl_mode) {
        if (c == '\f') ++d->job_pages;
        return;
    }
    if (c == '\n') {
        pjl_line(d);
    } else if (d->pjl_line.size() < 1024) {
        d->pjl_line += c;
    }
}

// The bytes equal to c: a plain count, which the compiler turns into vector
// compares (this file is built with GCC's dynamic vectorizer cost model).
// A 16-bit count per stretch keeps the vector lanes narrow.
size_t count_byte(const uint8_t* p, size_t n, uint8_t c) {
    size_t count = 0;
    while (n > 0) {
        size_t k = std::min<size_t>(n, UINT16_MAX);
        uint16_t part = 0;
        for (size_t j = 0; j < k; ++j) part += p[j] == c;
        count += part;
        p += k;
        n -= k;
    }
    return count;
}

// Print data is looked at in blocks: one vector pass counts a block's form
// feeds and tells whether an escape followed by '%' (how a UEL begins)
// starts in it.  Most blocks have none; only the others are searched.
constexpr size_t SCAN_BLOCK = 4096;

// The first whole UEL that starts in p[0..k), where the data runs on to end;
// null when none.
const uint8_t* find_uel(const uint8_t* p, size_t k, const uint8_t* end) {
    const uint8_t* stop = p + k;
    while (p < stop) {
        const auto* esc =
            static_cast<const uint8_t*>(memchr(p, UEL[0], static_cast<size_t>(stop - p)));
        if (!esc) return nullptr;
        if (static_cast<size_t>(end - esc) >= UEL_LEN && memcmp(esc, UEL, UEL_LEN) == 0) return esc;
        p = esc + 1;
    }
    return nullptr;
}

// One block's form feeds, and whether an escape followed by '%' starts in
// p[0..m); p[m] must be readable.
struct BlockScan {
    size_t feeds = 0;
    bool begins = false;
};

#if defined(__x86_64__)
// The vector steps: the form feed matches are summed in byte lanes (at most
// 128 steps, so no lane overflows) and folded with a sum of absolute
// differences; the pair test compares the bytes at j and j + 1.  Returns
// where it stopped.
__attribute__((target("avx2"))) size_t scan_avx2(const uint8_t* p, size_t m, BlockScan* r) {
    const __m256i ff = _mm256_set1_epi8('\f');
    const __m256i esc = _mm256_set1_epi8(static_cast<char>(UEL[0]));
    const __m256i pct = _mm256_set1_epi8(static_cast<char>(UEL[1]));
    const __m256i zero = _mm256_setzero_si256();
    __m256i any = zero, total = zero;
    size_t j = 0;
    while (j + 32 <= m) {
        __m256i lanes = zero;
        for (int step = 0; step < 128 && j + 32 <= m; ++step, j += 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 1));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(a, ff));
            any = _mm256_or_si256(
                any, _mm256_and_si256(_mm256_cmpeq_epi8(a, esc), _mm256_cmpeq_epi8(b, pct)));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
    }
    __m128i t = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    r->feeds += static_cast<size_t>(_mm_cvtsi128_si64(t)) +
                static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
    r->begins |= !_mm256_testz_si256(any, any);
    return j;
}

#endif

BlockScan scan_block(const uint8_t* p, size_t m) {
    BlockScan r;
    size_t j = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) j = scan_avx2(p, m, &r);
#endif
    // The rest, or the whole block elsewhere: a plain loop that the compiler
    // vectorizes, with a 16-bit count (a block is 4 KB) to keep lanes narrow.
    uint16_t feeds = 0;
    uint8_t begins = 0;
    for (; j < m; ++j) {
        feeds += p[j] == '\f';
        begins |= (p[j] == UEL[0]) & (p[j + 1] == UEL[1]);
    }
    r.feeds += feeds;
    r.begins |= begins != 0;
    return r;
}

// The form feeds (pages) of p[0..n) up to its first whole UEL, which it
// returns (null: none).
const uint8_t* scan_print_data(const uint8_t* p, size_t n, int* pages) {
    const uint8_t* end = p + n;
    size_t count = 0;
    const uint8_t* found = nullptr;
    while (p < end) {
        size_t k = std::min<size_t>(static_cast<size_t>(end - p), SCAN_BLOCK);
        // A pair needs the byte after it: the data's last byte is counted alone.
        size_t m = p + k == end ? k - 1 : k;
        BlockScan b = scan_block(p, m);
        if (m < k) b.feeds += p[m] == '\f';
        if (b.begins && (found = find_uel(p, k, end))) {
            count += count_byte(p, static_cast<size_t>(found - p), '\f');
            break;
        }
        count += b.feeds;
        p += k;
    }
    *pages += static_cast<int>(count);
    return found;
}

// The length of the longest end of p[0..n) that begins a UEL (shorter than a
// whole one): a UEL that the next chunk completes.
size_t uel_prefix_at_end(const uint8_t* p, size_t n) {
    for (size_t k = std::min(n, UEL_LEN - 1); k > 0; --k)
        if (memcmp(p + n - k, UEL, k) == 0) return k;
    return 0;
}

// Print data goes past the PJL responder a word at a time: only form feeds
// (pages) are counted until a whole UEL.  PJL command lines and a UEL begun
// in the previous chunk take the byte-wise path.
void pjl_feed(SimPrinterCore* d, const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (d->pjl_mode || d->uel_match) {
            pjl_byte(d, static_cast<char>(p[i++]));
            continue;
        }
        const uint8_t* uel = scan_print_data(p + i, n - i, &d->job_pages);
        if (!uel) {
            // The rest of a UEL may come with the next chunk.
            d->uel_match = uel_prefix_at_end(p + i, n - i);
            return;
        }
        d->pjl_mode = true;
        d->pjl_line.clear();
        i = static_cast<size_t>(uel - p) + UEL_LEN;
    }
}

void status_changed(SimPrinterCore* d) {
    if (d->pjl && d->ustatus_device) sim_core_back(d, pjl_status_text(d, "USTATUS DEVICE"));
}

}  // namespace

void sim_core_log(SimPrinterCore* c, const char* fmt, ...) {
    if (c->file_base.empty()) return;
    va_list ap;
    va_start(ap, fmt);
    sim_log_to(c->file_base + ".log", fmt, ap);
    va_end(ap);
}

namespace {

// The remote-mode status request up to its switch byte 01 (ask).
const char EPSON_REMOTE_ASK[] = "\x1b(R\x08\x00\x00REMOTE1ST\x02\x00\x00\x01";
constexpr size_t EPSON_REMOTE_ASK_LENGTH = sizeof EPSON_REMOTE_ASK - 1;

// Answers each remote-mode status request in the printed bytes, also one
// that is split across writes.
void epson_feed(SimPrinterCore* c, const uint8_t* p, size_t n) {
    std::string seen = c->epson_tail + std::string(reinterpret_cast<const char*>(p), n);
    const std::string ask(EPSON_REMOTE_ASK, EPSON_REMOTE_ASK_LENGTH);
    size_t next = 0;
    for (size_t at = seen.find(ask); at != std::string::npos; at = seen.find(ask, next)) {
        const std::string& text = c->epson_status;
        size_t k = text.size() > 0xffff ? 0xffff : text.size();
        std::string reply = "@BDC ST2\r\n";
        append_le16(reply, static_cast<uint16_t>(k));
        sim_core_log(c, "epson status request");
        sim_core_back(c, reply + text.substr(0, k));
        next = at + ask.size();
    }
    size_t keep = EPSON_REMOTE_ASK_LENGTH - 1;
    if (seen.size() - next < keep) keep = seen.size() - next;
    c->epson_tail = seen.substr(seen.size() - keep);
}

}  // namespace

void sim_core_print(SimPrinterCore* c, const uint8_t* p, size_t n) {
    if (n == 0) return;
    // The output file stays open while the simulation runs: one write per
    // chunk, with nothing buffered in between, so readers see every byte.
    if (c->out_fd < 0 && !c->file_base.empty())
        c->out_fd =
            open((c->file_base + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (size_t done = 0; c->out_fd >= 0 && done < n;) {
        ssize_t w = write(c->out_fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            perror("sim printer: output");
            break;
        }
        done += static_cast<size_t>(w);
    }
    c->received += static_cast<long long>(n);
    if (c->pjl) pjl_feed(c, p, n);
    if (!c->epson_status.empty()) epson_feed(c, p, n);
}

void sim_core_back(SimPrinterCore* c, const std::string& bytes) {
    if (c->dot4 && dot4_sim_back(c->dot4.get(), bytes)) return;
    c->back.insert(c->back.end(), bytes.begin(), bytes.end());
}

void sim_core_condition(SimPrinterCore* c, const std::string& what) {
    if (what == "paperout") {
        c->pjl_code = 41000;
        c->pjl_display = "LOAD PAPER";
    } else if (what == "paperin") {
        c->pjl_code = 10001;
        c->pjl_display = "READY";
    } else if (what == "offline") {
        c->pjl_online = false;
        c->pjl_display = "OFFLINE";
    } else if (what == "online") {
        c->pjl_online = true;
        if (c->pjl_code == 10001) c->pjl_display = "READY";
    } else {
        return;
    }
    status_changed(c);
}

bool sim_core_dot4_attach(SimPrinterCore* c, const std::string& variant, bool keep_id,
                          std::function<void(const uint8_t*, size_t)> deliver,
                          std::function<std::string(const std::string&)> epson_ctrl) {
    Dot4SimLinks links;
    links.deliver = std::move(deliver);
    links.send = [c](const std::string& s) { c->back.insert(c->back.end(), s.begin(), s.end()); };
    links.log = [c](const std::string& line) { sim_core_log(c, "%s", line.c_str()); };
    links.epson_ctrl = std::move(epson_ctrl);
    c->dot4 = dot4_sim_create(variant, links);
    if (!c->dot4) return false;
    if (!keep_id) c->device_id = dot4_sim_device_id(variant);
    return true;
}

int sim_core_control(SimPrinterCore* d, const SimCommand& c) {
    const std::string &cmd = c.cmd, &arg = c.arg, &arg1 = c.arg1, &arg2 = c.arg2;
    long long n = 0;
    if (cmd == "pjlstatus") {
        if (!sim_number(arg1, 0, INT_MAX, &n)) return -1;
        d->pjl_code = static_cast<int>(n);
        std::string online = arg2.substr(0, arg2.find_first_of(" \t"));
        if (!online.empty()) d->pjl_online = upper(online) != "FALSE";
        size_t sp = arg2.find_first_of(" \t");
        if (sp != std::string::npos)
            d->pjl_display = arg2.substr(arg2.find_first_not_of(" \t", sp));
        status_changed(d);
    } else if (cmd == "pjlstatus2") {
        if (!sim_number(arg1, 0, INT_MAX, &n)) return -1;
        d->pjl_code2 = static_cast<int>(n);
        d->pjl_display2 = arg2;
        status_changed(d);
    } else if (cmd == "toner") {
        if (arg1.empty() || arg2.empty()) return -1;
        d->black_toner = arg1;
        d->waste_toner = arg2;
    } else if (cmd == "asset") {
        d->asset = arg;
    } else if (cmd == "back") {
        sim_core_back(d, sim_unescape(arg));
    } else if (cmd == "epsonstatus") {
        d->epson_status = sim_unescape(arg);
        d->epson_tail.clear();
    } else if (cmd == "fill") {
        // n bytes of a counting pattern (k mod 251) on the back channel.
        if (!sim_number(arg1, 1, 16 << 20, &n)) return -1;
        for (long long k = 0; k < n; ++k) d->back.push_back(static_cast<uint8_t>(k % 251));
    } else if (cmd == "pjl") {
        d->pjl = arg1 != "off";
    } else if (cmd == "dot4") {
        return d->dot4 && dot4_sim_control(d->dot4.get(), arg) == 0 ? 0 : -1;
    } else {
        return 1;
    }
    return 0;
}

void sim_core_close(SimPrinterCore* c) {
    if (c->out_fd >= 0) close(c->out_fd);
    c->out_fd = -1;
}
