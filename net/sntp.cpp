// The SNTP client, task "ntpd", and local time through its reference.
#include "net/sntp.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board/board.h"
#include "board/wire.h"
#include "core/conn_io.h"
#include "core/connection.h"
#include "core/param_record.h"
#include "core/task.h"
#include "net/dns.h"
#include "net/time_zone.h"

SntpState g_sntp;

namespace {

constexpr int SEND_TRIES = 3;
constexpr int EXCHANGES_BEFORE_SLEEP = 3;
constexpr int RESOLVE_SLEEP_MAX = 64;  // seconds between tries to find the server
constexpr int64_t ERA = int64_t{1} << 32;

// The start (00:00 UTC) of the day this file was built, from __DATE__
// ("Mmm dd yyyy"): no true time lies before the firmware was made.
constexpr int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
constexpr int64_t build_day_seconds(const char* date) {
    const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int month = 1;
    for (int i = 0; i < 12; ++i)
        if (date[0] == months[3 * i] && date[1] == months[3 * i + 1] &&
            date[2] == months[3 * i + 2])
            month = i + 1;
    int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
    int year =
        (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
    return days_from_civil(year, month, day) * 86400;
}
static_assert(build_day_seconds("Jan  1 1970") == 0);
static_assert(build_day_seconds("Feb 29 2024") == 1709164800);
constexpr int64_t BUILD_DAY = build_day_seconds(__DATE__);

// Task ntpd's socket, kept for the task's whole life.
Connection* g_ntpd_conn = nullptr;

// Sleeps the given seconds in steps of a second; a change of the device's
// address ends the sleep early.
void sleep_seconds(uint32_t seconds) {
    uint32_t own = conn_own_ipv4();
    for (uint32_t i = 0; i < seconds && conn_own_ipv4() == own; ++i) task_wait(0, TICKS_PER_SECOND);
}

// The server when the device has an address and the server resolves (to
// IPv4, or as an IPv6 literal); 0 otherwise.
int server_found(HostAddress* server) {
    *server = g_params.sntp_server;
    return conn_own_ipv4() != 0 && resolve_address(server) && (server->is_ipv6 || server->ipv4);
}

// A socket for the server's family, made anew when the device's address or
// the family changed.  False when none could be made.
bool socket_for(Connection** c, uint32_t* made_for, int family) {
    if (*c && *made_for == conn_own_ipv4() && (*c)->pfamily == family) return true;
    conn_free(*c);
    *c = conn_new();
    *made_for = conn_own_ipv4();
    if (*c && conn_socket(*c, family, SOCK_DGRAM, 0) && (*c)->pfamily == family &&
        conn_set_nonblock(*c))
        return true;
    conn_free(*c);
    *c = nullptr;
    return false;
}

}  // namespace

int64_t sntp_earliest_time() {
    return BUILD_DAY;
}

void sntp_init(SntpState* s) {
    *s = SntpState{};
    s->packet[0] = 0x1B;                  // leap indicator 0, version 3, mode 3 (client)
    s->packet[2] = 4;                     // poll
    s->packet[3] = 1;                     // precision
    put_be32(s->packet + 4, 0x00010000);  // root delay 1.0 s
    put_be32(s->packet + 8, 0x00010000);  // root dispersion 1.0 s
}

void sntp_start() {
    if (!g_params.sntp) return;
    if (task_find("ntpd") < 0) task_create(ntpd, NTPD_STACK, 0, 0, "ntpd");
    time_zone_apply(time_zone_choice(g_params.time_zone, g_params.sntp_tzone));
}

int sntp_send_request(SntpState* s, Connection* c, const HostAddress* server) {
    HostAddress to = *server;
    if (!c || !conn_set_remote(c, &to, SNTP_PORT) || !conn_connect(c, 0)) return 0;
    timeval now{};
    if (board_gettimeofday(&now) != 0) return 0;
    uint32_t usec = static_cast<uint32_t>(now.tv_usec);
    // Seconds modulo 2^32, as the era rule reads them; the fraction is
    // about microseconds x 2^32 / 10^6.
    put_be32(s->packet + 40,
             static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) + NTP_UNIX_OFFSET));
    put_be32(s->packet + 44, usec * 4294 + (usec * 1981) / 2048);
    return conn_write(c, s->packet, SNTP_PACKET_SIZE, 1, 0) == SNTP_PACKET_SIZE ? 1 : 0;
}

int sntp_accept_reply(SntpState* s, const uint8_t* data, int length) {
    if (!data || length < SNTP_PACKET_SIZE) return 0;
    int leap = data[0] >> 6, version = (data[0] >> 3) & 7, mode = data[0] & 7;
    if (leap == 3 || version < 1 || version > 4 || mode != 4) return 0;
    if (data[1] == 0 || data[1] >= 16) return 0;
    // Only the answer to the request just sent: its originate time is our
    // transmit time.
    static const uint8_t NEVER_SENT[8] = {};
    if (memcmp(s->packet + 40, NEVER_SENT, 8) == 0 || memcmp(data + 24, s->packet + 40, 8) != 0)
        return 0;
    uint32_t seconds = get_be32(data + 40);
    uint32_t fraction = get_be32(data + 44);
    if (seconds == 0) return 0;
    int64_t unix_seconds = static_cast<int64_t>(seconds) - NTP_UNIX_OFFSET;
    if (!(seconds & 0x80000000u)) unix_seconds += ERA;  // after 2036 (RFC 4330 section 3)
    if (unix_seconds < BUILD_DAY) {
        printf("ntpd: the server's time (%lld seconds since 1970) lies before the firmware\n",
               static_cast<long long>(unix_seconds));
        return 0;
    }
    if (sizeof(time_t) < 8 && unix_seconds > INT32_MAX) {
        printf("ntpd: the server's time (%lld seconds since 1970) lies beyond the board's clock\n",
               static_cast<long long>(unix_seconds));
        return 0;
    }
    const uint32_t usec = sntp_fraction_usec(fraction);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(unix_seconds);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    if (board_settimeofday(&tv) != 0) printf("ntpd: settimeofday: %m\n");
    s->rx_seconds = seconds;
    s->rx_fraction = fraction;
    Tick now = ticks_now();
    s->ref_tick = now != 0 ? now : 1;
    s->ref_seconds = unix_seconds;
    s->ref_part = static_cast<Tick>(usec) * TICKS_PER_SECOND / 1000000;
    return 1;
}

uint32_t sntp_fraction_usec(uint32_t fraction) {
    return static_cast<uint32_t>((static_cast<uint64_t>(fraction) * 1000000) >> 32);
}

int format_tick_time(char* buf, size_t size, Tick tick, const char* format) {
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    const SntpState& s = g_sntp;
    if (s.ref_tick == 0) return 0;
    // Ticks since the start of the reference's second, rounded down to whole
    // seconds also before it.
    const Tick since = tick - s.ref_tick + s.ref_part;
    int64_t seconds;
    if (since >= 0) {
        seconds = s.ref_seconds + since / TICKS_PER_SECOND;
    } else {
        Tick before = -since;
        seconds = s.ref_seconds - before / TICKS_PER_SECOND - (before % TICKS_PER_SECOND ? 1 : 0);
    }
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return static_cast<int>(strftime(buf, size, format, &local));
}

void ntpd(intptr_t, intptr_t) {
    SntpState* s = &g_sntp;
    sntp_init(s);
    HostAddress server{};
    for (uint32_t pause = 1; !server_found(&server);
         pause = pause * 2 < RESOLVE_SLEEP_MAX ? pause * 2 : RESOLVE_SLEEP_MAX)
        task_wait(0, pause * TICKS_PER_SECOND);
    Connection*& c = g_ntpd_conn;
    uint32_t made_for = 0;
    int missed = 0;
    for (;;) {
        if (!socket_for(&c, &made_for, server.is_ipv6 ? AF_INET6 : AF_INET)) {
            printf("ntpd: no socket\n");
            task_exit();
        }
        int sent = 0;
        for (int i = 0; i < SEND_TRIES && !sent; ++i) {
            sent = sntp_send_request(s, c, &server);
            if (!sent && i + 1 < SEND_TRIES) task_wait(0, SNTP_REPLY_TICKS);
        }
        // Every datagram that comes within the reply time is tried until one
        // is accepted: a reply that came too late for an earlier request
        // waits in the socket ahead of this request's answer, and taken as
        // the one answer it would leave every later exchange a reply behind.
        bool accepted = false;
        Tick until = ticks_now() + SNTP_REPLY_TICKS;
        for (Tick left = SNTP_REPLY_TICKS; sent && !accepted && left > 0;
             left = until - ticks_now()) {
            BufDesc reply;
            int got = conn_recvfrom(c, &reply, left, nullptr);
            if (got > 0) accepted = sntp_accept_reply(s, reply.data, reply.length) == 1;
            buf_release(&reply);
            if (got <= 0) break;
        }
        if (accepted || !sent || ++missed >= EXCHANGES_BEFORE_SLEEP) {
            missed = 0;
            sleep_seconds(g_params.sntp_update);
        }
        // The server is found anew for each exchange: a name may move.
        server_found(&server);
    }
}
