// The fixed reply texts of the mail commands.
#include "services/mail/commands.h"

// The reply to a mail without a valid command (2,079 octets).
const char g_mail_help_text[] =
    "\r\n"
    " The command in the subject line seems to contain a syntax error.\r\n"
    " Please check the syntax\r\n"
    "\r\n"
    "\r\n"
    " Syntax   : cmd: <command> [<port>] [ack] <comment>\r\n"
    "\r\n"
    " <port>   : interface port of the print server (lp1 - lp8) (optional)\r\n"
    "\r\n"
    " \"ack\"    : sends an acknowledge email response to the sender.\r\n"
    "\r\n"
    " <command>:\r\n"
    "            \"help\"              sends this help page\r\n"
    "            \"get statuspage\"    sends status page of the print server\r\n"
    "            \"get servicepage\"   sends service page of the print server\r\n"
    "            \"get parameters\"    sends parameters list of the print server\r\n"
    "            \"get jobhistory\"    sends jobhistory list of the print server\r\n"
    "            \"get pagecounter\"   sends page counter of the print server\r\n"
    "\r\n"
    "            \"set parameters\"    sets parameters on the print server\r\n"
    "                                Syntax is equal to FTP\r\n"
    "\r\n"
    "            \"print\"             prints the email\r\n"
    "            \"printa\"            same as \"print attachment\r\n"
    "            \"print attachment\"  prints the attachment of an email\r\n"
    "\r\n"
    "            \"update ps\"         will update the print server software\r\n"
    "            \"clean mailqueue\"   clean mail queue, delete all entries\r\n"
    "\r\n"
    "            \"osva stream\"       pass email body to OSVA stream channel\r\n"
    "            \"osva streama\"      pass email attachment to OSVA stream channel\r\n"
    "\r\n"
    "\r\n"
    "           There should be at least one space between every item\r\n"
    "\r\n"
    "\r\n"
    " Notice:\r\n"
    "         - It is not recommended to use your personal email account,\r\n"
    "           since the print server will delete your emails on the\r\n"
    "           server without any comment!\r\n"
    "         - Base64 encoding is highly recommended for attachments\r\n"
    "           and update files.\r\n"
    "         - Changes to the print server parameters and the print server\r\n"
    "           software are automatically acknowledged.\r\n"
    "         - If the print server is password protected, the syntax in\r\n"
    "           the first line of the body of the email must be as follows: \r\n"
    "\r\n"
    "                            password: <password>\r\n"
    "\r\n"
    "           Please take care to send pure ASCII mails to the print server.\r\n"
    "\r\n";
// sizeof counts the array's terminating NUL, so one is taken off. The length is worked out when
// the program is built, so it follows any edit of the text above without counting by hand.
const int g_mail_help_length = static_cast<int>(sizeof g_mail_help_text - 1);

// The text has no conversion, so it can be sent as it stands. Each of its three lines ends in
// CRLF, the line end of mail text, and the quoted "password: <password>" shows the form the first
// body line must take.
const char* const g_mail_password_reply =
    "Sorry, your mail doesn't contain the required password string\r\n"
    "        \"password: <password>\" in the first line of the text body\r\n"
    "        or is not recognized as pure ascii mail.\r\n";
// A one-line reply for a mail whose command was carried out, with no conversion and ending in
// CRLF.
const char* const g_mail_processed_reply = "Your mail has been successfully processed.\r\n";
// The counterpart of the reply above for a mail whose command failed; it has the same form.
const char* const g_mail_failed_reply = "Your mail could not be successfully processed.\r\n";
// The two %d conversions are filled in order: first the mail's size, then the limit, both in
// bytes. The leading CRLF sets the reply off from any text before it. No space stands before
// "bytes", so a size of 5000 reads "5000bytes".
const char* const g_mail_size_reply =
    "\r\nMail size of %dbytes exceeded your limit of %dbytes!\r\nMail has been deleted.\r\n";
// The end of a failed firmware reply; "%s" the support address.
const char* const g_mail_firmware_closing =
    "\r\n   Please send this information to %s\r\n"
    "   and try the update again without restarting the print server.\r\n";
