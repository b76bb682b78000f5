// The names of the WLAN information elements, cipher suites and key
// managements that the statistics block shows.
#include "net/wlan_stations.h"

namespace {

// Pairs an element ID with the name the statistics block shows for it.
struct IeName {
    int id;
    const char* name;
};

// clang-format off
const IeName IE_NAMES[] = {
    {0, "Service Set Identity (SSID)"},
    {1, "Supported Rates"},
    {2, "FH Parameter Set"},
    {3, "DS Parameter Set"},
    {4, "CF Parameter Set"},
    {5, "Traffic Indication Map (TIM)"},
    {6, "IBSS Parameter Set"},
    {7, "(802.11d) Country"},
    {8, "(802.11d)Hopping Pattern Parameters"},
    {9, "(802.11d)Hopping Pattern Table"},
    {10, " (802.11d)Request"},
    {16, "Challenge text"},
    {32, "(802.11h)Power Constraint"},
    {33, "(802.11h)Power Capability"},
    {34, " (802.11h)Transmit Power Control (TPC) Request"},
    {35, "(802.11h)TPC Report"},
    {36, "(802.11h)Supported Channels"},
    {37, "(802.11h)Channel Switch Announcement"},
    {38, "(802.11h) Measurement Request"},
    {39, "(802.11h)Measurement Report"},
    {40, "(802.11h) Quiet"},
    {41, "(802.11h)IBSS DFS"},
    {42, "(802.11g)ERP information"},
    {48, "(802.11i)Robust Security Network"},
    {50, "(802.11g)Extended Supported Rates"},
    {221, "[b]Wi-Fi Protected Access"},
};

// Indexed directly by the suite type, so a row's position is its type number: 0 is the group
// cipher entry, 4 is CCMP.
const char* const CIPHER_NAMES[] = {
    "Use the group cipher suite (only valid for pairwise ciphers)",
    "WEP-40",
    "TKIP",
    "RESERVED",
    "CCMP",
    "WEP-104",
};
// clang-format on

}  // namespace

// Searches the table in order and returns the first row with this ID; an ID with no row, such as
// 11, gives "unknown".
const char* wlan_ie_name(int id) {
    for (const IeName& row : IE_NAMES)
        if (row.id == id) return row.name;
    return "unknown";
}

// The bound is the array's element count (6), so -1 or 6 give "Unexpected" rather than reading
// outside the array, while 5 gives "WEP-104".
const char* wlan_cipher_name(int type) {
    if (type < 0 || type >= static_cast<int>(sizeof CIPHER_NAMES / sizeof CIPHER_NAMES[0]))
        return "Unexpected";
    return CIPHER_NAMES[type];
}

// Only types 1 and 2 have names; 0 and every other value give "Unexpected".
const char* wlan_akm_name(int type) {
    if (type == 1) return "802.1X or PMK caching";
    if (type == 2) return "Pre-shared key";
    return "Unexpected";
}
