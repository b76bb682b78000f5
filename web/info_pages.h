// The information pages for service staff: general information with
// counters and versions, the blocks of other subsystems (tasks, memory,
// parameters, network, DNS cache, LPD slots, printers, connections, jobs),
// the NAT settings form, and the administrator's directory browser.
//
// Every stored, peer-supplied or file-system text is written escaped.  The
// directory browser maps its query as a board path and shows nothing that
// resolves outside the board root.  Task only, except the text helpers.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "web/web_server.h"

constexpr int PAGE_INFO = 118;
constexpr int PAGE_INFO_TASKS = 119;
constexpr int PAGE_INFO_MEMORY = 120;
constexpr int PAGE_INFO_PARAMS = 121;
constexpr int PAGE_INFO_NET = 124;
constexpr int PAGE_INFO_TCP = 125;
constexpr int PAGE_INFO_NAT = 126;
constexpr int PAGE_INFO_DNS = 128;
constexpr int PAGE_INFO_RIP = 129;
constexpr int PAGE_INFO_LPD = 130;
constexpr int PAGE_INFO_PRINTER = 131;
constexpr int PAGE_INFO_NETBIOS = 132;
constexpr int PAGE_INFO_DISCOVER = 133;
constexpr int PAGE_INFO_INETD = 136;
constexpr int PAGE_INFO_JOBS = 137;
constexpr int PAGE_INFO_DIR = 138;
// A symbolic link's target is read up to this many bytes.
constexpr size_t INFO_LINK_MAX = 128;

// --- Anywhere ------------------------------------------------------------------------------
// The ten letters of a mode as a long listing shows them ("drwxr-sr-t").
std::string mode_letters(mode_t mode);
// A link target from readlink's result n over a buffer of INFO_LINK_MAX
// bytes: the text up to n, with "..." after it when it filled the buffer
// (the target may be longer).
std::string link_target_text(const char* buffer, ssize_t n);
// The three rows of a version text: up to the first "(", from there to the
// first "#", and from the "#" on; a mark that is missing leaves its rows empty.
void version_rows(const std::string& text, std::string rows[3]);
// The board path of a directory-browser or file-view query (URL-decoded):
// the path on the machine and the path as the board shows it, or false when
// it does not resolve inside the board root.
bool info_board_path(const char* query, std::string* machine, std::string* shown);

// Status block providers: type 2 gives HTML; the length written.
int info_memory(char* buffer, size_t size, int type);
int info_params(char* buffer, size_t size, int type);

// --- Task only -----------------------------------------------------------------------------
// Pages 118 to 121, 124, 125 and 128 to 138.
void get_info(WebConnection* wc);
// Page 126.
void get_info_nat(WebConnection* wc);
