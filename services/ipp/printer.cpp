// The IPP server: printer objects, connections, dispatch, the operations and
// the response.
#include "services/ipp/printer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/conn_io.h"
#include "core/connection.h"
#include "core/html_text.h"
#include "core/param_record.h"
#include "core/poll.h"
#include "core/product.h"
#include "core/stream.h"
#include "core/task.h"
#include "net/access_list.h"
#include "ports/logical_printer.h"
#include "ports/port_manager.h"
#include "services/ipp/subscription.h"
#include "services/job_table.h"
#include "services/print_pump.h"

IppPrinter g_ipp_printers[IPP_PRINTERS];

namespace {

constexpr int MAKE_AND_MODEL_SIZE = 128;
// Printer status word bits.
constexpr uint32_t STATUS_PAPER = 0x0003;
constexpr uint32_t STATUS_TONER_LOW = 0x0004;
constexpr uint32_t STATUS_COVER_OPEN = 0x0008;
constexpr uint32_t STATUS_TONER_EMPTY = 0x0010;
constexpr uint32_t STATUS_PAUSED = 0x0200;

constexpr int BASE_OPERATIONS[] = {IPP_OP_PRINT_JOB,  IPP_OP_VALIDATE_JOB,
                                   IPP_OP_CANCEL_JOB, IPP_OP_GET_JOB_ATTRIBUTES,
                                   IPP_OP_GET_JOBS,   IPP_OP_GET_PRINTER_ATTRIBUTES};

const char* const REFRESH_PAGE =
    "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=http://%s/\"></HEAD><BODY><P>For "
    "more printserver info please open the <A HREF=\"http://%s/\">%s</A> home page</BODY></HTML>";

// What job-description and all stand for; the IPP/1.1 part follows KW_END.
constexpr int JOB_DESCRIPTION[] = {KW_ATTRIBUTES_CHARSET,
                                   KW_ATTRIBUTES_NATURAL_LANGUAGE,
                                   KW_JOB_URI,
                                   KW_JOB_ID,
                                   KW_JOB_PRINTER_URI,
                                   KW_JOB_NAME,
                                   KW_JOB_ORIGINATING_USER_NAME,
                                   KW_JOB_STATE,
                                   KW_JOB_STATE_REASONS,
                                   KW_END,
                                   KW_TIME_AT_CREATION,
                                   KW_TIME_AT_PROCESSING,
                                   KW_TIME_AT_COMPLETED,
                                   KW_JOB_PRINTER_UP_TIME,
                                   KW_END};
// What printer-description and all stand for: the base, the IPP/1.1 part
// and the part for the subscriptions, each ended by KW_END.
constexpr int PRINTER_DESCRIPTION[] = {KW_PRINTER_URI_SUPPORTED,
                                       KW_URI_SECURITY_SUPPORTED,
                                       KW_PRINTER_NAME,
                                       KW_PRINTER_MAKE_AND_MODEL,
                                       KW_PRINTER_STATE,
                                       KW_PRINTER_STATE_REASONS,
                                       KW_OPERATIONS_SUPPORTED,
                                       KW_CHARSET_CONFIGURED,
                                       KW_CHARSET_SUPPORTED,
                                       KW_NATURAL_LANGUAGE_CONFIGURED,
                                       KW_GENERATED_NATURAL_LANGUAGE_SUPPORTED,
                                       KW_DOCUMENT_FORMAT_DEFAULT,
                                       KW_DOCUMENT_FORMAT_SUPPORTED,
                                       KW_PRINTER_IS_ACCEPTING_JOBS,
                                       KW_PDL_OVERRIDE_SUPPORTED,
                                       KW_PRINTER_UP_TIME,
                                       KW_COMPRESSION_SUPPORTED,
                                       KW_END,
                                       KW_URI_AUTHENTICATION_SUPPORTED,
                                       KW_IPP_VERSIONS_SUPPORTED,
                                       KW_QUEUED_JOB_COUNT,
                                       KW_END,
                                       KW_NOTIFY_SCHEMES_SUPPORTED,
                                       KW_NOTIFY_EVENTS_DEFAULT,
                                       KW_NOTIFY_EVENTS_SUPPORTED,
                                       KW_NOTIFY_MAX_EVENTS_SUPPORTED,
                                       KW_NOTIFY_LEASE_DURATION_DEFAULT,
                                       KW_NOTIFY_LEASE_DURATION_SUPPORTED,
                                       KW_END};

int32_t up_seconds() {
    return up_time_seconds();
}

int printer_port(const IppPrinter* p) {
    return p->lp >= 0 && p->lp < LP_COUNT ? g_params.lp[p->lp].prt_port : -1;
}

void own_address(char* out, size_t size) {
    in_addr own{g_params.ip_addr};
    if (!inet_ntop(AF_INET, &own, out, static_cast<socklen_t>(size))) text_copy(out, size, "");
}

// An additional value of the attribute written before it (no name).
void put_more_text(IppRequest* r, int tag, const char* text) {
    ipp_put_string_attr(r, tag, IPP_KEYWORD_IDS, text, nullptr);
}

// --- Job group ------------------------------------------------------------------------------

struct GroupTag {
    int tag;
    bool written = false;
};

// Writes the group tag before the first attribute of the group.
void open_group(IppRequest* r, GroupTag* g) {
    if (g->written) return;
    http_write_u8(r, static_cast<uint8_t>(g->tag));
    g->written = true;
}

void put_time(IppRequest* r, int id, int32_t seconds) {
    if (seconds < 0)
        ipp_put_attr_by_id(r, IPP_TAG_NO_VALUE, id, 0, 0);
    else
        ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, seconds, 0);
}

// The job's printer URI: the one its Print-Job named; a job that came
// another way (raw, LPD, HTTP) has none stored and gets its logical
// printer's, in the form the request's version uses.
const char* printer_uri_of(const IppRequest* r, const PrintJob* job) {
    if (job->printer_uri[0]) return job->printer_uri;
    const IppPrinter* p = ipp_printer_of_lp(job->lp);
    if (!p) p = &g_ipp_printers[0];
    return r->version == 256 ? p->http_uri : p->ipp_uri;
}

void put_job_attr(IppRequest* r, const PrintJob* job, int id, GroupTag* g);

void put_job_expansion(IppRequest* r, const PrintJob* job, GroupTag* g) {
    const int* id = JOB_DESCRIPTION;
    for (; *id != KW_END; ++id) put_job_attr(r, job, *id, g);
    if (r->version == 256) return;
    for (++id; *id != KW_END; ++id) put_job_attr(r, job, *id, g);
}

// The job-state-reasons of a job: it ended aborted, or canceled on request;
// a job canceled otherwise (its printer went away) has none to give; any
// other job is outgoing, as before and once completed.
int job_reason_keyword(const PrintJob* job) {
    if (job->state == JOB_ABORTED) return KW_ABORTED_BY_SYSTEM;
    if (job->state == JOB_CANCELED) return job->cancel_asked ? KW_JOB_CANCELED_BY_USER : KW_NONE;
    return KW_JOB_OUTGOING;
}

void put_job_attr(IppRequest* r, const PrintJob* job, int id, GroupTag* g) {
    if (id == KW_JOB_DESCRIPTION || id == KW_ALL) {
        put_job_expansion(r, job, g);
        return;
    }
    switch (id) {
        case KW_ATTRIBUTES_CHARSET:
        case KW_ATTRIBUTES_NATURAL_LANGUAGE:
        case KW_JOB_URI:
        case KW_JOB_ID:
        case KW_JOB_PRINTER_URI:
        case KW_JOB_NAME:
        case KW_JOB_ORIGINATING_USER_NAME:
        case KW_JOB_STATE:
        case KW_JOB_STATE_REASONS:
        case KW_TIME_AT_CREATION:
        case KW_TIME_AT_PROCESSING:
        case KW_TIME_AT_COMPLETED:
        case KW_JOB_PRINTER_UP_TIME:
        case KW_JOB_MEDIA_SHEETS_COMPLETED:
            open_group(r, g);
            break;
        default:
            return;  // not a job attribute: nothing, and no group tag for it
    }
    switch (id) {
        case KW_ATTRIBUTES_CHARSET:
            ipp_put_keyword_attr(r, IPP_TAG_CHARSET, id, r->charset);
            break;
        case KW_ATTRIBUTES_NATURAL_LANGUAGE:
            ipp_put_keyword_attr(r, IPP_TAG_LANGUAGE, id, KW_EN_US);
            break;
        case KW_JOB_URI: {
            char uri[IPP_URI_SIZE + 16];
            snprintf(uri, sizeof uri, "%s/job%d", printer_uri_of(r, job), job->id);
            ipp_put_string_attr(r, IPP_TAG_URI, id, uri, nullptr);
            break;
        }
        case KW_JOB_ID:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, job->id, 0);
            break;
        case KW_JOB_PRINTER_URI:
            ipp_put_string_attr(r, IPP_TAG_URI, id, printer_uri_of(r, job), nullptr);
            break;
        case KW_JOB_NAME:
            ipp_put_string_attr(r, IPP_TAG_NAME, id, job->name, nullptr);
            break;
        case KW_JOB_ORIGINATING_USER_NAME:
            ipp_put_string_attr(r, IPP_TAG_NAME, id, job->user, nullptr);
            break;
        case KW_JOB_STATE:
            ipp_put_attr_by_id(r, IPP_TAG_ENUM, id, job->state, 0);
            break;
        case KW_JOB_STATE_REASONS:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, job_reason_keyword(job));
            break;
        case KW_TIME_AT_CREATION:
            put_time(r, id, job->created);
            break;
        case KW_TIME_AT_PROCESSING:
            put_time(r, id, job->processing);
            break;
        case KW_TIME_AT_COMPLETED:
            put_time(r, id, job->completed);
            break;
        case KW_JOB_PRINTER_UP_TIME:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, up_seconds(), 0);
            break;
        case KW_JOB_MEDIA_SHEETS_COMPLETED:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, job->pages > 0 ? job->pages : -2, 0);
            break;
        default:
            break;
    }
}

void ipp_put_job_group(IppRequest* r, const PrintJob* job) {
    if (!job || job->state < JOB_PENDING) return;
    GroupTag g{IPP_TAG_JOB};
    if (r->requested_count == 0) {
        put_job_attr(r, job, KW_JOB_DESCRIPTION, &g);
        return;
    }
    for (int i = 0; i < r->requested_count; ++i) put_job_attr(r, job, r->requested[i], &g);
}

void put_jobs(IppRequest* r) {
    // Without requested-attributes Get-Jobs names each job by its URI and id.
    if (r->requested_count == 0) {
        attr_list_push(r, KW_JOB_URI);
        attr_list_push(r, KW_JOB_ID);
    }
    Node* head = job_list();
    int visited = 0;
    for (Node* n = head->next; n != head && visited < r->limit; n = n->next, ++visited) {
        const PrintJob* job = job_of(n);
        if (r->my_jobs && strcmp(job->user, r->user_name) != 0) continue;
        if (!ipp_job_shown(job)) continue;
        bool finished = job->state >= JOB_CANCELED && job->state <= JOB_COMPLETED;
        if (finished != (r->which_completed != 0)) continue;
        ipp_put_job_group(r, job);
    }
}

// --- Printer group --------------------------------------------------------------------------

bool printer_expansion(int id) {
    return id == KW_PRINTER_DESCRIPTION || id == KW_ALL;
}

void put_printer_attr(IppRequest* r, int id);

void put_printer_expansion(IppRequest* r) {
    const int* id = PRINTER_DESCRIPTION;
    for (; *id != KW_END; ++id) put_printer_attr(r, *id);
    ++id;
    for (; *id != KW_END; ++id)
        if (r->version != 256) put_printer_attr(r, *id);
    ++id;
    for (; *id != KW_END; ++id)
        if (g_ipp_subscriptions_on) put_printer_attr(r, *id);
}

void put_printer_attr(IppRequest* r, int id) {
    if (printer_expansion(id)) {
        put_printer_expansion(r);
        return;
    }
    if (!ipp_printer_attr_supported(r, id)) return;
    const IppPrinter* p = r->printer;
    switch (id) {
        case KW_PRINTER_URI_SUPPORTED:
            ipp_put_string_attr(r, IPP_TAG_URI, id, r->version == 256 ? p->http_uri : p->ipp_uri,
                                nullptr);
            break;
        case KW_URI_SECURITY_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, KW_TLS);
            break;
        case KW_URI_AUTHENTICATION_SUPPORTED:
        case KW_COMPRESSION_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, KW_NONE);
            break;
        case KW_PRINTER_NAME:
            ipp_put_string_attr(r, IPP_TAG_NAME, id, ipp_printer_model(p), nullptr);
            break;
        case KW_PRINTER_INFO:
            ipp_put_string_attr(r, IPP_TAG_NAME, id, ipp_printer_info(p), nullptr);
            break;
        case KW_PRINTER_MAKE_AND_MODEL: {
            char text[MAKE_AND_MODEL_SIZE];
            if (ipp_make_and_model(p, text, sizeof text))
                ipp_put_string_attr(r, IPP_TAG_TEXT, id, text, nullptr);
            break;
        }
        case KW_PRINTER_STATE:
            ipp_put_attr_by_id(r, IPP_TAG_ENUM, id, p->state, 0);
            break;
        case KW_PRINTER_STATE_REASONS:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, p->reason);
            break;
        case KW_IPP_VERSIONS_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, KW_VERSION_1_0);
            put_more_text(r, IPP_TAG_KEYWORD, ipp_keyword(KW_VERSION_1_1));
            break;
        case KW_OPERATIONS_SUPPORTED: {
            const char* name = ipp_keyword(id);
            int length = static_cast<int>(strlen(name));
            for (const int* o = g_ipp_operations; *o != IPP_OP_LIST_END; ++o, length = 0)
                ipp_put_value_attr(r, IPP_TAG_ENUM, name, length, *o, 0);
            break;
        }
        case KW_CHARSET_CONFIGURED:
            ipp_put_keyword_attr(r, IPP_TAG_CHARSET, id, KW_UTF_8);
            break;
        case KW_CHARSET_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_CHARSET, id, g_ipp_charsets[0]);
            break;
        case KW_NATURAL_LANGUAGE_CONFIGURED:
        case KW_GENERATED_NATURAL_LANGUAGE_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_LANGUAGE, id, KW_EN_US);
            break;
        case KW_DOCUMENT_FORMAT_DEFAULT:
            ipp_put_keyword_attr(r, IPP_TAG_MIME, id, KW_APPLICATION_OCTET_STREAM);
            break;
        case KW_DOCUMENT_FORMAT_SUPPORTED: {
            ipp_put_keyword_attr(r, IPP_TAG_MIME, id, KW_TEXT_PLAIN);
            for (int mime : {KW_APPLICATION_OCTET_STREAM, KW_APPLICATION_POSTSCRIPT,
                             KW_APPLICATION_PCL, KW_APPLICATION_PCLXL})
                if (ipp_format_supported(p, mime))
                    put_more_text(r, IPP_TAG_MIME, ipp_keyword(mime));
            break;
        }
        case KW_PRINTER_IS_ACCEPTING_JOBS:
            ipp_put_attr_by_id(r, IPP_TAG_BOOLEAN, id, r->client_allowed ? 1 : 0, 0);
            if (!r->client_allowed)
                ipp_put_string_attr(r, IPP_TAG_TEXT, KW_PRINTER_MESSAGE_FROM_OPERATOR,
                                    ipp_message(IPP_MSG_NOT_PERMITTED), nullptr);
            break;
        case KW_QUEUED_JOB_COUNT:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, 0, 0);
            break;
        case KW_PDL_OVERRIDE_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, KW_NOT_ATTEMPTED);
            break;
        case KW_PRINTER_UP_TIME:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, up_seconds(), 0);
            break;
        case KW_NOTIFY_SCHEMES_SUPPORTED:
            ipp_put_keyword_attr(r, IPP_TAG_URI_SCHEME, id, KW_MAILTO);
            break;
        case KW_NOTIFY_EVENTS_DEFAULT:
            ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, KW_PRINTER_STATE_CHANGED);
            put_more_text(r, IPP_TAG_KEYWORD, ipp_keyword(KW_JOB_STATE_CHANGED));
            break;
        case KW_NOTIFY_EVENTS_SUPPORTED: {
            bool first = true;
            for (int e : {KW_PRINTER_STATE_CHANGED, KW_PRINTER_STOPPED, KW_JOB_STATE_CHANGED,
                          KW_JOB_CREATED, KW_JOB_COMPLETED, KW_JOB_STOPPED}) {
                if (first)
                    ipp_put_keyword_attr(r, IPP_TAG_KEYWORD, id, e);
                else
                    put_more_text(r, IPP_TAG_KEYWORD, ipp_keyword(e));
                first = false;
            }
            break;
        }
        case KW_NOTIFY_MAX_EVENTS_SUPPORTED:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, IPP_SUB_EVENTS_MAX, 0);
            break;
        case KW_NOTIFY_LEASE_DURATION_DEFAULT:
            ipp_put_attr_by_id(r, IPP_TAG_INTEGER, id, 0, 0);
            break;
        case KW_NOTIFY_LEASE_DURATION_SUPPORTED:
            ipp_put_attr_by_id(r, IPP_TAG_RANGE, id, 0, 67108863);
            break;
        default:
            break;
    }
}

bool any_printer_attr(const IppRequest* r) {
    if (r->requested_count == 0) return true;
    for (int i = 0; i < r->requested_count; ++i)
        if (ipp_printer_attr_supported(r, r->requested[i])) return true;
    return false;
}

void put_printer_group(IppRequest* r) {
    if (!r->printer || !any_printer_attr(r)) return;
    ipp_printer_refresh(r->printer);
    http_write_u8(r, IPP_TAG_PRINTER);
    if (r->requested_count == 0) {
        put_printer_expansion(r);
        return;
    }
    for (int i = 0; i < r->requested_count; ++i) put_printer_attr(r, r->requested[i]);
}

}  // namespace

// --- Response -------------------------------------------------------------------------------

void ipp_write_response(IppRequest* r) {
    http_write_u16(r, r->version == 256 ? IPP_VERSION_1_0 : IPP_VERSION_1_1);
    http_write_u16(r, static_cast<uint16_t>(r->status));
    http_write_u32(r, r->request_id);
    http_write_u8(r, IPP_TAG_OPERATION);
    ipp_put_keyword_attr(r, IPP_TAG_CHARSET, KW_ATTRIBUTES_CHARSET, r->charset);
    ipp_put_keyword_attr(r, IPP_TAG_LANGUAGE, KW_ATTRIBUTES_NATURAL_LANGUAGE, KW_EN_US);
    if (r->status == IPP_FORBIDDEN)
        ipp_put_string_attr(r, IPP_TAG_TEXT, KW_STATUS_MESSAGE, ipp_message(IPP_MSG_NOT_PERMITTED),
                            nullptr);
    if (r->status == IPP_OK_SUBSTITUTED || r->status == IPP_OK_CONFLICTING ||
        r->status == IPP_ATTRIBUTES_NOT_SUPPORTED || r->status == IPP_CONFLICTING)
        ipp_put_unsupported_group(r);
    if (r->status <= 5) {
        switch (r->operation) {
            case IPP_OP_PRINT_JOB:
                for (int id : {KW_JOB_URI, KW_JOB_ID, KW_JOB_STATE, KW_JOB_STATE_REASONS,
                               KW_JOB_MEDIA_SHEETS_COMPLETED})
                    attr_list_push(r, id);
                ipp_put_job_group(r, r->job);
                break;
            case IPP_OP_GET_JOB_ATTRIBUTES:
                ipp_put_job_group(r, r->job);
                break;
            case IPP_OP_GET_JOBS:
                put_jobs(r);
                break;
            case IPP_OP_GET_PRINTER_ATTRIBUTES:
                put_printer_group(r);
                break;
            default:
                break;
        }
        if (r->operation == IPP_OP_PRINT_JOB || r->operation == IPP_OP_VALIDATE_JOB ||
            (r->operation >= IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS &&
             r->operation <= IPP_OP_CANCEL_SUBSCRIPTION))
            ipp_put_subscription_groups(r);
    }
    http_write_u8(r, IPP_TAG_END);
}

namespace {

// --- Operations -----------------------------------------------------------------------------

// The job record taken by a parse that ends before the job starts goes back.
void give_back_job(IppRequest* r) {
    if (!r->job_taken) return;
    job_discard(r->job);
    job_release(r->job);
    r->job = nullptr;
    r->job_taken = 0;
}

// The document's bytes of view as a buffer of their own for the job.  A
// view that runs to the end of the stream's chunk takes the chunk itself
// (the stream keeps its view but no longer owns the block, and reads past
// it no more); any other view is copied.  0 without memory.
int take_view(ConnStream* s, const BufDesc& view, BufDesc* out) {
    BufDesc& held = s->buffer;
    if (held.origin != 0 && view.data >= held.data &&
        view.data + view.length == held.data + held.length) {
        *out = held;
        out->data = view.data;
        out->length = view.length;
        held.origin = 0;
        return 1;
    }
    if (!buf_alloc(out, view.length)) return 0;
    memcpy(out->data, view.data, static_cast<size_t>(view.length));
    out->length = view.length;
    return 1;
}

// How long a Print-Job's answer waits for a held or slow printer to take
// the document's last data, so that a job cut meanwhile is answered as
// failed: well under the wait of a client that only waits for the answer
// (ipptool gives up after about 60 s once all of its request is sent).
constexpr Tick IPP_ANSWER_WAIT_TICKS = 20 * TICKS_PER_SECOND;

// A spooler waits for its Print-Job's answer for as long as it takes, and
// meanwhile asks about that job on another connection from time to time
// (CUPS's ipp backend: Get-Jobs with my-jobs, then Get-Job-Attributes for
// the job, every few seconds).  Its job's answer waits for the job's end
// then, past IPP_ANSWER_WAIT_TICKS: a job accepted and cut by a restart
// afterwards would be shown canceled, and such a spooler cancels its own
// copy on seeing that, while an answer server-error-service-unavailable
// makes it send the job again.  Only a request about the job itself from
// its client's host counts (Get-Job-Attributes naming it, or Get-Jobs for
// its user): a status monitor or another queue on that host, or other hosts
// behind the same address, ask about the printer too but do not wait for
// this answer, and a client with a wait of its own (ipptool) would lose it.
// The time of the last such request is kept in the job (PrintJob::asked).

// Whether two connections come from one host; an IPv4 address and the same
// address mapped into IPv6 are one host.
bool ipp_same_host(const Connection* a, const Connection* b) {
    uint32_t a4 = 0;
    uint32_t b4 = 0;
    const int a_is4 = conn_peer_ipv4(a, &a4);
    const int b_is4 = conn_peer_ipv4(b, &b4);
    if (a_is4 || b_is4) return a_is4 && b_is4 && a4 == b4;
    if (a->remote.ss_family != AF_INET6 || b->remote.ss_family != AF_INET6) return false;
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a->remote).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b->remote).sin6_addr,
                  sizeof(in6_addr)) == 0;
}

// A request about jobs: the unfinished IPP jobs of its host that it asks
// about (the one Get-Job-Attributes names, those of the user a Get-Jobs
// with my-jobs names) note that their client still asks.  A Get-Jobs
// without my-jobs asks about every user's jobs (a status monitor, a
// printer list), not about one job of its own: it keeps no job's answer.
// A client waiting for its Print-Job asks with my-jobs.
void ipp_note_asker(const IppRequest* r) {
    const Connection* conn = r->stream ? r->stream->conn : nullptr;
    const bool by_id = r->operation == IPP_OP_GET_JOB_ATTRIBUTES;
    if (!conn || (!by_id && (r->operation != IPP_OP_GET_JOBS || !r->my_jobs))) return;
    Tick now = ticks_now();
    if (now == 0) now = 1;
    for (int i = 0; i < JOB_COUNT; ++i) {
        PrintJob* job = job_at(i);
        if (!job || job->kind != JOB_KIND_IPP || job_final(job) || !job->client ||
            job->client == conn)
            continue;
        if (by_id ? job != r->job : strcmp(job->user, r->user_name) != 0) continue;
        if (ipp_same_host(job->client, conn)) job->asked = now;
    }
}

// The Print-Job waiting for its answer, for ipp_client_still_waits.
struct IppWaitingClient {
    const PrintJob* job;
    Connection* conn;
    int64_t keep_from;
};

// The Print-Job's client still waits: its connection is there and its host
// asked about the job within the answer's bound.
int ipp_client_still_waits(void* arg) {
    const IppWaitingClient* w = static_cast<const IppWaitingClient*>(arg);
    if (!w->conn || conn_peer_gone(w->conn, w->keep_from)) return 0;
    return w->job->asked != 0 && ticks_now() - w->job->asked < IPP_ANSWER_WAIT_TICKS;
}

void ipp_op_print_job(IppRequest* r) {
    PrintJob* job = r->job;
    const IppPrinter* p = r->printer;
    ConnStream* s = r->stream;
    ipp_job_set_origin(job, r->version, r->version == 256 ? p->http_uri : p->ipp_uri, r->user_name);
    // A client that resets while it waits has given up, and so has one
    // that closes before all of its document has come: it would never see
    // the answer.  One that closes its sending side once the whole request
    // is sent still waits for it (a body without a length ends with it).
    int64_t left = http_body_left(r);
    int64_t keep_from = left < 0 ? 0 : std::max<int64_t>(0, left - s->buffer.length);
    // A job may wait for its printer for as long as the printer is busy.
    // With every job slot of the service taken it first waits for a job
    // slot, in the order the jobs came, outside the slots kept for the
    // other operations, so that those stay free to ask about the printer
    // and its jobs and to cancel the job that holds it; its place in the
    // printer's line is kept from now on.  Beyond the service's line it is
    // refused as busy (the client tries again later).
    if (service_job_waits(s->conn)) job_take_place(job);
    if (!s->conn || !service_job_begins(s->conn, keep_from) ||
        !job_wait_for_printer(job, 0, s->conn, keep_from)) {
        give_back_job(r);
        r->status = IPP_BUSY;
        // A client that is gone gets no answer: nobody would read it.
        if (s->conn && conn_peer_gone(s->conn, keep_from)) r->responded = 1;
        return;
    }
    r->job_taken = 0;  // the job runs: its record stays as history
    job_set_client(job, s->conn);
    ipp_subscriptions_activate(r, job->id);
    const int port = pump_port(job);
    DroppedAnswers answers;  // no back channel to an IPP client
    s->watched = EV_ABORT;
    BufDesc view;
    while (http_body_peek(r, &view)) {
        BufDesc chunk;
        if (!take_view(s, view, &chunk)) {
            job_abort(job);
            break;
        }
        http_body_consume(r, view.length);
        pump_drop_data(&answers, &chunk);
        if (!job_write(job, &chunk)) break;
        pump_drop_answers(&answers, port);
    }
    s->watched = 0;
    pump_drop_end(&answers, job);
    // A job that ended while its document still came (canceled, or cut by
    // the stop or a failure): the rest of the document is read and dropped,
    // so that the client, which sends the whole request before it reads,
    // gets the answer (a close with its data unread would reset the
    // connection under it).
    if (job_final(job))
        while (!http_body_complete(r) && http_body_peek(r, &view))
            http_body_consume(r, view.length);
    // A document that did not arrive whole is not printed as completed.
    if (!http_body_complete(r) && !job_final(job)) {
        printf("ippd: job %d: the document ended early, aborted\n", job->id);
        job_abort(job);
    }
    // The answer says whether the job was printed whole, so it comes once
    // the job has ended: a job cut by the stop, a restart or a failure is
    // answered with an error that makes the client send it again.  A job
    // that ended already (canceled, or cut) keeps its state: it is answered
    // before its port is given back, which may wait for a held printer.  So
    // is one whose document is all queued at a live printer that has not
    // taken it within IPP_ANSWER_WAIT_TICKS: it is accepted (processing)
    // then, before the client gives up, unless the client shows it waits
    // however long it takes (ipp_client_still_waits): then the answer waits
    // for the job's end, or for the stop.
    // Its whole request has come by now: a client that closed its sending
    // side after it still waits (none of it is left unread).
    IppWaitingClient waiting{job, s->conn, 0};
    bool ended = job_final(job) ||
                 !job_wait_printed(job, IPP_ANSWER_WAIT_TICKS, ipp_client_still_waits, &waiting);
    if (!ended) job_finish(job);
    if (job_cut(job)) {
        r->status = IPP_SERVICE_UNAVAILABLE;
        job_log_cut("ippd", job, "answered server-error-service-unavailable");
    } else if (r->status_index == ST_OK && r->status <= 0xff && !r->responded) {
        job->answered_ok = 1;
    }
    ipp_send_response(r);
    if (ended) job_finish(job);
    job_log_end("ippd", job);
}

void send_continue(IppRequest* r) {
    static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_write(r->stream, CONTINUE, static_cast<int>(sizeof CONTINUE - 1));
}

}  // namespace

// --- Printer objects ------------------------------------------------------------------------

IppPrinter* ipp_printer_of_lp(int lp) {
    return lp >= 0 && lp < IPP_PRINTERS ? &g_ipp_printers[lp] : nullptr;
}

void ipp_init() {
    ipp_tables_init();
    int n = 0;
    for (int op : BASE_OPERATIONS) g_ipp_operations[n++] = op;
    for (int op = IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS; op <= IPP_OP_CANCEL_SUBSCRIPTION; ++op)
        g_ipp_operations[n++] = op;
    g_ipp_operations[n] = IPP_OP_LIST_END;
    ipp_subscriptions_init();
    g_ipp_subscriptions_on = 1;
    for (int i = 0; i < IPP_PRINTERS; ++i) g_ipp_printers[i].lp = i;
    ipp_printers_refresh();
}

void ipp_printers_refresh() {
    char address[INET_ADDRSTRLEN];
    own_address(address, sizeof address);
    for (int i = 0; i < IPP_PRINTERS; ++i) {
        IppPrinter* p = &g_ipp_printers[i];
        p->lp = i;
        snprintf(p->http_uri, sizeof p->http_uri, "http://%s:631/ipp/lp%d", address, i + 1);
        snprintf(p->ipp_uri, sizeof p->ipp_uri, "ipp://%s/ipp/lp%d", address, i + 1);
        ipp_printer_refresh(p);
    }
}

int ipp_printer_refresh(IppPrinter* p) {
    ipp_printer_state_from_status(p, port_status(printer_port(p)));
    if (p->state == IPP_STATE_IDLE && !lp_port_free(p->lp)) p->state = IPP_STATE_PROCESSING;
    return p->state;
}

void ipp_printer_state_from_status(IppPrinter* p, uint32_t status) {
    // Toner low alone is a warning on an idle printer; beside an error it
    // neither clears the stop nor replaces the error's reason.
    if (status == 0 || status == STATUS_TONER_LOW) {
        p->state = IPP_STATE_IDLE;
        p->reason = status == 0 ? KW_NONE : KW_TONER_LOW_WARNING;
        return;
    }
    p->state = IPP_STATE_STOPPED;
    p->reason = KW_OTHER;
    if (status & STATUS_PAPER) p->reason = KW_MEDIA_EMPTY_ERROR;
    if (status & STATUS_TONER_EMPTY) p->reason = KW_TONER_EMPTY_ERROR;
    if (status & STATUS_COVER_OPEN) p->reason = KW_COVER_OPEN_ERROR;
    if (p->reason == KW_OTHER && (g_product.hw_project == 298 || g_product.hw_project == 314) &&
        status == STATUS_PAUSED)
        p->reason = KW_PAUSED_ERROR;
}

int ipp_printer_port(const IppPrinter* p) {
    return printer_port(p);
}

void ipp_printers_on_status(int port, uint32_t status) {
    for (IppPrinter& p : g_ipp_printers)
        if (printer_port(&p) == port) ipp_printer_state_from_status(&p, status);
}

bool ipp_job_shown(const PrintJob* job) {
    return job && !(job->kind == JOB_KIND_IPP && !job->answered_ok && job_cut(job));
}

void ipp_job_set_origin(PrintJob* job, int version, const char* printer_uri, const char* user) {
    job->ipp_version = version;
    job->kind = JOB_KIND_IPP;
    text_copy(job->printer_uri, sizeof job->printer_uri, printer_uri);
    job_set_user(job, user);
}

int ipp_cmdset_has(const IppPrinter* p, const char* pattern) {
    return text_find_nocase(port_cmd(printer_port(p)), pattern) >= 0;
}

int ipp_make_and_model(const IppPrinter* p, char* out, int size) {
    const char* maker = port_maker(printer_port(p));
    const char* model = port_model(printer_port(p));
    out[0] = '\0';
    if (!maker[0]) return 0;
    int n = strcmp(maker, "Hewlett-Packard") == 0
                ? snprintf(out, static_cast<size_t>(size), "%s", model)
                : snprintf(out, static_cast<size_t>(size), "%s %s", maker, model);
    if (n < 0 || n >= size) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

const char* ipp_printer_model(const IppPrinter* p) {
    return port_model(printer_port(p));
}

const char* ipp_printer_info(const IppPrinter* p) {
    const char* text = port_pjl_status(printer_port(p));
    return text && text[0] ? text : nullptr;
}

int ipp_format_supported(const IppPrinter* p, int mime) {
    switch (mime) {
        case KW_TEXT_PLAIN:
        case KW_APPLICATION_OCTET_STREAM:
            return 1;
        case KW_APPLICATION_POSTSCRIPT:
            return ipp_cmdset_has(p, "POSTSCRIPT");
        case KW_APPLICATION_PCL:
            return ipp_cmdset_has(p, "PCL");
        case KW_APPLICATION_PCLXL:
            return ipp_cmdset_has(p, "PCLXL");
        default:
            return 0;
    }
}

int ipp_printer_attr_supported(const IppRequest* r, int id) {
    switch (id) {
        case KW_PRINTER_DESCRIPTION:
        case KW_ALL:
        case KW_PRINTER_URI_SUPPORTED:
        case KW_URI_SECURITY_SUPPORTED:
        case KW_URI_AUTHENTICATION_SUPPORTED:
        case KW_PRINTER_NAME:
        case KW_PRINTER_STATE:
        case KW_PRINTER_STATE_REASONS:
        case KW_IPP_VERSIONS_SUPPORTED:
        case KW_OPERATIONS_SUPPORTED:
        case KW_CHARSET_CONFIGURED:
        case KW_CHARSET_SUPPORTED:
        case KW_NATURAL_LANGUAGE_CONFIGURED:
        case KW_GENERATED_NATURAL_LANGUAGE_SUPPORTED:
        case KW_DOCUMENT_FORMAT_DEFAULT:
        case KW_DOCUMENT_FORMAT_SUPPORTED:
        case KW_PRINTER_IS_ACCEPTING_JOBS:
        case KW_QUEUED_JOB_COUNT:
        case KW_PDL_OVERRIDE_SUPPORTED:
        case KW_PRINTER_UP_TIME:
        case KW_COMPRESSION_SUPPORTED:
            return 1;
        case KW_NOTIFY_SCHEMES_SUPPORTED:
        case KW_NOTIFY_EVENTS_DEFAULT:
        case KW_NOTIFY_EVENTS_SUPPORTED:
        case KW_NOTIFY_MAX_EVENTS_SUPPORTED:
        case KW_NOTIFY_LEASE_DURATION_DEFAULT:
        case KW_NOTIFY_LEASE_DURATION_SUPPORTED:
            return g_ipp_subscriptions_on;
        case KW_PRINTER_INFO:
            return r->printer && ipp_printer_info(r->printer) ? 1 : 0;
        case KW_PRINTER_MAKE_AND_MODEL: {
            char text[MAKE_AND_MODEL_SIZE];
            return r->printer && ipp_make_and_model(r->printer, text, sizeof text);
        }
        default:
            return 0;
    }
}

// --- Connections ----------------------------------------------------------------------------

void ippd_task(intptr_t connection, intptr_t) {
    auto* conn = reinterpret_cast<Connection*>(connection);
    ipp_printers_refresh();
    IppRequest* r = ipp_request_alloc();
    if (r == &g_ipp_error_request) {
        conn_free(conn);
        task_exit();
    }
    // A client gone without a word would otherwise hold this task for ever
    // while no read time-out is set.
    conn_keepalive(conn);
    ConnStream s;
    stream_init(&s);
    stream_attach(&s, conn, nullptr);
    s.timeout = static_cast<int32_t>(g_params.job_rcvtmout) * TICKS_PER_SECOND;
    s.deadline = ticks_now() + SERVICE_HEAD_TICKS;
    // ipps without a port means 631: a client that opens with a TLS
    // handshake gets TLS at once; plain HTTP (which may ask for the switch
    // with Upgrade) is read as ever.
    if (stream_accept_tls_first(&s) >= 0) {
        http_connection_init(r, &s);
        r->on_request_line = ipp_http_target;
        r->allow = HTTP_ALLOW_IPP;
        ipp_serve_next(r);
    }
    stream_close(&s);
    ipp_request_free(r);
    task_exit();
}

namespace {

// OPTIONS names the methods of an IPP path; it carries no IPP request, and
// none is waited for.
void answer_options(IppRequest* r) {
    r->responded = 1;
    ConnStream* s = r->stream;
    if (stream_spool_write(s, "", 0) < 0) return;
    const long start = stream_spool_seek(s, 0, SEEK_END);
    r->allow = HTTP_ALLOW_IPP;
    http_status_line(r, ST_OK);
    http_allow_line(r);
    http_header_line(r, HDR_CONTENT_LENGTH, 0);
    http_header_line(r, HDR_CONNECTION, TOK_CLOSE);
    http_headers_end(r);
    stream_spool_flush(s, start);
}

}  // namespace

void ipp_serve_next(IppRequest* r) {
    // Until a request line says otherwise: a method that is not served.
    r->status_index = ST_NOT_ALLOWED;
    http_request_parse(r, "ipp/lp1");
    ConnStream* s = r->stream;
    // A connection that ended before its request head was whole (a client
    // that only probes the port, connecting and closing) is sent nothing, as
    // the web server does: an answer would go to a closed socket.
    if (s->end && s->buffer.length <= 0) {
        s->deadline = 0;
        r->responded = 1;
        return;
    }
    // An IPP request begins once its operation and attributes are read
    // (ipp_dispatch), which a client sends with the head: until then, and
    // within the head bound, its connection may give its slot to a waiting
    // client, so that clients that send a head and part of a request and
    // then nothing cannot hold the slots.  Any other request begins here.
    if (r->status_index != ST_OK || r->method != HTTP_POST || r->bad_request) {
        s->deadline = 0;
        service_request_begins(s->conn);
    }
    if (r->bad_request && r->status_index == ST_OK) r->status_index = ST_BAD_REQUEST;
    if (r->status_index == ST_OK && r->method == HTTP_OPTIONS) {
        answer_options(r);
        return;
    }
    if (r->status_index == ST_OK) {
        r->client_allowed = ipaccess_check_peer(r->stream->conn) ? 1 : 0;
        ipp_dispatch(r);
    }
    ipp_send_response(r);
}

int ipp_serve_http(const HttpConnection* wc, int printer) {
    IppRequest* r = ipp_request_alloc();
    if (r == &g_ipp_error_request) return 0;
    // The request over the web connection: its parsed head and its stream.
    static_cast<HttpConnection&>(*r) = static_cast<const HttpConnection&>(*wc);
    r->target_kind = IPP_TARGET_PRINTER;
    r->target_number = printer;
    r->status_index =
        wc->method == HTTP_POST || wc->method == HTTP_OPTIONS ? ST_OK : ST_NOT_ALLOWED;
    if (r->bad_request && r->status_index == ST_OK) r->status_index = ST_BAD_REQUEST;
    if (r->status_index == ST_OK && r->method == HTTP_OPTIONS) {
        answer_options(r);
    } else {
        if (r->status_index == ST_OK) {
            r->client_allowed = ipaccess_check_peer(r->stream->conn) ? 1 : 0;
            ipp_dispatch(r);
        }
        ipp_send_response(r);
    }
    ipp_request_free(r);  // the web connection keeps its stream
    return 1;
}

void ipp_dispatch(IppRequest* r) {
    ipp_request_reset(r);
    if (r->expect_continue) send_continue(r);
    int parsed = ipp_parse_request(r);
    r->stream->deadline = 0;
    service_request_begins(r->stream->conn);
    if (!parsed) {
        give_back_job(r);
        return;
    }
    ipp_note_asker(r);
    switch (r->operation) {
        case IPP_OP_PRINT_JOB:
            ipp_op_print_job(r);
            break;
        case IPP_OP_CANCEL_JOB:
            job_cancel_asked(r->job);
            break;
        case IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS:
        case IPP_OP_CREATE_JOB_SUBSCRIPTIONS:
        case IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES:
        case IPP_OP_GET_SUBSCRIPTIONS:
        case IPP_OP_RENEW_SUBSCRIPTION:
        case IPP_OP_CANCEL_SUBSCRIPTION:
            ipp_op_subscription(r);
            break;
        default:
            break;  // the other operations answer with the response
    }
}

void ipp_send_response(IppRequest* r) {
    if (r->responded) return;
    r->responded = 1;
    ConnStream* s = r->stream;
    if (stream_spool_write(s, "", 0) < 0) return;
    const long start = stream_spool_seek(s, 0, SEEK_END);
    long body = -1;
    if (r->status_index == ST_OK) {
        ipp_write_response(r);
        body = stream_spool_seek(s, 0, SEEK_END) - start;
    } else if (r->status_index == ST_NOT_ALLOWED && r->method != HTTP_HEAD) {
        char address[INET_ADDRSTRLEN];
        own_address(address, sizeof address);
        stream_spool_printf(s, REFRESH_PAGE, address, address, address);
    }
    const long head = stream_spool_seek(s, 0, SEEK_END);
    const bool page = r->status_index == ST_NOT_ALLOWED;
    http_status_line(r, page ? ST_OK : r->status_index);
    http_header_line(r, HDR_PRAGMA, TOK_NO_CACHE);
    http_header_line(r, HDR_CONNECTION, TOK_CLOSE);
    if (body >= 0) http_header_line(r, HDR_CONTENT_LENGTH, static_cast<int>(body));
    if (r->status_index == ST_OK || page)
        http_header_line(r, HDR_CONTENT_TYPE, page ? TOK_TEXT_HTML : TOK_APPLICATION_IPP);
    http_headers_end(r);
    // The head was written after the body, to know its length: it goes first.
    stream_spool_flush(s, head);
    stream_spool_flush(s, start);
}
