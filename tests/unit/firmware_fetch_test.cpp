// The firmware fetch's reply parsing: the HTTP head split anywhere across
// reads, the numbers of the FTP passive reply, an FTP reply line split
// across reads, the anonymous password, and the image feed of a sender that
// keeps its connection open.
#include "services/firmware_fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/conn_io.h"
#include "core/firmware_image.h"
#include "core/param_store.h"
#include "core/product.h"
#include "core/stream.h"
#include "tests/unit/conn_test_util.h"

namespace {

// Feeds text in pieces of `piece` bytes: the scan's end result and the body
// it found.
int scan(const std::string& text, size_t piece, std::string* body) {
    // The head is static, but its have count is reset on each call, so every scan starts from an
    // empty head; scanning stops at the first piece whose result is nonzero.
    static FetchHead head;
    head.have = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        auto* p = reinterpret_cast<const uint8_t*>(text.data() + at);
        int body_at = -1;
        int r = fetch_head_scan(&head, p, static_cast<int>(n), &body_at);
        // A result of 1 comes with body_at, an offset into the current piece, so the body is the
        // rest of the text from at + body_at.
        if (r == 1) {
            EXPECT_TRUE(body_at >= 0 && static_cast<size_t>(body_at) <= n);
            *body = text.substr(at + static_cast<size_t>(body_at));
        }
        if (r != 0) return r;
    }
    return 0;
}

// Every piece size from 1 byte to the whole reply is tried, so the blank line that ends the head
// is split at every position. The body itself holds "\r\n\r\n", and only the first blank line may
// end the head.
TEST(FetchHead, BodyStartsRightAfterTheBlankLineWhereverReadsSplit) {
    const std::string reply =
        "HTTP/1.0 200 OK\r\nServer: SimpleHTTP\r\nContent-Length: 9\r\n\r\nLBDF\r\n\r\nxy";
    for (size_t piece = 1; piece <= reply.size(); ++piece) {
        std::string body;
        ASSERT_EQ(scan(reply, piece, &body), 1) << piece;
        EXPECT_EQ(body, "LBDF\r\n\r\nxy") << piece;
    }
}

TEST(FetchHead, Refusals) {
    // Fed in 7-byte pieces. 0 means the head has not ended yet; -1 refuses a non-200 status,
    // another protocol, a head ending before its status line, or a head over FETCH_HEAD_MAX bytes.
    // HTTP/1.1 is taken like 1.0.
    struct Case {
        const char* name;
        std::string reply;
        int expected;
    } cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", -1},
        {"HTTP/1.1 accepted", "HTTP/1.1 200 OK\r\n\r\nB", 1},
        {"other protocol", "HTTP/2.0 200 OK\r\n\r\n", -1},
        {"head too short", "\r\n\r\nHTTP/1.0 200", -1},
        {"head not ended", "HTTP/1.0 200 OK\r\nX: y\r\n", 0},
        {"head too long", "HTTP/1.0 200 OK\r\nX: " + std::string(FETCH_HEAD_MAX, 'a'), -1},
    };
    for (const Case& c : cases) {
        std::string body;
        EXPECT_EQ(scan(c.reply, 7, &body), c.expected) << c.name;
    }
}

// The last two numbers give high * 256 + low, so (195,80) is 50000 and (0,21) is 21. A number over
// 255, a negative or four-digit one, fewer than six numbers, no parentheses or a cut-off list
// gives -1, as does a null reply.
TEST(FtpPasv, PortFromTheSixNumbers) {
    struct Case {
        const char* reply;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (198,51,100,1,195,80).\r\n", 195 * 256 + 80},
        {"227 =(0,0,0,0,0,21)", 21},
        {"227 Entering Passive Mode (198,51,100,1,256,80)", -1},
        {"227 Entering Passive Mode (198,51,100,1,195)", -1},
        {"227 Entering Passive Mode (198,51,100,1,-1,80)", -1},
        {"227 Entering Passive Mode (1980,51,100,1,1,80)", -1},
        {"227 Entering Passive Mode 198,51,100,1,1,80", -1},
        {"227 (198,51,100,1,1,", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ftp_pasv_port(c.reply, strlen(c.reply)), c.port) << c.reply;
    EXPECT_EQ(ftp_pasv_port(nullptr, 0), -1);
}

// The name goes between "PASS " and the "@" address. CR, LF, space and "@" each become "_", while
// letters, digits, ".", "_", "-", "+" and "#" stay, so "x\r\nDELE fw.bin" gives "x__DELE_fw.bin".
// An empty name leaves only the address.
TEST(FtpPassword, SystemNameKeepsToAddressCharacters) {
    struct Case {
        const char* name;
        const char* command;
    } cases[] = {
        {"PS-HOST", "PASS PS-HOST@printsrv.invalid\r\n"},
        {"a.b_c9", "PASS a.b_c9@printsrv.invalid\r\n"},
        {"x\r\nDELE fw.bin", "PASS x__DELE_fw.bin@printsrv.invalid\r\n"},
        {"a@b c", "PASS a_b_c@printsrv.invalid\r\n"},
        {"ps+1 #2", "PASS ps+1_#2@printsrv.invalid\r\n"},
        {"", "PASS @printsrv.invalid\r\n"},
    };
    for (const Case& c : cases) {
        char out[64];
        int n = ftp_password_command(out, sizeof out, c.name);
        EXPECT_EQ(n, static_cast<int>(strlen(c.command))) << c.name;
        EXPECT_STREQ(out, c.command) << c.name;
    }
    // The 31-byte command for "PS-HOST" does not fit in 20 bytes, so -1 comes back.
    char small[20];
    EXPECT_EQ(ftp_password_command(small, sizeof small, "PS-HOST"), -1);
}

// --- Over a loopback pair ---------------------------------------------------------------

using conn_test::ConnFixture;

// Shared by the test and the tasks it starts; -99 marks a result not yet set.
struct WireRun {
    Connection* conn = nullptr;
    int result = -99;
    bool done = false;
    FtpReply reply;
};
WireRun g_run;

// Sends PASV and waits for a 227 reply; the pending buffer left by reading the reply is released
// before done is set.
void pasv_task(intptr_t, intptr_t) {
    g_run.result = ftp_command(g_run.conn, "PASV\r\n", 6, &g_run.reply, 227, 227);
    buf_release(&g_run.reply.pending);
    g_run.done = true;
    task_exit();
}

void send_text(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

class FetchWire : public ConnFixture {
  protected:
    void SetUp() override {
        ConnFixture::SetUp();
        g_run = WireRun{};
    }
};

// A 13-byte "227-passive" line comes before the final line. The cuts land 5 and 30 bytes into the
// final line, before its last byte, and between its CR and LF. The task starts after the first
// part has arrived and must still wait for the rest.
TEST_F(FetchWire, PassiveReplySplitAcrossReadsKeepsItsNumbers) {
    const std::string line = "227 Entering Passive Mode (198,51,100,1,195,80).";
    for (size_t cut : {size_t{5}, size_t{30}, line.size() - 1, line.size() + 1}) {
        SCOPED_TRACE(cut);
        g_run = WireRun{};
        int peer = -1;
        g_run.conn = tcp_pair(&peer);
        const std::string text = "227-passive\r\n" + line + "\r\n";
        send_text(peer, text.substr(0, 13 + cut));
        task_create(pasv_task, 0, 0, 0, "pasv");
        settle_idle();
        ASSERT_FALSE(g_run.done);
        send_text(peer, text.substr(13 + cut));
        ASSERT_TRUE(settle([] { return g_run.done; }));
        EXPECT_EQ(g_run.result, 227);
        EXPECT_EQ(g_run.reply.line, line);
        EXPECT_EQ(ftp_pasv_port(g_run.reply.line, strlen(g_run.reply.line)), 195 * 256 + 80);
        // TearDown and SetUp close the pair and clear the state for the next cut.
        TearDown();
        SetUp();
    }
}

// The 1000-byte filler pushes the numbers past the kept line, which is cut to FTP_REPLY_LINE - 1
// characters; the 227 code is still read, but the port is not.
TEST_F(FetchWire, OverlongReplyLineIsCut) {
    int peer = -1;
    g_run.conn = tcp_pair(&peer);
    send_text(peer, "227 " + std::string(1000, 'x') + " (198,51,100,1,195,80)\r\n");
    task_create(pasv_task, 0, 0, 0, "pasv");
    ASSERT_TRUE(settle([] { return g_run.done; }));
    EXPECT_EQ(g_run.result, 227);
    EXPECT_EQ(strlen(g_run.reply.line), FTP_REPLY_LINE - 1);
    EXPECT_EQ(ftp_pasv_port(g_run.reply.line, strlen(g_run.reply.line)), -1);
}

// Reads an image from the connection through a stream with FETCH_REPLY_TICKS as its timeout;
// result is set when the update returns, and done only after the stream's close has finished.
void feed_task(intptr_t, intptr_t) {
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, g_run.conn, nullptr);
    s.timeout = FETCH_REPLY_TICKS;
    int status = 0;
    g_run.result = stream_firmware_update(&s, &status, 0, 0);
    stream_close(&s);
    g_run.done = true;
    task_exit();
}

// Counts writer starts; returning 1 lets the update go on as if the writer had started.
int g_writers;
int count_writer(uint64_t) {
    ++g_writers;
    return 1;
}

// The sender keeps its connection open after a complete image: the feed
// ends at the image's end and closes it, and the writer gets the layer.
TEST_F(FetchWire, FeedEndsAtTheImagesEndWhileTheSenderKeepsItsConnection) {
    // The product is set to project 300, hardware 1.0, to match the compatibility word below, and
    // is restored at the end.
    const ProductRecord saved = g_product;
    g_product.hw_project = 300;
    g_product.hw_major = 1;
    g_product.hw_minor = 0;
    // The partition file is made 1 MiB by truncate, after its first bytes are written.
    std::filesystem::create_directories(root_ + "/dev");
    {
        std::string word = "\xa0\xff\x00\x00";
        FILE* f = fopen((root_ + "/dev/mtdblock1").c_str(), "w");
        ASSERT_TRUE(f);
        fwrite(word.data(), 1, 4, f);
        fclose(f);
        ASSERT_EQ(truncate((root_ + "/dev/mtdblock1").c_str(), 1 << 20), 0);
    }
    flash_set_writer_start_for_tests(count_writer);
    std::string payload(20000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
    std::string image(IMAGE_HEADER_SIZE, '\0');
    auto* h = reinterpret_cast<uint8_t*>(image.data());
    image_header_init(h, IMAGE_MAGIC, IMAGE_TYPE);
    // The payload's CRC and length go big-endian into header bytes 8 to 11 and 12 to 15.
    uint32_t crc =
        crc32_update(0, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    for (int i = 0; i < 4; ++i) {
        h[8 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        h[12 + i] = static_cast<uint8_t>(payload.size() >> (24 - 8 * i));
    }
    // The project sits in the low bits and the hardware version 0x10 in the top byte.
    const uint32_t compat = 300 | 0x10u << 24;
    memcpy(h + IMAGE_COMPAT_OFFSET, &compat, 4);  // little-endian machines
    image += payload;
    // Once with the image alone and once with trailing bytes; in both the sender leaves its end
    // open.
    for (const char* after : {"", "bytes after the image"}) {
        SCOPED_TRACE(after);
        g_run = WireRun{};
        g_writers = 0;
        flash_reset_for_tests();
        int peer = -1;
        g_run.conn = tcp_pair(&peer);
        forget(g_run.conn);  // the stream closes it
        send_text(peer, image + after);
        task_create(feed_task, 0, 0, 0, "feed");
        // The result must come while the peer still holds its end, so the feed has to stop at the
        // image's declared length, not at the end of the stream.
        ASSERT_TRUE(settle([] { return g_run.result != -99; })) << "the feed waits for the sender";
        EXPECT_EQ(g_run.result, IMAGE_ACCEPTED);
        EXPECT_EQ(g_writers, 1);
        EXPECT_EQ(storage_open_count(), 1) << "the writer holds the layer";
        char byte;
        EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << "the stream is shut down";
        // done waits for the close to drain the connection, which ends only when the peer shuts
        // its write side.
        shutdown(peer, SHUT_WR);  // ends the close's drain
        ASSERT_TRUE(settle([] { return g_run.done; }));
    }
    flash_set_writer_start_for_tests(nullptr);
    flash_reset_for_tests();
    g_product = saved;
}

}  // namespace
