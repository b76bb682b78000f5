// Address texts, socket-address helpers and the counter and marker files.
#include "core/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cctype>
#include <cstring>
#include <string>

#include "board_root_fixture.h"
#include "tests/unit/ipv4_text.h"

namespace {

using ipv4_text::addr;

TEST(AddressText, PlainAndPadded) {
    EXPECT_STREQ(ip_text(addr("10.1.2.3"), 0), "10.1.2.3");
    EXPECT_STREQ(ip_text(addr("10.1.2.3"), 1), "010.001.002.003");
    EXPECT_STREQ(ip_text(addr("255.255.255.255"), 1), "255.255.255.255");
    char buf[16];
    EXPECT_EQ(ip_format(addr("192.168.0.1"), buf, 0), 11);
    EXPECT_STREQ(buf, "192.168.0.1");
    const uint8_t mac[6] = {0x02, 0x50, 0x53, 0x0a, 0xbc, 0xff};
    EXPECT_STREQ(mac_text(mac), "02:50:53:0a:bc:ff");
}

TEST(AddressText, FourResultsLiveTogetherTheFifthReusesTheFirst) {
    const char* t[5];
    for (int i = 0; i < 5; ++i) t[i] = ip_text(htonl(0x0a000001 + i), 0);
    EXPECT_STREQ(t[1], "10.0.0.2");
    EXPECT_STREQ(t[2], "10.0.0.3");
    EXPECT_STREQ(t[3], "10.0.0.4");
    EXPECT_EQ(t[4], t[0]);
    EXPECT_STREQ(t[0], "10.0.0.5");

    // mac_text follows the same four-buffer rule: only the last byte changes, from 0 to 4, and the
    // fifth pointer equals the first.
    uint8_t mac[6] = {};
    const char* m[5];
    for (int i = 0; i < 5; ++i) {
        mac[5] = static_cast<uint8_t>(i);
        m[i] = mac_text(mac);
    }
    EXPECT_STREQ(m[3], "00:00:00:00:00:03");
    EXPECT_EQ(m[4], m[0]);
}

// Builds an IPv6 socket address with the port in network order; the structure is zeroed first, so
// flow info and scope id are 0.
sockaddr_in6 v6(const char* text, uint16_t port) {
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// IPv4-mapped (::ffff:) and IPv4-compatible (::a.b.c.d) addresses print as dotted IPv4 with ':'
// before the port. Every other IPv6 address puts '.' before the port, so "::" on port 80 prints as
// "::.80". with_port 0 leaves the port out entirely.
TEST(SockNtop, Families) {
    struct Case {
        const char* address;
        uint16_t port;
        int with_port;
        const char* want;
    };
    static const Case cases[] = {
        {"::ffff:192.168.1.5", 631, 1, "192.168.1.5:631"},
        {"fe80::1", 631, 1, "fe80::1.631"},
        {"fe80::1", 80, 0, "fe80::1"},
        {"::10.0.0.9", 515, 1, "10.0.0.9:515"},
        {"::1", 80, 1, "::1.80"},
        {"::", 80, 1, "::.80"},
        {"2001:db8::7", 9100, 1, "2001:db8::7.9100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_in6 a = v6(c.address, c.port);
        EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr*>(&a), c.with_port), c.want);
    }
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(9100);
    a4.sin_addr.s_addr = addr("198.51.100.1");
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr*>(&a4), 1), "198.51.100.1:9100");
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr*>(&a4), 0), "198.51.100.1");

    // An AF_UNIX address has no text form here: the result is an empty string, and stderr names
    // the family (1) and the two known ones (AF_INET is 2 and AF_INET6 is 10 on Linux).
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    testing::internal::CaptureStderr();
    EXPECT_STREQ(sock_ntop(reinterpret_cast<sockaddr*>(&un), 1), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sock_ntop error: no family:1 (known:2,10)\n");
}

// sockaddr_copy copies exactly the size of the source's family. That is the whole sockaddr_in6, or
// the 16 bytes of a sockaddr_in with the fill beyond them untouched, and nothing for AF_UNIX.
// sockaddr_port returns the port still in network order, or -1 for a family without one.
TEST(SockAddr, CopyAndPortByFamily) {
    sockaddr_in6 src = v6("fe80::5", 631), dst;
    // The 0xee fill shows which bytes the copy wrote.
    memset(&dst, 0xee, sizeof dst);
    sockaddr_copy(reinterpret_cast<sockaddr*>(&dst), reinterpret_cast<sockaddr*>(&src));
    EXPECT_EQ(memcmp(&dst, &src, sizeof src), 0);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&dst)), htons(631));

    sockaddr_storage big;
    memset(&big, 0xee, sizeof big);
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(515);
    sockaddr_copy(reinterpret_cast<sockaddr*>(&big), reinterpret_cast<sockaddr*>(&a4));
    EXPECT_EQ(memcmp(&big, &a4, sizeof a4), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&big)[sizeof a4], 0xee);  // nothing beyond 16 bytes
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&big)), htons(515));

    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    memset(&big, 0xee, sizeof big);
    sockaddr_copy(reinterpret_cast<sockaddr*>(&big), reinterpret_cast<sockaddr*>(&un));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&big)[0], 0xee);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&un)), -1);
}

TEST(AddressText, LinkLocal) {
    EXPECT_EQ(ip_is_linklocal(addr("169.254.0.1")), 1);
    EXPECT_EQ(ip_is_linklocal(addr("169.254.255.254")), 1);
    EXPECT_EQ(ip_is_linklocal(addr("169.253.1.1")), 0);
    EXPECT_EQ(ip_is_linklocal(addr("10.169.254.1")), 0);
}

// The ASCII neighbours of each digit range give -1: '/' and ':' around 0-9, '@' and 'G' around
// A-F, and '`' and 'g' around a-f. So do the space, NUL and 0xff.
TEST(HexValue, DigitsOfEitherCaseAndTheirNeighbours) {
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(hex_value(digits[i]), i);
        EXPECT_EQ(hex_value(static_cast<char>(toupper(digits[i]))), i);
    }
    for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xff'})
        EXPECT_EQ(hex_value(c), -1) << c;
}

// log_text writes CR, LF and tab as \r, \n and \t, and other C0 bytes and DEL as \xNN. It puts a
// backslash before quotes and backslashes, and passes bytes from 0x80 up unchanged, so UTF-8 stays
// readable. An embedded CR LF therefore cannot start a forged log line. A null pointer gives "",
// and log_text_n escapes only the given count of bytes, 3 here.
TEST(LogText, ControlCharactersQuotesAndBackslashesAreEscaped) {
    struct Case {
        const char* name;
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"forged line", "X\r\nippd: job 9 from 10.0.0.1 completed",
         "X\\r\\nippd: job 9 from 10.0.0.1 completed"},
        {"tab, other C0, DEL",
         "a\tb\x01"
         "c\x1b[31md\x7f",
         "a\\tb\\x01c\\x1b[31md\\x7f"},
        {"quote closes no field", "y\", reason 0", "y\\\", reason 0"},
        {"backslash", "C:\\x41", "C:\\\\x41"},
        {"UTF-8 stays",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(log_text(c.in.c_str()), c.out) << c.name;
    EXPECT_STREQ(log_text(nullptr), "");
    EXPECT_STREQ(log_text_n("ab\ncd", 3), "ab\\n");
}

// A text of exactly LOG_TEXT_MAX characters passes whole; one more and it is cut to LOG_TEXT_MAX
// characters ending in "...". With every byte 0x01, each becomes the four characters \x01. The
// length minus the three dots is then a multiple of 4, and the last escape before the dots is
// whole.
TEST(LogText, ALongTextIsCutWithAMarkAndNeverOverrunsItsBuffer) {
    std::string exact(LOG_TEXT_MAX, 'a');
    EXPECT_EQ(log_text(exact.c_str()), exact);
    std::string longer(LOG_TEXT_MAX + 1, 'a');
    std::string cut = log_text(longer.c_str());
    EXPECT_EQ(cut.size(), LOG_TEXT_MAX);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    // Escapes four bytes long are never split by the cut.
    std::string controls(LOG_TEXT_MAX, '\x01');
    cut = log_text(controls.c_str());
    EXPECT_LE(cut.size(), LOG_TEXT_MAX);
    EXPECT_EQ((cut.size() - 3) % 4, 0u);
    EXPECT_EQ(cut.substr(cut.size() - 7), "\\x01...");
}

using Files = BoardRoot;

// counter_file_read returns 1 for a file with any content and stores what a decimal read gives:
// negatives are kept and "abc" gives 0. A missing or empty file returns 0 and also sets the value
// to 0, replacing the preset 99.
TEST_F(Files, CounterRead) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        int result, value;
    };
    static const Case cases[] = {
        {"value and newline", "7\n", 1, 7}, {"value only", "42", 1, 42},
        {"missing", nullptr, 0, 0},         {"empty", "", 0, 0},
        {"negative", "-3\n", 1, -3},        {"not a number", "abc", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file; put recreates it only when the case has content.
        unlink(host("/etc/life").c_str());
        if (c.content) put("/etc/life", c.content);
        int v = 99;
        EXPECT_EQ(counter_file_read("/etc/life", &v), c.result);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(Files, CounterReadOfAFullEightyBytesStaysInItsBuffer) {
    // 80 digits fill the read; the terminator needs the 81st byte.
    put("/etc/life", std::string(79, '0') + "9" + "123456");
    int v = 0;
    // Only the first 80 bytes are taken: 79 zeros and a 9 read as 9, and the digits after them are
    // never seen.
    EXPECT_EQ(counter_file_read("/etc/life", &v), 1);
    EXPECT_EQ(v, 9);
}

// counter_file_write writes the decimal value with no newline. The file gets mode 0644 as far as
// the umask allows, which is why 0022 is masked out of both sides. Writing 3 after 12 leaves "3",
// not "32". Both writers return 0 for a missing directory and print the path with the system's
// error text on stderr.
TEST_F(Files, CounterAndTextWrite) {
    EXPECT_EQ(counter_file_write("/etc/crash", 12), 1);
    EXPECT_EQ(get("/etc/crash"), "12");
    struct stat st;
    ASSERT_EQ(stat(host("/etc/crash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
    EXPECT_EQ(counter_file_write("/etc/crash", 3), 1);
    EXPECT_EQ(get("/etc/crash"), "3");  // truncated, not overwritten in place
    EXPECT_EQ(write_file("/var/warmstart", "yes\n"), 1);
    EXPECT_EQ(get("/var/warmstart"), "yes\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(counter_file_write("/nodir/life", 1), 0);
    EXPECT_EQ(write_file("/nodir/x", "t"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nodir/life: No such file or directory"), std::string::npos) << err;
    EXPECT_NE(err.find("/nodir/x: No such file or directory"), std::string::npos) << err;
}

// file_check_private takes group and other read and write permission away, so 0644, 0640 and 0602
// become 0600. It keeps the owner's bits and execute bits, so 0400 and 0701 stay as they are. A
// missing file returns 0 and is not created.
TEST_F(Files, PrivateFilesAreNarrowed) {
    struct Case {
        mode_t before, after;
    };
    static const Case cases[] = {{0644, 0600}, {0600, 0600}, {0640, 0600},
                                 {0602, 0600}, {0400, 0400}, {0701, 0701}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        put("/etc/key.pem", "k");
        chmod(host("/etc/key.pem").c_str(), c.before);
        EXPECT_EQ(file_check_private("/etc/key.pem"), 1);
        struct stat st;
        ASSERT_EQ(stat(host("/etc/key.pem").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after);
    }
    EXPECT_EQ(file_check_private("/etc/missing.pem"), 0);
    EXPECT_FALSE(exists("/etc/missing.pem"));
}

}  // namespace
