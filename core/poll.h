// The poll manager and the service table.
//
// The `ConnectionManager` is the system's one descriptor watcher: a read set
// and a write set, the list of registered connections and the list of
// listening services.  Once per main-loop turn connmgr_poll() asks the kernel
// which descriptors are ready, without waiting, and turns readiness into
// events: it calls a connection's callback, wakes the owning task with 0x100,
// or accepts a TCP connection and starts a service task for it.
//
// Services open on the first poll at which the network is ready (see
// services_set_ready_check), from the table that the assembly gives (see
// services_set_table).  Each accepted connection is served by a task of
// its own: entry(Connection*, argument).  The task owns the connection (it
// ends it with stream_close or conn_free), and its exit gives the service
// slot back.  While every slot of a service is taken, a new client takes the
// slot of the connection that has waited longest without beginning a request
// (its socket is shut down, so its task ends); a task tells the manager with
// service_request_begins once its connection's first request has come.
// Where the service says so, every connection whose task has waited
// SERVICE_STALL_TICKS for the next bytes of a begun request is cut at once
// (conn_cut) while a client waits.
// A service whose requests may become print jobs, which wait for their
// printer for as long as it is busy, can keep slots for its other requests:
// only job_slots of its tasks may hold a job at once (service_job_begins),
// so that a question about the printer or its jobs, or the cancel of a job
// that holds the printer, is still read and answered while jobs fill the
// others.  A job that finds every job slot taken waits in the service's
// line for one (at most job_line_max jobs), outside the connection slots:
// the slot of a job that ends passes to the oldest job in line.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "core/connection.h"
#include "core/task.h"

// One listening service.
struct ServiceEntry {
    Node link;  // in the manager's service list
    int32_t port = 0;
    int32_t family = AF_INET;
    int32_t type = SOCK_STREAM;
    int32_t max_connections = 8;  // tasks that may serve at once; negative = no limit
    TaskEntry entry = nullptr;    // started as entry((intptr_t)Connection*, argument)
    intptr_t argument = 0;
    int32_t stack = 0;
    const char* task_name = nullptr;
    int32_t active = 0;  // tasks currently serving a connection of this service
    // Slots whose idle connection was closed for a waiting client and whose
    // task has not ended yet.
    int32_t evicting = 0;
    // 1: a connection that has not begun a request may lose its slot to a
    // new client (the request servers; never a print port's raw job).
    uint8_t idle_takeover = 0;
    // 1: a connection whose task has waited SERVICE_STALL_TICKS for bytes of
    // a begun request or job may lose its slot to a new client (also on a
    // print port, whose raw job begins with its connection).
    uint8_t stall_takeover = 0;
    // The most tasks that may hold a print job at once (service_job_begins);
    // the other slots of max_connections serve other requests only.  0: every
    // slot may hold a job.
    int32_t job_slots = 0;
    int32_t jobs = 0;  // tasks holding a job slot
    // The tasks whose job waits for a job slot, oldest first (JobWaiter), and
    // how many may wait; a job beyond them is answered busy at once.  They do
    // not count among the active tasks while they wait.
    Node job_line;
    int32_t job_waiting = 0;
    int32_t job_line_max = 0;
    int32_t backlog = 8;
    Connection* listener = nullptr;  // the listening (stream) or bound (datagram) socket
    // 1 while the service is full with a client waiting: its listener is out
    // of the read set until a slot frees.
    uint8_t parked = 0;
};

struct ConnectionManager {
    int count = 0;  // one more than the highest descriptor in either set
    fd_set readfds;
    fd_set writefds;
    Node connections;  // Connection::link
    Node services;     // ServiceEntry::link
    uint8_t started = 0;
    // What the main loop's last wait (connmgr_sleep) found ready, kept for
    // the poll step of the same turn, so that it does not ask the kernel
    // again; 1 while kept_read/kept_write hold that answer.
    uint8_t kept = 0;
    fd_set kept_read;
    fd_set kept_write;
};

extern ConnectionManager g_connmgr;

// --- Kernel context or task ---------------------------------------------
void connmgr_init(ConnectionManager* m);
// 0, or -1 (with a message) for a descriptor that cannot be watched:
// negative or at/above FD_SETSIZE.  Such a descriptor is never set.
int set_readfds(ConnectionManager* m, int fd);
int set_writefds(ConnectionManager* m, int fd);
void clr_readfds(ConnectionManager* m, int fd);
void clr_writefds(ConnectionManager* m, int fd);
int fd_watchable(int fd);  // 1 when 0 <= fd < FD_SETSIZE
void connmgr_link(ConnectionManager* m, Connection* c);
void connmgr_unlink(ConnectionManager* m, Connection* c);

// Kernel context: the main loop's poll step (never waits).  Where the same
// turn's wait has just asked the kernel (connmgr_sleep), its answer is served
// instead of asking again: what became ready after the wait is seen by the
// next turn's check.
void connmgr_poll(ConnectionManager* m);
// Whether the wait of this turn found fd readable: 1 or 0, or -1 when no
// wait's answer is kept (none was made, or the poll step has taken it).
int connmgr_kept_readable(const ConnectionManager* m, int fd);
// Forgets a kept answer: the main loop's step begins without one.
void connmgr_kept_clear(ConnectionManager* m);
// Builds and opens the service table once the network is ready; 1 once done.
int services_start(ConnectionManager* m);
// Accepts one pending connection of a listener and starts its service task.
// While the service is full, the connection that has waited longest for its
// first request is shut down instead and the client waits in the backlog
// until that connection's task has ended; meanwhile, and whenever no slot
// can be taken, the listener stays out of the read set until a task of the
// service ends (service_task_released).
void service_accept(ConnectionManager* m, Connection* listener);
// A service task's connection has begun its first request (a whole request
// head, a first command, a login): its slot is no longer given to others.
void service_request_begins(Connection* c);
// Task only.  A service task's request becomes a print job (it is about to
// wait for its printer, or to take it): 1 when the task may go on, holding
// one of the service's job slots until it ends.  With every job slot taken
// the task waits in the service's line, first come first served, and gives
// its connection slot up meanwhile, so that the slots kept for other
// requests stay free; the slot of a job that ends goes to the oldest
// waiter, which counts among the active tasks again.  0 when the line is
// full, or when the wait ends first: the client is gone (conn_peer_gone
// with keep_from), the connection is cut, or the program stops
// (connmgr_close_listeners); the request is then answered busy.  Always 1
// for a service without job slots (and for a connection that is no
// service's, such as the web server's for IPP).
int service_job_begins(Connection* c, int64_t keep_from);
// 1 when a job of c's task would wait in its service's line now (every job
// slot taken, or others waiting), 0 when it would have its job slot at once
// or be refused.
int service_job_waits(Connection* c);
// How often a job waiting for a job slot looks at its client.
constexpr Tick SERVICE_JOB_LINE_TICKS = 10;
// How long an HTTP or IPP client may take to send a whole request head, and
// an LPD client its first command, from the start of its task on.
constexpr Tick SERVICE_HEAD_TICKS = 10 * TICKS_PER_SECOND;
// How long a begun request or job may send nothing before its slot may go to
// a waiting client, where the service takes stalled slots (the host board
// lets a test shorten it: PRINTSRV_STALL_SECONDS).
constexpr Tick SERVICE_STALL_TICKS = 60 * TICKS_PER_SECOND;
// The stall bound in force: SERVICE_STALL_TICKS, or on the host board the
// test's PRINTSRV_STALL_SECONDS.  It also bounds how long a print job may
// hold its printer without a byte from its client while another job waits
// for that printer (services/job_table.h).
Tick service_stall_ticks();
// Registers one service and opens it as services_start does (a backlog of 0
// means max).  Port 0 takes a free port, which the entry then shows.
// Returns the entry, or null when it could not be opened.
ServiceEntry* service_add(ConnectionManager* m, int port, int family, int type, int max,
                          TaskEntry entry, intptr_t argument, int stack, const char* name,
                          int backlog);
// Opens an entry that is already filled in and links it into the service
// list; bind_addr is the IPv4 address to listen on (network order, 0 = any).
// 1 when open; on failure the entry is not linked.
int service_open(ConnectionManager* m, ServiceEntry* s, uint32_t bind_addr);
// Kernel context: waits at most usec for a watched descriptor or extra_fd
// (none when negative) to become ready, without serving it: the main loop's
// sleep while no packet socket exists, and its one-tick wait while it may not
// sleep.  At once with a test clock or nothing to watch.  Its answer is kept
// for the poll step (connmgr_poll, connmgr_kept_readable).
int connmgr_sleep(ConnectionManager* m, int extra_fd, long usec);
// Shutdown: the services' listening sockets are closed, so that a client is
// refused at once (and may retry) instead of waiting in a backlog that is
// never accepted, and every job waiting for a job slot is told to end.
// Datagram services keep their sockets.
void connmgr_close_listeners(ConnectionManager* m);
// Shutdown: closes, destroys and frees every connection.
void connmgr_close_all(ConnectionManager* m);
// The "Connection Status" page; only mode 2 writes anything.
int conn_status_page(char* buf, size_t size, int mode);

// --- Network readiness -----------------------------------------------------
// Services open on the first poll at which the readiness check returns 1.
// main installs the network start's check, net_services_ready (net/netif.h:
// the network start is done and ip_addr is set); the default is a check that
// never passes, so that nothing that turns the main loop (the unit tests)
// opens listeners on the machine it runs on.
using ServicesReadyCheck = int (*)();
void services_set_ready_check(ServicesReadyCheck check);

// --- The service table --------------------------------------------------------
// The table's entries are the assembly's (app/service_table.cpp): it opens
// them with service_add on the first poll at which the network is ready,
// and the manager is started after it, opened or not.  Without a table the
// manager starts with no service.
using ServiceTable = void (*)(ConnectionManager* m);
void services_set_table(ServiceTable table);
// The ENPC responder's datagram port: with ipv6 on it is bound like the
// stream services, to the IPv6 unspecified address.
constexpr int ENPC_PORT = 3289;
