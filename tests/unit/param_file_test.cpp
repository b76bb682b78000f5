// Whole parameter files: every line checked (with the forms' checks the
// assembly gives) before any is stored, and what a file did, in words.
#include "core/param_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/param_store.h"
#include "core/param_table.h"
#include "core/product.h"
#include "tests/unit/board_root_fixture.h"

namespace {

using Lines = std::vector<ParamFileLine>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs as lines 1, 2, ...
Lines lines_of(const Pairs& pairs) {
    // Lines are numbered from 1 in pair order, with an empty fourth field; a non-empty fourth
    // field carries the reader's own refusal.
    Lines lines;
    for (const auto& [k, v] : pairs)
        lines.push_back({static_cast<int>(lines.size()) + 1, k, v, ""});
    return lines;
}

// The store is set up as a program start does it: product record, editions, defaults, then
// params_init.
class ParamFile : public ProductRoot {
  protected:
    ParamFile() : ProductRoot(true) {}
    void SetUp() override {
        ProductRoot::SetUp();
        load_product("product_name=Test Server\ndefault_name=PS-0815\ndevice_types=U\n");
        editions_select();
        params_defaults_load();
        ASSERT_EQ(params_init(), 0);
    }
    // The pairs in the store, in order.
    Pairs stored() {
        // The store file is read as key, NUL, value, NUL, stopping where a key would start with
        // NUL or 0xFF, which is the erased tail. For example "a\0b\0" followed by 0xFF bytes gives
        // one pair, ("a", "b").
        std::string f = get("/etc/params.dat");
        Pairs out;
        size_t p = 0;
        while (p < f.size() && f[p] != '\0' && f[p] != '\xff') {
            size_t k = f.find('\0', p), v = f.find('\0', k + 1);
            out.emplace_back(f.substr(p, k - p), f.substr(k + 1, v - k - 1));
            p = v + 1;
        }
        return out;
    }
};

// A line is held to what its form field is held to, and a port to the
// ports the same file sets.
TEST_F(ParamFile, LinesAreCheckedAsTheFormsCheckTheirFields) {
    // Each case gives one expected reason per line: "" means the line is taken; otherwise the
    // line's reason must start with that text. When lp1 is set to 9101 and lp2 to 9100 in one
    // file, both lines are taken, because ports are checked against the ports the file itself
    // sets.
    const struct {
        const char* name;
        Pairs pairs;
        std::vector<std::string> reasons;  // a prefix of each line's reason; "" taken
    } cases[] = {
        {"plain settings", {{"sys_contact", "Desk 7"}, {"lp1_tcp_port", "10001"}}, {"", ""}},
        {"an address group over 255", {{"ip_gate", "300.1.1.1"}}, {"is not an IPv4 address"}},
        {"unknown and hidden keys",
         {{"no_such_key", "1"}, {"wifi_mode", "1"}, {"# General Parameters", ""}},
         {"is not a setting", "is not a setting", "is not a setting"}},
        {"a number a form refuses",
         {{"job_rcvtmout", "12ab"}, {"sntp_tzone", "-13"}, {"lp1_tcp_port", "70000"}},
         {"is not a number from 0 to 65535", "is not a number from -12 to 12",
          "is not a port number"}},
        {"a text too long", {{"sys_contact", std::string(65, 'x')}}, {"is longer than 64"}},
        {"the export's mask of a secret", {{"passwd", "*****"}}, {""}},
        {"two printers on one port",
         {{"lp2_tcp_port", "9300"}, {"lp3_tcp_port", "9300"}},
         {"is the port of logical printer 3", "is the port of logical printer 2"}},
        {"ports swapped within the file",
         {{"lp1_tcp_port", "9101"}, {"lp2_tcp_port", "9100"}},
         {"", ""}},
        {"a signature with line breaks", {{"nf_smtp_sign", "Regards\\r\\nIT desk"}}, {""}},
        {"a control character", {{"sys_contact", "a\tb"}}, {"holds a control character"}},
        {"a NUL", {{"sys_contact", std::string("a\0b", 3)}}, {"holds a NUL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reasons = params_file_check(lines_of(c.pairs));
        ASSERT_EQ(reasons.size(), c.reasons.size());
        for (size_t i = 0; i < reasons.size(); ++i) {
            // An empty expectation requires exactly "", while rfind at position 0 tests only the
            // prefix.
            if (c.reasons[i].empty())
                EXPECT_EQ(reasons[i], "") << c.pairs[i].first;
            else
                EXPECT_EQ(reasons[i].rfind(c.reasons[i], 0), 0u)
                    << c.pairs[i].first << ": " << reasons[i];
        }
    }
    // Checking writes nothing: after every case the store is still empty.
    EXPECT_EQ(stored(), Pairs{});
}

// Each file on a fresh store: one refused line stores nothing of it.
TEST_F(ParamFile, AFileIsStoredWholeOrNotAtAll) {
    // Each case gives the expected refusal texts, the keys stored, the keys left unchanged, and
    // the pairs in the store afterwards. Setting ip_addr also stores ip_set_by with the second
    // argument, "7". A key given twice is judged only by its last line.
    const struct {
        const char* name;
        Lines lines;
        std::vector<std::string> refused;  // params_file_refusal_text of each
        std::vector<std::string> stored, unchanged;
        Pairs store;
    } cases[] = {
        {"a refused value after a good line",
         {{1, "sys_contact", "Desk 7", ""}, {3, "ip_gate", "300.1.1.1", ""}},
         {"Line 3: ip_gate is not an IPv4 address (four numbers of 0 to 255 with dots between)"},
         {},
         {},
         {}},
        {"a line the reader refused",
         {{1, "sys_contact", "Desk 7", ""}, {2, "", "", "not of the form \"key = value\""}},
         {"Line 2: not of the form \"key = value\""},
         {},
         {},
         {}},
        {"a good file; the address says how it was set",
         {{1, "sys_contact", "Desk 7", ""},
          {2, "ip_addr", "10.0.0.5", ""},
          {4, "nf_pop3_poll", "1", ""},
          {5, "passwd", "*****", ""}},
         {},
         {"sys_contact", "ip_addr"},
         {"nf_pop3_poll", "passwd"},
         {{"sys_contact", "Desk 7"}, {"ip_addr", "10.0.0.5"}, {"ip_set_by", "7"}}},
        {"only values in force", {{1, "sys_name", "PS-0815", ""}}, {}, {}, {"sys_name"}, {}},
        // A key given twice counts once, by its last line.
        {"a key given twice",
         {{1, "sys_contact", "First", ""}, {2, "sys_contact", "Second", ""}},
         {},
         {"sys_contact"},
         {},
         {{"sys_contact", "Second"}}},
        {"a key given twice, last the value in force",
         {{1, "sys_name", "First", ""}, {2, "sys_name", "PS-0815", ""}},
         {},
         {},
         {"sys_name"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts on a fully erased store of PARAM_STORE_SIZE 0xFF bytes, read in again.
        put("/etc/params.dat", std::string(PARAM_STORE_SIZE, '\xff'));
        ASSERT_EQ(params_init(), 0);
        ParamFileResult r = params_file_store(c.lines, "7");
        std::vector<std::string> refused;
        for (const ParamFileRefusal& f : r.refused) refused.push_back(params_file_refusal_text(f));
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(r.stored, c.stored);
        EXPECT_EQ(r.unchanged, c.unchanged);
        // Refused lines are not a failure: failed stays false even when nothing was stored.
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(stored(), c.store);
    }
}

TEST_F(ParamFile, ABusyStoreStoresNothing) {
    // Storage is released before the checks, so a failing expectation cannot leave it claimed for
    // later tests.
    ASSERT_EQ(storage_claim(STORAGE_IMAGE), 0);
    ParamFileResult r = params_file_store(lines_of({{"sys_contact", "Desk 7"}}), nullptr);
    storage_release();
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(r.refused.empty() && r.stored.empty());
    EXPECT_EQ(stored(), Pairs{});
}

// Settings that each fit but together overflow the store: none of them is
// stored, not the ones that would fit before it fills up.  The same file with
// one long value fewer fits and is stored whole.
TEST_F(ParamFile, AFileTooLargeForTheStoreStoresNothing) {
    // The file has 33 lines: sys_contact and then, for each of 8 printers, four keys with 256-byte
    // values. Each key fits on its own, but all 32 long values together do not.
    Lines lines = lines_of({{"sys_contact", "Desk 7"}});
    for (int n = 1; n <= 8; ++n)
        for (const char* key : {"_job_start", "_job_end", "_search", "_replace"})
            lines.push_back({static_cast<int>(lines.size()) + 1, "lp" + std::to_string(n) + key,
                             std::string(256, 'x'), ""});
    ParamFileResult r = params_file_store(lines, "7");
    EXPECT_TRUE(r.failed && r.full);
    EXPECT_TRUE(r.stored.empty() && r.refused.empty());
    EXPECT_EQ(stored(), Pairs{});
    // A file too large for the store reports in one sentence that the settings together do not
    // fit.
    EXPECT_EQ(params_file_report(r, 72).at(0),
              "The settings could not be stored: together they do not fit in the store.");

    // The loop appends printers in order, so the last four lines are lp8's and 29 lines remain.
    lines.resize(lines.size() - 4);  // lp8's four long values
    r = params_file_store(lines, "7");
    EXPECT_FALSE(r.failed || r.full);
    EXPECT_EQ(r.stored.size(), lines.size());
    EXPECT_EQ(stored().size(), lines.size());
}

// Both lists of the export, read back as a file: every line is taken and
// nothing changes, the forms' checks included.
TEST_F(ParamFile, TheExportIsTakenUnchanged) {
    // Five values are set and the store is read again. Both export lists are formatted, turned
    // back into lines, and stored; every line must come back unchanged, with nothing refused or
    // stored, and the store must be byte for byte as before.
    for (auto [key, value] :
         {std::pair{"sys_name", "Lab printer"}, std::pair{"passwd", "s3cret"},
          std::pair{"nf_smtp_sign", "A\\nB"}, std::pair{"dns_primary", "192.0.2.1"},
          std::pair{"ip1_sender", "192.0.2.0/24"}})
        ASSERT_EQ(params_set(key, value, 0), PARAMS_STORED) << key;
    ASSERT_EQ(params_init(), 0);
    const Pairs before = stored();
    Lines lines;
    for (int list = 0; list < 2; ++list) {
        // Asked with no buffer, param_format returns the length, and one more byte leaves room for
        // the terminator.
        std::string text(static_cast<size_t>(param_format(nullptr, 0, list)) + 1, '\0');
        param_format(text.data(), text.size(), list);
        size_t p = 0;
        // Lines end at "\n"; text after the last "\n" is not taken.
        for (size_t end; (end = text.find('\n', p)) != std::string::npos; p = end + 1) {
            std::string line = text.substr(p, end - p);
            // The key ends at the first " = ", and the value starts three characters later.
            size_t eq = line.find(" = ");
            if (line.empty() || line[0] == '#') continue;
            ASSERT_NE(eq, std::string::npos) << line;
            lines.push_back(
                {static_cast<int>(lines.size()) + 1, line.substr(0, eq), line.substr(eq + 3), ""});
        }
    }
    // Over 150 lines shows the export actually held the settings.
    ASSERT_GT(lines.size(), 150u);
    ParamFileResult r = params_file_store(lines, "7");
    std::vector<std::string> refused;
    for (const ParamFileRefusal& f : r.refused) refused.push_back(params_file_refusal_text(f));
    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_EQ(r.stored, std::vector<std::string>{});
    EXPECT_EQ(r.unchanged.size(), lines.size());
    EXPECT_EQ(stored(), before);
}

// When lines are refused, the report leads with "Nothing was stored." and then lists each refusal
// with its line number. Bytes that cannot be shown, the escape character and 0xFF in the key here,
// come out as "?". With width 40, long key lists wrap after a comma, and continuation lines are
// indented by four spaces.
TEST(ParamFileReport, SaysWhatTheFileDid) {
    ParamFileResult refused;
    refused.refused = {{2, "ip_gate", "is not an IPv4 address"},
                       {5, "", "not of the form \"key = value\""},
                       {7, "k\x1b[2J\xff", "is not a setting of this device"}};
    EXPECT_EQ(params_file_report(refused, 72),
              (std::vector<std::string>{
                  "Nothing was stored. Refused lines:", "Line 2: ip_gate is not an IPv4 address",
                  "Line 5: not of the form \"key = value\"",
                  "Line 7: k?[2J? is not a setting of this device"}));
    // Long lists go on in indented lines within the width.
    ParamFileResult taken;
    taken.stored = {"sys_contact", "ip_addr"};
    for (int i = 1; i <= 8; ++i) taken.unchanged.push_back("lp" + std::to_string(i) + "_tcp_port");
    EXPECT_EQ(params_file_report(taken, 40),
              (std::vector<std::string>{
                  "Stored: sys_contact, ip_addr", "Unchanged: lp1_tcp_port, lp2_tcp_port,",
                  "    lp3_tcp_port, lp4_tcp_port,", "    lp5_tcp_port, lp6_tcp_port,",
                  "    lp7_tcp_port, lp8_tcp_port"}));
    ParamFileResult failed;
    failed.failed = true;
    // A failure without the full flag reports only the short sentence, without the part about
    // fitting.
    EXPECT_EQ(params_file_report(failed, 72),
              std::vector<std::string>{"The settings could not be stored."});
}

}  // namespace
