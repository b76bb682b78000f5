// The job table: the jobs in the list and each job's columns.
#include <cstring>

#include "core/param_record.h"
#include "net/sntp.h"
#include "services/job_table.h"
#include "snmp/mib_handlers/common.h"
#include "snmp/mib_handlers/handlers.h"

namespace mib_handlers {

// Read-only. Only jobs above JOB_FREE count, and the walk ends back at the head node. A three-part
// suffix answers their number; otherwise the last two sub-ids are the column and a position
// counted from 1.
int h_job_table(MibVar* row, uint8_t* buffer, int* length, int is_set) {
    if (is_set) return SNMP_READ_ONLY;
    uint32_t s[MIB_SUFFIX_MAX];
    int n = subids(row, s);
    Node* head = job_list();
    if (n == 3) {  // 22.1.0: the jobs in the list
        int32_t count = 0;
        for (Node* p = head->next; p != head; p = p->next)
            if (job_of(p)->state > JOB_FREE) ++count;
        return put_integer(buffer, count);
    }
    if (n < 2) return SNMP_NO_SUCH_NAME;
    int column = static_cast<int>(s[n - 2]);
    uint32_t position = s[n - 1];
    PrintJob* job = nullptr;
    uint32_t at = 0;
    // Positions skip free jobs. In the list free, live, live, position 2 is the third node.
    for (Node* p = head->next; p != head; p = p->next)
        if (job_of(p)->state > JOB_FREE && ++at == position) {
            job = job_of(p);
            break;
        }
    if (!job) return SNMP_BAD_VALUE;  // a position beyond the list
    // Jobs below JOB_PENDING answer neutral values for kind, user, start time, duration, logical
    // printer and pages.
    bool active = job->state >= JOB_PENDING;
    // Sizes of 2^31 bytes or more do not fit the 32-bit answer, so they go out in kilobytes and
    // column 11 answers 1.
    bool kilobytes = job->bytes >= (1ull << 31);
    switch (column) {
        case 1:
            return put_integer(buffer, job->id);
        case 2:
            return put_integer(buffer, job->state);
        case 3:
            return put_integer(buffer, active ? job->kind : JOB_KIND_UNSET);
        case 4:
            return put_text(buffer, length, job->name, strnlen(job->name, sizeof job->name));
        case 5:
            return put_text(buffer, length, active ? job_user_at_host(job) : "");
        case 6:
            return put_integer(buffer,
                               static_cast<int32_t>(kilobytes ? job->bytes / 1024 : job->bytes));
        case 7: {
            char text[64] = "";
            int k = 0;
            // created holds seconds since start, so it is turned into ticks and added to the start
            // tick.
            if (active && job->created >= 0)
                k = format_tick_time(
                    text, sizeof text,
                    ticks_at_start() + static_cast<Tick>(job->created) * TICKS_PER_SECOND,
                    "%FT%T%z %Z");
            return put_text(buffer, length, text, k > 0 ? static_cast<size_t>(k) : 0);
        }
        case 8: {
            if (!active || job->created < 0) return put_integer(buffer, 0);
            // Jobs from JOB_CANCELED up with a completion second end there; others are measured up
            // to now. A duration below 1 second reports 1.
            int64_t end = job->state >= JOB_CANCELED && job->completed >= 0
                              ? job->completed
                              : ticks_since_start() / TICKS_PER_SECOND;
            int64_t d = end - job->created;
            return put_integer(buffer, static_cast<int32_t>(d < 1 ? 1 : d));
        }
        case 9:
            // Only an lp from 0 to LP_COUNT-1 is looked up; any other value answers -1.
            return put_integer(buffer, active && job->lp >= 0 && job->lp < LP_COUNT
                                           ? g_params.lp[job->lp].prt_port
                                           : -1);
        case 10:
            return put_integer(buffer, active ? job->pages : -1);
        case 11:
            return put_integer(buffer, kilobytes ? 1 : 0);
        default:
            return SNMP_NO_SUCH_NAME;
    }
}

}  // namespace mib_handlers
