// The IPsec tables: the services a service template may list, in the order
// the policy and IKE files write them; the multicast groups of the discovery
// bypasses; the names of the DH groups, phase-1 ciphers and hashes.
//
// Columns of the services: name, IP protocol (0 any), port (0 none), where
// the port comes from.
#include "net/ipsec.h"

// clang-format off
const IpsecService g_ipsec_services[IPSEC_SERVICES] = {
    {"ALL",            0,  0,   IPSEC_PORT_FIXED},
    {"IPP",            6,  631, IPSEC_PORT_FIXED},
    {"LPR",            6,  515, IPSEC_PORT_FIXED},
    {"ICMP",           1,  0,   IPSEC_PORT_FIXED},
    {"SNMP",           17, 161, IPSEC_PORT_FIXED},
    {"Socketprinting", 6,  0,   IPSEC_PORT_PRINTERS},
    {"ThinPrint",      6,  0,   IPSEC_PORT_THINPRINT},
    {"HTTP",           6,  80,  IPSEC_PORT_FIXED},
    {"SNTP",           17, 123, IPSEC_PORT_FIXED},
};

const char* const g_ipsec_groups[IPSEC_GROUPS] = {
    "224.0.0.1",  "224.0.0.251", "224.0.1.22", "224.0.1.60",
    "224.0.1.35", "224.0.1.55",  "224.0.2.3",  "239.255.255.253",
};

const char* const g_ipsec_dh_groups[IPSEC_DH_GROUPS] = {
    "modp768", "modp1024", "modp1536", "modp2048", "modp3072", "modp4096", "modp6144", "modp8192",
};

const char* const g_ipsec_ph1_ciphers[IPSEC_PH1_CIPHERS] = {"des", "3des", "aes"};

const char* const g_ipsec_ph1_hashes[IPSEC_PH1_HASHES] = {"md5", "sha1"};
// clang-format on
