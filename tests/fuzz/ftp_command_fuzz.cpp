// The FTP server's command handling: command lines from the fuzzer over a
// control stream of its own (it holds the input, then ends), the session
// logged in, data connections refused (the stream has no connection, so
// PORT, EPRT, PASV and EPSV find no client to go to).  The input also goes
// through the PORT and EPRT parsers and, line by line, through the
// parameter file's line splitting.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/stream.h"
#include "services/ftp.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static bool ready = [] {
        fuzz_board_root();
        ftp_init_replies();
        return true;
    }();
    (void)ready;
    // SITE STP would start a status page task for every line; the tasks of
    // a fuzz run never run and never end.
    std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = input.find("STP"); at != std::string::npos; at = input.find("STP", at))
        input[at + 2] = 'Q';

    FtpSession fs;
    ftp_session_init(&fs);
    fuzz_stream_hold(&fs.control, reinterpret_cast<const uint8_t*>(input.data()), input.size());
    fs.login = FTP_LOGGED_IN;
    memcpy(fs.user, "fuzz", 5);
    for (int lines = 0; lines < 4096 && ftp_command_line(&fs); ++lines) {
        for (int i = 0; i < fs.words; ++i) FUZZ_CHECK(strlen(fs.word[i]) < FTP_WORD_SIZE);
        FUZZ_CHECK(strlen(fs.user) < FTP_USER_SIZE);
        FUZZ_CHECK(fs.data == nullptr && fs.job == nullptr);
        FUZZ_CHECK(fs.idle >= FTP_IDLE_MIN * 100 && fs.idle <= FTP_IDLE_MAX * 100);
    }
    buf_release(&fs.control.buffer);

    sockaddr_storage a;
    if (ftp_parse_port(input.c_str(), &a)) FUZZ_CHECK(a.ss_family == AF_INET);
    int r = ftp_parse_eprt(input.c_str(), &a);
    FUZZ_CHECK(r == 0 || r == 35 || r == 46);
    if (r == 0) FUZZ_CHECK(a.ss_family == AF_INET || a.ss_family == AF_INET6);

    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, std::min<size_t>(end - start, FTP_PARAM_LINE));
        const char *name, *value;
        if (ftp_param_line(line.data(), &name, &value) == 1) {
            FUZZ_CHECK(name[0] && name[0] != '#' && !strchr(name, '='));
            FUZZ_CHECK(name >= line.data() && value > name);
        }
        start = end + 1;
    }
    return 0;
}
