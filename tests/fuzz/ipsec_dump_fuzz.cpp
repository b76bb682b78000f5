// Loader dumps and log text through the key hiding and escaping of the IPsec
// status page: once whole, where every "E:" or "A:" line must come out as its
// prefix, at most an algorithm word and " (hidden)", with no line of hex
// groups after it and no markup character anywhere; once into a small bounded
// area (its size from the first byte), which is never overrun; and the cut of
// a long dump, which keeps within its limit and ends at a line end when it
// can.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "web/ipsec_pages.h"

namespace {

void collect(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

bool hex_only(const std::string& s) {
    bool digit = false;
    for (char c : s) {
        if (isxdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (!blank(c))
            return false;
    }
    return digit;
}

// Checks the whole output line by line.
void check_lines(const std::string& out) {
    FUZZ_CHECK(out.find_first_of("<>\"'") == std::string::npos);
    FUZZ_CHECK(out.find('\0') == std::string::npos);
    bool after_key = false;
    for (size_t at = 0; at < out.size();) {
        size_t stop = out.find_first_of("\r\n", at);
        if (stop == std::string::npos) stop = out.size();
        std::string line = out.substr(at, stop - at);
        at = out.find_first_not_of("\r\n", stop);
        if (at == std::string::npos) at = out.size();
        FUZZ_CHECK(!(after_key && hex_only(line)));
        size_t p = 0;
        while (p < line.size() && blank(line[p])) ++p;
        after_key =
            line.size() - p >= 2 && (line[p] == 'E' || line[p] == 'A') && line[p + 1] == ':';
        if (!after_key) continue;
        // "E:", blanks, at most one word that is no key, " (hidden)".
        const std::string hidden = " (hidden)";
        FUZZ_CHECK(line.size() >= p + 2 + hidden.size());
        FUZZ_CHECK(line.compare(line.size() - hidden.size(), hidden.size(), hidden) == 0);
        std::string middle = line.substr(p + 2, line.size() - hidden.size() - p - 2);
        size_t w = middle.find_first_not_of(" \t");
        if (w == std::string::npos) continue;
        std::string word = middle.substr(w);
        FUZZ_CHECK(word.find_first_of(" \t") == std::string::npos);
        std::string digits = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')
                                 ? word.substr(2)
                                 : word;
        FUZZ_CHECK(!hex_only(digits));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    std::string whole;
    std::vector<char> area(4096);
    HtmlOut out;
    out_init(&out, area.data(), area.size());
    out.flush = collect;
    out.context = &whole;
    ipsec_dump_write(&out, text, length);
    whole.append(out.buf, out.len);
    FUZZ_CHECK(!out.cut);
    check_lines(whole);

    // An area exactly as large as chosen: ASan sees any write past it.
    size_t small = 1 + data[0];
    std::vector<char> bounded(small);
    HtmlOut cut;
    out_init(&cut, bounded.data(), small);
    ipsec_dump_write(&cut, text, length);
    FUZZ_CHECK(cut.len < small && bounded[cut.len] == '\0');
    FUZZ_CHECK(strncmp(bounded.data(), whole.data(), cut.len) == 0);

    size_t limit = data[0];
    size_t keep = ipsec_dump_keep(text, length, limit);
    FUZZ_CHECK(keep <= length && keep <= (length > limit ? limit : length));
    if (length > limit && keep < limit)
        FUZZ_CHECK(keep > 0 && (text[keep - 1] == '\n' || text[keep - 1] == '\r'));
    return 0;
}
