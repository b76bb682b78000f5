// The web interface's parts that are not built yet: the certificate pages.
//
// Each function is a stand-in in web/web_absent.cpp: it says once on standard
// output that its part is absent and never reports success for work it did
// not do.  When a part is built, its functions move to that module's own
// header and source and leave this file.
#pragma once

// Points the root certificate's link at the certificate in use (web_init).
void relink_root_certificate();
