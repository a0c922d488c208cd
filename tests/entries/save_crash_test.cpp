// A workstation dies in the middle of a save: a child is killed right after
// each write of the save in turn, then another workstation opens the files
// and finds every store sound, every entry whole (its integrity check
// passes), the saved entry as it was or as the save left it, the other
// entries as they were, and every index and the recurring-entry table
// readable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/kernel/kfault.h"
#include "tests/entries/save_support.h"
#include "tests/storage/crash_support.h"

namespace {

using namespace savetest;
namespace fs = std::filesystem;

class SaveCrash : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        note = saveNew(eEntryNote, "stays as it is");
        meeting = saveNew(eEntrySchedule, "weekly meeting", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 14, 590);
            WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 6, 27, 0));
        });
        ASSERT_GT(meeting, 0);
        db().Close();
        std::vector<std::string> paths;
        for (const auto& f : fs::directory_iterator(dir.path())) paths.push_back(f.path().string());
        start = std::make_unique<crashtest::Template>(paths);
    }

    // Kills a workstation after each write of work in turn; check looks at
    // what the next workstation finds.
    void crashAtEveryWrite(const std::function<CVError(NBDatabase&)>& work,
                           const std::function<void(NBDatabase&, bool done)>& check) {
        const std::string where = base;
        const int points = crashtest::atEveryWrite(
            *start,
            [&]() -> int {
                Workstation w;
                if (w.Open(where, "Carla")) return 1;
                return work(w.db()) == 0 ? 0 : 2;
            },
            [&](int k, bool done) {
                SCOPED_TRACE("killed after write " + std::to_string(k));
                const std::pair<const char*, unsigned> records[] = {
                    {"gfl", NBRecordMgr::kSlotLen}, {"efl", NBEntryRecMgr::kRecLen}, {"bfl", stBitStrRec::kSize}};
                for (const auto& [ext, length] : records) {
                    std::map<int32_t, crashtest::Bytes> live;
                    EXPECT_TRUE(crashtest::readRecords(storagetest::fileBytes(base + "." + ext), length, &live)) << ext;
                }
                for (const char* heap : {"gvl", "evl", "ewl", "bvl", "pvl"}) {
                    crashtest::Heap h;
                    EXPECT_TRUE(crashtest::readHeap(storagetest::fileBytes(base + "." + heap), &h)) << heap;
                }
                Workstation w;
                ASSERT_EQ(w.Open(where, "Carla"), 0);
                for (int n : kIndexes) indexItems(w.db(), n);
                ASSERT_EQ(w.db().GetCycTable()->Read(eLockNone, 1), 0);
                NBEntry other(&w.db(), entryread::kEdit, 0);
                ASSERT_EQ(other.Read(note, entryread::kEdit, eEntryNoLock, 0, 1), 0);
                EXPECT_EQ(std::string(other.Info()->FullText()->text), "stays as it is");
                check(w.db(), done);
            });
        EXPECT_GT(points, 5);
    }

    std::unique_ptr<crashtest::Template> start;
    int32_t note = 0, meeting = 0;
};

TEST_F(SaveCrash, AChangedMeetingReadsOldOrNew) {
    const int32_t rec = meeting;
    crashAtEveryWrite(
        [rec](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            if (e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1)) return CVError(1);
            e.CopyIntoPrevious();
            setText(e, "weekly meeting, with Dora");
            WcSetBit(e.Display()->bits.who.sNames, kDora, true);
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [rec](NBDatabase& db, bool done) {
            NBEntry e(&db, entryread::kEdit, 0);
            ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
            const std::string text = e.Info()->FullText()->text;
            EXPECT_TRUE(text == "weekly meeting" || text == "weekly meeting, with Dora") << text;
            if (done) {
                EXPECT_EQ(text, "weekly meeting, with Dora");
            }
        });
}

TEST_F(SaveCrash, ANewPersonIsThereWholeOrNotAtAll) {
    crashAtEveryWrite(
        [](NBDatabase& db) {
            NBEntry e(&db, entryread::kEdit, 1);
            e.InitializeForAdd(eEntryPeople, 0);
            setText(e, "met at the fair");
            EntrySetText(e.Display()->perType.people.lastName, "Baker");
            std::strcpy(reinterpret_cast<char*>(e.Display()->perType.people.phones[0]), "3035551212");
            e.CheckForChanges();
            CVError rc = 0;
            e.SaveEntry(&rc, 0, eLockNone);
            return rc;
        },
        [this](NBDatabase& db, bool done) {
            int found = 0;
            for (const auto& [rec, e] : storedEntries(db)) {
                if (rec == note || rec == meeting) continue;
                // A record allocated but never written holds zeros; one
                // written is the whole new person.
                NBEntry x(&db, entryread::kEdit, 0);
                if (x.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1) != 0) continue;
                EXPECT_EQ(std::string(x.Info()->FullText()->text), "met at the fair");
                ++found;
            }
            EXPECT_LE(found, 1);
            if (done) {
                EXPECT_EQ(found, 1);
            }
        });
}

} // namespace
