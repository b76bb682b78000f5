// The IPP message layer and the printer states: keyword lookups, the
// writers byte for byte, the request paths and URIs, the parse of requests
// as a peer sends them (edge cases and requests cut short or out of step),
// and the printer state from a status word.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/auth_guard.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "services/ipp/message.h"
#include "services/ipp/printer.h"
#include "services/job_table.h"
#include "tests/unit/board_root_fixture.h"

namespace {

// An IPP message as a client writes it.
struct IppMsg {
    // The bytes written so far. Each writer appends to them and returns *this so that calls chain.
    std::string b;
    IppMsg& u8(int v) {
        b += static_cast<char>(v);
        return *this;
    }
    // Writes big-endian, high byte first. u32 is two u16 halves, so 0x01020304 becomes 01 02 03
    // 04.
    IppMsg& u16(int v) { return u8(v >> 8 & 0xFF).u8(v & 0xFF); }
    IppMsg& u32(uint32_t v) {
        return u16(static_cast<int>(v >> 16)).u16(static_cast<int>(v & 0xFFFF));
    }
    // The eight-byte IPP header: version, operation id, then request id. The request id defaults
    // to 7 because the parse refuses 0.
    IppMsg& head(int version, int op, uint32_t id = 7) { return u16(version).u16(op).u32(id); }
    IppMsg& raw(const std::string& s) {
        b += s;
        return *this;
    }
    // An attribute with a text value (name "" for an additional value).
    IppMsg& text(int tag, const std::string& name, const std::string& value) {
        // Tag byte, two-byte name length, name, two-byte value length, value.
        return u8(tag)
            .u16(static_cast<int>(name.size()))
            .raw(name)
            .u16(static_cast<int>(value.size()))
            .raw(value);
    }
    // Writes `length` value bytes, most significant first, with zeros for any bytes above the
    // fourth. Length 8 for 1 gives 00 00 00 00 00 00 00 01, length 3 gives 00 00 01 and length 1
    // gives 01. This lets cases send integers of the wrong size.
    IppMsg& integer(int tag, const std::string& name, uint32_t value, int length = 4) {
        u8(tag).u16(static_cast<int>(name.size())).raw(name).u16(length);
        for (int i = length - 1; i >= 0; --i)
            u8(i < 4 ? static_cast<int>(value >> (8 * i) & 0xFF) : 0);
        return *this;
    }
    // The usual first three operation attributes.
    IppMsg& op_attrs(const std::string& uri = "ipp://198.51.100.2/ipp/lp1",
                     const std::string& charset = "utf-8") {
        // Writes the operation group tag, then charset, language and printer-uri in that order.
        // The parse refuses the language first ("natural language first" case), so the order
        // matters.
        return u8(IPP_TAG_OPERATION)
            .text(IPP_TAG_CHARSET, "attributes-charset", charset)
            .text(IPP_TAG_LANGUAGE, "attributes-natural-language", "en")
            .text(IPP_TAG_URI, "printer-uri", uri);
    }
};

// A request whose body holds bytes, then ends (the peer closed).
struct Request {
    ConnStream s;
    IppRequest r;
    // Puts the body in a stream and sets end, so the parse sees the peer close right after the
    // body. The chunked cases pass false and set transfer_encoding instead of content_length.
    explicit Request(const std::string& body, bool content_length = true) {
        stream_init(&s);
        BufDesc d;
        buf_alloc(&d, static_cast<int32_t>(body.size() + 1));
        memcpy(d.data, body.data(), body.size());
        d.length = static_cast<int32_t>(body.size());
        stream_attach(&s, nullptr, body.empty() ? nullptr : &d);
        // With no body nothing was attached to the stream, so the buffer allocated above is
        // released here and not by the destructor.
        if (body.empty()) buf_release(&d);
        s.end = 1;
        http_connection_init(&r, &s);
        if (content_length) r.content_length = static_cast<int>(body.size());
        // Set so the print operations pass the peer check; PeersThatMayNotPrintAreRefused clears
        // it again.
        r.client_allowed = 1;
        ipp_request_reset(&r);
    }
    // Closes the spool descriptor only if one was opened (spool_fd >= 0).
    ~Request() {
        buf_release(&s.buffer);
        if (s.spool_fd >= 0) close(s.spool_fd);
    }
    int parse() { return ipp_parse_request(&r); }
    // Reads the spool from offset 0 in 256-byte pieces with pread until it returns 0 or less.
    // pread leaves the file offset where the writers left it.
    std::string spooled() {
        std::string out;
        char piece[256];
        ssize_t n;
        for (off_t at = 0; (n = pread(s.spool_fd, piece, sizeof piece, at)) > 0; at += n)
            out.append(piece, static_cast<size_t>(n));
        return out;
    }
};

class Ipp : public BoardRoot {
  protected:
    // Creates /var/tmp under the fixture root, then loads default parameters and the job table
    // before ipp_init. TearDown empties the job table before the root goes away.
    void SetUp() override {
        BoardRoot::SetUp();
        std::filesystem::create_directory(host("/var/tmp"));
        params_defaults_load();
        job_table_load();
        ipp_init();
    }
    void TearDown() override {
        job_table_reset();
        BoardRoot::TearDown();
    }
};

// Lists the unsupported attributes, each followed by a comma: first the recorded ids by keyword,
// then the names. The names are stored back to back, each NUL-terminated, and an empty string ends
// them. Id 22 plus "media-col" gives "copies,media-col,".
std::string names(const IppRequest& r) {
    std::string out;
    for (int i = 0; i < r.unsupported_count; ++i)
        out += std::string(ipp_keyword(r.unsupported[i])) + ",";
    for (const char* n = r.unsupported_names; *n; n += strlen(n) + 1) out += std::string(n) + ",";
    return out;
}

}  // namespace

// --- Vocabulary ------------------------------------------------------------------------------

TEST_F(Ipp, KeywordLookupsIgnoreCaseAndKnowEveryRow) {
    // Lookups ignore case but need the exact length, so "utf-8 " with its trailing space is
    // unknown, as are the empty name and a keyword with no row.
    const struct {
        const char* text;
        int id;
    } cases[] = {
        {"attributes-charset", 0},
        {"UTF-8", KW_UTF_8},
        {"Job-Printer-Up-Time", 52},
        {"application/vnd.hp-pclxl", KW_APPLICATION_PCLXL},
        {"attribute-unknown", 178},
        {"media-col", KW_UNKNOWN},
        {"", KW_UNKNOWN},
        {"utf-8 ", KW_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipp_keyword_id(c.text, static_cast<int>(strlen(c.text))), c.id) << c.text;
    // The length 7 covers "utf-8", the NUL and the 'x'. A match that stops at the NUL still fails.
    EXPECT_EQ(ipp_keyword_id("utf-8\0x", 7), KW_UNKNOWN) << "a NUL inside the name";
    // Every row finds itself; the end of lists has no text.
    for (int id = 0; id < KW_END; ++id) {
        const char* t = ipp_keyword(id);
        ASSERT_TRUE(t[0]) << id;
        EXPECT_EQ(ipp_keyword_id(t, static_cast<int>(strlen(t))), id) << t;
    }
    EXPECT_STREQ(ipp_keyword(KW_END), "");
    EXPECT_STREQ(ipp_keyword(IPP_KEYWORD_IDS), "");
    // The message texts begin with a space, as this one does.
    EXPECT_STREQ(ipp_message(IPP_MSG_IS_IDLE), " is idle");
}

// --- Writers ---------------------------------------------------------------------------------

TEST_F(Ipp, WritersAreByteExact) {
    using std::string;
    // Each writer runs on a fresh empty request, and its spool is compared byte for byte with what
    // IppMsg builds by hand.
    const struct {
        const char* name;
        void (*write)(IppRequest*);
        string bytes;
    } cases[] = {
        {"keyword",
         [](IppRequest* r) { ipp_put_keyword_attr(r, 0x44, KW_COMPRESSION_SUPPORTED, KW_NONE); },
         IppMsg().text(0x44, "compression-supported", "none").b},
        {"text with language",
         [](IppRequest* r) { ipp_put_string_attr(r, 0x35, KW_JOB_NAME, "ab", "en"); },
         IppMsg().u8(0x35).u16(8).raw("job-name").u16(8).u16(2).raw("en").u16(2).raw("ab").b},
        {"additional value: no name",
         [](IppRequest* r) { ipp_put_string_attr(r, 0x49, 180, "x", nullptr); },
         IppMsg().text(0x49, "", "x").b},
        {"integer", [](IppRequest* r) { ipp_put_attr_by_id(r, 0x21, KW_JOB_ID, 0x01020304, 0); },
         IppMsg().integer(0x21, "job-id", 0x01020304).b},
        {"boolean", [](IppRequest* r) { ipp_put_value_attr(r, 0x22, "b", 1, 1, 0); },
         IppMsg().integer(0x22, "b", 1, 1).b},
        {"range", [](IppRequest* r) { ipp_put_value_attr(r, 0x33, "r", 1, 1, -1); },
         IppMsg().u8(0x33).u16(1).raw("r").u16(8).u32(1).u32(0xFFFFFFFF).b},
        {"no-value", [](IppRequest* r) { ipp_put_attr_by_id(r, 0x13, KW_TIME_AT_COMPLETED, 5, 0); },
         IppMsg().text(0x13, "time-at-completed", "").b},
        {"unsupported group: ids, then names",
         [](IppRequest* r) {
             // Id 22 is written as "copies". The group tag 5 comes first, then each entry as an
             // empty value under tag 0x10, ids before names.
             ipp_unsupported_add(r, 22);
             ipp_unsupported_add_name(r, "media-col");
             ipp_put_unsupported_group(r);
         },
         IppMsg().u8(5).text(0x10, "copies", "").text(0x10, "media-col", "").b},
        {"no unsupported group when nothing was recorded",
         [](IppRequest* r) { ipp_put_unsupported_group(r); }, string()},
    };
    for (const auto& c : cases) {
        Request q("");
        // A zero-byte spool write comes before the writer, so the spool holds exactly what the
        // writer adds.
        stream_spool_write(&q.s, "", 0);
        c.write(&q.r);
        EXPECT_EQ(q.spooled(), c.bytes) << c.name;
    }
}

TEST_F(Ipp, ListsKeepTheirBounds) {
    Request q("");
    IppRequest* r = &q.r;
    // Ids 0 to 49 with 0 to 9 added twice: repeats do not count, and the list stops at 48.
    for (int i = 0; i < 60; ++i) ipp_unsupported_add(r, i % 50);
    EXPECT_EQ(r->unsupported_count, 48);
    ipp_unsupported_init(r);
    // KW_ALL is not recorded, and 22 added twice is kept once, so the count is 1.
    ipp_unsupported_add(r, KW_ALL);  // a value, not an attribute
    ipp_unsupported_add(r, 22);
    ipp_unsupported_add(r, 22);
    EXPECT_EQ(r->unsupported_count, 1);
    std::string name(100, 'n');
    // Each name takes 100 bytes plus its NUL, 101, so the position stops at 505 after five names.
    for (int i = 0; i < 10; ++i) ipp_unsupported_add_name(r, name.c_str());
    EXPECT_EQ(r->unsupported_names_pos, 5 * 101) << "the sixth does not fit with two to spare";
    // The byte at the position stays NUL, the empty string that ends the list for names().
    EXPECT_EQ(r->unsupported_names[r->unsupported_names_pos], '\0');
    for (int i = 0; i < 60; ++i) attr_list_push(r, i);
    EXPECT_EQ(r->requested_count, 48);
    // The stored user name is cut to 31 characters.
    ipp_set_user_name(r, "a-user-name-that-is-much-longer-than-31");
    EXPECT_EQ(strlen(r->user_name), 31u);
}

// --- Paths and URIs ----------------------------------------------------------------------------

TEST_F(Ipp, RequestPathsAndUris) {
    // A leading "/" is optional. A bare "ipp" is lp1, and printers are numbered from 0 (lp8 gives
    // 7). lp0, lp9 and lp12 are invalid. Job numbers come back as written, while an empty,
    // non-digit or overflowing job number is invalid.
    const struct {
        const char* path;
        int kind;
        int number;
    } paths[] = {
        {"ipp", IPP_TARGET_PRINTER, 0},
        {"ipp/lp1", IPP_TARGET_PRINTER, 0},
        {"/ipp/lp8", IPP_TARGET_PRINTER, 7},
        {"ipp/lp9", IPP_TARGET_INVALID, 0},
        {"ipp/lp0", IPP_TARGET_INVALID, 0},
        {"ipp/lp12", IPP_TARGET_INVALID, 0},
        {"ipp/lp3/job17", IPP_TARGET_JOB, 17},
        {"ipp/lp3/job", IPP_TARGET_INVALID, 0},
        {"ipp/lp3/job1x", IPP_TARGET_INVALID, 0},
        {"ipp/lp3/job99999999999", IPP_TARGET_INVALID, 0},
        {"ipp/", IPP_TARGET_INVALID, 0},
        {"printers/lp1", IPP_TARGET_INVALID, 0},
        {"", IPP_TARGET_INVALID, 0},
    };
    for (const auto& p : paths) {
        // The number is checked only on valid paths, so what an invalid path leaves in it does not
        // matter.
        int number = -1;
        EXPECT_EQ(ipp_parse_uri_path(p.path, &number), p.kind) << p.path;
        if (p.kind != IPP_TARGET_INVALID) {
            EXPECT_EQ(number, p.number) << p.path;
        }
    }
    // URIs without an "/ipp/lpN" path fall back to the first printer, whatever the host. An lp9
    // URI or one naming a job gives no printer.
    const struct {
        const char* uri;
        IppPrinter* printer;
    } uris[] = {
        {"ipp://198.51.100.2/ipp/lp3", &g_ipp_printers[2]},
        {"ipp://198.51.100.2:631/ipp", &g_ipp_printers[0]},
        {"ipp://198.51.100.2/printers/q", &g_ipp_printers[0]},  // no "/ipp": lp1
        {"ipp://ipphost/printers/q", &g_ipp_printers[0]},       // the host is not the path
        {"ipp://198.51.100.2/ipp/lp9", nullptr},
        {"ipp://198.51.100.2/ipp/lp1/job3", nullptr},
    };
    for (const auto& u : uris) EXPECT_EQ(ipp_printer_from_uri(u.uri), u.printer) << u.uri;
    // A pending job with id 12 is found through its job URI. Another id, or a URI without a job
    // part, finds nothing.
    PrintJob* job = job_init(job_take(), 1);
    job_set_pending(job);
    job->id = 12;
    EXPECT_EQ(ipp_job_from_uri("ipp://198.51.100.2/ipp/lp2/job12"), job);
    EXPECT_EQ(ipp_job_from_uri("ipp://198.51.100.2/ipp/lp2/job13"), nullptr);
    EXPECT_EQ(ipp_job_from_uri("ipp://198.51.100.2/ipp/lp2"), nullptr);
}

// --- The parse ---------------------------------------------------------------------------------

TEST_F(Ipp, ParseDecidesTheStatus) {
    // Status values follow IPP: 0 successful-ok, 0x0001 ok-ignored-or-substituted, 0x0400
    // bad-request, 0x0406 not-found, 0x040A document-format-not-supported, 0x040D
    // charset-not-supported, 0x040F compression-not-supported, 0x0501 operation-not-supported,
    // 0x0503 version-not-supported.
    const std::string uri = "ipp://198.51.100.2/ipp/lp1";
    // Operations here are IPP numbers: 2 Print-Job, 4 Validate-Job, 5 Create-Job, 8 Cancel-Job, 9
    // Get-Job-Attributes, 10 Get-Jobs, 11 Get-Printer-Attributes, 28 Get-Notifications. An unknown
    // operation attribute or a job template in Validate-Job still parses, with 0x0001. Any cut,
    // wrong-length value, NUL in a text, overlong name or unknown tag gives 0x0400 and a parse
    // result of 0.
    const struct {
        const char* name;
        std::string body;
        // The return of ipp_parse_request: 1 when the request goes on to its operation, 0 when it
        // is answered with the status alone.
        int ok;
        int status;
    } cases[] = {
        {"IPP/2.0", IppMsg().head(0x0200, 11).op_attrs().u8(3).b, 0, 0x0503},
        {"IPP/1.0 Get-Printer-Attributes", IppMsg().head(0x0100, 11).op_attrs().u8(3).b, 1, 0},
        {"request-id 0", IppMsg().head(0x0101, 11, 0).op_attrs().u8(3).b, 0, 0x0400},
        {"an operation that is not supported", IppMsg().head(0x0101, 5).op_attrs().u8(3).b, 0,
         0x0501},
        {"Get-Notifications is not offered", IppMsg().head(0x0101, 28).op_attrs().u8(3).b, 0,
         0x0501},
        {"natural language first",
         IppMsg().head(0x0101, 11).u8(1).text(0x48, "attributes-natural-language", "en").u8(3).b, 0,
         0x0400},
        {"charset in upper case", IppMsg().head(0x0101, 11).op_attrs(uri, "UTF-8").u8(3).b, 1, 0},
        {"another charset", IppMsg().head(0x0101, 11).op_attrs(uri, "koi8-r").u8(3).b, 0, 0x040D},
        {"no target",
         IppMsg()
             .head(0x0101, 11)
             .u8(1)
             .text(0x47, "attributes-charset", "utf-8")
             .text(0x48, "attributes-natural-language", "en")
             .u8(3)
             .b,
         0, 0x0400},
        {"printer-uri on lp9", IppMsg().head(0x0101, 11).op_attrs("ipp://x/ipp/lp9").u8(3).b, 0,
         0x0400},
        {"requested-attributes in Cancel-Job",
         IppMsg()
             .head(0x0101, 8)
             .op_attrs()
             .integer(0x21, "job-id", 1)
             .text(0x44, "requested-attributes", "all")
             .u8(3)
             .b,
         0, 0x0400},
        {"Cancel-Job without a job id", IppMsg().head(0x0101, 8).op_attrs().u8(3).b, 0, 0x0400},
        {"Get-Job-Attributes of an unknown job",
         IppMsg().head(0x0101, 9).op_attrs().integer(0x21, "job-id", 99).u8(3).b, 0, 0x0406},
        {"printer-uri naming a job",
         IppMsg().head(0x0101, 9).op_attrs("ipp://h/ipp/lp1/job99").u8(3).b, 0, 0x0400},
        {"job-uri of an unknown job",
         IppMsg()
             .head(0x0101, 9)
             .u8(1)
             .text(0x47, "attributes-charset", "utf-8")
             .text(0x48, "attributes-natural-language", "en")
             .text(0x45, "job-uri", "ipp://h/ipp/lp1/job99")
             .u8(3)
             .b,
         0, 0x0406},
        {"Get-Printer-Attributes of a format the printer does not take",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .text(0x49, "document-format", "application/pdf")
             .u8(3)
             .b,
         0, 0x040A},
        {"compression gzip",
         IppMsg().head(0x0101, 4).op_attrs().text(0x44, "compression", "gzip").u8(3).b, 0, 0x040F},
        {"an unknown operation attribute",
         IppMsg().head(0x0101, 11).op_attrs().text(0x44, "media-col", "x").u8(3).b, 1, 0x0001},
        {"Validate-Job with a job template",
         IppMsg().head(0x0101, 4).op_attrs().u8(2).integer(0x21, "copies", 1).u8(3).b, 1, 0x0001},
        {"a subscription group is skipped",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .u8(6)
             .text(0x45, "notify-recipient-uri", "mailto:a@b")
             .u8(3)
             .b,
         1, 0},
        {"a rangeOfInteger read as eight bytes",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .u8(0x33)
             .u16(11)
             .raw("page-ranges")
             .u16(8)
             .u32(1)
             .u32(5)
             .text(0x42, "requesting-user-name", "ranger")
             .u8(3)
             .b,
         1, 0x0001},
        // Cut short and out of step.
        {"no body", "", 0, 0x0400},
        {"cut inside the head", IppMsg().head(0x0101, 11).b.substr(0, 5), 0, 0x0400},
        {"cut inside an attribute", IppMsg().head(0x0101, 11).op_attrs().b.substr(0, 40), 0,
         0x0400},
        {"no end tag", IppMsg().head(0x0101, 11).op_attrs().b, 0, 0x0400},
        {"no end tag after a job group",
         IppMsg().head(0x0101, 4).op_attrs().u8(2).integer(0x21, "copies", 1).b, 0, 0x0400},
        {"an integer of three bytes",
         IppMsg().head(0x0101, 10).op_attrs().integer(0x21, "limit", 1, 3).u8(3).b, 0, 0x0400},
        {"an integer of eight bytes",
         IppMsg().head(0x0101, 10).op_attrs().integer(0x21, "limit", 1, 8).u8(3).b, 0, 0x0400},
        {"a boolean of two bytes is read",
         IppMsg().head(0x0101, 10).op_attrs().integer(0x22, "my-jobs", 1, 2).u8(3).b, 1, 0},
        {"a range of four bytes",
         IppMsg().head(0x0101, 11).op_attrs().integer(0x33, "page-ranges", 1, 4).u8(3).b, 0,
         0x0400},
        {"textWithLanguage whose lengths do not add up",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .u8(0x35)
             .u16(20)
             .raw("requesting-user-name")
             .u16(9)
             .u16(2)
             .raw("en")
             .u16(9)
             .raw("ab")
             .u8(3)
             .b,
         0, 0x0400},
        {"a name longer than 127 bytes",
         IppMsg().head(0x0101, 11).op_attrs().text(0x41, std::string(128, 'n'), "v").u8(3).b, 0,
         0x0400},
        // A text with a NUL would be cut: refused, whatever its tag.
        {"a name with a NUL",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .text(0x42, "requesting-user-name", std::string("al\0ice", 6))
             .u8(3)
             .b,
         0, 0x0400},
        {"a keyword with a NUL",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .text(0x44, "requested-attributes", std::string("job-id\0x", 8))
             .u8(3)
             .b,
         0, 0x0400},
        {"a nameWithLanguage with a NUL",
         IppMsg()
             .head(0x0101, 11)
             .op_attrs()
             .u8(0x36)
             .u16(20)
             .raw("requesting-user-name")
             .u16(9)
             .u16(2)
             .raw("en")
             .u16(3)
             .raw(std::string("a\0b", 3))
             .u8(3)
             .b,
         0, 0x0400},
        {"an unknown value tag",
         IppMsg().head(0x0101, 11).op_attrs().text(0x34, "media-col", "").u8(3).b, 0, 0x0400},
        {"an out-of-band value where a group tag stands",
         IppMsg().head(0x0101, 11).op_attrs().u8(0x13).u16(4).raw("date").u16(0).u8(3).b, 0,
         0x0400},
    };
    // Each body gets its own Request, so no state carries between cases.
    for (const auto& c : cases) {
        Request q(c.body);
        EXPECT_EQ(q.parse(), c.ok) << c.name;
        EXPECT_EQ(q.r.status, c.status) << c.name;
    }
}

// An unknown range is read whole, all eight bytes, so the attributes after it still parse. The
// range's name is then listed as unsupported, which gives 0x0001.
TEST_F(Ipp, ParseReadsTheRequestsValues) {
    // A range between two attributes is read whole: the next is in step.
    Request q(IppMsg()
                  .head(0x0101, 10)
                  .op_attrs("ipp://h/ipp/lp4")
                  .u8(0x33)
                  .u16(11)
                  .raw("page-ranges")
                  .u16(8)
                  .u32(1)
                  .u32(5)
                  .text(0x42, "requesting-user-name", "alice")
                  .integer(0x21, "limit", 2)
                  .text(0x44, "which-jobs", "completed")
                  .integer(0x22, "my-jobs", 1, 1)
                  .text(0x44, "requested-attributes", "job-id")
                  .text(0x44, "", "job-state")
                  .u8(3)
                  .b);
    ASSERT_EQ(q.parse(), 1);
    EXPECT_EQ(q.r.status, 0x0001);
    // lp4 in the printer-uri selects the fourth printer, index 3.
    EXPECT_EQ(q.r.printer, &g_ipp_printers[3]);
    EXPECT_STREQ(q.r.user_name, "alice");
    EXPECT_EQ(q.r.limit, 2);
    EXPECT_EQ(q.r.which_completed, 1);
    EXPECT_EQ(q.r.my_jobs, 1);
    ASSERT_EQ(q.r.requested_count, 2);
    EXPECT_EQ(q.r.requested[0], KW_JOB_ID);
    // The keyword with an empty name adds to requested-attributes as an additional value.
    EXPECT_EQ(q.r.requested[1], KW_JOB_STATE);
    EXPECT_EQ(names(q.r), "page-ranges,");
}

// A text with other control characters is kept as it came.
TEST_F(Ipp, ControlCharactersInNamesAreKept) {
    // Bytes 0x01, tab, 0x1F and 0x7F, six in all, come through byte for byte; only a NUL is
    // refused.
    const std::string name("a\x01\tb\x1F\x7F", 6);
    Request q(
        IppMsg().head(0x0101, 11).op_attrs().text(0x42, "requesting-user-name", name).u8(3).b);
    ASSERT_EQ(q.parse(), 1);
    EXPECT_EQ(q.r.status, 0);
    EXPECT_EQ(std::string(q.r.user_name), name);
}

// The same request parses twice, once without and once with ipp-attribute-fidelity set true.
TEST_F(Ipp, PrintJobTemplateAndFidelity) {
    auto print_job = [](bool fidelity) {
        IppMsg m;
        m.head(0x0101, 2).op_attrs();
        if (fidelity) m.integer(0x22, "ipp-attribute-fidelity", 1, 1);
        return m.text(0x42, "job-name", "report")
            .u8(2)
            .integer(0x21, "copies", 2)
            .text(0x44, "sides", "two-sided-long-edge")
            .text(0x44, "print-color-mode", "color")
            .u8(3)
            .b;
    };
    Request q(print_job(false));
    ASSERT_EQ(q.parse(), 1);
    EXPECT_EQ(q.r.status, 0x0001);
    // Without fidelity, the three template attributes the printer does not take are listed in the
    // order they came, and the job is still taken.
    EXPECT_EQ(names(q.r), "copies,sides,print-color-mode,");
    ASSERT_TRUE(q.r.job_taken);
    EXPECT_STREQ(q.r.job->name, "report");
    // The printer-uri names lp1, so the job's lp is 0.
    EXPECT_EQ(q.r.job->lp, 0);

    Request f(print_job(true));
    EXPECT_EQ(f.parse(), 0);
    // With fidelity true, the same attributes are refused with 0x040B
    // (attributes-or-values-not-supported).
    EXPECT_EQ(f.r.status, 0x040B);
}

TEST_F(Ipp, RefusedPrintJobsGiveTheirRecordsBack) {
    // More refusals than there are records: each gives its record back.
    std::string refused = IppMsg()
                              .head(0x0101, 2)
                              .op_attrs()
                              .integer(0x22, "ipp-attribute-fidelity", 1, 1)
                              .u8(2)
                              .integer(0x21, "copies", 2)
                              .u8(3)
                              .b;
    // Each dispatch is refused after a record was taken, so unless each refusal returns its
    // record, the takes below would run out.
    for (int i = 0; i < 70; ++i) {
        Request q(refused);
        ipp_dispatch(&q.r);
        ASSERT_EQ(q.r.status, 0x040B) << i;
    }
    for (int i = 0; i < 64; ++i) {
        PrintJob* job = job_init(job_take(), 0);
        // A take with no free record gives g_job_dummy; each of the 64 takes must give a real
        // record.
        ASSERT_NE(job, &g_job_dummy) << i;
        job_set_pending(job);
    }
    // Every record in use: no room for a Print-Job.
    Request q(IppMsg().head(0x0101, 2).op_attrs().u8(3).b);
    EXPECT_EQ(q.parse(), 0);
    // With every record taken, Print-Job is answered with 0x0505 (temporary-error).
    EXPECT_EQ(q.r.status, 0x0505);
}

// With client_allowed cleared, Print-Job, Validate-Job and Cancel-Job get 0x0401 (forbidden),
// while Get-Printer-Attributes is still served.
TEST_F(Ipp, PeersThatMayNotPrintAreRefused) {
    const struct {
        int op;
        int status;
    } cases[] = {{2, 0x0401},
                 {4, 0x0401},
                 {8, 0x0401},
                 {11, 0x0001}};  // job-id is not Get-Printer-Attributes'
    for (const auto& c : cases) {
        Request q(IppMsg().head(0x0101, c.op).op_attrs().integer(0x21, "job-id", 1).u8(3).b);
        q.r.client_allowed = 0;
        q.parse();
        EXPECT_EQ(q.r.status, c.status) << c.op;
    }
}

// A connection from the given IPv4 address, for the request's stream.
struct IppPeer {
    // Only the family and IPv4 address of conn.remote are set; the cancel cases use that address
    // as the request's host.
    Connection conn;
    explicit IppPeer(const char* address) {
        auto* in = reinterpret_cast<sockaddr_in*>(&conn.remote);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
    }
};

TEST_F(Ipp, CancelJobNeedsARunningJob) {
    PrintJob* job = job_init(job_take(), 0);
    job_set_pending(job);
    job->id = 5;
    job_set_host(job, "198.51.100.7");
    auto cancel = [] {
        return IppMsg().head(0x0101, 8).op_attrs().integer(0x21, "job-id", 5).u8(3).b;
    };
    IppPeer peer("198.51.100.7");
    Request running(cancel());
    running.s.conn = &peer.conn;
    EXPECT_EQ(running.parse(), 1);
    EXPECT_EQ(running.r.job, job);
    job_complete(job);
    Request finished(cancel());
    EXPECT_EQ(finished.parse(), 0);
    EXPECT_EQ(finished.r.status, 0x0404);
}

// Only the job's own user from its own host, or the administrator with the
// device password, cancels a job; others get client-error-not-authorized.
TEST_F(Ipp, CancelJobOnlyByItsOwnerOrTheAdministrator) {
    struct Case {
        const char* name;
        const char* user;  // requesting-user-name, nullptr: none
        const char* from;
        const char* passwd;
        int credential;  // 0 none, 1 right, 2 wrong
        int status;
    } cases[] = {
        {"its owner from its host", "anna", "198.51.100.7", "", 0, 0},
        {"another user", "bert", "198.51.100.7", "", 0, 0x0403},
        {"no user name (anonymous)", nullptr, "198.51.100.7", "", 0, 0x0403},
        {"its owner's name from another host", "anna", "198.51.100.8", "", 0, 0x0403},
        {"the administrator from anywhere", "bert", "198.51.100.8", "s3cret", 1, 0},
        {"a wrong password", "bert", "198.51.100.8", "s3cret", 2, 0x0403},
        {"a credential while no password is set", "bert", "198.51.100.8", "", 1, 0x0403},
        {"its owner with a wrong password", "anna", "198.51.100.7", "s3cret", 2, 0},
    };
    // Ids start at 21 and each job is completed at the end of its case, so a case never finds an
    // earlier case's job.
    int id = 20;
    for (const Case& c : cases) {
        PrintJob* job = job_init(job_take(), 0);
        job_set_pending(job);
        job->id = ++id;
        job_set_user(job, "anna");
        job_set_host(job, "198.51.100.7");
        g_params.passwd = c.passwd;
        IppMsg m;
        m.head(0x0101, 8).op_attrs().integer(0x21, "job-id", id);
        if (c.user) m.text(0x42, "requesting-user-name", c.user);
        IppPeer peer(c.from);
        Request q(m.u8(3).b);
        q.s.conn = &peer.conn;
        q.r.credential = c.credential != 0;
        // Authorized only with the right credential and a non-empty password, so a credential sent
        // while no password is set does not count.
        q.r.authorized = c.credential == 1 && c.passwd[0];
        // The parse returns 1 only where the status is 0.
        EXPECT_EQ(q.parse(), c.status == 0 ? 1 : 0) << c.name;
        EXPECT_EQ(q.r.status, c.status) << c.name;
        job_complete(job);
    }
    // The password and the guard state go back to their starting values after the loop, leaving
    // nothing set for later tests.
    g_params.passwd = "";
    auth_guard_reset();
}

TEST_F(Ipp, ChunkedBodies) {
    std::string ipp = IppMsg().head(0x0101, 11).op_attrs().u8(3).b;
    // Each piece is written as its size in hex, CRLF, the bytes and CRLF. The last piece may be
    // short: a 30-byte body in pieces of 7 ends with a 2-byte chunk.
    auto chunked = [](const std::string& body, size_t piece) {
        std::string out;
        for (size_t at = 0; at < body.size(); at += piece) {
            std::string p = body.substr(at, piece);
            char size[16];
            snprintf(size, sizeof size, "%zx\r\n", p.size());
            out += size + p + "\r\n";
        }
        return out;
    };
    // Sends a closing "0\r\n\r\n" after the message. No content length is set, so the chunk
    // framing alone delimits the body.
    Request whole(chunked(ipp, 5) + "0\r\n\r\n", false);
    whole.r.transfer_encoding = TOK_CHUNKED;
    EXPECT_EQ(whole.parse(), 1);
    BufDesc v;
    EXPECT_EQ(http_body_peek(&whole.r, &v), 0);  // no document: the closing chunk
    EXPECT_TRUE(http_body_complete(&whole.r));

    // The stream ends after the attributes, without the closing chunk.
    Request cut(chunked(ipp, 5), false);
    cut.r.transfer_encoding = TOK_CHUNKED;
    EXPECT_EQ(cut.parse(), 1);
    EXPECT_EQ(http_body_peek(&cut.r, &v), 0);
    // Without the closing chunk the attributes still parse, but the body does not count as
    // complete.
    EXPECT_FALSE(http_body_complete(&cut.r));

    // A body cut inside the IPP message.
    Request short_body(chunked(ipp.substr(0, 30), 7), false);
    short_body.r.transfer_encoding = TOK_CHUNKED;
    EXPECT_EQ(short_body.parse(), 0);
    EXPECT_EQ(short_body.r.status, 0x0400);
}

// --- Printer states ----------------------------------------------------------------------------

TEST_F(Ipp, PrinterStateFromTheStatusWord) {
    // State 3 is idle and 5 stopped. Paper out and paper jam both read as media-empty, and cover
    // open outranks both. Toner low alone keeps the printer idle with a warning, but it stops with
    // any other bit set. The 0x0200 bit is "other" except on boards 298 and 314, where it alone
    // means paused.
    const struct {
        const char* name;
        uint32_t hw_project;
        uint32_t status;
        int state;
        int reason;
    } cases[] = {
        {"nothing", 303, 0x0000, 3, KW_NONE},
        {"paper out", 303, 0x0002, 5, KW_MEDIA_EMPTY_ERROR},
        {"paper jam", 303, 0x0001, 5, KW_MEDIA_EMPTY_ERROR},
        {"paper out and cover open", 303, 0x000A, 5, KW_COVER_OPEN_ERROR},
        {"toner low alone", 303, 0x0004, 3, KW_TONER_LOW_WARNING},
        {"paper out and toner low", 303, 0x0006, 5, KW_MEDIA_EMPTY_ERROR},
        {"toner low and another bit", 303, 0x0044, 5, KW_OTHER},
        {"toner empty", 303, 0x0010, 5, KW_TONER_EMPTY_ERROR},
        {"toner empty and cover open", 303, 0x0018, 5, KW_COVER_OPEN_ERROR},
        {"not selected", 303, 0x0200, 5, KW_OTHER},
        {"paused on board 298", 298, 0x0200, 5, KW_PAUSED_ERROR},
        {"paused on board 314", 314, 0x0200, 5, KW_PAUSED_ERROR},
        {"not only paused on board 314", 314, 0x0201, 5, KW_MEDIA_EMPTY_ERROR},
    };
    // hw_project is a global read by the state logic, so it is saved here and restored after the
    // loop.
    const uint32_t saved = g_product.hw_project;
    for (const auto& c : cases) {
        g_product.hw_project = c.hw_project;
        IppPrinter p;
        // The reason is preset to cover-open, so each case must write its own reason, KW_NONE
        // included.
        p.reason = KW_COVER_OPEN_ERROR;  // what an earlier word left
        ipp_printer_state_from_status(&p, c.status);
        EXPECT_EQ(p.state, c.state) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
    }
    g_product.hw_project = saved;
}
