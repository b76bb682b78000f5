// The IPP message layer: the IPP/1.0 and IPP/1.1 encoding carried in the body
// of an HTTP request and its response, the fixed keyword vocabulary with its
// hash lookup, the parse of a request up to its document data with every
// check that decides the status code, and the writers of response
// attributes.  The operations themselves are in services/ipp/printer.*.
//
// Every value read from the body is checked against the length the request
// gives for it and against the end of the body: a request cut short or out
// of step is client-error-bad-request, never a read past what arrived.
//
// The tables and the lookups (ipp_tables_init, ipp_keyword_id, ipp_keyword,
// ipp_message) and the lists of a request may be used anywhere; everything
// that reads or writes the HTTP body is task only.
#pragma once

#include <cstdint>

#include "core/http_message.h"

struct PrintJob;
struct IppPrinter;

// --- Vocabulary ---------------------------------------------------------------------
// Keyword ids (data/ipp_keywords.cpp), the ones the code names.
enum IppKeyword : int {
    KW_ATTRIBUTES_CHARSET = 0,
    KW_ATTRIBUTES_NATURAL_LANGUAGE = 1,
    KW_PRINTER_URI = 2,
    KW_REQUESTING_USER_NAME = 3,
    KW_REQUESTED_ATTRIBUTES = 4,
    KW_IPP_ATTRIBUTE_FIDELITY = 5,
    KW_DOCUMENT_NAME = 6,
    KW_COMPRESSION = 7,
    KW_DOCUMENT_FORMAT = 8,
    KW_LIMIT = 10,
    KW_WHICH_JOBS = 11,
    KW_MY_JOBS = 12,
    KW_NOTIFY_JOB_ID = 14,
    KW_MY_SUBSCRIPTIONS = 15,
    KW_STATUS_MESSAGE = 16,
    KW_JOB_CANCELED_BY_USER = 31,
    KW_ABORTED_BY_SYSTEM = 33,
    KW_JOB_OUTGOING = 34,
    KW_JOB_DESCRIPTION = 35,
    KW_JOB_URI = 36,
    KW_JOB_ID = 37,
    KW_JOB_PRINTER_URI = 38,
    KW_JOB_NAME = 40,
    KW_JOB_ORIGINATING_USER_NAME = 41,
    KW_JOB_STATE = 42,
    KW_JOB_STATE_REASONS = 43,
    KW_TIME_AT_CREATION = 49,
    KW_TIME_AT_PROCESSING = 50,
    KW_TIME_AT_COMPLETED = 51,
    KW_JOB_PRINTER_UP_TIME = 52,
    KW_JOB_MEDIA_SHEETS_COMPLETED = 63,
    KW_PRINTER_DESCRIPTION = 64,
    KW_PRINTER_URI_SUPPORTED = 65,
    KW_URI_SECURITY_SUPPORTED = 66,
    KW_URI_AUTHENTICATION_SUPPORTED = 67,
    KW_PRINTER_NAME = 68,
    KW_PRINTER_INFO = 70,
    KW_PRINTER_MAKE_AND_MODEL = 73,
    KW_PRINTER_STATE = 75,
    KW_PRINTER_STATE_REASONS = 76,
    KW_IPP_VERSIONS_SUPPORTED = 78,
    KW_OPERATIONS_SUPPORTED = 79,
    KW_CHARSET_CONFIGURED = 81,
    KW_CHARSET_SUPPORTED = 82,
    KW_NATURAL_LANGUAGE_CONFIGURED = 83,
    KW_GENERATED_NATURAL_LANGUAGE_SUPPORTED = 84,
    KW_DOCUMENT_FORMAT_DEFAULT = 85,
    KW_DOCUMENT_FORMAT_SUPPORTED = 86,
    KW_PRINTER_IS_ACCEPTING_JOBS = 87,
    KW_QUEUED_JOB_COUNT = 88,
    KW_PRINTER_MESSAGE_FROM_OPERATOR = 89,
    KW_PDL_OVERRIDE_SUPPORTED = 93,
    KW_PRINTER_UP_TIME = 94,
    KW_COMPRESSION_SUPPORTED = 97,
    KW_NOTIFY_SCHEMES_SUPPORTED = 103,
    KW_NOTIFY_EVENTS_DEFAULT = 104,
    KW_NOTIFY_EVENTS_SUPPORTED = 105,
    KW_NOTIFY_MAX_EVENTS_SUPPORTED = 106,
    KW_NOTIFY_LEASE_DURATION_DEFAULT = 108,
    KW_NOTIFY_LEASE_DURATION_SUPPORTED = 109,
    KW_SUBSCRIPTION_TEMPLATE = 110,
    KW_NOTIFY_RECIPIENT_URI = 111,
    KW_NOTIFY_EVENTS = 112,
    KW_NOTIFY_USER_DATA = 114,
    KW_NOTIFY_CHARSET = 115,
    KW_NOTIFY_NATURAL_LANGUAGE = 116,
    KW_NOTIFY_LEASE_DURATION = 117,
    KW_NOTIFY_MAILTO_TEXT_ONLY = 119,
    KW_SUBSCRIPTION_DESCRIPTION = 120,
    KW_NOTIFY_SUBSCRIPTION_ID = 121,
    KW_NOTIFY_SEQUENCE_NUMBER = 122,
    KW_NOTIFY_LEASE_EXPIRATION_TIME = 123,
    KW_NOTIFY_PRINTER_UP_TIME = 124,
    KW_NOTIFY_PRINTER_URI = 125,
    KW_NOTIFY_SUBSCRIBER_USER_NAME = 126,
    KW_NOTIFY_STATUS_CODE = 127,
    KW_PRINTER_STATE_CHANGED = 129,
    KW_PRINTER_STOPPED = 132,
    KW_JOB_STATE_CHANGED = 139,
    KW_JOB_CREATED = 140,
    KW_JOB_COMPLETED = 141,
    KW_JOB_STOPPED = 142,
    KW_MAILTO = 146,
    KW_FIRST_VALUE = 147,  // ids from here on are values, not attribute names
    KW_ALL = 148,
    KW_NONE = 149,
    KW_OTHER = 150,
    KW_COMPLETED = 151,
    KW_NOT_ATTEMPTED = 154,
    KW_VERSION_1_0 = 155,
    KW_VERSION_1_1 = 156,
    KW_TEXT_PLAIN = 158,
    KW_APPLICATION_POSTSCRIPT = 160,
    KW_APPLICATION_OCTET_STREAM = 161,
    KW_APPLICATION_PCL = 162,
    KW_APPLICATION_PCLXL = 163,
    KW_TONER_LOW_WARNING = 164,
    KW_MEDIA_EMPTY_ERROR = 165,
    KW_TONER_EMPTY_ERROR = 166,
    KW_COVER_OPEN_ERROR = 167,
    KW_PAUSED_ERROR = 168,
    KW_UTF_8 = 169,
    KW_US_ASCII = 170,
    KW_ISO_8859_1 = 171,
    KW_EN_US = 172,
    KW_TLS = 174,
    KW_UNKNOWN = 178,  // a name that is not in the table
    KW_END = 179,      // no text: ends lists of ids
    IPP_KEYWORD_IDS = 180,
};

// Message texts (data/ipp_keywords.cpp).
constexpr int IPP_MSG_NOT_PERMITTED = 0;
constexpr int IPP_MSG_HAS_STOPPED = 1;
constexpr int IPP_MSG_IS_IDLE = 2;
constexpr int IPP_MESSAGE_IDS = 4;

extern const NameRow g_ipp_keyword_rows[];
extern const NameRow g_ipp_message_rows[];
// The supported charsets, ended by KW_END.
extern const int g_ipp_charsets[4];

// Builds both hash tables (ipp_init); anywhere.
void ipp_tables_init();
// The id of a keyword, ignoring case; KW_UNKNOWN when it is not in the table.
int ipp_keyword_id(const char* text, int length);
// The text of an id; "" for KW_END and ids outside the table.
const char* ipp_keyword(int id);
const char* ipp_message(int index);

// --- Tags, operations and status codes ------------------------------------------------
constexpr int IPP_TAG_OPERATION = 0x01;
constexpr int IPP_TAG_JOB = 0x02;
constexpr int IPP_TAG_END = 0x03;
constexpr int IPP_TAG_PRINTER = 0x04;
constexpr int IPP_TAG_UNSUPPORTED_GROUP = 0x05;
constexpr int IPP_TAG_SUBSCRIPTION = 0x06;
constexpr int IPP_TAG_UNSUPPORTED_VALUE = 0x10;
constexpr int IPP_TAG_UNKNOWN = 0x12;
constexpr int IPP_TAG_NO_VALUE = 0x13;
constexpr int IPP_TAG_INTEGER = 0x21;
constexpr int IPP_TAG_BOOLEAN = 0x22;
constexpr int IPP_TAG_ENUM = 0x23;
constexpr int IPP_TAG_OCTET_STRING = 0x30;
constexpr int IPP_TAG_DATE = 0x31;
constexpr int IPP_TAG_RESOLUTION = 0x32;
constexpr int IPP_TAG_RANGE = 0x33;
constexpr int IPP_TAG_TEXT_LANG = 0x35;
constexpr int IPP_TAG_NAME_LANG = 0x36;
constexpr int IPP_TAG_TEXT = 0x41;
constexpr int IPP_TAG_NAME = 0x42;
constexpr int IPP_TAG_KEYWORD = 0x44;
constexpr int IPP_TAG_URI = 0x45;
constexpr int IPP_TAG_URI_SCHEME = 0x46;
constexpr int IPP_TAG_CHARSET = 0x47;
constexpr int IPP_TAG_LANGUAGE = 0x48;
constexpr int IPP_TAG_MIME = 0x49;
// Not a byte of the message: the body ended, or the reader fell out of step.
constexpr int IPP_TAG_BROKEN = 0x100;

constexpr int IPP_OP_PRINT_JOB = 2;
constexpr int IPP_OP_VALIDATE_JOB = 4;
constexpr int IPP_OP_CANCEL_JOB = 8;
constexpr int IPP_OP_GET_JOB_ATTRIBUTES = 9;
constexpr int IPP_OP_GET_JOBS = 10;
constexpr int IPP_OP_GET_PRINTER_ATTRIBUTES = 11;
constexpr int IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS = 22;
constexpr int IPP_OP_CREATE_JOB_SUBSCRIPTIONS = 23;
constexpr int IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES = 24;
constexpr int IPP_OP_GET_SUBSCRIPTIONS = 25;
constexpr int IPP_OP_RENEW_SUBSCRIPTION = 26;
constexpr int IPP_OP_CANCEL_SUBSCRIPTION = 27;
constexpr int IPP_OP_LIST_END = 0x9000;

constexpr int IPP_OK = 0x0000;
constexpr int IPP_OK_SUBSTITUTED = 0x0001;
constexpr int IPP_OK_CONFLICTING = 0x0002;
constexpr int IPP_BAD_REQUEST = 0x0400;
constexpr int IPP_FORBIDDEN = 0x0401;
constexpr int IPP_NOT_AUTHORIZED = 0x0403;
constexpr int IPP_NOT_POSSIBLE = 0x0404;
constexpr int IPP_NOT_FOUND = 0x0406;
constexpr int IPP_DOCUMENT_FORMAT_NOT_SUPPORTED = 0x040A;
constexpr int IPP_ATTRIBUTES_NOT_SUPPORTED = 0x040B;
constexpr int IPP_CONFLICTING = 0x040E;
constexpr int IPP_CHARSET_NOT_SUPPORTED = 0x040D;
constexpr int IPP_COMPRESSION_NOT_SUPPORTED = 0x040F;
constexpr int IPP_OPERATION_NOT_SUPPORTED = 0x0501;
constexpr int IPP_SERVICE_UNAVAILABLE = 0x0502;
constexpr int IPP_VERSION_NOT_SUPPORTED = 0x0503;
constexpr int IPP_TEMPORARY_ERROR = 0x0505;
constexpr int IPP_BUSY = 0x0507;

constexpr int IPP_VERSION_1_0 = 0x0100;
constexpr int IPP_VERSION_1_1 = 0x0101;

// operations-supported, in order, ended by IPP_OP_LIST_END (ipp_init).  The
// subscription operations join it once the subscriptions are on.
constexpr int IPP_OPERATION_SLOTS = 13;
extern int g_ipp_operations[IPP_OPERATION_SLOTS];
// On once the IPP notifier is registered: the notify attributes, the
// subscription groups and the subscription operations.
extern int g_ipp_subscriptions_on;
// 1 when the operation is in operations-supported.
int ipp_operation_supported(int operation);

// --- The request ----------------------------------------------------------------------
constexpr int IPP_TARGET_INVALID = 0;
constexpr int IPP_TARGET_PRINTER = 1;
constexpr int IPP_TARGET_JOB = 2;

constexpr int IPP_LIST_MAX = 48;
constexpr int IPP_SUBSCRIPTIONS_MAX = 16;
constexpr int IPP_USER_NAME_SIZE = 32;
constexpr int IPP_UNSUPPORTED_NAMES_SIZE = 512;
constexpr int IPP_VALUE_SIZE = 128;
constexpr int IPP_LIMIT_DEFAULT = 64;

// One IPP request and its response, over the HTTP connection it is the
// base of.  Allocated per request (ipp_request_alloc).
struct IppRequest : HttpConnection {
    int target_kind = IPP_TARGET_INVALID;  // from the request path
    int target_number = 0;                 // printer index or job id
    uint8_t client_allowed = 0;            // the peer may print
    int32_t version = 257;                 // 256 IPP/1.0, 257 IPP/1.1
    int32_t charset = KW_UTF_8;
    int32_t status = IPP_OK;
    int32_t operation = 0;
    uint32_t request_id = 0;
    int32_t subscription_id = -1;
    int32_t job_id = -1;
    PrintJob* job = nullptr;
    IppPrinter* printer = nullptr;
    uint8_t job_taken = 0;  // the parse took the job record for Print-Job
    uint8_t responded = 0;  // the HTTP response went out
    uint8_t fidelity = 0;
    uint8_t which_completed = 0;
    uint8_t my_jobs = 0;
    int32_t limit = IPP_LIMIT_DEFAULT;
    int user_name_pos = 0;
    char user_name[IPP_USER_NAME_SIZE] = {};
    // Unsupported names: NUL-separated texts ended by an empty one.
    char unsupported_names[IPP_UNSUPPORTED_NAMES_SIZE] = {};
    int unsupported_names_pos = 0;
    int requested[IPP_LIST_MAX] = {};
    int requested_count = 0;
    int unsupported[IPP_LIST_MAX] = {};
    int unsupported_count = 0;
    void* subscriptions[IPP_SUBSCRIPTIONS_MAX] = {};
    int subscription_count = 0;
    int subscriptions_refused = 0;  // groups beyond the bound, answered "too many"
    // The current attribute and the tag that ended the last group.
    int attr_id = KW_END;
    int32_t value = 0;
    int32_t value2 = 0;
    int value_tag = 0;
    int tag = 0;
    char text[IPP_VALUE_SIZE] = {};
};

// A request object, or the static error object when memory is short
// (ipp_request_free leaves that one alone).
IppRequest* ipp_request_alloc();
void ipp_request_free(IppRequest* r);
extern IppRequest g_ipp_error_request;
// No job, no printer, status 0, flags 0, limit 64, no subscription or job
// id, IPP/1.1, charset utf-8.
void ipp_request_reset(IppRequest* r);

// Lists of the request (anywhere).
void ipp_unsupported_init(IppRequest* r);
void ipp_unsupported_add(IppRequest* r, int id);
void ipp_unsupported_add_name(IppRequest* r, const char* text);
int ipp_has_unsupported(const IppRequest* r);
void attr_list_push(IppRequest* r, int id);
void sub_list_push(IppRequest* r, void* subscription);
void ipp_set_user_name(IppRequest* r, const char* text);

// Request paths and URIs (anywhere).  ipp_parse_uri_path gives the kind and
// stores the printer index or the job id in *number.
int ipp_parse_uri_path(const char* path, int* number);
IppPrinter* ipp_printer_from_uri(const char* uri);
PrintJob* ipp_job_from_uri(const char* uri);
// The IPP request's request-line handler: "200 OK" for POST and OPTIONS on
// a valid path, "404 Not Found" for another path, "405 Method Not Allowed"
// for another method.
int ipp_http_target(HttpConnection* c, int method, const char* path);

// --- Reading (task only) ----------------------------------------------------------------
// The next attribute's id, or KW_END when the next byte is no attribute (its
// tag is then in r->tag; IPP_TAG_BROKEN when the body ended or a length did
// not fit).
int ipp_next_attribute(IppRequest* r);
// Reads attributes and groups up to the end tag; 0x0400 when something else
// stands where a group tag should.
void ipp_skip_groups(IppRequest* r, int tag);
// The whole parse up to the document data: 1 when the operation may run, 0
// with the status set when not.
int ipp_parse_request(IppRequest* r);

// --- Writing (task only: to the stream's spool) ---------------------------------------------
void ipp_put_string_attr(IppRequest* r, int tag, int id, const char* text, const char* language);
void ipp_put_value_attr(IppRequest* r, int tag, const char* name, int name_length, int32_t value1,
                        int32_t value2);
void ipp_put_attr_by_id(IppRequest* r, int tag, int id, int32_t value1, int32_t value2);
void ipp_put_keyword_attr(IppRequest* r, int tag, int id, int value_id);
void ipp_put_unsupported_group(IppRequest* r);
