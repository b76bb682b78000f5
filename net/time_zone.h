// The local time zone: the table of 225 rows (data/time_zones.cpp) that the
// setting time_zone chooses from, and the POSIX TZ string handed to the C
// library's time functions.  The table runs west to east in groups, each
// opened by a header row that holds only its offset ("UTC-11:00" to
// "UTC+14:00").
//
// A zone's key, the value time_zone holds, is its display name: the standard
// abbreviation, with a daylight rule "/" and the daylight abbreviation (when
// it has one) and " (<region>)".  A few abbreviations name zones in several
// groups (CST, EST, WST, AST, GST, LKT): the first row keeps the bare name,
// each later one is keyed "<name> <group>", for example "CST UTC+8:00".
// Everything here may run anywhere and never waits.
#pragma once

#include <cstddef>

struct TimeZoneRow {
    const char* offset;    // POSIX offset ("-1" for UTC+1:00); a header: "UTC+1:00"
    const char* standard;  // null in a header row
    const char* daylight;  // null when none
    const char* rule;      // POSIX daylight rule ("M3.5.0,M10.5.0"), null when none
    const char* region;    // null when none
};

constexpr int TIME_ZONE_ROWS = 225;
extern const TimeZoneRow g_time_zones[TIME_ZONE_ROWS];

// 1 for a group header row.
int time_zone_is_group(int row);
// The header row of the group that a row belongs to.
int time_zone_group(int row);
// The key of a zone row into out; its length, 0 for a header row or a row
// out of range (out then holds "").
int time_zone_key(int row, char* out, size_t size);
// The zone row of a key, -1 when no row has it.
int time_zone_find(const char* key);
// The POSIX TZ string of a zone row, "CET-1CEST,M3.5.0,M10.5.0" or "JST-9";
// the length, 0 for a header row.
int time_zone_posix(int row, char* out, size_t size);
// The key a run uses: time_zone when it is set, else the zone of
// sntp_tzone's hour (0 "WET/WEST (EU)", 1 "CET/CEST (EU)", -5 "EST/EDT
// (US)", ...), else "CET/CEST (EU)".
const char* time_zone_choice(const char* time_zone, int sntp_tzone);
// Sets the process's TZ to the zone of the key and reads it in (tzset); a
// key of no row gives UTC.  The row, or -1.
int time_zone_apply(const char* key);
