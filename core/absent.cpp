// Stand-ins for the subsystems that are not built yet.  Each says once that
// its subsystem is absent and never reports success for work it did not do.
#include "core/absent.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "board/board.h"
#include "core/absent_log.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/startup.h"
#include "core/task.h"
#include "ports/port_manager.h"

void notify_poll() {
    ports_poll();  // the ports poll themselves, whether or not anyone watches their status
    ABSENT("printer status notification");
}

void relink_root_certificate() {
    ABSENT_NOTE("the certificate pages", "the root certificate is not relinked");
}

int ipp_serve_http(WebConnection*, int) {
    ABSENT_NOTE("the IPP server", "IPP requests over the web server are not answered");
    return 0;
}

void snmpd_start_at_boot() {
    ABSENT_NOTE("the SNMP agent", "task \"snmpd\" not created");
}

int boot_status_confirm() {
    ABSENT_NOTE("firmware boot status", "the running image is not confirmed");
    return -1;
}

int resolve_address(HostAddress*) {
    ABSENT_NOTE("the DNS resolver", "no host name or address text is resolved");
    return 0;
}

int ipaccess_flush() {
    ABSENT("the IP access list");
    return 0;
}

int ipaccess_apply() {
    ABSENT_NOTE("the IP access list", "the allowed senders are not enforced by the kernel");
    return 0;
}

const char* mail_signature() {
    ABSENT_NOTE("the mail transport", "the signature is nf_smtp_sign as set");
    return g_params.nf_smtp_sign ? g_params.nf_smtp_sign : "";
}

void mib_bind_value_by_name(const char*, const void*) {
    ABSENT("the MIB engine");
}

void mib_set_own_addr_oid() {
    ABSENT("the MIB engine");
}

int host_address_valid(const HostAddress*) {
    ABSENT_NOTE("the DNS resolver", "no host setting resolves");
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

void stop_racoon() {
    ABSENT("IPsec");
}

void epson_status_free() {
    ABSENT("Epson status");
}

void status_page_task(intptr_t, intptr_t) {
    ABSENT_NOTE("status and service pages", "no status page printed");
    task_exit();
}
