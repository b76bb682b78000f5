// Stand-ins for the subsystems that are not built yet.  Each says once that
// its subsystem is absent and never reports success for work it did not do.
#include "core/absent.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "core/startup.h"
#include "ports/port_manager.h"

namespace {

void say_absent(bool& said, const char* function, const char* subsystem, const char* note) {
    if (said) return;
    said = true;
    printf("%s: absent (%s)%s%s\n", function, subsystem, note ? "; " : "", note ? note : "");
}

#define ABSENT_NOTE(subsystem, note)                  \
    do {                                              \
        static bool said_ = false;                    \
        say_absent(said_, __func__, subsystem, note); \
    } while (0)
#define ABSENT(subsystem) ABSENT_NOTE(subsystem, nullptr)

volatile sig_atomic_t g_signal_said = 0;

}  // namespace

void signals_install() {
    ABSENT("signal handling and crash dump");
}

void on_signal(int) {
    // Asynchronous: only write(2), once.
    if (g_signal_said) return;
    g_signal_said = 1;
    static const char text[] = "on_signal: absent (signal handling); signal ignored\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}

int signal_restart_take() {
    return 0;
}

void request_shutdown(int) {
    ABSENT("shutdown and restart");
}

void params_init() {
    ABSENT("the parameter table and store");
}

int storage_open_count() {
    return 0;
}

void raw_area_init() {
    ABSENT("the raw frame layer");
}

void net_poll_step() {
    ABSENT_NOTE("the raw frame layer and the poll manager", "the loop sleeps on no descriptor");
    // Without a packet socket the loop's sleep waits on no descriptor.
    if (loop_may_sleep()) loop_idle_wait(-1);
}

int raw_rx_free_count() {
    return LOOP_RAW_RX_BUFFERS;
}

Tick raw_last_frame_tick() {
    return 0;
}

void notify_poll() {
    ports_poll();  // the ports poll themselves, whether or not anyone watches their status
    ABSENT("printer status notification");
}

int ip_setaddr(uint32_t, int, int) {
    ABSENT("IPv4 configuration");
    return -1;
}

int certgenerator_start() {
    ABSENT_NOTE("key and certificate generation", "task \"certgenerator\" not created");
    return -1;
}

void snmpd_start_at_boot() {
    ABSENT_NOTE("the SNMP agent", "task \"snmpd\" not created");
}

int button_poll_add(int) {
    ABSENT_NOTE("the poll manager", "the button is not watched");
    return -1;
}

void button_poll_remove(int) {}
