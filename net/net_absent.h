// The network parts that are not built yet: what the network bring-up, the
// network start, the raw frame intake, the service table and the shut-down
// call of them.
//
// Each function is a stand-in in net/net_absent.cpp: it says once on standard
// output that its subsystem is absent and never reports success for work it
// did not do (a task it would start is not started: -1).  When a subsystem is
// built, its function moves to that module's header and leaves this file.
// Unless marked, each may run in the kernel context and never waits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// ENPC: one datagram to UDP port 3289 (0 when the ENPC task kept the buffer).
int enpc_input(uint8_t* data, int length);
// WLAN control: starts the supplicant on the interface.
void wlan_start(const char* ifname, int wlan_state);

// WLAN statistics: the station list and counters as text (the FTP file
// "netstat"); the length written, at most size - 1.  The stand-in writes nothing.
int wlan_stats_section(char* buf, size_t size);

// The WLAN part of the link status line (station signal, SSID); the length written.
int wlan_link_status(char* buf, size_t size, int html);

// WLAN control (task only): asks the supplicant for a scan; the tick of the
// last scan results, 0 when none came since start or the last request.
void wlan_scan();
uint32_t wlan_scan_results_time();

// WLAN control, called by the shut-down and the button.  Task only: sends
// "TERMINATE" to the supplicant.
void wlan_terminate();
// The supplicant's thread while it runs, else nullptr.
pthread_t* wlan_supplicant_thread();
// Task "WPS": a WPS session on the WLAN interface named by arg1.
void wps_task(intptr_t arg1, intptr_t arg2);
