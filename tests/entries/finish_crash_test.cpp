// A workstation dies while it finishes an occurrence of a recurring task:
// a child is killed right after each write in turn, then another
// workstation opens the files and finds the series whole at its old or
// its new first date, at most one done copy, and never the series gone
// without the done copy that records its last occurrence.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"
#include "tests/storage/crash_support.h"

namespace {

using namespace savetest;
namespace fs = std::filesystem;

class FinishCrash : public SaveFixture {
protected:
    // A weekly task on Mondays from March 13 to `last`.
    void make(un_date_time last) {
        series = saveNew(eEntryTask, "weekly report", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 13, un_date_time::kNoTime);
            recur(e, weekly(0x02), un_date_time::Make(1995, 3, 13, 0), last);
        });
        ASSERT_GT(series, 0);
        db().Close();
        std::vector<std::string> paths;
        for (const auto& f : fs::directory_iterator(dir.path())) paths.push_back(f.path().string());
        start = std::make_unique<crashtest::Template>(paths);
    }

    // Finishes the series in a child killed after each write; check sees
    // the database the next workstation opens: the series (null when gone),
    // the number of done copies.
    void crashAtEveryWrite(const std::function<void(NBDatabase&, const NBEntry* series, int copies, bool done)>& check) {
        const std::string where = base;
        const int32_t rec = series;
        const int points = crashtest::atEveryWrite(
            *start,
            [&]() -> int {
                Workstation w;
                if (w.Open(where, "Carla")) return 1;
                NBEntry e(&w.db(), entryread::kEdit, 1);
                if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return 2;
                return e.Finish(nullptr) == 0 ? 0 : 3;
            },
            [&](int k, bool done) {
                SCOPED_TRACE("killed after write " + std::to_string(k));
                Workstation w;
                ASSERT_EQ(w.Open(where, "Carla"), 0);
                for (int n : kIndexes) indexItems(w.db(), n);
                ASSERT_EQ(w.db().GetCycTable()->Read(eLockNone, 1), 0);
                int copies = 0;
                bool seriesStored = false;
                for (const auto& [r, e] : storedEntries(w.db())) {
                    NBEntry whole(&w.db(), entryread::kEdit, 0);
                    const CVError read = whole.Read(r, entryread::kEdit, eEntryNoLock, 0, 1);
                    if (r == rec) {
                        // The series, while it is there, is whole.
                        EXPECT_EQ(read, 0);
                        seriesStored = true;
                    } else if (read == 0 && (e.fixed.flags & entryflag::kDone)) {
                        // A record allocated but never written holds zeros
                        // and does not read; one written is the whole copy.
                        ++copies;
                    }
                }
                NBEntry s(&w.db(), entryread::kEdit, 0);
                const bool present = seriesStored && s.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1) == 0;
                check(w.db(), present ? &s : nullptr, copies, done);
            });
        EXPECT_GT(points, 5);
    }

    std::unique_ptr<crashtest::Template> start;
    int32_t series = 0;
};

TEST_F(FinishCrash, AnOccurrenceOfASeriesThatGoesOn) {
    make(un_date_time::Make(1995, 3, 27, 0));
    crashAtEveryWrite([](NBDatabase&, const NBEntry* s, int copies, bool done) {
        ASSERT_NE(s, nullptr) << "the series stays";
        EXPECT_LE(copies, 1);
        const uint32_t lower = const_cast<NBEntry*>(s)->GetLowerBound().DatePart();
        EXPECT_TRUE(lower == un_date_time::Make(1995, 3, 13, 0).DatePart() ||
                    lower == un_date_time::Make(1995, 3, 20, 0).DatePart());
        if (done) {
            EXPECT_EQ(copies, 1);
            EXPECT_EQ(lower, un_date_time::Make(1995, 3, 20, 0).DatePart());
        }
    });
}

TEST_F(FinishCrash, TheLastOccurrenceEndsTheSeriesOnlyAfterItsCopyIsSaved) {
    make(un_date_time::Make(1995, 3, 13, 0));
    crashAtEveryWrite([](NBDatabase& db, const NBEntry* s, int copies, bool done) {
        EXPECT_LE(copies, 1);
        if (!s) {
            EXPECT_EQ(copies, 1) << "the last occurrence is recorded before the series goes";
        }
        if (done) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(copies, 1);
            EXPECT_TRUE(slotsAgree(db));
            EXPECT_TRUE(indexesAgree(db));
        }
    });
}

} // namespace
