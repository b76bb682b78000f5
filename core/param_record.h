// The parameter record: every configuration value of the system in one flat
// global record, g_params.  Its initial image is the factory defaults (loaded
// from the descriptor table by params_defaults_load, the first step of the
// start-up sequence); params_init then applies the stored settings.
//
// Every module reads the fields it needs in place and keeps no copy of a
// setting.  Changes go through params_set (core/param_store.h), never by
// writing fields directly.  Text fields point at texts owned by the parameter
// module: a text read from a field stays valid until the next params_set of
// that key, so a task must not keep it across a wait.
//
// Field names are the parameter keys; numbered key families (lp1.., pp1..,
// ip1.., nf1.., nat1.. and the IPsec families) are arrays of blocks.
#pragma once

#include <cstdint>

#include "core/host_address.h"
#include "core/printer_settings.h"

constexpr int PARAM_ALLOWED_SENDERS = 8;  // ip1..ip8
constexpr int PARAM_NAT_ENTRIES = 24;     // nat1..nat24
constexpr int PARAM_IPSEC_RULES = 4;
constexpr int PARAM_IADDR_TEMPLATES = 8;
constexpr int PARAM_ISERV_TEMPLATES = 4;
constexpr int PARAM_IPSEC_TEMPLATES = 4;
constexpr int PARAM_IKE_TEMPLATES = 4;

// ip<N>_sender: one row of the IP access list.
struct AccessEntry {
    const char* sender;  // the parameter's text
    uint32_t addr;       // parsed by the access list, network byte order
    uint32_t mask;       // network byte order
};

// nf<N>_...: status notification settings of one printer port.
struct PortNotify {
    uint16_t mail_mask1;
    uint16_t mail_mask2;
    const char* mail_list1;
    const char* mail_list2;
    uint8_t mAccPCnt1;
    uint8_t mAccPCnt2;
    uint16_t mAccPCntTime1;
    uint16_t mAccPCntTime2;
    uint16_t mAccPCntCnt1;
    uint16_t mAccPCntCnt2;
    uint16_t mAccPCntIdx1;
    uint16_t mAccPCntIdx2;
    uint16_t trap_mask1;
    uint16_t trap_mask2;
    const char* trap_list1;
    const char* trap_list2;
};

// nat<N>_...: one address translation.
struct NatEntry {
    uint16_t src;
    uint16_t dst;
    uint8_t tcp;
    uint8_t udp;
};

// ipsec_rule<N>_...
struct IpsecRule {
    uint8_t enabled;
    uint16_t iaddr_tmpl;  // 0 none, else address template 1..8
    uint16_t iserv_tmpl;  // 0 none, else service template 1..4
    uint16_t ipsec_tmpl;  // 0 none, else IPsec template 1..4
    uint16_t action;      // 0 pass, 1 discard, 2 ipsec
};

// iaddr_tmpl<N>_...
struct IpsecAddrTemplate {
    const char* name;
    const char* ip_remote;
    const char* ip6_local;
    const char* ip6_remote;
};

// iserv_tmpl<N>_...
struct IpsecServiceTemplate {
    const char* name;
    const char* services;
};

// ipsec_tmpl<N>_...
struct IpsecTemplate {
    const char* name;
    uint16_t certificate;
    uint8_t verify;
    const char* psk;
    uint16_t key_exchange;
};

// ipsec_key_exchange<N>_...
struct IkeTemplate {
    const char* name;
    const char* modes;
    uint16_t dh_group;
    uint16_t encryption_algo_ph1;
    uint16_t hash_algo_ph1;
    const char* lifetime_ph1;
    uint16_t encapsulation_mode;
    uint16_t pfs_group;
    const char* encryption_algo_ph2;
    const char* auth_algo_ph2;
    uint8_t with_ah;
    const char* lifetime_ph2;
};

// Types by parameter type: text const char*; port, on/off and mode uint8_t;
// u16 uint16_t; hex32 uint32_t; s32 int32_t; ipv4 uint32_t in network byte
// order; mac uint8_t[6].
struct ParamRecord {
    // General
    const char* info_txt;
    const char* info_url;
    const char* group;
    const char* language;
    uint8_t sp_mode;
    uint8_t hp_jetadmin;
    uint8_t hp_httpd;
    uint32_t hp_ens;
    uint16_t idelay;
    uint8_t epson_monitor;
    uint8_t enpcCache;
    uint16_t tp_port;
    uint8_t tp_bandwidth;
    int32_t tp_bandwidthval;
    uint16_t zebra_port;
    uint8_t kuio_dma;
    uint8_t kuio_sreport;
    uint8_t lp_redirect;
    uint16_t job_rcvtmout;
    uint16_t eth_conf;
    // Token Ring
    uint8_t tr_etr;
    uint8_t tr_sri;
    uint8_t tr_laa[6];
    // Wireless
    uint16_t wifi_mode;
    const char* wifi_name;
    uint16_t wifi_encrypt;
    uint16_t wifi_keyid;
    const char* wifi_wepkey1;
    const char* wifi_wepkey2;
    const char* wifi_wepkey3;
    const char* wifi_wepkey4;
    const char* wifi_psk;
    uint8_t wifi_roaming;
    uint16_t wifi_roamthold;
    uint16_t wifi_roamivalshort;
    uint16_t wifi_roamivallong;
    // Printer ports
    PortConfig pp[PORT_MAX];
    // TCP/IP
    uint32_t ip_addr;
    uint32_t ip_mask;
    uint32_t ip_gate;
    uint8_t ip_dhcp;
    uint8_t ip_bootp;
    uint16_t ip_set_by;
    uint8_t ip_auto_gate;
    uint8_t ip_zconf;
    uint32_t ip_bootp_addr;
    uint16_t tcp_mss;
    uint8_t ipv6;
    const char* ipv6_addr;
    uint16_t ipv6_plen;
    const char* ipv6_gate;
    uint8_t ipv6_auto;
    const char* sys_name;
    const char* sys_descr;
    const char* sys_contact;
    const char* sys_location;
    // IPsec
    uint8_t ipsec;
    uint8_t ipsec_testmode;
    uint16_t ipsec_config;
    uint8_t ipsec_dhcp;
    uint8_t ipsec_netbios;
    uint8_t ipsec_bonjour;
    uint8_t ipsec_slp;
    uint8_t ipsec_ftp;
    uint16_t ipsec_def_action;
    IpsecRule ipsec_rule[PARAM_IPSEC_RULES];
    IpsecAddrTemplate iaddr_tmpl[PARAM_IADDR_TEMPLATES];
    IpsecServiceTemplate iserv_tmpl[PARAM_ISERV_TEMPLATES];
    IpsecTemplate ipsec_tmpl[PARAM_IPSEC_TEMPLATES];
    IkeTemplate ipsec_key_exchange[PARAM_IKE_TEMPLATES];
    uint32_t nat_local;
    uint32_t nat_remote;
    uint16_t http_port;
    NatEntry nat[PARAM_NAT_ENTRIES];
    // Bonjour
    uint8_t bonjour;
    // DNS
    uint8_t dns;
    const char* dns_domain;
    uint32_t dns_primary;
    uint32_t dns_secondary;
    // SNTP
    uint8_t sntp;
    HostAddress sntp_server;
    const char* time_zone;
    int32_t sntp_tzone;
    uint32_t sntp_update;
    // Notification
    PortNotify nf[PORT_MAX];
    const char* nf_mail_addr1;
    const char* nf_mail_addr2;
    uint8_t nf_mail_pr1;
    uint8_t nf_mail_pr2;
    uint8_t nf_mAccHist1;
    uint8_t nf_mAccHist2;
    uint16_t nf_mAccHistTime1;
    uint16_t nf_mAccHistTime2;
    uint16_t nf_mAccHistCnt1;
    uint16_t nf_mAccHistCnt2;
    HostAddress nf_trap_ip1;
    HostAddress nf_trap_ip2;
    const char* nf_trap_com1;
    const char* nf_trap_com2;
    uint8_t nf_trap_aut1;
    uint8_t nf_trap_aut2;
    uint8_t nf_trap_pr1;
    uint8_t nf_trap_pr2;
    // SMTP
    HostAddress nf_smtp_srv;
    uint16_t nf_smtp_port;
    const char* nf_smtp_user;
    const char* nf_smtp_pwd;
    const char* nf_smtp_sndr;
    uint8_t nf_smtp_ssl;
    uint8_t nf_smtp_asp3;
    const char* nf_smtp_sign;
    // POP3
    uint8_t nf_pop3;
    uint16_t nf_pop3_poll;
    HostAddress nf_pop3_srv;
    uint16_t nf_pop3_port;
    const char* nf_pop3_user;
    const char* nf_pop3_passwd;
    uint16_t nf_pop3_secure;
    uint8_t nf_pop3_mdel;
    uint16_t nf_pop3_limit;
    // Protection
    const char* passwd;
    uint8_t access_control;
    AccessEntry ip[PARAM_ALLOWED_SENDERS];
    uint8_t http;
    const char* loo_print_file;
    // EAP authentication
    uint16_t eap_auth_type;
    const char* eap_auth_name;
    const char* eap_auth_pwd;
    const char* eap_auth_anonymous_name;
    uint16_t eap_auth_inner;
    uint16_t eap_auth_opt;
    const char* eap_auth_wpa_addon;
    // Dynamic update
    uint8_t dyn_update;
    const char* dyn_update_url;
    uint8_t dyn_proxy;
    const char* dyn_proxy_url;
    uint8_t monitor_job;
    HostAddress monitor_host;
    uint16_t monitor_port;
    uint8_t fake_printer;
    // Logical printers
    LogicalPrinter lp[LP_COUNT];
    uint32_t debug_flags;
    uint32_t dch2p_qlimit;
    uint32_t cch2p_qlimit;
    uint32_t ccp2h_qlimit;
    uint16_t mse_timeout;
    uint16_t mcr_setup;
    // LRS
    const char* lrs_key;
    uint16_t lrs_type;
    uint16_t lrs_port;
    uint8_t lrs_install_key;
    uint8_t lrs_change_key;
    uint16_t lrs_printer_port;
    // Board identity texts (no keys): point into the product record.
    const char* product_name;
    const char* default_name;
};

extern ParamRecord g_params;
