// The IPP server: each logical printer lp1..lp8 is an IPP printer at
// "ipp/lp<n>" (TCP 631, task "ippd", and the web server's port), whose state
// follows its port's status word.  It carries out Print-Job, Validate-Job,
// Cancel-Job, Get-Job-Attributes, Get-Jobs and Get-Printer-Attributes over
// the message layer of services/ipp/message.*, one request per connection.
//
// Task only: ippd_task, ipp_serve_next, ipp_serve_http, ipp_dispatch and
// the operations.  Anywhere (they never wait): ipp_init, the printer
// objects, their states and the device-ID queries.
#pragma once

#include <cstdint>

#include "services/ipp/message.h"

struct Connection;
struct HttpConnection;

constexpr int IPP_PRINTERS = 8;
constexpr int IPP_STATE_IDLE = 3;
constexpr int IPP_STATE_PROCESSING = 4;
constexpr int IPP_STATE_STOPPED = 5;
constexpr int IPP_URI_SIZE = 64;

struct IppPrinter {
    int32_t lp = 0;  // logical printer index 0..7
    int32_t state = IPP_STATE_IDLE;
    int32_t reason = KW_NONE;  // printer-state-reasons keyword id
    char http_uri[IPP_URI_SIZE] = {};
    char ipp_uri[IPP_URI_SIZE] = {};
};
extern IppPrinter g_ipp_printers[IPP_PRINTERS];

// --- Anywhere ---------------------------------------------------------------------------
// Start-up (the network start): the tables, operations-supported, the
// printer objects, and the subscriptions' notifier and job listener.
void ipp_init();
IppPrinter* ipp_printer_of_lp(int lp);  // null outside 0..7
// The port (0..7) of the printer's logical printer, -1 for none.
int ipp_printer_port(const IppPrinter* printer);
// The URIs from the device's address and every printer's state.
void ipp_printers_refresh();
int ipp_printer_refresh(IppPrinter* printer);
// State and reason from a printer status word.
void ipp_printer_state_from_status(IppPrinter* printer, uint32_t status);
// A status change of a port: every printer on that port follows it.
void ipp_printers_on_status(int port, uint32_t status);
void ipp_job_set_origin(PrintJob* job, int version, const char* printer_uri, const char* user);
// Whether IPP shows the job.  A Print-Job cut before it was answered as
// taken (the stop, a restart or a failure: its answer is an error) made no
// job as far as its client knows, so IPP shows none under its id (Get-Jobs
// leaves it out, a request naming it is answered client-error-not-found);
// the web's job list and the log keep it.
bool ipp_job_shown(const PrintJob* job);

// Device-ID queries for the printer's port.
int ipp_cmdset_has(const IppPrinter* printer, const char* pattern);
// Into out (128 bytes): 1 when there is a text.
int ipp_make_and_model(const IppPrinter* printer, char* out, int size);
const char* ipp_printer_model(const IppPrinter* printer);
const char* ipp_printer_info(const IppPrinter* printer);  // null when empty
int ipp_format_supported(const IppPrinter* printer, int mime_id);
int ipp_printer_attr_supported(const IppRequest* r, int id);

// --- Task only ------------------------------------------------------------------------------
// Task "ippd": arg1 is the accepted Connection*.
void ippd_task(intptr_t connection, intptr_t unused);
void ipp_serve_next(IppRequest* r);
// A request that came to the web server on ipp/lp<printer+1> (its parsed head
// and its stream, which the web connection keeps): 1 when it was
// answered (always).
int ipp_serve_http(const HttpConnection* wc, int printer);
void ipp_dispatch(IppRequest* r);
// The IPP response body of a request, to the stream's spool.
void ipp_write_response(IppRequest* r);
void ipp_send_response(IppRequest* r);
