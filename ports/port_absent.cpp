// Stand-ins for what the port manager calls and that is not part of the
// program yet.  Each does nothing that it could be taken to have done.
#include "ports/port_absent.h"

int epson_port_job_counters(PeripheralIO*, int*, int*) {
    return 0;
}
