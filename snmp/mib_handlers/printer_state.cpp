// The printer state the handlers compute from a port's status word: Host
// Resources status, the Printer MIB's subunit status, and the alert table,
// whose rows come and go with the bits the notification hub saw.
#include "ports/port_manager.h"
#include "services/notify.h"
#include "snmp/mib_handlers.h"
#include "snmp/mib_handlers/common.h"

using namespace mib_handlers;

namespace {

// The alerts in the table's order.
constexpr MibAlert ALERTS[MIB_ALERT_ROWS] = {
    {ST_JAM, 8, 13, 1, 3, 4},           // jam: media path, trained
    {ST_NO_PAPER, 808, 8, 1, 3, 3},     // input media supply empty
    {ST_INPUT, 801, 8, 1, 3, 3},        // input tray missing
    {ST_PAPER_LOW, 807, 8, 1, 4, 3},    // input media supply low
    {ST_TONER_LOW, 1104, 11, 1, 4, 3},  // toner almost empty
    {ST_NO_TONER, 1101, 11, 1, 3, 3},   // toner empty
    {ST_DOOR_OPEN, 3, 6, 1, 3, 3},      // cover open
    {ST_WARMUP, 24, 5, -1, 4, 7},       // warming up, no intervention
    {0x0100, 2, 5, -1, 3, 5},           // unknown: field service
    {0x4000, 30, 5, -1, 3, 5},          // service requested
    {0x8000, 1, 1, -1, 3, 1},           // other
};

MibAlertRecord s_state_alerts[PORT_MAX];

// Brings a record to a new word: the bits that appear get their time and
// count as events.
void record_word(MibAlertRecord* r, uint16_t word, Tick now) {
    uint16_t appeared = word & static_cast<uint16_t>(~r->word);
    for (const MibAlert& a : ALERTS) {
        if (!(appeared & a.bit)) continue;
        r->since[__builtin_ctz(a.bit)] = now;
        ++r->all_events;
        if (a.severity == 3) ++r->critical_events;
    }
    r->word = word;
}

// The hub's subscriber: records each change when the hub sees it.
class AlertSubscription : public PrtNotSubscription {
  public:
    AlertSubscription() : PrtNotSubscription(nullptr, "alerts", 0) {}
    void notify(const PrtEvent& event) override {
        if (event.port < PORT_MAX)
            record_word(&s_state_alerts[event.port], static_cast<uint16_t>(event.status),
                        ticks_since_start());
    }
};
AlertSubscription s_alert_subscription;

}  // namespace

MibHrStatus mib_hr_status(uint32_t status, int is_busy) {
    uint8_t e = 0;
    if (status & ST_PAPER_LOW) e |= 0x80;
    if (status & (ST_NO_PAPER | ST_MANUAL_FEED)) e |= 0x40;
    if (status & ST_TONER_LOW) e |= 0x20;
    if (status & ST_NO_TONER) e |= 0x10;
    if (status & ST_DOOR_OPEN) e |= 0x08;
    if (status & ST_JAM) e |= 0x04;
    if (status & (ST_OFFLINE | ST_NOT_SELECTED)) e |= 0x02;
    if (status & 0x4000) e |= 0x01;
    MibHrStatus hr{2, 3, e};
    if (is_busy) hr.printer_status = 4;
    if (status & ST_WARMUP) hr.printer_status = 5;
    if (e & (0x40 | 0x10 | 0x08 | 0x04)) {
        hr.device_status = 5;
        hr.printer_status = 1;
    } else if (e == 0x02) {
        hr.device_status = 5;
        hr.printer_status = status & ST_WARMUP ? 5 : 1;
    } else if (e) {
        hr.device_status = 3;
    }
    return hr;
}

int32_t mib_subunit_status(int subunit, uint32_t status, int is_busy) {
    int32_t s = is_busy ? 4 : 0;
    switch (subunit) {
        case MIB_SUBUNIT_INPUT:
            if (status & (ST_NO_PAPER | ST_INPUT)) s += 16;
            if (status & ST_PAPER_LOW) s += 8;
            break;
        case MIB_SUBUNIT_MARKER:
            if (status & ST_NO_TONER) s += 16;
            if (status & ST_TONER_LOW) s += 8;
            break;
        case MIB_SUBUNIT_MEDIA_PATH:
            if (status & ST_JAM) s += 16;
            break;
        default:
            break;
    }
    if (status & (ST_OFFLINE | ST_NOT_SELECTED)) s += 32;
    return s;
}

int mib_alerts_of(uint32_t status, const MibAlert* out[MIB_ALERT_ROWS]) {
    int n = 0;
    for (const MibAlert& a : ALERTS)
        if (status & a.bit) out[n++] = &a;
    return n;
}

const MibAlertRecord* mib_alert_record(int port) {
    if (port < 0 || port >= PORT_MAX) return nullptr;
    MibAlertRecord* r = &s_state_alerts[port];
    if (r->word != g_port_state[port].last_status)
        record_word(r, g_port_state[port].last_status, ticks_since_start());
    return r;
}

void mib_alerts_subscribe() {
    if (!notify_is_subscribed(&g_notify_subscribers, &s_alert_subscription))
        notify_subscribe(&g_notify_subscribers, &s_alert_subscription);
}

void mib_alerts_reset() {
    for (MibAlertRecord& r : s_state_alerts) r = MibAlertRecord{};
}
