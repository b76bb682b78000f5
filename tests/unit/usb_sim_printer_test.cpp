// The simulated printer's PJL responder over print data cut at every kind
// of boundary: pages (form feeds) are counted in word-wide steps and a UEL
// is found by its escape byte, and neither may miss a byte that a
// byte-by-byte walk would see.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "board/sim/usb_sim_core.h"
#include "tests/unit/usb_sim_fixture.h"

namespace {

class SimPrinterPjl : public UsbBoardRoot {
  protected:
    UsbSimDevice* d = nullptr;
    void SetUp() override {
        UsbBoardRoot::SetUp();
        start_tree("p1 bus=1 port=1\n");
        d = usb_sim_find(1, stats("p1").devnum);
        ASSERT_NE(d, nullptr);
    }
    void feed(const std::string& bytes, size_t chunk) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            // A buffer of exactly the piece: a read past it is seen by ASan
            // (a string's terminator would hide one).
            size_t n = std::min(chunk, bytes.size() - at);
            std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(at),
                                       bytes.begin() + static_cast<long>(at + n));
            usb_sim_printer_take(d, piece.data(), piece.size());
        }
    }
    std::string back() {
        std::string s(d->back.begin(), d->back.end());
        d->back.clear();
        return s;
    }
};

const std::string SIM_UEL = "\033%-12345X";

// Print data with form feeds at odd places, escapes that begin no UEL and a
// near-UEL, around the word boundaries of the fast count.
std::string print_data(int pages) {
    std::string s;
    for (int p = 0; p < pages; ++p) {
        s += std::string(static_cast<size_t>(7 + p * 13 % 300), static_cast<char>('a' + p % 26));
        s += "\033E\033%-12345Y";  // PCL reset and a UEL that is none
        s += '\f';
    }
    return s + "\f\f";  // two more at the very end
}

TEST_F(SimPrinterPjl, PagesAndUelsAreFoundAcrossEveryChunkBoundary) {
    const int pages = 300;
    std::string job = SIM_UEL +
                      "@PJL USTATUS JOB=ON\r\n@PJL JOB NAME=\"t\"\r\n@PJL ENTER LANGUAGE=PCL\r\n" +
                      print_data(pages) + SIM_UEL + "@PJL EOJ NAME=\"t\"\r\n" + SIM_UEL;
    const std::string end =
        "@PJL USTATUS JOB\r\nEND\r\nNAME=\"t\"\r\nPAGES=" + std::to_string(pages + 2) + "\r\n\f";
    for (size_t chunk : {1u, 3u, 8u, 9u, 64u, 4096u, 1u << 20}) {
        SCOPED_TRACE(chunk);
        feed(job, chunk);
        std::string got = back();
        EXPECT_NE(got.find(end), std::string::npos) << got;
    }
    EXPECT_EQ(d->pagecount, 7 * (pages + 2));
}

TEST_F(SimPrinterPjl, AUelIsFoundWhereverItLiesAgainstTheScanBlocks) {
    // One chunk; the UEL starts just before, on and after the 4 KB steps in
    // which the data is scanned, with an escape and '%' pair split as well.
    for (size_t at : {4094u, 4095u, 4096u, 4097u, 8191u, 12288u}) {
        SCOPED_TRACE(at);
        std::string job(at, 'x');
        job[10] = job[at - 1 - 0] = '\f';
        job[at / 2] = '\033';
        job += SIM_UEL + "@PJL INFO PAGECOUNT\r\n";
        int before = d->job_pages;
        feed(job, job.size());
        EXPECT_NE(back().find("@PJL INFO PAGECOUNT"), std::string::npos);
        EXPECT_EQ(d->job_pages - before, 2);
        feed(SIM_UEL, SIM_UEL.size());  // back to print data
    }
}

TEST_F(SimPrinterPjl, EveryFormFeedCountsWhateverTheLengthAndNeighbours) {
    // Lengths around the vector steps (16 and 32 bytes) and the 4 KB scan
    // blocks; a block of nothing but form feeds fills every byte lane.
    std::mt19937 rng(1);
    const char set[] = {'\f', '\033', '%', 'a', '\xff'};
    for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 4095u, 4096u, 4097u, 8193u, 70000u}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << n << " bytes, kind " << kind);
            std::string job(n, '\f');
            if (kind == 1)
                for (size_t i = 0; i < n; i += 2) job[i] = '\033';
            if (kind == 2)
                for (char& c : job) c = set[rng() % sizeof set];
            int before = d->job_pages;
            feed(job, job.size());
            EXPECT_EQ(d->job_pages - before, std::count(job.begin(), job.end(), '\f'));
            EXPECT_FALSE(d->pjl_mode);
        }
    }
}

}  // namespace
