// The hooks that the assembly gives the floors below.
#include "app/hooks.h"

#include "app/network_start.h"
#include "app/service_table.h"
#include "app/shutdown.h"
#include "core/param_file.h"
#include "core/param_store.h"
#include "core/poll.h"
#include "core/process.h"
#include "core/raw_frame.h"
#include "core/shutdown.h"
#include "net/access_list.h"
#include "net/arp.h"
#include "net/enpc.h"
#include "net/ipv4_config.h"
#include "net/netif.h"
#include "ports/peripheral_io.h"
#include "ports/pjl_monitor.h"
#include "ports/port_manager.h"
#include "ports/usb/srv.h"
#include "services/job_table.h"
#include "services/printer_counters.h"
#include "snmp/epson_mib.h"
#include "snmp/mib.h"
#include "snmp/port_mib.h"
#include "snmp/printer_traps.h"
#include "snmp/printer_values.h"
#include "web/form_check.h"

namespace {

// The job table's records as the PJL monitor counts pages into them.
int32_t job_record_id(const PrintJob* job) {
    return job->id;
}
int32_t job_record_pages(const PrintJob* job) {
    return job->pages;
}
void job_record_set_pages(PrintJob* job, int32_t pages) {
    job->pages = pages;
}

// A row of the printers' counter cache, for the page counter mails.
int counter_cache_value(int row, int32_t* value) {
    const PrinterCounterRow* r = printer_counter_row(row);
    if (!r) return 0;
    *value = r->value;
    return 1;
}

}  // namespace

void assembly_hooks_install() {
    // The main loop sleeps only while no printer port has a job.
    loop_set_port_job_check(ports_have_job);
    // Task "shutdown" runs the assembly's stop sequence.
    shutdown_set_stop_sequence(shutdown_task);
    // The poll manager opens the assembly's service table.
    services_set_table(service_table_open);
    // The network start launches the servers, clients and responders.
    net_set_launcher(network_start_launch);
    // The MIB follows the text settings and the own address.
    params_on_text_moved(mib_bind_value_by_name);
    params_on_own_address(mib_set_own_addr_oid);
    // A parameter file, whichever way it comes, is held to the forms' checks.
    params_on_value_check(form_value_check);
    // The raw frame intake hands ARP packets and ENPC datagrams to the network side.
    raw_set_arp_input(arp_input);
    raw_set_enpc_input(enpc_input);
    // The raw frame intake hands on datagrams of allowed senders only.
    raw_set_udp_source_check(ipaccess_check_address);
    // The network USB device server serves the peers the access list allows.
    usb_srv_set_peer_check(ipaccess_check_peer);
    // Creating the ports starts the network bring-up.
    ports_set_network_start(net_init_task);
    // The PJL monitors count pages into the job table's records.
    PjlJobRecords records;
    records.find = job_find;
    records.id = job_record_id;
    records.pages = job_record_pages;
    records.set_pages = job_record_set_pages;
    pjl_set_job_records(records);
    // The ports reach the printers' management through the SNMP side.
    PortManagement management;
    management.enable_family = mib_enable_family;
    management.osva_probe = dot4_osva_probe;
    management.osva_alerts = dot4_osva_alerts;
    management.osva_mib = dot4_osva_mib;
    management.printer_text = port_printer_text_get;
    port_set_management(management);
    // The Epson interface port speaks SNMP over its card's channels.
    epson_mib_link_install();
    // The mails read the printers' counters through the SNMP side.
    PrinterCounterReaders counters;
    counters.printer_integer = port_mib_get_int;
    counters.page_counter = page_counter_get;
    counters.vendor_counter = vendor_counter_get;
    counters.cached_counter = counter_cache_value;
    printer_counters_set_readers(counters);
}
