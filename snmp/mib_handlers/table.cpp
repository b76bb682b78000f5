// The handler table: each MibHandlerId's handler, which the catalogue's rows
// name.
#include "snmp/mib.h"
#include "snmp/mib_handlers/handlers.h"

using namespace mib_handlers;

namespace {

// Pairs each id with its handler so that the compile-time check below can compare every entry's
// position with its id.
struct HandlerEntry {
    MibHandlerId id;
    MibVarHandler run;
};

// One entry per MibHandlerId, in its order.
constexpr HandlerEntry HANDLERS[] = {
    {MIB_H_NONE, nullptr},
    {MIB_H_TBD, h_tbd},
    {MIB_H_TIME, h_time},
    {MIB_H_ACTION, h_action},
    {MIB_H_WORD_BE, h_word_be},
    {MIB_H_ARP_TYPE, h_arp_type},
    {MIB_H_AUTH_TRAPS, h_auth_traps},
    {MIB_H_PRINT_MODE, h_print_mode},
    {MIB_H_PROTOCOL, h_protocol},
    {MIB_H_SWITCH, h_switch},
    {MIB_H_PORT_TEXT, h_port_text},
    {MIB_H_PPM_PRINTER, h_ppm_printer},
    {MIB_H_PPM_PORT, h_ppm_port},
    {MIB_H_WIDE_TEXT, h_wide_text},
    {MIB_H_BYTE_PLUS_ONE, h_byte_plus_one},
    {MIB_H_PASSWORD, h_password},
    {MIB_H_BYTE_PLUS_ONE_SET, h_byte_plus_one_set},
    {MIB_H_HP_PASSWORD, h_hp_password},
    {MIB_H_LINK_MEDIA, h_link_media},
    {MIB_H_HP_WORD, h_hp_word},
    {MIB_H_ADDRESS, h_address},
    {MIB_H_WIDE_STRING, h_wide_string},
    {MIB_H_WIDE_TAIL, h_wide_tail},
    {MIB_H_HP_STATUS_BLOCK, h_hp_status_block},
    {MIB_H_EMPTY, h_empty},
    {MIB_H_PRINTER_PORT, h_printer_port},
    {MIB_H_WLAN, h_wlan},
    {MIB_H_JOB_TABLE, h_job_table},
    {MIB_H_PORT_QUERY, h_port_query},
    {MIB_H_MARKER, h_marker},
    {MIB_H_STATUS_EPSON, h_status_epson},
    {MIB_H_HOST_RESOURCES, h_host_resources},
    {MIB_H_BONJOUR_NAME, h_bonjour_name},
    {MIB_H_GENERAL, h_general},
    {MIB_H_POP3_NEXT, h_pop3_next},
    {MIB_H_SIGNATURE, h_signature},
    {MIB_H_HALVANI, h_halvani},
    {MIB_H_SERVICE_INFO, h_service_info},
    {MIB_H_683_IDENTITY, h_683_identity},
    {MIB_H_683_ACTION, h_683_action},
};

// Entry i must carry id i, and the entry count must equal MIB_HANDLERS. A missing, doubled or
// reordered entry then fails the build instead of giving catalogue rows the wrong handler.
constexpr bool one_entry_per_id() {
    int i = 0;
    for (const HandlerEntry& e : HANDLERS)
        if (e.id != i++) return false;
    return i == MIB_HANDLERS;
}
static_assert(one_entry_per_id(), "HANDLERS holds one entry per MibHandlerId, in its order");

}  // namespace

// HANDLERS is indexed directly by id, which the static assertion makes valid for every id below
// MIB_HANDLERS. Ids at or past that count return nullptr, as MIB_H_NONE's entry does.
MibVarHandler mib_handler(MibHandlerId id) {
    return id < MIB_HANDLERS ? HANDLERS[id].run : nullptr;
}
