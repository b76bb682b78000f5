// The SNTP client and the device's own time.  The board has no
// battery-backed clock: task "ntpd" asks the server of sntp_server, sets the
// board's clock through the clock seam (board/board.h) and keeps the
// reference pair (tick, Unix seconds) of the last accepted reply.
// format_tick_time turns any tick (job times, mail dates, page times) into
// local time text through that pair, in the zone that time_zone chooses
// (net/time_zone.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/host_address.h"
#include "core/timer.h"

struct Connection;

constexpr int SNTP_PACKET_SIZE = 48;
constexpr int SNTP_PORT = 123;
constexpr int64_t NTP_UNIX_OFFSET = 2208988800;  // seconds from 1900 to 1970
constexpr int NTPD_STACK = 1024;
constexpr Tick SNTP_REPLY_TICKS = 100;

struct SntpState {
    uint8_t packet[SNTP_PACKET_SIZE];  // the request as last sent
    uint32_t rx_seconds;               // the accepted reply's transmit time (NTP)
    uint32_t rx_fraction;
    Tick ref_tick;        // when the reply was accepted; 0: never
    int64_t ref_seconds;  // the Unix seconds set then
    Tick ref_part;        // and the ticks into that second
};
extern SntpState g_sntp;

// --- Anywhere ------------------------------------------------------------------------
// The request's fixed fields: version 3, client mode, poll 4, precision 1,
// root delay and dispersion 1.0 s; nothing accepted yet.
void sntp_init(SntpState* s);
// At the network start (kernel context): with sntp on, starts task "ntpd"
// (unless it runs) and sets the process's time zone for this run
// (time_zone_choice, time_zone_apply).
void sntp_start();
// Takes a reply to the request last sent: mode 4 (server), versions 1 to 4,
// a synchronised server (leap indicator not 3, stratum 1 to 15), an
// originate time equal to the request's transmit time and a transmit time
// that is not 0.  Transmit seconds below 2^31 lie in the era after 2036; a
// time before sntp_earliest_time, or beyond 2038 where the board's time_t
// has 32 bits, is refused with one line.
// Sets the board's clock to the transmit time, its fraction to the
// microsecond, and the reference: 1, else 0.
int sntp_accept_reply(SntpState* s, const uint8_t* data, int length);
// The microseconds of an NTP fraction of a second (units of 2^-32 s),
// rounded down.
uint32_t sntp_fraction_usec(uint32_t fraction);
// The earliest time a server may give (Unix seconds): the start of the day
// the firmware was built.
int64_t sntp_earliest_time();
// The local time text of a tick in a strftime format, through the
// reference; the length, 0 and "" while no reply was accepted.
int format_tick_time(char* buf, size_t size, Tick tick, const char* format);

// --- Task only -------------------------------------------------------------------------
// Task "ntpd": the client loop.
void ntpd(intptr_t arg1, intptr_t arg2);
// Connects the socket (of the server's family) to the resolved server's
// port 123, stamps the transmit time from the board's clock and sends the
// request: 1 when sent.
int sntp_send_request(SntpState* s, Connection* c, const HostAddress* server);
