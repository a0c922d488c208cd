// A save past the process's file-size limit (ulimit -f): the write fails as
// on a full disk instead of the process being ended by SIGXFSZ, the save
// answers 108 and takes back what it changed, and the database goes on.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class FileSizeLimit : public SaveFixture {};

TEST_F(FileSizeLimit, ASavePastTheLimitFailsAsAFullDiskAndLosesNothing) {
    ASSERT_GT(saveNew(eEntryNote, "a note saved before"), 0);
    ASSERT_GT(saveNew(eEntryTask, "a task saved before"), 0);
    std::string before;
    {
        Workstation reader;
        ASSERT_EQ(reader.Open(base, "Carla"), 0);
        before = logicalContent(reader.db());
    }
    cvtest::Workstation child([&](cvtest::Workstation&) {
        Workstation ws;
        if (ws.Open(base, "Carla")) return 10;
        // The limit stands at the end of the entry records: the new entry's
        // record cannot be written, and nothing past the limit in any file.
        struct stat st;
        if (::stat((base + ".efl").c_str(), &st) != 0) return 11;
        struct rlimit old {};
        if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return 12;
        struct rlimit limit = old;
        limit.rlim_cur = rlim_t(st.st_size);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 13;
        NBEntry e(&ws.db(), entryread::kEdit, 1);
        if (e.InitializeForAdd(eEntryNote, 0)) return 14;
        setText(e, std::string(3000, 'x'));
        e.CheckForChanges();
        CVError rc = 0;
        const int32_t rec = e.SaveEntry(&rc, 0, eLockNone);
        if (rec != 0 || rc != cverr::kWriteError) return 20;
        if (logicalContent(ws.db()) != before) return 21;
        // With the limit lifted, the same workstation saves again.
        if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 22;
        setText(e, "saved once the limit was lifted");
        e.CheckForChanges();
        if (e.SaveEntry(&rc, 0, eLockNone) <= 0 || rc) return 23;
        return 0;
    });
    // A process ended by SIGXFSZ would answer -1.
    EXPECT_EQ(child.join(), 0);
    Workstation reader;
    ASSERT_EQ(reader.Open(base, "Carla"), 0);
    const std::string after = logicalContent(reader.db());
    EXPECT_NE(after, before);
    EXPECT_TRUE(indexesAgree(reader.db()));
    // The entries are the two saved before and the one saved after.
    std::vector<std::string> texts;
    for (int32_t r = 1; r <= 6; ++r) {
        NBEntry e(&reader.db(), entryread::kEdit, 1);
        if (e.Read(r, entryread::kEdit, eEntryNoLock, 0, 1) == 0 && e.Text()) texts.push_back(e.Text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a note saved before", "a task saved before",
                                               "saved once the limit was lifted"}));
}

} // namespace
