// What the fields of the configuration forms mean, by the parameter table's
// row name (a family row by its name after the instance number).  Rows not
// listed here are checked by their type: numbers are whole numbers in the
// row's range, everything else by the row's limits.
#include "web/form_check.h"

// clang-format off
const FormCheckRow g_form_checks[] = {
    {"ip_addr", FC_IPV4},
    {"ip_gate", FC_IPV4},
    {"ip_bootp_addr", FC_IPV4},
    {"dns_primary", FC_IPV4},
    {"dns_secondary", FC_IPV4},
    {"ip_mask", FC_MASK},
    {"sys_name", FC_HOST_NAME},
    {"ipv6_addr", FC_IPV6},
    {"ipv6_gate", FC_IPV6},
    {"sntp_server", FC_HOST},
    {"nf_trap_ip1", FC_HOST},
    {"nf_trap_ip2", FC_HOST},
    {"nf_smtp_srv", FC_HOST},
    {"nf_pop3_srv", FC_HOST},
    {"monitor_host", FC_HOST},
    {"nf_mail_addr1", FC_MAIL},
    {"nf_mail_addr2", FC_MAIL},
    {"_tcp_port", FC_LISTEN_PORT},
    {"tp_port", FC_LISTEN_PORT_OFF},
    {"nf_smtp_port", FC_REMOTE_PORT},
    {"nf_pop3_port", FC_REMOTE_PORT},
    {"monitor_port", FC_REMOTE_PORT},
    {"dyn_update_url", FC_URL},
    {"dyn_proxy_url", FC_URL},
    {"_ip_remote", FC_CIDR4},
    {"_ip6_local", FC_CIDR6},
    {"_ip6_remote", FC_CIDR6},
    {"_lifetime_ph1", FC_DIGITS},
    {"_lifetime_ph2", FC_DIGITS},
    {"_sender", FC_SENDER},
    {"wifi_psk", FC_PSK},
};
// clang-format on

const int g_form_check_rows = static_cast<int>(sizeof g_form_checks / sizeof g_form_checks[0]);
