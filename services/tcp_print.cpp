// The raw TCP print server.
#include "services/tcp_print.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/stream.h"
#include "core/task.h"
#include "ports/port_manager.h"
#include "services/job_table.h"
#include "services/print_pump.h"

void tcpd_peer_text(const Connection* c, char* out, size_t size) {
    out[0] = '\0';
    if (size == 0) return;
    if (c->remote.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(c->remote).sin_addr, out,
                  static_cast<socklen_t>(size));
    } else if (c->remote.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(c->remote).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, a6.s6_addr + 12, out, static_cast<socklen_t>(size));
        else
            inet_ntop(AF_INET6, &a6, out, static_cast<socklen_t>(size));
    }
}

void tcpd_task(intptr_t connection, intptr_t lp_arg) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    int lp = static_cast<int>(lp_arg);
    // With job_rcvtmout 0 nothing else ends the job of a client that is gone
    // without closing, and its printer would stay claimed.
    conn_keepalive(conn);
    PrintJob* job = job_init(job_take(), lp);
    job->kind = JOB_KIND_TCP;
    char host[INET6_ADDRSTRLEN];
    tcpd_peer_text(conn, host, sizeof host);
    job_set_host(job, host);
    // Ends the task without a job: the record goes back to the free end.
    auto give_up = [&] {
        job_discard(job);
        job_release(job);
        conn_free(conn);
        task_exit();
    };
    if (job == &g_job_dummy) {
        printf("tcpd: no free print slot, connection from %s closed\n", host);
        give_up();
    }
    // A raw client ends its data with its close: one that sent its job and
    // closed while it waited is still printed; a reset, or a close with
    // nothing sent, has given up.
    if (!job_wait_for_printer(job, JOB_RELAY, conn, 1)) give_up();
    job_set_client(job, conn);
    job->unsized = 1;
    // The direct path: a port that moves socket data into its device itself
    // (the kernel IEEE 1284.4 port) and a job without output processing.
    int port = pump_port(job);
    Connection* device = nullptr;
    if (port >= 0 && port < PORT_MAX && g_port_top[port]->supports_direct_io() &&
        !g_port_state[port].filter_needed &&
        g_port_top[port]->request(PORT_REQ_NODE, &device) == 0 && device) {
        pump_direct(conn, device, job, g_params.pp[port].port_mode == 0);
        job_finish(job);
        job_log_end("tcpd", job);
        conn_free(conn);
        task_exit();
    }
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    pump_to_job(&s, job);
    job_finish(job);
    job_log_end("tcpd", job);
    stream_close(&s);
    task_exit();
}
