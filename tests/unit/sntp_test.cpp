// SNTP time: which replies set the clock, local time through the reference
// on the fake tick clock, and the time-zone table with its keys and TZ
// strings as the C library reads them.
#include "net/sntp.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "board/board.h"
#include "board/wire.h"
#include "core/connection.h"
#include "net/time_zone.h"
#include "tests/unit/board_root_fixture.h"
#include "tests/unit/kernel_fixture.h"
#include "tests/unit/netns_fixture.h"

namespace {

using kernel_fixture::g_now;

// These eight bytes go into the request's transmit field at offsets 40 and 44, and a reply is
// matched against them as its originate time at offsets 24 and 28.
constexpr uint32_t SENT_SECONDS = 0xE9000000u;  // a transmit time of 2023
constexpr uint32_t SENT_FRACTION = 0x12345678u;
constexpr int64_t UNIX_2037 = 2114380800;  // 2037-01-01T00:00:00Z, after any build

// Each test starts with a fresh client state whose packet reads as a request already sent, and
// with the GMT zone applied.
class SntpReply : public kernel_fixture::KernelOn<BoardRoot> {
  protected:
    // The transmit time is written after sntp_init, so the packet holds it when the tests call
    // accept.
    void SetUp() override {
        KernelOn<BoardRoot>::SetUp();
        sntp_init(&g_sntp);
        put_be32(g_sntp.packet + 40, SENT_SECONDS);
        put_be32(g_sntp.packet + 44, SENT_FRACTION);
        time_zone_apply("GMT");
    }
    // Setting the board clock from the machine's own time clears the offset an accepted reply
    // left. Clearing TZ and calling tzset drops the zone a test applied.
    void TearDown() override {
        sntp_init(&g_sntp);
        timeval machine{};
        gettimeofday(&machine, nullptr);
        board_settimeofday(&machine);  // the host board's offset back to 0
        unsetenv("TZ");
        tzset();
        KernelOn<BoardRoot>::TearDown();
    }
    // A server's good answer to the request: version 3, mode 4, stratum 2.
    static std::string reply(uint32_t transmit_seconds, uint32_t fraction = 0x80000000u) {
        // Byte 0 is 0x1C: leap indicator 0, version 3 and mode 4. The originate field echoes the
        // request's transmit time.
        std::string r(SNTP_PACKET_SIZE, '\0');
        auto* p = reinterpret_cast<uint8_t*>(r.data());
        p[0] = 0x1C;
        p[1] = 2;
        put_be32(p + 24, SENT_SECONDS);
        put_be32(p + 28, SENT_FRACTION);
        put_be32(p + 40, transmit_seconds);
        put_be32(p + 44, fraction);
        return r;
    }
    // Returns 1 when the reply set the clock and 0 when it was refused.
    static int accept(const std::string& r) {
        return sntp_accept_reply(&g_sntp, reinterpret_cast<const uint8_t*>(r.data()),
                                 static_cast<int>(r.size()));
    }
};

TEST_F(SntpReply, WhichRepliesSetTheClock) {
    // UNIX_2037 plus the NTP offset is 4323369600, beyond 32 bits. The cast wraps it to 28402304,
    // which is below 2^31 and therefore read in era 1.
    const uint32_t ntp_2037 = static_cast<uint32_t>(UNIX_2037 + NTP_UNIX_OFFSET);
    // Overwrites one byte of a good reply. Byte 0 holds the leap, version and mode bits, byte 1
    // the stratum, and bytes 27 and 31 the last bytes of the originate seconds and fraction.
    auto with = [&](int at, uint8_t byte) {
        std::string r = reply(ntp_2037);
        r[static_cast<size_t>(at)] = static_cast<char>(byte);
        return r;
    };
    // Era 1 example: reply(1) gives 1 + 2^32 − 2208988800 = 2085978497.
    struct Case {
        const char* name;
        std::string reply;
        int64_t unix_seconds;  // 0: refused
    } cases[] = {
        {"a good reply", reply(ntp_2037), UNIX_2037},
        {"version 1", with(0, 0x0C), UNIX_2037},
        {"version 4", with(0, 0x24), UNIX_2037},
        {"leap indicator 3: not synchronised", with(0, 0xDC), 0},
        {"version 0", with(0, 0x04), 0},
        {"version 5", with(0, 0x2C), 0},
        {"mode 3: a client's request", with(0, 0x1B), 0},
        {"mode 5: a broadcast", with(0, 0x1D), 0},
        {"stratum 0: kiss-o'-death", with(1, 0), 0},
        {"stratum 16: unsynchronised", with(1, 16), 0},
        {"stratum 15", with(1, 15), UNIX_2037},
        {"a wrong originate time", with(27, 0x01), 0},
        {"an originate of another fraction", with(31, 0x79), 0},
        {"a zero transmit time", reply(0), 0},
        {"47 bytes", reply(ntp_2037).substr(0, 47), 0},
        // Transmit seconds below 2^31 lie in the era after 2036.
        {"era 1: 2036-02-07T06:28:17Z", reply(1), 2085978497},
        // Past 2038 only where time_t holds it.
        {"era 1 in 2104", reply(0x7FFFFFFFu),
         sizeof(time_t) < 8 ? 0 : 0x7FFFFFFFLL + (int64_t{1} << 32) - NTP_UNIX_OFFSET},
        {"the last second of a 32-bit clock",
         reply(static_cast<uint32_t>(INT32_MAX + NTP_UNIX_OFFSET - (int64_t{1} << 32))), INT32_MAX},
        {"one second past a 32-bit clock",
         reply(
             static_cast<uint32_t>(int64_t{INT32_MAX} + 1 + NTP_UNIX_OFFSET - (int64_t{1} << 32))),
         sizeof(time_t) < 8 ? 0 : int64_t{INT32_MAX} + 1},
        // Nothing before the day the firmware was built.
        {"1968, era 0", reply(0x80000000u), 0},
        {"2024", reply(static_cast<uint32_t>(1704067200 + NTP_UNIX_OFFSET)), 0},
        {"the second before the build day",
         reply(static_cast<uint32_t>(sntp_earliest_time() - 1 + NTP_UNIX_OFFSET)), 0},
        {"the build day", reply(static_cast<uint32_t>(sntp_earliest_time() + NTP_UNIX_OFFSET)),
         sntp_earliest_time()},
    };
    // Each case re-creates the sent request, removes the clock log and advances g_now, so ref_tick
    // shows whether this case set it.
    for (const Case& c : cases) {
        sntp_init(&g_sntp);
        put_be32(g_sntp.packet + 40, SENT_SECONDS);
        put_be32(g_sntp.packet + 44, SENT_FRACTION);
        remove(host("/sim/clock.log").c_str());
        ++g_now;
        // A refused reply leaves ref_tick at 0 and writes no log. An accepted one logs .500000
        // because the default fraction, 0x80000000, is half a second.
        EXPECT_EQ(accept(c.reply), c.unix_seconds ? 1 : 0) << c.name;
        if (!c.unix_seconds) {
            EXPECT_EQ(g_sntp.ref_tick, 0) << c.name;
            EXPECT_FALSE(exists("/sim/clock.log")) << c.name;
            continue;
        }
        EXPECT_EQ(g_sntp.ref_tick, g_now) << c.name;
        EXPECT_EQ(g_sntp.ref_seconds, c.unix_seconds) << c.name;
        EXPECT_EQ(get("/sim/clock.log"), "set " + std::to_string(c.unix_seconds) + ".500000\n")
            << c.name;
        // The board clock reads the set second or at most one second later.
        timeval board{};
        board_gettimeofday(&board);
        EXPECT_LE(board.tv_sec - c.unix_seconds, 1) << c.name;
        EXPECT_GE(board.tv_sec, c.unix_seconds) << c.name;
    }
    // A request never sent matches no reply, not even one whose originate is 0.
    sntp_init(&g_sntp);
    std::string r = reply(ntp_2037);
    memset(r.data() + 24, 0, 8);
    EXPECT_EQ(accept(r), 0);
}

// Microseconds are truncated, not rounded. 4294/2^32 s is 0.99977 µs, so it gives 000000, while
// 4295 gives 1.0000076 µs and therefore 000001.
TEST_F(SntpReply, TheClockTakesTheFractionOfTheSecond) {
    const uint32_t ntp_2037 = static_cast<uint32_t>(UNIX_2037 + NTP_UNIX_OFFSET);
    struct Case {
        uint32_t fraction;
        const char* usec;
    } cases[] = {
        {0, "000000"},          {4294, "000000"},       {4295, "000001"},
        {0x40000000, "250000"}, {0x80000000, "500000"}, {0xF5C28F5C, "959999"},
        {0xFFFFFFFF, "999999"},
    };
    for (const Case& c : cases) {
        sntp_init(&g_sntp);
        put_be32(g_sntp.packet + 40, SENT_SECONDS);
        put_be32(g_sntp.packet + 44, SENT_FRACTION);
        remove(host("/sim/clock.log").c_str());
        ASSERT_EQ(accept(reply(ntp_2037, c.fraction)), 1) << c.fraction;
        timeval board{};
        board_gettimeofday(&board);
        EXPECT_EQ(get("/sim/clock.log"), "set " + std::to_string(UNIX_2037) + "." + c.usec + "\n");
        // The board's clock now reads the server's time, and not a second behind.
        const double server = static_cast<double>(UNIX_2037) + c.fraction / 4294967296.0;
        const double now = static_cast<double>(board.tv_sec) + board.tv_usec / 1e6;
        EXPECT_GE(now - server, -1e-6) << c.fraction;
        EXPECT_LT(now - server, 0.05) << c.fraction;
    }
}

// The test runs in its own network namespace, where a UDP receiver on SNTP_PORT on loopback
// captures the request sent after the clock was set.
TEST_F(SntpReply, TheNextRequestCarriesTheTimeSet) {
    RUN_IN_OWN_NAMESPACE([] {
        int server = netns_test::udp_receiver(SNTP_PORT);
        ASSERT_GE(server, 0);
        ASSERT_EQ(accept(reply(static_cast<uint32_t>(UNIX_2037 + NTP_UNIX_OFFSET))), 1);
        Connection c;
        ASSERT_EQ(conn_socket(&c, AF_INET, SOCK_DGRAM, 0), 1);
        HostAddress to{};
        to.name = "127.0.0.1";
        to.ipv4 = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sntp_send_request(&g_sntp, &c, &to), 1);
        uint8_t got[100];
        ASSERT_EQ(recv(server, got, sizeof got, 0), SNTP_PACKET_SIZE);
        // Version 3, client; poll 4, precision 1; root delay and dispersion
        // 1.0 s; the reference, originate and receive times 0.
        const uint8_t head[16] = {0x1B, 0, 4, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        // Bytes 16 to 39 are all zero, so the request carries no reference, originate or receive
        // time.
        EXPECT_EQ(memcmp(got, head, sizeof head), 0);
        const uint8_t zeros[24] = {};
        EXPECT_EQ(memcmp(got + 16, zeros, sizeof zeros), 0);
        // The transmit time is the board's clock, just set: 2037, not the
        // machine's own time.
        uint32_t sent = get_be32(got + 40);
        // The difference is unsigned, so a transmit time earlier than the set second would wrap to
        // a large number and fail.
        EXPECT_LE(sent - static_cast<uint32_t>(UNIX_2037 + NTP_UNIX_OFFSET), 1u);
        // The packet kept in g_sntp holds the same transmit time, so the next reply's originate
        // can be matched against it.
        EXPECT_EQ(memcmp(got + 40, g_sntp.packet + 40, 8), 0);
        conn_destroy(&c);
        close(server);
    });
}

// Before any reply there is no reference: the call returns 0 and leaves an empty string.
TEST_F(SntpReply, TickTimesThroughTheReference) {
    char text[64] = "x";
    EXPECT_EQ(format_tick_time(text, sizeof text, g_now, "%F %T"), 0);
    EXPECT_STREQ(text, "");
    g_now = 5000;
    ASSERT_EQ(accept(reply(static_cast<uint32_t>(UNIX_2037 + NTP_UNIX_OFFSET))), 1);
    // Ticks run at 100 per second (360000 per hour). Tick 0 is 5000 ticks, or 50 s, before
    // 00:00:00.5, which is 23:59:10.5.
    struct Case {
        Tick tick;
        const char* text;
    } cases[] = {
        // The reply's transmit time is 00:00:00.5 at tick 5000: each second
        // starts 50 ticks from a whole hundred.
        {4950, "2037-01-01 00:00:00"}, {5049, "2037-01-01 00:00:00"},
        {5050, "2037-01-01 00:00:01"}, {4950 + 360000, "2037-01-01 01:00:00"},
        {4949, "2036-12-31 23:59:59"}, {4850, "2036-12-31 23:59:59"},
        {4849, "2036-12-31 23:59:58"}, {0, "2036-12-31 23:59:10"},
    };
    for (const Case& c : cases) {
        // The 19 is the length of the formatted "YYYY-MM-DD HH:MM:SS".
        EXPECT_EQ(format_tick_time(text, sizeof text, c.tick, "%F %T"), 19) << c.tick;
        EXPECT_STREQ(text, c.text) << c.tick;
    }
    time_zone_apply("CET/CEST (EU)");
    format_tick_time(text, sizeof text, 5000, "%FT%T%z %Z");
    EXPECT_STREQ(text, "2037-01-01T01:00:00+0100 CET");
    // The key with " UTC+8:00" picks a different row from the bare "CST", which gives -0600.
    time_zone_apply("CST UTC+8:00");
    format_tick_time(text, sizeof text, 5000, "%z %Z");
    EXPECT_STREQ(text, "+0800 CST");
    time_zone_apply("CST");
    format_tick_time(text, sizeof text, 5000, "%z %Z");
    EXPECT_STREQ(text, "-0600 CST");
    // An unknown zone name falls back to UTC.
    time_zone_apply("no such zone");
    format_tick_time(text, sizeof text, 5000, "%z %Z");
    EXPECT_STREQ(text, "+0000 UTC");
    EXPECT_EQ(format_tick_time(text, 5, 5000, "%F %T"), 0);  // does not fit
}

// Group rows have no key, and their offset reads "UTC±h:mm".
TEST(TimeZones, TheTable) {
    int groups = 0;
    std::set<std::string> keys, rules, shared;
    for (int row = 0; row < TIME_ZONE_ROWS; ++row) {
        char key[80];
        int n = time_zone_key(row, key, sizeof key);
        if (time_zone_is_group(row)) {
            ++groups;
            EXPECT_EQ(n, 0);
            EXPECT_EQ(strncmp(g_time_zones[row].offset, "UTC", 3), 0) << row;
            continue;
        }
        // Every other row's key is unique and leads back to its row through time_zone_find.
        ASSERT_GT(n, 0) << row;
        EXPECT_TRUE(keys.insert(key).second) << key;
        EXPECT_EQ(time_zone_find(key), row) << key;
        if (strstr(key, " UTC")) shared.insert(key);
        if (g_time_zones[row].rule) rules.insert(g_time_zones[row].rule);
        // The offset is the group's with the sign turned.
        std::string group = g_time_zones[time_zone_group(row)].offset;
        std::string hours = group.substr(4);
        if (hours.size() > 3 && hours.compare(hours.size() - 3, 3, ":00") == 0)
            hours.resize(hours.size() - 3);
        std::string expected = hours == "0" ? "0" : (group[3] == '+' ? "-" : "") + hours;
        EXPECT_EQ(g_time_zones[row].offset, expected) << key;
    }
    // The counts pin the table's size, so a row added or lost shows up here.
    EXPECT_EQ(groups, 37);
    EXPECT_EQ(keys.size(), 188u);
    EXPECT_EQ(rules.size(), 22u);
    EXPECT_EQ(shared, (std::set<std::string>{"AST UTC+3:00", "CST UTC+8:00", "CST UTC+9:30",
                                             "EST UTC+10:00", "GST UTC+4:00", "LKT UTC+6:00",
                                             "WST UTC+8:00"}));
    // Each key must produce the exact TZ string the C library is given.
    char tz[80];
    struct Case {
        const char* key;
        const char* tz;
    } cases[] = {
        {"CET/CEST (EU)", "CET-1CEST,M3.5.0,M10.5.0"},
        {"CST (South Australia)", "CST-9:30CST,M10.5.0,M3.5.0"},
        {"CST", "CST6"},
        {"CST UTC+8:00", "CST-8"},
        {"NPT", "NPT-5:45"},
        {"NST/NDT (StJohns)", "NST3:30NDT,M3.2.0,M11.1.0"},
        {"GMT", "GMT0"},
        {"CT", "<+08>-8"},  // the C library takes no abbreviation under three characters
    };
    for (const Case& c : cases) {
        time_zone_posix(time_zone_find(c.key), tz, sizeof tz);
        EXPECT_STREQ(tz, c.tz) << c.key;
    }
    // Only rows after the first bearing a name add the " UTC…" suffix.
    EXPECT_EQ(time_zone_find("CST UTC-6:00"), -1);  // the first row keeps the bare name
    EXPECT_EQ(time_zone_find("UTC+1:00"), -1);
    EXPECT_EQ(time_zone_find(""), -1);
}

// This test has no fixture, so it clears TZ itself at the end.
TEST(TimeZones, TheCLibraryReadsEveryZone) {
    // 15 January and 15 July 2024, noon UTC: a zone without a rule shows its
    // standard offset in both, a zone with one its daylight hour in one.
    const time_t jan = 1705320000, jul = 1721044800;
    for (int row = 0; row < TIME_ZONE_ROWS; ++row) {
        if (time_zone_is_group(row)) continue;
        const TimeZoneRow& z = g_time_zones[row];
        char key[80];
        time_zone_key(row, key, sizeof key);
        ASSERT_EQ(time_zone_apply(key), row);
        int h = 0, m = 0;
        // The row's offset is parsed without its sign, and the sign is turned back to tm_gmtoff's
        // east-positive form: "-8" gives +28800.
        sscanf(z.offset[0] == '-' ? z.offset + 1 : z.offset, "%d:%d", &h, &m);
        long standard = (h * 3600L + m * 60L) * (z.offset[0] == '-' ? 1 : -1);
        tm a{}, b{};
        localtime_r(&jan, &a);
        localtime_r(&jul, &b);
        std::set<long> seen = {a.tm_gmtoff, b.tm_gmtoff};
        std::set<long> expected = {standard};
        // A zone with a rule is expected to show exactly its standard offset and standard + 3600
        // across the two dates.
        if (z.rule) expected.insert(standard + 3600);
        EXPECT_EQ(seen, expected) << key;
        // Abbreviations shorter than three characters are not checked, since the C library gives a
        // numeric name for them (see "CT").
        if (strlen(z.standard) >= 3) {
            EXPECT_STREQ(a.tm_gmtoff == standard ? a.tm_zone : b.tm_zone, z.standard) << key;
        }
    }
    // An empty or null name is chosen from the hour offset alone, while a known name such as "JST"
    // is kept as given.
    EXPECT_STREQ(time_zone_choice("", 5), "CET/CEST (EU)");
    EXPECT_STREQ(time_zone_choice(nullptr, -5), "EST/EDT (US)");
    EXPECT_STREQ(time_zone_choice("", 0), "WET/WEST (EU)");
    EXPECT_STREQ(time_zone_choice("", -10), "HAST/HADT (US)");
    EXPECT_STREQ(time_zone_choice("JST", 1), "JST");
    unsetenv("TZ");
    tzset();
}

}  // namespace
