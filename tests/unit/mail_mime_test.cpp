// Reading mail messages: POP3 unstuffing, headers, boundaries, the Base64
// decoder and the body filter over every split of a message into chunks,
// the subject grammar and the fixed reply texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/firmware_image.h"
#include "core/param_record.h"
#include "core/utils.h"
#include "services/mail/commands.h"
#include "services/mail/mail.h"
#include "services/mail/mime.h"

namespace {

// A literal's bytes, NULs too.
template <size_t N>
std::string mime_test_bytes(const char (&text)[N]) {
    // N - 1 drops only the literal's closing NUL. Constructing from the pointer alone would stop
    // at the first embedded NUL that the cases need.
    return std::string(text, N - 1);
}

// One spare byte is allocated beyond length. The caller releases the buffer.
BufDesc chunk_of(const std::string& s) {
    BufDesc d;
    EXPECT_TRUE(buf_alloc(&d, static_cast<int32_t>(s.size()) + 1));
    memcpy(d.data, s.data(), s.size());
    d.length = static_cast<int32_t>(s.size());
    return d;
}

std::string text_of(const BufDesc& d) {
    return std::string(reinterpret_cast<const char*>(d.data), static_cast<size_t>(d.length));
}

// Unstuffs raw POP3 data given in pieces; the message bytes, and whether the
// end line came (what follows it is left).
std::string unstuff(const std::vector<std::string>& pieces, bool* ended, std::string* rest) {
    // mail_unstuff writes n message bytes into buf, which is one byte larger than the piece, and
    // sets used to the input it consumed. Whatever a call left of its piece, such as the next
    // reply after the end line, is collected in rest.
    MailUnstuff u;
    std::string out;
    for (const std::string& p : pieces) {
        std::vector<uint8_t> buf(p.size() + 1);
        int used = 0;
        int n = mail_unstuff(&u, reinterpret_cast<const uint8_t*>(p.data()),
                             static_cast<int>(p.size()), buf.data(), &used);
        out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
        rest->append(p.substr(static_cast<size_t>(used)));
    }
    *ended = u.state == UNSTUFF_END;
    return out;
}

// The cuts of a text: every split in two, and random splits into many.
std::vector<std::vector<std::string>> splits(const std::string& text) {
    // For an n-byte text the list is the whole text, its n - 1 two-piece cuts, and 20 random cuts
    // into pieces of 1 to 9 bytes. The fixed seed 7 makes the same pieces on every run, so a
    // failure can be repeated.
    std::vector<std::vector<std::string>> all{{text}};
    for (size_t cut = 1; cut < text.size(); ++cut)
        all.push_back({text.substr(0, cut), text.substr(cut)});
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> pieces;
        for (size_t at = 0; at < text.size();) {
            // The min keeps the last piece inside the text.
            size_t n = std::min<size_t>(text.size() - at, 1 + rng() % 9);
            pieces.push_back(text.substr(at, n));
            at += n;
        }
        all.push_back(pieces);
    }
    return all;
}

class MailBodyTest : public ::testing::Test {
  protected:
    // Each test gets a fresh session; fresh() also resets it between the cases of one test.
    void SetUp() override {
        session_ = new MailSession;
        fresh();
    }
    void fresh() {
        mail_message_reset(session_);
        mail_message_init(&message_, session_, 1, 100);
    }
    void TearDown() override { delete session_; }

    // Decodes the body pieces of the current part as the command does: the
    // bytes up to the end of the part, with what the decoder held at the end
    // of the data.
    std::string decode(const std::vector<std::string>& pieces) {
        // Clears the Base64 and filter state so each split starts alike. Each call replaces the
        // chunk's bytes with its output and returns nonzero at the part's boundary, after which
        // the remaining pieces are dropped. If the data ran out first, mail_body_end hands back
        // what was held, such as part of a possible boundary or the closing form feed.
        session_->base64 = MailBase64{};
        session_->filter = MailFilter{};
        std::string out;
        bool ended = false;
        for (const std::string& p : pieces) {
            BufDesc c = chunk_of(p);
            ended = message_.encoding == MAIL_ENC_BASE64
                        ? mail_base64_decode(session_, &c)
                        : mail_body_filter(session_, &c, &message_);
            out += text_of(c);
            buf_release(&c);
            if (ended) break;
        }
        if (!ended) {
            BufDesc c;
            mail_body_end(session_, &c, &message_);
            out += text_of(c);
            buf_release(&c);
        }
        return out;
    }

    // Starts a new MimeStack, so only this boundary is on it at level 0.
    void boundary(const char* b) {
        session_->mime = MimeStack{};
        ASSERT_EQ(mime_push_boundary(&session_->mime, b), 1);
    }

    MailSession* session_ = nullptr;
    MailMessage message_;
};

// --- POP3 message data -------------------------------------------------------------------

TEST(MailUnstuff, DotsAndTheEndLineOverEverySplit) {
    // A leading dot is removed from every line, a line of one dot ends the data, and a dot inside
    // a line stays. ".\rx" loses its dot but ends nothing, because no LF follows the CR. A bare LF
    // end line counts too. The same result over every split shows that the state carries partial
    // lines across calls.
    struct Case {
        const char* name;
        std::string raw, message, rest;
        bool ended;
    };
    const Case cases[] = {
        {"stuffed dots", "..\r\n...\r\n..x\r\n.x\r\nend\r\n.\r\n+OK next\r\n",
         ".\r\n..\r\n.x\r\nx\r\nend\r\n", "+OK next\r\n", true},
        {"a dot inside a line stays", "a.b\r\n.\r\n", "a.b\r\n", "", true},
        {"the data stops before the end line", "line\r\n..", "line\r\n.", "", false},
        {"a bare LF end line", "a\n.\nrest", "a\n", "rest", true},
        {"a dot before CR and another byte", ".\rx\r\n.\r\n", "\rx\r\n", "", true},
    };
    for (const Case& c : cases) {
        for (const auto& pieces : splits(c.raw)) {
            // The piece count and first piece size pick out the failing split.
            SCOPED_TRACE(std::string(c.name) + ", pieces " + std::to_string(pieces.size()) +
                         ", first " + std::to_string(pieces[0].size()));
            bool ended = false;
            std::string rest;
            EXPECT_EQ(unstuff(pieces, &ended, &rest), c.message);
            EXPECT_EQ(ended, c.ended);
            EXPECT_EQ(rest, c.rest);
        }
    }
}

// --- Headers --------------------------------------------------------------------------------

TEST_F(MailBodyTest, MessageHeaders) {
    // Header names match without regard to case, and a space may come before the colon. A name
    // must still match whole, so "Subjects" and "Content" set nothing. From keeps only the address
    // in angle brackets, even after a quoted name holding ">". Type and encoding words must match
    // whole, and parameters after ";" do not change the type.
    struct Case {
        const char* header;
        const char* from;
        const char* subject;
        int32_t type;
        int32_t encoding;
    };
    const Case cases[] = {
        {"From: Ann Example <ann@example.com>", "ann@example.com", "", MAIL_TYPE_NONE,
         MAIL_ENC_NONE},
        {"From: ann@example.com", "ann@example.com", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"from: \"x>y\" <a@b.c>", "a@b.c", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"subject: cmd: print", "", "cmd: print", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"SUBJECT : cmd: x", "", "cmd: x", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"CONTENT-TYPE: TEXT/plain", "", "", MAIL_TYPE_TEXT, MAIL_ENC_NONE},
        {"content-transfer-encoding: Quoted-Printable", "", "", MAIL_TYPE_NONE, MAIL_ENC_QP},
        {"Content: base64", "", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"Subjects: cmd: print", "", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"Content-Type: textual/plain", "", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"Content-Transfer-Encoding: x-unknown", "", "", MAIL_TYPE_NONE, MAIL_ENC_NONE},
        {"Content-Type: image/png; name=\"a b.png\"", "", "", MAIL_TYPE_IMAGE, MAIL_ENC_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        fresh();
        EXPECT_EQ(mail_parse_header(&message_, c.header), 1);
        EXPECT_STREQ(session_->from, c.from);
        EXPECT_STREQ(session_->subject, c.subject);
        EXPECT_EQ(message_.content_type, c.type);
        EXPECT_EQ(message_.encoding, c.encoding);
    }
    fresh();
    // An empty header line returns 0.
    EXPECT_EQ(mail_parse_header(&message_, ""), 0);
    // Long values are cut to their fields.
    std::string subject = "Subject: " + std::string(300, 's');
    mail_parse_header(&message_, subject.c_str());
    // The 300-character subject keeps its first 127 characters.
    EXPECT_EQ(strlen(session_->subject), 127u);
    // The name parameter is found on the folded continuation line and kept as the attachment name.
    mail_parse_header(&message_, "Content-Type: application/pdf;\r\n name=\"report.pdf\"");
    EXPECT_STREQ(session_->attachment, "report.pdf");
    EXPECT_EQ(message_.content_type, MAIL_TYPE_APPLICATION);
    // Auto-Submitted: anything but "no" marks an automatic mail.
    mail_parse_header(&message_, "Auto-Submitted: no");
    EXPECT_EQ(session_->automatic, 0);
    mail_parse_header(&message_, "Auto-Submitted: auto-replied");
    EXPECT_EQ(session_->automatic, 1);
}

// The boundary may be quoted or bare, and its parameter name matches without regard to case, also
// on a folded line. A trailing CR LF is not part of it. A single-character boundary or "xboundary"
// pushes nothing.
TEST(MimeBoundary, PushAndMatch) {
    struct Case {
        const char* value;
        const char* boundary;  // nullptr: none pushed
    };
    const Case cases[] = {
        {"multipart/mixed; boundary=\"abc=_1\"", "abc=_1"},
        {"multipart/mixed; boundary=plain-123\r\n", "plain-123"},
        {"multipart/mixed;\r\n\tBOUNDARY=folded", "folded"},
        {"multipart/mixed; boundary=x", nullptr},  // shorter than 2
        {"multipart/mixed", nullptr},
        {"multipart/mixed; xboundary=abc", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        MimeStack s;
        EXPECT_EQ(mime_push_boundary(&s, c.value), c.boundary ? 1 : 0);
        if (c.boundary) {
            EXPECT_STREQ(s.boundary[0], c.boundary);
        }
    }
    MimeStack s;
    // 128 characters are refused and 127 accepted. The later pushes fill levels 1 and 2.
    std::string long_value = "multipart/mixed; boundary=" + std::string(128, 'b');
    EXPECT_EQ(mime_push_boundary(&s, long_value.c_str()), 0);
    long_value.pop_back();
    EXPECT_EQ(mime_push_boundary(&s, long_value.c_str()), 1);
    EXPECT_EQ(mime_push_boundary(&s, "multipart/alternative; boundary=\"b2\""), 1);
    EXPECT_EQ(mime_push_boundary(&s, "multipart/related; boundary=\"b3\""), 1);
    // A fourth level is not entered.
    EXPECT_EQ(mime_push_boundary(&s, "multipart/mixed; boundary=\"b4\""), 0);
    // The refused fourth push leaves level at 2.
    EXPECT_EQ(s.level, 2);
    int closing = 0;
    // Only the innermost boundary, b3, matches. Leading spaces are allowed, and a trailing "--"
    // sets closing. The outer "--b2" and "-b3" are not boundaries.
    EXPECT_EQ(mime_boundary_line(&s, "--b3", 4, &closing), 1);
    EXPECT_EQ(closing, 0);
    EXPECT_EQ(mime_boundary_line(&s, "  --b3--", 8, &closing), 1);
    EXPECT_EQ(closing, 1);
    EXPECT_EQ(mime_boundary_line(&s, "--b2", 4, &closing), 0);
    EXPECT_EQ(mime_boundary_line(&s, "-b3", 3, &closing), 0);
}

// A whole message through the reader: the server's bytes as pending data of
// a link without a connection, so that the data ends with them.
struct ReaderRun {
    MailReader reader;
    // The raw bytes become the POP3 link's pending data, so the reader meets the end of the data
    // right after them.
    ReaderRun(MailSession* s, MailMessage* m, const std::string& raw) {
        BufDesc d = chunk_of(raw);
        s->pop3.pending = d;
        reader.link = &s->pop3;
        m->reader = &reader;
    }
    // Clears pending after releasing it, so nothing of this run is left on the session for the
    // next one.
    ~ReaderRun() {
        buf_release(&reader.data);
        buf_release(&reader.link->pending);
        reader.link->pending = BufDesc{};
    }
};

// Walks nested parts: L1, L2 and L3 take levels 0 to 2. L4 would be a fourth level, so its part
// reads as type NONE and is skipped. The next "--L3" then leads to the quoted-printable text part.
TEST_F(MailBodyTest, HeaderBlocksAndNestedPartsThroughTheReader) {
    const std::string raw =
        "From: \"Ann\" <ann@example.com>\r\n"
        "subject: cmd: print\r\n"
        "X-Long: " +
        std::string(300, 'x') +
        "\r\n"
        "Content-Type: multipart/mixed;\r\n\tboundary=\"L1\"\r\n"
        "\r\n"
        "preamble\r\n--L1\r\nContent-Type: multipart/alternative; boundary=L2\r\n\r\n"
        "--L2\r\nContent-Type: multipart/related; boundary=L3\r\n\r\n"
        "--L3\r\nContent-Type: multipart/mixed; boundary=L4\r\n\r\n"
        "--L4\r\nContent-Type: text/plain\r\n\r\nnot reached\r\n--L4--\r\n"
        "--L3\r\ncontent-type: TEXT/plain\r\ncontent-transfer-encoding: quoted-printable\r\n"
        "\r\nthird level=\r\n text\r\n--L3--\r\n--L2--\r\n--L1--\r\n.\r\n+OK next\r\n";
    ReaderRun run(session_, &message_, raw);
    // The 300-character X-Long line is longer than the reader keeps. Its rest is dropped, not
    // taken as the blank line that ends the header block.
    ASSERT_EQ(mail_parse_headers(&message_), 1);
    EXPECT_STREQ(session_->from, "ann@example.com");
    EXPECT_EQ(message_.command, MAIL_CMD_PRINT);
    // The rest of the 300-character line was dropped, not read as the end of
    // the block: the folded Content-Type after it was seen.
    EXPECT_EQ(message_.content_type, MAIL_TYPE_MULTIPART);
    std::vector<int32_t> types;
    // Each round skips to the innermost boundary and reads that part's headers, until a text part
    // is reached.
    while (message_.content_type != MAIL_TYPE_TEXT) {
        ASSERT_EQ(mime_skip_to_boundary(&message_), 1);
        ASSERT_EQ(mail_parse_headers(&message_), 1);
        types.push_back(message_.content_type);
    }
    // The fourth level is not entered: that part is skipped as unknown.
    EXPECT_EQ(types, (std::vector<int32_t>{MAIL_TYPE_MULTIPART, MAIL_TYPE_MULTIPART, MAIL_TYPE_NONE,
                                           MAIL_TYPE_TEXT}));
    EXPECT_EQ(session_->mime.level, 2);
    EXPECT_EQ(message_.encoding, MAIL_ENC_QP);
    std::string printed;
    for (;;) {
        BufDesc c;
        // ended starts at 1 so that the mail_body_end branch always ends the loop.
        int ended = 1;
        if (mail_reader_take(&run.reader, &c))
            ended = mail_body_filter(session_, &c, &message_);
        else
            mail_body_end(session_, &c, &message_);
        printed += text_of(c);
        buf_release(&c);
        if (ended) break;
    }
    // The soft break "level=\r\n text" is joined and the CR LF before "--L3--" is taken back. A
    // print command then adds the form feed.
    EXPECT_EQ(printed, "third level text\f");
    // After the part, draining reads on through the end line and stops there, so "+OK next" stays
    // pending for the next reply.
    EXPECT_EQ(mail_reader_drain(&run.reader), 1);
    // What follows the end line is the next reply's.
    EXPECT_EQ(text_of(session_->pop3.pending), "+OK next\r\n");
}

TEST_F(MailBodyTest, PasswordLineOfTheFirstTextPart) {
    // g_params.passwd is global, so it is saved here and restored at the end.
    const char* saved = g_params.passwd;
    g_params.passwd = "pw1";
    struct Case {
        const char* name;
        std::string raw;
        int ok;
    };
    // Only the first non-empty line of the first text part is checked. Blank lines, spaces and
    // tabs around it are allowed, and "Password:" matches too. Quoted-printable escapes and soft
    // breaks are decoded before comparing. A command that needs no password, such as print, leaves
    // password_ok at 0. Bytes after the password, even behind a NUL, make it wrong.
    const Case cases[] = {
        {"text", "Subject: cmd: set parameters\r\n\r\n\r\n  password: pw1 \t\r\n.\r\n", 1},
        {"wrong", "Subject: cmd: set parameters\r\n\r\npassword: pw2\r\n.\r\n", 0},
        {"not the first line", "Subject: cmd: update ps\r\n\r\nhello\r\npassword: pw1\r\n.\r\n", 0},
        {"quoted-printable",
         "Subject: cmd: get hidden\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\nPassword: p=771\r\n.\r\n",
         1},
        {"quoted-printable with a soft line break",
         "Subject: cmd: set parameters\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\npassword: p=\r\nw1\r\n.\r\n",
         1},
        {"a command without a password", "Subject: cmd: print\r\n\r\npassword: pw1\r\n.\r\n", 0},
        // A NUL does not end the password early.
        {"a NUL after the password",
         mime_test_bytes("Subject: cmd: set parameters\r\n\r\npassword: pw1\0junk\r\n.\r\n"), 0},
        {"a quoted-printable NUL after the password",
         "Subject: cmd: get hidden\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\npassword: pw1=00junk\r\n.\r\n",
         0},
        {"multipart: the first text part",
         "Subject: cmd: update ps\r\nContent-Type: multipart/mixed; boundary=bb\r\n\r\n"
         "--bb\r\nContent-Type: application/x\r\n\r\npassword: no\r\n"
         "--bb\r\nContent-Type: text/plain\r\n\r\npassword: pw1\r\n--bb--\r\n.\r\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ReaderRun run(session_, &message_, c.raw);
        EXPECT_EQ(message_.password_ok, 0);
        ASSERT_EQ(mail_parse_headers(&message_), 1);
        // Application and multipart parts come before the first text part; they are skipped until
        // one is reached.
        while (message_.content_type == MAIL_TYPE_APPLICATION ||
               message_.content_type == MAIL_TYPE_MULTIPART)
            ASSERT_TRUE(mime_skip_to_boundary(&message_) && mail_parse_headers(&message_));
        EXPECT_EQ(message_.password_ok, c.ok);
    }
    g_params.passwd = "";
    fresh();
    // With an empty device password, mail_message_init already sets password_ok.
    EXPECT_EQ(message_.password_ok, 1);  // no device password: nothing to check
    g_params.passwd = saved;
}

// A Subject with a NUL is no command cut short at it: the mail gets the
// help text, as for any other command not understood.
TEST_F(MailBodyTest, ASubjectWithANulIsNoCommand) {
    // A NUL, or the control byte 0x01, in the Subject makes it no command. On failure log_text_n
    // shows the raw header in a readable form.
    for (const std::string& raw : {mime_test_bytes("Subject: cmd: print lp1\0 x\r\n\r\n.\r\n"),
                                   std::string("Subject: cmd: get statuspage\x01\r\n\r\n.\r\n")}) {
        fresh();
        ReaderRun run(session_, &message_, raw);
        ASSERT_EQ(mail_parse_headers(&message_), 1);
        EXPECT_EQ(message_.command, MAIL_CMD_NONE) << log_text_n(raw.data(), raw.size());
    }
    fresh();
    ReaderRun run(session_, &message_, "Subject: cmd: print lp1\r\n\r\n.\r\n");
    ASSERT_EQ(mail_parse_headers(&message_), 1);
    EXPECT_EQ(message_.command, MAIL_CMD_PRINT);
}

// mail_text_line puts each joined line in session_->line, returns its length and -1 at the end,
// and counts lines in text_lines. "sys_contact =3D=\n=\r\nx" decodes "=3D" to "=" and joins two
// soft breaks, one with a bare LF. The sys_name line is 11 + 240 = 251 characters, so only "0123"
// of the joined ten fit in 255, and reader.cut reports the loss.
TEST_F(MailBodyTest, TextLinesJoinSoftLineBreaks) {
    const std::string raw =
        "Subject: cmd: set parameters\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "sys_location = a long=\r\n value=3D1\r\n"
        "sys_contact =3D=\n=\r\nx\r\n"
        "last=\r\n--b\r\n"
        "sys_name = " +
        std::string(240, 'n') + "=\r\n0123456789\r\n.\r\n";
    ReaderRun run(session_, &message_, raw);
    ASSERT_EQ(mail_parse_headers(&message_), 1);
    std::vector<std::string> lines;
    std::vector<int> cut;
    for (int n; (n = mail_text_line(&message_)) >= 0;) {
        EXPECT_EQ(n, static_cast<int>(strlen(session_->line)));
        lines.push_back(session_->line);
        cut.push_back(run.reader.cut);
        EXPECT_EQ(message_.text_lines, static_cast<int>(lines.size()));
    }
    // Without a multipart boundary a line of "--" is text and joined; a
    // joined line keeps at most 255 characters, and says it lost its rest.
    EXPECT_EQ(lines, (std::vector<std::string>{"sys_location = a long value=1", "sys_contact =x",
                                               "last--b",
                                               "sys_name = " + std::string(240, 'n') + "0123"}));
    EXPECT_EQ(cut, (std::vector<int>{0, 0, 0, 1}));
    // Without quoted-printable an "=" at the end is text.
    fresh();
    ReaderRun plain(session_, &message_, "Subject: x\r\n\r\na=\r\nb\r\n.\r\n");
    ASSERT_EQ(mail_parse_headers(&message_), 1);
    ASSERT_EQ(mail_text_line(&message_), 2);
    EXPECT_STREQ(session_->line, "a=");
}

// A soft line break stops only before the part's own boundary line; a line
// that merely begins with "-" is joined.
TEST_F(MailBodyTest, SoftLineBreakStopsOnlyAtTheBoundary) {
    // With boundary bb, "-bb" is plain text and is joined to "a". "  --bb" is a boundary line, as
    // mime_boundary_line allows leading spaces, so "c=" is not joined to it. It then comes back as
    // a line of its own.
    struct Case {
        const char* boundary;  // nullptr: no multipart
        const char* body;
        std::vector<std::string> lines;
    } cases[] = {
        {nullptr,
         "sys_contact = my=\r\n-printer\r\nsys_name = x\r\n.\r\n",
         {"sys_contact = my-printer", "sys_name = x"}},
        {"boundary=bb", "a=\r\n-bb\r\nc=\r\n  --bb\r\n.\r\n", {"a-bb", "c", "  --bb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        fresh();
        ReaderRun run(session_, &message_,
                      std::string("Subject: cmd: set parameters\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n") +
                          c.body);
        ASSERT_EQ(mail_parse_headers(&message_), 1);
        // Pushed after the headers are read, as a replacement for any stack mail_parse_headers
        // built.
        if (c.boundary) boundary(c.boundary);
        std::vector<std::string> lines;
        for (int n; (n = mail_text_line(&message_)) >= 0;) lines.push_back(session_->line);
        EXPECT_EQ(lines, c.lines);
    }
}

// A line cut at 255 characters right after an "=" does not swallow the next
// line as a soft line break would.
TEST_F(MailBodyTest, CutLongLineEndingInEqualsJoinsNothing) {
    // "a = " (4) plus 250 "n" is 254 characters, so the cut at 255 falls right after the "=". The
    // dropped 20 "z" mean that "=" ends nothing, and the next line must stay apart.
    const std::string raw =
        "Subject: cmd: set parameters\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "a = " +
        std::string(250, 'n') + "=" + std::string(20, 'z') + "\r\nsys_name = x\r\n.\r\n";
    ReaderRun run(session_, &message_, raw);
    ASSERT_EQ(mail_parse_headers(&message_), 1);
    std::vector<std::string> lines;
    for (int n; (n = mail_text_line(&message_)) >= 0;) lines.push_back(session_->line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"a = " + std::string(250, 'n') + "=", "sys_name = x"}));
}

// --- Decoders ----------------------------------------------------------------------------------

TEST_F(MailBodyTest, Base64OverEverySplit) {
    // The fixed seed 1 gives the same 200 bytes on every run.
    std::string bytes;
    std::mt19937 rng(1);
    for (int i = 0; i < 200; ++i) bytes += static_cast<char>(rng());
    // The encoded form with line breaks every 60 characters.
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string coded;
    // Encodes three bytes per four characters, with "=" for a missing byte. 200 = 66 × 3 + 2, so
    // the last group ends in one "=".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        coded += alphabet[v >> 18 & 63];
        coded += alphabet[v >> 12 & 63];
        coded += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        coded += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
        // A CR LF follows every 60 characters, so each coded line of 62 bytes holds 45 input
        // bytes.
        if (coded.size() % 62 == 60) coded += "\r\n";
    }
    message_.encoding = MAIL_ENC_BASE64;
    message_.command = MAIL_CMD_PRINT_ATTACHMENT;
    boundary("multipart/mixed; boundary=\"bb\"");
    // The first tail ends the part with a closing boundary whose trailer must not reach the
    // output. The second lets the data simply end.
    for (const std::string& tail :
         {std::string("\r\n--bb--\r\ntrailer\r\n"), std::string("\r\n")}) {
        std::string body = coded + tail;
        for (const auto& pieces : splits(body)) {
            SCOPED_TRACE("pieces " + std::to_string(pieces.size()) + ", first " +
                         std::to_string(pieces[0].size()));
            ASSERT_EQ(decode(pieces), bytes);
        }
    }
}

TEST_F(MailBodyTest, FilterOverEverySplit) {
    struct Case {
        const char* name;
        int command;
        int32_t encoding;
        std::string body, printed;
    };
    // A print keeps CR LF, takes back the line end before the boundary and adds a form feed; a
    // stream adds none. An attachment turns CR LF into LF, keeps a bare CR and keeps its last line
    // end when the data ends. Escapes are decoded only in quoted-printable, in either case of hex;
    // "=G1" stays as written. Bytes held as a possible boundary, a cut escape or a final CR come
    // out unchanged at the end.
    const Case cases[] = {
        {"print: CR LF kept, the line end before the boundary taken back, a form feed",
         MAIL_CMD_PRINT, MAIL_ENC_7BIT, "one\r\ntwo\r\n--bb\r\nnext part\r\n", "one\r\ntwo\f"},
        {"print: the end of the data", MAIL_CMD_PRINT, MAIL_ENC_7BIT, "one\r\ntwo\r\n",
         "one\r\ntwo\f"},
        {"escapes only in quoted-printable", MAIL_CMD_PRINT, MAIL_ENC_7BIT, "a=41 x=1A\r\n",
         "a=41 x=1A\f"},
        {"quoted-printable", MAIL_CMD_PRINT, MAIL_ENC_QP,
         "=3D and =3d, soft=\r\nbreak, =4a=4A\r\nbad =G1 =\r\n--bb--\r\n",
         "= and =, softbreak, JJ\r\nbad =G1 \f"},
        {"another dash line is text", MAIL_CMD_PRINT, MAIL_ENC_7BIT,
         "--b\r\n--bx\r\n- x\r\n--\r\n--bb\r\n", "--b\r\n--bx\r\n- x\r\n--\f"},
        {"stream: the line end before the boundary taken back, no form feed", MAIL_CMD_STREAM,
         MAIL_ENC_8BIT, "x\r\n\r\n--bb", "x\r\n"},
        {"an attachment: CR LF becomes LF, the last line end stays", MAIL_CMD_PRINT_ATTACHMENT,
         MAIL_ENC_8BIT, "a\r\nb\rc\r\n", "a\nb\rc\n"},
        {"an attachment ended by a boundary", MAIL_CMD_PRINT_ATTACHMENT, MAIL_ENC_NONE,
         "a\r\n\r\n--bb\r\n", "a\n"},
        {"held characters at the end of the data", MAIL_CMD_PRINT_ATTACHMENT, MAIL_ENC_QP,
         "x\r\n--b", "x\n--b"},
        {"an escape cut by the end", MAIL_CMD_PRINT_ATTACHMENT, MAIL_ENC_QP, "x=4", "x=4"},
        {"a CR at the end", MAIL_CMD_PRINT_ATTACHMENT, MAIL_ENC_8BIT, "x\r", "x\r"},
    };
    // One boundary serves every case; decode() resets the filter state for each split.
    boundary("multipart/mixed; boundary=bb");
    for (const Case& c : cases) {
        message_.command = static_cast<uint8_t>(c.command);
        message_.encoding = c.encoding;
        for (const auto& pieces : splits(c.body)) {
            SCOPED_TRACE(std::string(c.name) + ", pieces " + std::to_string(pieces.size()) +
                         ", first " + std::to_string(pieces[0].size()));
            ASSERT_EQ(decode(pieces), c.printed);
        }
    }
}

TEST_F(MailBodyTest, LongBoundaryHeldAcrossChunks) {
    // 127 characters is the longest boundary mime_push_boundary accepts.
    std::string b(127, 'q');
    boundary(("multipart/mixed; boundary=" + b).c_str());
    message_.command = MAIL_CMD_PRINT;
    message_.encoding = MAIL_ENC_7BIT;
    // A line that matches all but the boundary's last character is text.
    std::string body = "t\r\n--" + b.substr(0, 126) + "x\r\n--" + b + "\r\n";
    for (const auto& pieces : splits(body))
        ASSERT_EQ(decode(pieces), "t\r\n--" + b.substr(0, 126) + "x\f");
}

// mail_qp_hex decodes in place and updates n. A cut or non-hex escape returns 0 and is left as
// written. An empty text returns 1.
TEST(MailQuotedPrintable, Hex) {
    struct Case {
        const char* in;
        const char* out;
        int ok;
    };
    const Case cases[] = {
        {"sys_name=3Dx", "sys_name=x", 1},
        {"a=4a=4A", "aJJ", 1},
        {"a=4", "a=4", 0},
        {"a=", "a=", 0},
        {"=zz", "=zz", 0},
        {"", "", 1},
    };
    for (const Case& c : cases) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        int n = static_cast<int>(strlen(buf));
        EXPECT_EQ(mail_qp_hex(buf, &n), c.ok) << c.in;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.out) << c.in;
    }
}

// --- Subject -------------------------------------------------------------------------------------

TEST(MailSubject, Grammar) {
    struct Case {
        const char* subject;
        int command;
        int ack;
        int printer;
    };
    // A subject must begin with "cmd:", in any case; "Re:" marks a reply. Words may be split by
    // spaces, tabs or "/", and a command word must match whole. printer counts from 0, so lp3 is 2
    // and lp5 is 4. After the first unknown word the rest is ignored, including a later ack. A
    // second command word, a second "cmd:" or a control byte gives no command.
    const Case cases[] = {
        {"cmd: print lp3 ack", MAIL_CMD_PRINT, 1, 2},
        {"CMD: GET STATUSPAGE", MAIL_CMD_STATUSPAGE, 0, 0},
        {"Re: cmd: print", MAIL_CMD_REPLY, 0, 0},
        {"hello", MAIL_CMD_NONE, 0, 0},
        {"", MAIL_CMD_NONE, 0, 0},
        {"cmd:", MAIL_CMD_NONE, 0, 0},
        {"cmd: get pagecounter lp2", MAIL_CMD_PAGECOUNTER, 0, 1},
        {"cmd: get servicepage", MAIL_CMD_SERVICEPAGE, 0, 0},
        {"cmd: get parameters", MAIL_CMD_PARAMETERS, 0, 0},
        {"cmd: get hidden", MAIL_CMD_HIDDEN, 0, 0},
        {"cmd: get jobhistory", MAIL_CMD_JOBHISTORY, 0, 0},
        {"cmd: get", MAIL_CMD_NONE, 0, 0},
        {"cmd: get printa", MAIL_CMD_NONE, 0, 0},
        {"cmd: set parameters", MAIL_CMD_SET_PARAMETERS, 0, 0},
        {"cmd: update ps ack", MAIL_CMD_UPDATE, 1, 0},
        {"cmd: clean mailqueue", MAIL_CMD_CLEAN, 0, 0},
        {"cmd: osva stream", MAIL_CMD_STREAM, 0, 0},
        {"cmd: osva streama", MAIL_CMD_STREAM_ATTACHMENT, 0, 0},
        {"cmd: print", MAIL_CMD_PRINT, 0, 0},
        {"cmd: print my letter", MAIL_CMD_PRINT, 0, 0},
        {"cmd: print attachment lp5", MAIL_CMD_PRINT_ATTACHMENT, 0, 4},
        {"cmd: printa", MAIL_CMD_PRINT_ATTACHMENT, 0, 0},
        {"cmd: print get", MAIL_CMD_NONE, 0, 0},
        {"cmd: print\tlp2", MAIL_CMD_PRINT, 0, 1},
        {"cmd: print lp2 \x01", MAIL_CMD_NONE, 0, 0},
        {"cmd: get statuspage\x7F", MAIL_CMD_NONE, 0, 0},
        {"cmd:\tprint \t  lp2\t", MAIL_CMD_PRINT, 0, 1},
        {"cmd: print/lp2/ack", MAIL_CMD_PRINT, 1, 1},
        {"cmd: print cmd: get statuspage", MAIL_CMD_NONE, 0, 0},
        {"cmd: get statuspage cmd:", MAIL_CMD_NONE, 0, 0},
        {"cmd: get statuspage for the office ack", MAIL_CMD_STATUSPAGE, 0, 0},
        {"ack lp2 cmd: print", MAIL_CMD_NONE, 0, 0},
        {"cmd: printer", MAIL_CMD_NONE, 0, 0},
        {"cmd: help", MAIL_CMD_NONE, 0, 0},
        {"cmd: lp6 print", MAIL_CMD_NONE, 0, 0},
        // A printer beyond lp5 is an unknown word: it ends the command, which
        // prints on lp1 and asks for no reply.
        {"cmd: printa lp6 ack", MAIL_CMD_PRINT_ATTACHMENT, 0, 0},
    };
    for (const Case& c : cases) {
        MailMessage m;
        // The returned value is the command and must equal m.command's meaning in each case.
        int n = mail_command_parse(&m, c.subject, static_cast<int>(strlen(c.subject)));
        EXPECT_EQ(n, c.command) << c.subject;
        EXPECT_EQ(m.ack, c.ack) << c.subject;
        EXPECT_EQ(m.printer, c.printer) << c.subject;
    }
}

// --- Texts
// -----------------------------------------------------------------------------------------

TEST(MailTexts, HelpTextIsExact) {
    // The help text's exact length is fixed at 2079. Every LF must follow a CR and every CR must
    // precede an LF.
    ASSERT_EQ(g_mail_help_length, 2079);
    ASSERT_EQ(strlen(g_mail_help_text), 2079u);
    std::string t(g_mail_help_text);
    // Every line, the empty ones too, ends with CR LF.
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') {
            EXPECT_EQ(t[i - 1], '\r') << i;
        }
        if (t[i] == '\r') {
            EXPECT_EQ(t[i + 1], '\n') << i;
        }
    }
    EXPECT_NE(t.find("\r\n            \"printa\"            same as \"print attachment\r\n"),
              std::string::npos);
    EXPECT_NE(t.find("must be as follows: \r\n\r\n                            password: "),
              std::string::npos);
}

TEST(MailTexts, FirmwareReplies) {
    uint8_t good[IMAGE_HEADER_SIZE], other[IMAGE_HEADER_SIZE];
    // One header carries the expected type and the other a different type value, to show how
    // mail_update_code treats an image of another type.
    image_header_init(good, IMAGE_MAGIC, IMAGE_TYPE);
    image_header_init(other, IMAGE_MAGIC, 0x7773);
    struct Case {
        const uint8_t* header;
        int code;
        const char* text;  // nullptr: success
    };
    const Case cases[] = {
        {good, 0, nullptr},
        {other, 0,
         "0x00ff\r\n  Error message:\"firmware update failed, the firmware was "
         "incompatible?!\""},
        {nullptr, 0, "0x00ff"},
        {nullptr, 13, "0x000d\r\n  Error message:\"save download failed\""},
        {nullptr, 100, "0x0064\r\n  Error message:\"opening flash memory failed\""},
        {nullptr, 101,
         "0x0065\r\n  Error message:\"no firmware file found within your mail. Probably wrong "
         "MIME type.\""},
        {nullptr, 255, "0x00ff\r\n  Error message:\"incompatible/wrong firmware id\""},
        {nullptr, 12,
         "0x000c\r\n  Error message:\"download failed, please update again without "
         "restarting the printserver!\""},
    };
    for (const Case& c : cases) {
        char body[1024];
        // A zero code means success. Any other code is shown as 0x with four hex digits, so 13
        // reads 0x000d and 100 reads 0x0064.
        int code = mail_update_code(c.header, c.code);
        EXPECT_EQ(code == 0, c.text == nullptr) << c.code;
        int n = mail_update_text(body, sizeof body, code);
        std::string t(body, static_cast<size_t>(n));
        if (!c.text) {
            EXPECT_EQ(t, "\r\n  Your firmware update is successfully done.\r\n");
            continue;
        }
        // Every failure text starts with the same lines and names the code, and it always asks to
        // check the attached file.
        EXPECT_EQ(t.rfind("\r\n  Your firmware update failed.\r\n  Error code   :", 0), 0u) << t;
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
        EXPECT_NE(t.find("Please verify that you have attached the correct firmware file."),
                  std::string::npos);
    }
    // A small buffer is never overrun.
    char small[20];
    // A 20-byte buffer takes 19 characters and the NUL, so the text is cut and never overruns.
    EXPECT_EQ(mail_update_text(small, sizeof small, 101), 19);
}

}  // namespace
