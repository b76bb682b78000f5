// IPsec: the policy, IKE and key files written for a table of settings
// (compared with the expected files in tests/unit/ipsec_files), values that
// would add or break statements, the key file's mode, uploaded files, and
// the policy loader as a child process: its bound, its output and a start
// that fails.
#include "net/ipsec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/param_record.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "tests/unit/board_root_fixture.h"

namespace {

using Settings = std::vector<std::pair<const char*, const char*>>;

constexpr const char* OWN_ADDRESS = "198.51.100.2";  // the runner's board address
const std::string EXPECTED_DIR = std::string(PRINTSRV_SOURCE_DIR) + "/tests/unit/ipsec_files/";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a FILE* writer wrote.
template <class Writer>
std::string written(Writer write) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    write(f);
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

class Ipsec : public ProductRoot {
  protected:
    Ipsec() : ProductRoot(true) {}

    void SetUp() override {
        ProductRoot::SetUp();
        load_product(
            "product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n"
            "usb_ports_phy=1\n");
        editions_select();
        params_defaults_load();
        params_init();
        inet_pton(AF_INET, OWN_ADDRESS, &g_params.ip_addr);
    }

    // Each setting into the record, checked as a settings file's would be
    // (the IPsec keys are visible after params_init).
    void apply(const Settings& settings) {
        for (const auto& [key, value] : settings) {
            ParamKey k;
            ASSERT_EQ(param_resolve(key, &k), 0) << key;
            ASSERT_EQ(param_parse(k.row, param_field(k.offset), value), 0) << key << " = " << value;
        }
    }
    static std::string policy() {
        return written([](FILE* f) { ipsec_write_policy(f, "/var/setkey.conf"); });
    }
    // The IKE configuration and the key file.
    static std::pair<std::string, std::string> ike() {
        std::string keys;
        std::string conf = written([&](FILE* f) {
            keys = written([&](FILE* k) { ipsec_write_ike(f, k, "/var/racoon.conf"); });
        });
        return {conf, keys};
    }
    // A loader at /flash/setkey: a shell script with this body.
    void loader(const std::string& body) {
        put("/flash/setkey", "#!/bin/sh\n" + body + "\n");
        chmod(host("/flash/setkey").c_str(), 0755);
    }
};

// Every line of a generated file that is not a comment or blank ends its
// one statement with ";" (the sections' braces aside).
void expect_statements(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#' || line.back() == '{' || line.back() == '}') continue;
        EXPECT_EQ(line.find(';'), line.size() - 1) << line;
    }
}

// --- The written files --------------------------------------------------------------------

// Rule 1 by default: IPv4 host 203.0.113.7, service template 1, action pass.
struct FileCase {
    const char* name;  // the expected files: <name>.setkey, and with IKE <name>.racoon, <name>.psk
    Settings settings;
};

const Settings RULE1_HOST = {
    {"ipsec_rule1_enabled", "on"},
    {"ipsec_rule1_iaddr_tmpl", "4"},
    {"ipsec_rule1_iserv_tmpl", "2"},
    {"ipsec_rule1_action", "0"},
    {"iaddr_tmpl4_ip_remote", "203.0.113.7"},
    {"iserv_tmpl2_services", "IPP,LPR"},
};

Settings with(Settings base, const Settings& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// An IKE template 1 and IPsec template 1 with a pre-shared key.
const Settings IKE_BASE = {
    {"ipsec_tmpl1_certificate", "0"},
    {"ipsec_tmpl1_psk", "s3cret key"},
    {"ipsec_tmpl1_key_exchange", "1"},
    {"ipsec_key_exchange1_modes", "main,aggressive"},
    {"ipsec_key_exchange1_dh_group", "2"},
    {"ipsec_key_exchange1_encryption_algo_ph1", "2"},
    {"ipsec_key_exchange1_hash_algo_ph1", "1"},
    {"ipsec_key_exchange1_encryption_algo_ph2", "aes"},
    {"ipsec_key_exchange1_auth_algo_ph2", "hmac_sha1"},
};

const std::vector<FileCase>& file_cases() {
    static const std::vector<FileCase> cases = {
        // The factory's templates with no rule: the default policies only.
        {"defaults", {}},
        // Address template 0: the rule is stored as off and writes nothing.
        {"template_zero", with(RULE1_HOST, {{"ipsec_rule2_enabled", "on"},
                                            {"ipsec_rule2_iaddr_tmpl", "0"},
                                            {"ipsec_rule2_iserv_tmpl", "2"}})},
        // A network rule (rule 1) comes after a host rule (rule 2); an
        // IPv6 host of the network rule comes after that network.
        {"network_after_host", with(RULE1_HOST, {{"iaddr_tmpl4_ip_remote", "10.1.0.0/16"},
                                                 {"iaddr_tmpl4_ip6_local", "2001:db8::2"},
                                                 {"iaddr_tmpl4_ip6_remote", "2001:db8::7"},
                                                 {"ipsec_rule2_enabled", "on"},
                                                 {"ipsec_rule2_iaddr_tmpl", "5"},
                                                 {"ipsec_rule2_iserv_tmpl", "2"},
                                                 {"ipsec_rule2_action", "1"},
                                                 {"iaddr_tmpl5_ip_remote", "203.0.113.9/32"}})},
        // Default discard: each rule without "ALL" is followed by its HTTPS
        // lines; a rule with "ALL" is not.
        {"discard_https", with(RULE1_HOST, {{"ipsec_def_action", "1"},
                                            {"ipsec_rule2_enabled", "on"},
                                            {"ipsec_rule2_iaddr_tmpl", "5"},
                                            {"ipsec_rule2_iserv_tmpl", "1"},
                                            {"ipsec_rule2_action", "0"},
                                            {"iaddr_tmpl5_ip_remote", "203.0.113.9"}})},
        // Default discard with ipsec_ftp: a passing rule opens the host
        // wholly, a discarding one keeps its HTTPS lines.
        {"discard_ftp", with(RULE1_HOST, {{"ipsec_def_action", "1"},
                                          {"ipsec_ftp", "on"},
                                          {"ipsec_rule2_enabled", "on"},
                                          {"ipsec_rule2_iaddr_tmpl", "5"},
                                          {"ipsec_rule2_iserv_tmpl", "2"},
                                          {"ipsec_rule2_action", "1"},
                                          {"iaddr_tmpl5_ip_remote", "203.0.113.9"}})},
        // Every bypass switch.
        {"bypasses",
         {{"ipsec_dhcp", "on"},
          {"ipsec_netbios", "on"},
          {"ipsec_bonjour", "on"},
          {"ipsec_slp", "on"}}},
        // Socketprinting over three printer ports, ThinPrint, ICMP, SNMP,
        // HTTP and SNTP in the table's order whatever the list's.
        {"socketprinting", with(RULE1_HOST, {{"iserv_tmpl2_services",
                                              "SNTP, HTTP,Socketprinting,ThinPrint,ICMP,SNMP"},
                                             {"lp2_tcp_port", "9200"},
                                             {"lp4_tcp_port", "0"},
                                             {"lp5_tcp_port", "0"},
                                             {"lp6_tcp_port", "0"},
                                             {"lp7_tcp_port", "0"},
                                             {"lp8_tcp_port", "0"}})},
        // IPv6 remotes: a host and a network, each with its local address.
        {"ipv6",
         {{"ipsec_rule1_enabled", "on"},
          {"ipsec_rule1_iaddr_tmpl", "4"},
          {"ipsec_rule1_iserv_tmpl", "2"},
          {"ipsec_rule1_action", "1"},
          {"iaddr_tmpl4_ip_remote", ""},
          {"iaddr_tmpl4_ip6_local", "fe80::2"},
          {"iaddr_tmpl4_ip6_remote", "fe80::1"},
          {"iserv_tmpl2_services", "IPP"},
          {"ipsec_rule2_enabled", "on"},
          {"ipsec_rule2_iaddr_tmpl", "5"},
          {"ipsec_rule2_iserv_tmpl", "1"},
          {"ipsec_rule2_action", "0"},
          {"iaddr_tmpl5_ip_remote", ""},
          {"iaddr_tmpl5_ip6_local", "2001:db8::2"},
          {"iaddr_tmpl5_ip6_remote", "2001:db8::/32"}}},
        // Discarding "0.0.0.0/0" and "::/0" leaves the default policies out.
        {"discard_all",
         {{"ipsec_rule1_enabled", "on"},
          {"ipsec_rule1_iaddr_tmpl", "1"},
          {"ipsec_rule1_iserv_tmpl", "1"},
          {"ipsec_rule1_action", "1"},
          {"ipsec_rule2_enabled", "on"},
          {"ipsec_rule2_iaddr_tmpl", "4"},
          {"ipsec_rule2_iserv_tmpl", "2"},
          {"ipsec_rule2_action", "0"},
          {"iaddr_tmpl4_ip_remote", "203.0.113.7"},
          {"iserv_tmpl2_services", "HTTP"}}},
        // Action ipsec, pre-shared key, lifetimes of 599 (left out) and 600,
        // PFS 2, with AH: a host's section and key.
        {"ike_host", with(with(RULE1_HOST, IKE_BASE), {{"ipsec_rule1_action", "2"},
                                                       {"ipsec_rule1_ipsec_tmpl", "1"},
                                                       {"ipsec_key_exchange1_lifetime_ph1", "599"},
                                                       {"ipsec_key_exchange1_lifetime_ph2", "600"},
                                                       {"ipsec_key_exchange1_pfs_group", "2"},
                                                       {"ipsec_key_exchange1_with_ah", "on"}})},
        // A network and "0.0.0.0/0" take one anonymous section between
        // them (a network also gets its own named section); PFS 0, lifetimes
        // 600 and 599; the certificate template writes no key.
        {"ike_anonymous", with(IKE_BASE, {{"ipsec_rule1_enabled", "on"},
                                          {"ipsec_rule1_iaddr_tmpl", "4"},
                                          {"ipsec_rule1_iserv_tmpl", "1"},
                                          {"ipsec_rule1_action", "2"},
                                          {"ipsec_rule1_ipsec_tmpl", "1"},
                                          {"iaddr_tmpl4_ip_remote", "10.0.0.0/8"},
                                          {"ipsec_key_exchange1_lifetime_ph1", "600"},
                                          {"ipsec_key_exchange1_lifetime_ph2", "599"},
                                          {"ipsec_key_exchange1_pfs_group", "0"},
                                          {"ipsec_rule2_enabled", "on"},
                                          {"ipsec_rule2_iaddr_tmpl", "1"},
                                          {"ipsec_rule2_iserv_tmpl", "1"},
                                          {"ipsec_rule2_action", "2"},
                                          {"ipsec_rule2_ipsec_tmpl", "2"},
                                          {"ipsec_tmpl2_certificate", "1"},
                                          {"ipsec_tmpl2_verify", "on"},
                                          {"ipsec_tmpl2_key_exchange", "1"},
                                          {"ipsec_rule3_enabled", "on"},
                                          {"ipsec_rule3_iaddr_tmpl", "5"},
                                          {"ipsec_rule3_iserv_tmpl", "2"},
                                          {"ipsec_rule3_action", "2"},
                                          {"ipsec_rule3_ipsec_tmpl", "2"},
                                          {"iaddr_tmpl5_ip_remote", "203.0.113.20"},
                                          {"iserv_tmpl2_services", "Socketprinting"},
                                          {"lp2_tcp_port", "0"},
                                          {"lp3_tcp_port", "0"},
                                          {"lp4_tcp_port", "0"},
                                          {"lp5_tcp_port", "0"},
                                          {"lp6_tcp_port", "0"},
                                          {"lp7_tcp_port", "0"},
                                          {"lp8_tcp_port", "0"}})},
    };
    return cases;
}

TEST_F(Ipsec, WrittenFilesMatchTheExpectedOnes) {
    const bool update = getenv("PRINTSRV_UPDATE_EXPECTED") != nullptr;
    for (const FileCase& c : file_cases()) {
        SCOPED_TRACE(c.name);
        params_defaults_load();
        inet_pton(AF_INET, OWN_ADDRESS, &g_params.ip_addr);
        apply(c.settings);
        std::string files[3];
        files[0] = policy();
        // A rule with address template 0 is stored as off.
        if (strcmp(c.name, "template_zero") == 0) {
            EXPECT_EQ(g_params.ipsec_rule[1].enabled, 0);
            EXPECT_NE(get("/etc/params.dat").find(std::string("ipsec_rule2_enabled\0off\0", 24)),
                      std::string::npos);
        }
        bool need_ike = ipsec_rules_need_ike();
        if (need_ike) std::tie(files[1], files[2]) = ike();
        const char* suffix[3] = {".setkey", ".racoon", ".psk"};
        for (int i = 0; i < (need_ike ? 3 : 1); ++i) {
            std::string path = EXPECTED_DIR + c.name + suffix[i];
            if (update) std::ofstream(path, std::ios::binary) << files[i];
            EXPECT_EQ(files[i], read_file(path)) << path;
            if (i < 2) expect_statements(files[i]);
        }
        EXPECT_EQ(access((EXPECTED_DIR + c.name + ".racoon").c_str(), F_OK) == 0, need_ike);
    }
}

// --- Refused values ---------------------------------------------------------------------------

// Rules 1 and 2 with action ipsec, each on its own address, IPsec and IKE
// template; a refused value in rule 1's templates leaves rule 1 out of both
// files (and its key out of the key file) and keeps rule 2.
TEST_F(Ipsec, RefusedValueLeavesItsRuleOutAndKeepsTheOthers) {
    const Settings two_rules =
        with(IKE_BASE, {
                           {"ipsec_rule1_enabled", "on"},
                           {"ipsec_rule1_iaddr_tmpl", "4"},
                           {"ipsec_rule1_iserv_tmpl", "2"},
                           {"ipsec_rule1_action", "2"},
                           {"ipsec_rule1_ipsec_tmpl", "1"},
                           {"iaddr_tmpl4_ip_remote", "203.0.113.7"},
                           {"iaddr_tmpl4_ip6_local", "2001:db8::2"},
                           {"iaddr_tmpl4_ip6_remote", "2001:db8::7"},
                           {"iserv_tmpl2_services", "IPP"},
                           {"ipsec_rule2_enabled", "on"},
                           {"ipsec_rule2_iaddr_tmpl", "5"},
                           {"ipsec_rule2_iserv_tmpl", "2"},
                           {"ipsec_rule2_action", "2"},
                           {"ipsec_rule2_ipsec_tmpl", "2"},
                           {"iaddr_tmpl5_ip_remote", "203.0.113.9"},
                           {"ipsec_tmpl2_certificate", "0"},
                           {"ipsec_tmpl2_psk", "other"},
                           {"ipsec_tmpl2_key_exchange", "2"},
                           {"ipsec_key_exchange2_modes", "main"},
                           {"ipsec_key_exchange2_encryption_algo_ph2", "aes"},
                           {"ipsec_key_exchange2_auth_algo_ph2", "hmac_sha1"},
                       });
    struct Refused {
        const char* key;
        const char* value;
        const char* field;  // as the line names it
        bool in_policy;     // the policy file checks it too
    };
    const Refused cases[] = {
        {"iaddr_tmpl4_ip_remote", "1.2.3.4 any;flush", "iaddr_tmpl4_ip_remote", true},
        {"iaddr_tmpl4_ip_remote", "203.0.113.7/33", "iaddr_tmpl4_ip_remote", true},
        {"iaddr_tmpl4_ip_remote", "300.0.2.7", "iaddr_tmpl4_ip_remote", true},
        {"iaddr_tmpl4_ip_remote", "203.0.113.7/", "iaddr_tmpl4_ip_remote", true},
        {"iaddr_tmpl4_ip6_remote", "::/0 ::/0 any -P in none;spdflush;", "iaddr_tmpl4_ip6_remote",
         true},
        {"iaddr_tmpl4_ip6_remote", "2001:db8::7/129", "iaddr_tmpl4_ip6_remote", true},
        {"iaddr_tmpl4_ip6_local", "2001:db8::2\nspdflush", "iaddr_tmpl4_ip6_local", true},
        {"iaddr_tmpl4_ip6_local", "", "iaddr_tmpl4_ip6_local", true},
        {"ipsec_key_exchange1_modes", "main; }\nremote x {", "ipsec_key_exchange1_modes", false},
        {"ipsec_key_exchange1_modes", "", "ipsec_key_exchange1_modes", false},
        {"ipsec_key_exchange1_encryption_algo_ph2", "aes;",
         "ipsec_key_exchange1_encryption_algo_ph2", false},
        {"ipsec_key_exchange1_auth_algo_ph2", "hmac_sha1\"", "ipsec_key_exchange1_auth_algo_ph2",
         false},
        {"ipsec_key_exchange1_lifetime_ph1", "600 sec; x", "ipsec_key_exchange1_lifetime_ph1",
         false},
        {"ipsec_key_exchange1_lifetime_ph2", "-1", "ipsec_key_exchange1_lifetime_ph2", false},
        {"ipsec_tmpl1_psk", "key\nx.x.x.x", "ipsec_tmpl1_psk", false},
        {"ipsec_tmpl1_psk", "key\tx", "ipsec_tmpl1_psk", false},
        {"ipsec_tmpl1_key_exchange", "0", "ipsec_tmpl1_key_exchange", false},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        params_defaults_load();
        inet_pton(AF_INET, OWN_ADDRESS, &g_params.ip_addr);
        apply(two_rules);
        // Some of these texts the settings' own limits would refuse; the
        // writer checks what the record holds, however it got there.
        ParamKey k;
        ASSERT_EQ(param_resolve(c.key, &k, true), 0);
        if (k.row->type == PT_U16)
            *static_cast<uint16_t*>(param_field(k.offset)) = static_cast<uint16_t>(atoi(c.value));
        else
            *static_cast<const char**>(param_field(k.offset)) = c.value;

        testing::internal::CaptureStdout();
        std::string setkey = policy();
        auto [racoon, psk] = ike();
        std::string out = testing::internal::GetCapturedStdout();

        std::string line = std::string(c.field) + " refused";
        EXPECT_NE(out.find("rule 1 left out of /var/racoon.conf: " + line), std::string::npos)
            << out;
        EXPECT_EQ(out.find("rule 1 left out of /var/setkey.conf") != std::string::npos, c.in_policy)
            << out;
        EXPECT_EQ(out.find("rule 2"), std::string::npos) << out;
        EXPECT_EQ(racoon.find("203.0.113.7"), std::string::npos);
        EXPECT_EQ(psk, "203.0.113.9    other\n");
        EXPECT_NE(racoon.find("remote 203.0.113.9 {"), std::string::npos);
        EXPECT_EQ(setkey.find("203.0.113.7") != std::string::npos, !c.in_policy);
        EXPECT_NE(setkey.find("spdadd 203.0.113.9 198.51.100.2[631] 6 -P in ipsec"),
                  std::string::npos);
        expect_statements(setkey);
        expect_statements(racoon);
    }
}

TEST(IpsecChecks, Values) {
    struct Case {
        int (*check)(const char*);
        const char* text;
        int ok;
    };
    const Case cases[] = {
        {ipsec_ipv4_ok, "203.0.113.7", 1},
        {ipsec_ipv4_ok, "0.0.0.0/0", 1},
        {ipsec_ipv4_ok, "10.0.0.0/32", 1},
        {ipsec_ipv4_ok, "10.0.0.0/33", 0},
        {ipsec_ipv4_ok, "10.0.0.0/-1", 0},
        {ipsec_ipv4_ok, "10.0.0.0/ 8", 0},
        {ipsec_ipv4_ok, "10.0.0.0/0008", 0},
        {ipsec_ipv4_ok, "10.0.0", 0},
        {ipsec_ipv4_ok, "", 0},
        {ipsec_ipv4_ok, "::1", 0},
        {ipsec_ipv4_ok, "1.2.3.4 ", 0},
        {ipsec_ipv6_ok, "::/0", 1},
        {ipsec_ipv6_ok, "2001:db8::1/128", 1},
        {ipsec_ipv6_ok, "2001:db8::1/129", 0},
        {ipsec_ipv6_ok, "::ffff:1.2.3.4", 1},
        {ipsec_ipv6_ok, "1.2.3.4", 0},
        {ipsec_ipv6_ok, "fe80::1%eth0", 0},
        {ipsec_word_list_ok, "main,aggressive", 1},
        {ipsec_word_list_ok, "3des, aes_cbc-128", 1},
        {ipsec_word_list_ok, " , ", 0},
        {ipsec_word_list_ok, "aes;", 0},
        {ipsec_word_list_ok, "aes\n", 0},
        {ipsec_word_list_ok, "a{b}", 0},
        {ipsec_lifetime_ok, "", 1},
        {ipsec_lifetime_ok, "28800", 1},
        {ipsec_lifetime_ok, "1 sec", 0},
        {ipsec_lifetime_ok, "+5", 0},
        {ipsec_psk_ok, "any \"text\" ;{}", 1},
        {ipsec_psk_ok, "a\rb", 0},
        {ipsec_psk_ok, "a\x7f", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << '"' << c.text << '"';
}

// --- The key file and uploaded files ------------------------------------------------------------

TEST_F(Ipsec, KeyFileIsOwnerOnlyUnderAnyUmask) {
    apply(with(
        with(RULE1_HOST, IKE_BASE),
        {{"ipsec_rule1_action", "2"}, {"ipsec_rule1_ipsec_tmpl", "1"}, {"ipsec_config", "0"}}));
    // A key file left from before, readable by all, is replaced.
    put("/etc/psk.txt", "old\n");
    chmod(host("/etc/psk.txt").c_str(), 0644);
    mode_t saved = umask(0);
    testing::internal::CaptureStdout();
    int rc = start_racoon();
    std::string out = testing::internal::GetCapturedStdout();
    umask(saved);
    ASSERT_EQ(rc, 0) << out;
    struct stat st {};
    ASSERT_EQ(lstat(host("/etc/psk.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(get("/etc/psk.txt"), "203.0.113.7    s3cret key\n");
    EXPECT_NE(
        out.find("racoon command line: <racoon -F -f /var/racoon.conf -l /var/tmp/racoon.log>"),
        std::string::npos);
}

TEST_F(Ipsec, UploadedFilesAreLinkedRelativeAndLoaded) {
    apply({{"ipsec_config", "1"}});
    std::filesystem::create_directories(host("/etc/ipsec"));
    put("/etc/ipsec/setkey.conf", "flush;\n");
    loader(
        "echo \"$@\" >> \"$(dirname \"$0\")/../sim/args\"; cat \"$2\" >> \"$(dirname "
        "\"$0\")/../sim/args\"");
    put("/var/setkey.conf", "stale\n");
    ASSERT_EQ(start_setkey(), 0);
    char target[256] = {};
    ASSERT_GT(readlink(host("/var/setkey.conf").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../etc/ipsec/setkey.conf");
    EXPECT_EQ(get("/sim/args"), "-f " + host("/var/setkey.conf") + "\nflush;\n");
}

// --- The loader as a child ------------------------------------------------------------------

TEST_F(Ipsec, LoaderOutlivingItsBoundIsKilledAndReaped) {
    setenv("PRINTSRV_LOADER_TICKS", "20", 1);
    loader("exec sleep 30");
    testing::internal::CaptureStdout();
    int rc = stop_setkey();
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("PRINTSRV_LOADER_TICKS");
    EXPECT_EQ(rc, -1);
    size_t at = out.find("still running after 20 ticks; killed (pid ");
    ASSERT_NE(at, std::string::npos) << out;
    pid_t pid = atoi(out.c_str() + at + strlen("still running after 20 ticks; killed (pid "));
    ASSERT_GT(pid, 0);
    // Reaped: the pid names no process, not even a zombie.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Ipsec, LoaderOutputBeyondTheBufferIsReadAndDropped) {
    struct Case {
        const char* body;
        size_t size;
        std::string kept;
        const char* line;  // nullptr: no line
    };
    const Case cases[] = {
        // 1 MB: the loader ends (it would block on a full pipe otherwise).
        {"head -c 1048576 /dev/zero | tr '\\0' x", 100, std::string(99, 'x'),
         "1048477 bytes of the loader's output dropped (room for 99)"},
        {"printf 'SPD dump\\n'", 100, "SPD dump\n", nullptr},
        {"printf 'abc'", 4, "abc", nullptr},
        {"printf 'abcd'", 4, "abc", "1 bytes of the loader's output dropped (room for 3)"},
        {"printf 'abcd'", 1, "", "4 bytes of the loader's output dropped (room for 0)"},
        // The child holds none of the program's descriptors above 2, not
        // even one without close-on-exec (LEAKED), and its 1 is the pipe.
        {"[ -e /proc/$$/fd/LEAKED ] && printf 'open '; printf done", 100, "done", nullptr},
    };
    // A descriptor of the program's that is not close-on-exec.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string body = c.body;
        if (size_t at = body.find("LEAKED"); at != std::string::npos)
            body.replace(at, 6, std::to_string(leaked));
        loader(body);
        std::string buffer(c.size + 8, '#');
        testing::internal::CaptureStdout();
        int n = call_setkey(buffer.data(), c.size, "-D");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, static_cast<int>(c.kept.size()));
        EXPECT_EQ(std::string(buffer.c_str()), c.kept);
        EXPECT_EQ(buffer[c.size], '#');  // nothing written past size
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
    close(leaked);
}

TEST_F(Ipsec, LoaderThatCannotStartOrFailsFailsTheCall) {
    struct Case {
        const char* what;
        int prepare;  // 0 none, 1 not executable, 2 exits 1
        const char* line;
    };
    const Case cases[] = {
        {"no loader", 0, "call_setkey() vfork(): "},
        {"not executable", 1, "call_setkey() vfork(): "},
        {"exit 1", 2, "call_setkey(): /flash/setkey exited with 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(host("/flash/setkey").c_str());
        if (c.prepare == 1) {
            loader("exit 0");
            chmod(host("/flash/setkey").c_str(), 0644);
        }
        if (c.prepare == 2) loader("echo partial; exit 1");
        char buffer[64] = "old";
        testing::internal::CaptureStdout();
        int n = call_setkey(buffer, sizeof buffer, "-D");
        int loaded = stop_setkey();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(loaded, -1);
        if (strcmp(c.what, "exit 1") == 0) {
            EXPECT_STREQ(buffer, "partial\n");  // what it wrote is kept
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_STREQ(buffer, "");
        }
    }

    // A full descriptor table: no pipe, the call fails, the program goes on.
    loader("echo never");
    std::vector<int> fds;
    char buffer[64] = "old";
    testing::internal::CaptureStdout();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit small = saved;
    small.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &small);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0 && fds.size() < 65536;) fds.push_back(fd);
    int n = call_setkey(buffer, sizeof buffer, "-D");
    for (int fd : fds) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_NE(out.find("call_setkey() pipe(): "), std::string::npos) << out;
}

// A policy file that cannot be written whole (a full "/var") is not loaded.
TEST_F(Ipsec, PolicyFileThatCannotBeWrittenIsNotLoaded) {
    apply(with(RULE1_HOST, {{"ipsec_config", "0"}}));
    loader("echo loaded >> \"$(dirname \"$0\")/../sim/args\"");
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStdout();
    int rc = start_setkey();
    std::string out = testing::internal::GetCapturedStdout();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("start_setkey(): writing \"/var/setkey.conf\" failed: "), std::string::npos)
        << out;
    EXPECT_FALSE(exists("/sim/args"));
}

}  // namespace
