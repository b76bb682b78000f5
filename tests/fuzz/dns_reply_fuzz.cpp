// A received datagram as the reply to a fixed A query for
// smtp.printsrv.test: the header and question checks, the owner names and
// CNAME targets through dns_read_name, and the walk along the chain.  Every
// name is also read from each position of the datagram, as a pointer could
// lead there.  Nothing may be read past the datagram, and whatever is taken
// must be a whole A record of the chain.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "net/dns.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;  // what one datagram read takes
    static uint8_t query[DNS_QUERY_MAX];
    static const int query_length =
        dns_build_query(query, sizeof query, 0x1234, "smtp.printsrv.test");
    FUZZ_CHECK(query_length > 0);
    // A copy of exactly the datagram's length, so that a read past it is seen.
    std::vector<uint8_t> reply(data, data + size);
    const int length = static_cast<int>(size);
    DnsAnswer answer{0xFFFFFFFFu, 0xFFFFFFFFu};
    if (dns_parse_reply(query, query_length, reply.data(), length, &answer)) {
        FUZZ_CHECK(answer.ttl <= 0x7FFFFFFFu);
        uint32_t a = ntohl(answer.ipv4);
        FUZZ_CHECK(a != 0 && a >> 24 != 127 && a != 0xFFFFFFFFu);
        FUZZ_CHECK(dns_reply_answers(query, query_length, reply.data(), length));
        FUZZ_CHECK(length >= query_length + 2 + 10 + 4);
    }
    for (int start = 0; start < length; ++start) {
        char name[DNS_NAME_MAX + 1];
        int pos = start;
        int n = dns_read_name(reply.data(), length, &pos, name, sizeof name);
        if (n < 0) continue;
        FUZZ_CHECK(n <= DNS_NAME_MAX && name[n] == '\0');
        FUZZ_CHECK(pos > start && pos <= length);
    }
    return 0;
}
