// The FTP server's parsers and texts: PORT and EPRT arguments, the
// parameter file's lines, the listing lines and every reply format.
#include "services/ftp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/conn_io.h"
#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "tests/fuzz/fuzz_stream.h"
#include "tests/unit/board_root_fixture.h"

namespace {

// Renders an address as "text port" so one string compares both parts. Any family other than
// AF_INET is read as IPv6, so pass only an address a parser has filled.
std::string addr_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    int port;
    if (a.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &s4.sin_addr, text, sizeof text);
        // ntohs turns the port back from network order, so a PORT argument ending "4,1" shows as
        // 4*256+1 = 1025.
        port = ntohs(s4.sin_port);
    } else {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text);
        port = ntohs(s6.sin6_port);
    }
    return std::string(text) + " " + std::to_string(port);
}

// A PORT argument is six decimal fields, separated by commas or blanks: four address bytes, then
// the port's high and low byte. Leading zeros, signs, empty fields and trailing blanks are all
// refused.
TEST(FtpParse, PortArguments) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"198,51,100,1,4,1", "198.51.100.1 1025"},
        {"198 51 100 1 0 21", "198.51.100.1 21"},  // blanks separate too
        {"10,0,0,1,255,255", "10.0.0.1 65535"},
        {"198,51,100,1,1,256", nullptr},  // a byte beyond 255
        {"256,51,100,1,1,2", nullptr},
        {"198,51,100,1,1", nullptr},      // a field missing
        {"198,51,100,1,1,2,3", nullptr},  // one too many
        {"198,51,,1,1,2", nullptr},
        {"198,51,100,1,1,2 ", nullptr},
        {"-1,51,100,1,1,2", nullptr},
        {"0001,51,100,1,1,2", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        sockaddr_storage a{};
        int ok = ftp_parse_port(c.text, &a);
        EXPECT_EQ(ok, c.want ? 1 : 0) << c.text;
        // Only an accepted case's address is compared; for a refused one, what the parser left in
        // a is not checked.
        if (ok && c.want) {
            EXPECT_EQ(addr_text(a), c.want) << c.text;
        }
    }
}

// ftp_parse_eprt returns 0 on success, otherwise a nonzero code. Here 46 comes when the protocol
// field is neither 1 nor 2, and 35 for every other malformed text, including an address that does
// not match its protocol number.
TEST(FtpParse, EprtArguments) {
    struct Case {
        const char* text;
        int result;
        const char* want;
    } cases[] = {
        {"|1|198.51.100.1|6275|", 0, "198.51.100.1 6275"},
        {"!1!198.51.100.1!21!", 0, "198.51.100.1 21"},  // any delimiter
        {"|2|2001:db8::1|5282|", 0, "2001:db8::1 5282"},
        {"|2|fe80::1%eth0|5282|", 0, "fe80::1 5282"},  // the zone suffix is cut
        {"|3|198.51.100.1|21|", 46, nullptr},          // an unknown protocol
        {"|x|198.51.100.1|21|", 46, nullptr},
        {"|1|198.51.100.1|21", 35, nullptr},  // no closing delimiter
        {"|1||21|", 35, nullptr},             // no address
        {"|1|198.51.100.1||", 35, nullptr},   // no port
        {"|1|198.51.100.1|65536|", 35, nullptr},
        {"|1|2001:db8::1|21|", 35, nullptr},  // an address of the other family
        {"|2|198.51.100.1|21|", 35, nullptr},
        {"||198.51.100.1|21|", 35, nullptr},
        {"|1|198.51.100.1|21|x", 35, nullptr},
        {"|1|", 35, nullptr},
        {"", 35, nullptr},
    };
    for (const Case& c : cases) {
        // Zeroed for each case so one case's address cannot leak into the next.
        sockaddr_storage a{};
        EXPECT_EQ(ftp_parse_eprt(c.text, &a), c.result) << c.text;
        if (c.want) {
            EXPECT_EQ(addr_text(a), c.want) << c.text;
        }
    }
}

// ftp_same_host compares hosts only. An IPv4-mapped IPv6 address matches the plain IPv4 address in
// either argument order, while another IPv4 address or a true IPv6 address does not.
TEST(FtpParse, SameHostComparesMappedAddressesAsIpv4) {
    sockaddr_storage v4{}, mapped{}, other{}, v6{};
    // Built through the EPRT parser so each address has the layout the server gets from a client;
    // the differing ports show that ports are ignored.
    ASSERT_EQ(ftp_parse_eprt("|1|198.51.100.1|1|", &v4), 0);
    ASSERT_EQ(ftp_parse_eprt("|2|::ffff:198.51.100.1|2|", &mapped), 0);
    ASSERT_EQ(ftp_parse_eprt("|1|198.51.100.3|1|", &other), 0);
    ASSERT_EQ(ftp_parse_eprt("|2|2001:db8::1|1|", &v6), 0);
    EXPECT_EQ(ftp_same_host(&v4, &mapped), 1);  // ports do not matter
    EXPECT_EQ(ftp_same_host(&mapped, &v4), 1);
    EXPECT_EQ(ftp_same_host(&v4, &other), 0);
    EXPECT_EQ(ftp_same_host(&v4, &v6), 0);
}

// ftp_param_line splits one line in place. It trims blanks and a trailing CR around the name and
// value, skips blank and "#" lines, and refuses a line with no name or no "=".
TEST(FtpParse, ParameterLines) {
    struct Case {
        const char* line;
        int result;  // 1 a pair, 0 skipped, -1 refused
        const char* name;
        const char* value;
    } cases[] = {
        {"sys_name = printer one", 1, "sys_name", "printer one"},
        {"  ip_addr=198.51.100.9\t", 1, "ip_addr", "198.51.100.9"},
        {"lp1_job_start = a=b", 1, "lp1_job_start", "a=b"},  // split at the first "="
        {"sys_name =", 1, "sys_name", ""},
        {"sys_name = x\r", 1, "sys_name", "x"},
        {"# sys_name = x", 0, nullptr, nullptr},
        {"  #sys_name = x", 0, nullptr, nullptr},
        {"# General Parameters", 0, nullptr, nullptr},
        {"", 0, nullptr, nullptr},
        {" \t", 0, nullptr, nullptr},
        {" = x", -1, nullptr, nullptr},
        {"[Section]", -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // One byte past FTP_PARAM_LINE holds the terminator; the parser writes into the line, so
        // it gets a writable copy, not the literal.
        char line[FTP_PARAM_LINE + 1];
        strcpy(line, c.line);
        const char *name = nullptr, *value = nullptr;
        EXPECT_EQ(ftp_param_line(line, &name, &value), c.result) << c.line;
        if (c.result != 1) continue;
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(value, c.value);
    }
    // A file's lines by number; every line end counts, a NUL refuses its line.
    const std::string text = std::string("# head\r\na = 1\rno pair\n\nb=2\nc = \0x\nd = 4", 39);
    std::vector<ParamFileLine> lines = ftp_param_lines(text.data(), text.size());
    ASSERT_EQ(lines.size(), 5u);
    const struct {
        int line;
        const char* key;
        const char* value;
        const char* refused;
    } want[] = {{2, "a", "1", ""},
                {3, "", "", "not of the form \"key = value\""},
                {5, "b", "2", ""},
                {6, "", "", "holds a NUL character"},
                {7, "d", "4", ""}};
    // A refused line carries an empty key and value plus its reason; an accepted line has an empty
    // reason.
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].line, want[i].line);
        EXPECT_EQ(lines[i].key, want[i].key);
        EXPECT_EQ(lines[i].value, want[i].value);
        EXPECT_EQ(lines[i].refused, want[i].refused);
    }
    // An editor's byte order mark before the first line is no part of it.
    const std::string marked = "\xEF\xBB\xBF# head\r\na = 1\r\n";
    lines = ftp_param_lines(marked.data(), marked.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, 2);
    EXPECT_EQ(lines[0].key, "a");
    EXPECT_EQ(lines[0].refused, "");
}

// Each listing line gets a leading "-", a fixed owner and date, and the size right-aligned in
// eight columns that widen for a nine-digit size. Every line ends in CRLF.
TEST(FtpFiles, ListingLinesAndNames) {
    char line[160];
    ftp_list_line(line, sizeof line, "r--r--r--", 3795, "bsd.sh");
    EXPECT_STREQ(line, "-r--r--r--   1 root     root         3795 Jul  3  1998 bsd.sh\r\n");
    ftp_list_line(line, sizeof line, "rw-rw-rw-", 0, "parameters");
    EXPECT_STREQ(line, "-rw-rw-rw-   1 root     root            0 Jul  3  1998 parameters\r\n");
    ftp_list_line(line, sizeof line, "r--r--r--", 123456789, "statuspage");
    EXPECT_STREQ(line, "-r--r--r--   1 root     root     123456789 Jul  3  1998 statuspage\r\n");
    for (const char* name :
         {"aix.sh", "bsd.sh", "sys5.sh", "parameters", "hidden", "binfile", "imgfile", "statuspage",
          "servicepage", "printerport", "printerports", "netstat"})
        EXPECT_EQ(ftp_vfile_exists(name), 1) << name;
    // Names match exactly and by case: a leading "/", capitals, an empty name or a printer name
    // are not files here.
    for (const char* name : {"lpn (n=1,..,8)", "lp1", "", "/statuspage", "STATUSPAGE"})
        EXPECT_EQ(ftp_vfile_exists(name), 0) << name;
    // Each embedded script starts with a shell line and holds the host placeholder and all eight
    // printer names.
    for (const FtpScript& s : g_ftp_scripts) {
        // The script's text is taken from its data and size, not read as a C string.
        std::string text(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size));
        EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u) << s.name;
        EXPECT_NE(text.find("HOST=\"_HOST_\""), std::string::npos) << s.name;
        EXPECT_NE(text.find("PORTS=\"lp1,lp2,lp3,lp4,lp5,lp6,lp7,lp8\""), std::string::npos);
    }
}

// What a file sends, through a stream over one end of a socket pair.
std::string retrieved(const char* name, int long_list = -1) {
    // The socket pair gives the stream a real descriptor. Both buffers are raised to 1 MiB because
    // this thread writes everything before it reads anything, so the whole output must fit in the
    // socket first.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair";
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    Connection* c = conn_new();
    // sv[0] is the end the stream writes; sv[1] is read below.
    c->sockfd = sv[0];
    c->pfamily = AF_UNIX;
    c->socktype = SOCK_STREAM;
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, c, nullptr);
    // A non-negative long_list asks for the directory listing and is passed on as its flag;
    // otherwise the named file is sent.
    if (long_list >= 0)
        ftp_vfile_list(&s, long_list);
    else
        ftp_vfile_get(&s, name);
    stream_destroy(&s);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return got;
}

TEST(FtpFiles, GeneratedFilesAreSentWholeAndListTheirSize) {
    params_defaults_load();
    // Eight logical printers with four long texts each: the list passes
    // 16 KiB (texts longer than a setting takes, set here directly, make
    // sure of it).
    static const std::string text(600, 't');
    // Four 600-byte texts for each of the eight printers come to 19200 bytes, enough to pass 16
    // KiB. The text is static so the pointers outlive this block.
    for (auto& lp : g_params.lp) lp.job_start = lp.job_end = lp.search = lp.replace = text.c_str();
    // Called with no buffer, param_format returns the full length. The second call gets length
    // plus one for the terminator, which pop_back then removes.
    int whole = param_format(nullptr, 0, 0);
    ASSERT_GT(whole, 16384);
    std::string want(static_cast<size_t>(whole) + 1, '\0');
    param_format(want.data(), want.size(), 0);
    want.pop_back();
    EXPECT_EQ(retrieved("parameters"), want);
    std::string listing = retrieved(nullptr, 1);
    char line[160];
    // The listing must state exactly the length the file sends.
    ftp_list_line(line, sizeof line, "rw-rw-rw-", whole, "parameters");
    EXPECT_NE(listing.find(line), std::string::npos) << listing;
    // Defaults again, so later tests do not keep pointers into the long text.
    params_defaults_load();
}

class FtpParams : public ProductRoot {
  protected:
    FtpParams() : ProductRoot(true) {}
    // The base setup comes first, then the product text before editions_select, and defaults
    // before params_init.
    void SetUp() override {
        ProductRoot::SetUp();
        load_product("product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n");
        editions_select();
        params_defaults_load();
        params_init();
    }
    // Reads a parameter file as STOR "parameters" does: the reply and the
    // pending action.
    // ended: how the data connection ended (IO_TIMEOUT: the client went silent).
    std::pair<std::string, int> read(const std::string& text, int ended = 0) {
        // A fresh session for each call, so pending starts from ftp_session_init's value.
        FtpSession fs;
        ftp_session_init(&fs);
        ConnStream s;
        fuzz_stream_hold(&s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // Sets how the stream reports its end once the held text runs out.
        s.end_result = ended;
        ParamFileResult result;
        int whole = ftp_read_params(&fs, &s, &result);
        buf_release(&s.buffer);
        // A zero from ftp_read_params means the file did not arrive whole, and no reply text is
        // built. Below, pending is 2 after a change was stored and 4 otherwise.
        return {whole ? ftp_params_reply(result) : "cut off", fs.pending};
    }
};

// A file with one refused line stores nothing and says which; a good file
// stores and asks for a restart; values in force are named as unchanged.
TEST_F(FtpParams, AFileIsStoredWholeOrNotAtAll) {
    // The store's bytes before any read; every refused file must leave them identical.
    const std::string empty_store = get("/etc/params.dat");
    const struct {
        const char* name;
        std::string file;
        std::string reply;
        int pending;
    } refused[] = {
        {"an unknown key after a good line",
         "# settings\r\nip_addr = 198.51.100.9\r\n\nno_such_key = 1\n",
         "550-Nothing was stored. Refused lines:\r\n"
         "550-Line 4: no_such_key is not a setting of this device\r\n"
         "550 Parameter file refused, nothing stored.\r\n",
         4},
        {"an address group over 255 and a line without \"=\"",
         "sys_contact = Desk 7\nip_gate=300.1.1.1\nsys_location Hall\n",
         "550-Nothing was stored. Refused lines:\r\n"
         "550-Line 2: ip_gate is not an IPv4 address (four numbers of 0 to 255 with dots "
         "between)\r\n"
         "550-Line 3: not of the form \"key = value\"\r\n"
         "550 Parameter file refused, nothing stored.\r\n",
         4},
        {"a key of control characters", "\x1b[2J = 1\r\n",
         "550-Nothing was stored. Refused lines:\r\n"
         "550-Line 1: ?[2J is not a setting of this device\r\n"
         "550 Parameter file refused, nothing stored.\r\n",
         4},
        {"a file over the bound", "sys_contact = x\n" + std::string(PARAMS_FILE_MAX, '#'),
         "550-Nothing was stored. Refused lines:\r\n"
         "550-Line 2: goes on past the 65536 bytes a parameter file may hold\r\n"
         "550 Parameter file refused, nothing stored.\r\n",
         4},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.file), std::make_pair(c.reply, c.pending));
        // Refusal is all or nothing: a good line before the bad one is not stored either.
        EXPECT_EQ(get("/etc/params.dat"), empty_store);
    }
    // A good file whose data connection timed out or broke before its end.
    for (int ended : {IO_TIMEOUT, IO_ERROR}) {
        // A complete-looking file whose data connection ended by timeout or error stores nothing.
        EXPECT_EQ(read("sys_contact = Desk 7\n", ended), std::make_pair(std::string("cut off"), 4));
        EXPECT_EQ(get("/etc/params.dat"), empty_store);
    }
    // The last line needs no line end; an address stored this way says so in
    // ip_set_by.
    EXPECT_EQ(read("# settings\r\nip_addr = 198.51.100.9\r\n\nnf_pop3_poll = 1\n"
                   "lp1_job_start=<s>"),
              std::make_pair(std::string("226-Stored: ip_addr, lp1_job_start\r\n"
                                         "226-Unchanged: nf_pop3_poll\r\n"
                                         "226 Parameter file written, please quit.\r\n"),
                             2));
    std::string store = get("/etc/params.dat");
    // The store keeps each pair as key, NUL, value, NUL, so a search for that sequence finds one
    // exact pair.
    for (auto [key, value] : {std::pair{"ip_addr", "198.51.100.9"}, std::pair{"ip_set_by", "7"},
                              std::pair{"lp1_job_start", "<s>"}})
        EXPECT_NE(store.find(std::string(key) + '\0' + value + '\0'), std::string::npos) << key;
    // Values that are already set are no change: nothing to restart for.
    EXPECT_EQ(read("ip_addr = 198.51.100.9\n"),
              std::make_pair(std::string("226-Unchanged: ip_addr\r\n"
                                         "226 Nothing to be changed.\r\n"),
                             4));
}

// While the storage layer is claimed, writing fails and the reply is 451 with nothing pending.
// After the release, the same file stores and sets pending to 2.
TEST_F(FtpParams, AFileThatCannotBeStoredFails) {
    // A firmware image being received holds the storage layer.
    ASSERT_EQ(storage_claim(STORAGE_IMAGE), 0);
    EXPECT_EQ(read("lp1_job_start = <s>\n"),
              std::make_pair(std::string("451-The settings could not be stored.\r\n"
                                         "451 Parameter file not stored.\r\n"),
                             4));
    storage_release();
    EXPECT_EQ(read("lp1_job_start = <s>\n").second, 2);
}

// The fields table is indexed by reply number and lists the character after each "%" in that
// reply's format.
TEST(FtpReplies, EveryFormatTakesItsFields) {
    ftp_init_replies();
    // Each reply's fields, "s" a text and "d" a number, in their order.
    const char* fields[FTP_REPLIES] = {
        "s",      "s", "s", "s", "",  "",  "",  "sssd", "s", "",   "s", "s",  "s", "s", "s",
        "",       "d", "",  "",  "",  "",  "s", "",     "",  "dd", "s", "dd", "",  "",  "",
        "s",      "",  "s", "",  "",  "s", "",  "",     "",  "",   "",  "",   "d", "",  "sss",
        "dddddd", "",  "d", "",  "s", "",  "",  "s",    "",  "s",  "s", ""};
    for (int i = 0; i < FTP_REPLIES; ++i) {
        const char* f = ftp_reply_format(i);
        ASSERT_NE(f, nullptr) << i;
        std::string seen;
        // Collects the conversion letter after each "%" in order.
        for (const char* p = strchr(f, '%'); p; p = strchr(p + 1, '%')) seen += p[1];
        EXPECT_EQ(seen, fields[i]) << "reply " << i << ": " << f;
        // Every reply is whole lines, the last one a final reply "ddd ".
        size_t len = strlen(f);
        // Six bytes is the least a final line can be: three digits, a blank and CRLF.
        ASSERT_GE(len, 6u);
        EXPECT_EQ(std::string(f + len - 2), "\r\n") << i;
        const char* last = f;
        // Stops before the closing CRLF, so last ends up at the start of the final line.
        for (const char* p = f; *p && p + 2 < f + len; ++p)
            if (p[0] == '\r' && p[1] == '\n') last = p + 2;
        EXPECT_TRUE(isdigit(last[0]) && isdigit(last[1]) && isdigit(last[2]) && last[3] == ' ')
            << "reply " << i;
    }
    // Indexes outside 0 to FTP_REPLIES-1 give null instead of a format.
    EXPECT_EQ(ftp_reply_format(-1), nullptr);
    EXPECT_EQ(ftp_reply_format(FTP_REPLIES), nullptr);
}

// ftp_format_reply takes a reply number, then text fields and number fields, each consumed in
// order. In reply 45 the last two numbers give port 156*256+64 = 40000.
TEST(FtpReplies, FormattedTexts) {
    ftp_init_replies();
    char out[1024];
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {(ftp_format_reply(out, sizeof out, 7, {"Binary", "lp1", "198.51.100.1"}, {40001}), out),
         "150 Binary data connection for lp1 (198.51.100.1,40001).\r\n"},
        {(ftp_format_reply(out, sizeof out, 45, {}, {198, 51, 100, 2, 156, 64}), out),
         "227 Entering passive mode (198,51,100,2,156,64).\r\n"},
        {(ftp_format_reply(out, sizeof out, 42, {}, {7}), out),
         "451 Flash programming error. Error Code 7.\r\n"},
        {(ftp_format_reply(out, sizeof out, 14, {" and PATH"}, {}), out),
         "530 Please login with USER and PATH.\r\n"},
        {(ftp_format_reply(out, sizeof out, 14, {""}, {}), out), "530 Please login with USER.\r\n"},
        // A field not given is empty or 0; a "%" that names no field is text.
        {(ftp_format_reply(out, sizeof out, 1, {}, {}), out), "331 Password required for .\r\n"},
        {(ftp_format_reply(out, sizeof out, 10, {"%n%s"}, {}), out),
         "500 '%n%s': command not understood.\r\n"},
        {(ftp_format_reply(out, sizeof out, 44, {"SITE", "IDLE", "maximum-idle-time"}, {}), out),
         "214 Syntax: SITE IDLE [<sp> maximum-idle-time].\r\n"},
        {(ftp_format_reply(out, sizeof out, 9, {}, {}), out),
         "214-The following commands are recognized.\r\n"
         "    ABOR  CWD   EPRT  EPSV  HELP  LIST  MODE  NLST  NOOP  PAS.\r\n"
         "    PASV  PORT  PWD   RETR  SITE  STOR  STRU  TYPE  QUIT  USE.\r\n"
         "214 Direct comments and bugs to support@vyr.example.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    // A long field is cut to the buffer, which stays terminated.
    std::string user(400, 'u');
    char small[64];
    size_t n = ftp_format_reply(small, sizeof small, 2, {user.c_str()}, {});
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

}  // namespace
