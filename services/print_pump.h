// The print data pumps: they move one job's data from a client connection to
// its printer port and carry the printer's back channel (status replies, PJL
// answers) to the client at the same time.  pump_to_job runs a stream to its
// end, pump_to_job_limited a counted number of bytes, pump_direct moves
// socket data to a port device without buffers; a job whose client takes
// no answers drops them through the pump_drop functions.
//
// All of them are task only: the caller has claimed the port with job_start
// and calls job_finish afterwards.
#pragma once
#include <cstdint>
#include <cstring>

#include "core/stream.h"
#include "services/job_table.h"

struct Connection;

// Counts the PJL commands that a printer answers with a block of its own
// (INFO, INQUIRE, DINQUIRE, ECHO).  Fed a job's data it counts the
// questions; fed the back channel it counts the answers, whose first line
// repeats the command ("@PJL INFO ID\r\n...\f").  A command may span chunks.
struct PjlQuestions {
    int64_t count = 0;
    int state = 0;  // 0-3: characters of "@PJL" matched; 4: after it; 5: blanks; 6: the word
    char word[9] = {};
    int word_length = 0;

    void restart(uint8_t c) { state = c == '@' ? 1 : 0; }
    // Outside a PJL line only an "@" can start one: memchr skips to it, so
    // the data of a job costs a scan at memory speed, not a step per byte.
    // An "@" with a byte other than "P" behind it in the same chunk starts
    // nothing and is passed over here: in binary print data an "@" comes
    // every few hundred bytes, and stepping through each would cost more
    // than the scan.  (A "P" or the chunk's end goes to the steps, which
    // carry a command across chunks.)
    void feed(const uint8_t* p, int32_t n) {
        const uint8_t* end = p + (n > 0 ? n : 0);
        while (p < end) {
            if (state == 0) {
                p = static_cast<const uint8_t*>(memchr(p, '@', static_cast<size_t>(end - p)));
                if (!p) return;
                if (end - p > 1 && p[1] != 'P') {
                    ++p;
                    continue;
                }
            }
            step(*p++);
        }
    }
    void step(uint8_t c);
};

// The back channel of a job whose client gets no printer answers (IPP):
// the printer's answers are consumed and dropped while the data goes out,
// and at the end the job waits, as the pumps' own tail does, for the
// answers its PJL questions are owed, so that none reaches the next job's
// client.  pump_drop_data counts the questions of a chunk before it goes
// to job_write; pump_drop_answers consumes what came; pump_drop_end waits
// for the rest of the owed answers (only when any are owed).  Task only.
struct DroppedAnswers {
    PjlQuestions asked;
    PjlQuestions answered;
};
void pump_drop_data(DroppedAnswers* d, const BufDesc* chunk);
void pump_drop_answers(DroppedAnswers* d, int port);
void pump_drop_end(DroppedAnswers* d, PrintJob* job);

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
