/*
 * Turns each data block of a job on a logical printer into what the printer gets and writes it to
 * the port. lp_output_filter finds the job's port, copies the row's texts and calls
 * lp_filter_block, which sends the job header once, then runs the block through search and replace
 * and the enabled conversions in a fixed order: CR before LF, hex dump, PostScript text, DATAMAX,
 * Tessane-Z and ESC/Page blocks. Each stage reads the current LpList and fills a ListOut of new
 * buffers that take_stage makes current. Positions that span blocks, such as the partial hex line
 * and the text coordinates, live in the port's PortState row; lp_job_close writes the trailers
 * that close them.
 */
#include "ports/output_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "board/wire.h"
#include "core/param_record.h"
#include "ports/job_scanner.h"
#include "ports/logical_printer.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

// --- Bounded appender ------------------------------------------------------------

void ByteOut::put(const void* bytes, int n) {
    // A write that does not fit is cut to the room left and sets overflow; nothing goes past cap,
    // and n of zero or less does nothing.
    if (n <= 0) return;
    int room = cap - len;
    if (n > room) {
        overflow = true;
        n = room;
    }
    memcpy(p + len, bytes, static_cast<size_t>(n));
    len += n;
}

void ByteOut::put(const char* text) {
    put(text, static_cast<int>(strlen(text)));
}

void ByteOut::format(const char* fmt, ...) {
    char tmp[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof tmp)) {
        overflow = true;
        n = sizeof tmp - 1;
    }
    put(tmp, n);
}

namespace {

// --- Work list ---------------------------------------------------------------------

// A list of buffers that one conversion stage reads and the next one gets.
// The first list is a view of the caller's block and owns nothing.
struct LpList {
    int count = 0;
    int cap = 0;
    BufDesc* e = nullptr;
    bool owned = false;
};

bool list_push(LpList& l, const BufDesc& d) {
    if (l.count == l.cap) {
        // The array starts at 70 entries and doubles; when realloc fails the old array and count
        // stay, so the list can still be freed.
        int cap = l.cap ? l.cap * 2 : 70;
        auto* e = static_cast<BufDesc*>(realloc(l.e, sizeof(BufDesc) * static_cast<size_t>(cap)));
        if (!e) return false;
        l.e = e;
        l.cap = cap;
    }
    l.e[l.count++] = d;
    return true;
}

// Frees a list: the data of every entry when the list owns it, and the list.
void lp_subst_free(LpList& l) {
    // The first list only views the caller's block (owned false), so only its array is freed and
    // the block stays with the caller.
    if (l.owned)
        for (int i = 0; i < l.count; ++i) buf_release(&l.e[i]);
    free(l.e);
    l = LpList{};
}

bool list_empty(const LpList& l) {
    for (int i = 0; i < l.count; ++i)
        if (l.e[i].length > 0) return false;
    return true;
}

template <typename F>
void each_byte(const LpList& l, F&& f) {
    for (int i = 0; i < l.count; ++i) {
        const uint8_t* d = l.e[i].data;
        for (int32_t j = 0; j < l.e[i].length; ++j) f(d[j]);
    }
}

// Appends a stage's output to a new list of 1024-byte buffers.  A new buffer
// starts when the current one holds `full` bytes or more, or when a piece of
// output would not fit the rest of it; nothing is written beyond a buffer.
struct ListOut {
    LpList list;
    int full;
    bool failed = false;

    explicit ListOut(int full_mark) : full(full_mark) { list.owned = true; }

    bool fresh() {
        BufDesc d;
        if (!buf_alloc(&d, LP_OUT_SIZE)) return false;
        if (!list_push(list, d)) {
            buf_release(&d);
            return false;
        }
        return true;
    }

    void put(const void* bytes, int n) {
        auto* s = static_cast<const uint8_t*>(bytes);
        while (n > 0 && !failed) {
            BufDesc* c = list.count ? &list.e[list.count - 1] : nullptr;
            // A new buffer starts when there is none, the current one reached the stage's full
            // mark or its capacity, or a piece of at most LP_OUT_SIZE bytes would not fit the
            // rest; a longer piece fills the current buffer and runs on into new ones. Example:
            // with 3 bytes free, a 5-byte piece goes whole into a new buffer.
            if (!c || c->length >= full || c->length == c->capacity ||
                (c->length + n > c->capacity && n <= LP_OUT_SIZE)) {
                // From here on failed stays set and all further output of the stage is dropped;
                // take_stage then discards the stage.
                if (!fresh()) {
                    failed = true;
                    return;
                }
                c = &list.e[list.count - 1];
            }
            int k = c->capacity - c->length;
            if (k > n) k = n;
            memcpy(c->data + c->length, s, static_cast<size_t>(k));
            c->length += k;
            s += k;
            n -= k;
        }
    }
    void putc(uint8_t c) { put(&c, 1); }
    void put(const char* text) { put(text, static_cast<int>(strlen(text))); }
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[128];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // A cut here does not set failed.
        if (n >= static_cast<int>(sizeof tmp)) n = sizeof tmp - 1;
        put(tmp, n);
    }
};

// Makes a finished stage's output the current list.  On failure the partial
// output is dropped and the current list stays.
bool take_stage(LpList& cur, ListOut& out) {
    if (out.failed) {
        lp_subst_free(out.list);
        return false;
    }
    lp_subst_free(cur);
    // The buffers move to cur and out.list is emptied, so they have one owner; from the first
    // stage on cur owns its buffers, which lp_filter_block uses to tell whether any stage ran.
    cur = out.list;
    out.list = LpList{};
    return true;
}

// --- Stages ------------------------------------------------------------------------

// Splits a text at ";;" into at most `max` pieces.
int split_pieces(const char* text, std::string_view* pieces, int max) {
    // A null text is one empty piece, and a text without ";;" one piece. Example: "a;;b;;c" with
    // max 2 gives "a" and "b"; what follows the max-th piece is dropped.
    std::string_view t(text ? text : "", text ? strnlen(text, LP_TEXT_MAX) : 0);
    int n = 0;
    while (n < max) {
        size_t sep = t.find(";;");
        pieces[n++] = t.substr(0, sep);
        if (sep == std::string_view::npos) break;
        t.remove_prefix(sep + 2);
    }
    return n;
}

int unescape_piece(uint8_t* dst, std::string_view piece) {
    // A piece is not NUL-terminated inside its setting and lp_unescape reads a C string, so it is
    // copied into a terminated buffer first.
    char tmp[LP_TEXT_MAX + 1];
    size_t n = piece.size() < LP_TEXT_MAX ? piece.size() : LP_TEXT_MAX;
    memcpy(tmp, piece.data(), n);
    tmp[n] = '\0';
    return lp_unescape(dst, tmp, static_cast<int>(n));
}

void replace_pair(const LpList& in, ListOut& out, const uint8_t* s, int slen, const uint8_t* r,
                  int rlen, int& m) {
    // m counts the bytes of s matched so far. On a full match r goes out instead; on a mismatch
    // the held prefix and the byte go out unchanged and matching restarts at the next byte.
    // Example: s "ab", r "X", input "xaby" gives "xXy".
    each_byte(in, [&](uint8_t b) {
        if (b == s[m]) {
            if (++m == slen) {
                out.put(r, rlen);
                m = 0;
            }
        } else {
            out.put(s, m);
            out.putc(b);
            m = 0;
        }
    });
    out.put(s, m);  // a match cut by the end of the block is written as it is
    // m ends at 0, so each block starts matching afresh.
    m = 0;
}

// Search and replace.  Running out of memory ends this stage only.
void stage_search_replace(const LpConversions& conv, PortState& st, LpList& cur) {
    uint8_t all[LP_TEXT_MAX];
    // When the whole search setting unescapes to nothing the stage does no work.
    if (lp_unescape(all, conv.search, LP_TEXT_MAX) == 0) return;
    std::string_view search[LP_PAIRS_MAX], replace[LP_PAIRS_MAX];
    int ns = split_pieces(conv.search, search, LP_PAIRS_MAX);
    int nr = split_pieces(conv.replace, replace, LP_PAIRS_MAX);
    // Each pair is a full pass over the previous pair's output, so later pairs also see the
    // replacement texts of earlier ones.
    for (int k = 0; k < ns; ++k) {
        if (list_empty(cur)) return;
        uint8_t s[LP_TEXT_MAX], r[LP_TEXT_MAX];
        int slen = unescape_piece(s, search[k]);
        if (slen == 0) continue;  // an empty search string would match everywhere
        // split_pieces always returns at least one piece, so nr - 1 is valid; with fewer replace
        // pieces the last one serves the rest. Example: search "a;;b;;c", replace "1;;2" replaces
        // c by 2.
        int rlen = unescape_piece(r, replace[k < nr ? k : nr - 1]);
        ListOut out(LP_OUT_FULL);
        replace_pair(cur, out, s, slen, r, rlen, st.match_state[k]);
        // The pairs already done stay as the block; the remaining pairs are skipped and the other
        // stages still run.
        if (!take_stage(cur, out)) {
            st.match_state[k] = 0;
            return;
        }
    }
}

void stage_crlf(const LpList& in, ListOut& out) {
    each_byte(in, [&](uint8_t b) {
        // Every LF gets a CR, even one already preceded by CR.
        if (b == '\n') out.putc('\r');
        out.putc(b);
    });
}

void hexdump_line(ByteOut& o, const PortState& st, int count) {
    // A full line is 77 characters: offset and two spaces (10), 16 three-character columns (48),
    // one extra space after the eighth, two spaces, and 16 characters with non-printable bytes as
    // dots; with CR LF it fits the 96-byte buffer of stage_hexdump.
    o.format("%08x  ", static_cast<unsigned>(st.dump_offset));
    for (int i = 0; i < 16; ++i) {
        if (i < count)
            o.format("%.2x ", st.dump_line[i]);
        else
            o.put("   ");
        if (i == 7) o.putc(' ');
    }
    o.put("  ");
    for (int i = 0; i < count; ++i) {
        uint8_t c = st.dump_line[i];
        o.putc(c >= 32 && c <= 126 ? c : '.');
    }
}

void stage_hexdump(const LpList& in, ListOut& out, PortState& st) {
    each_byte(in, [&](uint8_t b) {
        // Bytes collect in st.dump_line across blocks; a line goes out only at 16 bytes, and a
        // shorter rest waits for the next block or for lp_hexdump_tail at the close.
        st.dump_line[st.dump_count++] = b;
        if (st.dump_count < 16) return;
        uint8_t line[96];
        ByteOut o{line, 0, sizeof line};
        hexdump_line(o, st, 16);
        o.put("\r\n");
        out.put(line, o.len);
        st.dump_offset = static_cast<int>(static_cast<unsigned>(st.dump_offset) + 16u);  // wraps
        st.dump_count = 0;
    });
}

void ps_new_page(ListOut& out, PortState& st) {
    st.ps_y = 800;
    st.ps_marked = 0;
    out.format(") show\nshowpage\n%d %d moveto\n(", 30, 800);
}

void stage_postscript(const LpList& in, ListOut& out, PortState& st) {
    each_byte(in, [&](uint8_t b) {
        // Printable bytes go into a PostScript string, with backslash and parentheses escaped.
        if (b >= 32 && b <= 126) {
            if (b == '\\' || b == '(' || b == ')') out.putc('\\');
            out.putc(b);
            st.ps_marked = 1;
        } else if (b == '\n') {
            // From 800, 60 newlines reach y 20; the 61st would reach 7, below 13, so it starts a
            // new page instead.
            st.ps_y -= 13;
            if (st.ps_y < 13)
                ps_new_page(out, st);
            else
                out.format(") show\n%d %d moveto\n(", 30, st.ps_y);
        } else if (b == '\f') {
            ps_new_page(out, st);
        } else if (b != '\r') {
            out.putc('.');
            st.ps_marked = 1;
        }
    });
}

void stage_datamax(const LpList& in, ListOut& out, PortState& st) {
    each_byte(in, [&](uint8_t b) {
        if (b >= 32 && b <= 126) {
            out.putc(b);
        } else if (b == '\n') {
            // From 370 the 37th LF reaches row 0, and the 38th ends the label and starts a new one
            // at row 370.
            st.dmx_row -= 10;
            if (st.dmx_row < 0) {
                st.dmx_row = 370;
                out.put("\rQ0001\rE\r");
                out.format("%cM1500\r%cL\rn\nD11\r%d%d11000%04d%04d", 2, 2, 1, 2, 370, 10);
            } else {
                out.format("\r%d%d11000%04d%04d", 1, 2, st.dmx_row, 10);
            }
        } else {
            out.putc('.');
        }
    });
}

void stage_tessane_z(const LpList& in, ListOut& out, PortState& st) {
    each_byte(in, [&](uint8_t b) {
        // Lines after the header's first field start at y 61, 82, 103 and so on, with no page
        // limit; FF is dropped.
        if (b == '\n') {
            out.put("^FS\r\n");
            out.format("^FT15,%d\r\n^ADN,18,10^FD", st.ps_y);
            st.ps_y += 21;
        } else if (b != '\f') {
            out.putc(b);
        }
    });
}

// ESC/Page blocks: pieces of at most 60 lines (and never more than the
// block's 16-bit length field can say), each behind its block header.
void stage_escpage(const LpList& in, ListOut& out) {
    constexpr int PIECE_MAX = 0xffff;
    int lines = 0, piece = 0;
    // Writes the block header with n + 6 in decimal and n as a big-endian 16-bit length, then
    // copies n bytes from the cursor (ei, ej), moving it across buffer ends.
    auto flush = [&](const LpList& l, int& ei, int32_t& ej, int n) {
        uint8_t head[32];
        ByteOut h{head, 0, sizeof head};
        h.putc(0x1d);
        h.format("%d", n + 6);
        h.put("eps{IN");
        h.put("\0\0\0", 3);
        uint8_t length[2];
        put_be16(length, static_cast<uint16_t>(n));
        h.put(length, 2);
        out.put(head, h.len);
        while (n > 0) {
            int32_t k = l.e[ei].length - ej;
            if (k > n) k = n;
            out.put(l.e[ei].data + ej, k);
            n -= k;
            ej += k;
            if (ej == l.e[ei].length) {
                ++ei;
                ej = 0;
            }
        }
    };
    int ei = 0;  // cursor of the next piece's first byte
    int32_t ej = 0;
    while (ei < in.count && ej >= in.e[ei].length) ++ei;
    for (int i = 0; i < in.count; ++i) {
        for (int32_t j = 0; j < in.e[i].length; ++j) {
            ++piece;
            if (in.e[i].data[j] == '\n') ++lines;
            if (lines == 60 || piece == PIECE_MAX) {
                flush(in, ei, ej, piece);
                // The cursor may now sit at a buffer's end; it moves to the next non-empty buffer
                // so the next piece starts on a real byte.
                while (ei < in.count && ej >= in.e[ei].length) {
                    ++ei;
                    ej = 0;
                }
                lines = piece = 0;
            }
        }
    }
    if (piece > 0) flush(in, ei, ej, piece);
}

// One write to the port; a refused one marks the job, whose trailer is then
// not tried: the port takes nothing more or the job was aborted.
int write_block(PortState& st, int port, BufDesc* d) {
    if (g_lp_port_ops->write(port, d)) return 1;
    st.write_failed = 1;
    return 0;
}

// The job's header: written once, before the first block of data.
int send_header(const LpConversions& conv, PortState& st, int port) {
    const LpPortOps& ops = *g_lp_port_ops;
    BufDesc d;
    // Without a frame buffer the block fails; header_pending stays set, so the next block tries
    // again.
    if (!buf_alloc(&d, LP_FRAME_SIZE)) return 0;
    ByteOut o{d.data, 0, d.capacity};
    // Header order: PJL JOB frame, job_start text, then the opening of each enabled conversion.
    if (ops.pjl_monitor(port)) lp_pjl_frame(o, "JOB", st.job_id, ops.maker(port));
    uint8_t text[LP_TEXT_MAX];
    o.put(text, lp_unescape(text, conv.job_start, LP_TEXT_MAX));
    if (conv.ascii_ps)
        o.format("%%!PS\n/%s findfont %d scalefont setfont\n%d %d moveto\n(", "Courier", 11, 30,
                 st.ps_y);
    if (conv.datamax)
        o.format("%cM1500\r%cL\rn\rD11\r%d%d11000%04d%04d", 2, 2, 1, 2, st.dmx_row, 10);
    if (conv.tessane_z)
        o.put("^XA\r\n^JMA\r\n^JZY\r\n^LH0,0\r\n^XZ\r\n^XA\r\n^FT15,40\r\n^CI0\r\n^ADN,18,10^FD");
    if (conv.escpage_frame) {
        o.putc(0x1d);
        o.put("68eps{I@");
        o.put("\0\0\0", 3);
        o.format("%-64s", "NetworkStatusSheet");
    }
    // An empty header writes nothing and succeeds.
    if (o.len == 0) {
        buf_release(&d);
        return 1;
    }
    d.length = o.len;
    // write_failed makes lp_job_close skip the trailer.
    if (!ops.write(port, &d)) {
        buf_release(&d);
        st.write_failed = 1;
        return 0;
    }
    return 1;
}

// --- The port API behind the seam --------------------------------------------------------

int api_pjl_monitor(int port) {
    return port >= 0 && port < PORT_MAX && g_port_top[port]->pjl ? 1 : 0;
}
int api_maker(int port) {
    return port >= 0 && port < PORT_MAX ? g_port_top[port]->maker : 0;
}
uint16_t api_status(int port) {
    return static_cast<uint16_t>(port_status(port));
}
int api_port_count() {
    return g_port_count;
}

}  // namespace

// g_lp_port_ops points at this table, and the job code of both files reaches the port through that
// pointer.
const LpPortOps g_lp_port_api = {
    .write = port_write,
    .release = port_buf_release,
    .pjl_monitor = api_pjl_monitor,
    .maker = api_maker,
    .status = api_status,
    .job_open = port_job_open,
    .job_close = port_job_close,
    .filter_start = port_filter_start,
    .filter_end = port_filter_end,
    .rx_flush = port_rx_flush,
    .port_count = api_port_count,
};
const LpPortOps* g_lp_port_ops = &g_lp_port_api;

void lp_pjl_frame(ByteOut& out, const char* command, int job_id, int maker) {
    // Job id -1 is framed with a fixed name text; any other id is written after the name prefix.
    if (job_id == -1)
        out.format("%s%s\r\n@PJL %s %s\"\r\n", PJL_UEL, "@PJL", command, "NAME=\"NoJoBiD");
    else
        out.format("%s%s\r\n@PJL %s %s%d\"\r\n", PJL_UEL, "@PJL", command,
                   "NAME=\"JoBiD: ", job_id);
    if (maker == 2 || maker == 8) out.format("%s\r\n", PJL_UEL);
}

void lp_hexdump_tail(ByteOut& out, PortState& st) {
    // The count is cleared so the next job starts an empty line.
    if (st.dump_count > 0) hexdump_line(out, st, st.dump_count);
    out.put("\f\r");
    st.dump_count = 0;
}

int lp_filter_block(const LpConversions& conv, PortState& st, int port, BufDesc* in) {
    const LpPortOps& ops = *g_lp_port_ops;
    // A job with no conversion, header text or PJL monitoring has its block written unchanged,
    // with no header.
    if (!st.filter_needed) return write_block(st, port, in);

    if (st.header_pending) {
        // header_pending clears only after the header went out, so a failed header is tried again
        // with the next block.
        if (!send_header(conv, st, port)) return 0;
        st.header_pending = 0;
    }

    LpList cur;
    // The first list holds the caller's block without owning it; stages replace it with lists of
    // their own buffers.
    if (!list_push(cur, *in)) return 0;
    bool ok = true;

    // Search and replace never fails the block; a memory failure only ends its own work.
    stage_search_replace(conv, st, cur);

    // The stages from here on either finish or fail the block.
    struct Stage {
        bool on;
        int full;
        int what;
    };
    // The order is fixed: CR insertion runs before the hex dump, so the dump shows the inserted
    // CRs, and ESC/Page framing wraps whatever the earlier stages made. full is each stage's full
    // mark for its output buffers.
    const Stage stages[] = {
        {conv.crlf, LP_OUT_FULL, 0},         {conv.hexdump, LP_OUT_FULL + 1, 1},
        {conv.ascii_ps, LP_OUT_FULL + 1, 2}, {conv.datamax, LP_OUT_FULL + 1, 3},
        {conv.tessane_z, LP_OUT_FULL, 4},    {conv.escpage_frame, LP_OUT_FULL, 5}};
    for (const Stage& s : stages) {
        if (!s.on) continue;
        if (list_empty(cur)) break;  // nothing left: an emptied block is no failure
        ListOut out(s.full);
        switch (s.what) {
            case 0:
                stage_crlf(cur, out);
                break;
            case 1:
                stage_hexdump(cur, out, st);
                break;
            case 2:
                stage_postscript(cur, out, st);
                break;
            case 3:
                stage_datamax(cur, out, st);
                break;
            case 4:
                stage_tessane_z(cur, out, st);
                break;
            default:
                stage_escpage(cur, out);
                break;
        }
        // A stage out of memory fails the whole block: its partial output is dropped and nothing
        // of the block is written.
        if (!take_stage(cur, out)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        lp_subst_free(cur);
        return 0;
    }

    if (!cur.owned) {  // no stage converted anything: the block goes as it is
        lp_subst_free(cur);
        // An empty block is handed back through the port's release and counts as written.
        if (in->length > 0) return write_block(st, port, in);
        ops.release(port, in);
        return 1;
    }
    // Buffers go out in order; empty ones are released instead. When a write is refused, that
    // buffer and all after it are released here and 0 is returned.
    for (int i = 0; i < cur.count; ++i) {
        if (cur.e[i].length > 0 && !write_block(st, port, &cur.e[i])) {
            for (int j = i; j < cur.count; ++j) buf_release(&cur.e[j]);
            free(cur.e);
            return 0;
        }
        if (cur.e[i].length <= 0) buf_release(&cur.e[i]);
        cur.e[i].origin = 0;  // taken by the port
    }
    free(cur.e);
    // The stages only read the caller's block, so once the converted buffers are written it is
    // released through the port.
    ops.release(port, in);
    return 1;
}

LpConversions lp_conversions(const LogicalPrinter& lp) {
    LpConversions c;
    // Null texts become empty ones, so callers may read *conv.job_end without a test.
    c.job_start = lp.job_start ? lp.job_start : "";
    c.job_end = lp.job_end ? lp.job_end : "";
    c.search = lp.search ? lp.search : "";
    c.replace = lp.replace ? lp.replace : "";
    c.crlf = lp.crlf;
    c.hexdump = lp.hexdump;
    c.ascii_ps = lp.ascii_ps;
    c.datamax = lp.datamax;
    c.tessane_z = lp.tessane_z;
    c.escpage_frame = lp.escpage_frame;
    return c;
}

int lp_output_filter(int row, BufDesc* d) {
    int port = lp_job_port(row);
    if (port < 0 || port >= PORT_MAX) return 0;
    PortState& st = g_port_state[port];
    // Without the filter the conversions are never read, so an empty set is passed and no copy is
    // made.
    if (!st.filter_needed) return lp_filter_block(LpConversions{}, st, port, d);
    // The block runs with a copy of the texts: its writes may wait, and a
    // setting changed meanwhile frees the text it replaces.
    LpRowCopy settings;
    // The copy holds seven texts of 257 bytes on this stack until lp_filter_block returns; a job
    // with private settings uses them.
    lp_row_copy(&settings, st.settings ? *st.settings : g_params.lp[row]);
    return lp_filter_block(lp_conversions(settings.row), st, port, d);
}
