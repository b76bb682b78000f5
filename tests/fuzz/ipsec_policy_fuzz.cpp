// Any texts in the IPsec templates' fields, as the settings could hold them:
// the policy and IKE files the start writes from them hold only whole
// statements, one per line, each ended by its one ";", and the key file one
// "<address>    <key>" line per key.
//
// Input: four bytes of switches and choices, then the texts, each ended by
// a NUL: address template 1 (remote, IPv6 local, IPv6 remote), address
// template 2 (the same), service templates 1 and 2, IKE template 1 (modes,
// phase-1 lifetime, phase-2 ciphers, phase-2 authentication, phase-2
// lifetime), IPsec template 1's key.  Rule 1 uses templates 1, rule 2
// address and service templates 2 with IPsec template 1.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_record.h"
#include "core/param_table.h"
#include "net/ipsec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string written(FILE* f, char*& text, size_t& size) {
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

// Every line is a comment, blank, a section's opening ("... {") or closing
// ("}"), or one statement ended by its one ";".
void check_statements(const std::string& text) {
    FUZZ_CHECK(text.empty() || text.back() == '\n');
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t semi = line.find(';');
        if (line.back() == '{' || line.find_first_not_of(' ') == line.find('}')) {
            FUZZ_CHECK(semi == std::string::npos);
            FUZZ_CHECK(line.find('{') == line.rfind('{'));
            continue;
        }
        FUZZ_CHECK(semi == line.size() - 1);
        FUZZ_CHECK(line.find_first_of("{}") == std::string::npos ||
                   line.find("path ") == line.find_first_not_of(' '));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 2000) return 0;
    static bool ready = [] {
        freopen("/dev/null", "w", stdout);  // the lines of left-out rules
        params_defaults_load();
        return true;
    }();
    (void)ready;
    ParamRecord& p = g_params;
    uint8_t switches = data[0];
    p.ipsec_dhcp = switches & 1;
    p.ipsec_netbios = (switches >> 1) & 1;
    p.ipsec_bonjour = (switches >> 2) & 1;
    p.ipsec_slp = (switches >> 3) & 1;
    p.ipsec_ftp = (switches >> 4) & 1;
    p.ipsec_def_action = (switches >> 5) & 1;
    p.ipsec_key_exchange[0].with_ah = (switches >> 6) & 1;
    p.ipsec_tmpl[0].certificate = (switches >> 7) & 1;
    p.ipsec_key_exchange[0].dh_group = static_cast<uint16_t>(data[3] & 15);
    p.ipsec_key_exchange[0].pfs_group = static_cast<uint16_t>(data[3] >> 4);
    p.ipsec_key_exchange[0].encryption_algo_ph1 = static_cast<uint16_t>(data[1] >> 4);
    p.ipsec_key_exchange[0].hash_algo_ph1 = static_cast<uint16_t>(data[2] >> 4);
    p.ipsec_tmpl[0].key_exchange = 1;
    for (int r = 0; r < 2; ++r) {
        IpsecRule& rule = p.ipsec_rule[r];
        rule.enabled = 1;
        rule.iaddr_tmpl = static_cast<uint16_t>(r + 1);
        rule.iserv_tmpl = static_cast<uint16_t>(r + 1);
        rule.ipsec_tmpl = 1;
        rule.action = static_cast<uint16_t>(data[1 + r] % 3);
    }
    p.ipsec_rule[2].enabled = p.ipsec_rule[3].enabled = 0;

    // The texts; missing ones are empty.
    static std::vector<std::string> texts;
    texts.assign(14, "");
    size_t at = 4;
    for (std::string& t : texts) {
        if (at >= size) break;
        const char* s = reinterpret_cast<const char*>(data + at);
        size_t n = strnlen(s, size - at);
        t.assign(s, n);
        at += n + 1;
    }
    const char** fields[] = {
        &p.iaddr_tmpl[0].ip_remote,
        &p.iaddr_tmpl[0].ip6_local,
        &p.iaddr_tmpl[0].ip6_remote,
        &p.iaddr_tmpl[1].ip_remote,
        &p.iaddr_tmpl[1].ip6_local,
        &p.iaddr_tmpl[1].ip6_remote,
        &p.iserv_tmpl[0].services,
        &p.iserv_tmpl[1].services,
        &p.ipsec_key_exchange[0].modes,
        &p.ipsec_key_exchange[0].lifetime_ph1,
        &p.ipsec_key_exchange[0].encryption_algo_ph2,
        &p.ipsec_key_exchange[0].auth_algo_ph2,
        &p.ipsec_key_exchange[0].lifetime_ph2,
        &p.ipsec_tmpl[0].psk,
    };
    for (size_t i = 0; i < texts.size(); ++i) *fields[i] = texts[i].c_str();
    inet_pton(AF_INET, "198.51.100.2", &p.ip_addr);

    char *policy_text = nullptr, *conf_text = nullptr, *psk_text = nullptr;
    size_t policy_size = 0, conf_size = 0, psk_size = 0;
    FILE* policy = open_memstream(&policy_text, &policy_size);
    ipsec_write_policy(policy, "/var/setkey.conf");
    check_statements(written(policy, policy_text, policy_size));

    FILE* conf = open_memstream(&conf_text, &conf_size);
    FILE* psk = open_memstream(&psk_text, &psk_size);
    ipsec_write_ike(conf, psk, "/var/racoon.conf");
    std::string ike = written(conf, conf_text, conf_size);
    std::string keys = written(psk, psk_text, psk_size);
    check_statements(ike);
    // One key per line: an address, four blanks, a key without control
    // characters.
    size_t start = 0;
    while (start < keys.size()) {
        size_t end = keys.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);
        std::string line = keys.substr(start, end - start);
        start = end + 1;
        size_t gap = line.find("    ");
        FUZZ_CHECK(gap != std::string::npos && gap > 0);
        for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    return 0;
}
