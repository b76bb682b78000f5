// A whole received mDNS datagram through the Bonjour responder's reader
// (names, questions, answers, authority records, conflicts and known
// answers), against a responder with names on eight ports; then every answer
// set it asks for is built.  Nothing is sent.
#include <arpa/inet.h>

#include <cstring>

#include "core/param_record.h"
#include "core/param_table.h"
#include "core/product.h"
#include "net/bonjour.h"
#include "ports/peripheral_io.h"
#include "ports/port_manager.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

BonjourResponder* responder() {
    static BonjourResponder* r = [] {
        freopen("/dev/null", "w", stdout);  // the responder's log lines
        params_defaults_load();
        ports_reset();
        snprintf(g_product.default_name, sizeof g_product.default_name, "PS-HOST");
        g_product.printer_ports = 8;
        g_params.ip_addr = inet_addr("198.51.100.2");
        g_params.ip_mask = inet_addr("255.255.255.0");
        g_params.sys_descr = "Office printer";
        static const char* configured[PORT_MAX] = {"", "Office", "Office", "Lab (7)",
                                                   "", "",       "",       ""};
        for (int k = 0; k < PORT_MAX; ++k) {
            auto* p = new PeripheralIO(k, k, "fuzz");
            p->type = k == 7 ? PORT_TYPE_EPSON : PORT_TYPE_USB;
            if (k != 5) {
                snprintf(p->mfg, sizeof p->mfg, "Acme");
                snprintf(p->mdl, sizeof p->mdl, "Laser %d", 9 + k);
                snprintf(p->cmd, sizeof p->cmd, "%s", k % 2 ? "PJL,PostScript,PDF" : "PJL,PCL");
            }
            g_port_physical[k] = g_port_top[k] = p;
            g_params.pp[k].rdzv_name = configured[k];
        }
        auto* made = new BonjourResponder{};
        bonjour_reset(made, 1);
        return made;
    }();
    return r;
}

void check_names(const BonjourResponder* r) {
    FUZZ_CHECK(strlen(r->host) <= MDNS_LABEL_MAX);
    for (const auto& name : r->names) FUZZ_CHECK(strlen(name) <= MDNS_LABEL_MAX);
}

void check_messages(const BonjourResponder* r, int count) {
    FUZZ_CHECK(count >= 0 && count <= MDNS_MESSAGES);
    for (int i = 0; i < count; ++i) {
        const MdnsMessage& m = r->msgs[i];
        FUZZ_CHECK(m.start >= 0 && m.length >= 0 && m.start + m.length <= MDNS_BODY_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BonjourResponder* r = responder();
    // A fresh start of the names for every input: the rename number and the
    // host label come back, so one input cannot change the next.
    bonjour_reset(r, 1);
    bonjour_services_init();
    bonjour_max_name_suffix(r);
    bonjour_make_names(r, MDNS_ALL_PORTS);
    r->state = size % 5;

    // The datagram in a heap block of exactly its size.
    auto* msg = new uint8_t[size ? size : 1];
    if (size) memcpy(msg, data, size);
    uint16_t source_port = size % 3 ? MDNS_PORT : 40000;
    int result =
        bonjour_input(r, msg, static_cast<int>(size), inet_addr("198.51.100.1"), source_port);
    check_names(r);
    if (result & BONJOUR_IN_LEGACY)
        check_messages(r, bonjour_build_legacy(r, msg, static_cast<int>(size)));
    int kind = bonjour_due_kind(r, ticks_now() + 20);
    if (kind) check_messages(r, bonjour_build_message(r, kind));
    check_messages(r, bonjour_build_message(r, MDNS_KIND_SERVICE_PROBE));
    delete[] msg;
    return 0;
}
