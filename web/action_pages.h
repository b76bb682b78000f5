// The Actions group of the web interface: restart and factory defaults with
// their confirmation pages, the upload of a parameter file, the printing of
// an uploaded file, the firmware upload with its progress page, the
// automatic-update settings, the IPsec files page with its upload and
// delete, and the small actions (WLAN scan, clearing the job history,
// polling the mail box now).
//
// Uploads are read part by part through the multipart part reader, never
// beyond a part's delimiter; a refused request has its body read and dropped
// first, so that the browser sees the answer and not a reset.  Task only,
// except the parsers and the origin match, which may run anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/param_file.h"
#include "web/web_server.h"

constexpr int PAGE_IPSEC_FILES = 60;
constexpr int PAGE_CGI_IPSEC_FILES = 61;
constexpr int PAGE_ACTION_RESTART = 98;
constexpr int PAGE_ACTION_DEFAULT = 99;
constexpr int PAGE_ACTION_UPDATE = 100;
constexpr int PAGE_ACTION_UPDATE2 = 102;
constexpr int PAGE_ACTION_PRINT_FILE = 103;
constexpr int PAGE_ACTION_LOAD_PARAMS = 104;
constexpr int PAGE_CGI_RESTART = 105;
constexpr int PAGE_CGI_POP3NOW = 106;
constexpr int PAGE_CGI_CLRHISTORY = 107;
constexpr int PAGE_CGI_DEFAULT = 108;
constexpr int PAGE_CGI_UPDATE = 109;
constexpr int PAGE_CGI_PRINT_FILE = 110;
constexpr int PAGE_CGI_LOAD_PARAMS = 111;
constexpr int PAGE_CGI_SCANWIFI = 113;

// A parameter file and each IPsec file are at most this long.
constexpr size_t UPLOAD_FILE_MAX = 65536;
constexpr size_t PARAM_FILE_KEY_MAX = 127;
constexpr size_t PARAM_FILE_VALUE_MAX = 511;
// A firmware part of this many bytes or fewer is refused before it reaches the updater.
constexpr int FIRMWARE_PART_MIN = 257;
constexpr Tick FIRMWARE_READ_TIMEOUT = 6000;
// The WLAN scan results are fresh for this long (the host board lets a test
// shorten it through PRINTSRV_WLAN_SCAN_FRESH_TICKS).
constexpr uint64_t WLAN_SCAN_FRESH_TICKS = 1500;

// --- Anywhere ------------------------------------------------------------------------------
// The "key = value" lines of a parameter file (lines end with LF, CR LF or a
// lone CR): blank lines and lines whose first token begins with "#" are
// skipped; a line without "=" after its key, or whose key or value is over
// the limits, is one error.  A value has its leading blanks and colons
// skipped, but not the "::" an IPv6 address begins with, and its trailing
// blanks cut.  The pairs in order, with their line numbers
// (from 1) in pair_lines and those of the errors in error_lines when given,
// each error as a ParamFileLine that says why; returns the error count.
int param_file_parse(const char* text, size_t length,
                     std::vector<std::pair<std::string, std::string>>* pairs,
                     std::vector<int>* pair_lines = nullptr,
                     std::vector<ParamFileLine>* error_lines = nullptr);
// The Access-Control-Allow-Origin value of a print_file answer for the
// allowed origins (a list split by blanks or commas; "*" first allows all)
// and the request's Origin as the parser kept it (leading blanks; empty
// when it was unreadable) with given 1 when an Origin header came at all:
// without one the list itself; else "*", the Origin when it equals an
// entry, or "" for none.
std::string print_file_allow_origin(const char* allowed, const char* origin, int given);
// 1 when the scan results' time asks for a new WLAN scan: never scanned
// (all bits set), or older than the fresh time; 0 while a scan is pending.
int wlan_scan_due(uint64_t results_time, uint64_t now);

// --- Task only -----------------------------------------------------------------------------
void get_action_restart(WebConnection* wc);      // 98
void get_action_default(WebConnection* wc);      // 99
void get_action_update(WebConnection* wc);       // 100
void get_action_update1(WebConnection* wc);      // 101
void get_action_update2(WebConnection* wc);      // 102
void get_action_print_file(WebConnection* wc);   // 103
void get_action_load_params(WebConnection* wc);  // 104
void get_cgibin_restart(WebConnection* wc);      // 105
void get_cgibin_pop3now(WebConnection* wc);      // 106
void get_cgibin_clrhistory(WebConnection* wc);   // 107
void get_cgibin_default(WebConnection* wc);      // 108
void get_cgibin_update(WebConnection* wc);       // 109
void get_cgibin_print_file(WebConnection* wc);   // 110
void get_cgibin_load_params(WebConnection* wc);  // 111
void get_cgibin_scanwifi(WebConnection* wc);     // 113
void get_cgibin_ipsec_files(WebConnection* wc);  // 61
void get_config_ipsec_files(WebConnection* wc);  // 60
// One row of page 60 for "setkey_conf", "racoon_conf" or "psk_txt".
void ipsec_file_row(WebConnection* wc, const char* name);
// The common start of an upload: POST (else 405), from a page of the device
// when check_origin is set (else 403), with a multipart body the part reader
// can walk (else 400).  On a refusal the body is drained, the answer written
// and 0 returned; else a client that waits for "100 Continue" is told to
// send its body, which is bounded to its length, and 1 returned.
int upload_begin(WebConnection* wc, bool check_origin);
