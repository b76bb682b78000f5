// The FTP server's replies, by index, and the support address that the help
// replies name, by edition.  The addresses are invented placeholders
// (".example" domains), as in ui_texts/editions.tsv; a product build replaces
// them with the edition owner's real data.
//
// The firmware upload's replies (38 to 42) tell a client what happened by
// their code: 226 for an image written, 550 for an image that is refused
// (sending it again cannot help), 451 where sending it again may succeed
// (the layer busy, an update already under way, a writer that did not start).
//
// Each "%s" and "%d" is filled in order by ftp_format_reply; nothing else is
// a conversion.  Replies 9 and 27 end with the support line, which
// ftp_init_replies adds.
#include "core/ui_text.h"
#include "services/ftp.h"

const char* const g_ftp_reply_texts[FTP_REPLIES] = {
    /*  0 */ "220 %s FTP server ready.\r\n",
    /*  1 */ "331 Password required for %s.\r\n",
    /*  2 */ "230 User %s logged in.\r\n",
    /*  3 */ "200 %s command successful.\r\n",
    /*  4 */ "226 Transfer complete.\r\n",
    /*  5 */ "501 Cannot open file to write, check for valid name.\r\n",
    /*  6 */ "221 Goodbye.\r\n",
    /*  7 */ "150 %s data connection for %s (%s,%d).\r\n",
    /*  8 */ "550 %s: No such file or directory.\r\n",
    /*  9 */
    ("214-The following commands are recognized.\r\n"
     "    ABOR  CWD   EPRT  EPSV  HELP  LIST  MODE  NLST  NOOP  PAS.\r\n"
     "    PASV  PORT  PWD   RETR  SITE  STOR  STRU  TYPE  QUIT  USE.\r\n"),
    /* 10 */ "500 '%s': command not understood.\r\n",
    /* 11 */ "504 Parameter %s not accepted, not implemented.\r\n",
    /* 12 */ "200 Type set to %s.\r\n",
    /* 13 */ "200 Mode set to %s, stream mode.\r\n",
    /* 14 */ "530 Please login with USER%s.\r\n",
    /* 15 */ "503 Error in command sequence.\r\n",
    /* 16 */ "421 Timeout (%d seconds): closing control connection.\r\n",
    /* 17 */ "501 Required parameter missing.\r\n",
    /* 18 */ "552 No tcp slot available.\r\n",
    /* 19 */ "552 No ftp slot available.\r\n",
    /* 20 */ "552 No print slot available.\r\n",
    /* 21 */ "200 STRU set to %s, file structure.\r\n",
    /* 22 */ "425 Cannot open data connection.\r\n",
    /* 23 */ "550 No files found.\r\n",
    /* 24 */ "200 Current idle time limit is %d seconds; max %d.\r\n",
    /* 25 */ "200 Maximum idle time set to %s seconds.\r\n",
    /* 26 */ "501 Maximum idle time must be between %d and %d seconds.\r\n",
    /* 27 */
    ("214-The following SITE commands are recognized.\r\n"
     "    HELP  RESET  IDLE  STP.\r\n"),
    /* 28 */ "426 Transfer aborted. Data connection closed.\r\n",
    /* 29 */ "226 Abort successful.\r\n",
    /* 30 */ "225 %s command successful.\r\n",
    /* 31 */ "200 Resetting parameters, please quit.\r\n",
    /* 32 */ "250 %s command successful.\r\n",
    /* 33 */ "257 \"/\" is current directory.\r\n",
    /* 34 */ "426 Transfer cancelled by printer.\r\n",
    /* 35 */ "501 Parameter '%s' invalid.\r\n",
    /* 36 */ "501 Invalid file transfer type, please use 'binary'.\r\n",
    /* 37 */ "530 Login incorrect.\r\n",
    /* 38 */ "226 BIOS download done, please quit.\r\n",
    /* 39 */ "451 Download failed, please quit.\r\n",
    /* 40 */ "226 Download done, please quit.\r\n",
    /* 41 */ "550 Invalid download file.\r\n",
    /* 42 */ "451 Flash programming error. Error Code %d.\r\n",
    /* 43 */ "226 Parameter file written, please quit.\r\n",
    /* 44 */ "214 Syntax: %s %s [<sp> %s].\r\n",
    /* 45 */ "227 Entering passive mode (%d,%d,%d,%d,%d,%d).\r\n",
    /* 46 */ "522 Network protocol not supported, use (1,2).\r\n",
    /* 47 */ "229 Entering extended passive mode(|||%d|).\r\n",
    /* 48 */ "211-Features:\r\n AUTH TLS\r\n EPRT\r\n EPSV\r\n PBSZ\r\n PROT\r\n211 End\r\n",
    /* 49 */ "234 %s command successful.\r\n",
    /* 50 */ "200 PBSZ 0 successful.\r\n",
    /* 51 */ "200 PBSZ=0 successful.\r\n",
    /* 52 */ "503 %s not allowed on insecure control connection\r\n",
    /* 53 */ "503 You must issue the PBSZ command prior to PROT\r\n",
    /* 54 */ "504 PROT %s unsupported\r\n",
    /* 55 */ "536 PROT %s unsupported\r\n",
    /* 56 */ "215 UNIX Type: L8\r\n",
};

const char* const g_ftp_support_address[UI_EDITION_COUNT] = {
    /* vyr     */ "support@vyr.example",
    /* tessane */ "support@tessane.example",
    /* nuv     */ "support@nuv.example",
};
