// Mail commands and mail printing: every message that task "EMail" fetches
// is a request to the device.  Its Subject carries a command ("cmd: print
// lp2 ack", "cmd: get statuspage", ...) that prints the text or an
// attachment on a logical printer, passes it to the printer's stream
// channel, loads settings or a firmware image, or asks for a page or list,
// which the device sends back to the sender.  A mail without a command gets
// the help text.
//
// Task only (task "EMail"): pop3_retrieve, mail_process_message,
// mail_execute_command, mail_reply, mail_update_result and the body
// handlers (they wait on the network, the printer and the mail server).
// Anywhere (they never wait): mail_command_parse, mail_keyword,
// mail_command_needs_password, mail_job_init, mail_job_set_names,
// mail_update_code, mail_update_text and mail_pagecounter_text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

struct MailMessage;
struct MailSession;
struct Pop3Entry;
struct PrintJob;

// Command codes (0 = no or a wrong command).
enum MailCommand : uint8_t {
    MAIL_CMD_NONE = 0,
    MAIL_CMD_STATUSPAGE = 7,
    MAIL_CMD_SERVICEPAGE = 8,
    MAIL_CMD_PRINT = 9,
    MAIL_CMD_PRINT_ATTACHMENT = 10,
    MAIL_CMD_STREAM = 11,
    MAIL_CMD_STREAM_ATTACHMENT = 12,
    MAIL_CMD_HIDDEN = 13,
    MAIL_CMD_PARAMETERS = 14,
    MAIL_CMD_JOBHISTORY = 15,
    MAIL_CMD_PAGECOUNTER = 16,
    MAIL_CMD_SET_PARAMETERS = 17,
    MAIL_CMD_UPDATE = 18,
    MAIL_CMD_REPLY = 19,  // "re:": no action, no reply
    MAIL_CMD_CLEAN = 20,
};

// Firmware reply codes besides the image writer's own results.
constexpr int MAIL_FW_OPEN_FAILED = 100;
constexpr int MAIL_FW_NO_FILE = 101;
// A feed the writer took whose header is no image of this device; the reply
// shows it as 0x00ff with a message of its own.
constexpr int MAIL_FW_INCOMPATIBLE = 102;

constexpr int MAIL_REPLY_SIZE = 32000;

// --- Texts in data/mail_texts.cpp --------------------------------------------------------
extern const char g_mail_help_text[];  // every line ends with CR LF
extern const int g_mail_help_length;
extern const char* const g_mail_password_reply;
extern const char* const g_mail_processed_reply;
extern const char* const g_mail_failed_reply;
extern const char* const g_mail_size_reply;  // "%d" the size, "%d" the limit
extern const char* const g_mail_firmware_closing;

// --- Anywhere -----------------------------------------------------------------------------
// The next subject word: its keyword value (23 for none or the end) and the
// cursor behind it.
int mail_keyword(const char** cursor, const char* end);
// The command of a subject; sets the message's acknowledge flag and logical
// printer.  A command with a control character (a tab aside) is none.
int mail_command_parse(MailMessage* message, const char* subject, int length);
// 1 for the commands that need the device password: set parameters, update,
// and the ones that show the settings or empty the mailbox.
int mail_command_needs_password(int command);
void mail_job_init(PrintJob* job, int lp);
void mail_job_set_names(PrintJob* job, const MailSession* session);
// The result of a firmware feed: the writer's code, where 0 counts as success
// only when the header is a valid image (else MAIL_FW_INCOMPATIBLE).
int mail_update_code(const uint8_t* header, int code);
// The firmware reply body for a result of mail_update_code (0 success); the
// length written (at most size - 1).
int mail_update_text(char* buffer, size_t size, int code);
// The page counter reply for a printer port; the length (at most size - 1).
int mail_pagecounter_text(char* buffer, size_t size, int port);

// --- Task only ------------------------------------------------------------------------------
// Runs the command once the message's own headers are read: 1 when the body
// is not needed, 0 when it is to be processed.
int mail_execute_command(MailMessage* message);
// Reads and handles the message through its end line: 1 processed, 0 when
// the data stopped before the end line.
int mail_process_message(MailMessage* message);
// RETR, processing and the reply: 1 success, 0 failure, -1 when the link
// is out of step with the server (no reply to RETR, or a message cut short)
// and the session must send nothing more but QUIT; entry->state gets the
// command of a whole message.
int pop3_retrieve(MailSession* session, Pop3Entry* entry);
// Sends body (and an attachment name) to the current message's sender with
// the subject "Re: " and its Subject; 1 when sent, or left unsent on purpose
// (an automatic mail, a sender without an address); 0 when sending failed.
int mail_reply(MailSession* session, BufDesc body, const char* attachment);
// Sends the firmware reply; 1 for success.
int mail_update_result(MailMessage* message, const uint8_t* header, int code);
