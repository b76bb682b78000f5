// The POP3 client's readers of server bytes: the greeting's timestamp
// through apop_digest, the STAT answer, and the LIST answer through
// pop3_list_parse, over a link whose server sent the input and closed.
#include <cstring>

#include "services/mail/mail.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static Pop3List list;
    MailSession& m = g_mail;
    m.list = &list;
    MailLink& link = m.pop3;
    link.conn = fuzz_peer_conn(data, size);

    int n = mail_read_line(&link, nullptr);
    if (n >= 0) {
        FUZZ_CHECK(n < MAIL_LINE_SIZE && strlen(m.line) < MAIL_LINE_SIZE);
        char digest[35];
        if (apop_digest(m.line, "secret", digest)) {
            FUZZ_CHECK(strlen(digest) == 34 && strcmp(digest + 32, "\r\n") == 0);
            for (int i = 0; i < 32; ++i) FUZZ_CHECK(strchr("0123456789abcdef", digest[i]));
        }
    }
    n = mail_read_line(&link, nullptr);
    if (n >= 0) {
        int32_t count = -1, total = -1;
        if (pop3_stat_parse(m.line, &count, &total)) FUZZ_CHECK(count >= 0 && total >= 0);
    }
    if (pop3_list_parse(&m, &link)) {
        FUZZ_CHECK(list.count >= 0 && list.count <= POP3_LIST_MAX);
        for (int i = 0; i < list.count; ++i) {
            const Pop3Entry& e = list.entries[(list.read + i) % POP3_LIST_MAX];
            FUZZ_CHECK(e.number >= 0 && e.size > 0);
        }
    }
    // Whatever followed the list is left for the next command.
    while (mail_read_line(&link, nullptr) >= 0) {
    }
    conn_free(link.conn);
    link.conn = nullptr;
    buf_release(&link.pending);
    link.pending = BufDesc{};
    m.list = nullptr;
    return 0;
}
