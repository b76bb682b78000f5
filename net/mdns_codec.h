// The multicast DNS message codec of the Bonjour responder (net/bonjour.h).
//
// It writes the device's own records (one host A record and, per printer port
// and service, PTR, SRV and TXT records; per service type a PTR record of the
// service type enumeration, "_services._dns-sd._udp.local") into a set of up
// to eight messages with name compression, and it reads received messages
// against the device's names: questions become pending answers, answers the
// querier already knows clear them again, and records of other hosts that
// clash with the device's own are reported as conflicts.  Answers to legacy
// queriers (unicast, from another port than 5353) carry TTLs of at most
// 10 s.  It knows only the device's fixed set of names and records; it is no
// general DNS library.
//
// Nothing here waits; every function may run anywhere.  Received bytes are
// never trusted: every name, record and length is checked against the end of
// the datagram, and every write is bounded by the end of the body buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/raw_frame.h"  // MDNS_GROUP
#include "core/timer.h"
#include "ports/logical_printer.h"

struct Connection;

constexpr int MDNS_PORT = 5353;
constexpr int MDNS_HEADER_SIZE = 12;
constexpr int MDNS_SERVICES = 5;
constexpr int MDNS_HOST = 5;       // the "service" that means the host name
constexpr int MDNS_TYPES = 6;      // the name that enumerates the service types
constexpr int MDNS_ALL_PORTS = 8;  // a browse name: every port
constexpr int MDNS_MESSAGES = 8;
constexpr int MDNS_BODY_MAX = 8092;  // all bodies of one send together
constexpr int MDNS_SPLIT = 1200;     // a message this long takes no further record
constexpr int MDNS_LABEL_MAX = 63;   // bytes of one label
constexpr int MDNS_NAME_SIZE = 129;  // instance name texts (each stays one label)
constexpr int MDNS_TXT_STRING_MAX = 255;
constexpr int MDNS_SECTION_LIMIT = 100;  // messages with more records are dropped unread
constexpr uint16_t MDNS_UNWRITTEN = 0x8000;

// DNS record types the codec writes or reads.
constexpr int MDNS_TYPE_A = 1;
constexpr int MDNS_TYPE_PTR = 12;
constexpr int MDNS_TYPE_TXT = 16;
constexpr int MDNS_TYPE_AAAA = 28;
constexpr int MDNS_TYPE_SRV = 33;
constexpr int MDNS_TYPE_ANY = 255;

// TTLs of the device's records, in seconds.
constexpr uint32_t MDNS_TTL_PTR = 7200;
constexpr uint32_t MDNS_TTL_OTHER = 60;
constexpr uint32_t MDNS_TTL_LEGACY = 10;  // at most, in answers to legacy queriers

// Bits of a pending byte.
constexpr uint8_t MDNS_SRV = 0x01;
constexpr uint8_t MDNS_PTR = 0x02;
constexpr uint8_t MDNS_TXT = 0x04;
constexpr uint8_t MDNS_A = 0x08;
constexpr uint8_t MDNS_ANY = 0x10;     // probe questions
constexpr uint8_t MDNS_HOST_A = 0x20;  // asked for by a question for the host name
constexpr uint8_t MDNS_BROWSE = 0x80;  // asked for by a browse question

// Forms of bonjour_put_service_records.
constexpr int MDNS_W_QUESTION = 0x01;    // name, type and class only
constexpr int MDNS_W_FLUSH = 0x02;       // cache-flush bit on unique records
constexpr int MDNS_W_ADDITIONAL = 0x04;  // remember additional records
constexpr int MDNS_W_GOODBYE = 0x08;     // TTL 0
constexpr int MDNS_W_IMMEDIATE = 0x10;   // immediate answer: PTR and browse answers wait
constexpr int MDNS_W_LEGACY = 0x20;      // legacy unicast answer
constexpr int MDNS_W_ADD_PASS = 0x40;    // the additional-record pass

// Sections of a message.
enum MdnsSection : int {
    MDNS_QUESTION = 0,
    MDNS_ANSWER = 1,
    MDNS_AUTHORITY = 2,
    MDNS_ADDITIONAL_SECTION = 3
};

// Send kinds (bonjour_build_message, bonjour_send).
enum MdnsKind : int {
    MDNS_KIND_IMMEDIATE = 1,
    MDNS_KIND_LEGACY = 2,
    MDNS_KIND_ANNOUNCE = 3,
    MDNS_KIND_HOST_PROBE = 4,
    MDNS_KIND_SERVICE_PROBE = 5,
    MDNS_KIND_GOODBYE = 6,
    MDNS_KIND_DELAYED = 7,
};

// One service row: its label, its port, per printer port the pending
// answers and the pending additional records, and whether its type is due
// in an answer to the service type enumeration.
struct BonjourService {
    const char* label;
    uint16_t port;
    uint8_t pending[PORT_MAX];
    uint8_t additional[PORT_MAX];
    uint8_t type_pending;
};
extern BonjourService g_bonjour_services[MDNS_SERVICES];
// Per printer port: the raw TCP port of its first logical printer, else 9100.
extern uint16_t g_bonjour_raw_ports[PORT_MAX];

// One message of a send: counts by section, where its body starts in the
// body buffer and how long it is.
struct MdnsMessage {
    uint16_t count[4];  // by MdnsSection
    int32_t start;
    int32_t length;
};

// The responder record (owned by net/bonjour.cpp; the codec reads its names
// and writes its message set).
struct BonjourResponder {
    char names[PORT_MAX][MDNS_NAME_SIZE];  // instance names, one label each
    uint8_t renameable[PORT_MAX];          // from a configured name without the device name
    int32_t rename;                        // N of the " (N)" suffixes, 0 before any rename
    char host[MDNS_NAME_SIZE];             // host label
    int32_t host_number;                   // N of "-N" after a lost host-name conflict, else 0
    MdnsMessage msgs[MDNS_MESSAGES];
    int32_t msg_count;
    int32_t state;       // -1 restart the probes, 0..2 probe rounds, 3 announce due, 4 running
    Tick response_time;  // delayed answers are due, 0 for none
    Connection* socket;
    Tick last_step;              // of the probes and the announcement
    Tick conflict_window;        // start of the current 10-second conflict count
    int32_t conflicts;           // conflicts since conflict_window
    Tick last_conflict;          // of the newest conflict
    Tick last_store;             // tick of the last store of renamed names, 0 for none
    Tick last_host_conflict;     // of the last kept host name that probes again
    Tick last_service_conflict;  // of the last kept instance name that probes again
    // What peers may hold: per service row a bit per port whose records went
    // out, and each port's instance name as it went out.  The goodbye takes
    // these back even when the printer has gone (the shut-down stops the
    // ports first) or its name has changed since.
    uint8_t announced[MDNS_SERVICES];
    char announced_names[PORT_MAX][MDNS_NAME_SIZE];
};

// A conflict found by bonjour_parse_record: the host name or a service
// instance, and whether the other side wins the tie-break.
struct MdnsConflict {
    int host;
    int they_win;
};

// The shared body buffer of the message set (used within one send).
extern uint8_t g_mdns_body[MDNS_BODY_MAX];

// --- Writing ---------------------------------------------------------------------
// 1 when the service row applies to the port: the port's printer has a model
// name, and "_http" always on port 0.
int bonjour_service_active(int service, int port);
// 1 when the service row applies to any printer port: its type is announced.
int bonjour_type_active(int service);
// Sets (set 1) or clears bits in the pending bytes of one port or all (8); a
// byte left at exactly the browse mark after clearing becomes 0.
void bonjour_service_mark(int service, uint8_t bits, int port, int set);
// The message set of a send kind into r->msgs (r->msg_count); the number of
// messages, 0 when nothing was written.  Kind 2 is built by
// bonjour_build_legacy.
int bonjour_build_message(BonjourResponder* r, int kind);
// The pending marks of every service row with the due time of the delayed
// answers: what waits to go out by multicast.
struct MdnsMarks {
    BonjourService rows[MDNS_SERVICES];
    Tick response_time;
};
void bonjour_marks_save(const BonjourResponder* r, MdnsMarks* out);
void bonjour_marks_restore(BonjourResponder* r, const MdnsMarks* in);
// The answer to a legacy querier (RFC 6762, section 6.7) built from its query
// of length bytes alone: the query's question section as it came, then the
// answers to those questions and their additional records, TTLs of at most
// 10 s.  The multicast marks are left as they were.  The number of messages;
// 0 when the query is malformed or nothing in it is the device's to answer.
int bonjour_build_legacy(BonjourResponder* r, const uint8_t* query, int length);
int bonjour_build_host_probe(BonjourResponder* r);
int bonjour_build_service_probe(BonjourResponder* r);
// The TXT data of one instance into out (at most size bytes); its length.
int bonjour_txt_record(uint8_t* out, int size, int service, int port, const BonjourResponder* r);
// Cuts a text at a UTF-8 character boundary so that it is at most max bytes;
// returns the new length.
size_t mdns_utf8_cut(char* text, size_t max);
// Copies text into out (out_size bytes) cut the same way; the length.
size_t mdns_copy_cut(char* out, size_t out_size, const char* text, size_t max);

// --- Reading ---------------------------------------------------------------------
// Reads one name at *pos into out (uncompressed labels, ending with a zero
// length, at most 256 bytes) and moves *pos past it.  Pointers are followed
// only backwards, to before the part of the name that pointed; 0 for a loop,
// a forward pointer, a bad length byte or anything past the end.
int mdns_read_name(const uint8_t* msg, int length, int* pos, uint8_t* out);
// Matches an uncompressed name against the device's names: 5 for the host
// name, 6 for the service type enumeration, the service row 0..4 with *port
// set (8 for a browse name, *browse 1), -1 for anything else.
int bonjour_match_name(const BonjourResponder* r, const uint8_t* name, int* port, int* browse);
// Question bits: kind 0 a question for an instance (or the type
// enumeration), 1 a browse question, 2 a known answer (clears instead of sets).
void bonjour_question_bits(BonjourResponder* r, int match, int type, int port, int kind);
// Reads one record at *pos of section: 0 read, 1 a conflict (in *conflict),
// -1 the message is malformed (reading stops).
int bonjour_parse_record(BonjourResponder* r, const uint8_t* msg, int length, int* pos, int section,
                         MdnsConflict* conflict);
// Tie-break of a received SRV record's data (rdata, rdlength bytes inside msg)
// against the device's own for the port: > 0 theirs is greater, < 0 ours,
// 0 the same record.
int bonjour_compare_record(const BonjourResponder* r, const uint8_t* msg, int length, int rdata,
                           int rdlength, uint16_t our_port);
// The port a service row announces for a printer port.
uint16_t bonjour_service_port(int service, int port);
// The delays of PTR answers, taken in turn (ticks).
Tick bonjour_next_delay();
