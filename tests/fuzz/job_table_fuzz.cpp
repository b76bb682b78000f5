// The job table file "/var/JobList.1" as the program finds it at start: the
// input is the whole file.  A loaded table must be a list of every record
// exactly once, its history must stay within the buffer in both forms (all
// jobs and a receiver's), and saving and loading it again must give the same
// table.
#include <cstring>
#include <vector>

#include "services/job_history.h"
#include "services/job_table.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A record's place and its file image (links left out).
struct Seen {
    int index;
    uint8_t image[JOB_RECORD_SIZE];
};

bool text_ended(const char* text, size_t size) {
    return memchr(text, 0, size) != nullptr;
}

// Walks the list both ways and checks every record; returns them in order.
std::vector<Seen> check_table() {
    Node* head = job_list();
    std::vector<Seen> order;
    bool seen[JOB_COUNT] = {};
    Node* prev = head;
    for (Node* n = head->next; n != head; n = n->next) {
        FUZZ_CHECK(n->prev == prev);
        PrintJob* job = job_of(n);
        int i = job_index(job);
        FUZZ_CHECK(i >= 0 && i < JOB_COUNT && !seen[i]);
        seen[i] = true;
        FUZZ_CHECK(job->state >= 0 && job->state <= JOB_COMPLETED);
        FUZZ_CHECK(!job_in_use(job));  // the program ended during any such job
        FUZZ_CHECK(job->lp >= 0 && job->lp < 8);
        FUZZ_CHECK(job->owner == -1);
        FUZZ_CHECK(text_ended(job->printer_uri, sizeof job->printer_uri));
        FUZZ_CHECK(text_ended(job->name, sizeof job->name));
        FUZZ_CHECK(text_ended(job->user, sizeof job->user));
        FUZZ_CHECK(text_ended(job->host, sizeof job->host));
        job_uri(job);
        job_user_at_host(job);
        Seen s{i, {}};
        job_record_encode(job, 0, 0, s.image);
        order.push_back(s);
        prev = n;
        FUZZ_CHECK(order.size() <= JOB_COUNT);
    }
    FUZZ_CHECK(head->prev == prev);
    FUZZ_CHECK(order.size() == JOB_COUNT);
    FUZZ_CHECK(g_job_unaccounted[0] >= 0 && g_job_unaccounted[0] <= JOB_COUNT);
    FUZZ_CHECK(g_job_unaccounted[1] >= 0 && g_job_unaccounted[1] <= JOB_COUNT);
    return order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * JOB_TABLE_FILE_SIZE) return 0;
    fuzz_put_file("/var/JobList.1", data, size);
    job_table_load();
    std::vector<Seen> first = check_table();
    int32_t next_id = g_job_next_id;
    FUZZ_CHECK(next_id >= 1);

    char lines[4096];
    int n = job_status_lines(lines, sizeof lines, 0);
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof lines &&
               strlen(lines) == static_cast<size_t>(n));

    // The history of the loaded table: HTML and text, every job and each
    // receiver's, in a small and a mail-sized buffer; a NUL within the
    // buffer.
    static std::vector<char> history(ACCT_MAIL_SIZE);
    for (size_t room : {size_t{700}, history.size()}) {
        for (int type : {0, 2}) {
            for (int receiver : {-1, 0, 1}) {
                JobListing taken;
                int last = -1;
                int k = job_history_list(history.data(), room, type, &last, receiver, &taken);
                FUZZ_CHECK(k >= 0 && static_cast<size_t>(k) < room);
                FUZZ_CHECK(strlen(history.data()) == static_cast<size_t>(k));
                FUZZ_CHECK(taken.count >= 0 && taken.count <= JOB_COUNT);
                FUZZ_CHECK(last == (taken.count ? taken.ids[0] : 0));
            }
        }
        int k = job_accounting_page(history.data(), room);
        FUZZ_CHECK(k >= 0 && static_cast<size_t>(k) < room);
    }

    FUZZ_CHECK(job_table_save(0) == 0);
    job_table_load();
    std::vector<Seen> again = check_table();
    FUZZ_CHECK(g_job_next_id == next_id);
    for (int i = 0; i < JOB_COUNT; ++i) {
        FUZZ_CHECK(again[i].index == first[i].index);
        FUZZ_CHECK(memcmp(again[i].image, first[i].image, sizeof first[i].image) == 0);
    }
    job_table_reset();
    return 0;
}
