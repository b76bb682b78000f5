// The print data pumps: they move one job's data from a client connection to
// its printer port and carry the printer's back channel (status replies, PJL
// answers) to the client at the same time.  pump_to_job runs a stream to its
// end, pump_to_job_limited a counted number of bytes, pump_direct moves
// socket data to a port device without buffers.
//
// All of them are task only: the caller has claimed the port with job_start
// and calls job_finish afterwards.
#pragma once
#include <cstdint>

#include "core/stream.h"
#include "services/job_table.h"

struct Connection;

constexpr int PUMP_WAIT_PORT = 0x100;  // a wait word: the port index with this bit
constexpr int PUMP_READY = 0x10000;    // set in a wait word whose source is ready
constexpr uint32_t PUMP_EV_DATA = 0x4000000;
constexpr uint32_t PUMP_EV_SPACE = 0x200004;

// Waits for port data (port_word) and write space (net_word); a negative word
// is not waited for.  Returns the number of sources that became ready.
int pump_wait(int* port_word, int* net_word, Tick timeout);
int pump_to_job(ConnStream* s, PrintJob* job);
// count < 0: to the end of the stream.  after (may be null) receives the byte
// that followed the count when it came in the same chunk, or -1; bytes
// behind that byte stay in the stream.  Returns the bytes of the count that
// were not taken from the stream (0 when all were, or for count < 0).
int64_t pump_to_job_limited(ConnStream* s, PrintJob* job, int64_t count, int* after);
int pump_direct(Connection* client, Connection* device, PrintJob* job, int relay);
// The physical port of a job.
int pump_port(const PrintJob* job);
