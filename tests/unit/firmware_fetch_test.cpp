// The firmware fetch's reply parsing: the HTTP head split anywhere across
// reads, and the numbers of the FTP passive reply.
#include "services/firmware_fetch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds text in pieces of `piece` bytes: the scan's end result and the body
// it found.
int scan(const std::string& text, size_t piece, std::string* body) {
    static FetchHead head;
    head.have = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        auto* p = reinterpret_cast<const uint8_t*>(text.data() + at);
        int body_at = -1;
        int r = fetch_head_scan(&head, p, static_cast<int>(n), &body_at);
        if (r == 1) {
            EXPECT_TRUE(body_at >= 0 && static_cast<size_t>(body_at) <= n);
            *body = text.substr(at + static_cast<size_t>(body_at));
        }
        if (r != 0) return r;
    }
    return 0;
}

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

}  // namespace
