// The text helpers of the information pages: permission letters, link
// targets and the version rows.
#include "web/info_pages.h"

#include <gtest/gtest.h>

#include <string>

// Each case pairs a mode with its ten letters: the type letter, then three rwx triples. A set-id
// or sticky bit shows as s or t over a set execute bit and as S or T over a clear one, so 04644
// gives "-rwSr--r--".
TEST(InfoPages, ModeLetters) {
    const struct {
        mode_t mode;
        const char* letters;
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"},  {S_IFDIR | 0755, "drwxr-xr-x"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFCHR | 0600, "crw-------"},
        {S_IFBLK | 0660, "brw-rw----"},  {S_IFIFO | 0622, "prw--w--w-"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"},
        {S_IFREG | 02644, "-rw-r-Sr--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 07000, "---S--S--T"},
    };
    for (const auto& t : cases) EXPECT_EQ(mode_letters(t.mode), t.letters) << std::oct << t.mode;
}

TEST(InfoPages, LinkTargetsAndVersionRows) {
    // A target that fills all INFO_LINK_MAX bytes comes back with "..." added. A length of 8 keeps
    // only the first eight bytes, and a negative length gives "".
    std::string full(INFO_LINK_MAX, 'a');
    EXPECT_EQ(link_target_text("../etc/x and more", 8), "../etc/x");
    EXPECT_EQ(link_target_text(full.data(), static_cast<ssize_t>(full.size())), full + "...");
    EXPECT_EQ(link_target_text("x", -1), "");
    // The rows split at the "(" and then at the "#" after it. The space before each split stays on
    // the row before it, a part that is missing leaves its row empty, and the trailing newline is
    // dropped.
    const struct {
        const char* text;
        const char* rows[3];
    } cases[] = {
        {"Linux version 6.1.0 (gcc 12) #1 SMP\n", {"Linux version 6.1.0 ", "(gcc 12) ", "#1 SMP"}},
        {"Linux version 6.1.0 #1 SMP", {"Linux version 6.1.0 ", "", "#1 SMP"}},
        {"Linux version 6.1.0 (gcc 12)", {"Linux version 6.1.0 ", "(gcc 12)", ""}},
        {"Linux version 6.1.0", {"Linux version 6.1.0", "", ""}},
        {"#1 (late)", {"#1 ", "(late)", ""}},  // a "#" before the "(" is text
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        std::string rows[3];
        version_rows(t.text, rows);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i], t.rows[i]) << i;
    }
}
