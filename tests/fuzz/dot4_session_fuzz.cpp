// Printer bytes to an IEEE 1284.4 session's receive step, through a test
// lower port, while a command waits for its reply and a print and a
// management channel are open.  The first byte sets how many bytes arrive
// per receive step.  Whatever the printer sends, every packet-pool buffer is
// back in the pool once the replies that reached the waiting task are given
// back and the session has stopped.
#include "core/task.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/unit/dot4_test_port.h"

namespace {

void never_runs(intptr_t, intptr_t) {
    task_exit();
}

Dot4Channel* open_channel(Dot4Session* s, int ssid, int owner) {
    Dot4Channel* c = s->channel_alloc(-1);
    FUZZ_CHECK(c);
    c->ssid = ssid;
    c->owner = owner;
    c->receive_size = ssid == 2 ? DOT4_RECEIVE_MAX : DOT4_DEFAULT_SIZE;
    FUZZ_CHECK(dot4_channel_add_buffer(c));
    return c;
}

// Gives back the pool buffers of the replies queued for a task, and empties
// its queue.
void return_replies(int id) {
    Task* t = task_tcb(id);
    for (int i = 0; t && i < t->queue_count; ++i) {
        const KeyedPair& p = t->queue[(t->queue_take + i) % (TASK_QUEUE_SLOTS + 1)];
        BufDesc d;
        if (p.key == DOT4_KEY_REPLY && dot4_packet_get(p.value, &d)) dot4_packet_release(&d);
    }
    t->queue_count = t->queue_put = t->queue_take = 0;
}

// The task that waits for the reply: never run, and made again only after a
// run that created other tasks (a printer-opened echo channel does).
int g_waiter = -1;
int waiting_task() {
    bool others = false;
    for (int id = 0; id < TASK_MAX; ++id)
        others |= id != g_waiter && task_tcb(id) && task_tcb(id)->state != TASK_FREE;
    if (g_waiter < 0 || others) {
        task_table_init();
        g_waiter = task_create(never_runs, 1024, 0, 0, "waiter");
    }
    return g_waiter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int waiter = waiting_task();
    FUZZ_CHECK(waiter >= 0);
    auto* lower = new Dot4TestPort("MFG:Hewlett-Packard;MDL:F;CMD:PJL;1284.4DL:4d,4e;");
    auto* s = static_cast<Dot4Session*>(dot4_session_create(TRANSPORT_HP_DOT4, lower));
    FUZZ_CHECK(s);
    s->lower_handle = PORT_MODE_READ | PORT_MODE_WRITE;
    lower->rx_suspended = 1;
    s->connected = 1;
    s->print_socket = 2;
    s->management_socket = 1;
    s->echo_socket = 4;
    s->transaction_channel = s->channel_alloc(0);
    s->transaction_channel->owner = waiter;
    s->transaction_channel->awaited = DOT4_GET_SOCKET_ID;  // a command waits for its reply
    s->print_channel = open_channel(s, 2, waiter);
    s->management_channel = open_channel(s, 1, -1);

    size_t step = data[0] % 64 + 1;
    for (size_t at = 1; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        lower->inject(std::string(reinterpret_cast<const char*>(data + at), n));
        for (int i = 0; i < 3; ++i) s->poll();
        FUZZ_CHECK(rx_ring_readable(&s->rx) <= RX_RING_MAX);
    }
    for (int i = 0; i < 4; ++i) s->poll();

    return_replies(waiter);
    s->stop();
    port_delete(s);
    delete lower;
    FUZZ_CHECK(dot4_packet_free_count() == DOT4_PACKET_POOL);
    return 0;
}
