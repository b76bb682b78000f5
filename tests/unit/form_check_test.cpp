// What the configuration forms' fields mean: each kind of value at its
// edges, and the ports the device's services already use.
#include "web/form_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/param_record.h"
#include "core/param_table.h"

TEST(FormCheck, EachKindOfValueAtItsEdges) {
    const struct {
        bool (*check)(const char*);
        std::string text;
        bool ok;
    } cases[] = {
        {form_ipv4_ok, "0.0.0.0", true},
        {form_ipv4_ok, "198.051.100.001", true},  // the pages' zero-padded form
        {form_ipv4_ok, "255.255.255.255", true},
        {form_ipv4_ok, "256.1.1.1", false},
        {form_ipv4_ok, "1.2.3", false},
        {form_ipv4_ok, "1.2.3.4.", false},
        {form_ipv4_ok, "0001.2.3.4", false},
        {form_ipv4_ok, "1.2.3.4 ", false},
        {form_mask_ok, "255.255.255.0", true},
        {form_mask_ok, "255.255.254.0", true},
        {form_mask_ok, "0.0.0.0", true},
        {form_mask_ok, "255.255.255.255", true},
        {form_mask_ok, "255.0.255.0", false},
        {form_mask_ok, "0.255.255.255", false},
        {form_host_name_ok, "printer-1.example", true},
        {form_host_name_ok, "PS1", true},
        {form_host_name_ok, "my printer", false},
        {form_host_name_ok, "-a.example", false},
        {form_host_name_ok, "a-.example", false},
        {form_host_name_ok, "a..example", false},
        {form_host_name_ok, "a.example.", false},
        {form_host_ok, "pool.ntp.org", true},
        {form_host_ok, "203.0.113.1", true},
        {form_host_ok, "2001:db8::1", true},
        {form_host_ok, "999.1.1.1", false},
        {form_host_ok, "1host.example", false},  // taken as an address, never looked up
        {form_host_ok, "not a host!", false},
        {form_mail_ok, "a.b+c@example.com", true},
        {form_mail_ok, "ops@localhost", true},
        {form_mail_ok, "not-an-email", false},
        {form_mail_ok, "@example.com", false},
        {form_mail_ok, "a@b@example.com", false},
        {form_mail_ok, "a b@example.com", false},
        {form_mail_ok, "a..b@example.com", false},
        {form_mail_ok, "a@exa mple.com", false},
        {form_url_ok, "http://updates.example/fw/image.bin", true},
        {form_url_ok, "ftp://203.0.113.7:2121/image.bin", true},
        {form_url_ok, "http://proxy.example:8080", true},
        {form_url_ok, "ftp//bad url", false},
        {form_url_ok, "https://updates.example/x", false},  // the fetch speaks http and ftp
        {form_url_ok, "http://updates.example:0/x", false},
        {form_url_ok, "http://updates.example:65536/x", false},
        {form_url_ok, "http:///x", false},
        {form_url_ok, "http://updates.example/a b", false},
        {form_psk_ok, "12345678", true},
        {form_psk_ok, std::string(63, 'x'), true},
        {form_psk_ok, std::string(64, 'a'), true},
        {form_psk_ok, "1234567", false},
        {form_psk_ok, std::string(64, 'x'), false},
        {form_psk_ok, std::string(65, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.check(c.text.c_str()), c.ok) << c.text;
}

// Each meaning as a field that has it shows it: a text that is not what the
// meaning asks for is refused with the meaning's reason; an empty one passes
// where the field may be left empty, and is refused where it may not.
TEST(FormCheck, EachMeaningRefusesWithItsOwnReason) {
    params_defaults_load();
    const struct {
        const char* key;
        const char* bad;
        const char* reason;
        bool empty_ok;
    } cases[] = {
        {"dns_primary", "10.1.2",
         "is not an IPv4 address (four numbers of 0 to 255 with dots between)", true},
        {"ip_mask", "255.0.255.0",
         "is not a network mask (four numbers of 0 to 255, all ones before all zeros)", true},
        {"sys_name", "a_b",
         "is not a host name (letters, digits and \"-\", dots between the parts)", true},
        {"sntp_server", "time server", "is not a host name or an address", true},
        {"nf_mail_addr1", "nobody", "is not a mail address (name@domain)", true},
        {"dyn_update_url", "gopher://updates.example/x",
         "is not a URL of the form http://host/path or ftp://host/path", true},
        {"ip1_sender", "two words", "is not an address, a.b.c.*, a host name or *", true},
        {"nf_smtp_port", "", "is not a port number from 1 to 65535", false},
    };
    for (const auto& c : cases) {
        char reason[160];
        EXPECT_NE(form_value_check(c.key, c.bad, nullptr, nullptr, reason, sizeof reason), 0)
            << c.key << "=" << c.bad;
        EXPECT_STREQ(reason, c.reason) << c.key;
        EXPECT_EQ(form_value_check(c.key, "", nullptr, nullptr, reason, sizeof reason) == 0,
                  c.empty_ok)
            << c.key << " empty: " << reason;
    }
}

TEST(FormCheck, PortsOfOtherServicesAndTheFormsOwnValues) {
    params_defaults_load();
    // The form's other values, as the form apply gives them.
    struct Form {
        const char* key;
        const char* value;
    };
    static const Form form[] = {{"lp3_tcp_port", "9400"}, {"tp_port", "9500"}};
    auto lookup = [](const char* key, void*) -> const char* {
        for (const Form& f : form)
            if (strcmp(f.key, key) == 0) return f.value;
        return nullptr;
    };
    const struct {
        const char* key;
        const char* text;
        bool ok;
    } cases[] = {
        {"lp1_tcp_port", "9200", true},
        {"lp1_tcp_port", "9101", false},  // logical printer 2's, stored
        {"lp1_tcp_port", "9102", true},   // logical printer 3's, which the form moves away
        {"lp1_tcp_port", "9400", false},  // where the form moves it
        {"lp1_tcp_port", "9500", false},  // ThinPrint's in the form
        {"lp1_tcp_port", "631", false},
        {"lp1_tcp_port", "0", false},
        {"lp1_tcp_port", "65536", false},
        {"lp1_tcp_port", "9100", true},  // its own, unchanged
        {"tp_port", "0", true},          // ThinPrint off
        {"tp_port", "9107", false},
        {"nf_smtp_port", "25", true},
        {"nf_smtp_port", "0", false},
        {"job_rcvtmout", "77", true},
        {"job_rcvtmout", "12ab", false},
        {"job_rcvtmout", "-1", false},
        {"tp_bandwidthval", "1600", true},
        {"tp_bandwidthval", "1599", false},
        {"no_such_key", "anything", true},  // dropped by the store, not refused here
    };
    for (const auto& c : cases) {
        char reason[160];
        EXPECT_EQ(form_value_check(c.key, c.text, lookup, nullptr, reason, sizeof reason) == 0,
                  c.ok)
            << c.key << "=" << c.text << ": " << reason;
    }
    char reason[160];
    ASSERT_NE(form_value_check("lp1_tcp_port", "515", lookup, nullptr, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "is the port of LPD already");
    ASSERT_NE(form_value_check("passwd", std::string(17, 'p').c_str(), nullptr, nullptr, reason,
                               sizeof reason),
              0);
    EXPECT_STREQ(reason, "is longer than 16 characters");
}
