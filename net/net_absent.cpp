// Stand-ins for the subsystems that the network start reaches and that are
// not built yet.  Each says once that its subsystem is absent and does
// nothing it would report as done.
#include "net/net_absent.h"

#include <cstdio>

#include "core/absent_log.h"
#include "core/task.h"

int enpc_input(uint8_t*, int) {
    ABSENT_NOTE("the ENPC responder", "ENPC datagrams are dropped");
    return 1;
}
