// Fixed texts of the automatic firmware fetch.
#include "services/firmware_fetch.h"

// The anonymous FTP password is "<sys_name>@" and this domain: a reserved
// name that no mail reaches.
const char* const g_ftp_anonymous_domain = "printsrv.invalid";
