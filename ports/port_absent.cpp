// Stubs for modules that the port manager calls and that are not part of the
// program yet.  Each one says once that its module is absent and does nothing
// that it could be taken to have done.
#include "ports/port_absent.h"

#include <cstdio>
#include <cstring>

#include "core/absent_log.h"
#include "core/param_record.h"
#include "core/task.h"
#include "ports/device_id.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"

namespace {

void absent(const char* what) {
    static const char* said[32];
    for (auto& s : said) {
        if (s == what) return;
        if (!s) {
            s = what;
            break;
        }
    }
    fprintf(stderr, "%s: absent in this build\n", what);
}

}  // namespace

PeripheralIO* epson_port_create(int, int) {
    absent("EpsonInterfacePort");
    return nullptr;
}

int epson_port_job_counters(PeripheralIO*, int*, int*) {
    return 0;
}

