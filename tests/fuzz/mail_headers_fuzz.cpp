// A mail message as the server sends it after RETR: unstuffing, the header
// blocks with content type, transfer encoding, boundary push and the
// subject grammar, and the skip from part to part.
#include <cstring>

#include "services/mail.h"
#include "services/mail_commands.h"
#include "services/mail_mime.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static MailSession* s = new MailSession;
    MailLink& link = s->pop3;
    BufDesc raw;
    FUZZ_CHECK(buf_alloc(&raw, static_cast<int32_t>(size) + 1));
    if (size) memcpy(raw.data, data, size);
    raw.length = static_cast<int32_t>(size);
    link.pending = raw;  // no connection: the data ends with these bytes
    MailReader reader;
    reader.link = &link;
    mail_message_reset(s);
    MailMessage m;
    mail_message_init(&m, s, 1, static_cast<int32_t>(size));
    m.reader = &reader;
    int blocks = 0;
    if (mail_parse_headers(&m)) {
        ++blocks;
        FUZZ_CHECK(m.printer >= 0 && m.printer <= 4);
        while (mime_skip_to_boundary(&m) && mail_parse_headers(&m)) ++blocks;
    }
    FUZZ_CHECK(s->mime.level >= -1 && s->mime.level < MIME_LEVELS);
    for (int i = 0; i <= s->mime.level; ++i)
        FUZZ_CHECK(s->mime.length[i] >= 2 && s->mime.length[i] < MIME_BOUNDARY_SIZE &&
                   strlen(s->mime.boundary[i]) == s->mime.length[i]);
    FUZZ_CHECK(strlen(s->from) < MAIL_TEXT_SIZE && strlen(s->subject) < MAIL_TEXT_SIZE &&
               strlen(s->date) < MAIL_TEXT_SIZE && strlen(s->attachment) < MAIL_TEXT_SIZE);
    FUZZ_CHECK(strlen(s->line) < MAIL_LINE_SIZE);
    mail_reader_drain(&reader);
    buf_release(&reader.data);
    buf_release(&link.pending);
    link.pending = BufDesc{};
    (void)blocks;
    return 0;
}
