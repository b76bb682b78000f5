// The FTP server: one flat directory of virtual files over FTP on TCP 21
// (task "ftpd"), implicit FTPS on TCP 990 (task "ftpsd") and explicit TLS
// through AUTH TLS.  Storing "lp1".."lp8" prints, "parameters" loads
// settings and "binfile" a firmware image; retrieving gives generated texts
// (status page, service page, parameter lists, port status) or one of the
// printer interface scripts for Unix spoolers.
//
// Data connections go only to, and are taken only from, the control
// connection's peer address.
//
// Task only: ftpd_task, ftp_process, ftp_command_line, ftp_read_command,
// ftp_process_command, ftp_session_end, ftp_reply, ftp_vfile_list,
// ftp_vfile_get, ftp_read_params (they read or write the client's
// connections).  Anywhere: ftp_init_replies, the formatters, the parsers and
// ftp_vfile_exists.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/param_file.h"
#include "core/stream.h"
#include "core/timer.h"
#include "core/ui_text.h"

struct PrintJob;

constexpr int FTP_REPLIES = 57;
constexpr int FTP_WORD_SIZE = 256;  // command word and arguments: 255 characters
constexpr int FTP_USER_SIZE = 16;   // the user name keeps 15 characters
constexpr int FTP_PARAM_LINE = 656;
constexpr Tick FTP_IDLE_DEFAULT = 90000;  // 900 s
constexpr int FTP_IDLE_MIN = 30;          // seconds
constexpr int FTP_IDLE_MAX = 5400;
constexpr Tick FTP_PASSIVE_WAIT = 6000;  // 60 s for the client's passive data connection
constexpr int FTP_DATA_PORT = 20;
constexpr int FTPS_DATA_PORT = 989;

// Login states.
constexpr int32_t FTP_WAIT_USER = 2;
constexpr int32_t FTP_WAIT_PASS = 3;
constexpr int32_t FTP_LOGGED_IN = 4;

// Session flags.
constexpr uint32_t FTP_TLS_CONTROL = 0x1;
constexpr uint32_t FTP_PBSZ_GIVEN = 0x4;
constexpr uint32_t FTP_TLS_DATA = 0x100;

// Transfer types.
constexpr uint8_t FTP_TYPE_ASCII = 0;
constexpr uint8_t FTP_TYPE_BINARY = 1;

// One control connection, on the task's stack.
struct FtpSession {
    ConnStream control;  // its read time-out is the idle time-out
    int32_t login = FTP_WAIT_USER;
    char word[3][FTP_WORD_SIZE] = {};  // the command word and up to two arguments
    int32_t words = 0;                 // the words read (0..3)
    int32_t extra_words = 0;           // 1 when more words followed the second argument
    char user[FTP_USER_SIZE] = {};
    Connection* data = nullptr;  // prepared (active) or accepted (passive); none when closed
    int32_t lp = -1;             // logical printer of a running print upload
    PrintJob* job = nullptr;
    Tick idle = FTP_IDLE_DEFAULT;
    int32_t pending = 4;  // ShutdownReason carried out at the session end; 4 none
    uint8_t passive = 0;  // the data connection was accepted after PASV or EPSV
    uint32_t flags = 0;
    int32_t data_port = FTP_DATA_PORT;
    uint8_t type = FTP_TYPE_ASCII;
    int32_t line_mode = 1;   // LEX_CRLF: commands end with CR LF
    uint8_t line_taken = 0;  // the command consumed its line (PASS)
};

// --- Tables in data/ ---------------------------------------------------------------
extern const char* const g_ftp_reply_texts[FTP_REPLIES];  // data/ftp_replies.cpp
extern const char* const g_ftp_support_address[UI_EDITION_COUNT];
// The printer interface scripts, embedded from data/ftp_scripts at build time.
struct FtpScript {
    const char* name;
    const unsigned char* data;
    int32_t size;
};
constexpr int FTP_SCRIPTS = 3;
extern const FtpScript g_ftp_scripts[FTP_SCRIPTS];

// --- Anywhere ------------------------------------------------------------------------
// Fills the reply table (the support line of replies 9 and 27 from the
// edition); the network start calls it.
void ftp_init_replies();
// The reply format of an index (0..56), nullptr for another index.
const char* ftp_reply_format(int index);
// Formats a reply: each "%s" takes the next text (a missing one is empty),
// each "%d" the next number, in order; nothing else is a conversion.  Writes
// at most size - 1 bytes and a NUL; the length written.
size_t ftp_format_reply(char* out, size_t size, int index, std::initializer_list<const char*> texts,
                        std::initializer_list<int> numbers);

// PORT's argument: four address bytes and two port bytes in decimal,
// separated by commas or blanks, each 0..255.  1 and the IPv4 socket
// address, else 0.
int ftp_parse_port(const char* text, sockaddr_storage* out);
// EPRT's argument "<d><proto><d><address><d><port><d>": 0 and the socket
// address (a zone suffix after "%" is cut); 46 for a protocol other than 1
// or 2; 35 for a missing or invalid field.
int ftp_parse_eprt(const char* text, sockaddr_storage* out);
// 1 when both addresses name the same host, an IPv4-mapped IPv6 address
// compared as IPv4.
int ftp_same_host(const sockaddr_storage* a, const sockaddr_storage* b);
// One parameter file line split at its first "=", both sides trimmed (the
// line is changed in place).  1 with name and value when the line names a
// setting; 0 for a blank line or a comment (its first character other than
// a blank is "#"); -1 for a line without "=" or with an empty name.
int ftp_param_line(char* line, const char** name, const char** value);
// The lines of a parameter file (lines end with LF, CR LF or a lone CR) as
// STOR "parameters" reads them: the pairs by ftp_param_line, blank lines
// and comments skipped, a line that is no pair (or holds a NUL) refused.
std::vector<ParamFileLine> ftp_param_lines(const char* text, size_t length);
// The reply to STOR "parameters" for what the file did: the lines of
// params_file_report as continuation lines, then "226 Parameter file
// written, please quit." when a setting was stored, "226 Nothing to be
// changed." when none was, "550 Parameter file refused, nothing stored."
// for a file with a refused line, "451 Parameter file not stored." when the
// store failed.
std::string ftp_params_reply(const ParamFileResult& result);

// 1 for every virtual file name except the printers' row.
int ftp_vfile_exists(const char* name);
// One long listing line of a file: permissions, stored size, name.
int ftp_list_line(char* out, size_t size, const char* permissions, int32_t stored,
                  const char* name);

// --- Task only -----------------------------------------------------------------------
// Entry of "ftpd" (implicit 0 or below) and "ftpsd" (implicit TLS, 1): arg1
// the accepted Connection*.  Never returns.
void ftpd_task(intptr_t connection, intptr_t implicit_tls);
void ftp_session_init(FtpSession* fs);
// Greeting, then commands until the control stream ends.
void ftp_process(FtpSession* fs, int implicit_tls);
// Reads the command word and up to two arguments of the next line; 1 when a
// command word was read, 0 for an empty line, -1 when the stream ended.
int ftp_read_command(FtpSession* fs);
// Carries out the command of fs->word.
void ftp_process_command(FtpSession* fs);
// Reads and carries out one command line; 0 once the control stream ended.
int ftp_command_line(FtpSession* fs);
// Closes the control stream and the data connection and carries out the
// pending action.
void ftp_session_end(FtpSession* fs);
void ftp_reply(FtpSession* fs, int index, std::initializer_list<const char*> texts = {},
               std::initializer_list<int> numbers = {});
// Lists the files (long form for LIST); 0 when none is listed.
int ftp_vfile_list(ConnStream* s, int long_form);
// Sends a file's content; generated files get their whole length as stored size.
void ftp_vfile_get(ConnStream* s, const char* name);
// The STOR "parameters" reader: the whole file (at most PARAMS_FILE_MAX
// bytes; the line the bound cuts is refused and nothing after it read),
// checked whole and stored with params_file_store; a stored setting makes
// the session's pending action a restart.  0 when the data connection timed
// out or broke before the file's end: nothing is stored.
int ftp_read_params(FtpSession* fs, ConnStream* s, ParamFileResult* result);
