// The mail transport: POP3 lines and lists read from a loopback peer that
// sends its bytes in pieces, the message of send_mail byte for byte, the
// APOP digest and the status block.
#include "services/mail/mail.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "services/job_table.h"
#include "services/mail/commands.h"
#include "services/mail/mime.h"
#include "tests/unit/conn_test_util.h"

namespace {

using conn_test::ConnFixture;

// Sends the whole string from the peer end in one send call and fails the test if fewer bytes went
// out; an empty piece is skipped, since there is nothing to send.
void mail_peer_send(int fd, const std::string& s) {
    if (s.empty()) return;
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

// Collects, without blocking, every byte the task has already written to the peer; MSG_DONTWAIT
// makes recv stop as soon as nothing more is queued, so only bytes that have arrived are returned.
std::string peer_received(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// What a task did over the POP3 link.
struct TaskRun {
    // Values the task body pushes in order; each test compares the whole vector at once.
    std::vector<int> results;
    // Set only after the body has returned, so the test can wait on it and tell a finished body
    // from a stuck one.
    bool done = false;
};
TaskRun g_mail_run;
// The body is handed over through a global because task_create takes a plain function with two
// intptr_t arguments; the capture-less lambdas the tests pass convert to this pointer.
void (*g_body)();

// Task entry: runs the current body, marks the run done, then ends the task; done must be set
// before task_exit, as nothing after that call is relied on.
void run_task(intptr_t, intptr_t) {
    g_body();
    g_mail_run.done = true;
    task_exit();
}

// The message data as the reader gives it out, and the reply after it.
std::string g_message;

// Every test starts with a reset session holding a fresh Pop3List, and loops over cuts call
// TearDown then SetUp between runs so that each run gets a new link and an empty list.
class MailLinkTest : public ConnFixture {
  protected:
    void SetUp() override {
        ConnFixture::SetUp();
        // The session is reset before the list is allocated; the other order would lose the new
        // list pointer.
        g_mail = MailSession{};
        g_mail.list = new Pop3List;
        g_mail_run = TaskRun{};
    }
    void TearDown() override {
        delete g_mail.list;
        g_mail.list = nullptr;
        // The pending buffer is released before the link is reset, otherwise assigning MailLink{}
        // would drop its pointer unreleased.
        buf_release(&g_mail.pop3.pending);
        g_mail.pop3 = MailLink{};
        ConnFixture::TearDown();
    }
    // Runs body in a task over a POP3 link whose peer sends the pieces one
    // after another, each once the task has taken the one before.
    int run(void (*body)(), const std::vector<std::string>& pieces) {
        int peer = -1;
        // tcp_pair gives the task's end of a loopback connection and stores the other end in peer.
        g_mail.pop3.conn = tcp_pair(&peer);
        g_mail.pop3.reply_ticks = 100;
        g_body = body;
        task_create(run_task, 0, 0, 0, "EMail");
        for (const std::string& p : pieces) {
            // Waiting for the task to go idle before each piece makes it read the earlier piece
            // alone, so the cut really falls between two reads.
            settle_idle();
            mail_peer_send(peer, p);
        }
        // Waits until the body has returned; the check after it records a failure if it never did.
        settle([] { return g_mail_run.done; });
        EXPECT_TRUE(g_mail_run.done);
        // The peer end is returned so a test can read what the task sent.
        return peer;
    }
    // Runs body once for every cut of text into two pieces, on a fresh link
    // each time; each run must give the message and results.
    void run_every_cut(const std::string& text, void (*body)(), const std::string& message,
                       const std::vector<int>& results) {
        // Cuts run from 1 to size minus 1, so neither piece is empty; a 10-byte text gives 9 runs.
        for (size_t cut = 1; cut < text.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            // g_message is global and would otherwise keep the previous run's text.
            g_message.clear();
            run(body, {text.substr(0, cut), text.substr(cut)});
            EXPECT_EQ(g_message, message);
            EXPECT_EQ(g_mail_run.results, results);
            TearDown();
            SetUp();
        }
    }
};

// --- POP3 status lines --------------------------------------------------------------

TEST_F(MailLinkTest, StatusLinesSplitAnywhere) {
    // Three replies: a greeting with a timestamp, an error line and a bare "+OK".
    const std::string text = "+OK POP3 ready <1.2@x>\r\n-ERR no such user\r\n+OK\r\n";
    for (size_t cut = 1; cut < text.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        run(
            [] {
                for (int i = 0; i < 3; ++i)
                    g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
            },
            {text.substr(0, cut), text.substr(cut)});
        // Each cut must give the same results: 0 for the two "+OK" lines and -2 for the "-ERR"
        // line.
        EXPECT_EQ(g_mail_run.results, (std::vector<int>{0, -2, 0}));
        TearDown();
        SetUp();
    }
}

TEST_F(MailLinkTest, LongLineIsReadInPieces) {
    // One line of 300 characters, then a reply that must still be read as its own line.
    std::string text = std::string(300, 'x') + "\r\n+OK\r\n";
    run(
        [] {
            g_mail_run.results.push_back(mail_read_line(&g_mail.pop3, nullptr));
            g_mail_run.results.push_back(mail_read_line(&g_mail.pop3, nullptr));
            g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
        },
        {text});
    // The long line comes back as 255 characters and then the remaining 45 (255 + 45 = 300), and
    // the "+OK" after it is still read as a reply.
    EXPECT_EQ(g_mail_run.results, (std::vector<int>{255, 45, 0}));
}

TEST_F(MailLinkTest, ReadLineKeepsToItsBudget) {
    run(
        [] {
            // "abcd\r\n" is exactly 6 bytes, so the first line returns 4 and brings the budget to
            // 0, and the second read returns -1 without taking anything.
            int32_t budget = 6;
            g_mail_run.results.push_back(mail_read_line(&g_mail.pop3, &budget));
            g_mail_run.results.push_back(mail_read_line(&g_mail.pop3, &budget));
            g_mail_run.results.push_back(budget);
        },
        {"abcd\r\n", "efgh\r\n"});
    // The second line is never read: the budget was used up by the first.
    EXPECT_EQ(g_mail_run.results, (std::vector<int>{4, -1, 0}));
}

// --- LIST ----------------------------------------------------------------------------

struct ListCase {
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char* name;
    std::string answer;  // the lines after "+OK", before "."
    // How many entries the list must hold after parsing.
    int entries;
    // Size of the first kept entry; only checked when entries is above 0.
    int first_size;
};

// Builds LIST lines "i 100+i"; numbered(1, 2) gives "1 101\r\n2 102\r\n", so the first size is
// 101.
std::string numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i)
        s += std::to_string(i) + " " + std::to_string(100 + i) + "\r\n";
    return s;
}

// Each case is one limit of the parser: at most 64 entries are kept, and a size of 0, a number
// above INT_MAX or a line that is not two numbers stops the taking of entries, while INT_MAX
// itself is accepted.
const std::vector<ListCase>& list_cases() {
    static const std::vector<ListCase> cases = {
        {"65 entries: the first 64 are kept", numbered(1, 65), 64, 101},
        {"a size of 0 ends the list", numbered(1, 2) + "3 0\r\n" + numbered(4, 5), 2, 101},
        {"a number past INT_MAX ends the list",
         numbered(1, 1) + "2 2147483648\r\n" + numbered(3, 4), 1, 101},
        {"a line that is not two numbers ends the list", "x y\r\n" + numbered(1, 3), 0, 0},
        {"INT_MAX itself is a size", "1 2147483647\r\n", 1, INT_MAX},
    };
    return cases;
}

TEST_F(MailLinkTest, ListIsReadToItsEnd) {
    for (const ListCase& c : list_cases()) {
        SCOPED_TRACE(c.name);
        // The "+OK next" after the list shows the parser read up to the "." line even in the cases
        // where it stopped taking entries early.
        std::string text = "+OK\r\n" + c.answer + ".\r\n+OK next\r\n";
        // Every list arrives in pieces of 7 bytes.
        std::vector<std::string> pieces;
        for (size_t i = 0; i < text.size(); i += 7) pieces.push_back(text.substr(i, 7));
        run(
            [] {
                g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
                g_mail_run.results.push_back(pop3_list_parse(&g_mail, &g_mail.pop3));
                g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
            },
            pieces);
        // The parser returns 1 in every case, including those that end the list early.
        EXPECT_EQ(g_mail_run.results, (std::vector<int>{0, 1, 0}));
        EXPECT_EQ(g_mail.list->count, c.entries);
        if (c.entries > 0) {
            EXPECT_EQ(g_mail.list->entries[0].size, c.first_size);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(MailLinkTest, CleanQueueDeletesOnlyAfterTheWholeList) {
    // With clean_queue set, the parsed messages are deleted on the server.
    g_mail.clean_queue = 1;
    int peer = run([] { g_mail_run.results.push_back(pop3_list_parse(&g_mail, &g_mail.pop3)); },
                   {"1 10\r\n2 20\r\n", ".\r\n", "+OK\r\n+OK\r\n"});
    EXPECT_EQ(g_mail_run.results, (std::vector<int>{1}));
    // Both DELE commands went out in list order, and only after the "." line had been read.
    EXPECT_EQ(peer_received(peer), "DELE 1\r\nDELE 2\r\n");
    EXPECT_EQ(g_mail.fetched, 2);
    // The two entries count as fetched and the list is left empty afterwards.
    EXPECT_EQ(g_mail.list->count, 0);
}

// --- A message through processing ------------------------------------------------

std::string g_printed;
// Printer operations for the job table: every entry returns success, and the one given a BufDesc
// appends its bytes to g_printed and releases the buffer, so a test can compare what was printed.
const JobLpOps g_mail_lp_ops = {
    [](int, int, int) { return 1; },
    [](int, BufDesc* d) {
        g_printed.append(reinterpret_cast<const char*>(d->data), static_cast<size_t>(d->length));
        buf_release(d);
        return 1;
    },
    [](int, int) { return 1; },
    [](int lp) { return lp; },
    nullptr,
};

// The dot line gives up its leading dot ("..b" becomes ".b", ".\rc" becomes "\rc", ".x" becomes
// "x"), only ".\r\n" ends the message, and reader.failed and the next reply must both come out 0.
TEST_F(MailLinkTest, ReaderUnstuffsAMessageSplitAnywhere) {
    // A dot line, a stuffed dot, "." and CR followed by text, and the end
    // line with the next reply behind it.
    run_every_cut("a\r\n..b\r\n.\rc\r\n.x\r\n.\r\n+OK next\r\n",
                  [] {
                      MailReader reader;
                      reader.link = &g_mail.pop3;
                      BufDesc chunk;
                      // Takes chunks until the end line; each chunk is copied and then released by
                      // the caller.
                      while (mail_reader_take(&reader, &chunk)) {
                          g_message.append(reinterpret_cast<const char*>(chunk.data),
                                           static_cast<size_t>(chunk.length));
                          buf_release(&chunk);
                      }
                      g_mail_run.results.push_back(reader.failed);
                      g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
                  },
                  "a\r\n.b\r\n\rc\r\nx\r\n", {0, 0});
}

// The same message in three pieces, cut at every two places, read by lines
// or by chunks.
bool g_by_line;

// Every pair of cuts with c1 < c2 gives three non-empty pieces; the text adds a ".\r\r\n" line, a
// dot before a lone CR.
TEST_F(MailLinkTest, ReaderUnstuffsAMessageInThreePiecesByLineOrChunk) {
    const std::string text = "a\r\n..b\r\n.\rc\r\n.\r\r\n.x\r\n.\r\n+OK next\r\n";
    for (size_t c1 = 1; c1 < text.size(); ++c1)
        for (size_t c2 = c1 + 1; c2 < text.size(); ++c2) {
            SCOPED_TRACE(std::to_string(c1) + "," + std::to_string(c2));
            g_message.clear();
            // Alternating on the parity of c1 + c2 spreads both reading modes over all kinds of
            // cuts.
            g_by_line = (c1 + c2) % 2;
            run(
                [] {
                    MailReader reader;
                    reader.link = &g_mail.pop3;
                    if (g_by_line) {
                        // In line mode each line arrives in g_mail.line without its CRLF, so
                        // ".\r\r\n" gives the line "\r".
                        while (mail_reader_line(&reader, &g_mail) >= 0)
                            g_message += std::string(g_mail.line) + "|";
                    } else {
                        BufDesc chunk;
                        while (mail_reader_take(&reader, &chunk)) {
                            g_message.append(reinterpret_cast<const char*>(chunk.data),
                                             static_cast<size_t>(chunk.length));
                            buf_release(&chunk);
                        }
                    }
                    // Whatever reader.data still holds is released once reading ends, in either
                    // mode.
                    buf_release(&reader.data);
                    g_mail_run.results.push_back(reader.failed);
                    g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
                },
                {text.substr(0, c1), text.substr(c1, c2 - c1), text.substr(c2)});
            // Both modes unstuff the same way; only the line ends differ.
            EXPECT_EQ(g_message, g_by_line ? "a|.b|\rc|\r|x|" : "a\r\n.b\r\n\rc\r\n\r\r\nx\r\n");
            EXPECT_EQ(g_mail_run.results, (std::vector<int>{0, 0}));
            TearDown();
            SetUp();
        }
}

// The look-ahead of a soft line break finds the boundary line wherever the
// chunks of the message end.
TEST_F(MailLinkTest, SoftLineBreakBeforeABoundarySplitAnywhere) {
    // "a=" must not be joined to "--bb", because the next line is the boundary, whereas "c=" and
    // "-x=" are joined across a line that only starts with '-', giving "c-x".
    run_every_cut("a=\r\n--bb\r\nc=\r\n-x=\r\n\r\n.\r\n+OK next\r\n",
                  [] {
                      MailReader reader;
                      reader.link = &g_mail.pop3;
                      MailMessage message;
                      mail_message_init(&message, &g_mail, 1, 100);
                      message.reader = &reader;
                      // Quoted-printable makes a trailing "=" a soft line break.
                      message.encoding = MAIL_ENC_QP;
                      // Registers the boundary "bb" so that the line "--bb" is recognised as one.
                      mime_push_boundary(&g_mail.mime, "multipart/mixed; boundary=bb");
                      while (mail_text_line(&message) >= 0)
                          g_message += std::string(g_mail.line) + "|";
                      buf_release(&reader.data);
                      g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
                  },
                  "a|--bb|c-x|", {0});
}

TEST_F(MailLinkTest, MessageCutShortAbortsItsJob) {
    // The job table is loaded with the collecting printer operations; both are put back at the end
    // of the test.
    g_job_lp_ops = &g_mail_lp_ops;
    job_table_load();
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut short");
        g_printed.clear();
        // One RETR answer whose From gives the job's user and host and whose Subject holds a
        // command; only the whole case gets the end line and a next reply.
        std::string text =
            "+OK\r\nFrom: Ann <ann@example.com>\r\nSubject: cmd: print\r\n\r\nhello\r\n..dot\r\n";
        if (whole) text += ".\r\n+OK next\r\n";
        int peer = -1;
        g_mail.pop3.conn = tcp_pair(&peer);
        g_mail.pop3.reply_ticks = 100;
        g_body = [] {
            Pop3Entry e{1, 50, 0};
            g_mail_run.results.push_back(pop3_retrieve(&g_mail, &e));
            g_mail_run.results.push_back(e.state);
            // What followed the message is the next reply's.
            g_mail_run.results.push_back(mail_command(&g_mail.pop3, nullptr, "+OK"));
        };
        task_create(run_task, 0, 0, 0, "EMail");
        // The whole answer is sent at once; in the short case the reader then waits for bytes that
        // never come.
        mail_peer_send(peer, text);
        settle_idle();
        // Ticks let the reader's reply time run out in the short case; 1000 is the upper bound on
        // ticks.
        for (int i = 0; i < 1000 && !g_mail_run.done; ++i) tick();
        ASSERT_TRUE(g_mail_run.done);
        // Only the RETR command was sent, in both cases.
        EXPECT_EQ(peer_received(peer), "RETR 1\r\n");
        // The body is printed unstuffed and ended with a form feed, whether or not the message was
        // complete.
        EXPECT_EQ(g_printed, "hello\r\n.dot\f");
        // The first job in the job list is the one made from this message.
        PrintJob* job = job_of(job_list()->next);
        EXPECT_EQ(std::string(job->user), "ann");
        EXPECT_EQ(std::string(job->host), "example.com");
        if (whole) {
            // A complete message: retrieve gives 1, the entry's state becomes MAIL_CMD_PRINT and
            // "+OK next" is read as a reply.
            EXPECT_EQ(g_mail_run.results, (std::vector<int>{1, MAIL_CMD_PRINT, 0}));
            EXPECT_EQ(job->state, JOB_COMPLETED);
            EXPECT_EQ(g_mail.pop3_error, MAIL_OK);
        } else {
            // Out of step with the server: no command is taken from it.
            EXPECT_EQ(g_mail_run.results, (std::vector<int>{-1, 0, -1}));
            EXPECT_EQ(job->state, JOB_ABORTED);
            EXPECT_EQ(g_mail.pop3_error, MAIL_ERR_SCAN);
        }
        TearDown();
        SetUp();
    }
    job_table_reset();
    g_job_lp_ops = &g_job_lp_default;
}

// --- APOP ----------------------------------------------------------------------------

TEST(ApopDigest, GreetingTimestamps) {
    // 32 hex digits, CR, LF and the closing NUL fill the 35 bytes.
    char out[35];
    // The greeting and secret of the POP3 standard's example; the digest as
    // Python's hashlib computes it.
    ASSERT_EQ(
        apop_digest("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>", "tanstaafl", out),
        1);
    EXPECT_STREQ(out, "a6f0dd348916c9ee9539661f94c75203\r\n");
    // A greeting without a timestamp in angle brackets gives no digest.
    EXPECT_EQ(apop_digest("+OK POP3 server ready", "x", out), 0);
    EXPECT_EQ(apop_digest("+OK ready <1.2@x>", "x", out), 0);  // 7 characters: too short
    // Without an opening '<' there is no timestamp either.
    EXPECT_EQ(apop_digest("+OK ready 1.2@example>", "x", out), 0);
}

// --- The message -----------------------------------------------------------------------

std::string encoded(const char* subject, const char* body, const char* attachment) {
    // Builds the raw message and then encodes it for sending; the encoded text is returned as a
    // string and both buffers are freed.
    MailText raw, data;
    mail_build_message(&raw, "ops@example.com", "printer", 7, "example.com", subject,
                       strlen(subject), body, strlen(body), attachment);
    EXPECT_EQ(mail_data_encode(&data, raw.data, raw.length), 1);
    std::string s(data.data, data.length);
    mail_text_free(&raw);
    mail_text_free(&data);
    return s;
}

// Each test sets the signature in g_params; it is saved and put back so other tests see the old
// value.
class MailMessage : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = g_params.nf_smtp_sign;
        g_params.nf_smtp_sign = "Front desk printer";
    }
    void TearDown() override { g_params.nf_smtp_sign = saved_; }
    const char* saved_ = nullptr;
};

TEST_F(MailMessage, PlainText) {
    // The body's LF becomes CRLF, the signature follows a "--" line, and the message ends with
    // blank lines and the "." line.
    EXPECT_EQ(encoded("paper out", "lp1 is out of paper\n", nullptr),
              "To: ops@example.com\r\n"
              "From: printer <printer@example.com>\r\n"
              "Subject: paper out\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\n"
              "lp1 is out of paper\r\n"
              "--\r\nFront desk printer\r\n"
              "\r\n\r\n.\r\n");
}

TEST_F(MailMessage, AttachmentCarriesTheBodyInBase64Lines) {
    // 100 bytes of 'a' make 45 + 45 + 10 bytes, so two base64 lines of 60 characters and a last
    // one of 16 with padding.
    std::string body(100, 'a');
    std::string got = encoded("history", body.c_str(), "jobs.txt");
    std::string line;
    for (int i = 0; i < 15; ++i) line += "YWFh";  // "aaa"
    // With an attachment the body text goes only into the base64 part, and the text part holds
    // only the signature.
    std::string expected =
        "To: ops@example.com\r\n"
        "From: printer <printer@example.com>\r\n"
        "Subject: history\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed;\r\n"
        " boundary=\"------------000706060801030302000901\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n\r\n"
        "--------------000706060801030302000901\r\n"
        "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\n"
        "--\r\nFront desk printer\r\n"
        "--------------000706060801030302000901\r\n"
        "Content-Type: text/plain;\r\n name=jobs.txt\r\n charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: inline;\r\n filename=\"jobs.txt\"\r\n\r\n" +
        line + "\r\n" + line + "\r\n" + "YWFhYWFhYWFhYQ==" +
        "\r\n--------------000706060801030302000901--\r\n"
        "\r\n\r\n.\r\n";
    EXPECT_EQ(got, expected);
}

TEST_F(MailMessage, LongSubjectIsWhole) {
    // A subject of 2032 characters must appear whole on one line, and the message must still end
    // with its "." line.
    std::string subject(2032, 's');
    std::string got = encoded(subject.c_str(), "x", nullptr);
    EXPECT_NE(got.find("Subject: " + subject + "\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 5), "\r\n.\r\n");
}

TEST_F(MailMessage, DotsAreStuffedAndLineEndsAreCrLf) {
    g_params.nf_smtp_sign = "a\n.\nb";
    // Line ends in both the body and the signature become CRLF, a lone CR included ("end\r." gives
    // "end" and ".."), and each line starting with a dot gets one more dot.
    std::string got = encoded("s", ".\n..x\r\nend\r.", nullptr);
    EXPECT_NE(got.find("\r\n\r\n..\r\n...x\r\nend\r\n..\r\n--\r\na\r\n..\r\nb\r\n"),
              std::string::npos)
        << got;
    // The only line of one "." is the last.
    EXPECT_EQ(got.find("\r\n.\r\n"), got.size() - 5);
}

TEST_F(MailMessage, PeerTextsAddNoHeaderLines) {
    // Each CR and LF in the subject becomes a space, so "job\r\nBcc: x@y" stays on the Subject
    // line as "job  Bcc: x@y".
    std::string got = encoded("job\r\nBcc: x@y", "body", nullptr);
    EXPECT_NE(got.find("Subject: job  Bcc: x@y\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("\r\nBcc:"), std::string::npos);
}

TEST(MailAddress, PlainAddressesOnly) {
    // Only an address with an '@' and no spaces, angle brackets, CR or LF is valid, and the empty
    // string is not.
    EXPECT_EQ(mail_address_valid("ops@example.com", 64), 1);
    EXPECT_EQ(mail_address_valid("ops.example.com", 64), 0);
    EXPECT_EQ(mail_address_valid("ops@example.com>\r\nRCPT TO:<x@y", 64), 0);
    EXPECT_EQ(mail_address_valid("a b@c", 64), 0);
    EXPECT_EQ(mail_address_valid("<a@b>", 64), 0);
    EXPECT_EQ(mail_address_valid("", 64), 0);
    // 62 'a' plus "@b" is 64 characters, which is rejected with a limit of 64.
    EXPECT_EQ(mail_address_valid((std::string(62, 'a') + "@b").c_str(), 64), 0);  // does not fit
}

// --- The status block -------------------------------------------------------------------

TEST(MailStatusBlock, BothForms) {
    // nf_pop3 is put back at the end of the test.
    uint8_t saved = g_params.nf_pop3;
    g_params.nf_pop3 = 1;
    g_mail = MailSession{};
    g_mail.pop3_state = MAIL_WORKING;
    g_mail.pop3_error = MAIL_ERR_PASS;
    g_mail.fetched = 3;
    g_mail.smtp_state = MAIL_CONNECTED;
    g_mail.sent = 2;
    snprintf(g_mail.pop3_tls, sizeof g_mail.pop3_tls, "TLS_AES_256_GCM_SHA384 TLSv1.3");
    char buf[4096];
    // Form 2 gives HTML table rows, and the block ends with "<HR>".
    int n = mail_status_block(buf, sizeof buf, 2);
    std::string html(buf, static_cast<size_t>(n));
    for (const char* row :
         {"<TR><TD>POP3 status<TD>Working</TR>\n", "<TR><TD>Mails fetched<TD>3</TR>\n",
          "<TR><TD>Last POP3 error<TD>Password failed</TR>\n",
          "<TR><TD>POP3 SSL/TLS information<TD>TLS_AES_256_GCM_SHA384 TLSv1.3</TR>\n",
          "<TR><TD>SMTP status<TD>TCP connect done</TR>\n", "<TR><TD>Mails sent<TD>2</TR>\n",
          "<TR><TD>Last SMTP error<TD>No error</TR>\n"})
        EXPECT_NE(html.find(row), std::string::npos) << row;
    // No SMTP SSL row appears when only the POP3 TLS text has been set.
    EXPECT_EQ(html.find("SMTP SSL"), std::string::npos);
    EXPECT_EQ(html.substr(html.size() - 4), "<HR>");

    // Form 0 is plain text under a "Mail" heading.
    n = mail_status_block(buf, sizeof buf, 0);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(text.substr(0, 5), "Mail\n");
    // Rebuilds one text row: two spaces, the label padded with blanks, a colon, five spaces and
    // the value; the blank counts used below pad each label to 25 columns, for example 10 + 15 for
    // "MAIL state".
    auto line = [](const char* label, int blanks, const char* value) {
        return std::string("  ") + label + std::string(static_cast<size_t>(blanks), ' ') + ":" +
               std::string(5, ' ') + value + "\n";
    };
    EXPECT_NE(text.find(line("MAIL state", 15, "Working")), std::string::npos) << text;
    EXPECT_NE(text.find(line("MAIL last error", 10, "Password failed")), std::string::npos);
    EXPECT_NE(text.find(line("Replies sent", 13, "2")), std::string::npos);
    // Form 1 writes nothing and returns 0.
    EXPECT_EQ(mail_status_block(buf, sizeof buf, 1), 0);

    // A small buffer is never overrun.
    char small[40];
    // With 40 bytes the returned length stays under 40.
    EXPECT_LT(mail_status_block(small, sizeof small, 2), 40);
    g_params.nf_pop3 = 0;
    n = mail_status_block(buf, sizeof buf, 0);
    // With POP3 off the text form is only the heading and "not active".
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "Mail\n  not active\n\n");
    g_params.nf_pop3 = saved;
    // g_mail is reset so the values set here do not reach other tests.
    g_mail = MailSession{};
}

}  // namespace
