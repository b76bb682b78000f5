// What the network start launches once the address is applied.
#include "app/network_start.h"

#include "core/param_record.h"
#include "net/access_list.h"
#include "net/dhcp.h"
#include "net/ipsec.h"
#include "net/ipv4_config.h"
#include "net/slp.h"
#include "net/sntp.h"
#include "net/zebra.h"
#include "services/firmware_fetch.h"
#include "services/ftp.h"
#include "services/ipp/printer.h"
#include "services/job_history.h"
#include "services/mail/mail.h"
#include "snmp/printer_channels.h"
#include "web/web_server.h"

void network_start_launch() {
    const ParamRecord& p = g_params;
    // The servers' start-up work.
    web_init();
    ftp_init_replies();
    ipp_init();
    if (p.dyn_update) update_start();
    // The clients and responders of the network side.
    if (p.ip_dhcp || p.ip_bootp) bootp_start();
    zebra_start();
    snmp_start_port_tasks();
    sntp_start();
    slpd_start();
    ipsec_start();
    access_list_parse();
    if (p.nf_pop3 && p.nf_pop3_srv.name && p.nf_pop3_srv.name[0] && !p.access_control) mail_start();
    g_accounting_task = accounting_start();
}
