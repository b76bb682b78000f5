// The poll manager and the service table.
#include "core/poll.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "board/board.h"
#include "core/conn_io.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/process.h"

ConnectionManager g_connmgr;

namespace {

int never_ready() {
    return 0;
}
ServicesReadyCheck g_ready_check = never_ready;
ServiceTable g_service_table = nullptr;

Connection* conn_of(Node* n) {
    return reinterpret_cast<Connection*>(n);
}
ServiceEntry* service_of(Node* n) {
    return reinterpret_cast<ServiceEntry*>(n);
}

// A task whose job waits for a job slot of its service, on the task's own
// stack while it waits in service_job_begins.
struct JobWaiter {
    Node link;  // in ServiceEntry::job_line
    int task = -1;
    // 1 once the job slot (and the connection slot) of a task that ended
    // passed to it.
    uint8_t granted = 0;
};

JobWaiter* waiter_of(Node* n) {
    return reinterpret_cast<JobWaiter*>(n);
}

// One of the service's connection slots is free again: its listener, out
// of the read set while the service was full, is watched again.
void slot_freed(ServiceEntry* s) {
    if (s->active > 0) --s->active;
    if (s->parked) {
        s->parked = 0;
        if (s->listener && s->listener->sockfd >= 0) set_readfds(&g_connmgr, s->listener->sockfd);
    }
}

void lower_count(ConnectionManager* m, int fd) {
    if (fd + 1 != m->count || FD_ISSET(fd, &m->readfds) || FD_ISSET(fd, &m->writefds)) return;
    int top = fd - 1;
    while (top >= 0 && !FD_ISSET(top, &m->readfds) && !FD_ISSET(top, &m->writefds)) --top;
    m->count = top + 1;
}

int set_fd(ConnectionManager* m, fd_set* set, int fd, const char* what) {
    if (!fd_watchable(fd)) {
        printf("%s(%d) descriptor cannot be watched (%s)\n", what, fd, task_name(task_self()));
        return -1;
    }
    FD_SET(fd, set);
    if (fd + 1 > m->count) m->count = fd + 1;
    return 0;
}

void clr_fd(ConnectionManager* m, fd_set* set, int fd, const char* what) {
    if (fd < 0) {
        printf("%s(%d) illegal call?! (%s)\n", what, fd, task_name(task_self()));
        return;
    }
    if (fd >= FD_SETSIZE) return;  // never set
    FD_CLR(fd, set);
    lower_count(m, fd);
}

// A descriptor closed while still in a set makes every select() fail; take
// such descriptors out so that the others are served again.
void drop_closed_descriptors(ConnectionManager* m) {
    for (int fd = 0; fd < m->count; ++fd) {
        bool r = FD_ISSET(fd, &m->readfds), w = FD_ISSET(fd, &m->writefds);
        if ((r || w) && fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            printf("poll: descriptor %d was closed while watched\n", fd);
            if (r) clr_readfds(m, fd);
            if (w) clr_writefds(m, fd);
        }
    }
}

void serve_readable(ConnectionManager* m, int fd) {
    Connection* first = nullptr;
    for (Node* n = m->connections.next; n != &m->connections; n = n->next) {
        if (conn_of(n)->sockfd == fd) {
            first = conn_of(n);
            break;
        }
    }
    if (!first) return;
    if (first->cb_function) {
        for (Node* n = &first->link; n != &m->connections;) {
            Connection* c = conn_of(n);
            n = n->next;  // the callback may unlink its own record
            if (c->sockfd == fd && c->cb_function) c->cb_function(fd, 1, c->cb_data);
        }
    } else if (first->task >= 0) {
        task_post(first->task, EV_FD);
    } else if (first->state == 1) {
        service_accept(m, first);
    }
}

void serve_writable(ConnectionManager* m, int fd, int remaining) {
    for (Node* n = m->connections.next; n != &m->connections;) {
        Connection* c = conn_of(n);
        n = n->next;
        if (c->sockfd != fd) continue;
        if (c->cb_function)
            c->cb_function(fd, 0, c->cb_data);
        else if (c->task >= 0)
            task_post(c->task, EV_FD);
        else
            printf("%s:%d %p illegal call TCP_OK n:%d fd:%d?!\n", "poll", 777,
                   static_cast<void*>(c), remaining, fd);
    }
}

// Binds a listener to bind_addr (network order) or, when 0, to the
// unspecified address of its family.
int bind_listener(Connection* c, int port, uint32_t bind_addr) {
    if (bind_addr == 0 || c->pfamily != AF_INET) return conn_bind(c, port, 1, nullptr);
    conn_reuseaddr(c);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = bind_addr;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(c->sockfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    c->local_len = sizeof c->local;
    getsockname(c->sockfd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);
    return 1;
}

int bound_port(const Connection* c) {
    if (c->local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(c->local).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(c->local).sin_port);
}

// Starts the service's task for connection c: entry(c, argument).
int service_task_start(const ServiceEntry* s, Connection* c) {
    return task_create(s->entry, s->stack, reinterpret_cast<intptr_t>(c), s->argument,
                       s->task_name);
}

void addr_text(const sockaddr_storage& a, char* out, size_t size) {
    out[0] = '\0';
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, out,
                  static_cast<socklen_t>(size));
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, out,
                  static_cast<socklen_t>(size));
}

// A connection may lose its slot only once it has been silent this long
// after its accept: a client in the middle of its TLS handshake or of
// sending its request head, a few milliseconds old, is not idle, and closing
// it for the next client of a busy server would fail both.
constexpr Tick TAKEOVER_GRACE_TICKS = TICKS_PER_SECOND;

// Tries the takeover again for every full service with a client waiting,
// once a connection of it may be taken.
Timer g_takeover_retry;

void take_idle_slot(ConnectionManager* m, ServiceEntry* s);

void retry_takeover(int32_t, uint32_t) {
    for (Node* n = g_connmgr.services.next; n != &g_connmgr.services; n = n->next) {
        ServiceEntry* s = service_of(n);
        if (s->parked && (s->idle_takeover || s->stall_takeover)) take_idle_slot(&g_connmgr, s);
    }
}

// A full service with a client waiting frees slots for it: the connection
// that has waited longest without beginning a request and is past the grace
// (one at a time: while one is being freed, no further idle one is closed),
// and, where the service takes stalled slots, every connection whose task
// has waited for its client past the stall bound, all at once: freed one at
// a time, stalled slots would keep a client that waits behind a queue of
// stalling clients for a bound each.  An idle connection is shut down both
// ways, so that its task's read ends and the task exits; a stalled one is
// cut (conn_cut), so that a job it fed ends aborted.  The exits free the
// slots for the clients in the backlog.  When nothing may be taken yet, the
// takeover is tried again once the first connection may.
void take_idle_slot(ConnectionManager* m, ServiceEntry* s) {
    if (s->evicting > 0) return;
    Connection* oldest = nullptr;
    Tick now = ticks_now();
    Tick stall = s->stall_takeover ? service_stall_ticks() : 0;
    Tick due = 0;
    auto later = [&due](Tick at) {
        if (due == 0 || at < due) due = at;
    };
    char remote[INET6_ADDRSTRLEN];
    for (Node* n = m->connections.next; n != &m->connections; n = n->next) {
        Connection* c = conn_of(n);
        if (c->state == 1 || c->sockfd < 0 || c->cut) continue;
        const Task* t = task_tcb(c->task);
        if (!t || t->service != s) continue;
        if (c->pre_request) {
            if (now - c->accepted < TAKEOVER_GRACE_TICKS)
                later(c->accepted + TAKEOVER_GRACE_TICKS);
            else if (!oldest || c->accepted < oldest->accepted)
                oldest = c;
        } else if (stall && c->read_wait_since != 0) {
            if (now - c->read_wait_since < stall) {
                later(c->read_wait_since + stall);
                continue;
            }
            conn_cut(c);
            ++s->evicting;
            addr_text(c->remote, remote, sizeof remote);
            printf("service %s: stalled connection from %s closed for a new client\n", s->task_name,
                   remote);
        }
    }
    if (oldest) {
        oldest->pre_request = 0;
        shutdown(oldest->sockfd, SHUT_RDWR);
        ++s->evicting;
        addr_text(oldest->remote, remote, sizeof remote);
        printf("service %s: idle connection from %s closed for a new client\n", s->task_name,
               remote);
    }
    if (s->evicting == 0 && due != 0 &&
        (!g_takeover_retry.link.is_linked() || due < g_takeover_retry.expiry))
        timer_start(&g_takeover_retry, due - ticks_now(), retry_takeover, 0, 0);
}

}  // namespace

Tick service_stall_ticks() {
    long seconds = static_cast<long>(SERVICE_STALL_TICKS / TICKS_PER_SECOND);
    board_wait_setting("STALL_SECONDS", &seconds);
    return static_cast<Tick>(seconds) * TICKS_PER_SECOND;
}

// --- Sets and lists ----------------------------------------------------------------------

void connmgr_init(ConnectionManager* m) {
    m->count = 0;
    FD_ZERO(&m->readfds);
    FD_ZERO(&m->writefds);
    m->kept = 0;
    node_list_destroy(&m->connections);
    node_list_destroy(&m->services);
    m->started = 0;
}

int fd_watchable(int fd) {
    return fd >= 0 && fd < FD_SETSIZE ? 1 : 0;
}

int set_readfds(ConnectionManager* m, int fd) {
    return set_fd(m, &m->readfds, fd, "set_readfds");
}
int set_writefds(ConnectionManager* m, int fd) {
    return set_fd(m, &m->writefds, fd, "set_writefds");
}
void clr_readfds(ConnectionManager* m, int fd) {
    clr_fd(m, &m->readfds, fd, "clr_readfds");
}
void clr_writefds(ConnectionManager* m, int fd) {
    clr_fd(m, &m->writefds, fd, "clr_writefds");
}

void connmgr_link(ConnectionManager* m, Connection* c) {
    if (c->link.is_linked()) {
        // Node::link reports the double link; keep the list intact.
        c->link.link(c->link.next, c->link.prev, &c->link);
        return;
    }
    Node::append(&m->connections, &c->link);
}

void connmgr_unlink(ConnectionManager*, Connection* c) {
    c->link.unlink();
}

// --- Poll ------------------------------------------------------------------------------------

void connmgr_poll(ConnectionManager* m) {
    if (!m->started) services_start(m);
    bool kept = m->kept != 0;
    m->kept = 0;
    if (m->count == 0) return;
    fd_set r = m->readfds;
    fd_set w = m->writefds;
    int ready = 0;
    if (kept) {
        // The wait's answer, for the descriptors still watched (the extra
        // descriptor of the wait and any taken out since are not served).
        for (int fd = 0; fd < m->count; ++fd) {
            if (FD_ISSET(fd, &r) && !FD_ISSET(fd, &m->kept_read)) FD_CLR(fd, &r);
            if (FD_ISSET(fd, &w) && !FD_ISSET(fd, &m->kept_write)) FD_CLR(fd, &w);
            ready += (FD_ISSET(fd, &r) ? 1 : 0) + (FD_ISSET(fd, &w) ? 1 : 0);
        }
    } else {
        timeval tv{};
        ready = select(m->count, &r, &w, nullptr, &tv);
        if (ready < 0 && errno == EBADF) drop_closed_descriptors(m);
    }
    if (ready <= 0) return;
    for (int fd = 0; fd < m->count && ready > 0; ++fd) {
        if (FD_ISSET(fd, &r)) {
            --ready;
            serve_readable(m, fd);
        }
        if (FD_ISSET(fd, &w)) {
            --ready;
            serve_writable(m, fd, ready);
        }
    }
}

int connmgr_sleep(ConnectionManager* m, int extra_fd, long usec) {
    bool extra = fd_watchable(extra_fd);
    int count = extra && extra_fd >= m->count ? extra_fd + 1 : m->count;
    if (ticks_faked() || count == 0) return 0;
    fd_set r = m->readfds;
    fd_set w = m->writefds;
    if (extra) FD_SET(extra_fd, &r);
    timeval tv{};
    tv.tv_usec = usec;
    int ready = select(count, &r, &w, nullptr, &tv);
    m->kept = ready >= 0 ? 1 : 0;  // a failed wait (EBADF) leaves it to the poll
    if (ready >= 0) {
        m->kept_read = r;
        m->kept_write = w;
    }
    return ready;
}

int connmgr_kept_readable(const ConnectionManager* m, int fd) {
    if (!m->kept || !fd_watchable(fd)) return -1;
    return FD_ISSET(fd, &m->kept_read) ? 1 : 0;
}

void connmgr_kept_clear(ConnectionManager* m) {
    m->kept = 0;
}

// --- Services ------------------------------------------------------------------------------

void services_set_ready_check(ServicesReadyCheck check) {
    g_ready_check = check ? check : never_ready;
}

void services_set_table(ServiceTable table) {
    g_service_table = table;
}

int services_start(ConnectionManager* m) {
    if (m->started) return 1;
    if (!g_ready_check()) return 0;
    if (g_service_table) g_service_table(m);
    m->started = 1;
    return 1;
}

int service_open(ConnectionManager* m, ServiceEntry* s, uint32_t bind_addr) {
    Connection* c = conn_new();
    if (!c) return 0;
    bool stream = s->type == SOCK_STREAM;
    int family = AF_INET;
    if (g_params.ipv6 && (stream || s->port == ENPC_PORT)) family = AF_INET6;
    const char* failed = nullptr;
    if (!conn_socket(c, family, s->type, 0)) {
        failed = "socket";
    } else if (stream) {
        if (!bind_listener(c, s->port, bind_addr))
            failed = "bind";
        else if (!conn_listen(c, s->backlog > 0 ? s->backlog : s->max_connections))
            failed = "listen";
        else if (!conn_set_nonblock(c) || set_readfds(m, c->sockfd) != 0)
            failed = "watch";
    } else {
        int bound = s->port == ENPC_PORT ? conn_bind(c, s->port, 0, nullptr)
                                         : bind_listener(c, s->port, bind_addr);
        if (!bound)
            failed = "bind";
        else if (!conn_set_nonblock(c))
            failed = "watch";
    }
    if (failed) {
        printf("service %s (port %d): %s failed: %s\n", s->task_name, s->port, failed,
               strerror(errno));
        conn_free(c);
        return 0;
    }
    c->port = s->port = bound_port(c);
    s->family = c->pfamily;
    s->listener = c;
    connmgr_link(m, c);
    if (!stream) {
        int id = service_task_start(s, c);
        if (id < 0) {
            printf("service %s (port %d): no task\n", s->task_name, s->port);
            conn_free(c);
            s->listener = nullptr;
            return 0;
        }
        c->task = id;
    }
    Node::append(&m->services, &s->link);
    return 1;
}

ServiceEntry* service_add(ConnectionManager* m, int port, int family, int type, int max,
                          TaskEntry entry, intptr_t argument, int stack, const char* name,
                          int backlog) {
    auto* s = new (std::nothrow) ServiceEntry;
    if (!s) return nullptr;
    s->port = port;
    s->family = family;
    s->type = type;
    s->max_connections = max;
    s->entry = entry;
    s->argument = argument;
    s->stack = stack;
    s->task_name = name;
    s->backlog = backlog > 0 ? backlog : max;
    if (!service_open(m, s, 0)) {
        delete s;
        return nullptr;
    }
    return s;
}

void service_accept(ConnectionManager* m, Connection* listener) {
    ServiceEntry* full = nullptr;
    for (Node* n = m->services.next; n != &m->services; n = n->next) {
        ServiceEntry* s = service_of(n);
        if (s->port != listener->port) continue;
        if (s->max_connections >= 0 && s->active >= s->max_connections) {
            if (!full) full = s;
            continue;
        }
        if (s->type != SOCK_STREAM || !s->entry) return;
        Connection* c = conn_new();
        if (!c) return;
        if (!conn_accept(c, listener->sockfd)) {
            conn_free(c);
            return;
        }
        if (!fd_watchable(c->sockfd)) {
            // Its descriptor could never be watched: refuse it with a reset.
            printf("service %s: descriptor %d beyond the watch limit, connection refused\n",
                   s->task_name, c->sockfd);
            conn_destroy(c);
            delete c;
            return;
        }
        int id = service_task_start(s, c);
        if (id < 0) {
            conn_destroy(c);  // the client sees a reset
            delete c;
            return;
        }
        c->task = id;
        c->pre_request = s->idle_takeover;
        c->accepted = ticks_now();
        ++s->active;
        task_tcb(id)->service = s;
        connmgr_link(m, c);
        return;
    }
    // Every matching service is full: the client waits in the listen backlog,
    // and an idle connection makes room for it.  The listener, readable for
    // as long as a client waits, leaves the read set until a slot frees (an
    // idle connection's task that ends frees one); left in, it would wake the
    // main loop at once for ever.
    if (full && (full->idle_takeover || full->stall_takeover)) take_idle_slot(m, full);
    if (full && full->listener == listener && fd_watchable(listener->sockfd)) {
        clr_readfds(m, listener->sockfd);
        full->parked = 1;
    }
}

void service_request_begins(Connection* c) {
    if (c) c->pre_request = 0;
}

namespace {

// The service whose job slot c's task would need for a job (null: none,
// or the task holds one already).
ServiceEntry* job_service(Connection* c) {
    Task* t = c ? task_tcb(c->task) : nullptr;
    ServiceEntry* s = t ? t->service : nullptr;
    return s && s->job_slots > 0 && !t->service_job ? s : nullptr;
}

bool job_slot_free(const ServiceEntry* s) {
    return s->jobs < s->job_slots && s->job_line.empty();
}

}  // namespace

int service_job_waits(Connection* c) {
    ServiceEntry* s = job_service(c);
    return s && !job_slot_free(s) && s->job_waiting < s->job_line_max ? 1 : 0;
}

int service_job_begins(Connection* c, int64_t keep_from) {
    ServiceEntry* s = job_service(c);
    if (!s) return 1;
    if (job_slot_free(s)) {
        ++s->jobs;
        task_tcb(c->task)->service_job = 1;
        return 1;
    }
    // No place once the listeners have closed for the stop: the stop ends
    // the jobs in line, and one that joined later would wait on.
    if (s->job_waiting >= s->job_line_max || task_self() != c->task || !s->listener) return 0;
    // In line: the connection slot is given up while the job waits, and
    // taken again with the job slot that the task ending passes on.
    JobWaiter w;
    w.task = c->task;
    Node::append(&s->job_line, &w.link);
    ++s->job_waiting;
    slot_freed(s);
    while (!w.granted) {
        if (conn_peer_gone(c, keep_from)) break;
        if (task_wait(EV_ABORT, SERVICE_JOB_LINE_TICKS) & EV_ABORT) break;
    }
    if (w.granted) return 1;
    w.link.unlink();
    --s->job_waiting;
    ++s->active;  // the task counts again until it ends, as one that was refused
    return 0;
}

void service_task_released(ServiceEntry* service, int held_job) {
    if (!service) return;
    if (service->evicting > 0) --service->evicting;
    if (held_job && !service->job_line.empty()) {
        // The job slot and the connection slot pass to the oldest waiting
        // job at once, so that no later job or client takes them first.
        JobWaiter* w = waiter_of(service->job_line.next);
        w->link.unlink();
        --service->job_waiting;
        w->granted = 1;
        if (Task* t = task_tcb(w->task)) t->service_job = 1;
        task_resume(w->task);
        return;
    }
    if (held_job && service->jobs > 0) --service->jobs;
    slot_freed(service);
}

void connmgr_close_listeners(ConnectionManager* m) {
    for (Node* n = m->services.next; n != &m->services; n = n->next) {
        ServiceEntry* s = service_of(n);
        s->parked = 0;
        for (Node* w = s->job_line.next; w != &s->job_line; w = w->next)
            task_post(waiter_of(w)->task, EV_ABORT);
        if (s->type != SOCK_STREAM || !s->listener) continue;
        conn_free(s->listener);
        s->listener = nullptr;
    }
}

void connmgr_close_all(ConnectionManager* m) {
    while (!m->connections.empty()) {
        Connection* c = conn_of(m->connections.next);
        c->link.unlink();
        conn_free(c);
    }
    for (Node* n = m->services.next; n != &m->services; n = n->next)
        service_of(n)->listener = nullptr;
}

// --- Status page ------------------------------------------------------------------------------

int conn_status_page(char* buf, size_t size, int mode) {
    if (size == 0) return 0;
    buf[0] = '\0';
    if (mode != 2) return 0;
    size_t n = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (n >= size - 1) return;
        int w = snprintf(buf + n, size - n, fmt, args...);
        if (w > 0) n += static_cast<size_t>(w);
        if (n > size - 1) n = size - 1;
    };
    put("%s", "<HR><H3>Connection Status</H3>\n");
    put("%s", "<TABLE BORDER=\"0\" CELLPADDING=\"2\"><tbody valign=\"top\">\n");
    static const int widths[] = {100, 50, 50, 50, 50, 100, 100, 100, 100, 50, 200, 0};
    n += static_cast<size_t>(html_width_row(buf + n, size - n, widths));
    put("%s",
        "<tr align=right><th>conn</th><th>port</th><th>pfamily</th><th>socktype</th>"
        "<th>sockfd</th><th>o_flags</th><th>remote</th><th>cb_function</th><th>cb_data</th>"
        "<th>state</th><th align=left>task</th></tr>\n");
    const ConnectionManager* m = &g_connmgr;
    for (const Node* p = m->connections.next; p != &m->connections; p = p->next) {
        const auto* c = reinterpret_cast<const Connection*>(p);
        bool watchable = fd_watchable(c->sockfd);
        char rd = watchable && FD_ISSET(c->sockfd, &m->readfds) ? 'r' : '-';
        char wr = watchable && FD_ISSET(c->sockfd, &m->writefds) ? 'w' : '-';
        char remote[INET6_ADDRSTRLEN];
        addr_text(c->remote, remote, sizeof remote);
        put("<tr align=right><td>%08x</td><td>%d</td><td>%d</td><td>%d</td><td>%d %c%c</td>"
            "<td>%08x</td><td>%s</td><td>%p</td><td>%p</td><td>%d / %d</td>"
            "<td align=left>%s (%d)</td></tr>\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)), c->port, c->pfamily, c->socktype,
            c->sockfd, rd, wr, static_cast<unsigned>(c->o_flags), remote,
            reinterpret_cast<void*>(c->cb_function), c->cb_data, c->connected,
            c->state == 1 ? 1 : 0, task_name(c->task), c->task);
    }
    put("%s", "</tbody></TABLE>\n");
    return static_cast<int>(n);
}
