// Time-zone keys, their TZ strings and the process's zone.
#include "net/time_zone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Buffer size for keys and TZ strings; snprintf cuts longer text to fit.
constexpr int KEY_SIZE = 80;

// The display name of a zone row.
int display_name(const TimeZoneRow& r, char* out, size_t size) {
    int n;
    if (!r.rule)
        n = snprintf(out, size, "%s", r.standard);
    else if (r.daylight)
        n = snprintf(out, size, "%s/%s (%s)", r.standard, r.daylight, r.region);
    else
        n = snprintf(out, size, "%s (%s)", r.standard, r.region);
    // n is the length snprintf wanted to write, which may be more than size; a formatting error
    // gives 0.
    return n < 0 ? 0 : n;
}

// Pointers that are equal, including two nulls, match; a single null never matches a string.
bool same_text(const char* a, const char* b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// Two zone rows show the same display name.
bool same_display(const TimeZoneRow& a, const TimeZoneRow& b) {
    // Without a rule only the standard abbreviation is shown, so daylight and region count only
    // when both rows have a rule.
    if (!same_text(a.standard, b.standard) || !a.rule != !b.rule) return false;
    return !a.rule || (same_text(a.daylight, b.daylight) && same_text(a.region, b.region));
}

}  // namespace

int time_zone_is_group(int row) {
    // A header row is one whose standard is null; an out-of-range row is never a header.
    return row >= 0 && row < TIME_ZONE_ROWS && !g_time_zones[row].standard ? 1 : 0;
}

// The walk stops at row 0, so a row with no header above it, or a negative one, comes back
// unchanged.
int time_zone_group(int row) {
    while (row > 0 && !time_zone_is_group(row)) --row;
    return row;
}

int time_zone_key(int row, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (row < 0 || row >= TIME_ZONE_ROWS || time_zone_is_group(row)) return 0;
    char name[KEY_SIZE];
    display_name(g_time_zones[row], name, sizeof name);
    // Only an earlier zone row with the same display name adds the group's offset, so the first of
    // several "CST" rows keeps the bare key.
    bool shared = false;
    for (int i = 0; i < row && !shared; ++i)
        shared = !time_zone_is_group(i) && same_display(g_time_zones[i], g_time_zones[row]);
    int n = shared ? snprintf(out, size, "%s %s", name, g_time_zones[time_zone_group(row)].offset)
                   : snprintf(out, size, "%s", name);
    if (n < 0) return 0;
    // When out is too small the text is cut, and the result is size - 1, not the full length.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int time_zone_find(const char* key) {
    if (!key || !key[0]) return -1;
    for (int row = 0; row < TIME_ZONE_ROWS; ++row) {
        char k[KEY_SIZE];
        // Each key is rebuilt and compared, so a lookup costs the square of the row count; the
        // first matching row wins.
        if (time_zone_key(row, k, sizeof k) > 0 && strcmp(k, key) == 0) return row;
    }
    return -1;
}

int time_zone_posix(int row, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (row < 0 || row >= TIME_ZONE_ROWS || time_zone_is_group(row)) return 0;
    const TimeZoneRow& r = g_time_zones[row];
    // The C library takes abbreviations of three characters or more only,
    // and reads a zone with a shorter one as UTC: such a zone is named by
    // its offset instead ("<+08>"), as the system's own zone files do.
    const char* standard = r.standard;
    char numeric[32];
    if (strlen(standard) < 3) {
        int hours = 0, minutes = 0;
        const char* o = r.offset;
        // POSIX offsets have the opposite sign: "-5:30" gives hours 5, minutes 30 and "<+0530>";
        // "3" gives "<-03>".
        bool west = o[0] != '-';
        sscanf(west ? o : o + 1, "%d:%d", &hours, &minutes);
        if (minutes)
            snprintf(numeric, sizeof numeric, "<%c%02d%02d>", west ? '-' : '+', hours, minutes);
        else
            snprintf(numeric, sizeof numeric, "<%c%02d>", west ? '-' : '+', hours);
        standard = numeric;
    }
    // With a rule but no daylight abbreviation, the standard name is used again as the daylight
    // name.
    int n = r.rule ? snprintf(out, size, "%s%s%s,%s", standard, r.offset,
                              r.daylight ? r.daylight : standard, r.rule)
                   : snprintf(out, size, "%s%s", standard, r.offset);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

const char* time_zone_choice(const char* time_zone, int sntp_tzone) {
    if (time_zone && time_zone[0]) return time_zone;
    static const struct {
        int hour;
        const char* key;
    } BY_HOUR[] = {{0, "WET/WEST (EU)"},  {1, "CET/CEST (EU)"},   {2, "EET/EEST (EU)"},
                   {-1, "EGT/EGST (EU)"}, {-3, "WGT/WGST (EU)"},  {-4, "AST/ADT (US)"},
                   {-5, "EST/EDT (US)"},  {-6, "CST/CDT (US)"},   {-7, "MST/MDT (US)"},
                   {-8, "PST/PDT (US)"},  {-9, "AKST/AKDT (US)"}, {-10, "HAST/HADT (US)"}};
    for (const auto& h : BY_HOUR)
        if (h.hour == sntp_tzone) return h.key;
    return "CET/CEST (EU)";
}

int time_zone_apply(const char* key) {
    // TZ is removed first, so a failed setenv does not leave the previous zone in force.
    unsetenv("TZ");
    int row = time_zone_find(key);
    char tz[KEY_SIZE];
    // Without a zone the process keeps to UTC, whatever the system's own
    // default zone file says.
    if (row < 0 || time_zone_posix(row, tz, sizeof tz) == 0) snprintf(tz, sizeof tz, "UTC0");
    if (setenv("TZ", tz, 1) != 0) printf("setenv(TZ,%s): %m\n", tz);
    tzset();
    return row;
}
