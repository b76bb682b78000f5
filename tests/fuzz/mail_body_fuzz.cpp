// The mail body decoders: the Base64 decoder and the body filter, for each
// command and encoding, over a body split at points the input chooses.  The
// bytes of a part must not depend on how the message was cut into chunks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "services/mail/commands.h"
#include "services/mail/mail.h"
#include "services/mail/mime.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The command comes from data[0] % 4.
const uint8_t COMMANDS[] = {MAIL_CMD_PRINT, MAIL_CMD_PRINT_ATTACHMENT, MAIL_CMD_STREAM,
                            MAIL_CMD_STREAM_ATTACHMENT};
// The encoding comes from (data[0] >> 2) % 5; for example, data[0] = 0x0D gives command index 1
// and encoding index 3, which is Base64.
const int32_t ENCODINGS[] = {MAIL_ENC_NONE, MAIL_ENC_7BIT, MAIL_ENC_8BIT, MAIL_ENC_BASE64,
                             MAIL_ENC_QP};

// Both decoder states are reset so that every call starts alike. The body is fed as the chunks
// between consecutive cuts, then a last chunk up to size, and feeding stops once a decoder reports
// the end.
std::string decode(MailSession* s, const MailMessage* m, const uint8_t* body, size_t size,
                   const std::vector<size_t>& cuts) {
    s->base64 = MailBase64{};
    s->filter = MailFilter{};
    std::string out;
    size_t at = 0;
    bool ended = false;
    for (size_t i = 0; i <= cuts.size() && !ended; ++i) {
        // Equal cuts produce empty chunks, and these are still fed to the decoder.
        size_t to = i < cuts.size() ? cuts[i] : size;
        BufDesc c;
        // One extra byte lets a zero-length chunk still allocate.
        FUZZ_CHECK(buf_alloc(&c, static_cast<int32_t>(to - at) + 1));
        if (to > at) memcpy(c.data, body + at, to - at);
        c.length = static_cast<int32_t>(to - at);
        ended =
            m->encoding == MAIL_ENC_BASE64 ? mail_base64_decode(s, &c) : mail_body_filter(s, &c, m);
        FUZZ_CHECK(c.length >= 0 && c.length <= c.capacity);
        out.append(reinterpret_cast<char*>(c.data), static_cast<size_t>(c.length));
        buf_release(&c);
        at = to;
    }
    // The closing flush runs only when no chunk reported the end.
    if (!ended) {
        BufDesc c;
        mail_body_end(s, &c, m);
        out.append(reinterpret_cast<char*>(c.data), static_cast<size_t>(c.length));
        buf_release(&c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 16384) return 0;
    // The session lives across runs, and mail_message_reset clears its per-message state each
    // time.
    static MailSession* s = new MailSession;
    mail_message_reset(s);
    MailMessage m;
    mail_message_init(&m, s, 1, static_cast<int32_t>(size));
    m.command = COMMANDS[data[0] % 4];
    m.encoding = ENCODINGS[(data[0] >> 2) % 5];
    // A boundary of the length the input chooses (2..127), or none.
    if (data[1] & 0x80) {
        // The boundary length is 2 + data[1] % 126; for example, data[1] = 0x85 (133) gives 7, so
        // the boundary is 9 'b's.
        std::string value = "multipart/mixed; boundary=" + std::string(2 + data[1] % 126, 'b');
        FUZZ_CHECK(mime_push_boundary(&s->mime, value.c_str()) == 1);
    }
    // There are up to 15 cuts, and none when the body is empty.
    int pieces = data[2] % 16;
    const uint8_t* body = data + 3;
    size_t length = size - 3;
    std::vector<size_t> cuts;
    for (int i = 0; i < pieces && length > 0; ++i) {
        // For example, with length 10, i = 0 and body[0] = 3, the cut is 393 % 11 = 8; every cut
        // falls in 0..length.
        size_t cut = (body[i % length] * 131u + static_cast<size_t>(i) * 17u) % (length + 1);
        cuts.push_back(cut);
    }
    // Sorting makes the chunks run forward through the body, and duplicate cuts are kept.
    std::sort(cuts.begin(), cuts.end());
    std::string whole = decode(s, &m, body, length, {});
    std::string split = decode(s, &m, body, length, cuts);
    // The undivided body and the split body must give identical output.
    FUZZ_CHECK(whole == split);
    return 0;
}
