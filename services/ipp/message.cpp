// The IPP message layer: vocabulary, request lists, URIs, the attribute
// reader, the request parse and the attribute writers.
#include "services/ipp/message.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/wire.h"
#include "core/auth_guard.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "services/ipp/printer.h"
#include "services/ipp/subscription.h"
#include "services/job_table.h"
#include "services/tcp_print.h"

// Names and values are read whole into IPP_VALUE_SIZE buffers; their wire
// lengths are 16 bits, so the buffers' sizes must stay within that count.
static_assert(IPP_VALUE_SIZE > 1 && IPP_VALUE_SIZE <= 0x7fff &&
              IPP_USER_NAME_SIZE <= IPP_VALUE_SIZE);

// The operations the server answers, ended by IPP_OP_LIST_END. The list starts with only the end
// mark, so ipp_operation_supported refuses every operation until the list is filled.
int g_ipp_operations[IPP_OPERATION_SLOTS] = {IPP_OP_LIST_END};
// While this is 0, ipp_parse_request does not read subscription template groups; ipp_skip_groups
// reads past them with the other groups it does not use.
int g_ipp_subscriptions_on = 0;
// The charsets that attributes-charset may name, ended by KW_END; charset_supported walks this
// list.
const int g_ipp_charsets[4] = {KW_UTF_8, KW_US_ASCII, KW_ISO_8859_1, KW_END};
// The request handed out when allocation fails. It is one shared object, so ipp_request_free never
// deletes it.
IppRequest g_ipp_error_request;

namespace {

// Storage for the keyword name table: one entry for each keyword id and twice as many bucket
// heads.
NameHashEntry g_keyword_entries[IPP_KEYWORD_IDS];
NameHashEntry* g_keyword_buckets[2 * IPP_KEYWORD_IDS];
NameTable g_keywords;
// The same layout for the status message table.
NameHashEntry g_message_entries[IPP_MESSAGE_IDS];
NameHashEntry* g_message_buckets[2 * IPP_MESSAGE_IDS];
NameTable g_messages;

// Statuses from IPP_BAD_REQUEST up are failures. Lower ones, IPP_OK and IPP_OK_SUBSTITUTED among
// them, count as success.
bool status_failed(const IppRequest* r) {
    return r->status >= IPP_BAD_REQUEST;
}

// The first failure wins. A later, more general failure, such as the bad request after a failed
// operation group, keeps the specific status already set.
void fail(IppRequest* r, int status) {
    if (!status_failed(r)) r->status = status;
}

// --- Body reads: every one checked; a short read breaks the reader --------------------------

bool read_bytes(IppRequest* r, void* dst, int n) {
    // A zero length, as for an empty name or value, reads nothing and succeeds.
    if (n <= 0) return true;
    if (http_body_read(r, dst, n) == n) return true;
    // IPP_TAG_BROKEN in r->tag ends the group loops of the callers, since ipp_next_attribute then
    // returns KW_END.
    r->tag = IPP_TAG_BROKEN;
    return false;
}

bool read_u16(IppRequest* r, int* value) {
    uint8_t b[2];
    if (!read_bytes(r, b, 2)) return false;
    *value = get_be16(b);
    return true;
}

// Builds the number without sign extension: bytes 01 2C give 300, and a one- or two-byte value is
// never negative.
int32_t big_endian(const uint8_t* b, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[i];
    return static_cast<int32_t>(v);
}

// The value of the current attribute, exactly `length` bytes; false when
// the body ended or the length does not fit the tag (then 0x0400).
bool read_value(IppRequest* r, int length) {
    // The caller keeps length below IPP_VALUE_SIZE, so the value always fits raw.
    uint8_t raw[IPP_VALUE_SIZE];
    if (!read_bytes(r, raw, length)) return false;
    const int tag = r->value_tag;
    // Cleared first, so a refused value leaves nothing of the previous attribute's value behind.
    r->value = r->value2 = 0;
    r->text[0] = '\0';
    switch (tag) {
        case IPP_TAG_INTEGER:
        case IPP_TAG_BOOLEAN:
        case IPP_TAG_ENUM:
            // One, two or four bytes are taken for each of these three tags.
            if (length != 1 && length != 2 && length != 4) break;
            r->value = length == 4 ? big_endian(raw, 4) : big_endian(raw, length);
            return true;
        case IPP_TAG_RANGE:
            // A range is two signed 32-bit bounds, lower then upper, eight bytes in all.
            if (length != 8) break;
            r->value = big_endian(raw, 4);
            r->value2 = big_endian(raw + 4, 4);
            return true;
        case IPP_TAG_OCTET_STRING:
        case IPP_TAG_TEXT:
        case IPP_TAG_NAME:
        case IPP_TAG_URI:
        case IPP_TAG_URI_SCHEME:
        case IPP_TAG_KEYWORD:
        case IPP_TAG_CHARSET:
        case IPP_TAG_LANGUAGE:
        case IPP_TAG_MIME:
            // A text is kept as it came or refused: a NUL would end it early.
            if (tag != IPP_TAG_OCTET_STRING && memchr(raw, 0, static_cast<size_t>(length))) break;
            memcpy(r->text, raw, static_cast<size_t>(length));
            r->text[length] = '\0';
            // Keyword-like values also carry their id in r->value, which the charset check and
            // requested-attributes use; other texts keep the value 0.
            if (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_CHARSET || tag == IPP_TAG_LANGUAGE ||
                tag == IPP_TAG_MIME)
                r->value = ipp_keyword_id(r->text, length);
            return true;
        case IPP_TAG_DATE:
        case IPP_TAG_RESOLUTION:
            // Date and resolution stay binary in r->text, with their byte count in r->value.
            memcpy(r->text, raw, static_cast<size_t>(length));
            r->value = length;
            return true;
        case IPP_TAG_TEXT_LANG:
        case IPP_TAG_NAME_LANG: {
            // u16 language length, the language, u16 text length, the text:
            // the inner lengths must add up to the value's.
            WireReader in(raw, static_cast<size_t>(length));
            // Example: 00 02 "en" 00 05 "hello" is a value of 11 bytes; the language is skipped
            // and "hello" is kept. With a length of 12 for the same bytes, one byte is left over
            // and the value is refused.
            in.skip(in.be16());  // the language
            size_t text = in.be16();
            const uint8_t* t = in.bytes(text);
            if (!t || in.left() != 0 || memchr(t, 0, text)) break;
            memcpy(r->text, t, text);
            r->text[text] = '\0';
            return true;
        }
        default:
            break;
    }
    // Any refused value breaks the reader and fails the request with a bad request.
    r->tag = IPP_TAG_BROKEN;
    fail(r, IPP_BAD_REQUEST);
    return false;
}

// The same seventeen tags that read_value decodes. ipp_next_attribute stops at any other tag of
// the value range before reading its value, and that tag stays in r->tag.
bool value_tag_known(int tag) {
    switch (tag) {
        case IPP_TAG_INTEGER:
        case IPP_TAG_BOOLEAN:
        case IPP_TAG_ENUM:
        case IPP_TAG_OCTET_STRING:
        case IPP_TAG_DATE:
        case IPP_TAG_RESOLUTION:
        case IPP_TAG_RANGE:
        case IPP_TAG_TEXT_LANG:
        case IPP_TAG_NAME_LANG:
        case IPP_TAG_TEXT:
        case IPP_TAG_NAME:
        case IPP_TAG_KEYWORD:
        case IPP_TAG_URI:
        case IPP_TAG_URI_SCHEME:
        case IPP_TAG_CHARSET:
        case IPP_TAG_LANGUAGE:
        case IPP_TAG_MIME:
            return true;
        default:
            return false;
    }
}

bool charset_supported(int id) {
    for (const int* c = g_ipp_charsets; *c != KW_END; ++c)
        if (*c == id) return true;
    return false;
}

// requested-attributes is taken by the operations that answer attributes.
bool takes_requested(int op) {
    // requested-attributes for any other operation fails the request in take_operation_attr.
    return op == IPP_OP_PRINT_JOB || op == IPP_OP_GET_JOB_ATTRIBUTES || op == IPP_OP_GET_JOBS ||
           op == IPP_OP_GET_PRINTER_ATTRIBUTES || op == IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES ||
           op == IPP_OP_GET_SUBSCRIPTIONS;
}

bool job_operation(int op) {
    // Print-Job and Validate-Job share the job attribute handling.
    return op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB;
}

// One operation attribute after the first three; false when it failed the request.
bool take_operation_attr(IppRequest* r, int id) {
    // r->value and r->text hold what ipp_next_attribute just read: a keyword id, a number or a
    // text.
    const int op = r->operation;
    if (id == KW_REQUESTING_USER_NAME) {
        ipp_set_user_name(r, r->text);
        return true;
    }
    if (id == KW_REQUESTED_ATTRIBUTES) {
        if (!takes_requested(op)) {
            fail(r, IPP_BAD_REQUEST);
            return false;
        }
        attr_list_push(r, r->value);
        return true;
    }
    // For an unknown name, ipp_next_attribute put the name itself in r->text, so it is listed by
    // name.
    if (id == KW_UNKNOWN) {
        ipp_unsupported_add_name(r, r->text);
        return true;
    }
    bool taken = false;
    if (job_operation(op)) {
        switch (id) {
            case KW_IPP_ATTRIBUTE_FIDELITY:
                // Only a true value sets fidelity. A false one leaves it as it was, which is 0
                // after a reset.
                if (r->value) r->fidelity = 1;
                taken = true;
                break;
            case KW_DOCUMENT_NAME:
            case KW_DOCUMENT_FORMAT:
                taken = true;
                break;
            case KW_COMPRESSION:
                // Only the compression "none" is taken.
                if (r->value != KW_NONE) {
                    fail(r, IPP_COMPRESSION_NOT_SUPPORTED);
                    return false;
                }
                taken = true;
                break;
            case KW_JOB_NAME:
                // Validate-Job has no job, and the dummy stands for none, so only a real Print-Job
                // gets the name.
                if (r->job && r->job != &g_job_dummy) job_set_name(r->job, r->text);
                taken = true;
                break;
            default:
                break;
        }
    } else if (op == IPP_OP_CANCEL_JOB || op == IPP_OP_GET_JOB_ATTRIBUTES) {
        if (id == KW_JOB_ID) {
            r->job_id = r->value;
            taken = true;
        }
    } else if (op == IPP_OP_GET_JOBS) {
        if (id == KW_LIMIT) {
            r->limit = r->value;
            taken = true;
        } else if (id == KW_WHICH_JOBS) {
            // Any which-jobs keyword other than completed gives 0.
            r->which_completed = r->value == KW_COMPLETED;
            taken = true;
        } else if (id == KW_MY_JOBS) {
            r->my_jobs = r->value ? 1 : 0;
            taken = true;
        }
    } else if (op == IPP_OP_GET_PRINTER_ATTRIBUTES) {
        if (id == KW_DOCUMENT_FORMAT) {
            // Without a printer, any document-format fails the request.
            if (!r->printer || !ipp_format_supported(r->printer, r->value)) {
                fail(r, IPP_DOCUMENT_FORMAT_NOT_SUPPORTED);
                return false;
            }
            taken = true;
        }
    } else if (op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS) {
        if (id == KW_NOTIFY_JOB_ID) {
            r->job_id = r->value;
            taken = true;
        }
    } else if (op == IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES || op == IPP_OP_RENEW_SUBSCRIPTION ||
               op == IPP_OP_CANCEL_SUBSCRIPTION) {
        if (id == KW_NOTIFY_SUBSCRIPTION_ID) {
            r->subscription_id = r->value;
            taken = true;
        }
    } else if (op == IPP_OP_GET_SUBSCRIPTIONS) {
        if (id == KW_NOTIFY_JOB_ID) {
            r->job_id = r->value;
            taken = true;
        } else if (id == KW_MY_SUBSCRIPTIONS) {
            r->my_jobs = r->value ? 1 : 0;
            taken = true;
        } else if (id == KW_LIMIT) {
            r->limit = r->value;
            taken = true;
        }
    }
    // An attribute that the operation does not take is reported back as unsupported; the request
    // goes on.
    if (!taken) ipp_unsupported_add(r, id);
    return true;
}

// Whether the requester may cancel r->job: its own user (requesting-user-name)
// from the host that sent it, or the administrator, whose Basic credential
// carries the device password (none while no password is set).  Wrong
// passwords count toward the guessing guard as the web server's do.
bool may_cancel(IppRequest* r) {
    // Without a connection no host can be matched, so nobody may cancel.
    const Connection* conn = r->stream ? r->stream->conn : nullptr;
    if (!conn) return false;
    const sockaddr* peer = reinterpret_cast<const sockaddr*>(&conn->remote);
    // The password path runs only when a credential came, a non-empty password is set and the
    // guard has not closed HTTP logins for this peer. A wrong credential is counted, and then the
    // owner check below still decides.
    if (r->credential && g_params.passwd && g_params.passwd[0] && !auth_closed(AUTH_HTTP, peer)) {
        if (r->authorized) {
            auth_success(AUTH_HTTP, peer);
            return true;
        }
        auth_failure(AUTH_HTTP, peer);
    }
    char host[sizeof r->job->host];
    tcpd_peer_text(conn, host, sizeof host);
    // The name as the job keeps it, cut to the job's room.
    char user[sizeof r->job->user];
    text_copy(user, sizeof user, r->user_name);
    // Both host and user must match. An empty peer text matches no job, even a job whose host is
    // empty.
    return host[0] && strcmp(r->job->host, host) == 0 && strcmp(r->job->user, user) == 0;
}

// The operation attributes group; false when it failed the request.
bool ipp_read_operation_attrs(IppRequest* r, int tag) {
    // The group must open with attributes-charset, then attributes-natural-language, then
    // printer-uri or job-uri; any other order is a bad request.
    const int op = r->operation;
    if (tag != IPP_TAG_OPERATION || ipp_next_attribute(r) != KW_ATTRIBUTES_CHARSET) {
        fail(r, IPP_BAD_REQUEST);
        return false;
    }
    // r->value holds the charset's keyword id here, since read_value looks charset values up.
    if (!charset_supported(r->value)) {
        fail(r, IPP_CHARSET_NOT_SUPPORTED);
        return false;
    }
    r->charset = r->value;
    if (ipp_next_attribute(r) != KW_ATTRIBUTES_NATURAL_LANGUAGE) {
        fail(r, IPP_BAD_REQUEST);
        return false;
    }
    // Cancel-Job too: a peer that may not print cancels nobody's job; nor
    // does it make the device mail for it.
    if ((job_operation(op) || op == IPP_OP_CANCEL_JOB ||
         op == IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS || op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS ||
         op == IPP_OP_RENEW_SUBSCRIPTION || op == IPP_OP_CANCEL_SUBSCRIPTION) &&
        !r->client_allowed) {
        fail(r, IPP_FORBIDDEN);
        return false;
    }
    // The third attribute names the target. The job of a job-uri must be shown, and that job's lp
    // gives the printer.
    int id = ipp_next_attribute(r);
    if (id == KW_PRINTER_URI) {
        r->printer = ipp_printer_from_uri(r->text);
    } else if (id == KW_JOB_URI) {
        r->job = ipp_job_from_uri(r->text);
        if (!r->job) {
            fail(r, IPP_NOT_FOUND);
            return false;
        }
        r->printer = ipp_printer_of_lp(r->job->lp);
    } else {
        fail(r, IPP_BAD_REQUEST);
        return false;
    }
    // Reached by a printer-uri that names no printer, or by a job whose lp has no printer.
    if (!r->printer) {
        fail(r, IPP_BAD_REQUEST);
        return false;
    }
    if (op == IPP_OP_PRINT_JOB) {
        // Print-Job takes a job slot now, so that a later job-name has a job to name; job_taken
        // records that this request holds it.
        r->job = job_init(job_take(), r->printer->lp);
        r->job_taken = 1;
        // The dummy job means no slot was free.
        if (r->job == &g_job_dummy) {
            fail(r, IPP_TEMPORARY_ERROR);
            return false;
        }
        // The peer's address text becomes the job's host, which may_cancel compares later. The
        // text is empty when there is no connection.
        char host[64];
        host[0] = '\0';
        if (r->stream && r->stream->conn) tcpd_peer_text(r->stream->conn, host, sizeof host);
        job_set_host(r->job, host);
    }
    // These defaults can be replaced by the remaining attributes: the anonymous user, an empty
    // unsupported list and no requested attributes.
    ipp_set_user_name(r, "anonymous");
    ipp_unsupported_init(r);
    r->requested_count = 0;
    // The loop ends at the next group tag, at the end of the body or at a refused value.
    for (id = ipp_next_attribute(r); id != KW_END; id = ipp_next_attribute(r))
        if (!take_operation_attr(r, id)) return false;
    // A value refused inside the loop only ends the loop while setting a failure, so the failure
    // is caught here.
    if (status_failed(r)) return false;
    // The job named by job-id when the URI named none.
    if ((op == IPP_OP_CANCEL_JOB || op == IPP_OP_GET_JOB_ATTRIBUTES ||
         op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS) &&
        !r->job) {
        // -1 is the reset value: with no job-uri and no job-id there is no target.
        if (r->job_id < 0) {
            fail(r, IPP_BAD_REQUEST);
            return false;
        }
        r->job = job_find(r->job_id);
        // A job that exists but is not shown counts as not found, the same as no job.
        if (!ipp_job_shown(r->job)) {
            fail(r, IPP_NOT_FOUND);
            return false;
        }
    }
    // A job that is canceled, or in a later state, can be neither canceled nor subscribed to.
    if ((op == IPP_OP_CANCEL_JOB || op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS) &&
        (!r->job || r->job->state >= JOB_CANCELED)) {
        fail(r, IPP_NOT_POSSIBLE);
        return false;
    }
    if (op == IPP_OP_CANCEL_JOB && !may_cancel(r)) {
        fail(r, IPP_NOT_AUTHORIZED);
        return false;
    }
    // These operations need notify-subscription-id; -1 means it was not given.
    if ((op == IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES || op == IPP_OP_RENEW_SUBSCRIPTION ||
         op == IPP_OP_CANCEL_SUBSCRIPTION) &&
        r->subscription_id < 0) {
        fail(r, IPP_BAD_REQUEST);
        return false;
    }
    return true;
}

// Every attribute of the job attributes group is recorded as unsupported.
void ipp_read_job_template(IppRequest* r) {
    // Reads up to the next group tag; nothing in this group is acted on.
    for (int id = ipp_next_attribute(r); id != KW_END; id = ipp_next_attribute(r)) {
        if (id == KW_UNKNOWN)
            ipp_unsupported_add_name(r, r->text);
        else
            ipp_unsupported_add(r, id);
    }
}

}  // namespace

// --- Vocabulary ---------------------------------------------------------------------------

void ipp_tables_init() {
    // ipp_keyword_id, ipp_keyword and ipp_message read these tables, so this must have run before
    // any of them is called.
    name_table_build(&g_keywords, g_keyword_entries, g_keyword_buckets, IPP_KEYWORD_IDS, KW_UNKNOWN,
                     g_ipp_keyword_rows);
    name_table_build(&g_messages, g_message_entries, g_message_buckets, IPP_MESSAGE_IDS, -1,
                     g_ipp_message_rows);
}

int ipp_keyword_id(const char* text, int length) {
    char name[IPP_VALUE_SIZE];
    // A name too long to fit with its NUL is unknown; it is never cut down to a known one.
    if (length < 0 || length >= static_cast<int>(sizeof name)) return KW_UNKNOWN;
    memcpy(name, text, static_cast<size_t>(length));
    name[length] = '\0';
    // Example: "copies\0x" with length 8 gives a strlen of 6, so it is unknown rather than taken
    // for "copies".
    if (strlen(name) != static_cast<size_t>(length)) return KW_UNKNOWN;  // a NUL inside
    return name_table_lookup(&g_keywords, name);
}

const char* ipp_keyword(int id) {
    return name_table_name(&g_keywords, id);
}

const char* ipp_message(int index) {
    return name_table_name(&g_messages, index);
}

int ipp_operation_supported(int operation) {
    for (const int* o = g_ipp_operations; *o != IPP_OP_LIST_END; ++o)
        if (*o == operation) return 1;
    return 0;
}

// --- The request ------------------------------------------------------------------------------

IppRequest* ipp_request_alloc() {
    // Allocation does not throw. On failure the shared fallback is cleared and returned, so the
    // caller always gets a request.
    IppRequest* r = new (std::nothrow) IppRequest;
    if (r) return r;
    g_ipp_error_request = IppRequest{};
    return &g_ipp_error_request;
}

void ipp_request_free(IppRequest* r) {
    // Any subscriptions the request still holds are ended for both kinds of request.
    ipp_subscriptions_end(r);
    if (r != &g_ipp_error_request) delete r;
}

void ipp_request_reset(IppRequest* r) {
    r->job = nullptr;
    r->job_taken = 0;
    r->printer = nullptr;
    r->status = IPP_OK;
    r->fidelity = r->which_completed = r->my_jobs = 0;
    r->limit = IPP_LIMIT_DEFAULT;
    // -1 marks subscription-id and job-id as not given; the parse checks test for values below 0.
    r->subscription_id = -1;
    r->job_id = -1;
    // 257 stays as the reply version unless ipp_parse_request sees a 1.0 request and sets 256.
    r->version = 257;
    r->charset = KW_UTF_8;
    r->requested_count = 0;
    r->subscription_count = 0;
    r->subscriptions_refused = 0;
    r->tag = 0;
    ipp_unsupported_init(r);
    ipp_set_user_name(r, "anonymous");
}

void ipp_unsupported_init(IppRequest* r) {
    r->unsupported_count = 0;
    r->unsupported_names_pos = 0;
    r->unsupported_names[0] = '\0';
}

void ipp_unsupported_add(IppRequest* r, int id) {
    // Only attribute ids below KW_FIRST_VALUE are listed. Duplicates are dropped, and so is any id
    // once IPP_LIST_MAX entries are held, without a sign.
    if (id < 0 || id >= KW_FIRST_VALUE || r->unsupported_count >= IPP_LIST_MAX) return;
    for (int i = 0; i < r->unsupported_count; ++i)
        if (r->unsupported[i] == id) return;
    r->unsupported[r->unsupported_count++] = id;
}

// Names are packed as NUL-ended texts followed by one empty text. Example: "abc" at pos 0 fills
// bytes 0..3, pos becomes 4, and byte 4 is the closing NUL.
void ipp_unsupported_add_name(IppRequest* r, const char* text) {
    size_t n = strlen(text);
    // An empty text adds nothing. The extra value of an unknown attribute arrives with an empty
    // name, so it adds no second entry.
    if (n == 0) return;
    // The text, its NUL and the list's closing empty text, with two to spare.
    size_t pos = static_cast<size_t>(r->unsupported_names_pos);
    // A name that does not fit is dropped, and the names before it stay.
    if (pos + n + 1 + 2 > sizeof r->unsupported_names) return;
    memcpy(r->unsupported_names + pos, text, n + 1);
    r->unsupported_names_pos = static_cast<int>(pos + n + 1);
    r->unsupported_names[r->unsupported_names_pos] = '\0';
}

int ipp_has_unsupported(const IppRequest* r) {
    return r->unsupported_count > 0 || r->unsupported_names_pos > 0;
}

void attr_list_push(IppRequest* r, int id) {
    // Ids are dropped without a sign once IPP_LIST_MAX are held.
    if (r->requested_count < IPP_LIST_MAX) r->requested[r->requested_count++] = id;
}

void sub_list_push(IppRequest* r, void* subscription) {
    // Either list counts: a listed id or at least one listed name.
    if (r->subscription_count < IPP_SUBSCRIPTIONS_MAX)
        r->subscriptions[r->subscription_count++] = subscription;
}

void ipp_set_user_name(IppRequest* r, const char* text) {
    // user_name_pos is the length after text_copy cut the text to the buffer.
    text_copy(r->user_name, sizeof r->user_name, text);
    r->user_name_pos = static_cast<int>(strlen(r->user_name));
}

// --- Paths and URIs -------------------------------------------------------------------------

int ipp_parse_uri_path(const char* path, int* number) {
    *number = 0;
    // The leading slash is optional. Examples: "/ipp" gives the printer with number 0, "/ipp/lp3"
    // the printer with number 2, "/ipp/lp3/job17" job 17; "/ipp/lp9", "/ipp/lp3/job" and
    // "/ipp/lp3/job1x" are invalid.
    if (path[0] == '/') ++path;
    if (strcmp(path, "ipp") == 0) return IPP_TARGET_PRINTER;
    if (strncmp(path, "ipp/lp", 6) != 0 || path[6] < '1' || path[6] > '8')
        return IPP_TARGET_INVALID;
    int printer = path[6] - '1';
    const char* rest = path + 7;
    if (!*rest) {
        *number = printer;
        return IPP_TARGET_PRINTER;
    }
    if (strncmp(rest, "/job", 4) != 0 || !isdigit(static_cast<unsigned char>(rest[4])))
        return IPP_TARGET_INVALID;
    int64_t id = 0;
    for (const char* p = rest + 4; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return IPP_TARGET_INVALID;
        id = id * 10 + (*p - '0');
        // Checked after each digit, so the 64-bit value never passes 10 * INT32_MAX + 9, and a
        // long digit string is refused instead of wrapping.
        if (id > INT32_MAX) return IPP_TARGET_INVALID;
    }
    *number = static_cast<int>(id);
    return IPP_TARGET_JOB;
}

namespace {

// The path part of a URI: past "scheme://authority" when it has one, so
// that a host name beginning with "ipp" is not taken for the path.
const char* uri_path_part(const char* uri) {
    const char* scheme_end = strstr(uri, "://");
    if (!scheme_end) return uri;
    const char* slash = strchr(scheme_end + 3, '/');
    return slash ? slash : "";
}

}  // namespace

IppPrinter* ipp_printer_from_uri(const char* uri) {
    const char* p = strstr(uri_path_part(uri), "/ipp");
    // A URI without "/ipp" in its path names the printer of lp 0.
    if (!p) return ipp_printer_of_lp(0);
    int number = 0;
    // p + 1 drops the slash. A job path, or any path that the parse refuses, yields no printer.
    if (ipp_parse_uri_path(p + 1, &number) != IPP_TARGET_PRINTER) return nullptr;
    return ipp_printer_of_lp(number);
}

PrintJob* ipp_job_from_uri(const char* uri) {
    // Searched without the leading slash, since ipp_parse_uri_path accepts the path either way.
    const char* p = strstr(uri_path_part(uri), "ipp/lp");
    int number = 0;
    if (!p || ipp_parse_uri_path(p, &number) != IPP_TARGET_JOB) return nullptr;
    PrintJob* job = job_find(number);
    return ipp_job_shown(job) ? job : nullptr;
}

int ipp_http_target(HttpConnection* c, int method, const char* path) {
    auto* r = static_cast<IppRequest*>(c);
    // Only POST and OPTIONS reach IPP. Both branches return 1, and the verdict is in status_index.
    if (method != HTTP_POST && method != HTTP_OPTIONS) {
        c->status_index = ST_NOT_ALLOWED;
        return 1;
    }
    // The target kind and number are kept for the request; only an invalid path is not found.
    r->target_kind = ipp_parse_uri_path(path, &r->target_number);
    c->status_index = r->target_kind == IPP_TARGET_INVALID ? ST_NOT_FOUND : ST_OK;
    return 1;
}

// --- Reading ----------------------------------------------------------------------------------

int ipp_next_attribute(IppRequest* r) {
    uint8_t tag;
    // Attribute layout: value tag, u16 name length, name, u16 value length, value. A failed read
    // returns KW_END with r->tag marked broken.
    if (!read_bytes(r, &tag, 1)) return KW_END;
    r->tag = tag;
    // A tag outside the value range is a group tag. It stays in r->tag, so the caller knows which
    // group follows.
    if (tag < IPP_TAG_INTEGER || tag > IPP_TAG_MIME) return KW_END;
    int name_length = 0, value_length = 0;
    char name[IPP_VALUE_SIZE];
    if (!read_u16(r, &name_length)) return KW_END;
    if (name_length >= IPP_VALUE_SIZE) return KW_END;  // the group ends on the value tag
    if (!read_bytes(r, name, name_length)) return KW_END;
    name[name_length] = '\0';
    if (!read_u16(r, &value_length)) return KW_END;
    // An oversized value or an unknown value tag also ends the group. Its value tag stays in
    // r->tag, so ipp_skip_groups fails the request.
    if (value_length >= IPP_VALUE_SIZE || !value_tag_known(tag)) return KW_END;
    r->value_tag = tag;
    if (!read_value(r, value_length)) return KW_END;
    // An empty name is another value of the previous attribute, so attr_id keeps the previous id.
    if (name_length > 0) r->attr_id = ipp_keyword_id(name, name_length);
    // An unknown name goes to the caller in the value buffer.
    if (r->attr_id == KW_UNKNOWN) text_copy(r->text, sizeof r->text, name);
    return r->attr_id;
}

void ipp_skip_groups(IppRequest* r, int tag) {
    for (;;) {
        if (tag == IPP_TAG_END) return;
        if (tag >= 0x10) {  // no group tag: a value tag out of place, or the body ended
            fail(r, IPP_BAD_REQUEST);
            return;
        }
        // The attributes of any group read here are thrown away; the next group's tag is then in
        // r->tag.
        while (ipp_next_attribute(r) != KW_END) {
        }
        tag = r->tag;
    }
}

int ipp_parse_request(IppRequest* r) {
    uint8_t head[8];
    // The header holds a u16 version, a u16 operation and a u32 request-id, all big-endian.
    if (!read_bytes(r, head, sizeof head)) {
        fail(r, IPP_BAD_REQUEST);
        return 0;
    }
    int version = get_be16(head);
    r->operation = get_be16(head + 2);
    r->request_id = get_be32(head + 4);
    if (version != IPP_VERSION_1_0 && version != IPP_VERSION_1_1) {
        fail(r, IPP_VERSION_NOT_SUPPORTED);
        return 0;
    }
    if (version == IPP_VERSION_1_0) r->version = 256;
    // 0 is no request-id: a client must number its requests from 1.
    if (r->request_id == 0) {
        fail(r, IPP_BAD_REQUEST);
        return 0;
    }
    if (!ipp_operation_supported(r->operation)) {
        fail(r, IPP_OPERATION_NOT_SUPPORTED);
        return 0;
    }
    uint8_t first;
    // fail keeps a more specific status if ipp_read_operation_attrs already set one.
    if (!read_bytes(r, &first, 1) || !ipp_read_operation_attrs(r, first)) {
        fail(r, IPP_BAD_REQUEST);
        return 0;
    }
    // r->tag holds the tag that ended the operation group.
    int tag = r->tag;
    if (job_operation(r->operation) && tag == IPP_TAG_JOB) {
        ipp_read_job_template(r);
        tag = r->tag;
    }
    // Subscription template groups; a Print-Job's are activated once its
    // job has an id, and Validate-Job's never.
    const int op = r->operation;
    // For other operations a subscription group is left to ipp_skip_groups, which reads past it.
    if (g_ipp_subscriptions_on && tag == IPP_TAG_SUBSCRIPTION &&
        (op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB ||
         op == IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS || op == IPP_OP_CREATE_JOB_SUBSCRIPTIONS ||
         op == IPP_OP_RENEW_SUBSCRIPTION)) {
        if (!ipp_read_subscription_templates(r)) return 0;
        tag = r->tag;
    }
    ipp_skip_groups(r, tag);
    if (status_failed(r)) return 0;
    // Without unsupported attributes the status stays as it is.
    if (!ipp_has_unsupported(r)) return 1;
    // A status set earlier that is neither OK nor a failure is kept.
    if (r->status != IPP_OK) return 1;
    // With ipp-attribute-fidelity true, a Print-Job refuses unsupported attributes instead of
    // ignoring them.
    if (r->operation == IPP_OP_PRINT_JOB && r->fidelity) {
        fail(r, IPP_ATTRIBUTES_NOT_SUPPORTED);
        return 0;
    }
    r->status = IPP_OK_SUBSTITUTED;
    return 1;
}

// --- Writing ----------------------------------------------------------------------------------

void ipp_put_string_attr(IppRequest* r, int tag, int id, const char* text, const char* language) {
    // Ids from IPP_KEYWORD_IDS up get an empty name, which on the wire marks another value of the
    // previous attribute.
    const char* name = id < IPP_KEYWORD_IDS ? ipp_keyword(id) : "";
    const int name_length = static_cast<int>(strlen(name));
    const int text_length = static_cast<int>(strnlen(text, 0xFFFF));
    http_write_u8(r, static_cast<uint8_t>(tag));
    http_write_u16(r, static_cast<uint16_t>(name_length));
    stream_spool_write(r->stream, name, name_length);
    if ((tag == IPP_TAG_TEXT_LANG || tag == IPP_TAG_NAME_LANG) && language) {
        const int language_length = static_cast<int>(strlen(language));
        // With a language the value is a u16 length, the language, a u16 length and the text: "en"
        // with "hello" gives 2 + 2 + 2 + 5 = 11.
        http_write_u16(r, static_cast<uint16_t>(text_length + language_length + 4));
        http_write_u16(r, static_cast<uint16_t>(language_length));
        stream_spool_write(r->stream, language, language_length);
    }
    http_write_u16(r, static_cast<uint16_t>(text_length));
    stream_spool_write(r->stream, text, text_length);
}

void ipp_put_value_attr(IppRequest* r, int tag, const char* name, int name_length, int32_t value1,
                        int32_t value2) {
    http_write_u8(r, static_cast<uint8_t>(tag));
    http_write_u16(r, static_cast<uint16_t>(name_length));
    stream_spool_write(r->stream, name, name_length);
    switch (tag) {
        // Out-of-band tags carry a value of zero length.
        case IPP_TAG_UNSUPPORTED_VALUE:
        case IPP_TAG_UNKNOWN:
        case IPP_TAG_NO_VALUE:
            http_write_u16(r, 0);
            break;
        case IPP_TAG_BOOLEAN:
            http_write_u16(r, 1);
            http_write_u8(r, static_cast<uint8_t>(value1));
            break;
        case IPP_TAG_RANGE:
            http_write_u16(r, 8);
            http_write_u32(r, static_cast<uint32_t>(value1));
            http_write_u32(r, static_cast<uint32_t>(value2));
            break;
        // Every other tag, integers and enums among them, gets a four-byte value.
        default:
            http_write_u16(r, 4);
            http_write_u32(r, static_cast<uint32_t>(value1));
            break;
    }
}

void ipp_put_attr_by_id(IppRequest* r, int tag, int id, int32_t value1, int32_t value2) {
    const char* name = ipp_keyword(id);
    ipp_put_value_attr(r, tag, name, static_cast<int>(strlen(name)), value1, value2);
}

// The value is the keyword text of value_id, with no language.
void ipp_put_keyword_attr(IppRequest* r, int tag, int id, int value_id) {
    ipp_put_string_attr(r, tag, id, ipp_keyword(value_id), nullptr);
}

void ipp_put_unsupported_group(IppRequest* r) {
    if (!ipp_has_unsupported(r)) return;
    // After the group tag come the ids and then the packed names, each with the unsupported value
    // tag and an empty value.
    http_write_u8(r, IPP_TAG_UNSUPPORTED_GROUP);
    for (int i = 0; i < r->unsupported_count; ++i)
        ipp_put_attr_by_id(r, IPP_TAG_UNSUPPORTED_VALUE, r->unsupported[i], 0, 0);
    // Walks the packed names up to the closing empty text.
    for (const char* n = r->unsupported_names; *n; n += strlen(n) + 1)
        ipp_put_value_attr(r, IPP_TAG_UNSUPPORTED_VALUE, n, static_cast<int>(strlen(n)), 0, 0);
}
