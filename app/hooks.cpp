// The hooks that the assembly gives the floors below.
#include "app/hooks.h"

#include "core/process.h"
#include "ports/port_manager.h"

void assembly_hooks_install() {
    // The main loop sleeps only while no printer port has a job.
    loop_set_port_job_check(ports_have_job);
}
