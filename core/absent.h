// Subsystems that start-up and the main loop call but that are not built yet.
//
// Each function here is a stand-in in core/absent.cpp: it says once on
// standard output that its subsystem is absent, and never reports success for
// work it did not do.  When a subsystem is built, its functions move to that
// module's own header and source and leave this file.  Unless marked, each
// runs in the kernel context (start-up or the main loop) and never waits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// --- Certificate pages ------------------------------------------------------------------
// Points the root certificate's link at the certificate in use (web_init).
void relink_root_certificate();

// --- IP access list -------------------------------------------------------------------
// Flushes the kernel's INPUT rules; applies the allowed senders as rules.
int ipaccess_flush();
int ipaccess_apply();

// --- Per-object MIB handlers -------------------------------------------------------
// mib_handlers (snmp/mib.h): every entry is a stand-in that answers
// noSuchName, to reads and Sets alike, except the part of handler 30 that
// reads port 1's status word as notify_poll stored it.

// --- Status blocks of other subsystems ----------------------------------------------------
// Each writes at most size - 1 bytes (type 2 HTML, else text) and returns the
// length; the stand-ins write nothing.
// The job history; receiver 0 or 1 lists the jobs not yet accounted to it,
// -1 all of them; *last_id gets the last job listed (0 when none).
int job_history_page(char* buf, size_t size, int type, int* last_id, int receiver);

// --- Called by the shutdown task and the button -------------------------------
// Task only: sends "TERMINATE" to the supplicant.
void wlan_terminate();
// The supplicant's thread while it runs, else nullptr.
pthread_t* wlan_supplicant_thread();
// Task "WPS": a WPS session on the WLAN interface named by arg1.
void wps_task(intptr_t arg1, intptr_t arg2);
// Stops IPsec.
void stop_racoon();
// Frees the Epson status record when one exists.
void epson_status_free();
