// The simulated printer's management objects, as its IEEE 1284.4 peer
// offers them: HP's management messages on "HP-MESSAGE" and bare SNMP PDUs
// on "OSVA-SNMP-H2P", both answered from one small table (a few Printer MIB
// and Host Resources objects, the writable prtInputMaxCapacity.1.1 and an
// alert table that follows the printer's faults).  It encodes with its own
// few lines, not with the program's codec, so that a codec fault shows.
//
// Control (after "<name> dot4 mib"):
//   fault cover|toner|paper on|off   the alert table's rows
//   refuse <types>      refuse HP Set value types (comma list, e.g. 8,16) with 0x85
//   step                answer the next HP GetNext with 0x84
//   endwalk             answer the next HP GetNext with 0x86
//   oldid [short]       send a reply with an older request id before the next SNMP reply
//                       (short: only its tag, length and request id)
//   silent on|off       answer no management request
//   value <oid> <hex>   answer the object with this value TLV (e.g. 42 01 05)
//   pages <n>           the printer's page counter, prtMarkerLifeCount.1.1 (absent
//                       until set)
//
// An Epson printer behind an interface card (epson_objects) also takes the
// card's PDU tags 0xE0, 0xE1 and 0xE3, holds the objects the card reads when
// it announces itself, and takes a Set of any type under 1.3.6.1.4.1.1248.1.3;
// its log lines then name the tag and a Set's value, and on_set hears of
// every Set it took.
//   counter <row> <n>   column 2 of a row (1-3) of the `Osva` counter table
//
// The `Osva` tables (1.3.6.1.4.1.4871.4): the alert table .1.1 with rows 1
// (cover), 2 (toner) and 3 (paper), whose column 2 follows the fault, and
// the counter table .2.1 with rows 1-3.  Columns: 1 number, 2 active or
// value, 3 wanted by the host (writable), 4 description or name, 5 severity
// or unit, 6 mail subject.  A change of a row that the host wants sends a
// trap (specific 3 for an alert, 4 for a counter) through `trap`.
// Not thread-safe: the caller holds the simulation's lock.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SimMibAgent {
    struct Value {
        bool text = false;
        long number = 0;
        std::string octets;
        bool writable = false;
        std::string raw;  // when set: the whole value TLV to answer with
    };
    std::map<std::vector<unsigned>, Value> objects;
    bool cover = false, toner = false, paper = false;
    std::set<int> refused_types;
    bool step_once = false, end_walk = false, old_id = false, old_id_short = false, silent = false;
    std::function<void(const std::string&)> log;
    bool epson = false;
    std::function<void(const std::vector<unsigned>& object, const std::string& value_tlv)> on_set;
    // Where the printer's traps go (bare trap PDUs); none: no trap is sent.
    std::function<void(const std::string&)> trap;
    long request_id = 0;

    SimMibAgent();
    // The answer to one request, empty for none.
    std::string hp_answer(const std::string& request);
    std::string snmp_answer(const std::string& request);
    int control(const std::string& args);  // 0, or -1 when unknown
    // Makes this an Epson printer with the device ID and status text.
    void epson_objects(const std::string& device_id, const std::string& status = "");
    // The trap PDU of an alert (specific 3) or counter (4) row.
    std::string trap_pdu(int specific, unsigned row);
    // A printer request, "get|getnext <oid>" or "set <oid> int|str|ip <value>":
    // the bare PDU, empty when the words make none.
    std::string request_pdu(const std::string& args);
    // One line that describes an answer PDU of the host.
    static std::string describe(const std::string& pdu);
};

// A BER element: tag, definite length and content.
std::string sim_ber_tlv(int tag, const std::string& content);
// Takes the first complete BER element off pending, if there is one.  A
// length of more than two bytes is nothing the printer understands:
// pending is dropped.
bool sim_ber_take(std::string* pending, std::string* element);
