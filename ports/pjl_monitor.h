// The PJL status monitor of a printer port.  For a printer that speaks PJL it
// sits in the port's back-channel filter list, asks the printer for its
// configuration, status, counters, trays and media with PJL queries framed by
// the universal exit, and keeps what the replies say: the status word, the
// panel display, serial number, firmware, toner, asset number and the page
// count of every job, which it writes into the job's `PrintJob` record
// through the entries of pjl_set_job_records.  The port answers its status
// request and its value requests (PortValueRequest in ports/peripheral_io.h)
// from it, and the SNMP agent its media columns under 1.3.6.1.4.1.3952.43
// (pjl_media_cell).
//
// Callers: `convert` (through the port's filters), `request` for codes other
// than PORT_REQ_SET_ASSET_NUMBER and PORT_REQ_INPUT_STATE (and for the tray
// states with the value's no_wait set), pjl_status_text and the monitor's
// state never wait and may run in the kernel context.  Task only:
// pjl_poll_step, PORT_REQ_SET_ASSET_NUMBER and PORT_REQ_INPUT_STATE without
// no_wait (they send queries and wait).
#pragma once

#include <cstdint>
#include <string>

#include "core/timer.h"
#include "ports/peripheral_io.h"

struct PrintJob;

constexpr int PJL_REPLY_SIZE = 8192;  // collected reply text, NUL included
constexpr int PJL_TEXT = 64;          // serial number, firmware texts: 63 characters
constexpr int PJL_ASSET = 16;         // asset number characters
constexpr int PJL_DISPLAY = 512;      // one display line, NUL included
constexpr int PJL_QUEUE = 64;
constexpr int PJL_JOBS = 16;
constexpr Tick PJL_POLL_TICKS = 50;

// Query codes of the queue (see the query table in pjl_monitor.cpp).
enum PjlQuery : uint8_t {
    PJL_Q_CONFIG = 1,
    PJL_Q_USTATUS_DEVICE = 2,
    PJL_Q_USTATUS_PAGE = 3,
    PJL_Q_PAGECOUNT = 4,
    PJL_Q_USTATUS_JOB = 5,
    PJL_Q_STATUS = 6,
    PJL_Q_KCONFIG = 7,
    PJL_Q_ASSET = 8,
    PJL_Q_SET_ASSET = 9,
    PJL_Q_TONER_CAPACITY = 10,
    PJL_Q_INTRAY_STATUS = 11,
    PJL_Q_VARIABLES = 12,
    PJL_Q_KVARIABLES = 13,
    PJL_Q_USTATUS_OFF = 14,
};

class PJL_Parser : public PortFilter {
  public:
    // Links itself into the port's filters and `pjl`, queues the start
    // queries and starts task "pjld".  Use pjl_parser_create.
    PJL_Parser(PeripheralIO* port, int raw_link);
    ~PJL_Parser() override = default;

    // Every chunk of back-channel data.
    void convert(BufDesc* span) override;
    // The port lets go of the monitor: it is detached at once and freed now,
    // or by "pjld" when that task still runs.
    void release() override;
    // A port request: 0, or -1 when the value is not known.  PORT_REQ_STATUS
    // takes a uint32_t*, every other code a PortValue* (a value request).
    int request(int code, void* value);

    int state = 0;
    int length = 0;  // bytes of reply
    char reply[PJL_REPLY_SIZE] = {};
    PeripheralIO* port = nullptr;
    int raw_link = 0;
    int total_pages = 0;
    int pages_known = 0;    // a page count was reported or counted (0 may be one)
    int counted_pages = 0;  // pages of the jobs finished since the monitor started
    int job_pages = 0;
    int pages_without_job = 0;
    int memory = 0;
    char firmware[PJL_TEXT] = {};
    char serial[PJL_TEXT] = {};
    char asset[PJL_ASSET + 1] = {};
    char engine_firmware[PJL_TEXT] = {};
    int black_toner = -1;
    int waste_toner = 0;
    int toner_capacity = 0;
    int code = 0, code2 = 0;
    uint16_t status_word = 0;
    int online = 1;
    int in_tray_count = 0;
    std::string in_trays, in_tray_states;
    int out_tray_count = 0;
    std::string out_trays;
    int paper_count = 0;
    std::string papers;
    int media_type_count = 0;
    std::string kvariables, variables;
    int display_size = 0, display_lines = 0;
    char display[4][PJL_DISPLAY] = {};
    int config_seen = 0;
    uint8_t queue[PJL_QUEUE] = {};
    int queue_count = 0;
    // Jobs whose PJL job start was seen, oldest first, with the id each had
    // then: a record reused for another job meanwhile is left alone.
    PrintJob* jobs[PJL_JOBS] = {};
    int32_t job_ids[PJL_JOBS] = {};
    int job_count = 0;
    int task = -1;     // "pjld" while it runs
    int holds = 0;     // "pjld" and the requests that wait in the monitor
    int released = 0;  // the port let go while held: the last hold frees it

    // Internal steps, public for the tests.
    void queue_query(int query);
    void handle_reply(char* text, int length);
    void compute_status();
};

// The job records that the monitor counts pages into are the job table's
// (services/job_table.h), reached through these entries, which the assembly
// gives at start-up.  Without them no job is found: pages count only in the
// totals.  find gives the running job of an id (or null); id, pages and
// set_pages read and write a record found that way.
struct PjlJobRecords {
    PrintJob* (*find)(int32_t id) = nullptr;
    int32_t (*id)(const PrintJob* job) = nullptr;
    int32_t (*pages)(const PrintJob* job) = nullptr;
    void (*set_pages)(PrintJob* job, int32_t pages) = nullptr;
};
void pjl_set_job_records(const PjlJobRecords& records);

// The monitor for a port: created, linked and started (see the constructor);
// null when memory is short.
PJL_Parser* pjl_parser_create(PeripheralIO* port, int raw_link);
// The display lines as PORT_REQ_DISPLAY_TEXT gives them ("%s/%s"), "" while the
// printer has shown none.
const char* pjl_status_text(PJL_Parser* parser);
// Sends the queued queries once: 1 when the queue is empty afterwards.  Task only.
int pjl_poll_step(PJL_Parser* parser);
// Has the queued queries sent by a task of the monitor's own, which waits
// for the port as long as it takes; never waits itself.  Nothing happens
// while the queue is empty or a task of the monitor runs already (that one
// sends the queue).
void pjl_send_soon(PJL_Parser* parser);
// The tick of the last IN TRAY STATUS reply of any monitor.
extern Tick g_pjl_tray_status_tick;

// The INFO data for the status pages.  Data row r of a tray table (after its
// heading row) or list, without the line's leading tab: false past its end.
bool pjl_info_row(const std::string& block, bool table, int r, std::string* row);
// Media type n (from 1) of the VARIABLES reply, at most 63 characters; ""
// when the printer named none.
std::string pjl_media_name(PJL_Parser* parser, int n);
// The weight the KVARIABLES reply gives a media name ("LIGHT", "HEAVY", ...);
// "" when it gives none.
std::string pjl_media_weight(PJL_Parser* parser, const std::string& name);

// The media columns that the SNMP agent answers under 1.3.6.1.4.1.3952.43
// (snmp/media_mib.h), row n (from 1): column 0 the media type of input tray
// n (its position in the media list, from 1), 1 the paper of input tray n
// (its position in the paper list), 2 the name of media type n (at most 63
// characters), 3 its weight class (1 heavy, 2 light, 3 extra heavy, 0 any
// other).  1 with *number, or *text for column 2; 0 when the row has none.
int pjl_media_cell(PJL_Parser* parser, int column, int n, int32_t* number, std::string* text);
