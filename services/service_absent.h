// The print service parts that are not built yet: the job history and job
// accounting.
//
// Each function is a stand-in in services/service_absent.cpp: it says once on
// standard output that its part is absent and never reports success for work
// it did not do.  When a part is built, its functions move to that module's
// own header and source and leave this file.  Each may run in the kernel
// context and never waits.
#pragma once

#include <cstddef>

// The job history as a status block: at most size - 1 bytes (type 2 HTML,
// else text), the length.  Receiver 0 or 1 lists the jobs not yet accounted
// to it, -1 all of them; *last_id gets the last job listed (0 when none).
// The stand-in writes nothing.
int job_history_page(char* buf, size_t size, int type, int* last_id, int receiver);
// Job accounting: starts task "Accounting" (stack 1024); its id, or -1.
int accounting_start();
