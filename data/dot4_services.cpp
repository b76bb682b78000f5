// The services an IEEE 1284.4 session looks up by name when it starts, in
// lookup order, with the name each maker kind gives them; null where the
// maker lacks the service.
#include "ports/dot4/session.h"

// clang-format off
const Dot4ServiceRow g_dot4_services[] = {
    // service                      HP            Epson         Osva             other
    {PORT_SERVICE_MANAGEMENT,       "HP-MESSAGE", "EPSON-MIB",  "OSVA-SNMP-H2P", "SNMP"},
    {DOT4_SERVICE_EPSON_CTRL,       nullptr,      "EPSON-CTRL", nullptr,         nullptr},
    {PORT_SERVICE_PRINT,            "PRINT",      "EPSON-DATA", "OSVA-PRINT",    "PRINT"},
    {PORT_SERVICE_SCAN,             "HP-SCAN",    nullptr,      nullptr,         nullptr},
    {DOT4_SERVICE_OSVA_HTTP,        nullptr,      nullptr,      "OSVA-HTTP",     nullptr},
    {DOT4_SERVICE_OSVA_SNMP_P2H,    nullptr,      nullptr,      "OSVA-SNMP-P2H", nullptr},
    {DOT4_SERVICE_OSVA_TRAP,        nullptr,      nullptr,      "OSVA-TRAP-P2H", nullptr},
    {DOT4_SERVICE_ECHO,             "ECHO",       "ECHO",       "ECHO",          "ECHO"},
};
// clang-format on
const int g_dot4_service_count = sizeof g_dot4_services / sizeof g_dot4_services[0];
