// The service table's entries.
#include "app/service_table.h"

#include <sys/socket.h>

#include <cstdio>

#include "core/param_record.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/product.h"
#include "net/access_list.h"
#include "net/enpc.h"
#include "services/ftp.h"
#include "services/ipp/printer.h"
#include "services/lpd.h"
#include "services/tcp_print.h"
#include "services/thinprint.h"
#include "snmp/agent.h"
#include "web/web_server.h"

namespace {

// Server task entries of the standard services.  A server that is not built
// yet has none: its service is not opened, and the start says so.
constexpr TaskEntry FTP_SERVER = ftpd_task;             // "ftpd", "ftpsd"
constexpr TaskEntry LPD_SERVER = lpd_task;              // "lpd"
constexpr TaskEntry HTTP_SERVER = httpd_task;           // "httpd"
constexpr TaskEntry HTTPS_SERVER = httpsd_task;         // "httpsd"
constexpr TaskEntry IPP_SERVER = ippd_task;             // "ippd"
constexpr TaskEntry RAW_TCP_SERVER = tcpd_task;         // "tcpd"
constexpr TaskEntry THINPRINT_SERVER = thinprint_task;  // "thinprint"
constexpr TaskEntry ENPC_RESPONDER = Enpc;              // "Enpc"
constexpr TaskEntry SNMP_AGENT = snmpd_task;            // "snmpd"

// Clients that the kernel keeps waiting for a slot.  A burst of clients
// larger than this loses SYNs and waits a second for the client's retry, so
// the queue holds a burst of 64 page clients on top of the served ones.
constexpr int STANDARD_BACKLOG = 64;

constexpr int IPP_JOB_SLOTS = 8;
constexpr int IPP_OTHER_SLOTS = 2;
// Print-Jobs that may wait for one of the job slots, beyond the connection
// slots: with the eight in the job slots, room for thirty clients and two
// more.  Each keeps a task and a job record while it waits; the task table
// has a slot for each place (TASK_JOB_LINE_MAX) beside those of the
// system's own tasks and every service's connections.
constexpr int IPP_JOB_WAITERS = TASK_JOB_LINE_MAX;

// takeover: the service's idle connections give their slots to new clients;
// stalls: so do its connections that stalled in a begun request or job.
ServiceEntry* add_standard(ConnectionManager* m, int port, int type, int max, const char* name,
                           int stack, intptr_t argument, TaskEntry entry, bool takeover = false,
                           bool stalls = false) {
    if (!entry) {
        printf("service %s (port %d): server absent, not opened\n", name, port);
        return nullptr;
    }
    ServiceEntry* s =
        service_add(m, port, AF_INET, type, max, entry, argument, stack, name, STANDARD_BACKLOG);
    if (s && takeover) s->idle_takeover = 1;
    if (s && stalls) s->stall_takeover = 1;
    return s;
}

}  // namespace

void service_table_open(ConnectionManager* m) {
    const ParamRecord& p = g_params;
    // The access list's rules replace the chains' old ones in one commit
    // (emptied when the list is not in force).
    ipaccess_apply();
    add_standard(m, 21, SOCK_STREAM, 8, "ftpd", 4096, -1, FTP_SERVER, true);
    add_standard(m, 990, SOCK_STREAM, 8, "ftpsd", 4096, 1, FTP_SERVER, true);
    add_standard(m, 515, SOCK_STREAM, 8, "lpd", 4096, 0, LPD_SERVER, true, true);
    if (p.http) {
        add_standard(m, p.http_port, SOCK_STREAM, 8, "httpd", 3072, 0, HTTP_SERVER, true);
        add_standard(m, g_https_port, SOCK_STREAM, 8, "httpsd", 3072, 0, HTTPS_SERVER, true);
    }
    // IPP: eight connections may hold print jobs, which wait for their
    // printer while it is busy; two more are kept for the other operations
    // (the printer's state, the jobs, a cancel), so that they are answered
    // while jobs fill the eight.  Further Print-Jobs wait in line for a job
    // slot without holding a connection slot.
    if (ServiceEntry* s = add_standard(m, 631, SOCK_STREAM, IPP_JOB_SLOTS + IPP_OTHER_SLOTS, "ippd",
                                       2048, 0, IPP_SERVER, true, true)) {
        s->job_slots = IPP_JOB_SLOTS;
        s->job_line_max = IPP_JOB_WAITERS;
    }
    for (int n = 0; n < LP_COUNT; ++n) {
        if (p.lp[n].tcp_port != 0)
            add_standard(m, p.lp[n].tcp_port, SOCK_STREAM, 1, "tcpd", 2048, n, RAW_TCP_SERVER,
                         false, true);
    }
    if (p.tp_port != 0)
        add_standard(m, p.tp_port, SOCK_STREAM, 8, "thinprint", 2048, 0, THINPRINT_SERVER, true,
                     true);
    if (g_product.hw_project == 303 || g_product.hw_project == 304)
        add_standard(m, ENPC_PORT, SOCK_DGRAM, 0, "Enpc", 1024, 0, ENPC_RESPONDER);
    add_standard(m, 161, SOCK_DGRAM, 0, "snmpd", 2048, 0, SNMP_AGENT);
    board_test_services(m);
}
