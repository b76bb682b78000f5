// The certificate pages' own rules: the page state, mode and sections, the
// dates the creation form offers, the checks of typed fields and key
// lengths, CA file names, the certificate text of an upload and the
// decode-only query reader, and the length of a form value as a field counts it.
#include "web/cert_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cert_store.h"
#include "web/form_apply.h"
#include "web/request_checks.h"

namespace {

struct StateCase {
    int deleting, no_cert, no_req, busy, issued_by_ca;
    int state, mode;
    unsigned normal, failed;
};

TEST(CertPages, StateModeAndSections) {
    // clang-format off
    const StateCase cases[] = {
        {0, 1, 1, 0, 0, 3,  0, 0x002, 0x402},  // nothing installed: the creation form
        {0, 0, 1, 0, 0, 2,  2, 0x18D, 0x18D},  // a self-signed certificate
        {0, 0, 1, 0, 1, 0,  5, 0x38D, 0x38D},  // issued by a CA
        {0, 0, 0, 0, 1, 0,  5, 0x38D, 0x38D},  // with the request still there
        {0, 1, 0, 0, 0, 1,  4, 0x135, 0x935},  // the request waits for its certificate
        {0, 1, 1, 4, 0, 7,  1, 0x04D, 0x40D},  // a certificate is being made
        {0, 1, 1, 8, 0, 11, 3, 0x045, 0x405},  // a request is being made
        {0, 0, 1, 4, 1, 6,  1, 0x04D, 0x40D},  // a CA's certificate is not "exactly 2" while busy
        {1, 0, 0, 0, 0, 3,  0, 0x002, 0x402},  // a file is being removed
    };
    // clang-format on
    for (const auto& c : cases) {
        int t = cert_page_state(c.deleting, c.no_cert, c.no_req, c.busy, c.issued_by_ca);
        EXPECT_EQ(t, c.state) << c.no_cert << c.no_req << c.busy;
        EXPECT_EQ(cert_page_mode(t), c.mode) << t;
        EXPECT_EQ(cert_page_sections(c.mode, 0), c.normal) << t;
        EXPECT_EQ(cert_page_sections(c.mode, 1), c.failed) << t;
    }
    const int modes[16] = {5, 4, 2, 0, 1, 0, 1, 1, 3, 3, 0, 3, 0, 0, 0, 0};
    for (int t = 0; t < 16; ++t) EXPECT_EQ(cert_page_mode(t), modes[t]) << t;
    EXPECT_EQ(cert_page_mode(16), 0);
    EXPECT_EQ(cert_page_mode(-1), 0);
    EXPECT_EQ(cert_page_sections(6, 0), 0u);
}

TEST(CertPages, AWaitingGenerationCountsLikeARunningOne) {
    CertInfo* r = cert_info_create();
    ASSERT_NE(r, nullptr);
    r->request_mode = 1;
    for (int state : {CERT_GEN_WAITING, CERT_GEN_RUNNING}) {
        CertGenState = state;
        EXPECT_EQ(cert_gen_busy(4, 8), 8) << state;
    }
    r->request_mode = 0;
    EXPECT_EQ(cert_gen_busy(4, 8), 4);
    for (int state : {CERT_GEN_NONE, CERT_GEN_DONE}) {
        CertGenState = state;
        EXPECT_EQ(cert_gen_busy(4, 8), 0) << state;
    }
    CertGenState = CERT_GEN_NONE;
    cert_info_release();
}

TEST(CertPages, OfferedDatesExistAndPassTheStoreCheck) {
    const struct {
        int y, m, d, ey, em, ed;
    } cases[] = {
        {2026, 12, 15, 2028, 12, 15},
        {2028, 2, 29, 2030, 2, 28},  // the later year has no 29
                                     // February
        {2026, 2, 28, 2028, 2, 28},
        {2000, 2, 29, 2002, 2, 28},
        {2026, 1, 31, 2028, 1, 31},
    };
    for (const auto& c : cases) {
        int start[3], expiry[3];
        cert_offered_dates(c.y, c.m, c.d, start, expiry);
        EXPECT_EQ(start[0], c.y);
        EXPECT_EQ(start[1], c.m);
        EXPECT_EQ(start[2], c.d);
        EXPECT_EQ(expiry[0], c.ey) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(expiry[1], c.em);
        EXPECT_EQ(expiry[2], c.ed);
        EXPECT_TRUE(cert_date_valid(expiry[0], expiry[1], expiry[2]));
    }
}

TEST(CertPages, TypedFieldsAreTrimmedAndControlCharactersRefused) {
    const struct {
        const char* in;
        int ok;
        const char* out;
    } cases[] = {
        {" 2026 ", 1, "2026"}, {"  x y  ", 1, "x y"},     {"", 1, ""},
        {"   ", 1, ""},        {"<b>&\"'", 1, "<b>&\"'"}, {"a\r\nb", 0, nullptr},
        {"a\tb", 0, nullptr},  {"x\x7f", 0, nullptr},     {"\x1b[1m", 0, nullptr},
    };
    for (const auto& c : cases) {
        std::string v = c.in;
        EXPECT_EQ(cert_field_clean(v.data()), c.ok) << c.in;
        if (c.ok) {
            EXPECT_STREQ(v.c_str(), c.out);
        }
    }
    const struct {
        const char* in;
        int bits;
    } bits[] = {{"2048", 2048}, {"4096", 4096},
                {"1024", 0},    {"abc", 0},
                {"", 0},        {"99999999999", 0},
                {"2048x", 0},   {"-2048", 0},
                {" 2048", 0},   {"18446744073709553664", 0}};
    for (const auto& b : bits) EXPECT_EQ(cert_key_bits_choice(b.in), b.bits) << b.in;
}

TEST(CertPages, CaFileNames) {
    const struct {
        const char* name;
        int ok;
    } cases[] = {
        {"1a2b3c4d.0", 1}, {"00000000.0", 1},    {"1A2B3C4D.0", 0},
        {"1a2b3c4d.1", 0}, {"1a2b3c4.0", 0},     {"1a2b3c4d0.0", 0},
        {"../x", 0},       {"/etc/passwd", 0},   {"1a2b3c4g.0", 0},
        {"", 0},           {"cert_root.pem", 0}, {"1a2b/c4d.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ca_cert_name_ok(c.name), c.ok) << c.name;
    EXPECT_EQ(ca_cert_name_ok(nullptr), 0);
}

std::string pem_lines(int body_lines) {
    std::string s = "-----BEGIN CERTIFICATE-----\n";
    for (int i = 0; i < body_lines; ++i) s += "QUJD\n";
    return s + "-----END CERTIFICATE-----\n";
}

TEST(CertPages, CertificateTextOfAnUpload) {
    std::string pem;
    // Lines end with CR LF whatever they came with; text after the end line stays out.
    std::string in = "junk\r\n" + pem_lines(2) + "trailing\n";
    ASSERT_EQ(cert_pem_extract(in.data(), in.size(), &pem), 1);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\r\nQUJD\r\nQUJD\r\n-----END CERTIFICATE-----\r\n");

    const struct {
        std::string in;
        int result;
    } cases[] = {
        {pem_lines(98), 1},                           // 100 lines
        {pem_lines(99), -1},                          // 101 lines
        {std::string(10, '\n') + pem_lines(1), 1},    // the begin line is line 11
        {std::string(11, '\n') + pem_lines(1), 0},    // line 12 is too late
        {"QUJD\n-----END CERTIFICATE-----\n", 0},     // no begin line
        {"-----BEGIN CERTIFICATE-----\nQUJD\n", -1},  // no end line
        {" -----BEGIN CERTIFICATE-----\n", 0},        // not the line itself
        {"-----BEGIN CERTIFICATE-----\n" + std::string(4100, 'A') + "\n-----END CERTIFICATE-----",
         -1},  // over the text buffer
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert_pem_extract(c.in.data(), c.in.size(), &pem), c.result) << c.in.size();
        if (c.result != 1) {
            EXPECT_TRUE(pem.empty());
        }
        EXPECT_LE(pem.size(), static_cast<size_t>(CERT_TEXT_SIZE));
    }
    // The length bounds the search: an end line past it does not count.
    std::string cut = pem_lines(1);
    EXPECT_EQ(cert_pem_extract(cut.data(), cut.size() - 10, &pem), -1);
}

TEST(CertPages, FormTextUnitsCountAsTheFieldsMaxlength) {
    const std::string ascii64(64, 'p');
    std::string e_acute64;
    for (int i = 0; i < 64; ++i) e_acute64 += "\xC3\xA9";
    const struct {
        std::string text;
        size_t units;
    } cases[] = {
        {"", 0},
        {ascii64, 64},
        {ascii64 + "p", 65},
        {e_acute64, 64},          // two bytes, one unit each
        {"\xE2\x82\xAC", 1},      // three bytes
        {"\xF0\x9F\x98\x80", 2},  // beyond 16 bits: a surrogate pair
        {"\x80\x80", 2},          // stray continuation bytes
        {"\xC3", 1},              // a sequence cut at the end
        {"\xE2\x82x", 3},         // a sequence cut before another byte
        {std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_text_units(c.text.data(), c.text.size()), c.units) << c.text;
}

TEST(CertPages, DecodeOnlyReaderSplitsAndDecodesPairs) {
    const struct {
        const char* query;
        const char* name;
        const char* value;
        int consumed;
    } cases[] = {
        {"show=1a2b3c4d.0&x=y", "show", "1a2b3c4d.0", 16},
        {"%2Fetc%2Fcerts%2Fa=Show", "/etc/certs/a", "Show", 23},
        {"cert_cn=%3Cb%3E+x%26", "cert_cn", "<b> x&", 20},
        {"novalue&a=b", "", "", 8},
        {"a=", "a", "", 2},
        {"=v", "", "v", 2},
        {"a=b=c", "a", "b=c", 5},
    };
    for (const auto& c : cases) {
        char name[32], value[32];
        EXPECT_EQ(form_pair_read(c.query, name, sizeof name, value, sizeof value), c.consumed)
            << c.query;
        EXPECT_STREQ(name, c.name) << c.query;
        EXPECT_STREQ(value, c.value) << c.query;
    }
    // Long names and values are cut to their buffers.
    char name[4], value[4];
    EXPECT_EQ(form_pair_read("abcdef=ghijkl", name, sizeof name, value, sizeof value), 13);
    EXPECT_STREQ(name, "abc");
    EXPECT_STREQ(value, "ghi");
}

}  // namespace
