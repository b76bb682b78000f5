// The certificate store and the key and certificate generator, on a board
// root, with certificates, requests and PKCS#12 files made by the openssl
// tool at test time.
#include "core/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board_root_fixture.h"
#include "core/cert_gen.h"
#include "core/task.h"
#include "core/tls.h"
#include "kernel_fixture.h"

namespace {

namespace fs = std::filesystem;

// Fixture for a board root that maps board paths into a host folder through host(). It creates the
// certificate folder and the work folder, and it clears CertGenState on both sides of each test,
// so a record one test leaves waiting does not refuse reads in the next.
class CertStore : public ProductRoot {
  protected:
    void SetUp() override {
        ProductRoot::SetUp();
        // Certificates and keys made by the openssl tool land in /work, and the store writes into
        // /etc/certs; both must exist before any test writes there.
        fs::create_directories(host("/etc/certs"));
        fs::create_directories(host("/work"));
        // ReadingKeepsTheFieldsOfAWaitingGeneration shows that a waiting generation makes
        // cert_read_info refuse, so each test starts with no generation.
        CertGenState = CERT_GEN_NONE;
    }
    void TearDown() override {
        // The state is cleared before the record is released, as the tests below also do before
        // each cert_info_release.
        CertGenState = CERT_GEN_NONE;
        cert_info_release();
        // Undoes the frozen clock that TwoGenerationsUnderAFrozenClockMakeDifferentKeys installs.
        ticks_set_source(nullptr);
        ProductRoot::TearDown();
    }

    // Runs a shell command in the work folder; its standard output.
    std::string sh(const std::string& cmd) {
        // The cd makes the relative file names in every command land in the work folder, and the
        // subshell's standard error is dropped, so only standard output comes back.
        std::string full = "cd " + host("/work") + " && (" + cmd + ") 2>/dev/null";
        FILE* p = popen(full.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose gives the command's exit status, so a failing openssl command fails the test here
        // but its output is still returned.
        EXPECT_EQ(pclose(p), 0) << cmd;
        return out;
    }
    // The value after "=" in an "X Fingerprint=..." or similar line.
    std::string sh_value(const std::string& cmd) {
        std::string out = sh(cmd);
        // With no '=' in the output, find gives npos and npos + 1 wraps to 0, so the whole output
        // is kept; "SHA1 Fingerprint=AB:CD\n" becomes "AB:CD\n" before the trim.
        out = out.substr(out.find('=') + 1);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    // Writes name.key and name.pem in the work folder: an RSA key of the given bits, unencrypted
    // (-nodes), and a certificate valid for 30 days.
    void self_signed(const std::string& name, const std::string& subject, int bits = 2048) {
        sh("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + name +
           ".key -out " + name + ".pem -subj '" + subject + "' -days 30");
    }
    void signed_by(const std::string& name, const std::string& subject, const std::string& ca,
                   const std::string& ext = "") {
        // Makes name.key and a request name.csr, then signs it with ca.pem and ca.key into
        // name.pem; -CAcreateserial makes the serial file on first use. The extra options are
        // appended to the signing command as given, so they must start with a space.
        sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
           ".csr -subj '" + subject + "' && openssl x509 -req -in " + name + ".csr -CA " + ca +
           ".pem -CAkey " + ca + ".key -CAcreateserial -days 30 -out " + name + ".pem" + ext);
    }
    // The device's key and certificate files, before a change that must
    // leave them alone.
    std::string pair_bytes() { return get(CERT_KEY_FILE) + "|" + get(CERT_SRV_FILE); }
    // copy_file without options fails if the target exists, so this runs only on a root where
    // neither device file has been written yet.
    void install_device_pair() {
        self_signed("dev", "/CN=device");
        fs::copy_file(host("/work/dev.key"), host(CERT_KEY_FILE));
        fs::copy_file(host("/work/dev.pem"), host(CERT_SRV_FILE));
    }
    // Sorted names, so the result can be compared with a sorted list literal.
    std::vector<std::string> cert_dir() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(host("/etc/certs")))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// --- Reading certificates -------------------------------------------------------------------

constexpr const char* CA_CONFIG =
    "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
    "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\ncommonName=supplied\\n' >ca.cnf && "
    ": >index.txt && echo 01 >serial && "
    "openssl req -newkey rsa:2048 -nodes -keyout k.pem -out r.csr -subj /CN=dated && "
    "openssl ca -batch -config ca.cnf -selfsign -keyfile k.pem -in r.csr -notext -out c.pem ";

// Certificates that the openssl tool will not make, edited into DER by
// tests/fuzz/corpus/make_cert_seeds.py and kept as fuzz seeds (found from the
// source tree: the compiler's file name may be relative to the build tree,
// and the copy runs in the board root's work folder).
std::string seed(const char* name) {
    // Gives a shell command rather than a path, so it can stand in a ReadCase's make field like
    // the openssl commands; it overwrites c.pem with the seed.
    return "cp " +
           (fs::path(PRINTSRV_SOURCE_DIR) / "tests/fuzz/corpus/cert_store" / name).string() +
           " c.pem";
}

// One reading case: how to make c.pem, the slot values expected after cert_read_info, and the key
// size it must return.
struct ReadCase {
    const char* name;
    std::string make;  // shell commands that make c.pem in the work folder
    // A value beginning with "sh:" is not compared as written: the rest is run through sh_value
    // and its output is what the slot must hold.
    std::vector<std::pair<int, std::string>> slots;  // "sh:" values come from a command
    int bits;                                        // 0: not checked
};

// The cases run one after the other in the same work folder, each overwriting c.pem, so files left
// by an earlier case stay beside it. The names give the slot numbers the store uses; CERT_I_CN + 1
// is expected to hold the issuer's organisation. The key-identifier command prefixes its output
// with "=" so that sh_value keeps the whole lowercased, space-free line. Under set_serial 0x0102ab
// the serial slot must read "01:02:ab".
const ReadCase kReadCases[] = {
    {"an issuer e-mail address goes to slot 30",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
     "-subj '/CN=Mail CA/O=Issuer Org/emailAddress=ca@vyr.example' && "
     "openssl req -newkey rsa:2048 -nodes -keyout l.key -out l.csr -subj '/CN=leaf/O=Org/C=XX' && "
     "openssl x509 -req -in l.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out c.pem",
     {{CERT_I_MAIL, "ca@vyr.example"},
      {CERT_I_CN, "Mail CA"},
      {CERT_I_CN + 1, "Issuer Org"},
      {CERT_CN, "leaf"},
      {CERT_ON, "Org"},
      {CERT_CTRY, "XX"},
      {CERT_MAIL, ""}},
     2048},
    {"an issuer without e-mail address leaves slot 30 empty",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 -subj "
     "'/CN=plain/DC=one/DC=two'",
     {{CERT_I_MAIL, ""}, {CERT_MAIL, ""}, {CERT_I_CN, "plain"}, {CERT_DC, "one"}},
     2048},
    {"UTCTime years 49 and 99 read as 2049 and 2099",
     std::string(CA_CONFIG) + "-startdate 490101000000Z -enddate 991231000000Z",
     {{CERT_SYEAR, "2049"},
      {CERT_SMON, "01"},
      {CERT_SDAY, "01"},
      {CERT_EYEAR, "2099"},
      {CERT_EMON, "12"},
      {CERT_EDAY, "31"}},
     0},
    {"a GeneralizedTime reads its four-digit year",
     std::string(CA_CONFIG) + "-startdate 20600305000000Z -enddate 20700202000000Z",
     {{CERT_SYEAR, "2060"}, {CERT_SMON, "03"}, {CERT_SDAY, "05"}, {CERT_EYEAR, "2070"}},
     0},
    {"DNS, IPv4 and IPv6 alternative names, other kinds left out",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 -subj /CN=san "
     "-addext 'subjectAltName=DNS:a.example,email:x@vyr.example,IP:192.0.2.1,IP:2001:db8::1'",
     {{CERT_SAN, "DNS:a.example, IP:192.0.2.1, IP:2001:db8::1"}},
     2048},
    {"an IP name of 5 bytes is left out",
     seed("san_ip5.der"),
     {{CERT_SAN, "DNS:a.example, DNS:bc, IP:2001:db8::1"}},
     2048},
    {"a UTCTime without seconds leaves the start slots empty",
     seed("short_time.der"),
     {{CERT_SYEAR, ""}, {CERT_SMON, ""}, {CERT_SDAY, ""}, {CERT_EYEAR, "2027"}, {CERT_CN, "leaf"}},
     2048},
    {"the bits of an EC key are its size, not its signature's",
     "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
     "-out c.pem -days 30 -subj /CN=ec",
     {{CERT_CN, "ec"}},
     256},
    {"fingerprints, serial and key identifiers as the openssl tool shows them",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 -subj /CN=fp "
     "-set_serial 0x0102ab",
     {{CERT_SHA1, "sh:openssl x509 -in c.pem -noout -fingerprint -sha1"},
      {CERT_SHA2, "sh:openssl x509 -in c.pem -noout -fingerprint -sha256"},
      {CERT_SER, "01:02:ab"},
      {CERT_KID,
       "sh:openssl x509 -in c.pem -noout -ext subjectKeyIdentifier | tail -1 | "
       "tr -d ' ' | tr A-F a-f | sed 's/^/=/'"}},
     2048},
    {"a certificate in DER form reads as well",
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out p.pem -days 30 -subj /CN=der "
     "&& openssl x509 -in p.pem -outform der -out c.pem",
     {{CERT_CN, "der"}},
     2048},
};

// cert_read_info returns the key's bits, or -1 when it cannot read; ASSERT_GT ends the whole loop
// at the first case that does not read.
TEST_F(CertStore, ReadInfo) {
    for (const auto& c : kReadCases) {
        SCOPED_TRACE(c.name);
        sh(c.make);
        int bits = cert_read_info(0, 0, "/work/c.pem");
        ASSERT_GT(bits, 0);
        // Cases with bits 0 are about dates only and leave the key size unchecked.
        if (c.bits) {
            EXPECT_EQ(bits, c.bits);
        }
        for (const auto& [slot, want] : c.slots) {
            // rfind with position 0 is a prefix test for "sh:".
            std::string expected = want.rfind("sh:", 0) == 0 ? sh_value(want.substr(3)) : want;
            EXPECT_EQ(cert_current_value(slot), expected) << "slot " << slot;
        }
    }
    // A file that does not exist gives -1.
    EXPECT_EQ(cert_read_info(0, 0, "/work/missing.pem"), -1);
}

// A first argument of 1 with no path reads the request file at CERT_REQ_FILE. A request carries no
// issuer, serial or validity, so those slots must come back empty while the subject and SAN fill.
TEST_F(CertStore, ReadsTheRequestFile) {
    sh("openssl req -new -newkey rsa:2048 -nodes -keyout k.pem -out " + host(CERT_REQ_FILE) +
       " -subj '/C=XX/O=Org/CN=req' -addext subjectAltName=DNS:r.example,IP:192.0.2.9");
    // The return is the request key's bits, as for a certificate.
    EXPECT_EQ(cert_read_info(1, 0, nullptr), 2048);
    EXPECT_STREQ(cert_current_value(CERT_CN), "req");
    EXPECT_STREQ(cert_current_value(CERT_ON), "Org");
    EXPECT_STREQ(cert_current_value(CERT_I_CN), "");
    EXPECT_STREQ(cert_current_value(CERT_SAN), "DNS:r.example, IP:192.0.2.9");
    EXPECT_STREQ(cert_current_value(CERT_SER), "");
    EXPECT_STREQ(cert_current_value(CERT_SYEAR), "");
}

// While a generation is waiting, a read must be refused with -1 and must not touch the record the
// generation will use.
TEST_F(CertStore, ReadingKeepsTheFieldsOfAWaitingGeneration) {
    self_signed("c", "/CN=other");
    // This record becomes the current one; the read below must leave its common name as set.
    CertInfo* r = cert_info_create();
    cert_info_set(r, CERT_CN, "mine", -1, 0, nullptr, 0);
    CertGenState = CERT_GEN_WAITING;
    EXPECT_EQ(cert_read_info(0, 0, "/work/c.pem"), -1);
    EXPECT_STREQ(cert_current_value(CERT_CN), "mine");
}

// tls_check_key_pair returns 1 only for an RSA key whose certificate is the stored server
// certificate. The cases are: 0 with no files; 1 for PKCS#8 and for the traditional RSA form of
// the same key; 0 for a foreign RSA key; 0 for an EC pair.
TEST_F(CertStore, KeyPairCheckReadsBothKeyFormsAndRefusesOtherKeys) {
    EXPECT_EQ(tls_check_key_pair(), 0);  // no files
    install_device_pair();
    EXPECT_NE(get(CERT_KEY_FILE).find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(tls_check_key_pair(), 1);
    // Rewrites the same key in the traditional "RSA PRIVATE KEY" form, so the pair still matches
    // and only the reading of that form is tested.
    sh("openssl rsa -traditional -in dev.key -out " + host(CERT_KEY_FILE));
    EXPECT_NE(get(CERT_KEY_FILE).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(tls_check_key_pair(), 1);
    self_signed("other", "/CN=other");
    // The device pair is already in place, so the copy needs overwrite_existing.
    fs::copy_file(host("/work/other.key"), host(CERT_KEY_FILE),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(tls_check_key_pair(), 0);  // a key of another certificate
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
       "-out ec.pem -subj /CN=ec -days 30");
    fs::copy_file(host("/work/ec.key"), host(CERT_KEY_FILE), fs::copy_options::overwrite_existing);
    fs::copy_file(host("/work/ec.pem"), host(CERT_SRV_FILE), fs::copy_options::overwrite_existing);
    EXPECT_EQ(tls_check_key_pair(), 0);  // not an RSA key
}

// cert_text_matches_key reads a certificate from a text of the given length and returns 1 only
// when its public key is the stored key's. It returns 0 with no stored key, for another
// certificate, for a text cut after 40 bytes, and for a null text of length 0.
TEST_F(CertStore, AnUploadedTextMatchesOnlyTheStoredKey) {
    EXPECT_EQ(cert_text_matches_key("x", 1), 0);  // no key
    install_device_pair();
    std::string own = get(CERT_SRV_FILE);
    EXPECT_EQ(cert_text_matches_key(own.data(), static_cast<int>(own.size())), 1);
    self_signed("other", "/CN=other");
    std::string other = get("/work/other.pem");
    EXPECT_EQ(cert_text_matches_key(other.data(), static_cast<int>(other.size())), 0);
    EXPECT_EQ(cert_text_matches_key(own.data(), 40), 0);  // cut inside the text
    EXPECT_EQ(cert_text_matches_key(nullptr, 0), 0);
}

// --- Fields ----------------------------------------------------------------------------

TEST(CertFields, DateValid) {
    // Years from 2000 to 9999 pass and the cases either side fail. The leap rules are checked:
    // 2024 and 2000 have 29 February, 2023 and 2100 do not. Months run 1 to 12, and a day must lie
    // within its month, so 31 April and day 0 fail.
    const struct {
        int y, m, d, valid;
    } cases[] = {
        {2024, 2, 29, 1},  {2023, 2, 29, 0},  {2100, 2, 29, 0}, {2000, 2, 29, 1},
        {1999, 12, 31, 0}, {9999, 12, 31, 1}, {10000, 1, 1, 0}, {2024, 13, 1, 0},
        {2024, 4, 31, 0},  {2024, 1, 0, 0},   {2024, 0, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cert_date_valid(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
}

// One request-check case, applied to the record of record_with_base_fields.
struct CheckCase {
    const char* name;
    int slot;  // -1: no change
    std::string value;
    // Put into key_bits just before the check.
    int bits;
    // The second argument of cert_request_check; 1 is the request mode, in which a record with no
    // dates still passes.
    int request_mode;
    int accepted;
};

// Each case changes at most one slot of the same accepted base, so a refusal comes from that one
// change. Per the rows, 2048 and 4096 bits pass while 1024 and 3072 fail, and a country must be
// two characters. A year too long for an integer, or not a number, must be refused rather than
// read.
const CheckCase kCheckCases[] = {
    {"the base fields", -1, "", 2048, 0, 1},
    {"an expiry equal to the start", CERT_EYEAR, "2024", 2048, 0, 1},
    {"an expiry one day before the start", CERT_EDAY, "0", 2048, 0, 0},
    {"a start on 29 February 2023", CERT_SDAY, "29", 2048, 0, 0},
    {"an empty organisation", CERT_ON, "", 2048, 0, 0},
    {"an empty locality", CERT_LN, "", 2048, 0, 0},
    {"an empty country", CERT_CTRY, "", 2048, 0, 0},
    {"an empty organisational unit", CERT_OU, "", 2048, 0, 1},
    {"4096 bits", -1, "", 4096, 0, 1},
    {"1024 bits", -1, "", 1024, 0, 0},
    {"3072 bits", -1, "", 3072, 0, 0},
    {"a 64-character common name", CERT_CN, std::string(64, 'c'), 2048, 0, 1},
    {"a 65-character common name", CERT_CN, std::string(65, 'c'), 2048, 0, 0},
    {"a 41-character e-mail address", CERT_MAIL, std::string(32, 'm') + "@x.example", 2048, 0, 0},
    {"the country DEU", CERT_CTRY, "DEU", 2048, 0, 0},
    {"the country D", CERT_CTRY, "D", 2048, 0, 0},
    {"the year 10000", CERT_EYEAR, "10000", 2048, 0, 0},
    {"a year too long for any integer", CERT_EYEAR, std::string(40, '9'), 2048, 0, 0},
    {"a year that is no number", CERT_SYEAR, "abc", 2048, 0, 0},
    {"a request with no dates", CERT_SYEAR, "", 2048, 1, 1},
};

// A new current record with the base fields the check accepts: the required
// names, a country and a one-day validity.
CertInfo* record_with_base_fields() {
    // cert_info_create returns nullptr while a record is already current; RequestCheck relies on
    // that below.
    CertInfo* r = cert_info_create();
    if (!r) return nullptr;
    // Slots 0 to 5 are common name, organisation, unit, locality, state and country, as the
    // generator test's subject line shows. Leaving the third and fifth empty shows those two may
    // be empty.
    const char* base[] = {"dev", "Org", "", "Town", "", "XX"};
    for (int slot = 0; slot < 6; ++slot) cert_info_set(r, slot, base[slot], -1, 0, nullptr, 0);
    const char* dates[] = {"2024", "2", "28", "2024", "2", "28"};
    // CERT_SYEAR and the five slots after it are start year, month and day, then end year, month
    // and day. Here both dates are 28 February 2024, which is a one-day validity, and a month
    // given as "2" without a leading zero.
    for (int i = 0; i < 6; ++i) cert_info_set(r, CERT_SYEAR + i, dates[i], -1, 0, nullptr, 0);
    return r;
}

// An accepted check sets CertGenState to CERT_GEN_WAITING, a refused one leaves CERT_GEN_NONE.
// Either way the record stays current, so each pass clears the state and releases the record
// before the next can be created.
TEST_F(CertStore, RequestCheck) {
    for (const auto& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        CertInfo* r = record_with_base_fields();
        ASSERT_NE(r, nullptr);
        if (c.slot >= 0) cert_info_set(r, c.slot, c.value.c_str(), -1, 0, nullptr, 0);
        r->key_bits = c.bits;
        EXPECT_EQ(cert_request_check(r, c.request_mode), c.accepted);
        EXPECT_EQ(CertGenState, c.accepted ? CERT_GEN_WAITING : CERT_GEN_NONE);
        EXPECT_EQ(cert_info_create(), nullptr);  // the record stays current
        CertGenState = CERT_GEN_NONE;
        cert_info_release();
    }
}

// The check holds every field to the limit its row gives: a value as long as
// the limit passes, one character more is refused, and so is an empty value
// of a required field.  Each field has a form key of its own.
TEST_F(CertStore, FieldsAreHeldToTheLimitsOfTheirRows) {
    // Builds a fresh base record for each value, so every call tests just one field; -1 stands for
    // a record that could not be made.
    auto accepted = [](int slot, const std::string& value) {
        CertInfo* r = record_with_base_fields();
        EXPECT_NE(r, nullptr);
        if (!r) return -1;
        cert_info_set(r, slot, value.c_str(), -1, 0, nullptr, 0);
        r->key_bits = 2048;
        int ok = cert_request_check(r, 0);
        CertGenState = CERT_GEN_NONE;
        cert_info_release();
        return ok;
    };
    std::set<std::string> keys;
    int limited = 0, required = 0;
    // Each row index is used as a slot number as well, so row and slot must agree for the values
    // below to land in the field the row describes.
    for (int row = 0; row < CERT_FIELD_ROWS; ++row) {
        SCOPED_TRACE(cert_field_key(row));
        EXPECT_NE(cert_field_key(row)[0], 0);
        // insert's second member is false for a key already seen, which is how a duplicate form
        // key fails.
        EXPECT_TRUE(keys.insert(cert_field_key(row)).second);
        uint32_t limit = cert_field_limit(row);
        // The length sits in the bits under CERT_LIMIT_LENGTH; 0 means the row sets no length, and
        // its length checks are skipped.
        size_t longest = limit & CERT_LIMIT_LENGTH;
        if (longest) {
            ++limited;
            EXPECT_EQ(accepted(row, std::string(longest, 'c')), 1);
            EXPECT_EQ(accepted(row, std::string(longest + 1, 'c')), 0);
        }
        if (limit & CERT_LIMIT_REQUIRED) {
            ++required;
            EXPECT_EQ(accepted(row, ""), 0);
        }
    }
    // Guards against a table in which no row has a length or a required flag, which would pass
    // every check above without testing anything.
    EXPECT_GT(limited, 0);
    EXPECT_GT(required, 0);
}

// Checks how cert_info_set joins values. With the last argument 1, a value without a prefix is
// appended after a "/". With a prefix, the second value is added as ", DNS:y". Slot 31 is refused,
// as are an offset of 31 and a value as large as the whole pool, and a refused value leaves the
// slot empty.
TEST_F(CertStore, SetAppendsAndRefusesWhatDoesNotFit) {
    CertInfo* r = cert_info_create();
    EXPECT_EQ(cert_info_set(r, CERT_DC, "one", -1, 0, nullptr, 0), 1);
    EXPECT_EQ(cert_info_set(r, CERT_DC, "two", -1, 0, nullptr, 1), 1);
    EXPECT_STREQ(cert_current_value(CERT_DC), "one/two");
    EXPECT_EQ(cert_info_set(r, CERT_SAN, "x", -1, 0, "DNS:", 0), 1);
    EXPECT_EQ(cert_info_set(r, CERT_SAN, "y", -1, 0, " DNS:", 1), 1);
    EXPECT_STREQ(cert_current_value(CERT_SAN), "DNS:x, DNS:y");
    EXPECT_EQ(cert_info_set(r, 31, "x", -1, 0, nullptr, 0), 0);
    EXPECT_EQ(cert_info_set(r, CERT_CN, "x", -1, 31, nullptr, 0), 0);
    std::string big(CERT_POOL_SIZE, 'b');
    EXPECT_EQ(cert_info_set(r, CERT_CN, big.c_str(), -1, 0, nullptr, 0), 0);
    EXPECT_STREQ(cert_current_value(CERT_CN), "");
    const uint8_t bytes[] = {0x01, 0xab, 0xff};
    // With the flag 1 the bytes are written last first, so 01 ab ff reads "ff:ab:01". Zero bytes
    // are refused.
    EXPECT_EQ(cert_info_set_hex(r, CERT_KID, 1, bytes, 3, 0), 1);
    EXPECT_STREQ(cert_current_value(CERT_KID), "ff:ab:01");
    EXPECT_EQ(cert_info_set_hex(r, CERT_KID, 0, bytes, 0, 0), 0);
}

// --- The generator -----------------------------------------------------------------------

TEST(CertSerial, PacksDecimalDigitsAsNibbles) {
    // Each decimal digit becomes one hex nibble: project 302, year 2021, month as two digits 05
    // and number as four digits 1234 give 0x302 2021 05 1234, which is 0x3022021051234.
    EXPECT_EQ(cert_serial(302, 2021, 5, 1234), 0x3022021051234u);
    EXPECT_EQ(cert_serial(300, 2024, 1, 1), 0x3002024010001u);
    EXPECT_EQ(cert_serial(302, 2021, 5, 12345), 0x302202105C345u);  // spills into the month
    EXPECT_EQ(cert_serial(302, 2021, 12, 1234), 0x3022021121234u);
}

// Generation fixture: the key is made by starting PRINTSRV_PROGRAM as a child. A null child
// program, set back in TearDown, makes the generation run inside the program, as the tasks test
// uses.
class CertGenerator : public CertStore {
  protected:
    // The key is made by the program in its generating mode, as it runs.
    void SetUp() override {
        CertStore::SetUp();
        cert_generate_set_child_program(PRINTSRV_PROGRAM);
    }
    void TearDown() override {
        cert_generate_set_child_program(nullptr);
        CertStore::TearDown();
    }
    // Keys of 1024 bits where the key's size is not what a test is about and
    // the pair is not loaded for TLS (which takes no key under 2048 bits): a
    // key of the default 2048 bits takes seconds under an emulator.
    static constexpr int kQuickKeyBits = 1024;
    // An accepted record with the base fields and the SAN and domain
    // components given, for a key of bits.
    CertInfo* accepted(const char* san, const char* dc, int request_mode = 0,
                       int bits = kQuickKeyBits) {
        // Fills every base field, including unit and state, so the subject has all six names.
        CertInfo* r = cert_info_create();
        const char* base[] = {"dev", "Org", "Unit", "Town", "State", "XX"};
        for (int slot = 0; slot < 6; ++slot) cert_info_set(r, slot, base[slot], -1, 0, nullptr, 0);
        cert_info_set(r, CERT_DC, dc, -1, 0, nullptr, 0);
        cert_info_set(r, CERT_SAN, san, -1, 0, nullptr, 0);
        cert_info_set(r, CERT_MAIL, "dev@vyr.example", -1, 0, nullptr, 0);
        const char* dates[] = {"2022", "7", "1", "2024", "7", "1"};
        for (int i = 0; i < 6; ++i) cert_info_set(r, CERT_SYEAR + i, dates[i], -1, 0, nullptr, 0);
        // key_bits is set only after the check, so the 1024-bit quick keys, which the check
        // refuses, still reach the generator.
        EXPECT_EQ(cert_request_check(r, request_mode), 1);
        r->key_bits = bits;
        return r;
    }
    // The generation runs here to its end; the state ends CERT_GEN_DONE whether or not the new
    // pair was written, which the failure tests below rely on.
    void generate_and_release() {
        cert_generate_pending();
        EXPECT_EQ(CertGenState, CERT_GEN_DONE);
        cert_info_release();
    }
    // Whether the stored key is the certificate's, as openssl reads them (the
    // TLS server's own check takes no key under 2048 bits).
    bool pair_matches() {
        // An empty key output, from a key file openssl cannot read, counts as no match rather than
        // comparing two empty strings.
        std::string from_key = sh("openssl pkey -pubout -in " + host(CERT_KEY_FILE));
        return !from_key.empty() &&
               sh("openssl x509 -noout -pubkey -in " + host(CERT_SRV_FILE)) == from_key;
    }
    std::string x509_text() {
        // sep_comma_plus_space prints the subject as "C=XX, ST=State, ..." on one line, the form
        // the tests search for.
        return sh("openssl x509 -noout -text -nameopt sep_comma_plus_space -in " +
                  host(CERT_SRV_FILE));
    }
};

TEST_F(CertGenerator, CertificateWithAlternativeNames) {
    // The product values feed the serial: 302, 2021, 5 and 1234 pack into 0x3022021051234, which
    // the tool prints in parentheses.
    load_product("hw_project=302\nyear=2021\nmonth=5\nserial_no=1234\n");
    accepted("DNS:dev.example,IP:192.0.2.7", "one/two/three", 0, CERT_KEY_BITS_DEFAULT);
    generate_and_release();
    std::string text = x509_text();
    EXPECT_NE(text.find("(0x3022021051234)"), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Jul  1 00:00:00 2022 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Not After : Jul  1 00:00:00 2024 GMT"), std::string::npos) << text;
    // The domain components "one/two/three" become three DC entries in that order, after the
    // common name.
    EXPECT_NE(text.find("Subject: C=XX, ST=State, L=Town, O=Org, OU=Unit, CN=dev, DC=one, "
                        "DC=two, DC=three, emailAddress=dev@vyr.example"),
              std::string::npos)
        << text;
    for (const char* want :
         {"DNS:dev.example, IP Address:192.0.2.7", "CA:FALSE",
          "TLS Web Server Authentication, TLS Web Client Authentication",
          "Digital Signature, Non Repudiation, Key Encipherment", "X509v3 Subject Key Identifier",
          "X509v3 Authority Key Identifier", "Public-Key: (2048 bit)"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    // sh fails the test if openssl finds the written key not a consistent RSA key.
    sh("openssl rsa -check -noout -in " + host(CERT_KEY_FILE));
    struct stat st {};
    ASSERT_EQ(stat(host(CERT_KEY_FILE).c_str(), &st), 0);
    // The key file must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tls_check_key_pair(), 1);
    // No request, temporary or other file is left in the certificate folder beside the pair.
    EXPECT_EQ(cert_dir(), (std::vector<std::string>{"cert_pkey.pem", "cert_srv.pem"}));
}

// With no alternative names, basic constraints and both key-usage extensions are left out as well,
// while the two key identifiers stay.
TEST_F(CertGenerator, CertificateWithoutAlternativeNamesKeepsTheKeyIdentifiers) {
    accepted("", "");
    generate_and_release();
    std::string text = x509_text();
    for (const char* absent :
         {"Alternative Name", "Basic Constraints", "Extended Key Usage", "X509v3 Key Usage"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
}

// In request mode the generator writes CERT_REQ_FILE, whose signature openssl req -verify must
// accept, and the existing server certificate stays byte for byte.
TEST_F(CertGenerator, RequestModeWritesAVerifiableRequestBesideTheOldCertificate) {
    put(CERT_SRV_FILE, "old certificate");
    accepted("DNS:dev.example", "", 1);
    generate_and_release();
    sh("openssl req -verify -noout -in " + host(CERT_REQ_FILE));
    std::string text = sh("openssl req -noout -text -in " + host(CERT_REQ_FILE));
    EXPECT_NE(text.find("DNS:dev.example"), std::string::npos) << text;
    EXPECT_EQ(get(CERT_SRV_FILE), "old certificate");
}

// A tick source that never moves, so nothing drawn from the clock can tell two generations apart.
Tick frozen_clock() {
    return 4242;
}

TEST_F(CertGenerator, TwoGenerationsUnderAFrozenClockMakeDifferentKeys) {
    ticks_set_source(frozen_clock);
    // The program's own generator is seeded and in use: a generation that
    // starts from a copy of its state must still draw a key of its own.
    unsigned char drawn[16];
    // Draws from the program's random generator first, so it is seeded and in use before either
    // generation starts.
    ASSERT_EQ(RAND_bytes(drawn, sizeof drawn), 1);
    accepted("", "");
    generate_and_release();
    std::string first = get(CERT_KEY_FILE);
    accepted("", "");
    generate_and_release();
    EXPECT_FALSE(first.empty());
    EXPECT_NE(get(CERT_KEY_FILE), first);
}

// The two "old" files are no usable pair, as the 0 shows; that keeps the outcome apart from a
// check that might pass on them.
TEST_F(CertGenerator, AFailureAfterTheKeyLeavesTheOldPairInPlace) {
    put(CERT_KEY_FILE, "old key");
    put(CERT_SRV_FILE, "old certificate");
    EXPECT_EQ(tls_check_key_pair(), 0);
    CertInfo* r = accepted("", "");
    // The record was already accepted, so this start year reaches the generator, which fails once
    // the key is made; neither old file may be replaced, and no extra file may remain.
    cert_info_set(r, CERT_SYEAR, "99999", -1, 0, nullptr, 0);  // no time the library can set
    generate_and_release();
    EXPECT_EQ(get(CERT_KEY_FILE), "old key");
    EXPECT_EQ(get(CERT_SRV_FILE), "old certificate");
    EXPECT_EQ(cert_dir(), (std::vector<std::string>{"cert_pkey.pem", "cert_srv.pem"}));
}

// A child that gives no whole answer, or none in time, is ended and the
// program makes the key itself, with a line that says why.
TEST_F(CertGenerator, AChildWithoutAWholeAnswerIsEndedAndTheProgramGenerates) {
    // Children as scripts of the board root's, which run alike on the host
    // and under an emulator: one that never answers, one whose answer runs
    // on past any whole answer's size.
    const std::string silent = host("/silent-child"), endless = host("/endless-child");
    // The silent child sleeps for 60 seconds without output, and the endless one writes lines
    // without end.
    for (const auto& [path, body] : {std::pair{silent, "exec sleep 60"}, {endless, "exec yes"}}) {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // bound_ms -1 sets no deadline; line is text that must appear on standard output.
    struct Case {
        std::string program;
        int bound_ms;
        const char* line;
    } cases[] = {
        {silent, 200, "gave no answer within 200 ms; killed, the key is made in the program"},
        {"/bin/true", -1, "gave no whole answer; the key is made in the program"},
        {endless, -1, "gave no whole answer; the key is made in the program"},
        {"/nonexistent/printsrv", -1, "no key child: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Fresh old files in each case, so a key file other than "old key" proves this case made a
        // new key.
        put(CERT_KEY_FILE, "old key");
        put(CERT_SRV_FILE, "old certificate");
        cert_generate_set_child_program(c.program.c_str());
        cert_generate_child_deadline(c.bound_ms);
        accepted("", "");
        testing::internal::CaptureStdout();
        generate_and_release();
        std::string out = testing::internal::GetCapturedStdout();
        // The deadline is set back to none straight away, since TearDown does not reset it and
        // later tests would otherwise run with it.
        cert_generate_child_deadline(-1);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(get(CERT_KEY_FILE), "old key");
        EXPECT_TRUE(pair_matches());
        // The fallback must honour the requested 1024 bits of an RSA key, not a default size.
        EXPECT_NE(x509_text().find("Public-Key: (1024 bit)"), std::string::npos);  // RSA, as asked
        // waitpid with -1 and WNOHANG fails with ECHILD only when the process has no child at all,
        // running or unreaped, so this proves the child was reaped.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
        EXPECT_EQ(errno, ECHILD);
    }
}

// A size the library refuses must leave both files as they were. The program's line goes to
// standard output and the library's reason to standard error, and the library's error queue must
// be left empty afterwards.
TEST_F(CertGenerator, ARefusedKeySizeLeavesTheOldPairAndSaysWhy) {
    put(CERT_KEY_FILE, "old key");
    put(CERT_SRV_FILE, "old certificate");
    CertInfo* r = accepted("", "");
    // Set after the check, so only the generator sees it.
    r->key_bits = 64;  // below any size the library makes
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    generate_and_release();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("no 64-bit RSA key; the key and certificate stay as they were"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("key size too small"), std::string::npos) << err;  // the library's reason
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(get(CERT_KEY_FILE), "old key");
    EXPECT_EQ(get(CERT_SRV_FILE), "old certificate");
}

// Traced through the cases: a year before 2020 gives 2021, a month outside 1 to 12 gives 1, and no
// year or month gives 1 January 2021. The end date is twenty years after the start, on the first
// of the month.
TEST_F(CertGenerator, FirstStartDefaults) {
    // The product's year counts from 2020 on, its month from 1 to 12; the
    // certificate runs for twenty years from the first of that month.
    struct Case {
        const char* product;
        std::array<const char*, 6> dates;
    } cases[] = {
        {"year=2019\nmonth=13\n", {"2021", "1", "1", "2041", "1", "1"}},
        {"year=2016\nmonth=3\n", {"2021", "3", "1", "2041", "3", "1"}},
        {"year=2026\nmonth=12\n", {"2026", "12", "1", "2046", "12", "1"}},
        {"", {"2021", "1", "1", "2041", "1", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        load_product(std::string("hw_project=300\nserial_no=1\ndefault_name=PS-UNIT\n") +
                     c.product);
        // cert_defaults_fill writes the defaults into the current record; the common name comes
        // from default_name in the product file.
        CertInfo* r = cert_info_create();
        cert_defaults_fill(r);
        EXPECT_STREQ(cert_current_value(CERT_CN), "PS-UNIT");
        EXPECT_EQ(strlen(cert_current_value(CERT_CTRY)), 2u);
        for (int i = 0; i < 6; ++i) EXPECT_STREQ(cert_current_value(CERT_SYEAR + i), c.dates[i]);
        // The defaults must pass the same check as a filled-in form.
        EXPECT_EQ(cert_request_check(r, 0), 1);
        CertGenState = CERT_GEN_NONE;  // accepted, not run: the record may go
        cert_info_release();
    }
}

// --- The generation among the other tasks -------------------------------------------------

class CertGeneratorTasks : public kernel_fixture::KernelOn<CertGenerator> {
  protected:
    // Static, so the plain task functions can reach it; reset for each mode.
    static inline int s_turns_while_running = 0;
    // Runs the pending generation inside a task of its own and ends the task when it returns.
    static void generation_task(intptr_t, intptr_t) {
        cert_generate_pending();
        task_exit();
    }
    static void counting_task(intptr_t, intptr_t) {
        // Counts the turns it gets while a generation runs, giving the other tasks one tick each
        // time through task_wait.
        while (CertGenState != CERT_GEN_DONE) {
            if (CertGenState == CERT_GEN_RUNNING) ++s_turns_while_running;
            task_wait(0, 1);
        }
        task_exit();
    }
    // Turns the main loop a tick at a time until the generation is done.
    static bool run_generation() {
        // Each turn advances the fixture's clock by one tick and turns the main loop once; the
        // result is false if the generation is not done within 60 seconds.
        return kernel_fixture::wait_turns_until([] { return CertGenState == CERT_GEN_DONE; },
                                                [] {
                                                    ++kernel_fixture::g_now;
                                                    main_loop_turn();
                                                },
                                                std::chrono::seconds(60));
    }
};

TEST_F(CertGeneratorTasks, TheOtherTasksRunWhileAKeyIsMadeInAChildOrInTheProgram) {
    // Both the child and the in-program generation must leave the counter turns while the state is
    // running.
    for (const char* program : {PRINTSRV_PROGRAM, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(program ? "in a child" : "in the program");
        cert_generate_set_child_program(program);
        s_turns_while_running = 0;
        // 2048 bits, both so the generation lasts several turns and so the TLS check below takes
        // the pair.
        accepted("", "", 0, CERT_KEY_BITS_DEFAULT);  // a generation that takes a while
        ASSERT_GE(task_create(generation_task, 4096, 0, 0, "certgenerator"), 0);
        ASSERT_GE(task_create(counting_task, 1024, 0, 0, "counter"), 0);
        ASSERT_TRUE(run_generation());
        EXPECT_GT(s_turns_while_running, 0);
        EXPECT_EQ(tls_check_key_pair(), 1);
        // The counter only exits on a turn after it sees CERT_GEN_DONE, so it is gone only once
        // two more ticks have run.
        run_ticks(2);  // the counter sees the end
        EXPECT_EQ(task_find("counter"), -1);
        // Releases the record so the next pass can create its own.
        cert_info_release();
    }
}

TEST_F(CertGeneratorTasks, TheStopSequenceEndsTheChildAndTheOldPairStays) {
    put(CERT_KEY_FILE, "old key");
    put(CERT_SRV_FILE, "old certificate");
    accepted("", "");
    ASSERT_GE(task_create(generation_task, 4096, 0, 0, "certgenerator"), 0);
    // Runs the ready tasks until the generation task is blocked waiting on its child.
    run_ready();  // the task has started its child and waits for it
    ASSERT_EQ(CertGenState, CERT_GEN_RUNNING);
    // cert_generate_stop must end and reap the child at once, before the main loop turns again.
    cert_generate_stop();
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child is left";
    EXPECT_EQ(errno, ECHILD);
    testing::internal::CaptureStdout();
    // After the stop, the generation still reaches CERT_GEN_DONE, with a line that it stopped and
    // the old pair untouched.
    bool done = run_generation();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_NE(out.find("the program stops; the key and certificate stay as they were"),
              std::string::npos)
        << out;
    EXPECT_EQ(get(CERT_KEY_FILE), "old key");
    EXPECT_EQ(get(CERT_SRV_FILE), "old certificate");
}

// --- Installing ------------------------------------------------------------------------------

class CertInstall : public CertStore {
  protected:
    int install_text(const std::string& text, int index, int length = -1) {
        // Reuses a current record if one exists, since cert_info_create gives nullptr while one is
        // current.
        CertInfo* r = cert_info_current() ? cert_info_current() : cert_info_create();
        cert_text_clear(r);
        // At most CERT_TEXT_SIZE bytes are copied, but text_length below takes the whole string's
        // length unless one is given, which the end-line refusals use.
        memcpy(r->text, text.data(), std::min<size_t>(text.size(), CERT_TEXT_SIZE));
        r->text_length = length >= 0 ? length : static_cast<int>(text.size());
        return cert_install(r, index);
    }
    std::string hash_of(const std::string& pem) {
        std::string h = sh("openssl x509 -noout -subject_hash -in " + pem);
        // Drops the newline after the hash the tool prints.
        h.pop_back();
        return h;
    }
};

// A root is installed under its subject hash with ".0". The root link names the self-signed one,
// and a signed CA added later keeps the link where it was. The final verify finds root and
// intermediate through those hash names.
TEST_F(CertInstall, CaCertificatesGoUnderTheirHashAndTheSelfSignedOneBecomesTheRoot) {
    self_signed("root", "/CN=Root CA");
    sh("printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' >ca.ext");
    signed_by("mid", "/CN=Mid CA", "root", " -extfile ca.ext");
    signed_by("leaf", "/CN=leaf", "mid");

    ASSERT_EQ(install_text(get("/work/root.pem") + "trailing junk", CERT_FILE_ROOT), 1);
    std::string root_name = hash_of("root.pem") + ".0";
    std::string root_pem = get("/work/root.pem");
    // The stored text ends at the end line: the trailing junk and the PEM's final newline are both
    // dropped.
    EXPECT_EQ(get("/etc/certs/" + root_name), root_pem.substr(0, root_pem.size() - 1));
    EXPECT_EQ(fs::read_symlink(host(CERT_ROOT_FILE)).string(), root_name);

    ASSERT_EQ(install_text(get("/work/mid.pem"), CERT_FILE_ROOT), 1);
    EXPECT_TRUE(exists("/etc/certs/" + hash_of("mid.pem") + ".0"));
    EXPECT_EQ(fs::read_symlink(host(CERT_ROOT_FILE)).string(), root_name);
    EXPECT_EQ(cert_check_issuer(CERT_FILE_ROOT, nullptr), 0);
    EXPECT_EQ(cert_check_issuer(0, "/work/mid.pem"), 1);

    // sh fails the test unless the tool exits with 0 as well as printing OK.
    EXPECT_EQ(sh("openssl verify -CApath " + host("/etc/certs") + " leaf.pem"), "leaf.pem: OK\n");
}

TEST_F(CertInstall, ServerCertificateIsWrittenUpToItsEndLine) {
    self_signed("srv", "/CN=srv");
    ASSERT_EQ(install_text(get("/work/srv.pem") + "junk after the end", CERT_FILE_SERVER), 1);
    // Written up to the end line: the junk and the final newline are left out.
    EXPECT_EQ(get(CERT_SRV_FILE), get("/work/srv.pem").substr(0, get("/work/srv.pem").size() - 1));
    struct stat st {};
    ASSERT_EQ(stat(host(CERT_SRV_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CertInstall, TextsWithoutTheEndLineAreRefused) {
    self_signed("srv", "/CN=srv");
    std::string pem = get("/work/srv.pem");
    std::string head = pem.substr(0, pem.find("-----END"));
    EXPECT_EQ(install_text(head, CERT_FILE_SERVER), 0);
    // A full buffer with no end line.
    EXPECT_EQ(install_text(std::string(CERT_TEXT_SIZE, 'A'), CERT_FILE_SERVER), 0);
    // The end line begins inside the buffer but runs past its end.
    std::string cut = std::string(CERT_TEXT_SIZE - 10, 'A') + "-----END CERTIFICATE-----";
    EXPECT_EQ(install_text(cut, CERT_FILE_ROOT), 0);
    // An end line within the length, but a certificate that cannot be read.
    EXPECT_EQ(install_text("garbage\n-----END CERTIFICATE-----\n", CERT_FILE_ROOT), 0);
    // None of the refused texts may leave a file in the certificate folder.
    EXPECT_TRUE(cert_dir().empty());
}

TEST(CertText, EndSearchStaysWithinTheLength) {
    const char* text = "x-----END CERTIFICATE-----y";
    // The end line takes bytes 1 to 25, and 26 is the first byte after it. A length of 25 stops
    // before the line is whole, so -1, and 0 finds nothing.
    EXPECT_EQ(cert_text_end(text, 27), 26);
    EXPECT_EQ(cert_text_end(text, 25), -1);
    EXPECT_EQ(cert_text_end(text, 0), -1);
}

// --- PKCS#12 -----------------------------------------------------------------------------------

class Pkcs12 : public CertStore {
  protected:
    // A file with a key and a certificate that does not belong to it: the
    // openssl tool refuses to make one.
    void mismatched(const std::string& key_pem, const std::string& cert_pem,
                    const std::string& out) {
        // Reads the key and the certificate with the library, since the tool refuses to put a key
        // and a foreign certificate in one file.
        FILE* kf = fopen(host(key_pem).c_str(), "r");
        EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
        fclose(kf);
        FILE* cf = fopen(host(cert_pem).c_str(), "r");
        X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
        fclose(cf);
        STACK_OF(PKCS7)* safes = nullptr;
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // The certificate and the key, encrypted with AES-256-CBC under "secret", go into one bag
        // list, which becomes one safe of the PKCS#12 structure.
        ASSERT_NE(PKCS12_add_cert(&bags, cert), nullptr);
        ASSERT_NE(PKCS12_add_key(&bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, "secret"),
                  nullptr);
        ASSERT_NE(PKCS12_add_safe(&safes, bags, -1, 0, nullptr), 0);
        PKCS12* p12 = PKCS12_add_safes(safes, 0);
        ASSERT_NE(p12, nullptr);
        // A length of -1 has the library take the password's string length; the MAC uses the same
        // password as the key.
        PKCS12_set_mac(p12, "secret", -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
        FILE* of = fopen(host(out).c_str(), "wb");
        i2d_PKCS12_fp(of, p12);
        fclose(of);
        // The structure, both stacks with their entries, the key and the certificate are each
        // freed once here.
        PKCS12_free(p12);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        EVP_PKEY_free(key);
        X509_free(cert);
    }
};

TEST_F(Pkcs12, ImportsAesAndLegacyFiles) {
    install_device_pair();
    self_signed("new", "/CN=imported");
    // Imports the same pair once in the tool's default form and once in its legacy form, then puts
    // the device pair back before the next pass.
    for (const char* legacy : {"", " -legacy"}) {
        SCOPED_TRACE(legacy);
        sh(std::string("openssl pkcs12 -export -in new.pem -inkey new.key -out f.p12 "
                       "-passout pass:secret") +
           legacy);
        ASSERT_EQ(cert_import_pkcs12("/work/f.p12", "secret"), CERT_P12_IMPORTED);
        EXPECT_EQ(get(CERT_SRV_FILE), get("/work/new.pem"));
        EXPECT_EQ(tls_check_key_pair(), 1);
        struct stat st {};
        ASSERT_EQ(stat(host(CERT_KEY_FILE).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        fs::copy_file(host("/work/dev.key"), host(CERT_KEY_FILE),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(host("/work/dev.pem"), host(CERT_SRV_FILE),
                      fs::copy_options::overwrite_existing);
    }
    // An import must not leave any file in the folder beside the key and certificate.
    EXPECT_EQ(cert_dir(), (std::vector<std::string>{"cert_pkey.pem", "cert_srv.pem"}));
}

TEST_F(Pkcs12, RefusedFilesLeaveBothFilesUnchanged) {
    install_device_pair();
    self_signed("new", "/CN=imported");
    self_signed("short", "/CN=short", 1024);
    sh("openssl pkcs12 -export -in new.pem -inkey new.key -out ok.p12 -passout pass:secret");
    sh("openssl pkcs12 -export -nocerts -inkey new.key -out keyonly.p12 -passout pass:secret");
    sh("openssl pkcs12 -export -in short.pem -inkey short.key -out short.p12 "
       "-passout pass:secret");
    sh("echo not a pkcs12 file >junk.p12");
    mismatched("/work/new.key", "/work/dev.pem", "/work/mismatch.p12");
    const struct {
        const char* name;
        const char* file;
        const char* password;
        const char* message;
        // The message is a text that must appear on standard output; result is the code
        // cert_import_pkcs12 must return.
        int result = 0;
    } cases[] = {
        {"a wrong password", "ok.p12", "wrong", "wrong password", CERT_P12_WRONG_PASSWORD},
        {"no password", "ok.p12", "", "wrong password", CERT_P12_WRONG_PASSWORD},
        {"a key without certificate", "keyonly.p12", "secret", "no certificate", CERT_P12_NO_PAIR},
        {"a certificate that does not belong to the key", "mismatch.p12", "secret",
         "no certificate", CERT_P12_NO_PAIR},
        {"a 1024-bit key", "short.p12", "secret", "not a usable pair", CERT_P12_NO_PAIR},
        {"no PKCS#12 file", "junk.p12", "secret", "Error reading PKCS#12 file",
         CERT_P12_NOT_PKCS12},
        {"no file", "missing.p12", "secret", "Error opening file", CERT_P12_FAILED},
    };
    // Every refusal is compared against the same bytes, so any case that writes either file fails
    // here.
    std::string before = pair_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        int r = cert_import_pkcs12(("/work/" + std::string(c.file)).c_str(), c.password);
        // Flushes standard output so the program's buffered line is in the capture before it is
        // read.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(pair_bytes(), before);
        EXPECT_EQ(cert_dir(), (std::vector<std::string>{"cert_pkey.pem", "cert_srv.pem"}));
    }
}

}  // namespace
