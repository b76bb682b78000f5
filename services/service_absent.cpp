// Stand-ins for the print service parts that are not built yet.  Each says
// once that its part is absent and does nothing it would report as done.
#include "services/service_absent.h"

#include "core/absent_log.h"

int job_history_page(char* buf, size_t size, int, int* last_id, int) {
    ABSENT_NOTE("the job history", "the job history is empty");
    if (size > 0) buf[0] = '\0';
    if (last_id) *last_id = 0;
    return 0;
}

int accounting_start() {
    ABSENT_NOTE("job accounting", "task \"Accounting\" not created");
    return -1;
}
