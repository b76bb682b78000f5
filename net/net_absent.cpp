// Stand-ins for the subsystems that the network start reaches and that are
// not built yet.  Each says once that its subsystem is absent and does
// nothing it would report as done.
#include "net/net_absent.h"

#include <cstdio>

#include "core/absent_log.h"
#include "core/task.h"

int enpc_input(uint8_t*, int) {
    ABSENT_NOTE("the ENPC responder", "ENPC datagrams are dropped");
    return 1;
}

void wlan_start(const char*, int) {
    ABSENT_NOTE("WLAN control", "no supplicant is started");
}

void wlan_scan() {
    ABSENT_NOTE("WLAN control", "no scan is made");
}

uint32_t wlan_scan_results_time() {
    return 0;
}

int wlan_stats_section(char* buf, size_t size) {
    ABSENT_NOTE("WLAN statistics", "no WLAN statistics");
    if (size > 0) buf[0] = '\0';
    return 0;
}

int wlan_link_status(char*, size_t, int) {
    ABSENT_NOTE("WLAN control", "no WLAN link status");
    return 0;
}

void wlan_terminate() {
    ABSENT("WLAN control");
}

pthread_t* wlan_supplicant_thread() {
    return nullptr;
}

void wps_task(intptr_t, intptr_t) {
    ABSENT_NOTE("WLAN control", "no WPS session");
    task_exit();
}
