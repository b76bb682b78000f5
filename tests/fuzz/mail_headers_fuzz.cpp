// A mail message as the server sends it after RETR: unstuffing, the header
// blocks with content type, transfer encoding, boundary push and the
// subject grammar, the first part's text lines and the skip from part to
// part.  The message is read twice: once whole, once over a connection whose
// server sent it in three pieces (the input's first two bytes give the
// lengths of the first two), and both reads must agree.
#include <cstring>
#include <string>

#include "services/mail/commands.h"
#include "services/mail/mail.h"
#include "services/mail/mime.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"

namespace {

// Reads the message from the link and says what was found.
std::string read_message(MailSession* s, MailLink* link, int32_t size) {
    MailReader reader;
    reader.link = link;
    mail_message_reset(s);
    MailMessage m;
    mail_message_init(&m, s, 1, size);
    m.reader = &reader;
    std::string found;
    int blocks = 0;
    if (mail_parse_headers(&m)) {
        ++blocks;
        FUZZ_CHECK(m.printer >= 0 && m.printer <= 4);
        found += std::to_string(m.command) + "|" + std::to_string(m.printer) + "|";
        // The first part's lines as the settings read them.
        if (m.content_type == MAIL_TYPE_TEXT) {
            for (int n; (n = mail_text_line(&m)) >= 0;) {
                FUZZ_CHECK(n < MAIL_LINE_SIZE && s->line[n] == '\0');
                found.append(s->line, static_cast<size_t>(n)) += "\n";
                if (s->line[0] == '.' || s->line[0] == '-') break;
            }
        }
        while (mime_skip_to_boundary(&m) && mail_parse_headers(&m)) {
            ++blocks;
            found += std::to_string(m.content_type) + "," + std::to_string(m.encoding) + "|";
        }
    }
    FUZZ_CHECK(s->mime.level >= -1 && s->mime.level < MIME_LEVELS);
    for (int i = 0; i <= s->mime.level; ++i) {
        FUZZ_CHECK(s->mime.length[i] >= 2 && s->mime.length[i] < MIME_BOUNDARY_SIZE &&
                   strlen(s->mime.boundary[i]) == s->mime.length[i]);
        found += std::string(s->mime.boundary[i]) + "|";
    }
    FUZZ_CHECK(strlen(s->from) < MAIL_TEXT_SIZE && strlen(s->subject) < MAIL_TEXT_SIZE &&
               strlen(s->date) < MAIL_TEXT_SIZE && strlen(s->attachment) < MAIL_TEXT_SIZE);
    FUZZ_CHECK(strlen(s->line) < MAIL_LINE_SIZE);
    found += std::string(s->from) + "|" + s->subject + "|" + s->date + "|" + s->attachment + "|" +
             std::to_string(blocks) + "|" + std::to_string(mail_reader_drain(&reader));
    buf_release(&reader.data);
    // What followed the end line is the next reply's, whether it came with
    // the message's last piece or after it.
    found += "|" + std::string(reinterpret_cast<const char*>(link->pending.data),
                               static_cast<size_t>(std::max(link->pending.length, 0)));
    buf_release(&link->pending);
    link->pending = BufDesc{};
    for (BufDesc more; mail_recv(link, &more, 0); buf_release(&more))
        found.append(reinterpret_cast<const char*>(more.data), static_cast<size_t>(more.length));
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    static MailSession* s = new MailSession;
    MailLink& link = s->pop3;
    const uint8_t* text = data + 2;
    size_t length = size - 2;

    BufDesc raw;
    FUZZ_CHECK(buf_alloc(&raw, static_cast<int32_t>(length) + 1));
    if (length) memcpy(raw.data, text, length);
    raw.length = static_cast<int32_t>(length);
    link.pending = raw;  // no connection: the data ends with these bytes
    std::string whole = read_message(s, &link, static_cast<int32_t>(length));

    const size_t cuts[2] = {data[0], data[1]};
    link.conn = fuzz_peer_conn_pieces(text, length, cuts, 2);
    std::string pieces = read_message(s, &link, static_cast<int32_t>(length));
    conn_free(link.conn);
    link.conn = nullptr;
    FUZZ_CHECK(whole == pieces);
    return 0;
}
